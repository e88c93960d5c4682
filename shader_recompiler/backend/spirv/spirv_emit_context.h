#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <boost/container/small_vector.hpp>
#include <sirit/sirit.h>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

using Sirit::Id;

// The ids of a scalar type and of its 2-, 3- and 4-component vectors, indexed by component
// count: [1] is the scalar.
struct VectorIds {
    [[nodiscard]] Id& operator[](u32 index) {
        return ids[index - 1];
    }
    [[nodiscard]] const Id& operator[](u32 index) const {
        return ids[index - 1];
    }

    std::array<Id, 4> ids;
};

// The whole state of one SPIR-V emission. It is the module being built; every type, constant,
// interface variable, resource and helper function the emitters use is declared by the
// constructor and kept here as a plain member (0 when the shader does not need it).
class EmitContext final : public Sirit::Module {
public:
    explicit EmitContext(const Profile& profile, const RuntimeInfo& runtime_info, Info& info,
                         Bindings& binding);
    ~EmitContext() override;

    EmitContext(const EmitContext&) = delete;
    EmitContext& operator=(const EmitContext&) = delete;

    // The id of an IR value: an instruction's recorded definition or a constant of an immediate.
    Id Def(const IR::Value& value);

    // Emits the buffer offsets read from the push-constant block; run by the prologue.
    void DefineBufferProperties();
    // Loads the three per-vertex values of per-vertex fragment inputs; run by the prologue.
    void DefineAmdPerVertexAttribs();
    // Computes the linear workgroup index; run by the prologue when the shader reads it.
    void DefineWorkgroupIndex();

    // The u32 at a dword index of the flat user-data buffer.
    Id EmitFlatbufferLoad(Id flatbuf_off_dw);
    // A pointer to one element of shared memory.
    Id EmitSharedMemoryAccess(Id result_type, Id shared_mem, Id index);

    // A global variable of pointer-to-type in the storage class; not added to the interfaces.
    Id DefineVar(Id type, spv::StorageClass storage_class,
                 std::optional<Id> initializer = std::nullopt) {
        const Id pointer_type_id{TypePointer(storage_class, type)};
        return AddGlobalVariable(pointer_type_id, storage_class, initializer);
    }

    Id DefineVariable(Id type, std::optional<spv::BuiltIn> builtin,
                      spv::StorageClass storage_class,
                      std::optional<Id> initializer = std::nullopt) {
        const Id id{DefineVar(type, storage_class, initializer)};
        if (builtin) {
            Decorate(id, spv::Decoration::BuiltIn, *builtin);
        }
        interfaces.push_back(id);
        return id;
    }

    Id DefineInput(Id type, std::optional<u32> location = std::nullopt,
                   std::optional<spv::BuiltIn> builtin = std::nullopt) {
        const Id input_id{DefineVariable(type, builtin, spv::StorageClass::Input)};
        if (location) {
            Decorate(input_id, spv::Decoration::Location, *location);
        }
        return input_id;
    }

    Id DefineOutput(Id type, std::optional<u32> location = std::nullopt,
                    std::optional<spv::BuiltIn> builtin = std::nullopt) {
        const Id output_id{DefineVariable(type, builtin, spv::StorageClass::Output)};
        if (location) {
            Decorate(output_id, spv::Decoration::Location, *location);
        }
        return output_id;
    }

    Id ConstU32(u32 value) {
        return Constant(U32[1], value);
    }
    Id ConstS32(s32 value) {
        return Constant(S32[1], value);
    }
    Id ConstF32(f32 value) {
        return Constant(F32[1], value);
    }

    // Places a block label (a new one, or one allocated earlier) and makes it the current block.
    Id AddLabel() {
        last_label = Module::AddLabel();
        return last_label;
    }
    Id AddLabel(Id label) {
        last_label = Module::AddLabel(label);
        return last_label;
    }

    enum class PointerType : u32 {
        U8 = 0,
        U16 = 1,
        U32 = 2,
        F32 = 3,
        U64 = 4,
        F64 = 5,
        NumAlias = 6,
    };

    enum class PointerSize : u32 {
        B8 = 0,
        B16 = 1,
        B32 = 2,
        B64 = 3,
        NumClass = 4,
    };

    struct BufferSpv {
        Id id;
        Id pointer_type;
    };

    struct BufferDefinition {
        u32 binding;
        BufferType buffer_type;
        std::array<Id, static_cast<size_t>(PointerSize::NumClass)> offsets;
        std::array<BufferSpv, static_cast<size_t>(PointerType::NumAlias)> aliases;

        [[nodiscard]] const BufferSpv& Alias(PointerType type) const {
            return aliases[static_cast<size_t>(type)];
        }
        [[nodiscard]] BufferSpv& Alias(PointerType type) {
            return aliases[static_cast<size_t>(type)];
        }
        [[nodiscard]] Id Offset(PointerSize size) const {
            return offsets[static_cast<size_t>(size)];
        }
    };

    struct TextureDefinition {
        const VectorIds* data_types;
        Id id;
        Id sampled_type;
        Id image_type;
        AmdGpu::ImageType view_type;
        bool is_integer;
        bool is_storage;
        MipStorageFallbackMode mip_fallback_mode;
    };

    struct SpirvAttribute {
        union {
            Id id;
            std::array<Id, 3> id_array;
        };
        Id pointer_type;
        Id component_type;
        u32 num_components;
        bool is_integer{};
        bool is_loaded{};
        bool is_array{};

        SpirvAttribute() : id_array{} {}
        SpirvAttribute(Id id_, Id pointer_type_, Id component_type_, u32 num_components_,
                       bool is_integer_, bool is_loaded_, bool is_array_)
            : id_array{}, pointer_type{pointer_type_}, component_type{component_type_},
              num_components{num_components_}, is_integer{is_integer_}, is_loaded{is_loaded_},
              is_array{is_array_} {
            id = id_;
        }
    };

    // Inputs
    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;

    // Stage
    HwStage hw_stage{};
    SwStage sw_stage{};

    // Function state
    Id last_label{};

    Id void_id{};
    Id U8{};
    Id S8{};
    Id U16{};
    Id S16{};
    Id U64{};
    VectorIds F16{};
    VectorIds F32{};
    VectorIds F64{};
    VectorIds S32{};
    VectorIds U32{};
    VectorIds U1{};

    Id full_result_i32x2{};
    Id full_result_u32x2{};
    Id frexp_result_f32{};
    Id frexp_result_f64{};

    Id pi_x2{};

    Id true_value{};
    Id false_value{};
    Id u8_one_value{};
    Id u8_zero_value{};
    Id u16_zero_value{};
    Id u32_one_value{};
    Id u32_zero_value{};
    Id f32_zero_value{};
    Id u64_one_value{};
    Id u64_zero_value{};

    Id shared_u16{};
    Id shared_u32{};
    Id shared_u64{};

    Id input_u32{};
    Id input_f32{};
    Id input_s32{};
    Id output_u32{};
    Id output_f32{};
    Id output_s32{};

    Id gl_in{};

    boost::container::small_vector<Id, 16> interfaces;

    Id output_position{};
    Id output_point_size{};
    Id output_layer{};
    Id output_viewport_index{};
    Id primitive_id{};
    Id vertex_index{};
    Id instance_id{};
    Id push_data_block{};
    Id base_vertex{};
    Id base_instance{};
    Id frag_coord{};
    Id front_facing{};
    Id frag_depth{};
    Id stencil_ref{};
    Id sample_mask{};
    Id sample_mask_in{};
    Id helper_invocation{};
    Id sample_index{};
    Id clip_distances{};
    Id cull_distances{};

    Id patch_vertices{};
    Id output_tess_level_outer{};
    Id output_tess_level_inner{};
    Id tess_coord{};
    std::array<Id, 30> patches{};

    Id workgroup_id{};
    Id num_workgroups_id{};
    Id workgroup_index_id{};
    Id local_invocation_id{};
    Id local_invocation_index{};
    Id invocation_id{};
    Id subgroup_local_invocation_id{};
    Id subgroup_lt_mask{};
    Id image_u32{};
    Id image_f32{};

    Id shared_memory_u16{};
    Id shared_memory_u32{};
    Id shared_memory_u64{};

    Id shared_memory_u16_type{};
    Id shared_memory_u32_type{};
    Id shared_memory_u64_type{};

    Id bary_coord{};
    Id bary_coord_smooth{};
    Id bary_coord_smooth_centroid{};
    Id bary_coord_smooth_sample{};
    Id bary_coord_pull_model{};
    Id bary_coord_nopersp{};
    Id bary_coord_nopersp_sample{};

    Bindings& binding;
    boost::container::small_vector<Id, 16> buf_type_ids;
    boost::container::small_vector<BufferDefinition, 16> buffers;
    boost::container::small_vector<TextureDefinition, 8> images;
    boost::container::small_vector<Id, 4> samplers;

    std::unordered_map<u32, Id> first_to_last_label_map;

    size_t flatbuf_index{};
    size_t bda_pagetable_index{};
    size_t fault_buffer_index{};

    Id physical_pointer_type_u32{};
    Id sampler_type{};
    Id sampler_pointer_type{};
    Id input_attr_array{};
    Id output_attr_array{};

    std::array<SpirvAttribute, 32> input_params{};
    std::array<SpirvAttribute, 32> output_params{};
    std::array<SpirvAttribute, 8> frag_outputs{};

    Id uf11_to_f32{};
    Id f32_to_uf11{};
    Id uf10_to_f32{};
    Id f32_to_uf10{};
    Id get_bda_pointer{};
    Id read_const{};
    Id read_const_dynamic{};

private:
    void DefineArithmeticTypes();
    void DefineInterfaces();
    void DefinePushDataBlock();
    void DefineInputs();
    void DefineVertexAttributes();
    void DefineOutputs();
    void DefineVertexBlock();
    void DefineSharedMemory();
    void DefineBuffers();
    BufferSpv DefineBuffer(bool is_written, bool is_coherent, u32 elem_shift,
                           BufferType buffer_type, Id data_type);
    void DefineImagesAndSamplers();
    void DefineFunctions();

    Id DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name);
    Id DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name);

    SpirvAttribute GetAttributeInfo(AmdGpu::NumberFormat fmt, Id id, u32 num_components,
                                    bool output, bool loaded, bool array);
};

// The type-id set of an interface attribute of a number format.
const VectorIds& GetAttributeType(EmitContext& ctx, AmdGpu::NumberFormat fmt);

// Position conversions of the hardware vertex stage's epilogue.
void ConvertDepthMode(EmitContext& ctx);
void ConvertPositionToClipSpace(EmitContext& ctx);

} // namespace Shader::Backend::SPIRV
