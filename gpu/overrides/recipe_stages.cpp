// Before the warm-up loads the pipeline library's keys, every stage the library describes gets
// its SPIR-V: from the library, from the user's store, or rebuilt from the user's game files.
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/archive.h"
#include "common/preload_progress.h"
#include "gpu/overrides/pipeline_serialization.h"
#include "video_core/cache_storage.h"
#include "video_core/pipeline_library.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_recipe.h"

namespace Vulkan {

namespace {

// Held for each access to recipe_spirv, since several workers store into the map at the same time.
std::mutex recipe_mutex;
std::unordered_map<u64, std::vector<u32>> recipe_spirv;

// The record is borrowed, not copied: it points at the bytes ForEachFile passed to its callback,
// so those must stay in place until the workers are joined.
struct WorkItem {
    u64 stage_hash;
    const std::vector<u8>* record;
};

} // namespace

// The first words stored for a stage hash stay; a later call with the same hash changes nothing.
void KeepRecipeSpirv(u64 stage_hash, std::vector<u32> words) {
    std::scoped_lock lock{recipe_mutex};
    recipe_spirv.try_emplace(stage_hash, std::move(words));
}

// Returns a copy made under the lock, so the caller's words don't depend on the map. An empty
// vector means that nothing is kept for the hash.
std::vector<u32> RecipeSpirv(u64 stage_hash) {
    std::scoped_lock lock{recipe_mutex};
    const auto it = recipe_spirv.find(stage_hash);
    return it == recipe_spirv.end() ? std::vector<u32>{} : it->second;
}

// Runs in two steps: the calling thread collects names and metadata records, then workers share
// them out and the call blocks until all are done. Every item ends in exactly one of prepared,
// cached or failed.
void PipelineCache::PrepareRecipeStages() {
    std::set<std::string> names;
    std::vector<WorkItem> items;
    kel::pipeline_library::ForEachFile([&](const std::string& name, const std::vector<u8>& bytes) {
        names.insert(name);
        // The stage hash is taken from bytes 8 to 15 of the record; a file under 24 bytes is
        // passed over and not counted as failed.
        if (name.ends_with(".meta") && bytes.size() >= 24) {
            u64 stage_hash = 0;
            std::memcpy(&stage_hash, bytes.data() + 8, sizeof(stage_hash));
            items.push_back({stage_hash, &bytes});
        }
    });
    // Leaves before the progress counters are touched.
    if (items.empty()) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const u32 saved_total = kel::g_preload_total.load();
    const u32 saved_entries = kel::g_preload_entries.load();
    kel::g_preload_total = static_cast<u32>(items.size());
    kel::g_preload_entries = 0;
    kel::g_preload_phase = 4;

    std::atomic<u64> next{0};
    std::atomic<u64> prepared{0};
    std::atomic<u64> cached{0};
    std::atomic<u64> failed{0};
    std::mutex store_mutex;
    const auto work = [&] {
        for (;;) {
            // Each fetch_add hands out an index once, so no item is done twice. Every worker
            // overshoots once to stop: with 10 items and 3 workers, next ends at 13.
            const u64 index = next.fetch_add(1);
            if (index >= items.size()) {
                return;
            }
            kel::g_preload_entries.fetch_add(1);
            const WorkItem& item = items[index];
            // The archive gets its own copy of the bytes, leaving the library's record untouched.
            Serialization::Archive ar{std::vector<u8>(*item.record)};
            Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute, {}};
            Shader::StageSpecialization spec;
            u64 perm_idx = 0;
            if (!LoadShaderMeta(ar, info, spec, perm_idx)) {
                failed.fetch_add(1);
                continue;
            }
            const std::string spv_name = ShaderBinaryName(info.pgm_hash, perm_idx);
            // The set is complete before the threads start and is only read from then on, so it
            // needs no lock.
            if (names.contains(spv_name + ".spv")) {
                cached.fetch_add(1);
                continue;
            }
            {
                // The lock ends with this block, before the slow regeneration, so that workers
                // rebuild stages in parallel.
                std::scoped_lock lock{store_mutex};
                std::vector<u32> words;
                Storage::DataBase::Instance().Load(Storage::BlobType::ShaderBinary, spv_name,
                                                   words);
                // Only the presence of the words matters here; they are dropped.
                if (!words.empty()) {
                    cached.fetch_add(1);
                    continue;
                }
            }
            const std::vector<u8> variants = RecipeAttribVariants(item.stage_hash);
            std::optional<std::vector<u32>> words = RegenerateRecipeSpirv(
                profile, info, spec, variants, game_dir.empty() ? nullptr : game_dir.c_str());
            if (!words) {
                failed.fetch_add(1);
                continue;
            }
            prepared.fetch_add(1);
            // Kept for the loading that follows, and stored so that the next start finds it.
            RegisterShaderBinary(std::vector<u32>(*words), info.pgm_hash, perm_idx);
            KeepRecipeSpirv(item.stage_hash, std::move(*words));
        }
    };
    // hardware_concurrency may return 0; raising it to 2 before subtracting leaves at least one
    // worker: 0 gives 1, 8 gives 7.
    const u32 workers = std::max(std::thread::hardware_concurrency(), 2u) - 1;
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (u32 i = 0; i < workers; ++i) {
        threads.emplace_back(work);
    }
    // The workers use this function's locals by reference, so they must all end before it returns;
    // the totals below are final only after this.
    for (std::thread& thread : threads) {
        thread.join();
    }

    kel::g_preload_phase = 1;
    kel::g_preload_total = saved_total;
    kel::g_preload_entries = saved_entries;
    const double seconds = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count()) /
                           1e9;
    std::fprintf(stderr,
                 "AOT_RECIPE prepared %zu stages from the game files in %.1f s (%zu cached, %zu "
                 "failed, %u threads)\n",
                 static_cast<size_t>(prepared.load()), seconds, static_cast<size_t>(cached.load()),
                 static_cast<size_t>(failed.load()), workers);
}

} // namespace Vulkan
