// Runs against the fake loader that this test program finds first on its run path.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "common/path_util.h"
#include "fake_vulkan_loader.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {
namespace {

// RTLD_NOLOAD hands back a handle only when the library is already in the process, so this reads
// the record of the loader that CreateInstance used and never brings in a second one. The function
// type is taken from the header through decltype, while the address comes from dlsym.
const FakeLoaderRecord& Recorded() {
    void* library = dlopen("libvulkan.so", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(library, nullptr);
    const auto get = reinterpret_cast<decltype(&kel_fake_vk_recorded)>(
        dlsym(library, "kel_fake_vk_recorded"));
    EXPECT_NE(get, nullptr);
    return *get();
}

// Both members are held by value, so they stay as they were after the instance is gone and another
// one is created.
struct Created {
    std::string log;
    FakeLoaderRecord record;
};

Created CreateWith(const char* mode, Frontend::WindowSystemType type) {
    // The mode has to be in the environment before CreateInstance runs, since the fake loader's
    // behaviour is chosen through it.
    setenv("KEL_FAKE_VK", mode, 1);
    testing::internal::CaptureStderr();
    vk::UniqueInstance instance = CreateInstance(type);
    // Braced initialisers run left to right, so the capture of stderr ends before Recorded() can
    // report anything. The instance is still alive here and is destroyed on return.
    Created created{testing::internal::GetCapturedStderr(), Recorded()};
    EXPECT_TRUE(instance);
    return created;
}

TEST(LoaderDeathTest, InstanceVersionBelow13Stops) {
    struct Case {
        const char* mode;
        const char* message;
    };
    const Case cases[] = {
        {"v12", "Vulkan 1.3 is required, but only 1.2 is supported by instance!"},
        {"noversion", "Vulkan 1.3 is required, but only 1.0 is supported by instance!"},
        {"versionfail", "Failed to query Vulkan API version: ErrorOutOfHostMemory"},
    };
    for (const Case& c : cases) {
        // The statement runs in a child process, so neither the changed variable nor the stop
        // reaches the other cases. The message is matched as a regular expression against the
        // child's stderr.
        EXPECT_DEATH(
            {
                setenv("KEL_FAKE_VK", c.mode, 1);
                CreateInstance(Frontend::WindowSystemType::X11);
            },
            c.message)
            << c.mode;
    }
}

TEST(LoaderTest, CreatesWithWhatTheLoaderOffers) {
    // Crash reports go to the library's log folder, wherever the environment points.
    const auto log_dir = std::filesystem::temp_directory_path() /
                         ("kel-loader-log-" + std::to_string(::getpid()));
    Common::FS::SetUserPath(Common::FS::PathType::LogDir, log_dir);
    setenv("KEL_USER_DIR", "/nonexistent-user-dir", 1);
    const Created created = CreateWith("ok", Frontend::WindowSystemType::X11);
    // The variable and the folder are cleaned up before the checks, because a failing ASSERT
    // leaves the test at once.
    unsetenv("KEL_USER_DIR");
    std::filesystem::remove_all(log_dir);
    const FakeLoaderRecord& record = created.record;
    // No layers installed: logged with the name of the successful result, and none enabled.
    EXPECT_NE(created.log.find("Failed to query layer properties: Success"), std::string::npos)
        << created.log;
    EXPECT_TRUE(record.layers.empty());
    // The newline right after the colon and space pins the list as empty; a layer name there would
    // break the match.
    EXPECT_NE(created.log.find("Enabled instance layers: \n"), std::string::npos) << created.log;
    // Debug utils is not offered: one Info line, and the instance goes without it.
    EXPECT_NE(created.log.find("Candidate instance extension VK_EXT_debug_utils is not available"),
              std::string::npos);
    // Whole vectors are compared, so order counts and an extra extension fails too.
    EXPECT_EQ(record.extensions, (std::vector<std::string>{"VK_KHR_xlib_surface", "VK_KHR_surface"}));

    EXPECT_EQ(record.application_name, "brinHost");
    EXPECT_EQ(record.engine_name, "brinHost Vulkan");
    EXPECT_EQ(record.application_version, 0x400000u);
    EXPECT_EQ(record.api_version, VK_MAKE_API_VERSION(0, 1, 3, 250));

    // The layer-settings record is chained, with its twelve settings in order.
    EXPECT_EQ(static_cast<u32>(record.first_chained), 1000496000u);
    // This must stop the test on a mismatch, as indices 9 and 10 are read below. They sit on
    // either side of the change from one layer's settings to the other's.
    ASSERT_EQ(record.settings.size(), 12u);
    EXPECT_EQ(record.settings.front(), "VK_LAYER_KHRONOS_validation/validate_core");
    EXPECT_EQ(record.settings[9], "VK_LAYER_KHRONOS_validation/gpuav_buffer_copies");
    EXPECT_EQ(record.settings[10], "lunarg_crash_diagnostic/output_path");
    EXPECT_EQ(record.settings.back(), "lunarg_crash_diagnostic/sync_after_commands");
    ASSERT_EQ(record.string_values.size(), 1u);
    EXPECT_EQ(record.string_values[0], log_dir.string());
}

TEST(LoaderTest, HeadlessAsksForNoSurfaceExtension) {
    const Created created = CreateWith("ok", Frontend::WindowSystemType::Headless);
    // The same mode gives two extensions for X11 above, so the empty list comes from the window
    // type.
    EXPECT_TRUE(created.record.extensions.empty());
}

TEST(LoaderTest, FailedExtensionQueryLeavesTheListEmpty) {
    const Created created = CreateWith("extfail", Frontend::WindowSystemType::X11);
    EXPECT_NE(created.log.find("Failed to query extension properties: ErrorOutOfHostMemory"),
              std::string::npos)
        << created.log;
    // X11 would ask for its surface extensions, yet none is requested when the query fails, and
    // CreateWith still expects a valid instance.
    EXPECT_TRUE(created.record.extensions.empty());
}

} // namespace
} // namespace Vulkan
