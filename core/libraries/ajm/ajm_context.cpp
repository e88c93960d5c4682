/*
 * Runs batches of audio jobs for a game on one worker thread. A codec must be registered before an
 * instance of it can be created. Starting a batch enters it in the batch table, where its id finds
 * it, and passes it to the worker through a queue; the batch's semaphore then tells the waiter
 * that it is over, and that wait takes it out of the table. Tables hold shared pointers, so their
 * locks cover lookups and changes but never the decoding of a job.
 */
#include <chrono>
#include <mutex>
#include <new>

#include "common/logging/log.h"
#include "common/thread.h"
#include "core/libraries/ajm/ajm_context.h"
#include "core/libraries/ajm/ajm_error.h"

namespace Libraries::Ajm {

AjmContext::AjmContext(CodecFactory codec_factory_) : codec_factory(std::move(codec_factory_)) {
    // Started last, so that it only ever sees a fully built context.
    worker_thread = std::jthread([this](std::stop_token stop) { WorkerThread(stop); });
}

// The worker looks at the stop request between batches, so a batch being decoded is finished
// before the join returns. Until then the tables and the queue must stay alive.
AjmContext::~AjmContext() {
    worker_thread.request_stop();
    if (worker_thread.joinable()) {
        worker_thread.join();
    }
}

int AjmContext::ModuleRegister(AjmCodecType type) {
    const auto index = static_cast<std::uint32_t>(type);
    if (index > 22) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    if (registered_codecs[index]) {
        return ORBIS_AJM_ERROR_CODEC_ALREADY_REGISTERED;
    }
    registered_codecs[index] = true;
    return 0;
}

bool AjmContext::IsRegistered(AjmCodecType type) const {
    const auto index = static_cast<std::uint32_t>(type);
    return index <= 22 && registered_codecs[index];
}

// The id holds the slot in its low 14 bits and the codec type above them: slot 5 of type 2 gives 5
// | 2 << 14 = 0x8005. out_instance is written only on success.
int AjmContext::InstanceCreate(AjmCodecType type, AjmInstanceFlags flags,
                               std::uint32_t* out_instance) {
    const auto index = static_cast<std::uint32_t>(type);
    if (index > 22) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    if (flags.Version() == 0) {
        return ORBIS_AJM_ERROR_WRONG_REVISION_FLAG;
    }
    if (!IsRegistered(type)) {
        return ORBIS_AJM_ERROR_CODEC_NOT_REGISTERED;
    }
    // Built before instances_mutex is taken, so that a slow decoder start does not hold up the
    // worker's lookups.
    std::unique_ptr<AjmCodec> codec = codec_factory(type, flags);
    if (codec == nullptr) {
        LOG_ERROR(Lib_Ajm, "Unimplemented codec type {}", index);
        return ORBIS_AJM_ERROR_CODEC_NOT_SUPPORTED;
    }
    std::optional<std::uint32_t> slot;
    {
        std::unique_lock lock(instances_mutex);
        slot = instances.Create(std::make_shared<AjmInstance>(flags, std::move(codec)));
    }
    if (!slot) {
        return ORBIS_AJM_ERROR_OUT_OF_RESOURCES;
    }
    *out_instance = *slot | index << 14;
    LOG_INFO(Lib_Ajm, "instance = {}", *out_instance);
    return 0;
}

// The mask drops the codec type and leaves the slot. If the worker is running a job on this
// instance, its own reference keeps the instance alive until the job ends.
int AjmContext::InstanceDestroy(std::uint32_t instance_id) {
    std::unique_lock lock(instances_mutex);
    return instances.Destroy(instance_id & 0x3FFF) ? 0 : ORBIS_AJM_ERROR_INVALID_INSTANCE;
}

int AjmContext::BatchStartBuffer(std::uint8_t* p_batch, std::uint32_t batch_size, int,
                                 void*, std::uint32_t* out_batch_id) {
    if (batch_size % 8 != 0) {
        LOG_ERROR(Lib_Ajm, "ORBIS_AJM_ERROR_MALFORMED_BATCH");
        return ORBIS_AJM_ERROR_MALFORMED_BATCH;
    }
    std::shared_ptr<AjmBatch> batch;
    BatchError error = BatchError::None;
    try {
        batch = AjmBatch::FromBatchBuffer(std::span<std::uint8_t>(p_batch, batch_size), &error);
    } catch (const std::bad_alloc&) {
        // Input chunks are copied when the batch starts; sizes come from the game, and one that
        // cannot be held is the game's problem, not a reason to end the process.
        LOG_ERROR(Lib_Ajm, "batch input does not fit in memory");
        return ORBIS_AJM_ERROR_OUT_OF_MEMORY;
    }
    if (error == BatchError::BadAddress) {
        LOG_ERROR(Lib_Ajm, "ORBIS_AJM_ERROR_INVALID_ADDRESS");
        return ORBIS_AJM_ERROR_INVALID_ADDRESS;
    }
    if (batch == nullptr) {
        LOG_ERROR(Lib_Ajm, "ORBIS_AJM_ERROR_MALFORMED_BATCH");
        return ORBIS_AJM_ERROR_MALFORMED_BATCH;
    }
    std::optional<std::uint32_t> id;
    {
        // The id goes into the batch under the lock that publishes it, so whoever finds the batch
        // in the table also sees its id.
        std::unique_lock lock(batches_mutex);
        id = batches.Create(batch);
        if (id) {
            batch->id = *id;
        }
    }
    if (!id) {
        return ORBIS_AJM_ERROR_OUT_OF_MEMORY;
    }
    *out_batch_id = *id;
    // An empty batch gives the worker nothing to do, so it is finished at once and a later wait
    // does not block. The push gives up this reference; the table keeps its own.
    if (batch->jobs.empty()) {
        batch->finished.release();
    } else {
        batch_queue.PushWait(std::move(batch));
    }
    return 0;
}

std::shared_ptr<AjmBatch> AjmContext::FindBatch(std::uint32_t batch_id) {
    std::shared_lock lock(batches_mutex);
    std::shared_ptr<AjmBatch>* slot = batches.Get(batch_id);
    return slot != nullptr ? *slot : nullptr;
}

int AjmContext::BatchWait(std::uint32_t batch_id, std::uint32_t timeout, void*) {
    std::shared_ptr<AjmBatch> batch = FindBatch(batch_id);
    if (batch == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_BATCH;
    }
    // One waiter at a time; a second one gets BUSY. A timeout clears the flag so that the game can
    // wait again, while after success it stays set because the batch is leaving the table.
    bool expected = false;
    if (!batch->waiting.compare_exchange_strong(expected, true)) {
        return ORBIS_AJM_ERROR_BUSY;
    }
    if (timeout == ORBIS_AJM_WAIT_INFINITE) {
        batch->finished.acquire();
    } else if (!batch->finished.try_acquire_for(std::chrono::milliseconds(timeout))) {
        batch->waiting = false;
        return ORBIS_AJM_ERROR_IN_PROGRESS;
    }
    {
        // Compared before it is freed, so that an id which by now names another batch is left
        // alone.
        std::unique_lock lock(batches_mutex);
        std::shared_ptr<AjmBatch>* slot = batches.Get(batch_id);
        if (slot != nullptr && *slot == batch) {
            batches.Destroy(batch_id);
        }
    }
    return batch->canceled ? ORBIS_AJM_ERROR_CANCELLED : 0;
}

// state_mutex settles the race with the worker. Once processed is set the batch runs to its end,
// and the call still returns 0.
int AjmContext::BatchCancel(std::uint32_t batch_id) {
    std::shared_ptr<AjmBatch> batch = FindBatch(batch_id);
    if (batch == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_BATCH;
    }
    std::scoped_lock lock(batch->state_mutex);
    if (!batch->processed) {
        batch->canceled = true;
    }
    return 0;
}

void AjmContext::WorkerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("brinHost:AjmWorker");
    while (!stop.stop_requested()) {
        std::optional<std::shared_ptr<AjmBatch>> popped = batch_queue.PopWait(stop);
        if (!popped) {
            continue;
        }
        std::shared_ptr<AjmBatch> batch = std::move(*popped);
        bool run = false;
        {
            std::scoped_lock lock(batch->state_mutex);
            if (!batch->canceled) {
                batch->processed = true;
                run = true;
            }
        }
        if (run) {
            ProcessBatch(batch->id, *batch);
        }
        // Released for a canceled batch too, or its waiter would sleep on.
        batch->finished.release();
    }
}

void AjmContext::ProcessBatch(std::uint32_t, AjmBatch& batch) {
    for (AjmJob& job : batch.jobs) {
        // Compared as a whole id, before the slot bits are cut out; statistics jobs need no entry
        // in the table.
        if (job.instance_id == kStatisticsInstance) {
            AjmInstanceStatistics::Getinstance().ExecuteJob(job);
            continue;
        }
        std::shared_ptr<AjmInstance> instance;
        {
            // Held just long enough to copy the pointer, so a long decode does not block creating
            // or destroying instances.
            std::shared_lock lock(instances_mutex);
            if (std::shared_ptr<AjmInstance>* slot = instances.Get(job.instance_id & 0x3FFF)) {
                instance = *slot;
            }
        }
        if (instance == nullptr) {
            // The job is skipped; it answers as a job the instance could not take.
            LOG_CRITICAL(Lib_Ajm, "Attempting to execute job on null instance");
            if (job.output.p_result != nullptr) {
                job.output.p_result->result = ORBIS_AJM_RESULT_FATAL;
            }
            continue;
        }
        instance->ExecuteJob(job);
    }
}

} // namespace Libraries::Ajm
