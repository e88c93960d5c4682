/*
 * Decodes MP3 with FFmpeg, from stream bytes to interleaved PCM in the instance's encoding.
 * ProcessData feeds a window of input to the FFmpeg parser, which gathers bytes across calls until
 * a whole frame is there; the frame's header is then read for its length and gapless figures, and
 * the decoded samples are converted, trimmed and written. The header and length kept from the last
 * frame serve GetInfo and the room check before the next call. Reset clears decoder, parser and
 * these kept values together, as they belong to one stream position.
 */
#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/ajm/ajm_error.h"
#include "core/libraries/ajm/ajm_mp3.h"

namespace Libraries::Ajm {
namespace {

constexpr std::uint32_t kV2_5 = 0;
constexpr std::uint32_t kV1 = 3;

// In Hz, by version bits and sampling rate index. Row 1 and column 3 are reserved and hold 0,
// which ParseMp3Header refuses.
constexpr std::uint32_t Mp3SampleRateTable[4][4] = {
    {11025, 12000, 8000, 0},
    {0, 0, 0, 0},
    {22050, 24000, 16000, 0},
    {44100, 48000, 32000, 0},
};

// In kbit/s, by version bits and bitrate index. Index 0 (free format) and index 15 hold 0, so such
// frames are refused.
constexpr std::uint32_t Mp3BitRateTable[4][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 0, 0, 0, 0, 0, 0, 0},
    {0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};

// Joined byte by byte, so host byte order and alignment do not matter. The four bytes are not
// checked here; callers make sure of them.
std::uint32_t BigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Reads bits most significant first; `Fits` tells whether a read stays inside the bytes given.
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    // Rounds up to whole bytes: 12 bits from bit 18 end at bit 30 and need 4 bytes. Read has no
    // check of its own, so this has to be asked first.
    bool Fits(std::size_t bit_offset, std::uint32_t bits) const {
        return (bit_offset + bits + 7) / 8 <= m_size;
    }
    std::uint32_t Read(std::size_t bit_offset, std::uint32_t bits) const {
        std::uint32_t value = 0;
        for (std::uint32_t i = 0; i < bits; ++i) {
            const std::size_t bit = bit_offset + i;
            value = value << 1 | ((m_data[bit / 8] >> (7 - bit % 8)) & 1);
        }
        return value;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
};

// An 8-bit check, top bit first. 0x45 is applied where the data bit equals the bit shifted out,
// the reverse of the usual CRC step, so a stock CRC-8 routine gives other values.
std::uint8_t FghCrc(const std::uint8_t* bytes, std::size_t size) {
    std::uint8_t reg = 0xFF;
    for (std::size_t i = 0; i < size; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool data = (bytes[i] >> bit) & 1;
            const bool top = (reg >> 7) & 1;
            reg = static_cast<std::uint8_t>(reg << 1);
            if (data == top) {
                reg ^= 0x45;
            }
        }
    }
    return reg;
}

// Packed formats, not planar ones, because WriteOutputPCM reads all channels interleaved from
// data[0].
AVSampleFormat TargetFormat(AjmFormatEncoding format) {
    switch (format) {
    case AjmFormatEncoding::S32:
        return AV_SAMPLE_FMT_S32;
    case AjmFormatEncoding::Float:
        return AV_SAMPLE_FMT_FLT;
    case AjmFormatEncoding::S16:
        break;
    }
    return AV_SAMPLE_FMT_S16;
}

} // namespace

// Reads the 4-byte header and, when parse_ofl is nonzero, looks for a gapless record in the frame.
// Once the header is valid the result is 0 whether or not a record is found; ofl_type tells which.
// After an error the frame may be partly filled.
std::int32_t ParseMp3Header(const std::uint8_t* p_begin, std::uint32_t stream_size,
                            std::int32_t parse_ofl, AjmDecMp3ParseFrame* frame) {
    if (stream_size < 4 || frame == nullptr || p_begin == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    const std::uint32_t h = BigEndian32(p_begin);
    if ((h >> 21) != 0x7FF) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    const std::uint32_t version = (h >> 19) & 3;
    const std::uint32_t protection = (h >> 16) & 1;
    const std::uint32_t bitrate_idx = (h >> 12) & 0xF;
    const std::uint32_t sampling_rate_idx = (h >> 10) & 3;
    const std::uint32_t padding = (h >> 9) & 1;
    const std::uint32_t channel_mode = (h >> 6) & 3;
    frame->sample_rate = Mp3SampleRateTable[version][sampling_rate_idx];
    if (frame->sample_rate == 0) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    frame->bitrate = Mp3BitRateTable[version][bitrate_idx] * 1000;
    if (frame->bitrate == 0) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    frame->num_channels = channel_mode == 3 ? 1 : 2;
    const bool v1 = version == kV1;
    frame->samples_per_channel = v1 ? 1152 : 576;
    // Length in bytes, rounded down, plus the padding byte: MPEG 1 at 128 kbit/s and 44100 Hz
    // gives 144 * 128000 / 44100 = 417, or 418 with padding.
    frame->frame_size = (v1 ? 144 : 72) * frame->bitrate / frame->sample_rate + padding;
    frame->encoder_delay = 0;
    frame->num_frames = 0;
    frame->total_samples = 0;
    frame->ofl_type = AjmDecMp3OflType::None;
    if (parse_ofl == 0) {
        return 0;
    }

    // The end of the frame's audio data, from the side information's part2_3_length fields.
    // Nothing past stream_size is read: a frame cut short simply carries no gapless header.
    const BitReader bits(p_begin + 4, stream_size - 4);
    const std::uint32_t channels = frame->num_channels;
    // Bit position of the first part2_3_length, counted from the end of the header. A 16-bit CRC
    // comes first when the protection bit is 0, then the fields ahead of the granules; for MPEG 1
    // stereo these are 9 + 3 + 8 = 20 bits.
    std::size_t offset = (protection == 0 ? 16 : 0) + (v1 ? (channels == 1 ? 18 : 20) : (channels == 1 ? 9 : 10));
    const std::uint32_t granules = v1 ? 2 : 1;
    const std::size_t stride = v1 ? 59 : 63;
    std::size_t sum = 0;
    // Each block starts with its 12-bit length and is stride bits long, so after the loop offset
    // stands at the end of the side information.
    for (std::uint32_t g = 0; g < granules * channels; ++g) {
        if (!bits.Fits(offset, 12)) {
            return 0;
        }
        sum += bits.Read(offset, 12);
        offset += stride; // one granule's block of one channel

    }
    const std::size_t end = std::min<std::size_t>(stream_size, frame->frame_size);
    // First byte after the audio data, which is taken to start right behind the side information.
    // MPEG 1 stereo without CRC has 20 + 4 * 59 = 256 bits of that, so a sum of 0 gives 4 + 32 =
    // 36.
    const std::size_t p = 4 + (offset + sum + 7) / 8;
    if (p + 4 <= stream_size) {
        if (std::memcmp(p_begin + p, "Xing", 4) == 0 || std::memcmp(p_begin + p, "Info", 4) == 0) {
            LOG_ERROR(Lib_Ajm, "Xing/Lame header is not implemented.");
            return 0;
        }
        if (std::memcmp(p_begin + p, "VBRI", 4) == 0) {
            LOG_ERROR(Lib_Ajm, "VBRI header is not implemented.");
            return 0;
        }
    }
    // The record is 10 bytes: the 0xB4 marker, 2 of delay, 4 of sample count, 2 that only the
    // check covers, and the check byte. The loop bound keeps fgh[9] inside both frame and stream.
    // Only the first marker byte found is tried; if its check fails, the frame counts as having no
    // record.
    for (std::size_t q = p; q + 9 < end; ++q) {
        if (p_begin[q] != 0xB4) {
            continue;
        }
        const std::uint8_t* fgh = p_begin + q;
        if (FghCrc(fgh, 9) == fgh[9]) {
            frame->encoder_delay = std::uint32_t{fgh[1]} << 8 | fgh[2];
            frame->total_samples = BigEndian32(fgh + 3);
            frame->ofl_type = AjmDecMp3OflType::Fgh;
        }
        break;
    }
    return 0;
}

// Members are initialised in the order the class declares them, so m_codec must be declared ahead
// of the context and the parser, which are made from it.
AjmMp3Decoder::AjmMp3Decoder(AjmFormatEncoding format, std::uint32_t codec_flags)
    : m_format(format), m_flags(codec_flags), m_codec(avcodec_find_decoder(AV_CODEC_ID_MP3)),
      m_codec_context(avcodec_alloc_context3(m_codec)), m_parser(av_parser_init(m_codec->id)) {
    ASSERT_MSG(avcodec_open2(m_codec_context.get(), m_codec, nullptr) == 0, "Could not open m_codec");
}

void AjmMp3Decoder::Initialize(const void*, std::uint32_t) {}

void AjmMp3Decoder::Reset() {
    avcodec_flush_buffers(m_codec_context.get());
    // The parser's buffered bytes belong to the stream position before the reset (a seek, as a
    // rule); glued to the new position they would make the next frame a corrupt one.
    m_parser.reset(av_parser_init(m_codec->id));
    m_header.reset();
    // With no frame length known GetNextFrameSize gives 0, so the room check lets the first call
    // after a reset through.
    m_frame_samples = 0;
}

void AjmMp3Decoder::GetInfo(void* out_info) const {
    if (!m_header) {
        return;
    }
    const std::uint32_t h = *m_header;
    auto* info = static_cast<AjmSidebandDecMp3CodecInfo*>(out_info);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
                                   static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
    std::memcpy(&info->header, bytes, 4);
    // The protection bit as it stands: the platform's record reports it this way (1 when the
    // frame has no CRC), and games read it so.
    info->has_crc = bytes[1] & 1;
    info->channel_mode = bytes[3] >> 6;
    info->mode_extension = (bytes[3] >> 4) & 3;
    info->copyright = (bytes[3] >> 3) & 1;
    info->original = (bytes[3] >> 2) & 1;
    info->emphasis = bytes[3] & 3;
}

// Channels and rates come from the FFmpeg context, which follows the stream; the encoding is the
// one fixed at creation.
AjmSidebandFormat AjmMp3Decoder::GetFormat() const {
    const auto channels = static_cast<std::uint32_t>(m_codec_context->ch_layout.nb_channels);
    return {channels, GetChannelMask(channels), static_cast<std::uint32_t>(m_codec_context->sample_rate),
            static_cast<std::uint32_t>(m_format), static_cast<std::uint32_t>(m_codec_context->bit_rate), 0};
}

// Bytes the next frame will need, judged by the last frame's length. 1152 samples with 528 still
// to skip leave 624, which take 624 * 2 * 2 = 2496 bytes in S16 stereo; with 100 samples left in
// the gapless total it is 400. The inner min keeps a skip longer than the frame from wrapping.
std::uint32_t AjmMp3Decoder::GetNextFrameSize(const AjmInstanceGapless& gapless) const {
    std::uint32_t n = m_frame_samples - std::min<std::uint32_t>(m_frame_samples, gapless.current.skip_samples);
    if (gapless.init.total_samples != 0) {
        n = std::min(n, gapless.current.total_samples);
    }
    return n * static_cast<std::uint32_t>(m_codec_context->ch_layout.nb_channels) * GetPCMSize(m_format);
}

// skip counts samples per channel, while limit and the return value count those of all channels
// together. skip must not exceed the frame's samples, or available would wrap; ProcessData caps
// it. A stereo frame of 1152 with a skip of 528 has 2304 - 1056 = 1248 available.
std::uint32_t AjmMp3Decoder::WriteOutputPCM(const AVFrame& frame, SparseOutputBuffer& output,
                                            std::uint32_t skip, std::uint32_t limit) {
    const auto channels = static_cast<std::uint32_t>(frame.ch_layout.nb_channels);
    const std::uint32_t available = channels * static_cast<std::uint32_t>(frame.nb_samples) - skip * channels;
    const std::uint32_t n = std::min(limit, available);
    const std::uint8_t* data = frame.data[0];
    switch (m_format) {
    case AjmFormatEncoding::S32:
        return output.Write(std::span(reinterpret_cast<const std::int32_t*>(data) + skip * channels, n));
    case AjmFormatEncoding::Float:
        return output.Write(std::span(reinterpret_cast<const float*>(data) + skip * channels, n));
    case AjmFormatEncoding::S16:
        break;
    }
    return output.Write(std::span(reinterpret_cast<const std::int16_t*>(data) + skip * channels, n));
}

DecoderResult AjmMp3Decoder::ProcessData(std::span<const std::uint8_t>& input, SparseOutputBuffer& output,
                                         AjmInstanceGapless& gapless) {
    DecoderResult result;
    FFmpeg::Packet packet(av_packet_alloc());
    // More than the largest MPEG audio frame: the parser takes input in pieces of any size, so
    // a window changes nothing of what it finds, and copying stays linear in the input.
    constexpr std::size_t kParseWindow = 16384;
    const std::size_t take = std::min(input.size(), kParseWindow);
    m_parse_window.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
    // FFmpeg may read a little past the end of its input, so zeroed padding has to follow it; the
    // parser is told only the unpadded size.
    m_parse_window.resize(take + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    // packet->data comes out pointing into this window or the parser's own buffer without owning
    // the bytes, so neither may change until the packet is sent.
    const int used = av_parser_parse2(m_parser.get(), m_codec_context.get(), &packet->data, &packet->size,
                                      m_parse_window.data(), static_cast<int>(take), AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    if (used < 0) {
        LOG_ERROR(Lib_Ajm, "Error while parsing {}", used);
        result.result = ORBIS_AJM_RESULT_CODEC_ERROR | ORBIS_AJM_RESULT_FATAL;
        result.internal_result = used;
        return result;
    }
    // Consumed even when no frame comes out: the parser has kept the bytes, and passing them again
    // would double them in the stream.
    input = input.subspan(static_cast<std::size_t>(used));
    if (packet->size == 0) {
        result.result = ORBIS_AJM_RESULT_PARTIAL_INPUT;
        return result;
    }
    if (packet->size >= 4) {
        m_header = BigEndian32(packet->data);
    }
    AjmDecMp3ParseFrame parsed{};
    if (ParseMp3Header(packet->data, static_cast<std::uint32_t>(packet->size), 1, &parsed) == 0) {
        m_frame_samples = parsed.samples_per_channel;
        // Only a frame that carries gapless figures replaces those set by the job and restarts the
        // counters; other frames leave them running.
        if (parsed.encoder_delay != 0 || parsed.total_samples != 0) {
            gapless.init = {parsed.total_samples, static_cast<std::uint16_t>(parsed.encoder_delay), 0};
            gapless.current = gapless.init;
        }
    }
    // A damaged header keeps the last frame's size, so that the next room check still asks for
    // a whole frame.
    packet->pts = m_parser->pts;
    packet->dts = m_parser->dts;
    if (m_parser->key_frame == 1) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    if (const int sent = avcodec_send_packet(m_codec_context.get(), packet.get()); sent < 0) {
        LOG_ERROR(Lib_Ajm, "Error submitting the packet to the decoder {}", sent);
        result.result = ORBIS_AJM_RESULT_CODEC_ERROR | ORBIS_AJM_RESULT_FATAL;
        result.internal_result = sent;
        return result;
    }
    // A packet may yield no frame or several, so the decoder is drained until it asks for more
    // input.
    while (true) {
        FFmpeg::Frame frame(av_frame_alloc());
        const int received = avcodec_receive_frame(m_codec_context.get(), frame.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            break;
        }
        if (received < 0) {
            LOG_ERROR(Lib_Ajm, "Error during decoding");
            result.result = ORBIS_AJM_RESULT_CODEC_ERROR | ORBIS_AJM_RESULT_FATAL;
            result.internal_result = received;
            break;
        }
        std::string error;
        frame = FFmpeg::ConvertFrame(std::move(frame), TargetFormat(m_format), m_swr_context, &error);
        if (frame == nullptr) {
            LOG_ERROR(Lib_AvPlayer, "Could not convert frame: {}", error);
            continue;
        }
        ++result.frames_decoded;
        std::uint32_t skip = 0;
        // A skip longer than a frame carries over: 1500 against frames of 1152 drops the first
        // whole and 348 samples of the second.
        if (gapless.current.skip_samples != 0) {
            skip = std::min<std::uint32_t>(static_cast<std::uint16_t>(frame->nb_samples),
                                           gapless.current.skip_samples);
            gapless.current.skip_samples = static_cast<std::uint16_t>(gapless.current.skip_samples - skip);
        }
        const auto context_channels = static_cast<std::uint32_t>(m_codec_context->ch_layout.nb_channels);
        // An init total of 0 means no limit. With a total set and none of it left, the limit is 0
        // and nothing is written.
        const std::uint32_t limit = gapless.init.total_samples != 0
                                        ? context_channels * gapless.current.total_samples
                                        : 0xFFFFFFFFu;
        const std::uint32_t written = WriteOutputPCM(*frame, output, skip, limit);
        const std::uint32_t w = written / context_channels;
        // Counts what was decoded but not written: the skipped start, the tail past the total and
        // what found no room. 1152 samples with 624 written add 528.
        gapless.current.skipped_samples = static_cast<std::uint16_t>(
            gapless.current.skipped_samples + static_cast<std::uint16_t>(frame->nb_samples) - w);
        if (gapless.init.total_samples != 0) {
            // Cannot wrap, as limit held w to the remaining total. Reaching 0 is what
            // HasEnoughSpace and the loop restart in ExecuteJob look for.
            gapless.current.total_samples -= w;
        }
        result.samples_written += w;
    }
    return result;
}

} // namespace Libraries::Ajm
