/*
 * Checks the tiling reference in three ways: against addresses worked out by hand, by mapping each
 * element of many surfaces and looking for collisions, and by converting random bytes to linear
 * and back. Each surface comes from Surface, so the layouts under test are the ones the image code
 * computes.
 */
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tools/tiling/tiling_reference.h"

namespace {

using AmdGpu::TileMode;
using VideoCore::ImageInfo;

using TilingReference::Surface;

TEST(TilingReference, HandCheckedAddresses) {
    // A tile of 8x8 elements of 4 bytes takes 256 bytes. Inside it the order starts x0, y0, x1, so
    // x = 2 is element 4, at byte 16. A pitch of 64 gives 8 tiles per row, which puts y = 8 at 8 *
    // 256.
    const ImageInfo thin = Surface(TileMode::Thin1DThin, 32, 64, 64, 1, 1);
    EXPECT_EQ(TilingReference::ElementOffset(thin, 0, 1, 0, 0), 4u);
    EXPECT_EQ(TilingReference::ElementOffset(thin, 0, 0, 1, 0), 8u);
    EXPECT_EQ(TilingReference::ElementOffset(thin, 0, 2, 0, 0), 16u);
    EXPECT_EQ(TilingReference::ElementOffset(thin, 0, 8, 0, 0), 256u);
    EXPECT_EQ(TilingReference::ElementOffset(thin, 0, 0, 8, 0), 8u * 256);

    // Display order for 8-bit elements keeps x0..x2 together and swaps y0 and y1.
    const ImageInfo display = Surface(TileMode::Display1DThin, 8, 64, 64, 1, 1);
    EXPECT_EQ(TilingReference::ElementOffset(display, 0, 7, 0, 0), 7u);
    EXPECT_EQ(TilingReference::ElementOffset(display, 0, 0, 1, 0), 16u);
    EXPECT_EQ(TilingReference::ElementOffset(display, 0, 0, 2, 0), 8u);

    // Macro tiling: neighbouring micro tiles go to different pipes, 256 bytes apart.
    const ImageInfo macro = Surface(TileMode::Thin2DThin, 32, 256, 256, 1, 1);
    EXPECT_EQ(TilingReference::ElementOffset(macro, 0, 0, 0, 0), 0u);
    EXPECT_EQ(TilingReference::ElementOffset(macro, 0, 8, 0, 0), 1u << 8);
    // x = 16 is micro tile 2, whose set bit feeds both low pipe bits, so the pipe is 3 and not 2.
    EXPECT_EQ(TilingReference::ElementOffset(macro, 0, 16, 0, 0), 3u << 8);
    EXPECT_EQ(TilingReference::ElementOffset(macro, 0, 1, 1, 0), 12u);
}

// Every element of every level and layer lands on its own aligned place inside its level, so
// tiling is a permutation of the surface and detiling its inverse.
TEST(TilingReference, EveryModeAndWidthIsABijectionOnTheSurface) {
    for (u32 mode = 0; mode <= 26; ++mode) {
        const auto tile_mode = static_cast<TileMode>(mode);
        const u32 thickness = AmdGpu::GetMicroTileThickness(AmdGpu::GetArrayMode(tile_mode));
        for (u32 bits : {8u, 16u, 32u, 64u, 128u}) {
            SCOPED_TRACE(testing::Message() << AmdGpu::NameOf(tile_mode) << " " << bits);
            // Odd sizes and a layer count that is not a whole slab of a thick mode.
            const ImageInfo info = Surface(tile_mode, bits, 136, 72, 4, thickness > 1 ? 5 : 3);
            const u32 bpe = bits / 8;
            const u64 count = info.guest_size / bpe;
            // One slot per element of the whole image. As many indices as slots and no slot used
            // twice means that every slot is filled.
            std::vector<bool> seen(count);
            u32 level = 0;
            u64 level_end = info.mips_layout[0].size / bpe;
            u64 failures = 0;
            // Stops after five failures for a mode and width, so a broken formula doesn't flood
            // the log.
            for (u64 index = 0; index < count && failures < 5; ++index) {
                // Linear data holds the levels back to back, so passing the running end means the
                // next level has begun.
                while (index >= level_end) {
                    level_end += info.mips_layout[++level].size / bpe;
                }
                const u64 offset = TilingReference::TiledOffsetOfLinearElement(info, index);
                const auto& mip = info.mips_layout[level];
                const bool ok = offset % bpe == 0 && offset >= mip.offset &&
                                offset < u64{mip.offset} + mip.size && !seen[offset / bpe];
                if (!ok) {
                    ADD_FAILURE() << "element " << index << " of level " << level
                                  << " maps to " << offset;
                    ++failures;
                    continue;
                }
                seen[offset / bpe] = true;
            }
        }
    }
}

TEST(TilingReference, TileUndoesDetile) {
    // The fixed seed gives the same bytes on every run.
    std::mt19937 rng{23};
    for (TileMode mode : {TileMode::Thin2DThin, TileMode::Thick3DXThick, TileMode::Depth1DThin,
                          TileMode::Display2DThinPrt}) {
        const ImageInfo info = Surface(mode, 32, 100, 60, 3, 2);
        std::vector<u8> guest(info.guest_size);
        for (auto& byte : guest) {
            byte = static_cast<u8>(rng());
        }
        const auto linear = TilingReference::Detile(info, guest);
        // Without this, a conversion that merely copied its input would pass the round trip.
        EXPECT_NE(linear, guest) << AmdGpu::NameOf(mode);
        // Compares padding too: a byte that neither conversion reached would come back as zero.
        EXPECT_EQ(TilingReference::Tile(info, linear), guest) << AmdGpu::NameOf(mode);
    }
}

} // namespace
