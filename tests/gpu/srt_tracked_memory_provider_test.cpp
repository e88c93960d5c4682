// The tracked provider over the coherence world: guest memory mapped from a memfd whose page
// protection the page manager drives, with the runtime's mapping callbacks added.
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/memory.h"
#include "gpu/srt_tracked_memory_provider.h"
#include "tests/video_core/buffer_cache/coherence_fixture.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace coherence_test {
namespace {

using kel::g4::SrtMemoryVersion;
using kel::g4::SrtReadSnapshot;
using kel::g4::TrackedSrtMemoryProvider;

// Process-wide state, not reset by the fixture: a test that moves it has to put it back, because
// another one expects 7.
std::atomic<u64> g_epoch{7};
// Holds on the shared mapping lock that are still open; 0 means that each one was given back.
std::atomic<int> g_locked{0};

class Buffers : public kel::g4::SrtBufferCacheView {
public:
    // Counts its own calls and, at call number bump_at_read, raises the generation before
    // returning it. A test can so place a mapping change between two queries made within one
    // provider call.
    u64 MappingGeneration() const override {
        const int reads = ++generation_reads;
        if (reads == bump_at_read) {
            ++generation;
        }
        return generation;
    }
    bool HasGpuData(VAddr address, u64 size) const override {
        // Overlap of half-open ranges: data at {base, 4} meets a read of [base, base + 8) but not
        // one starting at base + 4.
        return gpu_data && address < gpu_data->first + gpu_data->second &&
               gpu_data->first < address + size;
    }

    mutable u64 generation{3};
    mutable int generation_reads{};
    int bump_at_read{-1};
    std::optional<std::pair<VAddr, u64>> gpu_data;
};

class ProviderTest : public CoherenceTest {
protected:
    void SetUp() override {
        CoherenceTest::SetUp();
        // The callbacks are copied, changed in part and set again, so the ones not named here keep
        // the values the base fixture gave them.
        KelGpuCallbacks callbacks = Core::Host();
        callbacks.visit_mappings = [](KelMappingVisitor visit) {
            visit(kGuestBase, kGuestSize, World::current->alias);
        };
        callbacks.mapping_epoch = [] { return g_epoch.load(); };
        callbacks.mapping_lock_shared = [] {
            ++g_locked;
            return g_epoch.load();
        };
        callbacks.mapping_unlock_shared = [] { --g_locked; };
        Core::SetHostCallbacks(callbacks);
    }

    Core::MemoryManager& memory() {
        return *Common::Singleton<Core::MemoryManager>::Instance();
    }
    TrackedSrtMemoryProvider Provider() {
        return TrackedSrtMemoryProvider{memory(), *world->page_manager, buffers};
    }
    SrtReadSnapshot Snapshot(VAddr address, u64 size) {
        // The bytes are zeros and not a copy of guest memory; the snapshot supplies an address, a
        // length and the current generation.
        return {address, buffers.generation, std::vector<u8>(size)};
    }
    u32 SrtWatches(VAddr address) {
        const auto counts = world->page_manager->GetPageCounts(address);
        // A page without counts is reported as having no watches.
        return counts ? counts->srt_watches : 0;
    }

    Buffers buffers;
};

TEST_F(ProviderTest, ReadsAWholeBackedRangeWithItsVersion) {
    const VAddr address = kGuestBase + 3 * kPage + 16;
    std::memcpy(Guest(address), "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    TrackedSrtMemoryProvider provider = Provider();
    SrtMemoryVersion version;
    ASSERT_TRUE(provider.Version(address, 8, version));
    EXPECT_EQ(version.mapping_generation, 3u);
    EXPECT_EQ(version.native_mapping_epoch, 7u);
    // The address lies 3 pages and 16 bytes into the mapping, so its backing lies at that same
    // offset from the alias.
    EXPECT_EQ(version.physical_start, reinterpret_cast<u64>(world->alias + 3 * kPage + 16));
    std::vector<u8> bytes(8);
    ASSERT_TRUE(provider.CopySparse(address, bytes));
    EXPECT_EQ(std::memcmp(bytes.data(), "\x11\x22\x33\x44\x55\x66\x77\x88", 8), 0);
}

TEST_F(ProviderTest, RangesItCannotVouchForAreRefused) {
    TrackedSrtMemoryProvider provider = Provider();
    SrtMemoryVersion version;
    std::vector<u8> bytes(8);
    // Split over the end of the mapping: no single backing holds it.
    const VAddr split = kGuestBase + kGuestSize - 4;
    EXPECT_FALSE(provider.Version(split, 8, version));
    EXPECT_FALSE(provider.CopySparse(split, bytes));
    const SrtReadSnapshot split_read = Snapshot(split, 8);
    EXPECT_EQ(provider.ArmWatchSet({&split_read, 1}), nullptr);

    // GPU-written data behind the range.
    buffers.gpu_data = {{kGuestBase + kPage, 4}};
    // Just the first 4 of the 8 bytes are GPU data; a partial overlap is enough for a refusal.
    EXPECT_FALSE(provider.Version(kGuestBase + kPage, 8, version));
    EXPECT_FALSE(provider.CopySparse(kGuestBase + kPage, bytes));
    buffers.gpu_data.reset();

    // The mappings change between the two resolutions of a copy: the bytes arrived, the copy
    // does not count.
    buffers.generation_reads = 0;
    // With the count back at 0, the third query from here raises the generation from 3 to 4.
    buffers.bump_at_read = 3;
    std::memset(Guest(kGuestBase + 2 * kPage), 0xAB, 8);
    EXPECT_FALSE(provider.CopySparse(kGuestBase + 2 * kPage, bytes));
    EXPECT_EQ(bytes[0], 0xAB);
    // The count never equals -1, so the generation now stays at 4 and the same copy goes through.
    buffers.bump_at_read = -1;
    EXPECT_TRUE(provider.CopySparse(kGuestBase + 2 * kPage, bytes));
}

// Two reads on one page hold one watch; a guest write to it ends the lease, which then neither
// publishes nor, when it goes, touches the page again.
TEST_F(ProviderTest, LeaseWatchesThePagesReadUntilTheGameWritesOne) {
    const VAddr page = kGuestBase + 5 * kPage;
    TrackedSrtMemoryProvider provider = Provider();
    const std::vector<SrtReadSnapshot> reads{Snapshot(page + 8, 4), Snapshot(page + 64, 8)};
    auto lease = provider.ArmWatchSet(reads);
    ASSERT_NE(lease, nullptr);
    EXPECT_EQ(SrtWatches(page), 1u);
    EXPECT_TRUE(lease->Valid());
    EXPECT_TRUE(lease->Covers(reads));
    const SrtReadSnapshot elsewhere = Snapshot(page + kPage, 4);
    EXPECT_FALSE(lease->Covers({&elsewhere, 1}));
    bool ran = false;
    // The assignment is also the return value, so the callback leaves a trace and reports success
    // in one step.
    EXPECT_TRUE(lease->PublishIfValid([&] { return ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(g_locked.load(), 0);
    // Calling an empty std::function throws, so the exception shows that a valid lease really does
    // call what it is given.
    EXPECT_THROW(lease->PublishIfValid({}), std::bad_function_call);

    // Offset 100 is in neither read, as they cover [8, 12) and [64, 72). The lease ends all the
    // same, because the watch is on the page and not on the bytes.
    ASSERT_TRUE(GuardedStore(Guest(page + 100), 9));
    EXPECT_FALSE(lease->Valid());
    ran = false;
    EXPECT_FALSE(lease->PublishIfValid([&] { return ran = true; }));
    EXPECT_FALSE(ran);
    // Taken after the write has ended the lease, so that a watch given back a second time by the
    // reset would show as a changed count.
    const u32 writers = world->page_manager->GetPageCounts(page)->write_watchers;
    lease.reset();
    EXPECT_EQ(SrtWatches(page), 0u);
    EXPECT_EQ(world->page_manager->GetPageCounts(page)->write_watchers, writers);

    // A lease that is let go while valid gives its watch back.
    auto second = provider.ArmWatchSet(reads);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(SrtWatches(page), 1u);
    second.reset();
    EXPECT_EQ(SrtWatches(page), 0u);
}

// The first 64 KiB of guest memory are mapped a second time, 40 MiB further on.
constexpr VAddr kAliasAt = kGuestBase + (40ull << 20);
constexpr u64 kAliasSize = 64ull << 10;

class AliasedProviderTest : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        // The host mapping and the visitor below have to describe the same layout: this call makes
        // the bytes shared, the visitor tells the provider about it.
        KelTest::MapFromHost(kAliasAt, kAliasSize, world->alias);
        KelGpuCallbacks callbacks = Core::Host();
        // Three pieces cover the guest range without a gap: the first 40 MiB straight, then 64 KiB
        // that go back to the start of the backing, then the remainder at its own offset of 40 MiB
        // + 64 KiB. For x below 64 KiB, kGuestBase + x and kAliasAt + x therefore name the same
        // byte.
        callbacks.visit_mappings = [](KelMappingVisitor visit) {
            u8* const alias = World::current->alias;
            visit(kGuestBase, kAliasAt - kGuestBase, alias);
            visit(kAliasAt, kAliasSize, alias);
            const u64 rest = kAliasAt + kAliasSize - kGuestBase;
            visit(kGuestBase + rest, kGuestSize - rest, alias + rest);
        };
        Core::SetHostCallbacks(callbacks);
    }
    void TearDown() override {
        // The guest range maps straight again for the tests after this one.
        KelTest::MapFromHost(kGuestBase, kGuestSize, world->alias);
        ProviderTest::TearDown();
    }
};

TEST_F(AliasedProviderTest, AliasesAreWatchedAndTheirGpuDataRefused) {
    const VAddr read_at = kGuestBase + 2 * kPage + 12;
    TrackedSrtMemoryProvider provider = Provider();
    const std::vector<SrtReadSnapshot> reads{Snapshot(read_at, 4)};
    auto lease = provider.ArmWatchSet(reads);
    ASSERT_NE(lease, nullptr);
    // One read arms both guest pages that share its backing; with the first alone, a write through
    // the other address would go unnoticed.
    EXPECT_EQ(SrtWatches(kGuestBase + 2 * kPage), 1u);
    EXPECT_EQ(SrtWatches(kAliasAt + 2 * kPage), 1u);
    lease.reset();

    SrtMemoryVersion version;
    std::vector<u8> bytes(4);
    EXPECT_TRUE(provider.Version(read_at, 4, version));
    // A single GPU-written byte, at the alias of the first byte read. The address being read has
    // no GPU data of its own, so the refusals below can come only from following the backing to
    // its other address.
    buffers.gpu_data = {{kAliasAt + 2 * kPage + 12, 1}};
    EXPECT_FALSE(provider.Version(read_at, 4, version));
    EXPECT_FALSE(provider.CopySparse(read_at, bytes));
}

TEST_F(ProviderTest, MappingChangesEndTheLease) {
    TrackedSrtMemoryProvider provider = Provider();
    const std::vector<SrtReadSnapshot> reads{Snapshot(kGuestBase + 9 * kPage, 4)};
    auto lease = provider.ArmWatchSet(reads);
    ASSERT_NE(lease, nullptr);
    // The epoch and the buffer cache's generation are moved one at a time, since either alone has
    // to end the lease.
    ++g_epoch;
    EXPECT_FALSE(lease->Valid());
    EXPECT_FALSE(lease->PublishIfValid([] { return true; }));
    // Going back to 7 makes the lease valid again: the epoch is compared at each check, unlike a
    // guest write, which ends a lease for good. It also restores the value for other tests.
    --g_epoch;
    EXPECT_TRUE(lease->Valid());
    ++buffers.generation;
    EXPECT_FALSE(lease->Valid());
    // An empty set of reads gets no lease.
    EXPECT_EQ(provider.ArmWatchSet({}), nullptr);
}

} // namespace
} // namespace coherence_test
