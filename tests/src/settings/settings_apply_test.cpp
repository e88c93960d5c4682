/*
 * Runs the settings start-up step in a temporary environment and checks what it leaves behind:
 * values from settings_get, messages on stderr, files on disk and KEL_USER_DIR. The environment
 * must be prepared before Apply, since it decides which settings file is used: the one named by
 * KEL_SETTINGS, or else a default path under XDG_CONFIG_HOME. Values are read back only after
 * Apply returns.
 */
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "settings_test_env.h"

namespace kel::settings::test {
namespace {

// The search resumes one character after each match, so overlapping matches count too: "\n\n" is
// found twice in three newlines.
int CountOf(const std::string& text, const std::string& piece) {
    int count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

// Points the configuration and data folders into the test's own directory, so the defaults are
// written there.
class SettingsApply : public SettingsEnv {
protected:
    void SetUp() override {
        SettingsEnv::SetUp();
        ::setenv("XDG_CONFIG_HOME", Path("config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", Path("data").c_str(), 1);
        std::filesystem::create_directories(Path("game"));
        // Only the folder is created. The boot image is just a path, used to locate game_dir.txt
        // beside it.
        boot_ = Path("game/boot.bin");
    }
    // Calls the start-up step as "kel-probe <boot> --entry" and hands back its result, replacing
    // the earlier content of messages with what this call wrote to stderr.
    int Apply(std::string* messages) {
        char program[] = "kel-probe";
        char mode[] = "--entry";
        char* argv[] = {program, boot_.data(), mode, nullptr};
        StderrCapture capture;
        const int result = settings_apply(3, argv);
        *messages = capture.Text();
        return result;
    }
    // A member because argv points into its buffer during the call.
    std::string boot_;
};

TEST_F(SettingsApply, MissingFileIsWrittenWithDefaultsAndReadBack) {
    std::string messages;
    EXPECT_EQ(Apply(&messages), 0);
    const std::string file = Path("config/kel-pc/settings.toml");
    EXPECT_EQ(messages, "settings: wrote the defaults to " + file + "\n");
    const std::string text = read_text(file);
    // Each setting has one comment line in the written file. The leading newline in the pattern
    // leaves out a comment on the very first line.
    EXPECT_EQ(CountOf(text, "\n# "), settings_entry_count);
    // The handheld's own defaults when the suite runs on one.
    const std::string resolution = settings_steam_deck() ? "1280x800" : "1920x1080";
    EXPECT_NE(text.find("resolution = \"" + resolution + "\"\n"), std::string::npos);
    EXPECT_EQ(settings_get("resolution"), resolution);
    EXPECT_STREQ(settings_get("native_passes"), "1");
    EXPECT_STREQ(settings_get("vsync"), "Mailbox");
    EXPECT_STREQ(settings_get("language"), "1");
    // A setting without a value reads as null, not as empty text.
    EXPECT_EQ(settings_get("shader_precompile"), nullptr);
    EXPECT_EQ(settings_get("game_dir"), nullptr);
    // KEL_USER_DIR was absent, so it now names the data folder, which exists.
    ASSERT_NE(std::getenv("KEL_USER_DIR"), nullptr);
    EXPECT_EQ(std::string(std::getenv("KEL_USER_DIR")), Path("data/kel-pc"));
    EXPECT_TRUE(std::filesystem::is_directory(Path("data/kel-pc")));
}

TEST_F(SettingsApply, ExplicitMissingFileUsesDefaultsWithoutWriting) {
    ::setenv("KEL_SETTINGS", Path("nowhere/settings.toml").c_str(), 1);
    // This earlier value must not survive: Apply puts the default back even though there is no
    // file to read.
    ASSERT_EQ(settings_set("resolution", "2560x1440"), 0);
    std::string messages;
    EXPECT_EQ(Apply(&messages), 0);
    EXPECT_EQ(messages, "");
    EXPECT_FALSE(std::filesystem::exists(Path("nowhere")));
    EXPECT_STREQ(settings_get("resolution"), "1920x1080");
}

// One bad row makes the result -1, but the good rows still apply. The stored form can differ from
// the written one: "Latino" becomes 20 and on becomes Fifo for vsync, while 201 lies outside 50 to
// 200 and falls back to 100. The resolution is accepted without quotes.
TEST_F(SettingsApply, InvalidValuesFallBackToTheDefaultWithAReport) {
    const std::string file = Path("own.toml");
    ::setenv("KEL_SETTINGS", file.c_str(), 1);
    write_text(file, "fullscreen = 1\n"
                     "language = \"Latino\"\n"
                     "fov = 201\n"
                     "resolution = 3440x1440\n"
                     "mystery = 3\n"
                     "vsync = on\n");
    std::string messages;
    EXPECT_EQ(Apply(&messages), -1);
    EXPECT_EQ(messages,
              "settings: " + file + ":5: unknown setting mystery\n"
              "settings: fullscreen = \"1\" is not valid (on or off. Alt+Enter switches in game.) "
              "- using \"off\"\n"
              "settings: fov = \"201\" is not valid (Field of view in percent of the game's (50 "
              "to 200).) - using \"100\"\n");
    EXPECT_STREQ(settings_get("fullscreen"), "0");
    EXPECT_STREQ(settings_get("language"), "20");
    EXPECT_STREQ(settings_get("fov"), "100");
    EXPECT_STREQ(settings_get("resolution"), "3440x1440");
    EXPECT_STREQ(settings_get("vsync"), "Fifo");
    // Rows absent from the file take their defaults.
    EXPECT_STREQ(settings_get("mouse_aim"), "1");
}

TEST_F(SettingsApply, GameDirComesFromTheFileBesideTheBootImage) {
    const std::string file = Path("own.toml");
    ::setenv("KEL_SETTINGS", file.c_str(), 1);
    // Only the first line counts, with the blanks around it trimmed.
    write_text(Path("game/game_dir.txt"), "  /games/Emberfall \t\nsecond line\n");
    // An empty game_dir counts as not set, so the text file still supplies the folder.
    write_text(file, "game_dir = \"\"\n");
    std::string messages;
    EXPECT_EQ(Apply(&messages), 0);
    EXPECT_STREQ(settings_get("game_dir"), "/games/Emberfall");

    // A game folder named in the settings file wins over the text file.
    write_text(file, "game_dir = /mine\n");
    EXPECT_EQ(Apply(&messages), 0);
    EXPECT_STREQ(settings_get("game_dir"), "/mine");

    // No text file: game_dir stays empty.
    std::filesystem::remove(Path("game/game_dir.txt"));
    // The settings file still exists but holds no rows, so nothing carries over from the previous
    // Apply.
    write_text(file, "\n");
    EXPECT_EQ(Apply(&messages), 0);
    EXPECT_EQ(settings_get("game_dir"), nullptr);
}

// A variable that is set but empty differs from an absent one: only the absent one is filled with
// the data folder.
TEST_F(SettingsApply, EmptyUserDirIsLeftAlone) {
    ::setenv("KEL_SETTINGS", Path("own.toml").c_str(), 1);
    ::setenv("KEL_USER_DIR", "", 1);
    std::string messages;
    Apply(&messages);
    ASSERT_NE(std::getenv("KEL_USER_DIR"), nullptr);
    EXPECT_STREQ(std::getenv("KEL_USER_DIR"), "");
}

} // namespace
} // namespace kel::settings::test
