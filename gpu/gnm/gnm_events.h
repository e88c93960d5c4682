#pragma once

#include "common/types.h"

namespace Libraries::Kernel {
struct OrbisKernelEvent;
}

// GPU interrupts delivered as events of the game's kernel queues.
namespace Libraries::GnmDriver {

s32 sceGnmAddEqEvent(s64 eq, u64 id, void* udata);
s32 sceGnmDeleteEqEvent(s64 eq, u64 id);
u32 sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* ev);

} // namespace Libraries::GnmDriver
