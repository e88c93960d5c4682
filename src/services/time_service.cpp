/*
 * Serves the game's clocks and sleeps from host clocks and the processor's time stamp counter. The
 * first request for the frequency or the process time calibrates the counter against a host clock,
 * and later ones reuse the stored values. Clock reads go through read_clock, which translates the
 * PS4 clock id; its two callers differ in how they report failure. time_resolve matches import
 * names to these functions.
 */
#include "services/time_service.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sched.h>

#include "services/kernel_errors.h"
#include "guest_tls.h"
#include "resolve.h"
#include "service_resolvers.h"
#include "services/identity.h"

namespace time_service {
namespace {

// Guards the two values below: they are written once inside call_once and then read without a
// lock.
std::once_flag once;
std::uint64_t tsc_frequency = 0;
std::uint64_t initial_tsc = 0;

// The fences keep the processor from moving the counter read before earlier instructions or after
// later ones, which would blur short intervals.
std::uint64_t read_tsc() {
    __builtin_ia32_lfence();
    const std::uint64_t value = __builtin_ia32_rdtsc();
    __builtin_ia32_lfence();
    return value;
}

// The raw clock is not slewed by time synchronisation, so it suits calibration.
std::int64_t raw_nanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void initialize() {
    const std::int64_t start_ns = raw_nanoseconds();
    const std::uint64_t start_tsc = read_tsc();
    timespec pause{0, 40000000};
    // An interrupted sleep writes the time left back into pause and resumes with it.
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    const std::uint64_t end_tsc = read_tsc();
    const std::int64_t end_ns = raw_nanoseconds();
    // The rate uses the measured interval, so oversleeping does no harm: 120,000,000 ticks in
    // 40,000,000 ns give 3,000,000,000 Hz. Doubles keep the product from overflowing after a long
    // delay.
    tsc_frequency = static_cast<std::uint64_t>(static_cast<double>(end_tsc - start_tsc) * 1e9 /
                                               static_cast<double>(end_ns - start_ns));
    // Process time counts from the end of calibration, not from program start.
    initial_tsc = read_tsc();
    std::printf("Calibrated invariant TSC: %llu Hz\n",
                static_cast<unsigned long long>(tsc_frequency));
}

// The first caller pays for the sleep of about 40 ms; threads arriving meanwhile block until the
// values are ready.
void ensure_initialized() {
    std::call_once(once, initialize);
}

// Host clock for a PS4 clock id (FreeBSD numbering); false for ids the kernel does not serve.
bool host_clock(std::uint32_t clock_id, clockid_t* host, bool* whole_seconds) {
    *whole_seconds = false;
    // Precise and fast variants share one host clock, so their readings can be compared with the
    // plain ones.
    switch (clock_id) {
    case 4:  // monotonic
    case 5:  // uptime
    case 7:  // uptime precise
    case 8:  // uptime fast
    case 11: // monotonic precise
    case 12: // monotonic fast
        *host = CLOCK_MONOTONIC;
        return true;
    case 0:  // real time
    case 9:  // real time precise
    case 10: // real time fast
        *host = CLOCK_REALTIME;
        return true;
    case 13: // seconds
        *host = CLOCK_REALTIME;
        *whole_seconds = true;
        return true;
    default:
        return false;
    }
}

// Returns false for a null record or unknown id and leaves the record untouched.
bool read_clock(std::uint32_t clock_id, TimeSpec* time) {
    clockid_t host = CLOCK_MONOTONIC;
    bool whole_seconds = false;
    if (time == nullptr || !host_clock(clock_id, &host, &whole_seconds)) {
        return false;
    }
    timespec now{};
    ::clock_gettime(host, &now);
    time->seconds = now.tv_sec;
    time->nanoseconds = whole_seconds ? 0 : now.tv_nsec;
    return true;
}

} // namespace

std::uint64_t frequency() {
    ensure_initialized();
    return tsc_frequency;
}

std::uint64_t process_time() {
    ensure_initialized();
    const std::uint64_t d = read_tsc() - initial_tsc;
    const std::uint64_t f = tsc_frequency;
    // Whole seconds and remainder are converted separately because d * 1000000 would overflow 64
    // bits after under two hours at 3 GHz. With f = 3,000,000,000 and d = 7,500,000,000 this gives
    // 2,000,000 + 500,000 microseconds.
    return (d / f) * 1000000 + ((d % f) * 1000000) / f;
}

std::int32_t guest_clock_gettime(std::uint32_t clock_id, TimeSpec* time) {
    return read_clock(clock_id, time) ? 0 : kernel_error::kInvalid;
}

std::int32_t guest_usleep(std::uint32_t microseconds) {
    // A zero sleep still gives up the processor.
    if (microseconds == 0) {
        ::sched_yield();
        return 0;
    }
    // 2,500,000 microseconds become 2 s and 500,000,000 ns.
    timespec remaining{static_cast<time_t>(microseconds / 1000000),
                       static_cast<long>(microseconds % 1000000) * 1000};
    // clock_nanosleep returns the error number itself instead of setting errno, and a relative
    // sleep stores what is left in remaining.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
    }
    return 0;
}

// POSIX convention: -1 with the guest's errno set, where guest_clock_gettime returns the code
// directly. A negative id turns into a large unsigned one and is rejected as unknown.
std::int32_t posix_clock_gettime(std::int32_t clock_id, TimeSpec* time) {
    if (!read_clock(static_cast<std::uint32_t>(clock_id), time)) {
        *runtime_errno() = kernel_error::EINVAL_;
        return -1;
    }
    return 0;
}

} // namespace time_service

std::uint64_t runtime_tsc_frequency() {
    return time_service::frequency();
}

std::uint64_t runtime_process_time_us() {
    return time_service::process_time();
}

std::uint64_t time_resolve(const char* identity) {
    if (!identity_has_library(identity, kLibKernel) &&
        !identity_has_library(identity, kLibScePosix)) {
        return 0;
    }
    using namespace time_service;
    static const Served served[] = {
        {"sceKernelGetTscFrequency", reinterpret_cast<std::uint64_t>(&frequency)},
        {"sceKernelGetProcessTime", reinterpret_cast<std::uint64_t>(&process_time)},
        {"sceKernelClockGettime", reinterpret_cast<std::uint64_t>(&guest_clock_gettime)},
        {"sceKernelUsleep", reinterpret_cast<std::uint64_t>(&guest_usleep)},
        {"clock_gettime", reinterpret_cast<std::uint64_t>(&posix_clock_gettime)},
        {"_clock_gettime", reinterpret_cast<std::uint64_t>(&posix_clock_gettime)},
    };
    return served_address(served, runtime_api_name(identity));
}
