/*
 * Decodes H.264 access units with FFmpeg and writes each picture as NV12 into the game's frame
 * buffer. Decode copies a unit into a packet and sends it, while Flush sends the end of the
 * stream; both then go through Receive, which takes at most one picture, and Deliver, which
 * converts it if needed, copies it out and fills in the picture record. The codec context carries
 * state between calls, so units must arrive in decoding order. FillResourceInfo works without a
 * decoder and estimates memory from the config.
 */
#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/guest_range.h"
#include "core/libraries/videodec/videodec_impl.h"

namespace Libraries::Videodec {
namespace {

constexpr std::uint64_t kFallbackMemorySize = 0x1000000;

// Divides instead of masking, so the alignment need not be a power of two, but it must not be 0.
// AlignUp(1080, 16) is 1088, and a value already aligned stays as it is.
constexpr std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The frame buffer is looked at before anything is decoded, so that a bad one loses no picture.
bool FrameBufferUsable(const OrbisVideodecFrameBuffer& frame_buffer) {
    // The whole stated size must be game memory. Whether it is large enough for the picture is
    // known only after decoding and is tested in CopyNV12Data.
    if (frame_buffer.pFrameBuffer == nullptr ||
        !Core::IsGuestRange(frame_buffer.pFrameBuffer, frame_buffer.frameBufferSize)) {
        LOG_ERROR(Lib_Videodec, "Frame buffer of {} bytes at {} is not the game's memory",
                  frame_buffer.frameBufferSize, frame_buffer.pFrameBuffer);
        return false;
    }
    return true;
}

} // namespace

// A full luma plane plus a chroma plane half as high, both padded. For 1920x1080 that is 1920 *
// 1088 * 3 / 2 = 3'133'440 bytes.
std::uint64_t NV12BufferSize(std::uint32_t width, std::uint32_t height) {
    return AlignUp(width, 64) * AlignUp(height, 16) * 3 / 2;
}

bool CopyNV12Data(std::uint8_t* destination, std::uint64_t size, const AVFrame& frame) {
    const auto w = static_cast<std::size_t>(frame.width);
    const auto h = static_cast<std::size_t>(frame.height);
    // Compared with the padded size, because the rows below the picture are written as well.
    // Refusing a zero height also keeps `rows - 1` further down from wrapping.
    if (destination == nullptr || w == 0 || h == 0 || size < NV12BufferSize(frame.width, frame.height)) {
        return false;
    }
    const std::size_t pitch = AlignUp(w, 64);
    const std::size_t aligned_height = AlignUp(h, 16);
    // An odd height still has a chroma row for its last luma row.
    const std::size_t chroma_rows = (h + 1) / 2;
    // Chroma starts after the padded luma height, not the visible one: at 1920x1080 the offset is
    // 1920 * 1088 = 2'088'960.
    std::uint8_t* const chroma = destination + pitch * aligned_height;
    auto copy_plane = [&](std::uint8_t* to, int plane, std::size_t rows, std::size_t total_rows) {
        const auto line = static_cast<std::size_t>(frame.linesize[plane]);
        // One copy is possible only when neither side has padding at the end of a row. Otherwise
        // rows are copied one by one, stepping by each side's own pitch and leaving the
        // destination's padding bytes untouched.
        if (w == pitch && line == pitch) {
            std::memcpy(to, frame.data[plane], pitch * rows);
        } else {
            for (std::size_t y = 0; y < rows; ++y) {
                std::memcpy(to + y * pitch, frame.data[plane] + y * line, w);
            }
        }
        // Fills the rows up to the aligned height by repeating the last real one. At height 1080,
        // luma rows 1080 to 1087 repeat row 1079 and chroma rows 540 to 543 repeat row 539.
        for (std::size_t y = rows; y < total_rows; ++y) {
            std::memcpy(to + y * pitch, to + (rows - 1) * pitch, w);
        }
    };
    copy_plane(destination, 0, h, aligned_height);
    copy_plane(chroma, 1, chroma_rows, aligned_height / 2);
    return true;
}

void FillResourceInfo(const OrbisVideodecConfigInfo& config, OrbisVideodecResourceInfo& resources) {
    std::uint64_t width = 1920;
    std::uint64_t height = 1080;
    // One dimension alone is not enough; with either missing, maxLevel chooses between the two
    // default sizes.
    if (config.maxFrameWidth > 0 && config.maxFrameHeight > 0) {
        width = static_cast<std::uint64_t>(config.maxFrameWidth);
        height = static_cast<std::uint64_t>(config.maxFrameHeight);
    } else if (config.maxLevel >= 150) {
        width = 3840;
        height = 2160;
    }
    // Coarser than the 64 used for the real pitch, so the reported frame size is never below what
    // NV12BufferSize asks for the same dimensions.
    width = AlignUp(width, 256);
    height = AlignUp(height, 16);
    // For 1920x1080: 2048 * 1088 * 3 / 2 = 3'342'336, already a multiple of 256, plus 16384 gives
    // 3'358'720. Since 16384 is itself a multiple of 256, the sum stays aligned.
    const std::uint64_t frame_size = AlignUp(width * height * 3 / 2, 256) + 16384;
    const std::uint64_t dpb = config.maxDpbFrameCount > 0 ? static_cast<std::uint64_t>(config.maxDpbFrameCount) : 8;
    resources.cpuMemorySize = kFallbackMemorySize;
    resources.pCpuMemory = nullptr;
    // Two frames more than the picture buffer count, plus a fixed part. With the default of 8 and
    // 1920x1080 that is 10 * 3'358'720 + 8'388'608 = 41'975'808.
    resources.cpuGpuMemorySize = frame_size * (dpb + 2) + 0x800000;
    resources.pCpuGpuMemory = nullptr;
    resources.maxFrameBufferSize = frame_size;
    resources.frameBufferAlignment = 256;
}

VdecDecoder::VdecDecoder(const OrbisVideodecConfigInfo& config, const OrbisVideodecResourceInfo&) {
    // The codec is fixed to H.264; the config contributes only the maximum dimensions. The
    // resource record is unnamed because nothing is read from it.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_MSG(codec != nullptr, "H.264 decoder not found");
    mCodecContext.reset(avcodec_alloc_context3(codec));
    ASSERT_MSG(mCodecContext != nullptr, "Failed to allocate the H.264 decoder context");
    // Each access unit's attached data travels with the picture it starts through
    // `reordered_opaque`, which the decoder copies into that picture.
    mCodecContext->width = config.maxFrameWidth;
    mCodecContext->height = config.maxFrameHeight;
    avcodec_open2(mCodecContext.get(), codec, nullptr);
}

std::int32_t VdecDecoder::Decode(const OrbisVideodecInputData& input, OrbisVideodecFrameBuffer& frame_buffer,
                                 OrbisVideodecPictureInfo& picture_info) {
    // Cleared before any check, so every early return leaves a record that claims no picture.
    picture_info.isValid = 0;
    if (input.pAuData == nullptr) {
        return ORBIS_VIDEODEC_ERROR_AU_POINTER;
    }
    if (input.auSize == 0) {
        return ORBIS_VIDEODEC_ERROR_AU_SIZE;
    }
    const auto size = static_cast<std::uint32_t>(input.auSize);
    if (!Core::IsGuestRange(input.pAuData, size)) {
        LOG_ERROR(Lib_Videodec, "Access unit of {} bytes at {} is not the game's memory", size, input.pAuData);
        return ORBIS_VIDEODEC_ERROR_AU_POINTER;
    }
    if (!FrameBufferUsable(frame_buffer)) {
        return ORBIS_VIDEODEC_ERROR_FRAME_BUFFER_POINTER;
    }
    FFmpeg::Packet packet(av_packet_alloc());
    // av_new_packet takes an int, hence the upper limit. It also adds the padding that FFmpeg's
    // readers need behind the data, which the game's own buffer could not promise.
    if (packet == nullptr || size > INT32_MAX || av_new_packet(packet.get(), static_cast<int>(size)) < 0) {
        LOG_ERROR(Lib_Videodec, "Failed to allocate packet");
        return ORBIS_VIDEODEC_ERROR_API_FAIL;
    }
    // After this copy the packet no longer depends on the game's memory.
    std::memcpy(packet->data, input.pAuData, size);
    packet->pts = static_cast<std::int64_t>(input.ptsData);
    packet->dts = static_cast<std::int64_t>(input.dtsData);
    // Has to be set before the packet is sent, as the value is picked up from the context at that
    // time.
    mCodecContext->reordered_opaque = static_cast<std::int64_t>(input.attachedData);

    int ret = avcodec_send_packet(mCodecContext.get(), packet.get());
    if (ret == AVERROR_EOF) {
        // Drained by a flush: start again.
        avcodec_flush_buffers(mCodecContext.get());
        ret = avcodec_send_packet(mCodecContext.get(), packet.get());
    }
    if (ret == AVERROR(EAGAIN)) {
        // The decoder takes no more input until a picture is taken out: hand that picture to the
        // game now and queue the access unit behind it, so that no unit is lost.
        const std::int32_t received = Receive(frame_buffer, picture_info);
        // The same packet is sent again, as the first attempt did not consume it. When this works,
        // the result of the earlier Receive is the answer for the call.
        ret = avcodec_send_packet(mCodecContext.get(), packet.get());
        if (ret >= 0) {
            return received;
        }
        // The picture just received must not be reported as valid together with an error; the
        // check below returns the failure.
        picture_info.isValid = 0;
    }
    if (ret < 0) {
        LOG_ERROR(Lib_Videodec, "Error sending packet to decoder: {}", ret);
        return ORBIS_VIDEODEC_ERROR_API_FAIL;
    }
    // Takes at most one picture, which may belong to an earlier unit because H.264 can reorder
    // pictures. With none ready the call returns 0 and isValid stays 0.
    return Receive(frame_buffer, picture_info);
}

std::int32_t VdecDecoder::Flush(OrbisVideodecFrameBuffer& frame_buffer, OrbisVideodecPictureInfo& picture_info) {
    picture_info.isValid = 0;
    if (!FrameBufferUsable(frame_buffer)) {
        return ORBIS_VIDEODEC_ERROR_FRAME_BUFFER_POINTER;
    }
    // A null packet puts the decoder into draining, after which it hands out its held pictures one
    // per call. The game repeats the flush until isValid stays 0; the next Decode meets
    // AVERROR_EOF and restarts the decoder.
    avcodec_send_packet(mCodecContext.get(), nullptr);
    return Receive(frame_buffer, picture_info);
}

std::int32_t VdecDecoder::Reset() {
    // Drops buffered pictures and ends any draining, while the context stays open for new units.
    avcodec_flush_buffers(mCodecContext.get());
    return 0;
}

// Expects isValid to be 0 already, as it does not touch the record unless a picture reaches
// Deliver.
std::int32_t VdecDecoder::Receive(OrbisVideodecFrameBuffer& frame_buffer, OrbisVideodecPictureInfo& picture_info) {
    FFmpeg::Frame frame(av_frame_alloc());
    if (frame == nullptr) {
        LOG_ERROR(Lib_Videodec, "Failed to allocate frame");
        return ORBIS_VIDEODEC_ERROR_API_FAIL;
    }
    const int ret = avcodec_receive_frame(mCodecContext.get(), frame.get());
    // Needing more input and being fully drained are both normal, so they return success without a
    // picture.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
        return 0;
    }
    if (ret < 0) {
        LOG_ERROR(Lib_Videodec, "Error receiving frame from decoder: {}", ret);
        return ORBIS_VIDEODEC_ERROR_API_FAIL;
    }
    return Deliver(std::move(frame), frame_buffer, picture_info);
}

// Owns the frame it is given, so a converted copy can replace it and the decoder's frame is
// released at that point.
std::int32_t VdecDecoder::Deliver(FFmpeg::Frame frame, OrbisVideodecFrameBuffer& frame_buffer,
                                  OrbisVideodecPictureInfo& picture_info) {
    if (frame->format != AV_PIX_FMT_NV12) {
        frame = ConvertNV12Frame(*frame);
        if (frame == nullptr) {
            return ORBIS_VIDEODEC_ERROR_API_FAIL;
        }
    }
    if (!CopyNV12Data(static_cast<std::uint8_t*>(frame_buffer.pFrameBuffer), frame_buffer.frameBufferSize, *frame)) {
        LOG_ERROR(Lib_Videodec, "Frame buffer of {} bytes too small for a {}x{} picture",
                  frame_buffer.frameBufferSize, frame->width, frame->height);
        return ORBIS_VIDEODEC_ERROR_FRAME_BUFFER_SIZE;
    }
    const auto width = static_cast<std::uint32_t>(frame->width);
    const auto height = static_cast<std::uint32_t>(frame->height);
    picture_info.isValid = 1;
    picture_info.codecType = 0;
    // Width is padded to 16 but the pitch to 64: a picture 854 wide reports frameWidth 864 and
    // framePitch 896.
    picture_info.frameWidth = static_cast<std::uint32_t>(AlignUp(width, 16));
    picture_info.framePitch = static_cast<std::uint32_t>(AlignUp(width, 64));
    picture_info.frameHeight = static_cast<std::uint32_t>(AlignUp(height, 16));
    picture_info.isErrorPic = 0;
    picture_info.ptsData = static_cast<std::uint64_t>(frame->pts);
    picture_info.attachedData = static_cast<std::uint64_t>(frame->reordered_opaque);
    OrbisVideodecAvcInfo& avc = picture_info.codec.avc;
    avc.colourPrimaries = static_cast<std::uint8_t>(frame->color_primaries);
    avc.frameCropLeftOffset = 0;
    // Measured from the pitch, not from frameWidth: 896 - 854 = 42 in the same example. At the
    // bottom, height 1080 gives 1088 - 1080 = 8.
    avc.frameCropRightOffset = picture_info.framePitch - width;
    avc.frameCropTopOffset = 0;
    avc.frameCropBottomOffset = picture_info.frameHeight - height;
    return 0;
}

// Scaling fills in pixels only, so the metadata is carried over by hand. Deliver reads pts,
// reordered_opaque and color_primaries from the result, and a field left out here would be lost
// for converted pictures alone.
FFmpeg::Frame VdecDecoder::ConvertNV12Frame(const AVFrame& frame) {
    FFmpeg::Frame nv12(av_frame_alloc());
    nv12->format = AV_PIX_FMT_NV12;
    nv12->width = frame.width;
    nv12->height = frame.height;
    nv12->crop_top = frame.crop_top;
    nv12->crop_bottom = frame.crop_bottom;
    nv12->crop_left = frame.crop_left;
    nv12->crop_right = frame.crop_right;
    nv12->sample_aspect_ratio = frame.sample_aspect_ratio;
    nv12->reordered_opaque = frame.reordered_opaque;
    nv12->color_primaries = frame.color_primaries;
    nv12->pts = frame.pts;
    // A negative value, which includes FFmpeg's marker for an unset timestamp, becomes 0.
    nv12->pkt_dts = frame.pkt_dts >= 0 ? frame.pkt_dts : 0;
    // Needs format, width and height set beforehand. Alignment 0 lets FFmpeg choose, so rows may
    // be longer than the picture, which CopyNV12Data handles through linesize.
    int ret = av_frame_get_buffer(nv12.get(), 0);
    // sws_getCachedContext either reuses the context passed in or frees it and returns another.
    // The old one is therefore released from mSwsContext first; if it were still owned there, it
    // would be freed twice.
    if (ret >= 0) {
        // A picture of another size or format than the last gets a context of its own.
        mSwsContext.reset(sws_getCachedContext(mSwsContext.release(), frame.width, frame.height,
                                               static_cast<AVPixelFormat>(frame.format), frame.width,
                                               frame.height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr,
                                               nullptr, nullptr));
        // A missing context is turned into an error code so that one check below covers
        // allocation, context and scaling. On success sws_scale returns the number of rows
        // written, which is not negative.
        ret = mSwsContext == nullptr ? AVERROR(EINVAL)
                                     : sws_scale(mSwsContext.get(), frame.data, frame.linesize, 0, frame.height,
                                                 nv12->data, nv12->linesize);
    }
    if (ret < 0) {
        LOG_ERROR(Lib_Videodec, "Could not convert to NV12: {}", FFmpeg::ErrorText(ret));
        // Deliver turns the null frame into ORBIS_VIDEODEC_ERROR_API_FAIL, with isValid still 0.
        return nullptr;
    }
    return nv12;
}

} // namespace Libraries::Videodec
