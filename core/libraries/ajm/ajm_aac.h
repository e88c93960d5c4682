#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/libraries/ajm/ajm_instance.h"

// fdk-aac's decoder handle; only ajm_aac.cpp includes the library's header.
struct AAC_DECODER_INSTANCE;

namespace Libraries::Ajm {

struct AjmSidebandDecM4aacCodecInfo {
    std::uint32_t heaac;
    std::uint32_t reserved;
};
static_assert(sizeof(AjmSidebandDecM4aacCodecInfo) == 8);

// MPEG-4 AAC, ADTS-framed or raw access units, decoded by fdk-aac one access unit a call into
// interleaved 16-bit samples. Two frames of decoder delay are dropped after each start unless the
// instance asks for non-delayed output.
class AjmAacDecoder final : public AjmCodec {
public:
    enum class ConfigType : std::uint32_t { ADTS = 1, RAW = 2 };
    struct InitializeParameters {
        ConfigType config_type;
        std::uint32_t sampling_freq_type;
    };
    static_assert(sizeof(InitializeParameters) == 8);
    static constexpr std::uint32_t EnableNondelayOutput = 0x2;

    // `keep_held_input`: when a call's input begins with the bytes the decoder still holds from the
    // last call (a job of several frames, or a game resubmitting what a job left), only the bytes
    // after them are handed over instead of emptying the decoder's buffer and filling it again,
    // which costs about as much as decoding the frame. Off, every call starts from an empty buffer.
    AjmAacDecoder(AjmFormatEncoding format, std::uint32_t codec_flags, std::uint32_t channels,
                  bool keep_held_input = true);
    ~AjmAacDecoder() override;

    void Initialize(const void* buffer, std::uint32_t buffer_size) override;
    void Reset() override;
    void GetInfo(void* out_info) const override;
    AjmSidebandFormat GetFormat() const override;
    std::uint32_t GetMinimumInputSize() const override { return 0; }
    std::uint32_t GetNextFrameSize(const AjmInstanceGapless& gapless) const override;
    DecoderResult ProcessData(std::span<const std::uint8_t>& input, SparseOutputBuffer& output,
                              AjmInstanceGapless& gapless) override;

    // The MPEG-4 channel configuration a raw stream of an instance with `channels` channels is
    // decoded as: 0 is taken as stereo, 7 and 8 as the 6.1 and 7.1 layouts (11 and 12).
    static std::uint32_t RawChannelConfiguration(std::uint32_t channels);
    // The stream header that configures the decoder for raw access units: AAC-LC at the sampling
    // frequency of `sampling_freq_type`, 1024 samples a frame, the channel elements of the
    // configuration above. Raw units carry no length, so they are decoded as the body of an ADIF
    // stream, whose parser finds where each unit ends; the same configuration given as an
    // AudioSpecificConfig would take every byte of the input as one unit and refuse a job of
    // several units. Empty for a frequency index above 11 or more than 8 channels.
    static std::vector<std::uint8_t> RawStreamHeader(std::uint32_t sampling_freq_type, std::uint32_t channels);

    // Calls that found their input's start already in the decoder's buffer.
    std::uint64_t HeldInputReuses() const { return m_held_input_reuses; }

private:
    struct DecoderCloser {
        void operator()(AAC_DECODER_INSTANCE* decoder) const;
    };
    // What fdk-aac reports of the stream after the last decoded frame.
    struct StreamInfo {
        std::int32_t sample_rate = 0;
        std::int32_t frame_size = 0;
        std::int32_t num_channels = 0;
        std::int32_t aot = 0;
        std::int32_t ext_aot = 0;
        std::int32_t bit_rate = 0;
        std::int32_t aac_samples_per_frame = 0;
        std::int64_t num_total_bytes = 0;
        std::uint32_t flags = 0;
    };
    StreamInfo ReadStreamInfo() const;
    // Hands the decoder the bytes of the fill window over `input` that it does not hold yet; the
    // bytes it holds are the first ones of `input`.
    void FillWindow(std::span<const std::uint8_t> input);
    std::uint32_t WriteOutput(std::span<const std::int16_t> run, SparseOutputBuffer& output);

    AjmFormatEncoding m_format;
    std::uint32_t m_flags;
    std::uint32_t m_channels;
    std::vector<std::int16_t> m_pcm_buffer;
    std::vector<float> m_resample_buffer;
    std::uint32_t m_skip_frames;
    InitializeParameters m_init_params{};
    std::unique_ptr<AAC_DECODER_INSTANCE, DecoderCloser> m_decoder;
    // The input bytes the decoder holds and has not decoded yet, in order; empty when its buffer
    // must be emptied before the next call. Room for a whole fill is reserved at construction.
    std::vector<std::uint8_t> m_held_input;
    bool m_keep_held_input;
    std::uint64_t m_held_input_reuses = 0;
};

} // namespace Libraries::Ajm
