// Render targets whose guest memory is tiled and already holds data: the draw must see that data
// where the layout puts it. Guest memory is written and read through the CPU tiling reference,
// from a surface described apart from the target's own registers.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "rasterizer_draw_fixture.h"
#include "tools/tiling/tiling_reference.h"

namespace Vulkan::Test {
namespace {

using AmdGpu::TileMode;

// Where the test pattern holds the far value. Irregular across columns and rows, so that no
// swap of micro-tile columns, rows or split slices keeps it.
bool Far(u32 x, u32 y) {
    return (x * 5 + y * 3) % 7 < 3;
}

// A depth target of each kind holds the pattern: far (1.0 or all ones) or 0. The triangle lies
// at depth 0 and passes `Less` exactly where the target holds far. A register pitch and height
// smaller than one macro tile cannot hold the macro layout: such a target is micro tiled, within
// the bytes its registers give. A target padded to whole macro tiles, as the guest's own
// allocator pads one, keeps the macro layout; its extent comes from the hint.
TEST_F(RasterizerDrawTest, DepthTestReadsTheTiledGuestDepth) {
    struct Case {
        const char* name;
        TileMode mode;
        AmdGpu::ZFormat format;
        u32 pitch;
        u32 height;
        // The layout the guest bytes are in, described as a surface of its own.
        TileMode layout;
    };
    using enum TileMode;
    using AmdGpu::ZFormat;
    const Case cases[] = {
        {"2D thin 64, Z32, one micro-tiled 64x64", Depth2DThin64, ZFormat::Z32Float, Size, Size,
         Depth1DThin},
        {"2D thin 64, Z16, one micro-tiled 64x64", Depth2DThin64, ZFormat::Z16, Size, Size,
         Depth1DThin},
        {"2D thin 256, Z32, one micro-tiled 64x64", Depth2DThin256, ZFormat::Z32Float, Size, Size,
         Depth1DThin},
        {"2D thin 1K, Z16, one micro-tiled 64x64", Depth2DThin1K, ZFormat::Z16, Size, Size,
         Depth1DThin},
        {"1D thin, Z32", Depth1DThin, ZFormat::Z32Float, Size, Size, Depth1DThin},
        {"2D thin 64, Z32, padded to a macro tile", Depth2DThin64, ZFormat::Z32Float, 256, 128,
         Depth2DThin64},
        {"2D thin 64, Z16, padded to a macro tile", Depth2DThin64, ZFormat::Z16, 256, 128,
         Depth2DThin64},
        {"2D thin 256, Z32, padded to a macro tile", Depth2DThin256, ZFormat::Z32Float, 128, 64,
         Depth2DThin256},
    };
    auto& db = regs->depth_buffer;
    regs->depth_control.depth_enable = 1;
    regs->depth_control.depth_write_enable = 1;
    regs->depth_control.depth_func = AmdGpu::CompareFunc::Less;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u32 bits = c.format == ZFormat::Z32Float ? 32 : 16;
        const VideoCore::ImageInfo layout =
            TilingReference::Surface(c.layout, bits, c.pitch, c.height, 1, 1);
        ASSERT_EQ(layout.guest_size, c.pitch * c.height * bits / 8);
        targets[0] = AddTarget(0);
        u8* const depth = GuestHeap::Get().Block(layout.guest_size);
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                u8* const at = depth + TilingReference::ElementOffset(layout, 0, x, y, 0);
                if (bits == 32) {
                    const float value = Far(x, y) ? 1.0f : 0.0f;
                    std::memcpy(at, &value, sizeof(value));
                } else {
                    const u16 value = Far(x, y) ? 0xFFFF : 0;
                    std::memcpy(at, &value, sizeof(value));
                }
            }
        }
        db = {};
        db.z_info.format = c.format;
        db.z_info.tile_mode_index = static_cast<u32>(c.mode);
        db.z_read_base = static_cast<u32>(reinterpret_cast<u64>(depth) >> 8);
        db.z_write_base = db.z_read_base;
        db.depth_size.pitch_tile_max = c.pitch / 8 - 1;
        db.depth_size.height_tile_max = c.height / 8 - 1;
        db.depth_slice.tile_max = c.pitch * c.height / 64 - 1;
        Pm4Builder b;
        EmitState(b);
        // The depth registers, then the extent twelve words behind them, as the guest sets them.
        b.SetContextReg(RegIndex(*regs, db) - ContextBase,
                        std::span<const u32>(reinterpret_cast<const u32*>(&db), 8));
        b.Packet(AmdGpu::PM4ItOpcode::Nop, std::vector<u32>(11, 0));
        b.Nop({Size | Size << 16});
        b.DrawIndexAuto(3);
        RunAndWriteBack(b);
        ExpectPixels(targets[0], Far, Uv);
    }
}

// A tiled colour target whose guest memory holds a pattern, drawn over a scissored part only:
// after write-back the rest of the target holds the pattern again, in the same layout, so the
// upload and the write-back both place every texel where the guest has it. The narrow targets
// are micro tiled within their registers' bytes; the padded one keeps its macro layout.
TEST_F(RasterizerDrawTest, TiledColourTargetKeepsItsGuestTexelsAroundADraw) {
    struct Case {
        const char* name;
        TileMode mode;
        u32 pitch;
        u32 height;
        TileMode layout;
    };
    using enum TileMode;
    const Case cases[] = {
        {"thin 2D, one micro-tiled 64x64", Thin2DThin, Size, Size, Thin1DThin},
        {"display 2D, one micro-tiled 64x64", Display2DThin, Size, Size, Display1DThin},
        {"thin 1D", Thin1DThin, Size, Size, Thin1DThin},
        {"thin 2D, padded to a macro tile", Thin2DThin, 128, Size, Thin2DThin},
    };
    SetScissor(regs->generic_scissor, 8, 16, 40, 48);
    const auto inside = [](u32 x, u32 y) { return x >= 8 && x < 40 && y >= 16 && y < 48; };
    const auto pattern = [](u32 x, u32 y) { return 0x80402010u ^ (x * 0x01030507u) ^ (y << 12); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VideoCore::ImageInfo layout =
            TilingReference::Surface(c.layout, 32, c.pitch, c.height, 1, 1);
        ASSERT_EQ(layout.guest_size, c.pitch * c.height * 4);
        u32* const pixels = AddTarget(0);
        u8* const bytes = reinterpret_cast<u8*>(pixels);
        // The block is the colour target's 16 KiB; a wider target takes a block of its own.
        u8* const guest = layout.guest_size <= Size * Size * 4
                              ? bytes
                              : GuestHeap::Get().Block(layout.guest_size);
        for (u32 y = 0; y < c.height; ++y) {
            for (u32 x = 0; x < c.pitch; ++x) {
                const u32 value = pattern(x, y);
                std::memcpy(guest + TilingReference::ElementOffset(layout, 0, x, y, 0), &value, 4);
            }
        }
        auto& cb = regs->color_buffers[0];
        cb.base_address = static_cast<u32>(reinterpret_cast<u64>(guest) >> 8);
        cb.attrib.tile_mode_index = static_cast<u32>(c.mode);
        cb.pitch.tile_max = c.pitch / 8 - 1;
        cb.slice.tile_max = c.pitch * c.height / 64 - 1;
        targets[0] = reinterpret_cast<u32*>(guest);
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(3);
        RunAndWriteBack(b);
        u32 wrong = 0;
        for (u32 y = 0; y < c.height; ++y) {
            for (u32 x = 0; x < c.pitch; ++x) {
                const u32 got =
                    LoadGuest<u32>(guest + TilingReference::ElementOffset(layout, 0, x, y, 0));
                bool ok = false;
                if (x < Size && inside(x, y)) {
                    const u32 want = Pack(Uv((x + 0.5f) / Size, (y + 0.5f) / Size));
                    ok = true;
                    for (u32 k = 0; k < 4; ++k) {
                        const int g = static_cast<int>((got >> (8 * k)) & 0xFF);
                        const int w = static_cast<int>((want >> (8 * k)) & 0xFF);
                        ok = ok && std::abs(g - w) <= 1;
                    }
                } else {
                    ok = got == pattern(x, y);
                }
                if (!ok && ++wrong <= 4) {
                    ADD_FAILURE() << "texel " << x << "," << y << " holds " << std::hex << got;
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

} // namespace
} // namespace Vulkan::Test
