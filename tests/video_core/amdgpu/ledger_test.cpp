/*
 * Checks the ledger that hands out numbered tokens per queue and takes them back in order. A token
 * names a queue, a mapping generation and a sequence; Issue raises the sequence, and Complete
 * accepts just the next one due. Compute queues go through Map, BeginClose, draining and
 * FinishClose, while queue 0 issues without being mapped. Capture notes how far queues have been
 * issued, and Ready later compares that with what has completed.
 */
#include <gtest/gtest.h>

#include "video_core/amdgpu/cp_ledger.h"

namespace AmdGpu {
namespace {

using Ledger = G4Stage1Ledger<57>;

TEST(Ledger, TokensCompleteInAdmissionOrderOnly) {
    Ledger ledger;
    Ledger::Token first, second, third;
    ASSERT_TRUE(ledger.Issue(0, first));
    EXPECT_EQ(first, (Ledger::Token{0, 1, 1}));
    ASSERT_TRUE(ledger.Issue(0, second));
    ASSERT_TRUE(ledger.Issue(0, third));
    EXPECT_FALSE(ledger.Complete(third)); // skips sequence 2
    EXPECT_FALSE(ledger.Complete(second));
    EXPECT_TRUE(ledger.Complete(first));
    EXPECT_FALSE(ledger.Complete(first)); // twice
    EXPECT_TRUE(ledger.Complete(second));
    EXPECT_TRUE(ledger.Complete(third));
    Ledger::Token never{0, 1, 4};
    EXPECT_FALSE(ledger.Complete(never)); // never admitted
    // The template argument 57 is the number of queues, so ids run from 0 to 56 and 57 is refused.
    EXPECT_FALSE(ledger.Complete(Ledger::Token{57, 1, 1}));
}

TEST(Ledger, ComputeQueueMappingGenerations) {
    Ledger ledger;
    Ledger::Token token;
    EXPECT_FALSE(ledger.CanIssue(5));
    EXPECT_FALSE(ledger.Issue(5, token));
    u64 generation = 0;
    EXPECT_FALSE(ledger.Map(0, generation));
    EXPECT_FALSE(ledger.Map(57, generation));
    ASSERT_TRUE(ledger.Map(5, generation));
    EXPECT_EQ(generation, 1u);
    EXPECT_FALSE(ledger.Map(5, generation)); // already mapped
    ASSERT_TRUE(ledger.Issue(5, token));
    EXPECT_EQ(token, (Ledger::Token{5, 1, 1}));

    // BeginClose reports the generation being closed; Drained and FinishClose must be given that
    // same number, so a caller left over from another mapping cannot end this one.
    u64 closing = 0;
    ASSERT_TRUE(ledger.BeginClose(5, closing));
    EXPECT_EQ(closing, 1u);
    EXPECT_FALSE(ledger.CanIssue(5));
    EXPECT_FALSE(ledger.Drained(5, 1)); // one still outstanding
    EXPECT_TRUE(ledger.Complete(token)); // a closing queue still completes
    EXPECT_TRUE(ledger.Drained(5, 1));
    EXPECT_FALSE(ledger.Drained(5, 2));
    EXPECT_FALSE(ledger.FinishClose(5, 2)); // stale generation
    ASSERT_TRUE(ledger.FinishClose(5, 1));
    ASSERT_TRUE(ledger.Map(5, generation));
    EXPECT_EQ(generation, 2u);
    // A token of the previous mapping is stale.
    EXPECT_FALSE(ledger.Complete(Ledger::Token{5, 1, 1}));
}

TEST(Ledger, FrameMarksBecomeReadyWhenTheirSubmissionsComplete) {
    Ledger ledger;
    Ledger::Token a, b;
    ASSERT_TRUE(ledger.Issue(0, a));
    ASSERT_TRUE(ledger.Issue(0, b));
    const auto mark = ledger.Capture(7);
    EXPECT_EQ(mark.id, 7u);
    // The mark stores the last sequence issued, 2 here, so completing the first token is not
    // enough and Ready waits for the second.
    EXPECT_EQ(mark.targets[0].sequence, 2u);
    EXPECT_FALSE(ledger.Ready(mark));
    ASSERT_TRUE(ledger.Complete(a));
    EXPECT_FALSE(ledger.Ready(mark));
    ASSERT_TRUE(ledger.Complete(b));
    EXPECT_TRUE(ledger.Ready(mark));
    // A queue mapped again since the mark counts as past it.
    u64 generation;
    ASSERT_TRUE(ledger.Map(3, generation));
    Ledger::Token c;
    ASSERT_TRUE(ledger.Issue(3, c));
    const auto mark2 = ledger.Capture(8);
    EXPECT_FALSE(ledger.Ready(mark2));
    ASSERT_TRUE(ledger.BeginClose(3, generation));
    ASSERT_TRUE(ledger.Complete(c));
    ASSERT_TRUE(ledger.FinishClose(3, generation));
    ASSERT_TRUE(ledger.Map(3, generation));
    EXPECT_TRUE(ledger.Ready(mark2));
}

} // namespace
} // namespace AmdGpu
