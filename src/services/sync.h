// The game's libkernel mutexes, mutex attributes, condition variables and read-write locks. The
// game keeps each object as one pointer-sized variable of its own; the runtime stores there the
// address of an object it allocated and checks every such address against a registry before use.
// The POSIX-named functions answer FreeBSD errno values, the scePthread ones kernel error codes.
#pragma once

#include <cstdint>

std::uint64_t sync_resolve(const char* identity);

namespace sync_service {

// Mutex types.
enum : std::int32_t { kErrorCheck = 1, kRecursive = 2, kNormal = 3, kAdaptive = 4 };

using Handle = void*; // the game's variable holds an object address, or 0, 1 or 2

std::int32_t attr_init(Handle* attr);
std::int32_t attr_type(Handle* attr, std::int32_t type);
std::int32_t attr_protocol(Handle* attr, std::int32_t protocol);
std::int32_t attr_destroy(Handle* attr);
std::int32_t mutex_init(Handle* mutex, Handle* attr);
std::int32_t mutex_lock(Handle* mutex);
std::int32_t mutex_try(Handle* mutex);
std::int32_t mutex_unlock(Handle* mutex);
std::int32_t mutex_destroy(Handle* mutex);

std::int32_t orb_attr_init(Handle* attr);
std::int32_t orb_attr_type(Handle* attr, std::int32_t type);
std::int32_t orb_attr_protocol(Handle* attr, std::int32_t protocol);
std::int32_t orb_attr_destroy(Handle* attr);
std::int32_t orb_mutex_init(Handle* mutex, Handle* attr, const char* name);
std::int32_t orb_mutex_lock(Handle* mutex);
std::int32_t orb_mutex_try(Handle* mutex);
std::int32_t orb_mutex_unlock(Handle* mutex);
std::int32_t orb_mutex_destroy(Handle* mutex);

std::int32_t orb_cond_init(Handle* cond, const void* attr, const char* name);
std::int32_t orb_cond_wait(Handle* cond, Handle* mutex);
std::int32_t orb_cond_timedwait(Handle* cond, Handle* mutex, std::uint32_t microseconds);
std::int32_t orb_cond_signal(Handle* cond);
std::int32_t orb_cond_broadcast(Handle* cond);
std::int32_t orb_cond_destroy(Handle* cond);

std::int32_t rw_init(Handle* rwlock, const void* attr, const char* name);
std::int32_t rw_read(Handle* rwlock);
std::int32_t rw_write(Handle* rwlock);
std::int32_t rw_try_read(Handle* rwlock);
std::int32_t rw_try_write(Handle* rwlock);
std::int32_t rw_unlock(Handle* rwlock);
std::int32_t rw_destroy(Handle* rwlock);

} // namespace sync_service
