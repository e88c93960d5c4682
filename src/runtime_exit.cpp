/*
 * Ends the process on start-up and internal faults, and treats a failed allocation as a start-up
 * failure.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "runtime.h"

void fail(const char* message) {
    // Saved first, because the print below may itself change errno.
    const int error = errno;
    std::fprintf(stderr, "PROBE_ERROR: %s (errno %d)\n", message, error);
    std::exit(EXIT_STARTUP_ERROR);
}

void stop(const char* reason) {
    std::fprintf(stderr, "RUNTIME_ERROR: %s\n", reason);
    std::fflush(stderr);
    _exit(EXIT_RUNTIME_ERROR);
}

void* checked_calloc(size_t count, size_t size) {
    // A zero-sized calloc may return null, which would look like a failure here.
    void* memory = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    if (memory == nullptr) {
        fail("allocation failed");
    }
    return memory;
}
