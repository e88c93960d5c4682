/*
 * Wraps SDL's simple message box, mapping its zero success code to true.
 */
#include "platform/message_box.h"

#include <SDL.h>

namespace Platform {

bool ShowMessageBox(const char* title, const char* text) {
    return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, title, text, nullptr) == 0;
}

} // namespace Platform
