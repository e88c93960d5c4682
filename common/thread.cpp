/*
 * Names, prioritises and pauses the calling thread through pthread and nanosleep calls, and builds
 * a periodic timer on the sleep. The timer keeps a balance in total_wait: End adds what the work
 * left of the interval, and the next Start sleeps off a positive balance and subtracts the time
 * that really passed. Start has to come first in a cycle, because End measures from the start_time
 * it stores.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "common/error.h"
#include "common/logging/log.h"
#include "common/thread.h"

namespace Common {
namespace {

constexpr std::size_t MaxThreadNameLength = 15;

} // namespace

void SetCurrentThreadName(const char* name) {
    // strnlen looks at no more than 15 bytes, and the copy supplies the terminator after the cut.
    // pthread_setname_np refuses a longer name instead of shortening it.
    const std::string cut{name, strnlen(name, MaxThreadNameLength)};
    const int result = pthread_setname_np(pthread_self(), cut.c_str());
    if (result != 0) {
        errno = result;
        LOG_ERROR(Common, "Failed to set thread name to '{}': {}", cut, NativeErrorToString(result));
    }
}

void SetCurrentThreadPriority(ThreadPriority priority) {
    const int level = std::max(static_cast<int>(priority) + 1, 4);
    const int min = sched_get_priority_min(SCHED_OTHER);
    const int max = sched_get_priority_max(SCHED_OTHER);
    sched_param params{};
    if (max > min) {
        params.sched_priority = min + ((max - min) * level) / 4;
    } else {
        params.sched_priority = min - ((min - max) * level) / 4;
    }
    // Critical computes a level past the top; keep it inside the range so the call is not refused.
    params.sched_priority = std::clamp(params.sched_priority, std::min(min, max), std::max(min, max));
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &params);
}

bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining,
                   bool interruptible) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    // The nanosecond field must stay below one second: 1.5 s is split into 1 s and 500,000,000 ns.
    timespec request{static_cast<time_t>(seconds.count()),
                     static_cast<long>((duration - seconds).count())};
    timespec left{};
    int result;
    while ((result = nanosleep(&request, &left)) != 0 && errno == EINTR && !interruptible) {
        request = left;
    }
    if (remaining) {
        *remaining = result == 0 ? std::chrono::nanoseconds{0}
                                 : std::chrono::seconds{left.tv_sec} +
                                       std::chrono::nanoseconds{left.tv_nsec};
    }
    // A failure other than a signal, such as EINVAL for a negative duration, also returns true.
    return result == 0 || errno != EINTR;
}

AccurateTimer::AccurateTimer(std::chrono::nanoseconds target_interval_)
    : target_interval{target_interval_} {}

void AccurateTimer::Start() {
    const auto before = std::chrono::system_clock::now();
    if (total_wait.count() > 0) {
        AccurateSleep(total_wait, nullptr, false);
    }
    const auto after = std::chrono::system_clock::now();
    start_time = after;
    // With 6 ms owed and 6.2 ms slept, -0.2 ms stays in the balance and shortens the next wait.
    total_wait -= std::chrono::duration_cast<std::chrono::nanoseconds>(after - before);
}

void AccurateTimer::End() {
    const auto elapsed = std::chrono::system_clock::now() - start_time;
    total_wait += target_interval - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

} // namespace Common
