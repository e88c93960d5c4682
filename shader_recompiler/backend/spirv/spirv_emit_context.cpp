/*
 * Builds the module-level declarations that the instruction emitters rely on: types, constants,
 * stage inputs and outputs, shared memory, descriptors and helper functions. The constructor runs
 * the steps in order, since later ones use ids made by earlier ones, and the results stay in
 * context fields, null where the shader doesn't need them. Variables are also collected in
 * `interfaces`, and descriptors draw their numbers from `binding`. DefineBufferProperties,
 * DefineAmdPerVertexAttribs, EmitSharedMemoryAccess and EmitFlatbufferLoad emit instructions
 * instead, so they have to run while a function body is open; the prologue calls the first two.
 */
#include <array>
#include <atomic>
#include <bit>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::Backend::SPIRV {
namespace {

using PointerType = EmitContext::PointerType;
using PointerSize = EmitContext::PointerSize;

// IR types are bit flags, so a mask can name several; the test is true when the mask shares a bit
// with `type`.
bool HasType(IR::Type mask, IR::Type type) {
    return (mask & type) != IR::Type::Void;
}

// Rounds up: 20 bytes in units of 16 give 2, and 0 gives 0, which the callers take as nothing to
// declare. The divisor must not be zero, and value + divisor - 1 must fit in 32 bits.
u32 CeilDiv(u32 value, u32 divisor) {
    return (value + divisor - 1) / divisor;
}

// Guest buffers get an empty name here because DefineBuffer numbers them instead.
std::string_view BufferName(BufferType type) {
    switch (type) {
    case BufferType::Flatbuf:
        return "srt_flatbuf";
    case BufferType::BdaPagetable:
        return "bda_pagetable";
    case BufferType::FaultBuffer:
        return "fault_buffer";
    case BufferType::GdsBuffer:
        return "gds_buffer";
    case BufferType::SharedMemory:
        return "ssbo_shmem";
    case BufferType::ClipPlanes:
        return "clip_planes";
    case BufferType::Guest:
        break;
    }
    return {};
}

// Vertices the geometry stage receives per input primitive, which sizes gl_in and the attribute
// arrays. A rect list counts 3, as a triangle does. A primitive type that isn't listed is a hard
// failure.
u32 NumVertices(AmdGpu::PrimitiveType type) {
    switch (type) {
    case AmdGpu::PrimitiveType::PointList:
        return 1;
    case AmdGpu::PrimitiveType::LineList:
    case AmdGpu::PrimitiveType::LineStrip:
        return 2;
    case AmdGpu::PrimitiveType::TriangleList:
    case AmdGpu::PrimitiveType::TriangleStrip:
    case AmdGpu::PrimitiveType::RectList:
        return 3;
    case AmdGpu::PrimitiveType::AdjLineList:
        return 4;
    case AmdGpu::PrimitiveType::AdjTriangleList:
        return 6;
    default:
        UNREACHABLE();
    }
}

// The declared format of a storage image: needed for the texel pointers of atomics, and for
// every read or write on devices that cannot access storage images without a format.
spv::ImageFormat GetFormat(const AmdGpu::Image& image) {
    using F = spv::ImageFormat;
    // The remapped number class is also what DefineImagesAndSamplers uses to choose the sampled
    // type, so the declared format and the component type agree.
    const AmdGpu::NumberFormat num_format =
        AmdGpu::RemapNumberFormat(image.GetNumberFmt(), image.GetDataFmt());
    // Columns: unorm, snorm, uint, sint, float; Unknown where the format has no such form.
    const auto pick = [&](std::array<F, 5> forms) {
        switch (num_format) {
        case AmdGpu::NumberFormat::Unorm:
            return forms[0];
        case AmdGpu::NumberFormat::Snorm:
            return forms[1];
        case AmdGpu::NumberFormat::Uint:
            return forms[2];
        case AmdGpu::NumberFormat::Sint:
            return forms[3];
        case AmdGpu::NumberFormat::Float:
            return forms[4];
        default:
            return F::Unknown;
        }
    };
    switch (image.GetDataFmt()) {
    case AmdGpu::DataFormat::Format8:
        return pick({F::R8, F::R8Snorm, F::R8ui, F::R8i, F::Unknown});
    case AmdGpu::DataFormat::Format8_8:
        return pick({F::Rg8, F::Rg8Snorm, F::Rg8ui, F::Rg8i, F::Unknown});
    case AmdGpu::DataFormat::Format8_8_8_8:
        return pick({F::Rgba8, F::Rgba8Snorm, F::Rgba8ui, F::Rgba8i, F::Unknown});
    case AmdGpu::DataFormat::Format16:
        return pick({F::R16, F::R16Snorm, F::R16ui, F::R16i, F::R16f});
    case AmdGpu::DataFormat::Format16_16:
        return pick({F::Rg16, F::Rg16Snorm, F::Rg16ui, F::Rg16i, F::Rg16f});
    case AmdGpu::DataFormat::Format16_16_16_16:
        return pick({F::Rgba16, F::Rgba16Snorm, F::Rgba16ui, F::Rgba16i, F::Rgba16f});
    case AmdGpu::DataFormat::Format32:
        // SPIR-V has no normalized storage formats with 32-bit channels, hence the two Unknown
        // columns in the 32-bit rows.
        return pick({F::Unknown, F::Unknown, F::R32ui, F::R32i, F::R32f});
    case AmdGpu::DataFormat::Format32_32:
        return pick({F::Unknown, F::Unknown, F::Rg32ui, F::Rg32i, F::Rg32f});
    case AmdGpu::DataFormat::Format32_32_32_32:
        return pick({F::Unknown, F::Unknown, F::Rgba32ui, F::Rgba32i, F::Rgba32f});
    case AmdGpu::DataFormat::Format2_10_10_10:
        return pick({F::Rgb10A2, F::Unknown, F::Rgb10a2ui, F::Unknown, F::Unknown});
    case AmdGpu::DataFormat::Format10_11_11:
    case AmdGpu::DataFormat::Format11_11_10:
        return pick({F::Unknown, F::Unknown, F::Unknown, F::Unknown, F::R11fG11fB10f});
    default:
        return F::Unknown;
    }
}

// A pair without a storage format leaves the declaration's format open, which only devices that
// access storage images without a format can use; each pair is reported the first time.
spv::ImageFormat GetFormatLogged(const AmdGpu::Image& image) {
    const spv::ImageFormat format = GetFormat(image);
    if (format != spv::ImageFormat::Unknown) {
        return format;
    }
    // One bit for each pair of 64 data formats and 16 number formats: 1024 bits in 16 words. The
    // table is static, so a pair is reported once per process and not once per module.
    static std::array<std::atomic<u64>, 16> reported{};
    // The masks bound the pair to 0 through 1023, which keeps the index into `reported` below 16.
    // Data format 10 with number format 4 is pair 164: word 2, bit 36.
    const u32 data = static_cast<u32>(image.GetDataFmt()) & 0x3F;
    const u32 num = static_cast<u32>(
                        AmdGpu::RemapNumberFormat(image.GetNumberFmt(), image.GetDataFmt())) &
                    0xF;
    const u32 pair = data * 16 + num;
    const u64 bit = u64{1} << (pair % 64);
    // fetch_or returns the previous word, so when several threads meet the same pair at once, just
    // the one that set the bit logs it. Relaxed order is enough because no other data depends on
    // the bit.
    if ((reported[pair / 64].fetch_or(bit, std::memory_order_relaxed) & bit) == 0) {
        LOG_WARNING(Render_Recompiler, "Unknown storage format data_format={}, num_format={}",
                    data, num);
    }
    return format;
}

// Chooses the OpTypeImage for a descriptor from the view type of its sharp and from how the shader
// uses it. The view type recorded in DefineImagesAndSamplers has to describe the same shape, or
// coordinates would be built with the wrong number of components.
Id ImageType(EmitContext& ctx, const ImageResource& desc, Id sampled_type) {
    const AmdGpu::Image image = desc.GetSharp(ctx.info);
    const bool needs_format =
        desc.is_atomic ||
        (desc.is_written && (!image_read_without_format || !image_write_without_format));
    const spv::ImageFormat format =
        needs_format ? GetFormatLogged(image) : spv::ImageFormat::Unknown;
    // The Sampled operand of OpTypeImage: 1 for images read with a sampler or by fetch, 2 for
    // storage images.
    const int sampled = desc.is_written ? 2 : 1;
    const AmdGpu::ImageType type = image.GetType();
    switch (type) {
    // One-dimensional images are declared as 2D, so their coordinates need a second component.
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color2D:
        return ctx.TypeImage(sampled_type, spv::Dim::Dim2D, 0, false, false, sampled, format);
    case AmdGpu::ImageType::Color1DArray:
    case AmdGpu::ImageType::Color2DArray:
        // An array view becomes an arrayed image only when the shader addresses it as an array;
        // otherwise the layer coordinate is left out of the type.
        return ctx.TypeImage(sampled_type, spv::Dim::Dim2D, 0, desc.is_array, false, sampled,
                             format);
    case AmdGpu::ImageType::Cube:
        // A cube is declared as an arrayed 2D image, so a face is addressed as a layer and not
        // through a direction vector.
        return ctx.TypeImage(sampled_type, spv::Dim::Dim2D, 0, true, false, sampled, format);
    case AmdGpu::ImageType::Color3D:
        return ctx.TypeImage(sampled_type, spv::Dim::Dim3D, 0, false, false, sampled, format);
    case AmdGpu::ImageType::Color2DMsaa:
        return ctx.TypeImage(sampled_type, spv::Dim::Dim2D, 0, false, true, sampled, format);
    case AmdGpu::ImageType::Color2DMsaaArray:
        // A multisampled array is accepted only when the shader addresses it as a single layer; an
        // arrayed access falls through to the failure below.
        if (!desc.is_array) {
            return ctx.TypeImage(sampled_type, spv::Dim::Dim2D, 0, false, true, sampled, format);
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Invalid texture type {}", static_cast<u32>(type));
}

} // Anonymous namespace

EmitContext::EmitContext(const Profile& profile_, const RuntimeInfo& runtime_info_, Info& info_,
                         Bindings& binding_)
    : Sirit::Module(profile_.supported_spirv), info{info_}, runtime_info{runtime_info_},
      profile{profile_}, hw_stage{info_.hw_stage}, sw_stage{info_.sw_stage}, binding{binding_} {
    // Physical storage buffer pointers are valid only under the 64-bit physical addressing model.
    // The matching pointer type in DefineArithmeticTypes depends on the same flag.
    if (info.uses_dma) {
        SetMemoryModel(spv::AddressingModel::PhysicalStorageBuffer64, spv::MemoryModel::GLSL450);
    } else {
        SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    }
    // The program hash goes into the module as a string, so a dumped module can be matched to its
    // program.
    String(fmt::format("{:#x}", info.pgm_hash));
    AddCapability(spv::Capability::Shader);
    // The types come first because each later step builds on them. Buffers precede images and
    // samplers because they share the running counter binding.unified; swapping the two calls
    // would renumber the descriptors.
    DefineArithmeticTypes();
    DefineInterfaces();
    DefineSharedMemory();
    DefineBuffers();
    DefineImagesAndSamplers();
    DefineFunctions();
}

EmitContext::~EmitContext() = default;

// Gives the SPIR-V id of an IR value. An instruction result is the id stored when that instruction
// was emitted, so definitions have to be emitted before their uses; phis are the exception and
// defer their operands. Immediates become module constants of their own type.
Id EmitContext::Def(const IR::Value& value) {
    if (!value.IsImmediate()) {
        return Id{value.Inst()->Definition()};
    }
    switch (value.Type()) {
    case IR::Type::Void:
        // A void immediate has no id; the null id stands for an absent operand, and callers that
        // need a real one must check for it.
        return Id{};
    case IR::Type::U1:
        return value.U1() ? true_value : false_value;
    case IR::Type::U32:
        return ConstU32(value.U32());
    case IR::Type::U64:
        return Constant(U64, value.U64());
    case IR::Type::F32:
        return ConstF32(value.F32());
    case IR::Type::F64:
        // F64[1] exists only when info.uses_fp64 is set, so a double immediate depends on that
        // flag being right.
        return Constant(F64[1], value.F64());
    case IR::Type::StringLiteral:
        return String(value.StringLiteral());
    default:
        UNREACHABLE_MSG("Immediate type {}", value.Type());
    }
}

void EmitContext::DefineArithmeticTypes() {
    void_id = Name(TypeVoid(), "void_id");
    U1[1] = Name(TypeBool(), "bool_id");
    U8 = Name(TypeUInt(8), "u8_id");
    S8 = Name(TypeSInt(8), "i8_id");
    U16 = Name(TypeUInt(16), "u16_id");
    S16 = Name(TypeSInt(16), "i16_id");
    // The 16-bit and 64-bit float types stay null unless the shader uses them. Code that picks a
    // type at run time, such as the phi emitter, tests for null.
    if (info.uses_fp16) {
        F16[1] = Name(TypeFloat(16), "f16_id");
    }
    if (info.uses_fp64) {
        F64[1] = Name(TypeFloat(64), "f64_id");
    }
    F32[1] = Name(TypeFloat(32), "f32_id");
    S32[1] = Name(TypeSInt(32), "i32_id");
    U32[1] = Name(TypeUInt(32), "u32_id");
    U64 = Name(TypeUInt(64), "u64_id");

    // The index into these tables is the component count: F32[1] is the scalar and F32[3] the
    // vec3.
    for (u32 i = 2; i <= 4; i++) {
        if (info.uses_fp16) {
            F16[i] = Name(TypeVector(F16[1], i), fmt::format("f16vec{}_id", i));
        }
        if (info.uses_fp64) {
            F64[i] = Name(TypeVector(F64[1], i), fmt::format("f64vec{}_id", i));
        }
        F32[i] = Name(TypeVector(F32[1], i), fmt::format("f32vec{}_id", i));
        S32[i] = Name(TypeVector(S32[1], i), fmt::format("i32vec{}_id", i));
        U32[i] = Name(TypeVector(U32[1], i), fmt::format("u32vec{}_id", i));
        U1[i] = Name(TypeVector(U1[1], i), fmt::format("bvec{}_id", i));
    }

    true_value = ConstantTrue(U1[1]);
    false_value = ConstantFalse(U1[1]);
    u8_one_value = Constant(U8, 1U);
    u8_zero_value = Constant(U8, 0U);
    u16_zero_value = Constant(U16, 0U);
    u32_one_value = ConstU32(1U);
    u32_zero_value = ConstU32(0U);
    f32_zero_value = ConstF32(0.0f);
    u64_one_value = Constant(U64, u64{1});
    u64_zero_value = Constant(U64, u64{0});
    // The bit pattern is the single-precision value nearest to two pi, about 6.2831855; writing it
    // as bits avoids any rounding of a decimal literal.
    pi_x2 = ConstF32(std::bit_cast<f32>(0x40C90FDBU));

    input_f32 = Name(TypePointer(spv::StorageClass::Input, F32[1]), "input_f32");
    input_u32 = Name(TypePointer(spv::StorageClass::Input, U32[1]), "input_u32");
    input_s32 = Name(TypePointer(spv::StorageClass::Input, S32[1]), "input_s32");
    output_f32 = Name(TypePointer(spv::StorageClass::Output, F32[1]), "output_f32");
    output_u32 = Name(TypePointer(spv::StorageClass::Output, U32[1]), "output_u32");
    output_s32 = Name(TypePointer(spv::StorageClass::Output, S32[1]), "output_s32");

    // Result types of instructions that return two values at once, such as the low and high halves
    // of a wide multiply or the mantissa and exponent of frexp.
    full_result_i32x2 = Name(TypeStruct(S32[1], S32[1]), "full_result_i32x2");
    full_result_u32x2 = Name(TypeStruct(U32[1], U32[1]), "full_result_u32x2");
    frexp_result_f32 = Name(TypeStruct(F32[1], S32[1]), "frexp_result_f32");
    if (info.uses_fp64) {
        frexp_result_f64 = Name(TypeStruct(F64[1], S32[1]), "frexp_result_f64");
    }
    if (info.uses_dma) {
        physical_pointer_type_u32 = TypePointer(spv::StorageClass::PhysicalStorageBuffer, U32[1]);
    }
}

void EmitContext::DefineInterfaces() {
    DefinePushDataBlock();
    DefineInputs();
    DefineOutputs();
}

void EmitContext::DefinePushDataBlock() {
    // Four floats, then ten words holding one offset byte per buffer: 40 bytes across two uvec4
    // and one uvec2, which ends the block at byte 56. DefineBufferProperties computes member and
    // component from this layout, so a changed member order has to be followed there.
    const Id struct_type{Name(
        TypeStruct(F32[1], F32[1], F32[1], F32[1], U32[4], U32[4], U32[2]), "AuxData")};
    Decorate(struct_type, spv::Decoration::Block);
    constexpr std::array<std::string_view, 7> names{
        "xoffset", "yoffset", "xscale", "yscale", "buf_offsets0", "buf_offsets1", "buf_offsets2"};
    // Explicit byte offsets, which have to match the structure the host pushes. The two uvec4
    // members start at multiples of 16.
    constexpr std::array<u32, 7> offsets{0, 4, 8, 12, 16, 32, 48};
    for (u32 member = 0; member < names.size(); ++member) {
        MemberName(struct_type, member, names[member]);
        MemberDecorate(struct_type, member, spv::Decoration::Offset, offsets[member]);
    }
    push_data_block = DefineVar(struct_type, spv::StorageClass::PushConstant);
    Name(push_data_block, "push_data");
    // Newer SPIR-V versions require the entry point to list each global variable it uses, not just
    // its inputs and outputs, so push constants and descriptors are collected here too.
    interfaces.push_back(push_data_block);
}

// Packs what an emitter needs to access an attribute one component at a time: the variable, the
// pointer type and type of one component, the component count, and the integer, loaded and array
// flags. `output` chooses between the Input and Output pointer types. Number formats other than
// Uint and Sint are treated as float.
EmitContext::SpirvAttribute EmitContext::GetAttributeInfo(AmdGpu::NumberFormat fmt, Id id,
                                                          u32 num_components, bool output,
                                                          bool loaded, bool array) {
    switch (fmt) {
    case AmdGpu::NumberFormat::Uint:
        return {id, output ? output_u32 : input_u32, U32[1], num_components, true, loaded, array};
    case AmdGpu::NumberFormat::Sint:
        return {id, output ? output_s32 : input_s32, S32[1], num_components, true, loaded, array};
    default:
        return {id, output ? output_f32 : input_f32, F32[1], num_components, false, loaded, array};
    }
}

// One vec4 input per fetch-shader attribute, located by its place in the fetch shader's list
// (the fixed-function vertex input numbers them the same way), typed by the number class the
// vertex input delivers.
void EmitContext::DefineVertexAttributes() {
    Gcn::FetchShaderData fetch_data;
    // One the permutation refuses (unreadable, or too many attributes) defines none.
    if (Gcn::TryParseFetchShader(info, fetch_data) != Gcn::FetchShaderParse::Parsed) {
        return;
    }
    // The parser's attribute limit equals the table size, so the loop index can't run past
    // input_params.
    static_assert(std::tuple_size_v<decltype(input_params)> == Gcn::MaxFetchShaderAttributes);
    for (u32 i = 0; i < fetch_data.attributes.size(); ++i) {
        const Gcn::VertexAttribute& attribute = fetch_data.attributes[i];
        // The number format comes from the buffer the attribute reads, not from the fetch shader.
        // The module therefore fits only buffers of the same number class, since the type of a
        // vertex input has to match its format.
        const AmdGpu::Buffer buffer = attribute.GetSharp(info);
        const AmdGpu::NumberFormat num_format = buffer.GetNumberFmt();
        const Id type = num_format == AmdGpu::NumberFormat::Uint   ? U32[4]
                        : num_format == AmdGpu::NumberFormat::Sint ? S32[4]
                                                                   : F32[4];
        const Id id{DefineInput(type, i)};
        Name(id, fmt::format("{}{}", attribute.instance_data != 0 ? "vs_instance_attr" : "vs_in_attr",
                             i));
        // Four components are recorded whatever the format holds, in line with the vec4 declared
        // above.
        input_params[i] = GetAttributeInfo(num_format, id, 4, false, false, false);
    }
}

void EmitContext::DefineInputs() {
    // When uses_lane_id is not set this field stays null, and the warp emitters declare the same
    // input on first need. Their validity check keeps it from being declared twice.
    if (info.uses_lane_id) {
        subgroup_local_invocation_id = DefineVariable(
            U32[1], spv::BuiltIn::SubgroupLocalInvocationId, spv::StorageClass::Input);
        // Integer inputs of a fragment shader have to be Flat.
        if (sw_stage != SwStage::Vertex) {
            Decorate(subgroup_local_invocation_id, spv::Decoration::Flat);
        }
    }
    if (info.loads.GetAny(IR::Attribute::SubgroupLtMask)) {
        subgroup_lt_mask =
            DefineVariable(U32[4], spv::BuiltIn::SubgroupLtMask, spv::StorageClass::Input);
        // Vertex inputs must not be Flat: the module would be invalid.
        if (sw_stage != SwStage::Vertex) {
            Decorate(subgroup_lt_mask, spv::Decoration::Flat);
        }
    }
    const auto input_builtin = [&](Id type, spv::BuiltIn builtin) {
        return DefineVariable(type, builtin, spv::StorageClass::Input);
    };
    switch (sw_stage) {
    case SwStage::Fragment: {
        // The AMD extension wins when both are supported, and `khr` already includes that choice.
        // With neither, the barycentric fields stay null.
        const bool amd = profile.supports_amd_shader_explicit_vertex_parameter;
        const bool khr = !amd && profile.supports_fragment_shader_barycentric;
        const auto loads = [&](IR::Attribute attr) { return info.loads.GetAny(attr); };
        // Without the AMD extension there is no pull-model input, so FragCoord is declared along
        // with the KHR barycentrics to build the value from.
        if (loads(IR::Attribute::FragCoord) ||
            (loads(IR::Attribute::BaryCoordPullModel) && !amd)) {
            frag_coord = input_builtin(F32[4], spv::BuiltIn::FragCoord);
        }
        if (loads(IR::Attribute::IsFrontFace)) {
            front_facing = input_builtin(U1[1], spv::BuiltIn::FrontFacing);
        }
        if (loads(IR::Attribute::RenderTargetIndex)) {
            // The field that holds the Layer output in the vertex stages holds the Layer input
            // here. The two can't collide, because a context has a single software stage.
            output_layer = input_builtin(U32[1], spv::BuiltIn::Layer);
            Decorate(output_layer, spv::Decoration::Flat);
        }
        // Both a direct load and the per-sample barycentrics may ask for SampleId; the null test
        // keeps it to one variable.
        const auto define_sample_index = [&] {
            if (!sample_index) {
                sample_index = input_builtin(U32[1], spv::BuiltIn::SampleId);
                Decorate(sample_index, spv::Decoration::Flat);
            }
        };
        if (loads(IR::Attribute::SampleIndex)) {
            define_sample_index();
        }
        if (loads(IR::Attribute::IsHelperInvocation)) {
            helper_invocation = input_builtin(U1[1], spv::BuiltIn::HelperInvocation);
        }
        if (loads(IR::Attribute::SampleMask)) {
            // The built-in is an array of 32-bit words; a single word covers up to 32 samples.
            sample_mask_in =
                input_builtin(TypeArray(U32[1], u32_one_value), spv::BuiltIn::SampleMask);
        }
        // Smooth, pull-model, centroid and per-sample loads share this one variable, since a
        // built-in may be declared only once. The KHR input carries three weights, one per vertex,
        // while the AMD smooth inputs carry two, so the code that reads them has to tell the two
        // apart.
        const auto khr_bary = [&] {
            if (!bary_coord) {
                bary_coord = input_builtin(F32[3], spv::BuiltIn::BaryCoordKHR);
            }
        };
        if (loads(IR::Attribute::BaryCoordSmooth)) {
            if (amd) {
                bary_coord_smooth = input_builtin(F32[2], spv::BuiltIn::BaryCoordSmoothAMD);
            } else if (khr) {
                khr_bary();
            }
        }
        if (loads(IR::Attribute::BaryCoordPullModel)) {
            if (amd) {
                bary_coord_pull_model =
                    input_builtin(F32[3], spv::BuiltIn::BaryCoordPullModelAMD);
            } else if (khr) {
                khr_bary();
            }
        }
        if (loads(IR::Attribute::BaryCoordSmoothCentroid)) {
            if (amd) {
                bary_coord_smooth_centroid =
                    input_builtin(F32[2], spv::BuiltIn::BaryCoordSmoothCentroidAMD);
            } else if (khr) {
                khr_bary();
            }
        }
        if (loads(IR::Attribute::BaryCoordSmoothSample)) {
            if (amd) {
                bary_coord_smooth_sample =
                    input_builtin(F32[2], spv::BuiltIn::BaryCoordSmoothSampleAMD);
            } else if (khr) {
                khr_bary();
                // The shared KHR input is not tied to a sample, so the sample index is needed as
                // well to evaluate it at the current one.
                define_sample_index();
            }
        }
        if (loads(IR::Attribute::BaryCoordNoPersp)) {
            if (amd) {
                bary_coord_nopersp = input_builtin(F32[2], spv::BuiltIn::BaryCoordNoPerspAMD);
            } else if (khr) {
                bary_coord_nopersp = input_builtin(F32[3], spv::BuiltIn::BaryCoordNoPerspKHR);
            }
        }
        if (loads(IR::Attribute::BaryCoordNoPerspSample)) {
            if (amd) {
                bary_coord_nopersp_sample =
                    input_builtin(F32[2], spv::BuiltIn::BaryCoordNoPerspSampleAMD);
            } else if (khr) {
                bary_coord_nopersp_sample =
                    input_builtin(F32[3], spv::BuiltIn::BaryCoordNoPerspKHR);
            }
        }
        const HwFragmentRuntimeInfo& fs = runtime_info.hw.fs;
        // With clip distance emulation the clip distances travel as an ordinary vec4 at location
        // 0, and each regular input moves up by one location. The vertex side applies the same
        // shift in DefineOutputs; the two have to agree.
        const u32 emul = fs.clip_distance_emulation ? 1 : 0;
        const u32 num_inputs = std::min<u32>(fs.num_inputs, static_cast<u32>(fs.inputs.size()));
        // With emulation on, the last counted input is the clip record and is left to the block
        // after the loop. For num_inputs 4 the loop handles inputs 0 to 2, and slot 3 receives the
        // record.
        for (u32 i = 0; i + emul < num_inputs; i++) {
            const auto& input = fs.inputs[i];
            // A default input isn't fed by the previous stage, so no variable is declared and its
            // slot in input_params keeps its initial state.
            if (input.IsDefault()) {
                continue;
            }
            const Info::Interpolation interp = info.fs_interpolation[i];
            const bool per_vertex = interp.primary == Qualifier::PerVertex;
            Id id;
            // KHR per-vertex inputs are arrays with one element for each of the triangle's three
            // vertices. With the AMD extension the variable stays a plain vec4, and
            // DefineAmdPerVertexAttribs fetches the three values from it.
            if (per_vertex && khr) {
                id = DefineInput(TypeArray(F32[4], ConstU32(3U)), input.param_index + emul);
                Name(id, fmt::format("fs_in_attr{}_p", i));
            } else {
                id = DefineInput(F32[4], input.param_index + emul);
                Name(id, fmt::format("fs_in_attr{}", i));
            }
            switch (interp.primary) {
            case Qualifier::PerVertex:
                Decorate(id, amd ? spv::Decoration::ExplicitInterpAMD
                                 : spv::Decoration::PerVertexKHR);
                break;
            // Smooth is what SPIR-V does without a decoration. Qualifiers not named in this switch
            // are treated as no-perspective.
            case Qualifier::Smooth:
                break;
            case Qualifier::Flat:
                Decorate(id, spv::Decoration::Flat);
                break;
            default:
                Decorate(id, spv::Decoration::NoPerspective);
                break;
            }
            // The auxiliary qualifier adds to the primary one; anything other than Centroid counts
            // as Sample.
            if (interp.auxiliary != Qualifier::None) {
                Decorate(id, interp.auxiliary == Qualifier::Centroid ? spv::Decoration::Centroid
                                                                     : spv::Decoration::Sample);
            }
            input_params[i] = {id, input_f32, F32[1], 4, false, false, per_vertex};
        }
        // The clip record takes the slot after the regular inputs and always location 0. The test
        // for a nonzero count keeps num_inputs - 1 from wrapping around.
        if (emul == 1 && num_inputs > 0) {
            const Id id{DefineInput(F32[4], 0U)};
            Name(id, fmt::format("cldist_attr{}", 0));
            input_params[num_inputs - 1] = {id, input_f32, F32[1], 4, false, false, false};
        }
        break;
    }
    case SwStage::Vertex:
        // In Vulkan both indices already include the base vertex and base instance of the draw.
        // The separate base inputs are declared only for shaders that load them.
        vertex_index = input_builtin(U32[1], spv::BuiltIn::VertexIndex);
        instance_id = input_builtin(U32[1], spv::BuiltIn::InstanceIndex);
        if (info.loads.GetAny(IR::Attribute::BaseVertex)) {
            base_vertex = input_builtin(U32[1], spv::BuiltIn::BaseVertex);
        }
        if (info.loads.GetAny(IR::Attribute::BaseInstance)) {
            base_instance = input_builtin(U32[1], spv::BuiltIn::BaseInstance);
        }
        DefineVertexAttributes();
        break;
    case SwStage::TessellationControl: {
        invocation_id = input_builtin(U32[1], spv::BuiltIn::InvocationId);
        patch_vertices = input_builtin(U32[1], spv::BuiltIn::PatchVertices);
        primitive_id = input_builtin(U32[1], spv::BuiltIn::PrimitiveId);
        // The stride is in bytes and each location holds 16 of them, so a stride of 20 takes two
        // vec4. A stride of 0 declares no array and leaves input_attr_array null.
        const u32 num_attrs = CeilDiv(runtime_info.sw.tcs.ls_stride, 16);
        if (num_attrs > 0) {
            const Id per_vertex_type{TypeArray(F32[4], ConstU32(num_attrs))};
            // The outer dimension runs over the patch's vertices; 32 is an upper bound, and the
            // real count is in PatchVertices. The inner array has to match the out_attrs array
            // that the local vertex stage declares at location 0.
            input_attr_array = DefineInput(TypeArray(per_vertex_type, ConstU32(32U)), 0U);
            Name(input_attr_array, "in_attrs");
        }
        break;
    }
    case SwStage::TessellationEval: {
        tess_coord = input_builtin(F32[3], spv::BuiltIn::TessCoord);
        primitive_id = input_builtin(U32[1], spv::BuiltIn::PrimitiveId);
        // The control stage computes its attribute count from its own hs_output_cp_stride in the
        // same way. The two strides have to be equal, because the patch locations below start
        // right after the attributes.
        const u32 num_attrs = CeilDiv(runtime_info.sw.tes.hs_output_cp_stride, 16);
        if (num_attrs > 0) {
            const Id per_vertex_type{TypeArray(F32[4], ConstU32(num_attrs))};
            input_attr_array = DefineInput(TypeArray(per_vertex_type, ConstU32(32U)), 0U);
            Name(input_attr_array, "in_attrs");
        }
        for (u32 i = 0; i < patches.size(); i++) {
            // Bit i of uses_patches marks patch constant i as used. Gaps are kept in the
            // numbering: with 3 attributes, patch constant 2 sits at location 5 even if 0 and 1
            // are unused.
            if ((info.uses_patches >> i) & 1) {
                const Id id{DefineInput(F32[4], num_attrs + i)};
                Decorate(id, spv::Decoration::Patch);
                Name(id, fmt::format("patch_in{}", i));
                patches[i] = id;
            }
        }
        break;
    }
    case SwStage::Geometry: {
        primitive_id = input_builtin(U32[1], spv::BuiltIn::PrimitiveId);
        // The built-in block arrives once per vertex of the primitive, so the variable is an array
        // of this struct sized by NumVertices.
        const Id gl_per_vertex{
            Name(TypeStruct(F32[4], F32[1], TypeArray(F32[1], u32_one_value)), "gl_PerVertex")};
        MemberName(gl_per_vertex, 0, "gl_Position");
        MemberName(gl_per_vertex, 1, "gl_PointSize");
        MemberName(gl_per_vertex, 2, "gl_ClipDistance");
        MemberDecorate(gl_per_vertex, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
        MemberDecorate(gl_per_vertex, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
        MemberDecorate(gl_per_vertex, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
        Decorate(gl_per_vertex, spv::Decoration::Block);
        const HwGeometryRuntimeInfo& gs = runtime_info.hw.gs;
        const u32 num_verts = NumVertices(gs.in_primitive);
        const Id vertices_in{TypeArray(gl_per_vertex, ConstU32(num_verts))};
        gl_in = Name(DefineVar(vertices_in, spv::StorageClass::Input), "gl_in");
        interfaces.push_back(gl_in);
        // One input per vec4 slot after the position slot, as many as the table can hold.
        const u32 num_slots = gs.in_vertex_data_size / 4;
        const u32 num_attrs = std::min<u32>(num_slots > 1 ? num_slots - 1 : 0,
                                            static_cast<u32>(input_params.size()));
        for (u32 i = 0; i < num_attrs; i++) {
            // Each input is an array over the primitive's vertices, so reading it takes a vertex
            // index before the component; the last flag in the record says so.
            const Id id{DefineInput(TypeArray(F32[4], ConstU32(num_verts)), i)};
            Name(id, fmt::format("gs_in_attr{}", i));
            input_params[i] = {id, input_f32, F32[1], 4, false, false, true};
        }
        break;
    }
    case SwStage::Compute:
        // The workgroup index is not a built-in. It is computed in the prologue from the workgroup
        // id and the number of workgroups, so loading it pulls in both inputs.
        if (info.loads.GetAny(IR::Attribute::WorkgroupId) ||
            info.loads.GetAny(IR::Attribute::WorkgroupIndex)) {
            workgroup_id = input_builtin(U32[3], spv::BuiltIn::WorkgroupId);
        }
        if (info.loads.GetAny(IR::Attribute::WorkgroupIndex)) {
            num_workgroups_id = input_builtin(U32[3], spv::BuiltIn::NumWorkgroups);
        }
        if (info.loads.GetAny(IR::Attribute::LocalInvocationId)) {
            local_invocation_id = input_builtin(U32[3], spv::BuiltIn::LocalInvocationId);
        }
        if (info.loads.GetAny(IR::Attribute::LocalInvocationIndex)) {
            local_invocation_index = input_builtin(U32[1], spv::BuiltIn::LocalInvocationIndex);
        }
        break;
    }
}

// Declares the built-in outputs common to the vertex, tessellation evaluation and geometry stages.
// Position is declared in each case; the others only when the shader stores them, and their fields
// stay null otherwise.
void EmitContext::DefineVertexBlock() {
    output_position = DefineVariable(F32[4], spv::BuiltIn::Position, spv::StorageClass::Output);
    // Under this condition no ClipDistance built-in is declared, and DefineOutputs points
    // clip_distances at an ordinary vec4 output instead. Its test for `emul` has to stay in step
    // with this one, or the field would be set twice or not at all.
    const bool clip_emulation = hw_stage == HwStage::Vertex && sw_stage == SwStage::Vertex &&
                                profile.needs_clip_distance_emulation;
    const auto distance_array = [&](spv::BuiltIn builtin) {
        const Id type{TypeArray(F32[1], ConstU32(8U))};
        // The zero initializer gives distances the shader never writes a defined value. A distance
        // of 0 counts as inside its plane, so such elements neither clip nor cull.
        const std::array<Id, 8> zeros{f32_zero_value, f32_zero_value, f32_zero_value,
                                      f32_zero_value, f32_zero_value, f32_zero_value,
                                      f32_zero_value, f32_zero_value};
        const Id initializer{ConstantComposite(type, zeros)};
        return DefineVariable(type, builtin, spv::StorageClass::Output, initializer);
    };
    if (info.stores.GetAny(IR::Attribute::ClipDistance) && !clip_emulation) {
        clip_distances = distance_array(spv::BuiltIn::ClipDistance);
    }
    if (info.stores.GetAny(IR::Attribute::CullDistance)) {
        cull_distances = distance_array(spv::BuiltIn::CullDistance);
    }
    if (info.stores.GetAny(IR::Attribute::PointSize)) {
        output_point_size =
            DefineVariable(F32[1], spv::BuiltIn::PointSize, spv::StorageClass::Output);
    }
    if (info.stores.GetAny(IR::Attribute::RenderTargetIndex)) {
        output_layer = DefineVariable(U32[1], spv::BuiltIn::Layer, spv::StorageClass::Output);
    }
    if (info.stores.GetAny(IR::Attribute::ViewportIndex)) {
        output_viewport_index =
            DefineVariable(U32[1], spv::BuiltIn::ViewportIndex, spv::StorageClass::Output);
    }
}

void EmitContext::DefineOutputs() {
    // Relies on the parameter attributes following Param0 without gaps.
    const auto param_stored = [&](u32 i) {
        return info.stores.GetAny(static_cast<IR::Attribute>(
            static_cast<u64>(IR::Attribute::Param0) + i));
    };
    // The table slot is the guest parameter number; the location differs from it only when clip
    // distance emulation shifts the parameters.
    const auto define_param_output = [&](u32 i, u32 location) {
        const Id id{DefineOutput(F32[4], location)};
        Name(id, fmt::format("out_attr{}", i));
        output_params[i] = {id, output_f32, F32[1], 4, false, false, false};
    };
    switch (sw_stage) {
    case SwStage::Fragment: {
        if (info.stores.GetAny(IR::Attribute::Depth)) {
            frag_depth = DefineVariable(F32[1], spv::BuiltIn::FragDepth, spv::StorageClass::Output);
        }
        if (info.stores.GetAny(IR::Attribute::SampleMask)) {
            sample_mask = DefineVariable(TypeArray(U32[1], u32_one_value), spv::BuiltIn::SampleMask,
                                         spv::StorageClass::Output);
        }
        // On devices without stencil export the output isn't declared and stencil_ref stays null,
        // even though the shader stores a reference value.
        if (info.stores.GetAny(IR::Attribute::StencilRef) &&
            profile.supports_shader_stencil_export) {
            stencil_ref =
                DefineVariable(S32[1], spv::BuiltIn::FragStencilRefEXT, spv::StorageClass::Output);
        }
        const HwFragmentRuntimeInfo& fs = runtime_info.hw.fs;
        u32 num_render_targets = 0;
        for (u32 i = 0; i < frag_outputs.size(); i++) {
            const auto attr = static_cast<IR::Attribute>(
                static_cast<u64>(IR::Attribute::RenderTarget0) + i);
            if (!info.stores.GetAny(attr)) {
                continue;
            }
            ++num_render_targets;
            // The component class of a fragment output has to match that of its color buffer, so
            // the type comes from the bound buffer's number format and not from the shader.
            const AmdGpu::NumberFormat num_format = fs.color_buffers[i].num_format;
            const Id type{GetAttributeType(*this, num_format)[4]};
            Id id;
            // With dual-source blending both colors go to the same attachment: they share location
            // 0 and differ in Index, target 0 being index 0 and target 1 index 1. Otherwise the
            // target number is the location.
            if (fs.dual_source_blending) {
                id = DefineOutput(type, 0U);
                Decorate(id, spv::Decoration::Index, i);
            } else {
                id = DefineOutput(type, i);
            }
            Name(id, fmt::format("frag_color{}", i));
            frag_outputs[i] = GetAttributeInfo(num_format, id, 4, true, false, false);
        }
        if (fs.dual_source_blending) {
            ASSERT_MSG(num_render_targets <= 2,
                       "Dual source blending enabled, there must be at most two MRT exports");
        }
        break;
    }
    case SwStage::TessellationControl: {
        if (info.stores_tess_level_outer) {
            // The sizes of the level arrays, 4 outer and 2 inner, are fixed by the built-ins and
            // hold for each patch type. Both have one value per patch, hence the Patch decoration.
            output_tess_level_outer = DefineOutput(TypeArray(F32[1], ConstU32(4U)), std::nullopt,
                                                   spv::BuiltIn::TessLevelOuter);
            Decorate(output_tess_level_outer, spv::Decoration::Patch);
        }
        if (info.stores_tess_level_inner) {
            output_tess_level_inner = DefineOutput(TypeArray(F32[1], ConstU32(2U)), std::nullopt,
                                                   spv::BuiltIn::TessLevelInner);
            Decorate(output_tess_level_inner, spv::Decoration::Patch);
        }
        const SwTessControlRuntimeInfo& tcs = runtime_info.sw.tcs;
        const u32 num_attrs = CeilDiv(tcs.hs_output_cp_stride, 16);
        if (num_attrs > 0) {
            const Id per_vertex_type{TypeArray(F32[4], ConstU32(num_attrs))};
            // Each control point writes its own element, so the outer array has exactly as many
            // elements as the stage has output control points.
            const u32 num_points = tcs.NumOutputControlPoints();
            output_attr_array =
                DefineOutput(TypeArray(per_vertex_type, ConstU32(num_points)), 0U);
            Name(output_attr_array, "out_attrs");
        }
        for (u32 i = 0; i < patches.size(); i++) {
            if ((info.uses_patches >> i) & 1) {
                // The patch constants follow the per-vertex attributes in the location space. The
                // evaluation stage derives the same numbers in DefineInputs.
                const Id id{DefineOutput(F32[4], num_attrs + i)};
                Decorate(id, spv::Decoration::Patch);
                Name(id, fmt::format("patch_out{}", i));
                patches[i] = id;
            }
        }
        break;
    }
    case SwStage::TessellationEval:
        DefineVertexBlock();
        for (u32 i = 0; i < output_params.size(); i++) {
            if (param_stored(i)) {
                // No shift here: emulated clip distances exist only for vertex shaders that run as
                // the hardware vertex stage.
                define_param_output(i, i);
            }
        }
        break;
    case SwStage::Vertex: {
        DefineVertexBlock();
        // A vertex shader that feeds tessellation passes its results as one array of vec4 at
        // location 0, which the control stage reads as in_attrs. It leaves the case before any
        // numbered parameters are declared.
        if (hw_stage == HwStage::Local) {
            const u32 num_attrs = CeilDiv(runtime_info.hw.ls.ls_stride, 16);
            if (num_attrs > 0) {
                output_attr_array = DefineOutput(TypeArray(F32[4], ConstU32(num_attrs)), 0U);
                Name(output_attr_array, "out_attrs");
            }
            break;
        }
        const u32 emul = hw_stage == HwStage::Vertex && profile.needs_clip_distance_emulation &&
                                 info.stores.GetAny(IR::Attribute::ClipDistance)
                             ? 1
                             : 0;
        u32 num_params = 0;
        for (u32 i = 0; i < output_params.size(); i++) {
            if (param_stored(i)) {
                // A parameter keeps its slot and shifts only its location: with emulation on,
                // parameter 0 goes to location 1, which leaves location 0 to the clip distances.
                define_param_output(i, i + emul);
                ++num_params;
            }
        }
        if (emul == 1) {
            // With parameters 0 to 2 stored, at locations 1 to 3, this vec4 takes slot 3 of
            // output_params and location 0. The single vec4 carries four distances, where the
            // built-in array has eight.
            clip_distances = DefineOutput(F32[4], 0U);
            Name(clip_distances, fmt::format("cldist_attr{}", 0));
            // The record goes after the regular parameters, where the fragment side expects it;
            // with every slot taken there is no room and the record is dropped.
            if (num_params < output_params.size()) {
                output_params[num_params] = {clip_distances, output_f32, F32[1], 4,
                                             false,          false,      false};
            }
        }
        break;
    }
    case SwStage::Geometry: {
        DefineVertexBlock();
        // The count comes from the copy shader's data and not from the store flags, so an output
        // is declared for each of these attributes even if the shader never writes it.
        const u32 num_attrs =
            std::min<u32>(info.gs_copy_data.num_attrs, static_cast<u32>(output_params.size()));
        for (u32 i = 0; i < num_attrs; i++) {
            define_param_output(i, i);
        }
        break;
    }
    case SwStage::Compute:
        break;
    default:
        UNREACHABLE_MSG("Stage {}", static_cast<u32>(sw_stage));
    }
}

// Declares one Workgroup variable for each access width the shader uses, all covering the same
// memory. Widths that aren't used keep null ids. Only a compute shader may get here with shared
// types set.
void EmitContext::DefineSharedMemory() {
    if (info.shared_types == IR::Type::Void) {
        return;
    }
    ASSERT(hw_stage == HwStage::Compute);
    // The block holds the shader's scratch area in addition to the shared memory the hardware
    // state asks for; both sizes are in bytes.
    const u32 size =
        info.shared_memory_scratch_size + runtime_info.hw.cs.shared_memory_size;
    const u32 num_types = static_cast<u32>(std::popcount(static_cast<u32>(info.shared_types)));
    const auto define = [&](IR::Type type, Id element_type, u32 element_size,
                            std::string_view name) -> std::array<Id, 3> {
        if (!HasType(info.shared_types, type)) {
            return {};
        }
        // Rounded up, so that a trailing part of an element can still be addressed: 10 bytes need
        // two 64-bit elements.
        const Id array_type{TypeArray(element_type, ConstU32(CeilDiv(size, element_size)))};
        Id variable_type{array_type};
        // Several views of the same memory need an explicit layout: each array is wrapped in a
        // Block struct with an offset and a stride, and the variables are marked Aliased. A single
        // view remains a bare array, which works without the explicit layout feature.
        if (num_types > 1) {
            variable_type = TypeStruct(array_type);
            Decorate(variable_type, spv::Decoration::Block);
            MemberDecorate(variable_type, 0, spv::Decoration::Offset, 0U);
            Decorate(array_type, spv::Decoration::ArrayStride, element_size);
        }
        const Id pointer{TypePointer(spv::StorageClass::Workgroup, variable_type)};
        const Id element_pointer{TypePointer(spv::StorageClass::Workgroup, element_type)};
        const Id variable{AddGlobalVariable(pointer, spv::StorageClass::Workgroup)};
        Name(variable, name);
        if (num_types > 1) {
            Decorate(variable, spv::Decoration::Aliased);
        }
        interfaces.push_back(variable);
        return {pointer, element_pointer, variable};
    };
    const auto [u16_type, u16_pointer, u16_variable] =
        define(IR::Type::U16, U16, 2, "shared_mem_u16");
    shared_memory_u16_type = u16_type;
    shared_u16 = u16_pointer;
    shared_memory_u16 = u16_variable;
    const auto [u32_type, u32_pointer, u32_variable] =
        define(IR::Type::U32, U32[1], 4, "shared_mem_u32");
    shared_memory_u32_type = u32_type;
    shared_u32 = u32_pointer;
    shared_memory_u32 = u32_variable;
    const auto [u64_type, u64_pointer, u64_variable] =
        define(IR::Type::U64, U64, 8, "shared_mem_u64");
    shared_memory_u64_type = u64_type;
    shared_u64 = u64_pointer;
    shared_memory_u64 = u64_variable;
}

// Has to mirror the choice made in DefineSharedMemory: with one shared type the variable is the
// array itself, with more it is a struct whose member 0 is the array, which takes an extra leading
// index.
Id EmitContext::EmitSharedMemoryAccess(Id result_type, Id shared_mem, Id index) {
    if (std::popcount(static_cast<u32>(info.shared_types)) <= 1) {
        return OpAccessChain(result_type, shared_mem, index);
    }
    return OpAccessChain(result_type, shared_mem, u32_zero_value, index);
}

// Declares one typed view of a storage buffer at the current binding.unified without advancing it.
// The caller may call it several times for the same buffer, and the views then share one
// descriptor. Returns the variable together with the pointer type for a single element.
EmitContext::BufferSpv EmitContext::DefineBuffer(bool is_written, bool is_coherent,
                                                 u32 elem_shift, BufferType buffer_type,
                                                 Id data_type) {
    const Id record_array_type{TypeRuntimeArray(data_type)};
    const Id struct_type{TypeStruct(record_array_type)};
    // Asking for the same type again returns the existing id, and decorating an id twice would
    // make the module invalid. buf_type_ids remembers the array types that have been decorated, so
    // buffers with the same element type share them.
    if (std::find(buf_type_ids.begin(), buf_type_ids.end(), record_array_type) ==
        buf_type_ids.end()) {
        // A shift of 3 gives a stride of 8 bytes, matching the 64-bit elements; a shift of 0 packs
        // bytes.
        Decorate(record_array_type, spv::Decoration::ArrayStride, 1U << elem_shift);
        Decorate(struct_type, spv::Decoration::Block);
        MemberName(struct_type, 0, "data");
        MemberDecorate(struct_type, 0, spv::Decoration::Offset, 0U);
        buf_type_ids.push_back(record_array_type);
    }
    const Id struct_pointer_type{TypePointer(spv::StorageClass::StorageBuffer, struct_type)};
    const Id pointer_type{TypePointer(spv::StorageClass::StorageBuffer, data_type)};
    const Id id{AddGlobalVariable(struct_pointer_type, spv::StorageClass::StorageBuffer)};
    Decorate(id, spv::Decoration::Binding, binding.unified);
    Decorate(id, spv::Decoration::DescriptorSet, 0U);
    // Coherent is added only to buffers the shader writes; a read-only buffer gets NonWritable
    // whatever is_coherent says.
    if (!is_written) {
        Decorate(id, spv::Decoration::NonWritable);
    } else if (is_coherent) {
        Decorate(id, spv::Decoration::Coherent);
    }
    if (buffer_type == BufferType::Guest) {
        Name(id, fmt::format("ssbo_{}", binding.buffer));
    } else {
        Name(id, BufferName(buffer_type));
    }
    interfaces.push_back(id);
    return {id, pointer_type};
}

void EmitContext::DefineBuffers() {
    for (u32 i = 0; i < info.buffers.size(); i++) {
        const BufferResource& desc = info.buffers[i];
        // Buffers that stand in for shared memory are coherent, since invocations exchange data
        // through them. IsSpecial is tested before GetSharp so that a sharp is read only for guest
        // buffers.
        const bool is_coherent = desc.buffer_type == BufferType::SharedMemory ||
                                 (!desc.IsSpecial() && desc.GetSharp(info).mtype == 3);
        // Runs before the new entry is appended, so the current size is the index that entry will
        // have. EmitFlatbufferLoad finds its buffer through the index stored here.
        switch (desc.buffer_type) {
        case BufferType::Flatbuf:
            flatbuf_index = buffers.size();
            break;
        case BufferType::BdaPagetable:
            bda_pagetable_index = buffers.size();
            break;
        case BufferType::FaultBuffer:
            fault_buffer_index = buffers.size();
            break;
        default:
            break;
        }
        // Special buffers take a buffer number too. The number also selects the offset byte in the
        // push data, so skipping them here would shift the offsets of the guest buffers that
        // follow.
        BufferDefinition& def = buffers.emplace_back(BufferDefinition{
            .binding = binding.buffer++, .buffer_type = desc.buffer_type, .offsets{}, .aliases{}});
        // A buffer gets one variable per type it is accessed with: one read both as dwords and as
        // bytes gets two variables over the same descriptor.
        const auto alias = [&](IR::Type type, PointerType slot, u32 shift, Id element_type) {
            if (HasType(desc.used_types, type)) {
                def.Alias(slot) =
                    DefineBuffer(desc.is_written, is_coherent, shift, desc.buffer_type,
                                 element_type);
            }
        };
        alias(IR::Type::U64, PointerType::U64, 3, U64);
        alias(IR::Type::U32, PointerType::U32, 2, U32[1]);
        alias(IR::Type::F32, PointerType::F32, 2, F32[1]);
        alias(IR::Type::U16, PointerType::U16, 1, U16);
        alias(IR::Type::U8, PointerType::U8, 0, U8);
        // Advanced once per buffer and only after its views are declared, which is what makes them
        // share a binding.
        ++binding.unified;
    }
}

// Emits the loads that extract each guest buffer's offset from the push data. It runs from the
// prologue, so the ids are available to the whole body and the push data is read once per buffer
// instead of at each access. When the profile needs no offsets, the `offsets` entries keep their
// initial value.
void EmitContext::DefineBufferProperties() {
    if (!profile.needs_buffer_offsets) {
        return;
    }
    const Id push_u32{TypePointer(spv::StorageClass::PushConstant, U32[1])};
    for (u32 i = 0; i < buffers.size(); i++) {
        BufferDefinition& def = buffers[i];
        if (def.buffer_type != BufferType::Guest) {
            continue;
        }
        const u32 b = def.binding;
        // The push block holds one offset byte per buffer number; a buffer numbered past them
        // has no offset to add and is bound at its start.
        if (b >= PushData::MaxBuffers) {
            continue;
        }
        // Buffer 21 reads member 5, component 1, bits 8 to 15: 21 / 16 = 1 selects the second
        // offset vector, (21 / 4) % 4 = 1 the word, and 21 % 4 = 1 the byte in it.
        const u32 member = 4 + b / 16;
        const u32 component = (b / 4) % 4;
        const Id ptr{OpAccessChain(push_u32, push_data_block, ConstU32(member),
                                   ConstU32(component))};
        const Id word{OpLoad(U32[1], ptr)};
        const Id byte_offset{
            OpBitFieldUExtract(U32[1], word, ConstU32((b % 4) * 8), ConstU32(8U))};
        Name(byte_offset, fmt::format("buf{}_off", b));
        def.offsets[static_cast<size_t>(PointerSize::B8)] = byte_offset;
        // DefineBuffers appends exactly one entry per descriptor, in order, so the same index is
        // valid for both lists.
        const BufferResource& desc = info.buffers[i];
        const auto shifted = [&](IR::Type type, PointerSize size, u32 shift,
                                 std::string_view name) {
            if (HasType(desc.used_types, type)) {
                // Converts the byte offset into element units for the wider views: 24 bytes are 12
                // words, 6 dwords or 3 qwords. The result is exact only for an offset that is a
                // multiple of the element size.
                const Id value{OpShiftRightLogical(U32[1], byte_offset, ConstU32(shift))};
                Name(value, fmt::format("buf{}_{}", b, name));
                def.offsets[static_cast<size_t>(size)] = value;
            }
        };
        shifted(IR::Type::U16, PointerSize::B16, 1, "word_off");
        shifted(IR::Type::U32, PointerSize::B32, 2, "dword_off");
        shifted(IR::Type::U64, PointerSize::B64, 3, "qword_off");
    }
}

void EmitContext::DefineImagesAndSamplers() {
    bool has_atomic = false;
    for (u32 i = 0; i < info.images.size(); i++) {
        const ImageResource& desc = info.images[i];
        const AmdGpu::Image image = desc.GetSharp(info);
        const AmdGpu::NumberFormat num_format =
            AmdGpu::RemapNumberFormat(image.GetNumberFmt(), image.GetDataFmt());
        // Points at one of the context's own type tables and is stored in the TextureDefinition,
        // so the definition must not outlive the context.
        const VectorIds* data_types = &F32;
        bool is_integer = false;
        if (num_format == AmdGpu::NumberFormat::Uint) {
            data_types = &U32;
            is_integer = true;
        } else if (num_format == AmdGpu::NumberFormat::Sint) {
            data_types = &S32;
            is_integer = true;
        }
        const Id sampled_type{(*data_types)[1]};
        const Id image_type{ImageType(*this, desc, sampled_type)};
        u32 num_bindings = 1;
        Id variable_type{image_type};
        // With a dynamic mip index each level is a separate descriptor and the variable becomes an
        // array of images. Base level 2 and last level 5 give 4 elements; a last level below the
        // base gives 1, so the array is never empty.
        if (desc.mip_fallback_mode == MipStorageFallbackMode::DynamicIndex) {
            const u32 levels = static_cast<u32>(image.last_level) >= image.base_level
                                   ? static_cast<u32>(image.last_level - image.base_level) + 1
                                   : 1;
            num_bindings = levels;
            variable_type = TypeArray(image_type, ConstU32(levels));
        }
        const Id pointer_type{TypePointer(spv::StorageClass::UniformConstant, variable_type)};
        const Id id{AddGlobalVariable(pointer_type, spv::StorageClass::UniformConstant)};
        Decorate(id, spv::Decoration::Binding, binding.unified);
        Decorate(id, spv::Decoration::DescriptorSet, 0U);
        // The counter moves by the number of levels and not by one, so the code that builds the
        // descriptor layout has to leave the same gap.
        binding.unified += num_bindings;
        Name(id, fmt::format("{}_img{}", hw_stage, i));
        AmdGpu::ImageType view_type = image.GetType();
        // Reduces an array view to its single-layer form when the shader doesn't address layers.
        // This matches ImageType, which declares such images as not arrayed, and keeps the layer
        // out of the coordinates.
        if (!desc.is_array) {
            switch (view_type) {
            case AmdGpu::ImageType::Color1DArray:
                view_type = AmdGpu::ImageType::Color1D;
                break;
            case AmdGpu::ImageType::Color2DArray:
                view_type = AmdGpu::ImageType::Color2D;
                break;
            case AmdGpu::ImageType::Color2DMsaaArray:
                view_type = AmdGpu::ImageType::Color2DMsaa;
                break;
            default:
                break;
            }
        }
        images.push_back(TextureDefinition{
            .data_types = data_types,
            .id = id,
            .sampled_type = desc.is_written ? sampled_type : TypeSampledImage(image_type),
            .image_type = image_type,
            .view_type = view_type,
            .is_integer = is_integer,
            .is_storage = desc.is_written,
            .mip_fallback_mode = desc.mip_fallback_mode,
        });
        interfaces.push_back(id);
        has_atomic |= desc.is_atomic;
    }
    // Atomics work on texel pointers in the Image storage class, so these two pointer types are
    // made only when an image uses atomics.
    if (has_atomic) {
        image_u32 = TypePointer(spv::StorageClass::Image, U32[1]);
        image_f32 = TypePointer(spv::StorageClass::Image, F32[1]);
    }
    if (info.samplers.size() == 0) {
        return;
    }
    sampler_type = TypeSampler();
    sampler_pointer_type = TypePointer(spv::StorageClass::UniformConstant, sampler_type);
    // Samplers continue the binding numbers after the last image, one each.
    for (u32 i = 0; i < info.samplers.size(); i++) {
        const Id id{AddGlobalVariable(sampler_pointer_type, spv::StorageClass::UniformConstant)};
        Decorate(id, spv::Decoration::Binding, binding.unified++);
        Decorate(id, spv::Decoration::DescriptorSet, 0U);
        Name(id, fmt::format("{}_samp{}", hw_stage, i));
        samplers.push_back(id);
        interfaces.push_back(id);
    }
}

void EmitContext::DefineFunctions() {
    // The helper functions are generated only on request. The arguments are mantissa bits: the
    // 11-bit float has 6 and the 10-bit one has 5, both with a 5-bit exponent and no sign.
    if (info.uses_pack_10_11_11) {
        f32_to_uf11 = DefineFloat32ToUfloatM5(6, "f32_to_uf11");
        f32_to_uf10 = DefineFloat32ToUfloatM5(5, "f32_to_uf10");
    }
    if (info.uses_unpack_10_11_11) {
        uf11_to_f32 = DefineUfloatM5ToFloat32(6, "uf11_to_f32");
        uf10_to_f32 = DefineUfloatM5ToFloat32(5, "uf10_to_f32");
    }
    // The translation clears uses_dma and readconst_types before emission, so the page-table
    // and constant-read functions never belong to a module of this system.
}

// Loads one dword of the flat buffer; the offset counts dwords, not bytes. The buffer has to be
// declared with U32 among its used types, since the load goes through that view.
Id EmitContext::EmitFlatbufferLoad(Id flatbuf_off_dw) {
    // The type is checked as well as the range, which catches an index that no Flatbuf descriptor
    // has set.
    ASSERT(flatbuf_index < buffers.size() &&
           buffers[flatbuf_index].buffer_type == BufferType::Flatbuf);
    const BufferSpv& alias = buffers[flatbuf_index].Alias(PointerType::U32);
    // The zero selects the struct's only member, the runtime array; the offset then selects the
    // element.
    const Id ptr{OpAccessChain(alias.pointer_type, alias.id, u32_zero_value, flatbuf_off_dw)};
    return OpLoad(U32[1], ptr);
}

// Fetches the per-vertex values of fragment inputs ahead of the body, as the AMD extension reads
// them with an instruction and not by indexing an array. It runs from the prologue, after
// DefineInputs has filled input_params.
void EmitContext::DefineAmdPerVertexAttribs() {
    if (!profile.supports_amd_shader_explicit_vertex_parameter) {
        return;
    }
    const HwFragmentRuntimeInfo& fs = runtime_info.hw.fs;
    const u32 num_inputs = std::min<u32>(fs.num_inputs, static_cast<u32>(fs.inputs.size()));
    for (u32 i = 0; i < num_inputs; i++) {
        // The same test for default inputs as in DefineInputs: such slots have no variable to
        // interpolate from.
        if (fs.inputs[i].IsDefault() ||
            info.fs_interpolation[i].primary != Qualifier::PerVertex) {
            continue;
        }
        SpirvAttribute& param = input_params[i];
        const Id variable{param.id};
        const Id type{F32[param.num_components]};
        for (u32 k = 0; k < 3; k++) {
            // One value for each of the triangle's three vertices, kept in id_array under the
            // vertex number.
            param.id_array[k] = OpInterpolateAtVertexAMD(type, variable, ConstU32(k));
        }
        // Marks the attribute as already fetched, so that reads can take the ids in id_array
        // instead of going through the variable.
        param.is_loaded = true;
    }
}

} // namespace Shader::Backend::SPIRV
