#pragma once

#include <string_view>

#include "common/types.h"

// Host-facing layers the library does not have: notifications go to standard error, the overlay
// layers do nothing.

namespace brinNotifications {

struct NotificationOptions {
    int position = 0;
    float duration = 0.0f;
    const char* icon = nullptr;
};

void QueueNotification(std::string_view message, const NotificationOptions& options = {});

} // namespace brinNotifications

namespace ImGui {

class Layer {
public:
    virtual ~Layer() = default;
    virtual void Draw() = 0;

    static void AddLayer(Layer* layer);
    static void RemoveLayer(Layer* layer);
};

namespace Friends {
void Register();
void Unregister();
} // namespace Friends

namespace BrinNetNotify {
void Register();
void Unregister();
} // namespace BrinNetNotify

namespace InvitationPrompt {
void Register();
void Unregister();
} // namespace InvitationPrompt

} // namespace ImGui

namespace Core::Devtools {

class Layer final : public ImGui::Layer {
public:
    void Draw() override;
    static bool ShouldKeepDrawing();
    static void DrawNullGpuNotice();
};

} // namespace Core::Devtools

namespace MemoryPatcher {
// Load address of the game's executable, set by the library's entry point.
extern u64 g_eboot_address;
} // namespace MemoryPatcher

namespace Libraries::Kernel {
extern void* g_curthread;
} // namespace Libraries::Kernel
