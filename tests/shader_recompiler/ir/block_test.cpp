/*
 * Checks how blocks hold instructions and how they link into a control-flow graph. Graph builds
 * small numbered graphs, and Ids and Id turn block pointers back into those numbers, so that
 * expectations read as plain integers. The dominance test depends on its call order: the edges
 * come first, PostOrder gives the block list, ComputeDominators works on that list, and
 * ComputeDominanceFrontiers runs last because frontiers are measured against the dominators.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ir_fixture.h"
#include "shader_recompiler/ir/dominance.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/pools.h"

namespace Shader::IR {
namespace {

using Test::IrTest;

class IrBlockTest : public IrTest {
protected:
    // Blocks B0..B(n-1) with the edges added in the order given.
    std::vector<Block*> Graph(size_t count, std::initializer_list<std::pair<int, int>> edges) {
        std::vector<Block*> graph;
        for (size_t i = 0; i < count; ++i) {
            graph.push_back(NewBlock());
        }
        // Edge order matters, because the predecessor and successor lists fill in the order of
        // these calls. Indices must be below count; the vector does not check them.
        for (const auto& [from, to] : edges) {
            graph[from]->AddBranch(graph[to]);
        }
        return graph;
    }

    // Block numbers of a list, for readable expectations.
    static std::vector<int> Ids(const std::vector<Block*>& graph, std::span<Block* const> list) {
        std::vector<int> ids;
        for (Block* const block : list) {
            // A block that is not in the graph makes find return end(), so it shows up as
            // graph.size() and fails the comparison instead of crashing.
            ids.push_back(static_cast<int>(std::ranges::find(graph, block) - graph.begin()));
        }
        return ids;
    }

    static int Id(const std::vector<Block*>& graph, Block* block) {
        return block ? static_cast<int>(std::ranges::find(graph, block) - graph.begin()) : -1;
    }
};

TEST_F(IrBlockTest, PrependNewInstKeepsCreationOrderBeforeThePosition) {
    Block* const block = NewBlock();
    // The returned iterator keeps naming Epilogue while others go in before it. Each later call
    // lands directly in front of Epilogue, behind the one inserted before, which keeps the call
    // order.
    const auto last = block->PrependNewInst(block->end(), Opcode::Epilogue);
    block->PrependNewInst(last, Opcode::GetScc);
    block->PrependNewInst(last, Opcode::GetExec);
    block->PrependNewInst(last, Opcode::GetM0);
    std::vector<Opcode> order;
    for (const Inst& inst : *block) {
        order.push_back(inst.GetOpcode());
    }
    EXPECT_EQ(order, (std::vector<Opcode>{Opcode::GetScc, Opcode::GetExec, Opcode::GetM0,
                                          Opcode::Epilogue}));
    EXPECT_EQ(block->size(), 4U);
    EXPECT_EQ(block->back().GetOpcode(), Opcode::Epilogue);
}

TEST_F(IrBlockTest, ArgumentCountIsChecked) {
    Block* const block = NewBlock();
    // EXPECT_DEATH runs its statement in a child process, so the refused calls leave this block
    // untouched and the final size counts GetScc alone.
    EXPECT_DEATH(block->PrependNewInst(block->end(), Opcode::IAdd32, {Value{1U}}),
                 "Invalid number of arguments 1 in IAdd32");
    EXPECT_DEATH(block->PrependNewInst(block->end(), Opcode::Phi, {Value{1U}}),
                 "Invalid number of arguments 1 in Phi");
    block->PrependNewInst(block->end(), Opcode::GetScc, {});
    EXPECT_EQ(block->size(), 1U);
}

TEST_F(IrBlockTest, DuplicateEdgesAreRefusedFromEitherSide) {
    const auto g = Graph(2, {{0, 1}});
    EXPECT_DEATH(g[0]->AddBranch(g[1]), "Successor already inserted");
    // An edge recorded only on the successor's side.
    g[1]->imm_predecessors.push_back(g[1]);
    // B1 now lists itself as a predecessor but has no successors, so the successor check passes
    // and the predecessor check is the one that stops the call.
    EXPECT_DEATH(g[1]->AddBranch(g[1]), "Predecessor already inserted");
    g[1]->imm_predecessors.pop_back();
    EXPECT_EQ(Ids(g, g[1]->ImmPredecessors()), std::vector<int>{0});
    EXPECT_EQ(Ids(g, g[0]->ImmSuccessors()), std::vector<int>{1});
}

// A block knows every opcode its instructions were created with or changed to, the old ones
// included; a list of blocks may hold an opcode when any of them may.
TEST_F(IrBlockTest, OpcodesOfABlock) {
    Block* const first = NewBlock();
    Block* const second = NewBlock();
    IREmitter ir{*first};
    const U32 value = ir.GetM0();
    const U32 sum = ir.IAdd(value, value);
    EXPECT_TRUE(first->Opcodes().Contains(Opcode::IAdd32));
    EXPECT_FALSE(first->Opcodes().Contains(Opcode::ISub32));
    EXPECT_EQ(second->Opcodes(), OpcodeSet{});

    // The new opcode joins the parent block's set while IAdd32 stays in it. The set can therefore
    // rule an opcode out, but it cannot prove that one is still present.
    sum.Inst()->ReplaceOpcode(Opcode::ISub32);
    EXPECT_TRUE(first->Opcodes().Contains(Opcode::ISub32));
    EXPECT_TRUE(first->Opcodes().Contains(Opcode::IAdd32));
    EXPECT_FALSE(second->Opcodes().Contains(Opcode::ISub32));

    const BlockList list{second, first};
    EXPECT_TRUE(MayHoldAny(list, OpcodeSet{Opcode::ISub32, Opcode::Phi}));
    EXPECT_FALSE(MayHoldAny(list, OpcodeSet{Opcode::Phi}));
    EXPECT_FALSE(MayHoldAny(BlockList{second}, OpcodeSet{Opcode::ISub32}));

    // An instruction outside any block changes opcode without telling anyone.
    Inst loose{Opcode::IAdd32, 0};
    loose.ReplaceOpcode(Opcode::IMul32);
    EXPECT_EQ(loose.GetOpcode(), Opcode::IMul32);
}

// A block that dies leaves its instructions to their pool as they are: their operands and uses
// stay whole until the pool goes.
TEST_F(IrBlockTest, DestroyingABlockLeavesItsInstructionsWhole) {
    Block* const block = block_pool.Create(inst_pool);
    IREmitter ir{*block};
    const U32 value = ir.GetM0();
    const U32 sum = ir.IAdd(value, value);
    // Ends the block's lifetime without returning its memory to the pool. The instructions belong
    // to inst_pool, so value and sum still point at live objects, and value has two uses because
    // sum takes it twice.
    block->~Block();
    EXPECT_EQ(value.Inst()->UseCount(), 2);
    EXPECT_EQ(sum.Inst()->GetOpcode(), Opcode::IAdd32);
    EXPECT_EQ(sum.Inst()->Arg(0), Value{value});
    EXPECT_EQ(sum.Inst()->GetParent(), block);
    // Puts a live block back into the same storage, so that later cleanup of the pool finds an
    // object it can destroy.
    new (block) Block(inst_pool);
}

TEST(IrPools, ReleaseEmptiesBlocksBeforeTheirInstructions) {
    Pools pools;
    for (int round = 0; round < 3; ++round) {
        Block* const first = pools.block_pool.Create(pools.inst_pool);
        Block* const second = pools.block_pool.Create(pools.inst_pool);
        IREmitter a{*first};
        IREmitter b{*second};
        const U32 value = a.GetM0();
        // The sum lives in the first block and its user in the second, so the release has to cope
        // with a use that crosses blocks.
        b.SetVccLo(a.IAdd(value, value));
        EXPECT_EQ(first->size(), 2U);
        EXPECT_EQ(value.Inst()->UseCount(), 2);
        pools.ReleaseContents();
        EXPECT_EQ(pools.block_pool.ChunkUsed(0), 0U);
        EXPECT_EQ(pools.inst_pool.ChunkUsed(0), 0U);
    }
    EXPECT_EQ(pools.inst_pool.ChunkCapacity(0), Pools::InstPoolSize);
}

struct DominanceCase {
    const char* name;
    size_t count;
    std::vector<std::pair<int, int>> edges;
    std::vector<int> post_order;
    std::vector<int> idoms;                  // -1: none (unreachable)
    std::vector<std::vector<int>> frontiers; // per block, in order of insertion
};

class IrDominanceTest : public IrBlockTest, public ::testing::WithParamInterface<DominanceCase> {};

TEST_P(IrDominanceTest, PostOrderDominatorsAndFrontiers) {
    const DominanceCase& c = GetParam();
    std::vector<Block*> g;
    for (size_t i = 0; i < c.count; ++i) {
        g.push_back(NewBlock());
    }
    for (const auto& [from, to] : c.edges) {
        g[from]->AddBranch(g[to]);
    }
    // The walk starts at B0 and leaves out unreachable blocks, so the list can be shorter than the
    // graph: UnreachablePredecessor has four blocks but a post order of 2, 1, 0.
    const BlockList post_order = PostOrder(g[0]);
    EXPECT_EQ(Ids(g, post_order), c.post_order);
    for (size_t i = 0; i < post_order.size(); ++i) {
        EXPECT_EQ(post_order[i]->po_index, i);
    }
    ComputeDominators(post_order);
    ComputeDominanceFrontiers(post_order);
    // Goes over the whole graph, not just the post order, to check that unreachable blocks keep a
    // null dominator and an empty frontier.
    for (size_t i = 0; i < c.count; ++i) {
        EXPECT_EQ(Id(g, g[i]->immediate_dominator), c.idoms[i]) << "idom of B" << i;
        EXPECT_EQ(Ids(g, g[i]->dominance_frontiers), c.frontiers[i]) << "frontier of B" << i;
    }
}

// A join enters the frontier of the blocks met when walking up from its predecessors to its
// immediate dominator. In Diamond, B3 has predecessors B1 and B2 and dominator B0, so both get 3.
// In SharedWalk the walks from B2 and B3 both pass B1, which gets 4 twice; the repeat is expected.
// In NestedLoops, B2 lists 2 before 1 because the joins are taken in post order.
INSTANTIATE_TEST_SUITE_P(
    Shapes, IrDominanceTest,
    ::testing::Values(
        DominanceCase{"Diamond", 4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, {3, 1, 2, 0},
                      {0, 0, 0, 0}, {{}, {3}, {3}, {}}},
        DominanceCase{"Loop", 3, {{0, 1}, {1, 0}, {1, 2}}, {2, 1, 0}, {0, 0, 1}, {{}, {}, {}}},
        // B4's predecessors B2 and B3 both reach its dominator B0 through B1.
        DominanceCase{"SharedWalk",
                      5,
                      {{0, 1}, {1, 2}, {1, 3}, {2, 4}, {3, 4}, {0, 4}},
                      {4, 2, 3, 1, 0},
                      {0, 0, 1, 1, 0},
                      {{}, {4, 4}, {4}, {4}, {}}},
        // B3 is not reachable from the entry but branches into the join B2.
        DominanceCase{"UnreachablePredecessor",
                      4,
                      {{0, 1}, {1, 2}, {3, 2}, {0, 2}},
                      {2, 1, 0},
                      {0, 0, 0, -1},
                      {{}, {2}, {}, {}}},
        // An unreachable chain B3 -> B4 -> B2 ahead of the reachable predecessors.
        DominanceCase{"UnreachableChain",
                      5,
                      {{3, 4}, {4, 2}, {0, 1}, {1, 2}, {0, 2}},
                      {2, 1, 0},
                      {0, 0, 0, -1, -1},
                      {{}, {2}, {}, {}, {}}},
        DominanceCase{"NestedLoops",
                      5,
                      {{0, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 1}, {3, 4}},
                      {4, 3, 2, 1, 0},
                      {0, 0, 1, 2, 3},
                      {{}, {1}, {2, 1}, {1}, {}}}),
    [](const ::testing::TestParamInfo<DominanceCase>& info) { return info.param.name; });

} // namespace
} // namespace Shader::IR
