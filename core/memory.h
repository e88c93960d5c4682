#pragma once

#include <map>
#include <mutex>

#include "common/types.h"

namespace Vulkan {
class Rasterizer;
}

namespace Core {

// The library's record of the guest ranges the runtime announced, with their host backing.
class AddressSpace {
public:
    void Register(VAddr address, u64 size, u8* backing);

    // Host address of `address` when the whole range lies in one registered mapping, else null.
    u8* Backing(VAddr address, u64 size) const;

private:
    struct Mapping {
        u64 size;
        u8* backing;
    };
    mutable std::mutex mappings_mutex;
    std::map<VAddr, Mapping> mappings; // keyed by guest start address
};

// The library's one door to guest memory.
class MemoryManager {
public:
    AddressSpace& GetAddressSpace() {
        return space;
    }
    Vulkan::Rasterizer* GetRasterizer() const {
        return rasterizer;
    }
    void SetRasterizer(Vulkan::Rasterizer* rasterizer_) {
        rasterizer = rasterizer_;
    }

    // Writes `size` bytes to guest `address`; false, writing nothing, when the range has no backing
    // in one mapping.
    bool TryWriteBacking(VAddr address, const void* data, u64 size);

private:
    AddressSpace space;
    Vulkan::Rasterizer* rasterizer{};
};

} // namespace Core
