// Emitters still to be written. Each one throws until its family lands and its entry here is
// removed, so a module that needs it fails loudly instead of being emitted wrong.
#include <stdexcept>
#include <string>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {
namespace {

// Throws on the host while the module is being built, not when a shader runs. Being marked
// noreturn, it lets the stubs that return an Id end without a return statement. The name must be a
// valid string, as it is copied into the message, for example "EmitDiscard is not implemented".
[[noreturn]] void NotImplemented(const char* name) {
    throw std::logic_error(std::string{name} + " is not implemented");
}

} // Anonymous namespace

// Differs from the other stubs in taking no EmitContext and returning a vector of words instead of
// an Id. The functions from here on have external linkage, so their parameter lists have to match
// their declarations: a changed list would compile as a separate overload and leave the declared
// function without this body.
std::vector<u32> EmitAuxilaryTessShader(AuxShaderType, const HwFragmentRuntimeInfo&) {
    NotImplemented("EmitAuxilaryTessShader");
}

// Takes only the context and returns nothing, so anything an implementation needs has to be found
// in the context, and its effects have to be left there. The same holds for EmitEpilogue.
void EmitPrologue(EmitContext&) {
    NotImplemented("EmitPrologue");
}

void EmitEpilogue(EmitContext&) {
    NotImplemented("EmitEpilogue");
}

void EmitDiscard(EmitContext&) {
    NotImplemented("EmitDiscard");
}

// Takes one Id more than EmitDiscard. An Id names a value in the emitted module, so C++ code here
// cannot test it with an if; a decision based on it has to be emitted as SPIR-V.
void EmitDiscardCond(EmitContext&, Id) {
    NotImplemented("EmitDiscardCond");
}

// Receives five Ids besides the instruction pointer, a fixed number whatever the message uses.
void EmitDebugPrint(EmitContext&, IR::Inst*, Id, Id, Id, Id, Id) {
    NotImplemented("EmitDebugPrint");
}

Id EmitReadConst(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitReadConst");
}

// The u32 is a plain number known while emitting, whereas the Id stands for a value computed by
// the shader. EmitReadConst takes two Ids instead, and also the IR instruction.
Id EmitReadConstBuffer(EmitContext&, u32, Id) {
    NotImplemented("EmitReadConstBuffer");
}

// The three barrier stubs take no operands, so the scope of each can be told only from which
// function is called. Throwing matters here, since a barrier left out silently would still give a
// module that looks valid.
void EmitBarrier(EmitContext&) {
    NotImplemented("EmitBarrier");
}

void EmitWorkgroupMemoryBarrier(EmitContext&) {
    NotImplemented("EmitWorkgroupMemoryBarrier");
}

void EmitDeviceMemoryBarrier(EmitContext&) {
    NotImplemented("EmitDeviceMemoryBarrier");
}

// The doubled word is the Emit prefix followed by an operation that itself begins with Emit.
// Neither this stub nor EmitEmitPrimitive takes a stream number or any other operand.
void EmitEmitVertex(EmitContext&) {
    NotImplemented("EmitEmitVertex");
}

void EmitEmitPrimitive(EmitContext&) {
    NotImplemented("EmitEmitPrimitive");
}

// The three shared loads have the same parameters and return type, so the compiler cannot notice a
// call to the wrong width. Only the function name carries it.
Id EmitLoadSharedU16(EmitContext&, Id) {
    NotImplemented("EmitLoadSharedU16");
}

Id EmitLoadSharedU32(EmitContext&, Id) {
    NotImplemented("EmitLoadSharedU32");
}

Id EmitLoadSharedU64(EmitContext&, Id) {
    NotImplemented("EmitLoadSharedU64");
}

// Unlike the loads, these return nothing and take two Ids. Both have the same C++ type, so
// swapping them at a call would compile.
void EmitWriteSharedU16(EmitContext&, Id, Id) {
    NotImplemented("EmitWriteSharedU16");
}

void EmitWriteSharedU32(EmitContext&, Id, Id) {
    NotImplemented("EmitWriteSharedU32");
}

void EmitWriteSharedU64(EmitContext&, Id, Id) {
    NotImplemented("EmitWriteSharedU64");
}

// The shared atomics return an Id, so a caller can use the result of the operation as an operand.
// They take neither the IR instruction nor a binding number, unlike the buffer atomics further
// down.
Id EmitSharedAtomicIAdd32(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicIAdd32");
}

Id EmitSharedAtomicIAdd64(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicIAdd64");
}

Id EmitSharedAtomicISub32(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicISub32");
}

Id EmitSharedAtomicISub64(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicISub64");
}

// Signed and unsigned minimum and maximum are separate entries because the operand types alone do
// not settle the order: 0xFFFFFFFF is the smaller of itself and 1 when signed, and the larger when
// unsigned.
Id EmitSharedAtomicSMin32(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicSMin32");
}

Id EmitSharedAtomicSMin64(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicSMin64");
}

Id EmitSharedAtomicUMin32(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicUMin32");
}

Id EmitSharedAtomicUMin64(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicUMin64");
}

Id EmitSharedAtomicSMax32(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicSMax32");
}

Id EmitSharedAtomicSMax64(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicSMax64");
}

Id EmitSharedAtomicUMax32(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicUMax32");
}

Id EmitSharedAtomicUMax64(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicUMax64");
}

// Increment and decrement take a single Id, one fewer than the other shared arithmetic, so no
// operand value is passed along.
Id EmitSharedAtomicInc32(EmitContext&, Id) {
    NotImplemented("EmitSharedAtomicInc32");
}

Id EmitSharedAtomicInc64(EmitContext&, Id) {
    NotImplemented("EmitSharedAtomicInc64");
}

Id EmitSharedAtomicDec32(EmitContext&, Id) {
    NotImplemented("EmitSharedAtomicDec32");
}

Id EmitSharedAtomicDec64(EmitContext&, Id) {
    NotImplemented("EmitSharedAtomicDec64");
}

Id EmitSharedAtomicAnd32(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicAnd32");
}

Id EmitSharedAtomicAnd64(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicAnd64");
}

Id EmitSharedAtomicOr32(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicOr32");
}

Id EmitSharedAtomicOr64(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicOr64");
}

Id EmitSharedAtomicXor32(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicXor32");
}

Id EmitSharedAtomicXor64(EmitContext&, Id, Id) {
    NotImplemented("EmitSharedAtomicXor64");
}

// Compare and swap takes three Ids, one more than the two-operand atomics. With all three of the
// same C++ type, their order has to be checked against the caller by hand.
Id EmitSharedAtomicCmpSwap32(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitSharedAtomicCmpSwap32");
}

Id EmitSharedAtomicCmpSwap64(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitSharedAtomicCmpSwap64");
}

// The register is an IR::ScalarReg, a C++ value fixed while emitting, so a shader cannot choose it
// at run time through this signature.
Id EmitGetUserData(EmitContext&, IR::ScalarReg) {
    NotImplemented("EmitGetUserData");
}

// The register and goto variable stubs, down to EmitSetGotoVariable, return void and take only the
// context. Even the getters yield no Id, so they offer nothing that a later instruction could use
// as an operand.
void EmitGetScalarRegister(EmitContext&) {
    NotImplemented("EmitGetScalarRegister");
}

void EmitSetScalarRegister(EmitContext&) {
    NotImplemented("EmitSetScalarRegister");
}

void EmitGetVectorRegister(EmitContext&) {
    NotImplemented("EmitGetVectorRegister");
}

void EmitSetVectorRegister(EmitContext&) {
    NotImplemented("EmitSetVectorRegister");
}

void EmitGetVirtualRegister(EmitContext&) {
    NotImplemented("EmitGetVirtualRegister");
}

void EmitSetVirtualRegister(EmitContext&) {
    NotImplemented("EmitSetVirtualRegister");
}

void EmitGetGotoVariable(EmitContext&) {
    NotImplemented("EmitGetGotoVariable");
}

void EmitSetGotoVariable(EmitContext&) {
    NotImplemented("EmitSetGotoVariable");
}

// Takes two numbers after the attribute, while the U1 and U32 variants take one. All of them are
// known while emitting, so nothing here is indexed by a shader value.
Id EmitGetAttribute(EmitContext&, IR::Attribute, u32, u32) {
    NotImplemented("EmitGetAttribute");
}

Id EmitGetAttributeU1(EmitContext&, IR::Attribute, u32) {
    NotImplemented("EmitGetAttributeU1");
}

Id EmitGetAttributeU32(EmitContext&, IR::Attribute, u32) {
    NotImplemented("EmitGetAttributeU32");
}

// The Id comes before the u32 in this signature, whereas the getters have only numbers after the
// attribute.
void EmitSetAttribute(EmitContext&, IR::Attribute, Id, u32) {
    NotImplemented("EmitSetAttribute");
}

// The patch is chosen by an enum value alone, with no index next to it, and EmitSetPatch adds just
// the Id to be stored.
Id EmitGetPatch(EmitContext&, IR::Patch) {
    NotImplemented("EmitGetPatch");
}

void EmitSetPatch(EmitContext&, IR::Patch, Id) {
    NotImplemented("EmitSetPatch");
}

// The three generic tessellation accessors take three Ids each and no plain numbers. Their
// operands are therefore values in the module, which may be known only when the shader runs, in
// contrast to EmitGetAttribute.
Id EmitGetTessGenericAttribute(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitGetTessGenericAttribute");
}

void EmitSetTcsGenericAttribute(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitSetTcsGenericAttribute");
}

// The message repeats the spelling of the function name exactly, so searching for the reported
// text leads to this definition.
Id EmitReadTcsGenericOuputAttribute(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitReadTcsGenericOuputAttribute");
}

// The undefined-value stubs need no operand, since the type is given by the name alone. Vector
// forms are listed for U32 only, with two to four components.
Id EmitUndefU1(EmitContext&) {
    NotImplemented("EmitUndefU1");
}

Id EmitUndefU8(EmitContext&) {
    NotImplemented("EmitUndefU8");
}

Id EmitUndefU16(EmitContext&) {
    NotImplemented("EmitUndefU16");
}

Id EmitUndefU32(EmitContext&) {
    NotImplemented("EmitUndefU32");
}

Id EmitUndefU32x2(EmitContext&) {
    NotImplemented("EmitUndefU32x2");
}

Id EmitUndefU32x3(EmitContext&) {
    NotImplemented("EmitUndefU32x3");
}

Id EmitUndefU32x4(EmitContext&) {
    NotImplemented("EmitUndefU32x4");
}

Id EmitUndefF32(EmitContext&) {
    NotImplemented("EmitUndefF32");
}

Id EmitUndefU64(EmitContext&) {
    NotImplemented("EmitUndefU64");
}

// The buffer loads share one parameter list: the IR instruction, a number fixed while emitting,
// and one Id. Element type and component count appear only in the name, so a wrong choice among
// them still compiles.
Id EmitLoadBufferU8(EmitContext&, IR::Inst*, u32, Id) {
    NotImplemented("EmitLoadBufferU8");
}

Id EmitLoadBufferU16(EmitContext&, IR::Inst*, u32, Id) {
    NotImplemented("EmitLoadBufferU16");
}

Id EmitLoadBufferU32(EmitContext&, IR::Inst*, u32, Id) {
    NotImplemented("EmitLoadBufferU32");
}

Id EmitLoadBufferU32x2(EmitContext&, IR::Inst*, u32, Id) {
    NotImplemented("EmitLoadBufferU32x2");
}

Id EmitLoadBufferU32x3(EmitContext&, IR::Inst*, u32, Id) {
    NotImplemented("EmitLoadBufferU32x3");
}

Id EmitLoadBufferU32x4(EmitContext&, IR::Inst*, u32, Id) {
    NotImplemented("EmitLoadBufferU32x4");
}

Id EmitLoadBufferU64(EmitContext&, IR::Inst*, u32, Id) {
    NotImplemented("EmitLoadBufferU64");
}

Id EmitLoadBufferF32(EmitContext&, IR::Inst*, u32, Id) {
    NotImplemented("EmitLoadBufferF32");
}

Id EmitLoadBufferF32x2(EmitContext&, IR::Inst*, u32, Id) {
    NotImplemented("EmitLoadBufferF32x2");
}

Id EmitLoadBufferF32x3(EmitContext&, IR::Inst*, u32, Id) {
    NotImplemented("EmitLoadBufferF32x3");
}

Id EmitLoadBufferF32x4(EmitContext&, IR::Inst*, u32, Id) {
    NotImplemented("EmitLoadBufferF32x4");
}

// Returns a single Id like the other loads, so if there are several components they have to travel
// in one composite value.
Id EmitLoadBufferFormatF32(EmitContext&, IR::Inst*, u32, Id) {
    NotImplemented("EmitLoadBufferFormatF32");
}

// The stores mirror the loads, with a second Id added and no result. Both Ids have the same C++
// type, so the compiler does not check their order.
void EmitStoreBufferU8(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitStoreBufferU8");
}

void EmitStoreBufferU16(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitStoreBufferU16");
}

void EmitStoreBufferU32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitStoreBufferU32");
}

void EmitStoreBufferU32x2(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitStoreBufferU32x2");
}

void EmitStoreBufferU32x3(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitStoreBufferU32x3");
}

void EmitStoreBufferU32x4(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitStoreBufferU32x4");
}

void EmitStoreBufferU64(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitStoreBufferU64");
}

void EmitStoreBufferF32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitStoreBufferF32");
}

void EmitStoreBufferF32x2(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitStoreBufferF32x2");
}

void EmitStoreBufferF32x3(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitStoreBufferF32x3");
}

void EmitStoreBufferF32x4(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitStoreBufferF32x4");
}

// Has the same parameters as the plain stores. Nothing in the list names a format, so it cannot be
// read from the Ids or the number directly.
void EmitStoreBufferFormatF32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitStoreBufferFormatF32");
}

// The buffer atomics put the IR instruction and a number in front of the Ids that the shared
// atomics take. Addition comes in 32-bit and 64-bit forms, while subtraction has an entry for 32
// bits only.
Id EmitBufferAtomicIAdd32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicIAdd32");
}

Id EmitBufferAtomicIAdd64(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicIAdd64");
}

Id EmitBufferAtomicISub32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicISub32");
}

Id EmitBufferAtomicSMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicSMin32");
}

Id EmitBufferAtomicSMin64(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicSMin64");
}

Id EmitBufferAtomicUMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicUMin32");
}

Id EmitBufferAtomicUMin64(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicUMin64");
}

// Floating-point minimum is kept apart from the integer entries because the bit patterns order
// differently: -2.0 is below -1.0, yet its bits, 0xC0000000, are above 0xBF800000 in either
// integer reading. It has a 32-bit form only.
Id EmitBufferAtomicFMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicFMin32");
}

Id EmitBufferAtomicSMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicSMax32");
}

Id EmitBufferAtomicSMax64(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicSMax64");
}

Id EmitBufferAtomicUMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicUMax32");
}

Id EmitBufferAtomicUMax64(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicUMax64");
}

Id EmitBufferAtomicFMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicFMax32");
}

// Takes one Id fewer than EmitBufferAtomicIAdd32, and so does the decrement. The image versions
// further down keep two Ids, so a body cannot be carried over between them unchanged.
Id EmitBufferAtomicInc32(EmitContext&, IR::Inst*, u32, Id) {
    NotImplemented("EmitBufferAtomicInc32");
}

Id EmitBufferAtomicDec32(EmitContext&, IR::Inst*, u32, Id) {
    NotImplemented("EmitBufferAtomicDec32");
}

Id EmitBufferAtomicAnd32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicAnd32");
}

Id EmitBufferAtomicOr32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicOr32");
}

Id EmitBufferAtomicXor32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicXor32");
}

Id EmitBufferAtomicSwap32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitBufferAtomicSwap32");
}

// Takes three Ids, as does the floating-point variant below. The two differ only in name.
// Comparing bits and comparing floats are not the same test, because 0.0 and -0.0 are equal as
// floats but have different bits.
Id EmitBufferAtomicCmpSwap32(EmitContext&, IR::Inst*, u32, Id, Id, Id) {
    NotImplemented("EmitBufferAtomicCmpSwap32");
}

Id EmitBufferAtomicFCmpSwap32(EmitContext&, IR::Inst*, u32, Id, Id, Id) {
    NotImplemented("EmitBufferAtomicFCmpSwap32");
}

// For the x2, x3 and x4 forms the number of Ids equals the number of components.
Id EmitCompositeConstructU32x2(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitCompositeConstructU32x2");
}

Id EmitCompositeConstructU32x3(EmitContext&, IR::Inst*, Id, Id, Id) {
    NotImplemented("EmitCompositeConstructU32x3");
}

Id EmitCompositeConstructU32x4(EmitContext&, IR::Inst*, Id, Id, Id, Id) {
    NotImplemented("EmitCompositeConstructU32x4");
}

// The exception to the count of one Id per component: it takes two Ids, as the two-component form
// does, although the name ends in x2x2.
Id EmitCompositeConstructU32x2x2(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitCompositeConstructU32x2x2");
}

// The index is a plain number, which fits OpCompositeExtract, whose indices are literals. An index
// computed by the shader cannot be passed through this signature.
Id EmitCompositeExtractU32x2(EmitContext&, Id, u32) {
    NotImplemented("EmitCompositeExtractU32x2");
}

Id EmitCompositeExtractU32x3(EmitContext&, Id, u32) {
    NotImplemented("EmitCompositeExtractU32x3");
}

Id EmitCompositeExtractU32x4(EmitContext&, Id, u32) {
    NotImplemented("EmitCompositeExtractU32x4");
}

// Takes two Ids followed by a literal index. In SPIR-V an insert produces a new composite and
// leaves the source Id unchanged, so the caller has to go on with the returned Id.
Id EmitCompositeInsertU32x2(EmitContext&, Id, Id, u32) {
    NotImplemented("EmitCompositeInsertU32x2");
}

Id EmitCompositeInsertU32x3(EmitContext&, Id, Id, u32) {
    NotImplemented("EmitCompositeInsertU32x3");
}

Id EmitCompositeInsertU32x4(EmitContext&, Id, Id, u32) {
    NotImplemented("EmitCompositeInsertU32x4");
}

// The shuffles take two source Ids and then one number for each component of the result: two here,
// three and four in the wider forms. In OpVectorShuffle such numbers index the two sources laid
// end to end, so with two-component sources 0 and 1 pick from the first and 2 and 3 from the
// second.
Id EmitCompositeShuffleU32x2(EmitContext&, Id, Id, u32, u32) {
    NotImplemented("EmitCompositeShuffleU32x2");
}

Id EmitCompositeShuffleU32x3(EmitContext&, Id, Id, u32, u32, u32) {
    NotImplemented("EmitCompositeShuffleU32x3");
}

Id EmitCompositeShuffleU32x4(EmitContext&, Id, Id, u32, u32, u32, u32) {
    NotImplemented("EmitCompositeShuffleU32x4");
}

// The F32 composite stubs repeat the U32 parameter lists exactly, so calling one family where the
// other is meant passes the C++ compiler.
Id EmitCompositeConstructF32x2(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitCompositeConstructF32x2");
}

Id EmitCompositeConstructF32x3(EmitContext&, IR::Inst*, Id, Id, Id) {
    NotImplemented("EmitCompositeConstructF32x3");
}

Id EmitCompositeConstructF32x4(EmitContext&, IR::Inst*, Id, Id, Id, Id) {
    NotImplemented("EmitCompositeConstructF32x4");
}

Id EmitCompositeConstructF32x2x2(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitCompositeConstructF32x2x2");
}

Id EmitCompositeExtractF32x2(EmitContext&, Id, u32) {
    NotImplemented("EmitCompositeExtractF32x2");
}

Id EmitCompositeExtractF32x3(EmitContext&, Id, u32) {
    NotImplemented("EmitCompositeExtractF32x3");
}

Id EmitCompositeExtractF32x4(EmitContext&, Id, u32) {
    NotImplemented("EmitCompositeExtractF32x4");
}

Id EmitCompositeInsertF32x2(EmitContext&, Id, Id, u32) {
    NotImplemented("EmitCompositeInsertF32x2");
}

Id EmitCompositeInsertF32x3(EmitContext&, Id, Id, u32) {
    NotImplemented("EmitCompositeInsertF32x3");
}

Id EmitCompositeInsertF32x4(EmitContext&, Id, Id, u32) {
    NotImplemented("EmitCompositeInsertF32x4");
}

Id EmitCompositeShuffleF32x2(EmitContext&, Id, Id, u32, u32) {
    NotImplemented("EmitCompositeShuffleF32x2");
}

Id EmitCompositeShuffleF32x3(EmitContext&, Id, Id, u32, u32, u32) {
    NotImplemented("EmitCompositeShuffleF32x3");
}

Id EmitCompositeShuffleF32x4(EmitContext&, Id, Id, u32, u32, u32, u32) {
    NotImplemented("EmitCompositeShuffleF32x4");
}

Id EmitSelectU1(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitSelectU1");
}

Id EmitSelectU32(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitSelectU32");
}

Id EmitSelectF32(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitSelectF32");
}

Id EmitSelectU64(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitSelectU64");
}

// A bit cast keeps the bits and changes only the type, unlike the conversions further down: 1.0 as
// a 32-bit float has the bits 0x3F800000, while converting it to an integer gives 1.
Id EmitBitCastU16F16(EmitContext&, Id) {
    NotImplemented("EmitBitCastU16F16");
}

Id EmitBitCastU32F32(EmitContext&, Id) {
    NotImplemented("EmitBitCastU32F32");
}

Id EmitBitCastF16U16(EmitContext&, Id) {
    NotImplemented("EmitBitCastF16U16");
}

Id EmitBitCastF32U32(EmitContext&, Id) {
    NotImplemented("EmitBitCastF32U32");
}

// Each pack or unpack stub takes one Id and returns one, so the separate components have to be
// held in a single composite on the unpacked side.
Id EmitPackUint2x32(EmitContext&, Id) {
    NotImplemented("EmitPackUint2x32");
}

Id EmitUnpackUint2x32(EmitContext&, Id) {
    NotImplemented("EmitUnpackUint2x32");
}

Id EmitPackDouble2x32(EmitContext&, Id) {
    NotImplemented("EmitPackDouble2x32");
}

Id EmitUnpackDouble2x32(EmitContext&, Id) {
    NotImplemented("EmitUnpackDouble2x32");
}

// Normalized, integer and half-float layouts have separate entries, because the same 32 bits mean
// different numbers in each and nothing in the signature tells them apart.
Id EmitPackUnorm2x16(EmitContext&, Id) {
    NotImplemented("EmitPackUnorm2x16");
}

Id EmitUnpackUnorm2x16(EmitContext&, Id) {
    NotImplemented("EmitUnpackUnorm2x16");
}

Id EmitPackSnorm2x16(EmitContext&, Id) {
    NotImplemented("EmitPackSnorm2x16");
}

Id EmitUnpackSnorm2x16(EmitContext&, Id) {
    NotImplemented("EmitUnpackSnorm2x16");
}

Id EmitPackUint2x16(EmitContext&, Id) {
    NotImplemented("EmitPackUint2x16");
}

Id EmitUnpackUint2x16(EmitContext&, Id) {
    NotImplemented("EmitUnpackUint2x16");
}

Id EmitPackSint2x16(EmitContext&, Id) {
    NotImplemented("EmitPackSint2x16");
}

Id EmitUnpackSint2x16(EmitContext&, Id) {
    NotImplemented("EmitUnpackSint2x16");
}

Id EmitPackHalf2x16(EmitContext&, Id) {
    NotImplemented("EmitPackHalf2x16");
}

Id EmitUnpackHalf2x16(EmitContext&, Id) {
    NotImplemented("EmitUnpackHalf2x16");
}

Id EmitPackUnorm4x8(EmitContext&, Id) {
    NotImplemented("EmitPackUnorm4x8");
}

Id EmitUnpackUnorm4x8(EmitContext&, Id) {
    NotImplemented("EmitUnpackUnorm4x8");
}

Id EmitPackSnorm4x8(EmitContext&, Id) {
    NotImplemented("EmitPackSnorm4x8");
}

Id EmitUnpackSnorm4x8(EmitContext&, Id) {
    NotImplemented("EmitUnpackSnorm4x8");
}

Id EmitPackUint4x8(EmitContext&, Id) {
    NotImplemented("EmitPackUint4x8");
}

Id EmitUnpackUint4x8(EmitContext&, Id) {
    NotImplemented("EmitUnpackUint4x8");
}

Id EmitPackSint4x8(EmitContext&, Id) {
    NotImplemented("EmitPackSint4x8");
}

Id EmitUnpackSint4x8(EmitContext&, Id) {
    NotImplemented("EmitUnpackSint4x8");
}

// The three widths in the name add up to 32 bits, as do those of the 2_10_10_10 entries. The
// fields differ in size, so a routine written for equal fields does not fit them.
Id EmitPackUfloat10_11_11(EmitContext&, Id) {
    NotImplemented("EmitPackUfloat10_11_11");
}

Id EmitUnpackUfloat10_11_11(EmitContext&, Id) {
    NotImplemented("EmitUnpackUfloat10_11_11");
}

Id EmitPackUnorm2_10_10_10(EmitContext&, Id) {
    NotImplemented("EmitPackUnorm2_10_10_10");
}

Id EmitUnpackUnorm2_10_10_10(EmitContext&, Id) {
    NotImplemented("EmitUnpackUnorm2_10_10_10");
}

Id EmitPackSnorm2_10_10_10(EmitContext&, Id) {
    NotImplemented("EmitPackSnorm2_10_10_10");
}

Id EmitUnpackSnorm2_10_10_10(EmitContext&, Id) {
    NotImplemented("EmitUnpackSnorm2_10_10_10");
}

Id EmitPackUint2_10_10_10(EmitContext&, Id) {
    NotImplemented("EmitPackUint2_10_10_10");
}

Id EmitUnpackUint2_10_10_10(EmitContext&, Id) {
    NotImplemented("EmitUnpackUint2_10_10_10");
}

Id EmitPackSint2_10_10_10(EmitContext&, Id) {
    NotImplemented("EmitPackSint2_10_10_10");
}

Id EmitUnpackSint2_10_10_10(EmitContext&, Id) {
    NotImplemented("EmitUnpackSint2_10_10_10");
}

// One Id in and one Id out. The 32-bit and 64-bit entries have identical signatures, so the width
// has to be chosen by function name.
Id EmitFPAbs32(EmitContext&, Id) {
    NotImplemented("EmitFPAbs32");
}

Id EmitFPAbs64(EmitContext&, Id) {
    NotImplemented("EmitFPAbs64");
}

// Addition, subtraction, fused multiply-add, multiplication and division receive the IR
// instruction as well as their operands. The other floating-point stubs have only Ids to work
// from.
Id EmitFPAdd32(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitFPAdd32");
}

Id EmitFPAdd64(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitFPAdd64");
}

Id EmitFPSub32(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitFPSub32");
}

// Takes three operands in one call. A fused operation rounds once at the end, so replacing it with
// a separate multiply and add can change the last bits of a result.
Id EmitFPFma32(EmitContext&, IR::Inst*, Id, Id, Id) {
    NotImplemented("EmitFPFma32");
}

Id EmitFPFma64(EmitContext&, IR::Inst*, Id, Id, Id) {
    NotImplemented("EmitFPFma64");
}

Id EmitFPMax32(EmitContext&, Id, Id) {
    NotImplemented("EmitFPMax32");
}

Id EmitFPMax64(EmitContext&, Id, Id) {
    NotImplemented("EmitFPMax64");
}

Id EmitFPMin32(EmitContext&, Id, Id) {
    NotImplemented("EmitFPMin32");
}

Id EmitFPMin64(EmitContext&, Id, Id) {
    NotImplemented("EmitFPMin64");
}

// The three-operand minimum, maximum and median have 32-bit entries only and do not receive the IR
// instruction.
Id EmitFPMinTri32(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitFPMinTri32");
}

Id EmitFPMaxTri32(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitFPMaxTri32");
}

Id EmitFPMedTri32(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitFPMedTri32");
}

Id EmitFPMul32(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitFPMul32");
}

Id EmitFPMul64(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitFPMul64");
}

Id EmitFPDiv32(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitFPDiv32");
}

Id EmitFPDiv64(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitFPDiv64");
}

Id EmitFPNeg32(EmitContext&, Id) {
    NotImplemented("EmitFPNeg32");
}

Id EmitFPNeg64(EmitContext&, Id) {
    NotImplemented("EmitFPNeg64");
}

Id EmitFPRecip32(EmitContext&, Id) {
    NotImplemented("EmitFPRecip32");
}

Id EmitFPRecip64(EmitContext&, Id) {
    NotImplemented("EmitFPRecip64");
}

Id EmitFPRecipSqrt32(EmitContext&, Id) {
    NotImplemented("EmitFPRecipSqrt32");
}

Id EmitFPRecipSqrt64(EmitContext&, Id) {
    NotImplemented("EmitFPRecipSqrt64");
}

// From here to EmitFPLog2 the names carry no width, and no other parameter supplies one. An
// implementation can learn it only from the operand or the context.
Id EmitFPSqrt(EmitContext&, Id) {
    NotImplemented("EmitFPSqrt");
}

Id EmitFPSin(EmitContext&, Id) {
    NotImplemented("EmitFPSin");
}

Id EmitFPExp2(EmitContext&, Id) {
    NotImplemented("EmitFPExp2");
}

// Takes two Ids, as does EmitFPLdexp; the neighbouring functions take one. Neither operation is
// symmetric, so swapped operands would change the result: 2 to the power 3 is 8, but 3 to the
// power 2 is 9.
Id EmitFPPow(EmitContext&, Id, Id) {
    NotImplemented("EmitFPPow");
}

Id EmitFPLdexp(EmitContext&, Id, Id) {
    NotImplemented("EmitFPLdexp");
}

Id EmitFPCos(EmitContext&, Id) {
    NotImplemented("EmitFPCos");
}

Id EmitFPLog2(EmitContext&, Id) {
    NotImplemented("EmitFPLog2");
}

Id EmitFPSaturate32(EmitContext&, Id) {
    NotImplemented("EmitFPSaturate32");
}

Id EmitFPSaturate64(EmitContext&, Id) {
    NotImplemented("EmitFPSaturate64");
}

// Unlike the integer clamps, these do not take the IR instruction. The three Ids share a type, so
// their order is not checked by the compiler.
Id EmitFPClamp32(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitFPClamp32");
}

Id EmitFPClamp64(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitFPClamp64");
}

Id EmitFPRoundEven32(EmitContext&, Id) {
    NotImplemented("EmitFPRoundEven32");
}

Id EmitFPRoundEven64(EmitContext&, Id) {
    NotImplemented("EmitFPRoundEven64");
}

Id EmitFPFloor32(EmitContext&, Id) {
    NotImplemented("EmitFPFloor32");
}

Id EmitFPFloor64(EmitContext&, Id) {
    NotImplemented("EmitFPFloor64");
}

Id EmitFPCeil32(EmitContext&, Id) {
    NotImplemented("EmitFPCeil32");
}

Id EmitFPCeil64(EmitContext&, Id) {
    NotImplemented("EmitFPCeil64");
}

Id EmitFPTrunc32(EmitContext&, Id) {
    NotImplemented("EmitFPTrunc32");
}

Id EmitFPTrunc64(EmitContext&, Id) {
    NotImplemented("EmitFPTrunc64");
}

Id EmitFPFract32(EmitContext&, Id) {
    NotImplemented("EmitFPFract32");
}

Id EmitFPFract64(EmitContext&, Id) {
    NotImplemented("EmitFPFract64");
}

// Significand and exponent are requested through two separate stubs, each returning one Id. With
// the usual split, 8.0 is 0.5 times 2 to the power 4, so the two results have to come from the
// same convention to recombine correctly.
Id EmitFPFrexpSig32(EmitContext&, Id) {
    NotImplemented("EmitFPFrexpSig32");
}

Id EmitFPFrexpSig64(EmitContext&, Id) {
    NotImplemented("EmitFPFrexpSig64");
}

Id EmitFPFrexpExp32(EmitContext&, Id) {
    NotImplemented("EmitFPFrexpExp32");
}

Id EmitFPFrexpExp64(EmitContext&, Id) {
    NotImplemented("EmitFPFrexpExp64");
}

// In SPIR-V an ordered comparison is false if either operand is NaN and an unordered one is true,
// so each pair differs only for NaN. Comparing NaN with 1.0 gives false in the ordered form and
// true in the unordered one, even for equality. The entries cannot stand in for each other.
Id EmitFPOrdEqual32(EmitContext&, Id, Id) {
    NotImplemented("EmitFPOrdEqual32");
}

Id EmitFPOrdEqual64(EmitContext&, Id, Id) {
    NotImplemented("EmitFPOrdEqual64");
}

Id EmitFPUnordEqual32(EmitContext&, Id, Id) {
    NotImplemented("EmitFPUnordEqual32");
}

Id EmitFPUnordEqual64(EmitContext&, Id, Id) {
    NotImplemented("EmitFPUnordEqual64");
}

// Inequality needs the ordered and unordered forms as well. NaN compared with itself is unequal in
// the unordered form but not in the ordered one.
Id EmitFPOrdNotEqual32(EmitContext&, Id, Id) {
    NotImplemented("EmitFPOrdNotEqual32");
}

Id EmitFPOrdNotEqual64(EmitContext&, Id, Id) {
    NotImplemented("EmitFPOrdNotEqual64");
}

Id EmitFPUnordNotEqual32(EmitContext&, Id, Id) {
    NotImplemented("EmitFPUnordNotEqual32");
}

Id EmitFPUnordNotEqual64(EmitContext&, Id, Id) {
    NotImplemented("EmitFPUnordNotEqual64");
}

// Negating an ordered less-than does not give an ordered greater-or-equal. With a NaN operand both
// ordered tests are false, so the negation matches the unordered form instead.
Id EmitFPOrdLessThan32(EmitContext&, Id, Id) {
    NotImplemented("EmitFPOrdLessThan32");
}

Id EmitFPOrdLessThan64(EmitContext&, Id, Id) {
    NotImplemented("EmitFPOrdLessThan64");
}

Id EmitFPUnordLessThan32(EmitContext&, Id, Id) {
    NotImplemented("EmitFPUnordLessThan32");
}

Id EmitFPUnordLessThan64(EmitContext&, Id, Id) {
    NotImplemented("EmitFPUnordLessThan64");
}

Id EmitFPOrdGreaterThan32(EmitContext&, Id, Id) {
    NotImplemented("EmitFPOrdGreaterThan32");
}

Id EmitFPOrdGreaterThan64(EmitContext&, Id, Id) {
    NotImplemented("EmitFPOrdGreaterThan64");
}

Id EmitFPUnordGreaterThan32(EmitContext&, Id, Id) {
    NotImplemented("EmitFPUnordGreaterThan32");
}

Id EmitFPUnordGreaterThan64(EmitContext&, Id, Id) {
    NotImplemented("EmitFPUnordGreaterThan64");
}

Id EmitFPOrdLessThanEqual32(EmitContext&, Id, Id) {
    NotImplemented("EmitFPOrdLessThanEqual32");
}

Id EmitFPOrdLessThanEqual64(EmitContext&, Id, Id) {
    NotImplemented("EmitFPOrdLessThanEqual64");
}

Id EmitFPUnordLessThanEqual32(EmitContext&, Id, Id) {
    NotImplemented("EmitFPUnordLessThanEqual32");
}

Id EmitFPUnordLessThanEqual64(EmitContext&, Id, Id) {
    NotImplemented("EmitFPUnordLessThanEqual64");
}

Id EmitFPOrdGreaterThanEqual32(EmitContext&, Id, Id) {
    NotImplemented("EmitFPOrdGreaterThanEqual32");
}

Id EmitFPOrdGreaterThanEqual64(EmitContext&, Id, Id) {
    NotImplemented("EmitFPOrdGreaterThanEqual64");
}

Id EmitFPUnordGreaterThanEqual32(EmitContext&, Id, Id) {
    NotImplemented("EmitFPUnordGreaterThanEqual32");
}

Id EmitFPUnordGreaterThanEqual64(EmitContext&, Id, Id) {
    NotImplemented("EmitFPUnordGreaterThanEqual64");
}

// The NaN and infinity tests take one Id each and come in both widths.
Id EmitFPIsNan32(EmitContext&, Id) {
    NotImplemented("EmitFPIsNan32");
}

Id EmitFPIsNan64(EmitContext&, Id) {
    NotImplemented("EmitFPIsNan64");
}

Id EmitFPIsInf32(EmitContext&, Id) {
    NotImplemented("EmitFPIsInf32");
}

Id EmitFPIsInf64(EmitContext&, Id) {
    NotImplemented("EmitFPIsInf64");
}

// Takes a second Id next to the tested value, so the classes asked for arrive as a module value
// and not as a C++ constant. There is an entry for 32 bits only.
Id EmitFPCmpClass32(EmitContext&, Id, Id) {
    NotImplemented("EmitFPCmpClass32");
}

Id EmitIAdd32(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitIAdd32");
}

Id EmitIAdd64(EmitContext&, Id, Id) {
    NotImplemented("EmitIAdd64");
}

Id EmitISub32(EmitContext&, Id, Id) {
    NotImplemented("EmitISub32");
}

Id EmitISub64(EmitContext&, Id, Id) {
    NotImplemented("EmitISub64");
}

Id EmitIMul32(EmitContext&, Id, Id) {
    NotImplemented("EmitIMul32");
}

Id EmitIMul64(EmitContext&, Id, Id) {
    NotImplemented("EmitIMul64");
}

Id EmitSMulHi(EmitContext&, Id, Id) {
    NotImplemented("EmitSMulHi");
}

Id EmitUMulHi(EmitContext&, Id, Id) {
    NotImplemented("EmitUMulHi");
}

Id EmitSDiv32(EmitContext&, Id, Id) {
    NotImplemented("EmitSDiv32");
}

Id EmitUDiv32(EmitContext&, Id, Id) {
    NotImplemented("EmitUDiv32");
}

Id EmitSMod32(EmitContext&, Id, Id) {
    NotImplemented("EmitSMod32");
}

Id EmitUMod32(EmitContext&, Id, Id) {
    NotImplemented("EmitUMod32");
}

Id EmitINeg32(EmitContext&, Id) {
    NotImplemented("EmitINeg32");
}

Id EmitINeg64(EmitContext&, Id) {
    NotImplemented("EmitINeg64");
}

Id EmitIAbs32(EmitContext&, Id) {
    NotImplemented("EmitIAbs32");
}

Id EmitShiftLeftLogical32(EmitContext&, Id, Id) {
    NotImplemented("EmitShiftLeftLogical32");
}

Id EmitShiftLeftLogical64(EmitContext&, Id, Id) {
    NotImplemented("EmitShiftLeftLogical64");
}

Id EmitShiftRightLogical32(EmitContext&, Id, Id) {
    NotImplemented("EmitShiftRightLogical32");
}

Id EmitShiftRightLogical64(EmitContext&, Id, Id) {
    NotImplemented("EmitShiftRightLogical64");
}

Id EmitShiftRightArithmetic32(EmitContext&, Id, Id) {
    NotImplemented("EmitShiftRightArithmetic32");
}

Id EmitShiftRightArithmetic64(EmitContext&, Id, Id) {
    NotImplemented("EmitShiftRightArithmetic64");
}

Id EmitBitwiseAnd32(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitBitwiseAnd32");
}

Id EmitBitwiseAnd64(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitBitwiseAnd64");
}

Id EmitBitwiseOr32(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitBitwiseOr32");
}

Id EmitBitwiseOr64(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitBitwiseOr64");
}

Id EmitBitwiseXor32(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitBitwiseXor32");
}

Id EmitBitwiseXor64(EmitContext&, IR::Inst*, Id, Id) {
    NotImplemented("EmitBitwiseXor64");
}

Id EmitBitFieldInsert32(EmitContext&, Id, Id, Id, Id) {
    NotImplemented("EmitBitFieldInsert32");
}

Id EmitBitFieldInsert64(EmitContext&, Id, Id, Id, Id) {
    NotImplemented("EmitBitFieldInsert64");
}

Id EmitBitFieldSExtract(EmitContext&, IR::Inst*, Id, Id, Id) {
    NotImplemented("EmitBitFieldSExtract");
}

Id EmitBitFieldUExtract(EmitContext&, IR::Inst*, Id, Id, Id) {
    NotImplemented("EmitBitFieldUExtract");
}

Id EmitBitReverse32(EmitContext&, Id) {
    NotImplemented("EmitBitReverse32");
}

Id EmitBitCount32(EmitContext&, Id) {
    NotImplemented("EmitBitCount32");
}

Id EmitBitCount64(EmitContext&, Id) {
    NotImplemented("EmitBitCount64");
}

Id EmitBitwiseNot32(EmitContext&, Id) {
    NotImplemented("EmitBitwiseNot32");
}

Id EmitBitwiseNot64(EmitContext&, Id) {
    NotImplemented("EmitBitwiseNot64");
}

Id EmitMaskedBitCount32(EmitContext&, Id, Id, bool) {
    NotImplemented("EmitMaskedBitCount32");
}

Id EmitFindSMsb32(EmitContext&, Id) {
    NotImplemented("EmitFindSMsb32");
}

Id EmitFindUMsb32(EmitContext&, Id) {
    NotImplemented("EmitFindUMsb32");
}

Id EmitFindUMsb64(EmitContext&, Id) {
    NotImplemented("EmitFindUMsb64");
}

Id EmitFindILsb32(EmitContext&, Id) {
    NotImplemented("EmitFindILsb32");
}

Id EmitFindILsb64(EmitContext&, Id) {
    NotImplemented("EmitFindILsb64");
}

Id EmitSMin32(EmitContext&, Id, Id) {
    NotImplemented("EmitSMin32");
}

Id EmitUMin32(EmitContext&, Id, Id) {
    NotImplemented("EmitUMin32");
}

Id EmitSMax32(EmitContext&, Id, Id) {
    NotImplemented("EmitSMax32");
}

Id EmitUMax32(EmitContext&, Id, Id) {
    NotImplemented("EmitUMax32");
}

Id EmitSMinTri32(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitSMinTri32");
}

Id EmitUMinTri32(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitUMinTri32");
}

Id EmitSMaxTri32(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitSMaxTri32");
}

Id EmitUMaxTri32(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitUMaxTri32");
}

Id EmitSMedTri32(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitSMedTri32");
}

Id EmitUMedTri32(EmitContext&, Id, Id, Id) {
    NotImplemented("EmitUMedTri32");
}

Id EmitSClamp32(EmitContext&, IR::Inst*, Id, Id, Id) {
    NotImplemented("EmitSClamp32");
}

Id EmitUClamp32(EmitContext&, IR::Inst*, Id, Id, Id) {
    NotImplemented("EmitUClamp32");
}

Id EmitSLessThan32(EmitContext&, Id, Id) {
    NotImplemented("EmitSLessThan32");
}

Id EmitSLessThan64(EmitContext&, Id, Id) {
    NotImplemented("EmitSLessThan64");
}

Id EmitULessThan32(EmitContext&, Id, Id) {
    NotImplemented("EmitULessThan32");
}

Id EmitULessThan64(EmitContext&, Id, Id) {
    NotImplemented("EmitULessThan64");
}

Id EmitIEqual32(EmitContext&, Id, Id) {
    NotImplemented("EmitIEqual32");
}

Id EmitIEqual64(EmitContext&, Id, Id) {
    NotImplemented("EmitIEqual64");
}

Id EmitSLessThanEqual32(EmitContext&, Id, Id) {
    NotImplemented("EmitSLessThanEqual32");
}

Id EmitSLessThanEqual64(EmitContext&, Id, Id) {
    NotImplemented("EmitSLessThanEqual64");
}

Id EmitULessThanEqual32(EmitContext&, Id, Id) {
    NotImplemented("EmitULessThanEqual32");
}

Id EmitULessThanEqual64(EmitContext&, Id, Id) {
    NotImplemented("EmitULessThanEqual64");
}

Id EmitSGreaterThan32(EmitContext&, Id, Id) {
    NotImplemented("EmitSGreaterThan32");
}

Id EmitSGreaterThan64(EmitContext&, Id, Id) {
    NotImplemented("EmitSGreaterThan64");
}

Id EmitUGreaterThan32(EmitContext&, Id, Id) {
    NotImplemented("EmitUGreaterThan32");
}

Id EmitUGreaterThan64(EmitContext&, Id, Id) {
    NotImplemented("EmitUGreaterThan64");
}

Id EmitINotEqual32(EmitContext&, Id, Id) {
    NotImplemented("EmitINotEqual32");
}

Id EmitINotEqual64(EmitContext&, Id, Id) {
    NotImplemented("EmitINotEqual64");
}

Id EmitSGreaterThanEqual32(EmitContext&, Id, Id) {
    NotImplemented("EmitSGreaterThanEqual32");
}

Id EmitSGreaterThanEqual64(EmitContext&, Id, Id) {
    NotImplemented("EmitSGreaterThanEqual64");
}

Id EmitUGreaterThanEqual32(EmitContext&, Id, Id) {
    NotImplemented("EmitUGreaterThanEqual32");
}

Id EmitUGreaterThanEqual64(EmitContext&, Id, Id) {
    NotImplemented("EmitUGreaterThanEqual64");
}

Id EmitLogicalOr(EmitContext&, Id, Id) {
    NotImplemented("EmitLogicalOr");
}

Id EmitLogicalAnd(EmitContext&, Id, Id) {
    NotImplemented("EmitLogicalAnd");
}

Id EmitLogicalXor(EmitContext&, Id, Id) {
    NotImplemented("EmitLogicalXor");
}

Id EmitLogicalNot(EmitContext&, Id) {
    NotImplemented("EmitLogicalNot");
}

// The conversions each take one Id and return one. Both types appear only in the name, so the
// compiler does not catch a swapped pair such as F16F32 and F32F16.
Id EmitConvertS32F32(EmitContext&, Id) {
    NotImplemented("EmitConvertS32F32");
}

Id EmitConvertS32F64(EmitContext&, Id) {
    NotImplemented("EmitConvertS32F64");
}

Id EmitConvertU32F32(EmitContext&, Id) {
    NotImplemented("EmitConvertU32F32");
}

Id EmitConvertF16F32(EmitContext&, Id) {
    NotImplemented("EmitConvertF16F32");
}

Id EmitConvertF32F16(EmitContext&, Id) {
    NotImplemented("EmitConvertF32F16");
}

Id EmitConvertF32F64(EmitContext&, Id) {
    NotImplemented("EmitConvertF32F64");
}

Id EmitConvertF64F32(EmitContext&, Id) {
    NotImplemented("EmitConvertF64F32");
}

Id EmitConvertF32S32(EmitContext&, Id) {
    NotImplemented("EmitConvertF32S32");
}

Id EmitConvertF32U32(EmitContext&, Id) {
    NotImplemented("EmitConvertF32U32");
}

Id EmitConvertF64S32(EmitContext&, Id) {
    NotImplemented("EmitConvertF64S32");
}

Id EmitConvertF64U32(EmitContext&, Id) {
    NotImplemented("EmitConvertF64U32");
}

Id EmitConvertF32U16(EmitContext&, Id) {
    NotImplemented("EmitConvertF32U16");
}

Id EmitConvertU16U32(EmitContext&, Id) {
    NotImplemented("EmitConvertU16U32");
}

Id EmitConvertU32U16(EmitContext&, Id) {
    NotImplemented("EmitConvertU32U16");
}

Id EmitConvertU64U32(EmitContext&, Id) {
    NotImplemented("EmitConvertU64U32");
}

Id EmitConvertU8U32(EmitContext&, Id) {
    NotImplemented("EmitConvertU8U32");
}

Id EmitConvertU32U8(EmitContext&, Id) {
    NotImplemented("EmitConvertU32U8");
}

// The signed narrow types have their own entries apart from U8 and U16, because widening differs:
// the byte 0xFF becomes -1 when signed and 255 when unsigned.
Id EmitConvertS32S8(EmitContext&, Id) {
    NotImplemented("EmitConvertS32S8");
}

Id EmitConvertS32S16(EmitContext&, Id) {
    NotImplemented("EmitConvertS32S16");
}

// Takes two Ids and neither the IR instruction nor a number, unlike the image operations after it,
// which begin with both.
Id EmitImageHandle(EmitContext&, Id, Id) {
    NotImplemented("EmitImageHandle");
}

// Takes five Ids and no IR::Value, so its arguments do not line up with those of the other
// sampling stubs.
Id EmitImageSampleRaw(EmitContext&, IR::Inst*, u32, Id, Id, Id, Id, Id) {
    NotImplemented("EmitImageSampleRaw");
}

// The last parameter is an IR::Value passed by reference and not an Id. An implementation sees the
// IR operand itself and has to turn it into an Id before using it in an instruction.
Id EmitImageSampleImplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, const IR::Value&) {
    NotImplemented("EmitImageSampleImplicitLod");
}

Id EmitImageSampleExplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, const IR::Value&) {
    NotImplemented("EmitImageSampleExplicitLod");
}

// The depth-compare forms add a third Id in front of the IR::Value. The rest of the list matches
// the plain samples.
Id EmitImageSampleDrefImplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, Id, const IR::Value&) {
    NotImplemented("EmitImageSampleDrefImplicitLod");
}

Id EmitImageSampleDrefExplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, Id, const IR::Value&) {
    NotImplemented("EmitImageSampleDrefExplicitLod");
}

Id EmitImageGather(EmitContext&, IR::Inst*, u32, Id, const IR::Value&) {
    NotImplemented("EmitImageGather");
}

// Here the extra Id comes after the IR::Value, while the depth-compare samples have theirs before
// it. The differing types make the compiler reject a call written in the wrong order.
Id EmitImageGatherDref(EmitContext&, IR::Inst*, u32, Id, const IR::Value&, Id) {
    NotImplemented("EmitImageGatherDref");
}

// The bool is known while emitting, so it can select which instructions are written without a
// branch in the shader.
Id EmitImageQueryDimensions(EmitContext&, IR::Inst*, u32, Id, bool) {
    NotImplemented("EmitImageQueryDimensions");
}

Id EmitImageQueryLod(EmitContext&, IR::Inst*, u32, Id) {
    NotImplemented("EmitImageQueryLod");
}

// Takes two IR::Value operands after three Ids. Both have the same type, so swapping them would
// compile.
Id EmitImageGradient(EmitContext&, IR::Inst*, u32, Id, Id, Id, const IR::Value&, const IR::Value&) {
    NotImplemented("EmitImageGradient");
}

Id EmitImageRead(EmitContext&, IR::Inst*, u32, Id, Id, Id) {
    NotImplemented("EmitImageRead");
}

// Takes one Id more than EmitImageRead and returns nothing.
void EmitImageWrite(EmitContext&, IR::Inst*, u32, Id, Id, Id, Id) {
    NotImplemented("EmitImageWrite");
}

// The image atomics follow the buffer atomics in taking the IR instruction, a number and two Ids.
// Only 32-bit forms are listed.
Id EmitImageAtomicIAdd32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitImageAtomicIAdd32");
}

Id EmitImageAtomicSMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitImageAtomicSMin32");
}

Id EmitImageAtomicUMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitImageAtomicUMin32");
}

Id EmitImageAtomicSMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitImageAtomicSMax32");
}

Id EmitImageAtomicUMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitImageAtomicUMax32");
}

Id EmitImageAtomicFMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitImageAtomicFMax32");
}

Id EmitImageAtomicFMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitImageAtomicFMin32");
}

// Keeps the two Ids of the other image atomics, and so does the decrement, whereas the buffer and
// shared increments take one.
Id EmitImageAtomicInc32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitImageAtomicInc32");
}

Id EmitImageAtomicDec32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitImageAtomicDec32");
}

Id EmitImageAtomicAnd32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitImageAtomicAnd32");
}

Id EmitImageAtomicOr32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitImageAtomicOr32");
}

Id EmitImageAtomicXor32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitImageAtomicXor32");
}

Id EmitImageAtomicExchange32(EmitContext&, IR::Inst*, u32, Id, Id) {
    NotImplemented("EmitImageAtomicExchange32");
}

// The only image atomic with three Ids; the exchange above it takes two.
Id EmitImageAtomicCmpSwap32(EmitContext&, IR::Inst*, u32, Id, Id, Id) {
    NotImplemented("EmitImageAtomicCmpSwap32");
}

// The four cube stubs take the same three Ids and each return one part of the answer. The parts
// have to agree on which axis is the major one, including for ties, or the face and its
// coordinates would not belong together.
Id EmitCubeFaceIndex(EmitContext&, IR::Inst*, Id, Id, Id) {
    NotImplemented("EmitCubeFaceIndex");
}

Id EmitCubeFaceCoordS(EmitContext&, IR::Inst*, Id, Id, Id) {
    NotImplemented("EmitCubeFaceCoordS");
}

Id EmitCubeFaceCoordT(EmitContext&, IR::Inst*, Id, Id, Id) {
    NotImplemented("EmitCubeFaceCoordT");
}

Id EmitCubeFaceMajorAxis(EmitContext&, IR::Inst*, Id, Id, Id) {
    NotImplemented("EmitCubeFaceMajorAxis");
}

// Takes no operands, like EmitWarpId, so the value has to come from the context.
Id EmitLaneId(EmitContext&) {
    NotImplemented("EmitLaneId");
}

Id EmitWarpId(EmitContext&) {
    NotImplemented("EmitWarpId");
}

Id EmitQuadBroadcast(EmitContext&, Id, Id) {
    NotImplemented("EmitQuadBroadcast");
}

// EmitShuffle and EmitShuffleXor have identical parameters, but in SPIR-V the second operand
// differs in meaning: an invocation id in OpGroupNonUniformShuffle, and a mask combined with the
// current id in the xor form. For invocation 5 and operand 1, the first reads from 1 and the
// second from 4.
Id EmitShuffle(EmitContext&, Id, Id) {
    NotImplemented("EmitShuffle");
}

Id EmitShuffleXor(EmitContext&, Id, Id) {
    NotImplemented("EmitShuffleXor");
}

Id EmitReadFirstLane(EmitContext&, Id) {
    NotImplemented("EmitReadFirstLane");
}

Id EmitReadLane(EmitContext&, Id, Id) {
    NotImplemented("EmitReadLane");
}

// The last parameter is a number fixed while emitting, whereas EmitReadLane takes an Id in that
// position. A lane computed by the shader can therefore be passed to the read but not to the
// write.
Id EmitWriteLane(EmitContext&, Id, Id, u32) {
    NotImplemented("EmitWriteLane");
}

// The ballot stubs take and return a single Id. In SPIR-V a subgroup ballot is a vector of four
// 32-bit words and not one integer, so the type behind that Id has to agree among these three.
Id EmitBallot(EmitContext&, Id) {
    NotImplemented("EmitBallot");
}

Id EmitBallotFindLsb(EmitContext&, Id) {
    NotImplemented("EmitBallotFindLsb");
}

Id EmitInverseBallot(EmitContext&, Id) {
    NotImplemented("EmitInverseBallot");
}

// Append and consume have the same signature and each return an Id, so the caller can use the
// result as an operand.
Id EmitDataAppend(EmitContext&, Id, Id) {
    NotImplemented("EmitDataAppend");
}

Id EmitDataConsume(EmitContext&, Id, Id) {
    NotImplemented("EmitDataConsume");
}

// Returns an Id and not a C++ bool, because the answer exists only when the shader runs.
Id EmitGroupAny(EmitContext&, Id) {
    NotImplemented("EmitGroupAny");
}

// Takes no operands and returns one Id, so a time value of more than 32 bits has to be carried in
// a single wide or composite value.
Id EmitMemtime(EmitContext&) {
    NotImplemented("EmitMemtime");
}

} // namespace Shader::Backend::SPIRV
