// AAC-LC streams made by FFmpeg's native encoder at test time, ADTS-framed and as raw access
// units, decoded by the job manager's AAC decoder through batches and compared with the PCM
// FFmpeg's own AAC decoder gives for the same streams; and an HE-AAC stream from fdk-aac's
// encoder, which FFmpeg's cannot make.
//
// Alignment: fdk-aac's output lags FFmpeg's by one frame (its error concealment keeps one frame
// back) and by the 15 ms look-ahead of its output limiter; the job manager drops the first two
// frames it decodes. So sample i of the job manager's output is sample i + 1024 - 15 ms of FFmpeg's.
//
// Tolerance: the two decoders are independent implementations (fdk-aac in fixed point, FFmpeg in
// floating point, each rounding to 16 bits its own way), so their samples may differ by a few
// units; over each whole stream the difference must stay below 64 units (0.2% of full scale) in
// every sample and the signal-to-difference ratio above 60 dB. A decode that is shifted by a
// frame, loses a frame or swaps channels is far outside both.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fdk-aac/aacenc_lib.h>
#include <gtest/gtest.h>

#include "core/libraries/ajm/ajm.h"
#include "core/libraries/ajm/ajm_aac.h"
#include "core/libraries/ajm/ajm_error.h"
#include "../guest_arena.h"
#include "../media_streams.h"

namespace Libraries::Ajm::Test {
namespace {

using GuestArena::Bytes;

constexpr std::uint32_t kFrame = 1024;
constexpr std::int32_t kCodecError = static_cast<std::int32_t>(ORBIS_AJM_RESULT_CODEC_ERROR | ORBIS_AJM_RESULT_FATAL);

std::uint32_t FrequencyIndex(std::uint32_t rate) {
    return rate == 48000 ? 3 : rate == 44100 ? 4 : 99;
}

// One encoded stream: its ADTS frames, the same access units without their headers, and
// FFmpeg's decode of it.
struct Stream {
    std::uint32_t channels = 0;
    std::uint32_t rate = 0;
    Bytes adts;
    std::vector<std::size_t> frame_lengths; // ADTS frames, headers included
    Bytes raw;
    std::vector<std::size_t> unit_lengths; // the raw access units
    std::vector<std::int16_t> reference;

    std::size_t Frames() const { return frame_lengths.size(); }
};

// Sines of different pitch on each channel, so that a channel mix-up shows.
bool MakeStream(const std::filesystem::path& dir, std::uint32_t channels, std::uint32_t rate, Stream& out) {
    const std::string base = (dir / ("s" + std::to_string(channels) + "_" + std::to_string(rate))).string();
    std::string inputs;
    for (std::uint32_t c = 0; c < channels; ++c) {
        inputs += "-f lavfi -i \"sine=frequency=" + std::to_string(330 + 220 * c) +
                  ":duration=1:sample_rate=" + std::to_string(rate) + "\" ";
    }
    const std::string merge =
        channels > 1 ? "-filter_complex amerge=inputs=" + std::to_string(channels) + " " : std::string();
    if (!MediaStreams::Ffmpeg(inputs + merge + "-c:a aac -b:a " + std::to_string(64 * channels) + "k -f adts " +
                              base + ".aac") ||
        !MediaStreams::Ffmpeg("-i " + base + ".aac -f s16le " + base + ".pcm")) {
        return false;
    }
    out = {};
    out.channels = channels;
    out.rate = rate;
    const std::vector<std::uint8_t> adts = MediaStreams::ReadFile(base + ".aac");
    out.adts.assign(adts.begin(), adts.end());
    for (std::size_t at = 0; at + 7 <= adts.size();) {
        const std::size_t length =
            (std::size_t{adts[at + 3]} & 3) << 11 | std::size_t{adts[at + 4]} << 3 | adts[at + 5] >> 5;
        const std::size_t header = (adts[at + 1] & 1) ? 7 : 9;
        if (length <= header || at + length > adts.size()) {
            return false;
        }
        out.frame_lengths.push_back(length);
        out.raw.insert(out.raw.end(), adts.begin() + static_cast<std::ptrdiff_t>(at + header),
                       adts.begin() + static_cast<std::ptrdiff_t>(at + length));
        out.unit_lengths.push_back(length - header);
        at += length;
    }
    const std::vector<std::uint8_t> pcm = MediaStreams::ReadFile(base + ".pcm");
    out.reference.resize(pcm.size() / 2);
    std::memcpy(out.reference.data(), pcm.data(), out.reference.size() * 2);
    return out.Frames() > 20 && out.reference.size() == out.Frames() * kFrame * channels;
}

// What one job reported through its sideband records.
struct JobReport {
    AjmSidebandResult result{};
    AjmSidebandStream stream{};
    AjmSidebandMFrame frames{};
    AjmSidebandGaplessDecode gapless{};
    AjmSidebandFormat format{};
    AjmSidebandDecM4aacCodecInfo info{};
};

class AacStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/kel-ajm-aac-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const std::pair<std::uint32_t, std::uint32_t> kinds[] = {{1, 44100}, {2, 44100}, {1, 48000}, {2, 48000}};
        for (const auto& [channels, rate] : kinds) {
            Stream stream;
            ASSERT_TRUE(MakeStream(dir_, channels, rate, stream)) << channels << " channels at " << rate;
            streams_.push_back(std::move(stream));
        }
    }
    static void TearDownTestSuite() {
        streams_.clear();
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
    }

    void SetUp() override {
        u32 context = 0; // the game's records live in its memory or on its stack
        ASSERT_EQ(sceAjmInitialize(0, &context), 0);
        context_ = context;
        ASSERT_EQ(sceAjmModuleRegister(context_, AjmCodecType::M4aacDec, 0), 0);
    }

    // An AAC instance of `channels` channels in `format`, initialised for the stream type.
    u32 Instance(AjmAacDecoder::ConfigType type, std::uint32_t rate, std::uint32_t channels,
                 AjmFormatEncoding format = AjmFormatEncoding::S16, std::uint32_t codec_flags = 0) {
        const u64 flags = 1 | u64{channels} << 3 | u64{static_cast<std::uint32_t>(format)} << 7 |
                          u64{codec_flags} << 32;
        u32 instance = 0;
        EXPECT_EQ(sceAjmInstanceCreate(context_, AjmCodecType::M4aacDec, flags, &instance), 0);
        const AjmAacDecoder::InitializeParameters params{type, FrequencyIndex(rate)};
        Bytes init(8);
        std::memcpy(init.data(), &params, 8);
        Bytes side(8);
        Batch([&](std::uint8_t* p) {
            return BatchJobControlBufferRa(p, instance, JobFlags::Initialize | 1, init.data(), init.size(),
                                           side.data(), side.size(), nullptr);
        });
        return instance;
    }

    // Sets the gapless total and skip of an instance.
    void Gapless(u32 instance, std::uint32_t total, std::uint16_t skip) {
        Bytes record(8);
        const AjmSidebandGaplessDecode gapless{total, skip, 0};
        std::memcpy(record.data(), &gapless, 8);
        Bytes side(16);
        Batch([&](std::uint8_t* p) {
            return BatchJobControlBufferRa(p, instance, JobFlags::GaplessDecode | 1, record.data(), record.size(),
                                           side.data(), side.size(), nullptr);
        });
    }

    // One run job over `input` into `out`, asking for every sideband record.
    JobReport Run(u32 instance, const std::uint8_t* input, std::size_t size, Bytes& out,
                  u64 run_flags = JobFlags::MultipleFrames) {
        Bytes side(8 + 16 + 24 + 8 + 8 + 8);
        const u64 flags =
            run_flags | JobFlags::Stream | JobFlags::Format | JobFlags::GaplessDecode | JobFlags::GetCodecInfo | 1;
        Batch([&](std::uint8_t* p) {
            return BatchJobRunBufferRa(p, instance, flags, const_cast<std::uint8_t*>(input), size, out.data(),
                                       out.size(), side.data(), side.size(), nullptr);
        });
        JobReport report;
        std::memcpy(&report.result, side.data(), 8);
        std::memcpy(&report.stream, side.data() + 8, 16);
        std::memcpy(&report.format, side.data() + 24, 24);
        std::memcpy(&report.gapless, side.data() + 48, 8);
        std::memcpy(&report.frames, side.data() + 56, 8);
        std::memcpy(&report.info, side.data() + 64, 8);
        return report;
    }
    // A job of one frame: the same without MultipleFrames.
    JobReport RunOne(u32 instance, const std::uint8_t* input, std::size_t size, Bytes& out) {
        return Run(instance, input, size, out, 0);
    }

    template <typename Builder>
    void Batch(Builder&& build) {
        Bytes buffer(128);
        auto* end = static_cast<std::uint8_t*>(build(buffer.data()));
        u32 batch = 0;
        ASSERT_EQ(sceAjmBatchStartBuffer(context_, buffer.data(), static_cast<u32>(end - buffer.data()), 0,
                                         nullptr, &batch), 0);
        ASSERT_EQ(sceAjmBatchWait(context_, batch, ORBIS_AJM_WAIT_INFINITE, nullptr), 0);
    }

    static inline std::filesystem::path dir_;
    static inline std::vector<Stream> streams_;
    u32 context_ = 0;
};

// How many samples a channel fdk-aac's output lags FFmpeg's (see the top of the file).
std::ptrdiff_t FdkLag(std::uint32_t rate) {
    return kFrame + rate * 15 / 1000;
}

// Judges `pcm` against FFmpeg's decode, sample i of `pcm` against sample i + `shift` of it, over
// every sample both have; at least all but the first `lead` samples of `pcm` must be compared.
void ExpectCloseToReference(const std::vector<std::int16_t>& pcm, const std::vector<std::int16_t>& reference,
                            std::ptrdiff_t shift, std::size_t lead = 0) {
    const auto begin = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, -shift));
    const auto reference_end = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, std::ssize(reference) - shift));
    const std::size_t end = std::min(pcm.size(), reference_end);
    ASSERT_LE(begin, lead);
    ASSERT_EQ(end, pcm.size());
    double power = 0;
    double noise = 0;
    int worst = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const auto j = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + shift);
        const double r = reference[j];
        const int d = std::abs(pcm[i] - reference[j]);
        power += r * r;
        noise += double(d) * d;
        worst = std::max(worst, d);
    }
    EXPECT_LT(worst, 64);
    EXPECT_GT(noise == 0 ? 1e9 : 10 * std::log10(power / noise), 60.0);
}

std::vector<std::int16_t> Samples(const Bytes& out, std::int32_t bytes) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(std::max(bytes, 0)) / 2);
    if (!pcm.empty()) {
        std::memcpy(pcm.data(), out.data(), pcm.size() * 2);
    }
    return pcm;
}

TEST_F(AacStreams, AdtsFrameByFrameDropsTwoFramesThenMatchesFFmpeg) {
    for (const Stream& s : streams_) {
        SCOPED_TRACE(std::to_string(s.channels) + " channels at " + std::to_string(s.rate));
        const u32 instance = Instance(AjmAacDecoder::ConfigType::ADTS, s.rate, s.channels);
        std::vector<std::int16_t> pcm;
        std::size_t at = 0;
        Bytes out(kFrame * s.channels * 2);
        for (std::size_t k = 0; k < s.Frames(); ++k) {
            // Each job is handed the whole rest of the stream and takes exactly one frame.
            const JobReport r = RunOne(instance, s.adts.data() + at, s.adts.size() - at, out);
            ASSERT_EQ(r.result.result, 0) << "frame " << k;
            ASSERT_EQ(r.stream.input_consumed, static_cast<std::int32_t>(s.frame_lengths[k]));
            const std::uint32_t written = k < 2 ? 0 : kFrame;
            ASSERT_EQ(r.stream.output_written, static_cast<std::int32_t>(written * s.channels * 2));
            EXPECT_EQ(r.stream.total_decoded_samples, (k < 2 ? 0 : k - 1) * kFrame);
            EXPECT_EQ(r.format.num_channels, s.channels);
            EXPECT_EQ(r.format.channel_mask, s.channels == 1 ? ORBIS_AJM_CHANNELMASK_MONO
                                                              : ORBIS_AJM_CHANNELMASK_STEREO);
            EXPECT_EQ(r.format.sampl_freq, s.rate);
            EXPECT_EQ(r.info.heaac, 0u);
            at += s.frame_lengths[k];
            const std::vector<std::int16_t> frame = Samples(out, r.stream.output_written);
            pcm.insert(pcm.end(), frame.begin(), frame.end());
        }
        ExpectCloseToReference(pcm, s.reference, (2 * kFrame - FdkLag(s.rate)) * s.channels);
    }
}

TEST_F(AacStreams, RawJobOfSeveralFramesEndsInPartialInput) {
    for (const Stream& s : streams_) {
        SCOPED_TRACE(std::to_string(s.channels) + " channels at " + std::to_string(s.rate));
        // One job over all the raw units: every unit decodes, the input is used up, and the job
        // ends when the next frame finds no bytes.
        const u32 instance = Instance(AjmAacDecoder::ConfigType::RAW, s.rate, s.channels);
        Bytes out(s.reference.size() * 2);
        const JobReport r = Run(instance, s.raw.data(), s.raw.size(), out);
        EXPECT_EQ(r.result.result, ORBIS_AJM_RESULT_PARTIAL_INPUT);
        EXPECT_EQ(r.stream.input_consumed, static_cast<std::int32_t>(s.raw.size()));
        EXPECT_EQ(r.frames.num_frames, s.Frames());
        const std::size_t samples = (s.Frames() - 2) * kFrame;
        ASSERT_EQ(r.stream.output_written, static_cast<std::int32_t>(samples * s.channels * 2));
        EXPECT_EQ(r.stream.total_decoded_samples, samples);
        ExpectCloseToReference(Samples(out, r.stream.output_written), s.reference,
                               (2 * kFrame - FdkLag(s.rate)) * s.channels);

        // The same, bit for bit, from an ADTS instance fed the whole stream in one job.
        const u32 adts = Instance(AjmAacDecoder::ConfigType::ADTS, s.rate, s.channels);
        Bytes adts_out(out.size());
        const JobReport a = Run(adts, s.adts.data(), s.adts.size(), adts_out);
        EXPECT_EQ(a.result.result, ORBIS_AJM_RESULT_PARTIAL_INPUT);
        EXPECT_EQ(a.stream.input_consumed, static_cast<std::int32_t>(s.adts.size()));
        EXPECT_EQ(a.frames.num_frames, s.Frames());
        EXPECT_EQ(std::memcmp(adts_out.data(), out.data(), out.size()), 0);
    }
}

TEST_F(AacStreams, RawUnitCutShortStopsTheJobAfterTheWholeOnes) {
    // A raw unit carries no length, so one cut short cannot be told from a damaged one: the job
    // decodes the whole units before it, reports the decoder's error and consumes nothing of the
    // cut unit. Resubmitted from there with the rest of the stream, the decode goes on.
    const Stream& s = streams_[1];
    const u32 instance = Instance(AjmAacDecoder::ConfigType::RAW, s.rate, s.channels, AjmFormatEncoding::S16,
                                  AjmAacDecoder::EnableNondelayOutput);
    constexpr std::size_t kWhole = 12;
    std::size_t whole = 0;
    for (std::size_t k = 0; k < kWhole; ++k) {
        whole += s.unit_lengths[k];
    }
    Bytes out(s.reference.size() * 2);
    const JobReport cut = Run(instance, s.raw.data(), whole + s.unit_lengths[kWhole] / 2, out);
    EXPECT_EQ(cut.result.result, kCodecError);
    EXPECT_NE(cut.result.internal_result, 0);
    EXPECT_EQ(cut.frames.num_frames, kWhole);
    EXPECT_EQ(cut.stream.input_consumed, static_cast<std::int32_t>(whole));
    ASSERT_EQ(cut.stream.output_written, static_cast<std::int32_t>(kWhole * kFrame * 2 * 2));
    // Without the dropped frames the output starts with fdk-aac's lag.
    const std::ptrdiff_t lag = FdkLag(s.rate) * 2;
    ExpectCloseToReference(Samples(out, cut.stream.output_written), s.reference, -lag, static_cast<std::size_t>(lag));

    const JobReport rest = Run(instance, s.raw.data() + whole, s.raw.size() - whole, out);
    EXPECT_EQ(rest.result.result, ORBIS_AJM_RESULT_PARTIAL_INPUT);
    EXPECT_EQ(rest.frames.num_frames, s.Frames() - kWhole);
    EXPECT_EQ(rest.stream.input_consumed, static_cast<std::int32_t>(s.raw.size() - whole));
    EXPECT_EQ(rest.stream.output_written, static_cast<std::int32_t>((s.Frames() - kWhole) * kFrame * 2 * 2));
    EXPECT_EQ(rest.stream.total_decoded_samples, s.Frames() * kFrame);
}

TEST_F(AacStreams, HalfAnAdtsFrameIsPartialInput) {
    const Stream& s = streams_[3];
    const u32 instance = Instance(AjmAacDecoder::ConfigType::ADTS, s.rate, s.channels);
    Bytes out(1 << 14);
    const JobReport r = Run(instance, s.adts.data(), s.frame_lengths[0] / 2, out);
    EXPECT_EQ(r.result.result, ORBIS_AJM_RESULT_PARTIAL_INPUT);
    EXPECT_EQ(r.result.internal_result, 0);
    EXPECT_EQ(r.stream.input_consumed, 0);
    EXPECT_EQ(r.frames.num_frames, 0u);
    // The whole frame then decodes (and is dropped as the first frame of delay).
    const JobReport whole = RunOne(instance, s.adts.data(), s.frame_lengths[0], out);
    EXPECT_EQ(whole.result.result, 0);
    EXPECT_EQ(whole.stream.input_consumed, static_cast<std::int32_t>(s.frame_lengths[0]));
    EXPECT_EQ(whole.stream.output_written, 0);
}

TEST_F(AacStreams, DamagedFrameEndsTheJobWithNothingOfItConsumed) {
    const Stream& s = streams_[1];
    Bytes damaged = s.adts;
    std::size_t at = 0;
    for (std::size_t k = 0; k < 6; ++k) {
        at += s.frame_lengths[k];
    }
    // Frame 6 keeps its ADTS header; its payload is noise.
    for (std::size_t i = 7; i < s.frame_lengths[6]; ++i) {
        damaged[at + i] = static_cast<std::uint8_t>(0xA5 ^ (i * 37));
    }
    const u32 instance = Instance(AjmAacDecoder::ConfigType::ADTS, s.rate, s.channels);
    Bytes out(s.reference.size() * 2);
    const JobReport r = Run(instance, damaged.data(), damaged.size(), out);
    EXPECT_EQ(r.result.result, kCodecError);
    EXPECT_EQ(r.result.internal_result & 0xF000, 0x4000); // one of fdk-aac's decode errors
    EXPECT_EQ(r.frames.num_frames, 6u);
    EXPECT_EQ(r.stream.input_consumed, static_cast<std::int32_t>(at));
    EXPECT_EQ(r.stream.output_written, static_cast<std::int32_t>(4 * kFrame * 2 * 2));

    // Fed the damaged frame again, the decoder answers the same; the game skips it by its header.
    const JobReport again = RunOne(instance, damaged.data() + at, damaged.size() - at, out);
    EXPECT_EQ(again.result.result, kCodecError);
    EXPECT_EQ(again.stream.input_consumed, 0);
    const std::size_t next = at + s.frame_lengths[6];
    const JobReport after = RunOne(instance, damaged.data() + next, damaged.size() - next, out);
    EXPECT_EQ(after.result.result, 0);
    EXPECT_EQ(after.stream.input_consumed, static_cast<std::int32_t>(s.frame_lengths[7]));
    EXPECT_EQ(after.stream.output_written, static_cast<std::int32_t>(kFrame * 2 * 2));
}

// `size` bytes in which no ADTS sync word can begin: none of them is 0xFF.
Bytes WithoutSync(std::size_t size) {
    Bytes bytes(size);
    std::uint32_t x = 0x2545F491;
    for (auto& b : bytes) {
        x = x * 1103515245 + 12345;
        b = static_cast<std::uint8_t>((x >> 16) % 255);
    }
    return bytes;
}

// The decoder is handed at most 16 KiB of a job's input at a time; a stream that starts further
// on than that is still found, as the decoder finds it when given the whole input, and the bytes
// before it are consumed with its first frame.
TEST_F(AacStreams, AdtsStreamPastMoreThanOneFillOfBytesWithoutSync) {
    const Stream& s = streams_[1];
    for (const std::size_t lead : {std::size_t{16385}, std::size_t{20000}, std::size_t{70001}}) {
        SCOPED_TRACE(lead);
        Bytes stream = WithoutSync(lead);
        stream.insert(stream.end(), s.adts.begin(), s.adts.end());
        const u32 one = Instance(AjmAacDecoder::ConfigType::ADTS, s.rate, s.channels);
        Bytes frame(kFrame * s.channels * 2);
        const JobReport first = RunOne(one, stream.data(), stream.size(), frame);
        EXPECT_EQ(first.result.result, 0);
        EXPECT_EQ(first.stream.input_consumed,
                  static_cast<std::int32_t>(lead + s.frame_lengths[0]));

        // A job over all of it decodes every frame, bit for bit as the stream alone decodes.
        const u32 led = Instance(AjmAacDecoder::ConfigType::ADTS, s.rate, s.channels);
        Bytes out(s.reference.size() * 2);
        const JobReport r = Run(led, stream.data(), stream.size(), out);
        EXPECT_EQ(r.result.result, ORBIS_AJM_RESULT_PARTIAL_INPUT);
        EXPECT_EQ(r.stream.input_consumed, static_cast<std::int32_t>(stream.size()));
        EXPECT_EQ(r.frames.num_frames, s.Frames());
        const u32 bare = Instance(AjmAacDecoder::ConfigType::ADTS, s.rate, s.channels);
        Bytes bare_out(out.size());
        const JobReport b = Run(bare, s.adts.data(), s.adts.size(), bare_out);
        ASSERT_EQ(r.stream.output_written, b.stream.output_written);
        EXPECT_EQ(std::memcmp(out.data(), bare_out.data(), out.size()), 0);
        ExpectCloseToReference(Samples(out, r.stream.output_written), s.reference,
                               (2 * kFrame - FdkLag(s.rate)) * s.channels);
    }

    // With no whole frame after the bytes the job is partial input and consumes nothing; given
    // the whole frame, it decodes.
    const Bytes lead = WithoutSync(40000);
    for (const std::size_t part : {std::size_t{0}, s.frame_lengths[0] / 2}) {
        SCOPED_TRACE(part);
        Bytes stream = lead;
        stream.insert(stream.end(), s.adts.begin(),
                      s.adts.begin() + static_cast<std::ptrdiff_t>(part));
        const u32 instance = Instance(AjmAacDecoder::ConfigType::ADTS, s.rate, s.channels);
        Bytes out(kFrame * s.channels * 2);
        const JobReport r = Run(instance, stream.data(), stream.size(), out);
        EXPECT_EQ(r.result.result, ORBIS_AJM_RESULT_PARTIAL_INPUT);
        EXPECT_EQ(r.stream.input_consumed, 0);
        EXPECT_EQ(r.frames.num_frames, 0u);
        stream.insert(stream.end(), s.adts.begin() + static_cast<std::ptrdiff_t>(part),
                      s.adts.begin() + static_cast<std::ptrdiff_t>(s.frame_lengths[0]));
        const JobReport whole = RunOne(instance, stream.data(), stream.size(), out);
        EXPECT_EQ(whole.result.result, 0);
        EXPECT_EQ(whole.stream.input_consumed, static_cast<std::int32_t>(stream.size()));
    }
}

TEST_F(AacStreams, GaplessSkipAndTotalTrimTheOutput) {
    const Stream& s = streams_[1];
    const u32 instance = Instance(AjmAacDecoder::ConfigType::ADTS, s.rate, s.channels, AjmFormatEncoding::S16,
                                  AjmAacDecoder::EnableNondelayOutput);
    Gapless(instance, 924 + 300, 100);
    Bytes out(kFrame * 2 * 2);
    const JobReport first = RunOne(instance, s.adts.data(), s.adts.size(), out);
    EXPECT_EQ(first.result.result, 0);
    ASSERT_EQ(first.stream.output_written, 924 * 2 * 2);
    EXPECT_EQ(first.gapless.total_samples, 300u);
    EXPECT_EQ(first.gapless.skip_samples, 0u);
    EXPECT_EQ(first.gapless.skipped_samples, 100u);

    const JobReport second =
        RunOne(instance, s.adts.data() + s.frame_lengths[0], s.adts.size() - s.frame_lengths[0], out);
    EXPECT_EQ(second.result.result, 0);
    EXPECT_EQ(second.stream.output_written, 300 * 2 * 2);
    EXPECT_EQ(second.gapless.total_samples, 0u);
    EXPECT_EQ(second.gapless.skipped_samples, 100u + 724u);
}

TEST_F(AacStreams, FloatAndS32OutputCarryTheSixteenBitSamples) {
    // Float is the sample times the single-precision 1/32767; S32 (the decoder gives 16 bits) is
    // the sample in the high half.
    const Stream& s = streams_[0];
    const u32 ints = Instance(AjmAacDecoder::ConfigType::ADTS, s.rate, s.channels);
    const u32 floats = Instance(AjmAacDecoder::ConfigType::ADTS, s.rate, s.channels, AjmFormatEncoding::Float);
    const u32 wides = Instance(AjmAacDecoder::ConfigType::ADTS, s.rate, s.channels, AjmFormatEncoding::S32);
    Bytes int_out(s.reference.size() * 2);
    Bytes float_out(s.reference.size() * 4);
    Bytes wide_out(s.reference.size() * 4);
    const JobReport a = Run(ints, s.adts.data(), s.adts.size(), int_out);
    const JobReport b = Run(floats, s.adts.data(), s.adts.size(), float_out);
    const JobReport c = Run(wides, s.adts.data(), s.adts.size(), wide_out);
    EXPECT_EQ(b.format.sample_encoding, static_cast<std::uint32_t>(AjmFormatEncoding::Float));
    EXPECT_EQ(c.format.sample_encoding, static_cast<std::uint32_t>(AjmFormatEncoding::S32));
    ASSERT_GT(a.stream.output_written, 0);
    ASSERT_EQ(b.stream.output_written, a.stream.output_written * 2);
    ASSERT_EQ(c.stream.output_written, a.stream.output_written * 2);
    const float scale = 1.0f / 32767.0f;
    std::size_t mismatches = 0;
    for (std::int32_t i = 0; i < a.stream.output_written / 2; ++i) {
        std::int16_t v;
        float f;
        std::int32_t w;
        std::memcpy(&v, int_out.data() + i * 2, 2);
        std::memcpy(&f, float_out.data() + i * 4, 4);
        std::memcpy(&w, wide_out.data() + i * 4, 4);
        mismatches += f != static_cast<float>(v) * scale;
        mismatches += w != std::int32_t{v} * 65536;
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(AacStreams, RawSevenPointOneAt48kHzAndZeroChannelsAsStereo) {
    // 8 instance channels configure 7.1 (channel configuration 12): FFmpeg's 7.1 stream carries
    // the same elements in the same order.
    const std::string base = (dir_ / "s8").string();
    ASSERT_TRUE(MediaStreams::Ffmpeg(
        "-f lavfi -i \"sine=frequency=440:duration=0.5:sample_rate=48000\" -af "
        "\"pan=7.1|c0=c0|c1=0.9*c0|c2=0.8*c0|c3=0.7*c0|c4=0.6*c0|c5=0.5*c0|c6=0.4*c0|c7=0.3*c0\" "
        "-c:a aac -f adts " + base + ".aac"));
    ASSERT_TRUE(MediaStreams::Ffmpeg("-i " + base + ".aac -f s16le " + base + ".pcm"));
    const std::vector<std::uint8_t> adts = MediaStreams::ReadFile(base + ".aac");
    Bytes raw;
    for (std::size_t at = 0; at + 7 <= adts.size();) {
        const std::size_t length =
            (std::size_t{adts[at + 3]} & 3) << 11 | std::size_t{adts[at + 4]} << 3 | adts[at + 5] >> 5;
        raw.insert(raw.end(), adts.begin() + static_cast<std::ptrdiff_t>(at + 7),
                   adts.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    const std::vector<std::uint8_t> bytes = MediaStreams::ReadFile(base + ".pcm");
    std::vector<std::int16_t> reference(bytes.size() / 2);
    std::memcpy(reference.data(), bytes.data(), reference.size() * 2);

    const u32 instance = Instance(AjmAacDecoder::ConfigType::RAW, 48000, 8);
    Bytes out(reference.size() * 2);
    const JobReport r = Run(instance, raw.data(), raw.size(), out);
    EXPECT_EQ(r.result.result, ORBIS_AJM_RESULT_PARTIAL_INPUT);
    EXPECT_EQ(r.stream.input_consumed, static_cast<std::int32_t>(raw.size()));
    EXPECT_EQ(r.result.internal_result, 0);
    EXPECT_EQ(r.format.num_channels, 8u);
    EXPECT_EQ(r.format.channel_mask, ORBIS_AJM_CHANNELMASK_7POINT1);
    EXPECT_EQ(r.format.sampl_freq, 48000u);
    ExpectCloseToReference(Samples(out, r.stream.output_written), reference, (2 * kFrame - FdkLag(48000)) * 8);

    const Stream& stereo = streams_[3];
    const u32 zero = Instance(AjmAacDecoder::ConfigType::RAW, stereo.rate, 0);
    Bytes stereo_out(stereo.reference.size() * 2);
    const JobReport z = Run(zero, stereo.raw.data(), stereo.raw.size(), stereo_out);
    EXPECT_EQ(z.result.result, ORBIS_AJM_RESULT_PARTIAL_INPUT);
    EXPECT_EQ(z.format.num_channels, 2u);
    ExpectCloseToReference(Samples(stereo_out, z.stream.output_written), stereo.reference,
                           (2 * kFrame - FdkLag(stereo.rate)) * 2);
}

TEST_F(AacStreams, UnusableConfigurationsDecodeNothing) {
    const Stream& s = streams_[1];
    struct Case {
        std::uint32_t type;
        std::uint32_t frequency_index;
        std::uint32_t channels;
    };
    const Case cases[] = {
        {0, 4, 2},  // never initialised
        {3, 4, 2},  // no such stream type
        {2, 12, 2}, // raw, frequency index past the table
        {2, 4, 9},  // raw, more channels than any configuration
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.frequency_index) + "/" +
                     std::to_string(c.channels));
        u32 instance = 0;
        ASSERT_EQ(sceAjmInstanceCreate(context_, AjmCodecType::M4aacDec, 1 | u64{c.channels} << 3, &instance), 0);
        if (c.type != 0) {
            const std::uint32_t params[2] = {c.type, c.frequency_index};
            Bytes init(8);
            std::memcpy(init.data(), params, 8);
            Bytes side(8);
            Batch([&](std::uint8_t* p) {
                return BatchJobControlBufferRa(p, instance, JobFlags::Initialize | 1, init.data(), 8, side.data(),
                                               side.size(), nullptr);
            });
        }
        Bytes out(1 << 14);
        const JobReport r = Run(instance, s.raw.data(), s.raw.size(), out);
        EXPECT_EQ(r.result.result, ORBIS_AJM_RESULT_NOT_INITIALIZED);
        EXPECT_EQ(r.stream.input_consumed, 0);
        EXPECT_EQ(r.stream.output_written, 0);
        EXPECT_EQ(r.format.num_channels, 0u);
    }
}

// One second of a stereo sine pair at 44100 Hz as HE-AAC (AAC-LC with SBR, signalled implicitly)
// in ADTS frames, made by fdk-aac's encoder, FFmpeg's having no SBR; empty when it fails.
std::vector<std::uint8_t> EncodeHeAac() {
    HANDLE_AACENCODER encoder = nullptr;
    if (aacEncOpen(&encoder, 0, 2) != AACENC_OK) {
        return {};
    }
    std::vector<std::uint8_t> stream;
    const bool configured = aacEncoder_SetParam(encoder, AACENC_AOT, AOT_SBR) == AACENC_OK &&
                            aacEncoder_SetParam(encoder, AACENC_SAMPLERATE, 44100) == AACENC_OK &&
                            aacEncoder_SetParam(encoder, AACENC_CHANNELMODE, MODE_2) == AACENC_OK &&
                            aacEncoder_SetParam(encoder, AACENC_BITRATE, 48000) == AACENC_OK &&
                            aacEncoder_SetParam(encoder, AACENC_TRANSMUX, TT_MP4_ADTS) == AACENC_OK &&
                            aacEncEncode(encoder, nullptr, nullptr, nullptr, nullptr) == AACENC_OK;
    std::vector<std::int16_t> pcm(2 * 44100);
    for (std::size_t i = 0; i < 44100; ++i) {
        pcm[2 * i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * double(i) / 44100));
        pcm[2 * i + 1] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 660 * double(i) / 44100));
    }
    std::size_t at = 0;
    std::vector<std::uint8_t> frame(8192);
    while (configured) {
        void* in_pointer = pcm.data() + at;
        INT in_id = IN_AUDIO_DATA;
        INT in_size = static_cast<INT>((pcm.size() - at) * 2);
        INT in_element = 2;
        void* out_pointer = frame.data();
        INT out_id = OUT_BITSTREAM_DATA;
        INT out_size = static_cast<INT>(frame.size());
        INT out_element = 1;
        const AACENC_BufDesc in{1, &in_pointer, &in_id, &in_size, &in_element};
        const AACENC_BufDesc out{1, &out_pointer, &out_id, &out_size, &out_element};
        AACENC_InArgs args{};
        args.numInSamples = at < pcm.size() ? static_cast<INT>(pcm.size() - at) : -1;
        AACENC_OutArgs result{};
        const AACENC_ERROR error = aacEncEncode(encoder, &in, &out, &args, &result);
        if (error != AACENC_OK) {
            if (error != AACENC_ENCODE_EOF) {
                stream.clear();
            }
            break;
        }
        at += static_cast<std::size_t>(result.numInSamples);
        stream.insert(stream.end(), frame.begin(), frame.begin() + result.numOutBytes);
    }
    aacEncClose(&encoder);
    return stream;
}

TEST_F(AacStreams, HeAacReportsItselfAndTwiceTheSamplesAFrame) {
    const std::vector<std::uint8_t> encoded = EncodeHeAac();
    ASSERT_GT(encoded.size(), 1000u);
    const Bytes stream(encoded.begin(), encoded.end());
    const u32 instance = Instance(AjmAacDecoder::ConfigType::ADTS, 44100, 2);
    Bytes out(4 << 20);
    const JobReport r = Run(instance, stream.data(), stream.size(), out);
    EXPECT_EQ(r.result.result, ORBIS_AJM_RESULT_PARTIAL_INPUT);
    EXPECT_EQ(r.stream.input_consumed, static_cast<std::int32_t>(stream.size()));
    EXPECT_EQ(r.info.heaac, 1u);
    EXPECT_EQ(r.format.sampl_freq, 44100u);
    EXPECT_EQ(r.format.num_channels, 2u);
    ASSERT_GT(r.frames.num_frames, 2u);
    ASSERT_EQ(r.stream.output_written, static_cast<std::int32_t>((r.frames.num_frames - 2) * 2048 * 2 * 2));
    // The sines come out: the second half of the output carries most of their power.
    const std::vector<std::int16_t> pcm = Samples(out, r.stream.output_written);
    double power = 0;
    for (std::size_t i = pcm.size() / 2; i < pcm.size(); ++i) {
        power += double(pcm[i]) * pcm[i];
    }
    EXPECT_GT(power / double(pcm.size() / 2), 8000.0 * 8000.0 / 2 / 2);
}

// Decodes `stream` (units of `lengths` bytes) with one decoder frame by frame, each call given all
// the input left, the way a job of several frames runs. Every tenth call gets a fresh copy of what
// is left, as a game resubmitting a job's remainder does, and every seventh skips a unit, as a
// game seeking does. The output bytes, then the bytes consumed by each call.
std::pair<std::vector<std::uint8_t>, std::vector<std::size_t>> DecodeDirectly(
    AjmAacDecoder& decoder, const AjmAacDecoder::InitializeParameters& params, const Bytes& stream,
    const std::vector<std::size_t>& lengths) {
    decoder.Initialize(&params, sizeof(params));
    std::vector<std::uint8_t> out(1 << 21);
    std::span<std::uint8_t> chunk(out);
    SparseOutputBuffer output(std::span<std::span<std::uint8_t>>(&chunk, 1));
    AjmInstanceGapless gapless;
    std::vector<std::uint8_t> copy(stream.begin(), stream.end());
    std::span<const std::uint8_t> input(copy);
    std::vector<std::size_t> consumed;
    std::size_t unit = 0;
    for (int call = 1; !input.empty() && unit < lengths.size(); ++call) {
        if (call % 7 == 0) {
            input = input.subspan(lengths[unit++]);
        }
        if (call % 10 == 0) {
            std::vector<std::uint8_t> rest(input.begin(), input.end());
            copy.swap(rest);
            input = copy;
        }
        const std::size_t before = input.size();
        const DecoderResult r = decoder.ProcessData(input, output, gapless);
        consumed.push_back(before - input.size());
        ++unit;
        if (r.result != 0) {
            break;
        }
    }
    out.resize(out.size() - output.Size());
    return {out, consumed};
}

TEST_F(AacStreams, KeepingHeldInputDecodesAsEmptyingTheBufferEveryCall) {
    for (const Stream& s : streams_) {
        SCOPED_TRACE(std::to_string(s.channels) + " channels at " + std::to_string(s.rate));
        for (const auto type : {AjmAacDecoder::ConfigType::ADTS, AjmAacDecoder::ConfigType::RAW}) {
            const bool adts = type == AjmAacDecoder::ConfigType::ADTS;
            const Bytes& stream = adts ? s.adts : s.raw;
            const std::vector<std::size_t>& lengths = adts ? s.frame_lengths : s.unit_lengths;
            const AjmAacDecoder::InitializeParameters params{type, FrequencyIndex(s.rate)};
            AjmAacDecoder keeping(AjmFormatEncoding::S16, 0, s.channels, true);
            AjmAacDecoder emptying(AjmFormatEncoding::S16, 0, s.channels, false);
            const auto kept = DecodeDirectly(keeping, params, stream, lengths);
            const auto emptied = DecodeDirectly(emptying, params, stream, lengths);
            EXPECT_EQ(kept.second, emptied.second);
            const std::size_t calls = kept.second.size();
            const auto decoded = static_cast<std::size_t>(
                std::count_if(kept.second.begin(), kept.second.end(), [](std::size_t n) { return n != 0; }));
            EXPECT_GE(decoded + s.Frames() / 7 + 1, s.Frames());
            ASSERT_EQ(kept.first.size(), (decoded - 2) * kFrame * s.channels * 2);
            EXPECT_TRUE(kept.first == emptied.first);
            // Every call finds its input held but the first and those after a skip (a copy of
            // the same bytes still counts as held).
            EXPECT_GE(keeping.HeldInputReuses(), decoded - 1 - calls / 7);
            EXPECT_EQ(emptying.HeldInputReuses(), 0u);
        }
    }
}

} // namespace
} // namespace Libraries::Ajm::Test
