// Stand-in until the native render-pass hooks exist: the game's code is never patched, so no
// patch site is read.
#include "gpu/native_passes.h"

namespace kel::native_passes {
void Install(u64) {}
} // namespace kel::native_passes
