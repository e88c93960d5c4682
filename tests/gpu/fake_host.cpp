/*
 * Plays the runtime for the GPU tests: fixed answers for clocks and epoch, and address lookups in
 * one table of guest ranges that a test edits. UseFakeHost empties that table, so a test adds its
 * mappings after calling it.
 */
#include "tests/gpu/fake_host.h"

#include <cerrno>

#include "core/memory.h"

namespace gpu_test {

namespace {

const FakeMapping* Find(uint64_t address) {
    for (const FakeMapping& m : FakeMappings()) {
        // Subtracting instead of adding guest and size cannot overflow near the top of the address
        // space.
        if (address >= m.guest && address - m.guest < m.size) {
            return &m;
        }
    }
    return nullptr;
}

uint8_t* Backing(uint64_t address, uint64_t size) {
    const FakeMapping* m = Find(address);
    // The whole range must lie in one mapping: 4 bytes at offset 0x3FFE of 0x4000 have only 2 left
    // and give null.
    if (m == nullptr || size > m->size - (address - m->guest)) {
        return nullptr;
    }
    return m->host + (address - m->guest);
}

uint64_t Clamp(uint64_t address, uint64_t size) {
    const FakeMapping* m = Find(address);
    if (m == nullptr) {
        return 0;
    }
    const uint64_t left = m->size - (address - m->guest);
    // Shortens where Backing refuses.
    return size < left ? size : left;
}

void Visit(KelMappingVisitor visitor) {
    for (const FakeMapping& m : FakeMappings()) {
        visitor(m.guest, m.size, m.host);
    }
}

int Protect(uint64_t, uint64_t, uint32_t) {
    return 1;
}

uint64_t epoch = 7;
uint64_t Epoch() {
    return epoch;
}
int lock_depth = 0;
uint64_t LockShared() {
    ++lock_depth;
    return epoch;
}
void UnlockShared() {
    --lock_depth;
}
uint64_t Tsc() {
    return 1'600'000'000;
}
uint64_t ProcessTime() {
    return 42;
}
int32_t* Errno() {
    // errno is per thread, so this is the calling thread's own.
    return &errno;
}

} // namespace

std::vector<FakeMapping>& FakeMappings() {
    static std::vector<FakeMapping> mappings;
    return mappings;
}

KelGpuCallbacks FakeCallbacks() {
    KelGpuCallbacks c{};
    c.struct_size = sizeof(KelGpuCallbacks);
    c.sdk_version = 0x4508101;
    c.psf_attributes = 0x20800002;
    c.width = 1280;
    c.height = 720;
    c.serial = "GAME00001";
    c.title = "Emberfall";
    c.user_dir = "/nonexistent";
    c.tsc_frequency = Tsc;
    c.process_time_us = ProcessTime;
    c.errno_location = Errno;
    c.backing = Backing;
    c.clamp = Clamp;
    c.visit_mappings = Visit;
    c.protect = Protect;
    c.image_base = 0x10000000;
    c.mapping_epoch = Epoch;
    c.mapping_lock_shared = LockShared;
    c.mapping_unlock_shared = UnlockShared;
    return c;
}

void UseFakeHost() {
    FakeMappings().clear();
    Core::SetHostCallbacks(FakeCallbacks());
}

} // namespace gpu_test
