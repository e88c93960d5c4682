// CPU cost per guest draw through the command processor and the rasterizer, with the fast draw
// path off (full path) and on, against what a native Vulkan renderer of the same scene records
// for it (native_renderer.h), for the sequences a game sends: identical draws, a constant block
// changed per draw, a texture changed per draw, two pipelines alternating, and a mixed frame of
// indexed draws with per-draw constants, target switches and a clear. Beside the times it prints
// the Vulkan commands per guest draw that reached the driver on each side, counted through the
// dispatch table both sides call through. The three sides alternate round by round and each keeps
// its fastest round. Run on any Vulkan device; with the software device set VK_ICD_FILENAMES to
// its manifest. An argument runs only the rows whose name contains it.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include "common/perf_tuning.h"
#include "common/singleton.h"
#include "core/platform.h"
#include "tools/pm4/pm4_builder.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "bench_data.h"
#include "draw_tuning.h"
#include "guest_scenes.h"
#include "native_renderer.h"
#include "report.h"
#include "vk_call_counter.h"
#include "worker_cpu.h"

namespace {

using KelBench::GuestScenes;
using KelBench::NativeRenderer;
using KelBench::VkCallCounter;
using KelBench::VkCallTally;
using KelBench::WorkerCpu;
using Pm4Test::Pm4Builder;

constexpr u32 DrawsPerRound = 20000;
constexpr u32 MixedDrawsPerPass = 1000;
constexpr u32 Rounds = 8;
// Rounds that may pass before every draw of a round reaches the driver (pipelines compile on
// worker threads, and a draw whose pipeline is not ready is skipped).
constexpr u32 WarmUpLimit = 40;

struct Row {
    const char* name;
    const char* baseline;
    u32 draws;
    std::function<void(Pm4Builder&)> guest;
    std::function<void(vk::CommandBuffer)> native;
};

struct Side {
    const char* name;
    bool fast_draw;
    WorkerCpu best{};
    VkCallTally calls{};
};

} // namespace

int main(int argc, char** argv) {
    using namespace Vulkan;
    KelBench::SetDrawPathTuning();
    auto& tuning = Common::Perf::GetTuning();
    Common::Singleton<Platform::IrqController>::Instance();
    Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    Scheduler scheduler{instance, vk::Queue{}, "graphics"};
    Runtime runtime{instance, scheduler};
    auto cp = std::make_unique<AmdGpu::Liverpool>();
    auto raster = std::make_unique<Rasterizer>(Rasterizer::Device{&instance, &scheduler, &runtime},
                                               cp.get());
    GuestScenes guest{KelBench::BesideExecutable(KEL_BENCH_GCN_DIR)};
    NativeRenderer native{instance};
    if (!native.Ready()) {
        std::fprintf(stderr, "native renderer setup failed\n");
        return 1;
    }

    pid_t cp_tid = 0;
    cp->SendCommand<true>([&cp_tid] { cp_tid = gettid(); });

    // One round: the command processor runs the guest's commands and makes its submission.
    u64 submitted = 0;
    const auto run = [&](const Row& row) {
        Pm4Builder b;
        row.guest(b);
        const WorkerCpu start = WorkerCpu::Now(cp_tid);
        cp->SubmitGfx(b.Span(), {});
        ++submitted;
        cp->SubmitDone();
        while (cp->submits_completed.load() != submitted || cp->submit_done.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The command processor may still be flushing the submission: an empty command of its own
        // queue runs after that flush, so the scheduler is left alone before this thread waits
        // on it (the wait stays off the measured threads).
        cp->SendCommand<true>([] {});
        scheduler.Finish();
        return WorkerCpu::Now(cp_tid) - start;
    };

    const std::vector<Row> rows{
        {"identical draws", "vkCmdDraw per draw", DrawsPerRound,
         [&](Pm4Builder& b) { guest.IdenticalDraws(b, DrawsPerRound); },
         [&](vk::CommandBuffer cmd) { native.IdenticalDraws(cmd, DrawsPerRound); }},
        {"constant block per draw", "push descriptor of the block + vkCmdDraw per draw",
         DrawsPerRound, [&](Pm4Builder& b) { guest.ConstantPerDraw(b, DrawsPerRound); },
         [&](vk::CommandBuffer cmd) { native.ConstantPerDraw(cmd, DrawsPerRound); }},
        {"texture per draw", "push descriptor of the image + vkCmdDraw per draw", DrawsPerRound,
         [&](Pm4Builder& b) { guest.TexturePerDraw(b, DrawsPerRound); },
         [&](vk::CommandBuffer cmd) { native.TexturePerDraw(cmd, DrawsPerRound); }},
        {"two pipelines alternating", "vkCmdBindPipeline + vkCmdDraw per draw", DrawsPerRound,
         [&](Pm4Builder& b) { guest.AlternatingPipelines(b, DrawsPerRound); },
         [&](vk::CommandBuffer cmd) { native.AlternatingPipelines(cmd, DrawsPerRound); }},
        {"mixed frame",
         "per pass a rendering begin (the first clears), pipeline, viewport and scissor; per "
         "draw a push descriptor + vkCmdDrawIndexed",
         GuestScenes::MixedFrameDraws(MixedDrawsPerPass),
         [&](Pm4Builder& b) { guest.MixedFrame(b, MixedDrawsPerPass); },
         [&](vk::CommandBuffer cmd) { native.MixedFrame(cmd, MixedDrawsPerPass); }},
    };

    KelBench::PrintHost();
    // Whether the command processor pinned itself, which decides how far its work travels to the
    // recorder and the pre-walker.
    cpu_set_t cp_cpus;
    CPU_ZERO(&cp_cpus);
    if (sched_getaffinity(cp_tid, sizeof(cp_cpus), &cp_cpus) == 0) {
        std::printf("command processor allowed on %d of %u CPUs\n", CPU_COUNT(&cp_cpus),
                    std::thread::hardware_concurrency());
    }

    const std::string only = argc > 1 ? argv[1] : "";
    for (const Row& row : rows) {
        if (std::string{row.name}.find(only) == std::string::npos) {
            continue;
        }
        std::vector<Side> sides{{"full path", false}, {"fast path", true}};
        // Warm: every pipeline compiled and every resource cached, so that all the round's draws
        // reach the driver; the last warm-up round of each path is the one whose calls are counted.
        for (Side& side : sides) {
            tuning.fast_draw = side.fast_draw;
            for (u32 attempt = 0; attempt < WarmUpLimit; ++attempt) {
                VkCallCounter counter;
                run(row);
                side.calls = counter.Take();
                if (side.calls.draws >= row.draws && attempt >= 2) {
                    break;
                }
            }
        }
        VkCallTally native_calls;
        for (u32 warm = 0; warm < 3; ++warm) {
            VkCallCounter counter;
            native.Round(row.native);
            native_calls = counter.Take();
        }

        u64 native_best = WorkerCpu::Unset;
        for (u32 round = 0; round < Rounds; ++round) {
            for (Side& side : sides) {
                tuning.fast_draw = side.fast_draw;
                side.best.KeepFaster(run(row));
            }
            native_best = std::min(native_best, native.Round(row.native));
        }

        const double draws = row.draws;
        const auto per_draw = [&](u64 ns) { return static_cast<double>(ns) / draws; };
        const double per_native = per_draw(native_best);
        std::printf("\n%s, %u guest draws a round; native: %s\n", row.name, row.draws,
                    row.baseline);
        std::printf("  native %.0f ns/draw", per_native);
        for (const Side& side : sides) {
            std::printf(", %s %.0f ns/draw (%.2fx)", side.name, per_draw(side.best.Total()),
                        per_draw(side.best.Total()) / per_native);
        }
        std::printf("\n  Vulkan commands per guest draw (draws reaching the driver per guest "
                    "draw):\n    native (%.3f) %s\n",
                    static_cast<double>(native_calls.draws) / draws,
                    native_calls.PerUnit(draws).c_str());
        for (const Side& side : sides) {
            std::printf("    %s (%.3f) %s\n", side.name,
                        static_cast<double>(side.calls.draws) / draws,
                        side.calls.PerUnit(draws).c_str());
        }
        std::printf("  by thread, ns/draw:");
        for (const Side& side : sides) {
            std::printf(" %s: command processor %.0f, recorder %.0f, pre-walk %.0f, uploads "
                        "%.0f;",
                        side.name, per_draw(side.best.command_processor),
                        per_draw(side.best.recorder), per_draw(side.best.prewalk),
                        per_draw(side.best.uploads));
        }
        std::printf("\n");
        std::fflush(stdout);
        for (const Side& side : sides) {
            KelBench::ReportRow(std::string{row.name} + ": " + side.name + " / native",
                                per_draw(side.best.Total()), per_native, "ns",
                                KelBench::Target::AtMost(side.fast_draw ? 1.0 : 2.0));
        }
    }
    // The command processor stops first, so nothing records while the rasterizer goes away.
    cp.reset();
    scheduler.Finish();
    raster.reset();
    return 0;
}
