/*
 * Declares the video-out calls offered to the game and the small records they exchange with it.
 * The handle returned by sceVideoOutOpen is what the port calls take, and a buffer has to be
 * registered before a flip can name its slot. The records lie in the game's memory, so the order
 * and width of their fields are part of the interface.
 */
#pragma once

#include "common/types.h"
#include "gpu/videoout/video_out_driver.h"

namespace Libraries::Kernel {
// Declared only, since the functions below take it by pointer; the full type is needed just where
// its fields are read.
struct OrbisKernelEvent;
}

namespace Libraries::VideoOut {

struct SceVideoOutDeviceCapabilityInfo {
    u64 capability;
};
// A single bit, to be combined with others in `capability` by OR.
constexpr u64 ORBIS_VIDEO_OUT_DEVICE_CAPABILITY_BT2020_PQ = 0x80;

// Takes 16 bytes: 4 for gamma and 12 reserved.
struct SceVideoOutColorSettings {
    float gamma;
    u32 reserved[3];
};

// The values are compared with the raw byte Mode::colorimetry. Any equals a byte of the 0xFF fill
// that sceVideoOutModeSetAny_ writes.
enum class OrbisVideoOutColorimetry : u8 { Bt2020PQ = 12, Any = 255 };

struct Mode {
    u32 size;
    u8 encoding;
    u8 range;
    u8 colorimetry;
    u8 depth;
    u64 refresh_rate;
    u64 resolution;
    u8 reserved[8];
};
// The fields add up without padding: 4 for size, 4 single bytes, two times 8 and the last 8 make
// 32. A changed field would shift what the game has written.
static_assert(sizeof(Mode) == 32);

s32 sceVideoOutOpen(s32 user_id, s32 bus_type, s32 index, const void* param);
s32 sceVideoOutClose(s32 handle);
s32 sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status);
s32 sceVideoOutGetDeviceCapabilityInfo(s32 handle, SceVideoOutDeviceCapabilityInfo* info);
s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode,
                                    const void* options);
void sceVideoOutModeSetAny_(Mode* mode, u32 size);
s32 sceVideoOutSetWindowModeMargins(s32 handle, s32 top, s32 bottom);

void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, PixelFormat pixel_format,
                                   u32 tiling_mode, u32 aspect_ratio, u32 width, u32 height,
                                   u32 pitch_in_pixel);
s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, void* const* addresses, s32 buffer_num,
                               const BufferAttribute* attribute);
s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index);
s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                           const BufferAttribute* attribute);
s32 sceVideoOutGetBufferLabelAddress(s32 handle, uintptr_t* label_addr);

s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, s32 flip_mode, s64 flip_arg);
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer_index, u32 flip_mode, s64 flip_arg, void** unk);
s32 sceVideoOutIsFlipPending(s32 handle);
s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status);
s32 sceVideoOutSetFlipRate(s32 handle, s32 rate);

s32 sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status);
s32 sceVideoOutWaitVblank(s32 handle);

s32 sceVideoOutAddFlipEvent(s64 eq, s32 handle, void* udata);
s32 sceVideoOutAddVblankEvent(s64 eq, s32 handle, void* udata);
s32 sceVideoOutDeleteFlipEvent(s64 eq, s32 handle);
s32 sceVideoOutDeleteVblankEvent(s64 eq, s32 handle);
s32 sceVideoOutGetEventId(const Kernel::OrbisKernelEvent* ev);
s32 sceVideoOutGetEventData(const Kernel::OrbisKernelEvent* ev, s64* data);
s32 sceVideoOutGetEventCount(const Kernel::OrbisKernelEvent* ev);

s32 sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, float gamma);
s32 sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings);

} // namespace Libraries::VideoOut
