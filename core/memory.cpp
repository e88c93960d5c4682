#include "core/memory.h"

#include <cstring>

namespace Core {

void AddressSpace::Register(VAddr address, u64 size, u8* backing) {
    if (size == 0) {
        return;
    }
    std::scoped_lock lock{mappings_mutex};
    // A later announcement of the same range replaces the earlier backing.
    mappings[address] = Mapping{size, backing};
}

u8* AddressSpace::Backing(VAddr address, u64 size) const {
    std::scoped_lock lock{mappings_mutex};
    auto it = mappings.upper_bound(address);
    if (it == mappings.begin()) {
        return nullptr;
    }
    --it;
    const VAddr start = it->first;
    const u64 offset = address - start;
    if (offset >= it->second.size || size > it->second.size - offset) {
        return nullptr;
    }
    return it->second.backing + offset;
}

bool MemoryManager::TryWriteBacking(VAddr address, const void* data, u64 size) {
    u8* const host = space.Backing(address, size);
    if (host == nullptr) {
        return false;
    }
    std::memcpy(host, data, size);
    return true;
}

} // namespace Core
