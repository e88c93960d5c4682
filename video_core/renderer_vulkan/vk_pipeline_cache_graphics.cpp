#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstddef>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>

#include <emmintrin.h>
#include <xxhash.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/perf_tuning.h"
#include "gpu/overrides/pipeline_serialization.h"
#include "gpu/overrides/recompiler.h"
#include "video_core/amdgpu/descriptor_fault.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_graphics_key.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_word_compare.h"

namespace Vulkan {

namespace {

using Shader::HwStage;
using Shader::SwStage;
using Perf = Common::Perf::Counter;

// Looked up for every stage of every draw: a table rather than a branch per stage.
const AmdGpu::ShaderProgram& ProgramOf(const AmdGpu::Regs& regs, HwStage hw) {
    static constexpr std::array<size_t, 6> Offsets{
        offsetof(AmdGpu::Regs, ps_program), offsetof(AmdGpu::Regs, vs_program),
        offsetof(AmdGpu::Regs, gs_program), offsetof(AmdGpu::Regs, es_program),
        offsetof(AmdGpu::Regs, hs_program), offsetof(AmdGpu::Regs, ls_program),
    };
    static_assert(static_cast<u32>(HwStage::Fragment) == 0 &&
                  static_cast<u32>(HwStage::Vertex) == 1 &&
                  static_cast<u32>(HwStage::Geometry) == 2 &&
                  static_cast<u32>(HwStage::Export) == 3 && static_cast<u32>(HwStage::Hull) == 4 &&
                  static_cast<u32>(HwStage::Local) == 5);
    const u32 index = static_cast<u32>(hw);
    if (index >= Offsets.size()) [[unlikely]] {
        UNREACHABLE_MSG("No program registers for stage {}", hw);
    }
    return *reinterpret_cast<const AmdGpu::ShaderProgram*>(
        reinterpret_cast<const u8*>(&regs) + Offsets[index]);
}

// The code addresses of the pixel and vertex programs, which choose the key a draw refreshes:
// draws of other programs mostly have other keys. Two sets that give the same value only share a
// key, which is rebuilt for each either way.
u64 GraphicsKeyPrograms(const AmdGpu::Regs& regs) {
    return regs.ps_program.address ^ std::rotl(u64{regs.vs_program.address}, 24);
}

// Fragment and Vertex run whenever a draw runs; the other stages need their enable bit.
bool StageEnabled(const AmdGpu::ShaderStageEnable& enable, HwStage hw) {
    switch (hw) {
    case HwStage::Geometry:
        return enable.gs_en != 0;
    case HwStage::Export:
        return enable.es_en != 0;
    case HwStage::Hull:
        return enable.hs_en != 0;
    case HwStage::Local:
        return enable.ls_en != 0;
    default:
        return true;
    }
}

// The data and number format the fixed-function vertex input reads a vertex buffer as.
std::pair<AmdGpu::DataFormat, AmdGpu::NumberFormat> VertexFormatPair(const AmdGpu::Buffer& buffer) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    u32 data = buffer.data_format;
    data = data == 7 ? 6 : data == 8 ? 9 : data;
    auto num = static_cast<NumberFormat>(buffer.num_format);
    switch (num) {
    case NumberFormat::Unorm:
        if (data == 4 || data == 11 || data == 13 || data == 14) {
            num = NumberFormat::Uint;
        }
        break;
    case NumberFormat::Uscaled:
        num = NumberFormat::Uint;
        break;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        num = NumberFormat::Sint;
        break;
    case NumberFormat::Float:
        if (data == 1) {
            num = NumberFormat::Uint;
        }
        break;
    default:
        break;
    }
    return {static_cast<DataFormat>(data), num};
}

vk::Format VertexFormat(const AmdGpu::Buffer& buffer) {
    if (buffer.data_format == 0) {
        return vk::Format::eUndefined;
    }
    const auto [data, num] = VertexFormatPair(buffer);
    return LiverpoolToVK::SurfaceFormat(data, num);
}

// Whether a vertex buffer's descriptor names formats the host can read it as, both as the
// fixed-function input and as the pipeline's vertex input descriptions read it.
bool VertexFormatKnown(const AmdGpu::Buffer& buffer) {
    if (buffer.data_format == 0) {
        return true;
    }
    const auto [data, num] = VertexFormatPair(buffer);
    return LiverpoolToVK::IsKnownSurfaceFormat(data, num) &&
           LiverpoolToVK::IsKnownSurfaceFormat(buffer.GetDataFmt(), buffer.GetNumberFmt());
}

// The local stage writes each control point at the stride the hull stage reads it with. That
// stride lies in the tessellation constants, which only the hull stage's translation located; the
// hull stage is prepared before the local stage of the same draw.
u32 LocalStageStride(const std::array<const Shader::Info*, 6>& infos) {
    const Shader::Info* hull = infos[static_cast<u32>(SwStage::TessellationControl)];
    if (hull == nullptr || hull->tess_consts_dword_offset < 0) {
        return 0;
    }
    Shader::TessellationDataConstantBuffer constants{};
    hull->ReadTessConstantBuffer(constants);
    return constants.ls_stride;
}

// Whether the flattened user data of a stage taken over from `record` are its first user-data
// words, which TakeRecordUserData then copies from the registers.
[[gnu::always_inline]] inline bool FlatIsUserData(const Shader::Info& info,
                                                  const AmdGpu::ScoutStage& record) {
    return info.srt_info.walker_func == nullptr && record.flat_size <= record.user_data.size();
}

// Points a stage's Info taken over from its pre-walk record at the registers' user data and the
// program's base. Flattened user data that are the first user-data words (`flat_is_user_data`),
// which the record was found to match, are copied from the registers, at hand, rather than from
// the walk's arena, where a stage whose user data changed has them on a line just written on the
// walker's core.
[[gnu::always_inline]] inline void TakeRecordUserData(Shader::Info& info,
                                                      std::span<const u32> user_data, u64 pgm_base,
                                                      const AmdGpu::ScoutStage& record,
                                                      bool flat_is_user_data) {
    info.user_data = user_data;
    info.pgm_base = pgm_base;
    if (flat_is_user_data) [[likely]] {
        CopyFlat(info.flattened_ud_buf, user_data.data(), record.flat_size);
    } else {
        CopyFlat(info.flattened_ud_buf, record.flat, record.flat_size);
    }
}

[[gnu::always_inline]] inline void TakeRecordUserData(Shader::Info& info,
                                                      std::span<const u32> user_data, u64 pgm_base,
                                                      const AmdGpu::ScoutStage& record) {
    TakeRecordUserData(info, user_data, pgm_base, record, FlatIsUserData(info, record));
}

// The bytes of a pre-walk stage record before its user data that a retake finds the same in the
// record it took last: that it is valid and resolved, its hardware stage, program base, program,
// code hash, permutation, start bindings and flat size. The other bytes (the key and resource
// counts, the flat words and runtime info, which the user data feed) may differ.
constexpr size_t RetakeHeadBytes = 80;
static_assert(offsetof(AmdGpu::ScoutStage, user_data) == RetakeHeadBytes);
alignas(16) constexpr std::array<u8, RetakeHeadBytes> RetakeHeadMask = [] {
    std::array<u8, RetakeHeadBytes> mask{};
    const auto field = [&](size_t offset, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            mask[offset + i] = 0xFF;
        }
    };
    using Stage = AmdGpu::ScoutStage;
    field(offsetof(Stage, valid), sizeof(Stage::valid));
    field(offsetof(Stage, resolved), sizeof(Stage::resolved));
    field(offsetof(Stage, hw_stage), sizeof(Stage::hw_stage));
    field(offsetof(Stage, pgm_base), sizeof(Stage::pgm_base));
    field(offsetof(Stage, program), sizeof(Stage::program));
    field(offsetof(Stage, params_hash), sizeof(Stage::params_hash));
    field(offsetof(Stage, perm_idx), sizeof(Stage::perm_idx));
    field(offsetof(Stage, start), sizeof(Stage::start));
    field(offsetof(Stage, flat_size), sizeof(Stage::flat_size));
    return mask;
}();

constexpr size_t UserDataWords = sizeof(AmdGpu::ShaderProgram::user_data) / sizeof(u32);

// Whether `record` is a stage a retake may take where it took `last`, a valid and resolved record,
// for registers holding `user_data`: the masked head bytes and the user data folded into one test.
[[gnu::always_inline]] inline bool RetakeMatches(const AmdGpu::ScoutStage& record,
                                                 const AmdGpu::ScoutStage& last,
                                                 const u32* user_data) {
    const auto head = [&](size_t at) {
        const auto bytes = [at](const AmdGpu::ScoutStage& stage) {
            return _mm_loadu_si128(
                reinterpret_cast<const __m128i*>(reinterpret_cast<const u8*>(&stage) + at));
        };
        const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(&RetakeHeadMask[at]));
        return _mm_and_si128(mask, _mm_xor_si128(bytes(record), bytes(last)));
    };
    const __m128i difference = [&]<size_t... I>(std::index_sequence<I...>) {
        return (head(I * 16) | ...);
    }(std::make_index_sequence<RetakeHeadBytes / 16>{});
    return NoDifference(difference |
                        WordsDifference<UserDataWords>(record.user_data.data(), user_data));
}

} // namespace

Shader::RuntimeInfo AbsentFragmentRuntimeInfo(const Shader::Profile& profile,
                                              const std::array<u64, 6>& stage_hashes,
                                              std::span<const Shader::RuntimeInfo, 6> stages) {
    Shader::RuntimeInfo fragment{HwStage::Fragment, SwStage::Fragment};
    if (!profile.needs_clip_distance_emulation) {
        return fragment;
    }
    const auto present = [&](SwStage sw) {
        return stage_hashes[static_cast<u32>(sw)] != 0;
    };
    const Shader::RuntimeInfo* vertex = nullptr;
    for (const SwStage sw : {SwStage::Vertex, SwStage::TessellationEval}) {
        const Shader::RuntimeInfo& stage = stages[static_cast<u32>(sw)];
        if (present(sw) && stage.hw_stage == HwStage::Vertex) {
            vertex = &stage;
        }
    }
    const bool geometry = present(SwStage::Geometry);
    const bool tessellation = present(SwStage::TessellationControl);
    const auto writes_clip_distance = [](const std::array<Shader::OutputMap, 3>& outputs) {
        for (const Shader::OutputMap& group : outputs) {
            for (const Shader::Output output : group) {
                if (output >= Shader::Output::ClipDist0 && output <= Shader::Output::ClipDist7) {
                    return true;
                }
            }
        }
        return false;
    };
    bool emulate = false;
    if (!geometry && vertex != nullptr && vertex->hw.vs.user_clip_plane_mask != 0) {
        emulate = true;
    } else if (geometry) {
        emulate = !tessellation &&
                  writes_clip_distance(stages[static_cast<u32>(SwStage::Geometry)].hw.gs.outputs);
    } else if (vertex != nullptr) {
        emulate = !tessellation && writes_clip_distance(vertex->hw.vs.outputs);
    }
    fragment.hw.fs.clip_distance_emulation = emulate;
    return fragment;
}

Shader::ShaderParams PipelineCache::GetStageParams(const AmdGpu::ShaderProgram& program) {
    const VAddr address = u64{program.address} << 8;
    const auto search = [address] {
        const AmdGpu::BinaryInfo info =
            AmdGpu::SearchBinaryInfo(reinterpret_cast<const u32*>(address));
        return std::pair<u64, u32>{info.shader_hash, static_cast<u32>(info.length) / 4};
    };
    const auto params = [&](u64 hash, u32 num_dwords) {
        return Shader::ShaderParams{
            .user_data = program.user_data,
            .code = std::span<const u32>(reinterpret_cast<const u32*>(address), num_dwords),
            .hash = hash,
        };
    };
    if (!Common::Perf::GetTuning().shader_params_memo.load(std::memory_order_relaxed)) {
        const auto [hash, num_dwords] = search();
        return params(hash, num_dwords);
    }
    ParamsMemo& memo = params_memos[(address * 0x9e3779b97f4a7c15ULL) >> 58];
    const u64 epoch = VideoCore::g_upload_epoch.load(std::memory_order_acquire);
    const u64 generation = VideoCore::g_host_write_gen.load(std::memory_order_acquire);
    if (memo.address == address && memo.epoch == epoch && memo.host_write_gen == generation) {
        Common::Perf::Add(Perf::ParamsMemoHits, 1);
    } else {
        Common::Perf::Add(Perf::ParamsMemoMisses, 1);
        const auto [hash, num_dwords] = search();
        memo = ParamsMemo{address, epoch, generation, hash, num_dwords};
    }
    return params(memo.hash, memo.num_dwords);
}

// Both asked for every stage of every draw, and only in this file: in line.
inline const AmdGpu::ScoutStage* PipelineCache::ScoutStageFor(const AmdGpu::ScoutDraw& draw,
                                                              SwStage sw) {
    const u32 num_stages = std::min<u32>(draw.num_stages, AmdGpu::ScoutDraw::MaxStages);
    const auto begin = draw.stages.begin();
    const auto found = std::find_if(begin, begin + num_stages, [&](const AmdGpu::ScoutStage& s) {
        return s.sw_stage == static_cast<u8>(sw);
    });
    return found != begin + num_stages ? &*found : nullptr;
}

// Asked for every stage of every draw, from PrepareStage alone: in line.
[[gnu::always_inline]] inline bool PipelineCache::TakeScoutedStage(
    GraphicsStageEntries& key, HwStage hw, SwStage sw, const AmdGpu::ShaderProgram& program) {
    const AmdGpu::ScoutDraw* const draw = take_source.draw;
    if (draw == nullptr) {
        return false;
    }
    const u32 index = static_cast<u32>(sw);
    const VAddr address = u64{program.address} << 8;
    TakenStageMemo& memo = graphics_key_slot->taken_stages[index];
    const AmdGpu::ScoutStage* found = nullptr;
    // What a stage in its last record was found to match still matches; what depends on the
    // stage configuration (the hardware stage, the start bindings) is checked again, and so are
    // the program registers once a shader register was written.
    if (take_source.counted && memo.draw == draw &&
        memo.submission_seq == take_source.submission_seq) {
        const AmdGpu::ScoutStage* const remembered = memo.record;
        if (remembered->hw_stage == static_cast<u8>(hw) &&
            remembered->start.unified == stage_bindings.unified &&
            remembered->start.buffer == stage_bindings.buffer) [[likely]] {
            if (memo.sh_reg_writes == take_source.sh_reg_writes) {
                found = remembered;
            } else if (remembered->pgm_base == address &&
                       NoDifference(WordsDifference<UserDataWords>(remembered->user_data.data(),
                                                                 program.user_data.data()))) {
                memo.sh_reg_writes = take_source.sh_reg_writes;
                found = remembered;
            }
        }
    }
    const bool remembered = found != nullptr;
    if (!remembered) {
        memo.draw = nullptr;
        found = ScoutStageFor(*draw, sw);
        if (found == nullptr || !found->valid || !found->resolved ||
            found->hw_stage != static_cast<u8>(hw)) {
            return false;
        }
        if (found->pgm_base != address || found->start.unified != stage_bindings.unified ||
            found->start.buffer != stage_bindings.buffer ||
            !NoDifference(WordsDifference<UserDataWords>(found->user_data.data(),
                                                          program.user_data.data()))) {
            Common::Perf::Add(Perf::ScoutStale, 1);
            return false;
        }
    }
    const AmdGpu::ScoutStage& record = *found;
    const u64 stage_hash =
        remembered ? memo.stage_hash : HashCombine(record.params_hash, record.perm_idx);
    static_assert(AmdGpu::ScoutStage::RuntimeInfoBytes >= sizeof(Shader::RuntimeInfo));
    pending_runtime_infos[index] = record.runtime_info.data();
    Shader::Info* info;
    vk::ShaderModule module;
    if (remembered && memo.info != nullptr) [[likely]] {
        // What the memo took from the program stands: a program's Info keeps the layout it was
        // translated with, and its permutations are only ever added to.
        info = memo.info;
        module = memo.module;
        TakeRecordUserData(*info, program.user_data, address, record, memo.flat_is_user_data);
        stage_bindings.unified += memo.unified_bindings;
        stage_bindings.buffer += memo.buffer_bindings;
    } else {
        // The pre-walk only reads programs; preparing the stage re-points the program's Info,
        // which is this thread's to write.
        Program& taken = *const_cast<Program*>(static_cast<const Program*>(record.program));
        info = &taken.info;
        if (record.flat_size != info->srt_info.flattened_bufsize_dw ||
            record.perm_idx >= taken.modules.size()) {
            return false;
        }
        const bool flat_is_user_data = FlatIsUserData(*info, record);
        TakeRecordUserData(*info, program.user_data, address, record, flat_is_user_data);
        const u32 unified = static_cast<u32>(info->buffers.size() + info->images.size() +
                                             info->samplers.size());
        const u32 buffers = static_cast<u32>(info->buffers.size());
        stage_bindings.unified += unified;
        stage_bindings.buffer += buffers;
        const Program::Module& entry = taken.modules[record.perm_idx];
        NoteFetchShader(entry.spec);
        module = entry.module;
        if (!remembered && take_source.counted) {
            // A permutation with a fetch shader is noted by the address of its data, which
            // moves when the permutations outgrow their storage: only the others are kept.
            const bool keeps_program = entry.spec.fetch_shader_data.size == 0;
            memo = TakenStageMemo{
                .draw = draw,
                .record = &record,
                .submission_seq = take_source.submission_seq,
                .sh_reg_writes = take_source.sh_reg_writes,
                .stage_hash = stage_hash,
                .info = keeps_program ? info : nullptr,
                .module = module,
                .unified_bindings = unified,
                .buffer_bindings = buffers,
                .flat_is_user_data = flat_is_user_data,
            };
        }
    }
    infos[index] = info;
    taken_scout_infos[index] = info;
    modules[index] = module;
    taken_scout_stages[index] = &record;
    key.SetStageHash(index, stage_hash);
    // Counted once for all stages of the refresh (RefreshGraphicsKey).
    ++take_source.taken;
    take_source.stages |= 1u << index;
    return true;
}

// The three are asked for every stage a refresh prepares through its program, from PrepareStage
// and RememberPreparedStage alone: in line.
[[gnu::always_inline]] inline bool PipelineCache::PreparedStagesUsable() const {
    // Only the counted register file tells by its counts what cannot have changed; the memos
    // that the entries stand on must be on, as they would be for the lookup.
    const auto& tuning = Common::Perf::g_tuning;
    return regs == draw_counters.regs && draw_counters.context_changes != nullptr &&
           tuning.prepared_stage_memo.load(std::memory_order_relaxed) &&
           tuning.shader_params_memo.load(std::memory_order_relaxed) &&
           tuning.spec_memo.load(std::memory_order_relaxed);
}

[[gnu::always_inline]] inline PipelineCache::PreparedInputs PipelineCache::CurrentPreparedInputs(
    HwStage hw, const AmdGpu::ShaderProgram& program, const Shader::Backend::Bindings& start,
    const MemoryCounts& memory) const {
    PreparedInputs inputs;
    static_assert(offsetof(AmdGpu::ShaderProgram, user_data) == sizeof(inputs.program_words));
    std::memcpy(inputs.program_words.data(), &program, sizeof(inputs.program_words));
    inputs.context_changes = *draw_counters.context_changes;
    inputs.memory = memory;
    inputs.num_failed_keys = failed_keys.size();
    inputs.indirect = u64{draw_indirect_params.vertex_sgpr_offset} |
                      u64{draw_indirect_params.instance_sgpr_offset} << 32;
    inputs.start = u64{start.unified} | u64{start.buffer} << 32;
    inputs.hw_stage = static_cast<u64>(hw);
    return inputs;
}

[[gnu::always_inline]] inline PipelineCache::PreparedStage* PipelineCache::FindPreparedStage(
    SwStage sw, const PreparedInputs& inputs) {
    PreparedStageSlots& slots = (*prepared_stages)[static_cast<u32>(sw)];
    PreparedStage& last = slots.entries[slots.last];
    if (last.valid && last.inputs == inputs) [[likely]] {
        return &last;
    }
    return SearchPreparedStage(slots, inputs);
}

PipelineCache::PreparedStage* PipelineCache::SearchPreparedStage(PreparedStageSlots& slots,
                                                                 const PreparedInputs& inputs) {
    for (u32 i = 0; i < PreparedStageSlots::NumEntries; ++i) {
        PreparedStage& entry = slots.entries[i];
        if (entry.valid && entry.inputs == inputs) {
            slots.last = i;
            return &entry;
        }
    }
    return nullptr;
}

// Asked for every stage of every draw, from RefreshGraphicsStages alone: in line.
[[gnu::always_inline]] inline PipelineCache::StageState PipelineCache::PrepareStage(
    GraphicsStageEntries& key, HwStage hw, SwStage sw) {
    const u32 index = static_cast<u32>(sw);
    const AmdGpu::ShaderProgram& program = ProgramOf(*regs, hw);
    // `infos` and `pending_runtime_infos` start the refresh empty, and each stage is prepared
    // once per refresh.
    if (!StageEnabled(regs->stage_enable, hw) || program.address == 0) {
        key.SetStageHash(index, 0);
        return StageState::Absent;
    }
    if (TakeScoutedStage(key, hw, sw, program)) {
        return StageState::Ready;
    }
    take_source.missed = true;
    const bool keepable =
        (sw == SwStage::Fragment || sw == SwStage::Vertex) &&
        (hw == HwStage::Fragment || hw == HwStage::Vertex || hw == HwStage::Export) &&
        PreparedStagesUsable();
    // Read before anything of guest memory is: an entry made now stands only while they stay.
    PreparedInputs inputs{};
    if (keepable) {
        inputs = CurrentPreparedInputs(hw, program, stage_bindings, CurrentMemoryCounts());
        if (PreparedStage* const entry = FindPreparedStage(sw, inputs);
            entry != nullptr && TakePreparedStage(*entry, key, index, program)) {
            return StageState::Ready;
        }
    }
    // The hash is set once the stage is known: setting it to zero first would store twice, and
    // would move the key's generation for every draw. A stage that fails here leaves its entry
    // unset, which the refresh puts back to zero.
    // Built where the stage's runtime info is kept, so that the lookup need not copy it: a copy
    // right after the builder's narrow stores would wait for them to reach memory.
    Shader::RuntimeInfo& runtime_info = runtime_infos[index];
    if (hw == HwStage::Hull || hw == HwStage::Local) {
        const u32 ls_stride = hw == HwStage::Local ? LocalStageStride(infos) : 0;
        BuildHullOrLocalRuntimeInfo(runtime_info, *regs, hw, sw, draw_indirect_params,
                                    ls_stride);
    } else if (!BuildRuntimeInfoFrom(runtime_info, *regs, hw, sw,
                                     graphics_key_slot->key.ColorBuffers(),
                                     draw_indirect_params,
                                     RuntimeInfoHost{profile,
                                                     instance.IsDepthClipControlSupported()})) {
        return StageState::Failed;
    }
    const Shader::ShaderParams params = GetStageParams(program);
    const Shader::Backend::Bindings start = stage_bindings;
    const auto [info, module, perm_hash] = GetProgram(hw, sw, params, runtime_info, stage_bindings);
    if (!module) {
        return StageState::Failed;
    }
    if (keepable) {
        RememberPreparedStage(sw, inputs, params, start, *info, module, perm_hash);
    }
    infos[index] = info;
    modules[index] = module;
    key.SetStageHash(index, perm_hash);
    return StageState::Ready;
}

bool PipelineCache::TakePreparedStage(PreparedStage& entry, GraphicsStageEntries& key, u32 index,
                                      const AmdGpu::ShaderProgram& program) {
    Program& owner = *entry.program;
    if (entry.perm_idx >= owner.modules.size() ||
        owner.modules[entry.perm_idx].module != entry.module ||
        owner.modules[entry.perm_idx].spec.refused) {
        return false;
    }
    const Program::Module& module = owner.modules[entry.perm_idx];
    // The program's Info is pointed at this draw's stage, as a lookup would point it.
    infos_retaken = false;
    Shader::Info& info = owner.info;
    info.user_data = program.user_data;
    info.pgm_base = u64{program.address} << 8;
    const std::vector<u32>& flat = info.flattened_ud_buf;
    if (entry.key_masked) [[likely]] {
        // The flattened user data are the first words of the user data, as RefreshFlatBuf would
        // make them; a draw that moves only what the key words do not read, such as the address
        // in a buffer descriptor, keeps the words.
        if (SameUnderKeyMask(entry.key_mask, entry.user_data, program.user_data)) {
            CopyFlat(info.flattened_ud_buf, program.user_data.data(),
                     info.srt_info.flattened_bufsize_dw);
        } else {
            if (!info.RefreshFlatBuf() ||
                !SameSpecializationKeyWords(info, stage_bindings, entry.words)) {
                return false;
            }
            entry.user_data = program.user_data;
        }
    } else {
        if (!info.RefreshFlatBuf()) {
            // The lookup decides what a table outside guest memory means.
            return false;
        }
        if (info.has_fetch_shader || flat.size() != entry.flat.size() ||
            !SameWordRuns(flat.data(), entry.flat.data(), flat.size())) {
            if (!SameSpecializationKeyWords(info, stage_bindings, entry.words)) {
                return false;
            }
            CopyFlat(entry.flat, flat.data(), static_cast<u32>(flat.size()));
        }
    }
    // A permutation that reads no vertex attributes suits any vertex buffers.
    if ((!module.spec.fetch_shader_data.attributes.empty() || !module.spec.vs_attribs.empty()) &&
        !VertexAttributesMatch(info, entry.runtime_info, module.spec)) {
        return false;
    }
    Common::Perf::Add(Perf::SpecCalls, 1);
    Common::Perf::Add(Perf::SpecFlatDwords, flat.size());
    Common::Perf::Add(Perf::PreparedStageHits, 1);
    stage_bindings.unified +=
        static_cast<u32>(info.buffers.size() + info.images.size() + info.samplers.size());
    stage_bindings.buffer += static_cast<u32>(info.buffers.size());
    NoteFetchShader(module.spec);
    infos[index] = &info;
    modules[index] = module.module;
    pending_runtime_infos[index] = reinterpret_cast<const u8*>(&entry.runtime_info);
    key.SetStageHash(index, entry.stage_hash);
    return true;
}

void PipelineCache::RememberPreparedStage(SwStage sw, const PreparedInputs& inputs,
                                          const Shader::ShaderParams& params,
                                          const Shader::Backend::Bindings& start,
                                          const Shader::Info& info, vk::ShaderModule module,
                                          u64 stage_hash) {
    const auto found = program_cache.find(params.hash);
    if (found == program_cache.end() || &found->second->info != &info) {
        return;
    }
    Program& owner = *found->second;
    u32 perm_idx = 0;
    while (perm_idx < owner.modules.size() && owner.modules[perm_idx].module != module) {
        ++perm_idx;
    }
    if (perm_idx == owner.modules.size()) {
        return;
    }
    // The entry of the same inputs, which the lookup found stale, or else the oldest.
    PreparedStageSlots& slots = (*prepared_stages)[static_cast<u32>(sw)];
    PreparedStage* entry = FindPreparedStage(sw, inputs);
    if (entry == nullptr) {
        slots.last = slots.next;
        entry = &slots.entries[slots.next];
        slots.next = (slots.next + 1) % PreparedStageSlots::NumEntries;
    }
    const u32 index = static_cast<u32>(sw);
    entry->inputs = inputs;
    entry->flat = info.flattened_ud_buf;
    SpecializationKeyWords(info, start, entry->words);
    // The mask holds only while the flattened user data are the user data's first words, as
    // RefreshFlatBuf makes them without a resource-table walker.
    entry->key_masked = !info.has_fetch_shader &&
                        info.srt_info.flattened_bufsize_dw <= entry->user_data.size() &&
                        params.user_data.size() == entry->user_data.size() &&
                        SpecializationKeyMask(info, entry->key_mask);
    if (entry->key_masked) {
        std::copy(params.user_data.begin(), params.user_data.end(), entry->user_data.begin());
    }
    entry->program = &owner;
    entry->perm_idx = perm_idx;
    entry->module = module;
    entry->stage_hash = stage_hash;
    CopyRuntimeInfo(entry->runtime_info, runtime_infos[index]);
    entry->valid = true;
}

void PipelineCache::SetCommandProcessor(const AmdGpu::Liverpool* liverpool) {
    SetScoutDrawSource(liverpool != nullptr ? &liverpool->current_scout_draw : nullptr);
    SetDrawCounters(liverpool != nullptr
                        ? DrawCounters{&liverpool->regs, &liverpool->sh_reg_writes,
                                       &liverpool->scout_submission_seq,
                                       &liverpool->context_reg_changes}
                        : DrawCounters{});
}

const AmdGpu::ScoutStage* PipelineCache::ReusableScoutStage(
    SwStage sw, const Shader::ShaderParams& params, const Shader::Backend::Bindings& bindings,
    const Shader::RuntimeInfo& runtime_info) const {
    const AmdGpu::ScoutDraw* const draw = CurrentScoutDraw();
    if (draw == nullptr) {
        return nullptr;
    }
    const AmdGpu::ScoutStage* const record = ScoutStageFor(*draw, sw);
    if (record == nullptr || !record->valid) {
        Common::Perf::Add(Perf::ScoutMisses, 1);
        return nullptr;
    }
    // The record's key was made from its own runtime info: it is used only when that is the one
    // the live registers give, so a pre-walk that read other state never picks the code.
    if (record->pgm_base != reinterpret_cast<VAddr>(params.code.data()) ||
        record->start.unified != bindings.unified || record->start.buffer != bindings.buffer ||
        params.user_data.size() != record->user_data.size() ||
        !SameWords<16>(record->user_data.data(), params.user_data.data()) ||
        std::memcmp(record->runtime_info.data(), &runtime_info, sizeof(runtime_info)) != 0) {
        Common::Perf::Add(Perf::ScoutStale, 1);
        return nullptr;
    }
    Common::Perf::Add(Perf::ScoutHits, 1);
    return record;
}

void PipelineCache::TakePendingRuntimeInfos() {
    for (size_t i = 0; i < pending_runtime_infos.size(); ++i) {
        if (pending_runtime_infos[i] != nullptr) {
            CopyRuntimeInfo(runtime_infos[i], pending_runtime_infos[i]);
            pending_runtime_infos[i] = nullptr;
        }
    }
}

// Run for every draw, from RefreshGraphicsKey alone: in line, without a call's frame.
[[gnu::always_inline]] inline bool PipelineCache::RefreshGraphicsStages(GraphicsStageEntries& key) {
    using AmdGpu::VgtStages;
    fetch_shader = nullptr;
    stage_bindings = {};
    infos = {};
    modules = {};
    taken_scout_infos = {};
    pending_runtime_infos = {};
    // Read once for all stages of the draw. The counts only help with the register file they
    // describe; with another, or none, each record is checked in full.
    take_source = {};
    if (Common::Perf::g_tuning.scout_fast.load()) {
        take_source.draw = CurrentScoutDraw();
        take_source.counted = regs == draw_counters.regs && draw_counters.sh_reg_writes != nullptr;
        if (take_source.counted) {
            take_source.sh_reg_writes = *draw_counters.sh_reg_writes;
            take_source.submission_seq = *draw_counters.scout_submission_seq;
        }
    }

    const StageState fragment = PrepareStage(key, HwStage::Fragment, SwStage::Fragment);
    if (fragment == StageState::Failed) {
        return false;
    }
    if (fragment == StageState::Ready) {
        const u32 mrt_mask = infos[static_cast<u32>(SwStage::Fragment)]->mrt_mask;
        key.SetColorOutputs(mrt_mask, static_cast<u32>(std::bit_width(mrt_mask)));
    }

    const auto geometry_usable = [&] {
        if (!instance.IsGeometryStageSupported()) {
            LOG_WARNING(Render_Vulkan, "Geometry shader stage unsupported, skipping");
            return false;
        }
        if (regs->vgt_gs_mode.onchip != 0 || regs->vgt_strmout_config.raw != 0) {
            LOG_WARNING(Render_Vulkan, "Geometry shader features unsupported, skipping");
            return false;
        }
        return true;
    };
    // The stages after the fragment stage, by stage configuration, in the order their bindings
    // are numbered; every one must be prepared.
    using StagePair = std::pair<HwStage, SwStage>;
    static constexpr std::array<StagePair, 3> LsHsStages{{
        {HwStage::Hull, SwStage::TessellationControl},
        {HwStage::Vertex, SwStage::TessellationEval},
        {HwStage::Local, SwStage::Vertex},
    }};
    static constexpr std::array<StagePair, 4> LsHsEsGsStages{{
        {HwStage::Hull, SwStage::TessellationControl},
        {HwStage::Export, SwStage::TessellationEval},
        {HwStage::Local, SwStage::Vertex},
        {HwStage::Geometry, SwStage::Geometry},
    }};
    static constexpr std::array<StagePair, 2> EsGsStages{{
        {HwStage::Export, SwStage::Vertex},
        {HwStage::Geometry, SwStage::Geometry},
    }};
    std::span<const StagePair> stages;
    switch (regs->stage_enable.raw) {
    case VgtStages::Vs:
        // Without a vertex program no pipeline can be made: the draw is refused. Nearly every
        // draw has this configuration: its one stage is prepared with the stage known, without
        // the table's reads and the enable test.
        if (PrepareStage(key, HwStage::Vertex, SwStage::Vertex) != StageState::Ready) {
            return false;
        }
        break;
    case VgtStages::LsHs:
        if (!instance.IsTessellationSupported()) {
            return false;
        }
        stages = LsHsStages;
        break;
    case VgtStages::LsHsEsGs:
        if (!instance.IsTessellationSupported() || !geometry_usable()) {
            return false;
        }
        stages = LsHsEsGsStages;
        break;
    case VgtStages::EsGs:
        if (!geometry_usable()) {
            return false;
        }
        stages = EsGsStages;
        break;
    default:
        LOG_WARNING(Render_Vulkan, "unimplemented shader stage {}",
                    static_cast<u32>(regs->stage_enable.raw));
        return false;
    }
    for (const auto& [hw, sw] : stages) {
        if (PrepareStage(key, hw, sw) != StageState::Ready) {
            return false;
        }
    }
    // Both read the fetch shader's attributes; most draws have none to read.
    if (fetch_shader != nullptr && infos[static_cast<u32>(SwStage::Vertex)] != nullptr) {
        if (!VertexFormatsKnown()) {
            return false;
        }
        FillVertexFormats(key);
    }
    if (fragment == StageState::Absent) {
        TakePendingRuntimeInfos();
        runtime_infos[static_cast<u32>(SwStage::Fragment)] =
            AbsentFragmentRuntimeInfo(profile, key.StageHashes(), runtime_infos);
    }
    return true;
}

bool PipelineCache::VertexFormatsKnown() const {
    const Shader::Info* vs = infos[static_cast<u32>(SwStage::Vertex)];
    if (vs == nullptr || fetch_shader == nullptr) {
        return true;
    }
    if (const std::string passed =
            PassedVertexInputLimit(instance.GetLimits(), fetch_shader->attributes.size());
        !passed.empty()) {
        AmdGpu::ReportDescriptorFault(AmdGpu::DescriptorFault::VertexAttributes, passed);
        return false;
    }
    for (const Shader::Gcn::VertexAttribute& attribute : fetch_shader->attributes) {
        const AmdGpu::Buffer buffer = attribute.GetSharp(*vs);
        if (!VertexFormatKnown(buffer)) {
            // A garbage descriptor is refused with its draws, once per format pair.
            static std::bitset<64 * 16> logged;
            const u32 pair = (buffer.data_format & 63) * 16 + (buffer.num_format & 15);
            if (!logged.test(pair)) {
                logged.set(pair);
                LOG_ERROR(Render_Vulkan,
                          "Vertex buffer with data_format={} and num_format={} has no host "
                          "format; its draws are skipped",
                          static_cast<u32>(buffer.data_format),
                          static_cast<u32>(buffer.num_format));
            }
            return false;
        }
    }
    return true;
}

void PipelineCache::FillVertexFormats(GraphicsStageEntries& key) const {
    const Shader::Info* vs = infos[static_cast<u32>(SwStage::Vertex)];
    if (vs == nullptr || fetch_shader == nullptr || instance.IsVertexInputDynamicState()) {
        return;
    }
    for (size_t k = 0; k < fetch_shader->attributes.size(); ++k) {
        // The permutation refused a fetch shader of more attributes than the key holds.
        static_assert(std::tuple_size_v<decltype(GraphicsPipelineKey::vertex_buffer_formats)> ==
                      Shader::Gcn::MaxFetchShaderAttributes);
        key.SetVertexFormat(static_cast<u32>(k), static_cast<u32>(VertexFormat(
                                                     fetch_shader->attributes[k].GetSharp(*vs))));
    }
}

// Run from RefreshAndFindGraphicsPipeline alone: in line.
[[gnu::always_inline]] inline bool PipelineCache::RefreshGraphicsKey() {
    const MixedSamples mixed = mixed_samples;
    const u64* const context_changes =
        regs == draw_counters.regs ? draw_counters.context_changes : nullptr;
    lookup_memo.valid = false;
    // Mostly the programs of the draw before.
    if (const u64 programs = GraphicsKeyPrograms(*regs);
        graphics_key_programs[graphics_key_index] != programs) [[unlikely]] {
        ChooseGraphicsKeySlot(programs);
    }
    const bool refreshed = graphics_key_slot->key.Refresh(
        *regs, mixed, [&](GraphicsStageEntries& key) { return RefreshGraphicsStages(key); },
        context_changes);
    // The stages taken are counted by the caller, with the pipeline the key memo finds.
    const u32 taken = take_source.taken;
    // Remembered once a draw repeats the record or the programs of the refresh before: the
    // records of draws that only change user data are taken by RetakeMovedUserData, while draws
    // that alternate between programs would only remember to miss.
    const bool repeated =
        lookup_memo.draw == take_source.draw || lookup_memo.slot == graphics_key_slot;
    lookup_memo.draw = take_source.draw;
    lookup_memo.slot = graphics_key_slot;
    if (repeated && refreshed && taken != 0 && !take_source.missed && take_source.counted &&
        context_changes != nullptr) {
        LookupMemo& memo = lookup_memo;
        memo.regs = regs;
        memo.draw = take_source.draw;
        memo.submission_seq = take_source.submission_seq;
        memo.sh_reg_writes = take_source.sh_reg_writes;
        memo.context_changes = *context_changes;
        memo.taken = taken;
        memo.num_retakes = 0;
        for (u32 rest = take_source.stages; rest != 0; rest &= rest - 1) {
            const u32 index = static_cast<u32>(std::countr_zero(rest));
            const AmdGpu::ScoutStage* record = taken_scout_stages[index];
            // The refresh wrote these Infos, and only through the pipeline cache's own programs.
            Shader::Info* const info = const_cast<Shader::Info*>(taken_scout_infos[index]);
            memo.retakes[memo.num_retakes++] = {
                info, &ProgramOf(*regs, static_cast<HwStage>(record->hw_stage)), record,
                FlatIsUserData(*info, *record)};
        }
        memo.all_stages = (take_source.stages & (1u << static_cast<u32>(SwStage::Fragment))) != 0 &&
                          fetch_shader == nullptr;
        memo.valid = true;
        // The refresh took every stage over, writing into each Info what a retake would.
        infos_retaken = true;
    }
    return refreshed;
}

const GraphicsPipeline* PipelineCache::FindRememberedGraphicsPipeline() {
    CountTakenStages(lookup_memo.taken, 0);
    return FindGraphicsPipeline();
}

bool PipelineCache::RetakeMovedUserData() {
    LookupMemo& memo = lookup_memo;
    const AmdGpu::ScoutDraw* const draw = CurrentScoutDraw();
    if (!memo.all_stages || draw == nullptr) {
        return false;
    }
    // The remembered records are of this walk, which has not reused their storage. Records are
    // written before they are published: what the refresh checked of a record holds for good.
    std::array<const AmdGpu::ScoutStage*, 6> found{};
    for (u32 i = 0; i < memo.num_retakes; ++i) {
        const LookupMemo::Retake& stage = memo.retakes[i];
        const AmdGpu::ScoutStage& last = *stage.record;
        const AmdGpu::ScoutStage* const record =
            ScoutStageFor(*draw, static_cast<SwStage>(last.sw_stage));
        if (record == nullptr) {
            return false;
        }
        // Compared all at once: nearly every draw that gets here finds them all the same.
        if (!RetakeMatches(*record, last, stage.program->user_data.data()) ||
            (u64{stage.program->address} << 8) != last.pgm_base) {
            return false;
        }
        found[i] = record;
    }
    for (u32 i = 0; i < memo.num_retakes; ++i) {
        LookupMemo::Retake& stage = memo.retakes[i];
        const AmdGpu::ScoutStage& record = *found[i];
        // The record matched the last one's program and flat size.
        TakeRecordUserData(*stage.info, stage.program->user_data, record.pgm_base, record,
                           stage.flat_is_user_data);
        pending_runtime_infos[record.sw_stage] = record.runtime_info.data();
        taken_scout_stages[record.sw_stage] = &record;
        stage.record = &record;
    }
    memo.draw = draw;
    memo.sh_reg_writes = *draw_counters.sh_reg_writes;
    infos_retaken = true;
    return true;
}

const GraphicsPipeline* PipelineCache::RefreshAndFindGraphicsPipeline() {
    const bool refreshed = RefreshGraphicsKey();
    const u32 taken = take_source.taken;
    if (refreshed) [[likely]] {
        const GraphicsKeySlot& slot = *graphics_key_slot;
        if (Common::Perf::g_tuning.pipeline_key_memo.load(std::memory_order_relaxed) &&
            slot.pipeline != nullptr && slot.key.Generation() == slot.pipeline_generation) {
            CountTakenStages(taken, 1);
            return slot.pipeline;
        }
    }
    if (taken != 0) {
        CountTakenStages(taken, 0);
    }
    return refreshed ? FindGraphicsPipeline() : nullptr;
}

const GraphicsPipeline* PipelineCache::FindGraphicsPipeline() {
    GraphicsKeySlot& slot = *graphics_key_slot;
    const GraphicsPipelineKey& key = slot.key.Get();
    // Draws that alternate between a few pipelines find theirs among the last ones the map gave,
    // whose keys are compared with the draw's before the key is hashed for the map. Pipelines
    // live as long as the cache, and each holds the key it is kept under.
    const bool recent = Common::Perf::g_tuning.pipeline_key_memo.load(std::memory_order_relaxed);
    if (recent) {
        for (const GraphicsPipeline* pipeline : recent_graphics_pipelines) {
            if (pipeline != nullptr && pipeline->GetGraphicsKey() == key) {
                Common::Perf::Add(Perf::RecentPipelineHits, 1);
                slot.pipeline_generation = slot.key.Generation();
                slot.pipeline = pipeline;
                return pipeline;
            }
        }
    }
    if (const auto it = graphics_pipelines.find(key); it != graphics_pipelines.end()) {
        slot.pipeline_generation = slot.key.Generation();
        slot.pipeline = it->second.get();
        if (recent && slot.pipeline->GetGraphicsKey() == it->first) {
            recent_graphics_pipelines[next_recent_pipeline] = slot.pipeline;
            next_recent_pipeline = (next_recent_pipeline + 1) % recent_graphics_pipelines.size();
        }
        return slot.pipeline;
    }
    return CompileGraphicsPipeline();
}

// Out of the lookup's line, so that a lookup that finds its pipeline does not pay for the
// registers and frame that building one needs.
const GraphicsPipeline* PipelineCache::CompileGraphicsPipeline() {
    GraphicsKeySlot& slot = *graphics_key_slot;
    const GraphicsPipelineKey& key = slot.key.Get();
    const u64 hash = key.Hash();
    if (failed_keys.contains(hash)) {
        return nullptr;
    }
    LOG_INFO(Render_Vulkan, "Compiling graphics pipeline {:#x}", hash);
    const u64 start = Common::Perf::NowNs();
    TakePendingRuntimeInfos();
    // Built whole before it enters the map, so the map never holds an empty entry.
    std::unique_ptr<GraphicsPipeline> pipeline;
    GraphicsPipeline::SerializationSupport sdata{};
    try {
        const Shader::AssertThrowsScope scope;
        pipeline = std::make_unique<GraphicsPipeline>(
            instance, scheduler, desc_heap, profile, key, pipeline_cache, infos,
            runtime_infos, fetch_shader, modules, sdata, false, deferred);
    } catch (const std::exception& error) {
        MarkFailed(hash, "Graphics pipeline", error.what());
        return nullptr;
    }
    GraphicsPipeline* const result = pipeline.get();
    graphics_pipelines.emplace(key, std::move(pipeline));
    slot.pipeline_generation = slot.key.Generation();
    slot.pipeline = result;
    num_new_pipelines.fetch_add(1);
    if (persistent) {
        RegisterPipelineData(key, hash, sdata);
    }
    if (deferred) {
        CompileAsync(result);
    }
    Common::Perf::Add(Perf::PipelineStallNs, Common::Perf::NowNs() - start);
    return result;
}

} // namespace Vulkan
