// Fixture pieces for the settings tests: a private temporary folder and an environment in which
// no test can reach the real user's settings or data folders.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kel::settings::test {

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Collects what the code under test writes to standard error.
class StderrCapture {
public:
    StderrCapture() : path_(std::filesystem::temp_directory_path() / "kel-settings-stderr-XXXXXX") {
        std::string pattern = path_.string();
        const int fd = ::mkstemp(pattern.data());
        path_ = pattern;
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() {
        Restore();
        std::filesystem::remove(path_);
    }
    std::string Text() {
        Restore();
        return read_text(path_.string());
    }

private:
    void Restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::filesystem::path path_;
    int saved_ = -1;
};

class SettingsEnv : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kel-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        for (const char* name : kVariables) {
            ::unsetenv(name);
        }
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        // Present already, so settings_apply never restarts the test process.
        ::setenv("GLIBC_TUNABLES", "glibc.rtld.optional_static_tls=65536", 1);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
    }
    std::string Path(const std::string& name) const {
        return (dir_ / name).string();
    }

    static constexpr const char* kVariables[] = {"KEL_SETTINGS",  "XDG_CONFIG_HOME",
                                                 "XDG_DATA_HOME", "KEL_USER_DIR",
                                                 "HOME",          "KEL_SETTINGS_RESTARTED"};
    std::filesystem::path dir_;
};

} // namespace kel::settings::test
