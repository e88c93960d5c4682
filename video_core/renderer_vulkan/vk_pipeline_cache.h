#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <emmintrin.h>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>

#include "common/archive.h"
#include "common/perf.h"
#include "common/perf_tuning.h"
#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/vk_aot_compute.h"
#include "video_core/amdgpu/scout.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_key.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_compiler.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_runtime_info.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_specialization.h"
#include "video_core/renderer_vulkan/vk_translate_ahead.h"

namespace AmdGpu {
class Liverpool;
}

namespace Vulkan {

// Copies `count` words between buffers that do not overlap. A stage's flat user data is copied
// for every draw and is mostly 4 to 16 words: those are copied in line, as 16-byte pieces that
// may overlap one another, rather than through a call.
[[gnu::always_inline]] inline void CopyFlatWords(u32* to, const u32* from, u32 count) {
    const auto piece = [&](u32 word) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + word),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + word)));
    };
    if (count - 4 <= 12) {
        piece(0);
        piece(count - 4);
        if (count > 8) {
            piece(4);
            piece(count - 8);
        }
        return;
    }
    if (count != 0) {
        std::memcpy(to, from, size_t{count} * sizeof(u32));
    }
}

// Makes `buffer` a copy of a pre-walk record's flat user data. The buffer mostly has the record's
// size already: copied in place then, without the vector's reallocation checks.
[[gnu::always_inline]] inline void CopyFlat(std::vector<u32>& buffer, const u32* flat, u32 count) {
    if (buffer.size() == count) {
        CopyFlatWords(buffer.data(), flat, count);
    } else {
        buffer.assign(flat, flat + count);
    }
}

class Instance;
class Scheduler;

// The last memo-ring hit of a program: the key it resolved and its permutation.
struct LastStageLookup {
    u64 saved_key{};
    u32 index{};
    bool valid{};

    template <typename Predicate>
    std::optional<u32> Find(u64 key, size_t num_permutations, Predicate&& predicate) const {
        if (valid && saved_key == key && index < num_permutations && predicate(index)) {
            return index;
        }
        return std::nullopt;
    }
    void Remember(u64 key, u32 perm_index) {
        saved_key = key;
        index = perm_index;
        valid = true;
    }
};

// One guest shader, translated once, with one module per specialisation. The Info is shared by
// all permutations and re-pointed at the stage of every lookup.
struct Program {
    static constexpr size_t MaxPermutations = 8;
    static constexpr size_t NumMemoEntries = 16;

    struct Module {
        vk::ShaderModule module{};
        Shader::StageSpecialization spec;
    };
    using ModuleList = boost::container::small_vector<Module, MaxPermutations>;

    struct MemoEntry {
        std::atomic<u32> seq{};
        std::atomic<u32> perm_idx{};
        std::atomic<u64> key{};
        std::atomic<bool> valid{};
    };

    Program(Shader::HwStage hw_stage, Shader::SwStage sw_stage, const Shader::ShaderParams& params)
        : info{hw_stage, sw_stage, params} {}

    void AddPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec) {
        modules.push_back(Module{module, std::move(spec)});
    }
    void InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec, size_t index);
    // Single writer (the command-processor thread).
    void WriteMemo(u64 key, u32 perm_idx);
    // Lock-free reader for other threads; skips entries being rewritten.
    bool ReadMemo(u64 key, u32& perm_idx) const;

    Shader::Info info;
    std::array<u32, 16> replay_user_data{};
    ModuleList modules;
    LastStageLookup last_stage_lookup;
    std::array<MemoEntry, NumMemoEntries> memo;
    std::atomic<u32> memo_next{};
};

// What a kept pre-walked stage is found by, packed so that a draw's stage is matched with two
// compares: its program's address and settings as the registers hold them, the bindings it
// starts at, the draw's offsets and the hardware stage.
struct ScoutPreparedMatch {
    std::array<u32, 4> program_head;
    u32 start_unified;
    u32 start_buffer;
    u32 offsets;
    u32 hw_stage;
};
static_assert(sizeof(ScoutPreparedMatch) == 32);
static_assert(offsetof(AmdGpu::ShaderProgram, user_data) == 16);

// A pre-walked stage as a later draw may take it: the user data it was prepared from and the
// stage; what else it was prepared from is its match.
struct ScoutPreparedStage {
    std::array<u32, 16> user_data;
    // Its permutation reads no vertex attributes, so it suits other user data of the same key.
    bool attribute_free;
    u64 runtime_info_hash;
    // The draw record's stage, in the arena's submission, which outlives the entry.
    const AmdGpu::ScoutStage* stage;
    // Which of the stages' key words its memo key was made of with `runtime_info_hash`: a stage
    // of other user data that gives the same words has the same key.
    u8 key_words;
};
// The last few prepared stages of one logical stage, the newest at `next - 1`, their matches and
// a fold of each one's user data side by side, and their key words, which entries of the same
// words share: user data that feed no key word leave them as they were, and no entry copies them
// then. Beside each words, the user-data bits they were read from, when their program's key
// reads the user data alone. The entries fill from the first on, so the first `count` are kept.
struct ScoutPreparedStages {
    static constexpr u32 Size = 4;
    static_assert((Size & (Size - 1)) == 0);
    alignas(64) std::array<ScoutPreparedMatch, Size> matches;
    // Entries whose fold differs from that of a draw's user data hold other user data.
    alignas(16) std::array<u32, Size> user_data_folds;
    std::array<ScoutPreparedStage, Size> entries;
    std::array<SpecializationWords, Size> key_words;
    std::array<SpecializationUserDataMask, Size> key_masks;
    std::array<bool, Size> key_masked{};
    u32 count{};
    u32 next{};
    // Stages kept in a row with none taken whole since, and of those passed over (KeepPrepared).
    u32 unshared_keeps{};
    u32 passed_over{};
};

// Turns the register state of draws and dispatches into pipelines: programs and their
// permutations, module compilation, and pipelines compiled at once or by the workers. The
// pre-walker reports each draw it reads ahead to it, and new shaders seen there are translated
// speculatively.
class PipelineCache final : public AmdGpu::ScoutClient {
public:
    // Program info, module and permutation hash of one looked-up stage; a null module when the
    // shader could not be translated or compiled.
    using Result = std::tuple<const Shader::Info*, vk::ShaderModule, u64>;

    struct Options {
        // Compile new pipelines on the workers; LazyPipelines() when not given.
        std::optional<bool> deferred;
        // The title's ".vkcache" file; when empty, the one beside the title's cache folder
        // when persistent, otherwise none (the driver cache starts empty and is not saved).
        std::filesystem::path driver_cache_path;
        // Keep translated stages and pipeline keys in the blob store and reload them at start;
        // by default when the running title is known.
        std::optional<bool> persistent;
        // The setting `shader_precompile` ("auto", an index path, or empty for off) and the
        // game folder the index's packs lie in; when not given, the runtime program's settings
        // `shader_precompile` and `game_dir`.
        std::optional<std::string> shader_precompile;
        std::optional<std::string> game_dir;
        // Speculative translation workers, 4 when not given; with none, requests wait in the
        // queue until the owner runs the translator's worker body itself.
        std::optional<u32> spec_workers;
        // Whether the device reads and writes storage images without a declared format; its
        // own features when not given. Stored modules that declare either are refused without.
        struct FormatlessImages {
            bool read;
            bool write;
        };
        std::optional<FormatlessImages> formatless_images;
        // Judges every module made for the driver before the driver sees it; an answer that is
        // not empty is the reason it is refused, and its shader then counts as failed. The
        // product passes none: the cost of judging buys nothing once the emitter is right.
        ModuleCheck module_check;
    };

    PipelineCache(const Instance& instance, Scheduler& scheduler, u32 sparse_page_shift,
                  Options options = {});
    ~PipelineCache() override;
    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    const Shader::Profile& GetProfile() const {
        return profile;
    }
    u32 NewPipelineCount() const {
        return num_new_pipelines.load();
    }
    // Whether ahead-of-time workers are still compiling.
    bool AotRunning() const {
        return aot && aot->running.load() != 0;
    }
    // Pipelines the warm-up reloaded from the blob store.
    u32 PreloadedPipelineCount() const {
        return num_preloaded;
    }

    // Rewrites the driver cache file atomically when the driver's data changed; true when the
    // file now holds the current data.
    bool CheckpointDriverCache();
    // Writes the driver cache file once, after the compile workers finished.
    void SaveDriverCache();
    PipelineCompiler& Compiler() {
        return *compiler;
    }

    Program* FindProgram(u64 hash) const;

    // The command processor whose pre-walk records the draw lookups consult.
    void SetCommandProcessor(const AmdGpu::Liverpool* liverpool);
    // Where the pre-walk record of the draw being executed is published; null for none.
    // SetCommandProcessor points it at the command processor's. Without the counts of
    // SetDrawCounters every stage taken over is checked against the registers again.
    void SetScoutDrawSource(const AmdGpu::ScoutDraw* const* source) {
        current_scout_draw = source;
        lookup_memo.valid = false;
    }
    // What the command processor counts about the register file its draws are looked up with,
    // so that a lookup can tell what cannot have changed since the one before. Any pointer null
    // means none is known. SetCommandProcessor points them at the command processor's.
    struct DrawCounters {
        // The register file the counts describe; lookups with another one are not helped.
        const AmdGpu::Regs* regs{};
        // Shader-register write packets so far: while it stays, no program or user-data
        // register has changed.
        const u64* sh_reg_writes{};
        // The sequence number of the pre-walked submission being executed, 0 without one:
        // records live in pooled storage, so a record's address names one record only together
        // with its walk's sequence number. The command processor's own copy, on its thread's
        // line: the submission's shares a line with what the walker writes for every draw.
        const u64* scout_submission_seq{};
        // Context and user-configuration register changes so far.
        const u64* context_changes{};
    };
    void SetDrawCounters(const DrawCounters& counters) {
        draw_counters = counters;
        // A record is trusted by its address only together with its walk.
        if (counters.scout_submission_seq == nullptr) {
            draw_counters.sh_reg_writes = nullptr;
        }
        lookup_memo.valid = false;
        for (GraphicsKeySlot& slot : graphics_key_slots) {
            slot.taken_stages.fill({});
            slot.key.ForgetContextCount();
        }
        // The entries were made under the old counts, which a new source may give again.
        for (PreparedStageSlots& slots : *prepared_stages) {
            slots = {};
        }
    }

    // Pre-walk thread: prepares what it can of the draw's stages and queues the translation of
    // fragment and vertex shaders that were never translated.
    void ScoutDraw(const AmdGpu::Regs& regs, AmdGpu::ScoutDraw& draw,
                   AmdGpu::ScoutArena& arena) override;
    void RequestSpecTranslation(Shader::HwStage hw, Shader::SwStage sw,
                                const Shader::ShaderParams& params,
                                const Shader::RuntimeInfo& runtime_info);
    SpecTranslator* GetSpecTranslator() {
        return spec_translator.get();
    }
    // Pre-walk thread: the permutation the program's memo already names for the stage's key,
    // when its vertex attributes still suit it; marks the record resolved. True when that
    // permutation reads no vertex attributes, so that it suits any user data of the same key.
    bool ResolvePermutation(const Program& program, const ScoutInfo& view,
                            const Shader::RuntimeInfo& runtime_info,
                            AmdGpu::ScoutStage& record) const;

    // The pre-walk record the last stage refresh took over for the stage of `info`, or null.
    // In line: a fast-draw capture asks for its pixel stage on every full draw.
    const AmdGpu::ScoutStage* TakenScoutStage(const Shader::Info& info) const {
        for (size_t i = 0; i < taken_scout_infos.size(); ++i) {
            if (taken_scout_infos[i] == &info) {
                return taken_scout_stages[i];
            }
        }
        return nullptr;
    }
    // The same for the stage of `slot`, where a refresh puts the record it took for that stage.
    const AmdGpu::ScoutStage* TakenScoutStageAt(u32 slot, const Shader::Info& info) const {
        return taken_scout_infos[slot] == &info ? taken_scout_stages[slot] : nullptr;
    }
    // Whatever writes the user data, program base or flat user data of a graphics program's
    // Info other than a lookup says so, before or as it writes: a lookup the lookup memo serves
    // points them at its stages again only then, since nothing else moves them.
    void NoteStageInfosWritten() {
        infos_retaken = false;
    }
    // A draw that reuses the last pipeline with stages prepared from the pre-walk notes them:
    // SetTakenScout empties the table first, AddTakenScout adds one more stage.
    void SetTakenScout(u32 slot, const Shader::Info* info, const AmdGpu::ScoutStage* stage) {
        taken_scout_infos.fill(nullptr);
        AddTakenScout(slot, info, stage);
    }
    void AddTakenScout(u32 slot, const Shader::Info* info, const AmdGpu::ScoutStage* stage) {
        // The table no longer tells which stages the last refresh took.
        lookup_memo.valid = false;
        if (info != nullptr && stage != nullptr && slot < taken_scout_infos.size()) {
            taken_scout_infos[slot] = info;
            taken_scout_stages[slot] = stage;
        }
    }

    // The pipeline of a dispatch with these compute program registers; null when its shader or
    // pipeline failed, which the caller answers by skipping the dispatch.
    ComputePipeline* GetComputePipeline(const AmdGpu::ComputeProgram& cs_regs);

    // The pipeline of a draw with this register file; null when a stage cannot be prepared, its
    // shader failed or its pipeline could not be made, which the caller answers by skipping the
    // draw. In deferred mode the pipeline may not be ready yet (`IsReady`).
    // `params` is taken by value: eight bytes travel in a register, while a reference would make
    // the lookup load them whole right after the caller stored them field by field.
    // A lookup the lookup memo serves is made in line, without a call's frame.
    const GraphicsPipeline* GetGraphicsPipeline(const AmdGpu::Regs& regs_,
                                                DrawIndirectParams params = {}) {
        regs = &regs_;
        draw_indirect_params = params;
        if (!LookupMemoStands()) [[unlikely]] {
            return RefreshAndFindGraphicsPipeline();
        }
        if (lookup_memo.draw != CurrentScoutDraw() ||
            lookup_memo.sh_reg_writes != *draw_counters.sh_reg_writes) {
            if (!RetakeMovedUserData()) {
                return RefreshAndFindGraphicsPipeline();
            }
        } else if (!infos_retaken) [[unlikely]] {
            RetakeRememberedStages();
        }
        // The key memo is on, or the lookup memo would not hold.
        const GraphicsKeySlot& slot = *graphics_key_slot;
        if (slot.pipeline != nullptr && slot.key.Generation() == slot.pipeline_generation)
            [[likely]] {
            CountTakenStages(lookup_memo.taken, 1);
            return slot.pipeline;
        }
        return FindRememberedGraphicsPipeline();
    }
    const GraphicsPipelineKey& GetGraphicsKey() const {
        return graphics_key_slot->key.Get();
    }

    Result GetProgram(Shader::HwStage hw, Shader::SwStage sw, const Shader::ShaderParams& params,
                      const Shader::RuntimeInfo& runtime_info, Shader::Backend::Bindings& bindings);

    void CompileAsync(Pipeline* pipeline) {
        compiler->CompileAsync(pipeline);
    }
    bool CompileNowIfQueued(const Pipeline* pipeline) {
        return compiler->CompileNowIfQueued(pipeline);
    }
    void PrioritizeCompile(const Pipeline* pipeline) {
        compiler->PrioritizeCompile(pipeline);
    }

    static std::string GetShaderName(Shader::HwStage stage, u64 hash,
                                     std::optional<u64> perm_index = {}) {
        return Vulkan::GetShaderName(stage, hash, perm_index);
    }
    // The words of the patch file of a shader permutation with the extension `ext`, in the
    // folder "patch" of the shader folder (made when missing); nothing when there is no such file
    // or no shader folder is known. A file's trailing bytes past a whole word are not read.
    static std::optional<std::vector<u32>> GetShaderPatch(u64 hash, Shader::HwStage stage,
                                                          size_t perm_idx, std::string_view ext);

private:
    friend class AotCompute;

    // Starts compiling the indexed compute shaders in the background.
    void StartAotCompute(const char* value, const char* game_dir);
    // Adopts up to 16 finished background pipelines.
    void DrainAot();

    // The metadata records that loaded each stage of this warm-up, so that a second record for
    // a filled slot is told apart from the same record seen again.
    struct PreloadIdentity {
        tsl::robin_map<u64, std::vector<u8>> records;

        void Remember(u64 stage_hash, const std::vector<u8>& bytes) {
            records.try_emplace(stage_hash, bytes);
        }
        bool Matches(u64 stage_hash, const std::vector<u8>& bytes) const {
            const auto it = records.find(stage_hash);
            return it != records.end() && it->second == bytes;
        }
        void Clear() {
            records.clear();
        }
    };

    // Reloads the pipelines of earlier runs from the blob store.
    void WarmUp();
    void LoadKeyRecord(std::vector<u8>&& bytes, u32& entries, u32& accepted, u64 start_ns,
                       u64& progress_ns);
    bool LoadGraphicsPipeline(Serialization::Archive& ar);
    bool LoadComputePipeline(Serialization::Archive& ar);
    // Makes sure every stage the pipeline library describes has its SPIR-V, rebuilding missing
    // ones from the game files on threads of its own; returns when they are done.
    void PrepareRecipeStages();
    bool LoadCachedPipelineStage(u64 stage_hash, u64 stage);
    bool LoadPipelineStage(Serialization::Archive& ar, u64 stage, u64 stage_hash);
    void UseStage(u64 stage, Program& program, u64 perm_idx);
    // Translates and compiles one module; null when the shader cannot be translated.
    vk::ShaderModule CompileModule(Shader::Info& info, Shader::RuntimeInfo& runtime_info,
                                   std::span<const u32> code, size_t perm_idx,
                                   Shader::Backend::Bindings& binding);
    // Emits and compiles a module from IR translated before, on a translation worker.
    vk::ShaderModule CompileModuleIR(Shader::Info& info, Shader::RuntimeInfo& runtime_info,
                                     const Shader::IR::Program& program, size_t perm_idx,
                                     Shader::Backend::Bindings& binding);
    // The emission and module creation both paths share.
    vk::ShaderModule EmitModule(Shader::Info& info, Shader::RuntimeInfo& runtime_info,
                                const Shader::IR::Program& program, size_t perm_idx,
                                Shader::Backend::Bindings& binding);
    // The speculative translation of a stage that missed the program cache, when one was made
    // for this very runtime info and succeeded.
    std::shared_ptr<SpecTranslation> TakeSpecTranslation(Shader::HwStage hw,
                                                         const Shader::ShaderParams& params,
                                                         const Shader::RuntimeInfo& runtime_info);
    // Whether the pre-walk stage can stand for this stage of the current draw; when it can, its
    // program and permutation are taken and the stage is prepared.
    // The pre-walk record of the draw being executed, or null.
    const AmdGpu::ScoutDraw* CurrentScoutDraw() const {
        return current_scout_draw != nullptr ? *current_scout_draw : nullptr;
    }
    // The first stage record of the draw for logical stage `sw`, or null.
    static const AmdGpu::ScoutStage* ScoutStageFor(const AmdGpu::ScoutDraw& draw,
                                                   Shader::SwStage sw);
    // The pre-walk record of stage `sw` whose flattened user data and memo key a lookup may use:
    // made for this code, these user data, these start bindings and this runtime info.
    const AmdGpu::ScoutStage* ReusableScoutStage(Shader::SwStage sw,
                                                 const Shader::ShaderParams& params,
                                                 const Shader::Backend::Bindings& bindings,
                                                 const Shader::RuntimeInfo& runtime_info) const;
    bool TakeScoutedStage(GraphicsStageEntries& key, Shader::HwStage hw, Shader::SwStage sw,
                          const AmdGpu::ShaderProgram& program);
    // The stage record a slot took over last, and what it was found to match the registers
    // under. Records are written before they are published and never after, so while the draw's
    // record is the same one of the same walk, the record is still the draw's first of its
    // stage, valid and resolved, with the same program hash and permutation; while no shader
    // register was written either, it still matches the program base and user data: they need
    // no second look. A register file reset writes no shader register but zeroes the program
    // addresses, so no stage reaches the memo until a shader register write sets one again.
    // A null `draw` remembers nothing.
    struct TakenStageMemo {
        const AmdGpu::ScoutDraw* draw{};
        const AmdGpu::ScoutStage* record{};
        u64 submission_seq{};
        u64 sh_reg_writes{};
        // The stage's entry in the key, from the record's program hash and permutation.
        u64 stage_hash{};
        // What the take found in the record's program: its Info, the permutation's module, the
        // bindings its stage takes and whether its flattened user data are its first user-data
        // words. A program's Info keeps what its translation made of it, and its permutations
        // are only added to, so these stand as long as the record does. Null `info` when the
        // permutation has a fetch shader, which is read from the program every time.
        Shader::Info* info{};
        vk::ShaderModule module{};
        u32 unified_bindings{};
        u32 buffer_bindings{};
        bool flat_is_user_data{};
    };
    // The draw's pre-walk record and the counts of the stage refresh under way, read once for
    // all its stages; a null `draw` when no stage is taken over (none, or `scout_fast` off).
    struct TakeSource {
        const AmdGpu::ScoutDraw* draw{};
        bool counted{};
        u64 sh_reg_writes{};
        u64 submission_seq{};
        // Stages taken over so far, and which logical stages they were, by bit.
        u32 taken{};
        u32 stages{};
        // Whether a present stage was prepared through its program instead.
        bool missed{};
    };
    // What the last stage refresh was made from when it took every present stage over from the
    // pre-walk, under counts that describe its register file. While the register file, its draw
    // record, the walk and the counts of shader-register writes and of context and
    // user-configuration register changes are all as they were, a refresh would take the same
    // records and store the same key bytes: the key, `infos`, `modules`, the runtime infos and
    // the table of taken stages stand. Only the programs' Infos may need pointing at the stages
    // again, when a program lookup or a draw in between noted that it wrote them
    // (NoteStageInfosWritten). The indirect draw parameters are not among its inputs: a taken
    // stage's runtime info is its record's.
    struct LookupMemo {
        // One taken stage: the program's Info, its program registers and its record. Found when
        // the memo is made, so that a lookup it serves only copies.
        struct Retake {
            Shader::Info* info;
            const AmdGpu::ShaderProgram* program;
            const AmdGpu::ScoutStage* record;
            // Whether the flattened user data are the first user-data words (TakeRecordUserData),
            // which a record of the same program and flat size keeps.
            bool flat_is_user_data;
        };
        const AmdGpu::Regs* regs{};
        const AmdGpu::ScoutDraw* draw{};
        // The key slot of the last refresh, made or not.
        const void* slot{};
        u64 submission_seq{};
        u64 sh_reg_writes{};
        u64 context_changes{};
        u32 taken{};
        u32 num_retakes{};
        bool valid{};
        // Whether the stages taken are every stage the draw has, its pixel stage among them, and
        // none fetches vertices: a draw whose records differ only in what the user data feed
        // may then be served by RetakeMovedUserData.
        bool all_stages{};
        std::array<Retake, 6> retakes{};
    };
    // Whether the lookup of the draw being looked up may stand on the last refresh, so far as
    // the register file, the walk and the count of context and user-configuration register
    // changes tell: the lookup memo then holds when the draw's record and the count of
    // shader-register writes are its own too, and RetakeMovedUserData may serve the draw when
    // they are not. Both switches the refresh would take stages and reuse the pipeline under are
    // asked again: a refresh under others need not give what the last one did.
    bool LookupMemoStands() const {
        const LookupMemo& memo = lookup_memo;
        if (!memo.valid || memo.regs != regs ||
            !Common::Perf::g_tuning.scout_fast.load(std::memory_order_relaxed) ||
            !Common::Perf::g_tuning.pipeline_key_memo.load(std::memory_order_relaxed)) {
            return false;
        }
        // Set with the memo and kept until the counts change, which forgets it.
        return memo.context_changes == *draw_counters.context_changes &&
               memo.submission_seq == *draw_counters.scout_submission_seq;
    }
    // A draw whose shader registers were written since the lookup memo was made, or whose
    // record is another, while the memo stands (LookupMemoStands), and whose every remembered
    // stage has a record of the same program at the same address, with the same permutation and
    // start bindings, whose user data match the registers: a refresh would take these records,
    // store the same key bytes and choose the same slot. Takes them as a refresh would and
    // returns true; false, with nothing changed, when the refresh must be made.
    [[gnu::noinline]] bool RetakeMovedUserData();
    // Points the Infos of the remembered stages at the draw's stages again.
    [[gnu::noinline]] void RetakeRememberedStages() {
        infos_retaken = true;
        const LookupMemo& memo = lookup_memo;
        for (u32 i = 0; i < memo.num_retakes; ++i) {
            const LookupMemo::Retake& stage = memo.retakes[i];
            Shader::Info& info = *stage.info;
            info.user_data = stage.program->user_data;
            info.pgm_base = u64{stage.program->address} << 8;
            CopyFlat(info.flattened_ud_buf, stage.record->flat, stage.record->flat_size);
        }
    }
    // Counts the stages a lookup took over from the pre-walk, and a pipeline found by the key
    // memo, with one look for the thread's counters.
    [[gnu::always_inline]] static void CountTakenStages(u32 taken, u32 key_memo_hits) {
        using Counter = Common::Perf::Counter;
        Common::Perf::ThreadCounters* const owned = Common::Perf::local_counters.owned;
        if (owned == nullptr) [[unlikely]] {
            Common::Perf::Add(Counter::SpecCalls, taken);
            Common::Perf::Add(Counter::ScoutFast, taken);
            Common::Perf::Add(Counter::PipelineKeyMemoHits, key_memo_hits);
            return;
        }
        // Only the owning thread writes its block, as in Add.
        auto& spec_calls = owned->values[static_cast<u32>(Counter::SpecCalls)];
        auto& scout_fast = owned->values[static_cast<u32>(Counter::ScoutFast)];
        auto& key_memo = owned->values[static_cast<u32>(Counter::PipelineKeyMemoHits)];
        spec_calls.store(spec_calls.load(std::memory_order_relaxed) + taken,
                         std::memory_order_relaxed);
        scout_fast.store(scout_fast.load(std::memory_order_relaxed) + taken,
                         std::memory_order_relaxed);
        key_memo.store(key_memo.load(std::memory_order_relaxed) + key_memo_hits,
                       std::memory_order_relaxed);
    }
    // A lookup the memo serves whose key has no pipeline at hand; out of the memo's line.
    [[gnu::noinline]] const GraphicsPipeline* FindRememberedGraphicsPipeline();
    // Copies the runtime infos of the stages taken over from the pre-walk or served by a
    // prepared-stage entry into `runtime_infos`; called before anything reads them.
    void TakePendingRuntimeInfos();
    void MarkFailed(u64 key, const char* what, std::string_view reason = {});
    // Why the module check refuses these words; empty when it accepts them or there is none.
    std::string JudgeModule(std::span<const u32> spv) const;
    // RuntimeInfoHash of the stage's runtime info, hashed again only when it differs from the
    // one the stage hashed last: draws in a row mostly give a stage the same runtime info.
    u64 StageRuntimeInfoHash(Shader::SwStage sw, const Shader::RuntimeInfo& runtime_info);
    // The fetch shader of the draw's vertex stage is the chosen permutation's.
    void NoteFetchShader(const Shader::StageSpecialization& spec) {
        if (spec.fetch_shader_data.size != 0) {
            fetch_shader = &spec.fetch_shader_data;
        }
    }

    // Whether a stage of the current draw could be prepared.
    enum class StageState { Ready, Absent, Failed };

    // The counts that move when guest memory may have been written.
    struct MemoryCounts {
        u64 epoch{};
        u64 host_write_gen{};
    };
    static MemoryCounts CurrentMemoryCounts() {
        return {VideoCore::g_upload_epoch.load(std::memory_order_acquire),
                VideoCore::g_host_write_gen.load(std::memory_order_acquire)};
    }
    // A stage prepared through its program (not taken over from the pre-walk), what it was made
    // from and what it gave, so that a draw that changes only what the stage's permutation does
    // not depend on (mostly the address in a buffer or image descriptor) prepares it again
    // without building its runtime info, hashing its specialisation key or searching the
    // program's permutations. An entry serves a draw of the counted register file when
    //  - its count of context and user-configuration register changes is the same: every
    //    register the runtime info is built from besides the program's own is one of those, and
    //    so are the colour registers its colour buffers come from;
    //  - the program's address and settings registers, the indirect draw parameters and the
    //    bindings the stage starts at are the same;
    //  - no guest memory was written since (the shader parameter memo's counts): the code has the
    //    same hash and length, and the program map, which never drops a program, the same program;
    //  - no key failed since, and the permutation still holds its module;
    //  - the words the specialisation key hashes besides the runtime info are the same, compared
    //    one by one; for a stage without a fetch shader they come from the flat user data and the
    //    program base alone, so the same flat user data implies them;
    //  - and, for a vertex stage, the vertex buffers still suit the permutation.
    // The runtime info then has the same bytes, so the key has the same hash and the lookup would
    // find the same permutation. Only fragment and vertex stages are kept: hull, local and
    // geometry stages, whose runtime info reads the tessellation constants or guest code, are
    // not, nor are the tessellation stages, which the lookup itself keeps no memo for.
    // What an entry was made from of the registers, the lookup and guest memory, in words that
    // are compared all at once.
    struct PreparedInputs {
        std::array<u64, 2> program_words; // the program's address and settings registers
        u64 context_changes;
        MemoryCounts memory;
        u64 num_failed_keys;
        u64 indirect; // the vertex and instance user-data offsets
        u64 start;    // the bindings the stage starts at
        u64 hw_stage;

        bool operator==(const PreparedInputs& other) const {
            static_assert(sizeof(PreparedInputs) == 72);
            const u8* const a = reinterpret_cast<const u8*>(this);
            const u8* const b = reinterpret_cast<const u8*>(&other);
            const auto chunk = [&](size_t at) {
                return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)));
            };
            const __m128i tail =
                _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 64)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 64)));
            const __m128i difference =
                _mm_or_si128(_mm_or_si128(chunk(0), chunk(16)),
                             _mm_or_si128(_mm_or_si128(chunk(32), chunk(48)), tail));
            return _mm_movemask_epi8(_mm_cmpeq_epi8(difference, _mm_setzero_si128())) == 0xFFFF;
        }
    };
    struct PreparedStage {
        PreparedInputs inputs{};
        std::vector<u32> flat;
        SpecializationWords words;
        // For a program whose flattened user data are its first user-data words and that fetches
        // no vertices (`key_masked`): the user data `words` were last found for, and the bits of
        // them the words read. User data that differ from those in no such bit give the same
        // words, which are then neither gathered nor compared again.
        std::array<u32, 16> user_data{};
        SpecializationUserDataMask key_mask{};
        bool key_masked{};
        Program* program{};
        u32 perm_idx{};
        vk::ShaderModule module{};
        u64 stage_hash{};
        bool valid{};
        Shader::RuntimeInfo runtime_info{};
    };
    // A few entries per logical stage, so that draws alternating between programs keep theirs;
    // the one that served last is tried first, and a new one takes the place of the oldest.
    struct PreparedStageSlots {
        static constexpr u32 NumEntries = 4;
        std::array<PreparedStage, NumEntries> entries{};
        u32 next{};
        u32 last{};
    };
    // Whether the lookup under way may use and make prepared-stage entries.
    bool PreparedStagesUsable() const;
    // What an entry for stage `hw` of `program`, starting at `start`, would be made from now;
    // `memory` read before anything of guest memory is.
    PreparedInputs CurrentPreparedInputs(Shader::HwStage hw, const AmdGpu::ShaderProgram& program,
                                         const Shader::Backend::Bindings& start,
                                         const MemoryCounts& memory) const;
    // The entry of logical stage `sw` made from `inputs`, or null; the one that served last is
    // tried in line, the others by the search, out of line.
    PreparedStage* FindPreparedStage(Shader::SwStage sw, const PreparedInputs& inputs);
    [[gnu::noinline]] PreparedStage* SearchPreparedStage(PreparedStageSlots& slots,
                                                         const PreparedInputs& inputs);
    // Prepares the stage from the entry when the rest of what it stands on holds; false, with
    // nothing of the draw's stage state set, when the lookup must be made.
    bool TakePreparedStage(PreparedStage& entry, GraphicsStageEntries& key, u32 index,
                           const AmdGpu::ShaderProgram& program);
    // Makes an entry for the stage just prepared through GetProgram, from `inputs` as they were
    // before its code was looked at.
    void RememberPreparedStage(Shader::SwStage sw, const PreparedInputs& inputs,
                               const Shader::ShaderParams& params,
                               const Shader::Backend::Bindings& start, const Shader::Info& info,
                               vk::ShaderModule module, u64 stage_hash);
    bool RefreshGraphicsKey();
    // Makes the slot of these program addresses the one refreshed, taking the oldest slot's place
    // when none has them.
    void ChooseGraphicsKeySlot(u64 programs) {
        static_assert(std::tuple_size_v<decltype(graphics_key_programs)> ==
                      std::tuple_size_v<decltype(graphics_key_slots)>);
        u32 index = 0;
        while (index < graphics_key_programs.size() && graphics_key_programs[index] != programs) {
            ++index;
        }
        if (index == graphics_key_programs.size()) [[unlikely]] {
            // The slot's key and pipeline stay: its memo rebuilds the key from any registers.
            index = next_graphics_key_slot;
            graphics_key_programs[index] = programs;
            next_graphics_key_slot = (index + 1) % graphics_key_slots.size();
        }
        graphics_key_index = index;
        graphics_key_slot = &graphics_key_slots[index];
    }
    [[gnu::noinline]] const GraphicsPipeline* CompileGraphicsPipeline();
    // The lookup of a draw the lookup memo does not serve; out of the memo's line, so that a
    // lookup it serves does not pay for this one's registers and frame.
    [[gnu::noinline]] const GraphicsPipeline* RefreshAndFindGraphicsPipeline();
    // The pipeline of the key as it stands, made when there is none.
    const GraphicsPipeline* FindGraphicsPipeline();
    bool RefreshGraphicsStages(GraphicsStageEntries& key);
    StageState PrepareStage(GraphicsStageEntries& key, Shader::HwStage hw, Shader::SwStage sw);
    Shader::ShaderParams GetStageParams(const AmdGpu::ShaderProgram& program);
    void FillVertexFormats(GraphicsStageEntries& key) const;
    bool VertexFormatsKnown() const;

    const Instance& instance;
    Scheduler& scheduler;
    DescriptorHeap desc_heap;
    vk::PipelineCache pipeline_cache{};
    Shader::Profile profile{};
    Shader::Pools pools;
    bool deferred{};
    tsl::robin_map<u64, std::unique_ptr<Program>> program_cache;
    // The pre-walker takes this for every stage of every draw it reads ahead. It has a cache line
    // of its own: its locking would otherwise take the line of the program map's size, which the
    // command processor reads for every stage it looks up, from that thread's cache.
    alignas(64) mutable std::shared_mutex program_cache_mutex;
    alignas(64) tsl::robin_map<ComputePipelineKey, std::unique_ptr<ComputePipeline>>
        compute_pipelines;
    // Keys whose shader or pipeline failed: their dispatches are skipped.
    std::unordered_set<u64> failed_keys;
    std::array<Shader::RuntimeInfo, 6> runtime_infos{};
    // The runtime infos of stages of the draw being looked up that were not built in
    // `runtime_infos`: those taken over from the pre-walk, still in its records, and those a
    // prepared-stage entry served, in the entry; null for the others. Most draws find their
    // pipeline by key and never read a runtime info, so the bytes (for a record, on lines the
    // pre-walker's thread just wrote) are copied into `runtime_infos` only where one is read
    // (TakePendingRuntimeInfos). Set between the start of a stage refresh and the end of its
    // draw's lookup, while the records are alive; an entry is rewritten only by the preparation
    // of its own stage, which a later refresh makes.
    std::array<const u8*, 6> pending_runtime_infos{};
    struct HashedRuntimeInfo {
        Shader::RuntimeInfo info{};
        u64 hash{};
        bool valid{};
    };
    std::array<HashedRuntimeInfo, 6> hashed_runtime_infos{};
    ComputePipelineKey compute_key{};

    // Code length and hash of a shader address, valid while no guest memory was written.
    struct ParamsMemo {
        VAddr address{};
        u64 epoch{};
        u64 host_write_gen{};
        u64 hash{};
        u32 num_dwords{};
    };
    // The draws' key, one for each of the last few sets of program addresses, with the pipeline
    // its key had at a generation of it. Draws that alternate between programs each refresh the
    // key of their own programs, which then mostly stays as it was and keeps its pipeline,
    // instead of rewriting one key's stage entries back and forth and searching for the
    // pipeline every time. Which key a draw refreshes never changes the bytes it gets: every
    // refresh brings its key up to the registers, checked against that key's own memo.
    struct GraphicsKeySlot {
        DrawGraphicsKey key;
        // The pipeline of the key as it stood at this generation of it.
        u64 pipeline_generation{};
        const GraphicsPipeline* pipeline{};
        // The stages its refreshes took over last, by logical stage: draws that alternate
        // between programs mostly alternate between their records too.
        std::array<TakenStageMemo, 6> taken_stages{};
    };
    // Written only by RefreshGraphicsKey; stored pipelines are loaded with keys of their own.
    std::array<GraphicsKeySlot, 4> graphics_key_slots{};
    // The slot of the last refresh, which the lookup's results describe, and its index.
    alignas(64) GraphicsKeySlot* graphics_key_slot = graphics_key_slots.data();
    u32 graphics_key_index{};
    u32 next_graphics_key_slot{1};
    // The program addresses that choose each slot (GraphicsKeyPrograms), side by side: draws
    // that alternate between programs look for their slot on every draw.
    std::array<u64, 4> graphics_key_programs{};
    // The register file and indirect parameters of the lookup under way, on the line of the slot
    // every lookup reads.
    const AmdGpu::Regs* regs{};
    DrawIndirectParams draw_indirect_params{};
    // The device's mixed-sample support, which the key's sample counts depend on; fixed when the
    // device is made, and kept beside the members every refresh reads rather than read from the
    // instance for every draw.
    MixedSamples mixed_samples{};
    // The last pipelines the map gave FindGraphicsPipeline, tried before the map.
    std::array<const GraphicsPipeline*, 4> recent_graphics_pipelines{};
    u32 next_recent_pipeline{};
    tsl::robin_map<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>> graphics_pipelines;
    std::array<const Shader::Info*, 6> infos{};
    std::array<vk::ShaderModule, 6> modules{};
    std::array<const Shader::Info*, 6> taken_scout_infos{};
    std::array<const AmdGpu::ScoutStage*, 6> taken_scout_stages{};
    TakeSource take_source{};
    // What a lookup the lookup memo serves reads besides the memo, on one line, and the memo from
    // the start of the next.
    alignas(64) const AmdGpu::ScoutDraw* const* current_scout_draw{};
    DrawCounters draw_counters{};
    // Whether the Infos of the lookup memo's stages still hold what the refresh that made the
    // memo, or the last lookup it served, wrote into them.
    bool infos_retaken{};
    alignas(64) LookupMemo lookup_memo{};
    const Shader::Gcn::FetchShaderData* fetch_shader{};
    Shader::Backend::Bindings stage_bindings{};
    std::array<ParamsMemo, 64> params_memos{};
    std::unique_ptr<std::array<PreparedStageSlots, 6>> prepared_stages =
        std::make_unique<std::array<PreparedStageSlots, 6>>();

    // What the pre-walk thread keeps from one draw to the next, so that a draw whose state
    // differs from the last one's only in a few registers does not repeat every look-up. No other
    // thread touches it; it lies apart from the members the command processor writes.
    struct ScoutMemo {
        // Programs the program map held. A program stays in the map, at the same address, as
        // long as the pipeline cache lives, so an entry never goes stale.
        struct ProgramEntry {
            u64 hash{};
            const Program* program{};
        };
        std::array<ProgramEntry, 64> programs{};
        // Code length and hash of a shader address, read while no pending GPU write covered the
        // trailer's search window; valid while guest memory and that list stay as they were.
        struct ParamsEntry {
            VAddr address{};
            u64 epoch{};
            u64 host_write_gen{};
            u64 writes_gen{};
            const AmdGpu::Scout* scout{};
            u64 hash{};
            u32 num_dwords{};
        };
        std::array<ParamsEntry, 16> params{};
        // The image keys of the bindings' prefetch.
        TexMemoKeys image_keys;
        // The colour-buffer descriptions and the registers they were made from, compared as the
        // graphics key's memo compares them; no inputs remembered while `num_color_inputs` is 0.
        std::array<u64, GraphicsKeyMemo::MaxColorInputs> color_inputs{};
        u32 num_color_inputs{};
        std::array<Shader::PsColorBuffer, 8> color_buffers{};
        // Per logical stage: where the builder makes the stage's runtime info, the last one
        // stored in an arena, where and in which arena (its serial), and its hash.
        struct StageRuntimeInfo {
            Shader::RuntimeInfo built{};
            Shader::RuntimeInfo stored{};
            const u8* stored_at{};
            u64 arena_serial{};
            u64 hash{};
        };
        std::array<StageRuntimeInfo, 6> runtime_infos{};
        // Per logical stage, the last complete stages prepared into one arena while the walker's
        // registers outside the stages' programs, its list of pending writes and guest memory
        // stood still.
        std::array<ScoutPreparedStages, 6> prepared{};
        // What every prepared stage stands on; none is kept while `prepared_scout` is null.
        const AmdGpu::Scout* prepared_scout{};
        u64 prepared_arena{};
        u64 prepared_generation{};
        u64 prepared_epoch{};
        u64 prepared_host_write_gen{};
        // `color_buffers` were made from the registers the prepared stages stand on.
        bool prepared_colors{};
    };
    // The prepared stages that a draw walked with these registers into this arena may take, or
    // null when the walk's state has moved since they were kept (they are then dropped).
    ScoutMemo* ScoutPreparedFor(const AmdGpu::Regs& regs, const AmdGpu::ScoutArena& arena);
    // The bytes of the runtime info just built for logical stage `sw` in the arena, shared with
    // the last record of that stage when they are the same; null when the arena is full.
    const u8* ScoutStoreRuntimeInfo(Shader::SwStage sw, AmdGpu::ScoutArena& arena);
    const Program* ScoutFindProgram(u64 hash);
    std::optional<Shader::ShaderParams> ScoutStageParams(const AmdGpu::ShaderProgram& program,
                                                         const AmdGpu::Scout& scout);
    const std::array<Shader::PsColorBuffer, 8>& ScoutColorBuffers(const AmdGpu::Regs& regs);
    // The draw's next stage prepared afresh up to what its user data feed, or null (ScoutDraw).
    AmdGpu::ScoutStage* ScoutPrepareStage(const AmdGpu::Regs& regs, AmdGpu::ScoutDraw& draw,
                                          AmdGpu::ScoutArena& arena, ScoutMemo* prepared,
                                          Shader::Backend::Bindings start, Shader::HwStage hw,
                                          Shader::SwStage sw, const AmdGpu::ShaderProgram& program);
    std::unique_ptr<ScoutMemo> scout_memo = std::make_unique<ScoutMemo>();
    std::atomic<u32> num_new_pipelines{};
    std::unique_ptr<PipelineCompiler> compiler;

    ModuleCheck module_check;
    bool persistent{};
    // The game folder whose files recipe stages and ahead-of-time shaders are rebuilt from.
    std::string game_dir;
    std::filesystem::path driver_cache_path;
    bool driver_cache_saved{};
    u32 num_preloaded{};
    PreloadIdentity preload_identity;
    tsl::robin_map<u64, std::pair<Program*, u64>> preload_stages;
    u64 preload_stage_hits{};
    std::unique_ptr<AotCompute> aot;
    // Kept last: its workers stop before anything they read goes.
    std::unique_ptr<SpecTranslator> spec_translator;
};

// The driver cache file's bytes when it is a regular file of at most 256 MiB; empty otherwise.
std::vector<u8> ReadDriverCacheFile(const std::filesystem::path& path);

// The payload of a stored driver cache file ("SVKC" header: magic, version 1, payload size,
// FNV-1a-64 of the payload) when it passes every check and was written by this very device;
// empty otherwise.
std::span<const u8> AcceptDriverCache(std::span<const u8> file, u32 vendor_id, u32 device_id,
                                      const std::array<u8, 16>& cache_uuid);

// The host profile that shaders are translated for, from the device.
Shader::Profile MakeProfile(const Instance& instance, u32 sparse_page_shift);

// The fragment runtime info of a pipeline without a fragment stage. It only tells whether the
// pipeline takes the clip-distance discard shader, and that is decided from the stages the key's
// stage hashes name and their runtime infos alone, so that a stored pipeline loaded again
// decides the same.
Shader::RuntimeInfo AbsentFragmentRuntimeInfo(const Shader::Profile& profile,
                                              const std::array<u64, 6>& stage_hashes,
                                              std::span<const Shader::RuntimeInfo, 6> stages);

} // namespace Vulkan
