#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "call_log.h"
#include "sched_fixture.h"

namespace Vulkan::Test {
namespace {

template <typename T>
T Fake(u64 value) {
    return T{reinterpret_cast<typename T::CType>(value)};
}

using RecorderTest = SchedTest;

TEST_F(RecorderTest, RedundantBindsAreDroppedUntilTheCacheIsForgotten) {
    Scheduler scheduler{instance()};
    CallLog log;
    KEL_HOOK(log, vkCmdBindPipeline, false);
    KEL_HOOK(log, vkCmdBindDescriptorSets, false);
    KEL_HOOK(log, vkCmdPushDescriptorSetKHR, false);
    const CommandRecorder recorder = scheduler.Recorder();
    const u64& epoch = scheduler.GetDynamicState().binds.epoch;
    const auto graphics = vk::PipelineBindPoint::eGraphics;
    const auto compute = vk::PipelineBindPoint::eCompute;
    const auto pipeline = Fake<vk::Pipeline>(0x100);

    const u64 start = epoch;
    recorder.bindPipeline(graphics, pipeline);
    recorder.bindPipeline(graphics, pipeline);
    EXPECT_EQ(log.Take().size(), 1u);
    EXPECT_EQ(epoch, start + 1);

    const vk::DescriptorBufferInfo info{Fake<vk::Buffer>(0x200), 0, 64};
    const vk::WriteDescriptorSet write{{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                                       &info};
    const auto layout = Fake<vk::PipelineLayout>(0x300);
    recorder.pushDescriptorSetKHR(graphics, layout, 0, {&write, 1});
    recorder.pushDescriptorSetKHR(compute, layout, 0, {&write, 1});
    recorder.pushDescriptorSetKHR(compute, layout, 0, {&write, 1});
    EXPECT_EQ(log.Take().size(), 2u);
    // Binding sets on the compute bind point forgets only the compute pushes.
    recorder.bindDescriptorSets(compute, layout, 0, {}, {});
    recorder.pushDescriptorSetKHR(graphics, layout, 0, {&write, 1});
    recorder.pushDescriptorSetKHR(compute, layout, 0, {&write, 1});
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"vkCmdBindDescriptorSets",
                                                     "vkCmdPushDescriptorSetKHR"}));
    EXPECT_EQ(epoch, start + 5);

    // Raw access and a new session both forget what was bound.
    scheduler.CommandBuffer();
    recorder.bindPipeline(graphics, pipeline);
    EXPECT_EQ(log.Take().size(), 1u);
    scheduler.Flush();
    recorder.bindPipeline(graphics, pipeline);
    recorder.bindPipeline(graphics, pipeline);
    EXPECT_EQ(log.Take().size(), 1u);
    scheduler.Finish();
}

// What the replayed commands were given, captured on the recorder thread.
struct Replayed {
    struct Write {
        bool images, buffers, views;
        u64 handle;
    };
    static inline std::vector<Write> writes;
    static inline std::vector<std::vector<u64>> vertex_arrays;
    static inline std::vector<std::vector<bool>> vertex_nulls;

    static void VKAPI_CALL PushDescriptors(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout,
                                           u32, u32 count, const VkWriteDescriptorSet* list) {
        for (u32 i = 0; i < count; ++i) {
            const VkWriteDescriptorSet& w = list[i];
            u64 handle = 0;
            if (w.pImageInfo) {
                handle = reinterpret_cast<u64>(w.pImageInfo[0].imageView);
            } else if (w.pBufferInfo) {
                handle = reinterpret_cast<u64>(w.pBufferInfo[0].buffer);
            }
            writes.push_back({w.pImageInfo != nullptr, w.pBufferInfo != nullptr,
                              w.pTexelBufferView != nullptr, handle});
        }
    }
    static void VKAPI_CALL BindVertexBuffers2(VkCommandBuffer, u32, u32 count,
                                              const VkBuffer* buffers, const VkDeviceSize* offsets,
                                              const VkDeviceSize* sizes,
                                              const VkDeviceSize* strides) {
        vertex_nulls.push_back(
            {buffers == nullptr, offsets == nullptr, sizes == nullptr, strides == nullptr});
        std::vector<u64> values;
        for (u32 i = 0; i < count && buffers && offsets; ++i) {
            values.push_back(reinterpret_cast<u64>(buffers[i]));
            values.push_back(offsets[i]);
        }
        vertex_arrays.push_back(values);
    }
};

TEST_F(RecorderTest, StreamedCommandsReplayWithTheirOwnCopies) {
    Scheduler scheduler{instance()};
    scheduler.AllowThreadedRecording();
    scheduler.Flush();
    ASSERT_TRUE(scheduler.IsStreamSession());
    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    const auto push_original =
        std::exchange(dispatcher.vkCmdPushDescriptorSetKHR, &Replayed::PushDescriptors);
    const auto bind_original =
        std::exchange(dispatcher.vkCmdBindVertexBuffers2, &Replayed::BindVertexBuffers2);
    Replayed::writes.clear();
    Replayed::vertex_arrays.clear();
    Replayed::vertex_nulls.clear();

    const CommandRecorder recorder = scheduler.Recorder();
    vk::DescriptorBufferInfo buffer_info{Fake<vk::Buffer>(0x11), 0, 16};
    vk::DescriptorImageInfo image_info{{}, Fake<vk::ImageView>(0x22), vk::ImageLayout::eGeneral};
    // Each write also points at the array of the other kind, which must not be carried along.
    std::array<vk::WriteDescriptorSet, 2> writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, &image_info,
                               &buffer_info},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eSampledImage, &image_info,
                               &buffer_info},
    };
    recorder.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, Fake<vk::PipelineLayout>(1),
                                  0, writes);
    std::array<vk::Buffer, 2> buffers{Fake<vk::Buffer>(0x33), Fake<vk::Buffer>(0x44)};
    std::array<vk::DeviceSize, 2> offsets{16, 32};
    recorder.bindVertexBuffers2(0, 2, buffers.data(), offsets.data(), nullptr, nullptr);
    recorder.bindVertexBuffers2(0, 0, buffers.data(), offsets.data(), offsets.data(),
                                offsets.data());
    // The caller's arrays change before the recorder thread replays.
    buffer_info.buffer = Fake<vk::Buffer>(0x99);
    image_info.imageView = Fake<vk::ImageView>(0x99);
    buffers.fill(Fake<vk::Buffer>(0x99));
    offsets.fill(0);
    scheduler.Finish();
    dispatcher.vkCmdPushDescriptorSetKHR = push_original;
    dispatcher.vkCmdBindVertexBuffers2 = bind_original;

    ASSERT_EQ(Replayed::writes.size(), 2u);
    EXPECT_FALSE(Replayed::writes[0].images);
    EXPECT_TRUE(Replayed::writes[0].buffers);
    EXPECT_FALSE(Replayed::writes[0].views);
    EXPECT_EQ(Replayed::writes[0].handle, 0x11u);
    EXPECT_TRUE(Replayed::writes[1].images);
    EXPECT_FALSE(Replayed::writes[1].buffers);
    EXPECT_EQ(Replayed::writes[1].handle, 0x22u);
    ASSERT_EQ(Replayed::vertex_arrays.size(), 2u);
    EXPECT_EQ(Replayed::vertex_arrays[0], (std::vector<u64>{0x33, 16, 0x44, 32}));
    // Null sizes and strides stay null; a call without entries has every array null.
    EXPECT_EQ(Replayed::vertex_nulls, (std::vector<std::vector<bool>>{
                                          {false, false, true, true}, {true, true, true, true}}));
}

} // namespace
} // namespace Vulkan::Test
