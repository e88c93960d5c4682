#include <algorithm>

#include <fmt/format.h>

#include "ir_check.h"

namespace Shader::IR::Test {

namespace {

// Operands that a builder leaves empty on purpose: the high descriptor half of an image with a
// four-register descriptor, and the level and sample index of an image read or write that names
// none, which the resource passes fill in.
bool MayBeEmpty(Opcode op, size_t index) {
    switch (op) {
    case Opcode::ImageHandle:
        return index == 1;
    case Opcode::ImageRead:
    case Opcode::ImageWrite:
        return index == 2 || index == 3;
    default:
        return false;
    }
}

} // Anonymous namespace

std::string CheckIr(std::span<Block* const> blocks) {
    std::string problems;
    const auto report = [&problems](const Inst& inst, const std::string& what) {
        problems += fmt::format("{} @{}: {}\n", inst.GetOpcode(), fmt::ptr(&inst), what);
    };
    for (Block* const block : blocks) {
        for (const Inst& inst : *block) {
            if (inst.GetParent() != block) {
                report(inst, "parent is not the block that holds it");
            }
            const bool is_phi = inst.GetOpcode() == Opcode::Phi;
            for (size_t index = 0; index < inst.NumArgs(); ++index) {
                const Value arg = inst.Arg(index);
                if (const Inst* const used = arg.TryInst()) {
                    const auto matches = std::ranges::count(
                        used->Uses(), Use{const_cast<Inst*>(&inst), static_cast<u32>(index)});
                    if (matches != 1) {
                        report(inst, fmt::format("argument {} has {} use entries", index, matches));
                    }
                }
                if (is_phi) {
                    continue;
                }
                const Type expected = ArgTypeOf(inst.GetOpcode(), index);
                if (arg.IsEmpty() && MayBeEmpty(inst.GetOpcode(), index)) {
                    continue;
                }
                if (expected != Type::Opaque && arg.Type() != expected) {
                    report(inst, fmt::format("argument {} is {}, the table says {}", index,
                                             arg.Type(), expected));
                }
            }
            for (const Use& use : inst.Uses()) {
                if (use.operand >= use.user->NumArgs() ||
                    use.user->Arg(use.operand).TryInst() != &inst) {
                    report(inst, fmt::format("stale use by {} at {}", use.user->GetOpcode(),
                                             use.operand));
                }
            }
        }
    }
    return problems;
}

} // namespace Shader::IR::Test
