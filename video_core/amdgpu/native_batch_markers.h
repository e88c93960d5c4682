#pragma once

#include "common/types.h"

// Markers in a graphics stream that name a prepared batch of draws of one kind. No batch is ever
// prepared here: every marker is looked up, found missing and tallied, and the tallies are
// reported on standard error now and then.
namespace kel::native_batch {

inline constexpr u32 MarkerDwords = 4;
inline constexpr u32 MarkerBegin = 1;

enum class Reason : u32 { Native, Partial, Learn, Context, Missing, Mismatch, Verify, ReasonCount };

} // namespace kel::native_batch

namespace kel::native_gbuffer {
using kel::native_batch::Reason;
inline constexpr u32 MarkerMagic = 0x4B454700; // 'K' 'E' 'G'
struct Batch;
const Batch* Find(const u32* marker);
void NoteRange(Reason reason, u32 draws);
} // namespace kel::native_gbuffer

namespace kel::native_shadow {
using kel::native_batch::Reason;
inline constexpr u32 MarkerMagic = 0x4B454800; // 'K' 'E' 'H'
struct Batch;
const Batch* Find(const u32* marker);
void NoteRange(Reason reason, u32 draws);
} // namespace kel::native_shadow

namespace Vulkan::NativeShadow {
// How often the renderer was told that a shadow batch's learning ended, for the whole process.
struct DrawTotals {
    u64 ranges{};
};
const DrawTotals& Totals();
// Counts one end and, on calls 1, 8193, 16385, ..., prints the draw-totals line. Nothing here
// produces native, interpreted or reference draws, so those figures are 0.
void NoteLearnEnd();
} // namespace Vulkan::NativeShadow
