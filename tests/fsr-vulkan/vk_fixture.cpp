/*
 * Runs Vulkan image tests on one device that is built on first use and shared by the whole
 * process. A debug callback adds to a global counter; the fixture stores its value before a test
 * and compares it afterwards. Images start in the undefined layout, so Fill or a barrier of the
 * test's own comes first, then the work under test, then Read. GPU work recorded by the helpers
 * goes through Begin and End, and End blocks until the queue is idle, so the helpers need no
 * fences or semaphores.
 */
#include <atomic>
#include <cstdio>
#include <cstring>

#include "tests/fsr-vulkan/vk_fixture.h"

namespace fsr_test {
namespace {

// Grows for the life of the process and is not reset between tests, so only the difference between
// two loads says anything about one test. Atomic because a debug callback runs on whichever thread
// made the Vulkan call.
std::atomic<uint64_t> g_messages{0};

VKAPI_ATTR VkBool32 VKAPI_CALL OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                         VkDebugUtilsMessageTypeFlagsEXT,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    std::fprintf(stderr, "validation: %s\n", data->pMessage);
    ++g_messages;
    // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would make it fail.
    return VK_FALSE;
}

Device CreateDevice() {
    Device d;
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkDebugUtilsMessengerCreateInfoEXT messenger{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    messenger.pfnUserCallback = OnMessage;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, &messenger};
    info.pApplicationInfo = &app;
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = layers;
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = extensions;
    if (vkCreateInstance(&info, nullptr, &d.instance) != VK_SUCCESS) {
        std::fprintf(stderr, "no Vulkan instance with the validation layer\n");
        std::abort();
    }
    // Room for one handle: the call stores the first device and writes back how many it stored, so
    // 0 means there is none. With several devices it returns VK_INCOMPLETE, which is no failure
    // here.
    uint32_t count = 1;
    vkEnumeratePhysicalDevices(d.instance, &count, &d.physical);
    if (count == 0) {
        std::abort();
    }
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    // Family 0 is fixed here, in vkGetDeviceQueue below, in the zero-initialised pool info and in
    // the default of Device::family, which DeviceInfo reports. Change them together.
    queue.queueFamilyIndex = 0;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkPhysicalDeviceFeatures features{};
    // DeviceInfo reports this feature as enabled, so the two must agree. A device without it makes
    // vkCreateDevice fail, which aborts.
    features.shaderStorageImageWriteWithoutFormat = VK_TRUE;
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue;
    device_info.pEnabledFeatures = &features;
    if (vkCreateDevice(d.physical, &device_info, nullptr, &d.device) != VK_SUCCESS) {
        std::abort();
    }
    vkGetDeviceQueue(d.device, 0, 0, &d.queue);
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    vkCreateCommandPool(d.device, &pool, nullptr, &d.pool);
    return d;
}

// Returns the first memory type that `bits` allows and that has every flag in `want`. With bits
// 0b110 and want 6, type 0 is masked out, type 1 with flags 1 fails (1 & 6 is 0) and type 2 with
// flags 7 matches, giving 2. A `want` of 0 takes the first allowed type; no match aborts.
uint32_t MemoryType(VkPhysicalDevice physical, uint32_t bits, VkMemoryPropertyFlags want) {
    VkPhysicalDeviceMemoryProperties props{};
    vkGetPhysicalDeviceMemoryProperties(physical, &props);
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) != 0 && (props.memoryTypes[i].propertyFlags & want) == want) {
            return i;
        }
    }
    std::abort();
}

// Orders all earlier commands before all later ones, so callers need not say which stage wrote the
// image. Equal layouts make it a memory dependency only, while `from` UNDEFINED lets the driver
// drop the old contents. It covers one mip and one layer, which is what MakeImage creates.
void Barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                         0, nullptr, 0, nullptr, 1, &barrier);
}

} // namespace

// The record borrows the handles, so it must not be used after DestroyImage. `state` is the
// caller's word and is not checked against the real layout.
FfxVkPortableImage TestImage::Record(FfxVkPortableResourceState state) const {
    FfxVkPortableImage record{};
    record.structSize = sizeof(record);
    record.image = image;
    record.format = format;
    record.extent = {width, height};
    record.mipCount = 1;
    record.arrayLayers = 1;
    record.usage = usage;
    record.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    record.state = state;
    return record;
}

Device& VulkanFixture::device() {
    // A function-local static is created once, even with concurrent first calls. Device has no
    // destructor, so the handles last until the process ends.
    static Device d = CreateDevice();
    return d;
}

void VulkanFixture::SetUp() {
    // Creating the device first keeps messages raised by its creation out of the test: if it
    // raised two, the snapshot is 2 and TearDown expects 2. A derived SetUp must call this one, or
    // the snapshot stays 0.
    device();
    messages_before = g_messages.load();
}

void VulkanFixture::TearDown() {
    // Work the test left running finishes before the counter is read.
    vkDeviceWaitIdle(device().device);
    EXPECT_EQ(g_messages.load(), messages_before) << "the validation layer reported problems";
}

FfxVkPortableDeviceInfo VulkanFixture::DeviceInfo() const {
    FfxVkPortableDeviceInfo info{};
    info.structSize = sizeof(info);
    info.instance = device().instance;
    info.physicalDevice = device().physical;
    info.device = device().device;
    info.getDeviceProcAddr = vkGetDeviceProcAddr;
    // This is the queue End submits to. Vulkan wants access to a queue synchronised by its users,
    // so a test must not use both from different threads at once.
    info.queue = device().queue;
    info.queueFamilyIndex = device().family;
    info.shaderStorageImageWriteWithoutFormatEnabled = VK_TRUE;
    return info;
}

TestImage VulkanFixture::MakeImage(VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage) {
    TestImage image;
    image.format = format;
    image.width = width;
    image.height = height;
    // Fill needs the destination bit for its clear and Read the source bit for its copy. The
    // widened mask is stored, so Record reports the usage the image really has.
    image.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = image.usage;
    EXPECT_EQ(vkCreateImage(device().device, &info, nullptr, &image.image), VK_SUCCESS);
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(device().device, image.image, &req);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    // No property is asked for because the host does not map image memory; Read goes through a
    // buffer.
    alloc.memoryTypeIndex = MemoryType(device().physical, req.memoryTypeBits, 0);
    EXPECT_EQ(vkAllocateMemory(device().device, &alloc, nullptr, &image.memory), VK_SUCCESS);
    vkBindImageMemory(device().device, image.image, image.memory, 0);
    return image;
}

void VulkanFixture::DestroyImage(TestImage& image) {
    // An image must not be destroyed while submitted commands still use it.
    vkDeviceWaitIdle(device().device);
    vkDestroyImage(device().device, image.image, nullptr);
    vkFreeMemory(device().device, image.memory, nullptr);
    // Nulls the caller's handles, so destroying the same object again does nothing. Other copies
    // of the TestImage keep the dead handles.
    image = {};
}

void VulkanFixture::Fill(const TestImage& image, uint32_t rgba) {
    Submit([&](VkCommandBuffer cmd) {
        // UNDEFINED as the old layout is valid whatever layout the image is in, so a new or a used
        // image can be filled. Losing the contents is fine as the clear overwrites all of it.
        Barrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
        VkClearColorValue value{};
        for (int i = 0; i < 4; ++i) {
            // The lowest byte is red: 0xFF008040 gives red 64/255, green 128/255, blue 0 and alpha
            // 1.
            value.float32[i] = float((rgba >> (8 * i)) & 0xFF) / 255.0f;
        }
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, image.image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
        // Makes the clear visible to commands submitted later on this queue.
        Barrier(cmd, image.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL);
    });
}

std::vector<uint32_t> VulkanFixture::Read(const TestImage& image) {
    // Four bytes per pixel, so other texel sizes do not fit. Widening first avoids a 32-bit wrap:
    // 65536 x 65536 would otherwise become 0.
    const VkDeviceSize size = VkDeviceSize(image.width) * image.height * 4;
    VkBuffer buffer;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    vkCreateBuffer(device().device, &info, nullptr, &buffer);
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(device().device, buffer, &req);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    // Host-visible memory can be mapped, and coherent memory needs no
    // vkInvalidateMappedMemoryRanges call before the read.
    alloc.memoryTypeIndex = MemoryType(device().physical, req.memoryTypeBits,
                                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkDeviceMemory memory;
    vkAllocateMemory(device().device, &alloc, nullptr, &memory);
    vkBindBufferMemory(device().device, buffer, memory, 0);
    Submit([&](VkCommandBuffer cmd) {
        Barrier(cmd, image.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL);
        // A zero row length and image height mean tightly packed rows, so pixel (x, y) ends up at
        // index y * width + x.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {image.width, image.height, 1};
        vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_GENERAL, buffer, 1, &region);
    });
    std::vector<uint32_t> pixels(size_t(image.width) * image.height);
    void* mapped = nullptr;
    vkMapMemory(device().device, memory, 0, size, 0, &mapped);
    std::memcpy(pixels.data(), mapped, size);
    vkUnmapMemory(device().device, memory);
    vkDestroyBuffer(device().device, buffer, nullptr);
    vkFreeMemory(device().device, memory, nullptr);
    return pixels;
}

// The caller owns the buffer until it passes it to End, which frees it. The pool is shared, so
// recording must stay on one thread at a time.
VkCommandBuffer VulkanFixture::Begin() {
    VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    info.commandPool = device().pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkCommandBuffer cmd;
    vkAllocateCommandBuffers(device().device, &info, &cmd);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    return cmd;
}

void VulkanFixture::End(VkCommandBuffer cmd) {
    vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    vkQueueSubmit(device().queue, 1, &submit, VK_NULL_HANDLE);
    // A command buffer may not be freed while it is pending. This waits for everything on the
    // queue, including work the test submitted itself.
    vkQueueWaitIdle(device().queue);
    vkFreeCommandBuffers(device().device, device().pool, 1, &cmd);
}

} // namespace fsr_test
