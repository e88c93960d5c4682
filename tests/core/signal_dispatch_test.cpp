#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

#include "core/signal_dispatch.h"

namespace Core {
namespace {

using namespace std::chrono_literals;

std::vector<int> order;

template <int N, bool Handles>
bool Record(void*, void*) {
    order.push_back(N);
    return Handles;
}

TEST(SignalDispatchTest, HandlersRunInPriorityOrderUntilOneHandlesTheFault) {
    SignalDispatch dispatch;
    EXPECT_FALSE(dispatch.DispatchAccessViolation(nullptr, nullptr));
    dispatch.RegisterAccessViolationHandler(Record<3, true>, 30);
    dispatch.RegisterAccessViolationHandler(Record<1, false>, 10);
    dispatch.RegisterAccessViolationHandler(Record<9, true>, 10); // priority taken: ignored
    dispatch.RegisterAccessViolationHandler(Record<2, false>, 20);
    dispatch.RegisterAccessViolationHandler(Record<4, true>, 40);
    order.clear();
    EXPECT_TRUE(dispatch.DispatchAccessViolation(nullptr, nullptr));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SignalDispatchTest, RegistrationsBeyondTheCapacityAreIgnored) {
    SignalDispatch dispatch;
    for (u32 i = 0; i < SignalDispatch::MaxHandlers + 4; ++i) {
        dispatch.RegisterAccessViolationHandler(Record<0, false>, i);
    }
    order.clear();
    EXPECT_FALSE(dispatch.DispatchAccessViolation(nullptr, nullptr));
    EXPECT_EQ(order.size(), SignalDispatch::MaxHandlers);
}

SignalDispatch* g_dispatch;
std::atomic<u32> g_dispatched{0};

bool Quiet(void*, void*) {
    return false;
}

void DispatchFromSignal(int) {
    g_dispatch->DispatchAccessViolation(nullptr, nullptr);
    g_dispatched.fetch_add(1);
}

// A fault taken by a thread in the middle of registering a handler runs the dispatch on that same
// thread, inside the registration; the dispatch must not wait for anything registration holds.
TEST(SignalDispatchTest, DispatchInsideASignalNeverWaitsForARegistration) {
    SignalDispatch dispatch;
    g_dispatch = &dispatch;
    g_dispatched = 0;
    struct sigaction action {};
    action.sa_handler = DispatchFromSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<bool> stop{false};
    std::thread registrar{[&] {
        u32 priority = 0;
        while (!stop.load()) {
            // Mostly taken priorities: every call still goes through registration.
            dispatch.RegisterAccessViolationHandler(Quiet, priority++ % 8);
        }
    }};
    constexpr u32 Signals = 20000;
    bool done = true;
    for (u32 sent = 0; sent < Signals; ++sent) {
        pthread_kill(registrar.native_handle(), SIGUSR1);
        // A loaded machine may take long over all of them; a stuck dispatch never finishes one.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (g_dispatched.load() <= sent) {
            if (std::chrono::steady_clock::now() > deadline) {
                done = false;
                break;
            }
            std::this_thread::yield();
        }
        if (!done) {
            break;
        }
    }
    stop = true;
    if (!done) {
        // The registrar is stuck inside its own signal handler; it cannot be joined.
        registrar.detach();
        FAIL() << "a dispatch inside a signal waited for the registration it interrupted";
    }
    registrar.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(g_dispatched.load(), Signals);
}

} // namespace
} // namespace Core
