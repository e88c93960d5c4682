// Registration, the indexes and image lookup with overlap resolution.
#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/assert.h"
#include "video_core/amdgpu/descriptor_fault.h"

#include "tests/video_core/texture_cache/texture_cache_fixture.h"

namespace texture_cache_test {
namespace {

using namespace VideoCore;
using F = vk::Format;
constexpr u64 MiB = 1ull << 20;

u32 CountImagesIn(TextureCache& cache, VAddr address, u64 size, std::set<u32>* ids = nullptr) {
    u32 count = 0;
    cache.ForEachImageInRegion(address, size, [&](ImageId id, Image&) {
        ++count;
        if (ids) {
            ids->insert(id.index);
        }
    });
    return count;
}

using RegistrationTest = TextureCacheTest;

TEST_F(RegistrationTest, PagesListTheImagesThatTouchThem) {
    const ImageInfo exact = Surface(MiB, 512, 512); // exactly one 1 MiB page
    ASSERT_EQ(exact.guest_size, MiB);
    Find(exact);
    EXPECT_TRUE(cache->HasImagesInRange(kBase + MiB, 1));
    EXPECT_FALSE(cache->HasImagesInRange(kBase + 2 * MiB, 1));

    const ImageInfo longer = Surface(4 * MiB + 256, 512, 512); // one byte past its first page
    Find(longer);
    EXPECT_TRUE(cache->HasImagesInRange(kBase + 5 * MiB, 1));
    EXPECT_FALSE(cache->HasImagesInRange(kBase + 6 * MiB, 1));
    EXPECT_FALSE(cache->HasImagesInRange(kBase + MiB, 0));
    // Beyond the 40-bit table everything may hold an image.
    EXPECT_TRUE(cache->HasImagesInRange((u64{1} << 40) - 1, 2));

    // An image over three pages is visited once; a zero-size query meets only images that
    // strictly contain its address.
    const ImageInfo three_pages = Surface(8 * MiB, 1024, 768);
    ASSERT_EQ(three_pages.guest_size, 3 * MiB);
    Find(three_pages);
    EXPECT_EQ(CountImagesIn(*cache, kBase + 8 * MiB, 3 * MiB), 1u);
    EXPECT_EQ(CountImagesIn(*cache, kBase + 9 * MiB, 0), 1u);
    EXPECT_EQ(CountImagesIn(*cache, kBase + 8 * MiB, 0), 0u);
}

TEST_F(RegistrationTest, WalkVisitsManyImagesOnSharedPagesOnce) {
    // 40 images that each straddle the boundary between two pages.
    for (u32 i = 0; i < 40; ++i) {
        Find(Surface(2 * MiB - 0x1000 + i * 0x40, 32, 64));
    }
    std::set<u32> ids;
    EXPECT_EQ(CountImagesIn(*cache, kBase + MiB, 2 * MiB, &ids), 40u);
    EXPECT_EQ(ids.size(), 40u);
}

TEST_F(RegistrationTest, AddressIndexKeepsRegistrationOrder) {
    const ImageInfo unorm = Surface(0, 64, 64, F::eR8G8B8A8Unorm);
    const ImageInfo srgb = Surface(0, 64, 64, F::eR8G8B8A8Srgb);
    const ImageId first = Find(unorm, BindingType::Texture, true);
    const ImageId second = Find(srgb, BindingType::Texture, true);
    ASSERT_NE(first, second);
    EXPECT_EQ(cache->ImagesAt(kBase), (std::vector<ImageId>{first, second}));

    // Two images at the address, neither of the asked size: no answer.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cache->FindImageFromRange(kBase, 4096, false));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Failed to find exact image match for copy addr="),
              std::string::npos);
    EXPECT_EQ(cache->FindImageFromRange(kBase, unorm.guest_size, false), first);

    const u64 generation = cache->Generation();
    const u64 used = cache->TotalUsedMemory();
    cache->FreeImage(first);
    EXPECT_EQ(cache->Generation(), generation + 1);
    EXPECT_EQ(cache->TotalUsedMemory(), used - unorm.guest_size);
    EXPECT_EQ(cache->ImagesAt(kBase), (std::vector<ImageId>{second}));
    // A single image is the answer whatever its size; unchecked images only on request.
    EXPECT_EQ(cache->FindImageFromRange(kBase, 4096, false), second);
    EXPECT_FALSE(cache->FindImageFromRange(kBase, 4096, true));
    cache->FreeImage(second);
    EXPECT_TRUE(cache->ImagesAt(kBase).empty());
}

TEST_F(RegistrationTest, MemoryIsCountedInWholeKilobytes) {
    ImageInfo info = Surface(0, 32, 32, F::eR8Unorm);
    info.guest_size = 1025;
    const u64 used = cache->TotalUsedMemory();
    const u64 generation = cache->Generation();
    Find(info);
    EXPECT_EQ(cache->TotalUsedMemory(), used + 2048);
    EXPECT_EQ(cache->ImageBytes(), 2048u);
    EXPECT_EQ(cache->Generation(), generation + 1);
}

TEST_F(RegistrationTest, TouchMovesAnImageOncePerCollectionTick) {
    cache->SetGcLimits({~u64{0}, ~u64{0}, ~u64{0}, ~u64{0}});
    const ImageId a = Find(Surface(0, 16, 16));
    const ImageId b = Find(Surface(MiB, 16, 16));
    EXPECT_EQ(cache->LruOrder(), (std::vector<ImageId>{a, b}));
    // In the tick they were registered in, touching moves nothing.
    cache->TouchImage(Img(a));
    EXPECT_EQ(cache->LruOrder(), (std::vector<ImageId>{a, b}));
    cache->RunGarbageCollector();
    cache->TouchImage(Img(a));
    EXPECT_EQ(cache->LruOrder(), (std::vector<ImageId>{b, a}));
    cache->TouchImage(Img(b));
    cache->TouchImage(Img(a)); // already touched in this tick
    EXPECT_EQ(cache->LruOrder(), (std::vector<ImageId>{a, b}));
    cache->RunGarbageCollector();
    cache->TouchImage(Img(a));
    EXPECT_EQ(cache->LruOrder(), (std::vector<ImageId>{b, a}));
}

using LookupTest = TextureCacheTest;

TEST_F(LookupTest, FormatsMatchByCompatibilityUnlessExact) {
    const ImageId unorm = Find(Surface(0, 64, 64, F::eR8G8B8A8Unorm));
    EXPECT_EQ(Find(Surface(0, 64, 64, F::eR8G8B8A8Srgb)), unorm);
    const ImageId srgb = Find(Surface(0, 64, 64, F::eR8G8B8A8Srgb), BindingType::Texture, true);
    EXPECT_NE(srgb, unorm);
    EXPECT_EQ(cache->ImagesAt(kBase), (std::vector<ImageId>{unorm, srgb}));
    // With two perfect matches the later registration wins.
    EXPECT_EQ(Find(Surface(0, 64, 64, F::eR8G8B8A8Unorm)), srgb);
}

TEST_F(LookupTest, ImageWithFewerLevelsThanAskedIsReplaced) {
    const ImageId cached = Find(Surface(0, 64, 64, F::eR8G8B8A8Unorm));
    testing::internal::CaptureStderr();
    const ImageId grown = Find(Surface(0, 64, 64, F::eR8G8B8A8Srgb, 3));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Image overlap resolve failed"),
              std::string::npos);
    EXPECT_NE(grown, cached);
    EXPECT_EQ(Img(grown).info.resources.levels, 3u);
    EXPECT_EQ(cache->ImagesAt(kBase), (std::vector<ImageId>{grown}));
}

TEST_F(LookupTest, SubresourceOfALargerImageNarrowsTheView) {
    const ImageInfo chain = Surface(0, 64, 64, F::eR8G8B8A8Unorm, 4, 6);
    const ImageId chain_id = Find(chain);
    const auto& level2 = chain.mips_layout[2];
    ImageInfo part = Surface(level2.offset + 3 * (level2.size / 6), 16, 16);
    part.type = AmdGpu::ImageType::Color2DArray;

    ImageDesc desc = Desc(part);
    EXPECT_EQ(cache->FindImage(desc), chain_id);
    EXPECT_EQ(desc.view_info.range.base.level, 2u);
    EXPECT_EQ(desc.view_info.range.base.layer, 3u);

    // An exact format the chain does not have: a new image with the caller's view.
    part.pixel_format = F::eR8G8B8A8Srgb;
    ImageDesc exact = Desc(part);
    const ImageId own = cache->FindImage(exact, true);
    EXPECT_NE(own, chain_id);
    EXPECT_EQ(exact.view_info.range.base.level, 0u);
    EXPECT_EQ(exact.view_info.range.base.layer, 0u);
}

TEST_F(LookupTest, UnusualTiledLayoutsAreReported) {
    testing::internal::CaptureStderr();
    Find(Surface(0, 64, 64, F::eR8G8B8A8Unorm, 1, 4, AmdGpu::TileMode::Thick1DThick));
    Find(Surface(MiB, 64, 64, F::eR8G8B8A8Unorm, 1, 1, AmdGpu::TileMode::Thin1DThin));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(fmt::format("TEXLAYOUT {:x}+", kBase)), std::string::npos);
    EXPECT_NE(log.find("changed by #5196: thick_array"), std::string::npos);
    EXPECT_EQ(log.find(fmt::format("TEXLAYOUT {:x}+", kBase + MiB)), std::string::npos);
}

using OverlapTest = TextureCacheTest;

TEST_F(OverlapTest, SameAddressReusesOrDropsByBlockShape) {
    struct Case {
        const char* name;
        u32 width, height;
        AmdGpu::ImageType type;
        u32 age;
        bool reused;
        bool cached_stays;
    };
    const Case cases[] = {
        {"array view of the same surface", 1024, 2048, AmdGpu::ImageType::Color2DArray, 0, true,
         true},
        {"swapped extent, fresh", 2048, 1024, AmdGpu::ImageType::Color2D, 10, false, true},
        {"swapped extent, stale", 2048, 1024, AmdGpu::ImageType::Color2D, 40, false, false},
    };
    VAddr offset = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageId cached = Find(Surface(offset, 1024, 2048));
        Advance(c.age);
        ImageInfo request = Surface(offset, c.width, c.height);
        request.type = c.type;
        const ImageId found = Find(request);
        EXPECT_EQ(found == cached, c.reused);
        const auto at = cache->ImagesAt(kBase + offset);
        EXPECT_EQ(std::find(at.begin(), at.end(), cached) != at.end(), c.cached_stays);
        offset += 16 * MiB;
    }
}

TEST_F(OverlapTest, UnresolvableEqualAddressOverlapGivesTheNewerItsOwnImage) {
    const ImageId older = Find(Surface(0, 64, 64));
    // Same shape and format, larger in memory, no more levels or layers, same tiling: neither
    // holds the other, and the newer description is the one the guest uses now.
    ImageInfo larger = Surface(0, 64, 64);
    larger.guest_size += 0x10000;
    const u64 faults = AmdGpu::DescriptorFaultCount(AmdGpu::DescriptorFault::ImageOverlap);
    const ImageId newer = Find(larger);
    EXPECT_NE(newer, older);
    EXPECT_EQ(Img(newer).info.guest_size, larger.guest_size);
    EXPECT_EQ(AmdGpu::DescriptorFaultCount(AmdGpu::DescriptorFault::ImageOverlap), faults + 1);
    // The newer one is found again as it is.
    EXPECT_EQ(Find(larger), newer);
    // The lookup released the cache on its way out.
    EXPECT_TRUE(cache->mutex.try_lock());
    cache->mutex.unlock();
}

TEST_F(OverlapTest, ColourAndDepthAtOneAddress) {
    const ImageInfo colour = Surface(0, 64, 64, F::eR32Sfloat);
    ImageInfo depth = colour;
    depth.pixel_format = F::eD32Sfloat;
    depth.props.is_depth = 1;

    // A depth target over a colour image: a depth image takes over its contents.
    const ImageId colour_id = Find(colour);
    cache->FindTexture(colour_id, Desc(colour));
    const ImageId depth_id = Find(depth, BindingType::DepthTarget);
    EXPECT_NE(depth_id, colour_id);
    EXPECT_EQ(cache->ImagesAt(kBase), (std::vector<ImageId>{depth_id}));
    EXPECT_EQ(Img(depth_id).flags & ImageFlagBits::Dirty, 0u);
    EXPECT_TRUE(Img(depth_id).info.props.is_depth);

    // A colour texture over the depth image reads the depth image itself.
    EXPECT_EQ(Find(colour), depth_id);
}

TEST_F(OverlapTest, HigherImagesAreCopiedIntoTheMergedChain) {
    const ImageInfo chain = Surface(0, 64, 64, F::eR8G8B8A8Unorm, 2);
    const ImageInfo mip1 = Surface(chain.mips_layout[1].offset, 32, 32);

    // Without a merged image the higher one stays and nothing is copied.
    {
        const ImageId higher = Find(mip1);
        const ImageId whole = Find(chain);
        EXPECT_NE(whole, higher);
        EXPECT_EQ(cache->ImagesAt(mip1.guest_address), (std::vector<ImageId>{higher}));
        cache->FreeImage(whole);
        cache->FreeImage(higher);
    }

    // A smaller level-0 image is expanded into the chain first, then the higher image lands in
    // its level 1; both contents survive.
    const ImageId base = Find(Surface(0, 64, 64));
    const ImageId higher = Find(mip1);
    cache->FindTexture(base, Desc(Img(base).info));
    cache->FindTexture(higher, Desc(Img(higher).info));
    GpuFill(base, 0x11223344);
    GpuFill(higher, 0x55667788);
    const ImageId merged = Find(chain);
    EXPECT_NE(merged, base);
    EXPECT_NE(merged, higher);
    EXPECT_EQ(cache->ImagesAt(kBase), (std::vector<ImageId>{merged}));
    EXPECT_TRUE(cache->ImagesAt(mip1.guest_address).empty());
    const auto level0 = ReadImage(merged, 0);
    const auto level1 = ReadImage(merged, 1);
    EXPECT_EQ(level0[0], 0x44);
    EXPECT_EQ(level0[level0.size() - 1], 0x11);
    EXPECT_EQ(level1[0], 0x88);
    EXPECT_EQ(level1[level1.size() - 1], 0x55);
}

} // namespace
} // namespace texture_cache_test
