#pragma once

#include <functional>
#include <mutex>

namespace Vulkan {
class Rasterizer;

// Writes the device's driver pipeline cache when it changed; concurrent callers are serialised.
void CheckpointDriverCache(Rasterizer* rasterizer);
} // namespace Vulkan

namespace Storage {

// The shader cache's blob store (one per process through Common::Singleton).
class DataBase {
public:
    // Run by Close when set; the pipeline cache installs it to save the driver cache.
    std::function<void()> before_close;

    // Closes the store once: runs before_close, finishes pending writes, logs "Cache dumped".
    void Close();

private:
    std::once_flag closed;
};

} // namespace Storage
