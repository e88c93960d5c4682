// CPU cost per dispatch on the command processor while ahead-of-time compute compilation is busy,
// against the same dispatches with the setting off. Each block builds the GPU side afresh (command
// processor, scheduler, rasterizer and so its pipeline cache) with the setting `shader_precompile`
// on or off, compiles the dispatched pipeline once, then times rounds of command buffers of
// dispatches of one llc-built compute shader. With the setting on, the pipeline cache starts its
// workers on an index of this benchmark's own game folder that lists far more shaders than they
// can compile in a block, so they compile throughout the timed dispatches and the dispatches'
// lookups take their results in. On and off blocks run in pairs, in turn on first and off first,
// and each block keeps its fastest round; the figure is the median of the pairs' ratios. Time is
// the CPU time of the command-processor and recorder threads, not wall time, so that a worker taking the core from them counts against neither side; what the workers do to
// those threads' own work (a lock they hold, the caches they fill, the adoption of finished
// pipelines) does count. Run on any Vulkan device; with the software device set VK_ICD_FILENAMES
// to its manifest.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/perf.h"
#include "common/perf_tuning.h"
#include "common/singleton.h"
#include "core/platform.h"
#include "tools/gcn/gcn_code.h"
#include "tools/gcn/guest_arrays.h"
#include "tools/gcn/sharps.h"
#include "tools/guest_heap/guest_heap.h"
#include "tools/pm4/pm4_builder.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "draw_tuning.h"
#include "report.h"
#include "bench_data.h"

namespace {

namespace fs = std::filesystem;
using KelTest::GuestHeap;
using Pm4Test::Pm4Builder;

// Each block times several rounds of dispatches and keeps its fastest. The rounds are short
// enough that the workers are still compiling at the end of the last one: the software device
// compiles this small shader in well under a millisecond, so a longer block outlasts the index.
constexpr u32 DispatchesPerRound = 1000;
constexpr u32 RoundsPerBlock = 8;
// Odd, so that one pair of blocks holds the median ratio.
constexpr u32 BlocksPerSide = 41;
// More than the workers compile in a block on any machine, so they never run dry.
constexpr u32 IndexedShaders = 40000;
constexpr u64 DispatchedHash = 0x6c0ff5e7;
constexpr u64 FirstIndexedHash = 0xa070000000ull;
constexpr u32 GroupSize = 64;
// Nine user SGPRs (two buffer descriptors and a base), then the group id x.
constexpr u32 Rsrc1 = 0x2f0040;
constexpr u32 Rsrc2 = (9u << 1) | (1u << 7);

// What the runtime program's settings reader answers; the library finds it in the process.
std::string g_precompile;
std::string g_game_dir;

} // namespace

extern "C" __attribute__((visibility("default"))) const char* settings_get(const char* key) {
    const std::string_view name{key};
    if (name == "shader_precompile") {
        return g_precompile.empty() ? nullptr : g_precompile.c_str();
    }
    if (name == "game_dir") {
        return g_game_dir.c_str();
    }
    return nullptr;
}

namespace {

template <typename T>
void Put(std::vector<u8>& out, T value) {
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// A game folder with one pack that holds the shader's code, and an index beside it that lists
// the code under `IndexedShaders` different hashes: every one is a shader of its own to the
// compiler. The index is written from its layout: magic, count, then per record the hash, the
// two resource words, the group size, the length in dwords, the type, the path and the offset.
void WriteGameFolder(const fs::path& game, const fs::path& index,
                     const std::vector<u32>& code) {
    constexpr u64 CodeAt = 0x100;
    std::vector<u8> pack(CodeAt + code.size() * 4, 0);
    std::memcpy(pack.data() + CodeAt, code.data(), code.size() * 4);
    fs::create_directories(game / "fx");
    std::ofstream{game / "fx" / "compute.xpps", std::ios::binary}.write(
        reinterpret_cast<const char*>(pack.data()), static_cast<std::streamsize>(pack.size()));

    const std::string rel = "fx/compute.xpps";
    std::vector<u8> out{'K', 'E', 'L', 'A', 'O', 'T', '0', '1'};
    Put(out, IndexedShaders);
    for (u32 i = 0; i < IndexedShaders; ++i) {
        Put(out, FirstIndexedHash + i);
        const u32 dwords = static_cast<u32>(code.size());
        for (const u32 field : {Rsrc1, Rsrc2, GroupSize, 1u, 1u, dwords, 4u}) {
            Put(out, field);
        }
        Put(out, static_cast<u16>(rel.size()));
        out.insert(out.end(), rel.begin(), rel.end());
        Put(out, CodeAt);
    }
    std::ofstream{index, std::ios::binary}.write(reinterpret_cast<const char*>(out.data()),
                                                 static_cast<std::streamsize>(out.size()));
}

u8* LoadShader(const std::vector<u32>& code, u64 hash) {
    const std::vector<u32> words = KelTest::Gcn::WithTrailer(code, hash);
    u8* block = GuestHeap::Get().Block(words.size() * 4);
    std::memcpy(block, words.data(), words.size() * 4);
    return block;
}

std::array<u32, 4> BufferWords(const void* at, u32 bytes) {
    const AmdGpu::Buffer sharp =
        KelTest::Gcn::PlainVsharp(reinterpret_cast<u64>(at), 0, bytes,
                                  AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Uint);
    std::array<u32, 4> words{};
    std::memcpy(words.data(), &sharp, sizeof(sharp));
    return words;
}

// The shader's program, group size and user data once, then one-group dispatches.
void BuildDispatches(Pm4Builder& b, const u8* shader, const u32* input, const u32* output,
                     u32 dispatches) {
    constexpr u32 NumThreadX = 0x207, PgmLo = 0x20C, PgmRsrc1 = 0x212, UserData = 0x240;
    const u64 pgm = reinterpret_cast<u64>(shader) >> 8;
    const auto in = BufferWords(input, GroupSize * 4);
    const auto out = BufferWords(output, GroupSize * 4);
    b.SetShReg(NumThreadX, {GroupSize, 1, 1})
        .SetShReg(PgmLo, {static_cast<u32>(pgm), static_cast<u32>(pgm >> 32)})
        .SetShReg(PgmRsrc1, {Rsrc1, Rsrc2})
        .SetShReg(UserData, {in[0], in[1], in[2], in[3], out[0], out[1], out[2], out[3], 1000});
    for (u32 i = 0; i < dispatches; ++i) {
        b.DispatchDirect(1, 1, 1, 1);
    }
}

// Run time of each of this process's threads whose name starts with `prefix`, by thread id.
std::map<std::string, u64> ThreadTimes(std::string_view prefix) {
    std::map<std::string, u64> times;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream{task.path() / "comm"}, comm);
        if (!comm.starts_with(prefix)) {
            continue;
        }
        u64 ns = 0;
        std::ifstream{task.path() / "schedstat"} >> ns;
        times[task.path().filename().string()] = ns;
    }
    return times;
}

u64 ThreadsCpuNs(std::string_view prefix) {
    u64 total = 0;
    for (const auto& [id, ns] : ThreadTimes(prefix)) {
        total += ns;
    }
    return total;
}

// The run time the threads of `later` spent since `earlier` was taken (a thread that began since
// counts whole), and whether a thread of `earlier` has ended since: its run time after `earlier`
// is then lost, so the sum falls short.
std::pair<u64, bool> RunTimeSince(const std::map<std::string, u64>& earlier,
                                  const std::map<std::string, u64>& later) {
    u64 total = 0;
    for (const auto& [id, ns] : later) {
        const auto before = earlier.find(id);
        total += before == earlier.end() ? ns : ns - std::min(ns, before->second);
    }
    const bool ended = std::any_of(earlier.begin(), earlier.end(),
                                   [&](const auto& thread) { return !later.contains(thread.first); });
    return {total, ended};
}

// CPU time spent on the dispatches, counted as the draw benchmark counts it: the command-processor
// and recorder threads (both named "brinHost:GpuCommand...", which the kernel cuts to
// "brinHost:GpuCom") and the upload worker's time on jobs.
u64 DispatchCpuNs() {
    return Common::Perf::Total(Common::Perf::Counter::AsyncUploadBusyNs) +
           ThreadsCpuNs("brinHost:GpuCom");
}

// Times the kernel took the command-processor and recorder threads off a core they still wanted:
// each such switch costs them refilled caches, which a busy neighbour makes more frequent.
u64 DispatchPreemptions() {
    u64 total = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream{task.path() / "comm"}, comm);
        if (!comm.starts_with("brinHost:GpuCom")) {
            continue;
        }
        std::ifstream status{task.path() / "status"};
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("nonvoluntary_ctxt_switches:")) {
                total += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

struct BlockResult {
    // CPU time of the fastest round.
    u64 dispatch_ns;
    // Preemptions of the dispatching threads over all rounds.
    u64 preemptions;
    // The workers' CPU time over all rounds, and the rounds' wall time.
    u64 worker_ns;
    double wall_s;
    bool workers_busy_to_the_end;
};

// One block on a GPU side of its own, made with the setting as it stands now.
BlockResult RunBlock(Vulkan::Instance& instance, const std::vector<u32>& code, bool& ok) {
    using namespace Vulkan;
    auto scheduler = std::make_unique<Scheduler>(instance, vk::Queue{}, "graphics");
    auto runtime = std::make_unique<Runtime>(instance, *scheduler);
    auto cp = std::make_unique<AmdGpu::Liverpool>();
    auto raster = std::make_unique<Rasterizer>(
        Rasterizer::Device{&instance, scheduler.get(), runtime.get()}, cp.get());
    GuestHeap::Get().Reset();
    GuestHeap::Get().Announce();
    const u8* shader = LoadShader(code, DispatchedHash);
    u32* input = reinterpret_cast<u32*>(GuestHeap::Get().Block(GroupSize * 4));
    u32* output = reinterpret_cast<u32*>(GuestHeap::Get().Block(GroupSize * 4));
    for (u32 i = 0; i < GroupSize; ++i) {
        input[i] = i;
    }

    u64 submitted = 0;
    const auto run = [&](u32 dispatches) {
        Pm4Builder b;
        BuildDispatches(b, shader, input, output, dispatches);
        cp->SubmitGfx(b.Span(), {});
        ++submitted;
        cp->SubmitDone();
        while (cp->submits_completed.load() != submitted || cp->submit_done.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // An empty command of the processor's own queue runs after its flush of the submission,
        // so the scheduler is left alone before this thread waits on it.
        cp->SendCommand<true>([] {});
        scheduler->Finish();
    };
    run(16); // compiles the dispatched pipeline on the game path
    const u32 pipelines_before = raster->GetPipelineCache().NewPipelineCount();

    const bool aot = raster->GetPipelineCache().AotRunning();
    BlockResult result{~u64{0}, 0, 0, 0.0, false};
    const auto wall_start = std::chrono::steady_clock::now();
    const auto workers_start = ThreadTimes("kel:AotCompute");
    const u64 preemptions_start = DispatchPreemptions();
    for (u32 round = 0; round < RoundsPerBlock; ++round) {
        const u64 start = DispatchCpuNs();
        run(DispatchesPerRound);
        result.dispatch_ns = std::min(result.dispatch_ns, DispatchCpuNs() - start);
    }
    const auto [worker_ns, workers_ended] =
        RunTimeSince(workers_start, ThreadTimes("kel:AotCompute"));
    result.worker_ns = worker_ns;
    result.preemptions = DispatchPreemptions() - preemptions_start;
    result.wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    result.workers_busy_to_the_end =
        aot && !workers_ended && raster->GetPipelineCache().AotRunning();
    // The timed dispatches must have found their pipeline, not compiled another.
    if (raster->GetPipelineCache().NewPipelineCount() != pipelines_before ||
        pipelines_before == 0) {
        std::fprintf(stderr, "the timed dispatches compiled a pipeline\n");
        ok = false;
    }

    // The command processor stops first, so nothing records while the rasterizer goes away; the
    // pipeline cache then stops and joins the workers.
    cp.reset();
    scheduler->Finish();
    raster.reset();
    runtime.reset();
    scheduler.reset();
    return result;
}

} // namespace

int main() {
    using namespace Vulkan;
    KelBench::SetDrawPathTuning();
    Common::Singleton<Platform::IrqController>::Instance();

    char folder_template[] = "/tmp/kel-aot-bench-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) {
        std::fprintf(stderr, "no scratch folder\n");
        return 1;
    }
    const fs::path folder{folder_template};
    const std::vector<u32> code =
        KelTest::Gcn::ReadCode(KelBench::BesideExecutable(KEL_BENCH_GCN_DIR "/cs_groups.bin"));
    g_game_dir = (folder / "game").string();
    const fs::path index = folder / "shaders.idx";
    WriteGameFolder(g_game_dir, index, code);

    // The software device runs a dispatch on a pool of threads, one per core, which every
    // dispatch wakes and puts back to sleep: hundreds of thousands of switches a second that take
    // cores from the dispatching threads, the more so while the workers want three of them, and
    // that a hardware device never costs the host. Unless told otherwise it runs each dispatch on
    // its queue thread here. The figure is the dispatching threads' CPU time either way.
    setenv("LP_NUM_THREADS", "0", 0);
    Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    bool ok = true;
    std::vector<u64> on_ns;
    std::vector<u64> off_ns;
    u64 on_preemptions = 0;
    u64 off_preemptions = 0;
    double worker_share = 1e9;
    bool busy = true;
    // The two sides' CPU time of each pair of blocks.
    std::vector<std::pair<u64, u64>> pairs;
    for (u32 block = 0; block < BlocksPerSide; ++block) {
        const auto run_side = [&](bool precompile) {
            g_precompile = precompile ? index.string() : std::string{};
            return RunBlock(instance, code, ok);
        };
        // The side that runs second inherits the first one's warm caches and freed memory, so
        // the order changes from pair to pair.
        BlockResult on{};
        BlockResult off{};
        if (block % 2 == 0) {
            on = run_side(true);
            off = run_side(false);
        } else {
            off = run_side(false);
            on = run_side(true);
        }
        on_ns.push_back(on.dispatch_ns);
        off_ns.push_back(off.dispatch_ns);
        pairs.emplace_back(on.dispatch_ns, off.dispatch_ns);
        on_preemptions += on.preemptions;
        off_preemptions += off.preemptions;
        // Worker CPU time over the block's wall time: 1 is one core compiling all along.
        worker_share =
            std::min(worker_share, static_cast<double>(on.worker_ns) / 1e9 / on.wall_s);
        // Workers that still exist but wait compile nothing (the software device's newer versions
        // keep them waiting inside pipeline creation while the queue runs the dispatches): they
        // must have used a quarter of a core at least.
        busy = busy && on.workers_busy_to_the_end && off.worker_ns == 0 &&
               static_cast<double>(on.worker_ns) >= 0.25e9 * on.wall_s;
        std::printf("block %u: on %.0f ns/dispatch (workers %.2f cores over %.2f s), off %.0f "
                    "ns/dispatch\n",
                    block, static_cast<double>(on.dispatch_ns) / DispatchesPerRound,
                    static_cast<double>(on.worker_ns) / 1e9 / on.wall_s, on.wall_s,
                    static_cast<double>(off.dispatch_ns) / DispatchesPerRound);
    }
    std::error_code error;
    fs::remove_all(folder, error);

    std::sort(on_ns.begin(), on_ns.end());
    std::sort(off_ns.begin(), off_ns.end());
    const double per_on = static_cast<double>(on_ns.front()) / DispatchesPerRound;
    const double per_off = static_cast<double>(off_ns.front()) / DispatchesPerRound;
    // Each block builds its GPU side afresh, and where its memory and threads land moves its
    // figure by a fifth either way; two blocks run back to back share that luck far more than the
    // best blocks of each side do. So the figure is the pair whose ratio is the median.
    const auto ratio = [](const std::pair<u64, u64>& pair) {
        return static_cast<double>(pair.first) / static_cast<double>(pair.second);
    };
    std::sort(pairs.begin(), pairs.end(),
              [&](const auto& a, const auto& b) { return ratio(a) < ratio(b); });
    const auto& median_pair = pairs[pairs.size() / 2];
    const double dispatches = double{DispatchesPerRound} * RoundsPerBlock * BlocksPerSide;
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("dispatch CPU time (command processor and recorder threads): ahead-of-time "
                "workers compiling %.0f ns/dispatch, setting off %.0f ns/dispatch; workers busy "
                "through every timed block: %s (least %.2f cores); load average %.2f %.2f %.2f\n",
                per_on, per_off, busy ? "yes" : "no", worker_share, load[0], load[1], load[2]);
    // The middle blocks beside the best ones: on a busy machine a neighbour's burst spreads the
    // blocks widely, and a best block far below the middle is luck rather than the code.
    std::printf("median block: workers compiling %.0f ns/dispatch, setting off %.0f ns/dispatch "
                "(%.3f); preemptions of the dispatching threads per 1000 dispatches: %.2f with "
                "the workers compiling, %.2f with the setting off\n",
                static_cast<double>(on_ns[on_ns.size() / 2]) / DispatchesPerRound,
                static_cast<double>(off_ns[off_ns.size() / 2]) / DispatchesPerRound,
                static_cast<double>(on_ns[on_ns.size() / 2]) /
                    static_cast<double>(off_ns[off_ns.size() / 2]),
                static_cast<double>(on_preemptions) * 1000.0 / dispatches,
                static_cast<double>(off_preemptions) * 1000.0 / dispatches);
    std::printf("pairs of blocks: ratios from %.3f to %.3f\n", ratio(pairs.front()),
                ratio(pairs.back()));
    KelBench::ReportRow("dispatch with ahead-of-time compiling / setting off (median pair)",
                        static_cast<double>(median_pair.first) / DispatchesPerRound,
                        static_cast<double>(median_pair.second) / DispatchesPerRound, "ns",
                        KelBench::Target::AtMost(1.1));
    if (!busy) {
        std::printf("the workers were not compiling throughout the timed blocks: the figure "
                    "above understates their effect\n");
    }
    return ok ? 0 : 1;
}
