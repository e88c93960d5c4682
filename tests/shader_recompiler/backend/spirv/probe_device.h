// Test-only Vulkan device for the SPIR-V back end: the software device with the validation layer
// on, every feature it has enabled, and the shader profile that the device really supports.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/profile.h"

namespace Shader::Backend::SPIRV::Test {

// An image bound after the buffers: sampled (with a nearest, clamped sampler of its own bound
// after all images) or storage. Texels are tightly packed words, layer after layer; a storage
// image's texels are read back after the dispatch.
struct ProbeImage {
    enum class Kind { Sampled, Storage };
    Kind kind{Kind::Sampled};
    // A VkFormat of 32-bit words per component, e.g. VK_FORMAT_R32G32B32A32_SFLOAT.
    u32 format{};
    u32 words_per_texel{4};
    u32 width{1};
    u32 height{1};
    // Array layers of a 2D image, or the depth of a 3D one.
    u32 layers{1};
    bool is_3d{};
    std::vector<u32> texels;
};

class ProbeDevice {
public:
    // One device per test process; creating it throws when no CPU device or layer exists.
    static ProbeDevice& Get();

    ~ProbeDevice();
    ProbeDevice(const ProbeDevice&) = delete;
    ProbeDevice& operator=(const ProbeDevice&) = delete;

    // What the device supports, in the form emission reads.
    const Profile& DeviceProfile() const;

    // Binds each of `buffers` as a storage buffer at set 0, bindings 0, 1, ... in order, pushes
    // `push_data` (up to 56 bytes) as push constants, dispatches `groups` workgroups and returns
    // the buffers' contents afterwards.
    std::vector<std::vector<u32>> RunCompute(const std::vector<u32>& spirv,
                                             std::vector<std::vector<u32>> buffers,
                                             std::array<u32, 3> groups = {1, 1, 1},
                                             std::span<const u8> push_data = {});

    // The stages of an offscreen draw; the tessellation stages are optional.
    struct DrawStages {
        std::vector<u32> vertex;
        std::vector<u32> tess_control;
        std::vector<u32> tess_eval;
        std::vector<u32> fragment;
    };

    // Draws `vertex_count` vertices without vertex buffers into a cleared (zero) RGBA8 image of
    // width x height, as triangles or, with tessellation stages, as patches of
    // `patch_control_points`; returns the image's texels, row by row.
    std::vector<u32> DrawOffscreen(const DrawStages& stages, u32 width, u32 height,
                                   u32 vertex_count, u32 patch_control_points = 3);

    // Creates and destroys a shader module, and for a compute module without resources a
    // pipeline, so that the layer checks it against the device's features. Returns the layer's
    // messages about it.
    std::vector<std::string> CheckModule(const std::vector<u32>& spirv, bool compute);

    // The same with images: `images` are bound at the bindings after the buffers, then one
    // sampler per sampled image; storage images come back with their texels after the run.
    std::vector<std::vector<u32>> RunCompute(const std::vector<u32>& spirv,
                                             std::vector<std::vector<u32>> buffers,
                                             std::vector<ProbeImage>& images,
                                             std::array<u32, 3> groups = {1, 1, 1},
                                             std::span<const u8> push_data = {});

    // Every warning and error the validation layer reported since the last call.
    std::vector<std::string> TakeMessages();

    std::string DeviceName() const;
    // The device with the driver's name and version, for reports that blame the driver.
    std::string DriverName() const;

private:
    ProbeDevice();

    struct State;
    std::unique_ptr<State> state;
};

} // namespace Shader::Backend::SPIRV::Test
