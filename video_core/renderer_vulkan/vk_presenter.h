#pragma once

// The renderer's root: the device, the schedulers presentation records on, the swapchain, the
// rasterizer with its texture cache, and the frame pool. Each flip of a display buffer becomes a
// frame: the buffer's cached image is brought up to date and post-processed into a frame of the
// window's fitted size, which the present thread then shows inside the overlay.

#include <atomic>
#include <memory>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/host_passes/pp_settings.h"

namespace Frontend {
class WindowSDL;
}
namespace AmdGpu {
class Liverpool;
}
namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}

namespace Vulkan {

struct Frame;
class Instance;
class Rasterizer;

class Presenter {
public:
    // The device of the game window, for a presenter on that window.
    static std::shared_ptr<const Instance> CreateDevice(Frontend::WindowSDL* window);

    // Presents into `window` on `instance`, which it keeps alive until its own work there ends.
    Presenter(Frontend::WindowSDL* window, AmdGpu::Liverpool* liverpool,
              std::shared_ptr<const Instance> instance);
    // Finishes the GPU work of its schedulers, then destroys the frames and the rasterizer.
    ~Presenter();

    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    // A display buffer the game registered, announced on the command-processor thread: the
    // rasterizer's texture cache takes it as a video-out surface before its first flip.
    void RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup& group,
                               u64 address);
    void RegisterVideoOutSurface(u64 address) {
        vo_buffers_addr.push_back(address);
    }

    // On the command-processor thread, once per flip of a registered buffer.
    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                        u64 cpu_address);
    // A frame cleared to black; `present_thread` picks the present thread's scheduler.
    Frame* PrepareBlankFrame(bool present_thread);
    // The frame presented last, made presentable again; null before the first presentation.
    Frame* PrepareLastFrame();
    // On the present thread.
    void Present(Frame* frame, bool is_reusing_frame, bool is_game_frame);

    // Waits for the GPU work of presentation; only once the present thread has stopped.
    void FinishPresentation();

    HostPasses::PostProcessingSettings& GetPPSettingsRef() {
        return pp_settings;
    }
    bool IsHDRSupported() const;
    void SetHDR(bool enable);

    // Null for a presenter without a device.
    Rasterizer* GetRasterizer();

    // Presentations asked for, and those of them that showed a new game frame.
    u64 Presents() const {
        return presents.load(std::memory_order_relaxed);
    }
    u64 GamePresents() const {
        return game_presents.load(std::memory_order_relaxed);
    }

    std::vector<u64> vo_buffers_addr;

private:
    void CountPresent(bool is_reusing_frame, bool is_game_frame) {
        presents.fetch_add(1, std::memory_order_relaxed);
        if (is_game_frame && !is_reusing_frame) {
            game_presents.fetch_add(1, std::memory_order_relaxed);
        }
    }

    HostPasses::PostProcessingSettings pp_settings;
    std::atomic<u64> presents{};
    std::atomic<u64> game_presents{};

    // Everything that needs the device, defined beside the constructor.
    struct Renderer;
    std::unique_ptr<Renderer> renderer;
};

} // namespace Vulkan
