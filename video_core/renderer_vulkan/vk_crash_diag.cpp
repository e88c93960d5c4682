/*
 * Writes a lost device's diagnostics to the log as critical messages. ReportDeviceLost is the
 * entry point: it names the failed operation, then lets ReportCheckpoints and ReportFault add what
 * the device supports, the latter through LogDeviceFault. A process-wide once flag guards the
 * whole sequence. The event recorder functions at the end have empty bodies, and its On query
 * answers false.
 */
#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/logging/log.h"
#include "video_core/renderer_vulkan/vk_crash_diag.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan::GpuCrashDiag {

namespace {

std::once_flag g_reported;
// Number of the next checkpoint mark; marks are only recorded when checkpoints are switched on,
// which this system never does.
std::atomic<u64> g_next_seq{1};

void ReportCheckpoints(const Instance& instance) {
    // Both tests are needed: the capability flag tells what the device offers, while the
    // dispatcher's entry is null when the function was not loaded.
    if (!instance.HasDiagnosticCheckpoints() ||
        !VULKAN_HPP_DEFAULT_DISPATCHER.vkGetQueueCheckpointDataNV) {
        LOG_CRITICAL(Render_Vulkan, "GPU checkpoints: not supported");
        return;
    }
    // The counter holds the next number to hand out, so its start value of 1 gives 0 here, meaning
    // that no mark was taken.
    const u64 last_mark = g_next_seq.load(std::memory_order_relaxed) - 1;
    if (last_mark == 0) {
        LOG_CRITICAL(Render_Vulkan,
                     "GPU checkpoints: none recorded (set gpu_checkpoints = 1 in perf_tuning.ini)");
    }
}

void ReportFault(const Instance& instance) {
    const auto get_fault_info = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceFaultInfoEXT;
    if (!instance.HasDeviceFault() || !get_fault_info) {
        LOG_CRITICAL(Render_Vulkan, "GPU fault info: not supported");
        return;
    }
    LogDeviceFault(instance.GetDevice(), get_fault_info);
}

} // namespace

// Queries in two steps: the first call gets the record counts, the second fills arrays sized from
// them. The function pointer comes in as a parameter, so nothing here depends on the global
// dispatcher.
void LogDeviceFault(VkDevice device, PFN_vkGetDeviceFaultInfoEXT get_fault_info) {
    VkDeviceFaultCountsEXT counts{VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT, nullptr, 0, 0, 0};
    // A null info argument asks for the counts alone. VK_INCOMPLETE is accepted along with
    // success; other results end the report, as there would be no counts to size the arrays with.
    const VkResult count_result = get_fault_info(device, &counts, nullptr);
    if (count_result != VK_SUCCESS && count_result != VK_INCOMPLETE) {
        LOG_CRITICAL(Render_Vulkan, "GPU fault info: query failed ({})",
                     static_cast<s32>(count_result));
        return;
    }
    std::vector<VkDeviceFaultAddressInfoEXT> addresses(counts.addressInfoCount);
    std::vector<VkDeviceFaultVendorInfoEXT> vendors(counts.vendorInfoCount);
    // No vendor binary dump is asked for.
    counts.vendorBinarySize = 0;
    // Zeroed first, so `description` reads as an empty string if the driver writes nothing to it.
    VkDeviceFaultInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT;
    info.pAddressInfos = addresses.empty() ? nullptr : addresses.data();
    info.pVendorInfos = vendors.empty() ? nullptr : vendors.data();
    // The result is logged rather than tested, so a partial answer still gets its records printed.
    const VkResult info_result = get_fault_info(device, &counts, &info);
    const std::string_view description{info.description,
                                       strnlen(info.description, VK_MAX_DESCRIPTION_SIZE)};
    LOG_CRITICAL(Render_Vulkan, "GPU fault info ({}): {} | {} addresses, {} vendor records",
                 static_cast<s32>(info_result), description, counts.addressInfoCount,
                 counts.vendorInfoCount);
    // The second call may change the counts, while the array keeps the size from the first. With 4
    // entries allocated and 2 written back, two lines are logged; a larger count would still stop
    // at 4.
    for (u32 i = 0; i < counts.addressInfoCount && i < addresses.size(); ++i) {
        const auto& address = addresses[i];
        LOG_CRITICAL(Render_Vulkan, "  fault address type {} at {:#x} (precision {:#x})",
                     static_cast<s32>(address.addressType), address.reportedAddress,
                     address.addressPrecision);
    }
    for (u32 i = 0; i < counts.vendorInfoCount && i < vendors.size(); ++i) {
        const auto& vendor = vendors[i];
        const std::string_view vendor_description{
            vendor.description, strnlen(vendor.description, VK_MAX_DESCRIPTION_SIZE)};
        LOG_CRITICAL(Render_Vulkan, "  vendor fault {}: code {:#x} data {:#x}", vendor_description,
                     vendor.vendorFaultCode, vendor.vendorFaultData);
    }
}

void ReportDeviceLost(const Instance& instance, const char* where) {
    // Only the first caller's `where` reaches the log; later calls return without logging
    // anything.
    std::call_once(g_reported, [&] {
        LOG_CRITICAL(Render_Vulkan, "GPU crash diagnostics: device lost during {}", where);
        ReportCheckpoints(instance);
        ReportFault(instance);
    });
}

} // namespace Vulkan::GpuCrashDiag

namespace kel::blackbox {

// Callers still evaluate their arguments, even though nothing is recorded.
void Event(int, const char*, ...) {}

void ImageDeleted(u64, u64) {}

bool On() {
    return false;
}

} // namespace kel::blackbox
