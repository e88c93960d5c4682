/*
 * Serves the libSceAjm calls of the game: it checks the arguments, finds the context by its id and
 * passes the work to that AjmContext or to a free function. sceAjmInitialize comes first, because
 * the id it stores is the key for the module, instance and batch calls. The contexts map is the
 * state these calls share, and its mutex is held for the lookup or insertion alone, not while a
 * context works. RegisterLib makes the functions reachable by NID.
 */
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "common/logging/log.h"
#include "core/guest_range.h"
#include "core/libraries/ajm/ajm.h"
#include "core/libraries/ajm/ajm_context.h"
#include "core/libraries/ajm/ajm_error.h"
#include "core/libraries/ajm/ajm_mp3.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Ajm {
namespace {

// Guards the map and not the contexts in it. Lookups share the lock; adding a context takes it
// exclusively.
std::shared_mutex g_contexts_mutex;
// Entries are added and not erased. Both the ids InitializeContext derives from the size and the
// raw pointers FindContext returns depend on this.
std::unordered_map<std::uint32_t, std::unique_ptr<AjmContext>> contexts;

// The pointer is used after the lock is released. It stays valid when the map grows, because a
// rehash moves the unique_ptr and not the AjmContext it owns. An unknown id gives null, which
// callers answer with ORBIS_AJM_ERROR_INVALID_CONTEXT.
AjmContext* FindContext(std::uint32_t context_id) {
    std::shared_lock lock(g_contexts_mutex);
    const auto it = contexts.find(context_id);
    return it != contexts.end() ? it->second.get() : nullptr;
}

std::string_view CodecName(AjmCodecType type) {
    switch (type) {
    case AjmCodecType::Mp3Dec:
        return "Mp3Dec";
    case AjmCodecType::At9Dec:
        return "At9Dec";
    case AjmCodecType::M4aacDec:
        return "M4aacDec";
    case AjmCodecType::Max:
        return "Max";
    }
    // Reached for a number outside the enum, which is possible because the game supplies the codec
    // type; the log line then shows an empty name.
    return "";
}

// Shared by the seven NIDs that have no implementation here. It reads no arguments and reports
// success, so a game calling one of them carries on.
int Stub() {
    LOG_ERROR(Lib_Ajm, "(STUBBED) called");
    return 0;
}

} // namespace

int sceAjmInitialize(s64 reserved, u32* p_context_id) {
    LOG_INFO(Lib_Ajm, "called reserved = {}", reserved);
    return InitializeContext(reserved, p_context_id, MakeBuiltInCodec);
}

int InitializeContext(s64 reserved, u32* p_context_id, CodecFactory codec_factory) {
    // Null has to be tested before IsGuestRecord, which is false for null too and would turn the
    // answer into ORBIS_AJM_ERROR_INVALID_ADDRESS.
    if (p_context_id == nullptr || reserved != 0) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    if (!Core::IsGuestRecord(p_context_id)) {
        return ORBIS_AJM_ERROR_INVALID_ADDRESS;
    }
    // The id is taken and the context inserted under one lock, so two threads starting at once
    // cannot get the same id.
    u32 id;
    {
        std::unique_lock lock(g_contexts_mutex);
        // The first context gets 1, the second 2, so 0 is not handed out. If entries were ever
        // erased, the size could lead to an id still in use: with 1 and 2 open, erasing 1 would
        // give 2 again.
        id = static_cast<u32>(contexts.size() + 1);
        contexts.emplace(id, std::make_unique<AjmContext>(std::move(codec_factory)));
    }
    // Stored with the lock released, as every write into the game's memory is.
    *p_context_id = id;
    return 0;
}

int sceAjmModuleRegister(u32 context_id, AjmCodecType codec_type, s64 reserved) {
    LOG_INFO(Lib_Ajm, "called context = {}, codec_type = {}", context_id,
             static_cast<u32>(codec_type));
    // Tested before the lookup, so a nonzero reserved value gives the parameter error even when
    // the context id is unknown as well.
    if (reserved != 0) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    AjmContext* context = FindContext(context_id);
    return context != nullptr ? context->ModuleRegister(codec_type) : ORBIS_AJM_ERROR_INVALID_CONTEXT;
}

int sceAjmInstanceCreate(u32 context_id, AjmCodecType codec_type, u64 flags, u32* out_instance) {
    LOG_INFO(Lib_Ajm, "called context = {}, codec_type = {}, flags = {:#x}", context_id,
             CodecName(codec_type), flags);
    // The context is looked up before out_instance is examined, so an unknown context decides the
    // error when both are bad.
    AjmContext* context = FindContext(context_id);
    if (context == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_CONTEXT;
    }
    if (out_instance == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    if (!Core::IsGuestRecord(out_instance)) {
        return ORBIS_AJM_ERROR_INVALID_ADDRESS;
    }
    return context->InstanceCreate(codec_type, AjmInstanceFlags{flags}, out_instance);
}

int sceAjmInstanceDestroy(u32 context_id, u32 instance_id) {
    LOG_INFO(Lib_Ajm, "called context = {}, instance = {}", context_id, instance_id);
    AjmContext* context = FindContext(context_id);
    return context != nullptr ? context->InstanceDestroy(instance_id) : ORBIS_AJM_ERROR_INVALID_CONTEXT;
}

// The codec type is part of the instance id, in the five bits from bit 14 up, so neither a context
// nor a lock is needed. For 0x8005 the shift gives 2 and the mask leaves 2. An id that was not
// handed out gets an answer too, possibly a number that names no codec.
AjmCodecType sceAjmInstanceCodecType(u32 instance_id) {
    return static_cast<AjmCodecType>((instance_id >> 14) & 0x1F);
}

int sceAjmBatchStartBuffer(u32 context_id, u8* p_batch, u32 batch_size, int priority,
                           void* batch_error, u32* out_batch_id) {
    AjmContext* context = FindContext(context_id);
    if (context == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_CONTEXT;
    }
    // A null batch is accepted when its size is 0; IsGuestRange below is also true for an empty
    // range.
    if (out_batch_id == nullptr || (p_batch == nullptr && batch_size != 0)) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    if (!Core::IsGuestRecord(out_batch_id) || !Core::IsGuestRange(p_batch, batch_size)) {
        LOG_ERROR(Lib_Ajm, "ORBIS_AJM_ERROR_INVALID_ADDRESS");
        return ORBIS_AJM_ERROR_INVALID_ADDRESS;
    }
    return context->BatchStartBuffer(p_batch, batch_size, priority, batch_error, out_batch_id);
}

int sceAjmBatchWait(u32 context_id, u32 batch_id, u32 timeout, void* batch_error) {
    AjmContext* context = FindContext(context_id);
    // The wait runs without g_contexts_mutex, so a thread blocked here does not keep others from
    // finding or opening contexts.
    return context != nullptr ? context->BatchWait(batch_id, timeout, batch_error)
                              : ORBIS_AJM_ERROR_INVALID_CONTEXT;
}

int sceAjmBatchCancel(u32 context_id, u32 batch_id) {
    LOG_INFO(Lib_Ajm, "called context_id = {} batch_id = {}", context_id, batch_id);
    AjmContext* context = FindContext(context_id);
    return context != nullptr ? context->BatchCancel(batch_id) : ORBIS_AJM_ERROR_INVALID_CONTEXT;
}

// This and the next three functions take no context id and look nothing up. They pass their
// arguments on unchanged and return the pointer the builder gives.
void* sceAjmBatchJobControlBufferRa(void* p_buffer, u32 instance_id, u64 flags,
                                    void* p_sideband_input, size_t sideband_input_size,
                                    void* p_sideband_output, size_t sideband_output_size,
                                    void* p_return_address) {
    return BatchJobControlBufferRa(p_buffer, instance_id, flags, p_sideband_input,
                                   sideband_input_size, p_sideband_output, sideband_output_size,
                                   p_return_address);
}

void* sceAjmBatchJobRunBufferRa(void* p_buffer, u32 instance_id, u64 flags, void* p_data_input,
                                size_t data_input_size, void* p_data_output,
                                size_t data_output_size, void* p_sideband_output,
                                size_t sideband_output_size, void* p_return_address) {
    return BatchJobRunBufferRa(p_buffer, instance_id, flags, p_data_input, data_input_size,
                               p_data_output, data_output_size, p_sideband_output,
                               sideband_output_size, p_return_address);
}

void* sceAjmBatchJobRunSplitBufferRa(void* p_buffer, u32 instance_id, u64 flags,
                                     const AjmBuffer* p_data_input_buffers,
                                     size_t num_data_input_buffers,
                                     const AjmBuffer* p_data_output_buffers,
                                     size_t num_data_output_buffers, void* p_sideband_output,
                                     size_t sideband_output_size, void* p_return_address) {
    return BatchJobRunSplitBufferRa(p_buffer, instance_id, flags, p_data_input_buffers,
                                    num_data_input_buffers, p_data_output_buffers,
                                    num_data_output_buffers, p_sideband_output,
                                    sideband_output_size, p_return_address);
}

void* sceAjmBatchJobInlineBuffer(void* p_buffer, const void* p_data_input, size_t data_input_size,
                                 const void** pp_batch_address) {
    return BatchJobInlineBuffer(p_buffer, p_data_input, data_input_size, pp_batch_address);
}

// Registration has no effect: nothing is recorded, so sceAjmMemoryUnregister succeeds for a range
// that was not registered.
int sceAjmMemoryRegister(u32, void*, size_t) {
    return 0;
}

int sceAjmMemoryUnregister(u32, void*) {
    return 0;
}

int sceAjmDecMp3ParseFrame(const u8* buf, u32 stream_size, int parse_ofl, AjmDecMp3ParseFrame* frame) {
    // The range checks run when both pointers are set. With a null one, the call goes straight to
    // ParseMp3Header, which decides the answer.
    if (buf != nullptr && frame != nullptr &&
        (!Core::IsGuestRange(buf, stream_size) || !Core::IsGuestRecord(frame))) {
        return ORBIS_AJM_ERROR_INVALID_ADDRESS;
    }
    return ParseMp3Header(buf, stream_size, parse_ofl, frame);
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    struct Entry {
        const char* nid;
        u64 address;
    };
    // Takes a function of any signature, so that entry points with different parameters fit one
    // table of plain addresses.
    auto fn = [](auto* function) { return reinterpret_cast<u64>(function); };
    // The NID is the key the symbol is added under, so each must stay paired with its function;
    // the order of the rows does not matter.
    const Entry entries[] = {
        {"NVDXiUesSbA", fn(&sceAjmBatchCancel)},
        {"WfAiBW8Wcek", fn(&Stub)},
        {"dmDybN--Fn8", fn(&sceAjmBatchJobControlBufferRa)},
        {"stlghnic3Jc", fn(&sceAjmBatchJobInlineBuffer)},
        {"ElslOCpOIns", fn(&sceAjmBatchJobRunBufferRa)},
        {"7jdAXK+2fMo", fn(&sceAjmBatchJobRunSplitBufferRa)},
        {"fFFkk0xfGWs", fn(&sceAjmBatchStartBuffer)},
        {"-qLsfDAywIY", fn(&sceAjmBatchWait)},
        {"1t3ixYNXyuc", fn(&Stub)},
        {"eDFeTyi+G3Y", fn(&sceAjmDecMp3ParseFrame)},
        {"MHur6qCsUus", fn(&Stub)},
        {"dl+4eHSzUu4", fn(&sceAjmInitialize)},
        {"diXjQNiMu-s", fn(&sceAjmInstanceCodecType)},
        {"AxoDrINp4J8", fn(&sceAjmInstanceCreate)},
        {"RbLbuKv8zho", fn(&sceAjmInstanceDestroy)},
        {"YDFR0dDVGAg", fn(&Stub)},
        {"rgLjmfdXocI", fn(&Stub)},
        {"bkRHEYG6lEM", fn(&sceAjmMemoryRegister)},
        {"pIpGiaYkHkM", fn(&sceAjmMemoryUnregister)},
        {"Q3dyFuwGn64", fn(&sceAjmModuleRegister)},
        {"Wi7DtlLV+KI", fn(&Stub)},
        {"AxhcqVv5AYU", fn(&Stub)},
    };
    for (const Entry& entry : entries) {
        sym->AddSymbol(entry.nid, "libSceAjm", "libSceAjm", Core::Loader::SymbolType::Function,
                       entry.address);
    }
}

} // namespace Libraries::Ajm
