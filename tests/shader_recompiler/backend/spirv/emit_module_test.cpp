// Module emission: structured control flow, phi completion, entry points and execution modes.
#include <algorithm>

#include <gtest/gtest.h>

#include "module_view.h"
#include "spirv_program.h"
#include "spirv_words.h"

// Runtime records are given by the fields that matter; the rest are meant to be zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace Shader::Backend::SPIRV::Test {
namespace {

using Node = IR::AbstractSyntaxNode;
using NodeType = IR::AbstractSyntaxNode::Type;
using SiritTest::ValidateVulkan13;

// Builds small shader programs by hand from IR blocks and syntax nodes, emits them as SPIR-V
// words, and checks those words with the Vulkan 1.3 validator and by reading single instructions
// back through ModuleView. The helpers below fill node payloads and put typed phis at the start of
// a block; LoopProgram combines them into one loop that several tests share. Nodes and phis have
// to be in place before Emit, and ids from Definition() are compared after it, because emission is
// what ties a block or instruction to its id. Death tests cover programs on which emission has to
// stop with a message, and a table of stages covers entry points and execution modes.
IR::Inst* AddPhi(IR::Block* block, IR::Type type) {
    IR::Inst* const phi = &*block->PrependNewInst(block->begin(), IR::Opcode::Phi);
    phi->SetFlags(type);
    return phi;
}

// A true condition goes to body and a false one to merge, the order in which
// ThenArmEndingInReturnGetsNoBranchAtEndIf finds them in the conditional branch. Both blocks have
// the same type, so swapping them would still compile.
Node::Data IfData(IR::U1 cond, IR::Block* body, IR::Block* merge) {
    Node::Data data{};
    data.if_node = {cond, body, merge};
    return data;
}

// The merge block given here has to be the one given to the matching If node. The arm gets a
// branch to it unless it has already ended in a return.
Node::Data EndIfData(IR::Block* merge) {
    Node::Data data{};
    data.end_if = {merge};
    return data;
}

// The order is body, continue, merge, whereas OpLoopMerge lists the merge block before the
// continue block. Three pointers of one type follow each other, so the compiler can't catch a
// mix-up.
Node::Data LoopData(IR::Block* body, IR::Block* continue_block, IR::Block* merge) {
    Node::Data data{};
    data.loop = {body, continue_block, merge};
    return data;
}

// Closes the loop from its continue block: a true condition takes the back edge to header, a false
// one leaves for merge.
Node::Data RepeatData(IR::U1 cond, IR::Block* header, IR::Block* merge) {
    Node::Data data{};
    data.repeat = {cond, header, merge};
    return data;
}

// Here merge is the block outside the loop, and skip is where the loop body goes on when the break
// isn't taken.
Node::Data BreakData(IR::U1 cond, IR::Block* merge, IR::Block* skip) {
    Node::Data data{};
    data.break_node = {cond, merge, skip};
    return data;
}

// The (value, parent) pairs of the OpPhi whose result is `id`.
std::vector<std::pair<u32, u32>> PhiPairs(const ModuleView& view, u32 id) {
    // The operands of OpPhi are the result type, the result id and then the pairs, so the id to
    // match is at index 1.
    for (const auto& inst : view.Of(spv::Op::OpPhi)) {
        if (inst.operands[1] == id) {
            std::vector<std::pair<u32, u32>> pairs;
            // With two predecessors there are six operands and i takes the values 2 and 4. Testing
            // i + 1 keeps the read of the parent id inside the list.
            for (size_t i = 2; i + 1 < inst.operands.size(); i += 2) {
                pairs.emplace_back(inst.operands[i], inst.operands[i + 1]);
            }
            return pairs;
        }
    }
    // An id that no OpPhi defines gives an empty list, which the callers' size or equality checks
    // then report.
    return {};
}

// entry; header: i = phi(1 from entry, next from continue); loop { body: if (true) { then }
// join: next = phi(2 from body, 3 from then); continue: repeat while false } merge:
// out = phi(next from continue).
struct LoopProgram {
    // The three values enter on different edges: first from entry into the header phi, second from
    // body and third from then into the join phi. They should have the type passed as `type`,
    // unless a failure is wanted.
    explicit LoopProgram(IR::Type type, IR::Value first, IR::Value second, IR::Value third) {
        // AddBlock also gives the block its place in the program, while NewBlock leaves that to a
        // later BlockNode. The split is needed because the Loop and If nodes name blocks, such as
        // cont and merge, that are placed after them.
        IR::Block* const entry = test.AddBlock();
        IR::Block* const header = test.NewBlock();
        IR::Block* const body = test.NewBlock();
        IR::Block* const then = test.NewBlock();
        IR::Block* const join = test.NewBlock();
        IR::Block* const cont = test.NewBlock();
        IR::Block* const merge = test.NewBlock();
        test.BlockNode(header);
        test.Node(NodeType::Loop, LoopData(body, cont, merge));
        test.BlockNode(body);
        test.Node(NodeType::If, IfData(IR::U1{IR::Value{true}}, then, join));
        test.BlockNode(then);
        test.Node(NodeType::EndIf, EndIfData(join));
        // No node stands between join and cont, so the emitter itself has to supply the branch
        // from one to the other.
        test.BlockNode(join);
        test.BlockNode(cont);
        test.Node(NodeType::Repeat, RepeatData(IR::U1{IR::Value{false}}, header, merge));
        test.BlockNode(merge);
        test.Return();

        // The three phis are created before operands are added, because the header phi takes
        // next_phi, which belongs to a later block, as its value on the back edge.
        header_phi = AddPhi(header, type);
        next_phi = AddPhi(join, type);
        out_phi = AddPhi(merge, type);
        header_phi->AddPhiOperand(entry, first);
        header_phi->AddPhiOperand(cont, IR::Value{next_phi});
        next_phi->AddPhiOperand(body, second);
        next_phi->AddPhiOperand(then, third);
        out_phi->AddPhiOperand(cont, IR::Value{next_phi});
        // Tests address blocks by position: 0 entry, 1 header, 2 body, 3 then, 4 join, 5 cont, 6
        // merge. Changing this order changes what their label(i) means.
        blocks = {entry, header, body, then, join, cont, merge};
    }

    TestProgram test;
    // The phis are kept so that tests can ask for their ids once the program has been emitted.
    IR::Inst* header_phi{};
    IR::Inst* next_phi{};
    IR::Inst* out_phi{};
    std::vector<IR::Block*> blocks;
};

TEST(EmitModule, EmptyComputeShaderValidatesAndDeclaresItsWorkgroupSize) {
    TestProgram test;
    // Three different sizes, so that swapped axes would show up in the LocalSize literals.
    test.runtime_info.hw.cs.workgroup_size = {8, 2, 1};
    test.AddBlock();
    test.Return();
    const std::vector<u32> words = test.Emit(Profile{});
    EXPECT_EQ(ValidateVulkan13(words), "");
    const ModuleView view{words};
    // The outer list has an entry for each LocalSize mode found, so this also fails if the mode is
    // declared twice.
    EXPECT_EQ(view.ExecutionModes(spv::ExecutionMode::LocalSize),
              (std::vector<std::vector<u32>>{{8, 2, 1}}));
}

TEST(EmitModule, LoopWithSelectionAndPhisIsStructuredAndPatchesForwardOperands) {
    // The constants 1, 2 and 3 differ, so the checks on the phis can tell which edge a value came
    // in on.
    LoopProgram loop{IR::Type::U32, IR::Value{1U}, IR::Value{2U}, IR::Value{3U}};
    const std::vector<u32> words = loop.test.Emit(Profile{});
    // Stops here on invalid output, since the lookups below rely on a well-formed module, and
    // prints the disassembly to show what was emitted.
    ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
    const ModuleView view{words};
    const auto label = [&](int i) { return loop.blocks[i]->Definition(); };

    // The header merges the loop at its merge and continue blocks; the selection merges at the
    // join, and the two Block nodes in a row (join, continue) are joined by a branch.
    const auto merges = view.Of(spv::Op::OpLoopMerge);
    ASSERT_EQ(merges.size(), 1U);
    // OpLoopMerge has no result, so its operands start with the merge block, followed by the
    // continue block.
    EXPECT_EQ(merges[0].operands[0], label(6));
    EXPECT_EQ(merges[0].operands[1], label(5));
    const auto selections = view.Of(spv::Op::OpSelectionMerge);
    ASSERT_EQ(selections.size(), 1U);
    EXPECT_EQ(selections[0].operands[0], label(4));
    const auto branches = view.Of(spv::Op::OpBranch);
    // Counts the unconditional branches to a label. Targets of conditional branches aren't
    // included, which is why the back edge and the loop exit are checked separately below.
    const auto branch_to = [&](u32 target) {
        return std::count_if(branches.begin(), branches.end(),
                             [&](const auto& b) { return b.operands[0] == target; });
    };
    EXPECT_EQ(branch_to(label(1)), 1) << "entry falls into the header";
    EXPECT_EQ(branch_to(label(2)), 1) << "the header branches to the body";
    EXPECT_EQ(branch_to(label(4)), 1) << "the then-arm ends at the join";
    EXPECT_EQ(branch_to(label(5)), 1) << "the join falls into the continue block";
    const auto conditionals = view.Of(spv::Op::OpBranchConditional);
    // The If comes first in word order and the Repeat second. Both conditions are constants, yet
    // both branches are expected in the module, so emission must not fold them. Operand 0 is the
    // condition, 1 the true target and 2 the false target.
    ASSERT_EQ(conditionals.size(), 2U);
    EXPECT_EQ(conditionals[1].operands[1], label(1)) << "back edge";
    EXPECT_EQ(conditionals[1].operands[2], label(6)) << "loop exit";

    // The header phi takes the join block's phi, emitted after it, by its id.
    const auto header_pairs = PhiPairs(view, loop.header_phi->Definition());
    // Pairs are expected in the order in which AddPhiOperand was called, so the entry edge is pair
    // 0 and the back edge pair 1.
    ASSERT_EQ(header_pairs.size(), 2U);
    EXPECT_EQ(view.ConstantValue(header_pairs[0].first), 1U);
    EXPECT_EQ(header_pairs[0].second, label(0));
    EXPECT_EQ(header_pairs[1].first, loop.next_phi->Definition());
    EXPECT_EQ(header_pairs[1].second, label(5));
    const auto next_pairs = PhiPairs(view, loop.next_phi->Definition());
    ASSERT_EQ(next_pairs.size(), 2U);
    EXPECT_EQ(view.ConstantValue(next_pairs[0].first), 2U);
    EXPECT_EQ(next_pairs[0].second, label(2));
    EXPECT_EQ(view.ConstantValue(next_pairs[1].first), 3U);
    EXPECT_EQ(next_pairs[1].second, label(3));
    // The merge block is reached from the continue block alone, so its phi has a single pair.
    EXPECT_EQ(PhiPairs(view, loop.out_phi->Definition()),
              (std::vector<std::pair<u32, u32>>{{loop.next_phi->Definition(), label(5)}}));
}

// Phi simplification retypes phis to whatever flows through them; a loop carrying a double or
// a 64-bit integer must still emit.
TEST(EmitModule, PhisOfEveryImmediateTypeValidate) {
    // a, b and c become the first, second and third value of a LoopProgram, and have the type
    // named in the same row.
    struct Case {
        IR::Type type;
        IR::Value a, b, c;
    };
    const std::vector<Case> cases{
        {IR::Type::U1, IR::Value{true}, IR::Value{false}, IR::Value{true}},
        {IR::Type::U32, IR::Value{1U}, IR::Value{2U}, IR::Value{3U}},
        {IR::Type::F32, IR::Value{1.5f}, IR::Value{-2.0f}, IR::Value{0.0f}},
        {IR::Type::U64, IR::Value{u64{1} << 40}, IR::Value{u64{2}}, IR::Value{u64{3}}},
        {IR::Type::F64, IR::Value{1.0}, IR::Value{2.5}, IR::Value{-3.0}},
    };
    for (const Case& c : cases) {
        LoopProgram loop{c.type, c.a, c.b, c.c};
        // Set by hand before Emit and just for the double case: a module that uses 64-bit floats
        // has to declare the Float64 capability to validate.
        loop.test.info->uses_fp64 = c.type == IR::Type::F64;
        const std::vector<u32> words = loop.test.Emit(Profile{});
        // EXPECT rather than ASSERT lets the remaining types run after a failure, and the message
        // names the type that failed.
        EXPECT_EQ(ValidateVulkan13(words), "") << "phi of " << IR::NameOf(c.type);
    }
}

TEST(EmitModuleDeathTest, PhiOfATypeTheModuleCannotHoldFails) {
    // The phis are flagged F16 while their operands are U32 constants. The expected message names
    // F16, so it is the type in the flags that decides.
    LoopProgram loop{IR::Type::F16, IR::Value{1U}, IR::Value{2U}, IR::Value{3U}};
    EXPECT_DEATH((void)loop.test.Emit(Profile{}), "Phi node type F16");
}

TEST(EmitModule, ThenArmEndingInReturnGetsNoBranchAtEndIf) {
    TestProgram test;
    IR::Block* const entry = test.AddBlock();
    IR::Block* const then = test.NewBlock();
    IR::Block* const merge = test.NewBlock();
    (void)entry;
    // Though the condition is constantly false, the branch and the then-arm are still expected in
    // the module.
    test.Node(NodeType::If, IfData(IR::U1{IR::Value{false}}, then, merge));
    test.BlockNode(then);
    // The return comes before the EndIf node, so the arm's block already has its terminator when
    // EndIf is handled. A branch after it would make the block invalid.
    test.Return();
    test.Node(NodeType::EndIf, EndIfData(merge));
    test.BlockNode(merge);
    test.Return();
    const std::vector<u32> words = test.Emit(Profile{});
    EXPECT_EQ(ValidateVulkan13(words), "");
    const ModuleView view{words};
    // The entry block ends in the conditional branch and the other two in returns, which leaves no
    // place for a plain OpBranch.
    EXPECT_EQ(view.Count(spv::Op::OpBranch), 0U);
    EXPECT_EQ(view.Count(spv::Op::OpReturn), 2U);
    const auto conditional = view.Of(spv::Op::OpBranchConditional);
    ASSERT_EQ(conditional.size(), 1U);
    EXPECT_EQ(conditional[0].operands[1], then->Definition());
    EXPECT_EQ(conditional[0].operands[2], merge->Definition());
}

// A loop whose body is a chain of 40 blocks that may each leave the loop: the merge block's phi
// has 41 predecessors, more than are kept in place.
TEST(EmitModule, PhiWithFortyOnePredecessorsKeepsEveryPair) {
    constexpr u32 CHAIN = 40;
    TestProgram test;
    test.AddBlock();
    IR::Block* const header = test.NewBlock();
    std::vector<IR::Block*> chain;
    // The blocks are made up front because the break in chain[i] names chain[i + 1] as the place
    // to go on.
    for (u32 i = 0; i < CHAIN; ++i) {
        chain.push_back(test.NewBlock());
    }
    IR::Block* const cont = test.NewBlock();
    IR::Block* const merge = test.NewBlock();
    test.BlockNode(header);
    test.Node(NodeType::Loop, LoopData(chain[0], cont, merge));
    for (u32 i = 0; i < CHAIN; ++i) {
        test.BlockNode(chain[i]);
        // Block 38 goes on to chain[39], while block 39 is the last and goes on to the continue
        // block.
        IR::Block* const skip = i + 1 < CHAIN ? chain[i + 1] : cont;
        test.Node(NodeType::Break, BreakData(IR::U1{IR::Value{i % 2 == 0}}, merge, skip));
    }
    test.BlockNode(cont);
    // The continue block can leave for merge as well, which makes it predecessor 41 after the 40
    // breaks.
    test.Node(NodeType::Repeat, RepeatData(IR::U1{IR::Value{true}}, header, merge));
    test.BlockNode(merge);
    test.Return();
    IR::Inst* const phi = AddPhi(merge, IR::Type::U32);
    for (u32 i = 0; i < CHAIN; ++i) {
        // The values run from 100 to 139, one for each block, so a lost or exchanged pair changes
        // a value that the loop below compares. The continue block's 7 lies outside that range.
        phi->AddPhiOperand(chain[i], IR::Value{i + 100});
    }
    phi->AddPhiOperand(cont, IR::Value{7U});

    const std::vector<u32> words = test.Emit(Profile{});
    ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
    const ModuleView view{words};
    const auto pairs = PhiPairs(view, phi->Definition());
    // Has to hold before the indexing below, which reads up to pairs[40].
    ASSERT_EQ(pairs.size(), CHAIN + 1);
    for (u32 i = 0; i < CHAIN; ++i) {
        EXPECT_EQ(view.ConstantValue(pairs[i].first), i + 100);
        EXPECT_EQ(pairs[i].second, chain[i]->Definition());
    }
    EXPECT_EQ(pairs[CHAIN].second, cont->Definition());
}

TEST(EmitModule, ConditionRefOfAConstantIsTheBooleanConstant) {
    TestProgram test;
    IR::Block* const entry = test.AddBlock();
    test.Return();
    // Inserting at end() puts the instruction last in the block. The Return above is a syntax
    // node, so it still follows this instruction.
    IR::Inst* const ref =
        &*entry->PrependNewInst(entry->end(), IR::Opcode::ConditionRef, {IR::Value{true}});
    const std::vector<u32> words = test.Emit(Profile{});
    EXPECT_EQ(ValidateVulkan13(words), "");
    const ModuleView view{words};
    // The reference gets no instruction of its own: its id is the one defined by OpConstantTrue.
    const auto defining = view.Defining(ref->Definition());
    ASSERT_TRUE(defining.has_value());
    EXPECT_EQ(defining->op, spv::Op::OpConstantTrue);
}

TEST(EmitModuleDeathTest, ConditionRefOfAValueNotYetEmittedFails) {
    TestProgram test;
    IR::Block* const first = test.AddBlock();
    IR::Block* const second = test.AddBlock();
    test.Return();
    // Created first because the instruction in the first block needs it as an operand, although
    // the second block is emitted later.
    IR::Inst* const later =
        &*second->PrependNewInst(second->end(), IR::Opcode::ConditionRef, {IR::Value{true}});
    // When the first block is emitted, `later` has no id yet. Phis may refer forward in this way,
    // but a ConditionRef passes on an existing id and so has to fail.
    first->PrependNewInst(first->end(), IR::Opcode::ConditionRef, {IR::Value{later}});
    EXPECT_DEATH((void)test.Emit(Profile{}), "Forward identity declaration");
}

// One row of the stage table: which stage to build, how to configure it and what the module must
// then declare.
struct StageCase {
    const char* name;
    HwStage hw;
    SwStage sw;
    spv::ExecutionModel model;
    // A plain function pointer, so the lambdas in the table can't capture. It is called before
    // Emit.
    void (*setup)(RuntimeInfo&, Info&, Profile&);
    // Each mode is paired with its literal operands, and the list is empty for a mode that takes
    // none.
    std::vector<std::pair<spv::ExecutionMode, std::vector<u32>>> modes;
};

TEST(EmitModule, StagesDeclareTheirModelAndExecutionModes) {
    const std::vector<StageCase> cases{
        {"fragment", HwStage::Fragment, SwStage::Fragment, spv::ExecutionModel::Fragment,
         [](RuntimeInfo&, Info&, Profile&) {},
         {{spv::ExecutionMode::OriginUpperLeft, {}}}},
        {"fragment lower left", HwStage::Fragment, SwStage::Fragment,
         spv::ExecutionModel::Fragment,
         [](RuntimeInfo&, Info&, Profile& p) { p.lower_left_origin_mode = true; },
         {{spv::ExecutionMode::OriginLowerLeft, {}}}},
        {"passthrough hull", HwStage::Hull, SwStage::TessellationControl,
         spv::ExecutionModel::TessellationControl,
         [](RuntimeInfo& r, Info&, Profile&) {
             // OutputVertices is expected to be 3 here, the number of input control points, and
             // not the thread count of 1.
             r.sw.tcs = {.num_input_control_points = 3, .num_threads = 1,
                         .hs_output_cp_stride = 16, .ls_stride = 16, .hs_output_base = 0};
         },
         {{spv::ExecutionMode::OutputVertices, {3}}}},
        {"hull", HwStage::Hull, SwStage::TessellationControl,
         spv::ExecutionModel::TessellationControl,
         [](RuntimeInfo& r, Info&, Profile&) {
             // With 4 threads, different strides and a nonzero output base, OutputVertices follows
             // the thread count, so 4 is expected although the input has 3 control points.
             r.sw.tcs = {.num_input_control_points = 3, .num_threads = 4,
                         .hs_output_cp_stride = 32, .ls_stride = 16, .hs_output_base = 64};
         },
         {{spv::ExecutionMode::OutputVertices, {4}}}},
        {"domain pow2", HwStage::Vertex, SwStage::TessellationEval,
         spv::ExecutionModel::TessellationEvaluation,
         [](RuntimeInfo& r, Info&, Profile&) {
             // SPIR-V has no spacing mode for powers of two, so Pow2 is expected to come out as
             // SpacingEqual.
             r.sw.tes = {AmdGpu::TessellationType::Triangle,
                         AmdGpu::TessellationTopology::TriangleCcw,
                         AmdGpu::TessellationPartitioning::Pow2, 16};
         },
         {{spv::ExecutionMode::Triangles, {}},
          {spv::ExecutionMode::SpacingEqual, {}},
          {spv::ExecutionMode::VertexOrderCcw, {}}}},
        {"domain quads", HwStage::Vertex, SwStage::TessellationEval,
         spv::ExecutionModel::TessellationEvaluation,
         [](RuntimeInfo& r, Info&, Profile&) {
             // A Line topology has no winding of its own. The row expects VertexOrderCw for it,
             // where TriangleCcw above gives VertexOrderCcw.
             r.sw.tes = {AmdGpu::TessellationType::Quad, AmdGpu::TessellationTopology::Line,
                         AmdGpu::TessellationPartitioning::FracOdd, 0};
         },
         {{spv::ExecutionMode::Quads, {}},
          {spv::ExecutionMode::SpacingFractionalOdd, {}},
          {spv::ExecutionMode::VertexOrderCw, {}}}},
        {"geometry points", HwStage::Geometry, SwStage::Geometry, spv::ExecutionModel::Geometry,
         [](RuntimeInfo& r, Info&, Profile&) {
             r.hw.gs.in_primitive = AmdGpu::PrimitiveType::AdjTriangleList;
             r.hw.gs.out_primitive[0] = AmdGpu::GsOutputPrimitiveType::PointList;
             // 5 vertices and 2 invocations differ, so exchanging the two literals would be
             // noticed.
             r.hw.gs.output_vertices = 5;
             r.hw.gs.num_invocations = 2;
         },
         {{spv::ExecutionMode::InputTrianglesAdjacency, {}},
          {spv::ExecutionMode::OutputPoints, {}},
          {spv::ExecutionMode::OutputVertices, {5}},
          {spv::ExecutionMode::Invocations, {2}}}},
        {"vertex", HwStage::Vertex, SwStage::Vertex, spv::ExecutionModel::Vertex,
         [](RuntimeInfo&, Info&, Profile&) {}, {}},
    };
    for (const StageCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestProgram test{c.hw, c.sw};
        // A fresh profile for each row keeps a flag such as lower_left_origin_mode from carrying
        // over into the next one.
        Profile profile{};
        c.setup(test.runtime_info, *test.info, profile);
        test.AddBlock();
        test.Return();
        const std::vector<u32> words = test.Emit(profile);
        // Vulkan has no lower-left origin; only profiles for other targets ask for it.
        if (!profile.lower_left_origin_mode) {
            EXPECT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
        }
        const ModuleView view{words};
        const auto entries = view.Of(spv::Op::OpEntryPoint);
        ASSERT_EQ(entries.size(), 1U);
        // The operands of OpEntryPoint are the execution model, the function id and then the name,
        // whose literal starts at index 2.
        EXPECT_EQ(entries[0].operands[0], static_cast<u32>(c.model));
        EXPECT_EQ(SiritTest::LiteralString(entries[0].operands, 2), "main");
        size_t expected_modes = c.modes.size();
        for (const auto& [mode, literals] : c.modes) {
            // Comparing with a list of one entry requires the mode to be declared exactly once and
            // with these literals.
            EXPECT_EQ(view.ExecutionModes(mode), (std::vector<std::vector<u32>>{literals}))
                << "mode " << static_cast<u32>(mode);
        }
        // Besides the stage's own modes only float-control modes may appear.
        const size_t float_modes = view.ExecutionModes(spv::ExecutionMode::SignedZeroInfNanPreserve).size();
        // The loop above can't notice an extra mode, but the total can. The vertex row, for
        // example, expects 0 modes of its own, so an unexpected one makes the count too high.
        EXPECT_EQ(view.Count(spv::Op::OpExecutionMode), expected_modes + float_modes);
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
