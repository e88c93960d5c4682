// The pre-walker: its walk of PM4 streams built here (registers, draws, conditions, indirect
// buffers, noted writes), the records the command processor consumes, the pools, and the walker
// running ahead of a real command processor.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/perf.h"
#include "common/perf_tuning.h"
#include "cp_fixture.h"
#include "video_core/amdgpu/scout.h"

namespace AmdGpu::Test {
namespace {

using Common::Perf::Counter;
using Pm4Test::Pm4Builder;

// Context register 0 is the one the tests set and the recording rasterizer watches.
constexpr u32 WatchedReg = ContextRegBase;

// What the walker handed over for each draw; each record is marked with the watched register, so
// the command processor's use of a record shows which register state the walk had.
class RecordingClient : public ScoutClient {
public:
    struct Seen {
        const u32* packet;
        u32 watched;
        u16 vertex_offset;
        u16 instance_offset;
        u32 num_indices;
        u64 outside_programs;
    };

    static u64 KeyOf(u32 watched) {
        return (u64{1} << 32) | watched;
    }

    void ScoutDraw(const Regs& regs, AmdGpu::ScoutDraw& draw, ScoutArena& arena) override {
        // Recorded first, so a test sees the walker inside a held draw.
        {
            std::scoped_lock lock{mutex};
            seen.push_back({draw.packet, regs.reg_array[WatchedReg], draw.vertex_sgpr_offset,
                            draw.instance_sgpr_offset, regs.num_indices,
                            arena.Owner().OutsideProgramsGeneration()});
        }
        {
            std::unique_lock lock{mutex};
            released.wait(lock, [this] { return !held; });
        }
        const u32 watched = regs.reg_array[WatchedReg];
        draw.num_stages = 1;
        draw.stages[0].valid = complete;
        draw.stages[0].resolved = complete;
        draw.stages[0].memo_key = KeyOf(watched);
        u32* const flat = arena.Allocate(16);
        flat[0] = watched;
        draw.stages[0].flat = flat;
        draw.stages[0].flat_size = 16;
    }

    // Holds the walker inside its next draws until released.
    void Hold() {
        std::scoped_lock lock{mutex};
        held = true;
    }
    void Release() {
        {
            std::scoped_lock lock{mutex};
            held = false;
        }
        released.notify_all();
    }

    std::vector<Seen> Take() {
        std::scoped_lock lock{mutex};
        return seen;
    }
    size_t Count() {
        std::scoped_lock lock{mutex};
        return seen.size();
    }

    // Whether the records are finished to the end, as the pipeline cache's are once the draw's
    // programs and permutations are known; only such records are shared by later draws.
    bool complete{};

private:
    std::mutex mutex;
    std::condition_variable released;
    bool held{};
    std::vector<Seen> seen;
};

// The test thread stands in for the walker thread: nothing is submitted, so the pre-walker's own
// thread only waits.
class ScoutWalkTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        Common::Singleton<Core::MemoryManager>::Instance();
    }

    std::shared_ptr<ScoutSubmission> Walk(std::span<const u32> dcb) {
        auto submission = std::make_shared<ScoutSubmission>(scout, 1, dcb);
        scout.Walk(*submission, dcb, 0);
        return submission;
    }
    u32 Reg(u32 index) const {
        return scout.WalkerRegs().reg_array[index];
    }
    // Copies a built stream into guest memory at `offset`, for buffers the walk follows.
    const u32* Place(size_t offset, const Pm4Builder& b) {
        std::memcpy(mem.At(offset), b.Span().data(), b.Span().size_bytes());
        return mem.At<const u32>(offset);
    }

    GuestMemory mem{1 << 16};
    RecordingClient client;
    Scout scout{client};
};

// Registers, draws with their offsets, and the ranges the buffer's GPU work will write; a packet
// shorter than its record is stepped over, and a buffer ending inside a packet stops the walk
// there.
TEST_F(ScoutWalkTest, FollowsRegistersDrawsAndWrites) {
    const VAddr data = mem.Address(0x1000);
    const VAddr dma = mem.Address(0x2000);
    Pm4Builder b;
    b.SetContextReg(0, {7})
        .Type2()
        .SetShReg(0x210, {5})
        .SetShReg(0x251, {6})
        .SetContextReg(0x2FFF, {1, 2}) // would end past the register file
        .DrawIndexAuto(3)
        .SetContextReg(0, {8})
        .Packet(PM4ItOpcode::DrawIndexIndirect, {0, 2, 3, 0})
        .DrawIndex2(64, 0x12345678, 9)
        .RawType3(PM4ItOpcode::DrawIndexAuto, 0) // shorter than a draw: dropped
        .Raw(5)
        .WriteData(reinterpret_cast<void*>(data), {1, 2}) // five payload words: 12 bytes
        .DmaData(2, 1, 0, dma, 4096)                  // to GDS
        .DmaData(2, 0, 0, 0x3022C, 4096)              // to the skipped register
        .DmaData(2, 0, 0, dma + 0x1000, 4096)         // to memory
        .EventWrite(31, 0)                            // streamout flush
        .RawType3(PM4ItOpcode::SetContextReg, 3)      // claims four payload words...
        .Raw(0)
        .Raw(0x55);                                   // ...of which two are there
    const auto submission = Walk(b.Span());

    EXPECT_EQ(Reg(WatchedReg), 8U);
    EXPECT_EQ(Reg(ShRegBase + 0x210), 0U);
    EXPECT_EQ(Reg(ShRegBase + 0x251), 6U);
    EXPECT_EQ(Reg(0xCFFF), 0U);
    EXPECT_EQ(scout.WalkerRegs().cp_strmout_cntl.offset_update_done, 1U);
    EXPECT_EQ(scout.WalkerRegs().num_indices, 9U);

    const auto seen = client.Take();
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(submission->NumPublished(), 3U);
    EXPECT_EQ(seen[0].watched, 7U);
    EXPECT_EQ(seen[0].num_indices, 3U);
    EXPECT_EQ(seen[1].watched, 8U);
    EXPECT_EQ(seen[1].vertex_offset, 2U);
    EXPECT_EQ(seen[1].instance_offset, 3U);
    EXPECT_EQ(seen[2].vertex_offset, 0U);
    EXPECT_EQ(seen[2].num_indices, 9U);
    EXPECT_FALSE(submission->IsAbandoned());

    EXPECT_TRUE(scout.MayBeWrittenLater(data + 8, 4));
    EXPECT_FALSE(scout.MayBeWrittenLater(data + 12, 4));
    EXPECT_FALSE(scout.MayBeWrittenLater(dma, 4096));
    EXPECT_TRUE(scout.MayBeWrittenLater(dma + 0x1FFF, 1));
    EXPECT_FALSE(scout.MayBeWrittenLater(dma + 0x2000, 4));
    EXPECT_FALSE(scout.MayBeWrittenLater(0x3022C, 4));
}

// A condition byte of 1 walks the governed words, any other value skips them; each decision is
// recorded for the command processor, which checks its own against it.
TEST_F(ScoutWalkTest, ConditionalExecutionIsRecordedAndFollowed) {
    struct Case {
        u8 byte;
        bool skip;
        u32 watched;
    };
    for (const Case c : {Case{0, true, 1}, Case{1, false, 9}, Case{2, true, 1}}) {
        SCOPED_TRACE(static_cast<u32>(c.byte));
        *mem.At<u8>(0x100) = c.byte;
        Pm4Builder b;
        b.SetContextReg(0, {1}).CondExec(mem.At(0x100), 5);
        const size_t cond_at = b.Position() - 4;
        b.SetContextReg(0, {9}).Nop({0}).DrawIndexAuto(3);
        const auto submission = Walk(b.Span());
        EXPECT_EQ(Reg(WatchedReg), c.watched);
        ASSERT_EQ(submission->NumConditions(), 1U);
        EXPECT_EQ(client.Take().back().watched, c.watched);

        const u32* const cond = b.Span().data() + cond_at;
        submission->CheckCondition(cond, c.skip);
        EXPECT_FALSE(submission->IsDesynced());
        submission->CheckCondition(cond, c.skip); // past the recorded ones
        EXPECT_TRUE(submission->IsDesynced());
    }
    // A differing decision desynchronises.
    *mem.At<u8>(0x100) = 1;
    Pm4Builder b;
    b.CondExec(mem.At(0x100), 0);
    const auto submission = Walk(b.Span());
    submission->CheckCondition(b.Span().data(), true);
    EXPECT_TRUE(submission->IsDesynced());
}

// Indirect buffers are walked to eight levels below the submission's buffer; the ninth is not
// entered, which abandons the submission while the level that called it is walked to its end.
TEST_F(ScoutWalkTest, IndirectBuffersNestEightLevels) {
    constexpr u32 Levels = 9;
    const u32* callee = nullptr;
    u32 callee_words = 0;
    for (u32 level = Levels; level >= 1; --level) {
        Pm4Builder ib;
        if (callee != nullptr) {
            ib.IndirectBuffer(callee, callee_words);
        }
        ib.SetContextReg(0x10 + level, {level});
        callee = Place(0x400 * level, ib);
        callee_words = static_cast<u32>(ib.Span().size());
    }
    Pm4Builder b;
    b.IndirectBuffer(callee, callee_words).SetContextReg(0x10, {100}).DrawIndexAuto(1);
    const auto submission = Walk(b.Span());
    for (u32 level = 1; level < Levels; ++level) {
        EXPECT_EQ(Reg(ContextRegBase + 0x10 + level), level) << level;
    }
    EXPECT_EQ(Reg(ContextRegBase + 0x10 + Levels), 0U);
    EXPECT_EQ(Reg(ContextRegBase + 0x10), 100U);
    EXPECT_TRUE(submission->IsAbandoned());
    // Abandoned: the draw after it gets no record, the register writes still happen.
    EXPECT_EQ(client.Count(), 0U);
}

// Guest addresses the walk would follow are range-checked through the memory manager: an
// indirect buffer or a condition byte outside announced memory abandons the submission instead
// of being read.
TEST_F(ScoutWalkTest, UnmappedBuffersAndConditionsAreNotRead) {
    const auto* unmapped = reinterpret_cast<const u32*>(0x10);
    Pm4Builder ib;
    ib.IndirectBuffer(unmapped, 64).SetContextReg(0, {3});
    const auto after_ib = Walk(ib.Span());
    EXPECT_TRUE(after_ib->IsAbandoned());
    EXPECT_EQ(Reg(WatchedReg), 3U);

    // A buffer that runs past its announced range is refused as a whole.
    Pm4Builder tail;
    tail.IndirectBuffer(mem.At((1 << 16) - 16), 8);
    EXPECT_TRUE(Walk(tail.Span())->IsAbandoned());

    Pm4Builder cond;
    cond.CondExec(unmapped, 3).SetContextReg(0, {4});
    const auto after_cond = Walk(cond.Span());
    EXPECT_TRUE(after_cond->IsAbandoned());
    EXPECT_EQ(after_cond->NumConditions(), 0U);
    EXPECT_EQ(Reg(WatchedReg), 3U);
}

// The command processor's side of a record: draws in order, a draw not yet published is passed
// over without giving up, and a different packet gives up the rest.
TEST_F(ScoutWalkTest, RecordsAreConsumedInOrderUntilTheWalksDisagree) {
    const std::array<u32, 8> packets{};
    const auto p = [&](u32 i) { return &packets[i]; };
    ScoutSubmission submission{scout, 1, {}};
    const u64 behind = Common::Perf::Total(Counter::ScoutBehind);
    const u64 desyncs = Common::Perf::Total(Counter::ScoutDesyncs);

    submission.NewDraw(p(0));
    submission.Publish();
    const ScoutDraw* const first = submission.Next(p(0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->packet, p(0));
    EXPECT_EQ(submission.Next(p(1)), nullptr); // not published yet
    EXPECT_EQ(Common::Perf::Total(Counter::ScoutBehind), behind + 1);
    EXPECT_FALSE(submission.IsDesynced());
    submission.NewDraw(p(1));
    submission.NewDraw(p(2));
    submission.Publish();
    const ScoutDraw* const third = submission.Next(p(2));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->packet, p(2));
    EXPECT_FALSE(submission.IsDesynced());

    submission.NewDraw(p(3));
    submission.NewDraw(p(4));
    submission.Publish();
    EXPECT_EQ(submission.Next(p(7)), nullptr);
    EXPECT_TRUE(submission.IsDesynced());
    EXPECT_EQ(Common::Perf::Total(Counter::ScoutDesyncs), desyncs + 1);
    EXPECT_EQ(submission.Next(p(4)), nullptr);
    EXPECT_EQ(Common::Perf::Total(Counter::ScoutDesyncs), desyncs + 1);

    // The 4097th condition abandons the record.
    ScoutSubmission conditions{scout, 2, {}};
    conditions.NewDraw(p(0));
    conditions.Publish();
    for (u32 i = 0; i < ScoutSubmission::MaxConditions; ++i) {
        conditions.RecordCondition(p(1), false);
    }
    EXPECT_FALSE(conditions.IsAbandoned());
    conditions.RecordCondition(p(1), false);
    EXPECT_TRUE(conditions.IsAbandoned());
    EXPECT_EQ(conditions.NumConditions(), ScoutSubmission::MaxConditions);
    EXPECT_EQ(conditions.Next(p(0)), nullptr);
}

// The command processor takes entries in runs bounded by the count it last read and by the end
// of a chunk of entries: it never hands out an entry the walker has not published yet, and it
// picks up the walker's later publications, across chunks, as it reaches them. The look two
// draws ahead knows the run it is in: inside it, the record after next; never one of another
// draw, nor the unpublished one past the run.
TEST_F(ScoutWalkTest, RecordsAreTakenUpToThePublishedCountAcrossEntryChunks) {
    constexpr u32 Chunk = ScoutSubmission::EntryChunkSize;
    constexpr u32 Draws = Chunk + 40;
    std::vector<u32> packets(Draws + 1);
    const auto p = [&](u32 i) { return &packets[i]; };
    ScoutSubmission submission{scout, 1, {}};
    const u64 behind = Common::Perf::Total(Counter::ScoutBehind);
    std::vector<const ScoutDraw*> records;
    // Each step publishes up to its end, then walks one draw further without publishing it; the
    // command processor takes the published ones and comes to the unpublished one too early.
    // The third step's run crosses from the first chunk of entries into the second.
    u32 taken = 0;
    u32 steps = 0;
    for (const u32 end : {3u, Chunk - 5, Chunk + 20, Draws}) {
        SCOPED_TRACE(end);
        while (records.size() < end) {
            records.push_back(submission.NewDraw(p(static_cast<u32>(records.size()))));
        }
        submission.Publish();
        records.push_back(submission.NewDraw(p(end)));
        const u32 run_start = taken;
        for (; taken < end; ++taken) {
            ASSERT_EQ(submission.PeekNext(), records[taken]) << taken;
            const ScoutDraw* const after = submission.PeekAfterNext();
            if (taken + 1 >= end) {
                ASSERT_EQ(after, nullptr) << taken;
            } else if (taken > run_start && taken % Chunk != 0 && (taken + 1) % Chunk != 0) {
                // Past the first draw of the run and of its chunk of entries, whose entries the
                // command processor has taken in, and short of the chunk's last.
                ASSERT_EQ(after, records[taken + 1]) << taken;
            } else if (after != nullptr) {
                ASSERT_EQ(after, records[taken + 1]) << taken;
            }
            ASSERT_EQ(submission.Next(p(taken)), records[taken]) << taken;
        }
        EXPECT_EQ(submission.PeekNext(), nullptr);
        EXPECT_EQ(submission.PeekAfterNext(), nullptr);
        EXPECT_EQ(submission.Next(p(taken)), nullptr);
        ++taken;
        ++steps;
        EXPECT_EQ(Common::Perf::Total(Counter::ScoutBehind), behind + steps);
        EXPECT_FALSE(submission.IsDesynced());
    }

    // A disagreement inside such a run gives up the rest of it.
    ScoutSubmission disagreeing{scout, 2, {}};
    for (u32 i = 0; i < 3; ++i) {
        disagreeing.NewDraw(p(i));
    }
    disagreeing.Publish();
    const u64 desyncs = Common::Perf::Total(Counter::ScoutDesyncs);
    ASSERT_NE(disagreeing.Next(p(0)), nullptr);
    EXPECT_EQ(disagreeing.Next(p(2)), nullptr);
    EXPECT_TRUE(disagreeing.IsDesynced());
    EXPECT_EQ(Common::Perf::Total(Counter::ScoutDesyncs), desyncs + 1);
    EXPECT_EQ(disagreeing.PeekNext(), nullptr);
    EXPECT_EQ(disagreeing.PeekAfterNext(), nullptr);
    EXPECT_EQ(disagreeing.Next(p(2)), nullptr);
}

// A conditional-execution decision met inside a run of published draws either matches the walk's,
// and the run goes on, or ends what the command processor takes from the walk: a differing
// decision, counted as a disagreement, and one the walk has not recorded, not counted.
TEST_F(ScoutWalkTest, AConditionTheWalksDisagreeOnEndsTheRunOfDraws) {
    const std::array<u32, 8> packets{};
    const auto p = [&](u32 i) { return &packets[i]; };
    struct Case {
        const char* name;
        std::vector<bool> checks;
        bool follows;
        u64 counted;
    };
    const std::array<Case, 3> cases{{
        {"same decision", {false}, true, 0},
        {"other decision", {true}, false, 1},
        {"past the recorded ones", {false, false}, false, 0},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScoutSubmission submission{scout, 1, {}};
        std::array<const ScoutDraw*, 4> records{};
        for (u32 i = 0; i < records.size(); ++i) {
            records[i] = submission.NewDraw(p(i));
        }
        submission.RecordCondition(p(7), false);
        submission.Publish();
        ASSERT_EQ(submission.Next(p(0)), records[0]);
        const u64 desyncs = Common::Perf::Total(Counter::ScoutDesyncs);
        for (const bool skip : c.checks) {
            submission.CheckCondition(p(7), skip);
        }
        EXPECT_EQ(submission.IsDesynced(), !c.follows);
        EXPECT_EQ(Common::Perf::Total(Counter::ScoutDesyncs), desyncs + c.counted);
        EXPECT_EQ(submission.PeekNext(), c.follows ? records[1] : nullptr);
        EXPECT_EQ(submission.PeekAfterNext(), c.follows ? records[2] : nullptr);
        EXPECT_EQ(submission.Next(p(1)), c.follows ? records[1] : nullptr);
        EXPECT_EQ(submission.Next(p(2)), c.follows ? records[2] : nullptr);
    }
}

// Draws the command processor went past while the walker was behind are not prepared: the walker
// publishes them unasked and catches up. Their empty records are never shared, so the next draw
// in the same state is prepared for itself and the command processor takes that record.
TEST_F(ScoutWalkTest, DrawsTheCommandProcessorPassedAreSkipped) {
    client.complete = true;
    Pm4Builder b;
    b.SetContextReg(0, {1}).DrawIndexAuto(3);
    const size_t second_at = b.Span().size();
    b.SetContextReg(0, {2}).DrawIndexAuto(3);
    const size_t third_at = b.Span().size();
    b.DrawIndexAuto(3);
    const size_t fourth_at = b.Span().size();
    b.SetContextReg(0, {3}).DrawIndexAuto(3);
    const u32* const words = b.Span().data();
    const u32* const second = words + second_at + 3;
    const u32* const third = words + third_at;
    const u32* const fourth = words + fourth_at + 3;

    auto submission = std::make_shared<ScoutSubmission>(scout, 1, b.Span());
    client.Hold();
    std::thread walker{[&] { scout.Walk(*submission, b.Span(), 0); }};
    // The walker is inside the first draw, which is not published yet: the command processor
    // goes past it and the next draw.
    while (client.Count() == 0) {
        std::this_thread::yield();
    }
    const u32* const first = client.Take()[0].packet;
    EXPECT_EQ(submission->Next(first), nullptr);
    EXPECT_EQ(submission->Next(second), nullptr);
    client.Release();
    walker.join();

    const std::vector<RecordingClient::Seen> seen = client.Take();
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[0].watched, 1U);
    EXPECT_EQ(seen[1].packet, third);
    EXPECT_EQ(seen[1].watched, 2U);
    EXPECT_EQ(seen[2].packet, fourth);
    EXPECT_EQ(submission->NumPublished(), 4U);
    const ScoutDraw* const taken = submission->Next(third);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->packet, third);
    ASSERT_EQ(taken->num_stages, 1U);
    EXPECT_EQ(taken->stages[0].memo_key, RecordingClient::KeyOf(2));
    const ScoutDraw* const last = submission->Next(fourth);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->stages[0].memo_key, RecordingClient::KeyOf(3));
    EXPECT_FALSE(submission->IsDesynced());
}

// A draw in the state of the complete record before it shares that record, with the client not
// asked again and the command processor handed the earlier record; any change the client could
// see between the two draws makes a record of its own.
TEST_F(ScoutWalkTest, DrawsInTheSameStateShareTheEarlierRecord) {
    const VAddr data = mem.Address(0x1000);
    // A draw that cannot share may still keep the stages whose program registers stayed: the
    // generation outside the programs stands still only while nothing else changed.
    struct Case {
        const char* between;
        std::function<void(Pm4Builder&)> add;
        bool shared;
        bool outside_programs_kept = true;
        bool indirect_second = false;
    };
    const std::vector<Case> cases{
        {"nothing", [](Pm4Builder&) {}, true},
        {"the same context value", [](Pm4Builder& b) { b.SetContextReg(0, {7}); }, true},
        {"the same user data", [](Pm4Builder& b) { b.SetShReg(0x0C, {1, 2}); }, true},
        {"index and instance packets",
         [](Pm4Builder& b) {
             b.Packet(PM4ItOpcode::IndexType, {1}).Packet(PM4ItOpcode::NumInstances, {4});
         },
         true},
        {"a NOP", [](Pm4Builder& b) { b.Nop({64u | 64u << 16}); }, true},
        {"a new context value", [](Pm4Builder& b) { b.SetContextReg(0, {8}); }, false, false},
        {"new user data", [](Pm4Builder& b) { b.SetShReg(0x0D, {3}); }, false},
        {"a new vertex program address and settings",
         [](Pm4Builder& b) { b.SetShReg(0x48, {0x100, 0, 0x2C0, 0}); }, false},
        {"the last user data of the pixel program", [](Pm4Builder& b) { b.SetShReg(0x1B, {9}); },
         false},
        {"user data running past the pixel program",
         [](Pm4Builder& b) { b.SetShReg(0x1B, {9, 9}); }, false, false},
        {"an SH register between programs", [](Pm4Builder& b) { b.SetShReg(0x30, {1}); }, false,
         false},
        {"a noted write",
         [&](Pm4Builder& b) { b.WriteData(reinterpret_cast<void*>(data), {1}); },
         false, false},
        {"a clear state", [](Pm4Builder& b) { b.Packet(PM4ItOpcode::ClearState, {0}); }, false,
         false},
        {"a streamout flush", [](Pm4Builder& b) { b.EventWrite(31, 0); }, false, false},
        {"nothing, but other indirect offsets", [](Pm4Builder&) {}, false, true, true},
    };
    client.complete = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.between);
        Pm4Builder b;
        b.SetContextReg(0, {7}).SetShReg(0x0C, {1, 2}).DrawIndexAuto(3);
        c.add(b);
        const size_t second_at = b.Span().size();
        if (c.indirect_second) {
            b.Packet(PM4ItOpcode::DrawIndexIndirect, {0, 2, 3, 0});
        } else {
            b.DrawIndexAuto(6);
        }
        const size_t before = client.Count();
        const auto submission = Walk(b.Span());
        ASSERT_EQ(client.Count() - before, c.shared ? 1U : 2U);
        ASSERT_EQ(submission->NumPublished(), 2U);
        if (!c.shared) {
            const std::vector<RecordingClient::Seen> seen = client.Take();
            EXPECT_EQ(seen[before + 1].outside_programs == seen[before].outside_programs,
                      c.outside_programs_kept);
        }

        const u32* const second_packet = b.Span().data() + second_at;
        const ScoutDraw* const first = submission->Next(client.Take()[before].packet);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(submission->PeekNext() == first, c.shared);
        const ScoutDraw* const second = submission->Next(second_packet);
        ASSERT_NE(second, nullptr);
        EXPECT_FALSE(submission->IsDesynced());
        EXPECT_EQ(second == first, c.shared);
        if (!c.shared) {
            EXPECT_EQ(second->packet, second_packet);
        }
    }

    // A record the client could not finish is asked for again: what it lacked may be known by
    // the next draw.
    client.complete = false;
    Pm4Builder b;
    b.DrawIndexAuto(3).DrawIndexAuto(3);
    const size_t before = client.Count();
    Walk(b.Span());
    EXPECT_EQ(client.Count() - before, 2U);

    // Nor is a record shared across submissions.
    client.complete = true;
    Walk(b.Span());
    Walk(b.Span());
    EXPECT_EQ(client.Count() - before, 4U);
}

// A draw back in the state of a recent draw with a complete record shares that record, such as
// the draws of a game switching between two programs; only the programs' registers may have
// changed and changed back in between.
TEST_F(ScoutWalkTest, DrawsBackInARecentStateShareItsRecord) {
    const VAddr data = mem.Address(0x1000);
    struct Case {
        const char* between;
        std::function<void(Pm4Builder&)> second;
        std::function<void(Pm4Builder&)> back;
        bool shared;
        bool indirect_third = false;
    };
    const std::vector<Case> cases{
        {"other user data", [](Pm4Builder& b) { b.SetShReg(0x0C, {5, 6}); },
         [](Pm4Builder& b) { b.SetShReg(0x0C, {1, 2}); }, true},
        {"another pixel program",
         [](Pm4Builder& b) { b.SetShReg(0x08, {0x300, 0}); },
         [](Pm4Builder& b) { b.SetShReg(0x08, {0x200, 0}); }, true},
        {"other vertex settings, set back word by word",
         [](Pm4Builder& b) { b.SetShReg(0x4A, {0x11, 0x22}); },
         [](Pm4Builder& b) { b.SetShReg(0x4A, {0}).SetShReg(0x4B, {0}); }, true},
        {"other user data, not set back", [](Pm4Builder& b) { b.SetShReg(0x0C, {5, 6}); },
         [](Pm4Builder& b) { b.SetShReg(0x0D, {2}); }, false},
        {"a context value changed and set back",
         [](Pm4Builder& b) { b.SetContextReg(0, {8}); },
         [](Pm4Builder& b) { b.SetContextReg(0, {7}); }, false},
        {"a noted write, user data set back",
         [&](Pm4Builder& b) {
             b.SetShReg(0x0C, {5, 6}).WriteData(reinterpret_cast<void*>(data), {1});
         },
         [](Pm4Builder& b) { b.SetShReg(0x0C, {1, 2}); }, false},
        {"other user data, set back, with other indirect offsets",
         [](Pm4Builder& b) { b.SetShReg(0x0C, {5, 6}); },
         [](Pm4Builder& b) { b.SetShReg(0x0C, {1, 2}); }, false, true},
    };
    client.complete = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.between);
        Pm4Builder b;
        b.SetContextReg(0, {7}).SetShReg(0x08, {0x200, 0}).SetShReg(0x0C, {1, 2});
        const size_t first_at = b.Span().size();
        b.DrawIndexAuto(3);
        c.second(b);
        const size_t second_at = b.Span().size();
        b.DrawIndexAuto(3);
        c.back(b);
        const size_t third_at = b.Span().size();
        if (c.indirect_third) {
            b.Packet(PM4ItOpcode::DrawIndexIndirect, {0, 2, 3, 0});
        } else {
            b.DrawIndexAuto(6);
        }
        const size_t before = client.Count();
        const auto submission = Walk(b.Span());
        EXPECT_EQ(client.Count() - before, c.shared ? 2U : 3U);
        ASSERT_EQ(submission->NumPublished(), 3U);
        const ScoutDraw* const first = submission->Next(b.Span().data() + first_at);
        const ScoutDraw* const second = submission->Next(b.Span().data() + second_at);
        const ScoutDraw* const third = submission->Next(b.Span().data() + third_at);
        ASSERT_TRUE(first != nullptr && second != nullptr && third != nullptr);
        EXPECT_FALSE(submission->IsDesynced());
        EXPECT_NE(second, first);
        EXPECT_EQ(third == first, c.shared);
    }

    // Only a complete record is kept for later draws.
    client.complete = false;
    Pm4Builder b;
    b.SetShReg(0x0C, {1}).DrawIndexAuto(3).SetShReg(0x0C, {2}).DrawIndexAuto(3);
    b.SetShReg(0x0C, {1}).DrawIndexAuto(3);
    const size_t before = client.Count();
    Walk(b.Span());
    EXPECT_EQ(client.Count() - before, 3U);
}

// A state is shared back as long as it is among the last sixteen complete records the walk made,
// whichever stages' programs moved in between, and however often: the walker keeps the words of
// each stage's registers only as far back as those records reach.
TEST_F(ScoutWalkTest, RecentStatesReachBackSixteenRecords) {
    // Pixel user data (0x0C) and vertex user data (0x4C) of each draw; the last draw goes back
    // to the first draw's state.
    struct Case {
        const char* between;
        std::vector<std::array<u32, 2>> states;
        bool shared;
        // Before each draw the vertex user data pass through two other values.
        bool passing = false;
    };
    // The first state, `others` states of their own made by `other`, then the first again.
    const auto back_after = [](u32 others, auto other) {
        std::vector<std::array<u32, 2>> states{{1, 0}};
        for (u32 i = 0; i < others; ++i) {
            states.push_back(other(i));
        }
        states.push_back({1, 0});
        return states;
    };
    const auto pixel = [](u32 i) { return std::array<u32, 2>{2 + i, 0}; };
    // Every other record moves the vertex user data alone, the pixel state set back to the first.
    const auto both = [](u32 i) { return std::array<u32, 2>{i % 2 ? 1u : 2 + i, 7 + i / 2}; };
    const auto several = [](u32 i) { return std::array<u32, 2>{2 + i, i % 2 ? 0u : 5u}; };
    const std::vector<Case> cases{
        {"fifteen other pixel states", back_after(15, pixel), true},
        {"sixteen other pixel states", back_after(16, pixel), false},
        {"both stages moving", back_after(15, both), true},
        {"both stages moving, sixteen records back", back_after(16, both), false},
        {"several writes between records", back_after(15, several), true, true},
    };
    client.complete = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.between);
        Pm4Builder b;
        b.SetShReg(0x08, {0x200, 0});
        std::vector<size_t> draws;
        for (size_t i = 0; i < c.states.size(); ++i) {
            const std::array<u32, 2>& state = c.states[i];
            if (c.passing) {
                b.SetShReg(0x4C, {100 + static_cast<u32>(i)}).SetShReg(0x4C, {200});
            }
            b.SetShReg(0x0C, {state[0]}).SetShReg(0x4C, {state[1]});
            draws.push_back(b.Span().size());
            b.DrawIndexAuto(3);
        }
        const size_t before = client.Count();
        const auto submission = Walk(b.Span());
        ASSERT_EQ(submission->NumPublished(), c.states.size());
        std::vector<const ScoutDraw*> records;
        for (const size_t at : draws) {
            records.push_back(submission->Next(b.Span().data() + at));
            ASSERT_NE(records.back(), nullptr);
        }
        EXPECT_EQ(records.back() == records.front(), c.shared);
        // Every other draw is in a state new or too far back, or the first's again.
        size_t own = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            own += std::find(records.begin(), records.begin() + i, records[i]) ==
                   records.begin() + i;
        }
        EXPECT_EQ(client.Count() - before, own);
    }
}

// Once twice as many records as the walker keeps have been kept in a row with none shared, only
// every eighth record of its own is kept, so a state met again soon after may make a record of
// its own; sharing a kept one keeps every record again.
TEST_F(ScoutWalkTest, RecentStatesAreKeptSparselyWhileNoneIsShared) {
    // Pixel user data of each draw, and whether the draw shares an earlier draw's record.
    std::vector<std::pair<u32, bool>> draws;
    for (u32 state = 1; state <= 41; ++state) {
        draws.push_back({state, false});
    }
    // 33 to 39 were not kept, 40 was.
    draws.insert(draws.end(), {{39, false}, {40, true}, {42, false}, {43, false}, {42, true}});
    client.complete = true;
    Pm4Builder b;
    b.SetShReg(0x08, {0x200, 0});
    std::vector<size_t> at;
    for (const auto& [state, shared] : draws) {
        b.SetShReg(0x0C, {state});
        at.push_back(b.Span().size());
        b.DrawIndexAuto(3);
    }
    const size_t before = client.Count();
    const auto submission = Walk(b.Span());
    ASSERT_EQ(submission->NumPublished(), draws.size());
    std::vector<const ScoutDraw*> records;
    for (size_t i = 0; i < draws.size(); ++i) {
        records.push_back(submission->Next(b.Span().data() + at[i]));
        ASSERT_NE(records.back(), nullptr);
        const bool shared =
            std::find(records.begin(), records.end() - 1, records.back()) != records.end() - 1;
        EXPECT_EQ(shared, draws[i].second) << "draw " << i << ", state " << draws[i].first;
    }
    EXPECT_EQ(client.Count() - before, draws.size() - 2);
}

// Abandoning a walk stops what the command processor takes from it at the count it has read:
// draws published before that are still handed out, since the walk up to them was sound, and
// nothing after them is, even when published.
TEST_F(ScoutWalkTest, AnAbandonedWalkHandsOutOnlyTheDrawsAlreadyKnown) {
    const std::array<u32, 4> packets{};
    const auto p = [&](u32 i) { return &packets[i]; };
    ScoutSubmission submission{scout, 1, {}};
    submission.NewDraw(p(0));
    submission.NewDraw(p(1));
    submission.Publish();
    ASSERT_NE(submission.Next(p(0)), nullptr);
    submission.NewDraw(p(2));
    submission.Publish();
    submission.Abandon();
    const ScoutDraw* const second = submission.Next(p(1));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->packet, p(1));
    EXPECT_EQ(submission.PeekNext(), nullptr);
    EXPECT_EQ(submission.Next(p(2)), nullptr);
    EXPECT_FALSE(submission.IsDesynced());
}

// Arena requests up to a block; storage returns to bounded pools when a record goes.
TEST_F(ScoutWalkTest, ArenaAndPools) {
    {
        ScoutSubmission submission{scout, 1, {}};
        ScoutArena& arena = submission.Arena();
        u32* const first = arena.Allocate(10);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(arena.Allocate(6), first + 10);
        EXPECT_EQ(arena.NumBlocks(), 1U);
        EXPECT_NE(arena.Allocate(ScoutArena::BlockDwords), nullptr);
        EXPECT_EQ(arena.NumBlocks(), 2U);
        EXPECT_EQ(arena.Allocate(ScoutArena::BlockDwords + 1), nullptr);
        submission.NewDraw(nullptr);
    }
    EXPECT_EQ(scout.NumPooledBlocks(), 2U);
    EXPECT_EQ(scout.NumPooledChunks(), 1U);

    std::vector<ScoutSubmission::Chunk> chunks;
    for (u32 i = 0; i < 300; ++i) {
        chunks.push_back(std::make_unique_for_overwrite<
                         std::array<ScoutDraw, ScoutSubmission::ChunkSize>>());
    }
    scout.ReturnChunks(chunks);
    EXPECT_EQ(scout.NumPooledChunks(), Scout::MaxPooledChunks);
    EXPECT_TRUE(chunks.empty());
}

// A stage's used part, the bytes the command processor asks for and the walker fetches, holds
// every field its readers read: its image keys and buffer ranges up to their counts, wherever they
// lie. A copy of the stage gives those fields, and ones past the counts are left as they were.
TEST(ScoutStages, UsedPartHoldsEveryFieldRead) {
    struct Case {
        u8 keys;
        u8 ranges;
    };
    constexpr std::array<Case, 7> cases{{{0, 0},
                                         {1, 0},
                                         {0, 1},
                                         {1, 1},
                                         {3, 2},
                                         {0, ScoutStage::MaxBufferRanges},
                                         {ScoutStage::MaxImageKeys, ScoutStage::MaxBufferRanges}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "keys " << u32{c.keys} << ", ranges " << u32{c.ranges});
        ScoutStage source;
        std::memset(static_cast<void*>(&source), 0x5A, sizeof(source));
        source.flat = nullptr;
        source.num_image_keys = c.keys;
        source.num_buffer_ranges = c.ranges;
        for (u32 i = 0; i < ScoutStage::MaxImageKeys; ++i) {
            source.image_keys[i] = 0x1000 + i;
        }
        for (u32 i = 0; i < ScoutStage::MaxBufferRanges; ++i) {
            source.buffer_addresses[i] = 0x2000 + i;
            source.buffer_sizes[i] = 0x3000 + i;
        }
        source.user_data[15] = 0x4000;
        ScoutStage copy;
        std::memset(static_cast<void*>(&copy), 0, sizeof(copy));
        copy.CopyFrom(source);

        const size_t used = source.UsedBytes();
        const auto base = reinterpret_cast<const u8*>(&source);
        size_t end = offsetof(ScoutStage, user_data) + sizeof(source.user_data);
        const auto read = [&](const auto& field) {
            const size_t field_end = reinterpret_cast<const u8*>(&field) - base + sizeof(field);
            EXPECT_LE(field_end, used);
            end = std::max(end, field_end);
        };
        EXPECT_EQ(copy.user_data[15], 0x4000u);
        for (u32 i = 0; i < c.keys; ++i) {
            read(source.image_keys[i]);
            EXPECT_EQ(copy.image_keys[i], 0x1000u + i);
        }
        for (u32 i = 0; i < c.ranges; ++i) {
            read(source.buffer_addresses[i]);
            read(source.buffer_sizes[i]);
            EXPECT_EQ(copy.buffer_addresses[i], 0x2000u + i);
            EXPECT_EQ(copy.buffer_sizes[i], 0x3000u + i);
        }
        // Nothing past the last field read.
        EXPECT_EQ(used, end);
        for (u32 i = c.keys; i < ScoutStage::MaxImageKeys; ++i) {
            EXPECT_EQ(copy.image_keys[i], 0u);
        }
        for (u32 i = c.ranges; i < ScoutStage::MaxBufferRanges; ++i) {
            EXPECT_EQ(copy.buffer_addresses[i], 0u);
            EXPECT_EQ(copy.buffer_sizes[i], 0u);
        }
    }
}

// The write list is bounded: past 4096 ranges it becomes one range over everything.
TEST_F(ScoutWalkTest, WriteListCollapsesWhenFull) {
    scout.NoteWrite(0x1000, 0);
    EXPECT_FALSE(scout.MayBeWrittenLater(0, ~u64{0}));
    for (u32 i = 0; i < Scout::MaxWritten; ++i) {
        scout.NoteWrite(0x1000 + i * 16, 8);
    }
    EXPECT_FALSE(scout.MayBeWrittenLater(0x1008, 8));
    scout.NoteWrite(0x1000, 8);
    EXPECT_TRUE(scout.MayBeWrittenLater(0x1008, 8));
    EXPECT_TRUE(scout.MayBeWrittenLater(0xFFFF'FFFF'0000, 4));
}

// Submissions wait until the command processor begins one and hands its registers over; the
// walker then drops the older ones and walks from that one. Only the 64 newest stay live.
TEST(ScoutSubmissions, WaitForRegistersAndResumeAtTheHandedOverOne) {
    // The buffer and the client outlive the walker.
    Pm4Builder b;
    b.DrawIndexAuto(3);
    RecordingClient client;
    Scout scout{client};
    for (u64 seq = 5; seq <= 7; ++seq) {
        scout.Submit(seq, b.Span());
    }
    // Nothing is walked without registers.
    EXPECT_FALSE(WaitUntil([&] { return client.Count() != 0; }, std::chrono::milliseconds(50)));
    auto cp_regs = std::make_unique<Regs>();
    cp_regs->reg_array[WatchedReg] = 77;
    const auto seventh = scout.Begin(7, *cp_regs);
    ASSERT_NE(seventh, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return seventh->NumPublished() == 1; }));
    const auto seen = client.Take();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].watched, 77U);
    for (u64 seq : {5, 6}) {
        const auto dropped = scout.Begin(seq, *cp_regs);
        ASSERT_NE(dropped, nullptr);
        EXPECT_TRUE(dropped->IsAbandoned()) << seq;
        EXPECT_EQ(dropped->NumPublished(), 0U) << seq;
    }
    scout.Finish(7);
    EXPECT_EQ(scout.Begin(6, *cp_regs), nullptr);

    for (u64 seq = 8; seq < 8 + Scout::MaxLive + 1; ++seq) {
        scout.Submit(seq, b.Span());
    }
    EXPECT_EQ(scout.Begin(8, *cp_regs), nullptr);
    EXPECT_NE(scout.Begin(9, *cp_regs), nullptr);
}

// Once the command processor has finished a submission the game may write its memory again: the
// end waits while the walker is inside the submission, and the walker reads no packet after it.
// The wait sleeps: the waiting thread spends far less processor time than it waits.
TEST(ScoutSubmissions, FinishWaitsUntilTheWalkerHasLeftTheBuffer) {
    Pm4Builder b;
    b.DrawIndexAuto(3).DrawIndexAuto(3).DrawIndexAuto(3);
    RecordingClient client;
    Scout scout{client};
    client.Hold();
    scout.Submit(1, b.Span());
    const auto cp_regs = std::make_unique<Regs>();
    const auto submission = scout.Begin(1, *cp_regs);
    ASSERT_NE(submission, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return client.Count() == 1; }));

    std::atomic<bool> finished{false};
    std::chrono::nanoseconds finish_cpu{};
    std::thread cp{[&] {
        const auto cpu_now = [] {
            timespec now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
        };
        const auto start = cpu_now();
        scout.Finish(1);
        finish_cpu = cpu_now() - start;
        finished = true;
    }};
    EXPECT_FALSE(WaitUntil([&] { return finished.load(); }, std::chrono::milliseconds(200)));
    client.Release();
    EXPECT_TRUE(WaitUntil([&] { return finished.load(); }));
    cp.join();
    EXPECT_LT(finish_cpu, std::chrono::milliseconds(50));
    EXPECT_EQ(client.Count(), 1U);
    EXPECT_TRUE(submission->IsAbandoned());
}

// The pre-walker ahead of a real command processor, whose draws pick up the walk's records.
class ScoutCpTest : public CommandProcessorTest {
protected:
    void SetUp() override {
        CommandProcessorTest::SetUp();
        was_on = Common::Perf::GetTuning().scout.exchange(true);
        cp->StartScout(client);
        AttachRasterizer();
    }
    void TearDown() override {
        client.Release();
        CommandProcessorTest::TearDown();
        Common::Perf::GetTuning().scout = was_on;
    }

    // The walker's records point into the buffers a test built: they live until the walker is
    // gone.
    void StopWalker() {
        client.Release();
        cp.reset();
    }

    bool WaitSeen(size_t count) {
        return WaitUntil([&] { return client.Count() >= count; });
    }
    // The memo keys of the records the command processor's draws got (0 for none).
    static std::vector<u64> DrawKeys() {
        std::vector<u64> keys;
        for (const auto& call : Vulkan::Recording().Calls("Draw")) {
            keys.push_back(call.scout_key.value_or(0));
        }
        return keys;
    }
    // The walk sequence number the command processor gave each draw (0 for none).
    static std::vector<u64> DrawSeqs() {
        std::vector<u64> seqs;
        for (const auto& call : Vulkan::Recording().Calls("Draw")) {
            seqs.push_back(call.scout_seq);
        }
        return seqs;
    }

    RecordingClient client;
    bool was_on{};
};

// While the command processor waits at the head of the first buffer, the walker walks it and the
// next one from the registers handed over at its start; each draw then finds its record, made
// from the same register state, conditional blocks included.
TEST_F(ScoutCpTest, DrawsPickUpTheWalksRecords) {
    mem.Store32(0x40, 0);
    *mem.At<u8>(0x80) = 1;
    Pm4Builder first;
    first.WaitRegMem(3, true, mem.Address(0x40), 1, 0xFFFFFFFF)
        .SetContextReg(0, {11})
        .DrawIndexAuto(3)
        .CondExec(mem.At(0x80), 6)
        .SetContextReg(0, {12})
        .DrawIndexAuto(3);
    // The last draw only shows that the one before it is published.
    Pm4Builder second;
    second.SetContextReg(0, {21}).DrawIndexAuto(3).DrawIndexAuto(3);
    Submit(first.Span());
    Submit(second.Span());
    ASSERT_TRUE(WaitSeen(4));
    mem.Store32(0x40, 1);
    ASSERT_TRUE(WaitIdle());
    std::vector<u64> keys = DrawKeys();
    ASSERT_EQ(keys.size(), 4U);
    keys.pop_back();
    EXPECT_EQ(keys, (std::vector<u64>{RecordingClient::KeyOf(11), RecordingClient::KeyOf(12),
                                      RecordingClient::KeyOf(21)}));
    // Each buffer's draws name its own walk, which records at reused addresses are told apart by.
    const std::vector<u64> seqs = DrawSeqs();
    ASSERT_EQ(seqs.size(), 4U);
    EXPECT_NE(seqs[0], 0U);
    EXPECT_EQ(seqs[1], seqs[0]);
    EXPECT_GT(seqs[2], seqs[1]);
    EXPECT_EQ(seqs[3], seqs[2]);
    StopWalker();
}

// A buffer with a constant-engine part is not pre-walked: its draws get no record, and name no
// walk, also right after a buffer that was walked.
TEST_F(ScoutCpTest, ConstantEngineBuffersAreNotWalked) {
    Pm4Builder walked;
    walked.SetContextReg(0, {4}).DrawIndexAuto(3);
    Run(walked.Span());
    const size_t walked_records = client.Count();
    Pm4Builder dcb;
    dcb.SetContextReg(0, {5}).DrawIndexAuto(3);
    Pm4Builder ccb;
    ccb.Nop({0});
    Run(dcb.Span(), ccb.Span());
    EXPECT_EQ(client.Count(), walked_records);
    const std::vector<u64> keys = DrawKeys();
    ASSERT_EQ(keys.size(), 2U);
    EXPECT_EQ(keys[1], 0U);
    const std::vector<u64> seqs = DrawSeqs();
    ASSERT_EQ(seqs.size(), 2U);
    EXPECT_NE(seqs[0], 0U);
    EXPECT_EQ(seqs[1], 0U);
    StopWalker();
}

// A walker that falls behind a command processor which finished the buffers it was walking gives
// up its registers, drops what it missed and resumes from the registers the command processor
// hands over at the next buffer it begins: the state left by the buffers it never walked.
TEST_F(ScoutCpTest, LateWalkerResynchronisesFromTheCommandProcessor) {
    mem.Store32(0x40, 0);
    mem.Store32(0x44, 0);
    mem.Store32(0x48, 0);
    client.Hold();
    // The command processor waits until the walker is inside the buffer's first draw: a draw it
    // reached first would not be prepared at all. It then runs through both draws and to the end
    // of the buffer, where it waits for the walker to leave. Released, the walker stops at its
    // next packet once it sees the buffer finished, or else skips the draw already passed; either
    // way it takes its registers at the next buffer from a command processor that ran ahead.
    Pm4Builder first;
    first.WaitRegMem(3, true, mem.Address(0x48), 1, 0xFFFFFFFF)
        .SetContextReg(0, {31})
        .DrawIndexAuto(1)
        .WaitRegMem(3, true, mem.Address(0x44), 1, 0xFFFFFFFF)
        .SetContextReg(0, {32})
        .DrawIndexAuto(1);
    Submit(first.Span());
    ASSERT_TRUE(WaitSeen(1)); // the walker is inside the first buffer's draw
    mem.Store32(0x48, 1);
    mem.Store32(0x44, 1);
    ASSERT_TRUE(WaitUntil([] { return Vulkan::Recording().Calls("Draw").size() == 2; }));
    client.Release();
    ASSERT_TRUE(WaitIdle());

    Pm4Builder third;
    third.WaitRegMem(3, true, mem.Address(0x40), 1, 0xFFFFFFFF);
    const size_t draw_at = third.Position();
    third.DrawIndexAuto(1).DrawIndexAuto(1);
    Submit(third.Span());
    ASSERT_TRUE(WaitSeen(3));
    const auto seen = client.Take();
    EXPECT_EQ(seen[1].packet, third.Span().data() + draw_at);
    EXPECT_EQ(seen[1].watched, 32U);
    mem.Store32(0x40, 1);
    ASSERT_TRUE(WaitIdle());
    const auto keys = DrawKeys();
    ASSERT_EQ(keys.size(), 4U);
    EXPECT_EQ(keys[0], 0U);
    EXPECT_EQ(keys[1], 0U);
    EXPECT_EQ(keys[2], RecordingClient::KeyOf(32));
    StopWalker();
}

// Many buffers racing the walker: whatever record a draw gets was made from the register state
// the command processor has at that draw.
TEST_F(ScoutCpTest, RacingBuffersNeverGetAWrongRecord) {
    constexpr u32 Buffers = 64;
    std::vector<Pm4Builder> buffers(Buffers);
    for (u32 i = 0; i < Buffers; ++i) {
        buffers[i].SetContextReg(0, {100 + i}).DrawIndexAuto(1).SetContextReg(0, {1000 + i});
        if (i % 3 == 0) {
            buffers[i].DrawIndexAuto(1);
        }
        Submit(buffers[i].Span());
    }
    ASSERT_TRUE(WaitIdle());
    for (const auto& call : Vulkan::Recording().Calls("Draw")) {
        if (call.scout_key) {
            EXPECT_EQ(*call.scout_key, RecordingClient::KeyOf(call.ctx_reg));
        }
    }
    EXPECT_EQ(Vulkan::Recording().Calls("Draw").size(), Buffers + (Buffers + 2) / 3);
    StopWalker();
}

} // namespace
} // namespace AmdGpu::Test
