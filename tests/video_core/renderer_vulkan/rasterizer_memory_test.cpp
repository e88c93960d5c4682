// The rasterizer's guest-memory hooks, lifecycle answers and fence hooks without the unified heap.
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "common/perf.h"
#include "common/unified_stats.h"
#include "rasterizer_fixture.h"
#include "gpu/videoout/video_out_driver.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan::Test {
namespace {

using RasterizerMemoryTest = RasterizerTest;

// A range counts as mapped only when it is non-empty and lies wholly inside one joined interval.
// With the interval ending at a + 0x2000, one byte at a + 0x1FFF fits, while two bytes there end
// at a + 0x2001 and do not.
TEST_F(RasterizerMemoryTest, MappedRangesJoinAndOnlyWholeRangesCount) {
    const VAddr a = 0x7'0000'0000;
    raster->MapMemory(a, 0x1000);
    raster->MapMemory(a + 0x1000, 0x1000); // touching: one interval [a, a + 0x2000)
    raster->MapMemory(a + 0x5000, 0);      // empty: adds nothing
    struct Case {
        VAddr address;
        u64 size;
        bool mapped;
    };
    // The last case starts at 2^64 - 5, so adding 16 wraps its end round to 11. A plain comparison
    // of that end with an interval's end would pass, so the wrap has to be caught on its own.
    const Case cases[] = {
        {a, 0x2000, true},               // across the join
        {a + 0x1FFF, 1, true},           // last byte
        {a + 0x1FFF, 2, false},          // one past the end
        {a - 1, 2, false},               // one before the start
        {a + 0x5000, 1, false},          // the empty mapping
        {a, 0, false},                   // nothing is not mapped
        {~u64{0} - 4, 16, false},        // wraps past 2^64
    };
    for (const Case& c : cases) {
        EXPECT_EQ(raster->IsMapped(c.address, c.size), c.mapped)
            << std::hex << c.address << " +" << c.size;
    }
    // The heap the fixture announced is mapped too.
    const VAddr heap = reinterpret_cast<VAddr>(GuestHeap::Get().base());
    EXPECT_TRUE(raster->IsMapped(heap, GuestHeap::Size));
}

TEST_F(RasterizerMemoryTest, HooksAdvanceTheBindEpochAndRefuseUnmappedRanges) {
    const VAddr heap = reinterpret_cast<VAddr>(GuestHeap::Get().base());
    const VAddr unmapped = 0x9'0000'0000;
    u64 epoch = raster->bind_epoch.load();
    // A write that reaches the texture cache shows up in one of these two counters, so their sum
    // is compared and the test does not depend on which path was taken.
    const u64 texture_checks = Common::Perf::Total(Common::Perf::Counter::TexInvalidateSkips) +
                               Common::Perf::Total(Common::Perf::Counter::TexInvalidateLocked);
    EXPECT_FALSE(raster->InvalidateMemory(unmapped, 8, false));
    EXPECT_FALSE(raster->ReadMemory(unmapped, 8, false, 0));
    EXPECT_TRUE(raster->InvalidateMemory(heap, 8, false));
    EXPECT_TRUE(raster->ReadMemory(heap + 4096, 8, false, 0));
    // Two refused calls and two accepted ones make four steps. Of the four, only the accepted
    // InvalidateMemory moves the texture sum; neither read does.
    EXPECT_EQ(raster->bind_epoch.load(), epoch + 4) << "every call counts, refused ones too";
    // Only the mapped write reached the texture cache.
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::TexInvalidateSkips) +
                  Common::Perf::Total(Common::Perf::Counter::TexInvalidateLocked),
              texture_checks + 1);
    // Read again so that the next three hooks are counted apart from the four above.
    // RegisterMemory gets the unmapped address and still advances the epoch.
    epoch = raster->bind_epoch.load();
    raster->BeforeGpuThreadWrite(heap, 4);
    raster->OnGpuThreadWrite(heap, 4);
    raster->RegisterMemory(unmapped, 0x1000);
    EXPECT_EQ(raster->bind_epoch.load(), epoch + 3);
}

TEST_F(RasterizerMemoryTest, OnlyTheCommandProcessorThreadIsIt) {
    // The id is zero until the command processor's thread has stored it, so the checks below need
    // this wait.
    ASSERT_TRUE(WaitUntil([&] { return cp->gpu_tid.load() != 0; }));
    EXPECT_TRUE(raster->IsGpuCommandProcessorThreadId(cp->gpu_tid.load()));
    // The test's own thread has a real, non-zero id, which shows that the answer comes from
    // comparing ids and not from the argument being set.
    EXPECT_FALSE(raster->IsGpuCommandProcessorThreadId(static_cast<u32>(syscall(SYS_gettid))));
    EXPECT_FALSE(raster->IsGpuCommandProcessorThreadId(0));
}

// A false return means that the rasterizer has not taken the fence: the callback is not run, and
// the write stays with the caller.
TEST_F(RasterizerMemoryTest, WithoutTheUnifiedHeapFencesAreWrittenByTheCaller) {
    ASSERT_FALSE(kel::unified::enabled);
    bool ran = false;
    const VAddr label = reinterpret_cast<VAddr>(GuestHeap::Get().Block(64));
    // Both forms are refused, the one with a 4-byte value of 7 and the one with no value and size
    // 0. The callback would set the flag, which is checked after both calls.
    EXPECT_FALSE(raster->DeferUnifiedFence(label, 4, 7u, true, [&] { ran = true; }));
    EXPECT_FALSE(raster->DeferUnifiedFence(label, 0, std::nullopt, true, [&] { ran = true; }));
    u32 value = 0;
    // Asked about the label just refused, so a fence kept despite the false return would be found
    // here.
    EXPECT_FALSE(raster->PendingUnifiedLabel(label, value));
    EXPECT_FALSE(ran);
    EXPECT_EQ(raster->unified_unsubmitted_tick, 0u);
}

TEST_F(RasterizerMemoryTest, ItsPageManagerAnswersGuestFaults) {
    EXPECT_TRUE(VideoCore::PageManager::IsActive());
    // The memory manager is one object for the whole process, so its pointer is compared with this
    // test's rasterizer; a mere non-null check could pass with another one.
    EXPECT_EQ(Common::Singleton<Core::MemoryManager>::Instance()->GetRasterizer(), raster.get());
}

TEST_F(RasterizerMemoryTest, AnnouncedDisplayBufferIsAVideoOutSurfaceOfItsTextureCache) {
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attrib.pixel_format = Libraries::VideoOut::PixelFormat::A8R8G8B8Srgb;
    group.attrib.tiling_mode = Libraries::VideoOut::TilingMode::Linear;
    group.attrib.width = 64;
    group.attrib.height = 32;
    // The pitch equals the width, so the linear surface covers 64 * 32 * 4 = 8192 bytes, the size
    // of the block and of the ranges searched below.
    group.attrib.pitch_in_pixel = 64;
    const VAddr address = reinterpret_cast<VAddr>(GuestHeap::Get().Block(64 * 32 * 4));
    VideoCore::TextureCache& cache = raster->GetTextureCache();
    // The range must start without images, or the one found later would not prove that the
    // registration made it.
    ASSERT_FALSE(cache.HasImagesInRange(address, 64 * 32 * 4));
    raster->RegisterVideoOutSurface(group, address);
    ASSERT_TRUE(cache.HasImagesInRange(address, 64 * 32 * 4));
    const VideoCore::ImageId id = cache.FindImageFromRange(address, 64 * 32 * 4, false);
    ASSERT_TRUE(id);
    EXPECT_EQ(cache.GetImage(id).info.guest_address, address);
    EXPECT_TRUE(cache.GetImage(id).usage.vo_surface);
}

} // namespace
} // namespace Vulkan::Test
