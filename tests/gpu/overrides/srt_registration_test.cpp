#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/decoder.h"
#include "common/archive.h"
#include "gpu/overrides/pipeline_serialization.h"
#include "gpu/overrides/srt_code_pool.h"
#include "srt_fixture.h"

namespace Shader::IR::Test {
namespace {

using Srt::SrtCounters;

// A shader whose walkers use every part of the grammar: two roots, a nested table, reads at
// immediate and computed offsets with stack-using offset code, a read whose offset cannot be
// emitted and a nested level whose offset cannot be emitted.
class RegistrationTest : public SrtTest {
protected:
    void SetUp() override {
        tables.assign(4, std::vector<u32>(512, 1));
        for (const auto& table : tables) {
            AnnounceGuest(table);
        }
        PointTo(0, tables[0].data());
        PointTo(4, tables[1].data());
        PointTo(8, tables[3].data());
        const u64 nested = reinterpret_cast<u64>(tables[2].data());
        tables[1][6] = static_cast<u32>(nested);
        tables[1][7] = static_cast<u32>(nested >> 32);
        user_data[12] = 3;

        const Value first = Root(0);
        const Value second = Root(4);
        const Value x = Value{Read(first, Imm32(1))};
        for (u32 i = 0; i < 20; ++i) {
            Read(first, Imm32(i * 3));
        }
        Read(second, Value{Op(Opcode::UMin32, {x, Ud(12)})});
        Read(second, Value{Op(Opcode::BitFieldUExtract, {x, Ud(12), Ud(12)})});
        Read(second, Value{Op(Opcode::ShiftLeftLogical32, {x, Ud(12)})});
        Read(second, Value{Op(Opcode::ISub32, {Imm32(40), x})});
        Read(Nested(second, 6), Imm32(35));
        // Offsets from a root visited later: left out of the walker.
        const Value late = Value{Read(Root(8), Imm32(0))};
        Read(first, late);
        Read(Value{Op(Opcode::CompositeConstructU32x2,
                      {Value{Read(second, late)}, Value{Read(second, Imm32(9))}})},
             Imm32(1));
        testing::internal::CaptureStderr();
        Flatten();
        testing::internal::GetCapturedStderr();
        plain = Walker(false);
        capture = Walker(true);
        flat = info.srt_info.flattened_bufsize_dw;
        ASSERT_FALSE(plain.empty());
    }

    PFN_SrtWalker RegisterPlain(const std::vector<u8>& code, u32 flat_words) {
        return RegisterWalkerCode(code.data(), code.size(), flat_words);
    }
    PFN_SrtWalker RegisterCapture(const std::vector<u8>& code, const std::vector<u32>& relocs) {
        return RegisterCaptureWalkerCode(code.data(), code.size(), relocs, flat);
    }

    std::vector<std::vector<u32>> tables;
    std::vector<u8> plain;
    std::vector<u8> capture;
    u32 flat{};
};

TEST_F(RegistrationTest, StoredWalkersComeBackAsTheSameSharedCode) {
    const auto before = SrtCounters();
    EXPECT_EQ(RegisterPlain(plain, flat), info.srt_info.walker_func);
    const auto after = SrtCounters();
    EXPECT_EQ(after.dedup_hits, before.dedup_hits + 1);
    EXPECT_EQ(after.stored, before.stored);
    EXPECT_EQ(after.registrations, before.registrations + 1);

    // The call-out addresses of a stored capture walker are filled in again on registration.
    std::vector<u8> stored = capture;
    for (const u32 at : info.srt_info.capture_relocations) {
        std::memset(&stored[at], 0, 8);
    }
    EXPECT_EQ(RegisterCapture(stored, info.srt_info.capture_relocations),
              info.srt_info.capture_walker_func);
}

// A stored stage brings its walkers back through registration: the same shared code, the capture
// walker's hook slots filled in again although the record holds zeros there, and a record whose
// walker code the pool refuses is not loaded at all.
TEST_F(RegistrationTest, StoredStageRecordsBringTheirWalkersBack) {
    const Shader::StageSpecialization spec{};
    const std::vector<u8> record = Vulkan::ShaderMetaRecord(info, spec, 0x5eed, 0);
    const auto load = [](const std::vector<u8>& bytes, Shader::Info& back) {
        Serialization::Archive ar{std::vector<u8>(bytes)};
        Shader::StageSpecialization loaded;
        u64 perm = 0;
        return Vulkan::LoadShaderMeta(ar, back, loaded, perm);
    };
    Shader::Info back{info.hw_stage, info.sw_stage, {}};
    ASSERT_TRUE(load(record, back));
    EXPECT_EQ(back.srt_info.walker_func, info.srt_info.walker_func);
    EXPECT_EQ(back.srt_info.capture_walker_func, info.srt_info.capture_walker_func);
    EXPECT_EQ(back.srt_info.flattened_bufsize_dw, info.srt_info.flattened_bufsize_dw);

    const size_t capture_size = info.srt_info.capture_walker_func_size;
    std::vector<u8> bad_capture = record;
    bad_capture.back() = 0x90;
    Shader::Info refused{info.hw_stage, info.sw_stage, {}};
    EXPECT_FALSE(load(bad_capture, refused)) << "capture walker without its ret";
    EXPECT_EQ(refused.srt_info.capture_walker_func, nullptr);
    std::vector<u8> bad_plain = record;
    bad_plain[bad_plain.size() - capture_size - 1] = 0x90;
    EXPECT_FALSE(load(bad_plain, refused)) << "plain walker without its ret";
    EXPECT_EQ(refused.srt_info.walker_func, nullptr);
}

TEST_F(RegistrationTest, DamagedPlainWalkersAreRefused) {
    const auto with = [&](auto&& change) {
        std::vector<u8> code = plain;
        change(code);
        return code;
    };
    const auto find = [&](const std::vector<u8>& code, std::string_view hex) {
        const std::vector<u8> needle = Hex(hex);
        const auto it = std::search(code.begin(), code.end(), needle.begin(), needle.end());
        EXPECT_NE(it, code.end()) << hex;
        return static_cast<size_t>(it - code.begin());
    };
    const size_t first_store = find(plain, "44 89 56 40");
    const size_t mask_end = find(plain, "4C 21 D7") + 3;
    // The first root's table check: lea rax, [rdi], the call, test eax, eax and the jump.
    const size_t check_length = CheckCall("48 8D 07", 4, 0).size();
    ASSERT_EQ(std::vector<u8>(plain.begin() + static_cast<long>(mask_end),
                              plain.begin() + static_cast<long>(mask_end + 3)),
              Hex("48 8D 07"));
    const struct {
        const char* what;
        std::vector<u8> code;
        u32 flat;
    } cases[] = {
        {"store to slot 15", with([&](auto& c) { c[first_store + 3] = 0x3C; }), flat},
        {"last slot past the buffer", plain, flat - 1},
        {"buffer smaller than the user data", plain, 15},
        {"an instruction outside the templates",
         with([&](auto& c) { c.insert(c.begin() + static_cast<long>(mask_end), 0x90); }), flat},
        {"a stack word dropped that was never pushed",
         with([&](auto& c) {
             const std::vector<u8> drop = Hex("48 83 C4 08");
             c.insert(c.begin() + static_cast<long>(mask_end), drop.begin(), drop.end());
         }),
         flat},
        {"no ret", with([&](auto& c) { c.pop_back(); }), flat},
        {"bytes after the ret", with([&](auto& c) { c.push_back(0xC3); }), flat},
        {"a call-out in a plain walker", capture, flat},
        // The table check right after the mask covers the reads at immediate offsets.
        {"reads without the table's check",
         with([&](auto& c) {
             c.erase(c.begin() + static_cast<long>(mask_end),
                     c.begin() + static_cast<long>(mask_end + check_length));
         }),
         flat},
        {"a table check shorter than its reads",
         with([&](auto& c) { std::memset(&c[mask_end + 13], 0, 3); c[mask_end + 13] = 4; }),
         flat},
        {"a check that jumps elsewhere than its level's end",
         with([&](auto& c) { ++c[mask_end + check_length - 4]; }), flat},
        {"a check that does not test its answer",
         with([&](auto& c) { c[mask_end + check_length - 7] = 0x90; }), flat},
    };
    for (const auto& refused : cases) {
        EXPECT_EQ(RegisterPlain(refused.code, refused.flat), nullptr) << refused.what;
    }
    EXPECT_EQ(RegisterWalkerCode(nullptr, 0, flat), nullptr);
}

TEST_F(RegistrationTest, CaptureWalkersNeedExactlyTheirRelocations) {
    const std::vector<u32>& relocs = info.srt_info.capture_relocations;
    ASSERT_GE(relocs.size(), 2u);
    std::vector<u32> shifted = relocs;
    shifted[0] += 1;
    std::vector<u32> fewer(relocs.begin(), relocs.end() - 1);
    std::vector<u32> swapped = relocs;
    std::swap(swapped[0], swapped[1]);
    std::vector<u32> extra = relocs;
    extra.push_back(relocs.back());
    for (const auto& bad : {shifted, fewer, swapped, extra, std::vector<u32>{}}) {
        EXPECT_EQ(RegisterCapture(capture, bad), nullptr);
    }
    EXPECT_EQ(RegisterCapture(plain, relocs), nullptr);
    EXPECT_NE(RegisterCapture(capture, relocs), nullptr);
}

// The range check at `at` as registered code holds it: its length, or 0 when the bytes there
// are not a call of CheckSrtRange followed by a forward jump onto a pop rdi inside the code.
size_t RangeCheckAt(const std::vector<u8>& code, size_t at) {
    const size_t lea = code.size() - at >= 4 && code[at] == 0x4A ? 4 : 3;
    const std::vector<u8> form = CheckCall(lea == 4 ? "4A 8D 04 17" : "48 8D 07", 0, 0);
    if (code.size() - at < form.size()) {
        return 0;
    }
    for (size_t i = 0; i < form.size(); ++i) {
        // Any size and jump distance; everything else as generated.
        const bool free_byte = (i >= lea + 10 && i < lea + 14) || i >= form.size() - 4;
        if (!free_byte && code[at + i] != form[i]) {
            return 0;
        }
    }
    s32 skip;
    std::memcpy(&skip, &code[at + form.size() - 4], 4);
    const size_t target = at + form.size() + static_cast<size_t>(skip);
    return skip > 0 && target < code.size() && code[target] == 0x5F ? form.size() : 0;
}

// An independent look at accepted code: every instruction decodes, nothing jumps or calls but
// the range checks, memory is only read through rdi, the flat buffer is written only past the
// user data and inside its length, and the stack never gives up more than was pushed.
std::string UnsafeInstruction(const std::vector<u8>& code, u32 flat_words) {
    size_t at = 0;
    int depth = 0;
    auto* const decoder = Common::Decoder::Instance();
    while (at < code.size()) {
        if (const size_t check = RangeCheckAt(code, at); check != 0) {
            at += check;
            continue;
        }
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(decoder->decodeInstruction(inst, operands, code.data() + at,
                                                     code.size() - at))) {
            return "undecodable at " + std::to_string(at);
        }
        switch (inst.mnemonic) {
        case ZYDIS_MNEMONIC_RET:
            return at + inst.length == code.size() && depth == 0 ? "" : "early or unbalanced ret";
        case ZYDIS_MNEMONIC_PUSH:
            ++depth;
            break;
        case ZYDIS_MNEMONIC_POP:
            if (--depth < 0) {
                return "pop below the frame";
            }
            break;
        case ZYDIS_MNEMONIC_CALL:
        case ZYDIS_MNEMONIC_JMP:
            return "control transfer";
        default:
            break;
        }
        for (u32 i = 0; i < inst.operand_count_visible; ++i) {
            const ZydisDecodedOperand& op = operands[i];
            const bool written = (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0;
            if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && written &&
                op.reg.value == ZYDIS_REGISTER_RSP) {
                if (inst.mnemonic != ZYDIS_MNEMONIC_ADD || operands[1].imm.value.s != 8 ||
                    --depth < 0) {
                    return "stack pointer changed at " + std::to_string(at);
                }
            }
            if (op.type != ZYDIS_OPERAND_TYPE_MEMORY) {
                continue;
            }
            const s64 disp = op.mem.disp.value;
            switch (op.mem.base) {
            case ZYDIS_REGISTER_RDI:
                if (written) {
                    return "guest memory written";
                }
                break;
            case ZYDIS_REGISTER_RSI:
                if (op.mem.index != ZYDIS_REGISTER_NONE || disp < (written ? 64 : 0) ||
                    disp + 4 > s64{flat_words} * 4) {
                    return "flat buffer access out of range at " + std::to_string(at);
                }
                break;
            case ZYDIS_REGISTER_RSP:
                if (depth < 1 || disp != 0) {
                    return "stack word not pushed at " + std::to_string(at);
                }
                break;
            default:
                return "memory through another register at " + std::to_string(at);
            }
        }
        at += inst.length;
    }
    return "no ret";
}

TEST_F(RegistrationTest, BitFlipsAreRefusedOrLeaveSafeCode) {
    ASSERT_EQ(UnsafeInstruction(plain, flat), "");
    std::mt19937 random{27};
    int refused = 0;
    constexpr int Trials = 400;
    for (int trial = 0; trial < Trials; ++trial) {
        std::vector<u8> code = plain;
        const size_t at = random() % code.size();
        code[at] ^= static_cast<u8>(1U << (random() % 8));
        const PFN_SrtWalker registered = RegisterPlain(code, flat);
        if (registered == nullptr) {
            ++refused;
            continue;
        }
        // The pool's copy, with the check's call target as registration leaves it.
        const auto* const copy = reinterpret_cast<const u8*>(registered);
        EXPECT_EQ(UnsafeInstruction(std::vector<u8>(copy, copy + code.size()), flat), "")
            << "flip at " << at;
    }
    // Most flips hit opcodes or fixed fields; only displacements and immediates may change.
    EXPECT_GT(refused, Trials / 2);
}

// Statistics lines for the 256th request and then every power of two and multiple of 8192.
TEST_F(RegistrationTest, PeriodicStatisticsFollowTheRequestCount) {
    const std::vector<u8> tiny = Hex("C3");
    // Alone in its process the count starts low; after other tests only later lines can show.
    const u64 start = SrtCounters().registrations;
    testing::internal::CaptureStderr();
    while (SrtCounters().registrations < 24577) {
        ASSERT_NE(RegisterPlain(tiny, 16), nullptr);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    std::set<u64> printed;
    for (size_t at = log.find("SRT_CODE periodic"); at != std::string::npos;
         at = log.find("SRT_CODE periodic", at + 1)) {
        const size_t walkers = log.find("walkers=", at);
        printed.insert(std::stoull(log.substr(walkers + 8)));
    }
    std::set<u64> expected;
    for (const u64 n : {256, 512, 1024, 2048, 4096, 8192, 16384, 24576}) {
        if (n > start) {
            expected.insert(n);
        }
    }
    EXPECT_EQ(printed, expected);
    EXPECT_NE(log.find("SRT_CODE periodic blocks=1 requested="), std::string::npos);
}

} // namespace
} // namespace Shader::IR::Test
