/*
 * Reads guest memory for a capture and vouches that it did not change. A range is first resolved
 * to its host backing, with the buffer cache's mapping generation and the memory manager's epoch
 * read around the lookup; version queries and copies both build on that step. To hold a result
 * over time, ArmWatchSet puts write watches on the guest pages that map the bytes and returns a
 * lease owning the watch tokens. The lease stays valid while both counters and the tokens hold.
 */
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "core/memory.h"
#include "gpu/srt_tracked_memory_provider.h"
#include "video_core/buffer_cache/page_manager.h"

namespace kel::g4 {
namespace {

constexpr u64 PageSize = 4096;
constexpr u64 AddressLimit = u64{1} << 40;

// Relies on unsigned overflow making the end smaller than the start. A range that ends exactly at
// 2^64 gives an end of 0 and counts as wrapping too.
bool Wraps(u64 address, u64 size) {
    return address + size < address;
}

struct Resolved {
    u8* host;
    u64 generation;
    u64 epoch;
};

// A guest range that one host backing holds whole, that no GPU-written data aliases, read
// between two unchanged readings of the mapping counters.
std::optional<Resolved> Resolve(const Core::MemoryManager& memory,
                                const SrtBufferCacheView& buffers, u64 address, u64 size) {
    if (address == 0 || size == 0 || Wraps(address, size)) {
        return std::nullopt;
    }
    // Both counters are read before any lookup and compared again at the end, so a remap in
    // between discards the result. Zero counts as no usable reading.
    const u64 generation = buffers.MappingGeneration();
    const u64 epoch = memory.MappingEpoch();
    if (generation == 0 || epoch == 0) {
        return std::nullopt;
    }
    if (memory.ClampOf(address, size) != size) {
        return std::nullopt;
    }
    u8* const host = memory.BackingOf(address, size);
    if (host == nullptr) {
        return std::nullopt;
    }
    const auto aliases = memory.EnumerateBackingAliases(address, size);
    if (!aliases || aliases->empty()) {
        return std::nullopt;
    }
    const u64 begin = reinterpret_cast<u64>(host);
    bool itself = false;
    for (const auto& alias : *aliases) {
        // Bounds are tested by subtraction, so no sum can overflow. For a size of 0x1000, an alias
        // starting 0x800 past the host start may be at most 0x800 long.
        if (alias.size == 0 || alias.physical_start < begin ||
            alias.physical_start - begin > size || alias.size > size - (alias.physical_start - begin) ||
            Wraps(alias.guest_address, alias.size) ||
            buffers.HasGpuData(alias.guest_address, alias.size)) {
            return std::nullopt;
        }
        // One alias has to be the requested range itself, at the same host address and length;
        // otherwise the list and the backing lookup disagree and the range is refused.
        itself |= alias.guest_address == address && alias.physical_start == begin &&
                  alias.size == size;
    }
    if (!itself || buffers.MappingGeneration() != generation || memory.MappingEpoch() != epoch) {
        return std::nullopt;
    }
    return Resolved{host, generation, epoch};
}

struct WatchedPhysicalRange {
    u64 address;
    u64 size;
};

class PageWatchLease final : public SrtReadWatchLease {
public:
    // The counters come from the caller, which read them before looking up any range, so a remap
    // during arming already makes the lease invalid.
    PageWatchLease(Core::MemoryManager& memory_, VideoCore::PageManager& pages_,
                   SrtBufferCacheView& buffers_, u64 generation, u64 epoch)
        : memory{memory_}, pages{pages_}, buffers{buffers_}, mapping_generation{generation},
          native_epoch{epoch} {}

    ~PageWatchLease() override {
        // A token whose page was written since is no longer current and is left alone.
        for (const auto& token : tokens) {
            // Arming may have left a token with generation zero or an odd page, which is not
            // handed back.
            if (TokenShapeValid(token)) {
                pages.ReleaseSrtWriteWatch(token);
            }
        }
    }

    PageWatchLease(const PageWatchLease&) = delete;
    PageWatchLease& operator=(const PageWatchLease&) = delete;

    bool Valid() const override {
        if (!CountersHold()) {
            return false;
        }
        for (const auto& token : tokens) {
            if (!TokenShapeValid(token) || !pages.CheckSrtWriteWatch(token)) {
                return false;
            }
        }
        // The counters are checked a second time because the mapping may have changed while the
        // tokens were being examined.
        return CountersHold();
    }

    bool Covers(std::span<const SrtReadSnapshot> reads) const override {
        if (!Valid()) {
            return false;
        }
        for (const SrtReadSnapshot& read : reads) {
            const u64 size = read.bytes.size();
            if (size == 0 || memory.ClampOf(read.guest_address, size) != size) {
                return false;
            }
            const u8* const host = memory.BackingOf(read.guest_address, size);
            if (host == nullptr) {
                return false;
            }
            const u64 begin = reinterpret_cast<u64>(host);
            bool inside = false;
            for (const WatchedPhysicalRange& range : physical) {
                // A read has to fit inside one recorded range: with 0x1000 bytes recorded at host
                // H, 0x100 bytes at H+0xF00 fit, but 0x200 bytes there do not. Adjoining ranges
                // are not joined.
                inside |= begin >= range.address && begin - range.address <= range.size &&
                          size <= range.size - (begin - range.address);
            }
            if (!inside) {
                return false;
            }
        }
        return Valid();
    }

    bool PublishIfValid(const std::function<bool()>& publish) const override {
        if (!publish) {
            throw std::bad_function_call();
        }
        // The mapping read lock is taken first and the watch lock inside it, and publish runs with
        // both held. It must therefore not start work that needs to change the mapping or wait for
        // such a change. The generation is compared once more right before publish.
        return memory.WithMappingReadLock([&](u64 epoch) {
            if (epoch != native_epoch || buffers.MappingGeneration() != mapping_generation) {
                return false;
            }
            return pages.WithSrtWriteWatchesLocked(tokens, [&] {
                return buffers.MappingGeneration() == mapping_generation && publish();
            });
        });
    }

    bool CountersHold() const {
        return buffers.MappingGeneration() == mapping_generation &&
               memory.MappingEpoch() == native_epoch;
    }

    static bool TokenShapeValid(const VideoCore::PageManager::SrtWatchToken& token) {
        return token.generation != 0 && token.page % PageSize == 0 && token.page < AddressLimit;
    }

    Core::MemoryManager& memory;
    VideoCore::PageManager& pages;
    SrtBufferCacheView& buffers;
    u64 mapping_generation;
    u64 native_epoch;
    std::vector<VideoCore::PageManager::SrtWatchToken> tokens;
    std::vector<WatchedPhysicalRange> physical;
};

} // Anonymous namespace

bool TrackedSrtMemoryProvider::Version(u64 address, u64 size, SrtMemoryVersion& version) {
    const u64 generation = buffers.MappingGeneration();
    const u64 epoch = memory.MappingEpoch();
    // Resolve reads the counters for itself; comparing them with the outer readings ties the
    // lookup and the returned version to the same mapping state.
    const auto resolved = Resolve(memory, buffers, address, size);
    if (!resolved || generation == 0 || epoch == 0 || buffers.MappingGeneration() != generation ||
        memory.MappingEpoch() != epoch) {
        return false;
    }
    // The physical start is the host address of the backing, so two versions differ when the range
    // has moved. No per-page write counts are filled in, so a plain write by the guest does not
    // alter a version.
    version = {generation, epoch, reinterpret_cast<u64>(resolved->host), {}};
    return true;
}

bool TrackedSrtMemoryProvider::CopySparse(u64 address, std::span<u8> destination) {
    const u64 size = destination.size();
    const auto before = Resolve(memory, buffers, address, size);
    if (!before) {
        return false;
    }
    const u64 epoch = memory.MappingEpoch();
    if (u8* const host = memory.BackingOf(address, size)) {
        std::memcpy(destination.data(), host, size);
    } else {
        Core::CopySparse(address, destination.data(), size, [this](u64 at, u64 length) {
            return memory.BackingOf(at, length);
        });
    }
    // Resolving again after the copy catches a remap or new GPU data that arrived during it. On
    // false the destination may already have been overwritten, so its contents must be dropped.
    const auto after = Resolve(memory, buffers, address, size);
    return after && after->host == before->host && after->generation == before->generation &&
           memory.MappingEpoch() == epoch;
}

std::shared_ptr<SrtReadWatchLease> TrackedSrtMemoryProvider::ArmWatchSet(
    std::span<const SrtReadSnapshot> reads) {
    const u64 generation = buffers.MappingGeneration();
    const u64 epoch = memory.MappingEpoch();
    if (reads.empty() || generation == 0 || epoch == 0) {
        return nullptr;
    }
    auto lease = std::make_shared<PageWatchLease>(memory, pages, buffers, generation, epoch);
    // A set, because reads and aliases often share pages and each page needs one watch.
    std::set<u64> watched_pages;
    for (const SrtReadSnapshot& read : reads) {
        const u64 size = read.bytes.size();
        if (read.guest_address == 0 || size == 0 || Wraps(read.guest_address, size) ||
            memory.ClampOf(read.guest_address, size) != size) {
            return nullptr;
        }
        u8* const host = memory.BackingOf(read.guest_address, size);
        const auto aliases = memory.EnumerateBackingAliases(read.guest_address, size);
        if (host == nullptr || !aliases) {
            return nullptr;
        }
        bool itself = false;
        for (const auto& alias : *aliases) {
            itself |= alias.guest_address == read.guest_address &&
                      alias.physical_start == reinterpret_cast<u64>(host) && alias.size >= size;
        }
        if (!itself) {
            return nullptr;
        }
        lease->physical.push_back({reinterpret_cast<u64>(host), size});
        // The same bytes can be written through another guest mapping, so the pages of every alias
        // are watched, not just those of the address that was read.
        for (const auto& alias : *aliases) {
            if (alias.size == 0 || Wraps(alias.guest_address, alias.size)) {
                return nullptr;
            }
            // Starts at the page holding the first byte: an alias at 0x1FF0 of 0x20 bytes gives
            // pages 0x1000 and 0x2000.
            for (u64 page = alias.guest_address & ~(PageSize - 1);
                 page < alias.guest_address + alias.size; page += PageSize) {
                watched_pages.insert(page);
            }
        }
    }
    for (const u64 page : watched_pages) {
        VideoCore::PageManager::SrtWatchToken token;
        if (!pages.ArmSrtWriteWatch(page, token)) {
            // Dropping the lease here runs its destructor, which releases the watches armed so
            // far.
            return nullptr;
        }
        lease->tokens.push_back(token);
    }
    // Watches go up one by one, so a write or remap may have broken an early one before the last
    // was set.
    return lease->Valid() ? lease : nullptr;
}

} // namespace kel::g4
