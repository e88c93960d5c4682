#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#include <emmintrin.h>

#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace Vulkan {

// Device extensions that let colour and depth attachments differ in sample count.
struct MixedSamples {
    bool amd;
    bool nv;
};

// The colour-buffer descriptions of a register file that the key and the fragment runtime info
// share; attachments that are not live stay zero.
void FillColorBuffers(const AmdGpu::Regs& regs, std::array<Shader::PsColorBuffer, 8>& buffers);

// Bytes 184 to 312 of the key, which the colour registers decide: colour buffers, blend controls
// and write masks, in the key's order.
struct KeyColorBlock {
    std::array<Shader::PsColorBuffer, 8> color_buffers{};
    std::array<AmdGpu::BlendControl, 8> blend_controls{};
    std::array<u32, 8> write_masks{};
};
static_assert(sizeof(KeyColorBlock) == 128);
static_assert(offsetof(GraphicsPipelineKey, blend_controls) ==
                  offsetof(GraphicsPipelineKey, color_buffers) + 64 &&
              offsetof(GraphicsPipelineKey, write_masks) ==
                  offsetof(GraphicsPipelineKey, color_buffers) + 96);

// What a key was last refreshed from, kept between the refreshes of that key: the register
// words the key's bytes after the stage entries are converted from, the colour part converted
// from them, which stage entries the last refresh set, and whether the key still holds the bytes
// after the stage entries that these registers give. A memo serves one key, which nothing but
// refreshes with this memo writes (the draws' key and its memo are kept together for that, in
// DrawGraphicsKey).
struct GraphicsKeyMemo {
    // The depth, primitive and tessellation registers, in pairs.
    static constexpr size_t NumRegisterInputs = 5;
    std::array<u64, NumRegisterInputs> register_inputs{};
    // Target and shader mask, colour control and export format, then per attachment with a
    // target mask whether it has an address and its blend control, and its info and attributes.
    static constexpr size_t MaxColorInputs = 2 + 8 * 2;
    std::array<u64, MaxColorInputs> color_inputs{};
    u32 num_color_inputs{}; // 0 while nothing is remembered
    u32 live{};             // attachments with an address, a format and a target mask
    // The key's colour block when the shader writes every live attachment.
    KeyColorBlock block{};
    std::array<u8, 8> samples{};
    // Over the live attachments: the largest sample count and whether all counts are equal.
    u8 max_samples{};
    bool uniform_samples{true};

    // The key served, null before the first refresh.
    const GraphicsPipelineKey* key{};
    // Stage entries the last refresh set: stage hashes and vertex formats by index, and the
    // colour outputs.
    u32 set_hashes{};
    u32 set_formats{};
    bool set_outputs{};
    // The key holds the bytes these inputs give for `tail_outputs` (`mrt_mask` in the low word,
    // `num_color_attachments` in the high one) and `tail_mixed`.
    bool tail_stored{};
    MixedSamples tail_mixed{};
    u64 tail_outputs{};
    // Moves with every refresh that stores a byte into the key, and whenever the memo takes on
    // another key: equal generations of one memo mean equal key bytes, which spares the holder of
    // a key-indexed result a comparison of the whole key.
    u64 generation{};
    // The register file the inputs above were last compared with, and the count of its context
    // register changes then, when its owner counts them; null when not counted.
    const AmdGpu::Regs* counted_regs{};
    u64 context_changes{};
};

namespace KeyInputs {

inline u64 WordOf(const auto& reg) {
    static_assert(sizeof(reg) == 4);
    u32 word;
    std::memcpy(&word, &reg, sizeof(word));
    return word;
}

// The register at `low` and the one after it.
inline u64 PairOf(const auto& low) {
    static_assert(sizeof(low) == 4);
    u64 words;
    std::memcpy(&words, &low, sizeof(words));
    return words;
}

static_assert(offsetof(AmdGpu::DepthBuffer, stencil_info) ==
                  offsetof(AmdGpu::DepthBuffer, z_info) + 4 &&
              offsetof(AmdGpu::DepthBuffer, stencil_read_base) ==
                  offsetof(AmdGpu::DepthBuffer, z_read_base) + 4 &&
              offsetof(AmdGpu::Regs, polygon_control) ==
                  offsetof(AmdGpu::Regs, clipper_control) + 4 &&
              offsetof(AmdGpu::Regs, ls_hs_config) == offsetof(AmdGpu::Regs, stage_enable) + 4 &&
              offsetof(AmdGpu::Regs, color_shader_mask) ==
                  offsetof(AmdGpu::Regs, color_target_mask) + 4 &&
              offsetof(AmdGpu::ColorBuffer, attrib) == offsetof(AmdGpu::ColorBuffer, info) + 4);

} // namespace KeyInputs

// The registers that the key's bytes after the stage entries are converted from, besides the
// colour registers, handed to `put` two words at a time.
template <typename Put>
[[gnu::always_inline]] inline void VisitRegisterInputs(const AmdGpu::Regs& regs, Put&& put) {
    using namespace KeyInputs;
    put(PairOf(regs.depth_buffer.z_info));
    put(PairOf(regs.depth_buffer.z_read_base));
    put(PairOf(regs.clipper_control));
    put(PairOf(regs.stage_enable));
    put(WordOf(regs.depth_render_override) | WordOf(regs.primitive_type) << 32);
}

// The colour registers the key is converted from, handed to `put` two words at a time.
template <typename Put>
[[gnu::always_inline]] inline void VisitColorInputs(const AmdGpu::Regs& regs, Put&& put) {
    using namespace KeyInputs;
    put(PairOf(regs.color_target_mask));
    put(WordOf(regs.color_control) | WordOf(regs.color_export_format) << 32);
    const u32 targets = regs.color_target_mask.raw;
    u32 nibbles = (targets | targets >> 1 | targets >> 2 | targets >> 3) & 0x11111111u;
    for (; nibbles != 0; nibbles &= nibbles - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(nibbles)) / 4;
        const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
        put(u64{cb.base_address != 0} | WordOf(regs.blend_control[i]) << 32);
        put(PairOf(cb.info));
    }
}

// Converts the colour registers into the memo and remembers them; the key's bytes after the
// stage entries must then be stored again.
void RebuildColorMemo(GraphicsKeyMemo& memo, const AmdGpu::Regs& regs);

// Remembers the other registers the key is converted from; the key's bytes after the stage
// entries must then be stored again.
void NoteRegisterInputs(GraphicsKeyMemo& memo, const AmdGpu::Regs& regs);

// Brings the memo up to date with the registers.
[[gnu::always_inline]] inline void RefreshKeyMemo(GraphicsKeyMemo& memo, const AmdGpu::Regs& regs) {
    // Compared as they are read, without branches and without storing them.
    u32 r = 0;
    u64 register_difference = 0;
    VisitRegisterInputs(regs, [&](u64 words) {
        register_difference |= words ^ memo.register_inputs[r++];
    });
    u32 n = 0;
    u64 color_difference = 0;
    VisitColorInputs(regs, [&](u64 words) { color_difference |= words ^ memo.color_inputs[n++]; });
    if (color_difference != 0 || n != memo.num_color_inputs) [[unlikely]] {
        RebuildColorMemo(memo, regs);
    }
    if (register_difference != 0) [[unlikely]] {
        NoteRegisterInputs(memo, regs);
    }
}

// RefreshKeyMemo for a register file whose owner counts its context register changes in
// `context_changes` (null when not counted). Every register the key is converted from, besides
// the stage entries, is a context or user-configuration register, and the count moves whenever
// one of those changes value: while the same file has the same count, the memo holds its inputs.
[[gnu::always_inline]] inline void RefreshKeyMemo(GraphicsKeyMemo& memo, const AmdGpu::Regs& regs,
                                                  const u64* context_changes) {
    if (context_changes != nullptr && memo.counted_regs == &regs &&
        memo.context_changes == *context_changes) {
        return;
    }
    RefreshKeyMemo(memo, regs);
    memo.counted_regs = context_changes != nullptr ? &regs : nullptr;
    memo.context_changes = context_changes != nullptr ? *context_changes : 0;
}

// How the stage refresh sets the key's stage entries: the stage hashes, the vertex formats,
// `mrt_mask` and `num_color_attachments`. A value is stored only when the key does not hold it
// yet, and each entry set is recorded, so that the refresh can put back to zero what the draw
// before set and this one did not: every entry not set is zero.
class GraphicsStageEntries {
public:
    explicit GraphicsStageEntries(GraphicsPipelineKey& key_) : key{key_} {}

    // `stage` is a logical stage, below 6.
    void SetStageHash(u32 stage, u64 hash) {
        Put(key.stage_hashes[stage], hash);
        hashes |= 1u << stage;
    }
    // `attribute` is below 32.
    void SetVertexFormat(u32 attribute, u32 format) {
        Put(key.vertex_buffer_formats[attribute], format);
        formats |= 1u << attribute;
    }
    void SetColorOutputs(u32 mrt_mask, u32 num_color_attachments) {
        Put(key.mrt_mask, mrt_mask);
        Put(key.num_color_attachments, num_color_attachments);
        outputs = u64{mrt_mask} | u64{num_color_attachments} << 32;
        has_outputs = true;
    }

    // The stage hashes set so far, zero for the stages not set yet: the key itself may still
    // hold the previous draw's hash there.
    std::array<u64, 6> StageHashes() const {
        std::array<u64, 6> set{};
        for (u32 rest = hashes; rest != 0; rest &= rest - 1) {
            const u32 stage = static_cast<u32>(std::countr_zero(rest));
            set[stage] = key.stage_hashes[stage];
        }
        return set;
    }

private:
    template <typename T>
    void Put(T& field, T value) {
        // A draw like the one before stores nothing, so the comparison of the whole key that
        // follows a refresh never waits for narrow stores to reach memory.
        if (field != value) {
            field = value;
            stored = true;
        }
    }

    template <typename RefreshStages>
    friend bool RefreshGraphicsKey(GraphicsPipelineKey&, const AmdGpu::Regs&, const MixedSamples&,
                                   GraphicsKeyMemo&, RefreshStages&&, const u64*);

    GraphicsPipelineKey& key;
    u32 hashes{};
    u32 formats{};
    bool has_outputs{};
    u64 outputs{};
    // Whether any entry was stored.
    bool stored{};
};

// Makes the memo serve `key`: zeroes its stage entries and forgets what was stored.
void AdoptKey(GraphicsKeyMemo& memo, GraphicsPipelineKey& key);

// Zeroes the stage entries the previous refresh set and this one did not.
void ClearStaleEntries(GraphicsPipelineKey& key, u32 hashes, u32 formats, bool outputs);

// The words of the key that the registers alone decide, as the key holds them.
struct KeyRegisterWords {
    u32 patch_control_points;
    u32 depth_samples; // the depth-stencil target's sample count, 1 without one
    bool has_depth_target;
    u64 shader_mask_and_logic_op; // bytes 312 to 320
    u64 depth_and_primitive;      // bytes 336 to 344
};

[[gnu::always_inline]] inline KeyRegisterWords ReadKeyRegisters(const AmdGpu::Regs& regs) {
    const AmdGpu::DepthBuffer& db = regs.depth_buffer;
    const bool has_depth = db.z_read_base != 0 && db.z_info.format != AmdGpu::ZFormat::Invalid;
    const bool has_stencil =
        db.stencil_read_base != 0 && db.stencil_info.format != AmdGpu::StencilFormat::Invalid;
    const auto& clipper = regs.clipper_control;
    const auto& polygon = regs.polygon_control;
    const u32 depth_word =
        (has_depth ? static_cast<u32>(db.z_info.format) & 3 : 0) | (has_stencil ? 1u << 2 : 0) |
        (regs.depth_render_override.disable_viewport_clamp ? 0 : 1u << 3);
    const u32 polygon_mode = polygon.enable_polygon_mode != 0
                                 ? static_cast<u32>(polygon.polygon_mode_front) & 3
                                 : static_cast<u32>(AmdGpu::PolygonMode::Fill);
    const u32 depth_clip = clipper.zclip_near_disable == clipper.zclip_far_disable
                               ? (clipper.zclip_near_disable ? 0 : 1)
                               : 0;
    const u32 primitive_word = (static_cast<u32>(regs.primitive_type) & 0x1F) |
                               polygon_mode << 5 | static_cast<u32>(clipper.clip_space) << 7 |
                               static_cast<u32>(polygon.provoking_vtx_last) << 8 |
                               depth_clip << 9;
    const bool has_target = has_depth || has_stencil;
    return KeyRegisterWords{
        .patch_control_points =
            regs.stage_enable.hs_en ? regs.ls_hs_config.hs_input_control_points : 0,
        .depth_samples = has_target ? 1u << db.z_info.num_samples : 1u,
        .has_depth_target = has_target,
        .shader_mask_and_logic_op = u64{regs.color_shader_mask.raw} |
                                    u64{static_cast<u32>(regs.color_control.rop3)} << 32,
        .depth_and_primitive = u64{depth_word} | u64{primitive_word} << 32,
    };
}

template <typename T>
T LoadKeyBytes(const GraphicsPipelineKey& key, size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const u8*>(&key) + offset, sizeof(value));
    return value;
}

template <typename T>
void StoreKeyBytes(GraphicsPipelineKey& key, size_t offset, T value) {
    std::memcpy(reinterpret_cast<u8*>(&key) + offset, &value, sizeof(value));
}

// Stores the colour block into the key unless the key holds it already; true when it stored.
[[gnu::always_inline]] inline bool StoreColorBlock(GraphicsPipelineKey& key, const KeyColorBlock& block) {
    const u8* const from = reinterpret_cast<const u8*>(&block);
    u8* const to = reinterpret_cast<u8*>(&key) + offsetof(GraphicsPipelineKey, color_buffers);
    const auto chunk = [](const u8* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    const __m128i difference = [&]<size_t... I>(std::index_sequence<I...>) {
        return (_mm_xor_si128(chunk(from + I * 16), chunk(to + I * 16)) | ...);
    }(std::make_index_sequence<sizeof(KeyColorBlock) / 16>{});
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(difference, _mm_setzero_si128())) != 0xFFFF) {
        std::memcpy(to, from, sizeof(KeyColorBlock));
        return true;
    }
    return false;
}

// The colour block of a draw whose shader leaves some live attachments unwritten, or writes none:
// stores it like StoreColorBlock and returns the written attachments' sample counts, one per
// byte, with their largest count, whether they are all equal and the last one. `stored` is set
// when the key's block was stored.
u64 StorePartialColorBlock(GraphicsPipelineKey& key, const GraphicsKeyMemo& memo, u32 live,
                           u32 written, u32& num_samples, bool& uniform, u32& last,
                           bool& stored);

// Everything after the stage entries: the register words, and blend, write masks and sample
// counts of the attachments the fragment shader writes. Stores only what differs from the key,
// and returns whether it stored anything.
[[gnu::always_inline]] inline bool StoreKeyAttachments(GraphicsPipelineKey& key, const KeyRegisterWords& words,
                                const GraphicsKeyMemo& memo, const MixedSamples& mixed) {
    const u32 count = key.num_color_attachments;
    const u32 attachments = count >= 8 ? 0xFFu : (1u << count) - 1;
    const u32 live = count == 0 ? 0 : memo.live & attachments;
    const u32 written = live & key.mrt_mask;
    u32 num_samples = words.depth_samples;
    bool uniform = true;
    u32 last = 0;
    u64 samples;
    bool stored = false;
    if (written != 0 && written == memo.live) {
        // The shader writes every live attachment, the common case: the memo's block, zero for
        // the attachments that are not live, is the key's as it stands.
        std::memcpy(&samples, memo.samples.data(), sizeof(samples));
        uniform = memo.uniform_samples;
        last = memo.max_samples;
        num_samples = std::max<u32>(num_samples, last);
        stored = StoreColorBlock(key, memo.block);
    } else {
        samples =
            StorePartialColorBlock(key, memo, live, written, num_samples, uniform, last, stored);
    }
    if (written != 0) {
        const bool accepted =
            uniform ? !words.has_depth_target || last == words.depth_samples || mixed.nv ||
                          mixed.amd
                    : mixed.amd;
        if (!accepted) {
            num_samples = words.depth_samples;
            samples = words.depth_samples * 0x0101010101010101ULL;
        }
    }

    constexpr size_t Patch = offsetof(GraphicsPipelineKey, patch_control_points);
    constexpr size_t ShaderMask = offsetof(GraphicsPipelineKey, cb_shader_mask);
    constexpr size_t Samples = offsetof(GraphicsPipelineKey, num_samples);
    constexpr size_t LastSamples = Samples + 8;
    constexpr size_t DepthWord = offsetof(GraphicsPipelineKey, mrt_mask) + 4;
    static_assert(ShaderMask + 8 == Samples &&
                  LastSamples + 4 == offsetof(GraphicsPipelineKey, mrt_mask) &&
                  DepthWord + 8 == sizeof(GraphicsPipelineKey));
    const u64 sample_word = num_samples | u64{words.depth_samples} << 8 | samples << 16;
    const u32 last_sample_word = static_cast<u32>(samples >> 48);
    const u64 changed = (LoadKeyBytes<u32>(key, Patch) ^ words.patch_control_points) |
                        (LoadKeyBytes<u64>(key, ShaderMask) ^ words.shader_mask_and_logic_op) |
                        (LoadKeyBytes<u64>(key, Samples) ^ sample_word) |
                        (LoadKeyBytes<u32>(key, LastSamples) ^ last_sample_word) |
                        (LoadKeyBytes<u64>(key, DepthWord) ^ words.depth_and_primitive);
    if (changed != 0) {
        StoreKeyBytes(key, Patch, words.patch_control_points);
        StoreKeyBytes(key, ShaderMask, words.shader_mask_and_logic_op);
        StoreKeyBytes(key, Samples, sample_word);
        StoreKeyBytes(key, LastSamples, last_sample_word);
        StoreKeyBytes(key, DepthWord, words.depth_and_primitive);
        stored = true;
    }
    return stored;
}

// Rebuilds the key from the registers. `refresh_stages` sets the stage entries, the vertex
// formats, `mrt_mask` and `num_color_attachments` through the `GraphicsStageEntries` it is given,
// and returns false when the draw's stages cannot be prepared; the key is then left incomplete
// and false is returned. When `refresh_stages` runs, the draw's colour-buffer descriptions are
// the memo's `block.color_buffers`, not yet the key's. `context_changes` is the count of the
// register file's context register changes when its owner keeps one (see RefreshKeyMemo).
//
// The key is compared with the previous draw's right after the refresh, and that comparison
// cannot read bytes still on their way to memory from narrower stores before they arrive. So
// nothing is stored where the key holds the value already: the stage entries are stored only
// where they differ, and the bytes after them are converted again only when a register they come
// from, the colour outputs or the device's mixed-sample support changed, and stored only where
// they differ.
template <typename RefreshStages>
[[gnu::always_inline]] inline bool RefreshGraphicsKey(GraphicsPipelineKey& key, const AmdGpu::Regs& regs,
                        const MixedSamples& mixed, GraphicsKeyMemo& memo,
                        RefreshStages&& refresh_stages, const u64* context_changes) {
    if (memo.key != &key) [[unlikely]] {
        AdoptKey(memo, key);
        ++memo.generation;
    }
    RefreshKeyMemo(memo, regs, context_changes);
    GraphicsStageEntries stages{key};
    const bool ok = refresh_stages(stages);
    const u32 stale_hashes = memo.set_hashes & ~stages.hashes;
    const u32 stale_formats = memo.set_formats & ~stages.formats;
    const bool stale_outputs = memo.set_outputs && !stages.has_outputs;
    bool stored = stages.stored;
    if ((stale_hashes | stale_formats) != 0 || stale_outputs) [[unlikely]] {
        ClearStaleEntries(key, stale_hashes, stale_formats, stale_outputs);
        stored = true;
    }
    memo.set_hashes = stages.hashes;
    memo.set_formats = stages.formats;
    memo.set_outputs = stages.has_outputs;
    if (!ok) {
        memo.generation += stored ? 1 : 0;
        return false;
    }
    const u64 outputs = stages.has_outputs ? stages.outputs : 0;
    if (!memo.tail_stored || memo.tail_outputs != outputs || memo.tail_mixed.amd != mixed.amd ||
        memo.tail_mixed.nv != mixed.nv) {
        stored |= StoreKeyAttachments(key, ReadKeyRegisters(regs), memo, mixed);
        memo.tail_stored = true;
        memo.tail_outputs = outputs;
        memo.tail_mixed = mixed;
    }
    memo.generation += stored ? 1 : 0;
    return true;
}

// The same for a register file whose context register changes are not counted.
template <typename RefreshStages>
[[gnu::always_inline]] inline bool RefreshGraphicsKey(GraphicsPipelineKey& key,
                                                      const AmdGpu::Regs& regs,
                                                      const MixedSamples& mixed,
                                                      GraphicsKeyMemo& memo,
                                                      RefreshStages&& refresh_stages) {
    return RefreshGraphicsKey(key, regs, mixed, memo, refresh_stages, nullptr);
}

template <typename RefreshStages>
bool RefreshGraphicsKey(GraphicsPipelineKey& key, const AmdGpu::Regs& regs,
                        const MixedSamples& mixed, RefreshStages&& refresh_stages) {
    GraphicsKeyMemo memo;
    return RefreshGraphicsKey(key, regs, mixed, memo, refresh_stages, nullptr);
}

// The key the draws use, with the memo that serves it. The memo trusts the key to hold what its
// last refresh stored, so a byte written into the key by anything else would survive later
// refreshes unseen. The key is therefore held here and handed out read-only: a refresh is the only
// way to change it. Neither copied nor moved, since the memo knows its key by address.
class DrawGraphicsKey {
public:
    DrawGraphicsKey() = default;
    DrawGraphicsKey(const DrawGraphicsKey&) = delete;
    DrawGraphicsKey& operator=(const DrawGraphicsKey&) = delete;

    // Valid from a refresh that returned true until the next refresh.
    const GraphicsPipelineKey& Get() const {
        return key;
    }

    // The colour-buffer descriptions of the registers last refreshed from; while the stage
    // refresh runs, those of the draw being refreshed.
    const std::array<Shader::PsColorBuffer, 8>& ColorBuffers() const {
        return memo.block.color_buffers;
    }

    // Changes whenever a refresh changes the key's bytes: two refreshes that returned true with
    // the same generation between them left the key as it was.
    u64 Generation() const {
        return memo.generation;
    }

    // Makes the next refresh compare its registers whatever count it is given: for a new
    // source of counts, whose count may restart at a value an old one had.
    void ForgetContextCount() {
        memo.counted_regs = nullptr;
    }

    // Rebuilds the key from the registers, as RefreshGraphicsKey with this key's memo.
    template <typename RefreshStages>
    [[gnu::always_inline]] bool Refresh(const AmdGpu::Regs& regs, const MixedSamples& mixed,
                                        RefreshStages&& refresh_stages,
                                        const u64* context_changes = nullptr) {
        return RefreshGraphicsKey(key, regs, mixed, memo, refresh_stages, context_changes);
    }

private:
    GraphicsPipelineKey key{};
    GraphicsKeyMemo memo{};
};

} // namespace Vulkan
