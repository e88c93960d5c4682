// Stand-in for the pipeline persistence until the shader cache store and the pipeline cache
// exist: the store has no pending writes and no driver cache is kept.
#include "gpu/persistence.h"

#include "common/logging/log.h"

namespace Vulkan {
void CheckpointDriverCache(Rasterizer*) {}
} // namespace Vulkan

namespace Storage {

void DataBase::Close() {
    std::call_once(closed, [this] {
        if (before_close) {
            before_close();
        }
        LOG_INFO(Render, "Cache dumped");
    });
}

} // namespace Storage
