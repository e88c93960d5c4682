/*
 * Runs threaded guest programs under the probe built without a GPU and judges them by the one
 * event they end with. Each test hands a C body to run_guest, which puts the shared prelude in
 * front, builds a version-2 image, runs it and picks the symbol, rdi and rsi out of the event.
 * Inside the guest, CHECK gathers failures as bits and carries on, so a single run can show
 * several broken checks. EXPECT_REPORT then compares mask and detail as text; the smashed-canary
 * test instead expects the run to end at a different import.
 */
#include <gtest/gtest.h>

#include <string>

#include "bootimage.h"
#include "guest.h"
#include "probe_runner.h"

// Version-2 guests with threads, guest TLS and the synchronisation services, run with "--entry".
// A guest prints its findings by calling the import kel_test_report, which nothing serves: the run
// ends with the unsupported-import report, whose "rdi" is the mask of failed checks and "rsi" a
// detail the guest computed.

namespace {

using bootimage::GuestOptions;

// CHECK sets its bit with an atomic OR because guest threads share the mask. Bit numbers must stay
// below 64 and be distinct within a body for the mask to name the check: a lone failure of
// CHECK(3, ...) reports 0x8. The start helper uses default attributes and returns 0 when the
// thread could not be created.
const char prelude[] = R"(
typedef unsigned long long u64;
typedef unsigned int u32;
__attribute__((used)) unsigned char guest_procparam[64] = {64};

extern void kel_test_report(u64 failures, u64 detail);
extern int scePthreadCreate(void** thread, void** attr, void* (*entry)(void*), void* arg, const char* name);
extern int scePthreadJoin(void* thread, void** result);
extern void* scePthreadSelf(void);
extern int scePthreadAttrInit(void** attr);
extern int scePthreadAttrSetstacksize(void** attr, u64 size);
extern int scePthreadMutexLock(void** mutex);
extern int scePthreadMutexTrylock(void** mutex);
extern int scePthreadMutexUnlock(void** mutex);
extern int scePthreadCondInit(void** cond, const void* attr, const char* name);
extern int scePthreadCondTimedwait(void** cond, void** mutex, u32 microseconds);
extern int scePthreadCondSignal(void** cond);
extern int sceKernelCreateEventFlag(u64* handle, const char* name, u32 attr, u64 pattern, const void* options);
extern int sceKernelWaitEventFlag(u64 handle, u64 pattern, u32 mode, u64* result, u32* timeout);
extern int sceKernelSetEventFlag(u64 handle, u64 pattern);
extern int sceKernelCreateSema(int* handle, const char* name, u32 attr, int initial, int maximum, const void* options);
extern int sceKernelWaitSema(int handle, int count, u32* timeout);
extern int sceKernelSignalSema(int handle, int count);
extern int sceKernelDeleteSema(int handle);
extern int sceKernelUsleep(u32 microseconds);

static u64 failures;
#define CHECK(bit, condition) do { if (!(condition)) __atomic_or_fetch(&failures, 1ull << (bit), __ATOMIC_SEQ_CST); } while (0)

static void* start(void* (*entry)(void*), void* arg, const char* name) {
    void* thread = 0;
    if (scePthreadCreate(&thread, 0, entry, arg, name) != 0) return 0;
    return thread;
}
)";

// The members stay as the text the probe printed, so expected numbers have to be formatted the
// same way before they are compared.
struct Report {
    ProbeResult result;
    std::string symbol;
    std::string rdi;
    std::string rsi;
};

Report run_guest(const std::string& body, std::vector<std::string> flags = {}) {
    ScratchDir dir;
    write_good_profile(dir);
    GuestOptions options;
    // Version 2 is required because the loader resolves imports for it; in a version-1 image each
    // import stays a trap and the first service call would end the run.
    options.version = 2;
    options.extra_flags = std::move(flags);
    const bootimage::Guest guest = bootimage::build_guest(std::string(prelude) + body, options);
    bootimage::save(guest.image, dir.file("boot.bin"));
    Report report;
    report.result = run_probe_without_gpu({dir.file("boot.bin"), "--entry"});
    const std::string& out = report.result.out;
    report.symbol = probe_event_member(out, "symbol");
    report.rdi = probe_event_member(out, "rdi");
    report.rsi = probe_event_member(out, "rsi");
    return report;
}

// Gives lower-case digits without leading zeros, matching the probe's output: 0 becomes "0x0" and
// 80000 becomes "0x13880".
std::string hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%llx", (unsigned long long)value);
    return text;
}

// The search resumes one character after each hit, so overlapping occurrences count separately:
// "aa" is found twice in "aaa".
int count_of(const std::string& text, const std::string& piece) {
    int count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

// As a macro it reports a failure at the line of the test that used it, and the do-while makes it
// a single statement. The expected exit code is 20 because the reporting import itself is
// unsupported.
#define EXPECT_REPORT(report, failures, detail)                                                \
    do {                                                                                       \
        EXPECT_EQ((report).result.exit_code, 20) << (report).result.out << (report).result.err; \
        EXPECT_EQ((report).symbol, bootimage::identity("kel_test_report")) << (report).result.out; \
        EXPECT_EQ((report).rdi, hex(failures)) << "mask of failed checks";                     \
        EXPECT_EQ((report).rsi, hex(detail));                                                  \
    } while (0)

} // namespace

// Every thread, the main one included, reaches its own TLS block below its thread pointer, the
// control block's self pointer and the canary through FS (rewritten to GS), and __tls_get_addr
// agrees; each created thread finds its handle in control-block word 2. The whole guest is built
// with stack-protector checks on every function, so every call also checks the canary.
TEST(RuntimeGuestThreads, ThreadsWithTlsJoin) {
    // The 16-byte TlsData block must end exactly at the thread pointer, hence the address tp - 16.
    // Each thread stores its own id there and rereads it across 20 sleeps, so a block shared
    // between threads would show up as a changed owner. A worker returns six failure bits, which
    // main packs from bit 9 + 8 * i, with bit 8 + 8 * i marking that there were any: if the second
    // worker returns 4, bits 16 and 19 are set and the mask is 0x90000.
    const Report report = run_guest(R"(
struct TlsData { u64 seed; u64 owner; };
static __thread struct TlsData tls_data __attribute__((used)) = {0x5eed, 0};
static u64 tls_index[2] = {1, 0};
extern void* __tls_get_addr(u64* index);
extern u64 __stack_chk_guard;

static u64 thread_pointer(void) { u64 v; __asm__ volatile("mov %%fs:0, %0" : "=r"(v)); return v; }
static u64 fs_canary(void) { u64 v; __asm__ volatile("mov %%fs:0x28, %0" : "=r"(v)); return v; }

static u64 check_tls(u64 id) {
    u64 bad = 0;
    const u64 tp = thread_pointer();
    if (tp == 0 || *(u64*)tp != tp) bad |= 1;
    const u64 canary = fs_canary();
    if (canary != __stack_chk_guard || canary == 0 || (canary & 0xff) != 0) bad |= 2;
    struct TlsData* data = __tls_get_addr(tls_index);
    if ((u64)data != tp - sizeof(struct TlsData)) bad |= 4;
    if (data->seed != 0x5eed || data->owner != 0) bad |= 8;
    data->owner = id;
    for (int i = 0; i < 20; ++i) {
        sceKernelUsleep(200);
        if (data->owner != id || ((struct TlsData*)(thread_pointer() - 16))->owner != id) bad |= 16;
    }
    return bad;
}

static void* worker(void* arg) {
    u64 bad = check_tls((u64)arg);
    if (((u64*)thread_pointer())[2] != (u64)scePthreadSelf()) bad |= 32;
    return (void*)bad;
}

int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    CHECK(0, check_tls(100) == 0);
    void* me = scePthreadSelf();
    CHECK(1, me != 0 && me == scePthreadSelf());
    CHECK(2, ((u64*)thread_pointer())[2] == (u64)me);

    void* attr = 0;
    CHECK(3, scePthreadAttrInit(&attr) == 0);
    CHECK(4, scePthreadAttrSetstacksize(&attr, 0x10000) == 0);
    void* threads[4];
    for (u64 i = 0; i < 4; ++i) {
        threads[i] = 0;
        CHECK(5, scePthreadCreate(&threads[i], &attr, worker, (void*)(i + 1), "tls-worker") == 0);
    }
    u64 joined = 0;
    for (u64 i = 0; i < 4; ++i) {
        void* result = (void*)-1;
        if (scePthreadJoin(threads[i], &result) == 0) ++joined;
        CHECK(8 + 8 * i, result == 0);
        if (result != 0) __atomic_or_fetch(&failures, (u64)result << (9 + 8 * i), __ATOMIC_SEQ_CST);
    }
    CHECK(6, scePthreadJoin(threads[0], 0) == (int)0x80020016);
    CHECK(7, scePthreadJoin(me, 0) == (int)0x8002000B);
    kel_test_report(failures, joined);
    return 0;
}
)", {"-fstack-protector-all"});
    // The detail counts successful joins. The guest has also checked that joining a finished
    // thread a second time and joining itself are both refused.
    EXPECT_REPORT(report, 0, 4);
    EXPECT_EQ(count_of(report.result.out, "Created native guest thread: tls-worker\n"), 4) << report.result.out;
    // Every function's canary load and check are rewritten, beyond the guest's own reads.
    const std::string patch = report.result.err.substr(report.result.err.find("TCB_PATCH"));
    // The text after the first '=' is given the start of a JSON object, so the event reader can
    // pick out the number that follows.
    EXPECT_GT(std::stoi(probe_event_member("{\"n\":" + patch.substr(patch.find('=') + 1), "n")), 10) << report.result.err;
}

// scePthreadExit from inside nested guest calls ends only that thread; its joiner gets the value.
TEST(RuntimeGuestThreads, ThreadExitFromNestedGuestCalls) {
    // The empty assembly statement after the recursive call prevents a tail call, so the frames
    // really nest: depth 3 means four calls of leave are active when scePthreadExit runs. If a
    // thread came back through its entry function instead, the joiner would see 1.
    const Report report = run_guest(R"(
extern void scePthreadExit(void* result);
__attribute__((noinline)) static void leave(u64 depth) {
    if (depth == 0) scePthreadExit((void*)0x5150);
    leave(depth - 1);
    __asm__ volatile("" ::: "memory");
}
static void* exiting(void* arg) {
    leave((u64)arg);
    return (void*)1;
}
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    void* result = 0;
    CHECK(0, scePthreadJoin(start(exiting, (void*)3, "exiting"), &result) == 0);
    u64 total = (u64)result;
    CHECK(1, scePthreadJoin(start(exiting, (void*)0, "exiting"), &result) == 0);
    kel_test_report(failures, total + (u64)result);
    return 0;
}
)");
    // Both threads leave with 0x5150, one from depth 3 and one from depth 0, so the sum is 0xa2a0.
    EXPECT_REPORT(report, 0, 2 * 0x5150);
}

// A smashed canary reaches __stack_chk_fail, which nothing serves here.
TEST(RuntimeGuestThreads, SmashedCanaryIsCaught) {
    // The volatile length hides the loop bound from the compiler. Writing 48 bytes into a 16-byte
    // buffer overwrites the canary above it, and the check at the end of smash finds the
    // difference before the function returns.
    const Report report = run_guest(R"(
extern void __stack_chk_fail(void);
static volatile int length = 48;
__attribute__((noinline)) static void smash(void) {
    char buffer[16];
    for (int i = 0; i < length; ++i) ((volatile char*)buffer)[i] = 'A';
}
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    smash();
    kel_test_report(1, 0);
    return 0;
}
)", {"-fstack-protector-all"});
    // An ordinary report gives exit code 20 as well, so it is the symbol that separates a caught
    // overwrite from a guest that carried on to kel_test_report.
    EXPECT_EQ(report.result.exit_code, 20) << report.result.out << report.result.err;
    EXPECT_EQ(report.symbol, bootimage::identity("__stack_chk_fail")) << report.result.out;
}

// Four threads increment one plain counter under a zero-initialised (error-checking) mutex; the
// misuses answer their kernel error codes.
TEST(RuntimeGuestThreads, MutexContention) {
    // The volatile access forces a separate load and store in each pass, so two threads inside the
    // lock at once could lose an increment and lower the total. The intruder has to be another
    // thread, since the answers depend on the owner: it must fail to unlock or try-lock a mutex
    // main holds, while main itself gets the deadlock code 0x8002000B on a second lock.
    const Report report = run_guest(R"(
static void* mutex;
static u64 counter;
static volatile int held;

static void* adder(void* arg) {
    (void)arg;
    for (int i = 0; i < 20000; ++i) {
        if (scePthreadMutexLock(&mutex) != 0) return (void*)1;
        ++*(volatile u64*)&counter;
        if (scePthreadMutexUnlock(&mutex) != 0) return (void*)1;
    }
    return 0;
}

static void* intruder(void* arg) {
    (void)arg;
    u64 bad = 0;
    if (scePthreadMutexUnlock(&mutex) != (int)0x80020001) bad |= 1;
    if (scePthreadMutexTrylock(&mutex) != (int)0x80020010) bad |= 2;
    return (void*)bad;
}

int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    void* threads[4];
    for (int i = 0; i < 4; ++i) threads[i] = start(adder, 0, "adder");
    for (int i = 0; i < 4; ++i) {
        void* result = (void*)1;
        CHECK(0, threads[i] != 0 && scePthreadJoin(threads[i], &result) == 0 && result == 0);
    }
    CHECK(1, scePthreadMutexLock(&mutex) == 0);
    CHECK(2, scePthreadMutexLock(&mutex) == (int)0x8002000B);
    void* result = (void*)-1;
    scePthreadJoin(start(intruder, 0, "intruder"), &result);
    CHECK(3, result == 0);
    CHECK(4, scePthreadMutexUnlock(&mutex) == 0);
    CHECK(5, scePthreadMutexUnlock(&mutex) == (int)0x80020001);
    kel_test_report(failures, counter);
    return 0;
}
)");
    // Four threads with 20000 increments each make 80000; main reads the counter after joining
    // them all.
    EXPECT_REPORT(report, 0, 80000);
}

// Timed waits that nobody signals time out with the mutex held again; a signalled wait wakes.
TEST(RuntimeGuestThreads, ConditionVariableTimeouts) {
    // Main holds the mutex when it starts the signaller, so ready cannot change until a wait
    // releases the mutex, and the signal cannot slip in between the test of ready and the wait.
    // The loop accepts timeouts and early wake-ups, and it gives up after 100 waits of at most one
    // second each.
    const Report report = run_guest(R"(
static void* mutex;
static void* cond;
static volatile int ready;

static void* signaller(void* arg) {
    (void)arg;
    sceKernelUsleep(2000);
    scePthreadMutexLock(&mutex);
    ready = 1;
    scePthreadCondSignal(&cond);
    scePthreadMutexUnlock(&mutex);
    return 0;
}

int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    CHECK(0, scePthreadCondInit(&cond, 0, "cond") == 0);
    CHECK(1, scePthreadCondInit(0, 0, "cond") == (int)0x80020016);
    CHECK(2, scePthreadMutexLock(&mutex) == 0);
    CHECK(3, scePthreadCondTimedwait(&cond, &mutex, 0) == (int)0x8002003C);
    CHECK(4, scePthreadCondTimedwait(&cond, &mutex, 3000) == (int)0x8002003C);
    // Still held: an error-checking mutex refuses a second lock.
    CHECK(5, scePthreadMutexLock(&mutex) == (int)0x8002000B);
    void* thread = start(signaller, 0, "signaller");
    u64 waits = 0;
    while (!ready && waits < 100) {
        const int result = scePthreadCondTimedwait(&cond, &mutex, 1000000);
        CHECK(6, result == 0 || result == (int)0x8002003C);
        ++waits;
    }
    CHECK(7, ready == 1);
    CHECK(8, scePthreadMutexUnlock(&mutex) == 0);
    CHECK(9, scePthreadJoin(thread, 0) == 0);
    kel_test_report(failures, ready);
    return 0;
}
)");
    // The detail is ready itself, so 1 shows that the loop ended because the signaller ran and not
    // because the waits ran out.
    EXPECT_REPORT(report, 0, 1);
}

// The steps build on each other. The first flag wait clears the bits it waited for, so the later
// wait for 0x1 has nothing to find and times out. The semaphore starts at 0 with a maximum of 2,
// so asking for or adding 3 is refused, and a waiter for 2 needs both single signals. That waiter
// takes the count back to 0, which leaves the next one blocked until the semaphore is deleted.
TEST(RuntimeGuestThreads, EventFlagsAndSemaphores) {
    const Report report = run_guest(R"(
static u64 flag;
static int sema;
static u64 seen_pattern;

static void* flag_waiter(void* arg) {
    (void)arg;
    // All of 0x3, clearing the waited bits; only 0x1 is set when this starts.
    return (void*)(u64)(unsigned)sceKernelWaitEventFlag(flag, 0x3, 0x21, &seen_pattern, 0);
}

static void* sema_waiter(void* arg) {
    return (void*)(u64)(unsigned)sceKernelWaitSema(sema, (int)(u64)arg, 0);
}

int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    CHECK(0, sceKernelCreateEventFlag(&flag, "flag", 0, 0x1, 0) == 0);
    void* waiter = start(flag_waiter, 0, "flag waiter");
    sceKernelUsleep(2000);
    CHECK(1, sceKernelSetEventFlag(flag, 0x2) == 0);
    void* result = (void*)-1;
    CHECK(2, scePthreadJoin(waiter, &result) == 0 && result == 0);
    CHECK(3, seen_pattern == 0x3);
    u32 timeout = 1000;
    CHECK(4, sceKernelWaitEventFlag(flag, 0x1, 0x02, 0, &timeout) == (int)0x8002003C);
    CHECK(5, timeout == 0);
    CHECK(6, sceKernelWaitEventFlag(flag, 0x1, 0x03, 0, 0) == (int)0x80020016);
    CHECK(7, sceKernelWaitEventFlag(flag, 0x1, 0x31, 0, 0) == (int)0x80020016);
    CHECK(8, sceKernelWaitEventFlag(999, 0x1, 0x01, 0, 0) == (int)0x80020003);

    CHECK(9, sceKernelCreateSema(&sema, "sema", 0, 0, 2, 0) == 0);
    timeout = 500;
    CHECK(10, sceKernelWaitSema(sema, 1, &timeout) == (int)0x8002003C);
    CHECK(11, timeout == 0);
    CHECK(12, sceKernelSignalSema(sema, 3) == (int)0x80020016);
    CHECK(13, sceKernelWaitSema(sema, 3, 0) == (int)0x80020016);
    waiter = start(sema_waiter, (void*)2, "sema waiter");
    CHECK(14, sceKernelSignalSema(sema, 1) == 0);
    sceKernelUsleep(1000);
    CHECK(15, sceKernelSignalSema(sema, 1) == 0);
    result = (void*)-1;
    CHECK(16, scePthreadJoin(waiter, &result) == 0 && result == 0);

    // Deleting the semaphore wakes a waiter with "no such object".
    waiter = start(sema_waiter, (void*)1, "sema waiter");
    sceKernelUsleep(3000);
    CHECK(17, sceKernelDeleteSema(sema) == 0);
    result = 0;
    CHECK(18, scePthreadJoin(waiter, &result) == 0);
    CHECK(19, sceKernelSignalSema(sema, 1) == (int)0x80020003);
    kel_test_report(failures, (u64)result);
    return 0;
}
)");
    // The detail is what the blocked waiter got when its semaphore was deleted. The guest casts
    // the int result through unsigned, so it is zero-extended; a direct cast to u64 would report
    // 0xffffffff80020003.
    EXPECT_REPORT(report, 0, 0x80020003);
}
