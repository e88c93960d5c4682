#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "core/memory.h"
#include "core/platform.h"
#include "tests/video_core/amdgpu/fatal_guard.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace {

using Platform::InterruptId;

TEST(IrqController, PersistentAndOneShotHandlers) {
    Platform::IrqController irq;
    std::vector<int> order;
    int owner_a = 0, owner_b = 0;
    irq.RegisterOnce(InterruptId::GfxFlip, [&](InterruptId) { order.push_back(1); });
    irq.RegisterOnce(InterruptId::GfxFlip, [&](InterruptId) { order.push_back(2); });
    irq.Register(InterruptId::GfxFlip, [&](InterruptId id) { order.push_back(static_cast<int>(id) * 10); },
                 &owner_a);
    irq.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(order, (std::vector<int>{80, 1})); // persistent first, then the oldest one-shot
    irq.Signal(InterruptId::GfxFlip);
    irq.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(order, (std::vector<int>{80, 1, 80, 2, 80}));
    irq.Unregister(InterruptId::GfxFlip, &owner_a);
    irq.Unregister(InterruptId::GfxFlip, &owner_b); // no handler: nothing happens
    irq.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(order.size(), 5u);
    irq.Signal(InterruptId::Compute3RelMem); // nobody listens
    irq.Signal(InterruptId::GfxEop);         // 64 is valid

    ThrowOnFatal guard;
    irq.Register(InterruptId::GpuIdle, [](InterruptId) {}, &owner_b);
    EXPECT_THROW(irq.Register(InterruptId::GpuIdle, [](InterruptId) {}, &owner_b), std::runtime_error);
    EXPECT_THROW(irq.Signal(static_cast<InterruptId>(65)), std::runtime_error);
    EXPECT_THROW(irq.Unregister(static_cast<InterruptId>(65), &owner_b), std::runtime_error);
}

TEST(MemoryBridge, WritesReachOnlyAnnouncedRanges) {
    const size_t size = 2 * 4096;
    auto* host = static_cast<u8*>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(host, MAP_FAILED);
    Core::MemoryManager memory;
    // Guest addresses need not equal host ones: the bridge writes through the backing.
    const VAddr guest = 0x10'0000'0000ull;
    KelTest::HostMappings::Get().Record(guest, size, host);
    KelTest::HostMappings::Get().Record(guest + 0x100000, 0, host); // size 0: nothing

    const u64 value = 0x1122334455667788ull;
    EXPECT_TRUE(memory.TryWriteBacking(guest + 8, &value, sizeof(value)));
    u64 read;
    std::memcpy(&read, host + 8, sizeof(read));
    EXPECT_EQ(read, value);
    EXPECT_TRUE(memory.TryWriteBacking(guest + size - 4, &value, 4));
    EXPECT_FALSE(memory.TryWriteBacking(guest + size - 4, &value, 8)); // runs past the mapping
    EXPECT_FALSE(memory.TryWriteBacking(guest - 4, &value, 4));
    EXPECT_FALSE(memory.TryWriteBacking(guest + 0x100000, &value, 4));
    EXPECT_EQ(memory.BackingOf(guest + 16, 4), host + 16);
    munmap(host, size);
}

TEST(MemoryBridge, NewerRecordingsWinAfterCachedLookups) {
    // The test stand-in answers repeated lookups from the range it last found; a newer recording
    // inside that range, made after the lookup, must still win where it lies.
    static u8 older[0x3000];
    static u8 newer[0x1000];
    auto& mappings = KelTest::HostMappings::Get();
    const VAddr guest = 0x20'0000'0000ull;
    mappings.Record(guest, sizeof(older), older);
    EXPECT_EQ(mappings.Backing(guest + 0x10, 4), older + 0x10);
    EXPECT_EQ(mappings.Backing(guest + 0x1008, 4), older + 0x1008); // from the found range

    mappings.Record(guest + 0x1000, sizeof(newer), newer);
    struct Case {
        VAddr address;
        u64 size;
        u8* backing;
        u64 clamped;
    };
    const Case cases[] = {
        {guest + 0x20, 4, older + 0x20, 4},
        {guest + 0x1000, 4, newer, 4},             // past the end of the older one's found range
        {guest + 0x1ffc, 8, nullptr, 4},           // the newer one ends there
        {guest + 0xffc, 8, older + 0xffc, 8},      // the older one holds it whole
        {guest + 0x2ff0, 0x100, nullptr, 0x10},
        {guest + 0x2000, 4, older + 0x2000, 4},
        {guest + 0x3000, 4, nullptr, 0},
    };
    for (int pass = 0; pass < 2; ++pass) { // the second pass answers from what the first found
        for (const Case& c : cases) {
            EXPECT_EQ(mappings.Backing(c.address, c.size), c.backing) << std::hex << c.address;
            EXPECT_EQ(mappings.Clamp(c.address, c.size), c.clamped) << std::hex << c.address;
        }
    }
    std::thread other{[&] { EXPECT_EQ(mappings.Backing(guest + 0x1004, 4), newer + 4); }};
    other.join();
}

} // namespace
