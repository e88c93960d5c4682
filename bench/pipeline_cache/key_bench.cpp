// Per-draw cost of rebuilding the graphics pipeline key from the registers and finding that it
// equals the previous draw's key, as a ratio against a bare 344-byte comparison of two keys run
// beside it. The target is at most 3 times the comparison. Also reported, without a target: the
// refresh when the depth target's address changes on every draw, so that the registers are
// converted again each time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "video_core/renderer_vulkan/vk_graphics_key.h"
#include "report.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u32 Blocks = 200;
constexpr u32 DrawsPerBlock = 10'000;

// A typical draw: depth, two colour targets, blending on the first.
void SetUpDraw(AmdGpu::Regs& regs) {
    regs.reg_array.fill(0);
    regs.color_control.mode = AmdGpu::OperationMode::Normal;
    regs.color_control.rop3 = AmdGpu::LogicOp::Copy;
    regs.primitive_type = AmdGpu::PrimitiveType::TriangleList;
    regs.depth_buffer.z_read_base = 0x100;
    regs.depth_buffer.z_info.format = AmdGpu::ZFormat::Z32Float;
    for (u32 i = 0; i < 2; ++i) {
        auto& cb = regs.color_buffers[i];
        cb.base_address = 0x1000 + i;
        cb.info.format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
        regs.color_target_mask.raw |= 0xFu << (4 * i);
    }
    regs.blend_control[0].enable = 1;
    regs.blend_control[0].color_src_factor = AmdGpu::BlendFactor::SrcAlpha;
    regs.blend_control[0].color_dst_factor = AmdGpu::BlendFactor::OneMinusSrcAlpha;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main() {
    using namespace Vulkan;
    auto regs = std::make_unique<AmdGpu::Regs>();
    SetUpDraw(*regs);
    const MixedSamples mixed{};
    const auto stages = [](GraphicsStageEntries& entries) {
        entries.SetStageHash(0, 0x1111);
        entries.SetStageHash(3, 0x3333);
        entries.SetColorOutputs(0b11, 2);
        return true;
    };

    GraphicsPipelineKey last;
    RefreshGraphicsKey(last, *regs, mixed, stages);
    // Refreshed the way the draws' key is.
    DrawGraphicsKey key;
    u64 hits = 0;

    // The two loops run in alternating blocks and each keeps its fastest block, so that other
    // work on the machine weighs on neither side.
    GraphicsPipelineKey copy = last;
    double baseline = 1e30;
    double refresh = 1e30;
    for (u32 block = 0; block < Blocks; ++block) {
        const auto base_start = Clock::now();
        for (u32 i = 0; i < DrawsPerBlock; ++i) {
            asm volatile("" : : "r"(&copy) : "memory");
            hits += std::memcmp(&copy, &last, sizeof(last)) == 0 ? 1 : 0;
        }
        baseline = std::min(baseline, Seconds(Clock::now() - base_start));

        const auto start = Clock::now();
        for (u32 i = 0; i < DrawsPerBlock; ++i) {
            asm volatile("" : : "r"(regs.get()) : "memory");
            key.Refresh(*regs, mixed, stages);
            hits += key.Get() == last ? 1 : 0;
        }
        refresh = std::min(refresh, Seconds(Clock::now() - start));
    }

    // Two depth addresses in turn: every refresh meets registers other than the last ones.
    double converting = 1e30;
    for (u32 block = 0; block < Blocks / 4; ++block) {
        const auto start = Clock::now();
        for (u32 i = 0; i < DrawsPerBlock; ++i) {
            regs->depth_buffer.z_read_base = 0x100 + (i & 1);
            asm volatile("" : : "r"(regs.get()) : "memory");
            key.Refresh(*regs, mixed, stages);
            hits += key.Get() == last ? 1 : 0;
        }
        converting = std::min(converting, Seconds(Clock::now() - start));
    }

    std::printf("key refresh + memo hit: %.1f ns/draw; 344-byte compare: %.1f ns/draw; "
                "ratio %.2f (target <= 3); with the depth address changing every draw: "
                "%.1f ns/draw; hits %llu\n",
                refresh * 1e9 / DrawsPerBlock, baseline * 1e9 / DrawsPerBlock, refresh / baseline,
                converting * 1e9 / DrawsPerBlock, static_cast<unsigned long long>(hits));
    KelBench::ReportRow("key refresh + memo hit / 344-byte compare", refresh * 1e9 / DrawsPerBlock,
                        baseline * 1e9 / DrawsPerBlock, "ns", KelBench::Target::AtMost(3.0));
    return 0;
}
