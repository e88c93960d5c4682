/*
 * Checks the settings table and the values held in memory: rows and defaults, what each row
 * accepts, and what set and get make of a text. settings_set refuses a bad value, turns a choice
 * name into its stored value and keeps the result; settings_get hands that out, or null when it is
 * empty. The stored values outlive a single test, so each test sets a row before reading it.
 */
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "settings/settings.h"

namespace {

// Gives -1 for an unknown key. settings_valid answers 0 for that index, so a mistyped key in a
// validity case looks like a refusal.
int RowOf(const char* key) {
    for (int i = 0; i < settings_entry_count; ++i) {
        if (std::strcmp(settings_entries[i].key, key) == 0) {
            return i;
        }
    }
    return -1;
}

TEST(SettingsTable, RowsInFileOrderWithTheirDefaults) {
    const char* expected[][2] = {
        {"game_dir", ""},          {"save_dir", ""},          {"resolution", "1920x1080"},
        {"fullscreen", "off"},     {"vsync", "mailbox"},      {"fps_limit", "60"},
        {"fsr_aa", "off"},         {"fsr_sharpness", "0"},    {"frame_generation", "off"},
        {"mangohud", "off"},       {"fov", "100"},            {"hud_width", "16:9"},
        {"language", "english"},   {"gpu_memory", "video"},   {"shaders", "wait"},
        {"shader_precompile", "off"}, {"native_passes", "on"}, {"performance_mode", "off"},
        {"mouse_aim", "on"},       {"mouse_sensitivity", "100"}, {"hints", "auto"},
        {"deadzone_left", "10"},   {"deadzone_right", "10"},  {"pad_map", ""},
    };
    // A row added to the settings table stops the build here until it is listed above, in the same
    // position.
    static_assert(sizeof(expected) / sizeof(expected[0]) == settings_entry_count);
    for (int i = 0; i < settings_entry_count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(settings_entries[i].key, expected[i][0]);
        EXPECT_STREQ(settings_entries[i].fallback, expected[i][1]);
        EXPECT_NE(settings_entries[i].comment, nullptr);
        // Every default must pass its own row's validation, or start-up would report it.
        EXPECT_EQ(settings_valid(i, settings_entries[i].fallback), 1);
    }
}

TEST(SettingsTable, ChoiceRowsAndTheirStoredValues) {
    // Collecting the keys in a set checks which rows have choices without depending on their
    // order. The other rows have a null list and hold numbers or free text.
    std::set<std::string> with_choices;
    for (int i = 0; i < settings_entry_count; ++i) {
        if (settings_entries[i].choices != nullptr) {
            with_choices.insert(settings_entries[i].key);
        }
    }
    EXPECT_EQ(with_choices, (std::set<std::string>{"fullscreen", "vsync", "fsr_aa",
                                                   "frame_generation", "mangohud", "hud_width",
                                                   "language", "gpu_memory", "shaders",
                                                   "shader_precompile", "native_passes",
                                                   "performance_mode", "mouse_aim", "hints"}));
    const char* const* language = settings_entries[RowOf("language")].choices;
    int count = 0;
    // The list has no separate length; a null pointer ends it.
    while (language[count] != nullptr) {
        ++count;
    }
    EXPECT_EQ(count, 16);
    // The text after the equals sign is what gets stored: choosing latino stores 20, which is not
    // its position, 15.
    EXPECT_STREQ(language[15], "latino=20");
}

struct ValidityCase {
    const char* key;
    const char* value;
    int valid;
};

TEST(SettingsValid, AcceptsAndRefusesByRow) {
    // Choice names match as a whole and in either case, but a stored value such as "1" is not
    // accepted as input. Numbers are plain digits within the row's range, so fov takes 50 to 200
    // and refuses "1e2" and " 100". The long run of nines does not fit in 64 bits and must be
    // refused, not wrapped into range. A resolution needs a lower-case x with nothing before or
    // after the two numbers. The empty text passes even for fov and fullscreen.
    const ValidityCase cases[] = {
        {"fullscreen", "ON", 1},        {"fullscreen", "off", 1},     {"fullscreen", "1", 0},
        {"fullscreen", "onn", 0},       {"fullscreen", "o", 0},       {"language", "Latino", 1},
        {"hud_width", "21:9", 1},       {"shader_precompile", "OFF", 1},
        {"resolution", "3440x1440", 1}, {"resolution", "640x360", 1}, {"resolution", "7680x4320", 1},
        {"resolution", "639x360", 0},   {"resolution", "640x359", 0}, {"resolution", "8000x1440", 0},
        {"resolution", "1920x4321", 0}, {"resolution", "1920x1080p", 0},
        {"resolution", "1920X1080", 0}, {"resolution", "x1080", 0},  {"resolution", "1920x", 0},
        {"resolution", "+1920x1080", 0}, {"resolution", "1920x1080x1", 0},
        {"fov", "200", 1},              {"fov", "201", 0},            {"fov", "49", 0},
        {"fov", "50", 1},               {"fov", "1e2", 0},            {"fov", " 100", 0},
        {"deadzone_left", "-1", 0},     {"deadzone_left", "0", 1},    {"deadzone_right", "50", 1},
        {"deadzone_right", "51", 0},    {"fps_limit", "0", 1},        {"fps_limit", "1000", 1},
        {"fps_limit", "1001", 0},       {"fps_limit", "+5", 0},
        {"fps_limit", "99999999999999999999999999", 0},
        {"mouse_sensitivity", "9", 0},  {"mouse_sensitivity", "10", 1},
        {"mouse_sensitivity", "1000", 1}, {"mouse_sensitivity", "1001", 0},
        {"fsr_sharpness", "100", 1},    {"fsr_sharpness", "101", 0},
        {"game_dir", "/any thing \"at all\"", 1}, {"pad_map", "view=touch_left", 1},
        {"fov", "", 1},                 {"fullscreen", "", 1},
    };
    for (const ValidityCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        EXPECT_EQ(settings_valid(RowOf(c.key), c.value), c.valid);
    }
    // 24 is one past the last row and -1 one before the first. The empty text passes for fov and
    // fullscreen above, so the refusal here is meant to come from the index.
    EXPECT_EQ(settings_valid(24, ""), 0);
    EXPECT_EQ(settings_valid(-1, ""), 0);
}

TEST(SettingsSet, ChoiceNamesAreStoredAsTheirValues) {
    // The translation belongs to the row: "on" becomes 1 for fullscreen, Fifo for vsync and auto
    // for shader_precompile. Rows without choices store the text as given.
    struct Case {
        const char* key;
        const char* value;
        const char* stored;
    } cases[] = {
        {"fullscreen", "On", "1"},        {"fullscreen", "off", "0"},
        {"language", "LATINO", "20"},     {"vsync", "on", "Fifo"},
        {"vsync", "Mailbox", "Mailbox"},  {"hud_width", "full", "0"},
        {"shader_precompile", "on", "auto"}, {"resolution", "2560x1440", "2560x1440"},
        {"pad_map", "menu=options", "menu=options"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        ASSERT_EQ(settings_set(c.key, c.value), 0);
        EXPECT_STREQ(settings_get(c.key), c.stored);
    }
}

TEST(SettingsSet, RefusalsLeaveTheValueAlone) {
    // Gives the row a known stored value, 1, so the last checks can show that the refused calls,
    // the null value among them, did not clear it.
    ASSERT_EQ(settings_set("fullscreen", "on"), 0);
    EXPECT_EQ(settings_set("fullscreen", "1"), -1);
    EXPECT_EQ(settings_set("fov", "201"), -1);
    EXPECT_EQ(settings_set("no_such_key", "1"), -1);
    EXPECT_EQ(settings_set(nullptr, "1"), -1);
    EXPECT_EQ(settings_set("fullscreen", nullptr), -1);
    EXPECT_STREQ(settings_get("fullscreen"), "1");
    // An unknown key, a null key and an empty value all read as null, so a caller cannot tell them
    // apart by the answer.
    EXPECT_EQ(settings_get("no_such_key"), nullptr);
    EXPECT_EQ(settings_get(nullptr), nullptr);
}

TEST(SettingsSet, EmptyTextsReadAsAbsent) {
    // "off" of shader_precompile stores the empty text.
    ASSERT_EQ(settings_set("shader_precompile", "off"), 0);
    EXPECT_EQ(settings_get("shader_precompile"), nullptr);
    ASSERT_EQ(settings_set("fov", "120"), 0);
    // Setting the empty text succeeds and removes the 120 from before. The read then gives null
    // and not the fallback of 100, so a caller has to bring its own default.
    ASSERT_EQ(settings_set("fov", ""), 0);
    EXPECT_EQ(settings_get("fov"), nullptr);
}

TEST(SettingsSet, HandedOutTextsStayIntact) {
    ASSERT_EQ(settings_set("game_dir", "/games/first"), 0);
    // The pointer is kept across the next set on purpose. That call may neither free nor overwrite
    // the old text, and the longer second path would show if it were written over the first.
    const char* first = settings_get("game_dir");
    ASSERT_EQ(settings_set("game_dir", "/games/second/longer"), 0);
    EXPECT_STREQ(first, "/games/first");
    EXPECT_STREQ(settings_get("game_dir"), "/games/second/longer");
}

TEST(SettingsSet, LongValuesAreCutTo1023Characters) {
    const std::string long_value(3000, 'p');
    // Cutting is not a refusal: the call answers 0 and keeps the first 1023 characters, the same
    // limit that the file reader applies.
    ASSERT_EQ(settings_set("pad_map", long_value.c_str()), 0);
    EXPECT_EQ(std::string(settings_get("pad_map")), long_value.substr(0, 1023));
}

TEST(SettingsDeck, DefaultsOverwriteTheThreeHandheldRows) {
    char values[settings_entry_count][settings_value_size] = {};
    for (int i = 0; i < settings_entry_count; ++i) {
        // The marker makes untouched rows visible, and it shows that the three rows are replaced
        // even when they already hold something. Whatever a caller put into them before this call
        // is lost.
        std::strcpy(values[i], "x");
    }
    settings_apply_deck_defaults(values);
    for (int i = 0; i < settings_entry_count; ++i) {
        const std::string key = settings_entries[i].key;
        if (key == "resolution") {
            EXPECT_STREQ(values[i], "1280x800");
        } else if (key == "fullscreen") {
            // The table holds the name as it stands in the file, "on", and not the stored value 1
            // that settings_get would give.
            EXPECT_STREQ(values[i], "on");
        } else if (key == "pad_map") {
            EXPECT_STREQ(values[i], "menu=options,l4=touch_right,l5=touch,r4=l3,r5=r3");
        } else {
            EXPECT_STREQ(values[i], "x") << key;
        }
    }
}

} // namespace
