/*
 * Tests three passes that deal with values per lane: resolving lane reads from earlier lane
 * writes, turning mask expressions back into booleans, and emulating 64-lane waves through shared
 * memory. The first two compare printed programs. The third cannot be judged well by its text, so
 * WorkgroupRunner interprets the lowered block for a whole workgroup, and the results are compared
 * with what a 64-lane wave gives. The pass fixture supplies the program, profile and runtime info,
 * and the post order must be computed before a pass runs.
 */
#include <bit>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "pass_fixture.h"

namespace Shader::IR {
namespace {

using Optimization::InverseBallotEliminationPass;
using Optimization::LowerWave64BallotPass;
using Optimization::ReadLaneEliminationPass;
using Test::Imm32;

class ReadLaneTest : public Test::PassTest {};

// Reads behind a chain of writes resolve to the written value; a lane nobody wrote stays.
TEST_F(ReadLaneTest, ResolvesStraightChains) {
    Block* const block = AddBlock();
    IREmitter ir{*block};
    const U32 v = ir.GetUserData(ScalarReg::S0);
    const U32 a = ir.GetUserData(ScalarReg::S1);
    const U32 b = ir.GetUserData(ScalarReg::S2);
    // Lane 3 holds a and lane 5 holds b. Reading lane 5 ends at the outer write; reading lane 3
    // steps over it, since 5 differs from 3, and ends at the inner one. Lane 7 matches neither, so
    // that read stays.
    const U32 chain = ir.WriteLane(ir.WriteLane(v, a, ir.Imm32(3U)), b, ir.Imm32(5U));
    for (u32 lane : {3U, 5U, 7U}) {
        ir.StoreBufferU32(1, Imm32(0), Imm32(lane), ir.ReadLane(chain, ir.Imm32(lane)), {});
    }
    // A write to a lane known only at run time may or may not hit lane 3, so the search cannot
    // step over it or stop at it, and the read has to stay.
    const U32 runtime_lane = ir.WriteLane(v, a, ir.GetUserData(ScalarReg::S3));
    ir.StoreBufferU32(1, Imm32(0), Imm32(9U), ir.ReadLane(runtime_lane, ir.Imm32(3U)), {});
    ComputePostOrder();
    Run([this] { ReadLaneEliminationPass(program); });
    EXPECT_EQ(Dump(), "Block 0: preds -; succs -\n"
                      "    %0 = GetUserData SGPR0\n"
                      "    %1 = GetUserData SGPR1\n"
                      "    %2 = GetUserData SGPR2\n"
                      "    %3 = WriteLane %0, %1, 3u\n"
                      "    %4 = WriteLane %3, %2, 5u\n"
                      "    Void\n"
                      "    StoreBufferU32 0u, 3u, %1\n"
                      "    Void\n"
                      "    StoreBufferU32 0u, 5u, %2\n"
                      "    %5 = ReadLane %4, 7u\n"
                      "    StoreBufferU32 0u, 7u, %5\n"
                      "    %6 = GetUserData SGPR3\n"
                      "    %7 = WriteLane %0, %1, %6\n"
                      "    %8 = ReadLane %7, 3u\n"
                      "    StoreBufferU32 0u, 9u, %8\n");
}

// A spill written in both arms and read after the merge reads a new phi of the two values; the
// old phi is untouched.
TEST_F(ReadLaneTest, ResolvesThroughPhis) {
    Block* const entry = AddBlock();
    Block* const left = AddBlock();
    Block* const right = AddBlock();
    Block* const merge = AddBlock();
    entry->AddBranch(left);
    entry->AddBranch(right);
    left->AddBranch(merge);
    right->AddBranch(merge);
    IREmitter ir{*entry};
    const U32 v = ir.GetUserData(ScalarReg::S0);
    IREmitter left_ir{*left};
    const U32 l = left_ir.WriteLane(v, left_ir.GetUserData(ScalarReg::S1), left_ir.Imm32(0U));
    IREmitter right_ir{*right};
    const U32 r = right_ir.WriteLane(v, right_ir.GetUserData(ScalarReg::S2), right_ir.Imm32(0U));
    // The block is still empty, so inserting at its end puts the phi first, ahead of the read and
    // the store emitted later.
    Inst* const phi = &*merge->PrependNewInst(merge->end(), Opcode::Phi);
    phi->SetFlags(Type::U32);
    phi->AddPhiOperand(left, l);
    phi->AddPhiOperand(right, r);
    IREmitter merge_ir{*merge};
    merge_ir.StoreBufferU32(1, Imm32(0), Imm32(0),
                            merge_ir.ReadLane(U32{Value{phi}}, merge_ir.Imm32(0U)), {});
    ComputePostOrder();
    Run([this] { ReadLaneEliminationPass(program); });
    // Only the merge block is dumped, and blocks and values outside the span print as question
    // marks. The text therefore shows the shape alone: the new phi, %0, stands before the old one,
    // and the store reads the new one.
    EXPECT_EQ(DumpBlocks(std::span<Block* const>{&program.blocks[3], 1}),
              "Block 0: preds Block ?, Block ?; succs -\n"
              "    %0 = Phi:U32 [Block ?: %?], [Block ?: %?]\n"
              "    %1 = Phi:U32 [Block ?: %?], [Block ?: %?]\n"
              "    Void\n"
              "    StoreBufferU32 0u, 0u, %0\n");
}

class InverseBallotTest : public Test::PassTest {};

// Each inverse ballot asks whether the current lane's bit is set in a mask. Where the mask is
// built from ballots, the answer is the same expression over the booleans that went into them.
TEST_F(InverseBallotTest, ResolvesMaskExpressions) {
    Block* const entry = AddBlock();
    Block* const left = AddBlock();
    Block* const right = AddBlock();
    Block* const merge = AddBlock();
    entry->AddBranch(left);
    entry->AddBranch(right);
    left->AddBranch(merge);
    right->AddBranch(merge);
    IREmitter ir{*entry};
    const U1 p = ir.GetAttributeU1(Attribute::IsFrontFace);
    const U1 q = ir.INotEqual(ir.GetUserData(ScalarReg::S0), ir.Imm32(0U));
    ir.Discard(ir.InverseBallot(ir.Ballot(p)));
    // An empty mask is false for any lane. The discard stays in the dump with false as its
    // operand, because dropping it is the job of constant propagation, which is not run here.
    ir.Discard(ir.InverseBallot(ir.Imm64(u64{0})));
    // Only lane 0 is set, so the answer differs between lanes and the instruction stays.
    ir.Discard(ir.InverseBallot(ir.Imm64(u64{1})));
    ir.Discard(ir.InverseBallot(ir.BitwiseAnd(ir.Ballot(p), ir.Ballot(q))));
    IREmitter left_ir{*left};
    const U64 from_left = left_ir.Ballot(p);
    IREmitter right_ir{*right};
    const U64 from_right = right_ir.BitwiseNot(right_ir.Ballot(q));
    // A phi of masks turns into a U1 phi of the booleans behind them: p from the left, not q from
    // the right. The new LogicalNot sits in the right block, so its value is ready when control
    // leaves along that edge.
    Inst* const phi = &*merge->PrependNewInst(merge->end(), Opcode::Phi);
    phi->SetFlags(Type::U64);
    phi->AddPhiOperand(left, from_left);
    phi->AddPhiOperand(right, from_right);
    IREmitter merge_ir{*merge};
    merge_ir.Discard(merge_ir.InverseBallot(U64{Value{phi}}));
    // The second query of the same phi shares the boolean phi made for the first: the expected
    // text has a single one, %6.
    merge_ir.Discard(merge_ir.LogicalNot(merge_ir.InverseBallot(U64{Value{phi}})));
    ComputePostOrder();
    Run([this] { InverseBallotEliminationPass(program); });
    // Clears out the ballots, mask operations and Voids that nothing reads any more, so the
    // expected text lists just what the pass produced.
    Run([this] { Optimization::DeadCodeEliminationPass(program); });
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1, Block 2\n"
                      "    %0 = GetAttributeU1 IsFrontFace, 0u\n"
                      "    %1 = GetUserData SGPR0\n"
                      "    %2 = INotEqual32 %1, 0u\n"
                      "    DiscardCond %0\n"
                      "    DiscardCond false\n"
                      "    %3 = InverseBallot 1ull\n"
                      "    DiscardCond %3\n"
                      "    %4 = LogicalAnd %0, %2\n"
                      "    DiscardCond %4\n"
                      "Block 1: preds Block 0; succs Block 3\n"
                      "Block 2: preds Block 0; succs Block 3\n"
                      "    %5 = LogicalNot %2\n"
                      "Block 3: preds Block 1, Block 2; succs -\n"
                      "    %6 = Phi:U1 [Block 1: %0], [Block 2: %5]\n"
                      "    DiscardCond %6\n"
                      "    %7 = LogicalNot %6\n"
                      "    DiscardCond %7\n");
}

// Runs a lowered compute block for a whole workgroup: the instructions between two barriers run
// for every invocation in turn (any interleaving is allowed there, and this is one), and shared
// memory is one byte array. Two-word vectors are held as one 64-bit number.
class WorkgroupRunner {
public:
    // Shared memory starts as 0xCD bytes rather than zeros, so lowered code that reads scratch
    // words it never cleared gets junk and a wrong result. The block is kept by reference and must
    // outlive the runner.
    WorkgroupRunner(const Block& block_, u32 invocations_, u32 shared_bytes)
        : block{block_}, invocations{invocations_}, shared(shared_bytes, 0xCD),
          values(invocations_) {}

    // What each invocation stores, by the store's immediate vector offset.
    std::map<u32, std::vector<u64>> Run() {
        // Splits the block into phases at its barriers and runs each phase for the invocations in
        // turn. Invocation 0 finishes a phase before invocation 1 begins it, so code that reads
        // what others write without a barrier in between sees incomplete data and fails the
        // comparison.
        std::map<u32, std::vector<u64>> stored;
        auto phase_start = block.begin();
        while (phase_start != block.end()) {
            auto phase_end = phase_start;
            while (phase_end != block.end() && phase_end->GetOpcode() != Opcode::Barrier) {
                ++phase_end;
            }
            for (u32 li = 0; li < invocations; ++li) {
                for (auto it = phase_start; it != phase_end; ++it) {
                    Execute(*it, li, stored);
                }
            }
            // Steps over the barrier itself, which is never executed. At the end of the block
            // there is nothing to step over, and advancing the iterator would be invalid.
            phase_start = phase_end == block.end() ? phase_end : std::next(phase_end);
        }
        return stored;
    }

private:
    // An instruction's value is looked up per invocation, and at() throws if that invocation has
    // not computed it yet, which catches a use before its definition. Immediates other than U1 and
    // U64 are read as U32.
    u64 Get(const Value& value, u32 li) const {
        if (const Inst* const inst = value.TryInst()) {
            return values[li].at(inst);
        }
        switch (value.Type()) {
        case Type::U1:
            return value.U1();
        case Type::U64:
            return value.U64();
        default:
            return value.U32();
        }
    }

    // Checks alignment and bounds for each 32-bit access. It throws because the fatal assertions
    // of gtest can only be used in functions that return void, and this one returns a reference.
    u32& Word(u64 address) {
        if (address % 4 != 0 || address + 4 > shared.size()) {
            throw std::out_of_range("shared memory");
        }
        return *reinterpret_cast<u32*>(&shared[address]);
    }

    // Evaluates one instruction for invocation li. Cases that yield a value leave it in result, to
    // be saved after the switch; stores and Void return early. A failed assertion ends only this
    // call and saves no value, so a later reader of that instruction throws.
    void Execute(const Inst& inst, u32 li, std::map<u32, std::vector<u64>>& stored) {
        const auto arg = [&](size_t i) { return Get(inst.Arg(i), li); };
        u64 result = 0;
        switch (inst.GetOpcode()) {
        case Opcode::GetAttributeU32:
            ASSERT_EQ(inst.Arg(0).Attribute(), Attribute::LocalInvocationIndex);
            result = li;
            break;
        case Opcode::GetAttributeU1:
            // True for invocations 0, 3, 6 and so on; the expected ballot in the test is built
            // with the same rule.
            result = li % 3 == 0;
            break;
        case Opcode::GetUserData:
            // On real hardware user data is the same for the whole group. Here it varies by
            // invocation, so the result of a lane read tells which lane it came from: 1040 is
            // invocation 40.
            result = 1000 + li;
            break;
        case Opcode::IAdd32:
            // Values are held in 64 bits, so 32-bit results are cut back to get the wraparound of
            // 32-bit arithmetic.
            result = static_cast<u32>(arg(0) + arg(1));
            break;
        case Opcode::ISub64:
            result = arg(0) - arg(1);
            break;
        case Opcode::ShiftLeftLogical32:
            result = static_cast<u32>(arg(0) << (arg(1) & 31));
            break;
        case Opcode::ShiftLeftLogical64:
            result = arg(0) << (arg(1) & 63);
            break;
        case Opcode::ShiftRightLogical32:
            // Narrowed before the shift, so that no bits from above bit 31 can move down into the
            // result.
            result = static_cast<u32>(arg(0)) >> (arg(1) & 31);
            break;
        case Opcode::BitwiseAnd32:
            result = arg(0) & arg(1);
            break;
        case Opcode::BitCount32:
            result = std::popcount(static_cast<u32>(arg(0)));
            break;
        case Opcode::IEqual32:
            result = arg(0) == arg(1);
            break;
        case Opcode::SelectU32:
            result = arg(0) ? arg(1) : arg(2);
            break;
        // Both forms are the same 64-bit number here, with element 0 in the low word, so nothing
        // has to be moved.
        case Opcode::UnpackUint2x32:
        case Opcode::PackUint2x32:
            result = arg(0);
            break;
        case Opcode::CompositeExtractU32x2:
            result = static_cast<u32>(arg(0) >> (32 * arg(1)));
            break;
        case Opcode::SharedAtomicAnd32:
            // Atomics return the old value, so the word has to be read before it is changed.
            result = Word(arg(0));
            Word(arg(0)) &= static_cast<u32>(arg(1));
            break;
        case Opcode::SharedAtomicOr32:
            result = Word(arg(0));
            Word(arg(0)) |= static_cast<u32>(arg(1));
            break;
        case Opcode::LoadSharedU32:
            result = Word(arg(0));
            break;
        case Opcode::LoadSharedU64:
            // A 64-bit load needs an address that is a multiple of 8, stricter than the 4 that
            // Word checks.
            ASSERT_EQ(arg(0) % 8, 0U);
            result = Word(arg(0)) | (u64{Word(arg(0) + 4)} << 32);
            break;
        case Opcode::StoreBufferU32:
        case Opcode::StoreBufferU64: {
            // The vector offset serves as a label for the result (0, 1 or 2 in these tests), not
            // as an address. The slot grows to one entry per invocation at the first store, and an
            // invocation that stores nothing keeps 0 there.
            auto& slot = stored[static_cast<u32>(Get(inst.Arg(1), li))];
            slot.resize(invocations);
            slot[li] = arg(2);
            return;
        }
        case Opcode::Void:
            return;
        default:
            FAIL() << "no evaluation for " << NameOf(inst.GetOpcode());
        }
        values[li][&inst] = result;
    }

    const Block& block;
    u32 invocations;
    std::vector<u8> shared;
    // One map per invocation, keyed by instruction address. It lasts across phases, since a value
    // computed before a barrier may be read after it.
    std::vector<std::map<const Inst*, u64>> values;
};

class Wave64Test : public Test::PassTest {
protected:
    Wave64Test() {
        block = AddBlock();
        // The pass gets the structure of the program as well as its blocks; a lone block followed
        // by a return has no condition around it.
        program.syntax_list = {IR::Test::BlockNode(block), IR::Test::ReturnNode()};
        // Not a multiple of 8 on purpose of the check: 64-bit masks placed behind the program's
        // own 100 bytes have to start at 104.
        runtime_info.hw.cs.shared_memory_size = 100;
    }

    // A ballot whose mask is unpacked (stored at 0), a read of lane 40 (at 1) and the count of
    // lanes below in the high half (at 2).
    void BuildWaveOperations(Block* target) {
        IREmitter ir{*target};
        const U1 c = ir.GetAttributeU1(Attribute::IsFrontFace);
        const Value halves = ir.UnpackUint2x32(ir.Ballot(c));
        ir.StoreBufferU64(Imm32(0), Imm32(0), ir.PackUint2x32(halves), {});
        const U32 v = ir.GetUserData(ScalarReg::S0);
        // Lane 40 does not exist in a host subgroup of 32 or fewer, so its value has to come by
        // way of shared memory.
        ir.StoreBufferU32(1, Imm32(0), Imm32(1U), ir.ReadLane(v, ir.Imm32(40U)), {});
        // Counts the lanes from 32 up to, but not including, the current one and adds 7: lane 35
        // gives 3 + 7 = 10, and a lane up to 32 gives 7.
        ir.StoreBufferU32(1, Imm32(0), Imm32(2U),
                          ir.MaskedBitCount(ir.Imm32(0xFFFFFFFFU), ir.Imm32(7U), true), {});
    }

    // The post order is computed anew for each call, since a test may add blocks and branches
    // between two calls.
    void Lower() {
        ComputePostOrder();
        Run([this] { LowerWave64BallotPass(program, runtime_info, profile); });
    }

    Block* block;
};

// The emulated ballot, lane read and lane count give each invocation what a 64-lane wave would,
// whatever the host subgroup size: nothing in them depends on how the host groups invocations.
TEST_F(Wave64Test, EmulatesWaveOperationsForAnySubgroupSize) {
    struct Case {
        u32 subgroup;
        u32 invocations;
        u32 scratch;
    };
    // The scratch sizes fit 4 bytes of padding, from 100 to 104, plus 8 bytes per wave: up to 64
    // invocations make one wave and 12 bytes, 96 or 128 make two waves and 20. The case of 16 has
    // no lane 40 at all, and that of 96 lacks it in its second wave.
    for (const Case test : {Case{32, 64, 12}, Case{8, 64, 12}, Case{16, 128, 20},
                            Case{8, 16, 12}, Case{32, 96, 20}, Case{128, 128, 20}}) {
        SCOPED_TRACE(testing::Message() << test.subgroup << " " << test.invocations);
        // Empties the block from the back, so an instruction is removed only after those that read
        // it.
        while (!block->empty()) {
            block->back().Invalidate();
            block->Instructions().pop_back();
        }
        BuildWaveOperations(block);
        profile.subgroup_size = test.subgroup;
        runtime_info.hw.cs.workgroup_size = {test.invocations, 1, 1};
        // Each case starts without scratch, so the size checked below belongs to this lowering
        // alone.
        info.shared_memory_scratch_size = 0;
        Lower();
        EXPECT_EQ(info.shared_memory_scratch_size, test.scratch);
        const std::string dump = Dump();
        for (const char* gone : {"Ballot", "ReadLane", "MaskedBitCount32"}) {
            EXPECT_EQ(dump.find(gone), std::string::npos) << dump;
        }
        // 104 is the program's 100 bytes rounded up to a multiple of 8; the scratch size comes on
        // top.
        WorkgroupRunner runner{*block, test.invocations, 104 + test.scratch};
        auto stored = runner.Run();
        for (u32 li = 0; li < test.invocations; ++li) {
            const u32 wave = li / 64;
            u64 ballot = 0;
            // The last wave may be short: with 96 invocations wave 1 has lanes 0 to 31 only, and
            // the upper half of its mask must be 0. Bits follow the index in the workgroup, so in
            // wave 1 the first one set is lane 2, invocation 66.
            for (u32 lane = 0; lane < 64 && wave * 64 + lane < test.invocations; ++lane) {
                ballot |= u64{(wave * 64 + lane) % 3 == 0} << lane;
            }
            const u32 source = wave * 64 + 40;
            // A lane beyond the end of the workgroup is expected to read as 0: with 96
            // invocations, wave 1 would need invocation 104.
            const u64 lane40 = source < test.invocations ? 1000 + source : 0;
            const u32 below_high = (li % 64) > 32 ? (li % 64) - 32 : 0;
            ASSERT_EQ(stored[0][li], ballot) << li;
            ASSERT_EQ(stored[1][li], lane40) << li;
            ASSERT_EQ(stored[2][li], below_high + 7) << li;
        }
    }
}

// Nothing to do when one host subgroup holds the workgroup and it fits one guest wave, or when
// the host has 64-lane subgroups; a ballot inside an if on the invocation id stays with a
// warning, one inside an if on uniform data is lowered.
TEST_F(Wave64Test, GateAndUniformity) {
    BuildWaveOperations(block);
    const std::string before = Dump();
    profile.subgroup_size = 32;
    // 8 * 4 is 32 invocations, so a single subgroup of 32 holds the whole group.
    runtime_info.hw.cs.workgroup_size = {8, 4, 1};
    Lower();
    profile.subgroup_size = 64;
    runtime_info.hw.cs.workgroup_size = {256, 1, 1};
    Lower();
    // One comparison covers both calls: the text is still what it was before either of them.
    EXPECT_EQ(Dump(), before);

    Block* const body = AddBlock();
    Block* const merge = AddBlock();
    block->AddBranch(body);
    body->AddBranch(merge);
    IREmitter ir{*block};
    // The invocation id differs within the group, so some invocations skip the body. A barrier
    // placed there would wait for invocations that never arrive, which is why the wave operations
    // cannot be lowered.
    const U1 divergent = ir.IEqual(ir.GetAttributeU32(Attribute::LocalInvocationId), ir.Imm32(1U));
    // User data is the same for the whole group, so either all invocations enter the body or none
    // do, and a barrier inside it is sound.
    const U1 uniform = ir.IEqual(ir.GetUserData(ScalarReg::S4), ir.Imm32(1U));
    BuildWaveOperations(body);
    program.syntax_list = {IR::Test::BlockNode(block), IR::Test::IfNode(divergent, body, merge),
                           IR::Test::BlockNode(body), IR::Test::EndIfNode(merge),
                           IR::Test::BlockNode(merge), IR::Test::ReturnNode()};
    profile.subgroup_size = 32;
    Lower();
    // Only the body is dumped, because the first block has wave operations of its own that would
    // blur the search.
    std::string dump = DumpBlocks(std::span<Block* const>{&program.blocks[1], 1});
    EXPECT_NE(dump.find("Ballot"), std::string::npos);
    EXPECT_NE(dump.find("ReadLane"), std::string::npos);
    // Nothing but the condition changes before the second run, so its uniformity alone decides the
    // outcome.
    program.syntax_list[1] = IR::Test::IfNode(uniform, body, merge);
    Lower();
    dump = DumpBlocks(std::span<Block* const>{&program.blocks[1], 1});
    EXPECT_EQ(dump.find("Ballot"), std::string::npos);
    EXPECT_EQ(dump.find("ReadLane"), std::string::npos);
}

} // namespace
} // namespace Shader::IR
