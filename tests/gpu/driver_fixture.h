#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/memory.h"
#include "core/platform.h"
#include "gpu/gnm/gnm_driver.h"
#include "gpu/videoout/video_out_driver.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_presenter.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace DriverTest {

inline bool WaitUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The command processor, a presenter without a device and the video-out driver, as the library's
// start-up creates them; host memory stands in for guest memory at the same addresses.
class DriverFixture : public testing::Test {
protected:
    static void SetUpTestSuite() {
        Common::Singleton<Platform::IrqController>::Instance();
        Common::Singleton<Core::MemoryManager>::Instance();
        Libraries::Kernel::StartTimerService();
    }

    void SetUp() override {
        using namespace Libraries;
        GnmDriver::liverpool = std::make_unique<AmdGpu::Liverpool>();
        GnmDriver::presenter =
            std::make_unique<Vulkan::Presenter>(nullptr, GnmDriver::liverpool.get(), nullptr);
        VideoOut::driver = std::make_unique<VideoOut::VideoOutDriver>(1920, 1080);
        GnmDriver::ResetSubmissionState();
        ASSERT_EQ(Kernel::sceKernelCreateEqueue(&eq, "driver test"), 0);
    }

    void TearDown() override {
        using namespace Libraries;
        Kernel::sceKernelDeleteEqueue(eq);
        // The command-processor thread stops first: posted flips must not outlive the driver.
        GnmDriver::liverpool.reset();
        VideoOut::driver.reset();
        GnmDriver::presenter.reset();
    }

    // Lets the command processor write `size` bytes at `p` as guest memory.
    static void MapHost(const void* p, u64 size) {
        auto* host = reinterpret_cast<u8*>(const_cast<void*>(p));
        KelTest::HostMappings::Get().Record(reinterpret_cast<VAddr>(host), size, host);
    }

    int WaitEvent(Libraries::Kernel::OrbisKernelEvent* ev, u32 timeout_us = 2'000'000) {
        int out = 0;
        Libraries::Kernel::sceKernelWaitEqueue(eq, ev, 1, &out, &timeout_us);
        return out;
    }

    s64 eq{};
};

} // namespace DriverTest
