/*
 * Provides the base for IR pass tests: a fixture that owns a small program, plus helpers that
 * build syntax nodes and immediates. A test adds blocks, fills and links them, and computes the
 * post order. It then hands the pass to Run as a closure, which executes it and validates the
 * blocks it leaves behind. The dumped text can afterwards be compared with the expected listing.
 */
#pragma once

#include <array>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ir_check.h"
#include "ir_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/dump.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR::Test {

// A program built block by block; every pass a test runs goes through Run, which checks the use
// lists and the SSA form of the result.
class PassTest : public IrTest {
protected:
    explicit PassTest(HwStage hw_stage = HwStage::Compute, SwStage sw_stage = SwStage::Compute)
        : info{hw_stage, sw_stage, ShaderParams{user_data, code, 0x1234}} {}

    Block* AddBlock() {
        Block* const block = NewBlock();
        program.blocks.push_back(block);
        return block;
    }

    // The first block added is the root of the walk, so at least one AddBlock call must come
    // before this. The stored order does not follow later edge changes; call it again after
    // rewiring.
    void ComputePostOrder() {
        program.post_order_blocks = PostOrder(program.blocks.front());
    }

    // Both checkers return their findings as text, so an empty string means success. EXPECT rather
    // than ASSERT lets the SSA check report even when the first one fails.
    void Run(const std::function<void()>& pass, SsaForm form = SsaForm::Strict) {
        pass();
        EXPECT_EQ(CheckIr(program.blocks), "");
        EXPECT_EQ(CheckSsa(program.blocks, form), "");
    }

    std::string Dump() const {
        return DumpBlocks(program.blocks);
    }

    // Declaration order matters, because members are initialised in that order: user_data and code
    // go into the constructor of info, and info into that of program.
    std::array<u32, 16> user_data{};
    std::array<u32, 1> code{};
    Info info;
    Program program{info};
    RuntimeInfo runtime_info{};
    Profile profile{};
};

// Structured-list nodes for hand-built programs.
inline AbstractSyntaxNode BlockNode(Block* block) {
    AbstractSyntaxNode node;
    node.type = AbstractSyntaxNode::Type::Block;
    node.data.block = block;
    return node;
}

inline AbstractSyntaxNode IfNode(const U1& cond, Block* body, Block* merge) {
    AbstractSyntaxNode node;
    node.type = AbstractSyntaxNode::Type::If;
    node.data.if_node = {cond, body, merge};
    return node;
}

inline AbstractSyntaxNode EndIfNode(Block* merge) {
    AbstractSyntaxNode node;
    node.type = AbstractSyntaxNode::Type::EndIf;
    node.data.end_if.merge = merge;
    return node;
}

inline AbstractSyntaxNode LoopNode(Block* body, Block* continue_block, Block* merge) {
    AbstractSyntaxNode node;
    node.type = AbstractSyntaxNode::Type::Loop;
    node.data.loop = {body, continue_block, merge};
    return node;
}

inline AbstractSyntaxNode RepeatNode(const U1& cond, Block* header, Block* merge) {
    AbstractSyntaxNode node;
    node.type = AbstractSyntaxNode::Type::Repeat;
    node.data.repeat = {cond, header, merge};
    return node;
}

inline AbstractSyntaxNode ReturnNode() {
    AbstractSyntaxNode node;
    node.type = AbstractSyntaxNode::Type::Return;
    return node;
}

// Shorthand for immediates in hand-built programs.
inline Value Imm32(u32 value) {
    return Value{value};
}

} // namespace Shader::IR::Test
