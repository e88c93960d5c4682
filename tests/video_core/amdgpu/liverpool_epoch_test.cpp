// The command processor's notes to the buffer cache's change counters: an upload epoch per
// submission and per wait the game's CPU released, a host-write generation per memory write.
#include "tests/video_core/amdgpu/cp_fixture.h"
#include "video_core/buffer_cache/region_definitions.h"

namespace AmdGpu::Test {
namespace {

using Pm4Test::Pm4Builder;

TEST_F(CommandProcessorTest, SubmissionsWaitsAndWritesAdvanceTheCoherenceCounters) {
    mem.Store64(0x88, 3);
    const u64 epoch = VideoCore::CurrentUploadEpoch();
    const u64 host_writes = VideoCore::CurrentHostWriteGen();
    Pm4Builder b;
    b.MemSemaphore(mem.At(0x80), true, true)    // signal: a host write
        .MemSemaphore(mem.At(0x88), false, false) // passed wait: a host write and an epoch
        .WriteData(mem.At(0xA0), {0xD0});         // a host write
    Run(b.Span());
    EXPECT_EQ(VideoCore::CurrentUploadEpoch(), epoch + 2) << "submission and semaphore wait";
    EXPECT_EQ(VideoCore::CurrentHostWriteGen(), host_writes + 3);

    // A memory wait that the game's CPU released starts a new epoch too.
    mem.Store32(0x40, 0);
    Pm4Builder w;
    w.WaitRegMem(3, true, mem.Address(0x40), 0x5, 0xFF);
    Submit(w.Span());
    const u64 before_release = VideoCore::CurrentUploadEpoch();
    mem.Store32(0x40, 0x5);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(VideoCore::CurrentUploadEpoch(), before_release + 1);
}

} // namespace
} // namespace AmdGpu::Test
