#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/gcn/gcn_code.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "guest_shader.h"
#include "sched_fixture.h"

namespace Vulkan::Test {
namespace {

std::vector<u32> Code(const std::string& name) {
    return KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/" + name + ".bin");
}

AmdGpu::Buffer BufferSharp(VAddr address, u32 bytes, AmdGpu::DataFormat data_format,
                           AmdGpu::NumberFormat num_format) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.num_records = bytes;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    sharp.data_format = static_cast<u32>(data_format);
    sharp.num_format = static_cast<u32>(num_format);
    return sharp;
}

void PutSharp(AmdGpu::ComputeProgram& cs, u32 first_reg, const AmdGpu::Buffer& sharp) {
    std::memcpy(&cs.user_data[first_reg], &sharp, sizeof(sharp));
}

AmdGpu::ComputeProgram Dispatch(const GuestBlock& shader, u32 num_user_regs) {
    AmdGpu::ComputeProgram cs{};
    cs.address = shader.Address() >> 8;
    cs.settings.num_user_regs = num_user_regs;
    cs.settings.num_vgprs = 2;
    cs.num_thread_x = {64, 0};
    cs.num_thread_y = {1, 0};
    cs.num_thread_z = {1, 0};
    cs.dim_x = cs.dim_y = cs.dim_z = 1;
    return cs;
}

class PipelineCacheTest : public SchedTest {
protected:
    void SetUp() override {
        SchedTest::SetUp();
        scheduler = std::make_unique<Scheduler>(instance());
        cache = std::make_unique<PipelineCache>(instance(), *scheduler, 16,
                                                PipelineCache::Options{.deferred = false, .driver_cache_path = {}, .spec_workers = {}});
    }
    void TearDown() override {
        scheduler->Finish();
        cache.reset();
        scheduler.reset();
        SchedTest::TearDown();
    }

    // Runs a ready pipeline over guest buffers: each buffer resource of the shader is bound to a
    // device buffer that holds the guest bytes, which are copied back after the dispatch.
    void Run(ComputePipeline& pipeline, std::vector<GuestBlock*> guest, std::vector<u32> sizes) {
        ASSERT_TRUE(pipeline.IsReady());
        const Shader::Info& info = pipeline.GetStage(Shader::SwStage::Compute);
        std::vector<std::unique_ptr<HostBuffer>> buffers;
        std::vector<vk::DescriptorBufferInfo> infos(info.buffers.size());
        Pipeline::DescriptorWrites writes;
        std::vector<std::pair<HostBuffer*, GuestBlock*>> copies;
        for (u32 i = 0; i < info.buffers.size(); ++i) {
            if (info.buffers[i].IsSpecial()) {
                // Host-supplied buffers: the flattened user data, or scratch the shader owns.
                const bool flat = info.buffers[i].buffer_type == Shader::BufferType::Flatbuf;
                const u32 size = flat ? std::max<u32>(static_cast<u32>(
                                                          info.flattened_ud_buf.size() * 4),
                                                      256)
                                      : 64 * 1024;
                auto& buffer = buffers.emplace_back(std::make_unique<HostBuffer>(
                    instance(), size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT));
                if (flat) {
                    buffer->Write(info.flattened_ud_buf.data(), info.flattened_ud_buf.size() * 4);
                }
                infos[i] = vk::DescriptorBufferInfo{buffer->Handle(), 0, size};
                writes.push_back(vk::WriteDescriptorSet{
                    {}, i, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos[i]});
                continue;
            }
            const AmdGpu::Buffer sharp = info.buffers[i].GetSharp(info);
            GuestBlock* block = nullptr;
            u32 size = 0;
            for (u32 g = 0; g < guest.size(); ++g) {
                if (guest[g]->Address() == sharp.base_address) {
                    block = guest[g];
                    size = sizes[g];
                }
            }
            ASSERT_NE(block, nullptr) << "buffer " << i << " names no guest block";
            auto& buffer = buffers.emplace_back(std::make_unique<HostBuffer>(
                instance(), size,
                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
            buffer->Write(block->data, size);
            copies.emplace_back(buffer.get(), block);
            infos[i] = vk::DescriptorBufferInfo{buffer->Handle(), 0, size};
            writes.push_back(vk::WriteDescriptorSet{
                {}, i, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos[i]});
        }
        const Shader::PushData push{};
        const CommandRecorder recorder = scheduler->Recorder();
        recorder.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline.Handle());
        pipeline.BindResources(writes, push);
        recorder.dispatch(1, 1, 1);
        scheduler->Finish();
        for (const auto& [buffer, block] : copies) {
            const auto bytes = buffer->Read<u8>();
            std::memcpy(block->data, bytes.data(), bytes.size());
        }
    }

    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<PipelineCache> cache;
};

TEST_F(PipelineCacheTest, DispatchFromRegistersRunsAndHitsTheCacheAgain) {
    const u64 hash = 0xfefebf9f;
    const auto shader = LoadShader(Code("cs_buffer"), hash);
    constexpr u32 Bytes = 128 * 4;
    GuestBlock data{Bytes};
    for (u32 i = 0; i < 128; ++i) {
        data.As<float>()[i] = static_cast<float>(i) + 0.5f;
    }
    AmdGpu::ComputeProgram cs = Dispatch(*shader, 5);
    PutSharp(cs, 0,
             BufferSharp(data.Address(), Bytes, AmdGpu::DataFormat::Format32,
                         AmdGpu::NumberFormat::Float));
    cs.user_data[4] = 10; // first element of the 64 the workgroup doubles

    ComputePipeline* pipeline = cache->GetComputePipeline(cs);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->Key().value, HashCombine(hash, 0));
    EXPECT_EQ(cache->NewPipelineCount(), 1u);
    Run(*pipeline, {&data}, {Bytes});
    for (u32 i = 0; i < 128; ++i) {
        const float value = static_cast<float>(i) + 0.5f;
        ASSERT_EQ(data.As<float>()[i], i >= 10 && i < 74 ? 2.0f * value : value) << i;
    }

    // The same registers again: the same pipeline, nothing created.
    EXPECT_EQ(cache->GetComputePipeline(cs), pipeline);
    EXPECT_EQ(cache->GetComputePipeline(cs), pipeline);
    EXPECT_EQ(cache->NewPipelineCount(), 1u);
    // Moving the buffer changes nothing the code depends on.
    GuestBlock moved{Bytes};
    PutSharp(cs, 0,
             BufferSharp(moved.Address(), Bytes, AmdGpu::DataFormat::Format32,
                         AmdGpu::NumberFormat::Float));
    EXPECT_EQ(cache->GetComputePipeline(cs), pipeline);
    const Program* program = cache->FindProgram(hash);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->modules.size(), 1u);
}

TEST_F(PipelineCacheTest, AnotherBufferFormatIsAnotherPermutation) {
    const u64 hash = 0xf0f0;
    const auto shader = LoadShader(Code("cs_scale_format"), hash);
    GuestBlock input{256};
    GuestBlock output{256};
    AmdGpu::ComputeProgram cs = Dispatch(*shader, 9);
    const auto input_as = [&](AmdGpu::DataFormat format, AmdGpu::NumberFormat num) {
        PutSharp(cs, 0, BufferSharp(input.Address(), 256, format, num));
    };
    PutSharp(cs, 4,
             BufferSharp(output.Address(), 256, AmdGpu::DataFormat::Format32,
                         AmdGpu::NumberFormat::Float));
    input_as(AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Float);
    ComputePipeline* first = cache->GetComputePipeline(cs);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Key().value, HashCombine(hash, 0));
    // The formatted load reads what the raw store then writes, times three.
    for (u32 i = 0; i < 64; ++i) {
        input.As<float>()[i] = static_cast<float>(i) - 20.25f;
    }
    Run(*first, {&input, &output}, {256, 256});
    for (u32 i = 0; i < 64; ++i) {
        ASSERT_EQ(output.As<float>()[i], 3.0f * (static_cast<float>(i) - 20.25f)) << i;
    }

    input_as(AmdGpu::DataFormat::Format16_16, AmdGpu::NumberFormat::Float);
    ComputePipeline* second = cache->GetComputePipeline(cs);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->Key().value, HashCombine(hash, 1));
    EXPECT_EQ(cache->NewPipelineCount(), 2u);
    EXPECT_EQ(cache->FindProgram(hash)->modules.size(), 2u);

    // Back to the first format: its permutation again, found through the memo.
    input_as(AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Float);
    EXPECT_EQ(cache->GetComputePipeline(cs), first);
    EXPECT_EQ(cache->NewPipelineCount(), 2u);
}

TEST_F(PipelineCacheTest, UntranslatableShaderIsSkippedOnceLoggedAndTheCacheGoesOn) {
    const auto bad = LoadShader(Code("cs_illegal"), 0xbad);
    const AmdGpu::ComputeProgram bad_cs = Dispatch(*bad, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache->GetComputePipeline(bad_cs), nullptr);
    EXPECT_EQ(cache->GetComputePipeline(bad_cs), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    const auto first = log.find("failed; its work is skipped");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("failed; its work is skipped", first + 1), std::string::npos) << log;
    EXPECT_EQ(cache->FindProgram(0xbad), nullptr);
    EXPECT_EQ(cache->NewPipelineCount(), 0u);

    // A good shader after it still gets its pipeline.
    const auto good = LoadShader(Code("cs_buffer"), 0x600d);
    GuestBlock data{64 * 4};
    for (u32 i = 0; i < 64; ++i) {
        data.As<float>()[i] = static_cast<float>(i);
    }
    AmdGpu::ComputeProgram cs = Dispatch(*good, 5);
    PutSharp(cs, 0,
             BufferSharp(data.Address(), 64 * 4, AmdGpu::DataFormat::Format32,
                         AmdGpu::NumberFormat::Float));
    ComputePipeline* pipeline = cache->GetComputePipeline(cs);
    ASSERT_NE(pipeline, nullptr);
    Run(*pipeline, {&data}, {64 * 4});
    for (u32 i = 0; i < 64; ++i) {
        ASSERT_EQ(data.As<float>()[i], 2.0f * static_cast<float>(i)) << i;
    }
}

TEST_F(PipelineCacheTest, DeferredPipelinesAreCompiledByTheWorkers) {
    cache.reset();
    cache = std::make_unique<PipelineCache>(instance(), *scheduler, 16,
                                            PipelineCache::Options{.deferred = true, .driver_cache_path = {}, .spec_workers = {}});
    const auto shader = LoadShader(Code("cs_buffer"), 0x1234);
    GuestBlock data{64 * 4};
    AmdGpu::ComputeProgram cs = Dispatch(*shader, 5);
    PutSharp(cs, 0,
             BufferSharp(data.Address(), 64 * 4, AmdGpu::DataFormat::Format32,
                         AmdGpu::NumberFormat::Float));
    ComputePipeline* pipeline = cache->GetComputePipeline(cs);
    ASSERT_NE(pipeline, nullptr);
    // Either a worker has it or this thread compiles it now; both leave it ready once idle.
    cache->CompileNowIfQueued(pipeline);
    cache->Compiler().WaitIdle();
    EXPECT_TRUE(pipeline->IsReady());
    EXPECT_NE(pipeline->Handle(), vk::Pipeline{});
}

TEST(ShaderNameTest, StageHashAndPermutation) {
    EXPECT_EQ(PipelineCache::GetShaderName(Shader::HwStage::Vertex, 0x1234),
              "vs_0x0000000000001234");
    EXPECT_EQ(PipelineCache::GetShaderName(Shader::HwStage::Vertex, 0x1234, 2),
              "vs_0x0000000000001234_2");
    EXPECT_EQ(PipelineCache::GetShaderName(Shader::HwStage::Compute, 0xfefebf9f, 2),
              "cs_0x00000000fefebf9f_2");
}

} // namespace
} // namespace Vulkan::Test

namespace Vulkan::Test {
namespace {

// A stored driver cache as written at shutdown: our header, then the driver's own data.
std::vector<u8> CacheFile(u32 vendor, u32 device, const std::array<u8, 16>& uuid,
                          size_t extra = 64) {
    std::vector<u8> payload(32 + extra, 0xAB);
    const u32 header[4] = {32, 1, vendor, device};
    std::memcpy(payload.data(), header, sizeof(header));
    std::memcpy(payload.data() + 16, uuid.data(), 16);
    u64 hash = 0xcbf29ce484222325ULL;
    for (const u8 byte : payload) {
        hash = (hash ^ byte) * 0x100000001b3ULL;
    }
    std::vector<u8> file(24 + payload.size());
    const u32 magic[2] = {0x434B5653, 1};
    const u64 size = payload.size();
    std::memcpy(file.data(), magic, 8);
    std::memcpy(file.data() + 8, &size, 8);
    std::memcpy(file.data() + 16, &hash, 8);
    std::memcpy(file.data() + 24, payload.data(), payload.size());
    return file;
}

using DriverCacheFileTest = SchedTest;

TEST_F(DriverCacheFileTest, ConstructionReportsWhatItAcceptedAndGoesOn) {
    Scheduler scheduler{instance()};
    const auto path = std::filesystem::temp_directory_path() /
                      ("kel_driver_cache_" + std::to_string(::getpid()) + ".vkcache");
    const std::vector<u8> junk(100, 0x5A);
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(junk.data(), 1, junk.size(), file);
        std::fclose(file);
    }
    testing::internal::CaptureStderr();
    {
        PipelineCache cache{instance(), scheduler, 16,
                            PipelineCache::Options{.deferred = false, .driver_cache_path = path, .spec_workers = {}}};
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Vulkan driver cache: 0 bytes accepted for this device"),
              std::string::npos)
        << log;
    std::filesystem::remove(path);
    // No file at all: no line about it.
    testing::internal::CaptureStderr();
    {
        PipelineCache cache{instance(), scheduler, 16,
                            PipelineCache::Options{.deferred = false, .driver_cache_path = path, .spec_workers = {}}};
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Vulkan driver cache"),
              std::string::npos);
}

TEST(DriverCacheTest, OnlyAnIntactFileOfThisDeviceIsAccepted) {
    const std::array<u8, 16> uuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::vector<u8> good = CacheFile(0x10de, 0x1234, uuid);
    const auto accepted = AcceptDriverCache(good, 0x10de, 0x1234, uuid);
    EXPECT_EQ(accepted.size(), good.size() - 24);
    EXPECT_EQ(accepted.data(), good.data() + 24);

    struct Damage {
        const char* what;
        size_t offset;
        u8 value;
    };
    const Damage damages[] = {
        {"magic", 0, 'X'},        {"version", 4, 2},          {"size field", 8, 0},
        {"checksum", 16, 0},      {"payload byte", 60, 0},
    };
    for (const Damage& d : damages) {
        std::vector<u8> file = good;
        file[d.offset] = d.value;
        EXPECT_TRUE(AcceptDriverCache(file, 0x10de, 0x1234, uuid).empty()) << d.what;
    }
    EXPECT_TRUE(AcceptDriverCache(good, 0x1002, 0x1234, uuid).empty()) << "vendor";
    EXPECT_TRUE(AcceptDriverCache(good, 0x10de, 0x9999, uuid).empty()) << "device";
    std::array<u8, 16> other = uuid;
    other[15] = 0;
    EXPECT_TRUE(AcceptDriverCache(good, 0x10de, 0x1234, other).empty()) << "uuid";
    const std::vector<u8> short_file(good.begin(), good.begin() + 55);
    EXPECT_TRUE(AcceptDriverCache(short_file, 0x10de, 0x1234, uuid).empty()) << "55 bytes";
    // A payload header that claims more than the payload holds (checksum kept right).
    std::vector<u8> overlong = CacheFile(0x10de, 0x1234, uuid, 0);
    overlong[24] = 33;
    u64 hash = 0xcbf29ce484222325ULL;
    for (size_t i = 24; i < overlong.size(); ++i) {
        hash = (hash ^ overlong[i]) * 0x100000001b3ULL;
    }
    std::memcpy(overlong.data() + 16, &hash, 8);
    EXPECT_TRUE(AcceptDriverCache(overlong, 0x10de, 0x1234, uuid).empty()) << "header length";
}

} // namespace
} // namespace Vulkan::Test
