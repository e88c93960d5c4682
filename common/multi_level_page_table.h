#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "common/object_pool.h"
#include "common/spin_lock.h"
#include "common/types.h"

namespace Common {

// Two-level table over a guest address space, one entry per page. Second-level blocks are created
// on the first write through them and freed only with the table.
template <typename Traits>
class MultiLevelPageTable {
    static constexpr u64 AddressSpaceBits = Traits::ADDRESS_SPACE_BITS;
    static constexpr u64 FirstLevelBits = Traits::L1_BITS;
    static constexpr u64 PageBits = Traits::PAGE_BITS;
    static constexpr u64 SecondLevelBits = AddressSpaceBits - FirstLevelBits - PageBits;
    static constexpr u64 NumFirstLevelEntries = u64{1} << FirstLevelBits;
    static constexpr u64 NumSecondLevelEntries = u64{1} << SecondLevelBits;
    static constexpr u64 BlocksPerChunk = 64;

public:
    using Entry = typename Traits::Entry;
    using Block = std::array<Entry, NumSecondLevelEntries>;

    MultiLevelPageTable()
        : top_level{std::make_unique<std::atomic<Block*>[]>(NumFirstLevelEntries)},
          top_locks{std::make_unique<SpinLock[]>(NumFirstLevelEntries)}, page_alloc{BlocksPerChunk} {}

    MultiLevelPageTable(const MultiLevelPageTable&) = delete;
    MultiLevelPageTable& operator=(const MultiLevelPageTable&) = delete;

    // Bits above the address space are ignored rather than indexing past the top level.
    static constexpr u64 FirstLevelIndex(VAddr address) noexcept {
        return (address >> (PageBits + SecondLevelBits)) & (NumFirstLevelEntries - 1);
    }
    static constexpr u64 SecondLevelIndex(VAddr address) noexcept {
        return (address >> PageBits) & (NumSecondLevelEntries - 1);
    }

    // Null when the address's block was never created; never creates one.
    [[nodiscard]] Entry* find(VAddr address) const noexcept {
        Block* const block = top_level[FirstLevelIndex(address)].load(std::memory_order_acquire);
        return block ? &(*block)[SecondLevelIndex(address)] : nullptr;
    }

    [[nodiscard]] Entry& operator[](VAddr address) {
        const u64 l1 = FirstLevelIndex(address);
        Block* block = top_level[l1].load(std::memory_order_acquire);
        if (!block) {
            std::scoped_lock lock{top_locks[l1]};
            block = top_level[l1].load(std::memory_order_relaxed);
            if (!block) {
                // Entries are value-constructed rather than zero-filled so that entry types with
                // inline storage start out valid.
                block = page_alloc.Create();
                top_level[l1].store(block, std::memory_order_release);
            }
        }
        return (*block)[SecondLevelIndex(address)];
    }

private:
    std::unique_ptr<std::atomic<Block*>[]> top_level;
    std::unique_ptr<SpinLock[]> top_locks;
    ObjectPool<Block> page_alloc;
};

} // namespace Common
