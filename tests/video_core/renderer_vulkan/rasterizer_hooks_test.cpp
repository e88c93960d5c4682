// Engine markers, the draw-state accessors and the fixed answers of the draw-pipe and
// compute-lane hooks, through the real command processor.
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "rasterizer_fixture.h"
#include "video_core/renderer_vulkan/vk_draw_state.h"
#include "video_core/renderer_vulkan/vk_engine_markers.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan::Test {
namespace {

using Pm4Test::Pm4Builder;

constexpr u32 MarkerTag = 0x4B454C00;

// A nine-word marker of `kind` whose material word sits at payload bytes 12..19.
Pm4Builder& Marker(Pm4Builder& b, u32 kind, u64 material) {
    return b.Nop({MarkerTag | kind, 0, 0, static_cast<u32>(material),
                  static_cast<u32>(material >> 32), 0, 0, 0, 0});
}

class RasterizerHooksTest : public RasterizerTest {};

TEST_F(RasterizerHooksTest, MarkersAreCountedByKindAndOnlyKindFourCarriesAMaterial) {
    const u64 four = EngineMarkerCount(4), one = EngineMarkerCount(1);
    Pm4Builder b;
    Marker(b, 4, 0x1122334455667788ull);
    // Above four counts as four but is no material marker.
    Marker(b, 7, 0xDEADull);
    Marker(b, 1, 0xBEEFull);
    // Kind 5 and a short marker are not markers at all.
    Marker(b, 5, 0xBADull);
    b.Nop({MarkerTag | 4, 0, 0, 0xBAD});
    Submit(b);
    ASSERT_TRUE(EndFrameAndWait());
    EXPECT_EQ(EngineMarkerCount(4), four + 2);
    EXPECT_EQ(EngineMarkerCount(1), one + 1);
    EXPECT_EQ(EngineMaterial(), 0x1122334455667788ull);
    EXPECT_FALSE(PassCostEnabled());
    PassCostTick(3);
    EXPECT_FALSE(PassCostEnabled());
}

TEST_F(RasterizerHooksTest, AccessorsAnswerTheQueueTheCommandProcessorRuns) {
    u32* ring = reinterpret_cast<u32*>(GuestHeap::Get().Block(4096));
    u32* read_ptr = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
    const auto qid = cp->MapAsc(reinterpret_cast<u64>(ring), read_ptr, 1024, 0);
    ASSERT_TRUE(qid.has_value());
    // On the command processor's own thread between queues its context names the graphics
    // queue, whatever queue its loop last looked at.
    s32 on_cp{-2};
    bool async_on_cp{true};
    cp->SendCommand<true>([&] {
        on_cp = raster->DrawQueue();
        async_on_cp = raster->DrawAsync();
    });
    EXPECT_EQ(on_cp, 0);
    EXPECT_FALSE(async_on_cp);
    // Any other thread reads the loop's current queue, which moves on until the loop sleeps.
    const auto answers_current_queue = [this] {
        const s32 before = cp->curr_qid;
        const s32 answer = raster->DrawQueue();
        return answer == before && before == cp->curr_qid;
    };
    EXPECT_TRUE(WaitUntil(answers_current_queue));
    const u64 changes = raster->DrawContextChanges();
    Pm4Builder b;
    b.SetContextReg(0x100, {1, 2, 3});
    Submit(b);
    ASSERT_TRUE(EndFrameAndWait());
    EXPECT_GT(raster->DrawContextChanges(), changes);
    EXPECT_EQ(&raster->DrawRegs(), &cp->regs);
    EXPECT_EQ(&raster->DrawCbExtents(), &cp->last_cb_extent);
    EXPECT_EQ(&raster->DrawDbExtent(), &cp->last_db_extent);
    EXPECT_FALSE(raster->DrawAsync());
}

TEST_F(RasterizerHooksTest, TheComputeLaneNeverStartsAndTheDrawPipeDeclinesEverything) {
    std::string reason;
    EXPECT_FALSE(raster->PrepareCpSplit(reason));
    const char* expected = !instance().HasComputeQueue()          ? "no_compute_queue"
                           : instance().MaxPushDescriptors() == 0 ? "no_push_descriptors"
                                                                  : "async_compute_disabled";
    EXPECT_EQ(reason, expected);
    EXPECT_FALSE(raster->AscQueueEnabled());
    EXPECT_FALSE(raster->UseDrawPipe());
    EXPECT_FALSE(raster->PostDrawPipeSubmit());
    EXPECT_FALSE(raster->PostDrawPipeGdsFill(0, 4, 0));
    // Faults on a game thread hold none of the command processor's locks; its own faults do.
    EXPECT_FALSE(raster->PrepareDrawPipeFault(true));
    EXPECT_FALSE(raster->PrepareDrawPipeFault(false));
    bool on_cp_write{}, on_cp_read{};
    cp->SendCommand<true>([&] {
        on_cp_write = raster->PrepareDrawPipeFault(true);
        on_cp_read = raster->PrepareDrawPipeFault(false);
    });
    EXPECT_TRUE(on_cp_write);
    EXPECT_TRUE(on_cp_read);
}

// Dispatches, DMA, occlusion events and submissions pass the dump hooks, which never start a
// dump: nothing is written to the working directory and no dump line is printed.
TEST_F(RasterizerHooksTest, RecordingWritesNoFrameDump) {
    const auto entries = [] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator{".", {}}) {
            names.insert(entry.path().filename().string());
        }
        return names;
    };
    const std::set<std::string> before = entries();
    const u8* shader = LoadShader("cs_groups", GroupsShaderHash);
    u8* data = GuestHeap::Get().Block(4096);
    testing::internal::CaptureStderr();
    for (u32 frame = 0; frame < 2; ++frame) {
        Pm4Builder b;
        ProgramGroups(b, shader, data, data + 2048, 4 * GroupsSize, frame);
        b.DispatchDirect(1, 1, 1, 1)
            .DmaData(2, 0, 0x1234, reinterpret_cast<u64>(data + 1024), 64)
            .DmaData(0, 0, reinterpret_cast<u64>(data + 1024),
                     reinterpret_cast<u64>(data + 1536), 64)
            .EventWrite(57, 1, data + 3072)
            .EventWrite(57, 1, data + 3072 + 8);
        Submit(b);
        ASSERT_TRUE(EndFrameAndWait());
    }
    std::istringstream lines{testing::internal::GetCapturedStderr()};
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("DUMP", 0), 0u) << line;
    }
    EXPECT_EQ(entries(), before);
    EXPECT_FALSE(raster->IsDumping());
    EXPECT_EQ(LoadGuest<u32>(data + 1536), 0x1234u);
}

} // namespace
} // namespace Vulkan::Test
