// The draw benchmark's scenes as a game sends them to the command processor: the register state
// of a 64 x 64 RGBA8 linear target, llc-built shaders and resource descriptors in guest memory,
// and per draw the packets that change what the scene changes.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "common/types.h"
#include "scene_sizes.h"
#include "tools/pm4/pm4_builder.h"

namespace AmdGpu {
struct Regs;
}

namespace KelBench {

class GuestScenes {
public:
    // Per-draw constant blocks are packed as a game packs them into its frame's constant memory.
    static constexpr u32 ConstantStride = 64;

    // Loads the shaders from `gcn_dir` into guest memory and lays out the resources there.
    explicit GuestScenes(const std::string& gcn_dir);
    ~GuestScenes();

    void IdenticalDraws(Pm4Test::Pm4Builder& b, u32 draws);
    // A new V# in the vertex shader's user data before every draw: the shader reads the block.
    void ConstantPerDraw(Pm4Test::Pm4Builder& b, u32 draws);
    // A new T# in the pixel shader's user data before every draw: the shader samples it.
    void TexturePerDraw(Pm4Test::Pm4Builder& b, u32 draws);
    // The pixel shader's program address switches between two shaders before every draw.
    void AlternatingPipelines(Pm4Test::Pm4Builder& b, u32 draws);
    // A full-screen draw that clears the first target, then `Targets` passes, each one switching
    // colour target 0 and making `draws_per_pass` indexed draws with a new constant block each.
    void MixedFrame(Pm4Test::Pm4Builder& b, u32 draws_per_pass);
    static u32 MixedFrameDraws(u32 draws_per_pass) {
        return 1 + Scene::Targets * draws_per_pass;
    }

private:
    // Every register the draws read, as the guest's packets set them, with `vs` and `ps` as the
    // programs; then colour target 0 as `target`.
    void EmitState(Pm4Test::Pm4Builder& b, const u8* vs, u32 vs_user_regs, const u8* ps,
                   u32 ps_user_regs);
    void EmitProgram(Pm4Test::Pm4Builder& b, bool vertex);
    void EmitTarget(Pm4Test::Pm4Builder& b, u32 target);
    std::array<u32, 4> ConstantSharp(u32 draw) const;

    std::unique_ptr<AmdGpu::Regs> regs;
    const u8* vs_fullscreen;
    const u8* vs_const;
    const u8* ps_uv;
    const u8* ps_colour;
    const u8* ps_sample;
    std::array<u8*, Scene::Targets> targets{};
    std::array<std::array<u32, 8>, Scene::Textures> tsharps{};
    u8* constants;
    u8* indices;
};

} // namespace KelBench
