// Structured syntax lists built from control-flow graphs of hand-written and compiled shaders.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"

#include "gcn_program.h"

namespace {

using namespace Shader::Gcn;
using Node = Shader::IR::AbstractSyntaxNode;
using NodeType = Node::Type;
namespace IR = Shader::IR;

// A program cut into blocks, each with the IR block that block translation would have made:
// conditional blocks end with a ConditionRef of their branch condition.
struct Structured {
    // The pools come before the members that point into them: members are destroyed in reverse
    // order, so the graph and the list go while their pooled blocks still exist.
    Common::ObjectPool<IR::Inst> inst_pool{8192};
    Common::ObjectPool<IR::Block> block_pool{32};
    Common::ObjectPool<Block> cfg_pool{64};
    std::vector<GcnInst> insts;
    std::unique_ptr<CFG> cfg;
    // Stays empty when Structure is called with translate off; Validate reads the opcodes again
    // after BuildASL has run.
    std::vector<const IR::Inst*> branch_conditions;
    IR::AbstractSyntaxList list;

    // The list nodes and the graph hold plain pointers to pooled blocks, so both are emptied
    // before ReleaseContents destroys those blocks. The instruction pool is left to its own
    // destructor, which runs after this body.
    ~Structured() {
        // Blocks only link the pooled instructions, so they go first.
        list.clear();
        cfg.reset();
        block_pool.ReleaseContents();
    }
};

// Builds everything the tests look at, in dependency order: decode, graph, one IR block for each
// graph block, then the list. The result stays behind one pointer, so the pools and the
// instruction vector the graph was built from keep their addresses. With translate off,
// conditional blocks get no branch_cond, which BuildASL is expected to refuse.
std::unique_ptr<Structured> Structure(const std::string& name, bool translate = true) {
    auto s = std::make_unique<Structured>();
    s->insts = KelTest::Gcn::DecodeProgram(name);
    s->cfg = std::make_unique<CFG>(s->cfg_pool, s->insts);
    for (Block& block : *s->cfg) {
        IR::Block* const ir_block = s->block_pool.Create(s->inst_pool);
        // The two blocks are linked both ways: BuildASL is given just the graph and reaches the IR
        // through ir_block, while the tests go back from an IR block through cfg_block.
        ir_block->cfg_block = &block;
        block.ir_block = ir_block;
        const bool conditional =
            block.cond != IR::Condition::True && block.cond != IR::Condition::False;
        if (translate && conditional) {
            IR::IREmitter ir{*ir_block};
            // SCC stands in for whatever condition the block really has, even one on EXEC. These
            // tests look at how the condition is moved and negated, so a recognisable GetScc at
            // the bottom is enough.
            ir_block->branch_cond = ir.ConditionRef(ir.GetScc());
            s->branch_conditions.push_back(ir_block->branch_cond.Inst());
        }
    }
    const Shader::Info info{Shader::HwStage::Fragment, Shader::SwStage::Fragment, Shader::ShaderParams{}};
    s->list = BuildASL(s->inst_pool, s->block_pool, *s->cfg, info);
    return s;
}

// Reduces the list to its node types, so that a test can compare the whole shape with one literal
// vector before it looks at single nodes by index.
std::vector<NodeType> Types(const IR::AbstractSyntaxList& list) {
    std::vector<NodeType> types;
    for (const Node& node : list) {
        types.push_back(node.type);
    }
    return types;
}

// Copies the edges in their stored order, so comparing the result checks the order too; for an If
// that is the body first and the merge second.
std::vector<IR::Block*> Successors(const IR::Block* block) {
    const auto succ = block->ImmSuccessors();
    return std::vector<IR::Block*>(succ.begin(), succ.end());
}

// Looks at direct edges only and ignores their order, unlike a comparison with Successors.
bool HasEdge(const IR::Block* from, const IR::Block* to) {
    const auto succ = from->ImmSuccessors();
    return std::find(succ.begin(), succ.end(), to) != succ.end();
}

// Finds a block by the byte offset of its first instruction, such as 0, 8 and 12 in cfg_forward.
// An offset inside a block does not match; it records a failure and returns null without ending
// the test.
IR::Block* BlockAt(const Structured& s, u32 pc) {
    for (const Block& block : *s.cfg) {
        if (block.begin == pc) {
            return block.ir_block;
        }
    }
    ADD_FAILURE() << "no block at " << pc;
    return nullptr;
}

// Checks the list the way the SPIR-V back end relies on it: constructs nest and close with the
// same merge, every loop has its continue block right before its Repeat, breaks leave the loop
// they are in, every block (each graph block included) stands in exactly one Block node, and
// constructs branch where their nodes say.
void Validate(const Structured& s, const std::string& name, bool all_reachable = true) {
    // Walks the list once with a stack of open constructs, then checks the edges as a graph. A
    // failing ASSERT returns from this function alone, so the calling test carries on after it.
    const auto& list = s.list;
    SCOPED_TRACE(name);
    // What has to match when a construct closes. An If has no continue block and stores null
    // there.
    struct Open {
        NodeType type;
        const IR::Block* merge;
        const IR::Block* continue_block;
    };
    std::vector<Open> open;
    std::set<const IR::Block*> listed;
    // The block of the latest Block node. An If, Loop or Break node has no block of its own: its
    // branch leaves from this one.
    const IR::Block* last_block = nullptr;
    for (size_t i = 0; i < list.size(); ++i) {
        const Node& node = list[i];
        switch (node.type) {
        case NodeType::Block:
            EXPECT_TRUE(listed.insert(node.data.block).second) << "block listed twice at " << i;
            last_block = node.data.block;
            break;
        case NodeType::If:
            // The next node is read right below, so a construct at the end of the list has to stop
            // the walk here.
            ASSERT_LT(i + 1, list.size());
            ASSERT_EQ(list[i + 1].type, NodeType::Block);
            EXPECT_EQ(list[i + 1].data.block, node.data.if_node.body);
            ASSERT_NE(last_block, nullptr);
            // Both ways out leave the block in front of the If. In cfg_forward the block at 0 has
            // to lead to the body at 8 and to the merge at 12.
            EXPECT_TRUE(HasEdge(last_block, node.data.if_node.body));
            EXPECT_TRUE(HasEdge(last_block, node.data.if_node.merge));
            open.push_back({NodeType::If, node.data.if_node.merge, nullptr});
            break;
        case NodeType::EndIf:
            ASSERT_FALSE(open.empty());
            // Only the innermost construct may close, so an If and a Loop that overlap instead of
            // nesting show up as a wrong type here.
            EXPECT_EQ(open.back().type, NodeType::If);
            EXPECT_EQ(open.back().merge, node.data.end_if.merge);
            open.pop_back();
            break;
        case NodeType::Loop:
            ASSERT_LT(i + 1, list.size());
            ASSERT_EQ(list[i + 1].type, NodeType::Block);
            EXPECT_EQ(list[i + 1].data.block, node.data.loop.body);
            ASSERT_NE(last_block, nullptr); // the header
            EXPECT_TRUE(HasEdge(last_block, node.data.loop.body));
            // The continue block holds both the back edge and the exit. The body is not yet walked
            // at this point, so last_block still names the header the back edge must reach.
            EXPECT_TRUE(HasEdge(node.data.loop.continue_block, last_block));
            EXPECT_TRUE(HasEdge(node.data.loop.continue_block, node.data.loop.merge));
            open.push_back({NodeType::Loop, node.data.loop.merge, node.data.loop.continue_block});
            break;
        case NodeType::Repeat:
            ASSERT_FALSE(open.empty());
            EXPECT_EQ(open.back().type, NodeType::Loop);
            EXPECT_EQ(open.back().merge, node.data.repeat.merge);
            // By now last_block has moved on through the whole body, so this holds only if no
            // other block was listed between the continue block and the Repeat.
            EXPECT_EQ(last_block, open.back().continue_block);
            open.pop_back();
            break;
        case NodeType::Break: {
            // Searches from the innermost construct outwards and passes over open Ifs, since a
            // break may stand inside an If within its loop.
            const auto loop = std::find_if(open.rbegin(), open.rend(),
                                           [](const Open& o) { return o.type == NodeType::Loop; });
            ASSERT_NE(loop, open.rend()) << "break outside a loop";
            EXPECT_EQ(node.data.break_node.merge, loop->merge);
            // A break is conditional: one edge leaves the loop and the other goes on at the skip
            // block inside it.
            EXPECT_TRUE(HasEdge(last_block, node.data.break_node.merge));
            EXPECT_TRUE(HasEdge(last_block, node.data.break_node.skip));
            break;
        }
        // These neither open nor close a construct; that the list ends with one of them is checked
        // after the walk.
        case NodeType::Return:
        case NodeType::Unreachable:
            break;
        }
    }
    EXPECT_TRUE(open.empty()) << "unclosed construct";
    // Reading the last node of an empty list would be undefined, hence the fatal check first.
    ASSERT_FALSE(list.empty());
    EXPECT_TRUE(list.back().type == NodeType::Return || list.back().type == NodeType::Unreachable);
    for (const Block& block : *s.cfg) {
        EXPECT_TRUE(listed.contains(block.ir_block)) << "graph block " << block.begin << " not listed";
    }
    // Every merge target and every block an edge names is listed.
    for (const IR::Block* block : listed) {
        // An edge to a block outside the list would branch to something that is never emitted.
        for (const IR::Block* succ : block->ImmSuccessors()) {
            EXPECT_TRUE(listed.contains(succ));
        }
    }
    const auto blocks = Shader::GenerateBlocks(list);
    // The set holds distinct blocks and GenerateBlocks goes by nodes, so equal sizes also rule out
    // a block that one of them has and the other lacks.
    EXPECT_EQ(blocks.size(), listed.size());
    if (all_reachable) {
        // Follows the edges from the first block. A block is queued only when it is new to the
        // set, so loops do not keep the walk going.
        std::set<const IR::Block*> seen{blocks.front()};
        std::vector<const IR::Block*> work{blocks.front()};
        while (!work.empty()) {
            const IR::Block* block = work.back();
            work.pop_back();
            for (const IR::Block* succ : block->ImmSuccessors()) {
                if (seen.insert(succ).second) {
                    work.push_back(succ);
                }
            }
        }
        EXPECT_EQ(seen.size(), blocks.size()) << "blocks unreachable from the first";
    }
    // Branch conditions were taken over and the ConditionRefs that carried them invalidated.
    for (const IR::Inst* inst : s.branch_conditions) {
        EXPECT_EQ(inst->GetOpcode(), IR::Opcode::Void);
    }
}

std::vector<IR::Opcode> Opcodes(const IR::Block* block) {
    std::vector<IR::Opcode> ops;
    for (const IR::Inst& inst : block->Instructions()) {
        ops.push_back(inst.GetOpcode());
    }
    return ops;
}

TEST(GcnStructuredControlFlow, OneBlock) {
    const auto s = Structure("cfg_straight");
    // One graph block still gives two Block nodes, because BuildASL adds a return block of its own
    // that holds just the Epilogue.
    EXPECT_EQ(Types(s->list), (std::vector{NodeType::Block, NodeType::Block, NodeType::Return}));
    IR::Block* const entry = BlockAt(*s, 0);
    IR::Block* const ret = s->list[1].data.block;
    EXPECT_EQ(s->list[0].data.block, entry);
    EXPECT_EQ(Opcodes(entry),
              (std::vector{IR::Opcode::SetGotoVariable, IR::Opcode::SetGotoVariable}));
    // Both stores clear variable 0 to an immediate false.
    for (const IR::Inst& inst : entry->Instructions()) {
        EXPECT_EQ(inst.Arg(0).U32(), 0u);
        EXPECT_FALSE(inst.Arg(1).U1());
    }
    EXPECT_EQ(Opcodes(ret), (std::vector{IR::Opcode::Epilogue}));
    EXPECT_TRUE(HasEdge(entry, ret));
    Validate(*s, "cfg_straight");
}

// The blocks start at 0, 8 and 12, and the taken branch skips the one at 8. The If is therefore
// entered when the branch is not taken, which is why its condition comes out negated.
TEST(GcnStructuredControlFlow, ForwardBranchBecomesIf) {
    const auto s = Structure("cfg_forward");
    EXPECT_EQ(Types(s->list),
              (std::vector{NodeType::Block, NodeType::If, NodeType::Block, NodeType::EndIf,
                           NodeType::Block, NodeType::Block, NodeType::Return}));
    IR::Block* const b0 = BlockAt(*s, 0);
    IR::Block* const b1 = BlockAt(*s, 8);
    IR::Block* const b2 = BlockAt(*s, 12);
    IR::Block* const ret = s->list[5].data.block;
    EXPECT_EQ(s->list[0].data.block, b0);
    EXPECT_EQ(s->list[2].data.block, b1);
    EXPECT_EQ(s->list[4].data.block, b2);
    EXPECT_EQ(s->list[1].data.if_node.merge, b2);
    EXPECT_EQ(Successors(b0), (std::vector{b1, b2}));
    EXPECT_EQ(Successors(b1), (std::vector{b2}));
    EXPECT_EQ(Successors(b2), (std::vector{ret}));
    // The If's condition is the negated branch condition.
    const IR::Inst* const cond = s->list[1].data.if_node.cond.Inst();
    // Fatal, because the next lines walk down through the arguments of this instruction.
    ASSERT_EQ(cond->GetOpcode(), IR::Opcode::ConditionRef);
    EXPECT_EQ(cond->Arg(0).Inst()->GetOpcode(), IR::Opcode::LogicalNot);
    EXPECT_EQ(cond->Arg(0).Inst()->Arg(0).Inst()->GetOpcode(), IR::Opcode::GetScc);
    Validate(*s, "cfg_forward");
}

// The nodes by index are 0 entry, 1 header, 2 Loop, 3 body, 4 continue block, 5 Repeat, 6 merge, 7
// return block and 8 Return. The header and the continue block are additions, so they are found by
// index and not by offset.
TEST(GcnStructuredControlFlow, BackwardBranchBecomesLoop) {
    const auto s = Structure("cfg_loop");
    EXPECT_EQ(Types(s->list),
              (std::vector{NodeType::Block, NodeType::Block, NodeType::Loop, NodeType::Block,
                           NodeType::Block, NodeType::Repeat, NodeType::Block, NodeType::Block,
                           NodeType::Return}));
    const Node& loop = s->list[2];
    EXPECT_EQ(loop.data.loop.body, BlockAt(*s, 4));
    EXPECT_EQ(loop.data.loop.merge, BlockAt(*s, 20));
    EXPECT_EQ(s->list[4].data.block, loop.data.loop.continue_block);
    // The loop condition is evaluated in the continue block.
    EXPECT_EQ(s->list[5].data.repeat.cond.Inst()->GetParent(), loop.data.loop.continue_block);
    EXPECT_EQ(s->list[5].data.repeat.loop_header, s->list[1].data.block);
    Validate(*s, "cfg_loop");
}

TEST(GcnStructuredControlFlow, DivergenceSplitEntersOnTheGotoVariable) {
    const auto s = Structure("cfg_cmpx");
    EXPECT_EQ(Types(s->list),
              (std::vector{NodeType::Block, NodeType::If, NodeType::Block, NodeType::EndIf,
                           NodeType::Block, NodeType::Block, NodeType::Return}));
    IR::Block* const entry = BlockAt(*s, 0);
    // The entry sets the vector block's variable to the branch condition, and the If tests
    // var || !true.
    EXPECT_EQ(entry->back().GetOpcode(), IR::Opcode::ConditionRef);
    const IR::Inst* const cond = s->list[1].data.if_node.cond.Inst()->Arg(0).Inst();
    ASSERT_EQ(cond->GetOpcode(), IR::Opcode::LogicalOr);
    EXPECT_EQ(cond->Arg(0).Inst()->GetOpcode(), IR::Opcode::GetGotoVariable);
    EXPECT_EQ(cond->Arg(0).Inst()->Arg(0).U32(), 1u);
    EXPECT_EQ(cond->Arg(1).Inst()->GetOpcode(), IR::Opcode::LogicalNot);
    bool sets_variable = false;
    for (const IR::Inst& inst : entry->Instructions()) {
        // Entry blocks also clear variables with constants, as OneBlock shows, so only a store of
        // a computed value to variable 1 counts.
        sets_variable |= inst.GetOpcode() == IR::Opcode::SetGotoVariable &&
                         inst.Arg(0).U32() == 1 && !inst.Arg(1).IsImmediate();
    }
    EXPECT_TRUE(sets_variable);
    EXPECT_EQ(s->list[2].data.block, BlockAt(*s, 4));
    EXPECT_EQ(s->list[4].data.block, BlockAt(*s, 8));
    Validate(*s, "cfg_cmpx");
}

TEST(GcnStructuredControlFlow, IfFollowedByIfMergesInAPlaceholder) {
    const auto s = Structure("cfg_crossing");
    EXPECT_EQ(Types(s->list),
              (std::vector{NodeType::Block, NodeType::If, NodeType::Block, NodeType::EndIf,
                           NodeType::Block, NodeType::If, NodeType::Block, NodeType::EndIf,
                           NodeType::Block, NodeType::Block, NodeType::Return}));
    // The first If needs a merge block and the second If needs a block to branch from. No guest
    // code lies between them, so an added dummy block serves as both.
    const IR::Block* const placeholder = s->list[4].data.block;
    EXPECT_EQ(s->list[1].data.if_node.merge, placeholder);
    ASSERT_NE(placeholder->cfg_block, nullptr);
    EXPECT_TRUE(placeholder->cfg_block->is_dummy);
    EXPECT_EQ(placeholder->cfg_block->ir_block, placeholder);
    EXPECT_EQ(s->list[2].data.block, BlockAt(*s, 8));
    EXPECT_EQ(s->list[6].data.block, BlockAt(*s, 20));
    EXPECT_EQ(s->list[8].data.block, BlockAt(*s, 24));
    // The second if is entered on the first branch's variable or the second's negated condition.
    const IR::Inst* const cond = s->list[5].data.if_node.cond.Inst()->Arg(0).Inst();
    EXPECT_EQ(cond->GetOpcode(), IR::Opcode::LogicalOr);
    Validate(*s, "cfg_crossing");
}

TEST(GcnStructuredControlFlow, HandWrittenAndCompiledShapesValidate) {
    // A program with all_reachable false skips only the walk over the edges; the nesting and
    // listing checks still apply.
    struct Case {
        const char* program;
        bool all_reachable;
        bool has_loop;
    };
    const Case cases[] = {
        {"cfg_zero_branch", true, false},  {"cfg_execz", true, false},
        {"cfg_split_at_end", true, false}, {"cfg_setpc", true, false},
        {"cfg_cmpx_fallthrough", true, false},
        {"cfg_branch_next", true, false},
        {"cfg_else_exec", true, false},
        // The block reached only from a removed block stays, with nothing leading into it.
        {"cfg_unreachable", false, false},
        {"ifelse", true, false},           {"discard", true, false},
        {"nested_loops", true, true},
    };
    for (const Case& c : cases) {
        const auto s = Structure(c.program);
        Validate(*s, c.program, c.all_reachable);
        const auto types = Types(s->list);
        // Checks whether there is a loop at all, not how many, so a program without backward
        // branches must not gain one.
        EXPECT_EQ(std::count(types.begin(), types.end(), NodeType::Loop) > 0, c.has_loop)
            << c.program;
    }
}

TEST(GcnStructuredControlFlow, NestedLoopsKeepTheirNesting) {
    const auto s = Structure("nested_loops");
    int depth = 0;
    int max_depth = 0;
    for (const Node& node : s->list) {
        if (node.type == NodeType::Loop) {
            // Two loops in a row would reach a depth of 1 only; 2 needs a second Loop before the
            // first one's Repeat.
            max_depth = std::max(max_depth, ++depth);
        } else if (node.type == NodeType::Repeat) {
            --depth;
        }
    }
    EXPECT_GE(max_depth, 2);
}

TEST(GcnStructuredControlFlow, ConditionalBlockWithoutConditionIsRefused) {
    // This switch is global, so it has to be reset for the tests that follow. EXPECT_THROW does
    // not leave the test when it fails, so the reset below is reached either way.
    kel::assert_throws = true;
    EXPECT_THROW(Structure("cfg_forward", false), std::runtime_error);
    kel::assert_throws = false;
}

TEST(GcnStructuredControlFlow, GenerateBlocksListsBlockNodesInOrder) {
    const auto s = Structure("cfg_forward");
    const auto blocks = Shader::GenerateBlocks(s->list);
    std::vector<IR::Block*> expected;
    for (const Node& node : s->list) {
        if (node.type == NodeType::Block) {
            expected.push_back(node.data.block);
        }
    }
    EXPECT_EQ(blocks, expected);
    // The blocks at 0, 8 and 12 and the added return block.
    EXPECT_EQ(blocks.size(), 4u);
}

} // namespace
