// Changes to the game's own executable made in memory before it runs. Every patch first proves that the
// code it targets is the code it was made for, and writes through the page protections.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel::native {

// A code range (offset from the guest base) and the FNV-1a 64-bit digest it must have.
struct Region {
    std::uint64_t at;
    std::uint64_t size;
    std::uint64_t hash;
};

std::uint64_t CodeHash(const void* bytes, std::size_t size);
// Writes bytes at guest base + offset, lifting write protection page by page; false when any page is
// unmapped or its protection cannot be changed.
bool WriteCode(std::uint64_t base, std::uint64_t offset, const void* bytes, std::size_t size);
// True when every region lies inside the image and has its digest.
bool RegionsMatch(std::uint64_t base, std::uint64_t image_size, const Region* regions, std::size_t count);
// Writes "mov rax, target; jmp rax" (12 bytes) at the offset.
bool WriteJumpThunk(std::uint64_t base, std::uint64_t offset, const void* target);
// Writes a 5-byte relative call at `site` to `target` (offsets from the base).
bool WriteRelativeCall(std::uint64_t base, std::uint64_t site, std::uint64_t target);

// The code ranges the patches depend on, with the digests the patched executable must have there.
struct Digests {
    Region resolution[4];
    Region fov[6];
    Region mouse_look[3];
    // Of the first 24 bytes of the graffiti patch's script functions and pad button tests.
    std::uint64_t graffiti_entries[2];
    std::uint64_t graffiti_queries[2];
};
// Those of the version 1.07 executable: data of that executable.
extern const Digests kGameDigests;

// Each answers a negative value for a refusal, 0 when it did nothing and a positive count otherwise.
int InstallUltrawide(std::uint64_t base, std::uint64_t image_size, const Digests& digests);
int InstallMouseLook(std::uint64_t base, std::uint64_t image_size, const Digests& digests);
int InstallGraffiti(std::uint64_t base, std::uint64_t image_size, const Digests& digests);
int InstallPerfMode(std::uint64_t base, std::uint64_t image_size);
int InstallSmaaTimer(std::uint64_t base, std::uint64_t image_size);
// All patches in their fixed order over an executable with `digests`, stopping at the first
// refusal: its negative value, otherwise the sum of the patches' counts.
int InstallAll(std::uint64_t base, std::uint64_t image_size, const Digests& digests);

// Hooks the patched code calls, here so that they can be checked on their own.
void SafeArea(float ratio);
float ScaledTan(float x);
void Integrate(void* camera, void* settings, void* mode, void* target, float* angles, void* rates, float x,
               float y, std::uint64_t stack_x, std::uint64_t stack_y);
float MouseLookScale();
float FovScale();
float HudAspect();

} // namespace kel::native

// All game patches in their fixed order over the version 1.07 executable; a negative value when one
// refused (the start then fails).
int native_install_hooks(std::uint64_t base, std::uint64_t image_size);
