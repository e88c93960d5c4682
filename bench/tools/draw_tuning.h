// The run-time switches of the draw and dispatch path that the library's entry point sets, for the
// benchmarks that drive the command processor without going through that entry point.
#pragma once

#include "common/perf_tuning.h"

namespace KelBench {

inline void SetDrawPathTuning() {
    auto& tuning = Common::Perf::GetTuning();
    tuning.skip_empty_draws = true;
    tuning.skip_redundant_binds = true;
    tuning.rt_memo = true;
    tuning.tex_memo = true;
    tuning.reuse_buffer_checks = true;
    tuning.pipeline_key_memo = true;
    tuning.shader_params_memo = true;
    tuning.spec_memo = true;
    tuning.threaded_recording = true;
    // The recorder thread's wait before it sleeps, as the entry point sets it: the CPU time it
    // spins is counted against the draws like its replay.
    tuning.recorder_spin_us = 20;
    tuning.multi_draw = true;
    tuning.command_pool_memory = true;
    tuning.stage_memo = true;
    tuning.bind_prefetch = true;
    // The pre-walk of each command buffer, and the command processor's use of the stages it
    // prepares.
    tuning.scout = true;
    tuning.scout_fast = true;
    // The buffer cache's memos of small copies and of read ranges.
    tuning.stream_dedup = true;
    tuning.stream_static = true;
    tuning.sync_memo = true;
    tuning.region_summary = true;
    tuning.large_read_memo = true;
}

} // namespace KelBench
