// Fetch shaders assembled from listings, parsed from guest memory through the user data.

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"

#include "gcn_program.h"
#include "tools/guest_heap/guest_words.h"

namespace Shader::Gcn {

void PrintTo(const VertexAttribute& a, std::ostream* os) {
    *os << "{vgpr " << +a.dest_vgpr << ", n " << +a.num_elements << ", sgpr " << +a.sgpr_base
        << ", dword " << +a.dword_offset << ", index " << +a.instance_data << ", offset "
        << +a.inst_offset << ", fmt " << +a.data_format << "/" << +a.num_format << "}";
}

} // namespace Shader::Gcn

namespace {

using Shader::Gcn::FetchShaderData;
using Shader::Gcn::VertexAttribute;

std::vector<u32> Code(const std::string& name) {
    return KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/" + name + ".bin");
}

using KelTest::GuestBase;
using KelTest::GuestCopy;
using KelTest::GuestSize;
using KelTest::GuestWords;
using KelTest::PutPointer;

// A vertex shader's user data: two descriptor tables in s[2:3] and s[6:7], the fetch shader in
// s[4:5], all in guest memory.
struct FetchSetup {
    explicit FetchSetup(const std::vector<u32>& fetch_code) : code{GuestCopy(fetch_code)} {
        PutPointer(user_data, 2, reinterpret_cast<u64>(table0));
        PutPointer(user_data, 4, reinterpret_cast<u64>(code));
        PutPointer(user_data, 6, reinterpret_cast<u64>(table1));
        info.has_fetch_shader = true;
        info.fetch_shader_sgpr_base = 4;
    }

    u32* table0 = GuestWords(16);
    u32* table1 = GuestWords(16);
    u32* code;
    std::array<u32, 16> user_data{};
    Shader::Info info{Shader::HwStage::Vertex, Shader::SwStage::Vertex,
                      Shader::ShaderParams{.user_data = user_data, .code = {}, .hash = 0}};
};

TEST(GcnFetchShaderCode, AddressComesFromTheUserDataPair) {
    const u32* const fetch_code = GuestCopy({0xBF810000u, 0, 0, 0});
    const auto address = reinterpret_cast<u64>(fetch_code);
    std::array<u32, 6> user_data{7, 7, static_cast<u32>(address),
                                 static_cast<u32>(address >> 32), 7, 7};
    const Shader::ShaderParams params{.user_data = user_data, .code = {}, .hash = 0};
    const Shader::Info info{Shader::HwStage::Vertex, Shader::SwStage::Vertex, params};
    EXPECT_EQ(Shader::Gcn::GetFetchShaderCode(info, 2), fetch_code);

    // An address the guest has not mapped, or a misaligned one, has no code.
    PutPointer(user_data, 2, 0x10000);
    EXPECT_EQ(Shader::Gcn::GetFetchShaderCode(info, 2), nullptr);
    PutPointer(user_data, 2, address + 2);
    EXPECT_EQ(Shader::Gcn::GetFetchShaderCode(info, 2), nullptr);

    // A register pair past the user data is refused rather than read.
    kel::assert_throws = true;
    EXPECT_THROW((void)Shader::Gcn::GetFetchShaderCode(info, 5), std::runtime_error);
    kel::assert_throws = false;
}

TEST(GcnFetchShader, ParsesTheAttributeLoads) {
    const auto code = Code("fetch_example");
    FetchSetup setup{code};
    FetchShaderData data;
    ASSERT_TRUE(Shader::Gcn::ParseFetchShader(setup.info, data));
    ASSERT_EQ(data.attributes.size(), 1u);
    EXPECT_EQ(data.attributes[0], (VertexAttribute{4, 3, 2, 4, 0, 0, 0, 0}));
    // Four instructions of which the buffer load takes two words.
    EXPECT_EQ(data.size, 20u);
    EXPECT_EQ(data.size, code.size() * 4);
    EXPECT_EQ(data.vertex_offset_sgpr, -1);
    EXPECT_EQ(data.instance_offset_sgpr, -1);
}

TEST(GcnFetchShader, TypedLoadsOffsetsAndIndexRegisters) {
    const auto code = Code("fetch_mixed");
    FetchSetup setup{code};
    FetchShaderData data;
    ASSERT_TRUE(Shader::Gcn::ParseFetchShader(setup.info, data));
    ASSERT_EQ(data.attributes.size(), 3u);
    EXPECT_EQ(data.attributes[0], (VertexAttribute{4, 2, 2, 0, 0, 20, 10, 7}));
    EXPECT_EQ(data.attributes[1], (VertexAttribute{6, 4, 6, 8, 3, 0, 0, 0}));
    // A descriptor register no S_LOAD filled names nothing: register 0, dword 0.
    EXPECT_EQ(data.attributes[2], (VertexAttribute{10, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(data.vertex_offset_sgpr, 5);
    EXPECT_EQ(data.instance_offset_sgpr, 9);
    EXPECT_EQ(data.size, code.size() * 4);

    // The typed load's formats and offset reach the descriptor.
    setup.table0[0] = 0x1000;      // base address, low bits
    setup.table0[1] = 0xABCD0000;  // upper base address bits stay zero, stride in bits 16-29
    setup.table0[3] = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 4u << 12 | 13u << 15;
    const AmdGpu::Buffer buffer = data.attributes[0].GetSharp(setup.info);
    EXPECT_EQ(buffer.base_address, 0x1000u + 20);
    EXPECT_EQ(buffer.data_format, 10u);
    EXPECT_EQ(buffer.num_format, 7u);
    EXPECT_EQ(buffer.raw[1], 0xABCD0000u);
    EXPECT_EQ(buffer.dst_sel_w, 7u);

    // Without its own format an attribute keeps the descriptor's.
    setup.table1[8 + 3] = 4u << 12 | 13u << 15;
    const AmdGpu::Buffer plain = data.attributes[1].GetSharp(setup.info);
    EXPECT_EQ(plain.data_format, 13u);
    EXPECT_EQ(plain.num_format, 4u);
}

TEST(GcnFetchShader, OffsetWrapsInsideTheFortyBitAddress) {
    std::array<u32, 16> user_data{};
    user_data[0] = 0xFFFFFFF8;
    user_data[1] = 0xFF | 0x12340000;
    const Shader::Info info{Shader::HwStage::Vertex, Shader::SwStage::Vertex,
                            Shader::ShaderParams{.user_data = user_data, .code = {}, .hash = 0}};
    const VertexAttribute attribute{0, 4, VertexAttribute::UserDataBase, 0, 0, 16, 0, 0};
    const AmdGpu::Buffer buffer = attribute.GetSharp(info);
    EXPECT_EQ(buffer.base_address, 8u);
    EXPECT_EQ(buffer.raw[1] >> 16, 0x1234u);
}

TEST(GcnFetchShader, ShaderWithoutFetchLeavesTheOutputAlone) {
    std::array<u32, 16> user_data{};
    const Shader::Info info{Shader::HwStage::Vertex, Shader::SwStage::Vertex,
                            Shader::ShaderParams{.user_data = user_data, .code = {}, .hash = 0}};
    FetchShaderData data;
    data.size = 77;
    data.attributes.push_back(VertexAttribute{1, 1, 1, 1, 1, 1, 1, 1});
    EXPECT_FALSE(Shader::Gcn::ParseFetchShader(info, data));
    EXPECT_EQ(data.size, 77u);
    EXPECT_EQ(data.attributes.size(), 1u);
}

TEST(GcnFetchShader, RecordedDataStandsInForGuestMemory) {
    std::array<u32, 16> user_data{};
    Shader::Info info{Shader::HwStage::Vertex, Shader::SwStage::Vertex,
                      Shader::ShaderParams{.user_data = user_data, .code = {}, .hash = 0}};
    info.has_fetch_shader = true;
    FetchShaderData recorded;
    recorded.size = 40;
    recorded.attributes.push_back(VertexAttribute{8, 2, 104, 4, 0, 0, 0, 0});
    recorded.vertex_offset_sgpr = 3;
    Shader::Info::aot_fetch = &recorded;
    FetchShaderData data;
    const bool parsed = Shader::Gcn::ParseFetchShader(info, data);
    Shader::Info::aot_fetch = nullptr;
    ASSERT_TRUE(parsed);
    EXPECT_EQ(data.size, 40u);
    ASSERT_EQ(data.attributes.size(), 1u);
    EXPECT_EQ(data.attributes[0], recorded.attributes[0]);
    EXPECT_EQ(data.vertex_offset_sgpr, 3);
    EXPECT_EQ(data.instance_offset_sgpr, -1);
}

// Anything but the fixed pattern stops the parse with its reason, through plain checks; guest
// data never indexes past the register table. Where a fetch shader has already been accepted,
// the same reasons fail an assertion.
TEST(GcnFetchShader, RefusesUnexpectedInstructions) {
    struct Refusal {
        const char* name;
        const char* text;
    };
    const Refusal refusals[]{
        {"fetch_bad_mul", "Fetch shader has a vector operation other than an index offset"},
        {"fetch_bad_nop", "Fetch shader has a program-flow instruction other than S_WAITCNT"},
        {"fetch_bad_ds", "Unexpected instruction encoding in fetch shader 0xD8000000"},
        {"fetch_bad_offset", "Fetch shader has a vector operation other than an index offset"},
        {"fetch_bad_sgpr", "Fetch shader loads a descriptor into S116"},
        {"fetch_bad_rsrc", "Fetch shader reads a descriptor from S120"},
        {"fetch_33", "Fetch shader loads more than 32 attributes"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const auto code = Code(refusal.name);
        FetchSetup setup{code};
        FetchShaderData data;
        std::string fault;
        EXPECT_EQ(Shader::Gcn::TryParseFetchShader(setup.info, data, &fault),
                  Shader::Gcn::FetchShaderParse::Malformed);
        EXPECT_NE(fault.find(refusal.text), std::string::npos) << fault;
        EXPECT_TRUE(data.attributes.empty());

        kel::assert_throws = true;
        testing::internal::CaptureStderr();
        EXPECT_THROW((void)Shader::Gcn::ParseFetchShader(setup.info, data), std::runtime_error);
        const std::string log = testing::internal::GetCapturedStderr();
        kel::assert_throws = false;
        EXPECT_NE(log.find(refusal.text), std::string::npos) << log;
    }
}

// The fetch shader's address is guest data: code the guest has not mapped is never read, and a
// walk that reaches the end of the mapping stops there. Host memory outside the guest's mappings
// holds the real fetch shader, which must not be found there.
TEST(GcnFetchShader, RefusesCodeOutsideGuestMemory) {
    const std::vector<u32> code = Code("fetch_example");
    const std::vector<u32> host_copy = code;
    const std::array<u32, 5> stack_copy{code[0], code[1], code[2], code[3], code[4]};
    ASSERT_EQ(code.size(), stack_copy.size());
    // The same code cut short by the end of the mapping: its last instruction lies past it.
    u32* const tail = reinterpret_cast<u32*>(GuestBase() + GuestSize) - (code.size() - 1);
    std::copy(code.begin(), code.end() - 1, tail);

    // Each case has a shader hash of its own: the log holds back repeats of a message.
    struct Case {
        const char* name;
        u64 address;
        std::string text;
    };
    const Case cases[]{
        {"unmapped", 0x10000, "Fetch shader of shader 0x101 is not in guest memory"},
        {"above 2^40", (u64{1} << 40) + 0x1000,
         "Fetch shader of shader 0x102 is not in guest memory"},
        {"non-canonical", 0x0000'8000'0000'1000ULL,
         "Fetch shader of shader 0x103 is not in guest memory"},
        {"host heap", reinterpret_cast<u64>(host_copy.data()),
         "Fetch shader of shader 0x104 is not in guest memory"},
        {"host stack", reinterpret_cast<u64>(stack_copy.data()),
         "Fetch shader of shader 0x105 is not in guest memory"},
        {"cut by the mapping's end", reinterpret_cast<u64>(tail),
         "Fetch shader has no S_SETPC_B64 in 4 words"},
    };
    u64 hash = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FetchSetup setup{code};
        setup.info.pgm_hash = ++hash;
        PutPointer(setup.user_data, 4, c.address);
        FetchShaderData data;
        kel::assert_throws = true;
        testing::internal::CaptureStderr();
        EXPECT_THROW((void)Shader::Gcn::ParseFetchShader(setup.info, data), std::runtime_error);
        const std::string log = testing::internal::GetCapturedStderr();
        kel::assert_throws = false;
        EXPECT_NE(log.find(c.text), std::string::npos) << log;
    }
}

} // namespace
