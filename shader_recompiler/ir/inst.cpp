#include <algorithm>
#include <memory>

#include "common/assert.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::IR {

Inst::Inst(Opcode op_, u32 flags_) noexcept : op{op_}, flags{flags_} {
    if (op == Opcode::Phi) {
        std::construct_at(&phi_args);
        std::construct_at(&phi_uses);
    } else {
        std::construct_at(&args);
        // Left unset until a use is recorded in it.
        ::new (static_cast<void*>(&arg_uses)) std::array<UseNode, 6>;
    }
}

Inst::~Inst() {
    // The whole pool goes at once: the lists this instruction's entries are linked into die with
    // it, so the entries are not unlinked first.
    if (op == Opcode::Phi) {
        for (UseNode* const node : phi_uses) {
            delete node;
        }
        std::destroy_at(&phi_uses);
        std::destroy_at(&phi_args);
    } else {
        std::destroy_at(&arg_uses);
        std::destroy_at(&args);
    }
}

void Inst::Record(const Value& value, size_t index) {
    if (Inst* const used = value.TryInst()) {
        UseNode& node = UseNodeOf(index);
        node.user = this;
        node.operand = static_cast<u32>(index);
        used->uses.PushBack(&node);
    }
}

void Inst::Drop(const Value& value, size_t index) noexcept {
    // An argument slot has exactly one entry, its own.
    if (Inst* const used = value.TryInst()) {
        used->uses.Erase(&UseNodeOf(index));
    }
}

void Inst::SetArg(size_t index, Value value) {
    if (index >= NumArgs()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op);
    }
    Value& slot = op == Opcode::Phi ? phi_args[index].second : args[index];
    Drop(slot, index);
    Record(value, index);
    slot = value;
}

void Inst::ClearArgs() {
    if (op == Opcode::Phi) {
        for (size_t index = 0; index < phi_args.size(); ++index) {
            Drop(phi_args[index].second, index);
        }
        phi_args.clear();
        for (UseNode* const node : phi_uses) {
            delete node;
        }
        phi_uses.clear();
        return;
    }
    for (size_t index = 0; index < args.size(); ++index) {
        Drop(args[index], index);
        args[index] = Value{};
    }
}

void Inst::DestroyPhiOperands() noexcept {
    // Entries still linked would be left pointing at storage that is about to go.
    for (size_t index = 0; index < phi_args.size(); ++index) {
        Drop(phi_args[index].second, index);
    }
    for (UseNode* const node : phi_uses) {
        delete node;
    }
    std::destroy_at(&phi_uses);
    std::destroy_at(&phi_args);
}

IR::Type Inst::Type() const {
    switch (op) {
    case Opcode::Phi:
        return static_cast<IR::Type>(static_cast<u32>(flags));
    case Opcode::GetVirtualRegister:
        return args[0].VirtualReg().type;
    default:
        return TypeOf(op);
    }
}

bool Inst::MayHaveSideEffects() const noexcept {
    const auto in = [this](Opcode first, Opcode last) { return op >= first && op <= last; };
    switch (op) {
    case Opcode::ConditionRef:
    case Opcode::Prologue:
    case Opcode::Epilogue:
    case Opcode::Discard:
    case Opcode::DiscardCond:
    case Opcode::DebugPrint:
    case Opcode::Barrier:
    case Opcode::WorkgroupMemoryBarrier:
    case Opcode::DeviceMemoryBarrier:
    case Opcode::EmitVertex:
    case Opcode::EmitPrimitive:
    case Opcode::WriteSharedU16:
    case Opcode::WriteSharedU32:
    case Opcode::WriteSharedU64:
    case Opcode::SetAttribute:
    case Opcode::SetPatch:
    case Opcode::SetTcsGenericAttribute:
    case Opcode::ImageWrite:
        return true;
    default:
        return in(Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicCmpSwap64) ||
               in(Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32) ||
               in(Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32);
    }
}

bool Inst::AreAllArgsImmediates() const {
    if (op == Opcode::Phi) {
        UNREACHABLE_MSG("Testing for all arguments are immediates on phi instruction");
    }
    const size_t num_args = NumArgs();
    return std::all_of(args.begin(), args.begin() + num_args,
                       [](const Value& value) { return value.IsImmediate(); });
}

Block* Inst::PhiBlock(size_t index) const {
    if (op != Opcode::Phi) {
        UNREACHABLE_MSG("{} is not a Phi instruction", op);
    }
    if (index >= phi_args.size()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    return phi_args[index].first;
}

void Inst::AddPhiOperand(Block* predecessor, const Value& value) {
    const size_t index = phi_args.size();
    phi_uses.push_back(new UseNode{nullptr, nullptr, this, static_cast<u32>(index)});
    phi_args.emplace_back(predecessor, value);
    Record(value, index);
}

void Inst::ReplaceUsesWith(Value replacement) {
    // The list is taken whole before it is walked: a replacement that is this very instruction
    // gets the entries back instead of re-appending them forever. Each user's slot is rewritten
    // and its entry moved to the replacement's list, in list order.
    Inst* const target = replacement.TryInst();
    UseNode* node = uses.head;
    uses.head = nullptr;
    uses.tail = nullptr;
    uses.count = 0;
    while (node != nullptr) {
        UseNode* const next = node->next;
        Inst* const user = node->user;
        Value& slot =
            user->op == Opcode::Phi ? user->phi_args[node->operand].second : user->args[node->operand];
        slot = replacement;
        if (target != nullptr) {
            target->uses.PushBack(node);
        } else {
            node->prev = nullptr;
            node->next = nullptr;
        }
        node = next;
    }
    Invalidate();
}

void Inst::ReplaceOpcode(Opcode opcode) {
    if (opcode == Opcode::Phi) {
        UNREACHABLE_MSG("Cannot transition into Phi");
    }
    if (op == Opcode::Phi) {
        DestroyPhiOperands();
        std::construct_at(&args);
        // Left unset until a use is recorded in it.
        ::new (static_cast<void*>(&arg_uses)) std::array<UseNode, 6>;
    }
    op = opcode;
    // Passes skip blocks by the opcodes they were told of.
    if (parent != nullptr) {
        parent->NoteOpcode(opcode);
    }
}

void Inst::Invalidate() {
    ClearArgs();
    ReplaceOpcode(Opcode::Void);
}

U32 GetBufferAddressComponent(const Inst* inst, u32 component) {
    const Inst* const address = inst->Arg(1).TryInst();
    ASSERT(address && address->GetOpcode() == Opcode::CompositeConstructU32x3);
    return U32{address->Arg(component)};
}

} // namespace Shader::IR
