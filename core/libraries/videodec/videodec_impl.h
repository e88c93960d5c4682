// One H.264 decoder of libSceVideodec: FFmpeg's decoder, pictures converted to NV12 when they
// come out in another format and laid out in the game's frame buffer with the PS4 decoder's
// pitch and height alignment.
#pragma once

#include <cstdint>

#include "core/libraries/ffmpeg.h"
#include "core/libraries/videodec/videodec.h"

namespace Libraries::Videodec {

// The bytes an NV12 picture of width × height takes in a frame buffer: the pitch (the width
// raised to a multiple of 64) times the height raised to a multiple of 16, times 3 / 2.
std::uint64_t NV12BufferSize(std::uint32_t width, std::uint32_t height);

// Lays the NV12 `frame` out in `destination`, repeating the last row of each plane down to the
// aligned height. False, with nothing written, when `size` is below NV12BufferSize.
bool CopyNV12Data(std::uint8_t* destination, std::uint64_t size, const AVFrame& frame);

// What sceVideodecQueryResourceInfo reports for `config`.
void FillResourceInfo(const OrbisVideodecConfigInfo& config, OrbisVideodecResourceInfo& resources);

class VdecDecoder {
public:
    VdecDecoder(const OrbisVideodecConfigInfo& config, const OrbisVideodecResourceInfo& resources);

    std::int32_t Decode(const OrbisVideodecInputData& input, OrbisVideodecFrameBuffer& frame_buffer,
                        OrbisVideodecPictureInfo& picture_info);
    std::int32_t Flush(OrbisVideodecFrameBuffer& frame_buffer, OrbisVideodecPictureInfo& picture_info);
    std::int32_t Reset();

private:
    // Takes one picture from the decoder, if it has one, into the game's frame buffer.
    std::int32_t Receive(OrbisVideodecFrameBuffer& frame_buffer, OrbisVideodecPictureInfo& picture_info);
    std::int32_t Deliver(FFmpeg::Frame frame, OrbisVideodecFrameBuffer& frame_buffer,
                         OrbisVideodecPictureInfo& picture_info);
    FFmpeg::Frame ConvertNV12Frame(const AVFrame& frame);

    FFmpeg::Context mCodecContext;
    FFmpeg::Scaler mSwsContext;
};

} // namespace Libraries::Videodec
