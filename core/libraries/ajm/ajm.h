/*
 * Declares the libSceAjm interface: RegisterLib publishes the entry points, and InitializeContext
 * opens a context with a chosen source of decoders. A game first gets a context id from
 * sceAjmInitialize, creates instances under it, and starts batches whose ids it then waits on or
 * cancels. The job functions take an instance id and a buffer but no context.
 */
#pragma once

#include <cstddef>

#include "common/types.h"
#include "core/libraries/ajm/ajm_batch.h"
#include "core/libraries/ajm/ajm_instance.h"

namespace Core::Loader {
// A forward declaration is enough, because the resolver is only passed by pointer here.
class SymbolsResolver;
}

namespace Libraries::Ajm {

// Publishes the 22 libSceAjm functions by NID.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

// Opens a context whose instances get their decoders from `codec_factory`; sceAjmInitialize
// passes the decoders this system has (MakeBuiltInCodec).
int InitializeContext(s64 reserved, u32* p_context_id, CodecFactory codec_factory);

// The entry points the game calls.
int sceAjmInitialize(s64 reserved, u32* p_context_id);
int sceAjmModuleRegister(u32 context_id, AjmCodecType codec_type, s64 reserved);
// Stores the new id through out_instance, which must point to guest memory.
int sceAjmInstanceCreate(u32 context_id, AjmCodecType codec_type, u64 flags, u32* out_instance);
int sceAjmInstanceDestroy(u32 context_id, u32 instance_id);
// Works on the number alone and has no error return, so it does not tell whether the instance
// exists.
AjmCodecType sceAjmInstanceCodecType(u32 instance_id);
// p_batch may be null only when batch_size is 0; out_batch_id is required.
int sceAjmBatchStartBuffer(u32 context_id, u8* p_batch, u32 batch_size, int priority,
                           void* batch_error, u32* out_batch_id);
int sceAjmBatchWait(u32 context_id, u32 batch_id, u32 timeout, void* batch_error);
int sceAjmBatchCancel(u32 context_id, u32 batch_id);
void* sceAjmBatchJobControlBufferRa(void* p_buffer, u32 instance_id, u64 flags,
                                    void* p_sideband_input, size_t sideband_input_size,
                                    void* p_sideband_output, size_t sideband_output_size,
                                    void* p_return_address);
void* sceAjmBatchJobRunBufferRa(void* p_buffer, u32 instance_id, u64 flags, void* p_data_input,
                                size_t data_input_size, void* p_data_output,
                                size_t data_output_size, void* p_sideband_output,
                                size_t sideband_output_size, void* p_return_address);
void* sceAjmBatchJobRunSplitBufferRa(void* p_buffer, u32 instance_id, u64 flags,
                                     const AjmBuffer* p_data_input_buffers,
                                     size_t num_data_input_buffers,
                                     const AjmBuffer* p_data_output_buffers,
                                     size_t num_data_output_buffers, void* p_sideband_output,
                                     size_t sideband_output_size, void* p_return_address);
void* sceAjmBatchJobInlineBuffer(void* p_buffer, const void* p_data_input, size_t data_input_size,
                                 const void** pp_batch_address);

} // namespace Libraries::Ajm
