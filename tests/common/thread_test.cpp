#include <algorithm>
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

#include "common/count_under_lock.h"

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

    EXPECT_EQ(KelTest::CountUnderLock(lock, 4, 20000), 80000u);
}

TEST(AccurateSleep, SleepsAtLeastTheDuration) {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::nanoseconds remaining{-1};
    EXPECT_TRUE(Common::AccurateSleep(std::chrono::milliseconds(3), &remaining, false));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3));
    EXPECT_EQ(remaining.count(), 0);
}

// The carried wait is target minus this cycle's work, plus whatever the previous sleep overran.
// Bounds come from outside measurements, so a loaded machine cannot fail the test.
TEST(AccurateTimer, CarriesTheWaitIntoTheNextCycle) {
    using namespace std::chrono;
    constexpr nanoseconds Target{4'166'666};
    constexpr nanoseconds Slack{milliseconds(1)};
    Common::AccurateTimer timer{Target};
    auto outer = steady_clock::now();
    timer.Start();  // nothing owed yet: no sleep
    std::this_thread::sleep_for(milliseconds(1));
    timer.End();
    const nanoseconds work = steady_clock::now() - outer;
    // About 3.17 ms owed after 1 ms of work.
    EXPECT_LE(timer.Pending(), Target - milliseconds(1));
    EXPECT_GE(timer.Pending(), Target - work - Slack);

    const nanoseconds owed = timer.Pending();
    outer = steady_clock::now();
    timer.Start();
    const nanoseconds slept = steady_clock::now() - outer;
    if (owed > nanoseconds{0}) {
        EXPECT_GE(slept + Slack, owed);
    }
    // Start takes the time it slept off the debt, so an overrun shows as a negative carry.
    EXPECT_LE(timer.Pending(), Slack);
    EXPECT_GE(timer.Pending(), owed - slept - Slack);

    // A cycle that overruns the target by far leaves a debt, and the next Start does not sleep.
    std::this_thread::sleep_for(milliseconds(35));
    timer.End();
    const nanoseconds debt = timer.Pending();
    EXPECT_LT(debt, -milliseconds(25));
    // Every further Start is still behind, so none may sleep. The quickest of a few is taken: a
    // loaded machine may deschedule any one of them, but a Start that sleeps off the debt or the
    // target takes at least 4 ms every time.
    nanoseconds quickest = nanoseconds::max();
    for (int attempt = 0; attempt < 5; ++attempt) {
        outer = steady_clock::now();
        timer.Start();
        quickest = std::min<nanoseconds>(quickest, steady_clock::now() - outer);
        EXPECT_LE(timer.Pending(), debt);
    }
    EXPECT_LT(quickest, milliseconds(2));
}

} // namespace
