/*
 * Turns guest shader code and register state into shader modules and compute pipelines, reusing
 * earlier results. GetComputePipeline asks GetProgram for a module and then looks for a pipeline
 * under the permutation's hash. GetProgram narrows down in steps: the program by code hash, the
 * permutation by memo key, the permutation by full comparison, and translation last. Failures are
 * kept in one set of keys, so that work known to fail is skipped rather than tried again. The
 * constructor loads the driver's cache and starts the workers; the destructor saves the cache and
 * takes things down so that workers end before what they use.
 */
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <thread>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/elf_info.h"
#include "common/host_setting.h"
#include "common/io_file.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/perf.h"
#include "common/perf_tuning.h"
#include "gpu/overrides/pipeline_serialization.h"
#include "gpu/overrides/recompiler.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "video_core/cache_storage.h"
#include "video_core/driver_cache_checkpoint.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

// The text of a runtime setting; empty when it has no value or the runtime offers no settings.
std::string SettingText(const char* key) {
    const char* value = kel::Setting(key);
    // A std::string must not be built from a null pointer, so an unset setting is turned into an
    // empty text here. Callers therefore cannot tell it from one set to nothing.
    return value != nullptr ? std::string{value} : std::string{};
}

} // namespace

// Puts a permutation at a given index, in whatever order they arrive. Index 3 in an empty table
// grows it to four entries and leaves 0 to 2 with null modules until they are filled; the cache's
// destructor skips null modules for that reason.
void Program::InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec,
                           size_t index) {
    if (modules.size() < index + 1) {
        modules.resize(index + 1);
    }
    modules[index].module = module;
    modules[index].spec = std::move(spec);
}

// Writes one entry of a ring that other threads may read without a lock. The sequence number is
// odd while the entry changes: from 6 it goes to 7, the fields are stored, then it becomes 8.
// There must be a single writer at a time, as the slot and the sequence are read and stored in
// separate steps. When the ring is full, the oldest entry is overwritten.
void Program::WriteMemo(u64 key, u32 perm_idx) {
    const u32 i = memo_next.load(std::memory_order_relaxed);
    MemoEntry& entry = memo[i];
    const u32 seq = entry.seq.load(std::memory_order_relaxed);
    entry.seq.store(seq + 1, std::memory_order_release);
    entry.key.store(key, std::memory_order_release);
    entry.perm_idx.store(perm_idx, std::memory_order_release);
    entry.valid.store(true, std::memory_order_release);
    entry.seq.store(seq + 2, std::memory_order_release);
    memo_next.store((i + 1) % NumMemoEntries, std::memory_order_release);
}

// The reading side of WriteMemo, usable from another thread. A false result does not prove that
// the key is unknown, since an entry being written is passed over and old entries get overwritten;
// `perm_idx` is left alone then.
bool Program::ReadMemo(u64 key, u32& perm_idx) const {
    const u32 next = memo_next.load(std::memory_order_acquire);
    // Runs from the newest entry to the oldest. With 8 entries and the next write due at 2, it
    // visits 1, 0, 7, 6 and so on down to 2.
    for (u32 k = NumMemoEntries; k-- > 0;) {
        const MemoEntry& entry = memo[(next + k) % NumMemoEntries];
        const u32 seq = entry.seq.load(std::memory_order_acquire);
        // An odd number means a write is under way; the reader moves on instead of waiting.
        if (seq & 1) {
            continue;
        }
        const bool valid = entry.valid.load(std::memory_order_acquire);
        const u64 entry_key = entry.key.load(std::memory_order_acquire);
        const u32 index = entry.perm_idx.load(std::memory_order_acquire);
        // The fields count as one entry if the number has not moved while they were read.
        // Otherwise key and index could come from two different writes.
        if (entry.seq.load(std::memory_order_acquire) != seq) {
            continue;
        }
        if (valid && entry_key == key) {
            perm_idx = index;
            return true;
        }
    }
    return false;
}

// Gathers the device's abilities into one value that translation, emission and specialisation all
// take. A permutation is compared under the profile it was made with, so the profile has to stay
// unchanged once programs exist.
Shader::Profile MakeProfile(const Instance& instance, u32 sparse_page_shift) {
    const auto& vk12 = instance.GetVk12Properties();
    const vk::DriverId driver = instance.GetDriverID();
    const bool nvidia = driver == vk::DriverId::eNvidiaProprietary;
    const bool kosmickrisp = static_cast<u32>(driver) == 28;
    Shader::Profile p{};
    p.max_viewport_width = instance.GetMaxViewportWidth();
    p.max_viewport_height = instance.GetMaxViewportHeight();
    p.max_shared_memory_size = instance.MaxComputeSharedMemorySize();
    // SPIR-V keeps the major version in bits 16 to 23 and the minor in bits 8 to 15, so this is
    // 1.6.
    p.supported_spirv = 0x10600;
    p.subgroup_size = instance.SubgroupSize();
    p.sparse_page_shift = sparse_page_shift;
    p.support_int8 = instance.IsShaderInt8Supported();
    p.support_int16 = instance.IsShaderInt16Supported();
    p.support_int64 = instance.IsShaderInt64Supported();
    p.support_float16 = instance.IsShaderFloat16Supported();
    p.support_float64 = instance.IsShaderFloat64Supported();
    // Anything other than eNone counts as support, including devices that set 32-bit behaviour
    // apart but tie the 16-bit and 64-bit ones together.
    p.supports_denorm_behavior_independence =
        vk12.denormBehaviorIndependence != vk::ShaderFloatControlsIndependence::eNone;
    p.supports_rounding_mode_independence =
        vk12.roundingModeIndependence != vk::ShaderFloatControlsIndependence::eNone;
    p.support_fp16_denorm_preserve = vk12.shaderDenormPreserveFloat16;
    p.support_fp32_denorm_preserve = vk12.shaderDenormPreserveFloat32;
    p.support_fp64_denorm_preserve = vk12.shaderDenormPreserveFloat64;
    p.support_fp16_denorm_flush = vk12.shaderDenormFlushToZeroFloat16;
    p.support_fp32_denorm_flush = vk12.shaderDenormFlushToZeroFloat32;
    p.support_fp64_denorm_flush = vk12.shaderDenormFlushToZeroFloat64;
    p.support_fp16_round_to_zero = vk12.shaderRoundingModeRTZFloat16;
    p.support_fp32_round_to_zero = vk12.shaderRoundingModeRTZFloat32;
    p.support_fp64_round_to_zero = vk12.shaderRoundingModeRTZFloat64;
    p.support_fp16_signed_zero_inf_nan_preserve = vk12.shaderSignedZeroInfNanPreserveFloat16;
    p.support_fp32_signed_zero_inf_nan_preserve = vk12.shaderSignedZeroInfNanPreserveFloat32;
    p.support_fp64_signed_zero_inf_nan_preserve = vk12.shaderSignedZeroInfNanPreserveFloat64;
    p.supports_image_load_store_lod = instance.IsImageLoadStoreLodSupported();
    p.supports_native_cube_calc = instance.IsAmdGcnShaderSupported();
    p.supports_trinary_minmax = instance.IsAmdShaderTrinaryMinMaxSupported();
    p.supports_buffer_fp32_atomic_min_max = instance.IsShaderAtomicFloatBuffer32MinMaxSupported();
    p.supports_image_fp32_atomic_min_max = instance.IsShaderAtomicFloatImage32MinMaxSupported();
    p.supports_buffer_int64_atomics = instance.IsBufferInt64AtomicsSupported();
    p.supports_shared_int64_atomics = instance.IsSharedInt64AtomicsSupported();
    p.supports_workgroup_explicit_memory_layout =
        instance.IsWorkgroupMemoryExplicitLayoutSupported();
    p.supports_amd_shader_explicit_vertex_parameter =
        instance.IsAmdShaderExplicitVertexParameterSupported();
    p.supports_fragment_shader_barycentric = instance.IsFragmentShaderBarycentricSupported();
    p.supports_shader_subgroup_clock = instance.IsShaderSubgroupClockSupported();
    // Both conditions are needed: without barycentric support the flag stays off on this driver
    // too.
    p.needs_manual_interpolation = instance.IsFragmentShaderBarycentricSupported() && nvidia;
    p.needs_lds_barriers = nvidia || kosmickrisp;
    // Storage buffers can be bound at multiples of this alignment. A device that asks for 16 sets
    // the flag, one that is content with 4 does not.
    p.needs_buffer_offsets = instance.StorageMinAlignment() > 4;
    p.needs_unorm_fixup = kosmickrisp;
    p.needs_clip_distance_emulation = nvidia;
    p.supports_shader_stencil_export = instance.IsShaderStencilExportSupported();
    return p;
}

// Sets up in dependency order: settings global to the shader translator, the driver cache, the
// worker threads, then the warm-up, the save hooks and the ahead-of-time compilation. An option
// left unset falls back to the device, the title or a runtime setting.
PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_,
                             u32 sparse_page_shift, Options options)
    : instance{instance_}, scheduler{scheduler_},
      desc_heap{instance_, scheduler_.GetWorkSemaphore(), DescriptorHeapSizes, 1024},
      profile{MakeProfile(instance_, sparse_page_shift)},
      deferred{options.deferred.value_or(LazyPipelines())},
      mixed_samples{instance_.IsMixedAnySamplesSupported(),
                    instance_.IsMixedDepthSamplesSupported()} {
    // This and the two image switches below are globals of the translator, not members, so they
    // hold for the whole process and must be set before the first shader is translated.
    Shader::dynamic_buffer_stride = true;
    // What the device was created with, not what it reports: storage-image writes without a
    // format are enabled where offered, reads without one never are, so a module that declared
    // them would use a feature the device does not have.
    const vk::PhysicalDeviceFeatures features = instance.GetPhysicalDevice().getFeatures();
    const Options::FormatlessImages formatless = options.formatless_images.value_or(
        Options::FormatlessImages{false,
                                  static_cast<bool>(features.shaderStorageImageWriteWithoutFormat)});
    Shader::image_read_without_format = formatless.read;
    Shader::image_write_without_format = formatless.write;

    const Common::ElfInfo& title = *Common::Singleton<Common::ElfInfo>::Instance();
    // Decides whether shaders and pipelines are registered for later runs and whether a warm-up
    // takes place. Unless the options say otherwise, it follows whether a title has been loaded.
    persistent = options.persistent.value_or(title.initialized);
    driver_cache_path = options.driver_cache_path;
    // A path given in the options is used even when nothing else is persistent; the default path
    // is made up for persistent caches alone.
    if (driver_cache_path.empty() && persistent) {
        driver_cache_path = Common::FS::GetUserPath(Common::FS::PathType::CacheDir) /
                            (std::filesystem::path{title.GameSerial()}.filename().string() +
                             ".vkcache");
    }
    SetComputeShaderVariant(ComputeShaderVariantOf(profile));
    LOG_INFO(Render_Vulkan,
             "Compute shader LDS barriers for multi wave workgroups: {}, buffer memory barriers "
             "within split GCN waves: {}",
             profile.lds_barriers_multi_wave && profile.needs_lds_barriers,
             profile.wave_memory_barriers);

    const vk::PhysicalDeviceProperties props = instance.GetPhysicalDevice().getProperties();
    std::array<u8, 16> uuid{};
    std::memcpy(uuid.data(), props.pipelineCacheUUID.data(), uuid.size());
    const std::vector<u8> file = ReadDriverCacheFile(driver_cache_path);
    std::span<const u8> initial;
    std::error_code exists_error;
    // A file that exists but yields no bytes still goes through the acceptance step and its log
    // line, while a missing one is passed over silently. The error code keeps exists() from
    // throwing.
    if (!file.empty() || std::filesystem::exists(driver_cache_path, exists_error)) {
        initial = AcceptDriverCache(file, props.vendorID, props.deviceID, uuid);
        LOG_INFO(Render_Vulkan, "Vulkan driver cache: {} bytes accepted for this device",
                 initial.size());
    }
    // `initial` is a view that owns nothing, so `file` has to stay alive until the driver has read
    // the data in this call.
    auto created = instance.GetDevice().createPipelineCache(
        vk::PipelineCacheCreateInfo{{}, initial.size(), initial.data()});
    // The driver may refuse data that passed the acceptance step, and a second try without data
    // then costs just the stored cache. With no data in the first place a retry would be the same
    // call, so the failure goes straight to the assertion.
    if (created.result != vk::Result::eSuccess && !initial.empty()) {
        LOG_WARNING(Render_Vulkan, "Stored Vulkan cache rejected; starting a fresh cache");
        created = instance.GetDevice().createPipelineCache({});
    }
    ASSERT_MSG(created.result == vk::Result::eSuccess, "Failed to create pipeline cache: {}",
               vk::to_string(created.result));
    pipeline_cache = created.value;
    const u32 workers = CompileWorkerCount(std::thread::hardware_concurrency(), deferred);
    compiler = std::make_unique<PipelineCompiler>(workers, deferred);
    spec_translator = std::make_unique<SpecTranslator>(profile, options.spec_workers.value_or(4));
    // Read before the warm-up: the recipe stages it prepares are rebuilt from the game's files.
    game_dir = options.game_dir ? *options.game_dir : SettingText("game_dir");
    module_check = std::move(options.module_check);
    // Placed after the pipeline cache, both kinds of workers and the module check exist, so that
    // the warm-up can use them.
    if (persistent) {
        WarmUp();
    }
    LOG_INFO(Render_Vulkan, "Pipelines can be compiled by {} worker threads", workers);
    if (persistent && Storage::DataBase::Instance().IsOpened()) {
        // The hook holds a bare pointer to this object, and so does the checkpoint hook below; the
        // destructor must clear both before anything they use is gone.
        Storage::DataBase::Instance().SetBeforeClose([this] { SaveDriverCache(); });
    }
    Storage::SetDriverCacheCheckpoint([this] { return CheckpointDriverCache(); });
    // Last, once the warm-up has filled the program cache: shaders it reloaded are not compiled
    // again.
    const std::string precompile = options.shader_precompile ? *options.shader_precompile
                                                             : SettingText("shader_precompile");
    if (!precompile.empty()) {
        StartAotCompute(precompile.c_str(), game_dir.empty() ? nullptr : game_dir.c_str());
    }
}

PipelineCache::~PipelineCache() {
    // Running translations end first; their programs never reached the program cache.
    spec_translator.reset();
    // Neither hook may reach this object once it is gone.
    Storage::SetDriverCacheCheckpoint({});
    if (persistent) {
        Storage::DataBase::Instance().SetBeforeClose({});
    }
    // Saved while the Vulkan cache object is alive, and after the hooks are cleared, so no save
    // through them can start from here on.
    SaveDriverCache();
    aot.reset();
    // Workers stop before any pipeline they could be compiling goes away.
    compiler.reset();
    // Pipelines keep pointers to the Info of programs, so they go before the programs, which stay
    // in place until the members are destroyed.
    graphics_pipelines.clear();
    compute_pipelines.clear();
    const vk::Device device = instance.GetDevice();
    for (auto& [hash, program] : program_cache) {
        for (const Program::Module& module : program->modules) {
            // Entries left empty by InsertPermut have no module to destroy.
            if (module.module) {
                device.destroyShaderModule(module.module);
            }
        }
    }
    device.destroyPipelineCache(pipeline_cache);
}

// Takes the lock shared, so that other threads can look programs up while GetProgram adds them.
// The pointer survives growth of the map, which holds programs by unique_ptr. GetProgram itself
// searches without the lock and takes it for its writes, so it must not run beside another writer.
Program* PipelineCache::FindProgram(u64 hash) const {
    std::shared_lock lock{program_cache_mutex};
    const auto it = program_cache.find(hash);
    return it != program_cache.end() ? it->second.get() : nullptr;
}

// Records a failure and logs it the first time; a key already present returns early, so repeated
// work does not fill the log. Shaders, permutations and compute pipelines share this one set, each
// under its own kind of hash.
void PipelineCache::MarkFailed(u64 key, const char* what, std::string_view reason) {
    if (!failed_keys.insert(key).second) {
        return;
    }
    if (reason.empty()) {
        LOG_ERROR(Render_Vulkan, "{} {:#x} failed; its work is skipped", what, key);
    } else {
        LOG_ERROR(Render_Vulkan, "{} {:#x} failed: {}; its work is skipped", what, key, reason);
    }
}

// An empty answer means that the module is accepted, or that no check was installed.
std::string PipelineCache::JudgeModule(std::span<const u32> spv) const {
    return module_check ? module_check(spv) : std::string{};
}

// Translates guest code and emits it as a module. A null module is the sign of failure. Info,
// runtime info and bindings are passed by reference and may have changed by then, so GetProgram
// hands over a copy of the runtime info and restores the bindings itself.
vk::ShaderModule PipelineCache::CompileModule(Shader::Info& info,
                                              Shader::RuntimeInfo& runtime_info,
                                              std::span<const u32> code, size_t perm_idx,
                                              Shader::Backend::Bindings& binding) {
    const Common::Perf::ScopedTimer timer{Common::Perf::Counter::ShaderCompiles,
                                          Common::Perf::Counter::ShaderCompileNs};
    LOG_INFO(Render_Vulkan, "Compiling {} shader {:#x} {}", info.hw_stage, info.pgm_hash,
             perm_idx != 0 ? "(permutation)" : "");
    std::optional<Shader::IR::Program> program =
        Shader::TryTranslateProgram(code, pools, info, runtime_info, profile);
    if (!program) {
        return {};
    }
    return EmitModule(info, runtime_info, *program, perm_idx, binding);
}

// Starts from an already translated program and shares the emission with CompileModule. The Info
// and runtime info must be the ones that translation produced, which is why GetProgram takes both
// from the adopted translation.
vk::ShaderModule PipelineCache::CompileModuleIR(Shader::Info& info,
                                                Shader::RuntimeInfo& runtime_info,
                                                const Shader::IR::Program& program,
                                                size_t perm_idx,
                                                Shader::Backend::Bindings& binding) {
    const Common::Perf::ScopedTimer timer{Common::Perf::Counter::ShaderCompiles,
                                          Common::Perf::Counter::ShaderCompileNs};
    LOG_INFO(Render_Vulkan, "Compiling {} shader {:#x} {} (translated in parallel)", info.hw_stage,
             info.pgm_hash, perm_idx != 0 ? "(permutation)" : "");
    return EmitModule(info, runtime_info, program, perm_idx, binding);
}

// The last step of both compile paths. An exception or a rejected module ends as a null module
// with a logged reason, so callers have one kind of failure to handle.
vk::ShaderModule PipelineCache::EmitModule(Shader::Info& info, Shader::RuntimeInfo& runtime_info,
                                           const Shader::IR::Program& program, size_t perm_idx,
                                           Shader::Backend::Bindings& binding) {
    // The patch folder is made and a patch for this shader is looked for, so that one can be put
    // in place by name; the module is always made from the emitted words.
    GetShaderPatch(info.pgm_hash, info.hw_stage, perm_idx, "spv");
    vk::ShaderModule module{};
    try {
        const Shader::AssertThrowsScope scope;
        const std::vector<u32> spv =
            Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, binding);
        // Judged before the driver sees the words; a rejected module is neither created nor
        // registered.
        if (const std::string reason = JudgeModule(spv); !reason.empty()) {
            LOG_ERROR(Render_Vulkan, "Shader {:#x} ({}) makes an invalid module: {}",
                      info.pgm_hash, info.hw_stage, reason);
            return {};
        }
        module = CompileSPV(spv, instance.GetDevice());
        if (persistent) {
            // Registered after creation, so a module whose creation threw is not stored. The words
            // are copied because `spv` is const.
            RegisterShaderBinary(std::vector<u32>(spv), info.pgm_hash, perm_idx);
        }
    } catch (const std::exception& error) {
        LOG_ERROR(Render_Vulkan, "Shader {:#x} cannot be compiled: {}", info.pgm_hash,
                  error.what());
        return {};
    }
    SetObjectName(instance.GetDevice(), module, GetShaderName(info.hw_stage, info.pgm_hash,
                                                              perm_idx));
    return module;
}

std::optional<std::vector<u32>> PipelineCache::GetShaderPatch(u64 hash, Shader::HwStage stage,
                                                              size_t perm_idx,
                                                              std::string_view ext) {
    namespace fs = std::filesystem;
    if (!Common::FS::HasUserPath(Common::FS::PathType::ShaderDir)) {
        return std::nullopt;
    }
    const fs::path folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "patch";
    std::error_code error;
    // status() gives `none` when the query itself fails and `not_found` when there is no folder;
    // creation is tried in both cases. Its error is not acted on, since the search below then
    // finds no file.
    const fs::file_type type = fs::status(folder, error).type();
    if (type == fs::file_type::not_found || type == fs::file_type::none) {
        fs::create_directories(folder, error);
    }
    const fs::path file = folder / fmt::format("{}.{}", GetShaderName(stage, hash, perm_idx), ext);
    if (!fs::exists(file, error)) {
        return std::nullopt;
    }
    const Common::FS::IOFile patch{file, Common::FS::FileAccessMode::Read};
    if (!patch.IsOpen()) {
        return std::nullopt;
    }
    // Whole words are read and a remainder is dropped: a file of 10 bytes gives 2 words. The
    // second resize cuts the vector to what was really read.
    std::vector<u32> words(patch.GetSize() / 4);
    words.resize(patch.ReadSpan(std::span<u32>{words}));
    return words;
}

// Looks for a translation made ahead of need by a worker. Null means that the caller translates
// for itself, which is the answer for stages other than vertex and fragment, for a miss, for a job
// no worker has begun and for an unusable result.
std::shared_ptr<SpecTranslation> PipelineCache::TakeSpecTranslation(
    Shader::HwStage hw, const Shader::ShaderParams& params,
    const Shader::RuntimeInfo& runtime_info) {
    if (!spec_translator || (hw != Shader::HwStage::Fragment && hw != Shader::HwStage::Vertex)) {
        return nullptr;
    }
    SpecStats& stats = GetSpecStats();
    std::shared_ptr<SpecTranslation> taken =
        spec_translator->Take(SpecKey(params.hash, runtime_info));
    if (!taken) {
        stats.missed.fetch_add(1);
    } else if (taken->TryClaim(SpecTranslation::State::Queued, SpecTranslation::State::Taken)) {
        // Still waiting for a worker: translating here is no slower than waiting.
        stats.cancelled.fetch_add(1);
        taken.reset();
    } else {
        if (taken->GetState() == SpecTranslation::State::Running) {
            stats.waited.fetch_add(1);
        }
        // The job is running or finished. Waiting for it avoids doing a second time what a worker
        // has already begun.
        spec_translator->WaitDone(*taken);
        // The key is a hash, so equal keys do not prove equal inputs; the runtime info the job
        // began with is compared byte for byte. A difference merely costs a new translation, while
        // a false match would bring in a shader made for other state.
        const bool usable = taken->GetState() == SpecTranslation::State::Done && taken->ir &&
                            std::memcmp(&taken->initial_runtime_info, &runtime_info,
                                        sizeof(runtime_info)) == 0;
        if (!usable) {
            taken.reset();
        }
    }
    NoteSpec();
    return taken;
}

// Keeps the last runtime info of each stage together with its hash, so an unchanged stage pays for
// a comparison instead of a new hash. Failure keys and memo keys both go through here and thus
// agree on the value.
u64 PipelineCache::StageRuntimeInfoHash(Shader::SwStage sw,
                                        const Shader::RuntimeInfo& runtime_info) {
    HashedRuntimeInfo& hashed = hashed_runtime_infos[static_cast<u32>(sw)];
    if (!hashed.valid || !SameRuntimeInfo(hashed.info, runtime_info)) {
        CopyRuntimeInfo(hashed.info, runtime_info);
        hashed.hash = RuntimeInfoHash(runtime_info);
        hashed.valid = true;
    }
    return hashed.hash;
}

// Finds or makes the module for one stage of a work. An empty result means that the work must be
// skipped, and `bindings` is then as it was on entry. On success `bindings` has moved past this
// stage, so stages of one pipeline must be asked for in a fixed order: the starting numbers are
// part of what a permutation is matched by.
PipelineCache::Result PipelineCache::GetProgram(Shader::HwStage hw, Shader::SwStage sw,
                                                const Shader::ShaderParams& params,
                                                const Shader::RuntimeInfo& runtime_info,
                                                Shader::Backend::Bindings& bindings) {
    using Counter = Common::Perf::Counter;
    Common::Perf::Add(Counter::SpecCalls, 1);
    // Any program's Info is written below; none may be one the lookup memo relies on as it is.
    infos_retaken = false;
    Shader::RuntimeInfo& R = runtime_infos[static_cast<u32>(sw)];
    // The caller may pass the stored info itself, in which case there is nothing to copy. From
    // here on R is the input the keys are made from and is not changed.
    if (&runtime_info != &R) {
        CopyRuntimeInfo(R, runtime_info);
    }
    // The failure key hashes the whole runtime info. Every stage of every draw comes here, and
    // almost always nothing has failed: the hash is made only when there is a failure to find
    // or to record.
    const auto failure_key = [&] { return HashCombine(params.hash, StageRuntimeInfoHash(sw, R)); };
    // Testing for an empty set first avoids the hash in the common case.
    if (!failed_keys.empty() && failed_keys.contains(failure_key())) {
        return {nullptr, {}, 0};
    }
    const auto advance = [&](const Shader::Info& info) {
        bindings.unified += static_cast<u32>(info.buffers.size() + info.images.size() +
                                             info.samplers.size());
        bindings.buffer += static_cast<u32>(info.buffers.size());
    };

    // Tessellation stages have no memo; their key also leaves a failing permutation's failure to
    // the whole program.
    const bool use_memo = sw != Shader::SwStage::TessellationControl &&
                          sw != Shader::SwStage::TessellationEval;
    const bool spec_memo_on = Common::Perf::GetTuning().spec_memo.load(std::memory_order_relaxed);
    // The key a permutation is named by in the program's memo, the same for its writes and finds.
    const auto memo_key_of = [&](const Shader::Info& stage_info,
                                 const Shader::Backend::Bindings& stage_bindings) {
        return SpecializationKey(stage_info, StageRuntimeInfoHash(sw, R), stage_bindings);
    };

    // First sight of this code: the program and its permutation 0 are made together. A known
    // program goes on below.
    const auto it = program_cache.find(params.hash);
    if (it == program_cache.end()) {
        std::unique_ptr<Program> program;
        const Shader::Backend::Bindings start = bindings;
        // Compilation may alter the runtime info. Working on a copy keeps R as it came in, so a
        // failure is recorded under the key that the next lookup will ask for.
        Shader::RuntimeInfo copy = R;
        vk::ShaderModule module{};
        if (const auto adopted = TakeSpecTranslation(hw, params, R)) {
            // The translation read a copy of the user data; from here on the program views the
            // registers like every other.
            program = std::move(adopted->program);
            program->info.user_data = params.user_data;
            GetSpecStats().adopted.fetch_add(1);
            copy = adopted->runtime_info;
            module = CompileModuleIR(program->info, copy, *adopted->ir, 0, bindings);
        } else {
            program = std::make_unique<Program>(hw, sw, params);
            module = CompileModule(program->info, copy, params.code, 0, bindings);
        }
        if (!module) {
            bindings = start;
            MarkFailed(failure_key(), "Shader");
            return {nullptr, {}, 0};
        }
        // Descriptors are read from the flattened user data, which the translation sized. A
        // resource table that left guest memory since the translation costs this work only.
        if (!program->info.RefreshFlatBuf()) {
            bindings = start;
            return {nullptr, {}, 0};
        }
        // Specialised with the bindings from before the compilation. A later lookup also builds
        // its specialisation before moving the bindings on, so the two would not match if the
        // advanced numbers were stored.
        program->AddPermut(module, Shader::StageSpecialization(program->info, copy, profile,
                                                               start));
        // The memo names the first permutation for this work's key too, as it does every later
        // one: the pre-walker resolves a stage only through the memo, and draws that the
        // permutation serves from here on may never look the program up again.
        if (use_memo && spec_memo_on) {
            program->WriteMemo(memo_key_of(program->info, start), 0);
        }
        // A work whose descriptors cannot be served is refused; the program and its other
        // permutations stay for the next work.
        const bool refused = program->modules[0].spec.refused;
        NoteFetchShader(program->modules[0].spec);
        if (persistent) {
            RegisterShaderMeta(program->info, program->modules[0].spec,
                               HashCombine(params.hash, 0), 0);
        }
        const Shader::Info* info = &program->info;
        {
            std::unique_lock lock{program_cache_mutex};
            program_cache.emplace(params.hash, std::move(program));
        }
        if (refused) {
            bindings = start;
            return {nullptr, {}, 0};
        }
        return {info, module, HashCombine(params.hash, 0)};
    }

    Program& program = *it->second;
    Shader::Info& info = program.info;
    // The program is found by the hash of its code, so this work may bring other user data and the
    // same code at another address. Both are renewed before descriptors are read through the Info.
    info.user_data = params.user_data;
    info.pgm_base = reinterpret_cast<VAddr>(params.code.data());
    // The pre-walk may have flattened the user data and keyed the stage already.
    const AmdGpu::ScoutStage* scouted = ReusableScoutStage(sw, params, bindings, R);
    // The size must equal what the translation of this program laid out. Otherwise the pre-walk's
    // result is dropped along with its key, and the buffer and the key are made here instead.
    if (scouted != nullptr && scouted->flat_size == info.srt_info.flattened_bufsize_dw) {
        info.flattened_ud_buf.assign(scouted->flat, scouted->flat + scouted->flat_size);
    } else {
        scouted = nullptr;
        if (!info.RefreshFlatBuf()) {
            // This work's resource table is outside guest memory: it is skipped, the program
            // stays for the next work that points at guest memory.
            return {nullptr, {}, 0};
        }
    }
    Common::Perf::Add(Counter::SpecFlatDwords, info.flattened_ud_buf.size());

    // The common end of each hit on an existing permutation. A refused one gives an empty result
    // before the bindings are moved on, so the caller's numbering is not disturbed.
    const auto finish = [&](u32 index) -> Result {
        if (program.modules[index].spec.refused) {
            return {nullptr, {}, 0};
        }
        advance(info);
        NoteFetchShader(program.modules[index].spec);
        return {&info, program.modules[index].module, HashCombine(params.hash, index)};
    };
    // A pre-walked stage brings its key along; computing it again would repeat the hash.
    const auto key_of_stage = [&] {
        return scouted != nullptr ? scouted->memo_key : memo_key_of(info, bindings);
    };
    u64 memo_key = 0;
    bool write_memo = false;
    if (use_memo && spec_memo_on) {
        memo_key = key_of_stage();
        Common::Perf::Add(Counter::StageLastMemoChecks, 1);
        // The memo key leaves the vertex buffers out; their attributes are checked apart.
        const auto attributes_match = [&](u32 index) {
            return VertexAttributesMatch(info, R, program.modules[index].spec);
        };
        // The quickest check: the permutations this program was last resolved to, before the whole
        // ring is scanned. A key match alone is not accepted, as the attribute check has to agree
        // as well.
        if (const auto hit = program.last_stage_lookup.Find(memo_key, program.modules.size(),
                                                            attributes_match)) {
            Common::Perf::Add(Counter::StageLastMemoHits, 1);
            Common::Perf::Add(Counter::SpecMemoHits, 1);
            return finish(*hit);
        }
        // Relaxed loads and no sequence check are enough here, because the entries are written by
        // this same function. ReadMemo, which serves other threads, needs both.
        for (const Program::MemoEntry& entry : program.memo) {
            const u32 index = entry.perm_idx.load(std::memory_order_relaxed);
            if (entry.valid.load(std::memory_order_relaxed) &&
                entry.key.load(std::memory_order_relaxed) == memo_key &&
                index < program.modules.size() && attributes_match(index)) {
                Common::Perf::Add(Counter::SpecMemoHits, 1);
                program.last_stage_lookup.Remember(memo_key, index);
                return finish(index);
            }
        }
        Common::Perf::Add(Counter::SpecMemoMisses, 1);
        // Remembers that the key is missing, so that whichever permutation is found or made below
        // gets written under it.
        write_memo = true;
    }

    // The full comparison, slower than the memo but decisive. It also catches permutations whose
    // memo entries were overwritten, and renews the entry so that the next work with this key
    // stops at the memo.
    Shader::StageSpecialization spec(info, R, profile, bindings);
    for (u32 i = 0; i < program.modules.size(); ++i) {
        if (spec == program.modules[i].spec) {
            if (write_memo) {
                program.WriteMemo(memo_key, i);
            }
            return finish(i);
        }
    }

    // Tested after the search and before compiling. Nothing is entered as a failure, so later work
    // with other descriptors is judged anew.
    if (spec.refused) {
        return {nullptr, {}, 0};
    }
    // The program translated once, so a permutation that fails does so for its descriptors: the
    // failure is kept for those descriptors alone, and the program's other work goes on.
    if (use_memo && !write_memo) {
        memo_key = key_of_stage();
    }
    // Combines the program's failure key with the descriptors' key, so that a failure here does
    // not match the test at the top, which would shut out the whole program for this runtime info.
    const u64 permutation_failure = use_memo ? HashCombine(failure_key(), memo_key) : 0;
    if (use_memo && failed_keys.contains(permutation_failure)) {
        return {nullptr, {}, 0};
    }
    // A new permutation, translated from a fresh Info so that the program's stays as it is.
    const u32 perm_idx = static_cast<u32>(program.modules.size());
    Shader::Info fresh(hw, sw, params);
    Shader::RuntimeInfo copy = R;
    const Shader::Backend::Bindings start = bindings;
    const vk::ShaderModule module = CompileModule(fresh, copy, params.code, perm_idx, bindings);
    if (!module) {
        bindings = start;
        // Without a memo key the failure cannot be tied to descriptors, so a tessellation program
        // is marked as a whole for this runtime info.
        if (use_memo) {
            MarkFailed(permutation_failure, "Shader permutation");
        } else {
            MarkFailed(failure_key(), "Shader");
        }
        return {nullptr, {}, 0};
    }
    if (persistent) {
        // Has to come before the specialisation is moved into the program below.
        RegisterShaderMeta(info, spec, HashCombine(params.hash, perm_idx), perm_idx);
    }
    {
        // Adding may reallocate the list of modules, so readers on other threads are kept out.
        std::unique_lock lock{program_cache_mutex};
        program.AddPermut(module, std::move(spec));
    }
    // Written after the permutation is in the list. The other way round, a reader of the memo
    // could be given an index that does not exist yet.
    if (write_memo) {
        program.WriteMemo(memo_key, perm_idx);
    }
    NoteFetchShader(program.modules[perm_idx].spec);
    // Returns the program's Info and not `fresh`, which ends with this call while pipelines keep
    // the pointer. The hash is built as `finish` builds it, so later hits on this permutation lead
    // to the same pipeline.
    return {&info, module, HashCombine(params.hash, perm_idx)};
}

// Gives the pipeline for a dispatch, or null when the dispatch must be skipped. With deferred
// compilation the pipeline may be returned before it is compiled, so callers have to look at
// IsReady() and IsFailed() before using it.
ComputePipeline* PipelineCache::GetComputePipeline(const AmdGpu::ComputeProgram& cs_regs) {
    DrainAot();
    const Shader::ShaderParams params = AmdGpu::GetParams(cs_regs);
    const Shader::RuntimeInfo runtime_info = BuildComputeRuntimeInfoFrom(cs_regs);
    // Compute has a single stage, so its numbering starts afresh on each call.
    Shader::Backend::Bindings bindings{};
    const auto [info, module, perm_hash] =
        GetProgram(Shader::HwStage::Compute, Shader::SwStage::Compute, params, runtime_info,
                   bindings);
    if (!module) {
        return nullptr;
    }
    // The hash covers the code and the permutation index, so dispatches that resolve to the same
    // permutation share one pipeline.
    compute_key = ComputePipelineKey{perm_hash};
    if (const auto it = compute_pipelines.find(compute_key); it != compute_pipelines.end()) {
        return it->second.get();
    }
    // A pipeline can fail although its module was made, and that failure is kept under the
    // permutation's hash. Testing it here avoids building the object again on each dispatch.
    if (failed_keys.contains(perm_hash)) {
        return nullptr;
    }
    if (aot) {
        aot->NoteMiss(params.hash);
    }
    LOG_INFO(Render_Vulkan, "Compiling compute pipeline {:#x}", perm_hash);
    const u64 start = Common::Perf::NowNs();
    // Built whole before it enters the map, so the map never holds an empty entry.
    std::unique_ptr<ComputePipeline> pipeline;
    {
        const Shader::AssertThrowsScope scope;
        // The constructor may throw. The text of the exception becomes the logged reason, and the
        // dispatch is given up without ending the program.
        try {
            pipeline = std::make_unique<ComputePipeline>(
                instance, scheduler, desc_heap, profile, pipeline_cache, compute_key, *info,
                module, ComputePipeline::SerializationSupport{}, false, deferred);
        } catch (const std::exception& error) {
            MarkFailed(perm_hash, "Compute pipeline", error.what());
            return nullptr;
        }
    }
    // Taken before ownership moves to the map; the object stays where it is, so the pointer
    // remains good.
    ComputePipeline* const result = pipeline.get();
    compute_pipelines.emplace(compute_key, std::move(pipeline));
    num_new_pipelines.fetch_add(1);
    if (persistent) {
        RegisterPipelineData(compute_key, ComputePipeline::SerializationSupport{});
    }
    // Queued after the map owns the pipeline, so the job works on an object that lasts. The
    // destructor stops the workers before it clears the map for the same reason.
    if (deferred) {
        CompileAsync(result);
    }
    // Covers what this thread spent on building the pipeline; when compilation is deferred, the
    // time of the worker is not in it.
    Common::Perf::Add(Common::Perf::Counter::PipelineStallNs, Common::Perf::NowNs() - start);
    return result;
}

} // namespace Vulkan
