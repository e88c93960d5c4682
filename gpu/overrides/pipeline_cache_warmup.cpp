// Reloading the pipelines of earlier runs from the blob store at start-up.
#include <chrono>
#include <cstring>
#include <filesystem>

#include "common/elf_info.h"
#include "common/fatal.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/preload_progress.h"
#include "common/singleton.h"
#include "gpu/overrides/pipeline_serialization.h"
#include "gpu/overrides/recompiler.h"
#include "video_core/cache_storage.h"
#include "video_core/pipeline_library.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_recipe.h"

namespace Vulkan {

namespace {

using Storage::BlobType;

// Taken from the steady clock, so the value means something only as a difference from another
// call, which a change of the system time cannot disturb.
u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Stored keys below the cache root, down to three folders deep, for the progress total.
u32 CountStoredKeys(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    // A missing or unreadable root sets the error and gives a count of 0. An error midway ends the
    // loop with the count so far, which is enough for a progress total.
    u32 count = 0;
    std::error_code error;
    fs::recursive_directory_iterator it{root, error};
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == ".key") {
            ++count;
        }
        // Entries directly in the root have depth 0, so root/a/b/c/x.key has depth 3 and is still
        // counted, while a folder root/a/b/c/d, also at depth 3, is not entered.
        if (it.depth() >= 3 && it->is_directory(error)) {
            it.disable_recursion_pending();
        }
    }
    return count;
}

// Holds the stage being loaded in kel::recipe_hash, so that an assertion names it.
class RecipeScope {
public:
    // The old value is kept so that scopes can nest. The destructor puts it back on early returns
    // and exceptions too.
    explicit RecipeScope(u64 hash) : previous{kel::recipe_hash} {
        kel::recipe_hash = hash;
    }
    ~RecipeScope() {
        kel::recipe_hash = previous;
    }

private:
    u64 previous;
};

} // namespace

// Keys are loaded only when the stored profile equals the current one byte for byte; otherwise the
// profile is rewritten and nothing is preloaded. Store keys go first, then those of the library,
// and both pass through LoadKeyRecord, which builds the pipelines into the maps of this cache. The
// library has to stay open until the last key is done, because the stages are read from it as
// well.
void PipelineCache::WarmUp() {
    namespace library = kel::pipeline_library;
    preload_identity.Clear();
    preload_stages.clear();
    preload_stage_hits = 0;
    Storage::DataBase& store = Storage::DataBase::Instance();
    store.Open();

    std::vector<u8> current(sizeof(profile));
    std::memcpy(current.data(), &profile, sizeof(profile));
    const std::filesystem::path title_folder =
        Common::FS::GetUserPath(Common::FS::PathType::CacheDir) /
        Common::Singleton<Common::ElfInfo>::Instance()->GameSerial();
    // False when no library is configured or it was refused. The later library calls then need no
    // guard: Read fails, NumKeys is 0 and ForEachKey has nothing to visit.
    const bool library_ready = library::Open(current, title_folder);

    // Saves a copy, so that current stays intact. The preload is finished before the save, in the
    // same order as at the end of a normal run.
    const auto rewrite_profile = [&] {
        store.FinishPreload();
        store.Save(BlobType::ShaderProfile, "profile", std::vector<u8>(current));
    };
    std::vector<u8> stored;
    store.Load(BlobType::ShaderProfile, "profile", stored);
    bool profile_from_library = false;
    // The store has no profile yet, but an open library has already been compared with the current
    // one, so its copy passes both tests below and the library's keys can be loaded on a first
    // start.
    if (stored.empty() && library_ready && library::Read("profile.bin", stored)) {
        profile_from_library = true;
    }
    // An open library would have supplied a profile, so here neither source has one and there is
    // nothing to preload. The current profile is saved for the next start to compare with.
    if (stored.empty()) {
        rewrite_profile();
        library::Discard();
        return;
    }
    // The comparison below would catch a different size too; the separate test lets the log give
    // both sizes.
    if (stored.size() != sizeof(profile)) {
        LOG_WARNING(Render, "Pipeline cache profile has unexpected size ({} != {}). Rebuilding "
                            "the cache",
                    stored.size(), sizeof(profile));
        store.Reset();
        rewrite_profile();
        library::Discard();
        return;
    }
    if (stored != current) {
        LOG_WARNING(Render, "Pipeline cache isn't compatible with current system. Rebuilding the "
                            "cache");
        store.Reset();
        rewrite_profile();
        library::Discard();
        return;
    }

    // entries counts the records handed over and accepted those that became pipelines. Both run on
    // across the store and the library.
    u32 entries = 0;
    u32 accepted = 0;
    const u64 start_ns = NowNs();
    u64 progress_ns = start_ns;
    LOG_INFO(Render, "Pipeline preload started");
    kel::g_preload_total =
        CountStoredKeys(Common::FS::GetUserPath(Common::FS::PathType::CacheDir)) +
        static_cast<u32>(library::NumKeys());
    kel::g_preload_phase = 1;
    if (library_ready) {
        PrepareRecipeStages();
    }
    const auto load = [&](std::vector<u8>&& bytes) {
        LoadKeyRecord(std::move(bytes), entries, accepted, start_ns, progress_ns);
    };
    store.ForEachBlob(BlobType::PipelineKey, load);
    // Snapshots that separate the library's share later. With 10 store entries, 9 accepted, then 5
    // library keys, 4 accepted, the totals are 15 and 13, so the library gets 13 - 9 = 4 accepted
    // and 15 - 10 - 4 = 1 rejected.
    const u32 store_entries = entries;
    const u32 store_accepted = accepted;
    library::ForEachKey(load);
    num_preloaded = accepted;
    LOG_INFO(Render, "Preloaded {} pipelines", accepted);
    SaveAttribVariants();
    LOG_INFO(Render, "Pipeline preload finished in {:.2f} s; {} repeated stage loads avoided",
             static_cast<double>(NowNs() - start_ns) / 1e9, preload_stage_hits);
    // The difference also includes keys whose pipeline was already in the map, since the loaders
    // return false for those.
    if (accepted < entries) {
        LOG_WARNING(Render, "{} stale pipelines were found. Consider re-generating the cache",
                    entries - accepted);
    }
    store.FinishPreload();
    // Without this save the store would have no profile on the next start, and its keys could be
    // loaded only with the library present.
    if (profile_from_library) {
        store.Save(BlobType::ShaderProfile, "profile", std::move(stored));
    }
    const u32 library_accepted = accepted - store_accepted;
    // Frees the library's files, so it has to follow the last stage load.
    library::Finish(library_accepted, entries - store_entries - library_accepted);
    kel::g_preload_phase = 3;
    preload_identity.Clear();
    preload_stages.clear();
}

// Handles one record from either source. A bad record is counted and dropped without stopping the
// preload, and the references carry the counts and the time of the last log line from record to
// record.
void PipelineCache::LoadKeyRecord(std::vector<u8>&& bytes, u32& entries, u32& accepted,
                                  u64 start_ns, u64& progress_ns) {
    ++entries;
    kel::g_preload_entries.fetch_add(1);
    // Sixteen bytes hold the version, the kind and eight bytes of payload, which is what a compute
    // record needs.
    if (bytes.size() < 16) {
        return;
    }
    const u64 now = NowNs();
    // At most one progress line per second, however fast the records come.
    if (now - progress_ns > 999'999'999) {
        LOG_INFO(Render, "Pipeline preload: {} entries, {} accepted, {} reused stages, {:.1f} s",
                 entries, accepted, preload_stage_hits,
                 static_cast<double>(now - start_ns) / 1e9);
        progress_ns = now;
    }
    Serialization::Archive ar{std::move(bytes)};
    u32 version = 0;
    u32 kind = 0;
    std::memcpy(&version, ar.container.data(), 4);
    std::memcpy(&kind, ar.container.data() + 4, 4);
    // The loaders go on reading behind the version and the kind.
    ar.offset = 8;
    if (version != Serialization::PipelineKeyVersion) {
        return;
    }
    // Kind 0 is graphics; other values are taken as compute.
    if (kind == 0 ? LoadGraphicsPipeline(ar) : LoadComputePipeline(ar)) {
        ++accepted;
    }
}

// Stage loading fills the members infos, modules and fetch_shader through UseStage, and the
// pipeline constructor reads them from there. They are emptied at the start and on each way out,
// so that stages of one key do not leak into the next.
bool PipelineCache::LoadGraphicsPipeline(Serialization::Archive& ar) {
    infos = {};
    modules = {};
    fetch_shader = nullptr;
    const auto clear = [this] {
        infos = {};
        modules = {};
        fetch_shader = nullptr;
    };
    // A key of its own: the draws' key is written only by their refreshes.
    GraphicsPipelineKey key;
    GraphicsRecordTail tail;
    if (!ReadGraphicsKeyRecord(ar, key, tail)) {
        clear();
        return false;
    }
    for (u64 stage = 0; stage < key.stage_hashes.size(); ++stage) {
        const u64 stage_hash = key.stage_hashes[stage];
        // A zero hash marks an unused stage. One stage that cannot be loaded drops the whole key,
        // as the pipeline would be incomplete.
        if (stage_hash != 0 && !LoadCachedPipelineStage(stage_hash, stage)) {
            clear();
            return false;
        }
    }
    // A repeated key keeps the pipeline built first and counts as not accepted.
    if (graphics_pipelines.contains(key)) {
        clear();
        return false;
    }
    // This has to follow the loop, because it takes the runtime infos of the stages loaded there.
    if (key.stage_hashes[static_cast<u32>(Shader::SwStage::Fragment)] == 0) {
        runtime_infos[static_cast<u32>(Shader::SwStage::Fragment)] =
            AbsentFragmentRuntimeInfo(profile, key.stage_hashes, runtime_infos);
    }
    GraphicsPipeline::SerializationSupport sdata = SupportOf(tail);
    std::unique_ptr<GraphicsPipeline> pipeline;
    {
        const Shader::AssertThrowsScope scope;
        // An exception from the constructor costs this one key: it is logged, the pointer stays
        // null and the preload goes on with the next record.
        try {
            pipeline = std::make_unique<GraphicsPipeline>(
                instance, scheduler, desc_heap, profile, key, pipeline_cache, infos,
                runtime_infos, fetch_shader, modules, sdata, true, false);
        } catch (const std::exception& error) {
            LOG_WARNING(Render_Vulkan, "Cached graphics pipeline {:#x} cannot be created: {}",
                        key.Hash(), error.what());
            pipeline.reset();
        }
    }
    // Only now, since the constructor has just read these members.
    clear();
    if (!pipeline) {
        return false;
    }
    graphics_pipelines.emplace(key, std::move(pipeline));
    return true;
}

// A compute record is a single stage hash, which serves both as the pipeline key and as the name
// of the stage. It is loaded into slot 0, where the constructor call below picks it up.
bool PipelineCache::LoadComputePipeline(Serialization::Archive& ar) {
    infos = {};
    modules = {};
    // The record is at least 16 bytes, checked by the caller.
    std::memcpy(&compute_key.value, ar.container.data() + ar.offset, sizeof(u64));
    ar.offset += sizeof(u64);
    if (!LoadCachedPipelineStage(compute_key.value, 0)) {
        return false;
    }
    if (compute_pipelines.contains(compute_key)) {
        return false;
    }
    std::unique_ptr<ComputePipeline> pipeline;
    {
        const Shader::AssertThrowsScope scope;
        try {
            pipeline = std::make_unique<ComputePipeline>(
                instance, scheduler, desc_heap, profile, pipeline_cache, compute_key, *infos[0],
                modules[0], ComputePipeline::SerializationSupport{}, true, false);
        } catch (const std::exception& error) {
            LOG_WARNING(Render_Vulkan, "Cached compute pipeline {:#x} cannot be created: {}",
                        compute_key.value, error.what());
            return false;
        }
    }
    compute_pipelines.emplace(compute_key, std::move(pipeline));
    return true;
}

// Makes a loaded permutation current for one slot. The info is a pointer into the program, which
// therefore has to outlive its use, while the runtime info is copied. perm_idx is not checked
// here, so the permutation must already be inserted.
void PipelineCache::UseStage(u64 stage, Program& program, u64 perm_idx) {
    infos[stage] = &program.info;
    modules[stage] = program.modules[perm_idx].module;
    // A loaded pipeline builds what it generates itself (the discard shader) from these.
    runtime_infos[stage] = program.modules[perm_idx].spec.runtime_info;
    NoteFetchShader(program.modules[perm_idx].spec);
}

// Looks in three places in turn: the stages already loaded in this preload, the library, then the
// store. Pipelines often share shaders, so the first lookup saves reading and checking the same
// stage again.
bool PipelineCache::LoadCachedPipelineStage(u64 stage_hash, u64 stage) {
    if (const auto it = preload_stages.find(stage_hash); it != preload_stages.end()) {
        UseStage(stage, *it->second.first, it->second.second);
        ++preload_stage_hits;
        return true;
    }
    std::vector<u8> bytes;
    if (!kel::pipeline_library::Read(ShaderMetaName(stage_hash) + ".meta", bytes)) {
        Storage::DataBase::Instance().Load(BlobType::ShaderMeta, ShaderMetaName(stage_hash),
                                           bytes);
    }
    if (bytes.empty()) {
        return false;
    }
    Serialization::Archive ar{std::move(bytes)};
    return LoadPipelineStage(ar, stage, stage_hash);
}

// Turns a metadata record into a program permutation with a shader module. What needs no shared
// state, reading and checking the SPIR-V, is done before the lock is taken.
bool PipelineCache::LoadPipelineStage(Serialization::Archive& ar, u64 stage, u64 stage_hash) {
    const RecipeScope recipe{stage_hash};
    // The untouched metadata bytes, kept to tell whether a later record under the same hash is
    // really the same one.
    const std::vector<u8> identity = ar.container;
    auto program = std::make_unique<Program>(Shader::HwStage::Compute, Shader::SwStage::Compute,
                                             Shader::ShaderParams{});
    Shader::StageSpecialization spec;
    u64 perm_idx = 0;
    if (!LoadShaderMeta(ar, program->info, spec, perm_idx)) {
        return false;
    }
    const u64 pgm_hash = program->info.pgm_hash;
    // The hash in the key must follow from the program hash and permutation found in the metadata,
    // or the record belongs to another stage. The index comes from disk and later selects an array
    // element, hence the limit.
    if (HashCombine(pgm_hash, perm_idx) != stage_hash || perm_idx >= Program::MaxPermutations) {
        LOG_WARNING(Render_Vulkan, "Cached shader metadata does not match pipeline key {:#x}",
                    stage_hash);
        return false;
    }
    std::vector<u8> stored;
    const std::string spv_name = ShaderBinaryName(pgm_hash, perm_idx);
    std::vector<u32> spv;
    // A library module that fails the check has no second source, and the stage is refused below.
    // One from the store can still be replaced through RecipeSpirv.
    if (kel::pipeline_library::Read(spv_name + ".spv", stored)) {
        spv = CheckedSpirv(stored);
    } else {
        Storage::DataBase::Instance().Load(BlobType::ShaderBinary, spv_name, stored);
        // A damaged module is refused here rather than by the driver on every start.
        spv = CheckedSpirv(stored);
        if (spv.empty()) {
            spv = RecipeSpirv(stage_hash);
        }
    }
    if (spv.empty() || !DeviceTakesSpirv(spv)) {
        return false;
    }

    std::unique_lock lock{program_cache_mutex};
    Program* target = nullptr;
    vk::ShaderModule module{};
    const auto it = program_cache.find(pgm_hash);
    // This permutation already has a module, so it is reused instead of creating a second one,
    // provided the metadata agrees with what was remembered for this hash. The program built above
    // is then dropped.
    if (it != program_cache.end() && perm_idx < it->second->modules.size() &&
        it->second->modules[perm_idx].module) {
        if (!preload_identity.Matches(stage_hash, identity)) {
            LOG_WARNING(Render_Vulkan, "Conflicting metadata at cached shader key {:#x}",
                        stage_hash);
            return false;
        }
        target = it->second.get();
        module = target->modules[perm_idx].module;
    } else {
        if (const std::string reason = JudgeModule(spv); !reason.empty()) {
            LOG_WARNING(Render_Vulkan, "Cached shader {:#x} makes an invalid module: {}",
                        pgm_hash, reason);
            return false;
        }
        const vk::ShaderModuleCreateInfo create_info{{}, spv.size() * sizeof(u32), spv.data()};
        auto [result, created] = instance.GetDevice().createShaderModule(create_info);
        if (result != vk::Result::eSuccess) {
            return false;
        }
        module = created;
        SetObjectName(instance.GetDevice(), module,
                      GetShaderName(program->info.hw_stage, pgm_hash, perm_idx));
        // The raw pointer is taken before the move and stays valid, since moving the unique_ptr
        // does not move the program. If the program is known but lacks this permutation, the new
        // module joins the existing one.
        if (it == program_cache.end()) {
            target = program.get();
            program_cache.emplace(pgm_hash, std::move(program));
        } else {
            target = it->second.get();
        }
    }
    target->InsertPermut(module, std::move(spec), perm_idx);
    // Lookups compare specialisations only when both know their program's info.
    target->modules[perm_idx].spec.info = &target->info;
    // Recorded only after the insertion, so a stage that failed earlier is not found by a later
    // key.
    preload_identity.Remember(stage_hash, identity);
    preload_stages.try_emplace(stage_hash, target, perm_idx);
    UseStage(stage, *target, perm_idx);
    return true;
}

} // namespace Vulkan
