/*
 * Turns blocks, their instructions and the structured syntax list into text. A Dumper first
 * numbers the blocks and results it is given, and its printing methods then only look those
 * numbers up. Block and value names go through two shared helpers, so the same object reads the
 * same in operands, edges and syntax nodes.
 */
#include <map>

#include <fmt/format.h>

#include "shader_recompiler/ir/dump.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR {

namespace {

class Dumper {
public:
    explicit Dumper(std::span<Block* const> blocks_) : blocks{blocks_} {
        for (size_t index = 0; index < blocks.size(); ++index) {
            // A block listed twice keeps its first number, since emplace does not overwrite.
            block_ids.emplace(blocks[index], index);
        }
        // Results are numbered up front so that a use printed before its definition (a phi
        // operand from a later block) still gets the definition's name.
        for (const Block* const block : blocks) {
            for (const Inst& inst : *block) {
                if (inst.GetOpcode() != Opcode::Void && inst.Type() != Type::Void) {
                    // The map's size before insertion is the next free number, so numbers run on
                    // across blocks without gaps: a result, a store without one and another result
                    // give %0, no number and %1.
                    inst_ids.emplace(&inst, inst_ids.size());
                }
            }
        }
    }

    std::string BlockName(const Block* block) const {
        if (!block) {
            return "<null>";
        }
        const auto it = block_ids.find(block);
        // A neighbour outside the dumped list, possible when only some blocks are passed, has no
        // number and prints as "Block ?".
        return it == block_ids.end() ? "Block ?" : fmt::format("Block {}", it->second);
    }

    // Immediates carry a suffix for their type, so that equal numbers of different width stay
    // distinct: 5 prints as 5u8, 5u16, 5u or 5ull.
    std::string ValueText(const Value& value) const {
        switch (value.Tag()) {
        case Type::Void:
            return "<void>";
        case Type::Opaque: {
            const auto it = inst_ids.find(value.Inst());
            // The instruction lies outside the dumped blocks or got no number, as when it has been
            // invalidated but is still referenced.
            return it == inst_ids.end() ? "%?" : fmt::format("%{}", it->second);
        }
        case Type::ScalarReg:
            return fmt::format("{}", value.ScalarReg());
        case Type::VectorReg:
            return fmt::format("{}", value.VectorReg());
        case Type::VirtualReg:
            return fmt::format("R{}:{}", value.VirtualReg().index, value.VirtualReg().type);
        case Type::Attribute:
            return NameOf(value.Attribute());
        case Type::Patch:
            return fmt::format("Patch{}", static_cast<u64>(value.Patch()));
        case Type::U1:
            return value.U1() ? "true" : "false";
        case Type::U8:
            return fmt::format("{}u8", value.U8());
        case Type::U16:
            return fmt::format("{}u16", value.U16());
        case Type::U32:
            return fmt::format("{}u", value.U32());
        case Type::U64:
            return fmt::format("{}ull", value.U64());
        case Type::F32:
            return fmt::format("{}f", value.F32());
        case Type::F64:
            return fmt::format("{}d", value.F64());
        case Type::StringLiteral:
            return fmt::format("\"{}\"", value.StringLiteral());
        default:
            // Types without a case of their own show just the type, not the value.
            return fmt::format("<{}>", value.Tag());
        }
    }

    std::string InstText(const Inst& inst) const {
        std::string line;
        // Only numbered instructions get the "%N = " prefix; the others start with the opcode.
        if (const auto it = inst_ids.find(&inst); it != inst_ids.end()) {
            line = fmt::format("%{} = ", it->second);
        }
        line += NameOf(inst.GetOpcode());
        const u64 flags = inst.Flags<u64>();
        // A phi keeps its result type in the flags word, so it is printed as a type after the
        // colon and the function returns before the flags would be shown as a raw number.
        if (inst.GetOpcode() == Opcode::Phi) {
            line += fmt::format(":{}", inst.Type());
            for (size_t index = 0; index < inst.NumArgs(); ++index) {
                // Each operand is paired with the predecessor it arrives from, for example "
                // [Block 0: %1], [Block 2: 5u]".
                line += fmt::format("{} [{}: {}]", index == 0 ? "" : ",",
                                    BlockName(inst.PhiBlock(index)), ValueText(inst.Arg(index)));
            }
            return line;
        }
        for (size_t index = 0; index < inst.NumArgs(); ++index) {
            line += fmt::format("{} {}", index == 0 ? "" : ",", ValueText(inst.Arg(index)));
        }
        // Zero flags are left out to keep lines short; a value of 18 prints as "(flags 0x12)".
        if (flags != 0) {
            line += fmt::format(" (flags 0x{:x})", flags);
        }
        return line;
    }

    std::string Blocks() const {
        std::string text;
        for (const Block* const block : blocks) {
            text += BlockName(block) + ":";
            // Joins neighbour names with commas and gives "-" for none, so an entry block that
            // branches two ways reads "preds -; succs Block 1, Block 2".
            const auto list = [this](std::span<Block* const> others) {
                std::string names;
                for (const Block* const other : others) {
                    names += fmt::format("{}{}", names.empty() ? "" : ", ", BlockName(other));
                }
                return names.empty() ? std::string{"-"} : names;
            };
            text += fmt::format(" preds {}; succs {}", list(block->ImmPredecessors()),
                                list(block->ImmSuccessors()));
            // The condition is optional and is skipped when unset, rather than printed as
            // "<void>".
            if (!block->branch_cond.IsEmpty()) {
                text += fmt::format("; cond {}", ValueText(block->branch_cond));
            }
            text += '\n';
            for (const Inst& inst : *block) {
                text += "    " + InstText(inst) + '\n';
            }
        }
        return text;
    }

    // Nodes are printed in list order at one fixed indent, so nesting shows only through the block
    // names that matching nodes share, such as the merge block of an If and its EndIf.
    std::string SyntaxList(const AbstractSyntaxList& syntax_list) const {
        std::string text = "Syntax:\n";
        for (const AbstractSyntaxNode& node : syntax_list) {
            // Which member of data has meaning depends on the node's type, so each case reads only
            // its own.
            const auto& data = node.data;
            switch (node.type) {
            case AbstractSyntaxNode::Type::Block:
                text += fmt::format("    {}\n", BlockName(data.block));
                break;
            case AbstractSyntaxNode::Type::If:
                text += fmt::format("    If {} then {} merge {}\n", ValueText(data.if_node.cond),
                                    BlockName(data.if_node.body), BlockName(data.if_node.merge));
                break;
            case AbstractSyntaxNode::Type::EndIf:
                text += fmt::format("    EndIf merge {}\n", BlockName(data.end_if.merge));
                break;
            case AbstractSyntaxNode::Type::Loop:
                text += fmt::format("    Loop body {} continue {} merge {}\n",
                                    BlockName(data.loop.body), BlockName(data.loop.continue_block),
                                    BlockName(data.loop.merge));
                break;
            case AbstractSyntaxNode::Type::Repeat:
                text += fmt::format("    Repeat {} header {} merge {}\n",
                                    ValueText(data.repeat.cond),
                                    BlockName(data.repeat.loop_header),
                                    BlockName(data.repeat.merge));
                break;
            case AbstractSyntaxNode::Type::Break:
                text += fmt::format("    Break {} merge {} skip {}\n",
                                    ValueText(data.break_node.cond),
                                    BlockName(data.break_node.merge),
                                    BlockName(data.break_node.skip));
                break;
            case AbstractSyntaxNode::Type::Return:
                text += "    Return\n";
                break;
            case AbstractSyntaxNode::Type::Unreachable:
                text += "    Unreachable\n";
                break;
            }
        }
        return text;
    }

private:
    // A view, not a copy: the caller's block list must outlive the Dumper.
    std::span<Block* const> blocks;
    // Both maps are keyed by address but only searched, never walked, so address order cannot
    // affect the text.
    std::map<const Block*, size_t> block_ids;
    std::map<const Inst*, size_t> inst_ids;
};

} // Anonymous namespace

std::string DumpBlocks(std::span<Block* const> blocks) {
    // The temporary Dumper lasts until the full text has been built and returned by value.
    return Dumper{blocks}.Blocks();
}

std::string DumpProgram(const Program& program) {
    // One Dumper serves both halves, so a condition shown as %7 in the syntax list is the result
    // named %7 in the blocks.
    const Dumper dumper{program.blocks};
    return dumper.Blocks() + dumper.SyntaxList(program.syntax_list);
}

} // namespace Shader::IR
