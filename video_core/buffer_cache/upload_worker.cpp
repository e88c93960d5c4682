/*
 * Runs queued copy jobs in batches, on a worker thread or on a thread that waits for them. Enqueue
 * numbers each job; ExecuteQueued takes the whole queue, passes the merged page ranges to the page
 * manager, copies, flushes and then publishes the batch's highest number as completed. exec_mutex
 * admits one executor at a time and is taken before queue_mutex, which is not held during the
 * copies.
 */
#include <algorithm>
#include <chrono>

#include "common/perf.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/buffer_cache/upload_worker.h"

namespace VideoCore {

namespace {
constexpr size_t WAKE_JOBS = 8;
constexpr auto WAKE_INTERVAL = std::chrono::milliseconds{1};
} // namespace

// Run can start before this constructor returns, so the members it uses must be constructed ahead
// of thread.
UploadWorker::UploadWorker(PageManager& page_manager_)
    : page_manager{page_manager_}, thread{[this](std::stop_token stop) { Run(stop); }} {
}

UploadWorker::~UploadWorker() {
    thread.request_stop();
    {
        std::scoped_lock lock{queue_mutex};
        queue_cv.notify_all();
    }
    thread.join();
}

u64 UploadWorker::Enqueue(Job&& job) {
    bool wake = false;
    u64 seq = 0;
    {
        std::scoped_lock lock{queue_mutex};
        queue.push_back(std::move(job));
        // Numbered under the queue lock, so numbers follow queue order and a batch's last number
        // covers all of its jobs.
        seq = enqueued.fetch_add(1, std::memory_order_acq_rel) + 1;
        // A smaller queue wakes nobody; the worker picks it up when its timed wait runs out.
        wake = worker_sleeping && queue.size() >= WAKE_JOBS;
    }
    if (wake) {
        queue_cv.notify_one();
    }
    return seq;
}

void UploadWorker::Wait(u64 seq) {
    if (completed.load(std::memory_order_acquire) >= seq) {
        return;
    }
    std::scoped_lock lock{exec_mutex};
    // The job may have been finished while this thread waited for exec_mutex; if not, this thread
    // does the work itself.
    if (completed.load(std::memory_order_acquire) < seq) {
        ExecuteQueued();
    }
}

void UploadWorker::WaitIdle() {
    Wait(enqueued.load(std::memory_order_acquire));
}

void UploadWorker::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("brinHost:GpuUploadWorker");
    while (!stop.stop_requested()) {
        std::unique_lock lock{queue_mutex};
        worker_sleeping = true;
        const auto deadline = std::chrono::steady_clock::now() + WAKE_INTERVAL;
        queue_cv.wait_until(lock, stop, deadline, [this] { return queue.size() >= WAKE_JOBS; });
        worker_sleeping = false;
        if (queue.empty()) {
            continue;
        }
        // ExecuteQueued locks queue_mutex again, and Wait takes exec_mutex first, so holding the
        // queue lock here would deadlock.
        lock.unlock();
        std::scoped_lock exec{exec_mutex};
        ExecuteQueued();
    }
}

void UploadWorker::ExecuteQueued() {
    u64 last = 0;
    {
        std::scoped_lock lock{queue_mutex};
        if (queue.empty()) {
            return;
        }
        std::swap(queue, batch);
        last = enqueued.load(std::memory_order_acquire);
    }
    const auto start = std::chrono::steady_clock::now();

    ranges.clear();
    for (const Job& job : batch) {
        ranges.insert(ranges.end(), job.pages.begin(), job.pages.end());
    }
    std::sort(ranges.begin(), ranges.end());
    u64 pages = 0;
    for (size_t i = 0; i < ranges.size();) {
        auto [first, end] = ranges[i];
        // Sorted by start, so ranges that overlap or touch are joined: 0-4, 2-6 and 6-8 become one
        // call for 0-8.
        for (++i; i < ranges.size() && ranges[i].first <= end; ++i) {
            end = std::max(end, ranges[i].second);
        }
        pages += page_manager.RefreshDeferredProtect(first, end);
    }

    u64 bytes = 0;
    auto* const memory = Common::Singleton<Core::MemoryManager>::Instance();
    for (const Job& job : batch) {
        for (const Copy& copy : job.copies) {
            if (copy.size == 0) {
                continue;
            }
            // One copy where the host backing is contiguous, page by page otherwise.
            memory->CopySparseMemory(copy.src, copy.dst, copy.size);
            bytes += copy.size;
        }
        if (job.flush_buffer != nullptr) {
            job.flush_buffer->Flush(job.flush_offset, job.flush_size);
        }
    }
    Common::Perf::Add(Common::Perf::Counter::AsyncUploadJobs, batch.size());
    Common::Perf::Add(Common::Perf::Counter::AsyncUploadBytes, bytes);
    Common::Perf::Add(Common::Perf::Counter::AsyncUploadPages, pages);
    batch.clear();
    // Stored after the copies and flushes; the release pairs with the acquire in Wait, so a waiter
    // that sees the number also sees the copied bytes.
    completed.store(last, std::memory_order_release);
    Common::Perf::Add(Common::Perf::Counter::AsyncUploadBusyNs,
                      static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
}

} // namespace VideoCore
