#include <csignal>
#include <sys/stat.h>

#include "launcher_fixture.h"

using Values = char[settings_entry_count][settings_value_size];

namespace Launcher::Test {
namespace {

class GameStart : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        game_ = dir_ / "game";
        WriteText(game_ / "eboot.bin", "not really");
    }

    // A game script that logs what it was given, waits until the test lets it go (so the test
    // can look at the launcher while the game runs), then ends as `ending` says.
    void Script(const std::string& ending) {
        const std::filesystem::path script = dir_ / "root" / "scripts" / "linux" / "play.sh";
        WriteText(script, "#!/bin/sh\n"
                          "echo \"game in $KEL_GAME_DIR\"\n"
                          "echo \"to stderr\" >&2\n"
                          "n=0\n"
                          "while [ ! -e \"" + (dir_ / "go").string() + "\" ] && [ $n -lt 1200 ]; do\n"
                          "  sleep 0.05; n=$((n+1))\n"
                          "done\n" + ending + "\n");
        ::chmod(script.c_str(), 0755);
    }

    void ChooseGame() {
        Set("game_dir", game_.c_str());
    }

    // PLAY, the window hides while the game runs, then the game ends and the window is back.
    void PlayAndWait() {
        std::filesystem::remove(dir_ / "go");
        Click("PLAY");
        ASSERT_GT(g_game, 0) << g_status;
        EXPECT_NE(SDL_GetWindowFlags(Window()) & SDL_WINDOW_HIDDEN, 0u);
        Turns(2);
        EXPECT_GT(g_game, 0);
        WriteText(dir_ / "go", "");
        ASSERT_TRUE(TurnUntil([] { return g_game == -1; }));
        EXPECT_EQ(SDL_GetWindowFlags(Window()) & SDL_WINDOW_HIDDEN, 0u);
    }

    std::filesystem::path Log(const char* name = "game.log") const {
        return dir_ / "user" / "logs" / name;
    }

    std::filesystem::path game_;
};

TEST_F(GameStart, EachWayTheGameEndsIsReportedAndLogsAreKept) {
    struct Case {
        const char* ending;
        std::string status;
        bool error;
    };
    const Case cases[] = {
        {"exit 0", "The game closed.", false},
        {"exit 3", "The game ended with error 3. See Open log.", true},
        {"kill -SEGV $$", std::string("The game stopped: ") + strsignal(SIGSEGV) + ". See Open log.",
         true},
    };
    Start();
    ChooseGame();
    std::string previous;
    for (const Case& c : cases) {
        Script(c.ending);
        PlayAndWait();
        EXPECT_EQ(g_status, c.status) << c.ending;
        EXPECT_EQ(g_status_error, c.error) << c.ending;
        const std::string log = ReadText(Log());
        EXPECT_EQ(log, "game in " + game_.string() + "\nto stderr\n");
        if (!previous.empty()) {
            EXPECT_EQ(ReadText(Log("game.prev.log")), previous);
        }
        previous = log;
        std::filesystem::remove(Log()); // the next start has no log to keep
        WriteText(Log(), "run " + std::string(c.ending) + "\n");
        previous = ReadText(Log());
    }
    // PLAY saved the chosen folder, and the variable stays set after the game.
    Values back = {};
    ASSERT_EQ(settings_load(back), 0);
    EXPECT_EQ(back[Index("game_dir")], game_.string());
    EXPECT_STREQ(std::getenv("KEL_GAME_DIR"), game_.c_str());
}

TEST_F(GameStart, AnEmptyLogDoesNotPushOutTheLastRealOne) {
    Start();
    ChooseGame();
    Script("exit 0");
    WriteText(Log("game.prev.log"), "the last real log\n");
    WriteText(Log(), "");
    PlayAndWait();
    EXPECT_EQ(ReadText(Log("game.prev.log")), "the last real log\n");
}

TEST_F(GameStart, RefusedStarts) {
    Start();
    Click("PLAY");
    EXPECT_EQ(g_status, "Missing " + (dir_ / "root" / "scripts" / "linux" / "play.sh").string());
    Script("exit 0");
    Click("PLAY");
    EXPECT_EQ(g_status, "Choose the game folder (the one with eboot.bin) under Folders.");
    Set("game_dir", dir_.c_str()); // a folder, but without eboot.bin
    Click("PLAY");
    EXPECT_EQ(g_status, "Choose the game folder (the one with eboot.bin) under Folders.");
    EXPECT_TRUE(g_status_error);
    EXPECT_EQ(g_game, -1);
    // The folder setting itself was saved.
    Values back = {};
    ASSERT_EQ(settings_load(back), 0);
    EXPECT_EQ(back[Index("game_dir")], dir_.string());

    // game_dir.txt of the install names the folder when the setting is empty.
    Set("game_dir", "");
    WriteText(dir_ / "root" / "out" / "game_dir.txt", game_.string() + "\nsecond line\n");
    PlayAndWait();
    EXPECT_EQ(g_status, "The game closed.");
    EXPECT_EQ(ReadText(Log()), "game in " + game_.string() + "\nto stderr\n");

    Click("tabs/FOLDERS");
    std::filesystem::remove(Log());
    Click("Open log");
    EXPECT_EQ(g_status, "Not found: " + Log().string());
}

TEST_F(GameStart, AGameThatIsNoLongerAChildStillBringsTheWindowBack) {
    Start();
    ChooseGame();
    Script("exit 0");
    // With SIGCHLD ignored the system reaps the game itself and waitpid has nothing to report.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ::sigaction(SIGCHLD, &ignore, &old);
    PlayAndWait();
    ::sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(g_status, "The game ended; how is unknown. See Open log.");
}

TEST_F(GameStart, TheKeyThatStartedTheGameIsNotHeldWhenTheWindowComesBack) {
    Start();
    ChooseGame();
    Script("exit 0");
    std::filesystem::remove(dir_ / "go");
    // Space on the focused PLAY button starts the game; its release arrives while the game runs.
    PushKey(true, SDLK_SPACE, SDL_SCANCODE_SPACE);
    ASSERT_TRUE(TurnUntil([] { return g_game > 0; })) << g_status;
    EXPECT_TRUE(ImGui::GetIO().KeysDown[SDL_SCANCODE_SPACE]);
    PushKey(false, SDLK_SPACE, SDL_SCANCODE_SPACE);
    Turns(2);
    WriteText(dir_ / "go", "");
    ASSERT_TRUE(TurnUntil([] { return g_game == -1; }));
    EXPECT_FALSE(ImGui::GetIO().KeysDown[SDL_SCANCODE_SPACE]);
}

} // namespace
} // namespace Launcher::Test
