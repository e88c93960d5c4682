/*
 * Defines the start-up progress counters, which all begin at zero.
 */
#include "common/preload_progress.h"

namespace kel {

std::atomic<u32> g_preload_phase{0};
std::atomic<u32> g_preload_entries{0};
std::atomic<u32> g_preload_total{0};

} // namespace kel
