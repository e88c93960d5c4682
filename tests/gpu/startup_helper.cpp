// A process that starts the GPU library's window thread with a GNM driver registration of the
// test's choosing, so that the loading phase can be watched and ended from outside.
//   startup_helper <user folder> loading : publishes shader-loading progress, reports the window
//                                          title it shows, then asks the window to close
//   startup_helper <user folder> failing : the registration fails
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "gpu/entry.h"
#include "gpu/game_window.h"
#include "gpu/served_libraries.h"
#include "gpu/window_thread.h"
#include "tests/gpu/fake_host.h"

namespace {
bool failing = false;
} // namespace

namespace Libraries::GnmDriver {
void RegisterLib(Core::Loader::SymbolsResolver*) {
    if (failing) {
        throw std::runtime_error("no usable Vulkan device");
    }
    kel::g_preload_phase = 1;
    kel::g_preload_entries = 12;
    kel::g_preload_total = 40;
    const std::string expected = "Emberfall - Loading shaders  12 / 40";
    std::string title;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (title != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        title = g_window->GetSDLWindow().GetTitle();
    }
    std::printf("TITLE %s\n", title.c_str());
    std::fflush(stdout);
    // The window system's quit request, as a window manager's close button gives it.
    kill(getpid(), SIGTERM);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
} // namespace Libraries::GnmDriver

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    failing = std::strcmp(argv[2], "failing") == 0;
    KelGpuCallbacks callbacks = gpu_test::FakeCallbacks();
    callbacks.user_dir = argv[1];
    const int result = kel_gpu_initialize(&callbacks);
    std::printf("INIT %d TITLE %s\n", result, g_window ? g_window->GetSDLWindow().GetTitle().c_str() : "");
    return 0;
}
