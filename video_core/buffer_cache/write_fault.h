#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"

namespace VideoCore {

// Claimed write faults of one guest frame, reported on the next frame's first
// fault when the frame took more than a thousand of them.
struct FaultBurst {
    std::mutex mutex;
    u64 frame = 0;
    std::vector<std::pair<u64, u64>> faults; // (address, instruction pointer), at most 16384
    u64 image_pages = 0;
    u64 srt_pages = 0;
    std::vector<u32> threads;
    std::vector<u64> callers;
    u32 reported = 0;

    // Records one fault of frame `now`; the report of an ended burst goes to
    // `out`.
    void Note(u64 now, u64 addr, u64 rip, u32 thread, bool srt, bool image_page, u64 caller,
              u64 image_base, std::FILE* out);
    // The two report lines for the record as it stands.
    std::pair<std::string, std::string> FormatReport(u64 image_base) const;
};

extern FaultBurst g_fault_burst;

} // namespace VideoCore
