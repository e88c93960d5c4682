// The whole cache on each arena kind that is not the device's first choice: a device with
// sparse residency never builds the others on its own, so they are chosen here. Guest bytes
// reach the arena, travel through a GPU copy and a compute dispatch, and come back to the
// guest on its reads.
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/buffer_cache/cache_fixture.h"
#include "video_core/buffer_cache/memory_tracker.h"

namespace coherence_test {
namespace {

using VideoCore::ArenaBacking;

std::vector<u8> Pattern(u64 size, u8 seed) {
    std::vector<u8> bytes(size);
    for (u64 i = 0; i < size; ++i) {
        bytes[i] = static_cast<u8>(seed + i * 13 + (i >> 9));
    }
    return bytes;
}

class ChosenArenaKindTest : public CacheTest, public ::testing::WithParamInterface<ArenaBacking> {
protected:
    std::optional<ArenaBacking> ChosenArenaKind() const override {
        return GetParam();
    }
};

TEST_P(ChosenArenaKindTest, GuestBytesRoundTripThroughACopyAndADispatch) {
    ASSERT_EQ(cache->ArenaKind(), GetParam());
    ASSERT_EQ(cache->Residency(), nullptr) << "only sparse arenas bind memory block by block";

    // Guest bytes land at their arena offset (larger than a stream copy, across pages).
    constexpr u64 kSize = 0x10'0000 + 0x123;
    const VAddr source = kGuestBase + 0x10'0040;
    const std::vector<u8> pattern = Pattern(kSize, 0x21);
    std::memcpy(Guest(source), pattern.data(), kSize);
    const auto [from, from_offset] = cache->ObtainBuffer(source, kSize, false);
    ASSERT_NE(from, nullptr);
    ASSERT_NE(from, &cache->GetStreamBuffer());
    EXPECT_EQ(from_offset, source - from->CpuAddr()) << "arenas mirror guest addresses";
    EXPECT_EQ(Download(from, from_offset, kSize), pattern);

    // A GPU copy into another guest range; the guest's read of it faults and gets the bytes.
    const VAddr target = kGuestBase + 0x40'0000;
    std::memset(Alias(target), 0xEE, kSize);
    const auto [to, to_offset] = cache->ObtainBuffer(target, kSize, true);
    const vk::BufferCopy copy{from_offset, to_offset, kSize};
    runtime->CopyBuffer(from, to, {&copy, 1});
    scheduler->Flush();
    EXPECT_TRUE(cache->HasGpuData(target, kSize));
    std::vector<u8> seen(kSize);
    std::memcpy(seen.data(), Guest(target), kSize);
    EXPECT_EQ(seen, pattern);
    EXPECT_FALSE(cache->HasGpuData(target, kSize));

    // A dispatch writes a range; the guest reads the shader's words back.
    const VAddr written = kGuestBase + 0x80'0000;
    constexpr u32 kWords = 8192;
    ComputeWrite(written, kWords);
    scheduler->Flush();
    std::vector<u32> words(kWords);
    std::memcpy(words.data(), Guest(written), kWords * 4);
    for (u32 i = 0; i < kWords; ++i) {
        ASSERT_EQ(words[i], i * 3) << "word " << i;
    }

    // A CPU store into the dispatch's range goes up with the next lookup, beside the GPU's
    // words it kept.
    const u32 stored = 0x5EED5EED;
    std::memcpy(Guest(written + 100 * 4), &stored, 4);
    EXPECT_TRUE(cache->Tracker().IsRegionCpuModified(written + 100 * 4, 4));
    const auto [again, again_offset] = cache->ObtainBuffer(written, kWords * 4, false);
    const std::vector<u8> arena = Download(again, again_offset, kWords * 4);
    std::memcpy(words.data(), arena.data(), kWords * 4);
    for (u32 i = 0; i < kWords; ++i) {
        ASSERT_EQ(words[i], i == 100 ? stored : i * 3) << "word " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChosenArenaKindTest,
                         ::testing::Values(ArenaBacking::HostImport, ArenaBacking::DeviceMemory),
                         [](const auto& info) {
                             return info.param == ArenaBacking::HostImport ? "HostImport"
                                                                           : "DeviceMemory";
                         });

} // namespace
} // namespace coherence_test
