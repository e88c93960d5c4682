#pragma once

// Device memory for the blocks of sparse arenas: 64 MiB chunks carved in order and
// refilled ahead on a thread of their own, dedicated allocations for large ranges,
// and a second memory type outside device-local memory once the device-local budget
// runs short. Memory handed out stays bound for the rest of the run; all of it is
// returned when the owner goes.

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

// The device's memory budget and usage, summed over the heaps that count (the
// device-local ones, or all of them on an integrated GPU).
struct MemoryBudgetReading {
    u64 budget = 0;
    u64 usage = 0;
};
// Reads the budget now; no value when the device does not report budgets.
using MemoryBudgetSource = std::function<std::optional<MemoryBudgetReading>()>;

// The product's budget source: the memory-budget extension of the instance's device.
MemoryBudgetSource DeviceBudgetSource(const Vulkan::Instance& instance);

// The first memory type allowed by `allowed_bits` whose flags contain `wanted`.
std::optional<u32> FindMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                  vk::MemoryPropertyFlags wanted, u32 allowed_bits);

class ResidencyMemory {
public:
    static constexpr u64 CHUNK_SIZE = 64ull << 20;
    // Requests up to this size (inclusive) are carved from chunks.
    static constexpr u64 MAX_POOLED_BYTES = 32ull << 20;
    // Device-local memory is used while the budget keeps this much free beyond a request.
    static constexpr u64 BUDGET_HEADROOM = 1ull << 30;

    struct Allocation {
        vk::DeviceMemory memory;
        u64 offset = 0;
        u32 type = 0;
        bool spilled = false;
    };
    struct PoolStats {
        u64 chunks = 0;
        u64 sync_allocations = 0;
    };

    // `spill_type` is the memory type used near the budget; without one nothing spills.
    // With `device_address` every allocation may back device-address buffers.
    ResidencyMemory(vk::Device device, u32 arena_type, std::optional<u32> spill_type,
                    MemoryBudgetSource budget, bool device_address);
    ~ResidencyMemory();
    ResidencyMemory(const ResidencyMemory&) = delete;
    ResidencyMemory& operator=(const ResidencyMemory&) = delete;

    // `bytes` of memory (a multiple of the block size). Allocation failures are fatal.
    Allocation Allocate(u64 bytes);
    // Whether a request of `bytes` goes to the spill type now.
    bool ShouldSpill(u64 bytes) const;

    // Bytes handed out from the spill type (`spilled`) or from both types.
    u64 ResidentBytes(bool spilled) const;
    PoolStats Stats(bool spill_pool) const;
    // Blocks until no refill is running: afterwards a refill's chunk is either in place or not
    // coming, so the next allocation's source is settled.
    void WaitForRefills();

private:
    struct Pool {
        std::mutex mutex;
        std::condition_variable refilled;
        vk::DeviceMemory chunk;
        u64 chunk_used = 0;
        vk::DeviceMemory spare;
        bool refilling = false;
        u64 chunks = 0;
        u64 sync_allocations = 0;
        std::thread refill;
    };

    vk::DeviceMemory AllocateMemory(u32 type, u64 bytes);
    Allocation Carve(Pool& pool, u32 type, u64 bytes);

    vk::Device device;
    u32 arena_type;
    std::optional<u32> spill_type;
    MemoryBudgetSource budget;
    bool device_address;
    mutable std::array<Pool, 2> pools;
    std::array<std::atomic<u64>, 2> resident_bytes{};
    std::mutex owned_mutex;
    std::vector<vk::DeviceMemory> owned;
};

} // namespace VideoCore

namespace kel::g4 {

// Which timeline tick carries each arena's latest binds. All binds collected until
// the next batch share one tick, reserved by the first of them.
template <typename Key>
class SparseResidencyPublication {
public:
    template <typename TickSource>
    void NoteBind(Key key, TickSource&& next_tick) {
        if (pending_tick == 0) {
            pending_tick = next_tick();
        }
        required_ticks[key] = pending_tick;
    }
    u64 TakePendingTick() {
        const u64 tick = pending_tick;
        pending_tick = 0;
        return tick;
    }
    u64 PendingTick() const {
        return pending_tick;
    }
    void PublishSubmitted(u64 tick) {
        submitted_tick.store(tick, std::memory_order_release);
    }
    u64 SubmittedTick() const {
        return submitted_tick.load(std::memory_order_acquire);
    }
    std::optional<u64> RequiredSubmittedTick(Key key) const {
        const auto it = required_ticks.find(key);
        if (it == required_ticks.end()) {
            return std::nullopt;
        }
        return it->second;
    }

private:
    u64 pending_tick = 0;
    std::unordered_map<Key, u64> required_ticks;
    std::atomic<u64> submitted_tick{0};
};

} // namespace kel::g4
