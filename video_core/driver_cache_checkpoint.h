#pragma once

#include <functional>

namespace Storage {

// The window thread checkpoints the driver pipeline cache of whichever pipeline cache is alive:
// the pipeline cache installs its checkpoint here and removes it (with an empty callable) before
// it goes away. Both calls are serialised, so a checkpoint never outlives its cache.
void SetDriverCacheCheckpoint(std::function<bool()> checkpoint);
// Runs the installed checkpoint; false when none is installed or it wrote nothing.
bool CheckpointDriverCache();

} // namespace Storage
