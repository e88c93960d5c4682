// The translation driver over assembled and compiled shaders: structure of the finished program,
// golden dumps, and shaders the translator cannot handle.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "gpu/overrides/recompiler.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/dump.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "tools/gcn/gcn_code.h"
#include "tools/guest_heap/guest_words.h"

#include "gcn_program.h"
#include "ir_check.h"

namespace {

using Shader::HwStage;
using Shader::SwStage;
using Shader::Gcn::InstCategory;
using Node = Shader::IR::AbstractSyntaxNode;

std::vector<u32> Code(const std::string& name) {
    return KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/" + name + ".bin");
}

// One shader to translate with the stage records it runs with.
struct Shader_ {
    Shader_(HwStage hw, SwStage sw, std::vector<u32> code_, u64 hash = 0)
        : code{std::move(code_)},
          info{hw, sw, Shader::ShaderParams{.user_data = user_data, .code = code, .hash = hash}},
          runtime_info{hw, sw} {}

    std::array<u32, 16> user_data{};
    std::vector<u32> code;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
};

const Shader::Profile& TestProfile() {
    static const Shader::Profile profile = [] {
        Shader::Profile p{};
        p.support_float64 = true;
        p.supports_fragment_shader_barycentric = true;
        p.subgroup_size = 64;
        return p;
    }();
    return profile;
}

// Everything that must hold for a finished program, one problem per line.
std::string CheckProgram(const Shader::IR::Program& program) {
    std::ostringstream problems;
    problems << Shader::IR::Test::CheckIr(program.blocks);
    if (program.syntax_list.empty() || program.syntax_list.front().type != Node::Type::Block) {
        problems << "the syntax list does not start with a block\n";
        return problems.str();
    }
    std::vector<Shader::IR::Block*> listed;
    for (const Node& node : program.syntax_list) {
        if (node.type == Node::Type::Block) {
            listed.push_back(node.data.block);
        }
    }
    if (listed != program.blocks) {
        problems << "the blocks are not those of the syntax list, in its order\n";
    }
    // Structuring puts its goto-variable initialisations ahead of everything; the prologue
    // comes first after them.
    const Shader::IR::Block* entry = program.syntax_list.front().data.block;
    // SSA construction may add the undefined values it needs ahead of it too.
    const auto first = std::find_if(entry->begin(), entry->end(), [](const auto& inst) {
        const std::string_view name = Shader::IR::NameOf(inst.GetOpcode());
        return inst.GetOpcode() != Shader::IR::Opcode::SetGotoVariable && !name.starts_with("Undef");
    });
    if (first == entry->end() || first->GetOpcode() != Shader::IR::Opcode::Prologue) {
        problems << "the entry block does not start with the prologue but with "
                 << (first == entry->end() ? "nothing" : Shader::IR::NameOf(first->GetOpcode()))
                 << "\n";
    }
    if (program.post_order_blocks.empty() || program.post_order_blocks.back() != entry) {
        problems << "the post order does not end at the entry block\n";
    }
    const std::set<Shader::IR::Block*> known(program.blocks.begin(), program.blocks.end());
    for (Shader::IR::Block* block : program.post_order_blocks) {
        if (!known.contains(block)) {
            problems << "a block of the post order is not in the program\n";
        }
        if (block->cfg_block != nullptr) {
            problems << "a block still points into the discarded graph\n";
        }
    }
    return problems.str();
}

// Compares a dump with its golden file; KEL_UPDATE_GOLDEN=1 rewrites the file instead.
void ExpectGolden(const std::string& name, const std::string& dump) {
    const std::string path = std::string{KEL_GOLDEN_DIR} + "/" + name + ".txt";
    if (std::getenv("KEL_UPDATE_GOLDEN") != nullptr) {
        std::ofstream{path} << dump;
        return;
    }
    std::ifstream file{path};
    ASSERT_TRUE(file) << "no golden dump " << path;
    std::stringstream golden;
    golden << file.rdbuf();
    EXPECT_EQ(dump, golden.str()) << "golden dump " << path;
}

TEST(Recompiler, TranslatesAScalarLoopIntoAStructuredProgram) {
    Shader_ shader{HwStage::Compute, SwStage::Compute, Code("scalar_loop")};
    shader.runtime_info.props.num_user_data = 4;
    shader.info.uses_dma = true;
    shader.info.readconst_types = Shader::Info::ReadConstType::Dynamic;
    Shader::Pools pools;
    testing::internal::CaptureStderr();
    const Shader::IR::Program program =
        Shader::TranslateProgram(shader.code, pools, shader.info, shader.runtime_info,
                                 TestProfile());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("First instruction is not"), std::string::npos) << log;
    EXPECT_EQ(CheckProgram(program), "");
    EXPECT_EQ(program.ins_list.size(), 9u);
    std::vector<Node::Type> types;
    for (const Node& node : program.syntax_list) {
        types.push_back(node.type);
    }
    EXPECT_NE(std::find(types.begin(), types.end(), Node::Type::Loop), types.end());
    EXPECT_EQ(types.back(), Node::Type::Return);
    EXPECT_FALSE(shader.info.uses_dma);
    EXPECT_EQ(shader.info.readconst_types, Shader::Info::ReadConstType::None);
    ExpectGolden("scalar_loop", Shader::IR::DumpProgram(program));
}

// Compiled shaders, and the instruction families whose handlers are still being written: a
// shader that needs one of them must fail with unknown opcodes of exactly those families, and
// must translate once they are all there. A family leaves this list when its handlers land.
const std::set<InstCategory> FamiliesWithoutHandlers{};

struct CompiledShader {
    const char* name;
    HwStage hw;
    SwStage sw;
    u32 num_user_data;
    bool golden;
};

TEST(Recompiler, CompiledShadersTranslateIntoValidPrograms) {
    const CompiledShader shaders[]{
        {"cs_uniform_loop", HwStage::Compute, SwStage::Compute, 4, true},
        {"gs_emit", HwStage::Geometry, SwStage::Geometry, 2, true},
        {"cs_buffer", HwStage::Compute, SwStage::Compute, 5, false},
        {"cs_lds", HwStage::Compute, SwStage::Compute, 4, false},
        {"vs_export", HwStage::Vertex, SwStage::Vertex, 1, false},
        {"ps_interp", HwStage::Fragment, SwStage::Fragment, 1, false},
        {"ps_image", HwStage::Fragment, SwStage::Fragment, 13, false},
        {"ifelse", HwStage::Fragment, SwStage::Fragment, 1, false},
        {"nested_loops", HwStage::Compute, SwStage::Compute, 5, false},
        {"discard", HwStage::Fragment, SwStage::Fragment, 0, false},
    };
    const std::vector<u32> copy_shader = Code("copy_shader");
    Shader::Pools pools;
    for (const CompiledShader& compiled : shaders) {
        SCOPED_TRACE(compiled.name);
        Shader_ shader{compiled.hw, compiled.sw, Code(compiled.name)};
        shader.runtime_info.props.num_user_data = compiled.num_user_data;
        shader.runtime_info.props.num_input_vgprs = 3;
        shader.runtime_info.hw.cs.workgroup_size = {64, 1, 1};
        if (compiled.hw == HwStage::Fragment) {
            // Perspective centre barycentrics in v0 and v1.
            shader.runtime_info.hw.fs.addr_flags.raw = 0b10;
            shader.runtime_info.hw.fs.en_flags.raw = 0b10;
            shader.runtime_info.hw.fs.num_inputs = 1;
            shader.runtime_info.hw.fs.color_buffers[0].export_format =
                AmdGpu::ShaderExportFormat::ABGR_32;
        }
        if (compiled.hw == HwStage::Geometry) {
            shader.runtime_info.hw.gs.in_primitive = AmdGpu::PrimitiveType::TriangleList;
            // Ring access elimination reads the copy shader that goes with a geometry shader.
            shader.runtime_info.hw.gs.vs_copy = {copy_shader.data(), copy_shader.size()};
        }

        std::set<InstCategory> pending;
        for (const auto& inst : KelTest::Gcn::DecodeWords(shader.code)) {
            if (FamiliesWithoutHandlers.contains(inst.category)) {
                pending.insert(inst.category);
            }
        }
        testing::internal::CaptureStderr();
        const auto program = Shader::TryTranslateProgram(shader.code, pools, shader.info,
                                                         shader.runtime_info, TestProfile());
        const std::string log = testing::internal::GetCapturedStderr();
        if (!pending.empty()) {
            EXPECT_FALSE(program.has_value()) << "it translates: update FamiliesWithoutHandlers";
            // Every unknown opcode logged belongs to a family still without handlers. The log
            // prints a repeated line only at its 2^n-th repetition, so an opcode an earlier
            // shader reported need not show again.
            std::istringstream lines{log};
            std::string line;
            while (std::getline(lines, line)) {
                const auto at = line.find("Unknown opcode ");
                if (at == std::string::npos) {
                    continue;
                }
                bool listed = false;
                for (const InstCategory category : pending) {
                    listed |= line.find(fmt::format("category = {})", Shader::Gcn::NameOf(category))) !=
                              std::string::npos;
                }
                EXPECT_TRUE(listed) << line;
            }
            // The log repeats a message only at its 2nd, 4th, 8th... occurrence, so an unknown
            // opcode met in an earlier shader may print no line here; the failure mark it set
            // says that unknown opcodes stopped the translation.
            EXPECT_TRUE(shader.info.translation_failed) << log;
            EXPECT_EQ(log.find("Assertion Failed!\n"), log.find("Assertion Failed!\nShader translation has failed"))
                << log;
            continue;
        }
        ASSERT_TRUE(program.has_value()) << log;
        EXPECT_EQ(CheckProgram(*program), "");
        if (compiled.golden) {
            ExpectGolden(compiled.name, Shader::IR::DumpProgram(*program));
        }
    }
}

// Guest shaders the translator cannot handle end only their own translation: the failure is
// logged once per shader, nothing is returned, and the same pools serve the next shader.
TEST(Recompiler, UntranslatableShadersFailAloneAndTheProcessGoesOn) {
    struct Refusal {
        const char* name;
        HwStage hw;
        const char* text;
    };
    const Refusal refusals[]{
        {"illegal_encoding", HwStage::Compute, "illegal encoding: 0xfc000000"},
        {"scalar_unknown", HwStage::Compute, "Unknown opcode S_NOR_B32"},
        {"bad_user_data", HwStage::Compute, "Out of bounds indirect SGPR copy"},
    };
    Shader::Pools pools;
    u64 hash = 0x1000;
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const std::string name{refusal.name};
        Shader_ shader{refusal.hw, refusal.hw == HwStage::Vertex ? SwStage::Vertex : SwStage::Compute,
                       Code(name == "bad_user_data" ? "scalar_loop" : name), ++hash};
        if (name == "bad_user_data") {
            // A compute shader run as a vertex shader of an indirect draw whose base-vertex
            // register lies past the user data.
            shader.info.sw_stage = SwStage::Vertex;
            shader.runtime_info.sw_stage = SwStage::Vertex;
            shader.runtime_info.hw_stage = HwStage::Vertex;
            shader.runtime_info.sw.vs.vertex_sgpr_offset = 0x4C + 40;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            testing::internal::CaptureStderr();
            const auto program = Shader::TryTranslateProgram(shader.code, pools, shader.info,
                                                             shader.runtime_info, TestProfile());
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(program.has_value());
            if (attempt == 0) {
                // The log holds back repeats of a message, so only the first is looked for.
                EXPECT_NE(log.find(refusal.text), std::string::npos) << log;
            }
            const bool reported =
                log.find(fmt::format("Shader {:#x}", hash)) != std::string::npos;
            EXPECT_EQ(reported, attempt == 0) << log;
        }
        EXPECT_FALSE(kel::assert_throws) << "the caller's assertion mode is restored";
    }

    // The pools that saw the failures translate the next shader.
    Shader_ good{HwStage::Compute, SwStage::Compute, Code("scalar_loop")};
    good.runtime_info.props.num_user_data = 4;
    const auto program = Shader::TryTranslateProgram(good.code, pools, good.info,
                                                     good.runtime_info, TestProfile());
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(CheckProgram(*program), "");

    // A fetch shader that does not follow the pattern fails no translation: the vertex shader
    // translates without attributes, and the permutation made for its draw refuses the work.
    Shader_ fetching{HwStage::Vertex, SwStage::Vertex, Code("vs_fetch"), 0x2000};
    KelTest::PutPointer(fetching.user_data, 4,
                        reinterpret_cast<u64>(KelTest::GuestCopy(Code("fetch_bad_rsrc"))));
    testing::internal::CaptureStderr();
    const auto vertex = Shader::TryTranslateProgram(fetching.code, pools, fetching.info,
                                                    fetching.runtime_info, TestProfile());
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(vertex.has_value()) << log;
    EXPECT_FALSE(fetching.info.loads.GetAny(Shader::IR::Attribute::Param0));
    EXPECT_EQ(log.find("Shader 0x2000"), std::string::npos) << log;
}

// Whole compiled shaders of the memory, data-share, interpolation and export families: what each
// instruction family leaves in the finished program and in the shader's information record.
TEST(Recompiler, MemoryInterpolationAndExportShadersKeepTheirAccesses) {
    using Shader::IR::Opcode;
    struct Expectation {
        const char* name;
        HwStage hw;
        SwStage sw;
        u32 num_user_data;
        std::vector<std::pair<Opcode, size_t>> counts;
    };
    const Expectation shaders[]{
        // The exec mask is whole in these shaders, so the passes fold their conditional
        // discards away.
        {"ps_textured", HwStage::Fragment, SwStage::Fragment, 16,
         {{Opcode::ImageSampleImplicitLod, 1},
          {Opcode::LoadBufferU32, 1},
          {Opcode::DiscardCond, 0},
          {Opcode::SetAttribute, 4}}},
        {"ps_flat", HwStage::Fragment, SwStage::Fragment, 13,
         {{Opcode::ImageGather, 1}, {Opcode::DiscardCond, 0}, {Opcode::SetAttribute, 7}}},
        {"cs_lds_handoff", HwStage::Compute, SwStage::Compute, 5,
         {{Opcode::LoadBufferU32, 1},
          {Opcode::WriteSharedU32, 1},
          {Opcode::LoadSharedU32, 1},
          {Opcode::BufferAtomicIAdd32, 1},
          {Opcode::StoreBufferU32, 1}}},
        {"cs_image", HwStage::Compute, SwStage::Compute, 12,
         {{Opcode::ImageQueryDimensions, 1},
          {Opcode::ImageRead, 1},
          {Opcode::ImageAtomicIAdd32, 1},
          {Opcode::ImageWrite, 1},
          {Opcode::StoreBufferU32x2, 1},
          {Opcode::StoreBufferU32, 1}}},
        // Its buffer descriptor is left zero: a format the hardware reads as zeros, which is
        // what the format lowering turns the two loads into.
        {"vs_buffer_format", HwStage::Vertex, SwStage::Vertex, 4,
         {{Opcode::LoadBufferFormatF32, 0}, {Opcode::SetAttribute, 6}}},
    };
    Shader::Pools pools;
    for (const Expectation& expected : shaders) {
        SCOPED_TRACE(expected.name);
        Shader_ shader{expected.hw, expected.sw, Code(expected.name)};
        shader.runtime_info.props.num_user_data = expected.num_user_data;
        shader.runtime_info.props.num_input_vgprs = 1;
        if (expected.hw == HwStage::Fragment) {
            // Perspective centre barycentrics in v0 and v1; two float targets.
            shader.runtime_info.hw.fs.addr_flags.raw = 0b10;
            shader.runtime_info.hw.fs.en_flags.raw = 0b10;
            for (u32 target = 0; target < 2; ++target) {
                auto& cb = shader.runtime_info.hw.fs.color_buffers[target];
                cb.export_format = AmdGpu::ShaderExportFormat::ABGR_32;
                cb.swizzle = AmdGpu::CompMapping::Identity();
            }
            shader.runtime_info.hw.fs.inputs[1].is_flat = true;
        }
        testing::internal::CaptureStderr();
        const auto program = Shader::TryTranslateProgram(shader.code, pools, shader.info,
                                                         shader.runtime_info, TestProfile());
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(program.has_value()) << log;
        EXPECT_EQ(CheckProgram(*program), "");
        for (const auto& [op, count] : expected.counts) {
            size_t found = 0;
            for (const Shader::IR::Block* block : program->blocks) {
                found += std::ranges::count_if(
                    *block, [op](const auto& inst) { return inst.GetOpcode() == op; });
            }
            EXPECT_EQ(found, count) << Shader::IR::NameOf(op) << "\n" << Shader::IR::DumpProgram(*program);
        }
        const std::string name{expected.name};
        if (name == "ps_textured") {
            ExpectGolden(name, Shader::IR::DumpProgram(*program));
            EXPECT_EQ(shader.info.mrt_mask, 0b1u);
            EXPECT_EQ(shader.info.fs_interpolation[0].primary, Shader::Qualifier::Smooth);
            EXPECT_EQ(shader.info.fs_interpolation[0].auxiliary, Shader::Qualifier::None);
        }
        if (name == "ps_flat") {
            // The flat colour is read per vertex on a device with fragment barycentrics.
            EXPECT_EQ(shader.info.mrt_mask, 0b11u);
            EXPECT_EQ(shader.info.fs_interpolation[1].primary, Shader::Qualifier::PerVertex);
        }
    }
}

// A guest field that indexes past a table of the stage (a parameter, a barycentric register, a
// descriptor register) fails its own shader with a plain message; the process and the pools go on.
TEST(Recompiler, IndicesPastTheirTablesFailOnlyTheirShader) {
    struct Refusal {
        const char* name;
        HwStage hw;
        SwStage sw;
        const char* text;
    };
    const Refusal refusals[]{
        {"interp_bad_attr", HwStage::Fragment, SwStage::Fragment,
         "Interpolated attribute 32 is past the 32 fragment inputs"},
        {"interp_bad_bary", HwStage::Fragment, SwStage::Fragment,
         "Barycentric source V16 is past the 16 fragment input registers"},
        {"buffer_bad_rsrc", HwStage::Compute, SwStage::Compute, "Overflow on register arithmetic"},
    };
    Shader::Pools pools;
    u64 hash = 0x3000;
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        Shader_ shader{refusal.hw, refusal.sw, Code(refusal.name), ++hash};
        shader.runtime_info.props.num_user_data = 1;
        shader.runtime_info.hw.fs.addr_flags.raw = 0b10;
        testing::internal::CaptureStderr();
        const auto program = Shader::TryTranslateProgram(shader.code, pools, shader.info,
                                                         shader.runtime_info, TestProfile());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(program.has_value());
        EXPECT_NE(log.find(refusal.text), std::string::npos) << log;
        EXPECT_NE(log.find(fmt::format("Shader {:#x}", hash)), std::string::npos) << log;
    }
    Shader_ good{HwStage::Vertex, SwStage::Vertex, Code("vs_buffer_format")};
    good.runtime_info.props.num_user_data = 4;
    const auto program = Shader::TryTranslateProgram(good.code, pools, good.info,
                                                     good.runtime_info, TestProfile());
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(CheckProgram(*program), "");
}

// Formats and swizzles come from the guest's buffer descriptor: one the lowering cannot build
// fails that shader's translation with its reason, and the same shader with a sound descriptor
// translates on the same pools afterwards. The selectors 2 and 3, which read constants, and
// SnormNz on 32-bit channels, whose work the specialisation refuses, translate.
TEST(Recompiler, GuestFormatsTheLoweringCannotBuildFailOnlyTheirShader) {
    struct Descriptor {
        const char* text;
        u32 data_format;
        u32 num_format;
        u32 dst_sel_x;
    };
    const Descriptor descriptors[]{
        {nullptr, 14, 7, 2},
        {nullptr, 14, 7, 3},
        {nullptr, 14, 6, 4},
        {"Unsupported 4x8 number format", 10, 7, 4},
        {"Unsupported 2_10_10_10 number format", 9, 7, 4},
        {"Unsupported buffer data format", 15, 4, 4},
        {nullptr, 14, 7, 4},
    };
    Shader::Pools pools;
    u64 hash = 0x3100;
    for (const Descriptor& d : descriptors) {
        SCOPED_TRACE(d.text ? d.text : "sound descriptor");
        Shader_ shader{HwStage::Vertex, SwStage::Vertex, Code("vs_buffer_format"), ++hash};
        shader.runtime_info.props.num_user_data = 4;
        shader.runtime_info.props.num_input_vgprs = 1;
        AmdGpu::Buffer sharp{};
        sharp.base_address = 0x10000;
        sharp.stride = 32;
        sharp.num_records = 64;
        sharp.data_format = d.data_format;
        sharp.num_format = d.num_format;
        sharp.dst_sel_x = d.dst_sel_x;
        sharp.dst_sel_y = 5;
        sharp.dst_sel_z = 6;
        sharp.dst_sel_w = 7;
        std::memcpy(shader.user_data.data(), &sharp, sizeof(sharp));
        testing::internal::CaptureStderr();
        const auto program = Shader::TryTranslateProgram(shader.code, pools, shader.info,
                                                         shader.runtime_info, TestProfile());
        const std::string log = testing::internal::GetCapturedStderr();
        if (d.text == nullptr) {
            ASSERT_TRUE(program.has_value()) << log;
            EXPECT_EQ(CheckProgram(*program), "");
            continue;
        }
        EXPECT_FALSE(program.has_value());
        EXPECT_NE(log.find(d.text), std::string::npos) << log;
        EXPECT_NE(log.find(fmt::format("Shader {:#x}", hash)), std::string::npos) << log;
    }
}

TEST(Recompiler, FailuresOnWorkerThreadsLeaveTheProcessRunning) {
    std::atomic<int> failed{0};
    std::atomic<int> translated{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&, w] {
            Shader::Pools pools;
            for (int i = 0; i < 4; ++i) {
                const bool bad = (i + w) % 2 == 0;
                Shader_ shader{HwStage::Compute, SwStage::Compute,
                               Code(bad ? "scalar_unknown" : "scalar_loop"),
                               static_cast<u64>(0x2000 + w * 16 + i)};
                shader.runtime_info.props.num_user_data = 4;
                const auto program = Shader::TryTranslateProgram(
                    shader.code, pools, shader.info, shader.runtime_info, TestProfile());
                (program ? translated : failed)++;
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failed.load(), 6);
    EXPECT_EQ(translated.load(), 6);
}

TEST(Recompiler, WarnsOnceAboutAnUnusualFirstInstruction) {
    Shader_ shader{HwStage::Compute, SwStage::Compute, Code("cs_uniform_loop")};
    shader.runtime_info.props.num_user_data = 4;
    Shader::Pools pools;
    testing::internal::CaptureStderr();
    const auto program = Shader::TranslateProgram(shader.code, pools, shader.info,
                                                  shader.runtime_info, TestProfile());
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string warning = "First instruction is not s_mov_b32 vcc_hi, #imm";
    const auto first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos);
    EXPECT_EQ(CheckProgram(program), "");
}

TEST(Recompiler, VertexShaderCallingItsFetchShader) {
    Shader_ shader{HwStage::Vertex, SwStage::Vertex, Code("vs_fetch")};
    const u32* const fetch = KelTest::GuestCopy(Code("fetch_example"));
    u32* const table = KelTest::GuestWords(16);
    // Dword 3 of the descriptor at dword 4: selects X, Y, Z, W; 32_32_32 float.
    table[4 + 3] = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 7u << 12 | 13u << 15;
    KelTest::PutPointer(shader.user_data, 2, reinterpret_cast<u64>(table));
    KelTest::PutPointer(shader.user_data, 4, reinterpret_cast<u64>(fetch));
    shader.runtime_info.props.num_user_data = 6;
    Shader::Pools pools;
    const Shader::IR::Program program = Shader::TranslateProgram(
        shader.code, pools, shader.info, shader.runtime_info, TestProfile());
    EXPECT_EQ(CheckProgram(program), "");
    EXPECT_TRUE(shader.info.has_fetch_shader);
    EXPECT_EQ(shader.info.fetch_shader_sgpr_base, 4u);
    // The shader exports nothing, so the passes remove the fetched registers as dead code;
    // where the attribute lands is checked by the fetch-shader and block-translation tests.
}

} // namespace
