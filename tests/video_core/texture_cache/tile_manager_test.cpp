/*
 * Checks GPU detiling and tiling against a CPU model by running seeded random bytes through both
 * and comparing the results. Each GPU comparison fills host buffers and flushes them, records the
 * work on the fixture's scheduler, calls Finish, and only then invalidates and reads the results.
 * That order matters, because recorded work has not necessarily run before Finish. The tests share
 * one fixture layout, but each gets fresh objects, so pipeline counts start at zero. Besides full
 * round trips they cover partly filled levels, image write-back, linear pass-through and pipeline
 * caching.
 */
#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tools/tiling/tiling_reference.h"
#include "video_core/amdgpu/fatal_guard.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/test_device.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/tile_manager.h"

namespace {

using namespace VideoCore;
using AmdGpu::TileMode;

using TilingReference::Surface;

class TileManagerTest : public Vulkan::Test::VulkanTest {
protected:
    std::unique_ptr<Buffer> HostBuffer(u64 size, const char* name) {
        return std::make_unique<Buffer>(instance(), 0, size, MemoryType::HostCached, name);
    }
    // Call this only after Finish. The invalidate comes before the copy because cached host memory
    // may still hold bytes older than the device's writes.
    std::vector<u8> Read(const Buffer& buffer, u64 size) {
        buffer.Invalidate(0, size);
        return {buffer.Mapped(), buffer.Mapped() + size};
    }
    // Only records the copy. The range at `offset` lands at byte 0 of `dst`, so results can be
    // indexed from zero wherever the detiler placed them.
    void CopyBack(Buffer* src, u64 offset, Buffer& dst, u64 size) {
        const vk::BufferCopy region{offset, 0, size};
        scheduler.Recorder().copyBuffer(src->Handle(), dst.Handle(), std::span{&region, 1});
    }

    // Detiles random guest bytes and tiles the result again on the GPU; both must match the
    // CPU model byte for byte.
    void RoundTrip(const ImageInfo& info, u32 seed) {
        SCOPED_TRACE(testing::Message() << AmdGpu::NameOf(info.tile_mode) << " "
                                        << info.num_bits << " bits");
        std::vector<u8> guest(info.guest_size);
        std::mt19937 rng{seed};
        for (auto& byte : guest) {
            // Only the low byte of each draw is kept. The fixed seed makes a failure repeatable.
            byte = static_cast<u8>(rng());
        }
        auto source = HostBuffer(info.guest_size, "guest");
        std::memcpy(source->Mapped(), guest.data(), guest.size());
        source->Flush(0, info.guest_size);
        auto linear = HostBuffer(info.guest_size, "linear");
        auto retiled = HostBuffer(info.guest_size, "retiled");

        const auto [detiled, offset] = tiles.DetileImage(source.get(), 0, info);
        // Linear images get their source buffer back, so a different buffer shows that the tiled
        // mode was not passed through. The assertion also leaves before the source could be tiled
        // onto itself.
        ASSERT_NE(detiled, source.get());
        CopyBack(detiled, offset, *linear, info.guest_size);
        // Tiling reads the GPU's own detiled range, not the CPU model's. The two checks below
        // therefore fail separately: the first for the detiler, the second for the pair.
        tiles.TileBuffer(info, info.resources.levels, detiled, offset, retiled.get(), 0);
        scheduler.Finish();

        const std::vector<u8> expected = TilingReference::Detile(info, guest);
        const std::vector<u8> got = Read(*linear, info.guest_size);
        // The three-iterator std::mismatch walks `expected` for as long as `got` lasts, so unequal
        // sizes have to stop the test here.
        ASSERT_EQ(got.size(), expected.size());
        const auto mismatch = std::mismatch(got.begin(), got.end(), expected.begin());
        EXPECT_EQ(mismatch.first, got.end())
            << "detiled bytes differ from byte " << (mismatch.first - got.begin());
        // TileBuffer is the only writer of `retiled`, so equality over guest_size means that
        // padding was restored along with the visible elements.
        EXPECT_TRUE(Read(*retiled, info.guest_size) == guest) << "tiling did not restore the guest";
    }

    // Declaration order is construction order: the runtime needs the scheduler, and the tile
    // manager needs both. Destruction runs the other way.
    Vulkan::Scheduler scheduler{instance()};
    Vulkan::Runtime runtime{instance(), scheduler};
    TileManager tiles{instance(), scheduler, runtime};
};

TEST_F(TileManagerTest, EveryModeAndWidthMatchesTheCpuModel) {
    // These are 27 mode numbers. The pipeline count at the end relies on exactly one of them being
    // skipped as linear aligned, which leaves 26 * 5 * 2 = 260.
    for (u32 mode = 0; mode <= 26; ++mode) {
        const auto tile_mode = static_cast<TileMode>(mode);
        if (AmdGpu::GetArrayMode(tile_mode) == AmdGpu::ArrayMode::ArrayLinearAligned) {
            continue;
        }
        const u32 thickness = AmdGpu::GetMicroTileThickness(AmdGpu::GetArrayMode(tile_mode));
        for (u32 bits : {8u, 16u, 32u, 64u, 128u}) {
            // Three levels make the smaller ones differ in size from the first. Thick modes get
            // five layers, which do not fill a whole number of thick tiles, so partly used tiles
            // are covered too.
            RoundTrip(Surface(tile_mode, bits, 136, 72, 3, thickness > 1 ? 5 : 2), mode * 7 + bits);
        }
    }
    // Two pipelines per tiled mode and width: detiler and tiler.
    EXPECT_EQ(tiles.NumPipelines(), 26u * 5 * 2);
}

TEST_F(TileManagerTest, BlockCompressedLevelsUseBlockCounts) {
    ImageInfo info;
    info.tile_mode = TileMode::Thin2DThin;
    info.array_mode = AmdGpu::GetArrayMode(info.tile_mode);
    info.props.is_tiled = 1;
    info.props.is_block = 1;
    info.type = AmdGpu::ImageType::Color2D;
    info.num_bits = 64;
    info.pitch = 512;
    // The size is in texels while num_bits describes a whole block. With four by four blocks, the
    // top level is 128 by 64 elements of 8 bytes.
    info.size = {512, 256, 1};
    info.resources = {4, 1};
    // The layout is computed from the fields above, so it has to come after them; RoundTrip sizes
    // its buffers by the resulting guest_size.
    info.UpdateSize();
    RoundTrip(info, 35);
}

// Sixteen million elements need more workgroups than one dispatch row may hold, and more
// slices than one dispatch may hold take several.
TEST_F(TileManagerTest, LargeSurfacesAreCoveredCompletely) {
    RoundTrip(Surface(TileMode::Thin1DThin, 8, 4096, 4096, 1, 1), 4096);
    // Taken from the device so that the limit is crossed whatever its value: a device reporting
    // 65535 gets 65542 layers.
    const u32 max_slices = instance().GetPhysicalDevice().getProperties().limits
                               .maxComputeWorkGroupCount[2];
    RoundTrip(Surface(TileMode::Thin1DThin, 8, 8, 8, 1, max_slices + 7), 4097);
}

// Levels that end inside the rows or slices an invocation moves: a colour buffer's height comes
// from its registers and need not fill its last micro tiles, and its byte count need not fill a
// thick tile's slices. Only the level's own elements move, each to its place, and tiling writes
// no other byte.
TEST_F(TileManagerTest, LevelsEndingInsideAnInvocationMoveOnlyTheirElements) {
    // Width, height and layers describe the full surface first laid out; `rows` and `dropped` then
    // shrink its only level.
    struct Case {
        TileMode mode;
        u32 bits;
        u32 width;
        u32 height;
        u32 layers;
        u32 rows;    // the level's height in rows, at most what its micro tiles hold
        u32 dropped; // elements cut from the end of the level
    };
    const Case cases[] = {
        {TileMode::Thin1DThin, 32, 64, 8, 1, 5, 0},          // the second row of a quad missing
        {TileMode::Thin2DThin, 32, 128, 64, 1, 61, 0},       // the same, macro tiled
        {TileMode::Depth1DThin, 16, 64, 8, 1, 8, 37},        // a level ending inside a row
        {TileMode::Thick1DThick, 32, 16, 8, 8, 8, 3 * 128},  // five of eight slices
        {TileMode::Thick2DThick, 64, 64, 64, 4, 64, 4105},   // inside a slice, macro tiled
        {TileMode::Thick2DXThick, 8, 64, 64, 8, 64, 8197},   // eight slices deep
    };
    for (const Case& c : cases) {
        ImageInfo info = Surface(c.mode, c.bits, c.width, c.height, 1, c.layers);
        SCOPED_TRACE(testing::Message() << AmdGpu::NameOf(info.tile_mode) << " " << c.bits
                                        << " bits");
        const u32 bpe = c.bits / 8;
        auto& mip = info.mips_layout[0];
        ASSERT_LE(c.rows, mip.height);
        // Has to be worked out before height and size are overwritten. In the 16 by 8 Thick1DThick
        // case, 4096 bytes / (16 * 8 * 4) gives 8 slices, and 16 * 8 * 8 - 384 leaves 640
        // elements, which is five slices.
        const u64 slices = mip.size / (u64{mip.pitch} * mip.height * bpe);
        const u64 count = u64{mip.pitch} * c.rows * slices - c.dropped;
        // The subtraction above is unsigned and would wrap if more were dropped than exist, so
        // this stops the test before `count` sizes anything.
        ASSERT_LT(c.dropped, u64{mip.pitch} * c.rows * slices);
        // Only the level's record shrinks. guest_size keeps its full value, so the buffers still
        // hold the bytes that tiling must leave alone.
        mip.height = c.rows;
        mip.size = static_cast<u32>(count * bpe);
        std::vector<u64> places(count);
        std::vector<bool> covered(info.guest_size);
        for (u64 e = 0; e < count; ++e) {
            // `places` maps each linear element to its tiled byte offset, and `covered` marks the
            // bytes those elements occupy. Together they are the expected result for both
            // directions.
            places[e] = TilingReference::TiledOffsetOfLinearElement(info, e);
            ASSERT_LE(places[e] + bpe, info.guest_size);
            std::fill_n(covered.begin() + places[e], bpe, true);
        }

        std::vector<u8> guest(info.guest_size);
        std::vector<u8> pattern(info.guest_size);
        std::mt19937 rng{c.bits + c.rows};
        for (u32 i = 0; i < info.guest_size; ++i) {
            guest[i] = static_cast<u8>(rng());
            pattern[i] = static_cast<u8>(rng());
        }
        auto source = HostBuffer(info.guest_size, "guest");
        std::memcpy(source->Mapped(), guest.data(), guest.size());
        source->Flush(0, info.guest_size);
        auto linear = HostBuffer(info.guest_size, "linear");
        auto retiled = HostBuffer(info.guest_size, "retiled");
        // Prefilled with bytes unrelated to the guest's, so a stray write shows up unless the two
        // happen to be equal.
        std::memcpy(retiled->Mapped(), pattern.data(), pattern.size());
        retiled->Flush(0, info.guest_size);

        const auto [detiled, offset] = tiles.DetileImage(source.get(), 0, info);
        CopyBack(detiled, offset, *linear, info.guest_size);
        tiles.TileBuffer(info, 1, detiled, offset, retiled.get(), 0);
        scheduler.Finish();

        const std::vector<u8> got = Read(*linear, info.guest_size);
        const std::vector<u8> tiled = Read(*retiled, info.guest_size);
        u64 misplaced = 0;
        for (u64 e = 0; e < count; ++e) {
            // Only the first `count` elements of the linear buffer are compared; what lies behind
            // them is not checked.
            misplaced += std::memcmp(got.data() + e * bpe, guest.data() + places[e], bpe) != 0;
        }
        EXPECT_EQ(misplaced, 0u) << "of " << count << " detiled elements";
        u64 wrong = 0;
        for (u32 i = 0; i < info.guest_size; ++i) {
            // Covered bytes must come from the guest, all others must still hold the pattern. This
            // catches missing writes as well as excess ones.
            wrong += tiled[i] != (covered[i] ? guest[i] : pattern[i]);
        }
        EXPECT_EQ(wrong, 0u) << "bytes of the tiled data";
    }
}

// A host image written back into guest layout: every texel of the image lands where the guest
// layout puts it.
TEST_F(TileManagerTest, TileImageWritesTheImageInGuestLayout) {
    ImageInfo info = Surface(TileMode::Thin2DThin, 32, 64, 64, 1, 1);
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    ASSERT_EQ(info.mips_layout[0].pitch, 128u); // padded to one macro tile
    Common::SlotVector<ImageView> views;
    Image image{instance(), views, info};

    std::vector<u8> guest(info.guest_size);
    std::mt19937 rng{64};
    for (auto& byte : guest) {
        byte = static_cast<u8>(rng());
    }
    const std::vector<u8> linear = TilingReference::Detile(info, guest);
    auto upload = HostBuffer(info.guest_size, "upload");
    std::memcpy(upload->Mapped(), linear.data(), linear.size());
    upload->Flush(0, info.guest_size);
    // Buffer rows are 128 texels long but the image is 64 wide, so each row uses 256 of its 512
    // bytes. The same region serves the upload and, in the other direction, TileImage.
    std::array<vk::BufferImageCopy, 1> copies{vk::BufferImageCopy{
        0, 128, 64, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0}, {64, 64, 1}}};
    BarrierList barriers;
    // The image must be in the transfer destination layout before the copy, so the barrier is
    // recorded first.
    image.GetBarriers(barriers, vk::ImageLayout::eTransferDstOptimal,
                      vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eAllTransfer);
    const auto rec = scheduler.Recorder();
    rec.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barriers});
    rec.copyBufferToImage(upload->Handle(), image.GetImage(), vk::ImageLayout::eTransferDstOptimal,
                          copies);

    auto out = HostBuffer(info.guest_size, "tiled");
    tiles.TileImage(image, copies, out.get(), 0);
    scheduler.Finish();
    const std::vector<u8> tiled = Read(*out, info.guest_size);
    u32 mismatches = 0;
    // Columns 64 to 127 are padding that the image never held, so only the visible 64 by 64
    // texels, 4 bytes each, are compared.
    for (u32 y = 0; y < 64; ++y) {
        for (u32 x = 0; x < 64; ++x) {
            const u64 at = TilingReference::ElementOffset(info, 0, x, y, 0);
            mismatches += std::memcmp(tiled.data() + at, guest.data() + at, 4) != 0;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    // The tracked layout has to match how TileImage last used the image, since later barriers
    // start from it.
    EXPECT_EQ(image.backing->state.layout, vk::ImageLayout::eTransferSrcOptimal);
}

TEST_F(TileManagerTest, LinearImagesPassThroughAndPipelinesAreCached) {
    auto source = HostBuffer(1 << 16, "guest");
    const ImageInfo linear = Surface(TileMode::DisplayLinearAligned, 32, 64, 64, 1, 1);
    const auto [buffer, offset] = tiles.DetileImage(source.get(), 256, linear);
    EXPECT_EQ(buffer, source.get());
    EXPECT_EQ(offset, 256u);
    EXPECT_EQ(tiles.NumPipelines(), 0u);

    const ImageInfo tiled = Surface(TileMode::Thin2DThin, 32, 64, 64, 1, 1);
    // The direction is part of what selects a pipeline: repeating a request returns the same
    // handle, while asking for the tiler adds a second one.
    const vk::Pipeline detiler = tiles.GetTilingPipeline(tiled, false);
    EXPECT_EQ(tiles.GetTilingPipeline(tiled, false), detiler);
    EXPECT_NE(tiles.GetTilingPipeline(tiled, true), detiler);
    EXPECT_EQ(tiles.NumPipelines(), 2u);

    // Turns a fatal error into an exception while in scope, so that the unsupported 24-bit width
    // can be observed below.
    ThrowOnFatal guard;
    ImageInfo odd = tiled;
    odd.num_bits = 24;
    EXPECT_THROW(tiles.GetTilingPipeline(odd, false), std::runtime_error);
}

} // namespace
