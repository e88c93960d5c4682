/*
 * Runs a callable on the command-processor thread: directly when the caller owns the cache or is
 * already there, otherwise sent over as a command.
 */
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"

namespace VideoCore {

bool BufferCache::IsCpThread() const {
    return liverpool != nullptr && AmdGpu::Liverpool::thread_context.owner == liverpool;
}

void BufferCache::RunOnCpThread(bool owns_cache, const std::function<void()>& func) {
    if (owns_cache || liverpool == nullptr || IsCpThread()) {
        func();
        return;
    }
    liverpool->SendCommand<true>([&func] { func(); });
}

} // namespace VideoCore
