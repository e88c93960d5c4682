// Preloaded into kel-probe by the presentation probe test: the host that wants a screenshot. Once
// the GPU library is loaded, it asks for one game-only screenshot through the library's exported
// entry point, which the next flip then takes.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

namespace {

using RequestScreenshot = void (*)(unsigned int);

void* Request(void*) {
    // Up to 60 s for the library to appear.
    for (int i = 0; i < 6000; ++i) {
        if (void* library = dlopen("libkel-gpu.so", RTLD_NOW | RTLD_NOLOAD)) {
            const auto request = reinterpret_cast<RequestScreenshot>(
                dlsym(library, "_ZN9VideoCore17RequestScreenshotENS_17ScreenshotRequestE"));
            if (request != nullptr) {
                request(1); // GameOnly
            }
            dlclose(library);
            return nullptr;
        }
        const timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}

__attribute__((constructor)) void Start() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Request, nullptr) == 0) {
        pthread_detach(thread);
    }
}

} // namespace
