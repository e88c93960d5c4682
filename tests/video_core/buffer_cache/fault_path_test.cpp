// The signal side of a guest fault allocates nothing and takes no lock: the work runs on the
// hand-off's workers while the faulting thread sleeps on its slot.
#include <signal.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/signal_dispatch.h"
#include "tests/video_core/buffer_cache/coherence_fixture.h"
#include "tests/video_core/buffer_cache/unsafe_call_probe.h"

namespace coherence_test {
namespace {

Core::SignalDispatch* g_dispatch = nullptr;
struct sigaction g_previous {};

// Stands where the runtime program's handler stands: everything between its entry and its exit
// is watched.
void WatchedHandler(int signal, siginfo_t* info, void* context) {
    bool handled = false;
    {
        UnsafeCallWatch watch;
        handled = g_dispatch->DispatchAccessViolation(context, info->si_addr);
    }
    if (!handled) {
        g_previous.sa_sigaction(signal, info, context);
    }
}

class FaultPathTest : public CoherenceTest {
protected:
    void SetUp() override {
        CoherenceTest::SetUp();
        g_dispatch = Common::Singleton<Core::SignalDispatch>::Instance();
        struct sigaction action {};
        action.sa_sigaction = WatchedHandler;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGSEGV, &action, &g_previous), 0);
    }
    void TearDown() override {
        sigaction(SIGSEGV, &g_previous, nullptr);
        CoherenceTest::TearDown();
    }
};

// Without this the test below could pass with the probe unlinked.
TEST_F(FaultPathTest, TheProbeCountsAllocationsAndLocksInAWatchedSection) {
    const u64 before = UnsafeCalls();
    {
        UnsafeCallWatch watch;
        void* volatile block = std::malloc(64);
        std::free(block);
        std::mutex mutex;
        mutex.lock();
        mutex.unlock();
    }
    EXPECT_EQ(UnsafeCalls() - before, 3u);
}

TEST_F(FaultPathTest, ServedFaultsAllocateAndLockNothingOnTheFaultingThread) {
    const VAddr read_page = kGuestBase + 4 * kPage;
    const VAddr write_page = kGuestBase + 8 * kPage;
    world->GpuWrite(read_page, kPage, 0xab);
    std::memset(world->alias + (write_page - kGuestBase), 0x11, kPage);
    world->Upload(write_page, kPage);
    world->TakeProtects();
    {
        std::scoped_lock lock{world->mutex};
        world->invalidations.clear();
        world->readbacks.clear();
    }

    const u64 before = UnsafeCalls();
    u8 value = 0;
    ASSERT_TRUE(GuardedLoad(Guest(read_page) + 5, value));
    EXPECT_EQ(value, 0xab);
    ASSERT_TRUE(GuardedStore(Guest(write_page) + 7, 0x22));
    EXPECT_EQ(UnsafeCalls() - before, 0u);

    // The faults were really served: GPU bytes read back, the written page handed back to the CPU.
    EXPECT_EQ(world->alias[write_page - kGuestBase + 7], 0x22);
    EXPECT_TRUE(world->tracker->IsRegionCpuModified(write_page, kPage));
    std::scoped_lock lock{world->mutex};
    EXPECT_EQ(world->readbacks, (std::vector<MemoryCall>{{read_page + 5, 8}}));
    EXPECT_EQ(world->invalidations, (std::vector<MemoryCall>{{write_page + 7, 8}}));
}

} // namespace
} // namespace coherence_test
