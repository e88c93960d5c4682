// kel-probe running a guest that draws tessellated patches: it sets the local, hull, domain and
// pixel stages and the tessellation registers with its own packets, draws a patch of three or four
// control points for each case of a table (triangle and quad patches, a pass-through and an
// ordinary hull shader, every tessellation factor 1 and 3), has a compute shader read each
// target back, and checks every pixel after the end-of-pipe fence against the patch's shape.
#include <cstring>
#include <memory>
#include <string>
#include <utility>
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

// The register numbers the guest writes, taken from the register file's layout.
std::string RegisterDefines() {
    const auto regs = std::make_unique<AmdGpu::Regs>();
    const auto index = [&](const void* field) {
        return static_cast<u32>((static_cast<const u8*>(field) -
                                 reinterpret_cast<const u8*>(regs->reg_array.data())) /
                                4);
    };
    const std::pair<const char*, const void*> fields[] = {
        {"REG_STAGE_EN", &regs->stage_enable},   {"REG_LS_HS_CONFIG", &regs->ls_hs_config},
        {"REG_TF_PARAM", &regs->tess_config},    {"REG_LS_PGM", &regs->ls_program},
        {"REG_HS_PGM", &regs->hs_program},       {"REG_VS_USER", &regs->vs_program.user_data},
    };
    std::string defines;
    for (const auto& [name, field] : fields) {
        defines += std::string{"#define "} + name + " " + std::to_string(index(field)) + "u\n";
    }
    return defines;
}

constexpr const char tess_guest[] = R"(
#define SIZE 64
#define CASES 8
extern int sceGnmSetVsShader(unsigned int* cmd, unsigned int size, const unsigned int* regs,
                             unsigned int modifier);
extern int sceGnmSetPsShader(unsigned int* cmd, unsigned int size, const unsigned int* regs);
extern int sceGnmDrawIndexAuto(unsigned int* cmd, unsigned int size, unsigned int count,
                               unsigned int flags);
static unsigned int target[CASES][SIZE * SIZE] __attribute__((aligned(4096)));
static unsigned int output[SIZE * SIZE] __attribute__((aligned(4096)));
static volatile unsigned int fence __attribute__((aligned(4096)));
static float positions[CASES][16] __attribute__((aligned(256)));
static unsigned int constants[CASES][16] __attribute__((aligned(256)));
static unsigned int factors[64] __attribute__((aligned(256)));
static unsigned int dcb[1024] __attribute__((aligned(4096)));
static unsigned int n;
static void set_regs(unsigned int opcode, unsigned int reg, const unsigned int* values,
                     unsigned int count) {
    dcb[n++] = 0xC0000000u | (opcode << 8) | (count << 16);
    dcb[n++] = reg;
    for (unsigned int i = 0; i < count; ++i) dcb[n++] = values[i];
}
#define CONTEXT(reg, ...) do { const unsigned int v[] = {__VA_ARGS__}; \
    set_regs(0x69, (reg) - 0xA000, v, sizeof(v) / 4); } while (0)
#define SH(reg, ...) do { const unsigned int v[] = {__VA_ARGS__}; \
    set_regs(0x76, (reg) - 0x2C00, v, sizeof(v) / 4); } while (0)
#define UCONFIG(reg, ...) do { const unsigned int v[] = {__VA_ARGS__}; \
    set_regs(0x79, (reg) - 0xC000, v, sizeof(v) / 4); } while (0)
static unsigned int f32(float f) { unsigned int u; __builtin_memcpy(&u, &f, 4); return u; }
/* A raw buffer descriptor of `bytes` bytes at `at`. */
static void sharp(unsigned int* words, const void* at, unsigned int bytes) {
    const unsigned long a = (unsigned long)at;
    for (unsigned int i = 0; i < 4; ++i) words[i] = vsharp[i];
    words[0] = (unsigned int)a;
    words[1] |= (unsigned int)(a >> 32) & 0xFFFF;
    words[2] = bytes;
}
/* Pixel corners of the patches: no pixel centre lies on an edge of either. */
static const float tri[3][2] = {{4, 4}, {60, 4}, {4, 60.5f}};
static const float quad[4][2] = {{8, 8}, {56, 8}, {8, 40}, {56, 40}};
static float edge(const float* a, const float* b, float x, float y) {
    return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
}
static int inside(int is_quad, float x, float y) {
    if (is_quad) return x > quad[0][0] && x < quad[3][0] && y > quad[0][1] && y < quad[3][1];
    const float e0 = edge(tri[0], tri[1], x, y), e1 = edge(tri[1], tri[2], x, y),
                e2 = edge(tri[2], tri[0], x, y);
    return (e0 > 0 && e1 > 0 && e2 > 0) || (e0 < 0 && e1 < 0 && e2 < 0);
}
static const struct { int quad, pass; float factor; } cases[CASES] = {
    {0, 1, 1.0f}, {0, 1, 3.0f}, {0, 0, 1.0f}, {0, 0, 3.0f},
    {1, 1, 1.0f}, {1, 1, 3.0f}, {1, 0, 1.0f}, {1, 0, 3.0f},
};
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "tess") == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, 0) == 0);
    unsigned int* const hulls[2][2] = {{hs_tri, hs_pass_tri}, {hs_quad, hs_pass_quad}};
    unsigned int* const domains[2] = {ds_tri, ds_quad};
    for (unsigned int c = 0; c < CASES; ++c) {
        const int is_quad = cases[c].quad, pass = cases[c].pass;
        const unsigned int points = is_quad ? 4 : 3;
        for (unsigned int i = 0; i < points; ++i) {
            const float* corner = is_quad ? quad[i] : tri[i];
            positions[c][i * 4 + 0] = corner[0] / (SIZE / 2) - 1.0f;
            positions[c][i * 4 + 1] = corner[1] / (SIZE / 2) - 1.0f;
            positions[c][i * 4 + 2] = 0.0f;
            positions[c][i * 4 + 3] = 1.0f;
        }
        /* ls_stride, hs_cp_stride, num_patches, hs_output_base, patch_const_size,
           patch_const_base, patch_output_size */
        unsigned int* const k = constants[c];
        k[0] = 16;
        k[1] = pass ? 16 : 32;
        k[2] = 1;
        k[3] = pass ? 0 : 0x100;
        k[4] = 16;
        k[5] = 0x200;
        k[6] = k[1] * points + 16;
        n = 0;
        fence = 0;
        const unsigned long rt = (unsigned long)target[c];
        /* Colour target 0: 64 x 64 RGBA8 unorm, linear. */
        CONTEXT(0xA318, (unsigned int)(rt >> 8), SIZE / 8 - 1, SIZE * SIZE / 64 - 1, 0,
                10u << 2, 8u);
        CONTEXT(0xA08E, 0xFu);
        CONTEXT(0xA202, 0x00CC0010u);
        /* Viewport 0 over the target, every scissor open. */
        CONTEXT(0xA10F, f32(32.0f), f32(32.0f), f32(32.0f), f32(32.0f), f32(1.0f), f32(0.0f));
        CONTEXT(0xA206, 0x3Fu);
        CONTEXT(0xA00C, 0u, 0x40004000u);
        CONTEXT(0xA081, 0u, 0x40004000u);
        CONTEXT(0xA090, 0u, 0x40004000u);
        CONTEXT(0xA094, 0u, 0x40004000u);
        /* The domain shader runs as the vertex stage, reading the tessellation constants. */
        const unsigned long ds = (unsigned long)domains[is_quad];
        const unsigned int vs_regs[7] = {(unsigned int)(ds >> 8), 0, 3, 4u << 1, 0, 0, 0};
        const unsigned int ps_regs[12] = {(unsigned int)((unsigned long)ps >> 8), 0, 0, 0,
                                          0, 9, 2, 2, 1, 0, 0, 0xF};
        CHECK(sceGnmSetVsShader(dcb + n, 29, vs_regs, 0) == 0);
        n += 29;
        CHECK(sceGnmSetPsShader(dcb + n, 40, ps_regs) == 0);
        n += 40;
        unsigned int tess_sharp[4], factor_sharp[4], position_sharp[4];
        sharp(tess_sharp, k, 36);
        sharp(factor_sharp, factors, sizeof(factors));
        sharp(position_sharp, positions[c], points * 16);
        SH(REG_VS_USER, tess_sharp[0], tess_sharp[1], tess_sharp[2], tess_sharp[3]);
        const unsigned long ls_at = (unsigned long)ls, hs_at = (unsigned long)hulls[is_quad][pass];
        SH(REG_LS_PGM, (unsigned int)(ls_at >> 8), (unsigned int)(ls_at >> 40), 3u, 4u << 1,
           position_sharp[0], position_sharp[1], position_sharp[2], position_sharp[3]);
        SH(REG_HS_PGM, (unsigned int)(hs_at >> 8), (unsigned int)(hs_at >> 40), 3u, 9u << 1,
           tess_sharp[0], tess_sharp[1], tess_sharp[2], tess_sharp[3], factor_sharp[0],
           factor_sharp[1], factor_sharp[2], factor_sharp[3], f32(cases[c].factor));
        /* Local, hull and vertex stages; one patch of `points` control points, as many output
           control points or one for the pass-through hull; integer spacing, clockwise. */
        CONTEXT(REG_STAGE_EN, 0x45u);
        CONTEXT(REG_LS_HS_CONFIG, 1u | (points << 8) | ((pass ? 1u : points) << 14));
        CONTEXT(REG_TF_PARAM, (is_quad ? 2u : 1u) | (0u << 2) | (2u << 5));
        UCONFIG(0xC242, 9u);
        CHECK(sceGnmDrawIndexAuto(dcb + n, 7, points, 0) == 0);
        n += 7;
        /* The reader: workgroup y copies row y of the target, as an image, into the buffer. */
        const unsigned long pgm = (unsigned long)reader >> 8, out = (unsigned long)output;
        unsigned int user[12];
        for (unsigned int i = 0; i < 8; ++i) user[i] = tsharp[i];
        sharp(user + 8, output, sizeof(output));
        user[0] = (unsigned int)(rt >> 8);
        user[1] |= (unsigned int)(rt >> 40) & 0x3F;
        (void)out;
        SH(0x2E07, SIZE, 1, 1);
        SH(0x2E0C, (unsigned int)pgm, (unsigned int)(pgm >> 32));
        SH(0x2E12, 0x2f0040u, (12u << 1) | (1u << 7));
        set_regs(0x76, 0x240, user, 12);
        n = dispatch_then_fence(dcb, n, SIZE, &fence);
        submit_and_wait(eq, dcb, n);
        CHECK(fence == 0xC0FFEE);
        /* The patch's colour, (1, 0.25, 0, 1), inside its shape, nothing outside. */
        for (unsigned int y = 0; y < SIZE; ++y) {
            for (unsigned int x = 0; x < SIZE; ++x) {
                const unsigned int want = inside(is_quad, x + 0.5f, y + 0.5f) ? 0xFF0040FFu : 0;
                CHECK(output[y * SIZE + x] == want);
            }
        }
    }
    CHECK(sceGnmSubmitDone() == 0);
    return 0;
}
)";

TEST(GnmTessProbe, TessellatedPatchesAreDrawnAndReadBackRight) {
    ScratchDir dir;
    const AmdGpu::Image tsharp = KelTest::Gcn::Rgba8Tsharp(
        nullptr, 64, 64, static_cast<u64>(AmdGpu::TileMode::DisplayLinearAligned));
    const AmdGpu::Buffer vsharp = KelTest::Gcn::PlainVsharp(
        0, 0, 0, AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Uint);
    const std::string source =
        std::string{gnm_test::guest_prelude} + RegisterDefines() +
        ShaderArray(KEL_GCN_DIR, "ls", "ls_tess", 0x4c601) + ShaderArray(KEL_GCN_DIR, "hs_tri", "hs_tess_tri", 0x4a601) +
        ShaderArray(KEL_GCN_DIR, "hs_quad", "hs_tess_quad", 0x4a602) +
        ShaderArray(KEL_GCN_DIR, "hs_pass_tri", "hs_tess_pass_tri", 0x4a603) +
        ShaderArray(KEL_GCN_DIR, "hs_pass_quad", "hs_tess_pass_quad", 0x4a604) +
        ShaderArray(KEL_GCN_DIR, "ds_tri", "ds_tess_tri", 0xd601) +
        ShaderArray(KEL_GCN_DIR, "ds_quad", "ds_tess_quad", 0xd602) + ShaderArray(KEL_GCN_DIR, "ps", "ps_colour", 0x9601) +
        ShaderArray(KEL_GCN_DIR, "reader", "cs_read_target", 0x6c0ff5e8) + DescriptorArray("tsharp", tsharp) +
        DescriptorArray("vsharp", vsharp) + tess_guest;
    write_good_profile(dir);
    bootimage::GuestOptions options;
    options.version = 2;
    for (const char* name : {"sceGnmAddEqEvent", "sceGnmSubmitCommandBuffers", "sceGnmSubmitDone",
                             "sceGnmSetVsShader", "sceGnmSetPsShader", "sceGnmDrawIndexAuto"}) {
        options.libraries[name] = "libSceGnmDriver";
    }
    bootimage::save(bootimage::build_guest(source, options).image, dir.file("boot.bin"));
    const ProbeResult run = run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
    EXPECT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}"), std::string::npos)
        << run.out << run.err;
    EXPECT_EQ(run.err.find("failed; its work is skipped"), std::string::npos) << run.err;
}

} // namespace
