/*
 * Runs SRT captures over host memory with small hand-written walkers and checks what is recorded,
 * what proves it and when that proof stops holding. The fixture points two globals at words of its
 * own buffer, and the walkers read through them because their arguments do not carry those
 * addresses. Tests then look at the flat buffer, the read list and the proof, and change memory,
 * generation or epoch to see whether revalidation notices.
 */
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/srt_walker_capture.h"
#include "srt_host_provider.h"

namespace kel::g4 {
namespace {

// Unknown coverage alone is not enough for a refused request: it may leave no data, reads, epoch
// or lease behind either.
bool Empty(const SrtCaptureResult& result) {
    return result.flattened.empty() && result.reads.empty() && result.capture_epoch == 0 &&
           !result.watch_lease && result.proof.coverage == SrtCoverage::Unknown &&
           !result.proof.no_guest_reads;
}

// Capture walkers written here in C++: they call the read hook as generated code does.
u64 g_first = 0;
u64 g_second = 0;
// Calls of ReadMoving so far, counted across the attempts of one capture; the fixture sets it back
// to 0.
int g_passes = 0;

// Flat words 0 to 15 hold the user data, so the walkers write from 16 on. The 8-byte read yields
// 0x4444444433333333 on a little-endian host, and the cast keeps 0x33333333.
void ReadTwoWords(const u32*, u32* flat) {
    flat[16] = static_cast<u32>(ReadCapturedSrt(g_first, 4));
    flat[17] = static_cast<u32>(ReadCapturedSrt(g_second, 8));
}

// The added 1 tells a read that returned 0 from a flat word that was not written: the test expects
// 0 + 1 = 1.
void ReadHalfWord(const u32*, u32* flat) {
    flat[16] = static_cast<u32>(ReadCapturedSrt(g_first, 2)) + 1;
    flat[17] = static_cast<u32>(ReadCapturedSrt(g_first, 4));
}

// The range starts 4 bytes below the top of the address space, so its 8 bytes run past the end and
// wrap to 0.
void ReadWrapping(const u32*, u32* flat) {
    flat[16] = static_cast<u32>(ReadCapturedSrt(~u64{0} - 3, 8));
}

// The first pass reads the first word; every later pass reads the second one instead.
void ReadMoving(const u32*, u32* flat) {
    flat[16] = static_cast<u32>(ReadCapturedSrt(g_passes++ == 0 ? g_first : g_second, 4));
}

// The default of 18 words is 16 of user data plus the two the walkers write. A null capture gives
// a request without any walker, which is accepted, whereas a walker_func without its capture
// counterpart is refused.
Shader::PersistentSrtInfo Walker(Shader::PFN_SrtWalker capture, u32 flat_words = 18) {
    Shader::PersistentSrtInfo srt;
    srt.walker_func = capture;
    srt.capture_walker_func = capture;
    srt.capture_walker_func_size = 1;
    srt.capture_schema = 1;
    srt.capture_relocations = {2};
    srt.flattened_bufsize_dw = flat_words;
    return srt;
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        words = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
        // The addresses are taken after the assignment, because filling the vector can move its
        // storage.
        g_first = reinterpret_cast<u64>(&words[0]);
        g_second = reinterpret_cast<u64>(&words[2]);
        g_passes = 0;
        for (u32 i = 0; i < 16; ++i) {
            user_data[i] = 100 + i;
        }
    }

    std::vector<u32> words;
    std::array<u32, 16> user_data{};
    HostProvider provider;
};

TEST_F(CaptureTest, RefusedRequestsGiveAnEmptyResult) {
    Shader::PersistentSrtInfo no_capture = Walker(&ReadTwoWords);
    no_capture.capture_walker_func = nullptr;
    Shader::PersistentSrtInfo wrong_schema = Walker(&ReadTwoWords);
    wrong_schema.capture_schema = 2;
    Shader::PersistentSrtInfo no_relocations = Walker(&ReadTwoWords);
    no_relocations.capture_relocations.clear();
    const std::array<u32, 17> long_user_data{};
    // The start is 2 bytes below the top, so start + 4 wraps round to 2.
    const SrtExtraRead wrapping{~u64{0} - 1, 4};
    const SrtExtraRead null{0, 4};
    const SrtExtraRead empty{g_first, 0};
    // 65536 + 65537 = 131073, one byte over the limit. The request has to be refused before memory
    // is touched, since words holds just 16 bytes.
    const std::array<SrtExtraRead, 2> too_much{SrtExtraRead{g_first, 65536},
                                               SrtExtraRead{g_first, 65537}};
    const struct {
        const char* what;
        Shader::PersistentSrtInfo srt;
        std::span<const u32> user_data;
        std::span<const SrtExtraRead> extra;
    } cases[] = {
        {"walker without capture walker", no_capture, user_data, {}},
        {"unknown capture schema", wrong_schema, user_data, {}},
        {"capture walker without relocations", no_relocations, user_data, {}},
        {"17 user-data words", Walker(&ReadTwoWords), long_user_data, {}},
        {"flat buffer of 15 words", Walker(&ReadTwoWords, 15), user_data, {}},
        {"flat buffer of 65537 words", Walker(&ReadTwoWords, 65537), user_data, {}},
        {"extra read wrapping", Walker(nullptr, 16), user_data, {&wrapping, 1}},
        {"extra read at 0", Walker(nullptr, 16), user_data, {&null, 1}},
        {"empty extra read", Walker(nullptr, 16), user_data, {&empty, 1}},
        {"extra reads over 128 KiB", Walker(nullptr, 16), user_data, too_much},
    };
    for (const auto& refused : cases) {
        EXPECT_TRUE(Empty(CaptureSrtSnapshot(refused.srt, refused.user_data, provider,
                                             refused.extra)))
            << refused.what;
    }
    // Each refusal comes before the provider is asked for a version.
    EXPECT_EQ(provider.versions, 0);
}

TEST_F(CaptureTest, WithoutWalkerOrExtraReadsOnlyUserDataIsCaptured) {
    const SrtCaptureResult result =
        CaptureSrtSnapshot(Walker(nullptr, 16), user_data, provider, {});
    EXPECT_EQ(result.flattened, std::vector<u32>(user_data.begin(), user_data.end()));
    EXPECT_EQ(result.proof.coverage, SrtCoverage::Complete);
    EXPECT_TRUE(result.proof.no_guest_reads);
    EXPECT_TRUE(result.reads.empty());
    EXPECT_TRUE(RevalidateSrtSnapshot(result, provider));
}

// Without a global epoch the proof is a lease over the ranges read; a later write breaks it.
TEST_F(CaptureTest, ReadsAreRecordedAndProvedByAWatchLease) {
    // Two extra reads at the limit of 128 KiB in all.
    std::vector<u8> big(65536, 7);
    // Both entries name the same range, yet each is recorded: two walker reads and two extra reads
    // make the four expected below.
    const std::array<SrtExtraRead, 2> extra{SrtExtraRead{reinterpret_cast<u64>(big.data()), 65536},
                                            SrtExtraRead{reinterpret_cast<u64>(big.data()), 65536}};
    const SrtCaptureResult result =
        CaptureSrtSnapshot(Walker(&ReadTwoWords), user_data, provider, extra);
    ASSERT_EQ(result.proof.coverage, SrtCoverage::Complete);
    EXPECT_FALSE(result.proof.no_guest_reads);
    EXPECT_EQ(result.capture_epoch, 0u);
    ASSERT_TRUE(result.watch_lease);
    ASSERT_EQ(result.flattened.size(), 18u);
    EXPECT_EQ(result.flattened[3], 103u);
    EXPECT_EQ(result.flattened[16], 0x11111111u);
    EXPECT_EQ(result.flattened[17], 0x33333333u);
    ASSERT_EQ(result.reads.size(), 4u);
    EXPECT_EQ(result.read_versions.size(), 4u);
    EXPECT_EQ(result.reads[0].guest_address, g_first);
    EXPECT_EQ(result.reads[1].bytes.size(), 8u);
    EXPECT_EQ(result.reads[2].bytes.size(), 65536u);
    EXPECT_TRUE(RevalidateSrtSnapshot(result, provider));

    // The generation has not moved and the lease is still valid, so only a comparison of the bytes
    // can notice this change.
    words[2] = 5;
    EXPECT_FALSE(RevalidateSrtSnapshot(result, provider));
    // With the bytes back as captured, the raised generation has to fail the check by itself.
    words[2] = 0x33333333;
    ++provider.generation;
    EXPECT_FALSE(RevalidateSrtSnapshot(result, provider));
    EXPECT_FALSE(result.watch_lease->PublishIfValid([] { return true; }));
}

TEST_F(CaptureTest, AStableGlobalEpochProvesTheCaptureWithoutALease) {
    provider.epoch = 5;
    const SrtCaptureResult result =
        CaptureSrtSnapshot(Walker(&ReadTwoWords), user_data, provider, {});
    EXPECT_EQ(result.proof.coverage, SrtCoverage::Complete);
    EXPECT_EQ(result.capture_epoch, 5u);
    EXPECT_FALSE(result.watch_lease);
    EXPECT_EQ(provider.arms, 0);
    EXPECT_TRUE(RevalidateSrtSnapshot(result, provider));
    // No memory changes here; the moved epoch alone ends the proof.
    provider.epoch = 6;
    EXPECT_FALSE(RevalidateSrtSnapshot(result, provider));
}

TEST_F(CaptureTest, OddSizesReadZeroAndWrappingRangesFailTheCapture) {
    // The 2-byte read returns 0 and leaves no record, so the 4-byte read is the only one listed
    // and the capture still completes.
    const SrtCaptureResult half = CaptureSrtSnapshot(Walker(&ReadHalfWord), user_data, provider, {});
    EXPECT_EQ(half.proof.coverage, SrtCoverage::Complete);
    EXPECT_EQ(half.flattened.at(16), 1u);
    EXPECT_EQ(half.flattened.at(17), 0x11111111u);
    EXPECT_EQ(half.reads.size(), 1u);

    const SrtCaptureResult wrapping =
        CaptureSrtSnapshot(Walker(&ReadWrapping), user_data, provider, {});
    EXPECT_EQ(wrapping.proof.coverage, SrtCoverage::Unknown);
    EXPECT_EQ(ReadCapturedSrt(g_first, 4), 0u) << "no capture is active outside one";
}

// A write between the two versions of a read fails that capture; the next one succeeds.
TEST_F(CaptureTest, MemoryChangingDuringAReadFailsTheCapture) {
    // Call 2 is the second version query of the first read, and the hook raises the generation
    // before that version is filled in, so the two differ. The call count is not reset, so the
    // second capture starts beyond 2 and runs undisturbed.
    provider.on_version = [&](int call) {
        if (call == 2) {
            ++provider.generation;
        }
    };
    const SrtCaptureResult changed =
        CaptureSrtSnapshot(Walker(&ReadTwoWords), user_data, provider, {});
    EXPECT_EQ(changed.proof.coverage, SrtCoverage::Unknown);
    const SrtCaptureResult again =
        CaptureSrtSnapshot(Walker(&ReadTwoWords), user_data, provider, {});
    EXPECT_EQ(again.proof.coverage, SrtCoverage::Complete);
    EXPECT_TRUE(RevalidateSrtSnapshot(again, provider));
}

// A pass that reads outside the watched ranges arms a lease over both and tries again.
TEST_F(CaptureTest, ReadsOutsideTheLeaseAreWatchedOnTheNextAttempt) {
    // The first lease covers only the word at g_first, so the move to g_second falls outside it.
    // The lease armed next holds and no third is needed. The value kept is that of the second
    // word, not the 0x11111111 of the first pass.
    const SrtCaptureResult result = CaptureSrtSnapshot(Walker(&ReadMoving), user_data, provider, {});
    EXPECT_EQ(result.proof.coverage, SrtCoverage::Complete);
    EXPECT_EQ(provider.arms, 2);
    EXPECT_EQ(result.flattened.at(16), 0x33333333u);
    EXPECT_TRUE(RevalidateSrtSnapshot(result, provider));
}

} // namespace
} // namespace kel::g4
