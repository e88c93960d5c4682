#pragma once

// Guest memory for shader tests that read fetch shaders and descriptor tables through the user
// data: one block below 2^40, announced to the memory manager as the runtime announces its
// mappings, handed out in 256-byte steps and never given back.
#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

#include <sys/mman.h>

#include "common/singleton.h"
#include "common/types.h"
#include "core/memory.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace KelTest {

inline constexpr size_t GuestSize = 1 << 20;

inline u8* GuestBase() {
    static u8* const base = [] {
        void* at = mmap(nullptr, GuestSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (at == MAP_FAILED) {
            return static_cast<u8*>(nullptr);
        }
        KelTest::HostMappings::Get().Record(
            reinterpret_cast<u64>(at), GuestSize, static_cast<u8*>(at));
        return static_cast<u8*>(at);
    }();
    return base;
}

// `count` zeroed words of guest memory.
inline u32* GuestWords(size_t count) {
    static size_t used = 0;
    const size_t bytes = (count * 4 + 255) / 256 * 256;
    if (GuestBase() == nullptr || used + bytes > GuestSize) {
        throw std::runtime_error("no guest memory left");
    }
    u32* words = reinterpret_cast<u32*>(GuestBase() + used);
    used += bytes;
    return words;
}

inline u32* GuestCopy(const std::vector<u32>& code) {
    u32* words = GuestWords(code.size());
    std::copy(code.begin(), code.end(), words);
    return words;
}

// Puts a 64-bit guest address into the user-data pair at `reg`.
inline void PutPointer(std::span<u32> user_data, u32 reg, u64 address) {
    user_data[reg] = static_cast<u32>(address);
    user_data[reg + 1] = static_cast<u32>(address >> 32);
}

} // namespace KelTest
