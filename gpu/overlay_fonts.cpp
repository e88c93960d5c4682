// The overlay's two interface fonts, regular and bold, which the save-data dialog, the in-game
// menu and the pad panel all draw with. Baked once at 48 pixels and scaled when drawn.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <imgui.h>

#include "gpu/overlay_screens.h"
#include "gpu/save_dialog_state.h"

namespace kel::save_ui {

ImFont* g_regular = nullptr;
ImFont* g_bold = nullptr;

namespace {

constexpr float kBakedSize = 48.0f;
// Latin-1, the general punctuation the games' texts use (dashes, quotes, ellipsis), the trade
// mark sign and the return-key arrow of the footer.
constexpr ImWchar kRanges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x2122, 0x2122, 0x21B5, 0x21B5, 0};

// Dear ImGui reports an unreadable file through its assertion handler, so the file is opened here
// first and a candidate that does not open is skipped quietly.
ImFont* TryFont(ImGuiIO& io, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return nullptr;
    }
    std::fclose(f);
    ImFontConfig config;
    config.OversampleH = 2;
    return io.Fonts->AddFontFromFileTTF(path.c_str(), kBakedSize, &config, kRanges);
}

template <size_t N>
ImFont* FirstFont(ImGuiIO& io, const char* const (&paths)[N]) {
    for (const char* path : paths) {
        if (ImFont* font = TryFont(io, path)) {
            return font;
        }
    }
    return nullptr;
}

} // namespace

void LoadFonts(ImGuiIO& io) {
    const char* windir = std::getenv("WINDIR");
    const std::string folder = windir != nullptr ? windir : "C:\\Windows";
    g_regular = TryFont(io, folder + "\\Fonts\\segoeui.ttf");
    g_bold = TryFont(io, folder + "\\Fonts\\seguisb.ttf");
    if (g_regular == nullptr) {
        constexpr const char* kRegular[] = {
            "/usr/share/fonts/TTF/DejaVuSans.ttf",
            "/usr/share/fonts/noto/NotoSans-Regular.ttf",
            "/usr/share/fonts/liberation/LiberationSans-Regular.ttf",
            "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        };
        g_regular = FirstFont(io, kRegular);
    }
    if (g_bold == nullptr) {
        constexpr const char* kBold[] = {
            "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf",
            "/usr/share/fonts/noto/NotoSans-Bold.ttf",
            "/usr/share/fonts/liberation/LiberationSans-Bold.ttf",
            "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
        };
        g_bold = FirstFont(io, kBold);
        if (g_bold == nullptr) {
            g_bold = g_regular;
        }
    }
    if (g_regular == nullptr) {
        // No interface font on this machine: everything draws with Dear ImGui's own.
        g_regular = io.Fonts->Fonts.empty() ? io.Fonts->AddFontDefault() : io.Fonts->Fonts[0];
        g_bold = g_regular;
    }
}

ImFont* UiFont(bool bold) {
    return bold ? g_bold : g_regular;
}

} // namespace kel::save_ui
