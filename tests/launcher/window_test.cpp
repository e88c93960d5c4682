#include <algorithm>
#include <cstdint>
#include <cstring>

#include <stb_image_write.h>

#include "launcher_fixture.h"
#include "settings/pad_map.h"

namespace Launcher::Test {
namespace {

using Values = char[settings_entry_count][settings_value_size];

struct Rgb {
    int r, g, b;
};

Rgb PixelAt(int x, int y) {
    const ScreenPixels& shot = CapturedPixels();
    const size_t at = (static_cast<size_t>(y) * shot.width + x) * 4;
    return {shot.rgba[at], shot.rgba[at + 1], shot.rgba[at + 2]};
}

bool Near(Rgb a, Rgb b) {
    return std::abs(a.r - b.r) <= 12 && std::abs(a.g - b.g) <= 12 && std::abs(a.b - b.b) <= 12;
}

// Counts the pixels of a widget's rectangle that have `colour`.
int CountColour(const ScreenItem& item, Rgb colour) {
    int count = 0;
    for (int y = static_cast<int>(item.y0) + 1; y < static_cast<int>(item.y1) - 1; ++y) {
        for (int x = static_cast<int>(item.x0) + 1; x < static_cast<int>(item.x1) - 1; ++x) {
            count += Near(PixelAt(x, y), colour) ? 1 : 0;
        }
    }
    return count;
}

// Whether the end of a text item is drawn: its last 0.3 font sizes hold pixels of bright text, as
// the end of a text cut off by its column does not (unless other text stands there, as it does
// where a label runs on into the value column).
bool EndIsDrawn(const ScreenItem& text) {
    ScreenItem end = text;
    end.x0 = text.x1 - 0.3f * (text.y1 - text.y0);
    int bright = 0;
    for (int y = static_cast<int>(end.y0); y < static_cast<int>(end.y1); ++y) {
        for (int x = static_cast<int>(end.x0); x < static_cast<int>(end.x1); ++x) {
            const Rgb pixel = PixelAt(x, y);
            bright += pixel.r > 150 && pixel.g > 150 && pixel.b > 150 ? 1 : 0;
        }
    }
    return bright >= 3;
}

// usWeightClass of a TrueType font file's OS/2 table (400 is the regular weight), -1 when the
// file has no such table. Numbers are big-endian; the table directory follows a 12-byte header.
int WeightClass(const std::string& font) {
    auto u16 = [&](size_t at) {
        return at + 2 <= font.size() ? (static_cast<unsigned char>(font[at]) << 8) |
                                           static_cast<unsigned char>(font[at + 1])
                                     : -1;
    };
    auto u32 = [&](size_t at) {
        return (static_cast<uint32_t>(u16(at)) << 16) | static_cast<uint32_t>(u16(at + 2));
    };
    const int tables = u16(4);
    for (int i = 0; i < tables; ++i) {
        const size_t record = 12 + 16 * static_cast<size_t>(i);
        if (record + 16 > font.size()) {
            break;
        }
        if (font.compare(record, 4, "OS/2") == 0) {
            return u16(u32(record + 8) + 4);
        }
    }
    return -1;
}

// A setting's drop-down as the launcher draws it: "##v" under the setting's key.
std::string ComboOf(const char* key) {
    return std::string(key) + "/##v";
}

// A pad button's drop-down on the controls tab: "##t" under the button's place in the list.
std::string PadCombo(const char* source) {
    for (int i = 0; i < kel::pad_map::kSourceCount; ++i) {
        if (std::strcmp(kel::pad_map::kSources[i].key, source) == 0) {
            return std::to_string(i) + "/##t";
        }
    }
    ADD_FAILURE() << "no pad button " << source;
    return "";
}

// A pad target in an open drop-down, by its label.
std::string PadTarget(const char* target) {
    for (const kel::pad_map::PadName& name : kel::pad_map::kTargets) {
        if (std::strcmp(name.key, target) == 0) {
            return name.label;
        }
    }
    ADD_FAILURE() << "no pad target " << target;
    return "";
}

TEST_F(LauncherTest, FirstStartWritesTheDefaultsAndTheWindowShowsItsTabs) {
    ASSERT_FALSE(std::filesystem::exists(settings_file()));
    Start();
    Values back = {};
    ASSERT_EQ(settings_load(back), 0);
    for (int i = 0; i < settings_entry_count; ++i) {
        EXPECT_STREQ(back[i], settings_entries[i].fallback);
    }
    EXPECT_EQ(SDL_GetWindowFlags(Window()) & SDL_WINDOW_HIDDEN, 0u);

    CaptureNextFrame();
    Turn();
    const ScreenPixels& shot = CapturedPixels();
    ASSERT_FALSE(shot.rgba.empty());
    stbi_write_png((dir_ / "launcher.png").c_str(), shot.width, shot.height, 4, shot.rgba.data(),
                   shot.width * 4);
    if (const char* keep = std::getenv("KEL_LAUNCHER_SCREENSHOT")) {
        std::filesystem::copy_file(dir_ / "launcher.png", keep,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // The selected tab is drawn in the launcher's red, the others are not; the title bar of
    // buttons sits below them.
    const Rgb red{204, 41, 51};
    for (const char* tab : {"DISPLAY", "GRAPHICS", "GAME", "CONTROLS", "FOLDERS"}) {
        const ScreenItem* item = Find(std::string("tabs/") + tab);
        ASSERT_NE(item, nullptr) << tab << Names();
        const int area = static_cast<int>((item->x1 - item->x0 - 2) * (item->y1 - item->y0 - 2));
        if (std::strcmp(tab, "DISPLAY") == 0) {
            EXPECT_GT(CountColour(*item, red), area / 2) << tab;
        } else {
            EXPECT_EQ(CountColour(*item, red), 0) << tab;
        }
        EXPECT_LT(item->y1, Find("PLAY")->y0);
    }
    EXPECT_GT(CountColour(*Find("PLAY"), red), 0);
}

TEST_F(LauncherTest, EditsAreSavedUndoneAndResetAsTheSettingsModuleReadsThem) {
    Start();
    // Nothing edited: SAVE and UNDO CHANGES do nothing.
    Click("SAVE");
    EXPECT_EQ(g_status, "");

    Click("tabs/GRAPHICS");
    Click("##resolution");
    Click("1280x720 (16:9)");
    EXPECT_EQ(ValueOf("resolution"), "1280x720");
    Click(ComboOf("performance_mode"));
    Click("Office");
    EXPECT_EQ(ValueOf("performance_mode"), "office");
    Click("tabs/FOLDERS");
    ASSERT_EQ(Find("No eboot.bin in this folder."), nullptr);
    Click("game_dir/##path");
    Type("/games/ember");
    EXPECT_EQ(ValueOf("game_dir"), "/games/ember");
    ASSERT_NE(Find("No eboot.bin in this folder."), nullptr);

    Click("SAVE");
    EXPECT_EQ(g_status, "Saved.");
    EXPECT_FALSE(g_status_error);
    Values back = {};
    ASSERT_EQ(settings_load(back), 0);
    EXPECT_STREQ(back[Index("resolution")], "1280x720");
    EXPECT_STREQ(back[Index("performance_mode")], "office");
    EXPECT_STREQ(back[Index("game_dir")], "/games/ember");

    // DEFAULTS resets everything but the folders, without saving; UNDO brings the saved back.
    Click("DEFAULTS");
    EXPECT_EQ(ValueOf("resolution"), "1920x1080");
    EXPECT_EQ(ValueOf("performance_mode"), "off");
    EXPECT_EQ(ValueOf("game_dir"), "/games/ember");
    EXPECT_EQ(g_status, "Saved.");
    ASSERT_EQ(settings_load(back), 0);
    EXPECT_STREQ(back[Index("resolution")], "1280x720");
    Click("UNDO CHANGES");
    EXPECT_EQ(ValueOf("resolution"), "1280x720");
    EXPECT_EQ(g_status, "");

    Click("DEFAULTS");
    Click("SAVE");
    ASSERT_EQ(settings_load(back), 0);
    for (int i = 0; i < settings_entry_count; ++i) {
        const char* expected = std::strcmp(settings_entries[i].key, "game_dir") == 0
                                   ? "/games/ember"
                                   : settings_entries[i].fallback;
        EXPECT_STREQ(back[i], expected) << settings_entries[i].key;
    }
}

TEST_F(LauncherTest, SavingKeepsTheUsersOwnLinesAndRefusesInvalidValues) {
    WriteText(settings_file(), "# mine\nresolution = \"1921x1080\" # wide\nold_key = \"x\"\n"
                               "[developer]\ntrace = \"1\"\n");
    Start();
    Click("tabs/GRAPHICS");
    // No preset is 1921x1080: the row shows the width and height fields.
    const char* const hint = "640x360 to 7680x4320";
    ASSERT_NE(Find("##w"), nullptr);
    ASSERT_NE(Find("##h"), nullptr);
    ASSERT_EQ(Find(hint), nullptr);
    Click("##w");
    // A click selects the whole number, so typing replaces it: 100 wide is out of range.
    Type("100");
    EXPECT_EQ(ValueOf("resolution"), "100x1080");
    EXPECT_NE(Find(hint), nullptr);
    Click("SAVE");
    EXPECT_EQ(g_status, "Not saved: resolution = \"100x1080\" is not valid");
    EXPECT_TRUE(g_status_error);
    EXPECT_EQ(ReadText(settings_file()), "# mine\nresolution = \"1921x1080\" # wide\n"
                                         "old_key = \"x\"\n[developer]\ntrace = \"1\"\n");

    Click("##resolution");
    Click("2560x1440 (16:9)");
    Click("SAVE");
    EXPECT_EQ(g_status, "Saved.");
    EXPECT_EQ(ReadText(settings_file()),
              "# mine\nresolution = \"2560x1440\"\nold_key = \"x\"\n[developer]\ntrace = \"1\"\n");
}

TEST_F(LauncherTest, AnUnreadableSettingsFileIsReportedAndNeverOverwritten) {
    std::filesystem::create_directories(settings_file());
    Start();
    EXPECT_TRUE(g_status_error);
    EXPECT_EQ(g_status, "Could not read " + settings_file().string() + "; it is left as it is.");
    Click("tabs/GRAPHICS");
    Click("##fov");
    Click("DEFAULTS");
    Click("tabs/GAME");
    Click(ComboOf("language"));
    Click("Dutch");
    Click("SAVE");
    EXPECT_EQ(g_status, "Not saved: " + settings_file().string() + " could not be read at start");
    EXPECT_TRUE(std::filesystem::is_directory(settings_file()));
}

TEST_F(LauncherTest, ControlsTabEditsThePadMap) {
    Start();
    Click("tabs/CONTROLS");
    // Below its heading the tab draws the keyboard and the mouse: 6.1 key widths high, the mouse
    // starting 9.4 key widths in. Left of the mouse each kind of key shows in its own colour, over
    // more than one key's worth of pixels (the legend below shows the colours in small squares).
    const ScreenItem* keyboard = After("KEYBOARD AND MOUSE");
    ASSERT_NE(keyboard, nullptr) << Names();
    EXPECT_EQ(keyboard->name, "");
    const float key = (keyboard->y1 - keyboard->y0) / 6.1f;
    ASSERT_GT(key, 20);
    ScreenItem keys = *keyboard;
    keys.x1 = keys.x0 + 9.4f * key;
    CaptureNextFrame();
    Turn();
    ASSERT_FALSE(CapturedPixels().rgba.empty());
    const Rgb kinds[] = {{48, 92, 168}, {160, 52, 62}, {120, 82, 168}, {168, 128, 36}, {64, 68, 78}};
    for (const Rgb& kind : kinds) {
        EXPECT_GT(CountColour(keys, kind), key * key)
            << "few keys in " << kind.r << "," << kind.g << "," << kind.b;
    }
    // A drop-down shows its first targets without scrolling: nothing, cross … r2.
    ScrollTo(PadCombo("view"));
    Click(PadCombo("view"));
    Click(PadTarget("l1"));
    EXPECT_EQ(ValueOf("pad_map"), "view=l1");
    Click("SAVE");
    Values back = {};
    ASSERT_EQ(settings_load(back), 0);
    EXPECT_STREQ(back[Index("pad_map")], "view=l1");

    // Choosing the default target again stores the empty text, as does the recommended layout.
    ScrollTo(PadCombo("a"));
    Click(PadCombo("a"));
    Click(PadTarget("circle"));
    EXPECT_EQ(ValueOf("pad_map"), "a=circle,view=l1");
    Click(PadCombo("a"));
    Click(PadTarget("cross"));
    EXPECT_EQ(ValueOf("pad_map"), "view=l1");
    ScrollTo(PadCombo("l4"));
    Click(PadCombo("l4"));
    Click(PadTarget("square"));
    EXPECT_EQ(ValueOf("pad_map"), "view=l1,l4=square");
    ScrollTo("Recommended layout");
    Click("Recommended layout");
    EXPECT_EQ(ValueOf("pad_map"), "");
}

TEST_F(LauncherTest, FormLabelsShowWholeInAColumnAsWideAsTheirWidestLabel) {
    Start();
    // A row of each form: the one with its widest label, and the widget beside that label. The
    // game form's only label and the folder labels are narrower than the column's least width,
    // 9.5 font sizes.
    struct Case {
        const char* tab;
        const char* label;
        std::string value;
    };
    const Case cases[] = {
        {"DISPLAY", "Frame generation (FSR 3)", ComboOf("frame_generation")},
        {"GRAPHICS", "Native render passes", ComboOf("native_passes")},
        {"GAME", "Language", ComboOf("language")},
        {"CONTROLS", "R4 (Steam Deck back, right upper)", PadCombo("r4")},
        {"FOLDERS", "Save folder", "save_dir/##path"},
    };
    const float padding = ImGui::GetStyle().CellPadding.x;
    for (const Case& form : cases) {
        SCOPED_TRACE(form.tab);
        Click(std::string("tabs/") + form.tab);
        ScrollTo(form.label);
        CaptureNextFrame();
        Turn();
        ASSERT_FALSE(CapturedPixels().rgba.empty());
        const ScreenItem* label = Find(form.label);
        const ScreenItem* value = Find(form.value);
        ASSERT_NE(label, nullptr) << Names();
        ASSERT_NE(value, nullptr) << Names();
        ScreenItem page;
        ASSERT_TRUE(Page(page));
        // Every label of the column that shows whole on the page ends before the value column
        // and has its last letter drawn.
        float widest = label->x1;
        for (const ScreenItem& item : ScreenItems()) {
            if (item.id != 0 || item.name.empty() || item.x0 != label->x0 ||
                item.window != label->window || item.y0 < page.y0 || item.y1 > page.y1) {
                continue;
            }
            EXPECT_LT(item.x1, value->x0) << item.name;
            EXPECT_TRUE(EndIsDrawn(item)) << item.name << " is cut";
            widest = std::max(widest, item.x1);
        }
        // The column is as wide as the widest label, or 9.5 font sizes, and no wider (the cell
        // padding of the two columns aside).
        const float F = label->y1 - label->y0;
        const float column = std::max(widest, label->x0 + 9.5f * F);
        EXPECT_GE(value->x0 - column, 0) << form.label;
        EXPECT_LE(value->x0 - column, 2 * padding + 1.5f) << form.label;
    }
}

// The install step puts the heading font with its licence under the build's install root; a root
// without it leaves the headings in the body font.
TEST_F(LauncherTest, HeadingsAreDrawnInOswaldWhenTheInstallRootHasIt) {
    const std::filesystem::path installed = std::filesystem::path(KEL_BUILD_ROOT) / "launcher" /
                                            "assets" / "fonts";
    ASSERT_TRUE(std::filesystem::is_regular_file(installed / "Oswald.ttf"))
        << "no " << installed / "Oswald.ttf" << ": run scripts/install-deps.sh";
    EXPECT_EQ(WeightClass(ReadText(installed / "Oswald.ttf")), 400);
    EXPECT_NE(ReadText(installed / "OFL.txt").find("SIL OPEN FONT LICENSE Version 1.1"),
              std::string::npos);

    Start();
    const ScreenItem* title = Find("EMBERFALL");
    const ScreenItem* label = Find("Window");
    ASSERT_NE(title, nullptr);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(title->font.find("Oswald"), std::string::npos) << title->font;
    // Font names are the file's name and the size.
    auto file = [](const std::string& font) { return font.substr(0, font.find(',')); };
    EXPECT_EQ(file(title->font), file(label->font));
    Shutdown();
    started_ = false;

    const std::filesystem::path fonts = dir_ / "root" / "launcher" / "assets" / "fonts";
    std::filesystem::create_directories(fonts);
    std::filesystem::copy_file(installed / "Oswald.ttf", fonts / "Oswald.ttf");
    Start();
    title = Find("EMBERFALL");
    label = Find("Window");
    ASSERT_NE(title, nullptr);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(title->font.find("Oswald.ttf, "), 0u) << title->font;
    EXPECT_EQ(label->font.find("Oswald"), std::string::npos) << label->font;
    Click("tabs/CONTROLS");
    const ScreenItem* heading = Find("KEYBOARD AND MOUSE");
    ASSERT_NE(heading, nullptr) << Names();
    EXPECT_EQ(heading->font.find("Oswald.ttf, "), 0u) << heading->font;
}

TEST_F(LauncherTest, QuitEndsTheLoopOnlyWhileNoGameRuns) {
    Start();
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    EXPECT_FALSE(LoopTurn());
    g_game = 0x7fffffff; // a game that runs: quit requests are dropped
    SDL_PushEvent(&quit);
    const bool going_on = LoopTurn();
    g_game = -1;
    EXPECT_TRUE(going_on);
}

} // namespace
} // namespace Launcher::Test
