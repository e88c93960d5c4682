/*
 * Emulates the console's video output: a single port with buffer slots, attribute groups, a flip
 * queue and vblank and flip events. Registered buffers are checked, stored in slots and announced
 * to the texture cache. SubmitFlip counts a flip and has its frame prepared, normally on the
 * command-processor thread, then queues it as a request. The present thread ticks once per vblank
 * period, takes at most one due request, shows it, updates the flip status and raises the events.
 * The port's port_mutex covers flip status and flip events, its vo_mutex vblank state and label
 * waits, and the driver's mutex the request queue.
 */
#include "gpu/videoout/video_out_driver.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/libraries/kernel/equeue.h"
#include "core/tsc.h"
#include "gpu/fsr_upscale.h"
#include "gpu/gnm/gnm_driver.h"
#include "gpu/imgui_display.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_presenter.h"

namespace Libraries::VideoOut {

std::unique_ptr<VideoOutDriver> driver;

namespace {

using Clock = std::chrono::steady_clock;
using Kernel::EventFilter;

std::atomic<ProcessTimeUs> process_time_source{nullptr};

std::mutex display_sink_mutex;
DisplayBufferSink display_sink;

// Hands the buffers to the sink on the command-processor thread, which owns the texture cache;
// the game's thread waits until they are cached.
void AnnounceDisplayBuffers(const BufferAttributeGroup& group, const std::vector<VAddr>& addresses) {
    DisplayBufferSink sink;
    {
        // The sink is copied under the lock and called after it is released, so a slow sink does
        // not block SetDisplayBufferSink.
        std::scoped_lock lock{display_sink_mutex};
        sink = display_sink;
    }
    if (!sink || addresses.empty()) {
        return;
    }
    const auto announce = [&] {
        for (const VAddr address : addresses) {
            sink(group, address);
        }
    };
    AmdGpu::Liverpool* const liverpool = GnmDriver::liverpool.get();
    // Waiting for a command from the command-processor thread itself would wait on its own queue,
    // so there the call is made directly. Elsewhere the wait is also what keeps the lambda's
    // references to this call's locals valid.
    if (liverpool != nullptr && !liverpool->IsCurrentCpThread()) {
        liverpool->SendCommand<true>(announce);
    } else {
        announce();
    }
}

u64 ProcessTime() {
    const ProcessTimeUs source = process_time_source.load(std::memory_order_relaxed);
    return source != nullptr ? source() : 0;
}

s64 SteadyNs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Puts the port back to its unused state, where -1 stands for no buffer, no group and no earlier
// flip. The event lists and the open flag are not touched, so Close deals with those separately.
void ResetPortState(VideoOutPort& port) {
    for (auto& slot : port.buffer_slots) {
        slot = VideoOutBuffer{};
    }
    for (std::size_t i = 0; i < port.buffer_labels.size(); ++i) {
        port.StoreLabel(i, 0);
    }
    port.groups.fill(BufferAttributeGroup{});
    port.flip_status = FlipStatus{};
    port.flip_status.flip_arg = -1;
    port.flip_status.current_buffer = -1;
    port.vblank_status = SceVideoOutVblankStatus{};
    port.flip_rate = 0;
    port.prev_index = -1;
}

// Checks shared by registration and attribute changes; 0 when the attribute is acceptable.
s32 CheckAttribute(const BufferAttribute& attr) {
    // The first test that fails decides the error code the game sees, so the order of the tests
    // matters when several fields are wrong.
    if (attr.reserved0 != 0 || attr.reserved1 != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid reserved members");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (attr.aspect_ratio != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid aspect ratio = {}", attr.aspect_ratio);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO;
    }
    if (attr.pitch_in_pixel < attr.width) {
        LOG_ERROR(Lib_VideoOut, "Buffer width {} is larger than pitch {}", attr.width,
                  attr.pitch_in_pixel);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH;
    }
    // The unsigned cast lets one comparison refuse negative values too; only modes 0 and 1 pass.
    if (static_cast<u32>(attr.tiling_mode) > 1) {
        LOG_ERROR(Lib_VideoOut, "Invalid tilingMode = {}", static_cast<u32>(attr.tiling_mode));
        return ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE;
    }
    // A buffer of a pixel format outside the table has no layout to show it by, and half-float
    // buffers have none in the texture cache or the presenter.
    if (GetPixelFormatString(attr.pixel_format) == "Unknown" ||
        attr.pixel_format == PixelFormat::A16R16G16B16Float) {
        LOG_ERROR(Lib_VideoOut, "Invalid pixelFormat = {:#x}", static_cast<u32>(attr.pixel_format));
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    return 0;
}

// Triggers the video-out event `id` in every listed queue that still exists. The caller holds
// the lock that guards the list.
void TriggerListed(const std::vector<s64>& handles, u64 id, u64 hint) {
    // The lists hold handles and not pointers, so a queue the game has deleted in the meantime is
    // simply skipped.
    for (const s64 handle : handles) {
        if (const auto queue = Kernel::GetEqueue(handle)) {
            queue->TriggerEvent(id, EventFilter::VideoOut, reinterpret_cast<void*>(hint));
        }
    }
}

void RemoveListed(std::vector<s64>& handles, u64 id) {
    for (const s64 handle : handles) {
        if (const auto queue = Kernel::GetEqueue(handle)) {
            queue->RemoveEvent(id, EventFilter::VideoOut);
        }
    }
    handles.clear();
}

} // namespace

void SetDisplayBufferSink(DisplayBufferSink sink) {
    std::scoped_lock lock{display_sink_mutex};
    // A registration already under way keeps the sink it copied; the new one applies from the next
    // registration on.
    display_sink = std::move(sink);
}

void SetProcessTimeSource(ProcessTimeUs source) {
    process_time_source.store(source, std::memory_order_relaxed);
}

// CheckAttribute compares the result with "Unknown" to refuse a format, so this text is part of
// the check, and a format added here becomes acceptable to registration unless it is excluded
// there.
std::string_view GetPixelFormatString(PixelFormat format) {
    switch (format) {
    case PixelFormat::A8R8G8B8Srgb:
        return "A8R8G8B8Srgb";
    case PixelFormat::A8B8G8R8Srgb:
        return "A8B8G8R8Srgb";
    case PixelFormat::A2R10G10B10:
        return "A2R10G10B10";
    case PixelFormat::A2R10G10B10Srgb:
        return "A2R10G10B10Srgb";
    case PixelFormat::A2R10G10B10Bt2020Pq:
        return "A2R10G10B10Bt2020Pq";
    case PixelFormat::A16R16G16B16Float:
        return "A16R16G16B16Float";
    default:
        // The value comes from the game's attribute: a log line names it, the checks refuse it.
        return "Unknown";
    }
}

namespace {

// An exit runs the process's exit handlers newest first. The Vulkan driver registers its own
// while it loads and while it compiles its first shaders, which the presenter has it do before
// this driver exists; once one of those has run, GPU work still in flight faults inside it. So
// presentation is stopped and drained by a handler armed here, which runs before the driver's.
// The device itself is left to the process's end, as when the window closes: the window and
// command-processor threads still run and would use it.
std::atomic<bool> stopped_at_exit{false};

void StopAtExit() {
    // The exchange lets just the first call through, so the teardown is not run twice.
    if (stopped_at_exit.exchange(true)) {
        return;
    }
    // The present thread uses the presenter, so it has to be stopped and joined before the
    // presenter is drained and given up.
    if (driver) {
        driver->StopPresenting();
    }
    if (GnmDriver::presenter) {
        GnmDriver::presenter->FinishPresentation();
        (void)GnmDriver::presenter.release();
    }
}

void ArmStopAtExit() {
    std::atexit(StopAtExit);
}

} // namespace

VideoOutDriver::VideoOutDriver(u32 width, u32 height, u32 frame_limit_)
    : frame_limit{frame_limit_} {
    main_port.resolution.full_width = static_cast<s32>(width);
    main_port.resolution.full_height = static_cast<s32>(height);
    main_port.resolution.pane_width = static_cast<s32>(width);
    main_port.resolution.pane_height = static_cast<s32>(height);
    main_port.resolution.refresh_rate = 3; // 59.94 Hz
    main_port.resolution.screen_size_in_inch = 50.0f;
    ResetPortState(main_port);
    // Started after the port has been set up, because the thread reads the port from its first
    // tick.
    present_thread = std::jthread{[this](std::stop_token token) { PresentThread(token); }};
    ArmStopAtExit();
}

VideoOutDriver::~VideoOutDriver() {
    StopPresenting();
}

void VideoOutDriver::StopPresenting() {
    present_thread.request_stop();
    // A thread cannot join itself, and a second call finds nothing left to join, so the exit
    // handler and the destructor may both come here.
    if (present_thread.joinable() && present_thread.get_id() != std::this_thread::get_id()) {
        present_thread.join();
    }
}

s32 VideoOutDriver::Open(const ServiceThreadParams* /*params*/) {
    // There is one port, and its handle is 1, so a second open reports busy until Close. GetPort
    // accepts that same handle and gives null for others.
    if (main_port.is_open) {
        return ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY;
    }
    main_port.is_open = true;
    if (GnmDriver::liverpool) {
        GnmDriver::liverpool->vo_port = &main_port;
    }
    return 1;
}

VideoOutPort* VideoOutDriver::GetPort(s32 handle) {
    return handle == 1 ? &main_port : nullptr;
}

void VideoOutDriver::Close(s32 /*handle*/) {
    // The driver lock is held throughout, while the two port locks are taken one after the other,
    // each around the event list it guards.
    std::scoped_lock lock{mutex};
    main_port.is_open = false;
    ResetPortState(main_port);
    {
        std::scoped_lock port_lock{main_port.port_mutex};
        RemoveListed(main_port.flip_events, FlipEventId);
    }
    std::scoped_lock vo_lock{main_port.vo_mutex};
    RemoveListed(main_port.vblank_events, VblankEventId);
}

s32 VideoOutDriver::RegisterBuffers(VideoOutPort* port, s32 start_index, void* const* addresses,
                                    s32 buffer_num, const BufferAttribute* game_attribute) {
    // Read once, so that what is checked is what is kept.
    const BufferAttribute attr = *game_attribute;
    const BufferAttribute* const attribute = &attr;
    // Takes the lowest free group. Its index is returned to the game, which passes it back to
    // unregister the buffers or change their attribute.
    s32 group = -1;
    for (std::size_t i = 0; i < port->groups.size(); ++i) {
        if (!port->groups[i].is_occupied) {
            group = static_cast<s32>(i);
            break;
        }
    }
    if (group < 0) {
        return ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT;
    }
    // Compared as unsigned 64-bit numbers so that negative values fail too.
    const u64 start = static_cast<u64>(static_cast<s64>(start_index));
    const u64 num = static_cast<u64>(static_cast<s64>(buffer_num));
    // The sum alone is not enough because it can wrap: a start of -1 becomes 2^64-1, and adding
    // one buffer gives 0. The separate tests catch that.
    if (start + num > MaxDisplayBuffers || start > MaxDisplayBuffers || num > MaxDisplayBuffers) {
        LOG_ERROR(Lib_VideoOut,
                  "Attempted to register too many buffers startIndex = {}, bufferNum = {}",
                  start_index, buffer_num);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // Slots and attribute are checked before anything is written, so a refused registration leaves
    // the port as it was.
    for (u64 s = start; s < start + num; ++s) {
        if (port->buffer_slots[s].group_index != -1) {
            return ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED;
        }
    }
    if (const s32 rc = CheckAttribute(*attribute); rc != 0) {
        return rc;
    }
    LOG_INFO(
        Lib_VideoOut,
        "startIndex = {}, bufferNum = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, "
        "width = {}, height = {}, pitchInPixel = {}, option = {:#x}",
        start_index, buffer_num, GetPixelFormatString(attribute->pixel_format),
        attribute->aspect_ratio, static_cast<u32>(attribute->tiling_mode), attribute->width,
        attribute->height, attribute->pitch_in_pixel, attribute->option);
    port->groups[group].attrib = *attribute;
    port->groups[group].is_occupied = true;
    std::vector<VAddr> announced;
    for (u64 i = 0; i < num; ++i) {
        const u64 s = start + i;
        const u64 address = reinterpret_cast<u64>(addresses[i]);
        announced.push_back(address);
        // The slot points at its group by index, so a later attribute change applies to each
        // buffer of the group at once.
        port->buffer_slots[s] = VideoOutBuffer{group, address, 0};
        // A new buffer starts with a zero label, the same value Flip stores for a buffer that the
        // next flip has replaced. Threads waiting on labels are woken to look again.
        port->StoreLabel(s, 0);
        {
            std::scoped_lock lock{port->vo_mutex};
            port->vo_cv.notify_all();
        }
        if (GnmDriver::presenter) {
            GnmDriver::presenter->RegisterVideoOutSurface(address);
        }
        LOG_INFO(Lib_VideoOut, "buffers[{}] = {:#x}", s, address);
    }
    // Done last, when the slots and the presenter already know the buffers, since this call may
    // block until the command-processor thread has run the sink.
    AnnounceDisplayBuffers(port->groups[group], announced);
    return group;
}

s32 VideoOutDriver::UnregisterBuffers(VideoOutPort* port, s32 attribute_index) {
    // As an unsigned number a negative index becomes very large, so a single comparison covers
    // both ends of the range.
    const u32 index = static_cast<u32>(attribute_index);
    if (index >= MaxDisplayBufferGroups || !port->groups[index].is_occupied) {
        LOG_ERROR(Lib_VideoOut, "Invalid attribute index {}", attribute_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    port->groups[index].is_occupied = false;
    for (auto& slot : port->buffer_slots) {
        if (slot.group_index == attribute_index) {
            // Only the link to the group is cut. SubmitFlipInternal looks at it when preparing a
            // frame, so a flip accepted earlier finds -1 and shows blank.
            slot.group_index = -1;
        }
    }
    return 0;
}

s32 VideoOutDriver::ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index,
                                          const BufferAttribute* attribute) {
    const u32 index = static_cast<u32>(attribute_index);
    if (index >= MaxDisplayBufferGroups || !port->groups[index].is_occupied) {
        LOG_ERROR(Lib_VideoOut, "Invalid attribute index {}", attribute_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // The game's record is read once, before the port lock: what was checked is what is kept,
    // and a fault on the record is never served while the flip handlers' lock is held.
    const BufferAttribute attr = *attribute;
    if (const s32 rc = CheckAttribute(attr); rc != 0) {
        return rc;
    }
    LOG_INFO(
        Lib_VideoOut,
        "attributeIndex = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, width = {}, "
        "height = {}, pitchInPixel = {}, option = {:#x}",
        attribute_index, GetPixelFormatString(attr.pixel_format), attr.aspect_ratio,
        static_cast<u32>(attr.tiling_mode), attr.width, attr.height, attr.pitch_in_pixel,
        attr.option);
    std::scoped_lock lock{port->port_mutex};
    port->groups[index].attrib = attr;
    return 0;
}

bool VideoOutDriver::SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop) {
    {
        std::scoped_lock lock{port->port_mutex};
        // With 17 flips pending the next one is refused, but a blank flip, index -1, is accepted
        // even then.
        if (index != -1 && port->flip_status.flip_pending_num >= 17) {
            LOG_ERROR(Lib_VideoOut, "Flip queue is full");
            return false;
        }
        if (is_eop) {
            ++port->flip_status.gc_queue_num;
        }
        // Counted on acceptance, before a frame exists. Flip takes the same counts down again, so
        // each accepted flip has to reach the request queue exactly once or the queue would seem
        // to stay full.
        ++port->flip_status.flip_pending_num;
        port->flip_status.submit_tsc = Kernel::sceKernelReadTsc();
    }
    // End-of-pipe flips prepare their frame on the calling thread; others are handed to the
    // command processor. The lambda copies its arguments, so it does not depend on this call's
    // locals. True means the flip was accepted, not that it has been shown.
    if (is_eop || !GnmDriver::liverpool) {
        SubmitFlipInternal(port, index, flip_arg, is_eop);
    } else {
        GnmDriver::liverpool->SendCommand(
            [this, port, index, flip_arg] { SubmitFlipInternal(port, index, flip_arg, false); });
    }
    return true;
}

void VideoOutDriver::SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop) {
    ++kel::fsr::g_stats.flips;
    Vulkan::Frame* frame = nullptr;
    // Index -1 asks for a blank frame and has to be tested first, since it must not be used to
    // index the slots.
    const s32 group = index == -1 ? -1 : port->buffer_slots[index].group_index;
    if (index != -1 && group < 0) {
        // The slot was unregistered after the flip was accepted: a blank frame keeps the flip's
        // accounting whole.
        LOG_ERROR(Lib_VideoOut, "Flip of bufferIndex = {}, which is not registered, shows blank",
                  index);
    }
    if (group < 0) {
        frame = GnmDriver::presenter->PrepareBlankFrame(false);
    } else {
        const VideoOutBuffer& slot = port->buffer_slots[index];
        frame = GnmDriver::presenter->PrepareFrame(port->groups[group], slot.address_left);
    }
    Vulkan::Frame* generated = kel::fsr::TakeGeneratedFrame();
    // The frame is prepared before the lock is taken, so the present thread is not held up by that
    // work when it looks for a request.
    std::scoped_lock lock{mutex};
    requests.push_back(Request{frame, port, flip_arg, index, is_eop, generated});
}

// Completes one request: it shows the frame if asked, advances the flip status, raises the flip
// events and releases the buffer shown before. With `present` false the caller shows the frame
// itself, yet the game is told now that its flip happened.
void VideoOutDriver::Flip(const Request& req, u64 /*vblank_count*/, bool present) {
    VideoOutPort& port = *req.port;
    auto& presenter = *GnmDriver::presenter;
    if (presenter.IsHDRSupported()) {
        presenter.SetHDR(port.is_hdr);
    }
    if (present) {
        presenter.Present(req.frame, false, true);
    }
    {
        std::scoped_lock lock{port.port_mutex};
        FlipStatus& status = port.flip_status;
        ++status.count;
        status.process_time = ProcessTime();
        status.tsc = Kernel::sceKernelReadTsc();
        status.flip_arg = req.flip_arg;
        status.current_buffer = req.index;
        if (req.eop) {
            --status.gc_queue_num;
        }
        --status.flip_pending_num;
        // The event carries the flip argument above the low 16 bits and the event id in them:
        // argument 5 gives 0x50000 combined with the id. The argument's top 16 bits are shifted
        // out.
        TriggerListed(port.flip_events, FlipEventId,
                      (static_cast<u64>(req.flip_arg) << 16) | FlipEventId);
    }
    // The earlier buffer is released only after its successor has been presented or counted. After
    // a reset or a blank flip the index is -1 and there is no label to clear.
    if (port.prev_index != -1) {
        std::scoped_lock lock{port.vo_mutex};
        port.StoreLabel(static_cast<std::size_t>(port.prev_index), 0);
        port.vo_cv.notify_all();
    }
    port.prev_index = req.index;
}

void VideoOutDriver::Vblank(u64 count) {
    VideoOutPort& port = main_port;
    {
        std::scoped_lock lock{port.vo_mutex};
        // The count is the one read at the start of the tick, before the increment below, so the
        // first vblank after a reset reports 0.
        TriggerListed(port.vblank_events, VblankEventId, (count << 16) | VblankEventId);
        ++port.vblank_status.count;
        port.vblank_status.process_time = ProcessTime();
        port.vblank_status.tsc = Kernel::sceKernelReadTsc();
    }
    port.vblank_cv.notify_all();
}

// Each pass of the loop is one vblank: show a held-back real frame if its time has come, take a
// new request if a flip is due, then signal the vblank and wait out the period.
void VideoOutDriver::PresentThread(std::stop_token token) {
    Common::SetCurrentThreadName("brinHost:PresentThread");
    if (frame_limit != 0) {
        std::fprintf(stderr, "VIDEOOUT fps_limit=%u\n", frame_limit);
    }
    const s64 limit_interval = LimitIntervalNs(frame_limit);
    Common::AccurateTimer timer{std::chrono::nanoseconds{VblankPeriodNs}};
    Vulkan::Frame* pending = nullptr;
    Clock::time_point pending_due{};
    // Starts at the frame time of 60 Hz and then follows the measured gap between real flips. It
    // decides how long a real frame is held back behind a generated one.
    s64 frame_time = 16'666'667;
    // Zero means that no flip has happened yet, so the first one has no interval to measure.
    s64 last_flip = 0;
    u64 real_count = 0;
    u64 generated_count = 0;
    int seen_flip_rate = -1;
    VideoOutPort& port = main_port;

    while (!token.stop_requested()) {
        timer.Start();
        const s64 slack = timer.Pending().count();
        u64 count;
        {
            std::scoped_lock lock{port.vo_mutex};
            count = port.vblank_status.count;
        }
        if (!GnmDriver::presenter) {
            // Nothing to present to yet; the vblank clock still runs.
            Vblank(count);
            timer.End();
            continue;
        }
        auto& presenter = *GnmDriver::presenter;
        bool decide = true;
        if (pending != nullptr) {
            const auto now = Clock::now();
            // A held frame due more than about 4.17 ms from now is left for a later tick, and no
            // new request is taken, so it cannot be overtaken. One due in 3 ms is slept for and
            // shown, and the tick then goes on to the next request.
            if (pending_due - now > std::chrono::nanoseconds{4'166'665}) {
                decide = false;
            } else {
                if (pending_due > now) {
                    std::this_thread::sleep_until(pending_due);
                }
                presenter.Present(pending, false, true);
                // Shown once; a held-back frame is never repeated by this path.
                pending = nullptr;
            }
        }
        // Read afresh on every tick, so a change by the game takes effect at the next vblank. It
        // is logged only when it differs from the last value seen.
        const int flip_rate = std::atomic_ref<int>{port.flip_rate}.load(std::memory_order_relaxed);
        if (flip_rate != seen_flip_rate) {
            std::fprintf(stderr, "VIDEOOUT flip_rate=%d (guest) forced=%d\n", flip_rate, -1);
            seen_flip_rate = flip_rate;
        }
        if (decide) {
            // The entry point refuses negative rates; one that slipped through flips every vblank.
            const u32 rate = flip_rate < 0 ? 0 : static_cast<u32>(flip_rate);
            const s64 now_ns = SteadyNs(Clock::now());
            // When no flip is due, requests stay queued in order and the vblank is still signalled
            // below.
            if (!FlipDue(count, rate, frame_limit, now_ns - last_flip, limit_interval)) {
                pending = nullptr;
            } else {
                // A default request has a null frame, so an empty queue takes the same path below
                // as having nothing to show.
                Request req{};
                {
                    std::scoped_lock lock{mutex};
                    if (!requests.empty()) {
                        req = requests.front();
                        requests.pop_front();
                    }
                }
                if (req.frame != nullptr) {
                    const auto t = Clock::now();
                    const s64 t_ns = SteadyNs(t);
                    if (last_flip != 0) {
                        frame_time = NextFrameTime(frame_time, t_ns - last_flip);
                    }
                    ++real_count;
                    if (req.generated != nullptr) {
                        // The generated frame goes first and the real one follows half a frame
                        // time later: at 16.67 ms per frame it is due 8.33 ms after t. Flip runs
                        // at once without presenting, so the game's pacing does not wait for the
                        // held frame.
                        presenter.Present(req.generated, false, false);
                        Flip(req, count, false);
                        pending = req.frame;
                        pending_due = t + std::chrono::nanoseconds{frame_time / 2};
                        ++generated_count;
                        ++kel::fsr::g_stats.fg_generated;
                    } else {
                        Flip(req, count, true);
                        pending = nullptr;
                    }
                    if (real_count % 1024 == 0 && kel::fsr::FgEnabled()) {
                        std::fprintf(stderr,
                                     "FG: shown real %llu generated %llu interval %.2f ms\n",
                                     static_cast<unsigned long long>(real_count),
                                     static_cast<unsigned long long>(generated_count),
                                     static_cast<double>(frame_time) / 1e6);
                    }
                    // Uses the time taken before presenting, so the cost of presenting does not
                    // shift the measured interval.
                    last_flip = t_ns;
                } else if (slack < 0) {
                    // With no new frame, a closed port shows blank, and an open one repeats its
                    // last frame only while the overlay asks to keep drawing. The last frame can
                    // be null, in which case nothing is presented.
                    if (!port.is_open.load(std::memory_order_relaxed)) {
                        presenter.Present(presenter.PrepareBlankFrame(true), false, false);
                    } else if (ImGui::Core::MustKeepDrawing()) {
                        if (Vulkan::Frame* last = presenter.PrepareLastFrame()) {
                            presenter.Present(last, true, true);
                        }
                    }
                }
            }
        }
        // Signalled on every tick whether or not a flip took place, because games also pace
        // themselves by vblanks alone.
        Vblank(count);
        timer.End();
    }
}

} // namespace Libraries::VideoOut
