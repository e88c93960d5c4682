// kel-probe running a guest that, case by case from a table, dispatches a compute shader that
// reads a texture through a T# with one bad or unusual field, then dispatches the same shader
// with the sound T# and checks every texel it copied out. A field the GPU library cannot serve
// costs only its own dispatch; one it serves (tile mode 31, the selectors 2 and 3) is read as
// the descriptor says. A submission whose command buffer is not guest memory is refused with
// the library's code. The guest returns on its own.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootimage.h"
#include "guest.h"
#include "guest_prelude.h"
#include "src/probe_runner.h"
#include "tools/gcn/gcn_code.h"
#include "tools/gcn/guest_arrays.h"
#include "tools/gcn/sharps.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"

namespace {

using KelTest::Gcn::DescriptorArray;
using KelTest::Gcn::ShaderArray;

// Each case edits up to four T# words (word, bits cleared, bits set); the fields are those of
// the image descriptor's layout: word 1 holds the data format (bits 20-25) and the number format
// (26-29), word 2 the width (0-13) and height (14-27), word 3 the four selectors (0-11), the last
// level (16-19), the tile mode (20-24) and the type (28-31), word 4 the depth (0-12) and the
// pitch (13-26).
constexpr const char descriptor_guest[] = R"(
#define SIZE 64
static unsigned int texture[SIZE * SIZE * 2] __attribute__((aligned(4096)));
static unsigned int output[SIZE * SIZE] __attribute__((aligned(4096)));
static volatile unsigned int fence __attribute__((aligned(4096)));
static unsigned int dcb[256] __attribute__((aligned(4096)));
static unsigned int n;
static void set_sh(unsigned int reg, const unsigned int* values, unsigned int count) {
    dcb[n++] = 0xC0007600u | (count << 16);
    dcb[n++] = reg;
    for (unsigned int i = 0; i < count; ++i) dcb[n++] = values[i];
}
/* Workgroup y of the reader copies row y of the texture the T# describes into the output. */
static void read_through(long eq, const unsigned int* t) {
    const unsigned long pgm = (unsigned long)reader >> 8, out = (unsigned long)output;
    unsigned int user[12];
    for (unsigned int i = 0; i < 8; ++i) user[i] = t[i];
    for (unsigned int i = 0; i < 4; ++i) user[8 + i] = vsharp[i];
    user[8] = (unsigned int)out;
    user[9] |= (unsigned int)(out >> 32) & 0xFFFF;
    const unsigned int threads[3] = {SIZE, 1, 1};
    const unsigned int program[2] = {(unsigned int)pgm, (unsigned int)(pgm >> 32)};
    const unsigned int rsrc[2] = {0x2f0040u, (12u << 1) | (1u << 7)};
    n = 0;
    set_sh(0x207, threads, 3);
    set_sh(0x20C, program, 2);
    set_sh(0x212, rsrc, 2);
    set_sh(0x240, user, 12);
    fence = 0;
    n = dispatch_then_fence(dcb, n, SIZE, &fence);
    submit_and_wait(eq, dcb, n);
    CHECK(fence == 0xC0FFEE);
}
static unsigned int texel(unsigned int x, unsigned int y) {
    return x * 3u | (y * 3u) << 8 | 0x40u << 16 | 0xFFu << 24;
}
/* Every channel within one step of what is expected. */
static int near(unsigned int got, unsigned int want) {
    for (unsigned int c = 0; c < 4; ++c) {
        const int g = (int)((got >> (8 * c)) & 0xFF), w = (int)((want >> (8 * c)) & 0xFF);
        if (g - w > 1 || w - g > 1) return 0;
    }
    return 1;
}
enum Expect { ANY, SAME, CONSTANTS };
struct Edit { unsigned int word, clear, set; };
struct Case { struct Edit edits[4]; enum Expect expect; };
static const struct Case cases[] = {
    /* SnormNz on a 32-bit format: no number conversion. First, so that the shader's first
       translation meets it. */
    {{{1, 0x3FF00000u, (6u << 26) | (4u << 20)}}, ANY},
    /* Selectors 3 and 2 for red and green: the constants 1 and 0. */
    {{{3, 0x3Fu, 3u | (2u << 3)}}, CONSTANTS},
    /* Tile modes that name nothing. */
    {{{3, 0x1F00000u, 27u << 20}}, ANY},
    {{{3, 0x1F00000u, 30u << 20}}, ANY},
    /* Tile mode 31, linear general: 64 texels of 4 bytes are the same rows as linear aligned. */
    {{{3, 0x1F00000u, 31u << 20}}, SAME},
    /* 16384 x 16384 RGBA32F in 8192 layers: far more than 4 GiB. */
    {{{1, 0x3FF00000u, (7u << 26) | (14u << 20)}, {2, 0x0FFFFFFFu, 0x0FFFFFFFu},
      {3, 0xF0000000u, 13u << 28}, {4, 0x1FFFu, 0x1FFFu}}, ANY},
    /* A macro-tiled multisampled T# of 32 samples. */
    {{{3, 0xF1FF0000u, (14u << 28) | (14u << 20) | (5u << 16)}}, ANY},
    /* A type that names no image type. */
    {{{3, 0xF0000000u, 5u << 28}}, ANY},
    /* The same address, format and extent with a pitch of 128: larger, and neither image holds
       the other; the newer replaces the cached one. */
    {{{4, 0x7FFE000u, 127u << 13}}, ANY},
};
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    for (unsigned int y = 0; y < 2 * SIZE; ++y)
        for (unsigned int x = 0; x < SIZE; ++x) texture[y * SIZE + x] = texel(x, y % SIZE);
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "descriptors") == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, 0) == 0);
    const unsigned long tex = (unsigned long)texture;
    unsigned int good[8];
    for (unsigned int i = 0; i < 8; ++i) good[i] = tsharp[i];
    good[0] = (unsigned int)(tex >> 8);
    good[1] |= (unsigned int)(tex >> 40) & 0x3F;
    for (unsigned int k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k) {
        unsigned int bad[8];
        for (unsigned int i = 0; i < 8; ++i) bad[i] = good[i];
        for (unsigned int e = 0; e < 4; ++e) {
            const struct Edit* edit = &cases[k].edits[e];
            bad[edit->word] = (bad[edit->word] & ~edit->clear) | edit->set;
        }
        for (unsigned int i = 0; i < SIZE * SIZE; ++i) output[i] = 0xEEEEEEEEu;
        read_through(eq, bad);
        for (unsigned int y = 0; y < SIZE && cases[k].expect != ANY; ++y) {
            for (unsigned int x = 0; x < SIZE; ++x) {
                const unsigned int t = texel(x, y);
                const unsigned int want =
                    cases[k].expect == SAME ? t : (t & 0xFFFF0000u) | 0x00FFu;
                CHECK(near(output[y * SIZE + x], want));
            }
        }
        /* The sound T# after it: every texel. */
        for (unsigned int i = 0; i < SIZE * SIZE; ++i) output[i] = 0xEEEEEEEEu;
        read_through(eq, good);
        for (unsigned int y = 0; y < SIZE; ++y)
            for (unsigned int x = 0; x < SIZE; ++x) CHECK(near(output[y * SIZE + x], texel(x, y)));
    }
    /* A command buffer that is not guest memory: refused with the library's code. */
    {
        void* dcbs[1] = {(void*)0x10ul};
        unsigned int sizes[1] = {64};
        CHECK(sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == (int)0x80D11000u);
    }
    CHECK(sceGnmSubmitDone() == 0);
    return 0;
}
)";

TEST(DescriptorProbe, BadDescriptorsCostOnlyTheirDispatch) {
    // Addresses are left 0: the guest adds its own.
    const AmdGpu::Image tsharp = KelTest::Gcn::Rgba8Tsharp(
        nullptr, 64, 64, static_cast<u64>(AmdGpu::TileMode::DisplayLinearAligned));
    const AmdGpu::Buffer vsharp = KelTest::Gcn::PlainVsharp(
        0, 0, 64 * 64 * 4, AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Uint);
    const std::string source =
        gnm_test::guest_prelude + ShaderArray(KEL_GCN_DIR, "reader", "cs_read_target", 0x6c0ff5e9) +
        DescriptorArray("tsharp", tsharp) + DescriptorArray("vsharp", vsharp) + descriptor_guest;
    ScratchDir dir;
    write_good_profile(dir);
    bootimage::GuestOptions options;
    options.version = 2;
    for (const char* name : {"sceGnmAddEqEvent", "sceGnmSubmitCommandBuffers", "sceGnmSubmitDone"}) {
        options.libraries[name] = "libSceGnmDriver";
    }
    bootimage::save(bootimage::build_guest(source, options).image, dir.file("boot.bin"));
    const ProbeResult run = run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
    EXPECT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}"), std::string::npos)
        << run.out << run.err;
    // The bad fields went the way of refusals, each kind logged.
    for (const char* kind : {"SnormNz descriptor", "T# with an unknown tile mode",
                             "T# of 4 GiB or more", "multisampled T# of more than 16 samples",
                             "newer, larger image"}) {
        EXPECT_NE(run.err.find(std::string{"Refusing a "} + kind), std::string::npos)
            << kind << "\n"
            << run.err;
    }
}

} // namespace
