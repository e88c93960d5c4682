// Faults handed to the workers: each is answered, the faulting thread's per-thread state goes with
// it, and faults whose service waits for one another are served side by side.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/fault_hand_off.h"

namespace coherence_test {
namespace {

[[gnu::tls_model("initial-exec")]] constinit thread_local u64 t_streak_like = 0;
KEL_FAULT_THREAD_STATE(test_streak_like, t_streak_like);

TEST(FaultHandOffTest, AnswersEachFaultWithTheFaultingThreadsState) {
    std::vector<std::thread::id> servers;
    VideoCore::FaultHandOff hand_off{[&](const VideoCore::FaultRequest& request) {
        servers.push_back(std::this_thread::get_id());
        // The faulting thread's own value, changed for it.
        EXPECT_EQ(t_streak_like, request.address);
        t_streak_like = request.address + 1;
        return request.write;
    }};
    for (const bool write : {true, false}) {
        t_streak_like = 40;
        VideoCore::FaultRequest request;
        request.address = 40;
        request.write = write;
        Core::FaultThreadState::Capture(request.origin);
        EXPECT_EQ(hand_off.Post(request), write);
        EXPECT_EQ(t_streak_like, 41u);
    }
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_NE(servers[0], std::this_thread::get_id());
    EXPECT_FALSE(VideoCore::FaultHandOff::OnWorker());
}

// Every service waits until all of them have started, as a readback waits for a command processor
// whose own fault needs serving: with faults queued behind one another none would finish.
TEST(FaultHandOffTest, ServesFaultsThatWaitForEachOtherSideBySide) {
    constexpr u32 Faults = 6;
    std::mutex mutex;
    std::condition_variable all_started;
    u32 started = 0;
    bool timed_out = false;
    VideoCore::FaultHandOff hand_off{[&](const VideoCore::FaultRequest&) {
        std::unique_lock lock{mutex};
        ++started;
        all_started.notify_all();
        if (!all_started.wait_for(lock, std::chrono::seconds{60}, [&] { return started == Faults; })) {
            timed_out = true;
        }
        return VideoCore::FaultHandOff::OnWorker();
    }};
    std::atomic<u32> handled{0};
    std::vector<std::thread> threads;
    for (u32 i = 0; i < Faults; ++i) {
        threads.emplace_back([&] {
            VideoCore::FaultRequest request;
            Core::FaultThreadState::Capture(request.origin);
            if (hand_off.Post(request)) {
                handled.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(handled.load(), Faults);
}

} // namespace
} // namespace coherence_test
