// The wrapped side of the linker's symbol wrapping for the launcher's tests. Each __wrap_ function
// below stands in for the symbol named after the prefix: every call to it from another object file
// of the test executable (Dear ImGui's widget and table code, the launcher's own sources) comes
// here first, and __real_ reaches the original. Calls inside one object file are not redirected,
// which is why Dear ImGui's widget-facing entries are wrapped and not what they call internally.
#include "screen_items.h"

#include <cstring>
#include <unordered_map>

#include <SDL.h>
#include <imgui_internal.h>

namespace Launcher::Test {
namespace {

std::vector<ScreenItem> g_items;
int g_items_frame = -1;
// What each ID was made from: the label or pushed name, after the name of the ID it was hashed
// under when that one is known. IDs are hashes of those names, so they never go stale.
std::unordered_map<ImGuiID, std::string> g_names;
bool g_capture_wanted = false;
ScreenPixels g_pixels;

// Items belong to one frame: the first item of a new frame drops those of the one before.
void ForThisFrame() {
    const int frame = ImGui::GetFrameCount();
    if (frame != g_items_frame) {
        g_items.clear();
        g_items_frame = frame;
    }
}

std::string Scoped(ImGuiID seed, const std::string& label) {
    const auto known = g_names.find(seed);
    return known == g_names.end() ? label : known->second + "/" + label;
}

// Names the ID just pushed on the current window's ID stack.
void NamePushed(const std::string& label) {
    const ImGuiWindow* window = ImGui::GetCurrentWindowRead();
    const int depth = window->IDStack.Size;
    if (depth >= 2) {
        g_names[window->IDStack[depth - 1]] = Scoped(window->IDStack[depth - 2], label);
    }
}

} // namespace

const std::vector<ScreenItem>& ScreenItems() {
    return g_items;
}

bool PageRect(float& x0, float& y0, float& x1, float& y1) {
    const ImGuiContext* context = ImGui::GetCurrentContext();
    if (context == nullptr) {
        return false;
    }
    static constexpr char kPrefix[] = "launcher/page_";
    for (const ImGuiWindow* window : context->Windows) {
        if (window->Active && std::strncmp(window->Name, kPrefix, sizeof(kPrefix) - 1) == 0) {
            x0 = window->Pos.x;
            y0 = window->Pos.y;
            x1 = window->Pos.x + window->Size.x;
            y1 = window->Pos.y + window->Size.y;
            return true;
        }
    }
    return false;
}

void CaptureNextFrame() {
    g_capture_wanted = true;
    g_pixels = {};
}

const ScreenPixels& CapturedPixels() {
    return g_pixels;
}

} // namespace Launcher::Test

using Launcher::Test::g_capture_wanted;
using Launcher::Test::g_items;
using Launcher::Test::g_names;
using Launcher::Test::g_pixels;

extern "C" {

// ImGui::ItemAdd(const ImRect&, ImGuiID, const ImRect*, ImGuiItemFlags): every widget registers
// its rectangle here.
bool __real__ZN5ImGui7ItemAddERK6ImRectjPS1_i(const ImRect& bb, ImGuiID id, const ImRect* nav_bb,
                                              ImGuiItemFlags flags);
bool __wrap__ZN5ImGui7ItemAddERK6ImRectjPS1_i(const ImRect& bb, ImGuiID id, const ImRect* nav_bb,
                                              ImGuiItemFlags flags);
// ImGuiWindow::GetID(const char*, const char*): the ID of a label under the window's ID stack.
ImGuiID __real__ZN11ImGuiWindow5GetIDEPKcS1_(ImGuiWindow* window, const char* text, const char* end);
ImGuiID __wrap__ZN11ImGuiWindow5GetIDEPKcS1_(ImGuiWindow* window, const char* text, const char* end);
// ImGui::PushID(const char*) and ImGui::PushID(int).
void __real__ZN5ImGui6PushIDEPKc(const char* text);
void __wrap__ZN5ImGui6PushIDEPKc(const char* text);
void __real__ZN5ImGui6PushIDEi(int number);
void __wrap__ZN5ImGui6PushIDEi(int number);
// ImGui::RenderTextWrapped(ImVec2, const char*, const char*, float): how a text item draws.
void __real__ZN5ImGui17RenderTextWrappedE6ImVec2PKcS2_f(ImVec2 at, const char* text,
                                                        const char* end, float wrap);
void __wrap__ZN5ImGui17RenderTextWrappedE6ImVec2PKcS2_f(ImVec2 at, const char* text,
                                                        const char* end, float wrap);
void __real_SDL_RenderPresent(SDL_Renderer* renderer);
void __wrap_SDL_RenderPresent(SDL_Renderer* renderer);

bool __wrap__ZN5ImGui7ItemAddERK6ImRectjPS1_i(const ImRect& bb, ImGuiID id, const ImRect* nav_bb,
                                              ImGuiItemFlags flags) {
    const bool added = __real__ZN5ImGui7ItemAddERK6ImRectjPS1_i(bb, id, nav_bb, flags);
    Launcher::Test::ForThisFrame();
    const ImGuiWindow* window = ImGui::GetCurrentWindowRead();
    // Shown means what ImGui::IsItemVisible() says: the rectangle meets the window's clipping.
    if (window->ClipRect.Overlaps(bb)) {
        std::string name;
        if (id != 0) {
            const auto known = g_names.find(id);
            if (known != g_names.end()) {
                name = known->second;
            }
        }
        g_items.push_back({name, id, bb.Min.x, bb.Min.y, bb.Max.x, bb.Max.y, window->Name, ""});
    }
    return added;
}

ImGuiID __wrap__ZN11ImGuiWindow5GetIDEPKcS1_(ImGuiWindow* window, const char* text, const char* end) {
    const ImGuiID seed = window->IDStack.back();
    const ImGuiID id = __real__ZN11ImGuiWindow5GetIDEPKcS1_(window, text, end);
    const std::string label = end != nullptr ? std::string(text, end) : std::string(text);
    g_names[id] = Launcher::Test::Scoped(seed, label);
    return id;
}

void __wrap__ZN5ImGui6PushIDEPKc(const char* text) {
    __real__ZN5ImGui6PushIDEPKc(text);
    Launcher::Test::NamePushed(text);
}

void __wrap__ZN5ImGui6PushIDEi(int number) {
    __real__ZN5ImGui6PushIDEi(number);
    Launcher::Test::NamePushed(std::to_string(number));
}

void __wrap__ZN5ImGui17RenderTextWrappedE6ImVec2PKcS2_f(ImVec2 at, const char* text,
                                                        const char* end, float wrap) {
    // A text item draws right after it was added without ID, from the corner of its rectangle.
    if (!g_items.empty() && g_items.back().id == 0 && g_items.back().name.empty() &&
        g_items.back().x0 == at.x && g_items.back().y0 == at.y) {
        g_items.back().name = end != nullptr ? std::string(text, end) : std::string(text);
        g_items.back().font = ImGui::GetFont()->GetDebugName();
    }
    __real__ZN5ImGui17RenderTextWrappedE6ImVec2PKcS2_f(at, text, end, wrap);
}

// The frame is complete in the renderer's target just before it is presented.
void __wrap_SDL_RenderPresent(SDL_Renderer* renderer) {
    if (g_capture_wanted) {
        g_capture_wanted = false;
        float scale_x = 1;
        float scale_y = 1;
        SDL_RenderGetScale(renderer, &scale_x, &scale_y);
        SDL_RenderSetScale(renderer, 1, 1);
        SDL_GetRendererOutputSize(renderer, &g_pixels.width, &g_pixels.height);
        g_pixels.rgba.assign(static_cast<size_t>(g_pixels.width) * g_pixels.height * 4, 0);
        if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_RGBA32, g_pixels.rgba.data(),
                                 g_pixels.width * 4) != 0) {
            g_pixels.rgba.clear();
        }
        SDL_RenderSetScale(renderer, scale_x, scale_y);
    }
    __real_SDL_RenderPresent(renderer);
}

} // extern "C"
