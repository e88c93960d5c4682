/*
 * Defines the shared change counters and the functions that advance two of them. The increments
 * are atomic, so concurrent callers each move the counter on by one.
 */
#include "video_core/buffer_cache/region_definitions.h"
#include "common/perf.h"

namespace VideoCore {

std::atomic<u64> g_upload_epoch{1};
std::atomic<u32> g_tracker_frame{1};
std::atomic<u64> g_host_write_gen{1};
std::atomic<u64> g_cpu_dirty_seq{1};

void NoteHostWrite() {
    g_host_write_gen.fetch_add(1, std::memory_order_acq_rel);
    Common::Perf::Add(Common::Perf::Counter::HostWrites, 1);
}

void NextUploadEpoch() {
    g_upload_epoch.fetch_add(1, std::memory_order_seq_cst);
    Common::Perf::Add(Common::Perf::Counter::UploadEpochs, 1);
}

} // namespace VideoCore
