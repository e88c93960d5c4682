// Buffer and image instructions, each assembled by llvm-mc and translated on its own: the IR they
// become, the addressing and format flags they carry and the registers they write.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "translate_harness.h"

namespace {

using namespace KelTest::Gcn;
using Shader::Gcn::GcnInst;
namespace IR = Shader::IR;
using IR::Opcode;

class VectorMemory : public ::testing::Test {
protected:
    // The flag is global and one test sets it. Clearing it here runs however the test body ended,
    // so later death tests still see a failed assertion end the process instead of throwing.
    ~VectorMemory() override {
        kel::assert_throws = false;
    }

    // Each test must also end without problems recorded by the harness, on top of its own
    // expectations.
    void TearDown() override {
        EXPECT_EQ(harness.Problems(), "");
    }

    // The text doubles as the key into the "vector_memory" listing, so an instruction used by a
    // test must be present there with the same spelling.
    IR::Block& Translate(const std::string& text) {
        return harness.Translate(ListingInst("vector_memory", text));
    }

    TranslateHarness harness{Shader::HwStage::Compute, Shader::SwStage::Compute};
};

// With idxen and offen both set, the address register pair holds the index first and the offset
// second: v2 and v3. The whole body is compared as text, so the order of the register reads and
// the value numbering are part of what is pinned. The flags are 16 << 2 = 0x40 plus the two enable
// bits, 0x43.
TEST_F(VectorMemory, IndexedLoadReadsIndexOffsetAndDescriptor) {
    const IR::Block& block =
        Translate("buffer_load_dword v1, v[2:3], s[4:7], s8 idxen offen offset:16");
    // index_enable, voffset_enable and the 12-bit offset 16 at bit 2.
    EXPECT_EQ(TranslateHarness::Body(block),
              "    %0 = GetVectorRegister VGPR2\n"
              "    %1 = GetVectorRegister VGPR3\n"
              "    %2 = GetScalarRegister SGPR8\n"
              "    %3 = CompositeConstructU32x3 %0, %1, %2\n"
              "    %4 = GetScalarRegister SGPR4\n"
              "    %5 = GetScalarRegister SGPR5\n"
              "    %6 = GetScalarRegister SGPR6\n"
              "    %7 = GetScalarRegister SGPR7\n"
              "    %8 = CompositeConstructU32x4 %4, %5, %6, %7\n"
              "    %9 = LoadBufferU32 %8, %3 (flags 0x43)\n"
              "    SetVectorRegister VGPR1, %9\n");
}

// The address is (index, vector offset, scalar offset); unused parts are the constant 0.
TEST_F(VectorMemory, BufferAddressingFollowsIdxenAndOffen) {
    // The three address parts are held as printed names, "0u" for a constant or a register name,
    // so that one comparison covers immediates, vector registers and scalar registers.
    struct Case {
        std::string text;
        std::string index;
        std::string voffset;
        std::string soffset;
        IR::BufferInstInfo flags;
    };
    // Expected flags are set field by field on a zeroed value, so a bit the translator sets beyond
    // these five fields makes the comparison of the raw words fail.
    const auto flags = [](bool idxen, bool offen, u32 offset, bool glc, bool slc) {
        IR::BufferInstInfo info{};
        info.index_enable = idxen;
        info.voffset_enable = offen;
        info.inst_offset = offset;
        info.globally_coherent = glc;
        info.system_coherent = slc;
        return info;
    };
    // A single address register is the offset under offen and the index under idxen; only with
    // both does the second register come into play. 4095 is the largest offset that 12 bits can
    // hold.
    const Case cases[] = {
        {"buffer_load_dword v1, v2, s[4:7], 0 offen", "0u", "VGPR2", "0u",
         flags(false, true, 0, false, false)},
        {"buffer_load_dword v1, v2, s[4:7], 0 idxen", "VGPR2", "0u", "0u",
         flags(true, false, 0, false, false)},
        {"buffer_load_dwordx2 v[1:2], off, s[8:11], s0 offset:4095 glc slc", "0u", "0u", "SGPR0",
         flags(false, false, 4095, true, true)},
        {"buffer_atomic_add v1, v[2:3], s[4:7], 0 idxen offen glc", "VGPR2", "VGPR3", "0u",
         flags(true, true, 0, true, false)},
    };
    // Turns an address component into the spelling used in the cases. Anything that is neither an
    // immediate nor a vector register read is taken to be a scalar register read.
    const auto source = [](const IR::Value& value) -> std::string {
        if (value.IsImmediate()) {
            return fmt::format("{}u", value.U32());
        }
        const IR::Inst* inst = value.Inst();
        return inst->GetOpcode() == Opcode::GetVectorRegister
                   ? fmt::format("{}", inst->Arg(0).VectorReg())
                   : fmt::format("{}", inst->Arg(0).ScalarReg());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const IR::Block& block = Translate(c.text);
        const auto address = TranslateHarness::Find(block, Opcode::CompositeConstructU32x3);
        ASSERT_EQ(address.size(), 1u);
        EXPECT_EQ(source(address[0]->Arg(0)), c.index);
        EXPECT_EQ(source(address[0]->Arg(1)), c.voffset);
        EXPECT_EQ(source(address[0]->Arg(2)), c.soffset);
        // The cases mix loads and an atomic, so the memory instruction is found by its use of the
        // address as second argument instead of by opcode.
        const IR::Inst* memory = nullptr;
        for (const IR::Inst& inst : block) {
            // The argument count is checked first because register reads have a single argument.
            // TryInst is needed since a second argument can be an immediate, as in the address
            // itself when the vector offset is 0.
            if (inst.NumArgs() >= 2 && inst.Arg(1).TryInst() == address[0]) {
                memory = &inst;
            }
        }
        ASSERT_NE(memory, nullptr);
        // Comparing the whole word also proves that glc and slc land in their own bits and do not
        // disturb the offset.
        EXPECT_EQ(memory->Flags<u32>(), static_cast<u32>(c.flags.raw));
    }
}

// The load yields four components whatever the instruction asks for; the "xy" form shows up as two
// extracts and two register writes, v1 and v2.
TEST_F(VectorMemory, TypedLoadsCarryTheirFormatsAndWriteFloats) {
    const IR::Block& typed = Translate("tbuffer_load_format_xy v[1:2], v0, s[4:7], 0 "
                                       "format:[BUF_DATA_FORMAT_32_32,BUF_NUM_FORMAT_FLOAT] idxen");
    const auto loads = TranslateHarness::Find(typed, Opcode::LoadBufferFormatF32);
    ASSERT_EQ(loads.size(), 1u);
    const auto info = loads[0]->Flags<IR::BufferInstInfo>();
    EXPECT_TRUE(info.typed);
    EXPECT_EQ(info.inst_data_fmt, 11u); // 32_32
    EXPECT_EQ(info.inst_num_fmt, 7u);   // float
    EXPECT_EQ(TranslateHarness::WrittenVgprs(typed), (std::vector<std::string>{"VGPR1", "VGPR2"}));
    EXPECT_EQ(TranslateHarness::Find(typed, Opcode::CompositeExtractF32x4).size(), 2u);

    // The untyped form is typed by its buffer's descriptor: no formats of its own.
    const IR::Block& untyped = Translate("buffer_load_format_xy v[1:2], v0, s[4:7], 0 idxen");
    const auto format_loads = TranslateHarness::Find(untyped, Opcode::LoadBufferFormatF32);
    ASSERT_EQ(format_loads.size(), 1u);
    const auto untyped_info = format_loads[0]->Flags<IR::BufferInstInfo>();
    // The typed flag is set here as well, so it cannot be used to tell the two forms apart; the
    // zero format fields do that.
    EXPECT_TRUE(untyped_info.typed);
    EXPECT_EQ(untyped_info.inst_data_fmt, 0u);
    EXPECT_EQ(untyped_info.inst_num_fmt, 0u);
}

// Covers three shapes of store: one component padded to four, two dwords in a single operation,
// and values narrowed to 8 or 16 bits before they are stored.
TEST_F(VectorMemory, StoresPadFormatsAndNarrowBytes) {
    const IR::Block& format = Translate("buffer_store_format_x v1, v0, s[4:7], 0 idxen");
    const auto stores = TranslateHarness::Find(format, Opcode::StoreBufferFormatF32);
    ASSERT_EQ(stores.size(), 1u);
    // The stored data is the third argument, after the descriptor and the address.
    const IR::Inst* data = stores[0]->Arg(2).Inst();
    ASSERT_EQ(data->GetOpcode(), Opcode::CompositeConstructF32x4);
    // Component 0 is the stored register, so the check of the padding starts at 1. The missing
    // components must be constant 0.0, not reads of v2 to v4.
    for (size_t i = 1; i < 4; ++i) {
        ASSERT_TRUE(data->Arg(i).IsImmediate());
        EXPECT_EQ(data->Arg(i).F32(), 0.0f);
    }

    const IR::Block& pair = Translate("buffer_store_dwordx2 v[1:2], v0, s[4:7], 0 offen");
    // Both registers go out in one two-component store, not in two separate dword stores.
    ASSERT_EQ(TranslateHarness::Find(pair, Opcode::StoreBufferU32x2).size(), 1u);

    struct Case {
        std::string text;
        Opcode narrow;
        Opcode store;
    };
    const Case narrow[] = {
        {"buffer_store_byte v1, v0, s[4:7], 0 offen", Opcode::ConvertU8U32, Opcode::StoreBufferU8},
        {"buffer_store_short v1, v0, s[4:7], 0 offen", Opcode::ConvertU16U32,
         Opcode::StoreBufferU16},
    };
    for (const Case& c : narrow) {
        SCOPED_TRACE(c.text);
        const IR::Block& block = Translate(c.text);
        const auto store = TranslateHarness::Find(block, c.store);
        ASSERT_EQ(store.size(), 1u);
        // The conversion has to feed the store directly, since the 8-bit and 16-bit store
        // operations take a value of their own width.
        EXPECT_EQ(store[0]->Arg(2).Inst()->GetOpcode(), c.narrow);
    }
}

// Signed and unsigned forms share one load operation, so the sign is decided by the conversion
// after it: a loaded byte 0xFF becomes -1 through ConvertS32S8 and 255 through ConvertU32U8.
TEST_F(VectorMemory, SubDwordLoadsExtendBySignedness) {
    struct Case {
        std::string text;
        Opcode load;
        Opcode widen;
    };
    const Case cases[] = {
        {"buffer_load_sbyte v1, v0, s[4:7], 0 offen", Opcode::LoadBufferU8, Opcode::ConvertS32S8},
        {"buffer_load_ubyte v1, v0, s[4:7], 0 offen", Opcode::LoadBufferU8, Opcode::ConvertU32U8},
        {"buffer_load_sshort v1, v0, s[4:7], 0 offen", Opcode::LoadBufferU16,
         Opcode::ConvertS32S16},
        {"buffer_load_ushort v1, v0, s[4:7], 0 offen", Opcode::LoadBufferU16,
         Opcode::ConvertU32U16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const IR::Block& block = Translate(c.text);
        ASSERT_EQ(TranslateHarness::Find(block, c.load).size(), 1u);
        const auto writes = TranslateHarness::Find(block, Opcode::SetVectorRegister);
        ASSERT_EQ(writes.size(), 1u);
        // The second argument of a register write is the value, which must come straight from the
        // widening conversion.
        EXPECT_EQ(writes[0]->Arg(1).Inst()->GetOpcode(), c.widen);
    }
}

// Without glc the atomic is still emitted but no register is written, which the first case states
// with an empty list. The value operand is v1 in both add cases, so only the modifier makes the
// difference.
TEST_F(VectorMemory, AtomicsReturnTheOldValueOnlyWithGlc) {
    struct Case {
        std::string text;
        Opcode op;
        // Descriptor, address and value make three. The increment has two, as it takes no value
        // operand.
        size_t num_args;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"buffer_atomic_add v1, v0, s[4:7], 0 offen", Opcode::BufferAtomicIAdd32, 3, {}},
        {"buffer_atomic_add v1, off, s[4:7], 0 glc", Opcode::BufferAtomicIAdd32, 3, {"VGPR1"}},
        {"buffer_atomic_inc v1, v0, s[4:7], 0 offen glc", Opcode::BufferAtomicInc32, 2, {"VGPR1"}},
        {"buffer_atomic_smin v1, v0, s[4:7], 0 offen glc", Opcode::BufferAtomicSMin32, 3,
         {"VGPR1"}},
        {"buffer_atomic_umax v1, v0, s[4:7], 0 offen glc", Opcode::BufferAtomicUMax32, 3,
         {"VGPR1"}},
        {"buffer_atomic_fmax v1, v0, s[4:7], 0 offen glc", Opcode::BufferAtomicFMax32, 3,
         {"VGPR1"}},
        // A 64-bit old value comes back low half first.
        {"buffer_atomic_smax_x2 v[1:2], v0, s[4:7], 0 offen glc", Opcode::BufferAtomicSMax64, 3,
         {"VGPR1", "VGPR2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const IR::Block& block = Translate(c.text);
        ASSERT_EQ(TranslateHarness::Find(block, c.op).size(), 1u);
        // This looks at the operation's declared argument count, not at the translated block.
        EXPECT_EQ(IR::NumArgsOf(c.op), c.num_args);
        EXPECT_EQ(TranslateHarness::WrittenVgprs(block), c.written);
    }
}

// The new value comes from VDATA and the compared value from the next register; a float
// exchange compares floats, so both operands are floats.
TEST_F(VectorMemory, CompareSwapsTakeValueThenCompareValue) {
    struct Case {
        std::string text;
        Opcode op;
        // The opcode expected to produce the compare operand: the plain register read for
        // integers, a bit cast of that read for floats.
        Opcode compare_read;
    };
    const Case cases[] = {
        {"buffer_atomic_cmpswap v[1:2], v0, s[4:7], 0 offen glc", Opcode::BufferAtomicCmpSwap32,
         Opcode::GetVectorRegister},
        {"buffer_atomic_fcmpswap v[1:2], v0, s[4:7], 0 offen glc", Opcode::BufferAtomicFCmpSwap32,
         Opcode::BitCastF32U32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const IR::Block& block = Translate(c.text);
        const auto atomics = TranslateHarness::Find(block, c.op);
        ASSERT_EQ(atomics.size(), 1u);
        // Steps over the bit cast of the float form, so that both cases can be traced back to the
        // register that was read.
        const auto reg_of = [](const IR::Value& value) {
            const IR::Inst* inst = value.Inst();
            if (inst->GetOpcode() == Opcode::BitCastF32U32) {
                inst = inst->Arg(0).Inst();
            }
            return inst->Arg(0).VectorReg();
        };
        EXPECT_EQ(reg_of(atomics[0]->Arg(2)), IR::VectorReg::V1);
        EXPECT_EQ(reg_of(atomics[0]->Arg(3)), IR::VectorReg::V2);
        EXPECT_EQ(atomics[0]->Arg(3).Inst()->GetOpcode(), c.compare_read);
        // The data operand spans v1 and v2, but a 32-bit exchange has a single old value, so v2
        // must stay untouched.
        EXPECT_EQ(TranslateHarness::WrittenVgprs(block), (std::vector<std::string>{"VGPR1"}));
    }
}

// The mask chooses components, while the data registers are used without gaps: the n-th set bit
// goes with the n-th register, for loads and stores alike.
TEST_F(VectorMemory, ImageLoadsAndStoresPackMaskedComponents) {
    // dmask 0b1010: component 1 to the first register, component 3 to the second.
    const IR::Block& load = Translate("image_load v[0:1], v[2:5], s[8:15] dmask:0xa unorm");
    // The eight descriptor registers form two groups of four, which together make the handle.
    // Sampled components are floats and are bit cast before the write, as registers hold 32-bit
    // integers.
    EXPECT_EQ(TranslateHarness::Body(load),
              "    %0 = GetScalarRegister SGPR8\n"
              "    %1 = GetScalarRegister SGPR9\n"
              "    %2 = GetScalarRegister SGPR10\n"
              "    %3 = GetScalarRegister SGPR11\n"
              "    %4 = CompositeConstructU32x4 %0, %1, %2, %3\n"
              "    %5 = GetScalarRegister SGPR12\n"
              "    %6 = GetScalarRegister SGPR13\n"
              "    %7 = GetScalarRegister SGPR14\n"
              "    %8 = GetScalarRegister SGPR15\n"
              "    %9 = CompositeConstructU32x4 %5, %6, %7, %8\n"
              "    %10 = ImageHandle %4, %9\n"
              "    %11 = GetVectorRegister VGPR2\n"
              "    %12 = GetVectorRegister VGPR3\n"
              "    %13 = GetVectorRegister VGPR4\n"
              "    %14 = GetVectorRegister VGPR5\n"
              "    %15 = CompositeConstructU32x4 %11, %12, %13, %14\n"
              "    %16 = ImageRead %10, %15, <void>, <void>\n"
              "    %17 = CompositeExtractF32x4 %16, 1u\n"
              "    %18 = BitCastU32F32 %17\n"
              "    SetVectorRegister VGPR0, %18\n"
              "    %19 = CompositeExtractF32x4 %16, 3u\n"
              "    %20 = BitCastU32F32 %19\n"
              "    SetVectorRegister VGPR1, %20\n");

    // The mip form is the same read operation as the plain load, told apart by has_lod; the "da"
    // modifier sets is_array.
    const IR::Block& mip = Translate("image_load_mip v[0:3], v[4:7], s[8:15] dmask:0xf unorm da");
    const auto reads = TranslateHarness::Find(mip, Opcode::ImageRead);
    ASSERT_EQ(reads.size(), 1u);
    const auto info = reads[0]->Flags<IR::TextureInstInfo>();
    EXPECT_TRUE(info.has_lod);
    EXPECT_TRUE(info.is_array);

    // An r128 descriptor is four registers: the handle's high half is empty.
    const IR::Block& r128 = Translate("image_load v[0:3], v[4:7], s[8:15] dmask:0xf unorm r128");
    const auto handles = TranslateHarness::Find(r128, Opcode::ImageHandle);
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_TRUE(handles[0]->Arg(1).IsEmpty());
    EXPECT_TRUE(
        TranslateHarness::Find(r128, Opcode::ImageRead)[0]->Flags<IR::TextureInstInfo>().is_r128);

    // dmask 0b0101: x and z from the two data registers, y and w are 0.0.
    const IR::Block& store = Translate("image_store v[0:1], v[4:7], s[8:15] dmask:0x5 unorm");
    const auto writes = TranslateHarness::Find(store, Opcode::ImageWrite);
    ASSERT_EQ(writes.size(), 1u);
    // The color is the fifth argument of the write.
    const IR::Inst* color = writes[0]->Arg(4).Inst();
    ASSERT_EQ(color->GetOpcode(), Opcode::CompositeConstructF32x4);
    // Each masked component is a bit cast of a register read, hence the three steps from the color
    // to the register. Component 2 comes from v1, not v2, because the registers are packed.
    EXPECT_EQ(color->Arg(0).Inst()->Arg(0).Inst()->Arg(0).VectorReg(), IR::VectorReg::V0);
    EXPECT_EQ(color->Arg(2).Inst()->Arg(0).Inst()->Arg(0).VectorReg(), IR::VectorReg::V1);
    EXPECT_EQ(color->Arg(1).F32(), 0.0f);
    EXPECT_EQ(color->Arg(3).F32(), 0.0f);
}

// The expected counts start from four address components. A compare value, a bias or an offset
// adds one each, so the bias and offset form needs 4 + 1 + 1 = 6, and derivatives add six, giving
// 10. The counts can exceed the registers named in the text: the first case names v4 and v5, yet
// v4 to v7 must be read.
TEST_F(VectorMemory, SampleFlagsAndAddressCountFollowTheModifiers) {
    struct Case {
        std::string text;
        u32 num_address;
        IR::TextureInstInfo flags;
    };
    // The pc is left at zero here and checked by itself in the loop, so that these values can be
    // compared with the raw flags.
    const auto flags = [](u32 depth, u32 bias, u32 offset, u32 derivatives, u32 lod_clamp) {
        IR::TextureInstInfo info{};
        info.is_depth = depth;
        info.has_bias = bias;
        info.has_offset = offset;
        info.has_derivatives = derivatives;
        info.has_lod_clamp = lod_clamp;
        return info;
    };
    const Case cases[] = {
        {"image_sample v[0:3], v[4:5], s[8:15], s[16:19] dmask:0xf", 4, flags(0, 0, 0, 0, 0)},
        {"image_sample_c v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf", 5, flags(1, 0, 0, 0, 0)},
        {"image_sample_b_o v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf", 6,
         flags(0, 1, 1, 0, 0)},
        {"image_sample_d v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf", 10,
         flags(0, 0, 0, 1, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const IR::Block& block = Translate(c.text);
        const auto samples = TranslateHarness::Find(block, Opcode::ImageSampleRaw);
        ASSERT_EQ(samples.size(), 1u);
        const IR::Inst& sample = *samples[0];
        // A copy, because its pc is cleared once checked; left in place, it would make the raw
        // comparison fail. The instruction is eight bytes long, hence 8.
        auto info = sample.Flags<IR::TextureInstInfo>();
        EXPECT_EQ(info.pc, 8u) << "the address after the instruction";
        info.pc = 0;
        EXPECT_EQ(info.raw, c.flags.raw);
        // Address components from V4 upwards, then 0.0 up to the thirteenth.
        std::vector<IR::Value> comps;
        // Arguments 2 to 4 are vectors of four components and argument 5 is a single one, together
        // 3 * 4 + 1 = 13 components.
        for (size_t arg = 2; arg < 5; ++arg) {
            const IR::Inst* vec = sample.Arg(arg).Inst();
            for (size_t i = 0; i < 4; ++i) {
                comps.push_back(vec->Arg(i));
            }
        }
        comps.push_back(sample.Arg(5));
        for (u32 k = 0; k < comps.size(); ++k) {
            // Component k must be a bit cast read of register V4 + k; for the derivative form the
            // last one is k = 9, register v13. Everything after the used components must be a
            // constant, so no stray register is read.
            if (k < c.num_address) {
                ASSERT_FALSE(comps[k].IsImmediate()) << k;
                EXPECT_EQ(comps[k].Inst()->Arg(0).Inst()->Arg(0).VectorReg(),
                          IR::VectorReg::V4 + static_cast<s32>(k));
            } else {
                ASSERT_TRUE(comps[k].IsImmediate()) << k;
                EXPECT_EQ(comps[k].F32(), 0.0f);
            }
        }
        // The sampler is the four registers from S16.
        const IR::Inst* sampler = sample.Arg(1).Inst();
        EXPECT_EQ(sampler->Arg(0).Inst()->Arg(0).ScalarReg(), IR::ScalarReg::S16);
    }
}

// A depth comparison gives one value, so the full mask must not lead to four extracts: component 0
// is extracted once and reused for the first three registers, and the fourth gets the constant.
TEST_F(VectorMemory, DepthSampleWritesTheCompareResultAndOneForAlpha) {
    const IR::Block& block =
        Translate("image_sample_c v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf");
    const auto extracts = TranslateHarness::Find(block, Opcode::CompositeExtractF32x4);
    ASSERT_EQ(extracts.size(), 1u);
    EXPECT_EQ(extracts[0]->Arg(1).U32(), 0u);
    const auto writes = TranslateHarness::Find(block, Opcode::SetVectorRegister);
    ASSERT_EQ(writes.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        // Going through the bit cast, all three writes must reach the very same extract
        // instruction, not equal copies of it.
        EXPECT_EQ(writes[i]->Arg(1).Inst()->Arg(0).Inst(), extracts[0]);
    }
    const IR::Inst* alpha = writes[3]->Arg(1).Inst();
    ASSERT_EQ(alpha->GetOpcode(), Opcode::BitCastU32F32);
    EXPECT_EQ(alpha->Arg(0).F32(), 1.0f);
}

// Mask 0xa has bits 1 and 3 set, so components 1 and 3 are extracted and land in v0 and v1, packed
// as for image loads.
TEST_F(VectorMemory, QueriesWriteOnlyTheirMaskedResults) {
    // Height and mip count; asking for the mip count asks for mips.
    const IR::Block& height = Translate("image_get_resinfo v[0:1], v4, s[8:15] dmask:0xa");
    auto queries = TranslateHarness::Find(height, Opcode::ImageQueryDimensions);
    ASSERT_EQ(queries.size(), 1u);
    // The third argument tells whether mips are asked for and follows mask bit 3: true for 0xa,
    // false for 0x7 further down. The second argument is the mip level, read from v4.
    EXPECT_TRUE(queries[0]->Arg(2).U1());
    EXPECT_EQ(queries[0]->Arg(1).Inst()->Arg(0).VectorReg(), IR::VectorReg::V4);
    const auto height_extracts = TranslateHarness::Find(height, Opcode::CompositeExtractU32x4);
    ASSERT_EQ(height_extracts.size(), 2u);
    EXPECT_EQ(height_extracts[0]->Arg(1).U32(), 1u);
    EXPECT_EQ(height_extracts[1]->Arg(1).U32(), 3u);
    EXPECT_EQ(TranslateHarness::WrittenVgprs(height), (std::vector<std::string>{"VGPR0", "VGPR1"}));

    const IR::Block& size = Translate("image_get_resinfo v[0:2], v4, s[8:15] dmask:0x7");
    queries = TranslateHarness::Find(size, Opcode::ImageQueryDimensions);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_FALSE(queries[0]->Arg(2).U1());
    EXPECT_EQ(TranslateHarness::WrittenVgprs(size),
              (std::vector<std::string>{"VGPR0", "VGPR1", "VGPR2"}));

    // Only the level and the level of detail exist.
    const IR::Block& lod = Translate("image_get_lod v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf");
    ASSERT_EQ(TranslateHarness::Find(lod, Opcode::ImageQueryLod).size(), 1u);
    // The mask 0xf asks for four results, but v2 and v3 must not be written.
    EXPECT_EQ(TranslateHarness::WrittenVgprs(lod), (std::vector<std::string>{"VGPR0", "VGPR1"}));
}

// For a gather the mask names the component to fetch instead of the registers to write: 0x4 has
// bit 2 set, so gather_comp is 2, while all four registers receive a texel.
TEST_F(VectorMemory, GatherReturnsFourTexelsOfTheMaskedComponent) {
    const IR::Block& block = Translate("image_gather4 v[0:3], v[4:5], s[8:15], s[16:19] dmask:0x4");
    const auto samples = TranslateHarness::Find(block, Opcode::ImageSampleRaw);
    ASSERT_EQ(samples.size(), 1u);
    const auto info = samples[0]->Flags<IR::TextureInstInfo>();
    EXPECT_TRUE(info.is_gather);
    EXPECT_EQ(info.gather_comp, 2u);
    EXPECT_EQ(TranslateHarness::WrittenVgprs(block),
              (std::vector<std::string>{"VGPR0", "VGPR1", "VGPR2", "VGPR3"}));

    // A depth-compare gather keeps all four compare results.
    const IR::Block& depth =
        Translate("image_gather4_c_lz v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1");
    // This differs from a depth-compare sample, where a single extract is repeated; here each
    // texel has a result of its own.
    EXPECT_EQ(TranslateHarness::Find(depth, Opcode::CompositeExtractF32x4).size(), 4u);
}

// Goes through add, exchange, compare-exchange and float maximum, which differ in whether flags
// are carried, how many data registers are read and which type the operands have.
TEST_F(VectorMemory, ImageAtomicsCarryFlagsAndTypes) {
    const IR::Block& no_return =
        Translate("image_atomic_add v0, v[4:7], s[8:15] dmask:0x1 unorm da");
    const auto adds = TranslateHarness::Find(no_return, Opcode::ImageAtomicIAdd32);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_TRUE(adds[0]->Flags<IR::TextureInstInfo>().is_array);
    // Without glc the old value is dropped, although the atomic itself must still be there.
    EXPECT_TRUE(TranslateHarness::WrittenVgprs(no_return).empty());

    const IR::Block& add = Translate("image_atomic_add v0, v[4:7], s[8:15] dmask:0x1 unorm glc da");
    EXPECT_EQ(TranslateHarness::WrittenVgprs(add), (std::vector<std::string>{"VGPR0"}));

    // The exchange carries no flags, not even the array bit.
    const IR::Block& swap =
        Translate("image_atomic_swap v0, v[4:7], s[8:15] dmask:0x1 unorm glc da");
    const auto swaps = TranslateHarness::Find(swap, Opcode::ImageAtomicExchange32);
    ASSERT_EQ(swaps.size(), 1u);
    EXPECT_EQ(swaps[0]->Flags<u32>(), 0u);

    const IR::Block& cmpswap =
        Translate("image_atomic_cmpswap v[0:1], v[4:7], s[8:15] dmask:0x3 unorm glc");
    const auto exchanges = TranslateHarness::Find(cmpswap, Opcode::ImageAtomicCmpSwap32);
    ASSERT_EQ(exchanges.size(), 1u);
    // As with buffers, the new value comes from the first data register and the compared one from
    // the next.
    EXPECT_EQ(exchanges[0]->Arg(2).Inst()->Arg(0).VectorReg(), IR::VectorReg::V0);
    EXPECT_EQ(exchanges[0]->Arg(3).Inst()->Arg(0).VectorReg(), IR::VectorReg::V1);

    // A float maximum compares floats and returns the old value as one.
    const IR::Block& fmax = Translate("image_atomic_fmax v0, v[4:7], s[8:15] dmask:0x1 unorm glc");
    const auto maxes = TranslateHarness::Find(fmax, Opcode::ImageAtomicFMax32);
    ASSERT_EQ(maxes.size(), 1u);
    // The operand type matters because the register bits have to be read as a float to be compared
    // as one. The old value is a float too, so it is bit cast back before the write.
    EXPECT_EQ(maxes[0]->Arg(2).Type(), IR::Type::F32);
    const auto writes = TranslateHarness::Find(fmax, Opcode::SetVectorRegister);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]->Arg(1).Inst()->GetOpcode(), Opcode::BitCastU32F32);
}

// Opcodes without a translation are reported and mark the translation failed, leaving the block
// empty; the translation goes on.
TEST_F(VectorMemory, UnhandledOpcodesMarkTheTranslationFailed) {
    const std::string texts[] = {
        "buffer_atomic_sub v1, v0, s[4:7], 0 offen",
        "image_atomic_sub v0, v[4:7], s[8:15] dmask:0x1 unorm glc",
        "image_sample_cl v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // The flag stays set once a translation has failed. Without this reset the second and
        // third instruction would pass on the failure left by the first.
        harness.info.translation_failed = false;
        const IR::Block& block = Translate(text);
        EXPECT_TRUE(block.empty());
        EXPECT_TRUE(harness.info.translation_failed);
    }
}

// The trap registers lie beyond the scalar registers that the IR can name, so reading a descriptor
// or sampler from them must stop on the register arithmetic check. Buffer and sampler are tried
// separately, as each has its own register reads.
TEST_F(VectorMemory, RefusesResourcesPastTheScalarRegisters) {
    const GcnInst buffer =
        ListingInst("vector_memory", "buffer_load_dword v1, v0, ttmp[0:3], 0 offen");
    // A death test runs its statement in a child process, so the harness of this process is
    // unchanged and the same instruction can be translated again below.
    EXPECT_DEATH(harness.Translate(buffer), Literal("Overflow on register arithmetic"));
    const GcnInst sampler =
        ListingInst("vector_memory", "image_sample v[0:3], v[4:5], s[8:15], ttmp[0:3] dmask:0xf");
    EXPECT_DEATH(harness.Translate(sampler), Literal("Overflow on register arithmetic"));
    // Set only after the death checks, which need the failed assertion to end the process. From
    // here on it throws instead, and the fixture's destructor restores the flag.
    kel::assert_throws = true;
    EXPECT_THROW(harness.Translate(buffer), std::runtime_error);
}

TEST_F(VectorMemory, GatherMasksMustNameOneComponent) {
    // Not const, because a valid mask is assembled first and then overwritten in the decoded
    // record.
    GcnInst two_bits =
        ListingInst("vector_memory", "image_gather4 v[0:3], v[4:5], s[8:15], s[16:19] dmask:0x4");
    // The assembler refuses such a mask, which the hardware would still be handed.
    two_bits.control.mimg.dmask = 0b0011;
    EXPECT_DEATH(harness.Translate(two_bits), Literal("Unexpected bits in gather dmask"));

    // The mask 0x2 names just one component and so passes as a gather mask, but a depth comparison
    // has only the first component to gather, so this must stop on an assertion as well.
    const GcnInst depth_green =
        ListingInst("vector_memory", "image_gather4_c v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x2");
    EXPECT_DEATH(harness.Translate(depth_green), Literal("Assertion Failed!"));
}

} // namespace
