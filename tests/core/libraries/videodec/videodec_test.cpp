// H.264 clips with B-frames made by Debian's x264 at test time, decoded through the video
// decoder's entry points and compared with FFmpeg's own NV12 decode of the same clips.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/videodec/videodec.h"
#include "core/libraries/videodec/videodec_impl.h"
#include "../guest_arena.h"
#include "../media_streams.h"

namespace Libraries::Videodec::Test {
namespace {

using Clip = MediaStreams::H264Clip;
using GuestArena::Bytes;

// Copies an access unit into guest memory, because the decoder refuses one that lies on the
// ordinary host heap.
Bytes Guest(const std::vector<std::uint8_t>& bytes) {
    return Bytes(bytes.begin(), bytes.end());
}

// The entry points check thisSize and answer a wrong one with a struct size error, so records are
// built through here.
template <typename T>
T Sized() {
    T record{};
    record.thisSize = sizeof(T);
    return record;
}

// Keeps its own copy of the pixels, because the next decode or flush may write over the shared
// frame buffer.
struct Picture {
    OrbisVideodecPictureInfo info;
    std::vector<std::uint8_t> bytes;
};

// The two clips are encoded once and only read by the tests, while each test gets its own decoder
// and frame buffer. The decoder is configured for 320 × 176, the larger clip, so it can take both.
class Videodec : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/kel-videodec-XXXXXX";
        // mkdtemp replaces the X's in place, so the pattern must be a writable array and is copied
        // to dir_ only afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // 200 is no multiple of 64 and 120 none of 16, so clip a needs padding on the right and at
        // the bottom; clip b needs none.
        ASSERT_TRUE(MediaStreams::MakeH264Clip(dir_, "a", 200, 120, 12, a_));
        ASSERT_TRUE(MediaStreams::MakeH264Clip(dir_, "b", 320, 176, 6, b_));
    }
    static void TearDownTestSuite() {
        // With an error_code, a directory that can't be removed doesn't throw out of the teardown.
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
    }

    // The record is filled by position, so the values must follow its field order: the level comes
    // before width and height.
    static OrbisVideodecConfigInfo Config(std::int32_t w, std::int32_t h, std::int32_t dpb = 0, std::uint32_t level = 0) {
        return {sizeof(OrbisVideodecConfigInfo), 0, 0, level, w, h, dpb, 0};
    }

    void SetUp() override {
        // The query has to come first: its result is handed to the create call and also gives the
        // size of the frame buffer.
        const OrbisVideodecConfigInfo config = Config(320, 176);
        auto resources = Sized<OrbisVideodecResourceInfo>();
        ASSERT_EQ(sceVideodecQueryResourceInfo(&config, &resources), 0);
        ASSERT_EQ(sceVideodecCreateDecoder(&config, &resources, &ctrl_), 0);
        buffer_.assign(resources.maxFrameBufferSize, 0);
    }
    void TearDown() override {
        // A test may have deleted the decoder itself, which sets the handle to null; a second
        // delete would return a handle error.
        if (ctrl_.handle != nullptr) {
            EXPECT_EQ(sceVideodecDeleteDecoder(&ctrl_), 0);
        }
    }

    // Decodes unit `i` of `clip` with attached data 1000 + i and pts i; the picture, if any.
    std::int32_t Decode(const Clip& clip, std::size_t i, std::vector<Picture>& out, std::uint64_t buffer_size = 0) {
        Bytes unit = Guest(clip.Unit(i));
        // Both tags come from the unit index, so a picture that appears several calls later can
        // still be traced to its unit: unit 3 goes in with pts 3 and data 1003.
        const OrbisVideodecInputData input{sizeof(OrbisVideodecInputData), unit.data(), unit.size(), i, 0, 1000 + i};
        // A nonzero buffer_size changes only the size that is stated, not the memory behind it, so
        // a test can provoke a refusal.
        OrbisVideodecFrameBuffer frame{sizeof(OrbisVideodecFrameBuffer), buffer_.data(),
                                       buffer_size != 0 ? buffer_size : buffer_.size()};
        auto info = Sized<OrbisVideodecPictureInfo>();
        // 7 is neither of the two values Keep accepts, so a call that leaves the field untouched
        // fails the test.
        info.isValid = 7;
        const std::int32_t ret = sceVideodecDecode(&ctrl_, &input, &frame, &info);
        // Runs after a failed call too, so even a refusal must have set isValid; judging the
        // return code is left to the caller.
        Keep(info, out);
        return ret;
    }
    // Flushes until no picture is left.
    void Flush(std::vector<Picture>& out) {
        // The bound keeps a decoder that reports pictures without end from hanging the test; the
        // longer clip has only 12.
        for (int i = 0; i < 64; ++i) {
            OrbisVideodecFrameBuffer frame{sizeof(OrbisVideodecFrameBuffer), buffer_.data(), buffer_.size()};
            auto info = Sized<OrbisVideodecPictureInfo>();
            // A failed ASSERT returns from this helper only, so the calling test goes on and still
            // makes its own check of the picture count.
            ASSERT_EQ(sceVideodecFlush(&ctrl_, &frame, &info), 0);
            if (info.isValid == 0) {
                return;
            }
            Keep(info, out);
        }
        FAIL() << "flush never ran dry";
    }
    void Keep(const OrbisVideodecPictureInfo& info, std::vector<Picture>& out) {
        EXPECT_TRUE(info.isValid == 0 || info.isValid == 1);
        if (info.isValid == 1) {
            // The whole buffer is copied whatever the picture's size, so the bytes after a smaller
            // picture mean nothing.
            out.push_back({info, std::vector<std::uint8_t>(buffer_.begin(), buffer_.end())});
        }
    }

    // Picture k of `clip` laid out with pitch and aligned height, the padding rows repeating the
    // last row of each plane.
    static void ExpectPicture(const Clip& clip, std::size_t k, const Picture& picture) {
        SCOPED_TRACE(k);
        const std::size_t w = clip.width, h = clip.height;
        // Both round up: clip a gets pitch 256 and height 128, while clip b keeps 320 and 176.
        const std::size_t pitch = (w + 63) / 64 * 64, aligned = (h + 15) / 16 * 16;
        const OrbisVideodecPictureInfo& info = picture.info;
        // The reported width rounds to 16 and not to 64 like the pitch: for clip a it is 208
        // beside a pitch of 256.
        EXPECT_EQ(info.frameWidth, (w + 15) / 16 * 16);
        EXPECT_EQ(info.framePitch, pitch);
        EXPECT_EQ(info.frameHeight, aligned);
        // The right crop counts from the pitch, not from frameWidth: 256 - 200 = 56 for clip a,
        // with 128 - 120 = 8 rows at the bottom.
        EXPECT_EQ(info.codec.avc.frameCropRightOffset, pitch - w);
        EXPECT_EQ(info.codec.avc.frameCropBottomOffset, aligned - h);
        const std::vector<std::uint8_t>& ref = clip.pictures[k];
        // Chroma follows the aligned luma rows, for clip a at 256 × 128 = 32768. The reference is
        // packed without padding, so its chroma begins at 200 × 120 = 24000.
        const std::uint8_t* chroma = picture.bytes.data() + pitch * aligned;
        for (std::size_t y = 0; y < aligned; ++y) {
            // Padding rows are compared with the last real row: in clip a, rows 120 to 127 all map
            // to 119. Only w bytes of each row are compared, so the bytes from there to the pitch
            // may hold anything.
            const std::size_t from = std::min(y, h - 1);
            ASSERT_EQ(std::memcmp(picture.bytes.data() + y * pitch, ref.data() + from * w, w), 0) << "luma row " << y;
        }
        // NV12 has half as many chroma rows, but U and V alternate in them, so a row is still w
        // bytes wide. In clip a, rows 60 to 63 repeat row 59.
        for (std::size_t y = 0; y < aligned / 2; ++y) {
            const std::size_t from = std::min(y, h / 2 - 1);
            ASSERT_EQ(std::memcmp(chroma + y * pitch, ref.data() + w * h + from * w, w), 0) << "chroma row " << y;
        }
        // The unit that carried picture k gave it its attached data and its pts.
        const std::size_t unit = clip.UnitOf(k);
        EXPECT_EQ(info.attachedData, 1000 + unit);
        EXPECT_EQ(info.ptsData, unit);
    }

    // Static because the suite's setup fills them before any fixture object exists.
    static inline std::string dir_;
    static inline Clip a_, b_;
    OrbisVideodecCtrl& ctrl_ = *GuestArena::New<OrbisVideodecCtrl>();
    Bytes buffer_;
};

// Units go in by decode order and pictures must come out by display order, so output k is compared
// with reference picture k and with the tags of whichever unit carried it.
TEST_F(Videodec, DecodesInDisplayOrderWithEachPicturesAttachedData) {
    // If the two orders were equal, the test would pass without any reordering, so the clip is
    // checked first.
    ASSERT_NE(a_.display, std::vector<std::size_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})) << "no B-frames";
    std::vector<Picture> pictures;
    for (std::size_t i = 0; i < a_.Units(); ++i) {
        ASSERT_EQ(Decode(a_, i, pictures), 0);
    }
    EXPECT_LT(pictures.size(), a_.Units()); // the decoder holds pictures back for reordering
    Flush(pictures);
    ASSERT_EQ(pictures.size(), a_.pictures.size());
    for (std::size_t k = 0; k < pictures.size(); ++k) {
        ExpectPicture(a_, k, pictures[k]);
    }

    // After a flush the decoder starts again, here with a clip of another size.
    pictures.clear();
    // The tags start again from 0 here, so any left over from the first clip would show as a
    // mismatch.
    for (std::size_t i = 0; i < b_.Units(); ++i) {
        ASSERT_EQ(Decode(b_, i, pictures), 0);
    }
    Flush(pictures);
    ASSERT_EQ(pictures.size(), b_.pictures.size());
    for (std::size_t k = 0; k < pictures.size(); ++k) {
        ExpectPicture(b_, k, pictures[k]);
    }
}

// States a buffer one byte too small until a picture is refused, then goes on with the full size.
// Calls before that may return 0, since the size matters only once a picture is ready to be
// written.
TEST_F(Videodec, TooSmallFrameBufferLosesOnlyThatPicture) {
    std::vector<Picture> pictures;
    bool refused = false;
    for (std::size_t i = 0; i < a_.Units(); ++i) {
        if (!refused) {
            // Filled anew before each call, so the check after the refusal shows that not even
            // part of the picture was written.
            buffer_.assign(buffer_.size(), 0xAB);
            const std::uint64_t small = NV12BufferSize(a_.width, a_.height) - 1;
            const std::int32_t ret = Decode(a_, i, pictures, small);
            if (ret == ORBIS_VIDEODEC_ERROR_FRAME_BUFFER_SIZE) {
                refused = true;
                EXPECT_TRUE(pictures.empty()); // the refused picture left no valid picture info
                EXPECT_TRUE(std::all_of(buffer_.begin(), buffer_.end(), [](std::uint8_t b) { return b == 0xAB; }));
            } else {
                ASSERT_EQ(ret, 0);
            }
            // The unit is not sent again after the refusal: the decoder has already taken it in,
            // and only the picture due for output is lost.
            continue;
        }
        ASSERT_EQ(Decode(a_, i, pictures), 0);
    }
    ASSERT_TRUE(refused);
    Flush(pictures);
    // The refusal costs picture 0, the first in display order, so 11 of 12 remain and output k is
    // picture k + 1.
    ASSERT_EQ(pictures.size(), a_.pictures.size() - 1);
    for (std::size_t k = 0; k < pictures.size(); ++k) {
        ExpectPicture(a_, k + 1, pictures[k]);
    }
}

TEST_F(Videodec, ResetDropsBufferedPictures) {
    std::vector<Picture> pictures;
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(Decode(a_, i, pictures), 0);
    }
    ASSERT_EQ(sceVideodecReset(&ctrl_), 0);
    Flush(pictures);
    // Whatever the first four units and the flush after the reset gave is thrown away, so the
    // count below covers only the second pass, which starts from unit 0 and must give all 12
    // pictures.
    pictures.clear();
    for (std::size_t i = 0; i < a_.Units(); ++i) {
        ASSERT_EQ(Decode(a_, i, pictures), 0);
    }
    Flush(pictures);
    ASSERT_EQ(pictures.size(), a_.pictures.size());
    ExpectPicture(a_, 0, pictures[0]);
}

// One set of records is spoiled and repaired step by step, so the order of the steps matters. Each
// refused call must leave the decoder alive, because the delete further down has to succeed.
TEST_F(Videodec, ArgumentsAndHandles) {
    Bytes unit = Guest(a_.Unit(0));
    OrbisVideodecInputData input{sizeof(OrbisVideodecInputData), unit.data(), unit.size(), 0, 0, 0};
    OrbisVideodecFrameBuffer frame{sizeof(OrbisVideodecFrameBuffer), buffer_.data(), buffer_.size()};
    auto info = Sized<OrbisVideodecPictureInfo>();
    EXPECT_EQ(sceVideodecDecode(nullptr, &input, &frame, &info), ORBIS_VIDEODEC_ERROR_ARGUMENT_POINTER);
    EXPECT_EQ(sceVideodecDecode(&ctrl_, &input, &frame, nullptr), ORBIS_VIDEODEC_ERROR_ARGUMENT_POINTER);
    frame.thisSize = 32;
    EXPECT_EQ(sceVideodecDecode(&ctrl_, &input, &frame, &info), ORBIS_VIDEODEC_ERROR_STRUCT_SIZE);
    EXPECT_EQ(sceVideodecFlush(&ctrl_, &frame, &info), ORBIS_VIDEODEC_ERROR_STRUCT_SIZE);
    frame.thisSize = sizeof(frame);
    info.thisSize = 100;
    EXPECT_EQ(sceVideodecFlush(&ctrl_, &frame, &info), ORBIS_VIDEODEC_ERROR_STRUCT_SIZE);
    info.thisSize = sizeof(info);

    // The failing call must overwrite this stale value with 0, so that a caller who looks at
    // isValid finds no picture.
    info.isValid = 5;
    input.auSize = 0;
    EXPECT_EQ(sceVideodecDecode(&ctrl_, &input, &frame, &info), ORBIS_VIDEODEC_ERROR_AU_SIZE);
    EXPECT_EQ(info.isValid, 0u);
    // auSize is still 0, so both fields are wrong here and the pointer error has to win over the
    // size error.
    input.pAuData = nullptr;
    EXPECT_EQ(sceVideodecDecode(&ctrl_, &input, &frame, &info), ORBIS_VIDEODEC_ERROR_AU_POINTER);

    // A deleted decoder's ctrl no longer reaches it.
    ASSERT_EQ(sceVideodecDeleteDecoder(&ctrl_), 0);
    EXPECT_EQ(ctrl_.handle, nullptr);
    // The input is valid again, which leaves the deleted handle as the only reason for the errors
    // that follow.
    input.pAuData = unit.data();
    input.auSize = unit.size();
    EXPECT_EQ(sceVideodecDecode(&ctrl_, &input, &frame, &info), ORBIS_VIDEODEC_ERROR_HANDLE);
    EXPECT_EQ(sceVideodecFlush(&ctrl_, &frame, &info), ORBIS_VIDEODEC_ERROR_HANDLE);
    EXPECT_EQ(sceVideodecReset(&ctrl_), ORBIS_VIDEODEC_ERROR_HANDLE);
    EXPECT_EQ(sceVideodecDeleteDecoder(&ctrl_), ORBIS_VIDEODEC_ERROR_HANDLE);
    // A null ctrl is a pointer error, unlike a ctrl whose handle is null, which is a handle error.
    EXPECT_EQ(sceVideodecDeleteDecoder(nullptr), ORBIS_VIDEODEC_ERROR_ARGUMENT_POINTER);
}

// Records and buffers that are not the game's memory, sent in the middle of a clip: each call is
// refused with its error before anything is decoded, so the clip still gives every picture.
TEST_F(Videodec, BuffersOutsideGuestMemoryAreRefusedWithoutLosingAPicture) {
    std::vector<Picture> pictures;
    // Stopping halfway leaves the decoder in the middle of its reordering, so a refused call that
    // disturbed its state would show in the final comparison.
    const std::size_t half = a_.Units() / 2;
    for (std::size_t i = 0; i < half; ++i) {
        ASSERT_EQ(Decode(a_, i, pictures), 0);
    }
    std::uint8_t* const unmapped = GuestArena::Unmapped();
    std::vector<std::uint8_t> host = a_.Unit(half); // host heap, not announced as guest memory
    Bytes unit = Guest(a_.Unit(half));
    // Each row has a single fault and the error it must give. The two pointers are passed as they
    // are; a flag swaps one record for the unmapped address or forges the handle.
    struct Case {
        const char* what;
        void* au;
        void* frame_buffer;
        bool bad_ctrl, bad_input, bad_info, forged_handle;
        std::int32_t error;
    };
    const Case cases[] = {
        {"unmapped access unit", unmapped, buffer_.data(), false, false, false, false,
         ORBIS_VIDEODEC_ERROR_AU_POINTER},
        {"host heap access unit", host.data(), buffer_.data(), false, false, false, false,
         ORBIS_VIDEODEC_ERROR_AU_POINTER},
        {"non-canonical access unit", reinterpret_cast<void*>(0xFFFF'8000'0000'0000ull), buffer_.data(),
         false, false, false, false, ORBIS_VIDEODEC_ERROR_AU_POINTER},
        {"null frame buffer", unit.data(), nullptr, false, false, false, false,
         ORBIS_VIDEODEC_ERROR_FRAME_BUFFER_POINTER},
        {"unmapped frame buffer", unit.data(), unmapped, false, false, false, false,
         ORBIS_VIDEODEC_ERROR_FRAME_BUFFER_POINTER},
        {"unmapped ctrl", unit.data(), buffer_.data(), true, false, false, false,
         ORBIS_VIDEODEC_ERROR_ARGUMENT_POINTER},
        {"unmapped input record", unit.data(), buffer_.data(), false, true, false, false,
         ORBIS_VIDEODEC_ERROR_ARGUMENT_POINTER},
        {"unmapped picture info", unit.data(), buffer_.data(), false, false, true, false,
         ORBIS_VIDEODEC_ERROR_ARGUMENT_POINTER},
        {"forged handle", unit.data(), buffer_.data(), false, false, false, true,
         ORBIS_VIDEODEC_ERROR_HANDLE},
    };
    for (const Case& c : cases) {
        // Carries the tags of the real unit at this position, and several rows its bytes too, so a
        // refused call that decoded anyway would feed that unit twice.
        const OrbisVideodecInputData input{sizeof(OrbisVideodecInputData), c.au, unit.size(), half, 0, 1000 + half};
        OrbisVideodecFrameBuffer frame{sizeof(OrbisVideodecFrameBuffer), c.frame_buffer, buffer_.size()};
        auto info = Sized<OrbisVideodecPictureInfo>();
        OrbisVideodecCtrl forged = ctrl_;
        // The forged handle points into the frame buffer, which is readable guest memory but holds
        // no decoder, so a test of the address alone would not catch it.
        forged.handle = reinterpret_cast<VdecDecoder*>(buffer_.data());
        OrbisVideodecCtrl* ctrl = c.bad_ctrl ? reinterpret_cast<OrbisVideodecCtrl*>(unmapped)
                                             : (c.forged_handle ? &forged : &ctrl_);
        const auto* in = c.bad_input ? reinterpret_cast<const OrbisVideodecInputData*>(unmapped) : &input;
        auto* out = c.bad_info ? reinterpret_cast<OrbisVideodecPictureInfo*>(unmapped) : &info;
        EXPECT_EQ(sceVideodecDecode(ctrl, in, &frame, out), c.error) << c.what;
        // Flush takes no access unit or input record, so rows with a fault there have nothing to
        // fail on. Those with a bad frame buffer or a forged handle must give the same error as
        // the decode.
        if (c.frame_buffer != buffer_.data() || c.forged_handle) {
            EXPECT_EQ(sceVideodecFlush(ctrl, &frame, out), c.error) << c.what;
        }
    }
    // Resumes with the very unit the refused calls offered, since none of them may have used it
    // up.
    for (std::size_t i = half; i < a_.Units(); ++i) {
        ASSERT_EQ(Decode(a_, i, pictures), 0);
    }
    Flush(pictures);
    ASSERT_EQ(pictures.size(), a_.pictures.size());
    for (std::size_t k = 0; k < pictures.size(); ++k) {
        ExpectPicture(a_, k, pictures[k]);
    }
}

// Compares the queried sizes with fixed numbers. Where width and height are zero the level
// decides: 150 asks for 12457984 bytes a frame, while 0 gives the same 3358720 as an explicit 1920
// × 1080.
TEST(VideodecResources, SizesForTheWorstCase) {
    struct Case {
        std::int32_t w, h, dpb;
        std::uint32_t level;
        std::uint64_t frame, cpu_gpu;
    };
    const Case cases[] = {
        {1920, 1080, 0, 0, 3358720, 41975808},
        {0, 0, 4, 150, 12457984, 83136512},
        {1280, 720, 3, 0, 1398784, 15382528},
        {0, 0, 0, 0, 3358720, 41975808}, // no size, low level: 1920 × 1080
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        const OrbisVideodecConfigInfo config{sizeof(OrbisVideodecConfigInfo), 0, 0, c.level, c.w, c.h, c.dpb, 0};
        auto resources = Sized<OrbisVideodecResourceInfo>();
        ASSERT_EQ(sceVideodecQueryResourceInfo(&config, &resources), 0);
        // This maximum is more than the padded picture alone: for 1920 × 1080 it is 3358720,
        // against 1920 × 1088 × 3 / 2 = 3133440 from NV12BufferSize.
        EXPECT_EQ(resources.maxFrameBufferSize, c.frame);
        EXPECT_EQ(resources.cpuGpuMemorySize, c.cpu_gpu);
        EXPECT_EQ(resources.cpuMemorySize, 16777216u);
        EXPECT_EQ(resources.frameBufferAlignment, 256u);
    }
    auto config = Sized<OrbisVideodecConfigInfo>();
    // Only the size is wrong, as an otherwise zero config is accepted above. Create must refuse it
    // as the query does and leave the handle null.
    config.thisSize = 48;
    auto resources = Sized<OrbisVideodecResourceInfo>();
    OrbisVideodecCtrl ctrl{};
    EXPECT_EQ(sceVideodecQueryResourceInfo(&config, &resources), ORBIS_VIDEODEC_ERROR_STRUCT_SIZE);
    EXPECT_EQ(sceVideodecCreateDecoder(&config, &resources, &ctrl), ORBIS_VIDEODEC_ERROR_STRUCT_SIZE);
    EXPECT_EQ(ctrl.handle, nullptr);
    EXPECT_EQ(sceVideodecQueryResourceInfo(nullptr, &resources), ORBIS_VIDEODEC_ERROR_ARGUMENT_POINTER);
}

// A 1920 × 1080 picture: rows of exactly the pitch, copied a plane at a time, and eight padding
// rows that repeat the last row.
TEST(VideodecLayout, FullHdPictureIsPaddedToTheAlignedHeight) {
    FFmpeg::Frame frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_NV12;
    frame->width = 1920;
    frame->height = 1080;
    // Format and dimensions must be set before this call, which sizes the planes from them. With
    // alignment 0 FFmpeg chooses the row stride itself, so the loops step by linesize and not by
    // 1920.
    ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    for (int y = 0; y < 1080; ++y) {
        // Each row holds its own number modulo 256, and chroma rows three times theirs, so a row
        // copied from the wrong place is noticed.
        std::memset(frame->data[0] + y * frame->linesize[0], y & 0xFF, 1920);
    }
    for (int y = 0; y < 540; ++y) {
        std::memset(frame->data[1] + y * frame->linesize[1], (y * 3) & 0xFF, 1920);
    }
    const std::uint64_t size = NV12BufferSize(1920, 1080);
    ASSERT_EQ(size, 1920u * 1088 * 3 / 2);
    std::vector<std::uint8_t> out(size, 0);
    ASSERT_TRUE(CopyNV12Data(out.data(), size, *frame));
    // Row 1079 is the last real luma row and holds 55; row 1087, the last padding row, must hold
    // the same.
    EXPECT_EQ(out[1079 * 1920], 1079 & 0xFF);
    EXPECT_EQ(out[1087 * 1920 + 5], 1079 & 0xFF);
    const std::size_t chroma = 1920 * 1088;
    // Chroma has 540 real rows and 4 of padding, so rows 539 and 543 must both hold 1617 & 0xFF =
    // 81.
    EXPECT_EQ(out[chroma + 539 * 1920], (539 * 3) & 0xFF);
    EXPECT_EQ(out[chroma + 543 * 1920 + 7], (539 * 3) & 0xFF);
    // One byte too few must refuse the copy as a whole.
    EXPECT_FALSE(CopyNV12Data(out.data(), size - 1, *frame));
}

} // namespace
} // namespace Libraries::Videodec::Test
