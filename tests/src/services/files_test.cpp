// Guest path translation as a table, and the save mounts laid over it, in one process whose roots
// are a scratch game folder and a scratch user folder.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "probe_runner.h"
#include "services/files.h"
#include "settings/settings.h"

namespace {

// Sets up both roots once. The data folder has to exist before the file is written into it, and
// both settings have to be in place before any test translates a path. The lower-case
// data/file.bin is what the mixed-case rows of the prefix table resolve to.
struct Roots {
    ScratchDir game;
    ScratchDir user;
    Roots() {
        std::filesystem::create_directories(game.file("data"));
        game.write("data/file.bin", std::string("x"));
        setenv("KEL_USER_DIR", user.path.c_str(), 1);
        settings_set("game_dir", game.path.c_str());
        settings_set("save_dir", "");
    }
};

// The roots are fixed by the first translation, so every test of this program shares one pair;
// it lives until the program exits, which removes both folders.
Roots& roots() {
    // A function-local static is built on the first call, so a test must call roots() before it
    // translates anything, even when it is the only test run.
    static Roots shared;
    return shared;
}

// One row of the table. A successful translation must give exactly the chosen root followed by
// `rest`; for a row with an error, only the returned code is compared.
struct Case {
    const char* guest;
    bool write;
    int error;
    const char* root; // "game", "user" or "" when translation fails
    const char* rest;
};

} // namespace

TEST(FileTranslate, PrefixTable) {
    Roots& r = roots();
    // Writing under /app0 gives 30, an unknown prefix 2, and a ".." component, a colon or a
    // backslash 13. Prefixes are case-sensitive and end at a component boundary, so /APP0 and
    // /app0x both fail. Below /app0 the names match existing entries without regard to case:
    // DATA/File.BIN becomes data/file.bin, while DATA/none.bin corrects only the folder, since no
    // such file exists. "..." and "..a" are ordinary names.
    const Case cases[] = {
        {"/app0/data/file.bin", false, 0, "game", "/data/file.bin"},
        {"data/file.bin", false, 0, "game", "/data/file.bin"},
        {"/app0", false, 0, "game", ""},
        {"/hostapp/data", false, 0, "game", "/data"},
        {"/app0/DATA/File.BIN", false, 0, "game", "/data/file.bin"},
        {"/app0/DATA/none.bin", false, 0, "game", "/data/none.bin"},
        {"/app0/data/file.bin", true, 30, "", ""},
        {"/app0x/y", false, 2, "", ""},
        {"/APP0/data", false, 2, "", ""},
        {"/temp0/a", true, 0, "user", "/temp0/a"},
        {"/download0", false, 0, "user", "/download0"},
        {"/data/a.bin", true, 0, "user", "/data/a.bin"},
        {"/savedata0/s", true, 0, "user", "/savedata0/s"},
        {"/dataX/a", false, 2, "", ""},
        {"/data/../x", false, 13, "", ""},
        {"../x", false, 13, "", ""},
        {"/data/..", false, 13, "", ""},
        {"/data/...", false, 0, "user", "/data/..."},
        {"/data/..a", false, 0, "user", "/data/..a"},
        {"/data/a:b", false, 13, "", ""},
        {"/data/a\\b", false, 13, "", ""},
        {"", false, 2, "", ""},
        {"/", false, 2, "", ""},
    };
    for (const Case& c : cases) {
        char host[files::HOST_PATH_BYTES] = {};
        const int error = files::translate(c.guest, host, c.write);
        EXPECT_EQ(error, c.error) << c.guest;
        if (error == 0) {
            // Rows that succeed name either "game" or "user", so anything but "game" can be taken
            // as the user root here.
            const std::string root = std::string(c.root) == "game" ? r.game.path : r.user.path;
            EXPECT_EQ(std::string(host), root + c.rest) << c.guest;
        }
    }
    // A relative path gains "/app0/", which can push it over the limit.
    std::string relative(1018, 'a');
    // The prefix is 6 characters long: 1018 + 6 = 1024 is refused with 63, while 1017 + 6 = 1023
    // still passes.
    char host[files::HOST_PATH_BYTES];
    EXPECT_EQ(files::translate(relative.c_str(), host, false), 63);
    EXPECT_EQ(files::translate(relative.substr(0, 1017).c_str(), host, false), 0);
}

TEST(FileTranslate, MountsComeFirstAndKeepTheirOwnRules) {
    Roots& r = roots();
    const std::string save = r.user.file("save_a");
    char host[files::HOST_PATH_BYTES];
    // The last argument makes the mount read-only: slot 0 refuses a write with 30, while slot 3,
    // mounted on the same host folder without it, accepts one.
    ASSERT_EQ(runtime_file_mount(0, "/savedata0", save.c_str(), 1), 0);
    ASSERT_EQ(runtime_file_mount(3, "/savedata3", save.c_str(), 0), 0);
    EXPECT_EQ(files::translate("/savedata0/x", host, false), 0);
    EXPECT_EQ(std::string(host), save + "/x");
    EXPECT_EQ(files::translate("/savedata0/x", host, true), 30);
    // A path equal to the mount point gives the host folder itself, with nothing appended.
    EXPECT_EQ(files::translate("/savedata3", host, true), 0);
    EXPECT_EQ(std::string(host), save);
    // /savedata30 merely starts with the text of the /savedata3 mount, so it must not match it.
    EXPECT_EQ(files::translate("/savedata30/x", host, false), 2);
    // Mounts belong to the whole process, so they are removed before the later tests. Afterwards
    // /savedata0 falls back to the user folder, but /savedata3 has no such fallback and is
    // unknown.
    runtime_file_unmount(0);
    runtime_file_unmount(3);
    EXPECT_EQ(files::translate("/savedata0/x", host, true), 0);
    EXPECT_EQ(std::string(host), r.user.path + "/savedata0/x");
    EXPECT_EQ(files::translate("/savedata3/x", host, false), 2);

    const std::string long_host(1200, 'h');
    // Each call is refused: slot 16, slot -1, a guest name of 32 characters, a host path of 1200
    // and a null guest name.
    EXPECT_EQ(runtime_file_mount(16, "/savedata16", "/x", 0), -1);
    EXPECT_EQ(runtime_file_mount(-1, "/savedata0", "/x", 0), -1);
    EXPECT_EQ(runtime_file_mount(1, std::string(32, 'g').c_str(), "/x", 0), -1);
    EXPECT_EQ(runtime_file_mount(1, "/savedata1", long_host.c_str(), 0), -1);
    EXPECT_EQ(runtime_file_mount(1, nullptr, "/x", 0), -1);
}

TEST(FileTranslate, RootsAndUserFolders) {
    Roots& r = roots();
    char host[files::HOST_PATH_BYTES];
    // Called for its side effect: if this test runs alone, this is the translation that fixes the
    // roots read below.
    files::translate("/data", host, false);
    EXPECT_EQ(std::string(runtime_user_root()), r.user.path);
    EXPECT_EQ(std::string(runtime_save_root()), r.user.path + "/savedata");
    // The test creates none of these folders itself; they must be there once the roots are fixed.
    for (const char* folder : {"temp0", "download0", "data", "savedata0"}) {
        EXPECT_TRUE(std::filesystem::is_directory(r.user.file(folder))) << folder;
    }
}

TEST(FileTranslate, HostErrorTable) {
    // Each pair is a host errno and the number the guest gets. Several host errors share one
    // answer, such as EPERM, EACCES and EROFS giving 13, and values without a counterpart, here 0
    // and 200, become 5.
    const int table[][2] = {{EPERM, 13}, {ENOENT, 2}, {EBADF, 9},  {EACCES, 13}, {EEXIST, 17},
                            {ENOTDIR, 2}, {EISDIR, 21}, {EINVAL, 22}, {ENOSPC, 28}, {EROFS, 13},
                            {EMFILE, 24}, {ENFILE, 24}, {EIO, 5},    {ELOOP, 5},  {0, 5}, {200, 5}};
    for (const auto& row : table) {
        EXPECT_EQ(files::host_errno(row[0]), row[1]) << row[0];
    }
}
