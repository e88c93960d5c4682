/*
 * Turns an ATRAC9 stream into s16, s32 or float samples, one frame per call, with FFmpeg doing the
 * actual decoding. InitDecoder must succeed first: it parses the configuration data, opens the
 * codec and sizes the superframe buffer from the parsed values. The three public decode functions
 * differ only in the conversion they hand to DecodeAs, which fetches planar values through
 * DecodeFrame and writes them in the requested layout. A handle remembers its place inside the
 * current superframe, so the frames of one stream must be decoded in order on one handle.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/libraries/ajm/ajm_at9_kit.h"
#include "core/libraries/ffmpeg.h"

namespace Libraries::Ajm {
namespace {

// Indexed by the 4-bit rate index, so all sixteen values have an entry and the lookup needs no
// range check.
constexpr std::int32_t kSampleRates[16] = {11025, 12000, 16000, 22050, 24000, 32000,
                                           44100, 48000, 44100, 48000, 64000, 88200,
                                           96000, 128000, 176400, 192000};
// Base-2 logarithm of the samples per channel in a frame, by the same rate index: 6, 7 and 8 give
// 64, 128 and 256 samples.
constexpr std::int32_t kFrameSamplesPower[16] = {6, 6, 7, 7, 7, 8, 8, 8, 6, 6, 7, 7, 7, 8, 8, 8};
// A zero marks a channel configuration that ParseConfig refuses.
constexpr std::int32_t kChannels[8] = {1, 2, 2, 6, 8, 4, 0, 0};

// What the configuration data says of the stream: a 0xFE sync byte, then the sample rate index
// (4 bits), the channel configuration (3), a zero bit, the average frame size less one (11) and
// the superframe index (2). False when it is not a valid configuration.
bool ParseConfig(const std::uint8_t* config, Atrac9CodecInfo& info) {
    // Cleared before any check, so a refused configuration leaves zero channels and zero samples,
    // and DecodeAs then sizes its buffer to nothing.
    info = {};
    // Example: FE 74 0B E8 gives bits 0x740BE8, so rate index 7 (48000 Hz, 256 samples), channel
    // index 2 (stereo), frame bytes 95 + 1 = 96 and superframe index 1. That makes 2 frames per
    // superframe and 96 << 1 = 192 bytes for the whole superframe.
    const std::uint32_t bits = std::uint32_t{config[1]} << 16 | std::uint32_t{config[2]} << 8 | config[3];
    const std::uint32_t rate_index = bits >> 20;
    const std::uint32_t channel_index = (bits >> 17) & 7;
    const std::uint32_t frame_bytes = ((bits >> 5) & 0x7FF) + 1;
    const std::uint32_t superframe_index = (bits >> 3) & 3;
    // Superframe index 3 is refused, which leaves 1, 2 or 4 frames per superframe.
    if (config[0] != 0xFE || ((bits >> 16) & 1) != 0 || kChannels[channel_index] == 0 ||
        superframe_index == 3) {
        return false;
    }
    info.channels = kChannels[channel_index];
    info.channelConfigIndex = static_cast<std::int32_t>(channel_index);
    info.samplingRate = kSampleRates[rate_index];
    info.framesInSuperframe = 1 << superframe_index;
    info.superframeSize = static_cast<std::int32_t>(frame_bytes) << superframe_index;
    info.frameSamples = 1 << kFrameSamplesPower[rate_index];
    std::memcpy(info.configData, config, ORBIS_AT9_CONFIG_DATA_SIZE);
    return true;
}

// FFmpeg decodes a whole superframe per packet. The first frame of a superframe sends it and
// takes all of its bytes; the frames after it are served from the decoded superframe and take
// none, so the stream position still advances by one superframe per superframe.
class FFmpegAtrac9Handle final : public Atrac9Handle {
public:
    std::int32_t InitDecoder(const std::uint8_t* config_data) override {
        // Dropping the old decoder first means that a failed initialisation leaves no context, and
        // DecodeFrame then answers ERR_BAD_CONFIG_DATA instead of going on with the previous
        // stream.
        m_context.reset();
        m_frame = 0;
        if (!ParseConfig(config_data, m_info)) {
            return ERR_BAD_CONFIG_DATA;
        }
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
        if (codec == nullptr) {
            return ERR_NOT_IMPLEMENTED;
        }
        FFmpeg::Context context(avcodec_alloc_context3(codec));
        // The decoder's extradata: a 32-bit version, then the configuration data, then padding.
        constexpr int kExtradata = 12;
        // libavcodec frees the extradata together with the context, so it has to come from
        // FFmpeg's own allocator. The zeroed allocation also covers the padding and the bytes not
        // set below.
        context->extradata =
            static_cast<std::uint8_t*>(av_mallocz(kExtradata + AV_INPUT_BUFFER_PADDING_SIZE));
        context->extradata[0] = 2;
        std::memcpy(context->extradata + 4, config_data, ORBIS_AT9_CONFIG_DATA_SIZE);
        context->extradata_size = kExtradata;
        // The decoder takes its packet size from block_align, which matches the whole superframe
        // that DecodeSuperframe sends.
        context->block_align = m_info.superframeSize;
        context->sample_rate = m_info.samplingRate;
        av_channel_layout_default(&context->ch_layout, m_info.channels);
        if (avcodec_open2(context.get(), codec, nullptr) < 0) {
            return ERR_BAD_CONFIG_DATA;
        }
        // Stored only after the codec has opened, so a non-null m_context means the decoder is
        // ready and m_superframe gets its size.
        m_context = std::move(context);
        // One block per channel, each holding all frames of the superframe: 2 channels, 2 frames
        // and 256 samples need 1024 floats.
        m_superframe.assign(std::size_t(m_info.channels) * m_info.framesInSuperframe * m_info.frameSamples, 0.0f);
        return ERR_SUCCESS;
    }

    void GetCodecInfo(Atrac9CodecInfo* info) const override { *info = m_info; }

    std::int32_t DecodeFrame(const std::uint8_t* input, std::int32_t size, std::span<float> planar,
                             std::int32_t* used) override {
        *used = 0;
        // Also the answer for a handle on which InitDecoder was never called.
        if (m_context == nullptr) {
            return ERR_BAD_CONFIG_DATA;
        }
        if (m_frame == 0) {
            // On failure m_frame stays 0 and `used` stays 0, so the next call tries a whole
            // superframe again from the input it is given.
            const std::int32_t status = DecodeSuperframe(input, std::max(size, 0));
            if (status != ERR_SUCCESS) {
                return status;
            }
            *used = std::min(std::max(size, 0), m_info.superframeSize);
        }
        const std::size_t frame_samples = static_cast<std::size_t>(m_info.frameSamples);
        const std::size_t channel_samples = frame_samples * static_cast<std::size_t>(m_info.framesInSuperframe);
        for (std::size_t ch = 0; ch < static_cast<std::size_t>(m_info.channels); ++ch) {
            // With 2 frames of 256 samples, channel 1 of the second frame starts at 1 * 512 + 1 *
            // 256 = 768. `planar` must have room for channels * frameSamples values.
            const float* from = m_superframe.data() + ch * channel_samples + m_frame * frame_samples;
            std::copy(from, from + frame_samples, planar.begin() + static_cast<std::ptrdiff_t>(ch * frame_samples));
        }
        // Wrapping to 0 makes the next call decode a new superframe; with one frame per superframe
        // that happens on each call.
        m_frame = (m_frame + 1) % static_cast<std::uint32_t>(m_info.framesInSuperframe);
        return ERR_SUCCESS;
    }

private:
    std::int32_t DecodeSuperframe(const std::uint8_t* input, std::int32_t size) {
        // Bytes beyond the input read as zero.
        FFmpeg::Packet packet(av_packet_alloc());
        // The packet is always a full superframe, even when the input is shorter; the clearing
        // below supplies the missing tail.
        if (av_new_packet(packet.get(), m_info.superframeSize) < 0) {
            return ERR_NOT_IMPLEMENTED;
        }
        std::memset(packet->data, 0, static_cast<std::size_t>(m_info.superframeSize));
        std::memcpy(packet->data, input, static_cast<std::size_t>(std::min(size, m_info.superframeSize)));
        FFmpeg::Frame frame(av_frame_alloc());
        int code = avcodec_send_packet(m_context.get(), packet.get());
        if (code >= 0) {
            code = avcodec_receive_frame(m_context.get(), frame.get());
        }
        const std::size_t channel_samples =
            std::size_t(m_info.frameSamples) * static_cast<std::size_t>(m_info.framesInSuperframe);
        // The copy below reads the planes as float and takes channel_samples values from each of
        // m_info.channels planes, so format, channel count and length must all fit before it runs.
        if (code < 0 || frame->format != AV_SAMPLE_FMT_FLTP || frame->ch_layout.nb_channels != m_info.channels ||
            static_cast<std::size_t>(frame->nb_samples) < channel_samples) {
            // FFmpeg keeps no state across a superframe it could not unpack.
            avcodec_flush_buffers(m_context.get());
            return ERR_UNPACK_SUPERFRAME_FLAG_INVALID;
        }
        for (std::size_t ch = 0; ch < static_cast<std::size_t>(m_info.channels); ++ch) {
            const auto* from = reinterpret_cast<const float*>(frame->extended_data[ch]);
            // FFmpeg's float samples have a nominal range of -1 to 1; the factor brings them to
            // the 16-bit scale DecodeFrame promises, so 0.5 becomes 16384.
            std::transform(from, from + channel_samples, m_superframe.begin() + static_cast<std::ptrdiff_t>(ch * channel_samples),
                           [](float v) { return v * 32768.0f; });
        }
        return ERR_SUCCESS;
    }

    Atrac9CodecInfo m_info{};
    FFmpeg::Context m_context;
    std::vector<float> m_superframe;
    std::uint32_t m_frame = 0;
};

// Decodes one frame and lays its values out as `T`, converted by `convert`.
template <typename T, typename Convert>
std::int32_t DecodeAs(Atrac9Handle& handle, const std::uint8_t* input, std::int32_t size, T* output,
                      std::int32_t* used, std::int32_t non_interleaved, Convert convert) {
    Atrac9CodecInfo info;
    handle.GetCodecInfo(&info);
    const std::size_t channels = static_cast<std::size_t>(std::max(info.channels, 0));
    const std::size_t frame_samples = static_cast<std::size_t>(std::max(info.frameSamples, 0));
    // Kept per thread so that repeated calls can reuse the allocation; assign sets the size and
    // zeroes it for each frame.
    thread_local std::vector<float> planar;
    planar.assign(channels * frame_samples, 0.0f);
    std::int32_t bytes = 0;
    const std::int32_t status = handle.DecodeFrame(input, size, planar, &bytes);
    *used = bytes;
    // `used` is already set here, while the output is left untouched on failure.
    if (status != ERR_SUCCESS) {
        return status;
    }
    for (std::size_t ch = 0; ch < channels; ++ch) {
        for (std::size_t i = 0; i < frame_samples; ++i) {
            // For stereo with 256 samples, sample 3 of channel 1 goes to 256 + 3 = 259 when
            // non-interleaved and to 3 * 2 + 1 = 7 when interleaved.
            const std::size_t at = non_interleaved ? ch * frame_samples + i : i * channels + ch;
            output[at] = convert(planar[ch * frame_samples + i]);
        }
    }
    return ERR_SUCCESS;
}

} // namespace

// The new handle has no decoder yet; InitDecoder has to be called before the first frame.
std::unique_ptr<Atrac9Handle> Atrac9GetHandle() {
    return std::make_unique<FFmpegAtrac9Handle>();
}

std::int32_t Atrac9Decode(Atrac9Handle& handle, const std::uint8_t* input, std::int32_t size,
                          std::int16_t* output, std::int32_t* used, std::int32_t non_interleaved) {
    // Rounds halves upwards, so 2.5 gives 3 and -2.5 gives -2. A full-scale 32768 is clamped to
    // 32767 before the cast, which could not represent it.
    return DecodeAs(handle, input, size, output, used, non_interleaved, [](float x) {
        return static_cast<std::int16_t>(std::clamp(std::floor(double{x} + 0.5), -32768.0, 32767.0));
    });
}

std::int32_t Atrac9DecodeS32(Atrac9Handle& handle, const std::uint8_t* input, std::int32_t size,
                             std::int32_t* output, std::int32_t* used, std::int32_t non_interleaved) {
    return DecodeAs(handle, input, size, output, used, non_interleaved, [](float x) {
        // The limits are doubles because float cannot hold 2147483647 exactly and would round it
        // up beyond the s32 range.
        return static_cast<std::int32_t>(std::clamp(std::floor(double{x} + 0.5), -2147483648.0, 2147483647.0));
    });
}

std::int32_t Atrac9DecodeF32(Atrac9Handle& handle, const std::uint8_t* input, std::int32_t size,
                             float* output, std::int32_t* used, std::int32_t non_interleaved) {
    return DecodeAs(handle, input, size, output, used, non_interleaved,
                    [](float x) { return static_cast<float>(double{x} / 32767.0); });
}

} // namespace Libraries::Ajm
