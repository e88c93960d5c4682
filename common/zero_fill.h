#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <emmintrin.h>

#include "common/types.h"

namespace Common {

// Zero-fills an object with plain 16-byte vector stores. For records of a few hundred bytes
// cleared on every draw, the string instruction the compiler makes of a memset costs more to start
// than the fill itself.
template <typename T>
[[gnu::always_inline]] inline void ZeroFill(T& object) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % 8 == 0);
    u8* const bytes = reinterpret_cast<u8*>(&object);
    [&]<size_t... I>(std::index_sequence<I...>) {
        (_mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + I * 16), _mm_setzero_si128()), ...);
    }(std::make_index_sequence<sizeof(T) / 16>{});
    if constexpr (sizeof(T) % 16 != 0) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + sizeof(T) - 8), _mm_setzero_si128());
    }
}

} // namespace Common
