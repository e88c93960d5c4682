#pragma once
#include <cstdint>

#include "boot_image.h"

// Bytes per trap slot and per data-import page.
constexpr uint64_t TRAP_SLOT_BYTES = 16;
constexpr uint64_t DATA_IMPORT_PAGE_BYTES = 4096;

// A new private anonymous mapping in the low 4 GiB; fails the start-up when there is no room.
uint8_t* low_allocate(uint64_t size, int protection);

// Bytes of the trap-slot mapping and of the data-import pages for `count` imports.
uint64_t mapping_trap_bytes(uint64_t count);
uint64_t mapping_object_bytes(uint64_t count);

// Creates the trap slots (`traps`) and the data-import pages (`objects`) for `import_count` imports.
void mapping_prepare_imports();

// Writes every relocation through the still-writable guest view; version 2 asks the resolvers.
void mapping_apply_relocations(const BootImage* boot);

// Final protections of the image view, its segments and the trap slots.
void mapping_protect(const BootImage* boot);
