/*
 * Follows the constants that a geometry shader's copy shader builds in scalar registers, so that
 * each buffer load can be tied to a fixed ring offset. ParseCopyShader decodes one instruction
 * after another and keeps two tables as it goes: known scalar values, and the offset each vector
 * register was loaded from. An export then looks up its source registers in the second table and
 * records which attribute component each offset feeds. Loads must therefore come before the
 * exports that use them. The totals are worked out once the whole span has been read.
 */
#include <array>
#include <optional>

#include "common/assert.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader {

namespace {

using Gcn::OperandField;

// The integer an inline constant or literal stands for; nothing for registers and floats.
std::optional<s32> IntegerValue(const Gcn::InstOperand& operand) {
    switch (operand.field) {
    case OperandField::ConstZero:
        return 0;
    case OperandField::SignedConstIntPos:
        // Inline codes 129 to 192 stand for 1 to 64, so code 132 gives 4.
        return static_cast<s32>(operand.code) - 128;
    case OperandField::SignedConstIntNeg:
        // Inline codes 193 to 208 count downwards from -1 to -16, so code 195 gives -3.
        return 192 - static_cast<s32>(operand.code);
    case OperandField::LiteralConst:
        // The decoder has already replaced the marker code with the dword that follows the
        // instruction, so this is the literal's own bits.
        return static_cast<s32>(operand.code);
    default:
        return std::nullopt;
    }
}

// A positive inline integer, the only operand the shift and mask forms may take.
u32 PositiveInline(const Gcn::InstOperand& operand) {
    // Zero has its own field, ConstZero, so it fails this assert along with registers and
    // literals.
    ASSERT(operand.field == OperandField::SignedConstIntPos);
    return operand.code - 128;
}

} // Anonymous namespace

CopyShaderData ParseCopyShader(std::span<const u32> code) {
    ASSERT_MSG(!code.empty() && code.front() == 0xBEEB03FF,
               "First instruction is not s_mov_b32 vcc_hi, #imm");

    constexpr s32 Unknown = -1;
    // Known constant of each scalar operand code, and the ring offset each VGPR was loaded from.
    std::array<s32, 256> sources;
    std::array<s32, 64> offsets;
    sources.fill(Unknown);
    offsets.fill(Unknown);
    // Returns a reference, so the same lookup serves to read a source and to write a destination.
    const auto source = [&sources](const Gcn::InstOperand& operand) -> s32& {
        ASSERT_MSG(operand.code < sources.size(), "Scalar operand {} out of range", operand.code);
        return sources[operand.code];
    };
    // Starting at Position0 means a shader that exports no higher attribute leaves num_attrs
    // untouched at the end.
    auto last_attribute = IR::Attribute::Position0;
    CopyShaderData data{};

    Gcn::GcnCodeSlice slice{code.data(), code.data() + code.size()};
    Gcn::GcnDecodeContext decoder;
    while (!slice.atEnd()) {
        const Gcn::GcnInst inst = decoder.decodeInstruction(slice);
        switch (inst.opcode) {
        case Gcn::Opcode::S_MOV_B32: {
            // The value moved, not the operand's code: an inline constant's code is not its value.
            const auto& src = inst.src[0];
            s32 value = Unknown;
            if (const auto integer = IntegerValue(src)) {
                value = *integer;
            } else if (src.field == OperandField::ScalarGPR) {
                // Copying from a register with no known value yields Unknown, which also wipes a
                // stale constant from the destination.
                value = source(src);
            }
            source(inst.dst[0]) = value;
            break;
        }
        case Gcn::Opcode::S_MOVK_I32:
            source(inst.dst[0]) = static_cast<s32>(inst.control.sopk.simm);
            break;
        case Gcn::Opcode::S_ADDK_I32: {
            s32& value = source(inst.dst[0]);
            // Added as unsigned so that overflow wraps instead of being undefined.
            value = static_cast<s32>(static_cast<u32>(value) +
                                     static_cast<u32>(static_cast<s32>(inst.control.sopk.simm)));
            break;
        }
        case Gcn::Opcode::S_LSHL_B32: {
            const u32 a = PositiveInline(inst.src[0]);
            const u32 b = PositiveInline(inst.src[1]);
            source(inst.dst[0]) = static_cast<s32>(a << (b % 32));
            break;
        }
        case Gcn::Opcode::S_BFM_B32: {
            const u32 a = PositiveInline(inst.src[0]);
            const u32 b = PositiveInline(inst.src[1]);
            // Builds a run of a ones starting at bit b: a = 3 and b = 4 give 7 << 4 = 0x70.
            source(inst.dst[0]) = static_cast<s32>(((1u << (a % 32)) - 1) << (b % 32));
            break;
        }
        case Gcn::Opcode::BUFFER_LOAD_DWORD: {
            // decodeInstructionMUBUF puts the data register in src[1] and the scalar offset in
            // src[3]; this case relies on that order.
            const u32 reg = inst.src[1].code;
            ASSERT_MSG(reg < offsets.size(), "offsets array for geometry shaders is too short");
            s32 offset = static_cast<s32>(inst.control.mubuf.offset);
            if (inst.src[3].field != OperandField::ConstZero) {
                const s32 value = source(inst.src[3]);
                ASSERT(value != Unknown);
                offset = static_cast<s32>(static_cast<u32>(offset) + static_cast<u32>(value));
            }
            offsets[reg] = offset;
            ++data.num_comps;
            break;
        }
        case Gcn::Opcode::EXP: {
            const auto target = static_cast<IR::Attribute>(inst.control.exp.target);
            for (u32 i = 0; i < inst.src_count && i < 4; ++i) {
                if (((inst.control.exp.en >> i) & 1) == 0) {
                    continue;
                }
                const u32 reg = inst.src[i].code;
                if (reg >= offsets.size() || offsets[reg] == Unknown) {
                    continue;
                }
                // A second export of the same offset replaces the first.
                data.attr_map[static_cast<u32>(offsets[reg])] = {target, i};
                if (target > last_attribute) {
                    last_attribute = target;
                }
            }
            break;
        }
        default:
            break;
        }
    }

    if (last_attribute < IR::Attribute::Position0 || last_attribute > IR::Attribute::Position3) {
        // The subtraction turns the attribute's number into a count: a last attribute numbered 34
        // gives 3.
        data.num_attrs = static_cast<u32>(last_attribute) - 31;
    }
    if (data.attr_map.size() >= 2) {
        const auto first = data.attr_map.begin();
        // The gap between the first two offsets is divided by 64: offsets 0 and 256 give 4
        // vertices. With fewer than two entries there is no gap to measure.
        data.output_vertices = (std::next(first)->first - first->first) >> 6;
    }
    return data;
}

} // namespace Shader
