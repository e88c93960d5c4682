// kel-probe running guests whose service records share a page with bytes a compute shader
// writes, so that the service's store into the record faults on a page the GPU side guards and
// is served through the command processor, while that same thread delivers the guest's
// end-of-pipe events or flips. Each guest loops many times and must finish within a bound.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bootimage.h"
#include "guest.h"
#include "guest_prelude.h"
#include "src/probe_runner.h"
#include "tools/gcn/gcn_code.h"
#include "tools/gcn/guest_arrays.h"
#include "tools/gcn/sharps.h"

namespace {

using KelTest::Gcn::SharpTail;
using KelTest::Gcn::WordList;

// Every guest's compute part: the llc-built shader writes 2 * input + base into the 64 words of
// `shared.output`, which sits at the start of a page holding the service record under test.
constexpr const char compute_part[] = R"(
#define ELEMENTS 64
static unsigned int input[ELEMENTS] __attribute__((aligned(4096)));
static unsigned int dcb[512] __attribute__((aligned(4096)));
static volatile unsigned int fence __attribute__((aligned(4096)));
static unsigned int n;
static void set_sh(unsigned int reg, const unsigned int* values, unsigned int count) {
    dcb[n++] = 0xC0007600u | (count << 16);
    dcb[n++] = reg;
    for (unsigned int i = 0; i < count; ++i) dcb[n++] = values[i];
}
/* Starts a command buffer whose dispatches write into `out` with `base`. */
static void begin_compute(void* out, unsigned int base) {
    n = 0;
    for (unsigned int i = 0; i < ELEMENTS; ++i) input[i] = 3 * i + 1;
    const unsigned long pgm = (unsigned long)shader >> 8;
    const unsigned long in = (unsigned long)input, o = (unsigned long)out;
    const unsigned int threads[3] = {64, 1, 1};
    const unsigned int program[2] = {(unsigned int)pgm, (unsigned int)(pgm >> 32)};
    const unsigned int rsrc[2] = {0x2f0040u, (9u << 1) | (1u << 7)};
    const unsigned int user[9] = {(unsigned int)in, SHARP1 | (unsigned int)(in >> 32), SHARP2,
                                  SHARP3, (unsigned int)o, SHARP1 | (unsigned int)(o >> 32),
                                  SHARP2, SHARP3, base};
    set_sh(0x207, threads, 3);
    set_sh(0x20C, program, 2);
    set_sh(0x212, rsrc, 2);
    set_sh(0x240, user, 9);
}
static void check_output(const unsigned int* out, unsigned int base) {
    for (unsigned int i = 0; i < ELEMENTS; ++i) CHECK(out[i] == 2 * (3 * i + 1) + base);
}
)";

// The event array of sceKernelWaitEqueue after the shader's output on one page. Each round's
// command buffer holds four dispatches, each followed by an end-of-pipe fence with its interrupt:
// the guest's wait is woken by the first while the command processor goes on to raise the others.
constexpr const char equeue_guest[] = R"(
#define ROUNDS 48
#define PAIRS 4
static struct {
    unsigned int output[ELEMENTS];
    Event events[4];
} shared __attribute__((aligned(4096)));
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "shared") == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, (void*)0x5150) == 0);
    unsigned int value = 0;
    for (unsigned int round = 1; round <= ROUNDS; ++round) {
        begin_compute(shared.output, round);
        for (unsigned int p = 0; p < PAIRS; ++p) {
            n = dispatch_then_fence(dcb, n, 1, &fence);
            dcb[n - 2] = ++value; /* the fence's value, in place of 0xC0FFEE */
        }
        void* dcbs[1] = {dcb};
        unsigned int sizes[1] = {n * 4};
        CHECK(sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0);
        /* One interrupt follows the last fence write, so a wait is always woken after it. */
        while (fence != value) {
            int out = 0;
            unsigned int timeout = 60000000;
            CHECK(sceKernelWaitEqueue(eq, shared.events, 4, &out, &timeout) == 0);
            CHECK(out == 1);
            CHECK(shared.events[0].ident == 64);
            CHECK(shared.events[0].filter == -14);
            CHECK(shared.events[0].data == 64);
            CHECK(shared.events[0].udata == (void*)0x5150);
        }
        check_output(shared.output, round);
        CHECK(sceGnmSubmitDone() == 0);
    }
    return 0;
}
)";

// The flip-status record after the shader's output on one page, polled with
// sceVideoOutGetFlipStatus while the command processor reaches the round's flip right after the
// dispatch that guards the page.
constexpr const char flip_guest[] = R"(
#define ROUNDS 48
static struct {
    unsigned int output[ELEMENTS];
    FlipStatus status;
} shared __attribute__((aligned(4096)));
static unsigned char frames[2][256] __attribute__((aligned(256)));
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    CHECK(handle == 1);
    unsigned char attr[40];
    sceVideoOutSetBufferAttribute(attr, 0x80000000u, 1, 0, 8, 8, 8);
    void* addresses[2] = {frames[0], frames[1]};
    CHECK(sceVideoOutRegisterBuffers(handle, 0, addresses, 2, attr) == 0);
    for (unsigned int round = 1; round <= ROUNDS; ++round) {
        begin_compute(shared.output, round);
        dcb[n++] = 0xC0031500u; /* DISPATCH_DIRECT of one group */
        dcb[n++] = 1;
        dcb[n++] = 1;
        dcb[n++] = 1;
        dcb[n++] = 1;
        /* The prepare-flip packet, the last 64 dwords. */
        unsigned int* p = dcb + n;
        for (int i = 0; i < 64; ++i) p[i] = 0;
        p[0] = 0xC03E1000;
        p[1] = 0x68750777;
        n += 64;
        void* dcbs[1] = {dcb};
        unsigned int sizes[1] = {n * 4};
        CHECK(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, handle, round % 2, 1,
                                                1000 + round) == 0);
        do {
            CHECK(sceVideoOutGetFlipStatus(handle, &shared.status) == 0);
        } while (shared.status.count != round);
        CHECK(shared.status.flip_arg == 1000 + (long)round);
        CHECK(shared.status.current_buffer == (int)(round % 2));
        check_output(shared.output, round);
        CHECK(sceGnmSubmitDone() == 0);
    }
    return 0;
}
)";

std::vector<u32> ShaderImage() {
    return KelTest::Gcn::WithTrailer(
        KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/cs_groups.bin"), 0x6c0ff5e7);
}

// Runs the guest under the GPU library; a run that has not ended after `bound` is killed and
// reported as hung.
struct Outcome {
    bool hung = false;
    ProbeResult result;
};

Outcome RunBounded(const char* guest, std::initializer_list<const char*> gnm,
                   std::initializer_list<const char*> video_out, std::chrono::seconds bound) {
    const std::vector<u32> tail = SharpTail(64 * 4);
    std::string source = "static unsigned int shader[] __attribute__((aligned(256))) = {" +
                         WordList(ShaderImage()) + "};\n";
    source += "#define SHARP1 " + std::to_string(tail[0]) + "u\n#define SHARP2 " +
              std::to_string(tail[1]) + "u\n#define SHARP3 " + std::to_string(tail[2]) + "u\n";
    ScratchDir dir;
    write_good_profile(dir);
    gnm_test::SaveGuest(source + compute_part + guest, gnm, video_out, dir.file("boot.bin"));
    RunningProbe probe{{dir.file("boot.bin"), "--entry"}, dir.path, probe_path()};
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!probe.ended()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            Outcome hung{true, {}};
            hung.result.err = probe.err_so_far();
            return hung; // the probe is killed as it goes away
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Outcome{false, probe.wait()};
}

// Far beyond what the guests need on a loaded machine under a sanitizer: only a thread that never
// comes back takes this long.
constexpr std::chrono::seconds Bound{120};

// The guest finished in time and returned from its entry with every check passed.
void ExpectFinished(const Outcome& run) {
    ASSERT_FALSE(run.hung) << "the guest did not finish: " << run.result.err;
    EXPECT_EQ(run.result.exit_code, 22) << run.result.out << run.result.err;
    EXPECT_NE(run.result.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}"),
              std::string::npos)
        << run.result.out << run.result.err;
}

TEST(ServiceFaultProbe, EventWaitIntoAGpuWrittenPageWhileEndOfPipeEventsArrive) {
    ExpectFinished(RunBounded(
        equeue_guest, {"sceGnmAddEqEvent", "sceGnmSubmitCommandBuffers", "sceGnmSubmitDone"}, {},
        Bound));
}

TEST(ServiceFaultProbe, FlipStatusIntoAGpuWrittenPageWhileFlipsArrive) {
    ExpectFinished(RunBounded(
        flip_guest, {"sceGnmSubmitAndFlipCommandBuffers", "sceGnmSubmitDone"},
        {"sceVideoOutOpen", "sceVideoOutSetBufferAttribute", "sceVideoOutRegisterBuffers",
         "sceVideoOutGetFlipStatus"},
        Bound));
}

} // namespace
