#pragma once

// Buffers the library creates for its own use: the owning handle of one Vulkan
// buffer and its memory, a buffer that mirrors a guest range, and a
// persistently mapped ring carved by scheduler tick.

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
struct Allocation;
struct AllocationInfo;
struct MemoryAllocator;
} // namespace Vulkan

namespace VideoCore {

enum class MemoryType : u8 {
    DeviceLocal = 0,
    HostUncached = 1,
    HostCached = 2,
    Stream = 3,
    Sparse = 4,
};

std::string_view BufferTypeName(MemoryType type);

// Every buffer the cache creates can serve any of these uses.
inline constexpr vk::BufferUsageFlags BUFFER_USAGE =
    vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
    vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
    vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
    vk::BufferUsageFlagBits::eIndirectBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;

// Owns one Vulkan buffer and, unless it is sparse, its memory.
class UniqueBuffer {
public:
    UniqueBuffer(vk::Device device, Vulkan::MemoryAllocator* allocator);
    ~UniqueBuffer();

    UniqueBuffer(const UniqueBuffer&) = delete;
    UniqueBuffer& operator=(const UniqueBuffer&) = delete;
    UniqueBuffer(UniqueBuffer&& other) noexcept;
    UniqueBuffer& operator=(UniqueBuffer&& other) noexcept;

    // Creates the buffer `info` describes (amended for queue sharing and sparse
    // flags) with memory of `type`; fills `allocation_info` for kinds that
    // allocate.
    void Create(vk::BufferCreateInfo& info, MemoryType type,
                Vulkan::AllocationInfo* allocation_info);
    void Destroy();

    vk::Buffer Handle() const {
        return buffer;
    }
    Vulkan::Allocation* GetAllocation() const {
        return allocation;
    }

    vk::Device device;
    vk::Buffer buffer;
    vk::DeviceAddress bda_addr = 0;
    Vulkan::MemoryAllocator* allocator;
    Vulkan::Allocation* allocation = nullptr;
};

// A Vulkan buffer standing for guest range [cpu_addr, cpu_addr + size_bytes),
// or for nothing when cpu_addr is 0.
class Buffer {
public:
    Buffer(const Vulkan::Instance& instance, VAddr cpu_addr, u64 size_bytes, MemoryType type,
           std::string_view name = {});
    virtual ~Buffer() = default;

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&&) noexcept = default;
    Buffer& operator=(Buffer&&) = delete;

    VAddr CpuAddr() const {
        return cpu_addr;
    }
    u64 SizeBytes() const {
        return size_bytes;
    }
    vk::Buffer Handle() const {
        return buffer.Handle();
    }
    u64 Offset(VAddr address) const {
        return address - cpu_addr;
    }
    MemoryType Type() const {
        return mem_type;
    }
    bool IsCoherent() const {
        return is_coherent;
    }
    vk::DeviceAddress BufferDeviceAddress() const;
    // Host view of the persistently mapped memory; empty when it is not
    // host-visible.
    std::span<u8> MappedData() const {
        return mapped_data;
    }
    u8* Mapped() const {
        return mapped_data.data();
    }
    Vulkan::Allocation* GetAllocation() const {
        return buffer.GetAllocation();
    }

    void Flush(u64 offset, u64 size) const;
    void Invalidate(u64 offset, u64 size) const;

protected:
    // A buffer whose Vulkan object the derived class creates and then hands to
    // Adopt; it is destroyed with this one.
    Buffer(vk::Device device, VAddr cpu_addr, u64 size_bytes, MemoryType type);
    void Adopt(vk::Buffer handle, std::span<u8> mapped, bool coherent);

    VAddr cpu_addr;
    size_t size_bytes;
    std::span<u8> mapped_data;
    bool is_coherent = false;
    MemoryType mem_type;
    UniqueBuffer buffer;
};

// A mapped ring from which short-lived GPU inputs are carved. Each committed
// range is watched with the scheduler tick that may still read it; a pass that
// wraps waits for (or, when told not to wait, refuses) ranges of the previous
// pass that the GPU has not finished with.
class StreamBuffer : public Buffer {
public:
    struct Watch {
        u64 tick;
        u64 upper_bound;
    };

    StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, MemoryType type,
                 u64 size_bytes);
    ~StreamBuffer() override;

    // (host pointer, ring offset) of a prepared mapping; (null, 0) when it cannot
    // be had. The pointer is null with a valid offset when the ring has no host
    // mapping. In line for the common request: a power-of-two alignment, on memory
    // that needs no atom rounding, in space the pass already knows to be free.
    std::pair<u8*, u64> Map(u64 size, u64 alignment, bool allow_wait = true) {
        const u64 at = (offset + alignment - 1) & ~(alignment - 1);
        if (alignment != 0 && (alignment & (alignment - 1)) == 0 && !NeedsAtomRounding() &&
            at <= free_end && size <= free_end - at) [[likely]] {
            offset = at;
            mapped_size = size;
            return {mapped_data.empty() ? nullptr : mapped_data.data() + at, at};
        }
        return MapPrepared(size, alignment, allow_wait);
    }
    void Commit();
    // Commit for a caller that has read the scheduler's current tick: only the ring's one
    // thread moves the tick, so it is the tick Commit would read. A mapping made in the tick of
    // the pass's last watch extends that watch in line.
    void Commit(u64 current_tick) {
        if (!NeedsAtomRounding() && current_watch_cursor != 0 &&
            current_watches[current_watch_cursor - 1].tick == current_tick) [[likely]] {
            offset += mapped_size;
            last_tick = current_tick;
            current_watches[current_watch_cursor - 1].upper_bound = offset;
            return;
        }
        Commit();
    }
    bool PrepareMap(u64 size, u64 alignment, bool allow_wait);
    void AdvanceAndWatch();
    std::optional<u64> Reserve(u64 size, u64 alignment, bool allow_wait);
    bool WaitPendingOperations(u64 requested_upper_bound, bool allow_wait);
    static void ReserveWatches(std::vector<Watch>& watches, size_t grow_size);

    template <typename T>
    u64 Copy(const T* data, u64 size, u64 alignment = 0) {
        return CopyBytes(static_cast<const void*>(data), size, alignment);
    }

    u64 LastTick() const {
        return last_tick;
    }
    u64 Offset() const {
        return offset;
    }
    // Number of watch entries the current pass has room for (grows in steps of
    // 256).
    size_t WatchCapacity() const {
        return current_watches.size();
    }
    size_t WatchCount() const {
        return current_watch_cursor;
    }

private:
    u64 CopyBytes(const void* data, u64 size, u64 alignment);
    std::pair<u8*, u64> MapPrepared(u64 size, u64 alignment, bool allow_wait);
    bool Prepare(u64 size, u64 alignment, bool allow_wait);
    bool WalkPreviousPass(u64 bound, bool allow_wait);
    // Where the walk of the previous pass leaves the free space of this one.
    void NoteWaited() {
        free_end = invalidation_mark && wait_cursor < *invalidation_mark ? wait_bound : SizeBytes();
    }
    bool NeedsAtomRounding() const {
        return !mapped_data.empty() && !is_coherent;
    }

    Vulkan::Scheduler& scheduler;
    u64 non_coherent_atom_size;
    u64 offset = 0;
    u64 mapped_size = 0;
    u64 last_tick = 0;
    std::vector<Watch> current_watches;
    size_t current_watch_cursor = 0;
    std::optional<size_t> invalidation_mark;
    std::vector<Watch> previous_watches;
    size_t wait_cursor = 0;
    u64 wait_bound = 0;
    // The ring offset below which the current pass writes without waiting: `wait_bound` while
    // the previous pass has watches left to wait for, else the end of the ring.
    u64 free_end = 0;
};

} // namespace VideoCore
