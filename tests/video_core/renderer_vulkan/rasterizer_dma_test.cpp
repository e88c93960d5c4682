// DMA fills, copies, batches and GDS reads through the real command processor and the device
// rasterizer: in place for memory the GPU never wrote, on the GPU otherwise, with the cached
// buffers and images over the written range seeing the new bytes.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "gpu/videoout/video_out_driver.h"
#include "rasterizer_fixture.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan::Test {
namespace {

using Pm4Test::Pm4Builder;

// DMA_DATA selectors.
constexpr u32 SelMemory = 0, SelGds = 1, SelData = 2;
constexpr u32 Base = 500;
constexpr u32 EosGdsStore = 1;

// One DMA packet and what it does to a block of bytes: a fill (src_sel data) or a copy, with
// offsets into the block.
struct DmaCase {
    const char* name;
    bool fill;
    u32 src;
    u32 dst;
    u32 bytes;
    u32 value;
    bool dropped;
};

// What a DMA packet must leave in `model`.
void Apply(const DmaCase& c, std::vector<u8>& model) {
    if (c.dropped) {
        return;
    }
    if (c.fill) {
        for (u32 at = 0; at < c.bytes; at += 4) {
            std::memcpy(&model[c.dst + at], &c.value, 4);
        }
    } else {
        std::memmove(&model[c.dst], &model[c.src], c.bytes);
    }
}

class RasterizerDmaTest : public RasterizerTest {
protected:
    void SetUp() override {
        RasterizerTest::SetUp();
        shader = LoadShader("cs_groups", GroupsShaderHash);
    }

    // A block whose byte i holds (i * 7 + salt) & 0xFF.
    static u8* Patterned(u64 bytes, u32 salt) {
        u8* block = GuestHeap::Get().Block(bytes);
        for (u64 i = 0; i < bytes; ++i) {
            block[i] = static_cast<u8>(i * 7 + salt);
        }
        return block;
    }
    static void Dma(Pm4Builder& b, const DmaCase& c, u8* block) {
        if (c.fill) {
            b.DmaData(SelData, SelMemory, c.value, reinterpret_cast<u64>(block + c.dst), c.bytes);
        } else {
            b.DmaData(SelMemory, SelMemory, reinterpret_cast<u64>(block + c.src),
                      reinterpret_cast<u64>(block + c.dst), c.bytes);
        }
    }
    // Every byte of `block` read through the guest view (faulting in GPU-written bytes).
    static void ExpectBytes(const u8* block, const std::vector<u8>& model, const char* name) {
        for (size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(LoadGuest<u8>(block + i), model[i]) << name << ", byte " << i;
        }
    }
    template <typename F>
    void OnCp(F&& func) {
        cp->SendCommand<true>(std::forward<F>(func));
    }

    // The cases, run on a block with no GPU data (in place) or on bytes a dispatch wrote (GPU).
    static constexpr DmaCase Cases[] = {
        {"aligned fill", true, 0, 16, 8, 0xA5A55A5Au, false},
        {"unaligned fill", true, 0, 2, 8, 0x11111111u, true},
        {"unaligned copy", false, 3, 1001, 13, 0, false},
        {"overlapping copy forward", false, 0, 5, 64, 0, false},
        {"overlapping copy backward", false, 69, 64, 64, 0, false},
    };

    u8* shader{};
};

TEST_F(RasterizerDmaTest, FillsAndCopiesOfMemoryTheGpuNeverWroteAreDoneInPlace) {
    for (const DmaCase& c : Cases) {
        u8* block = Patterned(2048, 3);
        std::vector<u8> model(block, block + 2048);
        Pm4Builder b;
        Dma(b, c, block);
        Submit(b);
        ASSERT_TRUE(EndFrameAndWait());
        Apply(c, model);
        ExpectBytes(block, model, c.name);
        EXPECT_FALSE(raster->GetBufferCache().HasGpuData(reinterpret_cast<u64>(block), 2048))
            << c.name;
    }
}

TEST_F(RasterizerDmaTest, FillsAndCopiesOfGpuWrittenMemoryAreRecordedOnTheGpu) {
    constexpr u32 Bytes = 4 * GroupsSize * 4;
    for (const DmaCase& c : Cases) {
        u8* input = Patterned(Bytes, 11);
        u8* output = GuestHeap::Get().Block(Bytes);
        Pm4Builder b;
        ProgramGroups(b, shader, input, output, Bytes, Base);
        b.DispatchDirect(4, 1, 1, 1);
        Dma(b, c, output);
        Submit(b);
        ASSERT_TRUE(EndFrameAndWait());
        std::vector<u8> model(Bytes);
        for (u32 i = 0; i < Bytes / 4; ++i) {
            u32 word;
            std::memcpy(&word, input + 4 * i, 4);
            word = 2 * word + Base;
            std::memcpy(&model[4 * i], &word, 4);
        }
        Apply(c, model);
        EXPECT_TRUE(raster->GetBufferCache().HasGpuData(reinterpret_cast<u64>(output), Bytes))
            << c.name;
        ExpectBytes(output, model, c.name);
    }
}

TEST_F(RasterizerDmaTest, CopyOfGpuWrittenBytesIntoHostMemoryLandsThere) {
    constexpr u32 Bytes = GroupsSize * 4;
    u8* input = Patterned(Bytes, 5);
    u8* output = GuestHeap::Get().Block(Bytes);
    u8* target = Patterned(Bytes, 9);
    std::vector<u8> model(target, target + Bytes);
    Pm4Builder b;
    ProgramGroups(b, shader, input, output, Bytes, Base);
    b.DispatchDirect(1, 1, 1, 1)
        .DmaData(SelMemory, SelMemory, reinterpret_cast<u64>(output + 6),
                 reinterpret_cast<u64>(target + 1), 31);
    Submit(b);
    ASSERT_TRUE(EndFrameAndWait());
    for (u32 i = 0; i < 31; ++i) {
        const u32 word_at = (6 + i) / 4;
        u32 word;
        std::memcpy(&word, input + 4 * word_at, 4);
        word = 2 * word + Base;
        model[1 + i] = static_cast<u8>(word >> (8 * ((6 + i) % 4)));
    }
    ExpectBytes(target, model, "copy out of GPU data");
}

TEST_F(RasterizerDmaTest, BufferCachedInputSeesInPlaceFillsAndCopies) {
    constexpr u32 Bytes = 2 * GroupsSize * 4;
    u32* input = reinterpret_cast<u32*>(Patterned(Bytes, 1));
    u32* output = reinterpret_cast<u32*>(GuestHeap::Get().Block(Bytes));
    u32* source = reinterpret_cast<u32*>(GuestHeap::Get().Block(Bytes));
    for (u32 i = 0; i < GroupsSize; ++i) {
        source[i] = 40 + i;
    }
    // The first dispatch caches the input in the buffer cache; the DMA writes then land in
    // guest memory and the second dispatch must read them.
    Pm4Builder b;
    ProgramGroups(b, shader, input, output, Bytes, Base);
    b.DispatchDirect(2, 1, 1, 1)
        .DmaData(SelData, SelMemory, 7, reinterpret_cast<u64>(input), GroupsSize * 4)
        .DmaData(SelMemory, SelMemory, reinterpret_cast<u64>(source),
                 reinterpret_cast<u64>(input + GroupsSize), GroupsSize * 4)
        .DispatchDirect(2, 1, 1, 1);
    Submit(b);
    ASSERT_TRUE(EndFrameAndWait());
    for (u32 i = 0; i < 2 * GroupsSize; ++i) {
        const u32 in = i < GroupsSize ? 7 : 40 + (i - GroupsSize);
        ASSERT_EQ(LoadGuest<u32>(&output[i]), 2 * in + Base) << "element " << i;
    }
}

TEST_F(RasterizerDmaTest, BatchMergesAdjacentDestinationsAndFallsBackWhenASourceIsWritten) {
    u8* block = Patterned(0x1000, 2);
    std::vector<u8> model(block, block + 0x1000);
    const auto copy = [&](Pm4Builder& b, u32 src, u32 dst, u32 bytes) {
        b.DmaData(SelMemory, SelMemory, reinterpret_cast<u64>(block + src),
                  reinterpret_cast<u64>(block + dst), bytes);
        std::memmove(&model[dst], &model[src], bytes);
    };
    // Each test runs in a process of its own, so these are the process's first batches.
    testing::internal::CaptureStderr();
    // The command processor reads each buffer until the frame ends.
    std::array<Pm4Builder, 3> rounds;
    for (u32 round = 0; round < 3; ++round) {
        // Adjacent destinations, sources apart from them: one batch of one merged range.
        copy(rounds[round], 0x800 + 0x10 * round, 0x100, 0x100);
        copy(rounds[round], 0x900, 0x200, 0x100);
        Submit(rounds[round]);
    }
    // The second copy reads what the first writes: copied one by one, in order.
    Pm4Builder dependent;
    copy(dependent, 0x400, 0x600, 0x40);
    copy(dependent, 0x600, 0x700, 0x40);
    Submit(dependent);
    ASSERT_TRUE(EndFrameAndWait());
    const std::string err = testing::internal::GetCapturedStderr();
    ExpectBytes(block, model, "batch");
    EXPECT_NE(err.find("CP_DMA_BATCH batches=1 copies=2 ranges=1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("CP_DMA_BATCH batches=2 copies=4 ranges=2\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("CP_DMA_BATCH batches=3"), std::string::npos) << err;
    EXPECT_EQ(err.find("CP_DMA_BATCH batches=4"), std::string::npos) << err;
}

TEST_F(RasterizerDmaTest, GdsFillsCopiesAndReadsStayInsideTheWindow) {
    u32* out = reinterpret_cast<u32*>(Patterned(4096, 4));
    u32* in = reinterpret_cast<u32*>(Patterned(4096, 8));
    // The command processor's own stores of GDS words go to a page the GPU does not write.
    u32* stores = reinterpret_cast<u32*>(Patterned(4096, 12));
    in[0] = 0x1234;
    in[1] = 0x5678;
    const u32 sentinel = out[10];
    Pm4Builder b;
    b.DmaData(SelData, SelGds, 0xC0DE, 0x100, 16)
        .DmaData(SelMemory, SelGds, reinterpret_cast<u64>(in), 0xFFF8, 8)
        // Past the 64 KiB window: both dropped.
        .DmaData(SelData, SelGds, 0xBAD, 0xFFFC, 8)
        .DmaData(SelData, SelGds, 0xBAD, 0x10000, 4)
        .DmaData(SelGds, SelMemory, 0x100, reinterpret_cast<u64>(out), 16)
        .DmaData(SelGds, SelMemory, 0xFFF8, reinterpret_cast<u64>(out + 4), 8)
        .DmaData(SelGds, SelMemory, 0xFFFC, reinterpret_cast<u64>(out + 10), 8)
        .EventWriteEos(stores, EosGdsStore, 0xFFFC | (1u << 16))
        .EventWriteEos(stores + 1, EosGdsStore, 0xFFFE | (1u << 16));
    Submit(b);
    ASSERT_TRUE(EndFrameAndWait());
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(LoadGuest<u32>(&out[i]), 0xC0DEu) << i;
    }
    EXPECT_EQ(LoadGuest<u32>(&out[4]), 0x1234u);
    EXPECT_EQ(LoadGuest<u32>(&out[5]), 0x5678u);
    EXPECT_EQ(LoadGuest<u32>(&stores[0]), 0x5678u);
    EXPECT_EQ(LoadGuest<u32>(&stores[1]), 0u);
    EXPECT_EQ(LoadGuest<u32>(&out[10]), sentinel);
}

TEST_F(RasterizerDmaTest, UnmappedDestinationsAreNeverWritten) {
    u8* block = Patterned(4096, 6);
    std::vector<u8> model(block, block + 4096);
    // Just past the guest heap, where nothing is mapped for the guest.
    const u64 unmapped = reinterpret_cast<u64>(GuestHeap::Get().base()) + GuestHeap::Size;
    Pm4Builder b;
    b.DmaData(SelData, SelMemory, 1, unmapped, 64)
        .DmaData(SelMemory, SelMemory, reinterpret_cast<u64>(block), unmapped - 32, 64)
        .DmaData(SelMemory, SelMemory, unmapped - 32, reinterpret_cast<u64>(block), 64);
    Submit(b);
    ASSERT_TRUE(EndFrameAndWait());
    ExpectBytes(block, model, "unmapped");
}

TEST_F(RasterizerDmaTest, CachedImagesOverAWrittenRangeAreRefreshed) {
    constexpr u32 Width = 64, Height = 16, Bytes = Width * Height * 4;
    u8* host_side = Patterned(Bytes, 1);
    u8* input = Patterned(Bytes, 2);
    u8* gpu_side = GuestHeap::Get().Block(Bytes);
    Pm4Builder first;
    ProgramGroups(first, shader, input, gpu_side, Bytes, Base);
    first.DispatchDirect(Bytes / 4 / GroupsSize, 1, 1, 1);
    Submit(first);
    ASSERT_TRUE(EndFrameAndWait());

    VideoCore::TextureCache& textures = raster->GetTextureCache();
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attrib.pixel_format = Libraries::VideoOut::PixelFormat::A8B8G8R8Srgb;
    group.attrib.tiling_mode = Libraries::VideoOut::TilingMode::Linear;
    group.attrib.width = Width;
    group.attrib.height = Height;
    group.attrib.pitch_in_pixel = Width;
    VideoCore::ImageId host_image, gpu_image;
    u32 host_flags{}, gpu_flags{};
    OnCp([&] {
        host_image = textures.RegisterVideoOutSurface(group, reinterpret_cast<u64>(host_side));
        gpu_image = textures.RegisterVideoOutSurface(group, reinterpret_cast<u64>(gpu_side));
        textures.UpdateImage(host_image);
        textures.UpdateImage(gpu_image);
        host_flags = textures.GetImage(host_image).flags & VideoCore::ImageFlagBits::Dirty;
        gpu_flags = textures.GetImage(gpu_image).flags & VideoCore::ImageFlagBits::Dirty;
    });
    ASSERT_EQ(host_flags, 0u);
    ASSERT_EQ(gpu_flags, 0u);

    Pm4Builder second;
    second.DmaData(SelData, SelMemory, 0x01020304, reinterpret_cast<u64>(host_side + 256), 64)
        .DmaData(SelData, SelMemory, 0x05060708, reinterpret_cast<u64>(gpu_side + 256), 64);
    Submit(second);
    ASSERT_TRUE(EndFrameAndWait());
    OnCp([&] {
        host_flags = textures.GetImage(host_image).flags;
        gpu_flags = textures.GetImage(gpu_image).flags;
    });
    EXPECT_NE(host_flags & VideoCore::ImageFlagBits::CpuDirty, 0u);
    EXPECT_NE(gpu_flags & VideoCore::ImageFlagBits::GpuDirty, 0u);
    EXPECT_EQ(LoadGuest<u32>(host_side + 256), 0x01020304u);
    EXPECT_EQ(LoadGuest<u32>(gpu_side + 256 + 60), 0x05060708u);
}

} // namespace
} // namespace Vulkan::Test
