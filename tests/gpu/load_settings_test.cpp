// The settings the library fixes when it is loaded, read through a settings_get that this test
// program exports as kel-probe does.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "gpu/settings_access.h"

namespace {
// Made on first use: the library reads settings from its own static initialiser, which may run
// before this file's.
std::map<std::string, std::string>& Values() {
    static std::map<std::string, std::string> values;
    return values;
}
} // namespace

extern "C" __attribute__((visibility("default"))) const char* settings_get(const char* key) {
    const auto it = Values().find(key);
    return it == Values().end() || it->second.empty() ? nullptr : it->second.c_str();
}

namespace {

TEST(LoadTimeSettings, SwitchesFromTheRuntimeSettings) {
    const struct {
        std::map<std::string, std::string> settings;
        bool unified, fsr, frame_generation;
        int sharpness;
    } cases[] = {
        {{}, false, false, false, 0},
        {{{"gpu_memory", "1"}, {"fsr_aa", "1"}, {"frame_generation", "1"}, {"fsr_sharpness", "40"}},
         true, true, true, 40},
        {{{"gpu_memory", "0"}, {"fsr_aa", "2"}, {"frame_generation", ""}, {"fsr_sharpness", "250"}},
         false, false, false, 100},
        {{{"gpu_memory", "10"}, {"fsr_aa", "01"}, {"fsr_sharpness", "-5"}}, true, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.settings));
        Values() = c.settings;
        kel::LoadTimeSettings();
        EXPECT_EQ(kel::unified::enabled, c.unified);
        EXPECT_EQ(kel::fsr::g_enabled.load(), c.fsr);
        EXPECT_EQ(kel::fsr::g_fg_enabled.load(), c.frame_generation);
        EXPECT_EQ(kel::fsr::g_sharpness.load(), c.sharpness);
    }
}

TEST(LoadTimeSettings, SettingAsksForTheCurrentValueEachTime) {
    Values() = {{"fullscreen", "1"}};
    EXPECT_STREQ(kel::Setting("fullscreen"), "1");
    Values()["fullscreen"] = "0";
    EXPECT_STREQ(kel::Setting("fullscreen"), "0");
    Values()["fullscreen"] = "";
    EXPECT_EQ(kel::Setting("fullscreen"), nullptr);
}

} // namespace
