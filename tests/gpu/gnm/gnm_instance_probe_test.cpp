// kel-probe running a guest that draws instanced and indexed: for each case of a table it draws a
// quad through a fetch shader whose attributes are indexed by vertex, by instance over step rate 0
// and step rate 1, and by plain instance, with a number of instances, step rates, and for the
// indexed cases 16-bit indices from a first index on and a base vertex. A compute shader reads
// each target back and the guest checks every pixel after the end-of-pipe fence.
#include <string>

#include <gtest/gtest.h>

#include "bootimage.h"
#include "guest.h"
#include "draw_helpers.h"
#include "guest_prelude.h"
#include "src/probe_runner.h"
#include "tools/gcn/sharps.h"
#include "video_core/amdgpu/resource.h"

namespace {

// Draws five cases of instanced quads in one guest process and compares each pixel read back with
// a colour worked out on the CPU. The test at the end joins shader arrays, descriptors and this C
// text into one source and hands it to RunDrawGuest. For each case the guest fills the vertices
// and a table of four descriptors, records state, draw and read-back into dcb, then submits and
// waits before it checks. The cases share dcb, output and fence, so n and fence go back to 0
// first: otherwise the 0xC0FFEE left by the case before would already satisfy the fence check.
constexpr const char instance_guest[] = R"(
#define CASES 5
static unsigned int target[CASES][SIZE * SIZE] __attribute__((aligned(4096)));
static unsigned int output[SIZE * SIZE] __attribute__((aligned(4096)));
static volatile unsigned int fence __attribute__((aligned(4096)));
static float vertices[CASES][16][4] __attribute__((aligned(256)));
static unsigned short indices[CASES][16] __attribute__((aligned(256)));
static unsigned int tables[CASES][16] __attribute__((aligned(256)));
static float by_rate0[8][4] __attribute__((aligned(256)));
static float by_rate1[8][4] __attribute__((aligned(256)));
static float by_instance[8][4] __attribute__((aligned(256)));
/* Each instance draws an 8 x 48 pixel quad in the column of its number; decoy vertices cover
   the whole target, so a draw that takes a wrong vertex shows. */
static const float corners[4][2] = {{-1.0f, -1.0f}, {-0.75f, -1.0f}, {-1.0f, 0.5f},
                                    {-0.75f, 0.5f}};
static const float decoys[4][2] = {{-1.0f, -1.0f}, {1.0f, -1.0f}, {-1.0f, 1.0f}, {1.0f, 1.0f}};
static const unsigned short quad[6] = {0, 1, 2, 1, 3, 2};
static const struct {
    unsigned int instances, rate0, rate1, indexed, first_index, base_vertex;
} cases[CASES] = {
    {4, 2, 3, 0, 0, 0}, {8, 3, 5, 0, 0, 0}, {8, 1, 8, 0, 0, 0},
    {1, 1, 1, 1, 3, 5}, {3, 1, 2, 1, 6, 8},
};
static void put(float* v, const float* xy) { v[0] = xy[0]; v[1] = xy[1]; v[2] = 0; v[3] = 1; }
static unsigned int unorm(unsigned int k) { return k & 0xFF; }
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "instances") == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, 0) == 0);
    /* Red by step rate 0, green by step rate 1: 20 + 30 k and 250 - 30 k of 255; the
       per-instance data moves instance i right by i columns of 8 pixels. */
    for (unsigned int k = 0; k < 8; ++k) {
        by_rate0[k][0] = (20.0f + 30.0f * k) / 255.0f;
        by_rate1[k][0] = (250.0f - 30.0f * k) / 255.0f;
        by_instance[k][0] = 0.25f * k;
    }
    for (unsigned int c = 0; c < CASES; ++c) {
        const unsigned int bv = cases[c].base_vertex, first = cases[c].first_index;
        if (cases[c].indexed) {
            /* The quad's corners from the base vertex on, decoys elsewhere; the quad's indices
               from the first index on, before and after it indices of decoys only. */
            for (unsigned int v = 0; v < 16; ++v) put(vertices[c][v], decoys[v % 4]);
            for (unsigned int r = 0; r < 4; ++r) put(vertices[c][bv + r], corners[r]);
            for (unsigned int i = 0; i < 16; ++i) indices[c][i] = (unsigned short)(4 + i % 4);
            for (unsigned int i = 0; i < 6; ++i) indices[c][first + i] = quad[i];
        } else {
            for (unsigned int i = 0; i < 6; ++i) put(vertices[c][i], corners[quad[i]]);
        }
        unsigned int* const table = tables[c];
        sharp_at(table, fsharp, vertices[c], 16);
        sharp_at(table + 4, fsharp, by_rate0, 8);
        sharp_at(table + 8, fsharp, by_rate1, 8);
        sharp_at(table + 12, fsharp, by_instance, 8);
        n = 0;
        fence = 0;
        target_state(target[c]);
        const unsigned int vs_regs[7] = {(unsigned int)((unsigned long)vs >> 8), 0,
                                         5u | (3u << 24), 6u << 1, 0, 0, 0};
        const unsigned int ps_regs[12] = {(unsigned int)((unsigned long)ps >> 8), 0, 0, 0,
                                          0, 9, 2, 2, 1, 0, 0, 0xF};
        CHECK(sceGnmSetVsShader(dcb + n, 29, vs_regs, 0) == 0);
        n += 29;
        CHECK(sceGnmSetPsShader(dcb + n, 40, ps_regs) == 0);
        n += 40;
        const unsigned long t = (unsigned long)table, f = (unsigned long)fetch;
        SH(0x2C4C, 0, 0, (unsigned int)t, (unsigned int)(t >> 32), (unsigned int)f,
           (unsigned int)(f >> 32));
        CONTEXT(0xA2A8, cases[c].rate0, cases[c].rate1);
        CONTEXT(0xA102, bv);
        UCONFIG(0xC242, 4u);
        PACKET(0x2F, cases[c].instances);
        if (cases[c].indexed) {
            const unsigned long ib = (unsigned long)indices[c];
            PACKET(0x2A, 0u);
            PACKET(0x26, (unsigned int)ib, (unsigned int)(ib >> 32));
            PACKET(0x35, 16u, first, 6u, 0u);
        } else {
            PACKET(0x2D, 6u, 2u);
        }
        read_back(target[c], output, &fence);
        submit_and_wait(eq, dcb, n);
        CHECK(fence == 0xC0FFEE);
        for (unsigned int y = 0; y < SIZE; ++y) {
            for (unsigned int x = 0; x < SIZE; ++x) {
                const unsigned int i = x / 8;
                unsigned int want = 0;
                if (i < cases[c].instances && y < 48) {
                    want = unorm(20 + 30 * (i / cases[c].rate0)) |
                           unorm(250 - 30 * (i / cases[c].rate1)) << 8 | (32 * i) << 16 |
                           0xFF000000u;
                }
                CHECK(output[y * SIZE + x] == want);
            }
        }
    }
    CHECK(sceGnmSubmitDone() == 0);
    return 0;
}
)";

// In the case {8, 3, 5}, instance 7 has 7 / 3 = 2 and 7 / 5 = 1, so its column must hold red 20 +
// 60 = 80, green 250 - 30 = 220 and blue 32 * 7 = 224. With first index 3 and base vertex 5,
// indices 3 to 8 reach the corners at vertices 5 to 8, while index 0 holds 4 and would reach
// vertex 9, a decoy. A new case must stay within 8 instances, 16 indices and 16 vertices.
TEST(GnmInstanceProbe, InstancedAndIndexedDrawsAreDrawnAndReadBackRight) {
    ScratchDir dir;
    const std::string code{KEL_GCN_DIR};
    // The address is null because the targets have none until the guest is loaded; the guest
    // passes target[c] to read_back for each case. The 64 by 64 size has to agree with SIZE, which
    // dimensions the arrays and bounds the pixel loop.
    const AmdGpu::Image tsharp = KelTest::Gcn::Rgba8Tsharp(
        nullptr, 64, 64, static_cast<u64>(AmdGpu::TileMode::DisplayLinearAligned));
    // With one 32-bit unsigned integer per element, a whole pixel arrives as one word, red in the
    // lowest byte and alpha in the highest, which is how the guest composes the value it wants.
    const AmdGpu::Buffer vsharp = KelTest::Gcn::PlainVsharp(
        0, 0, 0, AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Uint);
    // A template for the four descriptors of each table. The stride of 16 is the size of one
    // float[4] entry; the record count stays 0 because the arrays differ, and the guest gives
    // sharp_at 16 for the vertices and 8 for each per-instance array.
    const AmdGpu::Buffer fsharp = KelTest::Gcn::Float4Vsharp(nullptr, 16, 0);
    // The order matters, as C needs a name declared before its use: the guest text comes last
    // because it takes the addresses of vs, ps and fetch and copies fsharp. The first argument
    // after the folder is therefore a C identifier that must match the guest text, and the number
    // at the end tells one shader program from another.
    const std::string source =
        std::string{gnm_test::guest_prelude} + gnm_test::draw_head +
        gnm_test::ShaderArray(code, "vs", "vs_fetch_steps", 0x7701) +
        gnm_test::ShaderArray(code, "fetch", "fetch_steps", 0xFE71) +
        gnm_test::ShaderArray(code, "ps", "ps_colour", 0x9701) +
        gnm_test::ShaderArray(code, "reader", "cs_read_target", 0x6c0ff5e8) +
        gnm_test::DescriptorArray("tsharp", tsharp) + gnm_test::DescriptorArray("vsharp", vsharp) +
        gnm_test::DescriptorArray("fsharp", fsharp) + gnm_test::draw_helpers + instance_guest;
    // The guest writes its draws as raw packets, so no draw function is listed here, only the
    // shader builders and the event and submission calls.
    gnm_test::RunDrawGuest(
        dir, source,
        {"sceGnmAddEqEvent", "sceGnmSubmitCommandBuffers", "sceGnmSubmitDone", "sceGnmSetVsShader",
         "sceGnmSetPsShader"});
}

} // namespace
