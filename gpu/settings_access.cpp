/*
 * Copies settings into globals from a static object's constructor, so the values are set while the
 * library loads.
 */
#include "gpu/settings_access.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/fatal.h"
#include "common/perf.h"

namespace kel {

namespace {

// A missing setting and text without a leading number both read as 0.
int SettingInt(const char* key) {
    const char* value = Setting(key);
    return value != nullptr ? std::atoi(value) : 0;
}

} // namespace

void LoadTimeSettings() {
    const char* gpu_memory = Setting("gpu_memory");
    unified::enabled = gpu_memory != nullptr && gpu_memory[0] == '1';
    fsr::g_enabled = SettingInt("fsr_aa") == 1;
    fsr::g_fg_enabled = SettingInt("frame_generation") == 1;
    fsr::g_sharpness = std::clamp(SettingInt("fsr_sharpness"), 0, 100);
    InstallFatalHooks();
}

namespace {

struct LoadTime {
    LoadTime() {
        LoadTimeSettings();
    }
} load_time;

} // namespace

} // namespace kel
