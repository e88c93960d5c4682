/*
 * Decides whether native paths stay blocked, from a watched counter and the time it was last seen
 * non-zero. BlockedWatched supplies the steady-clock time, and BlockedAt updates the shared state
 * that the inline Blocked checks first.
 */
#include "common/pause_guard.h"

#include <chrono>
#include <cstdio>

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
        // Stored before active is set, so a thread that sees a newly engaged guard does not
        // measure the hold from an older pause.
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
    // The hold runs from the last call that saw the pause: seen at 10000, it blocks through 12999
    // and releases at 13000.
    if (now_ms - last_paused_ms.load(std::memory_order_relaxed) < hold_ms) {
        return true;
    }
    if (active.exchange(false)) {
        std::fputs("PAUSE_GUARD released: native paths on\n", stderr);
    }
    return false;
}

bool BlockedWatched() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return BlockedAt(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

} // namespace kel::pause_guard
