#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <fdk-aac/aacdecoder_lib.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/ajm/ajm_aac.h"
#include "core/libraries/ajm/ajm_error.h"

namespace Libraries::Ajm {
namespace {

constexpr std::uint32_t g_freq[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                      24000, 22050, 16000, 12000, 11025, 8000};

// The decode buffer holds 8192 interleaved samples: eight channels of a 1024-sample frame.
constexpr std::size_t kPcmSamples = 8192;

// The most input one call hands to fdk-aac. An access unit is at most 8191 bytes with its ADTS
// header (a 13-bit length) and 6144 bits a channel raw, so a unit always fits; handing over a whole
// long job input for every frame would copy it again and again.
constexpr std::size_t kFillWindow = 16384;

TRANSPORT_TYPE TransportTypeFromConfigType(AjmAacDecoder::ConfigType type) {
    // Raw units go through the ADIF parser, see RawStreamHeader.
    return type == AjmAacDecoder::ConfigType::ADTS ? TT_MP4_ADTS : TT_MP4_ADIF;
}

// Writes fields most significant bit first, as MPEG-4 audio headers are laid out.
class BitWriter {
public:
    void Put(std::uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (m_bits % 8 == 0) {
                m_bytes.push_back(0);
            }
            if ((value >> i) & 1) {
                m_bytes.back() |= static_cast<std::uint8_t>(0x80 >> (m_bits % 8));
            }
            ++m_bits;
        }
    }
    void Align() { m_bits = (m_bits + 7) & ~std::size_t{7}; }
    std::vector<std::uint8_t> Take() { return std::move(m_bytes); }

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_bits = 0;
};

// The channel elements of an MPEG-4 channel configuration, by where they sit.
struct ElementLayout {
    std::vector<bool> front; // true: a channel pair, false: a single channel
    std::vector<bool> side;
    std::vector<bool> back;
    std::uint32_t lfe = 0;
};

ElementLayout LayoutOf(std::uint32_t configuration) {
    switch (configuration) {
    case 1:
        return {{false}, {}, {}, 0};
    case 2:
        return {{true}, {}, {}, 0};
    case 3:
        return {{false, true}, {}, {}, 0};
    case 4:
        return {{false, true}, {}, {false}, 0};
    case 5:
        return {{false, true}, {}, {true}, 0};
    case 6:
        return {{false, true}, {}, {true}, 1};
    case 11:
        return {{false, true}, {true}, {false}, 1};
    case 12:
        return {{false, true}, {true}, {true}, 1};
    }
    return {};
}

} // namespace

void AjmAacDecoder::DecoderCloser::operator()(AAC_DECODER_INSTANCE* decoder) const {
    aacDecoder_Close(decoder);
}

AjmAacDecoder::AjmAacDecoder(AjmFormatEncoding format, std::uint32_t codec_flags, std::uint32_t channels,
                             bool keep_held_input)
    : m_format(format), m_flags(codec_flags), m_channels(channels), m_pcm_buffer(kPcmSamples),
      m_skip_frames((codec_flags & EnableNondelayOutput) ? 0 : 2), m_keep_held_input(keep_held_input) {
    m_resample_buffer.reserve(kPcmSamples);
    m_held_input.reserve(kFillWindow);
}

AjmAacDecoder::~AjmAacDecoder() = default;

std::uint32_t AjmAacDecoder::RawChannelConfiguration(std::uint32_t channels) {
    switch (channels) {
    case 0:
        return 2;
    case 7:
        return 11;
    case 8:
        return 12;
    }
    return channels;
}

std::vector<std::uint8_t> AjmAacDecoder::RawStreamHeader(std::uint32_t sampling_freq_type, std::uint32_t channels) {
    if (sampling_freq_type >= 12 || channels > 8) {
        return {};
    }
    const ElementLayout layout = LayoutOf(RawChannelConfiguration(channels));
    BitWriter out;
    // adif_header: no copyright id, not an original, not home, variable rate (so no buffer
    // fullness), bit rate unknown, one program.
    for (const char c : {'A', 'D', 'I', 'F'}) {
        out.Put(static_cast<std::uint8_t>(c), 8);
    }
    out.Put(0, 1);
    out.Put(0, 1);
    out.Put(0, 1);
    out.Put(1, 1);
    out.Put(0, 23);
    out.Put(0, 4);
    // program_config_element: tag 0, AAC-LC (profile 1), the frequency index, the element counts,
    // no associated data, no coupling, no mixdowns; then the elements with instance tags counted
    // per element kind, as encoders number them.
    out.Put(0, 4);
    out.Put(1, 2);
    out.Put(sampling_freq_type, 4);
    out.Put(static_cast<std::uint32_t>(layout.front.size()), 4);
    out.Put(static_cast<std::uint32_t>(layout.side.size()), 4);
    out.Put(static_cast<std::uint32_t>(layout.back.size()), 4);
    out.Put(layout.lfe, 2);
    out.Put(0, 3);
    out.Put(0, 4);
    out.Put(0, 1);
    out.Put(0, 1);
    out.Put(0, 1);
    std::uint32_t singles = 0;
    std::uint32_t pairs = 0;
    for (const std::vector<bool>* group : {&layout.front, &layout.side, &layout.back}) {
        for (const bool pair : *group) {
            out.Put(pair ? 1 : 0, 1);
            out.Put(pair ? pairs++ : singles++, 4);
        }
    }
    for (std::uint32_t i = 0; i < layout.lfe; ++i) {
        out.Put(i, 4);
    }
    out.Align();
    out.Put(0, 8); // no comment
    return out.Take();
}

void AjmAacDecoder::Initialize(const void* buffer, std::uint32_t buffer_size) {
    ASSERT(buffer_size == 8);
    std::memcpy(&m_init_params, buffer, sizeof(m_init_params));
    Reset();
}

void AjmAacDecoder::Reset() {
    m_decoder.reset();
    m_held_input.clear();
    m_skip_frames = (m_flags & EnableNondelayOutput) ? 0 : 2;
    const ConfigType type = m_init_params.config_type;
    if (type != ConfigType::ADTS && type != ConfigType::RAW) {
        // Not initialised yet, or a stream type the decoder does not know: no decoder, and every
        // frame answers ORBIS_AJM_RESULT_NOT_INITIALIZED.
        if (static_cast<std::uint32_t>(type) != 0) {
            LOG_ERROR(Lib_Ajm, "Unknown AAC stream type {}", static_cast<std::uint32_t>(type));
        }
        return;
    }
    std::vector<std::uint8_t> header;
    if (type == ConfigType::RAW) {
        header = RawStreamHeader(m_init_params.sampling_freq_type, m_channels);
        if (header.empty()) {
            LOG_ERROR(Lib_Ajm, "raw AAC stream with frequency index {} and {} channels is not supported",
                      m_init_params.sampling_freq_type, m_channels);
            return;
        }
    }
    m_decoder.reset(aacDecoder_Open(TransportTypeFromConfigType(type), 1));
    if (m_decoder == nullptr) {
        LOG_ERROR(Lib_Ajm, "aacDecoder_Open failed");
        return;
    }
    // fdk-aac mixes streams of more than six channels down to six unless told otherwise, and fails
    // the frames of some 7.1 layouts doing so; the game gets every channel, as the decode buffer
    // (eight channels of a 1024-sample frame) and the 7.1 channel mask provide for.
    aacDecoder_SetParam(m_decoder.get(), AAC_PCM_MAX_OUTPUT_CHANNELS, 8);
    if (!header.empty()) {
        // The decoder reads the header and keeps its configuration; the decode call stops when it
        // finds no access unit after it.
        UCHAR* bytes = header.data();
        UINT size = static_cast<UINT>(header.size());
        UINT valid = size;
        aacDecoder_Fill(m_decoder.get(), &bytes, &size, &valid);
        aacDecoder_DecodeFrame(m_decoder.get(), m_pcm_buffer.data(), static_cast<INT>(m_pcm_buffer.size()), 0);
    }
}

AjmAacDecoder::StreamInfo AjmAacDecoder::ReadStreamInfo() const {
    const CStreamInfo* info = m_decoder != nullptr ? aacDecoder_GetStreamInfo(m_decoder.get()) : nullptr;
    if (info == nullptr) {
        return {};
    }
    return {info->sampleRate, info->frameSize, info->numChannels, static_cast<std::int32_t>(info->aot),
            static_cast<std::int32_t>(info->extAot), info->bitRate, info->aacSamplesPerFrame,
            info->numTotalBytes, info->flags};
}

void AjmAacDecoder::GetInfo(void* out_info) const {
    const StreamInfo info = ReadStreamInfo();
    auto is_he = [](std::int32_t aot) { return aot == AOT_SBR || aot == AOT_PS; };
    // SBR that is only found in the stream itself (implicit signalling, the only kind an ADTS
    // stream can carry) leaves both object types at AAC-LC; the stream's flags tell of it.
    const bool sbr_in_stream = (info.flags & (AC_SBR_PRESENT | AC_PS_PRESENT)) != 0;
    AjmSidebandDecM4aacCodecInfo record{};
    record.heaac = is_he(info.aot) || is_he(info.ext_aot) || sbr_in_stream ? 1 : 0;
    std::memcpy(out_info, &record, sizeof(record));
}

AjmSidebandFormat AjmAacDecoder::GetFormat() const {
    const StreamInfo info = ReadStreamInfo();
    const auto channels = static_cast<std::uint32_t>(std::max(info.num_channels, 0));
    return {channels, channels != 0 ? GetChannelMask(channels) : 0, static_cast<std::uint32_t>(info.sample_rate),
            static_cast<std::uint32_t>(m_format), static_cast<std::uint32_t>(info.bit_rate), 0};
}

std::uint32_t AjmAacDecoder::GetNextFrameSize(const AjmInstanceGapless& gapless) const {
    const StreamInfo info = ReadStreamInfo();
    if (info.aac_samples_per_frame <= 0 || info.frame_size <= 0 || info.num_channels <= 0) {
        return 0;
    }
    const auto frame = static_cast<std::uint32_t>(info.frame_size);
    std::uint32_t n = frame - std::min<std::uint32_t>(frame, gapless.current.skip_samples);
    if (gapless.init.total_samples != 0) {
        n = std::min(n, gapless.current.total_samples);
    }
    return n * static_cast<std::uint32_t>(info.num_channels) * GetPCMSize(m_format);
}

DecoderResult AjmAacDecoder::ProcessData(std::span<const std::uint8_t>& input, SparseOutputBuffer& output,
                                         AjmInstanceGapless& gapless) {
    DecoderResult result;
    if (m_decoder == nullptr) {
        result.result = ORBIS_AJM_RESULT_NOT_INITIALIZED;
        return result;
    }
    // Each call decodes from the start of its input: the decoder's buffer must hold exactly the
    // input's first bytes. What it still holds from the last call qualifies only when the input
    // begins with those very bytes; otherwise it is emptied.
    const std::size_t window = std::min(input.size(), kFillWindow);
    if (m_keep_held_input && !m_held_input.empty() && m_held_input.size() <= window &&
        std::memcmp(input.data(), m_held_input.data(), m_held_input.size()) == 0) {
        ++m_held_input_reuses;
    } else {
        aacDecoder_SetParam(m_decoder.get(), AAC_TPDEC_CLEAR_BUFFER, 1);
        m_held_input.clear();
    }
    // Bytes before the frame that the decoder searched and found no sync word in. The fill window
    // is smaller than the input may be, so a frame further on than the window reaches is sought
    // window by window, each starting after the bytes already searched, as the decoder would
    // find it were it given the whole input.
    std::size_t passed = 0;
    std::int64_t bytes_before = 0;
    AAC_DECODER_ERROR error = AAC_DEC_OK;
    for (;;) {
        const std::span<const std::uint8_t> rest = input.subspan(passed);
        FillWindow(rest);
        // The byte counter runs from the last emptying, so this frame's bytes are its growth.
        bytes_before = ReadStreamInfo().num_total_bytes;
        error = aacDecoder_DecodeFrame(m_decoder.get(), m_pcm_buffer.data(),
                                       static_cast<INT>(m_pcm_buffer.size()), 0);
        if (error != AAC_DEC_NOT_ENOUGH_BITS || rest.size() <= kFillWindow) {
            break;
        }
        // The decoder keeps only the bytes that may still begin a frame; those it let go of
        // were searched.
        const auto searched = static_cast<std::size_t>(std::clamp<std::int64_t>(
            ReadStreamInfo().num_total_bytes - bytes_before, 0,
            static_cast<std::int64_t>(m_held_input.size())));
        if (searched == 0) {
            break;
        }
        m_held_input.erase(m_held_input.begin(),
                           m_held_input.begin() + static_cast<std::ptrdiff_t>(searched));
        passed += searched;
    }
    if (error != AAC_DEC_OK) {
        // Whatever the decoder did with its buffer, the next call starts afresh.
        m_held_input.clear();
    }
    if (error == AAC_DEC_NOT_ENOUGH_BITS) {
        result.result = ORBIS_AJM_RESULT_PARTIAL_INPUT;
        return result;
    }
    if (error != AAC_DEC_OK) {
        // Nothing is consumed: the job ends here with the error, and the game decides whether to
        // skip the unit, reset or stop.
        LOG_ERROR(Lib_Ajm, "aacDecoder_DecodeFrame failed ret = {:#x}", static_cast<std::uint32_t>(error));
        result.result = static_cast<std::int32_t>(ORBIS_AJM_RESULT_CODEC_ERROR | ORBIS_AJM_RESULT_FATAL);
        result.internal_result = static_cast<std::int32_t>(error);
        return result;
    }
    const StreamInfo info = ReadStreamInfo();
    result.frames_decoded = 1;
    const auto consumed = static_cast<std::size_t>(std::clamp<std::int64_t>(
        info.num_total_bytes - bytes_before, 0, static_cast<std::int64_t>(input.size() - passed)));
    input = input.subspan(passed + consumed);
    if (consumed <= m_held_input.size()) {
        m_held_input.erase(m_held_input.begin(), m_held_input.begin() + static_cast<std::ptrdiff_t>(consumed));
    } else {
        m_held_input.clear();
    }

    if (m_skip_frames > 0) {
        --m_skip_frames;
        return result;
    }
    const auto channels = static_cast<std::uint32_t>(std::max(info.num_channels, 0));
    const auto frame_size = static_cast<std::uint32_t>(std::max(info.frame_size, 0));
    std::uint32_t skip = 0;
    if (gapless.current.skip_samples != 0) {
        skip = std::min<std::uint32_t>(static_cast<std::uint16_t>(frame_size), gapless.current.skip_samples);
        gapless.current.skip_samples = static_cast<std::uint16_t>(gapless.current.skip_samples - skip);
    }
    const std::uint32_t max_samples = gapless.init.total_samples != 0 ? gapless.current.total_samples : frame_size;
    const std::size_t decoded = std::min<std::size_t>(std::size_t{frame_size} * channels, m_pcm_buffer.size());
    const std::size_t first = std::min<std::size_t>(std::size_t{skip} * channels, decoded);
    const std::size_t count = std::min<std::size_t>(std::size_t{max_samples} * channels, decoded - first);
    const std::uint32_t written = WriteOutput({m_pcm_buffer.data() + first, count}, output);

    result.samples_written = channels != 0 ? written / channels : 0;
    gapless.current.skipped_samples = static_cast<std::uint16_t>(
        gapless.current.skipped_samples + static_cast<std::uint16_t>(frame_size) - result.samples_written);
    if (gapless.init.total_samples != 0) {
        gapless.current.total_samples -= result.samples_written;
    }
    return result;
}

void AjmAacDecoder::FillWindow(std::span<const std::uint8_t> input) {
    const std::size_t window = std::min(input.size(), kFillWindow);
    const std::size_t held = m_held_input.size();
    if (window <= held) {
        return;
    }
    UINT size = static_cast<UINT>(window - held);
    UINT valid = size;
    auto* bytes = const_cast<UCHAR*>(input.data() + held);
    aacDecoder_Fill(m_decoder.get(), &bytes, &size, &valid);
    m_held_input.insert(m_held_input.end(), input.begin() + static_cast<std::ptrdiff_t>(held),
                        input.begin() + static_cast<std::ptrdiff_t>(held + size - valid));
}

std::uint32_t AjmAacDecoder::WriteOutput(std::span<const std::int16_t> run, SparseOutputBuffer& output) {
    switch (m_format) {
    case AjmFormatEncoding::S16:
        return output.Write(run);
    case AjmFormatEncoding::Float: {
        constexpr float c = 1.0f / 32767.0f;
        m_resample_buffer.clear();
        for (const std::int16_t v : run) {
            m_resample_buffer.push_back(static_cast<float>(v) * c);
        }
        return output.Write(std::span<const float>(m_resample_buffer));
    }
    case AjmFormatEncoding::S32: {
        // The decoder gives 16 bits a sample; S32 output carries them in the high half, converted
        // a slice at a time so that no frame needs an allocation.
        std::array<std::int32_t, 1024> wide;
        std::uint32_t written = 0;
        for (std::size_t at = 0; at < run.size(); at += wide.size()) {
            const std::size_t n = std::min(wide.size(), run.size() - at);
            for (std::size_t i = 0; i < n; ++i) {
                wide[i] = static_cast<std::int32_t>(run[at + i]) * 65536;
            }
            const std::uint32_t done = output.Write(std::span<const std::int32_t>(wide.data(), n));
            written += done;
            if (done < n) {
                break;
            }
        }
        return written;
    }
    }
    return 0;
}

} // namespace Libraries::Ajm
