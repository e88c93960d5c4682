/*
 * Checks the start-up step that puts a glibc tunable into the environment and restarts the
 * program, by running a separate probe program. Start builds the environment, spawns the probe
 * with its output sent to files, waits for it and returns a ProbeRun. Both starts of a restarted
 * probe write to the same out file, so the number of "probe start" lines is the number of starts.
 * The tests then pick single values out of that text with Line.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings_test_env.h"

namespace kel::settings::test {
namespace {

struct ProbeRun {
    int starts = 0;
    bool finished = false;
    std::string out;
    std::string err;

    // Returns what follows "probe name=" on the first line that has it, so "probe marked=0" gives
    // "0". "(missing)" keeps an absent line apart from an empty value.
    std::string Line(const std::string& name) const {
        const std::string prefix = "probe " + name + "=";
        const size_t at = out.find(prefix);
        if (at == std::string::npos) {
            return "(missing)";
        }
        const size_t begin = at + prefix.size();
        // Without a closing newline find gives npos, and substr then simply stops at the end of
        // the text.
        return out.substr(begin, out.find('\n', begin) - begin);
    }
};

// The base serves for its temporary folder. The variables it sets do not reach the probe, which
// gets only the list built in Start; otherwise the tunable would already be present and no restart
// could be seen.
class SettingsRestart : public SettingsEnv {
protected:
    // Runs the probe with exactly the given environment; a probe that is still running after
    // ten seconds (a restart loop) is killed and reported as unfinished.
    ProbeRun Start(const std::string& program, std::vector<std::string> env) {
        env.push_back("KEL_SETTINGS=" + Path("settings.toml"));
        env.push_back("HOME=" + Path("home"));
        // The pointers refer into the strings of env, so they are collected only after the last
        // push_back: growing the vector could move the strings. Both vectors must live until
        // posix_spawn has returned, and the list has to end with a null pointer.
        std::vector<char*> envp;
        for (std::string& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::string boot = Path("boot.bin");
        std::string mode = "--entry";
        std::string name = program;
        char* argv[] = {name.data(), boot.data(), mode.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, Path("out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, Path("err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        // posix_spawn returns the error number itself, and it takes program as a path without
        // searching PATH.
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv,
                                        envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ProbeRun run;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << program;
            return run;
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // With WNOHANG waitpid answers 0 as long as the probe runs, which leaves room to check the
        // deadline between short sleeps.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A probe killed above ended by a signal, so WIFEXITED is false and the run counts as
        // unfinished, just like one with a non-zero exit code.
        run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        run.out = read_text(Path("out"));
        run.err = read_text(Path("err"));
        for (size_t at = run.out.find("probe start\n"); at != std::string::npos;
             at = run.out.find("probe start\n", at + 1)) {
            ++run.starts;
        }
        return run;
    }
};

TEST_F(SettingsRestart, AddsTheTunableAndRestartsOnce) {
    // An unset or empty old value gives the tunable alone, and another one is kept with the
    // tunable added after a colon. If the tunable is there already, even with a different number
    // such as 131072, it is left alone and the probe starts only once.
    struct Case {
        const char* old_value; // null: GLIBC_TUNABLES unset
        int starts;
        const char* seen;
    } cases[] = {
        {nullptr, 2, "glibc.rtld.optional_static_tls=65536"},
        {"", 2, "glibc.rtld.optional_static_tls=65536"},
        {"glibc.malloc.arena_max=2", 2,
         "glibc.malloc.arena_max=2:glibc.rtld.optional_static_tls=65536"},
        {"glibc.rtld.optional_static_tls=131072", 1, "glibc.rtld.optional_static_tls=131072"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.old_value != nullptr ? c.old_value : "(unset)");
        std::vector<std::string> env;
        if (c.old_value != nullptr) {
            env.push_back(std::string("GLIBC_TUNABLES=") + c.old_value);
        }
        const ProbeRun run = Start(KEL_SETTINGS_PROBE, env);
        EXPECT_TRUE(run.finished) << run.out << run.err;
        EXPECT_EQ(run.starts, c.starts);
        EXPECT_EQ(run.Line("tunables"), c.seen);
        EXPECT_EQ(run.Line("marked"), "0");
        EXPECT_EQ(run.Line("exported"), "1");
        // A restart that works must not print the warning that the next test expects.
        EXPECT_EQ(run.err.find("GLIBC_TUNABLES"), std::string::npos) << run.err;
    }
}

TEST_F(SettingsRestart, LongOldValueRestartsOnceAndGoesOnWithAWarning) {
    // The new value is cut at 2047 characters, so the tunable cannot be added after this one.
    const std::string old_value = "glibc.malloc.arena_max=2:" + std::string(3000, 'a');
    const ProbeRun run = Start(KEL_SETTINGS_PROBE, {"GLIBC_TUNABLES=" + old_value});
    EXPECT_TRUE(run.finished) << run.err;
    EXPECT_EQ(run.starts, 2);
    EXPECT_EQ(run.Line("tunables").size(), 2047u);
    EXPECT_EQ(run.Line("marked"), "0");
    EXPECT_NE(run.err.find("settings: GLIBC_TUNABLES has no room for "
                           "glibc.rtld.optional_static_tls=65536; going on without it\n"),
              std::string::npos)
        << run.err;
}

TEST_F(SettingsRestart, UserFolderBesideTheProgramIsPreferred) {
    std::filesystem::create_directories(Path("install/user"));
    // The user folder is looked for beside the running program, so a copy in the temporary folder
    // allows one to be placed there without touching the build folder.
    const std::string copy = Path("install/kel-probe");
    std::filesystem::copy_file(KEL_SETTINGS_PROBE, copy);
    const ProbeRun run = Start(copy, {"GLIBC_TUNABLES=glibc.rtld.optional_static_tls=65536"});
    EXPECT_TRUE(run.finished) << run.err;
    EXPECT_EQ(run.Line("user_dir"), Path("install/user"));

    // With KEL_USER_DIR set but empty the probe prints an empty user_dir although install/user
    // exists. The line itself is there, since Line would answer "(missing)" otherwise.
    const ProbeRun empty = Start(copy, {"GLIBC_TUNABLES=glibc.rtld.optional_static_tls=65536",
                                   "KEL_USER_DIR="});
    EXPECT_EQ(empty.Line("user_dir"), "");
}

} // namespace
} // namespace kel::settings::test
