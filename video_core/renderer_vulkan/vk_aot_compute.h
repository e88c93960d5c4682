#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_specialization.h"

namespace Vulkan {

class ComputePipeline;
class PipelineCache;
struct Program;

// Compiles the game's indexed compute shaders into finished pipelines on background workers,
// before the game dispatches them; the pipeline cache adopts the results on its own thread.
class AotCompute {
public:
    struct Entry {
        u64 hash{};
        u32 rsrc1{};
        u32 rsrc2{};
        u32 threads_x{};
        u32 threads_y{};
        u32 threads_z{};
        u32 dwords{};
        std::string path;
        std::string pack;
        u64 offset{};
    };
    struct Result {
        Result();
        Result(Result&&) noexcept;
        Result& operator=(Result&&) noexcept;
        ~Result();

        // The program holds its module and specialisation as its first permutation already:
        // the worker that built it adds them, so that the command processor adopting it only
        // inserts it and never reads memory another core wrote.
        std::unique_ptr<Program> program;
        vk::ShaderModule module{};
        std::vector<u32> spv;
        std::unique_ptr<ComputePipeline> pipeline;
        ComputePipelineKey key{};
        // The program's hash, kept beside the handles for the same reason.
        u64 hash{};
    };

    AotCompute(PipelineCache& cache, vk::Device device);
    ~AotCompute();

    // The key of a pack path: lower case, '/' separators, no leading slashes, one "app0/" off.
    static std::string PackKey(std::string_view path);
    // Puts the shaders of a pack first.
    void Prioritize(const std::string& pack);
    // Counts a pipeline the game path had to create itself, by the state of its entry.
    void NoteMiss(u64 hash);
    // Stops the workers after their current entries; results stay for adoption.
    void Stop();

private:
    friend class PipelineCache;

    std::optional<u32> Take();
    void Work(u32 index, std::stop_token token);
    void Discard(Result& result);

    PipelineCache& cache;
    std::unordered_map<std::string, std::pair<u32, u32>> packs;
    std::unique_ptr<std::atomic<u8>[]> taken;
    std::unique_ptr<std::atomic<u8>[]> state;
    std::unordered_map<u64, u32> entry_of;
    std::array<std::atomic<u64>, 7> misses{};
    std::atomic<u32> miss_logs{};
    std::mutex urgent_mutex;
    std::deque<std::pair<u32, u32>> urgent;
    std::atomic<u32> urgent_count{};
    std::atomic<u64> urgent_taken{};
    vk::Device device;
    std::vector<Entry> entries;
    std::atomic<u64> next{};
    std::mutex mutex;
    std::vector<Result> ready;
    std::atomic<u32> num_ready{};
    // The results one adoption takes out of `ready`; only the command processor uses it, and it
    // keeps its storage from one adoption to the next.
    std::vector<Result> adopting;
    std::atomic<u64> compiled{};
    std::atomic<u64> failed{};
    std::atomic<u64> known{};
    std::atomic<u64> adopted{};
    std::atomic<u64> dropped{};
    std::atomic<u64> stateful{};
    std::array<std::atomic<u64>, 5> why{};
    std::atomic<u64> translate_ns{};
    std::atomic<u64> pipeline_ns{};
    std::atomic<u32> running{};
    u64 start_ns{};
    bool reported{};
    std::vector<std::jthread> workers;
};

// The worker count for a number of reported CPUs: a quarter, from 2 to 6.
u32 AotWorkerCount(u32 cpus);

} // namespace Vulkan

// Reported by the runtime program for every game file it opened: the shaders of a pack are
// compiled first once the game opens it.
extern "C" void kel_gpu_file_opened(const char* guest_path);
