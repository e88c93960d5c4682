/*
 * Keeps the table of guest mappings and answers lookups from guest addresses to shadow memory.
 * Writers append under the exclusive side of memory_lock and readers scan under the shared side.
 * Entries are never changed or removed, which is why the per-thread caches and the sorted index
 * can answer without the lock and need no invalidation. memory_gpu_protect changes only the host
 * protection of pages, not the permissions held in the table.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "memory.h"
#include "memory_state.h"

uint8_t* memory_image_base;
uint8_t* memory_image_shadow;
uint64_t memory_image_length;

HostLock memory_lock;
Mapping mappings[MEMORY_MAX_MAPPINGS];
std::atomic<uint64_t> mapping_count{0};
std::atomic<uint64_t> mapping_epoch{0};
MemoryMapHook map_hook;

namespace {

constexpr uint64_t PAGE = 4096;
// A power of two tied to the shift in clamp_by_table: 64 - 54 leaves 10 bits, so slots 0 to 1023.
// Change both together.
constexpr int CLAMP_SLOTS = 1024;

// The last range memory_backing answered on this thread.
struct BackingCache {
    // The end is exclusive. A zeroed cache holds no address, so a thread's first lookup goes to
    // the table.
    uint64_t start;
    uint64_t end;
    uint8_t* shadow;
};

// A sorted copy of the mapping table for memory_clamp's binary search.
struct MappingIndex {
    // Number of table entries copied in; a difference from mapping_count means the index is stale.
    uint32_t count;
    // 0 when ranges overlap: the binary search could then pick another entry than the first in
    // table order, so memory_clamp falls back to the table.
    uint32_t usable;
    uint64_t start[MEMORY_MAX_MAPPINGS];
    uint64_t end[MEMORY_MAX_MAPPINGS];
    // Pairs are sorted here so that each start keeps its end, then split into the two arrays
    // above.
    struct {
        uint64_t start;
        uint64_t end;
    } scratch[MEMORY_MAX_MAPPINGS];
};

struct ClampEntry {
    uint64_t address;
    // Bytes from the address to the end of its mapping; 0 marks an empty slot.
    uint64_t available;
};

thread_local BackingCache backing_cache;
thread_local MappingIndex* mapping_index;
// Set after a failed allocation so that it is not tried again on each lookup.
thread_local bool mapping_index_failed;
thread_local ClampEntry clamp_cache[CLAMP_SLOTS];

// Frees the thread's index when the thread ends. Only the allocation touches the owner, so a
// lookup (which the fault handler may make) still reads nothing but the plain pointer above.
struct MappingIndexOwner {
    MappingIndex* owned = nullptr;
    ~MappingIndexOwner() {
        mapping_index = nullptr;
        // Lookups made later in the thread's exit use the table instead of allocating again.
        mapping_index_failed = true;
        std::free(owned);
    }
};
thread_local MappingIndexOwner mapping_index_owner;

// Segment flags have execute at 1 and read at 4, the reverse of the MEMORY_ bits, so they cannot
// be copied over: flags 6 (read and write) become 3.
uint32_t permissions_of_segment(uint64_t flags) {
    uint32_t permissions = 0;
    if (flags & 1) {
        permissions |= MEMORY_EXECUTE;
    }
    if (flags & 2) {
        permissions |= MEMORY_WRITE;
    }
    if (flags & 4) {
        permissions |= MEMORY_READ;
    }
    return permissions;
}

// Allocates the thread's index on first use and rebuilds it when the table has grown. Null means
// there is no index and the caller must use the table.
MappingIndex* current_index() {
    if (mapping_index == nullptr && !mapping_index_failed) {
        MappingIndex* const index = static_cast<MappingIndex*>(std::calloc(1, sizeof(MappingIndex)));
        // This first use of the owner on a thread is what registers its destructor, which frees
        // the block.
        mapping_index_owner.owned = index;
        mapping_index = index;
        mapping_index_failed = index == nullptr;
    }
    MappingIndex* index = mapping_index;
    if (index == nullptr) {
        return nullptr;
    }
    // With an empty table the fresh index already matches at 0 and stays unusable, so the table
    // scan gives the answer.
    if (index->count != mapping_count.load(std::memory_order_acquire)) {
        host_lock_shared(&memory_lock);
        const uint64_t count = mapping_count.load(std::memory_order_relaxed);
        for (uint64_t i = 0; i < count; ++i) {
            index->scratch[i] = {mappings[i].address, mappings[i].address + mappings[i].size};
        }
        host_unlock_shared(&memory_lock);
        std::sort(index->scratch, index->scratch + count, [](const auto& a, const auto& b) { return a.start < b.start; });
        index->usable = 1;
        for (uint64_t i = 0; i < count; ++i) {
            index->start[i] = index->scratch[i].start;
            index->end[i] = index->scratch[i].end;
            // After sorting, comparing neighbours finds any overlap: [0x1000, 0x3000) and [0x2000,
            // 0x4000) make the index unusable, while ranges that only touch do not.
            if (i > 0 && index->start[i] < index->end[i - 1]) {
                index->usable = 0;
            }
        }
        index->count = uint32_t(count);
    }
    return index;
}

// The first mapping in table order that holds `address`, or null; the caller holds the lock.
const Mapping* mapping_at_locked(uint64_t address) {
    const uint64_t count = mapping_count.load(std::memory_order_relaxed);
    for (uint64_t i = 0; i < count; ++i) {
        if (mappings[i].address <= address && address - mappings[i].address < mappings[i].size) {
            return &mappings[i];
        }
    }
    return nullptr;
}

uint64_t clamp_by_table(uint64_t address, uint64_t size) {
    // Addresses within the same 16 bytes share a slot, so the full address is compared before an
    // entry is used.
    const uint64_t slot = ((address >> 4) * 0x9E3779B97F4A7C15ull) >> 54;
    ClampEntry& entry = clamp_cache[slot];
    if (entry.available != 0 && entry.address == address) {
        return std::min(size, entry.available);
    }
    host_lock_shared(&memory_lock);
    const Mapping* holder = mapping_at_locked(address);
    const uint64_t available = holder != nullptr ? holder->address + holder->size - address : 0;
    host_unlock_shared(&memory_lock);
    // A miss is not cached, since a mapping added later may cover the address. A hit stays right
    // because the earliest entry keeps winning.
    if (available != 0) {
        entry = {address, available};
    }
    return std::min(size, available);
}

} // namespace

int memory_shared_file(const char* name, uint64_t length, void** view) {
    const int file = memfd_create(name, MFD_CLOEXEC);
    if (file < 0) {
        return -1;
    }
    // A new memory file has length 0, and touching a view beyond the file's end would raise a bus
    // error.
    if (ftruncate(file, off_t(length)) != 0) {
        close(file);
        return -1;
    }
    *view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (*view == MAP_FAILED) {
        close(file);
        return -1;
    }
    return file;
}

void memory_append_locked(uint64_t address, uint64_t size, uint8_t* shadow, uint32_t permissions) {
    const uint64_t count = mapping_count.load(std::memory_order_relaxed);
    if (count == MEMORY_MAX_MAPPINGS) {
        std::fprintf(stderr, "Mapping table exhausted\n");
        std::fflush(stderr);
        _exit(23);
    }
    // The epoch moves under the same lock as the entry, so a reader holding the shared lock sees
    // an epoch that fits the table. The count is raised last, once the entry is filled in.
    mapping_epoch.fetch_add(1, std::memory_order_release);
    mappings[count] = {address, size, shadow, permissions};
    mapping_count.store(count + 1, std::memory_order_release);
}

void memory_register_image(uint64_t offset, uint64_t size, uint64_t segment_flags) {
    // One offset serves both views because each shows the file from its beginning.
    // memory_allocate_image must have succeeded first.
    const uint64_t address = reinterpret_cast<uint64_t>(memory_image_base) + offset;
    uint8_t* shadow = memory_image_shadow + offset;
    host_lock(&memory_lock);
    memory_append_locked(address, size, shadow, permissions_of_segment(segment_flags));
    const MemoryMapHook hook = map_hook;
    host_unlock(&memory_lock);
    if (hook != nullptr) {
        hook(address, size, shadow);
    }
}

// Answers the shadow pointer for a range that fits wholly in one mapping, otherwise null; a range
// crossing into a neighbouring mapping is not joined. A hit in the thread's cache takes no lock.
uint8_t* memory_backing(uint64_t address, uint64_t size) {
    const BackingCache& cache = backing_cache;
    if (size != 0 && cache.start <= address && address < cache.end && cache.end - address >= size) {
        return cache.shadow + (address - cache.start);
    }
    uint8_t* answer = nullptr;
    host_lock_shared(&memory_lock);
    const uint64_t count = mapping_count.load(std::memory_order_relaxed);
    for (uint64_t i = 0; i < count; ++i) {
        const Mapping& m = mappings[i];
        // For a mapping at 0x10000 of 0x4000 bytes, address 0x13000 with size 0x1000 passes
        // (0x3000 <= 0x3000), and size 0x2000 fails. Subtracting avoids a wrapping sum.
        if (m.address <= address && size <= m.size && address - m.address <= m.size - size) {
            answer = m.shadow + (address - m.address);
            // An earlier entry that starts inside the cached range would win the scan for
            // addresses from its start on, so the cached range ends there.
            uint64_t end = m.address + m.size;
            for (uint64_t j = 0; j < i; ++j) {
                if (mappings[j].address >= address && mappings[j].address < end) {
                    end = mappings[j].address;
                }
            }
            backing_cache = {address, end, answer};
            break;
        }
    }
    host_unlock_shared(&memory_lock);
    return answer;
}

// Answers how many of the `size` bytes lie in the mapping that holds the address, 0 when there is
// none. It stops at that mapping's end even if another follows directly.
uint64_t memory_clamp(uint64_t address, uint64_t size) {
    const MappingIndex* index = current_index();
    if (index == nullptr || !index->usable) {
        return clamp_by_table(address, size);
    }
    // Finds the first start above the address; without overlaps, only the entry before it can hold
    // the address. For [0x1000, 0x3000), address 0x2800 with size 0x1000 gives 0x800.
    const uint64_t* above = std::upper_bound(index->start, index->start + index->count, address);
    if (above == index->start) {
        return 0;
    }
    const uint64_t end = index->end[above - index->start - 1];
    return address < end ? std::min(size, end - address) : 0;
}

void memory_visit(MemoryVisitor visitor) {
    // The table only grows and its entries never change, so copying it a block at a time gives
    // the same entries as one copy of the whole table, with nothing to allocate and so no way to
    // fail. The visitor runs outside the lock: it may map memory itself.
    constexpr uint64_t Block = 64;
    Mapping block[Block];
    host_lock_shared(&memory_lock);
    // The count is fixed here, so mappings the visitor adds are not visited in this walk. A count
    // of 150 is copied as 64, 64 and 22.
    const uint64_t count = mapping_count.load(std::memory_order_relaxed);
    host_unlock_shared(&memory_lock);
    for (uint64_t first = 0; first < count; first += Block) {
        const uint64_t n = std::min(Block, count - first);
        host_lock_shared(&memory_lock);
        std::copy(mappings + first, mappings + first + n, block);
        host_unlock_shared(&memory_lock);
        for (uint64_t i = 0; i < n; ++i) {
            visitor(block[i].address, block[i].size, block[i].shadow);
        }
    }
}

// Answers 1 on success, also for an empty range, and 0 when the host refuses.
int memory_gpu_protect(uint64_t address, uint64_t size, uint32_t permissions) {
    if (size == 0) {
        return 1;
    }
    host_lock_shared(&memory_lock);
    const Mapping* holder = mapping_at_locked(address);
    const bool executable = holder != nullptr && (holder->permissions & MEMORY_EXECUTE) != 0;
    host_unlock_shared(&memory_lock);
    // Widened to whole pages: address 0x1FF0 with size 0x20 changes the two pages from 0x1000 to
    // 0x3000.
    const uint64_t start = address & ~(PAGE - 1);
    const uint64_t end = (address + size + PAGE - 1) & ~(PAGE - 1);
    int protection = PROT_NONE;
    if (permissions & 2) {
        protection = PROT_READ | PROT_WRITE;
    } else if (permissions & 1) {
        protection = PROT_READ;
    }
    // Keeps guest code runnable while its pages are watched; the mapping that holds the first byte
    // decides for the whole range.
    if (executable) {
        protection |= PROT_EXEC;
    }
    return mprotect(reinterpret_cast<void*>(start), end - start, protection) == 0 ? 1 : 0;
}

uint64_t memory_mapping_epoch() {
    // Asked on every guest-address check of the command processor: a plain load, no lock.
    return mapping_epoch.load(std::memory_order_acquire);
}

// Holds the table still and answers its epoch; the caller must pair this with
// memory_mapping_unlock_shared, or later appends block.
uint64_t memory_mapping_lock_shared() {
    host_lock_shared(&memory_lock);
    return mapping_epoch.load(std::memory_order_relaxed);
}

void memory_mapping_unlock_shared() {
    host_unlock_shared(&memory_lock);
}

// The hook hears only of mappings made after this call; memory_visit reaches the earlier ones.
// Null turns it off.
void memory_set_map_hook(MemoryMapHook hook) {
    host_lock(&memory_lock);
    map_hook = hook;
    host_unlock(&memory_lock);
}
