#pragma once
#include <cstdint>

// Loads the GPU library beside this program and starts it; 0 on success, -1 on any failure.
int gpu_start(uint32_t sdk_version, uint64_t guest_base);

// Forwarders to the GPU library; neutral answers (0) while its entry points are not bound.
uint64_t gpu_resolve(const char* identity);
int gpu_handle_fault(void* context, uint64_t address);
