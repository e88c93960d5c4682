#pragma once

// The start of every GNM guest program run by kel-probe in these tests.

namespace gnm_test {

// What every guest here starts with: the process parameters, the event record and the calls all
// of them make. Any failed CHECK faults at an address that names its line.
inline constexpr char guest_prelude[] = R"(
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
extern int sceGnmSubmitCommandBuffers(unsigned int count, void** dcbs, unsigned int* sizes,
                                      void** ccbs, unsigned int* ccb_sizes);
extern int sceGnmSubmitDone(void);
#define CHECK(c) do { if (!(c)) *(volatile int*)(unsigned long)(__LINE__ * 16) = 1; } while (0)
/* Submits one command buffer of n dwords and waits for the one event it raises, up to a minute:
   on a loaded machine the software device may take seconds. */
static Event submit_and_wait(long eq, unsigned int* dcb, unsigned int n) {
    void* dcbs[1] = {dcb};
    unsigned int sizes[1] = {n * 4};
    CHECK(sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0);
    Event ev;
    int out = 0;
    unsigned int timeout = 60000000;
    CHECK(sceKernelWaitEqueue(eq, &ev, 1, &out, &timeout) == 0);
    CHECK(out == 1);
    return ev;
}
/* Appends a one-dimensional dispatch of `groups` groups and an end-of-pipe write of 0xC0FFEE to
   the fence with an interrupt; returns the new length. */
__attribute__((unused)) static unsigned int dispatch_then_fence(unsigned int* dcb, unsigned int n,
                                                              unsigned int groups,
                                                              volatile unsigned int* fence) {
    dcb[n++] = 0xC0031500u; /* DISPATCH_DIRECT */
    dcb[n++] = groups;
    dcb[n++] = 1;
    dcb[n++] = 1;
    dcb[n++] = 1;
    const unsigned long a = (unsigned long)fence;
    dcb[n++] = 0xC0044700u; /* EVENT_WRITE_EOP */
    dcb[n++] = 0x528;
    dcb[n++] = (unsigned int)a;
    dcb[n++] = ((unsigned int)(a >> 32) & 0xFFFF) | 0x22000000u;
    dcb[n++] = 0xC0FFEE;
    dcb[n++] = 0;
    return n;
}
)";

} // namespace gnm_test
