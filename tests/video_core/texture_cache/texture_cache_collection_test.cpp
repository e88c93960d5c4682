// Garbage collection of images and samplers, and image freeing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/texture_cache/texture_cache_fixture.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace texture_cache_test {
namespace {

using namespace VideoCore;
// As a threshold this value is out of reach of any real usage, so the step it guards stays off.
constexpr u64 Max = ~u64{0};

class CollectionTest : public TextureCacheTest {};

// The 64 images outnumber the largest expected count of 50, so the limit of a pass decides how
// many go, not the supply of images.
TEST_F(CollectionTest, PassesDeleteBoundedNumbersOfStaleImages) {
    struct Case {
        const char* name;
        bool pressured;
        bool critical;
        u32 deleted;
    };
    const Case cases[] = {
        {"calm", false, false, 10},
        {"pressured", true, false, 20},
        {"critical: a second, aggressive pass", false, true, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ImageId> ids = MakeImages(64);
        // Old enough for every pass: collections below the trigger only advance the clock.
        cache->SetGcLimits({Max, Max, Max, Max});
        // Each call moves the collection clock by one tick, so the images end up 161 ticks old.
        // The assertion after the loop proves that ageing itself deleted nothing.
        for (u32 tick = 0; tick < 161; ++tick) {
            cache->RunGarbageCollector();
        }
        ASSERT_EQ(Registered(ids), 64u);
        // A threshold of 0 counts as crossed at whatever usage and Max as not crossed, so each
        // case switches pressure and critical on or off without allocating real memory. The
        // trigger is 0 in all cases, so collection does run.
        cache->SetGcLimits({0, c.pressured ? 0 : Max, c.critical ? 0 : Max, 0});
        cache->RunGarbageCollector();
        EXPECT_EQ(64 - Registered(ids), c.deleted);
        // The next case uses the same addresses, and leftovers would be found there instead of new
        // images being made. A collected image can still be live while its slot waits for the GPU,
        // so the Registered flag is checked too; without it the image would be freed twice.
        for (const ImageId id : ids) {
            if (cache->IsLive(id) && (Img(id).flags & ImageFlagBits::Registered)) {
                cache->FreeImage(id);
            }
        }
    }
}

TEST_F(CollectionTest, DeletionsHalveWhenPressureEnds) {
    const std::vector<ImageId> ids = MakeImages(64);
    // Pressured until the first deletion: 20 become 1 + 19 / 2.
    cache->SetGcLimits({0, cache->TotalUsedMemory(), Max, 0});
    // The pressure threshold equals the usage at this moment, so the pass starts with a budget of
    // 20. The first deletion drops usage below it, and the remaining 19 are halved in integer
    // arithmetic to 9, which gives 10 in total.
    cache->RunGarbageCollector();
    EXPECT_EQ(64 - Registered(ids), 10u);
}

TEST_F(CollectionTest, ImagesInUseAndRenderedTiledImagesStay) {
    const std::vector<ImageId> stale = MakeImages(4);
    // Looked up at the tick of the collection: spared.
    const ImageId in_use = Find(Surface(1 << 20, 32, 32));
    // Rendered and not linear: guest memory lacks its contents, so it is never collected.
    const ImageInfo tiled =
        Surface(2 << 20, 64, 64, vk::Format::eR8G8B8A8Unorm, 1, 1, AmdGpu::TileMode::Thin1DThin);
    ImageDesc desc = Desc(tiled, BindingType::RenderTarget);
    const ImageId rendered = cache->FindImage(desc);
    // Looking the image up is not enough: binding it as a render target is what makes its contents
    // newer than guest memory.
    cache->FindRenderTarget(rendered, desc);
    Advance(1);
    // The stamp comes after Advance, which moves the scheduler on; set earlier, it would be a tick
    // behind when the collection compares it.
    Img(in_use).tick_accessed_last = scheduler.CurrentTick();

    cache->SetGcLimits({0, 0, Max, 0});
    // The counter is static and so shared by all caches in the process; only its difference across
    // the collection means anything.
    const u64 spared = TextureCache::spared.load();
    testing::internal::CaptureStderr();
    cache->RunGarbageCollector();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Registered(stale), 0u);
    EXPECT_EQ(Registered({in_use, rendered}), 2u);
    // Two images stay but the counter rises by one: it counts the image in use, not the rendered
    // tiled one.
    EXPECT_EQ(TextureCache::spared.load(), spared + 1);
    // The statistics line of collection tick 0.
    EXPECT_NE(log.find("TEXTURE_GC spared="), std::string::npos);
    EXPECT_NE(log.find(" trigger=0 MB"), std::string::npos);

    // Age does not change the outcome for the rendered image, however many further collections
    // pass over it.
    for (u32 tick = 0; tick < 100; ++tick) {
        cache->RunGarbageCollector();
    }
    EXPECT_EQ(Registered({rendered}), 1u);
}

TEST_F(CollectionTest, FreedSlotsWaitForTheGpu) {
    const ImageId id = Find(Surface(0, 32, 32));
    // Freeing takes the image out of the address index at once, while the slot itself is released
    // later through the scheduler's pending operations.
    cache->FreeImage(id);
    EXPECT_TRUE(cache->ImagesAt(kBase).empty());
    EXPECT_TRUE(cache->IsLive(id)); // not reused before its tick completes

    // A second free names both call sites; the slot still holds the image.
    testing::internal::CaptureStderr();
    cache->FreeImage(id);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("TEXTURE_DOUBLE_FREE #"), std::string::npos);
    EXPECT_NE(log.find("allocated=1"), std::string::npos);
    EXPECT_NE(log.find("first free: "), std::string::npos);

    // Finish waits for the GPU to complete the tick, and only then does popping the pending
    // operations release the slot. Both calls are needed, in this order.
    scheduler.Finish();
    scheduler.PopPendingOperations();
    EXPECT_FALSE(cache->IsLive(id));
}

class SamplerTest : public TextureCacheTest {
protected:
    // Different variants give different descriptors, since min_lod holds the variant itself. LOD
    // fields count in 1/256, so 0xF00 is a maximum LOD of 15.
    static AmdGpu::Sampler Descriptor(u32 variant) {
        AmdGpu::Sampler sampler{};
        sampler.max_lod = 0xF00;
        sampler.clamp_x = variant % 3;
        sampler.min_lod = variant;
        return sampler;
    }
    AmdGpu::BorderColorBuffer table{};
};

TEST_F(SamplerTest, OneVulkanSamplerPerDescriptorAndDepthUse) {
    const vk::Sampler a = cache->GetSampler(Descriptor(1), table, false);
    EXPECT_EQ(cache->GetSampler(Descriptor(1), table, false), a);
    // For this descriptor, a different border colour table alone must not create another sampler.
    AmdGpu::BorderColorBuffer other_table{};
    other_table.base_addr = 0x1234;
    EXPECT_EQ(cache->GetSampler(Descriptor(1), other_table, false), a);
    EXPECT_NE(cache->GetSampler(Descriptor(1), table, true), a);
    EXPECT_NE(cache->GetSampler(Descriptor(2), table, false), a);
    // The three are variant 1 for colour, variant 1 for depth and variant 2; the repeated requests
    // added none.
    EXPECT_EQ(cache->NumSamplers(), 3u);
}

TEST_F(SamplerTest, CreateInfoFromTheDescriptor) {
    vk::SamplerCustomBorderColorCreateInfoEXT border{};
    AmdGpu::Sampler sampler{};
    sampler.lod_bias = 0x3F00; // -256 in 1/256 units
    // 4095 / 256 is 15.99609375 and 256 / 256 is 1. The minimum exceeds the maximum here, and both
    // are passed on unchanged.
    sampler.min_lod = 0xFFF;
    sampler.max_lod = 0x100;
    sampler.depth_compare_func = 3;
    auto info = MakeSamplerCreateInfo(instance(), sampler, table, true, border);
    EXPECT_FLOAT_EQ(info.mipLodBias, -1.0f);
    EXPECT_FLOAT_EQ(info.minLod, 15.99609375f);
    EXPECT_FLOAT_EQ(info.maxLod, 1.0f);
    EXPECT_TRUE(info.compareEnable);
    EXPECT_EQ(info.compareOp, vk::CompareOp::eLessOrEqual);

    // 8191 / 256 is just under 32, the largest positive bias of the signed 14-bit field, and it is
    // clamped to the device's limit.
    sampler.lod_bias = 0x1FFF; // far above any device limit
    info = MakeSamplerCreateInfo(instance(), sampler, table, false, border);
    EXPECT_FLOAT_EQ(info.mipLodBias, instance().MaxSamplerLodBias());
    // The descriptor still holds a compare function; comparison depends on the depth argument,
    // which is now false.
    EXPECT_FALSE(info.compareEnable);
}

TEST_F(SamplerTest, UnusedSamplersAreDestroyedAfterTheirTick) {
    // Image thresholds are out of reach, so the collections below act on samplers alone.
    cache->SetGcLimits({Max, Max, Max, Max});
    cache->SetSamplerGcLimits({1, Max, Max});
    for (u32 tick = 0; tick < 5; ++tick) {
        cache->RunGarbageCollector();
    }
    cache->GetSampler(Descriptor(1), table, false); // last asked for at collection tick 5
    const u64 destroyed = Sampler::num_destroyed.load();
    // The loop runs collections 5 to 20. At collection 20 the first sampler is 15 ticks old and
    // must still exist; one tick later it is due.
    while (cache->GcTick() < 21) {
        cache->GetSampler(Descriptor(2), table, false); // asked for every tick
        cache->RunGarbageCollector();
        ASSERT_EQ(cache->NumSamplers(), 2u) << "tick " << cache->GcTick();
    }
    const u64 generation = cache->SamplersGeneration();
    // Asking again keeps variant 2 fresh, so variant 1 is the only sampler the next collection may
    // remove.
    cache->GetSampler(Descriptor(2), table, false);
    cache->RunGarbageCollector(); // tick 21 = 5 + 16
    EXPECT_EQ(cache->NumSamplers(), 1u);
    EXPECT_EQ(cache->SamplersGeneration(), generation + 1);
    // Work recorded before the collection may still sample with it.
    EXPECT_EQ(Sampler::num_destroyed.load(), destroyed);
    scheduler.Finish();
    scheduler.PopPendingOperations();
    EXPECT_EQ(Sampler::num_destroyed.load(), destroyed + 1);
}

} // namespace
} // namespace texture_cache_test
