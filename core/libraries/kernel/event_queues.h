/*
 * Declares the guest's event queue calls in two families: sceKernel functions that return the
 * error codes below, and posix_ functions that return -1 and store an errno. A queue is created
 * first, and its handle is then passed to the add, trigger, wait and delete calls.
 */
#pragma once

#include <cstddef>

#include "common/types.h"
#include "core/libraries/kernel/equeue.h"

namespace Libraries::Kernel {

// The low bits hold the errno number, so ENOMEM is 0x8002000C for errno 12. posix_kevent stores
// the bare number for the same failures.
constexpr s32 ORBIS_KERNEL_ERROR_ENOENT = static_cast<s32>(0x80020002);
constexpr s32 ORBIS_KERNEL_ERROR_EBADF = static_cast<s32>(0x80020009);
constexpr s32 ORBIS_KERNEL_ERROR_ENOMEM = static_cast<s32>(0x8002000C);
constexpr s32 ORBIS_KERNEL_ERROR_EFAULT = static_cast<s32>(0x8002000E);
constexpr s32 ORBIS_KERNEL_ERROR_EINVAL = static_cast<s32>(0x80020016);
constexpr s32 ORBIS_KERNEL_ERROR_ETIMEDOUT = static_cast<s32>(0x8002003C);
constexpr s32 ORBIS_KERNEL_ERROR_ENAMETOOLONG = static_cast<s32>(0x8002003F);

// Where the posix_ functions store the guest errno; set from the runtime's host record.
using ErrnoLocation = s32* (*)();
// With no location set, or one that returns null, errno values are dropped.
void SetErrnoLocation(ErrnoLocation location);

s32 sceKernelCreateEqueue(s64* eq, const char* name);
s32 sceKernelDeleteEqueue(s64 eq);
// `out` may be null; `ev` needs room for `num` events.
s32 sceKernelWaitEqueue(s64 eq, OrbisKernelEvent* ev, int num, int* out, u32* timeout_us);
u64 sceKernelGetEventId(const OrbisKernelEvent* ev);
int sceKernelGetEventFilter(const OrbisKernelEvent* ev);
u64 sceKernelGetEventData(const OrbisKernelEvent* ev);
void* sceKernelGetEventUserData(const OrbisKernelEvent* ev);

s32 sceKernelAddUserEvent(s64 eq, int id);
s32 sceKernelAddUserEventEdge(s64 eq, int id);
s32 sceKernelTriggerUserEvent(s64 eq, int id, void* udata);
s32 sceKernelDeleteUserEvent(s64 eq, int id);

s32 sceKernelAddTimerEvent(s64 eq, int id, u32 usec, void* udata);
s32 sceKernelDeleteTimerEvent(s64 eq, int id);
s32 sceKernelAddHRTimerEvent(s64 eq, int id, OrbisKernelTimespec* ts, void* udata);
s32 sceKernelDeleteHRTimerEvent(s64 eq, int id);

int posix_kqueue();
int posix_kevent(int handle, const OrbisKernelEvent* changelist, std::size_t nchanges,
                 OrbisKernelEvent* eventlist, std::size_t nevents,
                 const OrbisKernelTimespec* timeout);

} // namespace Libraries::Kernel
