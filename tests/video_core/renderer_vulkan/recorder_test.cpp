#include <algorithm>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "common/perf.h"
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

// Every write of every push the recorder replayed, flattened: binding, type, count, which of the
// three arrays is set, then each descriptor's handle and, for buffers, its offset.
struct PushLog {
    static inline std::vector<std::vector<u64>> pushes;

    static void VKAPI_CALL Push(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout, u32,
                                u32 count, const VkWriteDescriptorSet* list) {
        std::vector<u64> push;
        for (u32 i = 0; i < count; ++i) {
            const VkWriteDescriptorSet& w = list[i];
            push.insert(push.end(), {w.dstBinding, static_cast<u64>(w.descriptorType),
                                     w.descriptorCount, w.pImageInfo != nullptr,
                                     w.pBufferInfo != nullptr, w.pTexelBufferView != nullptr});
            for (u32 d = 0; d < w.descriptorCount; ++d) {
                if (w.pImageInfo) {
                    push.push_back(reinterpret_cast<u64>(w.pImageInfo[d].imageView));
                    push.push_back(reinterpret_cast<u64>(w.pImageInfo[d].sampler));
                } else if (w.pBufferInfo) {
                    push.push_back(reinterpret_cast<u64>(w.pBufferInfo[d].buffer));
                    push.push_back(w.pBufferInfo[d].offset);
                } else if (w.pTexelBufferView) {
                    push.push_back(reinterpret_cast<u64>(w.pTexelBufferView[d]));
                }
            }
        }
        pushes.push_back(std::move(push));
    }
};

// A streamed push carries its writes and their descriptors in one piece with its node: pushes of
// every descriptor kind and of several descriptors a write, enough of them to fill more than one
// block, and one too large for a block, all replay with what was pushed, though the caller's
// arrays changed before the replay.
TEST_F(RecorderTest, StreamedPushesCarryEveryDescriptorAcrossBlocks) {
    Scheduler scheduler{instance()};
    scheduler.AllowThreadedRecording();
    scheduler.Flush();
    ASSERT_TRUE(scheduler.IsStreamSession());
    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    const auto original = std::exchange(dispatcher.vkCmdPushDescriptorSetKHR, &PushLog::Push);
    PushLog::pushes.clear();

    const CommandRecorder recorder = scheduler.Recorder();
    const auto layout = Fake<vk::PipelineLayout>(1);
    std::vector<std::vector<u64>> expected;
    // Push `p` with `num_writes` writes, each of a kind and descriptor count taken from its index.
    const auto push = [&](u32 p, u32 num_writes) {
        std::vector<vk::DescriptorBufferInfo> buffers;
        std::vector<vk::DescriptorImageInfo> images;
        std::vector<vk::BufferView> views;
        buffers.reserve(3 * num_writes);
        images.reserve(3 * num_writes);
        views.reserve(3 * num_writes);
        std::vector<vk::WriteDescriptorSet> writes;
        std::vector<u64> push_expected;
        for (u32 w = 0; w < num_writes; ++w) {
            const u32 n = 1 + (p + w) % 3;
            const u64 base = (u64{p} << 20) | (u64{w} << 4);
            vk::WriteDescriptorSet write{{}, w, 0, n, {}};
            const u32 kind = (p + w) % 3;
            for (u32 d = 0; d < n; ++d) {
                buffers.push_back({Fake<vk::Buffer>(base + d + 1), 16 * (base + d), 16});
                images.push_back({Fake<vk::Sampler>(base + d + 2), Fake<vk::ImageView>(base + d + 1),
                                  vk::ImageLayout::eGeneral});
                views.push_back(Fake<vk::BufferView>(base + d + 1));
            }
            // Every write points at all three arrays; only the one its type reads is carried.
            write.pBufferInfo = &buffers[buffers.size() - n];
            write.pImageInfo = &images[images.size() - n];
            write.pTexelBufferView = &views[views.size() - n];
            write.descriptorType = kind == 0   ? vk::DescriptorType::eUniformBuffer
                                   : kind == 1 ? vk::DescriptorType::eCombinedImageSampler
                                               : vk::DescriptorType::eUniformTexelBuffer;
            writes.push_back(write);
            push_expected.insert(push_expected.end(),
                                 {w, static_cast<u64>(static_cast<VkDescriptorType>(
                                         write.descriptorType)),
                                  n, kind == 1, kind == 0, kind == 2});
            for (u32 d = 0; d < n; ++d) {
                if (kind == 1) {
                    push_expected.insert(push_expected.end(), {base + d + 1, base + d + 2});
                } else if (kind == 0) {
                    push_expected.insert(push_expected.end(), {base + d + 1, 16 * (base + d)});
                } else {
                    push_expected.push_back(base + d + 1);
                }
            }
        }
        recorder.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0, writes);
        expected.push_back(std::move(push_expected));
        // The caller's arrays are reused at once.
        std::fill(buffers.begin(), buffers.end(), vk::DescriptorBufferInfo{});
        std::fill(images.begin(), images.end(), vk::DescriptorImageInfo{});
        std::fill(views.begin(), views.end(), vk::BufferView{});
    };
    // About 200 bytes a push: past the first 64 KiB block.
    for (u32 p = 0; p < 400; ++p) {
        push(p, 1 + p % 2);
    }
    // 600 writes are some 50 KiB, more than one block takes.
    push(400, 600);
    push(401, 1);
    scheduler.Finish();
    dispatcher.vkCmdPushDescriptorSetKHR = original;

    ASSERT_EQ(PushLog::pushes.size(), expected.size());
    for (std::size_t p = 0; p < expected.size(); ++p) {
        SCOPED_TRACE(testing::Message() << "push " << p);
        EXPECT_EQ(PushLog::pushes[p], expected[p]);
    }
}

// The draws the recorder issued, in order: "draw" for vkCmdDraw, "multi" for vkCmdDrawMultiEXT
// with its instance range, then (first vertex, vertex count) per draw; "indexed" for
// vkCmdDrawIndexed with its arguments; "line" marks another command between them.
struct DrawLog {
    static inline std::vector<std::vector<u32>> calls;
    static constexpr u32 Draw = 1, Multi = 2, Line = 3, Indexed = 4;

    static void VKAPI_CALL CmdDraw(VkCommandBuffer, u32 vertices, u32 instances, u32 first_vertex,
                                   u32 first_instance) {
        calls.push_back({Draw, instances, first_instance, first_vertex, vertices});
    }
    static void VKAPI_CALL CmdDrawMulti(VkCommandBuffer, u32 count, const VkMultiDrawInfoEXT* infos,
                                        u32 instances, u32 first_instance, u32 stride) {
        std::vector<u32> call{Multi, instances, first_instance};
        for (u32 i = 0; i < count; ++i) {
            const auto* info = reinterpret_cast<const VkMultiDrawInfoEXT*>(
                reinterpret_cast<const u8*>(infos) + std::size_t{i} * stride);
            call.push_back(info->firstVertex);
            call.push_back(info->vertexCount);
        }
        calls.push_back(call);
    }
    static void VKAPI_CALL CmdDrawIndexed(VkCommandBuffer, u32 indices, u32 instances,
                                          u32 first_index, s32 vertex_offset, u32 first_instance) {
        calls.push_back({Indexed, indices, instances, first_index,
                         static_cast<u32>(vertex_offset), first_instance});
    }
    static void VKAPI_CALL CmdSetLineWidth(VkCommandBuffer, float) {
        calls.push_back({Line});
    }

    // Installs the four for its lifetime.
    struct Scope {
        Scope() {
            auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
            draw = std::exchange(d.vkCmdDraw, &CmdDraw);
            multi = std::exchange(d.vkCmdDrawMultiEXT, &CmdDrawMulti);
            indexed = std::exchange(d.vkCmdDrawIndexed, &CmdDrawIndexed);
            line = std::exchange(d.vkCmdSetLineWidth, &CmdSetLineWidth);
            calls.clear();
        }
        ~Scope() {
            auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
            d.vkCmdDraw = draw;
            d.vkCmdDrawMultiEXT = multi;
            d.vkCmdDrawIndexed = indexed;
            d.vkCmdSetLineWidth = line;
        }
        PFN_vkCmdDraw draw;
        PFN_vkCmdDrawMultiEXT multi;
        PFN_vkCmdDrawIndexed indexed;
        PFN_vkCmdSetLineWidth line;
    };
};

// Draws with one instance range and nothing recorded between them reach the command buffer as one
// multi-draw command, in their order; a command between them (an indexed draw too), another
// instance count or another first instance ends a run. With the switch off every draw is its own
// vkCmdDraw. Indexed draws replay one by one with their arguments, a negative vertex offset too.
TEST_F(RecorderTest, RunsOfDrawsReplayAsMultiDraws) {
    ASSERT_GT(instance().MultiDrawLimit(), 1u);
    Scheduler scheduler{instance()};
    scheduler.AllowThreadedRecording();
    scheduler.Flush();
    ASSERT_TRUE(scheduler.IsStreamSession());
    const auto record = [&](bool multi_draw) {
        Common::Perf::GetTuning().multi_draw = multi_draw;
        const DrawLog::Scope scope;
        const u64 before = Common::Perf::Total(Common::Perf::Counter::RecorderMultiDraws);
        const CommandRecorder recorder = scheduler.Recorder();
        recorder.draw(3, 1, 0, 0);
        recorder.draw(6, 1, 3, 0);
        recorder.draw(3, 1, 9, 0);
        recorder.setLineWidth(1.0f);
        recorder.draw(3, 1, 12, 0);
        recorder.draw(3, 2, 0, 0);
        recorder.draw(3, 2, 3, 0);
        recorder.draw(3, 2, 0, 1);
        recorder.draw(3, 2, 3, 1);
        recorder.drawIndexed(36, 2, 6, -4, 1);
        recorder.drawIndexed(6, 1, 0, 7, 0);
        recorder.draw(3, 2, 6, 1);
        scheduler.Finish();
        Common::Perf::GetTuning().multi_draw = false;
        return std::pair{DrawLog::calls,
                         Common::Perf::Total(Common::Perf::Counter::RecorderMultiDraws) - before};
    };
    constexpr u32 Draw = DrawLog::Draw, Multi = DrawLog::Multi, Line = DrawLog::Line,
                  Indexed = DrawLog::Indexed;
    const auto [single, single_runs] = record(false);
    EXPECT_EQ(single, (std::vector<std::vector<u32>>{{Draw, 1, 0, 0, 3},
                                                     {Draw, 1, 0, 3, 6},
                                                     {Draw, 1, 0, 9, 3},
                                                     {Line},
                                                     {Draw, 1, 0, 12, 3},
                                                     {Draw, 2, 0, 0, 3},
                                                     {Draw, 2, 0, 3, 3},
                                                     {Draw, 2, 1, 0, 3},
                                                     {Draw, 2, 1, 3, 3},
                                                     {Indexed, 36, 2, 6, ~3u, 1},
                                                     {Indexed, 6, 1, 0, 7, 0},
                                                     {Draw, 2, 1, 6, 3}}));
    EXPECT_EQ(single_runs, 0u);
    const auto [merged, merged_runs] = record(true);
    EXPECT_EQ(merged, (std::vector<std::vector<u32>>{{Multi, 1, 0, 0, 3, 3, 6, 9, 3},
                                                     {Line},
                                                     {Draw, 1, 0, 12, 3},
                                                     {Multi, 2, 0, 0, 3, 3, 3},
                                                     {Multi, 2, 1, 0, 3, 3, 3},
                                                     {Indexed, 36, 2, 6, ~3u, 1},
                                                     {Indexed, 6, 1, 0, 7, 0},
                                                     {Draw, 2, 1, 6, 3}}));
    EXPECT_EQ(merged_runs, 7u);
}

// A run longer than one multi-draw command may carry is split; the draws keep their order across
// the split and across a stream handed over in the middle of the run.
TEST_F(RecorderTest, LongDrawRunsAreSplit) {
    {
        const DrawLog::Scope scope;
        CommandStream stream;
        for (u32 i = 0; i < 5; ++i) {
            stream.RecordDraw(3, 1, i, 0);
        }
        EXPECT_EQ(stream.Execute(vk::CommandBuffer{}, 2), 4u);
        constexpr u32 Draw = DrawLog::Draw, Multi = DrawLog::Multi;
        EXPECT_EQ(DrawLog::calls, (std::vector<std::vector<u32>>{
                                      {Multi, 1, 0, 0, 3, 1, 3}, {Multi, 1, 0, 2, 3, 3, 3},
                                      {Draw, 1, 0, 4, 3}}));
    }

    Scheduler scheduler{instance()};
    scheduler.AllowThreadedRecording();
    scheduler.Flush();
    Common::Perf::GetTuning().multi_draw = true;
    const DrawLog::Scope scope;
    const CommandRecorder recorder = scheduler.Recorder();
    constexpr u32 Count = 600;
    for (u32 i = 0; i < Count; ++i) {
        recorder.draw(3, 1, i, 0);
    }
    scheduler.Finish();
    Common::Perf::GetTuning().multi_draw = false;
    std::vector<u32> first_vertices;
    for (const std::vector<u32>& call : DrawLog::calls) {
        if (call[0] == DrawLog::Multi) {
            EXPECT_LE((call.size() - 3) / 2, instance().MultiDrawLimit());
            for (std::size_t i = 3; i < call.size(); i += 2) {
                first_vertices.push_back(call[i]);
            }
        } else {
            first_vertices.push_back(call[3]);
        }
    }
    ASSERT_EQ(first_vertices.size(), Count);
    for (u32 i = 0; i < Count; ++i) {
        ASSERT_EQ(first_vertices[i], i);
    }
    // Handed over in streams of 256 commands, the 600 draws take a few multi-draw commands.
    EXPECT_LT(DrawLog::calls.size(), 12u);
}

// Draws that no longer fit the stream's block go on in the next one, as part of the same run; a
// stream replayed and rewound records its next draws from the start of its list.
TEST_F(RecorderTest, DrawsPastTheEndOfABlockAndAfterARewindKeepTheirPlace) {
    const DrawLog::Scope scope;
    constexpr u32 Draw = DrawLog::Draw, Multi = DrawLog::Multi;
    CommandStream stream;
    constexpr std::size_t DrawBytes = 32;
    // Leaves `room` bytes in the first block, recorded into from its start.
    const auto fill = [&](std::size_t room) {
        ASSERT_EQ(stream.BlockIndex(), 0u);
        for (std::size_t left = CommandStream::BlockSize - stream.BlockOffset() - room; left > 0;) {
            const std::size_t piece = std::min(left, CommandStream::LargeAllocation);
            stream.Allocate(piece, 8);
            left -= piece;
        }
    };
    // Room for exactly two draw nodes.
    fill(2 * DrawBytes);
    for (u32 i = 0; i < 5; ++i) {
        stream.RecordDraw(3, 1, i, 0);
    }
    EXPECT_EQ(stream.BlockIndex(), 1u);
    EXPECT_EQ(stream.BlockOffset(), 3 * DrawBytes);
    EXPECT_EQ(stream.NumCommands(), 5u);
    EXPECT_EQ(stream.Execute(vk::CommandBuffer{}, 8), 5u);
    EXPECT_EQ(DrawLog::calls, (std::vector<std::vector<u32>>{{Multi, 1, 0, 0, 3, 1, 3, 2, 3, 3,
                                                              3, 4, 3}}));

    DrawLog::calls.clear();
    stream.RecordDraw(6, 2, 7, 1);
    EXPECT_EQ(stream.BlockIndex(), 0u);
    EXPECT_EQ(stream.NumCommands(), 1u);
    EXPECT_EQ(stream.Execute(vk::CommandBuffer{}, 8), 0u);
    EXPECT_EQ(DrawLog::calls, (std::vector<std::vector<u32>>{{Draw, 2, 1, 7, 6}}));

    // An indexed draw's node is larger than a draw's: with one draw's room left, the draw stays
    // in the block and the indexed draw after it goes on in the next.
    DrawLog::calls.clear();
    fill(DrawBytes);
    stream.RecordDraw(3, 1, 0, 0);
    EXPECT_EQ(stream.BlockIndex(), 0u);
    stream.RecordDrawIndexed(6, 1, 3, -2, 0);
    EXPECT_EQ(stream.BlockIndex(), 1u);
    EXPECT_EQ(stream.NumCommands(), 2u);
    EXPECT_EQ(stream.Execute(vk::CommandBuffer{}, 8), 0u);
    EXPECT_EQ(DrawLog::calls, (std::vector<std::vector<u32>>{{Draw, 1, 0, 0, 3},
                                                             {DrawLog::Indexed, 6, 1, 3, ~1u, 0}}));
}

} // namespace
} // namespace Vulkan::Test
