#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

#include "common/spin_lock.h"
#include "common/thread.h"

namespace {

std::string NameOfThisThread() {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST(ThreadName, CutToFifteenCharacters) {
    struct Case {
        const char* given;
        const char* shown;
    };
    const Case cases[] = {
        {"brinHost:PresentThread", "brinHost:Presen"},
        {"exactly15chars!", "exactly15chars!"},
        {"sixteen chars!!!", "sixteen chars!!"},
        {"short", "short"},
    };
    for (const auto& c : cases) {
        std::string shown;
        testing::internal::CaptureStderr();
        std::thread([&] {
            Common::SetCurrentThreadName(c.given);
            shown = NameOfThisThread();
        }).join();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(shown, c.shown);
    }
}

TEST(ThreadPriority, EveryLevelIsAccepted) {
    for (u32 p = 0; p <= 4; ++p) {
        std::thread([p] {
            Common::SetCurrentThreadPriority(static_cast<Common::ThreadPriority>(p));
            int policy = -1;
            sched_param param{};
            pthread_getschedparam(pthread_self(), &policy, &param);
            EXPECT_EQ(policy, SCHED_OTHER);
            EXPECT_GE(param.sched_priority, sched_get_priority_min(SCHED_OTHER));
            EXPECT_LE(param.sched_priority, sched_get_priority_max(SCHED_OTHER));
        }).join();
    }
}

TEST(SpinLock, ExcludesAndUnlockOfFreeLockLeavesItFree) {
    Common::SpinLock lock;
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();

    u64 counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::scoped_lock guard{lock};
                ++counter;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(counter, 80000u);
}

TEST(AccurateSleep, SleepsAtLeastTheDuration) {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::nanoseconds remaining{-1};
    EXPECT_TRUE(Common::AccurateSleep(std::chrono::milliseconds(3), &remaining, false));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3));
    EXPECT_EQ(remaining.count(), 0);
}

// The carried wait is target minus this cycle's work, plus whatever the previous sleep overran.
TEST(AccurateTimer, CarriesTheWaitIntoTheNextCycle) {
    using namespace std::chrono;
    constexpr nanoseconds Target{4'166'666};
    Common::AccurateTimer timer{Target};
    timer.Start();  // nothing owed yet: no sleep
    std::this_thread::sleep_for(milliseconds(1));
    timer.End();
    // About 3.17 ms owed; the sleep for the work can only make it smaller.
    EXPECT_LE(timer.Pending(), Target - milliseconds(1));
    EXPECT_GT(timer.Pending(), Target - milliseconds(3));

    const nanoseconds owed = timer.Pending();
    const auto before = steady_clock::now();
    timer.Start();
    const auto slept = steady_clock::now() - before;
    EXPECT_GE(slept, owed);
    // Start takes the time it slept off the debt, so an overrun shows as a negative carry.
    EXPECT_LE(timer.Pending(), nanoseconds{0});
    EXPECT_GT(timer.Pending(), -milliseconds(20));

    // A cycle that overruns the target leaves a debt, and the next Start skips its sleep.
    std::this_thread::sleep_for(milliseconds(6));
    timer.End();
    EXPECT_LT(timer.Pending(), nanoseconds{0});
    const auto before_skip = steady_clock::now();
    timer.Start();
    EXPECT_LT(steady_clock::now() - before_skip, milliseconds(1));
}

} // namespace
