/*
 * Draws the overlay with Dear ImGui and its Vulkan backend into an image cleared to transparent.
 * After Initialize, each frame goes through NewFrame, which measures the time step and opens the
 * ImGui frame, then Render, which adds the frame-rate line and the save, pad and menu screens and
 * records the drawing into the caller's command buffer. Both share unlocked file-level state, so
 * calls must not overlap.
 */
#include "gpu/imgui_display.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "gpu/debug_state.h"
#include "gpu/game_window.h"
#include "gpu/overlay_screens.h"
#include "imgui/renderer/imgui_impl_vulkan.h"
#include "imgui/renderer/texture_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"

DebugStateType::DebugStateImpl DebugStateInstance;

namespace ImGui::Core {

namespace {

using Clock = std::chrono::steady_clock;

// Borrowed from the caller of Initialize; it must stay alive until Shutdown, because NewFrame
// reads its size.
const Frontend::WindowSDL* window = nullptr;
Clock::time_point start_time = Clock::now();
Clock::time_point last_tick;
u32 frames = 0;
u64 capture_tick = 0;
float delta_time = 0.0f;

// Frame-rate sample of the fps line.
bool sampled = false;
Clock::time_point sample_tick;
u64 sample_flips = 0;
double fps = 0.0;
double ms = 0.0;

void CheckVkResult(vk::Result result) {
    std::fprintf(stderr, "ImGui Vulkan error: %d\n", static_cast<int>(result));
}

void DrawFrameRateLine() {
    const Clock::time_point now = Clock::now();
    const u64 flips = DebugStateInstance.flip_count.load(std::memory_order_relaxed);
    if (!sampled) {
        sampled = true;
        sample_tick = now;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sample_tick);
    // The rate is renewed after at least half a second and held in between. With 30 flips in 0.5
    // s, fps becomes 60.0 and ms 16.67; with no flips both are 0, which avoids a division by zero.
    if (elapsed.count() > 499999999) {
        const double seconds = static_cast<double>(elapsed.count()) / 1e9;
        const double d = static_cast<double>(flips - sample_flips);
        fps = d / seconds;
        ms = d == 0.0 ? 0.0 : seconds * 1000.0 / d;
        sample_tick = now;
        sample_flips = flips;
    }
    // Tested after the sampling, so the figures stay current while the line is hidden.
    if (!kel_show_fps.load(std::memory_order_relaxed)) {
        return;
    }
    char text[128];
    std::snprintf(text, sizeof(text), "%.1f FPS  |  %.2f ms\nF9: show/hide", fps, ms);
    ImDrawList* list = ImGui::GetForegroundDrawList();
    const ImVec2 size = ImGui::CalcTextSize(text);
    list->AddRectFilled(ImVec2{16.0f, 16.0f}, ImVec2{16.0f + size.x + 20.0f, 16.0f + size.y + 16.0f},
                        0xBE000000, 5.0f);
    list->AddText(ImVec2{26.0f, 24.0f}, 0xFFFFF5EB, text);
}

} // namespace

void Initialize(const ::Vulkan::Instance& instance, const Frontend::WindowSDL& game_window,
                u32 image_count, vk::Format surface_format) {
    window = &game_window;
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Dear ImGui 1.86 as Debian builds it has no docking; the game image is laid over the main
    // viewport by the presenter instead.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2{static_cast<float>(game_window.GetWidth()),
                            static_cast<float>(game_window.GetHeight())};
    io.Fonts->AddFontDefault();
    kel::save_ui::LoadFonts(io);

    Vulkan::InitInfo info{};
    info.instance = instance.GetInstance();
    info.physical_device = instance.GetPhysicalDevice();
    info.device = instance.GetDevice();
    info.queue_family = instance.GetPresentQueueFamilyIndex();
    info.queue = instance.GetPresentQueue();
    info.image_count = image_count;
    info.min_allocation_size = 0x100000;
    info.color_attachment_format = surface_format;
    info.check_vk_result_fn = CheckVkResult;
    Vulkan::Init(info);
    TextureManager::StartWorker();

    // Restarted here so that the first frame's time step leaves out the set-up above.
    last_tick = Clock::now();
}

ImGuiID NewFrame(bool is_reusing_frame) {
    ++frames;
    const u64 tick = static_cast<u64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_time).count());
    // Logs frames 1, 30 and 120, and otherwise once 15 seconds have passed since the last logged
    // line.
    if (frames == 1 || frames == 30 || frames == 120 || tick - capture_tick > 14999) {
        capture_tick = tick;
        std::printf("GPU_PRESENT frame=%u reused=%d tick_ms=%llu\n", frames,
                    is_reusing_frame ? 1 : 0, static_cast<unsigned long long>(tick));
        std::fflush(stdout);
    }
    const Clock::time_point now = Clock::now();
    // ImGui needs a time step above zero, so two calls within one clock tick still give a
    // microsecond.
    delta_time = std::max(std::chrono::duration<float>(now - last_tick).count(), 0.000001f);
    last_tick = now;

    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = delta_time;
    io.DisplaySize = ImVec2{static_cast<float>(window->GetWidth()),
                            static_cast<float>(window->GetHeight())};
    ImGui::NewFrame();
    // Without docking there is no dock space to name; the presenter covers the main viewport
    // with a window of its own.
    return 0;
}

void Render(const vk::CommandBuffer& cmdbuf, const vk::ImageView& image_view,
            const vk::Extent2D& extent) {
    // These calls only add to ImGui's draw lists. They need an open frame from NewFrame and must
    // come before ImGui::Render, which closes it.
    DrawFrameRateLine();
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    kel::save_ui::Draw(size.x, size.y, delta_time);
    kel::pad_ui::Draw(size.x, size.y);
    kel::menu_ui::Draw(size.x, size.y);

    ImGui::Render();
    ImDrawData* draw_data = ImGui::GetDrawData();
    Vulkan::AdvanceUploadSlot();
    // Stays ahead of beginRendering, because Vulkan forbids copy commands inside a rendering pass.
    // It also runs when there is nothing to draw.
    Vulkan::UpdateTextures(*draw_data, cmdbuf);
    if (draw_data->CmdListsCount <= 0) {
        return;
    }
    // No barrier is recorded here, so the caller must already have the image in the colour
    // attachment layout.
    const vk::RenderingAttachmentInfo attachment{image_view,
                                                 vk::ImageLayout::eColorAttachmentOptimal,
                                                 vk::ResolveModeFlagBits::eNone,
                                                 {},
                                                 vk::ImageLayout::eUndefined,
                                                 vk::AttachmentLoadOp::eClear,
                                                 vk::AttachmentStoreOp::eStore,
                                                 vk::ClearColorValue{0.0f, 0.0f, 0.0f, 0.0f}};
    cmdbuf.beginRendering(vk::RenderingInfo{{}, {{0, 0}, extent}, 1, 0, attachment});
    Vulkan::RenderDrawData(*draw_data, cmdbuf);
    cmdbuf.endRendering();
}

void OnSurfaceFormatChange(vk::Format surface_format) {
    Vulkan::OnSurfaceFormatChange(surface_format);
}

void Shutdown(const vk::Device& device) {
    (void)device.waitIdle();
    // Undoes Initialize in reverse order: worker, backend, then context. The wait above comes
    // first so that the GPU no longer uses what is destroyed.
    TextureManager::StopWorker();
    Vulkan::Shutdown();
    ImGui::DestroyContext();
    window = nullptr;
    frames = 0;
    sampled = false;
}

} // namespace ImGui::Core
