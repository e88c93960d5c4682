#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/types.h"

namespace VideoCore {

class Buffer;
class PageManager;

// Copies guest bytes into mapped staging memory off the command-processor thread. Jobs are run
// in batches (eight queued, or 1 ms after the first): the batch's deferred page protections are
// applied first, merged, so a guest write during the copy faults and is uploaded again later.
// A thread that needs a job done waits for its sequence number and runs queued jobs itself when
// the worker has not taken them yet.
class UploadWorker {
public:
    struct Copy {
        VAddr src;
        u8* dst;
        u64 size;
    };
    struct Job {
        std::vector<std::pair<u64, u64>> pages;
        std::vector<Copy> copies;
        Buffer* flush_buffer = nullptr;
        u64 flush_offset = 0;
        u64 flush_size = 0;
    };

    explicit UploadWorker(PageManager& page_manager);
    ~UploadWorker();

    UploadWorker(const UploadWorker&) = delete;
    UploadWorker& operator=(const UploadWorker&) = delete;

    u64 Enqueue(Job&& job);
    void Wait(u64 seq);
    void WaitIdle();

    u64 Completed() const {
        return completed.load(std::memory_order_acquire);
    }

private:
    void Run(std::stop_token stop);
    // Caller holds exec_mutex.
    void ExecuteQueued();

    PageManager& page_manager;
    std::mutex queue_mutex;
    std::condition_variable_any queue_cv;
    std::vector<Job> queue;
    bool worker_sleeping = false;
    std::mutex exec_mutex;
    std::vector<Job> batch;
    std::vector<std::pair<u64, u64>> ranges;
    std::atomic<u64> enqueued{0};
    std::atomic<u64> completed{0};
    std::jthread thread;
};

} // namespace VideoCore
