// Checks of the game's pointers to records and arrays before a service touches them.
#pragma once

#include <cstdint>

#include "memory.h"

// True when `count` records of T at `pointer` are memory the game can read (write).
template <typename T>
bool guest_readable(const T* pointer, std::uint64_t count = 1) {
    return count <= UINT64_MAX / sizeof(T) && memory_guest_access(pointer, sizeof(T) * count, false);
}

template <typename T>
bool guest_writable(T* pointer, std::uint64_t count = 1) {
    return count <= UINT64_MAX / sizeof(T) && memory_guest_access(pointer, sizeof(T) * count, true);
}
