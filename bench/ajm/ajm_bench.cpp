// Decoding 10-second stereo streams through the audio job manager (jobs of many frames, as a game
// streams music) against decoding them with the codec's library directly: MP3 against FFmpeg
// (parser, decoder, conversion to 16-bit samples), AAC in ADTS frames against fdk-aac. The sides
// run in alternating blocks and each keeps its fastest block; the ratio is job-manager time over
// bare library time.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <fdk-aac/aacdecoder_lib.h>

#include "alternate.h"
#include "report.h"
#include "core/libraries/ajm/ajm.h"
#include "core/libraries/ajm/ajm_aac.h"
#include "core/libraries/ajm/ajm_error.h"
#include "core/libraries/ffmpeg.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace {

using namespace Libraries::Ajm;
namespace FFmpeg = Libraries::FFmpeg;

constexpr std::uint32_t Blocks = 12;

// 10 s of a stereo sine pair encoded with `encoder` into the container `suffix` names.
std::vector<std::uint8_t> MakeStream(const std::string& encoder, const std::string& suffix) {
    const std::string path = "/tmp/kel-ajm-bench-" + std::to_string(::getpid()) + suffix;
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"sine=frequency=440:duration=10:sample_rate=44100\" "
        "-f lavfi -i \"sine=frequency=660:duration=10:sample_rate=44100\" -filter_complex amerge=inputs=2 " +
        encoder + " " + path;
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("ffmpeg could not make the stream");
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove(path);
    return bytes;
}

// The job manager takes only the game's memory: the stream and the output are announced as such,
// the way the runtime announces the game's mappings.
void AnnounceAsGuestMemory(const std::vector<std::uint8_t>& bytes) {
    auto* data = const_cast<std::uint8_t*>(bytes.data());
    KelTest::HostMappings::Get().Record(reinterpret_cast<std::uint64_t>(data), bytes.size(), data);
}

// Bytes of 16-bit samples FFmpeg gives for the stream.
std::size_t DecodeWithFFmpeg(const std::vector<std::uint8_t>& stream) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    FFmpeg::Context context(avcodec_alloc_context3(codec));
    avcodec_open2(context.get(), codec, nullptr);
    FFmpeg::Parser parser(av_parser_init(AV_CODEC_ID_MP3));
    FFmpeg::Packet packet(av_packet_alloc());
    FFmpeg::Frame frame(av_frame_alloc());
    FFmpeg::Resampler resampler;
    std::vector<std::uint8_t> padded(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(padded.data(), stream.data(), stream.size());
    std::size_t bytes = 0;
    const std::uint8_t* data = padded.data();
    int left = static_cast<int>(stream.size());
    while (true) {
        const int used = av_parser_parse2(parser.get(), context.get(), &packet->data, &packet->size, data, left,
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        data += used;
        left -= used;
        const bool last = left == 0 && packet->size == 0;
        if (avcodec_send_packet(context.get(), last ? nullptr : packet.get()) >= 0 || last) {
            while (avcodec_receive_frame(context.get(), frame.get()) >= 0) {
                FFmpeg::Frame s16 = FFmpeg::ConvertFrame(std::move(frame), AV_SAMPLE_FMT_S16, resampler, nullptr);
                bytes += static_cast<std::size_t>(s16->nb_samples) * 2 * 2;
                frame.reset(av_frame_alloc());
            }
        }
        if (last) {
            return bytes;
        }
    }
}

// Bytes of 16-bit samples fdk-aac gives for the ADTS stream, filled as it asks for input.
std::size_t DecodeWithFdkAac(const std::vector<std::uint8_t>& stream, std::vector<std::int16_t>& pcm) {
    HANDLE_AACDECODER decoder = aacDecoder_Open(TT_MP4_ADTS, 1);
    std::size_t bytes = 0;
    std::size_t at = 0;
    while (true) {
        UCHAR* data = const_cast<UCHAR*>(stream.data() + at);
        UINT size = static_cast<UINT>(stream.size() - at);
        UINT valid = size;
        aacDecoder_Fill(decoder, &data, &size, &valid);
        at += size - valid;
        AAC_DECODER_ERROR error;
        while ((error = aacDecoder_DecodeFrame(decoder, pcm.data(), static_cast<INT>(pcm.size()), 0)) == AAC_DEC_OK) {
            const CStreamInfo* info = aacDecoder_GetStreamInfo(decoder);
            bytes += static_cast<std::size_t>(info->frameSize) * static_cast<std::size_t>(info->numChannels) * 2;
        }
        if (error != AAC_DEC_NOT_ENOUGH_BITS || at == stream.size()) {
            break;
        }
    }
    aacDecoder_Close(decoder);
    return bytes;
}

// Makes an instance of `type` ready for the stream.
u32 CreateInstance(u32 context, AjmCodecType type) {
    u32 instance = 0;
    if (type != AjmCodecType::M4aacDec) {
        sceAjmInstanceCreate(context, type, 1, &instance);
        return instance;
    }
    // Stereo, 16-bit, without the two frames of delay, so that both sides give every frame.
    sceAjmInstanceCreate(context, type, 1 | 2 << 3 | u64{AjmAacDecoder::EnableNondelayOutput} << 32, &instance);
    const AjmAacDecoder::InitializeParameters params{AjmAacDecoder::ConfigType::ADTS, 4};
    std::uint8_t batch[64];
    AjmSidebandResult side;
    auto* end = static_cast<std::uint8_t*>(sceAjmBatchJobControlBufferRa(
        batch, instance, JobFlags::Initialize | 1, const_cast<AjmAacDecoder::InitializeParameters*>(&params),
        sizeof(params), &side, sizeof(side), nullptr));
    u32 id = 0;
    sceAjmBatchStartBuffer(context, batch, static_cast<u32>(end - batch), 0, nullptr, &id);
    sceAjmBatchWait(context, id, ORBIS_AJM_WAIT_INFINITE, nullptr);
    return instance;
}

// Bytes of 16-bit samples the job manager gives for the stream.
std::size_t DecodeWithJobManager(u32 context, AjmCodecType type, const std::vector<std::uint8_t>& stream,
                                 std::vector<std::uint8_t>& out) {
    const u32 instance = CreateInstance(context, type);
    std::size_t at = 0, written = 0;
    std::uint8_t batch[128];
    AjmSidebandResult side[4];
    while (at < stream.size()) {
        auto* end = static_cast<std::uint8_t*>(sceAjmBatchJobRunBufferRa(
            batch, instance, JobFlags::Stream | JobFlags::MultipleFrames | 1,
            const_cast<std::uint8_t*>(stream.data() + at), stream.size() - at, out.data() + written,
            out.size() - written, side, sizeof(side), nullptr));
        u32 id = 0;
        sceAjmBatchStartBuffer(context, batch, static_cast<u32>(end - batch), 0, nullptr, &id);
        sceAjmBatchWait(context, id, ORBIS_AJM_WAIT_INFINITE, nullptr);
        AjmSidebandStream s;
        std::memcpy(&s, &side[1], sizeof(s));
        if (s.input_consumed <= 0) {
            break;
        }
        at += static_cast<std::size_t>(s.input_consumed);
        written += static_cast<std::size_t>(s.output_written);
    }
    sceAjmInstanceDestroy(context, instance);
    return written;
}

} // namespace

int main() {
    const std::vector<std::uint8_t> mp3 =
        MakeStream("-c:a libmp3lame -b:a 192k -reservoir 0 -write_xing 0 -id3v2_version 0", ".mp3");
    const std::vector<std::uint8_t> aac = MakeStream("-c:a aac -b:a 128k -f adts", ".aac");
    u32 context = 0;
    sceAjmInitialize(0, &context);
    sceAjmModuleRegister(context, AjmCodecType::Mp3Dec, 0);
    sceAjmModuleRegister(context, AjmCodecType::M4aacDec, 0);
    std::vector<std::uint8_t> out(44100 * 11 * 4);
    std::vector<std::int16_t> fdk_pcm(8192);
    AnnounceAsGuestMemory(mp3);
    AnnounceAsGuestMemory(aac);
    AnnounceAsGuestMemory(out);

    std::size_t library_bytes = 0;
    std::size_t ajm_bytes = 0;
    auto report = [&](const char* name, const char* library, const std::vector<double>& best) {
        if (library_bytes != ajm_bytes || ajm_bytes == 0) {
            std::fprintf(stderr, "%s: the two decodes differ in length: %zu and %zu bytes\n", name,
                         library_bytes, ajm_bytes);
            return false;
        }
        std::printf("10 s stereo %s: %s %.2f ms | job manager %.2f ms, ratio %.2f (%zu bytes)\n",
                    name, library, best[0] * 1e3, best[1] * 1e3, best[1] / best[0], ajm_bytes);
        // The AAC decode is held to fdk-aac's own speed; the MP3 one is only reported.
        const KelBench::Target target = std::string{name} == "AAC"
                                            ? KelBench::Target::AtMost(1.1)
                                            : KelBench::Target{};
        KelBench::ReportRow(std::string{"10 s stereo "} + name + ", job manager / " + library +
                                " alone",
                            best[1] * 1e3, best[0] * 1e3, "ms", target);
        return true;
    };
    bool ok = report("MP3", "FFmpeg",
                     KelBench::BestOfAlternatingBlocks(
                         Blocks, [&] { library_bytes = DecodeWithFFmpeg(mp3); },
                         [&] { ajm_bytes = DecodeWithJobManager(context, AjmCodecType::Mp3Dec, mp3, out); }));
    ok = report("AAC", "fdk-aac",
                KelBench::BestOfAlternatingBlocks(
                    Blocks, [&] { library_bytes = DecodeWithFdkAac(aac, fdk_pcm); },
                    [&] { ajm_bytes = DecodeWithJobManager(context, AjmCodecType::M4aacDec, aac, out); })) &&
         ok;
    return ok ? 0 : 1;
}
