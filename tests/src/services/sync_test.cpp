/*
 * Checks the results and small thread handovers of the mutexes, condition variables, read-write
 * locks and symbol lookup in sync_service. The tests act on plain Handle variables, which the
 * calls fill on first use and overwrite with a small marker on destroy, so they check the variable
 * as well as the result. A second thread, often run through OnOtherThread, plays the caller that
 * does not own the lock. The orb_ and rw_ calls report 0x80020000 plus an error number, the plain
 * mutex_ and attr_ calls the bare number. The last two tests match lookup strings to function
 * addresses.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nid.h"
#include "services/sync.h"

namespace {

using namespace sync_service;

// The low bits hold the error number: 0x8002000B is 0x80020000 + 11, and mutex_lock answers 11
// where orb_mutex_lock answers kDeadlock. The numbers follow the BSD table; on Linux 11 is EAGAIN
// and a timeout is 110.
constexpr std::int32_t kPermission = static_cast<std::int32_t>(0x80020001u);
constexpr std::int32_t kDeadlock = static_cast<std::int32_t>(0x8002000Bu);
constexpr std::int32_t kBusy = static_cast<std::int32_t>(0x80020010u);
constexpr std::int32_t kInvalid = static_cast<std::int32_t>(0x80020016u);
constexpr std::int32_t kTimedOut = static_cast<std::int32_t>(0x8002003Cu);

// Makes a handle that holds a bare number and no object. Here 1 is the adaptive mutex initialiser
// and also the mark of a destroyed rwlock, 2 marks a destroyed mutex or condition variable, and
// 0x10 is a value that was never handed out.
Handle Slot(std::uintptr_t value) {
    return reinterpret_cast<Handle>(value);
}

// Runs `body` on another host thread (another kernel thread id) and answers its result.
template <typename Body>
std::int32_t OnOtherThread(Body body) {
    std::int32_t result = 0;
    // The join comes before the return, so the result is complete when it is read and the calling
    // thread stays idle while the body runs.
    std::thread([&] { result = body(); }).join();
    return result;
}

TEST(SyncMutex, ZeroedVariableBecomesAnErrorCheckingMutex) {
    Handle mutex = nullptr;
    EXPECT_EQ(orb_mutex_lock(&mutex), 0);
    EXPECT_NE(mutex, nullptr);
    // The owner's second lock is refused instead of blocking, while a try answers busy, 16, to the
    // owner and to a stranger alike.
    EXPECT_EQ(mutex_lock(&mutex), 11);
    EXPECT_EQ(orb_mutex_lock(&mutex), kDeadlock);
    EXPECT_EQ(mutex_try(&mutex), 16);
    EXPECT_EQ(OnOtherThread([&] { return mutex_try(&mutex); }), 16);
    // A stranger's unlock gives 1 and must leave the lock held, since the owner's unlock below
    // still has to succeed.
    EXPECT_EQ(OnOtherThread([&] { return mutex_unlock(&mutex); }), 1);
    EXPECT_EQ(OnOtherThread([&] { return orb_mutex_unlock(&mutex); }), kPermission);
    EXPECT_EQ(mutex_unlock(&mutex), 0);
    EXPECT_EQ(mutex_unlock(&mutex), 1);
    EXPECT_EQ(OnOtherThread([&] { return mutex_try(&mutex) + mutex_unlock(&mutex); }), 0);
}

TEST(SyncMutex, AdaptiveInitialiserAndTypesFromAttributes) {
    Handle adaptive = Slot(1);
    EXPECT_EQ(mutex_lock(&adaptive), 0);
    // The first lock has replaced the initialiser value with a real object, which also refuses a
    // relock by its owner.
    EXPECT_NE(adaptive, Slot(1));
    EXPECT_EQ(mutex_lock(&adaptive), 11);
    EXPECT_EQ(mutex_unlock(&adaptive), 0);

    Handle attr = nullptr;
    ASSERT_EQ(orb_attr_init(&attr), 0);
    EXPECT_EQ(orb_attr_type(&attr, 0), kInvalid);
    EXPECT_EQ(attr_type(&attr, 5), 22);
    EXPECT_EQ(attr_protocol(&attr, 3), 22);
    EXPECT_EQ(attr_protocol(&attr, 2), 0);
    ASSERT_EQ(attr_type(&attr, kRecursive), 0);
    Handle recursive = nullptr;
    ASSERT_EQ(orb_mutex_init(&recursive, &attr, "recursive"), 0);
    // The depth rises to 3 and needs three unlocks to come back. Until then another thread sees
    // busy, and a fourth unlock finds no owner.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(orb_mutex_lock(&recursive), 0);
    }
    EXPECT_EQ(OnOtherThread([&] { return mutex_try(&recursive); }), 16);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(orb_mutex_unlock(&recursive), 0);
    }
    EXPECT_EQ(orb_mutex_unlock(&recursive), kPermission);

    ASSERT_EQ(attr_type(&attr, kNormal), 0);
    Handle normal = nullptr;
    ASSERT_EQ(mutex_init(&normal, &attr), 0);
    EXPECT_EQ(mutex_lock(&normal), 0);
    EXPECT_EQ(mutex_try(&normal), 16); // a normal mutex never reports the owner's deadlock
    EXPECT_EQ(mutex_unlock(&normal), 0);

    // attr_destroy nulls the variable it is given, while this copy keeps the old address. The
    // calls below show that the old address is refused with 22.
    Handle stale_attr = attr;
    EXPECT_EQ(attr_destroy(&attr), 0);
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(attr_type(&stale_attr, kNormal), 22);
    Handle other = nullptr;
    EXPECT_EQ(mutex_init(&other, &stale_attr), 22);
    EXPECT_EQ(attr_init(nullptr), 22);
    EXPECT_EQ(mutex_init(nullptr, nullptr), 22);
}

TEST(SyncMutex, DestroyAndUseAfterDestroy) {
    Handle mutex = nullptr;
    ASSERT_EQ(mutex_init(&mutex, nullptr), 0);
    ASSERT_EQ(mutex_lock(&mutex), 0);
    // Destroy refuses a locked mutex even to its owner and leaves it working, so the unlock that
    // follows succeeds.
    EXPECT_EQ(mutex_destroy(&mutex), 16);
    EXPECT_EQ(orb_mutex_destroy(&mutex), kBusy);
    ASSERT_EQ(mutex_unlock(&mutex), 0);
    // Destroy marks one variable, not its copies, so the refusal of this copy cannot rest on the
    // marker value 2.
    Handle copy = mutex;
    EXPECT_EQ(mutex_destroy(&mutex), 0);
    EXPECT_EQ(mutex, Slot(2));
    EXPECT_EQ(mutex_lock(&mutex), 22);
    EXPECT_EQ(orb_mutex_lock(&copy), kInvalid);
    EXPECT_EQ(mutex_unlock(&copy), 22);
    // Addresses the runtime never handed out are refused without being touched.
    int not_a_mutex = 0x5854554D;
    Handle wild = &not_a_mutex;
    EXPECT_EQ(mutex_lock(&wild), 22);
    Handle odd = Slot(0x10);
    EXPECT_EQ(orb_mutex_lock(&odd), kInvalid);
    EXPECT_EQ(mutex_lock(nullptr), 22);
}

// The counter is a plain long, so the mutex alone keeps the increments whole: 8 threads of 20000
// rounds must give 160000. The handle starts null, so the threads also compete to create the
// mutex; if two of them used different objects, nothing would exclude them.
TEST(SyncMutex, ContendedCounterStaysExact) {
    Handle mutex = nullptr;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_EQ(orb_mutex_lock(&mutex), 0);
                ++counter;
                ASSERT_EQ(orb_mutex_unlock(&mutex), 0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(mutex_destroy(&mutex), 0);
}

TEST(SyncCond, TimedWaitOfZeroTimesOutWithTheMutexHeldAgain) {
    Handle cond = nullptr;
    Handle mutex = nullptr;
    ASSERT_EQ(mutex_lock(&mutex), 0);
    // Nobody signals here, so the timeout is the expected way out. The try from another thread
    // then proves that the mutex was taken again before the return.
    EXPECT_EQ(orb_cond_timedwait(&cond, &mutex, 0), kTimedOut);
    EXPECT_EQ(OnOtherThread([&] { return mutex_try(&mutex); }), 16);
    EXPECT_EQ(mutex_unlock(&mutex), 0);
    // Not holding the mutex.
    EXPECT_EQ(orb_cond_timedwait(&cond, &mutex, 0), kPermission);
    // Ownership must be checked before sleeping, or this untimed wait would never return.
    EXPECT_EQ(orb_cond_wait(&cond, &mutex), kPermission);
    Handle bad = Slot(0x10);
    // The mutex is still free at this point, so getting kInvalid and not kPermission shows that
    // the condition variable is checked first.
    EXPECT_EQ(orb_cond_wait(&bad, &mutex), kInvalid);
}

TEST(SyncCond, RecursiveDepthSurvivesTheWait) {
    Handle attr = nullptr;
    ASSERT_EQ(attr_init(&attr), 0);
    ASSERT_EQ(attr_type(&attr, kRecursive), 0);
    Handle mutex = nullptr;
    ASSERT_EQ(mutex_init(&mutex, &attr), 0);
    Handle cond = nullptr;
    ASSERT_EQ(orb_cond_init(&cond, nullptr, nullptr), 0);
    ASSERT_EQ(mutex_lock(&mutex), 0);
    ASSERT_EQ(mutex_lock(&mutex), 0);
    // The main thread holds both levels when this thread starts, so the signal cannot be sent
    // before the wait has released the mutex.
    std::thread signaller([&] {
        // Can only lock once the waiter released both levels.
        ASSERT_EQ(mutex_lock(&mutex), 0);
        EXPECT_EQ(orb_cond_signal(&cond), 0);
        ASSERT_EQ(mutex_unlock(&mutex), 0);
    });
    // The wait takes the depth from 2 to 0 and must put 2 back: two unlocks succeed below and a
    // third gives 1.
    EXPECT_EQ(orb_cond_timedwait(&cond, &mutex, 5000000), 0);
    signaller.join();
    EXPECT_EQ(mutex_unlock(&mutex), 0);
    EXPECT_EQ(mutex_unlock(&mutex), 0);
    EXPECT_EQ(mutex_unlock(&mutex), 1);
}

TEST(SyncCond, BroadcastWakesEveryWaiterAndDestroyWaitsForThem) {
    Handle cond = nullptr;
    Handle mutex = nullptr;
    constexpr int kWaiters = 4;
    int ready = 0;
    bool go = false;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            ASSERT_EQ(orb_mutex_lock(&mutex), 0);
            // The mutex stays held from this increment until the wait releases it. When the main
            // thread reads 4 under the same mutex, all four waiters have therefore entered the
            // wait.
            ++ready;
            while (!go) {
                ASSERT_EQ(orb_cond_wait(&cond, &mutex), 0);
            }
            ++woken;
            ASSERT_EQ(orb_mutex_unlock(&mutex), 0);
        });
    }
    for (;;) {
        ASSERT_EQ(orb_mutex_lock(&mutex), 0);
        const bool all = ready == kWaiters;
        ASSERT_EQ(orb_mutex_unlock(&mutex), 0);
        if (all) {
            break;
        }
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // With waiters inside, destroy answers busy at once and leaves the condition variable working
    // for the broadcast below.
    EXPECT_EQ(orb_cond_destroy(&cond), kBusy);
    ASSERT_EQ(orb_mutex_lock(&mutex), 0);
    // Changed under the mutex, so a waiter cannot test the old value and then miss the broadcast.
    go = true;
    EXPECT_EQ(orb_cond_broadcast(&cond), 0);
    ASSERT_EQ(orb_mutex_unlock(&mutex), 0);
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(woken, kWaiters);
    EXPECT_EQ(orb_cond_destroy(&cond), 0);
    EXPECT_EQ(cond, Slot(2));
    EXPECT_EQ(orb_cond_signal(&cond), kInvalid);
}

TEST(SyncCond, InitAndDestroyArguments) {
    Handle cond = nullptr;
    const int attr = 0;
    EXPECT_EQ(orb_cond_init(nullptr, nullptr, nullptr), kInvalid);
    // A non-null attribute pointer is refused, and the failed init must leave the variable null.
    EXPECT_EQ(orb_cond_init(&cond, &attr, nullptr), kInvalid);
    EXPECT_EQ(cond, nullptr);
    EXPECT_EQ(orb_cond_destroy(&cond), kInvalid); // destroy never creates
    EXPECT_EQ(cond, nullptr);
    EXPECT_EQ(orb_cond_signal(&cond), 0); // signal creates on first use
    EXPECT_NE(cond, nullptr);
}

// Capture and Captured are used as a pair around one call. They swap descriptor 1 itself, so the
// text is caught whether it is printed through stdio or written directly.
class SyncRwlock : public ::testing::Test {
protected:
    // The lock prints its diagnostics on standard output; keep them for the checks.
    void Capture() {
        // Text buffered earlier must reach the real output before the switch, or it would end up
        // in the captured text.
        std::fflush(stdout);
        captured_ = std::tmpfile();
        saved_ = ::dup(1);
        ::dup2(::fileno(captured_), 1);
    }
    std::string Captured() {
        // Flushed before descriptor 1 is switched back, or buffered diagnostics would miss the
        // file.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        // The duplicated descriptor shares its file offset with this stream, so the position is at
        // the end of the printed text.
        std::rewind(captured_);
        std::string text;
        // An int keeps EOF apart from a byte of 0xFF.
        for (int c = 0; (c = std::fgetc(captured_)) != EOF;) {
            text.push_back(static_cast<char>(c));
        }
        std::fclose(captured_);
        return text;
    }
    std::FILE* captured_ = nullptr;
    int saved_ = -1;
};

TEST_F(SyncRwlock, ReadersShareAndTheDeadlocksAreReported) {
    Handle rwlock = nullptr;
    ASSERT_EQ(rw_read(&rwlock), 0);
    ASSERT_EQ(rw_read(&rwlock), 0);
    EXPECT_EQ(OnOtherThread([&] { return rw_try_read(&rwlock) + rw_unlock(&rwlock); }), 0);
    EXPECT_EQ(OnOtherThread([&] { return rw_try_write(&rwlock); }), kBusy);
    Capture();
    // The write would wait for this thread's own two reads, so it is refused. The printed line
    // gives 2 reads in total and 2 by the caller, as the other thread has already released its
    // read.
    EXPECT_EQ(rw_write(&rwlock), kDeadlock);
    const std::string printed = Captured();
    EXPECT_EQ(printed.rfind("RW deadlock: slot=", 0), 0u) << printed;
    EXPECT_NE(printed.find(" writer=0 reads=2 local_reads=2\n"), std::string::npos) << printed;
    // Read holds are counted per thread: a thread without one cannot release somebody else's.
    EXPECT_EQ(OnOtherThread([&] { return rw_unlock(&rwlock); }), kPermission);
    EXPECT_EQ(rw_destroy(&rwlock), kBusy);
    EXPECT_EQ(rw_unlock(&rwlock), 0);
    EXPECT_EQ(rw_unlock(&rwlock), 0);
    EXPECT_EQ(rw_unlock(&rwlock), kPermission);

    ASSERT_EQ(rw_write(&rwlock), 0);
    EXPECT_EQ(rw_read(&rwlock), kDeadlock);
    EXPECT_EQ(OnOtherThread([&] { return rw_try_read(&rwlock); }), kBusy);
    EXPECT_EQ(rw_unlock(&rwlock), 0);
}

TEST_F(SyncRwlock, DestroyedOrForeignVariablesAreInvalid) {
    Handle rwlock = nullptr;
    ASSERT_EQ(rw_init(&rwlock, nullptr, "lock"), 0);
    EXPECT_EQ(rw_destroy(&rwlock), 0);
    EXPECT_EQ(rwlock, Slot(1));
    Capture();
    EXPECT_EQ(rw_read(&rwlock), kInvalid);
    const std::string printed = Captured();
    EXPECT_EQ(printed.rfind("RW invalid: slot=", 0), 0u) << printed;
    // The thread id varies from run to run, so the match stops in front of it.
    EXPECT_NE(printed.find(" value=0x1 tid="), std::string::npos) << printed;
    const int attr = 0;
    EXPECT_EQ(rw_init(&rwlock, &attr, nullptr), kInvalid);
    EXPECT_EQ(rw_init(nullptr, nullptr, nullptr), kInvalid);
}

TEST_F(SyncRwlock, WriterWaitsForReadersAndExcludesThem) {
    Handle rwlock = nullptr;
    ASSERT_EQ(rw_read(&rwlock), 0);
    std::atomic<bool> writing{false};
    // Stays set once the writer holds the lock, so a descheduled reader cannot miss the window.
    std::atomic<bool> acquired{false};
    std::thread writer([&] {
        ASSERT_EQ(rw_write(&rwlock), 0);
        writing = true;
        acquired = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writing = false;
        ASSERT_EQ(rw_unlock(&rwlock), 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The pause gives the writer time to reach rw_write, where the read held here keeps it out.
    EXPECT_FALSE(writing);
    ASSERT_EQ(rw_unlock(&rwlock), 0);
    while (!acquired) {
        std::this_thread::yield();
    }
    ASSERT_EQ(rw_read(&rwlock), 0); // waits for the writer
    // The writer clears the flag before it unlocks, so a reader that got in must see false,
    // whether it had to wait or came late.
    EXPECT_FALSE(writing);
    ASSERT_EQ(rw_unlock(&rwlock), 0);
    writer.join();
}

// An address of 0 means no match. The entry ending in 2570 shows that the whole string counts and
// not a prefix, and a condition variable name is found under libkernel but not under libScePosix.
TEST(SyncResolve, WholeIdentitiesForMutexesNamesForTheRest) {
    struct Case {
        const char* identity;
        std::uint64_t address;
    } cases[] = {
        {"9UK1vLZQft4#libkernel#1#libkernel#257",
         reinterpret_cast<std::uint64_t>(&orb_mutex_lock)},
        {"9UK1vLZQft4#libScePosix#1#libkernel#257",
         reinterpret_cast<std::uint64_t>(&orb_mutex_lock)},
        {"7H0iTOciTLo#libScePosix#1#libkernel#257", reinterpret_cast<std::uint64_t>(&mutex_lock)},
        {"n2MMpvU8igI#libkernel#1#libkernel#257", reinterpret_cast<std::uint64_t>(&orb_attr_init)},
        {"ltCfaGr2JGE#libkernel#1#libkernel#257",
         reinterpret_cast<std::uint64_t>(&mutex_destroy)},
        {"9UK1vLZQft4#libkernel#1#libkernel#2570", 0},
        {"9UK1vLZQft4#libSceLibcInternal#1#libSceLibcInternal#257", 0},
        {"scePthreadCondWait#libkernel#1#libkernel#257",
         reinterpret_cast<std::uint64_t>(&orb_cond_wait)},
        {"scePthreadRwlockTrywrlock#libkernel#1#libkernel#257",
         reinterpret_cast<std::uint64_t>(&rw_try_write)},
        {"scePthreadCondWait#libScePosix#1#libkernel#257", 0},
        {"scePthreadMutexLock#libkernel#1#libkernel#257", 0}, // mutexes only by identity
        {"pthread_cond_wait#libkernel#1#libkernel#257", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        EXPECT_EQ(sync_resolve(c.identity), c.address);
    }
}

// Computes each NID from the function name and looks it up under both libraries, so a mistyped
// identity or a swapped address in the lookup shows up here.
TEST(SyncResolve, MutexIdentitiesCarryTheNidsOfTheirNames) {
    struct Case {
        const char* name;
        std::uint64_t address;
    } cases[] = {
        {"scePthreadMutexattrInit", reinterpret_cast<std::uint64_t>(&orb_attr_init)},
        {"scePthreadMutexattrInitForInternalLibc",
         reinterpret_cast<std::uint64_t>(&orb_attr_init)},
        {"scePthreadMutexattrSettype", reinterpret_cast<std::uint64_t>(&orb_attr_type)},
        {"scePthreadMutexattrSetprotocol", reinterpret_cast<std::uint64_t>(&orb_attr_protocol)},
        {"scePthreadMutexattrDestroy", reinterpret_cast<std::uint64_t>(&orb_attr_destroy)},
        {"scePthreadMutexInit", reinterpret_cast<std::uint64_t>(&orb_mutex_init)},
        {"scePthreadMutexLock", reinterpret_cast<std::uint64_t>(&orb_mutex_lock)},
        {"scePthreadMutexTrylock", reinterpret_cast<std::uint64_t>(&orb_mutex_try)},
        {"scePthreadMutexUnlock", reinterpret_cast<std::uint64_t>(&orb_mutex_unlock)},
        {"scePthreadMutexDestroy", reinterpret_cast<std::uint64_t>(&orb_mutex_destroy)},
        {"pthread_mutexattr_init", reinterpret_cast<std::uint64_t>(&attr_init)},
        {"pthread_mutexattr_settype", reinterpret_cast<std::uint64_t>(&attr_type)},
        {"pthread_mutexattr_setprotocol", reinterpret_cast<std::uint64_t>(&attr_protocol)},
        {"pthread_mutexattr_destroy", reinterpret_cast<std::uint64_t>(&attr_destroy)},
        {"pthread_mutex_init", reinterpret_cast<std::uint64_t>(&mutex_init)},
        {"pthread_mutex_lock", reinterpret_cast<std::uint64_t>(&mutex_lock)},
        {"pthread_mutex_trylock", reinterpret_cast<std::uint64_t>(&mutex_try)},
        {"pthread_mutex_unlock", reinterpret_cast<std::uint64_t>(&mutex_unlock)},
        {"pthread_mutex_destroy", reinterpret_cast<std::uint64_t>(&mutex_destroy)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char nid[NID_LENGTH + 1];
        nid_of(c.name, nid);
        EXPECT_EQ(sync_resolve((std::string(nid) + "#libkernel#1#libkernel#257").c_str()),
                  c.address);
        EXPECT_EQ(sync_resolve((std::string(nid) + "#libScePosix#1#libkernel#257").c_str()),
                  c.address);
    }
}

} // namespace
