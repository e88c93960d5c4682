// Time for the game: the TSC with a frequency calibrated once, process time in microseconds, the
// kernel clocks and sleeping.
#pragma once

#include <cstdint>

// Host-side entry points, also handed to the GPU library and used for kernel-object timeouts.
std::uint64_t runtime_tsc_frequency();
std::uint64_t runtime_process_time_us();

// Maps an import identity to the host function that serves it, or 0.
std::uint64_t time_resolve(const char* identity);

namespace time_service {

// The PS4 time record written by the clock functions.
struct TimeSpec {
    std::int64_t seconds;
    std::int64_t nanoseconds;
};

std::uint64_t frequency();
std::uint64_t process_time();
std::int32_t guest_clock_gettime(std::uint32_t clock_id, TimeSpec* time);
std::int32_t guest_usleep(std::uint32_t microseconds);
std::int32_t posix_clock_gettime(std::int32_t clock_id, TimeSpec* time);

} // namespace time_service
