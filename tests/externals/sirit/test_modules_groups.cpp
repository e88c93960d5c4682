// Modules that touch every instruction group the SPIR-V back end emits, for validation.
#include <array>

#include <sirit/sirit.h>

#include "module_parts.h"
#include "test_modules.h"

namespace SiritTest {

using Sirit::Id;
using Sirit::Module;
using spv::StorageClass;

namespace {

// Every alias shares binding 0: one buffer seen through several element types.
Id BufferAlias(Module& m, Id element, std::uint32_t stride) {
    return StorageBuffer(m, element, stride, 0);
}

} // namespace

// Emits one main whose running values u (integer), f (float) and b (bool) pass through nearly
// every instruction, so each step takes an earlier result as operand and the last ones reach the
// two stores before the return. Types, constants and globals come first, then the helper function,
// then main, and finally the entry point that ties them together. A new instruction fits in by
// reading one of the three values and writing back to it.
Words BuildComputeInstructionGroups() {
    Module m{SpirV15};
    // Each entry is needed by something below: Int64Atomics by the 64-bit atomic add,
    // ImageGatherExtended by the gather with a run-time offset, and the two WithoutFormat ones by
    // reading and writing a storage image whose format is Unknown. Dropping one makes the module
    // fail validation at that instruction.
    for (const auto capability :
         {spv::Capability::Shader, spv::Capability::Int64, spv::Capability::Int16,
          spv::Capability::Int8, spv::Capability::Float64, spv::Capability::Int64Atomics,
          spv::Capability::GroupNonUniform, spv::Capability::GroupNonUniformBallot,
          spv::Capability::GroupNonUniformShuffle, spv::Capability::GroupNonUniformQuad,
          spv::Capability::GroupNonUniformVote, spv::Capability::ImageQuery,
          spv::Capability::ImageGatherExtended, spv::Capability::StorageImageReadWithoutFormat,
          spv::Capability::StorageImageWriteWithoutFormat}) {
        m.AddCapability(capability);
    }
    // The clock and float min/max capabilities come from extensions, so each AddCapability here
    // has to be paired with its AddExtension.
    m.AddExtension("SPV_KHR_shader_clock");
    m.AddCapability(spv::Capability::ShaderClockKHR);
    m.AddExtension("SPV_EXT_shader_atomic_float_min_max");
    m.AddCapability(spv::Capability::AtomicFloat32MinMaxEXT);

    const Id void_id = m.TypeVoid();
    const Id bool_id = m.TypeBool();
    const Id u8 = m.TypeUInt(8);
    const Id u16 = m.TypeUInt(16);
    const Id u32 = m.TypeUInt(32);
    const Id s32 = m.TypeSInt(32);
    const Id u64 = m.TypeUInt(64);
    const Id f32 = m.TypeFloat(32);
    const Id f64 = m.TypeFloat(64);
    const Id vec2 = m.TypeVector(f32, 2);
    const Id vec3 = m.TypeVector(f32, 3);
    const Id vec4 = m.TypeVector(f32, 4);
    const Id uvec2 = m.TypeVector(u32, 2);
    const Id uvec4 = m.TypeVector(u32, 4);
    const Id ivec2 = m.TypeVector(s32, 2);
    const Id bvec2 = m.TypeVector(bool_id, 2);
    // Extended instructions that return two values need a struct of exactly this shape:
    // significand then integer exponent for frexp, low word then high word for the widening
    // multiplies.
    const Id frexp_result = m.TypeStruct(f32, s32);
    const Id full_result_u32 = m.TypeStruct(u32, u32);
    const Id full_result_s32 = m.TypeStruct(s32, s32);

    const Id u32_zero = m.Constant(u32, 0U);
    const Id u32_one = m.Constant(u32, 1U);
    const Id f32_zero = m.Constant(f32, 0.0f);
    const Id f32_one = m.Constant(f32, 1.0f);
    // Scopes and memory semantics are passed to instructions as ids of constants, not as literals,
    // which is why they are declared like any other u32 constant.
    const Id scope_device = m.Constant(u32, static_cast<std::uint32_t>(spv::Scope::Device));
    const Id scope_workgroup = m.Constant(u32, static_cast<std::uint32_t>(spv::Scope::Workgroup));
    const Id scope_subgroup = m.Constant(u32, static_cast<std::uint32_t>(spv::Scope::Subgroup));
    // Zero is the mask with no semantics bits, so the atomics below are relaxed and order no other
    // memory access.
    const Id semantics_none = u32_zero;

    // The stride is the element size in bytes, so the same index lands on different bytes in
    // different aliases: index 3 is byte 12 through buf_u32 and buf_f32, but byte 24 through
    // buf_u64.
    const Id buf_u32 = BufferAlias(m, u32, 4);
    const Id buf_f32 = BufferAlias(m, f32, 4);
    const Id buf_u64 = BufferAlias(m, u64, 8);
    // One word per invocation: the length must cover every local invocation index, so it has to
    // stay in step with the LocalSize of 64 x 1 x 1 set at the end.
    const Id shared_array = m.TypeArray(u32, m.Constant(u32, 64U));
    const Id shared = m.AddGlobalVariable(m.TypePointer(StorageClass::Workgroup, shared_array),
                                          StorageClass::Workgroup);
    m.Name(shared, "shared_mem_u32");
    // The number before the format tells how the image is used: 2 is a storage image accessed
    // without a sampler, 1 is an image read through a sampler. The texel atomic needs a declared
    // 32-bit integer format, hence R32ui rather than Unknown.
    const Id atomic_image_type =
        m.TypeImage(u32, spv::Dim::Dim2D, 0, false, false, 2, spv::ImageFormat::R32ui);
    const Id atomic_image = Bound(m, atomic_image_type, StorageClass::UniformConstant, 1);
    // Arrayed, unlike the other two images, so its coordinates and its queried size have three
    // components, the last one for the layer.
    const Id storage_image_type =
        m.TypeImage(f32, spv::Dim::Dim2D, 0, true, false, 2, spv::ImageFormat::Unknown);
    const Id storage_image = Bound(m, storage_image_type, StorageClass::UniformConstant, 2);
    const Id texture_type =
        m.TypeImage(f32, spv::Dim::Dim2D, 0, false, false, 1, spv::ImageFormat::Unknown);
    const Id texture = Bound(m, texture_type, StorageClass::UniformConstant, 3);
    const Id sampler_type = m.TypeSampler();
    const Id sampler = Bound(m, sampler_type, StorageClass::UniformConstant, 4);

    const Id invocation_index = m.AddGlobalVariable(m.TypePointer(StorageClass::Input, u32),
                                                    StorageClass::Input);
    m.Decorate(invocation_index, spv::Decoration::BuiltIn, spv::BuiltIn::LocalInvocationIndex);
    const Id lane_id = m.AddGlobalVariable(m.TypePointer(StorageClass::Input, u32),
                                           StorageClass::Input);
    m.Decorate(lane_id, spv::Decoration::BuiltIn, spv::BuiltIn::SubgroupLocalInvocationId);

    // A helper function with a parameter and a return value.
    const Id twice = m.OpFunction(u32, spv::FunctionControlMask::MaskNone, m.TypeFunction(u32, u32));
    // Parameters must follow OpFunction directly, before the first label, in the order of the
    // function type. The function is closed before main opens because SPIR-V functions cannot
    // nest.
    const Id param = m.OpFunctionParameter(u32);
    m.AddLabel();
    m.OpReturnValue(m.OpIMul(u32, param, m.Constant(u32, 2U)));
    m.OpFunctionEnd();
    m.Name(twice, "twice");

    const Id main = m.OpFunction(void_id, spv::FunctionControlMask::MaskNone,
                                 m.TypeFunction(void_id));
    m.AddLabel();
    const Id index = m.OpLoad(u32, invocation_index);
    const Id lane = m.OpLoad(u32, lane_id);
    // The first index selects member 0 of the buffer block, the second the element of the array
    // inside it. All three pointers use the local invocation index, so only elements 0 to 63 are
    // touched.
    const Id ptr_u32 = m.OpAccessChain(m.TypePointer(StorageClass::StorageBuffer, u32), buf_u32,
                                       u32_zero, index);
    const Id ptr_f32 = m.OpAccessChain(m.TypePointer(StorageClass::StorageBuffer, f32), buf_f32,
                                       u32_zero, index);
    const Id ptr_u64 = m.OpAccessChain(m.TypePointer(StorageClass::StorageBuffer, u64), buf_u64,
                                       u32_zero, index);
    const Id value = m.OpLoad(u32, ptr_u32);
    const Id fvalue = m.OpLoad(f32, ptr_f32);

    // Arithmetic, GLSL.std.450 and AMD extended instructions.
    Id f = m.OpFAdd(f32, fvalue, f32_one);
    // Nested calls run before the call that takes their result, so the instructions come out
    // innermost first and each operand is defined before its use.
    f = m.OpFSub(f32, f, m.OpFMul(f32, f, m.OpFDiv(f32, f, f32_one)));
    f = m.OpFNegate(f32, m.OpFAbs(f32, f));
    f = m.OpFClamp(f32, m.OpFMin(f32, f, m.OpFMax(f32, f, f32_zero)), f32_zero, f32_one);
    f = m.OpFma(f32, m.OpSqrt(f32, f), m.OpInverseSqrt(f32, f), m.OpPow(f32, f, f32_one));
    // C++ leaves the evaluation order of sibling arguments open, so the sine may be emitted before
    // or after the cosine. Either order is valid because neither uses the other's result.
    f = m.OpFAdd(f32, m.OpSin(f32, f), m.OpCos(f32, m.OpExp2(f32, m.OpLog2(f32, f))));
    f = m.OpFAdd(f32, m.OpFloor(f32, f), m.OpCeil(f32, m.OpTrunc(f32, m.OpRoundEven(f32, f))));
    f = m.OpLdexp(f32, m.OpFract(f32, f), m.Constant(s32, 2));
    // The struct form returns both parts as one value; member 0 is read as f32 and member 1 as
    // s32, matching frexp_result.
    const Id frexp = m.OpFrexpStruct(frexp_result, f);
    f = m.OpFAdd(f32, m.OpCompositeExtract(f32, frexp, 0U),
                 m.OpConvertSToF(f32, m.OpCompositeExtract(s32, frexp, 1U)));
    f = m.OpFMid3AMD(f32, m.OpFMin3AMD(f32, f, f32_zero, f32_one),
                     m.OpFMax3AMD(f32, f, f32_zero, f32_one), f);
    f = m.OpFAdd(f32, f, m.OpCubeFaceIndexAMD(f32, m.OpCompositeConstruct(vec3, f, f, f)));

    Id u = m.OpIAdd(u32, value, m.OpISub(u32, value, m.OpIMul(u32, value, u32_one)));
    // The signed opcodes work on u32 ids throughout this block: in SPIR-V the opcode, not the
    // type, decides whether the bits are read as signed.
    u = m.OpSDiv(u32, m.OpUDiv(u32, u, u32_one), u32_one);
    // Any integer modulo 1 is 0, so u is 0 from here until the bit searches, whatever the buffer
    // held.
    u = m.OpSMod(u32, m.OpUMod(u32, u, u32_one), u32_one);
    u = m.OpSNegate(u32, m.OpSAbs(u32, u));
    u = m.OpSClamp(u32, m.OpSMin(u32, u, m.OpSMax(u32, u, u32_one)), u32_zero, u32_one);
    u = m.OpUClamp(u32, m.OpUMin(u32, u, m.OpUMax(u32, u, u32_one)), u32_zero, u32_one);
    // A bit search returns -1 when it finds nothing. With u at 0 the lowest-bit search gives -1,
    // the unsigned highest-bit search gives -1 and the signed one on that -1 gives -1 again, so
    // the sum is -2, or 0xFFFFFFFE.
    u = m.OpIAdd(u32, m.OpFindILsb(u32, u), m.OpFindSMsb(u32, m.OpFindUMsb(u32, u)));
    u = m.OpSMax3AMD(u32, m.OpUMin3AMD(u32, u, u32_one, value),
                     m.OpSMin3AMD(u32, u, u32_one, value), m.OpUMid3AMD(u32, u, value, u32_one));
    u = m.OpIAdd(u32, u, m.OpUMax3AMD(u32, u, value, m.OpSMid3AMD(u32, u, value, u32_one)));
    // Each of these lines unpacks u into floats and packs them again at once. The vector width
    // must match the format: vec2 for the 2x16 forms, vec4 for the 4x8 forms.
    u = m.OpIAdd(u32, u, m.OpPackHalf2x16(u32, m.OpUnpackHalf2x16(vec2, u)));
    u = m.OpIAdd(u32, u, m.OpPackUnorm2x16(u32, m.OpUnpackUnorm2x16(vec2, u)));
    u = m.OpIAdd(u32, u, m.OpPackSnorm2x16(u32, m.OpUnpackSnorm2x16(vec2, u)));
    u = m.OpIAdd(u32, u, m.OpPackUnorm4x8(u32, m.OpUnpackUnorm4x8(vec4, u)));
    u = m.OpIAdd(u32, u, m.OpPackSnorm4x8(u32, m.OpUnpackSnorm4x8(vec4, u)));

    // Bit operations.
    u = m.OpShiftLeftLogical(u32, m.OpShiftRightLogical(u32, u, u32_one), u32_one);
    u = m.OpShiftRightArithmetic(u32, m.OpBitwiseXor(u32, u, m.OpBitwiseOr(u32, u, value)),
                                 u32_one);
    u = m.OpNot(u32, m.OpBitwiseAnd(u32, u, value));
    // Offset and count are both 8, so bits 8 to 15 of u are replaced by the low byte of value: u =
    // 0xAABBCCDD and value = 0x11 give 0xAABB11DD.
    u = m.OpBitFieldInsert(u32, u, value, m.Constant(u32, 8U), m.Constant(u32, 8U));
    // Keeps the low 16 bits, then sign-extends the low 8 of those: 0xAABB11DD becomes 0x11DD and
    // then 0xFFFFFFDD.
    u = m.OpBitFieldSExtract(u32, m.OpBitFieldUExtract(u32, u, u32_zero, m.Constant(u32, 16U)),
                             u32_zero, m.Constant(u32, 8U));
    u = m.OpIAdd(u32, m.OpBitReverse(u32, u), m.OpBitCount(u32, u));
    const Id umul = m.OpUMulExtended(full_result_u32, u, value);
    // The operands must have the type of the result struct's members, so the signed multiply needs
    // both inputs cast to s32 first.
    const Id smul = m.OpSMulExtended(full_result_s32, m.OpBitcast(s32, u), m.OpBitcast(s32, value));
    // Member 1 is the high word of the 64-bit product: 0x80000000 times 4 has low word 0 and high
    // word 2.
    u = m.OpIAdd(u32, m.OpCompositeExtract(u32, umul, 1U),
                 m.OpBitcast(u32, m.OpCompositeExtract(s32, smul, 1U)));

    // Comparisons, logic and selection.
    Id b = m.OpLogicalAnd(bool_id, m.OpIEqual(bool_id, u, value), m.OpINotEqual(bool_id, u, value));
    // The chain starts false, since u cannot both equal and differ from value. It ends true, since
    // either u < value or u >= value holds.
    b = m.OpLogicalOr(bool_id, b, m.OpULessThan(bool_id, u, value));
    b = m.OpLogicalOr(bool_id, b, m.OpSLessThan(bool_id, u, value));
    b = m.OpLogicalOr(bool_id, b, m.OpULessThanEqual(bool_id, u, value));
    b = m.OpLogicalOr(bool_id, b, m.OpSLessThanEqual(bool_id, u, value));
    b = m.OpLogicalOr(bool_id, b, m.OpUGreaterThan(bool_id, u, value));
    b = m.OpLogicalOr(bool_id, b, m.OpSGreaterThan(bool_id, u, value));
    b = m.OpLogicalOr(bool_id, b, m.OpUGreaterThanEqual(bool_id, u, value));
    b = m.OpLogicalOr(bool_id, b, m.OpSGreaterThanEqual(bool_id, u, value));
    using FCompare = Id (Module::*)(Id, Id, Id);
    // All twelve comparisons share one signature, so they can be called through a member pointer.
    // Not-equal on bools is exclusive or, so each comparison that holds flips b. Six of them hold
    // in every case (less, equal, greater, or unordered with a NaN), so b leaves the loop as it
    // entered it.
    for (const FCompare compare :
         {&Module::OpFOrdEqual, &Module::OpFUnordEqual, &Module::OpFOrdNotEqual,
          &Module::OpFUnordNotEqual, &Module::OpFOrdLessThan, &Module::OpFUnordLessThan,
          &Module::OpFOrdGreaterThan, &Module::OpFUnordGreaterThan, &Module::OpFOrdLessThanEqual,
          &Module::OpFUnordLessThanEqual, &Module::OpFOrdGreaterThanEqual,
          &Module::OpFUnordGreaterThanEqual}) {
        b = m.OpLogicalNotEqual(bool_id, b, (m.*compare)(bool_id, f, fvalue));
    }
    // With b true on entry the negation is false, leaving b to tell whether f is NaN or infinite.
    b = m.OpLogicalOr(bool_id, m.OpLogicalNot(bool_id, b),
                      m.OpLogicalOr(bool_id, m.OpIsNan(bool_id, f), m.OpIsInf(bool_id, f)));
    // The vector form compares per component and returns a bvec2. Component 1 compares f with
    // itself, which is true for everything but NaN.
    const Id pair = m.OpFOrdEqual(bvec2, m.OpCompositeConstruct(vec2, f, f),
                                  m.OpCompositeConstruct(vec2, fvalue, f));
    b = m.OpLogicalAnd(bool_id, b, m.OpCompositeExtract(bool_id, pair, 1U));
    // The false side is undefined, so u has a definite value from here on only where b holds;
    // later steps may rely on its type but not on particular bits.
    u = m.OpSelect(u32, b, u, m.OpUndef(u32));

    // Conversions.
    const Id wide = m.OpUConvert(u64, u);
    // Passing through 16 and then 8 bits and back keeps the low byte and fills with zeros: 0x12345
    // becomes 0x2345, 0x45 and then 0x00000045.
    const Id narrow = m.OpUConvert(u32, m.OpUConvert(u8, m.OpUConvert(u16, u)));
    // The final widening copies bit 15 upward: 0x18000 is cut to 0x8000 and becomes 0xFFFF8000.
    const Id signed_narrow = m.OpSConvert(u32, m.OpSConvert(u16, u));
    const Id dbl = m.OpFConvert(f64, f);
    f = m.OpFConvert(f32, m.OpFMul(f64, dbl, m.Constant(f64, 0.5)));
    u = m.OpIAdd(u32, m.OpConvertFToU(u32, f), m.OpBitcast(u32, m.OpConvertFToS(s32, f)));
    u = m.OpIAdd(u32, u, m.OpIAdd(u32, narrow, signed_narrow));
    f = m.OpFAdd(f32, f, m.OpConvertUToF(f32, u));

    // Composites.
    const Id v4 = m.OpCompositeConstruct(vec4, f, f, f, f);
    // Replaces component 2 by 1.0, giving (f, f, 1, f); v4 itself is unchanged, as SPIR-V values
    // are immutable.
    const Id v4b = m.OpCompositeInsert(vec4, f32_one, v4, 2U);
    // Shuffle indices run on across both operands: 0 to 3 name v4 and 4 to 7 name v4b, so 6 is the
    // inserted 1.0 and v2 is (f, 1). Scaling by f gives (f * f, f), and component 1 below hands f
    // back unchanged.
    const Id v2 = m.OpVectorShuffle(vec2, v4, v4b, 0U, 6U);
    const Id scaled = m.OpVectorTimesScalar(vec2, v2, f);
    f = m.OpCompositeExtract(f32, scaled, 1U);

    // Atomics: buffer, shared memory and image texel, passed around as member pointers the way
    // the back end's atomic helpers take them.
    using Atomic = Id (Module::*)(Id, Id, Id, Id, Id);
    // Only operations taking pointer, scope, semantics and one value fit this signature;
    // increment, decrement and compare-exchange take other operands and follow separately. Each
    // returns the old memory value, which feeds the next: with 5 in memory and u = 1, the add
    // leaves 6 and returns 5, then the subtract leaves 1 and returns 6.
    for (const Atomic atomic :
         {&Module::OpAtomicIAdd, &Module::OpAtomicISub, &Module::OpAtomicSMin,
          &Module::OpAtomicUMin, &Module::OpAtomicSMax, &Module::OpAtomicUMax,
          &Module::OpAtomicAnd, &Module::OpAtomicOr, &Module::OpAtomicXor,
          &Module::OpAtomicExchange}) {
        u = (m.*atomic)(u32, ptr_u32, scope_device, semantics_none, u);
    }
    u = m.OpIAdd(u32, m.OpAtomicIIncrement(u32, ptr_u32, scope_device, semantics_none),
                 m.OpAtomicIDecrement(u32, ptr_u32, scope_device, semantics_none));
    // Takes one semantics mask for a match and one for a mismatch, then the new value and the
    // comparator: u is stored only if memory holds value.
    u = m.OpAtomicCompareExchange(u32, ptr_u32, scope_device, semantics_none, semantics_none, u,
                                  value);
    f = m.OpAtomicFMin(f32, ptr_f32, scope_device, semantics_none, f);
    f = m.OpAtomicFMax(f32, ptr_f32, scope_device, semantics_none, f);
    // The old 64-bit value is kept and joins the clock in the final sum.
    const Id wide_old = m.OpAtomicIAdd(u64, ptr_u64, scope_device, semantics_none, wide);
    // Shifting left and then right by 2 turns an index into a byte offset and back, for example 5
    // to 20 to 5, so each invocation gets its own word of the shared array.
    const Id shared_ptr =
        m.OpAccessChain(m.TypePointer(StorageClass::Workgroup, u32), shared,
                        m.OpShiftRightLogical(u32, m.OpShiftLeftLogical(u32, index, m.Constant(u32, 2U)),
                                              m.Constant(u32, 2U)));
    // Workgroup memory has no initial value here, so the word is written before the atomic reads
    // it.
    m.OpStore(shared_ptr, u);
    u = m.OpAtomicUMax(u32, shared_ptr, scope_device, semantics_none, u);
    // Asks for the same vector type as ivec2 again. SPIR-V forbids declaring a non-aggregate type
    // twice, so this relies on the builder handing back the existing id.
    const Id coords = m.OpCompositeConstruct(m.TypeVector(s32, 2), m.OpBitcast(s32, index),
                                             m.Constant(s32, 0));
    // Takes the image variable itself, not a loaded image, and yields a pointer to one texel that
    // ordinary atomics accept. The sample operand must be 0 for an image that is not multisampled.
    const Id texel_ptr = m.OpImageTexelPointer(m.TypePointer(StorageClass::Image, u32),
                                               atomic_image, coords, u32_zero);
    u = m.OpAtomicIAdd(u32, texel_ptr, scope_device, semantics_none, u);

    // Barriers.
    m.OpControlBarrier(scope_workgroup, scope_workgroup, m.Constant(u32, 0x108U));
    // Unlike the control barrier above, a memory barrier only orders memory accesses and makes no
    // invocation wait, so it takes no execution scope.
    m.OpMemoryBarrier(scope_workgroup, m.Constant(u32, 0xD48U));
    m.OpMemoryBarrier(scope_device, m.Constant(u32, 0xD48U));
    u = m.OpIAdd(u32, u, m.OpLoad(u32, shared_ptr));

    // Subgroup operations.
    const Id ballot = m.OpGroupNonUniformBallot(uvec4, scope_subgroup, b);
    // A ballot holds one bit per lane in four words. The first two words become a 64-bit mask and
    // are then widened back with two zero words, so lanes from 64 up are dropped.
    const Id mask64 = m.OpBitcast(u64, m.OpVectorShuffle(uvec2, ballot, ballot, 0U, 1U));
    const Id widened = m.OpCompositeConstruct(uvec4, m.OpBitcast(uvec2, mask64), u32_zero, u32_zero);
    // Reads the bit of the current lane, so lanes below 64 get back the b they voted with.
    b = m.OpGroupNonUniformInverseBallot(bool_id, scope_subgroup, widened);
    u = m.OpIAdd(u32, u, m.OpGroupNonUniformBallotFindLSB(u32, scope_subgroup, widened));
    u = m.OpGroupNonUniformBroadcastFirst(u32, scope_subgroup, u);
    u = m.OpGroupNonUniformBroadcast(u32, scope_subgroup, u, m.Constant(u32, 3U));
    // Shuffling by the lane's own id returns its own value. The exclusive-or form on the next line
    // swaps neighbours, so lane 4 reads lane 5 and the reverse.
    u = m.OpGroupNonUniformShuffle(u32, scope_subgroup, u, lane);
    u = m.OpGroupNonUniformShuffleXor(u32, scope_subgroup, u, u32_one);
    // Every lane of a quad takes the value of the quad's lane 1: lanes 4 to 7 all read lane 5.
    u = m.OpGroupNonUniformQuadBroadcast(u32, scope_subgroup, u, u32_one);
    b = m.OpGroupNonUniformAny(bool_id, scope_subgroup, b);

    // Clock and debug printing.
    const Id clock = m.OpReadClockKHR(u64, scope_subgroup);
    // The format string needs one conversion per value passed, in the same order: lane, then u.
    m.OpDebugPrintf(m.String("lane %u value %u"), lane, u);

    // Images: storage read, write and queries; sampling, gathers and fetch with operands.
    const Id layer_coords = m.OpCompositeConstruct(m.TypeVector(s32, 3), m.OpBitcast(s32, index),
                                                   m.Constant(s32, 0), m.Constant(s32, 1));
    const Id storage = m.OpLoad(storage_image_type, storage_image);
    // Three coordinates are given because the image is arrayed: x, y and layer 1.
    const Id read = m.OpImageRead(vec4, storage, layer_coords);
    m.OpImageWrite(storage, layer_coords, read);
    const Id size = m.OpImageQuerySize(m.TypeVector(s32, 3), storage);
    const Id tex = m.OpLoad(texture_type, texture);
    // A combined image and sampler may only be used in the block that creates it. All its uses
    // below come before the branch at the end; moving one past a label would make the module
    // invalid.
    const Id sampled = m.OpSampledImage(m.TypeSampledImage(texture_type), tex,
                                        m.OpLoad(sampler_type, sampler));
    const Id uv = m.OpCompositeConstruct(vec2, f, f);
    // ConstOffset accepts only a constant, so the offset is a constant composite rather than one
    // built at run time.
    const Id offset = m.ConstantComposite(ivec2, m.Constant(s32, 1), m.Constant(s32, 0));
    // Operand values must follow the order of the mask bits, level of detail before offset. The
    // level is explicit because a compute shader has no implicit derivatives by default.
    Id color = m.OpImageSampleExplicitLod(
        vec4, sampled, uv, spv::ImageOperandsMask::Lod | spv::ImageOperandsMask::ConstOffset,
        {f32_zero, offset});
    // The plain Offset operand may vary at run time, so its x comes from u. The component to
    // gather, in contrast, must be a constant.
    color = m.OpFAdd(vec4, color, m.OpImageGather(vec4, sampled, uv, u32_one,
                                                  spv::ImageOperandsMask::Offset,
                                                  m.OpCompositeConstruct(ivec2, m.OpBitcast(s32, u),
                                                                         m.Constant(s32, 0))));
    color = m.OpFAdd(vec4, color, m.OpImageDrefGather(vec4, sampled, uv, f));
    const Id dref = m.OpImageSampleDrefExplicitLod(f32, sampled, uv, f,
                                                   spv::ImageOperandsMask::Lod, f32_zero);
    // A fetch reads the bare image without the sampler, so coordinates and level are integers,
    // where the sampling calls above take floats.
    color = m.OpFAdd(vec4, color, m.OpImageFetch(vec4, tex, coords, spv::ImageOperandsMask::Lod,
                                                 m.Constant(s32, 0)));
    const Id levels = m.OpImageQueryLevels(u32, tex);
    // A sampled image is queried at a given level, while the storage image above has no level
    // operand. The result has two components because this texture has no layers.
    const Id lod_size = m.OpImageQuerySizeLod(ivec2, tex, m.Constant(s32, 0));

    u = m.OpIAdd(u32, u, m.OpFunctionCall(u32, twice, levels));
    u = m.OpIAdd(u32, u, m.OpBitcast(u32, m.OpCompositeExtract(s32, size, 2U)));
    u = m.OpIAdd(u32, u, m.OpBitcast(u32, m.OpCompositeExtract(s32, lod_size, 0U)));
    // Adds clock and old atomic value in 64 bits, then keeps the low 32.
    u = m.OpIAdd(u32, u, m.OpUConvert(u32, m.OpIAdd(u64, clock, wide_old)));
    f = m.OpFAdd(f32, m.OpFAdd(f32, f, dref), m.OpCompositeExtract(f32, color, 0U));

    // A selection whose arm never returns.
    const Id dead = m.OpLabel();
    // OpLabel only reserves an id, so the merge and the branch can name blocks that AddLabel
    // places later. The merge instruction must come directly before the conditional branch.
    const Id done = m.OpLabel();
    m.OpSelectionMerge(done, spv::SelectionControlMask::MaskNone);
    m.OpBranchConditional(b, done, dead);
    m.AddLabel(dead);
    m.OpUnreachable();
    m.AddLabel(done);
    m.OpStore(ptr_u32, u);
    m.OpStore(ptr_f32, f);
    m.OpReturn();
    m.OpFunctionEnd();

    // From SPIR-V 1.4 on the interface must list every global variable the entry point uses, not
    // just inputs and outputs. A global added above has to be added here as well.
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", buf_u32, buf_f32, buf_u64,
                    shared, atomic_image, storage_image, texture, sampler, invocation_index,
                    lane_id);
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 64U, 1U, 1U);
    return m.Assemble();
}

// Covers what needs a fragment stage: interpolation at chosen positions, sampling with implicit
// level of detail, and ending or demoting an invocation. The sampled colour is scaled, its alpha
// picks the path through two nested selections, and the surviving paths meet at a single store.
Words BuildFragmentInstructionGroups() {
    Module m{SpirV15};
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::InterpolationFunction);
    m.AddCapability(spv::Capability::ImageQuery);
    m.AddCapability(spv::Capability::SampleRateShading);
    m.AddExtension("SPV_EXT_demote_to_helper_invocation");
    m.AddCapability(spv::Capability::DemoteToHelperInvocationEXT);
    const Id void_id = m.TypeVoid();
    const Id bool_id = m.TypeBool();
    const Id s32 = m.TypeSInt(32);
    const Id f32 = m.TypeFloat(32);
    const Id vec2 = m.TypeVector(f32, 2);
    const Id vec4 = m.TypeVector(f32, 4);
    const Id input = m.AddGlobalVariable(m.TypePointer(StorageClass::Input, vec4),
                                         StorageClass::Input);
    // Inputs and outputs number their locations separately, so both variables can use 0.
    m.Decorate(input, spv::Decoration::Location, 0U);
    const Id output = m.AddGlobalVariable(m.TypePointer(StorageClass::Output, vec4),
                                          StorageClass::Output);
    m.Decorate(output, spv::Decoration::Location, 0U);
    const Id texture_type =
        m.TypeImage(f32, spv::Dim::Dim2D, 0, false, false, 1, spv::ImageFormat::Unknown);
    const Id texture = Bound(m, texture_type, StorageClass::UniformConstant, 0);
    const Id sampler_type = m.TypeSampler();
    const Id sampler = Bound(m, sampler_type, StorageClass::UniformConstant, 1);

    const Id main = m.OpFunction(void_id, spv::FunctionControlMask::MaskNone,
                                 m.TypeFunction(void_id));
    m.AddLabel();
    // Interpolation functions take a pointer to the input variable, as a loaded value could not be
    // evaluated at another position.
    const Id centroid = m.OpInterpolateAtCentroid(vec4, input);
    const Id at_sample = m.OpInterpolateAtSample(vec4, input, m.Constant(s32, 0));
    // Index 0 is x of the centroid value and index 5 is y of the per-sample value, as the second
    // operand starts at 4.
    const Id uv = m.OpVectorShuffle(vec2, centroid, at_sample, 0U, 5U);
    const Id sampled = m.OpSampledImage(m.TypeSampledImage(texture_type),
                                        m.OpLoad(texture_type, texture),
                                        m.OpLoad(sampler_type, sampler));
    const Id offset = m.ConstantComposite(m.TypeVector(s32, 2), m.Constant(s32, -1),
                                          m.Constant(s32, 2));
    // Bias comes before ConstOffset in the operand list, following the mask bits, and is allowed
    // only with implicit level of detail.
    Id color = m.OpImageSampleImplicitLod(
        vec4, sampled, uv, spv::ImageOperandsMask::Bias | spv::ImageOperandsMask::ConstOffset,
        {m.Constant(f32, 0.5f), offset});
    const Id dref = m.OpImageSampleDrefImplicitLod(f32, sampled, uv, m.Constant(f32, 0.25f));
    const Id lod = m.OpImageQueryLod(vec2, sampled, uv);
    // Component 1 of the query is the computed level relative to the base level; component 0, the
    // mip level accessed, is not used.
    color = m.OpVectorTimesScalar(vec4, color, m.OpFAdd(f32, dref, m.OpCompositeExtract(f32, lod, 1U)));

    const Id alpha = m.OpCompositeExtract(f32, color, 3U);
    const Id kill = m.OpLabel();
    const Id demote = m.OpLabel();
    const Id keep = m.OpLabel();
    const Id merge = m.OpLabel();
    // Alpha below 0 kills, 0 up to but not including 0.5 demotes, and the rest passes: -0.1 ends
    // the invocation, 0.25 continues as a helper and 0.75 is untouched. Ordered comparisons are
    // false for NaN, so a NaN alpha passes too.
    const Id negative = m.OpFOrdLessThan(bool_id, alpha, m.Constant(f32, 0.0f));
    m.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    m.OpBranchConditional(negative, kill, keep);
    m.AddLabel(kill);
    m.OpKill();
    m.AddLabel(keep);
    // The nested selection needs its own merge block, since one block cannot be the merge of two
    // selections; inner therefore only branches on to merge.
    const Id inner = m.OpLabel();
    const Id faint = m.OpFOrdLessThan(bool_id, alpha, m.Constant(f32, 0.5f));
    m.OpSelectionMerge(inner, spv::SelectionControlMask::MaskNone);
    m.OpBranchConditional(faint, demote, inner);
    m.AddLabel(demote);
    // Unlike OpKill, demotion does not end the block, so a branch must follow. The invocation runs
    // on to the store, but its output is discarded.
    m.OpDemoteToHelperInvocationEXT();
    m.OpBranch(inner);
    m.AddLabel(inner);
    m.OpBranch(merge);
    m.AddLabel(merge);
    m.OpStore(output, color);
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", input, output, texture, sampler);
    // A fragment entry point has to state its origin, and Vulkan accepts only the upper left one.
    m.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    return m.Assemble();
}

} // namespace SiritTest
