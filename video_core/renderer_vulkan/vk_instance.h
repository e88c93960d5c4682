/*
 * Holds what the renderer knows about its GPU and hands it out through small read-only getters,
 * beside a locked cache for image format queries. The constructor fills the fields through the
 * private Create and Collect methods, and the inline getters then read them without locking.
 * Capability answers come from two sources, the feature records the device reported and the flags
 * set when optional extensions were enabled; some getters need both to agree. The handles returned
 * stay owned here, so callers must neither destroy them nor use them after this object is gone.
 */
#pragma once

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "platform/window_system_info.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {

// Remembered answers of the image-format-property query, keyed by the whole query.
class ImageFormatCache {
public:
    using Result = vk::ResultValue<vk::ImageFormatProperties2>;
    using Query = std::function<Result(const vk::PhysicalDeviceImageFormatInfo2&)>;

    // Answers from the cache; otherwise runs `query` under the lock and keeps its answer when it is
    // a success or a refusal, the two answers that cannot change.
    Result Get(const vk::PhysicalDeviceImageFormatInfo2& info, const Query& query);

private:
    // The query runs while this is held, so a callback that called Get on the same cache would
    // lock a non-recursive mutex twice.
    std::mutex mutex;
    // The key has one word for each of the five 32-bit fields of the query: format, type, tiling,
    // usage and flags. std::array compares word by word, so the map needs no comparator of its
    // own.
    std::map<std::array<u32, 5>, Result> results;
};

// The process's Vulkan instance, chosen GPU, logical device, queues, memory allocator, optional
// capabilities and format tables. Built once; read-only afterwards except the format caches.
class Instance {
public:
    // A negative `physical_device_index` chooses the best device. `enable_validation` adds the
    // Khronos validation layer and a messenger that counts its errors.
    explicit Instance(const Frontend::WindowSystemInfo& window_info,
                      s32 physical_device_index = -1, bool enable_validation = false);
    // Waits for the device to go idle and frees the allocator, so resources made through
    // GetDevice() or GetAllocator() must be released earlier.
    ~Instance();

    // The destructor frees the raw allocator pointer, so a copy would free it twice. Deleting the
    // copies also suppresses the implicit moves, which keeps the object's address stable for code
    // that was given a reference to it.
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    vk::Instance GetInstance() const {
        return *instance;
    }
    vk::PhysicalDevice GetPhysicalDevice() const {
        return physical_device;
    }
    vk::Device GetDevice() const {
        return *device;
    }
    // Owned by this object: CreateAllocator sets it and the destructor frees it.
    MemoryAllocator* GetAllocator() const {
        return allocator;
    }
    const std::vector<vk::PhysicalDevice>& GetPhysicalDevices() const {
        return physical_devices;
    }

    u32 GetGraphicsQueueFamilyIndex() const {
        return queue_family_index;
    }
    // The same family as graphics, so presenting needs no queue family ownership transfer.
    u32 GetPresentQueueFamilyIndex() const {
        return queue_family_index;
    }
    vk::Queue GetGraphicsQueue() const {
        return graphics_queue;
    }
    // The very handle that GetGraphicsQueue() returns. Vulkan requires access to a queue to be
    // externally synchronized, so submitting and presenting have to share one lock.
    vk::Queue GetPresentQueue() const {
        return present_queue;
    }
    // True when the graphics family has at least two queues or when a separate readback family was
    // taken.
    bool HasReadbackQueue() const {
        return has_readback_queue;
    }
    // Null unless HasReadbackQueue(). It may belong to another family than the graphics one, so a
    // command pool for it cannot assume GetGraphicsQueueFamilyIndex().
    vk::Queue GetReadbackQueue() const {
        return readback_queue;
    }
    // Needs three queues in the graphics family, since compute takes the one at index 2 even when
    // readback lives in another family.
    bool HasComputeQueue() const {
        return has_compute_queue;
    }
    vk::Queue GetComputeQueue() const {
        return compute_queue;
    }

    // The core and Vulkan 1.2 getters read what the device reported, not what was requested. They
    // are right because CreateDevice requests each feature they name; a new getter here needs its
    // feature added there too, or it would promise something that is not enabled.
    bool IsAnisotropicFilteringSupported() const {
        return features.samplerAnisotropy;
    }
    bool IsDepthBoundsSupported() const {
        return features.depthBounds;
    }
    bool IsLogicOpSupported() const {
        return features.logicOp;
    }
    bool IsShaderClipDistanceSupported() const {
        return features.shaderClipDistance;
    }
    bool IsGeometryStageSupported() const {
        return features.geometryShader;
    }
    bool IsTessellationSupported() const {
        return features.tessellationShader;
    }
    bool IsOcclusionQueryPreciseSupported() const {
        return features.occlusionQueryPrecise;
    }
    bool IsMultisampleStorageImageSupported() const {
        return features.shaderStorageImageMultisample;
    }
    bool IsShaderFloat64Supported() const {
        return features.shaderFloat64;
    }
    bool IsShaderInt64Supported() const {
        return features.shaderInt64;
    }
    bool IsShaderInt16Supported() const {
        return features.shaderInt16;
    }
    bool IsShaderFloat16Supported() const {
        return vk12_features.shaderFloat16;
    }
    bool IsShaderInt8Supported() const {
        return vk12_features.shaderInt8;
    }
    bool IsBufferInt64AtomicsSupported() const {
        return vk12_features.shaderBufferInt64Atomics;
    }
    bool IsSharedInt64AtomicsSupported() const {
        return vk12_features.shaderSharedInt64Atomics;
    }
    bool IsHostQueryResetSupported() const {
        return vk12_features.hostQueryReset;
    }

    // The flags from here to HasDeviceFault() are copied from the extension selection in
    // CreateDevice and are false until then.
    bool IsMaintenance8Supported() const {
        return maintenance_8;
    }
    bool IsAttachmentFeedbackLoopLayoutSupported() const {
        return attachment_feedback_loop;
    }
    bool IsCustomBorderColorSupported() const {
        return custom_border_color;
    }
    bool IsShaderStencilExportSupported() const {
        return shader_stencil_export;
    }
    bool IsDepthClipControlSupported() const {
        return depth_clip_control;
    }
    bool IsDepthClipEnableSupported() const {
        return depth_clip_enable;
    }
    bool IsDepthRangeUnrestrictedSupported() const {
        return depth_range_unrestricted;
    }
    // Tells just that the extension is enabled. Its dynamic states are separate features; for the
    // color write mask ask IsDynamicColorWriteMaskSupported().
    bool IsExtendedDynamicState3Supported() const {
        return dynamic_state_3;
    }
    bool IsVertexInputDynamicState() const {
        return vertex_input_dynamic_state;
    }
    bool IsFragmentShaderBarycentricSupported() const {
        return fragment_shader_barycentric;
    }
    bool IsAmdShaderExplicitVertexParameterSupported() const {
        return amd_shader_explicit_vertex_parameter;
    }
    bool IsProvokingVertexSupported() const {
        return provoking_vertex;
    }
    bool IsImageLoadStoreLodSupported() const {
        return image_load_store_lod;
    }
    bool IsAmdGcnShaderSupported() const {
        return amd_gcn_shader;
    }
    bool IsAmdShaderTrinaryMinMaxSupported() const {
        return amd_shader_trinary_minmax;
    }
    bool IsImageViewMinLodSupported() const {
        return image_view_min_lod;
    }
    bool HasDiagnosticCheckpoints() const {
        return diagnostic_checkpoints;
    }
    bool HasExternalMemoryHost() const {
        return external_memory_host;
    }
    bool HasDeviceFault() const {
        return device_fault;
    }
    // How many draws one vkCmdDrawMultiEXT may carry; 0 without the multi-draw extension.
    u32 MultiDrawLimit() const {
        // The limit is queried whether or not the extension is enabled, so the flag has to decide
        // between it and 0.
        return multi_draw ? multi_draw_props.maxMultiDrawCount : 0;
    }
    bool CanReportMemoryUsage() const {
        return supports_memory_budget;
    }
    bool IsBlockTexelViewSupported() const {
        return supports_block_texel_view;
    }
    // Both halves are needed: a device may have the extension and still report this one state as
    // unsupported.
    bool IsDynamicColorWriteMaskSupported() const {
        return dynamic_state_3 && dynamic_state_3_features.extendedDynamicState3ColorWriteMask;
    }
    bool IsListRestartSupported() const {
        return list_restart && list_restart_features.primitiveTopologyListRestart;
    }
    // A feature apart from plain list restart; a device may offer that one and not this one.
    bool IsPatchListRestartSupported() const {
        return list_restart && list_restart_features.primitiveTopologyPatchListRestart;
    }
    bool IsShaderAtomicFloatBuffer32MinMaxSupported() const {
        return shader_atomic_float2 && shader_atomic_float2_features.shaderBufferFloat32AtomicMinMax;
    }
    bool IsShaderAtomicFloatImage32MinMaxSupported() const {
        return shader_atomic_float2 && shader_atomic_float2_features.shaderImageFloat32AtomicMinMax;
    }
    // Asks for 16-bit access, so a device that reports just the base layout feature answers false.
    bool IsWorkgroupMemoryExplicitLayoutSupported() const {
        return workgroup_memory_explicit_layout &&
               workgroup_memory_explicit_layout_features.workgroupMemoryExplicitLayout16BitAccess;
    }
    bool Is2dViewOf3dSupported() const {
        return image_2d_view_of_3d && image_2d_view_of_3d_features.image2DViewOf3D;
    }
    // Speaks for the subgroup clock alone; the device-wide clock is a separate feature that
    // CreateDevice does not request.
    bool IsShaderSubgroupClockSupported() const {
        return shader_clock && shader_clock_features.shaderSubgroupClock;
    }
    bool IsMixedDepthSamplesSupported() const {
        return nv_framebuffer_mixed_samples || amd_mixed_attachment_samples;
    }
    // Narrower than the depth case above: with just the NV extension enabled,
    // IsMixedDepthSamplesSupported() is true and this is false.
    bool IsMixedAnySamplesSupported() const {
        return amd_mixed_attachment_samples;
    }
    // A large enough maximum is not sufficient, because a shader stage can ask for a size only
    // through subgroup size control. With control supported, a maximum of 32 gives false, while 64
    // or 128 gives true.
    bool IsSubgroupSize64Supported() const {
        return vk13_features.subgroupSizeControl && vk13_props.maxSubgroupSize >= 64;
    }

    u32 GetVendorID() const {
        return properties.vendorID;
    }
    u32 GetDeviceID() const {
        return properties.deviceID;
    }
    u32 GetDriverVersion() const {
        return properties.driverVersion;
    }
    // In Vulkan's packed form, so it can be compared directly with constants such as
    // VK_API_VERSION_1_3.
    u32 ApiVersion() const {
        return properties.apiVersion;
    }
    std::string GetModelName() const {
        return properties.deviceName;
    }
    const std::array<u8, VK_UUID_SIZE>& GetPipelineCacheUUID() const {
        return properties.pipelineCacheUUID;
    }
    bool IsIntegrated() const {
        return properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu;
    }
    vk::DriverId GetDriverID() const {
        return driver_id;
    }
    // Holds the driver name from the driver properties, not a name looked up from GetVendorID().
    // The view is valid as long as this object.
    std::string_view GetVendorName() const {
        return vendor_name;
    }
    const std::vector<std::string>& GetAvailableExtensions() const {
        return available_extensions;
    }
    std::string GetDriverVersionName() const;

    // In bytes, for offsets of uniform buffer descriptors. If it is 64, an offset of 100 has to
    // move up to 128.
    u64 UniformMinAlignment() const {
        return properties.limits.minUniformBufferOffsetAlignment;
    }
    u64 StorageMinAlignment() const {
        return properties.limits.minStorageBufferOffsetAlignment;
    }
    // Flushed or invalidated ranges of mapped memory that is not host coherent have to be aligned
    // to this many bytes.
    u64 NonCoherentAtomSize() const {
        return properties.limits.nonCoherentAtomSize;
    }
    float MaxSamplerLodBias() const {
        return properties.limits.maxSamplerLodBias;
    }
    float MaxSamplerAnisotropy() const {
        return properties.limits.maxSamplerAnisotropy;
    }
    u32 GetMaxViewportWidth() const {
        return properties.limits.maxViewportDimensions[0];
    }
    u32 GetMaxViewportHeight() const {
        return properties.limits.maxViewportDimensions[1];
    }
    u32 GetMaxFramebufferWidth() const {
        return properties.limits.maxFramebufferWidth;
    }
    u32 GetMaxFramebufferHeight() const {
        return properties.limits.maxFramebufferHeight;
    }
    vk::SampleCountFlags GetColorSampleCounts() const {
        return properties.limits.framebufferColorSampleCounts;
    }
    vk::SampleCountFlags GetDepthSampleCounts() const {
        return properties.limits.framebufferDepthSampleCounts;
    }
    u32 MaxComputeSharedMemorySize() const {
        return properties.limits.maxComputeSharedMemorySize;
    }
    u32 GetMaxSamplerAllocationCount() const;
    // The default size, not the largest; IsSubgroupSize64Supported() looks at the maximum instead.
    u32 SubgroupSize() const {
        return vk11_props.subgroupSize;
    }
    u64 MaxMemoryAllocationSize() const {
        return vk11_props.maxMemoryAllocationSize;
    }
    const vk::PhysicalDeviceLimits& GetLimits() const {
        return properties.limits;
    }
    u32 MaxPushDescriptors() const {
        return push_descriptor_props.maxPushDescriptors;
    }
    const vk::PhysicalDeviceVulkan12Properties& GetVk12Properties() const {
        return vk12_props;
    }
    const vk::PhysicalDeviceMemoryProperties& GetMemoryProperties() const {
        return memory_properties;
    }
    // Computed once during construction, so it does not follow later changes in what the driver
    // grants.
    u64 GetTotalMemoryBudget() const {
        return total_memory_budget;
    }

    // Device memory in use across the heaps that count as device memory. Only meaningful when
    // CanReportMemoryUsage().
    u64 GetDeviceMemoryUsage() const;

    bool IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const;
    // `format` when it has every requested feature, else its first substitute that has them,
    // else `format` unchanged.
    vk::Format GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const;
    ImageFormatCache::Result GetImageFormatProperties(
        const vk::PhysicalDeviceImageFormatInfo2& info) const;

private:
    // Returns false after logging the cause, which the constructor treats as fatal.
    // CreateAllocator runs as its last step.
    bool CreateDevice();
    void CreateAllocator();
    // Sets driver_id, which CreateDevice hands to the extension selection, so it has to run first.
    void CollectDeviceParameters();
    void CollectPhysicalMemoryInfo();
    void CollectImageFormatInfo();
    void CollectToolingInfo();
    vk::FormatFeatureFlags2 GetFormatFeatureFlags(vk::Format format) const;

    // Members are destroyed in reverse order, so the messenger and the device go before the
    // instance they were made from. Keep this ahead of both.
    vk::UniqueInstance instance;
    vk::PhysicalDevice physical_device;
    vk::UniqueDevice device;
    vk::PhysicalDeviceProperties properties{};
    vk::PhysicalDeviceMemoryProperties memory_properties{};
    vk::PhysicalDeviceVulkan11Properties vk11_props{};
    vk::PhysicalDeviceVulkan12Properties vk12_props{};
    vk::PhysicalDeviceVulkan13Properties vk13_props{};
    vk::PhysicalDevicePushDescriptorPropertiesKHR push_descriptor_props{};
    vk::PhysicalDeviceMultiDrawPropertiesEXT multi_draw_props{};
    vk::PhysicalDeviceFeatures features{};
    vk::PhysicalDeviceVulkan12Features vk12_features{};
    vk::PhysicalDeviceVulkan13Features vk13_features{};
    // This and the five feature records after it stay zeroed, and so answer false, unless their
    // extension was enabled.
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3_features{};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT shader_atomic_float2_features{};
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR
        workgroup_memory_explicit_layout_features{};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d_features{};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart_features{};
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock_features{};
    vk::DriverIdKHR driver_id{};
    vk::UniqueDebugUtilsMessengerEXT debug_callback;
    std::string vendor_name;
    MemoryAllocator* allocator{};
    vk::Queue present_queue;
    vk::Queue graphics_queue;
    vk::Queue readback_queue;
    bool has_readback_queue{};
    vk::Queue compute_queue;
    bool has_compute_queue{};
    std::vector<vk::PhysicalDevice> physical_devices;
    std::vector<std::string> available_extensions;
    // Filled before the logical device exists, since it needs just the physical one.
    std::unordered_map<vk::Format, vk::FormatProperties3> format_properties;
    // Mutable so that the const GetImageFormatProperties() can add answers; its own mutex guards
    // it.
    mutable ImageFormatCache image_format_cache;
    u32 queue_family_index{};
    bool custom_border_color{};
    bool fragment_shader_barycentric{};
    bool amd_shader_explicit_vertex_parameter{};
    bool depth_clip_control{};
    bool depth_clip_enable{};
    bool dynamic_state_3{};
    bool depth_range_unrestricted{};
    bool vertex_input_dynamic_state{};
    bool list_restart{};
    bool provoking_vertex{};
    bool shader_stencil_export{};
    bool image_load_store_lod{};
    bool amd_gcn_shader{};
    bool amd_shader_trinary_minmax{};
    bool nv_framebuffer_mixed_samples{};
    bool amd_mixed_attachment_samples{};
    bool shader_atomic_float{};
    bool shader_atomic_float2{};
    bool workgroup_memory_explicit_layout{};
    // Makes CreateDevice chain the maintenance 5 feature record.
    bool maintenance_5{};
    bool maintenance_8{};
    bool attachment_feedback_loop{};
    bool image_2d_view_of_3d{};
    bool image_view_min_lod{};
    bool shader_clock{};
    bool diagnostic_checkpoints{};
    bool device_fault{};
    bool external_memory_host{};
    bool multi_draw{};
    // Decides whether the budget record is chained and whether the allocator is told to use the
    // extension.
    bool supports_memory_budget{};
    bool supports_block_texel_view{};
    u64 total_memory_budget{};
    // Heap indices chosen by ComputeMemoryBudget; GetDeviceMemoryUsage() adds up the usage of just
    // these.
    std::vector<u64> valid_heaps;
};

} // namespace Vulkan
