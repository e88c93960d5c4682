/*
 * Turns a stream of 32-bit GCN shader words into GcnInst records, one per call of
 * decodeInstruction. The first word is peeked to find the encoding from its fixed high bits, then
 * one or two words go to the decoder for that encoding, which fills in the opcode, operands and
 * control bits. updateInstructionMeta adds class, types and source count from the format tables,
 * and a 32-bit form may then pull a further dword for a literal, SDWA or DPP. The filling steps
 * share m_instruction, which points at the record being built, so they work only inside a
 * decodeInstruction call. The slice ends up at the next instruction.
 */
#include <array>
#include <string_view>
#include <utility>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {

namespace {

// Extracts count bits starting at bit first. The count must stay below 64, since shifting a u64 by
// its full width is undefined.
constexpr u64 Bits(u64 value, u32 first, u32 count) {
    return (value >> first) & ((u64{1} << count) - 1);
}

// One row of the table below: a word belongs to the encoding when its bits under the mask equal
// the enumerator's value.
struct EncodingPattern {
    u32 mask;
    InstEncoding encoding;
};

// Tried from the most specific fixed-bit pattern to the least; the first match wins.
constexpr std::array<EncodingPattern, 17> kEncodingPatterns{{
    {0xFF800000, InstEncoding::SOP1},
    {0xFF800000, InstEncoding::SOPP},
    {0xFF800000, InstEncoding::SOPC},
    {0xFE000000, InstEncoding::VOP1},
    {0xFE000000, InstEncoding::VOPC},
    {0xFC000000, InstEncoding::VOP3},
    {0xFC000000, InstEncoding::EXP},
    {0xFC000000, InstEncoding::VOP3P},
    {0xFC000000, InstEncoding::VINTRP},
    {0xFC000000, InstEncoding::DS},
    {0xFC000000, InstEncoding::MUBUF},
    {0xFC000000, InstEncoding::MTBUF},
    {0xFC000000, InstEncoding::MIMG},
    {0xF8000000, InstEncoding::SMRD},
    {0xF0000000, InstEncoding::SOPK},
    {0xC0000000, InstEncoding::SOP2},
    {0x80000000, InstEncoding::VOP2},
}};

// Sample and gather names spell their modifiers as suffixes; the set of each opcode is read off
// its name so the list of names stays the only source.
constexpr u32 ModifiersFromName(std::string_view name) {
    constexpr std::string_view kPrefixes[] = {"IMAGE_SAMPLE", "IMAGE_GATHER4"};
    constexpr std::pair<std::string_view, MimgModifier> kSuffixes[] = {
        {"CL", MimgModifier::LodClamp}, {"D", MimgModifier::Derivative},
        {"CD", MimgModifier::CoarseDerivative}, {"L", MimgModifier::Lod},
        {"B", MimgModifier::LodBias}, {"LZ", MimgModifier::Level0},
        {"C", MimgModifier::Pcf}, {"O", MimgModifier::Offset},
    };
    for (const std::string_view prefix : kPrefixes) {
        if (!name.starts_with(prefix)) {
            continue;
        }
        u32 mods = 0;
        // What is left after the prefix is empty or starts with an underscore. For
        // IMAGE_SAMPLE_C_LZ_O it is "_C_LZ_O", which the loop splits into C, LZ and O.
        std::string_view rest = name.substr(prefix.size());
        while (!rest.empty()) {
            rest.remove_prefix(1); // '_'
            const auto next = rest.find('_');
            const std::string_view token = rest.substr(0, next);
            // Keeps the underscore at the front of the remainder, because the next round drops one
            // character before it reads a token. Without another underscore the remainder becomes
            // empty and the loop ends.
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
            for (const auto& [suffix, modifier] : kSuffixes) {
                // Whole tokens are compared, so CL and CD are not mistaken for C. A token outside
                // the list adds no bit.
                if (token == suffix) {
                    // The enumerator's value is a bit position, not a mask. The table below stores
                    // the result in a u8, so positions have to stay under 8.
                    mods |= 1u << static_cast<u32>(modifier);
                }
            }
        }
        return mods;
    }
    return 0;
}

constexpr u32 kFirstModifierLocal = 33;  // IMAGE_SAMPLE_CL
constexpr u32 kLastModifierLocal = 111;  // IMAGE_SAMPLE_C_CD_CL_O

// Built at compile time and indexed by the opcode's number within MIMG minus kFirstModifierLocal.
constexpr auto kMimgModifiers = [] {
    std::array<u8, kLastModifierLocal - kFirstModifierLocal + 1> table{};
    // Slots that no opcode fills keep number 0, which the range check below rejects. Running past
    // 256 entries would stop the build, since constant evaluation does not allow an out-of-bounds
    // write.
    constexpr std::array<std::pair<u32, std::string_view>, 256> names = [] {
        std::array<std::pair<u32, std::string_view>, 256> list{};
        std::size_t n = 0;
// Expands each row of the opcode list into a conditional append, so rows of other encodings add
// nothing.
#define GCN_OP(enc, local, name, ...)                                                              \
    if (OP_MAP_##enc == OP_MAP_MIMG) {                                                             \
        list[n++] = {local, #name};                                                                \
    }
#include "shader_recompiler/frontend/opcodes.inc"
        return list;
    }();
    for (const auto& [local, name] : names) {
        if (local >= kFirstModifierLocal && local <= kLastModifierLocal) {
            table[local - kFirstModifierLocal] = static_cast<u8>(ModifiersFromName(name));
        }
    }
    return table;
}();
// Local numbers 33 to 111 inclusive make 79 entries; moving either bound means changing this
// number too.
static_assert(kMimgModifiers.size() == 79);

// Splits a source code into its kind and number. Codes from 256 up name vector registers and are
// rebased, so 261 becomes VectorGPR 5; lower codes are kept as they are. A caller passing an 8-bit
// field can therefore never get a vector register from here.
void MapSource(InstOperand& operand, u32 code) {
    operand.field = GcnDecodeContext::getOperandField(code);
    operand.code = code >= 256 ? code - 256 : code;
}

// Codes 0 to 103 are general scalar registers. Above that the code itself serves as the field
// value, so special registers keep their identity in both field and code.
void MapScalarDestination(InstOperand& operand, u32 code) {
    operand.field = code > 103 ? static_cast<OperandField>(code) : OperandField::ScalarGPR;
    operand.code = code;
}

void SetVgpr(InstOperand& operand, u32 code) {
    operand.field = OperandField::VectorGPR;
    operand.code = code;
}

void SetSgpr(InstOperand& operand, u32 code) {
    operand.field = OperandField::ScalarGPR;
    operand.code = code;
}

// VCC as an implicit destination is the whole 64-bit lane mask.
void SetVcc(InstOperand& operand) {
    operand.field = OperandField::VccLo;
    operand.type = ScalarType::Uint64;
    operand.code = static_cast<u32>(OperandField::VccLo);
}

constexpr float OutputMultiplier(u32 omod) {
    constexpr float kValues[] = {0.0f, 2.0f, 4.0f, 0.5f};
    // The mask keeps the index inside the table: selector 1 gives 2.0, 2 gives 4.0 and 3 gives
    // 0.5. Selector 0 yields 0.0f, not 1.0f, so the value cannot be multiplied in without checking
    // for it.
    return kValues[omod & 3];
}

} // Anonymous namespace

// Reads the current word without moving on, which lets decodeInstruction choose the encoding
// before it knows how many words to take.
u32 GcnCodeSlice::peekU32() const {
    ASSERT_MSG(!atEnd(), "instruction runs past the end of the code");
    return *m_ptr;
}

u32 GcnCodeSlice::readU32() {
    const u32 word = peekU32();
    ++m_ptr;
    return word;
}

u64 GcnCodeSlice::readU64() {
    // Both words are checked before either is read, so a 64-bit instruction cut off by the end of
    // the code stops here. The message reads the first word only if there is one.
    ASSERT_MSG(remaining() >= 2, "instruction runs past the end of the code: {:#x}",
               remaining() > 0 ? *m_ptr : 0u);
    const u64 low = m_ptr[0];
    const u64 high = m_ptr[1];
    m_ptr += 2;
    // The word that comes first in the stream is the low half, so bit 32 of the result is bit 0 of
    // the second word.
    return low | (high << 32);
}

// Several patterns can fit one token, so the table's order decides. 0xBEEB03FF masked with
// 0xFF800000 is 0xBE800000, the SOP1 pattern, yet its top bits also fit the shorter SOPK and SOP2
// patterns, which are tried later.
InstEncoding GetInstructionEncoding(u32 token) {
    for (const auto& [mask, encoding] : kEncodingPatterns) {
        if ((token & mask) == static_cast<u32>(encoding)) {
            return encoding;
        }
    }
    return InstEncoding::ILLEGAL;
}

// Lengths are in bytes and leave out any trailing literal, SDWA or DPP dword; those are added to
// inst.length when they are read. Zero means the encoding is not known.
u32 getEncodingLength(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP1:
    case InstEncoding::SOPP:
    case InstEncoding::SOPC:
    case InstEncoding::SOPK:
    case InstEncoding::SOP2:
    case InstEncoding::VOP1:
    case InstEncoding::VOPC:
    case InstEncoding::VOP2:
    case InstEncoding::SMRD:
    case InstEncoding::VINTRP:
        return 4;
    case InstEncoding::VOP3:
    case InstEncoding::VOP3P:
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
    case InstEncoding::MIMG:
    case InstEncoding::DS:
    case InstEncoding::EXP:
        return 8;
    default:
        return 0;
    }
}

// Gives the base value at which an encoding's opcodes start in the shared Opcode numbering. The
// decoders add the same bases to the raw opcode field.
u32 getOpMapOffset(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP1:
        return OP_MAP_SOP1;
    case InstEncoding::SOPP:
        return OP_MAP_SOPP;
    case InstEncoding::SOPC:
        return OP_MAP_SOPC;
    case InstEncoding::VOP1:
        return OP_MAP_VOP1;
    case InstEncoding::VOPC:
        return OP_MAP_VOPC;
    case InstEncoding::VOP3:
        return OP_MAP_VOP3;
    case InstEncoding::EXP:
        return OP_MAP_EXP;
    case InstEncoding::VOP3P:
        return OP_MAP_VOP3P;
    case InstEncoding::VINTRP:
        return OP_MAP_VINTRP;
    case InstEncoding::DS:
        return OP_MAP_DS;
    case InstEncoding::MUBUF:
        return OP_MAP_MUBUF;
    case InstEncoding::MTBUF:
        return OP_MAP_MTBUF;
    case InstEncoding::MIMG:
        return OP_MAP_MIMG;
    case InstEncoding::SMRD:
        return OP_MAP_SMRD;
    case InstEncoding::SOPK:
        return OP_MAP_SOPK;
    case InstEncoding::SOP2:
        return OP_MAP_SOP2;
    case InstEncoding::VOP2:
        return OP_MAP_VOP2;
    default:
        UNREACHABLE();
    }
}

// Converts an opcode back to its number inside its encoding, which is how the format tables are
// indexed. VOP3 has no single base to subtract: decodeInstructionVOP3 goes through
// OpcodeOfVop3Local, and this takes the way back.
u32 mapEncodingOp(InstEncoding encoding, Opcode opcode) {
    if (encoding == InstEncoding::VOP3) {
        return Vop3LocalOf(static_cast<u32>(opcode));
    }
    return static_cast<u32>(opcode) - getOpMapOffset(encoding);
}

// Names the opcodes that are followed by a literal dword even though none of their source fields
// says so.
bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode) {
    switch (encoding) {
    case InstEncoding::VOP2:
        return opcode == Opcode::V_MADMK_F32 || opcode == Opcode::V_MADAK_F32;
    case InstEncoding::SOPK:
        return opcode == Opcode::S_SETREG_IMM32_B32;
    default:
        return false;
    }
}

// Sorts a 9-bit source code into a field. Ranges that hold many values collapse to one enumerator:
// 129 to 192 are the integers 1 to 64, and 193 to 208 are -1 to -16. Codes outside the ranges,
// such as those for zero, a literal, SDWA or DPP, are their own enumerator values.
OperandField GcnDecodeContext::getOperandField(u32 code) {
    if (code <= 103) {
        return OperandField::ScalarGPR;
    }
    if (code >= 129 && code <= 192) {
        return OperandField::SignedConstIntPos;
    }
    if (code >= 193 && code <= 208) {
        return OperandField::SignedConstIntNeg;
    }
    if (code >= 256 && code <= 511) {
        return OperandField::VectorGPR;
    }
    return static_cast<OperandField>(code);
}

u32 GcnDecodeContext::getMimgModifier(Opcode opcode) {
    const u32 op = static_cast<u32>(opcode);
    // Image opcodes outside the table, and opcodes of other encodings, have no modifiers. The
    // check also keeps the unsigned subtraction below from wrapping.
    if (op < OP_MAP_MIMG + kFirstModifierLocal || op > OP_MAP_MIMG + kLastModifierLocal) {
        return 0;
    }
    return kMimgModifiers[op - OP_MAP_MIMG - kFirstModifierLocal];
}

GcnInst GcnDecodeContext::decodeInstruction(GcnCodeSlice& code) {
    const u32 token = code.peekU32();
    const InstEncoding encoding = GetInstructionEncoding(token);
    ASSERT_MSG(encoding != InstEncoding::ILLEGAL, "illegal encoding: {:#x}", token);

    // Decoded in place, in the object returned.
    GcnInst inst{};
    // The helpers write through this pointer, so one decoder object can work on just one
    // instruction at a time.
    m_instruction = &inst;
    if (getEncodingLength(encoding) == 4) {
        decodeInstruction32(encoding, code);
        // Has to follow the opcode decode, which the format lookup needs, and come before the
        // literal step, which uses src_count to find a free slot.
        updateInstructionMeta(encoding);
        decodeLiteralConstant(encoding, code);
        // Each of these trailing steps acts on a marker in the operands. SDWA overwrites the
        // marker in src[0] when it is valid, so the DPP step then finds nothing to do.
        decodeSubDwordAddressing(encoding, code);
        decodeDataParallelPrimitive(encoding, code);
    } else {
        decodeInstruction64(encoding, code);
        updateInstructionMeta(encoding);
    }
    // Runs last because it overrides types that updateInstructionMeta has just taken from the
    // table.
    repairOperandType();
    // The record is a local variable, so the pointer must not outlive this call.
    m_instruction = nullptr;
    return inst;
}

void GcnDecodeContext::decodeInstruction32(InstEncoding encoding, GcnCodeSlice& code) {
    const u32 word = code.readU32();
    // The whole word is stored first so that control fields can be read straight from it. SOPK and
    // SOPP later narrow it to their 16-bit immediate.
    m_instruction->control.raw = word;
    switch (encoding) {
    case InstEncoding::SOP1:
        return decodeInstructionSOP1(word);
    case InstEncoding::SOPP:
        return decodeInstructionSOPP(word);
    case InstEncoding::SOPC:
        return decodeInstructionSOPC(word);
    case InstEncoding::SOPK:
        return decodeInstructionSOPK(word);
    case InstEncoding::SOP2:
        return decodeInstructionSOP2(word);
    case InstEncoding::VOP1:
        return decodeInstructionVOP1(word);
    case InstEncoding::VOPC:
        return decodeInstructionVOPC(word);
    case InstEncoding::VOP2:
        return decodeInstructionVOP2(word);
    case InstEncoding::SMRD:
        return decodeInstructionSMRD(word);
    case InstEncoding::VINTRP:
        return decodeInstructionVINTRP(word);
    default:
        UNREACHABLE();
    }
}

void GcnDecodeContext::decodeInstruction64(InstEncoding encoding, GcnCodeSlice& code) {
    const u64 word = code.readU64();
    // Stored before the dispatch because decoders such as DS and MUBUF then write derived values
    // into control, which a later store would overwrite.
    m_instruction->control.raw = word;
    switch (encoding) {
    case InstEncoding::VOP3:
        return decodeInstructionVOP3(word);
    case InstEncoding::VOP3P:
        return decodeInstructionVOP3P(word);
    case InstEncoding::MUBUF:
        return decodeInstructionMUBUF(word);
    case InstEncoding::MTBUF:
        return decodeInstructionMTBUF(word);
    case InstEncoding::MIMG:
        return decodeInstructionMIMG(word);
    case InstEncoding::DS:
        return decodeInstructionDS(word);
    case InstEncoding::EXP:
        return decodeInstructionEXP(word);
    default:
        UNREACHABLE();
    }
}

void GcnDecodeContext::updateInstructionMeta(InstEncoding encoding) {
    GcnInst& inst = *m_instruction;
    const InstFormat format =
        InstructionFormat(encoding, mapEncodingOp(encoding, inst.opcode));
    // A missing table row stops decoding here, before its class or types are copied into the
    // record.
    ASSERT_MSG(format.IsComplete(),
               "Instruction format table incomplete for opcode {} ({}, encoding = 0x{:x})",
               GetOpcodeName(inst.opcode), static_cast<u32>(inst.opcode),
               static_cast<u32>(encoding));

    inst.inst_class = format.inst_class;
    inst.category = format.inst_category;
    inst.encoding = encoding;
    inst.length = getEncodingLength(encoding);
    inst.src_count = format.src_count;
    for (u32 i = 0; i < inst.src_count && i < inst.src.size(); ++i) {
        // Only untyped operands take the table's type, so a type set by a decoder, such as the
        // Uint32 on a scalar offset in SMRD, survives.
        if (inst.src[i].type == ScalarType::Undefined) {
            inst.src[i].type = format.src_type;
        }
    }
    if (inst.dst_count == 2 && inst.dst[1].type == ScalarType::Undefined) {
        // A second destination is a lane mask, one bit per lane over 64 bits, so it does not take
        // the type of the main result.
        inst.dst[1].type = ScalarType::Uint64;
    }
    if ((inst.dst_count == 1 || inst.dst_count == 2) &&
        inst.dst[0].type == ScalarType::Undefined) {
        inst.dst[0].type = format.dst_type;
    }
}

void GcnDecodeContext::decodeLiteralConstant(InstEncoding encoding, GcnCodeSlice& code) {
    GcnInst& inst = *m_instruction;
    if (HasAdditionalLiteral(encoding, inst.opcode)) {
        // The literal goes right after the sources the table counts. With a src_count of 2 it
        // lands in src[2] and the count becomes 3.
        const u32 index = inst.src_count;
        ASSERT(index < inst.src.size());
        const InstFormat format =
            InstructionFormat(encoding, mapEncodingOp(encoding, inst.opcode));
        InstOperand& literal = inst.src[index];
        literal.field = OperandField::LiteralConst;
        literal.type = format.src_type;
        literal.code = code.readU32();
        ++inst.src_count;
        inst.length += 4;
        // Returning matters: the new operand is itself marked LiteralConst, so the scan below
        // would match it and consume another dword.
        return;
    }
    for (InstOperand& operand : inst.src) {
        if (operand.field == OperandField::LiteralConst) {
            // Replaces the marker code with the actual value, which is what IntegerValue in the
            // copy shader parser reads.
            operand.code = code.readU32();
            inst.length += 4;
            return;
        }
    }
}

void GcnDecodeContext::decodeSubDwordAddressing(InstEncoding encoding, GcnCodeSlice& code) {
    GcnInst& inst = *m_instruction;
    if (inst.src[0].field != OperandField::Sdwa) {
        return;
    }
    // The dword is consumed before the encoding is checked, so the next instruction still starts
    // at the right word after an illegal use.
    const u32 sdwa = code.readU32();
    inst.length += 4;
    if (encoding != InstEncoding::VOP1 && encoding != InstEncoding::VOP2 &&
        encoding != InstEncoding::VOPC) {
        LOG_WARNING(Render_Recompiler, "illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
        return;
    }

    InstOperand& src0 = inst.src[0];
    const u32 src0_code = static_cast<u32>(Bits(sdwa, 0, 8));
    // The real first source is held in the extra dword, since the base word's field was taken by
    // the marker. Bit 23 set means a scalar source, clear means a vector register.
    if (Bits(sdwa, 23, 1)) {
        MapSource(src0, src0_code);
    } else {
        SetVgpr(src0, src0_code);
    }
    src0.sdwa_sel = static_cast<SdwaSelector>(Bits(sdwa, 16, 3));
    src0.input_modifier.sext = Bits(sdwa, 19, 1);
    src0.input_modifier.neg = Bits(sdwa, 20, 1);
    src0.input_modifier.abs = Bits(sdwa, 21, 1);

    InstOperand& src1 = inst.src[1];
    // The second source keeps the register number from the base word; bit 31 decides whether that
    // number is read as a scalar code or as a vector register.
    if (Bits(sdwa, 31, 1)) {
        src1.field = getOperandField(src1.code);
    } else {
        src1.field = OperandField::VectorGPR;
    }
    src1.sdwa_sel = static_cast<SdwaSelector>(Bits(sdwa, 24, 3));
    src1.input_modifier.sext = Bits(sdwa, 27, 1);
    src1.input_modifier.neg = Bits(sdwa, 28, 1);
    src1.input_modifier.abs = Bits(sdwa, 29, 1);

    InstOperand& dst0 = inst.dst[0];
    if (encoding == InstEncoding::VOPC) {
        dst0.field = Bits(sdwa, 15, 1) ? OperandField::ScalarGPR : OperandField::VccLo;
        dst0.code = static_cast<u32>(Bits(sdwa, 8, 7));
        return;
    }
    // For VOP1 and VOP2, bits 8 to 15 say which part of the destination is written, what happens
    // to the rest of it, and how the result is clamped and scaled.
    dst0.sdwa_sel = static_cast<SdwaSelector>(Bits(sdwa, 8, 3));
    dst0.sdwa_dst = static_cast<SdwaDstUnused>(Bits(sdwa, 11, 2));
    dst0.output_modifier.clamp = Bits(sdwa, 13, 1);
    dst0.output_modifier.multiplier = OutputMultiplier(static_cast<u32>(Bits(sdwa, 14, 2)));
}

void GcnDecodeContext::decodeDataParallelPrimitive(InstEncoding, GcnCodeSlice& code) {
    GcnInst& inst = *m_instruction;
    if (inst.src[0].field != OperandField::Dpp) {
        return;
    }
    const u32 dpp = code.readU32();
    inst.length += 4;

    InstOperand& src0 = inst.src[0];
    // Puts the real vector register back in place of the DPP marker that filled the base word's
    // source field.
    SetVgpr(src0, static_cast<u32>(Bits(dpp, 0, 8)));
    src0.input_modifier.neg = Bits(dpp, 20, 1);
    src0.input_modifier.abs = Bits(dpp, 21, 1);
    inst.src[1].input_modifier.neg = Bits(dpp, 22, 1);
    inst.src[1].input_modifier.abs = Bits(dpp, 23, 1);

    // A 9-bit control packs the operation and its amount together. The row shifts and the rotate
    // keep the amount in the low four bits, so 0x103 is a left shift by 3. Amounts of zero, 0x100,
    // 0x110 and 0x120, match no branch and count as malformed.
    const u32 ctrl = static_cast<u32>(Bits(dpp, 8, 9));
    DppOperation op{};
    if (ctrl <= 0x0FF) {
        op.op = DppCtrl::DppQuadPerm;
        // For a quad permute the whole byte is kept; it holds four 2-bit lane selectors.
        op.value = static_cast<u16>(ctrl);
    } else if (ctrl >= 0x101 && ctrl <= 0x10F) {
        op.op = DppCtrl::DppRowShl;
        op.value = static_cast<u16>(ctrl & 0xF);
    } else if (ctrl >= 0x111 && ctrl <= 0x11F) {
        op.op = DppCtrl::DppRowShr;
        op.value = static_cast<u16>(ctrl & 0xF);
    } else if (ctrl >= 0x121 && ctrl <= 0x12F) {
        op.op = DppCtrl::DppRowRor;
        op.value = static_cast<u16>(ctrl & 0xF);
    } else if (ctrl == 0x140) {
        op.op = DppCtrl::DppRowMirror;
    } else if (ctrl == 0x141) {
        op.op = DppCtrl::DppRowHalfMirror;
    } else {
        UNREACHABLE_MSG("malformed dpp_ctrl");
    }
    op.bc = Bits(dpp, 19, 1);
    // The masks are the top two nibbles of the dword, with the row mask above the bank mask.
    op.row_mask = static_cast<u8>(Bits(dpp, 28, 4));
    op.bank_mask = static_cast<u8>(Bits(dpp, 24, 4));
    src0.dpp = op;

    // Only the quad permute is given a name in the log; other operations show an empty name and
    // are told apart by number.
    const std::string_view op_name = op.op == DppCtrl::DppQuadPerm ? "DppQuadPerm" : "";
    // Logging does not stop the decode: the operation stays recorded in src0 and the instruction
    // is returned as usual.
    LOG_ERROR(Render_Recompiler,
              "unhandled DPP operation: {} ({:#x}), value {}, bc {}, row_mask {:#b}, "
              "bank_mask {:#b}",
              op_name, static_cast<u32>(op.op), op.value, op.bc, op.row_mask, op.bank_mask);
}

// Corrects opcodes whose sources do not share one type, which the table cannot express because it
// holds a single src_type per opcode. The third source of V_MAD_U64_U32, for instance, is a 64-bit
// addend beside two 32-bit factors, and that of V_ADDC_U32 is a lane mask for the carry in.
void GcnDecodeContext::repairOperandType() {
    GcnInst& inst = *m_instruction;
    switch (inst.opcode) {
    case Opcode::V_ADDC_U32:
    case Opcode::V_MAD_U64_U32:
        inst.src[2].type = ScalarType::Uint64;
        break;
    case Opcode::V_MAD_I64_I32:
        inst.src[2].type = ScalarType::Sint64;
        break;
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_O:
        inst.src[0].type = ScalarType::Any;
        break;
    default:
        break;
    }
}

// For 0xBEEB03FF, bits 8 to 15 give opcode 3 in SOP1, bits 16 to 22 give destination 107 and the
// low byte gives source 255, the literal marker that decodeLiteralConstant resolves afterwards.
void GcnDecodeContext::decodeInstructionSOP1(u32 word) {
    m_instruction->opcode = static_cast<Opcode>(OP_MAP_SOP1 + Bits(word, 8, 8));
    MapSource(m_instruction->src[0], static_cast<u32>(Bits(word, 0, 8)));
    MapScalarDestination(m_instruction->dst[0], static_cast<u32>(Bits(word, 16, 7)));
    m_instruction->dst_count = 1;
}

void GcnDecodeContext::decodeInstructionSOP2(u32 word) {
    m_instruction->opcode = static_cast<Opcode>(OP_MAP_SOP2 + Bits(word, 23, 7));
    MapSource(m_instruction->src[0], static_cast<u32>(Bits(word, 0, 8)));
    MapSource(m_instruction->src[1], static_cast<u32>(Bits(word, 8, 8)));
    MapScalarDestination(m_instruction->dst[0], static_cast<u32>(Bits(word, 16, 7)));
    m_instruction->dst_count = 1;
}

// Sets no destination operand, because scalar compares write their result to the condition bit
// SCC.
void GcnDecodeContext::decodeInstructionSOPC(u32 word) {
    m_instruction->opcode = static_cast<Opcode>(OP_MAP_SOPC + Bits(word, 16, 7));
    MapSource(m_instruction->src[0], static_cast<u32>(Bits(word, 0, 8)));
    MapSource(m_instruction->src[1], static_cast<u32>(Bits(word, 8, 8)));
}

void GcnDecodeContext::decodeInstructionSOPK(u32 word) {
    m_instruction->opcode = static_cast<Opcode>(OP_MAP_SOPK + Bits(word, 23, 5));
    MapScalarDestination(m_instruction->dst[0], static_cast<u32>(Bits(word, 16, 7)));
    m_instruction->dst_count = 1;
    // Leaves just the 16-bit immediate in control, where users such as the S_MOVK_I32 case of the
    // copy shader parser read it.
    m_instruction->control.raw = Bits(word, 0, 16);
}

void GcnDecodeContext::decodeInstructionSOPP(u32 word) {
    m_instruction->opcode = static_cast<Opcode>(OP_MAP_SOPP + Bits(word, 16, 7));
    m_instruction->control.raw = Bits(word, 0, 16);
}

void GcnDecodeContext::decodeInstructionVOP1(u32 word) {
    GcnInst& inst = *m_instruction;
    inst.opcode = static_cast<Opcode>(OP_MAP_VOP1 + Bits(word, 9, 8));
    // Nine bits wide, so unlike the 8-bit scalar fields this source can also name a vector
    // register.
    MapSource(inst.src[0], static_cast<u32>(Bits(word, 0, 9)));
    const u32 dst = static_cast<u32>(Bits(word, 17, 8));
    if (inst.opcode == Opcode::V_READFIRSTLANE_B32) {
        // The result is one scalar value, so the destination code is read as a scalar code. Its
        // type is set here so that the table's type is not applied.
        MapSource(inst.dst[0], dst);
        inst.dst[0].type = ScalarType::Uint32;
    } else {
        SetVgpr(inst.dst[0], dst);
    }
    inst.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionVOP2(u32 word) {
    GcnInst& inst = *m_instruction;
    inst.opcode = static_cast<Opcode>(OP_MAP_VOP2 + Bits(word, 25, 6));
    MapSource(inst.src[0], static_cast<u32>(Bits(word, 0, 9)));
    const u32 src1 = static_cast<u32>(Bits(word, 9, 8));
    const u32 dst = static_cast<u32>(Bits(word, 17, 8));
    inst.dst_count = 1;
    if (inst.opcode == Opcode::V_READLANE_B32) {
        // The lane select and the result are scalar registers.
        MapSource(inst.src[1], src1);
        MapSource(inst.dst[0], dst);
        inst.dst[0].type = ScalarType::Uint32;
        return;
    }
    if (inst.opcode == Opcode::V_WRITELANE_B32) {
        // The lane select is a scalar operand here too, but the destination remains a vector
        // register.
        MapSource(inst.src[1], src1);
    } else {
        SetVgpr(inst.src[1], src1);
    }
    SetVgpr(inst.dst[0], dst);
    if (IsVop3BEncoding(inst.opcode)) {
        // The implicit carry out.
        SetVcc(inst.dst[1]);
    }
}

void GcnDecodeContext::decodeInstructionVOPC(u32 word) {
    GcnInst& inst = *m_instruction;
    inst.opcode = static_cast<Opcode>(OP_MAP_VOPC + Bits(word, 17, 8));
    MapSource(inst.src[0], static_cast<u32>(Bits(word, 0, 9)));
    SetVgpr(inst.src[1], static_cast<u32>(Bits(word, 9, 8)));
    // The 32-bit form has no destination field; the compare mask goes to VCC and is kept in
    // dst[1], the slot that carry outputs also use.
    SetVcc(inst.dst[1]);
}

// Only the registers become operands. The attribute and channel numbers stay in control.raw, which
// still holds the full word.
void GcnDecodeContext::decodeInstructionVINTRP(u32 word) {
    GcnInst& inst = *m_instruction;
    inst.opcode = static_cast<Opcode>(OP_MAP_VINTRP + Bits(word, 16, 2));
    SetVgpr(inst.src[0], static_cast<u32>(Bits(word, 0, 8)));
    SetVgpr(inst.dst[0], static_cast<u32>(Bits(word, 18, 8)));
    inst.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionSMRD(u32 word) {
    GcnInst& inst = *m_instruction;
    const u32 local = static_cast<u32>(Bits(word, 22, 5));
    inst.opcode = static_cast<Opcode>(OP_MAP_SMRD + local);
    // Stored as the raw 6-bit field, which counts pairs of scalar registers: a value of 3 means
    // the pair starting at s6.
    SetSgpr(inst.src[0], static_cast<u32>(Bits(word, 9, 6)));
    SetSgpr(inst.dst[0], static_cast<u32>(Bits(word, 15, 7)));
    inst.dst_count = 1;

    // Opcodes 0 to 4 and 8 to 12 run through the same sizes, from 1 to 16 dwords, so opcode 10
    // reads kDwords[2], which is 4.
    constexpr u32 kDwords[] = {1, 2, 4, 8, 16};
    if (local <= 4) {
        inst.control.smrd.count = kDwords[local];
    } else if (local >= 8 && local <= 12) {
        inst.control.smrd.count = kDwords[local - 8];
    }
    // With bit 8 clear the low byte names a scalar source for the offset. With it set the byte is
    // an immediate, which stays in control and leaves src[1] unset.
    if (!Bits(word, 8, 1)) {
        MapSource(inst.src[1], static_cast<u32>(Bits(word, 0, 8)));
        inst.src[1].type = ScalarType::Uint32;
    }
}

void GcnDecodeContext::decodeInstructionVOP3(u64 word) {
    GcnInst& inst = *m_instruction;
    // The opcode has nine bits at 17 to 25, and bit 16 is placed above them as bit 9. A field of 5
    // with bit 16 set gives 517.
    const u32 local = static_cast<u32>(Bits(word, 17, 9) | (Bits(word, 16, 1) << 9));
    inst.opcode = static_cast<Opcode>(OpcodeOfVop3Local(local));

    MapSource(inst.src[0], static_cast<u32>(Bits(word, 32, 9)));
    MapSource(inst.src[1], static_cast<u32>(Bits(word, 41, 9)));
    MapSource(inst.src[2], static_cast<u32>(Bits(word, 50, 9)));
    SetVgpr(inst.dst[0], static_cast<u32>(Bits(word, 0, 8)));

    // In this form bits 8 to 14 name a scalar destination. Elsewhere the same bits hold the abs
    // flags and clamp, so those must not be read here.
    if (IsVop3BEncoding(inst.opcode)) {
        MapScalarDestination(inst.dst[1], static_cast<u32>(Bits(word, 8, 7)));
        inst.dst[1].type = ScalarType::Uint64;
    } else {
        // Opcodes below 248 are compares; their mask goes to a scalar destination in dst[1],
        // matching where decodeInstructionVOPC puts it.
        if (local < 248) {
            MapSource(inst.dst[1], static_cast<u32>(Bits(word, 0, 8)));
            inst.dst[1].type = ScalarType::Uint64;
        } else if (local == 257 || local == 386) {
            // V_READLANE_B32 and V_READFIRSTLANE_B32 write a scalar register.
            MapSource(inst.dst[0], static_cast<u32>(Bits(word, 0, 8)));
            inst.dst[0].type = ScalarType::Uint32;
        }
        for (u32 i = 0; i < 3; ++i) {
            inst.src[i].input_modifier.abs = Bits(word, 8 + i, 1);
        }
        inst.dst[0].output_modifier.clamp = Bits(word, 11, 1);
    }

    inst.dst_count = (local >= 293 && local <= 366) ? 2 : 1;
    for (u32 i = 0; i < 3; ++i) {
        // The negate flags are the top three bits, one per source in order, and exist in both
        // forms of VOP3.
        inst.src[i].input_modifier.neg = Bits(word, 61 + i, 1);
        inst.src[i].op_sel.op_sel = Bits(word, 12 + i, 1);
    }
    inst.dst[0].op_sel.op_sel = Bits(word, 15, 1);
    inst.dst[0].output_modifier.multiplier = OutputMultiplier(static_cast<u32>(Bits(word, 59, 2)));
}

void GcnDecodeContext::decodeInstructionVOP3P(u64 word) {
    GcnInst& inst = *m_instruction;
    inst.opcode = static_cast<Opcode>(OP_MAP_VOP3P + Bits(word, 16, 7));
    MapSource(inst.src[0], static_cast<u32>(Bits(word, 32, 9)));
    MapSource(inst.src[1], static_cast<u32>(Bits(word, 41, 9)));
    MapSource(inst.src[2], static_cast<u32>(Bits(word, 50, 9)));
    SetVgpr(inst.dst[0], static_cast<u32>(Bits(word, 0, 8)));
    inst.dst_count = 1;

    // The flags for the high halves are not contiguous: those of the first two sources sit in the
    // second word and that of the third at bit 14.
    constexpr u32 kOpSelHiBit[] = {59, 60, 14};
    for (u32 i = 0; i < 3; ++i) {
        InstOperand& src = inst.src[i];
        src.input_modifier.neg = Bits(word, 61 + i, 1);
        // Bits 8 to 10 negate the high half of each source here, whereas decodeInstructionVOP3
        // reads them as abs.
        src.input_modifier.neg_hi = Bits(word, 8 + i, 1);
        src.op_sel.op_sel = Bits(word, 11 + i, 1);
        src.op_sel.op_sel_hi = Bits(word, kOpSelHiBit[i], 1);
    }
    inst.dst[0].output_modifier.clamp = Bits(word, 15, 1);
}

void GcnDecodeContext::decodeInstructionDS(u64 word) {
    GcnInst& inst = *m_instruction;
    const u32 local = static_cast<u32>(Bits(word, 18, 8));
    inst.opcode = static_cast<Opcode>(OP_MAP_DS + local);
    SetVgpr(inst.src[0], static_cast<u32>(Bits(word, 32, 8)));
    SetVgpr(inst.src[1], static_cast<u32>(Bits(word, 40, 8)));
    SetVgpr(inst.src[2], static_cast<u32>(Bits(word, 48, 8)));
    SetVgpr(inst.dst[0], static_cast<u32>(Bits(word, 56, 8)));
    inst.dst_count = 1;

    // Looked up here as well as in updateInstructionMeta, because the access size and sign depend
    // on the source type before that step has run.
    const InstFormat format = InstructionFormat(InstEncoding::DS, local);
    auto& ds = inst.control.ds;
    constexpr u32 kDual[] = {14, 46, 55, 78, 110, 119};
    constexpr u32 kStride[] = {15, 47, 56, 79, 111, 120};
    // Linear search over one of the short opcode lists above.
    const auto in = [local](const auto& list) {
        for (const u32 value : list) {
            if (value == local) {
                return true;
            }
        }
        return false;
    };
    ds.dual = in(kDual);
    ds.stride = in(kStride);
    ds.relative = local >= 128 && local <= 211;
    ds.sign = format.src_type == ScalarType::Sint32;
    // Byte and 16-bit accesses are matched by opcode before the type is looked at, since a 32-bit
    // register type would otherwise make them 4 bytes wide. Sizes are in bytes.
    if (local == 30 || local == 57 || local == 58) {
        ds.size = 1;
    } else if (local == 31 || local == 59 || local == 60) {
        ds.size = 2;
    } else if (format.src_type == ScalarType::Uint32 || format.src_type == ScalarType::Sint32) {
        ds.size = 4;
    } else if (format.src_type == ScalarType::Uint64 || format.src_type == ScalarType::Sint64) {
        ds.size = 8;
    } else {
        // Operand types that give no width leave the size at zero.
        ds.size = 0;
    }
}

void GcnDecodeContext::decodeInstructionMUBUF(u64 word) {
    GcnInst& inst = *m_instruction;
    const u32 local = static_cast<u32>(Bits(word, 18, 7));
    inst.opcode = static_cast<Opcode>(OP_MAP_MUBUF + local);
    // The operands are address, data, resource and scalar offset, in that order. Data stays in
    // src[1] for loads as well as stores, and ParseCopyShader depends on that.
    SetVgpr(inst.src[0], static_cast<u32>(Bits(word, 32, 8)));
    SetVgpr(inst.src[1], static_cast<u32>(Bits(word, 40, 8)));
    SetSgpr(inst.src[2], static_cast<u32>(Bits(word, 48, 5)));
    MapSource(inst.src[3], static_cast<u32>(Bits(word, 56, 8)));

    auto& mubuf = inst.control.mubuf;
    // Count is the number of components and size is the total in bytes: opcode 2 sets 3 and 12.
    // Opcodes outside the ranges below never call this.
    const auto set = [&mubuf](u32 count, u32 size) {
        mubuf.count = count;
        mubuf.size = size;
    };
    // The last two entries are out of numeric order because the four-dword opcode comes before the
    // three-dword one: opcode 14 moves 4 dwords and opcode 15 moves 3.
    constexpr u32 kDwordCounts[] = {1, 2, 4, 3};
    if (local <= 3) {
        set(local + 1, 4 * (local + 1));
    } else if (local <= 7) {
        set(local - 3, 4 * (local - 3));
    } else if (local <= 11) {
        set(1, local <= 9 ? 1 : 2);
    } else if (local <= 15) {
        set(kDwordCounts[local - 12], 4 * kDwordCounts[local - 12]);
    } else if (local >= 24 && local <= 26) {
        set(1, local == 24 ? 1 : 2);
    } else if (local >= 28 && local <= 31) {
        set(kDwordCounts[local - 28], 4 * kDwordCounts[local - 28]);
    } else if (local >= 48 && local <= 64) {
        set(1, 4);
    } else if (local >= 80 && local <= 96) {
        set(2, 8);
    }
}

void GcnDecodeContext::decodeInstructionMTBUF(u64 word) {
    GcnInst& inst = *m_instruction;
    const u32 local = static_cast<u32>(Bits(word, 16, 3));
    inst.opcode = static_cast<Opcode>(OP_MAP_MTBUF + local);
    SetVgpr(inst.src[0], static_cast<u32>(Bits(word, 32, 8)));
    SetVgpr(inst.src[1], static_cast<u32>(Bits(word, 40, 8)));
    SetSgpr(inst.src[2], static_cast<u32>(Bits(word, 48, 5)));
    MapSource(inst.src[3], static_cast<u32>(Bits(word, 56, 8)));
    // Loads 0 to 3 and stores 4 to 7 both run from one to four components, so opcode 6 gives 3.
    inst.control.mtbuf.count = local <= 3 ? local + 1 : local - 3;
}

void GcnDecodeContext::decodeInstructionMIMG(u64 word) {
    GcnInst& inst = *m_instruction;
    inst.opcode = static_cast<Opcode>(OP_MAP_MIMG + Bits(word, 18, 7));
    SetVgpr(inst.src[0], static_cast<u32>(Bits(word, 32, 8)));
    // Resource and sampler go to src[2] and src[3], leaving src[1] unset. Both keep the raw 5-bit
    // field, which counts groups of four scalar registers, so 2 means s8.
    SetSgpr(inst.src[2], static_cast<u32>(Bits(word, 48, 5)));
    SetSgpr(inst.src[3], static_cast<u32>(Bits(word, 53, 5)));
    SetVgpr(inst.dst[0], static_cast<u32>(Bits(word, 40, 8)));
    // Written after control.raw was stored, and looked up by opcode because the modifiers are part
    // of the opcode, not separate bits in the word.
    inst.control.mimg.mod = getMimgModifier(inst.opcode);
}

// Fills the four sources whether or not they are enabled. The target and the enable mask stay in
// control, and a user has to test the mask, as ParseCopyShader does.
void GcnDecodeContext::decodeInstructionEXP(u64 word) {
    GcnInst& inst = *m_instruction;
    inst.opcode = Opcode::EXP;
    for (u32 i = 0; i < 4; ++i) {
        // The second word holds one register number per byte, so source 2 comes from bits 48 to
        // 55.
        SetVgpr(inst.src[i], static_cast<u32>(Bits(word, 32 + 8 * i, 8)));
    }
}

} // namespace Shader::Gcn
