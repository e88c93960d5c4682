/*
 * Rewrites guest tessellation shaders, which exchange attributes through shared (LDS) memory, so
 * that they use the host's control-point attributes and patch values. TessellationPreprocess has
 * to run first: it locates the tessellation constant buffer, turns strides and region bases into
 * immediates, and leaves a region number in the flags of the LDS accesses. HullShaderTransform and
 * DomainShaderTransform read that number back and split each byte address into control point, slot
 * and component, or into a patch dword. The strides they divide by come from the runtime info that
 * the preprocessing step filled in.
 */
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Attribute;
using IR::Inst;
using IR::Opcode;
using IR::Value;

// The values are the weights that TessConstantUseWalker adds up in an access's flags, and
// GetAttributeRegionKind casts the sum straight to this type, so the order must not change.
enum class AttributeRegion : u32 { InputCP, OutputCP, PatchConst };

// Control points live in vec4 attribute slots; the host offers 32 of them per control point.
constexpr u32 MaxControlPointStride = 32 * 16;

// Where the buffer descriptor is found. With ptr_base set to ScalarReg::Max the descriptor lies
// directly in user data and dword_off is a register number; otherwise ptr_base is the register
// holding a pointer and dword_off is the offset read through it.
struct TessSharpLocation {
    IR::ScalarReg ptr_base;
    u32 dword_off;

    bool operator==(const TessSharpLocation&) const = default;
};

// The cast checks nothing; callers keep dword below 120.
IR::Patch GenericPatch(u32 dword) {
    return static_cast<IR::Patch>(static_cast<u32>(IR::Patch::Component0) + dword);
}

bool IsLdsAccess(Opcode op) {
    return op == Opcode::LoadSharedU32 || op == Opcode::LoadSharedU64 ||
           op == Opcode::WriteSharedU32 || op == Opcode::WriteSharedU64;
}

// Identifies the descriptor of a constant-buffer read from its first dword alone. Two shapes are
// accepted: a user data register, or a constant read at an immediate offset through a pointer
// whose low half is a user data register. Anything else gives an empty result.
std::optional<TessSharpLocation> FindTessConstantSharp(const Inst& read) {
    const Inst* const sharp = read.Arg(0).TryInst();
    if (!sharp || sharp->GetOpcode() != Opcode::CompositeConstructU32x4) {
        return std::nullopt;
    }
    const Inst* const dw0 = sharp->Arg(0).TryInst();
    if (!dw0) {
        return std::nullopt;
    }
    if (dw0->GetOpcode() == Opcode::GetUserData) {
        return TessSharpLocation{IR::ScalarReg::Max, static_cast<u32>(dw0->Arg(0).ScalarReg())};
    }
    if (dw0->GetOpcode() == Opcode::ReadConst && dw0->Arg(1).IsImmediate()) {
        const Inst* const pointer = dw0->Arg(0).TryInst();
        if (pointer && pointer->GetOpcode() == Opcode::CompositeConstructU32x2) {
            const Inst* const base = pointer->Arg(0).TryInst();
            if (base && base->GetOpcode() == Opcode::GetUserData) {
                return TessSharpLocation{base->Arg(0).ScalarReg(), dw0->Arg(1).U32()};
            }
        }
    }
    return std::nullopt;
}

// The first constant-buffer read an address is computed from.
Inst* FindConstantRead(Inst* address) {
    std::deque<Inst*> queue{address};
    // Addresses may run through loop phis, so instructions already queued are skipped; otherwise a
    // cycle would never finish.
    std::unordered_set<Inst*> visited{address};
    while (!queue.empty()) {
        Inst* const inst = queue.front();
        queue.pop_front();
        if (inst->GetOpcode() == Opcode::ReadConstBuffer) {
            return inst;
        }
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            Inst* const arg = inst->Arg(i).TryInst();
            if (arg && visited.insert(arg).second) {
                queue.push_back(arg);
            }
        }
    }
    return nullptr;
}

void InitTessConstants(Info& info, RuntimeInfo& runtime_info, TessellationDataConstantBuffer& tc) {
    info.ReadTessConstantBuffer(tc);
    // The strides come from guest memory and size the host's attribute arrays.
    ASSERT_MSG(tc.ls_stride <= MaxControlPointStride && tc.hs_cp_stride <= MaxControlPointStride,
               "Tessellation strides {} and {} exceed the attribute slots", tc.ls_stride,
               tc.hs_cp_stride);
    runtime_info.InitFromTessConstants(tc);
}

// Follows each region base read forward to the LDS accesses whose address depends on it and adds
// the read's weight to their flags. Phi records outlive a single walk, which is how a phi that
// merges different bases is noticed.
class TessConstantUseWalker {
public:
    void WalkUsersOfTessConstant(Inst& read, u32 weight) {
        for (const IR::Use& use : std::vector<IR::Use>(read.Uses().begin(), read.Uses().end())) {
            Visit(use, weight, false);
        }
        // A new number for the next walk lets it pass through phis that earlier walks have already
        // entered.
        ++seq_num;
    }

private:
    // The last walk that entered the phi, and the operand through which the first walk came in.
    struct PhiInfo {
        u32 seq_num;
        u32 unique_edge;
    };

    // Recurses through the users of a value. The error flag is passed by value, so it affects only
    // what lies behind the phi that raised it.
    void Visit(const IR::Use& use, u32 weight, bool error) {
        Inst* const user = use.user;
        const Opcode op = user->GetOpcode();
        if (op == Opcode::Phi) {
            auto it = phi_infos.find(user);
            if (it == phi_infos.end()) {
                phi_infos.emplace(user, PhiInfo{seq_num, use.operand});
            } else if (it->second.seq_num < seq_num) {
                // An earlier walk came through here. If it used another operand, the phi chooses
                // between two bases: say one read enters by operand 0 and a later one by operand
                // 1. That is tolerated until an LDS address turns out to depend on it.
                it->second.seq_num = seq_num;
                error = error || it->second.unique_edge != use.operand;
            } else {
                // Second arrival within the same walk, for instance around a loop. Stopping here
                // ends the recursion and keeps the weight from being added again behind the phi.
                ASSERT(it->second.seq_num == seq_num);
                return;
            }
        } else if (IsLdsAccess(op) && use.operand == 0) {
            ASSERT_MSG(!error, "LDS instruction {} accesses ambiguous attribute type",
                       NameOf(op));
            user->SetFlags(user->Flags<u32>() + weight);
            return;
        }
        for (const IR::Use& next : std::vector<IR::Use>(user->Uses().begin(), user->Uses().end())) {
            Visit(next, weight, error);
        }
    }

    std::unordered_map<Inst*, PhiInfo> phi_infos;
    u32 seq_num{1};
};

AttributeRegion GetAttributeRegionKind(const Inst& inst, const Info& info,
                                       const RuntimeInfo& runtime_info) {
    // The sum left by the walker: an address built on no region base stays at 0, one using word 2
    // or word 3 once gets 1, and one using word 5 gets 2.
    const u32 counter = inst.Flags<u32>();
    if (counter == 0) {
        return AttributeRegion::InputCP;
    }
    // In a passthrough control shader a weight of 1 stands for patch constants, because the shader
    // writes no output control points of its own through LDS; HullShaderTransform adds that copy
    // itself.
    if (info.sw_stage == SwStage::TessellationControl && runtime_info.sw.tcs.IsPassthrough()) {
        ASSERT(counter == 1);
        return AttributeRegion::PatchConst;
    }
    ASSERT(counter <= 2);
    return static_cast<AttributeRegion>(counter);
}

// Recognizes a product with the stride as one factor. An immediate has to equal the stride
// exactly; other multiples are not recognized and simply stay in the address.
bool IsDivisibleByStride(const Value& term, u32 stride) {
    if (term.IsImmediate()) {
        return term.Type() == IR::Type::U32 && term.U32() == stride;
    }
    const Inst* const inst = term.Inst();
    switch (inst->GetOpcode()) {
    case Opcode::IMul32:
        return IsDivisibleByStride(inst->Arg(0), stride) ||
               IsDivisibleByStride(inst->Arg(1), stride);
    case Opcode::BitFieldSExtract:
    case Opcode::BitFieldUExtract:
        // The low 24 bits of a value are treated as the value itself, which holds while it fits in
        // that field.
        return inst->Arg(1) == Value{0U} && inst->Arg(2) == Value{24U} &&
               IsDivisibleByStride(inst->Arg(0), stride);
    default:
        return false;
    }
}

// Flattens a tree of additions, collecting in kept the terms that still matter. The result is true
// if at least one term was dropped.
bool TryOptimizeAddendInModulo(const Value& term, u32 stride, std::vector<Value>& kept) {
    if (IsOpcode(term, Opcode::IAdd32)) {
        const Inst* const add = term.Inst();
        // Both sides are evaluated before the results are combined. Written as one || expression,
        // a drop on the left would skip the right side and lose its terms from kept.
        const bool left = TryOptimizeAddendInModulo(add->Arg(0), stride, kept);
        const bool right = TryOptimizeAddendInModulo(add->Arg(1), stride, kept);
        return left || right;
    }
    if (IsDivisibleByStride(term, stride)) {
        return true;
    }
    kept.push_back(term);
    return false;
}

// Terms that are multiples of the stride do not change the offset within a control point.
IR::U32 TryOptimizeAddressModulo(const IR::U32& address, u32 stride, IR::IREmitter& ir) {
    std::vector<Value> kept;
    // With nothing dropped the original address is returned, so no equivalent chain of additions
    // is emitted. For id * 48 + 20 with stride 48, only 20 is kept and the result is 0 + 20.
    if (!TryOptimizeAddendInModulo(address, stride, kept)) {
        return address;
    }
    IR::U32 sum = ir.Imm32(0U);
    for (const Value& term : kept) {
        sum = ir.IAdd(sum, IR::U32{term});
    }
    return sum;
}

// Splits a byte address into control point, vec4 slot and component. With stride 48, address 116
// and dword 1, the address becomes 120: control point 120 / 48 = 2, byte 120 % 48 = 24, slot 24 >>
// 4 = 1, component (24 & 15) >> 2 = 2.
IR::F32 ReadTessControlPointAttribute(IR::U32 address, u32 stride, IR::IREmitter& ir, u32 dword,
                                      bool is_output_read_in_tcs) {
    if (dword != 0) {
        address = ir.IAdd(address, ir.Imm32(4 * dword));
    }
    // The quotient needs the full address, since the multiples of the stride that the modulo can
    // drop are what select the control point.
    const IR::U32 control_point = ir.IDiv(address, ir.Imm32(stride));
    const IR::U32 byte = ir.IMod(TryOptimizeAddressModulo(address, stride, ir), ir.Imm32(stride));
    const IR::U32 slot = ir.ShiftRightLogical(byte, ir.Imm32(4U));
    const IR::U32 component =
        ir.ShiftRightLogical(ir.BitwiseAnd(byte, ir.Imm32(15U)), ir.Imm32(2U));
    return is_output_read_in_tcs ? ir.ReadTcsGenericOuputAttribute(control_point, slot, component)
                                 : ir.GetTessGenericAttribute(control_point, slot, component);
}

// A 64-bit read is the two dwords packed together.
Value ReadLdsValue(IR::IREmitter& ir, const Inst& load, const auto& read_dword) {
    if (load.GetOpcode() == Opcode::LoadSharedU32) {
        return ir.BitCast<IR::U32>(read_dword(0U));
    }
    const IR::U32 low = ir.BitCast<IR::U32>(read_dword(0U));
    const IR::U32 high = ir.BitCast<IR::U32>(read_dword(1U));
    return ir.PackUint2x32(ir.CompositeConstruct(low, high));
}

IR::Patch FactorPatch(AmdGpu::TessellationType type, u32 index) {
    switch (type) {
    case AmdGpu::TessellationType::Isoline:
        ASSERT(index < 2);
        return static_cast<IR::Patch>(index);
    case AmdGpu::TessellationType::Triangle:
        ASSERT(index < 4);
        // The triangle's fourth dword is its interior factor, while for a quad dword 3 casts
        // directly to the patch value of that number.
        return index == 3 ? IR::Patch::TessellationLodInteriorU : static_cast<IR::Patch>(index);
    case AmdGpu::TessellationType::Quad:
        ASSERT(index < 6);
        return static_cast<IR::Patch>(index);
    default:
        UNREACHABLE();
    }
}

IR::Block::iterator AfterPrologueExec(IR::Block& block) {
    auto it = std::ranges::find_if(
        block, [](const Inst& inst) { return inst.GetOpcode() == Opcode::Prologue; });
    ASSERT(it != block.end());
    // Steps over Prologue and the single instruction behind it, which must exist. The returned
    // position is where new code can be inserted, and it may be the end of the block.
    ++it;
    ASSERT(it != block.end());
    return ++it;
}

} // Anonymous namespace

// Must run before the hull and domain transforms, which depend on the flags, immediates and
// runtime strides it produces. It works in stages: find the buffer, replace reads of its words,
// simplify the packed invocation info, then fold constants.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info) {
    Info& info = program.info;
    TessellationDataConstantBuffer constants{};
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (!IsLdsAccess(inst.GetOpcode())) {
                continue;
            }
            Inst* const address = inst.Arg(0).TryInst();
            // An access whose address involves no constant buffer gives no hint about the
            // descriptor and is passed over.
            Inst* const read = address ? FindConstantRead(address) : nullptr;
            if (!read) {
                continue;
            }
            const auto location = FindTessConstantSharp(*read);
            if (!location) {
                UNREACHABLE_MSG("Failed to match tess constant sharp");
            }
            // A negative offset means that no location is known yet. Once one is recorded, each
            // later match has to agree with it.
            if (info.tess_consts_dword_offset < 0) {
                info.tess_consts_ptr_base = location->ptr_base;
                info.tess_consts_dword_offset = static_cast<s32>(location->dword_off);
            } else {
                ASSERT_MSG(info.tess_consts_ptr_base == location->ptr_base &&
                               info.tess_consts_dword_offset ==
                                   static_cast<s32>(location->dword_off),
                           "TessConstants V# is ambiguous");
            }
            // The location is not passed along; it has to be in info before the constants are
            // read.
            InitTessConstants(info, runtime_info, constants);
            // Leaves this block only. Later blocks are still searched, and their first match is
            // checked against the recorded location.
            break;
        }
    }
    ASSERT(info.tess_consts_dword_offset >= 0);
    const TessSharpLocation stored{info.tess_consts_ptr_base,
                                   static_cast<u32>(info.tess_consts_dword_offset)};

    TessConstantUseWalker walker;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::ReadConstBuffer ||
                FindTessConstantSharp(inst) != std::optional{stored}) {
                continue;
            }
            const Value offset = inst.Arg(1);
            ASSERT_MSG(offset.IsImmediate(), "Tessellation constant read with dynamic index");
            const u32 word = offset.U32();
            ASSERT(word <= 8);
            switch (word) {
            case 0:
                ASSERT(info.sw_stage == SwStage::TessellationControl);
                // As an immediate, the stride can be recognized by IsDivisibleByStride when
                // addresses are simplified later.
                inst.ReplaceUsesWith(Value{constants.ls_stride});
                break;
            case 1:
                inst.ReplaceUsesWith(Value{constants.hs_cp_stride});
                break;
            case 2:
            case 3:
            case 5:
                // The walk has to precede the replacement, which takes away the very uses it
                // follows. Setting the base to 0 afterwards makes addresses relative to the start
                // of their region, as the transforms expect.
                walker.WalkUsersOfTessConstant(inst, word == 5 ? 2 : 1);
                inst.ReplaceUsesWith(Value{0U});
                break;
            default:
                break;
            }
        }
    }

    if (info.sw_stage == SwStage::TessellationControl) {
        for (IR::Block* const block : program.blocks) {
            for (Inst& inst : *block) {
                if (inst.GetOpcode() != Opcode::BitFieldUExtract) {
                    continue;
                }
                const Inst* const source = inst.Arg(0).TryInst();
                if (!source || source->GetOpcode() != Opcode::GetAttributeU32 ||
                    source->Arg(0).Attribute() != Attribute::PackedHullInvocationInfo ||
                    !inst.Arg(1).IsImmediate() || !inst.Arg(2).IsImmediate()) {
                    continue;
                }
                const u32 offset = inst.Arg(1).U32();
                const u32 count = inst.Arg(2).U32();
                // Bits 0 to 7 of the packed value are taken as 0, so terms scaled by them vanish
                // from the addresses once constants are folded.
                if (offset == 0 && count == 8) {
                    inst.ReplaceUsesWith(Value{0U});
                } else if (offset == 8 && count == 5) {
                    // Bits 8 to 12 hold the control point being processed, which the host provides
                    // as InvocationId. A passthrough shader gets 0 instead.
                    if (runtime_info.sw.tcs.IsPassthrough()) {
                        inst.ReplaceUsesWith(Value{0U});
                    } else {
                        IR::IREmitter ir{*block, IteratorOf(inst)};
                        inst.ReplaceUsesWith(ir.GetAttributeU32(Attribute::InvocationId));
                    }
                }
            }
        }
    }
    // Folds the new immediates into the addresses. A patch address of base + 24 becomes plain 24,
    // and the transforms insist on an immediate there.
    ConstantPropagationPass(program.post_order_blocks);
}

// Replaces tess factor stores, LDS writes and LDS reads in a control shader. Requires the flags
// and strides left by TessellationPreprocess.
void HullShaderTransform(IR::Program& program, RuntimeInfo& runtime_info) {
    const Info& info = program.info;
    const auto& tcs = runtime_info.sw.tcs;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            // New code goes in front of the current instruction, so the loop does not visit it and
            // its results are available to the instruction's users.
            IR::IREmitter ir{*block, IteratorOf(inst)};
            if (op == Opcode::StoreBufferU32 || op == Opcode::StoreBufferU32x2 ||
                op == Opcode::StoreBufferU32x3 || op == Opcode::StoreBufferU32x4) {
                const IR::U32 soffset = IR::GetBufferAddressComponent(&inst, 2);
                const Inst* const base = soffset.TryInst();
                // Only stores based on the tess factor buffer are factors; other buffer stores
                // stay as they are.
                if (!base || base->GetOpcode() != Opcode::GetAttributeU32 ||
                    base->Arg(0).Attribute() != Attribute::TessFactorsBufferBase) {
                    continue;
                }
                const IR::U32 index = IR::GetBufferAddressComponent(&inst, 0);
                const IR::U32 voffset = IR::GetBufferAddressComponent(&inst, 1);
                ASSERT_MSG(index.IsImmediate() && index.U32() == 0 && voffset.IsImmediate(),
                           "unhandled pattern in tess factor store");
                // Byte offsets become a factor index. An instruction offset of 4 plus a voffset of
                // 4 gives 2, so a two-dword store there sets factors 2 and 3, for a triangle the
                // last edge and the interior.
                const u32 first = (static_cast<u32>(inst.Flags<IR::BufferInstInfo>().inst_offset) +
                                   voffset.U32()) >> 2;
                const u32 count = op == Opcode::StoreBufferU32     ? 1
                                  : op == Opcode::StoreBufferU32x2 ? 2
                                  : op == Opcode::StoreBufferU32x3 ? 3
                                                                   : 4;
                const Value data = inst.Arg(2);
                std::array<Value, 4> dwords{data};
                if (count > 1) {
                    const Inst* const composite = data.TryInst();
                    ASSERT(composite && (composite->GetOpcode() == Opcode::CompositeConstructU32x2 ||
                                         composite->GetOpcode() == Opcode::CompositeConstructU32x3 ||
                                         composite->GetOpcode() == Opcode::CompositeConstructU32x4));
                    for (u32 i = 0; i < count; ++i) {
                        dwords[i] = composite->Arg(i);
                    }
                }
                // Invalidate drops the operands, so they were copied out beforehand. The
                // instruction itself stays in the block's list, which keeps the surrounding
                // iteration valid.
                inst.Invalidate();
                for (u32 i = 0; i < count; ++i) {
                    const Value dword = dwords[i];
                    // If the dword was a float to begin with, that float is used directly instead
                    // of casting it back.
                    const IR::F32 value = IsOpcode(dword, Opcode::BitCastU32F32)
                                              ? IR::F32{dword.Inst()->Arg(0)}
                                              : ir.BitCast<IR::F32>(IR::U32{dword});
                    ir.SetPatch(FactorPatch(tcs.tess_type, first + i), value);
                }
                continue;
            }
            if (op == Opcode::WriteSharedU32 || op == Opcode::WriteSharedU64) {
                const AttributeRegion region = GetAttributeRegionKind(inst, info, runtime_info);
                // Input control points are read-only in this stage, so a write must have picked up
                // a region base.
                ASSERT(region != AttributeRegion::InputCP);
                const IR::U32 address{inst.Arg(0)};
                std::array<IR::U32, 2> dwords;
                u32 count = 1;
                if (op == Opcode::WriteSharedU32) {
                    dwords[0] = IR::U32{inst.Arg(1)};
                } else {
                    // Element 0 is the low dword and belongs to the lower address, matching the
                    // order in which ReadLdsValue packs its halves.
                    const Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
                    dwords[0] = IR::U32{ir.CompositeExtract(halves, 0)};
                    dwords[1] = IR::U32{ir.CompositeExtract(halves, 1)};
                    count = 2;
                }
                for (u32 i = 0; i < count; ++i) {
                    const IR::F32 data = ir.BitCast<IR::F32>(dwords[i]);
                    if (region == AttributeRegion::OutputCP) {
                        const u32 stride = tcs.hs_output_cp_stride;
                        const IR::U32 byte_address = ir.IAdd(address, ir.Imm32(4 * i));
                        // No control point is computed, because an invocation can write only its
                        // own on the host. With stride 64, byte address 100 leaves 36, which is
                        // slot 2, component 1.
                        const IR::U32 byte = ir.IMod(
                            TryOptimizeAddressModulo(byte_address, stride, ir), ir.Imm32(stride));
                        ir.SetTcsGenericAttribute(
                            data, ir.ShiftRightLogical(byte, ir.Imm32(4U)),
                            ir.ShiftRightLogical(ir.BitwiseAnd(byte, ir.Imm32(15U)),
                                                 ir.Imm32(2U)));
                    } else {
                        ASSERT_MSG(address.IsImmediate(), "patch addr non imm, inst {}",
                                   NameOf(op));
                        // The region base is already 0, so the address counts from the first patch
                        // constant: byte 24 is dword 6, and a 64-bit write also sets dword 7.
                        const u32 dword = (address.U32() >> 2) + i;
                        ASSERT_MSG(dword < 120, "Patch constant {} out of range", dword);
                        ir.SetPatch(GenericPatch(dword), data);
                    }
                }
                inst.Invalidate();
                continue;
            }
            if (op == Opcode::LoadSharedU32 || op == Opcode::LoadSharedU64) {
                const AttributeRegion region = GetAttributeRegionKind(inst, info, runtime_info);
                ASSERT_MSG(region != AttributeRegion::PatchConst,
                           "Unhandled read of patchconst attribute in hull shader");
                const bool output = region == AttributeRegion::OutputCP;
                // Outputs and inputs are laid out with different strides; using the wrong one
                // would select the wrong control point and slot.
                const u32 stride = output ? tcs.hs_output_cp_stride : tcs.ls_stride;
                const IR::U32 address{inst.Arg(0)};
                const auto read = [&](u32 dword) {
                    return ReadTessControlPointAttribute(address, stride, ir, dword, output);
                };
                inst.ReplaceUsesWith(ReadLdsValue(ir, inst, read));
            }
        }
    }
    // A passthrough shader does not copy its control points itself, so each invocation forwards
    // its own here. The code goes in the first block, ahead of any branching.
    if (tcs.IsPassthrough()) {
        IR::Block& first = *program.blocks.front();
        IR::IREmitter ir{first, AfterPrologueExec(first)};
        const IR::U32 id = ir.GetAttributeU32(Attribute::InvocationId);
        // Rounds up to whole vec4 slots: a stride of 40 gives 55 / 16 = 3 slots, hence 12
        // components. A stride of 0 copies nothing.
        const u32 slots = (std::min(tcs.ls_stride, MaxControlPointStride) + 15) / 16;
        for (u32 slot = 0; slot < slots; ++slot) {
            for (u32 c = 0; c < 4; ++c) {
                ir.SetTcsGenericAttribute(
                    ir.GetTessGenericAttribute(id, ir.Imm32(slot), ir.Imm32(c)), ir.Imm32(slot),
                    ir.Imm32(c));
            }
        }
    }
}

// The evaluation side only reads: output control points and patch constants written by the control
// stage. It relies on the same flags from TessellationPreprocess.
void DomainShaderTransform(const IR::Program& program, const RuntimeInfo& runtime_info) {
    const Info& info = program.info;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::LoadSharedU32 && op != Opcode::LoadSharedU64) {
                continue;
            }
            const AttributeRegion region = GetAttributeRegionKind(inst, info, runtime_info);
            // Input control points belong to the control stage and cannot be read here, so an
            // access without a region base is an error.
            ASSERT(region != AttributeRegion::InputCP);
            IR::IREmitter ir{*block, IteratorOf(inst)};
            const IR::U32 address{inst.Arg(0)};
            const auto read = [&](u32 dword) -> IR::F32 {
                if (region == AttributeRegion::OutputCP) {
                    return ReadTessControlPointAttribute(
                        address, runtime_info.sw.tes.hs_output_cp_stride, ir, dword, false);
                }
                // A computed patch-constant address names no patch slot.
                ASSERT_MSG(address.IsImmediate(), "patch addr non imm, inst {}", NameOf(op));
                // A 64-bit read at byte 40 covers patch dwords 10 and 11; each is checked on its
                // own.
                const u32 index = (address.U32() >> 2) + dword;
                ASSERT_MSG(index < 120, "Patch constant {} out of range", index);
                return ir.GetPatch(GenericPatch(index));
            };
            inst.ReplaceUsesWith(ReadLdsValue(ir, inst, read));
        }
    }
}

} // namespace Shader::Optimization
