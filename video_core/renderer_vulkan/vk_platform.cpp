/*
 * Loads the Vulkan loader at run time, creates the instance and turns a window description into a
 * surface. CreateInstance must come first: it fills the default dispatcher, through which the
 * enumeration calls and CreateSurface reach Vulkan. The extensions it enables are the wanted ones
 * that the loader offers, so a missing surface extension shows only later, as a null function in
 * CreateSurface. Messages from the validation layer arrive in a callback that logs them and counts
 * the errors in a process-wide counter.
 */
#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include <dlfcn.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "video_core/renderer_vulkan/vk_enumerate.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_validation_filter.h"

// Defines the one dispatcher object that the vk:: calls use by default. Its function pointers stay
// null until CreateInstance initialises it.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace Vulkan {

namespace {

// Window-system structures, declared here so that no X11 or Wayland header leaks into the build.
struct XlibSurfaceCreateInfo {
    // The driver reads this record through a pointer, so the order and size of the fields must
    // match the Vulkan definition. An X11 window is an unsigned long id, and the display
    // connection is a plain pointer.
    VkStructureType sType;
    const void* pNext;
    VkFlags flags;
    void* dpy;
    unsigned long window;
};
using PFN_CreateXlibSurface = VkResult(VKAPI_PTR*)(VkInstance, const XlibSurfaceCreateInfo*,
                                                   const VkAllocationCallbacks*, VkSurfaceKHR*);
// Same layout rule as for Xlib, but here both the display and the surface are pointers.
struct WaylandSurfaceCreateInfo {
    VkStructureType sType;
    const void* pNext;
    VkFlags flags;
    void* display;
    void* surface;
};
using PFN_CreateWaylandSurface = VkResult(VKAPI_PTR*)(VkInstance, const WaylandSurfaceCreateInfo*,
                                                      const VkAllocationCallbacks*, VkSurfaceKHR*);

constexpr u32 MinimumApiVersion = VK_API_VERSION_1_3;
constexpr const char* ValidationLayerName = "VK_LAYER_KHRONOS_validation";

// Atomic because a messenger callback runs on whichever thread made the Vulkan call. Relaxed order
// is enough, as no other data is published through the count.
std::atomic<u64> g_validation_errors{0};

// Opens the library on the first call and returns the same handle afterwards. A failure is kept as
// well: later calls return null without another try.
void* OpenLoader() {
    static void* const library = [] {
        void* handle = dlopen("libvulkan.so", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // The unversioned name often comes only with development packages, so the runtime name
            // is tried next.
            handle = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
        }
        if (handle) {
            // std::atexit takes a plain function pointer, which rules out a capture, so the handle
            // is passed through a static.
            static void* closing = handle;
            std::atexit([] { dlclose(closing); });
        }
        return handle;
    }();
    return library;
}

const std::string& CrashDiagnosticOutputPath() {
    // Crash reports go to the log folder. The library sets its folders before any instance
    // exists; a host that never sets them (a tool) gets the working folder.
    static const std::string path = [] {
        using Common::FS::PathType;
        return Common::FS::HasUserPath(PathType::LogDir)
                   ? Common::FS::GetUserPathString(PathType::LogDir)
                   : std::string(".");
    }();
    return path;
}


// The result goes out separately, so a caller can tell a failed query from an empty list.
std::vector<vk::LayerProperties> EnumerateLayers(vk::Result& result) {
    std::vector<vk::LayerProperties> layers;
    result = EnumerateAll(layers, [](u32* count, vk::LayerProperties* props) {
        return vk::enumerateInstanceLayerProperties(count, props);
    });
    return layers;
}

// Messages set aside are logged as warnings and leave before the severity test, so they never
// raise the error count. Missing texts become empty strings, as the filter and the logger need
// something to read. Returning VK_FALSE lets the Vulkan call that caused the message go on;
// VK_TRUE would ask the layer to abort it.
VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    const char* message = data && data->pMessage ? data->pMessage : "";
    const char* id_name = data && data->pMessageIdName ? data->pMessageIdName : "";
    if (IsSetAsideValidationMessage(id_name, message)) {
        LOG_WARNING(Render_Vulkan, "Set aside, the validation layer predates it: {}", message);
        return VK_FALSE;
    }
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        g_validation_errors.fetch_add(1, std::memory_order_relaxed);
        LOG_ERROR(Render_Vulkan, "{}", message);
    } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        LOG_WARNING(Render_Vulkan, "{}", message);
    } else {
        LOG_DEBUG(Render_Vulkan, "{}", message);
    }
    return VK_FALSE;
}

} // namespace

// Asks for errors and warnings only, so the debug branch of the callback is not reached through
// this record. No user data is set, since the callback works on the global counter.
vk::DebugUtilsMessengerCreateInfoEXT MakeDebugMessengerCreateInfo() {
    vk::DebugUtilsMessengerCreateInfoEXT info{};
    info.messageSeverity = vk::DebugUtilsMessageSeverityFlagBitsEXT::eError |
                           vk::DebugUtilsMessageSeverityFlagBitsEXT::eWarning;
    info.messageType = vk::DebugUtilsMessageTypeFlagBitsEXT::eGeneral |
                       vk::DebugUtilsMessageTypeFlagBitsEXT::eValidation |
                       vk::DebugUtilsMessageTypeFlagBitsEXT::ePerformance;
    info.pfnUserCallback = DebugUtilsCallback;
    return info;
}

// The count runs from process start and is not reset here, so a caller interested in one stretch
// of work must compare two readings.
u64 ValidationErrorCount() {
    return g_validation_errors.load(std::memory_order_relaxed);
}

std::vector<const char*> GetInstanceLayers() {
    vk::Result result;
    const auto layers = EnumerateLayers(result);
    if (result != vk::Result::eSuccess || layers.empty()) {
        LOG_ERROR(Render_Vulkan, "Failed to query layer properties: {}", vk::to_string(result));
    }
    return {};
}

// Builds a wish list for the window type and keeps what the loader offers, in the same order. With
// X11 that is the Xlib surface, the general surface and debug utils. The returned pointers refer
// to string constants, not to the queried properties, so they remain valid after the return. A
// failed query gives an empty list.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type) {
    std::vector<vk::ExtensionProperties> properties;
    const vk::Result result =
        EnumerateAll(properties, [](u32* count, vk::ExtensionProperties* props) {
            // A null layer name asks for the extensions of the Vulkan implementation and of
            // implicitly enabled layers.
            return vk::enumerateInstanceExtensionProperties(nullptr, count, props);
        });
    if (result != vk::Result::eSuccess || properties.empty()) {
        LOG_ERROR(Render_Vulkan, "Failed to query extension properties: {}",
                  vk::to_string(result));
        return {};
    }

    std::vector<const char*> candidates;
    switch (window_type) {
    case Frontend::WindowSystemType::Headless:
        break;
    case Frontend::WindowSystemType::X11:
        candidates.push_back("VK_KHR_xlib_surface");
        break;
    case Frontend::WindowSystemType::Wayland:
        candidates.push_back("VK_KHR_wayland_surface");
        break;
    default:
        LOG_ERROR(Render_Vulkan, "Presentation not supported on this platform");
        break;
    }
    if (window_type != Frontend::WindowSystemType::Headless) {
        // The window-system extensions depend on this one and cannot be enabled without it.
        candidates.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
    }
    candidates.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

    std::vector<const char*> extensions;
    for (const char* candidate : candidates) {
        const bool offered = std::any_of(properties.begin(), properties.end(), [&](const auto& p) {
            // Goes through string_view to compare the text; two char pointers would compare by
            // address.
            return std::string_view{p.extensionName.data()} == candidate;
        });
        if (offered) {
            extensions.push_back(candidate);
        } else {
            LOG_INFO(Render_Vulkan, "Candidate instance extension {} is not available", candidate);
        }
    }
    return extensions;
}

// The steps build on each other: load the library, fetch the global functions, check the version,
// choose layers and extensions, then create the instance and fetch its functions. Failed
// assertions end the attempt, while a missing validation layer only costs a warning.
vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation) {
    LOG_INFO(Render_Vulkan, "Creating vulkan instance");

    void* const library = OpenLoader();
    ASSERT_MSG(library != nullptr, "Failed to load the Vulkan loader library");
    const auto get_instance_proc_addr =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library, "vkGetInstanceProcAddr"));
    ASSERT_MSG(get_instance_proc_addr != nullptr, "Vulkan loader lacks vkGetInstanceProcAddr");
    // Without an instance this can load only the global functions, which are enough for the
    // version, layer and extension queries and for creating the instance.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(get_instance_proc_addr);

    // A Vulkan 1.0 loader has no version query, so a null pointer there means 1.0, which then
    // fails the check below.
    u32 version = VK_API_VERSION_1_0;
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceVersion) {
        const vk::Result result = vk::enumerateInstanceVersion(&version);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query Vulkan API version: {}",
                   vk::to_string(result));
    }
    // Versions are packed with the major number above the minor and the minor above the patch, so
    // a plain comparison orders them: 1.2 with any patch number stays below 1.3.0.
    ASSERT_MSG(version >= MinimumApiVersion,
               "Vulkan {}.{} is required, but only {}.{} is supported by instance!", 1, 3,
               VK_API_VERSION_MAJOR(version), VK_API_VERSION_MINOR(version));

    std::vector<const char*> layers = GetInstanceLayers();
    std::vector<const char*> extensions = GetInstanceExtensions(window_type);
    // The messenger record may be chained only when its extension is enabled, hence the search in
    // the filtered list.
    const bool has_debug_utils =
        std::find_if(extensions.begin(), extensions.end(), [](const char* name) {
            return std::string_view{name} == VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
        }) != extensions.end();
    // Without layers the loader passes the settings record by; an enabled layer that predates it
    // would reject the whole instance creation as invalid.
    bool layer_reads_settings = true;
    if (enable_validation) {
        vk::Result result;
        const auto available = EnumerateLayers(result);
        const bool offered = std::any_of(available.begin(), available.end(), [](const auto& l) {
            return std::string_view{l.layerName.data()} == ValidationLayerName;
        });
        if (offered) {
            layers.push_back(ValidationLayerName);
            std::vector<vk::ExtensionProperties> layer_extensions;
            // Layer settings are an extension of the layer itself, so the query names the layer.
            // If the list stays empty, the flag turns false and the settings are left out.
            EnumerateAll(layer_extensions, [](u32* count, vk::ExtensionProperties* props) {
                return vk::enumerateInstanceExtensionProperties(
                    ValidationLayerName, count, props);
            });
            layer_reads_settings =
                std::any_of(layer_extensions.begin(), layer_extensions.end(), [](const auto& e) {
                    return std::string_view{e.extensionName.data()} ==
                           VK_EXT_LAYER_SETTINGS_EXTENSION_NAME;
                });
        } else {
            LOG_WARNING(Render_Vulkan, "Validation layer {} is not installed", ValidationLayerName);
        }
    }

    const vk::ApplicationInfo application_info{"brinHost", VK_MAKE_VERSION(1, 0, 0),
                                              "brinHost Vulkan", VK_MAKE_VERSION(1, 0, 0),
                                              version};

    // A setting stores the address of its value, not the value, so these must outlive the creation
    // call.
    static constexpr VkBool32 enabled = VK_TRUE;
    static constexpr VkBool32 disabled = VK_FALSE;
    // A string setting points to a char pointer, so this variable must live until the instance is
    // created. The text itself belongs to a static string.
    const char* const output_path = CrashDiagnosticOutputPath().c_str();
    const auto bool_setting = [](const char* layer, const char* name, const VkBool32* value) {
        return VkLayerSettingEXT{layer, name, VK_LAYER_SETTING_TYPE_BOOL32_EXT, 1, value};
    };
    // Each entry names the layer it is meant for. The array size is also the count passed to
    // Vulkan, so it must change with the number of entries; a larger one would pass zeroed
    // records.
    const std::array<VkLayerSettingEXT, 12> layer_settings{
        bool_setting(ValidationLayerName, "validate_core", &enabled),
        bool_setting(ValidationLayerName, "validate_sync", &disabled),
        bool_setting(ValidationLayerName, "syncval_submit_time_validation", &disabled),
        bool_setting(ValidationLayerName, "gpuav_enable", &disabled),
        bool_setting(ValidationLayerName, "gpuav_descriptor_checks", &disabled),
        bool_setting(ValidationLayerName, "gpuav_buffers_validation", &disabled),
        bool_setting(ValidationLayerName, "gpuav_indirect_draws_buffers", &disabled),
        bool_setting(ValidationLayerName, "gpuav_indirect_dispatches_buffers", &disabled),
        bool_setting(ValidationLayerName, "gpuav_indirect_trace_rays_buffers", &disabled),
        bool_setting(ValidationLayerName, "gpuav_buffer_copies", &disabled),
        VkLayerSettingEXT{"lunarg_crash_diagnostic", "output_path", VK_LAYER_SETTING_TYPE_STRING_EXT,
                          1, &output_path},
        bool_setting("lunarg_crash_diagnostic", "sync_after_commands", &enabled),
    };
    // Not const, because the messenger record may be linked behind it below.
    VkLayerSettingsCreateInfoEXT layer_settings_info{VK_STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT,
                                                     nullptr,
                                                     static_cast<u32>(layer_settings.size()),
                                                     layer_settings.data()};

    if (Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info)) {
        LOG_INFO(Render_Vulkan, "Enabled instance extensions: {}", fmt::join(extensions, ", "));
        LOG_INFO(Render_Vulkan, "Enabled instance layers: {}", fmt::join(layers, ", "));
    }

    // The messenger record lets the validation layer report on instance creation itself.
    const vk::DebugUtilsMessengerCreateInfoEXT messenger_info = MakeDebugMessengerCreateInfo();
    // With validation and debug utils the chain is settings, then messenger, or the messenger
    // alone when the layer does not know the settings. Without the messenger it is the settings
    // alone or null.
    const void* chain = layer_reads_settings ? static_cast<const void*>(&layer_settings_info)
                                             : nullptr;
    if (enable_validation && has_debug_utils) {
        if (layer_reads_settings) {
            layer_settings_info.pNext = &messenger_info;
        } else {
            chain = &messenger_info;
        }
    }

    // Holds only pointers to the locals above, so they must all stay in scope until the call
    // returns.
    const vk::InstanceCreateInfo create_info{
        {},           &application_info, static_cast<u32>(layers.size()), layers.data(),
        static_cast<u32>(extensions.size()), extensions.data(), chain};
    auto [result, instance] = vk::createInstanceUnique(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create instance: {}",
               vk::to_string(result));

    // The second call loads the functions that need an instance, among them the one that destroys
    // it when the unique handle goes.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*instance);
    // A structured binding is not moved implicitly on return, and the unique handle cannot be
    // copied.
    return std::move(instance);
}

// Returns a plain handle, so destroying the surface, before the instance, is up to the caller. A
// headless window falls to the default case and ends in the failure at the bottom, so it must not
// be passed here.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSystemInfo& window_info) {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    const auto get_proc = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr;
    switch (window_info.type) {
    case Frontend::WindowSystemType::X11: {
        // Null when the loader lacked the Xlib extension, so that it was never enabled.
        const auto create = reinterpret_cast<PFN_CreateXlibSurface>(
            get_proc(instance, "vkCreateXlibSurfaceKHR"));
        if (!create) {
            break;
        }
        // The same window field holds an integer id under X11 and a surface pointer under Wayland,
        // which is why the two cases cast it differently.
        const XlibSurfaceCreateInfo info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR, nullptr, 0,
                                         window_info.display_connection,
                                         static_cast<unsigned long>(window_info.render_surface)};
        if (create(instance, &info, nullptr, &surface) != VK_SUCCESS) {
            LOG_ERROR(Render_Vulkan, "Failed to initialize Xlib surface");
            UNREACHABLE();
        }
        break;
    }
    case Frontend::WindowSystemType::Wayland: {
        const auto create = reinterpret_cast<PFN_CreateWaylandSurface>(
            get_proc(instance, "vkCreateWaylandSurfaceKHR"));
        if (!create) {
            break;
        }
        const WaylandSurfaceCreateInfo info{VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR,
                                            nullptr, 0, window_info.display_connection,
                                            reinterpret_cast<void*>(window_info.render_surface)};
        if (create(instance, &info, nullptr, &surface) != VK_SUCCESS) {
            LOG_ERROR(Render_Vulkan, "Failed to initialize Wayland surface");
            UNREACHABLE();
        }
        break;
    }
    default:
        break;
    }
    // Reached with a null handle when the window type has no case above or its creation function
    // was not found; a failed creation call has already been reported in its own case.
    if (surface == VK_NULL_HANDLE) {
        LOG_CRITICAL(Render_Vulkan, "Presentation not supported on this platform");
        UNREACHABLE();
    }
    return vk::SurfaceKHR{surface};
}

} // namespace Vulkan
