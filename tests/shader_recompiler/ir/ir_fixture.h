#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/object_pool.h"
#include "ir_check.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/dump.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR::Test {

// Death-test patterns are extended regular expressions; failure texts are matched literally.
inline std::string Literal(const std::string& text) {
    std::string pattern;
    for (const char c : text) {
        if (std::string_view{".[]{}()\\*+?^$|"}.find(c) != std::string_view::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

// The failure must end the process with the text logged, and must leave the block unchanged.
// The text is checked in a forked child, whose log has not seen it before, so repeat suppression
// cannot hide it; the in-process run with throwing assertions checks that nothing was created.
#define EXPECT_IR_FAILURE(block, statement, text)                                                  \
    do {                                                                                           \
        EXPECT_DEATH(statement, ::Shader::IR::Test::Literal(text));                                \
        const auto size_before = (block).size();                                                   \
        ::kel::assert_throws = true;                                                               \
        EXPECT_THROW(statement, std::runtime_error);                                               \
        ::kel::assert_throws = false;                                                              \
        EXPECT_EQ((block).size(), size_before);                                                    \
    } while (0)

// Owns the pools of one test; every block made here is checked for sound use lists and table
// types when the test ends.
class IrTest : public ::testing::Test {
protected:
    Block* NewBlock() {
        Block* const block = block_pool.Create(inst_pool);
        blocks.push_back(block);
        return block;
    }

    std::string Dump() const {
        return DumpBlocks(blocks);
    }

    void TearDown() override {
        EXPECT_EQ(CheckIr(blocks), "");
    }

    // Blocks leave their instructions alone when they go; the pools may die in either order.
    Common::ObjectPool<Inst> inst_pool{256};
    Common::ObjectPool<Block> block_pool{16};
    std::vector<Block*> blocks;
};

} // namespace Shader::IR::Test
