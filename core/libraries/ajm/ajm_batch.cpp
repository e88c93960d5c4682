/*
 * Writes batch buffers chunk by chunk and parses them back into jobs. The BatchJob builders lay
 * out a job or inline chunk at a given address and return the position for the next one. In the
 * other direction, AjmBatch::FromBatchBuffer walks the top-level chunks and hands each job body to
 * the ordinary or the statistics parser. Both collect the chunks with WalkJob and then divide the
 * sideband areas into records according to the job's flags. Output records are only located while
 * parsing and are cleared in a last pass, so a refused batch leaves them unchanged.
 */
#include <cstring>

#include "common/logging/log.h"
#include "core/guest_range.h"
#include "core/libraries/ajm/ajm_batch.h"

namespace Libraries::Ajm {
namespace {

// Flags that may pass through a control job. Of the named job flags it keeps Reset, Initialize,
// Resample, GaplessDecode and Format, and drops GetCodecInfo, MultipleFrames and Stream.
constexpr std::uint64_t kControlMask = 0x60000000E7FFULL;
// Used instead of kControlMask for the statistics instance; it keeps Memory, EnginePerCodec and
// Engine. Memory shares bit 15 with Resample, so the instance id decides what that bit means.
constexpr std::uint64_t kStatisticsControlMask = 0xC0018007ULL;
// Flags that may pass through a run job: GetCodecInfo, MultipleFrames, GaplessDecode, Format and
// Stream are kept, while Reset, Initialize and Resample are dropped.
constexpr std::uint64_t kRunMask = 0xE00000001FFFULL;

// Copying through memcpy keeps the access valid for any alignment and avoids type-punning the byte
// buffer; the other load and store helpers do the same.
std::uint32_t Load32(const std::uint8_t* p) {
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

std::uint64_t Load64(const std::uint8_t* p) {
    std::uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
}

// Writes ident and payload of a chunk header; the header's reserved bits keep what was there.
void Header(std::uint8_t* p, Identifier ident, std::uint32_t payload) {
    // The ident takes bits 0 to 5, the payload bits 6 to 25, and the top six bits are preserved. A
    // job for instance 0x80000 therefore gets 0x80000 << 6 = 0x2000000 with ident 0. Because the
    // old word is read first, p must point to readable memory.
    const std::uint32_t reserved = Load32(p) & 0xFC000000u;
    const std::uint32_t value =
        reserved | (payload & 0xFFFFFu) << 6 | (static_cast<std::uint32_t>(ident) & 0x3F);
    std::memcpy(p, &value, 4);
}

void Store32(std::uint8_t* p, std::uint32_t value) {
    std::memcpy(p, &value, 4);
}

void Store64(std::uint8_t* p, std::uint64_t value) {
    std::memcpy(p, &value, 8);
}

// A 16-byte buffer chunk: header, 32-bit size, address.
std::uint8_t* BufferChunk(std::uint8_t* p, Identifier ident, std::uint64_t size, const void* address) {
    Header(p, ident, 0);
    Store32(p + 4, static_cast<std::uint32_t>(size));
    Store64(p + 8, reinterpret_cast<std::uint64_t>(address));
    return p + 16;
}

// Splits 64-bit flags over the chunk: bits 32 to 51 go into the header payload and the low 32 into
// the next word. Format, bit 46, becomes payload bit 14, or 0x4000. WalkJob joins the halves
// again.
std::uint8_t* FlagsChunk(std::uint8_t* p, Identifier ident, std::uint64_t flags) {
    Header(p, ident, static_cast<std::uint32_t>(flags >> 32));
    Store32(p + 4, static_cast<std::uint32_t>(flags));
    return p + 8;
}

// Has the shape of a buffer chunk with size 0. WalkJob steps over it without using the address.
std::uint8_t* ReturnAddress(std::uint8_t* p, void* address) {
    Header(p, Identifier::AjmIdentReturnAddressBuf, 0);
    Store32(p + 4, 0);
    Store64(p + 8, reinterpret_cast<std::uint64_t>(address));
    return p + 16;
}

// The chunks of one job's body, as read by both job parsers.
struct Chunks {
    // Holds the value of either a control or a run flags chunk. Being optional, it lets WalkJob
    // detect both a second flags chunk and a missing one.
    std::optional<std::uint64_t> flags;
    // Set only for a chunk with an address and a size, so null or empty sideband chunks do not
    // count as duplicates.
    std::optional<std::span<const std::uint8_t>> input_sideband;
    std::optional<std::span<std::uint8_t>> output_sideband;
};

// Places a record; it is cleared once the whole batch has been accepted (ClearRecords).
template <typename T>
T* Place(std::span<std::uint8_t>& left) {
    if (left.size() < sizeof(T)) {
        // Emptying the rest stops later, smaller records from landing at the wrong offset. With 20
        // bytes, the 8-byte result fits, the 16-byte stream record does not fit in the remaining
        // 12, and an 8-byte gapless record after it gets null too.
        left = {};
        return nullptr;
    }
    T* record = reinterpret_cast<T*>(left.data());
    left = left.subspan(sizeof(T));
    return record;
}

// Records that were not requested or did not fit are null and are skipped.
template <typename T>
void Clear(T* record) {
    if (record != nullptr) {
        std::memset(record, 0, sizeof(T));
    }
}

// Covers the fixed-size records only; the codec info area and the output buffers are not cleared
// here.
void ClearRecords(AjmJob::Output& out) {
    Clear(out.p_result);
    Clear(out.p_stream);
    Clear(out.p_format);
    Clear(out.p_memory);
    Clear(out.p_engine_per_codec);
    Clear(out.p_engine);
    Clear(out.p_gapless_decode);
    Clear(out.p_mframe);
}

// Callers may pass no error pointer. FromBatchBuffer also uses this with None to reset the reason.
void Fail(BatchError* error, BatchError reason) {
    if (error != nullptr) {
        *error = reason;
    }
}

// A buffer a chunk names: the game's memory, or null or empty (which the chunk rules skip).
bool Usable(const std::uint8_t* address, std::uint32_t size) {
    return address == nullptr || size == 0 || Core::IsGuestRange(address, size);
}

// The input counterpart of Place: a record that does not fit empties the rest in the same way, but
// the data is copied, so the source needs no alignment and later changes to it do not reach the
// job.
template <typename T>
std::optional<T> Read(std::span<const std::uint8_t>& left) {
    if (left.size() < sizeof(T)) {
        left = {};
        return std::nullopt;
    }
    T record;
    std::memcpy(&record, left.data(), sizeof(T));
    left = left.subspan(sizeof(T));
    return record;
}

// Walks a job body. `on_chunk` handles the identifiers the job kind knows beyond flags and
// sideband chunks, answering its verdict on the chunk. The first fault ends the walk.
template <typename OnChunk>
BatchError WalkJob(AjmBatchBuffer body, bool statistics, Chunks& chunks, OnChunk&& on_chunk) {
    // `body` is taken by value, so moving the cursor here does not move the caller's.
    constexpr BatchError malformed = BatchError::Malformed;
    while (body.Left() > 0) {
        // Eight bytes is the smallest chunk, a flags chunk, and also covers the two words read
        // below.
        if (body.Left() < 8) {
            return malformed;
        }
        const std::uint8_t* p = body.Current();
        const std::uint32_t header = Load32(p);
        const auto ident = static_cast<Identifier>(header & 0x3F);
        const std::uint32_t payload = (header >> 6) & 0xFFFFF;
        // Run flags in a statistics job fall through to the default case and are refused there.
        if (ident == Identifier::AjmIdentControlFlags ||
            (!statistics && ident == Identifier::AjmIdentRunFlags)) {
            // Both kinds of flags chunk fill the same field, so a job with control flags and run
            // flags is malformed as well.
            if (chunks.flags) {
                return malformed;
            }
            chunks.flags = static_cast<std::uint64_t>(payload) << 32 | Load32(p + 4);
            body.Skip(8);
            continue;
        }
        // All remaining chunk kinds take 16 bytes, and the address at offset 8 must lie within the
        // body.
        if (body.Left() < 16) {
            return malformed;
        }
        const std::uint32_t size = Load32(p + 4);
        auto* address = reinterpret_cast<std::uint8_t*>(Load64(p + 8));
        switch (ident) {
        case Identifier::AjmIdentReturnAddressBuf:
            break;
        case Identifier::AjmIdentInputControlBuf:
            if (chunks.input_sideband) {
                return malformed;
            }
            // The range is checked before the span is stored, because the job parsers later read
            // and divide it without checking again.
            if (!Usable(address, size)) {
                return BatchError::BadAddress;
            }
            if (address != nullptr && size != 0) {
                chunks.input_sideband = std::span<const std::uint8_t>(address, size);
            }
            break;
        case Identifier::AjmIdentOutputControlBuf:
            if (chunks.output_sideband) {
                return malformed;
            }
            if (!Usable(address, size)) {
                return BatchError::BadAddress;
            }
            if (address != nullptr && size != 0) {
                chunks.output_sideband = std::span<std::uint8_t>(address, size);
            }
            break;
        default: {
            // A statistics job knows no further chunks, so on_chunk is not even called for it.
            // BadAddress from on_chunk ends the walk too, but without the unknown-chunk message.
            const BatchError verdict = statistics ? malformed : on_chunk(ident, address, size);
            if (verdict == malformed) {
                LOG_ERROR(Lib_Ajm, "Unknown chunk: {}", static_cast<unsigned>(ident));
            }
            if (verdict != BatchError::None) {
                return verdict;
            }
            break;
        }
        }
        body.Skip(16);
    }
    // Flags are mandatory: an empty body, or one with only buffer chunks, is malformed.
    return chunks.flags.has_value() ? BatchError::None : malformed;
}

} // namespace

std::optional<AjmJob> AjmJobFromBatchBuffer(std::uint32_t instance_id, AjmBatchBuffer body,
                                            BatchError* error) {
    AjmJob job;
    job.instance_id = instance_id;
    Chunks chunks;
    // Adds the run buffers to what WalkJob handles itself; any other identifier is malformed. The
    // job is filled during the walk and simply dropped if a later chunk fails.
    const BatchError verdict = WalkJob(body, false, chunks, [&](Identifier ident,
                                                                std::uint8_t* address,
                                                                std::uint32_t size) {
        if (ident == Identifier::AjmIdentInputRunBuf) {
            // Input bytes are copied now, so a null address with a size is no skippable chunk.
            if (size != 0 && (address == nullptr || !Core::IsGuestRange(address, size))) {
                return BatchError::BadAddress;
            }
            if (size != 0) {
                // Several input chunks are joined in chunk order, so chunks of 100 and 60 bytes
                // give one buffer of 160.
                job.input.buffer.insert(job.input.buffer.end(), address, address + size);
            }
            return BatchError::None;
        }
        if (ident == Identifier::AjmIdentOutputRunBuf) {
            // Unlike input, an output chunk with a null address and a size is accepted and
            // skipped, since nothing is read from it.
            if (!Usable(address, size)) {
                return BatchError::BadAddress;
            }
            if (address != nullptr && size != 0) {
                job.output.buffers.push_back(std::span<std::uint8_t>(address, size));
            }
            return BatchError::None;
        }
        return BatchError::Malformed;
    });
    if (verdict != BatchError::None) {
        Fail(error, verdict);
        return std::nullopt;
    }
    // WalkJob returns None only when flags are present, so the dereference is valid.
    job.flags = *chunks.flags;
    const std::uint64_t flags = job.flags;
    if (chunks.input_sideband) {
        // The records are packed without gaps in the order of the checks below, and each one's
        // offset depends on which flags came before it. With Format and Resample set, the format
        // takes bytes 0 to 23 and the resample parameters 24 to 31. Reordering these reads would
        // change the layout.
        std::span<const std::uint8_t> left = *chunks.input_sideband;
        if (flags & JobFlags::Format) {
            job.input.format = Read<AjmSidebandFormat>(left);
        }
        if ((flags & JobFlags::GaplessDecode) && !left.empty()) {
            job.input.gapless_decode = Read<AjmSidebandGaplessDecode>(left);
        }
        if ((flags & JobFlags::Resample) && !left.empty()) {
            job.input.resample_parameters = Read<AjmSidebandResampleParameters>(left);
        }
        if ((flags & JobFlags::Initialize) && !left.empty()) {
            job.input.init_params = Read<AjmSidebandInitParameters>(left);
        }
    }
    if (chunks.output_sideband) {
        std::span<std::uint8_t> left = *chunks.output_sideband;
        auto& out = job.output;
        // The result record needs no flag and comes first in any output sideband; the others
        // follow in fixed order as their flags ask.
        out.p_result = Place<AjmSidebandResult>(left);
        if (flags & JobFlags::Stream) {
            out.p_stream = Place<AjmSidebandStream>(left);
        }
        if (flags & JobFlags::Format) {
            out.p_format = Place<AjmSidebandFormat>(left);
        }
        if (flags & JobFlags::GaplessDecode) {
            out.p_gapless_decode = Place<AjmSidebandGaplessDecode>(left);
        }
        if (flags & JobFlags::MultipleFrames) {
            out.p_mframe = Place<AjmSidebandMFrame>(left);
        }
        // Has to stay last, because codec info takes all the bytes that remain. In a 64-byte
        // sideband with only MultipleFrames and GetCodecInfo set, the result and frame records use
        // 16 and leave 48.
        if ((flags & JobFlags::GetCodecInfo) && !left.empty()) {
            out.p_codec_info = left.data();
            out.codec_info_size = static_cast<std::uint32_t>(left.size());
        }
    }
    return job;
}

std::optional<AjmJob> AjmStatisticsJobFromBatchBuffer(std::uint32_t instance_id,
                                                      AjmBatchBuffer body, BatchError* error) {
    AjmJob job;
    job.instance_id = instance_id;
    Chunks chunks;
    // The callback only satisfies the template, as WalkJob refuses extra chunks itself when
    // `statistics` is true.
    const BatchError verdict = WalkJob(body, true, chunks, [](Identifier, std::uint8_t*, std::uint32_t) {
        return BatchError::Malformed;
    });
    if (verdict != BatchError::None) {
        Fail(error, verdict);
        return std::nullopt;
    }
    job.flags = *chunks.flags;
    const std::uint64_t flags = job.flags;
    // The engine parameters are the only input record a statistics job reads; without the Engine
    // flag the input sideband is ignored.
    if (chunks.input_sideband && (flags & StatisticsFlags::Engine)) {
        std::span<const std::uint8_t> left = *chunks.input_sideband;
        job.input.statistics_engine_parameters = Read<AjmSidebandStatisticsEngineParameters>(left);
    }
    if (chunks.output_sideband) {
        std::span<std::uint8_t> left = *chunks.output_sideband;
        auto& out = job.output;
        // With all three flags set, the engine record lies at offset 8, the per-codec record at 24
        // and the memory record at 40, for 64 bytes in total.
        out.p_result = Place<AjmSidebandResult>(left);
        if (flags & StatisticsFlags::Engine) {
            out.p_engine = Place<AjmSidebandStatisticsEngine>(left);
        }
        if (flags & StatisticsFlags::EnginePerCodec) {
            out.p_engine_per_codec = Place<AjmSidebandStatisticsEnginePerCodec>(left);
        }
        if (flags & StatisticsFlags::Memory) {
            out.p_memory = Place<AjmSidebandStatisticsMemory>(left);
        }
    }
    return job;
}

std::shared_ptr<AjmBatch> AjmBatch::FromBatchBuffer(std::span<std::uint8_t> buffer,
                                                    BatchError* error) {
    auto batch = std::make_shared<AjmBatch>();
    // Starts from None so that an accepted batch does not leave an old reason in the caller's
    // variable.
    Fail(error, BatchError::None);
    auto malformed = [&] {
        Fail(error, BatchError::Malformed);
        return nullptr;
    };
    std::size_t at = 0;
    // An empty buffer skips the loop and gives a batch without jobs, not a failure.
    while (at < buffer.size()) {
        if (buffer.size() - at < 8) {
            return malformed();
        }
        const std::uint8_t* p = buffer.data() + at;
        const std::uint32_t header = Load32(p);
        const std::uint32_t size = Load32(p + 4);
        const auto ident = static_cast<Identifier>(header & 0x3F);
        // The check above guarantees at least 8 bytes after `at`, so this subtraction cannot wrap.
        // It keeps both the body span and the next position inside the buffer.
        if (size > buffer.size() - at - 8) {
            return malformed();
        }
        if (ident == Identifier::AjmIdentInlineBuf) {
            // Inline data is not interpreted here; a job can use it by naming its address in a
            // chunk.
            at += 8 + size;
            continue;
        }
        if (ident != Identifier::AjmIdentJob) {
            LOG_ERROR(Lib_Ajm, "Unknown chunk: {}", static_cast<unsigned>(ident));
            return malformed();
        }
        const std::uint32_t instance_id = (header >> 6) & 0xFFFFF;
        // The body ends with the job's own size, so a chunk in it cannot run on into the next
        // top-level chunk.
        const AjmBatchBuffer body(std::span<const std::uint8_t>(p + 8, size));
        std::optional<AjmJob> job = instance_id == kStatisticsInstance
                                        ? AjmStatisticsJobFromBatchBuffer(instance_id, body, error)
                                        : AjmJobFromBatchBuffer(instance_id, body, error);
        if (!job) {
            // The job parser has already stored the reason, and the jobs parsed so far are
            // released with the batch.
            return nullptr;
        }
        batch->jobs.push_back(std::move(*job));
        at += 8 + size;
    }
    // Only a batch that is accepted as a whole touches the game's memory.
    for (AjmJob& job : batch->jobs) {
        ClearRecords(job.output);
    }
    return batch;
}

// Writes the return address chunk if there is one, then input sideband, control flags and output
// sideband. The whole job takes 48 bytes, or 64 with a return address, and p_buffer must have that
// much room.
void* BatchJobControlBufferRa(void* p_buffer, std::uint32_t instance_id, std::uint64_t flags,
                              void* p_sideband_input, std::size_t sideband_input_size,
                              void* p_sideband_output, std::size_t sideband_output_size,
                              void* p_return_address) {
    auto* p = static_cast<std::uint8_t*>(p_buffer);
    const std::uint64_t mask =
        instance_id == kStatisticsInstance ? kStatisticsControlMask : kControlMask;
    Header(p, Identifier::AjmIdentJob, instance_id);
    // The size counts the body without the 8-byte job header: 16 + 8 + 16 = 40, plus 16 for a
    // return address. It must match the chunks written below, since the parser uses it to find the
    // next job.
    Store32(p + 4, p_return_address != nullptr ? 56 : 40);
    std::uint8_t* q = p + 8;
    if (p_return_address != nullptr) {
        q = ReturnAddress(q, p_return_address);
    }
    q = BufferChunk(q, Identifier::AjmIdentInputControlBuf, sideband_input_size, p_sideband_input);
    q = FlagsChunk(q, Identifier::AjmIdentControlFlags, flags & mask);
    return BufferChunk(q, Identifier::AjmIdentOutputControlBuf, sideband_output_size,
                       p_sideband_output);
}

// Wraps the single input and output in one-element arrays. The builder copies their address and
// size into chunks, so these locals need not outlive the call.
void* BatchJobRunBufferRa(void* p_buffer, std::uint32_t instance_id, std::uint64_t flags,
                          void* p_data_input, std::size_t data_input_size, void* p_data_output,
                          std::size_t data_output_size, void* p_sideband_output,
                          std::size_t sideband_output_size, void* p_return_address) {
    const AjmBuffer input{static_cast<std::uint8_t*>(p_data_input), data_input_size};
    const AjmBuffer output{static_cast<std::uint8_t*>(p_data_output), data_output_size};
    return BatchJobRunSplitBufferRa(p_buffer, instance_id, flags, &input, 1, &output, 1,
                                    p_sideband_output, sideband_output_size, p_return_address);
}

void* BatchJobRunSplitBufferRa(void* p_buffer, std::uint32_t instance_id, std::uint64_t flags,
                               const AjmBuffer* p_data_input_buffers,
                               std::size_t num_data_input_buffers,
                               const AjmBuffer* p_data_output_buffers,
                               std::size_t num_data_output_buffers, void* p_sideband_output,
                               std::size_t sideband_output_size, void* p_return_address) {
    auto* p = static_cast<std::uint8_t*>(p_buffer);
    // Counts the input chunks, the flags, the output chunks and the output sideband. One input and
    // one output give 16 + 8 + 16 + 16 = 56, or 72 with a return address. Any chunk added below
    // has to be counted here too.
    const std::size_t size = 16 * num_data_input_buffers + 8 + 16 * num_data_output_buffers + 16 +
                             (p_return_address != nullptr ? 16 : 0);
    Header(p, Identifier::AjmIdentJob, instance_id);
    Store32(p + 4, static_cast<std::uint32_t>(size));
    std::uint8_t* q = p + 8;
    if (p_return_address != nullptr) {
        q = ReturnAddress(q, p_return_address);
    }
    for (std::size_t i = 0; i < num_data_input_buffers; ++i) {
        q = BufferChunk(q, Identifier::AjmIdentInputRunBuf, p_data_input_buffers[i].size,
                        p_data_input_buffers[i].p_address);
    }
    // Flags outside the run mask are dropped silently, so Initialize or Reset has to go through a
    // control job.
    q = FlagsChunk(q, Identifier::AjmIdentRunFlags, flags & kRunMask);
    for (std::size_t i = 0; i < num_data_output_buffers; ++i) {
        q = BufferChunk(q, Identifier::AjmIdentOutputRunBuf, p_data_output_buffers[i].size,
                        p_data_output_buffers[i].p_address);
    }
    return BufferChunk(q, Identifier::AjmIdentOutputControlBuf, sideband_output_size,
                       p_sideband_output);
}

void* BatchJobInlineBuffer(void* p_buffer, const void* p_data_input, std::size_t data_input_size,
                           const void** pp_batch_address) {
    auto* p = static_cast<std::uint8_t*>(p_buffer);
    // Rounded up to a multiple of 8 to keep the following chunk aligned: 13 bytes of data reserve
    // 16. The rounded size is what the header stores, so the parser skips the padding as well.
    const std::size_t size = (data_input_size + 7) & ~std::size_t{7};
    Header(p, Identifier::AjmIdentInlineBuf, 0);
    Store32(p + 4, static_cast<std::uint32_t>(size));
    // Only the data itself is copied; the padding bytes keep what was there. The address handed
    // back points at this copy, so the batch memory must stay in place while jobs refer to it.
    std::memcpy(p + 8, p_data_input, data_input_size);
    *pp_batch_address = p + 8;
    return p + 8 + size;
}

} // namespace Libraries::Ajm
