#include "memory.h"
#include "memory_state.h"

uint8_t* memory_image_base;
uint8_t* memory_image_shadow;
uint64_t memory_image_length;
