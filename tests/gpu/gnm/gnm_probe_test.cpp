// kel-probe running a guest program that drives the GPU through the served libraries: event
// queue, GNM command builders, submission, end-of-pipe fence and interrupt.
#include <string>

#include <gtest/gtest.h>

#include "bootimage.h"
#include "guest.h"
#include "guest_prelude.h"
#include "src/probe_runner.h"

namespace {

// Checks GPU submission from inside three guests, kept here as C text: one waits for an
// end-of-pipe fence, one flips display buffers, one compares clocks. RunGuest builds a text into a
// boot image, runs the probe on it and returns exit code and output, which the tests then judge.
// The values themselves are compared in the guest by CHECK, so the host side sees only whether the
// guest came through to its return. The texts use CHECK, Event and submit_and_wait without
// defining them and are not complete programs on their own.
constexpr const char fence_guest[] = R"(
extern unsigned int sceGnmGetEqEventType(const Event* ev);
extern int sceGnmInsertPushMarker(unsigned int* cmd, unsigned int size, const char* text);
extern int sceGnmInsertPopMarker(unsigned int* cmd, unsigned int size);
extern int sceGnmDrawIndexAuto(unsigned int* cmd, unsigned int size, unsigned int count,
                               unsigned int flags);
static unsigned int dcb[64] __attribute__((aligned(16)));
static volatile unsigned int fence;
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "gfx") == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, (void*)0x1234) == 0);
    unsigned int n = 0;
    CHECK(sceGnmInsertPushMarker(dcb + n, 6, "e2e") == 0);
    n += 6;
    CHECK(sceGnmDrawIndexAuto(dcb + n, 7, 3, 0) == 0);
    n += 7;
    CHECK(sceGnmInsertPopMarker(dcb + n, 6) == 0);
    n += 6;
    /* End of pipe: write 0xC0FFEE to the fence once the work is done and raise the interrupt. */
    unsigned long a = (unsigned long)&fence;
    dcb[n++] = 0xC0044700;
    dcb[n++] = 0x528;
    dcb[n++] = (unsigned int)a;
    dcb[n++] = ((unsigned int)(a >> 32) & 0xFFFF) | 0x22000000;
    dcb[n++] = 0xC0FFEE;
    dcb[n++] = 0;
    Event ev = submit_and_wait(eq, dcb, n);
    CHECK(sceGnmGetEqEventType(&ev) == 64);
    CHECK(ev.udata == (void*)0x1234);
    CHECK(fence == 0xC0FFEE);
    CHECK(sceGnmSubmitDone() == 0);
    return 0;
}
)";

// Display buffers flipped by submit-and-flip with each of the four prepare-flip markers the game's
// GNM library writes; every flip must reach the flip event and advance the flip status.
constexpr const char flip_guest[] = R"(
static unsigned int dcb[80] __attribute__((aligned(16)));
static volatile unsigned int label;
static unsigned char frames[2][256] __attribute__((aligned(256)));
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    static const unsigned int markers[4] = {0x68750777, 0x68750778, 0x68750781, 0x68750780};
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "flip") == 0);
    int handle = sceVideoOutOpen(255, 0, 0, 0);
    CHECK(handle == 1);
    unsigned char attr[40];
    sceVideoOutSetBufferAttribute(attr, 0x80000000u, 1, 0, 8, 8, 8);
    void* addresses[2] = {frames[0], frames[1]};
    CHECK(sceVideoOutRegisterBuffers(handle, 0, addresses, 2, attr) == 0);
    CHECK(sceVideoOutAddFlipEvent(eq, handle, 0) == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, 0) == 0);
    for (unsigned int k = 0; k < 4; ++k) {
        unsigned long a = (unsigned long)&label;
        label = 0;
        dcb[0] = 0xC0001000;
        dcb[1] = 0;
        unsigned int* p = dcb + 2;
        for (int i = 0; i < 64; ++i) p[i] = 0;
        p[0] = 0xC03E1000;
        p[1] = markers[k];
        p[2] = (unsigned int)a;
        p[3] = (unsigned int)(a >> 32);
        p[4] = 0x77 + k;
        p[5] = 0x28;
        p[6] = 0;
        void* dcbs[1] = {dcb};
        unsigned int sizes[1] = {66 * 4};
        CHECK(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, handle, k % 2, 1,
                                                100 + k) == 0);
        wait_for_flip(eq, 100 + (long)k);
        FlipStatus status;
        CHECK(sceVideoOutGetFlipStatus(handle, &status) == 0);
        CHECK(status.count == k + 1);
        CHECK(status.current_buffer == (int)(k % 2));
        CHECK(status.flip_arg == 100 + (long)k);
        if (k == 1 || k == 2) {
            CHECK(label == 0x77 + k);
        }
        CHECK(sceGnmSubmitDone() == 0);
    }
    return 0;
}
)";

// The guest reads its own time-stamp counter around an end-of-pipe fence that writes the GPU
// performance counter, converts its reads to 800 MHz ticks with sceKernelGetTscFrequency, and
// checks that the GPU's value lies between them within 5 microseconds.
constexpr const char perf_counter_guest[] = R"(
extern unsigned long sceKernelGetTscFrequency(void);
static unsigned int dcb[16] __attribute__((aligned(16)));
static volatile unsigned long perf;
static unsigned long tsc(void) {
    __builtin_ia32_lfence();
    unsigned long t = __builtin_ia32_rdtsc();
    __builtin_ia32_lfence();
    return t;
}
static unsigned long ticks(unsigned long count, unsigned long f) {
    return count / f * 800000000ul + count % f * 800000000ul / f;
}
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "perf") == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, 0) == 0);
    const unsigned long f = sceKernelGetTscFrequency();
    CHECK(f > 0);
    unsigned long a = (unsigned long)&perf;
    unsigned int n = 0;
    dcb[n++] = 0xC0044700;
    dcb[n++] = 0x528;
    dcb[n++] = (unsigned int)a;
    dcb[n++] = ((unsigned int)(a >> 32) & 0xFFFF) | (2u << 24) | (4u << 29);
    dcb[n++] = 0;
    dcb[n++] = 0;
    const unsigned long before = tsc();
    submit_and_wait(eq, dcb, n);
    const unsigned long after = tsc();
    const unsigned long slack = 800 * 5;
    CHECK(perf != 0);
    CHECK(perf + slack >= ticks(before, f));
    CHECK(perf <= ticks(after, f) + slack);
    CHECK(sceGnmSubmitDone() == 0);
    return 0;
}
)";

// Both lists name functions the guest imports, kept apart by the library that serves them. A name
// can belong here without appearing in the guest text: the fence guest submits through
// submit_and_wait, yet sceGnmSubmitCommandBuffers is listed for it. Kernel functions such as
// sceKernelCreateEqueue are called without being listed.
ProbeResult RunGuest(const char* source, std::initializer_list<const char*> gnm,
                     std::initializer_list<const char*> video_out) {
    // The folder belongs to this call, so guests share no profile or boot image. It goes out of
    // scope on return, after the result has been built; callers must rely on the ProbeResult
    // alone.
    ScratchDir dir;
    // Profile and boot image both have to be in place before run_probe starts, since the probe is
    // given this same folder.
    write_good_profile(dir);
    gnm_test::SaveGuest(source, gnm, video_out, dir.file("boot.bin"));
    return run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
}

// The guest records 6 + 7 + 6 words for marker, draw and marker, then 6 for the end-of-pipe
// packet, 25 of the 64 in dcb. It expects the event to carry back the 0x1234 it registered as well
// as the fence value, so the interrupt and the memory write are checked separately.
TEST(GnmProbe, GuestSubmitsAndWaitsForItsFence) {
    const ProbeResult run = RunGuest(
        fence_guest,
        {"sceGnmAddEqEvent", "sceGnmGetEqEventType", "sceGnmInsertPushMarker",
         "sceGnmInsertPopMarker", "sceGnmDrawIndexAuto", "sceGnmSubmitCommandBuffers",
         "sceGnmSubmitDone"},
        {});
    // Exit code and event are both expected, and neither check stops the test, so a failing run
    // reports on both together with what the probe printed.
    EXPECT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}"), std::string::npos)
        << run.out;
    // Here finding nothing is the passing case, the reverse of the check above: returning from the
    // entry point does not by itself show that the imports were served.
    EXPECT_EQ(run.out.find("unsupported_import"), std::string::npos) << run.out;
}

// The four rounds alternate between buffers 0 and 1 and pass flip arguments 100 to 103, so a stale
// status cannot match. Round k = 2, for example, must report count 3, buffer 0 and argument 102.
// The label is cleared each round and compared only for k = 1 and 2, where 0x78 and 0x79 are due.
TEST(GnmProbe, GuestFlipsWithEachPrepareFlipMarker) {
    const ProbeResult run = RunGuest(
        flip_guest, {"sceGnmAddEqEvent", "sceGnmSubmitAndFlipCommandBuffers", "sceGnmSubmitDone"},
        {"sceVideoOutOpen", "sceVideoOutSetBufferAttribute", "sceVideoOutRegisterBuffers",
         "sceVideoOutAddFlipEvent", "sceVideoOutGetEventData", "sceVideoOutGetFlipStatus"});
    EXPECT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}"), std::string::npos)
        << run.out;
}

// The guest's ticks() divides before it multiplies to stay within 64 bits. At 3 GHz a count of 30
// billion times 800 million would be 2.4e19, past the limit of about 1.8e19; split, it gives 10 *
// 800 million = 8 billion ticks. The slack of 800 * 5 = 4000 ticks is the 5 microseconds allowed
// on either side.
TEST(GnmProbe, GuestTimeStampCounterAgreesWithTheGpuPerformanceCounter) {
    const ProbeResult run = RunGuest(
        perf_counter_guest, {"sceGnmAddEqEvent", "sceGnmSubmitCommandBuffers", "sceGnmSubmitDone"},
        {});
    // A GPU value outside the allowed span fails a CHECK in the guest, so the clocks' agreement
    // shows here only through the way the run ended.
    EXPECT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}"), std::string::npos)
        << run.out;
}

} // namespace
