// The one way into FFmpeg (libavcodec, libavutil, libswresample, libswscale) for the decoders the
// library serves, with owning handles for the records it hands out.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace Libraries::FFmpeg {

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct ParserDeleter {
    void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};
struct ResamplerDeleter {
    void operator()(SwrContext* swr) const { swr_free(&swr); }
};

struct ScalerDeleter {
    void operator()(SwsContext* sws) const { sws_freeContext(sws); }
};

using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Context = std::unique_ptr<AVCodecContext, ContextDeleter>;
using Parser = std::unique_ptr<AVCodecParserContext, ParserDeleter>;
using Resampler = std::unique_ptr<SwrContext, ResamplerDeleter>;
using Scaler = std::unique_ptr<SwsContext, ScalerDeleter>;

// FFmpeg's text for an error code, at most 64 characters.
inline std::string ErrorText(int error) {
    char text[64] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}

// Converts `frame` to interleaved `format` at the same layout and rate through `resampler`
// (created or reconfigured as needed). The frame itself when it has that format already; null
// when the conversion fails.
Frame ConvertFrame(Frame frame, AVSampleFormat format, Resampler& resampler, std::string* error);

} // namespace Libraries::FFmpeg
