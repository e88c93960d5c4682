// The part of the memory bridge that only looks guest ranges up, through the runtime's callbacks.
// It stays apart from the rasterizer hand-over so that readers of guest memory (the shader
// translator among them) link without a rasterizer.
#include <stdexcept>

#include "common/singleton.h"
#include "core/memory.h"

namespace Core {

namespace {
KelGpuCallbacks host{};
} // Anonymous namespace

void SetHostCallbacks(const KelGpuCallbacks& callbacks) {
    host = callbacks;
}

const KelGpuCallbacks& Host() {
    return host;
}

u8* HostBacking(VAddr address, u64 size) {
    return Common::Singleton<MemoryManager>::Instance()->BackingOf(address, size);
}

void AddressSpace::Protect(VAddr address, u64 size, MemoryPermission permission) {
    if (host.protect == nullptr || host.protect(address, size, static_cast<u32>(permission)) == 0) {
        throw std::runtime_error("GPU protection failed");
    }
}

u8* MemoryManager::BackingOf(VAddr address, u64 size) const {
    return host.backing != nullptr ? host.backing(address, size) : nullptr;
}

u64 MemoryManager::ClampOf(VAddr address, u64 size) const {
    return host.clamp != nullptr ? host.clamp(address, size) : 0;
}

} // namespace Core
