// Control-flow graphs of small assembled programs and of shaders compiled by LLVM.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"

#include "gcn_program.h"

namespace {

using namespace Shader::Gcn;
using Shader::IR::Condition;

using KelTest::Gcn::DecodeProgram;

constexpr u32 kNone = 0xFFFFFFFF;

// One block as a test states it: pcs of the block and of its successors.
struct Shape {
    u32 begin;
    u32 begin_index;
    u32 end_index;
    Condition cond;
    EndClass end_class;
    u32 true_begin;
    u32 false_begin;
    u32 predecessors;

    bool operator==(const Shape&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
    return os << "{begin " << s.begin << ", insts " << s.begin_index << ".." << s.end_index
              << ", cond " << static_cast<u32>(s.cond) << ", class "
              << static_cast<u32>(s.end_class) << ", true " << s.true_begin << ", false "
              << s.false_begin << ", preds " << s.predecessors << "}";
}

std::vector<Shape> Shapes(const CFG& cfg) {
    std::vector<Shape> shapes;
    for (const Block& block : cfg) {
        shapes.push_back({block.begin, block.begin_index, block.end_index, block.cond,
                          block.end_class, block.branch_true ? block.branch_true->begin : kNone,
                          block.branch_false ? block.branch_false->begin : kNone,
                          block.num_predecessors});
    }
    return shapes;
}

struct Built {
    Common::ObjectPool<Block> pool{64};
    std::vector<GcnInst> insts;
    std::unique_ptr<CFG> cfg;
};

std::unique_ptr<Built> Build(const std::string& name) {
    auto built = std::make_unique<Built>();
    built->insts = DecodeProgram(name);
    built->cfg = std::make_unique<CFG>(built->pool, built->insts);
    return built;
}

constexpr auto T = Condition::True;
constexpr auto B = EndClass::Branch;
constexpr auto X = EndClass::Exit;

TEST(GcnControlFlowGraph, HandWrittenShapes) {
    struct Case {
        const char* program;
        std::vector<Shape> blocks;
    };
    const std::vector<Case> cases{
        {"cfg_straight", {{0, 0, 3, T, X, kNone, kNone, 0}}},
        {"cfg_zero_branch", {{0, 0, 3, T, X, kNone, kNone, 0}}},
        {"cfg_forward",
         {{0, 0, 1, Condition::Scc1, B, 12, 8, 0},
          {8, 2, 2, T, B, 12, kNone, 1},
          {12, 3, 3, T, X, kNone, kNone, 2}}},
        // The compare's block enters the vector block only while lanes remain; both meet at
        // the instruction that restores EXEC.
        {"cfg_cmpx",
         {{0, 0, 0, Condition::Execnz, B, 4, 8, 0},
          {4, 1, 1, T, B, 8, kNone, 1},
          {8, 2, 3, T, X, kNone, kNone, 2}}},
        {"cfg_scalar_scope", {{0, 0, 4, T, X, kNone, kNone, 0}}},
        // Flipping EXEC with S_ANDN2_B64 closes the first scope and opens the second.
        {"cfg_else_exec",
         {{0, 0, 0, Condition::Execnz, B, 4, 8, 0},
          {4, 1, 1, T, B, 8, kNone, 1},
          {8, 2, 2, Condition::Execnz, B, 12, 16, 2},
          {12, 3, 3, T, B, 16, kNone, 1},
          {16, 4, 5, T, X, kNone, kNone, 2}}},
        {"cfg_split_at_end",
         {{0, 0, 1, Condition::Scc1, B, 16, 8, 0},
          {8, 2, 2, Condition::Execnz, B, 12, 16, 1},
          {12, 3, 3, T, B, 16, kNone, 1},
          {16, 4, 5, T, X, kNone, kNone, 3}}},
        {"cfg_loop",
         {{0, 0, 0, T, B, 4, kNone, 0},
          {4, 1, 4, Condition::Scc1, B, 4, 20, 2},
          {20, 5, 5, T, X, kNone, kNone, 1}}},
        {"cfg_execz",
         {{0, 0, 2, Condition::Execz, B, 20, 12, 0},
          {12, 3, 4, T, B, 20, kNone, 1},
          {20, 5, 6, T, X, kNone, kNone, 2}}},
        // The skipped instruction's block has no predecessor and goes; its fall-through edge
        // still counts at the target.
        {"cfg_setpc",
         {{0, 0, 3, T, B, 92, kNone, 0}, {92, 22, 22, T, X, kNone, kNone, 2}}},
        // The block at 12 is unreachable and goes, the block only it reaches (32) stays; the
        // block at 20 reaches only itself and goes too.
        {"cfg_unreachable",
         {{0, 0, 1, Condition::Scc1, B, 40, 8, 0},
          {8, 2, 2, T, X, kNone, kNone, 1},
          {28, 7, 7, T, X, kNone, kNone, 1},
          {32, 8, 9, T, X, kNone, kNone, 1},
          {40, 10, 10, T, X, kNone, kNone, 1}}},
        // Ending in a compare that narrows EXEC without a split leaves a plain fall-through,
        // never a condition without a false successor.
        {"cfg_cmpx_fallthrough",
         {{0, 0, 1, Condition::Scc1, B, 12, 8, 0},
          {8, 2, 2, T, B, 12, kNone, 1},
          {12, 3, 4, T, X, kNone, kNone, 2}}},
    };
    for (const Case& c : cases) {
        const auto built = Build(c.program);
        EXPECT_EQ(Shapes(*built->cfg), c.blocks) << c.program;
    }
}

TEST(GcnControlFlowGraph, ComputedJumpTarget) {
    const auto make = [](Opcode op, OperandField src1, u32 literal) {
        std::vector<GcnInst> insts(4);
        insts[0].opcode = Opcode::S_GETPC_B64;
        insts[0].length = 4;
        insts[0].dst[0] = {.field = OperandField::ScalarGPR, .code = 0};
        insts[1].opcode = op;
        insts[1].src_count = 2;
        insts[1].dst[0] = {.field = OperandField::ScalarGPR, .code = 0};
        insts[1].src[1] = {.field = src1, .code = literal};
        insts[2].opcode = Opcode::S_ADDC_U32;
        insts[3].opcode = Opcode::S_SETPC_B64;
        insts[3].src[0] = {.field = OperandField::ScalarGPR, .code = 0};
        return insts;
    };
    const std::vector<u32> pcs{0x100, 0x104, 0x10C, 0x110};
    EXPECT_EQ(ResolveSetPcTarget(make(Opcode::S_ADD_U32, OperandField::LiteralConst, 0x40), 3, pcs),
              0x144u);
    EXPECT_EQ(ResolveSetPcTarget(make(Opcode::S_SUB_U32, OperandField::LiteralConst, 0x40), 3, pcs),
              0xC4u);
    EXPECT_EQ(ResolveSetPcTarget(make(Opcode::S_ADD_U32, OperandField::LiteralConst, 0x43), 3, pcs),
              0x144u);
    EXPECT_FALSE(
        ResolveSetPcTarget(make(Opcode::S_ADD_U32, OperandField::SignedConstIntPos, 144), 3, pcs));
    EXPECT_FALSE(ResolveSetPcTarget(make(Opcode::S_MUL_I32, OperandField::LiteralConst, 0x40), 3, pcs));
    auto other_register = make(Opcode::S_ADD_U32, OperandField::LiteralConst, 0x40);
    other_register[3].src[0].code = 2;
    EXPECT_FALSE(ResolveSetPcTarget(other_register, 3, pcs));
    EXPECT_FALSE(ResolveSetPcTarget(make(Opcode::S_ADD_U32, OperandField::LiteralConst, 0x40), 2, pcs));
}

TEST(GcnControlFlowGraph, RejectsJumpsItCannotFollow) {
    kel::assert_throws = true;
    for (const char* program : {"cfg_past_end", "cfg_bad_setpc"}) {
        Common::ObjectPool<Block> pool{64};
        const auto insts = DecodeProgram(program);
        EXPECT_THROW(CFG(pool, insts), std::runtime_error) << program;
    }
    kel::assert_throws = false;
}

// Checks that hold for every graph: blocks tile their instructions in order, every edge names a
// block of the graph, conditions come with both successors and predecessor counts add up.
void ExpectWellFormed(const CFG& cfg, const std::vector<GcnInst>& insts, const char* name) {
    std::map<const Block*, u32> incoming;
    std::set<const Block*> members;
    for (const Block& block : cfg) {
        members.insert(&block);
    }
    u32 previous_end = 0;
    bool first = true;
    for (const Block& block : cfg) {
        EXPECT_LE(block.begin_index, block.end_index) << name;
        EXPECT_LT(block.end_index, insts.size()) << name;
        EXPECT_EQ(block.end_inst.opcode, insts[block.end_index].opcode) << name;
        if (!first) {
            EXPECT_GT(block.begin_index, previous_end) << name;
        }
        first = false;
        previous_end = block.end_index;
        if (block.end_class == EndClass::Exit) {
            EXPECT_EQ(block.end_inst.opcode, Opcode::S_ENDPGM) << name;
            continue;
        }
        ASSERT_NE(block.branch_true, nullptr) << name << " block " << block.begin;
        EXPECT_TRUE(members.contains(block.branch_true)) << name << " block " << block.begin;
        ++incoming[block.branch_true];
        const bool conditional = block.cond != Condition::True && block.cond != Condition::False;
        EXPECT_EQ(conditional, block.branch_false != nullptr) << name << " block " << block.begin;
        if (block.branch_false) {
            EXPECT_TRUE(members.contains(block.branch_false)) << name;
            ++incoming[block.branch_false];
        }
    }
    for (const Block& block : cfg) {
        // Removed blocks may still count towards their successors.
        EXPECT_GE(block.num_predecessors, incoming[&block]) << name << " block " << block.begin;
    }
}

TEST(GcnControlFlowGraph, CompiledShaders) {
    struct Case {
        const char* program;
        Condition expected_cond; // a condition some block must end with
        bool back_edge;
    };
    const Case cases[] = {
        {"ifelse", Condition::Execz, false},
        {"nested_loops", Condition::Scc0, true},
        {"discard", Condition::Scc0, false},
    };
    for (const Case& c : cases) {
        const auto built = Build(c.program);
        ExpectWellFormed(*built->cfg, built->insts, c.program);
        bool has_cond = false;
        bool has_back_edge = false;
        for (const Block& block : *built->cfg) {
            has_cond |= block.cond == c.expected_cond;
            has_back_edge |= block.branch_true && block.branch_true->begin <= block.begin;
        }
        EXPECT_TRUE(has_cond) << c.program;
        EXPECT_EQ(has_back_edge, c.back_edge) << c.program;
    }
}

TEST(GcnControlFlowGraph, NarrowedVectorWorkGetsItsOwnBlock) {
    // In the compiled if/else every export runs in a block entered on Execnz or reached through
    // an EXEC test, never in the block that narrows EXEC.
    const auto built = Build("ifelse");
    for (const Block& block : *built->cfg) {
        if (block.cond == Condition::Execnz) {
            ASSERT_NE(block.branch_true, nullptr);
            ASSERT_NE(block.branch_false, nullptr);
            EXPECT_EQ(block.branch_true->branch_true, block.branch_false)
                << "vector block does not rejoin at " << block.begin;
        }
    }
    u32 exports = 0;
    for (const Block& block : *built->cfg) {
        for (u32 i = block.begin_index; i <= block.end_index; ++i) {
            exports += built->insts[i].opcode == Opcode::EXP;
        }
    }
    EXPECT_EQ(exports, 2u);
}

} // namespace
