#pragma once

#include <cstdint>
#include <vector>

#include "core/libraries/ajm/ajm_instance.h"
#include "core/libraries/ffmpeg.h"

namespace Libraries::Ajm {

struct AjmSidebandDecM4aacCodecInfo {
    std::uint32_t heaac;
    std::uint32_t reserved;
};
static_assert(sizeof(AjmSidebandDecM4aacCodecInfo) == 8);

// MPEG-4 AAC, ADTS-framed or raw access units, decoded by FFmpeg's AAC decoder to interleaved
// 16-bit samples. Two frames of decoder delay are dropped after each start unless the instance
// asks for non-delayed output.
class AjmAacDecoder final : public AjmCodec {
public:
    enum class ConfigType : std::uint32_t { ADTS = 1, RAW = 2 };
    struct InitializeParameters {
        ConfigType config_type;
        std::uint32_t sampling_freq_type;
    };
    static_assert(sizeof(InitializeParameters) == 8);
    static constexpr std::uint32_t EnableNondelayOutput = 0x2;

    AjmAacDecoder(AjmFormatEncoding format, std::uint32_t codec_flags, std::uint32_t channels);

    void Initialize(const void* buffer, std::uint32_t buffer_size) override;
    void Reset() override;
    void GetInfo(void* out_info) const override;
    AjmSidebandFormat GetFormat() const override;
    std::uint32_t GetMinimumInputSize() const override { return 0; }
    std::uint32_t GetNextFrameSize(const AjmInstanceGapless& gapless) const override;
    DecoderResult ProcessData(std::span<const std::uint8_t>& input, SparseOutputBuffer& output,
                              AjmInstanceGapless& gapless) override;

    // The AudioSpecificConfig a raw stream is configured with (AAC-LC, 1024 samples a frame).
    static std::vector<std::uint8_t> RawConfig(std::uint32_t sampling_freq_type, std::uint32_t channels);

private:
    AjmFormatEncoding m_format;
    std::uint32_t m_flags;
    std::uint32_t m_channels;
    std::vector<std::int16_t> m_pcm_buffer;
    std::vector<float> m_resample_buffer;
    std::uint32_t m_skip_frames;
    InitializeParameters m_init_params{};
    // The length of the raw access unit the input starts with (see m_measure).
    std::size_t RawUnitLength(std::span<const std::uint8_t> input);

    FFmpeg::Context m_decoder;
    // For raw streams, a second decoder of the same configuration that finds where an access
    // unit ends: raw units carry no length, and only decoding one tells where it stops. It is
    // emptied after each use, so the decoder that makes the output sees one whole unit a packet.
    FFmpeg::Context m_measure;
    FFmpeg::Resampler m_resampler;
    // What the last decoded frame told of the stream.
    struct StreamInfo {
        std::uint32_t sample_rate = 0;
        std::uint32_t frame_size = 0;
        std::uint32_t num_channels = 0;
        std::uint32_t bit_rate = 0;
        bool heaac = false;
    } m_info;
};

} // namespace Libraries::Ajm
