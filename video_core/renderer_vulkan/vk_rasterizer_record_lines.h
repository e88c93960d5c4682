#pragma once

// Which lines of a pre-walk record the command processor asks for before the draws that read
// it. A record's stages are written on the pre-walker's core and read on the command processor's,
// so every line asked for travels between cores: only the lines a reader reads are asked for.
#include <algorithm>
#include <array>
#include <cstddef>

#include "common/types.h"
#include "video_core/amdgpu/scout.h"

namespace Vulkan::RecordLines {

constexpr size_t LineBytes = 64;
// Where a record's first stage starts.
constexpr size_t FirstStage = offsetof(AmdGpu::ScoutDraw, stages);
// The bytes from a later stage's start that every reader reads, whatever its counts: everything
// before its buffer ranges. The line they end on also holds the first ranges of some stages
// (RangesWithinHeads), the second stage's first two among them.
constexpr size_t StageHeadBytes = offsetof(AmdGpu::ScoutStage, buffer_sizes);
static_assert(alignof(AmdGpu::ScoutDraw) == LineBytes &&
              (FirstStage + sizeof(AmdGpu::ScoutStage)) % LineBytes == 0);

constexpr size_t LineAfter(size_t at) {
    return (at + LineBytes - 1) & ~(LineBytes - 1);
}

// Calls `ask` with the record offset of every line that bytes [from, to) of the record touch.
template <typename Ask>
[[gnu::always_inline]] inline void AskBytes(size_t from, size_t to, Ask&& ask) {
    for (size_t at = from & ~(LineBytes - 1); at < to; at += LineBytes) {
        ask(at);
    }
}

// The lines of a record asked for two draws before its own: the first stage's up to the last
// field it holds (its counts lie on the record's first line, beside the stage count, which has
// arrived by then), and the later stages' whole when `whole`, else only the lines of their heads,
// since their counts lie on their own first lines, which are only asked for here.
template <typename Ask>
[[gnu::always_inline]] inline void Ahead(const AmdGpu::ScoutDraw& draw, bool whole, Ask&& ask) {
    const u32 num_stages = std::min<u32>(draw.num_stages, AmdGpu::ScoutDraw::MaxStages);
    if (num_stages == 0) {
        return;
    }
    AskBytes(0, FirstStage + draw.stages[0].UsedBytes(), ask);
    if (whole) {
        AskBytes(FirstStage + sizeof(AmdGpu::ScoutStage),
                 FirstStage + num_stages * sizeof(AmdGpu::ScoutStage), ask);
        return;
    }
    if (num_stages < 2) {
        return;
    }
    // The second stage starts a line: its head's lines are a known few, asked for in line.
    constexpr size_t Second = FirstStage + sizeof(AmdGpu::ScoutStage);
    for (size_t at = Second; at < Second + StageHeadBytes; at += LineBytes) {
        ask(at);
    }
    for (u32 s = 2; s < num_stages; ++s) {
        const size_t start = FirstStage + s * sizeof(AmdGpu::ScoutStage);
        AskBytes(start, start + StageHeadBytes, ask);
    }
}

// How many buffer ranges stage `s` of a record holds, with no image key, within the lines of its
// head: a range's size and address both lie before the end of the line its head ends on.
constexpr u32 RangesWithinHead(u32 s) {
    const size_t start = FirstStage + s * sizeof(AmdGpu::ScoutStage);
    u32 ranges = 0;
    while (ranges < AmdGpu::ScoutStage::MaxBufferRanges &&
           start + offsetof(AmdGpu::ScoutStage, buffer_addresses) + (ranges + 1) * sizeof(VAddr) <=
               LineAfter(start + StageHeadBytes)) {
        ++ranges;
    }
    return ranges;
}
constexpr auto RangesWithinHeads = [] {
    std::array<u8, AmdGpu::ScoutDraw::MaxStages> ranges{};
    for (u32 s = 0; s < ranges.size(); ++s) {
        ranges[s] = static_cast<u8>(RangesWithinHead(s));
    }
    return ranges;
}();
// The vertex stage after a pixel stage, reading its constant block, needs no second request.
static_assert(RangesWithinHeads[1] >= 1);

// The lines the later stages hold past the lines of their heads, asked for a draw later than the
// heads, once the counts on the heads' first lines have arrived: none for most stages, which hold
// no image key and no more buffer ranges than fit there. A line a next stage starts on is its
// head's.
template <typename Ask>
[[gnu::always_inline]] inline void Tails(const AmdGpu::ScoutDraw& draw, Ask&& ask) {
    const u32 num_stages = std::min<u32>(draw.num_stages, AmdGpu::ScoutDraw::MaxStages);
    for (u32 s = 1; s < num_stages; ++s) {
        const AmdGpu::ScoutStage& stage = draw.stages[s];
        if (stage.num_image_keys == 0 && stage.num_buffer_ranges <= RangesWithinHeads[s]) {
            continue;
        }
        const size_t start = FirstStage + s * sizeof(AmdGpu::ScoutStage);
        size_t to = start + stage.UsedBytes();
        if (s + 1 < num_stages) {
            to = std::min(to, (start + sizeof(AmdGpu::ScoutStage)) & ~(LineBytes - 1));
        }
        AskBytes(LineAfter(start + StageHeadBytes), to, ask);
    }
}

} // namespace Vulkan::RecordLines
