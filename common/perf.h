#pragma once

#include <array>
#include <atomic>
#include <chrono>

#include "common/perf_tuning.h"
#include "common/types.h"

namespace Common::Perf {

enum class Counter : u32 {
#define KEL_PERF_COUNTER(name) name,
#include "common/perf_counters.inc"
#undef KEL_PERF_COUNTER
    CounterCount,
};

inline constexpr u32 NumCounters = static_cast<u32>(Counter::CounterCount);
inline constexpr u32 MaxCounterThreads = 256;
inline constexpr u64 AffinityAuto = 0xFFFFFFFFFFFFFFFFull;
inline constexpr double SlowFrameMs = 50.0;
inline constexpr u32 MaxSlowFramesPerSecond = 10;

// Cache-line aligned so that neighbouring threads do not write the same line.
struct alignas(64) ThreadCounters {
    std::array<std::atomic<u64>, NumCounters> values;
};

// The first 255 counting threads get a block of their own; every later thread shares the last one.
struct CounterRegistry {
    std::array<ThreadCounters, MaxCounterThreads> threads;
    std::atomic<u64> num_threads;
    std::atomic<bool> overflow;
};

// `owned` is the thread's private block once it has claimed one; a thread that has not claimed
// yet, or found none left, counts through AddUnowned.
struct LocalCounterState {
    ThreadCounters* owned = nullptr;
    bool claimed = false;
};

CounterRegistry& Registry();
// Defined here rather than behind a call: counting sits on per-draw paths such as memo hits.
// The static model keeps a count in the GPU library a thread-pointer access instead of a
// __tls_get_addr call; that library is loaded with the static TLS reserve it needs.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local LocalCounterState local_counters;
// Claims a block on the thread's first count; a thread that got none adds atomically to the
// shared last block.
void AddUnowned(Counter counter, u64 value);

inline void Add(Counter counter, u64 value) {
    ThreadCounters* const owned = local_counters.owned;
    if (owned != nullptr) [[likely]] {
        // Only the owning thread writes a private block, so no read-modify-write is needed.
        auto& slot = owned->values[static_cast<u32>(counter)];
        slot.store(slot.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
        return;
    }
    AddUnowned(counter, value);
}

// A snapshot: counts made concurrently may or may not be included.
u64 Total(Counter counter);

inline u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

std::atomic<u64>& GuestFrameCounter();
// CPU the command-processor thread last ran on; 0xFFFFFFFF when unknown.
std::atomic<u32>& GpuThreadCpu();

class ScopedTimer {
public:
    ScopedTimer(Counter count_counter_, Counter ns_counter_)
        : count_counter{count_counter_}, ns_counter{ns_counter_},
          start{std::chrono::steady_clock::now()} {}
    ~ScopedTimer() {
        Add(count_counter, 1);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        Add(ns_counter, static_cast<u64>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    Counter count_counter;
    Counter ns_counter;
    std::chrono::steady_clock::time_point start;
};

struct FrameCsvField {
    const char* name;
    Counter counter;
    bool nanoseconds;
};

// Columns of the frame CSV after the fixed ones, in column order.
inline constexpr std::array<FrameCsvField, 34> FrameCsvDetails{{
    {"readback_queue_ms", Counter::ReadbackQueueNs, true},
    {"readback_sync_ms", Counter::ReadbackSyncNs, true},
    {"readback_async_wait_ms", Counter::ReadbackAsyncWaitNs, true},
    {"readback_bytes", Counter::ReadbackBytes, false},
    {"readback_reads", Counter::ReadbackReads, false},
    {"readback_retries", Counter::ReadbackAsyncRetries, false},
    {"readback_prefetch_hits", Counter::ReadbackPrefetchHits, false},
    {"readback_queue_fallbacks", Counter::ReadbackQueueFallbacks, false},
    {"recorder_work_ms", Counter::RecorderBusyNs, true},
    {"recorder_sync_ms", Counter::RecorderSyncNs, true},
    {"recorder_jobs", Counter::RecorderJobs, false},
    {"recorder_commands", Counter::RecorderCommands, false},
    {"recorder_wakes", Counter::RecorderWakes, false},
    {"upload_worker_work_ms", Counter::AsyncUploadBusyNs, true},
    {"upload_worker_wait_ms", Counter::AsyncUploadWaitNs, true},
    {"upload_worker_bytes", Counter::AsyncUploadBytes, false},
    {"protect_calls", Counter::ProtectCalls, false},
    {"image_barrier_calls", Counter::BarrierCalls, false},
    {"image_barriers_emitted", Counter::BarriersEmitted, false},
    {"buffer_barrier_flushes", Counter::BufferBarrierFlushes, false},
    {"stage_lookups", Counter::SpecCalls, false},
    {"specialization_memo_hits", Counter::SpecMemoHits, false},
    {"specialization_memo_misses", Counter::SpecMemoMisses, false},
    {"stage_last_memo_checks", Counter::StageLastMemoChecks, false},
    {"stage_last_memo_hits", Counter::StageLastMemoHits, false},
    {"large_read_memo_checks", Counter::LargeReadMemoChecks, false},
    {"large_read_memo_hits", Counter::LargeReadMemoHits, false},
    {"buffer_checks_reused", Counter::BufferChecksReused, false},
    {"texture_memo_hits", Counter::TexMemoHits, false},
    {"texture_memo_misses", Counter::TexMemoMisses, false},
    {"gpu_lag_wait_ms", Counter::GpuLagWaitNs, true},
    {"gpu_completed_work_ms", Counter::GpuProfileBusyNs, true},
    {"gpu_completed_submissions", Counter::GpuProfileSessions, false},
    {"gpu_completed_readback_ms", Counter::GpuProfileReadbackNs, true},
}};

// Called by the presenter once per presented guest frame; writes one row of counter growth to the
// file named by BRINHOST_FRAME_CSV, if any.
void CaptureFrameCsv(float draws_per_frame, float dispatches_per_frame);

} // namespace Common::Perf
