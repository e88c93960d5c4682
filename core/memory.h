#pragma once

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/interval_list.h"
#include "common/multi_level_page_table.h"
#include "common/types.h"
#include "include/kel_gpu.h"

namespace Vulkan {
class Rasterizer;
}

namespace Core {

// The host services the runtime program handed over at start-up. Written once before any other
// thread of the library exists, read without a lock afterwards: in line, since the buffer lookup
// asks the backing and clamp lookups for every bound buffer.
void SetHostCallbacks(const KelGpuCallbacks& callbacks);
extern KelGpuCallbacks host_callbacks;
inline const KelGpuCallbacks& Host() {
    return host_callbacks;
}

enum class MemoryPermission : u32 {
    None = 0,
    Read = 1,
    Write = 2,
    ReadWrite = 3,
    Execute = 4,
};

// The guest address space as the library pages it: 16 KiB pages below 2^40. The runtime keeps the
// record of what is mapped there; the library reaches it through the host callbacks.
class AddressSpace {
public:
    static constexpr u64 ADDRESS_SPACE_BITS = 40;
    static constexpr u64 PAGE_BITS = 14;
    static constexpr u64 PAGE_SIZE = u64{1} << PAGE_BITS;

    // Changes the host page protection through the runtime; raises "GPU protection failed".
    void Protect(VAddr address, u64 size, MemoryPermission permission);
};

// The library's one door to guest memory.
class MemoryManager {
public:
    struct BackingSpan {
        u64 physical_start;
        u64 size;
    };
    struct BackingAlias {
        u64 guest_address;
        u64 physical_start;
        u64 size;
        bool operator==(const BackingAlias&) const = default;
    };

    AddressSpace& GetAddressSpace() {
        return space;
    }
    Vulkan::Rasterizer* GetRasterizer() const {
        return rasterizer;
    }
    // Stores the rasterizer, then replays every runtime mapping into kel_gpu_map so that it sees
    // the ranges mapped before it existed.
    void SetRasterizer(Vulkan::Rasterizer* rasterizer_);

    // One runtime mapping announced to the library (kel_gpu_map): handed to the rasterizer once
    // it is attached.
    static void MapFromHost(u64 address, u64 size, u8* backing);

    u64 ClampRangeSize(VAddr address, u64 size) const {
        return ClampOf(address, size);
    }
    std::optional<BackingSpan> DescribeBacking(VAddr address, u64 size) const;
    u64 MappingEpoch() const;
    // False when the runtime offers no shared mapping lock.
    bool WithMappingReadLock(const std::function<bool(u64 epoch)>& fn) const;
    u64 PreferredReadbackWindow(VAddr address, u64 fallback) const;

    // Unbacked pages read as zero. A range one mapping holds is copied in line.
    void CopySparseMemory(VAddr address, u8* dest, u64 size) const {
        if (size == 0) {
            return;
        }
        if (const u8* host_bytes = BackingOf(address, size)) [[likely]] {
            std::memcpy(dest, host_bytes, size);
            return;
        }
        CopyPageByPage(address, dest, size);
    }
    u64 HashSparseMemory(VAddr address, u64 size) const;

    // Writes `size` bytes to guest `address`; false, writing nothing, when the range has no backing
    // in one mapping.
    bool TryWriteBacking(VAddr address, const void* data, u64 size);
    // The page manager's direct-write section: runs write(arg) with shader-resource write watches
    // dropped and their publication held off, so the library's own write is not taken for the
    // guest's. Null (the default) runs the write plainly.
    using DirectWriteSection = void (*)(void (*write)(void*), void* arg);
    static void SetDirectWriteSection(DirectWriteSection section);
    void InvalidateMemory(VAddr address, u64 size);

    // Every guest range whose host bytes are those of [address, address + size), the range itself
    // included, sorted by guest address; none on any inconsistency or beyond 64 aliases.
    std::optional<std::vector<BackingAlias>> EnumerateBackingAliases(VAddr address, u64 size) const;

    // The runtime's backing and clamp lookups; before the runtime hands them over nothing is
    // backed.
    u8* BackingOf(VAddr address, u64 size) const {
        const auto backing = Host().backing;
        return backing != nullptr ? backing(address, size) : nullptr;
    }
    u64 ClampOf(VAddr address, u64 size) const {
        const auto clamp = Host().clamp;
        return clamp != nullptr ? clamp(address, size) : 0;
    }

private:
    // CopySparseMemory of a range no one mapping holds.
    void CopyPageByPage(VAddr address, u8* dest, u64 size) const;

    AddressSpace space;
    Vulkan::Rasterizer* rasterizer{};
};

// BackingOf of the library's one memory manager.
u8* HostBacking(VAddr address, u64 size);

// Copies a guest range page by page, zero-filling pages without backing.
void CopySparse(VAddr address, u8* dest, u64 size,
                const std::function<u8*(u64 address, u64 size)>& backing);

// Readback hints: pages the runtime asked to read back, served in 4 KiB windows once enabled.
void NoteReadbackHint(VAddr address);
bool ReadbackHinted(VAddr address);

} // namespace Core
