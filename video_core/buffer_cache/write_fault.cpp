// Per-frame record of claimed write faults, reported when a frame took an
// unusual burst of them.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/perf.h"
#include "core/memory.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/buffer_cache/write_fault.h"

namespace VideoCore {

// Shared by every thread that reaches NoteWriteFault, which is the path that feeds it; the
// record's own mutex serialises them.
FaultBurst g_fault_burst;

namespace {

// Caps the three per-fault vectors only. The srt and image counters keep growing past it, so a
// report can show images= above faults=.
constexpr size_t MAX_LISTED_FAULTS = 16384;
constexpr size_t BURST_THRESHOLD = 1000;
// Counted over the life of the record, because the frame change in Note clears the lists but not
// `reported`.
constexpr u32 MAX_REPORTS = 40;
constexpr size_t MAX_ORDER_ENTRIES = 40;
constexpr size_t MAX_CALLERS_TEXT = 300;

// The `limit` keys with the highest counts, highest first; ties keep ascending
// key order.
std::vector<std::pair<u64, u64>> TopCounts(const std::map<u64, u64>& counts, size_t limit) {
    // Copying from the map gives ascending keys, and the stable sort keeps that order among equal
    // counts: {1:5, 2:9, 3:5} with limit 2 yields 2 then 1.
    std::vector<std::pair<u64, u64>> sorted{counts.begin(), counts.end()};
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (sorted.size() > limit) {
        sorted.resize(limit);
    }
    return sorted;
}

template <typename... Args>
void Append(std::string& text, const char* format, Args... args) {
    char piece[96];
    const int length = std::snprintf(piece, sizeof(piece), format, args...);
    if (length > 0) {
        // snprintf returns the length the full text would have had, so a cut piece is clamped to
        // the 95 characters really in the buffer; a negative result appends nothing.
        text.append(piece, std::min<size_t>(static_cast<size_t>(length), sizeof(piece) - 1));
    }
}

} // namespace

// Takes no lock itself: Note calls it with the mutex held, and locking that non-recursive mutex
// again would deadlock.
std::pair<std::string, std::string> FaultBurst::FormatReport(u64 image_base) const {
    std::map<u64, u64> per_region;
    std::map<u64, u64> per_rip;
    for (const auto& [address, rip] : faults) {
        // Groups by 1 MiB: 0x12345678 falls in region 0x123, printed shifted back as 12300000.
        ++per_region[address >> 20];
        ++per_rip[rip];
    }
    std::string regions;
    for (const auto& [region, count] : TopCounts(per_region, 6)) {
        Append(regions, " %" PRIx64 ":%" PRIu64 "%s", region << 20, count, "");
    }
    regions += " | rip";
    for (const auto& [rip, count] : TopCounts(per_rip, 4)) {
        const u64 shown = image_base != 0 && rip >= image_base ? rip - image_base : rip;
        Append(regions, " %" PRIx64 ":%" PRIu64, shown, count);
    }
    std::string first;
    Append(first,
           "FAULT_BURST frame=%" PRIu64 " faults=%zu images=%" PRIu64 " srt=%" PRIu64 " regions",
           frame, faults.size(), image_pages, srt_pages);
    first += regions;
    first += '\n';

    std::string order;
    for (size_t i = 0; i < faults.size() && i < MAX_ORDER_ENTRIES; ++i) {
        // Signed step in 4 KiB pages from the previous fault, so 0x5000 after 0x8000 prints -3 and
        // a linear sweep prints a run of 1s.
        const s64 distance = i == 0 ? 0
                                    : static_cast<s64>(faults[i].first >> 12) -
                                          static_cast<s64>(faults[i - 1].first >> 12);
        Append(order, " %" PRId64 "/t%u", distance, threads[i] % 100);
    }
    std::map<u64, u32> per_caller;
    for (const u64 caller : callers) {
        ++per_caller[caller];
    }
    std::string callers_text;
    for (const auto& [caller, count] : per_caller) {
        // Tested before each append, so the text can pass the limit by one entry. Callers go in
        // address order, not by count, so the highest addresses are the ones cut.
        if (callers_text.size() > MAX_CALLERS_TEXT) {
            break;
        }
        const bool eboot = image_base != 0 && caller >= image_base;
        Append(callers_text, " %" PRIx64 "%s:%u", eboot ? caller - image_base : caller,
               eboot ? "(eboot)" : "", count);
    }
    const std::set<u32> distinct{threads.begin(), threads.end()};
    std::string second;
    Append(second, "FAULT_BURST_ORDER threads=%zu first=%" PRIx64, distinct.size(),
           faults.empty() ? u64{0} : faults.front().first);
    second += order;
    second += " | callers";
    second += callers_text;
    second += '\n';
    return {first, second};
}

void FaultBurst::Note(u64 now, u64 addr, u64 rip, u32 thread, bool srt, bool image_page, u64 caller,
                      u64 image_base, std::FILE* out) {
    std::scoped_lock lock{mutex};
    bool listed = true;
    if (now == frame) {
        listed = faults.size() < MAX_LISTED_FAULTS;
    } else {
        // An ended frame is judged only when a fault with another frame number arrives; exactly
        // 1000 faults stay silent.
        if (faults.size() > BURST_THRESHOLD && reported < MAX_REPORTS) {
            ++reported;
            const auto [first, second] = FormatReport(image_base);
            std::fputs(first.c_str(), out);
            std::fputs(second.c_str(), out);
        }
        faults.clear();
        threads.clear();
        callers.clear();
        image_pages = 0;
        srt_pages = 0;
        frame = now;
    }
    if (listed) {
        // The three lists grow together, so index i means the same fault in each; FormatReport
        // pairs faults[i] with threads[i].
        faults.emplace_back(addr, rip);
        threads.push_back(thread);
        callers.push_back(caller);
    }
    if (srt) {
        ++srt_pages;
    }
    if (image_page) {
        ++image_pages;
    }
}

void NoteWriteFault(u64 addr, u64 rip, Vulkan::Rasterizer* rasterizer, bool srt, u64 caller,
                    u32 thread) {
    // Relaxed is enough because the number only labels the fault and orders no other memory.
    const u64 now = Common::Perf::GuestFrameCounter().load(std::memory_order_relaxed);
    // The texture cache's count of images per 1 MiB page joins this once it
    // exists; addresses above the guest space hold only images.
    const bool image_page = rasterizer != nullptr && addr >= (u64{1} << 40);
    g_fault_burst.Note(now, addr, rip, thread, srt, image_page, caller, Core::Host().image_base,
                       stderr);
}

} // namespace VideoCore
