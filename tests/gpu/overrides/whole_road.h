// What the tests that take compiled guest shaders the whole road share: the compiled code, and
// the SPIR-V tools' verdict on the module that comes out.
#pragma once

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/types.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "tools/gcn/gcn_code.h"

namespace KelTest::WholeRoad {

inline std::vector<u32> Code(const std::string& name) {
    return KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/" + name + ".bin");
}

// What spirv-val reports on the module for Vulkan 1.3; empty when it accepts it.
inline std::string SpirvValReport(const std::vector<u32>& module) {
    char folder[] = "/tmp/kel-whole-road-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return "cannot make a folder for the module";
    }
    const std::string path = std::string{folder} + "/module.spv";
    {
        std::ofstream out{path, std::ios::binary};
        out.write(reinterpret_cast<const char*>(module.data()),
                  static_cast<std::streamsize>(module.size() * sizeof(u32)));
    }
    const std::string command =
        "spirv-val --target-env vulkan1.3 " + path + " > " + path + ".log 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in{path + ".log"};
    std::string report{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove_all(folder);
    if (status == 0) {
        return {};
    }
    return report.empty() ? "spirv-val failed without a message" : report;
}

// A desktop device with 64-lane subgroups, and one like the software rasterizer the tests run
// on: 8-lane subgroups, no 64-bit floats, no explicit workgroup layouts.
inline std::array<Shader::Profile, 2> Profiles() {
    Shader::Profile wide{};
    wide.support_float64 = true;
    wide.supports_fragment_shader_barycentric = true;
    wide.subgroup_size = 64;
    wide.max_shared_memory_size = 65536;
    wide.supports_workgroup_explicit_memory_layout = true;
    Shader::Profile narrow{};
    narrow.subgroup_size = 8;
    narrow.max_shared_memory_size = 16384;
    narrow.needs_lds_barriers = true;
    narrow.lds_barriers_multi_wave = true;
    narrow.wave_memory_barriers = true;
    return {wide, narrow};
}

// Triangles in, one triangle strip of three vertices out, with the copy shader `copy`.
inline void SetTriangleStrip(Shader::HwGeometryRuntimeInfo& gs, const std::vector<u32>& copy) {
    gs.vs_copy = {copy.data(), copy.size()};
    gs.in_primitive = AmdGpu::PrimitiveType::TriangleList;
    gs.out_primitive.fill(AmdGpu::GsOutputPrimitiveType::TriangleStrip);
    gs.output_vertices = 3;
    gs.num_invocations = 1;
}

} // namespace KelTest::WholeRoad
