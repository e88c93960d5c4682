/*
 * Picks a GPU, gathers what it can do and sets up the logical device around it in one constructor,
 * then tears it all down in the destructor. The steps depend on each other: properties and driver
 * id come first, device creation uses them and records the optional capabilities, and the memory
 * query after it reads one of those. A missing GPU, a bad index, a too old API version or a failed
 * device creation ends in an assertion, while failed extension and tool queries are logged. The
 * memory budget is fixed at construction; usage is asked of the driver on each call.
 */
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/native_pass_entries.h"
#include "video_core/renderer_vulkan/vk_enumerate.h"
#include "video_core/renderer_vulkan/vk_device_choice.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

// Filled from the format tables while the instance is built; defined beside the format lookups.
std::unordered_map<vk::Format, vk::FormatProperties3> GetFormatProperties(
    vk::PhysicalDevice physical_device);

namespace {

// Compared with driver_id as a plain number, so the check needs no vk::DriverId enumerator of that
// name.
constexpr u32 KosmicKrispDriverId = 28;

} // namespace

Instance::Instance(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
                   bool enable_validation)
    : instance{CreateInstance(window_info.type, enable_validation)} {
    // The pointer is null when the instance does not offer the function. Then, as after a failed
    // creation, debug_callback stays empty and construction goes on.
    if (enable_validation && VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDebugUtilsMessengerEXT) {
        auto [result, messenger] =
            instance->createDebugUtilsMessengerEXTUnique(MakeDebugMessengerCreateInfo());
        if (result == vk::Result::eSuccess) {
            debug_callback = std::move(messenger);
        }
    }

    const vk::Result enumerated =
        EnumerateAll(physical_devices, [&](u32* count, vk::PhysicalDevice* devices) {
            return instance->enumeratePhysicalDevices(count, devices);
        });
    ASSERT_MSG(enumerated == vk::Result::eSuccess, "Failed to enumerate physical devices: {}",
               vk::to_string(enumerated));
    ASSERT_MSG(!physical_devices.empty(), "No physical devices found");
    LOG_INFO(Render_Vulkan, "Found {} physical devices", physical_devices.size());

    if (physical_device_index < 0) {
        std::vector<DeviceCandidate> candidates;
        candidates.reserve(physical_devices.size());
        // Each candidate carries its index in physical_devices, so the list may be reordered while
        // the result still names the right device.
        for (u64 i = 0; i < physical_devices.size(); ++i) {
            candidates.push_back(DeviceCandidate{i, physical_devices[i].getProperties2(),
                                                 physical_devices[i].getMemoryProperties()});
        }
        physical_device = physical_devices[ChooseDevice(std::move(candidates))];
    } else {
        // The cast relies on this branch having ruled out negative values. With two devices, index
        // 1 passes and index 2 stops here.
        ASSERT_MSG(static_cast<u64>(physical_device_index) < physical_devices.size(),
                   "Invalid physical device index {} ({} devices)", physical_device_index,
                   physical_devices.size());
        physical_device = physical_devices[physical_device_index];
    }

    std::vector<vk::ExtensionProperties> extensions;
    const vk::Result ext_result =
        EnumerateAll(extensions, [&](u32* count, vk::ExtensionProperties* props) {
            return physical_device.enumerateDeviceExtensionProperties(nullptr, count, props);
        });
    // Not fatal by itself, but if the list ends up empty, CreateDevice returns false and
    // construction stops there.
    if (ext_result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "Could not query supported extensions: {}",
                  vk::to_string(ext_result));
    }
    available_extensions.reserve(extensions.size());
    for (const auto& extension : extensions) {
        available_extensions.emplace_back(extension.extensionName.data());
    }

    format_properties = GetFormatProperties(physical_device);
    // Needed before CollectDeviceParameters, which logs the model, versions and integrated state
    // from `properties`.
    properties = physical_device.getProperties();
    memory_properties = physical_device.getMemoryProperties();
    CollectDeviceParameters();

    // Packed versions keep the major number above the minor and patch bits, so a plain comparison
    // orders them: a 1.2 release is below 1.3.0 whatever its patch. CreateDevice relies on the
    // result when it chains the Vulkan 1.3 records.
    ASSERT_MSG(properties.apiVersion >= VK_API_VERSION_1_3,
               "Vulkan {}.{} is required, but only {}.{} is supported by device!", 1, 3,
               VK_API_VERSION_MAJOR(properties.apiVersion),
               VK_API_VERSION_MINOR(properties.apiVersion));

    if (!CreateDevice()) {
        UNREACHABLE();
    }
    // Has to follow CreateDevice, which sets supports_memory_budget.
    CollectPhysicalMemoryInfo();
    CollectImageFormatInfo();
    CollectToolingInfo();
}

// The order matters: GPU work has to end before the allocator goes, and the allocator has to go
// before the device handle, which is released with the members after this body.
Instance::~Instance() {
    kel::native_geometry::UnregisterIndirectFirstInstanceFeature(*this);
    if (device) {
        static_cast<void>(device->waitIdle());
    }
    if (allocator) {
        DestroyMemoryAllocator(allocator);
        allocator = nullptr;
    }
}

std::string Instance::GetDriverVersionName() const {
    return DriverVersionText(driver_id, properties.driverVersion);
}

// The driver id singled out above gets 1024 whatever limit it reports; other drivers get their
// reported limit.
u32 Instance::GetMaxSamplerAllocationCount() const {
    if (static_cast<u32>(driver_id) == KosmicKrispDriverId) {
        return 1024;
    }
    return properties.limits.maxSamplerAllocationCount;
}

void Instance::CollectDeviceParameters() {
    vk::PhysicalDeviceDriverProperties driver_properties{};
    vk::PhysicalDeviceProperties2 properties2{};
    properties2.pNext = &driver_properties;
    physical_device.getProperties2(&properties2);
    driver_id = driver_properties.driverID;
    vendor_name = driver_properties.driverName.data();

    // driver_id and vendor_name are already set, so leaving early skips just the log text.
    // Extension selection needs driver_id at any log level.
    if (!Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info)) {
        return;
    }
    LOG_INFO(Render_Vulkan, "GPU_Vendor: {}", vendor_name);
    LOG_INFO(Render_Vulkan, "GPU_Model: {}", properties.deviceName.data());
    LOG_INFO(Render_Vulkan, "GPU_Integrated: {}", IsIntegrated() ? "Yes" : "No");
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Driver: {}",
             fmt::format("{} {}", vendor_name, GetDriverVersionName()));
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Version: {}", VersionText(properties.apiVersion));
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Extensions: {}", fmt::join(available_extensions, ", "));
}

void Instance::CollectPhysicalMemoryInfo() {
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    vk::PhysicalDeviceMemoryProperties2 memory2{};
    if (supports_memory_budget) {
        memory2.pNext = &budget;
    }
    physical_device.getMemoryProperties2(&memory2);
    const auto& memory = memory2.memoryProperties;
    // Without the budget extension both spans stay empty, and ComputeMemoryBudget has the heap
    // descriptions alone to go by.
    std::span<const u64> budgets;
    std::span<const u64> usage;
    if (supports_memory_budget) {
        // The driver's arrays have a fixed capacity; the spans stop at memoryHeapCount, the heaps
        // that exist.
        budgets = std::span<const u64>{budget.heapBudget.data(), memory.memoryHeapCount};
        usage = std::span<const u64>{budget.heapUsage.data(), memory.memoryHeapCount};
    }
    MemoryBudget result = ComputeMemoryBudget(memory, budgets, usage, IsIntegrated());
    total_memory_budget = result.total;
    valid_heaps = std::move(result.valid_heaps);
}

void Instance::CollectToolingInfo() {
    if (driver_id == vk::DriverId::eAmdProprietary ||
        driver_id == vk::DriverId::eIntelProprietaryWindows) {
        return;
    }
    std::vector<vk::PhysicalDeviceToolProperties> tools;
    const vk::Result result =
        EnumerateAll(tools, [&](u32* count, vk::PhysicalDeviceToolProperties* props) {
            return physical_device.getToolProperties(count, props);
        });
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "Could not get Vulkan tool properties: {}",
                  vk::to_string(result));
        return;
    }
    for (const auto& tool : tools) {
        LOG_INFO(Render_Vulkan, "Attached debugging tool: {}", tool.name.data());
    }
}

u64 Instance::GetDeviceMemoryUsage() const {
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    vk::PhysicalDeviceMemoryProperties2 memory2{};
    memory2.pNext = &budget;
    physical_device.getMemoryProperties2(&memory2);
    u64 usage = 0;
    // valid_heaps holds heap indices, not sizes: with 0 and 2 in it, the sum is heapUsage[0] +
    // heapUsage[2].
    for (const u64 heap : valid_heaps) {
        usage += budget.heapUsage[heap];
    }
    return usage;
}

} // namespace Vulkan
