#include "gpu/settings_access.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/fatal.h"
#include "common/perf.h"

namespace kel {

namespace {

using SettingsGet = const char* (*)(const char*);

SettingsGet BoundSettingsGet() {
    static std::once_flag once;
    static SettingsGet bound;
    std::call_once(once, [] {
        bound = reinterpret_cast<SettingsGet>(dlsym(RTLD_DEFAULT, "settings_get"));
    });
    return bound;
}

int SettingInt(const char* key) {
    const char* value = Setting(key);
    return value != nullptr ? std::atoi(value) : 0;
}

} // namespace

const char* Setting(const char* key) {
    const SettingsGet get = BoundSettingsGet();
    return get != nullptr ? get(key) : nullptr;
}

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

namespace kel::fsr {
std::atomic<bool> g_enabled{false};
std::atomic<bool> g_fg_enabled{false};
std::atomic<int> g_sharpness{0};
} // namespace kel::fsr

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

namespace kel::unified {

bool enabled = false;

namespace {

constexpr std::array<const char*, static_cast<size_t>(Stat::StatCount)> StatNames{
    "reads",           "untouched_reads", "writes",          "image_sources", "cp_writes",
    "cp_write_bytes",  "cp_writes_touched", "fences_deferred", "fences_outside",
    "fences_flushed",  "cp_label_waits",  "cp_read_syncs",   "cp_read_wait_ms",
};

std::array<std::atomic<u64>, static_cast<size_t>(Stat::StatCount)> stats{};
s64 NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::mutex report_mutex;
s64 last_report_ns = NowNs();
u64 last_report_frames = 0;

} // namespace

void Add(Stat stat, u64 amount) {
    stats[static_cast<size_t>(stat)].fetch_add(amount, std::memory_order_relaxed);
}

void Report(u64 frames) {
    const double per = static_cast<double>(frames);
    std::fprintf(stderr, "UNIFIED_STATS frames=%.0f", per);
    for (size_t i = 0; i < static_cast<size_t>(Stat::CpReadWaitNs); ++i) {
        std::fprintf(stderr, " %s/frame=%.1f", StatNames[i],
                     static_cast<double>(stats[i].exchange(0)) / per);
    }
    const size_t wait = static_cast<size_t>(Stat::CpReadWaitNs);
    std::fprintf(stderr, " %s/frame=%.3f\n", StatNames[wait],
                 static_cast<double>(stats[wait].exchange(0)) / 1'000'000.0 / per);
}

void MaybeReport() {
    if (!enabled) {
        return;
    }
    std::scoped_lock lock{report_mutex};
    const s64 now = NowNs();
    if (now - last_report_ns < 5'000'000'000) {
        return;
    }
    last_report_ns = now;
    const u64 current = Common::Perf::GuestFrameCounter().load();
    const u64 frames = current > last_report_frames ? current - last_report_frames : 1;
    last_report_frames = current;
    Report(frames);
}

} // namespace kel::unified
