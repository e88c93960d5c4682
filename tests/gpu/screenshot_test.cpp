// Screenshot texel conversion and file naming, with readback buffers on lavapipe.
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/video_core/renderer_vulkan/test_device.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_screenshot.h"

namespace Vulkan {
namespace {

using Rgb = std::array<u8, 3>;

// Builds readbacks directly and writes their mapped memory from the CPU, so no image has to be
// rendered or copied first.
class ScreenshotTest : public Test::VulkanTest {
protected:
    // One texel of `format` converted to RGBA.
    std::vector<u8> Convert(vk::Format format, u32 texel, bool hdr = false) {
        ScreenshotReadback readback{instance(), ScreenshotKind::GameOnly, {}, 1, 1, format, hdr};
        // Four bytes fill the 1x1 buffer, so this helper fits only formats with 4-byte texels.
        std::memcpy(readback.buffer->MappedData().data(), &texel, 4);
        std::vector<u8> rgba;
        EXPECT_TRUE(ConvertReadbackToRgba8(readback, rgba));
        return rgba;
    }
};

// Puts low in bits 0-9, mid in 10-19, high in 20-29 and full alpha in the top two. Pack10(3, 2,
// 1023) is 0xFFF00803. Arguments above 1023 would spill into the next field.
constexpr u32 Pack10(u32 low, u32 mid, u32 high) {
    return low | mid << 10 | high << 20 | 3u << 30;
}

TEST_F(ScreenshotTest, TexelsBecomeRgbaByFormat) {
    struct Case {
        vk::Format format;
        u32 texel;
        bool hdr;
        Rgb want;
    };
    // Guest bytes (0x10, 0x20, 0x30, 0xFF) of an ARGB buffer are read through a BGRA view.
    const u32 bytes = 0xFF302010;
    // A2R10G10B10 keeps red in the high field and A2B10G10R10 keeps it in the low one, so the same
    // packed value gives swapped results. Scaling rounds to nearest: 3 * 255 / 1023 is 0.75 and
    // becomes 1, while 2 gives 0.4985 and becomes 0. Dropping two bits would turn both into 0.
    const Case cases[] = {
        {vk::Format::eR8G8B8A8Srgb, bytes, false, {0x10, 0x20, 0x30}},
        {vk::Format::eB8G8R8A8Srgb, bytes, false, {0x30, 0x20, 0x10}},
        {vk::Format::eB8G8R8A8Srgb, bytes, true, {0x30, 0x20, 0x10}}, // HDR flag ignored
        {vk::Format::eA2R10G10B10UnormPack32, Pack10(1023, 1023, 1023), false, {255, 255, 255}},
        {vk::Format::eA2R10G10B10UnormPack32, Pack10(3, 2, 1023), false, {255, 0, 1}},
        {vk::Format::eA2B10G10R10UnormPack32, Pack10(3, 2, 1023), false, {1, 0, 255}},
        // PQ code 1023 is 10000 nits, 600 is about 250: both are white after tone mapping.
        {vk::Format::eA2B10G10R10UnormPack32, Pack10(1023, 1023, 1023), true, {255, 255, 255}},
        {vk::Format::eA2B10G10R10UnormPack32, Pack10(0, 0, 0), true, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const std::vector<u8> rgba = Convert(c.format, c.texel, c.hdr);
        ASSERT_EQ(rgba.size(), 4u);
        EXPECT_EQ((Rgb{rgba[0], rgba[1], rgba[2]}), c.want)
            << vk::to_string(c.format) << " " << std::hex << c.texel << " hdr " << c.hdr;
        // Every case packs full alpha, so 255 is expected whatever the format.
        EXPECT_EQ(rgba[3], 255);
    }
}

TEST_F(ScreenshotTest, UnsupportedFormatsAndShortBuffersWriteNothing) {
    ScreenshotReadback half{instance(), ScreenshotKind::GameOnly, {}, 1, 1,
                            vk::Format::eR16G16B16A16Sfloat, false};
    std::vector<u8> rgba;
    // Reading the captured text also ends the capture, so each failing conversion needs its own.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ConvertReadbackToRgba8(half, rgba));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Unsupported screenshot format: R16G16B16A16Sfloat"),
              std::string::npos);

    ScreenshotReadback moved{instance(), ScreenshotKind::GameOnly, {"never.png"}, 2, 2,
                             vk::Format::eR8G8B8A8Unorm, false};
    // The move takes the buffer but leaves size and format behind, hence the 2 * 2 * 4 = 16 bytes
    // still expected below.
    ScreenshotReadback taker{std::move(moved)};
    // The moved-from record has no buffer left.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ConvertReadbackToRgba8(moved, rgba));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Screenshot readback buffer size mismatch (have 0, need 16)"),
              std::string::npos);
    // Saving a record without a buffer must return quietly and create no file.
    SavePendingScreenshot(moved);
    EXPECT_FALSE(std::filesystem::exists("never.png"));
}

// Space and slash become underscores, hyphens and underscores stay, and an empty serial gets a
// placeholder so the name part is never blank. No fixture is used because this needs no Vulkan
// device.
TEST(ScreenshotNames, SerialsAreSanitised) {
    EXPECT_EQ(SanitizeFilenameComponent("AB CD/1"), "AB_CD_1");
    EXPECT_EQ(SanitizeFilenameComponent("CUSA-00_1"), "CUSA-00_1");
    EXPECT_EQ(SanitizeFilenameComponent(""), "UNKNOWN");
}

} // namespace
} // namespace Vulkan
