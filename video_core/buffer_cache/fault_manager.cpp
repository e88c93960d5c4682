/*
 * Sets up the GPU objects that condense a bitmap of missed blocks into a list of addresses: a
 * device-local bitmap, a host-cached download buffer and a compute pipeline. The constructor does
 * all the work here. Recording the dispatch is left to whoever takes the pipeline, layout and
 * buffers from the accessors.
 */
#include <cstdint>

#include "fault_buffer_process_comp.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace VideoCore {

// One bit per block, so 1 << 20 blocks need 128 KiB; num_blocks should be a multiple of 8, as the
// division drops a remainder. The download buffer has 8 areas of 1024 addresses, 64 KiB in all.
// fault_buffer_size must stay declared before fault_buffer, which is built from it.
FaultManager::FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           BufferCache& buffer_cache_, u32 block_shift, u64 num_blocks)
    : scheduler{scheduler_}, buffer_cache{buffer_cache_}, sparse_pagesize{u64{1} << block_shift},
      sparse_num_pages{num_blocks}, fault_buffer_size{num_blocks / 8},
      fault_buffer{instance, 0, fault_buffer_size, MemoryType::DeviceLocal, "Fault Buffer"},
      download_buffer{instance, 0, MaxPendingFaults * DownloadAreaSize, MemoryType::HostCached} {
    const vk::Device device = instance.GetDevice();
    const std::array<vk::DescriptorSetLayoutBinding, 2> bindings{{
        {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
    }};
    // With push descriptors the two buffers are given while recording, so no pool or descriptor
    // set is kept.
    fault_process_desc_layout = Vulkan::Check(device.createDescriptorSetLayoutUnique(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}));
    const vk::DescriptorSetLayout set_layout = *fault_process_desc_layout;
    fault_process_pipeline_layout =
        Vulkan::Check(device.createPipelineLayoutUnique({{}, set_layout}));

    // The module is only needed while the pipeline is created.
    struct Module {
        vk::Device device;
        vk::ShaderModule handle;
        ~Module() {
            device.destroyShaderModule(handle);
        }
    } const module{device, Vulkan::CompileSPV(FAULT_BUFFER_PROCESS_COMP, device)};
    Vulkan::SetObjectName(device, module.handle, "Fault Buffer Parser");
    const std::array<u32, 2> constants{block_shift, MaxPageFaults};
    const std::array<vk::SpecializationMapEntry, 2> entries{{
        {0, 0, sizeof(u32)},
        {1, sizeof(u32), sizeof(u32)},
    }};
    // Only pointers to the constants and entries are stored, so both arrays must live until the
    // pipeline is created.
    const vk::SpecializationInfo specialization{entries, vk::ArrayProxyNoTemporaries<const u32>{
                                                             constants}};
    const vk::ComputePipelineCreateInfo info{
        {},
        {{}, vk::ShaderStageFlagBits::eCompute, module.handle, "main", &specialization},
        *fault_process_pipeline_layout};
    auto [result, pipelines] = device.createComputePipelinesUnique({}, info);
    Vulkan::Check(result);
    fault_process_pipeline = std::move(pipelines[0]);
    Vulkan::SetObjectName(device, *fault_process_pipeline, "Fault Buffer Parser Pipeline");
}

FaultManager::~FaultManager() = default;

} // namespace VideoCore
