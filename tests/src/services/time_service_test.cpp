/*
 * Checks the guest clock calls against the host's own clocks: counter calibration, process time,
 * clock ids, sleeping and the lookup of import names. Time results are compared as ranges, because
 * the guest and host clocks cannot be read at the same instant. The calibration is state shared by
 * a whole process, so the test that watches it happen runs its body in a child process and reports
 * back through the exit code.
 */
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "guest_tls.h"
#include "services/time_service.h"

namespace {

using namespace time_service;
using Clock = std::chrono::steady_clock;

// Guest calls return this code directly as a signed value. The posix variant reports the same
// refusal as -1 and leaves the reason in runtime_errno().
constexpr std::int32_t kInvalid = static_cast<std::int32_t>(0x80020016u);

// The child points descriptor 1 at a temporary file, lets four threads ask for the time at once,
// then reads back what was printed. A second calibration would print a second line, so the first
// newline would no longer be the last character and the check would fail. Empty output fails too,
// as the prefix is not found.
TEST(TimeServiceDeathTest, CalibratesOnceWhicheverThreadComesFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process: nothing calibrated yet
    EXPECT_EXIT(
        {
            char path[] = "/tmp/kel-time-XXXXXX";
            const int out = ::mkstemp(path);
            std::fflush(stdout);
            ::dup2(out, 1);
            const auto start = Clock::now();
            std::vector<std::thread> threads;
            for (int i = 0; i < 4; ++i) {
                threads.emplace_back([] { runtime_process_time_us(); });
            }
            for (std::thread& thread : threads) {
                // Elapsed time is taken after all the joins, so it covers the threads that lost
                // the race as well. It must reach 39 ms, just under the 40 ms the calibration
                // measures over.
                thread.join();
            }
            const auto elapsed = Clock::now() - start;
            runtime_tsc_frequency();
            std::fflush(stdout);
            char text[512] = {};
            ::pread(out, text, sizeof(text) - 1, 0);
            ::unlink(path);
            const std::string printed = text;
            const bool one_line = printed.rfind("Calibrated invariant TSC: ", 0) == 0 &&
                                  printed.find('\n') == printed.size() - 1;
            std::fprintf(stderr, "printed=[%s] elapsed_ms=%lld\n", text,
                         static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)
                                 .count()));
            std::exit(one_line && elapsed >= std::chrono::milliseconds(39) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each process-time read is bracketed by host clock reads, so that a thread descheduled between
// the two clocks (a loaded machine) widens the accepted range instead of failing the test. The
// remaining 10% is for the calibration, measured over only 40 ms.
TEST(TimeService, ProcessTimeFollowsTheHostClock) {
    // Asking for the frequency first keeps the calibration out of the interval measured below.
    const std::uint64_t frequency = runtime_tsc_frequency();
    EXPECT_GT(frequency, 100000000u);
    const auto outer_before = Clock::now();
    const std::uint64_t before = runtime_process_time_us();
    const auto inner_before = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const auto inner_after = Clock::now();
    const std::uint64_t after = runtime_process_time_us();
    const auto outer_after = Clock::now();
    const auto micros = [](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count();
    };
    // The inner reads lie between the two guest reads and the outer reads lie around them, so the
    // true guest interval falls between these two. With 60100 us inside and 60300 us outside, a
    // guest value from 54090 to 66330 us is accepted.
    const double shortest = micros(inner_after - inner_before);
    const double longest = micros(outer_after - outer_before);
    const double guest = static_cast<double>(after - before);
    EXPECT_GE(guest, shortest * 0.9);
    EXPECT_LE(guest, longest * 1.1);
    EXPECT_EQ(frequency, time_service::frequency());
}

// Id 13 is left out of the table because it has whole seconds only and gets its own test below.
TEST(TimeService, ClockIdsFollowTheKernelNumbering) {
    struct Case {
        std::uint32_t id;
        clockid_t host; // -1: refused
    } cases[] = {
        {0, CLOCK_REALTIME},   {1, -1},  {2, -1},  {3, -1},  {4, CLOCK_MONOTONIC},
        {5, CLOCK_MONOTONIC},  {6, -1},  {7, CLOCK_MONOTONIC}, {8, CLOCK_MONOTONIC},
        {9, CLOCK_REALTIME},   {10, CLOCK_REALTIME}, {11, CLOCK_MONOTONIC},
        {12, CLOCK_MONOTONIC}, {14, -1}, {0xFFFFFFFFu, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The negative start values make an untouched result miss the host reading. Clearing errno
        // for each row keeps a refusal in one row from showing up in the next.
        TimeSpec guest{-5, -5};
        *runtime_errno() = 0;
        if (c.host == -1) {
            EXPECT_EQ(guest_clock_gettime(c.id, &guest), kInvalid);
            // The cast turns 0xFFFFFFFF into -1, so this row also covers a negative id on the
            // posix side.
            EXPECT_EQ(posix_clock_gettime(static_cast<std::int32_t>(c.id), &guest), -1);
            EXPECT_EQ(*runtime_errno(), 22);
            continue;
        }
        timespec host{};
        ::clock_gettime(c.host, &host);
        ASSERT_EQ(guest_clock_gettime(c.id, &guest), 0);
        // Each field is subtracted as an integer before the conversion, which keeps the small
        // difference exact. A second boundary between the reads cancels out: host 10.999999900 and
        // guest 11.000000100 give 1 - 0.9999998, or 0.0000002 s.
        const double difference =
            static_cast<double>(guest.seconds - host.tv_sec) +
            static_cast<double>(guest.nanoseconds - host.tv_nsec) * 1e-9;
        EXPECT_NEAR(difference, 0.0, 0.05);
        EXPECT_LT(guest.nanoseconds, 1000000000);
        ASSERT_EQ(posix_clock_gettime(static_cast<std::int32_t>(c.id), &guest), 0);
        EXPECT_EQ(*runtime_errno(), 0);
    }
    // Id 4 is accepted above, so these refusals can only come from the null pointer.
    EXPECT_EQ(guest_clock_gettime(4, nullptr), kInvalid);
    EXPECT_EQ(posix_clock_gettime(4, nullptr), -1);
}

TEST(TimeService, SecondsClockHasNoFraction) {
    // Bounded by the precise real-time clock: time() reads a coarse clock that may still be in
    // the previous second.
    const auto realtime_seconds = [] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<std::int64_t>(now.tv_sec);
    };
    // Nanoseconds start at -1, so the zero expected below must have been written by the call.
    TimeSpec guest{0, -1};
    const std::int64_t before = realtime_seconds();
    ASSERT_EQ(guest_clock_gettime(13, &guest), 0);
    EXPECT_EQ(guest.nanoseconds, 0);
    EXPECT_GE(guest.seconds, before);
    EXPECT_LE(guest.seconds, realtime_seconds());
}

TEST(TimeService, UsleepSleepsOrYields) {
    auto start = Clock::now();
    EXPECT_EQ(guest_usleep(0), 0);
    // Only a yield: far below any real sleep, with room for a busy machine's scheduling delay.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250));
    start = Clock::now();
    // The argument is in microseconds. Only a lower limit is checked, since a busy machine may
    // wake the thread late.
    EXPECT_EQ(guest_usleep(3000), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(3000));
}

// An import is matched by its whole identity, not by the function name alone. The last three rows
// expect 0: a known name under another library, a known name with 2 in place of 1, and a name that
// is not served. Both spellings of clock_gettime lead to the same function.
TEST(TimeService, ResolverServesBothLibraryParts) {
    struct Case {
        const char* identity;
        std::uint64_t address;
    } cases[] = {
        {"sceKernelGetTscFrequency#libkernel#1#libkernel#257",
         reinterpret_cast<std::uint64_t>(&frequency)},
        {"sceKernelGetProcessTime#libkernel#1#libkernel#257",
         reinterpret_cast<std::uint64_t>(&process_time)},
        {"sceKernelClockGettime#libkernel#1#libkernel#257",
         reinterpret_cast<std::uint64_t>(&guest_clock_gettime)},
        {"sceKernelUsleep#libScePosix#1#libkernel#257",
         reinterpret_cast<std::uint64_t>(&guest_usleep)},
        {"clock_gettime#libScePosix#1#libkernel#257",
         reinterpret_cast<std::uint64_t>(&posix_clock_gettime)},
        {"_clock_gettime#libkernel#1#libkernel#257",
         reinterpret_cast<std::uint64_t>(&posix_clock_gettime)},
        {"sceKernelUsleep#libSceLibcInternal#1#libSceLibcInternal#257", 0},
        {"sceKernelUsleep#libkernel#2#libkernel#257", 0},
        {"sceKernelNanosleep#libkernel#1#libkernel#257", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        EXPECT_EQ(time_resolve(c.identity), c.address);
    }
}

} // namespace
