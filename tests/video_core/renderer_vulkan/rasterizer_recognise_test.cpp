// Compute shaders that only copy or clear surface memory, dispatched through the real command
// processor: the ones that fit are done as image work on the texture cache's images and never
// dispatched, the others run as written. Images come from draws into 64 x 64 RGBA8 targets.
#include <array>
#include <cstring>
#include <vector>

#include "rasterizer_draw_fixture.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan::Test {
namespace {

constexpr u32 TargetBytes = Size * Size * 4;
// Bytes one group of 64 threads moves in a copy, and elements it writes in a clear.
constexpr u32 CopyGroupBytes = 256;
constexpr u32 ClearGroupElements = 128;

const auto Everywhere = [](u32, u32) { return true; };
std::array<float, 4> Vu(float u, float v) {
    return {v, u, 0.75f, 1.0f};
}

class RasterizerRecogniseTest : public RasterizerDrawTest {
protected:
    void SetUp() override {
        RasterizerDrawTest::SetUp();
        targets[1] = AddTarget(1);
    }

    // A formatted 32-bit buffer descriptor, as the copy and clear shaders take them.
    static std::array<u32, 4> FormattedWords(const void* at, u32 bytes) {
        std::array<u32, 4> words = BufferWords(at, bytes);
        AmdGpu::Buffer sharp{};
        std::memcpy(&sharp, words.data(), sizeof(sharp));
        sharp.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
        std::memcpy(words.data(), &sharp, sizeof(sharp));
        return words;
    }

    // Program registers and user data of a shader with 64 threads per group; with `group_id`
    // the group id x follows the user data.
    static void ProgramCompute(Pm4Builder& b, const u8* shader,
                               const std::vector<std::array<u32, 4>>& buffers, bool group_id) {
        constexpr u32 NumThreadX = 0x207, PgmLo = 0x20C, PgmRsrc1 = 0x212, UserData = 0x240;
        const u32 user_sgprs = static_cast<u32>(buffers.size() * 4);
        const u32 rsrc2 = (user_sgprs << 1) | (group_id ? 1u << 7 : 0);
        const u64 pgm = reinterpret_cast<u64>(shader) >> 8;
        std::vector<u32> user{UserData};
        for (const auto& words : buffers) {
            user.insert(user.end(), words.begin(), words.end());
        }
        b.SetShReg(NumThreadX, {64, 1, 1})
            .SetShReg(PgmLo, {static_cast<u32>(pgm), static_cast<u32>(pgm >> 32)})
            .SetShReg(PgmRsrc1, {0x2f0040, rsrc2})
            .Packet(AmdGpu::PM4ItOpcode::SetShReg, user);
    }

    // Target 0 gets the (u, v) pattern and target 1 the (v, u) one, both written by the GPU.
    void DrawBothTargets() {
        Pm4Builder b;
        EmitState(b);
        b.DrawIndexAuto(3);
        Submit(b);
        ASSERT_TRUE(EndFrameAndWait());
    }

    VideoCore::Image& ImageAt(const void* at) {
        VideoCore::TextureCache& cache = raster->GetTextureCache();
        const auto ids = cache.ImagesAt(reinterpret_cast<u64>(at));
        EXPECT_EQ(ids.size(), 1u);
        return cache.GetImage(ids.front());
    }
};

TEST_F(RasterizerRecogniseTest, BufferCopyBetweenTwoImagesIsAnImageCopy) {
    const u8* copy = LoadShader("cs_copy_format", 0xC0B1);
    DrawBothTargets();
    Pm4Builder b;
    ProgramCompute(b, copy,
                   {FormattedWords(targets[0], TargetBytes),
                    FormattedWords(targets[1], TargetBytes)},
                   true);
    b.DispatchDirect(TargetBytes / CopyGroupBytes, 1, 1, 1);
    RunAndWriteBack(b);
    ExpectPixels(targets[0], Everywhere, Uv);
    ExpectPixels(targets[1], Everywhere, Uv);
}

// The shader writes its first buffer: the copy runs from the second buffer's image into the
// first's. The destination was written by the CPU since its draw, so only the source has to hold
// current GPU contents; afterwards the destination is GPU-written, clean and watched again.
TEST_F(RasterizerRecogniseTest, CopyWithTheWrittenBufferFirstGoesIntoTheFirstImage) {
    const u8* copy = LoadShader("cs_copy_format_dst_first", 0xC0B2);
    DrawBothTargets();
    reinterpret_cast<std::atomic<u32>*>(targets[1])->store(0x01020304);
    Pm4Builder b;
    ProgramCompute(b, copy,
                   {FormattedWords(targets[1], TargetBytes),
                    FormattedWords(targets[0], TargetBytes)},
                   true);
    b.DispatchDirect(TargetBytes / CopyGroupBytes, 1, 1, 1);
    Submit(b);
    ASSERT_TRUE(EndFrameAndWait());
    cp->SendCommand<true>([&] {
        const u32 flags = ImageAt(targets[1]).flags;
        EXPECT_TRUE(flags & VideoCore::ImageFlagBits::GpuModified);
        EXPECT_FALSE(flags & VideoCore::ImageFlagBits::Dirty);
    });
    Pm4Builder none;
    RunAndWriteBack(none);
    ExpectPixels(targets[1], Everywhere, Uv);
    // The copy's destination is watched again: a later CPU write reaches its image.
    reinterpret_cast<std::atomic<u32>*>(targets[1])->store(0x05060708);
    cp->SendCommand<true>([&] {
        EXPECT_TRUE(ImageAt(targets[1]).flags & VideoCore::ImageFlagBits::Dirty);
    });
}

// Shapes that are no image copy are dispatched as written: one group short of the image leaves
// its last row alone, and a third buffer that is not the flattened user data adds its value.
TEST_F(RasterizerRecogniseTest, CopiesThatDoNotFitAreDispatched) {
    float* bias = reinterpret_cast<float*>(GuestHeap::Get().Block(256));
    bias[0] = 0.0f;
    struct Case {
        const char* name;
        const char* shader;
        u64 hash;
        u32 groups;
        bool extra;
        u32 rows_copied;
    };
    for (const Case& c : {Case{"one group short", "cs_copy_format", 0xC0B3, 63, false, 63},
                          Case{"third guest buffer", "cs_copy_format_extra", 0xC0B4, 64, true,
                               64}}) {
        SCOPED_TRACE(c.name);
        targets[0] = AddTarget(0);
        targets[1] = AddTarget(1);
        DrawBothTargets();
        // Both patterns in guest memory, where the shader's buffers read and write them; an
        // image copy would change only the images.
        cp->SendCommand<true>([&] {
            VideoCore::TextureCache& cache = raster->GetTextureCache();
            for (u32* target : targets) {
                for (const VideoCore::ImageId id : cache.ImagesAt(reinterpret_cast<u64>(target))) {
                    cache.DownloadImageMemory(id, true);
                }
            }
        });
        const u8* copy = LoadShader(c.shader, c.hash);
        std::vector<std::array<u32, 4>> buffers{FormattedWords(targets[0], TargetBytes),
                                                FormattedWords(targets[1], TargetBytes)};
        if (c.extra) {
            buffers.push_back(BufferWords(bias, 256));
        }
        Pm4Builder b;
        ProgramCompute(b, copy, buffers, true);
        b.DispatchDirect(c.groups, 1, 1, 1);
        Submit(b);
        ASSERT_TRUE(EndFrameAndWait());
        // Each element went through the shader as a float: compare bits, not colours.
        const u32* image = targets[1];
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                const u32 expected = y < c.rows_copied ? LoadGuest<u32>(&targets[0][y * Size + x])
                                                       : Pack(Vu((x + 0.5f) / Size,
                                                                 (y + 0.5f) / Size));
                const u32 got = LoadGuest<u32>(&image[y * Size + x]);
                if (y < c.rows_copied) {
                    ASSERT_EQ(got, expected) << "pixel " << x << "," << y;
                } else {
                    // Rounding of the draw may differ by one step per component.
                    for (u32 k = 0; k < 4; ++k) {
                        const int g = static_cast<int>((got >> (8 * k)) & 0xFF);
                        const int w = static_cast<int>((expected >> (8 * k)) & 0xFF);
                        ASSERT_LE(std::abs(g - w), 1) << "pixel " << x << "," << y;
                    }
                }
            }
        }
    }
}

TEST_F(RasterizerRecogniseTest, BufferFillOfAnImageIsAnImageClear) {
    const u8* clear = LoadShader("cs_clear_format", 0xC1EA);
    float* value = reinterpret_cast<float*>(GuestHeap::Get().Block(256));
    const std::array<float, 4> colour{1.0f, 0.0f, 0.5f, 1.0f};
    std::memcpy(value, colour.data(), sizeof(colour));
    DrawBothTargets();
    Pm4Builder b;
    ProgramCompute(b, clear, {BufferWords(value, 16), FormattedWords(targets[0], TargetBytes)},
                   true);
    b.DispatchDirect(TargetBytes / 4 / ClearGroupElements, 1, 1, 1);
    RunAndWriteBack(b);
    // Cleared through the image's own format: the value is a colour, not the shader's bits.
    ExpectPixels(targets[0], Everywhere, [&](float, float) { return colour; });
    ExpectPixels(targets[1], Everywhere, Vu);
}

// A clear value that is not 16 bytes, or that lies in memory the guest never mapped, is not
// taken from guest memory: the shader runs and stores the value's bits itself.
TEST_F(RasterizerRecogniseTest, ClearsThatDoNotFitAreDispatched) {
    float* value = reinterpret_cast<float*>(GuestHeap::Get().Block(256));
    value[0] = 1.0f;
    struct Case {
        const char* name;
        const void* at;
        u32 bytes;
        u32 expected;
    };
    // Page zero is never mapped; the shader's read of it yields 0.
    const void* unmapped = reinterpret_cast<const void*>(u64{0x1000});
    for (const Case& c : {Case{"32-byte value", value, 32, 0x3F800000u},
                          Case{"unmapped value", unmapped, 16, 0u}}) {
        SCOPED_TRACE(c.name);
        targets[0] = AddTarget(0);
        targets[1] = AddTarget(1);
        DrawBothTargets();
        const u8* clear = LoadShader("cs_clear_format", 0xC1EB);
        Pm4Builder b;
        ProgramCompute(b, clear, {BufferWords(c.at, c.bytes),
                                  FormattedWords(targets[0], TargetBytes)},
                       true);
        b.DispatchDirect(TargetBytes / 4 / ClearGroupElements, 1, 1, 1);
        Submit(b);
        ASSERT_TRUE(EndFrameAndWait());
        for (u32 i = 0; i < Size * Size; ++i) {
            ASSERT_EQ(LoadGuest<u32>(&targets[0][i]), c.expected) << "element " << i;
        }
    }
}

// A shader that writes a registered metadata area without reading one marks it cleared and is
// not dispatched, its other writes included; reading metadata or using an exclusive or makes it
// an ordinary dispatch.
TEST_F(RasterizerRecogniseTest, MetadataClearIsNotedOnlyForShadersThatOnlyWriteIt) {
    struct Case {
        const char* name;
        const char* shader;
        u64 hash;
        bool source_is_meta;
        bool recognised;
    };
    constexpr u32 Sentinel = 0xEEEEEEEE;
    for (const Case& c : {Case{"writes metadata", "cs_meta_clear", 0x3E7A, false, true},
                          Case{"reads metadata", "cs_meta_clear", 0x3E7A, true, false},
                          Case{"exclusive or", "cs_meta_clear_xor", 0x3E7B, false, false}}) {
        SCOPED_TRACE(c.name);
        u32* source = reinterpret_cast<u32*>(GuestHeap::Get().Block(4096));
        u32* meta = reinterpret_cast<u32*>(GuestHeap::Get().Block(4096));
        u32* plain = reinterpret_cast<u32*>(GuestHeap::Get().Block(4096));
        source[0] = 0;
        std::fill_n(meta, 64, Sentinel);
        std::fill_n(plain, 64, Sentinel);
        VideoCore::TextureCache& cache = raster->GetTextureCache();
        using Meta = VideoCore::TextureCache::MetaDataInfo;
        cp->SendCommand<true>([&] {
            cache.RegisterSurfaceMeta(reinterpret_cast<u64>(meta),
                                      Meta{VideoCore::TextureCache::MetaType::CMask, 0});
            if (c.source_is_meta) {
                cache.RegisterSurfaceMeta(reinterpret_cast<u64>(source),
                                          Meta{VideoCore::TextureCache::MetaType::CMask, 0});
            }
        });
        const u8* shader = LoadShader(c.shader, c.hash);
        Pm4Builder b;
        ProgramCompute(b, shader,
                       {BufferWords(source, 4), BufferWords(meta, 256), BufferWords(plain, 256)},
                       false);
        b.DispatchDirect(1, 1, 1, 1);
        Submit(b);
        ASSERT_TRUE(EndFrameAndWait());
        bool cleared = false;
        cp->SendCommand<true>(
            [&] { cleared = cache.IsMetaCleared(reinterpret_cast<u64>(meta), 5); });
        EXPECT_EQ(cleared, c.recognised);
        // The source word is 0, so the shaders store 0, or the thread index after the exclusive or.
        const bool flips = c.hash == 0x3E7B;
        for (u32 i = 0; i < 64; ++i) {
            const u32 written = c.recognised ? Sentinel : flips ? i : 0;
            ASSERT_EQ(LoadGuest<u32>(&plain[i]), written) << "element " << i;
        }
    }
}

} // namespace
} // namespace Vulkan::Test
