/*
 * Sets up the window, the renderer, the fonts and Dear ImGui, runs the event loop and watches the
 * game process. Startup must succeed before LoopTurn or Shutdown is called. Each turn takes in the
 * waiting events, lets Reap look for ended processes, and then draws one frame through Frame,
 * unless a game is running or the window is minimised. g_game links the two sides: Play sets it to
 * a pid, which stops the drawing, and Reap puts it back to -1 and shows the window again.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <imgui_internal.h>
#include <stb_image.h>

#include "launcher/launcher.h"

namespace Launcher {

std::filesystem::path g_root;
// The settings as edited in the window, one slot per entry in the order of settings_entries.
// g_saved holds them as last loaded or saved, so a difference between the two means unsaved
// changes.
char g_values[kSlots][kSlotSize];
char g_saved[kSlots][kSlotSize];
std::string g_status;
bool g_status_error = false;
// Pids of started helper programs that have not been collected yet.
std::vector<int> g_helpers;
// The running game's pid, or -1 when there is none.
int g_game = -1;
bool g_settings_unreadable = false;

namespace {

SDL_Window* g_window = nullptr;
SDL_Renderer* g_renderer = nullptr;

// The current game folder's picture, or null when it has none or the picture could not be loaded.
SDL_Texture* g_background = nullptr;
int g_background_w = 0;
int g_background_h = 0;
// The folder last tried for a picture, whether or not one was found.
std::string g_background_dir;

// Every face is baked at the sizes the window asks for (body 17; heading 20, 28 and 44).
struct BakedFont {
    Face face;
    float size;
    // Belongs to Dear ImGui's font atlas and dies with the context, which is why Shutdown clears
    // the list.
    ImFont* font;
};
std::vector<BakedFont> g_fonts;

bool IsFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

void Style(float scale) {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowBorderSize = 0;
    style.FrameRounding = 3;
    style.TabRounding = 3;
    style.FramePadding = ImVec2(10, 6);
    style.ItemSpacing = ImVec2(10, 9);
    struct Colour {
        ImGuiCol slot;
        ImVec4 value;
    };
    // Dear ImGui 1.86 calls the selected tab "TabActive" and the navigation cursor
    // "NavHighlight"; it has no separate overline colour for the selected tab.
    static const Colour kColours[] = {
        {ImGuiCol_WindowBg, {0, 0, 0, 0}},
        {ImGuiCol_PopupBg, {0.08f, 0.08f, 0.10f, 0.98f}},
        {ImGuiCol_FrameBg, {1, 1, 1, 0.07f}},
        {ImGuiCol_FrameBgHovered, {1, 1, 1, 0.12f}},
        {ImGuiCol_FrameBgActive, {1, 1, 1, 0.16f}},
        {ImGuiCol_Button, {1, 1, 1, 0.08f}},
        {ImGuiCol_ButtonHovered, {1, 1, 1, 0.16f}},
        {ImGuiCol_ButtonActive, {1, 1, 1, 0.22f}},
        {ImGuiCol_Header, {0.80f, 0.16f, 0.20f, 0.45f}},
        {ImGuiCol_HeaderHovered, {0.80f, 0.16f, 0.20f, 0.65f}},
        {ImGuiCol_HeaderActive, {0.80f, 0.16f, 0.20f, 1}},
        {ImGuiCol_CheckMark, {0.92f, 0.24f, 0.27f, 1}},
        {ImGuiCol_SliderGrab, {0.80f, 0.16f, 0.20f, 1}},
        {ImGuiCol_SliderGrabActive, {0.92f, 0.24f, 0.27f, 1}},
        {ImGuiCol_Tab, {1, 1, 1, 0.04f}},
        {ImGuiCol_TabHovered, {0.92f, 0.24f, 0.27f, 1}},
        {ImGuiCol_TabActive, {0.80f, 0.16f, 0.20f, 1}},
        {ImGuiCol_TableRowBgAlt, {1, 1, 1, 0.03f}},
        {ImGuiCol_NavHighlight, {0.92f, 0.24f, 0.27f, 1}},
    };
    // The window colour has alpha 0, so the picture that DrawBackground paints behind the window
    // shows through.
    for (const Colour& colour : kColours) {
        style.Colors[colour.slot] = colour.value;
    }
    // Must follow the sizes set above, since it multiplies them and rounds down: at scale 1.5 the
    // padding of 10 by 6 becomes 15 by 9 and a rounding of 3 becomes 4. A second call would scale
    // them again.
    style.ScaleAllSizes(scale);
}

// The system's regular sans-serif font file, or the empty text.
std::string SystemSans() {
    std::string name;
    // The format string ends without a line break, so the line read is the bare path. A missing
    // fc-match gives no output and so the empty text.
    if (std::FILE* pipe = ::popen("fc-match -f '%{file}' sans:style=Regular 2>/dev/null", "r")) {
        char line[4096];
        if (std::fgets(line, sizeof(line), pipe) != nullptr) {
            name = line;
        }
        ::pclose(pipe);
    }
    return name;
}

void LoadFonts(float scale) {
    ImGuiIO& io = ImGui::GetIO();
    const std::string sans = SystemSans();
    // Dear ImGui asserts on a font file it cannot open, so both files are looked for first.
    const bool have_sans = !sans.empty() && IsFile(sans);
    const std::filesystem::path oswald = g_root / "launcher" / "assets" / "fonts" / "Oswald.ttf";
    const bool have_oswald = IsFile(oswald);

    // Returns the body face at `size`: the system font, or Dear ImGui's own when that fails.
    auto body = [&](float size) -> ImFont* {
        ImFont* font = nullptr;
        if (have_sans) {
            font = io.Fonts->AddFontFromFileTTF(sans.c_str(), size * scale);
        }
        if (font == nullptr) {
            ImFontConfig config;
            config.SizePixels = size * scale;
            font = io.Fonts->AddFontDefault(&config);
        }
        return font;
    };
    g_fonts.clear();
    // The list holds the size before scaling: at scale 1.5 the body font is baked at 25.5 pixels
    // but still found under 17.
    g_fonts.push_back({Face::Body, kBody, body(kBody)});
    for (const float size : {kHeading, 28.0f, 44.0f}) {
        ImFont* font = nullptr;
        if (have_oswald) {
            font = io.Fonts->AddFontFromFileTTF(oswald.c_str(), size * scale);
        }
        // A missing heading font is replaced by the body font at the same size, still listed as a
        // heading, so PushFont finds an entry for both faces.
        g_fonts.push_back({Face::Heading, size, font != nullptr ? font : body(size)});
    }
    io.FontDefault = g_fonts.front().font;
}

// Answers true when the launcher should quit. While a game runs it answers false even to a quit
// event, so the launcher stays to wait for the game.
bool HandleEvent(const SDL_Event& event) {
    if (g_game > 0) {
        // The game owns the input now. Releases still reach Dear ImGui, so that the key or button
        // that pressed PLAY is not held down in the window when it comes back.
        if (event.type == SDL_KEYUP || event.type == SDL_MOUSEBUTTONUP ||
            event.type == SDL_CONTROLLERBUTTONUP) {
            ImGui_ImplSDL2_ProcessEvent(&event);
        }
        return false;
    }
    ImGui_ImplSDL2_ProcessEvent(&event);
    if (event.type == SDL_QUIT) {
        return true;
    }
    return event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
           event.window.windowID == SDL_GetWindowID(g_window);
}

void DrawFrame() {
    // Both back ends go first: they hand over the window size, time and input that ImGui::NewFrame
    // works with.
    ImGui_ImplSDLRenderer_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    Frame(g_window, g_renderer);
    ImGui::Render();
    const ImGuiIO& io = ImGui::GetIO();
    // Dear ImGui lays out in window units. On a high-density display with a factor of 2, this
    // makes an 860 unit wide layout fill 1720 pixels.
    SDL_RenderSetScale(g_renderer, io.DisplayFramebufferScale.x, io.DisplayFramebufferScale.y);
    SDL_SetRenderDrawColor(g_renderer, 0, 0, 0, 255);
    SDL_RenderClear(g_renderer);
    ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
    SDL_RenderPresent(g_renderer);
}

} // namespace

// Picks the baked size nearest to the one asked for: a heading of 30 gets 28, which is 2 away, and
// not 20 or 44. With nothing baked, Dear ImGui takes its default font. Each call needs its
// PopFont.
void PushFont(Face face, float size) {
    ImFont* best = nullptr;
    float distance = 0;
    for (const BakedFont& baked : g_fonts) {
        const float d = std::abs(baked.size - size);
        if (baked.face == face && (best == nullptr || d < distance)) {
            best = baked.font;
            distance = d;
        }
    }
    ImGui::PushFont(best);
}

void PopFont() {
    ImGui::PopFont();
}

SDL_Window* Window() {
    return g_window;
}

SDL_Renderer* Renderer() {
    return g_renderer;
}

int Startup() {
    // g_values and g_saved have a fixed number of slots, so this is checked before the settings
    // are loaded into them.
    if (settings_entry_count > kSlots) {
        return 1;
    }
    char exe[4096];
    // readlink writes no closing null, hence the byte kept free for it.
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (length <= 0) {
        return 1;
    }
    exe[length] = '\0';
    const char* root = std::getenv("KEL_ROOT");
    // Without KEL_ROOT the root is two levels above the program: /a/bin/x gives /a.
    g_root = root != nullptr && root[0] != '\0'
                 ? std::filesystem::path(root)
                 : std::filesystem::path(exe).parent_path().parent_path();

    std::memset(g_values, 0, sizeof(g_values));
    const int loaded = settings_load(g_values);
    // Both copies start out equal, so nothing counts as changed, not even defaults.
    std::memcpy(g_saved, g_values, sizeof(g_saved));
    const std::filesystem::path settings = SettingsFile();
    std::error_code error;
    const bool exists = std::filesystem::exists(settings, error);
    g_settings_unreadable = false;
    g_status.clear();
    g_status_error = false;
    // On a first start the file is created. When it is unknown whether the file exists, nothing is
    // written.
    if (!exists && !error) {
        settings_save(g_saved);
    } else if (loaded != 0) {
        // The defaults stand in for a file that is there but unreadable; saving over it would
        // throw the user's settings away, so it is left alone.
        g_settings_unreadable = true;
        Status("Could not read " + settings.string() + "; it is left as it is.", true);
    }

    // SDL2 has no application id hint; the window class is its nearest equivalent.
    SDL_SetHint("SDL_APP_ID", "kel-launcher");
    ::setenv("SDL_VIDEO_X11_WMCLASS", "kel-launcher", 0);
    ::setenv("SDL_VIDEO_WAYLAND_WMCLASS", "kel-launcher", 0);
    // The class names above must be set before this call, because SDL reads them while starting
    // its video driver. The 0 given to setenv keeps a value the user has already set.
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
        std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    const float scale = Platform::Launcher::DisplayContentScale();
    // Created hidden and shown only after the icon is set. At scale 1.5 it measures 1290 by 1020.
    g_window = SDL_CreateWindow("Emberfall", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                static_cast<int>(860 * scale), static_cast<int>(680 * scale),
                                SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    g_renderer = g_window != nullptr ? SDL_CreateRenderer(g_window, -1, 0) : nullptr;
    // Covers both failures: no window, or a window without a renderer, which then has to be
    // destroyed here.
    if (g_renderer == nullptr) {
        std::fprintf(stderr, "SDL window: %s\n", SDL_GetError());
        if (g_window != nullptr) {
            SDL_DestroyWindow(g_window);
            g_window = nullptr;
        }
        SDL_Quit();
        return 1;
    }
    SDL_RenderSetVSync(g_renderer, 1);
    SDL_SetWindowMinimumSize(g_window, static_cast<int>(760 * scale), static_cast<int>(520 * scale));
    SDL_SetWindowPosition(g_window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);

    // GameDir reads g_values and g_root, so this has to come after both are filled.
    const std::string icon = (std::filesystem::path(GameDir()) / "sce_sys" / "icon0.png").string();
    int w = 0;
    int h = 0;
    int channels = 0;
    // The 4 asks for RGBA whatever the file holds, which matches the surface's format and its w *
    // 4 bytes per row.
    if (unsigned char* pixels = stbi_load(icon.c_str(), &w, &h, &channels, 4)) {
        if (SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
                pixels, w, h, 32, w * 4, SDL_PIXELFORMAT_RGBA32)) {
            SDL_SetWindowIcon(g_window, surface);
            // The surface only borrows the pixels, so they are freed after it. SDL keeps its own
            // copy of the icon.
            SDL_FreeSurface(surface);
        }
        stbi_image_free(pixels);
    }
    SDL_ShowWindow(g_window);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    // Keeps Dear ImGui from writing its imgui.ini file.
    io.IniFilename = nullptr;
    Style(scale);
    LoadFonts(scale);
    ImGui_ImplSDL2_InitForSDLRenderer(g_window);
    ImGui_ImplSDLRenderer_Init(g_renderer);
    return 0;
}

// One turn of the loop; false means quit.
bool LoopTurn() {
    bool done = false;
    SDL_Event event;
    // The time limit bounds how long the end of a game can go unnoticed, at most 250 ms without
    // events. With no game it gives about ten redraws a second while idle.
    if (SDL_WaitEventTimeout(&event, g_game > 0 ? 250 : 100)) {
        do {
            // HandleEvent stands on the left so that it still sees the events that follow a quit.
            done = HandleEvent(event) || done;
        } while (SDL_PollEvent(&event));
    }
    Reap(g_window);
    if (g_game == -1 && !Platform::Launcher::WindowMinimised(g_window)) {
        DrawFrame();
    }
    return !done;
}

// The order matters: the back ends go before the context they serve, and the texture before the
// renderer that made it.
void Shutdown() {
    ImGui_ImplSDLRenderer_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    g_fonts.clear();
    if (g_background != nullptr) {
        SDL_DestroyTexture(g_background);
        g_background = nullptr;
    }
    g_background_dir.clear();
    SDL_DestroyRenderer(g_renderer);
    SDL_DestroyWindow(g_window);
    g_renderer = nullptr;
    g_window = nullptr;
    SDL_Quit();
}

void Reap(SDL_Window* window) {
    // waitpid answers 0 for a helper still running. Both an ended one (its pid) and one that can
    // no longer be waited for (-1) leave the list.
    std::erase_if(g_helpers, [](int pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    if (g_game < 0) {
        return;
    }
    int status = 0;
    const int result = ::waitpid(g_game, &status, WNOHANG);
    if (result == g_game) {
        g_game = -1;
        if (WIFSIGNALED(status)) {
            Status(std::string("The game stopped: ") + ::strsignal(WTERMSIG(status)) +
                       ". See Open log.",
                   true);
        } else if (WEXITSTATUS(status) != 0) {
            Status("The game ended with error " + std::to_string(WEXITSTATUS(status)) +
                       ". See Open log.",
                   true);
        } else {
            Status("The game closed.", false);
        }
    } else if (result < 0 && errno != EINTR) {
        // The game is no child to wait for any more (say SIGCHLD is ignored and the system
        // reaped it): it has ended, only how is unknown. Waiting on would hide the window forever.
        g_game = -1;
        Status("The game ended; how is unknown. See Open log.", true);
    } else {
        // The game is still running, or the wait was interrupted: the window stays hidden and the
        // next turn asks again.
        return;
    }
    SDL_ShowWindow(window);
    SDL_RaiseWindow(window);
}

// Called on every frame, but does its work only when the game folder has changed.
void LoadBackground(SDL_Renderer* renderer) {
    const std::string folder = GameDir();
    if (folder == g_background_dir) {
        return;
    }
    // Noted before loading, so that a missing or broken picture is not tried again on every frame.
    g_background_dir = folder;
    if (g_background != nullptr) {
        SDL_DestroyTexture(g_background);
        g_background = nullptr;
    }
    if (folder.empty()) {
        return;
    }
    const std::string path = (std::filesystem::path(folder) / "sce_sys" / "pic1.png").string();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return;
    }
    int w = 0;
    int h = 0;
    int channels = 0;
    unsigned char* pixels = stbi_load_from_file(file, &w, &h, &channels, 4);
    std::fclose(file);
    if (pixels == nullptr) {
        return;
    }
    g_background = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, w, h);
    if (g_background != nullptr) {
        SDL_UpdateTexture(g_background, nullptr, pixels, w * 4);
        SDL_SetTextureScaleMode(g_background, SDL_ScaleModeLinear);
        g_background_w = w;
        g_background_h = h;
    }
    // The texture has its own copy by now, so the pixels are freed whether or not it could be
    // created.
    stbi_image_free(pixels);
}

void DrawBackground() {
    ImDrawList* draw = ImGui::GetBackgroundDrawList();
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    const float W = size.x;
    const float H = size.y;
    draw->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), IM_COL32(12, 12, 16, 255));
    if (g_background != nullptr && g_background_w > 0 && g_background_h > 0) {
        const float w = static_cast<float>(g_background_w);
        const float h = static_cast<float>(g_background_h);
        // The larger factor makes the picture cover the window. For 1920 by 1080 in a window of
        // 860 by 680 the factors are 0.63 and 0.45; 0.63 gives a width of about 1209, so some 349
        // units are cut off on the left. The right edge stays in view, and any extra height is cut
        // equally at top and bottom.
        const float f = std::max(H / h, W / w);
        draw->AddImage(g_background, ImVec2(W - w * f, (H - h * f) / 2), ImVec2(W, (H + h * f) / 2));
    }
    const ImU32 left = IM_COL32(8, 8, 12, 235);
    const ImU32 right = IM_COL32(8, 8, 12, 190);
    // Corners run clockwise from the top left, so the shade is darker on the left and lets more of
    // the picture through on the right.
    draw->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(W, H), left, right, right, left);
}

} // namespace Launcher
