/*
 * Exercises the Vulkan pipeline cache end to end: register states go in, guest shaders are
 * translated into modules and pipelines, and real dispatches check the results in guest memory.
 * Most tests share one pattern: load a compiled shader under a chosen hash, describe its buffers
 * in user data, ask the cache for a pipeline, then check the pointer, the counters or the captured
 * log. Later tests destroy and rebuild the cache over a temporary folder to check what it stores,
 * reloads or refuses, including the driver cache file and shaders found in game packs. The
 * scheduler has to outlive each cache built on it, and stderr can have just one capture open at a
 * time, which fixes the order of many steps.
 */
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/cache/title_folder.h"
#include "common/atomic_file.h"
#include "common/path_util.h"
#include "common/perf.h"
#include "tools/gcn/gcn_code.h"
#include "tools/gcn/sharps.h"
#include "video_core/cache_storage.h"
#include "video_core/driver_cache_checkpoint.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_index.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_recipe.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "guest_shader.h"
#include "module_check.h"
#include "sched_fixture.h"

namespace Vulkan::Test {
namespace {

// Reads a prebuilt shader binary from the folder given at build time and returns it as 32-bit
// words. The name comes without its extension.
std::vector<u32> Code(const std::string& name) {
    return KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/" + name + ".bin");
}

// Builds a buffer descriptor that starts at a guest address and spans a size in bytes. The format
// pair matters, because the cache makes another permutation when it changes.
AmdGpu::Buffer BufferSharp(VAddr address, u32 bytes, AmdGpu::DataFormat data_format,
                           AmdGpu::NumberFormat num_format) {
    return KelTest::Gcn::PlainVsharp(address, 0, bytes, data_format, num_format);
}

// Copies the descriptor bit for bit over consecutive user data registers. It is 16 bytes long, so
// one put at register 0 fills 0 to 3 and the next free register is 4. The caller keeps first_reg
// low enough for all four to fit.
void PutSharp(AmdGpu::ComputeProgram& cs, u32 first_reg, const AmdGpu::Buffer& sharp) {
    std::memcpy(&cs.user_data[first_reg], &sharp, sizeof(sharp));
}

// Fills the smallest register state the compute path accepts here: one group of 64x1x1 threads.
// The rest starts at zero, user data included, so a test sets only what its shader reads.
// num_user_regs has to cover the last register the shader takes, for example 5 for a descriptor
// plus one index.
AmdGpu::ComputeProgram Dispatch(const GuestBlock& shader, u32 num_user_regs) {
    AmdGpu::ComputeProgram cs{};
    // The register holds the address in units of 256 bytes. The low eight bits are dropped, so the
    // shader's block has to start on a 256-byte boundary.
    cs.address = shader.Address() >> 8;
    cs.settings.num_user_regs = num_user_regs;
    cs.settings.num_vgprs = 2;
    cs.num_thread_x = {64, 0};
    cs.num_thread_y = {1, 0};
    cs.num_thread_z = {1, 0};
    cs.dim_x = cs.dim_y = cs.dim_z = 1;
    return cs;
}

// A cache that keeps nothing on disk and compiles nothing ahead of time.
PipelineCache::Options LocalOptions(bool deferred) {
    PipelineCache::Options options;
    // With deferred off, a lookup compiles before it returns, so tests can run the pipeline at
    // once. With it on, the worker threads may still be busy when the lookup returns.
    options.deferred = deferred;
    options.persistent = false;
    options.module_check = ValidatingModuleCheck();
    return options;
}

// Gives each test a fresh scheduler and an empty cache on the shared device fixture. The cache
// holds a reference to the scheduler, so a test that replaces the cache keeps the scheduler and
// resets the old cache first.
class PipelineCacheTest : public SchedTest {
protected:
    void SetUp() override {
        SchedTest::SetUp();
        scheduler = std::make_unique<Scheduler>(instance());
        cache = std::make_unique<PipelineCache>(instance(), *scheduler, 16, LocalOptions(false));
    }
    void TearDown() override {
        // Outstanding GPU work may still use pipelines the cache owns, so it is finished before
        // they are destroyed. The cache goes before the scheduler it refers to, and both go before
        // the base fixture tears down the device side.
        scheduler->Finish();
        cache.reset();
        scheduler.reset();
        SchedTest::TearDown();
    }

    // Runs a ready pipeline over guest buffers: each buffer resource of the shader is bound to a
    // device buffer that holds the guest bytes, which are copied back after the dispatch.
    void Run(ComputePipeline& pipeline, std::vector<GuestBlock*> guest, std::vector<u32> sizes) {
        // A fatal assertion leaves only this helper, not the calling test. The caller's own
        // comparisons of guest data then fail as well.
        ASSERT_TRUE(pipeline.IsReady());
        const Shader::Info& info = pipeline.GetStage(Shader::SwStage::Compute);
        // Owns the device buffers until the function returns, so they outlive the dispatch and the
        // copy back. The list of copies below holds plain pointers into it.
        std::vector<std::unique_ptr<HostBuffer>> buffers;
        // Sized once up front because each descriptor write keeps a pointer to its element.
        // Growing the vector later would move the elements and leave those pointers dangling.
        std::vector<vk::DescriptorBufferInfo> infos(info.buffers.size());
        Pipeline::DescriptorWrites writes;
        std::vector<std::pair<HostBuffer*, GuestBlock*>> copies;
        // The index in the shader's buffer list is also the binding number, so special buffers are
        // bound in the same loop and no index may be skipped.
        for (u32 i = 0; i < info.buffers.size(); ++i) {
            if (info.buffers[i].IsSpecial()) {
                // Host-supplied buffers: the flattened user data, or scratch the shader owns.
                const bool flat = info.buffers[i].buffer_type == Shader::BufferType::Flatbuf;
                // The flat buffer gets at least 256 bytes: 20 dwords are 80 bytes and are rounded
                // up to 256, while 100 dwords are 400 bytes and keep that size. Other special
                // buffers get 64 KiB and no initial contents.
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
            // The descriptor is resolved through the stage info, so one read from user data and
            // one loaded through a table both end up here as a plain guest address.
            const AmdGpu::Buffer sharp = info.buffers[i].GetSharp(info);
            GuestBlock* block = nullptr;
            u32 size = 0;
            for (u32 g = 0; g < guest.size(); ++g) {
                // The base address has to equal the start of a block exactly; a descriptor
                // pointing into the middle of one finds nothing. sizes runs parallel to guest and
                // gives the bytes to upload, which may be fewer than the block holds.
                if (guest[g]->Address() == sharp.base_address) {
                    block = guest[g];
                    size = sizes[g];
                }
            }
            ASSERT_NE(block, nullptr) << "buffer " << i << " names no guest block";
            auto& buffer = buffers.emplace_back(std::make_unique<HostBuffer>(
                instance(), size,
                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
            // The guest bytes are captured here, so a test fills its blocks before it calls Run.
            // Writes to a block after this point are overwritten by the copy back.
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
        // One group is dispatched whatever the dimensions in the register state say. With 64
        // threads per group that makes 64 invocations, which is why the tests expect 64 changed
        // elements.
        recorder.dispatch(1, 1, 1);
        // The loop below reads what the shader wrote, so the recorded work has to be submitted and
        // completed first.
        scheduler->Finish();
        for (const auto& [buffer, block] : copies) {
            const auto bytes = buffer->Read<u8>();
            // The copies go back in binding order. If two bindings name the same block, the later
            // one overwrites the earlier one's result.
            std::memcpy(block->data, bytes.data(), bytes.size());
        }
    }

    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<PipelineCache> cache;
};

// Checks the whole path from registers to results, then that the pipeline is found again. With
// first element 10 the group doubles elements 10 to 73: element 10 goes from 10.5 to 21, while
// elements 9 and 74 keep 9.5 and 74.5.
TEST_F(PipelineCacheTest, DispatchFromRegistersRunsAndHitsTheCacheAgain) {
    const u64 hash = 0xfefebf9f;
    const auto shader = LoadShader(Code("cs_buffer"), hash);
    constexpr u32 Bytes = 128 * 4;
    GuestBlock data{Bytes};
    for (u32 i = 0; i < 128; ++i) {
        data.As<float>()[i] = static_cast<float>(i) + 0.5f;
    }
    // Five user registers: four for the descriptor and one for the index of the first element.
    AmdGpu::ComputeProgram cs = Dispatch(*shader, 5);
    PutSharp(cs, 0,
             BufferSharp(data.Address(), Bytes, AmdGpu::DataFormat::Format32,
                         AmdGpu::NumberFormat::Float));
    cs.user_data[4] = 10; // first element of the 64 the workgroup doubles

    ComputePipeline* pipeline = cache->GetComputePipeline(cs);
    ASSERT_NE(pipeline, nullptr);
    // A compute key combines the program hash with the permutation number. The first module made
    // for a program is permutation 0.
    EXPECT_EQ(pipeline->Key().value, HashCombine(hash, 0));
    EXPECT_EQ(cache->NewPipelineCount(), 1u);
    Run(*pipeline, {&data}, {Bytes});
    for (u32 i = 0; i < 128; ++i) {
        const float value = static_cast<float>(i) + 0.5f;
        // Exact comparison is fine, because halves of small integers and their doubles are
        // represented exactly in a float.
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
    // Only the address differs from the descriptor used before. If the address were part of the
    // specialisation, each moved buffer would cost a new module and pipeline.
    EXPECT_EQ(cache->GetComputePipeline(cs), pipeline);
    const Program* program = cache->FindProgram(hash);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->modules.size(), 1u);
}

// Modules may only declare what the device was created with: it enables storage-image writes
// without a format where offered and never reads without one, whatever it reports.
TEST_F(PipelineCacheTest, FormatlessImageAccessFollowsWhatTheDeviceEnables) {
    const vk::PhysicalDeviceFeatures features = instance().GetPhysicalDevice().getFeatures();
    EXPECT_FALSE(Shader::image_read_without_format);
    EXPECT_EQ(Shader::image_write_without_format,
              static_cast<bool>(features.shaderStorageImageWriteWithoutFormat));
}

// A buffer's format is compiled into the module, so changing it has to add a permutation under the
// same program hash, and changing it back has to find the old one.
TEST_F(PipelineCacheTest, AnotherBufferFormatIsAnotherPermutation) {
    const u64 hash = 0xf0f0;
    const auto shader = LoadShader(Code("cs_scale_format"), hash);
    GuestBlock input{256};
    GuestBlock output{256};
    // Nine user registers: the input descriptor in 0 to 3, the output descriptor in 4 to 7, and
    // register 8, which stays zero.
    AmdGpu::ComputeProgram cs = Dispatch(*shader, 9);
    // Rewrites only the input descriptor in the shared register state. The output descriptor and
    // the shader address stay, so the format is the one thing that differs between lookups.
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
        // The factor three is exact for these values: element 0 holds -20.25 and gives -60.75, and
        // element 21 holds 0.75 and gives 2.25.
        ASSERT_EQ(output.As<float>()[i], 3.0f * (static_cast<float>(i) - 20.25f)) << i;
    }

    input_as(AmdGpu::DataFormat::Format16_16, AmdGpu::NumberFormat::Float);
    ComputePipeline* second = cache->GetComputePipeline(cs);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // The second module of this program is permutation 1, so its key differs from the first
    // although the hash is the same.
    EXPECT_EQ(second->Key().value, HashCombine(hash, 1));
    EXPECT_EQ(cache->NewPipelineCount(), 2u);
    EXPECT_EQ(cache->FindProgram(hash)->modules.size(), 2u);

    // Back to the first format: its permutation again, found through the memo.
    input_as(AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Float);
    EXPECT_EQ(cache->GetComputePipeline(cs), first);
    EXPECT_EQ(cache->NewPipelineCount(), 2u);
}

// A stage's memo key hashes its runtime info only when it differs from the one the stage hashed
// last. Every change of the runtime info must still reach its own permutation, and going back
// and forth must find each again, never the permutation of the runtime info before.
TEST_F(PipelineCacheTest, EachRuntimeInfoChangeReachesItsOwnPermutation) {
    const u64 hash = 0xfefec0de;
    const auto shader = LoadShader(Code("cs_buffer"), hash);
    GuestBlock data{512};
    const AmdGpu::ComputeProgram base = [&] {
        AmdGpu::ComputeProgram cs = Dispatch(*shader, 5);
        PutSharp(cs, 0,
                 BufferSharp(data.Address(), 512, AmdGpu::DataFormat::Format32,
                             AmdGpu::NumberFormat::Float));
        return cs;
    }();
    // One edit of the register state, with a name that the failure messages print.
    struct Change {
        const char* what;
        std::function<void(AmdGpu::ComputeProgram&)> apply;
    };
    // Each entry moves one field away from what Dispatch sets: width 64 to 32, height 1 to 2,
    // vector registers 2 to 3, and the last two from zero. Changing those defaults to one of these
    // values would turn an entry into no change at all.
    const Change changes[] = {
        {"workgroup width", [](AmdGpu::ComputeProgram& cs) { cs.num_thread_x = {32, 0}; }},
        {"workgroup height", [](AmdGpu::ComputeProgram& cs) { cs.num_thread_y = {2, 0}; }},
        {"registers", [](AmdGpu::ComputeProgram& cs) { cs.settings.num_vgprs = 3; }},
        {"group id", [](AmdGpu::ComputeProgram& cs) { cs.settings.tgid_enable = 2; }},
        {"shared memory", [](AmdGpu::ComputeProgram& cs) { cs.settings.lds_dwords = 1; }},
    };
    ComputePipeline* const first = cache->GetComputePipeline(base);
    ASSERT_NE(first, nullptr);
    std::vector<ComputePipeline*> seen{first};
    for (const Change& change : changes) {
        // Each change starts from a fresh copy of the base, so changes never add up and each
        // permutation differs from the base by one field.
        AmdGpu::ComputeProgram changed = base;
        change.apply(changed);
        // Guards the test itself: a change that leaves the runtime info equal would not touch the
        // memo key and would prove nothing.
        ASSERT_FALSE(SameRuntimeInfo(BuildComputeRuntimeInfoFrom(changed),
                                     BuildComputeRuntimeInfoFrom(base)))
            << change.what;
        ComputePipeline* const other = cache->GetComputePipeline(changed);
        ASSERT_NE(other, nullptr) << change.what;
        // Compared with all pipelines seen so far, not only the base, so two different changes
        // cannot end up sharing one permutation.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), other), 0) << change.what;
        seen.push_back(other);
        // The lookups alternate base, changed, base, changed. Each one differs from the lookup
        // before it, which is the case where a stale remembered hash would return the wrong
        // pipeline.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(cache->GetComputePipeline(base), first) << change.what;
            EXPECT_EQ(cache->GetComputePipeline(changed), other) << change.what;
        }
    }
    // Five changes and the base make six modules. A higher count would mean that one of the
    // repeated lookups translated again.
    EXPECT_EQ(cache->FindProgram(hash)->modules.size(), std::size(changes) + 1);
}

// A failed translation is remembered: the second lookup returns null as well, but logs nothing
// more. No program and no pipeline may be left behind, and shaders with other hashes have to be
// unaffected.
TEST_F(PipelineCacheTest, UntranslatableShaderIsSkippedOnceLoggedAndTheCacheGoesOn) {
    const auto bad = LoadShader(Code("cs_illegal"), 0xbad);
    const AmdGpu::ComputeProgram bad_cs = Dispatch(*bad, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache->GetComputePipeline(bad_cs), nullptr);
    EXPECT_EQ(cache->GetComputePipeline(bad_cs), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    const auto first = log.find("failed; its work is skipped");
    ASSERT_NE(first, std::string::npos) << log;
    // The search resumes one character after the first match, so it finds something only if the
    // message was logged twice.
    EXPECT_EQ(log.find("failed; its work is skipped", first + 1), std::string::npos) << log;
    EXPECT_EQ(cache->FindProgram(0xbad), nullptr);
    EXPECT_EQ(cache->NewPipelineCount(), 0u);

    // A good shader after it still gets its pipeline.
    const auto good = LoadShader(Code("cs_buffer"), 0x600d);
    GuestBlock data{64 * 4};
    for (u32 i = 0; i < 64; ++i) {
        data.As<float>()[i] = static_cast<float>(i);
    }
    // User data 4 stays zero here, so the 64 threads double elements 0 to 63, which is the whole
    // buffer.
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

// The module check sees every module before the driver does: the words it is given are a whole
// module, and one it refuses fails its shader with the check's reason, logged once, while a
// module it accepts goes on to the driver.
TEST_F(PipelineCacheTest, AModuleTheCheckRefusesFailsItsShaderWithTheReason) {
    // The check is handed over when a cache is constructed, so the fixture's cache has to be
    // replaced. Pending work is finished first because it could use the old cache's objects.
    scheduler->Finish();
    cache.reset();
    std::vector<std::vector<u32>> judged;
    // The check reads this flag by reference at each call. Flipping it later changes the verdict
    // without building another cache.
    bool refuse = true;
    PipelineCache::Options options = LocalOptions(false);
    options.module_check = [&](std::span<const u32> words) -> std::string {
        // Keeps a copy, because the span is only a view of words owned by the caller.
        judged.emplace_back(words.begin(), words.end());
        return refuse ? "refused by the test's judge" : "";
    };
    cache = std::make_unique<PipelineCache>(instance(), *scheduler, 16, std::move(options));
    const auto good = LoadShader(Code("cs_buffer"), 0x600e);
    GuestBlock data{64 * 4};
    AmdGpu::ComputeProgram cs = Dispatch(*good, 5);
    PutSharp(cs, 0,
             BufferSharp(data.Address(), 64 * 4, AmdGpu::DataFormat::Format32,
                         AmdGpu::NumberFormat::Float));
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache->GetComputePipeline(cs), nullptr);
    EXPECT_EQ(cache->GetComputePipeline(cs), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(judged.size(), 1u) << "a failed shader is not emitted again";
    // A SPIR-V module starts with its magic number. Finding it first shows that the check gets the
    // module from its very beginning.
    EXPECT_EQ(judged[0].at(0), 0x07230203u) << "the check gets the module's words";
    // The real validator accepts the same words, so the shader failed only because of the verdict
    // above, not because the module was bad.
    EXPECT_EQ(ValidatingModuleCheck()(judged[0]), "");
    const std::string line = "Shader 0x600e (cs) makes an invalid module: refused by the test's judge";
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    // Two lookups, one line: the refusal is remembered like any other failed translation.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    EXPECT_EQ(cache->NewPipelineCount(), 0u);

    // Accepted by the same judge, another permutation of the shader reaches the driver.
    refuse = false;
    // The refused permutation stays refused, so the width changes to 32 to force a new one. The
    // judge is then called a second time, which brings its count to two.
    cs.num_thread_x = {32, 0};
    EXPECT_NE(cache->GetComputePipeline(cs), nullptr);
    EXPECT_EQ(judged.size(), 2u);
}

// In deferred mode the lookup returns a pipeline object that may not be compiled yet. Callers have
// to test whether it is ready before they use its handle.
TEST_F(PipelineCacheTest, DeferredPipelinesAreCompiledByTheWorkers) {
    cache.reset();
    cache = std::make_unique<PipelineCache>(instance(), *scheduler, 16, LocalOptions(true));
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
    // Compiling here helps only while the pipeline is still queued. If a worker has already
    // started on it, waiting for the workers is what makes the checks below valid.
    cache->Compiler().WaitIdle();
    EXPECT_TRUE(pipeline->IsReady());
    EXPECT_NE(pipeline->Handle(), vk::Pipeline{});
}

// The buffer's descriptor is the second entry of a table that user data 0 and 1 point to: the
// shader's scalar load from the table is flattened, the walker copies the descriptor into the
// flat buffer, and the buffer is found and doubled through it.
TEST_F(PipelineCacheTest, DescriptorLoadedThroughAUserDataTableIsFlattened) {
    const u64 hash = 0x5127;
    const auto shader = LoadShader(Code("cs_srt_buffer"), hash);
    constexpr u32 Bytes = 96 * 4;
    GuestBlock data{Bytes};
    for (u32 i = 0; i < 96; ++i) {
        data.As<float>()[i] = static_cast<float>(i) * 0.75f;
    }
    // Room for two 16-byte descriptors. Only the second, at byte 16, is filled in.
    GuestBlock table{32};
    const AmdGpu::Buffer sharp = BufferSharp(data.Address(), Bytes, AmdGpu::DataFormat::Format32,
                                             AmdGpu::NumberFormat::Float);
    std::memcpy(table.data + sizeof(sharp), &sharp, sizeof(sharp));
    AmdGpu::ComputeProgram cs = Dispatch(*shader, 3);
    // The table's 64-bit address is split over two registers, low half first. Both are needed,
    // because a guest address need not fit in 32 bits.
    cs.user_data[0] = static_cast<u32>(table.Address());
    cs.user_data[1] = static_cast<u32>(table.Address() >> 32);
    // First element 20, so elements 20 to 83 are doubled and the 12 elements from 84 to 95 keep
    // their values.
    cs.user_data[2] = 20;

    ComputePipeline* pipeline = cache->GetComputePipeline(cs);
    ASSERT_NE(pipeline, nullptr);
    const Shader::Info& info = pipeline->GetStage(Shader::SwStage::Compute);
    EXPECT_NE(info.srt_info.walker_func, nullptr);
    // Sixteen dwords come before the loaded data, and the descriptor adds four more. It therefore
    // sits in dwords 16 to 19 of the flat buffer, where the comparison below looks for it.
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 20u);
    ASSERT_EQ(info.flattened_ud_buf.size(), 20u);
    EXPECT_EQ(std::memcmp(&info.flattened_ud_buf[16], &sharp, sizeof(sharp)), 0);
    // Run uploads the flat buffer as a special binding and matches the data block through the
    // descriptor found in it. A wrong copy would fail either there or in the values.
    Run(*pipeline, {&data}, {Bytes});
    for (u32 i = 0; i < 96; ++i) {
        const float value = static_cast<float>(i) * 0.75f;
        ASSERT_EQ(data.As<float>()[i], i >= 20 && i < 84 ? 2.0f * value : value) << i;
    }
}

// Memory the game was never given: no guest range holds it.
const u32 host_only_words[8] = {};

// Dispatches whose user data point the shader's descriptor table outside guest memory (never
// mapped, not canonical, the host's own memory) are skipped without reading it, and the process
// goes on: the same program runs the next dispatch whose table is guest memory, and a program
// first met through such a table fails its translation alone.
TEST_F(PipelineCacheTest, DispatchesThroughATableOutsideGuestMemoryAreSkipped) {
    const auto shader = LoadShader(Code("cs_srt_buffer"), 0x5128);
    constexpr u32 Bytes = 96 * 4;
    GuestBlock data{Bytes};
    for (u32 i = 0; i < 96; ++i) {
        data.As<float>()[i] = static_cast<float>(i);
    }
    GuestBlock table{32};
    const AmdGpu::Buffer sharp = BufferSharp(data.Address(), Bytes, AmdGpu::DataFormat::Format32,
                                             AmdGpu::NumberFormat::Float);
    std::memcpy(table.data + sizeof(sharp), &sharp, sizeof(sharp));
    AmdGpu::ComputeProgram cs = Dispatch(*shader, 3);
    // Replaces the table address in the shared register state, low half first. The rest of the
    // state stays, so the program and its permutation are the same for each address.
    const auto point_at = [&](u64 address) {
        cs.user_data[0] = static_cast<u32>(address);
        cs.user_data[1] = static_cast<u32>(address >> 32);
    };
    cs.user_data[2] = 0;
    // Runs the dispatch over the same data without resetting it, so the results build up: after
    // one, two and three runs the first 64 elements are 2, 4 and 8 times their start value.
    // Elements 64 to 95 are outside the group and never change.
    const auto run_good = [&](float factor) {
        point_at(table.Address());
        ComputePipeline* pipeline = cache->GetComputePipeline(cs);
        ASSERT_NE(pipeline, nullptr);
        cache->CompileNowIfQueued(pipeline);
        cache->Compiler().WaitIdle();
        Run(*pipeline, {&data}, {Bytes});
        for (u32 i = 0; i < 96; ++i) {
            ASSERT_EQ(data.As<float>()[i], static_cast<float>(i) * (i < 64 ? factor : 1.0f))
                << i;
        }
    };
    run_good(2.0f);

    // In order: a low address that is never mapped, an address with bit 47 set but not the bits
    // above it, which x86-64 does not accept as canonical, and an address that is valid for this
    // process but belongs to no guest range. The last one shows that being readable is not enough.
    const u64 outside[] = {0x10000, 0x800000000000ULL,
                           reinterpret_cast<u64>(host_only_words)};
    for (const u64 address : outside) {
        point_at(address);
        EXPECT_EQ(cache->GetComputePipeline(cs), nullptr) << std::hex << address;
    }
    // A factor of four means that exactly one more dispatch took effect since the first run. The
    // skipped ones neither changed the data nor marked the program as failed.
    run_good(4.0f);

    // The same code under another hash is a separate program. Its first translation meets the bad
    // table, unlike the program above, which had already been translated.
    const auto first_seen_outside = LoadShader(Code("cs_srt_buffer"), 0x5129);
    AmdGpu::ComputeProgram bad = Dispatch(*first_seen_outside, 3);
    // Only the low half is set. The high half is still zero, so the table address is 0x10000.
    bad.user_data[0] = 0x10000;
    EXPECT_EQ(cache->GetComputePipeline(bad), nullptr);
    // The earlier program still works, so the failure stays with the hash that caused it.
    run_good(8.0f);
}

// Whether a pipeline without a fragment shader takes the clip-distance discard shader is read
// from the stages its key names, so a pipeline loaded from its records decides as it did when new.
// Every module compilation is counted with its time, and looks for a patch file named after the
// module in the shader folder's "patch" folder, which it makes when missing. A patch that is
// there is read but the module is still the emitted one: garbage words in it change nothing.
TEST_F(PipelineCacheTest, CompilesAreCountedAndLookForTheirPatch) {
    const KelTest::TitleFolder title{"kel_patch_"};
    const std::filesystem::path shaders = title.root / "shaders";
    // The fixture built its cache before this point. The folder checks below pass all the same, so
    // the path is looked up when a shader is compiled, not when the cache is made.
    Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, shaders);
    const std::filesystem::path patch = shaders / "patch";
    // The folder must not exist yet, otherwise finding it later would not show that the compile
    // made it.
    ASSERT_FALSE(std::filesystem::exists(patch));

    const u64 hash = 0xfefebf9f;
    const std::vector<u32> garbage(64, 0xDEADBEEF);
    // The counters are running totals, and compiles from elsewhere may already be in them. The
    // test therefore notes where they stand and checks only the increase.
    const u64 compiles = Common::Perf::Total(Common::Perf::Counter::ShaderCompiles);
    const u64 compile_ns = Common::Perf::Total(Common::Perf::Counter::ShaderCompileNs);
    const auto shader = LoadShader(Code("cs_buffer"), hash);
    GuestBlock data{512};
    AmdGpu::ComputeProgram cs = Dispatch(*shader, 5);
    PutSharp(cs, 0,
             BufferSharp(data.Address(), 512, AmdGpu::DataFormat::Format32,
                         AmdGpu::NumberFormat::Float));
    ASSERT_NE(cache->GetComputePipeline(cs), nullptr);
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::ShaderCompiles), compiles + 1);
    EXPECT_GT(Common::Perf::Total(Common::Perf::Counter::ShaderCompileNs), compile_ns);
    EXPECT_TRUE(std::filesystem::is_directory(patch));

    // A patch in place for the next shader: read, not used.
    const u64 patched = 0xfefebfa0;
    // The name is the stage, the hash padded to sixteen hex digits and the permutation. The stream
    // is a temporary that closes at the end of the statement, so the file is complete before the
    // lookup reads it.
    std::ofstream(patch / "cs_0x00000000fefebfa0_0.spv", std::ios::binary)
        .write(reinterpret_cast<const char*>(garbage.data()), garbage.size() * 4);
    const auto second = LoadShader(Code("cs_buffer"), patched);
    AmdGpu::ComputeProgram cs2 = Dispatch(*second, 5);
    PutSharp(cs2, 0,
             BufferSharp(data.Address(), 512, AmdGpu::DataFormat::Format32,
                         AmdGpu::NumberFormat::Float));
    for (u32 i = 0; i < 128; ++i) {
        data.As<float>()[i] = static_cast<float>(i);
    }
    cs2.user_data[4] = 0;
    ComputePipeline* pipeline = cache->GetComputePipeline(cs2);
    ASSERT_NE(pipeline, nullptr);
    Run(*pipeline, {&data}, {512});
    for (u32 i = 0; i < 64; ++i) {
        // Doubled values show that the emitted module ran. The 64 garbage words are not a valid
        // module, so they could not have given this result.
        ASSERT_EQ(data.As<float>()[i], 2.0f * static_cast<float>(i)) << i;
    }
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::ShaderCompiles), compiles + 2);

    // The file's whole words, by stage, hash and permutation; nothing for a missing file.
    const auto write = [&](const char* name, size_t bytes) {
        // As above, the temporary stream closes before the statement ends, so each file can be
        // read straight away.
        std::ofstream(patch / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(garbage.data()),
                   static_cast<std::streamsize>(bytes));
    };
    // Ten bytes are two whole words and two bytes left over. The reader returns the two words and
    // drops the remainder.
    write("vs_0x0000000000001234_2.spv", 10);
    write("fs_0x0000000000001234_0.txt", 3);
    const auto words = PipelineCache::GetShaderPatch(0x1234, Shader::HwStage::Vertex, 2, "spv");
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(*words, std::vector<u32>(2, 0xDEADBEEF));
    const auto short_file =
        PipelineCache::GetShaderPatch(0x1234, Shader::HwStage::Fragment, 0, "txt");
    ASSERT_TRUE(short_file.has_value());
    // Three bytes hold no whole word. The result is present but empty, which is different from the
    // absent result for a missing file.
    EXPECT_TRUE(short_file->empty());
    // One wrong part of the name is enough to find nothing: here the permutation is 1 instead of
    // 2, and below the stage is compute instead of vertex.
    EXPECT_FALSE(PipelineCache::GetShaderPatch(0x1234, Shader::HwStage::Vertex, 1, "spv"));
    EXPECT_FALSE(PipelineCache::GetShaderPatch(0x1234, Shader::HwStage::Compute, 2, "spv"));
}

// Checks the choice made for pipelines without a fragment shader: whether the substitute stage has
// to discard by clip distance. It needs no device, since the answer is computed from a profile,
// the stage hashes and the runtime infos.
TEST(AbsentFragmentTest, TheDiscardShaderFollowsTheStagesClipDistances) {
    using Shader::HwStage;
    using Shader::Output;
    using Shader::SwStage;
    // One combination of stages and outputs with the expected answer. The profile flag comes
    // first: when the device needs no emulation, the answer is no whatever the stages write.
    struct Case {
        const char* name;
        bool needs_emulation;
        bool tessellation;
        bool geometry;
        u32 user_clip_planes;
        Output output; // the last slot of the last-but-one stage's first output group
        bool expected;
    };
    // A cull distance or a point size alone must not turn the discard shader on. A written clip
    // distance counts for a plain vertex stage and for geometry without tessellation, but not on
    // its own once tessellation is involved, where user clip planes still count.
    const Case cases[] = {
        {"device clips itself", false, false, false, 0x3, Output::ClipDist0, false},
        {"user clip planes", true, false, false, 0x1, Output::None, true},
        {"written clip distance", true, false, false, 0, Output::ClipDist7, true},
        {"cull distance only", true, false, false, 0, Output::CullDist0, false},
        {"nothing clipped", true, false, false, 0, Output::PointSize, false},
        {"tessellated clip distance", true, true, false, 0, Output::ClipDist7, false},
        {"tessellated with user planes", true, true, false, 0x2, Output::None, true},
        {"geometry clip distance", true, false, true, 0, Output::ClipDist0, true},
        {"geometry ignores user planes", true, false, true, 0x1, Output::None, false},
        {"tessellated geometry", true, true, true, 0, Output::ClipDist7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shader::Profile profile{};
        profile.needs_clip_distance_emulation = c.needs_emulation;
        GraphicsPipelineKey key;
        std::array<Shader::RuntimeInfo, 6> stages{};
        // Adds a stage to the case: gives it a hash in the key and stores its runtime info in the
        // slot of the same index. It returns a reference into the array, so later writes reach the
        // function under test. Outputs have to be set after this call, because it replaces the
        // whole entry.
        const auto stage = [&](SwStage sw, HwStage hw) -> Shader::RuntimeInfo& {
            key.stage_hashes[static_cast<u32>(sw)] = 0x100 + static_cast<u32>(sw);
            return stages[static_cast<u32>(sw)] = Shader::RuntimeInfo{hw, sw};
        };
        Shader::RuntimeInfo* last_vertex = nullptr;
        if (c.tessellation) {
            stage(SwStage::TessellationControl, HwStage::Hull);
            stage(SwStage::Vertex, HwStage::Local);
            // With tessellation the evaluation stage is the last one before rasterisation, or
            // before geometry. It runs as the hardware vertex stage unless geometry follows, in
            // which case it runs as export.
            last_vertex = &stage(SwStage::TessellationEval,
                                 c.geometry ? HwStage::Export : HwStage::Vertex);
        } else {
            last_vertex = &stage(SwStage::Vertex, c.geometry ? HwStage::Export : HwStage::Vertex);
        }
        if (c.geometry) {
            Shader::RuntimeInfo& gs = stage(SwStage::Geometry, HwStage::Geometry);
            // With geometry present, the output goes on the geometry stage and not on the stage
            // that feeds it.
            gs.hw.gs.outputs[0][3] = c.output;
        } else {
            last_vertex->hw.vs.outputs[0][3] = c.output;
            last_vertex->hw.vs.user_clip_plane_mask = c.user_clip_planes;
        }
        // The key's hashes are passed along with the runtime infos, so the stages that exist are
        // told apart from the array entries no case filled.
        const Shader::RuntimeInfo fragment = AbsentFragmentRuntimeInfo(profile, key.stage_hashes, stages);
        EXPECT_EQ(fragment.hw_stage, HwStage::Fragment);
        EXPECT_EQ(fragment.hw.fs.clip_distance_emulation, c.expected);
    }
}

// Fixes the form of shader names: stage prefix, sixteen hex digits of the hash, and the
// permutation only when one is given. Patch files are named the same way, so a change here would
// stop existing patches from being found.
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
    // The payload is the standard 32-byte Vulkan cache header followed by filler in place of the
    // driver's data. With the default of 64 extra bytes it is 96 bytes long.
    std::vector<u8> payload(32 + extra, 0xAB);
    // The Vulkan header in order: its own length, its version, the vendor and the device. The
    // 16-byte cache UUID follows at byte 16 and completes the 32 bytes.
    const u32 header[4] = {32, 1, vendor, device};
    std::memcpy(payload.data(), header, sizeof(header));
    std::memcpy(payload.data() + 16, uuid.data(), 16);
    // A 64-bit FNV-1a hash over the whole payload: each byte is XORed in first and then
    // multiplied. Swapping the two steps gives another hash, and the file would be refused.
    u64 hash = 0xcbf29ce484222325ULL;
    for (const u8 byte : payload) {
        hash = (hash ^ byte) * 0x100000001b3ULL;
    }
    // The file's own header takes 24 bytes: magic and version at 0, the payload size at 8 and the
    // hash at 16. The default file is therefore 120 bytes with its payload at byte 24.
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
    // Declared before the caches below, so it is destroyed after them.
    Scheduler scheduler{instance()};
    // The process id keeps test processes that run at the same time from sharing one file.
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
        // The inner scope destroys the cache while stderr is still captured, so the lines printed
        // at shutdown are in the log too.
        PipelineCache cache{instance(), scheduler, 16,
                            PipelineCache::Options{.deferred = false, .driver_cache_path = path,
                                                   .persistent = false, .shader_precompile = {},
                                                   .game_dir = {}, .spec_workers = {},
                                                   .formatless_images = {},
                                                   .module_check = ValidatingModuleCheck()}};
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Vulkan driver cache: 0 bytes accepted for this device"),
              std::string::npos)
        << log;
    // The cache saves its data to this path when it is destroyed, so the file is no longer the
    // junk written above. It has to go before the case without a file can start.
    std::filesystem::remove(path);
    // No file at all: no line about accepting it; the cache is saved at shutdown.
    testing::internal::CaptureStderr();
    {
        PipelineCache cache{instance(), scheduler, 16,
                            PipelineCache::Options{.deferred = false, .driver_cache_path = path,
                                                   .persistent = false, .shader_precompile = {},
                                                   .game_dir = {}, .spec_workers = {},
                                                   .formatless_images = {},
                                                   .module_check = ValidatingModuleCheck()}};
    }
    const std::string without_file = testing::internal::GetCapturedStderr();
    EXPECT_EQ(without_file.find("bytes accepted"), std::string::npos) << without_file;
    // The save line comes from the destructor, which shows that a missing file at the start does
    // not stop the cache from writing one at the end.
    EXPECT_NE(without_file.find("Vulkan driver cache saved: "), std::string::npos)
        << without_file;
    std::filesystem::remove(path);
}

TEST(DriverCacheTest, OnlyAnIntactFileOfThisDeviceIsAccepted) {
    const std::array<u8, 16> uuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::vector<u8> good = CacheFile(0x10de, 0x1234, uuid);
    const auto accepted = AcceptDriverCache(good, 0x10de, 0x1234, uuid);
    EXPECT_EQ(accepted.size(), good.size() - 24);
    // The accepted data is a view into the file's bytes just past the 24-byte header, not a copy.
    // The file's buffer has to stay alive as long as the view is used.
    EXPECT_EQ(accepted.data(), good.data() + 24);

    // A single byte to overwrite in an otherwise intact file, with the name of the part it
    // damages.
    struct Damage {
        const char* what;
        size_t offset;
        u8 value;
    };
    // Each value differs from the byte it replaces, for example version 1 becomes 2 and the size's
    // low byte 96 becomes 0. Byte 60 is payload byte 36, past the 32-byte driver header, so only
    // the checksum can notice it.
    const Damage damages[] = {
        {"magic", 0, 'X'},        {"version", 4, 2},          {"size field", 8, 0},
        {"checksum", 16, 0},      {"payload byte", 60, 0},
    };
    for (const Damage& d : damages) {
        std::vector<u8> file = good;
        file[d.offset] = d.value;
        EXPECT_TRUE(AcceptDriverCache(file, 0x10de, 0x1234, uuid).empty()) << d.what;
    }
    // The file is intact in this check and the two below; only the expected identity differs. It
    // must match in vendor, device and all 16 UUID bytes, of which the last check changes just
    // one.
    EXPECT_TRUE(AcceptDriverCache(good, 0x1002, 0x1234, uuid).empty()) << "vendor";
    EXPECT_TRUE(AcceptDriverCache(good, 0x10de, 0x9999, uuid).empty()) << "device";
    std::array<u8, 16> other = uuid;
    other[15] = 0;
    EXPECT_TRUE(AcceptDriverCache(good, 0x10de, 0x1234, other).empty()) << "uuid";
    // The two headers need 24 + 32 = 56 bytes, so 55 is the longest file that is too short to hold
    // them.
    const std::vector<u8> short_file(good.begin(), good.begin() + 55);
    EXPECT_TRUE(AcceptDriverCache(short_file, 0x10de, 0x1234, uuid).empty()) << "55 bytes";
    // A payload header that claims more than the payload holds (checksum kept right).
    std::vector<u8> overlong = CacheFile(0x10de, 0x1234, uuid, 0);
    // With no extra data the payload is exactly 32 bytes, and its length field now claims 33. The
    // hash is computed again below, so only the check of that length can refuse the file.
    overlong[24] = 33;
    u64 hash = 0xcbf29ce484222325ULL;
    for (size_t i = 24; i < overlong.size(); ++i) {
        hash = (hash ^ overlong[i]) * 0x100000001b3ULL;
    }
    std::memcpy(overlong.data() + 16, &hash, 8);
    EXPECT_TRUE(AcceptDriverCache(overlong, 0x10de, 0x1234, uuid).empty()) << "header length";
}


// Where a test pack holds its shader's code.
constexpr size_t PackCodeAt = 0x100;

// A game pack holding `code` at PackCodeAt, followed by its guest copy's trailer marked as a
// compute shader (type 4), and the dispatch description without which a compute shader is not
// indexed; written whole to `path` through `scratch`.
void WriteComputePack(const std::filesystem::path& path, const std::vector<u32>& code,
                      const u8* guest_copy, const AmdGpu::ComputeProgram& cs,
                      const std::filesystem::path& scratch) {
    // The pack is 4 KiB of zeros with the code at 0x100 and the dispatch description at 0x800.
    // Code and trailer together have to fit in the 0x700 bytes between them, or the description
    // would overwrite their end.
    std::vector<u8> pack(0x1000, 0);
    const u32 magic = 0x5041434B;
    std::memcpy(pack.data(), &magic, 4);
    std::memcpy(pack.data() + PackCodeAt, code.data(), code.size() * 4);
    // The trailer lies directly behind the code in the guest copy, so the code passed in has to be
    // the same words that were loaded there. It is copied because it carries the hash the shader
    // is looked up by.
    AmdGpu::BinaryInfo header{};
    std::memcpy(&header, guest_copy + code.size() * 4, sizeof(header));
    header.type = 4; // compute
    std::memcpy(pack.data() + PackCodeAt + code.size() * 4, &header, sizeof(header));
    u32 words[2];
    std::memcpy(words, &cs.settings, sizeof(words));
    const u64 code_offset = PackCodeAt;
    // Two dwords of settings followed by the group size. The 64, 1, 1 repeats what Dispatch sets,
    // so a change there has to be made here too.
    const u32 description[5] = {words[0], words[1], 64, 1, 1};
    std::memcpy(pack.data() + 0x800, &code_offset, 8);
    std::memcpy(pack.data() + 0x808, description, sizeof(description));
    std::filesystem::create_directories(path.parent_path());
    // A failure leaves only this helper, which is why its callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(Common::FS::ReplaceFile(path, pack, scratch).Ok());
}

// A user folder of its own for the title "CUSA00001", with the cache root inside it.
class PersistenceTest : public PipelineCacheTest {
protected:
    void SetUp() override {
        // Calls the device fixture directly and skips the parent's setup, which would build a
        // cache. Here each run builds its own, so a test can prepare the folder first.
        SchedTest::SetUp();
        scheduler = std::make_unique<Scheduler>(instance());
    }
    void TearDown() override {
        scheduler->Finish();
        // The cache goes before the store is closed, so anything it still writes on the way out
        // has a store to go to. Closing again after Run has already done so also covers a test
        // that ended early.
        cache.reset();
        Storage::DataBase::Instance().Close();
        Storage::DataBase::Instance().FinishPreload();
        scheduler.reset();
        SchedTest::TearDown();
    }

    // A dispatch of the buffer shader under this hash over a 512-byte guest buffer.
    AmdGpu::ComputeProgram BufferDispatch(u64 hash) {
        // The loaded shader is kept in the fixture, so its guest memory stays valid over several
        // runs. Another call replaces it, and register states made for the earlier shader then
        // point to memory that is gone.
        shader = LoadShader(Code("cs_buffer"), hash);
        AmdGpu::ComputeProgram cs = Dispatch(*shader, 5);
        PutSharp(cs, 0,
                 BufferSharp(data.Address(), 512, AmdGpu::DataFormat::Format32,
                             AmdGpu::NumberFormat::Float));
        return cs;
    }

    // One run: a cache over the folder, then the store closed as at shutdown. Returns the log.
    // `formatless` stands for the device's formatless storage-image access when given.
    std::string Run(const std::function<void()>& body,
                    std::optional<PipelineCache::Options::FormatlessImages> formatless = {}) {
        // Capturing starts before the cache is built and ends after the store is closed, so the
        // log covers start-up and shutdown as well as the body. A body that captures stderr itself
        // has to end this capture first and start a new one before it returns. This Run hides the
        // parent's function of the same name.
        testing::internal::CaptureStderr();
        PipelineCache::Options options = LocalOptions(false);
        // Clears the explicit no from LocalOptions, which leaves the choice to the cache. These
        // tests then find its records in the title folder.
        options.persistent.reset();
        options.formatless_images = formatless;
        cache = std::make_unique<PipelineCache>(instance(), *scheduler, 16, options);
        body();
        scheduler->Finish();
        cache.reset();
        // Closing comes after the cache is gone. Once Run returns, the files can be read or
        // damaged as if the process had ended.
        Storage::DataBase::Instance().Close();
        return testing::internal::GetCapturedStderr();
    }

    // A snapshot of the title folder, from file name to contents. Comparing two snapshots shows
    // added, removed and changed files at once.
    std::map<std::string, std::vector<u8>> Folder() const {
        std::map<std::string, std::vector<u8>> files;
        for (const auto& entry : std::filesystem::directory_iterator{folder}) {
            Common::FS::ReadWholeFile(entry.path(), files[entry.path().filename().string()]);
        }
        return files;
    }

    // Made with the fixture object, so the folder is in place before SetUp runs. The two
    // references below point into it, so it has to be declared before them.
    KelTest::TitleFolder title{"kel_persist_"};
    const std::filesystem::path& root = title.root;
    const std::filesystem::path& folder = title.folder;
    std::unique_ptr<GuestBlock> shader;
    GuestBlock data{512};
};

// The recipe path through the index: a shader the game compiled is found in the game folder's
// pack through the default index, rebuilt from the pack with descriptors fabricated from its
// recorded specialisation, and gives the very SPIR-V the game path stored.
TEST_F(PersistenceTest, ARecipeStageRebuiltFromThePackIsTheGamePathsModule) {
    const u64 hash = 0xa07c0e1;
    const std::vector<u32> body = Code("cs_buffer");
    // The total length in 8-byte units, rounded up, minus one; the 8 bytes added are the two words
    // in front of the body. A body of 11 words is 44 bytes: (44 + 15) / 8 - 1 = 6, so the code
    // becomes 2 * 7 = 14 words, made of 2 in front, 11 of body and 1 of padding.
    const u32 k = static_cast<u32>((body.size() * 4 + 8 + 7) / 8 - 1);
    std::vector<u32> code{0xBEEB03FF, k};
    code.insert(code.end(), body.begin(), body.end());
    code.resize(2 * (k + 1), 0);
    shader = LoadShader(code, hash);
    AmdGpu::ComputeProgram cs = Dispatch(*shader, 5);
    PutSharp(cs, 0,
             BufferSharp(data.Address(), 512, AmdGpu::DataFormat::Format32,
                         AmdGpu::NumberFormat::Float));

    const std::filesystem::path game = root / "game";
    ASSERT_NO_FATAL_FAILURE(
        WriteComputePack(game / "sub" / "cs.xpps", code, shader->data, cs, root / "t"));

    // Lives outside the body because the program it is made from dies with the cache at the end of
    // the run.
    std::optional<std::vector<u32>> regenerated;
    const std::string log = Run([&] {
        ASSERT_NE(cache->GetComputePipeline(cs), nullptr);
        const Program* program = cache->FindProgram(hash);
        ASSERT_NE(program, nullptr);
        // Takes only the recorded info and specialisation, not the live register state. The empty
        // argument leaves the index at its default, which is built from the game folder on this
        // first use.
        regenerated = RegenerateRecipeSpirv(cache->GetProfile(), program->info,
                                            program->modules[0].spec, {}, game.c_str());
    });
    EXPECT_NE(log.find("AOT_INDEX built=1 "), std::string::npos) << log;
    ASSERT_TRUE(regenerated.has_value()) << log;
    std::vector<u8> stored;
    // The stored module is read after Run returns, when the cache and the store are closed and the
    // file is complete.
    ASSERT_TRUE(Common::FS::ReadWholeFile(folder / fmt::format("{:#018x}_0.spv", hash), stored));
    ASSERT_EQ(stored.size(), regenerated->size() * 4);
    // Equality to the byte is the point: a stage rebuilt ahead of time can stand in for the one
    // the game path made only if both give the same words.
    EXPECT_EQ(std::memcmp(stored.data(), regenerated->data(), stored.size()), 0);
}

// Starts twice over one folder. The cold run has to leave the pipeline's records behind, and the
// warm run has to load them before the first lookup, compile nothing and leave the folder's files
// byte for byte the same.
TEST_F(PersistenceTest, AWarmStartCompilesNothingThatIsCachedAndWritesNothing) {
    const u64 hash = 0x5eed;
    const AmdGpu::ComputeProgram cs = BufferDispatch(hash);
    const auto lookup = [&] {
        ComputePipeline* pipeline = cache->GetComputePipeline(cs);
        ASSERT_NE(pipeline, nullptr);
        EXPECT_TRUE(pipeline->IsReady());
    };

    const std::string cold = Run([&] {
        lookup();
        EXPECT_EQ(cache->NewPipelineCount(), 1u);
    });
    EXPECT_NE(cold.find("Compiling compute pipeline"), std::string::npos) << cold;
    const auto stored = Folder();
    EXPECT_TRUE(stored.contains("profile.bin"));
    // The key and metadata records are named after the pipeline key, which is the hash combined
    // with the permutation. The module is named after the plain program hash with the permutation
    // as a suffix. The format pads to 18 characters, the 0x included.
    EXPECT_TRUE(stored.contains(fmt::format("c_{:#018x}.key", HashCombine(hash, 0))));
    EXPECT_TRUE(stored.contains(fmt::format("{:#018x}.meta", HashCombine(hash, 0))));
    EXPECT_TRUE(stored.contains(fmt::format("{:#018x}_0.spv", hash)));
    // The driver's own cache lies in a folder beside the title folder, so the snapshot does not
    // cover it and it may differ between runs.
    EXPECT_TRUE(std::filesystem::exists(root / "gpu-14" / "CUSA00001.vkcache"));

    const std::string warm = Run([&] {
        // The count is read before any lookup, so the pipeline was loaded while the cache was
        // being constructed.
        EXPECT_EQ(cache->PreloadedPipelineCount(), 1u);
        lookup();
        lookup();
        EXPECT_EQ(cache->NewPipelineCount(), 0u);
    });
    EXPECT_NE(warm.find("Preloaded 1 pipelines"), std::string::npos) << warm;
    EXPECT_NE(warm.find("Vulkan driver cache: "), std::string::npos) << warm;
    EXPECT_EQ(warm.find("Compiling"), std::string::npos) << warm;
    EXPECT_EQ(warm.find("stale"), std::string::npos) << warm;
    EXPECT_EQ(Folder(), stored) << "the warm run rewrote the cache folder";
}

TEST_F(PersistenceTest, DamagedOrForeignCachesAreSetAsideOrRebuilt) {
    const AmdGpu::ComputeProgram cs = BufferDispatch(0xda7a);
    const auto build = [&] { ASSERT_NE(cache->GetComputePipeline(cs), nullptr); };
    Run(build);
    const std::string spv = fmt::format("{:#018x}_0.spv", u64{0xda7a});

    // A module cut short by a crash: refused before the driver sees it, rebuilt on lookup.
    std::filesystem::resize_file(folder / spv, std::filesystem::file_size(folder / spv) - 2);
    // The damaged module makes its pipeline stale, so nothing is preloaded. The lookup then counts
    // as a new pipeline and writes the module again.
    std::string log = Run([&] {
        EXPECT_EQ(cache->PreloadedPipelineCount(), 0u);
        build();
        EXPECT_EQ(cache->NewPipelineCount(), 1u);
    });
    EXPECT_NE(log.find("1 stale pipelines were found"), std::string::npos) << log;
    EXPECT_EQ(std::filesystem::file_size(folder / spv) % 4, 0u) << "the module was rewritten";
    // A third start loads the rebuilt records, so the repair lasted and did not only work in
    // memory.
    Run([&] { EXPECT_EQ(cache->PreloadedPipelineCount(), 1u); });

    // Truncated key and metadata records count as stale; nothing ends the process.
    const std::string meta = fmt::format("{:#018x}.meta", HashCombine(0xda7a, 0));
    std::filesystem::resize_file(folder / meta, 100);
    {
        // The braces close the stream before the next run looks at the folder. The ten characters
        // are a key record far too short to use.
        std::ofstream{folder / "c_short.key", std::ios::binary} << "0123456789";
    }
    log = Run([&] { EXPECT_EQ(cache->PreloadedPipelineCount(), 0u); });
    // One stale pipeline is the real key whose metadata was cut to 100 bytes; the other is the
    // short key file.
    EXPECT_NE(log.find("2 stale pipelines were found"), std::string::npos) << log;

    // Another device's profile: the folder is moved aside and started afresh.
    std::vector<u8> profile_bytes;
    ASSERT_TRUE(Common::FS::ReadWholeFile(folder / "profile.bin", profile_bytes));
    // Flipping one bit always gives a different byte, whatever the profile held there.
    profile_bytes[0] ^= 1;
    ASSERT_TRUE(Common::FS::ReplaceFile(folder / "profile.bin", profile_bytes,
                                        root / "profile.tmp")
                    .Ok());
    log = Run([&] { EXPECT_EQ(cache->PreloadedPipelineCount(), 0u); });
    EXPECT_NE(log.find("Pipeline cache isn't compatible with current system"), std::string::npos)
        << log;
    // The old records are kept under a new folder name rather than deleted, so the module from the
    // earlier runs can still be found there.
    EXPECT_TRUE(std::filesystem::exists(folder.native() + ".incompatible/" + spv));
    EXPECT_EQ(Folder().size(), 1u) << "only the new profile";

    // A profile of the wrong size: the same.
    ASSERT_TRUE(Common::FS::ReplaceFile(folder / "profile.bin", std::vector<u8>(63, 0),
                                        root / "profile.tmp")
                    .Ok());
    log = Run([] {});
    EXPECT_NE(log.find(fmt::format("unexpected size (63 != {})", sizeof(Shader::Profile))),
              std::string::npos)
        << log;
}

// A module stored on a device that reads storage images without a declared format may declare
// that; the stored profile does not record it, so a device without it refuses the module itself
// and translates the stage again instead of handing the driver an invalid module. Each
// capability is checked on its own, whatever the test device offers.
TEST_F(PersistenceTest, AStoredModuleNeedingFormatlessImagesIsRebuiltOnADeviceWithout) {
    using Formatless = PipelineCache::Options::FormatlessImages;
    constexpr u32 ReadWithoutFormat = 55, WriteWithoutFormat = 56;
    struct Case {
        u32 capability;
        Formatless without;
    };
    // Each device offers one of the two capabilities and lacks the one its module declares. The
    // first value is reading and the second writing, so a check that mixed them up would accept
    // the module.
    const Case cases[] = {
        {ReadWithoutFormat, {false, true}},
        {WriteWithoutFormat, {true, false}},
    };
    u64 hash = 0xf0f1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capability);
        // Each case gets its own hash, 0xf0f2 and then 0xf0f3, so the second case does not reuse
        // the first one's records.
        const AmdGpu::ComputeProgram cs = BufferDispatch(++hash);
        const auto build = [&] { ASSERT_NE(cache->GetComputePipeline(cs), nullptr); };
        Run(build, Formatless{true, true});
        const std::filesystem::path spv = folder / fmt::format("{:#018x}_0.spv", hash);
        std::vector<u8> bytes;
        ASSERT_TRUE(Common::FS::ReadWholeFile(spv, bytes));
        // One SPIR-V capability instruction: the high half of the first word is its length of two
        // words, the low half is opcode 17, and the second word is the capability.
        const std::array<u32, 2> capability{(2u << 16) | 17u, c.capability};
        // A SPIR-V header is five words, or 20 bytes, and capability instructions come first after
        // it. Inserting there keeps the module well formed, so it is refused for what it declares
        // and not for its layout.
        bytes.insert(bytes.begin() + 20, reinterpret_cast<const u8*>(capability.data()),
                     reinterpret_cast<const u8*>(capability.data()) + 8);
        ASSERT_TRUE(Common::FS::ReplaceFile(spv, bytes, root / "spv.tmp").Ok());

        // The modules of the earlier cases declare neither and stay.
        const u32 earlier = static_cast<u32>(&c - cases);
        const std::string log = Run(
            [&] {
                EXPECT_EQ(cache->PreloadedPipelineCount(), earlier);
                build();
                EXPECT_EQ(cache->NewPipelineCount(), 1u);
            },
            c.without);
        EXPECT_NE(log.find("1 stale pipelines were found"), std::string::npos) << log;
        std::vector<u8> rebuilt;
        ASSERT_TRUE(Common::FS::ReadWholeFile(spv, rebuilt));
        // The edited file declared the capability and the new one does not, so equal bytes would
        // mean that the old module was left in place.
        EXPECT_NE(rebuilt, bytes) << "the module was translated again and stored";
        // A further start on the lesser device loads the rebuilt module along with the earlier
        // ones.
        Run([&] { EXPECT_EQ(cache->PreloadedPipelineCount(), earlier + 1); }, c.without);
    }
}

// Follows a checkpoint through failure, success and nothing to do, then through shutdown and the
// next start. The file on disk has to be a whole, acceptable cache at each point where it exists.
TEST_F(PersistenceTest, DriverCacheCheckpointsReplaceTheFileWhole) {
    const AmdGpu::ComputeProgram cs = BufferDispatch(0xc4ec);
    const std::filesystem::path file = root / "gpu-14" / "CUSA00001.vkcache";
    const vk::PhysicalDeviceProperties props = instance().GetPhysicalDevice().getProperties();
    std::array<u8, 16> uuid{};
    std::memcpy(uuid.data(), props.pipelineCacheUUID.data(), 16);

    Run([&] {
        ASSERT_NE(cache->GetComputePipeline(cs), nullptr);
        // The rename cannot replace a folder: nothing is replaced and the pending file goes.
        std::filesystem::create_directories(file / "in_the_way");
        // Run already has a capture open, so it is ended here before the first one of this test
        // begins.
        testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Storage::CheckpointDriverCache());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("PIPELINE_CHECKPOINT ok=0"), std::string::npos) << log;
        // Takes the obstacle away so that the next attempt can put its file in place.
        std::filesystem::remove_all(file);

        testing::internal::CaptureStderr();
        EXPECT_TRUE(Storage::CheckpointDriverCache()) << "a failed write is tried again";
        log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("PIPELINE_CHECKPOINT ok=1 bytes="), std::string::npos) << log;
        std::vector<u8> bytes;
        ASSERT_TRUE(Common::FS::ReadWholeFile(file, bytes));
        // The file passes the same check a later start makes: intact and made by this device and
        // driver.
        EXPECT_FALSE(AcceptDriverCache(bytes, props.vendorID, props.deviceID, uuid).empty());

        testing::internal::CaptureStderr();
        // Having nothing new to write counts as success, so the call returns true but logs
        // nothing.
        EXPECT_TRUE(Storage::CheckpointDriverCache());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "unchanged data is not written";
        // Neither the failed attempt nor the successful one may leave its pending file beside the
        // real one.
        for (const auto& entry : std::filesystem::directory_iterator{root / "gpu-14"}) {
            EXPECT_EQ(entry.path().native().find(".pending-"), std::string::npos);
        }
        // Run ends a capture when the body returns, so one has to be open again by then.
        testing::internal::CaptureStderr();
    });
    EXPECT_FALSE(Storage::CheckpointDriverCache()) << "no pipeline cache is alive";
    // Saved at shutdown once, then accepted in full at the next start.
    std::vector<u8> bytes;
    ASSERT_TRUE(Common::FS::ReadWholeFile(file, bytes));
    const std::string log = Run([] {});
    // The log counts only the driver's data, so the 24 bytes of the file's own header are taken
    // off its size.
    EXPECT_NE(log.find(fmt::format("Vulkan driver cache: {} bytes accepted", bytes.size() - 24)),
              std::string::npos)
        << log;
}


// A game folder with one pack holding the buffer shader as games store it (a code-start move
// that names where the header lies, the code, the header) and its dispatch description.
TEST_F(PipelineCacheTest, AheadOfTimeComputeIsAdoptedWithoutCompilingOnLookup) {
    const u64 hash = 0xa07c0de;
    const std::vector<u32> body = Code("cs_buffer");
    // The same wrapping as in the recipe test above: k counts 8-byte units and is one less than
    // the total, so the code is filled up to 2 * (k + 1) words and the trailer starts right behind
    // them.
    const u32 k = static_cast<u32>((body.size() * 4 + 8 + 7) / 8 - 1);
    std::vector<u32> code{0xBEEB03FF, k};
    code.insert(code.end(), body.begin(), body.end());
    code.resize(2 * (k + 1), 0);
    const auto shader = LoadShader(code, hash);
    AmdGpu::ComputeProgram cs = Dispatch(*shader, 5);
    GuestBlock data{512};
    PutSharp(cs, 0,
             BufferSharp(data.Address(), 512, AmdGpu::DataFormat::Format32,
                         AmdGpu::NumberFormat::Float));

    const KelTest::TitleFolder title{"kel_aot_"};
    const std::filesystem::path game = title.root / "game";
    ASSERT_NO_FATAL_FAILURE(
        WriteComputePack(game / "Fx" / "water.xpps", code, shader->data, cs, title.root / "t"));
    const std::filesystem::path index = title.root / "shaders.idx";
    testing::internal::CaptureStderr();
    // The index has to exist before the cache is built, because the cache is given its path and
    // starts on it during construction.
    ASSERT_TRUE(BuildShaderIndex(game, index));
    // Names the pack as a game might, with other letter case and a backslash. It reduces to the
    // same key as the file written above, fx/water.xpps.
    kel_gpu_file_opened("/app0/FX\\Water.XPPS");

    scheduler->Finish();
    cache.reset();
    cache = std::make_unique<PipelineCache>(
        instance(), *scheduler, 16,
        PipelineCache::Options{.deferred = false, .driver_cache_path = {}, .persistent = false,
                               .shader_precompile = index.string(), .game_dir = game.string(), .spec_workers = {},
                               .formatless_images = {},
                               .module_check = ValidatingModuleCheck()});
    // Waits for the background compile for at most 6000 steps of 10 ms, about a minute. A hang
    // then fails the assertion below instead of blocking the test run.
    for (int i = 0; i < 6000 && cache->AotRunning(); ++i) {
        usleep(10000);
    }
    ASSERT_FALSE(cache->AotRunning());
    ComputePipeline* pipeline = cache->GetComputePipeline(cs);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(cache->GetComputePipeline(cs), pipeline);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("AOT_COMPUTE start: 1 shaders to compile, 0 already cached"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Compiling compute pipeline"), std::string::npos) << log;
    // A pipeline compiled ahead of time is adopted by the lookup and does not count as new, so the
    // count stays at zero although a pipeline was returned.
    EXPECT_EQ(cache->NewPipelineCount(), 0u);
    EXPECT_NE(log.find("AOT_COMPUTE done"), std::string::npos) << log;
}

// A stage recorded by an earlier translation is rebuilt from the game's packs alone: its code
// found through the shader index, its descriptors fabricated from the recorded specialisation.
TEST_F(PipelineCacheTest, RecipeStagesAreRegeneratedFromTheGameFiles) {
    const u64 hash = 0xa07c0df;
    const std::vector<u32> body = Code("cs_buffer");
    const u32 k = static_cast<u32>((body.size() * 4 + 8 + 7) / 8 - 1);
    std::vector<u32> code{0xBEEB03FF, k};
    code.insert(code.end(), body.begin(), body.end());
    code.resize(2 * (k + 1), 0);
    const auto shader = LoadShader(code, hash);
    AmdGpu::ComputeProgram cs = Dispatch(*shader, 5);
    GuestBlock data{512};
    PutSharp(cs, 0,
             BufferSharp(data.Address(), 512, AmdGpu::DataFormat::Format32,
                         AmdGpu::NumberFormat::Float));
    // This lookup translates the shader the normal way and so records the info and the
    // specialisation used below.
    ASSERT_NE(cache->GetComputePipeline(cs), nullptr);
    const Program* program = cache->FindProgram(hash);
    ASSERT_NE(program, nullptr);
    // A reference into the cache's own program, so it is valid only while the cache lives. The
    // regeneration calls below use it again.
    const Shader::StageSpecialization& spec = program->modules[0].spec;

    const KelTest::TitleFolder title{"kel_recipe_regen_"};
    const std::filesystem::path game = title.root / "game";
    ASSERT_NO_FATAL_FAILURE(
        WriteComputePack(game / "cs.xpps", code, shader->data, cs, title.root / "t"));

    testing::internal::CaptureStderr();
    const auto regenerated =
        RegenerateRecipeSpirv(cache->GetProfile(), program->info, spec, {}, game.c_str());
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(regenerated.has_value());
    // Five words are the SPIR-V header alone, so a real module has to be longer.
    ASSERT_GT(regenerated->size(), 5u);
    EXPECT_EQ((*regenerated)[0], 0x07230203u);
    const vk::ShaderModule module = CompileSPV(*regenerated, instance().GetDevice());
    EXPECT_TRUE(module) << "the device takes the rebuilt module";
    // The module is a plain handle that nothing owns, so it is destroyed by hand.
    instance().GetDevice().destroyShaderModule(module);

    // A copy with a hash that no pack holds. The code cannot be found, and the call returns
    // nothing instead of a module for some other shader.
    Shader::Info unknown = program->info;
    unknown.pgm_hash = 0x1234;
    EXPECT_FALSE(RegenerateRecipeSpirv(cache->GetProfile(), unknown, spec, {}, game.c_str()));

    // A vertex table whose address would need user-data registers 15 and 16.
    Shader::StageSpecialization fetching;
    fetching.fetch_shader_data.size = 4;
    Shader::Gcn::VertexAttribute attribute{};
    // An address takes two registers, and user data ends at register 15. A base of 15 would need
    // 16 as well, so the recipe has to be refused.
    attribute.sgpr_base = 15;
    fetching.fetch_shader_data.attributes.push_back(attribute);
    fetching.vs_attribs.push_back({});
    EXPECT_FALSE(
        RegenerateRecipeSpirv(cache->GetProfile(), program->info, fetching, {}, game.c_str()));

    // The shader's code now lies beyond the end of its pack.
    std::filesystem::resize_file(game / "cs.xpps", PackCodeAt + 8);
    // The pack now ends 8 bytes after the code starts, which leaves two of its words. A partial
    // read must not be translated as if it were the whole shader.
    EXPECT_FALSE(RegenerateRecipeSpirv(cache->GetProfile(), program->info, spec, {}, game.c_str()));
}

// Records that would read outside the game folder or size the code from a bad length are
// passed over; a missing or foreign index starts nothing.
TEST_F(PipelineCacheTest, AheadOfTimeComputeTrustsNoIndexRecordBlindly) {
    const KelTest::TitleFolder title{"kel_aot_bad_"};
    const std::filesystem::path index = title.root / "shaders.idx";
    // Each record has one kind of fault: a path that climbs out of the folder, an absolute path, a
    // huge code length, and a length of zero. The fifth has zeros where the others give the group
    // size and the type 4 that marks compute. None of them may be counted as a shader to compile.
    const std::vector<ShaderIndexRecord> records{
        {0x1, 0, 0, 64, 1, 1, 16, 4, "../outside.xpps", 0},
        {0x2, 0, 0, 64, 1, 1, 16, 4, "/etc/passwd", 0},
        {0x3, 0, 0, 64, 1, 1, 0xFFFFFFFF, 4, "a.xpps", 0},
        {0x4, 0, 0, 64, 1, 1, 0, 4, "a.xpps", 0},
        {0x5, 0, 0, 0, 0, 0, 16, 0, "a.xpps", 0},
    };
    // Rebuilds the cache with the given index and returns what construction logged. The old cache
    // is reset first because the scheduler is shared.
    const auto start = [&](const std::string& path) {
        testing::internal::CaptureStderr();
        scheduler->Finish();
        cache.reset();
        cache = std::make_unique<PipelineCache>(
            instance(), *scheduler, 16,
            PipelineCache::Options{.deferred = false, .driver_cache_path = {},
                                   .persistent = false, .shader_precompile = path,
                                   .game_dir = (title.root / "game").string(),
                                   .spec_workers = {},
                                   .formatless_images = {},
                               .module_check = ValidatingModuleCheck()});
        return testing::internal::GetCapturedStderr();
    };
    ASSERT_TRUE(Common::FS::ReplaceFile(index, SerializeShaderIndex(records), title.root / "t")
                    .Ok());
    std::string log = start(index.string());
    // The index itself is readable, so the start line still appears, but with zero shaders left
    // after the bad records are dropped.
    EXPECT_NE(log.find("AOT_COMPUTE start: 0 shaders to compile"), std::string::npos) << log;
    log = start((title.root / "none.idx").string());
    EXPECT_NE(log.find("AOT_COMPUTE index not found: "), std::string::npos) << log;
    // Eleven equal bytes are no index at all. This gets its own message, so a broken file can be
    // told apart from a missing one.
    ASSERT_TRUE(Common::FS::ReplaceFile(index, std::vector<u8>(11, 'K'), title.root / "t").Ok());
    log = start(index.string());
    EXPECT_NE(log.find("AOT_COMPUTE index unusable (or game_dir unset)"), std::string::npos)
        << log;
}

TEST(AotComputeTest, PackKeysAndWorkerCounts) {
    // The three spellings differ in letter case, slash direction, leading slashes and the app0
    // prefix, and all have to give one key. Otherwise an opened pack would not match its entry in
    // the index.
    for (const char* path : {"/app0/Fx\\Water.XPPS", "app0/fx/water.xpps", "//fx/water.xpps"}) {
        EXPECT_EQ(AotCompute::PackKey(path), "fx/water.xpps") << path;
    }
    // Leading slashes are dropped before the app0/ prefix is removed, not after it, so the second
    // slash here stays in the key.
    EXPECT_EQ(AotCompute::PackKey("app0//fx/water.xpps"), "/fx/water.xpps");
    // The expected values fit a quarter of the processor count, rounded down and kept between 2
    // and 6: 23 gives 5, 64 would give 16 and is held at 6, and 0 still gives 2.
    const std::pair<u32, u32> counts[] = {{0, 2}, {8, 2}, {12, 3}, {16, 4}, {23, 5}, {64, 6}};
    for (const auto& [cpus, workers] : counts) {
        EXPECT_EQ(AotWorkerCount(cpus), workers) << cpus;
    }
}

} // namespace
// Every length, around and past the lengths copied in line, lands whole and stays inside the
// destination, whatever the alignment of either side.
TEST(CopyFlatWords, CopiesExactlyTheWordsAskedForAtAnyLengthAndAlignment) {
    constexpr u32 Guard = 0xDEADBEEF;
    for (u32 count = 0; count <= 40; ++count) {
        // The source offset runs opposite to the destination offset: 0 with 3, 1 with 2, and so
        // on. The two sides therefore never start at the same word offset.
        for (u32 shift = 0; shift < 4; ++shift) {
            std::vector<u32> from(count + 8);
            for (u32 i = 0; i < from.size(); ++i) {
                // The values depend on both the length and the position, so a word copied from the
                // wrong place shows up. The largest is far below the guard value, so copied data
                // cannot be mistaken for untouched space.
                from[i] = 0x1000u * (count + 1) + i;
            }
            // Eight spare words with a shift of at most three leave at least five guard words
            // behind the copied range, which catch a copy that runs too far.
            std::vector<u32> to(count + 8, Guard);
            CopyFlatWords(to.data() + shift, from.data() + (3 - shift), count);
            for (u32 i = 0; i < to.size(); ++i) {
                const bool inside = i >= shift && i < shift + count;
                // With count 2 and shift 1, the copy reads from word 2 and writes from word 1:
                // to[1] is from[2], to[2] is from[3], and to[0] and to[3] to to[9] keep the guard.
                // With count 0 nothing is inside and the whole destination has to stay untouched.
                EXPECT_EQ(to[i], inside ? from[i - shift + (3 - shift)] : Guard)
                    << "count " << count << " shift " << shift << " word " << i;
            }
        }
    }
}

} // namespace Vulkan::Test
