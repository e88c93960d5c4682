#include <vector>

#include <gtest/gtest.h>

#include "gpu/sparse_copy.h"

namespace {

// A fake guest space of 8 MiB at address 0 over a host array: a range is backed as one block when
// it avoids the holes and does not cross a block boundary the test sets; every query is logged.
struct FakeSpace {
    static constexpr u64 Size = 8ULL << 20;
    std::vector<u8> bytes = std::vector<u8>(Size);
    std::vector<std::pair<u64, u64>> holes;
    u64 block_end = Size; // no single block reaches across this address
    std::vector<std::pair<u64, u64>> queries;

    u8* Backing(VAddr address, u64 size) {
        queries.emplace_back(address, size);
        const u64 end = address + size;
        if (end > Size || (address < block_end && end > block_end)) {
            return nullptr;
        }
        for (const auto& [lo, hi] : holes) {
            if (address < hi && lo < end) {
                return nullptr;
            }
        }
        return bytes.data() + address;
    }
};
FakeSpace* space;
u8* Backing(VAddr address, u64 size) {
    return space->Backing(address, size);
}

class SparseCopyTest : public testing::Test {
protected:
    void SetUp() override {
        space = &fake;
        for (u64 i = 0; i < FakeSpace::Size; ++i) {
            fake.bytes[i] = static_cast<u8>(i * 7 + (i >> 12));
        }
    }
    FakeSpace fake;
};

TEST_F(SparseCopyTest, UnbackedPageReadsAsZerosAndTheRestIsCopied) {
    constexpr u64 Page = 16 << 10;
    fake.holes.push_back({0x100000 + Page, 0x100000 + 2 * Page});
    // Starts mid-page, so the first and last parts are partial pages.
    const u64 start = 0x100000 + 100;
    const u64 size = 3 * Page;
    std::vector<u8> out(size, 0xCD);
    kel_copy_sparse(start, out.data(), size, Backing);
    for (u64 i = 0; i < size; ++i) {
        const u64 at = start + i;
        const bool hole = at >= 0x100000 + Page && at < 0x100000 + 2 * Page;
        ASSERT_EQ(out[i], hole ? 0 : fake.bytes[at]) << "byte " << i;
    }
}

TEST_F(SparseCopyTest, BackedRunIsCopiedInOnePiece) {
    // 8 MiB not backed as a whole, but its first 4 MiB are one block.
    fake.block_end = 4ULL << 20;
    std::vector<u8> out(FakeSpace::Size);
    kel_copy_sparse(0, out.data(), FakeSpace::Size, Backing);
    EXPECT_EQ(out, fake.bytes);
    ASSERT_GE(fake.queries.size(), 3u);
    EXPECT_EQ(fake.queries[0], std::make_pair(u64{0}, FakeSpace::Size));
    EXPECT_EQ(fake.queries[1], std::make_pair(u64{0}, u64{16 << 10}));
    EXPECT_EQ(fake.queries[2], std::make_pair(u64{0}, u64{4} << 20));
    // The second 4 MiB are one block as well: one page query and one run query more.
    ASSERT_EQ(fake.queries.size(), 5u);
    EXPECT_EQ(fake.queries[4], std::make_pair(u64{4} << 20, u64{4} << 20));
}

TEST_F(SparseCopyTest, NothingToCopyAsksNothing) {
    kel_copy_sparse(0x1234, nullptr, 0, Backing);
    EXPECT_TRUE(fake.queries.empty());
}

} // namespace
