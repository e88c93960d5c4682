#include <array>
#include <optional>
#include <thread>
#include <vector>

#include "tests/video_core/amdgpu/cp_fixture.h"

// Runs in the normal suite and again in a ThreadSanitizer build of the command processor.
namespace AmdGpu::Test {
namespace {

using Pm4Test::Pm4Builder;
using Vulkan::Recording;

constexpr u32 Data32 = 1;
constexpr u32 IrqConfirm = 2;
constexpr u32 FnGreaterEqual = 5;

// Submitters, posters that wait for their callable, frame ends and waits released from another
// thread, all at once; run under ThreadSanitizer this shows the thread hand-overs are clean.
TEST_F(CommandProcessorTest, StressOfSubmittersPostersAndWaits) {
    AttachRasterizer();
    constexpr u32 Rounds = 60;
    std::vector<std::vector<u32>> streams(2 * Rounds);
    for (u32 t = 0; t < 2; ++t) {
        for (u32 i = 0; i < Rounds; ++i) {
            Pm4Builder b;
            // Each submission waits for its release word, draws, then signals its fence.
            b.WaitRegMem(5, true, mem.Address(0x100 + 4 * t), i + 1, 0xFFFFFFFF)
                .DrawIndexAuto((t << 16) | i)
                .EventWriteEop(mem.At(0x200 + 8 * t), IrqConfirm, Data32, i + 1);
            streams[t * Rounds + i] = b.Words();
        }
    }
    std::atomic<u32> posted{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (u32 i = 0; i < Rounds; ++i) {
                cp->SubmitGfx(streams[t * Rounds + i], {});
            }
            cp->SubmitDone();
        });
    }
    threads.emplace_back([&] {
        for (u32 i = 0; i < Rounds; ++i) {
            cp->SendCommand<true>([&] { posted.fetch_add(1, std::memory_order_relaxed); });
        }
    });
    // The releasing side raises the release words step by step while the ring polls them.
    threads.emplace_back([&] {
        for (u32 i = 1; i <= Rounds; ++i) {
            mem.Store32(0x100, i);
            mem.Store32(0x104, i);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    submitted = 2 * Rounds;
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(posted.load(), Rounds);
    EXPECT_EQ(mem.Load32(0x200), Rounds);
    EXPECT_EQ(mem.Load32(0x208), Rounds);
    EXPECT_EQ(eop_irqs.load(), 2 * Rounds);
    EXPECT_EQ(Recording().Calls("Draw").size(), 2 * Rounds);
    EXPECT_EQ(cp->frame_index, 2u);
}

// Compute rings fed from their own threads beside a graphics submitter, a poster, the guest
// reading the rings' read pointers, a ring mapped while the others run and submissions to a queue
// that was never mapped; each segment waits for its release word, dispatches and signals a fence.
TEST_F(CommandProcessorTest, StressOfComputeRingsBesideTheGraphicsRing) {
    AttachRasterizer();
    constexpr u32 Rings = 2;
    constexpr u32 Rounds = 60;
    constexpr u32 RingSize = 1u << 20;
    std::array<std::atomic<u32>, Rings> releases{};
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    for (u32 r = 0; r < Rings; ++r) {
        irq->Register(static_cast<Platform::InterruptId>(r), [&, r](auto) { ++releases[r]; }, this);
    }
    std::array<u32, Rings> qids{};
    std::array<u64, Rings> generations{};
    for (u32 r = 0; r < Rings; ++r) {
        qids[r] = cp->MapAsc(mem.Address(0x80000), mem.At(0x100 + 4 * r), RingSize, r).value();
        generations[r] = cp->DescribeAsc(qids[r])->generation;
    }
    std::vector<std::vector<u32>> segments(Rings * Rounds);
    std::vector<std::vector<u32>> draws(Rounds);
    size_t ring_words = 0;
    for (u32 i = 0; i < Rounds; ++i) {
        for (u32 r = 0; r < Rings; ++r) {
            Pm4Builder b;
            b.WaitRegMem(FnGreaterEqual, true, mem.Address(0x140 + 4 * r), i + 1, 0xFFFFFFFF)
                .SetShReg(0x240, {i})
                .DispatchDirect(i + 1, r + 1, 1, 1)
                .ReleaseMem(mem.At(0x300 + 8 * r), IrqConfirm, Data32, i + 1);
            segments[r * Rounds + i] = b.Words();
        }
        ring_words += segments[i].size();
        draws[i] = Pm4Builder{}.DrawIndexAuto(i).WriteData(mem.At(0x400), {i + 1}).Words();
    }

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (u32 r = 0; r < Rings; ++r) {
        threads.emplace_back([&, r] {
            for (u32 i = 0; i < Rounds; ++i) {
                EXPECT_TRUE(cp->SubmitAsc(qids[r], segments[r * Rounds + i], generations[r]));
            }
        });
    }
    threads.emplace_back([&] {
        for (const auto& draw : draws) {
            cp->SubmitGfx(draw, {});
        }
        cp->SubmitDone();
    });
    threads.emplace_back([&] {
        for (u32 i = 0; i < Rounds; ++i) {
            cp->SendCommand<true>([] {});
        }
    });
    threads.emplace_back([&] {
        // A further ring comes and is described while the others run; an unmapped id is refused.
        const auto extra = cp->MapAsc(mem.Address(0x90000), mem.At(0x180), RingSize, 6);
        EXPECT_TRUE(extra.has_value());
        for (u32 i = 0; i < Rounds; ++i) {
            EXPECT_TRUE(cp->DescribeAsc(qids[i % Rings]).has_value());
            EXPECT_FALSE(cp->SubmitAsc(40, segments[0], 1));
        }
    });
    threads.emplace_back([&] {
        // The guest polls its read pointers as the rings advance them.
        u32 last = 0;
        while (!done.load()) {
            const u32 now = mem.Load32(0x100);
            EXPECT_GE(now, last);
            last = now;
            std::this_thread::yield();
        }
    });
    for (u32 i = 1; i <= Rounds; ++i) {
        for (u32 r = 0; r < Rings; ++r) {
            mem.Store32(0x140 + 4 * r, i);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    for (size_t t = 0; t + 1 < threads.size(); ++t) {
        threads[t].join();
    }
    submitted = Rings * Rounds + Rounds;
    EXPECT_TRUE(WaitIdle());
    done = true;
    threads.back().join();

    for (u32 r = 0; r < Rings; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(mem.Load32(0x300 + 8 * r), Rounds);
        EXPECT_EQ(releases[r].load(), Rounds);
        EXPECT_EQ(mem.Load32(0x100 + 4 * r), ring_words);
        EXPECT_EQ(cp->g4_ledger.Completed(qids[r]), Rounds);
        EXPECT_EQ(cp->mapped_queues[qids[r]].cs_state.user_data[0], Rounds - 1);
    }
    u32 dispatches = 0;
    for (const auto& call : Recording().Calls("DispatchDirect")) {
        EXPECT_EQ(call.cs_dim_y, static_cast<u32>(call.qid));
        ++dispatches;
    }
    EXPECT_EQ(dispatches, Rings * Rounds);
    EXPECT_EQ(mem.Load32(0x400), Rounds);
    EXPECT_EQ(cp->num_submits.load(), 0u);
    for (u32 r = 0; r < Rings; ++r) {
        irq->Unregister(static_cast<Platform::InterruptId>(r), this);
    }
}

// A ring unmapped and mapped again over and over while two threads keep submitting to it: every
// submission is either refused or runs exactly once, and each unmap waits for the admitted ones.
TEST_F(CommandProcessorTest, StressOfUnmappingARingWhileOthersSubmitToIt) {
    AttachRasterizer();
    constexpr u32 Submitters = 2;
    constexpr u32 Rounds = 150;
    constexpr u32 Cycles = 25;
    const u32 qid = cp->MapAsc(mem.Address(0x80000), mem.At(0x100), 1u << 20, 0).value();
    const u64 first_generation = cp->DescribeAsc(qid)->generation;
    std::array<std::vector<u32>, Submitters> segments;
    for (u32 t = 0; t < Submitters; ++t) {
        segments[t] = Pm4Builder{}
                          .SetShReg(0x240, {t})
                          .DispatchDirect(1, t + 1, 1, 1)
                          .WriteData(mem.At(0x200 + 4 * t), {t + 1})
                          .Words();
    }

    std::atomic<bool> unmapping_done{false};
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < Submitters; ++t) {
        threads.emplace_back([&, t] {
            for (u32 i = 0; i < Rounds && !broken.load();) {
                // Between unmap and remap the ring cannot be described; the submitter tries again.
                const auto snapshot = cp->DescribeAsc(qid);
                if (snapshot && cp->SubmitAsc(qid, segments[t], snapshot->generation)) {
                    ++i;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (u32 c = 0; c < Cycles; ++c) {
            const auto generation = cp->BeginUnmapAsc(qid);
            const bool cycled = generation == std::optional<u64>{first_generation + c} &&
                                cp->WaitAscDrained(qid, *generation) &&
                                cp->FinishUnmapAsc(qid, *generation) &&
                                cp->MapAsc(mem.Address(0x80000), mem.At(0x100), 1u << 20, 0) ==
                                    std::optional<u32>{qid};
            if (!cycled) {
                ADD_FAILURE() << "unmap cycle " << c << " failed";
                broken = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        unmapping_done = true;
    });
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(unmapping_done.load());
    submitted = Submitters * Rounds;
    ASSERT_TRUE(WaitIdle());

    std::array<u32, Submitters> dispatches{};
    for (const auto& call : Recording().Calls("DispatchDirect")) {
        ASSERT_EQ(call.qid, static_cast<s32>(qid));
        ASSERT_GE(call.cs_dim_y, 1u);
        ASSERT_LE(call.cs_dim_y, Submitters);
        ++dispatches[call.cs_dim_y - 1];
    }
    for (u32 t = 0; t < Submitters; ++t) {
        EXPECT_EQ(dispatches[t], Rounds);
        EXPECT_EQ(mem.Load32(0x200 + 4 * t), t + 1);
    }
    EXPECT_EQ(cp->DescribeAsc(qid)->generation, first_generation + Cycles);
    EXPECT_EQ(cp->submits_issued.load(), u64{Submitters} * Rounds);
    EXPECT_EQ(cp->num_submits.load(), 0u);
}

} // namespace
} // namespace AmdGpu::Test
