// The runtime's record of the guest mappings, as the tests stand in for it: ranges recorded here
// are what the library's backing and clamp lookups answer from, installed through the same host
// callbacks the runtime hands over. A test that installs lookups of its own keeps them.
#pragma once

#include <algorithm>
#include <atomic>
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
    // `address` holds the whole range, else null. Like the runtime's own lookup, a thread answers
    // from the range it last found without a lock until a new recording is made.
    u8* Backing(VAddr address, u64 size) const {
        const Answer answer = Find(address);
        return answer.held && size <= answer.holder_end - address ? answer.backing : nullptr;
    }
    // Bytes from `address` to the end of the newest recording that holds it, at most `size`;
    // 0 when none does.
    u64 Clamp(VAddr address, u64 size) const {
        const Answer answer = Find(address);
        return !answer.held ? 0 : std::min(size, answer.holder_end - address);
    }

    // Records a mapping; an empty one is not kept.
    void Record(VAddr address, u64 size, u8* backing) {
        if (size != 0) {
            std::scoped_lock lock{mutex};
            recorded.push_back({address, size, backing});
            generation.fetch_add(1, std::memory_order_release);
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

    // The newest recording holding an address: its end and the host byte of that address.
    struct Answer {
        bool held = false;
        u64 holder_end = 0;
        u8* backing = nullptr;
    };
    // The addresses [start, end) that one recording is the newest holder of, as one thread last
    // found them, while the recordings are those of `generation`.
    struct Found {
        u64 generation = ~u64{0};
        VAddr start = 0;
        VAddr end = 0;
        VAddr holder_end = 0;
        u8* backing = nullptr; // the host byte of `start`
    };

    Answer Find(VAddr address) const {
        thread_local Found found;
        const u64 now = generation.load(std::memory_order_acquire);
        if (found.generation == now && address >= found.start && address < found.end) {
            return {true, found.holder_end, found.backing + (address - found.start)};
        }
        std::scoped_lock lock{mutex};
        for (std::size_t i = recorded.size(); i-- > 0;) {
            const Recorded& r = recorded[i];
            if (address < r.address || address - r.address >= r.size) {
                continue;
            }
            // No newer recording holds `address`, so one that begins further on is the only
            // kind that takes over part of this one's range.
            VAddr end = r.address + r.size;
            for (std::size_t j = i + 1; j < recorded.size(); ++j) {
                if (recorded[j].address > address && recorded[j].address < end) {
                    end = recorded[j].address;
                }
            }
            u8* const byte = r.backing + (address - r.address);
            found = {generation.load(std::memory_order_relaxed), address, end, r.address + r.size,
                     byte};
            return {true, r.address + r.size, byte};
        }
        return {};
    }

    static u8* BackingLookup(u64 address, u64 size) {
        return Get().Backing(address, size);
    }
    static u64 ClampLookup(u64 address, u64 size) {
        return Get().Clamp(address, size);
    }

    mutable std::mutex mutex;
    std::vector<Recorded> recorded; // in recording order, newest last
    std::atomic<u64> generation{0}; // moves on with every recording
};

// Records a mapping, then announces it to the library as the runtime's kel_gpu_map does.
inline void MapFromHost(VAddr address, u64 size, u8* backing) {
    HostMappings::Get().Record(address, size, backing);
    Core::MemoryManager::MapFromHost(address, size, backing);
}

} // namespace KelTest
