#pragma once
#include <cstdint>

// Places the guest image: a shared memory file seen through an always-writable shadow view and
// through the guest view at a fixed low address. Returns the guest base, or null.
uint8_t* memory_allocate_image(uint64_t image_size);
