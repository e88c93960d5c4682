#pragma once
// A buffer cache on the test device over the guest mapping: the page manager
// routes guest faults through a rasterizer that forwards to the cache, and a
// test command processor stands for the thread that owns the cache.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/video_core/buffer_cache/guest_mapping.h"
#include "tests/video_core/renderer_vulkan/sched_fixture.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace coherence_test {

// The command processor of the tests: one thread owns the cache; other threads
// post work to it and wait while it services its queue.
class TestCp {
public:
    static void SetOwner(std::thread::id id);
    static bool IsOwner();
    // Runs `func` on the owner and returns when it has run.
    static void Post(const std::function<void()>& func);
    // Runs the posted work; the owner calls it from its loop.
    static void Service();
    // Waits until work is posted or `timeout_ms` passed, then services it.
    static void ServiceFor(int timeout_ms);
};

class CacheTest : public Vulkan::Test::SchedTest {
protected:
    CacheTest();
    ~CacheTest() override;
    void SetUp() override;
    void TearDown() override;

    // The arena kind the cache is built with; none takes the best the device offers. A test
    // of a kind the device lacks is skipped.
    virtual std::optional<VideoCore::ArenaBacking> ChosenArenaKind() const {
        return std::nullopt;
    }

    u8* Guest(VAddr address) const {
        return mapping->guest + (address - kGuestBase);
    }
    u8* Alias(VAddr address) const {
        return mapping->alias + (address - kGuestBase);
    }
    // The bytes `buffer` holds at [offset, offset + size), after all recorded work.
    std::vector<u8> Download(const VideoCore::Buffer* buffer, u64 offset, u64 size);
    // What the GPU does for a written binding: the lookup, then a fill.
    void GpuFill(VAddr address, u32 size, u32 value);
    // A compute dispatch that writes word i of the bound range as i * 3.
    void ComputeWrite(VAddr address, u32 words);

    std::unique_ptr<GuestMapping> mapping;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    std::unique_ptr<VideoCore::PageManager> page_manager;
    std::unique_ptr<VideoCore::BufferCache> cache;

private:
    struct ComputeFill;
    std::unique_ptr<ComputeFill> compute;
};

} // namespace coherence_test
