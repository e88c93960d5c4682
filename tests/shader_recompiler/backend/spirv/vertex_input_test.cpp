// Vertex inputs from the fetch shader a vertex shader calls: one vec4 input per attribute,
// located by the attribute's place in the fetch shader's list and typed by the number class its
// descriptor delivers.
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "module_view.h"
#include "probe_table.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "spirv_program.h"
#include "spirv_words.h"
#include "tools/gcn/gcn_code.h"
#include "tools/guest_heap/guest_words.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// A vertex stage whose user data hold the vertex-buffer table in s[2:3] and the fetch shader in
// s[4:5]. The fetch shader loads a position and a colour of its own format (unorm 8x4) from the
// descriptor at dword 0, and per-instance data from the descriptor at dword 4.
struct FetchVertexStage {
    explicit FetchVertexStage(const std::string& fetch = "fetch_interleaved")
        : fetch_code{KelTest::GuestCopy(
              KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/" + fetch + ".bin"))} {
        KelTest::PutPointer(user_data, 2, reinterpret_cast<u64>(table));
        KelTest::PutPointer(user_data, 4, reinterpret_cast<u64>(fetch_code));
        test.info->user_data = user_data;
        test.info->has_fetch_shader = true;
        test.info->fetch_shader_sgpr_base = 4;
        Describe(0, DataFormat::Format32_32, NumberFormat::Float);
        Describe(4, DataFormat::Format32_32_32_32, NumberFormat::Float);
    }

    void Describe(u32 dword, DataFormat data_format, NumberFormat num_format) {
        AmdGpu::Buffer sharp{};
        sharp.base_address = 0x1000;
        sharp.stride = 12;
        sharp.num_records = 3;
        sharp.data_format = static_cast<u32>(data_format);
        sharp.num_format = static_cast<u32>(num_format);
        std::copy(std::begin(sharp.raw), std::end(sharp.raw), table + dword);
    }

    // A module that reads every component of the first `count` parameters.
    std::vector<u32> Emit(u32 count) {
        IR::Block& block = *test.AddBlock();
        for (u32 param = 0; param < count; ++param) {
            for (u32 c = 0; c < 4; ++c) {
                Op(block, IR::Opcode::GetAttribute,
                   {IR::Value{IR::Attribute::Param0 + static_cast<s32>(param)}, Imm(c), Imm(0U)});
            }
        }
        test.Return();
        return test.Emit(Profile{});
    }

    u32* fetch_code;
    u32* table = KelTest::GuestWords(16);
    std::array<u32, 16> user_data{};
    TestProgram test{HwStage::Vertex, SwStage::Vertex};
};

// The scalar type of a vec4 input: {float or int, signed}.
std::pair<spv::Op, u32> ComponentOf(const ModuleView& view, u32 variable) {
    const auto pointer = view.Defining(view.Defining(variable)->operands[0]);
    const auto vector = view.Defining(pointer->operands[2]);
    EXPECT_EQ(vector->op, spv::Op::OpTypeVector);
    EXPECT_EQ(vector->operands[2], 4U);
    const auto scalar = view.Defining(vector->operands[1]);
    return {scalar->op, scalar->op == spv::Op::OpTypeInt ? scalar->operands[2] : 0U};
}

TEST(VertexInputs, AttributesAreLocatedByTheirPlaceInTheFetchShader) {
    FetchVertexStage stage;
    const std::vector<u32> words = stage.Emit(3);
    ASSERT_EQ(SiritTest::ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
    const ModuleView view{words};
    // The registers the fetch shader loads (v4, v6, v10) play no part.
    const std::array<const char*, 3> names{"vs_in_attr0", "vs_in_attr1", "vs_instance_attr2"};
    for (u32 i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const u32 id = view.Named(names[i]);
        ASSERT_NE(id, 0U);
        EXPECT_EQ(view.Decoration(id, spv::Decoration::Location), i);
        EXPECT_EQ(ComponentOf(view, id).first, spv::Op::OpTypeFloat);
    }
    EXPECT_EQ(view.Named("vs_in_attr2"), 0U);
    EXPECT_EQ(view.Named("vs_instance_attr0"), 0U);

    // Without a fetch shader the stage has no generic inputs.
    FetchVertexStage plain;
    plain.test.info->has_fetch_shader = false;
    const std::vector<u32> plain_words = plain.Emit(0);
    ASSERT_EQ(SiritTest::ValidateVulkan13(plain_words), "");
    EXPECT_EQ(ModuleView{plain_words}.Named("vs_in_attr0"), 0U);
}

// The instance attribute has no format of its own: its descriptor's formats, as remapped for
// the host, choose the input's type. The colour keeps its own unorm format whatever its
// descriptor says.
TEST(VertexInputs, NumberClassOfTheRemappedFormatTypesTheInput) {
    struct Case {
        const char* name;
        DataFormat data_format;
        NumberFormat num_format;
        spv::Op scalar;
        u32 signedness;
    };
    const Case cases[]{
        {"float", DataFormat::Format32_32_32_32, NumberFormat::Float, spv::Op::OpTypeFloat, 0},
        {"unorm 8", DataFormat::Format8_8_8_8, NumberFormat::Unorm, spv::Op::OpTypeFloat, 0},
        {"snorm 16", DataFormat::Format16_16, NumberFormat::Snorm, spv::Op::OpTypeFloat, 0},
        {"uint", DataFormat::Format16_16, NumberFormat::Uint, spv::Op::OpTypeInt, 0},
        {"sint", DataFormat::Format8_8, NumberFormat::Sint, spv::Op::OpTypeInt, 1},
        {"unorm 32 is read as uint", DataFormat::Format32, NumberFormat::Unorm, spv::Op::OpTypeInt,
         0},
        {"uscaled is read as uint", DataFormat::Format8_8_8_8, NumberFormat::Uscaled,
         spv::Op::OpTypeInt, 0},
        {"sscaled is read as sint", DataFormat::Format16_16, NumberFormat::Sscaled,
         spv::Op::OpTypeInt, 1},
        {"snorm-nz is read as sint", DataFormat::Format8_8_8_8, NumberFormat::SnormNz,
         spv::Op::OpTypeInt, 1},
        {"float 8 is read as uint", DataFormat::Format8, NumberFormat::Float, spv::Op::OpTypeInt,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FetchVertexStage stage;
        stage.Describe(0, DataFormat::Format32_32, NumberFormat::Uint);
        stage.Describe(4, c.data_format, c.num_format);
        const std::vector<u32> words = stage.Emit(3);
        ASSERT_EQ(SiritTest::ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
        const ModuleView view{words};
        const auto [scalar, signedness] = ComponentOf(view, view.Named("vs_instance_attr2"));
        EXPECT_EQ(scalar, c.scalar);
        EXPECT_EQ(signedness, c.signedness);
        EXPECT_EQ(ComponentOf(view, view.Named("vs_in_attr0")),
                  std::make_pair(spv::Op::OpTypeInt, 0U));
        EXPECT_EQ(ComponentOf(view, view.Named("vs_in_attr1")).first, spv::Op::OpTypeFloat);
        // Integer inputs reach the shader's float registers as their bits: one bitcast per
        // component read, four for the position and four more for an integer instance input.
        const size_t integer_reads = c.scalar == spv::Op::OpTypeInt ? 8 : 4;
        EXPECT_EQ(view.Count(spv::Op::OpBitcast), integer_reads);

        Bindings bindings{};
        const EmitContext ctx{Profile{}, stage.test.runtime_info, *stage.test.info, bindings};
        EXPECT_EQ(ctx.input_params[2].is_integer, c.scalar == spv::Op::OpTypeInt);
        EXPECT_EQ(ctx.input_params[2].num_components, 4U);
        EXPECT_FALSE(ctx.input_params[2].is_array);
    }
}

// A fetch shader the parser refuses, or one with more attributes than there are inputs, defines
// no inputs: the stage's module is still a valid one (its permutation refuses the work), and the
// process goes on without an exception.
TEST(VertexInputs, UnusableFetchShadersDefineNoInputs) {
    for (const char* fetch : {"fetch_bad_ds", "fetch_33"}) {
        SCOPED_TRACE(fetch);
        FetchVertexStage stage{fetch};
        const std::vector<u32> words = stage.Emit(0);
        ASSERT_EQ(SiritTest::ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
        const ModuleView view{words};
        EXPECT_EQ(view.Named("vs_in_attr0"), 0U);
        EXPECT_EQ(view.Named("vs_instance_attr0"), 0U);
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
