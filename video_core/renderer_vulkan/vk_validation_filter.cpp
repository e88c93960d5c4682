#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/vk_compat.h"
#include "video_core/renderer_vulkan/vk_validation_filter.h"

namespace Vulkan {

namespace {

struct ExtensionRules {
    std::string_view extension;
    // Feature structures of the extension that the device creation chain carries.
    std::array<VkStructureType, 1> structures;
    // Rules the extension relaxes, by message id.
    std::array<std::string_view, 2> relaxed;
};

// The extensions the device enables where offered that a layer may predate.
constexpr std::array<ExtensionRules, 3> Rules{{
    {VK_KHR_MAINTENANCE_5_EXTENSION_NAME,
     {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR},
     {}},
    {VK_EXT_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE_EXTENSION_NAME,
     {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE_FEATURES_EXT},
     {}},
    // Copies between colour and depth images of matching texel size.
    {VK_KHR_MAINTENANCE_8_EXTENSION_NAME,
     {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_8_FEATURES_KHR},
     {"VUID-vkCmdCopyImage-srcImage-01548", "VUID-vkCmdCopyImage-srcImage-01551"}},
}};

constexpr std::string_view UnsupportedPrefix = "Device Extension ";
constexpr std::string_view UnsupportedSuffix = " is not supported by this layer";

std::mutex unknown_mutex;
std::vector<std::string> unknown_extensions;

bool LayerLacks(std::string_view extension) {
    std::scoped_lock lock{unknown_mutex};
    return std::find(unknown_extensions.begin(), unknown_extensions.end(), extension) !=
           unknown_extensions.end();
}

} // namespace

bool IsSetAsideValidationMessage(std::string_view id_name, std::string_view message) {
    if (const size_t at = message.find(UnsupportedPrefix); at != std::string_view::npos) {
        const std::string_view rest = message.substr(at + UnsupportedPrefix.size());
        const size_t end = rest.find(UnsupportedSuffix);
        if (end != std::string_view::npos) {
            const std::string_view extension = rest.substr(0, end);
            const bool known = std::any_of(Rules.begin(), Rules.end(), [&](const auto& rules) {
                return rules.extension == extension;
            });
            if (known) {
                std::scoped_lock lock{unknown_mutex};
                unknown_extensions.emplace_back(extension);
                return true;
            }
        }
        return false;
    }
    // The layer checks the device's creation chain before it names the extensions it lacks;
    // calling one of their feature structures unknown says the same.
    if (id_name == "VUID-VkDeviceCreateInfo-pNext-pNext") {
        for (const ExtensionRules& rules : Rules) {
            for (const VkStructureType type : rules.structures) {
                const std::string unknown =
                    fmt::format("unknown VkStructureType ({})", static_cast<int>(type));
                if (message.find(unknown) != std::string_view::npos) {
                    return true;
                }
            }
        }
        return false;
    }
    for (const ExtensionRules& rules : Rules) {
        if (!LayerLacks(rules.extension)) {
            continue;
        }
        for (const std::string_view relaxed : rules.relaxed) {
            if (!relaxed.empty() && id_name == relaxed) {
                return true;
            }
        }
    }
    return false;
}

} // namespace Vulkan
