/*
 * Emits the SPIR-V for what a shader exchanges with its surroundings: user data, stage inputs and
 * outputs, patch data and buffers. Attribute reads yield 32-bit floats, booleans or unsigned
 * integers depending on the entry point, and attribute writes first resolve to an output target,
 * which is then bitcast to and stored through. Buffer accesses pick a typed view of the buffer,
 * add that element size's offset to the address and load or store one element at a time. The
 * variables, types and buffer definitions all come from the EmitContext and have to be declared
 * there before these functions run.
 */
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::Backend::SPIRV {
namespace {

using PointerType = EmitContext::PointerType;
using PointerSize = EmitContext::PointerSize;

// The pointer type is fixed to ctx.input_f32, so the variable has to be a stage input made of
// float components.
Id LoadInputComponent(EmitContext& ctx, Id variable, u32 component) {
    return ctx.OpLoad(ctx.F32[1],
                      ctx.OpAccessChain(ctx.input_f32, variable, ctx.ConstU32(component)));
}

// The KHR barycentrics hold three weights whose last two are the guest's two; the AMD ones hold
// the guest's two directly.
bool UsesKhrBarycentrics(const EmitContext& ctx) {
    // When a device offers both extensions the AMD one wins, and the component shift in
    // EmitGetAttribute is then not applied.
    return ctx.profile.supports_fragment_shader_barycentric &&
           !ctx.profile.supports_amd_shader_explicit_vertex_parameter;
}

// Loads one component of an interpolated or per-vertex parameter. The index matters only for array
// attributes, where it selects the vertex, and the result is a 32-bit float id whatever type the
// attribute was declared with.
Id GetParam(EmitContext& ctx, u32 param, u32 component, u32 index) {
    const auto& attr = ctx.input_params.at(param);
    Id value;
    if (attr.is_array) {
        // Both array paths below select a component, which would be invalid on elements that are
        // plain scalars.
        ASSERT(attr.num_components > 1);
        // Loaded arrays keep one value id per index, not a pointer, so the component is extracted
        // from the value instead of being reached by an access chain.
        if (attr.is_loaded) {
            value = ctx.OpCompositeExtract(attr.component_type, attr.id_array.at(index), component);
        } else {
            const Id pointer = ctx.OpAccessChain(attr.pointer_type, attr.id, ctx.ConstU32(index),
                                                 ctx.ConstU32(component));
            value = ctx.OpLoad(attr.component_type, pointer);
        }
    } else {
        ASSERT(!attr.is_loaded);
        // A one-component attribute is a scalar variable with nothing to index into, so it is
        // loaded whole and the requested component is ignored.
        if (attr.num_components == 1) {
            value = ctx.OpLoad(attr.component_type, attr.id);
        } else {
            const Id pointer =
                ctx.OpAccessChain(attr.pointer_type, attr.id, ctx.ConstU32(component));
            value = ctx.OpLoad(attr.component_type, pointer);
        }
    }
    // Keeps the bits and not the number: an integer 1 becomes the float whose bits are 0x00000001,
    // not 1.0. Code that wants the integer has to bitcast it back.
    return attr.is_integer ? ctx.OpBitcast(ctx.F32[1], value) : value;
}

// Couples a destination with the type it stores. Values to be written arrive as floats, so
// EmitSetAttribute needs the type to bitcast them for integer outputs; it reads component_type
// only when is_integer is set.
struct OutputTarget {
    Id pointer;
    Id component_type;
    bool is_integer;
};

// Element `element` of a variable with n components, or the variable itself when it has one.
Id OutputElement(EmitContext& ctx, const EmitContext::SpirvAttribute& attr, u32 element) {
    // An access chain into a scalar variable would be invalid, so the variable itself is the
    // pointer and the element is ignored.
    if (attr.num_components == 1) {
        return attr.id;
    }
    return ctx.OpAccessChain(attr.pointer_type, attr.id, ctx.ConstU32(element));
}

// Where an attribute write goes; an empty pointer when the device cannot store it.
OutputTarget OutputAttrPointer(EmitContext& ctx, IR::Attribute attr, u32 element) {
    const auto f32_target = [&](Id pointer) { return OutputTarget{pointer, ctx.F32[1], false}; };
    if (IR::IsParam(attr)) {
        const u32 param = static_cast<u32>(attr) - static_cast<u32>(IR::Attribute::Param0);
        // The local stage writes its parameters to one two-level output array, indexed by
        // parameter and then element, instead of to separate variables per parameter.
        if (ctx.hw_stage == HwStage::Local) {
            // Bytes past the stride belong to the next control point, which the hull stage
            // never reads as this one's: such a write has no slot and is dropped.
            if (param >= (u64{ctx.runtime_info.hw.ls.ls_stride} + 15) / 16) {
                // The stride is rounded up to whole 16-byte slots: a stride of 40 gives (40 + 15)
                // / 16 = 3, so parameters 0 to 2 are stored and parameter 3 is dropped. Widening
                // to 64 bits first keeps the addition from wrapping.
                return f32_target(Id{});
            }
            const Id pointer = ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array,
                                                 ctx.ConstU32(param), ctx.ConstU32(element));
            return f32_target(pointer);
        }
        const auto& record = ctx.output_params.at(param);
        // OutputElement treats only a count of one specially, so a record with no components would
        // otherwise go on to an access chain.
        ASSERT(record.num_components > 0);
        return {OutputElement(ctx, record, element), record.component_type, record.is_integer};
    }
    // The raw enum value serves as the index, with no base subtracted as for the parameters, so
    // the render target attributes have to be numbered from zero. EmitSetAttribute indexes the
    // colour buffers the same way.
    if (attr >= IR::Attribute::RenderTarget0 && attr <= IR::Attribute::RenderTarget7) {
        const auto& record = ctx.frag_outputs.at(static_cast<u32>(attr));
        return {OutputElement(ctx, record, element), record.component_type, record.is_integer};
    }
    switch (attr) {
    case IR::Attribute::Depth:
        return f32_target(ctx.frag_depth);
    case IR::Attribute::Position0:
        return f32_target(
            ctx.OpAccessChain(ctx.output_f32, ctx.output_position, ctx.ConstU32(element)));
    case IR::Attribute::ClipDistance:
        return f32_target(
            ctx.OpAccessChain(ctx.output_f32, ctx.clip_distances, ctx.ConstU32(element)));
    case IR::Attribute::CullDistance:
        return f32_target(
            ctx.OpAccessChain(ctx.output_f32, ctx.cull_distances, ctx.ConstU32(element)));
    case IR::Attribute::PointSize:
        return f32_target(ctx.output_point_size);
    case IR::Attribute::RenderTargetIndex:
        return {ctx.output_layer, ctx.U32[1], true};
    case IR::Attribute::ViewportIndex:
        return {ctx.output_viewport_index, ctx.U32[1], true};
    case IR::Attribute::SampleMask:
        // The SPIR-V sample mask is an array of 32-bit words; only the first word, covering
        // samples 0 to 31, is written.
        return {ctx.OpAccessChain(ctx.output_u32, ctx.sample_mask, ctx.u32_zero_value), ctx.U32[1],
                true};
    case IR::Attribute::StencilRef:
        // The empty pointer makes EmitSetAttribute drop the write, so a shader that exports
        // stencil still compiles on such a device.
        if (!ctx.profile.supports_shader_stencil_export) {
            return {Id{}, ctx.S32[1], true};
        }
        return {ctx.stencil_ref, ctx.S32[1], true};
    default:
        UNREACHABLE_MSG("Write attribute {}", attr);
    }
}

// Address and offset both count elements of the given size, not bytes, which is why a buffer has a
// separate offset for each size. If that offset id is empty, no addition is emitted and the
// address is used as it is.
Id BufferIndex(EmitContext& ctx, const EmitContext::BufferDefinition& buffer, Id address,
               PointerSize size) {
    if (const Id offset = buffer.offsets[static_cast<size_t>(size)]; Sirit::ValidId(offset)) {
        return ctx.OpIAdd(ctx.U32[1], address, offset);
    }
    return address;
}

// The alias picks one of the typed views of the buffer. The access chain goes first into the
// view's block member and then to the element in it, so the index has to be in units of that
// view's element type.
Id BufferPointer(EmitContext& ctx, const EmitContext::BufferDefinition& buffer, PointerType alias,
                 Id member, Id index) {
    const auto& spv = buffer.aliases[static_cast<size_t>(alias)];
    return ctx.OpAccessChain(spv.pointer_type, spv.id, member, index);
}

// One element of 8, 16 or 64 bits.
Id LoadBufferScalar(EmitContext& ctx, u32 handle, Id address, PointerType alias, PointerSize size,
                    Id type, Id member) {
    const auto& buffer = ctx.buffers[handle];
    const Id index = BufferIndex(ctx, buffer, address, size);
    return ctx.OpLoad(type, BufferPointer(ctx, buffer, alias, member, index));
}

// Alias and size have to name the same width: one selects the view, the other the offset in that
// view's units. The value must already have the view's element type, as OpStore does not convert.
void StoreBufferScalar(EmitContext& ctx, u32 handle, Id address, Id value, PointerType alias,
                       PointerSize size, Id member) {
    const auto& buffer = ctx.buffers[handle];
    const Id index = BufferIndex(ctx, buffer, address, size);
    ctx.OpStore(BufferPointer(ctx, buffer, alias, member, index), value);
}

// N consecutive dwords from the offset-adjusted address, through the u32 or f32 view.
template <u32 N, PointerType alias>
Id EmitLoadBufferB32xN(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    const auto& buffer = ctx.buffers[handle];
    const Id base = BufferIndex(ctx, buffer, address, PointerSize::B32);
    const VectorIds& types = alias == PointerType::F32 ? ctx.F32 : ctx.U32;
    std::array<Id, N> values;
    for (u32 i = 0; i < N; ++i) {
        // The first element uses the base directly, which saves adding zero. For N = 3 the indices
        // are base, base + 1 and base + 2.
        const Id index = i == 0 ? base : ctx.OpIAdd(ctx.U32[1], base, ctx.ConstU32(i));
        values[i] =
            ctx.OpLoad(types[1], BufferPointer(ctx, buffer, alias, ctx.u32_zero_value, index));
    }
    // SPIR-V has no one-component vectors, so a single dword is returned as the scalar itself.
    if constexpr (N == 1) {
        return values[0];
    } else {
        return ctx.OpCompositeConstruct(types[N], values);
    }
}

// Writes the components in rising address order, each with its own store, so a vector store is not
// one atomic operation. The types table follows the alias because the stored value has to match
// the type the pointer refers to.
template <u32 N, PointerType alias>
void EmitStoreBufferB32xN(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    const auto& buffer = ctx.buffers[handle];
    const Id base = BufferIndex(ctx, buffer, address, PointerSize::B32);
    const VectorIds& types = alias == PointerType::F32 ? ctx.F32 : ctx.U32;
    for (u32 i = 0; i < N; ++i) {
        const Id index = i == 0 ? base : ctx.OpIAdd(ctx.U32[1], base, ctx.ConstU32(i));
        const Id pointer = BufferPointer(ctx, buffer, alias, ctx.u32_zero_value, index);
        // A single dword arrives as a scalar, from which nothing can be extracted.
        if constexpr (N == 1) {
            ctx.OpStore(pointer, value);
        } else {
            ctx.OpStore(pointer, ctx.OpCompositeExtract(types[1], value, i));
        }
    }
}

} // Anonymous namespace

// The register number is used directly as the dword index, so the user data registers sit at the
// start of the flat buffer. The name only labels the id for people reading the module.
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg) {
    const u32 index = static_cast<u32>(reg);
    const Id value = ctx.EmitFlatbufferLoad(ctx.ConstU32(index));
    ctx.Name(value, fmt::format("ud_{}", index));
    return value;
}

// The flattening pass leaves the flat-buffer dword of the read in the low 16 bits of the
// instruction's flags. A read it could not flatten has none and reads zero rather than a word of
// the user data.
Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id, Id) {
    // The upper flag bits are masked off: flags of 0x00030012 give slot 0x12, which is dword 18.
    const u32 slot = inst->Flags<u32>() & 0xFFFF;
    if (slot == 0) {
        return ctx.u32_zero_value;
    }
    return ctx.EmitFlatbufferLoad(ctx.ConstU32(slot));
}

// The index counts dwords from the start of the buffer; the buffer's own dword offset is added on
// the way.
Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index) {
    return LoadBufferScalar(ctx, handle, index, PointerType::U32, PointerSize::B32, ctx.U32[1],
                            ctx.u32_zero_value);
}

// Scalar, vector and virtual register accesses and goto variables have no SPIR-V form here.
// Earlier passes have to replace them with values, and one that still gets this far is treated as
// an internal error.
void EmitGetScalarRegister(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}

void EmitSetScalarRegister(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}

void EmitGetVectorRegister(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}

void EmitSetVectorRegister(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}

void EmitGetVirtualRegister(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}

void EmitSetVirtualRegister(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}

void EmitGetGotoVariable(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}

void EmitSetGotoVariable(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}

// Reads a float attribute. The index selects a vertex and is used only for parameters and for
// Position0; other attributes ignore it.
Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attr, u32 comp, u32 index) {
    if (IR::IsParam(attr)) {
        const u32 param = static_cast<u32>(attr) - static_cast<u32>(IR::Attribute::Param0);
        return GetParam(ctx, param, comp, index);
    }
    const bool khr = UsesKhrBarycentrics(ctx);
    // Guest components 0 and 1 become weights 1 and 2. The pull model is left out because it adds
    // the one itself, and its component 2 is not a weight.
    if (IR::IsBarycentricCoord(attr) && attr != IR::Attribute::BaryCoordPullModel && khr) {
        ++comp;
    }
    switch (attr) {
    case IR::Attribute::Position0:
        // The position is read per vertex from gl_in, going through vertex, first block member and
        // component, which only the geometry stage supports here.
        ASSERT(ctx.sw_stage == SwStage::Geometry);
        return ctx.OpLoad(ctx.F32[1],
                          ctx.OpAccessChain(ctx.input_f32, ctx.gl_in, ctx.ConstU32(index),
                                            ctx.u32_zero_value, ctx.ConstU32(comp)));
    case IR::Attribute::FragCoord:
        return LoadInputComponent(ctx, ctx.frag_coord, comp);
    case IR::Attribute::BaryCoordNoPersp:
        return LoadInputComponent(ctx, ctx.bary_coord_nopersp, comp);
    case IR::Attribute::BaryCoordNoPerspSample:
        return LoadInputComponent(ctx, ctx.bary_coord_nopersp_sample, comp);
    case IR::Attribute::BaryCoordSmooth:
        // With the KHR extension the smooth, centroid and sample variants all come from the one
        // bary_coord variable; the AMD path has a separate input for each.
        if (khr) {
            return ctx.OpCompositeExtract(ctx.F32[1], ctx.OpLoad(ctx.F32[3], ctx.bary_coord), comp);
        }
        return LoadInputComponent(ctx, ctx.bary_coord_smooth, comp);
    case IR::Attribute::BaryCoordSmoothCentroid:
        if (khr) {
            // The interpolation instructions take the input variable itself, not a loaded value,
            // so there is no OpLoad here.
            return ctx.OpCompositeExtract(
                ctx.F32[1], ctx.OpInterpolateAtCentroid(ctx.F32[3], ctx.bary_coord), comp);
        }
        return LoadInputComponent(ctx, ctx.bary_coord_smooth_centroid, comp);
    case IR::Attribute::BaryCoordSmoothSample:
        if (khr) {
            const Id sample = ctx.OpLoad(ctx.U32[1], ctx.sample_index);
            return ctx.OpCompositeExtract(
                ctx.F32[1], ctx.OpInterpolateAtSample(ctx.F32[3], ctx.bary_coord, sample), comp);
        }
        return LoadInputComponent(ctx, ctx.bary_coord_smooth_sample, comp);
    // The pull model has three components: the two weights, each multiplied by the fragment
    // coordinate's w, and that w itself. Vulkan stores 1/w there, so the products are the weights
    // divided by w. The AMD input supplies all three directly, while the KHR path computes them.
    case IR::Attribute::BaryCoordPullModel: {
        ASSERT_MSG(comp <= 2, "Invalid BaryCoordPullModel component {}", comp);
        if (!khr) {
            return LoadInputComponent(ctx, ctx.bary_coord_pull_model, comp);
        }
        const Id w = LoadInputComponent(ctx, ctx.frag_coord, 3U);
        if (comp == 2) {
            return w;
        }
        const Id bary = ctx.OpLoad(ctx.F32[3], ctx.bary_coord);
        // With weights (0.2, 0.3, 0.5) and a loaded w of 0.5, component 0 gives 0.3 * 0.5 = 0.15,
        // component 1 gives 0.25 and component 2 returns 0.5 above.
        return ctx.OpFMul(ctx.F32[1], ctx.OpCompositeExtract(ctx.F32[1], bary, comp + 1), w);
    }
    // U and V are separate attributes, so the attribute fixes the coordinate's component and comp
    // is ignored.
    case IR::Attribute::TessellationEvaluationPointU:
        return LoadInputComponent(ctx, ctx.tess_coord, 0U);
    case IR::Attribute::TessellationEvaluationPointV:
        return LoadInputComponent(ctx, ctx.tess_coord, 1U);
    default:
        UNREACHABLE_MSG("Read attribute {}", attr);
    }
}

Id EmitGetAttributeU1(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    // The boolean attributes are scalars, so another component would point to a mistake in the IR.
    ASSERT(comp == 0);
    switch (attr) {
    case IR::Attribute::IsFrontFace:
        return ctx.OpLoad(ctx.U1[1], ctx.front_facing);
    case IR::Attribute::IsHelperInvocation:
        return ctx.OpLoad(ctx.U1[1], ctx.helper_invocation);
    default:
        UNREACHABLE_MSG("Unsupported U1 attribute {}", attr);
    }
}

// Here comp counts only for the vector inputs, namely the workgroup id, the local invocation id
// and the subgroup mask; the others are scalars and ignore it.
Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    const auto load = [&](Id variable) { return ctx.OpLoad(ctx.U32[1], variable); };
    switch (attr) {
    case IR::Attribute::RenderTargetIndex:
        // Reads back the same variable that a RenderTargetIndex write stores to.
        return load(ctx.output_layer);
    case IR::Attribute::VertexId:
        return load(ctx.vertex_index);
    case IR::Attribute::PrimitiveId:
        return load(ctx.primitive_id);
    case IR::Attribute::InstanceId:
        return load(ctx.instance_id);
    case IR::Attribute::SampleIndex:
        return load(ctx.sample_index);
    case IR::Attribute::WorkgroupId:
        return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpLoad(ctx.U32[3], ctx.workgroup_id), comp);
    case IR::Attribute::WorkgroupIndex:
        // This is already the id of a value and not of a variable, so it is returned without a
        // load.
        return ctx.workgroup_index_id;
    case IR::Attribute::LocalInvocationId:
        return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpLoad(ctx.U32[3], ctx.local_invocation_id),
                                      comp);
    case IR::Attribute::LocalInvocationIndex:
        return load(ctx.local_invocation_index);
    case IR::Attribute::InvocationId:
        ASSERT(ctx.sw_stage == SwStage::Geometry || ctx.sw_stage == SwStage::TessellationControl);
        return load(ctx.invocation_id);
    case IR::Attribute::PatchVertices:
        ASSERT(ctx.sw_stage == SwStage::TessellationControl);
        return load(ctx.patch_vertices);
    // The invocation id goes into the bits from 8 upwards and the rest stay zero, so invocation 2
    // reads as 0x200. A passthrough hull shader gets zero for every invocation.
    case IR::Attribute::PackedHullInvocationInfo: {
        ASSERT(ctx.sw_stage == SwStage::TessellationControl);
        if (ctx.runtime_info.sw.tcs.IsPassthrough()) {
            return ctx.u32_zero_value;
        }
        return ctx.OpShiftLeftLogical(ctx.U32[1], load(ctx.invocation_id), ctx.ConstU32(8U));
    }
    case IR::Attribute::SampleMask:
        return ctx.OpLoad(ctx.U32[1],
                          ctx.OpAccessChain(ctx.input_u32, ctx.sample_mask_in, ctx.u32_zero_value));
    case IR::Attribute::SubgroupLtMask:
        // The mask is a vector of 32-bit words, so component 0 covers subgroup invocations 0 to 31
        // and component 1 covers 32 to 63.
        return ctx.OpLoad(
            ctx.U32[1], ctx.OpAccessChain(ctx.input_u32, ctx.subgroup_lt_mask, ctx.ConstU32(comp)));
    case IR::Attribute::BaseVertex:
        return load(ctx.base_vertex);
    case IR::Attribute::BaseInstance:
        return load(ctx.base_instance);
    default:
        UNREACHABLE_MSG("Read U32 attribute {}", attr);
    }
}

// Stores one element of an output. The value arrives as a float id; the target decides whether the
// write is dropped, stored as it is or bitcast first.
void EmitSetAttribute(EmitContext& ctx, IR::Attribute attr, Id value, u32 element) {
    const OutputTarget target = OutputAttrPointer(ctx, attr, element);
    if (!Sirit::ValidId(target.pointer)) {
        return;
    }
    // Only elements 0 to 2 are candidates, so alpha keeps its value. With the flag set the colour
    // is multiplied by itself, for example 0.5 becomes 0.25. This has to come before the bitcast,
    // since OpFMul needs float operands.
    if (attr >= IR::Attribute::RenderTarget0 && attr <= IR::Attribute::RenderTarget7 &&
        element < 3) {
        const auto& buffer = ctx.runtime_info.hw.fs.color_buffers[static_cast<u32>(attr)];
        if (buffer.blend_self_scale) {
            value = ctx.OpFMul(ctx.F32[1], value, value);
        }
    }
    if (target.is_integer) {
        // Bits are kept, matching integer values that travel through the IR as floats; a numeric
        // conversion would change them.
        value = ctx.OpBitcast(target.component_type, value);
    }
    ctx.OpStore(target.pointer, value);
}

Id EmitGetPatch(EmitContext& ctx, IR::Patch patch) {
    ASSERT(IR::IsGeneric(patch));
    const u32 index = IR::GenericPatchIndex(patch);
    const Id element = ctx.ConstU32(IR::GenericPatchElement(patch));
    // The hull stage reads back patch values from its own outputs, while other stages see them as
    // inputs. The pointer type has to match the variable's storage class, hence the choice.
    const bool is_hull = ctx.sw_stage == SwStage::TessellationControl;
    const Id pointer_type = is_hull ? ctx.output_f32 : ctx.input_f32;
    return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(pointer_type, ctx.patches.at(index), element));
}

void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value) {
    // The lambda picks the destination, so generic patch values and tessellation factors share the
    // single store at the end.
    const Id pointer = [&] {
        if (IR::IsGeneric(patch)) {
            const u32 index = IR::GenericPatchIndex(patch);
            const Id element = ctx.ConstU32(IR::GenericPatchElement(patch));
            return ctx.OpAccessChain(ctx.output_f32, ctx.patches.at(index), element);
        }
        switch (patch) {
        case IR::Patch::TessellationLodLeft:
        case IR::Patch::TessellationLodTop:
        case IR::Patch::TessellationLodRight:
        case IR::Patch::TessellationLodBottom: {
            // The distance from TessellationLodLeft is the outer level's index, so the four
            // enumerators have to stay consecutive and in the order of the SPIR-V outer levels.
            const u32 index = static_cast<u32>(patch) - u32(IR::Patch::TessellationLodLeft);
            return ctx.OpAccessChain(ctx.output_f32, ctx.output_tess_level_outer,
                                     ctx.ConstU32(index));
        }
        case IR::Patch::TessellationLodInteriorU:
            return ctx.OpAccessChain(ctx.output_f32, ctx.output_tess_level_inner,
                                     ctx.u32_zero_value);
        case IR::Patch::TessellationLodInteriorV:
            return ctx.OpAccessChain(ctx.output_f32, ctx.output_tess_level_inner, ctx.ConstU32(1U));
        default:
            UNREACHABLE_MSG("Patch {}", u32(patch));
        }
    }();
    ctx.OpStore(pointer, value);
}

// Vertex, attribute and component are ids here and not literals, so a shader may compute them at
// run time.
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp) {
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::Input, ctx.F32[1]);
    return ctx.OpLoad(ctx.F32[1],
                      ctx.OpAccessChain(pointer_type, ctx.input_attr_array, vertex, attr, comp));
}

// Reads from the outputs, so a hull invocation can see other control points. What another
// invocation wrote is only defined once a control barrier has ordered the two.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp) {
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::Output, ctx.F32[1]);
    return ctx.OpLoad(ctx.F32[1],
                      ctx.OpAccessChain(pointer_type, ctx.output_attr_array, vertex, attr, comp));
}

void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attr, Id comp) {
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::Output, ctx.F32[1]);
    // A hull invocation may write only its own per-vertex outputs, so the vertex is the current
    // invocation and not a parameter, unlike in the two readers above.
    const Id vertex = ctx.OpLoad(ctx.U32[1], ctx.invocation_id);
    ctx.OpStore(ctx.OpAccessChain(pointer_type, ctx.output_attr_array, vertex, attr, comp), value);
}

// The result has the 8-bit type and is not widened here; a user that needs 32 bits has to convert
// it. The address counts bytes, and in the 16-bit form it counts halfwords.
Id EmitLoadBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBufferScalar(ctx, handle, address, PointerType::U8, PointerSize::B8, ctx.U8,
                            ctx.u32_zero_value);
}

Id EmitLoadBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBufferScalar(ctx, handle, address, PointerType::U16, PointerSize::B16, ctx.U16,
                            ctx.u32_zero_value);
}

// The 32-bit loads differ only in the dword count and view given to the template. The address
// counts dwords even for the vector forms, so it need not be a multiple of N.
Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address) {
    return EmitLoadBufferB32xN<1, PointerType::U32>(ctx, inst, handle, address);
}

Id EmitLoadBufferU32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address) {
    return EmitLoadBufferB32xN<2, PointerType::U32>(ctx, inst, handle, address);
}

Id EmitLoadBufferU32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address) {
    return EmitLoadBufferB32xN<3, PointerType::U32>(ctx, inst, handle, address);
}

Id EmitLoadBufferU32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address) {
    return EmitLoadBufferB32xN<4, PointerType::U32>(ctx, inst, handle, address);
}

// Loads one 64-bit element through the 64-bit view instead of joining two dwords, so the address
// counts 8-byte units.
Id EmitLoadBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBufferScalar(ctx, handle, address, PointerType::U64, PointerSize::B64, ctx.U64,
                            ctx.u64_zero_value);
}

Id EmitLoadBufferF32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address) {
    return EmitLoadBufferB32xN<1, PointerType::F32>(ctx, inst, handle, address);
}

Id EmitLoadBufferF32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address) {
    return EmitLoadBufferB32xN<2, PointerType::F32>(ctx, inst, handle, address);
}

Id EmitLoadBufferF32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address) {
    return EmitLoadBufferB32xN<3, PointerType::F32>(ctx, inst, handle, address);
}

Id EmitLoadBufferF32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address) {
    return EmitLoadBufferB32xN<4, PointerType::F32>(ctx, inst, handle, address);
}

// Formatted buffer accesses have to be lowered to other instructions before this backend runs; the
// same holds for the formatted store.
Id EmitLoadBufferFormatF32(EmitContext&, IR::Inst*, u32, Id) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

// The value has to be an 8-bit id already, because the store goes through the byte view without
// narrowing it.
void EmitStoreBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBufferScalar(ctx, handle, address, value, PointerType::U8, PointerSize::B8,
                      ctx.u32_zero_value);
}

void EmitStoreBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBufferScalar(ctx, handle, address, value, PointerType::U16, PointerSize::B16,
                      ctx.u32_zero_value);
}

void EmitStoreBufferU32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value) {
    EmitStoreBufferB32xN<1, PointerType::U32>(ctx, inst, handle, address, value);
}

void EmitStoreBufferU32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value) {
    EmitStoreBufferB32xN<2, PointerType::U32>(ctx, inst, handle, address, value);
}

void EmitStoreBufferU32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value) {
    EmitStoreBufferB32xN<3, PointerType::U32>(ctx, inst, handle, address, value);
}

void EmitStoreBufferU32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value) {
    EmitStoreBufferB32xN<4, PointerType::U32>(ctx, inst, handle, address, value);
}

void EmitStoreBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBufferScalar(ctx, handle, address, value, PointerType::U64, PointerSize::B64,
                      ctx.u64_zero_value);
}

// The float stores go through the f32 view, so float values need no bitcast before being written.
void EmitStoreBufferF32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value) {
    EmitStoreBufferB32xN<1, PointerType::F32>(ctx, inst, handle, address, value);
}

void EmitStoreBufferF32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value) {
    EmitStoreBufferB32xN<2, PointerType::F32>(ctx, inst, handle, address, value);
}

void EmitStoreBufferF32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value) {
    EmitStoreBufferB32xN<3, PointerType::F32>(ctx, inst, handle, address, value);
}

void EmitStoreBufferF32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value) {
    EmitStoreBufferB32xN<4, PointerType::F32>(ctx, inst, handle, address, value);
}

void EmitStoreBufferFormatF32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

} // namespace Shader::Backend::SPIRV
