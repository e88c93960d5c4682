#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/memory.h"
#include "core/platform.h"
#include "tests/tools/pm4/pm4_builder.h"
#include "tests/video_core/amdgpu/recording_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace AmdGpu::Test {

inline u32 Words(const Pm4Test::Pm4Builder& b) {
    return static_cast<u32>(b.Span().size());
}

// A real anonymous mapping announced to the memory bridge at its own address, as the runtime maps
// guest memory. It lies below 2^40 like all guest memory, since some packets carry only 40 address
// bits.
class GuestMemory {
public:
    explicit GuestMemory(size_t size_) : size{size_} {
        // Sanitizer shadow memory can own the upper window; the low 2 GiB is the fallback. The
        // upper window starts between two 2^34 boundaries: a packet with a 40-bit address field
        // names a host heap block by its low 40 bits, and sanitizer heaps hand out their first
        // blocks at the starts of regions aligned to 2^34, whose low bits would be guest memory.
        void* ptr = MAP_FAILED;
        for (const auto& [lo, hi] : {std::pair{(u64{1} << 38) + (u64{1} << 33), u64{1} << 39},
                                    std::pair{u64{0x10000000}, u64{0x70000000}}}) {
            for (u64 hint = lo; ptr == MAP_FAILED && hint < hi; hint += size) {
                ptr = mmap(reinterpret_cast<void*>(hint), size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            }
        }
        EXPECT_NE(ptr, MAP_FAILED);
        base = static_cast<u8*>(ptr);
        KelTest::HostMappings::Get().Record(reinterpret_cast<VAddr>(base), size, base);
    }
    ~GuestMemory() {
        // The range stays announced: the bridge never forgets a mapping, and every test maps anew.
        munmap(base, size);
    }
    template <typename T = u32>
    T* At(size_t offset) {
        return reinterpret_cast<T*>(base + offset);
    }
    VAddr Address(size_t offset) const {
        return reinterpret_cast<VAddr>(base + offset);
    }
    u32 Load32(size_t offset) {
        return reinterpret_cast<std::atomic<u32>*>(base + offset)->load();
    }
    // Copies the words of `b` to `offset` and returns where they now are: indirect buffers lie in
    // guest memory, as the game's do.
    const u32* Place(size_t offset, const Pm4Test::Pm4Builder& b) {
        std::memcpy(base + offset, b.Span().data(), b.Span().size_bytes());
        return reinterpret_cast<const u32*>(base + offset);
    }
    u64 Load64(size_t offset) {
        return reinterpret_cast<std::atomic<u64>*>(base + offset)->load();
    }
    void Store32(size_t offset, u32 value) {
        reinterpret_cast<std::atomic<u32>*>(base + offset)->store(value);
    }
    void Store64(size_t offset, u64 value) {
        reinterpret_cast<std::atomic<u64>*>(base + offset)->store(value);
    }

private:
    u8* base{};
    size_t size;
};

// Performance-counter fences convert with the runtime's counter frequency; the tests stand in for
// the runtime with a fixed one, and for its record of guest mappings with the tests' own.
inline u64 TestTscFrequency() {
    return 2'000'000'000;
}
inline void UseTestTscFrequency() {
    KelGpuCallbacks host{};
    host.tsc_frequency = TestTscFrequency;
    KelTest::HostMappings::Install(host);
}

inline bool WaitUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class CommandProcessorTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Created once here, before any command-processor thread can race the first use.
        Common::Singleton<Platform::IrqController>::Instance();
        Common::Singleton<Core::MemoryManager>::Instance();
        UseTestTscFrequency();
    }

    void SetUp() override {
        auto& rec = Vulkan::Recording();
        std::scoped_lock lock{rec.mutex};
        rec.calls.clear();
        rec.deferred.clear();
        rec.write_brackets.clear();
        rec.pending_labels.clear();
        rec.draw_consume = 0;
        rec.accept_batch = false;
        rec.defer_fences = false;
        rec.host_markers = false;
        rec.occlusion = Vulkan::OcclusionDumpResult::Emulated;
        rec.watch_reg = 0xA000;
        auto* irq = Common::Singleton<Platform::IrqController>::Instance();
        irq->Register(Platform::InterruptId::GfxEop, [this](auto) { ++eop_irqs; }, this);
        irq->Register(Platform::InterruptId::GfxFlip, [this](auto) { ++flip_irqs; }, this);
        irq->Register(Platform::InterruptId::GpuIdle, [this](auto) { ++idle_irqs; }, this);
    }

    void TearDown() override {
        // The thread stops first, so nothing reads the rasterizer while it goes away.
        cp.reset();
        raster.reset();
        auto* irq = Common::Singleton<Platform::IrqController>::Instance();
        irq->Unregister(Platform::InterruptId::GfxEop, this);
        irq->Unregister(Platform::InterruptId::GfxFlip, this);
        irq->Unregister(Platform::InterruptId::GpuIdle, this);
    }

    // Waits until the walks have given the thread up `n` more times since `since` (a value of
    // Recording().suspensions): a walk that suspends more than once is blocked in its wait.
    static bool WaitSuspended(u64 since, u64 n = 2) {
        return WaitUntil([&] { return Vulkan::Recording().suspensions.load() >= since + n; });
    }

    void AttachRasterizer() {
        raster = std::make_unique<Vulkan::Rasterizer>(Vulkan::Rasterizer::Device{}, cp.get());
    }

    // Submits and waits until the command processor has finished every submission so far.
    void Run(std::span<const u32> dcb, std::span<const u32> ccb = {}) {
        Submit(dcb, ccb);
        ASSERT_TRUE(WaitIdle());
    }
    void Submit(std::span<const u32> dcb, std::span<const u32> ccb = {}) {
        cp->SubmitGfx(dcb, ccb);
        ++submitted;
    }
    bool WaitIdle() {
        return WaitUntil([this] { return cp->submits_completed.load() == submitted; });
    }

    std::unique_ptr<Liverpool> cp = std::make_unique<Liverpool>();
    std::unique_ptr<Vulkan::Rasterizer> raster;
    GuestMemory mem{1 << 20};
    u64 submitted{};
    std::atomic<u32> eop_irqs{};
    std::atomic<u32> flip_irqs{};
    std::atomic<u32> idle_irqs{};
};

} // namespace AmdGpu::Test
