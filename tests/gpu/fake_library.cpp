// A stand-in GPU library for testing kel-probe's side of the binding: it prints the record it is
// given and the mappings it can enumerate, and serves nothing. Built once with and once without
// kel_gpu_map.
#include <cstdio>

#include "kel_gpu.h"

namespace {
void PrintMapping(uint64_t address, uint64_t size, uint8_t* shadow) {
    std::printf("FAKE_GPU mapping size=%llu shadow=%d\n", (unsigned long long)size, shadow != nullptr);
    (void)address;
}
} // namespace

extern "C" {

__attribute__((visibility("default"))) int kel_gpu_initialize(const KelGpuCallbacks* c) {
    std::printf("FAKE_GPU record size=%u psf=0x%x window=%ux%u serial=%s title=%s user_dir=%d "
                "base_matches=%d tsc=%d\n",
                c->struct_size, c->psf_attributes, c->width, c->height, c->serial, c->title,
                c->user_dir != nullptr && c->user_dir[0] == '/',
                c->backing(c->image_base, 1) != nullptr, c->tsc_frequency() > 0);
    c->visit_mappings(PrintMapping);
    return 0;
}

__attribute__((visibility("default"))) uint64_t kel_gpu_resolve(const char*) {
    return 0;
}

__attribute__((visibility("default"))) int kel_gpu_fault(void*, uint64_t) {
    return 0;
}

#ifdef FAKE_GPU_WITH_MAP
__attribute__((visibility("default"))) void kel_gpu_map(uint64_t, uint64_t size, uint8_t*) {
    std::printf("FAKE_GPU map size=%llu\n", (unsigned long long)size);
}
#endif
}
