/*
 * Builds what draw and dispatch pipelines have in common: shader names, checks against the
 * device's descriptor limits, set and pipeline layouts, and the recording of push constants and
 * descriptors. CreateDescSetLayout numbers the resources of the present stages in one binding
 * list, refuses a list past a limit and takes its layouts from a process-wide table that counts
 * users; the destructor gives them back. BindResources records against those layouts, so it must
 * come after CreateDescSetLayout, whose choice between push descriptors and a pooled set it
 * follows. The table has its own mutex, as pipelines may be built on several threads.
 */
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <stdexcept>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

// The width of 18 counts the "0x", so the hash is padded to 16 digits. The index is tested for
// presence, not for being non-zero: permutation 0 still gets "_0" appended. GetShaderPatch builds
// file names from this text, so a change of format would stop existing patches from being found.
std::string GetShaderName(Shader::HwStage stage, u64 hash, std::optional<u64> perm_index) {
    if (perm_index) {
        return fmt::format("{}_{:#018x}_{}", stage, hash, *perm_index);
    }
    return fmt::format("{}_{:#018x}", stage, hash);
}

namespace {

// One count of descriptors against the device limit that bounds it.
struct LimitCheck {
    // Held in 64 bits so that a sum of several 32-bit counts cannot wrap around and seem to fit.
    u64 count;
    const char* what;
    const char* limit;
    u32 value;
};

// The line naming the first check whose count passes its limit, or "".
std::string FirstPassed(std::string_view where, std::span<const LimitCheck> checks) {
    for (const LimitCheck& check : checks) {
        // A count equal to the limit still fits: 16 against 16 goes on to the next check, 17
        // against 16 is reported. The search ends at the first hit, so the order of the checks
        // decides which limit is named.
        if (check.count > check.value) {
            return fmt::format("{} {} {} pass the device's {} of {}", check.count, check.what,
                               where, check.limit, check.value);
        }
    }
    return {};
}

// Pipelines are made on the command processor and on compile threads alike.
std::atomic<u64> g_next_serial{1};

// Pipelines whose set layouts are defined alike share one set layout and one pipeline layout:
// Vulkan keeps pushed constants and descriptors across binds of pipelines with compatible layouts,
// and the bind memory tells compatible layouts by their handle. Each pair lives while a pipeline
// uses it.
class SharedLayouts {
public:
    struct Pair {
        vk::DescriptorSetLayout set;
        vk::PipelineLayout layout;
    };

    // The pair of a definition, made on first use. The definition's words: the device, the set
    // layout's flags, the push range's stages, then per binding its number, type, count and
    // stages.
    Pair Acquire(vk::Device device, const vk::DescriptorSetLayoutCreateInfo& set_info,
                 const vk::PushConstantRange& push_range, bool& created) {
        // The device handle is among the words because one table serves the whole process, and
        // layouts of one device mean nothing to another.
        std::vector<u64> definition{reinterpret_cast<u64>(static_cast<VkDevice>(device)),
                                    static_cast<u32>(set_info.flags),
                                    static_cast<u32>(push_range.stageFlags),
                                    u64{push_range.offset} << 32 | push_range.size};
        // Number and type share one word, count and stages the next: binding 3 as a storage
        // buffer, whose Vulkan value is 7, gives 0x300000007. Immutable samplers are not part of
        // the key, and CreateDescSetLayout passes null for them; a layout that used them would
        // need them added here, or it would share a pair with one that has none.
        for (u32 i = 0; i < set_info.bindingCount; ++i) {
            const vk::DescriptorSetLayoutBinding& b = set_info.pBindings[i];
            definition.push_back(u64{b.binding} << 32 | static_cast<u32>(b.descriptorType));
            definition.push_back(u64{b.descriptorCount} << 32 | static_cast<u32>(b.stageFlags));
        }
        // Held from the search to the insertion, so that two threads asking for the same new
        // definition cannot both create it and end up with different handles for layouts defined
        // alike.
        std::scoped_lock lock{mutex};
        created = false;
        const auto found = by_definition.find(definition);
        if (found != by_definition.end()) {
            ++found->second.users;
            return found->second.pair;
        }
        auto [set_result, set] = device.createDescriptorSetLayout(set_info);
        ASSERT_MSG(set_result == vk::Result::eSuccess, "Failed to create descriptor set layout: {}",
                   vk::to_string(set_result));
        const vk::PipelineLayoutCreateInfo layout_info{{}, 1, &set, 1, &push_range};
        auto [layout_result, layout] = device.createPipelineLayout(layout_info);
        ASSERT_MSG(layout_result == vk::Result::eSuccess, "Failed to create pipeline layout: {}",
                   vk::to_string(layout_result));
        const Pair pair{set, layout};
        // The definition is copied into this map first and moved into the other one afterwards. In
        // the opposite order this entry would be keyed by a moved-from vector.
        by_definition.emplace(definition, Entry{pair, 1});
        by_layout.emplace(static_cast<VkPipelineLayout>(layout), std::move(definition));
        created = true;
        return pair;
    }

    // Gives back one use taken by Acquire. The layout handle is enough to find the pair, since
    // by_layout leads back to the definition; a handle the table does not hold is ignored.
    void Release(vk::Device device, vk::PipelineLayout layout) {
        std::scoped_lock lock{mutex};
        const auto named = by_layout.find(static_cast<VkPipelineLayout>(layout));
        if (named == by_layout.end()) {
            return;
        }
        const auto found = by_definition.find(named->second);
        // With three users the count goes from 3 to 2 to 1 and the handles stay; the step to 0
        // destroys both. The lock is still held then, so Acquire cannot hand out a pair that is
        // going away.
        if (--found->second.users != 0) {
            return;
        }
        device.destroyPipelineLayout(found->second.pair.layout);
        device.destroyDescriptorSetLayout(found->second.pair.set);
        by_definition.erase(found);
        by_layout.erase(named);
    }

private:
    struct Entry {
        Pair pair;
        u32 users;
    };
    std::mutex mutex;
    // The two maps gain and lose their entries together, which is why Release uses the result of
    // its second search without testing it.
    std::map<std::vector<u64>, Entry> by_definition;
    std::unordered_map<VkPipelineLayout, std::vector<u64>> by_layout;
};

SharedLayouts& Layouts() {
    // Made on first use. C++ runs the initialisation of a local static once, even when several
    // threads arrive together.
    static SharedLayouts layouts;
    return layouts;
}

} // Anonymous namespace

// Each stage is checked by itself and added to running totals, which are then checked against the
// limits of the set. Both are needed: two stages of 20 samplers each fit a per-stage limit of 32,
// yet their 40 exceed a per-set limit of 32.
std::string PassedDescriptorLimit(const vk::PhysicalDeviceLimits& limits,
                                  std::span<const StageDescriptors> stages) {
    StageDescriptors set{};
    for (const StageDescriptors& stage : stages) {
        // Widening the first term makes the whole sum 64-bit. Samplers are left out because Vulkan
        // does not count them towards maxPerStageResources.
        const u64 resources = u64{stage.storage_buffers} + stage.sampled_images +
                              stage.storage_images + stage.attachments;
        const LimitCheck per_stage[] = {
            {stage.storage_buffers, "storage buffers", "maxPerStageDescriptorStorageBuffers",
             limits.maxPerStageDescriptorStorageBuffers},
            {stage.sampled_images, "sampled images", "maxPerStageDescriptorSampledImages",
             limits.maxPerStageDescriptorSampledImages},
            {stage.storage_images, "storage images", "maxPerStageDescriptorStorageImages",
             limits.maxPerStageDescriptorStorageImages},
            {stage.samplers, "samplers", "maxPerStageDescriptorSamplers",
             limits.maxPerStageDescriptorSamplers},
            {resources, "resources", "maxPerStageResources", limits.maxPerStageResources},
        };
        const std::string passed =
            FirstPassed(fmt::format("in the {} stage", stage.stage), per_stage);
        if (!passed.empty()) {
            return passed;
        }
        set.storage_buffers += stage.storage_buffers;
        set.sampled_images += stage.sampled_images;
        set.storage_images += stage.storage_images;
        set.samplers += stage.samplers;
    }
    // Attachments are not totalled: they are not descriptors of the set and matter for the
    // per-stage resources alone.
    const LimitCheck per_set[] = {
        {set.storage_buffers, "storage buffers", "maxDescriptorSetStorageBuffers",
         limits.maxDescriptorSetStorageBuffers},
        {set.sampled_images, "sampled images", "maxDescriptorSetSampledImages",
         limits.maxDescriptorSetSampledImages},
        {set.storage_images, "storage images", "maxDescriptorSetStorageImages",
         limits.maxDescriptorSetStorageImages},
        {set.samplers, "samplers", "maxDescriptorSetSamplers", limits.maxDescriptorSetSamplers},
    };
    return FirstPassed("in the set", per_set);
}

// The same number is held against two separate limits: 20 attributes fit a limit of 32 attributes
// but are reported against a limit of 16 bindings.
std::string PassedVertexInputLimit(const vk::PhysicalDeviceLimits& limits, u64 attributes) {
    const LimitCheck checks[] = {
        {attributes, "attributes", "maxVertexInputAttributes", limits.maxVertexInputAttributes},
        {attributes, "bindings", "maxVertexInputBindings", limits.maxVertexInputBindings},
    };
    return FirstPassed("of a fetch shader", checks);
}

Pipeline::Pipeline(const Instance& instance_, Scheduler& scheduler_, DescriptorHeap& desc_heap_,
                   const Shader::Profile& profile_, bool is_compute_)
    : instance{instance_}, scheduler{scheduler_}, desc_heap{desc_heap_}, profile{profile_},
      is_compute{is_compute_},
      serial{g_next_serial.fetch_add(1, std::memory_order_relaxed)} {}

// Either handle may be null, when nothing was compiled or no layout was taken. The pipeline
// belongs to this object alone, but the layout may have other users, so it is released through the
// table. The set layout needs no step of its own, as it goes with the pair.
Pipeline::~Pipeline() {
    const vk::Device device = instance.GetDevice();
    if (pipeline) {
        device.destroyPipeline(pipeline);
    }
    if (pipeline_layout) {
        Layouts().Release(device, pipeline_layout);
    }
}

std::string Pipeline::GetDebugString() const {
    std::string text;
    for (const Shader::Info* info : stages) {
        if (info == nullptr) {
            continue;
        }
        const std::string name = GetShaderName(info->hw_stage, info->pgm_hash);
        text = text.empty() ? name : fmt::format("{},{}", text, name);
    }
    return text;
}

void Pipeline::CreateDescSetLayout(u32 attachments) {
    // This table and the names below are indexed by the slot in `stages`, so both must follow the
    // slot order; slot 0 is the fragment stage, the one that is charged for attachments.
    constexpr std::array<vk::ShaderStageFlagBits, 6> StageBits{
        vk::ShaderStageFlagBits::eFragment, vk::ShaderStageFlagBits::eTessellationControl,
        vk::ShaderStageFlagBits::eTessellationEvaluation, vk::ShaderStageFlagBits::eVertex,
        vk::ShaderStageFlagBits::eGeometry, vk::ShaderStageFlagBits::eCompute,
    };
    constexpr std::array<const char*, 6> StageNames{
        "fragment", "tessellation control", "tessellation evaluation", "vertex", "geometry",
        "compute",
    };
    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    boost::container::small_vector<StageDescriptors, 6> counts;
    u32 binding = 0;
    num_writes = 0;
    num_present_stages = 0;
    for (u32 stage = 0; stage < stages.size(); ++stage) {
        const Shader::Info* info = stages[stage];
        if (info == nullptr) {
            continue;
        }
        present_stages[num_present_stages++] = static_cast<u8>(stage);
        num_writes += static_cast<u32>(info->buffers.size() + info->images.size() +
                                       info->samplers.size());
        StageDescriptors& count = counts.emplace_back();
        count.stage = StageNames[stage];
        count.attachments = stage == 0 ? attachments : 0;
        // Gives a resource the next free number and moves on by its descriptor count: an image
        // with 3 descriptors at binding 4 leaves 7 for the next resource. Numbers run on across
        // stages because they share one set, while the tally belongs to the current stage.
        const auto add = [&](vk::DescriptorType type, u32 number, u32& tally) {
            bindings.push_back({binding, type, number, StageBits[stage], nullptr});
            binding += number;
            tally += number;
        };
        for (size_t i = 0; i < info->buffers.size(); ++i) {
            add(vk::DescriptorType::eStorageBuffer, 1, count.storage_buffers);
        }
        for (const Shader::ImageResource& image : info->images) {
            if (image.is_written) {
                add(vk::DescriptorType::eStorageImage, image.NumBindings(*info),
                    count.storage_images);
            } else {
                add(vk::DescriptorType::eSampledImage, image.NumBindings(*info),
                    count.sampled_images);
            }
        }
        for (size_t i = 0; i < info->samplers.size(); ++i) {
            add(vk::DescriptorType::eSampler, 1, count.samplers);
        }
    }
    // A layout past a device limit is never made: the driver would bind some of its descriptors
    // wrongly or not at all.
    if (const std::string passed = PassedDescriptorLimit(
            instance.GetLimits(), std::span<const StageDescriptors>(counts.data(), counts.size()));
        !passed.empty()) {
        // This comes before Acquire, so a refused list leaves no use of a shared layout to give
        // back.
        throw std::runtime_error(passed);
    }
    // The device limit counts descriptors, not bindings: an image with several mip levels
    // bound apart takes one binding but several descriptors.
    num_descriptors = binding;
    // The comparison is strict: with a limit of 32, a pipeline of 31 descriptors pushes them and
    // one of 32 takes a pooled set. The flag goes into the layout's definition below, so pushed
    // and pooled layouts with the same bindings stay apart in the table.
    uses_push_descriptors = num_descriptors < instance.MaxPushDescriptors();
    const vk::DescriptorSetLayoutCreateInfo set_info{
        uses_push_descriptors ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                              : vk::DescriptorSetLayoutCreateFlags{},
        bindings};
    const vk::PushConstantRange push_range{PushStages(), 0, sizeof(Shader::PushData)};
    bool created = false;
    const SharedLayouts::Pair pair =
        Layouts().Acquire(instance.GetDevice(), set_info, push_range, created);
    desc_layout = pair.set;
    pipeline_layout = pair.layout;
    // The name is given once, by the pipeline that caused the creation. Later sharers get the same
    // handle and would otherwise replace the name with their own.
    if (created) {
        SetObjectName(instance.GetDevice(), pipeline_layout, "{} PipelineLayout {}",
                      is_compute ? "Compute" : "Graphics", GetDebugString());
    }
}

void Pipeline::BindResources(DescriptorWrites& set_writes,
                             const Shader::PushData& push_data) const {
    // Records on the pipeline's own scheduler, the one for which a pooled set may be used.
    BindResources(scheduler, set_writes, push_data);
}

void Pipeline::BindResources(Scheduler& on, DescriptorWrites& set_writes,
                             const Shader::PushData& push_data) const {
    const CommandRecorder recorder = on.Recorder();
    const auto bind_point =
        is_compute ? vk::PipelineBindPoint::eCompute : vk::PipelineBindPoint::eGraphics;
    // Vulkan wants the stages of a push to cover those of the layout's range, so both come from
    // PushStages(). The constants go out before the test for writes, since shaders without
    // resources still read them.
    recorder.pushConstants(pipeline_layout, PushStages(), 0, sizeof(push_data), &push_data);
    if (set_writes.empty()) {
        return;
    }
    // Pushing needs no set object, and Vulkan ignores dstSet in pushed writes, so the list is
    // recorded as it stands and on whichever scheduler was given.
    if (uses_push_descriptors) {
        recorder.pushDescriptorSetKHR(
            bind_point, pipeline_layout, 0,
            std::span<const vk::WriteDescriptorSet>(set_writes.data(), set_writes.size()));
        return;
    }
    ASSERT_MSG(&on == &scheduler, "Descriptor sets are recycled with the pipeline's scheduler");
    // The set is written before it is bound: its layout does not allow updates after binding.
    const vk::DescriptorSet set = desc_heap.Commit(desc_layout);
    for (vk::WriteDescriptorSet& write : set_writes) {
        write.dstSet = set;
    }
    instance.GetDevice().updateDescriptorSets(static_cast<u32>(set_writes.size()),
                                              set_writes.data(), 0, nullptr);
    // The list is kept from frame to frame: the set goes back to the pool, its handle must not
    // stay behind in the writes a later push reuses.
    for (vk::WriteDescriptorSet& write : set_writes) {
        write.dstSet = VK_NULL_HANDLE;
    }
    recorder.bindDescriptorSets(bind_point, pipeline_layout, 0,
                                std::span<const vk::DescriptorSet>(&set, 1), {});
}

} // namespace Vulkan
