// Translating single assembled instructions and whole assembled programs, for the translator tests.
#pragma once

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

#include "gcn_program.h"

namespace KelTest::Gcn {

// The instructions of an assembler listing, found by the text the assembler prints for them.
class Listing {
public:
    explicit Listing(const std::string& name)
        : lines{ReadListing(std::string{KEL_GCN_DIR} + "/" + name + ".enc.txt")} {}

    // The decoded instruction printed as `text`; a missing text is a broken test.
    Shader::Gcn::GcnInst Decode(std::string_view text) const {
        for (const AsmLine& line : lines) {
            if (line.text == text) {
                const std::vector<std::uint32_t> words = line.Words();
                Shader::Gcn::GcnCodeSlice slice{words.data(), words.data() + words.size()};
                return Shader::Gcn::GcnDecodeContext{}.decodeInstruction(slice);
            }
        }
        throw std::invalid_argument{"no listing line reads \"" + std::string{text} + "\""};
    }

private:
    std::vector<AsmLine> lines;
};

// A translator over one empty block, as block translation sets it up.
struct OneBlock {
    explicit OneBlock(Shader::HwStage hw = Shader::HwStage::Compute,
                      Shader::SwStage sw = Shader::SwStage::Compute)
        : info{hw, sw, Shader::ShaderParams{}}, runtime_info{hw, sw} {}

    // Appends the IR of `inst`, which starts at `pc`.
    void Translate(const Shader::Gcn::GcnInst& inst, u32 pc = 0) {
        translator.ir = Shader::IR::IREmitter{*block};
        translator.pc = pc + inst.length;
        translator.TranslateInstruction(inst);
    }

    // The instructions of the block, in order.
    std::vector<const Shader::IR::Inst*> Insts() const {
        std::vector<const Shader::IR::Inst*> insts;
        for (const Shader::IR::Inst& inst : *block) {
            insts.push_back(&inst);
        }
        return insts;
    }

    // The first instruction with opcode `op`, or null.
    const Shader::IR::Inst* Find(Shader::IR::Opcode op) const {
        for (const Shader::IR::Inst& inst : *block) {
            if (inst.GetOpcode() == op) {
                return &inst;
            }
        }
        return nullptr;
    }

    Shader::Pools pools;
    Shader::IR::Block* block{pools.block_pool.Create(pools.inst_pool)};
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    Shader::Profile profile{};
    Shader::Gcn::Translator translator{info, runtime_info, profile};
};

// Sets kel::assert_throws for one scope.
struct ThrowingAsserts {
    ThrowingAsserts() {
        kel::assert_throws = true;
    }
    ~ThrowingAsserts() {
        kel::assert_throws = false;
    }
};

} // namespace KelTest::Gcn
