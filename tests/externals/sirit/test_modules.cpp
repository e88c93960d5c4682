/*
 * Builds complete shader modules, for the compute, vertex, fragment, geometry and both
 * tessellation stages, and returns their assembled words. Each builder creates its own Module,
 * fetches the common types through Basics, declares interface variables with the small helpers,
 * writes the body and then registers the entry point. Ids belong to the module that made them and
 * must not be carried over to another. Several builders deliberately request declarations in the
 * middle of a body, relying on the module to put them in the right section.
 */
#include "test_modules.h"

#include <array>

#include <sirit/sirit.h>

#include "module_parts.h"

namespace SiritTest {

using Sirit::Id;
using Sirit::Module;
using spv::StorageClass;

namespace {

// The minor version sits in bits 8 to 15, so this is SPIR-V 1.6.
constexpr std::uint32_t SpirV16 = 0x00010600;

/// The handful of types every test module wants.
struct Basics {
    // Ids are valid only for `m`, so each module needs its own Basics.
    explicit Basics(Module& m)
        : void_id{m.TypeVoid()}, bool_id{m.TypeBool()}, u32{m.TypeUInt(32)}, s32{m.TypeSInt(32)},
          f32{m.TypeFloat(32)}, vec2{m.TypeVector(f32, 2)}, vec3{m.TypeVector(f32, 3)},
          vec4{m.TypeVector(f32, 4)}, uvec3{m.TypeVector(u32, 3)}, uvec4{m.TypeVector(u32, 4)},
          main_type{m.TypeFunction(void_id)} {}

    // Members are initialized in this order, not in that of the initializer list. The scalars must
    // stay ahead of the vectors built from them, and void_id ahead of main_type.
    Id void_id, bool_id, u32, s32, f32, vec2, vec3, vec4, uvec3, uvec4, main_type;
};

// The storage class appears both in the pointer type and on the variable, and SPIR-V requires them
// to match; taking it once keeps them equal.
Id Builtin(Module& m, Id type, StorageClass storage, spv::BuiltIn builtin) {
    const Id var = m.AddGlobalVariable(m.TypePointer(storage, type), storage);
    m.Decorate(var, spv::Decoration::BuiltIn, builtin);
    return var;
}

// Inputs and outputs number their locations separately, so a shader may use location 0 for one of
// each.
Id Located(Module& m, Id type, StorageClass storage, std::uint32_t location) {
    const Id var = m.AddGlobalVariable(m.TypePointer(storage, type), storage);
    m.Decorate(var, spv::Decoration::Location, location);
    return var;
}

/// The per-vertex block of the geometry and tessellation stages.
Id PerVertexBlock(Module& m, const Basics& t, bool with_cull) {
    // Clip and cull distances are arrays even for a single value, here of length 1.
    const Id one = m.Constant(t.u32, 1U);
    const Id clip = m.TypeArray(t.f32, one);
    // Member order is tied to the indices decorated below. Equal structs share one id, so call
    // this once per module, or the same decorations are added twice.
    const Id block = with_cull ? m.TypeStruct(t.vec4, t.f32, clip, clip)
                               : m.TypeStruct(t.vec4, t.f32, clip);
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
    m.MemberDecorate(block, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
    m.MemberDecorate(block, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
    // Without cull distances the struct has no member 3 to decorate.
    if (with_cull) {
        m.MemberDecorate(block, 3, spv::Decoration::BuiltIn, spv::BuiltIn::CullDistance);
    }
    m.Name(block, "gl_PerVertex");
    return block;
}

} // namespace

// Each invocation loads its buffer element, adds value + k for k from 0 to 3, doubles the sum at
// even indices and stores it back. An element 7 at index 2 becomes 4 * 7 + 6 = 34, then 68.
Words BuildStorageBufferCompute() {
    Module m{SpirV16};
    const Basics t{m};
    const Id main = m.OpFunction(t.void_id, spv::FunctionControlMask::MaskNone, t.main_type);
    // The entry label is kept because the loop phis name this block as a predecessor.
    const Id entry = m.AddLabel();
    // These ids are only reserved. Branches, merges and phis refer to blocks that are placed
    // further down.
    const Id header = m.OpLabel();
    const Id check = m.OpLabel();
    const Id body = m.OpLabel();
    const Id latch = m.OpLabel();
    const Id merge = m.OpLabel();
    const Id even_arm = m.OpLabel();
    const Id end = m.OpLabel();

    // Interface variables and constants asked for while the body is being written.
    const Id gid = Builtin(m, t.uvec3, StorageClass::Input, spv::BuiltIn::GlobalInvocationId);
    const Id data = StorageBuffer(m, t.u32, 4, 0);
    const Id zero = m.Constant(t.u32, 0U);
    const Id one = m.Constant(t.u32, 1U);

    // Only the x component is needed, since the dispatch runs along one axis.
    const Id index = m.OpCompositeExtract(t.u32, m.OpLoad(t.uvec3, gid), 0U);
    // The first index picks the struct's single member, the runtime array; the second picks the
    // element.
    const Id element = m.OpAccessChain(m.TypePointer(StorageClass::StorageBuffer, t.u32), data,
                                       zero, index);
    const Id value = m.OpLoad(t.u32, element);
    m.OpBranch(header);

    m.AddLabel(header);
    // Phis must open the block, yet the values coming from the latch are not computed until later.
    // Only the parents are fixed here, entry as index 0 and latch as index 1, and the patch at the
    // end relies on that order.
    const Id k = m.DeferredOpPhi(t.u32, entry, latch);
    const Id acc = m.DeferredOpPhi(t.u32, entry, latch);
    // The merge instruction must come directly before the block's branch, so the loop condition
    // gets a block of its own.
    m.OpLoopMerge(merge, latch, spv::LoopControlMask::MaskNone);
    m.OpBranch(check);

    m.AddLabel(check);
    const Id more = m.OpULessThan(t.bool_id, k, m.Constant(t.u32, 4U));
    m.OpBranchConditional(more, body, merge);

    m.AddLabel(body);
    // Adds the loaded value and the counter each time round, so four rounds give 4 * value + 0 + 1
    // + 2 + 3.
    const Id next_acc = m.OpIAdd(t.u32, acc, m.OpIAdd(t.u32, value, k));
    m.OpBranch(latch);

    m.AddLabel(latch);
    const Id next_k = m.OpIAdd(t.u32, k, one);
    m.OpBranch(header);

    m.AddLabel(merge);
    // The lowest bit of the index is zero for even elements.
    const Id is_even = m.OpIEqual(t.bool_id, m.OpBitwiseAnd(t.u32, index, one), zero);
    m.OpSelectionMerge(end, spv::SelectionControlMask::MaskNone);
    m.OpBranchConditional(is_even, even_arm, end);

    m.AddLabel(even_arm);
    const Id doubled = m.OpIMul(t.u32, acc, m.Constant(t.u32, 2U));
    m.OpBranch(end);

    m.AddLabel(end);
    // Parents are the blocks that actually branch here. On the odd path that is `merge`, where the
    // selection was made, and the sum passes through undoubled.
    const Id result = m.OpPhi(t.u32, doubled, even_arm, acc, merge);
    m.OpStore(element, result);
    m.OpReturn();
    m.OpFunctionEnd();

    // The loop-carried values only exist now: fill in the header phis.
    const std::array<std::array<Id, 2>, 2> incoming{{{zero, next_k}, {zero, next_acc}}};
    std::size_t call = 0;
    m.PatchDeferredPhi([&](std::size_t pair, Id parent) {
        // The callback is told the pair but not the phi. With two pairs per phi, calls 0 and 1
        // belong to k and calls 2 and 3 to acc. Adding a phi needs another row above, and a phi
        // with a different number of parents breaks this division.
        const std::size_t phi = call++ / 2;
        return std::pair{incoming[phi][pair], parent};
    });

    m.Name(main, "main");
    m.Name(data, "data");
    // At this SPIR-V version the storage buffer belongs in the interface list as well, not just
    // the input.
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", gid, data);
    // The compute run test sizes its buffer as 64 elements per group, so the two must change
    // together.
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 64U, 1U, 1U);
    m.AddCapability(spv::Capability::Shader);
    return m.Assemble();
}

// Adds a push-constant offset to the incoming position and derives a color from the vertex index.
Words BuildVertexShader() {
    Module m{SpirV15};
    m.AddCapability(spv::Capability::Shader);
    const Basics t{m};
    const Id in_pos = Located(m, t.vec4, StorageClass::Input, 0);
    m.Name(in_pos, "vs_in_attr0");
    const Id position = Builtin(m, t.vec4, StorageClass::Output, spv::BuiltIn::Position);
    const Id color = Located(m, t.vec4, StorageClass::Output, 0);
    const Id vertex_index = Builtin(m, t.u32, StorageClass::Input, spv::BuiltIn::VertexIndex);

    const Id push_block = m.TypeStruct(t.f32, t.f32, t.uvec4);
    m.Decorate(push_block, spv::Decoration::Block);
    // The uvec4 needs 16-byte alignment, so bytes 8 to 15 after the two floats stay empty.
    m.MemberDecorate(push_block, 0, spv::Decoration::Offset, 0U);
    m.MemberDecorate(push_block, 1, spv::Decoration::Offset, 4U);
    m.MemberDecorate(push_block, 2, spv::Decoration::Offset, 16U);
    m.MemberName(push_block, 0, "xoffset");
    m.MemberName(push_block, 1, "yoffset");
    m.MemberName(push_block, 2, "buf_offsets0");
    const Id push = m.AddGlobalVariable(m.TypePointer(StorageClass::PushConstant, push_block),
                                        StorageClass::PushConstant);

    const Id main = m.OpFunction(t.void_id, spv::FunctionControlMask::MaskNone, t.main_type);
    m.AddLabel();
    const Id pos = m.OpLoad(t.vec4, in_pos);
    const Id push_f32 = m.TypePointer(StorageClass::PushConstant, t.f32);
    // Struct members can only be selected by a constant index, unlike array elements.
    const Id xoff = m.OpLoad(t.f32, m.OpAccessChain(push_f32, push, m.Constant(t.u32, 0U)));
    const Id yoff = m.OpLoad(t.f32, m.OpAccessChain(push_f32, push, m.Constant(t.u32, 1U)));
    const Id zero = m.Constant(t.f32, 0.0f);
    // Zeros in z and w make the addition move the position in x and y only.
    const Id offset = m.OpCompositeConstruct(t.vec4, xoff, yoff, zero, zero);
    m.OpStore(position, m.OpFAdd(t.vec4, pos, offset));
    const Id index = m.OpConvertUToF(t.f32, m.OpLoad(t.u32, vertex_index));
    const Id one = m.Constant(t.f32, 1.0f);
    m.OpStore(color, m.OpCompositeConstruct(t.vec4, index, one, zero, one));
    m.OpReturn();
    m.OpFunctionEnd();
    // Inputs, outputs and the push-constant block are all listed, as SPIR-V 1.4 and later require
    // for every global used.
    m.AddEntryPoint(spv::ExecutionModel::Vertex, main, "main", in_pos, position, color,
                    vertex_index, push);
    return m.Assemble();
}

// Samples a texture at the xy of the interpolated color, demotes the invocation when alpha is
// below 0.5 and writes color times texel.
Words BuildFragmentShader() {
    Module m{SpirV15};
    m.AddCapability(spv::Capability::Shader);
    // In SPIR-V 1.5 demotion is still an extension, so the extension and its capability have to be
    // declared together.
    m.AddExtension("SPV_EXT_demote_to_helper_invocation");
    m.AddCapability(spv::Capability::DemoteToHelperInvocationEXT);
    const Basics t{m};
    const Id color = Located(m, t.vec4, StorageClass::Input, 0);
    const Id frag_color = Located(m, t.vec4, StorageClass::Output, 0);
    const Id image_type = m.TypeImage(t.f32, spv::Dim::Dim2D, 0, false, false, 1,
                                      spv::ImageFormat::Unknown);
    // Image and sampler are separate resources with their own bindings, joined only at the point
    // of use.
    const Id image = Bound(m, image_type, StorageClass::UniformConstant, 0);
    const Id sampler_type = m.TypeSampler();
    const Id sampler = Bound(m, sampler_type, StorageClass::UniformConstant, 1);
    m.Name(image, "fs_img0");
    m.Name(sampler, "fs_samp0");

    const Id main = m.OpFunction(t.void_id, spv::FunctionControlMask::MaskNone, t.main_type);
    m.AddLabel();
    const Id c = m.OpLoad(t.vec4, color);
    // The combined value may be used only in the block that creates it, so the sampling has to
    // come before the branches below.
    const Id sampled = m.OpSampledImage(m.TypeSampledImage(image_type),
                                        m.OpLoad(image_type, image),
                                        m.OpLoad(sampler_type, sampler));
    // Components are numbered across both source vectors; 0 and 1 are x and y of the first.
    const Id uv = m.OpVectorShuffle(t.vec2, c, c, 0U, 1U);
    const Id texel = m.OpImageSampleImplicitLod(t.vec4, sampled, uv);
    const Id alpha = m.OpCompositeExtract(t.f32, texel, 3U);
    // An ordered comparison is false for NaN, so a NaN alpha is not demoted.
    const Id discard = m.OpFOrdLessThan(t.bool_id, alpha, m.Constant(t.f32, 0.5f));
    // A conditional demote opens two blocks of its own, as the back end's discard does.
    const Id demote = m.OpLabel();
    const Id merge = m.OpLabel();
    m.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    m.OpBranchConditional(discard, demote, merge);
    m.AddLabel(demote);
    // Unlike OpKill, a demote does not end the block, so the branch after it is required. The
    // invocation carries on as a helper and its store has no visible effect.
    m.OpDemoteToHelperInvocationEXT();
    m.OpBranch(merge);
    m.AddLabel(merge);
    m.OpStore(frag_color, m.OpFMul(t.vec4, c, texel));
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", color, frag_color, image,
                    sampler);
    m.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    return m.Assemble();
}

// Passes a triangle through unchanged, copying position and one attribute for each of its three
// vertices.
Words BuildGeometryShader() {
    Module m{SpirV15};
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::Geometry);
    const Basics t{m};
    const Id per_vertex = PerVertexBlock(m, t, false);
    // A triangle supplies three vertices, so the input arrays have length 3, in line with the
    // Triangles mode below.
    const Id gl_in = m.AddGlobalVariable(
        m.TypePointer(StorageClass::Input, m.TypeArray(per_vertex, m.Constant(t.u32, 3U))),
        StorageClass::Input);
    m.Name(gl_in, "gl_in");
    const Id position = Builtin(m, t.vec4, StorageClass::Output, spv::BuiltIn::Position);
    const Id in_attr = Located(m, m.TypeArray(t.vec4, m.Constant(t.u32, 3U)),
                               StorageClass::Input, 0);
    const Id out_attr = Located(m, t.vec4, StorageClass::Output, 0);

    const Id main = m.OpFunction(t.void_id, spv::FunctionControlMask::MaskNone, t.main_type);
    m.AddLabel();
    const Id input_vec4 = m.TypePointer(StorageClass::Input, t.vec4);
    // The loop runs while the module is built and emits the copy three times in a row; the shader
    // itself contains no loop.
    for (std::int32_t vertex = 0; vertex < 3; ++vertex) {
        const Id v = m.Constant(t.s32, vertex);
        const Id pos = m.OpLoad(t.vec4, m.OpAccessChain(input_vec4, gl_in, v, m.Constant(t.s32, 0)));
        // Output values become undefined after OpEmitVertex, so position and attribute are both
        // written anew for every vertex.
        m.OpStore(position, pos);
        m.OpStore(out_attr, m.OpLoad(t.vec4, m.OpAccessChain(input_vec4, in_attr, v)));
        m.OpEmitVertex();
    }
    m.OpEndPrimitive();
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::Geometry, main, "main", gl_in, position, in_attr,
                    out_attr);
    m.AddExecutionMode(main, spv::ExecutionMode::Triangles);
    m.AddExecutionMode(main, spv::ExecutionMode::OutputTriangleStrip);
    // Must cover the number of vertices emitted above, which is three.
    m.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, 3U);
    m.AddExecutionMode(main, spv::ExecutionMode::Invocations, 1U);
    return m.Assemble();
}

// Each of the four invocations writes one output control point from a reordered input vertex, and
// all tessellation levels are set to 1.
Words BuildTessControlShader() {
    Module m{SpirV15};
    const Basics t{m};
    const Id per_vertex = PerVertexBlock(m, t, true);
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::Tessellation);
    const Id main = m.OpFunction(t.void_id, spv::FunctionControlMask::MaskNone, t.main_type);
    // Execution modes may be added before the entry point exists, because the function id is
    // already known.
    m.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, 4U);
    const Id invocation_id = Builtin(m, t.s32, StorageClass::Input, spv::BuiltIn::InvocationId);
    const Id gl_in = m.AddGlobalVariable(
        m.TypePointer(StorageClass::Input, m.TypeArray(per_vertex, m.Constant(t.u32, 32U))),
        StorageClass::Input);
    const Id in_attr = Located(m, m.TypeArray(t.vec4, m.Constant(t.s32, 32)),
                               StorageClass::Input, 1);
    // Four elements, one per output control point, to agree with the OutputVertices mode.
    const Id gl_out = m.AddGlobalVariable(
        m.TypePointer(StorageClass::Output, m.TypeArray(per_vertex, m.Constant(t.u32, 4U))),
        StorageClass::Output);
    const Id inner = Builtin(m, m.TypeArray(t.f32, m.Constant(t.u32, 2U)), StorageClass::Output,
                             spv::BuiltIn::TessLevelInner);
    // Tessellation levels belong to the patch as a whole rather than to one control point, which
    // the Patch decoration states.
    m.Decorate(inner, spv::Decoration::Patch);
    const Id outer = Builtin(m, m.TypeArray(t.f32, m.Constant(t.u32, 4U)), StorageClass::Output,
                             spv::BuiltIn::TessLevelOuter);
    m.Decorate(outer, spv::Decoration::Patch);
    const Id out_attr = Located(m, m.TypeArray(t.vec4, m.Constant(t.s32, 4)),
                                StorageClass::Output, 1);

    m.AddLabel();
    // Output control point i takes input vertex {1, 2, 0, 3}[i], from a function-local table.
    const Id int_array = m.TypeArray(t.s32, m.Constant(t.s32, 4));
    const Id order = m.ConstantComposite(int_array, m.Constant(t.s32, 1), m.Constant(t.s32, 2),
                                         m.Constant(t.s32, 0), m.Constant(t.s32, 3));
    const Id float_one = m.Constant(t.f32, 1.0f);
    const Id output_f32 = m.TypePointer(StorageClass::Output, t.f32);
    // Four outer and two inner levels are what a quad patch uses; the evaluation shader here works
    // on quads.
    for (std::int32_t i = 0; i < 4; ++i) {
        m.OpStore(m.OpAccessChain(output_f32, outer, m.Constant(t.s32, i)), float_one);
    }
    for (std::int32_t i = 0; i < 2; ++i) {
        m.OpStore(m.OpAccessChain(output_f32, inner, m.Constant(t.s32, i)), float_one);
    }
    const Id id = m.OpLoad(t.s32, invocation_id);
    // Asked for after other instructions: still lands at the top of the first block.
    const Id table = m.AddLocalVariable(m.TypePointer(StorageClass::Function, int_array),
                                        StorageClass::Function, order);
    // The index is known only at run time, and extracting from a constant composite takes literal
    // indices, so the table has to be read through a variable. Invocation 2 reads entry 2, which
    // is 0, and copies input vertex 0.
    const Id src = m.OpLoad(t.s32, m.OpAccessChain(m.TypePointer(StorageClass::Function, t.s32),
                                                   table, id));
    const Id zero = m.Constant(t.s32, 0);
    const Id pos = m.OpLoad(
        t.vec4, m.OpAccessChain(m.TypePointer(StorageClass::Input, t.vec4), gl_in, src, zero));
    // An invocation may write only its own element of a per-vertex output, hence `id` for the
    // target and `src` only for the input.
    m.OpStore(m.OpAccessChain(m.TypePointer(StorageClass::Output, t.vec4), gl_out, id, zero), pos);
    const Id attr = m.OpLoad(
        t.vec4, m.OpAccessChain(m.TypePointer(StorageClass::Input, t.vec4), in_attr, src));
    m.OpStore(m.OpAccessChain(m.TypePointer(StorageClass::Output, t.vec4), out_attr, id), attr);
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::TessellationControl, main, "main", invocation_id, gl_in,
                    in_attr, gl_out, inner, outer, out_attr);
    return m.Assemble();
}

// Picks one control point from the tessellation coordinate and forwards its position and attribute
// without interpolating.
Words BuildTessEvalShader() {
    Module m{SpirV15};
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::Tessellation);
    const Basics t{m};
    const Id per_vertex = PerVertexBlock(m, t, true);
    const Id tess_coord = Builtin(m, t.vec3, StorageClass::Input, spv::BuiltIn::TessCoord);
    const Id gl_in = m.AddGlobalVariable(
        m.TypePointer(StorageClass::Input, m.TypeArray(per_vertex, m.Constant(t.u32, 32U))),
        StorageClass::Input);
    const Id in_attr = Located(m, m.TypeArray(t.vec4, m.Constant(t.s32, 32)),
                               StorageClass::Input, 1);
    // A single block, not an array: evaluation produces one vertex per invocation, so the store
    // below indexes the member alone.
    const Id gl_per_vertex = m.AddGlobalVariable(m.TypePointer(StorageClass::Output, per_vertex),
                                                 StorageClass::Output);
    const Id out_attr = Located(m, t.vec4, StorageClass::Output, 1);

    const Id main = m.OpFunction(t.void_id, spv::FunctionControlMask::MaskNone, t.main_type);
    m.AddLabel();
    const Id input_f32 = m.TypePointer(StorageClass::Input, t.f32);
    const Id u = m.OpLoad(t.f32, m.OpAccessChain(input_f32, tess_coord, m.Constant(t.s32, 0)));
    const Id v = m.OpLoad(t.f32, m.OpAccessChain(input_f32, tess_coord, m.Constant(t.s32, 1)));
    // The index is int(v) * 2 + int(u), and the conversion truncates toward zero. Corner (1, 0)
    // gives 1, (0, 1) gives 2 and (1, 1) gives 3, while a coordinate of 0.5 counts as 0.
    const Id index = m.OpIAdd(t.s32, m.OpIMul(t.s32, m.OpConvertFToS(t.s32, v), m.Constant(t.s32, 2)),
                              m.OpConvertFToS(t.s32, u));
    const Id zero = m.Constant(t.s32, 0);
    const Id input_vec4 = m.TypePointer(StorageClass::Input, t.vec4);
    const Id pos = m.OpLoad(t.vec4, m.OpAccessChain(input_vec4, gl_in, index, zero));
    m.OpStore(m.OpAccessChain(m.TypePointer(StorageClass::Output, t.vec4), gl_per_vertex, zero),
              pos);
    m.OpStore(out_attr, m.OpLoad(t.vec4, m.OpAccessChain(input_vec4, in_attr, index)));
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::TessellationEvaluation, main, "main", tess_coord, gl_in,
                    in_attr, gl_per_vertex, out_attr);
    // Quads make u and v independent coordinates from 0 to 1, which the index calculation depends
    // on.
    m.AddExecutionMode(main, spv::ExecutionMode::Quads);
    m.AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
    m.AddExecutionMode(main, spv::ExecutionMode::VertexOrderCw);
    return m.Assemble();
}

} // namespace SiritTest
