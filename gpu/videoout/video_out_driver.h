#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Vulkan {
struct Frame;
class Presenter;
} // namespace Vulkan

namespace Libraries::VideoOut {

constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE = static_cast<s32>(0x80290001);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS = static_cast<s32>(0x80290002);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH = static_cast<s32>(0x80290004);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE = static_cast<s32>(0x80290007);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO = static_cast<s32>(0x80290008);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY = static_cast<s32>(0x80290009);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX = static_cast<s32>(0x8029000A);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE = static_cast<s32>(0x8029000B);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE = static_cast<s32>(0x8029000C);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT = static_cast<s32>(0x8029000D);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT = static_cast<s32>(0x8029000F);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED = static_cast<s32>(0x80290010);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL = static_cast<s32>(0x80290012);

constexpr std::size_t MaxDisplayBuffers = 16;
constexpr std::size_t MaxDisplayBufferGroups = 4;

// Internal event ids, used as the ident of video-out events inside the queues.
constexpr u64 FlipEventId = 6;
constexpr u64 VblankEventId = 7;

enum class PixelFormat : u32 {
    Unknown = 0,
    A8R8G8B8Srgb = 0x80000000,
    A8B8G8R8Srgb = 0x80002200,
    A2R10G10B10 = 0x88060000,
    A2R10G10B10Srgb = 0x88000000,
    A2R10G10B10Bt2020Pq = 0x88740000,
    A16R16G16B16Float = 0xC1060000,
};

enum class TilingMode : u32 { Tile = 0, Linear = 1 };

// Guest records; layouts are the platform's.
struct BufferAttribute {
    PixelFormat pixel_format;
    TilingMode tiling_mode;
    s32 aspect_ratio;
    u32 width;
    u32 height;
    u32 pitch_in_pixel;
    u32 option;
    u32 reserved0;
    u64 reserved1;
};
static_assert(sizeof(BufferAttribute) == 40);

struct SceVideoOutResolutionStatus {
    s32 full_width;
    s32 full_height;
    s32 pane_width;
    s32 pane_height;
    u64 refresh_rate;
    float screen_size_in_inch;
    u16 flags;
    u16 reserved0;
    u32 reserved1[3];
};
static_assert(sizeof(SceVideoOutResolutionStatus) == 48);

struct FlipStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    s64 flip_arg;
    u64 submit_tsc;
    u64 reserved0;
    s32 gc_queue_num;
    s32 flip_pending_num;
    s32 current_buffer;
    u32 reserved1;
};
static_assert(sizeof(FlipStatus) == 64);

struct SceVideoOutVblankStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    u64 reserved[1];
    u8 flags;
    u8 pad1[7];
};
static_assert(sizeof(SceVideoOutVblankStatus) == 40);

struct ServiceThreadParams {
    u32 unknown;
    bool set_priority;
    u32 priority;
    bool set_affinity;
    u64 affinity;
};
static_assert(sizeof(ServiceThreadParams) == 24);

struct VideoOutBuffer {
    s32 group_index{-1};
    u64 address_left{};
    u64 address_right{};
};

struct BufferAttributeGroup {
    bool is_occupied{};
    BufferAttribute attrib{};
};

struct VideoOutPort {
    SceVideoOutResolutionStatus resolution{};
    std::array<VideoOutBuffer, MaxDisplayBuffers> buffer_slots{};
    // Guest memory: the game polls the labels in place, so our own threads read and write them
    // only through atomic references (see LoadLabel and StoreLabel).
    std::array<u64, MaxDisplayBuffers> buffer_labels{};
    std::array<BufferAttributeGroup, MaxDisplayBufferGroups> groups{};
    FlipStatus flip_status{};
    SceVideoOutVblankStatus vblank_status{};
    std::vector<s64> flip_events;
    std::vector<s64> vblank_events;
    std::mutex vo_mutex;
    std::mutex port_mutex;
    std::condition_variable vo_cv;
    std::condition_variable vblank_cv;
    int flip_rate{};
    int prev_index{-1};
    // Written by the game's thread that opens or closes the port, read by the present thread.
    std::atomic<bool> is_open{false};
    bool is_hdr{};

    u64 LoadLabel(std::size_t index) const {
        // A load writes nothing; the reference type only wants a mutable object.
        return std::atomic_ref<u64>{const_cast<u64&>(buffer_labels[index])}.load(
            std::memory_order_acquire);
    }
    void StoreLabel(std::size_t index, u64 value) {
        std::atomic_ref<u64>{buffer_labels[index]}.store(value, std::memory_order_release);
    }
};

std::string_view GetPixelFormatString(PixelFormat format);

// Present-thread pacing. The vblank clock ticks at 240 Hz.
constexpr s64 VblankPeriodNs = 4'166'666;
// Shortest time between flips for a frame limit (0 = none); a vblank's worth is taken off so that
// a flip a little early for the limit is not pushed back by a whole vblank.
constexpr s64 LimitIntervalNs(u32 limit) {
    return limit == 0 ? 0 : static_cast<s64>(1'000'000'000u / limit) - 2'083'333;
}
// Whether a flip is due at vblank `count`.
constexpr bool FlipDue(u64 count, u32 flip_rate, u32 limit, s64 since_last_flip_ns,
                       s64 limit_interval_ns) {
    return count % (u64{flip_rate} + 1) == 0 &&
           (limit == 0 || since_last_flip_ns >= limit_interval_ns);
}
// Moving average of the time between flips; gaps count at most 50 ms.
constexpr s64 NextFrameTime(s64 frame_time, s64 gap_ns) {
    const s64 clamped = gap_ns < 50'000'000 ? gap_ns : 50'000'000;
    return frame_time + (clamped - frame_time) / 8;
}

class VideoOutDriver {
public:
    struct Request {
        Vulkan::Frame* frame;
        VideoOutPort* port;
        s64 flip_arg;
        s32 index;
        bool eop;
        Vulkan::Frame* generated;
    };

    VideoOutDriver(u32 width, u32 height, u32 frame_limit = 0);
    ~VideoOutDriver();

    s32 Open(const ServiceThreadParams* params);
    void Close(s32 handle);
    VideoOutPort* GetPort(s32 handle);

    s32 RegisterBuffers(VideoOutPort* port, s32 start_index, void* const* addresses, s32 buffer_num,
                        const BufferAttribute* attribute);
    s32 UnregisterBuffers(VideoOutPort* port, s32 attribute_index);
    s32 ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index,
                              const BufferAttribute* attribute);

    bool SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop = false);

    // Stops the present thread and waits for it; no frame is presented afterwards.
    void StopPresenting();

private:
    void SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop);
    void Flip(const Request& req, u64 vblank_count, bool present);
    void PresentThread(std::stop_token token);
    void Vblank(u64 count);

    std::mutex mutex;
    VideoOutPort main_port;
    std::deque<Request> requests;
    u32 frame_limit;
    std::jthread present_thread; // last: starts once everything above exists
};

extern std::unique_ptr<VideoOutDriver> driver;

// Where the vblank and flip records take their process time from; set from the runtime's host
// record. Without it the records carry 0.
using ProcessTimeUs = u64 (*)();
void SetProcessTimeSource(ProcessTimeUs source);

// Where registered display buffers are announced, so that the texture cache holds them before
// their first flip; the renderer installs it. It runs on the command-processor thread.
using DisplayBufferSink = std::function<void(const BufferAttributeGroup& group, VAddr address)>;
void SetDisplayBufferSink(DisplayBufferSink sink);

} // namespace Libraries::VideoOut
