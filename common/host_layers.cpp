/*
 * Gives callers of the notification and overlay interfaces something to link against, so their
 * calls complete without an overlay.
 */
#include <cstdio>

#include "common/host_layers.h"

namespace brinNotifications {

void QueueNotification(std::string_view message, const NotificationOptions&) {
    // A string_view need not end in NUL, so its length is passed as the precision. The options are
    // ignored.
    std::fprintf(stderr, "GPU: %.*s\n", static_cast<int>(message.size()), message.data());
}

} // namespace brinNotifications

namespace ImGui {

// The pointer is not kept, so registering a layer neither extends its use nor requires removal.
void Layer::AddLayer(Layer*) {}
void Layer::RemoveLayer(Layer*) {}

void Friends::Register() {}
void Friends::Unregister() {}
void BrinNetNotify::Register() {}
void BrinNetNotify::Unregister() {}
void InvitationPrompt::Register() {}
void InvitationPrompt::Unregister() {}

} // namespace ImGui

namespace Core::Devtools {

void Layer::Draw() {}

bool Layer::ShouldKeepDrawing() {
    return false;
}

void Layer::DrawNullGpuNotice() {
    std::fputs("Unexpected null GPU request\n", stderr);
}

} // namespace Core::Devtools

namespace MemoryPatcher {
u64 g_eboot_address = 0;
} // namespace MemoryPatcher

namespace Libraries::Kernel {
void* g_curthread = nullptr;
} // namespace Libraries::Kernel
