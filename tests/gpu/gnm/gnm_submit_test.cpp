#include <array>
#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

#include "common/perf.h"
#include "common/assert.h"
#include "core/libraries/videoout/video_out.h"
#include "gpu/gnm/gnm_builders.h"
#include "gpu/gnm/gnm_events.h"
#include "tests/gpu/driver_fixture.h"
#include "tools/pm4/pm4_builder.h"

namespace Libraries::GnmDriver {
namespace {

using Kernel::OrbisKernelEvent;
using Pm4Test::Pm4Builder;
using namespace std::chrono_literals;

constexpr u32 Filler = 0xAAAAAAAA;

class GnmSubmitTest : public DriverTest::DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        Common::Singleton<Platform::IrqController>::Instance()->Register(
            Platform::InterruptId::GpuIdle, [](Platform::InterruptId) { ResetSubmissionLock(); },
            nullptr);
    }
    void TearDown() override {
        Common::Singleton<Platform::IrqController>::Instance()->Unregister(
            Platform::InterruptId::GpuIdle, nullptr);
        DriverFixture::TearDown();
    }

    u64 Issued() {
        return liverpool->submits_issued.load();
    }
    bool Drained() {
        return DriverTest::WaitUntil([&] {
            return liverpool->submits_completed.load() == liverpool->submits_issued.load();
        });
    }

    // A submission's command buffers are the game's memory.
    template <typename Addrs>
    static void MapSubmission(Addrs& addrs, u32* sizes, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            if (addrs[i] != nullptr) {
                MapHost(addrs[i], sizes[i]);
            }
        }
    }

    s32 Submit(std::vector<u32>& dcb) {
        const u32* addrs[] = {dcb.data()};
        u32 sizes[] = {static_cast<u32>(dcb.size() * 4)};
        MapSubmission(addrs, sizes, 1);
        return sceGnmSubmitCommandBuffers(1, addrs, sizes, nullptr, nullptr);
    }
};

TEST_F(GnmSubmitTest, EndOfPipeFenceReachesTheQueue) {
    alignas(8) static u64 fence = 0;
    fence = 0;
    MapHost(&fence, sizeof(fence));
    int tag = 0;
    ASSERT_EQ(sceGnmAddEqEvent(eq, 64, &tag), 0);
    Pm4Builder b;
    b.Nop({0});
    b.EventWriteEop(&fence, 2, 1, 0xFEED);
    // The packets come from the builders the game imports too.
    auto& words = b.Words();
    const std::size_t at = words.size();
    words.resize(at + 7);
    ASSERT_EQ(sceGnmDrawIndexAuto(words.data() + at, 7, 3, 0), 0);
    ASSERT_EQ(Submit(words), 0);
    OrbisKernelEvent ev{};
    ASSERT_EQ(WaitEvent(&ev), 1);
    EXPECT_EQ(ev.filter, static_cast<s16>(Kernel::EventFilter::GraphicsCore));
    EXPECT_EQ(sceGnmGetEqEventType(&ev), 64u);
    EXPECT_EQ(ev.udata, &tag);
    EXPECT_EQ(fence, 0xFEEDu);
    ASSERT_EQ(sceGnmDeleteEqEvent(eq, 64), 0);
    // The draw after the fence is still read from the buffer, which lives until the end.
    EXPECT_TRUE(Drained());
}

TEST_F(GnmSubmitTest, ValidationRejectsBeforeAnything) {
    std::vector<u32> dcb(8, 0xC0061000);
    const u32* addrs[] = {dcb.data()};
    const u32* ccbs[] = {nullptr};
    struct Case {
        const char* name;
        u32 count;
        const u32** dcbs;
        u32 dcb_size;
        bool null_sizes;
        bool ccb_sizes_without_addrs;
        u32 ccb_size;
    };
    const Case cases[] = {
        {"null DCB addresses", 1, nullptr, 32, false, false, 0},
        {"null DCB sizes", 1, addrs, 32, true, false, 0},
        {"null arrays with count 0", 0, nullptr, 32, false, false, 0},
        {"CCB sizes without addresses", 1, addrs, 32, false, true, 0},
        {"empty DCB", 1, addrs, 0, false, false, 0},
        {"DCB over the limit", 1, addrs, 4'194'301, false, false, 0},
        {"CCB over the limit", 1, addrs, 32, false, false, 4'194'301},
    };
    const u64 before = Issued();
    MapHost(dcb.data(), dcb.size() * 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u32 sizes[] = {c.dcb_size};
        u32 ccb_sizes[] = {c.ccb_size};
        const bool with_ccb = c.ccb_size != 0 || c.ccb_sizes_without_addrs;
        EXPECT_EQ(sceGnmSubmitCommandBuffers(c.count, c.dcbs, c.null_sizes ? nullptr : sizes,
                                             c.ccb_sizes_without_addrs ? nullptr : ccbs,
                                             with_ccb ? ccb_sizes : nullptr),
                  ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT);
    }
    // A count beyond any real submission is refused before its arrays are read, though here
    // every one of its buffers would be acceptable.
    const std::vector<const u32*> many_addrs(1025, dcb.data());
    std::vector<u32> many_sizes(1025, 32);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1025, const_cast<const u32**>(many_addrs.data()),
                                         many_sizes.data(), nullptr, nullptr),
              ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT);
    // Nothing at all was handed over, not even the default state.
    EXPECT_EQ(Issued(), before);
}

TEST_F(GnmSubmitTest, CommandBuffersOutsideGuestMemoryAreRefused) {
    // Guest memory here is what the test maps: a DCB and a CCB. The address and size arrays are
    // the caller's own and stay unmapped.
    std::vector<u32> mapped(64, 0xC0001000 | (62u << 16));
    std::vector<u32> ccb(8, 0);
    // No test maps anything this high; a refusal never reads it.
    const auto* const unmapped_words = reinterpret_cast<const u32*>(u64{1} << 46);
    MapHost(mapped.data(), mapped.size() * 4);
    MapHost(ccb.data(), ccb.size() * 4);
    struct Case {
        const char* name;
        const u32* dcb;
        u32 dcb_bytes;
        const u32* ccb;
        u32 ccb_bytes;
        s32 result;
    };
    constexpr s32 Refused = ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    const Case cases[] = {
        {"DCB outside guest memory", unmapped_words, 256, nullptr, 0, Refused},
        {"DCB running past its mapping", mapped.data(), 260, nullptr, 0, Refused},
        {"CCB outside guest memory", mapped.data(), 256, unmapped_words, 32, Refused},
        {"CCB running past its mapping", mapped.data(), 256, ccb.data(), 36, Refused},
        {"all in guest memory", mapped.data(), 256, ccb.data(), 32, 0},
        {"a trailing partial dword is not read", mapped.data(), 258, ccb.data(), 34, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 before = Issued();
        const u32* dcbs[] = {c.dcb};
        const u32* ccbs[] = {c.ccb};
        u32 dcb_sizes[] = {c.dcb_bytes};
        u32 ccb_sizes[] = {c.ccb_bytes};
        EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, dcb_sizes, ccbs, ccb_sizes), c.result);
        if (c.result != 0) {
            EXPECT_EQ(Issued(), before);
        } else {
            EXPECT_GT(Issued(), before);
        }
    }
    EXPECT_TRUE(Drained());
}

TEST_F(GnmSubmitTest, LargestBufferIsAccepted) {
    // (2^20 - 1) dwords of NOPs, each as long as a packet can be.
    std::vector<u32> dcb(0xFFFFF);
    std::size_t i = 0;
    while (i < dcb.size()) {
        const std::size_t n = std::min<std::size_t>(0x4000, dcb.size() - i);
        dcb[i] = 0xC0001000 | (static_cast<u32>(n - 2) << 16);
        i += n;
    }
    const u32* addrs[] = {dcb.data()};
    u32 sizes[] = {4'194'300};
    MapSubmission(addrs, sizes, 1);
    const u64 before = Issued();
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, addrs, sizes, nullptr, nullptr), 0);
    EXPECT_EQ(Issued(), before + 2);
    EXPECT_TRUE(Drained());
}

TEST_F(GnmSubmitTest, DefaultStatePrecedesFirstSubmissionOfEachFrame) {
    std::vector<u32> dcb{0xC0001000, 0};
    const u32* none[] = {nullptr};
    u32 no_sizes[] = {0};
    const u64 start = Issued();
    EXPECT_EQ(sceGnmSubmitCommandBuffers(0, none, no_sizes, nullptr, nullptr), 0);
    EXPECT_EQ(Issued(), start + 1); // only the default state
    ASSERT_EQ(Submit(dcb), 0);
    EXPECT_EQ(Issued(), start + 2);
    ASSERT_TRUE(Drained());
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_EQ(frames_submitted, 1u);
    ASSERT_EQ(Submit(dcb), 0);
    EXPECT_EQ(Issued(), start + 4);
    EXPECT_TRUE(Drained());
}

TEST_F(GnmSubmitTest, FrameGateHoldsTheNextFrameUntilGpuIdle) {
    alignas(8) static std::atomic<u32> release{0};
    release = 0;
    MapHost(&release, sizeof(release));
    EXPECT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1); // nothing unfinished: the gate stays open

    Pm4Builder b;
    b.WaitRegMem(3, true, reinterpret_cast<u64>(&release), 1, 0xFFFFFFFF);
    ASSERT_EQ(Submit(b.Words()), 0);
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);
    // An idle signal of a pass that drained before this frame's work came (the processor signals
    // after its drain check) must not open the gate on that work.
    liverpool->SendCommand<true>([] {
        Common::Singleton<Platform::IrqController>::Instance()->Signal(
            Platform::InterruptId::GpuIdle);
    });
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);
    std::vector<u32> next{0xC0001000, 0};
    auto blocked = std::async(std::launch::async, [&] { return Submit(next); });
    EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
    release = 1;
    ASSERT_EQ(blocked.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), 0);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
    EXPECT_TRUE(Drained());
}

TEST_F(GnmSubmitTest, MapComputeQueueChecks) {
    alignas(256) static std::array<u32, 256> ring{};
    alignas(4) static u32 read_ptr;
    // Set on every run: a repeated run finds the word the last one's mapping cleared.
    read_ptr = 7;
    const auto base = reinterpret_cast<uintptr_t>(ring.data());
    EXPECT_EQ(sceGnmMapComputeQueue(7, 0, base, 256, &read_ptr),
              ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_PIPE_ID);
    EXPECT_EQ(sceGnmMapComputeQueue(0, 8, base, 256, &read_ptr),
              ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID);
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, base + 4, 256, &read_ptr),
              ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_BASE_ADDR);
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, base, 0, &read_ptr),
              ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_SIZE);
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, base, 96, &read_ptr),
              ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_SIZE);
    EXPECT_EQ(
        sceGnmMapComputeQueue(0, 0, base, 256,
                              reinterpret_cast<u32*>(reinterpret_cast<uintptr_t>(&read_ptr) + 2)),
        ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_READ_PTR_ADDR);
    EXPECT_EQ(read_ptr, 7u);
    const s32 vqid = sceGnmMapComputeQueueWithPriority(6, 7, base, 256, &read_ptr, 3);
    EXPECT_GE(vqid, 1);
    EXPECT_LE(vqid, 56);
    EXPECT_EQ(read_ptr, 0u);
}

TEST_F(GnmSubmitTest, DoorbellHandsOverTheWordsWrittenSinceTheLast) {
    alignas(256) static std::array<u32, 256> ring{};
    alignas(4) static u32 read_ptr = 0;
    for (std::size_t i = 0; i < ring.size(); i += 2) {
        ring[i] = 0xC0001000; // two-dword NOPs, so every even offset is a packet boundary
        ring[i + 1] = 0;
    }
    const s32 vqid =
        sceGnmMapComputeQueue(1, 0, reinterpret_cast<uintptr_t>(ring.data()), 256, &read_ptr);
    ASSERT_GE(vqid, 1);
    const u32 q = static_cast<u32>(vqid);
    struct Step {
        u32 next;
        u64 segments;
    };
    const Step steps[] = {
        {0, 0},   // nothing written since mapping
        {8, 1},   {8, 0},
        {257, 0}, // beyond the ring: refused instead of reading past it
        {0, 1},   // wrapped exactly to the start: the rest of the ring
        {200, 1}, {16, 2}, // wrapped past the start: tail, then head
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.next);
        const u64 before = Issued();
        sceGnmDingDong(q, step.next);
        EXPECT_EQ(Issued() - before, step.segments);
    }
    const u64 before = Issued();
    sceGnmDingDongForWorkload(q, 24, 0);
    EXPECT_EQ(Issued() - before, 1u);
    sceGnmDingDong(0, 4);
    sceGnmDingDong(57, 4);
    EXPECT_EQ(Issued() - before, 1u);

    // Unmapping waits for the admitted segments; the ring then takes no more and its offset
    // starts again at the next mapping.
    EXPECT_EQ(sceGnmUnmapComputeQueue(q), 0);
    EXPECT_EQ(sceGnmUnmapComputeQueue(q), ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID);
    sceGnmDingDong(q, 32);
    EXPECT_EQ(Issued() - before, 1u);
    const s32 again =
        sceGnmMapComputeQueue(1, 0, reinterpret_cast<uintptr_t>(ring.data()), 256, &read_ptr);
    ASSERT_GE(again, 1);
    sceGnmDingDong(static_cast<u32>(again), 0);
    EXPECT_EQ(Issued() - before, 1u);
    sceGnmDingDong(static_cast<u32>(again), 4);
    EXPECT_EQ(Issued() - before, 2u);
    EXPECT_TRUE(Drained());
}

class GnmFlipTest : public GnmSubmitTest {
protected:
    void SetUp() override {
        GnmSubmitTest::SetUp();
        using namespace Libraries::VideoOut;
        handle = sceVideoOutOpen(255, 0, 0, nullptr);
        ASSERT_EQ(handle, 1);
        BufferAttribute attr{};
        sceVideoOutSetBufferAttribute(&attr, PixelFormat::A8R8G8B8Srgb, 1, 0, 64, 64, 64);
        std::array<void*, 4> addresses{};
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            addresses[i] = reinterpret_cast<void*>(0x20000000 + i * 0x100000);
        }
        ASSERT_EQ(sceVideoOutRegisterBuffers(handle, 0, addresses.data(), 4, &attr), 0);
        ASSERT_EQ(sceVideoOutGetBufferLabelAddress(handle, &labels), 16);
        MapHost(reinterpret_cast<void*>(labels), 16 * 8);
        MapHost(&game_label, sizeof(game_label));
        ASSERT_EQ(sceVideoOutAddFlipEvent(eq, handle, nullptr), 0);
    }

    // A command buffer that ends with the game's prepare-flip packet.
    std::vector<u32> FlipBuffer(u32 marker) {
        std::vector<u32> dcb{0xC0001000, 0};
        const std::size_t at = dcb.size();
        dcb.resize(at + 64, Filler);
        const auto label = reinterpret_cast<u64>(&game_label);
        dcb[at + 0] = 0xC03E1000;
        dcb[at + 1] = marker;
        dcb[at + 2] = static_cast<u32>(label);
        dcb[at + 3] = static_cast<u32>(label >> 32);
        dcb[at + 4] = 0x1234;
        dcb[at + 5] = 0x28;
        dcb[at + 6] = 0x43; // only the low six bits count
        return dcb;
    }

    s32 SubmitFlip(std::vector<u32>& dcb, u32 buffer, s64 arg) {
        u32* addrs[] = {dcb.data()};
        u32 sizes[] = {static_cast<u32>(dcb.size() * 4)};
        MapSubmission(addrs, sizes, 1);
        return sceGnmSubmitAndFlipCommandBuffers(1, addrs, sizes, nullptr, nullptr, handle, buffer,
                                                 1, arg);
    }

    // Waits for a flip event (and, when asked, the end-of-pipe event as well).
    void ExpectFlip(s64 arg, bool eop) {
        bool flip_seen = false;
        bool eop_seen = !eop;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while ((!flip_seen || !eop_seen) && std::chrono::steady_clock::now() < deadline) {
            OrbisKernelEvent ev{};
            if (WaitEvent(&ev, 100'000) == 0) {
                continue;
            }
            if (ev.filter == static_cast<s16>(Kernel::EventFilter::VideoOut)) {
                s64 data = 0;
                VideoOut::sceVideoOutGetEventData(&ev, &data);
                EXPECT_EQ(data, arg);
                flip_seen = true;
            } else {
                EXPECT_EQ(sceGnmGetEqEventType(&ev), 64u);
                eop_seen = true;
            }
        }
        EXPECT_TRUE(flip_seen);
        EXPECT_TRUE(eop_seen);
    }

    // The command processor stores the label while the test polls it.
    static u32 GameLabel() {
        return std::atomic_ref<u32>{game_label}.load(std::memory_order_acquire);
    }

    s32 handle{};
    uintptr_t labels{};
    alignas(8) static inline u32 game_label = 0;
};

TEST_F(GnmFlipTest, EachMarkerIsRewrittenAndFlips) {
    using P = AmdGpu::PM4CmdNop::PayloadType;
    ASSERT_EQ(sceGnmAddEqEvent(eq, 64, nullptr), 0);
    const auto game = reinterpret_cast<u64>(&game_label);
    struct Case {
        u32 marker;
        std::vector<std::pair<u32, std::vector<u32>>> words; // first index, then words
        bool label;
        bool eop;
    };
    const std::vector<Case> cases = {
        {P::PrepareFlip, {{5, {0xC0391000, 0x68750776, Filler}}, {63, {Filler}}}, false, false},
        {P::PrepareFlipLabel,
         {{5, {0xC0341000, 0x68750776, Filler}},
          {58,
           {Filler, 0xC0033700, 0x500, static_cast<u32>(game), static_cast<u32>(game >> 32),
            0x1234}}},
         true,
         false},
        {P::PrepareFlipInterruptLabel,
         {{5, {0xC0331000, 0x68750776, Filler}},
          {57,
           {Filler, 0xC0044700, 0x3528, static_cast<u32>(game),
            (static_cast<u32>(game >> 32) & 0xFFFF) | 0x22000000, 0x1234, 0}}},
         true,
         true},
        {P::PrepareFlipInterrupt,
         {{5, {0xC0331000, 0x68750776, Filler}},
          {57, {Filler, 0xC0044700, 0x3528, 0, 0x01000000, 0, 0}}},
         false,
         true},
    };
    u64 flips = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(k);
        game_label = 0;
        const u32 buffer = static_cast<u32>(k % 4);
        auto dcb = FlipBuffer(c.marker);
        const std::size_t size_before = dcb.size();
        ASSERT_EQ(SubmitFlip(dcb, buffer, 100 + static_cast<s64>(k)), 0);
        ASSERT_EQ(dcb.size(), size_before);
        const u32* packet = dcb.data() + dcb.size() - 64;
        const u64 label = labels + buffer * 8;
        EXPECT_EQ((std::vector<u32>(packet, packet + 5)),
                  (std::vector<u32>{0xC0033700, 0x500, static_cast<u32>(label),
                                    static_cast<u32>(label >> 32), 1}));
        for (const auto& [first, expected] : c.words) {
            EXPECT_EQ((std::vector<u32>(packet + first, packet + first + expected.size())),
                      expected)
                << "from dword " << first;
        }
        ExpectFlip(100 + static_cast<s64>(k), c.eop);
        ++flips;
        VideoOut::FlipStatus status{};
        ASSERT_TRUE(DriverTest::WaitUntil([&] {
            VideoOut::sceVideoOutGetFlipStatus(handle, &status);
            return status.count == flips;
        }));
        EXPECT_EQ(status.current_buffer, static_cast<s32>(buffer));
        EXPECT_EQ(status.gc_queue_num, 0);
        if (c.label) {
            EXPECT_TRUE(DriverTest::WaitUntil([] { return GameLabel() == 0x1234; }));
        }
        ASSERT_TRUE(Drained());
    }
}

TEST_F(GnmFlipTest, WaitFlipDoneWaitsOnTheBufferLabel) {
    std::vector<u32> buf(8, Filler);
    ASSERT_EQ(sceGnmInsertWaitFlipDone(buf.data(), 7, handle, 2), 0);
    const u64 label = labels + 2 * 8;
    EXPECT_EQ(buf, (std::vector<u32>{0xC0053C00, 0x13, static_cast<u32>(label),
                                     static_cast<u32>(label >> 32), 0, 0xFFFFFFFF, 10, Filler}));
    EXPECT_EQ(sceGnmInsertWaitFlipDone(buf.data(), 8, handle, 2), -1);
    EXPECT_EQ(sceGnmInsertWaitFlipDone(nullptr, 7, handle, 2), -1);
    // Indexes past the sixteen labels are refused before anything is written, also those whose
    // byte offset wraps in 32 bits back onto a real label.
    for (const u32 index : {16u, 0x2000'0002u, 0xFFFF'FFFFu}) {
        EXPECT_EQ(sceGnmInsertWaitFlipDone(buf.data(), 7, handle, index), -1);
    }
    EXPECT_EQ(buf[2], static_cast<u32>(label));
    ASSERT_EQ(sceGnmInsertWaitFlipDone(buf.data(), 7, handle, 15), 0);
    EXPECT_EQ(buf[2], static_cast<u32>(labels + 15 * 8));
    kel::assert_throws = true;
    EXPECT_THROW(sceGnmInsertWaitFlipDone(buf.data(), 7, 2, 0), std::runtime_error);
    kel::assert_throws = false;
}

// A wait on a display buffer's label blocks the command processor on the VideoOut port, where the
// flip of another buffer, posted to that same thread, releases it.
TEST_F(GnmFlipTest, DisplayLabelWaitIsReleasedByTheNextFlip) {
    using namespace Libraries::VideoOut;
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 10), 0);
    ExpectFlip(10, false);
    // Buffer 0 is on screen; the game's command buffer marked it busy.
    auto* label0 = reinterpret_cast<u64*>(labels);
    std::atomic_ref<u64>{*label0}.store(1);
    const u64 vo_waits = Common::Perf::Total(Common::Perf::Counter::EpochVoWaitsSkipped);

    static u32 done = 0;
    MapHost(&done, sizeof(done));
    std::vector<u32> dcb(7 + 5, Filler);
    ASSERT_EQ(sceGnmInsertWaitFlipDone(dcb.data(), 7, handle, 0), 0);
    const auto at = reinterpret_cast<u64>(&done);
    const u32 write[] = {0xC0033700, 5u << 8, static_cast<u32>(at), static_cast<u32>(at >> 32), 77};
    std::copy(std::begin(write), std::end(write), dcb.begin() + 7);
    ASSERT_EQ(Submit(dcb), 0);

    // Flipping buffer 1 releases buffer 0's label.
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 1, 1, 11), 0);
    ExpectFlip(11, false);
    EXPECT_TRUE(DriverTest::WaitUntil([] { return std::atomic_ref<u32>{done}.load() == 77; }));
    ASSERT_TRUE(Drained());
    EXPECT_EQ(std::atomic_ref<u64>{*label0}.load(), 0u);
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::EpochVoWaitsSkipped), vo_waits + 1);
}

TEST_F(GnmFlipTest, RefusedFlipsSubmitNothing) {
    using P = AmdGpu::PM4CmdNop::PayloadType;
    const u64 before = Issued();
    // A buffer too short to hold the packet is refused instead of being read before its start.
    std::vector<u32> shorter(63, Filler);
    shorter[0] = 0xC03E1000;
    const auto shorter_copy = shorter;
    EXPECT_EQ(SubmitFlip(shorter, 0, 1), ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT);
    EXPECT_EQ(shorter, shorter_copy);

    // A flip request the video-out library refuses leaves the buffer as it was.
    auto dcb = FlipBuffer(P::PrepareFlip);
    const auto copy = dcb;
    u32* addrs[] = {dcb.data()};
    u32 sizes[] = {static_cast<u32>(dcb.size() * 4)};
    MapSubmission(addrs, sizes, 1);
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, addrs, sizes, nullptr, nullptr, 2, 0, 1, 0),
              VideoOut::ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    EXPECT_EQ(dcb, copy);
    // A buffer index beyond the sixteen slots would have the interrupt read past the labels.
    EXPECT_EQ(SubmitFlip(dcb, 16, 0), VideoOut::ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX);
    EXPECT_EQ(dcb, copy);
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(0, addrs, sizes, nullptr, nullptr, handle, 0, 1, 0),
              ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT);
    EXPECT_EQ(Issued(), before);

    // The packet, the buffer index and the slot are the game's: each bad one is refused with the
    // buffer untouched, and nothing is submitted.
    std::vector<u32> no_packet(64, 0xC0001000 | (61u << 16));
    const auto no_packet_copy = no_packet;
    EXPECT_EQ(SubmitFlip(no_packet, 0, 1), ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT);
    EXPECT_EQ(no_packet, no_packet_copy);
    auto misaligned = FlipBuffer(P::PrepareFlipLabel);
    misaligned[misaligned.size() - 64 + 2] |= 2;
    const auto misaligned_copy = misaligned;
    EXPECT_EQ(SubmitFlip(misaligned, 0, 1), ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT);
    EXPECT_EQ(misaligned, misaligned_copy);
    EXPECT_EQ(SubmitFlip(dcb, 0xFFFFFFFF, 0), ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT);
    EXPECT_EQ(dcb, copy);
    // Slots 0 to 3 are registered; 9 never was.
    EXPECT_EQ(SubmitFlip(dcb, 9, 0), VideoOut::ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX);
    EXPECT_EQ(dcb, copy);
    EXPECT_EQ(Issued(), before);
    // The same buffer with a registered slot still flips.
    ASSERT_EQ(SubmitFlip(dcb, 1, 5), 0);
    ExpectFlip(5, false);
    EXPECT_TRUE(Drained());
}

TEST_F(GnmSubmitTest, GpuEventsByInterruptId) {
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    s64 other = 0;
    ASSERT_EQ(Kernel::sceKernelCreateEqueue(&other, "other"), 0);
    ASSERT_EQ(sceGnmAddEqEvent(eq, 64, nullptr), 0);
    ASSERT_EQ(sceGnmAddEqEvent(other, 64, nullptr), 0);
    ASSERT_EQ(sceGnmAddEqEvent(eq, 8, nullptr), 0);
    irq->Signal(Platform::InterruptId::GfxEop);
    irq->Signal(Platform::InterruptId::GfxFlip);
    std::array<OrbisKernelEvent, 4> ev{};
    u32 zero = 0;
    int out = 0;
    ASSERT_EQ(Kernel::sceKernelWaitEqueue(eq, ev.data(), 4, &out, &zero), 0);
    ASSERT_EQ(out, 1); // id 8 is accepted but never acted on
    EXPECT_EQ(ev[0].ident, 64u);
    EXPECT_EQ(ev[0].data, 64u);
    ASSERT_EQ(Kernel::sceKernelWaitEqueue(other, ev.data(), 4, &out, &zero), 0);
    EXPECT_EQ(out, 1);

    kel::assert_throws = true;
    EXPECT_THROW(sceGnmAddEqEvent(eq, 64, nullptr), std::runtime_error);
    EXPECT_THROW(sceGnmAddEqEvent(eq, 65, nullptr), std::runtime_error);
    kel::assert_throws = false;
    EXPECT_EQ(sceGnmDeleteEqEvent(eq, 3), 0);
    EXPECT_EQ(sceGnmAddEqEvent(0x7777, 64, nullptr), Kernel::ORBIS_KERNEL_ERROR_EBADF);
    EXPECT_EQ(sceGnmDeleteEqEvent(0x7777, 64), Kernel::ORBIS_KERNEL_ERROR_EBADF);

    // A queue deleted with its GPU event still added: later interrupts find nothing to touch.
    ASSERT_EQ(Kernel::sceKernelDeleteEqueue(other), 0);
    irq->Signal(Platform::InterruptId::GfxEop);
    ASSERT_EQ(sceGnmDeleteEqEvent(eq, 64), 0);
    ASSERT_EQ(sceGnmDeleteEqEvent(eq, 8), 0);
}

} // namespace
} // namespace Libraries::GnmDriver
