// Whether a buffer the game hands to a served library is memory the game owns, checked before the
// library reads or writes it, so that a bad pointer is answered with an error instead of a fault.
#pragma once

#include "common/types.h"

namespace Core {

// True when every byte of [address, address + size) is guest memory: ranges the runtime announced
// (adjacent ones joined), or the live part of the calling thread's own stack, where the game keeps
// most of its small records. An empty range is true; a null start or a range that wraps is false.
bool IsGuestRange(VAddr address, u64 size);

template <typename T>
bool IsGuestRange(const T* pointer, u64 size) {
    return IsGuestRange(reinterpret_cast<VAddr>(pointer), size);
}

// True when `count` records of T at `pointer` are guest memory; false for null.
template <typename T>
bool IsGuestRecord(const T* pointer, u64 count = 1) {
    return pointer != nullptr && count <= ~u64{0} / sizeof(T) &&
           IsGuestRange(reinterpret_cast<VAddr>(pointer), sizeof(T) * count);
}

} // namespace Core
