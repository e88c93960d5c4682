#pragma once

#include <vulkan/vulkan_core.h>

#include "common/types.h"

namespace Vulkan {
class Instance;
}

namespace Vulkan::GpuCrashDiag {

// Logs, once per process, what the device can tell about a lost device: the operation, recorded
// checkpoints and device-fault details. Returns normally; the caller then stops with its own
// assertion. Concurrent callers wait until the one report is complete.
void ReportDeviceLost(const Instance& instance, const char* where);

// The device-fault part of the report: what `get_fault_info` tells about `device`.
void LogDeviceFault(VkDevice device, PFN_vkGetDeviceFaultInfoEXT get_fault_info);

} // namespace Vulkan::GpuCrashDiag

// Note-taking entry points of a GPU event recorder that is never armed in this system.
namespace kel::blackbox {

void Event(int category, const char* format, ...);
void ImageDeleted(u64 uid, u64 address);
bool On();

} // namespace kel::blackbox
