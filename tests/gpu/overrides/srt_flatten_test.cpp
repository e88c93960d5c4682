#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/singleton.h"
#include "core/signal_dispatch.h"
#include "gpu/overrides/srt_code_pool.h"
#include "gpu/srt_walker_capture.h"
#include "srt_fixture.h"
#include "srt_host_provider.h"

namespace Shader::IR::Test {
namespace {

// A guest table: word i holds a value that tells its index apart from every other. Its storage
// is announced as guest memory and moves with the vector.
std::vector<u32> MakeTable(size_t words, u32 salt) {
    std::vector<u32> table(words);
    for (size_t i = 0; i < words; ++i) {
        table[i] = static_cast<u32>(i) * 2654435761U ^ salt;
    }
    AnnounceGuest(table);
    return table;
}

std::string ExpandOperands(std::string text) {
    static const std::pair<const char*, const char*> operands[] = {
        {"X", "44 8B 56 20"}, {"Y", "44 8B 56 24"}, {"Z", "44 8B 56 28"}, {"W", "44 8B 56 2C"}};
    for (const auto& [name, bytes] : operands) {
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
            text.replace(at, 1, bytes);
        }
    }
    return text;
}

struct TemplateCase {
    const char* name;
    std::function<Value(SrtTest&, Value x, Value y, Value z, Value w)> offset;
    const char* code; // X, Y, Z, W stand for loading user-data words 8 to 11
};

Value Bin(SrtTest& t, Opcode op, Value a, Value b) {
    return Value{t.Op(op, {a, b})};
}

Value Bfe(SrtTest& t, Value v, Value o, Value n) {
    return Value{t.Op(Opcode::BitFieldUExtract, {v, o, n})};
}

const TemplateCase template_cases[] = {
    {"AddImm", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::IAdd32, x, Imm32(4)); }, "X 41 83 C2 04"},
    {"AddAllOnes", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::IAdd32, x, Imm32(0xFFFFFFFF)); }, "X 41 83 C2 FF"},
    {"AddWide", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::IAdd32, x, Imm32(0x80)); }, "X 41 81 C2 80 00 00 00"},
    {"AddImmFirst", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::IAdd32, Imm32(4), x); }, "X 41 83 C2 04"},
    {"AddBoth", [](SrtTest& t, Value x, Value y, Value, Value) { return Bin(t, Opcode::IAdd32, x, y); }, "X 41 52 Y 44 03 14 24 48 83 C4 08"},
    {"SubImm", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::ISub32, x, Imm32(3)); }, "X 41 83 EA 03"},
    {"SubFromImm", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::ISub32, Imm32(50), x); }, "X 41 F7 DA 41 83 C2 32"},
    {"SubBoth", [](SrtTest& t, Value x, Value y, Value, Value) { return Bin(t, Opcode::ISub32, x, y); }, "X 41 52 Y 41 F7 DA 44 03 14 24 48 83 C4 08"},
    {"MulImm", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::IMul32, x, Imm32(3)); }, "X 45 6B D2 03"},
    {"MulWide", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::IMul32, x, Imm32(1000)); }, "X 45 69 D2 E8 03 00 00"},
    {"MulBoth", [](SrtTest& t, Value x, Value y, Value, Value) { return Bin(t, Opcode::IMul32, x, y); }, "X 41 52 Y 44 0F AF 14 24 48 83 C4 08"},
    {"ShlOne", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::ShiftLeftLogical32, x, Imm32(1)); }, "X 41 D1 E2"},
    {"ShlImm", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::ShiftLeftLogical32, x, Imm32(3)); }, "X 41 C1 E2 03"},
    {"ShlOfImm", [](SrtTest& t, Value, Value y, Value, Value) { return Bin(t, Opcode::ShiftLeftLogical32, Imm32(4), y); }, "Y 44 89 D1 41 BA 04 00 00 00 41 D3 E2"},
    {"ShlBoth", [](SrtTest& t, Value x, Value y, Value, Value) { return Bin(t, Opcode::ShiftLeftLogical32, x, y); }, "Y 41 52 X 59 41 D3 E2"},
    {"ShrOne", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::ShiftRightLogical32, x, Imm32(1)); }, "X 41 D1 EA"},
    {"ShrImm", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::ShiftRightLogical32, x, Imm32(2)); }, "X 41 C1 EA 02"},
    {"ShrOfImm", [](SrtTest& t, Value, Value y, Value, Value) { return Bin(t, Opcode::ShiftRightLogical32, Imm32(4000), y); }, "Y 44 89 D1 41 BA A0 0F 00 00 41 D3 EA"},
    {"ShrBoth", [](SrtTest& t, Value x, Value y, Value, Value) { return Bin(t, Opcode::ShiftRightLogical32, x, y); }, "Y 41 52 X 59 41 D3 EA"},
    {"AndImm", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::BitwiseAnd32, x, Imm32(0x7F)); }, "X 41 83 E2 7F"},
    {"AndWide", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::BitwiseAnd32, Imm32(0xFF), x); }, "X 41 81 E2 FF 00 00 00"},
    {"AndBoth", [](SrtTest& t, Value x, Value y, Value, Value) { return Bin(t, Opcode::BitwiseAnd32, x, y); }, "X 41 52 Y 44 23 14 24 48 83 C4 08"},
    {"OrImm", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::BitwiseOr32, x, Imm32(2)); }, "X 41 83 CA 02"},
    {"OrBoth", [](SrtTest& t, Value x, Value y, Value, Value) { return Bin(t, Opcode::BitwiseOr32, x, y); }, "X 41 52 Y 44 0B 14 24 48 83 C4 08"},
    {"XorImm", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::BitwiseXor32, x, Imm32(2)); }, "X 41 83 F2 02"},
    {"XorBoth", [](SrtTest& t, Value x, Value y, Value, Value) { return Bin(t, Opcode::BitwiseXor32, x, y); }, "X 41 52 Y 44 33 14 24 48 83 C4 08"},
    {"Not", [](SrtTest& t, Value x, Value, Value, Value) { return Value{t.Op(Opcode::BitwiseNot32, {x})}; }, "X 41 F7 D2"},
    {"MinImm", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::UMin32, x, Imm32(7)); }, "X B9 07 00 00 00 41 39 CA 44 0F 47 D1"},
    {"MinBoth", [](SrtTest& t, Value x, Value y, Value, Value) { return Bin(t, Opcode::UMin32, x, y); }, "X 41 52 Y 44 3B 14 24 44 0F 47 14 24 48 83 C4 08"},
    {"MaxImm", [](SrtTest& t, Value x, Value, Value, Value) { return Bin(t, Opcode::UMax32, Imm32(7), x); }, "X B9 07 00 00 00 41 39 CA 44 0F 42 D1"},
    {"MaxBoth", [](SrtTest& t, Value x, Value y, Value, Value) { return Bin(t, Opcode::UMax32, x, y); }, "X 41 52 Y 44 3B 14 24 44 0F 42 14 24 48 83 C4 08"},
    {"ExtractOneShift", [](SrtTest& t, Value x, Value, Value, Value) { return Bfe(t, x, Imm32(1), Imm32(3)); }, "X 41 D1 EA 41 83 E2 07"},
    {"ExtractCount0", [](SrtTest& t, Value x, Value, Value, Value) { return Bfe(t, x, Imm32(0), Imm32(0)); }, "X 41 C1 EA 00 41 83 E2 00"},
    {"ExtractCount1", [](SrtTest& t, Value x, Value, Value, Value) { return Bfe(t, x, Imm32(2), Imm32(1)); }, "X 41 C1 EA 02 41 83 E2 01"},
    {"ExtractCount31", [](SrtTest& t, Value x, Value, Value, Value) { return Bfe(t, x, Imm32(0), Imm32(31)); }, "X 41 C1 EA 00 41 81 E2 FF FF FF 7F"},
    // A 32-bit field keeps every bit.
    {"ExtractCount32", [](SrtTest& t, Value x, Value, Value, Value) { return Bfe(t, x, Imm32(0), Imm32(32)); }, "X 41 C1 EA 00 41 83 E2 FF"},
    {"ExtractComputedOffset", [](SrtTest& t, Value x, Value y, Value, Value) { return Bfe(t, x, y, Imm32(3)); }, "X 41 52 Y 44 89 D1 D3 2C 24 41 5A 41 83 E2 07"},
    {"ExtractComputedCount", [](SrtTest& t, Value x, Value y, Value, Value) { return Bfe(t, x, Imm32(0), y); }, "X 41 C1 EA 00 41 52 Y 44 89 D1 BA 01 00 00 00 48 D3 E2 48 FF CA 21 14 24 41 5A"},
    {"ExtractComputedCount31", [](SrtTest& t, Value x, Value, Value, Value w) { return Bfe(t, x, Imm32(0), w); }, "X 41 C1 EA 00 41 52 W 44 89 D1 BA 01 00 00 00 48 D3 E2 48 FF CA 21 14 24 41 5A"},
    {"ExtractComputedCount32", [](SrtTest& t, Value x, Value, Value z, Value) { return Bfe(t, x, Imm32(0), z); }, "X 41 C1 EA 00 41 52 Z 44 89 D1 BA 01 00 00 00 48 D3 E2 48 FF CA 21 14 24 41 5A"},
    {"ExtractOfImm", [](SrtTest& t, Value x, Value, Value, Value) { return Bfe(t, Imm32(0x50), x, Imm32(4)); }, "41 BA 50 00 00 00 41 52 X 44 89 D1 D3 2C 24 41 5A 41 83 E2 0F"},
};

void PrintTo(const TemplateCase& template_case, std::ostream* os) {
    *os << template_case.name;
}

class WalkerTemplate : public SrtTest, public ::testing::WithParamInterface<TemplateCase> {};

// One table in user data 4 and 5 and one read at a computed offset: the walker is the pointer
// level around exactly the offset code of the operation, and it reads what the IR says.
TEST_P(WalkerTemplate, GeneratesTheTemplateBytesAndReadsWhatTheIrComputes) {
    const std::vector<u32> table = MakeTable(65536, 0x5A5A);
    PointTo(4, table.data());
    user_data[8] = 37;
    user_data[9] = 3;
    user_data[10] = 32;
    user_data[11] = 31;
    const Value offset = GetParam().offset(*this, Ud(8), Ud(9), Ud(10), Ud(11));
    Inst* const read = Read(Root(4), offset);
    const u32 expected_offset = Eval(offset);
    const bool inside = expected_offset < table.size();
    const u32 expected = inside ? Eval(Value{read}) : 0;
    Flatten();

    // The read at a computed offset is checked on its own, and a refused check skips to the
    // level's pop, 8 bytes on.
    EXPECT_EQ(Walker(), Concat({Hex("57 48 8B 7F 10 49 BA FF FF FF FF FF FF 00 00 4C 21 D7"),
                                Hex(ExpandOperands(GetParam().code)), Hex("41 C1 E2 02 45 89 D2"),
                                CheckCall("4A 8D 04 17", 4, 8),
                                Hex("46 8B 14 17 44 89 56 40 5F C3")}));
    EXPECT_EQ(Slot(read), 16);
    ASSERT_EQ(info.srt_info.flattened_bufsize_dw, 17u);
    // An offset past the table's end is outside guest memory: the walk fails and reads nothing.
    EXPECT_EQ(info.RefreshFlatBuf(), inside);
    EXPECT_EQ(info.flattened_ud_buf[16], expected);
    if (inside) {
        EXPECT_EQ(info.flattened_ud_buf[16], table[expected_offset]);
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, WalkerTemplate, ::testing::ValuesIn(template_cases),
                         [](const auto& info) { return std::string{info.param.name}; });

class FlattenTest : public SrtTest {};

// Offsets 2 and 0 read in that order: offset 0 takes the first slot; the same dword read again
// through a separately built address shares its slot.
TEST_F(FlattenTest, ImmediateReadsTakeSlotsInOffsetOrderAndDuplicatesShareOne) {
    const std::vector<u32> table = MakeTable(64, 1);
    PointTo(4, table.data());
    Inst* const second = Read(Root(4), Imm32(2));
    Inst* const first = Read(Root(4), Imm32(0));
    Inst* const again = Read(Root(4), Imm32(2));
    Flatten();

    EXPECT_EQ(Slot(first), 16);
    EXPECT_EQ(Slot(second), 17);
    EXPECT_EQ(Slot(again), 17);
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 18u);
    // One check covers the table's first 12 bytes; refused, it skips the 15 bytes of reads.
    EXPECT_EQ(Walker(), Concat({Hex("57 48 8B 7F 10 49 BA FF FF FF FF FF FF 00 00 4C 21 D7"),
                                CheckCall("48 8D 07", 12, 15),
                                Hex("44 8B 17 44 89 56 40 44 8B 57 08 44 89 56 44 5F C3")}));
    ASSERT_EQ(info.flattened_ud_buf.size(), 18u);
    EXPECT_EQ(info.flattened_ud_buf[4], user_data[4]);
    EXPECT_EQ(info.flattened_ud_buf[16], table[0]);
    EXPECT_EQ(info.flattened_ud_buf[17], table[2]);
    EXPECT_EQ(info.srt_info.capture_schema, 1u);
}

TEST_F(FlattenTest, ShaderWithoutTableReadsGetsNoWalker) {
    Op(Opcode::IAdd32, {Ud(0), Ud(1)});
    Flatten();
    EXPECT_EQ(info.srt_info.walker_func, nullptr);
    EXPECT_EQ(info.srt_info.capture_walker_func, nullptr);
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 16u);
    EXPECT_EQ(info.flattened_ud_buf.size(), 16u);
}

// Computed offsets come after immediate ones whatever the shader's order; a computed offset may
// use a read emitted before it; root 0 loads with the short form.
TEST_F(FlattenTest, ComputedOffsetsFollowImmediatesAndMayUseEarlierReads) {
    const std::vector<u32> table = MakeTable(256, 2);
    std::vector<u32> index_table(16, 0);
    AnnounceGuest(index_table);
    index_table[3] = 9;
    PointTo(0, index_table.data());
    PointTo(4, table.data());
    Inst* const index = Read(Root(0), Imm32(3));
    Inst* const computed = Read(Root(4), Value{Op(Opcode::IAdd32, {Value{index}, Imm32(1)})});
    Inst* const fixed = Read(Root(4), Imm32(5));
    const auto expected = EvalReads();
    Flatten();

    EXPECT_EQ(Slot(index), 16);
    EXPECT_EQ(Slot(fixed), 17);
    EXPECT_EQ(Slot(computed), 18);
    const std::vector<u8> walker = Walker();
    EXPECT_EQ(std::vector<u8>(walker.begin(), walker.begin() + 4), Hex("57 48 8B 3F"));
    EXPECT_EQ(info.flattened_ud_buf[18], expected.at(computed));
    EXPECT_EQ(info.flattened_ud_buf[18], table[10]);
    EXPECT_EQ(info.flattened_ud_buf[17], table[5]);
}

// The address (pointer + 0x40 bytes) with the carry on its high half reads from the pointer
// itself, 16 dwords further on.
TEST_F(FlattenTest, AddressAddIsFoldedIntoTheOffset) {
    const std::vector<u32> table = MakeTable(64, 3);
    PointTo(4, table.data());
    const Value lo_source = Ud(4);
    const Value lo = Value{Op(Opcode::IAdd32, {lo_source, Imm32(0x40)})};
    const Value carry_cond = Value{Op(Opcode::ULessThan32, {lo, lo_source})};
    const Value carry = Value{Op(Opcode::SelectU32, {carry_cond, Imm32(1), Imm32(0)})};
    const Value hi = Value{Op(Opcode::IAdd32, {Ud(5), carry})};
    const Value address = Value{Op(Opcode::CompositeConstructU32x2, {lo, hi})};
    Inst* const read = Read(address, Imm32(2));
    Inst* const computed = Read(address, Ud(8));
    user_data[8] = 1;
    Flatten();

    EXPECT_EQ(read->Arg(1), Imm32(0x12));
    EXPECT_EQ(info.flattened_ud_buf[Slot(read)], table[0x12]);
    EXPECT_EQ(info.flattened_ud_buf[Slot(computed)], table[0x11]);
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 18u);
}

TEST_F(FlattenTest, AddressFromAVectorRegisterIsNotFlattened) {
    const Value lo = Value{Op(Opcode::ReadFirstLane, {Ud(4)})};
    Inst* const read = Read(Value{Op(Opcode::CompositeConstructU32x2, {lo, Ud(5)})}, Imm32(0));
    Flatten();
    EXPECT_EQ(Slot(read), 0);
    EXPECT_EQ(info.srt_info.walker_func, nullptr);
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 16u);
}

// Three levels of tables, reads of every kind at each, slots past 31 and a wide displacement:
// the plain walker, run by the pass, and the capture walker fill the flat buffer with what the
// IR reads.
TEST_F(FlattenTest, NestedTablesFillTheFlatBufferAsTheIrReadsThem) {
    std::vector<u32> leaf = MakeTable(128, 4);
    std::vector<u32> middle = MakeTable(64, 5);
    std::vector<u32> top = MakeTable(64, 6);
    const auto link = [](std::vector<u32>& table, u32 at, const std::vector<u32>& target) {
        const u64 address = reinterpret_cast<u64>(target.data());
        table[at] = static_cast<u32>(address);
        // Bits above 48 (a descriptor's stride) are not part of the address.
        table[at + 1] = static_cast<u32>(address >> 32) | 0x00120000U;
    };
    link(top, 6, middle);
    link(middle, 2, leaf);
    top[1] = 7;
    PointTo(2, top.data());
    user_data[9] = 32;

    const Value root = Root(2);
    std::vector<Inst*> reads;
    for (u32 i = 0; i < 20; ++i) {
        reads.push_back(Read(root, Imm32(i < 6 ? i : i + 2)));
    }
    const Value mid = Nested(root, 6);
    reads.push_back(Read(mid, Imm32(40)));
    reads.push_back(Read(mid, Imm32(0)));
    const Value leaf_address = Nested(mid, 2);
    const Value top_word = Value{reads[1]};
    for (const u32 count : {0U, 1U, 31U}) {
        reads.push_back(Read(leaf_address, Value{Op(Opcode::BitFieldUExtract,
                                                    {top_word, Imm32(0), Imm32(count)})}));
    }
    reads.push_back(Read(leaf_address,
                         Value{Op(Opcode::BitFieldUExtract, {top_word, Imm32(0), Ud(9)})}));
    reads.push_back(Read(leaf_address, Value{Op(Opcode::IAdd32, {Ud(9), Imm32(90)})}));
    const auto expected = EvalReads();
    Flatten();

    const auto& flat = info.flattened_ud_buf;
    for (Inst* const read : reads) {
        ASSERT_NE(Slot(read), 0) << Dump();
        EXPECT_EQ(flat.at(Slot(read)), expected.at(read)) << "slot " << Slot(read);
    }
    EXPECT_EQ(flat.at(Slot(reads[20])), middle[40]);
    EXPECT_EQ(flat.at(Slot(reads.back())), leaf[122]);
    const std::vector<u8> walker = Walker();
    const auto contains = [&](std::string_view hex) {
        const std::vector<u8> needle = Hex(hex);
        return std::search(walker.begin(), walker.end(), needle.begin(), needle.end()) !=
               walker.end();
    };
    EXPECT_TRUE(contains("44 89 96 80 00 00 00")); // slot 32
    EXPECT_TRUE(contains("44 8B 97 A0 00 00 00")); // dword 40 of a table

    // The capture walker performs the same reads through the call-out, with one relocation per
    // load below the roots.
    const auto& srt = info.srt_info;
    ASSERT_NE(srt.capture_walker_func, nullptr);
    const std::vector<u8> capture = Walker(true);
    size_t loads = 0;
    for (const Inst& inst : block->Instructions()) {
        loads += inst.GetOpcode() == Opcode::ReadConst && Slot(&inst) != 0 ? 1 : 0;
    }
    EXPECT_EQ(srt.capture_relocations.size(), loads + 2);
    for (const u32 at : srt.capture_relocations) {
        ASSERT_GE(at, 2u);
        EXPECT_EQ(capture[at - 2], 0x48);
        EXPECT_EQ(capture[at - 1], 0xB8);
    }
    kel::g4::HostProvider provider;
    const kel::g4::SrtCaptureResult captured =
        kel::g4::CaptureSrtSnapshot(srt, user_data, provider, {});
    EXPECT_EQ(captured.proof.coverage, kel::g4::SrtCoverage::Complete);
    EXPECT_EQ(captured.flattened, flat);
    EXPECT_EQ(captured.reads.size(), srt.capture_relocations.size());
}

// Roots go in register order, so a read whose offset needs a read of a later root has none
// yet: both walkers leave it out alike and agree on every slot.
TEST_F(FlattenTest, OffsetFromAReadEmittedLaterIsSkippedInBothWalkers) {
    const std::vector<u32> table = MakeTable(64, 7);
    std::vector<u32> late = MakeTable(16, 8);
    late[0] = 3;
    PointTo(2, table.data());
    PointTo(6, late.data());
    Inst* const skipped = Read(Root(2), Value{Read(Root(6), Imm32(0))});
    Inst* const kept = Read(Root(2), Imm32(1));
    testing::internal::CaptureStderr();
    Flatten();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to compute offset for SRT walker"), std::string::npos) << log;
    EXPECT_EQ(Slot(skipped), 0);
    EXPECT_EQ(Slot(kept), 16);
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 18u);
    EXPECT_EQ(info.flattened_ud_buf[16], table[1]);
    EXPECT_EQ(info.flattened_ud_buf[17], 3u);
}

// Two shaders with the same tables share one copy of each walker.
TEST_F(FlattenTest, IdenticalWalkersAreStoredOnce) {
    const std::vector<u32> table = MakeTable(64, 9);
    PointTo(4, table.data());
    Read(Root(4), Imm32(11));
    Flatten();
    const auto first = info.srt_info;

    std::array<u32, 16> other_data{};
    other_data[4] = user_data[4];
    other_data[5] = user_data[5];
    Info other{HwStage::Compute, SwStage::Compute, ShaderParams{other_data, code, 0x99}};
    Program other_program{other};
    Block* const other_block = NewBlock();
    other_program.blocks.push_back(other_block);
    const auto add = [&](Opcode op, std::initializer_list<Value> args) {
        return Value{&*other_block->PrependNewInst(other_block->end(), op, args)};
    };
    const Value base = add(Opcode::CompositeConstructU32x2,
                           {add(Opcode::GetUserData, {Value{ScalarReg::S4}}),
                            add(Opcode::GetUserData, {Value{ScalarReg::S5}})});
    add(Opcode::ReadConst, {base, Imm32(11)});
    other_program.post_order_blocks = PostOrder(other_block);
    Optimization::FlattenExtendedUserdataPass(other_program);
    EXPECT_EQ(other.srt_info.walker_func, first.walker_func);
    EXPECT_EQ(other.srt_info.capture_walker_func, first.capture_walker_func);
}

// Constant-buffer reads: one marked as a descriptor dword is read through the buffer's base
// address (its stride bits dropped); an unmarked one that an offset depends on is read too, so
// that the walker can compute that offset.
TEST_F(FlattenTest, ConstantBufferReadsAreWalkedThroughTheBufferBase) {
    std::vector<u32> constants = MakeTable(64, 11);
    constants[5] = 12;
    std::vector<u32> table = MakeTable(64, 12);
    const u64 base = reinterpret_cast<u64>(constants.data());
    user_data[0] = static_cast<u32>(base);
    user_data[1] = static_cast<u32>(base >> 32) | (16U << 16);
    user_data[2] = 64 * 4;
    PointTo(4, table.data());
    const Value descriptor =
        Value{Op(Opcode::CompositeConstructU32x4, {Ud(0), Ud(1), Ud(2), Ud(3)})};
    BufferInstInfo marked{};
    marked.sharp_source = 1;
    Inst* const sharp_dword = Op(Opcode::ReadConstBuffer, {descriptor, Imm32(7)},
                                 static_cast<u32>(marked.raw));
    Inst* const index = Op(Opcode::ReadConstBuffer, {descriptor, Imm32(5)});
    Inst* const indexed = Read(Root(4), Value{index});
    Flatten();

    EXPECT_EQ(info.flattened_ud_buf.at(Slot(sharp_dword)), constants[7]);
    EXPECT_EQ(info.flattened_ud_buf.at(Slot(index)), 12u);
    EXPECT_EQ(info.flattened_ud_buf.at(Slot(indexed)), table[12]);
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 19u);
}

// Shaders flattened on several threads at once, each with its own pools: every one gets a
// walker that reads its own offsets, whether it shares the code of another or not.
TEST(FlattenThreads, ConcurrentPassesEachGetWorkingWalkers) {
    const std::vector<u32> table = MakeTable(4096, 13);
    const u64 address = reinterpret_cast<u64>(table.data());
    std::atomic<int> wrong{0};
    const auto translate = [&](u32 seed) {
        Common::ObjectPool<Inst> insts{64};
        Common::ObjectPool<Block> blocks{4};
        for (u32 round = 0; round < 40; ++round) {
            std::array<u32, 16> user_data{};
            user_data[2] = static_cast<u32>(address);
            user_data[3] = static_cast<u32>(address >> 32);
            const std::array<u32, 1> code{};
            Info info{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, code, seed}};
            Program program{info};
            Block* const block = blocks.Create(insts);
            program.blocks.push_back(block);
            const auto add = [&](Opcode op, std::initializer_list<Value> args) {
                return &*block->PrependNewInst(block->end(), op, args);
            };
            const Value base = Value{add(Opcode::CompositeConstructU32x2,
                                         {Value{add(Opcode::GetUserData, {Value{ScalarReg::S2}})},
                                          Value{add(Opcode::GetUserData, {Value{ScalarReg::S3}})}})};
            const u32 offset = (seed * 131 + round % 8) % 4096;
            Inst* const read = add(Opcode::ReadConst, {base, Imm32(offset)});
            program.post_order_blocks = PostOrder(block);
            Optimization::FlattenExtendedUserdataPass(program);
            if (info.flattened_ud_buf.at(SrtTest::Slot(read)) != table[offset]) {
                ++wrong;
            }
        }
    };
    // The memory bridge exists before translation threads start, as the library's start makes
    // it: its first use must not race another.
    Common::Singleton<Core::MemoryManager>::Instance();
    std::vector<std::thread> threads;
    for (u32 seed = 1; seed <= 4; ++seed) {
        threads.emplace_back(translate, seed);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// The permissions of the mapping that holds an address, as /proc lists them ("r-xs").
std::string MappingPermissions(const void* address) {
    std::ifstream maps{"/proc/self/maps"};
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields{line};
        uintptr_t begin = 0;
        uintptr_t end = 0;
        char dash = 0;
        std::string permissions;
        fields >> std::hex >> begin >> dash >> end >> permissions;
        if (at >= begin && at < end) {
            return permissions;
        }
    }
    return "";
}

TEST_F(FlattenTest, WalkerCodeIsNeverWritableWhereItRuns) {
    const std::vector<u32> table = MakeTable(16, 14);
    PointTo(4, table.data());
    Read(Root(4), Imm32(3));
    Flatten();
    for (const auto walker : {info.srt_info.walker_func, info.srt_info.capture_walker_func}) {
        const std::string permissions = MappingPermissions(reinterpret_cast<const void*>(walker));
        ASSERT_EQ(permissions.size(), 4u);
        EXPECT_EQ(permissions.substr(0, 3), "r-x");
    }
}

// Set by a guest-memory fault handler ahead of the walker's own: whether it found the
// flattening lock free, so that it could never wait behind the translation that faulted.
std::atomic<int> g_faults_seen{0};
std::atomic<int> g_faults_with_lock_held{0};

bool GuestHandlerProbe(void*, void*) {
    ++g_faults_seen;
    if (Srt::g_srt_mutex.try_lock()) {
        Srt::g_srt_mutex.unlock();
    } else {
        ++g_faults_with_lock_held;
    }
    return false;
}

// A guest table whose page the guest took every access from: the bridge says it is guest
// memory, so the walker reads it, and every load from it faults, reads zero and fails the walk.
// The process goes on, and the shared walker code stays as generated, so a later run reads the
// table once it is there. The fault reaches the handlers ahead of the walker's with no
// translation lock held.
TEST_F(FlattenTest, FaultingLoadFailsThatRunOnly) {
    Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(
        GuestHandlerProbe, Core::SignalDispatch::PageManagerPriority);
    g_faults_seen = 0;
    g_faults_with_lock_held = 0;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* const memory = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    AnnounceGuest(memory, page);
    auto* const table = static_cast<u32*>(memory);
    std::vector<u32> leaf = MakeTable(8, 10);
    PointTo(4, table);
    Inst* const first = Read(Root(4), Imm32(0));
    Inst* const second = Read(Root(4), Imm32(1));
    Inst* const nested = Read(Nested(Root(4), 2), Imm32(5));
    Flatten();
    EXPECT_FALSE(info.RefreshFlatBuf());
    const auto& flat = info.flattened_ud_buf;
    ASSERT_EQ(info.srt_info.flattened_bufsize_dw, 21u);
    EXPECT_EQ(flat[Slot(first)], 0u);
    EXPECT_EQ(flat[Slot(second)], 0u);
    EXPECT_EQ(flat[Slot(nested)], 0u);
    EXPECT_GE(g_faults_seen.load(), 3);
    EXPECT_EQ(g_faults_with_lock_held.load(), 0);

    const std::vector<u8> walker = Walker();
    EXPECT_EQ(std::search(walker.begin(), walker.end(), Hex("45 31 D2").begin(),
                          Hex("45 31 D2").end()), walker.end());
    const std::vector<u8> plain_load = Hex("44 8B 17");
    EXPECT_NE(std::search(walker.begin(), walker.end(), plain_load.begin(), plain_load.end()),
              walker.end());

    ASSERT_EQ(mprotect(memory, page, PROT_READ | PROT_WRITE), 0);
    table[0] = 11;
    table[1] = 22;
    const u64 leaf_address = reinterpret_cast<u64>(leaf.data());
    table[2] = static_cast<u32>(leaf_address);
    table[3] = static_cast<u32>(leaf_address >> 32);
    EXPECT_TRUE(info.RefreshFlatBuf());
    EXPECT_EQ(flat[Slot(first)], 11u);
    EXPECT_EQ(flat[Slot(second)], 22u);
    EXPECT_EQ(flat[Slot(nested)], leaf[5]);
    munmap(memory, page);
}

// Host memory the game was never given: no guest range holds it.
const u32 host_only_table[64] = {0x5EC4E7, 0x5EC4E7, 0x5EC4E7, 0x5EC4E7};

// Tables outside guest memory, at the root and one level down: the walk checks before it reads,
// so nothing faults and nothing outside guest memory is copied; the refresh fails with the walked
// words zero, and one line per kind of refusal however often it repeats. The same shader with
// its user data on guest tables walks them all afterwards.
TEST_F(FlattenTest, TablesOutsideGuestMemoryFailTheWalkWithoutReadingThem) {
    std::vector<u32> top = MakeTable(16, 20);
    std::vector<u32> leaf = MakeTable(16, 21);
    const auto link = [&](u64 address) {
        top[2] = static_cast<u32>(address);
        top[3] = static_cast<u32>(address >> 32);
    };
    link(reinterpret_cast<u64>(leaf.data()));
    PointTo(4, top.data());
    Inst* const first = Read(Root(4), Imm32(0));
    Inst* const nested = Read(Nested(Root(4), 2), Imm32(5));
    Flatten();
    ASSERT_TRUE(info.RefreshFlatBuf());
    ASSERT_EQ(info.flattened_ud_buf[Slot(nested)], leaf[5]);

    const u64 host_only = reinterpret_cast<u64>(host_only_table);
    const u64 top_address = reinterpret_cast<u64>(top.data());
    // Two pages where nothing else of the process lives, only the first announced: a table in
    // its last 8 bytes has its pointer pair past the end of guest memory, on readable memory.
    // A sanitizer keeps some of the address space for itself, so a second place is tried.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* edge = MAP_FAILED;
    for (const u64 wanted : {0x3F0000000000ULL, 0x567F00000000ULL}) {
        void* const placed = mmap(reinterpret_cast<void*>(wanted), 2 * page,
                                  PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (placed == reinterpret_cast<void*>(wanted)) {
            edge = placed;
            break;
        }
        if (placed != MAP_FAILED) {
            munmap(placed, 2 * page);
        }
    }
    ASSERT_NE(edge, MAP_FAILED);
    AnnounceGuest(edge, page);
    const u64 edge_table = reinterpret_cast<u64>(edge) + page - 8;
    const struct {
        const char* what;
        u64 root;
        u64 nested;
        const char* kind;
    } cases[] = {
        {"root never mapped", 0x10000, 0, "outside guest memory"},
        {"root not canonical", 0x800000000000ULL, 0, "not a canonical address"},
        {"root in host memory", host_only, 0, "outside guest memory"},
        {"root at the end of guest memory", edge_table, 0, "outside guest memory"},
        {"nested never mapped", top_address, 0x10000, "outside guest memory"},
        {"nested not canonical", top_address, 0xFFFF800000001000ULL, "not a canonical address"},
        {"nested in host memory", top_address, host_only, "outside guest memory"},
    };
    for (const auto& refused : cases) {
        std::fill(info.flattened_ud_buf.begin() + 16, info.flattened_ud_buf.end(), 0xAAAAAAAAU);
        PointTo(4, reinterpret_cast<const void*>(refused.root));
        link(refused.nested);
        testing::internal::CaptureStderr();
        const bool first_run = info.RefreshFlatBuf();
        const bool second_run = info.RefreshFlatBuf();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(first_run) << refused.what;
        EXPECT_FALSE(second_run) << refused.what;
        for (size_t i = 16; i < info.flattened_ud_buf.size(); ++i) {
            EXPECT_EQ(info.flattened_ud_buf[i], 0u) << refused.what << ", word " << i;
        }
        EXPECT_EQ(log.find("faulted"), std::string::npos) << refused.what << ": " << log;
        const size_t line = log.find(refused.kind);
        if (line != std::string::npos) {
            EXPECT_EQ(log.find(refused.kind, line + 1), std::string::npos) << log;
        }
    }

    PointTo(4, top.data());
    link(reinterpret_cast<u64>(leaf.data()));
    EXPECT_TRUE(info.RefreshFlatBuf());
    EXPECT_EQ(info.flattened_ud_buf[Slot(first)], top[0]);
    EXPECT_EQ(info.flattened_ud_buf[Slot(nested)], leaf[5]);
    // Kept mapped: the announced page stays guest memory for the rest of the process.
}

} // namespace
} // namespace Shader::IR::Test
