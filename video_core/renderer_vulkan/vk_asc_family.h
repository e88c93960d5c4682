#pragma once

#include "common/types.h"

// Queue families chosen at device creation, read by the parts that create their own queues and
// command pools. Written once before any reader exists.
namespace kel::asc_family {

// Family of a separate asynchronous-compute queue; none is used, so it stays -1.
extern s32 family;
// Compute-only family whose queue 0 serves readbacks, or -1.
extern s32 readback_family;
// The graphics family, set together with readback_family.
extern u32 graphics;
// Readback on the asynchronous-compute family; never used.
extern bool readback;
// Family the calling thread creates command pools on, or -1.
extern thread_local s32 pool_family;

} // namespace kel::asc_family
