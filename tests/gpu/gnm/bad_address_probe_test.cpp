// kel-probe running a guest that hands the command processor packets whose guest addresses are
// not guest memory (low, non-canonical, above 2^40, wrapping), each followed by good work: every
// bad packet must cost only itself, so the good work completes and the guest ends on its own.
#include <string>

#include <gtest/gtest.h>

#include "bootimage.h"
#include "guest.h"
#include "guest_prelude.h"
#include "src/probe_runner.h"

namespace {

using gnm_test::guest_prelude;

// Guest program as C source, compiled at test time. Each case writes its bad packet at the start
// of dcb, then run() appends 11 dwords, a 5-dword WRITE_DATA and a 6-dword interrupt, so a case
// may use at most 53 of the 64. The value k rises by one per submission, so a fence left from the
// previous case cannot pass for the new one. In write_data the header counts body dwords minus
// one: two words give 4 << 16, header 0xC0043700, six dwords in all. At WRAPPING those two words
// cross the top of the address space, the second landing at 0.
constexpr const char bad_address_guest[] = R"(
static unsigned int dcb[64] __attribute__((aligned(16)));
static unsigned int ccb[16] __attribute__((aligned(16)));
static volatile unsigned int fence;
static volatile unsigned long semaphore;

#define LOW 0x10ul
#define NONCANONICAL 0x0000800000001000ul
#define ABOVE40 0x0000010000001000ul
#define WRAPPING 0xFFFFFFFFFFFFFFFCul

static unsigned int lo(unsigned long a) { return (unsigned int)a; }
static unsigned int hi(unsigned long a) { return (unsigned int)(a >> 32); }

/* WRITE_DATA of `count` words of `value` to `a`. */
static unsigned int write_data(unsigned int n, unsigned long a, unsigned int value, unsigned int count) {
    dcb[n++] = 0xC0003700u | ((count + 2) << 16);
    dcb[n++] = 5u << 8;
    dcb[n++] = lo(a);
    dcb[n++] = hi(a);
    for (unsigned int i = 0; i < count; ++i) dcb[n++] = value;
    return n;
}

/* End-of-pipe fence writing `value` to `a` (data_sel 1) and raising the interrupt. */
static unsigned int eop(unsigned int n, unsigned long a, unsigned int value) {
    dcb[n++] = 0xC0044700u;
    dcb[n++] = 0x528;
    dcb[n++] = lo(a);
    dcb[n++] = (hi(a) & 0xFFFF) | 0x22000000u;
    dcb[n++] = value;
    dcb[n++] = 0;
    return n;
}

/* Submits the bad packets dcb[0..n) (and the constant-engine words ccb[0..ccb_n)), then a
   WRITE_DATA of `k` to the fence and an interrupt; waits for it and checks the fence. */
static void run(long eq, unsigned int n, unsigned int ccb_n, unsigned int k) {
    n = write_data(n, (unsigned long)&fence, k, 1);
    dcb[n++] = 0xC0044700u; /* EVENT_WRITE_EOP: interrupt only */
    dcb[n++] = 0x528;
    dcb[n++] = 0;
    dcb[n++] = 1u << 24;
    dcb[n++] = 0;
    dcb[n++] = 0;
    void* dcbs[1] = {dcb};
    unsigned int sizes[1] = {n * 4};
    void* ccbs[1] = {ccb};
    unsigned int ccb_sizes[1] = {ccb_n * 4};
    CHECK(sceGnmSubmitCommandBuffers(1, dcbs, sizes, ccb_n ? ccbs : 0, ccb_n ? ccb_sizes : 0) == 0);
    Event ev;
    int out = 0;
    unsigned int timeout = 5000000;
    CHECK(sceKernelWaitEqueue(eq, &ev, 1, &out, &timeout) == 0);
    CHECK(out == 1);
    CHECK(fence == k);
}

int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "bad") == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, 0) == 0);
    unsigned int k = 0, n;

    /* WRITE_DATA to a low, a non-canonical, an above-2^40 and a wrapping address. */
    run(eq, write_data(0, LOW, 1, 1), 0, ++k);
    run(eq, write_data(0, NONCANONICAL, 1, 1), 0, ++k);
    run(eq, write_data(0, ABOVE40, 1, 1), 0, ++k);
    run(eq, write_data(0, WRAPPING, 1, 2), 0, ++k);

    /* An end-of-pipe fence aimed at a low address: its write is dropped, its interrupt is not.
       The good write goes first, so the interrupt this fence raises finds it done. */
    n = write_data(0, (unsigned long)&fence, ++k, 1);
    n = eop(n, LOW, 1);
    {
        void* dcbs[1] = {dcb};
        unsigned int sizes[1] = {n * 4};
        CHECK(sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0);
        Event ev;
        int out = 0;
        unsigned int timeout = 5000000;
        CHECK(sceKernelWaitEqueue(eq, &ev, 1, &out, &timeout) == 0);
        CHECK(fence == k);
    }

    /* End-of-shader fence and GDS store aimed outside. */
    n = 0;
    dcb[n++] = 0xC0034800u;
    dcb[n++] = 0x514;
    dcb[n++] = lo(NONCANONICAL);
    dcb[n++] = (hi(NONCANONICAL) & 0xFFFF) | (2u << 29);
    dcb[n++] = 7;
    run(eq, n, 0, ++k);
    n = 0;
    dcb[n++] = 0xC0034800u;
    dcb[n++] = 0x514;
    dcb[n++] = lo(LOW);
    dcb[n++] = (1u << 29);
    dcb[n++] = 1u << 16;
    run(eq, n, 0, ++k);

    /* ZPASS occlusion dump aimed above 2^40. */
    n = 0;
    dcb[n++] = 0xC0024600u;
    dcb[n++] = 57 | (1u << 8);
    dcb[n++] = lo(ABOVE40);
    dcb[n++] = hi(ABOVE40);
    run(eq, n, 0, ++k);

    /* INDIRECT_BUFFER of 2^20 - 1 dwords at a low address. */
    n = 0;
    dcb[n++] = 0xC0023F00u;
    dcb[n++] = lo(LOW);
    dcb[n++] = hi(LOW);
    dcb[n++] = 0xFFFFF;
    run(eq, n, 0, ++k);

    /* MEM_SEMAPHORE signal and wait on low addresses (its address has 40 bits). */
    n = 0;
    dcb[n++] = 0xC0013900u;
    dcb[n++] = 0x1000;
    dcb[n++] = (6u << 29);
    run(eq, n, 0, ++k);
    n = 0;
    dcb[n++] = 0xC0013900u;
    dcb[n++] = lo(LOW);
    dcb[n++] = (7u << 29);
    run(eq, n, 0, ++k);

    /* WAIT_REG_MEM on a word above 2^40 that would never be met. */
    n = 0;
    dcb[n++] = 0xC0053C00u;
    dcb[n++] = 3 | (1u << 4);
    dcb[n++] = lo(ABOVE40);
    dcb[n++] = hi(ABOVE40);
    dcb[n++] = 1;
    dcb[n++] = 0xFFFFFFFF;
    dcb[n++] = 10;
    run(eq, n, 0, ++k);

    /* COND_EXEC with its flag at a low address. */
    n = 0;
    dcb[n++] = 0xC0022200u;
    dcb[n++] = lo(LOW);
    dcb[n++] = 0;
    dcb[n++] = 0;
    run(eq, n, 0, ++k);

    /* DMA_DATA from an unmapped source into the semaphore word. */
    n = 0;
    dcb[n++] = 0xC0055000u;
    dcb[n++] = 0;
    dcb[n++] = lo(ABOVE40);
    dcb[n++] = hi(ABOVE40);
    dcb[n++] = lo((unsigned long)&semaphore);
    dcb[n++] = hi((unsigned long)&semaphore);
    dcb[n++] = 8;
    run(eq, n, 0, ++k);

    /* Indirect draw whose arguments lie above 2^40. */
    n = 0;
    dcb[n++] = 0xC0021100u;
    dcb[n++] = 1;
    dcb[n++] = lo(ABOVE40);
    dcb[n++] = hi(ABOVE40);
    dcb[n++] = 0xC0032400u;
    dcb[n++] = 0;
    dcb[n++] = 0;
    dcb[n++] = 0;
    dcb[n++] = 0;
    run(eq, n, 0, ++k);

    /* Constant engine: DUMP_CONST_RAM to a low address, INDIRECT_BUFFER_CONST at an unmapped
       range. */
    ccb[0] = 0xC0038300u;
    ccb[1] = 0;
    ccb[2] = 4;
    ccb[3] = lo(LOW);
    ccb[4] = hi(LOW);
    ccb[5] = 0xC0023300u;
    ccb[6] = lo(ABOVE40);
    ccb[7] = hi(ABOVE40) & 0xFFFF;
    ccb[8] = 64;
    run(eq, 0, 9, ++k);

    CHECK(semaphore == 0);
    CHECK(sceGnmSubmitDone() == 0);
    return 0;
}
)";

// The guest does the detailed checking, and the host only sees whether it got to the end. A bad
// packet that stalls the queue, such as the WAIT_REG_MEM whose condition is never met, shows up as
// a wait that runs out after 5,000,000 microseconds and fails a CHECK. All cases share one event
// queue, so each submission must raise exactly one interrupt. That is why the end-of-pipe case,
// whose own packet raises one, submits by hand: through run() there would be two, and the first
// could wake the guest before the good write.
TEST(GnmBadAddressProbe, EachBadPacketCostsOnlyItselfAndTheGuestEndsOnItsOwn) {
    ScratchDir dir;
    // The profile has to be in the scratch directory before the probe starts, since that same
    // directory is handed to run_probe below.
    write_good_profile(dir);
    bootimage::GuestOptions options;
    options.version = 2;
    // Names the library that each GNM import of the guest is bound to. The list matches the three
    // sceGnm functions the guest text calls, so a call added there belongs here too; the two
    // sceKernel functions it uses get no entry.
    for (const char* name : {"sceGnmAddEqEvent", "sceGnmSubmitCommandBuffers", "sceGnmSubmitDone"}) {
        options.libraries[name] = "libSceGnmDriver";
    }
    // The prelude must come first: the guest text uses CHECK, Event and the sce functions without
    // declaring them. Wrapping it in std::string makes the + a string concatenation, as two
    // character arrays cannot be added.
    bootimage::save(
        bootimage::build_guest(std::string{guest_prelude} + bad_address_guest, options).image,
        dir.file("boot.bin"));
    // Runs the image saved just above, so the save must stay ahead of this call. The scratch
    // directory is declared first in the test and therefore outlives the run.
    const ProbeResult run = run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
    // Both output streams are printed on a mismatch, because a failure inside the guest is
    // otherwise visible here only as a different number.
    EXPECT_EQ(run.exit_code, 22) << run.out << run.err;
    // The exit code is paired with the event the probe prints when the entry point returns. The
    // search is for the exact bytes, so a change in the spacing or key order of that JSON fails
    // the test even if the guest behaved.
    EXPECT_NE(run.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}"), std::string::npos)
        << run.out;
}

} // namespace
