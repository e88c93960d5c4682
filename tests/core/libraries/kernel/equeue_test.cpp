#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/singleton.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/memory.h"
#include "core/platform.h"
#include "tests/tools/guarded_page/guarded_page.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace Libraries::Kernel {
namespace {

using namespace std::chrono_literals;

// Waits (at most 5 s) until a thread is inside an untimed wait on queue `eq`.
bool WaiterInside(s64 eq) {
    const auto queue = GetEqueue(eq);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (queue && queue->UntimedWaiters() == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return queue != nullptr;
}

class EqueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        StartTimerService();
    }

    void SetUp() override {
        ASSERT_EQ(sceKernelCreateEqueue(&eq, "test queue"), 0);
    }
    void TearDown() override {
        sceKernelDeleteEqueue(eq);
    }

    int Poll(OrbisKernelEvent* ev, int num) {
        int out = -1;
        u32 zero = 0;
        sceKernelWaitEqueue(eq, ev, num, &out, &zero);
        return out;
    }
    // Waits for an event a timer is due to deliver: the timer thread may not have run yet on a
    // loaded machine, so the bound is generous.
    int WaitForTimer(OrbisKernelEvent* ev, int num) {
        int out = -1;
        u32 timeout = 5'000'000;
        sceKernelWaitEqueue(eq, ev, num, &out, &timeout);
        return out;
    }

    s64 eq{};
};

TEST_F(EqueueTest, CreateChecksNameAndTakesConsecutiveHandles) {
    s64 a = 0;
    s64 b = 0;
    EXPECT_EQ(sceKernelCreateEqueue(&a, std::string(32, 'n').c_str()), 0);
    EXPECT_EQ(sceKernelCreateEqueue(&b, std::string(33, 'n').c_str()),
              ORBIS_KERNEL_ERROR_ENAMETOOLONG);
    EXPECT_EQ(sceKernelCreateEqueue(nullptr, "x"), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(sceKernelCreateEqueue(&b, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    const int k = posix_kqueue();
    EXPECT_EQ(k, a + 1);
    EXPECT_EQ(GetEqueue(k)->Name(), "kqueue" + std::to_string(k));
    ASSERT_EQ(sceKernelCreateEqueue(&b, "b"), 0);
    EXPECT_EQ(b, a + 2);
    EXPECT_GE(a, 0x10000);
    EXPECT_EQ(sceKernelDeleteEqueue(a), 0);
    EXPECT_EQ(sceKernelDeleteEqueue(a), ORBIS_KERNEL_ERROR_EBADF);
    EXPECT_EQ(sceKernelDeleteEqueue(b), 0);
    EXPECT_EQ(sceKernelDeleteEqueue(k), 0);
}

TEST_F(EqueueTest, WaitArgumentChecksAndTimeout) {
    std::array<OrbisKernelEvent, 2> ev{};
    int out = -1;
    EXPECT_EQ(sceKernelWaitEqueue(eq, ev.data(), 0, &out, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(sceKernelWaitEqueue(eq, nullptr, 1, &out, nullptr), ORBIS_KERNEL_ERROR_EFAULT);
    EXPECT_EQ(sceKernelWaitEqueue(0x7777, ev.data(), 1, &out, nullptr), ORBIS_KERNEL_ERROR_EBADF);
    u32 timeout = 1000;
    out = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sceKernelWaitEqueue(eq, ev.data(), 1, &out, &timeout), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1ms);
    EXPECT_EQ(out, 0);
}

TEST_F(EqueueTest, UserEventsLevelAndEdge) {
    int tag_a = 0;
    int tag_b = 0;
    ASSERT_EQ(sceKernelAddUserEvent(eq, 1), 0);
    ASSERT_EQ(sceKernelAddUserEventEdge(eq, 2), 0);
    EXPECT_EQ(sceKernelTriggerUserEvent(eq, 3, nullptr), ORBIS_KERNEL_ERROR_ENOENT);
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 1, &tag_a), 0);
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 2, &tag_a), 0);
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 2, &tag_b), 0);

    std::array<OrbisKernelEvent, 4> ev{};
    ASSERT_EQ(Poll(ev.data(), 4), 2);
    EXPECT_EQ(sceKernelGetEventId(&ev[0]), 1u);
    EXPECT_EQ(sceKernelGetEventFilter(&ev[0]), static_cast<int>(EventFilter::User));
    EXPECT_EQ(sceKernelGetEventUserData(&ev[0]), &tag_a);
    // Two triggers before a wait arrive once, with the second trigger's data.
    EXPECT_EQ(ev[1].ident, 2u);
    EXPECT_EQ(ev[1].udata, &tag_b);

    // The level event stays; the edge one is gone until triggered again.
    ASSERT_EQ(Poll(ev.data(), 4), 1);
    EXPECT_EQ(ev[0].ident, 1u);
    EXPECT_EQ(sceKernelDeleteUserEvent(eq, 1), 0);
    EXPECT_EQ(sceKernelDeleteUserEvent(eq, 1), ORBIS_KERNEL_ERROR_ENOENT);
    EXPECT_EQ(Poll(ev.data(), 4), 0);
}

TEST_F(EqueueTest, WaitForOneLeavesTheRestTriggeredInOrder) {
    for (int id : {5, 6, 7}) {
        ASSERT_EQ(sceKernelAddUserEventEdge(eq, id), 0);
        ASSERT_EQ(sceKernelTriggerUserEvent(eq, id, nullptr), 0);
    }
    OrbisKernelEvent ev{};
    for (u64 id : {5u, 6u, 7u}) {
        ASSERT_EQ(Poll(&ev, 1), 1);
        EXPECT_EQ(ev.ident, id);
    }
    EXPECT_EQ(Poll(&ev, 1), 0);
}

// The game's array on a page whose write faults and is served only after another trigger of the
// same queue went through, as a write fault on a GPU-guarded page waits for the command processor
// while it delivers an interrupt: every kind of wait writes the events with the lock released.
TEST_F(EqueueTest, EventsReachAGuardedArrayWithTheQueueUnlocked) {
    ASSERT_EQ(sceKernelAddUserEventEdge(eq, 7), 0);
    ASSERT_EQ(sceKernelAddUserEventEdge(eq, 8), 0);
    u32 zero = 0;
    u32 seconds = 5'000'000;
    for (u32* timeout : {&zero, &seconds, static_cast<u32*>(nullptr)}) {
        SCOPED_TRACE(timeout == nullptr ? "untimed" : *timeout == 0 ? "poll" : "timed");
        ASSERT_EQ(sceKernelTriggerUserEvent(eq, 7, reinterpret_cast<void*>(0x70)), 0);
        KelTest::GuardedPage page{
            [this] { sceKernelTriggerUserEvent(eq, 8, reinterpret_cast<void*>(0x80)); }};
        page.Guard();
        auto* ev = page.At<OrbisKernelEvent>(64);
        int out = -1;
        ASSERT_EQ(sceKernelWaitEqueue(eq, ev, 2, &out, timeout), 0);
        EXPECT_TRUE(page.Faulted());
        EXPECT_TRUE(page.ServedInTime());
        ASSERT_EQ(out, 1);
        EXPECT_EQ(ev[0].ident, 7u);
        EXPECT_EQ(ev[0].udata, reinterpret_cast<void*>(0x70));
        // The trigger served inside the fault is there for the next wait.
        std::array<OrbisKernelEvent, 2> next{};
        ASSERT_EQ(Poll(next.data(), 2), 1);
        EXPECT_EQ(next[0].ident, 8u);
    }
}

TEST_F(EqueueTest, TriggerWakesBlockedWaiter) {
    ASSERT_EQ(sceKernelAddUserEventEdge(eq, 9), 0);
    auto waiter = std::async(std::launch::async, [this] {
        OrbisKernelEvent ev{};
        int out = 0;
        const s32 rc = sceKernelWaitEqueue(eq, &ev, 1, &out, nullptr);
        return std::make_pair(rc, ev.ident);
    });
    ASSERT_TRUE(WaiterInside(eq));
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 9, nullptr), 0);
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    const auto [rc, ident] = waiter.get();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ident, 9u);
}

// Whole milliseconds since `start`, rounded up: the most periods of 1 ms that can have elapsed.
u64 MsSince(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<u64>(std::chrono::ceil<std::chrono::milliseconds>(elapsed).count());
}

TEST_F(EqueueTest, TimerCountsPeriodsSinceLastDelivery) {
    int tag = 0;
    const auto added = std::chrono::steady_clock::now();
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 4, 1500, &tag), 0); // runs at 1 ms
    std::this_thread::sleep_for(12ms);
    // The timer thread may not have run yet on a loaded machine: wait for it rather than poll.
    OrbisKernelEvent ev{};
    u32 first_timeout = 5'000'000;
    int first_out = 0;
    ASSERT_EQ(sceKernelWaitEqueue(eq, &ev, 1, &first_out, &first_timeout), 0);
    ASSERT_EQ(first_out, 1);
    const u64 first = ev.data;
    EXPECT_LE(first, MsSince(added));
    EXPECT_EQ(ev.filter, static_cast<s16>(EventFilter::Timer));
    EXPECT_EQ(ev.udata, &tag);
    EXPECT_GE(first, 3u);
    // Delivery restarts the count; the timer keeps running. A timer thread that fell behind may
    // catch up on several periods at once, so the bound is on both counts together: periods
    // counted again after the first delivery would push the sum past the time elapsed.
    u32 timeout = 500'000;
    int out = 0;
    ASSERT_EQ(sceKernelWaitEqueue(eq, &ev, 1, &out, &timeout), 0);
    EXPECT_GE(ev.data, 1u);
    EXPECT_LE(first + ev.data, MsSince(added) + 1);
    EXPECT_EQ(sceKernelDeleteTimerEvent(eq, 4), 0);
    EXPECT_EQ(sceKernelDeleteTimerEvent(eq, 4), ORBIS_KERNEL_ERROR_ENOENT);
}

TEST_F(EqueueTest, TimerBelowOneMillisecondDoesNotSpin) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 1, 300, nullptr), 0);
    std::this_thread::sleep_for(10ms);
    OrbisKernelEvent ev{};
    ASSERT_EQ(WaitForTimer(&ev, 1), 1);
    // A zero period would re-fire without pause, thousands of times in 10 ms.
    EXPECT_GE(ev.data, 1u);
    EXPECT_LE(ev.data, MsSince(start));
}

TEST_F(EqueueTest, HrTimersShortAreSmallLongAreOneShot) {
    OrbisKernelTimespec one_ms{0, 1'000'000};
    OrbisKernelTimespec two_ms{0, 2'000'000};
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 1, &two_ms, nullptr), 0);
    OrbisKernelEvent ev{};
    ASSERT_EQ(WaitForTimer(&ev, 1), 1);
    EXPECT_EQ(ev.ident, 1u);
    EXPECT_EQ(ev.filter, static_cast<s16>(EventFilter::HrTimer));
    EXPECT_EQ(ev.data, 1u);
    // One-shot: gone after delivery.
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(eq, 1), ORBIS_KERNEL_ERROR_ENOENT);

    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 2, &two_ms, nullptr), 0);
    // The timer runs from when it is added, so the wait is timed from before that.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 3, &one_ms, nullptr), 0);
    // While a small timer exists, regular HR timers cannot be deleted by id.
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(eq, 2), ORBIS_KERNEL_ERROR_ENOENT);
    u32 timeout = 1'000'000;
    int out = 0;
    ASSERT_EQ(sceKernelWaitEqueue(eq, &ev, 1, &out, &timeout), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(ev.ident, 3u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900us);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(eq, 2), 0);
}

TEST_F(EqueueTest, KeventAddsTriggersAndReportsErrors) {
    s32 guest_errno = 0;
    static s32* errno_slot;
    errno_slot = &guest_errno;
    SetErrnoLocation([] { return errno_slot; });
    int tag = 0;
    OrbisKernelEvent change{
        7, static_cast<s16>(EventFilter::User), EventFlags::Add, 0x01000000, 0, &tag};
    std::array<OrbisKernelEvent, 2> out{};
    OrbisKernelTimespec zero{0, 0};
    EXPECT_EQ(posix_kevent(static_cast<int>(eq), &change, 1, out.data(), 2, &zero), 1);
    EXPECT_EQ(out[0].ident, 7u);
    EXPECT_EQ(out[0].udata, &tag);

    OrbisKernelEvent del{8, static_cast<s16>(EventFilter::User), EventFlags::Delete, 0, 0, nullptr};
    EXPECT_EQ(posix_kevent(static_cast<int>(eq), &del, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(guest_errno, 2);
    EXPECT_EQ(posix_kevent(0x7777, nullptr, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(guest_errno, 9);
    SetErrnoLocation(nullptr);
}

TEST_F(EqueueTest, KeventRefusesAnHrTimerPeriodOutsideGuestMemory) {
    s32 guest_errno = 0;
    static s32* errno_slot;
    errno_slot = &guest_errno;
    SetErrnoLocation([] { return errno_slot; });
    // A period record in announced guest memory arms the timer from a copy taken at the call.
    static OrbisKernelBintime period{0, 1LL << 62}; // a quarter second
    KelTest::HostMappings::Get().Record(
        reinterpret_cast<VAddr>(&period), sizeof(period), reinterpret_cast<u8*>(&period));
    for (const u64 data : {u64{0x10}, u64{0xFFFF'FFFF'FFFF'FFF0}, u64{0}}) {
        OrbisKernelEvent change{5, static_cast<s16>(EventFilter::HrTimer), EventFlags::Add, 0, data,
                                nullptr};
        guest_errno = 0;
        EXPECT_EQ(posix_kevent(static_cast<int>(eq), &change, 1, nullptr, 0, nullptr), -1);
        EXPECT_EQ(guest_errno, 22);
    }
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(eq, 5), ORBIS_KERNEL_ERROR_ENOENT);

    OrbisKernelEvent change{6, static_cast<s16>(EventFilter::HrTimer), EventFlags::Add, 0,
                            reinterpret_cast<u64>(&period), nullptr};
    EXPECT_EQ(posix_kevent(static_cast<int>(eq), &change, 1, nullptr, 0, nullptr), 0);
    period.sec = 1000; // too late to matter
    std::array<OrbisKernelEvent, 1> out{};
    OrbisKernelTimespec five_s{5, 0};
    EXPECT_EQ(posix_kevent(static_cast<int>(eq), nullptr, 0, out.data(), 1, &five_s), 1);
    EXPECT_EQ(out[0].ident, 6u);
    EXPECT_EQ(sceKernelAddHRTimerEvent(eq, 7, nullptr, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    SetErrnoLocation(nullptr);
}

TEST_F(EqueueTest, VideoOutTriggerCountSaturates) {
    auto queue = GetEqueue(eq);
    EqueueEvent e;
    e.event = {6, static_cast<s16>(EventFilter::VideoOut), EventFlags::Add, 0, 0, nullptr};
    ASSERT_TRUE(queue->AddEvent(e));
    const u64 hint = (u64{0x1234} << 16) | 6;
    for (int i = 0; i < 20; ++i) {
        queue->TriggerEvent(6, EventFilter::VideoOut, reinterpret_cast<void*>(hint));
    }
    OrbisKernelEvent ev{};
    ASSERT_EQ(Poll(&ev, 1), 1);
    EXPECT_EQ(ev.data >> 16, 0x1234u);
    EXPECT_EQ((ev.data >> 12) & 0xF, 15u);
    // A hint for another event id marks it triggered without touching its data.
    queue->TriggerEvent(6, EventFilter::VideoOut, reinterpret_cast<void*>(u64{7}));
    ASSERT_EQ(Poll(&ev, 1), 1);
    EXPECT_EQ(ev.data, 0u);
}

TEST_F(EqueueTest, ReAddKeepsEntryAndChangesUdataOnly) {
    auto queue = GetEqueue(eq);
    int a = 0;
    int b = 0;
    ASSERT_EQ(sceKernelAddUserEvent(eq, 1), 0);
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 1, &a), 0);
    EqueueEvent again;
    again.event = {1, static_cast<s16>(EventFilter::User), EventFlags::Add, 0, 0, &b};
    EXPECT_TRUE(queue->AddEvent(again));
    OrbisKernelEvent ev{};
    ASSERT_EQ(Poll(&ev, 1), 1);
    EXPECT_EQ(ev.udata, &b);
    std::scoped_lock lock{queue->m_mutex};
    EXPECT_EQ(queue->m_events.size(), 1u);
}

// Deleting a queue must not leave a waiter, a timer or an interrupt handler with a dangling queue.
TEST(EqueueDeletion, WaiterWakesWithBadHandle) {
    s64 eq = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&eq, "doomed"), 0);
    ASSERT_EQ(sceKernelAddUserEvent(eq, 1), 0);
    // Detached, so that a waiter that never wakes fails the test instead of hanging it.
    auto result = std::make_shared<std::promise<std::pair<s32, int>>>();
    auto done = result->get_future();
    std::thread{[eq, result] {
        OrbisKernelEvent ev{};
        int out = -1;
        const s32 rc = sceKernelWaitEqueue(eq, &ev, 1, &out, nullptr);
        result->set_value({rc, out});
    }}.detach();
    // Deleted only once the waiter is inside its wait, which the deletion must end.
    ASSERT_TRUE(WaiterInside(eq));
    ASSERT_EQ(sceKernelDeleteEqueue(eq), 0);
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    const auto [rc, out] = done.get();
    EXPECT_EQ(rc, ORBIS_KERNEL_ERROR_EBADF);
    EXPECT_EQ(out, 0);
}

// The process ends while timers keep firing: the service thread, never joined, may be looking
// its queue up while the exit runs the destructors of the library's state.
TEST(EqueueExitDeathTest, ExitWhileTimersFireEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StartTimerService();
            // Many queues, so that some timer is likely due while the exit runs.
            s64 eq = 0;
            for (int i = 0; i < 64; ++i) {
                if (sceKernelCreateEqueue(&eq, "exiting") != 0 ||
                    sceKernelAddTimerEvent(eq, 1, 1000, nullptr) != 0) {
                    std::_Exit(3);
                }
            }
            OrbisKernelEvent ev{};
            int out = 0;
            u32 timeout = 5'000'000;
            if (sceKernelWaitEqueue(eq, &ev, 1, &out, &timeout) != 0 || out != 1) {
                std::_Exit(4);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EqueueDeletion, PendingTimersAndInterruptHandlersAreDropped) {
    StartTimerService();
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    for (int round = 0; round < 20; ++round) {
        s64 eq = 0;
        ASSERT_EQ(sceKernelCreateEqueue(&eq, "doomed"), 0);
        ASSERT_EQ(sceKernelAddTimerEvent(eq, 1, 1000, nullptr), 0);
        OrbisKernelTimespec ts{0, 2'000'000};
        ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 2, &ts, nullptr), 0);
        auto queue = GetEqueue(eq);
        EqueueEvent gfx;
        gfx.event = {64,     static_cast<s16>(EventFilter::GraphicsCore), EventFlags::Add, 0, 0,
                     nullptr};
        ASSERT_TRUE(queue->AddEvent(gfx));
        // The handler reaches the queue by handle, as the driver's does.
        irq->Register(
            Platform::InterruptId::GfxEop,
            [eq](Platform::InterruptId id) {
                if (auto q = GetEqueue(eq)) {
                    q->TriggerEvent(static_cast<u64>(id), EventFilter::GraphicsCore, nullptr);
                }
            },
            queue.get());
        void* const key = queue.get();
        queue.reset();
        std::this_thread::sleep_for(1ms);
        ASSERT_EQ(sceKernelDeleteEqueue(eq), 0);
        irq->Signal(Platform::InterruptId::GfxEop);
        EXPECT_EQ(GetEqueue(eq), nullptr);
        // The handler left with the queue, so a new queue at the same address can register.
        kel::assert_throws = true;
        EXPECT_NO_THROW(irq->Register(
            Platform::InterruptId::GfxEop, [](auto) {}, key));
        kel::assert_throws = false;
        irq->Unregister(Platform::InterruptId::GfxEop, key);
    }
    // Timers of deleted queues only log their cancellation.
    std::this_thread::sleep_for(5ms);
}

} // namespace
} // namespace Libraries::Kernel
