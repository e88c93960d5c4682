/*
 * Walks a program and records, for each buffer, image and flagged data share access, which IR
 * values make up its descriptor. ResourceDiscoverPass sorts instructions by opcode, the Discover
 * helpers gather the descriptor dwords, and the Check helpers recognise guest code that edits a
 * dword before use. A recognised edit is peeled off, so the record holds the unedited source plus
 * a post op naming the edit to redo after the fetch. Sources are marked only after this peeling,
 * because the marking accepts nothing but plain loads and immediates. Instructions keep their
 * arguments; just the flags of constant buffer reads change.
 */
#include "common/assert.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

bool IsBufferInst(Opcode op) {
    return op == Opcode::ReadConstBuffer ||
           InRange(op, Opcode::LoadBufferU8, Opcode::BufferAtomicFCmpSwap32);
}

bool IsImageInst(Opcode op) {
    switch (op) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
    case Opcode::ImageRead:
    case Opcode::ImageWrite:
        return true;
    default:
        return InRange(op, Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32);
    }
}

// Shared memory opcodes count only when the low byte of their flags is non-zero; the others get no
// record. Append and consume need no such flag.
bool IsDataShareRecord(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        return true;
    }
    return InRange(op, Opcode::LoadSharedU16, Opcode::SharedAtomicCmpSwap64) &&
           (inst.Flags<u32>() & 0xFF) != 0;
}

// An instruction of the given opcode with an immediate at the given argument position.
bool IsWithImm(const Value& value, Opcode op, size_t arg, u32 imm) {
    const Inst* const inst = value.TryInst();
    return inst && inst->GetOpcode() == op && inst->Arg(arg).IsImmediate() &&
           inst->Arg(arg).U32() == imm;
}

// Convention of the Check results: when found is false, the leading value is the dword that was
// passed in, unchanged.
struct StridePatchResult {
    Value vsharp_dw1{};
    u32 dw1_mask{};
    bool found{};
};

struct InlineCbufResult {
    Value vsharp_dw0{};
    bool found{};
};

struct CubeTo2DArrayResult {
    Value tsharp_dw3{};
    Value tsharp_dw4{};
    bool found{};
};

struct AnisoLod0Result {
    Value ssharp_dw0{};
    Value tsharp_dw3{};
    bool found{};
};

struct SamplerPatchResult {
    Value ssharp_dw0{};
    bool found{};
};

// Matches an address computed as program counter plus constant, in either operand order, and folds
// it to one immediate. A GetPcLo argument of 0x40 and an offset of 0x100 give 0x140. The sum is 32
// bits wide and wraps, so a negative offset stored as a large unsigned number steps backwards.
InlineCbufResult CheckInlineCbufPattern(const Value& dw0) {
    const Inst* const add = dw0.TryInst();
    if (!add || add->GetOpcode() != Opcode::IAdd32) {
        return {dw0};
    }
    const Value a = add->Arg(0);
    const Value b = add->Arg(1);
    if (a.IsImmediate() == b.IsImmediate()) {
        return {dw0};
    }
    const Value pc = a.IsImmediate() ? b : a;
    const Value offset = a.IsImmediate() ? a : b;
    const Inst* const get_pc = pc.Inst();
    if (get_pc->GetOpcode() != Opcode::GetPcLo || !get_pc->Arg(0).IsImmediate()) {
        return {dw0};
    }
    return {Value{offset.U32() + get_pc->Arg(0).U32()}, true};
}

// Matches only when the immediate is the second operand. The mask is kept whole so that it can be
// ORed into dword 1 again after the fetch.
StridePatchResult CheckStridePatchPattern(const Value& dw1) {
    const Inst* const inst = dw1.TryInst();
    if (!inst || inst->GetOpcode() != Opcode::BitwiseOr32 || !inst->Arg(1).IsImmediate()) {
        return {dw1};
    }
    return {inst->Arg(0), inst->Arg(1).U32(), true};
}

// Matches code that replaces the top four bits of dword 3 with 0xD and the low 13 bits of dword 4
// with a computed value; 0xB1234567 in dword 3 would become 0xD1234567. Both edits must be
// present. The dwords from before the masking are returned, and the value merged into dword 4 is
// dropped.
CubeTo2DArrayResult CheckCubeTo2DArrayPattern(const Value& dw3, const Value& dw4) {
    const Inst* const or3 = dw3.TryInst();
    const Inst* const or4 = dw4.TryInst();
    if (!or3 || or3->GetOpcode() != Opcode::BitwiseOr32 || !or4 ||
        or4->GetOpcode() != Opcode::BitwiseOr32) {
        return {dw3, dw4};
    }
    const Value type_bits = or3->Arg(0);
    if (!type_bits.IsImmediate() || type_bits.U32() != 0xD0000000U ||
        !IsWithImm(or3->Arg(1), Opcode::BitwiseAnd32, 1, 0x0FFFFFFFU)) {
        return {dw3, dw4};
    }
    if (or4->Arg(0).IsImmediate() || or4->Arg(1).IsImmediate() ||
        !IsWithImm(or4->Arg(1), Opcode::BitwiseAnd32, 1, 0xFFFFE000U)) {
        return {dw3, dw4};
    }
    return {or3->Arg(1).Inst()->Arg(0), or4->Arg(1).Inst()->Arg(0), true};
}

// Matches a select that clears bits 9 to 11 of the sampler dword when bits 12 to 19 of an image
// dword are zero, and keeps it otherwise. Both the unmasked sampler value and the image dword are
// returned, so that the choice can be made again from fetched descriptors.
AnisoLod0Result CheckDisableAnisoLod0Pattern(const Value& dw0) {
    const Inst* const select = dw0.TryInst();
    if (!select || select->GetOpcode() != Opcode::SelectU32) {
        return {dw0};
    }
    const Inst* const cond = select->Arg(0).TryInst();
    if (!cond || cond->GetOpcode() != Opcode::IEqual32 || !cond->Arg(1).IsImmediate() ||
        cond->Arg(1).U32() != 0) {
        return {dw0};
    }
    const Inst* const extract = cond->Arg(0).TryInst();
    if (!extract || extract->GetOpcode() != Opcode::BitFieldUExtract ||
        !IsWithImm(cond->Arg(0), Opcode::BitFieldUExtract, 1, 12) ||
        !IsWithImm(cond->Arg(0), Opcode::BitFieldUExtract, 2, 8)) {
        return {dw0};
    }
    if (!IsWithImm(select->Arg(1), Opcode::BitwiseAnd32, 1, 0xFFFFF1FFU)) {
        return {dw0};
    }
    // The record has to name one load, while a phi would stand for a different one on each
    // incoming path.
    ASSERT(!IsOpcode(select->Arg(2), Opcode::Phi));
    ASSERT(!IsOpcode(extract->Arg(0), Opcode::Phi));
    return {select->Arg(2), extract->Arg(0), true};
}

// The mask clears the low nine bits, so 0x1234 becomes 0x1200. The immediate must be the first
// operand here.
SamplerPatchResult CheckForceClampToWrapPattern(const Value& dw0) {
    const Inst* const inst = dw0.TryInst();
    if (inst && inst->GetOpcode() == Opcode::BitwiseAnd32 && inst->Arg(0).IsImmediate() &&
        inst->Arg(0).U32() == 0xFFFFFE00U) {
        return {inst->Arg(1), true};
    }
    return {dw0};
}

// Same mask as in the wrap check, then an OR, so the low nine bits end up as exactly 0x12: 0x1234
// becomes 0x1200, then 0x1212. An OR without the mask is rejected, since old bits would remain.
SamplerPatchResult CheckForceClampToLastTexelPattern(const Value& dw0) {
    const Inst* const inst = dw0.TryInst();
    if (inst && inst->GetOpcode() == Opcode::BitwiseOr32 && inst->Arg(0).IsImmediate() &&
        inst->Arg(0).U32() == 0x12) {
        const Inst* const mask = inst->Arg(1).TryInst();
        if (mask && mask->GetOpcode() == Opcode::BitwiseAnd32 && mask->Arg(0).IsImmediate() &&
            mask->Arg(0).U32() == 0xFFFFFE00U) {
            return {mask->Arg(1), true};
        }
    }
    return {dw0};
}

// Clears bits 9 to 11 and 16 to 18 unconditionally, so no image dword takes part.
SamplerPatchResult CheckClearAnisoRatioAndThresholdPattern(const Value& dw0) {
    if (IsWithImm(dw0, Opcode::BitwiseAnd32, 1, 0xFFF8F1FFU)) {
        return {dw0.Inst()->Arg(0), true};
    }
    return {dw0};
}

SamplerPatchResult CheckForceUnnormalizedPattern(const Value& dw0) {
    const Inst* const inst = dw0.TryInst();
    if (!inst || inst->GetOpcode() != Opcode::BitwiseOr32) {
        return {dw0};
    }
    const Value a = inst->Arg(0);
    const Value b = inst->Arg(1);
    if (a.IsImmediate() == b.IsImmediate()) {
        return {dw0};
    }
    const Value imm = a.IsImmediate() ? a : b;
    if (imm.U32() != 0x8000) {
        return {dw0};
    }
    return {a.IsImmediate() ? b : a, true};
}

// Every descriptor dword must come from user data or a flattened constant read.
void MarkReadConstBufferSharpSources(const SharpReference& sharp) {
    // Edits must have been peeled off by now: a leftover AND, OR or select would reach the
    // assertion. Immediates have no producing instruction and are skipped.
    for (u32 i = 0; i < sharp.num_dwords; ++i) {
        Inst* const source = sharp.dwords[i].TryInst();
        if (!source) {
            continue;
        }
        switch (source->GetOpcode()) {
        case Opcode::ReadConst:
        case Opcode::GetUserData:
            break;
        case Opcode::ReadConstBuffer: {
            auto info = source->Flags<IR::BufferInstInfo>();
            info.sharp_source = 1;
            source->SetFlags(info);
            break;
        }
        default:
            ASSERT_MSG(false, "Descriptor dword {} comes from {}", i, source->GetOpcode());
        }
    }
}

void DiscoverBufferSharp(Inst& inst, ResourceDiscoveryList& list) {
    ResourceDiscovery& record = list.emplace_back();
    record.user = &inst;
    SharpReference& sharp = record.sharps[0];
    Inst* const descriptor = inst.Arg(0).TryInst();
    ASSERT_MSG(descriptor, "Buffer descriptor of {} is not computed", inst.GetOpcode());
    sharp.num_dwords = static_cast<u32>(std::min<size_t>(descriptor->NumArgs(), 8));
    for (u32 i = 0; i < sharp.num_dwords; ++i) {
        Value dword = descriptor->Arg(i);
        // The load behind ReadFirstLane is what can be fetched; the marking step would reject the
        // wrapper itself.
        if (IsOpcode(dword, Opcode::ReadFirstLane)) {
            dword = dword.Inst()->Arg(0);
        }
        sharp.dwords[i] = dword;
    }
    const InlineCbufResult inline_cbuf = CheckInlineCbufPattern(sharp.dwords[0]);
    // The folded address takes the place of dword 0 and dword 1 becomes zero, leaving the program
    // base to be added through the post op. This form goes before the stride edit because a
    // reference carries a single post op.
    if (inline_cbuf.found) {
        sharp.dwords[0] = inline_cbuf.vsharp_dw0;
        sharp.dwords[1] = Value{0U};
        sharp.post_op = SharpFetchPostOp::OffsetByProgramBase;
    } else if (descriptor->NumArgs() > 1) {
        const StridePatchResult stride = CheckStridePatchPattern(descriptor->Arg(1));
        if (stride.found) {
            sharp.dwords[1] = stride.vsharp_dw1;
            sharp.post_op = SharpFetchPostOp::BitwiseOrDw1WithImm;
            sharp.post_op_data.dw1_mask = stride.dw1_mask;
        }
    }
    MarkReadConstBufferSharpSources(sharp);
}

// Appends instead of overwriting, so two calls can join the halves of an image descriptor.
// Arguments beyond the capacity of the array are dropped.
void AppendArgs(SharpReference& sharp, const Inst* source) {
    for (size_t i = 0; i < source->NumArgs() && sharp.num_dwords < sharp.dwords.size(); ++i) {
        sharp.dwords[sharp.num_dwords++] = source->Arg(i);
    }
}

// The handle joins a low and a high half. The high half may have no producing instruction, which
// leaves just the low dwords; this is why the cube check first makes sure that dword 4 exists.
void DiscoverImageSharp(Inst& inst, ResourceDiscoveryList& list) {
    const Inst* const handle = inst.Arg(0).TryInst();
    ASSERT(handle && handle->GetOpcode() == Opcode::ImageHandle);
    ResourceDiscovery& record = list.emplace_back();
    record.user = &inst;
    SharpReference& image = record.sharps[0];
    const Inst* const low = handle->Arg(0).TryInst();
    ASSERT(low);
    AppendArgs(image, low);
    if (const Inst* const high = handle->Arg(1).TryInst()) {
        AppendArgs(image, high);
    }
    if (image.num_dwords > 4) {
        const CubeTo2DArrayResult cube = CheckCubeTo2DArrayPattern(image.dwords[3], image.dwords[4]);
        if (cube.found) {
            image.dwords[3] = cube.tsharp_dw3;
            image.dwords[4] = cube.tsharp_dw4;
            image.post_op = SharpFetchPostOp::ConvertCubeTo2DArray;
        }
    }
    MarkReadConstBufferSharpSources(image);
    // Only the sampling opcode goes on to read a sampler from argument 1; for the others sharps[1]
    // keeps its default state.
    if (inst.GetOpcode() != Opcode::ImageSampleRaw) {
        return;
    }
    SharpReference& sampler = record.sharps[1];
    const Inst* const sampler_source = inst.Arg(1).TryInst();
    ASSERT(sampler_source);
    AppendArgs(sampler, sampler_source);
    // The checks all look at this original dword and the first match wins, so at most one post op
    // is recorded.
    const Value dw0 = sampler.dwords[0];
    if (const AnisoLod0Result aniso = CheckDisableAnisoLod0Pattern(dw0); aniso.found) {
        sampler.dwords[0] = aniso.ssharp_dw0;
        sampler.post_op = SharpFetchPostOp::DisableAnisoIfSingleLod;
        sampler.post_op_data.lod_prod = aniso.tsharp_dw3;
    } else {
        using Check = SamplerPatchResult (*)(const Value&);
        static constexpr std::pair<Check, SharpFetchPostOp> checks[]{
            {CheckForceClampToWrapPattern, SharpFetchPostOp::ForceRepeatXyzClamp},
            {CheckForceClampToLastTexelPattern, SharpFetchPostOp::ForceLastTexelXyClamp},
            {CheckClearAnisoRatioAndThresholdPattern,
             SharpFetchPostOp::ClearAnisoRatioAndThreshold},
            {CheckForceUnnormalizedPattern, SharpFetchPostOp::ForceUnnormalizedCoords},
        };
        for (const auto& [check, post_op] : checks) {
            if (const SamplerPatchResult result = check(dw0); result.found) {
                sampler.dwords[0] = result.ssharp_dw0;
                sampler.post_op = post_op;
                break;
            }
        }
    }
    MarkReadConstBufferSharpSources(sampler);
}

} // Anonymous namespace

// Records follow block and instruction order. They hold pointers to the instructions, which
// therefore have to stay alive until patching is done.
ResourceDiscoveryList ResourceDiscoverPass(IR::Program& program, const Profile&) {
    ResourceDiscoveryList list;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (IsBufferInst(op)) {
                DiscoverBufferSharp(inst, list);
            } else if (IsImageInst(op)) {
                DiscoverImageSharp(inst, list);
            } else if (IsDataShareRecord(inst)) {
                // There is no descriptor to trace for a data share access, so the sharps stay
                // empty.
                list.emplace_back().user = &inst;
            }
        }
    }
    return list;
}

} // namespace Shader::Optimization
