#pragma once

#include "common/types.h"

namespace VideoCore {

// Bytes a faulting access is taken to touch: 8, or fewer when the 4 KiB page ends sooner.
constexpr u64 FaultLength(VAddr address) {
    const u64 to_page_end = 4096 - (address & 4095);
    return to_page_end < 8 ? to_page_end : 8;
}

// The page manager's guest fault handler: hands write faults to the rasterizer's invalidation
// and read faults to its readback. True when the rasterizer took the fault.
bool GuestFaultSignalHandler(void* context, void* fault_address);

// Registers it with the fault dispatch at the page manager's priority; done once the rasterizer
// exists.
void RegisterGuestFaultHandler();

} // namespace VideoCore
