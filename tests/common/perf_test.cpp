/*
 * Checks the process-wide performance counters and the CSV file with one row per frame. Add may be
 * called from many threads and Total gives the running sum, which is never reset here, so tests
 * compare a value before with a value after. CaptureFrameCsv writes how much the counters grew
 * since its previous call. The CSV tests run it in a child process with the environment variable
 * set, and the parent then inspects the file system.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/perf.h"

namespace {

using Common::Perf::Counter;

// Fixes the numbers of selected counters, so one inserted in the middle shows up here.
// CounterCount is one past the last: 174 + 1 = 175.
TEST(PerfCounters, Numbering) {
    struct Case {
        Counter counter;
        u32 number;
    };
    const Case cases[] = {{Counter::ShaderCompiles, 0},     {Counter::ReadbackBytes, 16},
                          {Counter::HotPageHashSkips, 60},  {Counter::RecorderJobs, 111},
                          {Counter::AsyncUploadWaitNs, 121}, {Counter::ParamsMemoMisses, 131},
                          {Counter::CrossQueueFirstTouches, 167}, {Counter::RecorderMultiDraws, 168},
                          {Counter::RecorderSpinsRunOut, 169}, {Counter::ScoutSharedDraws, 170},
                          {Counter::PreparedStageHits, 171}, {Counter::RecentPipelineHits, 172},
                          {Counter::ScoutStagesReused, 173},
                          {Counter::ScoutStagesUserDataRedone, 174},
                          {Counter::CounterCount, 175}};
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<u32>(c.counter), c.number);
    }
}

// Enough threads to use up the private blocks, so the shared block's atomic path is exercised too.
TEST(PerfCounters, ManyThreadsAddUpExactly) {
    constexpr int NumThreads = 300;
    constexpr u64 AddsPerThread = 2000;
    // Other tests in the same process may have used these counters already, hence the starting
    // values.
    const u64 before_events = Common::Perf::Total(Counter::MergePages);
    const u64 before_bytes = Common::Perf::Total(Counter::MergeGuestBytes);

    std::vector<std::thread> threads;
    for (int t = 0; t < NumThreads; ++t) {
        threads.emplace_back([t] {
            for (u64 i = 0; i < AddsPerThread; ++i) {
                Common::Perf::Add(Counter::MergePages, 1);
                // Every thread adds its own index, so the total would also expose a block that was
                // lost while another was counted twice.
                Common::Perf::Add(Counter::MergeGuestBytes, static_cast<u64>(t));
            }
        });
    }
    // The totals are exact only once all the threads have finished adding.
    for (auto& th : threads) {
        th.join();
    }
    // 300 * 2000 = 600,000 events. The second sum is 2000 * (0 + 1 + ... + 299) = 2000 * 44,850 =
    // 89,700,000.
    EXPECT_EQ(Common::Perf::Total(Counter::MergePages) - before_events, NumThreads * AddsPerThread);
    EXPECT_EQ(Common::Perf::Total(Counter::MergeGuestBytes) - before_bytes,
              AddsPerThread * (NumThreads * (NumThreads - 1) / 2));
    // Confirms that the run really went past the private blocks. The thread count is a lower
    // bound, because other threads may have registered as well.
    EXPECT_TRUE(Common::Perf::Registry().overflow.load());
    EXPECT_GE(Common::Perf::Registry().num_threads.load(), static_cast<u64>(NumThreads));
}

TEST(PerfCounters, ScopedTimerCountsOnceWithElapsedTime) {
    const u64 count_before = Common::Perf::Total(Counter::RecorderSyncs);
    const u64 ns_before = Common::Perf::Total(Counter::RecorderSyncNs);
    {
        // The timer adds to both counters when it goes out of scope, so the block must end before
        // the totals are read.
        Common::Perf::ScopedTimer timer{Counter::RecorderSyncs, Counter::RecorderSyncNs};
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(Common::Perf::Total(Counter::RecorderSyncs) - count_before, 1u);
    // sleep_for waits at least the 2 ms asked for, which is 2,000,000 ns; how much longer depends
    // on the scheduler, so there is no upper limit.
    EXPECT_GE(Common::Perf::Total(Counter::RecorderSyncNs) - ns_before, 2'000'000u);
}

TEST(PerfCounters, ProcessWideState) {
    EXPECT_EQ(Common::Perf::GpuThreadCpu().load(), 0xFFFFFFFFu);
    // Equal addresses show that every caller shares one tuning object, so a change made anywhere
    // is seen everywhere in the process.
    EXPECT_EQ(&Common::Perf::GetTuning(), &Common::Perf::GetTuning());
    // 0x80000 is 524,288 bytes, or 512 KiB.
    EXPECT_EQ(Common::Perf::GetTuning().readback_window_bytes.load(), 0x80000u);
}

// Empty fields between commas are kept, so "a,,b" gives three, but nothing is added after a
// trailing comma: "a," gives one.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream{line};
    std::string field;
    while (std::getline(stream, field, ',')) {
        fields.push_back(field);
    }
    return fields;
}

// The capture reads its environment once per process, so each case runs in a child.
TEST(FrameCsvDeathTest, HeaderAndRows) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child re-runs this body, so the name must not depend on the process.
    const auto path = std::filesystem::current_path() / "frame_csv_header_and_rows.csv";
    // Old rows from an earlier run must not pass for new ones. The child also comes through here,
    // before it creates the file.
    std::filesystem::remove(path);
    EXPECT_EXIT(
        {
            setenv("BRINHOST_FRAME_CSV", path.c_str(), 1);
            using Common::Perf::Add;
            Add(Counter::ShaderCompileNs, 1'000'000);  // before the first call: not in any row
            Common::Perf::CaptureFrameCsv(1.0f, 1.0f);
            Add(Counter::ShaderCompileNs, 2'500'000);
            Add(Counter::ImageCreates, 3);
            Add(Counter::FaultWrites, 4);
            Add(Counter::GpuSpinNs, 1'234);
            Add(Counter::ReadbackQueueNs, 500'000);
            Add(Counter::ReadbackBytes, 4096);
            Add(Counter::GpuProfileReadbackNs, 7'000'000);
            Common::Perf::CaptureFrameCsv(12.0f, 3.5f);
            Add(Counter::ImageCreates, 1);
            Common::Perf::GetTuning().gpu_profile = 2;
            Common::Perf::CaptureFrameCsv(0.25f, 0.0f);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");

    std::ifstream in{path};
    ASSERT_TRUE(in.good());
    std::string header;
    std::getline(in, header);
    // The header is compared as a whole because the order of the columns matters to whoever reads
    // them by position.
    EXPECT_EQ(header,
              "frame,present_ms,draws,dispatches,shader_compile_ms,pipeline_stall_ms,gpu_wait_ms,"
              "readback_stall_ms,new_images,pipeline_skips,buffer_upload_ms,image_refresh_ms,"
              "page_protect_ms,pipeline_compile_ms,shader_compiles,pipelines_created,"
              "buffer_upload_bytes,image_upload_bytes,fault_reads,fault_writes,"
              "command_processor_ms,command_spin_ms,readback_queue_ms,readback_sync_ms,"
              "readback_async_wait_ms,readback_bytes,readback_reads,readback_retries,"
              "readback_prefetch_hits,readback_queue_fallbacks,recorder_work_ms,recorder_sync_ms,"
              "recorder_jobs,recorder_commands,recorder_wakes,upload_worker_work_ms,"
              "upload_worker_wait_ms,upload_worker_bytes,protect_calls,image_barrier_calls,"
              "image_barriers_emitted,buffer_barrier_flushes,stage_lookups,"
              "specialization_memo_hits,specialization_memo_misses,stage_last_memo_checks,"
              "stage_last_memo_hits,large_read_memo_checks,large_read_memo_hits,"
              "buffer_checks_reused,texture_memo_hits,texture_memo_misses,gpu_lag_wait_ms,"
              "gpu_completed_work_ms,gpu_completed_submissions,gpu_completed_readback_ms,"
              "gpu_profile_enabled");
    const auto columns = Split(header);
    ASSERT_EQ(columns.size(), 57u);
    // The name must match the header exactly. For an unknown one, find returns the end and the
    // index is 57, one past the last field of a row.
    auto column = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(columns.begin(), columns.end(), name) -
                                        columns.begin());
    };

    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        rows.push_back(Split(line));
    }
    // Three capture calls give two rows: the first call sets the starting point, and each later
    // one writes the change since the call before.
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        // Six decimals plus the point make 7 characters from the point on: for "16.123456" that is
        // 9 - 2.
        ASSERT_EQ(row.size(), 57u);
        // present_ms is a time; only its form is fixed.
        EXPECT_EQ(row[1].size() - row[1].find('.'), 7u) << row[1];
    }
    const auto& first = rows[0];
    EXPECT_EQ(first[0], "1");
    // Draws and dispatches are the two arguments of the call, printed with one decimal.
    EXPECT_EQ(first[2], "12.0");
    EXPECT_EQ(first[3], "3.5");
    // 2,500,000 ns / 1,000,000 = 2.5 ms; the 1,000,000 ns added before the first call are left
    // out.
    EXPECT_EQ(first[column("shader_compile_ms")], "2.500000");
    EXPECT_EQ(first[column("pipeline_stall_ms")], "0.000000");
    EXPECT_EQ(first[column("new_images")], "3");
    EXPECT_EQ(first[column("fault_writes")], "4");
    // Six decimals of a millisecond keep single nanoseconds: 1,234 ns is 0.001234 ms.
    EXPECT_EQ(first[column("command_spin_ms")], "0.001234");
    EXPECT_EQ(first[column("readback_queue_ms")], "0.500000");
    EXPECT_EQ(first[column("readback_bytes")], "4096");
    EXPECT_EQ(first[column("gpu_completed_readback_ms")], "7.000000");
    // The child raises gpu_profile after this row has been written.
    EXPECT_EQ(first[column("gpu_profile_enabled")], "0");

    const auto& second = rows[1];
    EXPECT_EQ(second[0], "2");
    EXPECT_EQ(second[2], "0.2");  // printf rounds 0.25 to even
    EXPECT_EQ(second[3], "0.0");
    // Nothing was added between the last two calls, so the column falls back to zero although the
    // running total does not.
    EXPECT_EQ(second[column("shader_compile_ms")], "0.000000");
    EXPECT_EQ(second[column("new_images")], "1");
    EXPECT_EQ(second[column("readback_bytes")], "0");
    // The setting was 2, yet the column holds 1: it tells whether profiling is on, not its level.
    EXPECT_EQ(second[column("gpu_profile_enabled")], "1");
    std::filesystem::remove(path);
}

TEST(FrameCsvDeathTest, NoFileWithoutVariableOrWhenOpenFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = std::filesystem::current_path() / "frame_csv_no_file";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // In the second case the parent directory "missing" does not exist, so opening the file fails.
    for (const std::string& value : {std::string{}, (dir / "missing" / "frames.csv").string()}) {
        EXPECT_EXIT(
            {
                setenv("BRINHOST_FRAME_CSV", value.c_str(), 1);
                for (int i = 0; i < 3; ++i) {
                    // Several calls show that the capture stays quiet on later frames too, not
                    // just on the one where it reads its environment.
                    Common::Perf::CaptureFrameCsv(1.0f, 1.0f);
                }
                std::exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
    // An empty directory proves that neither the file nor its missing parent was created.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

} // namespace
