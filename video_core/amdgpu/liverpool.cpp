/*
 * Runs the emulated command processor: one thread resumes the coroutines that walk the graphics
 * and compute command buffers, taking the mapped queues in turn, and runs work posted by other
 * threads between them. Submitters build a walk, append it to its queue under submit_mutex and the
 * queue's own lock, and wake the thread; the ledger gives each submission a token that is
 * completed in the order of issue. The remaining functions settle memory waits, recognise labels
 * by who wrote them, and refuse packets that name memory outside the guest's.
 */
#include "video_core/amdgpu/liverpool.h"

#include <atomic>
#include <cstring>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <sched.h>
#include <unistd.h>
#include <sys/syscall.h>

#include "common/assert.h"
#include "common/perf.h"
#include "common/thread.h"
#include "common/unified_stats.h"
#include "common/singleton.h"
#include "core/fault_thread_state.h"
#include "core/memory.h"
#include "core/platform.h"
#include "gpu/videoout/video_out_driver.h"
#include "video_core/amdgpu/cp_walk.h"
#include "video_core/amdgpu/cpu_pinning.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace AmdGpu {

// Returns true whether or not it logs, so a caller can use the result directly as "this packet is
// dropped". The exchange lets one thread alone log each pair of stream and opcode.
bool Walk::RefuseShortPacket(Stream stream, PM4ItOpcode opcode, size_t packet_words,
                             size_t needed) {
    // Logged once per stream and opcode, so a stream that repeats a short packet cannot flood the log.
    static std::array<std::array<std::atomic<bool>, 256>, 3> logged{};
    if (!logged[static_cast<u32>(stream)][static_cast<u8>(opcode)].exchange(true)) {
        LOG_ERROR(Render, "PM4 opcode {:#x} of {} dwords is shorter than its {}-dword record; dropped",
                  static_cast<u32>(opcode), packet_words, needed);
    }
    return true;
}

// constinit rules out a run-time initialiser, and the initial-exec model gives the variable a
// fixed offset from the thread pointer, so reaching it calls no resolver.
[[gnu::tls_model("initial-exec")]] constinit thread_local Liverpool::CpThreadContext
    Liverpool::thread_context{};
// A fault the command processor takes is served on another thread, as the command processor's.
KEL_FAULT_THREAD_STATE(cp_thread_context, Liverpool::thread_context);

namespace {

constexpr u32 AscSlotCapacity = 2048;

// Busy and spin time of one drain pass, published to the performance counters.
struct PassClock {
    u64 mark_ns;
    u64 mark_count;
    u64 busy_ns{};
    u64 spin_ns{};

    // Time since the mark counts as busy when something made progress (less what the ring spent
    // blocked), else as spin.
    void Account(u64 now, u64 processed, u64& blocked_ns) {
        // Example: 500 ns since the mark with 200 ns blocked gives 300 busy and 200 spin if the
        // packet count moved, but 500 spin if it did not. The blocked time is cleared either way,
        // so it is never charged to a later interval.
        const u64 elapsed = now - mark_ns;
        const u64 blocked = std::exchange(blocked_ns, 0);
        if (processed != mark_count) {
            // Capped at the elapsed time, since the unsigned subtraction below would wrap if more
            // were recorded as blocked.
            const u64 waited = std::min(blocked, elapsed);
            busy_ns += elapsed - waited;
            spin_ns += waited;
        } else {
            spin_ns += elapsed;
        }
        mark_ns = now;
        mark_count = processed;
    }

    void Publish() {
        Common::Perf::Add(Common::Perf::Counter::GpuBusyNs, busy_ns);
        Common::Perf::Add(Common::Perf::Counter::GpuSpinNs, spin_ns);
        busy_ns = 0;
        spin_ns = 0;
    }
};

} // namespace

void Liverpool::Task::promise_type::unhandled_exception() {
    // Where failed assertions throw, the walk is abandoned: the exception goes to whoever resumed
    // it (a nested buffer's walk to its parent's, the outermost to the thread loop).
    if (kel::assert_throws) {
        // A coroutine whose unhandled_exception throws counts as suspended at its final point, so
        // handle.done() is true afterwards and the thread loop removes the submission as it does a
        // finished one.
        throw;
    }
    try {
        std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
        UNREACHABLE_MSG("Unhandled exception: {}", e.what());
    }
}

Liverpool::Liverpool() {
    asc_queues.Reserve(AscSlotCapacity);
    for (auto& queue : mapped_queues) {
        queue.regs.SetDefaults();
    }
    // Started last: the thread may enter Process at once, which uses the queues prepared above.
    process_thread = std::jthread{[this](std::stop_token stoken) { Process(stoken); }};
}

// Shuts down in a fixed order: stop the thread, release those who wait for a command, join, and
// only then destroy the leftover walks, because a coroutine must not be destroyed while the thread
// is still running it.
Liverpool::~Liverpool() {
    process_thread.request_stop();
    {
        std::scoped_lock lock{submit_mutex};
        // Set under submit_mutex, which the two send functions also hold when they check it, so no
        // waiter can be added after the loop below has gone through the list.
        cp_stopping = true;
        for (auto& waiter : command_waiters) {
            u32 expected = 0;
            // Only a command that has not started (state 0) is cancelled. One already in state 1
            // releases its waiter itself when it ends.
            if (waiter->state.compare_exchange_strong(expected, 3)) {
                waiter->sem.release();
            }
        }
    }
    submit_cv.notify_all();
    if (process_thread.joinable()) {
        process_thread.join();
    }
    for (auto& queue : mapped_queues) {
        std::scoped_lock lock{queue.m_access};
        for (auto& submission : queue.submits) {
            submission.handle.destroy();
        }
        queue.submits.clear();
    }
}

// Sleeps until there is a submission, a command or a frame end, then drains queues and commands
// until both counts are zero. The frame-end work and the idle interrupt come after the drain.
void Liverpool::Process(std::stop_token stoken) {
    Common::SetCurrentThreadName("brinHost:GpuCommandProcessor");
    KelPinCommandProcessor();
    // Outside a walk this thread stands for queue 0 with an empty token, which is what GetCsRegs
    // sees in commands run between walks.
    thread_context = CpThreadContext{this, 0, {}};
    gpu_id = std::this_thread::get_id();
    gpu_tid = static_cast<u32>(syscall(SYS_gettid));

    while (!stoken.stop_requested()) {
        {
            std::unique_lock lock{submit_mutex};
            submit_cv.wait(lock, stoken, [this] {
                return num_commands.load() != 0 || num_submits.load() != 0 || submit_done.load();
            });
        }
        if (stoken.stop_requested()) {
            return;
        }

        // Each drain begins with queue 0: -1 as u32 plus 1 wraps to 0. With three mapped queues
        // the order is then 0, 1, 2, 0 and so on.
        curr_qid = -1;
        PassClock clock{Common::Perf::NowNs(), processed_packets.load()};
        while (num_submits.load() != 0 || num_commands.load() != 0) {
            if (stoken.stop_requested()) {
                return;
            }
            // Run on each turn, even when the chosen queue turns out empty, so posted commands
            // wait for no more than one resume of a walk.
            ProcessCommands();
            if (rasterizer) {
                rasterizer->RetireReadbacks();
                // Deferred fences wait at most about 1 ms of busy processing for their submission.
                if (kel::unified::enabled) {
                    rasterizer->FlushUnifiedFences(false);
                }
            }

            const s32 qid =
                static_cast<s32>((static_cast<u32>(curr_qid.load()) + 1) % num_mapped_queues.load());
            curr_qid = qid;
            GpuQueue& queue = mapped_queues[qid];
            Task::Handle handle;
            Ledger::Token token;
            {
                // The lock covers just the copy. The walk runs without it, so other threads can
                // append to this queue meanwhile; the front entry stays in place because this
                // thread alone removes entries while it runs.
                std::scoped_lock lock{queue.m_access};
                if (queue.submits.empty()) {
                    continue;
                }
                handle = queue.submits.front().handle;
                token = queue.submits.front().token;
            }

            current_submission_token = token;
            const CpThreadContext saved_context = thread_context;
            thread_context = CpThreadContext{this, curr_qid, token};
            const u64 resume_ns = Common::Perf::NowNs();
            try {
                handle.resume();
            } catch (const std::runtime_error& e) {
                // Only on a thread whose assertions throw; the abandoned walk counts as finished.
                LOG_ERROR(Render, "Walk of queue {} abandoned: {}", curr_qid.load(), e.what());
            }
            const u64 resumed_ns = Common::Perf::NowNs();
            if (curr_qid != 0) {
                Common::Perf::Add(Common::Perf::Counter::AscBusyNs, resumed_ns - resume_ns);
            }
            thread_context = saved_context;
            clock.Account(resumed_ns, processed_packets.load(), blocked_ns);
            // Publishes about once per millisecond of accounted time, so the counters also advance
            // during a drain that lasts long.
            if (clock.busy_ns + clock.spin_ns > 999'999) {
                clock.Publish();
            }
            current_submission_token = {};

            // A walk that merely yielded stays at the front of its queue and is resumed on the
            // queue's next turn. Later submissions of the same queue cannot overtake it.
            if (handle.done()) {
                handle.destroy();
                {
                    // Both locks are taken together, as in the submit functions, so the queue, the
                    // ledger and the counts change as one step for anyone who holds submit_mutex.
                    // scoped_lock acquires the pair without deadlock.
                    std::scoped_lock lock{submit_mutex, queue.m_access};
                    ASSERT_MSG(!queue.submits.empty() && queue.submits.front().token == token,
                               "G4 stage-1 submission front changed");
                    queue.submits.pop_front();
                    ASSERT_MSG(g4_ledger.Complete(token), "G4 stage-1 completion not FIFO or stale");
                    if (curr_qid != 0) {
                        --asc_submits;
                    }
                    --num_submits;
                    ++submits_completed;
                }
                submit_cv.notify_all();
            }
        }

        if (rasterizer && kel::unified::enabled) {
            rasterizer->FlushUnifiedFences(true);
        }
        // Reached only once the drain has found no work left, so the flush follows the walks
        // submitted before the frame end. The exchange folds several frame ends into one flush.
        if (submit_done.exchange(false)) {
            if (rasterizer) {
                rasterizer->OnSubmit();
                rasterizer->Flush();
            }
            CountPackets(1);
        }
        clock.Account(Common::Perf::NowNs(), processed_packets.load(), blocked_ns);
        clock.Publish();
        const int cpu = sched_getcpu();
        // sched_getcpu returns -1 on failure, which is published as 0xFFFFFFFF so that it cannot
        // be taken for a CPU number.
        Common::Perf::GpuThreadCpu() = cpu < 0 ? 0xFFFFFFFFu : static_cast<u32>(cpu);
        Common::Singleton<Platform::IrqController>::Instance()->Signal(
            Platform::InterruptId::GpuIdle);
    }
}

void Liverpool::SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb) {
    Common::Perf::Add(Common::Perf::Counter::EpochGfxSubmits, 1);
    VideoCore::NextUploadEpoch();
    // Held from the numbering to the admission, so that two submitting threads cannot give the
    // scout one order and the graphics queue another.
    std::scoped_lock admission{gfx_admission_mutex};
    // A buffer with a constant-engine part is not pre-walked: its draws depend on the other engine.
    u64 scout_seq = 0;
    if (scout && ccb.empty() && Common::Perf::GetTuning().scout.load()) {
        scout_seq = ++gfx_submit_seq;
        scout->Submit(scout_seq, dcb);
    }
    Task task = ProcessGraphics(dcb, ccb, scout_seq);
    {
        std::scoped_lock lock{submit_mutex, mapped_queues[GfxQueueId].m_access};
        Admit(GfxQueueId, task);
        ++num_submits;
    }
    submit_cv.notify_all();
}

// Returns false, and drops the walk, when the ring no longer accepts submissions or its generation
// is not the caller's. A caller that described a ring before it was mapped anew thus cannot submit
// to its successor.
bool Liverpool::SubmitAsc(u32 gnm_vqid, std::span<const u32> acb, u64 generation) {
    ASSERT_MSG(gnm_vqid >= 1 && gnm_vqid <= NumComputeRings, "Invalid virtual ASC queue index");
    Common::Perf::Add(Common::Perf::Counter::EpochAscSubmits, 1);
    VideoCore::NextUploadEpoch();
    // The walk takes the zero-based ring index, one less than the queue number, because queue 0
    // belongs to graphics. MapAsc adds the same 1 to its slot index.
    Task task = ProcessCompute<false>(acb, gnm_vqid - 1, Common::Perf::NowNs());
    {
        auto& queue = mapped_queues[gnm_vqid];
        std::scoped_lock lock{submit_mutex, queue.m_access};
        if (!g4_ledger.CanIssue(gnm_vqid) || g4_ledger.Generation(gnm_vqid) != generation) {
            task.handle.destroy();
            return false;
        }
        Admit(gnm_vqid, task);
        ++asc_submits;
        u32 mapped = num_mapped_queues.load();
        // Raises the count to cover this queue and never lowers it: queue 3 makes it at least 4. A
        // failed exchange reloads the current value, and the loop ends once that is large enough.
        while (mapped < gnm_vqid + 1 && !num_mapped_queues.compare_exchange_weak(mapped, gnm_vqid + 1)) {
        }
        ++num_submits;
    }
    submit_cv.notify_all();
    return true;
}

// Takes over the coroutine handle, destroying it if the queue cannot grow. The caller must hold
// submit_mutex and the queue's lock, and counts the submission in num_submits itself, which is
// what wakes the thread.
void Liverpool::Admit(u32 qid, Task task) {
    auto& queue = mapped_queues[qid];
    try {
        queue.submits.push_back({task.handle, {}});
    } catch (...) {
        task.handle.destroy();
        throw;
    }
    ASSERT_MSG(g4_ledger.Issue(qid, queue.submits.back().token),
               "G4 stage-1 {} admission failed", qid == GfxQueueId ? "graphics" : "ASC");
    ++submits_issued;
}

void Liverpool::SubmitDone() {
    ++Common::Perf::GuestFrameCounter();
    std::scoped_lock lock{submit_mutex};
    mapped_queues[GfxQueueId].dcb_buffer_offset = 0;
    mapped_queues[GfxQueueId].ccb_buffer_offset = 0;
    submit_done = true;
    // Remembers how many submissions had been issued when this frame ended. The marks form a ring,
    // so the oldest is overwritten after NumFrameMarks frames.
    frame_marks[frame_index % NumFrameMarks] = submits_issued.load();
    ++frame_index;
    Common::Perf::Add(Common::Perf::Counter::GpuLagFrames, FramesInFlight());
    Common::Perf::Add(Common::Perf::Counter::GpuLagSamples, 1);
    submit_cv.notify_all();
}

// A frame is in flight while fewer submissions have completed than its mark. With marks 5 and 9
// and 7 completed, the answer is 1. The result cannot exceed NumFrameMarks.
u32 Liverpool::FramesInFlight() const {
    const u64 completed = submits_completed.load();
    const u64 marks = std::min<u64>(frame_index, NumFrameMarks);
    u32 in_flight = 0;
    for (u64 i = 0; i < marks; ++i) {
        if (completed < frame_marks[(frame_index - 1 - i) % NumFrameMarks]) {
            ++in_flight;
        }
    }
    return in_flight;
}

void Liverpool::SendCommandNoWait(Common::UniqueFunction<void> func) {
    {
        std::scoped_lock lock{submit_mutex};
        ASSERT_MSG(!cp_stopping.load(), "CP command submitted during shutdown");
        command_queue.push_back(std::move(func));
        ++num_commands;
    }
    submit_cv.notify_all();
}

// Blocks until the command has run on the command-processor thread, so calling it from that thread
// would wait forever. The state goes from 0 (queued) to 1 (running) and then 2 (done) or 4
// (threw); shutdown turns 0 into 3 (cancelled).
void Liverpool::SendCommandAndWait(Common::UniqueFunction<void> func) {
    // Shared by the waiter, the queued command and the waiter list: after a cancellation the
    // waiter can return while the command is still in the queue.
    auto completion = std::make_shared<CommandCompletion>();
    {
        std::scoped_lock lock{submit_mutex};
        ASSERT_MSG(!cp_stopping.load(), "CP command submitted during shutdown");
        command_queue.push_back([completion, func = std::move(func)] {
            u32 expected = 0;
            // Fails if shutdown has cancelled the command. Its function must not run then, as the
            // waiter may already have left and taken the things it refers to along.
            if (!completion->state.compare_exchange_strong(expected, 1)) {
                return;
            }
            try {
                func();
            } catch (...) {
                // The waiter is released before the exception goes on, or it would sleep forever;
                // its final assertion then reports the failure.
                completion->state = 4;
                completion->sem.release();
                throw;
            }
            completion->state = 2;
            completion->sem.release();
        });
        command_waiters.push_back(completion);
        ++num_commands;
    }
    submit_cv.notify_all();
    completion->sem.acquire();
    {
        std::scoped_lock lock{submit_mutex};
        std::erase(command_waiters, completion);
    }
    ASSERT_MSG(completion->state.load() == 2, "CP command cancelled or failed during shutdown");
}

void Liverpool::ProcessCommands() {
    while (num_commands.load() != 0) {
        Common::UniqueFunction<void> func;
        {
            std::scoped_lock lock{submit_mutex};
            if (command_queue.empty()) {
                return;
            }
            // Moved out and run without the lock, so a command may itself post further commands
            // with SendCommandNoWait.
            func = std::move(command_queue.front());
            command_queue.pop_front();
            --num_commands;
        }
        // Posted work never runs under the identity of the submission that happens to be running.
        const Ledger::Token saved_token = current_submission_token;
        const CpThreadContext saved_context = thread_context;
        current_submission_token = {};
        if (thread_context.owner == this) {
            thread_context.token = {};
        }
        // Restores the identity in a destructor, so the interrupted walk gets it back even if the
        // command throws.
        struct Restore {
            Liverpool* self;
            Ledger::Token token;
            CpThreadContext context;
            ~Restore() {
                self->current_submission_token = token;
                thread_context = context;
            }
        };
        {
            Restore restore{this, saved_token, saved_context};
            func();
        }
        CountPackets(1);
    }
}

// Returns the queue number to submit with, from 1 to NumComputeRings, or nothing when no ring is
// free or the ledger refuses the number. In the latter case the slot is given back.
std::optional<u32> Liverpool::MapAsc(VAddr ring_base, u32* read_ptr, u32 ring_size_dw, u32 pipe_id) {
    std::scoped_lock lock{submit_mutex};
    if (asc_queues.size() >= NumComputeRings) {
        return std::nullopt;
    }
    const Common::SlotId slot = asc_queues.insert();
    AscQueueInfo& info = asc_queues[slot];
    // A slot may hold the data of a ring mapped earlier, so it is cleared before the fields are
    // set.
    std::memset(&info, 0, sizeof(info));
    info.map_addr = ring_base;
    info.read_addr = read_ptr;
    info.ring_size_dw = ring_size_dw;
    info.pipe_id = pipe_id;
    const u32 queue_id = slot.index + 1;
    u64 generation = 0;
    if (queue_id > NumComputeRings || !g4_ledger.Map(queue_id, generation)) {
        asc_queues.erase(slot);
        return std::nullopt;
    }
    mapped_queues[queue_id].packet_sequence = 0;
    return queue_id;
}

// Copies the ring's data under the lock together with its generation, which SubmitAsc compares to
// notice a remapping in between.
std::optional<Liverpool::AscQueueSnapshot> Liverpool::DescribeAsc(u32 queue_id) {
    std::scoped_lock lock{submit_mutex};
    if (queue_id < 1 || queue_id > NumComputeRings || !g4_ledger.CanIssue(queue_id)) {
        return std::nullopt;
    }
    const Common::SlotId slot{queue_id - 1};
    if (!asc_queues.is_allocated(slot)) {
        return std::nullopt;
    }
    const AscQueueInfo& info = asc_queues[slot];
    return AscQueueSnapshot{info.map_addr, info.ring_size_dw, g4_ledger.Generation(queue_id)};
}

bool Liverpool::OnlyGraphicsSubmitsPending() {
    std::scoped_lock lock{submit_mutex};
    // num_submits counts both kinds, so it equals the unfinished graphics submissions only when no
    // compute submission is left.
    return num_submits.load() == g4_ledger.Issued(GfxQueueId) - g4_ledger.Completed(GfxQueueId);
}

void Liverpool::RecordCpLabel(VAddr address, const void* data, u32 num_bytes) {
    // Records at most eight words: 12 bytes give 3, 64 bytes give the first 8. Trailing bytes that
    // fill no word are left out.
    const u32 words = num_bytes > 35 ? 8 : num_bytes / 4;
    std::array<CpLabel, 8> labels{};
    for (u32 i = 0; i < words; ++i) {
        u32 value;
        std::memcpy(&value, static_cast<const u8*>(data) + 4 * i, sizeof(value));
        labels[i] = CpLabel{address + 4 * i, value};
    }
    {
        std::scoped_lock lock{cp_labels_mutex};
        for (u32 i = 0; i < words; ++i) {
            // A direct-mapped table: labels whose addresses share the index bits replace each
            // other. The mask needs NumCpLabels to be a power of two.
            cp_labels[(labels[i].address >> 2) & (NumCpLabels - 1)] = labels[i];
        }
    }
    VideoCore::NoteHostWrite();
}

void Liverpool::NoteCpWrite(VAddr address, const void* data, u32 num_bytes) {
    RecordCpLabel(address, data, num_bytes);
}

// True only if the table still holds this exact address and memory still holds the recorded value.
// A label that was evicted, or since overwritten with another value, reads as not written by the
// command processor. The load is atomic because guest threads may be writing the word.
bool Liverpool::IsWrittenByCp(VAddr address) {
    CpLabel label;
    {
        std::scoped_lock lock{cp_labels_mutex};
        label = cp_labels[(address >> 2) & (NumCpLabels - 1)];
    }
    if (label.address != address) {
        return false;
    }
    return std::atomic_ref<u32>{*reinterpret_cast<u32*>(address)}.load() == label.value;
}

void Liverpool::WriteEmulatedOcclusionCounters(VAddr address) {
    // Bit 63 marks a count as written.
    const u64 value = pixel_counter | (u64{1} << 63);
    // Fills the first 8 bytes of each 16-byte pair and leaves the other half alone.
    for (u32 k = 0; k < num_counter_pairs; ++k) {
        std::memcpy(reinterpret_cast<void*>(address + 16 * k), &value, sizeof(value));
    }
    // Advances after each write, so counts written at the start and end of a query differ by
    // 0x2FFFFFF per pair and the query reports visible pixels.
    pixel_counter += 0x2FFFFFF;
}

bool Liverpool::SkipOcclusionWait(const PM4CmdWaitRegMem* wait) {
    using Function = PM4CmdWaitRegMem::Function;
    if (wait->mem_space != PM4CmdWaitRegMem::MemSpace::Memory) {
        return false;
    }
    const u32 mask = wait->mask;
    const u32 ref = wait->ref;
    bool trivial = false;
    // Finds waits that hold for whatever the word contains. A masked value lies between 0 and the
    // mask, so mask 0xFF with "less than 0x100" is always met, and so is "not equal 0x100", a bit
    // the mask removes.
    switch (wait->function) {
    case Function::Always:
        trivial = true;
        break;
    case Function::LessThan:
        trivial = mask < ref;
        break;
    case Function::LessThanEqual:
        trivial = mask <= ref;
        break;
    case Function::Equal:
        trivial = mask == 0 && ref == 0;
        break;
    case Function::NotEqual:
        trivial = (ref & ~mask) != 0;
        break;
    case Function::GreaterThanEqual:
        trivial = ref == 0;
        break;
    default:
        break;
    }
    if (trivial) {
        Common::Perf::Add(Common::Perf::Counter::WaitsTrivial, 1);
        return true;
    }
    if (!rasterizer) {
        return false;
    }
    std::optional<u32> value;
    const bool counted = rasterizer->IsCountedOcclusionResult(wait->Address(), &value);
    const bool skip = value.has_value() && wait->TestValue(*value);
    if (counted) {
        Common::Perf::Add(skip ? Common::Perf::Counter::OcclusionWaitsSkipped
                               : Common::Perf::Counter::OcclusionWaitsRead,
                          1);
    }
    return skip;
}

// True means the walk can go on without polling: the wait is met, is sure to be met, or had to be
// dropped. The order matters, as the word must be known to be mapped before the rasterizer is
// asked to synchronise it.
bool Liverpool::WaitRegMemSettled(const PM4CmdWaitRegMem* wait) {
    if (SkipOcclusionWait(wait)) {
        return true;
    }
    // A wait that has to read its word and cannot is dropped: nothing is left to do for it.
    if (!WaitWordMapped(wait)) {
        return true;
    }
    if (!rasterizer || wait->mem_space != PM4CmdWaitRegMem::MemSpace::Memory) {
        return false;
    }
    // A label the rasterizer has yet to write counts as written when it would satisfy the wait.
    rasterizer->SyncUnifiedRead(wait->Address(), 4);
    u32 pending = 0;
    if (rasterizer->PendingUnifiedLabel(wait->Address(), pending) && wait->TestValue(pending)) {
        kel::unified::Add(kel::unified::Stat::CpLabelWaits, 1);
        OnWaitRegMemSatisfied(wait);
        return true;
    }
    return false;
}

bool Liverpool::IsDisplayLabel(VAddr address) const {
    const auto* port = vo_port.load();
    if (port == nullptr) {
        return false;
    }
    const auto labels = reinterpret_cast<VAddr>(port->buffer_labels.data());
    // The lower bound is tested first, since the unsigned difference would wrap for an address
    // below the array.
    return address >= labels && address - labels < sizeof(port->buffer_labels);
}

// Accepts a range that guest memory backs in full or that lies within the display labels, which
// belong to the host's port object. A success may leave a memo reaching to the end of the mapping;
// a refusal is counted.
bool Liverpool::AskGuestRange(PM4ItOpcode opcode, VAddr address, u64 size) {
    if (size == 0) {
        return true;
    }
    auto* memory = Common::Singleton<Core::MemoryManager>::Instance();
    if (guest_range_memo) {
        // The epoch is read before the lookup, so a mapping change during it leaves a memo that
        // the next check finds stale.
        const auto source = Core::Host().mapping_epoch;
        const u64 epoch = source != nullptr ? source() : 0;
        if (memory->BackingOf(address, size) != nullptr) {
            // The bytes from here to the end of the mapping that holds the range.
            const u64 rest = memory->ClampOf(address, ~u64{0} - address);
            range_memo = rest >= size ? GuestRangeMemo{address, address + rest, epoch, source}
                                      : GuestRangeMemo{};
            return true;
        }
    } else if (memory->BackingOf(address, size) != nullptr) {
        return true;
    }
    if (const auto* port = vo_port.load()) {
        const auto labels = reinterpret_cast<VAddr>(port->buffer_labels.data());
        // Compares by subtraction, because address + size could wrap around for a bad packet. The
        // size is checked first so that the last subtraction cannot wrap either.
        if (address >= labels && size <= sizeof(port->buffer_labels) &&
            address - labels <= sizeof(port->buffer_labels) - size) {
            return true;
        }
    }
    ++refused_packets;
    // One line per opcode, so a stream that repeats a bad packet cannot flood the log.
    static std::array<std::atomic<bool>, 256> logged{};
    if (!logged[static_cast<u8>(opcode)].exchange(true)) {
        LOG_WARNING(Render, "PM4 opcode {:#x} names {:#x}+{:#x}, outside guest memory; dropped",
                    static_cast<u32>(opcode), address, size);
    }
    return false;
}

void Liverpool::RefusePacket(PM4ItOpcode opcode, const char* what, u64 value) {
    ++refused_packets;
    static std::array<std::atomic<bool>, 256> logged{};
    if (!logged[static_cast<u8>(opcode)].exchange(true)) {
        LOG_WARNING(Render, "PM4 opcode {:#x} with {} {} is not supported; dropped",
                    static_cast<u32>(opcode), what, value);
    }
}

bool Liverpool::KnownWaitFunction(const PM4CmdWaitRegMem* wait) {
    if (wait->function == PM4CmdWaitRegMem::Function::Reserved) {
        RefusePacket(PM4ItOpcode::WaitRegMem, "function", static_cast<u32>(wait->function));
        return false;
    }
    return true;
}

bool Liverpool::WaitWordMapped(const PM4CmdWaitRegMem* wait) {
    return wait->mem_space != PM4CmdWaitRegMem::MemSpace::Memory ||
           GuestRange(PM4ItOpcode::WaitRegMem, wait->Address(), sizeof(u32));
}

// Sleeps on VideoOut's condition variable instead of polling. It does so only while no compute
// submission is pending, since blocking this thread stops the other queues too. False leaves the
// wait to the caller.
bool Liverpool::WaitOnDisplayLabel(const PM4CmdWaitRegMem* wait) {
    if (wait->mem_space != PM4CmdWaitRegMem::MemSpace::Memory || !IsDisplayLabel(wait->Address()) ||
        !OnlyGraphicsSubmitsPending()) {
        return false;
    }
    auto* port = vo_port.load();
    const u64 start = Common::Perf::NowNs();
    for (;;) {
        bool met;
        {
            // VideoOut clears a label and notifies under this lock, so no release is missed.
            std::unique_lock lock{port->vo_mutex};
            // Woken at least every millisecond to notice a shutdown and run posted commands;
            // without that, a thread in SendCommandAndWait would be stuck until the label clears.
            met = port->vo_cv.wait_for(lock, std::chrono::milliseconds(1),
                                       [&] { return wait->Test(regs.reg_array); });
        }
        if (met) {
            break;
        }
        if (cp_stopping.load()) {
            // Shutting down: the ring's own polling wait gives the thread back to its loop.
            blocked_ns += Common::Perf::NowNs() - start;
            return false;
        }
        ProcessCommands();
    }
    // Recorded so that PassClock counts the sleep as spin, not busy time.
    blocked_ns += Common::Perf::NowNs() - start;
    Common::Perf::Add(Common::Perf::Counter::EpochVoWaitsSkipped, 1);
    return true;
}

// Sorts a met wait by who released it. Display labels and the command processor's own writes bring
// no new guest data, so only the remaining case starts a new upload epoch.
void Liverpool::OnWaitRegMemSatisfied(const PM4CmdWaitRegMem* wait) {
    if (wait->mem_space != PM4CmdWaitRegMem::MemSpace::Memory) {
        return;
    }
    if (IsDisplayLabel(wait->Address())) {
        Common::Perf::Add(Common::Perf::Counter::EpochVoWaitsSkipped, 1);
        return;
    }
    if (IsWrittenByCp(wait->Address())) {
        Common::Perf::Add(Common::Perf::Counter::EpochCpWaitsSkipped, 1);
        return;
    }
    // The game's own CPU released the wait: guest memory it wrote before the release is new.
    Common::Perf::Add(Common::Perf::Counter::EpochCpuWaits, 1);
    VideoCore::NextUploadEpoch();
}

ComputeProgram& Liverpool::GetCsRegs() {
    // On the command-processor thread the queue of the walk being run decides. Any other thread
    // falls back to the queue last selected, which is -1, and fails the assertion, at the start of
    // a drain.
    const s32 q = thread_context.owner == this ? thread_context.qid : curr_qid.load();
    ASSERT_MSG(q >= 0 && static_cast<u32>(q) < NumTotalQueues, "No CP queue selected for CS registers");
    return mapped_queues[q].cs_state;
}

void Liverpool::StartScout(ScoutClient& client) {
    // Destroys the old scout first. Assignment alone would build the new one while the old one
    // still exists.
    scout.reset();
    scout = std::make_unique<Scout>(client);
}

void Liverpool::StopScout() {
    scout.reset();
}

// Writes three words and returns the position after them, so calls can be chained; the buffer
// needs room for all three. Shader type 1 gives the header 0xC0017602.
u32* Liverpool::WritePacket(u32* p, u32 shader_type, u32 reg_offset, u32 value) {
    p[0] = 0xC0017600 | (shader_type << 1);
    p[1] = reg_offset;
    p[2] = value;
    return p + 3;
}

} // namespace AmdGpu
