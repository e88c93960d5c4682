/*
 * Holds one replaceable callback and runs it under the mutex that guards it, so the callback must
 * not call either function here.
 */
#include <mutex>

#include "video_core/driver_cache_checkpoint.h"

namespace Storage {

namespace {
std::mutex checkpoint_mutex;
std::function<bool()> installed;
} // namespace

void SetDriverCacheCheckpoint(std::function<bool()> checkpoint) {
    std::scoped_lock lock{checkpoint_mutex};
    installed = std::move(checkpoint);
}

bool CheckpointDriverCache() {
    std::scoped_lock lock{checkpoint_mutex};
    return installed ? installed() : false;
}

} // namespace Storage
