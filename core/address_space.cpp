// The part of the memory bridge that only looks guest ranges up, through the runtime's callbacks.
// It stays apart from the rasterizer hand-over so that readers of guest memory (the shader
// translator among them) link without a rasterizer.
#include <stdexcept>

#include "common/singleton.h"
#include "core/memory.h"

namespace Core {

KelGpuCallbacks host_callbacks{};

void SetHostCallbacks(const KelGpuCallbacks& callbacks) {
    host_callbacks = callbacks;
}

u8* HostBacking(VAddr address, u64 size) {
    return Common::Singleton<MemoryManager>::Instance()->BackingOf(address, size);
}

void AddressSpace::Protect(VAddr address, u64 size, MemoryPermission permission) {
    const auto protect = host_callbacks.protect;
    if (protect == nullptr || protect(address, size, static_cast<u32>(permission)) == 0) {
        throw std::runtime_error("GPU protection failed");
    }
}

} // namespace Core
