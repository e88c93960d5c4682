// The common dialog, the message dialog (a host message box) and the save-data dialog (drawn by the
// GPU library's overlay, answered as cancelled when there is none).
#pragma once

#include <cstdint>

// Map an import identity to the host function that serves it, or 0; dialog_resolve asks
// save_dialog_resolve first.
std::uint64_t dialog_resolve(const char* identity);
std::uint64_t save_dialog_resolve(const char* identity);

// 1 once the game has initialised the common dialog.
int runtime_common_dialog_initialized();

// 1 while a save-data dialog runs: the game then sees no pad input.
int save_dialog_blocking();
