#pragma once

// A device rasterizer behind the real command processor set up to draw: a full-screen triangle
// from llc-built shaders into 64 x 64 linear colour targets in guest memory, whose pixels the
// texture cache writes back to guest memory for the checks.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "rasterizer_fixture.h"
#include "tools/gcn/sharps.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan::Test {

using AmdGpu::PrimitiveType;
using Pm4Test::Pm4Builder;

constexpr u32 Size = 64;
constexpr u32 ContextBase = 0xA000;
constexpr u32 ShBase = 0x2C00;
constexpr u32 UconfigBase = 0xC000;
constexpr u32 IrqNone = 0, Data32 = 1;
// The linear tile mode of display buffers.
constexpr u32 LinearAligned = 8;

using KelTest::Gcn::Float4Vsharp;
using KelTest::Gcn::Rgba8Tsharp;

template <typename T>
u32 RegIndex(const AmdGpu::Regs& regs, const T& field) {
    return static_cast<u32>((reinterpret_cast<const u8*>(&field) -
                             reinterpret_cast<const u8*>(regs.reg_array.data())) /
                            4);
}

class RasterizerDrawTest : public RasterizerTest {
protected:
    void SetUp() override {
        // The binding memos are on in the product.
        Common::Perf::GetTuning().tex_memo = true;
        Common::Perf::GetTuning().rt_memo = true;
        RasterizerTest::SetUp();
        vs = LoadShader("vs_fullscreen", 0x7501);
        ps_uv = LoadShader("ps_uv", 0x9501);
        regs->reg_array.fill(0);
        SetProgram(regs->vs_program, vs);
        SetProgram(regs->ps_program, ps_uv);
        regs->stage_enable.raw = AmdGpu::VgtStages::Vs;
        regs->primitive_type = PrimitiveType::TriangleList;
        regs->ps_input_ena.persp_center_ena = 1;
        regs->ps_input_addr.persp_center_ena = 1;
        regs->num_interp = 1;
        regs->color_control.mode = AmdGpu::OperationMode::Normal;
        regs->color_control.rop3 = AmdGpu::LogicOp::Copy;
        regs->color_shader_mask.raw = 0xFF;
        // Viewport 0 maps clip space onto the 64 x 64 target; every scissor is open.
        auto& vte = regs->viewport_control;
        vte.xscale_enable = vte.xoffset_enable = vte.yscale_enable = vte.yoffset_enable = 1;
        vte.zscale_enable = vte.zoffset_enable = 1;
        auto& vp = regs->viewports[0];
        vp.xscale = Size / 2.0f;
        vp.xoffset = Size / 2.0f;
        vp.yscale = Size / 2.0f;
        vp.yoffset = Size / 2.0f;
        vp.zscale = 1.0f;
        vp.zoffset = 0.0f;
        regs->clipper_control.clip_space = AmdGpu::ClipSpace::ZeroToW;
        regs->screen_scissor = {0, 0, 0x4000, 0x4000};
        SetScissor(regs->window_scissor, 0, 0, 0x4000, 0x4000);
        SetScissor(regs->generic_scissor, 0, 0, 0x4000, 0x4000);
        for (auto& scissor : regs->viewport_scissors) {
            SetScissor(scissor, 0, 0, 0x4000, 0x4000);
        }
        targets[0] = AddTarget(0);
    }

    static void SetScissor(AmdGpu::ViewportScissor& scissor, u32 x0, u32 y0, u32 x1, u32 y1) {
        scissor = {};
        scissor.top_left_x = x0;
        scissor.top_left_y = y0;
        scissor.bottom_right_x = x1;
        scissor.bottom_right_y = y1;
    }

    void SetProgram(AmdGpu::ShaderProgram& program, const u8* code) {
        program.address = reinterpret_cast<u64>(code) >> 8;
    }

    // A 64 x 64 RGBA8 linear colour target in guest memory, written as 32-bit floats.
    u32* AddTarget(u32 slot) {
        u32* pixels = reinterpret_cast<u32*>(GuestHeap::Get().Block(Size * Size * 4));
        auto& cb = regs->color_buffers[slot];
        cb.base_address = static_cast<u32>(reinterpret_cast<u64>(pixels) >> 8);
        cb.pitch.tile_max = Size / 8 - 1;
        cb.slice.tile_max = Size * Size / 64 - 1;
        cb.info.format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
        cb.info.number_type = 0;
        cb.attrib.tile_mode_index = LinearAligned;
        regs->color_target_mask.raw |= 0xFu << (4 * slot);
        regs->color_export_format.raw |= u32{9} << (4 * slot);
        return pixels;
    }

    // Every register the draw reads, as the guest's packets set them.
    void EmitState(Pm4Builder& b) {
        const AmdGpu::Regs& r = *regs;
        const std::span<const u32> context{r.reg_array.data() + ContextBase, 0x400};
        b.SetContextReg(0, context);
        for (const AmdGpu::ShaderProgram* program :
             {&r.ps_program, &r.vs_program, &r.hs_program, &r.ls_program}) {
            if (program != &r.ps_program && program != &r.vs_program && program->address == 0) {
                continue;
            }
            const u32 index = RegIndex(r, *program);
            std::vector<u32> payload{index - ShBase};
            const u32* words = r.reg_array.data() + index;
            payload.insert(payload.end(), words, words + sizeof(AmdGpu::ShaderProgram) / 4);
            b.Packet(AmdGpu::PM4ItOpcode::SetShReg, payload);
        }
        b.SetUconfigReg(RegIndex(r, r.primitive_type) - UconfigBase,
                        {static_cast<u32>(r.primitive_type)});
    }

    // The pixel program's registers alone, as a guest sets them between draws: no context
    // register changes.
    void EmitPixelProgram(Pm4Builder& b, const u8* code) {
        SetProgram(regs->ps_program, code);
        const u32 index = RegIndex(*regs, regs->ps_program);
        std::vector<u32> payload{index - ShBase};
        const u32* words = regs->reg_array.data() + index;
        payload.insert(payload.end(), words, words + sizeof(AmdGpu::ShaderProgram) / 4);
        b.Packet(AmdGpu::PM4ItOpcode::SetShReg, payload);
    }

    // Colour buffers 0 and 1 as the guest sets them up: each one's registers in one packet, then
    // a NOP with its extent, which is what lets the draw path remember the targets.
    void EmitBothTargets(Pm4Builder& b) {
        for (const AmdGpu::ColorBuffer* cb : {&regs->color_buffers[0], &regs->color_buffers[1]}) {
            b.SetContextReg(RegIndex(*regs, *cb) - ContextBase,
                            std::span<const u32>(reinterpret_cast<const u32*>(cb), 14));
            b.Nop({Size | Size << 16});
        }
    }

    // One draw as the guest makes it: every register, then colour buffer 0's registers in one
    // packet followed by a NOP with its extent, which is what lets the draw path remember the
    // target. `instances` other than 1 are set for the draw and then set back.
    void EmitDrawIntoTarget0(Pm4Builder& b, u32 vertices = 3, u32 instances = 1) {
        EmitState(b);
        const AmdGpu::ColorBuffer& cb = regs->color_buffers[0];
        b.SetContextReg(RegIndex(*regs, cb) - ContextBase,
                        std::span<const u32>(reinterpret_cast<const u32*>(&cb), 14));
        b.Nop({Size | Size << 16});
        if (instances != 1) {
            b.Packet(AmdGpu::PM4ItOpcode::NumInstances, {instances});
        }
        b.DrawIndexAuto(vertices);
        if (instances != 1) {
            b.Packet(AmdGpu::PM4ItOpcode::NumInstances, {1});
        }
    }

    // Submits the packets, waits until they have run, and has the texture cache write every
    // image over the targets back to guest memory.
    void RunAndWriteBack(Pm4Builder& b) {
        Submit(b);
        ASSERT_TRUE(EndFrameAndWait());
        cp->SendCommand<true>([this] {
            VideoCore::TextureCache& cache = raster->GetTextureCache();
            for (u32* target : targets) {
                if (target == nullptr) {
                    continue;
                }
                for (const VideoCore::ImageId id : cache.ImagesAt(reinterpret_cast<u64>(target))) {
                    cache.DownloadImageMemory(id, true);
                }
            }
        });
    }

    // One triangle over a fresh target 0 whose pixel shader `ps` samples `tsharp` from its first
    // user-data registers; returns the target's pixels as the guest reads them afterwards.
    std::vector<u32> DrawSampling(const u8* ps, const AmdGpu::Image& tsharp) {
        targets[0] = AddTarget(0);
        SetProgram(regs->ps_program, ps);
        regs->ps_program.settings.num_user_regs = 12;
        regs->ps_program.user_data = {};
        std::memcpy(regs->ps_program.user_data.data(), tsharp.raw, sizeof(tsharp.raw));
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(3);
        RunAndWriteBack(b);
        std::vector<u32> pixels(Size * Size);
        for (u32 i = 0; i < Size * Size; ++i) {
            pixels[i] = LoadGuest<u32>(&targets[0][i]);
        }
        return pixels;
    }

    // Target 0 blended by addition: every draw's output adds to what is there, so each draw of
    // a sequence shows in the pixels.
    void BlendByAddition() {
        AmdGpu::BlendControl& blend = regs->blend_control[0];
        blend.enable = 1;
        blend.color_src_factor = blend.color_dst_factor = AmdGpu::BlendFactor::One;
        blend.alpha_src_factor = blend.alpha_dst_factor = AmdGpu::BlendFactor::One;
        blend.color_func = blend.alpha_func = AmdGpu::BlendFunc::Add;
    }

    // The V# of a fresh block of 64 32-bit floats `stride` bytes apart whose first is `value`
    // (what "ps_buffer_const" reads), as four user-data words.
    static std::array<u32, 4> ConstantBlock(float value, u32 stride) {
        auto* block = reinterpret_cast<float*>(GuestHeap::Get().Block(256));
        *block = value;
        const AmdGpu::Buffer sharp =
            KelTest::Gcn::PlainVsharp(reinterpret_cast<u64>(block), stride, 64,
                                      AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Float);
        std::array<u32, 4> words;
        std::memcpy(words.data(), &sharp, sizeof(words));
        return words;
    }

    // A typed V# of the Size x Size 32-bit elements at `at`, as a texel buffer.
    static std::array<u32, 4> TexelWords(const void* at) {
        std::array<u32, 4> words = BufferWords(at, Size * Size);
        AmdGpu::Buffer sharp{};
        std::memcpy(&sharp, words.data(), sizeof(sharp));
        sharp.stride = 4;
        std::memcpy(words.data(), &sharp, sizeof(sharp));
        return words;
    }

    // A dispatch of the "cs_read_texel" kernel: Size groups of Size threads copy the elements of
    // `input` to the raw buffer at `output`.
    static void DispatchReader(Pm4Builder& b, const u8* reader, const std::array<u32, 4>& input,
                               u32* output) {
        constexpr u32 NumThreadX = 0x207, PgmLo = 0x20C, PgmRsrc1 = 0x212, UserData = 0x240;
        const u64 pgm = reinterpret_cast<u64>(reader) >> 8;
        const auto out = BufferWords(output, Size * Size * 4);
        b.SetShReg(NumThreadX, {Size, 1, 1})
            .SetShReg(PgmLo, {static_cast<u32>(pgm), static_cast<u32>(pgm >> 32)})
            .SetShReg(PgmRsrc1, {0x2f0040, (8u << 1) | (1u << 7)});
        std::vector<u32> payload{UserData};
        payload.insert(payload.end(), input.begin(), input.end());
        payload.insert(payload.end(), out.begin(), out.end());
        b.Packet(AmdGpu::PM4ItOpcode::SetShReg, payload);
        b.DispatchDirect(Size, 1, 1, 1);
    }

    // Ends the packets with an end-of-pipe fence, submits them and waits until the fence is in
    // guest memory: everything before it has then run.
    bool RunToFence(Pm4Builder& b) {
        constexpr u32 IrqConfirm = 2;
        u32* fence = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
        b.EventWriteEop(fence, IrqConfirm, Data32, 0xF00D);
        Submit(b);
        return WaitUntil([&] { return LoadGuest<u32>(fence) == 0xF00D; });
    }

    static u32 Pack(const std::array<float, 4>& c) {
        u32 value = 0;
        for (u32 i = 0; i < 4; ++i) {
            value |= static_cast<u32>(std::lround(std::clamp(c[i], 0.0f, 1.0f) * 255.0f)) << (8 * i);
        }
        return value;
    }

    // Each pixel against the expected colour at its centre's (u, v); `inside` false means the
    // pixel must keep its initial zero. Components may differ by one step of rounding.
    static void ExpectPixels(const u32* pixels,
                             const std::function<bool(u32, u32)>& inside,
                             const std::function<std::array<float, 4>(float, float)>& colour) {
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                const u32 got = LoadGuest<u32>(&pixels[y * Size + x]);
                if (!inside(x, y)) {
                    ASSERT_EQ(got, 0u) << "pixel " << x << "," << y;
                    continue;
                }
                const u32 want =
                    Pack(colour((x + 0.5f) / Size, (y + 0.5f) / Size));
                for (u32 c = 0; c < 4; ++c) {
                    const int g = static_cast<int>((got >> (8 * c)) & 0xFF);
                    const int w = static_cast<int>((want >> (8 * c)) & 0xFF);
                    ASSERT_LE(std::abs(g - w), 1)
                        << "pixel " << x << "," << y << " component " << c;
                }
            }
        }
    }

    static std::array<float, 4> Uv(float u, float v) {
        return {u, v, 0.25f, 1.0f};
    }

    u8* vs{};
    u8* ps_uv{};
    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    std::array<u32*, 2> targets{};
};

} // namespace Vulkan::Test
