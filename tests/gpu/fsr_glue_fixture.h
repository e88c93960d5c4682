#pragma once

// The FSR glue on the software device with validation: images the test plays the rasterizer and
// presenter with, a clock the test moves, and an output size the test names.

#include <string>
#include <vector>

#include "gpu/fsr_glue.h"
#include "gpu/fsr_state.h"
#include "tests/video_core/renderer_vulkan/test_device.h"

namespace kel::fsr::test {

// What the executable's kel_output_size answers: result, width, height.
struct OutputSizeAnswer {
    int result = 0;
    unsigned width = 0;
    unsigned height = 0;
};
extern OutputSizeAnswer g_output_size;

// Lets only `images` more owned images and views be created before creation fails; negative
// lifts the limit.
void SetOwnedBudget(int images);

// A test image with its own memory.
struct TestImage {
    vk::Image image;
    Vulkan::Allocation* allocation = nullptr;
    vk::Format format = vk::Format::eUndefined;
    vk::ImageUsageFlags usage;
    u32 width = 0;
    u32 height = 0;

    Image AsFsr(vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) const {
        return {image, format, usage, aspect, width, height};
    }
};

class FsrGlueTest : public Vulkan::Test::VulkanTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The clock reads `now_ms` milliseconds.
    void Advance(double ms) {
        now_ms += ms;
    }

    TestImage MakeImage(vk::Format format, u32 width, u32 height, vk::ImageUsageFlags usage = {});
    // Clears a colour image to one RGBA8 value; it ends in `layout`.
    void Fill(const TestImage& image, u32 rgba, vk::ImageLayout layout = vk::ImageLayout::eGeneral);
    // Reads back a 32-bit colour image that is in `layout`, and leaves it there.
    std::vector<u32> Read(vk::Image image, u32 width, u32 height,
                          vk::ImageLayout layout = vk::ImageLayout::eGeneral);
    std::vector<u32> Read(const TestImage& image,
                          vk::ImageLayout layout = vk::ImageLayout::eGeneral) {
        return Read(image.image, image.width, image.height, layout);
    }

    template <typename F>
    void Submit(F&& record) {
        const vk::CommandBuffer cmd = Begin();
        record(cmd);
        End(cmd);
    }
    vk::CommandBuffer Begin();
    void End(vk::CommandBuffer cmd);

    // One scene as the rasterizer hands it over: colour, depth and motion at 16x8 in the
    // general layout.
    struct Scene {
        TestImage color, depth, motion;
    };
    Scene MakeScene(u32 rgba, u32 width = 16, u32 height = 8);
    // Plays the rasterizer's dispatch hook: Prepare, the inputs, Check, Record. False where the
    // game's own resolve would stay.
    bool Dispatch(const Scene& scene, Frame& frame, s32 phase = 0);
    // Plays the resolve hook: the FSR output copied into `target` (left in the transfer-destination
    // layout).
    void CopyOut(const Frame& frame, const TestImage& target, bool swap_rb = false);

    // Standard error written by `run`.
    template <typename F>
    std::string Log(F&& run) {
        testing::internal::CaptureStderr();
        run();
        return testing::internal::GetCapturedStderr();
    }

public:
    // What the glue's clock reads, in milliseconds.
    static double now_ms;

private:
    std::vector<TestImage> images;
    vk::CommandPool pool;
};

// Occurrences of `needle` in `text`.
int Count(const std::string& text, const std::string& needle);

} // namespace kel::fsr::test
