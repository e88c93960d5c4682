/*
 * Starts the game script and the desktop's file opener, and works out the folders and files the
 * launcher uses. Play saves the settings, checks the script and the game folder, puts the last log
 * aside and hides the window; Open shows a path to the user. Both start their process through
 * Spawn and leave its pid in a global, g_game or g_helpers, which Reap polls on later loop turns.
 * The path functions read the current settings on each call, so an edit counts at once, saved or
 * not.
 */
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/launcher.h"

extern char** environ;

namespace Launcher {
namespace {

// A path that cannot be examined counts as absent; nothing is thrown.
bool Exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

std::filesystem::path Script() {
    return g_root / "scripts" / "linux" / "play.sh";
}

} // namespace

// Each early return leaves the window open with the reason in the status line; Save sets its own
// message when it fails.
void Play(SDL_Window* window) {
    if (!Save()) {
        return;
    }
    const std::filesystem::path script = Script();
    if (::access(script.c_str(), X_OK) != 0) {
        Status("Missing " + script.string(), true);
        return;
    }
    const std::string game = GameDir();
    if (game.empty() || !Exists(std::filesystem::path(game) / "eboot.bin")) {
        Status("Choose the game folder (the one with eboot.bin) under Folders.", true);
        return;
    }
    // Keep the last game's log as game.prev.log. An empty log (a start that failed before the
    // game wrote anything) is not worth keeping and must not push out the last real one.
    const std::filesystem::path log = LogFile();
    std::error_code error;
    std::filesystem::create_directories(log.parent_path(), error);
    error.clear();
    // file_size answers the largest possible number for a missing file, which is also above 0, so
    // the error has to be tested as well. The rename must come before Spawn, which empties the log
    // as it opens it.
    if (std::filesystem::file_size(log, error) > 0 && !error) {
        std::filesystem::rename(log, log.parent_path() / "game.prev.log", error);
    }
    ::setenv("KEL_GAME_DIR", game.c_str(), 1);
    std::vector<std::string> arguments{script.string()};
    if (std::strcmp(Value("mangohud"), "on") == 0 && HaveMangoHud()) {
        // The wrapper goes in front, giving "mangohud" and then the script's path as its argument.
        arguments.insert(arguments.begin(), "mangohud");
    }
    g_game = Spawn(arguments, &log);
    // LoopTurn draws only while g_game is exactly -1, so a failed start must restore that value.
    if (g_game < 0) {
        g_game = -1;
        Status("Could not start " + script.string(), true);
        return;
    }
    SDL_HideWindow(window);
}

// Starts a program and answers its pid, or -1. `arguments` must hold at least the program's name,
// which is looked up in PATH when it has no slash. The child inherits the launcher's environment,
// including what Play has set in it.
int Spawn(const std::vector<std::string>& arguments, const std::filesystem::path* output) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    // The child keeps standard input, output and error (the latter two go to the log when one is
    // given) and nothing else: the launcher's window-system and file descriptors stay its own.
    bool ready = true;
    // The actions run in the order they are added: the log is opened as 1, then 2 becomes a copy
    // of it, so both streams share one write position and do not overwrite each other.
    if (output != nullptr) {
        ready = posix_spawn_file_actions_addopen(&actions, 1, output->c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644) == 0 &&
                posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0;
    }
    if (ready) {
        ready = posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    }
    pid_t pid = -1;
    // posix_spawnp answers 0 or a positive error number, so any result but 0 is a failure.
    const int result =
        ready ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) : -1;
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

void Open(const std::filesystem::path& path) {
    if (!Exists(path)) {
        Status("Not found: " + path.string(), true);
        return;
    }
    // The path goes to xdg-open as a file:// URI, so that no name can be read as an option or
    // as a web address.
    std::string uri = "file://";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const unsigned char c : std::filesystem::absolute(path).string()) {
        if (std::isalnum(c) || std::strchr("/-._~", c) != nullptr) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    const int pid = Spawn({"xdg-open", uri}, nullptr);
    if (pid <= 0) {
        Status("xdg-open is not available", true);
        return;
    }
    // Reap collects the helper once it ends; without this it would stay behind as a zombie
    // process.
    g_helpers.push_back(pid);
}

// Searches PATH once per run, as the display tab asks on every frame. A program installed later
// shows up after a restart.
bool HaveMangoHud() {
    static std::once_flag once;
    static bool found = false;
    std::call_once(once, [] {
        const char* path = std::getenv("PATH");
        std::string list = path != nullptr ? path : "";
        // With "/usr/bin:/bin" the parts are 0 to 8 and 9 to 13; `begin` then becomes 14, past the
        // size of 13, and the loop ends. Empty parts are skipped.
        for (size_t begin = 0; begin <= list.size();) {
            size_t end = list.find(':', begin);
            end = end == std::string::npos ? list.size() : end;
            if (end > begin) {
                const std::string candidate = list.substr(begin, end - begin) + "/mangohud";
                if (::access(candidate.c_str(), X_OK) == 0) {
                    found = true;
                    return;
                }
            }
            begin = end + 1;
        }
    });
    return found;
}

// The setting wins; without it the first line of out/game_dir.txt counts. The result is empty when
// neither names a folder, and callers test for that.
std::string GameDir() {
    const char* value = Value("game_dir");
    if (value[0] != '\0') {
        return value;
    }
    std::string line;
    if (std::FILE* file = std::fopen((g_root / "out" / "game_dir.txt").c_str(), "r")) {
        for (int c; (c = std::fgetc(file)) != EOF && c != '\n';) {
            line += static_cast<char>(c);
        }
        std::fclose(file);
    }
    return line;
}

std::filesystem::path UserDir() {
    char folder[4096];
    settings_user_dir(folder, sizeof(folder));
    return folder;
}

// The default here must match the hint that FoldersTab shows for an empty save folder.
std::filesystem::path SaveDir() {
    const char* value = Value("save_dir");
    return value[0] != '\0' ? std::filesystem::path(value) : UserDir() / "savedata";
}

std::filesystem::path LogFile() {
    return UserDir() / "logs" / "game.log";
}

std::filesystem::path SettingsFile() {
    char path[4096];
    settings_path(path, sizeof(path));
    return path;
}

} // namespace Launcher
