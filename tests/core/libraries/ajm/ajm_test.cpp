/*
 * Exercises the Ajm batch decoding interface from four sides: the builders that lay out job chunks
 * in a byte buffer, the parser that turns such a buffer into jobs, the context with its instances
 * and batch ids, and decoding through a scripted codec. A typical test builds a job, starts the
 * buffer as a batch, waits on the returned id, then reads result records out of the sideband
 * bytes. The fixtures share one CodecScript between the test thread and the codecs, which lets a
 * test hold a frame, force an error or count frames. A wait must come before sideband or output is
 * read.
 */
#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/ajm/ajm.h"
#include "core/libraries/ajm/ajm_error.h"
#include "../guest_arena.h"
#include "scripted_codec.h"

namespace Libraries::Ajm::Test {
namespace {

// Instance flags need a revision in them: creating an instance with flags 0 is answered with
// WRONG_REVISION_FLAG.
constexpr u64 kVersion1 = 1;
using GuestArena::Bytes;

// Copies the bytes out instead of casting the pointer, so any offset works without alignment or
// aliasing trouble. The value is read in host byte order.
std::uint32_t Load32(const void* p, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(p) + offset, 4);
    return value;
}

std::uint64_t Load64(const void* p, std::size_t offset) {
    std::uint64_t value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(p) + offset, 8);
    return value;
}

// A context with the scripted codec registered for all three decoder types.
class AjmTest : public ::testing::Test {
protected:
    // The factory captures the fixture, so each codec made for this context works from the same
    // script_. A test changes codec behaviour by writing to script_, even after the instance
    // exists.
    void SetUp() override {
        u32 context = 0;
        ASSERT_EQ(InitializeContext(0, &context, [this](AjmCodecType, AjmInstanceFlags) {
                      return std::make_unique<ScriptedCodec>(script_);
                  }),
                  0);
        context_ = context;
        for (const AjmCodecType type :
             {AjmCodecType::Mp3Dec, AjmCodecType::At9Dec, AjmCodecType::M4aacDec}) {
            ASSERT_EQ(sceAjmModuleRegister(context_, type, 0), 0);
        }
    }
    // A test that stops early may leave the worker blocked inside a held frame. Clearing hold
    // keeps later frames from blocking, and the 64 permits let go of one that already waits.
    void TearDown() override {
        script_.hold = false;
        script_.go.release(64);
    }

    // The shifted term is zero, so the default flags equal kVersion1. EXPECT is used because
    // ASSERT returns without a value and does not compile in a function that returns one.
    u32 Instance(u64 flags = kVersion1 | (0ULL << 7)) {
        u32 id = 0;
        EXPECT_EQ(sceAjmInstanceCreate(context_, AjmCodecType::Mp3Dec, flags, &id), 0);
        return id;
    }

    // Starts a batch of one run job over `input`, returning the batch id.
    int Run(u32 instance, u64 flags, Bytes& input, Bytes& output,
            Bytes& sideband, u32* batch) {
        // Each call overwrites batch_buffer_, even while an earlier batch is running or queued.
        // The tests therefore depend on a started batch no longer needing its command buffer.
        batch_buffer_.assign(256, 0);
        void* end = sceAjmBatchJobRunBufferRa(batch_buffer_.data(), instance, flags, input.data(),
                                              input.size(), output.data(), output.size(),
                                              sideband.data(), sideband.size(), nullptr);
        // The builder returns the address just past the job, so the difference is the exact batch
        // size and the zero padding up to 256 is not parsed as chunks.
        const auto size = static_cast<u32>(static_cast<std::uint8_t*>(end) - batch_buffer_.data());
        return sceAjmBatchStartBuffer(context_, batch_buffer_.data(), size, 0, nullptr, batch);
    }

    // Touched by both the test thread and the worker that decodes. Tests order their accesses
    // through the entered and go semaphores or through a batch wait.
    CodecScript script_;
    u32 context_ = 0;
    Bytes batch_buffer_;
};

// Checks id numbering and the order in which arguments are validated. The steps depend on each
// other: the expected ids follow from which slots earlier lines took and freed.
TEST_F(AjmTest, ContextsModulesAndInstances) {
    u32 second = 0;
    u32 third = 0;
    ASSERT_EQ(sceAjmInitialize(0, &second), 0);
    ASSERT_EQ(sceAjmInitialize(0, &third), 0);
    // Context ids are handed out consecutively, so this holds as long as nothing creates a context
    // between SetUp and here.
    EXPECT_EQ(second, context_ + 1);
    EXPECT_EQ(third, context_ + 2);
    EXPECT_EQ(sceAjmInitialize(1, &second), ORBIS_AJM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sceAjmInitialize(0, nullptr), ORBIS_AJM_ERROR_INVALID_PARAMETER);

    EXPECT_EQ(sceAjmModuleRegister(context_, AjmCodecType::Mp3Dec, 0),
              ORBIS_AJM_ERROR_CODEC_ALREADY_REGISTERED);
    EXPECT_EQ(sceAjmModuleRegister(context_, static_cast<AjmCodecType>(23), 0),
              ORBIS_AJM_ERROR_INVALID_PARAMETER);
    // Both the context and the last argument are bad here, and the parameter error wins. The next
    // line has a good last argument, and then the unknown context is reported.
    EXPECT_EQ(sceAjmModuleRegister(9999, AjmCodecType::Mp3Dec, 1), ORBIS_AJM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sceAjmModuleRegister(9999, AjmCodecType::Mp3Dec, 0), ORBIS_AJM_ERROR_INVALID_CONTEXT);

    u32 id = 0;
    // The second context has no codec registered, yet the missing revision is reported first. With
    // the revision present, the same call gets as far as the registration check.
    ASSERT_EQ(sceAjmInstanceCreate(second, AjmCodecType::At9Dec, 0, &id),
              ORBIS_AJM_ERROR_WRONG_REVISION_FLAG);
    ASSERT_EQ(sceAjmInstanceCreate(second, AjmCodecType::At9Dec, kVersion1, &id),
              ORBIS_AJM_ERROR_CODEC_NOT_REGISTERED);
    ASSERT_EQ(sceAjmInstanceCreate(context_, static_cast<AjmCodecType>(23), kVersion1, &id),
              ORBIS_AJM_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(sceAjmInstanceCreate(context_, AjmCodecType::At9Dec, kVersion1, &id), 0);
    // The codec type sits above bit 14 and the slot below it: 0x4001 is type 1 in slot 1, 0x0002
    // is type 0 in slot 2, and 0x8001 is type 2 in slot 1. Slots are shared by the codec types.
    EXPECT_EQ(id, 0x4001u);
    EXPECT_EQ(sceAjmInstanceCodecType(id), AjmCodecType::At9Dec);
    ASSERT_EQ(sceAjmInstanceCreate(context_, AjmCodecType::Mp3Dec, kVersion1, &id), 0);
    EXPECT_EQ(id, 0x0002u);
    EXPECT_EQ(sceAjmInstanceDestroy(context_, 0x0002), 0);
    EXPECT_EQ(sceAjmInstanceDestroy(context_, 0x4001), 0);
    // Destroying twice, slot 0 and the unused slot 0x3FFF give the same error. Slot numbers start
    // at 1, so an id of 0 can stand for no instance.
    EXPECT_EQ(sceAjmInstanceDestroy(context_, 0x4001), ORBIS_AJM_ERROR_INVALID_INSTANCE);
    EXPECT_EQ(sceAjmInstanceDestroy(context_, 0), ORBIS_AJM_ERROR_INVALID_INSTANCE);
    EXPECT_EQ(sceAjmInstanceDestroy(context_, 0x3FFF), ORBIS_AJM_ERROR_INVALID_INSTANCE);
    ASSERT_EQ(sceAjmInstanceCreate(context_, AjmCodecType::M4aacDec, kVersion1, &id), 0);
    EXPECT_EQ(id, 0x8001u); // the most recently freed slot comes back first

    // Every slot in use: the next instance is refused.
    for (int i = 1; i < 12286; ++i) {
        ASSERT_EQ(sceAjmInstanceCreate(context_, AjmCodecType::Mp3Dec, kVersion1, &id), 0) << i;
    }
    EXPECT_EQ(sceAjmInstanceCreate(context_, AjmCodecType::Mp3Dec, kVersion1, &id),
              ORBIS_AJM_ERROR_OUT_OF_RESOURCES);
}

// The factory returns a null codec. Registering the module still succeeds, and the lack of a
// decoder shows up when an instance is created.
TEST(AjmContexts, AContextWithoutADecoderForTheTypeRefusesTheInstance) {
    u32 context = 0;
    ASSERT_EQ(InitializeContext(0, &context, [](AjmCodecType, AjmInstanceFlags) { return std::unique_ptr<AjmCodec>(); }),
              0);
    ASSERT_EQ(sceAjmModuleRegister(context, AjmCodecType::Mp3Dec, 0), 0);
    u32 id = 0;
    EXPECT_EQ(sceAjmInstanceCreate(context, AjmCodecType::Mp3Dec, kVersion1, &id),
              ORBIS_AJM_ERROR_CODEC_NOT_SUPPORTED);
}

// Checks chunk layouts byte by byte. A header word has the chunk kind in its low 6 bits and a
// payload from bit 6 up, with the top 6 bits reserved. The second word of a sized chunk holds its
// byte count.
TEST(AjmBuilders, LayoutsSizesAndMasks) {
    std::array<std::uint8_t, 256> buffer;
    buffer.fill(0xFF); // header reserved bits must survive
    std::uint8_t* p = buffer.data();
    int input = 0;
    int output = 0;
    int ret = 0;
    const u64 flags = JobFlags::MultipleFrames | JobFlags::Stream | JobFlags::Format |
                      JobFlags::Reset | JobFlags::Initialize | JobFlags::Resample | 1;

    // The 48 bytes are an 8-byte job header, 16 for the input chunk, 8 for the flags and 16 for
    // the output chunk. The size field at offset 4 leaves out the job header itself, hence 40.
    EXPECT_EQ(BatchJobControlBufferRa(p, 5, flags, &input, 8, &output, 24, nullptr), p + 48);
    // Instance 5 is the payload, 5 << 6, and the chunk kind is 0. The 0xFC000000 part is what
    // remains of the 0xFF fill in the reserved bits.
    EXPECT_EQ(Load32(p, 0), 0xFC000000u | 5u << 6);
    EXPECT_EQ(Load32(p, 4), 40u);
    EXPECT_EQ(Load32(p, 8) & 0x3F, 2u);
    EXPECT_EQ(Load32(p, 12), 8u);
    EXPECT_EQ(Load64(p, 16), reinterpret_cast<u64>(&input));
    // Control jobs keep neither MultipleFrames nor Stream; Format gives payload 0x4000.
    EXPECT_EQ(Load32(p, 24), 0xFC000000u | 0x4000u << 6 | 3u);
    EXPECT_EQ(Load32(p, 28), static_cast<u32>(JobFlags::Reset | JobFlags::Initialize |
                                              JobFlags::Resample | 1));
    EXPECT_EQ(Load32(p, 32) & 0x3F, 18u);
    EXPECT_EQ(Load64(p, 40), reinterpret_cast<u64>(&output));

    // Zeroes the reserved bits, because a later check shifts the flags header right by 6 without
    // masking off the top bits.
    buffer.fill(0);
    // A return address adds a 16-byte chunk of kind 6 directly after the job header, which moves
    // the input chunk from offset 8 to 24.
    EXPECT_EQ(BatchJobControlBufferRa(p, 5, flags, &input, 8, &output, 24, &ret), p + 64);
    EXPECT_EQ(Load32(p, 4), 56u);
    EXPECT_EQ(Load32(p, 8) & 0x3F, 6u);
    EXPECT_EQ(Load64(p, 16), reinterpret_cast<u64>(&ret));

    // A run job has a data output and a sideband output, so it needs one 16-byte chunk more than
    // the control job: 8 + 16 + 8 + 16 + 16 = 64.
    EXPECT_EQ(BatchJobRunBufferRa(p, 5, flags, &input, 4, &output, 4, &output, 8, nullptr), p + 64);
    EXPECT_EQ(Load32(p, 4), 56u);
    // Run jobs drop Reset, Initialize and Resample.
    EXPECT_EQ(Load32(p, 28), static_cast<u32>(JobFlags::MultipleFrames | 1));
    // The flags are split over two words: bits 32 and up go into the header payload, and the low
    // 32 bits follow at offset 28.
    EXPECT_EQ(Load32(p, 24) >> 6, static_cast<u32>((JobFlags::Stream | JobFlags::Format) >> 32));
    EXPECT_EQ(BatchJobRunBufferRa(p, 5, flags, &input, 4, &output, 4, &output, 8, &ret), p + 80);
    EXPECT_EQ(Load32(p, 4), 72u);

    const AjmBuffer inputs[2] = {{nullptr, 1}, {nullptr, 0x1'0000'0002ULL}};
    const AjmBuffer outputs[3] = {};
    // Each split buffer gets its own 16-byte chunk: 8 + 2 * 16 + 8 + 3 * 16 + 16 = 112. The second
    // input chunk starts at offset 24, so its size field is at 28.
    EXPECT_EQ(BatchJobRunSplitBufferRa(p, 5, flags, inputs, 2, outputs, 3, &output, 8, nullptr),
              p + 112);
    EXPECT_EQ(Load32(p, 4), 104u);
    EXPECT_EQ(Load32(p, 28), 2u); // sizes are cut to 32 bits

    const char data[16] = "0123456789abcde";
    const void* address = nullptr;
    // Inline data is padded to a multiple of 8: 13 bytes take 16, plus the 8-byte header gives 24.
    // Exactly 16 bytes need no padding and end at the same place.
    EXPECT_EQ(BatchJobInlineBuffer(p, data, 13, &address), p + 24);
    EXPECT_EQ(Load32(p, 4), 16u);
    EXPECT_EQ(address, p + 8);
    EXPECT_EQ(std::memcmp(p + 8, data, 13), 0);
    EXPECT_EQ(BatchJobInlineBuffer(p, data, 16, &address), p + 24);
}

// Feeds builder output to the parser and checks where the sideband records land. Records are
// packed in a fixed order after the 8-byte result, and a record whose flag is not set takes no
// space.
TEST(AjmParser, SidebandPlacementInputOrderAndInlineData) {
    std::array<std::uint8_t, 256> buffer{};
    std::array<std::uint8_t, 64> sideband;
    sideband.fill(0xAA);
    std::array<std::uint8_t, 100> first;
    std::array<std::uint8_t, 28> second;
    first.fill(1);
    second.fill(2);
    const AjmBuffer inputs[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
    std::array<std::uint8_t, 32> out{};
    const AjmBuffer outputs[1] = {{out.data(), out.size()}};
    const u64 flags = JobFlags::Stream | JobFlags::Format | JobFlags::GaplessDecode |
                      JobFlags::MultipleFrames | JobFlags::GetCodecInfo | 1;
    auto* end = static_cast<std::uint8_t*>(BatchJobRunSplitBufferRa(
        buffer.data(), 7, flags, inputs, 2, outputs, 1, sideband.data(), sideband.size(), nullptr));
    auto batch = AjmBatch::FromBatchBuffer(std::span(buffer.data(), end));
    ASSERT_NE(batch, nullptr);
    ASSERT_EQ(batch->jobs.size(), 1u);
    const AjmJob& job = batch->jobs[0];
    // The parser joins the header payload and the low word again, so the 64-bit flags come back
    // unchanged.
    EXPECT_EQ(job.flags, flags);
    // The two inputs become one contiguous buffer in list order: index 99 is the last byte of the
    // first, and index 100 is the first byte of the second.
    ASSERT_EQ(job.input.buffer.size(), 128u);
    EXPECT_EQ(job.input.buffer[99], 1);
    EXPECT_EQ(job.input.buffer[100], 2);
    const std::uint8_t* base = sideband.data();
    // Offsets add up from the record sizes: result 8, stream 16, format 24, gapless 8 and
    // multi-frame 8, which fills the 64 bytes exactly.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(job.output.p_result), base + 0);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(job.output.p_stream), base + 8);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(job.output.p_format), base + 24);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(job.output.p_gapless_decode), base + 48);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(job.output.p_mframe), base + 56);
    EXPECT_EQ(job.output.p_codec_info, nullptr); // it would start at +64
    // Parsing alone clears the sideband, before any decoding. The 0xAA fill would show a byte that
    // was left out.
    for (std::uint8_t byte : sideband) {
        EXPECT_EQ(byte, 0);
    }

    // Statistics: result, engine, per-codec, memory.
    std::array<std::uint8_t, 64> stats{};
    const u64 stats_flags = StatisticsFlags::Engine | StatisticsFlags::EnginePerCodec |
                            StatisticsFlags::Memory | 1;
    end = static_cast<std::uint8_t*>(BatchJobControlBufferRa(
        buffer.data(), kStatisticsInstance, stats_flags, nullptr, 0, stats.data(), stats.size(), nullptr));
    batch = AjmBatch::FromBatchBuffer(std::span(buffer.data(), end));
    ASSERT_NE(batch, nullptr);
    const AjmJob& s = batch->jobs[0];
    // Result 8, engine 16 and per-codec 16 put the memory record at 40, where its 24 bytes end
    // exactly at 64.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(s.output.p_engine), stats.data() + 8);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(s.output.p_engine_per_codec), stats.data() + 24);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(s.output.p_memory), stats.data() + 40);

    // Inline data followed by a run job reading it.
    const char pcm[5] = "abcd";
    const void* inline_address = nullptr;
    // The inline chunk takes 16 bytes and the run job is written right behind it. The address
    // handed out points into the batch buffer, so that buffer has to stay in place until parsing
    // is done.
    auto* q = static_cast<std::uint8_t*>(BatchJobInlineBuffer(buffer.data(), pcm, 4, &inline_address));
    end = static_cast<std::uint8_t*>(BatchJobRunBufferRa(q, 3, 1, const_cast<void*>(inline_address), 4,
                                                         out.data(), out.size(), nullptr, 0, nullptr));
    batch = AjmBatch::FromBatchBuffer(std::span(buffer.data(), end));
    ASSERT_NE(batch, nullptr);
    // The inline chunk carries data but does not count as a job.
    ASSERT_EQ(batch->jobs.size(), 1u);
    EXPECT_EQ(std::string(batch->jobs[0].input.buffer.begin(), batch->jobs[0].input.buffer.end()), "abcd");
}

TEST(AjmParser, MalformedBatchesAreRefusedWithoutReadingPastTheBuffer) {
    std::array<std::uint8_t, 64> out{};
    // Builds the valid job that each case then damages. Its 64 bytes are a job header at 0, input
    // at 8, flags at 24, output at 32 and sideband at 48. The builder writes through a raw
    // pointer, so a longer job would need a larger assign.
    auto job = [&](std::vector<std::uint8_t>& buffer) {
        buffer.assign(64, 0);
        auto* end = static_cast<std::uint8_t*>(BatchJobRunBufferRa(
            buffer.data(), 1, 1, nullptr, 0, out.data(), out.size(), out.data(), 8, nullptr));
        buffer.resize(end - buffer.data());
    };
    // The mutations are plain function pointers, so their lambdas cannot capture; what a case
    // needs must be reachable through the buffer argument.
    struct Case {
        const char* what;
        void (*mutate)(std::vector<std::uint8_t>&);
    };
    // The edits hit known offsets: byte 0 is the kind of the top-level chunk, 4 its size, 8 the
    // kind of the input chunk and 24 that of the flags chunk. A size of 200 exceeds the 56 bytes
    // after the header, and cutting 8 bytes leaves the sideband chunk without its address.
    const Case cases[] = {
        {"top-level chunk of another kind", [](std::vector<std::uint8_t>& b) { b[0] = 17; }},
        {"job longer than the buffer", [](std::vector<std::uint8_t>& b) { b[4] = 200; }},
        {"job cut inside a chunk", [](std::vector<std::uint8_t>& b) { b.resize(b.size() - 8); b[4] -= 8; }},
        {"unknown chunk in a job", [](std::vector<std::uint8_t>& b) { b[8] = 9; }},
        {"second flags chunk", [](std::vector<std::uint8_t>& b) { b[8] = 4; b[12] = 0; }},
        {"no flags chunk", [](std::vector<std::uint8_t>& b) { b[24] = 6; }},
        {"inline chunk past the end", [](std::vector<std::uint8_t>& b) { b[0] = 7; b[4] = 0xF0; }},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> buffer;
        job(buffer);
        // The undamaged job must parse first; otherwise a refusal below could come from the
        // builder's output and not from the mutation.
        ASSERT_NE(AjmBatch::FromBatchBuffer(buffer), nullptr) << c.what;
        c.mutate(buffer);
        // The batch lives in a heap block of exactly its size, so a read past it is caught by
        // the address sanitizer build.
        std::vector<std::uint8_t> exact(buffer);
        EXPECT_EQ(AjmBatch::FromBatchBuffer(exact), nullptr) << c.what;
    }
}

// Follows batch ids through waiting, polling, cancelling and a second waiter. A finished wait
// gives the id up, while IN_PROGRESS and BUSY leave the batch there to be waited on again.
TEST_F(AjmTest, BatchesWaitsAndCancels) {
    u32 batch = 0;
    std::uint8_t empty[16] = {};
    EXPECT_EQ(sceAjmBatchStartBuffer(context_, empty, 12, 0, nullptr, &batch),
              ORBIS_AJM_ERROR_MALFORMED_BATCH);
    // A batch of size 0 is valid and has finished by the time start returns, so a wait with a
    // timeout of 0 already succeeds. That wait uses the id up, and repeating it fails.
    ASSERT_EQ(sceAjmBatchStartBuffer(context_, empty, 0, 0, nullptr, &batch), 0);
    EXPECT_EQ(sceAjmBatchWait(context_, batch, 0, nullptr), 0);
    EXPECT_EQ(sceAjmBatchWait(context_, batch, 0, nullptr), ORBIS_AJM_ERROR_INVALID_BATCH);
    // Valid batch ids run from 1 to 1023, so 0 and 1024 fall just outside on either side.
    EXPECT_EQ(sceAjmBatchWait(context_, 0, 0, nullptr), ORBIS_AJM_ERROR_INVALID_BATCH);
    EXPECT_EQ(sceAjmBatchWait(context_, 1024, 0, nullptr), ORBIS_AJM_ERROR_INVALID_BATCH);
    EXPECT_EQ(sceAjmBatchWait(9999, 1, 0, nullptr), ORBIS_AJM_ERROR_INVALID_CONTEXT);

    // A cancelled batch without jobs answers CANCELLED.
    ASSERT_EQ(sceAjmBatchStartBuffer(context_, empty, 0, 0, nullptr, &batch), 0);
    EXPECT_EQ(sceAjmBatchCancel(context_, batch), 0);
    EXPECT_EQ(sceAjmBatchWait(context_, batch, ORBIS_AJM_WAIT_INFINITE, nullptr),
              ORBIS_AJM_ERROR_CANCELLED);

    // The first batch holds the worker inside its frame; the second waits in the queue.
    const u32 instance = Instance();
    Bytes input(8, 1);
    Bytes output(4096);
    Bytes sideband(8);
    // Must be set before the batch starts, or the worker could run through the frame without
    // stopping.
    script_.hold = true;
    u32 running = 0;
    ASSERT_EQ(Run(instance, 1, input, output, sideband, &running), 0);
    // Waits until the worker is inside the frame. Without this the first batch might still be
    // queued, and the cancel below would take effect on it.
    script_.entered.acquire();
    Bytes input2(8, 2);
    Bytes output2(4096);
    Bytes sideband2(8);
    u32 queued = 0;
    ASSERT_EQ(Run(instance, 1, input2, output2, sideband2, &queued), 0);
    EXPECT_EQ(sceAjmBatchWait(context_, queued, 0, nullptr), ORBIS_AJM_ERROR_IN_PROGRESS);
    EXPECT_EQ(sceAjmBatchWait(context_, running, 0, nullptr), ORBIS_AJM_ERROR_IN_PROGRESS);
    // Cancelling the running batch changes nothing; the queued one is cancelled.
    EXPECT_EQ(sceAjmBatchCancel(context_, running), 0);
    EXPECT_EQ(sceAjmBatchCancel(context_, queued), 0);
    EXPECT_EQ(sceAjmBatchCancel(context_, 1023), ORBIS_AJM_ERROR_INVALID_BATCH);

    // A second waiter on a batch somebody waits on is told it is busy.
    // (The waiter may itself meet one of the probes below and is then told it is busy too.)
    std::thread waiter([&] {
        int result = ORBIS_AJM_ERROR_BUSY;
        while (result == ORBIS_AJM_ERROR_BUSY) {
            result = sceAjmBatchWait(context_, running, ORBIS_AJM_WAIT_INFINITE, nullptr);
        }
        EXPECT_EQ(result, 0);
    });
    int busy = 0;
    // Polls until the waiter has taken hold of the batch. Before that each poll gets IN_PROGRESS,
    // and since the frame is still held, no poll can complete the batch and take the result from
    // the waiter.
    for (int i = 0; i < 100000 && busy == 0; ++i) {
        busy = sceAjmBatchWait(context_, running, 0, nullptr) == ORBIS_AJM_ERROR_BUSY;
        std::this_thread::yield();
    }
    EXPECT_TRUE(busy);
    // Clears hold before releasing, so that a single permit is enough: it frees the blocked frame,
    // and later frames do not stop.
    script_.hold = false;
    script_.go.release();
    waiter.join();
    EXPECT_EQ(sceAjmBatchWait(context_, queued, ORBIS_AJM_WAIT_INFINITE, nullptr),
              ORBIS_AJM_ERROR_CANCELLED);
    EXPECT_EQ(script_.frames, 1); // the cancelled batch never ran
    // The scripted sample is the input byte times 1000. Input 1 gives 1000, whose low byte is 232.
    EXPECT_EQ(output[0], 1000 & 0xFF);
    EXPECT_EQ(output2[0], 0);
}

// Buffers a batch names that are not the game's memory: the start is refused with
// INVALID_ADDRESS before anything of the batch touches memory (the good job before the bad one
// keeps its sideband bytes), and the context then runs good work as before.
TEST_F(AjmTest, BuffersOutsideGuestMemoryRefuseTheWholeBatch) {
    const u32 instance = Instance();
    std::vector<std::uint8_t> host(64, 1); // host heap, not announced as guest memory
    std::uint8_t* const unmapped = GuestArena::Unmapped();
    // Starts 8 bytes before the end of the guest region, so a 16-byte input begins inside it and
    // ends 8 bytes outside.
    std::uint8_t* const straddling = GuestArena::TheRegion().base + GuestArena::kSize - 8;
    // One bad job per case. A non-null sideband_input selects a control job, and the input and
    // output fields are then not used.
    struct Case {
        const char* what;
        std::uint8_t* input;
        std::size_t input_size;
        std::uint8_t* output;
        std::uint8_t* sideband_output;
        std::uint8_t* sideband_input;
    };
    Bytes input(8, 4);
    Bytes output(4096);
    Bytes side(8);
    Bytes side_in(8);
    const Case cases[] = {
        {"null input with a size", nullptr, 16, output.data(), side.data(), nullptr},
        {"unmapped input", unmapped, 8, output.data(), side.data(), nullptr},
        {"host heap input", host.data(), 8, output.data(), side.data(), nullptr},
        {"input running off guest memory", straddling, 16, output.data(), side.data(), nullptr},
        {"non-canonical input", reinterpret_cast<std::uint8_t*>(0x8000'0000'0000'0000ull), 8,
         output.data(), side.data(), nullptr},
        {"unmapped output", input.data(), 8, unmapped, side.data(), nullptr},
        {"host heap output", input.data(), 8, host.data(), side.data(), nullptr},
        {"unmapped output sideband", input.data(), 8, output.data(), unmapped, nullptr},
        {"unmapped input sideband", nullptr, 0, nullptr, side.data(), unmapped},
    };
    for (const Case& c : cases) {
        // Parsing a job clears its sideband, so a surviving 0xAA shows that the addresses of the
        // whole batch were checked before the first job was touched.
        Bytes first_side(8, 0xAA);
        Bytes first_out(4096);
        batch_buffer_.assign(256, 0);
        auto* p = static_cast<std::uint8_t*>(BatchJobRunBufferRa(
            batch_buffer_.data(), instance, 1, input.data(), input.size(), first_out.data(),
            first_out.size(), first_side.data(), first_side.size(), nullptr));
        if (c.sideband_input != nullptr) {
            p = static_cast<std::uint8_t*>(BatchJobControlBufferRa(
                p, instance, JobFlags::GaplessDecode | 1, c.sideband_input, 8, c.sideband_output, 8,
                nullptr));
        } else {
            p = static_cast<std::uint8_t*>(BatchJobRunBufferRa(p, instance, 1, c.input, c.input_size,
                                                               c.output, 4096, c.sideband_output, 8,
                                                               nullptr));
        }
        u32 batch = 0;
        EXPECT_EQ(sceAjmBatchStartBuffer(context_, batch_buffer_.data(),
                                         static_cast<u32>(p - batch_buffer_.data()), 0, nullptr, &batch),
                  ORBIS_AJM_ERROR_INVALID_ADDRESS)
            << c.what;
        EXPECT_EQ(first_side[0], 0xAA) << c.what;
    }
    // The good first job of each batch was not decoded either.
    EXPECT_EQ(script_.frames, 0);

    // The batch buffer itself and the batch id record are checked too.
    u32 batch = 0;
    EXPECT_EQ(sceAjmBatchStartBuffer(context_, unmapped, 64, 0, nullptr, &batch),
              ORBIS_AJM_ERROR_INVALID_ADDRESS);
    std::uint8_t empty[8] = {};
    // The batch itself is empty and valid here; the place to store the id is what gets refused.
    EXPECT_EQ(sceAjmBatchStartBuffer(context_, empty, 0, 0, nullptr, reinterpret_cast<u32*>(unmapped)),
              ORBIS_AJM_ERROR_INVALID_ADDRESS);

    // A null output with a size is a chunk the rules skip, not a fault.
    Bytes sideband(8, 0xAA);
    batch_buffer_.assign(256, 0);
    auto* end = static_cast<std::uint8_t*>(BatchJobRunBufferRa(batch_buffer_.data(), instance, 1,
                                                               input.data(), input.size(), nullptr,
                                                               4096, sideband.data(), 8, nullptr));
    ASSERT_EQ(sceAjmBatchStartBuffer(context_, batch_buffer_.data(),
                                     static_cast<u32>(end - batch_buffer_.data()), 0, nullptr, &batch),
              0);
    ASSERT_EQ(sceAjmBatchWait(context_, batch, ORBIS_AJM_WAIT_INFINITE, nullptr), 0);
    // With the output chunk skipped, the job has no room for a frame. A null input with a size, in
    // contrast, was refused above.
    EXPECT_EQ(Load32(sideband.data(), 0), static_cast<u32>(ORBIS_AJM_RESULT_NOT_ENOUGH_ROOM));

    // Good work after all of it.
    Bytes out(4096);
    ASSERT_EQ(Run(instance, 1, input, out, sideband, &batch), 0);
    ASSERT_EQ(sceAjmBatchWait(context_, batch, ORBIS_AJM_WAIT_INFINITE, nullptr), 0);
    EXPECT_EQ(Load32(sideband.data(), 0), 0u);
    // The input bytes are 4, so the sample is 4000, and its low byte is 160.
    EXPECT_EQ(out[0], 4000 & 0xFF);
    // One frame in total: the job without output stopped before decoding.
    EXPECT_EQ(script_.frames, 1);
}

// The codec's info record is cut at the end of the sideband buffer.
TEST_F(AjmTest, CodecInfoStopsAtTheEndOfTheSideband) {
    const u32 instance = Instance();
    Bytes input(8, 1);
    Bytes out(4096);
    // The job is told of 10 bytes, so the last two act as guards: they must keep 0xEE if the copy
    // respects the size it was given.
    Bytes sideband(12, 0xEE); // the job's sideband: result record, then two bytes of the codec's four
    batch_buffer_.assign(256, 0);
    auto* end = static_cast<std::uint8_t*>(BatchJobRunBufferRa(
        batch_buffer_.data(), instance, JobFlags::GetCodecInfo | 1, input.data(), input.size(),
        out.data(), out.size(), sideband.data(), 8 + 2, nullptr));
    u32 batch = 0;
    ASSERT_EQ(sceAjmBatchStartBuffer(context_, batch_buffer_.data(),
                                     static_cast<u32>(end - batch_buffer_.data()), 0, nullptr, &batch),
              0);
    ASSERT_EQ(sceAjmBatchWait(context_, batch, ORBIS_AJM_WAIT_INFINITE, nullptr), 0);
    EXPECT_EQ(sideband[8], 'I');
    EXPECT_EQ(sideband[9], 'N');
    EXPECT_EQ(sideband[10], 0xEE);
    EXPECT_EQ(sideband[11], 0xEE);
}

TEST_F(AjmTest, BatchIdsRunOutAndBatchesFinishInStartOrder) {
    const u32 instance = Instance();
    Bytes input(8, 3);
    std::vector<Bytes> outputs(8, Bytes(4096));
    Bytes sideband(8);
    std::vector<u32> ids;
    std::vector<Bytes> buffers;
    // Takes all 1023 ids. These empty batches are already finished, but an id stays in use until
    // somebody waits on it, so the next start is refused.
    for (int i = 0; i < 1023; ++i) {
        u32 id = 0;
        std::uint8_t none[8] = {};
        ASSERT_EQ(sceAjmBatchStartBuffer(context_, none, 0, 0, nullptr, &id), 0) << i;
        ids.push_back(id);
    }
    u32 id = 0;
    std::uint8_t none[8] = {};
    EXPECT_EQ(sceAjmBatchStartBuffer(context_, none, 0, 0, nullptr, &id), ORBIS_AJM_ERROR_OUT_OF_MEMORY);
    // Gives the ids back; without these waits the eight batches below could not start.
    for (const u32 taken : ids) {
        ASSERT_EQ(sceAjmBatchWait(context_, taken, ORBIS_AJM_WAIT_INFINITE, nullptr), 0);
    }
    // Eight batches, each writing a stream record; they finish in the order they started.
    std::vector<Bytes> sidebands(8, Bytes(24));
    std::vector<u32> started;
    for (int i = 0; i < 8; ++i) {
        // This input is destroyed at the end of each pass while its batch may still be queued.
        // That works because starting a batch gathers the input into the job's own buffer. Outputs
        // and sidebands are written later and must outlive the wait.
        Bytes in(8, static_cast<std::uint8_t>(i));
        u32 b = 0;
        ASSERT_EQ(Run(instance, 1 | JobFlags::Stream, in, outputs[i], sidebands[i], &b), 0);
        started.push_back(b);
    }
    // Waits in reverse to show that the order of waiting does not affect the order of decoding,
    // and that finished results are kept until asked for.
    for (int i = 7; i >= 0; --i) {
        ASSERT_EQ(sceAjmBatchWait(context_, started[i], ORBIS_AJM_WAIT_INFINITE, nullptr), 0);
    }
    for (int i = 0; i < 8; ++i) {
        std::uint64_t total = 0;
        // Offset 16 is the 8-byte result plus 8 bytes into the stream record. The count belongs to
        // the instance, so batch 0 must show 1024 and batch 7 must show 8192; any other order
        // would mix these up.
        std::memcpy(&total, sidebands[i].data() + 16, 8);
        EXPECT_EQ(total, 1024u * (i + 1)) << i; // samples decoded so far, batch after batch
    }
}

// Runs one job on a fresh instance through a whole batch and returns its sideband bytes.
struct JobRun {
    Bytes sideband = Bytes(64);
    Bytes output;
    // The result record is at the front of the sideband whatever the flags, so this works for any
    // job.
    AjmSidebandResult Result() const {
        AjmSidebandResult r;
        std::memcpy(&r, sideband.data(), 8);
        return r;
    }
};

// Keeps one instance for the length of a test, so decoded totals, gapless settings and resets
// carry over from one Job call to the next.
class AjmInstanceTest : public AjmTest {
protected:
    // Builds, starts and waits for one job, so the local buffers outlive its execution. A control
    // job is chosen when there is sideband input or a Reset or Initialize flag; input_bytes is
    // then ignored and output_bytes merely sizes a buffer the job does not see.
    JobRun Job(u64 flags, std::size_t input_bytes, std::size_t output_bytes,
               const Bytes& sideband_input = {}) {
        JobRun run;
        run.output.assign(output_bytes, 0);
        Bytes input(input_bytes, 5);
        Bytes side_in(sideband_input);
        buffer_.assign(256, 0);
        auto* p = buffer_.data();
        // Sideband input and control requests travel in a control job, data in a run job.
        if (!side_in.empty() || (flags & (JobFlags::Reset | JobFlags::Initialize))) {
            p = static_cast<std::uint8_t*>(BatchJobControlBufferRa(
                p, instance_, flags, side_in.empty() ? nullptr : side_in.data(), side_in.size(),
                run.sideband.data(), run.sideband.size(), nullptr));
        } else {
            p = static_cast<std::uint8_t*>(BatchJobRunBufferRa(
                p, instance_, flags, input.data(), input.size(), run.output.data(),
                run.output.size(), run.sideband.data(), run.sideband.size(), nullptr));
        }
        u32 batch = 0;
        EXPECT_EQ(sceAjmBatchStartBuffer(context_, buffer_.data(),
                                         static_cast<u32>(p - buffer_.data()), 0, nullptr, &batch),
                  0);
        EXPECT_EQ(sceAjmBatchWait(context_, batch, ORBIS_AJM_WAIT_INFINITE, nullptr), 0);
        return run;
    }
    // Packs the 8-byte gapless record: a 32-bit total, a 16-bit skip and a zero in the remaining
    // 16 bits.
    static Bytes Gapless(u32 total, u16 skip) {
        Bytes bytes(8);
        const AjmSidebandGaplessDecode g{total, skip, 0};
        std::memcpy(bytes.data(), &g, 8);
        return bytes;
    }
    // Valid just for jobs that set JobFlags::Stream. The stream record then follows the result
    // directly at offset 8; without the flag those bytes belong to another record or stay zero.
    static AjmSidebandStream Stream(const JobRun& run) {
        AjmSidebandStream s;
        std::memcpy(&s, run.sideband.data() + 8, 16);
        return s;
    }
    void SetUp() override {
        // The base set-up has to run first, since creating an instance needs its context and
        // registered codec.
        AjmTest::SetUp();
        instance_ = Instance(kVersion1);
    }
    u32 instance_ = 0;
    Bytes buffer_;
};

TEST_F(AjmInstanceTest, ResetOnlyJob) {
    // Decodes one frame so the instance has a non-zero sample count for the reset to clear.
    Job(JobFlags::Stream | 1, 8, 8192);
    const JobRun reset = Job(JobFlags::Reset | 1, 0, 0);
    EXPECT_EQ(script_.resets, 1);
    EXPECT_EQ(reset.Result().result, 0);
    // An empty input is not an error, unlike an incomplete frame. The job decodes nothing, which
    // makes it a way to read the count after the reset.
    const JobRun run = Job(JobFlags::Stream | 1, 0, 8192);
    EXPECT_EQ(run.Result().result, 0);
    EXPECT_EQ(Stream(run).input_consumed, 0);
    EXPECT_EQ(Stream(run).output_written, 0);
    EXPECT_EQ(Stream(run).total_decoded_samples, 0u);
}

TEST_F(AjmInstanceTest, RoomAndMultipleFrames) {
    // 100 bytes of room for a 4096-byte frame: nothing consumed.
    JobRun run = Job(JobFlags::Stream | 1, 8, 100);
    EXPECT_EQ(run.Result().result, ORBIS_AJM_RESULT_NOT_ENOUGH_ROOM);
    EXPECT_EQ(Stream(run).input_consumed, 0);
    // Three frames of input, room for two.
    run = Job(JobFlags::Stream | JobFlags::MultipleFrames | 1, 24, 8192);
    EXPECT_EQ(run.Result().result, ORBIS_AJM_RESULT_NOT_ENOUGH_ROOM);
    EXPECT_EQ(Stream(run).input_consumed, 16);
    EXPECT_EQ(Stream(run).output_written, 8192);
    AjmSidebandMFrame frames;
    // The multi-frame record comes after the result and stream records, 8 + 16 = 24.
    std::memcpy(&frames, run.sideband.data() + 24, 8);
    EXPECT_EQ(frames.num_frames, 2u);
    // Too little input for a frame.
    run = Job(1, 4, 8192);
    EXPECT_EQ(run.Result().result, ORBIS_AJM_RESULT_PARTIAL_INPUT);
    // A codec error ends the job with its code.
    script_.fail_next = true;
    // The 65536 bytes of output are ample for three frames, so lack of room cannot be the reason
    // the job ends.
    run = Job(JobFlags::MultipleFrames | 1, 24, 1 << 16);
    EXPECT_EQ(run.Result().result, ORBIS_AJM_RESULT_CODEC_ERROR | ORBIS_AJM_RESULT_FATAL);
    EXPECT_EQ(run.Result().internal_result, -7);
}

TEST_F(AjmInstanceTest, GaplessParameters) {
    // Total 1000: the first frame gives 1000 samples.
    JobRun run = Job(JobFlags::GaplessDecode | 1, 0, 0, Gapless(1000, 0));
    EXPECT_EQ(run.Result().result, 0);
    run = Job(JobFlags::Stream | 1, 8, 8192);
    // A frame has 1024 samples of 4 bytes. The total of 1000 cuts off the last 24, which leaves
    // 4000 bytes.
    EXPECT_EQ(Stream(run).output_written, 4000);
    // Lowering the total below what was output is refused; the total stays reached.
    run = Job(JobFlags::GaplessDecode | 1, 0, 0, Gapless(500, 0));
    EXPECT_EQ(run.Result().result, ORBIS_AJM_RESULT_INVALID_PARAMETER);
    run = Job(JobFlags::Stream | 1, 8, 8192);
    EXPECT_EQ(Stream(run).output_written, 0);
    // Raising it leaves the difference to output; a skip-only record changes only the skip.
    run = Job(JobFlags::GaplessDecode | 1, 0, 0, Gapless(2000, 0));
    EXPECT_EQ(run.Result().result, 0);
    run = Job(JobFlags::GaplessDecode | 1, 0, 0, Gapless(0, 24));
    AjmSidebandGaplessDecode g;
    std::memcpy(&g, run.sideband.data() + 8, 8);
    // The record reports what is left, not what was set: 2000 minus the 1000 already output. A
    // total of 0 in the request left that value alone.
    EXPECT_EQ(g.total_samples, 1000u);
    EXPECT_EQ(g.skip_samples, 24);
    run = Job(JobFlags::Stream | 1, 8, 8192);
    // The skip takes 24 of the 1024 samples, and the remaining 1000 are exactly what the total
    // still allows.
    EXPECT_EQ(Stream(run).output_written, 1000 * 4);
    EXPECT_EQ(Stream(run).total_decoded_samples, 2000u);
    // The total is reached: the room check is skipped and the frame gives nothing.
    run = Job(JobFlags::Stream | 1, 8, 0);
    EXPECT_EQ(run.Result().result, 0);
    EXPECT_EQ(Stream(run).output_written, 0);
}

TEST_F(AjmInstanceTest, GaplessLoopRestartsTheCount) {
    u32 looping = 0;
    // Bit 10 of the instance flags turns looping on. The new instance then replaces instance_, so
    // that Job uses it.
    ASSERT_EQ(sceAjmInstanceCreate(context_, AjmCodecType::Mp3Dec, kVersion1 | 1 << 10, &looping), 0);
    instance_ = looping;
    Job(JobFlags::GaplessDecode | 1, 0, 0, Gapless(1500, 0));
    JobRun run = Job(JobFlags::Stream | JobFlags::MultipleFrames | 1, 24, 3 * 4096);
    // 1024 + 476 samples reach the total, then the count starts again with the third frame.
    EXPECT_EQ(Stream(run).total_decoded_samples, 1024u);
    // The other 548 samples of the second frame are dropped and not carried into the next round.
    // That gives 2524 samples, or 10096 bytes, which fits the 12288 bytes of room.
    EXPECT_EQ(Stream(run).output_written, (1024 + 476 + 1024) * 4);
}

TEST_F(AjmInstanceTest, StatisticsJob) {
    Bytes params(16);
    // Asks for two intervals although three are filled in, so the third usage value below must be
    // 0.
    const AjmSidebandStatisticsEngineParameters p{2, {1, 1, 1}};
    std::memcpy(params.data(), &p, 16);
    // The 0xEE fill makes sure that the zeros expected below were really written by the job.
    Bytes out(64, 0xEE);
    buffer_.assign(64, 0);
    auto* end = static_cast<std::uint8_t*>(BatchJobControlBufferRa(
        buffer_.data(), kStatisticsInstance,
        StatisticsFlags::Engine | StatisticsFlags::EnginePerCodec | StatisticsFlags::Memory | 1,
        params.data(), params.size(), out.data(), out.size(), nullptr));
    u32 batch = 0;
    ASSERT_EQ(sceAjmBatchStartBuffer(context_, buffer_.data(), static_cast<u32>(end - buffer_.data()),
                                     0, nullptr, &batch), 0);
    ASSERT_EQ(sceAjmBatchWait(context_, batch, ORBIS_AJM_WAIT_INFINITE, nullptr), 0);
    AjmSidebandStatisticsEngine engine;
    // Reads the records at the offsets the parser test establishes: engine at 8, per-codec at 24
    // and memory at 40.
    std::memcpy(&engine, out.data() + 8, 16);
    EXPECT_EQ(engine.usage_batch, 0.05f);
    EXPECT_EQ(engine.usage_interval[0], 0.01f);
    EXPECT_EQ(engine.usage_interval[1], 0.01f);
    EXPECT_EQ(engine.usage_interval[2], 0.0f);
    EXPECT_EQ(out[24], 1);
    EXPECT_EQ(out[25], 1);
    AjmSidebandStatisticsMemory memory;
    std::memcpy(&memory, out.data() + 40, 24);
    EXPECT_EQ(memory.batch_size, 0x4200u);
    EXPECT_EQ(memory.small_size, 0x400u);
    EXPECT_EQ(Load32(out.data(), 0), 0u);
}

TEST(AjmFormats, ChannelMasksAndSampleSizes) {
    // The six-channel mask 0x60F has six bits set and the mono mask has one. A count without a
    // mask, such as 3, gives 0.
    EXPECT_EQ(GetChannelMask(6), 0x60Fu);
    EXPECT_EQ(GetChannelMask(1), 0x4u);
    EXPECT_EQ(GetChannelMask(3), 0u);
    EXPECT_EQ(GetPCMSize(AjmFormatEncoding::Float), 4u);
    EXPECT_EQ(GetPCMSize(AjmFormatEncoding::S16), 2u);
}

} // namespace
} // namespace Libraries::Ajm::Test
