// SDL2 has no folder dialog, so the launcher draws one: a modal list of the sub-folders of the
// current folder, with a way up, "Choose" and "Cancel". It answers through FolderCallback as a
// system dialog would, so the hand-over to the next frame is the same.
#include <algorithm>

#include "launcher/launcher.h"

namespace Launcher {
namespace {

// State of the one dialog, kept between frames because Dear ImGui draws it anew on each of them.
// `open` lasts as long as the dialog does, `opening` only until its first draw, and `key` names
// the setting that gets the answer.
struct FolderDialog {
    bool open = false;
    bool opening = false;
    std::string key;
    std::filesystem::path folder;
    std::vector<std::string> children;
    std::string error;
};
FolderDialog g_dialog;

void List(const std::filesystem::path& folder) {
    g_dialog.folder = folder;
    g_dialog.children.clear();
    g_dialog.error.clear();
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        // An entry whose kind cannot be read is skipped; its error is kept apart from `error`,
        // which would end the loop. Links to folders count as folders.
        std::error_code kind;
        if (it->is_directory(kind)) {
            g_dialog.children.push_back(it->path().filename().string());
        }
    }
    // Names read before a failure stay in the list, and the message is drawn below them.
    if (error) {
        g_dialog.error = error.message();
    }
    // The file system gives entries in no fixed order. Sorting goes by bytes, so "Zoo" comes
    // before "apps".
    std::sort(g_dialog.children.begin(), g_dialog.children.end());
}

} // namespace

void OpenFolderDialog(const char* key, const std::string& start) {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::absolute(start, error);
    // Climbs to the nearest folder that exists: with /a/b and /a/b/c missing, a start at /a/b/c
    // opens the dialog at /a. is_directory reports a missing path through `error` too, so it is
    // cleared after each step, or the climb would stop early.
    while (!error && !folder.empty() && !std::filesystem::is_directory(folder, error) &&
           folder != folder.root_path()) {
        folder = folder.parent_path();
        error.clear();
    }
    g_dialog.open = true;
    g_dialog.opening = true;
    g_dialog.key = key;
    List(error || folder.empty() ? std::filesystem::path("/") : folder);
}

void DrawFolderDialog() {
    if (!g_dialog.open) {
        return;
    }
    // OpenPopup must run at the same ID level as BeginPopupModal. OpenFolderDialog is called from
    // deep inside a tab, so it only leaves this flag.
    if (g_dialog.opening) {
        ImGui::OpenPopup("Choose a folder");
        g_dialog.opening = false;
    }
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowSize(ImVec2(display.x * 0.7f, display.y * 0.7f), ImGuiCond_Appearing);
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    PushFont(Face::Body, kBody);
    if (ImGui::BeginPopupModal("Choose a folder", nullptr, ImGuiWindowFlags_NoSavedSettings)) {
        ImGui::TextUnformatted(g_dialog.folder.c_str());
        const float buttons = ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().ItemSpacing.y;
        ImGui::BeginChild("folders", ImVec2(0, -buttons), true);
        // A click is only noted here: List clears `children`, which the loop below is still
        // walking.
        std::filesystem::path next;
        if (g_dialog.folder != g_dialog.folder.root_path() && ImGui::Selectable("..")) {
            next = g_dialog.folder.parent_path();
        }
        for (const std::string& child : g_dialog.children) {
            if (ImGui::Selectable(child.c_str())) {
                next = g_dialog.folder / child;
            }
        }
        if (!g_dialog.error.empty()) {
            ImGui::TextColored(ImVec4(1, 0.4f, 0.4f, 1), "%s", g_dialog.error.c_str());
        }
        ImGui::EndChild();
        if (!next.empty()) {
            List(next);
        }
        bool close = false;
        if (ImGui::Button("Choose")) {
            const std::vector<std::string> paths{g_dialog.folder.string()};
            FolderCallback(g_dialog.key.c_str(), &paths);
            close = true;
        }
        ImGui::SameLine();
        if (ImGui::Button("Cancel")) {
            // An empty list stands for no choice: FolderCallback drops it and the setting keeps
            // its value.
            const std::vector<std::string> none;
            FolderCallback(g_dialog.key.c_str(), &none);
            close = true;
        }
        if (close) {
            g_dialog.open = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    } else {
        // Dear ImGui no longer has the popup open, so the flag follows it.
        g_dialog.open = false;
    }
    PopFont();
}

} // namespace Launcher
