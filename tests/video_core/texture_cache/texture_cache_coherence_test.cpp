// Binding, refresh, page tracking, invalidation by CPU and GPU writes, write-back and surface
// metadata, against real guest memory with real write faults.
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/perf.h"
#include "common/perf_tuning.h"
#include "gpu/videoout/video_out_driver.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "tests/video_core/texture_cache/texture_cache_fixture.h"
#include "tools/tiling/tiling_reference.h"

namespace texture_cache_test {
namespace {

using namespace VideoCore;
using F = vk::Format;
using Perf = Common::Perf::Counter;
constexpr u64 MiB = 1ull << 20;

std::vector<u8> Pattern(u64 size, u32 seed) {
    std::vector<u8> bytes(size);
    std::mt19937 rng{seed};
    for (auto& byte : bytes) {
        byte = static_cast<u8>(rng());
    }
    return bytes;
}

class CoherenceTest : public TextureCacheTest {
protected:
    // A bound, up-to-date texture of the surface.
    ImageId Bind(const ImageInfo& info, BindingType type = BindingType::Texture) {
        ImageDesc desc = Desc(info, type);
        const ImageId id = cache->FindImage(desc);
        if (type == BindingType::RenderTarget) {
            cache->FindRenderTarget(id, desc);
        } else {
            cache->FindTexture(id, desc);
        }
        return id;
    }
    // The coherence flags, without the registration bit.
    u32 Flags(ImageId id) {
        return Img(id).flags & ~u32{ImageFlagBits::Registered};
    }
    void SetFlags(ImageId id, u32 flags) {
        Img(id).flags = (Img(id).flags & ImageFlagBits::Registered) | flags;
    }
    bool Tracked(ImageId id, VAddr begin, VAddr end) {
        return Img(id).track_addr == begin && Img(id).track_addr_end == end;
    }
};

TEST_F(CoherenceTest, TiledTextureIsUploadedOnFirstUseAndAfterACpuWrite) {
    const ImageInfo info_a =
        Surface(0, 64, 64, F::eR8G8B8A8Unorm, 1, 1, AmdGpu::TileMode::Thin1DThin);
    const ImageInfo info_b =
        Surface(MiB, 64, 64, F::eR8G8B8A8Unorm, 1, 1, AmdGpu::TileMode::Thin1DThin);
    ASSERT_TRUE(info_a.props.is_tiled);
    const std::vector<u8> linear_a = Pattern(info_a.guest_size, 1);
    std::vector<u8> tiled_a = TilingReference::Tile(info_a, linear_a);
    std::memcpy(Alias(info_a.guest_address), tiled_a.data(), tiled_a.size());
    const std::vector<u8> linear_b = Pattern(info_b.guest_size, 2);
    const std::vector<u8> tiled_b = TilingReference::Tile(info_b, linear_b);
    std::memcpy(Alias(info_b.guest_address), tiled_b.data(), tiled_b.size());

    const ImageId a = Bind(info_a);
    const ImageId b = Bind(info_b);
    EXPECT_EQ(ReadImage(a), linear_a);
    EXPECT_EQ(ReadImage(b), linear_b);
    EXPECT_TRUE(Tracked(a, info_a.guest_address, info_a.guest_address + info_a.guest_size));

    // The last byte of the guest range: far outside the first 8x8 texels in any tiling.
    const u64 offset = info_a.guest_size - 1;
    const u64 faults = Common::Perf::Total(Perf::FaultWrites);
    ASSERT_TRUE(GuardedStore(Guest(info_a.guest_address + offset), 0x5A));
    EXPECT_EQ(Common::Perf::Total(Perf::FaultWrites), faults + 1);
    EXPECT_TRUE(Img(a).flags & ImageFlagBits::CpuDirty);
    EXPECT_EQ(Img(b).flags & ImageFlagBits::Dirty, 0u);

    const u64 uploaded = Common::Perf::Total(Perf::ImageUploadBytes);
    Bind(info_a);
    Bind(info_b);
    EXPECT_EQ(Common::Perf::Total(Perf::ImageUploadBytes), uploaded + info_a.guest_size);
    tiled_a[offset] = 0x5A;
    EXPECT_EQ(ReadImage(a), TilingReference::Detile(info_a, tiled_a));
}

TEST_F(CoherenceTest, WriteOnADroppedHeadPageIsUploadedAfterRetracking) {
    // The image starts half-way into a page whose first half is someone else's.
    const ImageInfo info = Surface(0x10800, 64, 32);
    std::memcpy(Alias(info.guest_address), Pattern(info.guest_size, 3).data(), info.guest_size);
    const ImageId id = Bind(info);

    // Twice: the second time the image has a stored hash to compare with.
    for (const u8 value : {u8{0xC3}, u8{0x3C}}) {
        // The neighbour's write drops the head page and dirties nothing.
        ASSERT_TRUE(GuardedStore(Guest(kBase + 0x10100), value));
        EXPECT_TRUE(Tracked(id, kBase + 0x11000, info.guest_address + info.guest_size));
        EXPECT_EQ(Img(id).flags & ImageFlagBits::Dirty, 0u);

        // Unwatched now, the image's own bytes on that page change without a fault, beyond
        // the first 8x8 texels.
        ASSERT_TRUE(GuardedStore(Guest(info.guest_address + 0x400), value));
        EXPECT_EQ(Img(id).flags & ImageFlagBits::Dirty, 0u);

        Bind(info);
        EXPECT_TRUE(Tracked(id, info.guest_address, info.guest_address + info.guest_size));
        EXPECT_EQ(ReadImage(id)[0x400], value);
    }

    // Unchanged bytes cost no upload on the next re-track.
    ASSERT_TRUE(GuardedStore(Guest(kBase + 0x10100), 2));
    const u64 uploaded = Common::Perf::Total(Perf::ImageUploadBytes);
    Bind(info);
    EXPECT_EQ(Common::Perf::Total(Perf::ImageUploadBytes), uploaded);
}

TEST_F(CoherenceTest, HeadAndTailWatchesDropAndReturnOnePageAtATime) {
    const ImageInfo two_pages = Surface(0x10000, 64, 32); // [0x10000, 0x12000)
    ASSERT_EQ(two_pages.guest_size, 0x2000u);
    const ImageId aligned = Find(two_pages);
    cache->TrackImage(aligned);
    cache->UntrackImageHead(aligned);
    EXPECT_TRUE(Tracked(aligned, kBase + 0x11000, kBase + 0x12000));
    EXPECT_EQ(Watchers(kBase + 0x10000), 0u);
    cache->UntrackImageTail(aligned); // a page-aligned end has no partial tail
    EXPECT_TRUE(Tracked(aligned, kBase + 0x11000, kBase + 0x12000));
    cache->TrackImage(aligned);
    EXPECT_TRUE(Tracked(aligned, kBase + 0x10000, kBase + 0x12000));
    EXPECT_EQ(Watchers(kBase + 0x10000), 1u);

    const ImageId shifted = Find(Surface(0x20800, 64, 32)); // [0x20800, 0x22800)
    cache->TrackImage(shifted);
    cache->UntrackImageHead(shifted);
    cache->UntrackImageTail(shifted);
    EXPECT_TRUE(Tracked(shifted, kBase + 0x21000, kBase + 0x22000));
    EXPECT_EQ(Watchers(kBase + 0x20000), 0u);
    EXPECT_EQ(Watchers(kBase + 0x21000), 1u);
    EXPECT_EQ(Watchers(kBase + 0x22000), 0u);

    // Dropping both ends of a one-page image leaves nothing: it is untracked and maybe dirty.
    const ImageId small = Find(Surface(0x30800, 32, 32)); // [0x30800, 0x31800)
    SetFlags(small, 0);
    cache->TrackImage(small);
    cache->UntrackImageHead(small);
    EXPECT_TRUE(Tracked(small, kBase + 0x31000, kBase + 0x31800));
    cache->UntrackImageTail(small);
    EXPECT_TRUE(Tracked(small, 0, 0));
    EXPECT_EQ(Flags(small), u32{ImageFlagBits::MaybeCpuDirty});
    EXPECT_EQ(Watchers(kBase + 0x30000), 0u);
    EXPECT_EQ(Watchers(kBase + 0x31000), 0u);

    // A stored hash stays; an unregistered image is never tracked.
    Img(small).hash = 1234;
    cache->MarkAsMaybeDirty(small, Img(small));
    EXPECT_EQ(Img(small).hash, 1234u);
    cache->FreeImage(small);
    cache->TrackImage(small);
    EXPECT_TRUE(Tracked(small, 0, 0));
}

TEST_F(CoherenceTest, CpuWritesJudgeEveryImageOnTheWrittenPages) {
    struct Case {
        const char* name;
        VAddr image;
        u32 width, height;
        VAddr write;
        u32 flags;
        VAddr track_begin, track_end;
    };
    const Case cases[] = {
        {"inside", 0x10800, 64, 32, 0x11000, ImageFlagBits::CpuDirty, 0, 0},
        {"before it on its head page", 0x10800, 64, 32, 0x10100, 0, 0x11000, 0x12800},
        {"after it on its tail page", 0x10800, 64, 32, 0x12900, 0, 0x10800, 0x12000},
        {"beside it on its only page", 0x10100, 8, 8, 0x10000, ImageFlagBits::MaybeCpuDirty, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageInfo info = Surface(c.image, c.width, c.height);
        const ImageId id = Bind(info);
        const u32 generation = cache->ImageGeneration(id);
        cache->InvalidateMemory(kBase + c.write, 8);
        EXPECT_EQ(Img(id).flags & (ImageFlagBits::Dirty | ImageFlagBits::GpuModified), c.flags);
        const VAddr begin = c.track_begin ? kBase + c.track_begin : 0;
        const VAddr end = c.track_end ? kBase + c.track_end : 0;
        EXPECT_TRUE(Tracked(id, begin, end));
        EXPECT_EQ(cache->ImageGeneration(id), generation + 1);
        cache->FreeImage(id);
    }

    // An image nobody tracks is judged all the same.
    const ImageId untracked = Find(Surface(0x40000, 16, 16));
    SetFlags(untracked, 0);
    cache->InvalidateMemory(kBase + 0x40010, 4);
    EXPECT_EQ(Flags(untracked), u32{ImageFlagBits::CpuDirty});

    // Writes where no image lives leave at once.
    const u64 skips = Common::Perf::Total(Perf::TexInvalidateSkips);
    cache->InvalidateMemory(kBase + 40 * MiB, 8);
    EXPECT_EQ(Common::Perf::Total(Perf::TexInvalidateSkips), skips + 1);
}

TEST_F(CoherenceTest, SequentialWritesDropTheWatchesAhead) {
    const VAddr p = kBase + 0x100000;
    const ImageId inside = Bind(Surface(0x104000 + 0x10000, 64, 64));    // within the window
    const ImageId crossing = Bind(Surface(0x104000 + 0x3F000, 64, 64)); // past its end
    const ImageId later = Bind(Surface(0x104000 + 0x40000 + 0x8000, 64, 64));
    // The streak is per thread: a fresh one starts without history.
    std::thread writer{[&] {
        for (u64 page = 0; page < 3; ++page) {
            cache->InvalidateMemory(p + page * 0x1000, 8);
        }
        EXPECT_EQ(Img(inside).track_addr_end, Img(inside).info.guest_address + 0x4000);
        cache->InvalidateMemory(p + 3 * 0x1000, 8); // the fourth step looks ahead
        EXPECT_EQ(Img(inside).flags & ImageFlagBits::Dirty, u32{ImageFlagBits::MaybeCpuDirty});
        EXPECT_TRUE(Tracked(inside, 0, 0));
        EXPECT_NE(Img(crossing).track_addr, 0u);
        EXPECT_NE(Img(later).track_addr, 0u);
        // A write at the page after the window continues the streak.
        cache->InvalidateMemory(kBase + 0x104000 + 0x40000, 8);
        EXPECT_TRUE(Tracked(later, 0, 0));
    }};
    writer.join();

    // A runtime-reported write of a whole page never counts as a step.
    const ImageId ahead = Bind(Surface(0x304000 + 0x10000, 64, 64));
    std::thread bulk{[&] {
        for (u64 page = 0; page < 6; ++page) {
            cache->InvalidateMemory(kBase + 0x300000 + page * 0x1000, 0x1000);
        }
        EXPECT_NE(Img(ahead).track_addr, 0u);
    }};
    bulk.join();
}

TEST_F(CoherenceTest, GpuWritesDirtyEveryImageTheyTouch) {
    const ImageId at = Find(Surface(0x50000, 16, 16));
    const ImageId inside = Find(Surface(0x50800, 16, 16));
    const ImageId outside = Find(Surface(0x52000, 16, 16));
    for (const ImageId id : {at, inside, outside}) {
        SetFlags(id, 0);
    }
    cache->InvalidateMemoryFromGPU(kBase + 0x50000, 0);
    EXPECT_EQ(Flags(at), 0u);
    cache->InvalidateMemoryFromGPU(kBase + 0x50000, 0x1000);
    EXPECT_EQ(Flags(at), u32{ImageFlagBits::GpuDirty});
    EXPECT_EQ(Flags(inside), u32{ImageFlagBits::GpuDirty});
    EXPECT_EQ(Flags(outside), 0u);
}

TEST_F(CoherenceTest, RefreshSkipsUnchangedAndUploadsOnlyChangedLevels) {
    const ImageInfo info = Surface(0, 64, 64, F::eR8G8B8A8Unorm, 3);
    std::memcpy(Alias(info.guest_address), Pattern(info.guest_size, 4).data(), info.guest_size);
    const ImageId id = Bind(info, BindingType::RenderTarget);
    Image& image = Img(id);
    EXPECT_EQ(Flags(id), u32{ImageFlagBits::GpuModified}); // a new target is uploaded whole

    // Maybe dirty over unchanged bytes: no upload, counted once.
    const u64 refreshes = Common::Perf::Total(Perf::ImageRefreshes);
    const u64 uploaded = Common::Perf::Total(Perf::ImageUploadBytes);
    image.flags |= ImageFlagBits::MaybeCpuDirty;
    cache->RefreshImage(image);
    EXPECT_EQ(Flags(id), u32{ImageFlagBits::GpuModified});
    EXPECT_EQ(Common::Perf::Total(Perf::ImageRefreshes), refreshes + 1);
    EXPECT_EQ(Common::Perf::Total(Perf::ImageUploadBytes), uploaded);

    // ... also when the GPU side is dirty too: that waits for the next refresh.
    image.flags |= ImageFlagBits::MaybeCpuDirty | ImageFlagBits::GpuDirty;
    cache->RefreshImage(image);
    EXPECT_EQ(Flags(id), u32{ImageFlagBits::GpuModified | ImageFlagBits::GpuDirty});
    cache->RefreshImage(image);
    EXPECT_EQ(Common::Perf::Total(Perf::ImageUploadBytes), uploaded + info.guest_size);

    // A rendered image marked CPU-dirty uploads only the levels whose bytes changed; the first
    // time every level (no level hashes yet), then only level 1.
    GpuFill(id, 0x01020304);
    image.flags |= ImageFlagBits::CpuDirty;
    cache->RefreshImage(image);
    ASSERT_NE(Alias(info.guest_address)[0], 0x04);
    EXPECT_EQ(ReadImage(id, 0)[0], Alias(info.guest_address)[0]); // every level from guest memory
    GpuFill(id, 0x01020304);
    Alias(info.guest_address + info.mips_layout[1].offset)[0] ^= 0xFF;
    image.flags |= ImageFlagBits::CpuDirty;
    cache->RefreshImage(image);
    EXPECT_EQ(ReadImage(id, 0)[0], 0x04);
    EXPECT_EQ(ReadImage(id, 1)[0], Alias(info.guest_address + info.mips_layout[1].offset)[0]);
    EXPECT_EQ(ReadImage(id, 2)[0], 0x04);

    // Multisampled images are never filled from guest memory.
    ImageInfo msaa = Surface(MiB, 16, 16);
    msaa.num_samples = 4;
    const ImageId msaa_id = Find(msaa);
    const u64 before = Common::Perf::Total(Perf::ImageRefreshes);
    cache->RefreshImage(Img(msaa_id));
    EXPECT_EQ(Flags(msaa_id), u32{ImageFlagBits::Dirty});
    EXPECT_EQ(Common::Perf::Total(Perf::ImageRefreshes), before);
}

// A rendered image whose guest bytes the CPU writes again with what it last uploaded from them
// (a target the game clears from the CPU to the same value every frame) must take those bytes:
// since the GPU wrote it, equal bytes no longer mean equal contents. Levels the write did not
// touch keep what the GPU rendered into them.
TEST_F(CoherenceTest, CpuWriteOfTheBytesLastUploadedReachesARenderedImage) {
    const ImageInfo info = Surface(0, 64, 64, F::eR8G8B8A8Unorm, 3);
    std::memcpy(Alias(info.guest_address), Pattern(info.guest_size, 5).data(), info.guest_size);
    const ImageId id = Bind(info, BindingType::RenderTarget);
    Image& image = Img(id);
    ASSERT_NE(Alias(info.guest_address)[0], 0x04);
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        GpuFill(id, 0x01020304);
        // The write fault of a CPU store into level 0 whose bytes stay as they were.
        cache->InvalidateMemory(info.guest_address + 16, 4);
        cache->RefreshImage(image);
        EXPECT_EQ(ReadImage(id, 0)[0], Alias(info.guest_address)[0]);
        if (frame > 0) {
            // From the second refresh on, every level has a hash: the untouched ones are kept.
            EXPECT_EQ(ReadImage(id, 1)[0], 0x04);
            EXPECT_EQ(ReadImage(id, 2)[0], 0x04);
        }
    }
}

// Uploads go through the transfer runtime: textures of several subresources are left queued
// for shaders and everything else in the transfer layout; texture bindings show the guest's
// own sample count while targets keep the backing the rasterizer chose.
TEST_F(CoherenceTest, BindingsLeaveTheLayoutsAndSampleCountsOfTheirUse) {
    using Layout = vk::ImageLayout;
    struct Case {
        const char* name;
        ImageInfo info;
        BindingType type;
        Layout layout;
    };
    const Case cases[] = {
        {"texture of three levels", Surface(0, 64, 64, F::eR8G8B8A8Unorm, 3), BindingType::Texture,
         Layout::eShaderReadOnlyOptimal},
        {"texture of two layers", Surface(MiB, 64, 64, F::eR8G8B8A8Unorm, 1, 2),
         BindingType::Texture, Layout::eShaderReadOnlyOptimal},
        {"texture of one level", Surface(2 * MiB, 64, 64), BindingType::Texture,
         Layout::eTransferDstOptimal},
        {"render target of three levels", Surface(3 * MiB, 64, 64, F::eR8G8B8A8Unorm, 3),
         BindingType::RenderTarget, Layout::eTransferDstOptimal},
    };
    for (const Case& c : cases) {
        const ImageId id = Bind(c.info, c.type);
        EXPECT_EQ(Img(id).backing->state.layout, c.layout) << c.name;
        EXPECT_EQ(Flags(id) & ImageFlagBits::Dirty, 0u) << c.name;
    }

    ImageInfo msaa = Surface(4 * MiB, 16, 16);
    msaa.type = AmdGpu::ImageType::Color2DMsaa;
    msaa.num_samples = 4;
    const ImageId id = Find(msaa);
    runtime.SetBackingSamples(&Img(id), 1, false);
    cache->FindRenderTarget(id, Desc(msaa, BindingType::RenderTarget));
    EXPECT_EQ(Img(id).backing->num_samples, 1u);
    cache->FindTexture(id, Desc(msaa));
    EXPECT_EQ(Img(id).backing->num_samples, 4u);
    scheduler.Finish();
}

// A tiled image the GPU wrote goes back to guest memory in the guest's own tiling.
TEST_F(CoherenceTest, TiledImagesAreWrittenBackInGuestLayout) {
    const ImageInfo info =
        Surface(0, 64, 64, F::eR8G8B8A8Unorm, 1, 1, AmdGpu::TileMode::Thin1DThin);
    ASSERT_TRUE(info.props.is_tiled);
    const std::vector<u8> linear = Pattern(info.guest_size, 9);
    const std::vector<u8> tiled = TilingReference::Tile(info, linear);
    std::memcpy(Alias(info.guest_address), tiled.data(), tiled.size());
    const ImageId id = Bind(info);
    ASSERT_EQ(ReadImage(id), linear);
    std::memset(Alias(info.guest_address), 0, info.guest_size);
    SetFlags(id, ImageFlagBits::GpuModified);
    cache->DownloadImageMemory(id, true);
    EXPECT_EQ(std::memcmp(Alias(info.guest_address), tiled.data(), tiled.size()), 0);
}

TEST_F(CoherenceTest, CleanWatchedTextureBindsWithoutTheLock) {
    auto& tuning = Common::Perf::GetTuning();
    const bool memo = tuning.tex_memo.exchange(true);
    const ImageInfo info = Surface(0, 16, 16);
    const ImageId id = Bind(info);
    std::atomic<bool> done{false};
    {
        std::unique_lock lock{cache->mutex};
        std::thread binder{[&] {
            cache->FindTexture(id, Desc(info));
            done = true;
        }};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(done.load());
        lock.unlock();
        binder.join();
    }
    tuning.tex_memo = memo;
}

TEST_F(CoherenceTest, BindingMarksUseAndLinksStencilCompanions) {
    const ImageInfo info = Surface(0, 16, 16);
    const ImageId id = Find(info);
    cache->FindTexture(id, Desc(info, BindingType::Texture));
    EXPECT_FALSE(Img(id).flags & ImageFlagBits::GpuModified);
    cache->FindTexture(id, Desc(info, BindingType::Storage));
    EXPECT_TRUE(Img(id).flags & ImageFlagBits::GpuModified);

    ImageInfo depth = Surface(MiB, 16, 16, F::eD32Sfloat);
    depth.props.is_depth = 1;
    ImageDesc desc = Desc(depth, BindingType::DepthTarget);
    desc.info.stencil_addr = kBase + 2 * MiB;
    desc.info.stencil_size = 0x100;
    const ImageId depth_id = cache->FindImage(desc);
    cache->FindDepthTarget(depth_id, desc);
    const auto companions = cache->ImagesAt(kBase + 2 * MiB);
    ASSERT_EQ(companions.size(), 1u);
    EXPECT_EQ(Img(companions[0]).info.pixel_format, F::eUndefined);
    EXPECT_EQ(Img(companions[0]).depth_id, depth_id);
    EXPECT_EQ(Img(companions[0]).depth_uid, Img(depth_id).image_uid);
    cache->FindDepthTarget(depth_id, desc);
    EXPECT_EQ(cache->ImagesAt(kBase + 2 * MiB), companions);

    // A stencil-like texture at the address is taken as the companion; another kind is not.
    desc.info.stencil_addr = kBase + 3 * MiB;
    const ImageId r8 = Find(Surface(3 * MiB, 16, 16, F::eR8Uint));
    cache->FindDepthTarget(depth_id, desc);
    EXPECT_EQ(cache->ImagesAt(kBase + 3 * MiB), (std::vector<ImageId>{r8}));
    EXPECT_EQ(Img(r8).depth_id, depth_id);
    desc.info.stencil_addr = kBase + 4 * MiB;
    const ImageId rg8 = Find(Surface(4 * MiB, 16, 16, F::eR8G8Unorm));
    cache->FindDepthTarget(depth_id, desc);
    EXPECT_EQ(cache->ImagesAt(kBase + 4 * MiB).size(), 2u);
    EXPECT_NE(Img(rg8).depth_id, depth_id);
}

TEST_F(CoherenceTest, SurfaceMetadataClearsBySlice) {
    using Meta = TextureCache::MetaType;
    const VAddr cmask = kBase + 0x800000;
    EXPECT_FALSE(cache->IsMeta(cmask));
    EXPECT_FALSE(cache->ClearMeta(cmask));
    EXPECT_FALSE(cache->IsMeta(cmask));

    ImageInfo target = Surface(0, 16, 16);
    target.meta_info.cmask_addr = cmask;
    const ImageId a = Bind(target, BindingType::RenderTarget);
    EXPECT_EQ(cache->IsMeta(cmask), Meta::CMask);
    cache->RegisterSurfaceMeta(cmask, {Meta::HTile, 0}); // never overwrites
    EXPECT_EQ(cache->IsMeta(cmask), Meta::CMask);
    EXPECT_TRUE(cache->ConsumeMetaClear(cmask, 0));
    EXPECT_FALSE(cache->ConsumeMetaClear(cmask, 0));
    EXPECT_TRUE(cache->IsMetaCleared(cmask, 33));
    cache->TouchMeta(cmask, 33, false); // slice 33 is slice 1
    EXPECT_FALSE(cache->IsMetaCleared(cmask, 1));
    EXPECT_TRUE(cache->ClearMeta(cmask));
    EXPECT_TRUE(cache->IsMetaCleared(cmask, 0));

    // Two targets share one entry; deleting either erases it, and the other, which still
    // records the address, does not bring it back.
    ImageInfo other = Surface(MiB, 16, 16);
    other.meta_info.cmask_addr = cmask;
    const ImageId b = Bind(other, BindingType::RenderTarget);
    cache->FreeImage(a);
    EXPECT_FALSE(cache->IsMeta(cmask));
    Bind(other, BindingType::RenderTarget);
    EXPECT_FALSE(cache->IsMeta(cmask));
    (void)b;

    // An FMask without a CMask registers only the FMask.
    ImageInfo fmask_only = Surface(2 * MiB, 16, 16);
    fmask_only.meta_info.fmask_addr = kBase + 0x900000;
    Bind(fmask_only, BindingType::RenderTarget);
    EXPECT_EQ(cache->IsMeta(kBase + 0x900000), Meta::FMask);

    // An HTile entry takes the depth image's own clear mask.
    ImageInfo depth = Surface(3 * MiB, 16, 16, F::eD32Sfloat);
    depth.props.is_depth = 1;
    depth.meta_info.htile_addr = kBase + 0xA00000;
    depth.meta_info.htile_clear_mask = 0;
    ImageDesc desc = Desc(depth, BindingType::DepthTarget);
    cache->FindDepthTarget(cache->FindImage(desc), desc);
    EXPECT_EQ(cache->IsMeta(kBase + 0xA00000), Meta::HTile);
    EXPECT_FALSE(cache->IsMetaCleared(kBase + 0xA00000, 0));
}

TEST_F(CoherenceTest, GpuWrittenBytesReachTheImageThroughTheBufferCache) {
    BufferCache buffers{instance(), scheduler, runtime, nullptr, nullptr, *page_manager};
    // As the rasterizer does: binds of sparse arenas go out before each submission.
    scheduler.SetSubmitCallback(
        [&buffers](Vulkan::SubmitInfo& info) { buffers.SubmitPendingArenaBinds(info, true); });
    struct Unhook {
        Vulkan::Scheduler& scheduler;
        ~Unhook() {
            scheduler.Finish();
            scheduler.SetSubmitCallback({});
        }
    } unhook{scheduler};
    TextureCache images{instance(), scheduler, runtime, nullptr, &buffers, *page_manager};
    const ImageInfo info = Surface(4 * MiB, 64, 64);
    std::memset(Alias(info.guest_address), 0x11, info.guest_size);
    ImageDesc desc = Desc(info);
    const ImageId id = images.FindImage(desc);
    images.FindTexture(id, desc);
    auto& image = const_cast<Image&>(images.Images()[id]);
    EXPECT_EQ(image.flags & ImageFlagBits::Dirty, 0u);

    // A shader writes the range through a buffer; guest memory does not have the bytes yet.
    const auto [buffer, offset] = buffers.ObtainBuffer(info.guest_address, info.guest_size, true);
    runtime.FillBuffer(buffer, offset, info.guest_size, 0xCAFEBABE);
    images.InvalidateMemoryFromGPU(info.guest_address, info.guest_size);
    EXPECT_TRUE(image.flags & ImageFlagBits::GpuDirty);
    images.FindTexture(id, desc);
    EXPECT_EQ(Alias(info.guest_address)[0], 0x11);

    const std::vector<u8> texels = [&] {
        const vk::BufferImageCopy region{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {},
                                         vk::Extent3D{64, 64, 1}};
        Buffer download{instance(), 0, info.guest_size, MemoryType::HostCached, "read"};
        if (runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                            vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead)) {
            runtime.FlushBarriers();
        }
        scheduler.Recorder().copyImageToBuffer(image.GetImage(),
                                               vk::ImageLayout::eTransferSrcOptimal,
                                               download.Handle(), std::span{&region, 1});
        scheduler.Finish();
        download.Invalidate(0, info.guest_size);
        return std::vector<u8>{download.Mapped(), download.Mapped() + info.guest_size};
    }();
    EXPECT_EQ(texels[0], 0xBE);
    EXPECT_EQ(texels[info.guest_size - 1], 0xCA);
    scheduler.Finish();
    scheduler.PopPendingOperations();
}

TEST_F(CoherenceTest, DisplayBuffersAreCachedWhenAnnounced) {
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attrib.pixel_format = Libraries::VideoOut::PixelFormat::A8R8G8B8Srgb;
    group.attrib.tiling_mode = Libraries::VideoOut::TilingMode::Linear;
    group.attrib.width = 256;
    group.attrib.height = 128;
    group.attrib.pitch_in_pixel = 256;
    const ImageId id = cache->RegisterVideoOutSurface(group, kBase + MiB);
    EXPECT_EQ(Img(id).info.guest_address, kBase + MiB);
    EXPECT_EQ(Img(id).info.size.width, 256u);
    EXPECT_EQ(Img(id).info.pixel_format, F::eR8G8B8A8Srgb);
    EXPECT_TRUE(Img(id).usage.vo_surface);
    EXPECT_EQ(cache->RegisterVideoOutSurface(group, kBase + MiB), id);

    // Still waiting for its first upload, it holds no GPU-written contents a copy could take;
    // the empty answer is never taken for an image.
    const u64 size = 256 * 128 * 4;
    EXPECT_FALSE(cache->FindImageFromRange(kBase + MiB, size, true));
    EXPECT_EQ(cache->FindImageFromRange(kBase + MiB, size, false), id);
    kel::assert_throws = true;
    EXPECT_THROW(cache->GetImage(cache->FindImageFromRange(kBase + MiB, size, true)),
                 std::runtime_error);
    EXPECT_THROW(cache->GetImage(ImageId{id.index + 1000}), std::runtime_error);
    kel::assert_throws = false;
    // Rendered into and clean, it is the source.
    cache->FindRenderTarget(id, Desc(Img(id).info, BindingType::RenderTarget));
    EXPECT_EQ(cache->FindImageFromRange(kBase + MiB, size, true), id);
    EXPECT_EQ(&cache->GetImage(id), &Img(id));
}

TEST_F(CoherenceTest, ExactRangeLookupSerialisesWithLookupsOnOtherThreads) {
    const ImageInfo info = Surface(0, 16, 16);
    const ImageId id = Find(info);
    // With the lock held on this thread (as inside a lookup) it does not take it again.
    {
        std::scoped_lock lock{cache->mutex};
        EXPECT_EQ(cache->FindImageFromRange(info.guest_address, info.guest_size, false), id);
    }
    // On another thread it waits for the holder.
    std::atomic<bool> done{false};
    ImageId found{};
    {
        std::unique_lock lock{cache->mutex};
        std::thread reader{[&] {
            found = cache->FindImageFromRange(info.guest_address, info.guest_size, false);
            done = true;
        }};
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (std::chrono::steady_clock::now() < until) {
            EXPECT_FALSE(done.load());
            std::this_thread::yield();
        }
        lock.unlock();
        reader.join();
    }
    EXPECT_TRUE(done.load());
    EXPECT_EQ(found, id);
}

using WriteBackTest = CoherenceTest;

// Waits, with a generous bound, until the guest byte holds `value`.
bool WaitForByte(const u8* byte, u8 value) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (*const_cast<const volatile u8*>(byte) == value) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

TEST_F(WriteBackTest, EvictedRenderTargetReachesGuestMemory) {
    const ImageInfo info = Surface(0, 64, 64);
    const ImageId id = Bind(info, BindingType::RenderTarget);
    GpuFill(id, 0xA1B2C3D4);
    Advance(1);
    // Under pressure a clean rendered linear image is written back, then freed.
    cache->SetGcLimits({0, 0, ~u64{0}, 0});
    cache->RunGarbageCollector();
    EXPECT_FALSE(cache->HasImagesInRange(info.guest_address, info.guest_size));
    scheduler.Flush();
    ASSERT_TRUE(WaitForByte(Guest(info.guest_address + info.guest_size - 1), 0xA1));
    // The CPU reads what the GPU rendered.
    const u8* guest = Guest(info.guest_address);
    EXPECT_EQ(guest[0], 0xD4);
    EXPECT_EQ(guest[info.guest_size / 2 + 1], 0xC3);
}

TEST_F(WriteBackTest, ReplacedRenderTargetIsWrittenBackBeforeTheNewImageUploads) {
    const ImageInfo info = Surface(0, 128, 64);
    const ImageId id = Bind(info, BindingType::RenderTarget);
    GpuFill(id, 0x44332211);
    Advance(40);
    // The same bytes seen with another shape: the stale target goes, its contents first.
    const ImageInfo reshaped = Surface(0, 64, 128);
    const ImageId next = Bind(reshaped);
    EXPECT_NE(next, id);
    EXPECT_EQ(Alias(info.guest_address)[0], 0x11);
    EXPECT_EQ(ReadImage(next)[reshaped.guest_size - 1], 0x44);
}

TEST_F(WriteBackTest, WriteBackStaysInsideTheGuestRange) {
    ImageInfo info = Surface(0, 64, 64);
    info.guest_size -= 0x1000; // a layout smaller than its pitch times height
    const ImageId id = Bind(info, BindingType::RenderTarget);
    std::memset(Alias(info.guest_address + info.guest_size), 0x77, 0x1000);
    GpuFill(id, 0xFFFFFFFF);
    cache->DownloadImageMemory(id, true);
    EXPECT_EQ(Alias(info.guest_address)[info.guest_size - 1], 0xFF);
    EXPECT_EQ(Alias(info.guest_address)[info.guest_size], 0x77);

    // Nothing the GPU did not write goes back.
    const ImageInfo plain = Surface(MiB, 16, 16);
    const ImageId texture = Bind(plain);
    GpuFill(texture, 0xFFFFFFFF);
    cache->DownloadImageMemory(texture, true);
    EXPECT_EQ(Alias(plain.guest_address)[0], 0x00);
}

// The lookup memo and its statistics are fixed when a cache is made; this cache is made with both.
struct LookupSwitches {
    LookupSwitches()
        : memo{Common::Perf::GetTuning().tex_memo.exchange(true)},
          stats{Common::Perf::GetTuning().perf_log.exchange(true)} {}
    ~LookupSwitches() {
        Common::Perf::GetTuning().tex_memo = memo;
        Common::Perf::GetTuning().perf_log = stats;
    }
    bool memo, stats;
};
class LookupMemoTest : private LookupSwitches, public CoherenceTest {};

// Metadata answers are memoized by address and registry revision, so a registration or erasure
// is seen at once; view and stencil lookups count their reuses; every 1800th collection, and not
// the first, prints the counts.
TEST_F(LookupMemoTest, LookupsAreMemoizedCountedAndReportedEvery1800Collections) {
    using Meta = TextureCache::MetaType;
    ASSERT_TRUE(cache->texture_lookup_memo_enabled && cache->texture_lookup_stats_enabled);
    const VAddr cmask = kBase + 0x800000;
    EXPECT_FALSE(cache->IsMeta(cmask));
    EXPECT_FALSE(cache->IsMeta(cmask));
    ImageInfo target = Surface(0, 16, 16);
    target.meta_info.cmask_addr = cmask;
    const ImageId rt = Bind(target, BindingType::RenderTarget);
    EXPECT_EQ(cache->IsMeta(cmask), Meta::CMask);
    EXPECT_EQ(cache->IsMeta(cmask), Meta::CMask);
    cache->FreeImage(rt);
    EXPECT_FALSE(cache->IsMeta(cmask));
    TextureCache::LookupCounts counts = cache->LookupMemoCounts();
    EXPECT_EQ(counts.meta_queries, 5u);
    EXPECT_EQ(counts.meta_hits, 2u);

    const ImageInfo info = Surface(MiB, 16, 16);
    const ImageId id = Find(info);
    cache->FindTexture(id, Desc(info));
    cache->FindTexture(id, Desc(info));
    ImageInfo depth = Surface(2 * MiB, 16, 16, F::eD32Sfloat);
    depth.props.is_depth = 1;
    ImageDesc desc = Desc(depth, BindingType::DepthTarget);
    desc.info.stencil_addr = kBase + 3 * MiB;
    desc.info.stencil_size = 0x100;
    const ImageId depth_id = cache->FindImage(desc);
    cache->FindDepthTarget(depth_id, desc);
    cache->FindDepthTarget(depth_id, desc);
    counts = cache->LookupMemoCounts();
    EXPECT_EQ(counts.view_queries, 4u);
    EXPECT_EQ(counts.view_hits, 2u);
    EXPECT_EQ(counts.stencil_queries, 2u);
    EXPECT_EQ(counts.stencil_hits, 1u);

    testing::internal::CaptureStderr();
    while (cache->GcTick() <= 3600) {
        cache->RunGarbageCollector();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = fmt::format("meta={}/{} view={}/{} stencil={}/{}\n", counts.meta_hits,
                                         counts.meta_queries, counts.view_hits, counts.view_queries,
                                         counts.stencil_hits, counts.stencil_queries);
    EXPECT_EQ(err.find("TEXTURE_LOOKUP_MEMO gc_tick=0 "), std::string::npos) << err;
    EXPECT_NE(err.find("TEXTURE_LOOKUP_MEMO gc_tick=1800 " + line), std::string::npos) << err;
    EXPECT_NE(err.find("TEXTURE_LOOKUP_MEMO gc_tick=3600 " + line), std::string::npos) << err;
    size_t reports = 0;
    for (size_t at = err.find("TEXTURE_LOOKUP_MEMO"); at != std::string::npos;
         at = err.find("TEXTURE_LOOKUP_MEMO", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 2u) << err;
}

// Without the statistics switch nothing is printed, however many collections run.
TEST_F(CoherenceTest, LookupMemoIsNotReportedWithoutStatistics) {
    ASSERT_FALSE(cache->texture_lookup_stats_enabled);
    testing::internal::CaptureStderr();
    while (cache->GcTick() <= 1800) {
        cache->RunGarbageCollector();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("TEXTURE_LOOKUP_MEMO"), std::string::npos) << err;
}

} // namespace
} // namespace texture_cache_test
