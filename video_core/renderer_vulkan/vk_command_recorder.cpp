#include <atomic>
#include <new>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"

namespace Vulkan {

namespace {

std::atomic<PFN_vkCmdSetAttachmentFeedbackLoopEnableEXT> g_set_feedback_loop{};

bool UsesImageInfos(vk::DescriptorType type) {
    switch (type) {
    case vk::DescriptorType::eSampler:
    case vk::DescriptorType::eCombinedImageSampler:
    case vk::DescriptorType::eSampledImage:
    case vk::DescriptorType::eStorageImage:
    case vk::DescriptorType::eInputAttachment:
        return true;
    default:
        return false;
    }
}

bool UsesTexelBufferViews(vk::DescriptorType type) {
    return type == vk::DescriptorType::eUniformTexelBuffer ||
           type == vk::DescriptorType::eStorageTexelBuffer;
}

} // namespace

void LoadRecorderEntryPoints(vk::Device device) {
    const auto entry = reinterpret_cast<PFN_vkCmdSetAttachmentFeedbackLoopEnableEXT>(
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr(device,
                                                          "vkCmdSetAttachmentFeedbackLoopEnableEXT"));
    g_set_feedback_loop.store(entry, std::memory_order_release);
}

void CommandRecorder::RecordPushDescriptorSet(
    vk::PipelineBindPoint bind_point, vk::PipelineLayout layout, u32 set,
    std::span<const vk::WriteDescriptorSet> writes) const {
    const u32 count = static_cast<u32>(writes.size());
    if (const vk::CommandBuffer cmd = Target()) {
        cmd.pushDescriptorSetKHR(bind_point, layout, set, count, writes.data());
        return;
    }
    CommandStream& stream = Stream();
    // The writes are copied one by one on the way: a draw pushes one or two.
    vk::WriteDescriptorSet* const copy =
        count == 0 ? nullptr : stream.AllocateArray<vk::WriteDescriptorSet>(count);
    for (u32 i = 0; i < count; ++i) {
        // Each write is made up on the stack and stored once, complete: the copy's line may still
        // be on its way from the replaying core, and loads from it or a second store into it would
        // wait for it.
        vk::WriteDescriptorSet write = writes[i];
        const u32 n = write.descriptorCount;
        const vk::DescriptorImageInfo* const images = write.pImageInfo;
        const vk::DescriptorBufferInfo* const buffers = write.pBufferInfo;
        const vk::BufferView* const views = write.pTexelBufferView;
        write.pImageInfo = nullptr;
        write.pBufferInfo = nullptr;
        write.pTexelBufferView = nullptr;
        // Only the array the descriptor type reads is copied; the others may point anywhere.
        if (UsesImageInfos(write.descriptorType)) {
            write.pImageInfo = stream.Copy(images, n);
        } else if (UsesTexelBufferViews(write.descriptorType)) {
            write.pTexelBufferView = stream.Copy(views, n);
        } else {
            write.pBufferInfo = stream.Copy(buffers, n);
        }
        new (&copy[i]) vk::WriteDescriptorSet{write};
    }
    stream.Record([=](vk::CommandBuffer cmd) {
        cmd.pushDescriptorSetKHR(bind_point, layout, set, count, copy);
    });
}

void CommandRecorder::pipelineBarrier2(const vk::DependencyInfo& dependency) const {
    if (const vk::CommandBuffer cmd = Target()) {
        cmd.pipelineBarrier2(dependency);
        return;
    }
    CommandStream& stream = Stream();
    vk::DependencyInfo copy = dependency;
    copy.pMemoryBarriers =
        stream.Copy(dependency.pMemoryBarriers, dependency.memoryBarrierCount);
    copy.pBufferMemoryBarriers =
        stream.Copy(dependency.pBufferMemoryBarriers, dependency.bufferMemoryBarrierCount);
    copy.pImageMemoryBarriers =
        stream.Copy(dependency.pImageMemoryBarriers, dependency.imageMemoryBarrierCount);
    stream.Record([=](vk::CommandBuffer cmd) { cmd.pipelineBarrier2(copy); });
}

void CommandRecorder::beginRendering(const vk::RenderingInfo& rendering) const {
    if (const vk::CommandBuffer cmd = Target()) {
        cmd.beginRendering(rendering);
        return;
    }
    CommandStream& stream = Stream();
    vk::RenderingInfo copy = rendering;
    copy.pColorAttachments =
        stream.Copy(rendering.pColorAttachments, rendering.colorAttachmentCount);
    copy.pDepthAttachment = stream.Copy(rendering.pDepthAttachment, 1);
    copy.pStencilAttachment = stream.Copy(rendering.pStencilAttachment, 1);
    stream.Record([=](vk::CommandBuffer cmd) { cmd.beginRendering(copy); });
}

void CommandRecorder::setAttachmentFeedbackLoopEnableEXT(vk::ImageAspectFlags aspects) const {
    const auto entry = g_set_feedback_loop.load(std::memory_order_acquire);
    ASSERT_MSG(entry != nullptr, "vkCmdSetAttachmentFeedbackLoopEnableEXT is not loaded");
    const auto mask = static_cast<VkImageAspectFlags>(aspects);
    Run([=](vk::CommandBuffer cmd) { entry(static_cast<VkCommandBuffer>(cmd), mask); });
}

} // namespace Vulkan
