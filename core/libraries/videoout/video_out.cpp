/*
 * Answers the game's video-out calls by turning a handle into a port record of the shared
 * `driver`, then reading or changing that record or passing the port on to the driver for work on
 * buffers and flips. A plain flip reaches the driver at once; an end-of-pipe flip is parked as a
 * one-shot interrupt handler and makes the same driver call later, on the command-processor
 * thread. Two locks split a port's shared state: port_mutex covers the flip status and the flip
 * event list, vo_mutex the vblank status and the vblank event list. The port lookups use `driver`
 * without a null test, so it has to be created before the game can reach them.
 */
#include "core/libraries/videoout/video_out.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/libraries/kernel/equeue.h"
#include "core/platform.h"
#include "gpu/gnm/gnm_driver.h"
#include "video_core/renderer_vulkan/vk_presenter.h"

namespace Libraries::VideoOut {

namespace {

using Kernel::EventFilter;

// Tests bit 29 of the attribute word. Both the capability report and the output mode switch ask
// here, so a game without the bit is neither offered HDR nor able to turn it on.
bool GameAllowsHdr() {
    // Read without the initialisation check: before the game's parameters are known, no HDR.
    return (Common::Singleton<Common::ElfInfo>::Instance()->psf_attributes.raw & 0x20000000) != 0;
}

// A copy of a port record taken under its lock, for the game's memory to receive after the lock
// is released: the game's record may share a page with GPU-written bytes, and serving the fault
// there can wait for the command processor, whose flip and label handlers take the port's locks.
template <typename Record>
Record CopyUnder(std::mutex& mutex, const Record& record) {
    std::scoped_lock lock{mutex};
    // The return value is built before the lock's destructor runs, so its fields all belong to one
    // moment. The caller then stores it through the game's pointer with no lock held.
    return record;
}

// Stricter than driver->GetPort: a port record that exists but is not open gives null as well. The
// buffer calls and the resolution query use this lookup, while the flip, vblank and event calls
// accept what GetPort returns.
VideoOutPort* OpenPort(s32 handle) {
    VideoOutPort* port = driver->GetPort(handle);
    return port != nullptr && port->is_open ? port : nullptr;
}

// Records an event in two places: in the queue under `id`, and in the port's own list, which keeps
// the queue's handle. `id` and `flip` have to agree: the callers pair FlipEventId with true and
// VblankEventId with false. The list is not searched first, so adding one queue twice leaves two
// entries, and DeletePortEvent takes out one per call.
s32 AddPortEvent(s64 eq, s32 handle, void* udata, u64 id, bool flip) {
    VideoOutPort* port = driver->GetPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    const auto queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE;
    }
    Kernel::EqueueEvent event;
    event.event = {id,   static_cast<s16>(EventFilter::VideoOut), Kernel::EventFlags::Add, 0, 0,
                   udata};
    // The event carries the port record itself, not the handle, so whoever receives it needs no
    // further lookup.
    event.data = port;
    queue->AddEvent(event);
    if (flip) {
        // The list and its lock go together as in DeletePortEvent. Under the wrong lock, push_back
        // could move the vector's storage while another thread is using it.
        std::scoped_lock lock{port->port_mutex};
        port->flip_events.push_back(eq);
    } else {
        std::scoped_lock lock{port->vo_mutex};
        port->vblank_events.push_back(eq);
    }
    return 0;
}

// Undoes AddPortEvent in the same order: first the queue's event, then the entry in the port's
// list. The arguments have to be the same `id` and `flip` pair that was used to add it.
s32 DeletePortEvent(s64 eq, s32 handle, u64 id, bool flip) {
    VideoOutPort* port = driver->GetPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    const auto queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE;
    }
    queue->RemoveEvent(id, EventFilter::VideoOut);
    // Both references are chosen by the same flag, so the list edited below is the one its lock
    // protects.
    std::mutex& lock_of_list = flip ? port->port_mutex : port->vo_mutex;
    std::vector<s64>& list = flip ? port->flip_events : port->vblank_events;
    std::scoped_lock lock{lock_of_list};
    // A queue that was not in the list is no error: the search ends at end(), nothing is erased
    // and the result is still 0.
    if (const auto it = std::find(list.begin(), list.end(), eq); it != list.end()) {
        list.erase(it);
    }
    return 0;
}

} // namespace

s32 sceVideoOutOpen(s32 /*user_id*/, s32 bus_type, s32 index, const void* param) {
    LOG_INFO(Lib_VideoOut, "called");
    ASSERT(bus_type == 0);
    if (index != 0) {
        LOG_ERROR(Lib_VideoOut, "Index != 0");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // `param` is read as the driver's thread parameters. A negative result is not handed to the
    // game as it is but becomes the busy error; any other value is the handle the later calls
    // take.
    const s32 handle = driver->Open(static_cast<const ServiceThreadParams*>(param));
    if (handle < 0) {
        LOG_ERROR(Lib_VideoOut, "All available handles are open");
        return ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY;
    }
    return handle;
}

s32 sceVideoOutClose(s32 handle) {
    driver->Close(handle);
    return 0;
}

s32 sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status) {
    LOG_INFO(Lib_VideoOut, "called");
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The length is a fixed 44 bytes, so the game's record must have room for that many, and
    // anything placed after them in the port's record would not reach the game.
    std::memcpy(status, &port->resolution, 44);
    return 0;
}

s32 sceVideoOutGetDeviceCapabilityInfo(s32 /*handle*/, SceVideoOutDeviceCapabilityInfo* info) {
    info->capability = 0;
    // The null test has to come first, since the next condition dereferences the presenter. When
    // one of the three conditions fails, the game still gets success, with a capability of 0.
    if (GnmDriver::presenter && GnmDriver::presenter->IsHDRSupported() && GameAllowsHdr()) {
        info->capability |= ORBIS_VIDEO_OUT_DEVICE_CAPABILITY_BT2020_PQ;
    }
    return 0;
}

// Of the whole mode only the colorimetry byte is looked at here, and its one effect is the port's
// is_hdr flag.
s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode,
                                    const void* /*options*/) {
    VideoOutPort* port = driver->GetPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (reserved != 0) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // A mode filled by sceVideoOutModeSetAny_ and left unchanged has 0xFF, that is 255, in this
    // byte and so lands in the Any case, which turns HDR off. A byte other than 12 or 255 is
    // refused and leaves the flag alone.
    switch (static_cast<OrbisVideoOutColorimetry>(mode->colorimetry)) {
    case OrbisVideoOutColorimetry::Bt2020PQ:
        // Without the game's HDR attribute the request is accepted but changes nothing: is_hdr
        // keeps its value and the result is 0.
        if (GameAllowsHdr()) {
            port->is_hdr = true;
        }
        break;
    case OrbisVideoOutColorimetry::Any:
        port->is_hdr = false;
        break;
    default:
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    return 0;
}

void sceVideoOutModeSetAny_(Mode* mode, u32 size) {
    std::memset(mode, 0xFF, size);
    // Has to follow the fill, which would otherwise leave 0xFFFFFFFF here. The fill covers as many
    // bytes as the caller states, 32 for a whole Mode.
    mode->size = size;
}

s32 sceVideoOutSetWindowModeMargins(s32 /*handle*/, s32 top, s32 bottom) {
    LOG_ERROR(Lib_VideoOut, "(STUBBED) called top = {}, bottom = {}", top, bottom);
    return 0;
}

void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, PixelFormat pixel_format,
                                   u32 tiling_mode, u32 aspect_ratio, u32 width, u32 height,
                                   u32 pitch_in_pixel) {
    LOG_INFO(Lib_VideoOut,
             "pixelFormat = {}, tilingMode = {}, aspectRatio = {}, width = {}, height = {}, "
             "pitchInPixel = {}",
             GetPixelFormatString(pixel_format), tiling_mode, aspect_ratio, width, height,
             pitch_in_pixel);
    // Clears the fields that are not assigned below, so the game's record holds no leftover bytes
    // when it is later passed to sceVideoOutRegisterBuffers.
    std::memset(attribute, 0, sizeof(BufferAttribute));
    attribute->pixel_format = pixel_format;
    attribute->tiling_mode = static_cast<TilingMode>(tiling_mode);
    attribute->aspect_ratio = static_cast<s32>(aspect_ratio);
    attribute->width = width;
    attribute->height = height;
    attribute->pitch_in_pixel = pitch_in_pixel;
}

s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, void* const* addresses, s32 buffer_num,
                               const BufferAttribute* attribute) {
    // The pointers are tested before the handle, so a call that is wrong in both ways gets the
    // address error.
    if (addresses == nullptr || attribute == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Addresses are null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    return driver->RegisterBuffers(port, start_index, addresses, buffer_num, attribute);
}

s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index) {
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The index is not examined here; the driver's answer goes back to the game unchanged.
    return driver->UnregisterBuffers(port, attribute_index);
}

s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                           const BufferAttribute* attribute) {
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    return driver->ChangeBufferAttribute(port, attribute_index, attribute);
}

// Hands out the address of the port's own label array, not a copy. What the game writes there is
// what the end-of-pipe handler reads through LoadLabel, so the array must not move while the game
// holds the address.
s32 sceVideoOutGetBufferLabelAddress(s32 handle, uintptr_t* label_addr) {
    if (label_addr == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = driver->GetPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    *label_addr = reinterpret_cast<uintptr_t>(port->buffer_labels.data());
    // Success is 16 here, not 0: one label for each of the sixteen buffer slots. A caller that
    // compares the result with 0 would take it for a failure.
    return 16;
}

s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, s32 flip_mode, s64 flip_arg) {
    VideoOutPort* port = driver->GetPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // Another mode is only logged; the flip goes on in the same way.
    if (flip_mode != 1) {
        LOG_WARNING(Lib_VideoOut, "flipmode = {}", flip_mode);
    }
    // The valid range is -1 to 15, where -1 is a flip without a buffer slot. So 16 is refused
    // here, while -1 passes this test and the next and reaches the driver as it is.
    if (buffer_index < -1 || buffer_index > 15) {
        LOG_ERROR(Lib_VideoOut, "Invalid bufferIndex = {}", buffer_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    // A negative group_index marks a slot with no registered buffer. The test for -1 has to come
    // first, or the array would be read before its start.
    if (buffer_index != -1 && port->buffer_slots[buffer_index].group_index < 0) {
        LOG_ERROR(Lib_VideoOut, "Slot in bufferIndex = {} is not registered", buffer_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    LOG_DEBUG(Lib_VideoOut, "bufferIndex = {}, flipMode = {}, flipArg = {}", buffer_index,
              flip_mode, flip_arg);
    // The last argument tells the driver where the flip comes from: false for this direct call,
    // true from the end-of-pipe handler. A false result is reported to the game as a full queue.
    if (!driver->SubmitFlip(port, buffer_index, flip_arg, false)) {
        LOG_ERROR(Lib_VideoOut, "Flip queue is full");
        return ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL;
    }
    return 0;
}

// Success means that the handler is registered, not that the flip is queued; what goes wrong later
// is only logged. The index is unsigned, so a -1 arrives as 0xFFFFFFFF and fails the range check,
// unlike in sceVideoOutSubmitFlip.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer_index, u32 /*flip_mode*/, s64 flip_arg,
                             void** /*unk*/) {
    VideoOutPort* port = driver->GetPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The index is checked here although the handler would only meet it later: a slot beyond the
    // sixteen would read past the port's label array on the command-processor thread.
    if (buffer_index >= MaxDisplayBuffers) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    // A slot without a registered buffer has nothing to show: refused now, as a plain flip is,
    // rather than met on the command-processor thread.
    if (port->buffer_slots[buffer_index].group_index < 0) {
        LOG_ERROR(Lib_VideoOut, "Slot in bufferIndex = {} is not registered", buffer_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    // The handler runs after this call has returned, so it captures its values by copy. The port
    // is captured as a pointer, and its record has to outlive the wait for the interrupt.
    Common::Singleton<Platform::IrqController>::Instance()->RegisterOnce(
        Platform::InterruptId::GfxFlip, [port, buffer_index, flip_arg](Platform::InterruptId irq) {
            ASSERT_MSG(irq == Platform::InterruptId::GfxFlip, "An unexpected IRQ occured");
            // The label and the flip queue are the game's to disturb (it may rewrite the label
            // or fill the queue meanwhile): either costs this flip only.
            if (port->LoadLabel(buffer_index) != 1) {
                LOG_ERROR(Lib_VideoOut, "Out of order flip IRQ for bufferIndex = {}; flip dropped",
                          buffer_index);
                return;
            }
            if (!driver->SubmitFlip(port, static_cast<s32>(buffer_index), flip_arg, true)) {
                LOG_ERROR(Lib_VideoOut, "EOP flip submission failed for bufferIndex = {}",
                          buffer_index);
            }
        });
    return 0;
}

s32 sceVideoOutIsFlipPending(s32 handle) {
    VideoOutPort* port = driver->GetPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    std::scoped_lock lock{port->port_mutex};
    // The result is the count itself, so 0 says that no flip is pending.
    return port->flip_status.flip_pending_num;
}

s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status) {
    if (status == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Flip status is null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = driver->GetPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid port handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    *status = CopyUnder(port->port_mutex, port->flip_status);
    return 0;
}

// A rate of 0 makes the divisor 1 and a rate of 1 makes it 2, while -1 would make it 0.
s32 sceVideoOutSetFlipRate(s32 handle, s32 rate) {
    VideoOutPort* port = driver->GetPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The flip decision divides by rate + 1.
    if (rate < 0) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // The field is a plain int that another thread may read at the same time, so the store goes
    // through atomic_ref. Relaxed order is enough because no other data is published along with
    // the rate.
    std::atomic_ref<int>{port->flip_rate}.store(rate, std::memory_order_relaxed);
    return 0;
}

s32 sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status) {
    if (status == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = driver->GetPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid port handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    *status = CopyUnder(port->vo_mutex, port->vblank_status);
    return 0;
}

s32 sceVideoOutWaitVblank(s32 handle) {
    VideoOutPort* port = driver->GetPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    std::unique_lock lock{port->vo_mutex};
    // The count is taken under the same lock that wait() gives up atomically, so a vblank cannot
    // slip by between this read and the sleep. With a count of 100, the call returns once the
    // count is no longer 100.
    const u64 count = port->vblank_status.count;
    // The condition is checked again after every wake-up, so a spurious one does not end the wait.
    // There is no timeout: the thread sleeps until the count changes.
    port->vblank_cv.wait(lock, [&] { return port->vblank_status.count != count; });
    return 0;
}

s32 sceVideoOutAddFlipEvent(s64 eq, s32 handle, void* udata) {
    LOG_INFO(Lib_VideoOut, "handle = {}", handle);
    return AddPortEvent(eq, handle, udata, FlipEventId, true);
}

s32 sceVideoOutAddVblankEvent(s64 eq, s32 handle, void* udata) {
    LOG_INFO(Lib_VideoOut, "handle = {}", handle);
    return AddPortEvent(eq, handle, udata, VblankEventId, false);
}

s32 sceVideoOutDeleteFlipEvent(s64 eq, s32 handle) {
    return DeletePortEvent(eq, handle, FlipEventId, true);
}

s32 sceVideoOutDeleteVblankEvent(s64 eq, s32 handle) {
    return DeletePortEvent(eq, handle, VblankEventId, false);
}

s32 sceVideoOutGetEventId(const Kernel::OrbisKernelEvent* ev) {
    if (ev == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (ev->filter != static_cast<s16>(EventFilter::VideoOut)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
    // Only the low 16 bits of the ident choose the result, so 0x10007 is treated as 7 and gives 1.
    // Ident 6 gives 0, which makes 0 a real event id here and not just a sign of success.
    switch (static_cast<s16>(ev->ident & 0xFFFF)) {
    case 6:
        return 0;
    case 7:
    case 99:
        return 1;
    case 81:
        return 8;
    case 88:
        return 12;
    case 89:
        return 2;
    default:
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
}

// The value sits above the low 16 bits of the event's data, which are shifted out: 0x50003 gives
// 5. The filter is tested first because other kinds of event need not pack their data this way.
s32 sceVideoOutGetEventData(const Kernel::OrbisKernelEvent* ev, s64* data) {
    if (ev == nullptr || data == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (ev->filter != static_cast<s16>(EventFilter::VideoOut)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
    *data = static_cast<s64>(ev->data >> 16);
    return 0;
}

s32 sceVideoOutGetEventCount(const Kernel::OrbisKernelEvent* ev) {
    if (ev == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (ev->filter != static_cast<s16>(EventFilter::VideoOut)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
    return 0;
}

// Only fills in the game's record; the picture changes when the record is passed to
// sceVideoOutAdjustColor. Both limits are accepted, and a refused value leaves the old gamma in
// place.
s32 sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, float gamma) {
    if (gamma < 0.1f || gamma > 2.0f) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    settings->gamma = gamma;
    return 0;
}

s32 sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings) {
    if (settings == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // The port serves only to validate the handle. The gamma goes into the presenter's settings,
    // not into the port.
    if (driver->GetPort(handle) == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // With no presenter yet, the value is not kept for later, and the call still returns 0.
    if (GnmDriver::presenter) {
        GnmDriver::presenter->GetPPSettingsRef().gamma = settings->gamma;
    }
    return 0;
}

} // namespace Libraries::VideoOut
