/*
 * Pins the text that the native gbuffer and shadow tallies print to stderr, and the calls on which
 * they print it. Two tests drive the tallies directly; the last sends marker packets through the
 * command processor, first without and then with a rasterizer. The counters live as long as the
 * process, so the expected numbers hold only for a test that starts in a fresh one.
 */
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/cp_fixture.h"
#include "video_core/amdgpu/native_batch_markers.h"

namespace AmdGpu::Test {
namespace {

using Pm4Test::Pm4Builder;
using Vulkan::Recording;

// Reports are compared as whole strings, so a counter added, renamed or moved in the printed line
// has to change here too.
const std::string GbufferEngine =
    "NATIVE_GBUFFER_ENGINE calls=0 other_technique=0 item_path=0 double_draw=0 batches=0 draws=0 "
    "track_resets=0 track_unknown=0 links=0 span_starts=0/0 technique_starts=0/0 reject[ chunk=0 "
    "opcode=0 target=0 compute=0 regs=0 bounds=0 empty=0 ] track_unknown_opcodes[ ] chain_breaks[ "
    "] target_breaks[ ] nop_kinds[ empty=0 kel=0 keg=0 keh=0 flip_debug=0 other=0 ] "
    "reject_opcodes[ ]\n";
const std::string ShadowEngine =
    "NATIVE_SHADOW_ENGINE calls=0 other_technique=0 item_path=0 batches=0 draws=0 reject[ chunk=0 "
    "opcode=0 target=0 compute=0 regs=0 bounds=0 empty=0 ] reject_opcodes[ ] last_dma_dst=0x0\n";

// Counters are process-wide and never reset; each test runs in a process of its own.
TEST(NativeBatchMarkers, RangesAreTalliedAndReportedEvery4096Calls) {
    using kel::native_gbuffer::Reason;
    testing::internal::CaptureStderr();
    kel::native_gbuffer::NoteRange(Reason::Learn, 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "NATIVE_GBUFFER ranges/draws native=0/0 partial=0/0 learn=1/5 context=0/0 "
              "missing=0/0 mismatch=0/0 verify=0/0\n" +
                  GbufferEngine);

    testing::internal::CaptureStderr();
    for (int call = 2; call <= 4096; ++call) {
        kel::native_gbuffer::NoteRange(Reason::Mismatch, 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    kel::native_gbuffer::NoteRange(Reason::Native, 2);
    kel::native_shadow::NoteRange(kel::native_shadow::Reason::Verify, 3); // a tally of its own
    // Mismatch reads 4095 because the loop ran from 2 to 4096, and learn keeps its 1/5 from the
    // first call: a report prints running totals. It comes on call 1 + 4096 = 4097.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "NATIVE_GBUFFER ranges/draws native=1/2 partial=0/0 learn=1/5 context=0/0 "
              "missing=0/0 mismatch=4095/0 verify=0/0\n" +
                  GbufferEngine +
                  "NATIVE_SHADOW ranges/draws native=0/0 partial=0/0 learn=0/0 context=0/0 "
                  "missing=0/0 mismatch=0/0 verify=1/3\n" +
                  ShadowEngine);
    EXPECT_EQ(kel::native_gbuffer::Find(nullptr), nullptr);
}

TEST(NativeBatchMarkers, ShadowDrawTotalsArePrintedEvery8192Ends) {
    const std::string line = "NATIVE_SHADOW_DRAW_TOTALS native=0 interpreted=0 reference=0\n";
    const u64 before = Vulkan::NativeShadow::Totals().ranges;
    // The first row expects a line on call 1, which holds only if nothing was counted before, so
    // the test stops here otherwise.
    ASSERT_EQ(before, 0u);
    // The rows continue one count: a line comes when call - 1 is a multiple of 8192, so at 1, 8193
    // and 16385, and the spans between stay silent.
    for (const auto& [from, to, expected] : std::vector<std::tuple<u64, u64, std::string>>{
             {1, 1, line}, {2, 8192, ""}, {8193, 8193, line}, {8194, 16384, ""}, {16385, 16385, line}}) {
        SCOPED_TRACE(from);
        testing::internal::CaptureStderr();
        for (u64 call = from; call <= to; ++call) {
            Vulkan::NativeShadow::NoteLearnEnd();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
        EXPECT_EQ(Vulkan::NativeShadow::Totals().ranges, to);
    }
}

TEST_F(CommandProcessorTest, MarkersInAStreamAreMismatchesOnlyWithARenderer) {
    Pm4Builder b;
    b.Nop({0x4B454801, 3, 4}).Nop({0x4B454701, 1, 2});
    testing::internal::CaptureStderr();
    // The mismatch counts of 1 expected after the second run show that this one was not counted.
    Run(b.Span());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    AttachRasterizer();
    testing::internal::CaptureStderr();
    Run(b.Span());
    // The renderer hears of the shadow marker's end first, then the marker is tallied.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "NATIVE_SHADOW_DRAW_TOTALS native=0 interpreted=0 reference=0\n"
              "NATIVE_SHADOW ranges/draws native=0/0 partial=0/0 learn=0/0 context=0/0 "
              "missing=0/0 mismatch=1/0 verify=0/0\n" +
                  ShadowEngine +
                  "NATIVE_GBUFFER ranges/draws native=0/0 partial=0/0 learn=0/0 context=0/0 "
                  "missing=0/0 mismatch=1/0 verify=0/0\n" +
                  GbufferEngine);
    // Only the marker beginning with 0x4B454801 reaches this hook, whose first call also prints
    // the draw totals through NoteLearnEnd.
    EXPECT_EQ(Recording().Calls("NativeShadowLearnEnd").size(), 1u);
}

} // namespace
} // namespace AmdGpu::Test
