#pragma once
#include <cstdint>

#include "boot_image.h"

// Start-up state: written only by main before the game runs, read by the fault report on any thread.
extern uint8_t* image;       // guest base; host and guest addresses coincide
extern uint8_t* traps;       // first trap slot, 16 bytes per import
extern uint8_t* objects;     // first data-import page, 4096 bytes per import
extern uint64_t image_size;
extern uint64_t import_count;
extern ImportName* names;
extern GuestModule modules[BOOT_MAX_MODULES];
extern uint64_t module_count;
extern const char* volatile phase;
extern volatile uint64_t active_module;

constexpr uint64_t NO_ACTIVE_MODULE = ~uint64_t(0);
