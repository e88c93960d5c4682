/*
 * Builds the guest side of the draw benchmark: PM4 command streams for several draw patterns, over
 * shaders, textures, constants and indices placed once in the guest heap. The constructor fills a
 * shadow copy of the registers and emits nothing. Each scene first calls EmitState, which sends
 * that shadow state, and then writes per-draw packets that change just a few registers. Those
 * per-draw writes bypass the shadow, while program and target changes go through it, so it carries
 * over from one scene to the next.
 */
#include "guest_scenes.h"

#include <cstring>
#include <span>
#include <vector>

#include "tools/gcn/gcn_code.h"
#include "tools/gcn/guest_arrays.h"
#include "tools/gcn/sharps.h"
#include "tools/guest_heap/guest_heap.h"
#include "video_core/amdgpu/registers.h"

namespace KelBench {
namespace {

using KelTest::GuestHeap;
using Pm4Test::Pm4Builder;
using namespace Scene;

// Packets address registers relative to the start of their range, so each of these bases is
// subtracted from a RegIndex result before it goes into a packet.
constexpr u32 ContextBase = 0xA000;
constexpr u32 ShBase = 0x2C00;
constexpr u32 UconfigBase = 0xC000;
// The linear tile mode of display buffers.
constexpr u32 LinearAligned = 8;

// Gives the dword index of a field by its byte distance from the start of the register array: a
// field 0x40 bytes in has index 0x10. The field must lie inside the same Regs object, or the
// result is meaningless.
template <typename T>
u32 RegIndex(const AmdGpu::Regs& regs, const T& field) {
    return static_cast<u32>((reinterpret_cast<const u8*>(&field) -
                             reinterpret_cast<const u8*>(regs.reg_array.data())) /
                            4);
}

// The block has to outlive the commands that refer to it. Callers store its address shifted right
// by 8, so the address is exact only if its low 8 bits are zero.
const u8* LoadShader(const std::string& dir, const char* name, u64 hash) {
    const std::vector<u32> words =
        KelTest::Gcn::WithTrailer(KelTest::Gcn::ReadCode(dir + "/" + name + ".bin"), hash);
    u8* block = GuestHeap::Get().Block(words.size() * 4);
    std::memcpy(block, words.data(), words.size() * 4);
    return block;
}

void SetScissor(AmdGpu::ViewportScissor& scissor) {
    scissor = {};
    scissor.bottom_right_x = 0x4000;
    scissor.bottom_right_y = 0x4000;
}

// Keeps bits 8 to 39 of the address. AlternatingPipelines writes zero to the register after it, so
// the code has to lie below 2^40.
u32 ProgramLo(const u8* code) {
    return static_cast<u32>(reinterpret_cast<u64>(code) >> 8);
}

} // namespace

GuestScenes::GuestScenes(const std::string& gcn_dir) : regs{std::make_unique<AmdGpu::Regs>()} {
    GuestHeap::Get().Announce();
    vs_fullscreen = LoadShader(gcn_dir, "vs_fullscreen", 0x7501);
    vs_const = LoadShader(gcn_dir, "vs_const", 0x7502);
    ps_uv = LoadShader(gcn_dir, "ps_uv", 0x9501);
    ps_colour = LoadShader(gcn_dir, "ps_colour", 0x9502);
    ps_sample = LoadShader(gcn_dir, "ps_sample", 0x9505);
    for (u8*& target : targets) {
        target = GuestHeap::Get().Block(Extent * Extent * 4);
    }
    for (u32 i = 0; i < Textures; ++i) {
        u8* texels = GuestHeap::Get().Block(Extent * Extent * 4);
        // Fills every byte of texture i with one value, 8 for texture 0 and 56 for texture 3, so
        // neighbouring textures differ in content as well as in address.
        std::memset(texels, static_cast<int>(i * 16 + 8), Extent * Extent * 4);
        const AmdGpu::Image tsharp =
            KelTest::Gcn::Rgba8Tsharp(texels, Extent, Extent, LinearAligned);
        std::memcpy(tsharps[i].data(), tsharp.raw, sizeof(tsharps[i]));
    }
    constants = GuestHeap::Get().Block(ConstantBlocks * ConstantStride);
    for (u32 i = 0; i < ConstantBlocks; ++i) {
        // The periods 7 and 11 share no factor, so the contents repeat only after 77 blocks; block
        // 8 holds 1/7 and 8/11.
        const float block[4] = {static_cast<float>(i % 7) / 7.0f, static_cast<float>(i % 11) / 11.0f,
                                0.5f, 1.0f};
        std::memcpy(constants + i * ConstantStride, block, sizeof(block));
    }
    indices = GuestHeap::Get().Block(IndexedTriangles * 3 * sizeof(u16));
    for (u32 i = 0; i < IndexedTriangles * 3; ++i) {
        // Each triangle is 0, 1, 2 again, so a draw that starts at any multiple of 3 fetches the
        // same three vertices.
        reinterpret_cast<u16*>(indices)[i] = static_cast<u16>(i % 3);
    }

    AmdGpu::Regs& r = *regs;
    r.reg_array.fill(0);
    r.stage_enable.raw = AmdGpu::VgtStages::Vs;
    r.primitive_type = AmdGpu::PrimitiveType::TriangleList;
    r.ps_input_ena.persp_center_ena = 1;
    r.ps_input_addr.persp_center_ena = 1;
    r.num_interp = 1;
    r.color_control.mode = AmdGpu::OperationMode::Normal;
    r.color_control.rop3 = AmdGpu::LogicOp::Copy;
    r.color_shader_mask.raw = 0xFF;
    auto& vte = r.viewport_control;
    vte.xscale_enable = vte.xoffset_enable = vte.yscale_enable = vte.yoffset_enable = 1;
    vte.zscale_enable = vte.zoffset_enable = 1;
    auto& vp = r.viewports[0];
    // With scale and offset both half the extent, clip positions from -1 to 1 land on 0 to Extent,
    // the whole target.
    vp.xscale = vp.xoffset = vp.yscale = vp.yoffset = Extent / 2.0f;
    vp.zscale = 1.0f;
    r.clipper_control.clip_space = AmdGpu::ClipSpace::ZeroToW;
    r.screen_scissor = {0, 0, 0x4000, 0x4000};
    SetScissor(r.window_scissor);
    SetScissor(r.generic_scissor);
    for (auto& scissor : r.viewport_scissors) {
        SetScissor(scissor);
    }
    auto& cb = r.color_buffers[0];
    // Both fields hold a count less one, the pitch in units of 8 pixels and the slice in units of
    // 64: an extent of 64 would give 7 and 63.
    cb.pitch.tile_max = Extent / 8 - 1;
    cb.slice.tile_max = Extent * Extent / 64 - 1;
    cb.info.format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
    cb.attrib.tile_mode_index = LinearAligned;
    cb.base_address = static_cast<u32>(reinterpret_cast<u64>(targets[0]) >> 8);
    r.color_target_mask.raw = 0xF;
    r.color_export_format.raw = 9;
    r.index_buffer_type.index_type = AmdGpu::IndexType::Index16;
    // Unlike the program and target addresses, the index address is not shifted; it is split into
    // its low and high 32 bits.
    const u64 index_base = reinterpret_cast<u64>(indices);
    r.index_base_address.base_addr_lo = static_cast<u32>(index_base);
    r.index_base_address.base_addr_hi = static_cast<u32>(index_base >> 32);
}

GuestScenes::~GuestScenes() = default;

// Sends the whole program block from the shadow, user data included, so whatever the shadow holds
// there replaces values set by earlier per-draw packets.
void GuestScenes::EmitProgram(Pm4Builder& b, bool vertex) {
    const AmdGpu::ShaderProgram& program = vertex ? regs->vs_program : regs->ps_program;
    const u32 index = RegIndex(*regs, program);
    std::vector<u32> payload{index - ShBase};
    const u32* words = regs->reg_array.data() + index;
    payload.insert(payload.end(), words, words + sizeof(AmdGpu::ShaderProgram) / 4);
    b.Packet(AmdGpu::PM4ItOpcode::SetShReg, payload);
}

// The context range goes out in one packet; the programs and the primitive type lie outside it and
// need their own. EmitTarget comes last because MixedFrame leaves its final target in the shadow,
// and the context packet would otherwise carry that into the next scene.
void GuestScenes::EmitState(Pm4Builder& b, const u8* vs, u32 vs_user_regs, const u8* ps,
                            u32 ps_user_regs) {
    AmdGpu::Regs& r = *regs;
    r.vs_program.address = reinterpret_cast<u64>(vs) >> 8;
    r.vs_program.settings.num_user_regs = vs_user_regs;
    r.ps_program.address = reinterpret_cast<u64>(ps) >> 8;
    r.ps_program.settings.num_user_regs = ps_user_regs;
    b.SetContextReg(0, std::span<const u32>{r.reg_array.data() + ContextBase, 0x400});
    EmitProgram(b, false);
    EmitProgram(b, true);
    b.SetUconfigReg(RegIndex(r, r.primitive_type) - UconfigBase,
                    {static_cast<u32>(r.primitive_type)});
    EmitTarget(b, 0);
}

// The target is set up as the guest sets one up: its 14 registers in one packet, then a NOP that
// carries the target's extent.
void GuestScenes::EmitTarget(Pm4Builder& b, u32 target) {
    AmdGpu::ColorBuffer& cb = regs->color_buffers[0];
    cb.base_address = static_cast<u32>(reinterpret_cast<u64>(targets[target]) >> 8);
    b.SetContextReg(RegIndex(*regs, cb) - ContextBase,
                    std::span<const u32>(reinterpret_cast<const u32*>(&cb), 14));
    b.Nop({Extent | Extent << 16});
}

// Blocks are reused in turn once the draw number reaches ConstantBlocks. The 16 passed below
// matches the four floats the constructor wrote to each block.
std::array<u32, 4> GuestScenes::ConstantSharp(u32 draw) const {
    const u64 base = reinterpret_cast<u64>(constants) + (draw % ConstantBlocks) * ConstantStride;
    const AmdGpu::Buffer sharp = KelTest::Gcn::PlainVsharp(
        base, 0, 16, AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Float);
    std::array<u32, 4> words{};
    std::memcpy(words.data(), &sharp, sizeof(words));
    return words;
}

void GuestScenes::IdenticalDraws(Pm4Builder& b, u32 draws) {
    EmitState(b, vs_fullscreen, 0, ps_uv, 0);
    for (u32 i = 0; i < draws; ++i) {
        b.DrawIndexAuto(3);
    }
}

void GuestScenes::ConstantPerDraw(Pm4Builder& b, u32 draws) {
    // Four user registers hold the four words of the buffer descriptor that each draw replaces.
    EmitState(b, vs_const, 4, ps_colour, 0);
    const u32 user_data = RegIndex(*regs, regs->vs_program.user_data) - ShBase;
    for (u32 i = 0; i < draws; ++i) {
        const std::array<u32, 4> sharp = ConstantSharp(i);
        b.SetShReg(user_data, {sharp[0], sharp[1], sharp[2], sharp[3]});
        b.DrawIndexAuto(3);
    }
}

void GuestScenes::TexturePerDraw(Pm4Builder& b, u32 draws) {
    // The S# after the T# stays zero: point sampling.
    regs->ps_program.user_data = {};
    // Twelve user registers are the 8 words of the T# followed by the 4 of the S#. The loop
    // rewrites the first 8, so the sampler words sent here stay in force for each draw.
    EmitState(b, vs_fullscreen, 0, ps_sample, 12);
    const u32 user_data = RegIndex(*regs, regs->ps_program.user_data) - ShBase;
    for (u32 i = 0; i < draws; ++i) {
        const std::array<u32, 8>& t = tsharps[i % Textures];
        b.SetShReg(user_data, {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]});
        b.DrawIndexAuto(3);
    }
}

void GuestScenes::AlternatingPipelines(Pm4Builder& b, u32 draws) {
    EmitState(b, vs_fullscreen, 0, ps_uv, 0);
    const u32 program = RegIndex(*regs, regs->ps_program) - ShBase;
    for (u32 i = 0; i < draws; ++i) {
        // Even draws use ps_uv and odd ones ps_colour. Just the two address registers change, so
        // both shaders run with the settings EmitState sent, which suits them as neither takes
        // user registers.
        b.SetShReg(program, {ProgramLo(i % 2 ? ps_colour : ps_uv), 0});
        b.DrawIndexAuto(3);
    }
}

// Emits one full-screen draw and then draws_per_pass indexed draws for each target, 1 + Targets *
// draws_per_pass in all. The pixel shader stays the same throughout; the vertex shader is switched
// once, after the first draw.
void GuestScenes::MixedFrame(Pm4Builder& b, u32 draws_per_pass) {
    EmitState(b, vs_fullscreen, 0, ps_colour, 0);
    b.DrawIndexAuto(3);
    regs->vs_program.address = reinterpret_cast<u64>(vs_const) >> 8;
    regs->vs_program.settings.num_user_regs = 4;
    EmitProgram(b, true);
    const u32 user_data = RegIndex(*regs, regs->vs_program.user_data) - ShBase;
    u32 draw = 0;
    for (u32 target = 0; target < Targets; ++target) {
        // EmitState has already bound target 0, and binding it again would add a switch that the
        // scene does not mean to have.
        if (target != 0) {
            EmitTarget(b, target);
        }
        // The draw number runs on across targets, so a new pass continues through the constant
        // blocks and triangles instead of starting over.
        for (u32 i = 0; i < draws_per_pass; ++i, ++draw) {
            const std::array<u32, 4> sharp = ConstantSharp(draw);
            b.SetShReg(user_data, {sharp[0], sharp[1], sharp[2], sharp[3]});
            // Each draw takes one triangle of three indices, wrapping at the end of the buffer:
            // draw IndexedTriangles + 2 starts at index 6, and no draw reads past the last index.
            b.DrawIndexOffset2(IndexedTriangles * 3, (draw % IndexedTriangles) * 3, 3);
        }
    }
}

} // namespace KelBench
