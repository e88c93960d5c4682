/*
 * Exercises how the settings file is read, written and updated in place, and how its path and the
 * user data folder are found. The fixture points KEL_SETTINGS at conf/settings.toml inside a
 * temporary folder of the test's own. A table holds one fixed-size text per setting; a test fills
 * it with a load or by hand, saves or updates, then loads into a second table to compare.
 * settings_update takes the edited table and the one loaded before it, so a load and a copy come
 * ahead of the edits. Parser tests call read_file on an open stream, which also gives them the
 * problem count and a flag per row.
 */
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "settings/settings_internal.h"
#include "settings_test_env.h"

namespace kel::settings::test {
namespace {

using Values = char[settings_entry_count][settings_value_size];

// The tests index value tables with the result directly, so the key has to be one that the
// settings table holds.
int RowOf(const char* key) {
    return kel::settings::row_of(key);
}

class SettingsFile : public SettingsEnv {
protected:
    void SetUp() override {
        // The base has to run first: it creates the folder that Path builds on, and it unsets
        // KEL_SETTINGS, so a value set before this call would be lost.
        SettingsEnv::SetUp();
        file_ = Path("conf/settings.toml");
        std::filesystem::create_directories(Path("conf"));
        ::setenv("KEL_SETTINGS", file_.c_str(), 1);
    }
    std::string file_;
};

TEST_F(SettingsFile, SaveWritesTheCommentedFormatAndLoadReadsItBack) {
    Values values = {};
    ASSERT_EQ(settings_load(values), -1); // no file yet: defaults
    // The handheld's own defaults when the suite runs on one.
    EXPECT_STREQ(values[RowOf("resolution")], settings_steam_deck() ? "1280x800" : "1920x1080");
    // Quotes and backslashes need an escape inside a quoted value, while a hash there must not
    // start a comment. The saved line therefore reads a\"b\\c and keeps the hash as it is.
    std::strcpy(values[RowOf("pad_map")], "a\"b\\c # not a comment");
    // The outer spaces come back because the value is saved in quotes; an unquoted value is
    // trimmed, as the padded fov=120 case in ValueForms shows.
    std::strcpy(values[RowOf("game_dir")], "  /games/ember fall  ");
    std::strcpy(values[RowOf("fullscreen")], "on");
    // remove throws on a folder that is not empty, so this also shows that the failed load left
    // nothing in conf.
    std::filesystem::remove(Path("conf"));
    ASSERT_EQ(settings_save(values), 0); // creates the missing "conf" folder

    const std::string text = read_text(file_);
    // rfind from position 0 can match only at the very start, so 0 means that the file begins with
    // this text.
    EXPECT_EQ(text.rfind("# Emberfall PC port settings. Delete this file to get the defaults "
                         "back.\n\n# The game folder (the one with eboot.bin).\n"
                         "game_dir = \"  /games/ember fall  \"\n\n",
                         0),
              0u);
    EXPECT_NE(text.find("pad_map = \"a\\\"b\\\\c # not a comment\"\n\n"), std::string::npos);
    EXPECT_NE(text.find("# on or off. Alt+Enter switches in game.\nfullscreen = \"on\"\n\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));

    Values back = {};
    ASSERT_EQ(settings_load(back), 0);
    // Rows that were never edited are compared too, so a default that does not survive the round
    // trip shows up under its key.
    for (int i = 0; i < settings_entry_count; ++i) {
        EXPECT_STREQ(back[i], values[i]) << settings_entries[i].key;
    }
}

TEST_F(SettingsFile, SavingNullWritesTheDefaults) {
    ASSERT_EQ(settings_save(nullptr), 0);
    Values back = {};
    ASSERT_EQ(settings_load(back), 0);
    // The comparison is with the fallback column even on a handheld, where a load without a file
    // gives 1280x800 for resolution instead.
    for (int i = 0; i < settings_entry_count; ++i) {
        EXPECT_STREQ(back[i], settings_entries[i].fallback);
    }
}

TEST_F(SettingsFile, SaveFailsWhenTheFolderCannotBeMade) {
    // A regular file where the parent folder should be stops the folder from being created even
    // for root, which permission bits would not.
    write_text(Path("plain"), "a file, not a folder");
    ::setenv("KEL_SETTINGS", Path("plain/settings.toml").c_str(), 1);
    EXPECT_EQ(settings_save(nullptr), -1);
}

TEST_F(SettingsFile, UpdateRewritesOnlyChangedRowsAndKeepsTheRest) {
    // The text gathers what an update has to carry through: a comment, an unknown key, a key given
    // twice, a [developer] section with its own fov, and a last line without a newline.
    const std::string original = "# my own notes\n"
                                 "fov = '120'   # wider\n"
                                 "mystery = \"kept\"\n"
                                 "resolution = \"1280x720\"\n"
                                 "fov = \"130\"\n"
                                 "\n[developer]\n"
                                 "fov = \"999\"\n"
                                 "trace = \"yes\"";
    write_text(file_, original);
    Values saved = {};
    ASSERT_EQ(settings_load(saved), 0);
    Values values = {};
    std::memcpy(values, saved, sizeof(values));

    // Nothing differs: the file is not touched at all.
    ASSERT_EQ(settings_update(values, saved), 0);
    EXPECT_EQ(read_text(file_), original);

    // fov was loaded as 130, the later of its two lines. Both lines become 75, so no old duplicate
    // can win on the next load; the first also loses its single quotes and its trailing comment.
    // The 999 below [developer] is not this setting and stays.
    std::strcpy(values[RowOf("fov")], "75");
    // pad_map has no line yet, so it is added with its table comment. It must go above
    // [developer], because a line below that header would not be read as a general setting.
    std::strcpy(values[RowOf("pad_map")], "view=touch");
    ASSERT_EQ(settings_update(values, saved), 0);
    EXPECT_EQ(read_text(file_),
              "# my own notes\n"
              "fov = \"75\"\n"
              "mystery = \"kept\"\n"
              "resolution = \"1280x720\"\n"
              "fov = \"75\"\n"
              "\n# " + std::string(settings_entries[RowOf("pad_map")].comment) +
                  "\npad_map = \"view=touch\"\n\n"
                  "[developer]\n"
                  "fov = \"999\"\n"
                  "trace = \"yes\"");
    EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));

    Values back = {};
    ASSERT_EQ(settings_load(back), 0);
    // Rows without a line in the file are compared as well: both loads give them the same
    // defaults.
    for (int i = 0; i < settings_entry_count; ++i) {
        EXPECT_STREQ(back[i], values[i]) << settings_entries[i].key;
    }
}

TEST_F(SettingsFile, UpdateWritesAWholeFileWhenThereIsNone) {
    Values saved = {};
    // The load answers -1 but still fills the table with defaults, which makes it a usable
    // baseline for the update.
    ASSERT_EQ(settings_load(saved), -1);
    Values values = {};
    std::memcpy(values, saved, sizeof(values));
    std::strcpy(values[RowOf("language")], "dutch");
    ASSERT_EQ(settings_update(values, saved), 0);
    Values back = {};
    ASSERT_EQ(settings_load(back), 0);
    EXPECT_STREQ(back[RowOf("language")], "dutch");
    EXPECT_STREQ(back[RowOf("fov")], "100");
}

TEST_F(SettingsFile, LoadingAPathThatCannotBeReadAnswersLikeAMissingFile) {
    std::filesystem::create_directories(file_); // opens, but reads fail
    Values values = {};
    // The junk value shows that a failed load overwrites the table with defaults and does not
    // leave the caller's text in place.
    std::strcpy(values[RowOf("fov")], "junk");
    EXPECT_EQ(settings_load(values), -1);
    EXPECT_STREQ(values[RowOf("fov")], "100");
}

TEST_F(SettingsFile, UpdateLeavesASettingsPathItCannotReadAlone) {
    // A folder where the file should be: it opens but cannot be read (as root, permission bits
    // would not stop the read).
    std::filesystem::create_directories(file_);
    write_text(file_ + "/inside", "kept");
    Values saved = {};
    settings_load(saved);
    Values values = {};
    std::memcpy(values, saved, sizeof(values));
    // One row has to differ, since with equal tables the update has nothing to write and the
    // unreadable path would not matter.
    std::strcpy(values[RowOf("fov")], "90");
    EXPECT_EQ(settings_update(values, saved), -1);
    EXPECT_TRUE(std::filesystem::is_directory(file_));
    EXPECT_EQ(read_text(file_ + "/inside"), "kept");
}

// The text in line may span several lines; it becomes the whole file, with one newline added at
// the end.
struct ParseCase {
    const char* line;
    const char* fov; // value read for the row `fov`, null when the line must not set it
    int problems;
};

TEST_F(SettingsFile, ValueForms) {
    // An unquoted value ends at a hash. Double quotes allow escapes, so "1\"2\\0" gives the five
    // characters 1"2\0, while single quotes keep a backslash as it is. Only a comment may follow a
    // closing quote. fsr and fsr_mode set nothing and count no problem, but the unknown fovv
    // counts one. Below [developer] keys are skipped while malformed lines still count, and
    // [developer.more] does not start such a section.
    const ParseCase cases[] = {
        {"fov = 120", "120", 0},
        {"   fov=120   ", "120", 0},
        {"fov = 120 # wider", "120", 0},
        {"fov = \"1\\\"2\\\\0\"", "1\"2\\0", 0},
        {"fov = \"120\"   # quoted, then a comment", "120", 0},
        {"fov = 'a\\b # c'", "a\\b # c", 0},
        {"fov = \"#\"", "#", 0},
        {"fov =", "", 0},
        {"fov = \"120\" x", nullptr, 1},
        {"fov = \"120", nullptr, 1},
        {"fov = '120", nullptr, 1},
        {"fov = \"12\\", nullptr, 1},
        {"fov 120", nullptr, 1},
        {"fsr = on", nullptr, 0},
        {"fsr_mode = 2", nullptr, 0},
        {"fovv = 1", nullptr, 1},
        {"# fov = 1", nullptr, 0},
        {"[general]\nfov = 90", "90", 0},
        {"[developer]\nfov = 90", nullptr, 0},
        {"[developer] # tools\nfov = 90", nullptr, 0},
        {"[developer.more]\nfov = 90", "90", 0},
        {"[developer]\nstray line\nfov = \"x", nullptr, 2},
        {"[developer]\nfov = 1\n[game]\nfov = 2", "2", 0},
        {"fov = 1\nfov = 2", "2", 0},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.line);
        write_text(file_, std::string(c.line) + "\n");
        std::FILE* file = std::fopen(file_.c_str(), "r");
        ASSERT_NE(file, nullptr);
        // Table and flags are fresh for each case, so a value left by the case before cannot pass
        // for this one.
        Values values = {};
        bool present[settings_entry_count] = {};
        EXPECT_EQ(read_file(file, "f", values, present, false), c.problems);
        std::fclose(file);
        // The flag and not the text tells whether a row was set: "fov =" sets it to the empty
        // text.
        EXPECT_EQ(present[RowOf("fov")], c.fov != nullptr);
        if (c.fov != nullptr) {
            EXPECT_STREQ(values[RowOf("fov")], c.fov);
        }
    }
}

TEST_F(SettingsFile, ProblemsAreReportedWithTheirLineNumbers) {
    write_text(file_, "# header\n"
                      "\n"
                      "fsr = on\n"
                      "bogus = 1\n"
                      "no equals here\n"
                      "[developer]\n"
                      "anything = goes\n"
                      "still no equals\n"
                      "broken = \"open\n");
    std::FILE* file = std::fopen(file_.c_str(), "r");
    ASSERT_NE(file, nullptr);
    Values values = {};
    bool present[settings_entry_count] = {};
    // Standard error goes to a temporary file from here until Text(), which puts it back before
    // reading the file.
    StderrCapture capture;
    EXPECT_EQ(read_file(file, "p.toml", values, present, true), 4);
    std::fclose(file);
    EXPECT_EQ(capture.Text(), "settings: p.toml:4: unknown setting bogus\n"
                              "settings: p.toml:5: expected key = value\n"
                              "settings: p.toml:8: expected key = value\n"
                              "settings: p.toml:9: bad value for broken\n");
}

TEST_F(SettingsFile, OverlongValuesAndLinesAreCut) {
    // A value of 2000 characters keeps its first 1023; a line over 4095 characters is cut there,
    // and its tail is not read as a line of its own.
    const std::string value(2000, 'v');
    const std::string tail = "\nfov = 77";
    // The cut at 4095 keeps "pad_map = " and 4085 of the w's. Were the rest taken as a new line,
    // its 915 w's and "fov = 99" would add a second problem to the count below. The game_dir line
    // is only 2013 characters long, so its closing quote is still found and just the value is
    // shortened.
    std::string overlong = "pad_map = " + std::string(5000, 'w') + " fov = 99";
    write_text(file_, "game_dir = \"" + value + "\"\n" + overlong + "\n" + "x" + tail + "\n");
    Values values = {};
    std::FILE* file = std::fopen(file_.c_str(), "r");
    ASSERT_NE(file, nullptr);
    bool present[settings_entry_count] = {};
    EXPECT_EQ(read_file(file, "f", values, present, false), 1); // the lone "x"
    std::fclose(file);
    EXPECT_EQ(std::string(values[RowOf("game_dir")]), value.substr(0, 1023));
    EXPECT_EQ(std::string(values[RowOf("pad_map")]), std::string(1023, 'w'));
    // 77 comes from the last line, so reading picks up at the right place after the overlong one.
    EXPECT_STREQ(values[RowOf("fov")], "77");
}

// Null means that the variable is unset, the empty text that it is set to nothing.
struct PathCase {
    const char* kel_settings;
    const char* config_home;
    const char* home;
    const char* expected;
};

TEST_F(SettingsFile, PathPrecedence) {
    // KEL_SETTINGS is taken as the whole path; the folder variables get the rest appended. Empty
    // counts as unset for KEL_SETTINGS and XDG_CONFIG_HOME, and without HOME the path starts at
    // the current folder.
    const PathCase cases[] = {
        {"/x/own.toml", "/cfg", "/h", "/x/own.toml"},
        {"", "/cfg", "/h", "/cfg/kel-pc/settings.toml"},
        {nullptr, "/cfg", "/h", "/cfg/kel-pc/settings.toml"},
        {nullptr, "", "/h", "/h/.config/kel-pc/settings.toml"},
        {nullptr, nullptr, "/h", "/h/.config/kel-pc/settings.toml"},
        {nullptr, nullptr, nullptr, "./.config/kel-pc/settings.toml"},
    };
    // setenv needs a real string, so null has to go to unsetenv. Each case sets or clears all
    // three variables, which keeps one case from leaking into the next.
    const auto set = [](const char* name, const char* value) {
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.expected);
        set("KEL_SETTINGS", c.kel_settings);
        set("XDG_CONFIG_HOME", c.config_home);
        set("HOME", c.home);
        char path[256];
        settings_path(path, sizeof(path));
        EXPECT_STREQ(path, c.expected);
    }
}

TEST_F(SettingsFile, UserDirPrecedenceCreatesTheDefaultFolders) {
    char dir[512];
    ::setenv("KEL_USER_DIR", "/somewhere/else", 1);
    settings_user_dir(dir, sizeof(dir));
    EXPECT_STREQ(dir, "/somewhere/else");

    ::setenv("KEL_USER_DIR", "", 1); // empty counts as unset
    ::setenv("XDG_DATA_HOME", Path("data").c_str(), 1);
    // This answer needs a test program without a folder named user beside it:
    // UserFolderBesideTheProgramIsPreferred shows such a folder winning over the default under
    // HOME.
    settings_user_dir(dir, sizeof(dir));
    EXPECT_EQ(std::string(dir), Path("data/kel-pc"));
    EXPECT_TRUE(std::filesystem::is_directory(dir));

    ::setenv("XDG_DATA_HOME", "", 1);
    settings_user_dir(dir, sizeof(dir));
    // HOME is the home folder that SettingsEnv named but did not create, so the call has to make
    // the parent folders as well.
    EXPECT_EQ(std::string(dir), Path("home/.local/share/kel-pc"));
    EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST(SettingsDeckBoard, VendorAndBoardPrefixes) {
    // Both texts must match, each by its beginning and with exact case: "Galileo-1" passes, but
    // "valve" does not, and a right board under another vendor is refused.
    EXPECT_TRUE(is_deck_board("Valve", "Jupiter"));
    EXPECT_TRUE(is_deck_board("Valve Corporation", "Galileo-1"));
    EXPECT_FALSE(is_deck_board("Valve", "Neptune"));
    EXPECT_FALSE(is_deck_board("valve", "Jupiter"));
    EXPECT_FALSE(is_deck_board("", ""));
    EXPECT_FALSE(is_deck_board("ASUSTeK", "Jupiter"));
}

} // namespace
} // namespace kel::settings::test
