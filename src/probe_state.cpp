/*
 * Defines the start-up variables; those without an initializer start as zero or null.
 */
#include "probe_state.h"

uint8_t* image;
uint8_t* traps;
uint8_t* objects;
uint64_t image_size;
uint64_t import_count;
ImportName* names;
GuestModule modules[BOOT_MAX_MODULES];
uint64_t module_count;
const char* volatile phase = "mapping";
volatile uint64_t active_module = NO_ACTIVE_MODULE;
