// The ATRAC9 decoder's container logic (configuration, RIFF header, superframes, gapless trim,
// output encodings) over a scripted kit, and the FFmpeg kit's handling of configuration data.
// No ATRAC9 encoder exists here, so real streams are not decoded.
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/ajm/ajm.h"
#include "core/libraries/ajm/ajm_at9.h"
#include "core/libraries/ajm/ajm_error.h"
#include "../guest_arena.h"

namespace Libraries::Ajm::Test {
namespace {

// Every frame of a scripted stream starts with two bytes: the bytes the frame takes (0 makes the
// kit fail) and an id; sample i of channel c decodes to id × 1000 + c × 500 + i, or to `value`
// when the script sets one.
struct KitScript {
    // The decoder copies this through GetCodecInfo: 2 channels, 48000 Hz, a superframe of 256
    // bytes holding 4 frames, and 256 samples per channel in a frame. The expected numbers in the
    // tests below follow from it, so changing a field here changes them too.
    Atrac9CodecInfo info{2, 2, 48000, 256, 4, 256, 0, {}};
    // Goes up once for each ScriptedHandle built and is never lowered, so a test can tell a fresh
    // handle from a reused one by comparing two readings.
    int handles = 0;
    std::vector<std::uint32_t> configs; // the first byte of each InitDecoder's configuration
    bool forced = false;
    float value = 0.0f;
};

// Keeps a reference to the test's script and reads it on each call, so changes a test makes
// between two frames take effect at once. The script has to outlive the handle.
class ScriptedHandle final : public Atrac9Handle {
public:
    explicit ScriptedHandle(KitScript& script) : m_script(script) { ++m_script.handles; }
    std::int32_t InitDecoder(const std::uint8_t* config) override {
        m_script.configs.push_back(config[0]);
        return ERR_SUCCESS;
    }
    void GetCodecInfo(Atrac9CodecInfo* info) const override { *info = m_script.info; }
    std::int32_t DecodeFrame(const std::uint8_t* input, std::int32_t size, std::span<float> planar,
                             std::int32_t* used) override {
        // Returns before `*used` is written, so on failure the caller gets only the error code.
        if (size < 2 || input[0] == 0) {
            return ERR_UNPACK_REUSE_BAND_PARAMS_INVALID;
        }
        *used = input[0];
        const std::size_t n = static_cast<std::size_t>(m_script.info.frameSamples);
        for (std::size_t i = 0; i < planar.size(); ++i) {
            // `planar` holds one channel after the other, so i / n is the channel and i % n the
            // sample within it. With n = 256 and id 3, index 256 gives 3000 + 500 + 0 = 3500. Ids
            // up to 32 stay within 16 bits (at most 32755); larger ones would saturate in S16
            // output.
            planar[i] = m_script.forced ? m_script.value
                                        : static_cast<float>(input[1] * 1000 + (i / n) * 500 + i % n);
        }
        return ERR_SUCCESS;
    }

private:
    KitScript& m_script;
};

// Lays frames back to back, each with its size and id in front, and numbers them upwards from
// first_id. The sizes must be nonzero, add up to no more than `total` and leave each frame room
// for its two bytes; none of this is checked. {60, 60, 60, 60} puts frames at 0, 60, 120 and 180
// and leaves 16 bytes of filler.
std::vector<std::uint8_t> Superframe(std::vector<std::uint8_t> sizes, std::uint8_t first_id,
                                     std::size_t total = 256) {
    // The filler is not zero, so a decoder that took the tail for a frame would get a size and id
    // of 238 and produce plainly wrong samples instead of a kit error.
    std::vector<std::uint8_t> bytes(total, 0xEE);
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        bytes[at] = sizes[i];
        bytes[at + 1] = static_cast<std::uint8_t>(first_id + i);
        at += sizes[i];
    }
    return bytes;
}

// Appends the value low byte first, as RIFF stores numbers: 70000 (0x11170) becomes 70 11 01 00.
void Put32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}
void PutTag(std::vector<std::uint8_t>& bytes, const char* tag) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(tag[i]));
    }
}

// The sub-format identifier that RiffHeader writes into the "fmt " chunk. The decoder compares it,
// as the "foreign sub-format" case shows by changing a single bit.
constexpr std::uint8_t kGuid[16] = {0xD2, 0x42, 0xE1, 0x47, 0xBA, 0x36, 0x8D, 0x4D,
                                    0x88, 0xFC, 0x61, 0x65, 0x4F, 0x8C, 0x83, 0x6C};

// A RIFF/WAVE header with an odd-length chunk before "fmt ", then "fact" and "data".
std::vector<std::uint8_t> RiffHeader(std::uint32_t total_samples, std::uint32_t delay,
                                     bool good_guid = true) {
    std::vector<std::uint8_t> h;
    PutTag(h, "RIFF");
    // The RIFF and "data" sizes are left at 0, so the tests that read this header also require the
    // decoder not to depend on them.
    Put32(h, 0);
    PutTag(h, "WAVE");
    PutTag(h, "junk");
    // Three bytes with no padding after them: "fmt " starts at offset 12 + 8 + 3 = 23. A parser
    // that rounded chunk lengths up to an even number would look at 24 and miss the tag.
    Put32(h, 3);
    h.insert(h.end(), {1, 2, 3});
    PutTag(h, "fmt ");
    Put32(h, 52);
    std::vector<std::uint8_t> fmt(52, 0);
    // Bytes 0 and 1 form the format tag 0xFFFE, WAVE_FORMAT_EXTENSIBLE, which is what gives the
    // chunk a sub-format field at offset 24.
    fmt[0] = 0xFE;
    fmt[1] = 0xFF;
    std::memcpy(fmt.data() + 24, kGuid, 16);
    if (!good_guid) {
        // Byte 30 lies inside the identifier copied to bytes 24 to 39, so the header stays well
        // formed in every other respect.
        fmt[30] ^= 1;
    }
    // The codec's configuration data starts at offset 44 of the chunk. Its first byte, 0xFE, is
    // the one the tests look for in script_.configs.
    fmt[44] = 0xFE;
    fmt[45] = 0x42;
    h.insert(h.end(), fmt.begin(), fmt.end());
    PutTag(h, "fact");
    Put32(h, 12);
    // The first word of "fact" becomes the gapless total and the second the number of samples to
    // skip at the start.
    Put32(h, total_samples);
    Put32(h, delay);
    Put32(h, 0);
    PutTag(h, "data");
    Put32(h, 0);
    return h;
}

// Holds what a decoder works on: the kit script, the gapless state and the last output. The
// decoders are locals of each test, so they are gone before the script their handles refer to.
class At9 : public ::testing::Test {
protected:
    AjmAt9Decoder MakeDecoder(AjmFormatEncoding format = AjmFormatEncoding::S16, std::uint32_t flags = 0) {
        // The decoder gets a factory instead of a handle because it may need several: Reset, for
        // one, asks for a new one.
        return AjmAt9Decoder(format, flags, [this] { return std::make_unique<ScriptedHandle>(script_); });
    }
    static void Init(AjmAt9Decoder& decoder) {
        const AjmDecAt9InitializeParameters params{{0xFE, 1, 2, 3}, 0};
        decoder.Initialize(&params, sizeof(params));
    }
    // One frame into a fresh output of `bytes` bytes.
    DecoderResult Run(AjmAt9Decoder& decoder, std::span<const std::uint8_t>& input, std::size_t bytes = 4096) {
        // Replaces the previous output, so a test has to look at S16() or out_ before its next
        // Run.
        out_.assign(bytes, 0);
        std::span<std::uint8_t> chunk(out_);
        // The output buffer works on `chunk` in place and moves it past what was written. What
        // remains of it afterwards is the unused space, from which written_ is worked out.
        SparseOutputBuffer output(std::span(&chunk, 1));
        const DecoderResult result = decoder.ProcessData(input, output, gapless_);
        written_ = bytes - chunk.size();
        return result;
    }
    std::vector<std::int16_t> S16() const {
        std::vector<std::int16_t> pcm(written_ / 2);
        std::memcpy(pcm.data(), out_.data(), written_);
        return pcm;
    }
    // Reads the size from the sideband information. It is the number of bytes left in the current
    // superframe, not the size of one frame.
    static std::uint32_t NextFrameSize(const AjmAt9Decoder& decoder) {
        AjmSidebandDecAt9CodecInfo info{};
        decoder.GetInfo(&info);
        return info.next_frame_size;
    }

    KitScript script_;
    // Run passes this by reference and does not clear it, so trimming carries on from one call to
    // the next. With the zero totals it starts with, no end is trimmed and whole frames come out.
    AjmInstanceGapless gapless_{};
    std::vector<std::uint8_t> out_;
    std::size_t written_ = 0;
};

TEST_F(At9, StepsThroughSuperframesAndSkipsTheirTail) {
    AjmAt9Decoder decoder = MakeDecoder();
    // Without a configuration the superframe size is not known yet, so no minimum can be given.
    EXPECT_EQ(decoder.GetMinimumInputSize(), 0u);
    Init(decoder);
    EXPECT_EQ(decoder.GetMinimumInputSize(), 256u);
    EXPECT_EQ(NextFrameSize(decoder), 256u);

    std::vector<std::uint8_t> stream = Superframe({60, 60, 60, 60}, 1);
    // Two frames are enough here although the script promises four, since only the first one is
    // decoded.
    const std::vector<std::uint8_t> second = Superframe({100, 100}, 5);
    stream.insert(stream.end(), second.begin(), second.end());
    std::span<const std::uint8_t> input(stream);
    for (int frame = 0; frame < 4; ++frame) {
        const DecoderResult r = Run(decoder, input);
        ASSERT_EQ(r.result, 0);
        EXPECT_EQ(r.frames_decoded, 1u);
        EXPECT_EQ(r.samples_written, 256u);
        const std::vector<std::int16_t> pcm = S16();
        ASSERT_EQ(pcm.size(), 512u);
        // Interleaved: left, right of sample 0, then of sample 1.
        const int id = 1 + frame;
        EXPECT_EQ(pcm[0], id * 1000);
        EXPECT_EQ(pcm[1], id * 1000 + 500);
        // Index 511 is the right channel of the last sample, 255; for frame 1 it holds 1000 + 500
        // + 255 = 1755.
        EXPECT_EQ(pcm[2 * 255 + 1], id * 1000 + 500 + 255);
        if (frame == 0) {
            // 256 - 60: the first frame is used up and the rest of its superframe is still to
            // come.
            EXPECT_EQ(NextFrameSize(decoder), 196u);
            EXPECT_EQ(decoder.GetMinimumInputSize(), 196u);
        }
    }
    // The 16 bytes after the fourth frame were skipped: the input stands at the next superframe.
    EXPECT_EQ(input.size(), second.size());
    EXPECT_EQ(NextFrameSize(decoder), 256u);
    ASSERT_EQ(Run(decoder, input).result, 0);
    EXPECT_EQ(S16()[0], 5000);
}

TEST_F(At9, RiffHeaderConfiguresTheDecoderAndSetsTheGaplessState) {
    // ParseRiffHeader is needed for the header to be read at all; no Initialize call is made, so
    // the configuration can only come from the stream.
    AjmAt9Decoder decoder = MakeDecoder(AjmFormatEncoding::S16, ParseRiffHeader);
    std::vector<std::uint8_t> stream = RiffHeader(1000, 70000);
    const std::size_t header = stream.size();
    const std::vector<std::uint8_t> superframe = Superframe({64, 64, 64, 64}, 1);
    stream.insert(stream.end(), superframe.begin(), superframe.end());
    std::span<const std::uint8_t> input(stream);

    const DecoderResult r = Run(decoder, input);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.is_reset);
    EXPECT_EQ(r.frames_decoded, 1u);
    // One call takes the whole header and then the first frame of 64 bytes.
    EXPECT_EQ(input.size(), stream.size() - header - 64);
    ASSERT_EQ(script_.configs.size(), 1u);
    EXPECT_EQ(script_.configs[0], 0xFEu);
    EXPECT_EQ(gapless_.init.total_samples, 1000u);
    EXPECT_EQ(gapless_.init.skip_samples, 4464u); // the low 16 bits of 70000
    // A skip beyond the frame writes nothing and counts the whole frame as skipped.
    EXPECT_EQ(written_, 0u);
    EXPECT_EQ(r.samples_written, 0u);
    EXPECT_EQ(gapless_.current.skip_samples, 4464u - 256u);
    EXPECT_EQ(gapless_.current.skipped_samples, 256u);
    // Skipped samples do not count against the total: all 1000 are still due once the skip is
    // finished.
    EXPECT_EQ(gapless_.current.total_samples, 1000u);
}

TEST_F(At9, InputsThatCannotBeDecoded) {
    struct Case {
        const char* name;
        std::uint32_t flags;
        std::vector<std::uint8_t> input;
        std::int32_t result;
        std::size_t consumed;
    };
    // The decoder walks this header up to the end of "data", 12 + 8 = 20 bytes, and consumes it,
    // but has no configuration for the frame behind it. That is why this case alone expects input
    // to be used.
    std::vector<std::uint8_t> no_fmt;
    PutTag(no_fmt, "RIFF");
    Put32(no_fmt, 0);
    PutTag(no_fmt, "WAVE");
    PutTag(no_fmt, "data");
    Put32(no_fmt, 0);
    no_fmt.insert(no_fmt.end(), {64, 1, 0, 0});
    std::vector<std::uint8_t> truncated = RiffHeader(1000, 0);
    // The body of "fmt " starts at byte 31, so only 9 of its 52 bytes are left.
    truncated.resize(40); // ends inside the "fmt " chunk
    const Case cases[] = {
        {"frames before any configuration", ParseRiffHeader, {64, 1, 0, 0}, ORBIS_AJM_RESULT_NOT_INITIALIZED, 0},
        {"RIFF without ParseRiffHeader", 0, RiffHeader(1000, 0), ORBIS_AJM_RESULT_NOT_INITIALIZED, 0},
        {"RIFF without fmt", ParseRiffHeader, no_fmt, ORBIS_AJM_RESULT_NOT_INITIALIZED, 20},
        {"foreign sub-format", ParseRiffHeader, RiffHeader(1000, 0, false), ORBIS_AJM_RESULT_INVALID_DATA, 0},
        {"header cut short", ParseRiffHeader, truncated, ORBIS_AJM_RESULT_INVALID_DATA, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script is shared by the whole loop; without this, a configuration recorded in one
        // case would fail the check in the later ones.
        script_.configs.clear();
        AjmAt9Decoder decoder = MakeDecoder(AjmFormatEncoding::S16, c.flags);
        std::span<const std::uint8_t> input(c.input);
        const DecoderResult r = Run(decoder, input);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.frames_decoded, 0u);
        EXPECT_EQ(c.input.size() - input.size(), c.consumed);
        EXPECT_TRUE(script_.configs.empty());
    }
}

TEST_F(At9, KitErrorConsumesNothingAndChangesNoState) {
    AjmAt9Decoder decoder = MakeDecoder();
    Init(decoder);
    // The braces give total, skip and skipped samples. Nonzero values are needed to see that a
    // failed frame leaves them alone.
    gapless_.init = gapless_.current = {500, 10, 0};
    std::vector<std::uint8_t> stream = Superframe({64, 64, 64, 64}, 1);
    stream[0] = 0; // a frame the kit cannot unpack
    std::span<const std::uint8_t> input(stream);
    const DecoderResult r = Run(decoder, input);
    // `result` carries the job manager's flags, while `internal_result` keeps the kit's own code
    // unchanged.
    EXPECT_EQ(r.result, ORBIS_AJM_RESULT_CODEC_ERROR | ORBIS_AJM_RESULT_FATAL);
    EXPECT_EQ(r.internal_result, ERR_UNPACK_REUSE_BAND_PARAMS_INVALID);
    EXPECT_EQ(input.size(), stream.size());
    EXPECT_EQ(NextFrameSize(decoder), 256u);
    EXPECT_EQ(gapless_.current.total_samples, 500u);
    EXPECT_EQ(gapless_.current.skip_samples, 10u);
}

TEST_F(At9, GaplessEndInsideASuperframeDrainsItsOtherFrames) {
    AjmAt9Decoder decoder = MakeDecoder();
    Init(decoder);
    // The stream ends 100 samples into its second frame: 356 - 256 = 100.
    gapless_.init = gapless_.current = {256 + 100, 0, 0};
    std::vector<std::uint8_t> stream = Superframe({50, 50, 50, 50}, 1);
    const std::vector<std::uint8_t> next = Superframe({64, 64, 64, 64}, 9);
    stream.insert(stream.end(), next.begin(), next.end());
    std::span<const std::uint8_t> input(stream);

    ASSERT_EQ(Run(decoder, input).result, 0);
    const DecoderResult r = Run(decoder, input);
    ASSERT_EQ(r.result, 0);
    // The second call decodes frame 2, then goes through frames 3 and 4 without output, so that
    // the input ends up at a superframe boundary.
    EXPECT_EQ(r.frames_decoded, 3u);
    EXPECT_EQ(r.samples_written, 100u);
    EXPECT_EQ(written_, 100u * 2 * 2);
    EXPECT_EQ(S16()[0], 2000);
    EXPECT_EQ(gapless_.current.total_samples, 0u);
    // Only the cut part of frame 2 counts, 256 - 100; the two drained frames add nothing.
    EXPECT_EQ(gapless_.current.skipped_samples, 156u);
    EXPECT_EQ(input.size(), next.size());
    EXPECT_EQ(NextFrameSize(decoder), 256u);
    // With the total used up no further frame is wanted, although the decoder itself stands ready
    // at a new superframe.
    EXPECT_EQ(decoder.GetNextFrameSize(gapless_), 0u);
}

// The kit's floats are on a 16-bit scale. S16 rounds and saturates, S32 rounds without scaling up,
// and Float divides by 32767 without clamping, so 40000 gives 32767, 40000 and about 1.22. The
// halves pin the rounding: 1.5 must give 2, which rules out truncation, and -0.5 must give 0,
// which rules out rounding away from zero.
TEST_F(At9, OutputEncodingsAndLayouts) {
    struct Case {
        float x;
        std::int16_t s16;
        std::int32_t s32;
        float f32;
    };
    const Case cases[] = {
        {32767.0f, 32767, 32767, 1.0f},
        {40000.0f, 32767, 40000, static_cast<float>(40000.0 / 32767.0)},
        {-40000.0f, -32768, -40000, static_cast<float>(-40000.0 / 32767.0)},
        {1.5f, 2, 2, static_cast<float>(1.5 / 32767.0)},
        {-0.5f, 0, 0, static_cast<float>(-0.5 / 32767.0)},
    };
    script_.forced = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        script_.value = c.x;
        for (const AjmFormatEncoding format : {AjmFormatEncoding::S16, AjmFormatEncoding::S32, AjmFormatEncoding::Float}) {
            AjmAt9Decoder decoder = MakeDecoder(format);
            Init(decoder);
            const std::vector<std::uint8_t> stream = Superframe({64}, 1);
            std::span<const std::uint8_t> input(stream);
            ASSERT_EQ(Run(decoder, input).result, 0);
            ASSERT_EQ(written_, 512u * GetPCMSize(format));
            switch (format) {
            case AjmFormatEncoding::S16: {
                std::int16_t v;
                // Element 511 is the last of 256 × 2, so the check also shows that conversion
                // reached the end of the frame.
                std::memcpy(&v, out_.data() + 2 * 511, 2);
                EXPECT_EQ(v, c.s16);
                break;
            }
            case AjmFormatEncoding::S32: {
                std::int32_t v;
                std::memcpy(&v, out_.data() + 4 * 511, 4);
                EXPECT_EQ(v, c.s32);
                break;
            }
            case AjmFormatEncoding::Float: {
                float v;
                std::memcpy(&v, out_.data() + 4 * 511, 4);
                // Compared without tolerance: the expected values are divided as doubles and
                // narrowed to float once.
                EXPECT_EQ(v, c.f32);
                break;
            }
            }
        }
    }

    // Planar output: all of the left channel, then all of the right.
    script_.forced = false;
    AjmAt9Decoder planar = MakeDecoder(AjmFormatEncoding::S16, NonInterleavedOutput);
    Init(planar);
    const std::vector<std::uint8_t> stream = Superframe({64}, 3);
    std::span<const std::uint8_t> input(stream);
    ASSERT_EQ(Run(planar, input).result, 0);
    const std::vector<std::int16_t> pcm = S16();
    // The second sample of the left channel; interleaved output would have 3500 here.
    EXPECT_EQ(pcm[1], 3001);
    EXPECT_EQ(pcm[255], 3255);
    EXPECT_EQ(pcm[256], 3500);
}

TEST_F(At9, OutputThatDoesNotFitIsCountedAsSkipped) {
    AjmAt9Decoder decoder = MakeDecoder();
    Init(decoder);
    const std::vector<std::uint8_t> stream = Superframe({64, 64, 64, 64}, 1);
    std::span<const std::uint8_t> input(stream);
    // A stereo S16 sample takes 4 bytes, so 400 bytes hold 100 of them and the other 256 - 100 =
    // 156 are dropped.
    const DecoderResult r = Run(decoder, input, 400); // room for 100 stereo samples
    EXPECT_EQ(r.samples_written, 100u);
    EXPECT_EQ(gapless_.current.skipped_samples, 156u);
}

TEST_F(At9, FormatResetAndHandles) {
    AjmAt9Decoder decoder = MakeDecoder(AjmFormatEncoding::Float);
    Init(decoder);
    const AjmSidebandFormat format = decoder.GetFormat();
    EXPECT_EQ(format.num_channels, 2u);
    EXPECT_EQ(format.channel_mask, static_cast<std::uint32_t>(ORBIS_AJM_CHANNELMASK_STEREO));
    EXPECT_EQ(format.sampl_freq, 48000u);
    EXPECT_EQ(format.sample_encoding, static_cast<std::uint32_t>(AjmFormatEncoding::Float));
    // 256 bytes are 2048 bits for 4 × 256 = 1024 samples, and 2048 × 48000 / 1024 = 96000.
    EXPECT_EQ(format.bitrate, 96000u);

    const std::vector<std::uint8_t> stream = Superframe({64, 64, 64, 64}, 1);
    std::span<const std::uint8_t> input(stream);
    ASSERT_EQ(Run(decoder, input).result, 0);
    EXPECT_EQ(NextFrameSize(decoder), 192u);
    // Only the difference matters, so the test does not depend on how many handles were made
    // before the reset.
    const int handles = script_.handles;
    decoder.Reset();
    // A fresh handle configured as the last Initialize said, at the start of a superframe.
    EXPECT_EQ(script_.handles, handles + 1);
    EXPECT_EQ(script_.configs.back(), 0xFEu);
    EXPECT_EQ(NextFrameSize(decoder), 256u);

    // A kit that reports no frames a superframe is not divided by.
    script_.info.framesInSuperframe = 0;
    AjmAt9Decoder broken = MakeDecoder();
    Init(broken);
    // The bitrate formula divides by the samples in a superframe, which is 0 here; the decoder has
    // to report 0 instead.
    EXPECT_EQ(broken.GetFormat().bitrate, 0u);
    std::span<const std::uint8_t> again(stream);
    EXPECT_EQ(Run(broken, again).result, 0);
}

// A RIFF file streamed by one job through the job manager: the header configures the instance, the
// "fact" chunk trims the start and the end, and the job stops at the end of the last superframe.
TEST_F(At9, RiffStreamThroughTheJobManager) {
    u32 context = 0;
    ASSERT_EQ(InitializeContext(0, &context,
                                [this](AjmCodecType type, AjmInstanceFlags flags) -> std::unique_ptr<AjmCodec> {
                                    if (type != AjmCodecType::At9Dec) {
                                        return nullptr;
                                    }
                                    return std::make_unique<AjmAt9Decoder>(
                                        flags.Format(), flags.Codec(),
                                        [this] { return std::make_unique<ScriptedHandle>(script_); });
                                }),
              0);
    ASSERT_EQ(sceAjmModuleRegister(context, AjmCodecType::At9Dec, 0), 0);
    u32 instance = 0;
    // The upper 32 bits of the instance flags are the codec's own; flags.Codec() hands them to the
    // decoder, which is how ParseRiffHeader reaches it.
    ASSERT_EQ(sceAjmInstanceCreate(context, AjmCodecType::At9Dec, 1 | u64{ParseRiffHeader} << 32, &instance), 0);

    // The eight frames below hold 2048 samples. After a skip of 300, the 1000 wanted ones end at
    // sample 1300, which is 20 samples into the sixth frame; the last two frames are drained.
    const std::vector<std::uint8_t> riff = RiffHeader(1000, 300);
    GuestArena::Bytes stream(riff.begin(), riff.end());
    for (const std::uint8_t first : {1, 5}) {
        const std::vector<std::uint8_t> superframe = Superframe({60, 60, 60, 60}, first);
        stream.insert(stream.end(), superframe.begin(), superframe.end());
    }
    GuestArena::Bytes out(1 << 14);
    // 8 bytes for AjmSidebandResult and 16 for AjmSidebandStream, in that order, as the copies
    // below read them.
    GuestArena::Bytes side(24);
    GuestArena::Bytes batch(256);
    // Writes one job into the batch and returns the position after it, from which the batch size
    // is computed. MultipleFrames lets this single job go through the entire stream.
    void* end = sceAjmBatchJobRunBufferRa(batch.data(), instance, JobFlags::Stream | JobFlags::MultipleFrames | 1,
                                          stream.data(), stream.size(), out.data(), out.size(), side.data(),
                                          side.size(), nullptr);
    u32 id = 0;
    ASSERT_EQ(sceAjmBatchStartBuffer(context, batch.data(),
                                     static_cast<u32>(static_cast<std::uint8_t*>(end) - batch.data()), 0, nullptr, &id),
              0);
    // The job writes to `out` and `side`, so neither may be read, nor any of the buffers released,
    // before this returns.
    ASSERT_EQ(sceAjmBatchWait(context, id, ORBIS_AJM_WAIT_INFINITE, nullptr), 0);

    AjmSidebandResult result;
    AjmSidebandStream s;
    std::memcpy(&result, side.data(), sizeof(result));
    std::memcpy(&s, side.data() + 8, sizeof(s));
    // Running out of input is normal for a job that takes everything there is, so that one flag is
    // tolerated.
    EXPECT_EQ(result.result & ~ORBIS_AJM_RESULT_PARTIAL_INPUT, 0);
    EXPECT_EQ(s.input_consumed, static_cast<std::int32_t>(stream.size()));
    EXPECT_EQ(s.output_written, 1000 * 2 * 2);
    EXPECT_EQ(s.total_decoded_samples, 1000u);
    // The skip of 300 takes all of frame 1 and 44 samples of frame 2.
    std::int16_t first[2];
    std::memcpy(first, out.data(), sizeof(first));
    EXPECT_EQ(first[0], 2044);
    EXPECT_EQ(first[1], 2544);
    EXPECT_EQ(sceAjmInstanceDestroy(context, instance), 0);
}

// Configuration data as the FFmpeg kit reads it.
std::array<std::uint8_t, 4> Config(std::uint32_t rate, std::uint32_t channels, std::uint32_t frame_bytes,
                                   std::uint32_t superframe_index) {
    // Four fields share 24 bits: rate from bit 20, channels from 17, frame size minus one from 5,
    // superframe index from 3. They are not masked, so a value too large spills into its
    // neighbour. Config(7, 2, 64, 2) gives 0x7407F0, stored high byte first after 0xFE.
    const std::uint32_t bits = rate << 20 | channels << 17 | (frame_bytes - 1) << 5 | superframe_index << 3;
    return {0xFE, static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits)};
}

TEST(At9Kit, FFmpegKitReadsTheConfiguration) {
    const std::unique_ptr<Atrac9Handle> handle = Atrac9GetHandle();
    const auto config = Config(7, 2, 64, 2); // 48 kHz stereo, 4 frames of 64 bytes
    ASSERT_EQ(handle->InitDecoder(config.data()), ERR_SUCCESS);
    Atrac9CodecInfo info{};
    handle->GetCodecInfo(&info);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplingRate, 48000);
    // 64 bytes per frame times 4 frames; the index 2 in the configuration stands for 1 << 2
    // frames.
    EXPECT_EQ(info.superframeSize, 256);
    EXPECT_EQ(info.framesInSuperframe, 4);
    EXPECT_EQ(info.frameSamples, 256);
    EXPECT_EQ(std::memcmp(info.configData, config.data(), 4), 0);
    // A superframe FFmpeg cannot unpack takes no bytes and reports an unpack error.
    std::vector<std::int16_t> pcm(512);
    // Starts at -1 so that the later check for 0 proves the call wrote it.
    std::int32_t used = -1;
    const std::vector<std::uint8_t> zeros(256);
    EXPECT_EQ(Atrac9Decode(*handle, zeros.data(), 256, pcm.data(), &used, 0), ERR_UNPACK_SUPERFRAME_FLAG_INVALID);
    EXPECT_EQ(used, 0);

    auto bad = config;
    // A configuration has to start with 0xFE; the other three bytes stay valid, so this one alone
    // causes the refusal.
    bad[0] = 0xFD;
    EXPECT_EQ(handle->InitDecoder(bad.data()), ERR_BAD_CONFIG_DATA);
    handle->GetCodecInfo(&info);
    // A refused configuration also drops the earlier good one, so the handle cannot go on decoding
    // with old settings.
    EXPECT_EQ(info.superframeSize, 0);
    used = -1;
    EXPECT_NE(Atrac9Decode(*handle, zeros.data(), 256, pcm.data(), &used, 0), ERR_SUCCESS);
    EXPECT_EQ(used, 0);
}

TEST(At9Kit, BuiltInDecoderIsCreatedForAt9Instances) {
    const std::unique_ptr<AjmCodec> codec = MakeBuiltInCodec(AjmCodecType::At9Dec, AjmInstanceFlags{1ull << 32});
    ASSERT_NE(codec, nullptr);
    // Packs to FE 60 0C 60. The channel field is an index, not a count: 0 means mono.
    const auto config = Config(6, 0, 100, 0); // 44.1 kHz mono, one frame of 100 bytes
    AjmDecAt9InitializeParameters params{};
    std::memcpy(params.config_data, config.data(), 4);
    // Goes through the codec interface with the real kit behind it, so the values below are worked
    // out from the four configuration bytes and not from a script.
    codec->Initialize(&params, sizeof(params));
    AjmSidebandDecAt9CodecInfo info{};
    codec->GetInfo(&info);
    EXPECT_EQ(info.super_frame_size, 100u);
    EXPECT_EQ(info.frames_in_super_frame, 1u);
    EXPECT_EQ(info.frame_samples, 256u);
    EXPECT_EQ(codec->GetFormat().sampl_freq, 44100u);
    EXPECT_EQ(codec->GetFormat().num_channels, 1u);
}

} // namespace
} // namespace Libraries::Ajm::Test
