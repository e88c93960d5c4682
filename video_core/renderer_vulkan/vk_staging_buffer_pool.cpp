/*
 * Hands out transient staging memory in two ways: requests of up to BlockSize that are not
 * deferred are carved from a ring of stream buffers, the others take a whole dedicated buffer from
 * a cache. The ring search starts at the block that served last, and the ring grows when no block
 * can reserve the space. A dedicated buffer goes back into use when it is not held and the tick
 * stamped on it has completed; a deferred one stays held until FreeDeferred. TickFrame advances
 * the frame counter against which both trims measure idleness. The mutex guards the dedicated
 * caches; the rings have no lock.
 */
#include <bit>
#include <chrono>
#include <cstdio>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace Vulkan {

namespace {

using VideoCore::MemoryType;

// Blocks put into an empty ring before the one that serves its first request.
constexpr std::size_t InitialBlocks = 4;
// TrimRing stops at this many blocks, however long they have been idle.
constexpr std::size_t KeptBlocks = 8;
// Idle time of a ring block in frames: 75 seconds at 60 frames per second.
constexpr u64 BlockIdleFrames = 4500;
constexpr u64 SmallestDedicated = 64ull << 10;
// Idle time of a dedicated buffer in frames: two seconds at 60 frames per second. It counts only
// while a cache is over LargeTrimThreshold.
constexpr u64 LargeIdleFrames = 120;
constexpr u32 PrintedGrowths = 64;
constexpr u64 AllocationsPerStatistics = 16;

// Shared by every pool of the process.
std::atomic<u64> g_large_hits{0};
std::atomic<u64> g_large_allocs{0};
std::atomic<u64> g_large_alloc_bytes{0};
std::atomic<u64> g_large_alloc_ns{0};
std::atomic<u64> g_large_trimmed{0};
std::atomic<u32> created{0};

} // namespace

StagingBufferPool::StagingBufferPool(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {}

// Members go in reverse order: the dedicated buffers first, then the rings. The owner has
// finished the scheduler, so nothing waits for the GPU.
StagingBufferPool::~StagingBufferPool() = default;

std::size_t StagingBufferPool::Index(MemoryType type) {
    const auto index = static_cast<std::size_t>(type);
    // The rings and caches are indexed by the type; other types have neither.
    ASSERT_MSG(index < NUM_TYPES, "Staging memory of type {} is not served", index);
    return index;
}

// Takes the lock because another thread may be growing the same cache in RequestLarge.
std::size_t StagingBufferPool::NumLargeBuffers(MemoryType type) {
    std::scoped_lock lock{large_mutex};
    return large_caches[Index(type)].size();
}

StagingBufferRef StagingBufferPool::Request(u64 size, MemoryType type, u64 alignment,
                                            bool deferred, bool unsynchronized) {
    const std::size_t index = Index(type);
    // A request of exactly 16 MiB still fits an empty block and goes to the ring; one byte more
    // needs a dedicated buffer. The alignment is not passed on, as a dedicated buffer is handed
    // out from offset 0.
    if (size > BlockSize || deferred) {
        return RequestLarge(size, type, deferred, unsynchronized);
    }
    return RequestFromRing(rings[index], size, alignment, type, unsynchronized);
}

// The block is stamped with the current frame, so that TrimRing does not take a new block for one
// idle since frame 0.
StagingBufferPool::Block StagingBufferPool::MakeBlock(MemoryType type) {
    return {std::make_unique<VideoCore::StreamBuffer>(instance, scheduler, type, BlockSize),
            frame.load()};
}

StagingBufferRef StagingBufferPool::RequestFromRing(Ring& ring, u64 size, u64 alignment,
                                                    MemoryType type, bool unsynchronized) {
    std::size_t chosen = ring.blocks.size();
    u64 offset = 0;
    for (std::size_t i = 0; i < ring.blocks.size(); ++i) {
        // Starts at the current block and wraps: with 5 blocks and current 3 the order is 3, 4, 0,
        // 1, 2.
        const std::size_t index = (ring.current + i) % ring.blocks.size();
        VideoCore::StreamBuffer& buffer = *ring.blocks[index].buffer;
        if (const auto reserved = buffer.Reserve(size, alignment, false)) {
            offset = *reserved;
            ring.current = index;
            chosen = index;
            break;
        }
    }
    if (chosen == ring.blocks.size()) {
        if (unsynchronized && !ring.blocks.empty()) {
            // The caller orders its own use of this memory against the GPU.
            chosen = (ring.current + 1) % ring.blocks.size();
            // Offset 0 suits any alignment, and the size fits because Request keeps sizes above
            // BlockSize out of the ring.
            offset = 0;
        } else {
            if (ring.blocks.empty()) {
                // A ring's first request leaves it with five blocks: four from this loop and the
                // one added below, which serves the request from index 4.
                for (std::size_t i = 0; i < InitialBlocks; ++i) {
                    ring.blocks.push_back(MakeBlock(type));
                }
            }
            ring.blocks.push_back(MakeBlock(type));
            const u32 count = created.fetch_add(1) + 1;
            if (count <= PrintedGrowths) {
                std::fprintf(stderr, "STAGING_RING type=%u blocks=%zu frame=%llu (created %u)\n",
                             static_cast<u32>(type), ring.blocks.size(),
                             static_cast<unsigned long long>(frame.load()), count);
            }
            chosen = ring.blocks.size() - 1;
            ring.current = chosen;
            VideoCore::StreamBuffer& buffer = *ring.blocks[chosen].buffer;
            // The block is new and the size is at most BlockSize, so a failure here would mean a
            // broken size or alignment rather than a busy GPU.
            const auto reserved = buffer.Reserve(size, alignment, false);
            ASSERT(reserved.has_value());
            offset = *reserved;
        }
    }
    Block& block = ring.blocks[chosen];
    block.last_used_frame = frame.load();
    u8* const mapped = block.buffer->Mapped();
    return {block.buffer.get(), offset, size, mapped ? mapped + offset : nullptr, type};
}

// Asks again after a Refresh only when the semaphore does not already count the tick as free.
// False means the memory is still in use, and callers pass over it.
bool StagingBufferPool::TickComplete(u64 tick) {
    Semaphore& semaphore = *scheduler.GetWorkSemaphore();
    if (semaphore.IsFree(tick)) {
        return true;
    }
    semaphore.Refresh();
    return semaphore.IsFree(tick);
}

StagingBufferRef StagingBufferPool::RequestLarge(u64 size, MemoryType type, bool deferred,
                                                 bool unsynchronized) {
    std::scoped_lock lock{large_mutex};
    std::vector<LargeBuffer>& cache = large_caches[Index(type)];
    // Limits the waste of a reuse to half the buffer: a 20 MiB request accepts buffers of 20 to 40
    // MiB, so the 32 MiB one created for an earlier request of that size serves it again.
    const u64 upper = size == 0 ? 1 : 2 * size;
    LargeBuffer* best = nullptr;
    for (LargeBuffer& entry : cache) {
        const u64 entry_size = entry.buffer->SizeBytes();
        if (entry.held || entry_size < size || entry_size > upper) {
            continue;
        }
        // A buffer whose work is unfinished is passed over, unless the caller orders its own
        // access.
        if (entry.tick != 0 && !TickComplete(entry.tick) && !unsynchronized) {
            continue;
        }
        if (!best || entry_size < best->buffer->SizeBytes()) {
            best = &entry;
        }
    }
    if (best) {
        g_large_hits.fetch_add(1);
    } else {
        // Rounds up to a power of two of at least 64 KiB, so that similar sizes share buffers: 20
        // MiB becomes 32 MiB, 1 byte becomes 64 KiB.
        const u64 buffer_size = std::max(std::bit_ceil(std::max<u64>(size, 1)), SmallestDedicated);
        const auto start = std::chrono::steady_clock::now();
        auto buffer = std::make_unique<VideoCore::Buffer>(instance, 0, buffer_size, type,
                                                          "StagingBufferPool:Dedicated");
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        // Growing the vector moves its entries but not the buffers they own, so references handed
        // out earlier keep a valid buffer pointer. The entry pointer itself is used only under the
        // lock.
        best = &cache.emplace_back(LargeBuffer{std::move(buffer), 0, frame.load(), false});
        g_large_alloc_ns.fetch_add(static_cast<u64>(elapsed));
        g_large_alloc_bytes.fetch_add(buffer_size);
        const u64 allocs = g_large_allocs.fetch_add(1) + 1;
        if (allocs % AllocationsPerStatistics == 0) {
            std::fprintf(stderr,
                         "STAGING_LARGE hits=%llu allocs=%llu alloc_mb=%.0f alloc_ms=%.1f "
                         "trimmed=%llu classes=%d\n",
                         static_cast<unsigned long long>(g_large_hits.load()),
                         static_cast<unsigned long long>(allocs),
                         static_cast<double>(g_large_alloc_bytes.load()) / (1 << 20),
                         static_cast<double>(g_large_alloc_ns.load()) / 1e6,
                         static_cast<unsigned long long>(g_large_trimmed.load()), 1);
        }
    }
    // Stamps the work now being recorded, so that the buffer is not reused before that work
    // completes.
    best->tick = scheduler.CurrentTick();
    best->last_used_frame = frame.load();
    best->held = deferred;
    u8* const mapped = best->buffer->Mapped();
    return {best->buffer.get(), 0, size, mapped, type};
}

// Finds the entry by its buffer pointer in the cache of the reference's type, so the reference
// must be one from a deferred request, given back once. The new tick keeps the buffer from reuse
// until the work recorded up to now has finished.
void StagingBufferPool::FreeDeferred(const StagingBufferRef& ref) {
    std::scoped_lock lock{large_mutex};
    for (LargeBuffer& entry : large_caches[Index(ref.type)]) {
        if (entry.buffer.get() == ref.buffer) {
            ASSERT_MSG(entry.held, "FreeDeferred on an allocation that is not held");
            entry.held = false;
            entry.tick = scheduler.CurrentTick();
            entry.last_used_frame = frame.load();
            return;
        }
    }
    ASSERT_MSG(false, "FreeDeferred on an allocation that is not held");
}

void StagingBufferPool::TickFrame() {
    frame.fetch_add(1);
    for (Ring& ring : rings) {
        TrimRing(ring);
    }
    for (auto& cache : large_caches) {
        TrimLarge(cache);
    }
}

void StagingBufferPool::TrimRing(Ring& ring) {
    const u64 now = frame.load();
    // Walks from the back, so that an erase does not shift the blocks still to be visited.
    for (std::size_t i = ring.blocks.size(); i-- > 0;) {
        if (ring.blocks.size() <= KeptBlocks) {
            break;
        }
        const Block& block = ring.blocks[i];
        if (now - block.last_used_frame < BlockIdleFrames ||
            !TickComplete(block.buffer->LastTick())) {
            continue;
        }
        ring.blocks.erase(ring.blocks.begin() + static_cast<std::ptrdiff_t>(i));
        // Keeps `current` on the same block: with current 5, erasing block 2 moves that block to
        // index 4.
        if (i < ring.current) {
            --ring.current;
        } else if (i == ring.current) {
            ring.current = 0;
        }
    }
    if (ring.current >= ring.blocks.size()) {
        ring.current = 0;
    }
}

void StagingBufferPool::TrimLarge(std::vector<LargeBuffer>& cache) {
    std::scoped_lock lock{large_mutex};
    // Read under the lock, after any stamp already in the cache, so the unsigned subtraction below
    // cannot wrap.
    const u64 now = frame.load();
    u64 total = 0;
    for (const LargeBuffer& entry : cache) {
        total += entry.buffer->SizeBytes();
    }
    // The limit holds for each memory type's cache by itself. The least recently used buffer goes
    // first, and the loop ends early when the remaining ones are held, recently used or still in
    // GPU use, so a cache may stay above the limit.
    while (total > LargeTrimThreshold) {
        auto victim = cache.end();
        for (auto it = cache.begin(); it != cache.end(); ++it) {
            if (it->held || now - it->last_used_frame < LargeIdleFrames ||
                !TickComplete(it->tick)) {
                continue;
            }
            if (victim == cache.end() || it->last_used_frame < victim->last_used_frame) {
                victim = it;
            }
        }
        if (victim == cache.end()) {
            break;
        }
        total -= victim->buffer->SizeBytes();
        cache.erase(victim);
        g_large_trimmed.fetch_add(1);
    }
}

} // namespace Vulkan
