/*
 * Changes the sample format of a decoded audio frame through libswresample, on a resampler that
 * the caller keeps between calls.
 */
#include "core/libraries/ffmpeg.h"

namespace Libraries::FFmpeg {

Frame ConvertFrame(Frame frame, AVSampleFormat format, Resampler& resampler, std::string* error) {
    if (frame->format == format) {
        return frame;
    }
    Frame converted(av_frame_alloc());
    converted->format = format;
    av_channel_layout_copy(&converted->ch_layout, &frame->ch_layout);
    converted->sample_rate = frame->sample_rate;
    converted->pts = frame->pts;
    // A negative stamp, AV_NOPTS_VALUE among them, becomes 0.
    converted->pkt_dts = frame->pkt_dts >= 0 ? frame->pkt_dts : 0;
    // The setup call may replace the pointer it is given, so ownership is let go here and taken
    // back right after it, before the result is checked.
    SwrContext* swr = resampler.release();
    int result = swr_alloc_set_opts2(&swr, &converted->ch_layout, format, frame->sample_rate,
                                     &frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                                     frame->sample_rate, 0, nullptr);
    resampler.reset(swr);
    if (result >= 0) {
        result = swr_init(resampler.get());
    }
    if (result >= 0) {
        result = swr_convert_frame(resampler.get(), converted.get(), frame.get());
    }
    if (result < 0) {
        if (error != nullptr) {
            *error = ErrorText(result);
        }
        return nullptr;
    }
    return converted;
}

} // namespace Libraries::FFmpeg
