// The window thread: creates the game window, starts the served libraries on a short-lived
// thread while it keeps the window responsive, reports readiness, then polls events for the rest
// of the run and ends the process when the window closes.
#include "gpu/window_thread.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/perf.h"
#include "common/singleton.h"
#include "core/loader/symbols_resolver.h"
#include "core/memory.h"
#include "gpu/game_window.h"
#include "video_core/cache_storage.h"
#include "video_core/driver_cache_checkpoint.h"
#include "gpu/served_libraries.h"

namespace kel {

namespace {

// Readiness as the window thread reports it: 0 until known, 1 ready, anything else failed.
// Never destroyed: the window thread may still notify after the starting thread has returned
// and the process runs its exit-time destructors.
struct Readiness {
    std::mutex mutex;
    std::condition_variable cv;
    int state = 0;
};
Readiness& Ready() {
    static auto* const ready = new Readiness;
    return *ready;
}

void Report(int state) {
    Readiness& ready = Ready();
    {
        std::scoped_lock lock{ready.mutex};
        ready.state = state;
    }
    ready.cv.notify_all();
}

// Relative sleep that resumes with the remaining time after a signal.
void SleepMs(long ms) {
    timespec left{0, ms * 1'000'000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) != 0) {
    }
}

[[noreturn]] void EndProcess(const char* message) {
    std::fputs(message, stderr);
    std::fflush(nullptr);
    _exit(0);
}

void Shutdown(Vulkan::Rasterizer* rasterizer) {
    if (rasterizer != nullptr) {
        Storage::CheckpointDriverCache();
    }
    Storage::DataBase& store = Storage::DataBase::Instance();
    // The hook would save the driver cache a second time; the checkpoint above already did.
    store.SetBeforeClose({});
    store.Close();
    EndProcess("PORT_STOP cache writes drained; closing all guest threads and audio\n");
}

void WindowThread() {
    try {
        const KelGpuCallbacks& host = Core::Host();
        // Never destroyed: the process ends with _exit, or with exit while this thread still
        // polls the window, so no destructor may run for it.
        auto& window = *new Frontend::WindowSDL(static_cast<s32>(host.width),
                                                static_cast<s32>(host.height), host.title);
        g_window = &window;

        Core::Loader::SymbolsResolver resolver;
        std::atomic<int> init_state{0};
        std::string init_error;
        std::thread init([&] {
            try {
                RegisterServedLibraries(&resolver);
                init_state = 1;
            } catch (const std::exception& e) {
                init_error = e.what();
                init_state = -1;
            }
        });

        LoadingTitle title;
        s64 last_title_ns = static_cast<s64>(Common::Perf::NowNs()) - 1'000'000'000;
        while (init_state.load() == 0) {
            if (!window.PollEvents()) {
                EndProcess("PORT_STOP window closed while loading\n");
            }
            const s64 now = static_cast<s64>(Common::Perf::NowNs());
            if (now - last_title_ns > 40'000'000) {
                if (title.Update(host.title, g_preload_phase, g_preload_entries,
                                 g_preload_total)) {
                    window.SetTitle(title.Current());
                }
                last_title_ns = now;
            }
            SleepMs(5);
        }
        init.join();
        window.SetTitle(host.title);
        if (init_state.load() == -1) {
            throw std::runtime_error(init_error);
        }

        Vulkan::Rasterizer* rasterizer =
            Common::Singleton<Core::MemoryManager>::Instance()->GetRasterizer();
        if (rasterizer != nullptr) {
            Storage::CheckpointDriverCache();
        }
        Report(1);

        s64 last_checkpoint_ns = static_cast<s64>(Common::Perf::NowNs());
        while (true) {
            const bool open = window.PollEvents();
            const s64 now = static_cast<s64>(Common::Perf::NowNs());
            if (!open) {
                Shutdown(rasterizer);
            }
            if (rasterizer != nullptr && now - last_checkpoint_ns > 30'000'000'000) {
                std::thread([] { Storage::CheckpointDriverCache(); }).detach();
                last_checkpoint_ns = now;
            }
            SleepMs(2);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "GPU initialization failed: %s\n", e.what());
        // The window stays for the process but this thread ends, so what SDL keeps for it goes
        // now, before the starting thread hears of the failure and the process may exit.
        Platform::ReleaseThreadState();
        Report(-1);
    }
}

} // namespace

std::string StartupStatusText(u32 phase, u32 entries, u32 total) {
    const auto counted = [&](const char* label, bool with_total) {
        std::string text = label + std::to_string(entries);
        if (with_total) {
            text += " / " + std::to_string(total);
        }
        return text;
    };
    switch (phase) {
    case 0:
        return "Starting...";
    case 1:
        return counted("Loading shaders  ", total != 0);
    case 4:
        return counted("Preparing shaders (first run only)  ", true);
    case 5:
        return counted("Indexing the game's shaders (first run only)  ", true);
    default:
        return "Finishing shaders...";
    }
}

bool LoadingTitle::Update(const std::string& game_title, u32 phase, u32 entries, u32 total) {
    std::string next = game_title + " - " + StartupStatusText(phase, entries, total);
    if (next == current) {
        return false;
    }
    current = std::move(next);
    return true;
}

int StartWindowThread() {
    std::thread window_thread(WindowThread);
    window_thread.detach();
    Readiness& ready = Ready();
    std::unique_lock lock{ready.mutex};
    ready.cv.wait(lock, [&] { return ready.state != 0; });
    return ready.state == 1 ? 0 : -1;
}

} // namespace kel
