#pragma once

#include <atomic>

#include "common/host_setting.h"
#include "common/pause_guard.h"
#include "common/types.h"
#include "common/unified_stats.h"
#include "gpu/fsr_upscale.h"

namespace kel {

// Reads the settings the library fixes at load time and installs the fatal-error hooks. The
// library's static initialisation runs it once, with the runtime program's settings.
void LoadTimeSettings();

} // namespace kel
