/*
 * Checks the arithmetic behind image copies and then the copies themselves, run on the test
 * device. The first two tests compare computed buffer sizes and layer counts with fixed tables.
 * The others fill images with a pattern that depends on a seed, level, layer and texel, copy with
 * the runtime, and read the destination back. Source and destination get different seeds where
 * both are filled, so a texel shows which image it came from. Several tests also follow the dirty
 * and modified flags that a copy updates.
 */
#include "video_core/texture_cache/image_fixture.h"

namespace {

using namespace VideoCore;
using namespace VideoCore::Test;

TEST(BufferImageCopySizeTest, CountsFromTheFirstToOnePastTheLastByte) {
    struct Case {
        const char* name;
        vk::BufferImageCopy copy;
        F format;
        u64 size;
    };
    // Builds a copy from buffer offset 0 into level 0, starting at layer 0. A row length or image
    // height of 0 means tightly packed.
    const auto region = [](u32 row_length, u32 image_height, vk::Extent3D extent, u32 layers) {
        return vk::BufferImageCopy{
            0, row_length, image_height, {vk::ImageAspectFlagBits::eColor, 0, 0, layers}, {},
            extent};
    };
    // Padding counts between rows and slices but not after the last one. For bc7, 128 texels make
    // rows of 32 blocks or 512 bytes, and 10 texel rows make 3 block rows: 2 * 512 plus a last row
    // of 25 * 16 gives 1424. In the padded slice case the first slice takes 8 * 16 bytes and the
    // last just 8 * 8.
    const Case cases[] = {
        {"tight rgba8", region(0, 0, {100, 10, 1}, 1), F::eR8G8B8A8Unorm, 4000},
        {"bc7 with a row length", region(128, 0, {100, 10, 1}, 1), F::eBc7UnormBlock, 1424},
        {"layers are slices", region(0, 0, {8, 8, 1}, 3), F::eR8G8B8A8Unorm, 3 * 8 * 8 * 4},
        {"image height pads slices", region(0, 16, {8, 8, 2}, 1), F::eR8Unorm, 8 * 16 + 8 * 8},
        // 16384 x 16384 texels of 16 bytes over two layers: 8 GiB, far past 32 bits.
        {"past 4 GiB", region(0, 0, {16384, 16384, 1}, 2), F::eR32G32B32A32Sfloat,
         u64{16384} * 16384 * 16 * 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Vulkan::BufferImageCopySize(c.copy, c.format), c.size) << c.name;
    }
}

TEST(SanitizeCopyLayersTest, ReconcilesLayersWithDepthSlices) {
    struct Case {
        const char* name;
        ImageInfo src;
        ImageInfo dst;
        u32 depth;
        std::pair<u32, u32> layers;
    };
    const ImageInfo array6 = Surface(F::eR8G8B8A8Unorm, ImageType::Color2DArray, {8, 8, 1}, 1, 6);
    const ImageInfo array4 = Surface(F::eR8G8B8A8Unorm, ImageType::Color2DArray, {8, 8, 1}, 1, 4);
    const ImageInfo array8 = Surface(F::eR8G8B8A8Unorm, ImageType::Color2DArray, {8, 8, 1}, 1, 8);
    const ImageInfo volume = Surface(F::eR8G8B8A8Unorm, ImageType::Color3D, {8, 8, 8}, 1, 1);
    // The expected pair is the source's layer count, then the destination's. A volume counts as
    // one layer, and the array on the other side uses one layer per depth slice: at depth 4 a
    // volume to array copy is {1, 4}, though the array has 8 layers.
    const Case cases[] = {
        {"2D arrays take the smaller count", array6, array4, 1, {4, 4}},
        {"equal arrays", array4, array4, 1, {4, 4}},
        {"3D to 2D at full depth", volume, array8, 8, {1, 8}},
        {"3D to 2D at a smaller mip depth", volume, array8, 4, {1, 4}},
        {"2D to 3D", array8, volume, 2, {2, 1}},
        {"3D to 3D", volume, volume, 8, {1, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Vulkan::SanitizeCopyLayers(c.src, c.dst, c.depth), c.layers) << c.name;
    }
}

class ImageCopyTest : public ImageFixture {};

TEST_F(ImageCopyTest, CopiesEveryCommonLevelAtTheSmallerExtent) {
    // Both images have a full mip chain, 7 levels from 64 and 6 from 32, so the source's last
    // level has no counterpart.
    Image src{instance(), views, Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {64, 64, 1}, 7, 1)};
    Image dst{instance(), views, Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {32, 32, 1}, 6, 1)};
    Fill(src, 1);
    src.flags = ImageFlagBits::GpuModified;
    dst.flags = ImageFlagBits::CpuDirty;
    runtime.CopyImage(&src, &dst);
    const std::vector<u8> bytes = Read(dst);
    for (u32 m = 0; m < 6; ++m) {
        const u32 w = std::max(32u >> m, 1u);
        // Levels pair up by index, not by size, so the copy takes the top left part of a source
        // level twice as wide. At level 0 that is 32 x 32 of 64 x 64, and at level 5 it is 1 x 1
        // of 2 x 2. The source width is passed separately because the pattern is numbered along
        // source rows.
        EXPECT_EQ(Mismatches(dst, bytes, m, 0, 1, m, 0, std::max(64u >> m, 1u), w, w), 0u)
            << "level " << m;
    }
    // The source's modified bit is carried over, and the destination's CPU dirty bit is cleared
    // because its contents were replaced.
    EXPECT_EQ(dst.flags, u32{ImageFlagBits::GpuModified});
}

TEST_F(ImageCopyTest, CleanSourceLeavesTheDestinationsOwnModifiedBit) {
    Image src{instance(), views, Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {8, 8, 1}, 1, 1)};
    Image dst{instance(), views, Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {8, 8, 1}, 1, 1)};
    src.flags = 0;
    dst.flags = ImageFlagBits::Dirty;
    runtime.CopyImage(&src, &dst);
    EXPECT_EQ(dst.flags, 0u);
    // A clean source does not clear a modified bit the destination already had; just the dirty
    // state goes away.
    dst.flags = ImageFlagBits::GpuModified | ImageFlagBits::MaybeCpuDirty;
    runtime.CopyImage(&src, &dst);
    EXPECT_EQ(dst.flags, u32{ImageFlagBits::GpuModified});
    // Nothing is read back here, so the recorded copies are completed explicitly before the images
    // they use are destroyed.
    scheduler.Finish();
}

// Two copies into one image back to back: the second waits for the first (synchronisation
// validation reports a write-after-write otherwise), while the source needs no new barrier.
TEST_F(ImageCopyTest, ConsecutiveCopiesIntoOneImageAreOrdered) {
    Image a{instance(), views, Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {16, 16, 1}, 1, 1)};
    Image b{instance(), views, Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {16, 16, 1}, 1, 1)};
    Image dst{instance(), views, Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {16, 16, 1}, 1, 1)};
    Fill(a, 2);
    Fill(b, 3);
    runtime.CopyImage(&a, &dst);
    const u64 seq = runtime.HazardSeq();
    // The first copy left the source in exactly this layout, stage and access, and a read after a
    // read needs no barrier. Transit therefore returns false and the hazard sequence stays as it
    // was.
    EXPECT_FALSE(runtime.Transit(&a, vk::ImageLayout::eTransferSrcOptimal,
                                 vk::PipelineStageFlagBits2::eCopy,
                                 vk::AccessFlagBits2::eTransferRead));
    EXPECT_EQ(runtime.HazardSeq(), seq);
    runtime.CopyImage(&b, &dst);
    EXPECT_GT(runtime.HazardSeq(), seq);
    const std::vector<u8> bytes = Read(dst);
    // Seed 3 belongs to the second source, so the later copy has to win across the whole image.
    EXPECT_EQ(Mismatches(dst, bytes, 0, 0, 3, 0, 0, 16, 16, 16), 0u);
}

TEST_F(ImageCopyTest, ArraysCopyTheCommonLayers) {
    Image src{instance(), views,
              Surface(F::eR8G8B8A8Unorm, ImageType::Color2DArray, {8, 8, 1}, 2, 6)};
    Image dst{instance(), views,
              Surface(F::eR8G8B8A8Unorm, ImageType::Color2DArray, {8, 8, 1}, 2, 4)};
    Fill(src, 4);
    // The destination's own seed makes a layer that was skipped show up as mismatches.
    Fill(dst, 5);
    runtime.CopyImage(&src, &dst);
    const std::vector<u8> bytes = Read(dst);
    for (u32 m = 0; m < 2; ++m) {
        for (u32 layer = 0; layer < 4; ++layer) {
            const u32 w = 8 >> m;
            EXPECT_EQ(Mismatches(dst, bytes, m, layer, 4, m, layer, w, w, w), 0u)
                << "level " << m << " layer " << layer;
        }
    }
}

// A volume into an array: each level's depth slices land in the array's first layers.
TEST_F(ImageCopyTest, VolumeSlicesBecomeArrayLayers) {
    Image src{instance(), views, Surface(F::eR8G8B8A8Unorm, ImageType::Color3D, {8, 8, 8}, 2, 1)};
    Image dst{instance(), views,
              Surface(F::eR8G8B8A8Unorm, ImageType::Color2DArray, {8, 8, 1}, 2, 8)};
    Fill(src, 6);
    Fill(dst, 7);
    runtime.CopyImage(&src, &dst);
    const std::vector<u8> bytes = Read(dst);
    // A volume level is filled as one layer of width × height × depth texels.
    for (u32 z = 0; z < 8; ++z) {
        u32 bad = 0;
        for (u32 y = 0; y < 8; ++y) {
            for (u32 x = 0; x < 8; ++x) {
                // A volume level numbers its texels through all slices, so x = 1, y = 2 in slice 3
                // is texel (3 * 8 + 2) * 8 + 1 = 209. The layer argument stays 0 because the
                // volume has a single layer.
                bad += Texel(dst, bytes, 0, z, x, y)[0] != Pattern(6, 0, 0, (z * 8 + y) * 8 + x, 0);
            }
        }
        EXPECT_EQ(bad, 0u) << "slice " << z;
    }
    for (u32 z = 0; z < 4; ++z) {
        // Level 1 is 4 x 4 x 4, so the same numbering uses 4 in place of 8: slice 3 gives (3 * 4 +
        // 2) * 4 + 1 = 57.
        EXPECT_EQ(Texel(dst, bytes, 1, z, 1, 2)[0], Pattern(6, 1, 0, (z * 4 + 2) * 4 + 1, 0));
    }
    // Level 1 has four slices; the layers past them keep their own contents.
    EXPECT_EQ(Texel(dst, bytes, 1, 5, 0, 0)[0], Pattern(7, 1, 5, 0, 0));
}

TEST_F(ImageCopyTest, CopyMipPlacesAWholeImageAtOneLevelAndSlice) {
    Image src{instance(), views,
              Surface(F::eR8G8B8A8Unorm, ImageType::Color2DArray, {16, 16, 1}, 1, 2)};
    Image dst{instance(), views,
              Surface(F::eR8G8B8A8Unorm, ImageType::Color2DArray, {64, 64, 1}, 3, 4)};
    Fill(src, 8);
    Fill(dst, 9);
    dst.flags = ImageFlagBits::Dirty;
    // Level 2 of a 64 x 64 image is 16 x 16, the size of the source. The source's two layers go to
    // layers 1 and 2, counted from the given slice.
    runtime.CopyMip(&src, &dst, 2, 1);
    const std::vector<u8> bytes = Read(dst);
    EXPECT_EQ(Mismatches(dst, bytes, 2, 1, 8, 0, 0, 16, 16, 16), 0u);
    EXPECT_EQ(Mismatches(dst, bytes, 2, 2, 8, 0, 1, 16, 16, 16), 0u);
    // The rest of the destination keeps its contents.
    EXPECT_EQ(Mismatches(dst, bytes, 2, 0, 9, 2, 0, 16, 16, 16), 0u);
    // Layer 1 is checked at level 0 as well, to show that the copy stayed within the requested
    // level.
    EXPECT_EQ(Mismatches(dst, bytes, 0, 1, 9, 0, 1, 64, 64, 64), 0u);
    EXPECT_EQ(dst.flags & ImageFlagBits::Dirty, 0u);
}

// Vulkan copies whole blocks of one byte size; a copy between sizes is not recorded at all, so
// the destination keeps what it had and the device sees no invalid copy.
TEST_F(ImageCopyTest, DifferentBlockSizesAreNotCopied) {
    // A texel here has 8 bytes against 4 in the destination. The source needs no fill, since its
    // contents must not reach the destination.
    Image src{instance(), views,
              Surface(F::eR16G16B16A16Sfloat, ImageType::Color2D, {8, 8, 1}, 1, 1)};
    Image dst{instance(), views, Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {8, 8, 1}, 1, 1)};
    Fill(dst, 10);
    runtime.CopyImage(&src, &dst);
    const std::vector<u8> bytes = Read(dst);
    EXPECT_EQ(Mismatches(dst, bytes, 0, 0, 10, 0, 0, 8, 8, 8), 0u);
}

} // namespace
