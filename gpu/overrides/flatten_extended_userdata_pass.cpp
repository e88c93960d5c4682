#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "gpu/overrides/flatten_extended_userdata_pass.h"
#include "gpu/overrides/srt_code_pool.h"
#include "gpu/srt_walker_capture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/srt_gvn_table.h"

namespace Shader::Optimization {
namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;
using Xbyak::CodeGenerator;
using Xbyak::Reg32;
using Xbyak::Reg64;
using Xbyak::RegExp;
using namespace Xbyak::util;

constexpr u16 FirstSlot = 16;
// Slots are 16 bits wide; the buffer never grows past the last one.
constexpr u16 MaxSlots = 0xFFFF;
constexpr size_t RoomPerShader = 0x800000;
constexpr u64 PointerMask = 0xFFFFFFFFFFFFULL;

u16 GetFlatbufOffset(const Inst* inst) {
    switch (inst->GetOpcode()) {
    case Opcode::ReadConst:
        return static_cast<u16>(inst->Flags<u32>() & 0xFFFF);
    case Opcode::ReadConstBuffer:
        return static_cast<u16>(inst->Flags<IR::BufferInstInfo>().flatbuf_off_dw);
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

void SetFlatbufOffset(Inst* inst, u16 slot) {
    switch (inst->GetOpcode()) {
    case Opcode::ReadConst:
        inst->SetFlags<u32>((inst->Flags<u32>() & ~0xFFFFU) | slot);
        return;
    case Opcode::ReadConstBuffer: {
        auto info = inst->Flags<IR::BufferInstInfo>();
        info.flatbuf_off_dw = slot;
        inst->SetFlags(info);
        return;
    }
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

bool IsReadConstSource(const Value& value) {
    const Inst* const inst = value.TryInst();
    if (!inst) {
        return false;
    }
    const Opcode op = inst->GetOpcode();
    return op == Opcode::ReadConst || op == Opcode::ReadConstBuffer || op == Opcode::GetUserData;
}

bool IsDescriptorRead(const Inst& inst) {
    return inst.GetOpcode() == Opcode::ReadConstBuffer &&
           inst.Flags<IR::BufferInstInfo>().sharp_source != 0;
}

bool IsAllowedOffsetInstruction(Opcode op) {
    switch (op) {
    case Opcode::IAdd32:
    case Opcode::ISub32:
    case Opcode::IMul32:
    case Opcode::ShiftLeftLogical32:
    case Opcode::ShiftRightLogical32:
    case Opcode::BitwiseAnd32:
    case Opcode::BitwiseOr32:
    case Opcode::BitwiseXor32:
    case Opcode::BitFieldUExtract:
    case Opcode::BitwiseNot32:
    case Opcode::UMin32:
    case Opcode::UMax32:
        return true;
    default:
        return false;
    }
}

// A fixed order of the program's blocks and of the instructions inside each. It is taken when
// two computed offsets are first compared, after the pass has finished changing the program:
// most shaders never compare two, and numbering every instruction of a large program costs more
// than the rest of the pass.
class ProgramOrder {
public:
    explicit ProgramOrder(const IR::Program& program_) : program{&program_} {}

    const std::unordered_map<const IR::Block*, u32>& Blocks() const {
        Take();
        return blocks;
    }
    const std::unordered_map<const Inst*, u32>& Positions() const {
        Take();
        return positions;
    }

private:
    void Take() const {
        if (taken) {
            return;
        }
        taken = true;
        u32 index = 0;
        for (const IR::Block* const block : program->blocks) {
            blocks.emplace(block, index++);
            u32 position = 0;
            for (const Inst& inst : block->Instructions()) {
                positions.emplace(&inst, position++);
            }
        }
    }

    const IR::Program* program;
    mutable bool taken = false;
    mutable std::unordered_map<const IR::Block*, u32> blocks;
    mutable std::unordered_map<const Inst*, u32> positions;
};

// Immediate offsets first, ascending; then computed ones by block and position.
struct PointerListCompare {
    const ProgramOrder* order;

    bool operator()(const Value& a, const Value& b) const {
        const Inst* const ia = a.TryInst();
        const Inst* const ib = b.TryInst();
        if (!ia || !ib) {
            if (!ia && !ib) {
                return a.U32() < b.U32();
            }
            return !ia;
        }
        const IR::Block* const ba = ia->GetParent();
        const IR::Block* const bb = ib->GetParent();
        if (ba != bb) {
            return Rank(order->Blocks(), ba) < Rank(order->Blocks(), bb);
        }
        return Rank(order->Positions(), ia) < Rank(order->Positions(), ib);
    }

    template <typename Key>
    static u32 Rank(const std::unordered_map<const Key*, u32>& ranks, const Key* key) {
        const auto it = ranks.find(key);
        return it == ranks.end() ? ~0U : it->second;
    }
};

using ReadMap = std::map<Value, Inst*, PointerListCompare>;

struct PassInfo {
    explicit PassInfo(const IR::Program& program) : order{program} {}

    const ReadMap* GetUsesAsPointer(Inst* inst) const {
        const auto it = pointer_uses.find(inst);
        return it == pointer_uses.end() ? nullptr : &it->second;
    }

    Inst* DeduplicateInstruction(Inst* inst) {
        const u32 number = gvn_table.GetValueNumber(inst);
        return vn_to_inst.emplace(number, inst).first->second;
    }

    ProgramOrder order;
    SrtGvnTable gvn_table;
    std::unordered_map<Inst*, ReadMap> pointer_uses;
    boost::container::small_flat_map<IR::ScalarReg, Inst*, 1> srt_roots;
    std::unordered_map<u32, Inst*> vn_to_inst;
    u16 dst_off_dw{};
    const u8* capture_begin{};
    std::vector<u32> capture_relocations;
};

// ---- Walker code ---------------------------------------------------------------------------

bool ComputeOffset(CodeGenerator& c, const Reg32& dst, PassInfo& info, const Value& value);

// Runs [x] into r10d; after a push of this operation, a failure drops the pushed word again.
bool Inner(CodeGenerator& c, PassInfo& info, const Value& value, bool pushed) {
    if (ComputeOffset(c, r10d, info, value)) {
        return true;
    }
    if (pushed) {
        c.add(rsp, 8);
    }
    return false;
}

// The three forms of a two-argument operation: argument 0 immediate, argument 1 immediate, and
// both computed, where the first one computed waits on the stack while the second is.
struct BinaryForms {
    std::function<void(u32 a)> a_imm;
    std::function<void(u32 b)> b_imm;
    // With r10d holding the second value computed and the first on top of the stack.
    std::function<void()> both;
    // Shifts compute the count first and take the value last.
    bool count_first = false;
};

bool EmitBinary(CodeGenerator& c, PassInfo& info, const Inst& inst, const BinaryForms& forms) {
    const Value a = inst.Arg(0);
    const Value b = inst.Arg(1);
    ASSERT(!(a.IsImmediate() && b.IsImmediate()));
    if (a.IsImmediate()) {
        if (!Inner(c, info, b, false)) {
            return false;
        }
        forms.a_imm(a.U32());
        return true;
    }
    if (b.IsImmediate()) {
        if (!Inner(c, info, a, false)) {
            return false;
        }
        forms.b_imm(b.U32());
        return true;
    }
    if (!Inner(c, info, forms.count_first ? b : a, false)) {
        return false;
    }
    c.push(r10);
    if (!Inner(c, info, forms.count_first ? a : b, true)) {
        return false;
    }
    forms.both();
    return true;
}

// Operations whose two arguments may swap: the immediate form is the same for either.
bool EmitCommutative(CodeGenerator& c, PassInfo& info, const Inst& inst,
                     const std::function<void(u32)>& imm_op,
                     const std::function<void()>& stack_op) {
    return EmitBinary(c, info, inst, {imm_op, imm_op, [&] {
                                          stack_op();
                                          c.add(rsp, 8);
                                      }});
}

bool EmitComputeOffsetIAdd32(CodeGenerator& c, PassInfo& info, const Inst& inst) {
    return EmitCommutative(
        c, info, inst, [&](u32 imm) { c.add(r10d, imm); },
        [&] { c.add(r10d, dword[rsp]); });
}

bool EmitComputeOffsetISub32(CodeGenerator& c, PassInfo& info, const Inst& inst) {
    return EmitBinary(c, info, inst,
                      {[&](u32 a) {
                           c.neg(r10d);
                           c.add(r10d, a);
                       },
                       [&](u32 b) { c.sub(r10d, b); },
                       [&] {
                           c.neg(r10d);
                           c.add(r10d, dword[rsp]);
                           c.add(rsp, 8);
                       }});
}

bool EmitComputeOffsetIMul32(CodeGenerator& c, PassInfo& info, const Inst& inst) {
    return EmitCommutative(
        c, info, inst, [&](u32 imm) { c.imul(r10d, r10d, static_cast<int>(imm)); },
        [&] { c.imul(r10d, dword[rsp]); });
}

bool EmitComputeOffsetBitwiseAnd32(CodeGenerator& c, PassInfo& info, const Inst& inst) {
    return EmitCommutative(
        c, info, inst, [&](u32 imm) { c.and_(r10d, imm); },
        [&] { c.and_(r10d, dword[rsp]); });
}

bool EmitComputeOffsetBitwiseOr32(CodeGenerator& c, PassInfo& info, const Inst& inst) {
    return EmitCommutative(
        c, info, inst, [&](u32 imm) { c.or_(r10d, imm); }, [&] { c.or_(r10d, dword[rsp]); });
}

bool EmitComputeOffsetBitwiseXor32(CodeGenerator& c, PassInfo& info, const Inst& inst) {
    return EmitCommutative(
        c, info, inst, [&](u32 imm) { c.xor_(r10d, imm); },
        [&] { c.xor_(r10d, dword[rsp]); });
}

bool EmitComputeOffsetBitwiseNot32(CodeGenerator& c, PassInfo& info, const Inst& inst) {
    ASSERT(!inst.Arg(0).IsImmediate());
    if (!Inner(c, info, inst.Arg(0), false)) {
        return false;
    }
    c.not_(r10d);
    return true;
}

// Shifts: the count's low byte for an immediate count; cl for a computed one.
bool EmitShift(CodeGenerator& c, PassInfo& info, const Inst& inst, bool left) {
    const auto by_cl = [&] { left ? c.shl(r10d, cl) : c.shr(r10d, cl); };
    return EmitBinary(c, info, inst,
                      {[&](u32 a) {
                           c.mov(ecx, r10d);
                           c.mov(r10d, a);
                           by_cl();
                       },
                       [&](u32 b) {
                           const int count = static_cast<int>(b & 0xFF);
                           left ? c.shl(r10d, count) : c.shr(r10d, count);
                       },
                       [&] {
                           c.pop(rcx);
                           by_cl();
                       },
                       true});
}

bool EmitComputeOffsetShiftLeftLogical32(CodeGenerator& c, PassInfo& info, const Inst& inst) {
    return EmitShift(c, info, inst, true);
}

bool EmitComputeOffsetShiftRightLogical32(CodeGenerator& c, PassInfo& info, const Inst& inst) {
    return EmitShift(c, info, inst, false);
}

bool EmitMinMax(CodeGenerator& c, PassInfo& info, const Inst& inst, bool min) {
    const auto with_imm = [&](u32 imm) {
        c.mov(ecx, imm);
        c.cmp(r10d, ecx);
        min ? c.cmova(r10d, ecx) : c.cmovb(r10d, ecx);
    };
    return EmitBinary(c, info, inst, {with_imm, with_imm, [&] {
                                          c.cmp(r10d, dword[rsp]);
                                          min ? c.cmova(r10d, dword[rsp])
                                              : c.cmovb(r10d, dword[rsp]);
                                          c.add(rsp, 8);
                                      }});
}

bool EmitComputeOffsetUMin32(CodeGenerator& c, PassInfo& info, const Inst& inst) {
    return EmitMinMax(c, info, inst, true);
}

bool EmitComputeOffsetUMax32(CodeGenerator& c, PassInfo& info, const Inst& inst) {
    return EmitMinMax(c, info, inst, false);
}

// The field mask of a count: counts of 32 and more keep every bit, as the IR defines a 32-bit
// field; the computed form shifts in 64 bits so that a count of 32 gives the same.
u32 FieldMask(u32 count) {
    return static_cast<u32>((u64{1} << (count & 63)) - 1);
}

bool EmitComputeOffsetBitFieldUExtract(CodeGenerator& c, PassInfo& info, const Inst& inst) {
    const Value value = inst.Arg(0);
    const Value offset = inst.Arg(1);
    const Value count = inst.Arg(2);
    ASSERT(!inst.AreAllArgsImmediates());
    if (value.IsImmediate()) {
        c.mov(r10d, value.U32());
    } else if (!Inner(c, info, value, false)) {
        return false;
    }
    bool on_stack = false;
    if (offset.IsImmediate()) {
        c.shr(r10d, static_cast<int>(offset.U32() & 0xFF));
    } else {
        c.push(r10);
        if (!Inner(c, info, offset, true)) {
            return false;
        }
        c.mov(ecx, r10d);
        c.shr(dword[rsp], cl);
        on_stack = true;
    }
    if (count.IsImmediate()) {
        if (on_stack) {
            c.pop(r10);
        }
        c.and_(r10d, FieldMask(count.U32()));
        return true;
    }
    if (!on_stack) {
        c.push(r10);
    }
    if (!Inner(c, info, count, true)) {
        return false;
    }
    c.mov(ecx, r10d);
    c.mov(edx, 1);
    c.shl(rdx, cl);
    c.dec(rdx);
    c.and_(dword[rsp], edx);
    c.pop(r10);
    return true;
}

bool ComputeOffset(CodeGenerator& c, const Reg32& dst, PassInfo& info, const Value& value) {
    ASSERT(dst != ecx && dst != edx);
    Inst* const inst = value.TryInst();
    if (!inst) {
        return false;
    }
    switch (inst->GetOpcode()) {
    case Opcode::GetUserData: {
        const u32 reg = static_cast<u32>(inst->Arg(0).ScalarReg());
        if (reg >= FirstSlot) {
            return false;
        }
        c.mov(dst, dword[rsi + reg * 4]);
        return true;
    }
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer: {
        const u16 slot = GetFlatbufOffset(info.DeduplicateInstruction(inst));
        if (slot == 0) {
            return false;
        }
        c.mov(dst, dword[rsi + u32{slot} * 4]);
        return true;
    }
    case Opcode::IAdd32:
        return EmitComputeOffsetIAdd32(c, info, *inst);
    case Opcode::ISub32:
        return EmitComputeOffsetISub32(c, info, *inst);
    case Opcode::IMul32:
        return EmitComputeOffsetIMul32(c, info, *inst);
    case Opcode::ShiftLeftLogical32:
        return EmitComputeOffsetShiftLeftLogical32(c, info, *inst);
    case Opcode::ShiftRightLogical32:
        return EmitComputeOffsetShiftRightLogical32(c, info, *inst);
    case Opcode::BitwiseAnd32:
        return EmitComputeOffsetBitwiseAnd32(c, info, *inst);
    case Opcode::BitwiseOr32:
        return EmitComputeOffsetBitwiseOr32(c, info, *inst);
    case Opcode::BitwiseXor32:
        return EmitComputeOffsetBitwiseXor32(c, info, *inst);
    case Opcode::BitwiseNot32:
        return EmitComputeOffsetBitwiseNot32(c, info, *inst);
    case Opcode::UMin32:
        return EmitComputeOffsetUMin32(c, info, *inst);
    case Opcode::UMax32:
        return EmitComputeOffsetUMax32(c, info, *inst);
    case Opcode::BitFieldUExtract:
        return EmitComputeOffsetBitFieldUExtract(c, info, *inst);
    default:
        LOG_ERROR(Render_Recompiler, "Unexpected instruction for offset computation, {}",
                  inst->GetOpcode());
        return false;
    }
}

// The address of dword `offset` of the table in rdi: a displacement for an immediate offset,
// [rdi+r10] after the offset code for a computed one. None when it cannot be formed.
std::optional<RegExp> FormAddress(CodeGenerator& c, PassInfo& info, const Value& offset) {
    if (offset.IsImmediate()) {
        const u64 disp = u64{offset.U32()} * 4;
        if (disp > 0x7FFFFFFFULL) {
            return std::nullopt;
        }
        return rdi + static_cast<u32>(disp);
    }
    if (!ComputeOffset(c, r10d, info, offset)) {
        return std::nullopt;
    }
    c.shl(r10d, 2);
    c.mov(r10d, r10d);
    return rdi + r10;
}

// Calls `target` with the address A and the size, keeping every register the walk uses; the
// result is left in rax. The call goes through the ten-byte form of mov rax, so that stored code
// can have the target's address patched in; `relocations` gets where those eight bytes lie.
void CallOut(CodeGenerator& c, PassInfo& info, const RegExp& address, u32 size, u64 target,
             std::vector<u32>* relocations) {
    c.lea(rax, ptr[address]);
    c.push(rdi);
    c.push(rsi);
    c.push(rcx);
    c.push(rdx);
    c.push(r10);
    c.mov(rdi, rax);
    c.mov(esi, size);
    c.push(rbx);
    c.mov(rbx, rsp);
    c.and_(rsp, -16);
    c.db(0x48);
    c.db(0xB8);
    if (relocations != nullptr) {
        relocations->push_back(static_cast<u32>(c.getCurr() - info.capture_begin));
    }
    c.dq(target);
    c.call(rax);
    c.mov(rsp, rbx);
    c.pop(rbx);
    c.pop(r10);
    c.pop(rdx);
    c.pop(rcx);
    c.pop(rsi);
    c.pop(rdi);
}

void CapturedLoad(CodeGenerator& c, PassInfo& info, const RegExp& address, u32 size,
                  const Reg64& dst) {
    CallOut(c, info, address, size, reinterpret_cast<u64>(&ReadCapturedSrt),
            &info.capture_relocations);
    c.mov(dst, rax);
}

// The plain walker reads guest memory only after the memory bridge has said the range is guest
// memory; otherwise the walk has failed and the rest of this table's level is left out.
void CheckedRange(CodeGenerator& c, PassInfo& info, const RegExp& address, u32 size,
                  const Xbyak::Label& level_end) {
    CallOut(c, info, address, size, reinterpret_cast<u64>(&CheckSrtRange), nullptr);
    c.test(eax, eax);
    c.jz(level_end, CodeGenerator::T_NEAR);
}

// The bytes from the table's start that its reads at immediate offsets cover, nested pointers
// (eight bytes each) included; 0 when it has none.
u32 ImmediateExtent(const PassInfo& info, const ReadMap& reads) {
    u64 extent = 0;
    for (const auto& [offset, read] : reads) {
        if (!offset.IsImmediate()) {
            continue;
        }
        const u64 disp = u64{offset.U32()} * 4;
        if (disp > 0x7FFFFFFFULL) {
            continue;
        }
        extent = std::max(extent, disp + (info.GetUsesAsPointer(read) ? 8 : 4));
    }
    return static_cast<u32>(extent);
}

void PushPtr(CodeGenerator& c) {
    c.push(rdi);
}

void PopPtr(CodeGenerator& c) {
    c.pop(rdi);
}

void VisitPointer(const Value& offset, Inst* pointer, PassInfo& info, CodeGenerator& c,
                  bool capture, bool root) {
    const Opcode op = pointer->GetOpcode();
    if ((op == Opcode::ReadConst || op == Opcode::ReadConstBuffer) &&
        GetFlatbufOffset(pointer) == 0) {
        // The pointer's own dword was never emitted.
        return;
    }
    // Where a refused range leaves this level: its pop.
    Xbyak::Label level_end;
    PushPtr(c);
    const std::optional<RegExp> table = FormAddress(c, info, offset);
    if (!table) {
        PopPtr(c);
        LOG_ERROR(Render_Recompiler, "Failed to compute offset for SRT walker");
        return;
    }
    if (!capture || root) {
        if (!capture && !offset.IsImmediate()) {
            // Roots read the user data; immediate offsets are in the parent table's checked run.
            CheckedRange(c, info, *table, 8, level_end);
        }
        c.mov(rdi, qword[*table]);
    } else {
        CapturedLoad(c, info, *table, 8, rdi);
    }
    // Only the 48-bit address: a buffer descriptor keeps its stride above it.
    c.mov(r10, PointerMask);
    c.and_(rdi, r10);

    const ReadMap* const reads = info.GetUsesAsPointer(pointer);
    ASSERT(reads);
    if (!capture) {
        // One check for every read at an immediate offset; the capture walker's call-outs check
        // each read themselves.
        if (const u32 extent = ImmediateExtent(info, *reads); extent != 0) {
            CheckedRange(c, info, rdi, extent, level_end);
        }
    }
    for (const auto& [read_offset, read] : *reads) {
        if (info.dst_off_dw == MaxSlots) {
            LOG_ERROR(Render_Recompiler, "SRT walker has no flat-buffer word left");
            continue;
        }
        const std::optional<RegExp> address = FormAddress(c, info, read_offset);
        if (!address) {
            LOG_ERROR(Render_Recompiler, "Failed to compute offset for SRT walker");
            continue;
        }
        if (capture) {
            CapturedLoad(c, info, *address, 4, r10);
        } else {
            if (!read_offset.IsImmediate()) {
                CheckedRange(c, info, *address, 4, level_end);
            }
            c.mov(r10d, dword[*address]);
        }
        c.mov(dword[rsi + u32{info.dst_off_dw} * 4], r10d);
        SetFlatbufOffset(read, info.dst_off_dw);
        ++info.dst_off_dw;
    }
    for (const auto& [read_offset, read] : *reads) {
        if (info.GetUsesAsPointer(read)) {
            VisitPointer(read_offset, read, info, c, capture, false);
        }
    }
    c.L(level_end);
    PopPtr(c);
}

void GenerateWalker(PassInfo& info, CodeGenerator& c, Info& shader_info, bool capture) {
    ASSERT(shader_info.srt_info.flattened_bufsize_dw == FirstSlot);
    // Both walkers start from no slots, so that an offset that needs a read emitted later is
    // refused in both alike and they assign the same slots.
    for (auto& [pointer, reads] : info.pointer_uses) {
        for (auto& [offset, read] : reads) {
            SetFlatbufOffset(read, 0);
        }
    }
    info.dst_off_dw = FirstSlot;
    for (const auto& [reg, root] : info.srt_roots) {
        VisitPointer(Value{static_cast<u32>(reg)}, root, info, c, capture, true);
    }
    c.ret();
    c.ready();
}

void GenerateSrtProgram(PassInfo& info, Info& shader_info) {
    CodeGenerator& c = Srt::SrtCode(RoomPerShader);
    size_t start = c.getSize();
    try {
        PersistentSrtInfo& srt = shader_info.srt_info;
        const u8* begin = c.getCurr();
        info.capture_begin = begin;
        GenerateWalker(info, c, shader_info, false);
        const size_t walker_size = static_cast<size_t>(c.getCurr() - begin);
        const PFN_SrtWalker walker = Srt::SrtDedup(c, begin);

        start = c.getSize();
        begin = c.getCurr();
        info.capture_begin = begin;
        info.capture_relocations.clear();
        GenerateWalker(info, c, shader_info, true);
        const size_t capture_size = static_cast<size_t>(c.getCurr() - begin);
        srt.capture_walker_func = Srt::SrtDedup(c, begin);
        srt.capture_walker_func_size = capture_size;
        srt.walker_func = walker;
        srt.walker_func_size = walker_size;
        srt.capture_schema = 1;
        srt.capture_relocations = std::move(info.capture_relocations);
        srt.flattened_bufsize_dw = info.dst_off_dw;
    } catch (...) {
        // Code that did not come out whole never stays in the block; finished walkers do.
        if (c.getSize() > start) {
            c.setSize(start);
        }
        throw;
    }
}

// ---- The pass -------------------------------------------------------------------------------

// (source + bytes) as a 64-bit address with the carry on the high half becomes the source
// itself, and the bytes move into the dword offsets of the reads.
void SimplifyReadConstAddressAdd(Inst* read) {
    Inst* const base = read->Arg(0).TryInst();
    if (!base || base->GetOpcode() != Opcode::CompositeConstructU32x2) {
        return;
    }
    Inst* const lo = base->Arg(0).TryInst();
    Inst* const hi = base->Arg(1).TryInst();
    if (!lo || !hi || lo->GetOpcode() != Opcode::IAdd32 || hi->GetOpcode() != Opcode::IAdd32) {
        return;
    }
    Value source;
    Value addend;
    if (IsReadConstSource(lo->Arg(0))) {
        source = lo->Arg(0);
        addend = lo->Arg(1);
    } else if (IsReadConstSource(lo->Arg(1))) {
        source = lo->Arg(1);
        addend = lo->Arg(0);
    } else {
        return;
    }
    const Inst* const carry = hi->Arg(1).TryInst();
    if (!carry || carry->GetOpcode() != Opcode::SelectU32 || carry->Arg(1) != Value{1U} ||
        carry->Arg(2) != Value{0U}) {
        return;
    }
    // Another user of the address would lose the addend; such an address stays as it is.
    for (const IR::Use& use : base->Uses()) {
        if (use.user->GetOpcode() != Opcode::ReadConst || use.operand != 0) {
            return;
        }
    }
    base->SetArg(0, source);
    base->SetArg(1, hi->Arg(0));
    std::vector<Inst*> users;
    for (const IR::Use& use : base->Uses()) {
        users.push_back(use.user);
    }
    for (Inst* const user : users) {
        IR::IREmitter ir{*user->GetParent(), IR::Block::InstructionList::s_iterator_to(*user)};
        const Value old_offset = user->Arg(1);
        const Value dwords = addend.IsImmediate()
                                 ? Value{addend.U32() >> 2}
                                 : Value{ir.ShiftRightLogical(IR::U32{addend}, ir.Imm32(2U))};
        if (old_offset.IsImmediate() && dwords.IsImmediate()) {
            user->SetArg(1, Value{old_offset.U32() + dwords.U32()});
        } else {
            user->SetArg(1, Value{ir.IAdd(IR::U32{old_offset}, IR::U32{dwords})});
        }
    }
}

using ReadList = boost::container::small_vector<Inst*, 32>;

void CollectOffsetChain(Inst* first, ReadList& all_readconsts, ReadList& visited) {
    std::deque<Inst*> work{first};
    const auto enqueue = [&](const Value& value) {
        Inst* const inst = value.TryInst();
        if (inst && std::find(visited.begin(), visited.end(), inst) == visited.end()) {
            visited.push_back(inst);
            work.push_back(inst);
        }
    };
    while (!work.empty()) {
        Inst* const inst = work.front();
        work.pop_front();
        const Opcode op = inst->GetOpcode();
        if (op == Opcode::ReadConstBuffer) {
            if (!IsDescriptorRead(*inst)) {
                all_readconsts.push_back(inst);
                enqueue(inst->Arg(1));
            }
        } else if (IsAllowedOffsetInstruction(op)) {
            for (size_t i = inst->NumArgs(); i-- > 0;) {
                enqueue(inst->Arg(i));
            }
        }
    }
}

// The table pointer of a read: the canonical instruction of its address's low dword.
Inst* TablePointerOf(Inst* read, PassInfo& info) {
    Inst* const base = read->Arg(0).TryInst();
    if (!base || base->NumArgs() < 2) {
        return nullptr;
    }
    const Value lo = base->Arg(0);
    if (const Inst* const lo_inst = lo.TryInst();
        lo_inst && lo_inst->GetOpcode() == Opcode::ReadFirstLane) {
        // An address from a vector register is not flattened.
        return nullptr;
    }
    if (!IsReadConstSource(lo) || !IsReadConstSource(base->Arg(1))) {
        // An address formed another way (a phi, a select, other arithmetic) is not flattened.
        return nullptr;
    }
    Inst* const pointer = info.DeduplicateInstruction(lo.Inst());
    if (pointer->GetOpcode() == Opcode::GetUserData &&
        static_cast<u32>(pointer->Arg(0).ScalarReg()) > FirstSlot - 2) {
        // A root pointer must lie whole inside the user data.
        return nullptr;
    }
    return pointer;
}

} // Anonymous namespace

void FlattenExtendedUserdataPass(IR::Program& program) {
    Info& shader_info = program.info;
    ReadList all_readconsts;
    {
        const std::scoped_lock lock{Srt::g_srt_mutex};
        PassInfo info{program};
        ReadList visited;
        for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
             ++it) {
            for (Inst& inst : (*it)->Instructions()) {
                if (inst.GetOpcode() == Opcode::ReadConst) {
                    SimplifyReadConstAddressAdd(&inst);
                } else if (!IsDescriptorRead(inst)) {
                    continue;
                }
                all_readconsts.push_back(&inst);
                if (Inst* const offset = inst.Arg(1).TryInst()) {
                    CollectOffsetChain(offset, all_readconsts, visited);
                }
            }
        }
        // The program changed above; its order is taken only from here on, at the first
        // comparison of two offsets.

        for (Inst* const read : all_readconsts) {
            if (info.DeduplicateInstruction(read) != read) {
                continue;
            }
            Inst* const pointer = TablePointerOf(read, info);
            if (!pointer) {
                continue;
            }
            ReadMap& reads =
                info.pointer_uses.try_emplace(pointer, PointerListCompare{&info.order})
                    .first->second;
            reads.insert_or_assign(read->Arg(1), read);
            if (pointer->GetOpcode() == Opcode::GetUserData) {
                info.srt_roots.emplace(pointer->Arg(0).ScalarReg(), pointer);
            }
        }

        if (!info.srt_roots.empty()) {
            GenerateSrtProgram(info, shader_info);
        }

        for (Inst* const read : all_readconsts) {
            Inst* const canonical = info.DeduplicateInstruction(read);
            SetFlatbufOffset(read, GetFlatbufOffset(canonical));
        }
    }
    // Table reads without a slot read zero on the GPU (see the ReadConst emitter); descriptors
    // among them are reported by resource patching.
    const auto unresolved = std::count_if(all_readconsts.begin(), all_readconsts.end(),
                                          [](const Inst* read) {
                                              return read->GetOpcode() == Opcode::ReadConst &&
                                                     GetFlatbufOffset(read) == 0;
                                          });
    if (unresolved != 0) {
        LOG_WARNING(Render_Recompiler,
                    "Shader {:#x}: {} table reads could not be flattened and read zero",
                    shader_info.pgm_hash, unresolved);
    }
    // The walker runs without the lock: guest memory may still fault between its check and its
    // read, and the fault handlers must never wait behind a translation. A table outside guest
    // memory fails the translation where that can be reported; elsewhere its words read zero
    // and every later refresh refuses the work again.
    if (!shader_info.RefreshFlatBuf()) {
        ASSERT_MSG(!kel::assert_throws, "Shader {:#x} reads its resource table outside guest memory",
                   shader_info.pgm_hash);
    }
}

} // namespace Shader::Optimization
