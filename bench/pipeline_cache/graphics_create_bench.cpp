// Cold creation of a typical vertex + pixel shader pipeline through the pipeline cache: the
// translation and module of each stage, and the Vulkan pipeline, as ratios against the pipeline
// creation alone measured in the same lookups. Run on any Vulkan device; with the software device
// set VK_ICD_FILENAMES to its manifest.

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/perf.h"
#include "tools/gcn/gcn_code.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/guest_shader.h"
#include "report.h"
#include "bench_data.h"

namespace {

using Clock = std::chrono::steady_clock;
using Vulkan::Test::GuestBlock;
constexpr u32 Rounds = 20;

std::unique_ptr<GuestBlock> Load(const char* name, u64 hash) {
    const std::string path = std::string{KEL_BENCH_GCN_DIR} + "/" + name + ".bin";
    return Vulkan::Test::LoadShader(KelTest::Gcn::ReadCode(KelBench::BesideExecutable(path)), hash);
}

// A new shader hash in the trailer makes the next lookup translate the shader again.
void Rehash(GuestBlock& shader, u64 hash) {
    // The loaded shader's trailer follows its code directly, and records that code's length.
    const u32 offset =
        AmdGpu::SearchBinaryInfo(reinterpret_cast<const u32*>(shader.data)).length;
    std::memcpy(shader.data + offset + offsetof(AmdGpu::BinaryInfo, shader_hash), &hash,
                sizeof(hash));
    VideoCore::g_upload_epoch.fetch_add(1);
}

} // namespace

int main() {
    using namespace Vulkan;
    Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    Scheduler scheduler{instance};
    PipelineCache cache{instance, scheduler, 16,
                        {.deferred = false, .driver_cache_path = {}, .persistent = {},
                         .shader_precompile = {}, .game_dir = {}, .spec_workers = {},
                         .formatless_images = {}, .module_check = {}}};
    const auto vs = Load("vs_fullscreen", 1);
    const auto ps = Load("ps_uv", 2);

    auto regs = std::make_unique<AmdGpu::Regs>();
    regs->reg_array.fill(0);
    regs->vs_program.address = vs->Address() >> 8;
    regs->ps_program.address = ps->Address() >> 8;
    regs->stage_enable.raw = AmdGpu::VgtStages::Vs;
    regs->primitive_type = AmdGpu::PrimitiveType::TriangleList;
    regs->ps_input_ena.persp_center_ena = 1;
    regs->ps_input_addr.persp_center_ena = 1;
    regs->num_interp = 1;
    regs->color_control.mode = AmdGpu::OperationMode::Normal;
    regs->color_control.rop3 = AmdGpu::LogicOp::Copy;
    regs->color_shader_mask.raw = 0xFF;
    for (u32 i = 0; i < 2; ++i) {
        regs->color_buffers[i].base_address = 0x10000 + i;
        regs->color_buffers[i].info.format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
        regs->color_target_mask.raw |= 0xFu << (4 * i);
        regs->color_export_format.raw |= 9u << (4 * i);
    }

    // One lookup: its whole time, and the part the Vulkan pipeline creation took.
    struct Split {
        double total_ns = 0;
        double create_ns = 0;
    };
    const auto lookup = [&](Split& split) {
        const u64 create_before = Common::Perf::Total(Common::Perf::Counter::PipelineCreateNs);
        const auto start = Clock::now();
        if (cache.GetGraphicsPipeline(*regs) == nullptr) {
            std::fprintf(stderr, "no pipeline\n");
            std::exit(1);
        }
        split.total_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        split.create_ns += static_cast<double>(
            Common::Perf::Total(Common::Perf::Counter::PipelineCreateNs) - create_before);
    };

    Split both, vertex_only, pixel_only;
    u64 hash = 100;
    for (u32 round = 0; round < Rounds; ++round) {
        Rehash(*vs, ++hash);
        Rehash(*ps, ++hash);
        lookup(both);
        Rehash(*vs, ++hash);
        lookup(vertex_only);
        Rehash(*ps, ++hash);
        lookup(pixel_only);
    }
    const auto per = [](double ns) { return ns / Rounds / 1e6; };
    const double create = per(both.create_ns + vertex_only.create_ns + pixel_only.create_ns) / 3;
    const double vs_ms = per(vertex_only.total_ns - vertex_only.create_ns);
    const double ps_ms = per(pixel_only.total_ns - pixel_only.create_ns);
    const double all_ms = per(both.total_ns);
    std::printf("cold VS+PS pipeline: %.2f ms; vertex stage %.2f ms (ratio %.2f), pixel stage "
                "%.2f ms (ratio %.2f), Vulkan pipeline %.2f ms (ratio 1); whole lookup ratio "
                "%.2f\n",
                all_ms, vs_ms, vs_ms / create, ps_ms, ps_ms / create, create, all_ms / create);
    KelBench::ReportRow("cold VS+PS lookup / Vulkan pipeline creation", all_ms, create, "ms");
    scheduler.Finish();
    return 0;
}
