// The binding frame of a draw through the real command processor and the device rasterizer:
// llc-built shaders whose resources the rasterizer binds, lavapipe with validation, and the
// rendered pixels compared in guest memory.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "rasterizer_draw_fixture.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace Vulkan::Test {
namespace {

constexpr u32 BuffersPerStage = 24;
constexpr u32 OffsetSlots = Shader::PushData::MaxBuffers;

// Two stages that together read 48 buffers, so that the pixel shader's last eight are numbered
// past the push block's offset slots. Buffer n holds the float 100 + n, which the shaders check:
// a buffer bound at the wrong place, or not at all, darkens the target. Buffers with an offset
// slot start one dword past an aligned address, with -1 in the dword before, so a binding that
// drops that offset is seen too.
TEST_F(RasterizerDrawTest, FortyEightBuffersAcrossTwoStagesAreAllBound) {
    SetProgram(regs->vs_program, LoadShader("vs_buffers24", 0x7524));
    SetProgram(regs->ps_program, LoadShader("ps_buffers24", 0x9524));
    constexpr u32 Stride = 64;
    u8* const data = GuestHeap::Get().Block(2 * BuffersPerStage * Stride);
    const auto describe = [&](AmdGpu::ShaderProgram& program, u32 first) {
        u8* const table = GuestHeap::Get().Block(BuffersPerStage * 16);
        for (u32 i = 0; i < BuffersPerStage; ++i) {
            const u32 number = first + i;
            u8* const slot = data + number * Stride;
            const float before = -1.0f;
            std::memcpy(slot, &before, 4);
            u8* const start = slot + (number < OffsetSlots ? 4 : 0);
            const float value = 100.0f + static_cast<float>(number);
            std::memcpy(start, &value, 4);
            const std::array<u32, 4> sharp = BufferWords(start, 16);
            std::memcpy(table + i * 16, sharp.data(), 16);
        }
        const u64 address = reinterpret_cast<u64>(table);
        program.settings.num_user_regs = 2;
        program.user_data[0] = static_cast<u32>(address);
        program.user_data[1] = static_cast<u32>(address >> 32);
    };
    describe(regs->vs_program, 0);
    describe(regs->ps_program, BuffersPerStage);

    Pm4Builder b;
    EmitState(b);
    b.DrawIndexAuto(3);
    RunAndWriteBack(b);
    const GraphicsPipeline* pipeline = raster->LookupNativeGraphicsPipeline();
    ASSERT_NE(pipeline, nullptr);
    // Each stage binds its guest buffers and may bind its flattened user data besides.
    const auto guest_buffers = [](const Shader::Info& info) {
        return std::count_if(info.buffers.begin(), info.buffers.end(),
                             [](const Shader::BufferResource& buffer) {
                                 return buffer.buffer_type == Shader::BufferType::Guest;
                             });
    };
    EXPECT_EQ(guest_buffers(pipeline->GetStage(Shader::SwStage::Vertex)), BuffersPerStage);
    EXPECT_EQ(guest_buffers(pipeline->GetStage(Shader::SwStage::Fragment)), BuffersPerStage);
    ExpectPixels(targets[0], [](u32, u32) { return true; },
                 [](float, float) { return std::array{1.0f, 0.5f, 0.5f, 1.0f}; });
}

// Stage records can come from the cache files, so a buffer kind the binder does not know can
// reach it: that draw is refused and logged instead of ending the process, nothing of it is drawn,
// and the same pipeline draws again once its record is sound.
TEST_F(RasterizerDrawTest, UnknownBufferKindRefusesTheDraw) {
    SetProgram(regs->ps_program, LoadShader("ps_probe", 0x9530));
    u8* const data = GuestHeap::Get().Block(64);
    const float red = 0.75f;
    std::memcpy(data + 48, &red, 4);
    const std::array<u32, 4> sharp = BufferWords(data, 64);
    regs->ps_program.settings.num_user_regs = 4;
    std::copy(sharp.begin(), sharp.end(), regs->ps_program.user_data.begin());
    const auto draw = [&] {
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(3);
        RunAndWriteBack(b);
    };
    const auto everywhere = [](u32, u32) { return true; };
    const auto probed = [](float, float) { return std::array{0.75f, 0.0f, 0.0f, 1.0f}; };
    draw();
    ExpectPixels(targets[0], everywhere, probed);

    const GraphicsPipeline* pipeline = raster->LookupNativeGraphicsPipeline();
    ASSERT_NE(pipeline, nullptr);
    auto& ps = const_cast<Shader::Info&>(pipeline->GetStage(Shader::SwStage::Fragment));
    ASSERT_EQ(ps.buffers.size(), 1u);
    const Shader::BufferType kind = ps.buffers[0].buffer_type;
    ps.buffers[0].buffer_type = static_cast<Shader::BufferType>(9);
    targets[0] = AddTarget(0);
    testing::internal::CaptureStderr();
    draw();
    const std::string log = testing::internal::GetCapturedStderr();
    ps.buffers[0].buffer_type = kind;
    EXPECT_NE(log.find("Unexpected buffer type 9 in shader 0x9530"), std::string::npos) << log;
    ExpectPixels(targets[0], [](u32, u32) { return false; }, probed);

    draw();
    ExpectPixels(targets[0], everywhere, probed);
}

} // namespace
} // namespace Vulkan::Test
