#include <array>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"

namespace {

TEST(GcnFetchShaderCode, AddressComesFromTheUserDataPair) {
    static const std::array<u32, 4> fetch_code{0xBF810000u, 0, 0, 0};
    const auto address = reinterpret_cast<u64>(fetch_code.data());
    const std::array<u32, 6> user_data{7, 7, static_cast<u32>(address),
                                       static_cast<u32>(address >> 32), 7, 7};
    const Shader::ShaderParams params{.user_data = user_data, .code = {}, .hash = 0};
    const Shader::Info info{Shader::HwStage::Vertex, Shader::SwStage::Vertex, params};
    EXPECT_EQ(Shader::Gcn::GetFetchShaderCode(info, 2), fetch_code.data());

    // A register pair past the user data is refused rather than read.
    kel::assert_throws = true;
    EXPECT_THROW((void)Shader::Gcn::GetFetchShaderCode(info, 5), std::runtime_error);
    kel::assert_throws = false;
}

} // namespace
