/*
 * Tracks the outstanding work of each queue with a pair of counters that belong to a numbered
 * generation. Map opens a generation, Issue hands out tokens and Complete retires them. BeginClose
 * stops new tokens while old ones still complete, and FinishClose unmaps the queue once it has
 * drained. Capture and Ready build a fence across all queues from the same counters. Nothing here
 * locks.
 */
#pragma once

#include <array>

#include "common/types.h"

namespace AmdGpu {

// Numbers every submission of every queue and insists that each queue completes its submissions
// in exactly the order they were admitted. All operations run under the command processor's
// submission mutex.
template <u32 NumQueues>
class G4Stage1Ledger {
public:
    // Counters stop here instead of wrapping, so a number is never reused within its scope.
    static constexpr u64 MaxCounter = ~u64{0};

    // `completed` never passes `issued`; their difference is the work in flight. `closing` is set
    // only while `mapped` is.
    struct Queue {
        u64 generation{};
        u64 issued{};
        u64 completed{};
        bool mapped{};
        bool closing{};
    };

    struct Token {
        u32 qid{};
        u64 generation{};
        u64 sequence{};

        bool operator==(const Token&) const = default;
    };

    struct Target {
        u64 generation{};
        u64 sequence{};
    };

    struct MarkSnapshot {
        u64 id{};
        std::array<Target, NumQueues> targets{};
    };

    G4Stage1Ledger() {
        // The graphics ring is mapped for the whole life of the command processor.
        queues[0].mapped = true;
        queues[0].generation = 1;
    }

    bool Map(u32 q, u64& generation) {
        if (q == 0 || q >= NumQueues) {
            return false;
        }
        Queue& queue = queues[q];
        if (queue.mapped || queue.closing || queue.issued != queue.completed ||
            queue.generation == MaxCounter) {
            return false;
        }
        queue.mapped = true;
        // Sequences restart with each mapping, so only the raised generation tells an old token
        // from a new one with the same number.
        queue.issued = 0;
        queue.completed = 0;
        queue.generation += 1;
        generation = queue.generation;
        return true;
    }

    bool CanIssue(u32 q) const {
        return q < NumQueues && queues[q].mapped && !queues[q].closing;
    }

    bool Issue(u32 q, Token& token) {
        if (!CanIssue(q) || queues[q].issued == MaxCounter) {
            return false;
        }
        Queue& queue = queues[q];
        queue.issued += 1;
        token = Token{q, queue.generation, queue.issued};
        return true;
    }

    // Closing is not tested, since a closing queue must still drain. With three issued and one
    // completed, only sequence 2 is accepted; 3 is refused until then.
    bool Complete(const Token& token) {
        if (token.qid >= NumQueues) {
            return false;
        }
        Queue& queue = queues[token.qid];
        if (!queue.mapped || token.generation != queue.generation ||
            token.sequence != queue.completed + 1 || token.sequence > queue.issued) {
            return false;
        }
        queue.completed = token.sequence;
        return true;
    }

    bool BeginClose(u32 q, u64& generation) {
        if (q >= NumQueues || !queues[q].mapped || queues[q].closing) {
            return false;
        }
        queues[q].closing = true;
        generation = queues[q].generation;
        return true;
    }

    // The generation check keeps a late closer from releasing a newer mapping. Queue 0 never
    // counts as drained, so it stays mapped.
    bool Drained(u32 q, u64 generation) const {
        if (q == 0 || q >= NumQueues) {
            return false;
        }
        const Queue& queue = queues[q];
        return queue.mapped && queue.closing && queue.generation == generation &&
               queue.issued == queue.completed;
    }

    // Only a drained queue of the closing generation may go; its counters stay, and the next Map
    // starts a new generation from them.
    bool FinishClose(u32 q, u64 generation) {
        if (!Drained(q, generation)) {
            return false;
        }
        queues[q].mapped = false;
        queues[q].closing = false;
        return true;
    }

    // Work issued later is not waited for. A queue never mapped records zeros, which Ready accepts
    // at once.
    MarkSnapshot Capture(u64 id) const {
        MarkSnapshot snapshot{};
        snapshot.id = id;
        for (u32 q = 0; q < NumQueues; ++q) {
            snapshot.targets[q] = Target{queues[q].generation, queues[q].issued};
        }
        return snapshot;
    }

    bool Ready(const MarkSnapshot& snapshot) const {
        for (u32 q = 0; q < NumQueues; ++q) {
            const Target& target = snapshot.targets[q];
            const Queue& queue = queues[q];
            // A newer generation exists only if the captured one drained first, so its work is
            // done whatever the restarted counters say.
            if (queue.generation > target.generation) {
                continue;
            }
            if (queue.generation < target.generation || queue.completed < target.sequence) {
                return false;
            }
        }
        return true;
    }

    // The accessors do not check `q`; callers must keep it below NumQueues.
    u64 Generation(u32 q) const {
        return queues[q].generation;
    }
    u64 Issued(u32 q) const {
        return queues[q].issued;
    }
    u64 Completed(u32 q) const {
        return queues[q].completed;
    }
    bool Mapped(u32 q) const {
        return queues[q].mapped;
    }

private:
    std::array<Queue, NumQueues> queues{};
};

} // namespace AmdGpu
