// Decoding a 10-second stereo MP3 stream through the audio job manager (jobs of many frames, as a
// game streams music) against decoding it with FFmpeg directly (parser, decoder, conversion to
// 16-bit samples). The sides run in alternating blocks and each keeps its fastest block; the ratio
// is job-manager time over bare FFmpeg time.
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

#include "alternate.h"
#include "report.h"
#include "core/libraries/ajm/ajm.h"
#include "core/libraries/ajm/ajm_error.h"
#include "core/libraries/ffmpeg.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace {

using namespace Libraries::Ajm;
namespace FFmpeg = Libraries::FFmpeg;

constexpr std::uint32_t Blocks = 12;

const std::vector<std::uint8_t>& Stream() {
    static const std::vector<std::uint8_t> stream = [] {
        const std::string path = "/tmp/kel-ajm-bench-" + std::to_string(::getpid()) + ".mp3";
        const std::string command =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"sine=frequency=440:duration=10:sample_rate=44100\" "
            "-ac 2 -c:a libmp3lame -b:a 192k -reservoir 0 -write_xing 0 -id3v2_version 0 " + path;
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("ffmpeg could not make the stream");
        }
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::filesystem::remove(path);
        return bytes;
    }();
    return stream;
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

// Bytes of 16-bit samples the job manager gives for the stream.
std::size_t DecodeWithJobManager(u32 context, const std::vector<std::uint8_t>& stream, std::vector<std::uint8_t>& out) {
    u32 instance = 0;
    sceAjmInstanceCreate(context, AjmCodecType::Mp3Dec, 1, &instance);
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
    const std::vector<std::uint8_t>& stream = Stream();
    u32 context = 0;
    sceAjmInitialize(0, &context);
    sceAjmModuleRegister(context, AjmCodecType::Mp3Dec, 0);
    std::vector<std::uint8_t> out(44100 * 11 * 4);
    AnnounceAsGuestMemory(stream);
    AnnounceAsGuestMemory(out);
    std::size_t ffmpeg_bytes = 0;
    std::size_t ajm_bytes = 0;
    const std::vector<double> best = KelBench::BestOfAlternatingBlocks(
        Blocks, [&] { ffmpeg_bytes = DecodeWithFFmpeg(stream); },
        [&] { ajm_bytes = DecodeWithJobManager(context, stream, out); });
    if (ffmpeg_bytes != ajm_bytes || ajm_bytes == 0) {
        std::fprintf(stderr, "the two decodes differ in length: %zu and %zu bytes\n", ffmpeg_bytes,
                     ajm_bytes);
        return 1;
    }
    std::printf("10 s stereo MP3: FFmpeg %.2f ms | job manager %.2f ms, ratio %.2f (%zu bytes)\n",
                best[0] * 1e3, best[1] * 1e3, best[1] / best[0], ajm_bytes);
    KelBench::ReportRow("10 s stereo MP3, job manager / FFmpeg alone", best[1] * 1e3,
                        best[0] * 1e3, "ms");
    return 0;
}
