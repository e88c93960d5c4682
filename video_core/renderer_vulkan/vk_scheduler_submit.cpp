/*
 * Closes the open session, gives it a tick and passes it to the Vulkan queue, then runs deferred
 * work once the timeline has reached the tick that work was queued for. Flush(), Wait() and
 * WaitSubmitted() lead to SubmitExecution(), which gathers waits and signals. From there the
 * session either goes to the recorder thread as a stream or straight to SubmitToQueue(), which
 * publishes the submitted tick and wakes its waiters. Deferred callbacks sit in two queues: the
 * recording thread drains one after a submission, and the priority thread sleeps on the timeline
 * for the other.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include "common/assert.h"
#include "common/perf.h"
#include "common/thread.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_crash_diag.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

using Common::Perf::Counter;

// Waits this short are not stalls worth counting.
constexpr u64 CountedWaitNs = 50'000;

// The priority thread waits in slices of this length so that a stop request is seen even while
// it waits for a tick that is never submitted.
constexpr u64 PriorityWaitSliceNs = 5'000'000;

} // namespace

// The three arrays are parallel: one index describes one wait. The counts have no initialisers, so
// a SubmitInfo must be created with {} as Flush() does before anything is added.
void SubmitInfo::AddWait(vk::Semaphore semaphore, u64 tick, vk::PipelineStageFlags stages) {
    ASSERT_MSG(num_wait_semas < MaxWaits, "Too many waits in one submission");
    wait_semas[num_wait_semas] = semaphore;
    wait_ticks[num_wait_semas] = tick;
    wait_stages[num_wait_semas] = stages;
    ++num_wait_semas;
}

void SubmitInfo::AddSignal(vk::Semaphore semaphore, u64 tick) {
    ASSERT_MSG(num_signal_semas < MaxSignals, "Too many signals in one submission");
    signal_semas[num_signal_semas] = semaphore;
    signal_ticks[num_signal_semas] = tick;
    ++num_signal_semas;
}

// Raises the dependency to the maximum of all requests without a lock. A failed exchange reloads
// `current`, so the loop also ends when another thread has stored a later tick: requests for 7 and
// 6 leave 7 in either order.
void Scheduler::RequireBeforeSubmit(u64 tick) {
    u64 current = submit_dependency.load(std::memory_order_acquire);
    while (current < tick &&
           !submit_dependency.compare_exchange_weak(current, tick, std::memory_order_acq_rel)) {
    }
}

void Scheduler::Flush() {
    SubmitInfo info{};
    SubmitExecution(info);
}

void Scheduler::Flush(SubmitInfo& info) {
    SubmitExecution(info);
}

// The tick is read once, because the submission inside Wait() opens a session with a later tick
// and both waits must mean the session being finished.
void Scheduler::Finish() {
    // Waiting for the open session submits it first.
    const u64 tick = CurrentTick();
    Wait(tick);
    WaitPriorityOperations(tick);
}

void Scheduler::Wait(u64 tick) {
    // A lower tick belongs to a session that has already been closed, so such a wait needs no
    // submission and skips the lane check.
    if (tick >= CurrentTick()) {
        // Only the open session can be submitted; later ticks do not exist yet.
        AssertCpRecordingLane();
        if (stream_session && !direct_cmdbuf && recorder_thread.joinable()) {
            bool resting;
            {
                // Only this thread queues jobs, so a recorder at rest stays so until the next.
                std::scoped_lock lock{recorder_mutex};
                // An empty queue is not enough: the recorder may still be replaying a job it has
                // taken out, and its command buffer must not be used by two threads.
                resting = recorder_jobs.empty() && !recorder_busy;
            }
            if (resting) {
                // This thread blocks until the GPU is done: replaying the stream here costs it
                // nothing, while handing it over would add the recorder's wake-up to the wait.
                // The session then goes out from this thread, as one that took raw access does.
                direct_cmdbuf = RecorderCommandBuffer();
                if (!stream->Empty()) {
                    Replay(*stream, direct_cmdbuf);
                }
            }
        }
        Flush();
    }
    // The clock starts after the flush, so the counters show time spent waiting for the GPU and
    // not the cost of submitting. A wait of 40 microseconds is below the threshold and leaves both
    // counters alone.
    const u64 start = Common::Perf::NowNs();
    work_semaphore.Wait(tick);
    const u64 elapsed = Common::Perf::NowNs() - start;
    if (elapsed > CountedWaitNs) {
        Common::Perf::Add(Counter::GpuWaits, 1);
        Common::Perf::Add(Counter::GpuWaitNs, elapsed);
    }
}

// Tries the progress already known first and refreshes it only when that says no, so a tick known
// to be complete costs no refresh.
bool Scheduler::IsFree(u64 tick) {
    if (work_semaphore.IsFree(tick)) {
        return true;
    }
    work_semaphore.Refresh();
    return work_semaphore.IsFree(tick);
}

void Scheduler::WaitSubmitted(u64 tick) {
    if (SubmittedTick() >= tick) {
        return;
    }
    // The open session has to be flushed here or its tick would never be submitted. The wait below
    // is still needed, since in a stream session Flush() may only queue the job for the recorder.
    if (tick >= CurrentTick()) {
        Flush();
    }
    std::unique_lock lock{submitted_mutex};
    submitted_cv.wait(lock, [&] { return SubmittedTick() >= tick; });
}

// Keeps one entry per semaphore with the highest tick, because reaching a later timeline value
// implies the earlier ones: 12 followed by 9 stays 12. The entries last until the next
// SubmitExecution() turns them into waits.
void Scheduler::AddCrossWait(vk::Semaphore semaphore, u64 tick) {
    for (u32 i = 0; i < num_cross_waits; ++i) {
        if (cross_waits[i].semaphore == semaphore) {
            cross_waits[i].tick = std::max(cross_waits[i].tick, tick);
            return;
        }
    }
    ASSERT_MSG(num_cross_waits < cross_waits.size(), "Too many cross queue waits");
    cross_waits[num_cross_waits++] = {semaphore, tick};
}

u64 Scheduler::CrossWaitTick(vk::Semaphore semaphore) const {
    for (u32 i = 0; i < num_cross_waits; ++i) {
        if (cross_waits[i].semaphore == semaphore) {
            return cross_waits[i].tick;
        }
    }
    // Zero means that no wait on this semaphore is pending for the next submission.
    return 0;
}

void Scheduler::SubmitExecution(SubmitInfo& info) {
    AssertCpRecordingLane();
    // Runs before the dependency and the cross waits are collected, so whatever the callback adds
    // to them still applies to this submission.
    if (on_before_submit) {
        on_before_submit();
    }
    // The exchange takes the request and clears it in one step, so a request arriving later is
    // kept for the next submission. A dependency set by the caller survives if it is higher: 4 in
    // `info` and 9 stored give 9.
    info.upload_dependency = std::max(info.upload_dependency, submit_dependency.exchange(0));
    for (u32 i = 0; i < num_cross_waits; ++i) {
        info.AddWait(cross_waits[i].semaphore, cross_waits[i].tick,
                     vk::PipelineStageFlagBits::eAllCommands);
    }
    num_cross_waits = 0;

    if (stream_session) {
        const u64 tick = work_semaphore.NextTick();
        {
            std::scoped_lock lock{submit_mutex};
            if (on_submit) {
                on_submit(info);
            }
        }
        EndSession();
        session_has_readback = false;
        sessions.clear();
        info.AddSignal(work_semaphore.Handle(), tick);
        if (direct_cmdbuf) {
            // The session took over the recorder's buffer, so it is submitted from here.
            Check(direct_cmdbuf.end());
            // The buffer has just been ended, so the recorder's handle to it is dropped before the
            // next session begins.
            recorder_cmdbuf = nullptr;
            std::scoped_lock lock{submit_mutex};
            SubmitToQueue({&direct_cmdbuf, 1}, info);
        } else {
            // The job is queued even when the stream holds no commands: the tick taken above must
            // still be signalled, or threads waiting for it would block.
            QueueStream(true, &info);
        }
        direct_cmdbuf = nullptr;
        BeginSession();
        PopPendingOperations();
        return;
    }

    // This lock is held to the end of the function. The callbacks run below, deferred operations
    // included, must therefore not submit on any scheduler, as the mutex is not recursive.
    std::scoped_lock lock{submit_mutex};
    const u64 tick = work_semaphore.NextTick();
    if (on_submit) {
        on_submit(info);
    }
    EndSession();
    session_has_readback = false;
    // Room for one upload and one primary buffer. The upload comes first so that it precedes the
    // primary in submission order; null handles are skipped.
    std::array<vk::CommandBuffer, 2> cmdbufs;
    std::size_t num_cmdbufs = 0;
    for (const Session& session : sessions) {
        for (const vk::CommandBuffer cmdbuf : {session.upload, session.primary}) {
            if (cmdbuf) {
                ASSERT(num_cmdbufs < cmdbufs.size());
                cmdbufs[num_cmdbufs++] = cmdbuf;
            }
        }
    }
    sessions.clear();
    info.AddSignal(work_semaphore.Handle(), tick);
    SubmitToQueue({cmdbufs.data(), num_cmdbufs}, info);
    BeginSession();
    PopPendingOperations();
}

// The caller holds `submit_mutex`, which covers both the hook and the external synchronisation
// that Vulkan demands for a queue.
void Scheduler::SubmitToQueue(std::span<const vk::CommandBuffer> cmdbufs, SubmitInfo& info) {
    // Blocks the CPU with `submit_mutex` held, so the upload job must be able to finish without
    // taking that mutex. Clearing the field keeps a reused `info` from waiting again.
    if (info.upload_dependency != 0 && submit_dependency_wait) {
        const u64 start = Common::Perf::NowNs();
        submit_dependency_wait(info.upload_dependency);
        Common::Perf::Add(Counter::AsyncUploadWaitNs, Common::Perf::NowNs() - start);
        info.upload_dependency = 0;
    }
    if (queue == instance.GetGraphicsQueue()) {
        if (const auto hook = graphics_submit_hook.load(std::memory_order_acquire)) {
            hook();
        }
    }
    // The tick arrays run parallel to the semaphore arrays below. Vulkan ignores the value given
    // for a binary semaphore, so both kinds can share one submission.
    const vk::TimelineSemaphoreSubmitInfo timeline_info{
        info.num_wait_semas, info.wait_ticks.data(), info.num_signal_semas,
        info.signal_ticks.data()};
    const vk::SubmitInfo submit_info{info.num_wait_semas,
                                     info.wait_semas.data(),
                                     info.wait_stages.data(),
                                     static_cast<u32>(cmdbufs.size()),
                                     cmdbufs.data(),
                                     info.num_signal_semas,
                                     info.signal_semas.data(),
                                     &timeline_info};
    const vk::Result result = queue.submit(1, &submit_info, info.fence);
    if (result != vk::Result::eSuccess) [[unlikely]] {
        if (result == vk::Result::eErrorDeviceLost) {
            GpuCrashDiag::ReportDeviceLost(instance, "submit");
        }
        ASSERT_MSG(false, "Queue submit failed ({}) with {}", name, vk::to_string(result));
    }
    u64 highest = 0;
    for (u32 i = 0; i < info.num_signal_semas; ++i) {
        const u64 tick = info.signal_ticks[i];
        // Signals on other semaphores carry ticks of other timelines and must not move this
        // counter. With 7 submitted, a signal of 8 on the own semaphore publishes 8 and passes 8
        // to the post-submit callback.
        if (info.signal_semas[i] == work_semaphore.Handle() && tick > SubmittedTick()) {
            {
                // Storing under the mutex keeps WaitSubmitted() from missing the notification
                // between checking its condition and going to sleep.
                std::scoped_lock lock{submitted_mutex};
                submitted_tick.store(tick, std::memory_order_release);
            }
            submitted_cv.notify_all();
            highest = std::max(highest, tick);
        }
    }
    if (highest != 0 && on_post_submit) {
        on_post_submit(highest);
    }
    work_semaphore.Refresh();
}

void Scheduler::DeferOperation(Common::UniqueFunction<void>&& func) {
    // The tick is read under the lock, so entries are queued in tick order even when several
    // threads defer. RunDuePendingOperations() relies on this when it stops at the first entry
    // that is not due.
    std::scoped_lock lock{pending_ops_mutex};
    pending_ops.push({std::move(func), CurrentTick()});
    num_pending_ops.fetch_add(1, std::memory_order_release);
}

void Scheduler::DeferPriorityOperation(Common::UniqueFunction<void>&& func) {
    {
        std::scoped_lock lock{priority_pending_ops_mutex};
        priority_pending_ops.push_back({std::move(func), CurrentTick()});
    }
    priority_pending_ops_cv.notify_one();
}

// Entries keep the order of the caller. The priority thread waits for the front entry's tick, so a
// lower tick behind a higher one runs after it.
void Scheduler::DeferPriorityOperationsAt(
    std::vector<std::pair<u64, Common::UniqueFunction<void>>>&& ops) {
    {
        std::scoped_lock lock{priority_pending_ops_mutex};
        for (auto& [tick, func] : ops) {
            priority_pending_ops.push_back({std::move(func), tick});
        }
    }
    priority_pending_ops_cv.notify_one();
}

void Scheduler::RunDuePendingOperations() {
    // The mutex stays held while callbacks run. It is recursive, so a callback may defer further
    // operations on this scheduler, while other threads that defer wait until the loop is done.
    std::scoped_lock lock{pending_ops_mutex};
    work_semaphore.Refresh();
    while (!pending_ops.empty() && work_semaphore.IsFree(pending_ops.front().gpu_tick)) {
        // Taken out before it runs, so a callback that pops again cannot run it twice.
        PendingOp op = std::move(pending_ops.front());
        pending_ops.pop();
        num_pending_ops.fetch_sub(1, std::memory_order_release);
        op.callback();
    }
}

bool Scheduler::HasPriorPendingOperations() {
    if (num_pending_ops.load(std::memory_order_acquire) == 0) {
        return false;
    }
    std::scoped_lock lock{pending_ops_mutex};
    // The front entry has the lowest tick, so it answers for the whole queue. With the open
    // session at 7, a front entry of 6 gives true and one of 7 gives false.
    return !pending_ops.empty() && pending_ops.front().gpu_tick < CurrentTick();
}

void Scheduler::WaitPriorityOperations(u64 tick) {
    if (std::this_thread::get_id() == priority_pending_ops_thread.get_id()) {
        return;
    }
    std::unique_lock lock{priority_pending_ops_mutex};
    priority_done_cv.wait(lock, [&] {
        // An operation is pending either in the queue or in the hands of the priority thread, so
        // both are checked. The queue is searched whole because DeferPriorityOperationsAt() may
        // leave it out of tick order.
        if (priority_running_tick != 0 && priority_running_tick <= tick) {
            return false;
        }
        return std::none_of(priority_pending_ops.begin(), priority_pending_ops.end(),
                            [&](const PendingOp& op) { return op.gpu_tick <= tick; });
    });
}

void Scheduler::PriorityPendingOpsThread(std::stop_token stop) {
    Common::SetCurrentThreadName("brinHost:GpuSchedPriorityPendingOpsRunner");
    // Clears the running mark and tells waiters, however the operation ends.
    const auto done = [this] {
        {
            std::scoped_lock lock{priority_pending_ops_mutex};
            priority_running_tick = 0;
        }
        priority_done_cv.notify_all();
    };
    while (!stop.stop_requested()) {
        PendingOp op;
        {
            std::unique_lock lock{priority_pending_ops_mutex};
            priority_pending_ops_cv.wait(lock, stop, [this] { return !priority_pending_ops.empty(); });
            if (stop.stop_requested()) {
                return;
            }
            // Removal and running mark happen under one lock, so WaitPriorityOperations() cannot
            // look at a moment when the operation is in neither place.
            op = std::move(priority_pending_ops.front());
            priority_pending_ops.pop_front();
            // Ticks start at 1; an operation queued at 0 still counts as held.
            priority_running_tick = std::max<u64>(op.gpu_tick, 1);
        }
        while (!work_semaphore.WaitFor(op.gpu_tick, PriorityWaitSliceNs)) {
            if (stop.stop_requested()) {
                done();
                return;
            }
        }
        // The tick may complete after a stop was requested, so the request is checked once more; a
        // stopped thread does not run the operation it holds.
        if (stop.stop_requested()) {
            done();
            return;
        }
        // Called without the queue's mutex, so the callback can itself defer priority operations.
        op.callback();
        // The callback's captures go before waiters learn that it is done.
        op.callback = {};
        done();
    }
}

} // namespace Vulkan
