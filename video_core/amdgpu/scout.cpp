/*
 * Runs a thread that walks graphics command buffers ahead of the command processor and passes it
 * what the walk found. Submit queues a buffer, Run takes buffers in sequence order, and
 * WalkSubmission walks one and publishes its draws; the command processor fetches the same
 * submission with Begin, matches its packets against it, then calls Finish. The walker's registers
 * hold only across consecutive sequence numbers, so after a gap or a late walk it waits for a copy
 * made in Begin.
 */
#include "video_core/amdgpu/scout.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "common/perf.h"
#include "common/thread.h"

namespace AmdGpu {

using Common::Perf::Counter;

// ---- Arena ----

ScoutArena::~ScoutArena() {
    Reset();
}

// Serves a request that does not fit the newest block, whose tail then stays unused. With 65000 of
// 65536 dwords used, a request for 1000 exceeds the 536 left, so `used` becomes 1000 in a new
// block. Too large a request returns null before anything changes.
u32* ScoutArena::AllocateInNewBlock(u32 dwords) {
    if (dwords > BlockDwords) {
        return nullptr;
    }
    blocks.push_back(owner.TakeBlock());
    current = blocks.back().get();
    used = dwords;
    return current;
}

void ScoutArena::Reset() {
    owner.ReturnBlocks(blocks);
    current = nullptr;
    // A full `used` stands for no block at all: the next Allocate finds 0 dwords left and takes a
    // block instead of using the null pointer.
    used = BlockDwords;
    serial = NextSerial();
}

u64 ScoutArena::NextSerial() {
    static std::atomic<u64> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// ---- Submission ----

ScoutSubmission::ScoutSubmission(Scout& scout_, u64 seq_, std::span<const u32> dcb_)
    : scout{scout_}, seq{seq_}, dcb{dcb_}, arena{scout_} {}

// Runs on whichever thread drops the last reference, and the arena hands back its blocks after
// this, so the Scout must outlive every submission.
ScoutSubmission::~ScoutSubmission() {
    scout.ReturnChunks(chunk_storage);
}

void ScoutSubmission::NewChunk() {
    chunk_storage.push_back(scout.TakeChunk());
    current_chunk = chunk_storage.back()->data();
}

bool ScoutSubmission::NewEntryChunk() {
    // Called only when the newest chunk is full or none exists, so `num_draws` is a multiple of
    // 4096: at 8192 the new chunk goes into slot 2. The limit of 262144 draws keeps the slot below
    // 64.
    if (num_draws >= MaxDraws) {
        return false;
    }
    entry_storage.push_back(std::make_unique_for_overwrite<Entry[]>(EntryChunkSize));
    entry_at = entry_storage.back().get();
    entry_end = entry_at + EntryChunkSize;
    entries[num_draws >> EntryChunkBits].store(entry_at, std::memory_order_release);
    return true;
}

// Fills the 16 places as a ring, replacing the oldest once all are taken. The caller has to fill
// the returned programs before the next RecentRecord compares them. `unshared_keeps` grows here
// until a record is shared, which WorthKeeping goes by.
ScoutSubmission::Programs& ScoutSubmission::AddRecentRecord(const ScoutDraw* draw, u64 generation,
                                                            u64 fingerprint) {
    Recent& entry = recent[next_recent];
    recent_fingerprints[next_recent] = fingerprint;
    recent_tags[next_recent] = Tag(fingerprint);
    next_recent = (next_recent + 1) % NumRecent;
    num_recent = std::min(num_recent + 1, NumRecent);
    ++unshared_keeps;
    entry.draw = draw;
    entry.generation = generation;
    return entry.programs;
}

void ScoutSubmission::RecordCondition(const u32* packet, bool skip) {
    if (!conditions) {
        conditions = std::make_unique<Condition[]>(MaxConditions);
    }
    if (num_conditions >= MaxConditions) {
        Abandon();
        return;
    }
    conditions[num_conditions] = {packet, skip};
    ++num_conditions;
    // The release store covers the array pointer as well as the condition just written, so
    // CheckCondition may read both after its acquire load.
    published_conditions.store(num_conditions, std::memory_order_release);
}

// The cursor moves on even when no record is returned, so the walks line up again after a gap. If
// index 7 is asked for before it is published, `passed` becomes 8 and LastDrawPassed holds for the
// walker's eighth draw, while index 8 can still be found.
const ScoutDraw* ScoutSubmission::NextOutsideWindow(const u32* packet) {
    const u32 index = cursor++;
    if (desynced) {
        return nullptr;
    }
    if (index >= known_published) {
        // An abandoned walk publishes nothing more; what it published before is kept only when
        // known already, as the walk up to there was sound.
        if (abandoned.load()) {
            return nullptr;
        }
        known_published = published.load(std::memory_order_acquire);
        if (index >= known_published) {
            passed.store(index + 1, std::memory_order_relaxed);
            Common::Perf::Add(Counter::ScoutBehind, 1);
            return nullptr;
        }
    }
    // The count read with acquire ordering covers the chunk pointers below it.
    const u32 chunk_end = ((index >> EntryChunkBits) + 1) << EntryChunkBits;
    window = entries[index >> EntryChunkBits].load(std::memory_order_relaxed);
    // For index 5000 the chunk ends at 8192; with 6000 draws published the limit is 6000, and Next
    // serves indices 5001 to 5999 in line.
    window_limit = std::min(known_published, chunk_end);
    const Entry& entry = window[index & (EntryChunkSize - 1)];
    if (const u32 ahead = index + PrefetchDraws; ahead < known_published) {
        __builtin_prefetch(EntryAt(ahead).draw);
    }
    if (entry.packet == packet) {
        return entry.draw;
    }
    return Desync();
}

// Lasts for the rest of the submission: nothing clears `desynced`, and a limit of 0 sends every
// later Next and PeekNext out of line, where that flag is tested.
const ScoutDraw* ScoutSubmission::Desync() {
    Common::Perf::Add(Counter::ScoutDesyncs, 1);
    desynced = true;
    window_limit = 0;
    return nullptr;
}

const ScoutDraw* ScoutSubmission::PeekNextOutsideWindow() const {
    if (desynced) {
        return nullptr;
    }
    if (cursor >= known_published) {
        if (abandoned.load()) {
            return nullptr;
        }
        known_published = published.load(std::memory_order_acquire);
        if (cursor >= known_published) {
            return nullptr;
        }
    }
    return EntryAt(cursor).draw;
}

void ScoutSubmission::CheckCondition(const u32* packet, bool skip) {
    if (desynced) {
        return;
    }
    const u32 index = condition_cursor++;
    // A decision the walker has not published cannot be compared, so the rest of the submission is
    // given up, without counting it as a disagreement.
    if (index >= published_conditions.load(std::memory_order_acquire)) {
        desynced = true;
        window_limit = 0;
        return;
    }
    const Condition& condition = conditions[index];
    if (condition.packet == packet && condition.skip == skip) {
        return;
    }
    Desync();
}

// ---- Pre-walker ----

Scout::Scout(ScoutClient& client_)
    : client{client_}, regs{std::make_unique<Regs>()},
      thread{[this](std::stop_token stop) { Run(stop); }} {
    // The walker reads it only once a submission has come through `mutex`.
    WeighPrograms();
}

Scout::~Scout() {
    thread.request_stop();
    {
        // Under the lock, so a walker between its check and its wait cannot miss the wake-up.
        std::scoped_lock lock{mutex};
    }
    cv.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
    {
        // Submissions must go while the pools exist, as their destructors return chunks and
        // blocks. Members are destroyed in reverse order, so otherwise `live` would outlast
        // `pool_mutex` and both pools.
        std::scoped_lock lock{mutex};
        pending.clear();
        live.clear();
    }
    regs_copy.reset();
    written.clear();
    std::scoped_lock lock{pool_mutex};
    chunk_pool.clear();
    block_pool.clear();
}

void Scout::Submit(u64 seq, std::span<const u32> dcb) {
    auto submission = std::make_shared<ScoutSubmission>(*this, seq, dcb);
    {
        std::scoped_lock lock{mutex};
        pending.push_back(submission);
        live.push_back(std::move(submission));
        // Begin no longer finds a submission dropped here, though the walker may still take it
        // from `pending`. Destroying one under `mutex` locks `pool_mutex` inside it, so code
        // holding `pool_mutex` must not take `mutex`.
        while (live.size() > MaxLive) {
            live.pop_front();
        }
    }
    cv.notify_all();
}

std::shared_ptr<ScoutSubmission> Scout::Begin(u64 seq, const Regs& cp_regs) {
    cp_seq.store(seq);
    std::shared_ptr<ScoutSubmission> found;
    bool handed_over = false;
    {
        std::scoped_lock lock{mutex};
        const auto it = std::find_if(live.begin(), live.end(),
                                     [seq](const auto& submission) { return submission->seq == seq; });
        if (it == live.end()) {
            return nullptr;
        }
        found = *it;
        if (want_regs.load()) {
            regs_copy = std::make_unique<Regs>(cp_regs);
            // The copy holds the registers as they are before this submission runs, so Run may
            // only start from it at this sequence number.
            regs_copy_seq = seq;
            want_regs.store(false);
            handed_over = true;
        }
    }
    if (handed_over) {
        cv.notify_all();
    }
    return found;
}

void Scout::Finish(u64 seq) {
    // Sequentially consistent on both sides: either the walker sees the submission finished
    // before it reads a word of it, or this sees the walker in it and waits for it to leave,
    // which it does at its next packet. The wait sleeps rather than spins: a walker that far
    // behind is mostly one waiting for a processor, and this thread would only burn its own.
    cp_finished_seq.store(seq);
    walking_seq.wait(seq);
    std::scoped_lock lock{mutex};
    while (!live.empty() && live.front()->seq <= seq) {
        live.pop_front();
    }
}

void Scout::NoteWrite(VAddr address, u64 size) {
    if (size == 0) {
        return;
    }
    WritesChanged();
    // A full list collapses into one range from 0 to the largest address under the current
    // sequence number. MayBeWrittenLater then answers yes too often rather than missing a write,
    // until that submission is finished.
    if (written.size() >= MaxWritten) {
        written.clear();
        written.push_back({0, std::numeric_limits<VAddr>::max(), current_seq});
        return;
    }
    // A range that would wrap is kept up to the end of the address space.
    const VAddr end = address + size < address ? std::numeric_limits<VAddr>::max() : address + size;
    written.push_back({address, end, current_seq});
}

// Ranges are half-open: after a write from 0x1000 up to 0x2000, a query of 0x20 bytes at 0x1ff0
// overlaps, while one starting at 0x2000 does not.
bool Scout::MayBeWrittenLater(VAddr address, u64 size) const {
    const VAddr end = address + size < address ? std::numeric_limits<VAddr>::max() : address + size;
    return std::any_of(written.begin(), written.end(), [&](const WrittenRange& range) {
        return range.end > address && range.begin < end;
    });
}

void Scout::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("brinHost:Scout");
    walker_of_thread = this;
    u64 last_seq = 0;
    while (!stop.stop_requested()) {
        std::shared_ptr<ScoutSubmission> taken;
        {
            std::unique_lock lock{mutex};
            cv.wait(lock, stop, [this] { return !pending.empty() && (regs_valid || regs_copy); });
            if (stop.stop_requested()) {
                return;
            }
            // Registers carry over only to the next number: after 7, submission 8 can use them,
            // but 9 means one was missed.
            if (!regs_valid || pending.front()->seq != last_seq + 1) {
                // Resynchronise from the command processor's registers.
                regs_valid = false;
                if (!regs_copy) {
                    want_regs.store(true);
                    continue;
                }
                // With a copy for 12 and submissions 10, 11 and 12 pending, the first two are
                // abandoned and 12 is walked.
                while (!pending.empty() && pending.front()->seq < regs_copy_seq) {
                    pending.front()->Abandon();
                    pending.pop_front();
                }
                if (pending.empty() || pending.front()->seq != regs_copy_seq) {
                    regs_copy.reset();
                    want_regs.store(true);
                    continue;
                }
                regs = std::move(regs_copy);
                regs_valid = true;
                written.clear();
                RegistersReplaced();
            }
            taken = std::move(pending.front());
            pending.pop_front();
        }
        last_seq = taken->seq;
        WalkSubmission(taken);
    }
}

namespace {
// Leaves the submission on every way out of its walk, publishing every read of it, and wakes a
// command processor waiting for that in `Finish` (no call when none waits).
struct WalkingScope {
    std::atomic<u64>& seq;
    ~WalkingScope() {
        seq.store(0, std::memory_order_release);
        seq.notify_all();
    }
};
} // namespace

void Scout::WalkSubmission(const std::shared_ptr<ScoutSubmission>& submission) {
    current_seq = submission->seq;
    walking_seq.store(current_seq);
    const WalkingScope walking{walking_seq};
    const u64 finished = cp_finished_seq.load();
    // Ranges noted by finished submissions are no longer writes to come. The generation moves on
    // only if one was removed, so answers the client kept stay usable otherwise.
    if (std::erase_if(written,
                      [finished](const WrittenRange& range) { return range.seq <= finished; }) != 0) {
        WritesChanged();
    }
    // The buffer's memory may already be reused, so none of it is read. The walker then lacks this
    // buffer's register changes and needs a new copy.
    if (finished >= current_seq) {
        submission->Abandon();
        regs_valid = false;
        want_regs.store(true);
        Common::Perf::Add(Counter::ScoutLate, 1);
        return;
    }
    if (current_seq < cp_seq.load()) {
        // Walked all the same, so that the register file and the write list stay in step.
        Common::Perf::Add(Counter::ScoutLate, 1);
        submission->Abandon();
    }
    Common::Perf::Add(Counter::ScoutSubmissions, 1);
    const u64 start_ns = Common::Perf::NowNs();
    lost_track = false;
    Walk(*submission, submission->dcb, 0);
    submission->Publish();
    // If the command processor finished during the walk, the walk may have stopped partway, so the
    // next submission cannot build on these registers.
    if (lost_track || cp_finished_seq.load() >= current_seq) {
        regs_valid = false;
        want_regs.store(true);
        if (!lost_track) {
            Common::Perf::Add(Counter::ScoutLate, 1);
        }
    }
    Common::Perf::Add(Counter::ScoutBusyNs, Common::Perf::NowNs() - start_ns);
}

ScoutSubmission::Chunk Scout::TakeChunk() {
    {
        std::scoped_lock lock{pool_mutex};
        if (!chunk_pool.empty()) {
            ScoutSubmission::Chunk chunk = std::move(chunk_pool.back());
            chunk_pool.pop_back();
            return chunk;
        }
    }
    // Left uninitialised, like a chunk back from the pool: each record is written before it is
    // handed out.
    return std::make_unique_for_overwrite<std::array<ScoutDraw, ScoutSubmission::ChunkSize>>();
}

ScoutArena::Block Scout::TakeBlock() {
    {
        std::scoped_lock lock{pool_mutex};
        if (!block_pool.empty()) {
            ScoutArena::Block block = std::move(block_pool.back());
            block_pool.pop_back();
            return block;
        }
    }
    return std::make_unique_for_overwrite<u32[]>(ScoutArena::BlockDwords);
}

// Chunks past the pool's limit stay in `returned` and are freed by the clear.
void Scout::ReturnChunks(std::vector<ScoutSubmission::Chunk>& returned) {
    std::scoped_lock lock{pool_mutex};
    for (ScoutSubmission::Chunk& chunk : returned) {
        if (chunk_pool.size() < MaxPooledChunks) {
            chunk_pool.push_back(std::move(chunk));
        }
    }
    returned.clear();
}

// Leaves `returned` empty, which ScoutArena::Reset relies on to start over without blocks.
void Scout::ReturnBlocks(std::vector<ScoutArena::Block>& returned) {
    std::scoped_lock lock{pool_mutex};
    for (ScoutArena::Block& block : returned) {
        if (block_pool.size() < ScoutArena::MaxPooledBlocks) {
            block_pool.push_back(std::move(block));
        }
    }
    returned.clear();
}

size_t Scout::NumPooledChunks() const {
    std::scoped_lock lock{pool_mutex};
    return chunk_pool.size();
}

size_t Scout::NumPooledBlocks() const {
    std::scoped_lock lock{pool_mutex};
    return block_pool.size();
}

} // namespace AmdGpu
