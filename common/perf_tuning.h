#pragma once

#include <array>
#include <atomic>

#include "common/types.h"

namespace Common::Perf {

struct DumpAfter {
    std::atomic<u64> shader{0};
    std::atomic<u64> address{0};
    std::atomic<u32> width{0};
    std::atomic<u32> height{0};
    std::atomic<u32> count{0};
};

// Run-time switches of optional behaviour. The library's entry point fixes them once before any
// other thread of the library starts; everything else only reads them.
struct Tuning {
    std::atomic<u64> readback_window_bytes{0x80000};
    std::atomic<bool> readback_write_discard{false};
    std::atomic<bool> readback_write_discard_from_ini{false};
    std::atomic<bool> readback_write_merge{false};
    std::atomic<bool> readback_keep_ranges{false};
    std::atomic<bool> async_readbacks{true};
    std::atomic<bool> readback_prefetch{true};
    std::atomic<u32> async_pipelines{2};
    std::atomic<u32> async_pipeline_wait_us{3000};
    std::atomic<bool> tiered_compute_pipelines{false};
    std::atomic<bool> gpu_checkpoints{false};
    std::array<std::atomic<u64>, 4> trace_shaders{};
    std::atomic<u64> trace_reads_lo{0};
    std::atomic<u64> trace_reads_hi{0};
    std::atomic<u64> trace_draw{0};
    std::array<std::atomic<u64>, 8> dump_images{};
    std::array<std::atomic<u64>, 8> dump_images_size{};
    std::array<DumpAfter, 8> dump_after{};
    std::atomic<u32> hot_page_faults{0};
    std::atomic<u32> hot_page_cooldown_frames{240};
    std::atomic<bool> hot_page_hash{true};
    std::atomic<bool> readback_queue{false};
    std::atomic<bool> stream_dedup{false};
    std::atomic<bool> stream_static{false};
    std::atomic<u32> stream_static_frames{8};
    std::atomic<u32> max_gpu_lag_frames{0};
    std::atomic<u32> gpu_clock_div{1};
    std::atomic<u32> asc_yield_packets{0};
    std::atomic<bool> real_occlusion{false};
    std::atomic<bool> lds_barriers_multi_wave{false};
    std::atomic<bool> wave_memory_barriers{false};
    std::atomic<u32> dump_frames{0};
    std::atomic<bool> threaded_recording{false};
    std::atomic<u32> gpu_sync_frame_end{0};
    std::atomic<bool> async_uploads{false};
    std::atomic<u32> recorder_spin_us{0};
    // The recorder replays runs of plain draws as multi-draw commands where the device can.
    std::atomic<bool> multi_draw{false};
    // Schedulers give their command pools allocation callbacks that keep the driver's host memory
    // for recorded commands on per-size free lists; read when a scheduler is made.
    std::atomic<bool> command_pool_memory{false};
    std::atomic<bool> profile_stacks{false};
    std::atomic<u32> probe_host_import{0};
    std::atomic<bool> sync_memo{false};
    std::atomic<bool> large_read_memo{false};
    std::atomic<bool> reuse_buffer_checks{false};
    std::atomic<bool> spec_memo{false};
    std::atomic<bool> rt_size_learn{false};
    std::atomic<u32> gpu_clock_frame_us{0};
    std::atomic<bool> region_summary{false};
    std::atomic<bool> tex_memo{false};
    std::atomic<bool> async_written_uploads{false};
    std::atomic<bool> scout{false};
    std::atomic<bool> skip_redundant_binds{false};
    std::atomic<bool> shader_params_memo{false};
    std::atomic<bool> skip_empty_draws{false};
    std::atomic<u64> cpu_affinity{0};
    std::atomic<bool> scout_fast{false};
    std::atomic<bool> pipeline_key_memo{false};
    // Stages prepared through their program are served by what the last preparations of the
    // stage gave while what those stood on holds (the pipeline cache's prepared-stage entries).
    std::atomic<bool> prepared_stage_memo{true};
    std::atomic<bool> bind_prefetch{false};
    std::atomic<bool> stage_memo{false};
    std::atomic<bool> fast_draw{false};
    std::atomic<u64> gpu_threads_affinity{0};
    std::atomic<u64> other_threads_affinity{0};
    std::atomic<bool> rt_memo{false};
    std::atomic<bool> late_protect{false};
    std::atomic<bool> parallel_protect{false};
    std::atomic<u32> gpu_threads_priority{0};
    std::atomic<u32> gpu_profile{0};
    std::array<std::atomic<u64>, 8> relaxed_sites{};
    std::atomic<u32> num_relaxed_sites{0};
    std::atomic<bool> relaxed_all{false};
    std::atomic<bool> asc_queue{false};
    std::atomic<bool> perf_log{false};
};

// The one process-wide record, constant-initialised so that a switch read on every draw, bind or
// lookup is read in place: no call that checks a local static's guard, no reference to follow.
inline constinit Tuning g_tuning{};

inline Tuning& GetTuning() {
    return g_tuning;
}

} // namespace Common::Perf
