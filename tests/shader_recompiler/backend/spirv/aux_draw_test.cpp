// Rect and quad lists drawn through the auxiliary tessellation stages cover exactly the pixels
// of their rectangles.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sirit/sirit.h>

#include "probe_device.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "spirv_words.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using Sirit::Id;

// Draws a red square into a small offscreen image and compares every pixel with the expected
// picture. The vertex and fragment shaders are assembled here by hand, while the control and
// evaluation stages come from EmitAuxilaryTessShader; DrawStages carries them to the shared
// ProbeDevice, and the texels it returns go to ExpectCentreSquare. The draw without tessellation
// is the baseline: if it passes and a list case fails, the shaders, the rasterised area and the
// comparison are already known to agree. Device messages are emptied before a draw and checked
// after it.
constexpr u32 SIZE = 16;
// What the fragment shader's (1, 0, 0, 1) reads back as. A pixel that no primitive covers is
// expected to read 0.
constexpr u32 RED = 0xFF0000FF;

// A vertex shader that places vertex i at positions[i], through the per-vertex block the
// tessellation stages read.
std::vector<u32> PositionsVertexShader(const std::vector<std::array<f32, 2>>& positions) {
    Sirit::Module m{0x00010500};
    m.AddCapability(spv::Capability::Shader);
    // Both distance capabilities are needed just because the block below declares those built-ins;
    // the shader never writes them.
    m.AddCapability(spv::Capability::ClipDistance);
    m.AddCapability(spv::Capability::CullDistance);
    const Id void_id{m.TypeVoid()};
    const Id f32_id{m.TypeFloat(32)};
    const Id vec4{m.TypeVector(f32_id, 4)};
    const Id i32{m.TypeSInt(32)};
    const Id u32_id{m.TypeUInt(32)};
    // Clip and cull distances must be arrays even when they have a single element.
    const Id one_float{m.TypeArray(f32_id, m.Constant(u32_id, 1U))};
    const Id per_vertex{m.TypeStruct(vec4, f32_id, one_float, one_float)};
    m.Decorate(per_vertex, spv::Decoration::Block);
    m.MemberDecorate(per_vertex, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
    m.MemberDecorate(per_vertex, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
    m.MemberDecorate(per_vertex, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
    m.MemberDecorate(per_vertex, 3, spv::Decoration::BuiltIn, spv::BuiltIn::CullDistance);
    const Id out{m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Output, per_vertex),
                                     spv::StorageClass::Output)};
    const Id vertex_index{
        m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Input, i32), spv::StorageClass::Input)};
    m.Decorate(vertex_index, spv::Decoration::BuiltIn, spv::BuiltIn::VertexIndex);
    std::vector<Id> points;
    for (const auto& [x, y] : positions) {
        points.push_back(m.ConstantComposite(vec4, m.Constant(f32_id, x), m.Constant(f32_id, y),
                                             m.Constant(f32_id, 0.0f), m.Constant(f32_id, 1.0f)));
    }
    // The positions are placed in a variable because the index is known only at run time:
    // OpAccessChain accepts such an index, whereas OpCompositeExtract takes literals only. The
    // array is exactly as long as the list, so the list must not be empty and a draw must not use
    // more vertices than it holds.
    const Id table_type{
        m.TypeArray(vec4, m.Constant(u32_id, static_cast<std::uint32_t>(points.size())))};
    const Id table{m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Private, table_type),
                                       spv::StorageClass::Private,
                                       m.ConstantComposite(table_type, points))};
    const Id main{m.OpFunction(void_id, spv::FunctionControlMask::MaskNone,
                               m.TypeFunction(void_id))};
    m.AddLabel();
    const Id index{m.OpLoad(i32, vertex_index)};
    const Id position{
        m.OpLoad(vec4, m.OpAccessChain(m.TypePointer(spv::StorageClass::Private, vec4), table,
                                       index))};
    // Member 0 is the position. The point size and the distances stay unwritten.
    m.OpStore(m.OpAccessChain(m.TypePointer(spv::StorageClass::Output, vec4), out,
                              m.Constant(i32, 0)),
              position);
    m.OpReturn();
    m.OpFunctionEnd();
    // From SPIR-V 1.4 on, an entry point lists every global variable it uses, so the Private table
    // is named beside the output and the input.
    m.AddEntryPoint(spv::ExecutionModel::Vertex, main, "main", out, vertex_index, table);
    return m.Assemble();
}

// Writes one constant colour to location 0 and reads no inputs, so it fits behind either the
// vertex or the evaluation stage.
std::vector<u32> RedFragmentShader() {
    Sirit::Module m{0x00010500};
    m.AddCapability(spv::Capability::Shader);
    const Id void_id{m.TypeVoid()};
    const Id f32_id{m.TypeFloat(32)};
    const Id vec4{m.TypeVector(f32_id, 4)};
    const Id color{m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Output, vec4),
                                       spv::StorageClass::Output)};
    m.Decorate(color, spv::Decoration::Location, 0U);
    const Id main{m.OpFunction(void_id, spv::FunctionControlMask::MaskNone,
                               m.TypeFunction(void_id))};
    m.AddLabel();
    const Id one{m.Constant(f32_id, 1.0f)};
    const Id zero{m.Constant(f32_id, 0.0f)};
    m.OpStore(color, m.ConstantComposite(vec4, one, zero, zero, one));
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", color);
    // Vulkan requires this origin mode on fragment entry points.
    m.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    return m.Assemble();
}

// The square from -0.5 to 0.5 in clip space covers pixels 4 to 11 of a 16-pixel image.
void ExpectCentreSquare(const std::vector<u32>& texels) {
    // The fatal check guards the indexing below. It leaves only this helper, and the calling test
    // goes on.
    ASSERT_EQ(texels.size(), SIZE * SIZE);
    for (u32 y = 0; y < SIZE; ++y) {
        for (u32 x = 0; x < SIZE; ++x) {
            // Clip -0.5 maps to (-0.5 + 1) / 2 * 16 = 4 and 0.5 maps to 12, so the pixel centres
            // from 4.5 to 11.5 fall inside on each axis.
            const bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
            EXPECT_EQ(texels[y * SIZE + x], inside ? RED : 0U) << "pixel " << x << ", " << y;
        }
    }
}

// Taking the messages also empties the device's list, so a message is reported for one draw only.
void ExpectNoMessages(ProbeDevice& device) {
    for (const std::string& message : device.TakeMessages()) {
        ADD_FAILURE() << "validation layer: " << message;
    }
}

TEST(AuxiliaryDraw, TwoTrianglesCoverTheSquareWithoutTessellation) {
    ProbeDevice& device = ProbeDevice::Get();
    ProbeDevice::DrawStages stages;
    // Two triangles that share the diagonal from (0.5, -0.5) to (-0.5, 0.5).
    stages.vertex = PositionsVertexShader(
        {{-0.5f, -0.5f}, {0.5f, -0.5f}, {-0.5f, 0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}});
    stages.fragment = RedFragmentShader();
    ASSERT_EQ(SiritTest::ValidateVulkan13(stages.vertex), "");
    // The device is shared between tests, so messages left by earlier work are dropped here and
    // not blamed on this draw.
    device.TakeMessages();
    ExpectCentreSquare(device.DrawOffscreen(stages, SIZE, SIZE, 6));
    ExpectNoMessages(device);
}

// One primitive: the control stage to test and the corners to feed it. The number of positions is
// also the number of vertices drawn.
struct ListCase {
    const char* name;
    AuxShaderType control;
    std::vector<std::array<f32, 2>> positions;
};

TEST(AuxiliaryDraw, RectAndQuadListsCoverExactlyTheirRectangle) {
    // A rect gives three corners and the stages must supply the fourth, here (0.5, 0.5). The
    // second case lists the same corners with the right angle last, so a stage that expects it at
    // a fixed place would fail. The quad gives all four corners in order around its edge.
    const std::vector<ListCase> cases{
        {"rect, corner first", AuxShaderType::RectListTCS,
         {{-0.5f, -0.5f}, {0.5f, -0.5f}, {-0.5f, 0.5f}}},
        {"rect, corner last", AuxShaderType::RectListTCS,
         {{0.5f, -0.5f}, {-0.5f, 0.5f}, {-0.5f, -0.5f}}},
        {"quad", AuxShaderType::QuadListTCS,
         {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}}},
    };
    ProbeDevice& device = ProbeDevice::Get();
    const HwFragmentRuntimeInfo fs_info{};
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeDevice::DrawStages stages;
        try {
            stages.tess_control = EmitAuxilaryTessShader(c.control, fs_info);
            stages.tess_eval = EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, fs_info);
        } catch (const std::logic_error& error) {
            // The tessellation stages come with the emitter families.
            if (std::string{error.what()}.find("is not implemented") != std::string::npos) {
                // The skip returns from the whole test, so the remaining cases are not run either.
                GTEST_SKIP() << error.what();
            }
            // Any other logic error is passed on and fails the test.
            throw;
        }
        // These checks are fatal so that an invalid stage is never handed to the device.
        ASSERT_EQ(SiritTest::ValidateVulkan13(stages.tess_control), "");
        ASSERT_EQ(SiritTest::ValidateVulkan13(stages.tess_eval), "");
        stages.vertex = PositionsVertexShader(c.positions);
        stages.fragment = RedFragmentShader();
        const u32 count = static_cast<u32>(c.positions.size());
        device.TakeMessages();
        // The count is given a second time as the last argument, which the untessellated draw
        // leaves out. With 3 or 4 positions each case is a single patch.
        ExpectCentreSquare(device.DrawOffscreen(stages, SIZE, SIZE, count, count));
        ExpectNoMessages(device);
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
