// The sizes both sides of the draw benchmark draw with, so that the guest's scenes and the native
// renderer's stay the same scenes.
#pragma once

#include "common/types.h"

namespace KelBench::Scene {

// Width and height of every target and texture (RGBA8).
constexpr u32 Extent = 64;
// Per-draw constant blocks a round cycles through.
constexpr u32 ConstantBlocks = 4096;
constexpr u32 Textures = 16;
// Colour targets of the mixed frame, one pass each.
constexpr u32 Targets = 4;
// Full-screen triangles in the index buffer the indexed draws read.
constexpr u32 IndexedTriangles = 64;

} // namespace KelBench::Scene
