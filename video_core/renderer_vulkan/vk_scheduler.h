#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/renderer_vulkan/vk_command_memory.h"
#include "video_core/renderer_vulkan/vk_command_stream.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/vk_recording_lane.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace Vulkan {

class CommandRecorder;
class Instance;

// What one submission waits on and signals.
struct SubmitInfo {
    static constexpr u32 MaxWaits = 8;
    static constexpr u32 MaxSignals = 4;

    std::array<vk::Semaphore, MaxWaits> wait_semas;
    std::array<u64, MaxWaits> wait_ticks;
    std::array<vk::PipelineStageFlags, MaxWaits> wait_stages;
    std::array<vk::Semaphore, MaxSignals> signal_semas;
    std::array<u64, MaxSignals> signal_ticks;
    vk::Fence fence;
    u32 num_wait_semas;
    u32 num_signal_semas;
    // Tick of the asynchronous upload job that must finish before the submission; 0 = none.
    u64 upload_dependency;

    // A dropped wait or signal would break ordering silently, so going past the capacity is fatal.
    void AddWait(vk::Semaphore semaphore, u64 tick, vk::PipelineStageFlags stages);
    void AddSignal(vk::Semaphore semaphore, u64 tick);
    void AddSignal(vk::Fence fence_) {
        fence = fence_;
    }
};

using SessionFunc = Common::UniqueFunction<void>;
using SubmitFunc = Common::UniqueFunction<void, SubmitInfo&>;

// Records and submits the GPU work of one queue in sessions and orders it by the ticks of its own
// timeline. A session is everything between two submissions; it is recorded either directly into
// a command buffer or into command streams that the recorder thread replays and submits. Only one
// thread records on a scheduler; deferrals and tick queries may come from any thread.
class Scheduler {
public:
    // Serialises every queue submission of every scheduler.
    static std::mutex submit_mutex;
    // Runs just before each submission to the instance's graphics queue, under `submit_mutex`:
    // the overlay hands over its picture uploads and releases there.
    static inline std::atomic<void (*)()> graphics_submit_hook{};
    // A stream is handed to the recorder once it holds this many commands.
    static constexpr std::size_t StreamHandOverCommands = 256;
    // A sleeping recorder is woken for full streams only once this many wait for it: waking it
    // costs both threads microseconds, more than replaying a stream of cheap commands, and draws
    // are submitted every half millisecond anyway, which wakes it for all of them at once. A
    // submission or a drain wakes it at once; this bounds how far the replay may fall behind in
    // work that goes long without either.
    static constexpr std::size_t FullStreamsPerWake = 16;

    explicit Scheduler(const Instance& instance, vk::Queue queue = {},
                       const char* name = "graphics");
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    vk::Queue Queue() const {
        return queue;
    }
    Semaphore* GetWorkSemaphore() {
        return &work_semaphore;
    }
    u64 CurrentTick() const {
        return work_semaphore.CurrentTick();
    }
    u64 SubmittedTick() const {
        return submitted_tick.load(std::memory_order_acquire);
    }
    bool HasWork() const {
        return session_used;
    }
    const char* Name() const {
        return name;
    }

    // Fatal when the calling thread records for another command-processor lane than the one
    // that owns this scheduler; a thread without a recording identity is not checked.
    void AssertCpRecordingLane() const {
        if (const auto lane = kel::g4::ActiveRecordingLane(); lane && *lane != recording_lane) {
            FailRecordingLane();
        }
    }

    // A command buffer for raw Vulkan recording; in a stream session the recorder is drained first
    // and its command buffer takes the rest of the session.
    vk::CommandBuffer CommandBuffer();
    vk::CommandBuffer DirectCommandBuffer() const {
        return direct_cmdbuf;
    }
    // Defined with the recorder's class, in line: every recorded command asks for one.
    inline CommandRecorder Recorder();
    // The current stream; hands it to the recorder first when it is full. In line: every command
    // recorded in a stream session comes through here.
    CommandStream& Stream() {
        AssertCpRecordingLane();
        session_used = true;
        return OpenStream();
    }
    bool IsStreamSession() const {
        return stream_session;
    }
    // Whether the recorder thread has gone to wait for a job with none queued: past its spin,
    // so that the next job handed over wakes it.
    bool RecorderWaiting() {
        std::scoped_lock lock{recorder_mutex};
        return recorder_waiting && recorder_jobs.empty();
    }

    // Stream sessions from the next session on, while the tuning switch allows them.
    void AllowThreadedRecording();

    DynamicState& GetDynamicState() {
        return dynamic_state;
    }

    // Rendering scope. A state that begins the pass already open keeps it: every draw asks, so
    // that comparison is made in line.
    void BeginRendering(const RenderState& new_state) {
        if (is_rendering && !rendering_flags && SamePass(render_state, new_state)) [[likely]] {
            return;
        }
        BeginNewPass(new_state);
    }
    void EndRendering();
    const RenderState& GetRenderState() const {
        return render_state;
    }
    bool IsRendering() const {
        return is_rendering;
    }
    // Counts every rendering scope begun or ended: while it stands still and rendering goes on,
    // the scope is the one last begun or asked for.
    u64 RenderingScopes() const {
        return rendering_scopes;
    }
    void SetRenderingObserver(RenderingObserver* observer) {
        rendering_observer = observer;
    }

    void SetSessionCallback(SessionFunc&& func) {
        on_session = std::move(func);
    }
    void SetSubmitCallback(SubmitFunc&& func) {
        on_submit = std::move(func);
    }
    void SetBeforeSubmitCallback(std::function<void()>&& func) {
        on_before_submit = std::move(func);
    }
    void SetPostSubmitCallback(std::function<void(u64)>&& func) {
        on_post_submit = std::move(func);
    }
    void SetSubmitDependency(std::function<void(u64)>&& func) {
        submit_dependency_wait = std::move(func);
    }
    // The next submission waits until the upload job of this tick has finished.
    void RequireBeforeSubmit(u64 tick);
    void MarkReadbackSession() {
        session_has_readback = true;
    }
    bool SessionHasReadback() const {
        return session_has_readback;
    }

    // Hooks around compute dispatches for a GPU timing profile; no profile is configured, so they
    // do nothing.
    void ProfileDispatchBegin(u64 /*shader_hash*/) {}
    void ProfileDispatchEnd() {}

    void Flush();
    void Flush(SubmitInfo& info);
    // Submits the open session, blocks until the GPU has completed it, and then until the
    // priority thread has run every priority operation released by then: an owner that finished
    // its scheduler may destroy what those operations write into.
    void Finish();
    // Submits first when the tick belongs to the open session, then blocks until it is complete.
    void Wait(u64 tick);
    bool IsFree(u64 tick);
    // Blocks until the tick has been handed to the queue.
    void WaitSubmitted(u64 tick);
    void SubmitExecution(SubmitInfo& info);

    void AddCrossWait(vk::Semaphore semaphore, u64 tick);
    u64 CrossWaitTick(vk::Semaphore semaphore) const;

    // Runs on the recording thread once the open session's tick is complete.
    void DeferOperation(Common::UniqueFunction<void>&& func);
    // Runs on the scheduler's own thread as soon as the open session's tick is complete.
    void DeferPriorityOperation(Common::UniqueFunction<void>&& func);
    void DeferPriorityOperationsAt(
        std::vector<std::pair<u64, Common::UniqueFunction<void>>>&& ops);
    // Every draw asks: with nothing deferred the answer comes in line, without a call.
    void PopPendingOperations() {
        AssertCpRecordingLane();
        if (num_pending_ops.load(std::memory_order_acquire) != 0) {
            RunDuePendingOperations();
        }
    }
    bool HasPriorPendingOperations();
    // Blocks until the priority thread has run every queued priority operation of this tick or
    // an earlier one. Returns at once on the priority thread itself, which cannot wait for itself.
    void WaitPriorityOperations(u64 tick);

private:
    friend class CommandRecorder;

    // Stream() for the recorder, which has checked the lane and marked the session used when
    // it found no command buffer to record into.
    CommandStream& OpenStream() {
        if (stream->NumCommands() >= StreamHandOverCommands) [[unlikely]] {
            QueueStream(false, nullptr, true);
        }
        return *stream;
    }

    struct Session {
        vk::CommandBuffer upload;
        vk::CommandBuffer primary;
    };
    struct RecorderJob {
        std::unique_ptr<CommandStream> stream;
        bool submit = false;
        // Handed over for its size alone: its producer is filling the next one.
        bool full = false;
        SubmitInfo info{};
    };
    // The recorder's first-in, first-out queue of jobs: a ring that keeps its slots, so that
    // handing a job over allocates nothing once the ring holds as many as are ever in flight. A
    // job is larger than a block of the standard double-ended queue, which would then allocate
    // one block on the producer and free it on the recorder for every job.
    class RecorderJobs {
    public:
        bool empty() const {
            return count == 0;
        }
        std::size_t size() const {
            return count;
        }
        // A job as default-constructed, placed after the others.
        RecorderJob& emplace_back() {
            if (count == slots.size()) {
                Grow();
            }
            RecorderJob& job = slots[(head + count) & (slots.size() - 1)];
            job = RecorderJob{};
            ++count;
            return job;
        }
        RecorderJob& front() {
            return slots[head];
        }
        // The slot is left as it is: the job was moved out of it, and it is overwritten when
        // used again.
        void pop_front() {
            head = (head + 1) & (slots.size() - 1);
            --count;
        }

    private:
        // The number of slots stays a power of two.
        void Grow() {
            std::vector<RecorderJob> grown(std::max<std::size_t>(8, 2 * slots.size()));
            for (std::size_t i = 0; i < count; ++i) {
                grown[i] = std::move(slots[(head + i) & (slots.size() - 1)]);
            }
            slots = std::move(grown);
            head = 0;
        }

        std::vector<RecorderJob> slots;
        std::size_t head = 0;
        std::size_t count = 0;
    };
    struct PendingOp {
        Common::UniqueFunction<void> callback;
        u64 gpu_tick = 0;
    };
    struct CrossWait {
        vk::Semaphore semaphore;
        u64 tick;
    };

    [[noreturn]] static void FailRecordingLane();
    void BeginSession();
    void EndSession();
    void BeginNewPass(const RenderState& new_state);
    void BeginRenderingScope(const RenderState& new_state);
    // Queues the current stream (when it has commands, or always when `submit`) for the recorder.
    // A `full` stream, handed over for its size alone, may wait for the next ones before the
    // recorder is woken.
    void QueueStream(bool submit, const SubmitInfo* info, bool full = false);
    void RunDuePendingOperations();
    void DispatchStream();
    void SyncRecorder();
    // Replays a stream into the command buffer, runs of draws as multi-draws where allowed.
    void Replay(CommandStream& replayed, vk::CommandBuffer cmdbuf);
    vk::CommandBuffer RecorderCommandBuffer();
    void RecorderThread(std::stop_token stop);
    void PriorityPendingOpsThread(std::stop_token stop);
    void SubmitToQueue(std::span<const vk::CommandBuffer> cmdbufs, SubmitInfo& info);

    const Instance& instance;
    vk::Queue queue;
    const char* name;
    kel::g4::CpLane recording_lane = kel::g4::CpLane::Graphics;
    Semaphore work_semaphore;
    // The driver's host memory for the pool's recordings; outlives the pool.
    CommandMemory command_memory;
    CommandPool command_pool;
    std::array<CrossWait, 3> cross_waits{};
    u32 num_cross_waits = 0;
    std::mutex submitted_mutex;
    std::condition_variable submitted_cv;
    // Read and written for every draw by the recording thread alone; kept off the line of the
    // submission signal above, which the thread that submits writes.
    alignas(64) DynamicState dynamic_state;
    SessionFunc on_session;
    SubmitFunc on_submit;
    std::function<void()> on_before_submit;
    std::function<void(u64)> on_post_submit;
    std::vector<Session> sessions;
    std::queue<PendingOp> pending_ops;
    std::recursive_mutex pending_ops_mutex;
    std::atomic<u32> num_pending_ops{0};
    // The priority thread's queue, which it and the deferring threads write for every operation,
    // kept off the line of `num_pending_ops` above and of the rendering state below: the
    // recording thread reads both for every draw.
    alignas(64) std::deque<PendingOp> priority_pending_ops;
    std::mutex priority_pending_ops_mutex;
    std::condition_variable_any priority_pending_ops_cv;
    // Announces every priority operation the thread is done with; guarded by the mutex above, as
    // is the tick of the operation the thread holds (0 = none, ticks start at 1).
    std::condition_variable priority_done_cv;
    u64 priority_running_tick = 0;
    std::jthread priority_pending_ops_thread;
    alignas(64) RenderState render_state{};
    vk::RenderingFlags rendering_flags{};
    bool is_rendering = false;
    u64 rendering_scopes = 0;
    RenderingObserver* rendering_observer = nullptr;
    vk::CommandBuffer direct_cmdbuf;
    bool session_used = false;
    bool threading_allowed = false;
    bool stream_session = false;
    bool recorder_used = false;
    std::unique_ptr<CommandStream> stream;
    bool session_has_readback = false;
    std::function<void(u64)> submit_dependency_wait;
    // The recorder thread's side of the hand-over: it takes the mutex and writes these around
    // every job, while the recording thread reads the fields above for every command it records.
    // On lines of their own, so that the recorder's jobs do not pull those lines to its core.
    // The two condition variables work with the mutex alone: one that keeps a lock of its own
    // wakes a waiter only for it to block on that lock, so each wake-up would cost the waking
    // thread two system calls. The recorder's stop request reaches `recorder_cv` through a stop
    // callback of the recorder thread.
    alignas(64) std::mutex recorder_mutex;
    std::condition_variable recorder_cv;
    std::condition_variable recorder_idle_cv;
    RecorderJobs recorder_jobs;
    std::vector<std::unique_ptr<CommandStream>> free_streams;
    bool recorder_busy = false;
    // Set by the recorder before it waits; cleared by it when it wakes and by the producer that
    // wakes it, so that jobs queued before it runs do not wake it again.
    bool recorder_waiting = false;
    std::atomic<u32> recorder_queued{0};
    vk::CommandBuffer recorder_cmdbuf;
    std::jthread recorder_thread;
    // Written by whichever thread submits or asks for an upload to finish first.
    alignas(64) std::atomic<u64> submit_dependency{0};
    std::atomic<u64> submitted_tick{0};
};

} // namespace Vulkan
