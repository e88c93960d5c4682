#pragma once
#include <cstdint>

#include "host_lock.h"

// Guest memory registry: every mapping made for the game, the direct-memory allocator, and the
// host services through which the GPU library reaches guest memory.

constexpr uint64_t MEMORY_MAX_MAPPINGS = 4096;
constexpr uint64_t MEMORY_MAX_ALLOCATIONS = 1024;
constexpr uint64_t MEMORY_DIRECT_SIZE = 0x120000000;

// Permission bits of a mapping.
enum : uint32_t { MEMORY_READ = 1, MEMORY_WRITE = 2, MEMORY_EXECUTE = 4 };

// Platform error codes answered to the game.
constexpr int32_t MEMORY_EINVAL = int32_t(0x80020016);
constexpr int32_t MEMORY_EAGAIN = int32_t(0x80020023);
constexpr int32_t MEMORY_ENOMEM = int32_t(0x8002000C);

using MemoryMapHook = void (*)(uint64_t address, uint64_t size, uint8_t* shadow);
using MemoryVisitor = void (*)(uint64_t address, uint64_t size, uint8_t* shadow);

// Places the guest image: a shared memory file seen through an always-writable shadow view and
// through the guest view at a fixed low address. Returns the guest base, or null.
uint8_t* memory_allocate_image(uint64_t image_size);

// Bytes of the shared image file (the image size rounded up to 64 KiB).
uint64_t memory_image_view_size();

void memory_register_image(uint64_t offset, uint64_t size, uint64_t segment_flags);
uint8_t* memory_backing(uint64_t address, uint64_t size);
uint64_t memory_clamp(uint64_t address, uint64_t size);
void memory_visit(MemoryVisitor visitor);
int memory_gpu_protect(uint64_t address, uint64_t size, uint32_t permissions);
uint64_t memory_mapping_epoch();
uint64_t memory_mapping_lock_shared();
void memory_mapping_unlock_shared();
void memory_set_map_hook(MemoryMapHook hook);

// True when [pointer, pointer + size) is memory the game can read (or, with `write`, write): a
// registered mapping with that permission, the calling thread's stack, or another host mapping that
// allows it. Null and wrapping ranges are refused; a check never faults.
bool memory_guest_access(const void* pointer, uint64_t size, bool write);

// Copies the game's NUL-terminated text into `out`, checking each page before reading it. Answers
// its length; `out_size` when no terminator came within `out_size` bytes (`out` then holds the cut
// text, terminated); -1 when the text is not readable (null included).
int64_t memory_guest_string(const char* text, char* out, uint64_t out_size);

uint64_t memory_direct_size();
int32_t memory_allocate_direct(int64_t search_start, int64_t search_end, uint64_t length, uint64_t alignment,
                               int32_t memory_type, int64_t* physical_out);
int32_t memory_map_direct(void** address, uint64_t length, int32_t protection, int32_t flags, int64_t physical,
                          uint64_t alignment);
