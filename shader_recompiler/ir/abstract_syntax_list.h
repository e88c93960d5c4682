/*
 * Holds control flow as one flat vector of tagged nodes, with paired entries marking nesting
 * instead of child lists.
 */
#pragma once

#include <vector>

#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

class Block;

// One entry of the structured control-flow list the SPIR-V back end walks.
struct AbstractSyntaxNode {
    enum class Type : u32 {
        Block,
        If,
        EndIf,
        Loop,
        Repeat,
        Break,
        Return,
        Unreachable,
    };
    // Members share storage and no check guards them, so test the type before reading; Return and
    // Unreachable have no member.
    union Data {
        Block* block;
        struct {
            U1 cond;
            Block* body;
            Block* merge;
        } if_node;
        struct {
            Block* merge;
        } end_if;
        struct {
            Block* body;
            Block* continue_block;
            Block* merge;
        } loop;
        struct {
            U1 cond;
            Block* loop_header;
            Block* merge;
        } repeat;
        struct {
            U1 cond;
            Block* merge;
            Block* skip;
        } break_node;
    };

    // Empty braces initialize the first member, so a default node is a Block entry with a null
    // pointer.
    Data data{};
    Type type{};
};
using AbstractSyntaxList = std::vector<AbstractSyntaxNode>;

} // namespace Shader::IR
