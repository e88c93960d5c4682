#pragma once
#include <atomic>
#include <cstdint>

#include "host_lock.h"
#include "memory.h"

// Registry state shared by the memory files; nothing outside memory_*.cpp touches it.
struct Mapping {
    uint64_t address;
    uint64_t size;
    uint8_t* shadow;
    uint32_t permissions;
};

extern uint8_t* memory_image_base;
extern uint8_t* memory_image_shadow;
extern uint64_t memory_image_length;

extern HostLock memory_lock;
extern Mapping mappings[MEMORY_MAX_MAPPINGS];
// Read without the lock only to notice that a per-thread index is stale.
extern std::atomic<uint64_t> mapping_count;
// Bumped under the writer lock; read without it by anyone who only needs to see that it moved.
extern std::atomic<uint64_t> mapping_epoch;
extern MemoryMapHook map_hook;

// Appends one mapping; the caller holds the writer lock. A full table ends the process.
void memory_append_locked(uint64_t address, uint64_t size, uint8_t* shadow, uint32_t permissions);

// A shared-memory file of `length` bytes with one read-write view of it in `*view`. Answers the
// file descriptor, or -1 with nothing left open.
int memory_shared_file(const char* name, uint64_t length, void** view);
