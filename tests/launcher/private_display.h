// An X server of the test's own (Xvfb), started for one test and stopped after it.
#pragma once

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Gives a test its own display: Start spawns Xvfb, reads the number it picked from a pipe and
// points the environment at it, so it has to run before SDL opens its video; the destructor ends
// the server.
extern char** environ;

namespace Launcher::Test {

class PrivateDisplay {
public:
    // Starts Xvfb and waits (up to a minute) for it to name its display.
    bool Start() {
        int fds[2];
        if (::pipe(fds) != 0) {
            return false;
        }
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
                              "-nolisten", "tcp", "-noreset", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child keeps the write end open, since Xvfb writes to the descriptor number given in
        // argv.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int result = posix_spawnp(&pid_, "Xvfb", &actions, nullptr,
                                        const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (result != 0) {
            ::close(fds[0]);
            pid_ = -1;
            return false;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        // Reads up to the newline, so "99\n" gives "99"; end of file, as when Xvfb exits early,
        // also stops it.
        while (::poll(&p, 1, 60000) > 0) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') {
                break;
            }
            number += c;
        }
        ::close(fds[0]);
        // pid_ stays set here, so the destructor still stops the server.
        if (number.empty()) {
            return false;
        }
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        return true;
    }

    ~PrivateDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            // Reaps the child, retrying when a signal interrupts the wait.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

private:
    // -1 means no child; passed to kill it would signal every process it may reach.
    pid_t pid_ = -1;
};

} // namespace Launcher::Test
