// Tessellated guest draws through the real command processor and the device rasterizer, judged by
// the pixels read back: a local, a hull and a domain shader built with llc, in both forms a hull
// shader takes (a pass-through one that hands its input control points on, and an ordinary one
// with output control points of its own stride), over triangle and quad patches, with every
// tessellation factor 1 and 3. The stages hand their data on through LDS at addresses made from
// the tessellation constants, as the guest's do.
#include <array>
#include <cstring>
#include <string>

#include "rasterizer_draw_fixture.h"
#include "shader_recompiler/info.h"

namespace Vulkan::Test {
namespace {

// Pixel corners of the triangle patch: no pixel centre lies on one of its edges, so subdividing
// it cannot move a centre across an edge.
constexpr std::array<std::array<float, 2>, 3> Triangle{{{4, 4}, {60, 4}, {4, 60.5f}}};
// Pixel corners of the quad patch, in the order its domain shader mixes them.
constexpr std::array<std::array<float, 2>, 4> Quad{{{8, 8}, {56, 8}, {8, 40}, {56, 40}}};
// The colour both hull shaders store as the patch constants: (1, 0.25, 0, 1).
constexpr u32 PatchColour = 0xFF0040FFu;

bool InTriangle(float x, float y) {
    const auto edge = [&](const std::array<float, 2>& a, const std::array<float, 2>& b) {
        return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
    };
    const float e0 = edge(Triangle[0], Triangle[1]);
    const float e1 = edge(Triangle[1], Triangle[2]);
    const float e2 = edge(Triangle[2], Triangle[0]);
    return (e0 > 0 && e1 > 0 && e2 > 0) || (e0 < 0 && e1 < 0 && e2 < 0);
}

bool InQuad(float x, float y) {
    return x > Quad[0][0] && x < Quad[3][0] && y > Quad[0][1] && y < Quad[3][1];
}

class RasterizerTessTest : public RasterizerDrawTest {};

TEST_F(RasterizerTessTest, TessellatedPatchesCoverTheirShape) {
    struct Case {
        const char* name;
        bool quad;
        bool pass_through;
        float factor;
    };
    const Case cases[] = {
        {"triangle, pass-through hull, factor 1", false, true, 1.0f},
        {"triangle, pass-through hull, factor 3", false, true, 3.0f},
        {"triangle, ordinary hull, factor 1", false, false, 1.0f},
        {"triangle, ordinary hull, factor 3", false, false, 3.0f},
        {"quad, pass-through hull, factor 1", true, true, 1.0f},
        {"quad, pass-through hull, factor 3", true, true, 3.0f},
        {"quad, ordinary hull, factor 1", true, false, 1.0f},
        {"quad, ordinary hull, factor 3", true, false, 3.0f},
    };
    u8* const ls = LoadShader("ls_tess", 0x4c501);
    u8* const hulls[2][2] = {
        {LoadShader("hs_tess_tri", 0x4a501), LoadShader("hs_tess_pass_tri", 0x4a502)},
        {LoadShader("hs_tess_quad", 0x4a503), LoadShader("hs_tess_pass_quad", 0x4a504)},
    };
    u8* const domains[2] = {LoadShader("ds_tess_tri", 0xd501), LoadShader("ds_tess_quad", 0xd502)};
    u8* const colour = LoadShader("ps_colour", 0x9503);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u32 points = c.quad ? 4 : 3;
        // Control-point positions in clip space, read by the local shader by vertex index.
        auto* positions = reinterpret_cast<float*>(GuestHeap::Get().Block(points * 16));
        for (u32 i = 0; i < points; ++i) {
            const std::array<float, 2> corner = c.quad ? Quad[i] : Triangle[i];
            positions[i * 4 + 0] = corner[0] / (Size / 2) - 1.0f;
            positions[i * 4 + 1] = corner[1] / (Size / 2) - 1.0f;
            positions[i * 4 + 2] = 0.0f;
            positions[i * 4 + 3] = 1.0f;
        }
        // The pass-through form keeps the local stage's stride and no output base; the ordinary
        // form writes control points of two slots behind the input ones.
        auto* constants = reinterpret_cast<Shader::TessellationDataConstantBuffer*>(
            GuestHeap::Get().Block(sizeof(Shader::TessellationDataConstantBuffer)));
        *constants = {};
        constants->ls_stride = 16;
        constants->hs_cp_stride = c.pass_through ? 16 : 32;
        constants->num_patches = 1;
        constants->hs_output_base = c.pass_through ? 0 : 0x100;
        constants->patch_const_size = 16;
        constants->patch_const_base = 0x200;
        constants->patch_output_size = constants->hs_cp_stride * points + 16;
        void* const factors = GuestHeap::Get().Block(64);

        targets[0] = AddTarget(0);
        regs->stage_enable.raw = AmdGpu::VgtStages::LsHs;
        regs->primitive_type = PrimitiveType::PatchPrimitive;
        regs->ls_hs_config.num_patches = 1;
        regs->ls_hs_config.hs_input_control_points = points;
        regs->ls_hs_config.hs_output_control_points = c.pass_through ? 1 : points;
        regs->tess_config.type =
            c.quad ? AmdGpu::TessellationType::Quad : AmdGpu::TessellationType::Triangle;
        regs->tess_config.partitioning = AmdGpu::TessellationPartitioning::Integer;
        regs->tess_config.topology = AmdGpu::TessellationTopology::TriangleCw;

        const auto tess_words = BufferWords(constants, sizeof(*constants));
        SetProgram(regs->ls_program, ls);
        regs->ls_program.settings.num_vgprs = 3;
        regs->ls_program.settings.num_user_regs = 4;
        regs->ls_program.user_data = {};
        const auto position_words = BufferWords(positions, points * 16);
        std::memcpy(regs->ls_program.user_data.data(), position_words.data(), 16);

        SetProgram(regs->hs_program, hulls[c.quad][c.pass_through]);
        regs->hs_program.settings.num_vgprs = 3;
        regs->hs_program.settings.num_user_regs = 9;
        regs->hs_program.user_data = {};
        const auto factor_words = BufferWords(factors, 64);
        std::memcpy(regs->hs_program.user_data.data(), tess_words.data(), 16);
        std::memcpy(regs->hs_program.user_data.data() + 4, factor_words.data(), 16);
        std::memcpy(regs->hs_program.user_data.data() + 8, &c.factor, 4);

        SetProgram(regs->vs_program, domains[c.quad]);
        regs->vs_program.settings.num_vgprs = 3;
        regs->vs_program.settings.num_user_regs = 4;
        regs->vs_program.user_data = {};
        std::memcpy(regs->vs_program.user_data.data(), tess_words.data(), 16);
        SetProgram(regs->ps_program, colour);

        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(points);
        RunAndWriteBack(b);
        u32 covered = 0;
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                const float px = x + 0.5f;
                const float py = y + 0.5f;
                const bool inside = c.quad ? InQuad(px, py) : InTriangle(px, py);
                const u32 got = LoadGuest<u32>(&targets[0][y * Size + x]);
                ASSERT_EQ(got, inside ? PatchColour : 0u) << "pixel " << x << "," << y;
                covered += inside;
            }
        }
        EXPECT_GT(covered, 1000u);
    }
}

} // namespace
} // namespace Vulkan::Test
