#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {

class Instance;
class Scheduler;

// One piece of staging memory, owned by the pool.
struct StagingBufferRef {
    VideoCore::Buffer* buffer;
    u64 offset;
    u64 size;
    // Host address of `offset`, or null when the buffer has no host mapping.
    u8* mapped;
    VideoCore::MemoryType type;

    void Flush() const {
        buffer->Flush(offset, size);
    }
    void Invalidate() const {
        buffer->Invalidate(offset, size);
    }
};

// Transient memory for transfers, by memory type: small requests come from a ring of 16 MiB stream
// buffers whose space is reused once the GPU has passed it, large or deferred ones from a cache of
// dedicated buffers. A request never waits for the GPU. Ring requests and TickFrame come from the
// scheduler's recording thread; large requests and FreeDeferred may come from any thread.
class StagingBufferPool {
public:
    static constexpr u32 NUM_TYPES = 3;
    static constexpr u64 BlockSize = 16ull << 20;
    static constexpr u64 LargeTrimThreshold = 2ull << 30;

    StagingBufferPool(const Instance& instance, Scheduler& scheduler);
    ~StagingBufferPool();

    StagingBufferPool(const StagingBufferPool&) = delete;
    StagingBufferPool& operator=(const StagingBufferPool&) = delete;

    StagingBufferRef Request(u64 size, VideoCore::MemoryType type, u64 alignment = 1,
                             bool deferred = false, bool unsynchronized = false);
    void FreeDeferred(const StagingBufferRef& ref);
    // One frame has passed: idle ring blocks and dedicated buffers may be dropped.
    void TickFrame();

    std::size_t NumRingBlocks(VideoCore::MemoryType type) const {
        return rings[Index(type)].blocks.size();
    }
    std::size_t NumLargeBuffers(VideoCore::MemoryType type);
    u64 Frame() const {
        return frame.load();
    }

private:
    struct Block {
        std::unique_ptr<VideoCore::StreamBuffer> buffer;
        u64 last_used_frame;
    };
    struct Ring {
        std::vector<Block> blocks;
        std::size_t current = 0;
    };
    struct LargeBuffer {
        std::unique_ptr<VideoCore::Buffer> buffer;
        u64 tick;
        u64 last_used_frame;
        bool held;
    };

    static std::size_t Index(VideoCore::MemoryType type);
    StagingBufferRef RequestFromRing(Ring& ring, u64 size, u64 alignment,
                                     VideoCore::MemoryType type, bool unsynchronized);
    StagingBufferRef RequestLarge(u64 size, VideoCore::MemoryType type, bool deferred,
                                  bool unsynchronized);
    Block MakeBlock(VideoCore::MemoryType type);
    bool TickComplete(u64 tick);
    void TrimRing(Ring& ring);
    void TrimLarge(std::vector<LargeBuffer>& cache);

    const Instance& instance;
    Scheduler& scheduler;
    std::array<Ring, NUM_TYPES> rings;
    std::mutex large_mutex;
    std::array<std::vector<LargeBuffer>, NUM_TYPES> large_caches;
    std::atomic<u64> frame{0};
};

} // namespace Vulkan
