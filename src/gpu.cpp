#include "gpu.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

using ResolveEntry = uint64_t (*)(const char*);
using FaultEntry = int (*)(void*, uint64_t);

ResolveEntry bound_resolve;
FaultEntry bound_fault;

} // namespace

int gpu_start(uint32_t, uint64_t) {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
        return -1;
    }
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    const char library_name[] = "/libkel-gpu.so";
    if (slash == nullptr || size_t(slash - path) + sizeof(library_name) > sizeof(path)) {
        return -1;
    }
    std::memcpy(slash, library_name, sizeof(library_name));
    void* library = dlopen(path, RTLD_NOW);
    if (library == nullptr) {
        std::fprintf(stderr, "GPU library load failed: %s\n", dlerror());
        return -1;
    }
    // Binding the entry points and handing over the host-service record come with the GPU
    // library itself; until then a loaded library is not started.
    return -1;
}

uint64_t gpu_resolve(const char* identity) {
    return bound_resolve != nullptr ? bound_resolve(identity) : 0;
}

int gpu_handle_fault(void* context, uint64_t address) {
    return bound_fault != nullptr ? bound_fault(context, address) : 0;
}
