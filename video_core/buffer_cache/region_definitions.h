#pragma once

#include <array>
#include <atomic>

#include "common/types.h"

namespace VideoCore {

// Coherence is tracked in 4 KiB pages, 64 pages to a bitmap word and 64 words
// to a 16 MiB region.
constexpr u64 BYTES_PER_PAGE = 4096;
constexpr u64 PAGES_PER_WORD = 64;
constexpr u64 BYTES_PER_WORD = BYTES_PER_PAGE * PAGES_PER_WORD;
constexpr u64 NUM_REGION_WORDS = 64;
constexpr u64 NUM_REGION_PAGES = NUM_REGION_WORDS * PAGES_PER_WORD;
constexpr u64 HIGHER_PAGE_BITS = 24;
constexpr u64 HIGHER_PAGE_SIZE = u64{1} << HIGHER_PAGE_BITS;
constexpr u64 HIGHER_PAGE_MASK = HIGHER_PAGE_SIZE - 1;
static_assert(NUM_REGION_PAGES * BYTES_PER_PAGE == HIGHER_PAGE_SIZE);

enum class Type : u8 {
    CPU = 1,
    GPU = 2,
};

enum class StateOp : u8 {
    None = 0,
    Set = 1,
    Clear = 2,
};

// A change of a page's watcher count; the value is added to the count.
enum class PageOp : s8 {
    None = 0,
    Track = 1,
    Untrack = -1,
};

// One bit per page of a region; bit p & 63 of word p >> 6 is page p.
struct RegionBits {
    std::array<u64, NUM_REGION_WORDS> data{};

    void Fill(u64 value) {
        data.fill(value);
    }
    bool GetPage(u64 page) const {
        return ((data[page / PAGES_PER_WORD] >> (page % PAGES_PER_WORD)) & 1) != 0;
    }
    u64& operator[](size_t word) {
        return data[word];
    }
    u64 operator[](size_t word) const {
        return data[word];
    }
};

// A page span inside a region; the page indices are bit indices inside their
// words, both inclusive.
struct Bounds {
    u64 start_word;
    u64 start_page;
    u64 end_word;
    u64 end_page;
};

// The tracker state an answer about a range's pages was made at: it holds while `word` still reads
// `seq`. No word when the answer was made from no such state.
struct RangeStateStamp {
    const std::atomic<u64>* word = nullptr;
    u64 seq = 0;
};

// Change counters that memos compare; all start at 1.
extern std::atomic<u64> g_upload_epoch;
extern std::atomic<u32> g_tracker_frame;
extern std::atomic<u64> g_host_write_gen;
extern std::atomic<u64> g_cpu_dirty_seq;

// The library itself wrote guest memory: memos that captured an older
// generation revalidate. The readers are in line: memos compare them on every hit.
void NoteHostWrite();
inline u64 CurrentHostWriteGen() {
    return g_host_write_gen.load(std::memory_order_acquire);
}

// The guest CPU may have written memory the GPU reads since the last epoch.
void NextUploadEpoch();
inline u64 CurrentUploadEpoch() {
    return g_upload_epoch.load(std::memory_order_acquire);
}

} // namespace VideoCore
