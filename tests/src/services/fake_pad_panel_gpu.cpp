// A stand-in for the GPU library's pad panel: keeps what the runtime reports and hands out the
// requests a test queued, through the same exported names the runtime binds.
#include <cstring>
#include <mutex>

#include "kel_pad_panel.h"

namespace {

// Guards all the state below. Every function here takes it, so the runtime and the test may call
// from different threads.
std::mutex lock;
PadLive last_live{};
int reports = 0;
PadPanel queued{};
// There is one slot, not a list: queueing again before a read replaces the earlier request.
bool have_queued = false;
int modes[64];
int mode_count = 0;
int toggles = 0;
int covers = 0;

} // namespace

extern "C" {

__attribute__((visibility("default"))) void kel_gpu_pad_panel_report(const PadLive* live) {
    std::lock_guard<std::mutex> guard(lock);
    last_live = *live;
    ++reports;
}

__attribute__((visibility("default"))) void kel_gpu_pad_panel_read(PadPanel* panel) {
    std::lock_guard<std::mutex> guard(lock);
    // With nothing queued the caller's struct is left untouched, so it must be filled in
    // beforehand. Clearing the flag hands each request out once.
    if (have_queued) {
        *panel = queued;
        have_queued = false;
    }
}

__attribute__((visibility("default"))) void kel_gpu_pad_panel_mode(int mode) {
    std::lock_guard<std::mutex> guard(lock);
    // Modes after the 64th are dropped, which also keeps mode_count a valid bound for the copy in
    // fake_panel_modes.
    if (mode_count < 64) {
        modes[mode_count++] = mode;
    }
}

__attribute__((visibility("default"))) int kel_gpu_pad_panel_covers() {
    std::lock_guard<std::mutex> guard(lock);
    return covers;
}

__attribute__((visibility("default"))) void kel_gpu_pad_panel_toggle() {
    std::lock_guard<std::mutex> guard(lock);
    ++toggles;
}

// Test controls.
__attribute__((visibility("default"))) int fake_panel_live(PadLive* live) {
    std::lock_guard<std::mutex> guard(lock);
    *live = last_live;
    // The count tells a real report from the zeroed start value: 0 means that nothing has been
    // reported yet, and a higher count than before means a new one came in.
    return reports;
}

__attribute__((visibility("default"))) void fake_panel_queue(const PadPanel* panel) {
    std::lock_guard<std::mutex> guard(lock);
    queued = *panel;
    have_queued = true;
}

__attribute__((visibility("default"))) int fake_panel_modes(int* out, int max) {
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < mode_count && i < max; ++i) {
        out[i] = modes[i];
    }
    // This is the number recorded, not the number copied: with 5 modes and a max of 2, it returns
    // 5 after filling two entries, so callers must not index out by it unchecked.
    return mode_count;
}

__attribute__((visibility("default"))) int fake_panel_toggles() {
    std::lock_guard<std::mutex> guard(lock);
    return toggles;
}

__attribute__((visibility("default"))) void fake_panel_set_covers(int value) {
    std::lock_guard<std::mutex> guard(lock);
    covers = value;
}

} // extern "C"
