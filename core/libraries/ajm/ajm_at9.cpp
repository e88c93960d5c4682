/*
 * Decodes ATRAC9 into 16-bit, 32-bit or float samples, one frame a call, through handles made by a
 * kit. Initialize, or a RIFF header met in ProcessData, supplies the config data; Configure builds
 * a handle from it and reads the stream's layout, which sizes the sample buffer and feeds the info
 * queries. ProcessData then decodes a frame, trims it by the gapless counters, writes it out and
 * moves the input on. A frame counter and the bytes left in the superframe carry over between
 * calls, so that the input moves to the next superframe once the last frame of the current one is
 * decoded.
 */
#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/ajm/ajm_at9.h"
#include "core/libraries/ajm/ajm_error.h"

namespace Libraries::Ajm {
namespace {

// The ATRAC9 sub-format GUID 47E142D2-36BA-4D8D-88FC-61654F8C836C as a WAVE file stores it.
constexpr std::uint8_t g_at9_guid[16] = {0xD2, 0x42, 0xE1, 0x47, 0xBA, 0x36, 0x8D, 0x4D,
                                         0x88, 0xFC, 0x61, 0x65, 0x4F, 0x8C, 0x83, 0x6C};

// Packs the text with its first character in the lowest byte, so it equals a little-endian 32-bit
// read of the same four bytes: "RIFF" gives 0x46464952.
constexpr std::uint32_t Tag(const char (&text)[5]) {
    return std::uint32_t(std::uint8_t(text[0])) | std::uint32_t(std::uint8_t(text[1])) << 8 |
           std::uint32_t(std::uint8_t(text[2])) << 16 | std::uint32_t(std::uint8_t(text[3])) << 24;
}

// Copies instead of casting because chunk fields may lie at any alignment. Nothing is
// bounds-checked here, so callers must know that offset + sizeof(T) bytes exist.
template <typename T>
T Read(std::span<const std::uint8_t> bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

constexpr std::size_t kRiffHeader = 12;
constexpr std::size_t kChunkHeader = 8;
// Exact payload lengths accepted for the "fmt " and "fact" chunks; the fixed offsets read from
// them in ParseRIFFHeader rely on these checks.
constexpr std::uint32_t kAudioFormat = 52;
constexpr std::uint32_t kSampleData = 12;
constexpr std::uint16_t kExtensible = 0xFFFE;

} // namespace

// The handle is made from m_kit, not from the moved-from parameter, so m_kit must stay declared
// before m_handle. The codec info stays zero until Configure runs.
AjmAt9Decoder::AjmAt9Decoder(AjmFormatEncoding format, std::uint32_t codec_flags, Atrac9Kit kit)
    : m_format(format), m_flags(codec_flags), m_kit(std::move(kit)), m_handle(m_kit()) {}

// Starts the stream over from m_config_data, which must be filled first. The codec info is read
// only after InitDecoder, and the superframe byte count comes from it, so the order matters.
void AjmAt9Decoder::Configure() {
    m_handle = m_kit();
    m_handle->InitDecoder(m_config_data);
    m_handle->GetCodecInfo(&m_codec_info);
    m_num_frames = 0;
    m_superframe_bytes_remain = static_cast<std::uint32_t>(m_codec_info.superframeSize);
}

void AjmAt9Decoder::Initialize(const void* buffer, std::uint32_t buffer_size) {
    ASSERT_MSG(buffer_size == sizeof(AjmDecAt9InitializeParameters),
               "Incorrect At9 initialization buffer size {}", buffer_size);
    std::memcpy(m_config_data, buffer, sizeof(m_config_data));
    Configure();
    // Negative counts are raised to 0 before the multiplication, since as std::size_t they would
    // ask for a huge buffer. The result is one whole frame for all channels.
    const std::size_t samples = std::size_t(std::max(m_codec_info.channels, 0)) *
                                std::size_t(std::max(m_codec_info.frameSamples, 0));
    m_pcm_buffer.resize(samples * GetPCMSize(m_format));
    m_is_initialized = true;
}

// The config data is unchanged, so the sample buffer keeps its size and needs no new allocation.
void AjmAt9Decoder::Reset() {
    Configure();
}

void AjmAt9Decoder::GetInfo(void* out_info) const {
    const AjmSidebandDecAt9CodecInfo info{static_cast<std::uint32_t>(m_codec_info.superframeSize),
                                          static_cast<std::uint32_t>(m_codec_info.framesInSuperframe),
                                          m_superframe_bytes_remain,
                                          static_cast<std::uint32_t>(m_codec_info.frameSamples)};
    std::memcpy(out_info, &info, sizeof(info));
}

AjmSidebandFormat AjmAt9Decoder::GetFormat() const {
    // Despite its name this is the number of samples per channel in a superframe. With 4 frames of
    // 256 samples, 512 bytes a superframe and 48000 Hz, the bitrate is 512 * 48000 * 8 / 1024 =
    // 192000. Zero is caught to avoid dividing by it.
    const std::int32_t per_second = m_codec_info.framesInSuperframe * m_codec_info.frameSamples;
    const std::int32_t bitrate =
        per_second == 0 ? 0 : m_codec_info.superframeSize * m_codec_info.samplingRate * 8 / per_second;
    const auto channels = static_cast<std::uint32_t>(m_codec_info.channels);
    return {channels, GetChannelMask(channels), static_cast<std::uint32_t>(m_codec_info.samplingRate),
            static_cast<std::uint32_t>(m_format), static_cast<std::uint32_t>(bitrate), 0};
}

// Predicts the bytes the next frame will write by trimming it as ProcessData does. For a
// 256-sample stereo S16 frame with 100 samples to skip and 50 left in the stream, min(156, 50) * 2
// * 2 gives 200 bytes.
std::uint32_t AjmAt9Decoder::GetNextFrameSize(const AjmInstanceGapless& gapless) const {
    const auto frame_samples = static_cast<std::uint32_t>(m_codec_info.frameSamples);
    // The min keeps the unsigned subtraction from wrapping when the skip is longer than a frame;
    // the result is then 0.
    std::uint32_t n = frame_samples - std::min<std::uint32_t>(frame_samples, gapless.current.skip_samples);
    if (gapless.init.total_samples != 0) {
        n = std::min(n, gapless.current.total_samples);
    }
    return n * static_cast<std::uint32_t>(m_codec_info.channels) * GetPCMSize(m_format);
}

// Works on a copy of the span and assigns `input` only on reaching "data". The "fmt " chunk
// configures the decoder and "fact" sets the gapless counters on the way.
bool AjmAt9Decoder::ParseRIFFHeader(std::span<const std::uint8_t>& input, AjmInstanceGapless& gapless) {
    std::span<const std::uint8_t> walk = input;
    if (walk.size() < kRiffHeader || Read<std::uint32_t>(walk, 0) != Tag("RIFF") ||
        Read<std::uint32_t>(walk, 8) != Tag("WAVE")) {
        return false;
    }
    walk = walk.subspan(kRiffHeader);
    while (walk.size() >= kChunkHeader) {
        const std::uint32_t tag = Read<std::uint32_t>(walk, 0);
        const std::uint32_t length = Read<std::uint32_t>(walk, 4);
        walk = walk.subspan(kChunkHeader);
        // Tested before the length check, because the sample data may run on past this input; the
        // header only has to be complete up to here.
        if (tag == Tag("data")) {
            input = walk;
            return true;
        }
        if (length > walk.size()) {
            return false;
        }
        if (tag == Tag("fmt ")) {
            // The length is compared first, so the reads at 24 and 44 stay inside the 52-byte
            // payload.
            if (length != kAudioFormat || Read<std::uint16_t>(walk, 0) != kExtensible ||
                std::memcmp(walk.data() + 24, g_at9_guid, sizeof(g_at9_guid)) != 0) {
                return false;
            }
            AjmDecAt9InitializeParameters params{};
            std::memcpy(params.config_data, walk.data() + 44, sizeof(params.config_data));
            Initialize(&params, sizeof(params));
        } else if (tag == Tag("fact")) {
            if (length != kSampleData) {
                return false;
            }
            const auto total = Read<std::uint32_t>(walk, 0);
            const auto delay = static_cast<std::uint16_t>(Read<std::uint32_t>(walk, 4));
            // Both the initial and the running values are set, so trimming starts afresh with this
            // header.
            gapless.init.total_samples = gapless.current.total_samples = total;
            gapless.init.skip_samples = gapless.current.skip_samples = delay;
            gapless.current.skipped_samples = 0;
        }
        walk = walk.subspan(length);
    }
    return false;
}

std::int32_t AjmAt9Decoder::DecodeFrame(std::span<const std::uint8_t> input, void* output, std::int32_t* used) {
    // The kit takes a signed 32-bit size, so longer inputs are capped rather than turned negative.
    const auto size = static_cast<std::int32_t>(std::min<std::size_t>(input.size(), 0x7FFFFFFF));
    const std::int32_t non_interleaved = (m_flags & NonInterleavedOutput) ? 1 : 0;
    switch (m_format) {
    case AjmFormatEncoding::S32:
        return Atrac9DecodeS32(*m_handle, input.data(), size, static_cast<std::int32_t*>(output), used,
                               non_interleaved);
    case AjmFormatEncoding::Float:
        return Atrac9DecodeF32(*m_handle, input.data(), size, static_cast<float*>(output), used,
                               non_interleaved);
    // S16 leaves the switch for the call below, which also gives the function a return on every
    // path.
    case AjmFormatEncoding::S16:
        break;
    }
    return Atrac9Decode(*m_handle, input.data(), size, static_cast<std::int16_t*>(output), used,
                        non_interleaved);
}

// A frame never takes more than the input holds, whatever the kit reports.
void AjmAt9Decoder::Advance(std::span<const std::uint8_t>& input, std::uint32_t bytes) {
    input = input.subspan(std::min<std::size_t>(bytes, input.size()));
}

DecoderResult AjmAt9Decoder::ProcessData(std::span<const std::uint8_t>& input, SparseOutputBuffer& output,
                                         AjmInstanceGapless& gapless) {
    DecoderResult result;
    // The size test must come first, as Read would otherwise go past a shorter input.
    if ((m_flags & ParseRiffHeader) && input.size() >= 4 && Read<std::uint32_t>(input, 0) == Tag("RIFF")) {
        if (!ParseRIFFHeader(input, gapless)) {
            LOG_ERROR(Lib_Ajm, "Invalid or incomplete ATRAC9 RIFF header");
            result.result = ORBIS_AJM_RESULT_INVALID_DATA;
            return result;
        }
        result.is_reset = true;
    }
    if (!m_is_initialized) {
        result.result = ORBIS_AJM_RESULT_NOT_INITIALIZED;
        return result;
    }

    std::int32_t used = 0;
    const std::int32_t status = DecodeFrame(input, m_pcm_buffer.data(), &used);
    // On failure the frame's bytes stay in the input and the gapless counters are untouched.
    if (status != ERR_SUCCESS) {
        LOG_ERROR(Lib_Ajm, "Atrac9Decode failed ret = {:#x}", static_cast<std::uint32_t>(status));
        result.result = ORBIS_AJM_RESULT_CODEC_ERROR | ORBIS_AJM_RESULT_FATAL;
        result.internal_result = status;
        return result;
    }
    result.frames_decoded = 1;
    const auto bytes_used = static_cast<std::uint32_t>(std::max(used, 0));
    Advance(input, bytes_used);
    // Clamped so that a frame reporting more bytes than the superframe has left brings the count
    // to 0 instead of wrapping.
    m_superframe_bytes_remain -= std::min(bytes_used, m_superframe_bytes_remain);

    const auto channels = static_cast<std::uint32_t>(m_codec_info.channels);
    const auto frame_samples = static_cast<std::uint32_t>(m_codec_info.frameSamples);
    std::uint32_t skip = 0;
    if (gapless.current.skip_samples != 0) {
        // A skip may span several frames: with 300 samples to skip and 256 a frame, the first
        // frame is dropped whole and the second loses 44, leaving 212.
        skip = std::min<std::uint32_t>(gapless.current.skip_samples, static_cast<std::uint16_t>(frame_samples));
        gapless.current.skip_samples = static_cast<std::uint16_t>(gapless.current.skip_samples - skip);
    }
    // A total of 0 means the length is unknown, so nothing caps the output. Otherwise the running
    // total, in samples per channel, is scaled to all channels.
    const std::uint32_t limit =
        gapless.init.total_samples != 0 ? gapless.current.total_samples * channels : 0xFFFFFFFFu;
    // With 100 samples left, stereo, 256 a frame and 44 skipped, this is min(200, 512 - 88) = 200
    // values.
    const std::uint32_t n = std::min(limit, channels * frame_samples - skip * channels);
    const std::uint32_t pcm_size = GetPCMSize(m_format);
    const std::uint8_t* first = m_pcm_buffer.data() + std::size_t{skip} * channels * pcm_size;
    std::uint32_t written = 0;
    switch (m_format) {
    case AjmFormatEncoding::S16:
        written = output.Write(std::span(reinterpret_cast<const std::int16_t*>(first), n));
        break;
    case AjmFormatEncoding::S32:
        written = output.Write(std::span(reinterpret_cast<const std::int32_t*>(first), n));
        break;
    case AjmFormatEncoding::Float:
        written = output.Write(std::span(reinterpret_cast<const float*>(first), n));
        break;
    }
    // Write's count covers all channels, while the gapless counters are per channel.
    result.samples_written = channels != 0 ? written / channels : 0;
    gapless.current.skipped_samples =
        static_cast<std::uint16_t>(gapless.current.skipped_samples + frame_samples - result.samples_written);
    if (gapless.init.total_samples != 0) {
        gapless.current.total_samples -= result.samples_written;
    }

    // A kit that reports no frames a superframe still ends a superframe at every frame.
    const std::uint32_t frames_in_superframe =
        std::max<std::uint32_t>(static_cast<std::uint32_t>(m_codec_info.framesInSuperframe), 1);
    ++m_num_frames;
    if (m_num_frames % frames_in_superframe != 0 && gapless.init.total_samples != 0 &&
        gapless.current.total_samples == 0) {
        // The stream ends inside this superframe: its other frames are decoded and dropped so
        // that the input ends on a superframe boundary.
        std::vector<std::int16_t> scratch(std::size_t{channels} * frame_samples);
        while (m_num_frames % frames_in_superframe != 0) {
            used = 0;
            // Decodes to 16-bit whatever m_format is, since these samples are thrown away; only
            // the bytes used matter.
            Atrac9Decode(*m_handle, input.data(), static_cast<std::int32_t>(std::min<std::size_t>(input.size(), 0x7FFFFFFF)),
                         scratch.data(), &used, (m_flags & NonInterleavedOutput) ? 1 : 0);
            ++result.frames_decoded;
            const auto drained = static_cast<std::uint32_t>(std::max(used, 0));
            Advance(input, drained);
            m_superframe_bytes_remain -= std::min(drained, m_superframe_bytes_remain);
            ++m_num_frames;
        }
    }
    if (m_num_frames % frames_in_superframe == 0) {
        // Skips whatever the frames left unused in the superframe: if 4 frames took 500 of 512
        // bytes, the last 12 are passed over so the next call starts on a new superframe.
        Advance(input, m_superframe_bytes_remain);
        m_num_frames = 0;
        m_superframe_bytes_remain = static_cast<std::uint32_t>(m_codec_info.superframeSize);
    }
    return result;
}

} // namespace Libraries::Ajm
