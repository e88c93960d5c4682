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
#include "draw_helpers.h"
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
    // The object is needed only while the defines are made: the addresses taken from it serve to
    // find each field's place in the layout, and none of them reaches the guest.
    const auto regs = std::make_unique<AmdGpu::Regs>();
    // Besides the local and hull program blocks, the guest needs the vertex stage's user data on
    // its own. It sets that stage through sceGnmSetVsShader, whose seven register values do not
    // include the descriptor, and then writes the four descriptor dwords at REG_VS_USER.
    return gnm_test::RegisterDefines(*regs, {
                                                {"REG_STAGE_EN", &regs->stage_enable},
                                                {"REG_LS_HS_CONFIG", &regs->ls_hs_config},
                                                {"REG_TF_PARAM", &regs->tess_config},
                                                {"REG_LS_PGM", &regs->ls_program},
                                                {"REG_HS_PGM", &regs->hs_program},
                                                {"REG_VS_USER", &regs->vs_program.user_data},
                                            });
}

// The control-point counts are packed as 1 | points << 8 | outputs << 14: a triangle gives 0xC301
// with the ordinary hull and 0x4301 with the pass-through one, a quad 0x10401 and 0x4401. The
// user-data counts, shifted left by one, must match the dwords supplied: 4 for the vertex and
// local stages, 9 for the hull. The fence is cleared before each submission so that the previous
// case's 0xC0FFEE cannot pass for this one's, and dcb is refilled only after the wait.
constexpr const char tess_guest[] = R"(
static unsigned int target[CASES][SIZE * SIZE] __attribute__((aligned(4096)));
static unsigned int output[SIZE * SIZE] __attribute__((aligned(4096)));
static volatile unsigned int fence __attribute__((aligned(4096)));
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "tess") == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, 0) == 0);
    unsigned int* const hulls[2][2] = {{hs_tri, hs_pass_tri}, {hs_quad, hs_pass_quad}};
    unsigned int* const domains[2] = {ds_tri, ds_quad};
    for (unsigned int c = 0; c < CASES; ++c) {
        const int is_quad = cases[c].quad, pass = cases[c].pass;
        const unsigned int points = patch_inputs(c);
        unsigned int* const k = constants[c];
        n = 0;
        fence = 0;
        target_state(target[c]);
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
        sharp_at(tess_sharp, vsharp, k, 36);
        sharp_at(factor_sharp, vsharp, factors, sizeof(factors));
        sharp_at(position_sharp, vsharp, positions[c], points * 16);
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
        read_back(target[c], output, &fence);
        submit_and_wait(eq, dcb, n);
        CHECK(fence == 0xC0FFEE);
        /* The patch's colour, (1, 0.25, 0, 1), inside its shape, nothing outside. */
        check_patch(output, is_quad, 0xFF0040FFu);
    }
    CHECK(sceGnmSubmitDone() == 0);
    return 0;
}
)";

// Here the domain shader feeds the pixel shader directly, with no geometry or copy stage between
// them. The host builds the source and runs it, while the guest compares each case's pixels with
// the patch's shape.
TEST(GnmTessProbe, TessellatedPatchesAreDrawnAndReadBackRight) {
    ScratchDir dir;
    // The guest draws to arrays of its own, so the host leaves the address null. The 64 x 64 size
    // must stay in step with SIZE in the guest code.
    const AmdGpu::Image tsharp = KelTest::Gcn::Rgba8Tsharp(
        nullptr, 64, 64, static_cast<u64>(AmdGpu::TileMode::DisplayLinearAligned));
    // One template serves three buffers: sharp_at gets it with the address and byte size of the
    // tessellation constants, the factors or the control points, the last being 48 bytes for a
    // triangle and 64 for a quad.
    const AmdGpu::Buffer vsharp = KelTest::Gcn::PlainVsharp(
        0, 0, 0, AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Uint);
    const std::string code{KEL_GCN_DIR};
    // Array names such as hs_pass_tri are the identifiers in the guest's hulls and domains tables,
    // so renaming one means changing both places. The arrays and templates precede the helpers,
    // the shared patches and the guest, which must come last because it uses them all.
    const std::string source =
        std::string{gnm_test::guest_prelude} + RegisterDefines() + gnm_test::draw_head +
        ShaderArray(code, "ls", "ls_tess", 0x4c601) +
        ShaderArray(code, "hs_tri", "hs_tess_tri", 0x4a601) +
        ShaderArray(code, "hs_quad", "hs_tess_quad", 0x4a602) +
        ShaderArray(code, "hs_pass_tri", "hs_tess_pass_tri", 0x4a603) +
        ShaderArray(code, "hs_pass_quad", "hs_tess_pass_quad", 0x4a604) +
        ShaderArray(code, "ds_tri", "ds_tess_tri", 0xd601) +
        ShaderArray(code, "ds_quad", "ds_tess_quad", 0xd602) +
        ShaderArray(code, "ps", "ps_colour", 0x9601) +
        ShaderArray(code, "reader", "cs_read_target", 0x6c0ff5e8) +
        DescriptorArray("tsharp", tsharp) + DescriptorArray("vsharp", vsharp) +
        gnm_test::draw_helpers + gnm_test::tess_patches + tess_guest;
    // The returned result is dropped, so a failure has to come from RunDrawGuest itself or from
    // the guest's CHECKs. sceGnmDrawIndexAuto is in the list because this guest draws through the
    // driver call, which is given 7 dwords of the command buffer.
    gnm_test::RunDrawGuest(dir, source,
                           {"sceGnmAddEqEvent", "sceGnmSubmitCommandBuffers", "sceGnmSubmitDone",
                            "sceGnmSetVsShader", "sceGnmSetPsShader", "sceGnmDrawIndexAuto"});
}

} // namespace
