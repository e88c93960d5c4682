#pragma once

// The least of the buffer cache's buffers that the staging pool needs: a guest-addressed Vulkan
// buffer of one memory type and a stream buffer whose space is reused by timeline tick. The
// buffer cache proper will grow these.

#include <deque>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
struct Allocation;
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

class Buffer {
public:
    Buffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, MemoryType type,
           VAddr cpu_addr, u64 size_bytes, const char* name);
    ~Buffer();

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    vk::Buffer Handle() const {
        return buffer;
    }
    VAddr CpuAddr() const {
        return cpu_addr;
    }
    u64 SizeBytes() const {
        return size_bytes;
    }
    MemoryType Type() const {
        return type;
    }
    // Host address of the start of the buffer, or null when it has no host mapping.
    u8* Mapped() const {
        return mapped;
    }

    void Flush(u64 offset, u64 size) const;
    void Invalidate(u64 offset, u64 size) const;

protected:
    Vulkan::Scheduler& scheduler;

private:
    Vulkan::MemoryAllocator* allocator;
    MemoryType type;
    VAddr cpu_addr;
    u64 size_bytes;
    VkBuffer buffer = VK_NULL_HANDLE;
    Vulkan::Allocation* allocation = nullptr;
    u8* mapped = nullptr;
};

// A ring of space handed out front to back; each piece is watched with the tick of the session
// that uses it and is given out again only once that tick is complete.
class StreamBuffer : public Buffer {
public:
    StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, MemoryType type,
                 u64 size_bytes);

    // Places the next piece (wrapping to the start when it does not fit) without waiting; false
    // when that space is still in use by the GPU.
    bool PrepareMap(u64 size, u64 alignment);
    u64 Offset() const {
        return offset;
    }
    // Moves past the prepared piece and remembers that `tick` uses it.
    void AdvanceAndWatch(u64 size, u64 tick);
    // Tick of the last watched use; 0 when never used.
    u64 LastTick() const {
        return last_tick;
    }

private:
    struct Watch {
        u64 begin;
        u64 end;
        u64 tick;
    };

    u64 offset = 0;
    u64 last_tick = 0;
    std::deque<Watch> watches;
};

} // namespace VideoCore
