#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {

namespace {

bool IsComputeQueue(u32 qid) {
    return qid >= 1 && qid <= Liverpool::NumComputeRings;
}

} // namespace

std::optional<u64> Liverpool::BeginUnmapAsc(u32 qid) {
    std::scoped_lock lock{submit_mutex};
    if (!IsComputeQueue(qid) || !asc_queues.is_allocated(Common::SlotId{qid - 1})) {
        return std::nullopt;
    }
    u64 generation = 0;
    if (!g4_ledger.BeginClose(qid, generation)) {
        return std::nullopt;
    }
    return generation;
}

bool Liverpool::WaitAscDrained(u32 qid, u64 generation) {
    std::unique_lock lock{submit_mutex};
    // The command-processor thread notifies after every finished submission, and its stop request
    // wakes this wait too, so a ring that never drains cannot hold the caller past shutdown.
    submit_cv.wait(lock, process_thread.get_stop_token(),
                   [&] { return IsComputeQueue(qid) && g4_ledger.Drained(qid, generation); });
    return IsComputeQueue(qid) && g4_ledger.Drained(qid, generation);
}

bool Liverpool::FinishUnmapAsc(u32 qid, u64 generation) {
    std::scoped_lock lock{submit_mutex};
    const Common::SlotId slot{qid - 1};
    if (!IsComputeQueue(qid) || !g4_ledger.Drained(qid, generation) ||
        !asc_queues.is_allocated(slot)) {
        return false;
    }
    g4_ledger.FinishClose(qid, generation);
    // The id goes back on the free list, so the next mapping takes it again. The loop's range is
    // not narrowed; the empty queue just costs one look per round.
    asc_queues.erase(slot);
    return true;
}

} // namespace AmdGpu
