#pragma once

// The FSR 3 hooks at the game's resolve: the game's passes are known by the hash of their pixel
// shader, and the scene the hooks capture from them.

#include <array>

#include "common/slot_vector.h"
#include "common/types.h"
#include "gpu/fsr_glue.h"

namespace AmdGpu {
struct Regs;
}

namespace Vulkan {

// Pixel-shader hashes of the game's passes.
namespace FsrPass {
// Its first texture is the scene colour; the depth target is the scene depth.
constexpr u64 SceneCapture = 0xabc3c768;
// Reads the jitter phase from its first buffer.
constexpr u64 PhaseProbe = 0x961c93ba;
// The FSR dispatch is recorded before it.
constexpr u64 Dispatch = 0x947b9a11;
// The game's resolve of the captured scene into its target.
constexpr u64 ResolveScene = 0xbb06bcb3;
// The game's resolve whose first texture is the motion vectors.
constexpr u64 ResolveMotion = 0xa6d23116;
// No hook; only kept off the fast draw path.
constexpr u64 Quiet = 0x529286b5;
} // namespace FsrPass

// What the hooks captured of the current frame; touched only by the command-processor thread.
struct FsrScene {
    Common::SlotId color{};
    Common::SlotId depth{};
    u32 color_generation{};
    u32 depth_generation{};
    int phase{-1};
    int frames{};
    Common::SlotId motion{};
    u32 motion_generation{};
    bool dispatched{};
    u64 scene_address{};
    u64 output_address{};
    bool upscale_pending{};
    kel::fsr::Frame last{};
};
inline FsrScene g_fsr_scene;

// Whether a pixel-shader program is one of the game's FSR passes, by its code address.
struct FsrProgram {
    u64 address;
    u32 settings;
    bool fsr;
};
inline std::array<FsrProgram, 4096> g_fsr_programs{};

// Whether the bound pixel shader is one of the passes above; a program without a binary-info
// trailer is none of them.
bool FsrFullPath(const AmdGpu::Regs& regs);

} // namespace Vulkan
