// Buffer hazard tracking of the transfer runtime: which accesses conflict, and that transfers in
// sequence get exactly the barriers they need (synchronisation validation is on).
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/perf.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "sched_fixture.h"

namespace Vulkan::Test {
namespace {

using VideoCore::Buffer;
using VideoCore::MemoryType;
using Access = vk::AccessFlagBits2;
using Stage = vk::PipelineStageFlagBits2;

using RuntimeTest = SchedTest;

TEST_F(RuntimeTest, ConflictsFollowReadAndWriteRanges) {
    Scheduler scheduler{instance()};
    Runtime runtime{instance(), scheduler};
    Buffer a{instance(), 0, 4096, MemoryType::DeviceLocal};
    Buffer b{instance(), 0, 4096, MemoryType::DeviceLocal};
    struct Case {
        vk::AccessFlags2 first; // access recorded on [0, 64) of a
        u64 offset;
        u64 size;
        bool write; // the new access writes
        bool conflict;
    };
    const std::vector<Case> cases{
        {Access::eShaderRead, 0, 64, false, false},         // read after read
        {Access::eShaderRead, 32, 64, true, true},          // write after read
        {Access::eShaderWrite, 32, 8, false, true},         // read after write
        {Access::eShaderWrite, 48, 64, true, true},         // write after write
        {Access::eShaderWrite, 64, 16, true, false},        // touching ranges
        {Access::eShaderRead, 0, 0, true, false},           // empty range
        {Access::eIndirectCommandRead, 0, 16, true, true},  // argument bytes rewritten
        {Access::eInputAttachmentRead, 0, 16, true, false}, // tracks no range
        {Access::eShaderStorageWrite, 0, 16, false, true},  // synchronization2 storage write
        {Access::eShaderStorageRead, 8, 16, true, true},    // and storage read
        {Access::eShaderSampledRead, 8, 16, true, true},
    };
    for (const Case& c : cases) {
        runtime.AccessBuffer(&a, 0, 64, Stage::eComputeShader, c.first);
        EXPECT_EQ(runtime.IsBufferAccessed(&a, c.offset, c.size, c.write), c.conflict)
            << vk::to_string(c.first) << " then " << c.offset << "+" << c.size;
        // Another buffer object never conflicts.
        EXPECT_FALSE(runtime.IsBufferAccessed(&b, c.offset, c.size, true));
        runtime.FlushBarriers();
        EXPECT_FALSE(runtime.IsBufferAccessed(&a, 0, 4096, true)) << "a flush forgets accesses";
    }

    // Writes advance the hazard sequence even when empty; flushing with nothing pending records
    // nothing.
    const u64 hazard = runtime.HazardSeq();
    runtime.AccessBuffer(&a, 0, 0, Stage::eCopy, Access::eTransferWrite);
    EXPECT_EQ(runtime.HazardSeq(), hazard + 1);
    EXPECT_FALSE(runtime.IsBufferAccessed(&a, 0, 4096, true));
    runtime.FlushBarriers();
    const u64 flushes = runtime.FlushSeq();
    runtime.FlushBarriers();
    EXPECT_EQ(runtime.FlushSeq(), flushes);

    // Reads of the untracked buffer record no range, but every write to it waits.
    runtime.untracked_reads = &b;
    runtime.AccessBuffer(&b, 0, 64, Stage::eVertexShader, Access::eShaderRead);
    EXPECT_FALSE(runtime.IsBufferAccessed(&b, 0, 64, false));
    EXPECT_TRUE(runtime.IsBufferAccessed(&b, 1024, 64, true));
    runtime.AccessBuffer(&b, 0, 64, Stage::eComputeShader, Access::eShaderWrite);
    EXPECT_TRUE(runtime.IsBufferAccessed(&b, 0, 64, false));
    runtime.FlushBarriers();
    scheduler.Finish();
}

TEST_F(RuntimeTest, TransfersInSequenceGetTheBarriersTheyNeed) {
    Scheduler scheduler{instance()};
    Runtime runtime{instance(), scheduler};
    Buffer a{instance(), 0, 1024, MemoryType::HostCached};
    Buffer b{instance(), 0, 1024, MemoryType::HostCached};
    const u64 buffer_flushes = Common::Perf::Total(Common::Perf::Counter::BufferBarrierFlushes);
    const u64 copy_flushes = Common::Perf::Total(Common::Perf::Counter::CopyBarrierFlushes);

    runtime.FillBuffer(&a, 0, 1024, 0x11111111);
    runtime.FillBuffer(&b, 512, 512, 0x22222222); // another buffer: no barrier
    // Reads what the first fill wrote: one flush for both regions.
    const std::array<vk::BufferCopy, 2> two{vk::BufferCopy{0, 0, 256},
                                            vk::BufferCopy{256, 256, 256}};
    runtime.CopyBuffer(&a, &b, two);
    runtime.FillBuffer(&b, 768, 256, 0x33333333); // bytes the copy did not touch: no barrier
    runtime.FillBuffer(&a, 0, 128, 0x44444444);   // bytes the copy read: barrier
    // Reads the third fill, which the last barrier already covers: none.
    runtime.CopyBuffer(&b, &a, std::array{vk::BufferCopy{768, 512, 256}});
    // Writes bytes the copy just read: barrier.
    runtime.CopyBuffer(&a, &b, std::array{vk::BufferCopy{0, 896, 64}});
    scheduler.Finish();

    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::BufferBarrierFlushes), buffer_flushes + 3);
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::CopyBarrierFlushes), copy_flushes + 2);

    a.Invalidate(0, 1024);
    b.Invalidate(0, 1024);
    const auto word = [](const Buffer& buffer, u64 offset) {
        u32 value;
        std::memcpy(&value, buffer.Mapped() + offset, sizeof(value));
        return value;
    };
    EXPECT_EQ(word(b, 0), 0x11111111u);
    EXPECT_EQ(word(b, 508), 0x11111111u);
    EXPECT_EQ(word(b, 512), 0x22222222u);
    EXPECT_EQ(word(b, 768), 0x33333333u);
    EXPECT_EQ(word(b, 892), 0x33333333u);
    EXPECT_EQ(word(b, 896), 0x44444444u);
    EXPECT_EQ(word(b, 956), 0x44444444u);
    EXPECT_EQ(word(b, 960), 0x33333333u);
    EXPECT_EQ(word(a, 0), 0x44444444u);
    EXPECT_EQ(word(a, 128), 0x11111111u);
    EXPECT_EQ(word(a, 512), 0x33333333u);
    EXPECT_EQ(word(a, 764), 0x33333333u);
    EXPECT_EQ(word(a, 1020), 0x11111111u);
}

} // namespace
} // namespace Vulkan::Test
