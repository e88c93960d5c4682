#pragma once

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/vk_common.h"

// A string usable as a template argument, naming the operation a check guards.
template <std::size_t N>
struct StringLiteral {
    constexpr StringLiteral(const char (&str)[N]) {
        std::copy_n(str, N, value);
    }
    char value[N];
};

namespace Vulkan {

// For Vulkan calls that have no way to go on when they fail: anything but success is fatal,
// positive codes included.
template <StringLiteral Operation = "">
void Check(vk::Result result) {
    ASSERT_MSG(result == vk::Result::eSuccess, "vk::Result={}", vk::to_string(result));
}

template <StringLiteral Operation = "", typename T>
T Check(vk::ResultValue<T> result) {
    ASSERT_MSG(result.result == vk::Result::eSuccess, "vk::Result={}",
               vk::to_string(result.result));
    return std::move(result.value);
}

// Names an object for validation messages and debuggers. Best effort: a refusal costs one Debug
// line, and without the debug-utils extension nothing is named.
template <typename T>
void SetObjectName(vk::Device device, const T& handle, std::string_view name) {
    if (!VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT) {
        return;
    }
    // Callers pass the contents of a string or a literal, so a terminator follows the view.
    const vk::DebugUtilsObjectNameInfoEXT name_info{
        T::objectType, reinterpret_cast<u64>(static_cast<typename T::CType>(handle)), name.data()};
    const vk::Result result = device.setDebugUtilsObjectNameEXT(name_info);
    if (result != vk::Result::eSuccess) {
        LOG_DEBUG(Render_Vulkan, "Could not set object debug name: {}", vk::to_string(result));
    }
}

template <typename T, typename... Args>
void SetObjectName(vk::Device device, const T& handle, const char* format, const Args&... args) {
    const std::string name = fmt::format(fmt::runtime(format), args...);
    SetObjectName(device, handle, std::string_view{name});
}

} // namespace Vulkan
