// Random and edge-valued descriptor words (T#, V#, S#, colour and depth buffer registers) through
// the checks the binding code runs, and, where those accept them, through the surface
// description, the view description, the format, number-format and tiling tables, and the image
// and view made of them on the software device. Nothing may end the process; a valid T# drawn
// between the random ones gives the same description and a working image every time.
//
// The surface and view descriptions, the tables and the checks are compiled in with the
// sanitizers; the device is the software one, with the validation layer watching.
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "common/slot_vector.h"
#include "shader_recompiler/resource.h"
#include "tests/fuzz/fuzz_budget.h"
#include "video_core/amdgpu/descriptor_fault.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/test_device.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

// The software driver and the validation layer keep allocations until the process ends.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

using namespace VideoCore;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;
namespace LiverpoolToVK = Vulkan::LiverpoolToVK;

// The largest surface made on the device: the software device holds it in host memory.
constexpr u32 MaxDeviceBytes = 4u << 20;

AmdGpu::Image ValidTexture() {
    AmdGpu::Image image = AmdGpu::Image::Null(false);
    image.base_address = 0x100000 >> 8;
    image.width = 63;
    image.height = 31;
    image.pitch = 63;
    image.last_level = 2;
    image.tiling_index = static_cast<u64>(TileMode::Thin1DThin);
    return image;
}

// Sets one field of a T# to an edge value or a random one. The fields are those the binding
// reads; each `case` is one field.
void EditTexture(FuzzBudget& fuzz, AmdGpu::Image& t) {
    const auto edge = [&](u64 bits) -> u64 {
        const u64 max = (u64{1} << bits) - 1;
        const u64 picks[] = {0, 1, max, max - 1, max / 2, fuzz.Below(max + 1)};
        return picks[fuzz.Below(std::size(picks))];
    };
    switch (fuzz.Below(16)) {
    case 0:
        t.data_format = edge(6);
        break;
    case 1:
        t.num_format = edge(4);
        break;
    case 2:
        t.width = edge(14);
        break;
    case 3:
        t.height = edge(14);
        break;
    case 4:
        t.pitch = edge(14);
        break;
    case 5:
        t.depth = edge(13);
        break;
    case 6:
        t.tiling_index = fuzz.Below(32);
        break;
    case 7:
        t.type = fuzz.Below(16);
        break;
    case 8:
        t.last_level = fuzz.Below(16);
        break;
    case 9:
        t.base_level = fuzz.Below(16);
        break;
    case 10:
        t.base_array = edge(13);
        t.last_array = edge(13);
        break;
    case 11:
        t.dst_sel_x = fuzz.Below(8);
        t.dst_sel_y = fuzz.Below(8);
        t.dst_sel_z = fuzz.Below(8);
        t.dst_sel_w = fuzz.Below(8);
        break;
    case 12:
        t.pow2pad = fuzz.Below(2);
        break;
    case 13:
        t.alt_tile_mode = fuzz.Below(2);
        break;
    case 14:
        t.min_lod = edge(12);
        break;
    default: {
        // A whole random word.
        std::array<u32, 8> words{};
        std::memcpy(words.data(), &t, sizeof(t));
        words[fuzz.Below(words.size())] = static_cast<u32>(fuzz.rng());
        std::memcpy(&t, words.data(), sizeof(t));
        break;
    }
    }
}

// The level table of a description accepted by size: levels follow one another without gaps and
// fill the whole guest size.
void ExpectContiguousLevels(const ImageInfo& info, u64 seed) {
    ASSERT_GE(info.resources.levels, 1u) << seed;
    ASSERT_LE(info.resources.levels, ImageInfo::MAX_LEVELS) << seed;
    u64 offset = 0;
    for (u32 level = 0; level < info.resources.levels; ++level) {
        EXPECT_EQ(info.mips_layout[level].offset, offset) << seed << " level " << level;
        offset += info.mips_layout[level].size;
    }
    EXPECT_EQ(offset, info.guest_size) << seed;
}

class DescriptorFuzz : public Vulkan::Test::VulkanTest {
protected:
    // Makes the image and the view of an accepted T# on the device when it is small enough.
    bool MakeOnDevice(const ImageInfo& info, const ImageViewInfo& view_info) {
        if (info.guest_size > MaxDeviceBytes ||
            u64{info.size.width} * info.size.height * info.size.depth * info.resources.layers *
                    info.num_samples * 16 >
                MaxDeviceBytes) {
            return false;
        }
        // A format the device has no features for at all is a matter of the device's formats,
        // not of the descriptor: such surfaces are described, not made.
        const vk::Format host = instance().GetSupportedFormat(info.pixel_format, {});
        if (!instance().GetPhysicalDevice().getFormatProperties(host).optimalTilingFeatures) {
            return false;
        }
        Image image{instance(), views, info};
        if (image.backing == nullptr) {
            return false;
        }
        const ImageView& view = image.FindView(view_info);
        EXPECT_TRUE(static_cast<bool>(*view.image_view));
        return true;
    }

    Common::SlotVector<ImageView> views;
};

TEST_F(DescriptorFuzz, TexturesAreRefusedOrServedNeverFatal) {
    const AmdGpu::Image valid = ValidTexture();
    const Shader::ImageResource sampled{};
    ASSERT_FALSE(CheckImageDescriptor(valid, sampled).has_value());
    const ImageInfo reference{valid, sampled};
    ASSERT_NE(reference.guest_size, 0u);

    FuzzBudget fuzz;
    u64 refused = 0;
    u64 served = 0;
    u64 on_device = 0;
    while (fuzz.Next()) {
        // Every eighth input is the valid T#, read between the others.
        if (fuzz.inputs % 8 == 0) {
            ASSERT_FALSE(CheckImageDescriptor(valid, sampled).has_value());
            const ImageInfo again{valid, sampled};
            EXPECT_EQ(again.guest_size, reference.guest_size);
            EXPECT_EQ(again.pixel_format, vk::Format::eR8G8B8A8Unorm);
            for (u32 level = 0; level < 3; ++level) {
                EXPECT_EQ(again.mips_layout[level].size, reference.mips_layout[level].size);
                EXPECT_EQ(again.mips_layout[level].offset, reference.mips_layout[level].offset);
            }
            EXPECT_TRUE(MakeOnDevice(again, ImageViewInfo{valid, sampled}));
            continue;
        }
        AmdGpu::Image t = valid;
        if (fuzz.Below(8) == 0) {
            std::array<u32, 8> words{};
            for (u32& word : words) {
                word = static_cast<u32>(fuzz.rng());
            }
            std::memcpy(&t, words.data(), sizeof(t));
        } else {
            for (u64 edits = 1 + fuzz.Below(4); edits != 0; --edits) {
                EditTexture(fuzz, t);
            }
        }
        Shader::ImageResource binding{};
        binding.is_depth = fuzz.Below(4) == 0;
        binding.is_array = fuzz.Below(2) == 0;
        binding.is_written = fuzz.Below(4) == 0;
        // What the binding tries first: a null or undeclared T# is bound as null.
        if (t.Address() == 0 || t.GetDataFmt() == DataFormat::FormatInvalid ||
            !LiverpoolToVK::IsKnownSurfaceFormat(t.GetDataFmt(), t.GetNumberFmt())) {
            ++refused;
            continue;
        }
        if (CheckImageDescriptor(t, binding)) {
            ++refused;
            continue;
        }
        const ImageInfo info{t, binding};
        const ImageViewInfo view{t, binding};
        if (info.guest_size == 0) {
            ++refused;
            continue;
        }
        ++served;
        ExpectContiguousLevels(info, fuzz.seed);
        EXPECT_NE(view.format, vk::Format::eUndefined) << fuzz.seed;
        EXPECT_EQ(info.num_samples, t.NumSamples()) << fuzz.seed;
        // The tile lookups of a served description answer for its mode.
        (void)AmdGpu::GetMicroTileMode(info.tile_mode);
        (void)AmdGpu::GetPipeConfig(info.tile_mode);
        if (!binding.is_written && fuzz.Below(16) == 0 && MakeOnDevice(info, view)) {
            ++on_device;
        }
    }
    RecordProperty("inputs", static_cast<int>(fuzz.inputs));
    EXPECT_GT(refused, 0u);
    EXPECT_GT(served, 0u);
    EXPECT_GT(on_device, 0u);
}

TEST(DescriptorTables, BuffersSamplersAndFormatPairs) {
    // Every pair of number and data format: where a conversion exists it is the one the
    // binding uses, and where none does the guest's reading of it is None.
    for (u32 num = 0; num < 16; ++num) {
        for (u32 data = 0; data < 64; ++data) {
            const auto nf = static_cast<NumberFormat>(num);
            const auto df = static_cast<DataFormat>(data);
            if (AmdGpu::HasNumberConversion(nf, df)) {
                EXPECT_EQ(AmdGpu::GuestNumberConversion(nf, df), AmdGpu::MapNumberConversion(nf, df));
            } else {
                EXPECT_EQ(nf, NumberFormat::SnormNz);
                EXPECT_EQ(AmdGpu::GuestNumberConversion(nf, df), AmdGpu::NumberConversion::None);
            }
        }
    }

    FuzzBudget fuzz(1.0);
    while (fuzz.Next()) {
        std::array<u32, 4> words{};
        for (u32& word : words) {
            word = static_cast<u32>(fuzz.rng());
        }
        AmdGpu::Buffer v{};
        std::memcpy(&v, words.data(), sizeof(v));
        (void)v.GetDataFmt();
        (void)v.GetNumberFmt();
        (void)v.GetSize();
        (void)AmdGpu::NumComponents(v.GetDataFmt());
        const AmdGpu::CompMapping select = v.DstSelect();
        (void)LiverpoolToVK::ComponentMapping(select);
        (void)select.Inverse();
        (void)select.Apply(std::array{1.0f, 2.0f, 3.0f, 4.0f});
        (void)AmdGpu::GuestNumberConversion(v.GetRawNumberFmt(), v.GetRawDataFmt());

        AmdGpu::Sampler s{};
        std::memcpy(&s, words.data(), sizeof(s));
        if (s.Valid()) {
            (void)s.MaxAniso();
            (void)LiverpoolToVK::ClampMode(static_cast<AmdGpu::ClampMode>(s.clamp_x));
            (void)LiverpoolToVK::Filter(static_cast<AmdGpu::Filter>(s.xy_min_filter));
            (void)LiverpoolToVK::MipFilter(static_cast<AmdGpu::MipFilter>(s.mip_filter));
            (void)LiverpoolToVK::BorderColor(
                static_cast<AmdGpu::BorderColor>(s.border_color_type));
        }
    }
}

TEST(DescriptorTables, TargetsAreRefusedOrDescribedNeverFatal) {
    FuzzBudget fuzz(1.0);
    u64 colour = 0;
    u64 depth = 0;
    while (fuzz.Next()) {
        AmdGpu::ColorBuffer cb{};
        std::array<u32, sizeof(AmdGpu::ColorBuffer) / 4> cb_words{};
        for (u32& word : cb_words) {
            word = static_cast<u32>(fuzz.rng());
        }
        std::memcpy(&cb, cb_words.data(), sizeof(cb));
        // The render-target checks: a known format pair and a known tile mode.
        if (cb.base_address != 0 && cb.info.format != 0 && LiverpoolToVK::IsKnownColorFormat(cb) &&
            AmdGpu::IsKnownTileMode(cb.GetTileMode())) {
            const ImageInfo info{cb, AmdGpu::Liverpool::CbDbExtent{}};
            const ImageViewInfo view{cb};
            EXPECT_EQ(info.pixel_format, view.format);
            ++colour;
        }

        AmdGpu::DepthBuffer db{};
        std::array<u32, sizeof(AmdGpu::DepthBuffer) / 4> db_words{};
        for (u32& word : db_words) {
            word = static_cast<u32>(fuzz.rng());
        }
        std::memcpy(&db, db_words.data(), sizeof(db));
        AmdGpu::DepthView view{};
        view.slice_max = static_cast<u32>(fuzz.Below(2048));
        if (db.z_info.format != AmdGpu::ZFormat::Invalid &&
            LiverpoolToVK::IsKnownDepthFormat(db.z_info.format, db.stencil_info.format)) {
            const ImageInfo info{db, view.NumSlices(), 0, AmdGpu::Liverpool::CbDbExtent{}, false};
            const ImageViewInfo depth_view{db, view, AmdGpu::DepthControl{}};
            EXPECT_EQ(info.pixel_format, depth_view.format);
            ++depth;
        }

        // Tiling: every known mode answers, and the macro-tile extents never fail.
        const auto mode = static_cast<TileMode>(fuzz.Below(32));
        const u32 bits = 8u << fuzz.Below(5);
        const u32 samples = static_cast<u32>(fuzz.Below(40));
        (void)GetMacroTileExtents(mode, bits, samples);
        if (AmdGpu::IsKnownTileMode(mode)) {
            const AmdGpu::ArrayMode array = AmdGpu::GetArrayMode(mode);
            if (AmdGpu::IsMacroTiled(array) && samples >= 1 && samples <= 16 &&
                std::has_single_bit(samples)) {
                (void)AmdGpu::CalculateMacrotileMode(mode, bits, samples);
            }
        }
    }
    EXPECT_GT(colour, 0u);
    EXPECT_GT(depth, 0u);
}

} // namespace
