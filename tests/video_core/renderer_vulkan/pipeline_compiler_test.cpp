#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_pipeline_compiler.h"

namespace Vulkan {
namespace {

// A job that records how often and on which thread it was compiled.
struct CountingJob final : CompileJob {
    std::atomic<int> compiles{0};
    std::atomic<bool> on_caller{false};
    std::thread::id caller;
    int payload = 0; // written by the compiling thread, read after WaitIdle

    void Compile() override {
        payload = 42;
        on_caller = std::this_thread::get_id() == caller;
        compiles.fetch_add(1);
    }
};

TEST(CompileWorkerCountTest, PureFunctionOfHardwareThreads) {
    struct Case {
        u32 n;
        u32 waiting;
        u32 deferred;
    };
    const Case cases[] = {{0, 2, 2},  {2, 2, 2},  {4, 2, 2},   {8, 2, 5},
                          {12, 3, 7}, {16, 4, 10}, {24, 6, 12}, {64, 8, 12}};
    for (const Case& c : cases) {
        EXPECT_EQ(CompileWorkerCount(c.n, false), c.waiting) << c.n;
        EXPECT_EQ(CompileWorkerCount(c.n, true), c.deferred) << c.n;
    }
}

// Parallel mode: many jobs handed over at once, some stolen back by the caller, every one
// compiled exactly once, and the results visible after WaitIdle.
TEST(PipelineCompilerTest, EveryQueuedJobIsCompiledOnce) {
    PipelineCompiler compiler{CompileWorkerCount(2, true), true};
    std::array<CountingJob, 64> jobs;
    for (CountingJob& job : jobs) {
        job.caller = std::this_thread::get_id();
        compiler.CompileAsync(&job);
    }
    compiler.PrioritizeCompile(&jobs[63]);
    u32 stolen = 0;
    for (u32 i = 0; i < jobs.size(); i += 3) {
        stolen += compiler.CompileNowIfQueued(&jobs[i]) ? 1 : 0;
    }
    compiler.WaitIdle();
    u32 on_caller = 0;
    for (const CountingJob& job : jobs) {
        EXPECT_EQ(job.compiles.load(), 1);
        EXPECT_EQ(job.payload, 42);
        on_caller += job.on_caller ? 1 : 0;
    }
    EXPECT_EQ(on_caller, stolen);
    // Nothing is queued any more.
    EXPECT_FALSE(compiler.CompileNowIfQueued(&jobs[0]));
}

// A job whose compilation fails the way a refused pipeline does.
struct FailingJob final : CompileJob {
    void Compile() override {
        ASSERT_MSG(false, "Failed to create compute pipeline: {}", "ErrorUnknown");
    }
    // Waiters for the pipeline learn from this that it will never be ready.
    void OnCompileFailed() override {
        ++failures;
    }
    std::atomic<int> failures{0};
};

TEST(PipelineCompilerTest, AFailedCompileLeavesTheWorkersRunning) {
    PipelineCompiler compiler{2, true};
    FailingJob failing;
    CountingJob after;
    after.caller = std::this_thread::get_id();
    compiler.CompileAsync(&failing);
    compiler.CompileAsync(&after);
    compiler.WaitIdle();
    EXPECT_EQ(after.compiles.load(), 1);
    EXPECT_EQ(failing.failures.load(), 1);
    // The same on the caller's thread, whose assertion mode comes back unchanged.
    compiler.CompileAsync(&failing);
    compiler.CompileNowIfQueued(&failing);
    compiler.WaitIdle();
    EXPECT_EQ(failing.failures.load(), 2);
    EXPECT_FALSE(kel::assert_throws);
}

TEST(PipelineCompilerTest, StopsWithJobsStillQueued) {
    CountingJob job;
    {
        PipelineCompiler compiler{0, false};
        compiler.CompileAsync(&job);
        compiler.PrioritizeCompile(&job);
    }
    // No worker existed, so the job was dropped uncompiled.
    EXPECT_EQ(job.compiles.load(), 0);
}

} // namespace
} // namespace Vulkan
