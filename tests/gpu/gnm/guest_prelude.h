#pragma once

// The start of every GNM guest program run by kel-probe in these tests.

#include <initializer_list>
#include <string>

#include "bootimage.h"
#include "guest.h"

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

// What a guest that shows display buffers adds after the prelude: the flip status record, the
// VideoOut calls and GNM's submit-and-flip, and a wait for the flip event.
inline constexpr char video_out_prelude[] = R"(
typedef struct {
    unsigned long count, process_time, tsc;
    long flip_arg;
    unsigned long submit_tsc, reserved0;
    int gc_queue_num, flip_pending_num, current_buffer;
    unsigned int reserved1;
} FlipStatus;
extern int sceGnmSubmitAndFlipCommandBuffers(unsigned int count, void** dcbs, unsigned int* sizes,
                                             void** ccbs, unsigned int* ccb_sizes,
                                             unsigned int handle, unsigned int index,
                                             unsigned int mode, long arg);
extern int sceVideoOutOpen(int user, int bus, int index, const void* param);
extern void sceVideoOutSetBufferAttribute(void* attr, unsigned int format, unsigned int tiling,
                                          unsigned int aspect, unsigned int width,
                                          unsigned int height, unsigned int pitch);
extern int sceVideoOutRegisterBuffers(int handle, int start, void* const* addresses, int num,
                                      const void* attr);
extern int sceVideoOutAddFlipEvent(long eq, int handle, void* udata);
extern int sceVideoOutGetEventData(const Event* ev, long* data);
extern int sceVideoOutGetFlipStatus(int handle, FlipStatus* status);
extern int sceVideoOutSubmitFlip(int handle, int index, int mode, long arg);
/* Waits for the flip event, passing over up to seven others and a minute for each (a loaded
   machine's software device is slow), and checks that it carries `arg`. */
__attribute__((unused)) static void wait_for_flip(long eq, long arg) {
    int flipped = 0;
    for (int tries = 0; tries < 8 && !flipped; ++tries) {
        Event ev;
        int out = 0;
        unsigned int timeout = 60000000;
        CHECK(sceKernelWaitEqueue(eq, &ev, 1, &out, &timeout) == 0);
        if (ev.filter == -13) {
            long data = 0;
            CHECK(sceVideoOutGetEventData(&ev, &data) == 0);
            CHECK(data == arg);
            flipped = 1;
        }
    }
    CHECK(flipped);
}
)";

// A version-2 guest importing the named calls from the GNM driver and VideoOut libraries.
inline bootimage::GuestOptions GuestImports(std::initializer_list<const char*> gnm,
                                            std::initializer_list<const char*> video_out) {
    bootimage::GuestOptions options;
    options.version = 2;
    for (const char* name : gnm) {
        options.libraries[name] = "libSceGnmDriver";
    }
    for (const char* name : video_out) {
        options.libraries[name] = "libSceVideoOut";
    }
    return options;
}

// Builds `body` behind the prelude (and the VideoOut one when the guest calls VideoOut) into a
// boot image at `path`, importing the named calls from their libraries.
inline void SaveGuest(const std::string& body, std::initializer_list<const char*> gnm,
                      std::initializer_list<const char*> video_out, const std::string& path) {
    const std::string prelude =
        std::string{guest_prelude} + (video_out.size() != 0 ? video_out_prelude : "");
    bootimage::save(bootimage::build_guest(prelude + body, GuestImports(gnm, video_out)).image,
                    path);
}

} // namespace gnm_test
