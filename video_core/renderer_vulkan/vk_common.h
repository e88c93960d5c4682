#pragma once

// The single way into the Vulkan headers. Every translation unit must see the same configuration,
// so the dispatch and exception choices are also set as compile definitions of kel_vulkan.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#ifndef VULKAN_HPP_DISPATCH_LOADER_DYNAMIC
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#endif
#ifndef VULKAN_HPP_NO_EXCEPTIONS
#define VULKAN_HPP_NO_EXCEPTIONS
#endif
// Results are checked by our own code (Vulkan::Check and friends); the headers' own check would
// abort in debug builds on codes that callers handle, such as an unsupported format.
#define VULKAN_HPP_ASSERT_ON_RESULT(expr) static_cast<void>(0)

#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/vk_compat.h"
