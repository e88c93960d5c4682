// Decoder instances: one codec's decoder with its output encoding, gapless state and sample
// count, running one parsed job at a time on its context's worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/libraries/ajm/ajm_batch.h"

namespace Libraries::Ajm {

enum class AjmCodecType : std::uint32_t { Mp3Dec = 0, At9Dec = 1, M4aacDec = 2, Max = 23 };
enum class AjmFormatEncoding : std::uint32_t { S16 = 0, S32 = 1, Float = 2 };

// The flags word the game passes to sceAjmInstanceCreate.
struct AjmInstanceFlags {
    std::uint64_t raw;
    std::uint32_t Version() const { return raw & 7; }
    std::uint32_t Channels() const { return (raw >> 3) & 0xF; }
    AjmFormatEncoding Format() const { return static_cast<AjmFormatEncoding>((raw >> 7) & 7); }
    bool GaplessLoop() const { return (raw >> 10) & 1; }
    std::uint32_t Codec() const { return (raw >> 32) & 0xFFFFFFF; }
};

enum : std::uint32_t {
    ORBIS_AJM_CHANNELMASK_MONO = 0x4,
    ORBIS_AJM_CHANNELMASK_STEREO = 0x3,
    ORBIS_AJM_CHANNELMASK_QUAD = 0x33,
    ORBIS_AJM_CHANNELMASK_5POINT1 = 0x60F,
    ORBIS_AJM_CHANNELMASK_7POINT1 = 0x63F,
};

// Bytes per sample of an output encoding; 0 for a value that names none.
std::uint32_t GetPCMSize(AjmFormatEncoding format);
// 0 (logged) for a channel count that has no mask.
std::uint32_t GetChannelMask(std::uint32_t num_channels);

struct AjmInstanceGapless {
    AjmSidebandGaplessDecode init{};
    AjmSidebandGaplessDecode current{};
};

struct DecoderResult {
    std::int32_t result = 0;
    std::int32_t internal_result = 0;
    std::uint32_t frames_decoded = 0;
    std::uint32_t samples_written = 0;
    bool is_reset = false;
};

// The job's output buffers seen as one output: writes fill them in order.
class SparseOutputBuffer {
public:
    explicit SparseOutputBuffer(std::span<std::span<std::uint8_t>> chunks)
        : m_chunks(chunks), m_current(m_chunks.begin()) {}

    // Samples written; what does not fit is dropped with a log line.
    template <typename T>
    std::uint32_t Write(std::span<const T> samples) {
        return WriteBytes(reinterpret_cast<const std::uint8_t*>(samples.data()),
                          samples.size_bytes(), sizeof(T));
    }
    std::uint64_t Size() const;
    bool IsEmpty() const { return m_current == m_chunks.end(); }

private:
    std::uint32_t WriteBytes(const std::uint8_t* bytes, std::size_t size, std::size_t sample);

    std::span<std::span<std::uint8_t>> m_chunks;
    std::span<std::span<std::uint8_t>>::iterator m_current;
};

class AjmCodec {
public:
    virtual ~AjmCodec() = default;
    virtual void Initialize(const void* buffer, std::uint32_t buffer_size) = 0;
    virtual void Reset() = 0;
    virtual void GetInfo(void* out_info) const = 0;
    virtual AjmSidebandFormat GetFormat() const = 0;
    virtual std::uint32_t GetMinimumInputSize() const = 0;
    virtual std::uint32_t GetNextFrameSize(const AjmInstanceGapless& gapless) const = 0;
    virtual DecoderResult ProcessData(std::span<const std::uint8_t>& input,
                                      SparseOutputBuffer& output, AjmInstanceGapless& gapless) = 0;
};

// Builds the decoder of a codec type; null when there is none for it.
using CodecFactory =
    std::function<std::unique_ptr<AjmCodec>(AjmCodecType type, AjmInstanceFlags flags)>;
// The decoders this system has (MP3, ATRAC9, AAC): the factory of every context the game opens.
std::unique_ptr<AjmCodec> MakeBuiltInCodec(AjmCodecType type, AjmInstanceFlags flags);

class AjmInstance {
public:
    // `codec` must not be null.
    AjmInstance(AjmInstanceFlags flags, std::unique_ptr<AjmCodec> codec);

    void Reset();
    bool HasEnoughSpace(const SparseOutputBuffer& output) const;
    void ExecuteJob(AjmJob& job);

private:
    AjmInstanceFlags m_flags;
    AjmSidebandFormat m_format{};
    AjmInstanceGapless m_gapless{};
    AjmSidebandResampleParameters m_resample_parameters{};
    std::uint32_t m_total_samples = 0;
    std::unique_ptr<AjmCodec> m_codec;
};

// The one instance that answers statistics jobs, with fixed figures.
class AjmInstanceStatistics {
public:
    static AjmInstanceStatistics& Getinstance();
    void ExecuteJob(AjmJob& job);
    void Reset() {}
};

} // namespace Libraries::Ajm
