/*
 * Runs the runtime's image transfers on the device and compares the texels that come back:
 * uploads, downloads, clears, resolves, colour and depth copies, and switches between sample
 * counts. A typical test makes images, fills them with values computed from the texel position,
 * performs one transfer and reads the result through a host buffer. The images share one runtime
 * and one scheduler, so a helper that records a raw command first calls Transit and flushes the
 * barriers it queued, and then waits with Finish before its temporary objects go away. Many tests
 * also preset the dirty flags, because a transfer has to leave them describing which side holds
 * the newest data.
 */
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"

#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_recording_lane.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image_fixture.h"

#include "ms_read_comp.h"
#include "ms_write_comp.h"

namespace {

using namespace VideoCore;
using namespace VideoCore::Test;
using Layout = vk::ImageLayout;
using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

// Adds compute probes that read or write every sample of a multisampled image, which no copy
// command can reach.
class ImageTransferTest : public ImageFixture {
protected:
    // Pushed to the compute shaders byte for byte, so the order and size of the members are an
    // interface with the shader code and cannot be changed here alone.
    struct Size {
        u32 width;
        u32 height;
        u32 num_samples;
    };

    // The order matters: wait for the device, run the operations that were deferred until then,
    // destroy the images, and only then let the base fixture take down what the images were
    // created from.
    void TearDown() override {
        scheduler.Finish();
        scheduler.PopPendingOperations();
        images.clear();
        ImageFixture::TearDown();
    }

    // Owns the objects of one compute pipeline. Members are destroyed in reverse order, so the
    // pipeline goes first and the layouts it was built from after it.
    struct Probe {
        vk::UniqueDescriptorSetLayout set_layout;
        vk::UniquePipelineLayout layout;
        vk::UniquePipeline pipeline;
    };

    // Builds a compute pipeline from SPIR-V with one descriptor set and the Size push constant.
    // Both probes share this code and differ in their shader and bindings.
    Probe MakeProbe(std::span<const u32> code, std::span<const vk::DescriptorSetLayoutBinding> bindings) {
        Probe probe;
        // With push descriptors the bindings are written straight into the command buffer by Run,
        // so the probes need no descriptor pool or allocated set.
        probe.set_layout = Vulkan::Check(device().createDescriptorSetLayoutUnique(
            vk::DescriptorSetLayoutCreateInfo{}
                .setFlags(vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR)
                .setBindings(bindings)));
        const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, sizeof(Size)};
        const vk::DescriptorSetLayout set_layout = *probe.set_layout;
        probe.layout = Vulkan::Check(device().createPipelineLayoutUnique(
            vk::PipelineLayoutCreateInfo{}.setSetLayouts(set_layout).setPushConstantRanges(push)));
        // The module may be destroyed when this function returns, because a pipeline no longer
        // needs its shader modules once it has been created.
        const vk::UniqueShaderModule module{Vulkan::CompileSPV(code, device()), device()};
        probe.pipeline = Vulkan::Check(device().createComputePipelineUnique(
            {}, vk::ComputePipelineCreateInfo{
                    {}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"}, *probe.layout}));
        return probe;
    }

    // Views level 0 and layer 0 of the backing that is current at the time of the call, in that
    // backing's own format. It has to be made after any switch of sample count, or it would show
    // the previous backing.
    vk::UniqueImageView MakeView(const Image& image, vk::ImageAspectFlags aspect) {
        return Vulkan::Check(device().createImageViewUnique(vk::ImageViewCreateInfo{
            {}, image.GetImage(), vk::ImageViewType::e2D, image.backing->image.CreateInfo().format,
            {}, {aspect, 0, 1, 0, 1}}));
    }

    // The caller must have put the image into the layout named in the writes and flushed that
    // barrier, since nothing is transitioned here.
    void Run(const Probe& probe, std::span<const vk::WriteDescriptorSet> writes, Size size) {
        const Vulkan::CommandRecorder rec = scheduler.Recorder();
        rec.bindPipeline(vk::PipelineBindPoint::eCompute, *probe.pipeline);
        rec.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *probe.layout, 0, writes);
        rec.pushConstants(*probe.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(size),
                          &size);
        // One group per 8 x 8 texels, rounded up so that a partial group is still dispatched: a
        // width of 16 gives (16 + 7) / 8 = 2 groups and a width of 8 gives 1.
        rec.dispatch((size.width + 7) / 8, (size.height + 7) / 8, 1);
        // The callers destroy the probe and the view as soon as they return, so the dispatch must
        // have completed by then.
        scheduler.Finish();
    }

    // Every sample of the current backing, as four floats each, samples of a texel together.
    std::vector<float> ReadSamples(Image& image, vk::ImageAspectFlags aspect) {
        static constexpr vk::DescriptorSetLayoutBinding bindings[] = {
            {0, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute},
            {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        };
        const Probe probe = MakeProbe(MS_READ_COMP, bindings);
        // The count comes from the Vulkan image and not from info, since the current backing may
        // have another number of samples than the guest surface. The flag bits have the value of
        // the count, so e4 converts to 4.
        const Size size{image.info.size.width, image.info.size.height,
                        static_cast<u32>(image.backing->image.CreateInfo().samples)};
        // Four floats, 16 bytes, per sample. An 8 x 8 image with 4 samples takes 64 * 4 * 16 =
        // 4096 bytes.
        const u64 bytes = u64{size.width} * size.height * size.num_samples * 16;
        auto out = HostBuffer(bytes);
        // Transit returns true when it queued a barrier. The barrier has to be recorded before the
        // dispatch, or the shader could read the image in its old layout.
        if (runtime.Transit(&image, Layout::eShaderReadOnlyOptimal, Stage::eComputeShader,
                            Access::eShaderRead)) {
            runtime.FlushBarriers();
        }
        const vk::UniqueImageView view = MakeView(image, aspect);
        const vk::DescriptorImageInfo image_info{{}, *view, Layout::eShaderReadOnlyOptimal};
        const vk::DescriptorBufferInfo buffer_info{out->Handle(), 0, bytes};
        const vk::WriteDescriptorSet writes[] = {
            {{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &image_info},
            {{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffer_info},
        };
        Run(probe, writes, size);
        // Makes the shader's writes visible to the CPU when the memory is not coherent. It has to
        // come after the wait inside Run and before the copy below.
        out->Invalidate(0, bytes);
        // Sample s of texel t starts at index (t * samples + s) * 4, the formula the tests use to
        // address the result.
        std::vector<float> values(bytes / sizeof(float));
        std::memcpy(values.data(), out->Mapped(), bytes);
        return values;
    }

    // Gives every sample of a 4-sample RGBA8 image its own value (see ms_write.comp).
    void WriteSamples(Image& image) {
        static constexpr vk::DescriptorSetLayoutBinding bindings[] = {
            {0, vk::DescriptorType::eStorageImage, 1, vk::ShaderStageFlagBits::eCompute},
        };
        const Probe probe = MakeProbe(MS_WRITE_COMP, bindings);
        // Storage images are written in the general layout, so the image cannot stay in the layout
        // it was in for copies or rendering.
        if (runtime.Transit(&image, Layout::eGeneral, Stage::eComputeShader,
                            Access::eShaderWrite)) {
            runtime.FlushBarriers();
        }
        const vk::UniqueImageView view = MakeView(image, vk::ImageAspectFlagBits::eColor);
        const vk::DescriptorImageInfo image_info{{}, *view, Layout::eGeneral};
        const vk::WriteDescriptorSet write{{}, 0, 0, 1, vk::DescriptorType::eStorageImage,
                                           &image_info};
        // The count is fixed at 4, so the image's current backing must really have four samples.
        Run(probe, std::span{&write, 1}, {image.info.size.width, image.info.size.height, 4});
    }

    // The value expected after WriteSamples. Channels are numbered through the image and wrap at
    // 256, so they fit an 8-bit channel. For width 8, texel (5, 3), sample 0, channel 2: (29 * 4 +
    // 0) * 4 + 2 = 466, and 466 & 255 = 210, giving 210 / 255.
    static float WrittenSample(u32 width, u32 x, u32 y, u32 sample, u32 channel) {
        return static_cast<float>((((y * width + x) * 4 + sample) * 4 + channel) & 255) / 255.0f;
    }

    // Fills level 0 of a one-level image with the floats given, through a raw copy.
    void FillFloats(Image& image, const std::vector<float>& values) {
        // The vector must supply four bytes for every four bytes of level 0 across all layers,
        // because the region below is sized from the image and not from the vector. A four-channel
        // float image therefore needs four entries per texel.
        auto upload = HostBuffer(values.size() * sizeof(float));
        std::memcpy(upload->Mapped(), values.data(), values.size() * sizeof(float));
        // Makes the CPU's writes available to the device when the memory is not coherent, and so
        // has to precede the submission.
        upload->Flush(0, values.size() * sizeof(float));
        if (runtime.Transit(&image, Layout::eTransferDstOptimal, Stage::eCopy,
                            Access::eTransferWrite)) {
            runtime.FlushBarriers();
        }
        // A copy between a buffer and an image may name a single depth or stencil aspect, so
        // stencil is masked out of a combined format and just the depth floats move.
        const vk::BufferImageCopy region{
            0, 0, 0, {image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil, 0, 0,
                      image.info.resources.layers}, {},
            {image.info.size.width, image.info.size.height, 1}};
        scheduler.Recorder().copyBufferToImage(upload->Handle(), image.GetImage(),
                                               Layout::eTransferDstOptimal, std::span{&region, 1});
        // The upload buffer is released on return, so the copy must be finished first.
        scheduler.Finish();
    }

    // Level 0 of a one-level image of four-byte texels (the depth aspect of depth-stencil).
    std::vector<float> ReadFloats(Image& image) {
        const ImageInfo& info = image.info;
        // One float per texel, unlike FillFloats, which takes its size from the vector. Layers
        // follow each other in the result, so for a 16 x 16 image layer 1 starts at index 256.
        const u64 count = u64{info.size.width} * info.size.height * info.resources.layers;
        auto download = HostBuffer(count * sizeof(float));
        if (runtime.Transit(&image, Layout::eTransferSrcOptimal, Stage::eCopy,
                            Access::eTransferRead)) {
            runtime.FlushBarriers();
        }
        // Stencil is left out for the same reason as in FillFloats. The zero row length and image
        // height mean tightly packed rows, which lets callers index the result as y * width + x.
        const vk::BufferImageCopy region{
            0, 0, 0, {image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil, 0, 0,
                      info.resources.layers}, {}, {info.size.width, info.size.height, 1}};
        scheduler.Recorder().copyImageToBuffer(image.GetImage(), Layout::eTransferSrcOptimal,
                                               download->Handle(), std::span{&region, 1});
        scheduler.Finish();
        download->Invalidate(0, count * sizeof(float));
        std::vector<float> values(count);
        std::memcpy(values.data(), download->Mapped(), count * sizeof(float));
        return values;
    }

    // The numbers restart after 1000 entries. The callers pass powers of two as scale and keep the
    // results below 1, so each value is exact as a float, lies in the depth range and can be
    // compared with equality.
    static std::vector<float> Ramp(u32 count, float scale) {
        std::vector<float> values(count);
        for (u32 i = 0; i < count; ++i) {
            values[i] = static_cast<float>(i % 1000) * scale;
        }
        return values;
    }

    // Also used for single-sampled images: with samples equal to 1 the type becomes plain Color2D.
    // The result is square, with one level and one layer.
    static ImageInfo Msaa(F format, u32 size, u32 samples) {
        ImageInfo info = Surface(format, samples > 1 ? ImageType::Color2DMsaa : ImageType::Color2D,
                                 {size, size, 1}, 1, 1);
        info.num_samples = samples;
        return info;
    }

    static ImageInfo Depth(u32 width, u32 height, u32 samples = 1, bool stencil = false) {
        ImageInfo info = Msaa(stencil ? F::eD32SfloatS8Uint : F::eD32Sfloat, width, samples);
        // Msaa produced a square of the given width, so the height is corrected afterwards.
        info.size.height = height;
        info.props.is_depth = 1;
        info.props.has_stencil = stencil;
        return info;
    }

    // Images live until the fixture has waited for the work recorded on them.
    Image& Make(const ImageInfo& info) {
        return images.emplace_back(instance(), views, info, &runtime);
    }

    // Make returns references, and tests hold several of them while adding more images. A deque
    // keeps references valid when it grows at the end, which a vector would not.
    std::deque<Image> images;
};

// Compares exactly, without a tolerance. Vectors of different length return the larger length,
// which cannot be zero, so a short or empty result is not mistaken for a match.
u32 CountDifferent(const std::vector<float>& got, const std::vector<float>& want) {
    if (got.size() != want.size()) {
        return static_cast<u32>(std::max(got.size(), want.size()));
    }
    u32 bad = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        bad += got[i] != want[i];
    }
    return bad;
}

// A colour texel holds four floats, and the copy spreads them over the samples of the depth texel
// at the same position: sample s takes channel s. With two samples the last two channels have no
// destination.
TEST_F(ImageTransferTest, ColourIsReinterpretedAsOneChannelPerDepthSample) {
    for (const u32 samples : {4u, 2u}) {
        Image& color = Make(Msaa(F::eR32G32B32A32Sfloat, 8, 1));
        Image& depth = Make(Depth(8, 8, samples));
        // The backing can have fewer samples than requested, so the actual count is checked before
        // the result is interpreted.
        if (static_cast<u32>(depth.backing->image.CreateInfo().samples) != samples) {
            continue; // the device has no depth images of this count
        }
        FillFloats(color, Ramp(8 * 8 * 4, 1.0f / 1024));
        // The flags are set to two different values, so a change to either image would show up in
        // the checks after the copy.
        color.flags = ImageFlagBits::GpuModified;
        depth.flags = ImageFlagBits::CpuDirty;
        runtime.CopyColorAndDepth(&color, &depth);
        const std::vector<float> got = ReadSamples(depth, vk::ImageAspectFlagBits::eDepth);
        u32 bad = 0;
        for (u32 texel = 0; texel < 64; ++texel) {
            for (u32 s = 0; s < samples; ++s) {
                // The first of the four floats read per sample is the depth. For texel 5 and
                // sample 3 the source is entry 5 * 4 + 3 of the ramp, so 23 / 1024 is expected.
                bad += got[(texel * samples + s) * 4] != (texel * 4 + s) / 1024.0f;
            }
        }
        EXPECT_EQ(bad, 0u) << samples << " samples";
        // The draw changes neither image's flags.
        EXPECT_EQ(color.flags, u32{ImageFlagBits::GpuModified});
        EXPECT_EQ(depth.flags, u32{ImageFlagBits::CpuDirty});
    }
}

// Switching back to four samples draws with a pipeline that is cached by format and sample count.
// Counts are compared with `before`, since the helper may already hold pipelines at this point.
TEST_F(ImageTransferTest, BlitPipelinesAreMadeOncePerSampleCountAndFormat) {
    BlitHelper& blit = runtime.GetBlitHelper();
    Image& first = Make(Msaa(F::eR8G8B8A8Unorm, 8, 4));
    Image& second = Make(Msaa(F::eR8G8B8A8Unorm, 8, 4));
    Image& other = Make(Msaa(F::eR16G16Sfloat, 8, 4));
    const std::size_t before = blit.NumPipelines();
    for (Image* target : {&first, &second}) {
        runtime.SetBackingSamples(target, 1, false);
        Fill(*target, 1);
        runtime.SetBackingSamples(target, 4, true);
    }
    // Two images made the same round trip with equal format and count, so the second must have
    // reused the pipeline of the first.
    EXPECT_EQ(blit.NumPipelines(), before + 1);
    runtime.SetBackingSamples(&other, 1, false);
    runtime.SetBackingSamples(&other, 4, true);
    EXPECT_EQ(blit.NumPipelines(), before + 2);
}

// A count of 3 has no Vulkan flag, and the conversion ends the process instead of choosing a
// neighbour. The death test runs that call in a child process.
TEST_F(ImageTransferTest, UnknownSampleCountsAreFatal) {
    EXPECT_DEATH(ToSampleCount(3), "Unknown samples count = 3");
    EXPECT_EQ(ToSampleCount(16), vk::SampleCountFlagBits::e16);
}

TEST_F(ImageTransferTest, AskingForTheCurrentSampleCountChangesNothing) {
    Image& image = Make(Msaa(F::eR8G8B8A8Unorm, 8, 4));
    // Taken after the image was made, so an increase could come only from the call under test.
    const u64 seq = runtime.HazardSeq();
    const Image::BackingImage* backing = image.backing;
    runtime.SetBackingSamples(&image, 4, true);
    EXPECT_EQ(runtime.HazardSeq(), seq);
    EXPECT_EQ(image.backing, backing);
    EXPECT_EQ(image.backing_images.size(), 1u);
}

// 1 → 4 → 1 → 4 creates one extra backing; the contents travel with each switch.
TEST_F(ImageTransferTest, BackingsAreReusedAndCarryTheirContents) {
    Image& image = Make(Msaa(F::eR8G8B8A8Unorm, 16, 1));
    Fill(image, 3);
    runtime.SetBackingSamples(&image, 4, true);
    ASSERT_EQ(image.backing_images.size(), 2u);
    // The addresses are taken once both backings exist. The later comparisons with them prove that
    // a switch selects an existing backing and does not build a replacement.
    Image::BackingImage* const single = &image.backing_images[0];
    Image::BackingImage* const multi = &image.backing_images[1];
    EXPECT_EQ(image.backing, multi);
    // These layouts show how the contents travelled: the old backing was sampled by a shader and
    // the new one was written as a colour attachment.
    EXPECT_EQ(single->state.layout, Layout::eShaderReadOnlyOptimal);
    EXPECT_EQ(multi->state.layout, Layout::eColorAttachmentOptimal);
    EXPECT_EQ(multi->image.CreateInfo().samples, vk::SampleCountFlagBits::e4);

    const std::vector<float> samples = ReadSamples(image, vk::ImageAspectFlagBits::eColor);
    u32 bad = 0;
    for (u32 texel = 0; texel < 256; ++texel) {
        for (u32 s = 0; s < 4; ++s) {
            for (u32 c = 0; c < 4; ++c) {
                // Pattern gives the byte that Fill(image, 3) stored for this texel and channel,
                // and dividing by 255 turns it into the float a shader reads from a unorm image.
                const float want = Pattern(3, 0, 0, texel, c) / 255.0f;
                // The tolerance absorbs float rounding only: neighbouring byte values lie 1 / 255,
                // about 0.004, apart.
                bad += std::abs(samples[(texel * 4 + s) * 4 + c] - want) > 1e-6f;
            }
        }
    }
    EXPECT_EQ(bad, 0u) << "every sample holds the single-sampled texel";

    runtime.SetBackingSamples(&image, 1, true);
    EXPECT_EQ(image.backing, single);
    // Nothing was drawn while four samples were active, so the trip there and back has to return
    // the original pattern exactly.
    EXPECT_EQ(Mismatches(image, Read(image), 0, 0, 3, 0, 0, 16, 16, 16), 0u);
    runtime.SetBackingSamples(&image, 4, true);
    EXPECT_EQ(image.backing, multi);
    EXPECT_EQ(image.backing_images.size(), 2u);
}

// Gives every sample its own value first. With equal samples, a copy that spread one sample over
// the texel would go unnoticed.
TEST_F(ImageTransferTest, MultisampledCopiesGoSampleBySample) {
    Image& image = Make(Msaa(F::eR8G8B8A8Unorm, 8, 4));
    // WriteSamples binds the image as a storage image, which needs this usage flag, and not every
    // device offers it for multisampled images.
    if (!(image.usage_flags & vk::ImageUsageFlagBits::eStorage)) {
        GTEST_SKIP() << "no multisampled storage images";
    }
    WriteSamples(image);
    Image& copy = Make(Msaa(F::eR8G8B8A8Unorm, 8, 4));
    // Both results are stored before they are combined. Calling Transit inside the || below would
    // skip the second transition whenever the first one queued a barrier.
    const bool src_moved = runtime.Transit(&image, Layout::eShaderReadOnlyOptimal,
                                           Stage::eFragmentShader, Access::eShaderRead);
    const bool dst_moved =
        runtime.Transit(&copy, Layout::eColorAttachmentOptimal, Stage::eColorAttachmentOutput,
                        Access::eColorAttachmentRead | Access::eColorAttachmentWrite);
    if (src_moved || dst_moved) {
        runtime.FlushBarriers();
    }
    // The helper receives raw image handles, so the layouts prepared above are the caller's
    // responsibility: the source readable by shaders, the destination a colour attachment.
    runtime.GetBlitHelper().CopyBetweenMsImages(8, 8, 4, F::eR8G8B8A8Unorm, true,
                                                image.GetImage(), copy.GetImage());
    const std::vector<float> got = ReadSamples(copy, vk::ImageAspectFlagBits::eColor);
    u32 bad = 0;
    for (u32 y = 0; y < 8; ++y) {
        for (u32 x = 0; x < 8; ++x) {
            for (u32 s = 0; s < 4; ++s) {
                for (u32 c = 0; c < 4; ++c) {
                    bad += std::abs(got[((y * 8 + x) * 4 + s) * 4 + c] -
                                    WrittenSample(8, x, y, s, c)) > 1e-6f;
                }
            }
        }
    }
    EXPECT_EQ(bad, 0u);
    // Back to the single-sampled backing: sample 0 of each texel.
    runtime.SetBackingSamples(&image, 1, true);
    const std::vector<u8> single = Read(image);
    // Texel (5, 3), channel 2 is byte (3 * 8 + 5) * 4 + 2 = 118. Sample 0 was written as 210 /
    // 255, and adding 0.5 before the cast rounds to 210 where truncation could give 209.
    EXPECT_EQ(single[(3 * 8 + 5) * 4 + 2],
              static_cast<u8>(WrittenSample(8, 5, 3, 0, 2) * 255.0f + 0.5f));
}

// The device lacks 8 samples for colour images: the backing keyed 8 is a 4-sample image, and
// drawing into it must use its real count (validation rejects a mismatched draw).
TEST_F(ImageTransferTest, AMissingSampleCountFallsBackAndIsFoundAgain) {
    Image& image = Make(Msaa(F::eR8G8B8A8Unorm, 8, 1));
    if ((image.supported_samples & vk::SampleCountFlagBits::e8) ||
        !(image.supported_samples & vk::SampleCountFlagBits::e4)) {
        GTEST_SKIP() << "the device's colour sample counts are not 1 and 4";
    }
    Fill(image, 4);
    runtime.SetBackingSamples(&image, 8, true);
    ASSERT_EQ(image.backing_images.size(), 2u);
    // num_samples keeps the count that was asked for, while the create info holds the count the
    // device could provide.
    EXPECT_EQ(image.backing->num_samples, 8u);
    EXPECT_EQ(image.backing->image.CreateInfo().samples, vk::SampleCountFlagBits::e4);
    runtime.SetBackingSamples(&image, 1, true);
    // The second request for 8 must match the backing by its requested count. Matching by the real
    // count of 4 would miss it and add a third backing.
    runtime.SetBackingSamples(&image, 8, true);
    EXPECT_EQ(image.backing_images.size(), 2u);
    scheduler.Finish();
}

// The refusal is fatal, so the call runs in a child process and its error output is matched
// against the message.
TEST_F(ImageTransferTest, DepthImagesNeverSwitchSampleCounts) {
    Image& depth = Make(Depth(8, 8));
    EXPECT_DEATH(runtime.SetBackingSamples(&depth, 4, false),
                 "Swapping samples is only valid for color images");
}

TEST_F(ImageTransferTest, ViewsThatShowGuestSamplesSwitchBack) {
    Image& image = Make(Msaa(F::eR8G8B8A8Unorm, 8, 4));
    // Brings the image into a state where the backing has one sample although the guest surface
    // has four.
    runtime.SetBackingSamples(&image, 1, false);
    Fill(image, 5);
    ImageViewInfo view_info{};
    view_info.type = AmdGpu::ImageType::Color2DMsaa;
    view_info.format = F::eR8G8B8A8Unorm;
    view_info.range = {{0, 0}, {1, 1}};
    // With false the lookup accepts the current backing, even for a multisampled view type. With
    // true it first returns to the guest's sample count, so asking for a view can change
    // image.backing and with it the handles taken earlier.
    image.FindView(view_info, false);
    EXPECT_EQ(image.backing->num_samples, 1u);
    image.FindView(view_info, true);
    EXPECT_EQ(image.backing->num_samples, 4u);
}

// An upload picks the layout it leaves behind. A sampled image with several levels or layers goes
// straight on to the shader layout, while a single subresource or a render target stays in the
// transfer layout.
TEST_F(ImageTransferTest, UploadsLeaveSampledMultiLevelTexturesQueuedForShaders) {
    struct Case {
        const char* name;
        ImageInfo info;
        bool render_target;
        Layout layout;
    };
    const Case cases[] = {
        {"sampled, several levels", Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {16, 16, 1}, 3, 1),
         false, Layout::eShaderReadOnlyOptimal},
        {"sampled, several layers",
         Surface(F::eR8G8B8A8Unorm, ImageType::Color2DArray, {8, 8, 1}, 1, 3), false,
         Layout::eShaderReadOnlyOptimal},
        {"sampled, one subresource", Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {8, 8, 1}, 1, 1),
         false, Layout::eTransferDstOptimal},
        {"render target", Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {16, 16, 1}, 3, 1), true,
         Layout::eTransferDstOptimal},
    };
    for (const Case& c : cases) {
        Image& image = Make(c.info);
        image.usage.render_target = c.render_target;
        // Both flags are set so the checks can tell them apart: the upload must clear CpuDirty and
        // leave GpuModified alone.
        image.flags = ImageFlagBits::CpuDirty | ImageFlagBits::GpuModified;
        u64 total = 0;
        // Regions also stores the bytes needed for all subresources in total, so it has to run
        // before the buffers are sized.
        const auto regions = Regions(image, total);
        auto upload = HostBuffer(total);
        for (u64 i = 0; i < total; ++i) {
            // 13 is odd, so the bytes run through all 256 values before they repeat; a subresource
            // copied to a wrong offset is then likely to differ.
            upload->Mapped()[i] = static_cast<u8>(i * 13 + 1);
        }
        upload->Flush(0, total);
        runtime.UploadImage(&image, upload.get(), regions);
        EXPECT_EQ(image.backing->state.layout, c.layout) << c.name;
        EXPECT_EQ(image.flags, u32{ImageFlagBits::GpuModified}) << c.name;

        auto download = HostBuffer(total);
        // The same regions are used in both directions, so the two buffers must end up byte for
        // byte equal.
        runtime.DownloadImage(&image, download.get(), regions);
        EXPECT_EQ(image.backing->state.layout, Layout::eTransferSrcOptimal) << c.name;
        scheduler.Finish();
        download->Invalidate(0, total);
        EXPECT_EQ(std::memcmp(download->Mapped(), upload->Mapped(), total), 0) << c.name;
    }
}

// Uploads record reads of their ranges, downloads writes; a download waits for earlier reads of
// its range even when its image needs no transition.
TEST_F(ImageTransferTest, BufferHazardsDecideTheFlushes) {
    Image& uploaded = Make(Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {8, 8, 1}, 1, 1));
    Image& downloaded = Make(Surface(F::eR8G8B8A8Unorm, ImageType::Color2D, {8, 8, 1}, 1, 1));
    u64 total = 0;
    const auto regions = Regions(uploaded, total);
    // Moves the first region alone, which suffices because these images have one level and one
    // layer.
    const auto at = [&](u64 offset) {
        std::vector<vk::BufferImageCopy> moved = regions;
        moved[0].bufferOffset = offset;
        return moved;
    };
    // Three areas of the same size: the upload reads the first, and the downloads write the third,
    // the second and finally the first.
    auto buffer = HostBuffer(total * 3);
    Fill(downloaded, 1);
    // Also leaves the downloaded image in the transfer source layout, so the later downloads need
    // no image barrier and any flush they cause is due to the buffer.
    runtime.DownloadImage(&downloaded, buffer.get(), at(2 * total));
    runtime.UploadImage(&uploaded, buffer.get(), regions);
    // The last argument says whether the planned access writes. A planned read has to wait only
    // for earlier writes, a planned write for earlier reads as well.
    EXPECT_FALSE(runtime.IsBufferAccessed(buffer.get(), 0, total, false))
        << "reads do not conflict with reads";
    EXPECT_TRUE(runtime.IsBufferAccessed(buffer.get(), 0, total, true));

    // The source stays in its transfer-source layout, and a fresh range needs no flush.
    const u64 flushes = runtime.FlushSeq();
    runtime.DownloadImage(&downloaded, buffer.get(), at(total));
    EXPECT_EQ(runtime.FlushSeq(), flushes);
    // Writing over the range the upload read waits for that read.
    runtime.DownloadImage(&downloaded, buffer.get(), regions);
    // The first area was read by the upload, and that conflict adds exactly one flush.
    EXPECT_EQ(runtime.FlushSeq(), flushes + 1);
    scheduler.Finish();
}

TEST_F(ImageTransferTest, FourSamplesResolveToTheirAverage) {
    Image& msaa = Make(Msaa(F::eR8G8B8A8Unorm, 16, 4));
    Image& single = Make(Msaa(F::eR8G8B8A8Unorm, 16, 1));
    const vk::ClearValue gray{vk::ClearColorValue{std::array{0.2f, 0.4f, 0.6f, 1.0f}}};
    msaa.flags = ImageFlagBits::CpuDirty;
    // A clear gives all samples of a texel one colour, so their average is that same colour and
    // the result can be compared exactly.
    runtime.ClearImage(&msaa, {{0, 0}, {1, 1}}, gray);
    // After a clear the device holds the newest contents, so CpuDirty is gone. The resolve below
    // has to do the same for its destination.
    EXPECT_EQ(msaa.flags, u32{ImageFlagBits::GpuModified});
    single.flags = ImageFlagBits::Dirty;
    const SubresourceRange whole{{0, 0}, {1, 1}};
    runtime.ResolveImage(&msaa, &single, whole, whole);
    EXPECT_EQ(single.flags, u32{ImageFlagBits::GpuModified});
    const std::vector<u8> bytes = Read(single);
    // The cleared channels as bytes: 0.2 * 255 = 51, 0.4 * 255 = 102, 0.6 * 255 = 153 and 1.0 *
    // 255 = 255.
    const u8 want[] = {51, 102, 153, 255};
    u32 bad = 0;
    for (u32 i = 0; i < bytes.size(); ++i) {
        bad += bytes[i] != want[i % 4];
    }
    EXPECT_EQ(bad, 0u);
}

// A single-sampled source is copied; a destination smaller than the source receives only what
// it holds (a copy of the source's extent would run past it).
TEST_F(ImageTransferTest, ResolvesOfOneSampleCopyTheCommonArea) {
    Image& src = Make(Msaa(F::eR8G8B8A8Unorm, 16, 1));
    Image& dst = Make(Msaa(F::eR8G8B8A8Unorm, 8, 1));
    Fill(src, 6);
    const SubresourceRange whole{{0, 0}, {1, 1}};
    runtime.ResolveImage(&src, &dst, whole, whole);
    // The tracked stage reveals the path taken: a single-sampled source goes through a copy
    // command and not a resolve.
    EXPECT_EQ(src.backing->state.pl_stage, vk::PipelineStageFlags2{Stage::eCopy});
    // The pattern was numbered over the 16-wide source, so that row width is passed along with the
    // 8 x 8 area being compared.
    EXPECT_EQ(Mismatches(dst, Read(dst), 0, 0, 6, 0, 0, 16, 8, 8), 0u);
    // The other way round, only the smaller source's area is written.
    Image& big = Make(Msaa(F::eR8G8B8A8Unorm, 16, 1));
    Fill(big, 7);
    runtime.ResolveImage(&dst, &big, whole, whole);
    const std::vector<u8> bytes = Read(big);
    EXPECT_EQ(Mismatches(big, bytes, 0, 0, 6, 0, 0, 16, 8, 8), 0u);
    // Texel (12, 12) lies outside the 8 x 8 source and must still show the pattern of Fill(big,
    // 7).
    EXPECT_EQ(Texel(big, bytes, 0, 0, 12, 12)[0], Pattern(7, 0, 0, 12 * 16 + 12, 0));
}

TEST_F(ImageTransferTest, ClearsTouchOnlyTheirRange) {
    Image& image = Make(Surface(F::eR8G8B8A8Unorm, ImageType::Color2DArray, {8, 8, 1}, 2, 3));
    Fill(image, 8);
    const vk::ClearValue white{vk::ClearColorValue{std::array{1.0f, 1.0f, 1.0f, 1.0f}}};
    // Starts at level 1, layer 1 and covers one level and two layers. Level 1 of an 8 x 8 image is
    // 4 x 4, so texel (3, 3) checked below is its last corner.
    runtime.ClearImage(&image, {{1, 1}, {1, 2}}, white);
    const std::vector<u8> bytes = Read(image);
    EXPECT_EQ(Texel(image, bytes, 1, 1, 2, 3)[1], 255);
    EXPECT_EQ(Texel(image, bytes, 1, 2, 3, 3)[2], 255);
    // One neighbour is checked in each direction: the same level in the layer before the range,
    // then the same layer in the level above it.
    EXPECT_EQ(Mismatches(image, bytes, 1, 0, 8, 1, 0, 4, 4, 4), 0u);
    EXPECT_EQ(Mismatches(image, bytes, 0, 1, 8, 0, 1, 8, 8, 8), 0u);
}

// Colour and depth exchange bytes: through the staging buffer when the device cannot copy
// between them directly, and always when asked to go through a buffer.
TEST_F(ImageTransferTest, ColourAndDepthRoundTripTheirBytes) {
    Image& color = Make(Msaa(F::eR32Sfloat, 16, 1));
    // A combined depth-stencil format, so the copies have to pick out the depth aspect while the
    // colour side has a single 32-bit channel.
    Image& depth = Make(Depth(16, 16, 1, true));
    Image& back = Make(Msaa(F::eR32Sfloat, 16, 1));
    const std::vector<float> values = Ramp(256, 1.0f / 512);
    FillFloats(color, values);
    color.flags = ImageFlagBits::GpuModified;
    depth.flags = ImageFlagBits::CpuDirty;
    runtime.CopyColorAndDepth(&color, &depth);
    EXPECT_EQ(CountDifferent(ReadFloats(depth), values), 0u);
    EXPECT_EQ(depth.flags & ImageFlagBits::Dirty, 0u);

    auto staging = std::make_unique<Buffer>(instance(), 0, 4096, MemoryType::DeviceLocal, "staging");
    // The image needs 16 * 16 * 4 = 1024 bytes. Placed at offset 1024 it ends at 2048, inside the
    // 4096-byte buffer, and the nonzero offset has to apply to both halves of the copy.
    runtime.CopyImageWithBuffer(&depth, &back, staging.get(), 1024);
    EXPECT_EQ(CountDifferent(ReadFloats(back), values), 0u);
    EXPECT_EQ(back.flags, u32{ImageFlagBits::GpuModified});
}

// The copy is refused, not written past the end, when the buffer cannot hold the image.
TEST_F(ImageTransferTest, CopiesThroughTooSmallABufferAreRefused) {
    Image& color = Make(Msaa(F::eR32Sfloat, 16, 1));
    Image& depth = Make(Depth(16, 16));
    FillFloats(depth, Ramp(256, 1.0f / 512));
    FillFloats(color, std::vector<float>(256, 0.5f));
    // The image takes 1024 bytes.
    auto staging = std::make_unique<Buffer>(instance(), 0, 1023, MemoryType::DeviceLocal, "staging");
    runtime.CopyImageWithBuffer(&depth, &color, staging.get(), 0);
    // Here the offset itself lies past the end. Subtracting it from the size in unsigned
    // arithmetic would wrap to a huge remainder, so a check has to compare the two first.
    runtime.CopyImageWithBuffer(&depth, &color, staging.get(), 2048);
    EXPECT_EQ(ReadFloats(color), std::vector<float>(256, 0.5f));
    // FillFloats records a raw copy and leaves the flags alone, so the initial Dirty must still be
    // there; a refused copy may not claim that the device holds new data.
    EXPECT_EQ(color.flags, u32{ImageFlagBits::Dirty});
}

// A colour/depth copy bigger than the usual staging size asks for a staging area that holds it.
TEST_F(ImageTransferTest, LargeColourDepthCopiesGetStagingThatHoldsThem) {
    // With this extension the copy takes the direct path and no staging area is requested.
    if (instance().IsMaintenance8Supported()) {
        GTEST_SKIP() << "the device copies between colour and depth directly";
    }
    // 4096 × 4096 × 4 bytes × 3 layers: 192 MiB.
    ImageInfo color_info = Surface(F::eR32Sfloat, ImageType::Color2DArray, {4096, 4096, 1}, 1, 3);
    // Same shape as the colour image, so the whole 192 MiB has to pass through the staging area.
    ImageInfo depth_info = color_info;
    depth_info.pixel_format = F::eD32Sfloat;
    depth_info.props.is_depth = 1;
    Image& color = Make(color_info);
    Image& depth = Make(depth_info);
    color.flags = ImageFlagBits::GpuModified;
    runtime.CopyColorAndDepth(&color, &depth);
    EXPECT_EQ(depth.flags, u32{ImageFlagBits::GpuModified});
}

TEST_F(ImageTransferTest, DepthStencilCopiesTakeTheCommonArea) {
    Image& small = Make(Depth(8, 8));
    Image& large = Make(Depth(16, 16));
    FillFloats(small, Ramp(64, 1.0f / 64));
    FillFloats(large, std::vector<float>(256, 1.0f));
    large.flags = ImageFlagBits::CpuDirty;
    runtime.CopyDepthStencil(&small, &large, {{0, 0}, {1, 1}});
    EXPECT_EQ(large.flags, u32{ImageFlagBits::GpuModified});
    const std::vector<float> got = ReadFloats(large);
    // Texel (5, 3) is entry 53 in the 16-wide image but entry 29 in the 8-wide source, so 29 / 64
    // is expected.
    EXPECT_EQ(got[3 * 16 + 5], (3 * 8 + 5) / 64.0f);
    // Outside the 8 x 8 source the earlier fill of 1.0 must survive.
    EXPECT_EQ(got[12 * 16 + 12], 1.0f);
    runtime.CopyDepthStencil(&large, &small, {{0, 0}, {1, 1}});
    EXPECT_EQ(ReadFloats(small)[7 * 8 + 7], (7 * 8 + 7) / 64.0f);
}

// Aliased guest surfaces need not agree in shape: the copy takes level 0 of the layers and the
// area both hold, whichever side is larger, and never ends the process.
TEST_F(ImageTransferTest, ColourAndDepthOfDifferentShapesShareTheirCommonPart) {
    Image& color = Make(Surface(F::eR32Sfloat, ImageType::Color2DArray, {16, 16, 1}, 3, 2));
    Image& depth = Make(Depth(8, 8));
    const std::vector<float> values = Ramp(16 * 16 * 2, 1.0f / 1024);
    FillFloats(color, values);
    color.flags = ImageFlagBits::GpuModified;
    runtime.CopyColorAndDepth(&color, &depth);
    const std::vector<float> got = ReadFloats(depth);
    u32 bad = 0;
    for (u32 y = 0; y < 8; ++y) {
        for (u32 x = 0; x < 8; ++x) {
            // The two images have different row widths, so the same texel is looked up with 8 on
            // the depth side and 16 on the colour side.
            bad += got[y * 8 + x] != values[y * 16 + x];
        }
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(depth.flags & ImageFlagBits::Dirty, 0u);

    // The other way round the destination keeps what lies outside the source.
    Image& wide = Make(Surface(F::eR32Sfloat, ImageType::Color2DArray, {16, 16, 1}, 1, 2));
    FillFloats(wide, std::vector<float>(16 * 16 * 2, 0.25f));
    runtime.CopyColorAndDepth(&depth, &wide);
    const std::vector<float> back = ReadFloats(wide);
    // This value has gone from the first colour image into depth and on into `wide`: entry 7 * 16
    // + 7 = 119, which is 119 / 1024.
    EXPECT_EQ(back[7 * 16 + 7], values[7 * 16 + 7]);
    EXPECT_EQ(back[8 * 16 + 8], 0.25f);
    // Index 256 is the first texel of layer 1, which the single-layer depth image cannot supply.
    EXPECT_EQ(back[16 * 16], 0.25f) << "the second layer has no counterpart";
}

// A thread recording for another command-processor lane stops before any transfer changes an
// image, a backing or the runtime's pending state.
TEST_F(ImageTransferTest, TransfersFromAnotherRecordingLaneAreFatal) {
    Image& color = Make(Surface(F::eR32Sfloat, ImageType::Color2D, {8, 8, 1}, 1, 1));
    Image& other = Make(Surface(F::eR32Sfloat, ImageType::Color2D, {8, 8, 1}, 1, 1));
    Image& depth = Make(Depth(8, 8));
    u64 total = 0;
    const auto regions = Regions(color, total);
    auto buffer = HostBuffer(total);
    // An upload that got past the check would clear this flag, so together with the state and
    // hazard number saved below it detects partial work.
    color.flags = ImageFlagBits::CpuDirty;
    const Image::State state = color.backing->state;
    const u64 hazard = runtime.HazardSeq();
    // Stored as callables so that the same loop can run each operation under the foreign lane. The
    // last entries cover direct buffer access and a raw command as well as the image transfers.
    const std::pair<const char*, std::function<void()>> transfers[] = {
        {"upload", [&] { runtime.UploadImage(&color, buffer.get(), regions); }},
        {"download", [&] { runtime.DownloadImage(&color, buffer.get(), regions); }},
        {"copy through a buffer",
         [&] { runtime.CopyImageWithBuffer(&color, &other, buffer.get(), 0); }},
        {"colour to depth", [&] { runtime.CopyColorAndDepth(&color, &depth); }},
        {"depth-stencil copy", [&] { runtime.CopyDepthStencil(&depth, &depth, {{0, 0}, {1, 1}}); }},
        {"resolve", [&] { runtime.ResolveImage(&color, &other, {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}); }},
        {"clear", [&] { runtime.ClearImage(&color, {{0, 0}, {1, 1}}, vk::ClearValue{}); }},
        {"buffer access",
         [&] { runtime.AccessBuffer(buffer.get(), 0, 4, Stage::eCopy, Access::eTransferWrite); }},
        {"raw command", [&] { scheduler.Recorder().fillBuffer(buffer->Handle(), 0, 4, 0); }},
    };
    // Turns a failed assertion into an exception, so the test can go on and inspect what the
    // refused call left behind. The switch is global and is reset below for later tests.
    kel::assert_throws = true;
    {
        // Marks this thread as recording for the Asc lane until the block ends, while the
        // scheduler belongs to the graphics lane.
        const kel::g4::ScopedRecordingIdentity asc{kel::g4::CpLane::Asc};
        testing::internal::CaptureStderr();
        for (const auto& [name, transfer] : transfers) {
            EXPECT_THROW(transfer(), std::runtime_error) << name;
        }
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "G4 frontend recorded on another owner's Scheduler"),
                  std::string::npos);
        // Running the deferred operations is bound to the owning lane too, not just recording.
        EXPECT_THROW(scheduler.PopPendingOperations(), std::runtime_error);
        EXPECT_EQ(color.flags, u32{ImageFlagBits::CpuDirty});
        EXPECT_EQ(color.backing->state, state);
        EXPECT_EQ(runtime.HazardSeq(), hazard);
        // Asks on behalf of a write, which would conflict even with a recorded read, so false
        // means that no access to the buffer was noted.
        EXPECT_FALSE(runtime.IsBufferAccessed(buffer.get(), 0, total, true));

        // The lane that owns the scheduler records; the outer identity returns after it.
        {
            const kel::g4::ScopedRecordingIdentity graphics{kel::g4::CpLane::Graphics};
            runtime.UploadImage(&color, buffer.get(), regions);
        }
        // The inner identity has gone out of scope and the Asc lane is active again, so the same
        // image is refused once more.
        EXPECT_THROW(runtime.ClearImage(&color, {{0, 0}, {1, 1}}, vk::ClearValue{}),
                     std::runtime_error);
    }
    kel::assert_throws = false;
    // Without an identity nothing is checked.
    EXPECT_FALSE(kel::g4::ActiveRecordingLane());
    runtime.DownloadImage(&color, buffer.get(), regions);
    scheduler.Finish();
    // The upload under the graphics identity cleared CpuDirty, and a download adds no flag of its
    // own.
    EXPECT_EQ(color.flags, 0u);
}

} // namespace
