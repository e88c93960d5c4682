#include <algorithm>
#include <memory>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::IR {

namespace Detail {
namespace {

struct FreeUseNode {
    FreeUseNode* next;
};

// The freed nodes of this thread, up to a bound; the rest go back to the heap.
struct UseNodeCache {
    static constexpr size_t MaxNodes = size_t{1} << 16;

    ~UseNodeCache();

    FreeUseNode* head = nullptr;
    size_t count = 0;
};

// Set once the thread's cache is gone: instructions destroyed later in the thread's exit free
// their nodes straight to the heap.
thread_local bool use_cache_gone = false;
thread_local UseNodeCache use_cache;

UseNodeCache::~UseNodeCache() {
    while (head != nullptr) {
        FreeUseNode* const node = head;
        head = node->next;
        ::operator delete(node);
    }
    count = 0;
    use_cache_gone = true;
}

} // Anonymous namespace

void* TakeUseNode() {
    if (!use_cache_gone) {
        UseNodeCache& cache = use_cache;
        if (FreeUseNode* const node = cache.head) {
            cache.head = node->next;
            --cache.count;
            return node;
        }
    }
    return ::operator new(UseNodeBytes);
}

void GiveUseNode(void* node) noexcept {
    if (!use_cache_gone) {
        UseNodeCache& cache = use_cache;
        if (cache.count < UseNodeCache::MaxNodes) {
            cache.head = ::new (node) FreeUseNode{cache.head};
            ++cache.count;
            return;
        }
    }
    ::operator delete(node);
}

} // namespace Detail

Inst::Inst(Opcode op_, u32 flags_) noexcept : op{op_}, flags{flags_} {
    if (op == Opcode::Phi) {
        std::construct_at(&phi_args);
    } else {
        std::construct_at(&args);
    }
}

Inst::~Inst() {
    if (op == Opcode::Phi) {
        std::destroy_at(&phi_args);
    } else {
        std::destroy_at(&args);
    }
}

void Inst::AddUse(Inst* user, u32 operand) {
    uses.push_back(Use{user, operand});
}

void Inst::RemoveUse(Inst* user, u32 operand) {
    // An argument slot has exactly one entry, so the search stops at it; the newest entries are
    // the ones most often taken back, so it starts from the end.
    const Use use{user, operand};
    for (auto it = uses.end(); it != uses.begin();) {
        --it;
        if (*it == use) {
            uses.erase(it);
            return;
        }
    }
}

void Inst::UndoUse(const Value& value, u32 operand) {
    if (Inst* const used = value.TryInst()) {
        used->RemoveUse(this, operand);
    }
}

void Inst::SetArg(size_t index, Value value) {
    if (index >= NumArgs()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op);
    }
    Value& slot = op == Opcode::Phi ? phi_args[index].second : args[index];
    UndoUse(slot, static_cast<u32>(index));
    if (Inst* const used = value.TryInst()) {
        used->AddUse(this, static_cast<u32>(index));
    }
    slot = value;
}

void Inst::ClearArgs() {
    if (op == Opcode::Phi) {
        for (size_t index = 0; index < phi_args.size(); ++index) {
            UndoUse(phi_args[index].second, static_cast<u32>(index));
        }
        phi_args.clear();
        return;
    }
    for (size_t index = 0; index < args.size(); ++index) {
        UndoUse(args[index], static_cast<u32>(index));
        args[index] = Value{};
    }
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
    if (Inst* const used = value.TryInst()) {
        used->AddUse(this, static_cast<u32>(phi_args.size()));
    }
    phi_args.emplace_back(predecessor, value);
}

void Inst::ReplaceUsesWith(Value replacement) {
    // Walk a copy: each SetArg removes its entry here, and a replacement that is this very
    // instruction would otherwise re-append entries forever.
    const std::vector<Use> former(uses.begin(), uses.end());
    for (const Use& use : former) {
        use.user->SetArg(use.operand, replacement);
    }
    Invalidate();
}

void Inst::ReplaceOpcode(Opcode opcode) {
    if (opcode == Opcode::Phi) {
        UNREACHABLE_MSG("Cannot transition into Phi");
    }
    if (op == Opcode::Phi) {
        std::destroy_at(&phi_args);
        std::construct_at(&args);
    }
    op = opcode;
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
