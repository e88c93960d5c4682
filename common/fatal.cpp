#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include <execinfo.h>

#include "common/fatal.h"

namespace kel {

thread_local bool assert_throws = false;
u64 recipe_hash = 0;

namespace {

constexpr int MaxTraceFrames = 48;

void PrintRecipeLine(const char* what) {
    const u64 hash = recipe_hash;
    if (hash != 0) {
        std::fprintf(stderr, "GPU %s while regenerating recipe stage %llx\n", what,
                     static_cast<unsigned long long>(hash));
    }
}

[[noreturn]] void OnTerminate() {
    FatalTrace("terminate");
    std::abort();
}

void OnAbortSignal(int) {
    // Returning lets the abort proceed with its default action.
    FatalTrace("abort");
}

} // namespace

void NoteRecipe(const char* what) {
    PrintRecipeLine(what);
    std::fflush(stderr);
}

void FatalTrace(const char* what) {
    NoteRecipe(what);
    void* frames[MaxTraceFrames];
    const int count = backtrace(frames, MaxTraceFrames);
    backtrace_symbols_fd(frames, count, 2);
    std::fflush(stderr);
}

void InstallFatalHooks() {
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
