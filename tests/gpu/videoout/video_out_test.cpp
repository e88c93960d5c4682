/*
 * Drives the sceVideoOut calls against the driver fixture: opening a port, registering display
 * buffers in groups, submitting flips, and reading back events, labels and status. Tests on the
 * shared fixture class start with an open port and sixteen distinct buffer addresses, and register
 * the slots they need before flipping to them. Flips and vblanks complete on another thread, so
 * results are checked only after an event arrives or a polled status changes. The last two tests
 * open no port and check event decoding, gamma, mode and the pacing arithmetic directly.
 */
#include <array>
#include <vector>

#include "core/libraries/kernel/event_queues.h"
#include "core/libraries/videoout/video_out.h"
#include "tests/gpu/driver_fixture.h"
#include "tests/tools/guarded_page/guarded_page.h"

namespace Libraries::VideoOut {
namespace {

using Kernel::OrbisKernelEvent;

// Gives an attribute that registration accepts, with the pitch equal to the width by default.
// Tests that need a bad one change a single field of this result.
BufferAttribute Attribute(u32 width = 1920, u32 pitch = 1920) {
    BufferAttribute attr{};
    sceVideoOutSetBufferAttribute(&attr, PixelFormat::A8R8G8B8Srgb, 1, 0, width, 1080, pitch);
    return attr;
}

class VideoOutTest : public DriverTest::DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        handle = sceVideoOutOpen(255, 0, 0, nullptr);
        // Later tests pass a literal 2 as the handle that does not exist, so the open port has to
        // be 1. A failed ASSERT in SetUp keeps the test body from running.
        ASSERT_EQ(handle, 1);
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            // Slots lie 16 MiB apart, from 0x10000000 for slot 0 to 0x1F000000 for slot 15. A
            // 1920x1080 buffer of 4-byte pixels needs about 7.9 MiB, so neighbours do not overlap.
            addresses[i] = reinterpret_cast<void*>(0x10000000 + i * 0x1000000);
        }
    }

    FlipStatus Status() {
        FlipStatus status{};
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
        // After a failed call the test goes on with whatever the record holds.
        EXPECT_EQ(sceVideoOutGetFlipStatus(handle, &status), 0);
        return status;
    }

    s32 handle{};
    std::array<void*, 16> addresses{};
};

TEST_F(VideoOutTest, OpenCloseAndResolution) {
    EXPECT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY);
    // The port is already open here, yet the bad third argument is what gets reported, not the
    // busy port.
    EXPECT_EQ(sceVideoOutOpen(255, 0, 1, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    SceVideoOutResolutionStatus res{};
    ASSERT_EQ(sceVideoOutGetResolutionStatus(handle, &res), 0);
    EXPECT_EQ(res.full_width, 1920);
    EXPECT_EQ(res.pane_height, 1080);
    EXPECT_EQ(res.refresh_rate, 3u);
    const auto attr = Attribute();
    // Buffers, a flip rate and two events are left on the port so that the close below has state
    // to clear.
    ASSERT_EQ(sceVideoOutRegisterBuffers(handle, 0, addresses.data(), 2, &attr), 0);
    ASSERT_EQ(sceVideoOutSetFlipRate(handle, 2), 0);
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, handle, nullptr), 0);
    ASSERT_EQ(sceVideoOutAddVblankEvent(eq, handle, nullptr), 0);

    EXPECT_EQ(sceVideoOutClose(handle), 0);
    {
        // Closing takes the port's events out of the game's queues.
        const auto queue = Kernel::GetEqueue(eq);
        // The event list is read under the queue's own mutex, and the enclosing block releases it
        // before the port is used again.
        std::scoped_lock lock{queue->m_mutex};
        EXPECT_TRUE(queue->m_events.empty());
    }
    // The number in handle has not changed; it is refused because the port behind it is closed.
    EXPECT_EQ(sceVideoOutGetResolutionStatus(handle, &res), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 0, addresses.data(), 2, &attr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    // Opening hands out 1 again, so handle is valid for the remaining checks without being
    // assigned anew.
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    // Reopened with empty slots: the same slots register again into group 0.
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 0, addresses.data(), 2, &attr), 0);
    // -1 means that no buffer is on screen.
    EXPECT_EQ(Status().current_buffer, -1);
}

// A successful registration returns its group index, from 0 to 3. The presenter's list ends at 2 +
// 2 + 0 + 1 + 2 = 7 entries: refused calls add nothing, repeated addresses count again, and
// unregistering a group takes none out.
TEST_F(VideoOutTest, RegistrationRules) {
    const auto attr = Attribute();
    // Four groups, then none left even for free slots.
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 0, addresses.data(), 2, &attr), 0);
    // Slots 14 and 15 are the last two, so this range just fits.
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 14, addresses.data(), 2, &attr), 1);
    // A registration of zero buffers occupies no slot but still uses up a group.
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 2, addresses.data(), 0, &attr), 2);
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 1, addresses.data(), 1, &attr),
              ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED);
    // Slot 15 is free, but 15 + 2 = 17 runs past the 16 slots.
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 15, addresses.data(), 2, &attr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, -1, addresses.data(), 2, &attr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 4, addresses.data(), 1, &attr), 3);
    // Slot 5 is free; the call fails because groups 0 to 3 are all taken.
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 5, addresses.data(), 1, &attr),
              ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT);
    // Freed group: its slots register again under a new group.
    EXPECT_EQ(sceVideoOutUnregisterBuffers(handle, 0), 0);
    // Group 0 was freed just above, so a second release is refused, as is index 4, which lies past
    // the last group.
    EXPECT_EQ(sceVideoOutUnregisterBuffers(handle, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutUnregisterBuffers(handle, 4), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 0, addresses.data(), 2, &attr), 0);
    // Slots 0 and 1 are occupied at this point, so the null address list is reported ahead of the
    // occupied slots.
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 0, nullptr, 2, &attr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
    // Every registered address reaches the presenter's list.
    EXPECT_EQ(Libraries::GnmDriver::presenter->vo_buffers_addr.size(), 7u);
}

TEST_F(VideoOutTest, RegisteredBuffersAreAnnouncedOnTheCommandProcessorThread) {
    std::vector<VAddr> seen;
    bool on_cp_thread = true;
    u32 width = 0;
    // The sink writes to locals without a lock, and the test reads them as soon as registration
    // returns. That works only while the registering call waits until the sink has run for each
    // address.
    SetDisplayBufferSink([&](const BufferAttributeGroup& group, VAddr address) {
        seen.push_back(address);
        // The && keeps a single call on the wrong thread from being hidden by a later good one.
        // The flag starts out true, so the check of seen is what proves that the sink ran at all.
        on_cp_thread = on_cp_thread && GnmDriver::liverpool->IsCurrentCpThread();
        width = group.attrib.width;
    });
    // Removes the sink on every way out, including the early return of a failed ASSERT. It is
    // declared after the captured locals and so is destroyed before them, which keeps the sink
    // from outliving what it refers to.
    struct Reset {
        ~Reset() {
            SetDisplayBufferSink(nullptr);
        }
    } reset;
    const auto attr = Attribute();
    ASSERT_EQ(sceVideoOutRegisterBuffers(handle, 0, addresses.data(), 2, &attr), 0);
    EXPECT_EQ(seen, (std::vector<VAddr>{reinterpret_cast<VAddr>(addresses[0]),
                                        reinterpret_cast<VAddr>(addresses[1])}));
    EXPECT_TRUE(on_cp_thread);
    EXPECT_EQ(width, 1920u);
    // A refused registration announces nothing.
    EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 1, addresses.data(), 1, &attr),
              ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(VideoOutTest, AttributeChecks) {
    struct Case {
        const char* name;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer.
        void (*edit)(BufferAttribute&);
        s32 expected;
    };
    const Case cases[] = {
        {"pitch equal to width", [](BufferAttribute&) {}, 0},
        {"pitch below width", [](BufferAttribute& a) { a.pitch_in_pixel = a.width - 1; },
         ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH},
        {"aspect ratio", [](BufferAttribute& a) { a.aspect_ratio = 1; },
         ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO},
        {"tiling mode", [](BufferAttribute& a) { a.tiling_mode = static_cast<TilingMode>(2); },
         ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE},
        {"reserved", [](BufferAttribute& a) { a.reserved1 = 1; },
         ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
        {"half-float pixels",
         [](BufferAttribute& a) { a.pixel_format = PixelFormat::A16R16G16B16Float; },
         ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
        {"pixel format outside the table",
         [](BufferAttribute& a) { a.pixel_format = static_cast<PixelFormat>(0x12345678); },
         ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
        {"pixel format Unknown", [](BufferAttribute& a) { a.pixel_format = PixelFormat::Unknown; },
         ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits a new attribute, so one case's bad field cannot cause the next one's
        // error.
        auto attr = Attribute();
        c.edit(attr);
        const s32 rc = sceVideoOutRegisterBuffers(handle, 0, addresses.data(), 1, &attr);
        EXPECT_EQ(rc, c.expected);
        // Only an accepted attribute leaves a group behind. It has to be released again, or the
        // next case would find slot 0 occupied.
        if (rc == 0) {
            EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(handle, 0, &attr), 0);
            sceVideoOutUnregisterBuffers(handle, 0);
        }
    }
    // No group is registered after the loop, so even a valid attribute cannot be changed for group
    // 0.
    auto attr = Attribute();
    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(handle, 0, &attr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
}

// The present thread writes the labels; read and set them as the guest's polling would.
static u64 LabelOf(const u64* labels, int index) {
    // The acquire load pairs with a release store: once the new value is seen, the writes made
    // before it are visible too.
    return __atomic_load_n(&labels[index], __ATOMIC_ACQUIRE);
}
static void SetLabel(u64* labels, int index, u64 value) {
    __atomic_store_n(&labels[index], value, __ATOMIC_RELEASE);
}

TEST_F(VideoOutTest, FlipsDeliverEventsAndReleaseLabels) {
    int tag = 0;
    // The event is added before the first flip, so that flip cannot complete unnoticed.
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, handle, &tag), 0);
    const auto attr = Attribute();
    ASSERT_EQ(sceVideoOutRegisterBuffers(handle, 0, addresses.data(), 8, &attr), 0);
    uintptr_t labels_addr = 0;
    // The return value is the number of labels, 16, matching the number of buffer slots.
    ASSERT_EQ(sceVideoOutGetBufferLabelAddress(handle, &labels_addr), 16);
    auto* labels = reinterpret_cast<u64*>(labels_addr);

    // The test marks the buffer as in use itself, as the game would. The label goes back to 0 only
    // when another flip takes the buffer off the screen.
    SetLabel(labels, 3, 1);
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 3, 1, 0x55), 0);
    OrbisKernelEvent ev{};
    ASSERT_EQ(WaitEvent(&ev), 1);
    EXPECT_EQ(sceVideoOutGetEventId(&ev), 0);
    s64 data = 0;
    ASSERT_EQ(sceVideoOutGetEventData(&ev, &data), 0);
    EXPECT_EQ(data, 0x55);
    EXPECT_EQ(ev.udata, &tag);
    // The flip argument sits above bit 15 of the raw data, while bits 12 to 15 hold a small
    // number, 1 after this single flip.
    EXPECT_EQ((ev.data >> 12) & 0xF, 1u);
    FlipStatus status = Status();
    EXPECT_EQ(status.count, 1u);
    EXPECT_EQ(status.current_buffer, 3);
    EXPECT_EQ(status.flip_arg, 0x55);
    EXPECT_EQ(status.flip_pending_num, 0);

    // A flip mode other than 1 is only warned about.
    SetLabel(labels, 5, 1);
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 5, 2, 0x56), 0);
    ASSERT_EQ(WaitEvent(&ev), 1);
    // The buffer that left the screen is released right after the flip event is raised.
    EXPECT_TRUE(DriverTest::WaitUntil([&] { return LabelOf(labels, 3) == 0; }));
    // Buffer 5 is now the one on screen, so its label must still be set while that of buffer 3 is
    // cleared.
    EXPECT_EQ(LabelOf(labels, 5), 1u);
    EXPECT_EQ(Status().current_buffer, 5);

    // Index -1 blanks the screen. It counts as a flip, which brings the count to 3, and releases
    // buffer 5 like any other.
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, -1, 1, 0x57), 0);
    ASSERT_EQ(WaitEvent(&ev), 1);
    EXPECT_TRUE(DriverTest::WaitUntil([&] { return LabelOf(labels, 5) == 0; }));
    status = Status();
    EXPECT_EQ(status.current_buffer, -1);
    EXPECT_EQ(status.count, 3u);
    EXPECT_GE(Libraries::GnmDriver::presenter->GamePresents(), 3u);

    // A deleted flip event is not delivered any more.
    ASSERT_EQ(sceVideoOutDeleteFlipEvent(eq, handle), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 1, 1, 0x58), 0);
    // Waiting for the fourth flip first matters: otherwise an empty queue could just mean that the
    // flip had not happened yet. The wait after it uses a timeout of 0 and only looks.
    ASSERT_TRUE(DriverTest::WaitUntil([&] { return Status().count == 4; }));
    EXPECT_EQ(WaitEvent(&ev, 0), 0);
}

// The game's status records on pages whose write faults and is served only after a call that takes the
// same port lock went through, as a fault on a GPU-guarded page waits for the command processor
// while its flip handler takes the port's lock: the records are read and written unlocked.
TEST_F(VideoOutTest, GuardedStatusRecordsAreWrittenWithThePortUnlocked) {
    FlipStatus flip_copy{};
    {
        // The callback makes the same status call into an ordinary local record. If the outer call
        // held the port lock while writing to the page, the callback could not get through in
        // time.
        KelTest::GuardedPage page{[&] { sceVideoOutGetFlipStatus(handle, &flip_copy); }};
        page.Guard();
        auto* status = page.At<FlipStatus>(128);
        ASSERT_EQ(sceVideoOutGetFlipStatus(handle, status), 0);
        EXPECT_TRUE(page.Faulted());
        EXPECT_TRUE(page.ServedInTime());
        // Nothing has been flipped yet, so both the buffer index and the flip argument still read
        // -1.
        EXPECT_EQ(status->current_buffer, -1);
        EXPECT_EQ(status->flip_arg, -1);
    }
    // Vblanks go on while the write is held up, so the copy taken by the callback may be ahead,
    // for example 11 against 10 on the page. Hence the check below is not for equality.
    SceVideoOutVblankStatus vblank_copy{};
    {
        KelTest::GuardedPage page{[&] { sceVideoOutGetVblankStatus(handle, &vblank_copy); }};
        page.Guard();
        auto* status = page.At<SceVideoOutVblankStatus>(64);
        ASSERT_EQ(sceVideoOutGetVblankStatus(handle, status), 0);
        EXPECT_TRUE(page.Faulted());
        EXPECT_TRUE(page.ServedInTime());
        // Copied before the fault that let the other copy be taken.
        EXPECT_LE(status->count, vblank_copy.count);
    }
}

TEST_F(VideoOutTest, SubmitFlipRefusals) {
    const auto attr = Attribute();
    ASSERT_EQ(sceVideoOutRegisterBuffers(handle, 0, addresses.data(), 2, &attr), 0);
    // Three ways to miss: 16 is past the last slot, -2 is below the blank index -1, and 4 is in
    // range but has no buffer registered.
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 16, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, -2, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 4, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX);
    EXPECT_EQ(sceVideoOutSubmitFlip(2, 0, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);

    // A huge rate leaves every flip pending: 17 fit, the 18th does not, a blank one still does.
    // The vblank whose count is a multiple of the rate + 1 may still take one flip off the queue
    // while it fills, so the queue is filled until it refuses.
    ASSERT_EQ(sceVideoOutSetFlipRate(handle, 0x7FFFFFFE), 0);
    // The rate + 1 is 0x7FFFFFFF, so after count 0 the next vblank that may flip is over two
    // billion away. The limit of 40 ends the loop even if the queue never refuses.
    int accepted = 0;
    s32 result = 0;
    while (accepted < 40 && (result = sceVideoOutSubmitFlip(handle, accepted % 2, 1, accepted)) == 0) {
        ++accepted;
    }
    EXPECT_EQ(result, ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL);
    EXPECT_GE(accepted, 17);
    // 17 accepted means that no flip was taken while filling, 18 that one was. Either way 17 are
    // left pending.
    EXPECT_LE(accepted, 18);
    EXPECT_EQ(sceVideoOutIsFlipPending(handle), 17);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, -1, 1, 99), 0);
    EXPECT_EQ(sceVideoOutIsFlipPending(handle), 18);
}

TEST_F(VideoOutTest, NegativeFlipRateIsRefused) {
    // The flip decision divides by rate + 1; -1 would divide by zero on the present thread.
    EXPECT_EQ(sceVideoOutSetFlipRate(handle, -1), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutSetFlipRate(handle, -7), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    // A flip that still completes shows that the refused rates did not disturb the port's pacing.
    const auto attr = Attribute();
    ASSERT_EQ(sceVideoOutRegisterBuffers(handle, 0, addresses.data(), 1, &attr), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 1), 0);
    ASSERT_TRUE(DriverTest::WaitUntil([&] { return Status().count == 1; }));
}

TEST_F(VideoOutTest, VblanksAdvanceAndSkipDeletedQueues) {
    s64 doomed = 0;
    // This queue is deleted while its vblank event is still registered on the port, so the next
    // vblanks meet a queue that is gone.
    ASSERT_EQ(Kernel::sceKernelCreateEqueue(&doomed, "doomed"), 0);
    ASSERT_EQ(sceVideoOutAddVblankEvent(doomed, handle, nullptr), 0);
    ASSERT_EQ(sceVideoOutAddVblankEvent(eq, handle, nullptr), 0);
    ASSERT_EQ(Kernel::sceKernelDeleteEqueue(doomed), 0);
    SceVideoOutVblankStatus before{};
    ASSERT_EQ(sceVideoOutGetVblankStatus(handle, &before), 0);
    ASSERT_EQ(sceVideoOutWaitVblank(handle), 0);
    ASSERT_EQ(sceVideoOutWaitVblank(handle), 0);
    SceVideoOutVblankStatus after{};
    ASSERT_EQ(sceVideoOutGetVblankStatus(handle, &after), 0);
    EXPECT_GE(after.count, before.count + 2);
    OrbisKernelEvent ev{};
    ASSERT_EQ(WaitEvent(&ev), 1);
    EXPECT_EQ(sceVideoOutGetEventId(&ev), 1);
    s64 count = 0;
    ASSERT_EQ(sceVideoOutGetEventData(&ev, &count), 0);
    // The event may come from a vblank after the status was read, so it may be one ahead: with
    // after.count at 12, 13 still passes.
    EXPECT_LT(static_cast<u64>(count), after.count + 2);
    EXPECT_EQ(sceVideoOutAddVblankEvent(0x7777, handle, nullptr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE);
    EXPECT_EQ(sceVideoOutAddVblankEvent(eq, 2, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sceVideoOutGetVblankStatus(handle, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
}

TEST(VideoOutEvents, EventIdsDataAndGamma) {
    using Kernel::EventFilter;
    // Several idents can share one id, as 7 and 99 do, and an ident without a mapping, such as 5,
    // is an error.
    const std::pair<u64, s32> ids[] = {{6, 0},
                                       {7, 1},
                                       {99, 1},
                                       {81, 8},
                                       {88, 12},
                                       {89, 2},
                                       {5, ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT}};
    for (const auto& [ident, expected] : ids) {
        const OrbisKernelEvent ev{ident, static_cast<s16>(EventFilter::VideoOut), 0, 0, 0, nullptr};
        EXPECT_EQ(sceVideoOutGetEventId(&ev), expected) << ident;
    }
    // Ident 6 is a flip only under the video out filter; the same number under the user filter is
    // refused.
    const OrbisKernelEvent user{6, static_cast<s16>(EventFilter::User), 0, 0, 0, nullptr};
    s64 data = 0;
    EXPECT_EQ(sceVideoOutGetEventId(&user), ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT);
    EXPECT_EQ(sceVideoOutGetEventData(&user, &data), ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT);
    EXPECT_EQ(sceVideoOutGetEventId(nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
    // The low 16 bits are filled on purpose: the decoded value must be 0xABCDEF with none of them
    // left in it.
    const OrbisKernelEvent flip{6, static_cast<s16>(EventFilter::VideoOut), 0,
                                0, (u64{0xABCDEF} << 16) | 0x3FFF,          nullptr};
    ASSERT_EQ(sceVideoOutGetEventData(&flip, &data), 0);
    EXPECT_EQ(data, 0xABCDEF);

    SceVideoOutColorSettings settings{};
    // Both ends of the range 0.1 to 2.0 are accepted, and values 0.01 outside are refused.
    EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, 0.1f), 0);
    EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, 2.0f), 0);
    EXPECT_EQ(settings.gamma, 2.0f);
    EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, 0.09f),
              ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, 2.01f),
              ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);

    Mode mode{};
    sceVideoOutModeSetAny_(&mode, sizeof(mode));
    EXPECT_EQ(mode.size, sizeof(Mode));
    EXPECT_EQ(mode.colorimetry, 0xFF);
}

TEST(VideoOutPacing, FlipDecisionAndFrameTime) {
    // Each interval is 2'083'333 ns shorter than the frame: 16'666'666 - 2'083'333 for 60 and
    // 33'333'333 - 2'083'333 for 30. A vblank that comes slightly early therefore still passes. A
    // limit of 0 means no waiting.
    EXPECT_EQ(LimitIntervalNs(60), 14'583'333);
    EXPECT_EQ(LimitIntervalNs(30), 31'250'000);
    EXPECT_EQ(LimitIntervalNs(0), 0);
    struct Case {
        u64 count;
        u32 rate;
        u32 limit;
        s64 since;
        bool due;
    };
    // A flip is due when count divides evenly by rate + 1 and, with a limit set, since has reached
    // the interval. So 9 with rate 2 is due (9 % 3 = 0) and 10 is not. With rate 0xFFFFFFFF the
    // sum must be formed in 64 bits, as in 32 it would wrap to a zero divisor.
    const Case cases[] = {
        {7, 0, 0, 0, true},           {8, 1, 0, 0, true},
        {9, 1, 0, 0, false},          {9, 2, 0, 0, true},
        {10, 2, 0, 0, false},         {0, 0xFFFFFFFF, 0, 0, true},
        {5, 0xFFFFFFFF, 0, 0, false}, {4, 0, 60, 14'583'332, false},
        {4, 0, 60, 14'583'333, true}, {4, 1, 60, 20'000'000, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FlipDue(c.count, c.rate, c.limit, c.since, LimitIntervalNs(c.limit)), c.due)
            << c.count << " " << c.rate << " " << c.limit << " " << c.since;
    }
    // A gap of 80 ms counts as 50 ms; the average moves an eighth of the way.
    EXPECT_EQ(NextFrameTime(16'666'667, 80'000'000), 16'666'667 + (50'000'000 - 16'666'667) / 8);
    // A shorter gap pulls the average down the same way: (8'666'667 - 16'666'667) / 8 =
    // -1'000'000.
    EXPECT_EQ(NextFrameTime(16'666'667, 8'666'667), 15'666'667);
}

} // namespace
} // namespace Libraries::VideoOut
