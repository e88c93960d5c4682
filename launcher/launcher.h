// kel-launcher: one window over the shared settings file that starts the game script and watches
// the game run. All state lives on the main thread, in the globals below.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/sdl_launcher.h"
#include "settings/settings.h"

namespace Launcher {

inline constexpr int kSlots = 64;
inline constexpr int kSlotSize = settings_value_size;
static_assert(kSlotSize == 1024);

inline constexpr float kBody = 17.0f;
inline constexpr float kHeading = 20.0f;

extern std::filesystem::path g_root;
extern char g_values[kSlots][kSlotSize];
extern char g_saved[kSlots][kSlotSize];
extern std::string g_status;
extern bool g_status_error;
extern std::vector<int> g_helpers;
extern int g_game;
// True when a settings file exists but could not be read at start: it is then never overwritten.
extern bool g_settings_unreadable;

// Dear ImGui 1.86 draws a font only at the size it was baked at, so each face is baked once at
// every size the window uses.
enum class Face { Body, Heading };
void PushFont(Face face, float size);
void PopFont();

// Folder dialog hand-over (the dialog may answer from another thread).
extern std::mutex g_dialog_lock;
extern std::optional<std::pair<std::string, std::string>> g_dialog_result;

// Start-up, one loop turn, shutdown. Startup answers 0, or the exit status of a failed start.
int Startup();
bool LoopTurn();
void Shutdown();
SDL_Window* Window();
SDL_Renderer* Renderer();

void Reap(SDL_Window* window);
void LoadBackground(SDL_Renderer* renderer);
void DrawBackground();

// Settings window.
void Frame(SDL_Window* window, SDL_Renderer* renderer);
int Index(const char* key);
char* Value(const char* key);
void Set(const char* key, const char* text);
void Status(const std::string& text, bool error);
bool Dirty();
bool Save();
struct Choice {
    const char* label;
    const char* value;
};
extern const Choice kOnOff[2];
// One row of a form: its label, and what the value column shows beside it.
struct Row {
    const char* label;
    std::function<void()> value;
};
// Draws the rows as a two-column table. The label column is as wide as the widest label, at least
// 9.5 times the font size, so that every label shows whole; the values stretch over the rest.
// False when Dear ImGui skips the table: then nothing of it is drawn.
bool Form(const char* id, const std::vector<Row>& rows);
// A setting's drop-down in the current cell, over its list of choices.
void Combo(const char* key, std::span<const Choice> choices);
// A form row with the setting's drop-down.
Row ComboRow(const char* label, const char* key, std::span<const Choice> choices);

// Folder dialog: SDL2 has none, so the launcher draws its own over the file system. It answers
// through FolderCallback like a system dialog would.
void OpenFolderDialog(const char* key, const std::string& start);
void DrawFolderDialog();
void FolderCallback(const char* key, const std::vector<std::string>* paths);

// Game start and supervision.
void Play(SDL_Window* window);
int Spawn(const std::vector<std::string>& arguments, const std::filesystem::path* output);
void Open(const std::filesystem::path& path);
bool HaveMangoHud();
std::string GameDir();
std::filesystem::path UserDir();
std::filesystem::path SaveDir();
std::filesystem::path LogFile();
std::filesystem::path SettingsFile();

// Controls tab.
void ControlsTab();

} // namespace Launcher
