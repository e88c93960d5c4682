#pragma once

// The presenter's frame pool and the presentation of its frames: frames are taken by the
// preparing threads, drawn into by them, shown inside the overlay on the swapchain image by the
// present thread and given back, oldest-presented first.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <imgui.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Frontend {
class WindowSDL;
}

namespace Vulkan {

class Instance;
class Scheduler;
class Swapchain;
struct Allocation;

// One presentable image.
struct Frame {
    u32 width{};
    u32 height{};
    Allocation* allocation{};
    vk::Image image{};
    vk::ImageView image_view{};
    // Signalled when the presentation that last used the frame has completed.
    vk::Fence present_done{};
    // Timeline of the scheduler that drew the frame, and the value at which it is complete.
    vk::Semaphore ready_semaphore{};
    u64 ready_tick{};
    bool is_hdr{};
    u8 id{};
    ImTextureID imgui_texture{};
};

class FramePresentation {
public:
    FramePresentation(const Instance& instance, const Frontend::WindowSDL& window,
                      Swapchain& swapchain, Scheduler& present_scheduler,
                      Scheduler& flip_scheduler);
    ~FramePresentation();

    FramePresentation(const FramePresentation&) = delete;
    FramePresentation& operator=(const FramePresentation&) = delete;

    // A free frame of the wanted size; blocks until presentation gives one back. The frame
    // presented last is not free until a newer one has been presented.
    Frame* GetRenderFrame();
    void RecreateFrame(Frame* frame, u32 width, u32 height);
    // A frame cleared to black, drawn on `scheduler`.
    Frame* PrepareBlankFrame(Scheduler& scheduler);
    // The frame presented last, made presentable again; null before the first presentation.
    Frame* PrepareLastFrame();
    void Present(Frame* frame, bool is_reusing_frame, bool is_game_frame);

    // Frames are drawn anew each time: the barrier that readies one for drawing discards what
    // its image held.
    static void RecordDiscard(vk::CommandBuffer cmdbuf, vk::Image image);

    // Sets the wanted frame size from an available area at the game's ratio.
    void SetExpectedGameSize(s32 width, s32 height);
    void SetExpectedRatio(float ratio) {
        expected_ratio.store(ratio, std::memory_order_relaxed);
    }
    u32 ExpectedWidth() const {
        return expected_frame_width.load(std::memory_order_relaxed);
    }
    u32 ExpectedHeight() const {
        return expected_frame_height.load(std::memory_order_relaxed);
    }
    u32 PoolSize() const {
        return static_cast<u32>(present_frames.size());
    }

private:
    void WaitForFrame(Frame* frame);
    void ReturnFrame(Frame* frame);
    void KeepAsLastFrame(Frame* frame);
    void DrawGameWindow(const Frame& frame);
    void RecreateSwapchain();

    std::atomic<float> expected_ratio{16.0f / 9.0f};
    std::atomic<u32> expected_frame_width{1920};
    std::atomic<u32> expected_frame_height{1080};
    const Instance& instance;
    const Frontend::WindowSDL& window;
    Swapchain& swapchain;
    Scheduler& present_scheduler;
    Scheduler& flip_scheduler;
    std::vector<Frame> present_frames;
    std::deque<Frame*> free_queue;
    Frame* last_submit_frame{};
    std::mutex free_mutex;
    std::condition_variable free_cv;
};

} // namespace Vulkan
