#include "gpu/settings_access.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/fatal.h"
#include "common/perf.h"

namespace kel {

namespace {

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


namespace kel::pause_guard {

std::atomic<const u32*> counter{nullptr};
std::atomic<bool> active{false};
std::atomic<u64> engaged{0};
std::atomic<s64> last_paused_ms{0};

bool BlockedAt(s64 now_ms) {
    const u32* const watched = counter.load(std::memory_order_relaxed);
    if (watched == nullptr) {
        return false;
    }
    const u32 value = __atomic_load_n(watched, __ATOMIC_RELAXED);
    if (value != 0) {
        last_paused_ms.store(now_ms, std::memory_order_relaxed);
        if (!active.exchange(true)) {
            engaged.fetch_add(1);
            std::fputs("PAUSE_GUARD engaged: native paths off\n", stderr);
        }
        return true;
    }
    if (!active.load()) {
        return false;
    }
    if (now_ms - last_paused_ms.load(std::memory_order_relaxed) < hold_ms) {
        return true;
    }
    if (active.exchange(false)) {
        std::fputs("PAUSE_GUARD released: native paths on\n", stderr);
    }
    return false;
}

bool Blocked() {
    const u32* const watched = counter.load(std::memory_order_relaxed);
    // The common case reads no clock.
    if (watched == nullptr || (__atomic_load_n(watched, __ATOMIC_RELAXED) == 0 && !active.load())) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return BlockedAt(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

} // namespace kel::pause_guard
