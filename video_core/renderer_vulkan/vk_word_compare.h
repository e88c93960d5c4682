#pragma once

#include <cstddef>
#include <cstring>

#include "common/types.h"

namespace Vulkan {

// Equality of two runs of `Words` 32-bit words, compared eight bytes at a time in line. For the
// short register and user-data runs every draw compares, where a call to the library's memcmp
// costs more than the comparison.
template <size_t Words>
[[gnu::always_inline]] inline bool SameWords(const u32* a, const u32* b) {
    u64 difference = 0;
    for (size_t i = 0; i + 2 <= Words; i += 2) {
        u64 x;
        u64 y;
        std::memcpy(&x, a + i, sizeof(x));
        std::memcpy(&y, b + i, sizeof(y));
        difference |= x ^ y;
    }
    if constexpr (Words % 2 != 0) {
        difference |= a[Words - 1] ^ b[Words - 1];
    }
    return difference == 0;
}

// Equality of two runs of `count` 32-bit words, for runs whose length is known only at run time
// and mostly short (flat user data, key words): compared in line, without a call.
[[gnu::always_inline]] inline bool SameWordRuns(const u32* a, const u32* b, size_t count) {
    u64 difference = 0;
    size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        u64 x;
        u64 y;
        std::memcpy(&x, a + i, sizeof(x));
        std::memcpy(&y, b + i, sizeof(y));
        difference |= x ^ y;
    }
    if (i < count) {
        difference |= a[i] ^ b[i];
    }
    return difference == 0;
}

// Byte equality of two objects of one trivially copyable type, such as resource descriptors.
template <typename T>
bool SameBytes(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

} // namespace Vulkan
