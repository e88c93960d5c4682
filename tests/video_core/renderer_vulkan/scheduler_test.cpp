#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/perf.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "call_log.h"
#include "sched_fixture.h"

namespace Vulkan::Test {
namespace {

using namespace std::chrono_literals;
using Common::Perf::Counter;

vk::DependencyInfo TransferToTransfer(const vk::MemoryBarrier2& barrier) {
    return vk::DependencyInfo{{}, 1, &barrier};
}

const vk::MemoryBarrier2 TransferBarrier{
    vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite,
    vk::PipelineStageFlagBits2::eAllTransfer,
    vk::AccessFlagBits2::eTransferRead | vk::AccessFlagBits2::eTransferWrite};
const vk::MemoryBarrier2 HostBarrier{vk::PipelineStageFlagBits2::eAllTransfer,
                                     vk::AccessFlagBits2::eTransferWrite,
                                     vk::PipelineStageFlagBits2::eHost,
                                     vk::AccessFlagBits2::eHostRead};

using SemaphoreTest = SchedTest;

TEST_F(SemaphoreTest, TicksAdvanceAndHostSignalsComplete) {
    Semaphore semaphore{instance()};
    EXPECT_EQ(semaphore.CurrentTick(), 1u);
    EXPECT_EQ(semaphore.KnownGpuTick(), 0u);
    EXPECT_TRUE(semaphore.IsFree(0));
    EXPECT_FALSE(semaphore.IsFree(1));
    EXPECT_EQ(semaphore.NextTick(), 1u);
    EXPECT_EQ(semaphore.NextTick(), 2u);
    EXPECT_EQ(semaphore.CurrentTick(), 3u);

    EXPECT_FALSE(semaphore.WaitFor(1, 0));
    EXPECT_FALSE(semaphore.WaitFor(1, 1'000'000));

    // Host waits and host signals of one semaphore are not overlapped: the validation layer of
    // this system stalls on that combination.
    Signal(semaphore.Handle(), 2);
    EXPECT_FALSE(semaphore.IsFree(2));
    semaphore.Wait(2);
    EXPECT_EQ(semaphore.KnownGpuTick(), 2u);
    EXPECT_TRUE(semaphore.IsFree(1));
    EXPECT_TRUE(semaphore.WaitFor(2, 0));
}

// The device's answers to the blocking wait are replaced: a timeout is retried, a failure that
// would repeat forever (out of memory) ends the wait with an assertion instead of spinning.
struct ScriptedWait {
    static inline std::vector<VkResult> answers;
    static inline int calls = 0;
    static VKAPI_ATTR VkResult VKAPI_CALL Wait(VkDevice, const VkSemaphoreWaitInfo*, u64) {
        const VkResult answer = answers[std::min<std::size_t>(calls, answers.size() - 1)];
        ++calls;
        return answer;
    }
};

TEST_F(SemaphoreTest, WaitRetriesTimeoutsAndStopsOnFailures) {
    Semaphore semaphore{instance()};
    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    const auto original = std::exchange(dispatcher.vkWaitSemaphores, &ScriptedWait::Wait);
    ScriptedWait::answers = {VK_TIMEOUT, VK_TIMEOUT, VK_SUCCESS};
    ScriptedWait::calls = 0;
    semaphore.Wait(1);
    EXPECT_EQ(ScriptedWait::calls, 3);

    ScriptedWait::answers = {VK_TIMEOUT, VK_ERROR_OUT_OF_HOST_MEMORY};
    ScriptedWait::calls = 0;
    kel::assert_throws = true;
    EXPECT_THROW(semaphore.Wait(1), std::runtime_error);
    kel::assert_throws = false;
    EXPECT_EQ(ScriptedWait::calls, 2);

    // A bounded wait reports the failure as an incomplete tick.
    ScriptedWait::answers = {VK_ERROR_OUT_OF_DEVICE_MEMORY};
    EXPECT_FALSE(semaphore.WaitFor(1, 1000));
    dispatcher.vkWaitSemaphores = original;
}

// The timeline advances by queue submissions while two threads refresh it.
TEST_F(SemaphoreTest, ConcurrentRefreshesNeverGoBackwards) {
    Scheduler scheduler{instance()};
    Semaphore& semaphore = *scheduler.GetWorkSemaphore();
    constexpr u64 Submissions = 200;
    std::atomic<bool> done{false};
    std::atomic<bool> went_back{false};
    auto refresher = [&] {
        u64 seen = 0;
        while (!done.load()) {
            semaphore.Refresh();
            const u64 now = semaphore.KnownGpuTick();
            went_back = went_back || now < seen;
            seen = now;
        }
    };
    std::thread a{refresher};
    std::thread b{refresher};
    for (u64 i = 0; i < Submissions; ++i) {
        scheduler.Flush();
    }
    scheduler.Finish();
    done = true;
    a.join();
    b.join();
    EXPECT_FALSE(went_back.load());
    EXPECT_EQ(semaphore.KnownGpuTick(), Submissions + 1);
}

using SchedulerTest = SchedTest;

// Fills and copies recorded on this thread go through command streams to the recorder thread;
// the results show every command ran, in recording order.
TEST_F(SchedulerTest, StreamedFillsAndCopiesReadBackInOrder) {
    Scheduler scheduler{instance()};
    scheduler.AllowThreadedRecording();
    EXPECT_FALSE(scheduler.IsStreamSession());
    scheduler.Flush();
    ASSERT_TRUE(scheduler.IsStreamSession());

    constexpr u32 Words = 256;
    constexpr u32 Fills = 1200;
    constexpr u32 Gathered = 2000;
    HostBuffer a{instance(), Words * 4};
    HostBuffer b{instance(), Words * 4};
    HostBuffer c{instance(), Gathered * 4};
    const u64 jobs_before = Common::Perf::Total(Counter::RecorderJobs);

    const CommandRecorder recorder = scheduler.Recorder();
    for (u32 i = 0; i < Fills; ++i) {
        if (i % Words == 0 && i != 0) {
            recorder.pipelineBarrier2(TransferToTransfer(TransferBarrier));
        }
        recorder.fillBuffer(a.Handle(), (i % Words) * 4, 4, i + 1);
    }
    recorder.pipelineBarrier2(TransferToTransfer(TransferBarrier));
    {
        std::vector<vk::BufferCopy> reversed;
        for (u32 k = 0; k < Words; ++k) {
            reversed.push_back({k * 4, (Words - 1 - k) * 4, 4});
        }
        recorder.copyBuffer(a.Handle(), b.Handle(), reversed);
        // The caller's array is reused at once; the stream kept its own copy.
        std::fill(reversed.begin(), reversed.end(), vk::BufferCopy{0, 0, 4});
    }
    {
        // 2000 regions are 48000 bytes, more than a regular stream allocation takes.
        std::vector<vk::BufferCopy> gather;
        for (u32 j = 0; j < Gathered; ++j) {
            gather.push_back({(j % Words) * 4, j * 4, 4});
        }
        recorder.copyBuffer(a.Handle(), c.Handle(), gather);
    }
    recorder.pipelineBarrier2(TransferToTransfer(HostBarrier));
    EXPECT_GE(Common::Perf::Total(Counter::RecorderJobs), jobs_before + 4);
    scheduler.Finish();

    std::vector<u32> expected_a(Words);
    for (u32 i = 0; i < Fills; ++i) {
        expected_a[i % Words] = i + 1;
    }
    const auto b_words = b.Read<u32>();
    for (u32 k = 0; k < Words; ++k) {
        ASSERT_EQ(b_words[Words - 1 - k], expected_a[k]) << k;
    }
    const auto c_words = c.Read<u32>();
    for (u32 j = 0; j < Gathered; ++j) {
        ASSERT_EQ(c_words[j], expected_a[j % Words]) << j;
    }
}

TEST_F(SchedulerTest, StreamsAreHandedOverAtTheirLimit) {
    // Without the spin the recorder blocks as soon as its queue is empty.
    Common::Perf::GetTuning().recorder_spin_us = 0;
    Scheduler scheduler{instance()};
    scheduler.AllowThreadedRecording();
    scheduler.AllowThreadedRecording();
    scheduler.Flush();
    HostBuffer buffer{instance(), 4096};
    const CommandRecorder recorder = scheduler.Recorder();

    // An empty stream is never queued.
    u64 jobs = Common::Perf::Total(Counter::RecorderJobs);
    EXPECT_EQ(&scheduler.Stream(), &scheduler.Stream());
    EXPECT_EQ(Common::Perf::Total(Counter::RecorderJobs), jobs);

    for (u32 i = 0; i < 255; ++i) {
        recorder.fillBuffer(buffer.Handle(), i * 4, 4, i);
    }
    CommandStream* const first = &scheduler.Stream();
    EXPECT_EQ(first->NumCommands(), 255u);
    recorder.fillBuffer(buffer.Handle(), 255 * 4, 4, 255);
    EXPECT_EQ(first->NumCommands(), 256u);
    EXPECT_EQ(Common::Perf::Total(Counter::RecorderJobs), jobs);
    // The 257th command starts a fresh stream after the full one went to the recorder.
    recorder.fillBuffer(buffer.Handle(), 256 * 4, 4, 256);
    EXPECT_EQ(Common::Perf::Total(Counter::RecorderJobs), jobs + 1);
    EXPECT_EQ(scheduler.Stream().NumCommands(), 1u);

    // Raw access drains the recorder and hands out its command buffer for the rest of the session.
    const vk::CommandBuffer raw = scheduler.CommandBuffer();
    EXPECT_TRUE(raw);
    EXPECT_EQ(scheduler.CommandBuffer(), raw);
    EXPECT_EQ(scheduler.DirectCommandBuffer(), raw);
    recorder.pipelineBarrier2(TransferToTransfer(TransferBarrier));
    recorder.fillBuffer(buffer.Handle(), 0, 4, 1000);
    recorder.pipelineBarrier2(TransferToTransfer(HostBarrier));
    scheduler.Finish();
    const auto words = buffer.Read<u32>();
    EXPECT_EQ(words[0], 1000u);
    for (u32 i = 1; i <= 256; ++i) {
        ASSERT_EQ(words[i], i);
    }
    EXPECT_TRUE(scheduler.IsStreamSession());
    EXPECT_FALSE(scheduler.DirectCommandBuffer());

    // Turning threaded recording off makes the next session direct after draining the recorder.
    Common::Perf::GetTuning().threaded_recording = false;
    recorder.fillBuffer(buffer.Handle(), 4, 4, 77);
    recorder.pipelineBarrier2(TransferToTransfer(HostBarrier));
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush();
    EXPECT_FALSE(scheduler.IsStreamSession());
    EXPECT_TRUE(scheduler.DirectCommandBuffer());
    EXPECT_GE(scheduler.SubmittedTick(), tick);
    scheduler.Finish();
    EXPECT_EQ(buffer.Read<u32>()[1], 77u);
}

// Whether the recorder is seen waiting for work within a generous bound. Its own flag is asked,
// not the kernel's state of the thread: the thread also sleeps for a moment on a lock of the
// driver in the middle of a job, and a job handed over then wakes nothing.
bool RecorderFallsAsleep(Scheduler& scheduler) {
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::yield()) {
        if (scheduler.RecorderWaiting()) {
            return true;
        }
    }
    return false;
}

// A stream handed over because it was full leaves its producer filling the next one: the
// recorder goes to sleep after replaying it however long its spin may be. Full streams then wake
// it only a batch at a time; a drain wakes it for fewer, even with nothing left to hand over.
TEST_F(SchedulerTest, FullStreamsWakeTheSleepingRecorderABatchAtATime) {
    Common::Perf::GetTuning().recorder_spin_us = 60'000'000;
    Scheduler scheduler{instance()};
    scheduler.AllowThreadedRecording();
    scheduler.Flush();
    constexpr u32 Batch = Scheduler::FullStreamsPerWake;
    constexpr u32 Streams = Batch + 3;
    HostBuffer buffer{instance(), Streams * 256 * 4};
    const CommandRecorder recorder = scheduler.Recorder();
    // Stream n fills words 256 n to 256 n + 255 with n + 1; the first command of the next stream
    // hands it over.
    const auto fill_stream = [&](u32 n) {
        for (u32 i = 0; i < 256; ++i) {
            recorder.fillBuffer(buffer.Handle(), (256 * n + i) * 4, 4, n + 1);
        }
    };
    fill_stream(0);
    fill_stream(1);
    EXPECT_TRUE(RecorderFallsAsleep(scheduler));
    const u64 wakes = Common::Perf::Total(Counter::RecorderWakes);
    for (u32 n = 2; n <= Batch; ++n) {
        fill_stream(n);
    }
    EXPECT_EQ(Common::Perf::Total(Counter::RecorderWakes), wakes);
    // The batch's last full stream waiting.
    fill_stream(Batch + 1);
    EXPECT_EQ(Common::Perf::Total(Counter::RecorderWakes), wakes + 1);
    EXPECT_TRUE(RecorderFallsAsleep(scheduler));
    // The next is handed over by itself, leaving an empty stream: raw access still drains it.
    EXPECT_EQ(scheduler.Stream().NumCommands(), 0u);
    scheduler.CommandBuffer();
    EXPECT_EQ(Common::Perf::Total(Counter::RecorderWakes), wakes + 2);
    recorder.fillBuffer(buffer.Handle(), (Streams - 1) * 256 * 4, 4, Streams);
    recorder.pipelineBarrier2(TransferToTransfer(HostBarrier));
    scheduler.Finish();
    const auto words = buffer.Read<u32>();
    for (u32 n = 0; n < Streams; ++n) {
        ASSERT_EQ(words[256 * n], n + 1) << n;
        if (n + 1 < Streams) {
            ASSERT_EQ(words[256 * n + 255], n + 1) << n;
        }
    }
}

// Full streams queued while the recorder sleeps, more than its queue first has room for and more
// than one wake-up's batch, are replayed in the order they were handed over: the queue grows
// after the recorder has taken jobs from it, so its jobs no longer start at its first slot, and
// wraps around under the recorder taking jobs meanwhile. Stream n copies word 0, which the stream
// before it set, to word n + 1, then sets word 0 to n + 1: every word then tells which stream ran
// before which.
TEST_F(SchedulerTest, QueuedStreamsReplayInTheirOrder) {
    Common::Perf::GetTuning().recorder_spin_us = 60'000'000;
    Scheduler scheduler{instance()};
    scheduler.AllowThreadedRecording();
    scheduler.Flush();
    constexpr u32 Before = 6;
    constexpr u32 Streams = Before + 3 * Scheduler::FullStreamsPerWake + 5;
    HostBuffer buffer{instance(), (Streams + 2) * 4};
    const CommandRecorder recorder = scheduler.Recorder();
    for (u32 n = 0; n < Streams; ++n) {
        if (n == Before + 1) {
            // The first streams replayed, the last of them full: the recorder sleeps until a
            // batch of the next ones waits.
            ASSERT_TRUE(RecorderFallsAsleep(scheduler));
        }
        const vk::BufferCopy copy{0, (n + 1) * 4, 4};
        recorder.copyBuffer(buffer.Handle(), buffer.Handle(), {&copy, 1});
        recorder.pipelineBarrier2(TransferToTransfer(TransferBarrier));
        recorder.fillBuffer(buffer.Handle(), 0, 4, n + 1);
        // Barriers fill the stream to its hand-over size.
        for (u32 i = 3; i < Scheduler::StreamHandOverCommands; ++i) {
            recorder.pipelineBarrier2(TransferToTransfer(TransferBarrier));
        }
    }
    recorder.pipelineBarrier2(TransferToTransfer(HostBarrier));
    scheduler.Finish();
    const auto words = buffer.Read<u32>();
    EXPECT_EQ(words[0], Streams);
    for (u32 n = 0; n < Streams; ++n) {
        ASSERT_EQ(words[n + 1], n) << n;
    }
}

// Every wait for the recorder returns, whatever it was doing when the jobs came: hand-overs of
// full streams, submissions, drains for raw access and waits for a submission follow each other
// at uneven distances, with and without the spin, so that jobs find the recorder spinning,
// busy, just woken or asleep. A lost wake-up leaves a wait blocked for good, which the watchdog
// turns into a failure instead of a hang.
TEST_F(SchedulerTest, WaitsForTheRecorderAlwaysReturn) {
    constexpr u32 Words = 600;
    constexpr u32 Rounds = 240;
    HostBuffer buffer{instance(), Words * 4};
    std::atomic<bool> done{false};
    std::jthread watchdog{[&done](std::stop_token stop) {
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        while (!done.load() && !stop.stop_requested()) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "a wait for the recorder never returned\n");
                std::abort();
            }
            std::this_thread::sleep_for(10ms);
        }
    }};
    std::array<u32, Words> expected{};
    for (const u32 spin_us : {0u, 20u}) {
        Common::Perf::GetTuning().recorder_spin_us = spin_us;
        Scheduler scheduler{instance()};
        scheduler.AllowThreadedRecording();
        scheduler.Flush();
        const CommandRecorder recorder = scheduler.Recorder();
        for (u32 round = 0; round < Rounds; ++round) {
            // 0 to 599 fills: none, part of a stream, or enough to hand over one or two.
            const u32 fills = round * 263 % Words;
            const u32 value = spin_us * Rounds + round + 1;
            for (u32 i = 0; i < fills; ++i) {
                recorder.fillBuffer(buffer.Handle(), i * 4, 4, value);
                expected[i] = value;
            }
            recorder.pipelineBarrier2(TransferToTransfer(TransferBarrier));
            switch (round % 4) {
            case 0:
                scheduler.Flush();
                break;
            case 1: {
                const u64 tick = scheduler.CurrentTick();
                scheduler.Flush();
                scheduler.WaitSubmitted(tick);
                break;
            }
            case 2:
                // Drains the recorder; the session then goes on in its command buffer.
                scheduler.CommandBuffer();
                break;
            default:
                if (round % 8 == 3) {
                    scheduler.Finish();
                }
                break;
            }
        }
        recorder.pipelineBarrier2(TransferToTransfer(HostBarrier));
        scheduler.Finish();
        const auto words = buffer.Read<u32>();
        for (u32 i = 0; i < Words; ++i) {
            ASSERT_EQ(words[i], expected[i]) << "word " << i << " with a spin of " << spin_us;
        }
    }
    done = true;
}

// A job that comes later than a spin lasts leaves the recorder asleep at once afterwards, rather
// than spinning for the next one in vain; one that comes within a spin's length has it spin
// again, and the spin then takes the next job without a wake-up.
TEST_F(SchedulerTest, RecorderSpinsOnlyWhileJobsComeClose) {
    auto& spin_us = Common::Perf::GetTuning().recorder_spin_us;
    spin_us = 50'000;
    Scheduler scheduler{instance()};
    scheduler.AllowThreadedRecording();
    scheduler.Flush();
    ASSERT_TRUE(scheduler.IsStreamSession());
    // Asleep once a spin has run out, the recorder gets the next submission well after a spin's
    // length. On a loaded machine the first job may itself come a spin's length after the
    // recorder started, which sends it to sleep without a spin: submit again until one ran out.
    const u64 spins_before = Common::Perf::Total(Counter::RecorderSpinsRunOut);
    for (u32 tries = 0;; ++tries) {
        ASSERT_TRUE(RecorderFallsAsleep(scheduler));
        if (Common::Perf::Total(Counter::RecorderSpinsRunOut) != spins_before) {
            break;
        }
        ASSERT_LT(tries, 10u);
        scheduler.Flush();
    }
    const u64 run_out = Common::Perf::Total(Counter::RecorderSpinsRunOut);
    const u64 wakes = Common::Perf::Total(Counter::RecorderWakes);
    // The recorder judges a job against the spin it last read, which stays 50 ms until it wakes;
    // the minute's spin below is read from then on, so that the test's own pauses are never
    // longer than a spin.
    spin_us = 60'000'000;
    scheduler.Flush();
    EXPECT_EQ(Common::Perf::Total(Counter::RecorderWakes), wakes + 1);
    ASSERT_TRUE(RecorderFallsAsleep(scheduler));
    EXPECT_EQ(Common::Perf::Total(Counter::RecorderSpinsRunOut), run_out);

    // Within a minute's spin of the last job, the next submission makes it spin again.
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush();
    EXPECT_EQ(Common::Perf::Total(Counter::RecorderWakes), wakes + 2);
    // Once the recorder has submitted it, it is past its wake-up.
    scheduler.WaitSubmitted(tick);
    scheduler.Flush();
    EXPECT_EQ(Common::Perf::Total(Counter::RecorderWakes), wakes + 2);
    scheduler.Finish();
}

TEST_F(SchedulerTest, FinishedStreamSessionsRunInOrderWithOrWithoutTheRecorder) {
    // Sessions of a few commands stay in one stream, which Finish replays itself while the
    // recorder is at rest; longer ones hand full streams to the recorder on the way.
    Scheduler scheduler{instance()};
    scheduler.AllowThreadedRecording();
    scheduler.Flush();
    ASSERT_TRUE(scheduler.IsStreamSession());
    constexpr u32 Words = 1024;
    HostBuffer buffer{instance(), Words * 4};
    const CommandRecorder recorder = scheduler.Recorder();
    u32 session = 0;
    for (const u32 fills : {100u, 100u, 700u, 100u, 600u, 600u, 50u, 50u}) {
        SCOPED_TRACE(session);
        // Every session writes values of its own, so a session that never ran shows.
        const u32 base = ++session * 100000;
        for (u32 i = 0; i < fills; ++i) {
            recorder.fillBuffer(buffer.Handle(), i * 4, 4, base + i);
        }
        recorder.pipelineBarrier2(TransferToTransfer(HostBarrier));
        scheduler.Finish();
        const auto words = buffer.Read<u32>();
        for (u32 i = 0; i < fills; ++i) {
            ASSERT_EQ(words[i], base + i) << i;
        }
        EXPECT_TRUE(scheduler.IsStreamSession());
        EXPECT_FALSE(scheduler.DirectCommandBuffer());
    }
    // The recorder still serves a session that goes on without waiting.
    const u64 jobs = Common::Perf::Total(Counter::RecorderJobs);
    recorder.fillBuffer(buffer.Handle(), 0, 4, 42);
    recorder.pipelineBarrier2(TransferToTransfer(HostBarrier));
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush();
    EXPECT_EQ(Common::Perf::Total(Counter::RecorderJobs), jobs + 1);
    scheduler.Wait(tick);
    EXPECT_EQ(buffer.Read<u32>()[0], 42u);
}

TEST_F(SchedulerTest, EmptySessionsSignalTheirTicks) {
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "stream sessions" : "direct sessions");
        Scheduler scheduler{instance()};
        if (threaded) {
            scheduler.AllowThreadedRecording();
            scheduler.Flush();
        }
        EXPECT_EQ(scheduler.IsStreamSession(), threaded);
        const u64 tick = scheduler.CurrentTick();
        EXPECT_FALSE(scheduler.HasWork());
        scheduler.Flush();
        EXPECT_EQ(scheduler.CurrentTick(), tick + 1);
        scheduler.WaitSubmitted(tick);
        EXPECT_GE(scheduler.SubmittedTick(), tick);
        scheduler.Wait(tick);
        EXPECT_TRUE(scheduler.IsFree(tick));
        // Waiting for a finished tick submits nothing; waiting for the open one submits once.
        scheduler.Wait(tick);
        EXPECT_EQ(scheduler.CurrentTick(), tick + 1);
        scheduler.Wait(tick + 1);
        EXPECT_EQ(scheduler.CurrentTick(), tick + 2);
        EXPECT_TRUE(scheduler.IsFree(tick + 1));
        const u64 open = scheduler.CurrentTick();
        scheduler.Finish();
        EXPECT_TRUE(scheduler.IsFree(open));
    }
}

// The overlay hands its picture uploads over just before each graphics submission.
std::atomic<int> g_hook_calls{};
TEST_F(SchedulerTest, GraphicsSubmissionsRunTheSubmitHook) {
    Scheduler scheduler{instance()};
    Scheduler::graphics_submit_hook.store([] { ++g_hook_calls; });
    const int before = g_hook_calls.load();
    scheduler.Flush();
    scheduler.Flush();
    EXPECT_EQ(g_hook_calls.load(), before + 2);
    Scheduler::graphics_submit_hook.store(nullptr);
    scheduler.Finish();
    EXPECT_EQ(g_hook_calls.load(), before + 2);
}

// Deferred operations run only once the GPU is past their tick: an operation of the open session
// cannot run before that session is submitted, and later operations queue behind earlier ones.
TEST_F(SchedulerTest, DeferredOperationsWaitForTheirTick) {
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "stream sessions" : "direct sessions");
        Scheduler scheduler{instance()};
        if (threaded) {
            scheduler.AllowThreadedRecording();
            scheduler.Flush();
        }
        std::vector<int> ran;
        std::atomic<bool> priority_ran{false};
        const u64 first_tick = scheduler.CurrentTick();
        scheduler.DeferOperation([&] {
            ran.push_back(1);
            // A callback may defer again; its operation belongs to the open session.
            scheduler.DeferOperation([&] { ran.push_back(3); });
        });
        scheduler.DeferPriorityOperation([&] { priority_ran = true; });
        EXPECT_FALSE(scheduler.HasPriorPendingOperations());
        std::this_thread::sleep_for(20ms);
        scheduler.PopPendingOperations();
        EXPECT_TRUE(ran.empty());
        EXPECT_FALSE(priority_ran.load());

        scheduler.Flush();
        EXPECT_TRUE(scheduler.HasPriorPendingOperations() || scheduler.IsFree(first_tick));
        scheduler.DeferOperation([&] { ran.push_back(2); });
        scheduler.Wait(first_tick);
        scheduler.PopPendingOperations();
        // The second operation's session is still open.
        EXPECT_EQ(ran, std::vector<int>{1});
        for (int i = 0; i < 500 && !priority_ran; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(priority_ran.load());

        scheduler.Finish();
        scheduler.PopPendingOperations();
        // The operation deferred from inside the first shares the second's session; which of the
        // two was queued first depends on when the first ran.
        ASSERT_EQ(ran.size(), 3u);
        EXPECT_EQ(ran[0], 1);
        std::sort(ran.begin(), ran.end());
        EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
        EXPECT_FALSE(scheduler.HasPriorPendingOperations());
    }
}

// Finish returns only once the priority operations its tick released have run, so an owner may
// destroy what they write into right after it; an operation of a later tick does not hold it up.
TEST_F(SchedulerTest, FinishWaitsForThePriorityOperationsItReleased) {
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "stream sessions" : "direct sessions");
        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> finished{false};
        std::atomic<int> ran{0};
        {
            Scheduler scheduler{instance()};
            if (threaded) {
                scheduler.AllowThreadedRecording();
                scheduler.Flush();
            }
            scheduler.DeferPriorityOperation([&] {
                // Holds back until Finish has returned, for a bounded time: a Finish that does
                // not wait returns first and finds neither operation run.
                const auto deadline = std::chrono::steady_clock::now() + 300ms;
                while (!finished && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(1ms);
                }
                ++ran;
            });
            scheduler.DeferPriorityOperation([&] { ++ran; });
            // Behind them, an operation of a tick the GPU never reaches.
            std::vector<std::pair<u64, Common::UniqueFunction<void>>> later;
            later.emplace_back(scheduler.CurrentTick() + 100, [&] { ran += 100; });
            scheduler.DeferPriorityOperationsAt(std::move(later));
            scheduler.Finish();
            EXPECT_EQ(ran.load(), 2) << "Finish returned before the released operations ran";
            finished = true;
        }
        EXPECT_EQ(ran.load(), 2) << "an operation of a tick never reached ran";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

// A submission that waits on a timeline the host has signalled.
TEST_F(SchedulerTest, HostSignalledWaitsAreHonoured) {
    Scheduler scheduler{instance()};
    vk::UniqueSemaphore gate = MakeGate();
    Signal(*gate, 3);
    SubmitInfo info{};
    info.AddWait(*gate, 3, vk::PipelineStageFlagBits::eAllCommands);
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush(info);
    scheduler.Wait(tick);
    EXPECT_TRUE(scheduler.IsFree(tick));
}

TEST_F(SchedulerTest, SubmissionsCarryCrossWaitsAndUploadDependencies) {
    Scheduler scheduler{instance()};
    std::vector<vk::UniqueSemaphore> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(MakeGate());
        Signal(*others.back(), 10);
    }
    vk::UniqueSemaphore callers = MakeGate();
    Signal(*callers, 1);

    std::vector<SubmitInfo> seen;
    scheduler.SetSubmitCallback([&](SubmitInfo& info) { seen.push_back(info); });
    std::vector<u64> upload_waits;
    scheduler.SetSubmitDependency([&](u64 tick) { upload_waits.push_back(tick); });
    std::vector<u64> post_submits;
    scheduler.SetPostSubmitCallback([&](u64 tick) { post_submits.push_back(tick); });

    scheduler.AddCrossWait(*others[0], 3);
    scheduler.AddCrossWait(*others[1], 4);
    scheduler.AddCrossWait(*others[0], 5);
    scheduler.AddCrossWait(*others[2], 2);
    EXPECT_EQ(scheduler.CrossWaitTick(*others[0]), 5u);
    EXPECT_EQ(scheduler.CrossWaitTick(*others[3]), 0u);
    scheduler.RequireBeforeSubmit(7);
    scheduler.RequireBeforeSubmit(6);

    SubmitInfo info{};
    info.AddWait(*callers, 1, vk::PipelineStageFlagBits::eTransfer);
    info.upload_dependency = 5;
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush(info);
    scheduler.Flush();
    scheduler.Finish();

    ASSERT_EQ(seen.size(), 3u);
    ASSERT_EQ(seen[0].num_wait_semas, 4u);
    EXPECT_EQ(seen[0].wait_semas[0], *callers);
    const std::array<std::pair<vk::Semaphore, u64>, 3> cross{
        {{*others[0], 5}, {*others[1], 4}, {*others[2], 2}}};
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[0].wait_semas[i + 1], cross[i].first);
        EXPECT_EQ(seen[0].wait_ticks[i + 1], cross[i].second);
        EXPECT_EQ(seen[0].wait_stages[i + 1], vk::PipelineStageFlagBits::eAllCommands);
    }
    EXPECT_EQ(seen[0].upload_dependency, 7u);
    EXPECT_EQ(seen[1].num_wait_semas, 0u);
    EXPECT_EQ(seen[1].upload_dependency, 0u);
    EXPECT_EQ(upload_waits, std::vector<u64>{7});
    EXPECT_EQ(post_submits, (std::vector<u64>{tick, tick + 1, tick + 2}));

    // A fourth distinct timeline cannot be waited on in one submission.
    kel::assert_throws = true;
    scheduler.AddCrossWait(*others[0], 1);
    scheduler.AddCrossWait(*others[1], 1);
    scheduler.AddCrossWait(*others[2], 1);
    EXPECT_THROW(scheduler.AddCrossWait(*others[3], 1), std::runtime_error);
    kel::assert_throws = false;
    scheduler.Finish();
}

TEST_F(SchedulerTest, SubmitInfoRefusesToDropWaitsOrSignals) {
    vk::UniqueSemaphore semaphore = MakeGate();
    SubmitInfo info{};
    kel::assert_throws = true;
    for (u32 i = 0; i < SubmitInfo::MaxWaits; ++i) {
        info.AddWait(*semaphore, i, vk::PipelineStageFlagBits::eAllCommands);
    }
    EXPECT_THROW(info.AddWait(*semaphore, 9, vk::PipelineStageFlagBits::eAllCommands),
                 std::runtime_error);
    for (u32 i = 0; i < SubmitInfo::MaxSignals; ++i) {
        info.AddSignal(*semaphore, i);
    }
    EXPECT_THROW(info.AddSignal(*semaphore, 9), std::runtime_error);
    kel::assert_throws = false;
    EXPECT_EQ(info.num_wait_semas, SubmitInfo::MaxWaits);
    EXPECT_EQ(info.num_signal_semas, SubmitInfo::MaxSignals);
}

// Destruction with recorded but unsubmitted commands, queued deferred operations and a priority
// operation whose tick is never submitted still completes, and runs none of them.
TEST_F(SchedulerTest, ShutdownWithPendingWorkCompletes) {
    HostBuffer buffer{instance(), 4096};
    std::atomic<int> ran{0};
    const auto start = std::chrono::steady_clock::now();
    {
        Scheduler scheduler{instance()};
        scheduler.AllowThreadedRecording();
        scheduler.Flush();
        const CommandRecorder recorder = scheduler.Recorder();
        for (u32 i = 0; i < 300; ++i) {
            recorder.fillBuffer(buffer.Handle(), (i % 64) * 4, 4, i);
            if (i % 64 == 63) {
                recorder.pipelineBarrier2(TransferToTransfer(TransferBarrier));
            }
        }
        scheduler.Finish();
        recorder.fillBuffer(buffer.Handle(), 0, 4, 1);
        scheduler.DeferOperation([&] { ++ran; });
        scheduler.DeferPriorityOperation([&] { ++ran; });
        scheduler.DeferPriorityOperation([&] { ++ran; });
        // Let the priority thread start waiting for the tick that never comes.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

class RecordingObserver final : public RenderingObserver {
public:
    void OnBeginRendering(const CommandRecorder& recorder) override {
        recorder.setLineWidth(1.0f);
    }
    void OnEndRendering(const CommandRecorder& recorder) override {
        recorder.setLineWidth(2.0f);
    }
};

TEST_F(SchedulerTest, RenderingPassesAreReusedAndObserved) {
    Scheduler scheduler{instance()};
    RecordingObserver observer;
    scheduler.SetRenderingObserver(&observer);
    CallLog log;
    KEL_HOOK(log, vkCmdBeginRendering, false);
    KEL_HOOK(log, vkCmdEndRendering, false);
    KEL_HOOK(log, vkCmdSetLineWidth, false);

    RenderState state{};
    state.width = 64;
    state.height = 32;
    state.num_layers = 1;
    state.num_color_attachments = 1;
    state.color_attachments[0].image_view = vk::ImageView{reinterpret_cast<VkImageView>(0x10)};
    state.color_attachments[0].image_layout = vk::ImageLayout::eColorAttachmentOptimal;
    state.color_attachments[0].is_clear = 1;
    state.color_attachments[0].clear_value = {1, 2, 3, 4};

    scheduler.EndRendering();
    EXPECT_TRUE(log.Take().empty());
    scheduler.BeginRendering(state);
    scheduler.BeginRendering(state);
    EXPECT_TRUE(scheduler.IsRendering());
    std::vector<Call> calls = log.Take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "vkCmdBeginRendering");
    EXPECT_EQ(calls[1].name, "vkCmdSetLineWidth");
    EXPECT_EQ(calls[1].args[0], std::bit_cast<u32>(1.0f));

    state.color_attachments[0].clear_value[0] = 9;
    scheduler.BeginRendering(state);
    EXPECT_EQ(log.Names(),
              (std::vector<std::string>{"vkCmdSetLineWidth", "vkCmdEndRendering",
                                        "vkCmdBeginRendering", "vkCmdSetLineWidth"}));
    scheduler.EndRendering();
    scheduler.EndRendering();
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"vkCmdSetLineWidth", "vkCmdEndRendering"}));
    EXPECT_FALSE(scheduler.IsRendering());

    // A pass left open is closed before its session ends.
    scheduler.BeginRendering(state);
    log.Take();
    scheduler.SetRenderingObserver(nullptr);
    scheduler.Finish();
    EXPECT_EQ(log.Names(), std::vector<std::string>{"vkCmdEndRendering"});
}

// A pass is reused only for the very state it was begun with: a change of any byte of the extent,
// the counts, a used colour attachment or the depth attachment begins a new one.
TEST_F(SchedulerTest, EveryUsedByteOfTheStateTellsPassesApart) {
    Scheduler scheduler{instance()};
    CallLog log;
    KEL_HOOK(log, vkCmdBeginRendering, false);
    KEL_HOOK(log, vkCmdEndRendering, false);
    RenderState base{};
    base.width = 64;
    base.height = 32;
    base.num_layers = 1;
    base.num_color_attachments = 2;
    for (u32 i = 0; i < 2; ++i) {
        base.color_attachments[i].image_view =
            vk::ImageView{reinterpret_cast<VkImageView>(0x10 + i)};
        base.color_attachments[i].image_layout = vk::ImageLayout::eColorAttachmentOptimal;
    }
    base.depth_stencil_attachment.image_view = vk::ImageView{reinterpret_cast<VkImageView>(0x30)};
    base.depth_stencil_attachment.image_layout = vk::ImageLayout::eDepthAttachmentOptimal;
    base.depth_stencil_attachment.has_depth = true;
    using Change = std::function<void(RenderState&)>;
    const std::vector<std::pair<const char*, Change>> changes = {
        {"width", [](RenderState& s) { s.width = 65; }},
        {"height", [](RenderState& s) { s.height = 31; }},
        {"layers", [](RenderState& s) { s.num_layers = 2; }},
        {"colour count", [](RenderState& s) { s.num_color_attachments = 1; }},
        {"last colour view",
         [](RenderState& s) {
             s.color_attachments[1].image_view = vk::ImageView{reinterpret_cast<VkImageView>(0x99)};
         }},
        {"first colour layout",
         [](RenderState& s) { s.color_attachments[0].image_layout = vk::ImageLayout::eGeneral; }},
        {"last colour clear word",
         [](RenderState& s) { s.color_attachments[1].clear_value[3] = 5; }},
        {"first colour clear", [](RenderState& s) { s.color_attachments[0].is_clear = 1; }},
        {"depth view",
         [](RenderState& s) {
             s.depth_stencil_attachment.image_view =
                 vk::ImageView{reinterpret_cast<VkImageView>(0x31)};
         }},
        {"depth layout",
         [](RenderState& s) {
             s.depth_stencil_attachment.image_layout = vk::ImageLayout::eDepthReadOnlyOptimal;
         }},
        {"stencil clear word",
         [](RenderState& s) { s.depth_stencil_attachment.clear_value[1] = 1; }},
        {"stencil clear", [](RenderState& s) { s.depth_stencil_attachment.stencil_clear = true; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        scheduler.BeginRendering(base);
        log.Take();
        RenderState changed = base;
        scheduler.BeginRendering(changed);
        EXPECT_TRUE(log.Take().empty());
        change(changed);
        scheduler.BeginRendering(changed);
        EXPECT_EQ(log.Names(),
                  (std::vector<std::string>{"vkCmdEndRendering", "vkCmdBeginRendering"}));
        scheduler.BeginRendering(changed);
        EXPECT_TRUE(log.Take().empty());
    }
    scheduler.EndRendering();
    scheduler.Finish();
}

// The attachment records a pass is begun with, checked at the Vulkan call.
TEST_F(SchedulerTest, RenderingRecordsFollowTheAttachments) {
    Scheduler scheduler{instance()};
    static std::vector<vk::RenderingAttachmentInfo> colors;
    static std::optional<vk::RenderingAttachmentInfo> depth, stencil;
    static vk::Rect2D area;
    CallLog log;
    KEL_HOOK(log, vkCmdEndRendering, false);
    auto original = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginRendering;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginRendering = [](VkCommandBuffer,
                                                           const VkRenderingInfo* info) {
        const auto& rendering = *reinterpret_cast<const vk::RenderingInfo*>(info);
        colors.assign(rendering.pColorAttachments,
                      rendering.pColorAttachments + rendering.colorAttachmentCount);
        depth.reset();
        stencil.reset();
        if (rendering.pDepthAttachment) {
            depth = *rendering.pDepthAttachment;
        }
        if (rendering.pStencilAttachment) {
            stencil = *rendering.pStencilAttachment;
        }
        area = rendering.renderArea;
    };
    RenderState state{};
    state.width = 16;
    state.height = 8;
    state.num_layers = 1;
    state.num_color_attachments = 2;
    state.color_attachments[0].is_clear = 0;
    state.color_attachments[1].is_clear = 1;
    state.color_attachments[1].clear_value = {0x3F800000, 2, 3, 4};
    auto& ds = state.depth_stencil_attachment;
    ds.has_depth = true;
    ds.depth_clear = true;
    ds.clear_value = {std::bit_cast<u32>(0.5f), 7, 0, 0};
    scheduler.BeginRendering(state);
    ASSERT_EQ(colors.size(), 2u);
    EXPECT_EQ(colors[0].loadOp, vk::AttachmentLoadOp::eLoad);
    EXPECT_EQ(colors[1].loadOp, vk::AttachmentLoadOp::eClear);
    EXPECT_EQ(colors[1].clearValue.color.uint32[0], 0x3F800000u);
    EXPECT_EQ(colors[1].clearValue.color.uint32[3], 4u);
    ASSERT_TRUE(depth.has_value());
    EXPECT_FALSE(stencil.has_value());
    EXPECT_EQ(depth->clearValue.depthStencil.depth, 0.5f);
    EXPECT_EQ(area.extent, (vk::Extent2D{16, 8}));

    // A depth-only pass with a stencil aspect.
    state.num_color_attachments = 0;
    ds.has_stencil = true;
    ds.stencil_clear = true;
    scheduler.BeginRendering(state);
    EXPECT_TRUE(colors.empty());
    ASSERT_TRUE(stencil.has_value());
    EXPECT_EQ(stencil->loadOp, vk::AttachmentLoadOp::eClear);
    EXPECT_EQ(stencil->clearValue.depthStencil.stencil, 7u);
    scheduler.EndRendering();
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginRendering = original;
    scheduler.Finish();
}

} // namespace
} // namespace Vulkan::Test
