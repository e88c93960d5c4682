#pragma once
// Counts calls that a signal handler must not make (allocation, freeing, mutex locks) while the
// calling thread is inside a watched section. The test executable that links the probe's
// translation unit gets its malloc, calloc, realloc, free and pthread mutex locks in place of the
// C library's; they count and pass on.
#include "common/types.h"

namespace coherence_test {

// While it lives, calls the probe catches on this thread are counted.
class UnsafeCallWatch {
public:
    UnsafeCallWatch();
    ~UnsafeCallWatch();
    UnsafeCallWatch(const UnsafeCallWatch&) = delete;
    UnsafeCallWatch& operator=(const UnsafeCallWatch&) = delete;
};

// Calls counted so far in watched sections of any thread.
u64 UnsafeCalls();

} // namespace coherence_test
