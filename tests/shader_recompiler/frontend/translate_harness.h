// Translates assembled GCN instructions into one IR block and reads the result back.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/object_pool.h"
#include "ir_check.h"
#include "ir_fixture.h"
#include "translate_fixture.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/dump.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace KelTest::Gcn {

// One instruction of a built listing, found by the assembler's canonical text and decoded.
inline Shader::Gcn::GcnInst ListingInst(const std::string& listing, const std::string& text) {
    return Listing{listing}.Decode(text);
}

// Failure texts are matched literally by death tests, whose patterns are regular expressions.
using Shader::IR::Test::Literal;

// The stage records a translation reads; tests set the fields they need before translating.
class TranslateHarness {
public:
    TranslateHarness(Shader::HwStage hw_stage, Shader::SwStage sw_stage)
        : info{hw_stage, sw_stage, Shader::ShaderParams{}}, runtime_info{hw_stage, sw_stage} {
        runtime_info.props.num_allocated_vgprs = 24;
    }

    // Translates the instructions, in order, into a new block with one translator.
    Shader::IR::Block& Translate(std::span<const Shader::Gcn::GcnInst> insts) {
        Shader::IR::Block* const block = block_pool.Create(inst_pool);
        Shader::Gcn::Translator translator{info, runtime_info, profile};
        translator.Translate(block, 0, Shader::IR::Condition::True, insts);
        blocks.push_back(block);
        return *block;
    }
    Shader::IR::Block& Translate(const Shader::Gcn::GcnInst& inst) {
        return Translate(std::span{&inst, 1});
    }

    // Runs one handler directly, for instructions whose category dispatcher lies elsewhere.
    template <typename Handler>
    Shader::IR::Block& Handle(Handler&& handler) {
        Shader::IR::Block* const block = block_pool.Create(inst_pool);
        blocks.push_back(block);
        Shader::Gcn::Translator translator{info, runtime_info, profile};
        translator.ir = Shader::IR::IREmitter{*block};
        handler(translator);
        return *block;
    }

    // The block's dump without its heading line.
    static std::string Body(const Shader::IR::Block& block) {
        Shader::IR::Block* const list[] = {const_cast<Shader::IR::Block*>(&block)};
        const std::string dump = Shader::IR::DumpBlocks(list);
        return dump.substr(dump.find('\n') + 1);
    }

    // The instructions of a block with the given opcode, in order.
    static std::vector<const Shader::IR::Inst*> Find(const Shader::IR::Block& block,
                                                     Shader::IR::Opcode op) {
        std::vector<const Shader::IR::Inst*> found;
        for (const Shader::IR::Inst& inst : block) {
            if (inst.GetOpcode() == op) {
                found.push_back(&inst);
            }
        }
        return found;
    }

    // The registers written, in order, as "VGPR3" and the like.
    static std::vector<std::string> WrittenVgprs(const Shader::IR::Block& block) {
        std::vector<std::string> regs;
        for (const Shader::IR::Inst* inst : Find(block, Shader::IR::Opcode::SetVectorRegister)) {
            regs.push_back(fmt::format("{}", inst->Arg(0).VectorReg()));
        }
        return regs;
    }

    // Problems of every translated block: use lists, parents and argument types.
    std::string Problems() const {
        return Shader::IR::Test::CheckIr(blocks);
    }

    Common::ObjectPool<Shader::IR::Inst> inst_pool{8192};
    Common::ObjectPool<Shader::IR::Block> block_pool{32};
    std::vector<Shader::IR::Block*> blocks;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    Shader::Profile profile{};
};

} // namespace KelTest::Gcn
