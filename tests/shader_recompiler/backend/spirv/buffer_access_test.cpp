// Buffer loads and stores of every width, with and without the per-buffer offsets that the
// push-constant block carries, and the flat-buffer reads of user data and constants.
#include <cstring>

#include <gtest/gtest.h>

#include "probe_device.h"
#include "probe_table.h"
#include "spirv_program.h"
#include "spirv_words.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Opcode;
using IR::Type;

// Runs one-invocation compute shaders on the probe device and compares the buffers they leave
// behind with bytes worked out on the CPU. The kLoads and kStores tables drive the two main tests:
// for each entry NewProgram starts a shader, the test appends its ops, and Run emits, validates,
// dispatches and returns the buffers. The test parameter decides whether the module applies
// per-buffer offsets, and ByteOf mirrors that choice on the CPU side. DATA and OUTPUT serve both
// as buffer operands in the IR and as indices into the returned buffers.
constexpr u32 DATA = 0;
constexpr u32 OUTPUT = 1;
// Large enough for every access below: the farthest is the 8-byte store at element 7, which ends
// at byte 16 + 56 + 8 = 80 of 256.
constexpr u32 DATA_WORDS = 64;
// The data buffer's offset inside its binding, in bytes: 4 dwords, 8 words, 2 qwords.
constexpr u8 OFFSET_BYTES = 16;

// Normal floats with every byte different, so that any misplaced byte shows.
std::vector<u32> Pattern() {
    std::vector<u32> data(DATA_WORDS);
    for (u32 i = 0; i < DATA_WORDS; ++i) {
        // The masked product fills only the mantissa, while the two low bits of i move to the sign
        // and to one exponent bit. Word 3, for example, is 0x40000000 | 0x00090F15 | 0x80000000 |
        // 0x20000000 = 0xE0090F15. The exponent field is 128 or 192, so no word is a NaN, an
        // infinity or a denormal whose bits a float load might change.
        data[i] =
            0x40000000U | ((i * 0x00030507U) & 0x007FFFFFU) | ((i & 1U) << 31) | ((i & 2U) << 28);
    }
    return data;
}

// The address of an access counts in units of element_bytes, so the same address means a different
// byte for each width. A 64-bit access is one element of 8 bytes, although the tests check it as
// two words.
struct Access {
    Opcode op;
    u32 element_bytes;
    u32 count;
};

const Access kLoads[] = {
    {Opcode::LoadBufferU8, 1, 1},    {Opcode::LoadBufferU16, 2, 1},
    {Opcode::LoadBufferU32, 4, 1},   {Opcode::LoadBufferU32x2, 4, 2},
    {Opcode::LoadBufferU32x3, 4, 3}, {Opcode::LoadBufferU32x4, 4, 4},
    {Opcode::LoadBufferF32, 4, 1},   {Opcode::LoadBufferF32x2, 4, 2},
    {Opcode::LoadBufferF32x3, 4, 3}, {Opcode::LoadBufferF32x4, 4, 4},
    {Opcode::LoadBufferU64, 8, 1},
};

const Access kStores[] = {
    {Opcode::StoreBufferU8, 1, 1},    {Opcode::StoreBufferU16, 2, 1},
    {Opcode::StoreBufferU32, 4, 1},   {Opcode::StoreBufferU32x2, 4, 2},
    {Opcode::StoreBufferU32x3, 4, 3}, {Opcode::StoreBufferU32x4, 4, 4},
    {Opcode::StoreBufferF32, 4, 1},   {Opcode::StoreBufferF32x2, 4, 2},
    {Opcode::StoreBufferF32x3, 4, 3}, {Opcode::StoreBufferF32x4, 4, 4},
    {Opcode::StoreBufferU64, 8, 1},
};

// Decides from the opcode's name, so it holds for the scalar and the vector forms alike.
bool IsFloat(Opcode op) {
    return IR::NameOf(op).find("F32") != std::string_view::npos;
}

// The parameter is true when the module must add the offsets from the push constants.
class BufferAccess : public ::testing::TestWithParam<bool> {
protected:
    // A compute shader of one invocation over the data buffer and the output buffer.
    TestProgram& NewProgram() {
        // A fresh program and block replace the old pair on each call, which lets a test loop over
        // many opcodes without one shader's ops reaching the next.
        test = std::make_unique<TestProgram>();
        // The slots are taken in order, so the first buffer becomes DATA and the second OUTPUT.
        // Both are marked as written, since the store test writes to DATA as well.
        for (const bool written : {true, true}) {
            BufferResource& buffer = test->info->buffers[test->info->buffers.count++];
            buffer = BufferResource{};
            // The same two buffers are accessed at every width, so all the element types are
            // declared whichever opcode is under test.
            buffer.used_types = Type::U8 | Type::U16 | Type::U32 | Type::F32 | Type::U64;
            buffer.buffer_type = BufferType::Guest;
            buffer.is_written = written;
        }
        block = test->AddBlock();
        Op(*block, Opcode::Prologue, {});
        return *test;
    }

    // Emits, validates and runs; returns the data and output buffers.
    std::vector<std::vector<u32>> Run() {
        // Run closes the block with the Return, so it is called once per program, after the last
        // op.
        test->Return();
        Profile profile = ProbeDevice::Get().DeviceProfile();
        profile.needs_buffer_offsets = WithOffsets();
        const std::vector<u32> spirv = test->Emit(profile);
        EXPECT_EQ(SiritTest::ValidateVulkan13(spirv), "") << SiritTest::Disassemble(spirv);
        std::array<u8, sizeof(PushData)> push{};
        // The offset is pushed in both modes. A module built without offsets has to ignore it,
        // which the AtBindingStart runs prove. The entry of OUTPUT stays 0, so results land at the
        // start of that buffer.
        push[offsetof(PushData, buf_offsets) + DATA] = OFFSET_BYTES;
        ProbeDevice& device = ProbeDevice::Get();
        device.TakeMessages();
        auto buffers = device.RunCompute(spirv, {Pattern(), std::vector<u32>(8)}, {1, 1, 1}, push);
        for (const std::string& message : device.TakeMessages()) {
            ADD_FAILURE() << "validation layer: " << message;
        }
        return buffers;
    }

    bool WithOffsets() const {
        return GetParam();
    }

    // The byte where an access at element `address` of `bytes`-byte elements starts.
    u32 ByteOf(u32 address, u32 bytes) const {
        // For a 16-bit load at address 5 this gives 16 + 5 * 2 = 26 with offsets and 10 without.
        return (WithOffsets() ? OFFSET_BYTES : 0U) + address * bytes;
    }

    std::unique_ptr<TestProgram> test;
    IR::Block* block{};
};

// Reads count bytes at any alignment and zero-extends them, matching the unsigned widening in the
// shader. The result is cut to 32 bits, so count must not exceed 4.
u32 BytesAt(const std::vector<u32>& words, u32 byte, u32 count) {
    u64 value = 0;
    std::memcpy(&value, reinterpret_cast<const u8*>(words.data()) + byte, count);
    return static_cast<u32>(value);
}

// Each load reads the elements at the address (after the offset of its element size) in order.
TEST_P(BufferAccess, LoadsReadConsecutiveElementsFromTheOffsetAddress) {
    const std::vector<u32> data = Pattern();
    for (const Access& access : kLoads) {
        SCOPED_TRACE(IR::NameOf(access.op));
        // An odd address puts the narrow loads inside a word. With offsets the U8 load reads byte
        // 21, the second byte of word 5, and the U16 load reads byte 26, the upper half of word 6.
        const u32 address = 5;
        NewProgram();
        const IR::Value value = Op(*block, access.op, {Imm(DATA), Imm(address)});
        // Every result leaves the shader through 32-bit stores: the narrow types are widened, the
        // 64-bit value is split in two, and vectors are stored component by component.
        switch (access.op) {
        case Opcode::LoadBufferU8:
            Op(*block, Opcode::StoreBufferU32,
               {Imm(OUTPUT), Imm(0), Op(*block, Opcode::ConvertU32U8, {value})});
            break;
        case Opcode::LoadBufferU16:
            Op(*block, Opcode::StoreBufferU32,
               {Imm(OUTPUT), Imm(0), Op(*block, Opcode::ConvertU32U16, {value})});
            break;
        case Opcode::LoadBufferU64:
            Op(*block, Opcode::StoreBufferU32x2,
               {Imm(OUTPUT), Imm(0), Op(*block, Opcode::UnpackUint2x32, {value})});
            break;
        default:
            for (u32 i = 0; i < access.count; ++i) {
                IR::Value component = value;
                if (access.count > 1) {
                    const Opcode extract = IsFloat(access.op) ? Opcode::CompositeExtractF32x4
                                                              : Opcode::CompositeExtractU32x4;
                    // Relies on the x2, x3 and x4 extract opcodes being neighbours in the enum:
                    // for two components, x4 - (4 - 2) is the x2 form. Reordering the enum would
                    // break this.
                    const Opcode fixed =
                        static_cast<Opcode>(static_cast<u32>(extract) - (4 - access.count));
                    component = Op(*block, fixed, {value, Imm(i)});
                }
                if (IsFloat(access.op)) {
                    // A bit cast keeps the loaded pattern exact, so floats are compared as raw
                    // words.
                    component = Op(*block, Opcode::BitCastU32F32, {component});
                }
                Op(*block, Opcode::StoreBufferU32, {Imm(OUTPUT), Imm(i), component});
            }
            break;
        }
        const auto buffers = Run();
        const u32 first = ByteOf(address, access.element_bytes);
        const u32 words = access.element_bytes == 8 ? 2 : access.count;
        for (u32 i = 0; i < words; ++i) {
            // A 64-bit load is compared in two steps of 4 bytes and a vector in one step per
            // component, while U8 and U16 compare only their own 1 or 2 bytes.
            const u32 bytes = std::min(access.element_bytes, 4U);
            EXPECT_EQ(buffers[OUTPUT][i], BytesAt(data, first + i * bytes, bytes))
                << "element " << i;
        }
    }
}

// Each store writes exactly its elements and leaves the bytes around them alone.
TEST_P(BufferAccess, StoresWriteOnlyTheirElements) {
    for (const Access& access : kStores) {
        SCOPED_TRACE(IR::NameOf(access.op));
        // With offsets the U8 store hits byte 23, the last of word 5, and the U16 store hits byte
        // 30, the upper half of word 7, so damage to neighbouring bytes in the same word would
        // show.
        const u32 address = 7;
        NewProgram();
        const u32 values[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
        IR::Value value;
        switch (access.op) {
        case Opcode::StoreBufferU8:
            value = Op(*block, Opcode::ConvertU8U32, {Imm(0xA5)});
            break;
        case Opcode::StoreBufferU16:
            value = Op(*block, Opcode::ConvertU16U32, {Imm(0xBEEF)});
            break;
        case Opcode::StoreBufferU64:
            // The first component is the low half and lands first in memory, so the expected bytes
            // are simply values[0] followed by values[1].
            value =
                Op(*block, Opcode::PackUint2x32,
                   {Op(*block, Opcode::CompositeConstructU32x2,
                       {Op(*block, Opcode::IAdd32, {Imm(values[0]), Imm(0)}), Imm(values[1])})});
            break;
        default: {
            std::vector<IR::Value> parts;
            for (u32 i = 0; i < access.count; ++i) {
                // Adding 0 makes the component the result of an instruction, so the vector is not
                // built from immediates alone.
                const IR::Value bits = Op(*block, Opcode::IAdd32, {Imm(values[i]), Imm(0)});
                parts.push_back(IsFloat(access.op) ? Op(*block, Opcode::BitCastF32U32, {bits})
                                                   : bits);
            }
            if (access.count == 1) {
                value = parts[0];
                break;
            }
            // Counts upwards from the x2 form, so three components give x2 + 1. This needs the x2,
            // x3 and x4 construct opcodes to be neighbours too.
            const Opcode construct = static_cast<Opcode>(
                static_cast<u32>(IsFloat(access.op) ? Opcode::CompositeConstructF32x2
                                                    : Opcode::CompositeConstructU32x2) +
                (access.count - 2));
            // The number of parts varies, so they are passed as a span and not as a fixed list.
            value = IR::Value{&*block->PrependNewInst(block->end(), construct,
                                                      std::span<const IR::Value>(parts))};
            break;
        }
        }
        Op(*block, access.op, {Imm(DATA), Imm(address), value});
        const auto buffers = Run();

        // The expectation starts as the untouched input and only the stored bytes are patched in,
        // so comparing the whole buffer also covers everything outside the access.
        std::vector<u32> want = Pattern();
        u8* const bytes = reinterpret_cast<u8*>(want.data());
        const u32 first = ByteOf(address, access.element_bytes);
        if (access.op == Opcode::StoreBufferU8) {
            bytes[first] = 0xA5;
        } else if (access.op == Opcode::StoreBufferU16) {
            const u16 half = 0xBEEF;
            std::memcpy(bytes + first, &half, 2);
        } else {
            const u32 words = access.element_bytes == 8 ? 2 : access.count;
            std::memcpy(bytes + first, values, words * 4);
        }
        EXPECT_EQ(buffers[DATA], want);
    }
}

// User data and flattened constants come from the flat buffer (binding 2), which is bound at its
// start; a constant-buffer read goes through its buffer's own dword offset.
TEST_P(BufferAccess, FlatBufferAndConstantBufferReads) {
    NewProgram();
    // The flat buffer takes the third slot, after the two from NewProgram. Run supplies only two
    // buffers, so this test emits and dispatches by itself.
    BufferResource& flat = test->info->buffers[test->info->buffers.count++];
    flat = BufferResource{};
    flat.used_types = Type::U32;
    flat.buffer_type = BufferType::Flatbuf;
    Op(*block, Opcode::StoreBufferU32,
       {Imm(OUTPUT), Imm(0), Op(*block, Opcode::GetUserData, {IR::Value{IR::ScalarReg::S4}})});
    IR::Inst* const read_const = &*block->PrependNewInst(
        block->end(), Opcode::ReadConst,
        {Op(*block, Opcode::CompositeConstructU32x2, {Imm(0), Imm(0)}), Imm(0)});
    // The flags carry the dword index in the flat buffer. The address pair and the offset operand
    // are all 0, so only the flags can lead to word 9.
    read_const->SetFlags<u32>(9);
    Op(*block, Opcode::StoreBufferU32, {Imm(OUTPUT), Imm(1), IR::Value{read_const}});
    Op(*block, Opcode::StoreBufferU32,
       {Imm(OUTPUT), Imm(2), Op(*block, Opcode::ReadConstBuffer, {Imm(DATA), Imm(3)})});
    // A read the flattening pass left without a word reads zero, not the first user-data word.
    IR::Inst* const unflattened = &*block->PrependNewInst(
        block->end(), Opcode::ReadConst,
        {Op(*block, Opcode::CompositeConstructU32x2, {Imm(0), Imm(0)}), Imm(1)});
    Op(*block, Opcode::StoreBufferU32, {Imm(OUTPUT), Imm(3), IR::Value{unflattened}});
    test->Return();

    Profile profile = ProbeDevice::Get().DeviceProfile();
    profile.needs_buffer_offsets = WithOffsets();
    const std::vector<u32> spirv = test->Emit(profile);
    ASSERT_EQ(SiritTest::ValidateVulkan13(spirv), "") << SiritTest::Disassemble(spirv);
    std::vector<u32> flat_words(16);
    for (u32 i = 0; i < flat_words.size(); ++i) {
        // No word is 0, not even word 0, so the unflattened read's expected 0 cannot be confused
        // with a read from this buffer.
        flat_words[i] = 0xF1A70000U + i;
    }
    std::array<u8, sizeof(PushData)> push{};
    push[offsetof(PushData, buf_offsets) + DATA] = OFFSET_BYTES;
    ProbeDevice& device = ProbeDevice::Get();
    device.TakeMessages();
    const auto buffers =
        device.RunCompute(spirv, {Pattern(), std::vector<u32>(8), flat_words}, {1, 1, 1}, push);
    EXPECT_TRUE(device.TakeMessages().empty());
    EXPECT_EQ(buffers[OUTPUT][0], flat_words[4]);
    EXPECT_EQ(buffers[OUTPUT][1], flat_words[9]);
    // The index counts dwords and so does the added offset: 3 + 16 / 4 = 7 with offsets, plain 3
    // without.
    EXPECT_EQ(buffers[OUTPUT][2], Pattern()[3 + (WithOffsets() ? OFFSET_BYTES / 4 : 0)]);
    EXPECT_EQ(buffers[OUTPUT][3], 0u);
}

// Bool runs every test of the fixture once per mode, and the name function puts the mode into the
// test's name in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Offsets, BufferAccess, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string{"WithBufferOffset"}
                                               : std::string{"AtBindingStart"};
                         });

} // namespace
} // namespace Shader::Backend::SPIRV::Test
