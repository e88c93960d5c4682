/*
 * Checks the passes that split shared memory accesses into dwords, move the memory into a storage
 * buffer and place barriers. The fixtures describe a compute workgroup in runtime_info and a
 * device in profile, and tests change these to switch a pass on or off. IR is emitted into blocks,
 * run through the pass and compared as printed text, including the Void left where an instruction
 * was replaced. The barrier tests also fill program.syntax_list, because block branches alone do
 * not say which code lies inside a divergent if or a loop.
 */
#include <gtest/gtest.h>

#include "pass_fixture.h"

namespace Shader::IR {
namespace {

using Optimization::ConstantPropagationPass;
using Optimization::SharedMemoryBarrierPass;
using Optimization::SharedMemorySimplifyPass;
using Optimization::SharedMemoryToStoragePass;
using Optimization::WaveMemoryBarrierPass;
using Test::Imm32;

class SharedMemoryTest : public Test::PassTest {
protected:
    SharedMemoryTest() {
        block = AddBlock();
        runtime_info.hw.cs.workgroup_size = {64, 1, 1};
        runtime_info.hw.cs.shared_memory_size = 1024;
    }

    // The simplification emits its address and bit-offset arithmetic as instructions. Folding
    // turns that into plain numbers, and what was folded stays as Void, which is why the expected
    // dump has so many of them. The folding pass walks post_order_blocks, so the order is computed
    // first.
    void Fold() {
        ComputePostOrder();
        Run([this] { ConstantPropagationPass(program.post_order_blocks); });
    }

    Block* block;
};

// 16-bit accesses become accesses of their dword; address bit 0 is ignored.
TEST_F(SharedMemoryTest, SimplifySplitsNarrowAccesses) {
    IREmitter ir{*block};
    // Address 7 counts as 6, the upper half of the dword at 4. The load therefore goes to 4, and
    // (6 & 2) * 8 = 16 is the first bit to extract.
    const Value high = ir.LoadShared(16, false, ir.Imm32(7U));
    // A narrow write becomes a load, an insert and a write of the whole dword. Address 4 is the
    // lower half, so the 16 bits go in at bit 0 and the upper half is written back as it was read.
    ir.WriteShared(16, high, ir.Imm32(4U));
    const Value wide = ir.LoadShared(64, false, ir.Imm32(8U));
    // Splits into dword writes at 16 and 20. They take the loaded %6 and %7 directly, as folding
    // sees through the pack that joined them.
    ir.WriteShared(64, wide, ir.Imm32(16U));
    Run([this] { SharedMemorySimplifyPass(program, profile); });
    Fold();
    EXPECT_EQ(Dump(), "Block 0: preds -; succs -\n"
                      "    Void\n"
                      "    %0 = LoadSharedU32 4u\n"
                      "    Void\n"
                      "    Void\n"
                      "    %1 = BitFieldUExtract %0, 16u, 16u\n"
                      "    %2 = ConvertU16U32 %1\n"
                      "    Void\n"
                      "    %3 = ConvertU32U16 %2\n"
                      "    Void\n"
                      "    Void\n"
                      "    Void\n"
                      "    %4 = LoadSharedU32 4u\n"
                      "    %5 = BitFieldInsert32 %4, %3, 0u, 16u\n"
                      "    WriteSharedU32 4u, %5\n"
                      "    Void\n"
                      "    Void\n"
                      "    %6 = LoadSharedU32 8u\n"
                      "    %7 = LoadSharedU32 12u\n"
                      "    %8 = CompositeConstructU32x2 %6, %7\n"
                      "    %9 = PackUint2x32 %8\n"
                      "    Void\n"
                      "    Void\n"
                      "    Void\n"
                      "    WriteSharedU32 16u, %6\n"
                      "    Void\n"
                      "    Void\n"
                      "    WriteSharedU32 20u, %7\n"
                      "    Void\n");
}

// A 64-bit atomic types the memory as 64-bit: 64-bit accesses stay. Devices with explicit
// layouts, and other stages, keep everything.
TEST_F(SharedMemoryTest, SimplifyKeeps64BitWithAtomics) {
    IREmitter ir{*block};
    const Value wide = ir.LoadShared(64, false, ir.Imm32(8U));
    (void)ir.SharedAtomicIAdd(ir.Imm32(0U), U64{wide}, false);
    // Taken before the pass, so that the comparison covers the whole block and not just the 64-bit
    // load.
    const std::string before = Dump();
    Run([this] { SharedMemorySimplifyPass(program, profile); });
    EXPECT_EQ(Dump(), before);
    (void)ir.LoadShared(16, false, ir.Imm32(2U));
    // The narrow load is added only after the first run, which would have split it. With explicit
    // layouts it has to come through the second run unchanged.
    const std::string with_narrow = Dump();
    profile.supports_workgroup_explicit_memory_layout = true;
    Run([this] { SharedMemorySimplifyPass(program, profile); });
    EXPECT_EQ(Dump(), with_narrow);
}

// LDS larger than the device offers, or of several types without explicit layouts, moves to a
// storage buffer sliced per workgroup; addresses become element indices.
TEST_F(SharedMemoryTest, StorageLoweringChoice) {
    struct Case {
        u32 lds_size;
        u32 device_size;
        bool explicit_layout;
        bool two_types;
        bool moves;
    };
    // The first case moves for its size alone, 32768 against 16384. The second fits and has one
    // type, the third has two types but explicit layouts, and both stay. The fourth would fit
    // easily and moves because of its two types.
    const Case cases[] = {
        {32768, 16384, false, false, true}, {32768, 65536, false, false, false},
        {32768, 65536, true, true, false},  {1024, 65536, false, true, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.lds_size << " " << test.device_size << " "
                                        << test.explicit_layout << " " << test.two_types);
        // The cases share one block, so what the previous one left is removed. Going from the
        // back, an instruction goes after the ones that use it.
        while (!block->empty()) {
            block->back().Invalidate();
            block->Instructions().pop_back();
        }
        // Without this, a buffer bound by an earlier case would be counted again.
        info.buffers.clear();
        IREmitter ir{*block};
        const Value word = ir.LoadShared(32, false, ir.Imm32(8U));
        if (test.two_types) {
            ir.WriteShared(16, ir.UConvert(16, U32{word}), ir.Imm32(2U));
        } else {
            ir.WriteShared(32, word, ir.Imm32(4U));
        }
        runtime_info.hw.cs.shared_memory_size = test.lds_size;
        profile.max_shared_memory_size = test.device_size;
        profile.supports_workgroup_explicit_memory_layout = test.explicit_layout;
        Run([this] { SharedMemoryToStoragePass(program, runtime_info, profile); });
        EXPECT_EQ(info.buffers.size(), test.moves ? 1U : 0U);
        // Moving has to be complete: not one shared access may remain beside the buffer accesses,
        // or the two would work on different memory.
        EXPECT_EQ(Dump().find("Shared") == std::string::npos, test.moves);
    }
    // From here on the checks look at what the final case left behind, so the last entry of the
    // table has to be one that moves, with two types and a size of 1024.
    ASSERT_EQ(info.buffers.size(), 1U);
    EXPECT_EQ(info.buffers[0].buffer_type, BufferType::SharedMemory);
    EXPECT_EQ(info.buffers[0].used_types, Type::U16 | Type::U32);
    // Each access adds the start of its workgroup's slice and then scales by its own element size.
    // In workgroup 3 the load is at (8 + 3 * 1024) >> 2 = 770 and the 16-bit store at (2 + 3 *
    // 1024) >> 1 = 1537. Both use binding 0, through different element types.
    EXPECT_EQ(Dump(), "Block 0: preds -; succs -\n"
                      "    %0 = GetAttributeU32 WorkgroupIndex, 0u\n"
                      "    %1 = IMul32 1024u, %0\n"
                      "    %2 = IAdd32 8u, %1\n"
                      "    %3 = ShiftRightLogical32 %2, 2u\n"
                      "    %4 = LoadBufferU32 0u, %3\n"
                      "    Void\n"
                      "    %5 = ConvertU16U32 %4\n"
                      "    %6 = GetAttributeU32 WorkgroupIndex, 0u\n"
                      "    %7 = IMul32 1024u, %6\n"
                      "    %8 = IAdd32 2u, %7\n"
                      "    %9 = ShiftRightLogical32 %8, 1u\n"
                      "    StoreBufferU16 0u, %9, %5\n"
                      "    Void\n");
}

// Subgroups of 32 in the inherited workgroup of 64 mean that two subgroups share the memory, so
// order within one subgroup is not enough and barriers are called for.
class BarrierTest : public SharedMemoryTest {
protected:
    BarrierTest() {
        profile.needs_lds_barriers = true;
        profile.subgroup_size = 32;
    }
};

// A 64-invocation workgroup: a write then a read gets a barrier before the read and one before
// the block's last instruction; a block that only reads gets the closing one.
TEST_F(BarrierTest, LdsBarriersInUniformBlocks) {
    Block* const reader = AddBlock();
    IREmitter ir{*block};
    ir.WriteShared(32, ir.Imm32(1U), ir.Imm32(0U));
    ir.StoreBufferU32(1, Imm32(0), Imm32(0), U32{ir.LoadShared(32, false, ir.Imm32(4U))}, {});
    IREmitter reader_ir{*reader};
    reader_ir.StoreBufferU32(1, Imm32(0), Imm32(0),
                             U32{reader_ir.LoadShared(32, false, reader_ir.Imm32(4U))}, {});
    block->AddBranch(reader);
    // Both blocks stand at the top level, outside any if or loop, so the whole workgroup reaches
    // them and a barrier may go there.
    program.syntax_list = {IR::Test::BlockNode(block), IR::Test::BlockNode(reader), IR::Test::ReturnNode()};
    ComputePostOrder();
    Run([this] { SharedMemoryBarrierPass(program, runtime_info, profile); });
    // The read in block 0 follows a write and gets a barrier in front; the one in block 1 has no
    // write before it in its own block. As the closing barrier goes before the last instruction,
    // it ends up between the load and the buffer store.
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1\n"
                      "    WriteSharedU32 0u, 1u\n"
                      "    Barrier\n"
                      "    %0 = LoadSharedU32 4u\n"
                      "    Barrier\n"
                      "    StoreBufferU32 0u, 0u, %0\n"
                      "Block 1: preds Block 0; succs -\n"
                      "    %1 = LoadSharedU32 4u\n"
                      "    Barrier\n"
                      "    StoreBufferU32 0u, 0u, %1\n");
}

// An if on the local invocation id puts one barrier at its merge and none inside; a nested
// divergent if adds nothing. A 128-invocation group without the multi-wave switch is left alone.
TEST_F(BarrierTest, DivergentIfBarrierAtMerge) {
    Block* const body = AddBlock();
    Block* const inner = AddBlock();
    Block* const inner_merge = AddBlock();
    Block* const merge = AddBlock();
    IREmitter ir{*block};
    // The id differs between invocations, so only some of them enter the if. A barrier waits for
    // the whole workgroup, and one placed inside would wait for invocations that never arrive.
    const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId);
    const U1 cond = ir.IEqual(id, ir.Imm32(0U));
    IREmitter body_ir{*body};
    body_ir.WriteShared(32, id, body_ir.Imm32(0U));
    body_ir.ConditionRef(cond);
    IREmitter inner_ir{*inner};
    inner_ir.WriteShared(32, id, inner_ir.Imm32(4U));
    IREmitter merge_ir{*merge};
    merge_ir.StoreBufferU32(1, Imm32(0), Imm32(0), U32{merge_ir.LoadShared(32, false, id)}, {});
    block->AddBranch(body);
    body->AddBranch(inner);
    inner->AddBranch(inner_merge);
    inner_merge->AddBranch(merge);
    program.syntax_list = {IR::Test::BlockNode(block),       IR::Test::IfNode(cond, body, merge),
                           IR::Test::BlockNode(body),        IR::Test::IfNode(cond, inner, inner_merge),
                           IR::Test::BlockNode(inner),       IR::Test::EndIfNode(inner_merge),
                           IR::Test::BlockNode(inner_merge), IR::Test::EndIfNode(merge),
                           IR::Test::BlockNode(merge),       IR::Test::ReturnNode()};
    ComputePostOrder();
    // 128 / 32 gives four subgroups, against two for the 64 set below. Both runs use the same IR,
    // so the first has to leave it untouched for the second dump to hold.
    runtime_info.hw.cs.workgroup_size = {128, 1, 1};
    const std::string before = Dump();
    Run([this] { SharedMemoryBarrierPass(program, runtime_info, profile); });
    EXPECT_EQ(Dump(), before);
    runtime_info.hw.cs.workgroup_size = {64, 1, 1};
    Run([this] { SharedMemoryBarrierPass(program, runtime_info, profile); });
    // The barrier at the start of block 4, the outer merge, covers the writes of blocks 1 and 2.
    // Block 3 is the merge of the inner if but still lies inside the outer one, so it stays empty.
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1\n"
                      "    %0 = GetAttributeU32 LocalInvocationId, 0u\n"
                      "    %1 = IEqual32 %0, 0u\n"
                      "Block 1: preds Block 0; succs Block 2\n"
                      "    WriteSharedU32 0u, %0\n"
                      "    %2 = ConditionRef %1\n"
                      "Block 2: preds Block 1; succs Block 3\n"
                      "    WriteSharedU32 4u, %0\n"
                      "Block 3: preds Block 2; succs Block 4\n"
                      "Block 4: preds Block 3; succs -\n"
                      "    Barrier\n"
                      "    %3 = LoadSharedU32 %0\n"
                      "    Barrier\n"
                      "    StoreBufferU32 0u, 0u, %3\n");
}

// 256 invocations over 64-lane subgroups: in a uniform loop that loads buffers, a store then a
// load get a memory and an execution barrier between them, and after the last store; inside a
// divergent if, nothing.
TEST_F(BarrierTest, WaveBarriersInUniformLoops) {
    profile.wave_memory_barriers = true;
    profile.subgroup_size = 64;
    runtime_info.hw.cs.workgroup_size = {256, 1, 1};
    Block* const header = AddBlock();
    Block* const branch = AddBlock();
    Block* const merge = AddBlock();
    Block* const exit = AddBlock();
    // The load is the value of the second store and is emitted before it, which gives store, load,
    // store. The first two use the same address, so the load depends on the store before it.
    const auto exchange = [](Block* target) {
        IREmitter ir{*target};
        ir.StoreBufferU32(1, Imm32(0), Imm32(0), ir.Imm32(1U), {});
        ir.StoreBufferU32(1, Imm32(0), Imm32(4U),
                          U32{ir.LoadBufferU32(1, Imm32(0), Imm32(0), {})}, {});
    };
    // The loop header and the divergent branch get the same instructions, so a difference in the
    // output can come only from where they stand.
    exchange(header);
    exchange(branch);
    IREmitter ir{*block};
    const U1 divergent = ir.IEqual(ir.GetAttributeU32(Attribute::LocalInvocationIndex),
                                   ir.Imm32(3U));
    // User data is the same for the whole workgroup, so repeating on it keeps the loop uniform.
    const U1 uniform = ir.IEqual(ir.GetUserData(ScalarReg::S0), ir.Imm32(3U));
    block->AddBranch(header);
    header->AddBranch(branch);
    branch->AddBranch(merge);
    merge->AddBranch(exit);
    // No AddBranch leads back to header. The loop is expressed by the LoopNode and the RepeatNode,
    // and the pass has to recognise it from them.
    program.syntax_list = {IR::Test::BlockNode(block),  IR::Test::LoopNode(header, merge, exit),
                           IR::Test::BlockNode(header), IR::Test::IfNode(divergent, branch, merge),
                           IR::Test::BlockNode(branch), IR::Test::EndIfNode(merge),
                           IR::Test::BlockNode(merge),  IR::Test::RepeatNode(uniform, header, exit),
                           IR::Test::BlockNode(exit),   IR::Test::ReturnNode()};
    ComputePostOrder();
    Run([this] { WaveMemoryBarrierPass(program, runtime_info, profile); });
    // The span holds header and branch, which are numbered from 0 within it; neighbours outside
    // the span print as Block ?.
    EXPECT_EQ(DumpBlocks(std::span<Block* const>{&program.blocks[1], 2}),
              "Block 0: preds Block ?; succs Block 1\n"
              "    StoreBufferU32 0u, 0u, 1u\n"
              "    WorkgroupMemoryBarrier\n"
              "    Barrier\n"
              "    %0 = LoadBufferU32 0u, 0u\n"
              "    StoreBufferU32 0u, 4u, %0\n"
              "    WorkgroupMemoryBarrier\n"
              "    Barrier\n"
              "Block 1: preds Block 0; succs Block ?\n"
              "    StoreBufferU32 0u, 0u, 1u\n"
              "    %1 = LoadBufferU32 0u, 0u\n"
              "    StoreBufferU32 0u, 4u, %1\n");
}

} // namespace
} // namespace Shader::IR
