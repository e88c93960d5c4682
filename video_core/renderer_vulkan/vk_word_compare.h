#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include <emmintrin.h>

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
        u32 x;
        u32 y;
        std::memcpy(&x, a + Words - 1, sizeof(x));
        std::memcpy(&y, b + Words - 1, sizeof(y));
        difference |= x ^ y;
    }
    return difference == 0;
}

// Whether a difference of 16-byte pieces, folded into one (WordsDifference), is zero in every byte.
[[gnu::always_inline]] inline bool NoDifference(__m128i difference) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(difference, _mm_setzero_si128())) == 0xFFFF;
}

// The bits in which two runs of `Words` 32-bit words differ, 16 bytes at a time and folded into
// one piece: for a compare that joins other pieces to it before its one test.
template <size_t Words>
[[gnu::always_inline]] inline __m128i WordsDifference(const u32* a, const u32* b) {
    static_assert(Words % 4 == 0 && Words != 0);
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return (_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + I * 4)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + I * 4))) |
                ...);
    }(std::make_index_sequence<Words / 4>{});
}

// Equality of two runs of `count` 32-bit words, for runs whose length is known only at run time
// and mostly a few dozen words at most (flat user data): compared in line, 16 bytes at a time,
// the last piece overlapping the one before.
[[gnu::always_inline]] inline bool SameWordRuns(const u32* a, const u32* b, size_t count) {
    if (count < 4) {
        u32 difference = 0;
        for (size_t i = 0; i < count; ++i) {
            difference |= a[i] ^ b[i];
        }
        return difference == 0;
    }
    const auto piece = [&](size_t word) {
        return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + word)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + word)));
    };
    __m128i difference = piece(count - 4);
    for (size_t i = 0; i + 4 <= count; i += 4) {
        difference = _mm_or_si128(difference, piece(i));
    }
    return NoDifference(difference);
}

// Byte equality of two objects of one trivially copyable type, such as resource descriptors.
// Those are a few words each and compared several times per draw, so a size of whole words is
// compared in line rather than by a call to the library's memcmp.
template <typename T>
[[gnu::always_inline]] inline bool SameBytes(const T& a, const T& b) {
    static_assert(std::is_trivially_copyable_v<T>);
    if constexpr (sizeof(T) % sizeof(u32) == 0) {
        return SameWords<sizeof(T) / sizeof(u32)>(reinterpret_cast<const u32*>(&a),
                                                  reinterpret_cast<const u32*>(&b));
    } else {
        return std::memcmp(&a, &b, sizeof(T)) == 0;
    }
}

} // namespace Vulkan
