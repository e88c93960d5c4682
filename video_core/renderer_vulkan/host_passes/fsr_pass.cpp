/*
 * Records a two-stage compute upscale into a command buffer and supplies the constants its shaders
 * read. Create must run first, as it builds the layouts, pipelines and empty image slots. Each
 * Render that upscales takes the next slot of the ring, rebuilds its images if they are marked
 * dirty, dispatches EASU and, if asked, RCAS, with barriers between the steps. EASU writes
 * straight to the output image when it runs alone, and to the intermediary image when RCAS
 * follows. Both stages share one descriptor layout, one pipeline layout and one push block format.
 */
#include <bit>
#include <cmath>

#include "common/assert.h"
#include "gpu/debug_state.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "fsr_easu_comp.h"
#include "fsr_rcas_comp.h"

namespace Vulkan::HostPasses {
namespace {

// Used for the images and their views alike, so the two cannot drift apart.
constexpr vk::Format ImageFormat = vk::Format::eR16G16B16A16Sfloat;
constexpr vk::ImageSubresourceRange ColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// The push block is an array of u32, so floats travel as their bit pattern: 1.0f becomes
// 0x3F800000, where a numeric cast would give 1.
u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

// Builds a barrier without recording it. The ignored queue families mean no ownership transfer,
// and ColorRange covers the single mip and layer that CreateImages gives each image.
vk::ImageMemoryBarrier2 Transition(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                   vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                   vk::AccessFlags2 dst_access, vk::ImageLayout from,
                                   vk::ImageLayout to) {
    return vk::ImageMemoryBarrier2{src_stage,  src_access, dst_stage,
                                   dst_access, from,       to,
                                   VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                   image,      ColorRange};
}

} // namespace

u16 FloatToHalf(float value) {
    const u32 f = std::bit_cast<u32>(value);
    const u32 sign = (f >> 16) & 0x8000;
    const u32 abs = f & 0x7FFFFFFF;
    if (abs >= 0x7F800000) {
        // Infinity stays infinity; NaN stays a quiet NaN.
        return static_cast<u16>(sign | 0x7C00 | (abs > 0x7F800000 ? 0x200 : 0));
    }
    // 0x477FF000 is 65520, halfway between the largest half, 65504, and 65536. The tie goes to
    // even, which here is infinity. Everything below it rounds to 0x7BFF at most, so the normal
    // path further down cannot overflow.
    if (abs >= 0x477FF000) {
        // Rounds to beyond the largest half.
        return static_cast<u16>(sign | 0x7C00);
    }
    // 0x38800000 is 2^-14, the smallest normal half.
    if (abs < 0x38800000) {
        // Subnormal half: shift the full mantissa into place and round to nearest even.
        if (abs < 0x33000000) {
            // Below 2^-25, half of the smallest subnormal, the nearest half is zero. This also
            // bounds the shift below to 14..24, which keeps it under the width of a u32.
            return static_cast<u16>(sign);
        }
        // The float's implied leading 1 has to be written out, since a subnormal half has none.
        // For 2^-24 the exponent field is 103, so the shift is 23 and 0x800000 becomes 1, the
        // smallest subnormal.
        const u32 mantissa = (abs & 0x7FFFFF) | 0x800000;
        const u32 shift = 126 - (abs >> 23);
        const u32 half = mantissa >> shift;
        const u32 rest = mantissa & ((1u << shift) - 1);
        const u32 mid = 1u << (shift - 1);
        // Rounding up from 0x3FF gives 0x400, which is the encoding of the smallest normal half,
        // so the carry needs no special case.
        const u32 rounded = half + ((rest > mid || (rest == mid && (half & 1))) ? 1 : 0);
        return static_cast<u16>(sign | rounded);
    }
    // Moves the exponent bias from 127 to 15 by subtracting 112 << 23. 1.0f is 0x3F800000, becomes
    // 0x07800000, and the shift by 13 leaves 0x3C00.
    const u32 rebased = abs - 0x38000000;
    const u32 half = rebased >> 13;
    const u32 rest = rebased & 0x1FFF;
    // A carry out of the mantissa runs into the exponent field, which is just the next larger
    // half.
    const u32 rounded = half + ((rest > 0x1000 || (rest == 0x1000 && (half & 1))) ? 1 : 0);
    return static_cast<u16>(sign | rounded);
}

// For 1280 x 720 to 2560 x 1440 the scale is 0.5 and the offset 0.5 * 0.5 - 0.5 = -0.25, so output
// pixel 0 samples at input position -0.25. No extent may be zero, since each one is a divisor.
FsrPushBlock FsrEasuConstants(vk::Extent2D in, vk::Extent2D out, bool square) {
    const float in_w = static_cast<float>(in.width);
    const float in_h = static_cast<float>(in.height);
    const float out_w = static_cast<float>(out.width);
    const float out_h = static_cast<float>(out.height);
    return {
        // Output pixel to input position, with the half-texel shift of the pixel centres.
        Bits(in_w / out_w), Bits(in_h / out_h), Bits(0.5f * in_w / out_w - 0.5f),
        Bits(0.5f * in_h / out_h - 0.5f),
        // Gather positions of the four 2 x 2 footprints around the sample.
        Bits(1.0f / in_w), Bits(1.0f / in_h), Bits(1.0f / in_w), Bits(-1.0f / in_h),
        Bits(-1.0f / in_w), Bits(2.0f / in_h), Bits(1.0f / in_w), Bits(2.0f / in_h),
        Bits(0.0f), Bits(4.0f / in_h), 0, 0,
        square ? 1u : 0u, 0, 0, 0,
    };
}

// The exponent is negated, so more attenuation gives a smaller factor: 0 gives 1.0, packed as
// 0x3C003C00, and 1 gives 0.5. The flag sits at index 16 as in the EASU block, because both
// shaders are fed through the same push range.
FsrPushBlock FsrRcasConstants(float attenuation, bool square) {
    const float sharpness = std::exp2(-attenuation);
    const u32 half = FloatToHalf(sharpness);
    return {
        Bits(sharpness), half | (half << 16), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        square ? 1u : 0u, 0, 0, 0,
    };
}

void FsrPass::Create(vk::Device device_, MemoryAllocator* allocator_, u32 num_images_) {
    // Render takes the ring index modulo the slot count, so an empty ring would divide by zero.
    ASSERT(num_images_ >= 1);
    device = device_;
    allocator = allocator_;
    num_images = num_images_;

    sampler = Check<"create upscaling sampler">(device.createSamplerUnique(
        vk::SamplerCreateInfo{}
            .setMagFilter(vk::Filter::eLinear)
            .setMinFilter(vk::Filter::eLinear)
            .setMipmapMode(vk::SamplerMipmapMode::eNearest)
            .setAddressModeU(vk::SamplerAddressMode::eClampToEdge)
            .setAddressModeV(vk::SamplerAddressMode::eClampToEdge)
            .setAddressModeW(vk::SamplerAddressMode::eClampToEdge)
            .setMipLodBias(0.0f)
            .setAnisotropyEnable(false)
            .setMaxAnisotropy(1.0f)
            .setCompareEnable(false)
            .setMinLod(-1000.0f)
            .setMaxLod(1000.0f)
            .setBorderColor(vk::BorderColor::eFloatTransparentBlack)
            .setUnnormalizedCoordinates(false)));

    // Binding 2 embeds this handle as an immutable sampler, so the sampler has to exist before the
    // layout, and the local gives the binding an address that lives until the layout is made.
    const vk::Sampler immutable = *sampler;
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eSampler, 1,
                                       vk::ShaderStageFlagBits::eCompute, &immutable},
    };
    // Push descriptors are recorded into the command buffer, so no descriptor pool or set has to
    // be kept alive per frame.
    descriptor_set_layout =
        Check<"create fsr descriptor set layout">(device.createDescriptorSetLayoutUnique(
            vk::DescriptorSetLayoutCreateInfo{}
                .setFlags(vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR)
                .setBindings(bindings)));

    const vk::ShaderModule easu = CompileSPV(FSR_EASU_COMP, device);
    ASSERT(easu);
    SetObjectName(device, easu, std::string_view{"fsr.comp [EASU]"});
    const vk::ShaderModule rcas = CompileSPV(FSR_RCAS_COMP, device);
    ASSERT(rcas);
    SetObjectName(device, rcas, std::string_view{"fsr.comp [RCAS]"});

    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eCompute, 0,
                                           sizeof(FsrPushBlock)};
    const vk::DescriptorSetLayout set_layout = *descriptor_set_layout;
    pipeline_layout = Check<"fsp pipeline layout">(device.createPipelineLayoutUnique(
        vk::PipelineLayoutCreateInfo{}.setSetLayouts(set_layout).setPushConstantRanges(
            push_range)));
    SetObjectName(device, *pipeline_layout, std::string_view{"fsr pipeline layout"});

    const auto make_pipeline = [&](vk::ShaderModule module) {
        return device.createComputePipelineUnique(
            vk::PipelineCache{},
            vk::ComputePipelineCreateInfo{}
                .setStage({{}, vk::ShaderStageFlagBits::eCompute, module, "main"})
                .setLayout(*pipeline_layout));
    };
    easu_pipeline = Check<"fsp easu compute pipelines">(make_pipeline(easu));
    SetObjectName(device, *easu_pipeline, std::string_view{"fsr easu pipeline"});
    rcas_pipeline = Check<"fsp rcas compute pipelines">(make_pipeline(rcas));
    SetObjectName(device, *rcas_pipeline, std::string_view{"fsr rcas pipeline"});
    // A pipeline no longer needs its modules once it is created, and these are plain handles that
    // nothing else would release.
    device.destroyShaderModule(easu);
    device.destroyShaderModule(rcas);

    // Clearing before the resize drops slots of an earlier Create, so every slot starts without
    // images and marked dirty.
    available_imgs.clear();
    available_imgs.resize(num_images);
    for (u32 i = 0; i < num_images; ++i) {
        available_imgs[i].id = static_cast<u8>(i);
        available_imgs[i].dirty = true;
    }
    // A zero size differs from any real output size, so the first upscaling Render goes through
    // ResizeAndInvalidate and sets the size before images are made.
    cur_size = vk::Extent2D{};
    cur_image = 0;
}

// Only marks the slots. Each one keeps its old images until its turn in Render, so the cost of a
// resize is spread over the following frames.
void FsrPass::ResizeAndInvalidate(u32 width, u32 height) {
    cur_size = vk::Extent2D{width, height};
    for (Img& img : available_imgs) {
        img.dirty = true;
    }
}

// Destroys the slot's old images at once, without deferral, so the device must have finished with
// them. Uses cur_size, which has to be set and non-zero by then.
void FsrPass::CreateImages(Img& img) const {
    img.dirty = false;
    // Each view goes before the image it refers to.
    img.output_image_view.reset();
    img.output_image.Destroy();
    img.intermediary_image_view.reset();
    img.intermediary_image.Destroy();

    const auto image_info = [&](vk::ImageUsageFlags usage) {
        return vk::ImageCreateInfo{}
            .setImageType(vk::ImageType::e2D)
            .setFormat(ImageFormat)
            .setExtent({cur_size.width, cur_size.height, 1})
            .setMipLevels(1)
            .setArrayLayers(1)
            .setSamples(vk::SampleCountFlagBits::e1)
            .setTiling(vk::ImageTiling::eOptimal)
            .setUsage(usage)
            .setSharingMode(vk::SharingMode::eExclusive)
            .setInitialLayout(vk::ImageLayout::eUndefined);
    };
    using U = vk::ImageUsageFlagBits;
    // Storage usage lets EASU write the image and sampled usage lets RCAS read it. The output
    // image carries more usages because it leaves this class.
    img.intermediary_image.Create(allocator, image_info(U::eSampled | U::eStorage));
    SetObjectName(device, img.intermediary_image.Handle(), "FSR Intermediary Image #{}", img.id);
    img.output_image.Create(allocator, image_info(U::eTransferSrc | U::eSampled | U::eStorage |
                                                  U::eColorAttachment));
    SetObjectName(device, img.output_image.Handle(), "FSR Output Image #{}", img.id);

    const auto view_info = [](vk::Image image) {
        return vk::ImageViewCreateInfo{}
            .setImage(image)
            .setViewType(vk::ImageViewType::e2D)
            .setFormat(ImageFormat)
            .setSubresourceRange(ColorRange);
    };
    img.intermediary_image_view = Check<"create fsr intermediary image view">(
        device.createImageViewUnique(view_info(img.intermediary_image.Handle())));
    SetObjectName(device, *img.intermediary_image_view, "FSR Intermediary ImageView #{}", img.id);
    img.output_image_view = Check<"create fsr output image view">(
        device.createImageViewUnique(view_info(img.output_image.Handle())));
    SetObjectName(device, *img.output_image_view, "FSR Output ImageView #{}", img.id);
}

vk::ImageView FsrPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input,
                              vk::Extent2D input_size, vk::Extent2D output_size,
                              Settings settings, bool hdr) {
    // One smaller dimension is enough: 1280 x 1440 to 1920 x 1080 still runs, although the height
    // shrinks.
    const bool upscales =
        input_size.width < output_size.width || input_size.height < output_size.height;
    if (!settings.enable || !upscales) {
        DebugStateInstance.is_using_fsr = false;
        // The ring and cur_size stay untouched here, so switching the pass off and on at one
        // output size rebuilds nothing.
        return input;
    }
    DebugStateInstance.is_using_fsr = true;
    if (output_size != cur_size) {
        ResizeAndInvalidate(output_size.width, output_size.height);
    }

    Img& img = available_imgs[cur_image];
    // Advances only on renders that upscale; with three slots the order is 0, 1, 2, 0.
    cur_image = (cur_image + 1) % static_cast<u32>(available_imgs.size());
    if (img.dirty) {
        CreateImages(img);
    }

    using S = vk::PipelineStageFlagBits2;
    using A = vk::AccessFlagBits2;
    using L = vk::ImageLayout;
    // Rounded up so that a partial group still covers the edge: 1080 rows need 68 groups, reaching
    // 1088. Both stages write at output size, so the counts serve both.
    const u32 groups_x = (output_size.width + 15) / 16;
    const u32 groups_y = (output_size.height + 15) / 16;
    const vk::Image intermediary = img.intermediary_image.Handle();
    const vk::Image output = img.output_image.Handle();

    // Expects the matching pipeline to be bound, `source` in SHADER_READ_ONLY_OPTIMAL and `target`
    // in GENERAL; the barriers around each call set up those layouts.
    const auto push = [&](vk::ImageView source, vk::ImageView target, const FsrPushBlock& block) {
        const vk::DescriptorImageInfo source_info{{}, source, L::eShaderReadOnlyOptimal};
        const vk::DescriptorImageInfo target_info{{}, target, L::eGeneral};
        const vk::DescriptorImageInfo sampler_info{*sampler, {}, {}};
        const std::array writes{
            vk::WriteDescriptorSet{}
                .setDstBinding(0)
                .setDescriptorType(vk::DescriptorType::eSampledImage)
                .setImageInfo(source_info),
            vk::WriteDescriptorSet{}
                .setDstBinding(1)
                .setDescriptorType(vk::DescriptorType::eStorageImage)
                .setImageInfo(target_info),
            vk::WriteDescriptorSet{}
                .setDstBinding(2)
                .setDescriptorType(vk::DescriptorType::eSampler)
                .setImageInfo(sampler_info),
        };
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
        cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0,
                             sizeof(FsrPushBlock), block.data());
        cmdbuf.dispatch(groups_x, groups_y, 1);
    };

    const vk::Image easu_target = settings.use_rcas ? intermediary : output;
    const vk::ImageView easu_view =
        settings.use_rcas ? *img.intermediary_image_view : *img.output_image_view;
    // The old layout is undefined because the previous contents are not needed: the dispatch
    // covers the whole target.
    const auto to_write = Transition(easu_target, S::eComputeShader, A::eShaderRead,
                                     S::eComputeShader, A::eShaderWrite, L::eUndefined,
                                     L::eGeneral);
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(to_write));
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *easu_pipeline);
    // The flag goes to whichever stage writes the final image, so EASU gets it only when RCAS does
    // not follow.
    push(input, easu_view,
         FsrEasuConstants(input_size, output_size, hdr && !settings.use_rcas));

    if (settings.use_rcas) {
        // The first barrier makes EASU's writes visible to RCAS and puts the intermediary image in
        // the layout `push` names for its source. The second is the output image's first use in
        // this call, since EASU went elsewhere.
        const std::array between{
            Transition(intermediary, S::eComputeShader, A::eShaderStorageWrite, S::eComputeShader,
                       A::eShaderRead, L::eGeneral, L::eShaderReadOnlyOptimal),
            Transition(output, S::eTopOfPipe, A::eNone, S::eComputeShader,
                       A::eShaderStorageWrite, L::eUndefined, L::eGeneral),
        };
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(between));
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *rcas_pipeline);
        push(*img.intermediary_image_view, *img.output_image_view,
             FsrRcasConstants(settings.rcas_attenuation, hdr));
    }

    // Whichever stage ran last left the output in GENERAL. The wide destination stage lets a later
    // shader read it from any stage without another barrier.
    const auto to_read = Transition(output, S::eComputeShader, A::eShaderStorageWrite,
                                    S::eAllCommands, A::eShaderRead, L::eGeneral,
                                    L::eShaderReadOnlyOptimal);
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(to_read));
    return *img.output_image_view;
}

} // namespace Vulkan::HostPasses
