/*
 * Drives one decoder through a parsed job and writes the answers the job asks for. The control
 * parts come first (reset, codec parameters, gapless figures), then frames are decoded from the
 * input into the output buffers, and last the sidebands are filled in. The codec moves the input
 * span forward and the output object shrinks the job's buffer spans, so bytes consumed and written
 * are worked out from what is left of them. Statistics jobs are answered separately, without a
 * decoder.
 */
#include <algorithm>
#include <cstring>

#include "common/logging/log.h"
#include "core/libraries/ajm/ajm_aac.h"
#include "core/libraries/ajm/ajm_at9.h"
#include "core/libraries/ajm/ajm_error.h"
#include "core/libraries/ajm/ajm_instance.h"
#include "core/libraries/ajm/ajm_mp3.h"

namespace Libraries::Ajm {

// The format comes from a 3-bit field, so 3 to 7 can arrive although only 0 to 2 have names. They
// are refused here, since size calculations would otherwise work with 0 bytes per sample. A null
// return makes instance creation fail.
std::unique_ptr<AjmCodec> MakeBuiltInCodec(AjmCodecType type, AjmInstanceFlags flags) {
    const AjmFormatEncoding format = flags.Format();
    if (GetPCMSize(format) == 0) {
        LOG_ERROR(Lib_Ajm, "Unexpected output format {}", static_cast<std::uint32_t>(format));
        return nullptr;
    }
    switch (type) {
    case AjmCodecType::Mp3Dec:
        return std::make_unique<AjmMp3Decoder>(format, flags.Codec());
    case AjmCodecType::At9Dec:
        return std::make_unique<AjmAt9Decoder>(format, flags.Codec());
    case AjmCodecType::M4aacDec:
        return std::make_unique<AjmAacDecoder>(format, flags.Codec(), flags.Channels());
    default:
        return nullptr;
    }
}

std::uint32_t GetPCMSize(AjmFormatEncoding format) {
    switch (format) {
    case AjmFormatEncoding::S16:
        return 2;
    case AjmFormatEncoding::S32:
    case AjmFormatEncoding::Float:
        return 4;
    }
    return 0;
}

std::uint32_t GetChannelMask(std::uint32_t num_channels) {
    switch (num_channels) {
    case 1:
        return ORBIS_AJM_CHANNELMASK_MONO;
    case 2:
        return ORBIS_AJM_CHANNELMASK_STEREO;
    case 4:
        return ORBIS_AJM_CHANNELMASK_QUAD;
    case 6:
        return ORBIS_AJM_CHANNELMASK_5POINT1;
    case 8:
        return ORBIS_AJM_CHANNELMASK_7POINT1;
    }
    LOG_ERROR(Lib_Ajm, "Unexpected number of channels: {}", num_channels);
    return 0;
}

// Bytes still free, from the current chunk on. A half-filled chunk counts only for its rest,
// because WriteBytes cuts the written part off its front.
std::uint64_t SparseOutputBuffer::Size() const {
    std::uint64_t size = 0;
    for (auto it = m_current; it != m_chunks.end(); ++it) {
        size += it->size();
    }
    return size;
}

// The chunks cut down here are the job's own spans, not copies. A write may cross chunks: with 6
// and 10 bytes free, 8 bytes fill the first and put 2 in the second, leaving 8. An empty chunk
// counts as filled and is passed over.
std::uint32_t SparseOutputBuffer::WriteBytes(const std::uint8_t* bytes, std::size_t size,
                                             std::size_t sample) {
    std::size_t written = 0;
    while (written < size && m_current != m_chunks.end()) {
        std::span<std::uint8_t>& chunk = *m_current;
        const std::size_t len = std::min(chunk.size(), size - written);
        std::memcpy(chunk.data(), bytes + written, len);
        const bool whole = len == chunk.size();
        chunk = chunk.subspan(len);
        written += len;
        if (whole) {
            ++m_current;
        }
    }
    if (written < size) {
        LOG_ERROR(Lib_Ajm, "Could not write {} samples", (size - written) / sample);
    }
    return static_cast<std::uint32_t>(written / sample);
}

AjmInstance::AjmInstance(AjmInstanceFlags flags, std::unique_ptr<AjmCodec> codec)
    : m_flags(flags), m_codec(std::move(codec)) {}

// Keeps the gapless figures last set and restarts their counters, so the stream has its start
// trimmed again and its full sample count ahead.
void AjmInstance::Reset() {
    m_total_samples = 0;
    m_gapless.current.total_samples = m_gapless.init.total_samples;
    m_gapless.current.skip_samples = m_gapless.init.skip_samples;
    m_gapless.current.skipped_samples = 0;
    m_codec->Reset();
}

// A stream whose gapless total is used up needs no room, even in a full output. An init total of 0
// means no limit, which is why init is tested too.
bool AjmInstance::HasEnoughSpace(const SparseOutputBuffer& output) const {
    if (m_gapless.init.total_samples != 0 && m_gapless.current.total_samples == 0) {
        return true;
    }
    return output.Size() >= m_codec->GetNextFrameSize(m_gapless);
}

void AjmInstance::ExecuteJob(AjmJob& job) {
    auto& out = job.output;
    std::int32_t result = 0;
    const std::uint64_t flags = job.flags;
    // Done before the other control parts, so that parameters in the same job act on the fresh
    // state.
    if (flags & JobFlags::Reset) {
        Reset();
    }
    if (job.input.init_params) {
        m_codec->Initialize(job.input.init_params->bytes, sizeof(job.input.init_params->bytes));
    }
    if (job.input.resample_parameters) {
        LOG_ERROR(Lib_Ajm, "Unimplemented: resample parameters");
        m_resample_parameters = *job.input.resample_parameters;
    }
    if (job.input.format) {
        LOG_ERROR(Lib_Ajm, "Unimplemented: format parameters");
        m_format = *job.input.format;
    }
    if (job.input.gapless_decode) {
        const AjmSidebandGaplessDecode g = *job.input.gapless_decode;
        auto& init = m_gapless.init;
        auto& current = m_gapless.current;
        // A total of 0 beside a nonzero skip leaves the total alone, and the test for the skip
        // below mirrors this. Two zeros address both fields.
        if (!(g.total_samples == 0 && g.skip_samples != 0)) {
            // The total is replaced while samples already played stay counted. With 1000 set and
            // 400 left, 600 are done: a new total of 1500 leaves 900, 700 leaves 100, and 500 is
            // refused. The unsigned difference may wrap; the addition wraps it back.
            const std::uint32_t done = init.total_samples - current.total_samples;
            if (g.total_samples < done) {
                LOG_WARNING(Lib_Ajm, "ORBIS_AJM_RESULT_INVALID_PARAMETER");
                result |= ORBIS_AJM_RESULT_INVALID_PARAMETER;
            } else {
                current.total_samples += g.total_samples - init.total_samples;
                init.total_samples = g.total_samples;
            }
        }
        if (!(g.skip_samples == 0 && g.total_samples != 0)) {
            // The same rule for the skip: of 500 with 200 left, 300 are gone, so a new skip of 400
            // leaves 100.
            const std::uint32_t skipped = init.skip_samples - current.skip_samples;
            if (g.skip_samples < skipped) {
                LOG_WARNING(Lib_Ajm, "ORBIS_AJM_RESULT_INVALID_PARAMETER");
                result |= ORBIS_AJM_RESULT_INVALID_PARAMETER;
            } else {
                current.skip_samples =
                    static_cast<std::uint16_t>(current.skip_samples + g.skip_samples - init.skip_samples);
                init.skip_samples = g.skip_samples;
            }
        }
    }

    std::int32_t internal_result = 0;
    std::uint32_t frames = 0;
    std::span<const std::uint8_t> input(job.input.buffer);
    SparseOutputBuffer output(std::span(out.buffers.data(), out.buffers.size()));
    // Summed before decoding, since the spans in out.buffers shrink as they are written.
    std::uint64_t total = 0;
    for (const auto& buffer : out.buffers) {
        total += buffer.size();
    }
    // Without input nothing is decoded, but the sidebands below are still answered.
    if (!job.input.buffer.empty()) {
        // With MultipleFrames the loop ends only on a nonzero result, so running out of input or
        // room is reported even after frames that decoded well.
        while (true) {
            auto& init = m_gapless.init;
            auto& current = m_gapless.current;
            // Must come before the room check, which would otherwise see a used-up total and ask
            // for no room.
            if (m_flags.GaplessLoop() && init.total_samples != 0 && current.total_samples == 0) {
                current.total_samples = init.total_samples;
                current.skip_samples = init.skip_samples;
                current.skipped_samples = 0;
                m_total_samples = 0;
            }
            // No break here, so that short input is checked as well and both flags can be
            // reported. An invalid parameter from above also stops at the result test, before a
            // frame is decoded.
            if (!HasEnoughSpace(output)) {
                result |= ORBIS_AJM_RESULT_NOT_ENOUGH_ROOM;
            }
            if (input.size() < m_codec->GetMinimumInputSize()) {
                result |= ORBIS_AJM_RESULT_PARTIAL_INPUT;
                break;
            }
            if (result != 0) {
                break;
            }
            const DecoderResult r = m_codec->ProcessData(input, output, m_gapless);
            // When the codec reports is_reset the count restarts at 0, and the samples of this
            // call are not added.
            m_total_samples = r.is_reset ? 0 : m_total_samples + r.samples_written;
            frames += r.frames_decoded;
            if (r.result != 0) {
                result |= r.result;
                internal_result = r.internal_result;
                break;
            }
            if (!(flags & JobFlags::MultipleFrames)) {
                break;
            }
        }
    }

    if (out.p_result != nullptr) {
        out.p_result->result = result;
        // Written only when the codec gave a code; otherwise the field keeps what the game had
        // there.
        if (internal_result != 0) {
            out.p_result->internal_result = internal_result;
        }
    }
    if (out.p_mframe != nullptr) {
        out.p_mframe->num_frames = frames;
    }
    if (out.p_stream != nullptr) {
        out.p_stream->input_consumed =
            static_cast<std::int32_t>(job.input.buffer.size() - input.size());
        out.p_stream->output_written = static_cast<std::int32_t>(total - output.Size());
        out.p_stream->total_decoded_samples = m_total_samples;
    }
    if (out.p_format != nullptr) {
        *out.p_format = m_codec->GetFormat();
    }
    if (out.p_gapless_decode != nullptr) {
        *out.p_gapless_decode = m_gapless.current;
    }
    if (out.p_codec_info != nullptr) {
        // The codec writes its whole record; only what lies inside the sideband buffer reaches
        // the game, and bytes the codec leaves alone keep what the game had there.
        std::uint8_t info[64] = {};
        const std::size_t size = std::min<std::size_t>(out.codec_info_size, sizeof(info));
        std::memcpy(info, out.p_codec_info, size);
        m_codec->GetInfo(info);
        std::memcpy(out.p_codec_info, info, size);
    }
}

// Built on first use. The language makes concurrent first calls wait for one construction, and the
// workers of several contexts may come here.
AjmInstanceStatistics& AjmInstanceStatistics::Getinstance() {
    static AjmInstanceStatistics instance;
    return instance;
}

void AjmInstanceStatistics::ExecuteJob(AjmJob& job) {
    auto& out = job.output;
    if (out.p_engine != nullptr) {
        out.p_engine->usage_batch = 0.05f;
        // The game picks the number of intervals; at most 3 entries are filled, and none when the
        // parameters are absent.
        const std::uint32_t count =
            job.input.statistics_engine_parameters
                ? std::min<std::uint32_t>(job.input.statistics_engine_parameters->interval_count, 3)
                : 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            out.p_engine->usage_interval[i] = 0.01f;
        }
    }
    if (out.p_engine_per_codec != nullptr) {
        out.p_engine_per_codec->codec_count = 1;
        out.p_engine_per_codec->codec_id[0] = 1;
        out.p_engine_per_codec->codec_percentage[0] = 0.01f;
    }
    if (out.p_memory != nullptr) {
        *out.p_memory = {0x400000, 0x400000, 0x4200, 0x2000, 0x2000, 0x400};
    }
}

} // namespace Libraries::Ajm
