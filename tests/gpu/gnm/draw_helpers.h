#pragma once

// Host-made parts of a guest program's source: its shaders and descriptor templates as C arrays,
// and the command-buffer helpers every drawing guest writes its packets with.

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "bootimage.h"
#include "guest.h"
#include "guest_prelude.h"
#include "src/probe_runner.h"
#include "tools/gcn/guest_arrays.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"

namespace gnm_test {

// The shader and descriptor arrays come from the shared GCN test tools.
using KelTest::Gcn::DescriptorArray;
using KelTest::Gcn::ShaderArray;

// The GNM calls that bind shaders and draw, and the command buffer a drawing guest fills at `n`;
// a guest puts this before its shader arrays and `draw_helpers`.
inline constexpr char draw_head[] = R"(
extern int sceGnmSetVsShader(unsigned int* cmd, unsigned int size, const unsigned int* regs,
                             unsigned int modifier);
extern int sceGnmSetPsShader(unsigned int* cmd, unsigned int size, const unsigned int* regs);
extern int sceGnmDrawIndexAuto(unsigned int* cmd, unsigned int size, unsigned int count,
                               unsigned int flags);
static unsigned int dcb[1024] __attribute__((aligned(4096)));
static unsigned int n;
)";

// Packets appended to `dcb` at `n`: register writes, a 64 x 64 RGBA8 target with the viewport over
// it, and the read-back of that target into a buffer by the `reader` kernel through the `tsharp`
// and `vsharp` templates; the guest defines those five names before this text.
inline constexpr char draw_helpers[] = R"(
#define SIZE 64
__attribute__((unused)) static void set_regs(unsigned int opcode, unsigned int reg,
                                             const unsigned int* values, unsigned int count) {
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
/* A packet whose body is the given words, with no register offset. */
#define PACKET(opcode, ...) do { const unsigned int v[] = {__VA_ARGS__}; \
    dcb[n++] = 0xC0000000u | ((opcode) << 8) | ((sizeof(v) / 4 - 1) << 16); \
    for (unsigned int i = 0; i < sizeof(v) / 4; ++i) dcb[n++] = v[i]; } while (0)
__attribute__((unused)) static unsigned int f32(float f) {
    unsigned int u;
    __builtin_memcpy(&u, &f, 4);
    return u;
}
/* The buffer descriptor template `base` at `at` with `records` in word 2. */
__attribute__((unused)) static void sharp_at(unsigned int* words, const unsigned int* base,
                                             const void* at, unsigned int records) {
    const unsigned long a = (unsigned long)at;
    for (unsigned int i = 0; i < 4; ++i) words[i] = base[i];
    words[0] = (unsigned int)a;
    words[1] |= (unsigned int)(a >> 32) & 0xFFF;
    words[2] = records;
}
/* Colour target 0 over `rt`: 64 x 64 RGBA8 unorm, linear; viewport 0 over it, scissors open. */
__attribute__((unused)) static void target_state(const void* rt) {
    const unsigned long a = (unsigned long)rt;
    CONTEXT(0xA318, (unsigned int)(a >> 8), SIZE / 8 - 1, SIZE * SIZE / 64 - 1, 0, 10u << 2, 8u);
    CONTEXT(0xA08E, 0xFu);
    CONTEXT(0xA202, 0x00CC0010u);
    CONTEXT(0xA10F, f32(32.0f), f32(32.0f), f32(32.0f), f32(32.0f), f32(1.0f), f32(0.0f));
    CONTEXT(0xA206, 0x3Fu);
    CONTEXT(0xA00C, 0u, 0x40004000u);
    CONTEXT(0xA081, 0u, 0x40004000u);
    CONTEXT(0xA090, 0u, 0x40004000u);
    CONTEXT(0xA094, 0u, 0x40004000u);
}
/* The reader: workgroup y copies row y of the target, as an image, into `output`; then the fence
   at the end of the pipe. */
__attribute__((unused)) static void read_back(const void* rt, unsigned int* output_words,
                                              volatile unsigned int* fence) {
    const unsigned long a = (unsigned long)rt, pgm = (unsigned long)reader >> 8;
    unsigned int user[12];
    for (unsigned int i = 0; i < 8; ++i) user[i] = tsharp[i];
    sharp_at(user + 8, vsharp, output_words, SIZE * SIZE * 4);
    user[0] = (unsigned int)(a >> 8);
    user[1] |= (unsigned int)(a >> 40) & 0x3F;
    SH(0x2E07, SIZE, 1, 1);
    SH(0x2E0C, (unsigned int)pgm, (unsigned int)(pgm >> 32));
    SH(0x2E12, 0x2f0040u, (12u << 1) | (1u << 7));
    set_regs(0x76, 0x240, user, 12);
    n = dispatch_then_fence(dcb, n, SIZE, fence);
}
/* What the full-screen draw of the uv pixel shader leaves in a read-back target: red and green are
   the pixel centre's u and v, blue 0.25, alpha 1, each within one step. */
__attribute__((unused)) static void check_uv_gradient(const unsigned int* output_words) {
    for (unsigned int y = 0; y < SIZE; ++y) {
        for (unsigned int x = 0; x < SIZE; ++x) {
            const unsigned int p = output_words[y * SIZE + x];
            const int want[4] = {(int)(((2 * x + 1) * 255 + 64) / 128),
                                 (int)(((2 * y + 1) * 255 + 64) / 128), 64, 255};
            for (unsigned int c = 0; c < 4; ++c) {
                const int got = (int)((p >> (8 * c)) & 0xFF);
                CHECK(got - want[c] <= 1 && want[c] - got <= 1);
            }
        }
    }
}
)";

// "#define NAME n" lines for register-file fields, n being the field's register number in the
// register file's layout, so that a guest writes registers by the layout's own numbers.
using RegisterField = std::pair<const char*, const void*>;
inline std::string RegisterDefines(const AmdGpu::Regs& regs,
                                   std::initializer_list<RegisterField> fields) {
    std::string defines;
    for (const auto& [name, field] : fields) {
        const auto offset = static_cast<const u8*>(field) -
                            reinterpret_cast<const u8*>(regs.reg_array.data());
        defines += std::string{"#define "} + name + " " + std::to_string(offset / 4) + "u\n";
    }
    return defines;
}

// The tessellated draws' patches: a triangle and a quad whose corners put no pixel centre on an
// edge, the check of a read-back against them, the eight cases (either shape, the hull shader
// passing its control points through or writing its own, factors 1 and 3), and the inputs of case
// `c`: its corners as clip-space positions and its tessellation constants. The guest defines SIZE before this text.
inline constexpr char tess_patches[] = R"(
#define CASES 8
static float positions[CASES][16] __attribute__((aligned(256)));
static unsigned int constants[CASES][16] __attribute__((aligned(256)));
static unsigned int factors[64] __attribute__((aligned(256)));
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
/* Every pixel of the read-back `words`: `colour` inside the triangle or the quad, nothing
   outside. */
__attribute__((unused)) static void check_patch(const unsigned int* words, int is_quad,
                                                unsigned int colour) {
    for (unsigned int y = 0; y < SIZE; ++y) {
        for (unsigned int x = 0; x < SIZE; ++x) {
            const unsigned int want = inside(is_quad, x + 0.5f, y + 0.5f) ? colour : 0;
            CHECK(words[y * SIZE + x] == want);
        }
    }
}
static const struct { int quad, pass; float factor; } cases[CASES] = {
    {0, 1, 1.0f}, {0, 1, 3.0f}, {0, 0, 1.0f}, {0, 0, 3.0f},
    {1, 1, 1.0f}, {1, 1, 3.0f}, {1, 0, 1.0f}, {1, 0, 3.0f},
};
/* Fills case c's positions and constants; returns its number of control points. */
static unsigned int patch_inputs(unsigned int c) {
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
    return points;
}
)";

// Builds `source` into a version-2 boot image in `dir`, with the GNM and VideoOut entry points it
// names served by their libraries, runs it with --entry and checks that the guest returned and
// that no pipeline's work was skipped. The guest's own checks end it early with another code.
inline ProbeResult RunDrawGuest(const ScratchDir& dir, const std::string& source,
                                std::initializer_list<const char*> gnm_functions,
                                std::initializer_list<const char*> video_out_functions = {}) {
    write_good_profile(dir);
    bootimage::save(
        bootimage::build_guest(source, GuestImports(gnm_functions, video_out_functions)).image,
        dir.file("boot.bin"));
    ProbeResult run = run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
    EXPECT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}"), std::string::npos)
        << run.out << run.err;
    EXPECT_EQ(run.err.find("failed; its work is skipped"), std::string::npos) << run.err;
    return run;
}

} // namespace gnm_test
