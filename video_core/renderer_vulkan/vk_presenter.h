#pragma once

// Least presenter: keeps the frames VideoOut prepares and counts what it is asked to show, so
// the flip path runs end to end before real presentation exists. Nothing reaches the window. It
// builds the device, the draw scheduler with its runtime, and the rasterizer the command
// processor records through.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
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

struct Frame {
    u64 address{}; // guest address of the display buffer; 0 for a blank frame
    bool blank{};
    u64 presented{}; // times handed to Present
};

class Presenter {
public:
    struct Swapchain {
        bool supports_hdr{};
        bool hdr{};
        void SetHDR(bool enable) {
            hdr = enable;
        }
    };

    Presenter(Frontend::WindowSDL* window, AmdGpu::Liverpool* liverpool);
    // Finishes the GPU work of its schedulers, then destroys the rasterizer.
    ~Presenter();

    // A display buffer the game registered, announced on the command-processor thread: the
    // rasterizer's texture cache takes it as a video-out surface before its first flip.
    void RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup& group,
                               u64 address);

    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& /*attribute*/,
                        u64 address) {
        return NewFrame(address, false);
    }
    Frame* PrepareBlankFrame(bool /*on_present_thread*/) {
        return NewFrame(0, true);
    }
    Frame* PrepareLastFrame() {
        std::scoped_lock lock{mutex};
        return last;
    }
    void Present(Frame* frame, bool /*is_reusing_frame*/, bool is_game_frame) {
        std::scoped_lock lock{mutex};
        ++frame->presented;
        last = frame;
        ++presents;
        if (is_game_frame) {
            ++game_presents;
        }
    }

    u64 Presents() {
        std::scoped_lock lock{mutex};
        return presents;
    }
    u64 GamePresents() {
        std::scoped_lock lock{mutex};
        return game_presents;
    }

    std::vector<u64> vo_buffers_addr;
    Swapchain swapchain;
    HostPasses::PostProcessingSettings pp_settings;

private:
    // Far more frames are kept than can be queued or pending, so pointers handed out stay valid
    // until they are presented.
    static constexpr std::size_t FramesKept = 1024;

    Frame* NewFrame(u64 address, bool blank) {
        std::scoped_lock lock{mutex};
        frames.push_back(std::make_unique<Frame>(Frame{address, blank, 0}));
        if (frames.size() > FramesKept) {
            if (frames.front().get() == last) {
                last = nullptr;
            }
            frames.pop_front();
        }
        return frames.back().get();
    }

    // The device objects; defined with the library's renderer, empty in tests that bring a
    // recording rasterizer.
    struct Renderer;
    std::unique_ptr<Renderer> renderer;

    std::mutex mutex;
    std::deque<std::unique_ptr<Frame>> frames;
    Frame* last{};
    u64 presents{};
    u64 game_presents{};
};

} // namespace Vulkan

