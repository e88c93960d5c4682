// The ATRAC9 decoder kit: one handle per decoder state, configured with the stream's 4-byte
// configuration data, decoding one frame per call. The frame itself comes from a kit handle
// (FFmpeg's decoder behind it); the three output encodings and the sample layouts are produced
// over it in one place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace Libraries::Ajm {

inline constexpr std::uint32_t ORBIS_AT9_CONFIG_DATA_SIZE = 4;

enum At9Status : std::int32_t {
    ERR_SUCCESS = 0,
    ERR_NOT_IMPLEMENTED = static_cast<std::int32_t>(0x80000000),
    ERR_BAD_CONFIG_DATA = static_cast<std::int32_t>(0x81000000),
    ERR_UNPACK_SUPERFRAME_FLAG_INVALID = static_cast<std::int32_t>(0x82000000),
    ERR_UNPACK_REUSE_BAND_PARAMS_INVALID = static_cast<std::int32_t>(0x82000001),
};

struct Atrac9CodecInfo {
    std::int32_t channels;
    std::int32_t channelConfigIndex;
    std::int32_t samplingRate;
    std::int32_t superframeSize;
    std::int32_t framesInSuperframe;
    std::int32_t frameSamples;
    std::int32_t wlength;
    std::uint8_t configData[ORBIS_AT9_CONFIG_DATA_SIZE];
};

// One decoder state of the kit.
class Atrac9Handle {
public:
    virtual ~Atrac9Handle() = default;
    virtual std::int32_t InitDecoder(const std::uint8_t* config_data) = 0;
    virtual void GetCodecInfo(Atrac9CodecInfo* info) const = 0;
    // Decodes the frame at the start of `input` (at most `size` bytes) into channels ×
    // frameSamples values on the 16-bit scale, one block of frameSamples per channel; sets
    // `used` to the bytes the frame took. 0 or an At9Status.
    virtual std::int32_t DecodeFrame(const std::uint8_t* input, std::int32_t size,
                                     std::span<float> planar, std::int32_t* used) = 0;
};

// Atrac9GetHandle: a fresh decoder state; releasing the handle frees it.
using Atrac9Kit = std::function<std::unique_ptr<Atrac9Handle>()>;

// The kit this system has: FFmpeg's ATRAC9 decoder.
std::unique_ptr<Atrac9Handle> Atrac9GetHandle();

// One frame into s16 (rounded, clamped), s32 (rounded, on the same 16-bit scale) or float
// (x / 32767) samples, interleaved unless `non_interleaved`.
std::int32_t Atrac9Decode(Atrac9Handle& handle, const std::uint8_t* input, std::int32_t size,
                          std::int16_t* output, std::int32_t* used, std::int32_t non_interleaved);
std::int32_t Atrac9DecodeS32(Atrac9Handle& handle, const std::uint8_t* input, std::int32_t size,
                             std::int32_t* output, std::int32_t* used, std::int32_t non_interleaved);
std::int32_t Atrac9DecodeF32(Atrac9Handle& handle, const std::uint8_t* input, std::int32_t size,
                             float* output, std::int32_t* used, std::int32_t non_interleaved);

} // namespace Libraries::Ajm
