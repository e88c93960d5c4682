#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/perf_tuning.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "core/platform.h"
#include "core/signal_dispatch.h"
#include "kel_gpu.h"
#include "tools/gcn/gcn_code.h"
#include "tools/gcn/guest_arrays.h"
#include "tools/gcn/sharps.h"
#include "tools/guest_heap/guest_heap.h"
#include "tools/pm4/pm4_builder.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "module_check.h"
#include "test_device.h"

namespace Vulkan::Test {

using KelTest::GuestHeap;
using KelTest::MapGuestFile;

inline bool WaitUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

template <typename T>
T LoadGuest(const void* at) {
    return reinterpret_cast<const std::atomic<T>*>(at)->load();
}

// Threads per group and BinaryInfo hash of the "cs_groups" shader.
inline constexpr u32 GroupsSize = 64;
inline constexpr u64 GroupsShaderHash = 0x6c0ff5e7;

// The real command processor recording through the device rasterizer on the draw scheduler.
class RasterizerTest : public VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        Common::Singleton<Platform::IrqController>::Instance();
        GuestHeap::Get().Reset();
        // What the library's entry point fixes at start.
        Common::Perf::GetTuning().skip_empty_draws = true;
        scheduler = std::make_unique<Scheduler>(instance(), vk::Queue{}, "graphics");
        runtime = std::make_unique<Runtime>(instance(), *scheduler);
        cp = std::make_unique<AmdGpu::Liverpool>();
        raster = std::make_unique<Rasterizer>(
            Rasterizer::Device{&instance(), scheduler.get(), runtime.get(),
                               ValidatingModuleCheck()},
            cp.get());
        GuestHeap::Get().Announce();
    }
    void TearDown() override {
        // The thread stops first, so nothing records while the rasterizer goes away.
        cp.reset();
        scheduler->Finish();
        raster.reset();
        runtime.reset();
        scheduler.reset();
        VulkanTest::TearDown();
    }

    // The command processor reads the words after the packets a test waits for have run (the
    // rest of the buffer, its end): as a game's command buffer outlives its work, a copy lives
    // until the command processor is gone.
    void Submit(const Pm4Test::Pm4Builder& dcb) {
        const std::span<const u32> words = dcb.Span();
        const std::vector<u32>& kept = submitted_words.emplace_back(words.begin(), words.end());
        cp->SubmitGfx(kept, {});
        ++submitted;
    }
    // Ends the guest frame, which submits what was recorded, and waits until the command
    // processor has made that submission: work without a fence reaches the GPU only then.
    bool EndFrameAndWait() {
        cp->SubmitDone();
        if (!WaitUntil([this] {
                return cp->submits_completed.load() == submitted && !cp->submit_done.load();
            })) {
            return false;
        }
        // The loop ends its pass with the submission before it runs posted work again.
        cp->SendCommand<true>([] {});
        return true;
    }

    // A shader as the guest loads it: its code followed by the binary-info trailer.
    static u8* LoadShader(const std::string& name, u64 hash) {
        const std::vector<u32> words = KelTest::Gcn::WithTrailer(
            KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/" + name + ".bin"), hash);
        u8* block = GuestHeap::Get().Block(words.size() * 4);
        std::memcpy(block, words.data(), words.size() * 4);
        return block;
    }

    // A raw 32-bit buffer descriptor over `bytes` bytes at `at`, as four user-data words.
    static std::array<u32, 4> BufferWords(const void* at, u32 bytes) {
        const AmdGpu::Buffer sharp = KelTest::Gcn::PlainVsharp(
            reinterpret_cast<u64>(at), 0, bytes, AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Uint);
        std::array<u32, 4> words{};
        std::memcpy(words.data(), &sharp, sizeof(sharp));
        return words;
    }

    // The registers and user data of the llc-built "cs_groups" shader, whose threads store
    // 2 * input[i] + `base` into output[i], over `bytes` bytes of both buffers.
    static void ProgramGroups(Pm4Test::Pm4Builder& b, const u8* shader, const void* input,
                              const void* output, u32 bytes, u32 base) {
        // SET_SH_REG offsets; nine user SGPRs (two buffers and the base), then the group id x.
        constexpr u32 NumThreadX = 0x207, PgmLo = 0x20C, PgmRsrc1 = 0x212, UserData = 0x240;
        constexpr u32 Rsrc1 = 0x2f0040;
        constexpr u32 Rsrc2 = (9u << 1) | (1u << 7);
        const u64 pgm = reinterpret_cast<u64>(shader) >> 8;
        const auto in = BufferWords(input, bytes);
        const auto out = BufferWords(output, bytes);
        b.SetShReg(NumThreadX, {GroupsSize, 1, 1})
            .SetShReg(PgmLo, {static_cast<u32>(pgm), static_cast<u32>(pgm >> 32)})
            .SetShReg(PgmRsrc1, {Rsrc1, Rsrc2})
            .SetShReg(UserData, {in[0], in[1], in[2], in[3], out[0], out[1], out[2], out[3], base});
    }

    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<AmdGpu::Liverpool> cp;
    std::unique_ptr<Rasterizer> raster;
    u64 submitted{};
    std::deque<std::vector<u32>> submitted_words;
};

} // namespace Vulkan::Test
