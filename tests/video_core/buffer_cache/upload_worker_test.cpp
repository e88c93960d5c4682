// The upload worker: deferred protections of a batch are applied, merged, before its guest bytes
// are copied; jobs finish on the worker or on a waiting thread.
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/video_core/buffer_cache/coherence_fixture.h"
#include "video_core/buffer_cache/upload_worker.h"

namespace coherence_test {
namespace {

using VideoCore::UploadWorker;
constexpr u32 kRead = 1;

class UploadWorkerTest : public CoherenceTest {
protected:
    VAddr PageAt(u64 page) const {
        return kGuestBase + page * kPage;
    }
};

TEST_F(UploadWorkerTest, DeferredProtectionIsAppliedMergedBeforeTheCopies) {
    UploadWorker worker{*world->page_manager};
    std::memset(world->alias, 0x6B, 9 * kPage);
    std::vector<u8> staging(9 * kPage);

    // Two uploads record their protections instead of applying them.
    std::vector<std::pair<u64, u64>> pages;
    VideoCore::PageManager::DeferProtect(&pages);
    UploadWorker::Job job;
    for (const auto& [first, count] : {std::pair<u64, u64>{0, 4}, {4, 5}}) {
        world->tracker->ForEachUploadRange(
            PageAt(first), count * kPage, false, [&](VAddr run, u64 size) {
                job.copies.push_back({run, staging.data() + (run - kGuestBase), size});
            });
    }
    VideoCore::PageManager::DeferProtect(nullptr);
    const u64 first_page = kGuestBase >> 12;
    EXPECT_EQ(pages, (std::vector<std::pair<u64, u64>>{{first_page, first_page + 4},
                                                       {first_page + 4, first_page + 9}}));
    EXPECT_TRUE(world->TakeProtects().empty());
    job.pages = pages;

    const u64 seq = worker.Enqueue(std::move(job));
    worker.Wait(seq);
    EXPECT_GE(worker.Completed(), seq);
    // Touching ranges become one refresh and one protection call.
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(0), 9 * kPage, kRead}}));
    EXPECT_EQ(staging[0], 0x6B);
    EXPECT_EQ(staging[9 * kPage - 1], 0x6B);
    // The pages are watched: a store is noticed.
    ASSERT_TRUE(GuardedStore(Guest(PageAt(5)), 1));
    EXPECT_TRUE(world->tracker->IsRegionCpuModified(PageAt(5), kPage));
}

TEST_F(UploadWorkerTest, TheWorkerRunsJobsWithoutAWaiter) {
    UploadWorker worker{*world->page_manager};
    const u64 seq = worker.Enqueue({});
    EXPECT_EQ(seq, 1u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (worker.Completed() < seq && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    EXPECT_EQ(worker.Completed(), seq) << "a job with nothing to do still completes";
    worker.WaitIdle();
    const u64 next = worker.Enqueue({});
    EXPECT_EQ(next, 2u);
    worker.WaitIdle();
    EXPECT_EQ(worker.Completed(), 2u);
}

} // namespace
} // namespace coherence_test
