#pragma once

#include <csignal>
#include <cstring>
#include <map>
#include <vector>

#include "common/singleton.h"
#include "core/memory.h"
#include "core/signal_dispatch.h"

#include "gpu/overrides/flatten_extended_userdata_pass.h"
#include "pass_fixture.h"
#include "shader_recompiler/ir/inst_info.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace Shader::IR::Test {

// Access faults go to the process's fault dispatch, as the runtime hands them over; one that no
// handler takes ends the test process with the default action.
inline void InstallFaultDispatch() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_flags = SA_SIGINFO;
        action.sa_sigaction = [](int, siginfo_t* info, void* context) {
            auto* const dispatch = Common::Singleton<Core::SignalDispatch>::Instance();
            if (!dispatch->DispatchAccessViolation(context, info->si_addr)) {
                std::signal(SIGSEGV, SIG_DFL);
            }
        };
        sigemptyset(&action.sa_mask);
        return sigaction(SIGSEGV, &action, nullptr) == 0;
    }();
    ASSERT_TRUE(installed);
}

// Announces host memory as guest memory to the memory bridge, which the plain walker asks before
// it reads a table. Announced ranges stay for the rest of the test process.
inline void AnnounceGuest(const void* memory, size_t bytes) {
    auto* const bytes_at = static_cast<u8*>(const_cast<void*>(memory));
    KelTest::HostMappings::Get().Record(reinterpret_cast<VAddr>(bytes_at), bytes, bytes_at);
}

template <typename T>
void AnnounceGuest(const std::vector<T>& table) {
    AnnounceGuest(table.data(), table.size() * sizeof(T));
}

// One-block programs of table reads, the flattening pass over them, and what the IR itself says
// each read yields when evaluated straight against host memory.
class SrtTest : public PassTest {
public:
    SrtTest() {
        InstallFaultDispatch();
        block = AddBlock();
    }

    Inst* Op(Opcode op, std::initializer_list<Value> args, u32 flags = 0) {
        return &*block->PrependNewInst(block->end(), op, args, flags);
    }
    Value Ud(u32 reg) {
        return Value{Op(Opcode::GetUserData, {Value{static_cast<ScalarReg>(reg)}})};
    }
    // The 64-bit table address held in user-data registers reg and reg + 1.
    Value Root(u32 reg) {
        return Value{Op(Opcode::CompositeConstructU32x2, {Ud(reg), Ud(reg + 1)})};
    }
    Inst* Read(const Value& table, const Value& offset) {
        return Op(Opcode::ReadConst, {table, offset});
    }
    // The address held in dwords `offset` and `offset` + 1 of a table.
    Value Nested(const Value& table, u32 offset) {
        return Value{Op(Opcode::CompositeConstructU32x2,
                        {Value{Read(table, Imm32(offset))}, Value{Read(table, Imm32(offset + 1))}})};
    }
    void PointTo(u32 reg, const void* table) {
        const u64 address = reinterpret_cast<u64>(table);
        user_data[reg] = static_cast<u32>(address);
        user_data[reg + 1] = static_cast<u32>(address >> 32);
    }

    static u16 Slot(const Inst* read) {
        if (read->GetOpcode() == Opcode::ReadConstBuffer) {
            return static_cast<u16>(read->Flags<BufferInstInfo>().flatbuf_off_dw);
        }
        return static_cast<u16>(read->Flags<u32>() & 0xFFFF);
    }

    // The value of an offset or read as the IR defines it.
    u32 Eval(const Value& value) {
        const Inst* const inst = value.TryInst();
        if (!inst) {
            return value.U32();
        }
        const auto arg = [&](size_t i) { return Eval(inst->Arg(i)); };
        switch (inst->GetOpcode()) {
        case Opcode::GetUserData:
            return user_data[static_cast<u32>(inst->Arg(0).ScalarReg())];
        case Opcode::ReadConst:
        case Opcode::ReadConstBuffer: {
            const Inst* const base = inst->Arg(0).Inst();
            const u64 address =
                (u64{Eval(base->Arg(0))} | (u64{Eval(base->Arg(1))} << 32)) & 0xFFFFFFFFFFFFULL;
            u32 word;
            std::memcpy(&word, reinterpret_cast<const void*>(address + u64{arg(1) * 4U}), 4);
            return word;
        }
        case Opcode::IAdd32:
            return arg(0) + arg(1);
        case Opcode::ISub32:
            return arg(0) - arg(1);
        case Opcode::IMul32:
            return arg(0) * arg(1);
        case Opcode::ShiftLeftLogical32:
            return arg(0) << (arg(1) & 31);
        case Opcode::ShiftRightLogical32:
            return arg(0) >> (arg(1) & 31);
        case Opcode::BitwiseAnd32:
            return arg(0) & arg(1);
        case Opcode::BitwiseOr32:
            return arg(0) | arg(1);
        case Opcode::BitwiseXor32:
            return arg(0) ^ arg(1);
        case Opcode::BitwiseNot32:
            return ~arg(0);
        case Opcode::UMin32:
            return std::min(arg(0), arg(1));
        case Opcode::UMax32:
            return std::max(arg(0), arg(1));
        case Opcode::BitFieldUExtract: {
            const u32 count = arg(2);
            const u32 mask = count >= 32 ? ~0U : (1U << count) - 1;
            return (arg(0) >> (arg(1) & 31)) & mask;
        }
        default:
            ADD_FAILURE() << "no value for opcode " << static_cast<int>(inst->GetOpcode());
            return 0;
        }
    }

    // Every read's value as the IR defines it, taken before the pass rewrites anything.
    std::map<const Inst*, u32> EvalReads() {
        std::map<const Inst*, u32> values;
        for (const Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() == Opcode::ReadConst) {
                values.emplace(&inst, Eval(Value{const_cast<Inst*>(&inst)}));
            }
        }
        return values;
    }

    void Flatten() {
        ComputePostOrder();
        Run([&] { Optimization::FlattenExtendedUserdataPass(program); });
    }

    std::vector<u8> Walker(bool capture = false) const {
        const auto& srt = info.srt_info;
        const auto* code = reinterpret_cast<const u8*>(capture ? srt.capture_walker_func
                                                               : srt.walker_func);
        const size_t size = capture ? srt.capture_walker_func_size : srt.walker_func_size;
        return code ? std::vector<u8>(code, code + size) : std::vector<u8>{};
    }

    Block* block;
};

// Bytes from a spaced hex text.
inline std::vector<u8> Hex(std::string_view text) {
    std::vector<u8> bytes;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<u8>(std::stoul(std::string{text.substr(i, 2)}, nullptr, 16)));
        i += 2;
    }
    return bytes;
}

inline std::vector<u8> Concat(std::initializer_list<std::vector<u8>> parts) {
    std::vector<u8> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The plain walker's check of a range before it reads it: lea rax of the address (`lea`), the
// call of CheckSrtRange with it and `size`, then test eax, eax and a jump of `skip` bytes to the
// end of its level when the range is not guest memory.
inline std::vector<u8> CheckCall(std::string_view lea, u32 size, u32 skip) {
    const auto little = [](u64 value, size_t bytes) {
        std::vector<u8> out;
        for (size_t i = 0; i < bytes; ++i) {
            out.push_back(static_cast<u8>(value >> (8 * i)));
        }
        return out;
    };
    return Concat({Hex(lea), Hex("57 56 51 52 41 52 48 89 C7 BE"), little(size, 4),
                   Hex("53 48 89 E3 48 83 E4 F0 48 B8"),
                   little(reinterpret_cast<u64>(&CheckSrtRange), 8),
                   Hex("FF D0 48 89 DC 5B 41 5A 5A 59 5E 5F 85 C0 0F 84"), little(skip, 4)});
}

} // namespace Shader::IR::Test
