/*
 * Keeps objects in one growing block of raw slots and names each by its index. free_list holds the
 * vacant indices and stored_bitset marks the occupied ones; insert and erase update both. Growth
 * moves the objects to the same indices of a larger block, then frees the old one.
 */
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Common {

struct SlotId {
    static constexpr u32 INVALID_INDEX = 0xFFFFFFFF;

    u32 index = INVALID_INDEX;

    constexpr explicit operator bool() const noexcept {
        return index != INVALID_INDEX;
    }
    constexpr auto operator<=>(const SlotId&) const noexcept = default;
};

// Ids stay valid until their object is erased, even across growth; references and pointers to the
// objects do not survive growth.
template <typename T>
class SlotVector {
public:
    static constexpr u64 InitialCapacity = 2048;

    SlotVector() {
        Reserve(InitialCapacity);
    }

    ~SlotVector() noexcept {
        ForEachStored([this](u32 index) { values[index].object.~T(); });
        Deallocate(values, values_capacity);
    }

    SlotVector(const SlotVector&) = delete;
    SlotVector& operator=(const SlotVector&) = delete;

    // Unchecked: the id must name a stored object.
    [[nodiscard]] T& operator[](SlotId id) noexcept {
        return values[id.index].object;
    }
    [[nodiscard]] const T& operator[](SlotId id) const noexcept {
        return values[id.index].object;
    }

    // The invalid index falls in word 67108863, normally far past the end of the bitset, so a
    // default id gives false.
    [[nodiscard]] bool is_allocated(SlotId id) const noexcept {
        const std::size_t word = id.index / 64;
        return word < stored_bitset.size() && ((stored_bitset[word] >> (id.index % 64)) & 1) != 0;
    }

    template <typename... Args>
    [[nodiscard]] SlotId insert(Args&&... args) {
        // Taking the index may grow the block, so it has to come before values is used. Arguments
        // must not refer to objects in this vector, since growth moves those first.
        const u32 index = FreeValueIndex();
        new (&values[index].object) T(std::forward<Args>(args)...);
        SetStorageBit(index);
        return SlotId{index};
    }

    // The id must be stored. Its index goes to the back of free_list and is the next one handed
    // out, so a stale copy of the id will then name the new object.
    void erase(SlotId id) noexcept {
        values[id.index].object.~T();
        free_list.push_back(id.index);
        ResetStorageBit(id.index);
    }

    [[nodiscard]] u64 size() const noexcept {
        return values_capacity - free_list.size();
    }

    void Reserve(u64 new_capacity) {
        if (new_capacity <= values_capacity) {
            return;
        }
        Entry* const new_values = Allocate(new_capacity);
        // Only occupied slots hold a T, so only those are moved and destroyed; keeping the index
        // keeps the ids valid.
        ForEachStored([&](u32 index) {
            T& old_value = values[index].object;
            new (&new_values[index].object) T(std::move(old_value));
            old_value.~T();
        });
        stored_bitset.resize((new_capacity + 63) / 64, 0);

        // The new indices go in front of any that were already free, so those are handed out
        // first and the new ones follow in ascending order.
        const u64 added = new_capacity - values_capacity;
        free_list.insert(free_list.begin(), added, 0);
        // Indices are taken from the back, so they are written in descending order: growing from
        // 2048 to 4096 puts 4095 first and 2048 at the end of the added run.
        for (u64 i = 0; i < added; ++i) {
            free_list[i] = static_cast<u32>(new_capacity - 1 - i);
        }

        Deallocate(values, values_capacity);
        values = new_values;
        values_capacity = new_capacity;
    }

private:
    // The union reserves size and alignment for a T without constructing one; insert, erase,
    // Reserve and the destructor manage its lifetime by hand.
    union Entry {
        Entry() noexcept : placeholder{} {}
        ~Entry() noexcept {}

        struct Placeholder {} placeholder;
        T object;
    };

    static Entry* Allocate(u64 count) {
        return static_cast<Entry*>(::operator new(count * sizeof(Entry), std::align_val_t{alignof(Entry)}));
    }
    static void Deallocate(Entry* entries, u64 count) noexcept {
        if (entries) {
            ::operator delete(entries, count * sizeof(Entry), std::align_val_t{alignof(Entry)});
        }
    }

    template <typename Func>
    void ForEachStored(Func&& func) const {
        for (std::size_t word = 0; word < stored_bitset.size(); ++word) {
            u64 bits = stored_bitset[word];
            // Clearing the lowest set bit visits only occupied slots: 0b10100 yields bit 2, then
            // bit 4.
            while (bits != 0) {
                const int bit = std::countr_zero(bits);
                bits &= bits - 1;
                func(static_cast<u32>(word * 64 + bit));
            }
        }
    }

    u32 FreeValueIndex() {
        if (free_list.empty()) {
            Reserve(values_capacity == 0 ? 1 : values_capacity * 2);
        }
        const u32 index = free_list.back();
        free_list.pop_back();
        return index;
    }

    void SetStorageBit(u32 index) noexcept {
        stored_bitset[index / 64] |= u64{1} << (index % 64);
    }
    void ResetStorageBit(u32 index) noexcept {
        stored_bitset[index / 64] &= ~(u64{1} << (index % 64));
    }

    Entry* values = nullptr;
    u64 values_capacity = 0;
    std::vector<u64> stored_bitset;
    std::vector<u32> free_list;
};

} // namespace Common

template <>
struct std::hash<Common::SlotId> {
    std::size_t operator()(const Common::SlotId& id) const noexcept {
        return std::hash<u32>{}(id.index);
    }
};
