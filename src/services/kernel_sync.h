// The game's libkernel event flags and counting semaphores: one table of kernel objects with
// small integer handles that are never reused.
#pragma once

#include <cstdint>

std::uint64_t kernel_sync_resolve(const char* identity);

namespace kernel_sync {

// Event-flag wait modes and creation attributes.
enum : std::uint32_t {
    kWaitAnd = 0x01,
    kWaitOr = 0x02,
    kClearAll = 0x10,
    kClearWaited = 0x20,
};

std::int32_t event_create(std::uint64_t* handle, const char* name, std::uint32_t attributes,
                          std::uint64_t pattern, const void* options);
std::int32_t event_wait(std::uint64_t handle, std::uint64_t pattern, std::uint32_t mode,
                        std::uint64_t* result, std::uint32_t* timeout);
std::int32_t event_set(std::uint64_t handle, std::uint64_t pattern);
std::int32_t event_destroy(std::uint64_t handle);

std::int32_t sema_create(std::int32_t* handle, const char* name, std::uint32_t attributes,
                         std::int32_t initial, std::int32_t maximum, const void* options);
std::int32_t sema_wait(std::int32_t handle, std::int32_t count, std::uint32_t* timeout);
std::int32_t sema_signal(std::int32_t handle, std::int32_t count);
std::int32_t sema_destroy(std::int32_t handle);

} // namespace kernel_sync
