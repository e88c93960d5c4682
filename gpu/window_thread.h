#pragma once

#include <atomic>
#include <string>

#include "common/preload_progress.h"
#include "common/types.h"

namespace kel {

// The loading title's status text for one reading of the progress.
std::string StartupStatusText(u32 phase, u32 entries, u32 total);

// Remembers the last title set and sets a new one only when the text changed.
class LoadingTitle {
public:
    // The title for the progress; true when it differs from the last one set.
    bool Update(const std::string& game_title, u32 phase, u32 entries, u32 total);
    const std::string& Current() const {
        return current;
    }

private:
    std::string current;
};

// Starts the detached window thread and blocks until it reports; 0 when the window, the renderer
// and the served libraries came up, -1 otherwise. Closing the window while this runs ends the
// process.
int StartWindowThread();

} // namespace kel
