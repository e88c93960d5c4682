#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <iterator>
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

// One use-list entry. It lives in the using instruction beside the argument it stands for, so
// that recording or dropping a use neither allocates nor searches, and removing one entry never
// moves another.
// Its fields are set when the use is recorded: an argument that never holds an instruction
// result never touches its entry.
struct UseNode {
    UseNode* prev;
    UseNode* next;
    Inst* user;
    u32 operand;
};

// The uses of one instruction's result, in order of recording: a doubly-linked list threaded
// through the users' entries.
class UseList {
public:
    class Iterator {
    public:
        using value_type = Use;
        using reference = Use;
        using pointer = void;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::input_iterator_tag;
        using iterator_concept = std::forward_iterator_tag;

        Iterator() noexcept = default;
        explicit Iterator(const UseNode* node_) noexcept : node{node_} {}

        Use operator*() const noexcept {
            return Use{node->user, node->operand};
        }
        Iterator& operator++() noexcept {
            node = node->next;
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator previous = *this;
            node = node->next;
            return previous;
        }
        bool operator==(const Iterator&) const noexcept = default;

    private:
        const UseNode* node{};
    };

    UseList() noexcept = default;
    UseList(const UseList&) = delete;
    UseList& operator=(const UseList&) = delete;

    [[nodiscard]] Iterator begin() const noexcept {
        return Iterator{head};
    }
    [[nodiscard]] Iterator end() const noexcept {
        return Iterator{};
    }
    [[nodiscard]] size_t size() const noexcept {
        return count;
    }
    [[nodiscard]] bool empty() const noexcept {
        return count == 0;
    }

private:
    friend class Inst;

    void PushBack(UseNode* node) noexcept {
        node->prev = tail;
        node->next = nullptr;
        if (tail != nullptr) {
            tail->next = node;
        } else {
            head = node;
        }
        tail = node;
        ++count;
    }

    void Erase(UseNode* node) noexcept {
        if (node->prev != nullptr) {
            node->prev->next = node->next;
        } else {
            head = node->next;
        }
        if (node->next != nullptr) {
            node->next->prev = node->prev;
        } else {
            tail = node->prev;
        }
        node->prev = nullptr;
        node->next = nullptr;
        --count;
    }

    UseNode* head{};
    UseNode* tail{};
    size_t count{};
};

// Plain links: a block that dies leaves its instructions as they are, since they die with their
// pool right after it; nothing asks an instruction whether it is linked.
using InstListHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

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
    // Working mark of dead-code elimination: the number of the run that found it live.
    u32 live_mark{};

private:
    // The use-list entries of a phi's pairs are kept apart, one allocation each, so that growing
    // the pair list never moves an entry that another list links to.
    using PhiUses = boost::container::small_vector<UseNode*, 2>;

    UseNode& UseNodeOf(size_t index) noexcept {
        return op == Opcode::Phi ? *phi_uses[index] : arg_uses[index];
    }
    void Record(const Value& value, size_t index);
    void Drop(const Value& value, size_t index) noexcept;
    void DestroyPhiOperands() noexcept;

    Opcode op{};
    u32 definition{};
    u64 flags{};
    Block* parent{};
    RegTag reg_tag{};
    UseList uses;
    union {
        std::array<Value, 6> args;
        PhiArgs phi_args;
    };
    union {
        std::array<UseNode, 6> arg_uses;
        PhiUses phi_uses;
    };
};

// Argument i of the CompositeConstructU32x3 that forms a buffer instruction's address.
U32 GetBufferAddressComponent(const Inst* inst, u32 component);

} // namespace Shader::IR
