// The game's threads: host POSIX threads that attach guest TLS before running the game's entry.
// Thread and attribute handles are addresses of the runtime's own records, which are never freed.
// Affinity, policy and priority are recorded and reported back, never applied to the host.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

std::uint64_t thread_resolve(const char* identity);

namespace thread_service {

struct Attribute {
    std::uint64_t stacksize = 0x100000;
    std::uint64_t affinity = 0x7F;
    std::int32_t policy = 1;
    std::int32_t priority = 700;
    std::int32_t inherit = 4;
    std::int32_t detached = 0;
    std::atomic<std::int32_t> active{1};
    void* stackaddr = nullptr;
    Attribute* next = nullptr;
};

using Entry = void* (*)(void*);
using Destructor = void (*)(void*);

struct Thread {
    pthread_t host{};
    std::uint32_t id = 0; // kernel thread id of an adopted thread; 0 for threads created here
    Entry entry = nullptr;
    void* arg = nullptr;
    void* result = nullptr;
    Attribute attr;
    std::atomic<std::int32_t> joined{0};
    std::atomic<std::int32_t> joining{0}; // claimed by the one joiner that may wait for the host thread
    std::atomic<std::int32_t> detached{0};
    char name[64] = {};
    Thread* next = nullptr;
};

constexpr std::int32_t MAX_KEYS = 1024;
constexpr std::uint64_t HOST_STACK_EXTRA = 0x40000;

std::int32_t sched_yield_host();
std::int32_t attr_init(Attribute** attr);
std::int32_t attr_destroy(Attribute** attr);
std::int32_t attr_get(Thread* thread, Attribute** attr);
std::int32_t attr_stack(Attribute** attr, std::uint64_t size);
std::int32_t attr_affinity(Attribute** attr, std::uint64_t mask);
std::int32_t attr_get_affinity(Attribute** attr, std::uint64_t* mask);
std::int32_t attr_inherit(Attribute** attr, std::int32_t value);
std::int32_t attr_policy(Attribute** attr, std::int32_t policy);
std::int32_t attr_priority(Attribute** attr, const std::int32_t* priority);
std::int32_t attr_get_priority(Attribute** attr, std::int32_t* priority);
std::int32_t attr_detach(Attribute** attr, std::int32_t state);
Thread* self();
std::int32_t create(Thread** out, Attribute** attr, Entry entry, void* arg, const char* name);
std::int32_t join(Thread* thread, void** result);
std::int32_t detach(Thread* thread);
[[noreturn]] void exit_thread(void* result);
std::int32_t equal(Thread* a, Thread* b);
std::int32_t yield();
std::int32_t key_create(std::int32_t* key, Destructor destructor);
std::int32_t key_delete(std::int32_t key);
void* get_specific(std::int32_t key);
std::int32_t set_specific(std::int32_t key, const void* value);

} // namespace thread_service
