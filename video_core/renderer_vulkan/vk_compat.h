/*
 * Declares the structures, constants and one function pointer type of four Vulkan extensions, so
 * that code naming them also builds against older headers. Each block defines the extension's own
 * macro as well, so later `#ifdef` tests on it see the extension as known. The guards only work
 * after vulkan_core.h has been included, because they test the macros which that header defines.
 */
#pragma once

// Structures and commands that the system's Vulkan headers may predate. Each block is skipped when
// the headers already declare it. Devices that do not report these extensions leave the matching
// capability flags false, so none of this is ever sent to a driver that does not know it.

#include <vulkan/vulkan_core.h>

#ifndef VK_KHR_maintenance5
#define VK_KHR_maintenance5 1
#define VK_KHR_MAINTENANCE_5_EXTENSION_NAME "VK_KHR_maintenance5"
// A typed constant takes the place of an enumerator, since an enum completed in another header
// cannot gain members. Being a VkStructureType, it can be assigned to `sType` without a cast.
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR =
    static_cast<VkStructureType>(1000470000);
struct VkPhysicalDeviceMaintenance5FeaturesKHR {
    VkStructureType sType;
    void* pNext;
    VkBool32 maintenance5;
};
#endif

#ifndef VK_KHR_maintenance8
#define VK_KHR_maintenance8 1
#define VK_KHR_MAINTENANCE_8_EXTENSION_NAME "VK_KHR_maintenance8"
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_8_FEATURES_KHR =
    static_cast<VkStructureType>(1000574000);
struct VkPhysicalDeviceMaintenance8FeaturesKHR {
    VkStructureType sType;
    void* pNext;
    VkBool32 maintenance8;
};
#endif

#ifndef VK_EXT_attachment_feedback_loop_dynamic_state
#define VK_EXT_attachment_feedback_loop_dynamic_state 1
#define VK_EXT_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE_EXTENSION_NAME                              \
    "VK_EXT_attachment_feedback_loop_dynamic_state"
inline constexpr VkStructureType
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE_FEATURES_EXT =
        static_cast<VkStructureType>(1000524000);
// Shares its number with the structure type above; the two belong to different enums, so they do
// not clash.
inline constexpr VkDynamicState VK_DYNAMIC_STATE_ATTACHMENT_FEEDBACK_LOOP_ENABLE_EXT =
    static_cast<VkDynamicState>(1000524000);
struct VkPhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT {
    VkStructureType sType;
    void* pNext;
    VkBool32 attachmentFeedbackLoopDynamicState;
};
// Only the pointer type is declared, not a prototype, so the command's address has to be fetched
// at run time. VKAPI_PTR gives the pointer the platform's calling convention.
typedef void(VKAPI_PTR* PFN_vkCmdSetAttachmentFeedbackLoopEnableEXT)(VkCommandBuffer commandBuffer,
                                                                      VkImageAspectFlags aspectMask);
#endif

#ifndef VK_EXT_layer_settings
#define VK_EXT_layer_settings 1
#define VK_EXT_LAYER_SETTINGS_EXTENSION_NAME "VK_EXT_layer_settings"
inline constexpr VkStructureType VK_STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT =
    static_cast<VkStructureType>(1000496000);
enum VkLayerSettingTypeEXT {
    VK_LAYER_SETTING_TYPE_BOOL32_EXT = 0,
    VK_LAYER_SETTING_TYPE_INT32_EXT = 1,
    VK_LAYER_SETTING_TYPE_INT64_EXT = 2,
    VK_LAYER_SETTING_TYPE_UINT32_EXT = 3,
    VK_LAYER_SETTING_TYPE_UINT64_EXT = 4,
    VK_LAYER_SETTING_TYPE_FLOAT32_EXT = 5,
    VK_LAYER_SETTING_TYPE_FLOAT64_EXT = 6,
    VK_LAYER_SETTING_TYPE_STRING_EXT = 7,
};
// `pValues` points to `valueCount` elements of the kind `type` names. The structure only borrows
// its strings and values, so they must live until the call that receives them returns.
struct VkLayerSettingEXT {
    const char* pLayerName;
    const char* pSettingName;
    VkLayerSettingTypeEXT type;
    uint32_t valueCount;
    const void* pValues;
};
struct VkLayerSettingsCreateInfoEXT {
    VkStructureType sType;
    const void* pNext;
    uint32_t settingCount;
    const VkLayerSettingEXT* pSettings;
};
#endif
