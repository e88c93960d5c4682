#pragma once

#include <array>
#include <cstdint>

#include "common/types.h"
#include "video_core/amdgpu/native_pass_entries.h"

namespace kel::native_passes {

// Offsets of the patched functions from the game's image base.
inline constexpr u64 DrawIndexOffset = 0x623C60;
inline constexpr u64 ScreenScissorOffset = 0x626890;
inline constexpr u64 GenericScissorOffset = 0x6269D0;

// The game's own first bytes at each site; a site holding anything else is left alone.
inline constexpr size_t PrologueSize = 14;
inline constexpr std::array<u8, PrologueSize> DrawIndexPrologue{
    0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x54, 0x53, 0x48, 0x89, 0xFB};
inline constexpr std::array<u8, PrologueSize> SetterPrologue{
    0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x53, 0x50};

// Installs the native render-pass hooks into the game's code when the setting native_passes asks
// for them: 0 with the setting off, 1 when DrawIndex was patched, -1 when it was refused.
int Install(u64 image_base);
// The patching step of Install, whatever the setting.
int PatchSites(u64 image_base);

// Where each patched function's relocated prologue lives; null while unpatched.
extern void* original;
extern void* screen_scissor_original;
extern void* generic_scissor_original;

} // namespace kel::native_passes
