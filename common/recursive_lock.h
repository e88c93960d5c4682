#pragma once

#include "common/types.h"

namespace Common::Detail {

enum class RecursiveLockType : u32 {
    None = 0,
    Shared = 1,
    Exclusive = 2,
};

struct RecursiveLockState {
    RecursiveLockType type = RecursiveLockType::None;
    s32 count = 0;
};

// Per-thread bookkeeping of locks taken recursively. True when the caller must really lock (the
// first acquisition) or really unlock (the last release). Mixing shared and exclusive acquisition
// of one lock on one thread, or releasing a lock not held, is a fatal assertion.
bool IncrementRecursiveLock(void* lock, RecursiveLockType type);
bool DecrementRecursiveLock(void* lock, RecursiveLockType type);

} // namespace Common::Detail
