/*
 * Draws the settings window and keeps the edited settings behind it. Frame runs once per drawn
 * frame: it takes in a folder chosen earlier, paints the background, then the tabs, the status
 * line and the buttons, and last the folder dialog. The tabs build rows that Form lays out, and
 * the fields in them write straight into g_values through Set or a text box. Nothing reaches the
 * settings file until Save, which checks all values first and then brings g_saved level with
 * g_values.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <imgui_internal.h>

#include "launcher/launcher.h"

namespace Launcher {

// Guards g_dialog_result, which FolderCallback fills and Frame empties.
std::mutex g_dialog_lock;
// A setting's key and the folder chosen for it. A second answer before the next frame replaces the
// first.
std::optional<std::pair<std::string, std::string>> g_dialog_result;

const Choice kOnOff[2] = {{"Off", "off"}, {"On", "on"}};

namespace {

// In these tables the first text is shown and the second is stored in the settings.
constexpr Choice kWindow[] = {{"Windowed", "off"}, {"Fullscreen", "on"}};
constexpr Choice kVsync[] = {{"Mailbox", "mailbox"}, {"On", "on"}, {"Off", "off"}};
constexpr Choice kFpsLimit[] = {{"Unlimited", "0"}, {"30", "30"},   {"40", "40"},   {"50", "50"},
                                {"60", "60"},       {"75", "75"},   {"90", "90"},   {"100", "100"},
                                {"120", "120"},     {"144", "144"}, {"165", "165"}, {"240", "240"}};
constexpr Choice kHudWidth[] = {{"16:9", "16:9"}, {"21:9", "21:9"}, {"Full width", "full"}};
constexpr Choice kGpuMemory[] = {{"Video memory", "video"}, {"In place", "in_place"}};
constexpr Choice kShaders[] = {{"Wait", "wait"}, {"Parallel", "parallel"}, {"Skip draws", "skip"}};
constexpr Choice kPrecompile[] = {{"Off", "off"}, {"On", "on"}};
constexpr Choice kPerformance[] = {{"Off", "off"}, {"Low", "low"}, {"Office", "office"}};
constexpr Choice kLanguage[] = {
    {"English", "english"},
    {"French", "french"},
    {"Italian", "italian"},
    {"German", "german"},
    {"Spanish", "spanish"},
    {"Dutch", "dutch"},
    {"Portuguese", "portuguese"},
    {"Russian", "russian"},
    {"Polish", "polish"},
    {"Turkish", "turkish"},
    {"Danish (subtitles)", "danish"},
    {"Finnish (subtitles)", "finnish"},
    {"Norwegian (subtitles)", "norwegian"},
    {"Swedish (subtitles)", "swedish"},
    {"Spanish, Latin America (NA edition)", "latino"},
    {"Portuguese, Brazil (NA edition)", "brazilian"},
};
// ResolutionField stores what stands before the first space, so an entry must begin with the size
// and a space.
constexpr const char* kResolutionPresets[] = {
    "1280x800 (16:10, Steam Deck)", "1280x720 (16:9)",   "1600x900 (16:9)",
    "1920x1080 (16:9)",             "2560x1440 (16:9)",  "3840x2160 (16:9)",
    "1920x1200 (16:10)",            "2560x1600 (16:10)", "2560x1080 (21:9)",
    "3440x1440 (21:9)",             "3840x1600 (24:10)", "3840x1080 (32:9)",
    "5120x1440 (32:9)",
};

// The stored text read as a decimal integer; `fallback` when it is no number or out of range.
int NumberIn(const char* text, int low, int high, int fallback) {
    // strtol stops at the first character that is no digit: "85%" gives 85, while "" and "abc"
    // move `end` nowhere and give the fallback. A number too large for long comes back as its
    // limit and fails the range check.
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || value < low || value > high) {
        return fallback;
    }
    return static_cast<int>(value);
}

// A percentage slider over a setting; a moved slider stores the value rounded down to `step`.
void PercentSlider(const char* id, const char* key, int low, int high, int fallback, int step,
                   ImGuiSliderFlags flags = 0) {
    // A stored text that is no valid number shows as the fallback, but is not replaced until the
    // slider moves.
    int value = NumberIn(Value(key), low, high, fallback);
    ImGui::SetNextItemWidth(-1);
    if (ImGui::SliderInt(id, &value, low, high, "%d%%", flags)) {
        // Integer division drops the rest: 87 with a step of 5 gives 17 * 5 = 85. `low` should be
        // a multiple of `step`, or the result can fall below it.
        Set(key, std::to_string(value / step * step).c_str());
    }
}

// Opens a form's table: the label column `label_width` wide, the value column over the rest.
bool BeginForm(const char* id, float label_width) {
    // EndTable may be called only after a true answer, so Form stops on false.
    if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingStretchProp)) {
        return false;
    }
    // The table floors a column's width to whole pixels; a label must not lose its last one.
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, std::ceil(label_width));
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    return true;
}

// Starts a form row: the label in the first column, then the second column for the value. A row
// without a label leaves the first column empty.
void Label(const char* text) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    if (text[0] != '\0') {
        // Moves the text down to the line of the framed field beside it.
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(text);
    }
    ImGui::TableSetColumnIndex(1);
}

void DisplayTab() {
    std::vector<Row> rows = {
        ComboRow("Window", "fullscreen", kWindow),
        ComboRow("VSync", "vsync", kVsync),
        ComboRow("Frame rate limit", "fps_limit", kFpsLimit),
        ComboRow("Anti-aliasing (FSR 3)", "fsr_aa", kOnOff),
        {"Sharpening (FSR 3)",
         [] { PercentSlider("##fsr_sharpness", "fsr_sharpness", 0, 100, 0, 5); }},
        ComboRow("Frame generation (FSR 3)", "frame_generation", kOnOff),
    };
    // Without the program there is no row. Play makes the same test, so a stored "on" then has no
    // effect.
    if (HaveMangoHud()) {
        rows.push_back(ComboRow("MangoHud", "mangohud", kOnOff));
    }
    Form("display", rows);
}

// The resolution's drop-down of presets, and the width and height fields of a custom one.
void ResolutionField() {
    // Built on the first draw, when SDL is running and can tell the desktop's size, and kept for
    // the rest of the run.
    static std::vector<std::pair<std::string, std::string>> presets;
    static bool custom = false;
    if (presets.empty()) {
        SDL_DisplayMode mode;
        if (SDL_GetDesktopDisplayMode(0, &mode) == 0) {
            const std::string value =
                std::to_string(mode.w / 8 * 8) + "x" + std::to_string(mode.h / 8 * 8);
            presets.emplace_back("Desktop (" + value + ")", value);
        }
        for (const char* text : kResolutionPresets) {
            const std::string label = text;
            presets.emplace_back(label, label.substr(0, label.find(' ')));
        }
    }
    const char* current = Value("resolution");
    const char* preview = nullptr;
    for (const auto& [label, value] : presets) {
        if (value == current) {
            preview = label.c_str();
            break;
        }
    }
    // A size that is no preset turns on the custom fields. They stay on when the typed size
    // happens to equal a preset, so they do not vanish during typing; only picking a preset turns
    // them off.
    if (preview == nullptr) {
        custom = true;
    }
    if (custom) {
        preview = "Custom";
    }
    ImGui::SetNextItemWidth(-1);
    if (ImGui::BeginCombo("##resolution", preview)) {
        for (const auto& [label, value] : presets) {
            const bool selected = !custom && value == Value("resolution");
            if (ImGui::Selectable(label.c_str(), selected)) {
                Set("resolution", value.c_str());
                custom = false;
            }
        }
        if (ImGui::Selectable("Custom", custom)) {
            custom = true;
        }
        ImGui::EndCombo();
    }
    if (custom) {
        int w = 0;
        int h = 0;
        // Parts that cannot be read leave 0 in the fields.
        std::sscanf(Value("resolution"), "%dx%d", &w, &h);
        const float F = ImGui::GetFontSize();
        bool changed = false;
        ImGui::SetNextItemWidth(5 * F);
        // A step of 0 hides the plus and minus buttons.
        changed |= ImGui::InputInt("##w", &w, 0, 100);
        ImGui::SameLine();
        ImGui::TextUnformatted("x");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(5 * F);
        changed |= ImGui::InputInt("##h", &h, 0, 100);
        if (changed) {
            // Negative numbers become 0. Other sizes are stored as typed, even out of range, so
            // that a number can be entered digit by digit; the hint below shows meanwhile, and
            // Save refuses the value.
            Set("resolution", (std::to_string(std::max(w, 0)) + "x" + std::to_string(std::max(h, 0))).c_str());
        }
        if (!settings_valid(Index("resolution"), Value("resolution"))) {
            ImGui::SameLine();
            ImGui::TextColored(ImVec4(1, 0.4f, 0.4f, 1), "640x360 to 7680x4320");
        }
    }
}

void GraphicsTab() {
    Form("graphics", {
        {"Resolution", ResolutionField},
        {"Field of view", [] { PercentSlider("##fov", "fov", 50, 200, 100, 5); }},
        ComboRow("HUD width", "hud_width", kHudWidth),
        ComboRow("GPU memory", "gpu_memory", kGpuMemory),
        ComboRow("New shaders", "shaders", kShaders),
        ComboRow("Precompile shaders", "shader_precompile", kPrecompile),
        ComboRow("Native render passes", "native_passes", kOnOff),
        ComboRow("Performance mode", "performance_mode", kPerformance),
    });
}

void GameTab() {
    Form("game", {ComboRow("Language", "language", kLanguage)});
}

// A folder's text field and its Browse button.
void FolderField(const char* key, const std::string& hint) {
    // Both folder fields use the same widget names, and the key keeps their IDs apart.
    ImGui::PushID(key);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float button = ImGui::CalcTextSize("Browse").x + 2 * style.FramePadding.x;
    // A negative width measures from the right edge, which leaves room for the button and the gap
    // before it.
    ImGui::SetNextItemWidth(-(button + style.ItemSpacing.x));
    // The text box edits the setting's slot in place, so no Set is needed. The hint shows only
    // while the slot is empty.
    ImGui::InputTextWithHint("##path", hint.c_str(), g_values[Index(key)], kSlotSize);
    ImGui::SameLine();
    if (ImGui::Button("Browse")) {
        std::string start = Value(key);
        if (start.empty()) {
            const char* home = std::getenv("HOME");
            start = home != nullptr ? home : "/";
        }
        // Only prepares the dialog; Frame draws it after the window, and the answer arrives at the
        // start of a later frame.
        OpenFolderDialog(key, start);
    }
    ImGui::PopID();
}

void FoldersTab(SDL_Window*) {
    const std::string game = GameDir();
    std::vector<Row> rows = {
        {"Game folder",
         [&] { FolderField("game_dir", game.empty() ? "The folder with eboot.bin" : game); }},
    };
    std::error_code error;
    if (!game.empty() && !std::filesystem::exists(std::filesystem::path(game) / "eboot.bin", error)) {
        rows.push_back({"", [] {
            ImGui::TextColored(ImVec4(1, 0.4f, 0.4f, 1), "No eboot.bin in this folder.");
        }});
    }
    rows.push_back(
        {"Save folder", [] { FolderField("save_dir", (UserDir() / "savedata").string()); }});
    Form("folders", rows);
    ImGui::Spacing();
    if (ImGui::Button("Open saves")) {
        Open(SaveDir());
    }
    ImGui::SameLine();
    if (ImGui::Button("Open log")) {
        Open(LogFile());
    }
    ImGui::SameLine();
    if (ImGui::Button("Open settings file")) {
        Open(SettingsFile());
    }
}

} // namespace

// The entry's position, which is also its slot in g_values and g_saved. An unknown key is a
// mistake in the code and not in the user's file, so it ends the program.
int Index(const char* key) {
    for (int i = 0; i < settings_entry_count; ++i) {
        if (std::strcmp(settings_entries[i].key, key) == 0) {
            return i;
        }
    }
    std::fprintf(stderr, "launcher: no setting %s in src/settings\n", key);
    std::abort();
}

// Points at the live slot, not at a copy: a later Set with the same key changes the text behind
// it.
char* Value(const char* key) {
    return g_values[Index(key)];
}

// Longer text is cut to 1023 bytes and the closing null.
void Set(const char* key, const char* text) {
    std::snprintf(g_values[Index(key)], kSlotSize, "%s", text);
}

void Status(const std::string& text, bool error) {
    g_status = text;
    g_status_error = error;
}

// Compares the texts, so typing the old value back makes the setting unchanged again.
bool Dirty() {
    for (int i = 0; i < settings_entry_count; ++i) {
        if (std::strcmp(g_values[i], g_saved[i]) != 0) {
            return true;
        }
    }
    return false;
}

// Answers true when the file needs no writing or was written, and Play goes on only then. One
// invalid value blocks the whole save, even if it was loaded that way and not edited.
bool Save() {
    for (int i = 0; i < settings_entry_count; ++i) {
        if (!settings_valid(i, g_values[i])) {
            Status(std::string("Not saved: ") + settings_entries[i].key + " = \"" + g_values[i] +
                       "\" is not valid",
                   true);
            return false;
        }
    }
    // Only what changed is written, line by line, so the user's comments, keys of other
    // versions and the developer section survive; with nothing changed the file is not touched.
    if (Dirty()) {
        // Tested only when something has changed, so the game can still be started with the
        // defaults after a failed read.
        if (g_settings_unreadable) {
            Status("Not saved: " + SettingsFile().string() + " could not be read at start", true);
            return false;
        }
        if (settings_update(g_values, g_saved) != 0) {
            Status("Could not write " + SettingsFile().string(), true);
            return false;
        }
    }
    // Reached only on success. After a failed write the two copies still differ, so SAVE stays
    // enabled.
    std::memcpy(g_saved, g_values, sizeof(g_saved));
    return true;
}

bool Form(const char* id, const std::vector<Row>& rows) {
    float widest = 9.5f * ImGui::GetFontSize();
    for (const Row& row : rows) {
        // Measured in the current font, so the caller must have pushed the one the rows are drawn
        // in.
        widest = std::max(widest, ImGui::CalcTextSize(row.label).x);
    }
    if (!BeginForm(id, widest)) {
        return false;
    }
    for (const Row& row : rows) {
        Label(row.label);
        row.value();
    }
    ImGui::EndTable();
    return true;
}

void Combo(const char* key, std::span<const Choice> choices) {
    const char* current = Value(key);
    const Choice* selected = nullptr;
    for (const Choice& choice : choices) {
        // Upper and lower case count as equal, so a hand-written "On" finds "on".
        if (strcasecmp(choice.value, current) == 0) {
            selected = &choice;
        }
    }
    // A value outside the list is shown as it is, "45" as "45 (custom)", and kept until another is
    // picked.
    const std::string preview =
        selected != nullptr ? std::string(selected->label) : std::string(current) + " (custom)";
    ImGui::SetNextItemWidth(-1);
    ImGui::PushID(key);
    if (ImGui::BeginCombo("##v", preview.c_str())) {
        for (const Choice& choice : choices) {
            if (ImGui::Selectable(choice.label, &choice == selected)) {
                Set(key, choice.value);
            }
            if (&choice == selected) {
                // Opens the list with the keyboard or gamepad cursor on the current choice.
                ImGui::SetItemDefaultFocus();
            }
        }
        ImGui::EndCombo();
    }
    ImGui::PopID();
}

Row ComboRow(const char* label, const char* key, std::span<const Choice> choices) {
    // The row keeps the key's pointer and a view of the choices, not copies, so both must outlive
    // it; constant tables and literals do.
    return {label, [key, choices] { Combo(key, choices); }};
}

void FolderCallback(const char* key, const std::vector<std::string>* paths) {
    // No path means that the dialog was cancelled or failed, so nothing changes.
    if (paths == nullptr || paths->empty()) {
        return;
    }
    std::lock_guard lock(g_dialog_lock);
    g_dialog_result.emplace(key, paths->front());
}

void Frame(SDL_Window* window, SDL_Renderer* renderer) {
    {
        // The lock ends with this block. DrawFolderDialog below may call FolderCallback, which
        // takes the same lock, and holding it until then would block this thread for good.
        std::lock_guard lock(g_dialog_lock);
        if (g_dialog_result) {
            Set(g_dialog_result->first.c_str(), g_dialog_result->second.c_str());
            g_dialog_result.reset();
        }
    }
    // Comes after the dialog's answer, so a newly chosen game folder shows its picture in this
    // same frame.
    LoadBackground(renderer);
    DrawBackground();

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    float F = ImGui::GetFontSize();
    // Leaves a margin of two font heights on every side: with a font of 17, a width of 860 leaves
    // 792 for the window.
    ImGui::SetNextWindowPos(ImVec2(2 * F, 2 * F), ImGuiCond_Always, ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(display.x - 4 * F, display.y - 4 * F), ImGuiCond_Always);
    ImGui::Begin("launcher", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    PushFont(Face::Heading, 44);
    ImGui::TextUnformatted("EMBERFALL");
    PopFont();
    ImGui::Spacing();
    PushFont(Face::Body, kBody);
    // Measured in the body font, which the pages and the status line use, to size the space below
    // the pages.
    const float fh = ImGui::GetFrameHeightWithSpacing();
    const float lh = ImGui::GetTextLineHeightWithSpacing();
    PopFont();

    // Stays pushed for the tab names and the lower buttons; its PopFont comes just before the
    // window ends.
    PushFont(Face::Heading, kHeading);
    if (ImGui::BeginTabBar("tabs")) {
        struct Tab {
            const char* name;
            void (*draw)(SDL_Window*);
        };
        static constexpr Tab kTabs[] = {
            {"DISPLAY", [](SDL_Window*) { DisplayTab(); }},
            {"GRAPHICS", [](SDL_Window*) { GraphicsTab(); }},
            {"GAME", [](SDL_Window*) { GameTab(); }},
            {"CONTROLS", [](SDL_Window*) { ControlsTab(); }},
            {"FOLDERS", FoldersTab},
        };
        for (const Tab& tab : kTabs) {
            // True only for the selected tab, so one page is drawn per frame.
            const bool open = ImGui::BeginTabItem(tab.name);
            if (!open) {
                continue;
            }
            PushFont(Face::Body, kBody);
            // The negative height leaves room below the page for the status line and the buttons.
            // NavFlattened lets the keyboard and gamepad cursor move between the page and the rest
            // of the window.
            ImGui::BeginChild("page", ImVec2(0, -(2.2f * fh + lh)), false,
                              ImGuiWindowFlags_NavFlattened);
            ImGui::Spacing();
            tab.draw(window);
            ImGui::EndChild();
            PopFont();
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }

    ImGui::Separator();
    PushFont(Face::Body, kBody);
    if (!g_status.empty()) {
        ImGui::TextColored(g_status_error ? ImVec4(1, 0.45f, 0.45f, 1) : ImVec4(0.7f, 0.9f, 0.7f, 1),
                           "%s", g_status.c_str());
    }
    PopFont();

    // Both are measured in the heading font of 20, before the larger one for PLAY is pushed. At
    // scale 1 the frame height is 20 + 2 * 6 = 32, so PLAY measures 180 by 51.2.
    F = ImGui::GetFontSize();
    const float H1 = ImGui::GetFrameHeight();
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.80f, 0.16f, 0.20f, 1));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.92f, 0.24f, 0.27f, 1));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.65f, 0.10f, 0.14f, 1));
    PushFont(Face::Heading, 28);
    const float y0 = ImGui::GetCursorPosY();
    if (ImGui::Button("PLAY", ImVec2(9 * F, 1.6f * H1))) {
        Play(window);
    }
    // The first frame puts the navigation cursor on PLAY, shown, so that Space or the pad's A
    // button starts the game without moving the focus first (Dear ImGui 1.86 acts on a hidden
    // cursor only after a navigation key, hence the internal switch).
    if (ImGui::IsWindowAppearing()) {
        ImGui::SetItemDefaultFocus();
        ImGui::GetCurrentContext()->NavDisableHighlight = false;
    }
    PopFont();
    ImGui::PopStyleColor(3);

    const float H2 = ImGui::GetFrameHeight();
    // Centres the lower buttons on PLAY: at scale 1 they start 0.5 * (51.2 - 32) = 9.6 below its
    // top.
    const float y = y0 + 0.5f * (1.6f * H1 - H2);
    ImGui::SameLine();
    ImGui::SetCursorPosY(y);
    // Covers SAVE and UNDO CHANGES, which have nothing to do while no value differs.
    ImGui::BeginDisabled(!Dirty());
    // Save runs only on a press; when it fails, its own message stays in the status line.
    if (ImGui::Button("SAVE") && Save()) {
        Status("Saved.", false);
    }
    ImGui::SameLine();
    ImGui::SetCursorPosY(y);
    if (ImGui::Button("UNDO CHANGES")) {
        std::memcpy(g_values, g_saved, sizeof(g_values));
        Status("", false);
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::SetCursorPosY(y);
    if (ImGui::Button("DEFAULTS")) {
        for (int i = 0; i < settings_entry_count; ++i) {
            const char* key = settings_entries[i].key;
            // The folders belong to the user's machine and are kept. The defaults are only put
            // into the window; SAVE or PLAY writes them.
            if (std::strcmp(key, "game_dir") != 0 && std::strcmp(key, "save_dir") != 0) {
                std::snprintf(g_values[i], kSlotSize, "%s", settings_entries[i].fallback);
            }
        }
    }
    PopFont();
    ImGui::End();
    // Called after End, outside the launcher window, so the popup's ID does not depend on the tab
    // that asked for it.
    DrawFolderDialog();
}

} // namespace Launcher
