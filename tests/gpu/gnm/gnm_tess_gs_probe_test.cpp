// kel-probe running guests that draw through a geometry stage, with every stage's registers set by
// the guest's own packets. One draws tessellated patches: the local, hull, domain-as-export,
// geometry and copy stages, for triangle and quad patches through both hull-shader forms and
// tessellation factors 1 and 3; its geometry shader gives every triangle a colour no earlier stage
// makes. The other draws points: a vertex shader as the export stage, and a geometry shader that
// turns each point into a four-vertex strip. A compute shader reads each target back and the
// guest checks every pixel after the end-of-pipe fence.
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "bootimage.h"
#include "guest.h"
#include "draw_helpers.h"
#include "guest_prelude.h"
#include "src/probe_runner.h"
#include "tools/gcn/sharps.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"

namespace {

// The register numbers the guest writes, taken from the register file's layout.
std::string RegisterDefines() {
    // The pointers in the table below must point into this one object, because a register's number
    // comes from where its field sits in the layout. The object dies when the function returns;
    // only the text of the defines leaves it.
    const auto regs = std::make_unique<AmdGpu::Regs>();
    // These macro names are the ones the guests pass to SH and CONTEXT, so a name missing here
    // shows up only when a guest is compiled. Each REG_xx_PGM marks the start of a run: the two
    // address dwords, two more dwords, then the stage's user data.
    return gnm_test::RegisterDefines(
        *regs, {
                   {"REG_STAGE_EN", &regs->stage_enable},
                   {"REG_LS_HS_CONFIG", &regs->ls_hs_config},
                   {"REG_TF_PARAM", &regs->tess_config},
                   {"REG_LS_PGM", &regs->ls_program},
                   {"REG_HS_PGM", &regs->hs_program},
                   {"REG_ES_PGM", &regs->es_program},
                   {"REG_GS_PGM", &regs->gs_program},
                   {"REG_GS_MODE", &regs->vgt_gs_mode},
                   {"REG_GS_OUT_PRIM", &regs->vgt_gs_out_prim_type},
                   {"REG_ESGS_ITEMSIZE", &regs->vgt_esgs_ring_itemsize},
                   {"REG_GSVS_ITEMSIZE", &regs->vgt_gsvs_ring_itemsize},
                   {"REG_GS_MAX_VERT_OUT", &regs->vgt_gs_max_vert_out},
                   {"REG_GS_VERT_ITEMSIZE", &regs->vgt_gs_vert_itemsize[0]},
               });
}

// Each pass rebuilds dcb from n = 0, which works because submit_and_wait has already seen the
// previous pass end; without clearing fence, the old 0xC0FFEE would satisfy the check. In each SH
// run the fourth dword holds the user-data count shifted left by one and must match what follows:
// the hull takes two four-dword descriptors and the factor, so 9. GSVS_ITEMSIZE is 8 dwords times
// 3 vertices, 24, and has to change with those two registers. The expected 0xFF40FF00 keeps red in
// its low byte: 0, 255, 64 (a quarter of 255, rounded) and 255.
constexpr const char tess_gs_guest[] = R"(
static unsigned int target[CASES][SIZE * SIZE] __attribute__((aligned(4096)));
static unsigned int output[SIZE * SIZE] __attribute__((aligned(4096)));
static volatile unsigned int fence __attribute__((aligned(4096)));
static unsigned int rings[2][1024] __attribute__((aligned(256)));
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "tess-gs") == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, 0) == 0);
    for (unsigned int c = 0; c < CASES; ++c) {
        const int is_quad = cases[c].quad, pass = cases[c].pass;
        const unsigned int points = patch_inputs(c);
        unsigned int* const k = constants[c];
        n = 0;
        fence = 0;
        target_state(target[c]);
        /* The copy shader runs as the vertex stage; the pixel shader writes its parameter 0. */
        const unsigned long copy_at = (unsigned long)copy;
        const unsigned int vs_regs[7] = {(unsigned int)(copy_at >> 8), 0, 3, 0, 0, 0, 0};
        const unsigned int ps_regs[12] = {(unsigned int)((unsigned long)ps >> 8), 0, 0, 0,
                                          0, 9, 2, 2, 1, 0, 0, 0xF};
        CHECK(sceGnmSetVsShader(dcb + n, 29, vs_regs, 0) == 0);
        n += 29;
        CHECK(sceGnmSetPsShader(dcb + n, 40, ps_regs) == 0);
        n += 40;
        unsigned int tess_sharp[4], factor_sharp[4], position_sharp[4], esgs[4], gsvs[4];
        sharp_at(tess_sharp, vsharp, k, 36);
        sharp_at(factor_sharp, vsharp, factors, sizeof(factors));
        sharp_at(position_sharp, vsharp, positions[c], points * 16);
        sharp_at(esgs, vsharp, rings[0], sizeof(rings[0]));
        sharp_at(gsvs, vsharp, rings[1], sizeof(rings[1]));
        const unsigned long ls_at = (unsigned long)ls;
        unsigned int* const hulls[2][2] = {{hs_tri, hs_pass_tri}, {hs_quad, hs_pass_quad}};
        unsigned int* const domains[2] = {es_tri, es_quad};
        const unsigned long hs_at = (unsigned long)hulls[is_quad][pass];
        const unsigned long es_at = (unsigned long)domains[is_quad], gs_at = (unsigned long)gs;
        SH(REG_LS_PGM, (unsigned int)(ls_at >> 8), (unsigned int)(ls_at >> 40), 3u, 4u << 1,
           position_sharp[0], position_sharp[1], position_sharp[2], position_sharp[3]);
        SH(REG_HS_PGM, (unsigned int)(hs_at >> 8), (unsigned int)(hs_at >> 40), 3u, 9u << 1,
           tess_sharp[0], tess_sharp[1], tess_sharp[2], tess_sharp[3], factor_sharp[0],
           factor_sharp[1], factor_sharp[2], factor_sharp[3], f32(cases[c].factor));
        /* The domain shader as the export stage: the tessellation constants, then its ring. */
        SH(REG_ES_PGM, (unsigned int)(es_at >> 8), (unsigned int)(es_at >> 40), 3u, 8u << 1,
           tess_sharp[0], tess_sharp[1], tess_sharp[2], tess_sharp[3], esgs[0], esgs[1],
           esgs[2], esgs[3]);
        SH(REG_GS_PGM, (unsigned int)(gs_at >> 8), (unsigned int)(gs_at >> 40), 0x3Fu, 9u << 1,
           esgs[0], esgs[1], esgs[2], esgs[3], gsvs[0], gsvs[1], gsvs[2], gsvs[3], 0u);
        /* Local, hull, export and geometry stages; one patch of `points` control points, as
           many output control points or one for the pass-through hull; integer spacing,
           clockwise triangles into the geometry stage, which writes 8 dwords for each of at most
           3 vertices of a triangle strip. */
        CONTEXT(REG_STAGE_EN, 0xADu);
        CONTEXT(REG_LS_HS_CONFIG, 1u | (points << 8) | ((pass ? 1u : points) << 14));
        CONTEXT(REG_TF_PARAM, (is_quad ? 2u : 1u) | (0u << 2) | (2u << 5));
        CONTEXT(REG_GS_MODE, 3u);
        CONTEXT(REG_GS_OUT_PRIM, 2u);
        CONTEXT(REG_ESGS_ITEMSIZE, 8u);
        CONTEXT(REG_GSVS_ITEMSIZE, 24u);
        CONTEXT(REG_GS_MAX_VERT_OUT, 3u);
        CONTEXT(REG_GS_VERT_ITEMSIZE, 8u);
        UCONFIG(0xC242, 9u);
        PACKET(0x2D, points, 2u);
        read_back(target[c], output, &fence);
        submit_and_wait(eq, dcb, n);
        CHECK(fence == 0xC0FFEE);
        /* The geometry stage's colour, (0, 1, 0.25, 1), inside the patch, nothing outside. */
        check_patch(output, is_quad, 0xFF40FF00u);
    }
    CHECK(sceGnmSubmitDone() == 0);
    return 0;
}
)";

// A guest that draws three points through the export, geometry and copy stages: the export
// stage passes each point's position and colour on, and the geometry shader makes each point a
// four-vertex triangle strip, a square of 12 x 12 pixels around it in the point's colour.
constexpr const char points_gs_guest[] = R"(
#define HALF 6
static unsigned int target[SIZE * SIZE] __attribute__((aligned(4096)));
static unsigned int output[SIZE * SIZE] __attribute__((aligned(4096)));
static volatile unsigned int fence __attribute__((aligned(4096)));
static unsigned int rings[2][1024] __attribute__((aligned(256)));
/* Centres in pixels, with the colours as floats and as the target holds them; the squares do not
   touch and their edges fall between pixel centres. */
static const unsigned int centres[3][2] = {{16, 16}, {46, 20}, {24, 46}};
static const float colours[3][4] = {{1, 0, 0.25f, 1}, {0, 1, 0, 1}, {0.25f, 0, 1, 1}};
static const unsigned int packed[3] = {0xFF4000FFu, 0xFF00FF00u, 0xFFFF0040u};
static float points[3][8] __attribute__((aligned(256)));
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "points-gs") == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, 0) == 0);
    for (unsigned int p = 0; p < 3; ++p) {
        points[p][0] = (float)centres[p][0] / (SIZE / 2) - 1.0f;
        points[p][1] = (float)centres[p][1] / (SIZE / 2) - 1.0f;
        points[p][2] = 0.0f;
        points[p][3] = 1.0f;
        for (unsigned int i = 0; i < 4; ++i) points[p][4 + i] = colours[p][i];
    }
    n = 0;
    fence = 0;
    target_state(target);
    /* The copy shader runs as the vertex stage; the pixel shader writes its parameter 0. */
    const unsigned int vs_regs[7] = {(unsigned int)((unsigned long)copy >> 8), 0, 3, 0, 0, 0, 0};
    const unsigned int ps_regs[12] = {(unsigned int)((unsigned long)ps >> 8), 0, 0, 0,
                                      0, 9, 2, 2, 1, 0, 0, 0xF};
    CHECK(sceGnmSetVsShader(dcb + n, 29, vs_regs, 0) == 0);
    n += 29;
    CHECK(sceGnmSetPsShader(dcb + n, 40, ps_regs) == 0);
    n += 40;
    unsigned int point_sharp[4], esgs[4], gsvs[4];
    sharp_at(point_sharp, vsharp, points, sizeof(points));
    sharp_at(esgs, vsharp, rings[0], sizeof(rings[0]));
    sharp_at(gsvs, vsharp, rings[1], sizeof(rings[1]));
    const unsigned long es_at = (unsigned long)es, gs_at = (unsigned long)gs;
    /* The export stage: the points' buffer, then its ring. */
    SH(REG_ES_PGM, (unsigned int)(es_at >> 8), (unsigned int)(es_at >> 40), 3u, 8u << 1,
       point_sharp[0], point_sharp[1], point_sharp[2], point_sharp[3], esgs[0], esgs[1], esgs[2],
       esgs[3]);
    SH(REG_GS_PGM, (unsigned int)(gs_at >> 8), (unsigned int)(gs_at >> 40), 0x3Fu, 9u << 1,
       esgs[0], esgs[1], esgs[2], esgs[3], gsvs[0], gsvs[1], gsvs[2], gsvs[3], 0u);
    /* Export, geometry and copy stages; the geometry stage reads 8 dwords of each point and
       writes 8 dwords for each of at most 4 vertices of a triangle strip. */
    CONTEXT(REG_STAGE_EN, 0xB0u);
    CONTEXT(REG_GS_MODE, 3u);
    CONTEXT(REG_GS_OUT_PRIM, 2u);
    CONTEXT(REG_ESGS_ITEMSIZE, 8u);
    CONTEXT(REG_GSVS_ITEMSIZE, 32u);
    CONTEXT(REG_GS_MAX_VERT_OUT, 4u);
    CONTEXT(REG_GS_VERT_ITEMSIZE, 8u);
    UCONFIG(0xC242, 1u);
    PACKET(0x2D, 3u, 2u);
    read_back(target, output, &fence);
    submit_and_wait(eq, dcb, n);
    CHECK(fence == 0xC0FFEE);
    /* Each point's colour inside its square, nothing elsewhere. */
    for (unsigned int y = 0; y < SIZE; ++y) {
        for (unsigned int x = 0; x < SIZE; ++x) {
            unsigned int want = 0;
            for (unsigned int p = 0; p < 3; ++p) {
                if (x + HALF >= centres[p][0] && x < centres[p][0] + HALF &&
                    y + HALF >= centres[p][1] && y < centres[p][1] + HALF) {
                    want = packed[p];
                }
            }
            CHECK(output[y * SIZE + x] == want);
        }
    }
    CHECK(sceGnmSubmitDone() == 0);
    return 0;
}
)";

// What every guest of this file starts with: the prelude, the register numbers, the shader-setting
// entry points and the command buffer.
std::string GuestHead() {
    // The order matters because C needs a name before its use: CHECK and submit_and_wait come from
    // the prelude, and the register macros must stand ahead of the guest code that names them. The
    // unqualified RegisterDefines is the one above, not the gnm_test helper it calls.
    return std::string{gnm_test::guest_prelude} + RegisterDefines() + gnm_test::draw_head;
}

// The reader kernel, the descriptor templates and the draw helpers, then the guest itself; the
// tessellated guest also takes the shared patches.
std::string GuestTail(const char* guest, bool patches) {
    // The base address is null because the host cannot know where the guest's arrays will lie. The
    // 64 x 64 size has to agree with the guest's SIZE, which gives the dimensions of its target
    // and output arrays.
    const AmdGpu::Image tsharp = KelTest::Gcn::Rgba8Tsharp(
        nullptr, 64, 64, static_cast<u64>(AmdGpu::TileMode::DisplayLinearAligned));
    // A template with its first three values left at zero. The guest passes it to sharp_at with an
    // address and a byte size for each buffer it describes: 36 for the tessellation constants, 48
    // or 64 for three or four positions of 16 bytes, 4096 for a ring of 1024 dwords.
    const AmdGpu::Buffer vsharp = KelTest::Gcn::PlainVsharp(
        0, 0, 0, AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Uint);
    // The guest comes last, since it uses the names that the pieces before it define. The points
    // guest passes false for `patches`: it uses no case table or patch check, and brings its own
    // centres, colours and pixel loop.
    return gnm_test::ShaderArray(KEL_GCN_DIR, "reader", "cs_read_target", 0x6c0ff5e8) +
           gnm_test::DescriptorArray("tsharp", tsharp) +
           gnm_test::DescriptorArray("vsharp", vsharp) + gnm_test::draw_helpers +
           (patches ? gnm_test::tess_patches : "") + guest;
}

ProbeResult RunGuest(const ScratchDir& dir, const std::string& source) {
    // These are the driver calls the two guests make, sceGnmSubmitCommandBuffers through
    // submit_and_wait. No draw call is among them, because both guests write their draw into the
    // command buffer with PACKET. A guest that starts using another driver function needs it added
    // here.
    return gnm_test::RunDrawGuest(dir, source,
                                  {"sceGnmAddEqEvent", "sceGnmSubmitCommandBuffers",
                                   "sceGnmSubmitDone", "sceGnmSetVsShader", "sceGnmSetPsShader"});
}

// The host only assembles the guest's source and runs it; the comparison of pixels happens in the
// guest. For each case the guest picks a hull shader by patch shape and form, and a domain shader
// by shape alone: a pass-through quad uses hulls[1][1], hs_pass_quad, with domains[1], es_quad.
// The geometry shader supplies the colour that is checked, so a patch that reached the pixel
// shader without passing through it would not match.
TEST(GnmTessGsProbe, TessellatedPatchesThroughAGeometryStageAreDrawnAndReadBackRight) {
    ScratchDir dir;
    const std::string code{KEL_GCN_DIR};
    // The second argument becomes the array's name in the guest, so it must match the identifier
    // used there; the third picks the shader program. All four hull shaders and both domain
    // shaders are needed in one guest because it chooses among them at run time.
    const std::string source =
        GuestHead() + gnm_test::ShaderArray(code, "ls", "ls_tess", 0x4c701) +
        gnm_test::ShaderArray(code, "hs_tri", "hs_tess_tri", 0x4a701) +
        gnm_test::ShaderArray(code, "hs_pass_tri", "hs_tess_pass_tri", 0x4a702) +
        gnm_test::ShaderArray(code, "hs_quad", "hs_tess_quad", 0x4a703) +
        gnm_test::ShaderArray(code, "hs_pass_quad", "hs_tess_pass_quad", 0x4a704) +
        gnm_test::ShaderArray(code, "es_tri", "es_tess_tri", 0xe5701) +
        gnm_test::ShaderArray(code, "es_quad", "es_tess_quad", 0xe5702) +
        gnm_test::ShaderArray(code, "gs", "gs_tess", 0x95701) +
        gnm_test::ShaderArray(code, "copy", "gs_ring_copy", 0xc0701) +
        gnm_test::ShaderArray(code, "ps", "ps_colour", 0x9702) + GuestTail(tess_gs_guest, true);
    const ProbeResult run = RunGuest(dir, source);
    // This adds a condition to the guest's own checks: the word "skipping" anywhere in the error
    // output fails the test, and the whole output is printed with the failure.
    EXPECT_EQ(run.err.find("skipping"), std::string::npos) << run.err;
}

// Each centre is turned into clip coordinates by dividing by half the target's size and
// subtracting 1, so a centre in the middle lands on 0. The expected square covers centre - 6 up to
// centre + 5: for 16 that is pixels 10 to 21, twelve of them, with edges at 10 and 22 while pixel
// centres lie at 10.5 to 21.5. GSVS_ITEMSIZE is 32 here, 8 dwords times 4 vertices. Centres moved
// closer together need care, as the check takes the colour of the last square that contains a
// pixel.
TEST(GnmTessGsProbe, PointsTurnedIntoStripsByAGeometryStageAreDrawnAndReadBackRight) {
    ScratchDir dir;
    const std::string code{KEL_GCN_DIR};
    // The names es, gs, copy and ps are fixed by the guest, but es, gs and copy stand for other
    // programs than in the tessellated test. The copy shader is paired with its geometry shader,
    // gs_strip_copy with gs_points, so replace them together. No hull or local shader is needed,
    // as the guest sets neither stage.
    const std::string source =
        GuestHead() + gnm_test::ShaderArray(code, "es", "es_points", 0xe5703) +
        gnm_test::ShaderArray(code, "gs", "gs_points", 0x95702) +
        gnm_test::ShaderArray(code, "copy", "gs_strip_copy", 0xc0702) +
        gnm_test::ShaderArray(code, "ps", "ps_colour", 0x9703) +
        GuestTail(points_gs_guest, false);
    const ProbeResult run = RunGuest(dir, source);
    EXPECT_EQ(run.err.find("skipping"), std::string::npos) << run.err;
}

} // namespace
