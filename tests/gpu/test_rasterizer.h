#pragma once
// The rasterizer as the bridge and fault path see it: it records every memory call and keeps the
// mapped ranges. Invalidation and readback of a mapped range make its pages accessible again, as
// the page manager does when it drops its protection.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"

namespace gpu_test {

struct MemoryCall {
    std::string op;
    u64 address;
    u64 size;
    u64 fault_ip;
    bool operator==(const MemoryCall&) const = default;
};

struct RasterizerLog {
    std::mutex mutex;
    std::vector<MemoryCall> calls;
    // Ranges that InvalidateMemory/ReadMemory unprotect when they take them.
    bool unprotect = true;

    std::vector<MemoryCall> Take() {
        std::scoped_lock lock{mutex};
        return std::exchange(calls, {});
    }
};

RasterizerLog& Log();

} // namespace gpu_test
