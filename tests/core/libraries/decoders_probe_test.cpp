// kel-probe running guest programs that decode an MP3 stream through the audio job manager and an
// H.264 clip through the video decoder, both made by Debian's encoders at test time; the guest
// checks what it decoded against checksums of FFmpeg's own decode that the test computed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootimage.h"
#include "guest.h"
#include "media_streams.h"
#include "src/probe_runner.h"

namespace {

using MediaStreams::ReadFile;

// Each test encodes a stream with FFmpeg, decodes it again for a reference, and writes the stream
// with the reference or its checksums into the text of a C program. RunGuest builds that program
// into a boot image and runs it under the probe. The two audio tests share one guest body and
// supply macros and a comparison function, while the video test brings its own body. The judging
// happens inside the guest, so the host learns the verdict from whether the entry returned.
void Ffmpeg(const std::string& arguments) {
    ASSERT_TRUE(MediaStreams::Ffmpeg(arguments)) << arguments;
}

// FNV-1a, the same in the guest.
std::uint32_t Fnv(const std::uint8_t* bytes, std::size_t size, std::uint32_t hash = 2166136261u) {
    for (std::size_t i = 0; i < size; ++i) {
        // XOR comes before the multiplication and the product wraps modulo 2^32; the guest's fnv
        // must do the same. Passing an earlier result as hash continues it, so hashing rows one by
        // one equals hashing them joined.
        hash = (hash ^ bytes[i]) * 16777619u;
    }
    return hash;
}

constexpr const char kGuestCommon[] = R"(
__attribute__((used)) unsigned char guest_procparam[64] = {64};
#define CHECK(c) do { if (!(c)) *(volatile int*)(unsigned long)(__LINE__ * 16) = 1; } while (0)
static unsigned int fnv(const unsigned char* p, unsigned long n, unsigned int h) {
    for (unsigned long i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}
)";

// The bytes {1, 2} named stream become stream[2] = {1,2,}; C allows the trailing comma. The values
// pass through unsigned because a uint8_t would be printed as a character.
std::string CArray(const char* name, const std::vector<std::uint8_t>& bytes) {
    std::ostringstream out;
    out << "static const unsigned char " << name << "[" << bytes.size() << "] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << (i % 32 == 0 ? "\n" : "") << unsigned{bytes[i]} << ",";
    }
    out << "};\n";
    return out.str();
}

// Builds the source into boot.bin in the scratch directory and runs the probe on it. All imports
// are assigned to the one library, so a guest needing two cannot use this helper as it stands.
ProbeResult RunGuest(const ScratchDir& dir, const std::string& source, const char* library,
                     std::initializer_list<const char*> imports) {
    write_good_profile(dir);
    bootimage::GuestOptions options;
    options.version = 2;
    for (const char* name : imports) {
        options.libraries[name] = library;
    }
    bootimage::save(bootimage::build_guest(source, options).image, dir.file("boot.bin"));
    return run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
}

// These are EXPECT checks, so a failing run reports each of them with the probe's output. A
// returned entry alone is not enough: the output must also be free of unsupported_import.
void ExpectEntryReturned(const ProbeResult& run) {
    EXPECT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("unsupported_import"), std::string::npos) << run.out;
}

// The guest decodes `stream` (the C array) one frame a job through an instance of CODEC, after an
// initialisation job with INIT when the source defines it, and `output_matches` judges the result.
constexpr const char kAudioGuest[] = R"(
extern int sceAjmInitialize(long reserved, unsigned int* context);
extern int sceAjmModuleRegister(unsigned int context, unsigned int codec, long reserved);
extern int sceAjmInstanceCreate(unsigned int context, unsigned int codec, unsigned long flags,
                                unsigned int* instance);
extern int sceAjmInstanceDestroy(unsigned int context, unsigned int instance);
extern void* sceAjmBatchJobControlBufferRa(void* batch, unsigned int instance, unsigned long flags,
                                           void* input, unsigned long input_size, void* sideband,
                                           unsigned long sideband_size, void* return_address);
extern void* sceAjmBatchJobRunBufferRa(void* batch, unsigned int instance, unsigned long flags,
                                       const void* input, unsigned long input_size, void* output,
                                       unsigned long output_size, void* sideband,
                                       unsigned long sideband_size, void* return_address);
extern int sceAjmBatchStartBuffer(unsigned int context, void* batch, unsigned int size, int priority,
                                  void* error, unsigned int* batch_id);
extern int sceAjmBatchWait(unsigned int context, unsigned int batch_id, unsigned int timeout,
                           void* error);
static unsigned char batch[256] __attribute__((aligned(16)));
static unsigned char out[OUT_BYTES];
static int side[16];
static void run(unsigned int context, unsigned char* end) {
    unsigned int id = 0;
    CHECK(end > batch && end <= batch + sizeof(batch));
    CHECK(sceAjmBatchStartBuffer(context, batch, (unsigned int)(end - batch), 0, 0, &id) == 0);
    CHECK(sceAjmBatchWait(context, id, 0xFFFFFFFFu, 0) == 0);
}
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    unsigned int context = 0, instance = 0;
    CHECK(sceAjmInitialize(0, &context) == 0);
    CHECK(sceAjmModuleRegister(context, CODEC, 0) == 0);
    CHECK(sceAjmInstanceCreate(context, CODEC, 1, &instance) == 0);
#ifdef BAD_BUFFERS
    /* Input that is null with a size, unmapped, non-canonical or above the guest's range, and an
       unmapped output: each batch is refused with INVALID_ADDRESS and the context goes on. */
    static unsigned char* const bad[] = {0, (unsigned char*)0x1000ul, (unsigned char*)0x8000000000000000ul,
                                         (unsigned char*)(1ul << 41)};
    for (unsigned long i = 0; i < sizeof(bad) / sizeof(bad[0]); ++i) {
        unsigned int id = 0;
        unsigned char* end = sceAjmBatchJobRunBufferRa(batch, instance, 1, bad[i], 4096, out, sizeof(out), side,
                                                       sizeof(side), 0);
        CHECK(sceAjmBatchStartBuffer(context, batch, (unsigned int)(end - batch), 0, 0, &id) == (int)0x80930016);
        end = sceAjmBatchJobRunBufferRa(batch, instance, 1, stream, sizeof(stream), bad[i] ? bad[i] : out, 4096,
                                        side, sizeof(side), 0);
        if (bad[i]) {
            CHECK(sceAjmBatchStartBuffer(context, batch, (unsigned int)(end - batch), 0, 0, &id) == (int)0x80930016);
        }
    }
#endif
#ifdef INIT
    static unsigned int init[2] = INIT;
    run(context, sceAjmBatchJobControlBufferRa(batch, instance, (1ul << 14) | 1, init, sizeof(init),
                                               side, 8, 0));
    CHECK(side[0] == 0);
#endif
    unsigned long at = 0, written = 0;
    for (int jobs = 0; jobs < 1000 && at < sizeof(stream); ++jobs) {
        run(context, sceAjmBatchJobRunBufferRa(batch, instance, (1ul << 47) | 1, stream + at,
                                               sizeof(stream) - at, out + written,
                                               sizeof(out) - written, side, sizeof(side), 0));
        if (side[2] == 0) break; /* nothing consumed: the rest is not a whole frame */
        CHECK((side[0] & ~8) == 0);
        at += (unsigned long)side[2];
        written += (unsigned long)side[3];
    }
    CHECK(output_matches(out, written));
    CHECK(sceAjmInstanceDestroy(context, instance) == 0);
    return 0;
}
)";

// The order of the parts matters: output_matches may call fnv from the common part, and the body
// needs stream, CODEC, OUT_BYTES and output_matches from the definitions. The body advances by
// what each job reports, side[2] bytes consumed and side[3] bytes written. A function newly called
// there must join the import list.
ProbeResult RunAudioGuest(const ScratchDir& dir, const std::string& definitions) {
    return RunGuest(dir, kGuestCommon + definitions + kAudioGuest, "libSceAjm",
                    {"sceAjmInitialize", "sceAjmModuleRegister", "sceAjmInstanceCreate", "sceAjmInstanceDestroy",
                     "sceAjmBatchJobControlBufferRa", "sceAjmBatchJobRunBufferRa", "sceAjmBatchStartBuffer",
                     "sceAjmBatchWait"});
}

// The trailing space lets a test append its encoder options. The tone is 0.3 * 44100 = 13230
// samples per channel, 52920 bytes as 16-bit stereo, before any encoder padding.
const std::string kTone = "-f lavfi -i \"sine=frequency=440:duration=0.3:sample_rate=44100\" -ac 2 ";

// The guest first starts batches naming buffers outside its memory (a null input with a size
// used to end the process inside sceAjmBatchStartBuffer), then decodes the whole stream.
TEST(DecodersProbe, GuestDecodesAnMp3StreamBitExactAfterRefusedBadBuffers) {
    ScratchDir dir;
    const std::string mp3 = dir.file("a.mp3");
    // Without the bit reservoir each frame holds all its own data, and without Xing and ID3
    // headers the file starts with a frame of sound, so the guest can feed it from byte 0.
    Ffmpeg(kTone + "-c:a libmp3lame -b:a 128k -reservoir 0 -write_xing 0 -id3v2_version 0 " + mp3);
    Ffmpeg("-i " + mp3 + " -f s16le " + dir.file("a.raw"));
    const std::vector<std::uint8_t> pcm = ReadFile(dir.file("a.raw"));
    ASSERT_GT(pcm.size(), 40000u);
    std::ostringstream source;
    // The 65536 spare bytes let a decoder that gives too much show it in n, where an exact buffer
    // would hide the excess. INIT stays undefined, so no control job runs first.
    source << CArray("stream", ReadFile(mp3)) << "#define BAD_BUFFERS\n#define CODEC 0\n#define OUT_BYTES " << pcm.size() + 65536
           << "\nstatic int output_matches(const unsigned char* pcm, unsigned long n) {\n"
           << "    return n == " << pcm.size() << "ul && fnv(pcm, n, 2166136261u) == " << Fnv(pcm.data(), pcm.size())
           << "u;\n}\n";
    ExpectEntryReturned(RunAudioGuest(dir, source.str()));
}

// Two AAC decoders need not round alike, so a checksum would not do here; the guest carries the
// reference samples and measures the error, which needs both signals lined up to the sample.
TEST(DecodersProbe, GuestDecodesAnAdtsAacStreamCloseToFFmpeg) {
    ScratchDir dir;
    const std::string aac = dir.file("a.aac");
    Ffmpeg(kTone + "-c:a aac -b:a 128k -f adts " + aac);
    Ffmpeg("-i " + aac + " -f s16le " + dir.file("a.raw"));
    const std::vector<std::uint8_t> pcm = ReadFile(dir.file("a.raw"));
    // The job manager drops the decoder's first two frames (1024 stereo samples each); fdk-aac's
    // output lags FFmpeg's by one frame and by its limiter's 15 ms look-ahead (661 samples at
    // 44100 Hz), so the output ends that much before the reference does.
    constexpr std::size_t kDelay = (2 * 1024 - (1024 + 661)) * 2 * 2;
    // kDelay is (2048 - 1685) * 4 = 1452 bytes, whole stereo samples, so left stays paired with
    // left. The check also keeps begin() + kDelay inside the vector.
    ASSERT_GT(pcm.size(), kDelay + 20000);
    const std::vector<std::uint8_t> reference(pcm.begin() + kDelay, pcm.end());
    std::ostringstream source;
    // INIT makes the guest run its control job before decoding. The output may be up to 8192 bytes
    // short, two frames of 4096, but not longer, which keeps the loop inside reference. A power
    // ratio of 1e6 is 10 * log10(1e6) = 60 dB, and signal > 0 refuses a silent reference.
    source << CArray("stream", ReadFile(aac)) << CArray("reference", reference)
           << "#define CODEC 2\n#define INIT {1, 0}\n#define OUT_BYTES " << pcm.size() + 65536 << R"(
/* Within 60 dB of FFmpeg's own decode, sample for sample. */
static int output_matches(const unsigned char* pcm, unsigned long n) {
    if (n < sizeof(reference) - 8192 || n > sizeof(reference)) return 0;
    const short* s = (const short*)pcm;
    const short* r = (const short*)reference;
    double signal = 0, noise = 0;
    for (unsigned long i = 0; i < n / 2; ++i) {
        signal += (double)r[i] * r[i];
        noise += ((double)s[i] - r[i]) * ((double)s[i] - r[i]);
    }
    return signal > 0 && noise * 1e6 < signal;
}
)";
    ExpectEntryReturned(RunAudioGuest(dir, source.str()));
}

// Halfway through, the guest also sends buffers outside its memory; every picture still comes out.
TEST(DecodersProbe, GuestDecodesAnH264ClipThroughTheVideoDecoderPastBadBuffers) {
    ScratchDir dir;
    // Neither size is a multiple of 16, so the decoded picture exceeds the visible one: the guest
    // expects 208 by 128 in rows of 256 bytes. A new size needs new numbers in check_picture.
    constexpr int kFrames = 10, kWidth = 200, kHeight = 120;
    MediaStreams::H264Clip clip;
    ASSERT_TRUE(MediaStreams::MakeH264Clip(dir.path, "clip", kWidth, kHeight, kFrames, clip));

    std::ostringstream source;
    source << kGuestCommon << CArray("stream", clip.stream) << "static const unsigned long starts[] = {";
    // The guest takes unit i as the bytes from starts[i] to starts[i + 1], so 10 units need 11
    // offsets, the last being the end of the stream.
    for (const std::size_t s : clip.starts) {
        source << s << "ul,";
    }
    source << "};\n";
    // Picture k: the checksum of FFmpeg's picture and the access unit it came from.
    source << "static const unsigned int sums[] = {";
    // The guest hashes only visible bytes: 120 rows of 200, then 60 rows of 200 from offset 256 *
    // 128. The pictures here must be packed in that order without padding, 36000 bytes each.
    for (int k = 0; k < kFrames; ++k) {
        source << Fnv(clip.pictures[k].data(), clip.pictures[k].size()) << "u,";
    }
    source << "};\nstatic const unsigned long units[] = {";
    // Pictures can come out in another order than their units went in. The guest tags unit i with
    // 7000 + i, so if picture 1 came from unit 3, it must carry 7003.
    for (int k = 0; k < kFrames; ++k) {
        source << clip.UnitOf(static_cast<std::size_t>(k)) << "ul,";
    }
    // Each struct starts with its size in bytes, such as 8 + 6 * 4 + 8 = 40 for Config, so a
    // changed field needs a changed number. At unit 5 the refused calls come before the same unit
    // is sent properly. The decoder may hold pictures back, so flushing goes on until info.valid
    // is 0, for at most 20 calls, and the count must then be 10.
    source << "};\n" << R"(
typedef struct { unsigned long size; unsigned int codec, profile, level; int width, height, dpb;
                 unsigned long flags; } Config;
typedef struct { unsigned long size, cpu_size; void* cpu; unsigned long cpu_gpu_size; void* cpu_gpu;
                 unsigned long frame_size; unsigned int alignment; } Resources;
typedef struct { unsigned long size; void* handle; unsigned long version; } Ctrl;
typedef struct { unsigned long size; void* buffer; unsigned long buffer_size; } FrameBuffer;
typedef struct { unsigned long size; const void* au; unsigned long au_size, pts, dts, attached; } Input;
typedef struct { unsigned long size; unsigned int valid, codec, width, pitch, height, error;
                 unsigned long pts, attached; unsigned char avc[64]; } PictureInfo;
extern int sceVideodecQueryResourceInfo(const Config* config, Resources* resources);
extern int sceVideodecCreateDecoder(const Config* config, const Resources* resources, Ctrl* ctrl);
extern int sceVideodecDecode(Ctrl* ctrl, const Input* input, FrameBuffer* frame, PictureInfo* info);
extern int sceVideodecFlush(Ctrl* ctrl, FrameBuffer* frame, PictureInfo* info);
extern int sceVideodecDeleteDecoder(Ctrl* ctrl);
static unsigned char frame_memory[1 << 17] __attribute__((aligned(256)));
static int pictures;
static void check_picture(const PictureInfo* info) {
    CHECK(pictures < FRAMES);
    CHECK(info->pitch == 256 && info->height == 128 && info->width == 208);
    unsigned int h = 2166136261u;
    for (int y = 0; y < HEIGHT; ++y) h = fnv(frame_memory + y * 256, WIDTH, h);
    for (int y = 0; y < HEIGHT / 2; ++y) h = fnv(frame_memory + 256 * 128 + y * 256, WIDTH, h);
    CHECK(h == sums[pictures]);
    CHECK(info->attached == 7000 + units[pictures]);
    ++pictures;
}
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    Config config = {40, 0, 0, 0, WIDTH, HEIGHT, 0, 0};
    Resources resources = {56, 0, 0, 0, 0, 0, 0};
    Ctrl ctrl = {24, 0, 0};
    CHECK(sceVideodecQueryResourceInfo(&config, &resources) == 0);
    CHECK(resources.frame_size <= sizeof(frame_memory));
    CHECK(sceVideodecCreateDecoder(&config, &resources, &ctrl) == 0);
    FrameBuffer frame = {24, frame_memory, resources.frame_size};
    PictureInfo info;
    info.size = 112;
    for (int i = 0; i < FRAMES; ++i) {
        Input input = {48, stream + starts[i], starts[i + 1] - starts[i], (unsigned long)i, 0,
                       7000 + (unsigned long)i};
        if (i == FRAMES / 2) {
            /* An unmapped or out-of-range access unit, and an unmapped frame buffer: refused
               before anything is decoded, so no picture is lost. */
            Input bad_unit = input;
            bad_unit.au = (const void*)0x1000ul;
            CHECK(sceVideodecDecode(&ctrl, &bad_unit, &frame, &info) == (int)0x80C1000A);
            bad_unit.au = (const void*)(1ul << 41);
            CHECK(sceVideodecDecode(&ctrl, &bad_unit, &frame, &info) == (int)0x80C1000A);
            FrameBuffer bad_frame = {24, (void*)0x1000ul, resources.frame_size};
            CHECK(sceVideodecDecode(&ctrl, &input, &bad_frame, &info) == (int)0x80C1000C);
            CHECK(sceVideodecFlush(&ctrl, &bad_frame, &info) == (int)0x80C1000C);
            CHECK(sceVideodecDecode((Ctrl*)0x1000ul, &input, &frame, &info) == (int)0x80C1000F);
        }
        CHECK(sceVideodecDecode(&ctrl, &input, &frame, &info) == 0);
        if (info.valid) check_picture(&info);
    }
    for (int i = 0; i < 2 * FRAMES; ++i) {
        CHECK(sceVideodecFlush(&ctrl, &frame, &info) == 0);
        if (!info.valid) break;
        check_picture(&info);
    }
    CHECK(pictures == FRAMES);
    CHECK(sceVideodecDeleteDecoder(&ctrl) == 0);
    return 0;
}
)";
    // The macros go in front because the guest body already in source uses them; building them
    // from the same constants keeps both sides on one clip size.
    const std::string text = "#define FRAMES " + std::to_string(kFrames) + "\n#define WIDTH " +
                             std::to_string(kWidth) + "\n#define HEIGHT " + std::to_string(kHeight) + "\n" +
                             source.str();
    ExpectEntryReturned(RunGuest(dir, text, "libSceVideodec",
                                 {"sceVideodecQueryResourceInfo", "sceVideodecCreateDecoder", "sceVideodecDecode",
                                  "sceVideodecFlush", "sceVideodecDeleteDecoder"}));
}

} // namespace
