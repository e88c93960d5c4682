#pragma once

// Test-only controls of the FSR glue. The glue keeps its contexts and images for the whole run;
// tests start each case from a clean slate with ResetForTest.

#include "gpu/fsr_state.h"

namespace kel::fsr {

// Destroys the contexts, owned images and view (the device must be idle) and returns the glue to
// its state at start. The switches and counters are left to the caller.
void ResetForTest();
// Replaces the steady clock; null restores it.
void SetClockForTest(Clock::time_point (*now)());
// Lets only `images` more owned images and views be created before creation fails; negative
// lifts the limit.
void SetOwnedBudgetForTest(int images);

} // namespace kel::fsr
