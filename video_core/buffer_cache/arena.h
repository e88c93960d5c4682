#pragma once

// Arenas: buffers whose byte offset is the guest address minus their base, so a
// guest range always lies at a fixed offset of a fixed buffer. How an arena gets
// its memory depends on the device; the table above it is the same for all.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

enum class ArenaBacking : u8 {
    // Sparse buffers whose blocks are bound where the GPU needs them.
    Sparse,
    // Host memory reserved without commitment and imported into the device; a
    // file backs it, so arenas over the same guest range share their bytes.
    HostImport,
    // Device memory bound in full to each (smaller) arena.
    DeviceMemory,
};

// "sparse", "host-import" or "device-memory".
const char* ArenaBackingName(ArenaBacking backing);

struct ArenaGeometry {
    ArenaBacking backing;
    // log2 of the arena page size.
    u32 page_shift;
};

inline constexpr u32 GUEST_ADDRESS_BITS = 40;
inline constexpr u32 SPARSE_ARENA_PAGE_SHIFT = 32;
// Sparse arena pages are at most this share of the device's sparse address space.
inline constexpr u64 SPARSE_ARENA_SPACE_SHARE = 16;

// Sparse binding with buffer residency first, then host import, then plain
// device memory; `wanted` chooses one the device offers. Non-sparse arena pages
// take the largest power of two of which two pages (a merged arena) still fit in
// one buffer and one allocation.
bool DeviceOffers(const Vulkan::Instance& instance, ArenaBacking backing);
ArenaGeometry ChooseArenaGeometry(const Vulkan::Instance& instance,
                                  std::optional<ArenaBacking> wanted = std::nullopt);

// One arena over guest range [base, base + size): a buffer whose offsets are
// guest addresses minus its base.
class Arena : public Buffer {
public:
    Arena(const Vulkan::Instance& instance, ArenaBacking backing, VAddr base, u64 size,
          int host_file);
    ~Arena() override;

    VAddr Base() const {
        return cpu_addr;
    }
    u64 Size() const {
        return size_bytes;
    }
    ArenaBacking Backing() const {
        return backing;
    }

private:
    void Release();

    ArenaBacking backing;
    vk::DeviceMemory memory;
    void* host_view = nullptr;
    u64 host_size = 0;
};

// The arena of every arena page of the guest address space.
class ArenaTable {
public:
    // `created` runs, under the table's lock, for every arena the table creates (a merged
    // one included) before any caller can see it.
    using CreatedFunc = std::function<void(const Arena*)>;
    ArenaTable(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
               ArenaGeometry geometry, CreatedFunc created = {});
    ~ArenaTable();
    ArenaTable(const ArenaTable&) = delete;
    ArenaTable& operator=(const ArenaTable&) = delete;

    // The arena that covers [first, last] (inclusive guest addresses), creating
    // or merging arenas as needed; the range may span at most two arena pages.
    const Arena* GetArena(VAddr first, VAddr last);
    // (arena, offset) of a range that lies in one existing arena; (null, 0)
    // otherwise. Creates nothing.
    std::pair<const Arena*, u64> PeekArena(VAddr address, u64 size) const;

    u64 PageSize() const {
        return u64{1} << geometry.page_shift;
    }
    u32 PageShift() const {
        return geometry.page_shift;
    }
    ArenaBacking Backing() const {
        return geometry.backing;
    }
    u64 BindingGeneration() const {
        return binding_generation;
    }
    size_t ArenaCount() const {
        return arenas.size();
    }

private:
    const Arena* Create(u64 first_page, u64 page_count);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    ArenaGeometry geometry;
    CreatedFunc created;
    int host_file = -1;
    mutable std::mutex mutex;
    std::vector<const Arena*> address_space;
    std::deque<std::unique_ptr<Arena>> arenas;
    u64 binding_generation = 1;
};

} // namespace VideoCore
