#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/libraries/ajm/ajm_instance.h"
#include "core/libraries/ffmpeg.h"

namespace Libraries::Ajm {

enum class AjmDecMp3OflType : std::uint32_t { None = 0, Lame = 1, Vbri = 2, Fgh = 3, VbriAndFgh = 4 };

struct AjmDecMp3ParseFrame {
    std::uint64_t frame_size;
    std::uint32_t num_channels;
    std::uint32_t samples_per_channel;
    std::uint32_t bitrate;
    std::uint32_t sample_rate;
    std::uint32_t encoder_delay;
    std::uint32_t num_frames;
    std::uint32_t total_samples;
    AjmDecMp3OflType ofl_type;
};
static_assert(sizeof(AjmDecMp3ParseFrame) == 40);

struct AjmSidebandDecMp3CodecInfo {
    std::uint32_t header;
    bool has_crc;
    std::uint8_t channel_mode;
    std::uint8_t mode_extension;
    std::uint8_t copyright;
    std::uint8_t original;
    std::uint8_t emphasis;
    std::uint16_t reserved[3];
};
static_assert(sizeof(AjmSidebandDecMp3CodecInfo) == 16);

// Measures the MPEG audio frame at p_begin and finds a gapless header it may carry. Reads only
// the stream_size bytes it is given.
std::int32_t ParseMp3Header(const std::uint8_t* p_begin, std::uint32_t stream_size,
                            std::int32_t parse_ofl, AjmDecMp3ParseFrame* frame);

// MPEG audio Layer III through FFmpeg's parser and decoder.
class AjmMp3Decoder final : public AjmCodec {
public:
    AjmMp3Decoder(AjmFormatEncoding format, std::uint32_t codec_flags);

    void Initialize(const void* buffer, std::uint32_t buffer_size) override;
    void Reset() override;
    void GetInfo(void* out_info) const override;
    AjmSidebandFormat GetFormat() const override;
    std::uint32_t GetMinimumInputSize() const override { return 4; }
    std::uint32_t GetNextFrameSize(const AjmInstanceGapless& gapless) const override;
    DecoderResult ProcessData(std::span<const std::uint8_t>& input, SparseOutputBuffer& output,
                              AjmInstanceGapless& gapless) override;

private:
    std::uint32_t WriteOutputPCM(const AVFrame& frame, SparseOutputBuffer& output,
                                 std::uint32_t skip, std::uint32_t limit);

    AjmFormatEncoding m_format;
    std::uint32_t m_flags;
    const AVCodec* m_codec;
    FFmpeg::Context m_codec_context;
    FFmpeg::Parser m_parser;
    // What the parser is given of the input: FFmpeg's parsers read up to
    // AV_INPUT_BUFFER_PADDING_SIZE bytes past what they are handed, which the job's own copy of
    // its input does not have, so a window of it is copied here with zeroed padding behind.
    std::vector<std::uint8_t> m_parse_window;
    FFmpeg::Resampler m_swr_context;
    std::optional<std::uint32_t> m_header;
    std::uint32_t m_frame_samples = 0;
};

} // namespace Libraries::Ajm
