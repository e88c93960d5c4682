/*
 * Builds a window, command processor and presenter for each test and gives it CPU-written pictures
 * to flip. A test takes a buffer from NewDisplayBuffer, which registers it with the presenter,
 * writes its pixels with Fill, and passes the frame returned by Flip to the presenter's Present.
 * The address of the pixels ties these steps together, being the one used both to register and to
 * flip. Screenshots are then collected from a ScratchFolder through WaitForFiles and compared with
 * DisplayBuffer::Expected.
 */
#pragma once

// The presenter on the test device in a real window under Xvfb, with the command processor and
// display buffers in guest memory: what the GNM driver's registration builds, without a game.

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/perf_tuning.h"
#include "common/singleton.h"
#include "core/platform.h"
#include "gpu/game_window.h"
#include "gpu/imgui_display.h"
#include "gpu/videoout/video_out_driver.h"
#include "tests/video_core/renderer_vulkan/test_device.h"
#include "tools/guest_heap/guest_heap.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_presentation.h"
#include "video_core/renderer_vulkan/vk_presenter.h"

namespace Vulkan::Test {

using Rgb = std::array<u8, 3>;

// A display buffer in guest memory: four quadrants of one colour each.
struct DisplayBuffer {
    static constexpr u32 Width = 128;
    static constexpr u32 Height = 72;
    static constexpr std::array<Rgb, 4> Quadrants{
        Rgb{200, 40, 10}, Rgb{10, 180, 60}, Rgb{30, 60, 220}, Rgb{250, 250, 120}};

    // The lower half adds 2 and the right half adds 1: (100, 50) has y >= 36 and x >= 64, so it
    // takes entry 3, {250, 250, 120}.
    static Rgb Expected(u32 x, u32 y) {
        return Quadrants[(y >= Height / 2 ? 2 : 0) + (x >= Width / 2 ? 1 : 0)];
    }

    Libraries::VideoOut::BufferAttributeGroup group{};
    // Not owned: it points into the guest heap, and copies of the struct share the same pixels.
    // Null until NewDisplayBuffer sets it, so Fill must not run before that.
    u8* pixels{};

    // Writes the quadrants in the byte order of the group's pixel format.
    void Fill() {
        using Libraries::VideoOut::PixelFormat;
        // The first quadrant {200, 40, 10} is stored as 10, 40, 200, 255 for this format and as
        // 200, 40, 10, 255 for every other.
        const bool argb = group.attrib.pixel_format == PixelFormat::A8R8G8B8Srgb;
        for (u32 y = 0; y < Height; ++y) {
            for (u32 x = 0; x < Width; ++x) {
                const Rgb c = Expected(x, y);
                u8* p = pixels + (y * Width + x) * 4;
                p[0] = argb ? c[2] : c[0];
                p[1] = c[1];
                p[2] = argb ? c[0] : c[2];
                p[3] = 255;
            }
        }
    }
};

class PresenterTest : public VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        Common::Singleton<Platform::IrqController>::Instance();
        KelTest::GuestHeap::Get().Reset();
        Common::Perf::GetTuning().skip_empty_draws = true;
        // What creating the window prints to stderr is captured and dropped. The capture ends here
        // because googletest allows one at a time and tests start their own.
        testing::internal::CaptureStderr();
        window = std::make_unique<Frontend::WindowSDL>(640, 480, "presenter");
        testing::internal::GetCapturedStderr();
        kel_show_fps = true;
        cp = std::make_unique<AmdGpu::Liverpool>();
        presenter = std::make_unique<Presenter>(window.get(), cp.get(), shared_instance());
        KelTest::GuestHeap::Get().Announce();
    }
    void TearDown() override {
        cp.reset();
        presenter.reset();
        // Released after the presenter, which was built on its raw pointer.
        window.reset();
        VulkanTest::TearDown();
    }

    DisplayBuffer NewDisplayBuffer(Libraries::VideoOut::PixelFormat format) {
        DisplayBuffer buffer;
        buffer.group.is_occupied = true;
        buffer.group.attrib.pixel_format = format;
        buffer.group.attrib.tiling_mode = Libraries::VideoOut::TilingMode::Linear;
        buffer.group.attrib.width = DisplayBuffer::Width;
        buffer.group.attrib.height = DisplayBuffer::Height;
        // A pitch equal to the width means rows without padding, which the offsets in Fill rely
        // on.
        buffer.group.attrib.pitch_in_pixel = DisplayBuffer::Width;
        buffer.pixels = KelTest::GuestHeap::Get().Block(DisplayBuffer::Width *
                                                        DisplayBuffer::Height * 4);
        // Registered before any pixel is written; the caller decides when to call Fill, even after
        // earlier flips.
        presenter->RegisterDisplayBuffer(buffer.group, Address(buffer));
        return buffer;
    }
    static u64 Address(const DisplayBuffer& buffer) {
        return reinterpret_cast<u64>(buffer.pixels);
    }

    // Only prepares the frame; nothing is shown until it goes to Present.
    Frame* Flip(const DisplayBuffer& buffer) {
        return presenter->PrepareFrame(buffer.group, Address(buffer));
    }

    // Every file of `folder` once `count` of them exist, sorted; fewer when they never come.
    static std::vector<std::filesystem::path> WaitForFiles(const std::filesystem::path& folder,
                                                           std::size_t count) {
        std::vector<std::filesystem::path> files;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // Each poll lists the folder afresh; without this, one file seen twice would count as
            // two.
            files.clear();
            if (std::filesystem::exists(folder)) {
                for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                    files.push_back(entry.path());
                }
            }
            if (files.size() >= count) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Directory order is unspecified; sorted, names that differ first at "_game_" and "_hud_"
        // put the game picture first.
        std::sort(files.begin(), files.end());
        return files;
    }

    static std::filesystem::path ScratchFolder(const std::string& name) {
        const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                             ("kel-presenter-" + name + "-" +
                                              std::to_string(::getpid()));
        // Leftovers would satisfy WaitForFiles too early. The folder is not created again here,
        // and WaitForFiles accepts that it may not exist yet.
        std::filesystem::remove_all(folder);
        return folder;
    }

    std::unique_ptr<Frontend::WindowSDL> window;
    std::unique_ptr<AmdGpu::Liverpool> cp;
    std::unique_ptr<Presenter> presenter;
};

} // namespace Vulkan::Test
