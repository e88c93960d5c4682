/*
 * Checks that CompileSPV makes a separate module from all the words it is given, and that the
 * process dies with a message when creation fails. The fixture puts a spy in the global
 * dispatcher's create entry; it notes the code size, then forwards to the saved function or
 * returns a forced error. The spy's state is static, and SetUp resets neither the size nor the
 * forced result.
 */
#include <span>

#include <gtest/gtest.h>

#include "fill_shader_spv.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "test_device.h"

namespace Vulkan::Test {
namespace {

struct ModuleSpy {
    static inline PFN_vkCreateShaderModule real = nullptr;
    static inline size_t last_code_size = 0;
    static inline VkResult forced = VK_SUCCESS;
    static VKAPI_ATTR VkResult VKAPI_CALL Create(VkDevice device,
                                                 const VkShaderModuleCreateInfo* info,
                                                 const VkAllocationCallbacks* callbacks,
                                                 VkShaderModule* module) {
        last_code_size = info->codeSize;
        if (forced != VK_SUCCESS) {
            // Returns before the driver is called, so no module is made and the handle is left
            // unwritten.
            return forced;
        }
        return real(device, info, callbacks, module);
    }
};

class ShaderModuleTest : public VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        // Saved before the swap: in the other order, Create would forward to itself without end.
        ModuleSpy::real = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = ModuleSpy::Create;
    }
    void TearDown() override {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = ModuleSpy::real;
        VulkanTest::TearDown();
    }
    const std::span<const u32> code{kFillShaderSpv, std::size(kFillShaderSpv)};
};

TEST_F(ShaderModuleTest, EachCallCreatesAModuleOfTheWholeCode) {
    const vk::ShaderModule first = CompileSPV(code, device());
    // codeSize counts bytes and the span counts 32-bit words, so 10 words must give 40. Read here,
    // before the second call overwrites it.
    EXPECT_EQ(ModuleSpy::last_code_size, code.size() * 4);
    const vk::ShaderModule second = CompileSPV(code, device());
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);

    // The module is usable: a compute pipeline builds from it.
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                 vk::ShaderStageFlagBits::eCompute};
    const vk::DescriptorSetLayout set_layout =
        device().createDescriptorSetLayout({{}, 1, &binding}).value;
    const vk::PipelineLayout layout = device().createPipelineLayout({{}, 1, &set_layout}).value;
    const vk::ComputePipelineCreateInfo pipeline_info{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, first, "main"}, layout};
    auto [result, pipeline] = device().createComputePipeline({}, pipeline_info);
    EXPECT_EQ(result, vk::Result::eSuccess);
    device().destroyPipeline(pipeline);
    device().destroyPipelineLayout(layout);
    device().destroyDescriptorSetLayout(set_layout);
    device().destroyShaderModule(first);
    device().destroyShaderModule(second);
}

TEST_F(ShaderModuleTest, RefusedModuleStops) {
    // The statement runs in a child process, so the forced error never reaches this process or
    // later tests.
    EXPECT_DEATH(
        {
            ModuleSpy::forced = VK_ERROR_OUT_OF_HOST_MEMORY;
            CompileSPV(code, device());
        },
        "Failed to compile SPIR-V shader: ErrorOutOfHostMemory");
}

} // namespace
} // namespace Vulkan::Test
