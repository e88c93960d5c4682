// Shared-memory loads, stores and atomics, and buffer atomics, on the device against the C++
// reference. Each lane works on its own element, so the lanes of one dispatch do not race.
#include <algorithm>
#include <bit>

#include "probe_device.h"
#include "probe_table.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Opcode;
using IR::Type;

// New instructions go in ahead of the emitter's insertion point, so successive calls run in the
// order they are written. The store, atomic, load sequences below depend on that. The returned
// value refers to the new instruction and can be passed straight on as an argument of the next
// one.
IR::Value Op(IR::IREmitter& ir, Opcode op, std::initializer_list<IR::Value> args) {
    return IR::Value{&*ir.block->PrependNewInst(ir.insertion_point, op, args)};
}

IR::Value Imm(u32 value) {
    return IR::Value{value};
}

// Declares shared memory for one element type, with the 64-bit atomics flag set only for U64. The
// 256 bytes must cover the highest offset in the tables: the furthest is the U64 element of lane 3
// in the load and store test, bytes 56 to 63. Raise the size before adding cases that reach past
// it.
void SharedSetup(Info& info, RuntimeInfo& runtime, Type type) {
    info.shared_types = type;
    info.uses_shared_int64_atomics = type == Type::U64;
    runtime.hw.cs.shared_memory_size = 256;
}

// One element type with the opcodes that load and write it, so that a single test body serves the
// three widths.
struct Width {
    Type type;
    Opcode load;
    Opcode write;
};

// Writes the value at one byte offset and reads back from another: byte offsets become element
// indices, so an offset inside an element addresses that element.
TEST(SharedMemoryEmitters, StoresAndLoadsByByteOffset) {
    const Width widths[] = {{Type::U16, Opcode::LoadSharedU16, Opcode::WriteSharedU16},
                            {Type::U32, Opcode::LoadSharedU32, Opcode::WriteSharedU32},
                            {Type::U64, Opcode::LoadSharedU64, Opcode::WriteSharedU64}};
    for (const Width& width : widths) {
        OpProbeSpec spec;
        const bool is_64 = width.type == Type::U64;
        // A 16-bit value travels as a full dword and is narrowed in the shader, so the case can
        // carry high bits that must not reach the stored element.
        spec.arg_types = {Type::U32, Type::U32, is_64 ? Type::U64 : Type::U32};
        spec.result_type = width.type;
        // Capturing by reference is fine here because the widths array outlives the spec, which is
        // rebuilt on each pass of the loop.
        spec.setup = [&width](Info& info, RuntimeInfo& runtime) {
            SharedSetup(info, runtime, width.type);
        };
        spec.build = [&width](IR::IREmitter& ir, std::span<const IR::Value> args) {
            const IR::Value value =
                width.type == Type::U16 ? Op(ir, Opcode::ConvertU16U32, {args[2]}) : args[2];
            // The write has to come first: the load takes a different offset, and the two agree
            // only if both offsets resolve to the same element.
            Op(ir, width.write, {args[0], value});
            return Op(ir, width.load, {args[1]});
        };
        const u32 size = width.type == Type::U16 ? 2 : width.type == Type::U32 ? 4 : 8;
        // Lane c owns element 2c + 1; the read offset points inside it or at its start.
        std::vector<Args> cases;
        for (u32 c = 0; c < 4; ++c) {
            const u32 start = (2 * c + 1) * size;
            // The remainder keeps the read inside the element. For U32, lane 3 writes at 28 and
            // reads at 31; for U16 it writes at 14 and reads at 15; for U64 it writes at 56 and
            // reads at 59. Lane 0 reads at the exact start in each width.
            const u32 read = start + (c % size);
            // Adding c makes the values differ between lanes, so a lane that picks up a
            // neighbour's element fails the comparison.
            cases.push_back(
                {U(start), U(read), is_64 ? Q(0x1122334455667788ULL + c) : U(0xABCD1234U + c)});
        }
        ExpectTable(std::string{IR::NameOf(width.load)}, spec, cases, [&width](const Args& a) {
            // Only the low half of the dword is stored, so 0xABCD1234 is expected back as 0x1234.
            if (width.type == Type::U16) {
                return U(a[2][0] & 0xFFFF);
            }
            return a[2];
        });
    }
}

// One atomic under test together with its C++ reference. The reference works on 64-bit operands
// for both widths, and its result may carry bits above the element, which the caller cuts off with
// Narrow.
struct AtomicRow {
    Opcode op;
    // False for increment and decrement, which are emitted with an address and no operand.
    bool has_value;
    // A plain function pointer, so the lambdas stored here cannot capture anything; that is why
    // the width is handed over as an argument.
    u64 (*apply)(u64 old, u64 value, bool is_64);
};

// Sign-extends a 32-bit value so that one s64 comparison serves both widths: 0x80000000 becomes
// 0xFFFFFFFF80000000 and sorts below 0x7FFFFFFF. A 64-bit value already has its sign in the top
// bit and passes unchanged.
u64 Signed(u64 v, bool is_64) {
    return is_64 ? v : static_cast<u64>(static_cast<s64>(static_cast<s32>(v)));
}

// Wraps a result to the element width. In 32 bits 0xFFFFFFF0 + 0x20 gives 0x100000010 in the u64
// arithmetic and 0x10 after the mask, which is what a 32-bit atomic leaves in memory.
u64 Narrow(u64 v, bool is_64) {
    return is_64 ? v : v & 0xFFFFFFFFULL;
}

// The old value and the new one, one atomic per lane on its own element.
void ExpectSharedAtomics(bool is_64, const std::vector<AtomicRow>& rows) {
    const Type type = is_64 ? Type::U64 : Type::U32;
    // The pairs are initial value and operand. The second wraps a 32-bit add, and in 64 bits
    // carries into the high word. The third separates signed from unsigned order in 32 bits: the
    // signed minimum is 0x80000000, the unsigned one 0x7FFFFFFF. The fourth fills both words in 64
    // bits and is cut to 0x89ABCDEF and 0xFFFF0000 in 32.
    const std::vector<std::pair<u64, u64>> operands{{5, 3},
                                                    {0xFFFFFFF0, 0x20},
                                                    {0x7FFFFFFF, 0x80000000},
                                                    {0x0123456789ABCDEFULL, 0xFFFF0000FFFF0000ULL}};
    for (const AtomicRow& row : rows) {
        OpProbeSpec spec;
        spec.arg_types = {Type::U32, type, type};
        // Four words hold the old and the new value of either width, so both are checked from one
        // dispatch.
        spec.result_type = Type::U32x4;
        spec.setup = [type](Info& info, RuntimeInfo& runtime) { SharedSetup(info, runtime, type); };
        spec.build = [row, is_64](IR::IREmitter& ir, std::span<const IR::Value> args) {
            // The element needs a known value before the atomic, since workgroup memory has no
            // defined contents at the start. The load after the atomic then shows what was left in
            // memory, apart from what the atomic returned.
            Op(ir, is_64 ? Opcode::WriteSharedU64 : Opcode::WriteSharedU32, {args[0], args[1]});
            const IR::Value old =
                row.has_value ? Op(ir, row.op, {args[0], args[2]}) : Op(ir, row.op, {args[0]});
            const IR::Value now =
                Op(ir, is_64 ? Opcode::LoadSharedU64 : Opcode::LoadSharedU32, {args[0]});
            // Each 64-bit value is split with its low word first, giving old low, old high, new
            // low, new high. The reference below lists its words in the same order.
            if (is_64) {
                return Op(
                    ir, Opcode::CompositeConstructU32x2x2,
                    {Op(ir, Opcode::UnpackUint2x32, {old}), Op(ir, Opcode::UnpackUint2x32, {now})});
            }
            return Op(ir, Opcode::CompositeConstructU32x4, {old, now, Imm(0), Imm(0)});
        };
        std::vector<Args> cases;
        for (u32 c = 0; c < operands.size(); ++c) {
            const u64 init = Narrow(operands[c].first, is_64);
            const u64 value = Narrow(operands[c].second, is_64);
            // Offsets are 8, 16, 24 and 32. A stride of 8 keeps lanes apart and elements aligned
            // for both widths, so the same formula serves U32 and U64.
            cases.push_back({U(c * 8 + 8), is_64 ? Q(init) : U(static_cast<u32>(init)),
                             is_64 ? Q(value) : U(static_cast<u32>(value))});
        }
        ExpectTable(std::string{IR::NameOf(row.op)}, spec, cases, [row, is_64](const Args& a) {
            // A 32-bit argument sits in word 0 of its slot, while a 64-bit one is joined from the
            // first two words.
            const u64 old = is_64 ? AsU64(a[1]) : a[1][0];
            const u64 value = is_64 ? AsU64(a[2]) : a[2][0];
            // The reference computes in 64 bits, so the result is wrapped before it is compared:
            // 0x7FFFFFFF - 0x80000000 has to read as 0xFFFFFFFF in the 32-bit run.
            const u64 now = Narrow(row.apply(old, value, is_64), is_64);
            if (is_64) {
                return ProbeWords{static_cast<u32>(old), static_cast<u32>(old >> 32),
                                  static_cast<u32>(now), static_cast<u32>(now >> 32)};
            }
            return Words(static_cast<u32>(old), static_cast<u32>(now));
        });
    }
}

// Turns an expression over old, value and is_64 into a captureless lambda that fits
// AtomicRow::apply. The expression must use exactly these parameter names. The void casts keep the
// compiler quiet about parameters that a given row does not mention.
#define OP(expr)                                                                                   \
    [](u64 old, u64 value, bool is_64) -> u64 {                                                    \
        (void)old;                                                                                 \
        (void)is_64;                                                                               \
        (void)value;                                                                               \
        return expr;                                                                               \
    }
// The comparison uses sign-extended copies, but the result is the operand as it was passed in, so
// no extension bits leak into the expected value. Both macros read the is_64 parameter of the
// lambda that OP creates and work only inside it.
#define SMIN(a, b) (static_cast<s64>(Signed(a, is_64)) < static_cast<s64>(Signed(b, is_64)) ? a : b)
#define SMAX(a, b) (static_cast<s64>(Signed(a, is_64)) > static_cast<s64>(Signed(b, is_64)) ? a : b)

// Builds the same eleven rows for either width. The is_64 of this function only selects opcodes;
// inside an OP expression the name means the lambda's own parameter, which ExpectSharedAtomics
// fills in.
std::vector<AtomicRow> SharedRows(bool is_64) {
    const auto pick = [is_64](Opcode op32, Opcode op64) { return is_64 ? op64 : op32; };
    return {
        {pick(Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicIAdd64), true, OP(old + value)},
        {pick(Opcode::SharedAtomicISub32, Opcode::SharedAtomicISub64), true, OP(old - value)},
        {pick(Opcode::SharedAtomicSMin32, Opcode::SharedAtomicSMin64), true, OP(SMIN(old, value))},
        {pick(Opcode::SharedAtomicSMax32, Opcode::SharedAtomicSMax64), true, OP(SMAX(old, value))},
        {pick(Opcode::SharedAtomicUMin32, Opcode::SharedAtomicUMin64), true,
         OP(std::min(old, value))},
        {pick(Opcode::SharedAtomicUMax32, Opcode::SharedAtomicUMax64), true,
         OP(std::max(old, value))},
        {pick(Opcode::SharedAtomicAnd32, Opcode::SharedAtomicAnd64), true, OP(old & value)},
        {pick(Opcode::SharedAtomicOr32, Opcode::SharedAtomicOr64), true, OP(old | value)},
        {pick(Opcode::SharedAtomicXor32, Opcode::SharedAtomicXor64), true, OP(old ^ value)},
        {pick(Opcode::SharedAtomicInc32, Opcode::SharedAtomicInc64), false, OP(old + 1)},
        {pick(Opcode::SharedAtomicDec32, Opcode::SharedAtomicDec64), false, OP(old - 1)},
    };
}

TEST(SharedMemoryEmitters, Atomics32) {
    ExpectSharedAtomics(false, SharedRows(false));
}

TEST(SharedMemoryEmitters, Atomics64) {
    // The opcodes are emitted only after this check, because a device without the feature could
    // not run the module.
    if (!ProbeDevice::Get().DeviceProfile().supports_shared_int64_atomics) {
        GTEST_SKIP() << "the device has no 64-bit shared atomics";
    }
    ExpectSharedAtomics(true, SharedRows(true));
}

// Compare-and-swap stores only when the element equals the comparand.
TEST(SharedMemoryEmitters, CompareAndSwap) {
    for (const bool is_64 : {false, true}) {
        // Continuing instead of skipping keeps the 32-bit half of the test in the result on
        // devices without 64-bit atomics.
        if (is_64 && !ProbeDevice::Get().DeviceProfile().supports_shared_int64_atomics) {
            continue;
        }
        const Type type = is_64 ? Type::U64 : Type::U32;
        OpProbeSpec spec;
        // The arguments are byte offset, initial value, replacement and comparand, in that order.
        // The opcode below likewise takes the replacement before the comparand.
        spec.arg_types = {Type::U32, type, type, type};
        spec.result_type = Type::U32x4;
        spec.setup = [type](Info& info, RuntimeInfo& runtime) { SharedSetup(info, runtime, type); };
        spec.build = [is_64](IR::IREmitter& ir, std::span<const IR::Value> args) {
            Op(ir, is_64 ? Opcode::WriteSharedU64 : Opcode::WriteSharedU32, {args[0], args[1]});
            const IR::Value old =
                Op(ir, is_64 ? Opcode::SharedAtomicCmpSwap64 : Opcode::SharedAtomicCmpSwap32,
                   {args[0], args[2], args[3]});
            const IR::Value now =
                Op(ir, is_64 ? Opcode::LoadSharedU64 : Opcode::LoadSharedU32, {args[0]});
            if (is_64) {
                return Op(
                    ir, Opcode::CompositeConstructU32x2x2,
                    {Op(ir, Opcode::UnpackUint2x32, {old}), Op(ir, Opcode::UnpackUint2x32, {now})});
            }
            return Op(ir, Opcode::CompositeConstructU32x4, {old, now, Imm(0), Imm(0)});
        };
        // Builds an argument of the current width; the 32-bit form drops the high word, which
        // changes the outcome of the third case.
        const auto v = [is_64](u64 x) { return is_64 ? Q(x) : U(static_cast<u32>(x)); };
        // The first case matches and leaves 99; the second compares 7 with 8 and leaves 7. In the
        // third, 0x100000007 differs from 7 only in the high word, so the 64-bit swap must not
        // store. In 32 bits the same initial value is cut to 7, matches, and becomes 1.
        const std::vector<Args> cases{{U(8), v(7), v(99), v(7)},
                                      {U(16), v(7), v(99), v(8)},
                                      {U(24), v(0x100000007ULL), v(1), v(7)}};
        ExpectTable(is_64 ? "SharedAtomicCmpSwap64" : "SharedAtomicCmpSwap32", spec, cases,
                    [is_64](const Args& a) {
                        const u64 old = is_64 ? AsU64(a[1]) : a[1][0];
                        const u64 cmp = is_64 ? AsU64(a[3]) : a[3][0];
                        // The returned value is the old one whether or not the swap happens; only
                        // the word read back afterwards tells the two apart.
                        const u64 now = old == cmp ? (is_64 ? AsU64(a[2]) : a[2][0]) : old;
                        if (is_64) {
                            return ProbeWords{static_cast<u32>(old), static_cast<u32>(old >> 32),
                                              static_cast<u32>(now), static_cast<u32>(now >> 32)};
                        }
                        return Words(static_cast<u32>(old), static_cast<u32>(now));
                    });
    }
}

// Buffer atomics act on the output buffer (handle 1): each lane stores its initial value in the
// last word of its own result slot, applies the atomic there and reads the word back.
constexpr u32 OUTPUT = 1;

// Builds a probe whose arguments are a dword index, the initial value and then as many operands as
// the values parameter says: 0 for increment and decrement, 1 for ordinary atomics, 2 for
// compare-and-swap. The initial value is not counted in it.
OpProbeSpec BufferAtomicSpec(Opcode op, Type type, u32 values) {
    OpProbeSpec spec;
    spec.arg_types = {Type::U32, type};
    for (u32 i = 0; i < values; ++i) {
        spec.arg_types.push_back(type);
    }
    spec.result_type = Type::U32x4;
    spec.setup = [type](Info& info, RuntimeInfo&) {
        // The type is added to the ones already there, because the probe stores its own result
        // through the same buffer and still needs the U32 view. OpProbe::Emit calls setup after it
        // has added both buffers, so this entry exists by then.
        info.buffers[OUTPUT].used_types = info.buffers[OUTPUT].used_types | type;
        info.uses_buffer_int64_atomics = type == Type::U64;
        info.uses_buffer_atomic_float_min_max = type == Type::F32;
    };
    spec.build = [op, type, values](IR::IREmitter& ir, std::span<const IR::Value> args) {
        const bool is_64 = type == Type::U64;
        // The element index in units of the element: dword 3 or qword 1 of the slot.
        const IR::Value index =
            is_64 ? Op(ir, Opcode::ShiftRightLogical32, {args[0], Imm(1)}) : args[0];
        const Opcode store = is_64               ? Opcode::StoreBufferU64
                             : type == Type::F32 ? Opcode::StoreBufferF32
                                                 : Opcode::StoreBufferU32;
        const Opcode load = is_64               ? Opcode::LoadBufferU64
                            : type == Type::F32 ? Opcode::LoadBufferF32
                                                : Opcode::LoadBufferU32;
        // Store, atomic and load all address the same element, and their order matters. The probe
        // writes the four result words over the lane's slot only after build has returned, so the
        // readback is done before the element is overwritten.
        Op(ir, store, {Imm(OUTPUT), index, args[1]});
        IR::Value old;
        if (values == 0) {
            old = Op(ir, op, {Imm(OUTPUT), index});
        } else if (values == 1) {
            old = Op(ir, op, {Imm(OUTPUT), index, args[2]});
        } else {
            // Replacement first, then comparand, as in the shared-memory version.
            old = Op(ir, op, {Imm(OUTPUT), index, args[2], args[3]});
        }
        const IR::Value now = Op(ir, load, {Imm(OUTPUT), index});
        // The result vector is made of U32, so floats are passed on as their bit patterns. This
        // also makes the later comparison exact to the bit.
        const auto bits = [&](const IR::Value& v) {
            return type == Type::F32 ? Op(ir, Opcode::BitCastU32F32, {v}) : v;
        };
        if (is_64) {
            return Op(
                ir, Opcode::CompositeConstructU32x2x2,
                {Op(ir, Opcode::UnpackUint2x32, {old}), Op(ir, Opcode::UnpackUint2x32, {now})});
        }
        return Op(ir, Opcode::CompositeConstructU32x4, {bits(old), bits(now), Imm(0), Imm(0)});
    };
    return spec;
}

// Produces one argument list per operand row, shaped to match the argument types of
// BufferAtomicSpec for the same operand count. The two must be given the same number, or the probe
// rejects the case for its argument count.
std::vector<Args> BufferAtomicCases(bool is_64, u32 values) {
    const std::vector<std::vector<u64>> operands{{5, 3, 5},
                                                 {0xFFFFFFF0, 0x20, 1},
                                                 {0x7FFFFFFF, 0x80000000, 0x7FFFFFFF},
                                                 {0x0123456789ABCDEFULL, 0xFFFF0000FFFF0000ULL, 2}};
    std::vector<Args> cases;
    for (u32 c = 0; c < operands.size(); ++c) {
        // Dword 2 of lane c's slot (qword 1 for 64-bit atomics): clear of the stored result.
        Args args{U(c * 4 + 2)};
        // The extra round covers the initial value in column 0. With one operand, row 0 gives the
        // arguments 2, 5 and 3.
        for (u32 i = 0; i < values + 1; ++i) {
            const u64 v = Narrow(operands[c][i], is_64);
            args.push_back(is_64 ? Q(v) : U(static_cast<u32>(v)));
        }
        cases.push_back(args);
    }
    return cases;
}

// Reference rows for the 32-bit buffer atomics. Swap ignores the old value and leaves the operand;
// increment and decrement ignore the operand. Wrapping to 32 bits is left to the caller.
std::vector<AtomicRow> BufferRows32() {
    constexpr bool is_64 = false;
    (void)is_64;
    return {
        {Opcode::BufferAtomicIAdd32, true, OP(old + value)},
        {Opcode::BufferAtomicISub32, true, OP(old - value)},
        {Opcode::BufferAtomicSMin32, true, OP(SMIN(old, value))},
        {Opcode::BufferAtomicSMax32, true, OP(SMAX(old, value))},
        {Opcode::BufferAtomicUMin32, true, OP(std::min(old, value))},
        {Opcode::BufferAtomicUMax32, true, OP(std::max(old, value))},
        {Opcode::BufferAtomicAnd32, true, OP(old & value)},
        {Opcode::BufferAtomicOr32, true, OP(old | value)},
        {Opcode::BufferAtomicXor32, true, OP(old ^ value)},
        {Opcode::BufferAtomicSwap32, true, OP(value)},
        {Opcode::BufferAtomicInc32, false, OP(old + 1)},
        {Opcode::BufferAtomicDec32, false, OP(old - 1)},
    };
}

// In these rows the signed minimum and maximum compare the operands as they are, since Signed
// changes nothing in 64 bits.
std::vector<AtomicRow> BufferRows64() {
    return {
        {Opcode::BufferAtomicIAdd64, true, OP(old + value)},
        {Opcode::BufferAtomicSMin64, true, OP(SMIN(old, value))},
        {Opcode::BufferAtomicSMax64, true, OP(SMAX(old, value))},
        {Opcode::BufferAtomicUMin64, true, OP(std::min(old, value))},
        {Opcode::BufferAtomicUMax64, true, OP(std::max(old, value))},
    };
}
#undef OP
#undef SMIN
#undef SMAX

// Runs each row as a table of its own, with the same operand count given to the spec and to the
// cases so that the two agree. The reference repeats the arithmetic on the CPU and expects the old
// value followed by the new one.
void ExpectBufferAtomics(bool is_64, const std::vector<AtomicRow>& rows) {
    for (const AtomicRow& row : rows) {
        const u32 values = row.has_value ? 1 : 0;
        ExpectTable(std::string{IR::NameOf(row.op)},
                    BufferAtomicSpec(row.op, is_64 ? Type::U64 : Type::U32, values),
                    BufferAtomicCases(is_64, values), [row, is_64](const Args& a) {
                        const u64 old = is_64 ? AsU64(a[1]) : a[1][0];
                        // Increment and decrement cases have just the index and the initial value,
                        // so there is no third argument to read; the 0 is a filler that their
                        // expressions do not use.
                        const u64 value = a.size() > 2 ? (is_64 ? AsU64(a[2]) : a[2][0]) : 0;
                        const u64 now = Narrow(row.apply(old, value, is_64), is_64);
                        if (is_64) {
                            return ProbeWords{static_cast<u32>(old), static_cast<u32>(old >> 32),
                                              static_cast<u32>(now), static_cast<u32>(now >> 32)};
                        }
                        return Words(static_cast<u32>(old), static_cast<u32>(now));
                    });
    }
}

TEST(BufferAtomicEmitters, Integer32) {
    ExpectBufferAtomics(false, BufferRows32());
}

TEST(BufferAtomicEmitters, Integer64) {
    if (!ProbeDevice::Get().DeviceProfile().supports_buffer_int64_atomics) {
        GTEST_SKIP() << "the device has no 64-bit buffer atomics";
    }
    ExpectBufferAtomics(true, BufferRows64());
}

TEST(BufferAtomicEmitters, CompareAndSwap) {
    const std::vector<Args> cases{{U(2), U(7), U(99), U(7)}, {U(6), U(7), U(99), U(8)}};
    // The index takes one argument and the initial value another, so a[2] is the replacement and
    // a[3] the comparand. The first case gives 7 then 99, the second 7 then 7.
    ExpectTable(
        "BufferAtomicCmpSwap32", BufferAtomicSpec(Opcode::BufferAtomicCmpSwap32, Type::U32, 2),
        cases,
        [](const Args& a) { return Words(a[1][0], a[1][0] == a[3][0] ? a[2][0] : a[1][0]); });
    // Floats compare by bit pattern: -0.0 does not match 0.0.
    const std::vector<Args> float_cases{{U(2), F(1.0f), F(2.0f), F(1.0f)},
                                        {U(6), F(0.0f), F(2.0f), F(-0.0f)},
                                        {U(10), F(0.0f), F(2.0f), F(0.0f)}};
    // The reference compares raw words with integer equality. A float comparison would treat
    // 0x80000000 and 0x00000000 as equal and wrongly expect 2.0 in the second case.
    ExpectTable(
        "BufferAtomicFCmpSwap32", BufferAtomicSpec(Opcode::BufferAtomicFCmpSwap32, Type::F32, 2),
        float_cases,
        [](const Args& a) { return Words(a[1][0], a[1][0] == a[3][0] ? a[2][0] : a[1][0]); });
}

// Float minimum and maximum natively where the device has them and through the integer
// atomics on the bit pattern where it has not; both must order every sign combination.
TEST(BufferAtomicEmitters, FloatMinMaxWithAndWithoutDeviceSupport) {
    // Two negative values are the hard case for an integer ordering: as signed integers -2.0
    // (0xC0000000) lies above -1.0 (0xBF800000), the reverse of their float order. No pair holds a
    // NaN, a zero or two equal values, so std::min and std::max have a single possible answer.
    const f32 pairs[][2] = {{1.0f, 2.0f},   {1.0f, -2.0f}, {-2.0f, -1.0f},  {-2.0f, 3.0f},
                            {-1.0f, -2.0f}, {0.5f, 0.25f}, {-0.5f, -0.25f}, {100.0f, -100.0f}};
    std::vector<Args> cases;
    for (u32 c = 0; c < std::size(pairs); ++c) {
        cases.push_back({U(c * 4 + 2), F(pairs[c][0]), F(pairs[c][1])});
    }
    // Clearing the flag in a copy of the device's profile forces the integer path on every device,
    // including those with native support.
    Profile emulated = ProbeDevice::Get().DeviceProfile();
    emulated.supports_buffer_fp32_atomic_min_max = false;
    std::vector<Profile> profiles{emulated};
    if (ProbeDevice::Get().DeviceProfile().supports_buffer_fp32_atomic_min_max) {
        profiles.push_back(ProbeDevice::Get().DeviceProfile());
    }
    for (const Profile& profile : profiles) {
        // Both runs use the same table names, so the trace is what tells a failure on the native
        // path from one on the integer path.
        SCOPED_TRACE(profile.supports_buffer_fp32_atomic_min_max ? "native" : "integer");
        ExpectTable(
            "BufferAtomicFMin32", BufferAtomicSpec(Opcode::BufferAtomicFMin32, Type::F32, 1), cases,
            [](const Args& a) { return Words(a[1][0], F(std::min(AsF32(a[1]), AsF32(a[2])))[0]); },
            {}, profile);
        ExpectTable(
            "BufferAtomicFMax32", BufferAtomicSpec(Opcode::BufferAtomicFMax32, Type::F32, 1), cases,
            [](const Args& a) { return Words(a[1][0], F(std::max(AsF32(a[1]), AsF32(a[2])))[0]); },
            {}, profile);
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
