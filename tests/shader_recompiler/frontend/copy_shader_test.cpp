// Geometry copy shaders assembled from listings and read back into ring-offset maps.

#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "shader_recompiler/frontend/copy_shader.h"

#include "gcn_program.h"

namespace {

using Shader::IR::Attribute;
using Map = std::map<u32, std::pair<Attribute, u32>>;

Shader::CopyShaderData Parse(const std::string& name) {
    const auto code = KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/" + name + ".bin");
    return Shader::ParseCopyShader(code);
}

TEST(GcnCopyShader, MapsRingOffsetsToExportedComponents) {
    const Shader::CopyShaderData data = Parse("copy_shader");
    const Map expected{
        // Exported first as the position's X, then as Param0's W: the last export wins.
        {0, {Attribute::Param0, 3}},
        // An SGPR offset known from a shift.
        {256, {Attribute::Position0, 3}},
        // A moved inline constant counts its value (64), not its operand code.
        {72, {Attribute::Position0, 2}},
        // Every component of one register: the last one wins.
        {260, {Attribute::Param2, 3}},
        // A bit-field mask: ((1 << 2) - 1) << 8.
        {768, {Attribute::Param0, 0}},
        // S_MOVK and S_ADDK sign-extend their immediates: -32768 + 16.
        {static_cast<u32>(-32752), {Attribute::Param0, 2}},
    };
    EXPECT_EQ(data.attr_map, expected);
    EXPECT_EQ(data.num_attrs, 3u);
    EXPECT_EQ(data.num_comps, 6u);
    EXPECT_EQ(data.output_vertices, (72u - 0u) / 64);
}

TEST(GcnCopyShader, PositionsOnlyGiveNoAttributes) {
    const Shader::CopyShaderData data = Parse("copy_positions");
    EXPECT_EQ(data.num_attrs, 0u);
    // Three loads, two of them exported.
    EXPECT_EQ(data.num_comps, 3u);
    EXPECT_EQ(data.attr_map, (Map{{0, {Attribute::Position0, 0}}, {256, {Attribute::Position0, 1}}}));
    EXPECT_EQ(data.output_vertices, 4u);
}

TEST(GcnCopyShader, RefusesWhatItCannotFollow) {
    struct Refusal {
        const char* name;
        const char* text;
    };
    const Refusal refusals[]{
        {"copy_bad_first", "First instruction is not s_mov_b32 vcc_hi, #imm"},
        {"copy_bad_shift", "Assertion Failed"},
        {"copy_bad_vgpr", "offsets array for geometry shaders is too short"},
        {"copy_bad_offset", "Assertion Failed"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        kel::assert_throws = true;
        testing::internal::CaptureStderr();
        EXPECT_THROW((void)Parse(refusal.name), std::runtime_error);
        const std::string log = testing::internal::GetCapturedStderr();
        kel::assert_throws = false;
        EXPECT_NE(log.find(refusal.text), std::string::npos) << log;
    }
}

} // namespace
