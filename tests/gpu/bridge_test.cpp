/*
 * Tests the GPU library against a fake runtime: what the memory manager, the kernel functions and
 * the exported C calls do with guest ranges a test lists in FakeMappings(). The Bridge cases back
 * those ranges with plain vectors. The last case needs real pages, a SIGSEGV handler and a
 * rasterizer, because it raises genuine faults and lets kel_gpu_fault resolve them. Calls reaching
 * the rasterizer are read from gpu_test::Log(), which Take() empties, so a check sees only what
 * happened since the one before. The steps of that case build on each other and must keep their
 * order.
 */
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/perf.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "gpu/kernel_host.h"
#include "tests/gpu/fake_host.h"
#include "tests/gpu/test_rasterizer.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

extern "C" {
void kel_gpu_map(uint64_t address, uint64_t size, uint8_t* backing);
int kel_gpu_fault(void* context, uint64_t address);
int kel_gpu_invalidate(uint64_t address, uint64_t size);
int kel_gpu_readback(uint64_t address, uint64_t size);
uint64_t KelImageBase();
}

namespace {

using gpu_test::FakeMappings;
using gpu_test::MemoryCall;
using Manager = Core::MemoryManager;

// One manager serves all tests in the process, so an attached rasterizer or a recorded readback
// hint outlasts the test that caused it.
Manager& Memory() {
    return *Common::Singleton<Manager>::Instance();
}

// Real pages below 2^40 whose guest address is their host address, as the runtime maps the game;
// in the low 2 GiB, where no sanitizer keeps its own memory.
struct GuestPages {
    // Tries addresses from 0x10000000 upward in 16 MiB steps and gives up once the range would
    // pass 0x80000000. It throws then, so a constructed object always holds mapped pages.
    explicit GuestPages(size_t size_) : size{size_} {
        void* ptr = MAP_FAILED;
        for (uint64_t hint = 0x1000'0000; ptr == MAP_FAILED && hint + size <= 0x8000'0000;
             hint += 0x1000000) {
            // MAP_FIXED_NOREPLACE fails on an occupied range where MAP_FIXED would silently
            // replace it; the failure sends the loop to the next hint.
            ptr = mmap(reinterpret_cast<void*>(hint), size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        }
        if (ptr == MAP_FAILED) {
            throw std::runtime_error("no guest pages");
        }
        base = static_cast<uint8_t*>(ptr);
    }
    ~GuestPages() {
        munmap(base, size);
    }
    uint64_t at(size_t offset) const {
        return reinterpret_cast<uint64_t>(base) + offset;
    }
    uint8_t* base;
    size_t size;
};

class Bridge : public testing::Test {
protected:
    // Clears the mappings and reinstalls the normal callbacks, which also undoes a record that the
    // previous test replaced.
    void SetUp() override {
        gpu_test::UseFakeHost();
    }
};

TEST_F(Bridge, BackingSpansCopiesAndHashesAcrossHoles) {
    std::vector<uint8_t> a(0x4000, 0xAA), b(0x4000, 0xBB);
    const uint64_t g = 0x400000000;
    FakeMappings() = {{g, 0x4000, a.data()}, {g + 0x8000, 0x4000, b.data()}};

    // The range runs past the first mapping into the hole, so only 0x4000 - 0x100 = 0x3F00 bytes
    // are described.
    auto span = Memory().DescribeBacking(g + 0x100, 0x10000);
    ASSERT_TRUE(span.has_value());
    EXPECT_EQ(span->physical_start, reinterpret_cast<uint64_t>(a.data() + 0x100));
    EXPECT_EQ(span->size, 0x3F00u); // clamped to the mapping's end
    EXPECT_FALSE(Memory().DescribeBacking(g, 0).has_value());
    EXPECT_FALSE(Memory().DescribeBacking(g + 0x4000, 16).has_value());

    // Filled with 0x11, a value in neither buffer, so a zero in the hole proves that the copy
    // wrote it and did not just skip it.
    std::vector<uint8_t> out(0xC000, 0x11);
    Memory().CopySparseMemory(g, out.data(), out.size());
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[0x3FFF], 0xAA);
    EXPECT_EQ(out[0x4000], 0x00); // the hole reads as zero
    EXPECT_EQ(out[0x7FFF], 0x00);
    EXPECT_EQ(out[0x8000], 0xBB);
    EXPECT_EQ(out[0xBFFF], 0xBB);

    const std::vector<uint8_t> zeros(4096, 0);
    EXPECT_EQ(Memory().HashSparseMemory(g + 0x5000, 4096), XXH3_64bits(zeros.data(), 4096));
    // The buffer is 0xAA throughout, so hashing from its start gives the same value as hashing
    // from offset 0x1000.
    EXPECT_EQ(Memory().HashSparseMemory(g + 0x1000, 4096), XXH3_64bits(a.data(), 4096));
    EXPECT_EQ(Memory().HashSparseMemory(g, 0), XXH3_64bits(nullptr, 0));

    const uint32_t value = 0x12345678;
    EXPECT_TRUE(Memory().TryWriteBacking(g + 0x8004, &value, 4));
    EXPECT_EQ(std::memcmp(b.data() + 4, &value, 4), 0);
    EXPECT_FALSE(Memory().TryWriteBacking(g + 0x4000, &value, 4)); // unmapped
    // Only 2 of the 4 bytes fit before the mapping ends. The write is refused as a whole: the
    // check below finds the first byte still 0xAA.
    EXPECT_FALSE(Memory().TryWriteBacking(g + 0x3FFE, &value, 4)); // crosses the mapping's end
    EXPECT_EQ(a[0x3FFE], 0xAA);
}

TEST_F(Bridge, BackingAliases) {
    std::vector<uint8_t> host(0x8000);
    uint8_t* const p = host.data();
    const uint64_t g = 0x600000000;
    FakeMappings() = {{g, 0x4000, p}};
    auto aliases = Memory().EnumerateBackingAliases(g + 0x1000, 0x1000);
    ASSERT_TRUE(aliases.has_value());
    ASSERT_EQ(aliases->size(), 1u);
    EXPECT_EQ((*aliases)[0], (Manager::BackingAlias{g + 0x1000, uint64_t(p) + 0x1000, 0x1000}));

    // The same host bytes seen at a second, lower guest address: both, sorted by guest address.
    FakeMappings() = {{g, 0x4000, p}, {g - 0x100000, 0x2000, p + 0x1000}};
    // Guest g + 0x1000 to g + 0x3000 is host p + 0x1000 to p + 0x3000, exactly what the second
    // mapping covers. That one is listed last but has the lower address, so list order alone would
    // fail the checks.
    aliases = Memory().EnumerateBackingAliases(g + 0x1000, 0x2000);
    ASSERT_TRUE(aliases.has_value());
    ASSERT_EQ(aliases->size(), 2u);
    EXPECT_EQ((*aliases)[0], (Manager::BackingAlias{g - 0x100000, uint64_t(p) + 0x1000, 0x2000}));
    EXPECT_EQ((*aliases)[1], (Manager::BackingAlias{g + 0x1000, uint64_t(p) + 0x1000, 0x2000}));

    EXPECT_FALSE(Memory().EnumerateBackingAliases(g + 0x3000, 0x2000).has_value()); // crosses end
    EXPECT_FALSE(Memory().EnumerateBackingAliases(g, 0).has_value());
}

TEST_F(Bridge, MappingLockAndEpoch) {
    EXPECT_EQ(Memory().MappingEpoch(), 7u);
    uint64_t seen = 0;
    // The callback gets the current epoch, 7 in the fake host, and its result becomes the result
    // of the call; an exception from it reaches the caller.
    EXPECT_TRUE(Memory().WithMappingReadLock([&](uint64_t epoch) {
        seen = epoch;
        return true;
    }));
    EXPECT_EQ(seen, 7u);
    EXPECT_FALSE(Memory().WithMappingReadLock([](uint64_t) { return false; }));
    EXPECT_THROW(Memory().WithMappingReadLock([](uint64_t) -> bool { throw std::runtime_error("x"); }),
                 std::runtime_error);
}

TEST_F(Bridge, ProtectionGoesThroughTheRuntime) {
    EXPECT_NO_THROW(Memory().GetAddressSpace().Protect(0x1000, 0x1000, Core::MemoryPermission::Read));
    KelGpuCallbacks refusing = gpu_test::FakeCallbacks();
    // The fake's own protect returns 1 for success. Returning 0 here must surface as an exception,
    // since Protect is called without looking at any result.
    refusing.protect = [](uint64_t, uint64_t, uint32_t) { return 0; };
    Core::SetHostCallbacks(refusing);
    try {
        Memory().GetAddressSpace().Protect(0x1000, 0x1000, Core::MemoryPermission::Read);
        ADD_FAILURE() << "a refused protection must raise";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GPU protection failed");
    }
}

TEST_F(Bridge, KernelFunctionsAnswerFromTheHost) {
    // A null pointer yields an error code, not a crash. The cast is needed because 0x80020016 does
    // not fit a positive int32_t.
    EXPECT_EQ(Libraries::Kernel::sceKernelGetCompiledSdkVersion(nullptr), int32_t(0x80020016));
    int32_t version = 0;
    EXPECT_EQ(Libraries::Kernel::sceKernelGetCompiledSdkVersion(&version), 0);
    EXPECT_EQ(version, 0x4508101);
    EXPECT_EQ(Libraries::Kernel::sceKernelGetTscFrequency(), 1'600'000'000u);
    EXPECT_EQ(Libraries::Kernel::sceKernelGetProcessTime(), 42u);
    EXPECT_EQ(KelImageBase(), 0x10000000u);
}

// The whole life of the bridge with a rasterizer, in order: mappings before it attaches are only
// recorded, attaching replays them, later ones reach it at once; then faults raised by real
// accesses (through the page manager the rasterizer owns, as in the library), CPU-side
// invalidations and readbacks.
sigjmp_buf unhandled_fault;
// Changed in a signal handler and read after a siglongjmp, which is what volatile sig_atomic_t is
// for.
volatile sig_atomic_t unhandled_faults = 0;

// Returning from the handler runs the faulting instruction again, which is right only once
// kel_gpu_fault has made the page accessible. For a refused fault that would loop forever, so
// control leaves through the jump buffer, which sigsetjmp must have filled before.
void OnSegv(int, siginfo_t* info, void* context) {
    if (kel_gpu_fault(context, reinterpret_cast<uint64_t>(info->si_addr)) != 0) {
        return; // retried
    }
    unhandled_faults = unhandled_faults + 1;
    siglongjmp(unhandled_fault, 1);
}

TEST(BridgeWithRasterizer, MappingsFaultsInvalidationsAndReadbacks) {
    gpu_test::UseFakeHost();
    GuestPages pages(0x10000);
    GuestPages outside(0x1000);
    // The list only changes what the callbacks answer; kel_gpu_map is the separate notice to the
    // library. A new range needs both.
    FakeMappings() = {{pages.at(0), 0x8000, pages.base}};
    kel_gpu_map(pages.at(0), 0x8000, pages.base);
    EXPECT_TRUE(gpu_test::Log().Take().empty());

    // Static because the shared manager keeps pointing at the rasterizer after this test returns.
    static Vulkan::Rasterizer rasterizer(Vulkan::Rasterizer::Device{}, nullptr);
    static VideoCore::PageManager page_manager(&rasterizer);
    EXPECT_EQ(Memory().GetRasterizer(), &rasterizer);
    EXPECT_EQ(gpu_test::Log().Take(), (std::vector<MemoryCall>{{"register", pages.at(0), 0x8000, 0},
                                                                {"map", pages.at(0), 0x8000, 0}}));
    FakeMappings().push_back({pages.at(0x8000), 0x8000, pages.base + 0x8000});
    kel_gpu_map(pages.at(0x8000), 0x8000, pages.base + 0x8000);
    EXPECT_EQ(gpu_test::Log().Take(),
              (std::vector<MemoryCall>{{"register", pages.at(0x8000), 0x8000, 0},
                                       {"map", pages.at(0x8000), 0x8000, 0}}));

    struct sigaction action{}, previous{};
    action.sa_sigaction = OnSegv;
    // SA_SIGINFO supplies the fault address and context. SA_NODEFER leaves SIGSEGV unblocked while
    // the handler runs.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGSEGV, &action, &previous);
    // The counters are running totals, so the test compares differences.
    const uint64_t writes = Common::Perf::Total(Common::Perf::Counter::FaultWrites);
    const uint64_t reads = Common::Perf::Total(Common::Perf::Counter::FaultReads);

    // A write 2 bytes before a page's end invalidates exactly those 2 bytes, then completes.
    mprotect(pages.base + 0x1000, 0x1000, PROT_READ);
    *reinterpret_cast<volatile uint16_t*>(pages.base + 0x1FFE) = 0xBEEF;
    EXPECT_EQ(*reinterpret_cast<uint16_t*>(pages.base + 0x1FFE), 0xBEEF);
    // At a page start: 8 bytes.
    mprotect(pages.base + 0x2000, 0x1000, PROT_READ);
    *reinterpret_cast<volatile uint32_t*>(pages.base + 0x2000) = 7;
    // The size is 8 bytes cut at the page end, whatever the width of the store: 0x2000 - 0x1FFE =
    // 2 for the first, and 8 for the second although it stores only 4.
    EXPECT_EQ(gpu_test::Log().Take(),
              (std::vector<MemoryCall>{{"invalidate", pages.at(0x1FFE), 2, 0},
                                       {"invalidate", pages.at(0x2000), 8, 0}}));
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::FaultWrites), writes + 2);

    // A read fault asks for a readback of 8 bytes, with the faulting instruction's address.
    pages.base[0x3010] = 0x5A;
    // Access is removed after the byte is stored; the other way round the store itself would fault
    // and log an invalidation.
    mprotect(pages.base + 0x3000, 0x1000, PROT_NONE);
    EXPECT_EQ(*reinterpret_cast<volatile uint8_t*>(pages.base + 0x3010), 0x5A);
    auto calls = gpu_test::Log().Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "read");
    EXPECT_EQ(calls[0].address, pages.at(0x3010));
    EXPECT_EQ(calls[0].size, 8u);
    // The instruction's address differs from build to build, so it is only checked for being set,
    // and the call is compared field by field.
    EXPECT_NE(calls[0].fault_ip, 0u);
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::FaultReads), reads + 1);

    // Outside every GPU-mapped range the fault is not the library's.
    mprotect(outside.base, 0x1000, PROT_NONE);
    // Returns 0 at first and 1 when OnSegv jumps back, so the read is not tried again. The second
    // argument saves the signal mask for the jump to restore.
    if (sigsetjmp(unhandled_fault, 1) == 0) {
        (void)*reinterpret_cast<volatile uint8_t*>(outside.base);
    }
    EXPECT_EQ(unhandled_faults, 1);
    sigaction(SIGSEGV, &previous, nullptr);
    gpu_test::Log().Take();

    // Invalidation of a range the runtime wrote: small writes are left to the fault path.
    EXPECT_EQ(kel_gpu_invalidate(pages.at(0), 4095), 0);
    EXPECT_TRUE(gpu_test::Log().Take().empty());
    EXPECT_EQ(kel_gpu_invalidate(pages.at(0), 4096), 1);
    EXPECT_EQ(kel_gpu_invalidate(outside.at(0), 4096), 0); // no backing
    EXPECT_EQ(gpu_test::Log().Take(),
              (std::vector<MemoryCall>{{"invalidate", pages.at(0), 4096, 0}}));

    // Readback: nine pages leave the last eight in the hint ring; a repeated page takes no slot.
    EXPECT_EQ(kel_gpu_readback(pages.at(0), 0), 0);
    EXPECT_EQ(Memory().PreferredReadbackWindow(pages.at(0), 0x80000), 0x80000u); // hints still off
    // Pages 0 to 8 are read back in turn; the ninth pushes page 0 out of the eight slots.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(kel_gpu_readback(pages.at(0x1000 * i + 0x10), 16), 1);
    }
    // If this repeat took a slot, page 1 would be lost and the loop below would fail at i = 1.
    EXPECT_EQ(kel_gpu_readback(pages.at(0x8000), 16), 1); // already hinted
    EXPECT_EQ(Memory().PreferredReadbackWindow(pages.at(0), 0x80000), 0x80000u);
    for (int i = 1; i < 9; ++i) {
        // The hints were made at offset 0x10 and are asked for at 0x800, so they match by page. A
        // hinted page narrows the window to 4096 bytes.
        EXPECT_EQ(Memory().PreferredReadbackWindow(pages.at(0x1000 * i + 0x800), 0x80000), 4096u);
    }
    // Nine loop calls and the repeat; the zero-sized readback logged nothing.
    EXPECT_EQ(gpu_test::Log().Take().size(), 10u);
    EXPECT_EQ(kel_gpu_readback(outside.at(0), 16), 0);
}

} // namespace
