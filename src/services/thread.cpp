/*
 * Runs the game's threads on host POSIX threads and serves the calls that create, configure, join
 * and detach them, along with thread-specific keys. Attributes and threads live in linked lists
 * and their addresses serve as handles, so a handle is checked by searching its list. create links
 * a record and launches start, which attaches guest TLS, calls the entry, runs the key destructors
 * and detaches; the result travels to join through the record. One reader-writer lock, registry,
 * guards both lists and the key table, and a thread does not hold it while it calls game code.
 */
#include "services/thread.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "guest_tls.h"
#include "host_lock.h"
#include "resolve.h"
#include "runtime.h"
#include "services/identity.h"
#include "services/kernel_errors.h"

namespace thread_service {

namespace {

using namespace kernel_error;

// One slot of the key table; the game's key number is the slot's index. A deleted key keeps its
// slot with active cleared, so an old number can't come to mean a newer key.
struct Key {
    pthread_key_t host;
    Destructor destructor;
    bool active;
};

// Guards attrs, threads, keys and key_count. The fields inside a record are outside its protection
// once the lookup has returned, which is why the state flags there are atomic.
HostLock registry;
Attribute* attrs;
Thread* threads;
Key keys[MAX_KEYS];
// Only grows, so it counts keys ever created, deleted ones included, and creation fails once it
// reaches MAX_KEYS.
std::int32_t key_count;

// Record of the running thread: set by start for created threads and by self on first use for
// others. It is null until then.
thread_local Thread* current;

// Reader-locked scope over the registry.
struct SharedScope {
    SharedScope() { host_lock_shared(&registry); }
    ~SharedScope() { host_unlock_shared(&registry); }
};
struct WriterScope {
    WriterScope() { host_lock(&registry); }
    ~WriterScope() { host_unlock(&registry); }
};

// The attribute the game's variable names, when it is one of ours and still active.
Attribute* lookup(Attribute** handle) {
    // The variable itself is read directly, but the address it holds is only compared with list
    // entries, so a stale or made-up handle is rejected without being dereferenced. The registry
    // lock is released on return; the record stays usable because attribute records are not freed.
    if (handle == nullptr || *handle == nullptr) {
        return nullptr;
    }
    SharedScope scope;
    for (Attribute* a = attrs; a != nullptr; a = a->next) {
        if (a == *handle) {
            return a->active.load() != 0 ? a : nullptr;
        }
    }
    return nullptr;
}

// The caller must hold registry, shared or exclusive, because the list is walked here without
// taking it.
bool known_thread(const Thread* thread) {
    for (const Thread* t = threads; t != nullptr; t = t->next) {
        if (t == thread) {
            return true;
        }
    }
    return false;
}

// Copies field by field because the atomic member makes Attribute non-assignable. It also leaves
// active and next alone, so the target keeps its own state and its place in the list.
void copy_settings(Attribute* to, const Attribute& from) {
    to->stacksize = from.stacksize;
    to->affinity = from.affinity;
    to->policy = from.policy;
    to->priority = from.priority;
    to->inherit = from.inherit;
    to->detached = from.detached;
    to->stackaddr = from.stackaddr;
}

// Runs the game's destructors for the calling thread's non-null key values. Host keys are created
// without a destructor, so this is the one place they run, and it must happen while guest TLS is
// still attached. A destructor may store new values: if key 5's destructor sets key 2, the scan
// has already passed 2, so the next round handles it. Four rounds bound the work when destructors
// keep storing values.
void run_key_destructors() {
    for (int round = 0; round < 4; ++round) {
        bool ran = false;
        for (std::int32_t i = 0;; ++i) {
            Key key{};
            {
                // The slot is copied under the lock and the lock dropped before the destructor is
                // called, so a destructor can itself create or delete keys without deadlocking.
                SharedScope scope;
                if (i >= key_count) {
                    break;
                }
                key = keys[i];
            }
            if (!key.active || key.destructor == nullptr) {
                continue;
            }
            void* value = pthread_getspecific(key.host);
            if (value == nullptr) {
                continue;
            }
            // Cleared before the call, so a value found in the next round is one that was stored
            // since.
            pthread_setspecific(key.host, nullptr);
            key.destructor(value);
            ran = true;
        }
        if (!ran) {
            break;
        }
    }
}

// Host entry point of a created thread. The thread handle and TLS are set up before the entry
// because game code may use both at once, and the destructors run before TLS goes away because
// they are game code too. The host return value is unused; join reads thread->result instead.
void* start(void* record) {
    Thread* thread = static_cast<Thread*>(record);
    current = thread;
    runtime_tls_attach();
    runtime_set_thread_handle(thread);
    thread->result = thread->entry(thread->arg);
    run_key_destructors();
    runtime_tls_detach();
    return nullptr;
}

// Copies the host key out under the lock so the caller can use it after release. The range test
// must come before the array access.
bool valid_key(std::int32_t key, pthread_key_t* host) {
    SharedScope scope;
    if (key < 0 || key >= key_count || !keys[key].active) {
        return false;
    }
    *host = keys[key].host;
    return true;
}

} // namespace

std::int32_t sched_yield_host() {
    ::sched_yield();
    return 0;
}

// A fresh record carries the defaults of Attribute and is linked before the game's variable
// receives its address, so the handle is valid for lookup as soon as the game can see it.
std::int32_t attr_init(Attribute** attr) {
    if (attr == nullptr) {
        return kInvalid;
    }
    auto* record = new (std::nothrow) Attribute;
    if (record == nullptr) {
        return kOutOfMemory;
    }
    {
        WriterScope scope;
        record->next = attrs;
        attrs = record;
    }
    *attr = record;
    return 0;
}

std::int32_t attr_destroy(Attribute** attr) {
    Attribute* record = lookup(attr);
    if (record == nullptr) {
        return kInvalid;
    }
    // The record is retired but stays in the list, so another variable holding the same address
    // fails in lookup instead of pointing at freed memory.
    record->active.store(0);
    *attr = nullptr;
    return 0;
}

// Copies a thread's settings into an attribute the game has already initialised. For a thread
// adopted by self these normally include its real stack address, and create then refuses that
// attribute with kNotSupported.
std::int32_t attr_get(Thread* thread, Attribute** attr) {
    Attribute* record = lookup(attr);
    if (record == nullptr) {
        return kInvalid;
    }
    {
        SharedScope scope;
        if (!known_thread(thread)) {
            return kInvalid;
        }
    }
    copy_settings(record, thread->attr);
    record->active.store(1);
    return 0;
}

// Accepts 16 KiB to 1 GiB, both ends included. The size takes effect in create, which adds
// HOST_STACK_EXTRA to it.
std::int32_t attr_stack(Attribute** attr, std::uint64_t size) {
    Attribute* record = lookup(attr);
    if (record == nullptr || size < 0x4000 || size > 0x40000000) {
        return kInvalid;
    }
    record->stacksize = size;
    return 0;
}

std::int32_t attr_affinity(Attribute** attr, std::uint64_t mask) {
    Attribute* record = lookup(attr);
    if (record == nullptr || mask == 0) {
        return kInvalid;
    }
    record->affinity = mask;
    return 0;
}

std::int32_t attr_get_affinity(Attribute** attr, std::uint64_t* mask) {
    Attribute* record = lookup(attr);
    if (record == nullptr || mask == nullptr) {
        return kInvalid;
    }
    *mask = record->affinity;
    return 0;
}

std::int32_t attr_inherit(Attribute** attr, std::int32_t value) {
    Attribute* record = lookup(attr);
    if (record == nullptr || (value != 0 && value != 4)) {
        return kInvalid;
    }
    record->inherit = value;
    return 0;
}

std::int32_t attr_policy(Attribute** attr, std::int32_t policy) {
    Attribute* record = lookup(attr);
    if (record == nullptr || policy < 1 || policy > 3) {
        return kInvalid;
    }
    record->policy = policy;
    return 0;
}

// The priority is passed by pointer and must lie in 256 to 959 inclusive; the default of 700 falls
// inside. A rejected value leaves the old one in place.
std::int32_t attr_priority(Attribute** attr, const std::int32_t* priority) {
    Attribute* record = lookup(attr);
    if (record == nullptr || priority == nullptr || *priority < 256 || *priority > 959) {
        return kInvalid;
    }
    record->priority = *priority;
    return 0;
}

std::int32_t attr_get_priority(Attribute** attr, std::int32_t* priority) {
    Attribute* record = lookup(attr);
    if (record == nullptr || priority == nullptr) {
        return kInvalid;
    }
    *priority = record->priority;
    return 0;
}

std::int32_t attr_detach(Attribute** attr, std::int32_t state) {
    Attribute* record = lookup(attr);
    if (record == nullptr || (state != 0 && state != 1)) {
        return kInvalid;
    }
    record->detached = state;
    return 0;
}

// Returns the caller's record, adopting a host thread that create did not start. Adoption happens
// once per thread, since current then short-circuits later calls.
Thread* self() {
    if (current != nullptr) {
        return current;
    }
    auto* record = new (std::nothrow) Thread;
    if (record == nullptr) {
        stop("cannot allocate a thread record");
    }
    record->host = pthread_self();
    record->id = std::uint32_t(syscall(SYS_gettid));
    pthread_attr_t host_attr;
    // If the host can't report the stack, the record keeps the default size and a null stack
    // address.
    if (pthread_getattr_np(record->host, &host_attr) == 0) {
        size_t size = 0;
        pthread_attr_getstack(&host_attr, &record->attr.stackaddr, &size);
        record->attr.stacksize = size;
        pthread_attr_destroy(&host_attr);
    }
    std::strcpy(record->name, "main");
    {
        WriterScope scope;
        record->next = threads;
        threads = record;
    }
    current = record;
    runtime_set_thread_handle(record);
    return record;
}

// Starts a host thread for the game's entry. A null attr, or a variable holding null, selects the
// default settings; a non-null handle must pass lookup.
std::int32_t create(Thread** out, Attribute** attr, Entry entry, void* arg, const char* name) {
    if (out == nullptr || entry == nullptr) {
        return kInvalid;
    }
    Attribute settings;
    if (attr != nullptr && *attr != nullptr) {
        const Attribute* given = lookup(attr);
        if (given == nullptr) {
            return kInvalid;
        }
        copy_settings(&settings, *given);
        // Running on a stack supplied by the caller is not implemented, so it is refused before
        // anything is allocated.
        if (settings.stackaddr != nullptr) {
            return kNotSupported;
        }
    }
    auto* record = new (std::nothrow) Thread;
    if (record == nullptr) {
        return kOutOfMemory;
    }
    copy_settings(&record->attr, settings);
    record->entry = entry;
    record->arg = arg;
    // Mirrored outside attr because join and detach test and claim this atomic copy.
    record->detached.store(settings.detached);
    if (name != nullptr) {
        // Copies at most 63 characters; the zero-filled array supplies the terminator.
        std::strncpy(record->name, name, sizeof(record->name) - 1);
    }

    pthread_attr_t host_attr;
    pthread_attr_init(&host_attr);
    // The record keeps the size the game asked for while the host gets more: the default 0x100000
    // becomes 0x140000.
    pthread_attr_setstacksize(&host_attr, settings.stacksize + HOST_STACK_EXTRA);
    if (settings.detached != 0) {
        pthread_attr_setdetachstate(&host_attr, PTHREAD_CREATE_DETACHED);
    }
    int created = 0;
    {
        // The new thread must be in the list before it starts.
        WriterScope scope;
        record->next = threads;
        threads = record;
        *out = record;
        // Keeping the writer lock across this call means that join and detach, which look the
        // thread up under the same lock, can't read record->host before it is filled in.
        created = pthread_create(&record->host, &host_attr, &start, record);
        if (created != 0) {
            // The lock has been held since insertion, so the record is still the head and
            // unlinking it takes one assignment.
            threads = record->next;
            *out = nullptr;
        }
    }
    pthread_attr_destroy(&host_attr);
    if (created != 0) {
        delete record;
        return kTryAgain;
    }
    std::printf("Created native guest thread: %s\n", record->name);
    return 0;
}

// Waits for a thread and passes on its result. Unknown, detached and already joined threads give
// kInvalid.
std::int32_t join(Thread* thread, void** result) {
    {
        SharedScope scope;
        if (!known_thread(thread) || thread->joined.load() != 0 || thread->detached.load() != 0) {
            return kInvalid;
        }
    }
    // Tested before the claim, so a thread trying to join itself leaves joining at 0 and another
    // thread can still join it.
    if (thread == current) {
        return kDeadlock;
    }
    // Two joiners of one host thread would both join it, which the host does not allow.
    std::int32_t unclaimed = 0;
    if (!thread->joining.compare_exchange_strong(unclaimed, 1)) {
        return kInvalid;
    }
    if (pthread_join(thread->host, nullptr) != 0) {
        // Gives the claim back so that a later join can try again.
        thread->joining.store(0);
        return kInvalid;
    }
    // Read after the host join, which guarantees that the thread has finished writing it.
    if (result != nullptr) {
        *result = thread->result;
    }
    thread->joined.store(1);
    return 0;
}

std::int32_t detach(Thread* thread) {
    {
        SharedScope scope;
        if (!known_thread(thread) || thread->joined.load() != 0 || thread->joining.load() != 0) {
            return kInvalid;
        }
    }
    std::int32_t attached = 0;
    // Of two simultaneous detach calls one swaps 0 to 1 and goes on; the other gets kInvalid, so
    // the host thread is not detached twice.
    if (!thread->detached.compare_exchange_strong(attached, 1)) {
        return kInvalid;
    }
    pthread_detach(thread->host);
    return 0;
}

// Ends the calling thread from any depth. pthread_exit does not return to start, so the
// destructors and TLS detach that start would run are done here, in the same order.
void exit_thread(void* result) {
    self()->result = result;
    run_key_destructors();
    runtime_tls_detach();
    pthread_exit(nullptr);
}

std::int32_t equal(Thread* a, Thread* b) {
    return a == b ? 1 : 0;
}

std::int32_t yield() {
    ::sched_yield();
    return 0;
}

// The host key is made before the lock is taken and deleted again if the table is full. Numbers
// begin at 0 and follow creation order.
std::int32_t key_create(std::int32_t* key, Destructor destructor) {
    if (key == nullptr) {
        return kInvalid;
    }
    pthread_key_t host;
    if (pthread_key_create(&host, nullptr) != 0) {
        return kTryAgain;
    }
    {
        WriterScope scope;
        if (key_count < MAX_KEYS) {
            keys[key_count] = {host, destructor, true};
            *key = key_count++;
            return 0;
        }
    }
    pthread_key_delete(host);
    return kTryAgain;
}

std::int32_t key_delete(std::int32_t key) {
    pthread_key_t host;
    {
        WriterScope scope;
        if (key < 0 || key >= key_count || !keys[key].active) {
            return kInvalid;
        }
        // Clearing the flag under the writer lock lets one caller win, so the host key is deleted
        // once. Values still stored under the key are dropped without calling its destructor.
        keys[key].active = false;
        host = keys[key].host;
    }
    pthread_key_delete(host);
    return 0;
}

// Null means either an unknown key or one with no value in this thread; the caller can't tell
// which.
void* get_specific(std::int32_t key) {
    pthread_key_t host;
    return valid_key(key, &host) ? pthread_getspecific(host) : nullptr;
}

std::int32_t set_specific(std::int32_t key, const void* value) {
    pthread_key_t host;
    if (!valid_key(key, &host) || pthread_setspecific(host, value) != 0) {
        return kInvalid;
    }
    return 0;
}

} // namespace thread_service

// Finds the host function for a kernel library import by its API name. Imports of other libraries
// yield 0.
std::uint64_t thread_resolve(const char* identity) {
    if (!identity_has_library(identity, kLibKernel)) {
        return 0;
    }
    using namespace thread_service;
#define SERVED(name, function) {name, reinterpret_cast<std::uint64_t>(&function)}
    static const Served served[] = {
        SERVED("sched_yield", sched_yield_host),
        SERVED("scePthreadAttrInit", attr_init),
        SERVED("scePthreadAttrDestroy", attr_destroy),
        SERVED("scePthreadAttrGet", attr_get),
        SERVED("scePthreadAttrSetstacksize", attr_stack),
        SERVED("scePthreadAttrSetaffinity", attr_affinity),
        SERVED("scePthreadAttrGetaffinity", attr_get_affinity),
        SERVED("scePthreadAttrSetinheritsched", attr_inherit),
        SERVED("scePthreadAttrSetschedpolicy", attr_policy),
        SERVED("scePthreadAttrSetschedparam", attr_priority),
        SERVED("scePthreadAttrGetschedparam", attr_get_priority),
        SERVED("scePthreadAttrSetdetachstate", attr_detach),
        SERVED("scePthreadSelf", self),
        SERVED("scePthreadCreate", create),
        SERVED("scePthreadJoin", join),
        SERVED("scePthreadDetach", detach),
        SERVED("scePthreadExit", exit_thread),
        SERVED("scePthreadEqual", equal),
        SERVED("scePthreadYield", yield),
        SERVED("scePthreadKeyCreate", key_create),
        SERVED("scePthreadKeyDelete", key_delete),
        SERVED("scePthreadGetspecific", get_specific),
        SERVED("scePthreadSetspecific", set_specific),
    };
#undef SERVED
    return served_address(served, runtime_api_name(identity));
}
