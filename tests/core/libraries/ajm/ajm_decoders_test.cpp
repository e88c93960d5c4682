// MP3 streams made by Debian's encoders at test time, decoded through the job manager and
// compared with FFmpeg's own decode of the same streams.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/ajm/ajm.h"
#include "core/libraries/ajm/ajm_error.h"
#include "core/libraries/ajm/ajm_mp3.h"
#include "../guest_arena.h"
#include "../media_streams.h"

namespace Libraries::Ajm::Test {
namespace {

using GuestArena::Bytes;

// The file's bytes in guest memory.
Bytes ReadFile(const std::string& path) {
    const std::vector<std::uint8_t> bytes = MediaStreams::ReadFile(path);
    return Bytes(bytes.begin(), bytes.end());
}

std::vector<std::int16_t> ReadPcm(const std::filesystem::path& path) {
    const std::vector<std::uint8_t> bytes = MediaStreams::ReadFile(path);
    std::vector<std::int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

class Streams : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/kel-ajm-streams-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const std::string source = "-f lavfi -i \"sine=frequency=440:duration=1:sample_rate=44100\" "
                                   "-f lavfi -i \"sine=frequency=660:duration=1:sample_rate=44100\" "
                                   "-filter_complex amerge=inputs=2 ";
        Run(source + "-c:a libmp3lame -b:a 128k -reservoir 0 -write_xing 0 -id3v2_version 0 " +
            Path("a.mp3"));
        Run("-i " + Path("a.mp3") + " -f s16le " + Path("a_mp3.raw"));
    }
    static void TearDownTestSuite() {
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
    }
    static std::string Path(const char* name) { return (dir_ / name).string(); }
    static void Run(const std::string& arguments) {
        ASSERT_TRUE(MediaStreams::Ffmpeg(arguments)) << arguments;
    }

    void SetUp() override {
        u32 context = 0;
        ASSERT_EQ(sceAjmInitialize(0, &context), 0);
        context_ = context;
    }

    // Creates an instance and runs jobs over `stream` until it is used up, each job taking the
    // bytes the previous ones left; the decoded samples in order.
    std::vector<std::int16_t> Decode(AjmCodecType type, u64 flags, Bytes stream) {
        const int registered = sceAjmModuleRegister(context_, type, 0);
        EXPECT_TRUE(registered == 0 || registered == ORBIS_AJM_ERROR_CODEC_ALREADY_REGISTERED);
        u32 instance = 0;
        EXPECT_EQ(sceAjmInstanceCreate(context_, type, flags, &instance), 0);
        std::vector<std::int16_t> pcm;
        std::size_t at = 0;
        while (at < stream.size()) {
            const std::size_t size = stream.size() - at;
            Bytes out(1 << 16);
            Bytes side(64);
            Batch([&](std::uint8_t* p) {
                return BatchJobRunBufferRa(p, instance, JobFlags::Stream | 1, stream.data() + at, size,
                                           out.data(), out.size(), side.data(), side.size(), nullptr);
            });
            AjmSidebandResult result;
            AjmSidebandStream s;
            std::memcpy(&result, side.data(), 8);
            std::memcpy(&s, side.data() + 8, 16);
            if (result.result == ORBIS_AJM_RESULT_PARTIAL_INPUT && s.input_consumed == 0) {
                break;
            }
            EXPECT_EQ(result.result & ~ORBIS_AJM_RESULT_PARTIAL_INPUT, 0) << "at " << at;
            EXPECT_GT(s.input_consumed, 0);
            if (s.input_consumed <= 0) {
                break;
            }
            at += static_cast<std::size_t>(s.input_consumed);
            const auto* samples = reinterpret_cast<const std::int16_t*>(out.data());
            pcm.insert(pcm.end(), samples, samples + s.output_written / 2);
        }
        return pcm;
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
    u32 context_ = 0;
};

TEST_F(Streams, Mp3DecodesBitExactAgainstFFmpeg) {
    const std::vector<std::int16_t> reference = ReadPcm(Path("a_mp3.raw"));
    const std::vector<std::int16_t> pcm = Decode(AjmCodecType::Mp3Dec, 1, ReadFile(Path("a.mp3")));
    ASSERT_GT(reference.size(), 44100u);
    ASSERT_EQ(pcm.size(), reference.size());
    EXPECT_EQ(pcm, reference);
}

TEST_F(Streams, Mp3ResetForgetsAHalfReadFrame) {
    // The game feeds half a frame, then seeks: it resets the instance and feeds the stream from
    // the start of a frame. What comes out must be that frame, not the old half glued to it.
    const Bytes stream = ReadFile(Path("a.mp3"));
    const std::vector<std::int16_t> reference = ReadPcm(Path("a_mp3.raw"));
    ASSERT_EQ(sceAjmModuleRegister(context_, AjmCodecType::Mp3Dec, 0), 0);
    u32 instance = 0;
    ASSERT_EQ(sceAjmInstanceCreate(context_, AjmCodecType::Mp3Dec, 1, &instance), 0);
    Bytes out(1 << 14);
    Bytes side(24);
    auto run = [&](u64 flags, const std::uint8_t* data, std::size_t size) {
        side.assign(24, 0);
        Batch([&](std::uint8_t* p) {
            return BatchJobRunBufferRa(p, instance, flags | JobFlags::Stream | 1, const_cast<std::uint8_t*>(data),
                                       size, out.data(), out.size(), side.data(), side.size(), nullptr);
        });
        AjmSidebandStream s;
        std::memcpy(&s, side.data() + 8, 16);
        return s;
    };
    run(0, stream.data() + 1000, 200); // part of some frame in the middle
    Bytes params(8);
    Batch([&](std::uint8_t* p) {
        return BatchJobControlBufferRa(p, instance, JobFlags::Reset | 1, nullptr, 0, side.data(), 8, nullptr);
    });
    // The first frame again, twice over so the parser sees where it ends.
    const AjmSidebandStream s = run(0, stream.data(), 417 * 2);
    ASSERT_EQ(s.output_written, 1152 * 2 * 2);
    const auto* samples = reinterpret_cast<const std::int16_t*>(out.data());
    EXPECT_TRUE(std::equal(samples, samples + 1152 * 2, reference.begin()));
}

TEST(Mp3Header, ParseFrameTable) {
    struct Case {
        std::uint8_t header[4];
        std::uint32_t size;
        std::int32_t result;
        std::uint64_t frame_size;
        std::uint32_t channels;
        std::uint32_t samples;
    };
    const Case cases[] = {
        {{0xFF, 0xFB, 0x90, 0x00}, 4, 0, 417, 2, 1152},  // MPEG-1 128k 44100
        {{0xFF, 0xFB, 0x92, 0x00}, 4, 0, 418, 2, 1152},  // with padding
        {{0xFF, 0xF3, 0x84, 0xC0}, 4, 0, 192, 1, 576},   // MPEG-2 64k 24000 mono
        {{0xFF, 0xFB, 0x90, 0x80}, 4, 0, 417, 2, 1152},  // dual channel
        {{0xFF, 0xFB, 0x00, 0x00}, 4, ORBIS_AJM_ERROR_INVALID_PARAMETER, 0, 0, 0}, // free format
        {{0xFF, 0xFB, 0xF0, 0x00}, 4, ORBIS_AJM_ERROR_INVALID_PARAMETER, 0, 0, 0}, // index 15
        {{0xFF, 0xE3, 0x90, 0x00}, 4, ORBIS_AJM_ERROR_INVALID_PARAMETER, 0, 0, 0}, // V2.5 index 9
        {{0xFF, 0xEB, 0x90, 0x00}, 4, ORBIS_AJM_ERROR_INVALID_PARAMETER, 0, 0, 0}, // version 01
        {{0xFE, 0xFB, 0x90, 0x00}, 4, ORBIS_AJM_ERROR_INVALID_PARAMETER, 0, 0, 0}, // bad sync
        {{0xFF, 0xFB, 0x90, 0x00}, 3, ORBIS_AJM_ERROR_INVALID_PARAMETER, 0, 0, 0}, // too short
    };
    for (const Case& c : cases) {
        // The header alone in a heap block of its size: parsing with gapless search must not read
        // past it (the side information lies beyond).
        std::vector<std::uint8_t> bytes(c.header, c.header + c.size);
        AjmDecMp3ParseFrame frame{};
        EXPECT_EQ(ParseMp3Header(bytes.data(), c.size, 1, &frame), c.result);
        if (c.result == 0) {
            EXPECT_EQ(frame.frame_size, c.frame_size);
            EXPECT_EQ(frame.num_channels, c.channels);
            EXPECT_EQ(frame.samples_per_channel, c.samples);
            EXPECT_EQ(frame.ofl_type, AjmDecMp3OflType::None);
        }
    }
}

TEST(Mp3Header, GaplessHeaderAfterTheAudioData) {
    // MPEG-1 stereo 128k frame without CRC: side information of zero lengths, so the audio data
    // ends right after it (byte 4 + 32) and the gapless header follows there.
    std::vector<std::uint8_t> frame(417, 0);
    const std::uint8_t header[4] = {0xFF, 0xFB, 0x90, 0x00};
    std::memcpy(frame.data(), header, 4);
    std::uint8_t fgh[10] = {0xB4, 0x04, 0x51, 0x00, 0x01, 0x86, 0xA0, 0, 0, 0};
    std::uint8_t reg = 0xFF;
    for (int i = 0; i < 9; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool data = (fgh[i] >> bit) & 1;
            const bool top = reg >> 7;
            reg = static_cast<std::uint8_t>(reg << 1);
            if (data == top) {
                reg ^= 0x45;
            }
        }
    }
    fgh[9] = reg;
    std::memcpy(frame.data() + 4 + 32 + 3, fgh, 10);
    AjmDecMp3ParseFrame parsed{};
    ASSERT_EQ(ParseMp3Header(frame.data(), 417, 1, &parsed), 0);
    EXPECT_EQ(parsed.ofl_type, AjmDecMp3OflType::Fgh);
    EXPECT_EQ(parsed.encoder_delay, 1105u);
    EXPECT_EQ(parsed.total_samples, 100000u);
    frame[4 + 32 + 3 + 9] ^= 1; // check byte wrong
    ASSERT_EQ(ParseMp3Header(frame.data(), 417, 1, &parsed), 0);
    EXPECT_EQ(parsed.ofl_type, AjmDecMp3OflType::None);
    EXPECT_EQ(parsed.total_samples, 0u);
    std::memcpy(frame.data() + 36, "Xing", 4);
    ASSERT_EQ(ParseMp3Header(frame.data(), 417, 1, &parsed), 0);
    EXPECT_EQ(parsed.ofl_type, AjmDecMp3OflType::None);
}

} // namespace
} // namespace Libraries::Ajm::Test
