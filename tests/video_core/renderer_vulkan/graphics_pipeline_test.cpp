// Graphics pipelines from registers: GCN vertex and pixel shaders in fake guest memory become
// pipelines on the software device with the validation layer on, and draw what the CPU expects.

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/perf.h"
#include "common/perf_tuning.h"
#include "common/sha256.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "tools/cache/library_writer.h"
#include "tools/cache/title_folder.h"
#include "tools/gcn/gcn_code.h"
#include "tools/gcn/sharps.h"
#include "video_core/amdgpu/descriptor_fault.h"
#include "video_core/cache_storage.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_specialization.h"
#include "guest_shader.h"
#include "module_check.h"
#include "sched_fixture.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace Vulkan::Test {
namespace {

using AmdGpu::PrimitiveType;

std::vector<u32> Code(const std::string& name) {
    return KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/" + name + ".bin");
}

// A colour image the test draws into and reads back.
class Target {
public:
    Target(Instance& instance_, vk::Format format_, u32 width_, u32 height_)
        : instance{instance_}, format{format_}, width{width_}, height{height_},
          readback{instance_, VkDeviceSize{width_} * height_ * 4} {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = static_cast<VkFormat>(format);
        info.extent = {width, height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        VkImage raw{};
        AllocationInfo allocation_info{};
        EXPECT_EQ(CreateImage(instance.GetAllocator(), info, {MemoryUsage::DeviceLocal, false},
                              &raw, &allocation, &allocation_info),
                  VK_SUCCESS);
        image = raw;
        view = instance.GetDevice()
                   .createImageView({{}, image, vk::ImageViewType::e2D, format, {},
                                     {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
                   .value;
    }
    ~Target() {
        instance.GetDevice().destroyImageView(view);
        DestroyImage(instance.GetAllocator(), image, allocation);
    }

    Instance& instance;
    vk::Format format;
    u32 width;
    u32 height;
    HostBuffer readback;
    vk::Image image{};
    vk::ImageView view{};
    Allocation* allocation{};
};

class GraphicsPipelineTest : public SchedTest {
protected:
    void SetUp() override {
        SchedTest::SetUp();
        scheduler = std::make_unique<Scheduler>(instance());
        cache = std::make_unique<PipelineCache>(
            instance(), *scheduler, 16,
            PipelineCache::Options{.deferred = false, .driver_cache_path = {}, .persistent = {},
                                   .shader_precompile = {}, .game_dir = {}, .spec_workers = {},
                                   .formatless_images = {},
                                   .module_check = ValidatingModuleCheck()});
        vs = LoadShader(Code("vs_fullscreen"), 0x7501);
        ps = LoadShader(Code("ps_uv"), 0x9501);
        regs.reg_array.fill(0);
        regs.vs_program.address = vs->Address() >> 8;
        regs.ps_program.address = ps->Address() >> 8;
        regs.stage_enable.raw = AmdGpu::VgtStages::Vs;
        regs.primitive_type = PrimitiveType::TriangleList;
        regs.ps_input_ena.persp_center_ena = 1;
        regs.ps_input_addr.persp_center_ena = 1;
        regs.num_interp = 1;
        regs.color_control.mode = AmdGpu::OperationMode::Normal;
        regs.color_control.rop3 = AmdGpu::LogicOp::Copy;
        regs.color_shader_mask.raw = 0xFF;
        SetTarget(0, AmdGpu::DataFormat::Format8_8_8_8, 0);
    }
    void TearDown() override {
        // Absent when the device could not be made: the set-up's failure is the report.
        if (scheduler) {
            scheduler->Finish();
        }
        cache.reset();
        scheduler.reset();
        SchedTest::TearDown();
    }

    // Colour target i, written as 32-bit floats by the shader.
    void SetTarget(u32 i, AmdGpu::DataFormat format, u32 number_type) {
        auto& cb = regs.color_buffers[i];
        cb.base_address = 0x10000 + i;
        cb.info.format = static_cast<u32>(format);
        cb.info.number_type = number_type;
        regs.color_target_mask.raw |= 0xFu << (4 * i);
        regs.color_export_format.raw |= u32{9} << (4 * i);
    }

    // Records one draw of three vertices into the targets with every dynamic state the pipeline
    // leaves open, and reads the targets back.
    // Vertex buffers come from `vertices`: the guest descriptors' base addresses are offsets
    // into it.
    void Draw(const GraphicsPipeline& pipeline, std::span<Target* const> targets,
              const HostBuffer* vertices = nullptr, u32 vertex_count = 3,
              u32 instance_count = 1) {
        ASSERT_TRUE(pipeline.IsReady());
        // The shaders read no guest resources; what they bind is host data: the flattened user
        // data, or scratch of their own.
        std::vector<std::unique_ptr<HostBuffer>> buffers;
        std::vector<vk::DescriptorBufferInfo> buffer_infos;
        buffer_infos.reserve(16);
        std::vector<vk::WriteDescriptorSet> writes;
        u32 binding = 0;
        for (const Shader::Info* info : pipeline.GetStages()) {
            if (info == nullptr) {
                continue;
            }
            ASSERT_TRUE(info->images.empty() && info->samplers.empty());
            for (const Shader::BufferResource& resource : info->buffers) {
                ASSERT_TRUE(resource.IsSpecial());
                const bool flat = resource.buffer_type == Shader::BufferType::Flatbuf;
                const u32 size = 64 * 1024;
                auto& buffer = buffers.emplace_back(std::make_unique<HostBuffer>(
                    instance(), size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT));
                if (flat) {
                    buffer->Write(info->flattened_ud_buf.data(),
                                  info->flattened_ud_buf.size() * 4);
                }
                buffer_infos.push_back({buffer->Handle(), 0, size});
                writes.push_back({{}, binding++, 0, 1, vk::DescriptorType::eStorageBuffer,
                                  nullptr, &buffer_infos.back()});
            }
        }
        ASSERT_TRUE(writes.empty() || pipeline.UsesPushDescriptors());
        const vk::Device device = instance().GetDevice();
        const vk::CommandPool pool =
            device.createCommandPool({{}, instance().GetGraphicsQueueFamilyIndex()}).value;
        const vk::CommandBuffer cmd =
            device.allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];
        ASSERT_EQ(cmd.begin(vk::CommandBufferBeginInfo{
                      vk::CommandBufferUsageFlagBits::eOneTimeSubmit}),
                  vk::Result::eSuccess);
        const u32 width = targets[0]->width;
        const u32 height = targets[0]->height;
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        const auto barrier = [&](vk::ImageLayout from, vk::ImageLayout to,
                                 vk::PipelineStageFlags2 src_stage,
                                 vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                 vk::AccessFlags2 dst_access) {
            std::vector<vk::ImageMemoryBarrier2> barriers;
            for (Target* target : targets) {
                barriers.push_back({src_stage, src_access, dst_stage, dst_access, from, to,
                                    VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                    target->image, range});
            }
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barriers});
        };
        barrier(vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal,
                vk::PipelineStageFlagBits2::eTopOfPipe, {},
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentWrite);
        std::vector<vk::RenderingAttachmentInfo> attachments;
        for (Target* target : targets) {
            attachments.push_back({target->view, vk::ImageLayout::eColorAttachmentOptimal, {},
                                   {}, {}, vk::AttachmentLoadOp::eClear,
                                   vk::AttachmentStoreOp::eStore,
                                   vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 0.0f}}});
        }
        cmd.beginRendering(vk::RenderingInfo{{}, {{0, 0}, {width, height}}, 1, 0, attachments});
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline.Handle());
        const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(width),
                                    static_cast<float>(height), 0.0f, 1.0f};
        const vk::Rect2D scissor{{0, 0}, {width, height}};
        cmd.setViewportWithCount(viewport);
        cmd.setScissorWithCount(scissor);
        cmd.setBlendConstants(std::array{0.0f, 0.0f, 0.0f, 0.0f}.data());
        cmd.setDepthTestEnable(false);
        cmd.setDepthWriteEnable(false);
        cmd.setDepthCompareOp(vk::CompareOp::eAlways);
        cmd.setDepthBiasEnable(false);
        cmd.setDepthBias(0.0f, 0.0f, 0.0f);
        cmd.setStencilTestEnable(false);
        cmd.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, 0);
        cmd.setStencilCompareMask(vk::StencilFaceFlagBits::eFrontAndBack, 0xFF);
        cmd.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, 0xFF);
        cmd.setStencilOp(vk::StencilFaceFlagBits::eFrontAndBack, vk::StencilOp::eKeep,
                         vk::StencilOp::eKeep, vk::StencilOp::eKeep, vk::CompareOp::eAlways);
        cmd.setCullMode(vk::CullModeFlagBits::eNone);
        cmd.setFrontFace(vk::FrontFace::eCounterClockwise);
        cmd.setRasterizerDiscardEnable(false);
        cmd.setLineWidth(1.0f);
        cmd.setPrimitiveRestartEnable(false);
        if (instance().IsDepthBoundsSupported()) {
            cmd.setDepthBoundsTestEnable(false);
            cmd.setDepthBounds(0.0f, 1.0f);
        }
        if (instance().IsDynamicColorWriteMaskSupported()) {
            const std::vector<vk::ColorComponentFlags> masks(
                targets.size(), vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                                    vk::ColorComponentFlagBits::eB |
                                    vk::ColorComponentFlagBits::eA);
            cmd.setColorWriteMaskEXT(0, masks);
        }
        ASSERT_TRUE(instance().IsVertexInputDynamicState());
        GraphicsPipeline::VertexList<vk::VertexInputAttributeDescription2EXT> attributes;
        GraphicsPipeline::VertexList<vk::VertexInputBindingDescription2EXT> bindings;
        GraphicsPipeline::VertexList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
        GraphicsPipeline::VertexList<AmdGpu::Buffer> guest_buffers;
        pipeline.GetVertexInputs(attributes, bindings, divisors, guest_buffers, 1, 1);
        cmd.setVertexInputEXT(u32(bindings.size()), bindings.data(), u32(attributes.size()),
                              attributes.data());
        ASSERT_EQ(bindings.empty(), vertices == nullptr);
        for (size_t i = 0; i < bindings.size(); ++i) {
            const vk::Buffer buffer = vertices->Handle();
            const vk::DeviceSize offset = guest_buffers[i].base_address;
            cmd.bindVertexBuffers(bindings[i].binding, 1, &buffer, &offset);
        }
        if (!writes.empty()) {
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, pipeline.GetLayout(), 0,
                                     writes);
        }
        const Shader::PushData push{};
        cmd.pushConstants(pipeline.GetLayout(),
                          vk::ShaderStageFlagBits::eVertex |
                              vk::ShaderStageFlagBits::eTessellationControl |
                              vk::ShaderStageFlagBits::eTessellationEvaluation |
                              vk::ShaderStageFlagBits::eGeometry |
                              vk::ShaderStageFlagBits::eFragment,
                          0, sizeof(push), &push);
        cmd.draw(vertex_count, instance_count, 0, 0);
        cmd.endRendering();
        barrier(vk::ImageLayout::eColorAttachmentOptimal, vk::ImageLayout::eTransferSrcOptimal,
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentWrite, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferRead);
        for (Target* target : targets) {
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0},
                {width, height, 1}};
            cmd.copyImageToBuffer(target->image, vk::ImageLayout::eTransferSrcOptimal,
                                  target->readback.Handle(), region);
        }
        ASSERT_EQ(cmd.end(), vk::Result::eSuccess);
        const vk::Fence fence = device.createFence({}).value;
        const vk::CommandBufferSubmitInfo cmd_info{cmd};
        const vk::SubmitInfo2 submit{{}, {}, cmd_info, {}};
        ASSERT_EQ(instance().GetGraphicsQueue().submit2(submit, fence), vk::Result::eSuccess);
        EXPECT_EQ(device.waitForFences(fence, true, 60'000'000'000ULL), vk::Result::eSuccess);
        device.destroyFence(fence);
        device.destroyCommandPool(pool);
    }

    // Draws the full-screen triangle of the fixture's shaders into two targets of the given size
    // and checks both: parameter 0 is the position mapped to [0, 1], read at the pixel centre;
    // target 1 gets it swapped, with a different blue.
    void ExpectTwoTargetDraw(const GraphicsPipeline& pipeline, u32 width, u32 height) {
        Target first{instance(), vk::Format::eR8G8B8A8Unorm, width, height};
        Target second{instance(), vk::Format::eR8G8B8A8Unorm, width, height};
        const std::array<Target*, 2> targets{&first, &second};
        Draw(pipeline, targets);
        ExpectPixels(first, [](float u, float v) { return std::array{u, v, 0.25f, 1.0f}; });
        ExpectPixels(second, [](float u, float v) { return std::array{v, u, 0.75f, 1.0f}; });
    }

    const GraphicsPipeline* Lookup() {
        return cache->GetGraphicsPipeline(regs);
    }

    // A guest address in the vertex shader's user-data registers `reg` and `reg` + 1.
    void PutVsAddress(u32 reg, VAddr address) {
        regs.vs_program.user_data[reg] = static_cast<u32>(address);
        regs.vs_program.user_data[reg + 1] = static_cast<u32>(address >> 32);
    }

    // Every pixel of an 8-bit target within 1/255 of `expected` at its centre's (u, v) in [0, 1].
    static void ExpectPixels(Target& target,
                             const std::function<std::array<float, 4>(float, float)>& expected) {
        const auto pixels = target.readback.Read<u8>();
        for (u32 y = 0; y < target.height; ++y) {
            for (u32 x = 0; x < target.width; ++x) {
                const float u = (static_cast<float>(x) + 0.5f) / target.width;
                const float v = (static_cast<float>(y) + 0.5f) / target.height;
                const std::array<float, 4> want = expected(u, v);
                for (u32 c = 0; c < 4; ++c) {
                    const size_t at = (size_t{y} * target.width + x) * 4 + c;
                    ASSERT_NEAR(pixels[at], std::lround(want[c] * 255.0f), 1)
                        << "pixel " << x << "," << y << " component " << c;
                }
            }
        }
    }

    // The fetch-shader draw of two instanced quads, side by side: each half of the target shows
    // its own (u, v) gradient, the right one with full blue, both at half alpha.
    static void ExpectTwoInstancedQuads(Target& target) {
        const auto unorm = [](float value) { return static_cast<int>(std::lround(value * 255.0f)); };
        const u32 width = target.width, height = target.height;
        const auto pixels = target.readback.Read<u8>();
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < width; ++x) {
                const bool right = x >= width / 2;
                const float u = (static_cast<float>(x % (width / 2)) + 0.5f) / (width / 2);
                const float v = (static_cast<float>(y) + 0.5f) / height;
                const std::array<int, 4> expected{unorm(u), unorm(v), right ? 255 : 0, 128};
                for (u32 k = 0; k < 4; ++k) {
                    ASSERT_NEAR(pixels[(size_t{y} * width + x) * 4 + k], expected[k], 1)
                        << "pixel " << x << "," << y << " component " << k;
                }
            }
        }
    }

    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<PipelineCache> cache;
    std::unique_ptr<GuestBlock> vs;
    std::unique_ptr<GuestBlock> ps;
    std::unique_ptr<AmdGpu::Regs> owned_regs = std::make_unique<AmdGpu::Regs>();
    AmdGpu::Regs& regs = *owned_regs;
};

TEST_F(GraphicsPipelineTest, VertexAndPixelShaderDrawWhatTheCpuExpects) {
    SetTarget(1, AmdGpu::DataFormat::Format8_8_8_8, 0);
    const GraphicsPipeline* pipeline = Lookup();
    ASSERT_NE(pipeline, nullptr);
    const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
    EXPECT_EQ(key.num_color_attachments, 2u);
    EXPECT_EQ(key.mrt_mask, 0b11u);
    EXPECT_EQ(key.stage_hashes[static_cast<u32>(Shader::SwStage::Vertex)], HashCombine(0x7501, 0));
    EXPECT_EQ(key.stage_hashes[static_cast<u32>(Shader::SwStage::Fragment)],
              HashCombine(0x9501, 0));

    ExpectTwoTargetDraw(*pipeline, 24, 16);
}

// A vertex shader that reads vertex buffers through its fetch shader: a position (f32x2) and a
// colour (unorm8x4, the fetch shader's own format) interleaved in one 12-byte stride, and
// per-instance data in a buffer of its own whose format each case varies. Two instances of a quad
// over the left half: the second moves right by its instance data and takes its blue from it.
TEST_F(GraphicsPipelineTest, FetchShaderAttributesDrawWhatTheCpuExpects) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    const auto fetch = LoadShader(Code("fetch_interleaved"), 0xfe7c);
    const auto instanced = LoadShader(Code("vs_fetch_instanced"), 0x7503);
    const auto colour = LoadShader(Code("ps_colour"), 0x9503);
    GuestBlock table{32};
    regs.vs_program.address = instanced->Address() >> 8;
    regs.ps_program.address = colour->Address() >> 8;
    PutVsAddress(2, table.Address());
    PutVsAddress(4, fetch->Address());
    // The descriptors' base addresses are offsets into the host vertex buffer.
    constexpr u32 VertexBase = 0x100;
    constexpr u32 InstanceBase = 0x200;
    const auto describe = [&](u32 dword, u32 base, u32 stride, u32 records, DataFormat data,
                              NumberFormat num) {
        const AmdGpu::Buffer sharp = KelTest::Gcn::PlainVsharp(base, stride, records, data, num);
        std::memcpy(table.As() + dword, sharp.raw, sizeof(sharp.raw));
    };
    // Two triangles over x in [-1, 0]: red follows x, green follows y, alpha is fixed.
    struct Vertex {
        float x, y;
        std::array<u8, 4> rgba;
    };
    static_assert(sizeof(Vertex) == 12);
    const std::array<Vertex, 6> quad{{{-1, -1, {0, 0, 9, 128}},
                                      {0, -1, {255, 0, 9, 128}},
                                      {-1, 1, {0, 255, 9, 128}},
                                      {0, -1, {255, 0, 9, 128}},
                                      {0, 1, {255, 255, 9, 128}},
                                      {-1, 1, {0, 255, 9, 128}}}};
    describe(0, VertexBase, sizeof(Vertex), 6, DataFormat::Format32_32, NumberFormat::Float);

    // Each instance's data is (dx, dy, blue, unused) = (0, 0, 0, 0) and (1, 0, 1, 0), written in
    // the case's format; the integer ones reach the shader as integers and are converted there.
    struct Case {
        const char* name;
        DataFormat data;
        NumberFormat num;
        u32 stride;
        std::function<void(u8*, u32)> write_one; // the value 1 in component c
    };
    const auto bytes_of = [](auto value) {
        return [=](u8* at, u32 c) { std::memcpy(at + c * sizeof(value), &value, sizeof(value)); };
    };
    const Case cases[]{
        {"float", DataFormat::Format32_32_32_32, NumberFormat::Float, 16, bytes_of(1.0f)},
        {"unorm 8", DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4, bytes_of(u8{255})},
        {"uscaled 8", DataFormat::Format8_8_8_8, NumberFormat::Uscaled, 4, bytes_of(u8{1})},
        {"sscaled 16", DataFormat::Format16_16_16_16, NumberFormat::Sscaled, 8,
         bytes_of(s16{1})},
        {"unorm 32, read as uint", DataFormat::Format32_32_32_32, NumberFormat::Unorm, 16,
         bytes_of(u32{0xFFFFFFFF})},
    };
    constexpr u32 Width = 16;
    constexpr u32 Height = 8;
    const size_t vertex_stage = static_cast<size_t>(Shader::SwStage::Vertex);
    // All cases share one cache and are drawn twice over: the second round finds each case's
    // permutation again through the memo, which must not hand one case another's conversion.
    std::vector<u64> vs_permutation(std::size(cases));
    for (u32 round = 0; round < 2; ++round) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
            std::vector<u8> bytes(0x300);
            std::memcpy(bytes.data() + VertexBase, quad.data(), sizeof(quad));
            u8* const second = bytes.data() + InstanceBase + c.stride;
            c.write_one(second, 0);
            c.write_one(second, 2);
            describe(4, InstanceBase, c.stride, 2, c.data, c.num);
            HostBuffer vertices{instance(), bytes.size(), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT};
            vertices.Write(bytes.data(), bytes.size());

            const u32 pipelines_before = cache->NewPipelineCount();
            const GraphicsPipeline* pipeline = Lookup();
            ASSERT_NE(pipeline, nullptr);
            const u64 permutation = pipeline->GetGraphicsKey().stage_hashes[vertex_stage];
            if (round == 0) {
                vs_permutation[i] = permutation;
            } else {
                EXPECT_EQ(permutation, vs_permutation[i]);
                EXPECT_EQ(cache->NewPipelineCount(), pipelines_before) << "nothing new to build";
            }
            Target target{instance(), vk::Format::eR8G8B8A8Unorm, Width, Height};
            const std::array<Target*, 1> targets{&target};
            Draw(*pipeline, targets, &vertices, 6, 2);

            ASSERT_NO_FATAL_FAILURE(ExpectTwoInstancedQuads(target));
        }
    }
    // Float and unorm 8 reach the shader as the same floats; uscaled 8 and unorm 32 are both
    // read as integers but converted differently, so they must not share code.
    EXPECT_EQ(vs_permutation[0], vs_permutation[1]);
    EXPECT_NE(vs_permutation[2], vs_permutation[4]);
    EXPECT_EQ(std::set<u64>(vs_permutation.begin(), vs_permutation.end()).size(), 4u);

    // Four 8-bit floats name no host format: the draw is refused and the process goes on; a
    // sound descriptor afterwards draws again.
    describe(4, InstanceBase, 4, 2, DataFormat::Format8_8_8_8, NumberFormat::Float);
    EXPECT_EQ(Lookup(), nullptr);
    describe(4, InstanceBase, 16, 2, DataFormat::Format32_32_32_32, NumberFormat::Float);
    EXPECT_NE(Lookup(), nullptr);
}

// Each case draws one flat colour read through a fetch shader from a descriptor with its own
// format and destination selects, and must come out as the CPU decodes the guest element under
// those selects. All cases share one cache: selects that read differently must not share a
// permutation, and selects that read alike must.
TEST_F(GraphicsPipelineTest, FetchedAttributesFollowTheDestinationSelects) {
    using AmdGpu::CompSwizzle;
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    const auto fetch = LoadShader(Code("fetch_pos_colour"), 0xfe7d);
    const auto vertex = LoadShader(Code("vs_fetch_colour"), 0x7504);
    const auto colour = LoadShader(Code("ps_colour"), 0x9504);
    GuestBlock table{32};
    regs.vs_program.address = vertex->Address() >> 8;
    regs.ps_program.address = colour->Address() >> 8;
    PutVsAddress(2, table.Address());
    PutVsAddress(4, fetch->Address());
    // The descriptors' base addresses are offsets into the host vertex buffer.
    constexpr u32 PositionBase = 0x100;
    constexpr u32 ColourBase = 0x200;
    using Selects = std::array<CompSwizzle, 4>;
    const auto describe = [&](u32 dword, u32 base, u32 stride, DataFormat data,
                              NumberFormat num, const Selects& selects) {
        AmdGpu::Buffer sharp{};
        sharp.base_address = base;
        sharp.stride = stride;
        sharp.num_records = 3;
        sharp.dst_sel_x = static_cast<u32>(selects[0]);
        sharp.dst_sel_y = static_cast<u32>(selects[1]);
        sharp.dst_sel_z = static_cast<u32>(selects[2]);
        sharp.dst_sel_w = static_cast<u32>(selects[3]);
        sharp.data_format = static_cast<u32>(data);
        sharp.num_format = static_cast<u32>(num);
        std::memcpy(table.As() + dword, sharp.raw, sizeof(sharp.raw));
    };
    constexpr auto R = CompSwizzle::Red;
    constexpr auto G = CompSwizzle::Green;
    constexpr auto B = CompSwizzle::Blue;
    constexpr auto A = CompSwizzle::Alpha;
    constexpr auto Zero = CompSwizzle::Zero;
    constexpr auto One = CompSwizzle::One;
    // One triangle over the whole target.
    const std::array<float, 6> triangle{-1.0f, -1.0f, 3.0f, -1.0f, -1.0f, 3.0f};
    describe(0, PositionBase, 8, DataFormat::Format32_32, NumberFormat::Float, {R, G, Zero, One});

    // The guest's layout of an unsigned-normalised element: component c is `bits[c]` bits wide at
    // bit `shift[c]`, the first component lowest. The 16-bit packed formats (5_6_5 and its kin,
    // codes 16 to 19) do not fit the four-bit format field of a buffer descriptor or of a typed
    // load, so a vertex attribute can never be one of them.
    struct Layout {
        u32 size; // bytes
        u32 components;
        std::array<u32, 4> shift;
        std::array<u32, 4> bits;
    };
    const Layout l8{1, 1, {0}, {8}};
    const Layout l16_16{4, 2, {0, 16}, {16, 16}};
    const Layout l8888{4, 4, {0, 8, 16, 24}, {8, 8, 8, 8}};
    const Layout l2_10_10_10{4, 4, {0, 10, 20, 30}, {10, 10, 10, 2}};
    const auto element = [](const Layout& layout, std::array<u32, 4> fields) {
        u32 value = 0;
        for (u32 c = 0; c < layout.components; ++c) {
            value |= fields[c] << layout.shift[c];
        }
        return value;
    };
    struct Case {
        const char* name;
        DataFormat data;
        const Layout& layout;
        u32 element;
        Selects selects;
    };
    const u32 byte = element(l8, {0x9A});
    const u32 pair = element(l16_16, {0x4000, 0xC000});
    const u32 bytes = element(l8888, {0x20, 0x60, 0xA0, 0xE0});
    const u32 packed = element(l2_10_10_10, {100, 500, 900, 2});
    const Case cases[]{
        {"8, alpha reads the one component", DataFormat::Format8, l8, byte, {A, One, R, Zero}},
        {"8, the same by red", DataFormat::Format8, l8, byte, {R, One, R, Zero}},
        {"16_16, missing components", DataFormat::Format16_16, l16_16, pair, {G, B, R, A}},
        {"8_8_8_8", DataFormat::Format8_8_8_8, l8888, bytes, {R, G, B, A}},
        {"8_8_8_8, mixed", DataFormat::Format8_8_8_8, l8888, bytes, {B, Zero, A, G}},
        {"8_8_8_8, red and blue traded", DataFormat::Format8_8_8_8, l8888, bytes,
         {A, Zero, B, G}},
        {"2_10_10_10, reversed", DataFormat::Format2_10_10_10, l2_10_10_10, packed,
         {A, B, G, R}},
    };
    constexpr u32 Width = 8;
    constexpr u32 Height = 4;
    const size_t vertex_stage = static_cast<size_t>(Shader::SwStage::Vertex);
    std::vector<u64> permutations;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> vertex_bytes(0x300);
        std::memcpy(vertex_bytes.data() + PositionBase, triangle.data(), sizeof(triangle));
        for (u32 v = 0; v < 3; ++v) {
            std::memcpy(vertex_bytes.data() + ColourBase + v * c.layout.size, &c.element,
                        c.layout.size);
        }
        describe(4, ColourBase, c.layout.size, c.data, NumberFormat::Unorm, c.selects);
        HostBuffer vertices{instance(), vertex_bytes.size(), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT};
        vertices.Write(vertex_bytes.data(), vertex_bytes.size());

        // A component the format lacks reads 0, or 1 for the fourth; a one-component format
        // reads its value for alpha as well.
        std::array<float, 4> guest{0.0f, 0.0f, 0.0f, 1.0f};
        for (u32 k = 0; k < c.layout.components; ++k) {
            const u32 max = (1u << c.layout.bits[k]) - 1;
            guest[k] = static_cast<float>((c.element >> c.layout.shift[k]) & max) / max;
        }
        if (c.layout.components == 1) {
            guest[3] = guest[0];
        }
        std::array<float, 4> want{};
        for (u32 k = 0; k < 4; ++k) {
            const CompSwizzle select = c.selects[k];
            want[k] = select == Zero  ? 0.0f
                      : select == One ? 1.0f
                                      : guest[static_cast<u32>(select) - static_cast<u32>(R)];
        }

        const GraphicsPipeline* pipeline = Lookup();
        ASSERT_NE(pipeline, nullptr);
        permutations.push_back(pipeline->GetGraphicsKey().stage_hashes[vertex_stage]);
        Target target{instance(), vk::Format::eR8G8B8A8Unorm, Width, Height};
        const std::array<Target*, 1> targets{&target};
        Draw(*pipeline, targets, &vertices);
        ExpectPixels(target, [&](float, float) { return want; });
    }
    EXPECT_EQ(permutations[0], permutations[1]) << "alpha and red read the one component alike";
    EXPECT_NE(permutations[4], permutations[5]);
}

TEST_F(GraphicsPipelineTest, SameStateHitsTheMemoAndOlderKeysTheMap) {
    const GraphicsPipeline* first = Lookup();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache->NewPipelineCount(), 1u);
    const u64 memo_hits = Common::Perf::Total(Common::Perf::Counter::PipelineKeyMemoHits);
    const u64 params_hits = Common::Perf::Total(Common::Perf::Counter::ParamsMemoHits);
    EXPECT_EQ(Lookup(), first);
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::PipelineKeyMemoHits), memo_hits + 1);
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::ParamsMemoHits), params_hits + 2);

    regs.primitive_type = PrimitiveType::TriangleStrip;
    const GraphicsPipeline* strip = Lookup();
    ASSERT_NE(strip, nullptr);
    EXPECT_NE(strip, first);
    regs.primitive_type = PrimitiveType::TriangleList;
    EXPECT_EQ(Lookup(), first);
    EXPECT_EQ(cache->NewPipelineCount(), 2u);
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::PipelineKeyMemoHits), memo_hits + 1);

    // After guest memory was written the shader's trailer is searched again.
    const u64 misses = Common::Perf::Total(Common::Perf::Counter::ParamsMemoMisses);
    VideoCore::g_upload_epoch.fetch_add(1);
    EXPECT_EQ(Lookup(), first);
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::ParamsMemoMisses), misses + 2);
}

// Each memo of the lookup, switched off, leaves the answers as they were: the same pipelines for
// the same states, across a state change and back and after guest memory was written, and the
// draw's image; its counter stands still until it is switched on again.
TEST_F(GraphicsPipelineTest, EachLookupMemoSwitchedOffGivesTheSamePipelines) {
    using Common::Perf::Counter;
    auto& tuning = Common::Perf::GetTuning();
    struct Case {
        const char* name;
        std::atomic<bool>& on;
        Counter hits;
    };
    const Case cases[] = {
        {"graphics key memo", tuning.pipeline_key_memo, Counter::PipelineKeyMemoHits},
        {"shader parameter memo", tuning.shader_params_memo, Counter::ParamsMemoHits},
        {"specialisation memo", tuning.spec_memo, Counter::SpecMemoHits},
    };
    SetTarget(1, AmdGpu::DataFormat::Format8_8_8_8, 0);
    const GraphicsPipeline* list = Lookup();
    ASSERT_NE(list, nullptr);
    regs.primitive_type = PrimitiveType::TriangleStrip;
    const GraphicsPipeline* strip = Lookup();
    ASSERT_NE(strip, nullptr);
    regs.primitive_type = PrimitiveType::TriangleList;
    const u32 pipelines = cache->NewPipelineCount();
    ASSERT_EQ(pipelines, 2u);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.on = false;
        const u64 hits = Common::Perf::Total(c.hits);
        EXPECT_EQ(Lookup(), list);
        EXPECT_EQ(Lookup(), list);
        regs.primitive_type = PrimitiveType::TriangleStrip;
        EXPECT_EQ(Lookup(), strip);
        regs.primitive_type = PrimitiveType::TriangleList;
        VideoCore::g_upload_epoch.fetch_add(1);
        const GraphicsPipeline* pipeline = Lookup();
        EXPECT_EQ(pipeline, list);
        EXPECT_EQ(cache->NewPipelineCount(), pipelines);
        EXPECT_EQ(Common::Perf::Total(c.hits), hits);
        ASSERT_NE(pipeline, nullptr);
        ExpectTwoTargetDraw(*pipeline, 16, 8);

        c.on = true;
        EXPECT_EQ(Lookup(), list);
        EXPECT_EQ(Lookup(), list);
        EXPECT_GT(Common::Perf::Total(c.hits), hits) << "the memo is used once it is on again";
    }
}

// Draws that alternate between programs find the pipeline of the programs they return to
// through the key memo, counted register changes or not. What the key stood on, changed while
// other programs drew, gives the returning draw the key of its new state, not the pipeline of the
// old one. More program sets than keys still get their own pipelines, and one set alternating
// between two states finds them among the recent pipelines.
TEST_F(GraphicsPipelineTest, DrawsReturningToEarlierProgramsFindTheirPipelineAgain) {
    using Common::Perf::Counter;
    // The same code under other hashes, at addresses of their own.
    std::vector<std::unique_ptr<GuestBlock>> others;
    for (const u64 hash : {0x9503, 0x9504, 0x9505, 0x9506}) {
        others.push_back(LoadShader(Code("ps_uv"), hash));
    }
    const u64 a = ps->Address() >> 8;
    const u64 b = others[0]->Address() >> 8;
    u64 sh_writes = 0;
    u64 context_changes = 0;
    u64 submission_seq = 0;
    const PipelineCache::DrawCounters counters{&regs, &sh_writes, &submission_seq,
                                               &context_changes};
    const auto lookup = [&](u64 program) {
        regs.ps_program.address = program;
        ++sh_writes;
        return Lookup();
    };
    const auto rewrite = [&](u64 hash) {
        const std::vector<u32> words = KelTest::Gcn::WithTrailer(Code("ps_uv"), hash);
        std::memcpy(ps->data, words.data(), words.size() * sizeof(u32));
        VideoCore::g_upload_epoch.fetch_add(1);
    };
    const u32 fragment = static_cast<u32>(Shader::SwStage::Fragment);
    struct Case {
        const char* name;
        std::function<void(bool)> change; // true to change, false to put back
        std::function<bool(const GraphicsPipelineKey&)> shows;
    };
    const Case cases[] = {
        {"primitive type",
         [&](bool on) {
             regs.primitive_type = on ? PrimitiveType::TriangleStrip : PrimitiveType::TriangleList;
             ++context_changes;
         },
         [](const GraphicsPipelineKey& key) { return key.prim_type == PrimitiveType::TriangleStrip; }},
        {"blend", [&](bool on) {
             regs.blend_control[0].enable = on ? 1 : 0;
             regs.blend_control[0].color_src_factor = AmdGpu::BlendFactor::SrcAlpha;
             regs.blend_control[0].color_dst_factor = AmdGpu::BlendFactor::OneMinusSrcAlpha;
             ++context_changes;
         },
         [](const GraphicsPipelineKey& key) { return key.blend_controls[0].enable != 0; }},
        {"code rewritten in place", [&](bool on) { rewrite(on ? 0x9507 : 0x9501); },
         [&](const GraphicsPipelineKey& key) {
             return key.stage_hashes[fragment] == HashCombine(0x9507, 0);
         }},
    };
    for (const bool counted : {false, true}) {
        SCOPED_TRACE(counted ? "counted" : "not counted");
        cache->SetDrawCounters(counted ? counters : PipelineCache::DrawCounters{});
        const GraphicsPipeline* pa = lookup(a);
        const GraphicsPipeline* pb = lookup(b);
        ASSERT_NE(pa, nullptr);
        ASSERT_NE(pb, nullptr);
        ASSERT_NE(pa, pb);
        const u64 hits = Common::Perf::Total(Counter::PipelineKeyMemoHits);
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_EQ(lookup(a), pa);
            EXPECT_EQ(lookup(b), pb);
        }
        EXPECT_EQ(Common::Perf::Total(Counter::PipelineKeyMemoHits), hits + 6);

        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(lookup(a), pa);
            ASSERT_EQ(lookup(b), pb);
            c.change(true);
            const GraphicsPipeline* changed = lookup(a);
            ASSERT_NE(changed, nullptr);
            EXPECT_NE(changed, pa);
            EXPECT_TRUE(changed->GetGraphicsKey() == cache->GetGraphicsKey());
            EXPECT_TRUE(c.shows(changed->GetGraphicsKey()));
            c.change(false);
            EXPECT_EQ(lookup(a), pa);
            EXPECT_EQ(lookup(b), pb);
        }
    }
    cache->SetDrawCounters({});

    std::vector<u64> programs{a};
    for (const auto& other : others) {
        programs.push_back(other->Address() >> 8);
    }
    std::vector<const GraphicsPipeline*> found;
    for (const u64 program : programs) {
        found.push_back(lookup(program));
        ASSERT_NE(found.back(), nullptr);
    }
    EXPECT_EQ(std::set(found.begin(), found.end()).size(), programs.size());
    for (u32 round = 0; round < 2; ++round) {
        for (size_t i = 0; i < programs.size(); ++i) {
            EXPECT_EQ(lookup(programs[i]), found[i]) << "round " << round << ", program " << i;
        }
    }

    const GraphicsPipeline* list = lookup(a);
    regs.primitive_type = PrimitiveType::TriangleStrip;
    const GraphicsPipeline* strip = lookup(a);
    ASSERT_NE(strip, list);
    const u64 recent = Common::Perf::Total(Counter::RecentPipelineHits);
    for (u32 i = 0; i < 3; ++i) {
        regs.primitive_type = PrimitiveType::TriangleList;
        EXPECT_EQ(lookup(a), list);
        regs.primitive_type = PrimitiveType::TriangleStrip;
        EXPECT_EQ(lookup(a), strip);
    }
    EXPECT_GT(Common::Perf::Total(Counter::RecentPipelineHits), recent);
}

// One register change per case; each must give a pipeline the device accepts without a
// validation message, and a new one exactly when the key changes.
TEST_F(GraphicsPipelineTest, KeyMatrixCreatesValidPipelines) {
    struct Case {
        const char* name;
        std::function<void(AmdGpu::Regs&)> change;
        bool new_key;
    };
    const auto blend = [](AmdGpu::BlendFunc func, AmdGpu::BlendFactor src,
                          AmdGpu::BlendFactor dst) {
        return [=](AmdGpu::Regs& r) {
            r.blend_control[0].enable = 1;
            r.blend_control[0].color_func = func;
            r.blend_control[0].color_src_factor = src;
            r.blend_control[0].color_dst_factor = dst;
        };
    };
    const auto depth = [](AmdGpu::ZFormat z, bool stencil) {
        return [=](AmdGpu::Regs& r) {
            r.depth_buffer.z_read_base = 0x100;
            r.depth_buffer.z_info.format = z;
            if (stencil) {
                r.depth_buffer.stencil_read_base = 0x200;
                r.depth_buffer.stencil_info.format = AmdGpu::StencilFormat::Stencil8;
            }
        };
    };
    const auto colour = [this](AmdGpu::DataFormat format, u32 number_type) {
        return [=, this](AmdGpu::Regs&) { SetTarget(0, format, number_type); };
    };
    const auto points = LoadShader(Code("vs_points"), 0x7502);
    const auto topology = [](PrimitiveType type) {
        return [=](AmdGpu::Regs& r) { r.primitive_type = type; };
    };
    using AmdGpu::BlendFactor;
    using AmdGpu::BlendFunc;
    using AmdGpu::DataFormat;
    const Case cases[] = {
        {"base", [](AmdGpu::Regs&) {}, true},
        // Points need a vertex shader that writes their size.
        {"point list",
         [&](AmdGpu::Regs& r) {
             r.primitive_type = PrimitiveType::PointList;
             r.vs_program.address = points->Address() >> 8;
             r.vs_output_control.vs_out_misc_enable = 1;
             r.vs_output_control.use_vtx_point_size = 1;
         },
         true},
        {"line list", topology(PrimitiveType::LineList), true},
        {"line strip", topology(PrimitiveType::LineStrip), true},
        {"triangle strip", topology(PrimitiveType::TriangleStrip), true},
        {"triangle fan", topology(PrimitiveType::TriangleFan), true},
        {"rect list", topology(PrimitiveType::RectList), true},
        {"quad list", topology(PrimitiveType::QuadList), true},
        {"alpha blend", blend(BlendFunc::Add, BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha),
         true},
        {"additive", blend(BlendFunc::Add, BlendFactor::One, BlendFactor::One), true},
        {"reverse subtract", blend(BlendFunc::ReverseSubtract, BlendFactor::One, BlendFactor::One),
         true},
        {"max", blend(BlendFunc::Max, BlendFactor::One, BlendFactor::One), true},
        {"min with factors", blend(BlendFunc::Min, BlendFactor::SrcAlpha, BlendFactor::One), true},
        {"self-scaled max", blend(BlendFunc::Max, BlendFactor::SrcColor, BlendFactor::DstColor),
         true},
        {"separate alpha",
         [](AmdGpu::Regs& r) {
             r.blend_control[0].enable = 1;
             r.blend_control[0].separate_alpha_blend = 1;
             r.blend_control[0].color_src_factor = AmdGpu::BlendFactor::One;
             r.blend_control[0].alpha_func = AmdGpu::BlendFunc::Max;
             r.blend_control[0].alpha_src_factor = AmdGpu::BlendFactor::Zero;
             r.blend_control[0].alpha_dst_factor = AmdGpu::BlendFactor::One;
         },
         true},
        {"alpha not exported",
         [](AmdGpu::Regs& r) {
             r.color_shader_mask.raw = 0x7;
             r.blend_control[0].enable = 1;
             r.blend_control[0].color_src_factor = AmdGpu::BlendFactor::SrcAlpha;
             r.blend_control[0].color_dst_factor = AmdGpu::BlendFactor::OneMinusSrcAlpha;
         },
         true},
        {"logic op xor", [](AmdGpu::Regs& r) { r.color_control.rop3 = AmdGpu::LogicOp::Xor; },
         true},
        {"write mask RG",
         [](AmdGpu::Regs& r) { r.color_target_mask.raw = (r.color_target_mask.raw & ~0xFu) | 3; },
         true},
        {"depth 16", depth(AmdGpu::ZFormat::Z16, false), true},
        {"depth 32 float", depth(AmdGpu::ZFormat::Z32Float, false), true},
        {"depth 32 float + stencil", depth(AmdGpu::ZFormat::Z32Float, true), true},
        {"stencil only",
         [](AmdGpu::Regs& r) {
             r.depth_buffer.stencil_read_base = 0x200;
             r.depth_buffer.stencil_info.format = AmdGpu::StencilFormat::Stencil8;
         },
         true},
        {"float 32", colour(DataFormat::Format32, 7), true},
        {"half float rgba", colour(DataFormat::Format16_16_16_16, 7), true},
        {"uint rg", colour(DataFormat::Format16_16, 4), true},
        {"srgb", colour(DataFormat::Format8_8_8_8, 6), true},
        {"565", colour(DataFormat::Format5_6_5, 0), true},
        {"2_10_10_10", colour(DataFormat::Format2_10_10_10, 0), true},
        {"11_11_10 float", colour(DataFormat::Format10_11_11, 7), true},
        {"two targets",
         [this](AmdGpu::Regs&) { SetTarget(1, DataFormat::Format16_16_16_16, 7); }, true},
        {"polygon mode line",
         [](AmdGpu::Regs& r) {
             r.polygon_control.enable_polygon_mode = 1;
             r.polygon_control.polygon_mode_front = AmdGpu::PolygonMode::Line;
         },
         true},
        {"provoking last", [](AmdGpu::Regs& r) { r.polygon_control.provoking_vtx_last = AmdGpu::ProvokingVtxLast::Last; },
         true},
        {"clip space 0..w", [](AmdGpu::Regs& r) { r.clipper_control.clip_space = AmdGpu::ClipSpace::ZeroToW; },
         true},
        {"no depth clamp", [](AmdGpu::Regs& r) { r.depth_render_override.disable_viewport_clamp = 1; },
         true},
        {"four samples",
         [](AmdGpu::Regs& r) { r.color_buffers[0].attrib.num_fragments_log2 = 2; }, true},
        // Dynamic state: the same pipeline.
        {"cull back", [](AmdGpu::Regs& r) { r.polygon_control.cull_back = 1; }, false},
        {"cull front", [](AmdGpu::Regs& r) { r.polygon_control.cull_front = 1; }, false},
        {"polygon offset",
         [](AmdGpu::Regs& r) {
             r.polygon_control.enable_polygon_offset_front = 1;
             r.poly_offset.front_scale = 2.0f;
             r.poly_offset.front_offset = 1.0f;
         },
         false},
        {"depth test",
         [](AmdGpu::Regs& r) {
             r.depth_control.depth_enable = 1;
             r.depth_control.depth_func = AmdGpu::CompareFunc::Less;
         },
         false},
    };
    const auto base = std::make_unique<AmdGpu::Regs>(regs);
    const GraphicsPipeline* base_pipeline = nullptr;
    std::set<const GraphicsPipeline*> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        regs = *base;
        c.change(regs);
        const u32 before = cache->NewPipelineCount();
        const GraphicsPipeline* pipeline = Lookup();
        ASSERT_NE(pipeline, nullptr);
        EXPECT_TRUE(pipeline->IsReady());
        EXPECT_TRUE(pipeline->Handle());
        if (c.new_key) {
            EXPECT_EQ(cache->NewPipelineCount(), before + 1);
            EXPECT_TRUE(seen.insert(pipeline).second);
        } else {
            EXPECT_EQ(pipeline, base_pipeline);
        }
        if (base_pipeline == nullptr) {
            base_pipeline = pipeline;
        }
    }
}

TEST_F(GraphicsPipelineTest, DrawsThatCannotGetAPipelineAreRefused) {
    // A pixel shader the translator refuses: logged once, no pipeline, the process goes on.
    const auto bad = LoadShader(Code("cs_illegal"), 0xbad);
    const u64 good_ps = regs.ps_program.address;
    regs.ps_program.address = bad->Address() >> 8;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_EQ(Lookup(), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    const auto first = log.find("failed; its work is skipped");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("failed; its work is skipped", first + 1), std::string::npos) << log;
    EXPECT_EQ(cache->NewPipelineCount(), 0u);

    // No vertex program: nothing to draw with.
    regs.ps_program.address = good_ps;
    const u64 good_vs = regs.vs_program.address;
    regs.vs_program.address = 0;
    EXPECT_EQ(Lookup(), nullptr);

    // A stage configuration that does not exist.
    regs.vs_program.address = good_vs;
    regs.stage_enable.raw = static_cast<AmdGpu::VgtStages>(5);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unimplemented shader stage 5"),
              std::string::npos);

    // Without a pixel shader the draw still gets a pipeline, with no colour attachments.
    regs.stage_enable.raw = AmdGpu::VgtStages::Vs;
    regs.ps_program.address = 0;
    const GraphicsPipeline* depth_only = Lookup();
    ASSERT_NE(depth_only, nullptr);
    EXPECT_EQ(depth_only->GetGraphicsKey().stage_hashes[0], 0u);
    EXPECT_EQ(depth_only->GetGraphicsKey().num_color_attachments, 0u);
    EXPECT_EQ(cache->NewPipelineCount(), 1u);
}

// The fetch shader's address and words are the guest's: one the GPU library cannot read, or one
// of more attributes than the vertex input holds, refuses its draw with a warning, also as the
// vertex shader's first draw; the same vertex shader then draws with a sound fetch shader.
TEST_F(GraphicsPipelineTest, FetchShadersThatCannotBeServedRefuseTheirDrawAlone) {
    const auto fetch = LoadShader(Code("fetch_pos"), 0xfe71);
    const auto too_many = LoadShader(Code("fetch_pos_33"), 0xfe72);
    const auto vertex = LoadShader(Code("vs_fetch_pos"), 0x7508);
    GuestBlock table{32};
    regs.vs_program.address = vertex->Address() >> 8;
    PutVsAddress(2, table.Address());
    const AmdGpu::Buffer sharp = KelTest::Gcn::PlainVsharp(
        0, 16, 3, AmdGpu::DataFormat::Format32_32_32_32, AmdGpu::NumberFormat::Float);
    std::memcpy(table.As(), sharp.raw, sizeof(sharp.raw));
    // Both are the same kind of fault: the first is logged, each is counted.
    const std::pair<const char*, VAddr> cases[]{{"unmapped", 0x10000},
                                                {"33 attributes", too_many->Address()}};
    testing::internal::CaptureStderr();
    for (const auto& [name, address] : cases) {
        SCOPED_TRACE(name);
        const u64 before = AmdGpu::DescriptorFaultCount(AmdGpu::DescriptorFault::FetchShader);
        PutVsAddress(4, address);
        EXPECT_EQ(Lookup(), nullptr);
        EXPECT_GT(AmdGpu::DescriptorFaultCount(AmdGpu::DescriptorFault::FetchShader), before);
    }
    PutVsAddress(4, fetch->Address());
    EXPECT_NE(Lookup(), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Refusing a fetch shader that cannot be read"), std::string::npos) << log;
    EXPECT_EQ(cache->NewPipelineCount(), 1u);
}

TEST_F(GraphicsPipelineTest, DeferredPipelinesAreCompiledByTheWorkers) {
    scheduler->Finish();
    cache = std::make_unique<PipelineCache>(
        instance(), *scheduler, 16, PipelineCache::Options{.deferred = true, .driver_cache_path = {}, .persistent = {},
                                   .shader_precompile = {}, .game_dir = {}, .spec_workers = {},
                                   .formatless_images = {},
                                   .module_check = ValidatingModuleCheck()});
    const GraphicsPipeline* pipeline = Lookup();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(cache->NewPipelineCount(), 1u);
    cache->Compiler().WaitIdle();
    EXPECT_TRUE(pipeline->IsReady());
    EXPECT_TRUE(pipeline->Handle());
    EXPECT_EQ(Lookup(), pipeline);
}

// Speculative translation: the pre-walker's report of a draw queues the translation of shaders
// never seen, and the command processor's later lookup adopts it.
class SpecTranslationTest : public GraphicsPipelineTest {
protected:
    void SetUp() override {
        GraphicsPipelineTest::SetUp();
        if (HasFatalFailure() || !vs || !ps) {
            return;
        }
        Announce(*vs);
        Announce(*ps);
    }
    // Shader memory as the memory bridge knows it, the search window for the trailer included.
    static void Announce(const GuestBlock& block) {
        KelTest::HostMappings::Get().Record(block.Address(), 0x10000 + 0x1000, block.data);
    }
    // Makes the pixel stage the sampling shader, reading a 16 by 16 image whose descriptor
    // `tsharp` is set to and put in its first user data, into target 0; returns the shader's
    // memory, which the draws must not outlive.
    std::unique_ptr<GuestBlock> UseSamplerStage(u64 hash, AmdGpu::Image& tsharp) {
        auto sampler = LoadShader(Code("ps_sample"), hash);
        Announce(*sampler);
        regs.ps_program.address = sampler->Address() >> 8;
        regs.ps_program.settings.num_user_regs = 12;
        tsharp = {};
        tsharp.base_address = 0x12345600 >> 8;
        tsharp.data_format = static_cast<u64>(AmdGpu::DataFormat::Format8_8_8_8);
        tsharp.num_format = static_cast<u64>(AmdGpu::NumberFormat::Unorm);
        tsharp.width = 15;
        tsharp.height = 15;
        tsharp.pitch = 15;
        tsharp.dst_sel_x = 4;
        tsharp.dst_sel_y = 5;
        tsharp.dst_sel_z = 6;
        tsharp.dst_sel_w = 7;
        tsharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
        std::memcpy(regs.ps_program.user_data.data(), tsharp.raw, sizeof(tsharp.raw));
        SetTarget(0, AmdGpu::DataFormat::Format8_8_8_8, 0);
        return sampler;
    }
    // What the command processor publishes and counts while it executes a pre-walked
    // submission, given to the cache with stage take-over on for as long as it lives.
    struct CountedWalk {
        explicit CountedWalk(SpecTranslationTest& test)
            : cache{*test.cache}, was_fast{Common::Perf::GetTuning().scout_fast.exchange(true)} {
            cache.SetScoutDrawSource(&current);
            cache.SetDrawCounters({&test.regs, &sh_writes, &submission_seq, &context_changes});
        }
        ~CountedWalk() {
            Common::Perf::GetTuning().scout_fast = was_fast;
            cache.SetDrawCounters({});
            cache.SetScoutDrawSource(nullptr);
        }
        CountedWalk(const CountedWalk&) = delete;
        CountedWalk& operator=(const CountedWalk&) = delete;

        PipelineCache& cache;
        const AmdGpu::ScoutDraw* current{};
        u64 sh_writes{};
        u64 context_changes{};
        u64 submission_seq{1};
        bool was_fast;
    };
    // What the pre-walker's thread does for one draw.
    AmdGpu::ScoutDraw Scout() {
        AmdGpu::ScoutDraw draw{};
        AmdGpu::ScoutArena arena{*scout_owner};
        cache->ScoutDraw(regs, draw, arena);
        return draw;
    }
    // The fixture's two shaders into one target, looked up twice (both lookups must find the
    // same pipeline), then the pre-walker's record of that draw into `draw`, its prepared data in
    // `arena`.
    const GraphicsPipeline* ScoutedTwoStageDraw(AmdGpu::ScoutArena& arena,
                                                AmdGpu::ScoutDraw& draw) {
        SetTarget(1, AmdGpu::DataFormat::Format8_8_8_8, 0);
        const GraphicsPipeline* pipeline = Lookup();
        if (pipeline == nullptr || Lookup() != pipeline) {
            ADD_FAILURE() << "no pipeline, or another one the second time";
            return nullptr;
        }
        cache->ScoutDraw(regs, draw, arena);
        return pipeline;
    }
    // A record of the fixture's two stages, each fully prepared: valid, its user data flattened
    // and its first permutation resolved through the program's memo.
    static void ExpectPreparedStages(const AmdGpu::ScoutDraw& draw) {
        ASSERT_EQ(draw.num_stages, 2u);
        for (u32 i = 0; i < draw.num_stages; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(draw.stages[i].valid);
            EXPECT_TRUE(draw.stages[i].resolved);
            EXPECT_EQ(draw.stages[i].perm_idx, 0u);
            EXPECT_NE(draw.stages[i].flat, nullptr);
        }
    }
    // The vertex and pixel shader of the fixture into two targets, each matching the CPU.
    void DrawUvIntoTwoTargets(const GraphicsPipeline& pipeline) {
        Target first{instance(), vk::Format::eR8G8B8A8Unorm, 8, 8};
        Target second{instance(), vk::Format::eR8G8B8A8Unorm, 8, 8};
        const std::array<Target*, 2> targets{&first, &second};
        Draw(pipeline, targets);
        ExpectPixels(first, [](float u, float v) { return std::array{u, v, 0.25f, 1.0f}; });
        ExpectPixels(second, [](float u, float v) { return std::array{v, u, 0.75f, 1.0f}; });
    }
    static u64 Stat(std::atomic<u64> SpecStats::*field) {
        return (GetSpecStats().*field).load();
    }
    // Waits, within a generous bound, until the counter reaches `value`.
    static bool WaitStat(std::atomic<u64> SpecStats::*field, u64 value) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (Stat(field) < value && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        return Stat(field) >= value;
    }
    void TearDown() override {
        scout_owner.reset();
        GraphicsPipelineTest::TearDown();
    }

    struct NullClient : AmdGpu::ScoutClient {
        void ScoutDraw(const AmdGpu::Regs&, AmdGpu::ScoutDraw&, AmdGpu::ScoutArena&) override {}
    } client;
    // Owner of the arena's block pool; its own thread only waits, nothing is submitted to it.
    std::unique_ptr<AmdGpu::Scout> scout_owner = std::make_unique<AmdGpu::Scout>(client);
};

TEST_F(SpecTranslationTest, ScoutedShadersAreTranslatedAheadAndAdoptedByTheLookup) {
    const u64 requested = Stat(&SpecStats::requested);
    const u64 translated = Stat(&SpecStats::translated);
    const u64 adopted = Stat(&SpecStats::adopted);
    SetTarget(1, AmdGpu::DataFormat::Format8_8_8_8, 0);

    // The pixel shader was never translated: its translation is queued and the vertex stage is
    // left for a later draw.
    AmdGpu::ScoutDraw draw = Scout();
    ASSERT_EQ(draw.num_stages, 1u);
    EXPECT_EQ(draw.stages[0].sw_stage, static_cast<u8>(Shader::SwStage::Fragment));
    EXPECT_EQ(draw.stages[0].pgm_base, ps->Address());
    EXPECT_FALSE(draw.stages[0].valid);
    EXPECT_EQ(Stat(&SpecStats::requested), requested + 1);
    // The same shader for the same runtime info is not queued twice; another colour format
    // makes another runtime info and a second translation.
    Scout();
    EXPECT_EQ(Stat(&SpecStats::requested), requested + 1);
    regs.color_buffers[0].info.number_type = 4; // Uint
    Scout();
    EXPECT_EQ(Stat(&SpecStats::requested), requested + 2);
    regs.color_buffers[0].info.number_type = 0;
    ASSERT_TRUE(WaitStat(&SpecStats::translated, translated + 2));

    // The lookup takes the pixel shader's translation over and compiles only its module; the
    // vertex shader was never requested and is translated here.
    const u64 missed = Stat(&SpecStats::missed);
    testing::internal::CaptureStderr();
    const GraphicsPipeline* pipeline = Lookup();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(Stat(&SpecStats::adopted), adopted + 1);
    // The compile log tells the adopted translation from the one made here.
    EXPECT_NE(log.find("shader 0x9501  (translated in parallel)"), std::string::npos) << log;
    EXPECT_NE(log.find("shader 0x7501"), std::string::npos) << log;
    EXPECT_EQ(log.find("shader 0x7501  (translated in parallel)"), std::string::npos) << log;
    EXPECT_EQ(Stat(&SpecStats::missed), missed + 1);
    EXPECT_EQ(pipeline->GetGraphicsKey().stage_hashes[static_cast<u32>(Shader::SwStage::Fragment)],
              HashCombine(0x9501, 0));
    DrawUvIntoTwoTargets(*pipeline);

    // Both programs are known now: a later draw records both stages and queues nothing.
    draw = Scout();
    ASSERT_EQ(draw.num_stages, 2u);
    EXPECT_EQ(draw.stages[1].sw_stage, static_cast<u8>(Shader::SwStage::Vertex));
    EXPECT_EQ(draw.stages[0].program, cache->FindProgram(0x9501));
    EXPECT_EQ(draw.stages[1].program, cache->FindProgram(0x7501));
    EXPECT_EQ(draw.stages[0].params_hash, 0x9501u);
    EXPECT_EQ(Stat(&SpecStats::requested), requested + 2);
}

// Stages the pre-walker fully prepared (flattened user data, memo key, and a permutation the
// program's memo names) are taken over by the lookup without going through the program again; a
// record that no longer matches the registers is counted stale and not used.
TEST_F(SpecTranslationTest, PreparedStagesAreTakenOverFromThePreWalk) {
    AmdGpu::ScoutArena arena{*scout_owner};
    AmdGpu::ScoutDraw draw{};
    const GraphicsPipeline* pipeline = ScoutedTwoStageDraw(arena, draw);
    ASSERT_NE(pipeline, nullptr);
    ASSERT_NO_FATAL_FAILURE(ExpectPreparedStages(draw));

    // What the command processor publishes while it executes the draw.
    const AmdGpu::ScoutDraw* const current = &draw;
    cache->SetScoutDrawSource(&current);
    const auto total = [](Common::Perf::Counter counter) { return Common::Perf::Total(counter); };
    const u64 fast = total(Common::Perf::Counter::ScoutFast);
    const u64 hits = total(Common::Perf::Counter::ScoutHits);
    const u64 stale = total(Common::Perf::Counter::ScoutStale);

    // Without taking stages over, the lookup still goes through each program but takes the
    // flattened user data and the memo key from the pre-walk.
    auto& scout_fast = Common::Perf::GetTuning().scout_fast;
    const bool was_fast = scout_fast.exchange(false);
    EXPECT_EQ(Lookup(), pipeline);
    EXPECT_EQ(total(Common::Perf::Counter::ScoutHits), hits + 2);
    EXPECT_EQ(total(Common::Perf::Counter::ScoutFast), fast);
    DrawUvIntoTwoTargets(*pipeline);

    // Taking stages over, as the runtime has it.
    scout_fast = true;
    EXPECT_EQ(Lookup(), pipeline);
    EXPECT_EQ(total(Common::Perf::Counter::ScoutFast), fast + 2);
    for (u32 i = 0; i < draw.num_stages; ++i) {
        const Shader::Info* info = pipeline->GetStages()[draw.stages[i].sw_stage];
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(cache->TakenScoutStage(*info), &draw.stages[i]);
    }
    DrawUvIntoTwoTargets(*pipeline);

    // User data that moved on since the pre-walk: the record is stale, both to the take-over
    // and to the program's lookup, which then flattens the user data itself; the other stage is
    // still taken over.
    draw.stages[0].user_data[15] ^= 1;
    EXPECT_EQ(Lookup(), pipeline);
    EXPECT_EQ(total(Common::Perf::Counter::ScoutStale), stale + 2);
    EXPECT_EQ(total(Common::Perf::Counter::ScoutFast), fast + 3);
    EXPECT_EQ(cache->TakenScoutStage(*pipeline->GetStages()[draw.stages[0].sw_stage]), nullptr);
    scout_fast = was_fast;
    cache->SetScoutDrawSource(nullptr);
}

// A program's first lookup names the permutation it made in the program's memo, as later lookups
// do: the pre-walker resolves the stages of the next draw from the memo alone, and the lookup then
// takes them over. Draws that this permutation serves may never look the program up again.
TEST_F(SpecTranslationTest, TheFirstLookupOfAProgramLetsThePreWalkerResolveItsStages) {
    SetTarget(1, AmdGpu::DataFormat::Format8_8_8_8, 0);
    const GraphicsPipeline* pipeline = Lookup();
    ASSERT_NE(pipeline, nullptr);
    AmdGpu::ScoutArena arena{*scout_owner};
    AmdGpu::ScoutDraw draw{};
    cache->ScoutDraw(regs, draw, arena);
    ASSERT_NO_FATAL_FAILURE(ExpectPreparedStages(draw));

    const AmdGpu::ScoutDraw* const current = &draw;
    cache->SetScoutDrawSource(&current);
    auto& scout_fast = Common::Perf::GetTuning().scout_fast;
    const bool was_fast = scout_fast.exchange(true);
    const u64 fast = Common::Perf::Total(Common::Perf::Counter::ScoutFast);
    EXPECT_EQ(Lookup(), pipeline);
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::ScoutFast), fast + 2);
    DrawUvIntoTwoTargets(*pipeline);
    scout_fast = was_fast;
    cache->SetScoutDrawSource(nullptr);
}

// A stage taken over from the same record as the draw before, in the same walk and with no shader
// register written since, is not compared with the registers again. Each of those conditions
// failing makes the lookup look at the record again: a shader-register write, a record at the
// same address from another walk (records live in pooled storage), a lookup with a register
// file the counts do not describe, and counts given without the walk's sequence number. Each
// case leaves the record different from the registers, so a lookup that trusted it would count
// no stale record.
TEST_F(SpecTranslationTest, ATakenStageIsComparedAgainWhenItsRecordOrRegistersMayHaveMoved) {
    AmdGpu::ScoutArena arena{*scout_owner};
    AmdGpu::ScoutDraw draw{};
    const GraphicsPipeline* pipeline = ScoutedTwoStageDraw(arena, draw);
    ASSERT_NE(pipeline, nullptr);
    ASSERT_EQ(draw.num_stages, 2u);
    ASSERT_EQ(draw.stages[0].sw_stage, static_cast<u8>(Shader::SwStage::Fragment));

    const AmdGpu::ScoutDraw* const current = &draw;
    u64 sh_writes = 0;
    u64 submission_seq = 1;
    cache->SetScoutDrawSource(&current);
    cache->SetDrawCounters({&regs, &sh_writes, &submission_seq});
    auto& scout_fast = Common::Perf::GetTuning().scout_fast;
    const bool was_fast = scout_fast.exchange(true);
    const auto total = [](Common::Perf::Counter counter) { return Common::Perf::Total(counter); };
    const auto& fragment = *pipeline->GetStages()[static_cast<u32>(Shader::SwStage::Fragment)];
    const auto taken_fragment = [&] { return cache->TakenScoutStage(fragment); };

    // The first lookup compares, the second trusts the record; both take both stages.
    const u64 fast = total(Common::Perf::Counter::ScoutFast);
    ASSERT_EQ(Lookup(), pipeline);
    ASSERT_EQ(Lookup(), pipeline);
    EXPECT_EQ(total(Common::Perf::Counter::ScoutFast), fast + 4);
    EXPECT_EQ(taken_fragment(), &draw.stages[0]);
    DrawUvIntoTwoTargets(*pipeline);

    // Each case changes the record's user data in place, which no walk does to a published
    // record, and something the memo is keyed on; the lookup then finds the record stale.
    auto& record_word = draw.stages[0].user_data[15];
    const auto next_walk = [&] { ++submission_seq; };
    struct Case {
        const char* name;
        std::function<void()> change;
        bool other_regs;
    };
    const std::vector<Case> cases{
        {"shader register written", [&] { ++sh_writes; }, false},
        {"record of another walk", next_walk, false},
        {"another register file", [] {}, true},
        // Last: the cases after it would run uncounted.
        {"counts without the walk's number",
         [&] { cache->SetDrawCounters({&regs, &sh_writes}); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Lookup(), pipeline);
        ASSERT_EQ(taken_fragment(), &draw.stages[0]);
        const u64 stale = total(Common::Perf::Counter::ScoutStale);
        record_word ^= 1;
        c.change();
        if (c.other_regs) {
            const auto other = std::make_unique<AmdGpu::Regs>(regs);
            EXPECT_EQ(cache->GetGraphicsPipeline(*other), pipeline);
        } else {
            EXPECT_EQ(Lookup(), pipeline);
        }
        // Stale to the take-over and to the program's lookup alike.
        EXPECT_EQ(total(Common::Perf::Counter::ScoutStale), stale + 2);
        EXPECT_EQ(taken_fragment(), nullptr);
        // Matching again in a new walk, the record is taken again.
        record_word ^= 1;
        next_walk();
        EXPECT_EQ(Lookup(), pipeline);
        EXPECT_EQ(taken_fragment(), &draw.stages[0]);
    }
    DrawUvIntoTwoTargets(*pipeline);
    scout_fast = was_fast;
    cache->SetDrawCounters({});
    cache->SetScoutDrawSource(nullptr);
}

// A pixel stage taken over from each draw's record ends with that record's flattened user data
// in its program's Info, whatever the Info held before (other words of the same length, or
// another length), and follows the records as the descriptor in the user data changes draw by
// draw.
TEST_F(SpecTranslationTest, ATakenStageHoldsItsRecordsFlattenedUserData) {
    AmdGpu::Image tsharp;
    const auto sampler = UseSamplerStage(0x9506, tsharp);
    // Words past the descriptors, which the flattened user data carry as they are.
    regs.ps_program.user_data[14] = 0xC0FFEEu;
    regs.ps_program.user_data[15] = 0xBEEFu;
    const GraphicsPipeline* pipeline = Lookup();
    ASSERT_NE(pipeline, nullptr);
    ASSERT_EQ(Lookup(), pipeline);
    auto& info = const_cast<Shader::Info&>(
        *pipeline->GetStages()[static_cast<u32>(Shader::SwStage::Fragment)]);
    ASSERT_EQ(info.srt_info.walker_func, nullptr);
    ASSERT_GE(info.srt_info.flattened_bufsize_dw, 8u);

    AmdGpu::ScoutArena arena{*scout_owner};
    std::array<AmdGpu::ScoutDraw, 3> draws{};
    CountedWalk walk{*this};

    struct Case {
        const char* name;
        u32 width;
        // What the Info's buffer holds before the lookup: its length past the record's, and
        // its words.
        u32 extra_words;
        u32 fill;
    };
    const std::array<Case, 3> cases{{
        {"same length, other words", 15, 0, 0xDEADu},
        {"a longer buffer, another descriptor", 31, 3, 0xDEADu},
        {"an empty buffer, a third descriptor", 63, 0, 0},
    }};
    for (u32 i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        tsharp.width = c.width;
        std::memcpy(regs.ps_program.user_data.data(), tsharp.raw, sizeof(tsharp.raw));
        ++walk.sh_writes;
        cache->ScoutDraw(regs, draws[i], arena);
        const AmdGpu::ScoutStage& record = draws[i].stages[0];
        ASSERT_EQ(record.sw_stage, static_cast<u8>(Shader::SwStage::Fragment));
        ASSERT_TRUE(record.valid);
        ASSERT_TRUE(record.resolved);
        ASSERT_EQ(record.flat_size, info.srt_info.flattened_bufsize_dw);
        const std::vector<u32> expected(record.flat, record.flat + record.flat_size);
        info.flattened_ud_buf.assign(c.fill != 0 ? record.flat_size + c.extra_words : 0, c.fill);
        cache->NoteStageInfosWritten();
        walk.current = &draws[i];
        const u64 fast = Common::Perf::Total(Common::Perf::Counter::ScoutFast);
        EXPECT_EQ(Lookup(), pipeline);
        EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::ScoutFast), fast + 2);
        EXPECT_EQ(cache->TakenScoutStage(info), &record);
        EXPECT_EQ(info.flattened_ud_buf, expected);
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 8, tsharp.raw));
    }
}

// A draw whose record, walk, register file and register counts are those of the lookup before,
// all of whose stages were taken over, gets that lookup's pipeline without a refresh: a register
// written behind the counts' back is not seen then. Everything else the memo stands on makes the
// lookup refresh and see it. Each case clears the vertex program address uncounted, so a refresh
// refuses the draw while a lookup that wrongly trusted the memo would answer with the pipeline.
TEST_F(SpecTranslationTest, TheLookupMemoHoldsOnlyWhileNothingItStandsOnMoved) {
    AmdGpu::ScoutArena arena{*scout_owner};
    AmdGpu::ScoutDraw draw{};
    const GraphicsPipeline* pipeline = ScoutedTwoStageDraw(arena, draw);
    ASSERT_NE(pipeline, nullptr);
    ASSERT_EQ(draw.num_stages, 2u);

    const AmdGpu::ScoutDraw* current = &draw;
    const AmdGpu::ScoutDraw other_draw = draw;
    u64 sh_writes = 0;
    u64 context_changes = 0;
    u64 submission_seq = 1;
    const PipelineCache::DrawCounters counters{&regs, &sh_writes, &submission_seq,
                                               &context_changes};
    cache->SetScoutDrawSource(&current);
    cache->SetDrawCounters(counters);
    auto& tuning = Common::Perf::GetTuning();
    const bool was_fast = tuning.scout_fast.exchange(true);
    const bool was_key_memo = tuning.pipeline_key_memo.exchange(true);
    const auto& vertex = *pipeline->GetStages()[static_cast<u32>(Shader::SwStage::Vertex)];
    const u32 vs_address = regs.vs_program.address;

    struct Case {
        const char* name;
        std::function<const GraphicsPipeline*()> lookup;
        bool refreshes;
    };
    const auto then_lookup = [&](std::function<void()> change) {
        return [this, change] {
            change();
            return Lookup();
        };
    };
    const std::vector<Case> cases{
        {"nothing counted", then_lookup([] {}), false},
        {"context register change", then_lookup([&] { ++context_changes; }), true},
        {"shader register write", then_lookup([&] { ++sh_writes; }), true},
        {"another walk", then_lookup([&] { ++submission_seq; }), true},
        {"another draw record", then_lookup([&] { current = &other_draw; }), true},
        {"stages noted by a draw in between", then_lookup([&] {
             cache->SetTakenScout(static_cast<u32>(Shader::SwStage::Vertex), &vertex,
                                  &draw.stages[1]);
         }),
         true},
        {"counts from a new source", then_lookup([&] { cache->SetDrawCounters(counters); }),
         true},
        {"stage take-over off", then_lookup([&] { tuning.scout_fast = false; }), true},
        {"key memo off", then_lookup([&] { tuning.pipeline_key_memo = false; }), true},
        {"another register file",
         [&] {
             const auto other = std::make_unique<AmdGpu::Regs>(regs);
             return cache->GetGraphicsPipeline(*other);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Lookup(), pipeline);
        ASSERT_EQ(Lookup(), pipeline);
        regs.vs_program.address = 0;
        EXPECT_EQ(c.lookup(), c.refreshes ? nullptr : pipeline);
        tuning.scout_fast = true;
        tuning.pipeline_key_memo = true;
        current = &draw;
        regs.vs_program.address = vs_address;
        ++sh_writes;
    }

    // A lookup the memo serves still points the stages' programs at this draw: something in
    // between (a draw re-flattening user data, which says so) may have pointed them elsewhere.
    ASSERT_EQ(Lookup(), pipeline);
    ASSERT_EQ(Lookup(), pipeline);
    const u64 fast = Common::Perf::Total(Common::Perf::Counter::ScoutFast);
    for (u32 i = 0; i < draw.num_stages; ++i) {
        auto& info =
            const_cast<Shader::Info&>(*pipeline->GetStages()[draw.stages[i].sw_stage]);
        info.pgm_base = 0;
        info.user_data = {};
        info.flattened_ud_buf.assign(draw.stages[i].flat_size + 3, 0xDEADu);
    }
    cache->NoteStageInfosWritten();
    EXPECT_EQ(Lookup(), pipeline);
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::ScoutFast), fast + 2);
    for (u32 i = 0; i < draw.num_stages; ++i) {
        SCOPED_TRACE(i);
        const AmdGpu::ScoutStage& record = draw.stages[i];
        const Shader::Info& info = *pipeline->GetStages()[record.sw_stage];
        EXPECT_EQ(info.pgm_base, record.pgm_base);
        EXPECT_TRUE(std::ranges::equal(info.user_data, record.user_data));
        EXPECT_EQ(info.flattened_ud_buf,
                  std::vector<u32>(record.flat, record.flat + record.flat_size));
        EXPECT_EQ(cache->TakenScoutStage(info), &record);
    }
    DrawUvIntoTwoTargets(*pipeline);
    tuning.scout_fast = was_fast;
    tuning.pipeline_key_memo = was_key_memo;
    cache->SetDrawCounters({});
    cache->SetScoutDrawSource(nullptr);
}

// A draw with a record of its own and a shader register written, whose records are of the
// programs, addresses, permutations and start bindings of the lookup before and match its user
// data, gets that lookup's pipeline without a refresh, its stages taken from its own records: a
// context register changed behind the counts' back is not seen then. A record that differs in
// anything else a refresh checks makes the lookup refresh and see it; one that differs only in
// what the user data feed (its memo key and resource counts) does not. Each case gives the pixel
// program new user data, walks the draw again and sets an unknown stage configuration uncounted,
// which a refresh refuses while a lookup that wrongly trusted the last one answers with the
// pipeline.
TEST_F(SpecTranslationTest, ADrawWhoseUserDataAloneMovedTakesItsOwnRecordsWithoutARefresh) {
    AmdGpu::ScoutArena arena{*scout_owner};
    AmdGpu::ScoutDraw first{};
    const GraphicsPipeline* pipeline = ScoutedTwoStageDraw(arena, first);
    ASSERT_NE(pipeline, nullptr);
    CountedWalk walk{*this};
    auto& tuning = Common::Perf::GetTuning();
    const bool was_key_memo = tuning.pipeline_key_memo.exchange(true);
    auto& fragment = const_cast<Shader::Info&>(
        *pipeline->GetStages()[static_cast<u32>(Shader::SwStage::Fragment)]);

    using Change = std::function<void(AmdGpu::ScoutDraw&)>;
    struct Case {
        const char* name;
        Change change;
        bool refreshes;
    };
    const auto stage = [](u32 i, std::function<void(AmdGpu::ScoutStage&)> change) {
        return [i, change](AmdGpu::ScoutDraw& draw) { change(draw.stages[i]); };
    };
    const std::vector<Case> cases{
        {"user data alone", [](AmdGpu::ScoutDraw&) {}, false},
        {"a record not valid", stage(1, [](auto& s) { s.valid = false; }), true},
        {"a record not resolved", stage(0, [](auto& s) { s.resolved = false; }), true},
        {"another program address", stage(0, [](auto& s) { s.pgm_base += 0x100; }), true},
        {"another program",
         [](AmdGpu::ScoutDraw& d) { d.stages[1].program = d.stages[0].program; }, true},
        {"another program hash", stage(0, [](auto& s) { s.params_hash ^= 1; }), true},
        {"another permutation", stage(1, [](auto& s) { ++s.perm_idx; }), true},
        {"other start bindings", stage(1, [](auto& s) { ++s.start.unified; }), true},
        {"other start buffers", stage(0, [](auto& s) { ++s.start.buffer; }), true},
        {"another hardware stage", stage(1, [](auto& s) { s.hw_stage ^= 1; }), true},
        {"another flat size", stage(0, [](auto& s) { ++s.flat_size; }), true},
        {"what the user data feed", stage(0, [](auto& s) {
             s.memo_key ^= 1;
             s.num_image_keys = 1;
             s.num_buffer_ranges = 1;
         }),
         false},
        {"user data the registers do not hold", stage(0, [](auto& s) { s.user_data[15] ^= 1; }),
         true},
        {"a stage without a record", [](AmdGpu::ScoutDraw& d) { d.num_stages = 1; }, true},
    };
    // Records live as long as the walk: the memo may name any of them.
    std::list<AmdGpu::ScoutDraw> draws;
    const auto walk_draw = [&] {
        ++regs.ps_program.user_data[15];
        ++walk.sh_writes;
        AmdGpu::ScoutDraw& draw = draws.emplace_back();
        cache->ScoutDraw(regs, draw, arena);
        walk.current = &draw;
        return &draw;
    };
    const AmdGpu::VgtStages stages = regs.stage_enable.raw;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refresh that takes both stages over makes the memo the next draw stands on.
        walk_draw();
        ASSERT_EQ(Lookup(), pipeline);
        ASSERT_EQ(Lookup(), pipeline);
        AmdGpu::ScoutDraw& draw = *walk_draw();
        ASSERT_EQ(draw.num_stages, 2u);
        ASSERT_TRUE(draw.stages[0].valid && draw.stages[0].resolved);
        ASSERT_TRUE(draw.stages[1].valid && draw.stages[1].resolved);
        c.change(draw);
        const u64 fast = Common::Perf::Total(Common::Perf::Counter::ScoutFast);
        regs.stage_enable.raw = static_cast<AmdGpu::VgtStages>(1);
        EXPECT_EQ(Lookup(), c.refreshes ? nullptr : pipeline);
        regs.stage_enable.raw = stages;
        if (!c.refreshes) {
            // Counted and pointed at this draw's stages as a refresh would count and point them.
            EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::ScoutFast), fast + 2);
            const AmdGpu::ScoutStage& record = draw.stages[0];
            EXPECT_EQ(cache->TakenScoutStage(fragment), &record);
            EXPECT_TRUE(std::ranges::equal(fragment.user_data, regs.ps_program.user_data));
            EXPECT_EQ(fragment.pgm_base, record.pgm_base);
            EXPECT_EQ(fragment.flattened_ud_buf,
                      std::vector<u32>(record.flat, record.flat + record.flat_size));
        }
    }
    DrawUvIntoTwoTargets(*pipeline);
    tuning.pipeline_key_memo = was_key_memo;
}

// Draws alternating between two programs, each with its record in the walk and a shader register
// written before each draw, take their stages over from their own record every time. Registers
// that no longer match a record when the draw returns to its programs make the record stale,
// although its stages were taken the time before.
TEST_F(SpecTranslationTest, AlternatingRecordsAreTakenOverOnlyWhileTheyMatchTheRegisters) {
    AmdGpu::ScoutArena arena{*scout_owner};
    AmdGpu::ScoutDraw draw_a{};
    const GraphicsPipeline* pa = ScoutedTwoStageDraw(arena, draw_a);
    ASSERT_NE(pa, nullptr);
    const auto other = LoadShader(Code("ps_uv"), 0x9503);
    const auto third = LoadShader(Code("ps_uv"), 0x9504);
    Announce(*other);
    Announce(*third);
    const u64 a = regs.ps_program.address;
    const u64 b = other->Address() >> 8;
    regs.ps_program.address = b;
    const GraphicsPipeline* pb = Lookup();
    ASSERT_NE(pb, nullptr);
    ASSERT_EQ(Lookup(), pb);
    AmdGpu::ScoutDraw draw_b{};
    cache->ScoutDraw(regs, draw_b, arena);
    ASSERT_EQ(draw_b.num_stages, 2u);

    CountedWalk walk{*this};
    const auto total = [](Common::Perf::Counter counter) { return Common::Perf::Total(counter); };
    const auto draw = [&](u64 program, const AmdGpu::ScoutDraw& record) {
        regs.ps_program.address = program;
        walk.current = &record;
        ++walk.sh_writes;
        return Lookup();
    };
    const u32 fragment = static_cast<u32>(Shader::SwStage::Fragment);
    const auto taken_fragment = [&](const GraphicsPipeline& pipeline) {
        return cache->TakenScoutStage(*pipeline.GetStages()[fragment]);
    };

    const u64 fast = total(Common::Perf::Counter::ScoutFast);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(draw(a, draw_a), pa);
        EXPECT_EQ(taken_fragment(*pa), &draw_a.stages[0]);
        EXPECT_EQ(draw(b, draw_b), pb);
        EXPECT_EQ(taken_fragment(*pb), &draw_b.stages[0]);
    }
    EXPECT_EQ(total(Common::Perf::Counter::ScoutFast), fast + 12);

    struct Case {
        const char* name;
        u64 program;
        u32 user_data_flip;
    };
    const Case cases[] = {
        {"user data", a, 1},
        {"another program at the record's place", third->Address() >> 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(draw(a, draw_a), pa);
        ASSERT_EQ(draw(b, draw_b), pb);
        const u64 stale = total(Common::Perf::Counter::ScoutStale);
        regs.ps_program.user_data[15] ^= c.user_data_flip;
        const GraphicsPipeline* pipeline = draw(c.program, draw_a);
        regs.ps_program.user_data[15] ^= c.user_data_flip;
        ASSERT_NE(pipeline, nullptr);
        EXPECT_GT(total(Common::Perf::Counter::ScoutStale), stale);
        EXPECT_EQ(taken_fragment(*pipeline), nullptr);
        EXPECT_EQ(pipeline->GetStages()[fragment]->pgm_base, c.program << 8);
        // Matching again, the record is taken again.
        EXPECT_EQ(draw(a, draw_a), pa);
        EXPECT_EQ(taken_fragment(*pa), &draw_a.stages[0]);
    }
    DrawUvIntoTwoTargets(*pa);
}

// Draws alternating between a pixel stage with no bindings and one that samples an image take
// both their stages over from their own records every time: the vertex stage after the sampling
// stage starts at the bindings the sampling stage takes, and each stage gets its own program's
// Info and module, the same as when its record was first taken.
TEST_F(SpecTranslationTest, AlternatingRecordsStartEachStageAtItsOwnBindings) {
    AmdGpu::ScoutArena arena{*scout_owner};
    AmdGpu::ScoutDraw plain{};
    const GraphicsPipeline* pa = ScoutedTwoStageDraw(arena, plain);
    ASSERT_NE(pa, nullptr);
    const AmdGpu::ShaderProgram plain_program = regs.ps_program;
    AmdGpu::Image tsharp;
    const auto sampler = UseSamplerStage(0x9508, tsharp);
    const GraphicsPipeline* pb = Lookup();
    ASSERT_NE(pb, nullptr);
    ASSERT_EQ(Lookup(), pb);
    const AmdGpu::ShaderProgram sampling_program = regs.ps_program;
    AmdGpu::ScoutDraw sampling{};
    cache->ScoutDraw(regs, sampling, arena);
    ASSERT_EQ(sampling.num_stages, 2u);
    const u32 vertex = static_cast<u32>(Shader::SwStage::Vertex);
    const u32 fragment = static_cast<u32>(Shader::SwStage::Fragment);
    ASSERT_EQ(sampling.stages[1].sw_stage, vertex);
    ASSERT_GT(sampling.stages[1].start.unified, 0u);
    ASSERT_EQ(plain.stages[1].start.unified, 0u);

    CountedWalk walk{*this};
    const auto draw = [&](const AmdGpu::ShaderProgram& program, const AmdGpu::ScoutDraw& record) {
        regs.ps_program = program;
        walk.current = &record;
        ++walk.sh_writes;
        return Lookup();
    };
    const auto taken = [&](const GraphicsPipeline& pipeline, u32 stage) {
        return cache->TakenScoutStage(*pipeline.GetStages()[stage]);
    };
    const u64 fast = Common::Perf::Total(Common::Perf::Counter::ScoutFast);
    for (u32 i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(draw(plain_program, plain), pa);
        EXPECT_EQ(taken(*pa, fragment), &plain.stages[0]);
        EXPECT_EQ(taken(*pa, vertex), &plain.stages[1]);
        ASSERT_EQ(draw(sampling_program, sampling), pb);
        EXPECT_EQ(taken(*pb, fragment), &sampling.stages[0]);
        EXPECT_EQ(taken(*pb, vertex), &sampling.stages[1]);
        EXPECT_TRUE(std::ranges::equal(pb->GetStages()[fragment]->user_data,
                                       sampling_program.user_data));
    }
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::ScoutFast), fast + 12);
}

// A pipeline made for a draw whose stages were taken over from the pre-walk is made from the
// runtime infos of the pre-walk's records, not from those an earlier lookup left behind: the
// tessellation stages of a rect list pass on exactly the parameter its pixel stage reads, where
// another runtime info would make them read one the vertex stage never writes, which the
// validation layer reports.
TEST_F(SpecTranslationTest, PipelinesOfTakenStagesAreMadeFromTheRecordsRuntimeInfo) {
    SetTarget(1, AmdGpu::DataFormat::Format8_8_8_8, 0);
    const GraphicsPipeline* triangles = Lookup();
    ASSERT_NE(triangles, nullptr);
    ASSERT_EQ(Lookup(), triangles);

    // The record of a rect-list draw of the same shaders.
    regs.primitive_type = PrimitiveType::RectList;
    AmdGpu::ScoutArena arena{*scout_owner};
    AmdGpu::ScoutDraw draw{};
    cache->ScoutDraw(regs, draw, arena);
    ASSERT_GE(draw.num_stages, 1u);
    ASSERT_EQ(draw.stages[0].sw_stage, static_cast<u8>(Shader::SwStage::Fragment));
    ASSERT_TRUE(draw.stages[0].valid && draw.stages[0].resolved);

    // A lookup in between prepares a pixel stage that reads parameter 5 and is then refused for
    // want of a vertex program, so it makes no pipeline.
    const auto rect_list = std::make_unique<AmdGpu::Regs>(regs);
    regs.ps_inputs[0].input_offset = 5;
    regs.vs_program.address = 0;
    EXPECT_EQ(Lookup(), nullptr);
    regs = *rect_list;

    const AmdGpu::ScoutDraw* const current = &draw;
    cache->SetScoutDrawSource(&current);
    auto& scout_fast = Common::Perf::GetTuning().scout_fast;
    const bool was_fast = scout_fast.exchange(true);
    const u64 fast = Common::Perf::Total(Common::Perf::Counter::ScoutFast);
    const u32 before = cache->NewPipelineCount();
    const GraphicsPipeline* rects = Lookup();
    scout_fast = was_fast;
    cache->SetScoutDrawSource(nullptr);
    ASSERT_NE(rects, nullptr);
    EXPECT_EQ(cache->NewPipelineCount(), before + 1);
    EXPECT_GE(Common::Perf::Total(Common::Perf::Counter::ScoutFast), fast + 1);
    EXPECT_EQ(cache->TakenScoutStage(*rects->GetStages()[draw.stages[0].sw_stage]),
              &draw.stages[0]);
}

// The pre-walk keeps a shader's trailer from one draw to the next only while guest memory may not
// have changed: a program rewritten in place under another hash is read again once the upload
// epoch moves, for every draw while a command ahead of the command processor may write it, and
// for every draw while the memo is switched off.
TEST_F(SpecTranslationTest, PreWalkReadsAShaderRewrittenInPlaceAgain) {
    SetTarget(1, AmdGpu::DataFormat::Format8_8_8_8, 0);
    ASSERT_NE(Lookup(), nullptr);
    // The same code under another hash, translated from an address of its own.
    const auto other = LoadShader(Code("ps_uv"), 0x9503);
    Announce(*other);
    regs.ps_program.address = other->Address() >> 8;
    ASSERT_NE(Lookup(), nullptr);
    regs.ps_program.address = ps->Address() >> 8;

    const auto scouted_hash = [&] {
        const AmdGpu::ScoutDraw draw = Scout();
        return draw.num_stages != 0 ? draw.stages[0].params_hash : 0;
    };
    const auto rewrite = [&](u64 hash) {
        const std::vector<u32> words = KelTest::Gcn::WithTrailer(Code("ps_uv"), hash);
        std::memcpy(ps->data, words.data(), words.size() * sizeof(u32));
    };
    auto& memo = Common::Perf::GetTuning().shader_params_memo;
    const bool was_on = memo.exchange(true);
    VideoCore::g_upload_epoch.fetch_add(1);
    ASSERT_EQ(scouted_hash(), 0x9501u);
    rewrite(0x9503);
    // Nothing announced the write: the remembered trailer stands, which shows it is used.
    EXPECT_EQ(scouted_hash(), 0x9501u);
    VideoCore::g_upload_epoch.fetch_add(1);
    EXPECT_EQ(scouted_hash(), 0x9503u);

    memo = false;
    rewrite(0x9501);
    EXPECT_EQ(scouted_hash(), 0x9501u);
    memo = true;
    VideoCore::g_upload_epoch.fetch_add(1);

    // A write the walk saw ahead of the command processor, inside the trailer's search window.
    scout_owner->NoteWrite(ps->Address() + 0x100, 4);
    EXPECT_EQ(scouted_hash(), 0x9501u);
    rewrite(0x9503);
    EXPECT_EQ(scouted_hash(), 0x9503u);
    rewrite(0x9501);
    EXPECT_EQ(scouted_hash(), 0x9501u);
    memo = was_on;
}

// Records of draws that build the same runtime info share its bytes in the submission's arena;
// another runtime info gets bytes of its own, and a record never points into another arena,
// whose blocks may already hold something else.
TEST_F(SpecTranslationTest, PreWalkRecordsShareRuntimeInfoOnlyInsideTheirArena) {
    SetTarget(1, AmdGpu::DataFormat::Format8_8_8_8, 0);
    ASSERT_NE(Lookup(), nullptr);
    const auto runtime_info_of = [](const AmdGpu::ScoutStage& stage) {
        Shader::RuntimeInfo info;
        stage.GetRuntimeInfo(info);
        return info;
    };
    Shader::RuntimeInfo fragment{};
    {
        AmdGpu::ScoutArena arena{*scout_owner};
        std::array<AmdGpu::ScoutDraw, 3> draws{};
        // Another colour format: another runtime info for the pixel stage.
        regs.color_buffers[0].info.number_type = 4;
        cache->ScoutDraw(regs, draws[0], arena);
        regs.color_buffers[0].info.number_type = 0;
        cache->ScoutDraw(regs, draws[1], arena);
        // User data alone moved on.
        regs.vs_program.user_data[3] ^= 1;
        cache->ScoutDraw(regs, draws[2], arena);
        for (const AmdGpu::ScoutDraw& draw : draws) {
            ASSERT_EQ(draw.num_stages, 2u);
            ASSERT_TRUE(draw.stages[0].valid && draw.stages[1].valid);
        }
        EXPECT_NE(draws[1].stages[0].runtime_info.data(), draws[0].stages[0].runtime_info.data());
        EXPECT_EQ(draws[2].stages[0].runtime_info.data(), draws[1].stages[0].runtime_info.data());
        EXPECT_EQ(draws[2].stages[1].runtime_info.data(), draws[1].stages[1].runtime_info.data());
        fragment = runtime_info_of(draws[1].stages[0]);
        const Shader::RuntimeInfo uint_target = runtime_info_of(draws[0].stages[0]);
        EXPECT_NE(std::memcmp(&uint_target, &fragment, sizeof(fragment)), 0);
    }
    // The arena's block went back to the pool; another arena takes it and fills it.
    AmdGpu::ScoutArena other{*scout_owner};
    u32* const reused = other.Allocate(AmdGpu::ScoutArena::BlockDwords);
    ASSERT_NE(reused, nullptr);
    std::fill_n(reused, AmdGpu::ScoutArena::BlockDwords, 0xFFFFFFFFu);
    AmdGpu::ScoutArena arena{*scout_owner};
    AmdGpu::ScoutDraw draw{};
    cache->ScoutDraw(regs, draw, arena);
    ASSERT_EQ(draw.num_stages, 2u);
    const Shader::RuntimeInfo again = runtime_info_of(draw.stages[0]);
    EXPECT_EQ(std::memcmp(&again, &fragment, sizeof(fragment)), 0);
}

// The pre-walk notes the texture-memo keys of the images binding will look up first, as the
// binding computes them from the same descriptor, while bind prefetching is on.
TEST_F(SpecTranslationTest, PreWalkNotesTheImageKeysBindingLooksUp) {
    AmdGpu::Image tsharp;
    const auto sampler = UseSamplerStage(0x9502, tsharp);
    const GraphicsPipeline* pipeline = Lookup();
    ASSERT_NE(pipeline, nullptr);
    const Shader::Info* info = pipeline->GetStages()[static_cast<u32>(Shader::SwStage::Fragment)];
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->images.size(), 1u);

    auto& prefetch = Common::Perf::GetTuning().bind_prefetch;
    const bool was_on = prefetch.exchange(true);
    AmdGpu::ScoutDraw draw = Scout();
    ASSERT_GE(draw.num_stages, 1u);
    const AmdGpu::ScoutStage& stage = draw.stages[0];
    ASSERT_EQ(stage.sw_stage, static_cast<u8>(Shader::SwStage::Fragment));
    ASSERT_TRUE(stage.valid);
    ASSERT_EQ(stage.num_image_keys, 1u);
    EXPECT_EQ(stage.image_keys[0], TexMemoKey(tsharp, 0, info->images[0]));
    EXPECT_EQ(stage.num_buffer_ranges, 0u);
    const u64 first_key = stage.image_keys[0];

    // Another descriptor gives another key; with prefetching off nothing is noted.
    tsharp.width = 31;
    std::memcpy(regs.ps_program.user_data.data(), tsharp.raw, sizeof(tsharp.raw));
    draw = Scout();
    ASSERT_EQ(draw.stages[0].num_image_keys, 1u);
    EXPECT_EQ(draw.stages[0].image_keys[0], TexMemoKey(tsharp, 0, info->images[0]));
    EXPECT_NE(draw.stages[0].image_keys[0], first_key);
    prefetch = false;
    EXPECT_EQ(Scout().stages[0].num_image_keys, 0u);
    prefetch = was_on;
}

TEST_F(SpecTranslationTest, QueuedTranslationsAreCancelledOrEvictedAndNeverRun) {
    scheduler->Finish();
    cache = std::make_unique<PipelineCache>(
        instance(), *scheduler, 16,
        PipelineCache::Options{.deferred = false, .driver_cache_path = {}, .persistent = {},
                                   .shader_precompile = {}, .game_dir = {}, .spec_workers = 0,
                                   .formatless_images = {},
                                   .module_check = ValidatingModuleCheck()});
    SpecTranslator& translator = *cache->GetSpecTranslator();

    // No worker picks the translation up: the lookup cancels it and translates itself.
    const u64 cancelled = Stat(&SpecStats::cancelled);
    const u64 adopted = Stat(&SpecStats::adopted);
    Scout();
    const GraphicsPipeline* pipeline = Lookup();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(Stat(&SpecStats::cancelled), cancelled + 1);
    EXPECT_EQ(Stat(&SpecStats::adopted), adopted);

    // One more entry than the table holds: the oldest goes, and a worker that pops it later
    // drops it untranslated.
    const u64 evicted = Stat(&SpecStats::evicted);
    const u64 translated = Stat(&SpecStats::translated);
    const Shader::ShaderParams params{regs.ps_program.user_data,
                                      {ps->As<const u32>(), Code("ps_uv").size()}, 0x9999};
    // The runtime info the pre-walker builds for the pixel shader, now that it is known.
    const AmdGpu::ScoutDraw draw = Scout();
    ASSERT_EQ(draw.num_stages, 2u);
    Shader::RuntimeInfo runtime_info;
    draw.stages[0].GetRuntimeInfo(runtime_info);
    std::vector<std::shared_ptr<SpecTranslation>> made;
    for (u64 key = 1; key <= SpecTranslator::MaxEntries + 1; ++key) {
        made.push_back(std::make_shared<SpecTranslation>(key, Shader::HwStage::Fragment,
                                                         Shader::SwStage::Fragment, params,
                                                         runtime_info));
        translator.Request(made.back());
    }
    EXPECT_EQ(Stat(&SpecStats::evicted), evicted + 1);
    EXPECT_EQ(made[0]->GetState(), SpecTranslation::State::Taken);
    EXPECT_FALSE(translator.Contains(1));
    EXPECT_TRUE(translator.Contains(2));
    // A consumer that takes a queued translation cancels it.
    const std::shared_ptr<SpecTranslation> second = translator.Take(2);
    ASSERT_EQ(second, made[1]);
    EXPECT_FALSE(translator.WaitDone(*second));
    EXPECT_EQ(second->GetState(), SpecTranslation::State::Taken);

    std::jthread worker{[&](std::stop_token stop) { translator.Run(stop, 0); }};
    ASSERT_TRUE(WaitStat(&SpecStats::translated, translated + SpecTranslator::MaxEntries - 1));
    // The last one finished: a consumer that takes it waits for nothing and finds it usable.
    const std::shared_ptr<SpecTranslation> last = translator.Take(SpecTranslator::MaxEntries + 1);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(translator.WaitDone(*last));
    EXPECT_EQ(last->GetState(), SpecTranslation::State::Done);
    EXPECT_TRUE(last->ir.has_value());
    EXPECT_FALSE(made[0]->ir.has_value());
    EXPECT_FALSE(second->ir.has_value());
    worker.request_stop();
}

TEST_F(SpecTranslationTest, AFailingTranslationLeavesTheProcessRunning) {
    // A shader the translator refuses, reported by the pre-walker: the worker's translation
    // fails without ending the process, and the lookup does not use it.
    const auto bad = LoadShader(Code("cs_illegal"), 0xbad);
    Announce(*bad);
    regs.ps_program.address = bad->Address() >> 8;
    const u64 translated = Stat(&SpecStats::translated);
    const u64 requested = Stat(&SpecStats::requested);
    Scout();
    ASSERT_EQ(Stat(&SpecStats::requested), requested + 1);
    // The draw's lookup waits for the running translation or cancels the queued one; either
    // way the stage is translated here, refused, and the draw gets no pipeline.
    const u64 adopted = Stat(&SpecStats::adopted);
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_EQ(Stat(&SpecStats::adopted), adopted);
    EXPECT_EQ(Stat(&SpecStats::translated), translated);

    // Straight to a worker, so that the failure surely happens there.
    SpecTranslator& translator = *cache->GetSpecTranslator();
    const Shader::ShaderParams params{regs.ps_program.user_data,
                                      {bad->As<const u32>(), Code("cs_illegal").size()}, 0xbad2};
    const auto failing = std::make_shared<SpecTranslation>(
        77, Shader::HwStage::Fragment, Shader::SwStage::Fragment, params, Shader::RuntimeInfo{});
    translator.Request(failing);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (failing->GetState() != SpecTranslation::State::Failed &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    EXPECT_EQ(failing->GetState(), SpecTranslation::State::Failed);
    EXPECT_FALSE(failing->ir.has_value());
    EXPECT_EQ(Stat(&SpecStats::translated), translated);
}

// The same draw in runs over one user folder: what the first run compiled and stored, the next
// one reloads before the first draw.
class GraphicsPersistenceTest : public GraphicsPipelineTest {
protected:
    void TearDown() override {
        // Absent when the device could not be made: the set-up's failure is the report.
        if (scheduler) {
            scheduler->Finish();
        }
        cache.reset();
        Storage::DataBase::Instance().Close();
        Storage::DataBase::Instance().FinishPreload();
        unsetenv("KEL_PIPELINE_LIBRARY");
        GraphicsPipelineTest::TearDown();
    }

    // One run: a persistent cache over the folder, then the store closed as at shutdown.
    std::string Run(const std::function<void()>& body) {
        scheduler->Finish();
        cache.reset();
        Storage::DataBase::Instance().Close();
        testing::internal::CaptureStderr();
        cache = std::make_unique<PipelineCache>(
            instance(), *scheduler, 16,
            PipelineCache::Options{.deferred = false, .driver_cache_path = {}, .persistent = true,
                                   .shader_precompile = {}, .game_dir = {}, .spec_workers = {},
                                   .formatless_images = {},
                                   .module_check = ValidatingModuleCheck()});
        body();
        scheduler->Finish();
        cache.reset();
        Storage::DataBase::Instance().Close();
        return testing::internal::GetCapturedStderr();
    }

    // Looks the draw up (two targets) and checks what it draws.
    void DrawAndCheck() {
        SetTarget(1, AmdGpu::DataFormat::Format8_8_8_8, 0);
        const GraphicsPipeline* pipeline = Lookup();
        ASSERT_NE(pipeline, nullptr);
        Target first{instance(), vk::Format::eR8G8B8A8Unorm, 16, 8};
        Target second{instance(), vk::Format::eR8G8B8A8Unorm, 16, 8};
        const std::array<Target*, 2> targets{&first, &second};
        Draw(*pipeline, targets);
        ExpectPixels(first, [](float u, float v) { return std::array{u, v, 0.25f, 1.0f}; });
        ExpectPixels(second, [](float u, float v) { return std::array{v, u, 0.75f, 1.0f}; });
    }

    std::map<std::string, std::vector<u8>> Folder() const {
        std::map<std::string, std::vector<u8>> files;
        for (const auto& entry : std::filesystem::directory_iterator{title.folder}) {
            Common::FS::ReadWholeFile(entry.path(), files[entry.path().filename().string()]);
        }
        return files;
    }

    // A library of the records the runs so far stored, each passed through `alter` when given
    // (which may change the bytes), named by KEL_PIPELINE_LIBRARY; the user's store then starts
    // empty.
    void MakeLibrary(const std::function<void(const std::string&, std::vector<u8>&)>& alter) {
        const std::filesystem::path library = title.root / "library";
        std::filesystem::create_directories(library);
        const auto digest = [](const std::vector<u8>& bytes) {
            u8 raw[32];
            kel_sha256(bytes.data(), bytes.size(), raw);
            std::string text;
            for (const u8 b : raw) {
                text += fmt::format("{:02x}", b);
            }
            return text;
        };
        nlohmann::json manifest{{"schema", 1}};
        nlohmann::json assets = nlohmann::json::array();
        for (auto [name, bytes] : Folder()) {
            if (alter) {
                alter(name, bytes);
            }
            ASSERT_TRUE(Common::FS::ReplaceFile(library / name, bytes, title.root / "tmp").Ok());
            const nlohmann::json entry{
                {"filename", name}, {"size", bytes.size()}, {"sha256", digest(bytes)}};
            if (name == "profile.bin") {
                manifest["profile"] = entry;
            } else {
                assets.push_back(entry);
            }
        }
        manifest["assets"] = assets;
        const std::string text = manifest.dump();
        ASSERT_TRUE(Common::FS::ReplaceFile(library / "manifest.json",
                                            std::vector<u8>(text.begin(), text.end()),
                                            title.root / "tmp")
                        .Ok());
        std::filesystem::remove_all(title.folder);
        setenv("KEL_PIPELINE_LIBRARY", library.c_str(), 1);
    }

    // A draw whose vertex shader reads a position and a colour through its fetch shader and
    // per-instance float data from a buffer of its own: two instances of a quad over the left
    // half, the second moved right and made blue by its instance data.
    void SetUpFetchDraw() {
        fetch = LoadShader(Code("fetch_interleaved"), 0xfe7c);
        instanced = LoadShader(Code("vs_fetch_instanced"), 0x7503);
        colour = LoadShader(Code("ps_colour"), 0x9503);
        regs.vs_program.address = instanced->Address() >> 8;
        regs.ps_program.address = colour->Address() >> 8;
        PutVsAddress(2, table.Address());
        PutVsAddress(4, fetch->Address());
        const auto describe = [&](u32 dword, u32 base, u32 stride, u32 records,
                                  AmdGpu::DataFormat data) {
            const AmdGpu::Buffer sharp = KelTest::Gcn::PlainVsharp(
                base, stride, records, data, AmdGpu::NumberFormat::Float);
            std::memcpy(table.As() + dword, sharp.raw, sizeof(sharp.raw));
        };
        struct Vertex {
            float x, y;
            std::array<u8, 4> rgba;
        };
        const std::array<Vertex, 6> quad{{{-1, -1, {0, 0, 9, 128}},
                                          {0, -1, {255, 0, 9, 128}},
                                          {-1, 1, {0, 255, 9, 128}},
                                          {0, -1, {255, 0, 9, 128}},
                                          {0, 1, {255, 255, 9, 128}},
                                          {-1, 1, {0, 255, 9, 128}}}};
        describe(0, VertexBase, sizeof(Vertex), 6, AmdGpu::DataFormat::Format32_32);
        describe(4, InstanceBase, 16, 2, AmdGpu::DataFormat::Format32_32_32_32);
        std::vector<u8> bytes(0x300);
        std::memcpy(bytes.data() + VertexBase, quad.data(), sizeof(quad));
        const std::array<float, 4> second{1.0f, 0.0f, 1.0f, 0.0f};
        std::memcpy(bytes.data() + InstanceBase + 16, second.data(), sizeof(second));
        vertices = std::make_unique<HostBuffer>(instance(), bytes.size(),
                                                VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
        vertices->Write(bytes.data(), bytes.size());
    }

    void FetchDrawAndCheck() {
        const GraphicsPipeline* pipeline = Lookup();
        ASSERT_NE(pipeline, nullptr);
        ASSERT_EQ(pipeline->GetFetchShader().attributes.size(), 3u)
            << "the pipeline knows its vertex description";
        constexpr u32 Width = 16;
        constexpr u32 Height = 8;
        Target target{instance(), vk::Format::eR8G8B8A8Unorm, Width, Height};
        const std::array<Target*, 1> targets{&target};
        Draw(*pipeline, targets, vertices.get(), 6, 2);
        ASSERT_NO_FATAL_FAILURE(ExpectTwoInstancedQuads(target));
    }

    static constexpr u32 VertexBase = 0x100;
    static constexpr u32 InstanceBase = 0x200;
    std::unique_ptr<GuestBlock> fetch;
    std::unique_ptr<GuestBlock> instanced;
    std::unique_ptr<GuestBlock> colour;
    GuestBlock table{32};
    std::unique_ptr<HostBuffer> vertices;
    KelTest::TitleFolder title{"kel_gfx_persist_"};
};

TEST_F(GraphicsPersistenceTest, AWarmStartReloadsTheDrawsPipelineAndCompilesNothing) {
    const std::string cold = Run([&] {
        DrawAndCheck();
        EXPECT_EQ(cache->NewPipelineCount(), 1u);
    });
    EXPECT_NE(cold.find("Compiling graphics pipeline"), std::string::npos) << cold;
    const auto stored = Folder();
    size_t keys = 0;
    for (const auto& [name, bytes] : stored) {
        keys += name.starts_with("g_") && name.ends_with(".key");
    }
    EXPECT_EQ(keys, 1u);
    EXPECT_TRUE(stored.contains(fmt::format("{:#018x}.meta", HashCombine(0x7501, 0))));
    EXPECT_TRUE(stored.contains(fmt::format("{:#018x}_0.spv", u64{0x9501})));

    const std::string warm = Run([&] {
        EXPECT_EQ(cache->PreloadedPipelineCount(), 1u);
        DrawAndCheck();
        EXPECT_EQ(cache->NewPipelineCount(), 0u);
    });
    EXPECT_NE(warm.find("Preloaded 1 pipelines"), std::string::npos) << warm;
    EXPECT_EQ(warm.find("Compiling"), std::string::npos) << warm;
    EXPECT_EQ(warm.find("stale"), std::string::npos) << warm;
    EXPECT_EQ(Folder(), stored) << "the warm run rewrote the cache folder";
}

TEST_F(GraphicsPersistenceTest, APrebuiltLibraryFillsAnEmptyStore) {
    Run([&] { DrawAndCheck(); });
    MakeLibrary({});

    const std::string log = Run([&] {
        EXPECT_EQ(cache->PreloadedPipelineCount(), 1u);
        DrawAndCheck();
        EXPECT_EQ(cache->NewPipelineCount(), 0u);
    });
    EXPECT_NE(log.find("PIPELINE_LIBRARY ready=1 assets=5 additional_keys=1 "), std::string::npos)
        << log;
    EXPECT_NE(log.find("AOT_RECIPE prepared 0 stages from the game files in "), std::string::npos)
        << log;
    EXPECT_NE(log.find(" (2 cached, 0 failed, "), std::string::npos) << log;
    EXPECT_NE(log.find("PIPELINE_LIBRARY warmup_complete=1 accepted=1 rejected=0 pending=0"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Compiling"), std::string::npos) << log;
    std::vector<u8> profile;
    EXPECT_TRUE(Common::FS::ReadWholeFile(title.folder / "profile.bin", profile))
        << "the library's profile is adopted by the store";
}

// A metadata record that passes the library's checks but cannot be read: its stage counts as
// failed, the library's key that needs it is rejected, and the draw compiles its pipeline.
TEST_F(GraphicsPersistenceTest, AnUnreadableLibraryStageIsCountedAndItsKeyRejected) {
    Run([&] { DrawAndCheck(); });
    const std::string fragment_meta = fmt::format("{:#018x}.meta", HashCombine(0x9501, 0));
    MakeLibrary([&](const std::string& name, std::vector<u8>& bytes) {
        if (name == fragment_meta) {
            bytes.resize(100);
        }
    });

    const std::string log = Run([&] {
        EXPECT_EQ(cache->PreloadedPipelineCount(), 0u);
        DrawAndCheck();
        EXPECT_EQ(cache->NewPipelineCount(), 1u);
    });
    EXPECT_NE(log.find("AOT_RECIPE prepared 0 stages from the game files in "), std::string::npos)
        << log;
    EXPECT_NE(log.find(" (1 cached, 1 failed, "), std::string::npos) << log;
    EXPECT_NE(log.find("PIPELINE_LIBRARY warmup_complete=1 accepted=0 rejected=1 pending=0"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("1 stale pipelines were found"), std::string::npos) << log;
}

// Placed after the tests that read the preload's log lines: repeated log lines are thinned out.
TEST_F(GraphicsPersistenceTest, AFetchShaderDrawKeepsItsVertexDescriptionAcrossRuns) {
    SetUpFetchDraw();
    const std::string cold = Run([&] {
        FetchDrawAndCheck();
        EXPECT_EQ(cache->NewPipelineCount(), 1u);
    });
    EXPECT_NE(cold.find("Compiling graphics pipeline"), std::string::npos) << cold;
    const std::string warm = Run([&] {
        EXPECT_EQ(cache->PreloadedPipelineCount(), 1u);
        FetchDrawAndCheck();
        FetchDrawAndCheck();
        EXPECT_EQ(cache->NewPipelineCount(), 0u);
    });
    EXPECT_EQ(warm.find("Compiling"), std::string::npos) << warm;
    EXPECT_EQ(warm.find("stale"), std::string::npos) << warm;
}

// A library written from the record layouts by a writer of its own, from the objects of a first
// run: accepted, its pipeline loaded, and the draw then compiles nothing. Its records are also
// those this system stored for the same draw, byte for byte.
TEST_F(GraphicsPersistenceTest, ALibraryWrittenFromTheLayoutsIsLoadedForAFetchShaderDraw) {
    namespace lib = KelTest::Library;
    SetUpFetchDraw();
    std::map<std::string, std::vector<u8>> records;
    std::array<u8, 64> profile{};
    Run([&] {
        FetchDrawAndCheck();
        const GraphicsPipeline* pipeline = Lookup();
        ASSERT_NE(pipeline, nullptr);
        ASSERT_TRUE(instance().IsVertexInputDynamicState()) << "the draws bind vertex input";
        const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
        profile = lib::ProfileImage(cache->GetProfile());
        records[lib::KeyName(lib::KeyImage(key))] = lib::GraphicsKeyRecord(key, {});
        for (const auto& [sw, pgm_hash] : {std::pair{Shader::SwStage::Vertex, u64{0x7503}},
                                           std::pair{Shader::SwStage::Fragment, u64{0x9503}}}) {
            const u64 stage_hash = key.stage_hashes[static_cast<u32>(sw)];
            ASSERT_EQ(stage_hash, HashCombine(pgm_hash, 0));
            const Program* program = cache->FindProgram(pgm_hash);
            ASSERT_NE(program, nullptr);
            records[lib::MetaName(stage_hash)] =
                lib::ShaderMetaRecord(program->info, program->modules[0].spec, stage_hash, 0);
        }
    });
    const auto stored = Folder();
    for (const auto& [name, bytes] : records) {
        ASSERT_TRUE(stored.contains(name)) << name;
        EXPECT_EQ(stored.at(name), bytes) << name << " differs from the layout";
    }
    ASSERT_TRUE(stored.contains("profile.bin"));
    EXPECT_EQ(stored.at("profile.bin"), std::vector<u8>(profile.begin(), profile.end()));
    // SPIR-V modules are plain words with no layout of their own.
    for (const u64 pgm_hash : {u64{0x7503}, u64{0x9503}}) {
        const std::string name = lib::SpirvName(pgm_hash, 0);
        ASSERT_TRUE(stored.contains(name)) << name;
        records[name] = stored.at(name);
    }
    const std::filesystem::path library = title.root / "layout_library";
    lib::WriteLibrary(library, profile, records);
    std::filesystem::remove_all(title.folder);
    setenv("KEL_PIPELINE_LIBRARY", library.c_str(), 1);

    const std::string log = Run([&] {
        EXPECT_EQ(cache->PreloadedPipelineCount(), 1u);
        FetchDrawAndCheck();
        FetchDrawAndCheck();
        EXPECT_EQ(cache->NewPipelineCount(), 0u);
    });
    EXPECT_NE(log.find("PIPELINE_LIBRARY ready=1 assets=5 additional_keys=1 "), std::string::npos)
        << log;
    EXPECT_NE(log.find("PIPELINE_LIBRARY warmup_complete=1 accepted=1 rejected=0 pending=0"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Compiling"), std::string::npos) << log;
}

} // namespace
} // namespace Vulkan::Test
