/*
 * Runs SPIR-V modules on a CPU Vulkan device under the Khronos validation layer and hands back
 * what they wrote. One shared ProbeDevice is built on first use: it opens the instance, picks the
 * device, enables its features and fills a Profile from its answers. CheckModule then only
 * compiles, DrawOffscreen renders one image and returns its texels, and RunCompute uploads buffers
 * and images, dispatches once and copies the results back. These three hold one mutex while they
 * work, and destroy the objects they made before returning. Layer messages gather in the shared
 * state until TakeMessages or CheckModule empties it.
 */
#include "probe_device.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <vulkan/vulkan.h>

// Vulkan create-info structs are written with designated initializers; the fields left out are
// meant to be zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace Shader::Backend::SPIRV::Test {
namespace {

// Used both for the range in the pipeline layout and for the push itself. The two must agree,
// because pushing bytes outside the layout's range is invalid. Vulkan guarantees room for at least
// 128 bytes, so 56 fits on any device.
constexpr u32 PUSH_DATA_SIZE = 56;

// Anything but VK_SUCCESS throws, and that includes the positive status codes. A fence wait that
// runs out returns VK_TIMEOUT, which is 2, and so gives "vkWaitForFences failed: 2".
void Check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) {
        throw std::runtime_error(std::string(what) + " failed: " + std::to_string(result));
    }
}

// A host-visible, coherent memory type the resource can live in: the test device's memory is
// the host's own, so even images are read back through it.
u32 HostVisibleType(VkPhysicalDevice physical, const VkMemoryRequirements& requirements) {
    VkPhysicalDeviceMemoryProperties memory_properties;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory_properties);
    // The callers copy through mapped pointers with plain memcpy. Coherent memory is what lets
    // them do so without vkFlushMappedMemoryRanges and vkInvalidateMappedMemoryRanges.
    const VkMemoryPropertyFlags wanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (u32 t = 0; t < memory_properties.memoryTypeCount; ++t) {
        // Bit t of memoryTypeBits tells whether the resource may use memory type t: with 0b0101
        // only types 0 and 2 are considered. The masked flags are compared with the whole of
        // wanted, since a mere nonzero test would accept a type that has just one of the two
        // properties.
        if ((requirements.memoryTypeBits & (1U << t)) &&
            (memory_properties.memoryTypes[t].propertyFlags & wanted) == wanted) {
            return t;
        }
    }
    throw std::runtime_error("no host-visible coherent memory");
}

// Records commands into a one-time command buffer, submits them and waits for the device.
void SubmitAndWait(VkDevice device, VkQueue queue, u32 queue_family,
                   const std::function<void(VkCommandBuffer)>& record) {
    // Owns the pool and the fence, so they are released when a Check below throws. Vulkan ignores
    // null handles in destroy calls, so it does not matter how far the setup got. The command
    // buffer needs no entry of its own, because it is freed with its pool.
    struct Submission {
        VkDevice device;
        VkCommandPool pool{};
        VkFence fence{};
        ~Submission() {
            vkDestroyFence(device, fence, nullptr);
            vkDestroyCommandPool(device, pool, nullptr);
        }
    } s{device};
    const VkCommandPoolCreateInfo pool_info{
        .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
        .queueFamilyIndex = queue_family,
    };
    Check(vkCreateCommandPool(device, &pool_info, nullptr, &s.pool), "vkCreateCommandPool");
    const VkCommandBufferAllocateInfo command_info{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
        .commandPool = s.pool,
        .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
        .commandBufferCount = 1,
    };
    VkCommandBuffer cmd{};
    Check(vkAllocateCommandBuffers(device, &command_info, &cmd), "vkAllocateCommandBuffers");
    const VkCommandBufferBeginInfo begin{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
        .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
    };
    Check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
    // The callback only records. Nothing has run on the device until the submission below, so
    // callers may read results only after this function has returned.
    record(cmd);
    Check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
    const VkFenceCreateInfo fence_info{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    Check(vkCreateFence(device, &fence_info, nullptr, &s.fence), "vkCreateFence");
    const VkSubmitInfo submit{
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
        .commandBufferCount = 1,
        .pCommandBuffers = &cmd,
    };
    // The fence starts unsignalled and is signalled once the whole submission has finished, so
    // waiting for it covers everything the callback recorded.
    Check(vkQueueSubmit(queue, 1, &submit, s.fence), "vkQueueSubmit");
    // Generous: the software device shares a loaded machine with other tests.
    Check(vkWaitForFences(device, 1, &s.fence, VK_TRUE, 120'000'000'000ULL), "vkWaitForFences");
}

// Every module declares the 56-byte push block, so every layout carries its range.
VkResult CreateLayout(VkDevice device, VkDescriptorSetLayout set_layout, VkPipelineLayout* layout) {
    const VkPushConstantRange push_range{
        .stageFlags = VK_SHADER_STAGE_COMPUTE_BIT,
        .offset = 0,
        .size = PUSH_DATA_SIZE,
    };
    // A null set layout gives a pipeline layout with the push range and no descriptor sets, which
    // is what CheckModule asks for.
    const VkPipelineLayoutCreateInfo layout_info{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
        .setLayoutCount = set_layout ? 1U : 0U,
        .pSetLayouts = set_layout ? &set_layout : nullptr,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    };
    // The result is returned rather than checked here, because the callers differ: CheckModule
    // turns a failure into a message, while RunCompute throws.
    return vkCreatePipelineLayout(device, &layout_info, nullptr, layout);
}

// Runs inside a Vulkan call, with user pointing at State::messages. It must not take the state's
// mutex: the methods that make those calls already hold it, and it is not recursive.
VKAPI_ATTR VkBool32 VKAPI_CALL OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                         VkDebugUtilsMessageTypeFlagsEXT,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data,
                                         void* user) {
    auto* const messages = static_cast<std::vector<std::string>*>(user);
    // Only the text is kept, not the severity. When a rejected call returns a VkResult, that
    // result is VK_ERROR_VALIDATION_FAILED_EXT, so under Check one layer error shows up both as a
    // stored message and as an exception.
    messages->emplace_back(data->pMessage);
    // Skip a call the layer rejected: the driver may not survive it.
    return (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) ? VK_TRUE : VK_FALSE;
}

} // Anonymous namespace

// Holds what lives as long as the device. The messenger keeps the address of messages, so a State
// must not move once the constructor has registered it; ProbeDevice therefore keeps it behind a
// pointer.
struct ProbeDevice::State {
    std::mutex mutex;
    std::vector<std::string> messages;
    VkInstance instance{};
    VkDebugUtilsMessengerEXT messenger{};
    PFN_vkDestroyDebugUtilsMessengerEXT destroy_messenger{};
    VkPhysicalDevice physical{};
    VkDevice device{};
    VkQueue queue{};
    u32 queue_family{};
    Profile profile{};
    std::string name;
    std::string driver;

    // Device and messenger belong to the instance and must go before it. The null checks serve a
    // constructor that threw part-way: without a CPU device, for example, the instance and
    // messenger exist but the device does not. The members are still alive while this body runs,
    // so the layer can store messages even during destruction.
    ~State() {
        if (device) {
            vkDestroyDevice(device, nullptr);
        }
        if (messenger && destroy_messenger) {
            destroy_messenger(instance, messenger, nullptr);
        }
        if (instance) {
            vkDestroyInstance(instance, nullptr);
        }
    }
};

// The local static is built once, on the first call, even if several threads arrive together. If
// the constructor throws, the exception reaches the caller and the next call tries again.
ProbeDevice& ProbeDevice::Get() {
    static ProbeDevice device;
    return device;
}

// The steps depend on each other: instance, messenger, physical device, queue family, extensions,
// features, device, and last the profile. Each lasting handle goes into the state as soon as it is
// made, so an exception at any step leaves it to the destructor of State.
ProbeDevice::ProbeDevice() : state{std::make_unique<State>()} {
    State& s = *state;
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* instance_extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    // Informational and verbose messages are not asked for, so whatever is stored is at least a
    // warning. Performance warnings are included.
    VkDebugUtilsMessengerCreateInfoEXT messenger_info{
        .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT,
        .messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
        .messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT,
        .pfnUserCallback = OnMessage,
        .pUserData = &s.messages,
    };
    // Version 1.3 is needed for the VkPhysicalDeviceVulkan13Features struct queried below and for
    // vkCmdBeginRendering, which DrawOffscreen calls as a core function.
    const VkApplicationInfo app{
        .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
        .pApplicationName = "spirv-probe",
        .apiVersion = VK_API_VERSION_1_3,
    };
    // Chaining the messenger's description here lets the layer report on vkCreateInstance and
    // vkDestroyInstance themselves, when no messenger object exists. The same description is used
    // again below for the lasting messenger.
    const VkInstanceCreateInfo instance_info{
        .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
        .pNext = &messenger_info,
        .pApplicationInfo = &app,
        .enabledLayerCount = 1,
        .ppEnabledLayerNames = layers,
        .enabledExtensionCount = 1,
        .ppEnabledExtensionNames = instance_extensions,
    };
    // Fails when the validation layer or the debug utils extension is not installed, so the probes
    // cannot run without validation by accident.
    Check(vkCreateInstance(&instance_info, nullptr, &s.instance), "vkCreateInstance");
    // These are extension functions, which the Vulkan loader does not have to export, so their
    // addresses are asked for at run time. The destroy function is kept because the destructor of
    // State needs it.
    const auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(s.instance, "vkCreateDebugUtilsMessengerEXT"));
    s.destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(s.instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (!create_messenger) {
        throw std::runtime_error("debug utils unavailable");
    }
    Check(create_messenger(s.instance, &messenger_info, nullptr, &s.messenger),
          "vkCreateDebugUtilsMessengerEXT");

    // The usual two calls: the first, with a null array, gives the number of devices, and the
    // second fills an array of that size.
    u32 count = 0;
    Check(vkEnumeratePhysicalDevices(s.instance, &count, nullptr), "vkEnumeratePhysicalDevices");
    std::vector<VkPhysicalDevice> devices(count);
    Check(vkEnumeratePhysicalDevices(s.instance, &count, devices.data()),
          "vkEnumeratePhysicalDevices");
    for (const VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(candidate, &properties);
        // The first device of CPU type wins, and a GPU is passed over even when it is listed
        // first. There is no fallback: without a software device the constructor throws.
        if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
            s.physical = candidate;
            s.name = properties.deviceName;
            break;
        }
    }
    if (!s.physical) {
        throw std::runtime_error("no CPU Vulkan device");
    }

    u32 family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(s.physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(s.physical, &family_count, families.data());
    const auto family = std::find_if(families.begin(), families.end(), [](const auto& f) {
        return (f.queueFlags & VK_QUEUE_COMPUTE_BIT) != 0;
    });
    if (family == families.end()) {
        throw std::runtime_error("no compute queue");
    }
    // Vulkan names a queue family by its position in this list, so the distance from the start is
    // the index: a match on the third entry gives 2.
    s.queue_family = static_cast<u32>(family - families.begin());

    u32 extension_count = 0;
    vkEnumerateDeviceExtensionProperties(s.physical, nullptr, &extension_count, nullptr);
    std::vector<VkExtensionProperties> available(extension_count);
    vkEnumerateDeviceExtensionProperties(s.physical, nullptr, &extension_count, available.data());
    // extensionName is a character array, and comparing it with a string_view compares the text.
    // Two plain pointers would be compared by address.
    const auto has_extension = [&](std::string_view name) {
        return std::any_of(available.begin(), available.end(),
                           [&](const VkExtensionProperties& e) { return name == e.extensionName; });
    };

    // Every feature the device has is switched on, so a module is refused only for what the
    // device truly lacks.
    VkPhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_2_FEATURES_EXT};
    VkPhysicalDeviceShaderAtomicFloatFeaturesEXT atomic_float{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_FEATURES_EXT};
    VkPhysicalDeviceShaderClockFeaturesKHR clock{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CLOCK_FEATURES_KHR};
    VkPhysicalDeviceVulkan13Features features13{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features features12{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, .pNext = &features13};
    VkPhysicalDeviceVulkan11Features features11{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, .pNext = &features12};
    // The structs are linked from features to 1.1, then 1.2, then 1.3, and the extension structs
    // are appended behind the last one. A single query fills them all, and the same chain later
    // goes to vkCreateDevice.
    VkPhysicalDeviceFeatures2 features{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2,
                                       .pNext = &features11};
    std::vector<const char*> extensions;
    // Points at the pNext field to be filled next, not at a struct. With both atomic float
    // extensions present the chain grows from features13 to atomic_float to atomic_float2. A
    // struct whose extension is missing is never linked.
    void** chain_end = &features13.pNext;
    const auto add_extension = [&](const char* name, auto* feature_struct) {
        if (!has_extension(name)) {
            return false;
        }
        extensions.push_back(name);
        if (feature_struct) {
            *chain_end = feature_struct;
            // The cast is needed for the stencil export call below. VkBaseOutStructure declares
            // pNext with its own pointer type instead of void*, and the generic lambda must
            // compile for it although that call passes null and skips this branch.
            chain_end = reinterpret_cast<void**>(&feature_struct->pNext);
        }
        return true;
    };
    const bool has_atomic_float =
        add_extension(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME, &atomic_float);
    // The second extension builds on the first and may not be enabled without it, so the test of
    // has_atomic_float must come first and stop the call.
    const bool has_atomic_float2 =
        has_atomic_float &&
        add_extension(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME, &atomic_float2);
    const bool has_clock = add_extension(VK_KHR_SHADER_CLOCK_EXTENSION_NAME, &clock);
    // Stencil export has no feature struct. The typed null gives the auto* parameter something to
    // deduce, which a bare nullptr would not.
    const bool has_stencil_export = add_extension(
        VK_EXT_SHADER_STENCIL_EXPORT_EXTENSION_NAME, static_cast<VkBaseOutStructure*>(nullptr));
    // Must follow the add_extension calls, or the extension structs would stay zero, and must
    // precede the change to robustBufferAccess, which it would overwrite.
    vkGetPhysicalDeviceFeatures2(s.physical, &features);
    // Robust access changes what out-of-range accesses do, which the probes do not rely on, and
    // costs speed on the software device.
    features.features.robustBufferAccess = VK_FALSE;

    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queue_info{
        .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
        .queueFamilyIndex = s.queue_family,
        .queueCount = 1,
        .pQueuePriorities = &priority,
    };
    // pEnabledFeatures stays null because the features arrive through pNext; Vulkan does not allow
    // both ways at once.
    const VkDeviceCreateInfo device_info{
        .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
        .pNext = &features,
        .queueCreateInfoCount = 1,
        .pQueueCreateInfos = &queue_info,
        .enabledExtensionCount = static_cast<u32>(extensions.size()),
        .ppEnabledExtensionNames = extensions.data(),
    };
    Check(vkCreateDevice(s.physical, &device_info, nullptr, &s.device), "vkCreateDevice");
    vkGetDeviceQueue(s.device, s.queue_family, 0, &s.queue);

    VkPhysicalDeviceVulkan12Properties properties12{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES};
    VkPhysicalDeviceVulkan11Properties properties11{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES, .pNext = &properties12};
    VkPhysicalDeviceProperties2 properties{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, .pNext = &properties11};
    vkGetPhysicalDeviceProperties2(s.physical, &properties);
    s.driver = fmt::format("{}, driver {} {}", s.name, properties12.driverName,
                           properties12.driverInfo);
    const VkPhysicalDeviceLimits& limits = properties.properties.limits;

    // The profile starts from its defaults, and fields not assigned below keep them. Nothing in it
    // changes after the constructor.
    Profile& p = s.profile;
    // Written like the version word of a SPIR-V header, with the major number in bits 16 to 23 and
    // the minor in bits 8 to 15. This is therefore version 1.6, the highest that Vulkan 1.3
    // accepts without extensions.
    p.supported_spirv = 0x00010600;
    p.subgroup_size = properties11.subgroupSize;
    p.max_shared_memory_size = limits.maxComputeSharedMemorySize;
    p.max_viewport_width = limits.maxViewportDimensions[0];
    p.max_viewport_height = limits.maxViewportDimensions[1];
    p.support_float16 = features12.shaderFloat16;
    p.support_float64 = features.features.shaderFloat64;
    // Beside the profile, as the pipeline cache sets them.
    image_read_without_format = features.features.shaderStorageImageReadWithoutFormat;
    image_write_without_format = features.features.shaderStorageImageWriteWithoutFormat;
    // The feature bit counts only if the extension was added. Otherwise its struct was not in the
    // chain and the query never filled it. The subgroup clock below follows the same rule.
    p.supports_image_fp32_atomic_min_max =
        has_atomic_float2 && atomic_float2.shaderImageFloat32AtomicMinMax;
    p.supports_buffer_fp32_atomic_min_max =
        has_atomic_float2 && atomic_float2.shaderBufferFloat32AtomicMinMax;
    p.supports_shader_subgroup_clock = has_clock && clock.shaderSubgroupClock;
    p.supports_shader_stencil_export = has_stencil_export;
    p.supports_buffer_int64_atomics = features12.shaderBufferInt64Atomics;
    p.supports_shared_int64_atomics = features12.shaderSharedInt64Atomics;
    // ALL means the mode can be chosen separately for each float width. The answers "32-bit only"
    // and "none" both become false here, and the rounding mode below is treated in the same way.
    p.supports_denorm_behavior_independence =
        properties12.denormBehaviorIndependence == VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
    p.supports_rounding_mode_independence =
        properties12.roundingModeIndependence == VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
    p.support_fp16_denorm_preserve = properties12.shaderDenormPreserveFloat16;
    p.support_fp16_denorm_flush = properties12.shaderDenormFlushToZeroFloat16;
    p.support_fp16_round_to_zero = properties12.shaderRoundingModeRTZFloat16;
    p.support_fp32_denorm_preserve = properties12.shaderDenormPreserveFloat32;
    p.support_fp32_denorm_flush = properties12.shaderDenormFlushToZeroFloat32;
    p.support_fp32_round_to_zero = properties12.shaderRoundingModeRTZFloat32;
    p.support_fp64_denorm_preserve = properties12.shaderDenormPreserveFloat64;
    p.support_fp64_denorm_flush = properties12.shaderDenormFlushToZeroFloat64;
    p.support_fp64_round_to_zero = properties12.shaderRoundingModeRTZFloat64;
    p.support_fp16_signed_zero_inf_nan_preserve =
        properties12.shaderSignedZeroInfNanPreserveFloat16;
    p.support_fp32_signed_zero_inf_nan_preserve =
        properties12.shaderSignedZeroInfNanPreserveFloat32;
    p.support_fp64_signed_zero_inf_nan_preserve =
        properties12.shaderSignedZeroInfNanPreserveFloat64;
}

// Defined here because deleting the state needs the complete State type, which only this source
// file has.
ProbeDevice::~ProbeDevice() = default;

// The reference points into the state and is valid as long as the device. No lock is needed, since
// the profile is not written after construction.
const Profile& ProbeDevice::DeviceProfile() const {
    return state->profile;
}

std::string ProbeDevice::DeviceName() const {
    return state->name;
}

std::string ProbeDevice::DriverName() const {
    return state->driver;
}

// Hands over the gathered messages and leaves an empty list, so each message is delivered once.
// The first call may also return warnings raised while the device was being created.
std::vector<std::string> ProbeDevice::TakeMessages() {
    std::scoped_lock lock{state->mutex};
    return std::exchange(state->messages, {});
}

// Returns the layer's messages from creating the module and, for a compute module, a pipeline from
// it. A failed creation adds one more line instead of throwing. Modules of other stages get the
// module creation step only.
std::vector<std::string> ProbeDevice::CheckModule(const std::vector<u32>& spirv, bool compute) {
    // Drops messages left over from earlier calls. It has to come before the lock, because
    // TakeMessages takes the same mutex and would otherwise block for good.
    TakeMessages();
    std::scoped_lock lock{state->mutex};
    const VkShaderModuleCreateInfo module_info{
        .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
        .codeSize = spirv.size() * sizeof(u32),
        .pCode = spirv.data(),
    };
    VkShaderModule module{};
    VkResult result = vkCreateShaderModule(state->device, &module_info, nullptr, &module);
    // The layer checks a module's capabilities against the device when a pipeline is made of
    // it, so a compute module without resources is made into one.
    if (result == VK_SUCCESS && compute) {
        // This layout has the push range but no descriptor sets, so a module that uses buffers or
        // images does not fit it. Such modules go through RunCompute, which builds a matching
        // layout.
        VkPipelineLayout layout{};
        result = CreateLayout(state->device, VK_NULL_HANDLE, &layout);
        if (result == VK_SUCCESS) {
            const VkComputePipelineCreateInfo pipeline_info{
                .sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO,
                .stage =
                    {
                        .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                        .stage = VK_SHADER_STAGE_COMPUTE_BIT,
                        .module = module,
                        .pName = "main",
                    },
                .layout = layout,
            };
            VkPipeline pipeline{};
            result = vkCreateComputePipelines(state->device, VK_NULL_HANDLE, 1, &pipeline_info,
                                              nullptr, &pipeline);
            // The handle is still null if creation failed, and destroying null does nothing. The
            // layout and the module below rely on the same rule, so the failure paths need no
            // branches.
            vkDestroyPipeline(state->device, pipeline, nullptr);
        }
        vkDestroyPipelineLayout(state->device, layout, nullptr);
    }
    vkDestroyShaderModule(state->device, module, nullptr);
    // Taken directly rather than through TakeMessages, because the mutex is already held. Doing it
    // after the destroy calls includes anything the layer says about those.
    std::vector<std::string> messages = std::exchange(state->messages, {});
    if (result != VK_SUCCESS) {
        // The number is the raw VkResult. A call stopped by the layer gives -1000011001, and then
        // the layer's own message stands before this line.
        messages.push_back("module or pipeline creation failed: " + std::to_string(result));
    }
    return messages;
}

// Draws once into a new image and returns its texels row by row, one word each, so pixel (x, y) is
// at y * width + x. The bytes lie in memory as red, green, blue, alpha, which makes opaque red
// 0xFF0000FF on a little-endian host. Layer messages stay in the state for TakeMessages.
std::vector<u32> ProbeDevice::DrawOffscreen(const DrawStages& stages, u32 width, u32 height,
                                            u32 vertex_count, u32 patch_control_points) {
    std::scoped_lock lock{state->mutex};
    const VkDevice device = state->device;
    // The readback buffer and the returned vector count one u32 per texel, so another format here
    // must also take four bytes, or those sizes must change with it.
    constexpr VkFormat FORMAT = VK_FORMAT_R8G8B8A8_UNORM;
    // The control stage alone decides. If it is given, the evaluation stage must be given too, and
    // patch_control_points is used only in that case.
    const bool tessellated = !stages.tess_control.empty();

    // Each handle is stored here as soon as it is made, so an exception at any Check releases what
    // exists so far. The destructor goes from user to used: pipeline before layout, view before
    // image, and buffer and image before their memory.
    struct Cleanup {
        VkDevice device;
        VkImage image{};
        VkDeviceMemory image_memory{};
        VkImageView view{};
        VkBuffer buffer{};
        VkDeviceMemory buffer_memory{};
        std::vector<VkShaderModule> modules;
        VkPipelineLayout layout{};
        VkPipeline pipeline{};
        ~Cleanup() {
            vkDestroyPipeline(device, pipeline, nullptr);
            vkDestroyPipelineLayout(device, layout, nullptr);
            for (const VkShaderModule module : modules) {
                vkDestroyShaderModule(device, module, nullptr);
            }
            vkDestroyBuffer(device, buffer, nullptr);
            vkFreeMemory(device, buffer_memory, nullptr);
            vkDestroyImageView(device, view, nullptr);
            vkDestroyImage(device, image, nullptr);
            vkFreeMemory(device, image_memory, nullptr);
        }
    } c{device};

    // With optimal tiling the layout of the texels in memory is up to the driver, so they cannot
    // be read as rows through a mapping. That is why the image also has transfer source usage and
    // is copied to a buffer at the end.
    const VkImageCreateInfo image_info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = FORMAT,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    Check(vkCreateImage(device, &image_info, nullptr, &c.image), "vkCreateImage");
    VkMemoryRequirements image_requirements;
    vkGetImageMemoryRequirements(device, c.image, &image_requirements);
    // The size comes from the driver, not from width * height * 4, because alignment and tiling
    // may need more.
    const VkMemoryAllocateInfo image_allocate{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .allocationSize = image_requirements.size,
        .memoryTypeIndex = HostVisibleType(state->physical, image_requirements),
    };
    Check(vkAllocateMemory(device, &image_allocate, nullptr, &c.image_memory), "vkAllocateMemory");
    // The image must have its memory before a view of it can be created.
    Check(vkBindImageMemory(device, c.image, c.image_memory, 0), "vkBindImageMemory");
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    const VkImageViewCreateInfo view_info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        .image = c.image,
        .viewType = VK_IMAGE_VIEW_TYPE_2D,
        .format = FORMAT,
        .subresourceRange = range,
    };
    Check(vkCreateImageView(device, &view_info, nullptr, &c.view), "vkCreateImageView");

    // Width is widened before the first multiplication. In 32 bits an image of 65536 by 65536
    // would already give 0.
    const VkDeviceSize size = VkDeviceSize{width} * height * sizeof(u32);
    const VkBufferCreateInfo buffer_info{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .size = size,
        .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
    };
    Check(vkCreateBuffer(device, &buffer_info, nullptr, &c.buffer), "vkCreateBuffer");
    VkMemoryRequirements buffer_requirements;
    vkGetBufferMemoryRequirements(device, c.buffer, &buffer_requirements);
    const VkMemoryAllocateInfo buffer_allocate{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .allocationSize = buffer_requirements.size,
        .memoryTypeIndex = HostVisibleType(state->physical, buffer_requirements),
    };
    Check(vkAllocateMemory(device, &buffer_allocate, nullptr, &c.buffer_memory),
          "vkAllocateMemory");
    Check(vkBindBufferMemory(device, c.buffer, c.buffer_memory, 0), "vkBindBufferMemory");

    std::vector<VkPipelineShaderStageCreateInfo> stage_infos;
    // An empty word list means that the stage is not used. The module is stored in the cleanup
    // list before anything else can throw, and it must live until the pipeline has been created.
    // codeSize is in bytes, so 100 words give 400.
    const auto add_stage = [&](const std::vector<u32>& words, VkShaderStageFlagBits stage) {
        if (words.empty()) {
            return;
        }
        const VkShaderModuleCreateInfo module_info{
            .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
            .codeSize = words.size() * sizeof(u32),
            .pCode = words.data(),
        };
        VkShaderModule module{};
        Check(vkCreateShaderModule(device, &module_info, nullptr, &module),
              "vkCreateShaderModule");
        c.modules.push_back(module);
        stage_infos.push_back(VkPipelineShaderStageCreateInfo{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
            .stage = stage,
            .module = module,
            .pName = "main",
        });
    };
    add_stage(stages.vertex, VK_SHADER_STAGE_VERTEX_BIT);
    add_stage(stages.tess_control, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT);
    add_stage(stages.tess_eval, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT);
    add_stage(stages.fragment, VK_SHADER_STAGE_FRAGMENT_BIT);

    // Unlike the compute layouts this one is empty, so modules drawn here have neither descriptors
    // nor push constants to read.
    const VkPipelineLayoutCreateInfo layout_info{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    Check(vkCreatePipelineLayout(device, &layout_info, nullptr, &c.layout),
          "vkCreatePipelineLayout");
    // No vertex buffers are described, so the vertex shader has to make its positions from the
    // vertex index or from constants.
    const VkPipelineVertexInputStateCreateInfo vertex_input{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    // Tessellation stages accept only patch lists. Without them every three vertices form a
    // triangle, so 6 vertices give two triangles; with 3 control points per patch they give two
    // patches.
    const VkPipelineInputAssemblyStateCreateInfo input_assembly{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
        .topology = tessellated ? VK_PRIMITIVE_TOPOLOGY_PATCH_LIST
                                : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
    };
    const VkPipelineTessellationStateCreateInfo tessellation{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO,
        .patchControlPoints = patch_control_points,
    };
    // Viewport and scissor cover the whole image and are fixed in the pipeline. No dynamic state
    // is declared, so the command buffer does not set them.
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height),
                              0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {width, height}};
    const VkPipelineViewportStateCreateInfo viewport_state{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
        .viewportCount = 1,
        .pViewports = &viewport,
        .scissorCount = 1,
        .pScissors = &scissor,
    };
    // Without culling a triangle is drawn whichever way it winds, but frontFace still decides what
    // the fragment shader sees as front-facing. The line width must be 1.0 unless wide lines are
    // enabled, so the zero of a left-out field will not do.
    const VkPipelineRasterizationStateCreateInfo rasterization{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
        .polygonMode = VK_POLYGON_MODE_FILL,
        .cullMode = VK_CULL_MODE_NONE,
        .frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE,
        .lineWidth = 1.0f,
    };
    const VkPipelineMultisampleStateCreateInfo multisample{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
        .rasterizationSamples = VK_SAMPLE_COUNT_1_BIT,
    };
    // Blending is off because its field is left at zero. The write mask has to be given, since a
    // mask of zero would keep every channel from being written.
    const VkPipelineColorBlendAttachmentState blend_attachment{
        .colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                          VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT,
    };
    const VkPipelineColorBlendStateCreateInfo blend{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
        .attachmentCount = 1,
        .pAttachments = &blend_attachment,
    };
    // Takes the place of a render pass object. The format must be the one of the view that
    // vkCmdBeginRendering attaches later.
    const VkPipelineRenderingCreateInfo rendering_info{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO,
        .colorAttachmentCount = 1,
        .pColorAttachmentFormats = &FORMAT,
    };
    const VkGraphicsPipelineCreateInfo pipeline_info{
        .sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
        .pNext = &rendering_info,
        .stageCount = static_cast<u32>(stage_infos.size()),
        .pStages = stage_infos.data(),
        .pVertexInputState = &vertex_input,
        .pInputAssemblyState = &input_assembly,
        .pTessellationState = tessellated ? &tessellation : nullptr,
        .pViewportState = &viewport_state,
        .pRasterizationState = &rasterization,
        .pMultisampleState = &multisample,
        .pColorBlendState = &blend,
        .layout = c.layout,
    };
    Check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                    &c.pipeline),
          "vkCreateGraphicsPipelines");

    SubmitAndWait(state->device, state->queue, state->queue_family, [&](VkCommandBuffer cmd) {
        // Changes the image's layout and orders the work around the change: writes of the source
        // stage are finished and visible before the destination stage starts. The ignored queue
        // families mean that no ownership changes hands.
        const auto transition = [&](VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                                    VkAccessFlags dst_access, VkPipelineStageFlags src_stage,
                                    VkPipelineStageFlags dst_stage) {
            const VkImageMemoryBarrier barrier{
                .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                .srcAccessMask = src_access,
                .dstAccessMask = dst_access,
                .oldLayout = from,
                .newLayout = to,
                .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                .image = c.image,
                .subresourceRange = range,
            };
            vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
        };
        // Coming from the undefined layout discards the old contents, which is fine because the
        // attachment is cleared next.
        transition(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
        // The clear value is zero in all four channels, so a pixel that no triangle covers comes
        // back as 0. This tells it apart from opaque black, which is 0xFF000000.
        const VkRenderingAttachmentInfo color_attachment{
            .sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO,
            .imageView = c.view,
            .imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
            .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
            .clearValue = {},
        };
        const VkRenderingInfo rendering{
            .sType = VK_STRUCTURE_TYPE_RENDERING_INFO,
            .renderArea = scissor,
            .layerCount = 1,
            .colorAttachmentCount = 1,
            .pColorAttachments = &color_attachment,
        };
        vkCmdBeginRendering(cmd, &rendering);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, c.pipeline);
        vkCmdDraw(cmd, vertex_count, 1, 0, 0);
        vkCmdEndRendering(cmd);
        // Recorded after the rendering has ended, because the layout of an attachment may not be
        // changed while it is being rendered to. It also makes the copy wait for the colour
        // writes.
        transition(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        // Row length and image height are left at zero, which means tightly packed rows, so the
        // copy fills exactly width * height words.
        const VkBufferImageCopy copy{
            .imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
            .imageExtent = {width, height, 1},
        };
        vkCmdCopyImageToBuffer(cmd, c.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, c.buffer, 1,
                               &copy);
        // Waiting for the fence does not by itself make device writes visible to the host. This
        // barrier does, so the memcpy below reads the copied texels.
        const VkMemoryBarrier host_barrier{
            .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
            .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
            .dstAccessMask = VK_ACCESS_HOST_READ_BIT,
        };
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                             &host_barrier, 0, nullptr, 0, nullptr);
    });

    void* mapped = nullptr;
    Check(vkMapMemory(device, c.buffer_memory, 0, size, 0, &mapped), "vkMapMemory");
    // The words are copied into a vector of the caller's own, because the buffer and its memory go
    // away with c on return.
    std::vector<u32> texels(static_cast<size_t>(width) * height);
    std::memcpy(texels.data(), mapped, size);
    vkUnmapMemory(device, c.buffer_memory);
    return texels;
}

std::vector<std::vector<u32>> ProbeDevice::RunCompute(const std::vector<u32>& spirv,
                                                      std::vector<std::vector<u32>> buffers,
                                                      std::array<u32, 3> groups,
                                                      std::span<const u8> push_data) {
    // The full overload takes its images by non-const reference, since it writes results into
    // them, so even an empty list must be a named variable.
    std::vector<ProbeImage> no_images;
    return RunCompute(spirv, std::move(buffers), no_images, groups, push_data);
}

// Uploads the inputs, dispatches the module once and collects what it wrote. Buffers come in by
// value and return in the same order with the contents the shader left; the texels of storage
// images are replaced in place. The caller's sizes set the sizes of the results, so room for
// output must be passed in. A failed Vulkan call throws.
std::vector<std::vector<u32>> ProbeDevice::RunCompute(const std::vector<u32>& spirv,
                                                      std::vector<std::vector<u32>> buffers,
                                                      std::vector<ProbeImage>& images,
                                                      std::array<u32, 3> groups,
                                                      std::span<const u8> push_data) {
    std::scoped_lock lock{state->mutex};
    const VkDevice device = state->device;
    const u32 num_buffers = static_cast<u32>(buffers.size());
    const u32 num_images = static_cast<u32>(images.size());
    u32 num_samplers = 0;
    for (const ProbeImage& image : images) {
        num_samplers += image.kind == ProbeImage::Kind::Sampled ? 1 : 0;
    }
    // Each sampled image brings a sampler with it. Two buffers, one storage image and one sampled
    // image make 2 + 2 + 1 = 5 bindings: buffers at 0 and 1, images at 2 and 3, and the sampler at
    // 4.
    const u32 num_bindings = num_buffers + num_images + num_samplers;

    // Objects are destroyed in reverse order on every path, success or failure.
    struct Cleanup {
        VkDevice device;
        std::vector<VkBuffer> buffers;
        std::vector<VkDeviceMemory> memories;
        std::vector<VkImage> images;
        std::vector<VkImageView> views;
        std::vector<VkSampler> samplers;
        VkShaderModule module{};
        VkDescriptorSetLayout set_layout{};
        VkPipelineLayout layout{};
        VkPipeline pipeline{};
        VkDescriptorPool pool{};
        // The descriptor set goes with its pool. Freeing memory also unmaps it, so the mapped
        // pointers below are valid only until c is destroyed, and results must be copied out
        // before that.
        ~Cleanup() {
            vkDestroyDescriptorPool(device, pool, nullptr);
            vkDestroyPipeline(device, pipeline, nullptr);
            vkDestroyPipelineLayout(device, layout, nullptr);
            vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
            vkDestroyShaderModule(device, module, nullptr);
            for (const VkSampler sampler : samplers) {
                vkDestroySampler(device, sampler, nullptr);
            }
            for (const VkImageView view : views) {
                vkDestroyImageView(device, view, nullptr);
            }
            for (const VkImage image : images) {
                vkDestroyImage(device, image, nullptr);
            }
            for (const VkBuffer buffer : buffers) {
                vkDestroyBuffer(device, buffer, nullptr);
            }
            for (const VkDeviceMemory memory : memories) {
                vkFreeMemory(device, memory, nullptr);
            }
        }
    } c{device, {}, {}, {}, {}, {}};

    // Despite its name this only allocates the memory and records it for cleanup. The callers bind
    // it themselves, because buffers and images have different bind calls. Each resource has an
    // allocation of its own, hence the offset 0 everywhere.
    const auto bind_memory = [&](const VkMemoryRequirements& requirements) {
        const VkMemoryAllocateInfo allocate_info{
            .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
            .allocationSize = requirements.size,
            .memoryTypeIndex = HostVisibleType(state->physical, requirements),
        };
        VkDeviceMemory memory{};
        Check(vkAllocateMemory(device, &allocate_info, nullptr, &memory), "vkAllocateMemory");
        c.memories.push_back(memory);
        return memory;
    };
    // Image texels travel through one staging buffer per image.
    std::vector<void*> staging_mapped(num_images);
    std::vector<VkBuffer> staging(num_images);
    for (u32 i = 0; i < num_images; ++i) {
        // Vulkan does not allow a buffer of size zero, hence the minimum of 4 bytes. The buffer is
        // a copy source for the upload and a copy destination for the readback, so it needs both
        // usages.
        const VkBufferCreateInfo staging_info{
            .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
            .size = std::max<VkDeviceSize>(images[i].texels.size() * sizeof(u32), 4),
            .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
            .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        };
        Check(vkCreateBuffer(device, &staging_info, nullptr, &staging[i]), "vkCreateBuffer");
        c.buffers.push_back(staging[i]);
        VkMemoryRequirements requirements;
        vkGetBufferMemoryRequirements(device, staging[i], &requirements);
        const VkDeviceMemory memory = bind_memory(requirements);
        Check(vkBindBufferMemory(device, staging[i], memory, 0), "vkBindBufferMemory");
        // The mapping stays open for the whole call, because the same pointer serves the upload
        // here and the readback at the end.
        Check(vkMapMemory(device, memory, 0, staging_info.size, 0, &staging_mapped[i]),
              "vkMapMemory");
        std::memcpy(staging_mapped[i], images[i].texels.data(),
                    images[i].texels.size() * sizeof(u32));
    }
    std::vector<VkDescriptorImageInfo> image_descriptors(num_images);
    std::vector<VkDescriptorImageInfo> sampler_descriptors;
    for (u32 i = 0; i < num_images; ++i) {
        const ProbeImage& probe = images[i];
        const bool storage = probe.kind == ProbeImage::Kind::Storage;
        // The layers field is the depth of a 3D image and the array size otherwise. With 4 by 4
        // texels and 3 layers, a 3D image gets the extent {4, 4, 3} and one array layer, and a 2D
        // image the extent {4, 4, 1} and three array layers.
        const VkImageCreateInfo image_info{
            .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
            .imageType = probe.is_3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D,
            .format = static_cast<VkFormat>(probe.format),
            .extent = {probe.width, probe.height, probe.is_3d ? probe.layers : 1U},
            .mipLevels = 1,
            .arrayLayers = probe.is_3d ? 1U : probe.layers,
            .samples = VK_SAMPLE_COUNT_1_BIT,
            .tiling = VK_IMAGE_TILING_OPTIMAL,
            .usage = static_cast<VkImageUsageFlags>(
                VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                (storage ? VK_IMAGE_USAGE_STORAGE_BIT : VK_IMAGE_USAGE_SAMPLED_BIT)),
            .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
            .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
        };
        VkImage image{};
        Check(vkCreateImage(device, &image_info, nullptr, &image), "vkCreateImage");
        c.images.push_back(image);
        VkMemoryRequirements requirements;
        vkGetImageMemoryRequirements(device, image, &requirements);
        Check(vkBindImageMemory(device, image, bind_memory(requirements), 0), "vkBindImageMemory");
        // One layer gives a plain 2D view and more than one an array view. The image type declared
        // in the shader must match, so a shader that expects an array needs at least two layers
        // here.
        const VkImageViewCreateInfo view_info{
            .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
            .image = image,
            .viewType = probe.is_3d        ? VK_IMAGE_VIEW_TYPE_3D
                        : probe.layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY
                                           : VK_IMAGE_VIEW_TYPE_2D,
            .format = image_info.format,
            .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, image_info.arrayLayers},
        };
        VkImageView view{};
        Check(vkCreateImageView(device, &view_info, nullptr, &view), "vkCreateImageView");
        c.views.push_back(view);
        // The layout named here must be the one the image is in during the dispatch. The upload
        // commands below move each image to GENERAL, for storage and sampled images alike.
        image_descriptors[i] = VkDescriptorImageInfo{VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
        if (!storage) {
            // Nearest filtering and clamping to the edge make every sample return one stored
            // texel, not a mixture, so results can be compared exactly.
            const VkSamplerCreateInfo sampler_info{
                .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
                .magFilter = VK_FILTER_NEAREST,
                .minFilter = VK_FILTER_NEAREST,
                .mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST,
                .addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                .addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                .addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                .maxLod = 0.0f,
            };
            VkSampler sampler{};
            Check(vkCreateSampler(device, &sampler_info, nullptr, &sampler), "vkCreateSampler");
            c.samplers.push_back(sampler);
            // This list holds sampled images only, in image order, so its index is not the image's
            // index. With a storage image followed by a sampled one, entry 0 belongs to images[1].
            sampler_descriptors.push_back(
                VkDescriptorImageInfo{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
        }
    }

    std::vector<void*> mapped(num_buffers);
    std::vector<VkDescriptorBufferInfo> descriptors(num_buffers);
    for (u32 i = 0; i < num_buffers; ++i) {
        // An empty buffer still gets one word so that it can be bound.
        if (buffers[i].empty()) {
            // The added word is kept, so a buffer passed in empty comes back with one word.
            buffers[i].push_back(0);
        }
        const VkDeviceSize size = buffers[i].size() * sizeof(u32);
        const VkBufferCreateInfo buffer_info{
            .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
            .size = size,
            .usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
            .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        };
        VkBuffer buffer{};
        Check(vkCreateBuffer(device, &buffer_info, nullptr, &buffer), "vkCreateBuffer");
        c.buffers.push_back(buffer);
        VkMemoryRequirements requirements;
        vkGetBufferMemoryRequirements(device, buffer, &requirements);
        const VkDeviceMemory memory = bind_memory(requirements);
        Check(vkBindBufferMemory(device, buffer, memory, 0), "vkBindBufferMemory");
        Check(vkMapMemory(device, memory, 0, size, 0, &mapped[i]), "vkMapMemory");
        std::memcpy(mapped[i], buffers[i].data(), size);
        // The range is the size of the data and not that of the allocation, which may be larger. A
        // shader that asks for the length of its runtime array therefore sees the caller's size.
        descriptors[i] = VkDescriptorBufferInfo{buffer, 0, size};
    }

    const VkShaderModuleCreateInfo module_info{
        .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
        .codeSize = spirv.size() * sizeof(u32),
        .pCode = spirv.data(),
    };
    Check(vkCreateShaderModule(device, &module_info, nullptr, &c.module), "vkCreateShaderModule");
    // Buffers, then images, then samplers, numbered without gaps as the back end binds them.
    std::vector<VkDescriptorType> types(num_buffers, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    for (const ProbeImage& image : images) {
        types.push_back(image.kind == ProbeImage::Kind::Storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                                                : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE);
    }
    // Resizing leaves the entries made so far and fills the rest with samplers. With two buffers
    // and two images, entries 0 to 3 stay and entry 4 becomes a sampler.
    types.resize(num_bindings, VK_DESCRIPTOR_TYPE_SAMPLER);
    std::vector<VkDescriptorSetLayoutBinding> bindings(num_bindings);
    for (u32 i = 0; i < num_bindings; ++i) {
        // The index in types is the binding number. Here and in the writes below it must mean the
        // same resource, or the shader would be given the wrong one.
        bindings[i] = VkDescriptorSetLayoutBinding{
            .binding = i,
            .descriptorType = types[i],
            .descriptorCount = 1,
            .stageFlags = VK_SHADER_STAGE_COMPUTE_BIT,
        };
    }
    const VkDescriptorSetLayoutCreateInfo set_layout_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
        .bindingCount = num_bindings,
        .pBindings = bindings.data(),
    };
    Check(vkCreateDescriptorSetLayout(device, &set_layout_info, nullptr, &c.set_layout),
          "vkCreateDescriptorSetLayout");
    Check(CreateLayout(device, c.set_layout, &c.layout), "vkCreatePipelineLayout");
    const VkComputePipelineCreateInfo pipeline_info{
        .sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO,
        .stage =
            {
                .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                .stage = VK_SHADER_STAGE_COMPUTE_BIT,
                .module = c.module,
                .pName = "main",
            },
        .layout = c.layout,
    };
    Check(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                   &c.pipeline),
          "vkCreateComputePipelines");
    // A pool size of zero is not allowed, hence the minimum of 1. The images are not counted by
    // kind: num_images is an upper limit for both the storage and the sampled entries.
    const VkDescriptorPoolSize pool_sizes[] = {
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, std::max<u32>(num_buffers, 1)},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, std::max<u32>(num_images, 1)},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, std::max<u32>(num_images, 1)},
        {VK_DESCRIPTOR_TYPE_SAMPLER, std::max<u32>(num_samplers, 1)},
    };
    const VkDescriptorPoolCreateInfo pool_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
        .maxSets = 1,
        .poolSizeCount = 4,
        .pPoolSizes = pool_sizes,
    };
    Check(vkCreateDescriptorPool(device, &pool_info, nullptr, &c.pool), "vkCreateDescriptorPool");
    const VkDescriptorSetAllocateInfo set_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
        .descriptorPool = c.pool,
        .descriptorSetCount = 1,
        .pSetLayouts = &c.set_layout,
    };
    VkDescriptorSet set{};
    Check(vkAllocateDescriptorSets(device, &set_info, &set), "vkAllocateDescriptorSets");
    std::vector<VkWriteDescriptorSet> writes(num_bindings);
    for (u32 i = 0; i < num_bindings; ++i) {
        writes[i] = VkWriteDescriptorSet{
            .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
            .dstSet = set,
            .dstBinding = i,
            .descriptorCount = 1,
            .descriptorType = types[i],
        };
        // The binding number is turned back into an index of the matching list. With two buffers
        // and two images, binding 3 is image_descriptors[1] and binding 4 is
        // sampler_descriptors[0]. The lists have reached their final size by now, so the pointers
        // hold until the update.
        if (i < num_buffers) {
            writes[i].pBufferInfo = &descriptors[i];
        } else if (i < num_buffers + num_images) {
            writes[i].pImageInfo = &image_descriptors[i - num_buffers];
        } else {
            writes[i].pImageInfo = &sampler_descriptors[i - num_buffers - num_images];
        }
    }
    // Has to happen before the set is bound, because updating a set that is already bound in a
    // command buffer makes that command buffer invalid.
    vkUpdateDescriptorSets(device, num_bindings, writes.data(), 0, nullptr);

    std::vector<VkBufferImageCopy> copies(num_images);
    for (u32 i = 0; i < num_images; ++i) {
        const ProbeImage& probe = images[i];
        // One region serves both directions, upload and readback. Its rows and layers are tightly
        // packed, so texels must hold the whole image in that order. Depth and layer count follow
        // the same 3D rule as at image creation.
        copies[i] = VkBufferImageCopy{
            .imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, probe.is_3d ? 1U : probe.layers},
            .imageExtent = {probe.width, probe.height, probe.is_3d ? probe.layers : 1U},
        };
    }
    SubmitAndWait(state->device, state->queue, state->queue_family, [&](VkCommandBuffer cmd) {
        // Works on image i and covers all its layers; a 3D image counts as one layer, whatever its
        // depth. The stages and accesses say what must be finished before the layout changes and
        // what has to wait for it.
        const auto transition = [&](u32 i, VkImageLayout from, VkImageLayout to,
                                    VkPipelineStageFlags src_stage, VkAccessFlags src_access,
                                    VkPipelineStageFlags dst_stage, VkAccessFlags dst_access) {
            const VkImageMemoryBarrier image_barrier{
                .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                .srcAccessMask = src_access,
                .dstAccessMask = dst_access,
                .oldLayout = from,
                .newLayout = to,
                .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                .image = c.images[i],
                .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0,
                                     copies[i].imageSubresource.layerCount},
            };
            vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1,
                                 &image_barrier);
        };
        // Each image goes from undefined to transfer destination, receives its texels, and then
        // moves to the layout named in its descriptor. The second barrier also keeps the shader
        // from starting before the copy has finished.
        for (u32 i = 0; i < num_images; ++i) {
            transition(i, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_ACCESS_TRANSFER_WRITE_BIT);
            vkCmdCopyBufferToImage(cmd, staging[i], c.images[i],
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copies[i]);
            transition(i, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                       VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
        }
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, c.pipeline);
        // A module without resources has an empty set, which need not be bound.
        if (num_bindings > 0) {
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, c.layout, 0, 1, &set, 0,
                                    nullptr);
        }
        // The block starts as zeros and is always pushed whole. If the caller gives 8 bytes, bytes
        // 8 to 55 are zero; anything beyond 56 bytes is cut off.
        std::array<u8, PUSH_DATA_SIZE> push{};
        // An empty span may have no storage at all: copy nothing from it rather than from null.
        std::copy_n(push_data.begin(), std::min<size_t>(push_data.size(), push.size()), push.begin());
        vkCmdPushConstants(cmd, c.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, PUSH_DATA_SIZE,
                           push.data());
        vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
        // Makes the shader's writes to the storage buffers visible to the host, which reads them
        // through the mappings after the wait.
        const VkMemoryBarrier barrier{
            .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
            .srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT,
            .dstAccessMask = VK_ACCESS_HOST_READ_BIT,
        };
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
        // Storage images come back through their staging buffers.
        for (u32 i = 0; i < num_images; ++i) {
            // A shader cannot write to a sampled image, so its texels stay as the caller gave them
            // and need no copy back.
            if (images[i].kind != ProbeImage::Kind::Storage) {
                continue;
            }
            // Waits for the shader's image writes before the copy reads them, and moves the image
            // to the layout that the copy names.
            transition(i, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
            vkCmdCopyImageToBuffer(cmd, c.images[i], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                   staging[i], 1, &copies[i]);
        }
        // The earlier host barrier covers shader writes only. The staging buffers are written by
        // the copies just recorded, so those need a barrier of their own.
        const VkMemoryBarrier readback{
            .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
            .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
            .dstAccessMask = VK_ACCESS_HOST_READ_BIT,
        };
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                             1, &readback, 0, nullptr, 0, nullptr);
    });

    for (u32 i = 0; i < num_buffers; ++i) {
        // The buffer was created with exactly this many bytes, so the copy stays inside the
        // mapping.
        std::memcpy(buffers[i].data(), mapped[i], buffers[i].size() * sizeof(u32));
    }
    for (u32 i = 0; i < num_images; ++i) {
        if (images[i].kind == ProbeImage::Kind::Storage) {
            // Overwrites the caller's texels with the same number of words that were uploaded, so
            // the vector keeps its size.
            std::memcpy(images[i].texels.data(), staging_mapped[i],
                        images[i].texels.size() * sizeof(u32));
        }
    }
    return buffers;
}

} // namespace Shader::Backend::SPIRV::Test
