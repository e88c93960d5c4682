#pragma once

#include <atomic>

#include "common/types.h"

namespace kel {

// Start-up progress published by the pipeline cache's warm-up and shown in the loading title:
// the phase, the items done and their total.
extern std::atomic<u32> g_preload_phase;
extern std::atomic<u32> g_preload_entries;
extern std::atomic<u32> g_preload_total;

} // namespace kel
