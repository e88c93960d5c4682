#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_command_stream.h"

namespace Vulkan {
namespace {

// Takes `bytes` from the stream's blocks, in pieces: regular allocations are at most 32 KiB.
void Take(CommandStream& stream, std::size_t bytes) {
    while (bytes > 0) {
        const std::size_t piece = std::min<std::size_t>(bytes, CommandStream::LargeAllocation);
        stream.Allocate(piece, 1);
        bytes -= piece;
    }
}

TEST(CommandStream, AllocationPlacement) {
    struct Case {
        std::size_t before;
        std::size_t size;
        std::size_t expected_block;
        std::size_t expected_offset;
        std::size_t expected_large;
    };
    // `before` bytes are taken first, then `size` bytes with alignment 8.
    const Case cases[] = {
        {0, 32768, 0, 0, 0},               // the largest regular allocation
        {0, 32769, 0, 0, 1},               // one byte more gets a buffer of its own
        {65536 - 100, 200, 1, 0, 0},       // does not fit the 100 bytes left: next block
        {65536 - 104, 100, 0, 65432, 0},   // fits exactly into the rest
        {3, 16, 0, 8, 0},                  // aligned up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "before " << c.before << " size " << c.size);
        CommandStream stream;
        Take(stream, c.before);
        void* const p = stream.Allocate(c.size, 8);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
        EXPECT_EQ(stream.NumLargeBlocks(), c.expected_large);
        if (c.expected_large == 0) {
            EXPECT_TRUE(stream.InBlock(p, c.expected_block));
            EXPECT_EQ(stream.BlockIndex(), c.expected_block);
            EXPECT_EQ(stream.BlockOffset(), c.expected_offset + c.size);
        } else {
            EXPECT_FALSE(stream.InBlock(p, 0));
        }
        stream.Rewind();
        EXPECT_EQ(stream.NumLargeBlocks(), 0u);
        EXPECT_EQ(stream.BlockIndex(), 0u);
        EXPECT_EQ(stream.BlockOffset(), 0u);
    }
}

TEST(CommandStream, CopyOfNothingIsNullAndTakesNoSpace) {
    CommandStream stream;
    const u64 value = 5;
    EXPECT_EQ(stream.Copy<u64>(nullptr, 4), nullptr);
    EXPECT_EQ(stream.Copy(&value, 0), nullptr);
    EXPECT_EQ(stream.BlockOffset(), 0u);

    // 4096 64-bit entries are exactly 32 KiB and stay in the regular blocks; 5000 do not.
    std::vector<u64> entries(5000);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i] = i * 3;
    }
    const u64* const regular = stream.Copy(entries.data(), 4096);
    EXPECT_TRUE(stream.InBlock(regular, 0));
    EXPECT_EQ(stream.NumLargeBlocks(), 0u);
    const u64* const large = stream.Copy(entries.data(), 5000);
    EXPECT_EQ(stream.NumLargeBlocks(), 1u);
    EXPECT_EQ(std::vector<u64>(large, large + 5000), entries);
    EXPECT_EQ(std::vector<u64>(regular, regular + 4096),
              std::vector<u64>(entries.begin(), entries.begin() + 4096));
}

// A copy takes the rest of the current block when it fits, one element or many, and otherwise
// starts the next block; its bytes are the caller's either way.
TEST(CommandStream, CopyPlacement) {
    struct Case {
        std::size_t before;
        std::size_t count;
        std::size_t expected_block;
        std::size_t expected_offset;
    };
    // `before` bytes are taken first, then `count` 64-bit entries are copied.
    const Case cases[] = {
        {0, 1, 0, 0},
        {3, 1, 0, 8},                    // aligned up to the entry
        {65536 - 8, 1, 0, 65528},        // the last entry of the block
        {65536 - 4, 1, 1, 0},            // no room for one entry
        {65536 - 64, 8, 0, 65472},       // fills the block exactly
        {65536 - 64, 9, 1, 0},           // one entry too many
        {40000, 4096, 1, 0},             // the largest regular copy, past the rest of the block
    };
    std::vector<u64> entries(4096);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i] = i * 0x9E3779B97F4A7C15ull;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "before " << c.before << " count " << c.count);
        CommandStream stream;
        Take(stream, c.before);
        const u64* const copy = stream.Copy(entries.data(), c.count);
        EXPECT_EQ(stream.NumLargeBlocks(), 0u);
        EXPECT_TRUE(stream.InBlock(copy, c.expected_block));
        EXPECT_EQ(stream.BlockIndex(), c.expected_block);
        EXPECT_EQ(stream.BlockOffset(), c.expected_offset + c.count * sizeof(u64));
        EXPECT_EQ(std::vector<u64>(copy, copy + c.count),
                  std::vector<u64>(entries.begin(), entries.begin() + c.count));
    }
}

// Counts how often its copies are destroyed, to see that replay and reset destroy every node.
struct Tracked {
    std::vector<int>* order;
    int id;
    int* destroyed;
    Tracked(std::vector<int>* order_, int id_, int* destroyed_)
        : order{order_}, id{id_}, destroyed{destroyed_} {}
    Tracked(Tracked&& other) noexcept
        : order{other.order}, id{other.id}, destroyed{std::exchange(other.destroyed, nullptr)} {}
    ~Tracked() {
        if (destroyed) {
            ++*destroyed;
        }
    }
    void operator()(vk::CommandBuffer) const {
        order->push_back(id);
    }
};

TEST(CommandStream, ExecuteRunsInOrderAndReusesBlocks) {
    CommandStream stream;
    std::vector<int> order;
    int destroyed = 0;
    // Enough nodes with array copies to span several blocks.
    constexpr int Count = 3000;
    for (int i = 0; i < Count; ++i) {
        const std::array<u32, 8> payload{};
        stream.Copy(payload.data(), payload.size());
        stream.Record(Tracked{&order, i, &destroyed});
    }
    EXPECT_EQ(stream.NumCommands(), static_cast<std::size_t>(Count));
    const std::size_t blocks = stream.NumBlocks();
    EXPECT_GT(blocks, 1u);

    stream.Execute(vk::CommandBuffer{});
    ASSERT_EQ(order.size(), static_cast<std::size_t>(Count));
    for (int i = 0; i < Count; ++i) {
        ASSERT_EQ(order[i], i);
    }
    EXPECT_EQ(destroyed, Count);
    EXPECT_TRUE(stream.Empty());
    EXPECT_EQ(stream.NumCommands(), 0u);
    EXPECT_EQ(stream.NumBlocks(), blocks);

    // Recording again starts at the beginning of the first block.
    order.clear();
    void* const first = stream.Allocate(8, 8);
    EXPECT_TRUE(stream.InBlock(first, 0));
    EXPECT_EQ(stream.BlockOffset(), 8u);
}

TEST(CommandStream, ResetAndDestructionRunNothing) {
    std::vector<int> order;
    int destroyed = 0;
    {
        CommandStream stream;
        for (int i = 0; i < 10; ++i) {
            stream.Record(Tracked{&order, i, &destroyed});
        }
        stream.Reset();
        EXPECT_EQ(destroyed, 10);
        EXPECT_TRUE(stream.Empty());
        for (int i = 0; i < 5; ++i) {
            stream.Record(Tracked{&order, i, &destroyed});
        }
    }
    EXPECT_EQ(destroyed, 15);
    EXPECT_TRUE(order.empty());
}

} // namespace
} // namespace Vulkan
