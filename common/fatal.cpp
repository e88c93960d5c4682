#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include <execinfo.h>
#include <unistd.h>

#include "common/fatal.h"

namespace kel {

thread_local bool assert_throws = false;
u64 recipe_hash = 0;

namespace {

constexpr int MaxTraceFrames = 48;

// Formatted by hand and written with one write(2): the abort handler calls this from inside the
// signal, where stdio and the allocator may be held by the thread that aborted.
void PrintRecipeLine(const char* what) {
    const u64 hash = recipe_hash;
    if (hash == 0) {
        return;
    }
    char line[160];
    std::size_t length = 0;
    const auto add = [&](const char* text) {
        for (; *text != '\0' && length < sizeof(line) - 1; ++text) {
            line[length++] = *text;
        }
    };
    add("GPU ");
    add(what);
    add(" while regenerating recipe stage ");
    char digits[17];
    int count = 0;
    for (u64 rest = hash; rest != 0; rest >>= 4) {
        digits[count++] = "0123456789abcdef"[rest & 0xf];
    }
    while (count > 0 && length < sizeof(line) - 1) {
        line[length++] = digits[--count];
    }
    line[length++] = '\n';
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, length);
}

[[noreturn]] void OnTerminate() {
    std::fflush(stderr);
    FatalTrace("terminate");
    std::abort();
}

void OnAbortSignal(int) {
    // Returning lets the abort proceed with its default action.
    FatalTrace("abort");
}

} // namespace

void NoteRecipe(const char* what) {
    // Whatever standard error still buffers comes before the line.
    std::fflush(stderr);
    PrintRecipeLine(what);
}

// Also called inside the abort signal: nothing here goes through stdio or the allocator.
void FatalTrace(const char* what) {
    PrintRecipeLine(what);
    void* frames[MaxTraceFrames];
    const int count = backtrace(frames, MaxTraceFrames);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

void InstallFatalHooks() {
    // The first backtrace() loads the unwinder library, which allocates; doing it here leaves the
    // handler's own call with nothing to load.
    void* frame[1];
    backtrace(frame, 1);
    std::set_terminate(OnTerminate);
    struct sigaction action{};
    action.sa_handler = OnAbortSignal;
    sigemptyset(&action.sa_mask);
    // One-shot: abort() re-raises after a returning handler, which must then take the default path.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGABRT, &action, nullptr);
}

} // namespace kel

void assert_fail_impl() {
    if (kel::assert_throws) {
        throw std::runtime_error("assertion");
    }
    kel::NoteRecipe("assertion");
    std::fflush(stderr);
    std::abort();
}

void unreachable_impl() {
    if (kel::assert_throws) {
        throw std::runtime_error("unreachable");
    }
    kel::NoteRecipe("unreachable");
    std::fputs("GPU reached unreachable code\n", stderr);
    std::fflush(stderr);
    std::abort();
}

void assert_fail_debug_msg(const char* msg) {
    if (kel::assert_throws) {
        throw std::runtime_error(msg);
    }
    std::fprintf(stderr, "GPU assertion: %s\n", msg);
    std::fflush(stderr);
    std::abort();
}
