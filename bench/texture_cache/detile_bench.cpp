// GPU time of the detiling pass against two plain copies of the same bytes on the same device: the
// fastest of a few compute copies moving contiguous 16-byte elements, and a transfer buffer copy.
// Each is bracketed by timestamps in its own submission, so only the GPU's work is compared; the
// sides run in alternating rounds and each keeps its fastest. For a thin and a thick tile mode.
// With the software device set VK_ICD_FILENAMES to its manifest.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "glslang_compile.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/tile_manager.h"
#include "report.h"

namespace {

constexpr u32 Rounds = 12;
// These rounds come on top of the 12 that count: 14 run, and the first two are timed but not kept.
constexpr u32 WarmUpRounds = 2;

// Describes a tiled 32-bit surface whose pitch equals its width. UpdateSize runs last, once the
// fields it can draw on are set; main then takes guest_size as the byte count for the buffers and
// copies.
VideoCore::ImageInfo Surface(AmdGpu::TileMode mode, u32 width, u32 height, u32 layers) {
    VideoCore::ImageInfo info;
    info.tile_mode = mode;
    info.array_mode = AmdGpu::GetArrayMode(mode);
    info.props.is_tiled = 1;
    info.type = AmdGpu::ImageType::Color2D;
    info.num_bits = 32;
    info.pitch = width;
    info.size = {width, height, 1};
    info.resources = {1, layers};
    info.UpdateSize();
    return info;
}

// Seconds of GPU work between two timestamps written around `record` in one submission.
class GpuTimer {
public:
    // The period is the device's number of nanoseconds per timestamp tick, which Time needs to
    // turn ticks into seconds.
    GpuTimer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_)
        : device{instance.GetDevice()}, scheduler{scheduler_},
          period{instance.GetPhysicalDevice().getProperties().limits.timestampPeriod} {
        pool = std::move(device.createQueryPoolUnique({{}, vk::QueryType::eTimestamp, 2}).value);
    }

    // Finishes whatever was pending first, so earlier work stays out of the interval, and finishes
    // again after the second stamp so the results can be read. The caller's `record` must record
    // into the same scheduler.
    double Time(const std::function<void()>& record) {
        scheduler.Finish();
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        // Queries must be reset before they are written again, and the same two serve every
        // measurement.
        cmdbuf.resetQueryPool(*pool, 0, 2);
        cmdbuf.writeTimestamp(vk::PipelineStageFlagBits::eAllCommands, *pool, 0);
        record();
        // Asks the scheduler for its command buffer again, so the stamp goes into whichever one is
        // current after `record`. At the all-commands stage it is written once the preceding work
        // has completed.
        scheduler.CommandBuffer().writeTimestamp(vk::PipelineStageFlagBits::eAllCommands, *pool,
                                                 1);
        scheduler.Finish();
        std::array<u64, 2> stamps{};
        (void)device.getQueryPoolResults(*pool, 0, 2, sizeof(stamps), stamps.data(), sizeof(u64),
                                         vk::QueryResultFlagBits::e64 |
                                             vk::QueryResultFlagBits::eWait);
        // Subtracts as integers before converting, since a double cannot hold every 64-bit tick
        // count exactly. One million ticks of 10 ns come out as 0.01 s.
        return static_cast<double>(stamps[1] - stamps[0]) * period * 1e-9;
    }

private:
    vk::Device device;
    Vulkan::Scheduler& scheduler;
    double period;
    vk::UniqueQueryPool pool;
};

// A compute copy of 16-byte elements: `per_invocation` of them, each group's invocations side by
// side on every step so that neighbouring invocations touch neighbouring elements.
class ComputeCopy {
public:
    // Generates and compiles a shader for this group shape; the shape is written into the source
    // as literals, so each combination needs its own pipeline.
    ComputeCopy(const Vulkan::Instance& instance, u32 local_size_, u32 per_invocation_)
        : local_size{local_size_}, per_invocation{per_invocation_} {
        const vk::Device device = instance.GetDevice();
        const std::array<vk::DescriptorSetLayoutBinding, 2> bindings{{
            {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
            {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        }};
        // With push descriptors the buffers are written straight into the command buffer by
        // Record, so no descriptor pool or allocated set is needed.
        set_layout = std::move(
            device
                .createDescriptorSetLayoutUnique(
                    {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings})
                .value);
        const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, 4};
        const vk::DescriptorSetLayout layouts[] = {*set_layout};
        layout = std::move(device.createPipelineLayoutUnique({{}, layouts, push}).value);
        std::ostringstream glsl;
        // With 64 invocations taking 4 elements each, invocation 5 of group 1 starts at 1 * 256 +
        // 5 = 261 and goes on to 325, 389 and 453. The test against count keeps the last, partly
        // filled group from touching elements past the end.
        glsl << "#version 450\nlayout(local_size_x = " << local_size << ") in;\n"
             << "layout(std430, binding = 0) readonly buffer Source { uvec4 source[]; };\n"
             << "layout(std430, binding = 1) writeonly buffer Target { uvec4 target[]; };\n"
             << "layout(push_constant) uniform Count { uint count; };\n"
             << "void main() {\n"
             << "  uint base = gl_WorkGroupID.x * " << local_size * per_invocation
             << "u + gl_LocalInvocationID.x;\n"
             << "  for (uint k = 0u; k < " << per_invocation << "u; ++k) {\n"
             << "    uint i = base + k * " << local_size << "u;\n"
             << "    if (i < count) { target[i] = source[i]; }\n  }\n}\n";
        const std::vector<u32> spirv =
            KelBench::CompileGlsl(glsl.str(), KelBench::GlslStage::Compute);
        const vk::ShaderModule module = Vulkan::CompileSPV(spirv, device);
        pipeline = std::move(
            device
                .createComputePipelineUnique(
                    {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, *layout})
                .value);
        // Vulkan lets a shader module go as soon as the pipelines made from it exist.
        device.destroyShaderModule(module);
    }

    // Copies whole 16-byte elements, so a remainder of under 16 bytes would be left out.
    void Record(vk::CommandBuffer cmdbuf, vk::Buffer source, vk::Buffer target, u32 bytes) const {
        const u32 elements = bytes / 16;
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        const vk::DescriptorBufferInfo infos[] = {{source, 0, bytes}, {target, 0, bytes}};
        const std::array<vk::WriteDescriptorSet, 2> writes{{
            {{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos[0]},
            {{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos[1]},
        }};
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
        // The 4 bytes are the shader's `count`, in elements rather than bytes, and match the push
        // constant range of the layout.
        cmdbuf.pushConstants(*layout, vk::ShaderStageFlagBits::eCompute, 0, 4, &elements);
        const u32 per_group = local_size * per_invocation;
        // Rounds up so a partial group still runs: 1000 elements at 256 per group need 4 groups,
        // where plain division would give 3.
        cmdbuf.dispatch((elements + per_group - 1) / per_group, 1, 1);
    }

    std::string Name() const {
        return std::to_string(local_size) + "x" + std::to_string(per_invocation);
    }

private:
    u32 local_size;
    u32 per_invocation;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
};

} // namespace

int main() {
    // Each object is built from the ones above it, and destruction runs in reverse, so this order
    // has to stay.
    Vulkan::Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    VideoCore::TileManager tiles{instance, scheduler, runtime};
    GpuTimer timer{instance, scheduler};
    // The last two both move 256 elements per group, one with more invocations and the other with
    // more work in each.
    const ComputeCopy copies[] = {{instance, 64, 1}, {instance, 256, 1}, {instance, 64, 4}};

    // Both surfaces hold 1,048,576 texels, 4 MiB of 32-bit data before any padding, so the two
    // modes are compared at a like size.
    const VideoCore::ImageInfo cases[] = {
        Surface(AmdGpu::TileMode::Thin2DThin, 1024, 1024, 1),
        Surface(AmdGpu::TileMode::Thick2DThick, 512, 512, 4),
    };
    for (const auto& info : cases) {
        // Nothing fills the buffers, as only the time matters and not the contents. The detile
        // reads `source` too, but its output does not go to `target`.
        VideoCore::Buffer source{instance, 0, info.guest_size, VideoCore::MemoryType::DeviceLocal,
                                 "bench source"};
        VideoCore::Buffer target{instance, 0, info.guest_size, VideoCore::MemoryType::DeviceLocal,
                                 "bench target"};
        // Asked for ahead of the rounds, so that any work to prepare the pipeline falls outside
        // them.
        tiles.GetTilingPipeline(info, false);
        // Larger than any real measurement, so the first kept round replaces it.
        double transfer = 1e30;
        double detile = 1e30;
        std::vector<double> compute(std::size(copies), 1e30);
        for (u32 round = 0; round < Rounds + WarmUpRounds; ++round) {
            const double transfer_s = timer.Time([&] {
                const vk::BufferCopy region{0, 0, info.guest_size};
                scheduler.CommandBuffer().copyBuffer(source.Handle(), target.Handle(), region);
            });
            const double detile_s = timer.Time([&] { tiles.DetileImage(&source, 0, info); });
            // Every compute shape is timed in every round, next to the transfer and the detile, so
            // a slow spell of the device tends to touch them all.
            for (std::size_t c = 0; c < std::size(copies); ++c) {
                const double s = timer.Time([&] {
                    copies[c].Record(scheduler.CommandBuffer(), source.Handle(), target.Handle(),
                                     info.guest_size);
                });
                if (round >= WarmUpRounds) {
                    compute[c] = std::min(compute[c], s);
                }
            }
            if (round >= WarmUpRounds) {
                transfer = std::min(transfer, transfer_s);
                detile = std::min(detile, detile_s);
            }
        }
        // Picks the shape with the lowest kept time, making the strongest compute copy the
        // baseline.
        const std::size_t fastest =
            std::min_element(compute.begin(), compute.end()) - compute.begin();
        // All sides are measured for the same byte count, so throughput relative to a copy is the
        // copy's time over the detile's: a 1 ms copy and a 2 ms detile give 0.50x, which just
        // meets the target.
        std::printf("%s %u bytes, GPU time: detile %.3f ms | compute copy %.3f ms (fastest of "
                    "%zu, group %s), detile throughput %.2fx of it (target >= 0.5) | buffer "
                    "copy %.3f ms, detile throughput %.2fx of it\n",
                    std::string{AmdGpu::NameOf(info.tile_mode)}.c_str(), info.guest_size,
                    detile * 1e3, compute[fastest] * 1e3, compute.size(),
                    copies[fastest].Name().c_str(), compute[fastest] / detile, transfer * 1e3,
                    transfer / detile);
        const std::string mode{AmdGpu::NameOf(info.tile_mode)};
        // A throughput ratio: the copy's time over the detile's, so the figure is the copy's.
        KelBench::ReportRow("detile throughput against the fastest compute copy (copy time / "
                            "detile time), " + mode,
                            compute[fastest] * 1e3, detile * 1e3, "ms",
                            KelBench::Target::AtLeast(0.5));
    }
    return 0;
}
