#pragma once

#include <chrono>

#include "common/types.h"

namespace Common {

enum class ThreadPriority : u32 {
    Low = 0,
    Normal = 1,
    High = 2,
    VeryHigh = 3,
    Critical = 4,
};

// The system keeps at most 15 characters of a thread name; longer names are cut.
void SetCurrentThreadName(const char* name);

void SetCurrentThreadPriority(ThreadPriority priority);

// Sleeps for the duration, resuming after signals unless interruptible. Returns false only when a
// signal cut the sleep short.
bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining,
                   bool interruptible);

// Drift-free periodic timer: time lost in one cycle (late wake-up or long work) is taken off the
// following sleeps until the average period is back at the target.
class AccurateTimer {
public:
    explicit AccurateTimer(std::chrono::nanoseconds target_interval);

    void Start();
    void End();

    // The wait still owed to the next cycle; negative when behind.
    [[nodiscard]] std::chrono::nanoseconds Pending() const noexcept {
        return total_wait;
    }

private:
    std::chrono::nanoseconds target_interval;
    std::chrono::nanoseconds total_wait{0};
    std::chrono::system_clock::time_point start_time;
};

} // namespace Common
