// Reading an emitted module back: names, decorations, capabilities and execution modes.
#pragma once

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/types.h"
#include "spirv_words.h"

namespace Shader::Backend::SPIRV::Test {

// Parses the module once and answers queries by scanning the instruction list. Operands exclude
// the opcode word but include result type and result id where an instruction has them, which is
// what the fixed indices below count on. The view keeps a reference to the caller's words, so the
// vector must outlive it.
class ModuleView {
public:
    explicit ModuleView(const std::vector<u32>& words_)
        : words{words_}, insts{SiritTest::ParseInstructions(words_)} {}

    // Returns copies in module order, so callers may rely on the position of an entry, such as the
    // first OpFMul.
    std::vector<SiritTest::Instruction> Of(spv::Op op) const {
        std::vector<SiritTest::Instruction> result;
        std::copy_if(insts.begin(), insts.end(), std::back_inserter(result),
                     [op](const SiritTest::Instruction& inst) { return inst.op == op; });
        return result;
    }

    size_t Count(spv::Op op) const {
        return Of(op).size();
    }

    // The id that carries a debug name, 0 when none does.
    u32 Named(const std::string& name) const {
        for (const auto& inst : Of(spv::Op::OpName)) {
            // OpName holds the target id in operand 0, and its string starts at operand 1.
            if (SiritTest::LiteralString(inst.operands, 1) == name) {
                return inst.operands[0];
            }
        }
        return 0;
    }

    // Debug names need not be unique, so this collects each id that carries the name, in module
    // order; the list is empty when there is none.
    std::vector<u32> AllNamed(const std::string& name) const {
        std::vector<u32> ids;
        for (const auto& inst : Of(spv::Op::OpName)) {
            if (SiritTest::LiteralString(inst.operands, 1) == name) {
                ids.push_back(inst.operands[0]);
            }
        }
        return ids;
    }

    // The literal of a decoration on an id (0 for one without literal); nothing when absent.
    std::optional<u32> Decoration(u32 id, spv::Decoration decoration) const {
        for (const auto& inst : Of(spv::Op::OpDecorate)) {
            if (inst.operands[0] == id && inst.operands[1] == static_cast<u32>(decoration)) {
                return inst.operands.size() > 2 ? inst.operands[2] : 0;
            }
        }
        return std::nullopt;
    }

    // Counts repeated decorations, where Decoration stops at the first. Member decorations use
    // another opcode and are not included.
    size_t DecorationCount(u32 id, spv::Decoration decoration) const {
        const auto decorations = Of(spv::Op::OpDecorate);
        return std::count_if(decorations.begin(), decorations.end(), [&](const auto& inst) {
            return inst.operands[0] == id && inst.operands[1] == static_cast<u32>(decoration);
        });
    }

    bool HasCapability(spv::Capability capability) const {
        const auto caps = Of(spv::Op::OpCapability);
        return std::any_of(caps.begin(), caps.end(), [&](const auto& inst) {
            return inst.operands[0] == static_cast<u32>(capability);
        });
    }

    bool HasExtension(const std::string& name) const {
        const auto exts = Of(spv::Op::OpExtension);
        return std::any_of(exts.begin(), exts.end(), [&](const auto& inst) {
            // OpExtension has no id in front, so its string starts at operand 0.
            return SiritTest::LiteralString(inst.operands, 0) == name;
        });
    }

    // The literals of every execution mode of the given kind, one list per occurrence.
    std::vector<std::vector<u32>> ExecutionModes(spv::ExecutionMode mode) const {
        std::vector<std::vector<u32>> result;
        for (const auto& inst : Of(spv::Op::OpExecutionMode)) {
            if (inst.operands[1] == static_cast<u32>(mode)) {
                // Skips the entry point id and the mode itself. A LocalSize mode gives its three
                // sizes, and a mode without literals gives an empty list.
                result.emplace_back(inst.operands.begin() + 2, inst.operands.end());
            }
        }
        return result;
    }

    // The instruction that defines a result id.
    std::optional<SiritTest::Instruction> Defining(u32 id) const {
        for (const auto& inst : insts) {
            const u32 op = static_cast<u32>(inst.op);
            // Types, labels, strings and instruction-set imports have no result type, so their id
            // is operand 0. Other instructions with a result put the type first and the id second.
            const bool result_first =
                (op >= static_cast<u32>(spv::Op::OpTypeVoid) &&
                 op <= static_cast<u32>(spv::Op::OpTypeForwardPointer)) ||
                inst.op == spv::Op::OpLabel || inst.op == spv::Op::OpString ||
                inst.op == spv::Op::OpExtInstImport;
            // These define no id, and their second operand could be mistaken for one: in OpStore
            // it is the stored value, so a search for that value could return the store instead of
            // its definition.
            const bool no_result = inst.op == spv::Op::OpDecorate || inst.op == spv::Op::OpName ||
                                   inst.op == spv::Op::OpMemberDecorate ||
                                   inst.op == spv::Op::OpMemberName ||
                                   inst.op == spv::Op::OpStore ||
                                   inst.op == spv::Op::OpExecutionMode ||
                                   inst.op == spv::Op::OpEntryPoint ||
                                   inst.op == spv::Op::OpCapability ||
                                   inst.op == spv::Op::OpBranch ||
                                   inst.op == spv::Op::OpBranchConditional ||
                                   inst.op == spv::Op::OpSelectionMerge ||
                                   inst.op == spv::Op::OpLoopMerge;
            if (no_result) {
                continue;
            }
            const size_t at = result_first ? 0 : 1;
            // The size check covers instructions with too few operands to hold an id, such as
            // OpReturn.
            if (inst.operands.size() > at && inst.operands[at] == id) {
                return inst;
            }
        }
        return std::nullopt;
    }

    // The value of a 32-bit integer constant.
    u32 ConstantValue(u32 id) const {
        const auto inst = Defining(id);
        // Operand 2 follows the type and the id. For a float constant this is its bit pattern. All
        // ones stands for an id that is undefined or is not an OpConstant, so a real constant of
        // 0xFFFFFFFF looks the same.
        return inst && inst->op == spv::Op::OpConstant ? inst->operands[2] : ~0U;
    }

    const std::vector<u32>& words;
    std::vector<SiritTest::Instruction> insts;
};

} // namespace Shader::Backend::SPIRV::Test
