#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "tests/video_core/buffer_cache/unsafe_call_probe.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
}

namespace coherence_test {
namespace {

// Plain and zero-initialised: read from inside malloc, where no thread-local constructor may run.
thread_local bool t_watching = false;
std::atomic<u64> g_unsafe_calls{0};

void Note() {
    if (t_watching) {
        g_unsafe_calls.fetch_add(1, std::memory_order_relaxed);
    }
}

using MutexCall = int (*)(pthread_mutex_t*);

// The C library's own function; looked up on first use, as a lock may come before any
// constructor of this file has run.
MutexCall Real(std::atomic<MutexCall>& cached, const char* name) {
    MutexCall call = cached.load(std::memory_order_acquire);
    if (call == nullptr) {
        call = reinterpret_cast<MutexCall>(dlsym(RTLD_NEXT, name));
        cached.store(call, std::memory_order_release);
    }
    return call;
}

std::atomic<MutexCall> g_real_lock{nullptr};
std::atomic<MutexCall> g_real_trylock{nullptr};

} // namespace

UnsafeCallWatch::UnsafeCallWatch() {
    t_watching = true;
}

UnsafeCallWatch::~UnsafeCallWatch() {
    t_watching = false;
}

u64 UnsafeCalls() {
    return g_unsafe_calls.load(std::memory_order_relaxed);
}

} // namespace coherence_test

extern "C" {

void* malloc(size_t size) {
    coherence_test::Note();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    coherence_test::Note();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    coherence_test::Note();
    return __libc_realloc(pointer, size);
}

void free(void* pointer) {
    coherence_test::Note();
    __libc_free(pointer);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
    coherence_test::Note();
    return coherence_test::Real(coherence_test::g_real_lock, "pthread_mutex_lock")(mutex);
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    coherence_test::Note();
    return coherence_test::Real(coherence_test::g_real_trylock, "pthread_mutex_trylock")(mutex);
}

} // extern "C"
