/*
 * Builds small shader programs by hand and checks how resource accesses are found, bound and
 * rewritten. Tests emit IR into one block through an IREmitter, and the block order is computed
 * before a pass runs. Discovery turns descriptor uses into records of where their dwords come
 * from. Patching reads those records together with the user data, fills info.buffers and replaces
 * descriptor operands by binding indices. Format lowering then works on patched loads, while usage
 * collection adds a buffer entry of its own. Results are checked in the record list, in info and
 * in the printed IR, where value numbers have to match exactly.
 */
#include <array>

#include <gtest/gtest.h>

#include "pass_fixture.h"

namespace Shader::IR {
namespace {

using Optimization::CollectShaderInfoPass;
using Optimization::LowerBufferFormatToRaw;
using Optimization::ResourceDiscoverPass;
using Optimization::ResourceDiscoveryList;
using Optimization::ResourcePatchingPass;
using Test::Imm32;

// Buffer descriptor words: base 0x1000, the given stride, 256 records and format fields.
std::array<u32, 4> BufferWords(u32 stride, u32 dst_sel = 0xFAC, u32 nfmt = 4, u32 dfmt = 4) {
    // The stride sits in the upper half of dword 1, so 16 becomes 0x00100000. Dword 3 packs four
    // 3-bit selects from bit 0 up, then the number format at bit 12 and the data format at bit 15.
    // The default 0xFAC splits into 4, 5, 6 and 7, the components in their natural order.
    return {0x1000U, stride << 16, 256U, dst_sel | (nfmt << 12) | (dfmt << 15)};
}

class ResourceTest : public Test::PassTest {
protected:
    ResourceTest() {
        block = AddBlock();
    }

    // The flat buffer holds the user data; descriptors are placed there before patching.
    void SetUserData(u32 first, std::span<const u32> words) {
        // first plus the word count has to stay within user_data. A descriptor takes four words,
        // so starting at 4 and at 8 keeps two of them apart.
        for (size_t i = 0; i < words.size(); ++i) {
            user_data[first + i] = words[i];
        }
        // The flat buffer is built from user_data, so it is rebuilt after the words change and
        // before patching looks at it.
        info.RefreshFlatBuf();
    }

    // Emits four new GetUserData reads at each call, so two sharps made from the same registers
    // are different IR values that name the same words.
    Value Sharp(IREmitter& ir, std::array<ScalarReg, 4> regs) {
        return ir.CompositeConstruct(ir.GetUserData(regs[0]), ir.GetUserData(regs[1]),
                                     ir.GetUserData(regs[2]), ir.GetUserData(regs[3]));
    }

    Value Address(IREmitter& ir, const Value& index, const Value& voffset, const Value& soffset) {
        return ir.CompositeConstruct(index, voffset, soffset);
    }

    // Both passes share one Run because the list points at instructions of the program: patching
    // has to use it before anything else changes the IR.
    void DiscoverAndPatch() {
        ComputePostOrder();
        Run([this] {
            const ResourceDiscoveryList list = ResourceDiscoverPass(program, profile);
            ResourcePatchingPass(info, list, profile);
        });
    }

    Block* block;
};

constexpr std::array<ScalarReg, 4> S4to7{ScalarReg::S4, ScalarReg::S5, ScalarReg::S6,
                                         ScalarReg::S7};

// Dword origins: a ReadFirstLane is looked through, a constant buffer inside the shader's code
// becomes program-relative, an ORed stride mask is recorded only in the game's operand order.
TEST_F(ResourceTest, DiscoveryRecordsDwordOrigins) {
    IREmitter ir{*block};
    const U32 s4 = ir.GetUserData(ScalarReg::S4);
    const U32 s5 = ir.GetUserData(ScalarReg::S5);
    const U32 s6 = ir.GetUserData(ScalarReg::S6);
    const U32 s7 = ir.GetUserData(ScalarReg::S7);
    const Value plain = ir.CompositeConstruct(ir.ReadFirstLane(s4), s5, s6, s7);
    // 0x100 from the program counter plus 0x40 gives the 0x140 expected in dword 0. Dword 1 is
    // then recorded as 0, not as the s5 given here.
    const Value inline_cbuf = ir.CompositeConstruct(ir.IAdd(ir.GetPcLo(ir.Imm32(0x100U)),
                                                            ir.Imm32(0x40U)),
                                                    s5, s6, s7);
    const Value patched = ir.CompositeConstruct(s4, ir.BitwiseOr(s5, ir.Imm32(0x00100000U)), s6,
                                                s7);
    const Value address = Address(ir, Imm32(0), Imm32(0), Imm32(0));
    for (const Value& sharp : {plain, inline_cbuf, patched}) {
        (void)ir.LoadBufferU32(1, sharp, address, {});
    }
    (void)ir.LoadShared(32, false, ir.Imm32(0U));
    (void)ir.LoadShared(32, false, ir.Imm32(4U), true);
    ComputePostOrder();
    ResourceDiscoveryList list;
    Run([&] { list = ResourceDiscoverPass(program, profile); });
    // Five accesses give four records: the shared load without the final true is local memory and
    // needs no binding.
    ASSERT_EQ(list.size(), 4U);
    EXPECT_EQ(list[0].sharps[0].num_dwords, 4U);
    EXPECT_EQ(list[0].sharps[0].dwords[0], Value{s4});
    EXPECT_EQ(list[0].sharps[0].post_op, SharpFetchPostOp::None);
    EXPECT_EQ(list[1].sharps[0].dwords[0], Value{0x140U});
    EXPECT_EQ(list[1].sharps[0].dwords[1], Value{0U});
    EXPECT_EQ(list[1].sharps[0].post_op, SharpFetchPostOp::OffsetByProgramBase);
    EXPECT_EQ(list[2].sharps[0].dwords[1], Value{s5});
    EXPECT_EQ(list[2].sharps[0].post_op, SharpFetchPostOp::BitwiseOrDw1WithImm);
    EXPECT_EQ(list[2].sharps[0].post_op_data.dw1_mask, 0x00100000U);
    EXPECT_EQ(list[3].user->GetOpcode(), Opcode::LoadSharedU32);
    // A global data share access has no descriptor, so its record carries no dwords.
    EXPECT_EQ(list[3].sharps[0].num_dwords, 0U);
}

// With the immediate first the mask is not recognised, and a dword computed in the shader is
// refused: the translation of that shader fails.
TEST_F(ResourceTest, DiscoveryRefusesComputedDword) {
    IREmitter ir{*block};
    const U32 s4 = ir.GetUserData(ScalarReg::S4);
    // The same OR as in the accepted form, with its operands swapped. Dword 1 is then just a
    // computed value that cannot be traced back to a load.
    const Value mirrored =
        ir.CompositeConstruct(s4, ir.BitwiseOr(ir.Imm32(0x00100000U), s4), s4, s4);
    (void)ir.LoadBufferU32(1, mirrored, Address(ir, Imm32(0), Imm32(0), Imm32(0)), {});
    ComputePostOrder();
    // Makes a failed assertion throw, so that the refusal can be caught here. The flag is global
    // state and goes back to false right after the check; left set, it would change how later
    // tests in the process fail.
    kel::assert_throws = true;
    EXPECT_THROW((void)ResourceDiscoverPass(program, profile), std::runtime_error);
    kel::assert_throws = false;
}

// The five sampler rewrites are recognised in their order, and the dword recorded is the one
// as loaded; an image read has no sampler reference.
TEST_F(ResourceTest, DiscoveryRecognisesSamplerRewrites) {
    IREmitter ir{*block};
    const U32 s0 = ir.GetUserData(ScalarReg::S0);
    const U32 s1 = ir.GetUserData(ScalarReg::S1);
    const Value image_low = ir.CompositeConstruct(s0, s0, s0, s1);
    // An image descriptor is eight dwords, given as two composites of four. The records hold it in
    // sharps[0] and the sampler in sharps[1].
    const Value image = ir.ImageHandle(image_low, ir.CompositeConstruct(s0, s0, s0, s0));
    const Value coords = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f),
                                               ir.Imm32(0.0f));
    const auto sample = [&](const U32& dw0) {
        const Value sampler = ir.CompositeConstruct(dw0, s0, s0, s0);
        (void)ir.ImageSampleRaw(image, sampler, coords, coords, coords, ir.Imm32(0.0f), {});
    };
    const U1 single_lod = ir.IEqual(ir.BitFieldExtract(s1, ir.Imm32(12U), ir.Imm32(8U)),
                                    ir.Imm32(0U));
    // The masked s0 is the arm for a single level, s1 the plain one. The record must name s1 as
    // the loaded dword, and it also keeps the dword tested by the condition as lod_prod.
    sample(U32{ir.Select(single_lod, ir.BitwiseAnd(s0, ir.Imm32(0xFFFFF1FFU)), s1)});
    sample(ir.BitwiseAnd(ir.Imm32(0xFFFFFE00U), s1));
    // Holds the AND of the previous sample inside an OR with 0x12, so the outer operation has to
    // be looked at first; the inner AND alone would pass for ForceRepeatXyzClamp.
    sample(ir.BitwiseOr(ir.Imm32(0x12U), ir.BitwiseAnd(ir.Imm32(0xFFFFFE00U), s1)));
    sample(ir.BitwiseAnd(s1, ir.Imm32(0xFFF8F1FFU)));
    sample(ir.BitwiseOr(ir.Imm32(0x8000U), s1));
    sample(s1);
    (void)ir.ImageRead(image, coords, ir.Imm32(0U), ir.Imm32(0U), {});
    ComputePostOrder();
    ResourceDiscoveryList list;
    Run([&] { list = ResourceDiscoverPass(program, profile); });
    // Six samples and one image read, recorded in the order they were emitted.
    ASSERT_EQ(list.size(), 7U);
    const SharpFetchPostOp expected[]{
        SharpFetchPostOp::DisableAnisoIfSingleLod,     SharpFetchPostOp::ForceRepeatXyzClamp,
        SharpFetchPostOp::ForceLastTexelXyClamp,       SharpFetchPostOp::ClearAnisoRatioAndThreshold,
        SharpFetchPostOp::ForceUnnormalizedCoords,     SharpFetchPostOp::None,
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].sharps[1].post_op, expected[i]);
        EXPECT_EQ(list[i].sharps[1].dwords[0], Value{s1});
        EXPECT_EQ(list[i].sharps[0].num_dwords, 8U);
    }
    EXPECT_EQ(list[0].sharps[1].post_op_data.lod_prod, Value{s1});
    EXPECT_EQ(list[6].sharps[1].num_dwords, 0U);
}

// More records than the list keeps in place are all returned.
TEST_F(ResourceTest, DiscoveryHasNoRecordLimit) {
    IREmitter ir{*block};
    const Value sharp = Sharp(ir, S4to7);
    // One sharp is used 40 times: discovery records uses, not distinct descriptors, and leaves
    // merging to patching.
    for (int i = 0; i < 40; ++i) {
        (void)ir.LoadBufferU32(1, sharp, Address(ir, Imm32(0), Imm32(0), Imm32(0)), {});
    }
    ComputePostOrder();
    EXPECT_EQ(ResourceDiscoverPass(program, profile).size(), 40U);
}

// Descriptors from the same flat-buffer words share one binding with the union of their
// element types; another dword-1 mask is another binding. Consecutive words load in one piece.
TEST_F(ResourceTest, PatchingMergesEqualDescriptors) {
    SetUserData(4, BufferWords(4));
    IREmitter ir{*block};
    const U32 s4 = ir.GetUserData(ScalarReg::S4);
    const U32 s5 = ir.GetUserData(ScalarReg::S5);
    const U32 s6 = ir.GetUserData(ScalarReg::S6);
    const U32 s7 = ir.GetUserData(ScalarReg::S7);
    const Value address = Address(ir, Imm32(0), Imm32(0), Imm32(0));
    const Value sharp = ir.CompositeConstruct(s4, s5, s6, s7);
    (void)ir.LoadBufferU8(sharp, address, {});
    (void)ir.LoadBufferU32(1, ir.CompositeConstruct(s4, s5, s6, s7), address, {});
    (void)ir.LoadBufferU32(
        1, ir.CompositeConstruct(s4, ir.BitwiseOr(s5, ir.Imm32(0x80000000U)), s6, s7), address,
        {});
    // With s7 and s6 swapped the words come from 4, 5, 7 and 6. They no longer form one run, so
    // this is a third binding, fetched with MultiLoad, and the store marks it as written.
    ir.StoreBufferU32(1, ir.CompositeConstruct(s4, s5, s7, s6), address, ir.Imm32(1U), {});
    DiscoverAndPatch();
    ASSERT_EQ(info.buffers.size(), 3U);
    EXPECT_EQ(info.buffers[0].used_types, Type::U8 | Type::U32);
    EXPECT_EQ(info.buffers[0].sharp_fetch.summary, SharpSummary::SingleLoad);
    EXPECT_EQ(info.buffers[0].sharp_fetch.offsets[0], 4U);
    EXPECT_FALSE(info.buffers[0].is_written);
    EXPECT_EQ(info.buffers[1].post_op, SharpFetchPostOp::BitwiseOrDw1WithImm);
    EXPECT_EQ(info.buffers[1].post_op_dw1_mask, 0x80000000U);
    EXPECT_EQ(info.buffers[2].sharp_fetch.summary, SharpSummary::MultiLoad);
    EXPECT_TRUE(info.buffers[2].is_written);
    EXPECT_NE(Dump().find("StoreBufferU32 2u,"), std::string::npos);
}

// The element index of an access: the fast path for an aligned stride and offset, and the
// general byte arithmetic otherwise.
TEST_F(ResourceTest, PatchingComputesElementIndex) {
    // Stride 16 is a multiple of the four-byte element and allows the fast path. Stride 6 is not
    // and forces the byte arithmetic.
    SetUserData(4, BufferWords(16));
    SetUserData(8, BufferWords(6));
    IREmitter ir{*block};
    const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex);
    BufferInstInfo flags{};
    flags.index_enable = 1;
    flags.inst_offset = 4;
    const Value address = Address(ir, index, Imm32(0), Imm32(8));
    (void)ir.LoadBufferU32(1, Sharp(ir, S4to7), address, flags);
    (void)ir.LoadBufferU32(
        1, Sharp(ir, {ScalarReg::S8, ScalarReg::S9, ScalarReg::S10, ScalarReg::S11}), address,
        flags);
    DiscoverAndPatch();
    const std::string dump = Dump();
    // 16 / 4 = 4 elements per record and (8 + 4) / 4 = 3 elements of offset. Index 2 gives 2 * 4 +
    // 3 = 11, which is byte 44 = 2 * 16 + 12.
    EXPECT_NE(dump.find("    %7 = IMul32 %0, 4u\n"
                        "    %8 = IAdd32 %7, 3u\n"
                        "    %9 = LoadBufferU32 0u, %8 (flags 0x11)\n"),
              std::string::npos)
        << dump;
    // Bytes are summed first and shifted last, since 6 / 4 would lose a remainder. Index 2 gives 6
    // * 2 + 12 = 24, then 24 >> 2 = 6.
    EXPECT_NE(dump.find("    %15 = IAdd32 %0, 0u\n"
                        "    %16 = IAdd32 8u, 4u\n"
                        "    %17 = IMul32 6u, %15\n"
                        "    %18 = IAdd32 %17, %16\n"
                        "    %19 = ShiftRightLogical32 %18, 2u\n"
                        "    %20 = LoadBufferU32 1u, %19 (flags 0x11)\n"),
              std::string::npos)
        << dump;
}

// Global data share accesses go to one GDS buffer; a 64-bit atomic marks 64-bit elements. An
// append counter whose lane rank the game adds becomes one atomic per invocation.
TEST_F(ResourceTest, GlobalDataShareBecomesBuffer) {
    IREmitter ir{*block};
    (void)ir.SharedAtomicIAdd(ir.Imm32(8U), ir.Imm64(u64{1}), true);
    const U1 exec = ir.GetAttributeU1(Attribute::IsFrontFace);
    const U32 counter = ir.Inst<U32>(Opcode::DataAppend, ir.Imm32(4U), exec);
    const Value ballot = ir.UnpackUint2x32(ir.Ballot(exec));
    // The two counts chain: the upper half of the ballot is counted first and its result is the
    // starting value for the lower half. The total is the invocation's rank among the lanes in
    // exec, so counter + low is a different slot for each of them. An atomic add of 1 per
    // invocation hands out different slots too, which is why it can stand in for the append.
    const U32 high = ir.MaskedBitCount(U32{ir.CompositeExtract(ballot, 1)}, ir.Imm32(0U), true);
    const U32 low = ir.MaskedBitCount(U32{ir.CompositeExtract(ballot, 0)}, high, false);
    SetUserData(4, BufferWords(4));
    ir.StoreBufferU32(1, Sharp(ir, S4to7), Address(ir, Imm32(0), Imm32(0), Imm32(0)),
                      ir.IAdd(counter, low), {});
    ComputePostOrder();
    // Spelled out instead of calling DiscoverAndPatch so that the list can be checked in between.
    // A failing ASSERT_EQ leaves only the lambda, and the checks below still run.
    Run([this] {
        const ResourceDiscoveryList list = ResourceDiscoverPass(program, profile);
        ASSERT_EQ(list.size(), 3U);
        ResourcePatchingPass(info, list, profile);
    });
    // The store's buffer gets index 0 although the global data share accesses were emitted before
    // it. The atomic and the append share index 1, where their element types are joined.
    ASSERT_EQ(info.buffers.size(), 2U);
    EXPECT_EQ(info.buffers[1].buffer_type, BufferType::GdsBuffer);
    EXPECT_EQ(info.buffers[1].used_types, Type::U32 | Type::U64);
    const std::string dump = Dump();
    EXPECT_NE(dump.find("BufferAtomicIAdd64 1u, %"), std::string::npos) << dump;
    EXPECT_NE(dump.find("= BufferAtomicIAdd32 1u, 4u, 1u\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("DataAppend"), std::string::npos) << dump;
}

// A typed load through a bound buffer, a four-byte colour load with its selects, and a null
// descriptor.
TEST_F(ResourceTest, BufferFormatLowering) {
    // Selects Blue, Green, Red, Alpha; Unorm; Format8_8_8_8.
    SetUserData(4, BufferWords(4, 6 | (5 << 3) | (4 << 6) | (7 << 9), 0, 10));
    // Base and record count are not zero, so what makes this descriptor null lies in the two zero
    // words.
    SetUserData(8, std::array<u32, 4>{0x1000U, 0, 256U, 0});
    IREmitter ir{*block};
    const Value address = Address(ir, Imm32(0), Imm32(0), Imm32(0));
    const Value colour = ir.LoadBufferFormat(Sharp(ir, S4to7), address, {});
    BufferInstInfo typed{};
    // The instruction's own format differs from the descriptor's 10 and 0 and has to win: this
    // load becomes a float load, while the colour load from the same binding becomes a U32 load
    // and an unpack.
    typed.inst_data_fmt = 4;
    typed.inst_num_fmt = 7;
    const Value single = ir.LoadBufferFormat(Sharp(ir, S4to7), address, typed);
    const Value null = ir.LoadBufferFormat(
        Sharp(ir, {ScalarReg::S8, ScalarReg::S9, ScalarReg::S10, ScalarReg::S11}), address, {});
    for (const Value& value : {colour, single, null}) {
        ir.StoreBufferF32(4, Sharp(ir, S4to7), address, value, {});
    }
    // Patching comes first, so that lowering meets loads that name a binding instead of a
    // descriptor value.
    DiscoverAndPatch();
    Run([this] { LowerBufferFormatToRaw(program); });
    const std::string dump = Dump();
    EXPECT_NE(dump.find("LoadBufferU32 0u"), std::string::npos) << dump;
    EXPECT_NE(dump.find("UnpackUnorm4x8"), std::string::npos) << dump;
    EXPECT_NE(dump.find("LoadBufferF32 0u"), std::string::npos) << dump;
    EXPECT_NE(dump.find("CompositeConstructF32x4 0f, 0f, 0f, 0f"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("LoadBufferFormatF32"), std::string::npos) << dump;
    // Blue first for the colour; the typed single component repeats in w.
    EXPECT_NE(dump.find("CompositeShuffleF32x4 %17, %16, 6u, 5u, 4u, 7u"), std::string::npos);
    EXPECT_NE(dump.find("CompositeShuffleF32x4 %30, %29, 4u, 5u, 6u, 4u"), std::string::npos);
}

// Usage collection: flattened constant reads add one flat buffer and no device-address use;
// a generic patch store sets its slot's bit.
TEST_F(ResourceTest, InfoCollection) {
    IREmitter ir{*block};
    const Value base = ir.CompositeConstruct(ir.Imm32(0U), ir.Imm32(0U));
    ir.StoreBufferU32(1, Imm32(0), Imm32(0), ir.ReadConst(base, ir.Imm32(0U)), {});
    // back() is the store just emitted and its argument 2 is the ReadConst, so the flags have to
    // be set before anything else is emitted.
    block->back().Arg(2).Inst()->SetFlags(u32{20});
    ir.StoreBufferU32(1, Imm32(0), Imm32(0), ir.ReadConst(base, ir.Imm32(1U)), {});
    block->back().Arg(2).Inst()->SetFlags(u32{21});
    ir.SetPatch(static_cast<Patch>(10), ir.Imm32(1.0f));
    ir.SetPatch(Patch::TessellationLodInteriorU, ir.Imm32(1.0f));
    ComputePostOrder();
    Run([this] { CollectShaderInfoPass(program, profile); });
    // Two flattened reads still give one entry, and the literal handle 0 of the stores adds none.
    ASSERT_EQ(info.buffers.size(), 1U);
    EXPECT_EQ(info.buffers[0].buffer_type, BufferType::Flatbuf);
    EXPECT_TRUE(info.has_flatbuf);
    EXPECT_FALSE(info.uses_dma);
    // Patch 10 is slot 1, so the mask is 1 << 1 = 2. The tessellation level has no bit here and
    // shows up in its own flag.
    EXPECT_EQ(info.uses_patches, 2U);
    EXPECT_TRUE(info.stores_tess_level_inner);
    EXPECT_FALSE(info.stores_tess_level_outer);
}

} // namespace
} // namespace Shader::IR
