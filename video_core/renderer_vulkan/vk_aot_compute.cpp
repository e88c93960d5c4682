/*
 * Compiles the compute shaders listed in an index into finished pipelines on background threads
 * and hands them to the pipeline cache. StartAotCompute builds the entry tables before it starts
 * the workers, which then read them without a lock. A worker claims an entry, reads its code from
 * a game file, translates it and pushes a Result onto the ready list. DrainAot moves results from
 * that list into the program and pipeline maps in small batches. File-open reports reach
 * Prioritize through a global pointer and bring a file's shaders forward; reports that come before
 * the start are kept and replayed.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/perf.h"
#include "common/thread.h"
#include "gpu/overrides/pipeline_serialization.h"
#include "gpu/overrides/recompiler.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "video_core/renderer_vulkan/vk_aot_compute.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_runtime_info.h"
#include "video_core/renderer_vulkan/vk_shader_index.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

// Guards g_aot and g_early_packs together. It may be held while urgent_mutex is taken, as
// Prioritize does when called from the file-open hook, so nothing may take the two in the opposite
// order.
std::mutex g_aot_mutex;
// Not an owner: the object belongs to PipelineCache::aot, and Stop clears this pointer before the
// object goes away.
AotCompute* g_aot = nullptr;
std::vector<std::string> g_early_packs;
constexpr size_t MaxEarlyPacks = 4096;
// Bounds the work one DrainAot call can put on its caller. It also sizes the `kept` array there,
// so a batch must never be larger.
constexpr size_t MaxAdoptPerLookup = 16;
constexpr u32 MaxMissLogs = 48;
// A shader header's length field is 24 bits of bytes.
constexpr u32 MaxShaderDwords = (1u << 24) / 4;

double SecondsSince(u64 start_ns) {
    return static_cast<double>(Common::Perf::NowNs() - start_ns) / 1e9;
}

} // namespace

// The division rounds down before the clamp: 16 CPUs give 4 workers, 32 give 8 and are cut to 6.
// hardware_concurrency may return 0 when the count is unknown, which gives 2.
u32 AotWorkerCount(u32 cpus) {
    return std::clamp(cpus / 4, 2u, 6u);
}

// The special members are defined here because the header only forward-declares Program and
// ComputePipeline, and unique_ptr needs the complete types to destroy them.
AotCompute::Result::Result() = default;
AotCompute::Result::Result(Result&&) noexcept = default;
AotCompute::Result& AotCompute::Result::operator=(Result&&) noexcept = default;
// Does not destroy `module`, a plain handle. A Result that is not adopted has to pass through
// Discard first, or its shader module leaks.
AotCompute::Result::~Result() {
    pipeline.reset();
}

AotCompute::AotCompute(PipelineCache& cache_, vk::Device device_)
    : cache{cache_}, device{device_} {}

// The workers are joined first, so nothing can still push to `ready` while the results nobody
// adopted are destroyed.
AotCompute::~AotCompute() {
    Stop();
    for (Result& result : ready) {
        Discard(result);
    }
}

// Releases the pipeline before the shader module it was built from. Clearing the handle makes a
// second call harmless, and a Result that failed before it had a module is accepted too.
void AotCompute::Discard(Result& result) {
    result.pipeline.reset();
    if (result.module) {
        device.destroyShaderModule(result.module);
        result.module = vk::ShaderModule{};
    }
}

// Index paths and opened paths both go through here, so that they compare equal:
// "/app0/Data\X.bin" and "data/x.bin" both become "data/x.bin".
std::string AotCompute::PackKey(std::string_view path) {
    std::string key;
    key.reserve(path.size());
    for (const char c : path) {
        // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
        // for bytes above 127.
        key.push_back(c == '\\' ? '/'
                                : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // A path that is empty or only slashes has no other character to find, so the whole key is
    // erased.
    key.erase(0, key.find_first_not_of('/') == std::string::npos ? key.size()
                                                                  : key.find_first_not_of('/'));
    if (key.starts_with("app0/")) {
        key.erase(0, 5);
    }
    return key;
}

// Reads `packs` without a lock, which holds because the map is complete before g_aot is published.
// Files that contain no indexed shader are ignored. Opening a pack twice queues its range twice,
// but the `taken` flags keep its entries from being handed out again.
void AotCompute::Prioritize(const std::string& pack) {
    const auto it = packs.find(pack);
    if (it == packs.end()) {
        return;
    }
    std::scoped_lock lock{urgent_mutex};
    urgent.push_back(it->second);
    // Counts queued ranges, not shaders.
    urgent_count.fetch_add(1);
}

// Hands out each entry index once, opened packs first and then table order. An entry can be
// reached through an urgent range as well as through `next`, so the exchange on its `taken` flag
// decides who gets it. Returns nullopt when the table is used up.
std::optional<u32> AotCompute::Take() {
    // Checked outside the lock so that the usual case, with nothing urgent, costs no mutex. A
    // stale zero only means that this call takes an entry in table order.
    if (urgent_count.load() != 0) {
        std::scoped_lock lock{urgent_mutex};
        while (!urgent.empty()) {
            // A reference into the queue: advancing `first` here lets the next worker carry on
            // where this one stopped. The range stays queued until a later call finds it used up.
            auto& [first, end] = urgent.front();
            while (first < end) {
                const u32 j = first++;
                if (taken[j].exchange(1) == 0) {
                    urgent_taken.fetch_add(1);
                    return j;
                }
            }
            urgent.pop_front();
            urgent_count.fetch_sub(1);
        }
    }
    for (;;) {
        const u64 j = next.fetch_add(1);
        if (j >= entries.size()) {
            return std::nullopt;
        }
        if (taken[j].exchange(1) == 0) {
            return static_cast<u32>(j);
        }
    }
}

// The states are 0 waiting, 1 being worked on, 2 stateful, 3 compiled, 4 failed and 5 already in
// the cache. Index 6 exists only in `misses`, for a hash the index does not list.
void AotCompute::NoteMiss(u64 hash) {
    const auto it = entry_of.find(hash);
    const u32 s = it == entry_of.end() ? 6 : state[it->second].load();
    misses[s].fetch_add(1);
    // fetch_add returns the old value, so exactly the first 48 misses are printed while the
    // counters above go on counting.
    if (miss_logs.fetch_add(1) < MaxMissLogs) {
        std::fprintf(stderr, "AOT_MISS %llx state=%u t=%.1f s\n",
                     static_cast<unsigned long long>(hash), s, SecondsSince(start_ns));
    }
}

void AotCompute::Stop() {
    {
        // Unpublishing comes first: a file-open report holds this mutex for its whole Prioritize
        // call, so once the pointer is cleared no report can still be using the object.
        std::scoped_lock lock{g_aot_mutex};
        if (g_aot == this) {
            g_aot = nullptr;
        }
    }
    // All workers are asked to stop before the first join, so they finish their current entries
    // side by side rather than one after another. A repeated call finds the list empty and does
    // nothing.
    for (std::jthread& worker : workers) {
        worker.request_stop();
    }
    for (std::jthread& worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    workers.clear();
}

// Body of one worker thread. Each entry ends in state 2, 3, 4 or 5, and only state 3 produces a
// Result. The pools, the code buffer and the open file are reused from entry to entry, so every
// path that has started translating must release the pools' contents.
void AotCompute::Work(u32 index, std::stop_token token) {
    Common::SetCurrentThreadName(fmt::format("kel:AotCompute{}", index).c_str());
    Common::SetCurrentThreadPriority(Common::ThreadPriority::High);
    Shader::Info::aot_translation = true;
    kel::assert_throws = true;
    Shader::Pools pools;
    std::vector<u32> code;
    std::string open_path;
    std::FILE* file = nullptr;
    while (!token.stop_requested()) {
        const std::optional<u32> taken_index = Take();
        if (!taken_index) {
            break;
        }
        const u32 i = *taken_index;
        const Entry& e = entries[i];
        state[i] = 1;
        // The game may have needed this shader since the table was built, in which case the work
        // is already done.
        if (cache.FindProgram(e.hash) != nullptr) {
            known.fetch_add(1);
            state[i] = 5;
            continue;
        }
        // Entries are sorted by path, so neighbours usually share a file and it stays open.
        // open_path is set even if fopen fails, so the file's following entries fail at once
        // without another attempt.
        if (e.path != open_path) {
            if (file) {
                std::fclose(file);
            }
            file = std::fopen(e.path.c_str(), "rb");
            open_path = e.path;
        }
        code.resize(e.dwords);
        // A short read counts as a failure, so truncated code never reaches the translator.
        if (!file || std::fseek(file, static_cast<long>(e.offset), SEEK_SET) != 0 ||
            std::fread(code.data(), 4, code.size(), file) != code.size() || code.empty()) {
            failed.fetch_add(1);
            state[i] = 4;
            continue;
        }
        // No dispatch exists yet, so the compute registers are rebuilt from the index: two
        // resource words and the thread counts, which are all that is filled in here.
        AmdGpu::ComputeProgram regs{};
        const u32 words[2] = {e.rsrc1, e.rsrc2};
        std::memcpy(&regs.settings, words, sizeof(words));
        regs.num_thread_x.full = static_cast<u16>(e.threads_x);
        regs.num_thread_y.full = static_cast<u16>(e.threads_y);
        regs.num_thread_z.full = static_cast<u16>(e.threads_z);
        Shader::RuntimeInfo runtime = BuildComputeRuntimeInfoFrom(regs);
        Result result;
        const u64 t0 = Common::Perf::NowNs();
        try {
            result.program = std::make_unique<Program>(
                Shader::HwStage::Compute, Shader::SwStage::Compute,
                Shader::ShaderParams{{}, code, e.hash});
            Shader::Info& info = result.program->info;
            info.user_data = result.program->replay_user_data;
            info.pgm_hash = e.hash;
            Shader::IR::Program ir = Shader::TranslateProgram(code, pools, info, runtime,
                                                              cache.profile);
            // True if a guest buffer's descriptor source could not be summarised during
            // translation.
            const bool guest_sharp = std::any_of(
                info.buffers.begin(), info.buffers.end(), [](const Shader::BufferResource& b) {
                    return b.buffer_type == Shader::BufferType::Guest &&
                           b.sharp_fetch.summary == Shader::SharpSummary::Invalid;
                });
            // These shaders are left to the game's own path. No module has been created at this
            // point, so dropping `result` needs no Discard.
            if (!info.images.empty() || !info.samplers.empty() || !info.fmasks.empty() ||
                guest_sharp) {
                pools.ReleaseContents();
                stateful.fetch_add(1);
                state[i] = 2;
                // The reasons overlap: a shader with images and samplers counts in both, so their
                // sum can exceed `stateful`. Formatted buffers are only tallied here and do not
                // make a shader stateful.
                why[0] += !info.images.empty();
                why[1] += !info.samplers.empty();
                why[2] += !info.fmasks.empty();
                why[3] += std::any_of(info.buffers.begin(), info.buffers.end(),
                                      [](const auto& b) { return b.is_formatted; });
                why[4] += guest_sharp;
                continue;
            }
            Shader::Backend::Bindings bindings{};
            result.spv = Shader::Backend::SPIRV::EmitSPIRV(cache.profile, runtime, ir, bindings);
            pools.ReleaseContents();
            info.RefreshFlatBuf();
            Shader::StageSpecialization spec(info, runtime, cache.profile, {});
            // An empty string means the module is accepted. A refusal is thrown before any Vulkan
            // object exists and is counted as a failure by the handler below.
            if (std::string reason = cache.JudgeModule(result.spv); !reason.empty()) {
                throw std::runtime_error(std::move(reason));
            }
            result.module = CompileSPV(result.spv, device);
            if (!cache.persistent) {
                // Only a persistent cache saves the words. They are freed here, by the thread
                // whose heap holds them: the command processor freeing them would wait for this
                // thread's heap lock, which the compiling keeps busy.
                std::vector<u32>{}.swap(result.spv);
            }
            const u64 t1 = Common::Perf::NowNs();
            result.key = ComputePipelineKey{HashCombine(e.hash, 0)};
            result.pipeline = std::make_unique<ComputePipeline>(
                cache.instance, cache.scheduler, cache.desc_heap, cache.profile,
                cache.pipeline_cache, result.key, info, result.module,
                ComputePipeline::SerializationSupport{0}, true, true);
            // Compiling here keeps that cost off the thread that adopts the result.
            result.pipeline->Compile();
            result.program->AddPermut(result.module, std::move(spec));
            // `info` lives inside the heap-allocated Program, so this pointer stays valid while
            // the Result is moved from list to list.
            result.program->modules[0].spec.info = &info;
            result.hash = e.hash;
            const u64 t2 = Common::Perf::NowNs();
            translate_ns.fetch_add(t1 - t0);
            pipeline_ns.fetch_add(t2 - t1);
        } catch (const std::exception&) {
            // The exception may come from any step, before or after the pools were released or the
            // module was created; both calls cope with either case.
            pools.ReleaseContents();
            Discard(result);
            failed.fetch_add(1);
            state[i] = 4;
            continue;
        }
        compiled.fetch_add(1);
        state[i] = 3;
        {
            std::scoped_lock lock{mutex};
            ready.push_back(std::move(result));
        }
        // Raised after the push and outside the lock, so the count is only a hint that results are
        // waiting. DrainAot takes the real number from `ready` under the mutex.
        num_ready.fetch_add(1);
    }
    if (file) {
        std::fclose(file);
    }
    running.fetch_sub(1);
}

// Any early return leaves `aot` unset, and DrainAot then does nothing.
void PipelineCache::StartAotCompute(const char* value, const char* game_dir) {
    const std::string index_path = ResolveShaderIndex(value, game_dir);
    std::vector<u8> bytes;
    if (!Common::FS::ReadWholeFile(index_path, bytes)) {
        std::fprintf(stderr, "AOT_COMPUTE index not found: %s\n", index_path.c_str());
        return;
    }
    bool valid = false;
    std::vector<ShaderIndexRecord> records = ParseShaderIndex(bytes, &valid);
    if (!valid || game_dir == nullptr) {
        std::fprintf(stderr, "AOT_COMPUTE index unusable (or game_dir unset)\n");
        return;
    }
    auto instance_aot = std::make_unique<AotCompute>(*this, instance.GetDevice());
    AotCompute& a = *instance_aot;
    for (ShaderIndexRecord& r : records) {
        // Only compute records of a length a shader can have, and only code inside the game
        // folder: the index is a file like any other and is not trusted.
        if (r.x == 0 || r.dwords == 0 || r.dwords > MaxShaderDwords ||
            !IndexPathInsideGame(r.rel)) {
            continue;
        }
        if (FindProgram(r.hash) != nullptr) {
            a.known.fetch_add(1);
            continue;
        }
        a.entries.push_back({r.hash, r.r1, r.r2, r.x, r.y, r.z, r.dwords,
                             (std::filesystem::path{game_dir} / r.rel).string(),
                             AotCompute::PackKey(r.rel), r.offset});
    }
    // Must come before the tables below, which all store entry indices. Sorting groups the entries
    // of one file, and the stable sort keeps their index order within it.
    std::stable_sort(a.entries.begin(), a.entries.end(),
                     [](const auto& l, const auto& r) { return l.path < r.path; });
    // make_unique value-initialises the array, so every entry starts as not taken; the same gives
    // state 0 below.
    a.taken = std::make_unique<std::atomic<u8>[]>(a.entries.size());
    a.state = std::make_unique<std::atomic<u8>[]>(a.entries.size());
    for (u32 i = 0; i < a.entries.size(); ++i) {
        // If a hash is listed twice, the first entry is the one NoteMiss reports on.
        a.entry_of.try_emplace(a.entries[i].hash, i);
    }
    // Records each run of equal pack keys as a half-open range: packs a, a, b give a = [0, 2) and
    // b = [2, 3).
    for (u32 first = 0; first < a.entries.size();) {
        u32 end = first + 1;
        while (end < a.entries.size() && a.entries[end].pack == a.entries[first].pack) {
            ++end;
        }
        a.packs.try_emplace(a.entries[first].pack, first, end);
        first = end;
    }
    // Room for every result up front: adoption then never regrows the two maps on the command
    // processor, which would move every entry they hold in the middle of a dispatch.
    {
        std::unique_lock lock{program_cache_mutex};
        program_cache.reserve(program_cache.size() + a.entries.size());
    }
    compute_pipelines.reserve(compute_pipelines.size() + a.entries.size());
    a.adopting.reserve(MaxAdoptPerLookup);
    const u32 num_workers = AotWorkerCount(std::thread::hardware_concurrency());
    a.start_ns = Common::Perf::NowNs();
    std::fprintf(stderr,
                 "AOT_COMPUTE start: %zu shaders to compile, %llu already cached, %u threads\n",
                 a.entries.size(), static_cast<unsigned long long>(a.known.load()), num_workers);
    for (u32 w = 0; w < num_workers; ++w) {
        // Counted before the thread starts, so a worker that finishes at once cannot decrement
        // `running` before it was raised.
        a.running.fetch_add(1);
        a.workers.emplace_back([&a, w](std::stop_token token) { a.Work(w, token); });
    }
    {
        // Publishing the pointer and replaying the early reports under one hold of the lock means
        // that no report can fall between the two.
        std::scoped_lock lock{g_aot_mutex};
        g_aot = &a;
        for (const std::string& pack : g_early_packs) {
            a.Prioritize(pack);
        }
        g_early_packs.clear();
    }
    aot = std::move(instance_aot);
}

// Adopts at most one batch per call and returns quickly when nothing is ready. Once the workers
// have ended and the list is empty, it prints the final statistics a single time.
void PipelineCache::DrainAot() {
    if (!aot) {
        return;
    }
    AotCompute& a = *aot;
    if (a.num_ready.load() == 0) {
        if (!a.reported && a.running.load() == 0) {
            a.reported = true;
            // At least 1, so the averages do not divide by zero when nothing compiled.
            const double n = static_cast<double>(std::max<u64>(a.compiled.load(), 1));
            std::fprintf(stderr,
                         "AOT_COMPUTE done in %.1f s: compiled=%llu adopted=%llu dropped=%llu "
                         "failed=%llu stateful=%llu cached_or_reached=%llu translate=%.1f ms "
                         "pipeline=%.1f ms avg\n",
                         SecondsSince(a.start_ns),
                         static_cast<unsigned long long>(a.compiled.load()),
                         static_cast<unsigned long long>(a.adopted.load()),
                         static_cast<unsigned long long>(a.dropped.load()),
                         static_cast<unsigned long long>(a.failed.load()),
                         static_cast<unsigned long long>(a.stateful.load()),
                         static_cast<unsigned long long>(a.known.load()),
                         static_cast<double>(a.translate_ns.load()) / 1e6 / n,
                         static_cast<double>(a.pipeline_ns.load()) / 1e6 / n);
            std::fprintf(stderr,
                         "AOT_COMPUTE stateful: images=%llu samplers=%llu fmasks=%llu "
                         "formatted_buffers=%llu unknown_sharps=%llu; from opened packs "
                         "first=%llu\n",
                         static_cast<unsigned long long>(a.why[0].load()),
                         static_cast<unsigned long long>(a.why[1].load()),
                         static_cast<unsigned long long>(a.why[2].load()),
                         static_cast<unsigned long long>(a.why[3].load()),
                         static_cast<unsigned long long>(a.why[4].load()),
                         static_cast<unsigned long long>(a.urgent_taken.load()));
        }
        return;
    }
    std::vector<AotCompute::Result>& batch = a.adopting;
    batch.clear();
    {
        std::scoped_lock lock{a.mutex};
        // Taken from the back, so the newest results go first and the erase shifts nothing: with
        // 40 waiting, 24 to 39 are taken and 24 stay.
        const size_t n = std::min(a.ready.size(), MaxAdoptPerLookup);
        const auto from = a.ready.end() - static_cast<std::ptrdiff_t>(n);
        batch.assign(std::make_move_iterator(from), std::make_move_iterator(a.ready.end()));
        a.ready.erase(from, a.ready.end());
        a.num_ready.fetch_sub(static_cast<u32>(n));
    }
    // The results are judged and saved first; the kept ones then enter the program cache under
    // one exclusive hold of its lock for the whole batch rather than one per result, since every
    // acquisition contends with the workers' shared lookups and this thread pays for each.
    std::array<AotCompute::Result*, MaxAdoptPerLookup> kept{};
    size_t num_kept = 0;
    for (AotCompute::Result& r : batch) {
        const u64 hash = r.hash;
        // Kept results enter the maps only after this loop, so duplicates within the batch have to
        // be found here. The pointers in `kept` also require that `batch` is not resized until the
        // end.
        const bool earlier_in_batch =
            std::any_of(kept.begin(), kept.begin() + num_kept, [&](const AotCompute::Result* k) {
                return k->hash == hash || k->key.value == r.key.value;
            });
        if (earlier_in_batch || program_cache.contains(hash) ||
            compute_pipelines.contains(r.key)) {
            a.Discard(r);
            a.dropped.fetch_add(1);
            continue;
        }
        // Has to run before the program is moved into the cache below, since it reads its info and
        // first permutation. The worker kept the SPIR-V words for this case only.
        if (persistent) {
            RegisterShaderBinary(std::move(r.spv), hash, 0);
            RegisterShaderMeta(r.program->info, r.program->modules[0].spec, r.key.value, 0);
            RegisterPipelineData(r.key, ComputePipeline::SerializationSupport{0});
        }
        kept[num_kept++] = &r;
    }
    if (num_kept == 0) {
        batch.clear();
        return;
    }
    {
        std::unique_lock lock{program_cache_mutex};
        for (size_t i = 0; i < num_kept; ++i) {
            AotCompute::Result& r = *kept[i];
            program_cache.emplace(r.hash, std::move(r.program));
        }
    }
    for (size_t i = 0; i < num_kept; ++i) {
        AotCompute::Result& r = *kept[i];
        compute_pipelines.emplace(r.key, std::move(r.pipeline));
        // The adopted program's first permutation holds this module now, so the Result gives up
        // its handle.
        r.module = vk::ShaderModule{};
        // fetch_add returns the old count, so a line is printed at the 1024th adoption, the 2048th
        // and so on.
        if (a.adopted.fetch_add(1) % 1024 == 1023) {
            std::fprintf(stderr,
                         "AOT_COMPUTE adopted=%llu compiled=%llu failed=%llu %.1f s; game "
                         "compiled first: waiting=%llu compiling=%llu stateful=%llu "
                         "not_indexed=%llu\n",
                         static_cast<unsigned long long>(a.adopted.load()),
                         static_cast<unsigned long long>(a.compiled.load()),
                         static_cast<unsigned long long>(a.failed.load()),
                         SecondsSince(a.start_ns),
                         static_cast<unsigned long long>(a.misses[0].load()),
                         static_cast<unsigned long long>(a.misses[1].load()),
                         static_cast<unsigned long long>(a.misses[2].load()),
                         static_cast<unsigned long long>(a.misses[6].load()));
        }
    }
    // Destroys the emptied results but keeps the vector's storage for the next call.
    batch.clear();
}

} // namespace Vulkan

// A null path is ignored. Before the workers start, keys are stored up to MaxEarlyPacks; a report
// beyond that is dropped, which costs its shaders their priority but not their place in the table.
extern "C" void kel_gpu_file_opened(const char* guest_path) {
    if (guest_path == nullptr) {
        return;
    }
    const std::string key = Vulkan::AotCompute::PackKey(guest_path);
    std::scoped_lock lock{Vulkan::g_aot_mutex};
    if (Vulkan::g_aot != nullptr) {
        Vulkan::g_aot->Prioritize(key);
    } else if (Vulkan::g_early_packs.size() < Vulkan::MaxEarlyPacks) {
        Vulkan::g_early_packs.push_back(key);
    }
}
