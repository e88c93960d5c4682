#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"

namespace Vulkan {

namespace {

std::atomic<PFN_vkCmdSetAttachmentFeedbackLoopEnableEXT> g_set_feedback_loop{};

constexpr std::size_t LargestDescriptor =
    std::max({sizeof(vk::DescriptorImageInfo), sizeof(vk::DescriptorBufferInfo),
              sizeof(vk::BufferView)});

// A copy of `count` elements at `at`, which moves past them; null, taking no room, for an empty
// or null array. A write nearly always carries one descriptor, copied without a call.
template <typename T>
[[gnu::always_inline]] inline T* CopyInto(u8*& at, const T* data, u32 count) {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= alignof(vk::WriteDescriptorSet));
    if (data == nullptr || count == 0) {
        return nullptr;
    }
    T* const copy = reinterpret_cast<T*>(at);
    if (count == 1) {
        std::memcpy(copy, data, sizeof(T));
    } else {
        std::memcpy(copy, data, sizeof(T) * count);
    }
    at += sizeof(T) * count;
    return copy;
}

// A recorded vkCmdPushDescriptorSetKHR. Its writes lie right after the node, and the descriptors
// they point at right after those, in the piece of the stream the node was made in; the pointer
// to the writes is kept all the same, so that replay loads it rather than working it out.
struct PushDescriptorsCommand final : CommandStream::Command<PushDescriptorsCommand> {
    PushDescriptorsCommand(vk::PipelineBindPoint bind_point_, vk::PipelineLayout layout_, u32 set_,
                           u32 count_)
        : layout{layout_}, bind_point{bind_point_}, set{set_}, count{count_},
          writes{count_ == 0 ? nullptr : reinterpret_cast<vk::WriteDescriptorSet*>(this + 1)} {}
    void Execute(vk::CommandBuffer cmd) {
        cmd.pushDescriptorSetKHR(bind_point, layout, set, count, writes);
    }
    vk::PipelineLayout layout;
    vk::PipelineBindPoint bind_point;
    u32 set;
    u32 count;
    vk::WriteDescriptorSet* writes;
};
static_assert(sizeof(PushDescriptorsCommand) % alignof(vk::WriteDescriptorSet) == 0);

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
    // The node, its writes and their descriptors in one piece of the stream: a draw pushes one
    // or two writes of one descriptor each, and three allocations cost more than the copies.
    // Room is made for the largest kind of descriptor, so that the types are looked at once, as
    // the writes are copied.
    std::size_t num_descriptors = 0;
    for (const vk::WriteDescriptorSet& write : writes) {
        num_descriptors += write.descriptorCount;
    }
    const std::size_t array_bytes = num_descriptors * LargestDescriptor;
    PushDescriptorsCommand* const node = Stream().EmplaceWithArrays<PushDescriptorsCommand>(
        sizeof(vk::WriteDescriptorSet) * count + array_bytes, bind_point, layout, set, count);
    vk::WriteDescriptorSet* const copy = reinterpret_cast<vk::WriteDescriptorSet*>(node + 1);
    u8* arrays = reinterpret_cast<u8*>(copy + count);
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
        switch (DescriptorArrayOf(write.descriptorType)) {
        case DescriptorArray::Images:
            write.pImageInfo = CopyInto(arrays, images, n);
            break;
        case DescriptorArray::TexelBufferViews:
            write.pTexelBufferView = CopyInto(arrays, views, n);
            break;
        case DescriptorArray::Buffers:
            write.pBufferInfo = CopyInto(arrays, buffers, n);
            break;
        }
        new (&copy[i]) vk::WriteDescriptorSet{write};
    }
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
