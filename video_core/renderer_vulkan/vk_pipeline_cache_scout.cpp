// The pipeline cache as the pre-walker's client: what it prepares of each draw the pre-walker
// reads ahead of the command processor, on the pre-walk thread.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <shared_mutex>
#include <type_traits>

#include <emmintrin.h>

#include "common/perf_tuning.h"
#include "core/memory.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "gpu/overrides/recompiler.h"
#include "video_core/renderer_vulkan/vk_graphics_key.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_specialization.h"

namespace Vulkan {

namespace {

using Shader::HwStage;
using Shader::SwStage;

// The largest flattened user data a pre-walk record may carry.
constexpr u32 MaxScoutFlatDwords = 65536;

// The bytes after a program's start that the search for its binary-info trailer may read.
constexpr u64 TrailerWindow = u64{AmdGpu::BinaryInfoSearchDwords} * 4 + sizeof(AmdGpu::BinaryInfo);

// The parameters of a stage as the pre-walker's registers give them, or nothing when its code or
// binary-info trailer cannot be read. The registers may be ahead of or apart from what the
// command processor will execute, so nothing read here may end the process.
std::optional<Shader::ShaderParams> ScoutParams(const AmdGpu::ShaderProgram& program) {
    const VAddr address = u64{program.address} << 8;
    // The trailer normally follows the length the first instruction gives; otherwise the whole
    // window the search may read must be there.
    const u32* const head = reinterpret_cast<const u32*>(Core::HostBacking(address, 8));
    const u8* const trailer =
        head != nullptr && head[0] == 0xBEEB03FF
            ? Core::HostBacking(address + 8 + u64{head[1]} * 8, sizeof(AmdGpu::BinaryInfo))
            : nullptr;
    const bool trailer_found = trailer != nullptr && std::memcmp(trailer, "OrbShdr", 7) == 0;
    if (!trailer_found && Core::HostBacking(address, TrailerWindow) == nullptr) {
        return std::nullopt;
    }
    try {
        const Shader::AssertThrowsScope scope;
        const AmdGpu::BinaryInfo info =
            AmdGpu::SearchBinaryInfo(reinterpret_cast<const u32*>(address));
        return Shader::ShaderParams{
            .user_data = program.user_data,
            .code = std::span<const u32>(reinterpret_cast<const u32*>(address), info.length / 4),
            .hash = info.shader_hash,
        };
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The stage's flattened user data as the command processor's lookup will make it; null when it
// cannot be made yet: the resource-table walker reads guest memory, which commands ahead of the
// command processor may still change. Without a walker, a stage of at most 16 flattened words
// flattens to its first user-data words: those the record holds, which it points at rather than
// copying them into the arena, a line the command processor would then read from this core. In
// line, as are the stage preparation's other steps: a draw whose user data move asks for them.
[[gnu::always_inline]] inline const u32* FlattenUserData(const Shader::Info& info,
                                                         std::span<const u32, 16> user_data,
                                                         AmdGpu::ScoutArena& arena) {
    const u32 size = info.srt_info.flattened_bufsize_dw;
    if (info.srt_info.walker_func == nullptr && size <= user_data.size()) [[likely]] {
        return user_data.data();
    }
    if (info.srt_info.walker_func != nullptr &&
        arena.Owner().MayBeWrittenLater(0, std::numeric_limits<u64>::max())) {
        return nullptr;
    }
    u32* const flat = arena.Allocate(std::max(size, 1u));
    if (flat == nullptr) {
        return nullptr;
    }
    // The user data, then zeros for the words the walker fills or none does.
    const size_t copied = std::min<size_t>(size, user_data.size());
    std::copy_n(user_data.begin(), copied, flat);
    std::fill(flat + copied, flat + std::max(size, 1u), 0u);
    if (info.srt_info.walker_func != nullptr) {
        // Walkers read their root pointers from a full set of user-data words.
        std::array<u32, 16> words;
        std::copy(user_data.begin(), user_data.end(), words.begin());
        if (!Shader::RunSrtWalker(info.srt_info.walker_func, words.data(), flat)) {
            // A table outside guest memory: the command processor's own lookup refuses the work.
            return nullptr;
        }
    }
    return flat;
}

// What binding this stage will look up first, for the draw's prefetch: the texture-memo keys of
// its first images and the guest ranges of the buffers it only reads. Descriptors come from the
// pre-walk's flattened user data and may be stale; prefetching a wrong range costs nothing.
[[gnu::always_inline]] inline void NoteBindPrefetch(const Shader::Info& info,
                                                    const ScoutInfo& view,
                                                    TexMemoKeys& image_keys,
                                                    AmdGpu::ScoutStage& record) {
    for (const Shader::ImageResource& resource : info.images) {
        if (record.num_image_keys == AmdGpu::ScoutStage::MaxImageKeys) {
            break;
        }
        record.image_keys[record.num_image_keys++] =
            image_keys.Key(view.flat, resource);
    }
    for (const Shader::BufferResource& resource : info.buffers) {
        if (record.num_buffer_ranges == AmdGpu::ScoutStage::MaxBufferRanges) {
            break;
        }
        if (resource.buffer_type != Shader::BufferType::Guest || resource.is_written) {
            continue;
        }
        // A refused recipe or a descriptor that is not a buffer comes back null.
        const AmdGpu::Buffer sharp = resource.GetSharp(view.flat, view.pgm_base);
        const VAddr address = sharp.base_address;
        const u64 size = sharp.GetSize();
        if (address == 0 || size == 0) {
            continue;
        }
        record.buffer_addresses[record.num_buffer_ranges] = address;
        record.buffer_sizes[record.num_buffer_ranges] =
            static_cast<u32>(std::min<u64>(size, std::numeric_limits<u32>::max()));
        ++record.num_buffer_ranges;
    }
}

} // namespace

const Program* PipelineCache::ScoutFindProgram(u64 hash) {
    ScoutMemo::ProgramEntry& entry = scout_memo->programs[(hash * 0x9e3779b97f4a7c15ULL) >> 58];
    if (entry.program != nullptr && entry.hash == hash) {
        return entry.program;
    }
    // Only a program found is kept: one missing now may be added by the next lookup.
    const Program* const found = FindProgram(hash);
    if (found != nullptr) {
        entry = {hash, found};
    }
    return found;
}

std::optional<Shader::ShaderParams> PipelineCache::ScoutStageParams(
    const AmdGpu::ShaderProgram& program, const AmdGpu::Scout& scout) {
    if (!Common::Perf::GetTuning().shader_params_memo.load(std::memory_order_relaxed)) {
        return ScoutParams(program);
    }
    const VAddr address = u64{program.address} << 8;
    ScoutMemo::ParamsEntry& entry = scout_memo->params[(address * 0x9e3779b97f4a7c15ULL) >> 60];
    const u64 epoch = VideoCore::g_upload_epoch.load(std::memory_order_acquire);
    const u64 generation = VideoCore::g_host_write_gen.load(std::memory_order_acquire);
    const u64 writes = scout.WritesGeneration();
    if (entry.address == address && entry.epoch == epoch && entry.host_write_gen == generation &&
        entry.writes_gen == writes && entry.scout == &scout) {
        return Shader::ShaderParams{
            .user_data = program.user_data,
            .code = std::span<const u32>(reinterpret_cast<const u32*>(address), entry.num_dwords),
            .hash = entry.hash,
        };
    }
    std::optional<Shader::ShaderParams> params = ScoutParams(program);
    // A trailer that commands ahead of the command processor may still rewrite is read afresh
    // for every draw, as the walk reaches it.
    if (params && !scout.MayBeWrittenLater(address, TrailerWindow)) {
        entry = {address, epoch, generation, writes, &scout, params->hash,
                 static_cast<u32>(params->code.size())};
    } else {
        entry = {};
    }
    return params;
}

const std::array<Shader::PsColorBuffer, 8>& PipelineCache::ScoutColorBuffers(
    const AmdGpu::Regs& regs) {
    ScoutMemo& memo = *scout_memo;
    if (Common::Perf::GetTuning().pipeline_key_memo.load(std::memory_order_relaxed)) {
        u32 n = 0;
        u64 difference = 0;
        VisitColorInputs(regs, [&](u64 words) { difference |= words ^ memo.color_inputs[n++]; });
        if (difference == 0 && n == memo.num_color_inputs) {
            return memo.color_buffers;
        }
        n = 0;
        VisitColorInputs(regs, [&](u64 words) { memo.color_inputs[n++] = words; });
        memo.num_color_inputs = n;
    } else {
        memo.num_color_inputs = 0;
    }
    FillColorBuffers(regs, memo.color_buffers);
    return memo.color_buffers;
}

const u8* PipelineCache::ScoutStoreRuntimeInfo(Shader::SwStage sw, AmdGpu::ScoutArena& arena) {
    ScoutMemo::StageRuntimeInfo& slot = scout_memo->runtime_infos[static_cast<u32>(sw)];
    if (slot.stored_at != nullptr && slot.arena_serial == arena.Serial() &&
        SameRuntimeInfo(slot.stored, slot.built)) {
        return slot.stored_at;
    }
    constexpr u32 Dwords = (sizeof(Shader::RuntimeInfo) + 3) / 4;
    u32* const bytes = arena.Allocate(Dwords);
    if (bytes == nullptr) {
        slot.stored_at = nullptr;
        return nullptr;
    }
    std::memcpy(bytes, &slot.built, sizeof(Shader::RuntimeInfo));
    CopyRuntimeInfo(slot.stored, slot.built);
    slot.stored_at = reinterpret_cast<const u8*>(bytes);
    slot.arena_serial = arena.Serial();
    slot.hash = RuntimeInfoHash(slot.built);
    return slot.stored_at;
}

bool PipelineCache::ResolvePermutation(const Program& program, const ScoutInfo& view,
                                       const Shader::RuntimeInfo& runtime_info,
                                       AmdGpu::ScoutStage& record) const {
    u32 perm_idx = 0;
    if (!program.ReadMemo(record.memo_key, perm_idx)) {
        return false;
    }
    // Permutations are appended under the exclusive lock; a stored one never changes.
    std::shared_lock lock{program_cache_mutex};
    // A refused permutation is left to the command processor, which refuses its work.
    if (perm_idx >= program.modules.size()) {
        return false;
    }
    const Shader::StageSpecialization& spec = program.modules[perm_idx].spec;
    if (spec.refused || !VertexAttributesMatch(view, runtime_info, spec)) {
        return false;
    }
    record.perm_idx = perm_idx;
    record.resolved = true;
    return record.sw_stage != static_cast<u8>(SwStage::Vertex) ||
           (spec.fetch_shader_data.attributes.empty() && spec.vs_attribs.empty());
}

// In line in ScoutDraw, its one caller, which asks for every draw.
[[gnu::always_inline]] inline PipelineCache::ScoutMemo* PipelineCache::ScoutPreparedFor(
    const AmdGpu::Regs& regs, const AmdGpu::ScoutArena& arena) {
    ScoutMemo& memo = *scout_memo;
    const AmdGpu::Scout& scout = arena.Owner();
    // The walker's generations follow its own register file alone.
    if (!scout.OnWalkerThread() || &regs != &scout.WalkerRegs()) {
        return nullptr;
    }
    const u64 generation = scout.OutsideProgramsGeneration();
    const u64 epoch = VideoCore::g_upload_epoch.load(std::memory_order_acquire);
    const u64 host_write_gen = VideoCore::g_host_write_gen.load(std::memory_order_acquire);
    if (memo.prepared_scout != &scout || memo.prepared_arena != arena.Serial() ||
        memo.prepared_generation != generation || memo.prepared_epoch != epoch ||
        memo.prepared_host_write_gen != host_write_gen) [[unlikely]] {
        for (ScoutPreparedStages& stages : memo.prepared) {
            stages.count = 0;
            stages.next = 0;
            stages.unshared_keeps = 0;
        }
        memo.prepared_scout = &scout;
        memo.prepared_arena = arena.Serial();
        memo.prepared_generation = generation;
        memo.prepared_epoch = epoch;
        memo.prepared_host_write_gen = host_write_gen;
        memo.prepared_colors = false;
    }
    return &memo;
}

namespace {

using PreparedStages = ScoutPreparedStages;

__m128i Load4(const void* words) {
    return _mm_loadu_si128(static_cast<const __m128i*>(words));
}
// Whether every word of the compares' results is all ones.
bool AllSame(__m128i compared) {
    return _mm_movemask_epi8(compared) == 0xFFFF;
}
[[gnu::always_inline]] inline bool SameUserData(std::span<const u32, 16> a,
                                               std::span<const u32, 16> b) {
    return AllSame(_mm_and_si128(_mm_and_si128(_mm_cmpeq_epi32(Load4(&a[0]), Load4(&b[0])),
                                               _mm_cmpeq_epi32(Load4(&a[4]), Load4(&b[4]))),
                                 _mm_and_si128(_mm_cmpeq_epi32(Load4(&a[8]), Load4(&b[8])),
                                               _mm_cmpeq_epi32(Load4(&a[12]), Load4(&b[12])))));
}

// One word of the user data, in every lane: user data of another fold are other user data, and
// those of the same fold are compared. The words that change between draws mostly sit in one
// run, so their exclusive or tells them apart.
[[gnu::always_inline]] inline __m128i FoldUserData(std::span<const u32, 16> user_data) {
    const __m128i fold =
        _mm_xor_si128(_mm_xor_si128(Load4(&user_data[0]), Load4(&user_data[4])),
                      _mm_xor_si128(Load4(&user_data[8]), Load4(&user_data[12])));
    const __m128i halves = _mm_xor_si128(fold, _mm_shuffle_epi32(fold, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_xor_si128(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(2, 3, 0, 1)));
}

// The match words after the program's head: the start bindings, the offsets and the stage. The
// bindings and the offsets are each read as they lie, in one load.
static_assert(sizeof(Shader::Backend::Bindings) == 8 &&
              offsetof(Shader::Backend::Bindings, buffer) == 4);
static_assert(offsetof(AmdGpu::ScoutDraw, instance_sgpr_offset) ==
              offsetof(AmdGpu::ScoutDraw, vertex_sgpr_offset) + 2);
__m128i MatchTail(Shader::HwStage hw, const Shader::Backend::Bindings& start,
                  const AmdGpu::ScoutDraw& draw) {
    u64 bindings;
    std::memcpy(&bindings, &start, sizeof(bindings));
    u32 offsets;
    std::memcpy(&offsets, &draw.vertex_sgpr_offset, sizeof(offsets));
    return _mm_unpacklo_epi64(
        _mm_cvtsi64_si128(static_cast<long long>(bindings)),
        _mm_cvtsi64_si128(static_cast<long long>(u64{offsets} | u64{static_cast<u32>(hw)} << 32)));
}

// The newest prepared stage made for this program, start and offsets, and whether its user data
// are the same too; null when there is none. In line in each stage it is asked for, where the
// hardware stage is known: a draw asks for two or three.
[[gnu::always_inline]] inline const ScoutPreparedStage* FindPrepared(
    const PreparedStages& stages, const AmdGpu::ShaderProgram& program, __m128i fold,
    Shader::HwStage hw, const Shader::Backend::Bindings& start, const AmdGpu::ScoutDraw& draw,
    bool& same_user_data) {
    // The program's address and settings, its first four words: what, beside the registers
    // outside the programs, the stage's code, translation and runtime information come from.
    const __m128i head = Load4(&program);
    const __m128i tail = MatchTail(hw, start, draw);
    const auto same_match = [&](u32 index) {
        const ScoutPreparedMatch& match = stages.matches[index];
        return AllSame(_mm_and_si128(_mm_cmpeq_epi32(Load4(match.program_head.data()), head),
                                     _mm_cmpeq_epi32(Load4(&match.start_unified), tail)));
    };
    // The kept entries that may hold the same user data.
    const __m128i same_fold = _mm_cmpeq_epi32(Load4(stages.user_data_folds.data()), fold);
    u32 same_folds = ((1u << stages.count) - 1) &
                     static_cast<u32>(_mm_movemask_ps(_mm_castsi128_ps(same_fold)));
    for (u32 k = 0; same_folds != 0 && k < stages.count; ++k) {
        const u32 index = (stages.next - 1 - k) & (PreparedStages::Size - 1);
        if (((same_folds >> index) & 1) != 0 && same_match(index) &&
            SameUserData(stages.entries[index].user_data, program.user_data)) {
            same_user_data = true;
            return &stages.entries[index];
        }
        same_folds &= ~(1u << index);
    }
    same_user_data = false;
    for (u32 k = 0; k < stages.count; ++k) {
        const u32 index = (stages.next - 1 - k) & (PreparedStages::Size - 1);
        if (same_match(index)) {
            return &stages.entries[index];
        }
    }
    return nullptr;
}

// Keeps the stage, whose user data fold to `fold`, in place of the oldest one. Its key words are
// those of `same_words`, a kept entry, or else `words`, which `info`'s key reads as its mask names.
[[gnu::always_inline]] inline void KeepPrepared(
    PreparedStages& stages, const AmdGpu::ShaderProgram& program, __m128i fold, Shader::HwStage hw,
    const AmdGpu::ScoutDraw& draw, bool attribute_free, u64 runtime_info_hash,
    const AmdGpu::ScoutStage& record, const ScoutPreparedStage* same_words,
    const SpecializationWords& words, const Shader::Info& info) {
    // After twice as many stages kept in a row as there are places, with none taken whole since,
    // the stage's user data are new for every draw (a constant block of its own, say): only every
    // eighth is kept then, until a draw takes a kept stage whole again.
    if (stages.unshared_keeps >= 2 * PreparedStages::Size && (++stages.passed_over & 7) != 0) {
        return;
    }
    ++stages.unshared_keeps;
    const u32 index = stages.next;
    u8 key_words = 0;
    if (same_words != nullptr) {
        key_words = same_words->key_words;
    } else {
        // Words no other kept entry refers to: there are as many as entries, and the entry
        // replaced frees its own.
        std::array<bool, PreparedStages::Size> used{};
        for (u32 k = 0; k < stages.count; ++k) {
            const u32 i = (index + PreparedStages::Size - 1 - k) % PreparedStages::Size;
            if (i != index) {
                used[stages.entries[i].key_words] = true;
            }
        }
        while (used[key_words]) {
            ++key_words;
        }
        stages.key_words[key_words] = words;
        stages.key_masked[key_words] = SpecializationKeyMask(info, stages.key_masks[key_words]);
    }
    ScoutPreparedMatch& match = stages.matches[index];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(match.program_head.data()), Load4(&program));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&match.start_unified),
                     MatchTail(hw, record.start, draw));
    stages.user_data_folds[index] = static_cast<u32>(_mm_cvtsi128_si32(fold));
    ScoutPreparedStage& entry = stages.entries[index];
    stages.next = (stages.next + 1) % PreparedStages::Size;
    stages.count = std::min(stages.count + 1, PreparedStages::Size);
    entry.user_data = program.user_data;
    entry.attribute_free = attribute_free;
    entry.runtime_info_hash = runtime_info_hash;
    entry.stage = &record;
    entry.key_words = key_words;
}

} // namespace

// A stage with no kept stage of its program registers, prepared up to what its user data feed:
// its record, or null when the draw's later stages are not worth examining. Out of line: once a
// stage is kept, later draws take it from there.
AmdGpu::ScoutStage* PipelineCache::ScoutPrepareStage(
    const AmdGpu::Regs& regs, AmdGpu::ScoutDraw& draw, AmdGpu::ScoutArena& arena,
    ScoutMemo* prepared, Shader::Backend::Bindings start, HwStage hw, SwStage sw,
    const AmdGpu::ShaderProgram& program) {
    // The colour registers lie outside the programs: made once while the prepared stages hold,
    // when a stage is prepared afresh, as no other reads them.
    const auto color_buffers = [&]() -> const std::array<Shader::PsColorBuffer, 8>& {
        if (prepared == nullptr) {
            return ScoutColorBuffers(regs);
        }
        if (!prepared->prepared_colors) {
            ScoutColorBuffers(regs);
            prepared->prepared_colors = true;
        }
        return prepared->color_buffers;
    };
    std::optional<Shader::ShaderParams> params = ScoutStageParams(program, arena.Owner());
    if (!params) {
        return nullptr;
    }
    const Program* const found = ScoutFindProgram(params->hash);
    if (found == nullptr) {
        // The translation requested below reads the code: it is checked afresh.
        params = ScoutParams(program);
        if (!params) {
            return nullptr;
        }
    }
    AmdGpu::ScoutStage& record = draw.stages[draw.num_stages++];
    record.valid = false;
    record.resolved = false;
    record.num_image_keys = 0;
    record.num_buffer_ranges = 0;
    record.hw_stage = static_cast<u8>(hw);
    record.sw_stage = static_cast<u8>(sw);
    record.pgm_base = reinterpret_cast<VAddr>(params->code.data());
    record.start = start;
    record.runtime_info = {};

    // Built where the pre-walk keeps the stage's runtime info between draws, whose lines stay
    // on this core: the record's are new for every draw, and draws in a row mostly build the
    // same bytes, which the record then shares.
    Shader::RuntimeInfo& runtime_info = scout_memo->runtime_infos[static_cast<u32>(sw)].built;
    const DrawIndirectParams indirect{draw.vertex_sgpr_offset, draw.instance_sgpr_offset};
    const RuntimeInfoHost host{profile, instance.IsDepthClipControlSupported()};
    if (found == nullptr) {
        if ((hw == HwStage::Fragment || hw == HwStage::Vertex) &&
            BuildRuntimeInfoFrom(runtime_info, regs, hw, sw, color_buffers(), indirect, host)) {
            RequestSpecTranslation(hw, sw, *params, runtime_info);
        }
        return nullptr;
    }
    if (!BuildRuntimeInfoFrom(runtime_info, regs, hw, sw, color_buffers(), indirect, host)) {
        return nullptr;
    }
    record.runtime_info = {ScoutStoreRuntimeInfo(sw, arena)};
    if (record.runtime_info.bytes == nullptr) {
        return nullptr;
    }
    const u32 flat_size = found->info.srt_info.flattened_bufsize_dw;
    if (flat_size > MaxScoutFlatDwords) {
        return nullptr;
    }
    record.program = found;
    record.params_hash = params->hash;
    record.code_dwords = static_cast<u32>(params->code.size());
    record.flat_size = flat_size;
    return &record;
}

void PipelineCache::ScoutDraw(const AmdGpu::Regs& regs, AmdGpu::ScoutDraw& draw,
                              AmdGpu::ScoutArena& arena) {
    draw.num_stages = 0;
    ScoutMemo* const prepared = ScoutPreparedFor(regs, arena);
    Shader::Backend::Bindings bindings{};

    // The part of a stage that its user data feed: the flattened user data, the memo key, the
    // prefetch and the permutation; then the bindings move past the stage. `earlier` is a stage
    // prepared before for the same program registers but other user data, or null; its
    // permutation suits this one too when it reads no vertex attributes and the key is the same,
    // and so does its key when the words it was made of are the same: the runtime info is. They
    // are when the user data differ in no bit the words read, and else when read again they are.
    // A stage prepared to the end is kept for later draws. In line at its one call: a draw whose
    // user data move asks for it, and a call of it saves and restores most registers.
    const auto finish = [&](const Program& found, HwStage hw, const AmdGpu::ShaderProgram& program,
                            __m128i fold, AmdGpu::ScoutStage& record, u64 runtime_info_hash,
                            const Shader::RuntimeInfo* runtime_info,
                            const ScoutPreparedStage* earlier) __attribute__((always_inline)) {
        const Shader::Info& info = found.info;
        record.user_data = program.user_data;
        bool attribute_free = false;
        SpecializationWords words;
        const ScoutPreparedStage* same_words = nullptr;
        if (const u32* const flat = FlattenUserData(info, record.user_data, arena)) {
            const ScoutInfo view{info, record.user_data, {flat, record.flat_size}, record.pgm_base};
            const PreparedStages* const kept =
                earlier != nullptr ? &prepared->prepared[record.sw_stage] : nullptr;
            if (kept != nullptr &&
                ((kept->key_masked[earlier->key_words] &&
                  SameUnderKeyMask(kept->key_masks[earlier->key_words],
                                   earlier->user_data, program.user_data)) ||
                 SameSpecializationKeyWords(view, bindings,
                                            kept->key_words[earlier->key_words]))) {
                // The record holds the earlier stage's key from its copy.
                same_words = earlier;
            } else {
                SpecializationKeyWords(view, bindings, words);
                record.memo_key = SpecializationKey(words, runtime_info_hash);
            }
            record.flat = flat;
            if (Common::Perf::GetTuning().bind_prefetch.load(std::memory_order_relaxed)) {
                NoteBindPrefetch(info, view, scout_memo->image_keys, record);
            }
            if (same_words != nullptr && earlier->attribute_free) {
                // The copy holds the earlier stage's permutation too.
                record.resolved = true;
                attribute_free = true;
            } else if (runtime_info != nullptr) {
                attribute_free = ResolvePermutation(found, view, *runtime_info, record);
            } else {
                Shader::RuntimeInfo taken;
                record.GetRuntimeInfo(taken);
                attribute_free = ResolvePermutation(found, view, taken, record);
            }
            record.valid = true;
        }
        // The resource lists are fixed once the program is translated; only the command
        // processor rewrites the rest of its Info.
        bindings.unified += static_cast<u32>(info.buffers.size() + info.images.size() +
                                             info.samplers.size());
        bindings.buffer += static_cast<u32>(info.buffers.size());
        if (prepared != nullptr && hw != HwStage::Geometry && record.valid && record.resolved) {
            KeepPrepared(prepared->prepared[record.sw_stage], program, fold, hw, draw,
                         attribute_free, runtime_info_hash, record, same_words, words, info);
        }
    };

    // Whether later stages of the draw are still worth examining. In line: a draw asks for two
    // or three stages, and a call of this body saves and restores most registers each time.
    const auto stage = [&](HwStage hw, SwStage sw) __attribute__((always_inline)) {
        const u32 hw_index = static_cast<u32>(hw);
        if (!regs.stage_enable.IsStageEnabled(hw_index)) {
            return true;
        }
        const AmdGpu::ShaderProgram& program = *regs.ProgramForStage(hw_index);
        if (program.address == 0) {
            return true;
        }
        if (draw.num_stages == AmdGpu::ScoutDraw::MaxStages) {
            return false;
        }
        const u32 sw_index = static_cast<u32>(sw);
        // A geometry stage also reads the copy shader of the vertex stage's registers, which its
        // own registers do not name: it is always prepared afresh. The fold finds kept stages of
        // the same user data and goes with the stage when it is kept.
        const bool keeps = prepared != nullptr && hw != HwStage::Geometry;
        const __m128i fold = keeps ? FoldUserData(program.user_data) : _mm_setzero_si128();
        // A stage kept for the same program registers but other user data gives what they do not
        // feed; any other is prepared afresh up to there.
        const ScoutPreparedStage* earlier = nullptr;
        AmdGpu::ScoutStage* record = nullptr;
        const Program* found = nullptr;
        u64 runtime_info_hash = 0;
        const Shader::RuntimeInfo* runtime_info = nullptr;
        if (keeps) {
            bool same_user_data = false;
            earlier = FindPrepared(prepared->prepared[sw_index], program, fold, hw, bindings, draw,
                                   same_user_data);
            if (earlier != nullptr) {
                record = &draw.stages[draw.num_stages++];
                found = static_cast<const Program*>(earlier->stage->program);
                if (same_user_data) {
                    prepared->prepared[sw_index].unshared_keeps = 0;
                    record->CopyFrom(*earlier->stage);
                    const Shader::Info& info = found->info;
                    bindings.unified += static_cast<u32>(
                        info.buffers.size() + info.images.size() + info.samplers.size());
                    bindings.buffer += static_cast<u32>(info.buffers.size());
                    Common::Perf::Add(Common::Perf::Counter::ScoutStagesReused, 1);
                    return true;
                }
                record->CopyBeforeUserData(*earlier->stage);
                record->valid = false;
                record->resolved = false;
                record->num_image_keys = 0;
                record->num_buffer_ranges = 0;
                Common::Perf::Add(Common::Perf::Counter::ScoutStagesUserDataRedone, 1);
                runtime_info_hash = earlier->runtime_info_hash;
            }
        }
        if (earlier == nullptr) {
            record = ScoutPrepareStage(regs, draw, arena, prepared, bindings, hw, sw, program);
            if (record == nullptr) {
                return false;
            }
            found = static_cast<const Program*>(record->program);
            runtime_info_hash = scout_memo->runtime_infos[sw_index].hash;
            runtime_info = &scout_memo->runtime_infos[sw_index].built;
        }
        finish(*found, hw, program, fold, *record, runtime_info_hash, runtime_info, earlier);
        return true;
    };

    if (!stage(HwStage::Fragment, SwStage::Fragment)) {
        return;
    }
    switch (regs.stage_enable.raw) {
    case AmdGpu::VgtStages::Vs:
        stage(HwStage::Vertex, SwStage::Vertex);
        break;
    case AmdGpu::VgtStages::EsGs:
        if (stage(HwStage::Export, SwStage::Vertex)) {
            stage(HwStage::Geometry, SwStage::Geometry);
        }
        break;
    default:
        break;
    }
}

void PipelineCache::RequestSpecTranslation(Shader::HwStage hw, Shader::SwStage sw,
                                           const Shader::ShaderParams& params,
                                           const Shader::RuntimeInfo& runtime_info) {
    if (!spec_translator) {
        return;
    }
    const u64 key = SpecKey(params.hash, runtime_info);
    if (spec_translator->Contains(key)) {
        return;
    }
    spec_translator->Request(
        std::make_shared<SpecTranslation>(key, hw, sw, params, runtime_info));
}

} // namespace Vulkan
