/*
 * Runs compute shaders on the first CPU-type Vulkan device and gathers the error messages of the
 * validation layer. The constructor puts the instance, messenger, device and queue into a State
 * that lives as long as the harness, while Run builds its own buffer, pipeline, command pool and
 * fence per call and releases them when it leaves. Vulkan results pass through Check, which turns
 * anything but VK_SUCCESS into an exception, and OnMessage appends errors to the list in State.
 * That list is not cleared between runs, so a later failure or query also shows errors of earlier
 * runs.
 */
#include "vulkan_harness.h"

#include <cstring>
#include <stdexcept>

#include <vulkan/vulkan.h>

// Vulkan create-info structs are written with designated initializers; the fields left out are
// meant to be zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace SiritTest {

namespace {

// Positive status codes count as failures too, not just the negative error codes: VK_TIMEOUT gives
// "vkWaitForFences failed: 2". When a list is passed, the collected layer messages follow, one per
// line, because the number alone rarely tells what was rejected.
void Check(VkResult result, const char* what, const std::vector<std::string>* errors = nullptr) {
    if (result != VK_SUCCESS) {
        std::string message = std::string(what) + " failed: " + std::to_string(result);
        for (const std::string& error : errors ? *errors : std::vector<std::string>{}) {
            message += "\n" + error;
        }
        throw std::runtime_error(message);
    }
}

// Called by the validation layer in the middle of a Vulkan call. The user pointer must be the
// errors vector given as pUserData. Warnings are subscribed to as well but are dropped here, since
// only messages with the error bit are stored.
VKAPI_ATTR VkBool32 VKAPI_CALL OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                         VkDebugUtilsMessageTypeFlagsEXT,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data,
                                         void* user) {
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        // The text is copied into a string because the callback data is valid only during this
        // call.
        static_cast<std::vector<std::string>*>(user)->emplace_back(data->pMessage);
        // Skip the offending call: the driver may not survive what the layer rejected.
        return VK_TRUE;
    }
    // VK_FALSE lets the triggering call go on as if no messenger were installed.
    return VK_FALSE;
}

} // namespace

// Handles start out null, so the destructor can tell how far construction got. The object sits on
// the heap behind a unique_ptr, which keeps the address of errors stable for the messenger.
struct ComputeHarness::State {
    std::vector<std::string> errors;
    VkInstance instance{};
    VkDebugUtilsMessengerEXT messenger{};
    VkPhysicalDevice physical{};
    VkDevice device{};
    VkQueue queue{};
    std::uint32_t queue_family{};
    PFN_vkDestroyDebugUtilsMessengerEXT destroy_messenger{};

    // Also runs when the ComputeHarness constructor throws halfway, because the state member is
    // already complete by then. The device and messenger must go before the instance they were
    // created from. The errors vector is still alive during this body, so messages raised by the
    // destroy calls have somewhere to go.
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

ComputeHarness::ComputeHarness() : state{std::make_unique<State>()} {
    State& s = *state;
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    // Used twice: chained into the instance creation, where it covers only vkCreateInstance and
    // vkDestroyInstance, and then for the persistent messenger that covers the calls in between.
    VkDebugUtilsMessengerCreateInfoEXT messenger_info{
        .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT,
        .messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
        .messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT,
        .pfnUserCallback = OnMessage,
        .pUserData = &s.errors,
    };
    const VkApplicationInfo app{
        .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
        .pApplicationName = "sirit-test",
        .apiVersion = VK_API_VERSION_1_3,
    };
    const VkInstanceCreateInfo instance_info{
        .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
        .pNext = &messenger_info, // also reports errors of instance creation itself
        .pApplicationInfo = &app,
        .enabledLayerCount = 1,
        .ppEnabledLayerNames = layers,
        .enabledExtensionCount = 1,
        .ppEnabledExtensionNames = extensions,
    };
    // A missing layer or extension makes this call fail, which is how an absent validation layer
    // becomes an exception.
    Check(vkCreateInstance(&instance_info, nullptr, &s.instance), "vkCreateInstance");
    // Extension functions have to be looked up through the instance. The destroy function is
    // fetched before the messenger exists, so State can release the messenger whatever fails
    // later.
    const auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(s.instance, "vkCreateDebugUtilsMessengerEXT"));
    s.destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(s.instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (!create_messenger) {
        throw std::runtime_error("debug utils unavailable");
    }
    Check(create_messenger(s.instance, &messenger_info, nullptr, &s.messenger),
          "vkCreateDebugUtilsMessengerEXT");

    // The first call asks for the count, the second fills the array. With no devices the loop
    // below does nothing and the null check after it throws.
    std::uint32_t count = 0;
    Check(vkEnumeratePhysicalDevices(s.instance, &count, nullptr), "vkEnumeratePhysicalDevices");
    std::vector<VkPhysicalDevice> devices(count);
    Check(vkEnumeratePhysicalDevices(s.instance, &count, devices.data()),
          "vkEnumeratePhysicalDevices");
    for (const VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(candidate, &properties);
        // Hardware GPUs are passed over, so results do not depend on the graphics card of the
        // machine. The first CPU device wins.
        if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
            s.physical = candidate;
            break;
        }
    }
    if (!s.physical) {
        throw std::runtime_error("no CPU Vulkan device");
    }
    std::uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(s.physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(s.physical, &family_count, families.data());
    // A separate flag is needed because 0 is a valid family index and cannot stand for "not
    // found".
    bool found = false;
    for (std::uint32_t i = 0; i < family_count && !found; ++i) {
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
            s.queue_family = i;
            found = true;
        }
    }
    if (!found) {
        throw std::runtime_error("no compute queue");
    }
    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queue_info{
        .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
        .queueFamilyIndex = s.queue_family,
        .queueCount = 1,
        .pQueuePriorities = &priority,
    };
    // No device extensions or optional features are requested, so a shader that needs one, such as
    // 64-bit integers, is outside what this device was created for.
    const VkDeviceCreateInfo device_info{
        .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
        .queueCreateInfoCount = 1,
        .pQueueCreateInfos = &queue_info,
    };
    Check(vkCreateDevice(s.physical, &device_info, nullptr, &s.device), "vkCreateDevice");
    vkGetDeviceQueue(s.device, s.queue_family, 0, &s.queue);
}

// Defaulted here rather than in the header because unique_ptr needs the complete State type to
// delete it.
ComputeHarness::~ComputeHarness() = default;

// The reference points into the harness, so it must not outlive it, and later calls to Run may add
// to the list it refers to.
const std::vector<std::string>& ComputeHarness::ValidationErrors() const {
    return state->errors;
}

std::string ComputeHarness::DeviceName() const {
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(state->physical, &properties);
    return properties.deviceName;
}

// Blocks until the shader has finished, then returns as many words as were passed in. The data
// must not be empty, since Vulkan requires a buffer size above zero. Errors raised in calls
// without a result, such as the vkCmd functions, do not throw by themselves, so callers should
// also look at ValidationErrors().
std::vector<std::uint32_t> ComputeHarness::Run(const std::vector<std::uint32_t>& spirv,
                                               const std::vector<std::uint32_t>& data,
                                               std::uint32_t groups) {
    const VkDevice device = state->device;
    // Vulkan sizes are in bytes: 4 words of data make a buffer of 16 bytes.
    const VkDeviceSize size = data.size() * sizeof(std::uint32_t);

    // Objects are destroyed in reverse order on every path, success or failure.
    struct Cleanup {
        // The device comes first so that c{device} sets it and leaves the other handles null.
        VkDevice device;
        VkBuffer buffer{};
        VkDeviceMemory memory{};
        VkShaderModule module{};
        VkDescriptorSetLayout set_layout{};
        VkPipelineLayout layout{};
        VkPipeline pipeline{};
        VkDescriptorPool pool{};
        VkCommandPool command_pool{};
        VkFence fence{};
        // Vulkan's destroy and free functions ignore null handles, so a throw at any step below
        // releases just what was created before it.
        ~Cleanup() {
            vkDestroyFence(device, fence, nullptr);
            vkDestroyCommandPool(device, command_pool, nullptr);
            vkDestroyDescriptorPool(device, pool, nullptr);
            vkDestroyPipeline(device, pipeline, nullptr);
            vkDestroyPipelineLayout(device, layout, nullptr);
            vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
            vkDestroyShaderModule(device, module, nullptr);
            vkDestroyBuffer(device, buffer, nullptr);
            // Freeing the memory also unmaps it, which covers an exception thrown while the buffer
            // is still mapped.
            vkFreeMemory(device, memory, nullptr);
        }
    } c{device};

    const VkBufferCreateInfo buffer_info{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .size = size,
        .usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
    };
    Check(vkCreateBuffer(device, &buffer_info, nullptr, &c.buffer), "vkCreateBuffer", &state->errors);
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device, c.buffer, &requirements);
    VkPhysicalDeviceMemoryProperties memory_properties;
    vkGetPhysicalDeviceMemoryProperties(state->physical, &memory_properties);
    const VkMemoryPropertyFlags wanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // The count itself serves as "not found", being one past the last valid index.
    std::uint32_t type_index = memory_properties.memoryTypeCount;
    for (std::uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
        // Bit i of memoryTypeBits says whether the buffer may live in type i. With bits 0b0110,
        // type 0 is skipped and types 1 and 2 are candidates; the first that is both host-visible
        // and coherent is taken.
        if ((requirements.memoryTypeBits & (1U << i)) &&
            (memory_properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            type_index = i;
            break;
        }
    }
    if (type_index == memory_properties.memoryTypeCount) {
        throw std::runtime_error("no host-visible coherent memory");
    }
    // The size comes from the requirements and not from the data, because the driver may round it
    // up.
    const VkMemoryAllocateInfo allocate_info{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .allocationSize = requirements.size,
        .memoryTypeIndex = type_index,
    };
    Check(vkAllocateMemory(device, &allocate_info, nullptr, &c.memory), "vkAllocateMemory", &state->errors);
    Check(vkBindBufferMemory(device, c.buffer, c.memory, 0), "vkBindBufferMemory", &state->errors);
    void* mapped = nullptr;
    // The mapping stays open across the dispatch and is read again at the end. Coherent memory
    // makes explicit flush and invalidate calls unnecessary, and the queue submission makes this
    // earlier host write visible to the shader.
    Check(vkMapMemory(device, c.memory, 0, size, 0, &mapped), "vkMapMemory", &state->errors);
    std::memcpy(mapped, data.data(), size);

    const VkShaderModuleCreateInfo module_info{
        .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
        .codeSize = spirv.size() * sizeof(std::uint32_t),
        .pCode = spirv.data(),
    };
    Check(vkCreateShaderModule(device, &module_info, nullptr, &c.module), "vkCreateShaderModule", &state->errors);
    // Type, binding number and stage must agree with the shader's own declaration and with the
    // descriptor write further down.
    const VkDescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
        .descriptorCount = 1,
        .stageFlags = VK_SHADER_STAGE_COMPUTE_BIT,
    };
    const VkDescriptorSetLayoutCreateInfo set_layout_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
        .bindingCount = 1,
        .pBindings = &binding,
    };
    Check(vkCreateDescriptorSetLayout(device, &set_layout_info, nullptr, &c.set_layout), "vkCreateDescriptorSetLayout", &state->errors);
    const VkPipelineLayoutCreateInfo layout_info{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
        .setLayoutCount = 1,
        .pSetLayouts = &c.set_layout,
    };
    Check(vkCreatePipelineLayout(device, &layout_info, nullptr, &c.layout), "vkCreatePipelineLayout", &state->errors);
    // The shader's entry point has to be called "main".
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
                                   &c.pipeline), "vkCreateComputePipelines", &state->errors);
    const VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    const VkDescriptorPoolCreateInfo pool_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
        .maxSets = 1,
        .poolSizeCount = 1,
        .pPoolSizes = &pool_size,
    };
    Check(vkCreateDescriptorPool(device, &pool_info, nullptr, &c.pool), "vkCreateDescriptorPool", &state->errors);
    const VkDescriptorSetAllocateInfo set_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
        .descriptorPool = c.pool,
        .descriptorSetCount = 1,
        .pSetLayouts = &c.set_layout,
    };
    // The set belongs to the pool and is released with it, so Cleanup does not hold it.
    VkDescriptorSet set{};
    Check(vkAllocateDescriptorSets(device, &set_info, &set), "vkAllocateDescriptorSets", &state->errors);
    const VkDescriptorBufferInfo descriptor{c.buffer, 0, size};
    const VkWriteDescriptorSet write{
        .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
        .dstSet = set,
        .dstBinding = 0,
        .descriptorCount = 1,
        .descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
        .pBufferInfo = &descriptor,
    };
    // The set must be written before it is bound in the command buffer; updating it afterwards
    // would invalidate the recording.
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);

    // The pool must use the family of the queue that the commands are submitted to.
    const VkCommandPoolCreateInfo command_pool_info{
        .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
        .queueFamilyIndex = state->queue_family,
    };
    Check(vkCreateCommandPool(device, &command_pool_info, nullptr, &c.command_pool), "vkCreateCommandPool", &state->errors);
    const VkCommandBufferAllocateInfo command_info{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
        .commandPool = c.command_pool,
        .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
        .commandBufferCount = 1,
    };
    VkCommandBuffer cmd{};
    Check(vkAllocateCommandBuffers(device, &command_info, &cmd), "vkAllocateCommandBuffers", &state->errors);
    const VkCommandBufferBeginInfo begin{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
        .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
    };
    Check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer", &state->errors);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, c.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, c.layout, 0, 1, &set, 0,
                            nullptr);
    // Groups count along x only. A shader with a local size of 64 and 4 groups runs 256
    // invocations.
    vkCmdDispatch(cmd, groups, 1, 1);
    // Waiting for the fence does not by itself make shader writes visible to the host, so without
    // this barrier the final memcpy could read stale data.
    const VkMemoryBarrier barrier{
        .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
        .srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT,
        .dstAccessMask = VK_ACCESS_HOST_READ_BIT,
    };
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                         1, &barrier, 0, nullptr, 0, nullptr);
    Check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer", &state->errors);
    const VkFenceCreateInfo fence_info{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    Check(vkCreateFence(device, &fence_info, nullptr, &c.fence), "vkCreateFence", &state->errors);
    const VkSubmitInfo submit{
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
        .commandBufferCount = 1,
        .pCommandBuffers = &cmd,
    };
    Check(vkQueueSubmit(state->queue, 1, &submit, c.fence), "vkQueueSubmit", &state->errors);
    // The timeout is in nanoseconds, so this waits at most 10 seconds. A shader that runs longer
    // yields VK_TIMEOUT, which Check turns into an exception.
    Check(vkWaitForFences(device, 1, &c.fence, VK_TRUE, 10'000'000'000ULL), "vkWaitForFences", &state->errors);

    std::vector<std::uint32_t> result(data.size());
    // Valid only after the fence wait, and before the unmap that ends the life of the pointer.
    std::memcpy(result.data(), mapped, size);
    vkUnmapMemory(device, c.memory);
    return result;
}

} // namespace SiritTest
