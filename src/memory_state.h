#pragma once
#include <cstdint>

// Registry state shared by the memory files; nothing outside memory_*.cpp touches it.
extern uint8_t* memory_image_base;
extern uint8_t* memory_image_shadow;
extern uint64_t memory_image_length;
