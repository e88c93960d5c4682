/*
 * Checks how an Image is built from its description, how its views are looked up, and which
 * barriers its state tracking asks for. Tests describe a surface with Surface, construct an Image
 * from it and then read its fields, or the list that GetBarriers appends to. The barrier tests
 * record no commands: they look at bookkeeping alone, namely the state kept in the image's backing
 * and the separate states it keeps per subresource once a partial transition splits them. Because
 * a call starts from the state left by the one before, the order of calls inside a test is part of
 * what it checks.
 */
#include <array>
#include <optional>

#include <gtest/gtest.h>

#include "common/perf.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/image.h"
#include "video_core/renderer_vulkan/test_device.h"
#include "video_core/texture_cache/surface.h"

namespace {

using namespace VideoCore;
using VideoCore::Test::Surface;
using AmdGpu::ImageType;
using Layout = vk::ImageLayout;
using Access = vk::AccessFlagBits2;
using Stage = vk::PipelineStageFlagBits2;

// Images in these tests are locals of the test body while the view storage belongs to the fixture,
// so the storage outlives the images that were constructed with it.
class ImageTest : public Vulkan::Test::VulkanTest {
protected:
    Common::SlotVector<ImageView> views;
};

// An image without a Vulkan object is a valid state: construction succeeds, but no backing exists
// and no uid is handed out. Code that may meet such an image has to check backing before it reads
// a state or a handle through it.
TEST_F(ImageTest, UndefinedFormatMakesNoVulkanImage) {
    const Image image{instance(), views, ImageInfo{}};
    EXPECT_TRUE(image.backing_images.empty());
    EXPECT_EQ(image.backing, nullptr);
    EXPECT_EQ(image.image_uid, 0u);
    EXPECT_EQ(image.flags, u32{ImageFlagBits::Dirty});
}

// One table drives the whole test: a case pairs a guest description with the Vulkan properties
// expected of the image made from it. Images are created one at a time and destroyed at the end of
// their loop turn.
TEST_F(ImageTest, CreatesEveryKindOfSurfaceWithItsAspectAndUsage) {
    struct Case {
        const char* name;
        ImageInfo info;
        vk::ImageType vk_type;
        vk::ImageAspectFlags aspect;
        // Whether eStorage is expected among the usage flags. Depth formats expect it to be
        // absent, and the multisampled case takes its answer from the device.
        bool storage;
        vk::SampleCountFlagBits samples;
    };
    using F = vk::Format;
    using A = vk::ImageAspectFlagBits;
    // The depth and stencil properties are set by hand beside the format. The table below expects
    // the matching aspects, so format and properties have to be kept in step.
    ImageInfo depth = Surface(F::eD32Sfloat, ImageType::Color2D, {64, 64, 1}, 1, 1);
    depth.props.is_depth = 1;
    ImageInfo depth_stencil = Surface(F::eD32SfloatS8Uint, ImageType::Color2D, {64, 64, 1}, 1, 2);
    depth_stencil.props.is_depth = 1;
    depth_stencil.props.has_stencil = 1;
    ImageInfo block = Surface(F::eBc1RgbaUnormBlock, ImageType::Color2D, {64, 64, 1}, 3, 1);
    block.props.is_block = 1;
    // BC1 packs 4 x 4 texels into 8 bytes, so this is the 64 bits of one block and not the size of
    // one texel.
    block.num_bits = 64;
    // The Vulkan type does not simply mirror the guest type: a 1D surface is expected as a 2D
    // image of height 1, and the six faces of a cube as six layers of an ordinary 2D image. The 3D
    // surface is the one case that yields e3D.
    const Case cases[] = {
        {"colour", Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {64, 32, 1}, 4, 1),
         vk::ImageType::e2D, A::eColor, true, vk::SampleCountFlagBits::e1},
        {"1D", Surface(F::eR8G8B8A8Unorm, ImageType::Color1D, {64, 1, 1}, 1, 4),
         vk::ImageType::e2D, A::eColor, true, vk::SampleCountFlagBits::e1},
        {"cube", Surface(F::eR8G8B8A8Srgb, ImageType::Color2D, {32, 32, 1}, 1, 6),
         vk::ImageType::e2D, A::eColor, true, vk::SampleCountFlagBits::e1},
        {"3D", Surface(F::eR16G16B16A16Sfloat, ImageType::Color3D, {16, 16, 8}, 2, 1),
         vk::ImageType::e3D, A::eColor, true, vk::SampleCountFlagBits::e1},
        {"msaa", Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {64, 64, 1}, 1, 1, 4),
         vk::ImageType::e2D, A::eColor, instance().IsMultisampleStorageImageSupported(),
         vk::SampleCountFlagBits::e4},
        {"depth", depth, vk::ImageType::e2D, A::eDepth, false, vk::SampleCountFlagBits::e1},
        {"depth stencil", depth_stencil, vk::ImageType::e2D, A::eDepth | A::eStencil, false,
         vk::SampleCountFlagBits::e1},
        {"bc1", block, vk::ImageType::e2D, A::eColor, true, vk::SampleCountFlagBits::e1},
    };
    // The uid counter is shared by all images and earlier tests may have advanced it, so the loop
    // compares each uid with the last one seen and not with fixed numbers.
    u64 last_uid = Image::global_image_uid.load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image{instance(), views, c.info};
        // An assertion that stops the test, because the lines below dereference backing.
        ASSERT_EQ(image.backing_images.size(), 1u);
        EXPECT_GT(image.image_uid, last_uid);
        last_uid = image.image_uid;
        const auto& ci = image.backing->image.CreateInfo();
        EXPECT_EQ(ci.imageType, c.vk_type);
        EXPECT_EQ(ci.extent, (vk::Extent3D{c.info.size.width, c.info.size.height,
                                           c.info.size.depth}));
        EXPECT_EQ(ci.mipLevels, c.info.resources.levels);
        EXPECT_EQ(ci.arrayLayers, c.info.resources.layers);
        EXPECT_EQ(ci.samples, c.samples);
        EXPECT_EQ(image.aspect_mask, c.aspect);
        EXPECT_EQ(bool(image.usage_flags & vk::ImageUsageFlagBits::eStorage), c.storage);
        // A volume needs this flag so that its depth slices can be viewed as layers of a 2D array;
        // the other shapes must not carry it.
        EXPECT_EQ(bool(ci.flags & vk::ImageCreateFlagBits::e2DArrayCompatible),
                  c.info.props.is_volume != 0);
        EXPECT_EQ(image.mip_hashes.size(), c.info.resources.levels);
        EXPECT_GT(image.backing->image.SizeBytes(), 0u);
        // A new backing starts from the default state, which is what the first transition will use
        // as its old state.
        EXPECT_EQ(image.backing->state, Image::State{});
    }
}

// The lookup is tested by identity: an equal description must return the same ImageView object,
// and a description that differs in one property must return another one.
TEST_F(ImageTest, ViewsAreFoundByTheirWholeDescriptionAndPickTheirAspect) {
    using F = vk::Format;
    ImageInfo ds = Surface(F::eD32SfloatS8Uint, ImageType::Color2D, {64, 64, 1}, 1, 1);
    ds.props.is_depth = 1;
    ds.props.has_stencil = 1;
    Image depth{instance(), views, ds};
    ImageViewInfo as_float{};
    as_float.format = F::eR32Sfloat;
    // The first lookup creates the view and the repeat below must find it, so the pair leaves one
    // entry in the backing.
    ImageView& depth_view = depth.FindView(as_float);
    EXPECT_EQ(&depth.FindView(as_float), &depth_view);
    ImageViewInfo as_stencil{};
    as_stencil.format = F::eR8Uint;
    depth.FindView(as_stencil);
    ImageViewInfo as_both{};
    as_both.format = F::eD32SfloatS8Uint;
    depth.FindView(as_both);
    // Three descriptions were used in four lookups: depth as a float, stencil as an integer and
    // the combined format. A count of 4 would mean that the repeated lookup was not recognised.
    EXPECT_EQ(depth.backing->image_view_infos.size(), 3u);

    Image cube{instance(), views,
               Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {32, 32, 1}, 3, 6)};
    ImageViewInfo cube_info{};
    cube_info.type = ImageType::Cube;
    // The extent counts levels first and layers second, so this covers all 3 levels and all 6
    // faces.
    cube_info.range.extent = {3, 6};
    cube_info.min_lod = 384;
    ImageViewInfo layer_info{};
    // Base first, then extent: level 1 of layer 4, and one of each. The mapping below swaps red
    // and blue and forces alpha to one, which also sets this view apart from the cube view.
    layer_info.range = {{1, 4}, {1, 1}};
    layer_info.mapping = vk::ComponentMapping{vk::ComponentSwizzle::eB, vk::ComponentSwizzle::eG,
                                              vk::ComponentSwizzle::eR, vk::ComponentSwizzle::eOne};
    ImageView& cube_view = cube.FindView(cube_info);
    ImageView& layer_view = cube.FindView(layer_info);
    EXPECT_NE(&cube_view, &layer_view);
    EXPECT_TRUE(cube_view.image_view);
    // Copies the description and changes the storage flag alone, so the inequality below shows
    // that this flag takes part in the lookup.
    ImageViewInfo storage_info = layer_info;
    storage_info.is_storage = true;
    EXPECT_NE(&cube.FindView(storage_info), &cube.FindView(layer_info));

    Image volume{instance(), views,
                 Surface(F::eR8G8B8A8Unorm, ImageType::Color3D, {16, 16, 4}, 1, 1)};
    ImageViewInfo volume_info{};
    volume_info.type = ImageType::Color3D;
    volume.FindView(volume_info);

    Image msaa{instance(), views,
               Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {16, 16, 1}, 1, 1, 4)};
    ImageViewInfo msaa_info{};
    msaa_info.type = ImageType::Color2DMsaa;
    msaa.FindView(msaa_info);

    // Drops the views listed by the backings from the shared storage while the images still exist,
    // so that no entry is left referring to an image that has gone out of scope.
    for (Image* image : {&depth, &cube, &volume, &msaa}) {
        for (const auto id : image->backing->image_view_ids) {
            views.erase(id);
        }
    }
}

// A two-level image of six layers, barriers read back from the list each call appends to.
class BarrierTest : public ImageTest {
protected:
    // The returned prvalue is constructed directly in the caller's variable, so the Image is
    // neither copied nor moved on its way out.
    Image MakeImage(u32 levels, u32 layers) {
        return Image{instance(), views,
                     Surface(vk::Format::eR8G8B8A8Unorm, ImageType::Color2D, {16, 16, 1}, levels,
                             layers)};
    }
    // Takes start and count per dimension, whereas SubresourceRange groups both starts before both
    // counts. Range(0, 2, 2, 1) is therefore levels 0 and 1 of layer 2.
    static SubresourceRange Range(u32 level, u32 levels, u32 layer, u32 layers) {
        return {{level, layer}, {levels, layers}};
    }
};

// Runs one image through a chain of requests without clearing the list, so the size after each
// call tells how many barriers that call added.
TEST_F(BarrierTest, WholeTransitionsAndTheirFastPaths) {
    Image image = MakeImage(2, 6);
    BarrierList barriers;
    image.GetBarriers(barriers, Layout::eGeneral, Access::eShaderRead, Stage::eFragmentShader);
    ASSERT_EQ(barriers.size(), 1u);
    EXPECT_EQ(barriers[0].oldLayout, Layout::eUndefined);
    EXPECT_EQ(barriers[0].newLayout, Layout::eGeneral);
    // A whole transition names the remaining levels instead of counting them, so a single barrier
    // covers the image.
    EXPECT_EQ(barriers[0].subresourceRange.levelCount, VK_REMAINING_MIP_LEVELS);

    // Same layout and a read-only access: nothing, and the stage is not merged.
    image.GetBarriers(barriers, Layout::eGeneral, Access::eShaderRead, Stage::eComputeShader);
    EXPECT_EQ(barriers.size(), 1u);
    EXPECT_EQ(image.backing->state.pl_stage, vk::PipelineStageFlags2{Stage::eFragmentShader});
    // The same as a partial request ORs the stage in and stays uniform.
    image.GetBarriers(barriers, Layout::eGeneral, Access::eShaderRead, Stage::eComputeShader,
                      Range(0, 1, 0, 1));
    EXPECT_EQ(barriers.size(), 1u);
    EXPECT_EQ(image.backing->state.pl_stage, Stage::eFragmentShader | Stage::eComputeShader);
    // The request named one layer but needed no barrier, so the tracking was not split into
    // separate states.
    EXPECT_TRUE(image.backing->subresource_states.empty());
    // A range covering the whole image is a whole transition.
    image.GetBarriers(barriers, Layout::eTransferDstOptimal, Access::eTransferWrite,
                      Stage::eTransfer, Range(0, 2, 0, 6));
    EXPECT_EQ(barriers.size(), 2u);
    EXPECT_TRUE(image.backing->subresource_states.empty());
    // A write access always needs a barrier, even to the same state.
    image.GetBarriers(barriers, Layout::eTransferDstOptimal, Access::eTransferWrite,
                      Stage::eTransfer);
    EXPECT_EQ(barriers.size(), 3u);
}

// Follows an image as it is split by a partial transition, changed again in the middle, and
// finally brought back to one uniform state.
TEST_F(BarrierTest, PartialTransitionsMergeLayersNotLevels) {
    Image image = MakeImage(2, 6);
    BarrierList barriers;
    image.GetBarriers(barriers, Layout::eTransferSrcOptimal, Access::eTransferRead,
                      Stage::eTransfer, Range(0, 1, 0, 6));
    ASSERT_EQ(barriers.size(), 1u);
    EXPECT_EQ(barriers[0].subresourceRange.baseArrayLayer, 0u);
    EXPECT_EQ(barriers[0].subresourceRange.layerCount, 6u);
    EXPECT_EQ(barriers[0].subresourceRange.levelCount, 1u);
    // Once split, a state is kept for every subresource and not just for the six that changed: 2
    // levels x 6 layers = 12.
    EXPECT_EQ(image.backing->subresource_states.size(), 12u);

    barriers.clear();
    // The request crosses the earlier split. Layer 2 comes from the transfer layout on level 0 but
    // is still undefined on level 1, so the two barriers need different old layouts.
    image.GetBarriers(barriers, Layout::eGeneral, Access::eShaderRead, Stage::eComputeShader,
                      Range(0, 2, 2, 1));
    ASSERT_EQ(barriers.size(), 2u);
    EXPECT_EQ(barriers[0].subresourceRange.baseMipLevel, 0u);
    EXPECT_EQ(barriers[0].oldLayout, Layout::eTransferSrcOptimal);
    EXPECT_EQ(barriers[1].subresourceRange.baseMipLevel, 1u);
    EXPECT_EQ(barriers[1].oldLayout, Layout::eUndefined);

    // The same partial request again is remembered and appends nothing.
    barriers.clear();
    image.GetBarriers(barriers, Layout::eGeneral, Access::eShaderRead, Stage::eComputeShader,
                      Range(0, 2, 2, 1));
    EXPECT_TRUE(barriers.empty());
    // With a write access it is not.
    image.GetBarriers(barriers, Layout::eGeneral, Access::eShaderWrite, Stage::eComputeShader,
                      Range(0, 2, 2, 1));
    EXPECT_EQ(barriers.size(), 2u);

    // A whole transition whose base state needs no barrier touches only the changed subresources.
    barriers.clear();
    image.GetBarriers(barriers, Layout::eUndefined, Access::eNone, Stage::eAllCommands);
    // Level 0: layers 0, 1 (transfer) merged, layer 2 (general), layers 3 to 5 (transfer) merged.
    // Level 1: layer 2 only.
    ASSERT_EQ(barriers.size(), 4u);
    EXPECT_EQ(barriers[0].subresourceRange.layerCount, 2u);
    EXPECT_EQ(barriers[1].subresourceRange.baseArrayLayer, 2u);
    EXPECT_EQ(barriers[2].subresourceRange.layerCount, 3u);
    EXPECT_EQ(barriers[3].subresourceRange.baseMipLevel, 1u);
    // With all subresources equal again the separate states are dropped, and the single state of
    // the backing is valid for the whole image.
    EXPECT_TRUE(image.backing->subresource_states.empty());
    EXPECT_EQ(image.backing->state.layout, Layout::eUndefined);
}

// The list of changed subresources has a fixed limit. This test goes past it and checks that the
// following whole transition still finds every change.
TEST_F(BarrierTest, ManyChangedSubresourcesMakeTheWholeTransitionWalkAll) {
    // 70 layers leave five, 65 to 69, that the loop does not touch. They must not appear in the
    // final barrier.
    Image image = MakeImage(1, 70);
    BarrierList barriers;
    image.GetBarriers(barriers, Layout::eGeneral, Access::eShaderRead, Stage::eComputeShader);
    // 65 separate partial transitions of one layer each.
    for (u32 layer = 0; layer < 65; ++layer) {
        image.GetBarriers(barriers, Layout::eTransferSrcOptimal, Access::eTransferRead,
                          Stage::eTransfer, Range(0, 1, layer, 1));
    }
    // The list stops growing at its limit, and the flag records that it no longer names all
    // changes. A transition that relied on the list alone would leave the layers beyond it in the
    // wrong layout.
    EXPECT_TRUE(image.backing->dirty_overflow);
    EXPECT_EQ(image.backing->dirty_subresources.size(), Image::MAX_DIRTY_SUBRESOURCES);
    barriers.clear();
    image.GetBarriers(barriers, Layout::eGeneral, Access::eShaderRead, Stage::eComputeShader);
    // Every changed layer comes back, as one merged barrier.
    ASSERT_EQ(barriers.size(), 1u);
    // Layers 0 to 64 share their old and new state and lie next to each other, so they merge;
    // layers 65 to 69 are already in eGeneral.
    EXPECT_EQ(barriers[0].subresourceRange.layerCount, 65u);
    EXPECT_FALSE(image.backing->dirty_overflow);
}

// The answer without a barrier list must be GetBarriers' own: where it says settled, GetBarriers
// would queue nothing and leave the image and the counters as it left them; elsewhere it changes
// and counts nothing.
TEST_F(BarrierTest, SettledTransitionsAgreeWithGetBarriers) {
    struct Case {
        const char* name;
        // The state the image is put in first: a whole transition, or with `split` a partial
        // one of a single layer.
        Layout layout;
        vk::AccessFlags2 access;
        bool split;
        // The request.
        Layout dst_layout;
        vk::AccessFlags2 dst_access;
        // No value stands for the whole image, which TransitionSettled receives as a null pointer.
        std::optional<SubresourceRange> range;
        bool settled;
    };
    // This access contains a write, yet repeating it in the same layout is expected to be settled.
    // The eShaderWrite case in the table is not, so the rule that writes need a barrier does not
    // extend to repeated colour attachment access.
    const vk::AccessFlags2 colour = Access::eColorAttachmentRead | Access::eColorAttachmentWrite;
    const Case cases[] = {
        {"same state, whole", Layout::eColorAttachmentOptimal, colour, false,
         Layout::eColorAttachmentOptimal, colour, std::nullopt, true},
        {"same state, whole range", Layout::eColorAttachmentOptimal, colour, false,
         Layout::eColorAttachmentOptimal, colour, Range(0, 2, 0, 6), true},
        {"same state, one layer", Layout::eColorAttachmentOptimal, colour, false,
         Layout::eColorAttachmentOptimal, colour, Range(1, 1, 3, 1), true},
        {"other layout", Layout::eGeneral, colour, false, Layout::eColorAttachmentOptimal, colour,
         std::nullopt, false},
        {"other access", Layout::eColorAttachmentOptimal, Access::eColorAttachmentRead, false,
         Layout::eColorAttachmentOptimal, colour, Range(0, 1, 0, 1), false},
        {"write to wait for", Layout::eGeneral, Access::eShaderWrite, false, Layout::eGeneral,
         Access::eShaderWrite, std::nullopt, false},
        {"split image", Layout::eColorAttachmentOptimal, colour, true,
         Layout::eColorAttachmentOptimal, colour, Range(0, 1, 0, 1), false},
    };
    using Counter = Common::Perf::Counter;
    // The counters are running totals, so the test compares differences between snapshots and not
    // the values themselves.
    const auto counts = [] {
        return std::array{Common::Perf::Total(Counter::BarrierCalls),
                          Common::Perf::Total(Counter::BarrierFastPath)};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two images get the same history. One is asked with TransitionSettled and the other goes
        // through GetBarriers, and afterwards they must be indistinguishable.
        Image asked = MakeImage(2, 6);
        Image walked = MakeImage(2, 6);
        for (Image* image : {&asked, &walked}) {
            BarrierList setup;
            if (c.split) {
                // Left with the requested state as its last one, on one layer only.
                image->GetBarriers(setup, Layout::eGeneral, Access::eShaderRead,
                                   Stage::eFragmentShader);
                image->GetBarriers(setup, c.layout, c.access, Stage::eFragmentShader,
                                   Range(0, 1, 5, 1));
            } else {
                image->GetBarriers(setup, c.layout, c.access, Stage::eFragmentShader);
            }
        }
        const Image::State before = asked.backing->state;
        const auto counts_before = counts();
        // The request names another stage than the setup did, so the comparison of states below
        // also shows whether both paths treat a new stage alike.
        const bool settled = asked.TransitionSettled(c.dst_layout, c.dst_access,
                                                     Stage::eComputeShader,
                                                     c.range ? &*c.range : nullptr);
        const auto counts_asked = counts();
        ASSERT_EQ(settled, c.settled);
        if (!settled) {
            EXPECT_EQ(asked.backing->state, before);
            EXPECT_EQ(counts_asked, counts_before);
            continue;
        }
        BarrierList barriers;
        walked.GetBarriers(barriers, c.dst_layout, c.dst_access, Stage::eComputeShader, c.range);
        const auto counts_walked = counts();
        EXPECT_TRUE(barriers.empty());
        EXPECT_EQ(asked.backing->state, walked.backing->state);
        EXPECT_EQ(asked.backing->subresource_states, walked.backing->subresource_states);
        // Index 0 is the number of calls and index 1 the number of fast paths. The left side is
        // what TransitionSettled added, the right side what GetBarriers added afterwards.
        for (u32 i = 0; i < 2; ++i) {
            EXPECT_EQ(counts_asked[i] - counts_before[i], counts_walked[i] - counts_asked[i]);
        }
    }
}

} // namespace
