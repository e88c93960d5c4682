/*
 * Answers questions about decoded instructions: an opcode's name, whether an instruction ends a
 * straight run of code, where a branch leads and whether a compare also writes EXEC. The answers
 * rest on the opcode numbering, in which each encoding occupies its own range starting at an
 * OP_MAP base. The name table is built at compile time from the same opcode list as the format
 * tables.
 */
#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

namespace {

// Indexed by the full opcode number, base plus local. Numbers the list does not name keep an empty
// string view.
constexpr auto kOpcodeNames = [] {
    std::array<std::string_view, OP_MAP_END> names{};
#define GCN_OP(enc, local, name, ...) names[OP_MAP_##enc + (local)] = #name;
#include "shader_recompiler/frontend/opcodes.inc"
    return names;
}();

// `op` must not lie below OP_MAP_VOPC, or the unsigned subtraction wraps. IsCmpx checks this
// first.
constexpr u32 VopcLocal(Opcode op) {
    return static_cast<u32>(op) - OP_MAP_VOPC;
}

} // Anonymous namespace

// Returns an empty view both for numbers past the table and for gaps inside it.
std::string_view GetOpcodeName(Opcode op) {
    const u32 index = static_cast<u32>(op);
    return index < kOpcodeNames.size() ? kOpcodeNames[index] : std::string_view{};
}

bool IsVop3BEncoding(Opcode opcode) {
    switch (opcode) {
    case Opcode::V_ADD_I32:
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32:
    case Opcode::V_ADDC_U32:
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32:
    case Opcode::V_DIV_SCALE_F32:
    case Opcode::V_DIV_SCALE_F64:
    case Opcode::V_MAD_U64_U32:
    case Opcode::V_MAD_I64_I32:
        return true;
    default:
        return false;
    }
}

// S_SETPC_B64 takes its target from registers, so BranchTarget applies only to S_BRANCH here.
bool GcnInst::IsUnconditionalBranch() const {
    return opcode == Opcode::S_BRANCH || opcode == Opcode::S_SETPC_B64;
}

bool GcnInst::IsConditionalBranch() const {
    switch (opcode) {
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
        return true;
    // The debugger branches are not supported and fail the assertion. IsTerminateInstruction
    // reaches this check too, so merely classifying one triggers it.
    case Opcode::S_CBRANCH_CDBGSYS:
    case Opcode::S_CBRANCH_CDBGUSER:
    case Opcode::S_CBRANCH_CDBGSYS_OR_USER:
    case Opcode::S_CBRANCH_CDBGSYS_AND_USER:
        ASSERT_MSG(false, "Unimplemented code!");
        return false;
    default:
        return false;
    }
}

bool GcnInst::IsFork() const {
    return opcode == Opcode::S_CBRANCH_I_FORK || opcode == Opcode::S_CBRANCH_G_FORK ||
           opcode == Opcode::S_CBRANCH_JOIN;
}

bool GcnInst::IsTerminateInstruction() const {
    return IsUnconditionalBranch() || IsConditionalBranch() || IsFork() ||
           opcode == Opcode::S_ENDPGM;
}

bool GcnInst::IsCmpx() const {
    const u32 op = static_cast<u32>(opcode);
    if (op < OP_MAP_VOPC || op >= OP_MAP_VOP2) {
        return false;
    }
    // The compares that also write EXEC sit in these local ranges of the compare numbering.
    const u32 local = VopcLocal(opcode);
    // Both ends are inclusive and count from OP_MAP_VOPC. Local 144 matches, for example, while
    // 153 falls between two ranges and does not.
    constexpr std::array<std::pair<u32, u32>, 8> kRanges{{
        {16, 31}, {48, 63}, {80, 95}, {112, 127}, {144, 152}, {176, 184}, {208, 215}, {240, 247},
    }};
    for (const auto& [first, last] : kRanges) {
        if (local >= first && local <= last) {
            return true;
        }
    }
    return false;
}

// The immediate is a signed count of words from the next instruction. With pc 0x20 and simm -3 the
// result is 0x24 - 12 = 0x18. It is meaningful only for SOPP branches.
u32 GcnInst::BranchTarget(u32 pc) const {
    return pc + 4 + static_cast<u32>(static_cast<s32>(control.sopp.simm) * 4);
}

std::string_view NameOf(InstCategory category) {
    switch (category) {
    case InstCategory::ScalarALU:
        return "ScalarALU";
    case InstCategory::ScalarMemory:
        return "ScalarMemory";
    case InstCategory::VectorALU:
        return "VectorALU";
    case InstCategory::VectorMemory:
        return "VectorMemory";
    case InstCategory::FlowControl:
        return "FlowControl";
    case InstCategory::DataShare:
        return "DataShare";
    case InstCategory::VectorInterpolation:
        return "VectorInterpolation";
    case InstCategory::Export:
        return "Export";
    case InstCategory::DebugProfile:
        return "DebugProfile";
    default:
        return "Undefined";
    }
}

} // namespace Shader::Gcn
