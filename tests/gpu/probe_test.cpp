// kel-probe loading the real libkel-gpu.so on guest programs built by the test image writer.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bootimage.h"
#include "guest.h"
#include "src/probe_runner.h"
#include "gpu.h"

extern char** environ;

namespace {

constexpr const char returning_guest[] = R"(
__attribute__((used)) unsigned char guest_procparam[64] = {64};
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    return 0;
}
)";

ProbeResult RunV2(const ScratchDir& dir, const std::string& source,
                  const bootimage::GuestOptions& extra = {}) {
    write_good_profile(dir);
    bootimage::GuestOptions options = extra;
    options.version = 2;
    bootimage::save(bootimage::build_guest(source, options).image, dir.file("boot.bin"));
    return run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The threads of process `pid` that do not block `signal`, from their status files.
std::vector<long> ThreadsTaking(pid_t pid, int signal) {
    std::vector<long> takers;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        const std::string status = Slurp(task.path().string() + "/status");
        const size_t at = status.find("SigBlk:");
        if (at == std::string::npos) {
            continue; // the thread ended meanwhile
        }
        const unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
        if ((blocked >> (signal - 1) & 1) == 0) {
            takers.push_back(std::stol(task.path().filename().string()));
        }
    }
    return takers;
}

TEST(GpuProbe, EntryStartsTheLibraryBeforeRelocations) {
    ScratchDir dir;
    const ProbeResult run = RunV2(dir, returning_guest);
    EXPECT_EQ(run.exit_code, 22) << run.err;
    const size_t ready = run.out.find("Vulkan renderer initialized; waiting for guest graphics submissions.\n");
    const size_t mapped = run.out.find("Mapped eboot");
    const size_t returned = run.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}");
    ASSERT_NE(ready, std::string::npos) << run.out;
    ASSERT_NE(mapped, std::string::npos) << run.out;
    EXPECT_LT(ready, mapped);
    EXPECT_LT(mapped, returned);
    EXPECT_NE(run.err.find("WINDOW_MODE fullscreen=0 size=1280x720\n"), std::string::npos) << run.err;
    // A test image is not the game: the pause counter is left alone.
    EXPECT_NE(run.err.find("PAUSE_GUARD off: counter eboot+0x1d1f7fc is outside the mapped image\n"),
              std::string::npos)
        << run.err;
    for (int n = 0; n < 20; ++n) {
        EXPECT_TRUE(std::filesystem::is_directory(dir.file("gpu-" + std::to_string(n)))) << n;
    }
}

TEST(GpuProbe, ResolutionSettingWidensTheWindow) {
    ScratchDir dir;
    dir.write("settings.toml", std::string("resolution = \"2560x1080\"\n"));
    const ProbeResult run = RunV2(dir, returning_guest);
    EXPECT_NE(run.err.find("WINDOW_MODE fullscreen=0 size=1706x720\n"), std::string::npos) << run.err;
    // The window opens before the game patches are installed; a test image is not the game, so the
    // ultrawide patch refuses it and the start stops there.
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("native hook validation failed"), std::string::npos) << run.err;
}

// The library reads the runtime's settings through the settings_get that kel-probe exports.
TEST(GpuProbe, FullscreenSettingReachesTheLibrary) {
    ScratchDir dir;
    dir.write("settings.toml", std::string("fullscreen = \"on\"\n"));
    const ProbeResult run = RunV2(dir, returning_guest);
    EXPECT_EQ(run.exit_code, 22) << run.err;
    EXPECT_NE(run.err.find("WINDOW_MODE fullscreen=1 size="), std::string::npos) << run.err;
}

TEST(GpuProbe, WindowWidthFromTheResolutionSetting) {
    const struct {
        const char* value;
        uint32_t width;
    } cases[] = {
        {"2560x1080", 1706}, {"3440x1440", 1720}, {"1920x1080", 1280}, {"1280x800", 1152},
        {"0x0", 1280},       {"wide", 1280},      {nullptr, 1280},     {"1920x0", 1280},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gpu_window_width(c.value), c.width) << (c.value ? c.value : "null");
    }
}

// kel-probe's side of the binding, against stand-in libraries placed beside a copy of it.
ProbeResult RunWithLibrary(const ScratchDir& dir, const char* library) {
    write_good_profile(dir);
    bootimage::GuestOptions options;
    options.version = 2;
    bootimage::save(bootimage::build_guest(returning_guest, options).image, dir.file("boot.bin"));
    std::filesystem::copy_file(KEL_PROBE_PATH, dir.file("kel-probe"));
    std::filesystem::copy_file(library, dir.file("libkel-gpu.so"));
    return run_probe({dir.file("boot.bin"), "--entry"}, dir.path, dir.file("kel-probe"));
}

TEST(GpuBinding, FillsTheRecordAndStartsALibraryWithItsRequiredEntryPoints) {
    ScratchDir dir;
    dir.write("settings.toml", std::string("resolution = \"1280x800\"\n"));
    const ProbeResult run = RunWithLibrary(dir, KEL_FAKE_GPU_WITH_MAP);
    // The library starts before the game patches, which refuse this resolution on a test image.
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("ULTRAWIDE rejected: eboot function identity mismatch"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("FAKE_GPU record size=136 psf=0x20800002 window=1152x720 serial=GAME00001 "
                           "title=Emberfall user_dir=1 base_matches=1 tsc=1\n"),
              std::string::npos)
        << run.out;
    // The image's segments are enumerated during the start, before the mapping hook exists.
    EXPECT_NE(run.out.find("FAKE_GPU mapping size="), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Vulkan renderer initialized"), std::string::npos);
}

TEST(GpuBinding, ALibraryWithoutTheMappingEntryIsNotStarted) {
    ScratchDir dir;
    const ProbeResult run = RunWithLibrary(dir, KEL_FAKE_GPU_WITHOUT_MAP);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out.find("FAKE_GPU record"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("GPU library load failed"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("PROBE_ERROR: graphics initialization failed"), std::string::npos) << run.err;
}

// The video decoder is served only by the GPU library: its import must resolve there (an
// unresolved import would stop at its trap slot with exit 20).
TEST(GpuProbe, ImportServedOnlyByTheLibraryResolves) {
    ScratchDir dir;
    bootimage::GuestOptions options;
    options.libraries["sceVideodecQueryResourceInfo"] = "libSceVideodec";
    const ProbeResult run = RunV2(dir, R"(
__attribute__((used)) unsigned char guest_procparam[64] = {64};
extern int sceVideodecQueryResourceInfo(const void* config, void* resources);
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    if (sceVideodecQueryResourceInfo(0, 0) != (int)0x80C1000F) *(volatile int*)8 = 1;
    return 0;
}
)",
                                  options);
    EXPECT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_EQ(run.out.find("unsupported_import"), std::string::npos) << run.out;
}

// Closing the window ends the whole process, guest threads included, with status 0. SDL turns
// SIGTERM into a quit request, as the window manager's close button would. The signal reaches one
// host thread, never the guest's, whose spinning code would hold a sanitizer's delivery back.
TEST(GpuProbe, ClosingTheWindowEndsTheProcess) {
    ScratchDir dir;
    write_good_profile(dir);
    bootimage::GuestOptions options;
    options.version = 2;
    bootimage::save(bootimage::build_guest(R"(
__attribute__((used)) unsigned char guest_procparam[64] = {64};
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    for (;;) __asm__ volatile("pause");
}
)",
                                           options)
                        .image,
                    dir.file("boot.bin"));

    std::vector<std::string> args = {KEL_PROBE_PATH, dir.file("boot.bin"), "--entry"};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env = {"KEL_SETTINGS=" + dir.file("settings.toml"), "KEL_USER_DIR=" + dir.path};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KEL_", 4) != 0) {
            env.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Start-up under a sanitizer takes tens of seconds on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (Slurp(dir.file("out")).find("Entering original") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(Slurp(dir.file("out")).find("Entering original"), std::string::npos)
        << "the guest never started";
    const std::vector<long> takers = ThreadsTaking(pid, SIGTERM);
    EXPECT_EQ(takers.size(), 1u);
    EXPECT_EQ(std::count(takers.begin(), takers.end(), long{pid}), 0) << "the guest's main thread";
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string err = Slurp(dir.file("err"));
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    const std::string stop = "PORT_STOP cache writes drained; closing all guest threads and audio\n";
    ASSERT_GE(err.size(), stop.size()) << err;
    EXPECT_EQ(err.substr(err.size() - stop.size()), stop) << err;
    EXPECT_EQ(Slurp(dir.file("out")).find("entry_returned"), std::string::npos);
}

} // namespace
