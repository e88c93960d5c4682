/*
 * Exercises the thread service with real host threads: attribute limits, the life of a thread from
 * create to join or detach, adoption of a foreign thread, keys, and a concurrent run. Each test
 * calls tls_fixture() first, because guest TLS is configured once per process and has to be there
 * before a thread uses it. Entries hand their findings back through the join result, a struct or
 * static counters, and the tests read these after the join.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "guest_tls.h"
#include "services/thread.h"
#include "threads/tls_fixture.h"

using namespace thread_service;

namespace {

// Each code is 0x80020000 plus an error number, and the cast makes it negative. The numbers follow
// FreeBSD, where EDEADLK is 11 and ENOTSUP 45, so the Linux constants of the host (35 and 95)
// would not match.
constexpr int32_t EINVAL_CODE = int32_t(0x80020016);
constexpr int32_t EDEADLK_CODE = int32_t(0x8002000B);
constexpr int32_t ENOTSUP_CODE = int32_t(0x8002002D);

// Uses EXPECT because the ASSERT macros need a function that returns void. If attr_init fails, the
// test goes on with whatever it left in the variable.
Attribute* new_attr() {
    Attribute* attr = nullptr;
    EXPECT_EQ(attr_init(&attr), 0);
    return attr;
}

// Creates a thread and joins it; answers what its entry returned.
void* run(Attribute** attr, Entry entry, void* arg = nullptr, const char* name = "worker") {
    Thread* thread = nullptr;
    EXPECT_EQ(create(&thread, attr, entry, arg, name), 0);
    // Stays null unless join writes it, so a test that expects a non-null result also notices a
    // failed join.
    void* result = nullptr;
    EXPECT_EQ(join(thread, &result), 0);
    return result;
}

} // namespace

// The cases run in order on one attribute and a refused value must not disturb the stored one. The
// checks after the loop therefore see the last accepted values: the stack stays 0x40000000
// although 0x40000001 was tried after it.
TEST(RuntimeThreadService, AttributeRanges) {
    tls_fixture();
    Attribute* attr = new_attr();
    const struct {
        const char* what;
        // The setters take different value types. SETTER wraps each in a lambda without captures,
        // which converts to this one pointer type and casts the value.
        int32_t (*set)(Attribute**, int64_t);
        int64_t value;
        int32_t expected;
    } cases[] = {
#define SETTER(function, type) [](Attribute** a, int64_t v) { return function(a, type(v)); }
        {"stack 0x3FFF", SETTER(attr_stack, uint64_t), 0x3FFF, EINVAL_CODE},
        {"stack 0x4000", SETTER(attr_stack, uint64_t), 0x4000, 0},
        {"stack 0x40000000", SETTER(attr_stack, uint64_t), 0x40000000, 0},
        {"stack 0x40000001", SETTER(attr_stack, uint64_t), 0x40000001, EINVAL_CODE},
        {"affinity 0", SETTER(attr_affinity, uint64_t), 0, EINVAL_CODE},
        {"affinity 1", SETTER(attr_affinity, uint64_t), 1, 0},
        {"inherit 0", SETTER(attr_inherit, int32_t), 0, 0},
        {"inherit 4", SETTER(attr_inherit, int32_t), 4, 0},
        {"inherit 1", SETTER(attr_inherit, int32_t), 1, EINVAL_CODE},
        {"policy 0", SETTER(attr_policy, int32_t), 0, EINVAL_CODE},
        {"policy 1", SETTER(attr_policy, int32_t), 1, 0},
        {"policy 3", SETTER(attr_policy, int32_t), 3, 0},
        {"policy 4", SETTER(attr_policy, int32_t), 4, EINVAL_CODE},
        {"detach 1", SETTER(attr_detach, int32_t), 1, 0},
        {"detach 0", SETTER(attr_detach, int32_t), 0, 0},
        {"detach 2", SETTER(attr_detach, int32_t), 2, EINVAL_CODE},
#undef SETTER
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.set(&attr, c.value), c.expected) << c.what;
    }
    // The first element names std::pair so that the type of the list can be deduced; the bare
    // braces after it depend on that.
    for (const auto& [priority, expected] : {std::pair{255, EINVAL_CODE}, {256, 0}, {959, 0}, {960, EINVAL_CODE}}) {
        EXPECT_EQ(attr_priority(&attr, &priority), expected) << priority;
    }
    int32_t priority = 0;
    EXPECT_EQ(attr_get_priority(&attr, &priority), 0);
    // 960 was tried last and refused, so 959 is still stored.
    EXPECT_EQ(priority, 959);
    // Replaces the mask 1 left by the table with bits 4 and 5.
    EXPECT_EQ(attr_affinity(&attr, 0x30), 0);
    uint64_t mask = 0;
    EXPECT_EQ(attr_get_affinity(&attr, &mask), 0);
    EXPECT_EQ(mask, 0x30u);
    EXPECT_EQ(attr->stacksize, 0x40000000u);
    EXPECT_EQ(attr->policy, 3);
    EXPECT_EQ(attr->inherit, 4);

    // A destroyed attribute, a null handle, a variable naming nothing of ours: all refused.
    Attribute* copy = attr;
    EXPECT_EQ(attr_destroy(&attr), 0);
    EXPECT_EQ(attr, nullptr);
    Attribute fake;
    Attribute* fake_handle = &fake;
    // copy still holds the old address after attr_destroy cleared attr, so it shows that a stale
    // handle is refused and not just a null one. The second entry passes no variable at all.
    for (Attribute** handle : {&copy, static_cast<Attribute**>(nullptr), &attr, &fake_handle}) {
        EXPECT_EQ(attr_stack(handle, 0x8000), EINVAL_CODE);
        EXPECT_EQ(attr_get_affinity(handle, &mask), EINVAL_CODE);
        EXPECT_EQ(attr_get_priority(handle, &priority), EINVAL_CODE);
        EXPECT_EQ(attr_destroy(handle), EINVAL_CODE);
    }
    EXPECT_EQ(attr_init(nullptr), EINVAL_CODE);
}

// A game thread runs with its own guest TLS, its handle in control-block word 2 and as its self,
// on a host stack 256 KiB larger than asked, and its name is cut to 63 characters.
TEST(RuntimeThreadService, CreatedThreadRunsWithTlsAndJoins) {
    tls_fixture();
    Attribute* attr = new_attr();
    ASSERT_EQ(attr_stack(&attr, 0x100000), 0);
    // Written by the new thread and read here only after join, which orders the accesses, so plain
    // fields are enough.
    struct Seen {
        Thread* self;
        uint64_t tcb_thread;
        size_t stack;
        uint64_t tcb_self;
    } seen{};
    const std::string long_name(80, 'n');
    Thread* thread = nullptr;
    // Has to start before create, since the expected line is printed as part of starting the
    // thread.
    testing::internal::CaptureStdout();
    ASSERT_EQ(create(&thread, &attr, [](void* arg) -> void* {
        auto* s = static_cast<Seen*>(arg);
        s->self = self();
        // The GS base is the address of the control block, read here as an array of 64-bit words.
        const auto* tcb = reinterpret_cast<const uint64_t*>(gs_base());
        s->tcb_thread = tcb[TCB_WORD_THREAD];
        s->tcb_self = tcb[TCB_WORD_SELF];
        pthread_attr_t host;
        // Asks the host for the stack the running thread really has, which differs from the size
        // in the guest attribute.
        pthread_getattr_np(pthread_self(), &host);
        pthread_attr_getstacksize(&host, &s->stack);
        pthread_attr_destroy(&host);
        return reinterpret_cast<void*>(0x1234);
    }, &seen, long_name.c_str()), 0);
    void* result = nullptr;
    EXPECT_EQ(join(thread, &result), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Created native guest thread: " + long_name.substr(0, 63) + "\n");
    EXPECT_EQ(result, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(seen.self, thread);
    EXPECT_EQ(seen.tcb_thread, reinterpret_cast<uint64_t>(thread));
    EXPECT_NE(seen.tcb_self, 0u);
    // 0x100000 asked plus 0x40000 (256 KiB) gives 0x140000, while the attribute in the record must
    // still show the 0x100000 the game asked for.
    EXPECT_EQ(seen.stack, 0x140000u);
    // The record is read after the join, so joining must not free it.
    EXPECT_EQ(std::string(thread->name), long_name.substr(0, 63));
    EXPECT_EQ(thread->attr.stacksize, 0x100000u);
    EXPECT_EQ(equal(thread, thread), 1);
    EXPECT_EQ(equal(thread, nullptr), 0);
}

TEST(RuntimeThreadService, JoinAndDetachErrors) {
    tls_fixture();
    // Joining itself is a deadlock.
    const auto self_join = [](void*) -> void* { return reinterpret_cast<void*>(intptr_t(join(self(), nullptr))); };
    // The negative code is widened through intptr_t into the pointer and back, so its sign
    // survives the comparison. The join inside run must succeed as well, so a refused self-join
    // leaves the thread joinable.
    EXPECT_EQ(reinterpret_cast<intptr_t>(run(nullptr, self_join)), EDEADLK_CODE);

    Thread* thread = nullptr;
    const auto nothing = [](void*) -> void* { return nullptr; };
    ASSERT_EQ(create(&thread, nullptr, nothing, nullptr, nullptr), 0);
    EXPECT_EQ(join(thread, nullptr), 0);
    EXPECT_EQ(join(thread, nullptr), EINVAL_CODE) << "second join";
    EXPECT_EQ(detach(thread), EINVAL_CODE) << "detach after join";

    Attribute* detached = new_attr();
    ASSERT_EQ(attr_detach(&detached, 1), 0);
    ASSERT_EQ(create(&thread, &detached, nothing, nullptr, "detached"), 0);
    // Both refusals must hold whether the detached thread is still running or has already ended.
    EXPECT_EQ(join(thread, nullptr), EINVAL_CODE);
    EXPECT_EQ(detach(thread), EINVAL_CODE);

    // Static because the detached thread may still read the flag after this test has returned.
    static std::atomic<bool> release{false};
    // The loop keeps the thread alive during the next checks, so the refusals come from its
    // detached state and not from its end.
    ASSERT_EQ(create(&thread, nullptr, [](void* flag) -> void* {
        while (!static_cast<std::atomic<bool>*>(flag)->load()) {
            std::this_thread::yield();
        }
        return nullptr;
    }, &release, "detach me"), 0);
    EXPECT_EQ(detach(thread), 0);
    EXPECT_EQ(detach(thread), EINVAL_CODE);
    EXPECT_EQ(join(thread, nullptr), EINVAL_CODE);
    release = true;

    // An object that create never made, so it must be refused although the pointer itself is
    // valid.
    Thread unknown;
    EXPECT_EQ(join(&unknown, nullptr), EINVAL_CODE);
    EXPECT_EQ(detach(&unknown), EINVAL_CODE);
    EXPECT_EQ(create(nullptr, nullptr, nothing, nullptr, nullptr), EINVAL_CODE);
    EXPECT_EQ(create(&thread, nullptr, nullptr, nullptr, nullptr), EINVAL_CODE);
    Attribute* gone = new_attr();
    // attr_destroy clears gone, so the stale address has to be kept in a second variable.
    Attribute* gone_copy = gone;
    ASSERT_EQ(attr_destroy(&gone), 0);
    EXPECT_EQ(create(&thread, &gone_copy, nothing, nullptr, nullptr), EINVAL_CODE);
}

// A host thread that reaches the game without create is adopted as "main" once; its attributes
// carry its real stack address, which create refuses as not supported.
TEST(RuntimeThreadService, SelfAdoptsAThreadOnce) {
    tls_fixture();
    // Adoption is remembered per thread, so a fresh host thread is used instead of the test's own,
    // which may have called self() before.
    std::thread([] {
        Thread* first = self();
        EXPECT_EQ(self(), first);
        EXPECT_STREQ(first->name, "main");
        // The id is the kernel thread id of the host, not a counter of the service.
        EXPECT_EQ(first->id, uint32_t(syscall(SYS_gettid)));
        EXPECT_EQ(reinterpret_cast<const uint64_t*>(gs_base())[TCB_WORD_THREAD], reinterpret_cast<uint64_t>(first));
        Attribute* attr = new_attr();
        ASSERT_EQ(attr_get(first, &attr), 0);
        EXPECT_NE(attr->stackaddr, nullptr);
        EXPECT_GT(attr->stacksize, 0u);
        Thread* thread = nullptr;
        EXPECT_EQ(create(&thread, &attr, [](void*) -> void* { return nullptr; }, nullptr, "x"), ENOTSUP_CODE);
        // A refused create must not write a handle.
        EXPECT_EQ(thread, nullptr);
        Thread unknown;
        EXPECT_EQ(attr_get(&unknown, &attr), EINVAL_CODE);
        // Stays after the checks that read through the GS base. A failing ASSERT above returns
        // from the lambda only and skips this call.
        runtime_tls_detach();
    }).join();
}

// Destructors run in rounds while values remain, at most four; scePthreadExit runs them too and
// hands its result to the joiner.
TEST(RuntimeThreadService, KeysAndExit) {
    tls_fixture();
    // The destructors and entries are lambdas without captures, so what they share with the test
    // has to be static. Statics outlive one run, hence the reset of both counters below.
    static int32_t sticky_key;
    static int32_t once_key;
    static std::atomic<int> sticky_calls;
    static std::atomic<int> once_calls;
    sticky_calls = 0;
    once_calls = 0;
    ASSERT_EQ(key_create(&sticky_key, [](void* value) {
        ++sticky_calls;
        set_specific(sticky_key, value); // sets itself again every time
    }), 0);
    ASSERT_EQ(key_create(&once_key, [](void*) { ++once_calls; }), 0);
    EXPECT_NE(sticky_key, once_key);
    EXPECT_EQ(key_create(nullptr, nullptr), EINVAL_CODE);

    const auto body = [](void*) -> void* {
        set_specific(sticky_key, reinterpret_cast<void*>(1));
        set_specific(once_key, reinterpret_cast<void*>(2));
        return get_specific(once_key);
    };
    EXPECT_EQ(run(nullptr, body), reinterpret_cast<void*>(2));
    // Four rounds give four calls, as each call stores the value again. This works only if the
    // slot is cleared before the destructor runs; clearing it afterwards would drop the new value
    // and stop at one call.
    EXPECT_EQ(sticky_calls, 4);
    EXPECT_EQ(once_calls, 1);

    const auto exiting = [](void*) -> void* {
        set_specific(once_key, reinterpret_cast<void*>(3));
        // No return follows because exit_thread does not come back.
        exit_thread(reinterpret_cast<void*>(0x77));
    };
    EXPECT_EQ(run(nullptr, exiting), reinterpret_cast<void*>(0x77));
    // Only once_key was set in this thread, which takes the counter from 1 to 2.
    EXPECT_EQ(once_calls, 2);

    EXPECT_EQ(key_delete(sticky_key), 0);
    EXPECT_EQ(key_delete(sticky_key), EINVAL_CODE);
    EXPECT_EQ(set_specific(sticky_key, nullptr), EINVAL_CODE);
    // get_specific has no error code, so a deleted key, a negative one and the first index past
    // the end all read as null.
    EXPECT_EQ(get_specific(sticky_key), nullptr);
    EXPECT_EQ(get_specific(-1), nullptr);
    EXPECT_EQ(get_specific(MAX_KEYS), nullptr);
}

// Several host threads create, join and detach game threads at once while those threads adopt
// nothing and use keys; run under ThreadSanitizer as well, for the registry lock and the records.
TEST(RuntimeThreadServiceStress, ConcurrentCreateJoinAndKeys) {
    tls_fixture();
    static int32_t key;
    ASSERT_EQ(key_create(&key, nullptr), 0);
    constexpr int kCreators = 4;
    constexpr int kThreadsEach = 40;
    std::atomic<int> joined{0};
    std::vector<std::thread> creators;
    for (int c = 0; c < kCreators; ++c) {
        // c is captured by value because the loop changes it while creators run. The rest may be
        // references, since all creators are joined before the function ends.
        creators.emplace_back([&, c] {
            for (int i = 0; i < kThreadsEach; ++i) {
                Thread* thread = nullptr;
                const auto entry = [](void* arg) -> void* {
                    set_specific(key, arg);
                    return get_specific(key);
                };
                // Unique and never null: creator 2 with i = 5 passes 2006. A thread that saw
                // another thread's key value would return the wrong number.
                void* arg = reinterpret_cast<void*>(uintptr_t(c * 1000 + i + 1));
                ASSERT_EQ(create(&thread, nullptr, entry, arg, "stress"), 0);
                // Takes i = 3, 7, up to 39, so each creator detaches 10 threads and joins 30.
                if (i % 4 == 3) {
                    EXPECT_EQ(detach(thread), 0);
                    continue;
                }
                void* result = nullptr;
                ASSERT_EQ(join(thread, &result), 0);
                EXPECT_EQ(result, arg);
                ++joined;
            }
            runtime_tls_detach();
        });
    }
    for (std::thread& creator : creators) {
        creator.join();
    }
    // 4 * 40 * 3 / 4 = 120. A failed ASSERT ends only its own creator, and the total then falls
    // short as well.
    EXPECT_EQ(joined, kCreators * kThreadsEach * 3 / 4);
}
