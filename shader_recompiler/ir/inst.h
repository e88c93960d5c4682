#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <list>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

// One entry of a use list: the using instruction and the argument position it uses.
struct Use {
    Inst* user{};
    u32 operand{};

    bool operator==(const Use&) const = default;
};

namespace Detail {
// Use-list entries come and go by the hundred thousand while a large shader is translated; the
// calling thread keeps the freed ones to hand them out again instead of asking the heap each time.
inline constexpr size_t UseNodeBytes = 32;
void* TakeUseNode();
void GiveUseNode(void* node) noexcept;
} // namespace Detail

template <typename T>
struct UseNodeAllocator {
    using value_type = T;

    UseNodeAllocator() noexcept = default;
    template <typename U>
    UseNodeAllocator(const UseNodeAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if constexpr (sizeof(T) <= Detail::UseNodeBytes &&
                      alignof(T) <= alignof(std::max_align_t)) {
            if (n == 1) {
                return static_cast<T*>(Detail::TakeUseNode());
            }
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept {
        if constexpr (sizeof(T) <= Detail::UseNodeBytes &&
                      alignof(T) <= alignof(std::max_align_t)) {
            if (n == 1) {
                Detail::GiveUseNode(p);
                return;
            }
        }
        ::operator delete(p);
    }

    template <typename U>
    bool operator==(const UseNodeAllocator<U>&) const noexcept {
        return true;
    }
};

using UseList = std::list<Use, UseNodeAllocator<Use>>;

using InstListHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

// Invariant kept by every operand edit: each argument that is an instruction result has exactly
// one matching entry in that instruction's use list, and every entry has such an argument.
class Inst : public InstListHook {
public:
    using PhiArgs = boost::container::small_vector<std::pair<Block*, Value>, 2>;

    explicit Inst(Opcode op_, u32 flags_) noexcept;
    ~Inst();

    Inst(const Inst&) = delete;
    Inst& operator=(const Inst&) = delete;
    Inst(Inst&&) = delete;
    Inst& operator=(Inst&&) = delete;

    [[nodiscard]] Block* GetParent() const {
        ASSERT(parent);
        return parent;
    }
    void SetParent(Block* block) noexcept {
        parent = block;
    }

    [[nodiscard]] Opcode GetOpcode() const noexcept {
        return op;
    }

    [[nodiscard]] size_t NumArgs() const {
        return op == Opcode::Phi ? phi_args.size() : NumArgsOf(op);
    }
    [[nodiscard]] Value Arg(size_t index) const noexcept {
        return op == Opcode::Phi ? phi_args[index].second : args[index];
    }
    void SetArg(size_t index, Value value);
    void ClearArgs();

    [[nodiscard]] const UseList& Uses() const noexcept {
        return uses;
    }
    [[nodiscard]] int UseCount() const noexcept {
        return static_cast<int>(uses.size());
    }
    [[nodiscard]] bool HasUses() const noexcept {
        return !uses.empty();
    }

    [[nodiscard]] IR::Type Type() const;

    [[nodiscard]] bool MayHaveSideEffects() const noexcept;
    [[nodiscard]] bool AreAllArgsImmediates() const;

    [[nodiscard]] Block* PhiBlock(size_t index) const;
    void AddPhiOperand(Block* predecessor, const Value& value);

    // Rewrites every user to the value, then leaves this instruction Void without arguments.
    void ReplaceUsesWith(Value replacement);
    void ReplaceOpcode(Opcode opcode);
    void Invalidate();

    // Views of the low-order bytes of the flags word.
    template <typename FlagsType>
        requires(sizeof(FlagsType) <= sizeof(u64) && std::is_trivially_copyable_v<FlagsType>)
    [[nodiscard]] FlagsType Flags() const noexcept {
        FlagsType ret;
        std::memcpy(reinterpret_cast<char*>(&ret), &flags, sizeof(ret));
        return ret;
    }

    template <typename FlagsType>
        requires(sizeof(FlagsType) <= sizeof(u64) && std::is_trivially_copyable_v<FlagsType>)
    void SetFlags(FlagsType value) noexcept {
        std::memcpy(&flags, &value, sizeof(value));
    }

    [[nodiscard]] u32 Definition() const noexcept {
        return definition;
    }
    void SetDefinition(u32 def) noexcept {
        definition = def;
    }

    [[nodiscard]] RegTag GetRegTag() const noexcept {
        return reg_tag;
    }
    void SetRegTag(RegTag tag) noexcept {
        reg_tag = tag;
    }

    // Working number of the phi simplification pass.
    u32 scc_index{};

private:
    void AddUse(Inst* user, u32 operand);
    void RemoveUse(Inst* user, u32 operand);
    void UndoUse(const Value& value, u32 operand);

    Opcode op{};
    u32 definition{};
    u64 flags{};
    Block* parent{};
    RegTag reg_tag{};
    union {
        std::array<Value, 6> args;
        PhiArgs phi_args;
    };
    UseList uses;
};

// Argument i of the CompositeConstructU32x3 that forms a buffer instruction's address.
U32 GetBufferAddressComponent(const Inst* inst, u32 component);

} // namespace Shader::IR
