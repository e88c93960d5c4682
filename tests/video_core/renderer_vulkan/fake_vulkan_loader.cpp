// A stand-in for the system's Vulkan loader, loaded by the loader tests through their run path.
// KEL_FAKE_VK picks how it behaves: "v12" reports Vulkan 1.2, "noversion" lacks
// vkEnumerateInstanceVersion, "versionfail" fails that query, "extfail" fails the extension
// query; anything else is a Vulkan 1.3 loader with no layers and only the Xlib surface extensions.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define VK_NO_PROTOTYPES
#include "fake_vulkan_loader.h"

namespace {

// The variable is read afresh on each call, so changing it affects the next query of a library
// that is already loaded. An unset variable becomes an empty string, because a std::string cannot
// be built from a null pointer.
std::string Mode() {
    const char* mode = std::getenv("KEL_FAKE_VK");
    return mode ? mode : "";
}

// Each CreateInstance replaces this record as a whole, without a lock.
FakeLoaderRecord g_recorded;

// Mirrors the layer-settings records, which the system headers may predate.
struct LayerSetting {
    const char* layer;
    const char* name;
    int type;
    uint32_t count;
    const void* values;
};
// CreateInstance reads the caller's chained record through a cast to this type, so the order and
// types of the fields must stay as the caller lays them out.
struct LayerSettingsInfo {
    VkStructureType sType;
    const void* pNext;
    uint32_t count;
    const LayerSetting* settings;
};

VKAPI_ATTR VkResult VKAPI_CALL EnumerateInstanceVersion(uint32_t* version) {
    if (Mode() == "versionfail") {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    *version = Mode() == "v12" ? VK_MAKE_API_VERSION(0, 1, 2, 198) : VK_MAKE_API_VERSION(0, 1, 3, 250);
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateInstanceLayerProperties(uint32_t* count,
                                                                VkLayerProperties*) {
    *count = 0;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateInstanceExtensionProperties(const char* layer,
                                                                    uint32_t* count,
                                                                    VkExtensionProperties* props) {
    // Tested before anything else, so the counting call and the filling call both fail and leave
    // *count untouched.
    if (Mode() == "extfail") {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    static const char* const names[] = {"VK_KHR_surface", "VK_KHR_xlib_surface"};
    if (layer) {
        *count = 0;
        return VK_SUCCESS;
    }
    // A null array asks only for the number of entries; the caller then comes back with room for
    // them.
    if (!props) {
        *count = 2;
        return VK_SUCCESS;
    }
    // Writes no more than the caller has room for. With *count at 1, one name is written and
    // VK_INCOMPLETE returned; with 5, two are written, *count drops to 2 and the result is
    // VK_SUCCESS.
    const uint32_t written = *count < 2 ? *count : 2;
    for (uint32_t i = 0; i < written; ++i) {
        std::memset(&props[i], 0, sizeof(props[i]));
        std::strcpy(props[i].extensionName, names[i]);
    }
    *count = written;
    return written < 2 ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* info,
                                              const VkAllocationCallbacks*, VkInstance* instance) {
    // Starts from an empty record so that nothing from an earlier create lingers; only the running
    // count of creates is carried over. The strings are copied, since the caller's pointers need
    // not outlive this call.
    FakeLoaderRecord recorded;
    recorded.creates = g_recorded.creates + 1;
    for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
        recorded.extensions.emplace_back(info->ppEnabledExtensionNames[i]);
    }
    for (uint32_t i = 0; i < info->enabledLayerCount; ++i) {
        recorded.layers.emplace_back(info->ppEnabledLayerNames[i]);
    }
    // The application info and both of its names must be non-null here, as they are read
    // unchecked.
    recorded.application_name = info->pApplicationInfo->pApplicationName;
    recorded.engine_name = info->pApplicationInfo->pEngineName;
    recorded.application_version = info->pApplicationInfo->applicationVersion;
    recorded.api_version = info->pApplicationInfo->apiVersion;
    if (info->pNext) {
        const auto* chained = static_cast<const LayerSettingsInfo*>(info->pNext);
        recorded.first_chained = chained->sType;
        for (uint32_t i = 0; i < chained->count; ++i) {
            const LayerSetting& setting = chained->settings[i];
            recorded.settings.push_back(std::string(setting.layer) + "/" + setting.name);
            // The values pointer leads to an array of string pointers, hence the extra
            // dereference. Other settings leave only their name, so string_values does not line up
            // with settings by index.
            if (setting.type == 7 && setting.count == 1) {
                recorded.string_values.emplace_back(*static_cast<const char* const*>(setting.values));
            }
        }
    }
    g_recorded = recorded;
    // The address of a static gives a non-null handle that needs no freeing; every create returns
    // the same one.
    static int handle_storage;
    *instance = reinterpret_cast<VkInstance>(&handle_storage);
    return VK_SUCCESS;
}

// The record is left alone, so tests can still read it after the instance is gone.
VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance, const VkAllocationCallbacks*) {}

} // namespace

extern "C" {

// C linkage and default visibility keep the symbol findable by its plain name. The instance is
// ignored, so global and instance functions resolve alike.
__attribute__((visibility("default"))) PFN_vkVoidFunction vkGetInstanceProcAddr(VkInstance,
                                                                                 const char* name) {
    const std::string n = name;
    if (n == "vkEnumerateInstanceVersion") {
        // The mode counts at lookup time here: a pointer fetched earlier keeps working. A null
        // result is how a Vulkan 1.0 loader looks to its caller.
        return Mode() == "noversion" ? nullptr
                                     : reinterpret_cast<PFN_vkVoidFunction>(EnumerateInstanceVersion);
    }
    if (n == "vkEnumerateInstanceLayerProperties") {
        return reinterpret_cast<PFN_vkVoidFunction>(EnumerateInstanceLayerProperties);
    }
    if (n == "vkEnumerateInstanceExtensionProperties") {
        return reinterpret_cast<PFN_vkVoidFunction>(EnumerateInstanceExtensionProperties);
    }
    if (n == "vkCreateInstance") {
        return reinterpret_cast<PFN_vkVoidFunction>(CreateInstance);
    }
    if (n == "vkDestroyInstance") {
        return reinterpret_cast<PFN_vkVoidFunction>(DestroyInstance);
    }
    return nullptr;
}

// What the last vkCreateInstance was given, for the tests.
__attribute__((visibility("default"))) const FakeLoaderRecord* kel_fake_vk_recorded() {
    return &g_recorded;
}

} // extern "C"
