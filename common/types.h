#pragma once

#include <cstddef>
#include <cstdint>

// Fixed-width names used throughout the GPU library.
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;
using f32 = float;
using f64 = double;

// A 64-bit address in the game's address space.
using VAddr = std::uint64_t;
// A host pointer-sized address.
using HAddr = std::uintptr_t;

static_assert(sizeof(f32) == 4 && sizeof(f64) == 8);
