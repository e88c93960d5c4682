#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <sys/mman.h>

#include "common/singleton.h"
#include "common/types.h"
#include "core/memory.h"
#include "video_core/amdgpu/registers.h"
#include "tests/tools/host_mappings/host_mappings.h"
#include "tools/gcn/guest_arrays.h"

namespace Vulkan::Test {

// Guest memory below 2^40, where guest descriptors can address it: one arena mapped in the low
// 2 GiB (where no sanitizer keeps its own memory) and announced to the memory manager, handed
// out in 256-byte aligned blocks that are never given back.
inline u8* GuestArena(size_t bytes) {
    static constexpr size_t ArenaSize = 64ULL << 20;
    static u8* const base = [] {
        for (uintptr_t hint = 0x1000'0000; hint + ArenaSize <= 0x8000'0000; hint += ArenaSize) {
            void* at = mmap(reinterpret_cast<void*>(hint), ArenaSize, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (at != MAP_FAILED) {
                // Announced as the runtime announces its mappings: shader translation reads
                // fetch shaders and descriptor tables only where the memory manager finds them.
                KelTest::HostMappings::Get().Record(
                    reinterpret_cast<u64>(at), ArenaSize, static_cast<u8*>(at));
                return static_cast<u8*>(at);
            }
        }
        return static_cast<u8*>(nullptr);
    }();
    static size_t used = 0;
    const size_t size = (bytes + 255) / 256 * 256;
    if (base == nullptr || used + size > ArenaSize) {
        throw std::runtime_error("no guest memory left");
    }
    u8* block = base + used;
    used += size;
    std::memset(block, 0, size);
    return block;
}

struct GuestBlock {
    explicit GuestBlock(size_t bytes) : data{GuestArena(bytes)} {}
    template <typename T = u32>
    T* As() {
        return reinterpret_cast<T*>(data);
    }
    VAddr Address() const {
        return reinterpret_cast<VAddr>(data);
    }
    u8* data;
};

// A shader as the guest loads it: its code followed by the binary-info trailer.
inline std::unique_ptr<GuestBlock> LoadShader(const std::vector<u32>& code, u64 hash) {
    const std::vector<u32> words = KelTest::Gcn::WithTrailer(code, hash);
    auto block = std::make_unique<GuestBlock>(words.size() * 4);
    std::memcpy(block->data, words.data(), words.size() * 4);
    return block;
}

} // namespace Vulkan::Test
