#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>

namespace Storage {

// The blob store's pending writes, carried out in order by its one I/O thread. Unbounded: a
// writer never waits for the disk.
class CacheWriteQueue {
public:
    using Task = std::packaged_task<void()>;

    // Starts accepting; false when tasks of an earlier session were never drained.
    bool Begin();
    // Queues a task; false (task dropped) while not accepting.
    bool Submit(Task&& task);
    // Stops accepting; tasks already queued stay.
    void Seal();
    // The next task, waiting for one; nothing once the queue is empty and a stop was requested.
    std::optional<Task> Next(std::stop_token token);

private:
    std::mutex mutex;
    std::condition_variable_any ready;
    std::deque<Task> tasks;
    bool accepting{};
};

} // namespace Storage
