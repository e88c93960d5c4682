/*
 * Counts events in one atomic counter per Stat and periodically prints them as averages per guest
 * frame. Add can run on several threads without a lock; MaybeReport picks the moment and the frame
 * count under report_mutex, then calls Report, which empties the counters as it prints.
 */
#include "common/unified_stats.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/perf.h"

namespace kel::unified {

bool enabled = false;

namespace {

// Indexed by Stat, so the order must match the enum. The last name says ms while its counter holds
// nanoseconds; Report converts it.
constexpr std::array<const char*, static_cast<size_t>(Stat::StatCount)> StatNames{
    "reads",           "untouched_reads", "writes",          "image_sources", "cp_writes",
    "cp_write_bytes",  "cp_writes_touched", "fences_deferred", "fences_outside",
    "fences_flushed",  "cp_label_waits",  "cp_read_syncs",   "cp_read_wait_ms",
};

std::array<std::atomic<u64>, static_cast<size_t>(Stat::StatCount)> stats{};

std::mutex report_mutex;
u64 last_report_ns = Common::Perf::NowNs();
u64 last_report_frames = 0;

} // namespace

void Add(Stat stat, u64 amount) {
    stats[static_cast<size_t>(stat)].fetch_add(amount, std::memory_order_relaxed);
}

void Report(u64 frames) {
    const double per = static_cast<double>(frames);
    std::fprintf(stderr, "UNIFIED_STATS frames=%.0f", per);
    for (size_t i = 0; i < static_cast<size_t>(Stat::CpReadWaitNs); ++i) {
        // exchange reads and clears in one step, so an Add running meanwhile lands in this report
        // or the next and is not lost.
        std::fprintf(stderr, " %s/frame=%.1f", StatNames[i],
                     static_cast<double>(stats[i].exchange(0)) / per);
    }
    const size_t wait = static_cast<size_t>(Stat::CpReadWaitNs);
    // 3,000,000 ns over 2 frames prints as 1.500.
    std::fprintf(stderr, " %s/frame=%.3f\n", StatNames[wait],
                 static_cast<double>(stats[wait].exchange(0)) / 1'000'000.0 / per);
}

void MaybeReport() {
    if (!enabled) {
        return;
    }
    std::scoped_lock lock{report_mutex};
    const u64 now = Common::Perf::NowNs();
    if (now - last_report_ns < 5'000'000'000) {
        return;
    }
    last_report_ns = now;
    const u64 current = Common::Perf::GuestFrameCounter().load();
    // Falls back to 1 when no frame has passed or the counter went backwards, which keeps Report
    // from dividing by zero.
    const u64 frames = current > last_report_frames ? current - last_report_frames : 1;
    last_report_frames = current;
    Report(frames);
}

} // namespace kel::unified
