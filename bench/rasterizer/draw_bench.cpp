// CPU cost per recorded draw with the state unchanged between draws: the command processor runs
// a command buffer of full-screen triangle draws and the rasterizer records each one, with the
// fast draw path off and on, against recording the same draw (vkCmdDraw with the pipeline bound
// once) into a plain Vulkan command buffer on the same device. The three alternate round by round
// and each keeps its fastest round. The same two paths are also timed, without a target, with a
// user-data register set anew before every draw. Run on any Vulkan device; with the software
// device set VK_ICD_FILENAMES to its manifest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "common/perf.h"
#include "common/perf_tuning.h"
#include "common/singleton.h"
#include "core/platform.h"
#include "tools/gcn/gcn_code.h"
#include "tools/gcn/guest_arrays.h"
#include "tools/guest_heap/guest_heap.h"
#include "tools/pm4/pm4_builder.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "draw_tuning.h"
#include "report.h"

namespace {

using KelTest::GuestHeap;
using Pm4Test::Pm4Builder;

constexpr u32 DrawsPerRound = 20000;
constexpr u32 Rounds = 8;

u8* LoadShader(const char* name, u64 hash) {
    const std::vector<u32> words = KelTest::Gcn::WithTrailer(
        KelTest::Gcn::ReadCode(std::string{KEL_BENCH_GCN_DIR} + "/" + name + ".bin"), hash);
    u8* block = GuestHeap::Get().Block(words.size() * 4);
    std::memcpy(block, words.data(), words.size() * 4);
    return block;
}

// CPU time spent on the draws, by thread: the command processor, and the recorder thread (both
// named "brinHost:GpuCommand...", which the kernel cuts to "brinHost:GpuCom"; the command
// processor is told apart by its thread id), the pre-walker ("brinHost:Scout"), which reads every
// command buffer ahead of the command processor and prepares each draw's stages for it, plus the
// time the upload worker spent on jobs. The
// upload worker's idle wake-ups every millisecond are left out: they follow the wall-clock time of
// a round, which the software device's rendering of the draws dominates, not the number of draws.
// The driver's threads and the waiting main thread are left out too.
struct WorkerCpu {
    u64 command_processor = 0;
    u64 recorder = 0;
    u64 prewalk = 0;
    u64 uploads = 0;

    u64 Total() const {
        return command_processor + recorder + prewalk + uploads;
    }
    WorkerCpu operator-(const WorkerCpu& start) const {
        return {command_processor - start.command_processor, recorder - start.recorder,
                prewalk - start.prewalk, uploads - start.uploads};
    }
};

WorkerCpu WorkerCpuNs(pid_t command_processor) {
    WorkerCpu cpu;
    cpu.uploads = Common::Perf::Total(Common::Perf::Counter::AsyncUploadBusyNs);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream{task.path() / "comm"}, comm);
        const bool is_prewalk = comm.rfind("brinHost:Scout", 0) == 0;
        if (!is_prewalk && comm.rfind("brinHost:GpuCom", 0) != 0) {
            continue;
        }
        u64 ns = 0;
        std::ifstream{task.path() / "schedstat"} >> ns;
        const bool is_cp = task.path().filename().string() == std::to_string(command_processor);
        (is_prewalk ? cpu.prewalk : is_cp ? cpu.command_processor : cpu.recorder) += ns;
    }
    return cpu;
}

u32 F32(float value) {
    u32 bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// The state of a full-screen triangle into a 64 x 64 linear RGBA8 target, then the draws. The
// target is set up as the guest sets one up: its 14 registers in one packet, then a NOP that
// carries the target's extent. With `new_user_data` every draw first sets a vertex user-data word
// (one the shader does not read) to a new value, so that no draw is in the state of the one
// before: the pre-walk then prepares every draw afresh.
void BuildDraws(Pm4Builder& b, const u8* vs, const u8* ps, const u8* target, u32 draws,
                bool new_user_data) {
    const auto ctx = [&](u32 reg, std::initializer_list<u32> values) {
        b.SetContextReg(reg - 0xA000, values);
    };
    const auto address = [](const u8* at) { return reinterpret_cast<u64>(at) >> 8; };
    ctx(0xA318, {static_cast<u32>(address(target)), 7, 63, 0, 10u << 2, 8, 0, 0, 0, 0, 0, 0, 0, 0});
    b.Nop({64u | 64u << 16});
    ctx(0xA08E, {0xF});
    ctx(0xA08F, {0xF});
    ctx(0xA202, {0x00CC0010});
    ctx(0xA10F, {F32(32), F32(32), F32(32), F32(32), F32(1), F32(0)});
    ctx(0xA206, {0x3F});
    ctx(0xA00C, {0, 0x40004000});
    ctx(0xA081, {0, 0x40004000});
    ctx(0xA090, {0, 0x40004000});
    ctx(0xA094, {0, 0x40004000});
    ctx(0xA1B3, {2, 2});
    ctx(0xA1B6, {1});
    ctx(0xA1C5, {9});
    b.SetShReg(0x48, {static_cast<u32>(address(vs)), 0});
    b.SetShReg(0x08, {static_cast<u32>(address(ps)), 0});
    b.SetUconfigReg(0x242, {4});
    for (u32 i = 0; i < draws; ++i) {
        if (new_user_data) {
            b.SetShReg(0x4C, {i});
        }
        b.DrawIndexAuto(3);
    }
}

} // namespace

int main() {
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
    GuestHeap::Get().Announce();
    const u8* vs = LoadShader("vs_fullscreen", 0x7501);
    const u8* ps = LoadShader("ps_uv", 0x9501);
    const u8* target = GuestHeap::Get().Block(64 * 64 * 4);

    pid_t cp_tid = 0;
    cp->SendCommand<true>([&cp_tid] { cp_tid = gettid(); });

    // One round: the command processor runs the draws and makes its submission.
    u64 submitted = 0;
    const auto run = [&](u32 draws, bool new_user_data = false) {
        Pm4Builder b;
        BuildDraws(b, vs, ps, target, draws, new_user_data);
        const WorkerCpu start = WorkerCpuNs(cp_tid);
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
        return WorkerCpuNs(cp_tid) - start;
    };
    run(16); // compiles the pipeline
    const GraphicsPipeline* pipeline = raster->GetPipelineCache().GetGraphicsPipeline(cp->regs);

    // Baseline: the same draw recorded straight into a command buffer, pipeline bound once. The
    // command buffer's begin, end and reset are timed with it: the recorder thread pays them for
    // every command buffer it fills (the driver frees the recorded commands at the reset, or at
    // the begin of a reused buffer), so leaving them out would count only half the driver's work.
    const vk::Device device = instance.GetDevice();
    auto [pool_result, pool] = device.createCommandPoolUnique(
        {vk::CommandPoolCreateFlagBits::eResetCommandBuffer, instance.GetGraphicsQueueFamilyIndex()});
    auto [alloc_result, cmdbufs] =
        device.allocateCommandBuffers({*pool, vk::CommandBufferLevel::ePrimary, 1});
    if (pool_result != vk::Result::eSuccess || alloc_result != vk::Result::eSuccess ||
        pipeline == nullptr) {
        std::fprintf(stderr, "setup failed\n");
        return 1;
    }
    const vk::CommandBuffer cmd = cmdbufs[0];
    // Timed in this thread's CPU time, as the draw paths are timed in their threads' CPU time, so
    // that preemption on a loaded machine counts against neither side.
    const auto thread_cpu_ns = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<u64>(now.tv_sec) * 1'000'000'000ull + static_cast<u64>(now.tv_nsec);
    };
    const auto direct_round = [&] {
        const u64 start = thread_cpu_ns();
        (void)cmd.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline->Handle());
        for (u32 i = 0; i < DrawsPerRound; ++i) {
            cmd.draw(3, 1, 0, 0);
        }
        (void)cmd.end();
        (void)cmd.reset();
        return static_cast<double>(thread_cpu_ns() - start) * 1e-9;
    };
    direct_round(); // the driver grows its command storage

    // Rounds alternate between the three ways, so that all see the same machine load, and each
    // keeps its fastest round.
    // A round's split between the threads is kept with its total.
    const auto keep_fastest = [](WorkerCpu& best, const WorkerCpu& round) {
        if (round.Total() < best.Total()) {
            best = round;
        }
    };
    constexpr u64 Unset = ~u64{0} / 4;
    WorkerCpu full{Unset, Unset, Unset, Unset};
    WorkerCpu fast{Unset, Unset, Unset, Unset};
    WorkerCpu full_changing{Unset, Unset, Unset, Unset};
    WorkerCpu fast_changing{Unset, Unset, Unset, Unset};
    double direct = 1e30;
    for (u32 round = 0; round < Rounds; ++round) {
        tuning.fast_draw = false;
        keep_fastest(full, run(DrawsPerRound));
        keep_fastest(full_changing, run(DrawsPerRound, true));
        tuning.fast_draw = true;
        keep_fastest(fast, run(DrawsPerRound));
        keep_fastest(fast_changing, run(DrawsPerRound, true));
        direct = std::min(direct, direct_round());
    }
    const double draws = DrawsPerRound;
    const auto per_draw = [&](u64 ns) { return static_cast<double>(ns) / draws; };
    const double per_full = per_draw(full.Total());
    const double per_fast = per_draw(fast.Total());
    const double per_direct = direct / draws * 1e9;
    KelBench::PrintHost();
    // Whether the command processor pinned itself, which decides how far its work travels to the
    // recorder and the pre-walker.
    cpu_set_t cp_cpus;
    CPU_ZERO(&cp_cpus);
    if (sched_getaffinity(cp_tid, sizeof(cp_cpus), &cp_cpus) == 0) {
        std::printf("command processor allowed on %d of %u CPUs\n", CPU_COUNT(&cp_cpus),
                    std::thread::hardware_concurrency());
    }
    std::printf("draw recording CPU time (command processor, recorder, pre-walk and upload "
                "threads): full path %.0f ns/draw, fast path %.0f ns/draw, plain command buffer "
                "%.0f ns/draw\n",
                per_full, per_fast, per_direct);
    std::printf("by thread, ns/draw: full path: command processor %.0f, recorder %.0f, pre-walk "
                "%.0f, uploads %.0f; fast path: command processor %.0f, recorder %.0f, pre-walk "
                "%.0f, uploads %.0f\n",
                per_draw(full.command_processor), per_draw(full.recorder),
                per_draw(full.prewalk), per_draw(full.uploads), per_draw(fast.command_processor),
                per_draw(fast.recorder), per_draw(fast.prewalk), per_draw(fast.uploads));
    std::printf("fast path draws per second %.2fx the full path's; fast path %.1fx, full path "
                "%.1fx a plain vkCmdDraw\n",
                per_full / per_fast, per_fast / per_direct, per_full / per_direct);
    std::printf("with a new user-data word before every draw, ns/draw: full path %.0f (command "
                "processor %.0f, recorder %.0f, pre-walk %.0f); fast path %.0f (command processor "
                "%.0f, recorder %.0f, pre-walk %.0f)\n",
                per_draw(full_changing.Total()), per_draw(full_changing.command_processor),
                per_draw(full_changing.recorder), per_draw(full_changing.prewalk),
                per_draw(fast_changing.Total()), per_draw(fast_changing.command_processor),
                per_draw(fast_changing.recorder), per_draw(fast_changing.prewalk));
    KelBench::ReportRow("full-path draw / plain vkCmdDraw", per_full, per_direct, "ns",
                        KelBench::Target::AtMost(2.0));
    KelBench::ReportRow("fast-path draw / plain vkCmdDraw", per_fast, per_direct, "ns",
                        KelBench::Target::AtMost(1.0));
    // The command processor stops first, so nothing records while the rasterizer goes away.
    cp.reset();
    scheduler.Finish();
    raster.reset();
    return 0;
}
