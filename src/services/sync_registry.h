// Registry of the synchronisation objects handed to the game, and the pieces the mutex, condition
// variable and read-write lock files share.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "services/sync.h"

namespace sync_service {

// Tags: four ASCII letters read as a little-endian word.
enum Kind : std::uint32_t {
    kAttrKind = 0x52545441,   // "ATTR"
    kMutexKind = 0x5854554D,  // "MUTX"
    kCondKind = 0x444E4F43,   // "COND"
    kRwlockKind = 0x4B4C5752, // "RWLK"
};

struct Attr {
    std::uint32_t kind = kAttrKind;
    std::int32_t type = kErrorCheck;
    std::int32_t protocol = 0;
    std::atomic<std::int32_t> active{1};
};

struct Mutex {
    std::uint32_t kind = kMutexKind;
    std::atomic<std::uint32_t> word{0}; // 0 free, 1 locked, 2 locked with sleepers
    std::atomic<std::uint32_t> owner{0};
    std::atomic<std::uint32_t> waiters{0};
    std::uint32_t depth = 0; // written only by the holder
    std::int32_t type = kErrorCheck;
    std::atomic<std::int32_t> active{1};
};

// Objects are never freed, so every address ever registered stays safe to read.
std::mutex& registry();
void registry_insert(const void* object); // with registry() held
bool registry_contains(const void* object);

// Registers a new object and stores its address in the game's variable; with registry() held, so
// that a racing first use of the same variable finds the object instead of making another.
void registry_publish(Handle* slot, const void* object);

// The object the game's variable names, when it is registered, carries the tag and is active.
void* known(const void* object, Kind kind);

// The game's variable, read and written atomically: threads may race on first use.
std::uintptr_t load_slot(Handle* slot);
void store_slot(Handle* slot, std::uintptr_t value);

// The calling thread's kernel thread id, fetched once per thread.
std::uint32_t current_tid();

// Mutex lookup shared with the condition variables: a variable holding 0 or 1 becomes a new
// mutex (type 1 or 4). Null when the variable names no valid mutex or memory ran out.
Mutex* find_mutex(Handle* slot);

// Takes the word the slow way (after a failed fast attempt) and makes the caller the owner.
void mutex_take(Mutex* mutex);
// Releases the word completely, whatever the depth.
void mutex_release(Mutex* mutex);

} // namespace sync_service
