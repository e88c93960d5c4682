/*
 * Exercises SlotVector, which names its elements by reusable indices wrapped in SlotId, and
 * ObjectPool, which hands out pointers into chunks. The tests insert, erase, grow and release as a
 * client would, then compare the indices, capacities and values that result. Destruction is
 * observed through Tracked objects that append their id to a vector owned by the test. That vector
 * must outlive the container, which is why those containers sit in an inner scope.
 */
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "common/object_pool.h"
#include "common/slot_vector.h"

namespace {

using Common::ObjectPool;
using Common::SlotId;
using Common::SlotVector;

TEST(SlotId, InvalidByDefaultAndOrderedByIndex) {
    EXPECT_FALSE(SlotId{});
    EXPECT_EQ(SlotId{}.index, 0xFFFFFFFFu);
    EXPECT_TRUE(SlotId{0});
    EXPECT_LT(SlotId{3}, SlotId{4});
    EXPECT_EQ(SlotId{7}, SlotId{7});
    EXPECT_EQ(std::hash<SlotId>{}(SlotId{42}), std::hash<u32>{}(42));
}

TEST(SlotVector, HandsOutAscendingIdsAndReusesMostRecentlyFreed) {
    SlotVector<int> v;
    for (u32 i = 0; i < 12; ++i) {
        EXPECT_EQ(v.insert(static_cast<int>(i) * 10).index, i);
    }
    v.erase(SlotId{5});
    EXPECT_EQ(v.insert(55).index, 5u);
    // Freed indices return last in, first out: after erasing 5 and then 9, the next insertions get
    // 9 and 5. With no freed index left, numbering continues at 12.
    v.erase(SlotId{5});
    v.erase(SlotId{9});
    EXPECT_EQ(v.insert(99).index, 9u);
    EXPECT_EQ(v.insert(555).index, 5u);
    EXPECT_EQ(v.insert(120).index, 12u);
    EXPECT_EQ(v[SlotId{9}], 99);
    EXPECT_EQ(v[SlotId{5}], 555);
    EXPECT_EQ(v[SlotId{11}], 110);
    EXPECT_EQ(v.size(), 13u);
}

TEST(SlotVector, IsAllocatedAndSize) {
    SlotVector<int> v;
    const SlotId a = v.insert(1);
    const SlotId b = v.insert(2);
    v.erase(a);
    EXPECT_FALSE(v.is_allocated(a));
    EXPECT_TRUE(v.is_allocated(b));
    EXPECT_FALSE(v.is_allocated(SlotId{2047}));      // inside the bitset, never used
    EXPECT_FALSE(v.is_allocated(SlotId{1u << 20}));  // beyond the bitset
    EXPECT_FALSE(v.is_allocated(SlotId{}));
    EXPECT_EQ(v.size(), 1u);
}

TEST(SlotVector, GrowthKeepsIdsAndObjects) {
    SlotVector<std::string> v;
    // Each string has at least 21 characters, more than libstdc++ keeps inline, so the elements
    // own heap memory that must survive the move to larger storage.
    for (u32 i = 0; i < 2048; ++i) {
        ASSERT_EQ(v.insert(std::to_string(i) + std::string(20, 'x')).index, i);
    }
    // The 2049th insertion doubles the capacity.
    EXPECT_EQ(v.insert("new").index, 2048u);
    EXPECT_EQ(v.insert("next").index, 2049u);
    // 4095 is the last index of the doubled capacity; growing must not mark the added slots as
    // used.
    EXPECT_FALSE(v.is_allocated(SlotId{4095}));
    for (u32 i = 0; i < 2048; ++i) {
        ASSERT_EQ(v[SlotId{i}], std::to_string(i) + std::string(20, 'x'));
    }
    EXPECT_EQ(v[SlotId{2048}], "new");
    EXPECT_EQ(v.size(), 2050u);
    // Ids freed before the growth are still handed out first.
    v.erase(SlotId{3});
    EXPECT_EQ(v.insert("three").index, 3u);
}

TEST(SlotVector, ReserveKeepsEarlierFreeIndicesFirst) {
    SlotVector<int> v;
    for (int i = 0; i < 2048; ++i) {
        (void)v.insert(i);
    }
    v.erase(SlotId{100});
    v.Reserve(4096);
    // Index 100 was freed before the reserve, so it goes out ahead of the indices the reserve
    // added, which start at 2048.
    EXPECT_EQ(v.insert(0).index, 100u);
    EXPECT_EQ(v.insert(0).index, 2048u);
}

struct Tracked {
    explicit Tracked(std::vector<int>* log_, int id_) : log{log_}, id{id_} {}
    // The moved-from object gets id -1 and so logs nothing when destroyed. Without this,
    // relocating elements during growth would record the same id twice.
    Tracked(Tracked&& other) noexcept : log{other.log}, id{other.id} {
        other.id = -1;
    }
    ~Tracked() {
        if (id >= 0) {
            log->push_back(id);
        }
    }
    std::vector<int>* log;
    int id;
};

TEST(SlotVector, DestroysEachLiveObjectOnce) {
    std::vector<int> destroyed;
    {
        SlotVector<Tracked> v;
        for (int i = 0; i < 3000; ++i) {  // crosses one growth
            (void)v.insert(&destroyed, i);
        }
        v.erase(SlotId{7});
        // Erasing runs the destructor at once, not when the container dies.
        ASSERT_EQ(destroyed, std::vector<int>{7});
    }
    EXPECT_EQ(destroyed.size(), 3000u);
    // The size check catches missing or extra destructions; the set drops duplicates, so both
    // reaching 3000 means each id was logged exactly once.
    EXPECT_EQ(std::unordered_set<int>(destroyed.begin(), destroyed.end()).size(), 3000u);
}

TEST(ObjectPool, ReleaseContentsSettlesIntoOneChunk) {
    struct Case {
        int created;
        u64 chunks_before;
        u64 capacity_after;
    };
    // With 32 objects per chunk, 100 objects need 4 chunks, and releasing leaves one chunk of 4 *
    // 32 = 128. The 32 and 33 cases pin the boundary, and an unused pool already has one chunk.
    for (const Case c : {Case{100, 4, 128}, Case{10, 1, 32}, Case{32, 1, 32}, Case{33, 2, 64},
                         Case{0, 1, 32}}) {
        ObjectPool<u64> pool{32};
        for (int i = 0; i < c.created; ++i) {
            *pool.Create(i) += 1;
        }
        EXPECT_EQ(pool.NumChunks(), c.chunks_before) << c.created;
        pool.ReleaseContents();
        EXPECT_EQ(pool.NumChunks(), 1u) << c.created;
        EXPECT_EQ(pool.ChunkCapacity(0), c.capacity_after) << c.created;
        EXPECT_EQ(pool.ChunkUsed(0), 0u) << c.created;
    }
}

TEST(ObjectPool, SameWorkloadAfterReleaseNeedsNoNewChunk) {
    ObjectPool<int> pool{32};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i) {
            (void)pool.Create(i);
        }
        // The first round spreads over 4 chunks; the release merges them into one of 128, which
        // then holds all 100 objects of the later rounds.
        EXPECT_EQ(pool.NumChunks(), round == 0 ? 4u : 1u);
        pool.ReleaseContents();
    }
}

TEST(ObjectPool, ObjectsNeverMoveAndAreDestroyedInOrder) {
    std::vector<int> destroyed;
    {
        // Ten objects at 4 per chunk span three chunks, so the saved pointers are checked across
        // chunk additions.
        ObjectPool<Tracked> pool{4};
        std::vector<Tracked*> made;
        for (int i = 0; i < 10; ++i) {
            made.push_back(pool.Create(&destroyed, i));
        }
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(made[i]->id, i);
        }
        pool.ReleaseContents();
        EXPECT_EQ(destroyed, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        // Emptied so that the final check sees only what the pool's own destructor destroys.
        destroyed.clear();
        (void)pool.Create(&destroyed, 42);
    }
    EXPECT_EQ(destroyed, std::vector<int>{42});
}

} // namespace
