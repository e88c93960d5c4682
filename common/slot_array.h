#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace Common {

// A fixed table of Capacity - 1 slots with ids FirstId .. FirstId + Capacity - 2. A fresh table
// hands out ids in ascending order; freed ids come back most recently freed first. Taking and
// freeing are constant-time stack operations; nothing allocates after construction.
template <typename Index, typename Resource, std::size_t Capacity, Index FirstId = 1>
class SlotArray {
public:
    static constexpr std::size_t kSlots = Capacity - 1;

    SlotArray() {
        for (std::size_t i = 0; i < kSlots; ++i) {
            m_free_indices[i] = static_cast<Index>(FirstId + i);
        }
    }

    // Stores the resource in a free slot; nullopt when every slot is taken.
    std::optional<Index> Create(Resource resource) {
        if (m_curr_cursor == kSlots) {
            return std::nullopt;
        }
        const Index id = m_free_indices[m_curr_cursor++];
        m_resources[id - FirstId] = std::move(resource);
        return id;
    }

    // False when the id is outside the table or its slot is empty.
    bool Destroy(Index id) {
        if (!Contains(id)) {
            return false;
        }
        m_free_indices[--m_curr_cursor] = id;
        m_resources[id - FirstId].reset();
        return true;
    }

    // The resource in the slot, or null when the id is outside the table or the slot is empty.
    Resource* Get(Index id) {
        return Contains(id) ? &*m_resources[id - FirstId] : nullptr;
    }

    std::size_t Size() const { return m_curr_cursor; }

private:
    bool Contains(Index id) const {
        return id >= FirstId && static_cast<std::size_t>(id - FirstId) < kSlots &&
               m_resources[id - FirstId].has_value();
    }

    std::size_t m_curr_cursor = 0;
    std::array<Index, kSlots> m_free_indices;
    std::array<std::optional<Resource>, kSlots> m_resources;
};

} // namespace Common
