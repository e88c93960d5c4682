// Runs the launcher's own start-up, loop turns and shutdown in the test process, on a private X
// server, and drives its window with SDL events: the pointer is moved by warping it (the window
// system then reports the motion), clicks and typed text are queued as SDL events. Widgets are
// found by the names Dear ImGui was given (see screen_items.h).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "private_display.h"
#include "screen_items.h"

namespace Launcher::Test {

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kel-launcher-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::setenv("KEL_ROOT", (dir_ / "root").c_str(), 1);
        ::setenv("KEL_SETTINGS", settings_file().c_str(), 1);
        ::setenv("KEL_USER_DIR", (dir_ / "user").c_str(), 1);
        ::setenv("HOME", dir_.c_str(), 1);
        std::filesystem::create_directories(dir_ / "root");
        std::filesystem::create_directories(dir_ / "user");
        ASSERT_TRUE(display_.Start()) << "no Xvfb";
    }

    void TearDown() override {
        if (started_) {
            Shutdown();
        }
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
    }

    void Start() {
        ASSERT_EQ(Startup(), 0);
        started_ = true;
        Turns(3);
    }

    std::filesystem::path settings_file() const { return dir_ / "conf" / "settings.toml"; }

    // One loop turn; an event is queued first so the turn does not sit out its wait.
    bool Turn() {
        SDL_Event nudge{};
        nudge.type = SDL_USEREVENT;
        SDL_PushEvent(&nudge);
        return LoopTurn();
    }
    void Turns(int n) {
        for (int i = 0; i < n; ++i) {
            Turn();
        }
    }
    // Loop turns until `done` holds; false when it still does not after a minute.
    bool TurnUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            LoopTurn();
        }
        return true;
    }

    // The item of the last frame with that name; a name shown twice is a failure, since a click
    // on it could reach either.
    const ScreenItem* Find(const std::string& name) const {
        const ScreenItem* found = nullptr;
        for (const ScreenItem& item : ScreenItems()) {
            if (item.name == name) {
                if (found != nullptr) {
                    ADD_FAILURE() << name << " is on screen twice:" << Names();
                }
                found = found != nullptr ? found : &item;
            }
        }
        return found;
    }

    // The item drawn right after the one named `name`.
    const ScreenItem* After(const std::string& name) const {
        const ScreenItem* before = Find(name);
        const std::vector<ScreenItem>& items = ScreenItems();
        if (before == nullptr || before + 1 == items.data() + items.size()) {
            return nullptr;
        }
        return before + 1;
    }

    std::string Names() const {
        std::string names;
        for (const ScreenItem& item : ScreenItems()) {
            if (!item.name.empty()) {
                names += " [" + item.name + "]";
            }
        }
        return names;
    }

    // The settings page of the open tab; false when none was drawn.
    static bool Page(ScreenItem& page) {
        page = {"page", 0, 0, 0, 0, 0, "", ""};
        return PageRect(page.x0, page.y0, page.x1, page.y1);
    }

    // Scrolls the settings page until the named widget shows whole on it: from where the page is,
    // up to its top when the widget is not on the page, then down.
    void ScrollTo(const std::string& name) {
        bool up = Find(name) == nullptr;
        for (int i = 0; i < 200; ++i) {
            const ScreenItem* item = Find(name);
            ScreenItem page;
            ASSERT_TRUE(Page(page)) << "no settings page is drawn";
            if (item != nullptr && item->y1 <= page.y1 && item->y0 >= page.y0) {
                return;
            }
            MovePointer(static_cast<int>(page.x0 + 5), static_cast<int>((page.y0 + page.y1) / 2));
            SDL_Event wheel{};
            wheel.type = SDL_MOUSEWHEEL;
            wheel.wheel.windowID = SDL_GetWindowID(Window());
            const bool at_top = i > 0 && up && item == nullptr && last_page_top_ == TopItem();
            if (at_top) {
                up = false;
            }
            last_page_top_ = TopItem();
            wheel.wheel.y = item != nullptr ? (item->y1 > page.y1 ? -1 : 1) : (up ? 1 : -1);
            SDL_PushEvent(&wheel);
            Turns(2);
        }
        FAIL() << name << " never scrolled into view";
    }

    // The name and place of the first named widget shown whole on the page (it changes as long
    // as the page scrolls).
    std::string TopItem() const {
        ScreenItem page;
        if (!Page(page)) {
            return "";
        }
        for (const ScreenItem& item : ScreenItems()) {
            if (!item.name.empty() && item.y0 >= page.y0 && item.y1 <= page.y1) {
                return item.name + std::to_string(static_cast<int>(item.y0));
            }
        }
        return "";
    }
    std::string last_page_top_;

    void MovePointer(int x, int y) {
        SDL_WarpMouseInWindow(Window(), x, y);
        // The window system reports the move a little later: the hover is seen once Dear ImGui
        // has the pointer where it was put.
        ASSERT_TRUE(TurnUntil([&] {
            const ImVec2 at = ImGui::GetIO().MousePos;
            return static_cast<int>(at.x) == x && static_cast<int>(at.y) == y;
        })) << "the pointer never reached " << x << "," << y;
    }

    // Clicks the middle of a named widget of the last frame.
    void Click(const std::string& name) {
        const ScreenItem* item = Find(name);
        ASSERT_NE(item, nullptr) << name << " is not on screen:" << Names();
        const int x = static_cast<int>((item->x0 + item->x1) / 2);
        const int y = static_cast<int>((item->y0 + item->y1) / 2);
        MovePointer(x, y);
        Turn();
        SDL_Event press{};
        press.type = SDL_MOUSEBUTTONDOWN;
        press.button.button = SDL_BUTTON_LEFT;
        press.button.state = SDL_PRESSED;
        press.button.windowID = SDL_GetWindowID(Window());
        press.button.x = x;
        press.button.y = y;
        SDL_PushEvent(&press);
        Turn();
        SDL_Event release = press;
        release.type = SDL_MOUSEBUTTONUP;
        release.button.state = SDL_RELEASED;
        SDL_PushEvent(&release);
        Turns(2);
    }

    void Type(const std::string& text) {
        SDL_Event event{};
        event.type = SDL_TEXTINPUT;
        event.text.windowID = SDL_GetWindowID(Window());
        std::snprintf(event.text.text, sizeof(event.text.text), "%s", text.c_str());
        SDL_PushEvent(&event);
        Turns(2);
    }

    // Queues a key press or release for the launcher's window.
    void PushKey(bool down, SDL_Keycode key, SDL_Scancode scancode) {
        SDL_Event event{};
        event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        event.key.windowID = SDL_GetWindowID(Window());
        event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        event.key.keysym.sym = key;
        event.key.keysym.scancode = scancode;
        SDL_PushEvent(&event);
    }

    std::string ValueOf(const char* key) const { return g_values[Index(key)]; }

    std::filesystem::path dir_;
    PrivateDisplay display_;
    bool started_ = false;
};

} // namespace Launcher::Test
