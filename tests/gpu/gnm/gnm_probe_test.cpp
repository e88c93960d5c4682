// kel-probe running a guest program that drives the GPU through the served libraries: event
// queue, GNM command builders, submission, end-of-pipe fence and interrupt.
#include <string>

#include <gtest/gtest.h>

#include "bootimage.h"
#include "guest.h"
#include "src/probe_runner.h"

namespace {

// Any failed step faults at an address that names its line.
constexpr const char fence_guest[] = R"(
__attribute__((used)) unsigned char guest_procparam[64] = {64};
typedef struct {
    unsigned long ident;
    short filter;
    unsigned short flags;
    unsigned int fflags;
    unsigned long data;
    void* udata;
} Event;
extern int sceKernelCreateEqueue(long* eq, const char* name);
extern int sceKernelWaitEqueue(long eq, Event* ev, int num, int* out, unsigned int* timeout);
extern int sceGnmAddEqEvent(long eq, unsigned long id, void* udata);
extern unsigned int sceGnmGetEqEventType(const Event* ev);
extern int sceGnmInsertPushMarker(unsigned int* cmd, unsigned int size, const char* text);
extern int sceGnmInsertPopMarker(unsigned int* cmd, unsigned int size);
extern int sceGnmDrawIndexAuto(unsigned int* cmd, unsigned int size, unsigned int count,
                               unsigned int flags);
extern int sceGnmSubmitCommandBuffers(unsigned int count, void** dcbs, unsigned int* sizes,
                                      void** ccbs, unsigned int* ccb_sizes);
extern int sceGnmSubmitDone(void);
#define CHECK(c) do { if (!(c)) *(volatile int*)(unsigned long)(__LINE__ * 16) = 1; } while (0)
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
    void* dcbs[1] = {dcb};
    unsigned int sizes[1] = {n * 4};
    CHECK(sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0);
    Event ev;
    int out = 0;
    unsigned int timeout = 5000000;
    CHECK(sceKernelWaitEqueue(eq, &ev, 1, &out, &timeout) == 0);
    CHECK(out == 1);
    CHECK(sceGnmGetEqEventType(&ev) == 64);
    CHECK(ev.udata == (void*)0x1234);
    CHECK(fence == 0xC0FFEE);
    CHECK(sceGnmSubmitDone() == 0);
    return 0;
}
)";

TEST(GnmProbe, GuestSubmitsAndWaitsForItsFence) {
    ScratchDir dir;
    write_good_profile(dir);
    bootimage::GuestOptions options;
    options.version = 2;
    for (const char* name :
         {"sceGnmAddEqEvent", "sceGnmGetEqEventType", "sceGnmInsertPushMarker",
          "sceGnmInsertPopMarker", "sceGnmDrawIndexAuto", "sceGnmSubmitCommandBuffers",
          "sceGnmSubmitDone"}) {
        options.libraries[name] = "libSceGnmDriver";
    }
    bootimage::save(bootimage::build_guest(fence_guest, options).image, dir.file("boot.bin"));
    const ProbeResult run = run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
    EXPECT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("unsupported_import"), std::string::npos) << run.out;
}

} // namespace
