#pragma once

#include "common/types.h"

namespace Common {

// Accessors of the ucontext_t a signal handler receives, passed untyped.
[[nodiscard]] void* GetRip(void* ctx);
// Page-fault error code bit 1: the access was a write.
[[nodiscard]] bool IsWriteError(void* ctx);
// Page-fault error code bit 4: the access was an instruction fetch.
[[nodiscard]] bool IsExecuteError(void* ctx);

} // namespace Common
