#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <map>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/type.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/srt_info.h"
#include "shader_recompiler/stage.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {

// The part of a shader record that the shader cache stores as raw bytes, unused slots and padding
// included. Its layout is a file format: every offset is pinned below, and construction zeroes
// all bytes so that padding is the same in every record.
struct InfoPersistent {
    InfoPersistent() noexcept {
        std::memset(static_cast<void*>(this), 0, sizeof(InfoPersistent));
    }

    ResourceList<BufferResource, 40> buffers;
    ResourceList<ImageResource, 64> images;
    ResourceList<SamplerResource, 16> samplers;
    ResourceList<FMaskResource, 8> fmasks;
    u32 fetch_shader_sgpr_base;
    u32 shared_memory_scratch_size;
    u64 pgm_hash;
    s32 tess_consts_dword_offset;
    IR::ScalarReg tess_consts_ptr_base;
    HwStage hw_stage;
    SwStage sw_stage;
    u8 mrt_mask;
    bool has_fetch_shader;
    bool has_bitwise_xor;
    bool uses_dma;
};
static_assert(std::is_trivially_copyable_v<InfoPersistent>);
static_assert(sizeof(InfoPersistent) == 6840);
static_assert(offsetof(InfoPersistent, buffers) == 0);
static_assert(offsetof(InfoPersistent, buffers.count) == 1760);
static_assert(offsetof(InfoPersistent, images) == 1768);
static_assert(offsetof(InfoPersistent, images.count) == 6120);
static_assert(offsetof(InfoPersistent, samplers) == 6128);
static_assert(offsetof(InfoPersistent, samplers.count) == 6768);
static_assert(offsetof(InfoPersistent, fmasks) == 6776);
static_assert(offsetof(InfoPersistent, fmasks.count) == 6792);
static_assert(offsetof(InfoPersistent, fetch_shader_sgpr_base) == 6800);
static_assert(offsetof(InfoPersistent, shared_memory_scratch_size) == 6804);
static_assert(offsetof(InfoPersistent, pgm_hash) == 6808);
static_assert(offsetof(InfoPersistent, tess_consts_dword_offset) == 6816);
static_assert(offsetof(InfoPersistent, tess_consts_ptr_base) == 6820);
static_assert(offsetof(InfoPersistent, hw_stage) == 6824);
static_assert(offsetof(InfoPersistent, sw_stage) == 6828);
static_assert(offsetof(InfoPersistent, mrt_mask) == 6832);
static_assert(offsetof(InfoPersistent, has_fetch_shader) == 6833);
static_assert(offsetof(InfoPersistent, has_bitwise_xor) == 6834);
static_assert(offsetof(InfoPersistent, uses_dma) == 6835);

enum class Qualifier : u8 {
    None = 0,
    Smooth = 1,
    NoPerspective = 2,
    PerVertex = 3,
    Flat = 4,
    Centroid = 5,
    Sample = 6,
};

// The parsed geometry copy shader.
struct CopyShaderData {
    std::map<u32, std::pair<IR::Attribute, u32>> attr_map;
    u32 num_attrs{};
    u32 output_vertices{};
    u32 num_comps{};
};

// The guest's tessellation constants as they lie in guest memory.
struct TessellationDataConstantBuffer {
    u32 ls_stride;
    u32 hs_cp_stride;
    u32 num_patches;
    u32 hs_output_base;
    u32 patch_const_size;
    u32 patch_const_base;
    u32 patch_output_size;
    f32 off_chip_tessellation_factor_threshold;
    u32 first_edge_tess_factor_index;
};
static_assert(sizeof(TessellationDataConstantBuffer) == 36);

// The push-constant block of every generated shader.
struct PushData {
    static constexpr u32 MaxBuffers = 40;

    f32 xoffset;
    f32 yoffset;
    f32 xscale;
    f32 yscale;
    std::array<u8, MaxBuffers> buf_offsets;

    void AddOffset(u32 binding, u32 offset);
};
static_assert(sizeof(PushData) == 56);

// Everything known about one guest shader: filled by translation, read by the back end, the
// pipeline cache and the rasterizer.
struct Info : InfoPersistent {
    // One byte per IR attribute; bit c is component c.
    struct AttributeFlags {
        std::array<u8, static_cast<size_t>(IR::Attribute::Max)> flags{};

        bool Get(IR::Attribute attribute, u32 comp) const {
            return (flags[static_cast<size_t>(attribute)] >> comp) & 1;
        }
        bool GetAny(IR::Attribute attribute) const {
            return flags[static_cast<size_t>(attribute)] != 0;
        }
        void Set(IR::Attribute attribute, u32 comp) {
            flags[static_cast<size_t>(attribute)] |= static_cast<u8>(1U << comp);
        }
    };

    enum class ReadConstType : u32 {
        None = 0,
        Immediate = 1,
        Dynamic = 2,
    };

    struct Interpolation {
        Qualifier primary;
        Qualifier auxiliary;
    };

    // Per-draw user-data overrides; nothing installs one, so Snapshot() is always null.
    struct UdSnapshot;

    explicit Info(HwStage hw_stage_, SwStage sw_stage_, const ShaderParams& params);

    std::span<const u32> UserData() const noexcept {
        return user_data;
    }
    std::span<const u32> FlatUserData() const noexcept {
        return flattened_ud_buf;
    }
    VAddr ProgramBase() const noexcept {
        return pgm_base;
    }
    const UdSnapshot* Snapshot() const noexcept {
        return nullptr;
    }

    AmdGpu::Buffer ReadUdReg(u32 ptr_index, u32 dword_offset) const;
    void ReadTessConstantBuffer(TessellationDataConstantBuffer& tess_constants) const;
    // False when the resource-table walk met a table outside guest memory; the walked words
    // (16 on) then read zero and the work that needs them must be skipped.
    bool RefreshFlatBuf();

    // Rewritten by the command processor for every draw that binds the program, while the
    // pre-walker reads the fields fixed at translation on its own core: kept on a line of their
    // own, so that the two do not take one line from each other for every draw.
    alignas(64) std::span<const u32> user_data;
    std::vector<u32> flattened_ud_buf;
    VAddr pgm_base{};
    alignas(64) PersistentSrtInfo srt_info;
    AttributeFlags loads{};
    AttributeFlags stores{};
    ReadConstType readconst_types{};
    CopyShaderData gs_copy_data;
    u32 uses_patches{};
    bool has_storage_images{};
    bool has_discard{};
    bool has_image_gather{};
    bool has_image_query{};
    bool has_flatbuf{};
    bool uses_buffer_atomic_float_min_max{};
    bool uses_image_atomic_float_min_max{};
    bool uses_lane_id{};
    bool uses_shader_clock{};
    bool uses_group_quad{};
    bool uses_group_shuffle{};
    bool uses_group_ballot{};
    IR::Type shared_types{};
    bool uses_fp16{};
    bool uses_fp64{};
    bool uses_pack_10_11_11{};
    bool uses_unpack_10_11_11{};
    bool uses_buffer_int64_atomics{};
    bool uses_shared_int64_atomics{};
    bool stores_tess_level_outer{};
    bool stores_tess_level_inner{};
    bool translation_failed{};
    std::array<Interpolation, 32> fs_interpolation{};

    // Set by the pipeline cache on threads that translate without live guest state; each
    // thread has its own.
    static thread_local bool aot_translation;
    static thread_local const std::vector<std::pair<u32, u32>>* aot_flat_writes;
    static thread_local const void* aot_fetch;
};

constexpr Info::ReadConstType operator|(Info::ReadConstType a, Info::ReadConstType b) {
    return static_cast<Info::ReadConstType>(static_cast<u32>(a) | static_cast<u32>(b));
}

} // namespace Shader
