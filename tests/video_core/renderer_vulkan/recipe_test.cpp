/*
 * Checks how vertex attribute variants are stored and how recorded shader specialisations are
 * turned back into descriptor words. File spells out the table format byte by byte, so parser and
 * serialiser are measured against a fixed layout and not just against each other. FetchSpec and
 * Word3 supply the input and the expected format word for the vertex tables, while Fetch sets the
 * offsets and load mask that RecipeFlatWrites has to follow. The load-and-save test sets a
 * process-wide environment variable before the table's single read, so a test that looked up
 * variants earlier in the same process would break it.
 */
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "tools/cache/title_folder.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_recipe.h"
#include "video_core/renderer_vulkan/vk_specialization.h"

namespace {

namespace fs = std::filesystem;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using Vulkan::AttribVariant;
using Vulkan::ParseAttribVariants;
using Vulkan::SerializeAttribVariants;

using Table = std::map<u64, std::vector<u8>>;

// Builds a table image: 8 magic bytes, a 4-byte count, then per entry an 8-byte key, a length byte
// and the variant bytes. The count is written as given, not taken from the entries, so a case can
// declare more entries than it holds. Entries keep the caller's order and duplicates.
std::vector<u8> File(u32 count, std::initializer_list<std::pair<u64, std::vector<u8>>> entries,
                     size_t cut = 0) {
    std::vector<u8> bytes{'K', 'E', 'L', 'A', 'T', 'R', '0', '1'};
    const auto put = [&bytes](const auto& v) {
        const u8* raw = reinterpret_cast<const u8*>(&v);
        bytes.insert(bytes.end(), raw, raw + sizeof(v));
    };
    put(count);
    for (const auto& [key, variants] : entries) {
        put(key);
        // The length has one byte, so a list of more than 255 variants would wrap and no longer
        // describe the bytes behind it.
        bytes.push_back(static_cast<u8>(variants.size()));
        bytes.insert(bytes.end(), variants.begin(), variants.end());
    }
    // The cut comes off the tail and must not exceed the size, as the subtraction is unsigned.
    bytes.resize(bytes.size() - cut);
    return bytes;
}

// The expected pairs fit (variant - 1) % 63, where dividing by 7 picks the number format and the
// remainder the data format. 43 gives 42, so number format 6 and data format 0; 64 gives 0, the
// same pair as 1; 255 gives 254 % 63 = 2, the third data format with Float.
TEST(AttribVariants, VariantBytesPickFormatPairsAndWrapAfter63) {
    struct Case {
        u8 variant;
        NumberFormat nfmt;
        DataFormat dfmt;
    };
    for (const Case& c : {Case{1, NumberFormat::Float, DataFormat::Format32_32_32_32},
                          Case{7, NumberFormat::Float, DataFormat::Format8_8_8_8},
                          Case{8, NumberFormat::Unorm, DataFormat::Format32_32_32_32},
                          Case{43, NumberFormat::Srgb, DataFormat::Format32_32_32_32},
                          Case{63, NumberFormat::UbnormNz, DataFormat::Format8_8_8_8},
                          Case{64, NumberFormat::Float, DataFormat::Format32_32_32_32},
                          Case{255, NumberFormat::Float, DataFormat::Format32_32}}) {
        SCOPED_TRACE(int{c.variant});
        const auto [nfmt, dfmt] = AttribVariant(c.variant);
        EXPECT_EQ(nfmt, c.nfmt);
        EXPECT_EQ(dfmt, c.dfmt);
    }
}

TEST(AttribVariants, ParsingKeepsWhatPrecedesACutAndIgnoresForeignFiles) {
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        Table expected;
    };
    std::vector<u8> foreign = File(1, {{5, {1}}});
    // Changes just the last magic byte, so the entry behind it is still well formed and only the
    // magic can cause the rejection.
    foreign[7] = '2';
    // A cut entry is dropped whole, and the entries before it stay. With the last byte gone, the
    // empty entry 2 has 8 of its 9 header bytes left and disappears, while key 1 survives. An
    // image of 11 bytes is one short of the header and gives an empty table.
    const std::vector<Case> cases{
        {"whole", File(2, {{9, {1, 2}}, {5, {}}}), {{9, {1, 2}}, {5, {}}}},
        {"second entry declares 20 bytes, 10 remain",
         [] {
             std::vector<u8> b = File(3, {{1, {7}}, {2, std::vector<u8>(20, 3)}}, 10);
             return b;
         }(),
         {{1, {7}}}},
        {"entry header cut", File(2, {{1, {7}}, {2, {}}}, 1), {{1, {7}}}},
        {"count beyond the entries", File(9, {{1, {7}}}), {{1, {7}}}},
        {"later duplicate wins", File(3, {{4, {1}}, {2, {2}}, {4, {3, 3}}}), {{2, {2}}, {4, {3, 3}}}},
        {"foreign magic", foreign, {}},
        {"shorter than the header", File(0, {}, 1), {}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ParseAttribVariants(c.bytes), c.expected);
    }
}

TEST(AttribVariants, SerializedTableIsSortedWithExactCount) {
    const Table table{{0x20, {1, 2}}, {0x10, {}}};
    // The expected image lists 0x10 first because File does not sort; the serialiser has to write
    // ascending keys.
    EXPECT_EQ(SerializeAttribVariants(table), File(2, {{0x10, {}}, {0x20, {1, 2}}}));
    EXPECT_EQ(ParseAttribVariants(SerializeAttribVariants(table)), table);
}

// The table is read once per process, so the whole load-and-save round trip is one test.
TEST(AttribVariants, LoadedTableIsRewrittenWholeAndDeduplicated) {
    // The process id keeps test processes running at the same time out of each other's folder.
    const fs::path dir =
        fs::temp_directory_path() / ("kel_attribs_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::vector<u8> original = File(3, {{0x30, {63}}, {0x10, {1}}, {0x30, {43, 0}}});
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the first lookup reads it.
    std::ofstream{dir / "attribs.bin", std::ios::binary}.write(
        reinterpret_cast<const char*>(original.data()), static_cast<std::streamsize>(original.size()));
    setenv("KEL_PIPELINE_LIBRARY", dir.c_str(), 1);

    EXPECT_EQ(Vulkan::RecipeAttribVariants(0x30), (std::vector<u8>{43, 0}));
    // An unknown key yields an empty list and must not enter the table: the saved file below still
    // counts two entries.
    EXPECT_EQ(Vulkan::RecipeAttribVariants(0x99), std::vector<u8>{});
    Vulkan::SaveAttribVariants();

    std::vector<u8> saved;
    ASSERT_TRUE(Common::FS::ReadWholeFile(dir / "attribs.bin", saved));
    EXPECT_EQ(saved, File(2, {{0x10, {1}}, {0x30, {43, 0}}}));
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator{dir}) {
        ++files;
    }
    EXPECT_EQ(files, 1u) << "no temporary file is left beside the table";

    unsetenv("KEL_PIPELINE_LIBRARY");
    // The file saved above has to go first, or the check that nothing is written would find it.
    fs::remove(dir / "attribs.bin");
    Vulkan::SaveAttribVariants();
    EXPECT_FALSE(fs::exists(dir / "attribs.bin")) << "no library named, nothing written";
    fs::remove_all(dir);
}

// Makes one attribute and one specialisation per pair, at the same index in both lists. The
// selects are the identity, which Word3 encodes as 0xfac.
Shader::StageSpecialization FetchSpec(std::initializer_list<std::pair<u8, u8>> attributes) {
    Shader::StageSpecialization spec;
    spec.fetch_shader_data.size = 4;
    for (const auto& [sgpr_base, dword_offset] : attributes) {
        Shader::Gcn::VertexAttribute a{};
        a.sgpr_base = sgpr_base;
        a.dword_offset = dword_offset;
        spec.fetch_shader_data.attributes.push_back(a);
        Shader::VsAttribSpecialization vs{};
        vs.dst_select = {.r = AmdGpu::CompSwizzle::Red,
                         .g = AmdGpu::CompSwizzle::Green,
                         .b = AmdGpu::CompSwizzle::Blue,
                         .a = AmdGpu::CompSwizzle::Alpha};
        spec.vs_attribs.push_back(vs);
    }
    return spec;
}

// The selects sit in the low 12 bits, the number format in the three bits from 12 and the data
// format from bit 15. Word3(3, 10) is 0x53fac. A number format above 7 would spill into the data
// format, so callers mask it first.
u32 Word3(u32 nfmt_bits, u32 dfmt) {
    return 0xfacu | (nfmt_bits << 12) | (dfmt << 15);
}

TEST(RecipeVertexTables, DescriptorsCarryVariantOrClassFormats) {
    Shader::StageSpecialization spec = FetchSpec({{2, 0}, {2, 8}, {6, 4}, {2, 4}});
    spec.vs_attribs[2].num_class = AmdGpu::NumberClass::Sint;
    spec.vs_attribs[3].num_class = AmdGpu::NumberClass::Uint;
    // Attribute 0: UbnormNz (11) keeps 3 in its three bits; 1: Srgb (9) keeps 1; 2: byte 0 means
    // the class default; 3: past the variant bytes.
    const std::vector<u8> variants{63, 43, 0};
    const auto tables = Vulkan::RecipeVertexTables(spec, variants);
    // Attributes 0, 1 and 3 share base 2 and land in one table; attribute 2 has base 6 to itself.
    ASSERT_EQ(tables.size(), 2u);
    const std::vector<u32>& t2 = tables.at(2);
    // A table reaches to the end of its furthest descriptor: offset 8 plus four words is 12. Each
    // descriptor's format word is its offset plus 3, hence indices 3, 7 and 11.
    ASSERT_EQ(t2.size(), 12u);
    EXPECT_EQ((std::vector<u32>(t2.begin(), t2.begin() + 4)),
              (std::vector<u32>{0x1000, 0x100000, 0x7fffffff, Word3(3, 10)}));
    EXPECT_EQ(t2[7], Word3(static_cast<u32>(NumberFormat::Uint), 14));
    EXPECT_EQ(t2[11], Word3(1, 14));
    const std::vector<u32>& t6 = tables.at(6);
    ASSERT_EQ(t6.size(), 8u);
    EXPECT_EQ(t6[0], 0u) << "words before the descriptor stay zero";
    EXPECT_EQ(t6[7], Word3(static_cast<u32>(NumberFormat::Sint) & 7, 14));

    spec.vs_attribs.resize(1);
    EXPECT_EQ(Vulkan::RecipeVertexTables(spec, variants).size(), 1u)
        << "attributes without a recorded specialisation get no descriptor";
}

// Gives every word a consecutive offset, including words the mask leaves out, so the mask alone
// decides what is written.
template <typename Resource>
void Fetch(Resource& resource, u8 load_mask, u16 first_offset) {
    resource.sharp_fetch.summary = Shader::SharpSummary::MultiLoad;
    resource.sharp_fetch.load_mask = load_mask;
    for (size_t i = 0; i < resource.sharp_fetch.offsets.size(); ++i) {
        resource.sharp_fetch.offsets[i] = static_cast<u16>(first_offset + i);
    }
}

TEST(RecipeFlatWrites, DescriptorsFollowTheSpecialisationAndTheLoadMask) {
    Shader::Info info{Shader::HwStage::Fragment, Shader::SwStage::Fragment, {}};
    Shader::BufferResource buffer{};
    buffer.buffer_type = Shader::BufferType::Guest;
    // Mask 0b1011 skips word 2, so offsets 10, 11 and 13 are written and 12 is not.
    Fetch(buffer, 0b1011, 10);
    info.buffers.push_back(buffer);
    // Shares buffer 0's offsets but is not a guest buffer. It must add no writes, yet it still
    // takes a bit, which puts the third buffer at bit 2 and the image at bit 3.
    Shader::BufferResource special = buffer;
    special.buffer_type = static_cast<Shader::BufferType>(1);
    info.buffers.push_back(special);
    Shader::BufferResource unset = buffer;
    Fetch(unset, 0b1111, 20);
    info.buffers.push_back(unset);
    Shader::ImageResource image{};
    Fetch(image, 0xff, 30);
    image.is_r128 = true;
    info.images.push_back(image);
    Shader::SamplerResource sampler{};
    Fetch(sampler, 0b0001, 40);
    info.samplers.push_back(sampler);

    Shader::StageSpecialization spec;
    Shader::BufferSpecialization b{};
    b.stride = 12;
    b.is_formatted = 1;
    b.data_format = DataFormat::Format32_32;
    b.num_format = NumberFormat::Float;
    // Swapped and constant selects show that the recorded swizzle is used and not the identity;
    // they encode as 5, 4, 0 and 1.
    b.dst_select = {.r = AmdGpu::CompSwizzle::Green,
                    .g = AmdGpu::CompSwizzle::Red,
                    .b = AmdGpu::CompSwizzle::Zero,
                    .a = AmdGpu::CompSwizzle::One};
    for (int i = 0; i < 3; ++i) {
        spec.buffers.push_back(b);
    }
    Shader::ImageSpecialization im{};
    im.type = AmdGpu::ImageType::Color2D;
    im.is_integer = true;
    im.num_bindings = 3;
    spec.images.push_back(im);
    spec.samplers.push_back(Shader::SamplerSpecialization{true, true});
    // Buffer 0 and the image (bit 3, after the three buffers) had descriptors; buffer 2 did not.
    spec.bitset[0] = 0b1001;

    AmdGpu::Buffer expected_buffer{};
    expected_buffer.base_address = 0x1000;
    expected_buffer.stride = 12;
    expected_buffer.num_records = 0x7fffffff;
    expected_buffer.dst_sel_x = 5;
    expected_buffer.dst_sel_y = 4;
    expected_buffer.dst_sel_z = 0;
    expected_buffer.dst_sel_w = 1;
    expected_buffer.num_format = static_cast<u64>(NumberFormat::Float) & 7;
    expected_buffer.data_format = static_cast<u64>(DataFormat::Format32_32);
    AmdGpu::Image expected_image{};
    expected_image.base_address = 0x100;
    expected_image.width = expected_image.height = expected_image.pitch = 0x3ff;
    expected_image.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    expected_image.num_format = static_cast<u64>(NumberFormat::Uint);
    expected_image.data_format = static_cast<u64>(DataFormat::Format8_8_8_8);
    expected_image.dst_sel_x = 4;
    expected_image.dst_sel_y = 5;
    expected_image.dst_sel_z = 6;
    expected_image.dst_sel_w = 7;
    // Three bindings stand for three mip levels, so the last level is 3 - 1 = 2.
    expected_image.last_level = 2;
    AmdGpu::Sampler expected_sampler{};
    expected_sampler.force_unnormalized = 1;
    expected_sampler.force_degamma = 1;

    // Compared as a sequence, so order counts: buffers, images, then samplers. The third buffer
    // has no bit set and gets explicit zeros at 20 to 23. The image loads with mask 0xff but stops
    // after four words because it is r128.
    const std::vector<std::pair<u32, u32>> expected{
        {10, expected_buffer.raw[0]}, {11, expected_buffer.raw[1]}, {13, expected_buffer.raw[3]},
        {20, 0}, {21, 0}, {22, 0}, {23, 0},
        {30, expected_image.raw[0]}, {31, expected_image.raw[1]}, {32, expected_image.raw[2]},
        {33, expected_image.raw[3]},
        {40, static_cast<u32>(expected_sampler.raw0)},
    };
    EXPECT_EQ(Vulkan::RecipeFlatWrites(info, spec), expected);

    // A depth image is Float/Format32 whatever its conversion; a storage image keeps its selects.
    info.images[0].is_depth = true;
    // Without r128 the image covers all eight words, offsets 30 to 37, which the loop below
    // gathers back into one descriptor.
    info.images[0].is_r128 = false;
    spec.images[0].num_conversion = AmdGpu::NumberConversion::SrgbToNorm;
    const auto depth = Vulkan::RecipeFlatWrites(info, spec);
    AmdGpu::Image got{};
    for (const auto& [offset, value] : depth) {
        if (offset >= 30 && offset < 38) {
            got.raw[offset - 30] = value;
        }
    }
    EXPECT_EQ(got.num_format, static_cast<u64>(NumberFormat::Float));
    EXPECT_EQ(got.data_format, static_cast<u64>(DataFormat::Format32));

    // Fewer specialised buffers than resources: the rest contribute nothing at all.
    spec.buffers.resize(1);
    spec.images.clear();
    spec.samplers.clear();
    EXPECT_EQ(Vulkan::RecipeFlatWrites(info, spec),
              (std::vector<std::pair<u32, u32>>{{10, expected_buffer.raw[0]},
                                                {11, expected_buffer.raw[1]},
                                                {13, expected_buffer.raw[3]}}));
}

// An unknown hash must end in an empty result, not an exception, both with no game folder and with
// one that exists but holds nothing.
TEST(RecipeRegeneration, UnknownShaderGivesNothing) {
    const KelTest::TitleFolder title{"kel_recipe_"};
    const fs::path game = title.root / "game";
    fs::create_directories(game);
    Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute, {}};
    info.pgm_hash = 0xdeadbeef;
    const Shader::StageSpecialization spec{};
    const Shader::Profile profile{};
    EXPECT_FALSE(Vulkan::RegenerateRecipeSpirv(profile, info, spec, {}, nullptr).has_value());
    EXPECT_FALSE(
        Vulkan::RegenerateRecipeSpirv(profile, info, spec, {}, game.c_str()).has_value());
}

} // namespace
