/*
 * Hands out ranges of one shared memory file as the game's direct memory and maps them at guest
 * addresses. memory_allocate_direct reserves a range of file offsets, and memory_map_direct then
 * accepts only offsets that lie inside one reserved range, so the allocation has to come first. A
 * new mapping is placed at the wished address or a searched one, entered in the registry, and
 * reported to the map hook. The allocation table, the file and the registry are all changed under
 * the writer side of memory_lock.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstdio>

#include "memory.h"
#include "memory_state.h"

namespace {

// Lengths and physical offsets must be multiples of this 16 KiB unit; it is also the smallest
// alignment and the one used when the game passes 0.
constexpr uint64_t DIRECT_GRANULE = 0x4000;
constexpr uint64_t MAX_MAP_ALIGNMENT = 0x100000000;
constexpr int32_t MAP_FLAG_FIXED = 0x10;
// Other bits are refused. Of these four, only 0x01 and 0x02 change the host protection and the
// registry entry; 0x10 or 0x20 alone gives a mapping the CPU cannot touch.
constexpr int32_t PROTECTION_BITS = 0x01 | 0x02 | 0x10 | 0x20;

// A reserved range of file offsets, [start, start + length). Entries never overlap, and they stand
// in the order they were made, not sorted by offset.
struct Allocation {
    uint64_t start;
    uint64_t length;
};

Allocation allocations[MEMORY_MAX_ALLOCATIONS];
uint64_t allocation_count;
// Stays -1 until the file exists; physical_shadow may be used only once this is 0 or more.
int backing = -1;
uint8_t* physical_shadow;

// Works by division, so the alignment must not be 0: 0x5000 with alignment 0x4000 gives 0x8FFF /
// 0x4000 = 2, hence 0x8000.
uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Creates the direct-memory file on first use; on failure it stays absent for a later retry.
bool ensure_backing() {
    if (backing >= 0) {
        return true;
    }
    void* view = nullptr;
    const int file = memory_shared_file("kel-direct", MEMORY_DIRECT_SIZE, &view);
    if (file < 0) {
        return false;
    }
    physical_shadow = static_cast<uint8_t*>(view);
    backing = file;
    return true;
}

// Maps the direct-memory file exactly at `address`, never over an existing mapping.
bool map_exactly(uint64_t address, uint64_t length, int protection, int64_t physical) {
    void* wanted = reinterpret_cast<void*>(address);
    void* placed = mmap(wanted, length, protection, MAP_SHARED | MAP_FIXED_NOREPLACE, backing, off_t(physical));
    if (placed == wanted) {
        return true;
    }
    // A view the kernel put elsewhere is given back, so a failed attempt leaves nothing mapped.
    if (placed != MAP_FAILED) {
        munmap(placed, length);
    }
    return false;
}

// Tries the range below 4 GiB in 16 MiB steps, then the one from 8 GiB in 256 MiB steps, and
// answers 0 when neither has room. An alignment of 4 GiB matches no address in the first range, so
// its first attempt is at 0x200000000.
uint64_t search_address(uint64_t length, uint64_t alignment, int protection, int64_t physical) {
    const struct {
        uint64_t start;
        uint64_t step;
        uint64_t limit;
    } ranges[] = {{0x20000000, 0x1000000, 0xF0000000}, {0x200000000, 0x10000000, 0xFFFFFFFFFF}};
    for (const auto& range : ranges) {
        for (uint64_t address = range.start; address + length <= range.limit; address += range.step) {
            if (address % alignment == 0 && map_exactly(address, length, protection, physical)) {
                return address;
            }
        }
    }
    return 0;
}

} // namespace

uint64_t memory_direct_size() {
    return MEMORY_DIRECT_SIZE;
}

int32_t memory_allocate_direct(int64_t search_start, int64_t search_end, uint64_t length, uint64_t alignment,
                               int32_t memory_type, int64_t* physical_out) {
    if (search_start < 0 || search_end < 0 || physical_out == nullptr || length == 0 ||
        length % DIRECT_GRANULE != 0 || memory_type > 10) {
        return MEMORY_EINVAL;
    }
    const bool explicit_alignment = alignment != 0;
    if (explicit_alignment && (alignment < DIRECT_GRANULE || !std::has_single_bit(alignment))) {
        return MEMORY_EINVAL;
    }
    if (!explicit_alignment) {
        alignment = DIRECT_GRANULE;
    }
    uint64_t start = uint64_t(search_start);
    uint64_t end = uint64_t(search_end);
    // The search window is cut to the size of direct memory: from 0x100000000 to 0x200000000 it
    // becomes 0x20000000 bytes long. Past these tests start is below end, so the subtraction
    // further down cannot wrap.
    if (end > MEMORY_DIRECT_SIZE) {
        end = MEMORY_DIRECT_SIZE;
        if (start > MEMORY_DIRECT_SIZE - 1) {
            return MEMORY_EAGAIN;
        }
    } else if (start >= end) {
        return MEMORY_EAGAIN;
    }
    if (end - start < length || (explicit_alignment && alignment > MEMORY_DIRECT_SIZE)) {
        return MEMORY_EAGAIN;
    }

    host_lock(&memory_lock);
    uint64_t candidate = align_up(start, alignment);
    bool found = false;
    // First fit: on an overlap the candidate moves past that allocation and the scan starts over,
    // because the table is unsorted. With [0, 0x4000) and [0x4000, 0xC000) taken, the candidate
    // goes 0, 0x4000, 0xC000. It grows with each overlap, so the loop ends.
    while (candidate + length <= end) {
        bool overlapped = false;
        for (uint64_t i = 0; i < allocation_count; ++i) {
            const Allocation& a = allocations[i];
            if (candidate < a.start + a.length && a.start < candidate + length) {
                candidate = align_up(a.start + a.length, alignment);
                overlapped = true;
                break;
            }
        }
        if (!overlapped) {
            found = true;
            break;
        }
    }
    // ensure_backing is asked last, so a request that finds no range or no free table entry does
    // not create the file.
    if (!found || allocation_count == MEMORY_MAX_ALLOCATIONS || !ensure_backing()) {
        host_unlock(&memory_lock);
        return MEMORY_EAGAIN;
    }
    allocations[allocation_count++] = {candidate, length};
    *physical_out = int64_t(candidate);
    host_unlock(&memory_lock);
    std::printf("Direct allocation: physical=0x%llx bytes=%llu alignment=%llu\n", (unsigned long long)candidate,
                (unsigned long long)length, (unsigned long long)alignment);
    return 0;
}

int32_t memory_map_direct(void** address, uint64_t length, int32_t protection, int32_t flags, int64_t physical,
                          uint64_t alignment) {
    if (address == nullptr || length == 0 || physical < 0 || length % DIRECT_GRANULE != 0 ||
        uint64_t(physical) % DIRECT_GRANULE != 0 || (protection & ~PROTECTION_BITS) != 0 ||
        (flags & ~MAP_FLAG_FIXED) != 0) {
        return MEMORY_EINVAL;
    }
    if (alignment == 0) {
        alignment = DIRECT_GRANULE;
    } else if (alignment < DIRECT_GRANULE || alignment > MAX_MAP_ALIGNMENT || !std::has_single_bit(alignment)) {
        return MEMORY_EINVAL;
    }

    host_lock(&memory_lock);
    const uint64_t offset = uint64_t(physical);
    bool inside = false;
    for (uint64_t i = 0; i < allocation_count; ++i) {
        const Allocation& a = allocations[i];
        // Compared by subtraction so that offset + length cannot wrap; the length test first keeps
        // a.length - length from going below zero. The range must fit in a single allocation, even
        // when two allocations touch.
        if (offset >= a.start && length <= a.length && offset - a.start <= a.length - length) {
            inside = true;
            break;
        }
    }
    if (!inside) {
        host_unlock(&memory_lock);
        return MEMORY_EINVAL;
    }
    int host_protection = PROT_NONE;
    if (protection & 0x02) {
        host_protection = PROT_READ | PROT_WRITE;
    } else if (protection & 0x01) {
        host_protection = PROT_READ;
    }

    const uint64_t wanted = reinterpret_cast<uint64_t>(*address);
    uint64_t placed = 0;
    // The address passed in is a wish: when it is null, misaligned or occupied, the search below
    // picks another, unless the fixed flag is set, which turns this into MEMORY_ENOMEM.
    if (wanted != 0 && wanted % alignment == 0 && map_exactly(wanted, length, host_protection, physical)) {
        placed = wanted;
    }
    if (placed == 0 && (flags & MAP_FLAG_FIXED) != 0) {
        host_unlock(&memory_lock);
        return MEMORY_ENOMEM;
    }
    if (placed == 0) {
        placed = search_address(length, alignment, host_protection, physical);
    }
    if (placed == 0) {
        host_unlock(&memory_lock);
        return MEMORY_ENOMEM;
    }

    uint8_t* shadow = physical_shadow + offset;
    // The low two protection bits have the same values as MEMORY_READ and MEMORY_WRITE, so they
    // are stored as they are.
    memory_append_locked(placed, length, shadow, uint32_t(protection) & 3);
    *address = reinterpret_cast<void*>(placed);
    // Copied under the lock but called after it is released, so the hook can use registry
    // functions that take the lock themselves.
    const MemoryMapHook hook = map_hook;
    host_unlock(&memory_lock);
    if (hook != nullptr) {
        hook(placed, length, shadow);
    }
    std::printf("Direct mapping: physical=0x%llx virtual=0x%llx bytes=%llu\n", (unsigned long long)offset,
                (unsigned long long)placed, (unsigned long long)length);
    return 0;
}
