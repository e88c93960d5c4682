// libSceVideodec: H.264 access units decoded to NV12 pictures in the game's frame buffers.
#pragma once

#include <cstdint>

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Videodec {

// Only a pointer is needed for the handle below, so users of this header do not pull in the
// decoder's own definition.
class VdecDecoder;

// The error codes, numbered from 0x80C10000 in this order.
enum : std::int32_t {
    // Only the first value is written out and each later one is one higher, so inserting or moving
    // an entry renumbers everything after it.
    ORBIS_VIDEODEC_ERROR_API_FAIL = static_cast<std::int32_t>(0x80C10000),
    ORBIS_VIDEODEC_ERROR_CODEC_TYPE,
    ORBIS_VIDEODEC_ERROR_STRUCT_SIZE,
    ORBIS_VIDEODEC_ERROR_HANDLE,
    ORBIS_VIDEODEC_ERROR_CPU_MEMORY_SIZE,
    ORBIS_VIDEODEC_ERROR_CPU_MEMORY_POINTER,
    ORBIS_VIDEODEC_ERROR_CPU_GPU_MEMORY_SIZE,
    ORBIS_VIDEODEC_ERROR_CPU_GPU_MEMORY_POINTER,
    ORBIS_VIDEODEC_ERROR_SHADER_CONTEXT_POINTER,
    ORBIS_VIDEODEC_ERROR_AU_SIZE,
    ORBIS_VIDEODEC_ERROR_AU_POINTER,
    ORBIS_VIDEODEC_ERROR_FRAME_BUFFER_SIZE,
    ORBIS_VIDEODEC_ERROR_FRAME_BUFFER_POINTER,
    ORBIS_VIDEODEC_ERROR_FRAME_BUFFER_ALIGNMENT,
    ORBIS_VIDEODEC_ERROR_CONFIG_INFO,
    ORBIS_VIDEODEC_ERROR_ARGUMENT_POINTER,
    ORBIS_VIDEODEC_ERROR_NEW_SEQUENCE,
    ORBIS_VIDEODEC_ERROR_DECODE_AU,
    ORBIS_VIDEODEC_ERROR_MISMATCH_SPEC,
    ORBIS_VIDEODEC_ERROR_INVALID_SEQUENCE,
    ORBIS_VIDEODEC_ERROR_FATAL_STREAM,
    ORBIS_VIDEODEC_ERROR_FATAL_STATE,
};
// ARGUMENT_POINTER is the 16th entry, hence 0x0F, and FATAL_STATE the 22nd, hence 0x15. The two
// checks catch an entry added or lost before them.
static_assert(ORBIS_VIDEODEC_ERROR_ARGUMENT_POINTER == static_cast<std::int32_t>(0x80C1000F));
static_assert(ORBIS_VIDEODEC_ERROR_FATAL_STATE == static_cast<std::int32_t>(0x80C10015));

// Filled in by the game. The size checks on this and the following records pin the layout, since
// the game lays out the same bytes on its side.
struct OrbisVideodecConfigInfo {
    std::uint64_t thisSize;
    std::uint32_t codecType;
    std::uint32_t profile;
    // Read only when no frame size is given: 150 and above then selects 3840x2160 instead of
    // 1920x1080.
    std::uint32_t maxLevel;
    // Width and height count only if both are positive; otherwise the sizes come from maxLevel.
    std::int32_t maxFrameWidth;
    std::int32_t maxFrameHeight;
    // Zero or a negative value is taken as 8 frames when memory is estimated.
    std::int32_t maxDpbFrameCount;
    std::uint64_t videodecFlags;
};
static_assert(sizeof(OrbisVideodecConfigInfo) == 40);

// The query fills in the sizes and alignment and sets both pointers to null. The fields end at
// byte 52, and the 8-byte members pad the record to 56.
struct OrbisVideodecResourceInfo {
    std::uint64_t thisSize;
    std::uint64_t cpuMemorySize;
    void* pCpuMemory;
    std::uint64_t cpuGpuMemorySize;
    void* pCpuGpuMemory;
    std::uint64_t maxFrameBufferSize;
    std::uint32_t frameBufferAlignment;
};
static_assert(sizeof(OrbisVideodecResourceInfo) == 56);

struct OrbisVideodecCtrl {
    std::uint64_t thisSize;
    // A host pointer kept in the game's memory, so it is looked up among the live decoders before
    // use. Deleting the decoder sets it to null.
    VdecDecoder* handle;
    std::uint64_t version;
};
static_assert(sizeof(OrbisVideodecCtrl) == 24);

struct OrbisVideodecFrameBuffer {
    std::uint64_t thisSize;
    void* pFrameBuffer;
    // Must cover the padded NV12 picture, not just the visible one: 3'133'440 bytes for 1920x1080.
    std::uint64_t frameBufferSize;
};
static_assert(sizeof(OrbisVideodecFrameBuffer) == 24);

// One access unit. An empty one is refused; the bytes are copied during the call.
struct OrbisVideodecInputData {
    std::uint64_t thisSize;
    void* pAuData;
    std::uint64_t auSize;
    std::uint64_t ptsData;
    std::uint64_t dtsData;
    // Opaque to the decoder. It comes back in the attachedData of the picture this unit starts,
    // which may be returned by a later call.
    std::uint64_t attachedData;
};
static_assert(sizeof(OrbisVideodecInputData) == 48);

// The single-byte fields end at byte 18, so two bytes of padding precede the crop offsets and the
// total is 36.
struct OrbisVideodecAvcInfo {
    std::uint32_t numUnitsInTick;
    std::uint32_t timeScale;
    std::uint8_t fixedFrameRateFlag;
    std::uint8_t aspectRatioIdc;
    std::uint16_t sarWidth;
    std::uint16_t sarHeight;
    std::uint8_t colourPrimaries;
    std::uint8_t transferCharacteristics;
    std::uint8_t matrixCoefficients;
    std::uint8_t videoFullRangeFlag;
    std::uint32_t frameCropLeftOffset;
    std::uint32_t frameCropRightOffset;
    std::uint32_t frameCropTopOffset;
    std::uint32_t frameCropBottomOffset;
};
static_assert(sizeof(OrbisVideodecAvcInfo) == 36);

union OrbisVideodecCodecInfo {
    // Fixes the union at 64 bytes although avc needs only 36, which gives the picture record below
    // its 112 bytes: 48 before the union and 64 in it.
    std::uint8_t reserved[64];
    OrbisVideodecAvcInfo avc;
};

struct OrbisVideodecPictureInfo {
    std::uint64_t thisSize;
    // Tells whether a picture was delivered. A result of 0 with isValid 0 is no error: the decoder
    // had no picture to give yet, or none left.
    std::uint32_t isValid;
    std::uint32_t codecType;
    std::uint32_t frameWidth;
    std::uint32_t framePitch;
    std::uint32_t frameHeight;
    std::uint32_t isErrorPic;
    std::uint64_t ptsData;
    std::uint64_t attachedData;
    OrbisVideodecCodecInfo codec;
};
static_assert(sizeof(OrbisVideodecPictureInfo) == 112);

std::int32_t sceVideodecQueryResourceInfo(const OrbisVideodecConfigInfo* config,
                                          OrbisVideodecResourceInfo* resources);
std::int32_t sceVideodecCreateDecoder(const OrbisVideodecConfigInfo* config,
                                      const OrbisVideodecResourceInfo* resources, OrbisVideodecCtrl* ctrl);
std::int32_t sceVideodecDecode(OrbisVideodecCtrl* ctrl, const OrbisVideodecInputData* input,
                               OrbisVideodecFrameBuffer* frame_buffer, OrbisVideodecPictureInfo* picture_info);
std::int32_t sceVideodecFlush(OrbisVideodecCtrl* ctrl, OrbisVideodecFrameBuffer* frame_buffer,
                              OrbisVideodecPictureInfo* picture_info);
std::int32_t sceVideodecDeleteDecoder(OrbisVideodecCtrl* ctrl);
std::int32_t sceVideodecReset(OrbisVideodecCtrl* ctrl);
std::int32_t sceVideodecMapMemory();

// Publishes the 7 libSceVideodec functions by NID.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Videodec
