/*
 * Builds shader IR one instruction at a time inside a basic block. A caller chooses a block and an
 * insertion point, then passes the Values returned by earlier calls as operands of later ones,
 * which forms the data flow graph. Inst and Create at the end of the class do the work: a flags
 * record is reduced to a 32-bit word, the instruction is placed, and its address is wrapped in the
 * requested type. The emitter's only state is the public block and insertion point, which Create
 * leaves unchanged, so a caller can retarget it between calls.
 */
#pragma once

#include <cstring>
#include <span>
#include <type_traits>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/patch.h"
#include "shader_recompiler/ir/value.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

// The typed builder: every method checks its operands' types, picks an opcode and creates its
// instructions immediately before the insertion point, in call order. Nothing is folded.
class IREmitter {
public:
    // Leaves block null. Creating an instruction dereferences it, so both members must be assigned
    // first; immediates work without them.
    IREmitter() = default;
    // Inserting before end() appends, so this form continues a block after its existing
    // instructions.
    explicit IREmitter(Block& block_) : block{&block_}, insertion_point{block_.end()} {}
    // The iterator must belong to block_, since the two are used together on each insertion.
    // Pointing it at an existing instruction places new code directly ahead of that instruction,
    // which suits computing a replacement for it.
    explicit IREmitter(Block& block_, Block::iterator insertion_point_)
        : block{&block_}, insertion_point{insertion_point_} {}

    // Not owned: the block must outlive the emitter's use of it.
    Block* block{};
    // Stays on the same position while instructions are added. With the point at P, emitting A and
    // then B gives A, B, P. If the instruction at P is erased, this iterator must be set again
    // before the next call.
    Block::iterator insertion_point{};

    // Immediates create no instruction.
    [[nodiscard]] U1 Imm1(bool value) const;
    [[nodiscard]] U8 Imm8(u8 value) const;
    [[nodiscard]] U16 Imm16(u16 value) const;
    // The C++ argument type selects the overload. Imm32(1U) and Imm32(1) both give a U32, while
    // Imm32(1.0f) gives an F32; a double such as 1.0 is ambiguous and does not compile.
    [[nodiscard]] U32 Imm32(u32 value) const noexcept;
    [[nodiscard]] U32 Imm32(s32 value) const noexcept;
    [[nodiscard]] F32 Imm32(f32 value) const noexcept;
    // A plain int literal converts equally well to all three Imm64 overloads, so Imm64(0) is
    // ambiguous; cast the argument to the intended type.
    [[nodiscard]] U64 Imm64(u64 value) const noexcept;
    [[nodiscard]] U64 Imm64(s64 value) const noexcept;
    [[nodiscard]] F64 Imm64(f64 value) const noexcept;

    // Defined just for the pairs F32/U32 and F16/U16 in both directions, and for U1 to U32. The
    // template has no general body, so any other pair fails at link time instead of falling back
    // to a conversion. Use the Convert methods below when the numeric value has to be kept:
    // BitCast of 1.0f to U32 is 0x3F800000, not 1.
    template <typename Dest, typename Source>
    [[nodiscard]] Dest BitCast(const Source& value);

    U1 ConditionRef(const U1& value);
    void Prologue();
    void Epilogue();
    void Discard();
    // The condition is an IR value, evaluated when the shader runs; a C++ bool has to go through
    // Imm1.
    void Discard(const U1& cond);
    void Barrier();
    void WorkgroupMemoryBarrier();
    void DeviceMemoryBarrier();

    [[nodiscard]] U32 GetUserData(IR::ScalarReg reg);
    // T chooses how the 32 bits are seen, not what is read. U32 and F32 are the two supported
    // choices, and F32 costs an extra cast instruction.
    template <typename T = U32>
    [[nodiscard]] T GetScalarReg(IR::ScalarReg reg);
    template <typename T = U32>
    [[nodiscard]] T GetVectorReg(IR::VectorReg reg);
    // Accepts either 32-bit type, so callers need not cast floats themselves. The register keeps
    // no memory of which one was written.
    void SetScalarReg(IR::ScalarReg reg, const U32F32& value);
    void SetVectorReg(IR::VectorReg reg, const U32F32& value);

    // SCC and EXEC are single U1 values, whereas VCC is exposed as two 32-bit halves. Code that
    // needs VCC as a condition has to join the halves and extract a bit, as Condition does.
    [[nodiscard]] U1 GetScc();
    [[nodiscard]] U1 GetExec();
    [[nodiscard]] U32 GetVccLo();
    [[nodiscard]] U32 GetVccHi();
    [[nodiscard]] U32 GetM0();
    void SetScc(const U1& value);
    void SetExec(const U1& value);
    void SetVccLo(const U32& value);
    void SetVccHi(const U32& value);
    void SetM0(const U32& value);
    [[nodiscard]] U32 GetPcLo(const U32& pc);

    // Virtual registers hold an untyped Value, so nothing in the signatures stops a read from
    // expecting a different type than the last write supplied.
    [[nodiscard]] Value GetVirtualReg(IR::VirtualReg reg);
    void SetVirtualReg(IR::VirtualReg reg, const Value& value);
    [[nodiscard]] U1 GetGotoVariable(u32 id);
    void SetGotoVariable(u32 id, const U1& value);

    // May add several instructions per call. Asking twice for the same condition emits the reads
    // twice, so keep the returned U1 when it is needed again and the state has not changed.
    [[nodiscard]] U1 Condition(IR::Condition cond);

    // comp and index are C++ integers that become immediate operands, so both must be known while
    // the shader is being built.
    [[nodiscard]] F32 GetAttribute(IR::Attribute attribute, u32 comp = 0, u32 index = 0);
    [[nodiscard]] U1 GetAttributeU1(IR::Attribute attribute, u32 comp = 0);
    [[nodiscard]] U32 GetAttributeU32(IR::Attribute attribute, u32 comp = 0);
    void SetAttribute(IR::Attribute attribute, const F32& value, u32 comp = 0);
    // Unlike GetAttribute, the indices here are IR values and may be computed by the shader
    // itself. Constants have to be wrapped with Imm32.
    [[nodiscard]] F32 GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                              const U32& comp_index);
    // Takes no vertex index, while the matching read below does.
    void SetTcsGenericAttribute(const F32& value, const U32& attr_index, const U32& comp_index);
    [[nodiscard]] F32 ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                                   const U32& comp_index);
    [[nodiscard]] F32 GetPatch(IR::Patch patch);
    void SetPatch(IR::Patch patch, const F32& value);

    // Shared memory (LDS, or GDS when is_gds is set); addresses are byte addresses.
    [[nodiscard]] Value LoadShared(int bit_size, bool is_signed, const U32& offset,
                                   bool is_gds = false);
    // The signature does not tie bit_size to the type of value, so the caller must make the two
    // agree. The value comes before the offset here, whereas the atomics below take the address
    // first.
    void WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds = false);
    // One method serves both widths, with the runtime type of data telling 32 from 64 bits. is_gds
    // has no default for the atomics, so each caller states which memory is meant.
    [[nodiscard]] U32U64 SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds);
    // is_signed and is_gds are adjacent bools; swapping them compiles without complaint and
    // changes both the comparison and the memory addressed.
    [[nodiscard]] U32U64 SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                                          bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                                          bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds);
    // The new value comes first and the expected one second. Both have the same type, so the
    // compiler cannot catch a swap.
    [[nodiscard]] U32U64 SharedAtomicCmpSwap(const U32& address, const U32U64& value,
                                             const U32U64& cmp_value, bool is_gds);
    // With no data operand there is nothing to deduce the width from. It defaults to U32, and a
    // 64-bit counter needs the type spelled out as SharedAtomicInc<U64>.
    template <typename T = U32>
    [[nodiscard]] T SharedAtomicInc(const U32& address, bool is_gds);
    template <typename T = U32>
    [[nodiscard]] T SharedAtomicDec(const U32& address, bool is_gds);

    [[nodiscard]] U32 ReadConst(const Value& base, const U32& offset);
    // Of info, only the low 32 bits reach the new instruction. A pc or flatbuf_off_dw set by the
    // caller is dropped and has to be written to the instruction afterwards.
    [[nodiscard]] U32 ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info);

    [[nodiscard]] U8 LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info);
    [[nodiscard]] U16 LoadBufferU16(const Value& handle, const Value& address,
                                    BufferInstInfo info);
    // The result is a plain Value because its shape depends on num_dwords, which is a C++ int: the
    // size of a load cannot be decided by the running shader.
    [[nodiscard]] Value LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                                      BufferInstInfo info);
    [[nodiscard]] U64 LoadBufferU64(const Value& handle, const Value& address,
                                    BufferInstInfo info);
    [[nodiscard]] Value LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                                      BufferInstInfo info);
    [[nodiscard]] Value LoadBufferFormat(const Value& handle, const Value& address,
                                         BufferInstInfo info);
    void StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                       BufferInstInfo info);
    void StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                        BufferInstInfo info);
    // num_dwords and the shape of data are separate arguments, and the caller must keep them
    // consistent.
    void StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                        BufferInstInfo info);
    void StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                           BufferInstInfo info);

    // Marked nodiscard like the other buffer atomics, so a caller interested only in the memory
    // update has to drop the returned Value explicitly.
    [[nodiscard]] Value BufferAtomicIAdd(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicISub(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    // The sign matters because the bits alone do not settle the order: between 0xFFFFFFFF and 1,
    // the signed minimum is 0xFFFFFFFF (that is, -1) and the unsigned minimum is 1.
    [[nodiscard]] Value BufferAtomicIMin(const Value& handle, const Value& address,
                                         const Value& value, bool is_signed, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicIMax(const Value& handle, const Value& address,
                                         const Value& value, bool is_signed, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicFMin(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicFMax(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    // Takes no value operand, unlike ImageAtomicInc further down.
    [[nodiscard]] Value BufferAtomicInc(const Value& handle, const Value& address,
                                        BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicDec(const Value& handle, const Value& address,
                                        BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicAnd(const Value& handle, const Value& address,
                                        const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicOr(const Value& handle, const Value& address,
                                       const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicXor(const Value& handle, const Value& address,
                                        const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicSwap(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    // vdata is the value to store and cmp_value the one to compare with. Both are plain Values, so
    // their order is not checked by the compiler.
    [[nodiscard]] Value BufferAtomicCmpSwap(const Value& handle, const Value& address,
                                            const Value& vdata, const Value& cmp_value,
                                            BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicFCmpSwap(const Value& handle, const Value& address,
                                             const Value& vdata, const Value& cmp_value,
                                             BufferInstInfo info);

    // The offset is named in dwords, while the shared memory calls above take bytes: byte address
    // 16 corresponds to dword 4.
    [[nodiscard]] U32 DataAppend(const U32& gds_dw_offset);
    [[nodiscard]] U32 DataConsume(const U32& gds_dw_offset);

    [[nodiscard]] U32 LaneId();
    [[nodiscard]] U32 QuadBroadcast(const U32& value, const U32& index);
    [[nodiscard]] U32 Shuffle(const U32& value, const U32& index);
    [[nodiscard]] U32 ShuffleXor(const U32& value, const U32& mask);
    [[nodiscard]] U32 ReadFirstLane(const U32& value);
    [[nodiscard]] U32 ReadLane(const U32& value, const U32& lane);
    // The outcome is returned as a new value. The instruction that produced the first operand is
    // not altered, so later code must use the result to see the written lane.
    [[nodiscard]] U32 WriteLane(const U32& value, const U32& write_value, const U32& lane);
    // Goes from one bit per lane to a 64-bit mask with one bit for each lane; InverseBallot goes
    // the other way and yields the current lane's bit. With lanes 0 and 2 true, the mask is 0x5.
    [[nodiscard]] U64 Ballot(const U1& bit);
    [[nodiscard]] U32 BallotFindLsb(const U64& mask);
    [[nodiscard]] U1 InverseBallot(const U64& mask);

    // Composites, selection and packing.
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                           const Value& e4);
    // For element counts known only while building. The span is a view, so its storage has to stay
    // alive for the duration of the call.
    [[nodiscard]] Value CompositeConstruct(std::span<const Value> elements);
    // The element number is a C++ integer, which makes it fixed in the generated shader; a
    // shader-computed index cannot be passed.
    [[nodiscard]] Value CompositeExtract(const Value& vector, size_t element);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                         size_t comp1, size_t comp2, size_t comp3);
    [[nodiscard]] Value Select(const U1& condition, const Value& true_value,
                               const Value& false_value);

    // Element 0 supplies the low half: the pair (1, 2) packs to 0x0000000200000001. UnpackUint2x32
    // returns the halves in that same order, so the two are inverses.
    [[nodiscard]] U64 PackUint2x32(const Value& vector);
    [[nodiscard]] Value UnpackUint2x32(const U64& value);
    [[nodiscard]] F64 PackDouble2x32(const Value& vector);
    [[nodiscard]] Value UnpackDouble2x32(const F64& value);
    // number_format says how each component is encoded in its bits, so Pack and Unpack must be
    // given the same format for a value to survive the round trip. The format is fixed while
    // building.
    [[nodiscard]] U32 Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value);
    // Four components share the word, 2 + 10 + 10 + 10 = 32 bits, compared with three for
    // 10_11_11.
    [[nodiscard]] U32 Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value);

    // Floating point.
    [[nodiscard]] F32F64 FPAdd(const F32F64& a, const F32F64& b);
    // F32F64 means either width, decided by the operand's runtime type. Operands of one call must
    // share a width; a mix of F32 and F64 passes the C++ compiler and is a matter for
    // CheckSameType, so convert with FPConvert first.
    [[nodiscard]] F32F64 FPSub(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPMul(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPDiv(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPFma(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32F64 FPAbs(const F32F64& value);
    [[nodiscard]] F32F64 FPNeg(const F32F64& value);
    [[nodiscard]] F32F64 FPRecip(const F32F64& value);
    [[nodiscard]] F32F64 FPRecipSqrt(const F32F64& value);
    [[nodiscard]] F32F64 FPSaturate(const F32F64& value);
    [[nodiscard]] F32F64 FPClamp(const F32F64& value, const F32F64& min_value,
                                 const F32F64& max_value);
    [[nodiscard]] F32F64 FPRoundEven(const F32F64& value);
    [[nodiscard]] F32F64 FPFloor(const F32F64& value);
    [[nodiscard]] F32F64 FPCeil(const F32F64& value);
    [[nodiscard]] F32F64 FPTrunc(const F32F64& value);
    [[nodiscard]] F32F64 FPFract(const F32F64& value);
    [[nodiscard]] F32F64 FPFrexpSig(const F32F64& value);
    // Together with FPFrexpSig this splits a number as significand times a power of two: 8.0 is
    // 0.5 * 2^4. The exponent can be negative although the type is U32, so 0.25 = 0.5 * 2^-1 gives
    // 0xFFFFFFFF.
    [[nodiscard]] U32 FPFrexpExp(const F32F64& value);
    [[nodiscard]] F32F64 FPMax(const F32F64& lhs, const F32F64& rhs);
    [[nodiscard]] F32F64 FPMin(const F32F64& lhs, const F32F64& rhs);
    [[nodiscard]] F32F64 FPMinTri(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32F64 FPMaxTri(const F32F64& a, const F32F64& b, const F32F64& c);
    // The median is the middle of the three whatever their order: for 3, 1, 2 it is 2.
    [[nodiscard]] F32F64 FPMedTri(const F32F64& a, const F32F64& b, const F32F64& c);
    // From here to FPPow the operands are F32, with no F64 form; a double has to be narrowed with
    // FPConvert first.
    [[nodiscard]] F32 FPSin(const F32& value);
    [[nodiscard]] F32 FPCos(const F32& value);
    [[nodiscard]] F32 FPExp2(const F32& value);
    [[nodiscard]] F32 FPLog2(const F32& value);
    [[nodiscard]] F32 FPSqrt(const F32& value);
    // Scales by a power of two: 1.5 with exponent 3 gives 12. A negative exponent is passed as its
    // two's complement bits, for example Imm32(-1) to halve the value.
    [[nodiscard]] F32 FPLdexp(const F32& value, const U32& exp);
    [[nodiscard]] F32 FPPow(const F32& x, const F32& y);

    // ordered decides the result when an operand is NaN: an ordered comparison is then false and
    // an unordered one is true.
    [[nodiscard]] U1 FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    // Note the default here: comparing NaN with 1.0 gives false, the opposite of the C++ !=
    // operator. Pass ordered = false to get the C++ behaviour.
    [[nodiscard]] U1 FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs,
                                        bool ordered = true);
    [[nodiscard]] U1 FPIsNan(const F32F64& value);
    [[nodiscard]] U1 FPIsInf(const F32F64& value);
    [[nodiscard]] U1 FPCmpClass32(const F32& value, const U32& op);

    // Integer arithmetic, bit fields, logic and comparisons.
    [[nodiscard]] U32U64 IAdd(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 ISub(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 IMul(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 INeg(const U32U64& value);
    // Returns the upper 32 bits of the 64-bit product, which depend on the sign mode: 0x80000000
    // times 2 gives 1 unsigned and 0xFFFFFFFF signed. IMul needs no such flag because the low bits
    // are the same in both modes.
    [[nodiscard]] U32 IMulHi(const U32& a, const U32& b, bool is_signed = false);
    // Unsigned unless asked otherwise: 0xFFFFFFFE divided by 2 is 0x7FFFFFFF by default and
    // 0xFFFFFFFF (-1) when signed.
    [[nodiscard]] U32 IDiv(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32 IMod(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32 IAbs(const U32& value);
    // The shift amount is a U32 even when the base is 64 bits wide.
    [[nodiscard]] U32U64 ShiftLeftLogical(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 ShiftRightLogical(const U32U64& base, const U32& shift);
    // Fills with copies of the sign bit: 0x80000000 shifted by 4 gives 0xF8000000, where the
    // logical shift gives 0x08000000.
    [[nodiscard]] U32U64 ShiftRightArithmetic(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 BitwiseAnd(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseOr(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseXor(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseNot(const U32U64& value);
    // Replaces count bits of base, starting at offset, with the low bits of insert. Base
    // 0xFFFFFFFF, insert 0, offset 8 and count 8 give 0xFFFF00FF.
    [[nodiscard]] U32U64 BitFieldInsert(const U32U64& base, const U32U64& insert,
                                        const U32& offset, const U32& count);
    // is_signed extends the field's top bit: offset 12 and count 4 on 0xF000 give 0xF unsigned and
    // 0xFFFFFFFF signed.
    [[nodiscard]] U32 BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                                      bool is_signed = false);
    [[nodiscard]] U32 BitReverse(const U32& value);
    [[nodiscard]] U32 BitCount(const U32U64& value);
    // hi is a C++ bool naming which 32-bit half of a lane mask value stands for. A count over 64
    // lanes takes two calls, with the first result passed as the addend of the second.
    [[nodiscard]] U32 MaskedBitCount(const U32& value, const U32& addend, bool hi);
    [[nodiscard]] U32 FindSMsb(const U32& value);
    [[nodiscard]] U32 FindUMsb(const U32U64& value);
    [[nodiscard]] U32 FindILsb(const U32U64& value);
    [[nodiscard]] U32 SMin(const U32& a, const U32& b);
    [[nodiscard]] U32 UMin(const U32& a, const U32& b);
    [[nodiscard]] U32 IMin(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 SMax(const U32& a, const U32& b);
    [[nodiscard]] U32 UMax(const U32& a, const U32& b);
    [[nodiscard]] U32 IMax(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 SMinTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMinTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SMaxTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMaxTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SMedTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMedTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    // min and max are signed bounds and min must not exceed max, otherwise no value can satisfy
    // both.
    [[nodiscard]] U32 SClamp(const U32& value, const U32& min, const U32& max);

    // Signedness has no default in the ordering comparisons because it changes the answer:
    // 0xFFFFFFFF < 0 is true when signed and false when unsigned. Equality below needs no flag, as
    // it compares bits.
    [[nodiscard]] U1 ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 IEqual(const U32U64& lhs, const U32U64& rhs);
    [[nodiscard]] U1 INotEqual(const U32U64& lhs, const U32U64& rhs);

    // There is no short circuit as with the C++ operators: both operands are instructions emitted
    // before this call, so the code that computes them is not skipped.
    [[nodiscard]] U1 LogicalOr(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalAnd(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalXor(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalNot(const U1& value);

    // Conversions.
    [[nodiscard]] U32U64 ConvertFToS(size_t bitsize, const F32F64& value);
    // bitsize is the width of the integer result, chosen by the caller independently of the width
    // of the float operand.
    [[nodiscard]] U32U64 ConvertFToU(size_t bitsize, const F32F64& value);
    // The source is a plain Value, so its width is stated separately and must match it.
    // ConvertSToF and ConvertUToF differ for a set top bit: 0xFFFFFFFF becomes -1.0 through the
    // first and about 4294967296.0 through the second as F32.
    [[nodiscard]] F32F64 ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    [[nodiscard]] F32F64 ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    // Widening fills with zeros here and with the sign bit in SConvert: the U8 value 0x80 becomes
    // 0x00000080 or 0xFFFFFF80 at 32 bits.
    [[nodiscard]] U8U16U32U64 UConvert(size_t result_bitsize, const U8U16U32U64& value);
    [[nodiscard]] U8U16U32U64 SConvert(size_t result_bitsize, const U8U16U32U64& value);
    [[nodiscard]] F16F32F64 FPConvert(size_t result_bitsize, const F16F32F64& value);

    // Images: every operation but ImageHandle carries its TextureInstInfo as the flags word.
    [[nodiscard]] Value ImageHandle(const Value& tsharp_low, const Value& tsharp_high);
    // The one image call that takes the image and sampler handles separately, with the address as
    // four generic operands. The calls below take one handle and name the coordinates, bias,
    // offset and other parts individually.
    [[nodiscard]] Value ImageSampleRaw(const Value& image_handle, const Value& sampler_handle,
                                       const Value& address1, const Value& address2,
                                       const Value& address3, const Value& address4,
                                       TextureInstInfo info);
    // No parameter is optional, so a bias and an offset are passed even when has_bias or
    // has_offset is clear in info.
    [[nodiscard]] Value ImageSampleImplicitLod(const Value& handle, const Value& coords,
                                               const F32& bias, const Value& offset,
                                               TextureInstInfo info);
    [[nodiscard]] Value ImageSampleExplicitLod(const Value& handle, const Value& coords,
                                               const F32& lod, const Value& offset,
                                               TextureInstInfo info);
    // dref and bias are both F32 and adjacent, so exchanging them goes unnoticed by the compiler.
    // The same holds for dref and lod in the next method.
    [[nodiscard]] Value ImageSampleDrefImplicitLod(const Value& handle, const Value& coords,
                                                   const F32& dref, const F32& bias,
                                                   const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageSampleDrefExplicitLod(const Value& handle, const Value& coords,
                                                   const F32& dref, const F32& lod,
                                                   const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageGather(const Value& handle, const Value& coords, const Value& offset,
                                    TextureInstInfo info);
    // Here offset precedes dref, the reverse of the sampling methods above.
    [[nodiscard]] Value ImageGatherDref(const Value& handle, const Value& coords,
                                        const Value& offset, const F32& dref,
                                        TextureInstInfo info);
    // skip_mips is an IR value, not a C++ bool, so a constant has to be passed through Imm1.
    [[nodiscard]] Value ImageQueryDimension(const Value& handle, const U32& lod,
                                            const U1& skip_mips, TextureInstInfo info);
    [[nodiscard]] Value ImageQueryLod(const Value& handle, const Value& coords,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageGradient(const Value& handle, const Value& coords,
                                      const Value& derivatives_dx, const Value& derivatives_dy,
                                      const Value& offset, const F32& lod_clamp,
                                      TextureInstInfo info);
    // lod is an integer U32, unlike the F32 level of the explicit sampling calls.
    [[nodiscard]] Value ImageRead(const Value& handle, const Value& coords, const U32& lod,
                                  const U32& multisampling, TextureInstInfo info);
    void ImageWrite(const Value& handle, const Value& coords, const U32& lod,
                    const U32& multisampling, const Value& color, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicIAdd(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicSMin(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicUMin(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    // Takes the sign as an argument, where ImageAtomicSMin and ImageAtomicUMin carry it in their
    // names.
    [[nodiscard]] Value ImageAtomicIMin(const Value& handle, const Value& coords,
                                        const Value& value, bool is_signed, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicSMax(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicUMax(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicIMax(const Value& handle, const Value& coords,
                                        const Value& value, bool is_signed, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicFMax(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicFMin(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicInc(const Value& handle, const Value& coords,
                                       const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicDec(const Value& handle, const Value& coords,
                                       const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicAnd(const Value& handle, const Value& coords,
                                       const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicOr(const Value& handle, const Value& coords, const Value& value,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicXor(const Value& handle, const Value& coords,
                                       const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicExchange(const Value& handle, const Value& coords,
                                            const Value& value, TextureInstInfo info);
    // As in the shared memory form, the replacement comes before the value compared against.
    [[nodiscard]] Value ImageAtomicCmpSwap(const Value& handle, const Value& coords,
                                           const Value& value, const Value& cmp_value,
                                           TextureInstInfo info);

    // These four take the same direction vector as separate components. Pass identical x, y and z
    // to all of them, or the face and its coordinates will not belong together.
    [[nodiscard]] F32 CubeFaceIndex(const Value& x, const Value& y, const Value& z);
    [[nodiscard]] F32 CubeFaceCoordS(const Value& x, const Value& y, const Value& z);
    [[nodiscard]] F32 CubeFaceCoordT(const Value& x, const Value& y, const Value& z);
    [[nodiscard]] F32 CubeFaceMajorAxis(const Value& x, const Value& y, const Value& z);

    void EmitVertex();
    void EmitPrimitive();
    [[nodiscard]] U64 Memtime();

    // A flags record handed to instruction creation; stored as 32 bits.
    template <typename T>
    struct Flags {
        // Wrapping the record in its own type lets Inst tell flags from an operand. The
        // constructor is explicit, so a bare value cannot turn into flags by accident.
        explicit Flags(T proxy_) : proxy{proxy_} {}
        T proxy;
    };

    // The generic creator: arguments in the opcode table's order, before the insertion point.
    template <typename T = Value, typename... Args>
    T Inst(Opcode op, Args... args) {
        // Instructions created without a flags record get a flags word of 0.
        return Create<T>(op, 0, args...);
    }

    // Chosen over the overload above when the first argument after the opcode is a Flags, because
    // this template is the more specialised match. Flags must therefore come directly after the
    // opcode, ahead of the operands.
    template <typename T = Value, typename FlagsType, typename... Args>
    T Inst(Opcode op, Flags<FlagsType> flags, Args... args) {
        return Create<T>(op, FlagsWord(flags.proxy), args...);
    }

private:
    template <typename FlagsType>
    static u32 FlagsWord(const FlagsType& value) {
        // A bool is one byte, so it would fail the size check below; it is widened to exactly 0 or
        // 1.
        if constexpr (std::is_same_v<FlagsType, bool>) {
            return value ? 1U : 0U;
        } else if constexpr (std::is_same_v<FlagsType, BufferInstInfo>) {
            // The cast keeps bits 0 to 31. With index_enable = 1, inst_offset = 16 and pc = 5, the
            // low half is 1 | (16 << 2) = 0x41 and is stored, while pc starts at bit 32 and is
            // lost.
            return static_cast<u32>(value.raw);
        } else {
            // Any other record must be exactly 32 bits, as TextureInstInfo is. A new flags type
            // that is larger fails to compile here instead of losing fields silently, and then
            // needs a branch of its own.
            static_assert(sizeof(FlagsType) == sizeof(u32));
            u32 word;
            // Copies the object's bytes, which works for enums, floats and bit-field unions alike
            // without breaking the aliasing rules.
            std::memcpy(&word, &value, sizeof(word));
            return word;
        }
    }

    template <typename T, typename... Args>
    T Create(Opcode op, u32 flags, Args... args) {
        // Each argument is wrapped in a Value, so registers, attributes and immediates travel the
        // same way as instruction results. Their order is passed through unchanged.
        // insertion_point is not reassigned, which keeps successive instructions in call order.
        const auto it = block->PrependNewInst(insertion_point, op, {Value{args}...}, flags);
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            // The result holds the address of the instruction, not a copy of it, so it must not be
            // used after that instruction has been destroyed.
            return T{Value{&*it}};
        }
    }
};

// An operand type the calling builder method does not handle.
[[noreturn]] void ThrowInvalidType(Type type, const char* function, int line);

// Operands that one builder method combines must share a type.
void CheckSameType(const Value& a, const Value& b);
// For three-operand methods such as FPFma or the Tri forms, where each operand has to agree with
// the other two.
void CheckSameType(const Value& a, const Value& b, const Value& c);

} // namespace Shader::IR
