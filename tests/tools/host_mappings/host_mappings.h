// The runtime's record of the guest mappings, as the tests stand in for it: ranges recorded here
// are what the library's backing and clamp lookups answer from, installed through the same host
// callbacks the runtime hands over. A test that installs lookups of its own keeps them.
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/types.h"
#include "core/memory.h"
#include "include/kel_gpu.h"

namespace KelTest {

class HostMappings {
public:
    static HostMappings& Get() {
        static HostMappings mappings;
        return mappings;
    }

    // The host bytes of [address, address + size) when the newest recording that holds
    // `address` holds the whole range, else null.
    u8* Backing(VAddr address, u64 size) const {
        std::scoped_lock lock{mutex};
        for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
            if (address >= it->address && address - it->address < it->size) {
                const u64 offset = address - it->address;
                return size <= it->size - offset ? it->backing + offset : nullptr;
            }
        }
        return nullptr;
    }
    // Bytes from `address` to the end of the newest recording that holds it, at most `size`;
    // 0 when none does.
    u64 Clamp(VAddr address, u64 size) const {
        std::scoped_lock lock{mutex};
        for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
            if (address >= it->address && address - it->address < it->size) {
                return std::min(size, it->size - (address - it->address));
            }
        }
        return 0;
    }

    // Records a mapping; an empty one is not kept.
    void Record(VAddr address, u64 size, u8* backing) {
        if (size != 0) {
            std::scoped_lock lock{mutex};
            recorded.push_back({address, size, backing});
        }
        Install(Core::Host());
    }

    // Hands `callbacks` to the library with these records' lookups where it has none.
    static void Install(KelGpuCallbacks callbacks) {
        if (callbacks.backing == nullptr) {
            callbacks.backing = &BackingLookup;
        }
        if (callbacks.clamp == nullptr) {
            callbacks.clamp = &ClampLookup;
        }
        // Written only on a change: the library reads its callbacks without a lock.
        if (std::memcmp(&Core::Host(), &callbacks, sizeof callbacks) != 0) {
            Core::SetHostCallbacks(callbacks);
        }
    }

private:
    struct Recorded {
        VAddr address;
        u64 size;
        u8* backing;
    };

    static u8* BackingLookup(u64 address, u64 size) {
        return Get().Backing(address, size);
    }
    static u64 ClampLookup(u64 address, u64 size) {
        return Get().Clamp(address, size);
    }

    mutable std::mutex mutex;
    std::vector<Recorded> recorded; // in recording order, newest last
};

// Records a mapping, then announces it to the library as the runtime's kel_gpu_map does.
inline void MapFromHost(VAddr address, u64 size, u8* backing) {
    HostMappings::Get().Record(address, size, backing);
    Core::MemoryManager::MapFromHost(address, size, backing);
}

} // namespace KelTest
