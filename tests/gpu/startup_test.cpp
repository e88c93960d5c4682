// The window thread's loading phase, watched in a process of its own because closing the window
// ends that process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "src/probe_runner.h"

// POSIX leaves this declaration to the program; it is passed on so that the helper runs in the
// test's own environment.
extern char** environ;

namespace {

// Runs the helper to its end. Its output goes to files in the scratch directory and not to pipes,
// so a long log cannot fill a buffer and block the child while the parent waits.
ProbeResult RunHelper(const ScratchDir& dir, const char* mode) {
    std::string program = KEL_STARTUP_HELPER;
    std::string user = dir.file("user");
    std::string mode_text = mode;
    // The argument array takes writable pointers, hence the named strings, which have to live
    // until the spawn.
    char* argv[] = {program.data(), user.data(), mode_text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ProbeResult result;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) {
        return result;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal gives -1. The helper sends itself SIGTERM, so this tells an orderly close
    // from being killed by it.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Read only after waitpid, when the child can no longer write.
    result.out = slurp(dir.file("out"));
    result.err = slurp(dir.file("err"));
    return result;
}

// While the served libraries start, the title shows their progress; closing the window then ends
// the process at once with status 0, and kel_gpu_initialize never returns.
TEST(GpuStartup, LoadingTitleThenCloseWhileLoading) {
    ScratchDir dir;
    const ProbeResult run = RunHelper(dir, "loading");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The exact match also shows that no INIT line followed, so kel_gpu_initialize did not return.
    EXPECT_EQ(run.out, "TITLE Emberfall - Loading shaders  12 / 40\n") << run.err;
    const std::string stop = "PORT_STOP window closed while loading\n";
    ASSERT_GE(run.err.size(), stop.size()) << run.err;
    // Only the end is compared, so other log lines may come before it.
    EXPECT_EQ(run.err.substr(run.err.size() - stop.size()), stop);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("user/gpu-0")));
}

TEST(GpuStartup, FailedRegistrationResetsTheTitleAndReportsFailure) {
    ScratchDir dir;
    const ProbeResult run = RunHelper(dir, "failing");
    // The helper's main returns 0 whatever the initialization gave; the failure shows in the -1 of
    // its INIT line.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "INIT -1 TITLE Emberfall\n");
    EXPECT_NE(run.err.find("GPU initialization failed: no usable Vulkan device\n"), std::string::npos)
        << run.err;
}

} // namespace
