/*
 * Declares the object that ties a game's calls to its decoders. Calling threads and the worker
 * share two slot tables, each behind its own reader-writer lock, and a queue that carries started
 * batches to the worker.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "common/bounded_queue.h"
#include "common/slot_array.h"
#include "core/libraries/ajm/ajm_batch.h"
#include "core/libraries/ajm/ajm_instance.h"

namespace Libraries::Ajm {

// One sceAjmInitialize: registered codecs, decoder instances, started batches and the worker
// thread that runs this context's batches one after another in start order.
class alignas(128) AjmContext {
public:
    // Instances get their decoders from `codec_factory`.
    explicit AjmContext(CodecFactory codec_factory);
    ~AjmContext();

    int ModuleRegister(AjmCodecType type);
    bool IsRegistered(AjmCodecType type) const;
    int InstanceCreate(AjmCodecType type, AjmInstanceFlags flags, std::uint32_t* out_instance);
    int InstanceDestroy(std::uint32_t instance_id);
    int BatchStartBuffer(std::uint8_t* p_batch, std::uint32_t batch_size, int priority,
                         void* batch_error, std::uint32_t* out_batch_id);
    int BatchWait(std::uint32_t batch_id, std::uint32_t timeout, void* batch_error);
    int BatchCancel(std::uint32_t batch_id);

private:
    void WorkerThread(std::stop_token stop);
    void ProcessBatch(std::uint32_t id, AjmBatch& batch);
    std::shared_ptr<AjmBatch> FindBatch(std::uint32_t batch_id);

    CodecFactory codec_factory;
    // Indexed by codec type, 0 to 22; the checks against 22 must change together with this size.
    bool registered_codecs[23] = {};
    std::shared_mutex instances_mutex;
    // Slot numbers must fit in 14 bits, as instance ids carry the codec type from bit 14 up.
    Common::SlotArray<std::uint32_t, std::shared_ptr<AjmInstance>, 12287, 1> instances;
    std::shared_mutex batches_mutex;
    Common::SlotArray<std::uint32_t, std::shared_ptr<AjmBatch>, 1024, 1> batches;
    Common::MPSCQueue<std::shared_ptr<AjmBatch>, 4096> batch_queue;
    // Kept as the last member, so that it is destroyed first, while what the worker uses still
    // exists.
    std::jthread worker_thread;
};

} // namespace Libraries::Ajm
