/*
 * Keeps per-reason tallies of ranges and draws for two kinds of marker and prints them at
 * intervals. Each NoteRange hands its own CpStats, format and fixed engine line to the shared
 * Note, which does the counting and decides whether to print. NoteLearnEnd runs apart from these,
 * with its own process-wide counter and interval.
 */
#include "video_core/amdgpu/native_batch_markers.h"

#include <array>
#include <cstdio>
#include <string>

namespace kel::native_batch {
namespace {

constexpr size_t ReasonCount = static_cast<size_t>(Reason::ReasonCount);
// Indexed by the value of Reason, so the names must stay in the order of the enumerators; an
// enumerator without a name would leave a null pointer here.
constexpr std::array<const char*, ReasonCount> ReasonNames{
    "native", "partial", "learn", "context", "missing", "mismatch", "verify"};
constexpr std::array<const char*, 7> RejectNames{"chunk",  "opcode", "target", "compute",
                                                 "regs",   "bounds", "empty"};

// Plain counters without a lock, so calls that share one instance must not overlap.
struct CpStats {
    std::array<u64, ReasonCount> ranges{};
    std::array<u64, ReasonCount> draws{};
    u64 total{};
};

// The reject tally of the engine line; nothing feeds it, so every value is 0.
std::string Rejects() {
    std::string text;
    for (const char* name : RejectNames) {
        text += std::string{" "} + name + "=0";
    }
    return text;
}

// Adds one range and, on calls 1, 4097, 8193, ..., prints the ranges line and the engine line.
void Note(CpStats& stats, Reason reason, u32 draws, const char* ranges_format,
          const std::string& engine_line) {
    const auto index = static_cast<size_t>(reason);
    // A value outside the named reasons is dropped before total moves, so it does not shift the
    // print interval either.
    if (index >= ReasonCount) {
        return;
    }
    stats.draws[index] += draws;
    ++stats.ranges[index];
    // The range is counted before this test, so a first call with Missing and 12 draws prints
    // "missing=1/12" and "0/0" for the rest.
    if (++stats.total % 4096 != 1) {
        return;
    }
    std::string pieces;
    for (size_t i = 0; i < ReasonCount; ++i) {
        // The longest piece is an 8-letter name, two 20-digit numbers and three separators, 51
        // characters, so nothing is cut off.
        char piece[96];
        std::snprintf(piece, sizeof(piece), " %s=%llu/%llu", ReasonNames[i],
                      static_cast<unsigned long long>(stats.ranges[i]),
                      static_cast<unsigned long long>(stats.draws[i]));
        pieces += piece;
    }
    // ranges_format must hold exactly one %s; the engine line is written as it stands, without
    // formatting.
    std::fprintf(stderr, ranges_format, pieces.c_str());
    std::fputs(engine_line.c_str(), stderr);
}

} // namespace
} // namespace kel::native_batch

namespace kel::native_gbuffer {
namespace {
native_batch::CpStats cp_stats;
} // namespace

const Batch* Find(const u32*) {
    return nullptr;
}

void NoteRange(Reason reason, u32 draws) {
    // Built once, on the first call, and reused even by calls that print nothing.
    static const std::string engine =
        "NATIVE_GBUFFER_ENGINE calls=0 other_technique=0 item_path=0 double_draw=0 batches=0 "
        "draws=0 track_resets=0 track_unknown=0 links=0 span_starts=0/0 technique_starts=0/0 "
        "reject[" +
        native_batch::Rejects() +
        " ] track_unknown_opcodes[ ] chain_breaks[ ] target_breaks[ ] nop_kinds[ empty=0 kel=0 "
        "keg=0 keh=0 flip_debug=0 other=0 ] reject_opcodes[ ]\n";
    native_batch::Note(cp_stats, reason, draws, "NATIVE_GBUFFER ranges/draws%s\n", engine);
}
} // namespace kel::native_gbuffer

namespace kel::native_shadow {
namespace {
native_batch::CpStats cp_stats;
} // namespace

const Batch* Find(const u32*) {
    return nullptr;
}

void NoteRange(Reason reason, u32 draws) {
    static const std::string engine =
        "NATIVE_SHADOW_ENGINE calls=0 other_technique=0 item_path=0 batches=0 draws=0 reject[" +
        native_batch::Rejects() + " ] reject_opcodes[ ] last_dma_dst=0x0\n";
    native_batch::Note(cp_stats, reason, draws, "NATIVE_SHADOW ranges/draws%s\n", engine);
}
} // namespace kel::native_shadow

namespace Vulkan::NativeShadow {
namespace {
DrawTotals totals;
} // namespace

const DrawTotals& Totals() {
    return totals;
}

void NoteLearnEnd() {
    if (++totals.ranges % 8192 != 1) {
        return;
    }
    std::fputs("NATIVE_SHADOW_DRAW_TOTALS native=0 interpreted=0 reference=0\n", stderr);
}
} // namespace Vulkan::NativeShadow
