// Hand-built IR programs for the SPIR-V back end's tests: the pools, the shader record and the
// structured list that the translation would otherwise produce.
#pragma once

#include <memory>
#include <vector>

#include "common/object_pool.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV::Test {

class TestProgram {
public:
    explicit TestProgram(HwStage hw_stage = HwStage::Compute,
                         SwStage sw_stage = SwStage::Compute)
        : info{std::make_unique<Info>(hw_stage, sw_stage, ShaderParams{})},
          program{std::make_unique<IR::Program>(*info)}, runtime_info{hw_stage, sw_stage} {
        runtime_info.hw.cs.workgroup_size = {1, 1, 1};
    }

    // A block listed in program order, without a syntax node yet.
    IR::Block* NewBlock() {
        IR::Block* const block = block_pool.Create(inst_pool);
        program->blocks.push_back(block);
        return block;
    }

    void BlockNode(IR::Block* block) {
        IR::AbstractSyntaxNode node{};
        node.type = IR::AbstractSyntaxNode::Type::Block;
        node.data.block = block;
        program->syntax_list.push_back(node);
    }

    void Node(IR::AbstractSyntaxNode::Type type, IR::AbstractSyntaxNode::Data data = {}) {
        IR::AbstractSyntaxNode node{};
        node.type = type;
        node.data = data;
        program->syntax_list.push_back(node);
    }

    // A block that is both listed and placed in the syntax list at once.
    IR::Block* AddBlock() {
        IR::Block* const block = NewBlock();
        BlockNode(block);
        return block;
    }

    void Return() {
        Node(IR::AbstractSyntaxNode::Type::Return);
    }

    std::vector<u32> Emit(const Profile& profile) {
        return EmitSPIRV(profile, runtime_info, *program, bindings);
    }

    // Blocks leave their instructions alone when they go; the pools may die in either order.
    Common::ObjectPool<IR::Inst> inst_pool{256};
    Common::ObjectPool<IR::Block> block_pool{16};
    std::unique_ptr<Info> info;
    std::unique_ptr<IR::Program> program;
    RuntimeInfo runtime_info;
    Bindings bindings{};
};

} // namespace Shader::Backend::SPIRV::Test
