/*
 * Keeps two page bitmaps and a set of write records for one region, and turns bitmap flips into
 * watch changes on the page manager. Where pages become CPU-modified, the state sequence moves
 * first, then the summary is raised, then the bits change, and last the pages that really flipped
 * go to the tracker. Lock-free readers use the atomics, while bitmaps and write frames belong to
 * mutex and the tick records to hazard_mutex. Init and SetCpuAddress have to come before the first
 * state change.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>

#include "common/adaptive_mutex.h"
#include "common/perf_tuning.h"
#include "common/types.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/buffer_cache/region_definitions.h"

namespace VideoCore {

// Coherence state of one 16 MiB region: which pages the CPU wrote since the GPU
// copy was made, which the GPU wrote since guest memory was, and when. Each
// change that alters what the guest may touch directly becomes a watcher change
// on the page manager: CPU-modified pages carry no write watch, GPU-modified
// pages carry a read watch.
class RegionManager {
public:
    // Every page starts CPU-modified, in step with cpu_any, whose initial value is all ones.
    RegionManager() {
        cpu.Fill(~u64{0});
    }
    RegionManager(const RegionManager&) = delete;
    RegionManager& operator=(const RegionManager&) = delete;

    void Init(PageManager* tracker_, u32 readbacks_mode_) {
        tracker = tracker_;
        readbacks_mode = readbacks_mode_;
    }
    // Nothing is written to the word here, and cpu_any starts full, so the bit must already be set
    // for the two to agree. From then on it falls when cpu_any becomes zero and rises when it
    // leaves zero.
    void AssignSummary(std::atomic<u64>* word, u64 bit) {
        summary_word = word;
        summary_bit = bit;
    }

    VAddr GetCpuAddress() const {
        return cpu_addr;
    }
    void SetCpuAddress(VAddr addr) {
        cpu_addr = addr;
    }
    u64 CpuVersion() const {
        return cpu_version.load(std::memory_order_acquire);
    }
    const std::atomic<u64>& CpuVersionWord() const {
        return cpu_version;
    }
    // Moves on, under `mutex`, before every change of the bitmaps or the write frames, so that
    // an answer read under the lock holds while it stands.
    u64 StateSeq() const {
        return state_seq.load(std::memory_order_acquire);
    }
    // The word StateSeq reads, which lives as long as the region.
    const std::atomic<u64>& StateSeqWord() const {
        return state_seq;
    }

    // Caller holds `mutex`. The pages of bitmap word `word` that are GPU-modified, and those that
    // are neither CPU-modified nor, with `stable_frames` > 0, written in the last `stable_frames`
    // tracker frames as of frame `now`.
    void WordState(u64 word, u32 stable_frames, u16 now, u64& gpu_pages, u64& clean_pages) const {
        gpu_pages = gpu[word];
        clean_pages = ~cpu[word];
        if (stable_frames == 0 || clean_pages == 0) {
            return;
        }
        const u16* const frames = write_frame.data() + word * PAGES_PER_WORD;
        for (u64 bits = clean_pages; bits != 0; bits &= bits - 1) {
            const int page = std::countr_zero(bits);
            // The age is taken in 16 bits, so it survives the counter wrapping: now 3 and a write
            // at 65534 give 5. With stable_frames 2, a page written in frame 10 stays excluded
            // through frame 12 and counts as clean from 13.
            if (static_cast<u16>(now - frames[page]) <= stable_frames) {
                clean_pages &= ~(u64{1} << page);
            }
        }
    }

    // Both ends are inclusive. With 64 pages to a word, pages 60 to 70 become word 0 page 60 and
    // word 1 page 6. The size must not be zero: at offset 0 the subtraction would wrap.
    static Bounds GetBounds(u64 offset, u64 size) {
        const u64 first = offset / BYTES_PER_PAGE;
        const u64 last = (offset + size - 1) / BYTES_PER_PAGE;
        return {first / PAGES_PER_WORD, first % PAGES_PER_WORD, last / PAGES_PER_WORD,
                last % PAGES_PER_WORD};
    }
    static std::pair<u64, u64> GetMasks(const Bounds& b) {
        return {~u64{0} << b.start_page, ~u64{0} >> (63 - b.end_page)};
    }
    // Inclusive bits first to last, so 2 and 4 give binary 11100. Both must stay below 64, since a
    // shift by the full width is undefined.
    static u64 BitRangeMask(u64 first, u64 last) {
        return (~u64{0} << first) & (~u64{0} >> (63 - last));
    }
    // Visits words in ascending order, each with the mask of the pages inside the range.
    // ForEachModifiedRangeLocked depends on that order to join runs across word borders.
    template <typename F>
    static void IterateWords(const Bounds& b, F&& f) {
        const auto [start_mask, end_mask] = GetMasks(b);
        if (b.start_word == b.end_word) {
            f(b.start_word, start_mask & end_mask);
            return;
        }
        f(b.start_word, start_mask);
        for (u64 w = b.start_word + 1; w < b.end_word; ++w) {
            f(w, ~u64{0});
        }
        f(b.end_word, end_mask);
    }
    static bool AnyBits(const RegionBits& bits, u64 start_word, u64 end_word, u64 start_mask,
                        u64 end_mask) {
        if (start_word == end_word) {
            return (bits[start_word] & start_mask & end_mask) != 0;
        }
        if ((bits[start_word] & start_mask) != 0 || (bits[end_word] & end_mask) != 0) {
            return true;
        }
        for (u64 w = start_word + 1; w < end_word; ++w) {
            if (bits[w] != 0) {
                return true;
            }
        }
        return false;
    }

    // Lock-free and conservative: false only when the summary shows no CPU-modified page in the
    // words of the range. The summary is atomic; the bitmaps are read under `mutex`.
    bool MayHaveCpuModified(u64 offset, u64 size) const {
        const Bounds b = GetBounds(offset, size);
        return (cpu_any.load(std::memory_order_acquire) & BitRangeMask(b.start_word, b.end_word)) !=
               0;
    }

    // Caller holds `mutex`: the fault handler changes the bitmaps under it.
    template <Type type>
    bool IsRegionModified(u64 offset, u64 size) const {
        const Bounds b = GetBounds(offset, size);
        const auto [start_mask, end_mask] = GetMasks(b);
        if constexpr (type == Type::CPU) {
            // A clear summary proves that no page in these words is set and saves the bitmap scan.
            // A set bit may come from a page outside the range, so the exact test follows.
            if (Common::Perf::GetTuning().region_summary.load(std::memory_order_relaxed) &&
                (cpu_any.load(std::memory_order_acquire) &
                 BitRangeMask(b.start_word, b.end_word)) == 0) {
                return false;
            }
            return AnyBits(cpu, b.start_word, b.end_word, start_mask, end_mask);
        } else {
            return AnyBits(gpu, b.start_word, b.end_word, start_mask, end_mask);
        }
    }

    bool IsRegionFullyGpuModified(u64 offset, u64 size) const {
        bool full = true;
        IterateWords(GetBounds(offset, size),
                     [&](u64 w, u64 mask) { full = full && (gpu[w] & mask) == mask; });
        return full;
    }

    // Judges by write frames alone and ignores both bitmaps. Unlike in WordState, a window of 0
    // still has an effect here: it rejects a range with a page written in the current frame.
    bool IsRegionStable(u64 offset, u64 size, u32 frames) const {
        const u16 now = static_cast<u16>(g_tracker_frame.load(std::memory_order_relaxed));
        const u64 first = offset / BYTES_PER_PAGE;
        const u64 last = (offset + size - 1) / BYTES_PER_PAGE;
        for (u64 page = first; page <= last; ++page) {
            if (static_cast<u16>(now - write_frame[page]) <= frames) {
                return false;
            }
        }
        return true;
    }

    template <Type type>
    const RegionBits& GetRegionBits() const {
        if constexpr (type == Type::CPU) {
            return cpu;
        } else {
            return gpu;
        }
    }

    // The watcher change that a state change of a bitmap implies.
    template <Type type>
    static constexpr PageOp GetPageOp(StateOp op) {
        if (op == StateOp::None) {
            return PageOp::None;
        }
        if constexpr (type == Type::CPU) {
            return op == StateOp::Set ? PageOp::Untrack : PageOp::Track;
        } else {
            return op == StateOp::Set ? PageOp::Track : PageOp::Untrack;
        }
    }

    // Caller holds `mutex`.
    void NoteWriteFrame(u64 offset, u64 size) {
        NoteStateChange();
        const u16 now = static_cast<u16>(g_tracker_frame.load(std::memory_order_relaxed));
        const u64 first = offset / BYTES_PER_PAGE;
        const u64 last = (offset + size - 1) / BYTES_PER_PAGE;
        std::fill(write_frame.begin() + first, write_frame.begin() + last + 1, now);
    }

    // Records per bitmap word, not per page, so a write to one page also answers for its
    // neighbours in that word. The new values replace the old ones without a comparison, so the
    // latest call wins.
    void SetWriteTick(u64 offset, u64 size, u64 tick, u64 seq, u8 queue, u64, u64) {
        std::scoped_lock lock{hazard_mutex};
        IterateWords(GetBounds(offset, size), [&](u64 w, u64) {
            write_tick[w] = tick;
            write_seq[w] = seq;
            write_queue[w] = queue;
        });
    }
    // Raises the caller's entries and never lowers them, so ticks must be initialised beforehand.
    // A word counts only if a page of the range in it is still GPU-modified, which is why both
    // mutexes are taken here; the caller must hold neither.
    void GetWriteTicks(u64 offset, u64 size, u64 ticks[2]) {
        std::scoped_lock lock{mutex, hazard_mutex};
        IterateWords(GetBounds(offset, size), [&](u64 w, u64 mask) {
            if ((gpu[w] & mask) != 0) {
                u64& slot = ticks[write_queue[w] & 1];
                slot = std::max(slot, write_tick[w]);
            }
        });
    }
    u64 GetWriteSeq(u64 offset, u64 size) {
        std::scoped_lock lock{hazard_mutex};
        u64 seq = 0;
        IterateWords(GetBounds(offset, size),
                     [&](u64 w, u64) { seq = std::max(seq, write_seq[w]); });
        return seq;
    }
    u64 GetWriteTick(u64 offset, u64 size) {
        std::scoped_lock lock{hazard_mutex};
        u64 tick = 0;
        IterateWords(GetBounds(offset, size),
                     [&](u64 w, u64) { tick = std::max(tick, write_tick[w]); });
        return tick;
    }

    bool Lock(const Bounds&) {
        mutex.lock();
        return false;
    }
    void Unlock(const Bounds&, bool) {
        mutex.unlock();
    }

    // With locked the call takes mutex itself; without it the caller must already hold it. Two
    // combinations are accepted: pages become CPU-modified, or pages stop being GPU-modified.
    template <StateOp cpu_op, StateOp gpu_op, bool locked>
    void ChangeRegionState(u64 offset, u64 size) {
        static_assert((cpu_op == StateOp::Set && gpu_op == StateOp::None) ||
                      (cpu_op == StateOp::None && gpu_op == StateOp::Clear));
        if constexpr (cpu_op == StateOp::Set) {
            cpu_version.fetch_add(1, std::memory_order_acq_rel);
            g_cpu_dirty_seq.fetch_add(1, std::memory_order_acq_rel);
        }
        const Bounds b = GetBounds(offset, size);
        if constexpr (locked) {
            Lock(b);
        }
        // Unlocks on scope exit, after the tracker call, so no other holder of mutex sees the new
        // bitmap with the old page watches.
        struct Release {
            RegionManager& self;
            const Bounds& b;
            ~Release() {
                if constexpr (locked) {
                    self.Unlock(b, false);
                }
            }
        } release{*this, b};
        NoteStateChange();
        if constexpr (cpu_op == StateOp::Set) {
            // Raised before the bits are set, so a lock-free reader errs towards modified rather
            // than missing a page.
            CpuWordsSetting(BitRangeMask(b.start_word, b.end_word));
        }
        RegionBits write_prot;
        RegionBits read_prot;
        IterateWords(b, [&](u64 w, u64 m) {
            if constexpr (cpu_op == StateOp::Set) {
                // Taken before the OR, so it holds only pages that flip. With m 1110 and cpu 0110
                // in binary it is 1000, and just page 3 of the word changes its watch.
                write_prot[w] = m & ~cpu[w];
                cpu[w] |= m;
            }
            if constexpr (gpu_op == StateOp::Clear) {
                read_prot[w] = m & gpu[w];
                gpu[w] &= ~m;
            }
        });
        Bounds watcher;
        if (GetWatcherBounds(b, write_prot, read_prot, watcher)) {
            tracker->UpdatePageWatchersForRegion(cpu_addr, watcher, write_prot, read_prot,
                                                 GetPageOp<Type::CPU>(cpu_op),
                                                 GetPageOp<Type::GPU>(gpu_op));
        }
    }

    // func runs with mutex held, so it must not call back into a method that takes it.
    template <Type type, StateOp cpu_op, StateOp gpu_op, bool locked, typename Func>
    void ForEachModifiedRange(u64 offset, u64 size, Func&& func) {
        static_assert(locked);
        std::scoped_lock lock{mutex};
        ForEachModifiedRangeLocked<type, cpu_op, gpu_op>(offset, size, func);
    }

    // As ForEachModifiedRange; the caller holds `mutex`.
    template <Type type, StateOp cpu_op, StateOp gpu_op, typename Func>
    void ForEachModifiedRangeLocked(u64 offset, u64 size, Func&& func) {
        // A pure query leaves the sequence alone, so answers kept against it still hold.
        if constexpr (cpu_op != StateOp::None || gpu_op != StateOp::None) {
            NoteStateChange();
        }
        const Bounds b = GetBounds(offset, size);
        RegionBits write_prot;
        RegionBits read_prot;
        // The open run lives outside the word loop, so modified pages 62, 63 and 64 reach func as
        // one range of three pages and not as two ranges.
        u64 run_first = 0;
        u64 run_count = 0;
        const auto flush = [&] {
            if (run_count != 0) {
                func(cpu_addr + run_first * BYTES_PER_PAGE, run_count * BYTES_PER_PAGE);
                run_count = 0;
            }
        };
        IterateWords(b, [&](u64 w, u64 m) {
            // Sampled before the bits below change, otherwise a clearing or setting call would
            // report the new state in place of the old.
            u64 run_bits = m & (type == Type::CPU ? cpu[w] : gpu[w]);
            if constexpr (cpu_op == StateOp::Clear) {
                write_prot[w] = m & cpu[w];
                cpu[w] &= ~m;
            }
            if constexpr (gpu_op == StateOp::Set) {
                read_prot[w] = m & ~gpu[w];
                gpu[w] |= m;
            }
            while (run_bits != 0) {
                const u64 page = w * PAGES_PER_WORD + static_cast<u64>(std::countr_zero(run_bits));
                run_bits &= run_bits - 1;
                if (run_count != 0 && run_first + run_count == page) {
                    ++run_count;
                } else {
                    flush();
                    run_first = page;
                    run_count = 1;
                }
            }
        });
        if constexpr (cpu_op == StateOp::Clear) {
            CpuWordsCleared(b.start_word, b.end_word);
        }
        flush();
        if constexpr (cpu_op != StateOp::None || gpu_op != StateOp::None) {
            Bounds watcher;
            if (GetWatcherBounds(b, write_prot, read_prot, watcher)) {
                tracker->UpdatePageWatchersForRegion(
                    cpu_addr, watcher, write_prot, read_prot, PageOp::Track,
                    gpu_op == StateOp::Set ? PageOp::Track : PageOp::None);
            }
        }
    }

    // Marks the clean pages of the range CPU-modified; pages holding GPU bytes
    // are left alone. Returns the number of pages marked.
    u64 ExtendWriteFault(u64 offset, u64 size) {
        const Bounds b = GetBounds(offset, size);
        std::scoped_lock lock{mutex};
        RegionBits newly;
        RegionBits none;
        u64 pages = 0;
        u64 words = 0;
        // The first pass only collects, so a call that finds nothing to mark returns without
        // moving the sequence or the version counters.
        IterateWords(b, [&](u64 w, u64 m) {
            newly[w] = m & ~(cpu[w] | gpu[w]);
            if (newly[w] != 0) {
                pages += static_cast<u64>(std::popcount(newly[w]));
                words |= u64{1} << w;
            }
        });
        if (pages == 0) {
            return 0;
        }
        NoteStateChange();
        CpuWordsSetting(words);
        IterateWords(b, [&](u64 w, u64) { cpu[w] |= newly[w]; });
        cpu_version.fetch_add(1, std::memory_order_acq_rel);
        g_cpu_dirty_seq.fetch_add(1, std::memory_order_acq_rel);
        Bounds watcher;
        if (GetWatcherBounds(b, newly, none, watcher)) {
            tracker->UpdatePageWatchersForRegion(cpu_addr, watcher, newly, none, PageOp::Untrack,
                                                 PageOp::None);
        }
        return pages;
    }

    // Under `mutex`: runs func only when the page is not CPU-modified.
    template <typename Func>
    bool WithCleanPageLocked(u64 offset, Func&& func) {
        std::scoped_lock lock{mutex};
        if (cpu.GetPage(offset / BYTES_PER_PAGE)) {
            return false;
        }
        // Marking the page CPU-modified needs mutex, so it stays clean while func runs. For the
        // same reason func must not lock it again.
        func();
        return true;
    }

    Common::AdaptiveMutex mutex;

private:
    // Caller holds `mutex`.
    void NoteStateChange() {
        state_seq.fetch_add(1, std::memory_order_acq_rel);
    }

    // Runs under mutex before the bits are set. The shared word is raised before cpu_any, so the
    // outer level is not clear while the inner one is set. With cpu_any 0001 and words 0011 only
    // cpu_any changes, as the region is already marked.
    void CpuWordsSetting(u64 words) {
        const u64 any = cpu_any.load(std::memory_order_relaxed);
        if ((words & ~any) == 0) {
            return;
        }
        if (any == 0 && summary_word != nullptr) {
            summary_word->fetch_or(summary_bit, std::memory_order_acq_rel);
        }
        cpu_any.fetch_or(words, std::memory_order_acq_rel);
    }

    // The reverse of CpuWordsSetting: bits first, then cpu_any, then the shared word. A word that
    // still holds one CPU-modified page outside the cleared range keeps its bit.
    void CpuWordsCleared(u64 first_word, u64 last_word) {
        const u64 any = cpu_any.load(std::memory_order_relaxed);
        u64 next = any;
        for (u64 w = first_word; w <= last_word; ++w) {
            if (cpu[w] == 0) {
                next &= ~(u64{1} << w);
            }
        }
        if (next == any) {
            return;
        }
        cpu_any.store(next, std::memory_order_release);
        if (next == 0 && summary_word != nullptr) {
            summary_word->fetch_and(~summary_bit, std::memory_order_acq_rel);
        }
    }

    // The page span between the first and last page with a watcher change; false
    // when none.
    static bool GetWatcherBounds(const Bounds& b, const RegionBits& write_prot,
                                 const RegionBits& read_prot, Bounds& out) {
        u64 first = b.start_word;
        while (first <= b.end_word && (write_prot[first] | read_prot[first]) == 0) {
            ++first;
        }
        if (first > b.end_word) {
            return false;
        }
        u64 last = b.end_word;
        while ((write_prot[last] | read_prot[last]) == 0) {
            --last;
        }
        const u64 first_bits = write_prot[first] | read_prot[first];
        const u64 last_bits = write_prot[last] | read_prot[last];
        // With first bits 1000 and last bits 100000 in binary, the span starts at page 3 of the
        // first word and ends at page 63 - 58 = 5 of the last.
        out = {first, static_cast<u64>(std::countr_zero(first_bits)), last,
               63 - static_cast<u64>(std::countl_zero(last_bits))};
        return true;
    }

    PageManager* tracker = nullptr;
    VAddr cpu_addr = 0;
    u32 readbacks_mode = 2;
    RegionBits cpu;
    RegionBits gpu;
    std::atomic<u64> cpu_version{0};
    std::atomic<u64> state_seq{0};
    // One bit per bitmap word, which limits a region to 64 words. A clear bit means that the word
    // has no CPU-modified page.
    std::atomic<u64> cpu_any{~u64{0}};
    std::atomic<u64>* summary_word = nullptr;
    u64 summary_bit = 0;
    std::array<u64, NUM_REGION_WORDS> write_tick{};
    std::array<u64, NUM_REGION_WORDS> write_seq{};
    std::array<u8, NUM_REGION_WORDS> write_queue{};
    // Low 16 bits of the tracker frame in which each page was last noted as written, guarded by
    // mutex. The initial 0 makes pages look recently written while the frame counter is still low.
    std::array<u16, NUM_REGION_PAGES> write_frame{};
    Common::AdaptiveMutex hazard_mutex;
};

} // namespace VideoCore
