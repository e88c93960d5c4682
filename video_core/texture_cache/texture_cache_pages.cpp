// Registration of images in the page table and the address index, their page watches, and the
// cache's answers to CPU and GPU writes of guest memory.

#include <algorithm>

#include <xxhash.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/singleton.h"
#include "core/fault_thread_state.h"
#include "core/memory.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

// Running total of images that InvalidateMemory stopped watching ahead of a write streak. It is
// atomic because several threads may report writes.
std::atomic<u64> tex_streak_images{0};

namespace {

using Perf = Common::Perf::Counter;

// The granularity at which write spans and partial untracking are rounded, and the same 4 KiB step
// that the streak detection uses when it shifts addresses by 12. Image registration uses PAGE_BITS
// instead.
constexpr u64 WritePage = 4096;
// 256 KiB, or 64 write pages past the page just written.
constexpr u64 LookAheadBytes = 0x40000;
// Only writes of at most 8 bytes, the size of a single store, take part in streak detection;
// larger ranges neither extend nor reset a streak.
constexpr u64 StreakWriteSize = 8;

// The alignment must be a power of two, as the mask relies on it: 0x1001 aligned to 0x1000 gives
// 0x2000, while 0x1000 stays as it is.
constexpr u64 AlignUp(u64 value, u64 align) {
    return (value + align - 1) & ~(align - 1);
}
constexpr u64 AlignDown(u64 value, u64 align) {
    return value & ~(align - 1);
}

// Registration adds this amount and unregistration subtracts it, so guest_size must not change in
// between or the totals drift. An image of 1500 bytes counts as 2048.
u64 AlignedImageSize(const Image& image) {
    return AlignUp(image.info.guest_size, 1024);
}

// Write-streak detection of the reporting thread, or of the thread whose fault it serves.
[[gnu::tls_model("initial-exec")]] constinit thread_local Core::FaultWriteStreak t_streak{};
KEL_FAULT_THREAD_STATE(image_write_streak, t_streak);

Core::MemoryManager& Memory() {
    return *Common::Singleton<Core::MemoryManager>::Instance();
}

} // namespace

// Enters the image into the memory totals, the LRU list, the page table and the address index.
// UnregisterImage walks the same address and size to undo this, so neither may change while the
// image is registered. The caller must hold the cache lock when other threads can reach the cache.
void TextureCache::RegisterImage(ImageId id) {
    Image& image = slot_images[id];
    ASSERT_MSG(!(image.flags & ImageFlagBits::Registered),
               "Trying to register an already registered image");
    BumpGeneration();
    image.flags |= ImageFlagBits::Registered;
    const u64 size = AlignedImageSize(image);
    total_used_memory += size;
    image_bytes += size;
    image.lru_id = lru_cache.Insert(id, gc_tick);
    // Ids beyond NumImageGens have no slot of their own here; BumpImageGeneration covers them with
    // the shared generation instead.
    if (id.index < NumImageGens) {
        image_uids[id.index].store(image.image_uid);
    }
    ForEachPage(image.info.guest_address, image.info.guest_size, [&](u64 page) {
        if (page >= NumImagePages) {
            return;
        }
        page_table[page << PAGE_BITS].push_back(id);
        // The count mirrors the length of the page's list, and is atomic so that HasImagesInRange
        // can read it without the lock.
        page_image_counts[page].fetch_add(1);
    });
    image_address_index[image.info.guest_address].push_back(id);
}

void TextureCache::UnregisterImage(ImageId id) {
    Image& image = slot_images[id];
    ASSERT_MSG(image.flags & ImageFlagBits::Registered,
               "Trying to unregister an already unregistered image");
    BumpGeneration();
    image.flags &= ~ImageFlagBits::Registered;
    lru_cache.Free(image.lru_id);
    const u64 size = AlignedImageSize(image);
    // Clamped so that the unsigned total stops at zero instead of wrapping around to a huge value.
    total_used_memory -= std::min(total_used_memory, size);
    image_bytes -= size;
    ForEachPage(image.info.guest_address, image.info.guest_size, [&](u64 page) {
        if (page >= NumImagePages) {
            return;
        }
        auto* const entry = page_table.find(page << PAGE_BITS);
        if (entry == nullptr) {
            UNREACHABLE_MSG("Unregistering unregistered page=0x{:x}", page << 12);
        }
        // Registration put the id into each page's list once, so removing one entry is enough. A
        // missing entry means that the address or size changed after registration.
        const auto it = std::find(entry->begin(), entry->end(), id);
        ASSERT_MSG(it != entry->end(), "Unregistering unregistered image in page=0x{:x}",
                   page << 12);
        entry->erase(it);
        page_image_counts[page].fetch_sub(1);
    });
    if (const auto it = image_address_index.find(image.info.guest_address);
        it != image_address_index.end()) {
        auto& ids = it.value();
        if (const auto pos = std::find(ids.begin(), ids.end(), id); pos != ids.end()) {
            ids.erase(pos);
        }
        // Empty lists are removed, so finding an address in the index implies that at least one
        // image starts there.
        if (ids.empty()) {
            image_address_index.erase(it);
        }
    }
}

void TextureCache::TouchImageFirst(u64 i) {
    // The stored value is the tick plus one, so that the zeros which fill new entries never look
    // like a touch, not even at tick 0.
    const u64 marker = gc_tick + 1;
    if (i >= lru_touched.size()) {
        // Grows to more than double so that rising indices rarely reallocate, yet far enough for
        // i: from 64 entries, index 100 gives 192 and index 500 gives 501.
        lru_touched.resize(std::max<u64>(2 * lru_touched.size() + 64, i + 1), 0);
    }
    lru_touched[i] = marker;
    lru_cache.Touch(i, gc_tick);
}

// Answers without the lock and errs towards true: it works on whole pages, so an image that merely
// shares a page with the range counts. Callers may skip work on false, but on true must still
// compare the real bounds.
bool TextureCache::HasImagesInRange(VAddr address, u64 size) const {
    if (size == 0) {
        return false;
    }
    const u64 last = address + size - 1;
    // A range that leaves the address space or wraps around cannot be looked up in the counters,
    // so it is reported as occupied and the caller takes the slow path.
    if (last >= (u64{1} << Traits::ADDRESS_SPACE_BITS) || last < address) {
        return true;
    }
    for (u64 page = address >> PAGE_BITS; page <= (last >> PAGE_BITS); ++page) {
        if (page_image_counts[page].load(std::memory_order_relaxed) != 0) {
            return true;
        }
    }
    return false;
}

// Considers only images that start exactly at the address; one that merely contains it is not
// found. A single candidate is returned whatever its size, and size decides only between several.
ImageId TextureCache::FindImageFromRange(VAddr address, u64 size, bool ensure_valid) {
    if (size == 0) {
        return {};
    }
    // Reached from the buffer cache while a lookup holds the lock on this thread, and from other
    // threads without it: only those take it.
    std::unique_lock<OwnedMutex> lock{mutex, std::defer_lock};
    if (!HoldsCache()) {
        lock.lock();
    }
    ImageId result{};
    if (const auto it = image_address_index.find(address); it != image_address_index.end()) {
        boost::container::small_vector<ImageId, 4> candidates;
        for (const ImageId id : it->second) {
            const u32 flags = slot_images[id].flags;
            // The GPU has written the image and no dirty flag says that memory has newer data, so
            // its texels are the ones to copy from.
            const bool safe_to_download =
                (flags & ImageFlagBits::GpuModified) && !(flags & ImageFlagBits::Dirty);
            if (!ensure_valid || safe_to_download) {
                candidates.push_back(id);
            }
        }
        if (candidates.size() == 1) {
            result = candidates.front();
        } else if (candidates.size() > 1) {
            // With candidates of 0x1000 and 0x4000 bytes, a request for 0x4000 picks the second,
            // while one for 0x2000 fits neither and returns an empty id.
            for (const ImageId id : candidates) {
                if (slot_images[id].info.guest_size == size) {
                    result = id;
                    break;
                }
            }
            if (!result) {
                LOG_WARNING(Render_Vulkan,
                            "Failed to find exact image match for copy addr={:#x}, size={:#x}",
                            address, size);
            }
        }
    }
    return result;
}

std::vector<ImageId> TextureCache::LruOrder() const {
    std::vector<ImageId> order;
    lru_cache.ForEach([&](ImageId id, u64) { order.push_back(id); });
    return order;
}

std::vector<ImageId> TextureCache::ImagesAt(VAddr address) const {
    const auto it = image_address_index.find(address);
    if (it == image_address_index.end()) {
        return {};
    }
    return {it->second.begin(), it->second.end()};
}

// Brings the watched range [track_addr, track_addr_end) up to the image's full range. Zero in
// either bound means unwatched; a narrower range means that a write to a neighbour on a shared
// page made the head or tail page drop out. Only the missing parts are watched again, so no page
// is registered twice for one image.
void TextureCache::TrackImage(ImageId id) {
    Image& image = slot_images[id];
    if (!(image.flags & ImageFlagBits::Registered)) {
        return;
    }
    const VAddr begin = image.info.guest_address;
    const VAddr end = begin + image.info.guest_size;
    if (image.track_addr == begin && image.track_addr_end == end) {
        return;
    }
    if (image.track_addr == 0 || image.track_addr_end == 0) {
        image.track_addr = begin;
        image.track_addr_end = end;
        tracker.UpdatePageWatchers(begin, image.info.guest_size, PageOp::Track);
        return;
    }
    if (begin < image.track_addr) {
        TrackImageHead(id);
    }
    if (image.track_addr_end < end) {
        TrackImageTail(id);
    }
}

// Watches the head again after UntrackImageHead. For an image at 0x10800 whose watch begins at
// 0x11000, this adds 0x10800 to 0x11000. The image must already be partly tracked, as the
// assertion fails for a zero track_addr.
void TextureCache::TrackImageHead(ImageId id) {
    Image& image = slot_images[id];
    const VAddr begin = image.info.guest_address;
    if (!(image.flags & ImageFlagBits::Registered) || begin == image.track_addr) {
        return;
    }
    ASSERT(begin < image.track_addr);
    const VAddr old_start = image.track_addr;
    image.track_addr = begin;
    // While the page was unwatched the CPU may have written the image's part of it unseen.
    image.flags |= ImageFlagBits::MaybeCpuDirty;
    tracker.UpdatePageWatchers(begin, old_start - begin, PageOp::Track);
}

// The counterpart for the end of the image, with the same precondition and the same doubt about
// writes that went unseen meanwhile.
void TextureCache::TrackImageTail(ImageId id) {
    Image& image = slot_images[id];
    const VAddr end = image.info.guest_address + image.info.guest_size;
    if (!(image.flags & ImageFlagBits::Registered) || image.track_addr_end == end) {
        return;
    }
    ASSERT(image.track_addr_end != 0 && image.track_addr_end < end);
    const VAddr old_end = image.track_addr_end;
    image.track_addr_end = end;
    image.flags |= ImageFlagBits::MaybeCpuDirty;
    tracker.UpdatePageWatchers(old_end, end - old_end, PageOp::Track);
}

void TextureCache::UntrackImage(ImageId id) {
    Image& image = slot_images[id];
    if (image.track_addr == 0 || image.track_addr_end == 0) {
        return;
    }
    // Both bounds are cleared as they are read, so a second call returns early and the tracker is
    // told only once.
    const VAddr start = std::exchange(image.track_addr, 0);
    const VAddr end = std::exchange(image.track_addr_end, 0);
    if (start != end) {
        tracker.UpdatePageWatchers(start, end - start, PageOp::Untrack);
    }
}

void TextureCache::UntrackImageHead(ImageId id) {
    Image& image = slot_images[id];
    const VAddr begin = image.info.guest_address;
    // A watch that begins past the image's start means that the head page has already been
    // dropped.
    if (image.track_addr == 0 || image.track_addr_end == 0 || begin < image.track_addr) {
        return;
    }
    // Adding one makes an aligned start move on to the next page: both 0x10000 and 0x10800 give
    // 0x11000.
    const VAddr head_end = AlignUp(begin + 1, WritePage);
    image.track_addr = head_end;
    // The dropped page may be the last watched one: the image then leaves tracking whole, and
    // the head page must not be unwatched a second time below.
    if (head_end >= image.track_addr_end) {
        image.track_addr = begin;
        MarkAsMaybeDirty(id, image);
        return;
    }
    tracker.UpdatePageWatchers(begin, head_end - begin, PageOp::Untrack);
}

void TextureCache::UntrackImageTail(ImageId id) {
    Image& image = slot_images[id];
    const VAddr end = image.info.guest_address + image.info.guest_size;
    if (image.track_addr == 0 || image.track_addr_end == 0 || image.track_addr_end < end) {
        return;
    }
    const VAddr tail_start = AlignDown(end, WritePage);
    // An image ending on a page boundary shares no last page with whatever follows it, so there is
    // nothing to drop.
    if (tail_start == end) {
        return;
    }
    // Nothing but the tail page is still watched. The end is put back to the full one so that
    // UntrackImage, called through MarkAsMaybeDirty, releases that page exactly once.
    if (tail_start <= image.track_addr) {
        image.track_addr_end = end;
        MarkAsMaybeDirty(id, image);
        return;
    }
    image.track_addr_end = tail_start;
    tracker.UpdatePageWatchers(tail_start, end - tail_start, PageOp::Untrack);
}

// Used when the image's own bytes are not known to have changed but its pages can no longer be
// watched. The hash records the memory while it is still watched, as later writes go unnoticed;
// zero means that none has been taken, and an existing hash is kept.
void TextureCache::MarkAsMaybeDirty(ImageId id, Image& image) {
    if (image.hash == 0) {
        image.hash = Memory().HashSparseMemory(image.info.guest_address, image.info.guest_size);
    }
    image.flags |= ImageFlagBits::MaybeCpuDirty;
    UntrackImage(id);
}

// Raises only this image's counter, so that state derived from other images stays valid. Ids
// without a counter fall back to the generation shared by the whole cache.
void TextureCache::BumpImageGeneration(ImageId id) {
    if (id.index >= NumImageGens) {
        generation.fetch_add(1);
    } else {
        image_gens[id.index].fetch_add(1);
    }
}

// Handles a CPU write. Images whose bytes were hit become dirty, while those that only share a
// written page lose the watch on that page, because the page must become writable as a whole. An
// 8-byte write at 0x5FFC gives a span of 0x5000 to 0x7000.
void TextureCache::InvalidateMemory(VAddr address, u64 size) {
    const VAddr span_begin = AlignDown(address, WritePage);
    const VAddr span_end = AlignUp(address + size, WritePage);
    const u64 last_page = (span_end - 1) >> PAGE_BITS;
    // The common case of memory without images ends here without taking the lock. Spans beyond the
    // counted pages cannot be ruled out this way and go on.
    if (last_page < NumImagePages && !HasImagesInRange(address, span_end - address)) {
        Common::Perf::Add(Perf::TexInvalidateSkips, 1);
        return;
    }
    Common::Perf::Add(Perf::TexInvalidateLocked, 1);
    std::unique_lock lock{mutex};
    const VAddr write_end = address + size;
    ForEachImageInRegion(span_begin, span_end - span_begin, [&](ImageId id, Image& image) {
        const VAddr begin = image.info.guest_address;
        const VAddr end = begin + image.info.guest_size;
        BumpImageGeneration(id);
        if (address < end && begin < write_end) {
            image.flags |= ImageFlagBits::CpuDirty;
            const VAddr hit_begin = std::max(address, begin);
            const VAddr hit_end = std::min(write_end, end);
            // Equal bounds mean that no write is recorded yet. Further writes widen one interval
            // that also covers the gap between them: 0x1000-0x1008 and then 0x1800-0x1808 give
            // 0x1000-0x1808.
            if (image.cpu_write_begin == image.cpu_write_end) {
                image.cpu_write_begin = hit_begin;
                image.cpu_write_end = hit_end;
            } else {
                image.cpu_write_begin = std::min(image.cpu_write_begin, hit_begin);
                image.cpu_write_end = std::max(image.cpu_write_end, hit_end);
            }
            // The image is already known to be stale, so watching the rest of it would only cause
            // more faults.
            UntrackImage(id);
        } else if (span_end < end) {
            // The image does not contain the write yet reaches past the span, so it begins after
            // the written bytes and shares only its first page.
            UntrackImageHead(id);
        } else if (begin < span_begin) {
            // Here the image ends before the written bytes, and only its last page lies in the
            // span.
            UntrackImageTail(id);
        } else {
            // The image lies wholly within the written pages without being hit, so none of its
            // pages can stay watched.
            MarkAsMaybeDirty(id, image);
        }
    });

    if (size <= StreakWriteSize) {
        Core::FaultWriteStreak& state = t_streak;
        const u64 page = address >> 12;
        // A streak grows when a write lands on the page after the last one, or on next_page, where
        // the previous look-ahead ended and the next fault is expected. Repeated writes to one
        // page leave it unchanged; any other page resets it.
        if (page == state.last_page + 1 || (state.next_page != 0 && page == state.next_page)) {
            ++state.streak;
        } else if (page != state.last_page) {
            state.streak = 0;
        }
        state.last_page = page;
        // Writes to pages 0x10, 0x11, 0x12 and 0x13 bring the streak from 0 to 3. At address
        // 0x13000 the window then runs from 0x14000 to 0x54000, and next_page becomes 0x54.
        if (state.streak > 2) {
            const VAddr window_end = span_end + LookAheadBytes;
            boost::container::small_vector<ImageId, 16> ahead;
            ForEachImageInRegion(span_end, LookAheadBytes, [&](ImageId id, Image& image) {
                const VAddr begin = image.info.guest_address;
                const VAddr end = begin + image.info.guest_size;
                // Only images that lie completely inside the window and are still watched are
                // taken; others would gain nothing or lose watches outside it.
                if (begin >= span_end && end <= window_end && image.track_addr != 0 &&
                    image.track_addr_end != 0) {
                    ahead.push_back(id);
                }
            });
            for (const ImageId id : ahead) {
                BumpImageGeneration(id);
                // The write is only expected, so the images become maybe dirty rather than dirty,
                // and later writes to them no longer fault.
                MarkAsMaybeDirty(id, slot_images[id]);
            }
            state.next_page = window_end >> 12;
            tex_streak_images.fetch_add(ahead.size());
        }
    }
}

// Handles a GPU write to guest memory. In contrast to a CPU write, the range is not widened to
// whole pages and the page watches stay as they are, since no page has to become writable for the
// CPU.
void TextureCache::InvalidateMemoryFromGPU(VAddr address, u64 size) {
    if (size == 0) {
        Common::Perf::Add(Perf::TexInvalidateSkips, 1);
        return;
    }
    const u64 last_page = (address + size - 1) >> PAGE_BITS;
    if (last_page < NumImagePages && !HasImagesInRange(address, size)) {
        Common::Perf::Add(Perf::TexInvalidateSkips, 1);
        return;
    }
    Common::Perf::Add(Perf::TexInvalidateLocked, 1);
    std::unique_lock lock{mutex};
    // Every image the write touched holds bytes older than the buffer's: all of them are
    // refreshed whole on their next use, not only the one starting at the write.
    ForEachImageInRegion(address, size, [&](ImageId id, Image& image) {
        image.flags |= ImageFlagBits::GpuDirty;
        BumpImageGeneration(id);
    });
}

} // namespace VideoCore
