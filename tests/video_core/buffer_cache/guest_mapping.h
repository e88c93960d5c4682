#pragma once
// One memfd mapped twice: the guest view at a fixed guest address, whose
// protection the page manager changes through the runtime's protect callback
// (mprotect here), and a backing alias that is always writable. A real SIGSEGV
// handler passes faults to the signal dispatch.
#include <mutex>
#include <vector>

#include "common/types.h"

namespace coherence_test {

// In the low 2 GiB, where no sanitizer keeps its own memory, right above the unified heap's
// window; aligned to the test device's largest arena page (1 GiB), as the cases over page
// boundaries expect.
constexpr VAddr kGuestBase = 0x4000'0000;
constexpr u64 kGuestSize = 48ull << 20;
constexpr u64 kPage = 4096;

struct ProtectCall {
    VAddr address;
    u64 size;
    u32 perms;
    bool operator==(const ProtectCall&) const = default;
};

// Live mappings must not overlap; each answers the protect callback for its range. Throws when
// the range cannot be mapped.
struct GuestMapping {
    explicit GuestMapping(VAddr base = kGuestBase, u64 size = kGuestSize);
    ~GuestMapping();
    GuestMapping(const GuestMapping&) = delete;
    GuestMapping& operator=(const GuestMapping&) = delete;

    VAddr base;
    u64 size;
    u8* guest = nullptr;
    u8* alias = nullptr;
    int fd = -1;

    std::mutex mutex;
    std::vector<ProtectCall> protects;

    std::vector<ProtectCall> TakeProtects();

    static std::mutex live_mutex;
    static std::vector<GuestMapping*> live;

private:
    // Unmaps and closes what was made.
    void Release();
};

// Runs `store` on the guest view; false when the store faulted and no handler
// claimed it.
bool GuardedStore(volatile u8* address, u8 value);
bool GuardedLoad(volatile const u8* address, u8& value);

} // namespace coherence_test
