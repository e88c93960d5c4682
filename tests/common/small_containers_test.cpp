/*
 * Checks the small building blocks: a vector with inline storage, a merging interval list, a
 * move-only callable, a singleton and a two-level page table. Most cases are tables of inputs and
 * expected results, or short edit sequences where each check depends on the state left by the one
 * before. Build feeds the interval tables through IntervalList, while Backing shows the same list
 * working on records with a payload. The two traits structs set the bit split of the page table,
 * one with plain pointers as entries and one with SmallVector entries.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/interval_list.h"
#include "common/multi_level_page_table.h"
#include "common/singleton.h"
#include "common/slot_vector.h"
#include "common/small_vector.h"
#include "common/unique_function.h"

namespace {

TEST(SmallVector, GrowthFromInlineToHeap) {
    SmallVector<u32, 16> v;
    for (u32 i = 0; i < 16; ++i) {
        v.emplace_back(i);
    }
    EXPECT_TRUE(v.is_inline());
    EXPECT_EQ(v.capacity(), 16u);
    // The 17th element no longer fits inline. The heap capacity becomes 25, not a doubled 32, and
    // the loop below confirms that the inline elements were carried over.
    v.emplace_back(16u);
    EXPECT_FALSE(v.is_inline());
    EXPECT_EQ(v.capacity(), 25u);
    for (u32 i = 0; i < 17; ++i) {
        ASSERT_EQ(v[i], i);
    }

    SmallVector<u32, 8> small;
    // A request below the inline capacity changes nothing: 3 is less than 8, so the capacity stays
    // 8.
    small.grow_to(3);
    EXPECT_EQ(small.capacity(), 8u);
    EXPECT_EQ(small.inlinecapacity(), 8u);
}

TEST(SmallVector, EmplaceValueInitialisesAndPushBackOfOwnElement) {
    SmallVector<u64, 2> v;
    v.push_back(7);
    v.push_back(8);
    v.push_back(v[0]);  // the argument lives in the storage that is about to be replaced
    EXPECT_EQ(v, (SmallVector<u64, 2>{7, 8, 7}));
    // Called without arguments, it must yield zero and not leftover memory.
    EXPECT_EQ(v.emplace_back(), 0u);
}

TEST(SmallVector, CopyMoveAndEditing) {
    SmallVector<int, 4> a{1, 2, 3, 4, 5, 6};
    SmallVector<int, 4> b{9};
    // Six elements exceed the inline capacity of 4, so this assigns heap contents over a vector
    // that was still inline.
    b = a;
    EXPECT_EQ(b, a);
    b = b;  // self assignment keeps the contents
    EXPECT_EQ(b.size(), 6u);

    SmallVector<int, 4> moved{std::move(b)};
    EXPECT_EQ(moved, a);
    // The source of a move is left empty and back on its inline buffer, so it no longer refers to
    // the storage now held by the target.
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(b.is_inline());

    SmallVector<int, 4> inline_src{1, 2};
    // Two elements fit inline, so there is no heap block to hand over; the elements themselves
    // have to be transferred.
    SmallVector<int, 4> inline_dst{std::move(inline_src)};
    EXPECT_TRUE(inline_dst.is_inline());
    EXPECT_EQ(inline_dst, (SmallVector<int, 4>{1, 2}));

    // Removes positions 1 and 2, the values 2 and 3; the end of the range is exclusive.
    moved.erase(moved.begin() + 1, moved.begin() + 3);
    EXPECT_EQ(moved, (SmallVector<int, 4>{1, 4, 5, 6}));
    moved.insert(moved.begin(), 0);
    // end() is fetched again after the insertion at the front, since that insertion shifts the
    // elements and may replace the storage.
    moved.insert(moved.end(), 7);
    EXPECT_EQ(moved, (SmallVector<int, 4>{0, 1, 4, 5, 6, 7}));
    moved.pop_back();
    // Popping the 7 leaves five elements, so resizing to 7 appends two copies of -1.
    moved.resize(7, -1);
    EXPECT_EQ(moved, (SmallVector<int, 4>{0, 1, 4, 5, 6, -1, -1}));
    EXPECT_EQ(moved.front(), 0);
    EXPECT_EQ(moved.back(), -1);
}

using List = std::vector<Interval>;

// Runs both lists through the same Add, in order, and returns the stored intervals as iteration
// yields them. The initial list may therefore be unsorted, as the last case of the table shows.
List Build(const List& initial, const List& added) {
    IntervalList<Interval> list;
    for (const auto& i : initial) {
        list.Add(i);
    }
    for (const auto& i : added) {
        list.Add(i);
    }
    return List(list.begin(), list.end());
}

TEST(IntervalList, AddMergesToTheUnion) {
    struct Case {
        List initial;
        List added;
        List expected;
    };
    // Rows read initial, added, expected. Intervals are half-open, so {10, 20} and {20, 30} touch
    // and merge into {10, 30}. An empty {15, 15} or reversed {25, 5} interval adds nothing, and
    // one added interval may bridge or swallow several stored ones.
    const Case cases[] = {
        {{{10, 20}}, {{20, 30}}, {{10, 30}}},
        {{{10, 20}}, {{5, 8}}, {{5, 8}, {10, 20}}},
        {{{10, 20}, {22, 30}}, {{15, 25}}, {{10, 30}}},
        {{{10, 20}, {30, 40}}, {{20, 25}}, {{10, 25}, {30, 40}}},
        {{{10, 20}}, {{15, 15}}, {{10, 20}}},
        {{{10, 20}}, {{25, 5}}, {{10, 20}}},
        {{}, {{5, 8}}, {{5, 8}}},
        {{{10, 20}}, {{0, 10}}, {{0, 20}}},
        {{{10, 20}, {30, 40}, {50, 60}}, {{0, 100}}, {{0, 100}}},
        {{{10, 20}, {30, 40}, {50, 60}}, {{20, 30}}, {{10, 40}, {50, 60}}},
        {{{10, 40}}, {{20, 30}}, {{10, 40}}},
        {{{30, 40}, {10, 20}}, {}, {{10, 20}, {30, 40}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Build(c.initial, c.added), c.expected);
    }
}

TEST(IntervalList, ContainsAndOverlaps) {
    struct Case {
        List list;
        u64 start;
        u64 end;
        bool contains;
        bool overlaps;
    };
    // Contains needs the whole query inside one stored interval: {10, 20} and {21, 30} leave 20
    // uncovered, so 12 to 28 only overlaps. An empty query such as 5 to 5 counts as contained but
    // never as overlapping, and touching an edge is no overlap.
    const Case cases[] = {
        {{{10, 30}}, 12, 28, true, true},
        {{{10, 20}, {21, 30}}, 12, 28, false, true},
        {{{10, 20}}, 5, 5, true, false},
        {{}, 5, 5, true, false},
        {{{10, 20}}, 20, 25, false, false},
        {{{10, 20}}, 19, 25, false, true},
        {{{10, 20}}, 0, 10, false, false},
        {{{10, 20}}, 10, 20, true, true},
        {{{10, 20}, {30, 40}}, 20, 30, false, false},
    };
    for (const auto& c : cases) {
        IntervalList<Interval> list;
        for (const auto& i : c.list) {
            list.Add(i);
        }
        EXPECT_EQ(list.Contains(c.start, c.end), c.contains) << c.start << "," << c.end;
        EXPECT_EQ(list.Overlaps(c.start, c.end), c.overlaps) << c.start << "," << c.end;
    }
}

// A record that merges only with a neighbour of the same memory, as the buffer cache's backings do.
struct Backing {
    u64 start = 0;
    u64 end = 0;
    u64 memory = 0;
    // The order matters: this record must end where next begins.
    bool CanMergeWith(const Backing& next) const {
        return end == next.start && memory == next.memory;
    }
    // Keeps the memory value, so the pieces left on either side of a replaced part still belong to
    // their original record.
    Backing SubRange(u64 s, u64 e) const {
        return Backing{s, e, memory};
    }
    bool operator==(const Backing&) const = default;
};

TEST(IntervalList, CustomRecordsReplaceOverlappedParts) {
    IntervalList<Backing> list;
    list.Add({0, 100, 1});
    list.Add({40, 60, 2});
    std::vector<Backing> got(list.begin(), list.end());
    EXPECT_EQ(got, (std::vector<Backing>{{0, 40, 1}, {40, 60, 2}, {60, 100, 1}}));
    // Giving the middle part memory 1 again makes it match both neighbours, so three records
    // collapse into one.
    list.Add({40, 60, 1});
    got.assign(list.begin(), list.end());
    EXPECT_EQ(got, (std::vector<Backing>{{0, 100, 1}}));
    list.Add({100, 120, 3});
    // The records touch at 100 but differ in memory, so they stay separate.
    EXPECT_EQ(list.Size(), 2u);
    list.Clear();
    EXPECT_TRUE(list.Empty());
}

TEST(UniqueFunction, MoveOnlyAndOwning) {
    auto owned = std::make_unique<int>(41);
    // The lambda owns a unique_ptr and cannot be copied; std::function would reject it.
    Common::UniqueFunction<int, int> f{[p = std::move(owned)](int add) { return *p + add; }};
    EXPECT_TRUE(f);
    EXPECT_EQ(f(1), 42);
    Common::UniqueFunction<int, int> g{std::move(f)};
    EXPECT_FALSE(f);
    EXPECT_EQ(g(2), 43);
    Common::UniqueFunction<int, int> h;
    EXPECT_FALSE(h);
    h = std::move(g);
    EXPECT_FALSE(g);
    EXPECT_EQ(h(0), 41);

    int calls = 0;
    Common::UniqueFunction<void> v{[&calls] { ++calls; }};
    v();
    EXPECT_EQ(calls, 1);

    auto shared = std::make_shared<int>(0);
    {
        Common::UniqueFunction<void> keep{[shared] {}};
        // One reference is held here and one by the stored closure; destroying the wrapper must
        // release the closure's share.
        EXPECT_EQ(shared.use_count(), 2);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(Singleton, SameInstance) {
    struct Thing {
        int value = 5;
    };
    Thing* a = Common::Singleton<Thing>::Instance();
    EXPECT_EQ(a, Common::Singleton<Thing>::Instance());
    EXPECT_EQ(a->value, 5);
}

// Of 40 address bits, 16 select the block and 14 lie within a 16 KiB page. The remaining 10 pick
// one of 1024 entries, so a block spans 16 MiB.
struct AddressSpaceTraits {
    static constexpr u64 ADDRESS_SPACE_BITS = 40;
    static constexpr u64 L1_BITS = 16;
    static constexpr u64 PAGE_BITS = 14;
    using Entry = u8*;
};

// Here 10 bits select the block and 10 the entry, with 1 MiB pages, so a block spans 1 GiB.
struct TextureTraits {
    static constexpr u64 ADDRESS_SPACE_BITS = 40;
    static constexpr u64 L1_BITS = 10;
    static constexpr u64 PAGE_BITS = 20;
    using Entry = SmallVector<Common::SlotId, 16>;
};

TEST(MultiLevelPageTable, CreatesBlocksOnWriteOnly) {
    using Table = Common::MultiLevelPageTable<AddressSpaceTraits>;
    EXPECT_EQ(Table::FirstLevelIndex(0x1234'5678), 0x12u);
    // 0x12345678 >> 14 is 0x48D1, and its low 10 bits are 0xD1.
    EXPECT_EQ(Table::SecondLevelIndex(0x1234'5678), 0xD1u);

    auto table = std::make_unique<Table>();
    EXPECT_EQ(table->find(0x1234'5678), nullptr);
    u8 byte = 0;
    (*table)[0x1234'5678] = &byte;
    ASSERT_NE(table->find(0x1234'5678), nullptr);
    EXPECT_EQ(*table->find(0x1234'5678), &byte);
    // Same 16 KiB page, same entry; neighbouring page of the same block, fresh entry.
    EXPECT_EQ(*table->find(0x1234'4000), &byte);
    EXPECT_EQ(*table->find(0x1234'8000), nullptr);
    // First-level index 0x13 has no block yet; find returns null and does not create one.
    EXPECT_EQ(table->find(0x1334'5678), nullptr);
    EXPECT_EQ(table->find(0xFF'FFFF'FFFF), nullptr);
}

TEST(MultiLevelPageTable, EntriesWithInlineStorageStartValid) {
    auto table = std::make_unique<Common::MultiLevelPageTable<TextureTraits>>();
    // The address is 2^38 - 1, which falls in the last entry of its block.
    auto& ids = (*table)[0x40'0000'0000 - 1];
    EXPECT_TRUE(ids.empty());
    // Twenty ids exceed the 16 inline places, so the entry must also cope with moving to the heap.
    for (u32 i = 0; i < 20; ++i) {
        ids.push_back(Common::SlotId{i});
    }
    EXPECT_EQ(table->find(0x3F'FFF0'0000)->size(), 20u);
    EXPECT_TRUE((*table)[0x3F'FFE0'0000].empty());
}

TEST(MultiLevelPageTable, ConcurrentFirstWritesShareOneBlock) {
    auto table = std::make_unique<Common::MultiLevelPageTable<AddressSpaceTraits>>();
    std::vector<u8> bytes(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The eight addresses are one page apart and share first-level index 0x55, so the threads
        // race to create one block. If two blocks were installed in turn, writes to the first
        // would be lost. Each thread writes its own entry, so the entries themselves are not
        // contended.
        threads.emplace_back([&, t] { (*table)[0x5500'0000 + t * 0x4000] = &bytes[t]; });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(*table->find(0x5500'0000 + t * 0x4000), &bytes[t]);
    }
}

} // namespace
