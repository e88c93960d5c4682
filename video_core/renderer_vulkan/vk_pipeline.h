#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <string>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_compiler.h"

namespace Vulkan {

class DescriptorHeap;
class Instance;
class Scheduler;

// The descriptors of each kind one stage of a pipeline holds.
struct StageDescriptors {
    const char* stage{};
    u32 storage_buffers{};
    u32 sampled_images{};
    u32 storage_images{};
    u32 samplers{};
    // Colour attachments count as resources of the fragment stage.
    u32 attachments{};
};

// Which device limit, per stage or per set, the stages' descriptors pass, said in one phrase that
// names it; empty when they fit. A layout past any of them is not one the device can bind.
std::string PassedDescriptorLimit(const vk::PhysicalDeviceLimits& limits,
                                  std::span<const StageDescriptors> stages);

// Which device limit of the vertex input a fetch shader of `attributes` attributes passes, in the
// same phrase; empty when it fits. Each fetched attribute takes an attribute and a binding.
std::string PassedVertexInputLimit(const vk::PhysicalDeviceLimits& limits, u64 attributes);

// "vs_0x0000000000001234", with "_<index>" appended when a permutation index is given.
std::string GetShaderName(Shader::HwStage stage, u64 hash, std::optional<u64> perm_index = {});

// The Vulkan pipeline of a draw or dispatch with its layouts. All resources live in descriptor set
// 0; the push-constant block is the whole `Shader::PushData`.
class Pipeline : public CompileJob {
public:
    using DescriptorWrites = boost::container::small_vector<vk::WriteDescriptorSet, 16>;

    Pipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
             const Shader::Profile& profile, bool is_compute);
    ~Pipeline() override;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Creates the Vulkan pipeline; called once, by the creator or by a compile worker.
    void Compile() override = 0;

    vk::Pipeline Handle() const {
        return pipeline;
    }
    vk::PipelineLayout GetLayout() const {
        return pipeline_layout;
    }
    vk::DescriptorSetLayout GetDescriptorSetLayout() const {
        return desc_layout;
    }
    const std::array<const Shader::Info*, 6>& GetStages() const {
        return stages;
    }
    const Shader::Info& GetStage(Shader::SwStage stage) const {
        return *stages[static_cast<u32>(stage)];
    }
    bool IsCompute() const {
        return is_compute;
    }
    // Distinct for every pipeline the process makes, unlike its address, which a pipeline made
    // after another is destroyed may take over.
    u64 Serial() const {
        return serial;
    }
    bool UsesPushDescriptors() const {
        return uses_push_descriptors;
    }
    // Descriptors the set layout holds; push descriptors are used below the device limit.
    u32 NumDescriptors() const {
        return num_descriptors;
    }
    // Descriptor writes a binding frame of this pipeline makes: one per buffer, image and sampler
    // resource of its stages, counted once here since every draw sizes its frame by it.
    u32 NumWrites() const {
        return num_writes;
    }
    // The slots of the stages present, in slot order, for the loops every draw makes over them.
    std::span<const u8> PresentStages() const {
        return {present_stages.data(), num_present_stages};
    }
    bool IsReady() const {
        return ready.load(std::memory_order_acquire);
    }
    // A pipeline whose compilation failed never becomes ready; waiters stop waiting for it.
    bool IsFailed() const {
        return failed.load(std::memory_order_acquire);
    }
    void OnCompileFailed() override {
        failed.store(true, std::memory_order_release);
    }

    std::string GetDebugString() const;

    // Records the push constants and descriptor set 0. Writes get their destination set here.
    void BindResources(DescriptorWrites& set_writes, const Shader::PushData& push_data) const;
    void BindResources(Scheduler& on, DescriptorWrites& set_writes,
                       const Shader::PushData& push_data) const;

protected:
    void MarkReady() {
        ready.store(true, std::memory_order_release);
    }
    // A choice between two constants, in line: every draw pushes its constants through it.
    vk::ShaderStageFlags PushStages() const {
        constexpr vk::ShaderStageFlags Compute = vk::ShaderStageFlagBits::eCompute;
        constexpr vk::ShaderStageFlags Graphics =
            vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eTessellationControl |
            vk::ShaderStageFlagBits::eTessellationEvaluation | vk::ShaderStageFlagBits::eGeometry |
            vk::ShaderStageFlagBits::eFragment;
        return is_compute ? Compute : Graphics;
    }
    // One binding list for all stages in stage order, numbered without gaps: each stage's
    // buffers, then images (an image takes as many numbers as it has descriptors), then samplers.
    // A list past a limit of the device is refused by throwing, with the limit it passes;
    // `attachments` is the number of colour attachments the fragment stage writes. Takes the
    // pipeline layout too: the push-constant range and the one set layout, shared by every
    // pipeline whose set layout is defined alike.
    void CreateDescSetLayout(u32 attachments = 0);

    const Instance& instance;
    Scheduler& scheduler;
    DescriptorHeap& desc_heap;
    const Shader::Profile& profile;
    vk::Pipeline pipeline{};
    vk::PipelineLayout pipeline_layout{};
    vk::DescriptorSetLayout desc_layout{};
    std::array<const Shader::Info*, 6> stages{};
    u32 num_descriptors{};
    u32 num_writes{};
    std::array<u8, 6> present_stages{};
    u32 num_present_stages{};
    bool uses_push_descriptors{};
    bool is_compute{};
    u64 serial{};
    std::atomic_bool ready{};
    std::atomic_bool failed{};
};

} // namespace Vulkan
