#pragma once
#include <cstddef>
#include <cstdint>

// Start-up problem: prints "PROBE_ERROR: <message> (errno N)" and exits with 1 (atexit handlers run).
[[noreturn]] void fail(const char* message);

// Internal fault that cannot be survived: prints "RUNTIME_ERROR: <reason>" and _exits with 23.
[[noreturn]] void stop(const char* reason);

// Zeroed array of `count` elements (at least one); fails with "allocation failed".
void* checked_calloc(size_t count, size_t size);

// Exit codes of kel-probe.
enum : int {
    EXIT_MAPPED_ONLY = 0,
    EXIT_STARTUP_ERROR = 1,
    EXIT_USAGE = 2,
    EXIT_UNSUPPORTED_IMPORT = 20,
    EXIT_GUEST_FAULT = 21,
    EXIT_ENTRY_RETURNED = 22,
    EXIT_RUNTIME_ERROR = 23,
};
