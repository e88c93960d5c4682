#pragma once
// A stand-in for the runtime's host services over real mappings of this test process: each
// mapping is a guest range whose bytes live at a host address, which may be another view of the
// same memory.
#include <cstdint>
#include <vector>

#include "kel_gpu.h"

namespace gpu_test {

struct FakeMapping {
    uint64_t guest;
    uint64_t size;
    uint8_t* host;
};

// The mappings the fake runtime reports; tests fill it before using the bridge.
std::vector<FakeMapping>& FakeMappings();

// A complete record whose services answer from FakeMappings().
KelGpuCallbacks FakeCallbacks();

// Installs FakeCallbacks() as the library's host record and clears the mappings.
void UseFakeHost();

} // namespace gpu_test
