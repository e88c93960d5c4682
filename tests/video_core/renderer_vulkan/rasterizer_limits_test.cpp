// Pipelines whose resources reach the device's limits, through the real command processor and the
// device rasterizer: a compute kernel over 31 to 40 buffers of a table either copies every buffer
// it reads to the right place, through push descriptors or descriptor sets from the heap, or,
// where its buffers pass a limit of the device, is refused with one line naming that limit and
// its dispatch skipped. Which it is depends on the driver the suite runs on.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "rasterizer_fixture.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace Vulkan::Test {
namespace {

using Pm4Test::Pm4Builder;

constexpr u32 Untouched = 0xEEEEEEEE;

// Buffer k of the table holds 1000 + k in its first word; the kernel copies it to word k of
// buffer 0, and its own count to word 0.
TEST_F(RasterizerTest, ComputeOverManyBuffersIsRightOrRefusedByTheDeviceLimit) {
    const vk::PhysicalDeviceLimits& limits = instance().GetLimits();
    const u32 per_stage = std::min({limits.maxPerStageDescriptorStorageBuffers,
                                    limits.maxDescriptorSetStorageBuffers,
                                    limits.maxPerStageResources});
    for (const u32 count : {31u, 32u, 33u, 36u, 40u}) {
        SCOPED_TRACE(count);
        const std::string name = "cs_buffers" + std::to_string(count);
        u8* const shader = LoadShader(name, 0xb0f000 + count);
        u32* const output = reinterpret_cast<u32*>(GuestHeap::Get().Block(64 * 4));
        std::fill_n(output, 64, Untouched);
        u8* const table = GuestHeap::Get().Block(count * 16);
        const std::array<u32, 4> out_sharp = BufferWords(output, 64 * 4);
        std::memcpy(table, out_sharp.data(), 16);
        for (u32 k = 1; k < count; ++k) {
            u32* const data = reinterpret_cast<u32*>(GuestHeap::Get().Block(16));
            data[0] = 1000 + k;
            const std::array<u32, 4> sharp = BufferWords(data, 16);
            std::memcpy(table + k * 16, sharp.data(), 16);
        }
        u32* const fence = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));

        constexpr u32 NumThreadX = 0x207, PgmLo = 0x20C, PgmRsrc1 = 0x212, UserData = 0x240;
        const u64 pgm = reinterpret_cast<u64>(shader) >> 8;
        const u64 at = reinterpret_cast<u64>(table);
        Pm4Builder b;
        b.SetShReg(NumThreadX, {1, 1, 1})
            .SetShReg(PgmLo, {static_cast<u32>(pgm), static_cast<u32>(pgm >> 32)})
            .SetShReg(PgmRsrc1, {0x2f0040, 2u << 1})
            .SetShReg(UserData, {static_cast<u32>(at), static_cast<u32>(at >> 32)})
            .DispatchDirect(1, 1, 1, 1)
            .EventWriteEop(fence, 2, 1, 0xF00D);
        testing::internal::CaptureStderr();
        Submit(b);
        const bool done = WaitUntil([&] { return LoadGuest<u32>(fence) == 0xF00D; });
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(done) << log;

        const ComputePipeline* pipeline = nullptr;
        cp->SendCommand<true>([&] {
            pipeline = raster->GetPipelineCache().GetComputePipeline(cp->GetCsRegs());
        });
        // The table is read whole at dispatch: the kernel binds its buffers and nothing else.
        const u32 buffers = count;
        if (buffers <= per_stage) {
            ASSERT_NE(pipeline, nullptr) << log;
            EXPECT_EQ(pipeline->GetStage(Shader::SwStage::Compute).buffers.size(), buffers);
            EXPECT_EQ(pipeline->UsesPushDescriptors(),
                      pipeline->NumDescriptors() < instance().MaxPushDescriptors());
            EXPECT_EQ(LoadGuest<u32>(&output[0]), count);
            for (u32 k = 1; k < count; ++k) {
                ASSERT_EQ(LoadGuest<u32>(&output[k]), 1000 + k) << "buffer " << k << "\n" << log;
            }
            EXPECT_EQ(LoadGuest<u32>(&output[count]), Untouched);
        } else {
            EXPECT_EQ(pipeline, nullptr);
            const std::string line = std::to_string(buffers) +
                                     " storage buffers in the compute stage pass the device's " +
                                     "maxPerStageDescriptorStorageBuffers of " +
                                     std::to_string(limits.maxPerStageDescriptorStorageBuffers);
            EXPECT_NE(log.find(line), std::string::npos) << log;
            for (u32 k = 0; k < 64; ++k) {
                ASSERT_EQ(LoadGuest<u32>(&output[k]), Untouched) << "word " << k;
            }
        }
    }
}

// The limits a pipeline's descriptors are held to, each named by the line that refuses it: per
// stage by kind and over all resources (colour attachments counted in the fragment stage), then
// per set over all stages.
TEST(DescriptorLimits, EachLimitIsNamedWhenPassed) {
    vk::PhysicalDeviceLimits limits{};
    limits.maxPerStageDescriptorStorageBuffers = 8;
    limits.maxPerStageDescriptorSampledImages = 8;
    limits.maxPerStageDescriptorStorageImages = 4;
    limits.maxPerStageDescriptorSamplers = 4;
    limits.maxPerStageResources = 12;
    limits.maxDescriptorSetStorageBuffers = 12;
    limits.maxDescriptorSetSampledImages = 12;
    limits.maxDescriptorSetStorageImages = 6;
    limits.maxDescriptorSetSamplers = 6;
    struct Case {
        std::vector<StageDescriptors> stages;
        std::string passed;
    };
    const Case cases[] = {
        {{{"vertex", 8, 0, 0, 4, 0}, {"fragment", 4, 4, 4, 0, 0}}, ""},
        {{{"compute", 9, 0, 0, 0, 0}},
         "9 storage buffers in the compute stage pass the device's "
         "maxPerStageDescriptorStorageBuffers of 8"},
        {{{"fragment", 0, 9, 0, 0, 0}},
         "9 sampled images in the fragment stage pass the device's "
         "maxPerStageDescriptorSampledImages of 8"},
        {{{"compute", 0, 0, 5, 0, 0}},
         "5 storage images in the compute stage pass the device's "
         "maxPerStageDescriptorStorageImages of 4"},
        {{{"vertex", 0, 0, 0, 5, 0}},
         "5 samplers in the vertex stage pass the device's maxPerStageDescriptorSamplers of 4"},
        {{{"fragment", 4, 4, 4, 4, 1}},
         "13 resources in the fragment stage pass the device's maxPerStageResources of 12"},
        {{{"vertex", 8, 0, 0, 0, 0}, {"fragment", 5, 0, 0, 0, 0}},
         "13 storage buffers in the set pass the device's maxDescriptorSetStorageBuffers of 12"},
        {{{"vertex", 0, 8, 0, 0, 0}, {"fragment", 0, 5, 0, 0, 0}},
         "13 sampled images in the set pass the device's maxDescriptorSetSampledImages of 12"},
        {{{"vertex", 0, 0, 4, 0, 0}, {"fragment", 0, 0, 3, 0, 0}},
         "7 storage images in the set pass the device's maxDescriptorSetStorageImages of 6"},
        {{{"vertex", 0, 0, 0, 4, 0}, {"fragment", 0, 0, 0, 3, 0}},
         "7 samplers in the set pass the device's maxDescriptorSetSamplers of 6"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PassedDescriptorLimit(limits, c.stages), c.passed);
    }

    // A fetch shader's attributes each take a vertex input attribute and a binding.
    limits.maxVertexInputAttributes = 16;
    limits.maxVertexInputBindings = 12;
    EXPECT_EQ(PassedVertexInputLimit(limits, 12), "");
    EXPECT_EQ(PassedVertexInputLimit(limits, 13),
              "13 bindings of a fetch shader pass the device's maxVertexInputBindings of 12");
    limits.maxVertexInputBindings = 32;
    EXPECT_EQ(PassedVertexInputLimit(limits, 17),
              "17 attributes of a fetch shader pass the device's maxVertexInputAttributes of 16");
}

} // namespace
} // namespace Vulkan::Test
