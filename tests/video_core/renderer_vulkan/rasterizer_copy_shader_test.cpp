// The game's table-driven copy shader is performed as buffer copies: planned from the control
// records, then done through the real command processor and the device rasterizer.
#include <cstring>

#include "rasterizer_fixture.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"

namespace Vulkan::Test {
namespace {

using Pm4Test::Pm4Builder;

// Checks a copy shader's replacement at two levels. The plan tests hand raw record bytes to
// PlanCopyShader and compare the resulting batches with byte offsets worked out by hand, with no
// device involved. The fixture tests put the same records in guest memory, dispatch the shader
// through packets and read the destination back once a fence has landed. Record counts in
// elements, so each expected offset is an index times the element stride.
struct Record {
    u32 dst, src, count_minus_1;
};

// Packs the records back to back, 12 bytes each with no padding, which is also the control stride
// the dispatch tests pass.
std::vector<u8> Table(std::initializer_list<Record> records) {
    std::vector<u8> bytes(records.size() * sizeof(Record));
    std::memcpy(bytes.data(), std::data(records), bytes.size());
    return bytes;
}

// Source comes first here, while Record puts the destination first; expected values must be
// written in this order.
struct Copy {
    u64 src, dst, size;
    bool operator==(const Copy&) const = default;
};

// A batch is a window of `count` entries starting at `first` in the plan's shared copy list, so
// the second batch's copies don't start at index 0.
std::vector<Copy> Copies(const CopyPlan& plan, const CopyBatch& batch) {
    std::vector<Copy> copies;
    for (size_t i = batch.first; i < batch.first + batch.count; ++i) {
        const vk::BufferCopy& c = plan.copies[i];
        copies.push_back({c.srcOffset, c.dstOffset, c.size});
    }
    return copies;
}

TEST(CopyShaderPlan, RecordsBecomeBatchesOfAtMost64MiB) {
    CopyPlan plan;
    PlanCopyShader(Table({{10, 0, 0}, {11, 1, 0}, {12, 2, 1}}), 3, 16, plan);
    ASSERT_EQ(plan.batches.size(), 1u);
    const CopyBatch& batch = plan.batches[0];
    // The maxima are exclusive ends: the last record reads elements 2 and 3, bytes 32 to 64, and
    // writes bytes 192 to 224.
    EXPECT_EQ((std::array{batch.src_min, batch.src_max, batch.dst_min, batch.dst_max}),
              (std::array<u64, 4>{0, 64, 160, 224}));
    EXPECT_EQ(Copies(plan, batch),
              (std::vector<Copy>{{0, 160, 16}, {16, 176, 16}, {32, 192, 32}}));

    // A source 65 MiB further on starts a batch of its own; overlapping records stay together
    // in record order.
    constexpr u32 Far = (65u << 20) / 16;
    // The same plan is reused, so planning has to replace the earlier results. The first two
    // records write bytes 0 to 64 and 32 to 96, which makes their order matter.
    PlanCopyShader(Table({{0, 0, 3}, {2, 1, 3}, {0, Far, 0}, {1, Far + 1, 0}}), 4, 16, plan);
    ASSERT_EQ(plan.batches.size(), 2u);
    EXPECT_EQ(Copies(plan, plan.batches[0]), (std::vector<Copy>{{0, 0, 64}, {16, 32, 64}}));
    EXPECT_EQ(Copies(plan, plan.batches[1]),
              (std::vector<Copy>{{u64{Far} * 16, 0, 16}, {u64{Far + 1} * 16, 16, 16}}));
    EXPECT_EQ(plan.refused, 0u);
}

TEST(CopyShaderPlan, HostileRecordsAreSkippedNotCopied) {
    CopyPlan plan;
    // A count of 0xFFFFFFFF wraps to an empty copy; one of 8 Mi elements of 16 bytes is wider
    // than any batch; the count of records beyond the table is cut to the whole records there.
    PlanCopyShader(Table({{0, 0, 0xFFFFFFFF}, {0, 0, (8u << 20) - 1}, {5, 6, 0}}), 100, 16, plan);
    EXPECT_EQ(plan.refused, 2u);
    ASSERT_EQ(plan.batches.size(), 1u);
    EXPECT_EQ(Copies(plan, plan.batches[0]), (std::vector<Copy>{{96, 80, 16}}));

    // The plan still holds a copy from the previous call, so this also checks that an empty table
    // clears it.
    PlanCopyShader({}, 0, 16, plan);
    EXPECT_TRUE(plan.copies.empty());
    EXPECT_TRUE(plan.batches.empty());
}

class CopyShaderTest : public RasterizerTest {
protected:
    void SetUp() override {
        RasterizerTest::SetUp();
        shader = LoadShader("cs_copy_records", CopyShaderHash);
        control = reinterpret_cast<Record*>(GuestHeap::Get().Block(256));
        source = reinterpret_cast<u32*>(GuestHeap::Get().Block(Words * 4));
        destination = reinterpret_cast<u32*>(GuestHeap::Get().Block(Words * 4));
        fence = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
        for (u32 i = 0; i < Words; ++i) {
            // Each source word encodes its own index, so a misplaced copy shows where it came
            // from; the destination filler matches none of them.
            source[i] = 0x1000 + i;
            destination[i] = 0xEEEEEEEE;
        }
    }

    // Returns the descriptor as the four words that go into user data; `records` is counted in
    // strides, not bytes.
    static std::array<u32, 4> Sharp(const void* at, u32 stride, u32 records) {
        const AmdGpu::Buffer sharp =
            KelTest::Gcn::PlainVsharp(reinterpret_cast<u64>(at), stride, records,
                                      AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Uint);
        std::array<u32, 4> words{};
        std::memcpy(words.data(), &sharp, sizeof(sharp));
        return words;
    }

    void Dispatch(u32 groups, u32 control_stride, u32 src_stride, u32 dst_stride, u32 token) {
        constexpr u32 NumThreadX = 0x207, PgmLo = 0x20C, PgmRsrc1 = 0x212, UserData = 0x240;
        constexpr u32 Rsrc1 = 0x2f0040;
        // The 12 is the number of user-data registers and must match the three four-word
        // descriptors set below.
        constexpr u32 Rsrc2 = (12u << 1) | (1u << 7);
        // The program address is given in units of 256 bytes, split into low and high words.
        const u64 pgm = reinterpret_cast<u64>(shader) >> 8;
        const auto c = Sharp(control, control_stride, 16);
        const auto s = Sharp(source, src_stride, Words * 4 / src_stride);
        const auto d = Sharp(destination, dst_stride, Words * 4 / dst_stride);
        Pm4Builder b;
        b.SetShReg(NumThreadX, {1, 1, 1})
            .SetShReg(PgmLo, {static_cast<u32>(pgm), static_cast<u32>(pgm >> 32)})
            .SetShReg(PgmRsrc1, {Rsrc1, Rsrc2})
            .SetShReg(UserData,
                      {c[0], c[1], c[2], c[3], s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3]})
            .DispatchDirect(groups, 1, 1, 1)
            .EventWriteEop(fence, 2, 1, token);
        Submit(b);
        // The fence is written at end of pipe, so seeing the token means the dispatch has
        // finished. A failed assertion here leaves only this helper, and the calling test carries
        // on.
        ASSERT_TRUE(WaitUntil([&] { return LoadGuest<u32>(fence) == token; }));
    }

    static constexpr u32 Words = 64;
    u8* shader{};
    Record* control{};
    u32* source{};
    u32* destination{};
    u32* fence{};
};

TEST_F(CopyShaderTest, DispatchIsDoneAsBufferCopies) {
    // 16-byte elements: element 2 to 10, elements 0..1 to 12..13, element 5 to 0.
    control[0] = {10, 2, 0};
    control[1] = {12, 0, 1};
    control[2] = {0, 5, 0};
    // Three groups of one thread, one group for each record.
    Dispatch(3, 12, 16, 16, 0xC0);
    std::vector<u32> expected(Words, 0xEEEEEEEE);
    const auto copy = [&](u32 dst, u32 src, u32 elements) {
        // An element is four words: copy(10, 2, 1) expects words 40 to 43 to hold 0x1008 to
        // 0x100B.
        for (u32 w = 0; w < elements * 4; ++w) {
            expected[dst * 4 + w] = 0x1000 + src * 4 + w;
        }
    };
    copy(10, 2, 1);
    copy(12, 0, 2);
    copy(0, 5, 1);
    for (u32 i = 0; i < Words; ++i) {
        ASSERT_EQ(LoadGuest<u32>(&destination[i]), expected[i]) << "word " << i;
    }
}

TEST_F(CopyShaderTest, DescriptorsThatDoNotFitRunTheShaderInstead) {
    control[0] = {1, 0, 0};
    // Source and destination strides differ: no copy is made, and the process goes on.
    Dispatch(1, 12, 16, 8, 0xC1);
    // The marker works out to 0x1001, which differs from the filler and from source word 0.
    EXPECT_EQ(LoadGuest<u32>(&destination[0]), (1u ^ 0x1000u) | 1u) << "the shader's marker";
    // Word 4 is where element 1 would start at the source's 16-byte stride.
    EXPECT_EQ(LoadGuest<u32>(&destination[4]), 0xEEEEEEEEu) << "nothing was copied";
}

} // namespace
} // namespace Vulkan::Test
