#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>


#include "common/assert.h"
#include "common/perf.h"
#include "common/thread.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

using Common::Perf::Counter;


const vk::AllocationCallbacks* CommandPoolAllocator(const CommandMemory& memory) {
    return Common::Perf::GetTuning().command_pool_memory.load(std::memory_order_relaxed)
               ? memory.Callbacks()
               : nullptr;
}

bool ThreadedRecordingOn() {
    return Common::Perf::GetTuning().threaded_recording.load(std::memory_order_relaxed);
}

void BeginOneTimeSubmit(vk::CommandBuffer cmdbuf) {
    Check(cmdbuf.begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
}

} // namespace

std::mutex Scheduler::submit_mutex;

Scheduler::Scheduler(const Instance& instance_, vk::Queue queue_, const char* name_)
    : instance{instance_}, queue{queue_ ? queue_ : instance_.GetGraphicsQueue()}, name{name_},
      work_semaphore{instance_},
      command_pool{instance_, &work_semaphore, CommandPoolAllocator(command_memory)} {
    LoadRecorderEntryPoints(instance.GetDevice());
    // The first session is always direct: threaded recording cannot have been allowed yet.
    BeginSession();
    priority_pending_ops_thread =
        std::jthread([this](std::stop_token stop) { PriorityPendingOpsThread(stop); });
}

Scheduler::~Scheduler() {
    if (recorder_thread.joinable()) {
        SyncRecorder();
        recorder_thread.request_stop();
        recorder_thread.join();
    }
    priority_pending_ops_thread.request_stop();
    priority_pending_ops_thread.join();
}

void Scheduler::AllowThreadedRecording() {
    if (threading_allowed) {
        return;
    }
    threading_allowed = true;
    recorder_thread = std::jthread([this](std::stop_token stop) { RecorderThread(stop); });
}

void Scheduler::BeginSession() {
    EndSession();
    if (threading_allowed && ThreadedRecordingOn()) {
        direct_cmdbuf = nullptr;
        stream_session = true;
        recorder_used = true;
        if (!stream) {
            stream = std::make_unique<CommandStream>();
        }
        sessions.push_back({});
    } else {
        const bool recorder_was_used = recorder_used;
        stream_session = false;
        recorder_used = false;
        if (recorder_was_used && recorder_thread.joinable()) {
            // Everything queued must reach the queue before the first direct buffer does.
            SyncRecorder();
        }
        const vk::CommandBuffer primary = command_pool.Commit();
        BeginOneTimeSubmit(primary);
        sessions.push_back({{}, primary});
        direct_cmdbuf = primary;
    }
    dynamic_state.Invalidate();
    session_used = false;
}

void Scheduler::EndSession() {
    if (sessions.empty()) {
        return;
    }
    if (on_session) {
        on_session();
    }
    if (sessions.back().upload) {
        Check(sessions.back().upload.end());
    }
    EndRendering();
    if (sessions.back().primary) {
        Check(sessions.back().primary.end());
    }
}

void Scheduler::FailRecordingLane() {
    ASSERT_MSG(false, "G4 frontend recorded on another owner's Scheduler");
    UNREACHABLE();
}

vk::CommandBuffer Scheduler::CommandBuffer() {
    AssertCpRecordingLane();
    // Raw commands bypass the bind cache.
    dynamic_state.binds.Forget();
    session_used = true;
    if (!direct_cmdbuf) {
        const u64 start = Common::Perf::NowNs();
        SyncRecorder();
        Common::Perf::Add(Counter::RecorderSyncs, 1);
        Common::Perf::Add(Counter::RecorderSyncNs, Common::Perf::NowNs() - start);
        direct_cmdbuf = RecorderCommandBuffer();
    }
    return direct_cmdbuf;
}

vk::CommandBuffer Scheduler::RecorderCommandBuffer() {
    if (!recorder_cmdbuf) {
        recorder_cmdbuf = command_pool.Commit();
        BeginOneTimeSubmit(recorder_cmdbuf);
    }
    return recorder_cmdbuf;
}

void Scheduler::QueueStream(bool submit, const SubmitInfo* info, bool full) {
    if (!stream->Empty()) {
        Common::Perf::Add(Counter::RecorderJobs, 1);
        Common::Perf::Add(Counter::RecorderCommands, stream->NumCommands());
    }
    std::unique_ptr<CommandStream> next;
    bool wake = false;
    {
        std::scoped_lock lock{recorder_mutex};
        RecorderJob& job = recorder_jobs.emplace_back();
        job.stream = std::move(stream);
        job.submit = submit;
        job.full = full;
        if (info) {
            job.info = *info;
        }
        recorder_queued.fetch_add(1, std::memory_order_release);
        if (!free_streams.empty()) {
            next = std::move(free_streams.back());
            free_streams.pop_back();
        }
        wake = recorder_waiting && (!full || recorder_jobs.size() >= FullStreamsPerWake);
        // One wake-up is enough until the recorder waits again: the jobs queued meanwhile are
        // taken with the one it wakes for.
        if (wake) {
            recorder_waiting = false;
        }
    }
    if (wake) {
        Common::Perf::Add(Counter::RecorderWakes, 1);
        recorder_cv.notify_one();
    }
    stream = next ? std::move(next) : std::make_unique<CommandStream>();
}

void Scheduler::DispatchStream() {
    if (!stream || stream->Empty()) {
        return;
    }
    QueueStream(false, nullptr);
}

void Scheduler::SyncRecorder() {
    if (!recorder_thread.joinable()) {
        return;
    }
    DispatchStream();
    std::unique_lock lock{recorder_mutex};
    if (recorder_waiting && !recorder_jobs.empty()) {
        // Full streams may still wait for their wake-up, with nothing left to hand over.
        Common::Perf::Add(Counter::RecorderWakes, 1);
        recorder_waiting = false;
        recorder_cv.notify_one();
    }
    recorder_idle_cv.wait(lock, [this] { return recorder_jobs.empty() && !recorder_busy; });
}

void Scheduler::Replay(CommandStream& replayed, vk::CommandBuffer cmdbuf) {
    const bool multi_draw = Common::Perf::GetTuning().multi_draw.load(std::memory_order_relaxed);
    const std::size_t run_draws =
        replayed.Execute(cmdbuf, multi_draw ? instance.MultiDrawLimit() : 0);
    Common::Perf::Add(Counter::RecorderMultiDraws, run_draws);
}

void Scheduler::RecorderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("brinHost:GpuCommandRecorder");
    // Whether the last job was a stream handed over for being full: its producer is then in the
    // middle of filling the next one, which takes far longer than a spin lasts, so waiting for
    // it by spinning would only burn the time before the sleep.
    bool producer_mid_batch = false;
    // Whether the last job came within a spin's length of the recorder running out of work. Only
    // then is the next one awaited by spinning: a producer whose jobs came further apart, such as
    // one that submits between long runs of draws, would let every spin run out.
    bool jobs_close = true;
    u64 free_since = Common::Perf::NowNs();
    // Runs on the thread that asks for the stop; under the mutex, so that the recorder either
    // sees the request before it waits or is waiting when it is woken.
    const std::stop_callback wake_on_stop{stop, [this] {
                                              std::scoped_lock lock{recorder_mutex};
                                              recorder_cv.notify_all();
                                          }};
    while (true) {
        const u32 spin_us =
            Common::Perf::GetTuning().recorder_spin_us.load(std::memory_order_relaxed);
        if (spin_us > 0 && !producer_mid_batch && jobs_close &&
            recorder_queued.load(std::memory_order_acquire) == 0) {
            // Jobs follow each other closely; a short spin saves a futex wake-up.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::microseconds{spin_us};
            while (recorder_queued.load(std::memory_order_acquire) == 0 &&
                   !stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
                for (int i = 0; i < 16; ++i) {
                    __builtin_ia32_pause();
                }
            }
            if (recorder_queued.load(std::memory_order_acquire) == 0 && !stop.stop_requested()) {
                Common::Perf::Add(Counter::RecorderSpinsRunOut, 1);
            }
        }
        RecorderJob job;
        {
            std::unique_lock lock{recorder_mutex};
            recorder_waiting = true;
            recorder_cv.wait(lock,
                             [&] { return !recorder_jobs.empty() || stop.stop_requested(); });
            recorder_waiting = false;
            // Jobs still queued at a stop request are finished first.
            if (recorder_jobs.empty()) {
                return;
            }
            job = std::move(recorder_jobs.front());
            recorder_jobs.pop_front();
            recorder_queued.fetch_sub(1, std::memory_order_acq_rel);
            recorder_busy = true;
        }
        const u64 start = Common::Perf::NowNs();
        jobs_close = start - free_since < u64{spin_us} * 1000;
        producer_mid_batch = job.full;
        if (job.stream && !job.stream->Empty()) {
            Replay(*job.stream, RecorderCommandBuffer());
        }
        if (job.submit) {
            // An empty session still carries its waits and signals.
            const vk::CommandBuffer cmdbuf = RecorderCommandBuffer();
            Check(cmdbuf.end());
            recorder_cmdbuf = nullptr;
            std::scoped_lock lock{submit_mutex};
            SubmitToQueue({&cmdbuf, 1}, job.info);
        }
        free_since = Common::Perf::NowNs();
        Common::Perf::Add(Counter::RecorderBusyNs, free_since - start);
        bool idle;
        {
            std::scoped_lock lock{recorder_mutex};
            if (job.stream) {
                job.stream->Reset();
                free_streams.push_back(std::move(job.stream));
            }
            recorder_busy = false;
            idle = recorder_jobs.empty();
        }
        // Told after the unlock, so that a woken waiter does not block on the mutex at once. A
        // waiter sees the state under the mutex before it sleeps, and the scheduler outlives
        // this thread, which its destructor joins.
        if (idle) {
            recorder_idle_cv.notify_all();
        }
    }
}

void Scheduler::BeginNewPass(const RenderState& new_state) {
    EndRendering();
    rendering_flags = {};
    BeginRenderingScope(new_state);
}

void Scheduler::BeginRenderingScope(const RenderState& new_state) {
    ++rendering_scopes;
    is_rendering = true;
    render_state = new_state;

    std::array<vk::RenderingAttachmentInfo, 8> color_infos{};
    for (u32 i = 0; i < new_state.num_color_attachments; ++i) {
        const RenderAttachment& attachment = new_state.color_attachments[i];
        color_infos[i] = vk::RenderingAttachmentInfo{
            attachment.image_view,
            attachment.image_layout,
            vk::ResolveModeFlagBits::eNone,
            {},
            {},
            attachment.is_clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
            vk::AttachmentStoreOp::eStore,
            vk::ClearValue{vk::ClearColorValue{attachment.clear_value}},
        };
    }
    const RenderAttachment& ds = new_state.depth_stencil_attachment;
    float clear_depth;
    std::memcpy(&clear_depth, &ds.clear_value[0], sizeof(float));
    const vk::RenderingAttachmentInfo depth_info{
        ds.image_view,
        ds.image_layout,
        vk::ResolveModeFlagBits::eNone,
        {},
        {},
        ds.depth_clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
        vk::AttachmentStoreOp::eStore,
        vk::ClearValue{vk::ClearDepthStencilValue{clear_depth, 0}},
    };
    const vk::RenderingAttachmentInfo stencil_info{
        ds.image_view,
        ds.image_layout,
        vk::ResolveModeFlagBits::eNone,
        {},
        {},
        ds.stencil_clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
        vk::AttachmentStoreOp::eStore,
        vk::ClearValue{vk::ClearDepthStencilValue{0.0f, ds.clear_value[1]}},
    };
    const vk::RenderingInfo rendering_info{
        rendering_flags,
        vk::Rect2D{{0, 0}, {new_state.width, new_state.height}},
        new_state.num_layers,
        0,
        new_state.num_color_attachments,
        color_infos.data(),
        ds.has_depth ? &depth_info : nullptr,
        ds.has_stencil ? &stencil_info : nullptr,
    };
    const CommandRecorder recorder{*this};
    recorder.beginRendering(rendering_info);
    if (rendering_observer) {
        rendering_observer->OnBeginRendering(recorder);
    }
}

void Scheduler::EndRendering() {
    if (!is_rendering) {
        return;
    }
    const CommandRecorder recorder{*this};
    if (rendering_observer) {
        rendering_observer->OnEndRendering(recorder);
    }
    is_rendering = false;
    ++rendering_scopes;
    recorder.endRendering();
}

} // namespace Vulkan
