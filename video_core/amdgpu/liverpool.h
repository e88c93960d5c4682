#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/published_ptr.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/amdgpu/cp_ledger.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/scout.h"

namespace Vulkan {
class Rasterizer;
}

namespace Libraries::VideoOut {
struct VideoOutPort;
}

namespace AmdGpu {

// A request to run work on the graphics side while compute rings are held; no such request is
// ever queued here, so handles are always empty.
struct GraphicsControlRequest;
using GraphicsControlHandle = std::shared_ptr<GraphicsControlRequest>;

// One mapped compute ring.
struct AscQueueInfo {
    static constexpr u32 Pm4BufferSize = 1024;

    VAddr map_addr;
    u32* read_addr;
    u32 ring_size_dw;
    u32 pipe_id;
    std::array<u32, Pm4BufferSize> tmp_packet;
    u32 tmp_dwords;
};

// The command processor: executes the game's PM4 streams on one thread, as coroutines queued on
// 57 queues (0 the graphics ring, 1 to 56 compute rings).
class Liverpool {
public:
    static constexpr u32 GfxQueueId = 0;
    static constexpr u32 NumGfxRings = 1;
    static constexpr u32 NumComputePipes = 7;
    static constexpr u32 NumQueuesPerPipe = 8;
    static constexpr u32 NumComputeRings = NumComputePipes * NumQueuesPerPipe;
    static constexpr u32 NumTotalQueues = NumGfxRings + NumComputeRings;
    static constexpr u32 NumFrameMarks = 16;
    static constexpr u32 NumCpLabels = 1024;
    static constexpr u32 ConstantRamSize = 48 * 1024;
    // Indirect buffers may call further indirect buffers; a buffer that calls itself must not
    // exhaust memory, so calls deeper than this are dropped.
    static constexpr u32 MaxIndirectDepth = 32;

    using Ledger = G4Stage1Ledger<NumTotalQueues>;

    struct Task {
        struct promise_type {
            struct empty {};

            Task get_return_object() {
                return Task{Handle::from_promise(*this)};
            }
            std::suspend_always initial_suspend() noexcept {
                return {};
            }
            std::suspend_always final_suspend() noexcept {
                return {};
            }
            std::suspend_always yield_value(empty) noexcept {
                return {};
            }
            void return_void() {}
            void unhandled_exception();
        };
        using Handle = std::coroutine_handle<promise_type>;

        Handle handle;
    };

    struct ConstantEngine {
        u32 ce_compare_count{};
        u32 ce_count{};
        u32 de_count{};
        static inline std::array<u8, ConstantRamSize> constants_heap{};

        void Reset() {
            ce_compare_count = 0;
            ce_count = 0;
            de_count = 0;
        }
    };

    union CbDbExtent {
        struct {
            u16 width;
            u16 height;
        };
        u32 raw;
    };

    struct GpuQueue {
        struct Submission {
            Task::Handle handle;
            Ledger::Token token;
        };

        std::mutex m_access;
        std::atomic<u32> dcb_buffer_offset{};
        std::atomic<u32> ccb_buffer_offset{};
        std::vector<u32> dcb_buffer;
        std::vector<u32> ccb_buffer;
        std::deque<Submission> submits;
        ComputeProgram cs_state{};
        u64 packet_sequence{};
        Regs regs{};
    };

    struct CpLabel {
        u64 address;
        u32 value;
    };

    struct CommandCompletion {
        std::binary_semaphore sem{0};
        // 0 queued, 1 running, 2 done, 3 cancelled, 4 failed.
        std::atomic<u32> state{0};
    };

    struct CpThreadContext {
        Liverpool* owner{};
        s32 qid{};
        Ledger::Token token{};
    };

    struct AscQueueSnapshot {
        u64 map_addr;
        u32 ring_size_dw;
        u64 generation;
    };

    Liverpool();
    ~Liverpool();

    Liverpool(const Liverpool&) = delete;
    Liverpool& operator=(const Liverpool&) = delete;

    // Installs the pre-walker with its client, replacing an earlier one; done before the first
    // graphics submission, as the rasterizer does when it is built.
    void StartScout(ScoutClient& client);
    // Stops and removes the pre-walker, so that its client may go; done while no graphics
    // submission executes, as the rasterizer does when it is destroyed.
    void StopScout();
    // Expires when this command processor is destroyed, so an owner that may outlive it (the
    // rasterizer) knows whether it can still call in.
    std::weak_ptr<const void> Lifetime() const {
        return lifetime;
    }

    // Queues one graphics command buffer (and its optional constant-engine buffer) on queue 0.
    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb);
    // Queues the words a submission added to compute ring `gnm_vqid` (1 to 56), mapped in
    // `generation`; false when the ring is no longer mapped in that generation or is closing.
    bool SubmitAsc(u32 gnm_vqid, std::span<const u32> acb, u64 generation);
    // Marks the end of a guest frame.
    void SubmitDone();
    // Frames among the last 16 ends whose submissions have not all finished.
    u32 FramesInFlight() const;

    // Whether the calling thread is this command processor's thread.
    bool IsCurrentCpThread() const {
        return thread_context.owner == this;
    }
    // The command processor whose thread calls, or null on any other thread.
    static Liverpool* CurrentCp() {
        return thread_context.owner;
    }

    template <bool wait_done = false, typename Func>
    void SendCommand(Func&& func) {
        if constexpr (wait_done) {
            SendCommandAndWait(Common::UniqueFunction<void>{std::forward<Func>(func)});
        } else {
            SendCommandNoWait(Common::UniqueFunction<void>{std::forward<Func>(func)});
        }
    }

    void ProcessCommands();

    std::optional<u32> MapAsc(VAddr ring_base, u32* read_ptr, u32 ring_size_dw, u32 pipe_id);
    std::optional<AscQueueSnapshot> DescribeAsc(u32 queue_id);
    bool OnlyGraphicsSubmitsPending();

    void RecordCpLabel(VAddr address, const void* data, u32 num_bytes);
    void NoteCpWrite(VAddr address, const void* data, u32 num_bytes);
    bool IsWrittenByCp(VAddr address);
    void WriteEmulatedOcclusionCounters(VAddr address);

    bool SkipOcclusionWait(const PM4CmdWaitRegMem* wait);
    void OnWaitRegMemSatisfied(const PM4CmdWaitRegMem* wait);

    ComputeProgram& GetCsRegs();

    // The one door for guest addresses named by packets: true when [address, address + size) lies
    // in one guest mapping (or in the VideoOut labels the game is handed), or is empty. Otherwise
    // the packet is refused: logged once per opcode, counted, and the caller drops it. Called on
    // the command-processor thread only (its memo is that thread's). A range inside the last
    // mapping found, while the runtime's mapping epoch has not moved, is answered here without a
    // call into the memory bridge; everything else asks it.
    bool GuestRange(PM4ItOpcode opcode, VAddr address, u64 size) {
        const GuestRangeMemo& memo = range_memo;
        if (guest_range_memo && address >= memo.lo && address < memo.hi &&
            size <= memo.hi - address &&
            memo.epoch == (memo.epoch_source != nullptr ? memo.epoch_source() : 0)) [[likely]] {
            // Only this thread counts: a plain increment, not a locked one.
            guest_range_memo_hits.store(guest_range_memo_hits.load(std::memory_order_relaxed) + 1,
                                        std::memory_order_relaxed);
            return true;
        }
        return AskGuestRange(opcode, address, size);
    }

    // Unmapping a compute ring, in three steps so that no admitted segment is lost or runs against
    // a freed slot: close it to new submissions, wait (holding no lock the command-processor thread
    // needs) until its admitted segments have finished, then remove it and free its slot.
    // The generation the ring had when closing began; empty when it cannot be closed.
    std::optional<u64> BeginUnmapAsc(u32 qid);
    // True once every admitted segment of the ring finished in that generation; false when the
    // command-processor thread is stopping first.
    bool WaitAscDrained(u32 qid, u64 generation);
    // True when the drained ring was removed and its slot freed.
    bool FinishUnmapAsc(u32 qid, u64 generation);

    // Graphics-control requests: compute rings are never held for the graphics side here, so
    // nothing is queued, no operation runs, and every answer says so.
    bool AscOwnerPausedForGraphics();
    GraphicsControlHandle EnqueueGraphicsControl(Common::UniqueFunction<void> operation);
    GraphicsControlHandle EnqueueGuestGraphicsControl(Common::UniqueFunction<void> operation);
    GraphicsControlHandle EnqueueSealingPausedGuestGraphicsControl(
        Common::UniqueFunction<void> operation);
    GraphicsControlHandle EnqueuePausedGraphicsControl(Common::UniqueFunction<void> operation,
                                                       u64 sealed_tick);
    GraphicsControlHandle EnqueuePausedGuestGraphicsControl(Common::UniqueFunction<void> operation,
                                                            u64 sealed_tick);
    bool PauseAscForGraphicsControl(const GraphicsControlHandle& request, u64 sealed_tick);
    bool PauseAscForGuestGraphicsControl(const GraphicsControlHandle& request, u64 sealed_tick);

    // Moves the ring's read pointer in guest memory on by `dwords`, wrapping at the ring size.
    static void AdvanceAscReadPointer(AscQueueInfo& queue, u32 dwords);

    // The pre-walk record of the draw being executed, of the draw after it, and of the one after
    // that; each null when there is none to trust.
    const ScoutDraw* CurrentScoutDraw() const {
        return current_scout_draw;
    }
    const ScoutDraw* PeekNextScoutDraw() const {
        return scout_submission ? scout_submission->PeekNext() : nullptr;
    }
    const ScoutDraw* PeekAfterNextScoutDraw() const {
        return scout_submission ? scout_submission->PeekAfterNext() : nullptr;
    }
    // The sequence number of the pre-walked submission being executed, 0 when there is none:
    // records live in pooled storage, so their address alone may name one of an earlier walk.
    u64 ScoutSubmissionSeq() const {
        return scout_submission_seq;
    }

    // Around every draw packet, so in line, also in the walks' large coroutine bodies.
    [[gnu::always_inline]] void BeginScoutDraw(const u32* header) {
        if (scout_submission) {
            current_scout_draw = scout_submission->Next(header);
        }
    }
    [[gnu::always_inline]] void EndScoutDraw() {
        current_scout_draw = nullptr;
    }

    // Writes a one-register SET_SH_REG packet at `p` and returns the word after it.
    static u32* WritePacket(u32* p, u32 shader_type, u32 reg_offset, u32 value);

    Ledger::Token CurrentSubmissionToken() const {
        return current_submission_token;
    }

    Regs regs{};
    // The pre-walker, and the record of the graphics submission being executed (none when it is
    // not pre-walked). Kept before the thread, which must stop before they go.
    std::unique_ptr<Scout> scout;
    std::shared_ptr<ScoutSubmission> scout_submission;
    // Its sequence number, 0 without one: a copy on this thread's line, since the submission's
    // own shares a line with what the walker writes for every draw.
    u64 scout_submission_seq{};
    const ScoutDraw* current_scout_draw{};
    u64 gfx_submit_seq{};
    std::array<CbDbExtent, 8> last_cb_extent{};
    CbDbExtent last_db_extent{};
    // Setup sequences seen that may have set an extent above, whatever they set: while it stays,
    // the extents are as they were.
    u64 extent_writes{};
    bool note_changed_regs{false};
    // Graphics shader-register write packets executed so far, whatever their values: while it
    // stays, no program or user-data register has changed.
    u64 sh_reg_writes{};
    u32 num_changed_regs{};
    std::array<u32, 32> changed_regs{};

    Common::SlotVector<AscQueueInfo> asc_queues;
    std::array<GpuQueue, NumTotalQueues> mapped_queues;
    std::atomic<u32> num_mapped_queues{1};

    u64 indirect_args_addr{};
    u32 num_counter_pairs{8};
    u64 pixel_counter{};
    ConstantEngine cblock{};
    // Stored by the rasterizer on the thread that builds it, read by the command-processor thread.
    Common::PublishedPtr<Vulkan::Rasterizer> rasterizer;
    std::shared_ptr<const int> lifetime{std::make_shared<const int>(0)};
    // The VideoOut port, stored by VideoOut when the game opens it and never cleared; waits on its
    // display-buffer labels block on the port instead of polling.
    std::atomic<Libraries::VideoOut::VideoOutPort*> vo_port{};
    static constexpr bool guest_markers_enabled = false;
    bool cp_split_requested{false};

    std::atomic<bool> cp_stopping{false};
    std::atomic<u32> num_submits{};
    std::atomic<u32> asc_submits{};
    std::atomic<u64> submits_issued{};
    std::atomic<u64> submits_completed{};
    Ledger g4_ledger;
    std::array<u64, NumFrameMarks> frame_marks{};
    u64 frame_index{};
    std::atomic<u32> num_commands{};
    std::atomic<bool> submit_done{};
    std::mutex submit_mutex;
    std::mutex gfx_admission_mutex;
    std::condition_variable_any submit_cv;
    std::deque<Common::UniqueFunction<void>> command_queue;
    std::vector<std::shared_ptr<CommandCompletion>> command_waiters;
    std::atomic<std::thread::id> gpu_id{};
    std::atomic<u32> gpu_tid{};
    // The queue the loop is on: written by the command-processor thread, read by other threads
    // that ask the rasterizer which queue draws.
    std::atomic<s32> curr_qid{-1};
    Ledger::Token current_submission_token{};
    // Constant-initialised, and declared so: other translation units then read it straight from
    // the thread's block, without first asking for a thread-local initialisation that has no
    // work to do. Every draw asks for the queue through it, so it has the static model too: a
    // thread-pointer access in the GPU library rather than a __tls_get_addr call.
    [[gnu::tls_model("initial-exec")]] static constinit thread_local CpThreadContext thread_context;
    std::atomic<u64> processed_packets{};
    // Adds to `processed_packets`. Only the command-processor thread counts packets, so no locked
    // read-modify-write is needed: it would wait for every store of the draw before it to drain.
    void CountPackets(u64 packets) {
        processed_packets.store(processed_packets.load(std::memory_order_relaxed) + packets,
                                std::memory_order_relaxed);
    }
    // Packets dropped because they named memory outside the guest's or carried a field this
    // command processor cannot honour.
    std::atomic<u64> refused_packets{};
    // The guest-address check remembers the last mapping it found, for as long as the runtime's
    // mapping epoch stays the same, so a stream writing the same mapping over and over asks the
    // memory bridge once. Only the command-processor thread uses it; off, every check asks.
    bool guest_range_memo{true};
    std::atomic<u64> guest_range_memo_hits{};
    u64 context_reg_changes{};
    u64 blocked_ns{};
    std::array<CpLabel, NumCpLabels> cp_labels{};
    std::mutex cp_labels_mutex;

    struct GuestRangeMemo {
        VAddr lo{};
        VAddr hi{}; // empty while lo == hi
        u64 epoch{};
        // The runtime's epoch callback the memo was made under, taken again on every miss.
        u64 (*epoch_source)(){};
    };
    GuestRangeMemo range_memo{};

    // Kept last: the thread starts once everything above is built.
    std::jthread process_thread;

private:
    Task ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb, u64 scout_seq,
                         u32 ib_depth = 0);
    Task ProcessCeUpdate(std::span<const u32> ccb, u32 ib_depth = 0);
    // Where a run of graphics packets stopped: the words left, empty or starting at a checked and
    // counted packet that may wait, and that packet's header as it was read for the checks.
    struct GraphicsRun {
        std::span<const u32> rest;
        PM4Header header;
    };
    // Executes the graphics packets at the front of `dcb` that cannot suspend the walk, up to the
    // end or to a packet that may wait, which the walk executes itself.
    GraphicsRun RunGraphicsPackets(std::span<const u32> dcb, bool native, bool prefetch_commands);
    // One packet of the graphics ring that RunGraphicsPackets does not handle in its loop, checked
    // and counted there; returns the words after it, or after what it skipped or absorbed.
    std::span<const u32> ExecuteOtherGraphicsPacket(std::span<const u32> dcb, PM4ItOpcode opcode,
                                                    u32 count);
    // One segment of compute ring `vqid` (slot of `asc_queues`), or with `is_indirect` one indirect
    // buffer that a ring packet calls; `submit_ns` is 0 for an indirect buffer.
    template <bool is_indirect>
    Task ProcessCompute(std::span<const u32> acb, u32 vqid, u64 submit_ns, u32 ib_depth = 0);
    void ReleaseMem(const PM4CmdReleaseMem* packet, u32 pipe_id);
    // True when a WAIT_REG_MEM needs no polling: it is trivially met, met by a counted occlusion
    // result, or met by a label the rasterizer has yet to write.
    bool WaitRegMemSettled(const PM4CmdWaitRegMem* wait);
    // True when `address` is one of the display-buffer labels of the VideoOut port.
    bool IsDisplayLabel(VAddr address) const;
    // GuestRange past its memo: asks the memory bridge and remembers the mapping it finds.
    bool AskGuestRange(PM4ItOpcode opcode, VAddr address, u64 size);
    // Refuses a packet whose field `what` holds `value`, which this command processor cannot
    // honour; logged once per opcode and counted.
    void RefusePacket(PM4ItOpcode opcode, const char* what, u64 value);
    // A WAIT_REG_MEM whose function is known; the reserved one is refused.
    bool KnownWaitFunction(const PM4CmdWaitRegMem* wait);
    // True when a memory wait polls guest memory (a register wait always is fine); the packet is
    // refused otherwise.
    bool WaitWordMapped(const PM4CmdWaitRegMem* wait);
    // Blocks the thread on the VideoOut port until a wait on one of its display-buffer labels is
    // met, when nothing but graphics work is pending; false when the wait is left to the ring.
    bool WaitOnDisplayLabel(const PM4CmdWaitRegMem* wait);

    void Process(std::stop_token stoken);
    // Queues the walk `task` on queue `qid` and issues its ledger token; the caller holds
    // submit_mutex and the queue's lock. A queue that cannot take it destroys the walk.
    void Admit(u32 qid, Task task);
    void SendCommandNoWait(Common::UniqueFunction<void> func);
    void SendCommandAndWait(Common::UniqueFunction<void> func);

    // Handlers of the graphics ring that need no suspension.
    void SetRegisters(const PM4CmdSetData* packet, u32 base, u32 num_values, bool track_changes);
    // Values inside the compute-program window go to the compute program of queue `qid`.
    void SetShRegisters(const PM4CmdSetData* packet, u32 num_values, u32 qid = GfxQueueId);
    // SetShRegisters in line, for the graphics walk, which sets shader registers before nearly
    // every draw.
    inline void StoreShRegisters(const PM4CmdSetData* packet, u32 num_values, u32 qid);
    void NoteExtentHints(const PM4CmdSetData* packet, u32 reg, size_t data_words_available);
    void EventWrite(const PM4CmdEventWrite* packet, size_t packet_words);
    void EventWriteEop(const PM4CmdEventWriteEop* packet);
    void EventWriteEos(const PM4CmdEventWriteEos* packet);
    void WriteData(const PM4CmdWriteData* packet, size_t packet_words);
    size_t DmaData(const PM4DmaData* packet, std::span<const u32> following);
    void ExecuteDma(const PM4DmaData* packet);
    void Nop(const PM4CmdNop* packet, u32 payload_words);
    void GpuThreadWrite(VAddr address, const void* data, u32 size);
    void SignalSemaphore(const PM4CmdMemSemaphore* packet);
    void ConsumeSemaphore(const PM4CmdMemSemaphore* packet);
};

} // namespace AmdGpu
