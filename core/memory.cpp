/*
 * Reaches guest memory through the host callbacks: the backing lookup turns a guest range into a
 * host pointer, and copies, hashes, writes and alias searches build on that pointer. Mappings
 * reach the rasterizer through MapFromHost, which SetRasterizer also uses to replay earlier ones.
 * A small process-wide table of hinted pages narrows the readback window. When a callback is
 * absent, the lookups report no backing, no epoch or no result.
 */
#include "core/memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/singleton.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Core {

namespace {

// A hint key is the 4 KiB page address with bit 0 set, so address 0x12345 gives 0x12001. The set
// bit keeps page 0 apart from an empty slot, which holds 0.
constexpr u64 HintPageMask = ~u64{4095};
std::array<std::atomic<u64>, 8> readback_hint_pages{};
std::atomic<u32> readback_hint_next{0};
std::atomic<bool> explicit_readback_hints{false};
std::atomic<MemoryManager::DirectWriteSection> direct_write_section{nullptr};

struct HostAliasMapping {
    u64 guest;
    u64 size;
    u64 physical;
};
// The visit callback has no argument for caller data, so CollectAlias finds its output here. This
// relies on visit_mappings calling back on the thread that called it.
thread_local std::vector<HostAliasMapping>* alias_visit_output;

void CollectAlias(u64 address, u64 size, u8* backing) {
    alias_visit_output->push_back({address, size, reinterpret_cast<u64>(backing)});
}

// A range ending exactly at 2^64 counts as wrapping too: its sum is 0, which is below the start.
bool Wraps(u64 start, u64 size) {
    return start + size < start;
}

} // namespace

void NoteReadbackHint(VAddr address) {
    const u64 key = (address & HintPageMask) | 1;
    for (const auto& page : readback_hint_pages) {
        if (page.load(std::memory_order_relaxed) == key) {
            return;
        }
    }
    // The slots form a ring: once all eight are taken, a new page replaces the one at the next
    // position, and that older hint is lost.
    readback_hint_pages[readback_hint_next.fetch_add(1) % readback_hint_pages.size()].store(key);
    explicit_readback_hints.store(true);
}

bool ReadbackHinted(VAddr address) {
    if (!explicit_readback_hints.load(std::memory_order_relaxed)) {
        return false;
    }
    const u64 key = (address & HintPageMask) | 1;
    return std::any_of(readback_hint_pages.begin(), readback_hint_pages.end(),
                       [key](const auto& page) { return page.load() == key; });
}

void MemoryManager::SetRasterizer(Vulkan::Rasterizer* rasterizer_) {
    // The pointer must be stored before the replay, because MapFromHost reads it back from the
    // singleton and drops mappings while it is null.
    rasterizer = rasterizer_;
    if (Host().visit_mappings != nullptr) {
        Host().visit_mappings(MapFromHost);
    }
}

void MemoryManager::MapFromHost(u64 address, u64 size, u8*) {
    auto* memory = Common::Singleton<MemoryManager>::Instance();
    if (memory->rasterizer != nullptr) {
        memory->rasterizer->RegisterMemory(address, size);
        memory->rasterizer->MapMemory(address, size);
    }
}

// The span may be shorter than asked, since the size is clamped before the backing lookup. Its
// physical_start is the host pointer as an integer.
std::optional<MemoryManager::BackingSpan> MemoryManager::DescribeBacking(VAddr address,
                                                                        u64 size) const {
    if (size == 0) {
        return std::nullopt;
    }
    const u64 clamped = ClampOf(address, size);
    if (clamped == 0) {
        return std::nullopt;
    }
    u8* const backing = BackingOf(address, clamped);
    if (backing == nullptr) {
        return std::nullopt;
    }
    return BackingSpan{reinterpret_cast<u64>(backing), clamped};
}

u64 MemoryManager::MappingEpoch() const {
    return Host().mapping_epoch != nullptr ? Host().mapping_epoch() : 0;
}

// Runs fn with the shared mapping lock held and passes on its result, so false can also come from
// fn itself.
bool MemoryManager::WithMappingReadLock(const std::function<bool(u64 epoch)>& fn) const {
    if (Host().mapping_lock_shared == nullptr || Host().mapping_unlock_shared == nullptr) {
        return false;
    }
    const u64 epoch = Host().mapping_lock_shared();
    // The destructor releases the lock after fn's result is computed, and also when fn throws.
    struct Unlock {
        ~Unlock() {
            Host().mapping_unlock_shared();
        }
    } unlock;
    return fn(epoch);
}

u64 MemoryManager::PreferredReadbackWindow(VAddr address, u64 fallback) const {
    return ReadbackHinted(address) ? 4096 : fallback;
}

void CopySparse(VAddr address, u8* dest, u64 size, const std::function<u8*(u64, u64)>& backing) {
    constexpr u64 Page = AddressSpace::PAGE_SIZE;
    // Run sizes are tried largest first and are multiples of the page size, so the position stays
    // aligned after each. From an aligned address, 100 KiB tries one 64 KiB run; if that is
    // backed, the remaining 36 KiB goes as chunks of 16, 16 and 4 KiB.
    constexpr std::array<u64, 4> Runs{4ull << 20, 1ull << 20, 256ull << 10, 64ull << 10};
    u64 done = 0;
    while (done < size) {
        const VAddr at = address + done;
        const u64 left = size - done;
        // A fully covered aligned page first tries one larger run.
        if (at % Page == 0) {
            bool copied = false;
            for (const u64 run : Runs) {
                if (left < run) {
                    continue;
                }
                if (u8* host_bytes = backing(at, run)) {
                    std::memcpy(dest + done, host_bytes, run);
                    done += run;
                    copied = true;
                    break;
                }
            }
            if (copied) {
                continue;
            }
        }
        // An unaligned start is copied only up to the next page boundary: at 0x5000 the chunk is
        // at most 0x3000 bytes, after which larger runs become possible.
        const u64 chunk = std::min(left, Page - at % Page);
        if (u8* host_bytes = backing(at, chunk)) {
            std::memcpy(dest + done, host_bytes, chunk);
        } else {
            std::memset(dest + done, 0, chunk);
        }
        done += chunk;
    }
}

void MemoryManager::CopyPageByPage(VAddr address, u8* dest, u64 size) const {
    CopySparse(address, dest, size, [this](u64 at, u64 length) { return BackingOf(at, length); });
}

// Hashes a temporary copy, so unbacked pages contribute zeros and the whole size is allocated for
// the call.
u64 MemoryManager::HashSparseMemory(VAddr address, u64 size) const {
    std::vector<u8> bytes(size);
    CopySparseMemory(address, bytes.data(), size);
    return XXH3_64bits(bytes.data(), bytes.size());
}

bool MemoryManager::TryWriteBacking(VAddr address, const void* data, u64 size) {
    u8* const host_bytes = BackingOf(address, size);
    if (host_bytes == nullptr) {
        return false;
    }
    struct Copy {
        u8* dst;
        const void* src;
        u64 size;
    } copy{host_bytes, data, size};
    // The lambda captures nothing so that it converts to the plain function pointer a section
    // takes. Its argument lives on this stack frame, so a section must run the write before it
    // returns.
    const auto run = [](void* arg) {
        const Copy& c = *static_cast<const Copy*>(arg);
        std::memcpy(c.dst, c.src, c.size);
    };
    if (const DirectWriteSection section = direct_write_section.load(std::memory_order_acquire)) {
        section(run, &copy);
    } else {
        run(&copy);
    }
    return true;
}

void MemoryManager::SetDirectWriteSection(DirectWriteSection section) {
    direct_write_section.store(section, std::memory_order_release);
}

void MemoryManager::InvalidateMemory(VAddr address, u64 size) {
    if (rasterizer != nullptr) {
        rasterizer->InvalidateMemory(address, size, false);
    }
}

std::optional<std::vector<MemoryManager::BackingAlias>> MemoryManager::EnumerateBackingAliases(
    VAddr address, u64 size) const {
    // A range that the clamp would shorten is refused outright instead of being answered for its
    // mapped part.
    if (size == 0 || Host().visit_mappings == nullptr || ClampOf(address, size) != size) {
        return std::nullopt;
    }
    u8* const backing = BackingOf(address, size);
    const u64 b = reinterpret_cast<u64>(backing);
    if (backing == nullptr || Wraps(b, size)) {
        return std::nullopt;
    }
    std::vector<HostAliasMapping> all;
    all.reserve(4096);
    alias_visit_output = &all;
    Host().visit_mappings(CollectAlias);
    alias_visit_output = nullptr;
    if (all.empty()) {
        return std::nullopt;
    }
    std::vector<BackingAlias> aliases;
    for (const HostAliasMapping& m : all) {
        if (m.size == 0) {
            continue;
        }
        if (Wraps(m.guest, m.size) || Wraps(m.physical, m.size)) {
            return std::nullopt;
        }
        // Intersects the mapping with the wanted host bytes and carries the offset over to the
        // guest side. For bytes 0x9000 to 0xD000 and a mapping of guest 0x100000 at host 0x8000
        // with size 0x10000, lo is 0x9000 and the alias starts at guest 0x101000 with length
        // 0x4000.
        const u64 lo = std::max(b, m.physical);
        const u64 hi = std::min(b + size, m.physical + m.size);
        if (lo >= hi) {
            continue;
        }
        const u64 guest = m.guest + (lo - m.physical);
        const u64 length = hi - lo;
        // The collected list must agree with the lookup as it answers now; a mismatch or a missing
        // backing voids the whole result.
        if (reinterpret_cast<u64>(BackingOf(guest, length)) != lo) {
            return std::nullopt;
        }
        // Other mappings may overlap this guest range only if they lead to the same host bytes.
        // Otherwise a guest address would have two backings and no answer is given.
        for (const HostAliasMapping& n : all) {
            if (&n == &m || n.size == 0) {
                continue;
            }
            if (Wraps(n.guest, n.size) || Wraps(n.physical, n.size)) {
                return std::nullopt;
            }
            const u64 overlap_lo = std::max(guest, n.guest);
            const u64 overlap_hi = std::min(guest + length, n.guest + n.size);
            if (overlap_lo < overlap_hi &&
                n.physical + (overlap_lo - n.guest) != m.physical + (overlap_lo - m.guest)) {
                return std::nullopt;
            }
        }
        // The limit counts entries before duplicates are dropped, so repeated mappings use it up
        // as well.
        aliases.push_back({guest, lo, length});
        if (aliases.size() > 64) {
            return std::nullopt;
        }
    }
    if (aliases.empty()) {
        return std::nullopt;
    }
    std::sort(aliases.begin(), aliases.end(), [](const BackingAlias& x, const BackingAlias& y) {
        return x.guest_address < y.guest_address;
    });
    aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());
    return aliases;
}

} // namespace Core
