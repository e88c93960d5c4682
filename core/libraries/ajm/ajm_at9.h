#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/libraries/ajm/ajm_at9_kit.h"
#include "core/libraries/ajm/ajm_instance.h"

namespace Libraries::Ajm {

enum AjmAt9CodecFlags : std::uint32_t {
    ParseRiffHeader = 0x1,
    NonInterleavedOutput = 0x100,
};

struct AjmDecAt9InitializeParameters {
    std::uint8_t config_data[ORBIS_AT9_CONFIG_DATA_SIZE];
    std::uint32_t reserved;
};
static_assert(sizeof(AjmDecAt9InitializeParameters) == 8);

struct AjmSidebandDecAt9CodecInfo {
    std::uint32_t super_frame_size;
    std::uint32_t frames_in_super_frame;
    std::uint32_t next_frame_size;
    std::uint32_t frame_samples;
};
static_assert(sizeof(AjmSidebandDecAt9CodecInfo) == 16);

// ATRAC9 streams, raw superframes or a RIFF/WAVE file, decoded one frame per call by the kit.
class AjmAt9Decoder final : public AjmCodec {
public:
    AjmAt9Decoder(AjmFormatEncoding format, std::uint32_t codec_flags, Atrac9Kit kit = Atrac9GetHandle);
    ~AjmAt9Decoder() override = default;

    void Initialize(const void* buffer, std::uint32_t buffer_size) override;
    void Reset() override;
    void GetInfo(void* out_info) const override;
    AjmSidebandFormat GetFormat() const override;
    std::uint32_t GetMinimumInputSize() const override { return m_superframe_bytes_remain; }
    std::uint32_t GetNextFrameSize(const AjmInstanceGapless& gapless) const override;
    DecoderResult ProcessData(std::span<const std::uint8_t>& input, SparseOutputBuffer& output,
                              AjmInstanceGapless& gapless) override;

private:
    // Walks a RIFF header and leaves `input` at the "data" chunk's payload; false (input as it
    // was) when the header is not an ATRAC9 WAVE header that fits the input.
    bool ParseRIFFHeader(std::span<const std::uint8_t>& input, AjmInstanceGapless& gapless);
    // Takes a fresh kit handle configured with m_config_data.
    void Configure();
    std::int32_t DecodeFrame(std::span<const std::uint8_t> input, void* output, std::int32_t* used);
    void Advance(std::span<const std::uint8_t>& input, std::uint32_t bytes);

    AjmFormatEncoding m_format;
    std::uint32_t m_flags;
    Atrac9Kit m_kit;
    bool m_is_initialized = false;
    std::unique_ptr<Atrac9Handle> m_handle;
    std::uint8_t m_config_data[ORBIS_AT9_CONFIG_DATA_SIZE] = {};
    std::uint32_t m_superframe_bytes_remain = 0;
    std::uint32_t m_num_frames = 0;
    Atrac9CodecInfo m_codec_info{};
    std::vector<std::uint8_t> m_pcm_buffer;
};

} // namespace Libraries::Ajm
