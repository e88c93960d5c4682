#pragma once

// The FSR 3 run-time switches and counters: set from the settings at load, changed live by the
// in-game menu, read by the presenter, the present thread and the rasterizer.

#include <algorithm>
#include <atomic>

#include "common/types.h"

namespace Vulkan {
struct Frame;
}

namespace kel::fsr {

struct Stats {
    std::atomic<u64> fsr_resolves{};
    std::atomic<u64> game_resolves{};
    std::atomic<u64> fg_generated{};
    std::atomic<u64> fg_skipped{};
    std::atomic<u64> presents{};
    std::atomic<u64> double_renders{};
    std::atomic<u64> hitches{};
    std::atomic<u32> last_hitch_ms{};
    std::atomic<u64> flips{};
};
inline Stats g_stats;

inline std::atomic<bool> g_enabled{false};
inline std::atomic<bool> g_fg_enabled{false};
// Sharpening in percent, always within 0..100.
inline std::atomic<int> g_sharpness{0};
// The upscaler's history must be reset at the next frame.
inline std::atomic<bool> g_restart{false};
// Frame generation must restart at the next flip.
inline std::atomic<bool> g_fg_restart{false};

inline Stats& GetStats() {
    return g_stats;
}
inline int Sharpness() {
    return g_sharpness.load();
}
inline void SetSharpness(int percent) {
    g_sharpness = std::clamp(percent, 0, 100);
}
inline bool Enabled() {
    return g_enabled.load();
}
// Turning anti-aliasing on starts the upscaler from a clean history; either switch restarts frame
// generation.
inline void SetEnabled(bool on) {
    if (on && !g_enabled.load()) {
        g_restart = true;
    }
    g_fg_restart = true;
    g_enabled = on;
}
inline bool FgEnabled() {
    return g_enabled.load() && g_fg_enabled.load();
}
inline void SetFgEnabled(bool on) {
    g_fg_restart = true;
    g_fg_enabled = on;
}

// The generated frame of the current flip: the presenter's frame preparation sets it and the flip
// submission takes it right after, both on the command-processor thread, so no lock is needed.
inline Vulkan::Frame* g_generated = nullptr;

inline void SetGeneratedFrame(Vulkan::Frame* frame) {
    g_generated = frame;
}
inline Vulkan::Frame* TakeGeneratedFrame() {
    Vulkan::Frame* frame = g_generated;
    g_generated = nullptr;
    return frame;
}

} // namespace kel::fsr
