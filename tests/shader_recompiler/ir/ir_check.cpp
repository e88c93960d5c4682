#include <algorithm>

#include <fmt/format.h>

#include "ir_check.h"

namespace Shader::IR::Test {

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
