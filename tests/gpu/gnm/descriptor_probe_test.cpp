// kel-probe running a guest that, case by case from a table, dispatches a compute shader that
// reads a texture through a T# with one bad or unusual field, then dispatches the same shader
// with the sound T# and checks every texel it copied out. A field the GPU library cannot serve
// costs only its own dispatch; one it serves (tile mode 31, the selectors 2 and 3) is read as
// the descriptor says. Depth-compare reads of T#s with no depth format cost only themselves, and
// one of the same texels as 32-bit floats compares them. A submission whose command buffer is not guest memory is refused with
// the library's code. A second guest does the same with draws under a bad colour or depth
// buffer, and with flips of display buffers it never registered. The guests return on their own.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootimage.h"
#include "draw_helpers.h"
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
static float depths[SIZE * SIZE] __attribute__((aligned(4096)));
static unsigned int output[SIZE * SIZE] __attribute__((aligned(4096)));
static volatile unsigned int fence __attribute__((aligned(4096)));
static unsigned int dcb[256] __attribute__((aligned(4096)));
static unsigned int n;
static void set_sh(unsigned int reg, const unsigned int* values, unsigned int count) {
    dcb[n++] = 0xC0007600u | (count << 16);
    dcb[n++] = reg;
    for (unsigned int i = 0; i < count; ++i) dcb[n++] = values[i];
}
/* One workgroup per row of `kernel` with the given user data, then the fence; waits for both. */
static void run_kernel(long eq, const void* kernel, unsigned int rsrc1, const unsigned int* user,
                       unsigned int user_count) {
    const unsigned long pgm = (unsigned long)kernel >> 8;
    const unsigned int threads[3] = {SIZE, 1, 1};
    const unsigned int program[2] = {(unsigned int)pgm, (unsigned int)(pgm >> 32)};
    const unsigned int rsrc[2] = {rsrc1, (user_count << 1) | (1u << 7)};
    n = 0;
    set_sh(0x207, threads, 3);
    set_sh(0x20C, program, 2);
    set_sh(0x212, rsrc, 2);
    set_sh(0x240, user, user_count);
    fence = 0;
    n = dispatch_then_fence(dcb, n, SIZE, &fence);
    submit_and_wait(eq, dcb, n);
    CHECK(fence == 0xC0FFEE);
}
/* Workgroup y of the reader copies row y of the texture the T# describes into the output. */
static void read_through(long eq, const unsigned int* t) {
    const unsigned long out = (unsigned long)output;
    unsigned int user[12];
    for (unsigned int i = 0; i < 8; ++i) user[i] = t[i];
    for (unsigned int i = 0; i < 4; ++i) user[8 + i] = vsharp[i];
    user[8] = (unsigned int)out;
    user[9] |= (unsigned int)(out >> 32) & 0xFFFF;
    run_kernel(eq, reader, 0x2f0040u, user, 12);
}
/* The same through the comparer, with point sampling and the compare function LESS in the S#:
   each texel of row y compared with 0.5, times 255. */
static void compare_through(long eq, const unsigned int* t) {
    const unsigned long out = (unsigned long)output;
    unsigned int user[16];
    for (unsigned int i = 0; i < 8; ++i) user[i] = t[i];
    user[8] = 1u << 12;
    user[9] = user[10] = user[11] = 0;
    for (unsigned int i = 0; i < 4; ++i) user[12 + i] = vsharp[i];
    user[12] = (unsigned int)out;
    user[13] |= (unsigned int)(out >> 32) & 0xFFFF;
    run_kernel(eq, comparer, 0x2f0080u, user, 16);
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
    /* Depth-compare reads: of the texels as RGBA8 and as 32-bit signed integers, neither of
       which has a depth format (the null image: anything), then of the same texels as 32-bit
       floats, x / 64 in column x. */
    {
        for (unsigned int i = 0; i < SIZE * SIZE; ++i) depths[i] = (float)(i % SIZE) / SIZE;
        const unsigned long d = (unsigned long)depths;
        unsigned int cmp[8];
        for (unsigned int i = 0; i < 8; ++i) cmp[i] = good[i];
        cmp[0] = (unsigned int)(d >> 8);
        cmp[1] = (cmp[1] & ~0x3Fu) | ((unsigned int)(d >> 40) & 0x3F);
        compare_through(eq, cmp);
        cmp[1] = (cmp[1] & ~0x3FF00000u) | (5u << 26) | (4u << 20);
        compare_through(eq, cmp);
        cmp[1] = (cmp[1] & ~0x3FF00000u) | (7u << 26) | (4u << 20);
        for (unsigned int i = 0; i < SIZE * SIZE; ++i) output[i] = 0xEEEEEEEEu;
        compare_through(eq, cmp);
        for (unsigned int y = 0; y < SIZE; ++y)
            for (unsigned int x = 0; x < SIZE; ++x)
                CHECK(output[y * SIZE + x] == (x > SIZE / 2 ? 255u : 0u));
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
        ShaderArray(KEL_GCN_DIR, "comparer", "cs_compare_target", 0x6c0ff5eb) +
        DescriptorArray("tsharp", tsharp) + DescriptorArray("vsharp", vsharp) + descriptor_guest;
    ScratchDir dir;
    const ProbeResult run = gnm_test::RunDrawGuest(
        dir, source, {"sceGnmAddEqEvent", "sceGnmSubmitCommandBuffers", "sceGnmSubmitDone"});
    // The bad fields went the way of refusals, each kind logged.
    for (const char* kind : {"SnormNz descriptor", "T# with an unknown tile mode",
                             "T# of 4 GiB or more", "multisampled T# of more than 16 samples",
                             "depth-compare sample of a T# without a depth format",
                             "newer, larger image"}) {
        EXPECT_NE(run.err.find(std::string{"Refusing a "} + kind), std::string::npos)
            << kind << "\n"
            << run.err;
    }
}

// Each case draws the full-screen gradient under one bad target register, or through a fetch
// shader of more attributes than a vertex input holds, reads the target back and finds it
// untouched; then it draws under the sound state and checks every pixel. From the third round on,
// the guest's fill writes the very bytes an earlier refresh uploaded into a target the GPU has
// since rendered, which must reach the target all the same. Then flips of slots that hold no
// display buffer are refused, and a flip of a registered one after them reaches the flip event
// and is the first the port counts.
constexpr const char target_guest[] = R"(
#define INVALID_INDEX ((int)0x8029000Au)
static unsigned int target[64 * 64] __attribute__((aligned(4096)));
static unsigned int depth[64 * 64] __attribute__((aligned(4096)));
static unsigned int output[64 * 64] __attribute__((aligned(4096)));
static volatile unsigned int fence __attribute__((aligned(4096)));
static unsigned char frames[2][256] __attribute__((aligned(256)));
static unsigned int vtable[4] __attribute__((aligned(256)));
)" /* the draw helpers follow here */;

constexpr const char target_guest_main[] = R"(
enum { CB_TILE_MODE, DB_Z_FORMAT, FETCH_33, CASES };
/* The sound state: target 0 over `target`, no depth buffer. */
static void sound_state(void) {
    target_state(target);
    CONTEXT(REG_DB_Z_INFO, 0u);
    CONTEXT(REG_DB_Z_READ_BASE, 0u);
    CONTEXT(REG_DB_Z_WRITE_BASE, 0u);
}
static void bad_state(int c) {
    const unsigned int d = (unsigned int)((unsigned long)depth >> 8);
    switch (c) {
    case CB_TILE_MODE: /* tile_mode_index 27 names no tile mode */
        CONTEXT(REG_CB0_ATTRIB, 27u);
        break;
    case DB_Z_FORMAT: /* z_format 2 names no depth surface */
        CONTEXT(REG_DB_Z_INFO, 2u);
        CONTEXT(REG_DB_Z_READ_BASE, d);
        CONTEXT(REG_DB_Z_WRITE_BASE, d);
        break;
    }
}
/* The full-screen gradient, then the read-back and the fence, submitted and waited for. The
   FETCH_33 case draws instead with a vertex shader whose fetch shader loads 33 attributes. */
static void draw_and_read(long eq, int c) {
    const unsigned int vs_regs[7] = {(unsigned int)((unsigned long)vs >> 8), 0, 0, 0, 0, 0, 0};
    const unsigned int fetch_regs[7] = {(unsigned int)((unsigned long)vs_fetch >> 8), 0, 0,
                                        6u << 1, 0, 0, 0};
    const unsigned int ps_regs[12] = {(unsigned int)((unsigned long)ps >> 8), 0, 0, 0,
                                      0, 9, 2, 2, 1, 0, 0, 0xF};
    CHECK(sceGnmSetVsShader(dcb + n, 29, c == FETCH_33 ? fetch_regs : vs_regs, 0) == 0);
    n += 29;
    if (c == FETCH_33) {
        const unsigned long table = (unsigned long)vtable, fetch = (unsigned long)fetch_33;
        SH(0x2C4C, 0, 0, (unsigned int)table, (unsigned int)(table >> 32), (unsigned int)fetch,
           (unsigned int)(fetch >> 32));
    }
    CHECK(sceGnmSetPsShader(dcb + n, 40, ps_regs) == 0);
    n += 40;
    UCONFIG(0xC242, 4u);
    CHECK(sceGnmDrawIndexAuto(dcb + n, 7, 3, 0) == 0);
    n += 7;
    fence = 0;
    read_back(target, output, &fence);
    submit_and_wait(eq, dcb, n);
    CHECK(fence == 0xC0FFEE);
}
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "targets") == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, 0) == 0);
    for (int c = 0; c < CASES; ++c) {
        for (unsigned int i = 0; i < SIZE * SIZE; ++i) target[i] = 0xEEEEEEEEu;
        n = 0;
        sound_state();
        bad_state(c);
        draw_and_read(eq, c);
        for (unsigned int i = 0; i < SIZE * SIZE; ++i) CHECK(output[i] == 0xEEEEEEEEu);
        n = 0;
        sound_state();
        draw_and_read(eq, CASES);
        check_uv_gradient(output);
    }
    CHECK(sceGnmSubmitDone() == 0);

    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    CHECK(handle > 0);
    unsigned char attr[40];
    sceVideoOutSetBufferAttribute(attr, 0x80000000u, 1, 0, 8, 8, 8);
    void* addresses[2] = {frames[0], frames[1]};
    CHECK(sceVideoOutRegisterBuffers(handle, 0, addresses, 2, attr) == 0);
    CHECK(sceVideoOutAddFlipEvent(eq, handle, 0) == 0);
    /* Slot 3 holds no buffer; 16 is past the slots. */
    CHECK(sceVideoOutSubmitFlip(handle, 3, 1, 7) == INVALID_INDEX);
    CHECK(sceVideoOutSubmitFlip(handle, 16, 1, 7) == INVALID_INDEX);
    /* A command buffer that ends in the prepare-flip packet the GNM library writes. */
    unsigned int* p = dcb + 2;
    dcb[0] = 0xC0001000u;
    dcb[1] = 0;
    for (int i = 0; i < 64; ++i) p[i] = 0;
    p[0] = 0xC03E1000u;
    p[1] = 0x68750777u;
    void* dcbs[1] = {dcb};
    unsigned int sizes[1] = {66 * 4};
    CHECK(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, handle, 3, 1, 8) ==
          INVALID_INDEX);
    CHECK(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, handle, 1, 1, 9) == 0);
    wait_for_flip(eq, 9);
    FlipStatus status;
    CHECK(sceVideoOutGetFlipStatus(handle, &status) == 0);
    CHECK(status.count == 1);
    CHECK(status.current_buffer == 1);
    CHECK(sceGnmSubmitDone() == 0);
    return 0;
}
)";

TEST(DescriptorProbe, BadTargetsAndUnregisteredFlipsCostOnlyThemselves) {
    const AmdGpu::Image tsharp = KelTest::Gcn::Rgba8Tsharp(
        nullptr, 64, 64, static_cast<u64>(AmdGpu::TileMode::DisplayLinearAligned));
    const AmdGpu::Buffer vsharp = KelTest::Gcn::PlainVsharp(
        0, 0, 64 * 64 * 4, AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Uint);
    const auto regs = std::make_unique<AmdGpu::Regs>();
    const std::string code{KEL_GCN_DIR};
    const std::string source =
        std::string{gnm_test::guest_prelude} + gnm_test::video_out_prelude + gnm_test::draw_head +
        gnm_test::RegisterDefines(*regs, {{"REG_CB0_ATTRIB", &regs->color_buffers[0].attrib},
                                          {"REG_DB_Z_INFO", &regs->depth_buffer.z_info},
                                          {"REG_DB_Z_READ_BASE", &regs->depth_buffer.z_read_base},
                                          {"REG_DB_Z_WRITE_BASE",
                                           &regs->depth_buffer.z_write_base}}) +
        ShaderArray(code, "vs", "vs_fullscreen", 0x7511) + ShaderArray(code, "ps", "ps_uv", 0x9511) +
        ShaderArray(code, "vs_fetch", "vs_fetch_pos", 0x7512) +
        ShaderArray(code, "fetch_33", "fetch_pos_33", 0xFE11) +
        ShaderArray(code, "reader", "cs_read_target", 0x6c0ff5ea) +
        DescriptorArray("tsharp", tsharp) + DescriptorArray("vsharp", vsharp) + target_guest +
        gnm_test::draw_helpers + target_guest_main;
    ScratchDir dir;
    const ProbeResult run = gnm_test::RunDrawGuest(
        dir, source,
        {"sceGnmAddEqEvent", "sceGnmSubmitCommandBuffers", "sceGnmSubmitDone", "sceGnmSetVsShader",
         "sceGnmSetPsShader", "sceGnmDrawIndexAuto", "sceGnmSubmitAndFlipCommandBuffers"},
        {"sceVideoOutOpen", "sceVideoOutSetBufferAttribute", "sceVideoOutRegisterBuffers",
         "sceVideoOutAddFlipEvent", "sceVideoOutGetEventData", "sceVideoOutGetFlipStatus",
         "sceVideoOutSubmitFlip"});
    for (const char* line : {"Refusing a colour buffer with an unknown tile mode",
                             "Refusing a fetch shader that cannot be read (shader 0x7512: Fetch "
                             "shader loads more than 32 attributes)",
                             "Refusing a depth buffer whose formats name no depth-stencil surface",
                             "Slot in bufferIndex = 3 is not registered"}) {
        EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
    }
    // The refusals came before any pipeline was asked for: none was given up on.
    EXPECT_EQ(run.err.find("its work is skipped"), std::string::npos) << run.err;
}

} // namespace
