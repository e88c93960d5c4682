#pragma once

#include "common/types.h"

namespace kel::native_passes {
// Installs the native render-pass hooks into the game's code when the setting native_passes asks
// for them.
void Install(u64 image_base);
} // namespace kel::native_passes
