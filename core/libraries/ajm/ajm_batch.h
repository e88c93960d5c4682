// Batch buffers as the game builds them: 8-byte-aligned chunks naming decoder instances, input
// bytes, output buffers and sideband records, all in the game's memory (PS4 ABI layouts).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/small_vector.h"

namespace Libraries::Ajm {

inline constexpr std::uint32_t kStatisticsInstance = 0x80000;

enum class Identifier : std::uint8_t {
    AjmIdentJob = 0,
    AjmIdentInputRunBuf = 1,
    AjmIdentInputControlBuf = 2,
    AjmIdentControlFlags = 3,
    AjmIdentRunFlags = 4,
    AjmIdentReturnAddressBuf = 6,
    AjmIdentInlineBuf = 7,
    AjmIdentOutputRunBuf = 17,
    AjmIdentOutputControlBuf = 18,
};

// Job flag bits as the game sets them.
namespace JobFlags {
inline constexpr std::uint64_t GetCodecInfo = 1ULL << 11;
inline constexpr std::uint64_t MultipleFrames = 1ULL << 12;
inline constexpr std::uint64_t Reset = 1ULL << 13;
inline constexpr std::uint64_t Initialize = 1ULL << 14;
inline constexpr std::uint64_t Resample = 1ULL << 15;
inline constexpr std::uint64_t GaplessDecode = 1ULL << 45;
inline constexpr std::uint64_t Format = 1ULL << 46;
inline constexpr std::uint64_t Stream = 1ULL << 47;
} // namespace JobFlags
namespace StatisticsFlags {
inline constexpr std::uint64_t Memory = 1ULL << 15;
inline constexpr std::uint64_t EnginePerCodec = 1ULL << 30;
inline constexpr std::uint64_t Engine = 1ULL << 31;
} // namespace StatisticsFlags

struct AjmBuffer {
    std::uint8_t* p_address;
    std::uint64_t size;
};
static_assert(sizeof(AjmBuffer) == 16);

struct AjmSidebandFormat {
    std::uint32_t num_channels;
    std::uint32_t channel_mask;
    std::uint32_t sampl_freq;
    std::uint32_t sample_encoding;
    std::uint32_t bitrate;
    std::uint32_t reserved;
};
static_assert(sizeof(AjmSidebandFormat) == 24);

struct AjmSidebandGaplessDecode {
    std::uint32_t total_samples;
    std::uint16_t skip_samples;
    std::uint16_t skipped_samples;
};
static_assert(sizeof(AjmSidebandGaplessDecode) == 8);

struct AjmSidebandResampleParameters {
    float ratio;
    std::uint32_t flags;
};
static_assert(sizeof(AjmSidebandResampleParameters) == 8);

struct AjmSidebandInitParameters {
    std::uint8_t bytes[8];
};
static_assert(sizeof(AjmSidebandInitParameters) == 8);

struct AjmSidebandStatisticsEngineParameters {
    std::uint32_t interval_count;
    float interval[3];
};
static_assert(sizeof(AjmSidebandStatisticsEngineParameters) == 16);

struct AjmSidebandResult {
    std::int32_t result;
    std::int32_t internal_result;
};
static_assert(sizeof(AjmSidebandResult) == 8);

struct AjmSidebandStream {
    std::int32_t input_consumed;
    std::int32_t output_written;
    std::uint64_t total_decoded_samples;
};
static_assert(sizeof(AjmSidebandStream) == 16);

struct AjmSidebandMFrame {
    std::uint32_t num_frames;
    std::uint32_t reserved;
};
static_assert(sizeof(AjmSidebandMFrame) == 8);

struct AjmSidebandStatisticsEngine {
    float usage_batch;
    float usage_interval[3];
};
static_assert(sizeof(AjmSidebandStatisticsEngine) == 16);

struct AjmSidebandStatisticsEnginePerCodec {
    std::uint8_t codec_count;
    std::uint8_t codec_id[3];
    float codec_percentage[3];
};
static_assert(sizeof(AjmSidebandStatisticsEnginePerCodec) == 16);

struct AjmSidebandStatisticsMemory {
    std::uint32_t instance_free;
    std::uint32_t buffer_free;
    std::uint32_t batch_size;
    std::uint32_t input_size;
    std::uint32_t output_size;
    std::uint32_t small_size;
};
static_assert(sizeof(AjmSidebandStatisticsMemory) == 24);

// One parsed job. Input bytes and input sideband records are copies; output buffers and output
// sideband records point into the game's memory.
struct AjmJob {
    std::uint32_t instance_id = 0;
    std::uint64_t flags = 0;
    struct Input {
        std::optional<AjmSidebandInitParameters> init_params;
        std::optional<AjmSidebandResampleParameters> resample_parameters;
        std::optional<AjmSidebandStatisticsEngineParameters> statistics_engine_parameters;
        std::optional<AjmSidebandFormat> format;
        std::optional<AjmSidebandGaplessDecode> gapless_decode;
        std::vector<std::uint8_t> buffer;
    } input;
    struct Output {
        Common::SmallVector<std::span<std::uint8_t>, 8> buffers;
        AjmSidebandResult* p_result = nullptr;
        AjmSidebandStream* p_stream = nullptr;
        AjmSidebandFormat* p_format = nullptr;
        AjmSidebandStatisticsMemory* p_memory = nullptr;
        AjmSidebandStatisticsEnginePerCodec* p_engine_per_codec = nullptr;
        AjmSidebandStatisticsEngine* p_engine = nullptr;
        AjmSidebandGaplessDecode* p_gapless_decode = nullptr;
        AjmSidebandMFrame* p_mframe = nullptr;
        std::uint8_t* p_codec_info = nullptr;
        // Bytes of the output sideband from p_codec_info to its end: the codec's record is cut
        // there.
        std::uint32_t codec_info_size = 0;
    } output;
};

// Why a batch buffer was refused.
enum class BatchError {
    None,
    Malformed,
    // A chunk names input, output or sideband memory that is null with a size, or not the game's.
    BadAddress,
};

// One started batch, shared by the context's id table, its queue and its worker.
struct AjmBatch {
    std::uint32_t id = 0;
    std::atomic<bool> waiting{false};
    std::atomic<bool> canceled{false};
    std::atomic<bool> processed{false};
    // Cancelling tests `processed` and the worker tests `canceled` under this lock, so that a
    // batch is either cancelled before its jobs start or runs them and is not cancelled.
    std::mutex state_mutex;
    std::binary_semaphore finished{0};
    boost::container::small_vector<AjmJob, 16> jobs;

    // Parses a batch buffer; null, with the reason in `error`, when the buffer is malformed (a
    // top-level chunk that is neither a job nor inline data, a job that breaks the chunk rules, or
    // anything that runs past the end) or when a chunk names a buffer that is not guest memory.
    // Nothing outside the buffer is read, except the input and output areas its chunks name, and
    // the output sideband records are cleared only once the whole batch has passed.
    static std::shared_ptr<AjmBatch> FromBatchBuffer(std::span<std::uint8_t> buffer,
                                                     BatchError* error = nullptr);
};

// Cursor over the bytes of one job's body.
class AjmBatchBuffer {
public:
    explicit AjmBatchBuffer(std::span<const std::uint8_t> bytes)
        : m_p_begin(bytes.data()), m_p_current(bytes.data()), m_size(bytes.size()) {}

    std::size_t Left() const { return m_size - static_cast<std::size_t>(m_p_current - m_p_begin); }
    const std::uint8_t* Current() const { return m_p_current; }
    void Skip(std::size_t bytes) { m_p_current += bytes; }

private:
    const std::uint8_t* m_p_begin;
    const std::uint8_t* m_p_current;
    std::size_t m_size;
};

// Nothing, with the reason in `error`, when the job's chunks break the rules (see
// FromBatchBuffer). The output sideband records are placed but not cleared.
std::optional<AjmJob> AjmJobFromBatchBuffer(std::uint32_t instance_id, AjmBatchBuffer body,
                                            BatchError* error = nullptr);
std::optional<AjmJob> AjmStatisticsJobFromBatchBuffer(std::uint32_t instance_id,
                                                      AjmBatchBuffer body,
                                                      BatchError* error = nullptr);

// The job builders: each writes at p_buffer and returns the address after what it wrote.
void* BatchJobControlBufferRa(void* p_buffer, std::uint32_t instance_id, std::uint64_t flags,
                              void* p_sideband_input, std::size_t sideband_input_size,
                              void* p_sideband_output, std::size_t sideband_output_size,
                              void* p_return_address);
void* BatchJobRunBufferRa(void* p_buffer, std::uint32_t instance_id, std::uint64_t flags,
                          void* p_data_input, std::size_t data_input_size, void* p_data_output,
                          std::size_t data_output_size, void* p_sideband_output,
                          std::size_t sideband_output_size, void* p_return_address);
void* BatchJobRunSplitBufferRa(void* p_buffer, std::uint32_t instance_id, std::uint64_t flags,
                               const AjmBuffer* p_data_input_buffers,
                               std::size_t num_data_input_buffers,
                               const AjmBuffer* p_data_output_buffers,
                               std::size_t num_data_output_buffers, void* p_sideband_output,
                               std::size_t sideband_output_size, void* p_return_address);
void* BatchJobInlineBuffer(void* p_buffer, const void* p_data_input, std::size_t data_input_size,
                           const void** pp_batch_address);

} // namespace Libraries::Ajm
