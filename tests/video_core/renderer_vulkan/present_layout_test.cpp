#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_present_layout.h"

namespace Vulkan {
namespace {

using Libraries::VideoOut::PixelFormat;

TEST(PresentLayout, WantedSizeIsTheLargestOfTheGameRatioInTheArea) {
    struct Case {
        float ratio;
        s32 width, height;
        FrameSize want;
    };
    const Case cases[] = {
        {16.0f / 9.0f, 1280, 1024, {1280, 720}}, // taller area: bars above and below
        {16.0f / 9.0f, 2560, 1080, {1920, 1080}}, // wider area: bars beside
        {16.0f / 9.0f, 1920, 1080, {1920, 1080}}, // exact fit
        {4.0f / 3.0f, 1920, 1080, {1440, 1080}},
        {16.0f / 9.0f, 1, 1000, {1, 1}}, // a sliver of an area still gives an image
        {16.0f / 9.0f, 0, 0, {1, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FitExpectedGameSize(c.ratio, c.width, c.height), c.want)
            << c.width << "x" << c.height << " ratio " << c.ratio;
    }
}

TEST(PresentLayout, FramesAreCentredWithBars) {
    struct Case {
        u32 frame_w, frame_h, area_w, area_h;
        FramePlacement want;
    };
    const Case cases[] = {
        {1920, 1080, 1280, 1024, {0, 152, 1280, 720}},
        {1920, 1080, 2560, 1080, {320, 0, 1920, 1080}},
        {1280, 720, 1280, 720, {0, 0, 1280, 720}},
        // A frame still of the old size in a resized area is scaled into it.
        {1920, 1080, 640, 360, {0, 0, 640, 360}},
        {640, 480, 1280, 720, {160, 0, 960, 720}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PlaceFrame(c.frame_w, c.frame_h, c.area_w, c.area_h), c.want)
            << c.frame_w << "x" << c.frame_h << " in " << c.area_w << "x" << c.area_h;
    }
}

TEST(PresentLayout, ViewFormatsSwapRedAndBlueForArgbBuffers) {
    EXPECT_EQ(GetFrameViewFormat(PixelFormat::A8R8G8B8Srgb), vk::Format::eB8G8R8A8Srgb);
    EXPECT_EQ(GetFrameViewFormat(PixelFormat::A8B8G8R8Srgb), vk::Format::eR8G8B8A8Srgb);
    for (const PixelFormat f : {PixelFormat::A2R10G10B10, PixelFormat::A2R10G10B10Srgb,
                                PixelFormat::A2R10G10B10Bt2020Pq}) {
        EXPECT_EQ(GetFrameViewFormat(f), vk::Format::eA2R10G10B10UnormPack32);
    }
    EXPECT_DEATH(GetFrameViewFormat(PixelFormat::A16R16G16B16Float), "Unknown format=3238395904");
}

TEST(PresentLayout, PqTableRunsFromBlackToTenThousandNits) {
    const auto& lut = GetPqDecodeNitsLut();
    EXPECT_EQ(lut[0], 0.0f);
    EXPECT_NEAR(lut[1023], 10000.0f, 0.01f);
    // Code value 520 of 1023 is about 100 nits, the reference white of SDR content.
    EXPECT_NEAR(lut[520], 100.0f, 2.0f);
    for (u32 i = 1; i < lut.size(); ++i) {
        ASSERT_GT(lut[i], lut[i - 1]) << i;
    }
}

} // namespace
} // namespace Vulkan
