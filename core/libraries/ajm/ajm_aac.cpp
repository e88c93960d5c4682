#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/ajm/ajm_aac.h"
#include "core/libraries/ajm/ajm_error.h"

namespace Libraries::Ajm {
namespace {

constexpr std::uint32_t g_freq[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                      24000, 22050, 16000, 12000, 11025, 8000};
constexpr std::size_t kAdtsHeader = 7;

// The length of the ADTS frame at `bytes`, 0 when no ADTS header starts there.
std::size_t AdtsFrameLength(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kAdtsHeader || bytes[0] != 0xFF || (bytes[1] & 0xF6) != 0xF0) {
        return 0;
    }
    return (std::size_t{bytes[3]} & 3) << 11 | std::size_t{bytes[4]} << 3 | bytes[5] >> 5;
}

// Where the next ADTS sync word starts after the first byte, or the end.
std::size_t NextSync(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 1; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && (bytes[i + 1] & 0xF6) == 0xF0) {
            return i;
        }
    }
    return bytes.size();
}

} // namespace

AjmAacDecoder::AjmAacDecoder(AjmFormatEncoding format, std::uint32_t codec_flags, std::uint32_t channels)
    : m_format(format), m_flags(codec_flags), m_channels(channels), m_pcm_buffer(8192),
      m_skip_frames((codec_flags & EnableNondelayOutput) ? 0 : 2) {
    m_resample_buffer.reserve(8192);
}

std::vector<std::uint8_t> AjmAacDecoder::RawConfig(std::uint32_t sampling_freq_type, std::uint32_t channels) {
    std::uint32_t configuration = channels;
    if (channels == 0) {
        configuration = 2;
    } else if (channels == 7) {
        configuration = 11;
    } else if (channels == 8) {
        configuration = 12;
    }
    // audioObjectType 2 (AAC-LC) in 5 bits, the frequency index in 4, the channel
    // configuration in 4, then 1024-sample frames, no core coder, no extension.
    const std::uint32_t bits = 2u << 11 | (sampling_freq_type & 0xF) << 7 | (configuration & 0xF) << 3;
    return {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

void AjmAacDecoder::Initialize(const void* buffer, std::uint32_t buffer_size) {
    ASSERT(buffer_size == 8);
    std::memcpy(&m_init_params, buffer, sizeof(m_init_params));
    Reset();
}

void AjmAacDecoder::Reset() {
    m_decoder.reset();
    m_info = {};
    m_skip_frames = (m_flags & EnableNondelayOutput) ? 0 : 2;
    const ConfigType type = m_init_params.config_type;
    if (type != ConfigType::ADTS && type != ConfigType::RAW) {
        return; // not initialised (or a stream type this decoder does not know): no decoder
    }
    if (type == ConfigType::RAW && (m_init_params.sampling_freq_type >= 12 || m_channels > 8)) {
        LOG_ERROR(Lib_Ajm, "raw AAC stream with frequency index {} and {} channels is not supported",
                  m_init_params.sampling_freq_type, m_channels);
        return;
    }
    m_measure.reset();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    auto open = [&]() -> FFmpeg::Context {
        FFmpeg::Context context(avcodec_alloc_context3(codec));
        if (type == ConfigType::RAW) {
            const std::vector<std::uint8_t> config = RawConfig(m_init_params.sampling_freq_type, m_channels);
            context->extradata =
                static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(context->extradata, config.data(), config.size());
            context->extradata_size = static_cast<int>(config.size());
            context->sample_rate = static_cast<int>(g_freq[m_init_params.sampling_freq_type]);
        }
        if (avcodec_open2(context.get(), codec, nullptr) != 0) {
            LOG_ERROR(Lib_Ajm, "Could not open the AAC decoder");
            return nullptr;
        }
        return context;
    };
    FFmpeg::Context context = open();
    if (context == nullptr) {
        return;
    }
    if (type == ConfigType::RAW) {
        m_measure = open();
        if (m_measure == nullptr) {
            return;
        }
    }
    m_decoder = std::move(context);
}

std::size_t AjmAacDecoder::RawUnitLength(std::span<const std::uint8_t> input) {
    // Given several units in one packet, FFmpeg decodes them one after another, and each frame
    // records how much of the packet was left when it was decoded: the first unit's length is
    // the difference between the first two frames' figures. With one unit, or when the second
    // does not decode, the whole input is taken as the unit.
    std::size_t unit = input.size();
    FFmpeg::Packet packet(av_packet_alloc());
    FFmpeg::Frame first(av_frame_alloc());
    FFmpeg::Frame second(av_frame_alloc());
    if (packet != nullptr && first != nullptr && second != nullptr && input.size() <= INT32_MAX &&
        av_new_packet(packet.get(), static_cast<int>(input.size())) >= 0) {
        std::memcpy(packet->data, input.data(), input.size());
        if (avcodec_send_packet(m_measure.get(), packet.get()) >= 0 &&
            avcodec_receive_frame(m_measure.get(), first.get()) >= 0 &&
            avcodec_receive_frame(m_measure.get(), second.get()) >= 0 && first->pkt_size > second->pkt_size &&
            second->pkt_size > 0) {
            unit = std::min(unit, static_cast<std::size_t>(first->pkt_size - second->pkt_size));
        }
    }
    avcodec_flush_buffers(m_measure.get());
    return unit;
}

void AjmAacDecoder::GetInfo(void* out_info) const {
    auto* info = static_cast<AjmSidebandDecM4aacCodecInfo*>(out_info);
    info->heaac = m_info.heaac ? 1 : 0;
    info->reserved = 0;
}

AjmSidebandFormat AjmAacDecoder::GetFormat() const {
    return {m_info.num_channels, GetChannelMask(m_info.num_channels), m_info.sample_rate,
            static_cast<std::uint32_t>(m_format), m_info.bit_rate, 0};
}

std::uint32_t AjmAacDecoder::GetNextFrameSize(const AjmInstanceGapless& gapless) const {
    if (m_info.frame_size == 0) {
        return 0;
    }
    std::uint32_t n = m_info.frame_size - std::min<std::uint32_t>(m_info.frame_size, gapless.current.skip_samples);
    if (gapless.init.total_samples != 0) {
        n = std::min(n, gapless.current.total_samples);
    }
    return n * m_info.num_channels * GetPCMSize(m_format);
}

DecoderResult AjmAacDecoder::ProcessData(std::span<const std::uint8_t>& input, SparseOutputBuffer& output,
                                         AjmInstanceGapless& gapless) {
    DecoderResult result;
    if (m_decoder == nullptr) {
        result.result = ORBIS_AJM_RESULT_NOT_INITIALIZED;
        return result;
    }
    // One access unit: an ADTS frame with its header, or the first raw unit of the input.
    std::size_t unit = input.size();
    if (m_init_params.config_type == ConfigType::RAW) {
        if (input.empty()) {
            // Nothing left to decode (a job of several frames ends here).
            result.result = ORBIS_AJM_RESULT_PARTIAL_INPUT;
            return result;
        }
        unit = RawUnitLength(input);
    } else if (m_init_params.config_type == ConfigType::ADTS) {
        const std::size_t length = AdtsFrameLength(input);
        if (input.size() < kAdtsHeader || (length != 0 && length > input.size())) {
            result.result = ORBIS_AJM_RESULT_PARTIAL_INPUT;
            return result;
        }
        unit = length;
    }
    auto fail = [&](int code, std::size_t consumed) {
        LOG_ERROR(Lib_Ajm, "aacDecoder_DecodeFrame failed ret = {:#x}", static_cast<std::uint32_t>(code));
        result.result = ORBIS_AJM_RESULT_CODEC_ERROR | ORBIS_AJM_RESULT_FATAL;
        result.internal_result = code;
        // The damaged unit is consumed, so that a game resuming where the job stopped moves on
        // instead of feeding the same bytes again and again.
        input = input.subspan(consumed);
        return result;
    };
    if (unit < kAdtsHeader && m_init_params.config_type == ConfigType::ADTS) {
        return fail(AVERROR_INVALIDDATA, NextSync(input));
    }
    FFmpeg::Packet packet(av_packet_alloc());
    if (av_new_packet(packet.get(), static_cast<int>(unit)) < 0) {
        return fail(AVERROR(ENOMEM), unit);
    }
    std::memcpy(packet->data, input.data(), unit);
    int code = avcodec_send_packet(m_decoder.get(), packet.get());
    FFmpeg::Frame frame(av_frame_alloc());
    if (code >= 0) {
        code = avcodec_receive_frame(m_decoder.get(), frame.get());
    }
    if (code < 0) {
        return fail(code, unit);
    }
    std::string error;
    frame = FFmpeg::ConvertFrame(std::move(frame), AV_SAMPLE_FMT_S16, m_resampler, &error);
    if (frame == nullptr) {
        LOG_ERROR(Lib_Ajm, "Could not convert frame: {}", error);
        return fail(AVERROR_EXTERNAL, unit);
    }
    const auto channels = static_cast<std::uint32_t>(frame->ch_layout.nb_channels);
    m_info.sample_rate = static_cast<std::uint32_t>(frame->sample_rate);
    m_info.frame_size = static_cast<std::uint32_t>(frame->nb_samples);
    m_info.num_channels = channels;
    m_info.bit_rate = static_cast<std::uint32_t>(m_decoder->bit_rate);
    m_info.heaac = m_decoder->profile == FF_PROFILE_AAC_HE || m_decoder->profile == FF_PROFILE_AAC_HE_V2;
    const std::size_t total = std::size_t{m_info.frame_size} * channels;
    if (total > m_pcm_buffer.size()) {
        m_pcm_buffer.resize(total);
    }
    std::memcpy(m_pcm_buffer.data(), frame->data[0], total * sizeof(std::int16_t));
    result.frames_decoded = 1;
    input = input.subspan(unit);

    if (m_skip_frames > 0) {
        --m_skip_frames;
        return result;
    }
    std::uint32_t skip = 0;
    if (gapless.current.skip_samples != 0) {
        skip = std::min<std::uint32_t>(static_cast<std::uint16_t>(m_info.frame_size), gapless.current.skip_samples);
        gapless.current.skip_samples = static_cast<std::uint16_t>(gapless.current.skip_samples - skip);
    }
    const std::uint32_t max_samples =
        gapless.init.total_samples != 0 ? gapless.current.total_samples : m_info.frame_size;
    const std::size_t first = std::min<std::size_t>(std::size_t{skip} * channels, total);
    const std::size_t count = std::min<std::size_t>(std::size_t{max_samples} * channels, total - first);
    const std::span<const std::int16_t> run(m_pcm_buffer.data() + first, count);
    std::uint32_t written = 0;
    switch (m_format) {
    case AjmFormatEncoding::Float: {
        constexpr float c = 1.0f / 32767.0f;
        m_resample_buffer.clear();
        for (const std::int16_t v : run) {
            m_resample_buffer.push_back(static_cast<float>(v) * c);
        }
        written = output.Write(std::span<const float>(m_resample_buffer));
        break;
    }
    case AjmFormatEncoding::S32: {
        // The decoder gives 16 bits a sample; S32 output carries them in the high half.
        std::vector<std::int32_t> wide(run.begin(), run.end());
        for (std::int32_t& v : wide) {
            v *= 65536;
        }
        written = output.Write(std::span<const std::int32_t>(wide));
        break;
    }
    case AjmFormatEncoding::S16:
        written = output.Write(run);
        break;
    }
    result.samples_written = channels != 0 ? written / channels : 0;
    gapless.current.skipped_samples = static_cast<std::uint16_t>(
        gapless.current.skipped_samples + static_cast<std::uint16_t>(m_info.frame_size) - result.samples_written);
    if (gapless.init.total_samples != 0) {
        gapless.current.total_samples -= result.samples_written;
    }
    return result;
}

} // namespace Libraries::Ajm
