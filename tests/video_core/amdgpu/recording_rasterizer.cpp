/*
 * Implements the Vulkan rasterizer interface without drawing: calls from the command processor are
 * logged for tests to inspect. Most logging methods take a Snapshot of the command processor's
 * registers and queue state at the time of the call, add their arguments and append the entry to
 * the shared Recording() state. That state also holds the switches by which a test chooses what
 * some methods answer. The remaining methods do nothing or return a fixed result.
 */
#include "tests/video_core/amdgpu/recording_rasterizer.h"

#include <array>
#include <initializer_list>
#include <stdexcept>

#include "video_core/amdgpu/native_batch_markers.h"

namespace Vulkan {

// One state serves the whole process and is created on first use. Entries and switches therefore
// carry over from one rasterizer to the next unless a test resets them.
RecordingState& Recording() {
    static RecordingState state;
    return state;
}

namespace {

// Copies the values at once, because the command processor goes on changing its registers after
// the call returns.
RecordedCall Snapshot(AmdGpu::Liverpool* liverpool, std::string op) {
    RecordedCall call;
    call.op = std::move(op);
    const auto& regs = liverpool->regs;
    call.num_indices = regs.num_indices;
    call.draw_initiator = regs.draw_initiator;
    call.index_base_hi_reg = regs.reg_array[0xA1F9];
    call.index_base_lo_reg = regs.reg_array[0xA1FA];
    call.ctx_reg = regs.reg_array[Recording().watch_reg];
    if (const AmdGpu::ScoutDraw* draw = liverpool->current_scout_draw) {
        call.scout_key = draw->stages[0].memo_key;
    }
    call.scout_seq = liverpool->ScoutSubmissionSeq();
    call.token = liverpool->CurrentSubmissionToken();
    const auto& context = AmdGpu::Liverpool::thread_context;
    // The thread's context counts only if it belongs to this command processor; otherwise queue 0
    // is assumed, so the index into mapped_queues below does not come from another instance.
    call.qid = context.owner == liverpool ? context.qid : 0;
    const auto& cs = liverpool->mapped_queues[call.qid].cs_state;
    call.cs_dim_x = cs.dim_x;
    call.cs_dim_y = cs.dim_y;
    call.cs_dim_z = cs.dim_z;
    call.cs_initiator = cs.dispatch_initiator;
    call.cs_user_data0 = cs.user_data[0];
    // Without an attached rasterizer the two translation fields keep their defaults, false and 0.
    if (const Rasterizer* raster = liverpool->rasterizer) {
        call.async_compute = raster->async_compute_translation;
        call.asc_copy_vqid = raster->asc_copy_vqid;
    }
    return call;
}

void Record(RecordedCall call) {
    // Takes the mutex itself, and std::mutex is not recursive, so a caller must not already hold
    // it.
    std::scoped_lock lock{Recording().mutex};
    Recording().calls.push_back(std::move(call));
}

// Records a call of `op` with its arguments, in order, in the fields a to g.
void Record(AmdGpu::Liverpool* liverpool, std::string op, std::initializer_list<u64> args,
            bool indexed = false) {
    // Pointers to members let the arguments be stored by position: the first goes to a, the second
    // to b, and so on. Fields without an argument stay 0.
    static constexpr std::array fields{&RecordedCall::a, &RecordedCall::b, &RecordedCall::c,
                                       &RecordedCall::d, &RecordedCall::e, &RecordedCall::f,
                                       &RecordedCall::g};
    if (args.size() > fields.size()) {
        throw std::logic_error("a recorded call holds at most seven arguments");
    }
    RecordedCall call = Snapshot(liverpool, std::move(op));
    call.indexed = indexed;
    auto field = fields.begin();
    for (const u64 arg : args) {
        // Reads the current member pointer, steps to the next one, then assigns through it. The
        // size check above keeps the iterator inside the array.
        call.**field++ = arg;
    }
    Record(std::move(call));
}

} // namespace

// The marker switch is copied here, so a test has to set it before building the rasterizer.
Rasterizer::Rasterizer(const Device&, AmdGpu::Liverpool* liverpool_)
    : host_markers_enabled{Recording().host_markers}, liverpool{liverpool_} {
    // Attaches itself to the command processor, which is also where Snapshot finds the translation
    // state.
    liverpool->rasterizer = this;
}
Rasterizer::~Rasterizer() = default;

void Rasterizer::RegisterMemory(VAddr, u64) {}
void Rasterizer::MapMemory(VAddr, u64) {}
bool Rasterizer::IsMapped(VAddr, u64) {
    return true;
}
bool Rasterizer::InvalidateMemory(VAddr, u64, bool) {
    return false;
}
bool Rasterizer::ReadMemory(VAddr, u64, bool, u64) {
    return false;
}
bool Rasterizer::PrepareDrawPipeFault(bool) {
    return false;
}

size_t Rasterizer::Draw(bool is_indexed, u32 index_offset, std::span<const u32> following,
                        size_t budget) {
    RecordedCall call = Snapshot(liverpool, "Draw");
    call.indexed = is_indexed;
    call.a = index_offset;
    call.b = budget;
    call.following_words = following.size();
    Record(call);
    // The return value is how many of the following words the draw claims to have consumed, never
    // more than were offered: with draw_consume at 4, ten words give 4 and three words give 3.
    return std::min(Recording().draw_consume, following.size());
}

void Rasterizer::DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride,
                              u32 max_count, VAddr count_address, u16 vertex_sgpr_offset,
                              u16 instance_sgpr_offset) {
    // The seven arguments fill a to g exactly; one more would make Record throw.
    Record(liverpool, "DrawIndirect",
           {arg_address, offset, stride, max_count, count_address, vertex_sgpr_offset,
            instance_sgpr_offset},
           is_indexed);
}

void Rasterizer::DispatchDirect() {
    Record(Snapshot(liverpool, "DispatchDirect"));
}

void Rasterizer::DispatchIndirect(VAddr address, u32 offset, u32 size) {
    Record(liverpool, "DispatchIndirect", {address, offset, size});
}

void Rasterizer::SetAsyncCompute(bool async) {
    // Only a change from on to off counts as a suspension; switching off twice adds one, not two.
    if (async_compute_translation && !async) {
        ++Recording().suspensions;
    }
    async_compute_translation = async;
}

void Rasterizer::FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) {
    Record(liverpool, "FillBuffer", {address, num_bytes, value, is_gds});
}

void Rasterizer::CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) {
    Record(liverpool, "CopyBuffer", {dst, src, num_bytes, dst_gds, src_gds});
}

bool Rasterizer::CopyBufferHostBatch(std::span<const HostCopy> copies) {
    // A refused batch leaves no entry in the log.
    if (!Recording().accept_batch) {
        return false;
    }
    // The entry keeps the number of copies and the first and last destination, so an accepted
    // batch must hold at least one copy.
    Record(liverpool, "CopyBatch", {copies.size(), copies.front().dst, copies.back().dst});
    return true;
}

u32 Rasterizer::ReadDataFromGds(u32 gds_offset) {
    // The result encodes the offset, so a test can tell which one was read: 0x10 gives 0x6D50010.
    return 0x6D50000 + gds_offset;
}

OcclusionDumpResult Rasterizer::OcclusionDump(VAddr address, u32) {
    Record(liverpool, "OcclusionDump", {address});
    return Recording().occlusion;
}

bool Rasterizer::IsCountedOcclusionResult(VAddr, std::optional<u32>*) {
    return false;
}

bool Rasterizer::DeferUnifiedFence(VAddr address, u32 num_bytes, std::optional<u32> value,
                                   bool interrupt, Common::UniqueFunction<void> write) {
    // Logged before the decision, so refused fences appear too. A missing value is stored as
    // 0xFFFFFFFF and looks the same as a real one of that value. Record has released the mutex by
    // the time it is locked below.
    Record(liverpool, "DeferUnifiedFence",
           {address, num_bytes, value.value_or(0xFFFFFFFF), interrupt});
    if (!Recording().defer_fences) {
        return false;
    }
    std::scoped_lock lock{Recording().mutex};
    // The write is kept but not run; it takes effect only when someone calls it from the deferred
    // list.
    Recording().deferred.push_back(std::move(write));
    return true;
}

bool Rasterizer::PendingUnifiedLabel(VAddr address, u32& value) {
    std::scoped_lock lock{Recording().mutex};
    const auto it = Recording().pending_labels.find(address);
    if (it == Recording().pending_labels.end()) {
        // The output is left untouched when no label is pending at the address.
        return false;
    }
    value = it->second;
    return true;
}
void Rasterizer::SyncUnifiedRead(VAddr, u64) {}

void Rasterizer::BeforeGpuThreadWrite(VAddr address, u64 size) {
    // Brackets go to a list of their own, not among the recorded calls.
    std::scoped_lock lock{Recording().mutex};
    Recording().write_brackets.emplace_back(address, size);
}
void Rasterizer::OnGpuThreadWrite(VAddr, u64) {}

void Rasterizer::OnFence() {
    Record(Snapshot(liverpool, "OnFence"));
}
void Rasterizer::Finish() {
    Record(Snapshot(liverpool, "Finish"));
}
u64 Rasterizer::Flush() {
    Record(Snapshot(liverpool, "Flush"));
    return 0;
}
void Rasterizer::OnSubmit() {
    Record(Snapshot(liverpool, "OnSubmit"));
}
void Rasterizer::RetireReadbacks() {}
void Rasterizer::FlushUnifiedFences(bool) {}

void Rasterizer::DrainDrawPipe(u32) {
    // Counted without a log entry; the counter is atomic, so no lock is needed.
    ++Recording().suspensions;
}
void Rasterizer::NativePassesSetup() {}
void Rasterizer::NativeShadowLearnEnd() {
    Record(Snapshot(liverpool, "NativeShadowLearnEnd"));
    // Feeds the real tally after logging, and this may print the draw totals to stderr.
    Vulkan::NativeShadow::NoteLearnEnd();
}
void EngineMarker(const u32* payload) {
    RecordedCall call;
    call.op = "EngineMarker";
    call.a = payload[0] & 0xFF;
    // Dwords 3 and 4 are the low and high half of one 64-bit value, so the payload needs at least
    // five dwords. No command processor is at hand here, and the register fields keep their
    // defaults, with qid at -1.
    call.b = (u64{payload[4]} << 32) | payload[3];
    Record(call);
}

void Rasterizer::ScopeMarkerBegin(std::string_view name, bool) {
    RecordedCall call;
    call.op = "ScopeMarkerBegin";
    // Copied into a string, since the view may not outlive the call.
    call.text = name;
    Record(std::move(call));
}
void Rasterizer::ScopeMarkerEnd(bool) {
    RecordedCall call;
    call.op = "ScopeMarkerEnd";
    Record(std::move(call));
}

} // namespace Vulkan
