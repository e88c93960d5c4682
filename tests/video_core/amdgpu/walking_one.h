#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/types.h"

namespace AmdGpu {

template <typename T>
struct FieldSpec {
    std::string name;
    u32 lo;
    u32 hi;
    std::function<u64(const T&)> read;
};

#define FIELD(T, name, lo, hi) FieldSpec<T>{#name, lo, hi, [](const T& d) { return u64(d.name); }}

// Sets each bit of the record alone and checks that exactly the field declared over it sees it, at
// the right weight: a misplaced, mis-sized or overlapping field fails here.
template <typename T>
void WalkingOne(const std::vector<FieldSpec<T>>& fields) {
    for (u32 bit = 0; bit < sizeof(T) * 8; ++bit) {
        u8 bytes[sizeof(T)]{};
        bytes[bit / 8] = static_cast<u8>(1u << (bit % 8));
        T record;
        std::memcpy(&record, bytes, sizeof(T));
        for (const auto& field : fields) {
            const u64 expected = (bit >= field.lo && bit <= field.hi) ? u64{1} << (bit - field.lo) : 0;
            EXPECT_EQ(field.read(record), expected) << field.name << " at bit " << bit;
        }
    }
}

} // namespace AmdGpu
