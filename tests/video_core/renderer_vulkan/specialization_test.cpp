// Vertex-attribute specialisation and the fetch-shader part of the specialisation key, over a
// vertex stage whose fetch shader and vertex-buffer table sit in fake guest memory.

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory.h"
#include "tools/gcn/gcn_code.h"
#include "tools/gcn/sharps.h"
#include "video_core/renderer_vulkan/vk_specialization.h"
#include "guest_shader.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace Vulkan::Test {
namespace {

constexpr u32 FetchSgpr = 4;

// The vertex stage of a draw: user data s[2:3] point at the vertex-buffer table, s[4:5] at the
// fetch shader.
struct VertexStage : testing::Test {
    VertexStage()
        : fetch_code{KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/fetch_pos.bin")},
          info{Shader::HwStage::Vertex, Shader::SwStage::Vertex,
               Shader::ShaderParams{.user_data = user_data, .code = {}, .hash = 1}} {
        std::memcpy(code.data, fetch_code.data(), fetch_code.size() * 4);
        KelTest::MapFromHost(code.Address(), 8192, code.data);
        SetPointer(2, table.Address());
        SetPointer(FetchSgpr, code.Address());
        info.has_fetch_shader = true;
        info.fetch_shader_sgpr_base = FetchSgpr;
        Describe(0x4000, AmdGpu::NumberFormat::Float);
        runtime_info.sw.vs.step_rate_0 = 3;
    }
    void SetPointer(u32 sgpr, VAddr address) {
        user_data[sgpr] = static_cast<u32>(address);
        user_data[sgpr + 1] = static_cast<u32>(address >> 32);
    }
    void Describe(VAddr address, AmdGpu::NumberFormat num_format) {
        AmdGpu::Buffer sharp{};
        sharp.base_address = address;
        sharp.stride = 16;
        sharp.num_records = 3;
        sharp.dst_sel_x = 4;
        sharp.dst_sel_y = 5;
        sharp.dst_sel_z = 6;
        sharp.dst_sel_w = 7;
        sharp.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
        sharp.num_format = static_cast<u32>(num_format);
        std::memcpy(table.data, &sharp, sizeof(sharp));
    }
    Shader::StageSpecialization Specialize() const {
        return Shader::StageSpecialization(info, runtime_info, profile, {});
    }
    u64 Key() const {
        return SpecializationKey(info, runtime_info, {});
    }

    std::vector<u32> fetch_code;
    GuestBlock code{8192};
    GuestBlock table{16};
    std::array<u32, 16> user_data{};
    Shader::Info info;
    Shader::RuntimeInfo runtime_info{Shader::HwStage::Vertex, Shader::SwStage::Vertex};
    Shader::Profile profile{};
};

TEST_F(VertexStage, AttributesSpecialiseByNumberClassAndSwizzleNotByPlace) {
    const Shader::StageSpecialization spec = Specialize();
    ASSERT_EQ(spec.fetch_shader_data.attributes.size(), 1u);
    EXPECT_NE(spec.fetch_shader_data.size, 0u);
    ASSERT_EQ(spec.vs_attribs.size(), 1u);
    EXPECT_EQ(spec.vs_attribs[0].num_class, AmdGpu::NumberClass::Float);
    EXPECT_EQ(spec.vs_attribs[0].divisor, 0u) << "per-vertex data";
    EXPECT_TRUE(VertexAttributesMatch(info, runtime_info, spec));

    // Another place for the same data: the same code.
    Describe(0x8000, AmdGpu::NumberFormat::Float);
    EXPECT_TRUE(VertexAttributesMatch(info, runtime_info, spec));
    EXPECT_TRUE(Specialize() == spec);

    // Integers need other code.
    Describe(0x8000, AmdGpu::NumberFormat::Uint);
    EXPECT_FALSE(VertexAttributesMatch(info, runtime_info, spec));
    const Shader::StageSpecialization integers = Specialize();
    EXPECT_EQ(integers.vs_attribs[0].num_class, AmdGpu::NumberClass::Uint);
    EXPECT_FALSE(integers == spec);

    // An empty vertex buffer leaves its entry zero.
    Describe(0, AmdGpu::NumberFormat::Float);
    std::memset(table.data + 8, 0, 4); // num_records
    EXPECT_EQ(Specialize().vs_attribs[0], Shader::VsAttribSpecialization{});

    // Other stages have no vertex attributes to check.
    Shader::Info fragment{Shader::HwStage::Fragment, Shader::SwStage::Fragment,
                          Shader::ShaderParams{.user_data = user_data, .code = {}, .hash = 2}};
    EXPECT_TRUE(VertexAttributesMatch(fragment, runtime_info, spec));
}

// Uint, uscaled and 32-bit unorm attributes all reach the shader as integers; the conversion
// compiled after the read is what sets them apart, so each needs its own permutation.
TEST_F(VertexStage, AttributesThatConvertDifferentlySpecialiseApart) {
    using AmdGpu::NumberFormat;
    const std::array formats{NumberFormat::Uint, NumberFormat::Uscaled, NumberFormat::Unorm};
    std::vector<Shader::StageSpecialization> specs;
    for (const NumberFormat format : formats) {
        Describe(0x4000, format);
        Shader::StageSpecialization& spec = specs.emplace_back(Specialize());
        ASSERT_EQ(spec.vs_attribs.size(), 1u);
        EXPECT_EQ(spec.vs_attribs[0].num_class, AmdGpu::NumberClass::Uint);
    }
    for (size_t a = 0; a < formats.size(); ++a) {
        Describe(0x8000, formats[a]);
        for (size_t b = 0; b < formats.size(); ++b) {
            SCOPED_TRACE(testing::Message() << "descriptor " << a << ", permutation " << b);
            EXPECT_EQ(specs[a] == specs[b], a == b);
            EXPECT_EQ(VertexAttributesMatch(info, runtime_info, specs[b]), a == b);
        }
    }
}

// SnormNz on 32-bit channels has no number conversion: the descriptor refuses the work that
// uses it, in a permutation of its own, and the same stage with a valid descriptor specialises
// as before.
TEST_F(VertexStage, DescriptorWithoutConversionRefusesItsPermutationAlone) {
    using AmdGpu::NumberFormat;
    Describe(0x4000, NumberFormat::Float);
    const Shader::StageSpecialization valid = Specialize();
    EXPECT_FALSE(valid.refused);
    Describe(0x4000, NumberFormat::SnormNz);
    const Shader::StageSpecialization bad = Specialize();
    EXPECT_TRUE(bad.refused);
    ASSERT_EQ(bad.vs_attribs.size(), 1u);
    EXPECT_EQ(bad.vs_attribs[0].num_conversion, AmdGpu::NumberConversion::None);
    EXPECT_FALSE(bad == valid);
    EXPECT_FALSE(VertexAttributesMatch(info, runtime_info, valid));
    EXPECT_TRUE(Specialize() == bad);
    Describe(0x8000, NumberFormat::Float);
    EXPECT_TRUE(Specialize() == valid);
    EXPECT_TRUE(VertexAttributesMatch(info, runtime_info, valid));
}

// The pre-walker's view of the stage, with its own copies of the user data and flattened user
// data, keys and checks the stage as the Info does; its descriptors come through the memory
// manager, so a table the guest never mapped reads as empty instead of faulting.
TEST_F(VertexStage, PreWalkViewKeysAndMatchesAsTheInfoDoes) {
    const Shader::StageSpecialization spec = Specialize();
    std::array<u32, 16> copy = user_data;
    std::vector<u32> flat(info.FlatUserData().begin(), info.FlatUserData().end());
    const ScoutInfo view{info, copy, flat, info.ProgramBase()};
    KelTest::MapFromHost(table.Address(), 16, table.data);
    EXPECT_EQ(SpecializationKey(view, runtime_info, {3, 1}),
              SpecializationKey(info, runtime_info, {3, 1}));
    EXPECT_TRUE(VertexAttributesMatch(view, runtime_info, spec));
    Describe(0x8000, AmdGpu::NumberFormat::Uint);
    EXPECT_EQ(VertexAttributesMatch(view, runtime_info, spec),
              VertexAttributesMatch(info, runtime_info, spec));
    EXPECT_FALSE(VertexAttributesMatch(view, runtime_info, spec));

    // The view reads its own user data, not the Info's.
    copy[FetchSgpr] ^= 0x100;
    EXPECT_NE(SpecializationKey(view, runtime_info, {}), SpecializationKey(info, runtime_info, {}));

    // A vertex-buffer table the guest never mapped.
    Describe(0x4000, AmdGpu::NumberFormat::Float);
    copy[2] = 0;
    copy[3] = 0xF0;
    EXPECT_FALSE(VertexAttributesMatch(view, runtime_info, spec));
}

TEST_F(VertexStage, KeyReadsTheFetchShaderWithinItsPageThroughTheMemoryManager) {
    const u64 base = Key();
    code.As()[1] ^= 1;
    const u64 changed = Key();
    EXPECT_NE(changed, base) << "the fetch shader's code is part of the key";
    code.As()[1] ^= 1;
    EXPECT_EQ(Key(), base);
    // The vertex buffers are not: VertexAttributesMatch covers them.
    Describe(0x8000, AmdGpu::NumberFormat::Uint);
    EXPECT_EQ(Key(), base);

    // A fetch shader 100 bytes before a page end: 25 words are read, none past the page.
    const VAddr page_end = (code.Address() + 4096) & ~VAddr{4095};
    SetPointer(FetchSgpr, page_end - 100);
    const u64 near_end = Key();
    code.data[page_end - code.Address() + 4] ^= 0xFF;
    EXPECT_EQ(Key(), near_end);
    code.data[page_end - code.Address() - 4] ^= 0xFF;
    EXPECT_NE(Key(), near_end);

    // An address the guest never mapped reads as zero instead of faulting.
    SetPointer(FetchSgpr, 0x0000'00F0'0000'0000ULL);
    const u64 unmapped = Key();
    SetPointer(FetchSgpr, 0x0000'00F0'0000'1000ULL);
    EXPECT_NE(Key(), unmapped) << "the address itself is part of the key";
}

// The stage of VertexStage with one resource of each kind read from its flattened user data: a
// buffer at word 16, an image at 20, a sampler at 28 and an fmask at 32.
struct KeyWordsStage : VertexStage {
    static constexpr u32 FlatWords = 40;

    KeyWordsStage() {
        Shader::BufferResource buffer{};
        buffer.sharp_fetch.summary = Shader::SharpSummary::SingleLoad;
        buffer.sharp_fetch.offsets[0] = 16;
        info.buffers.push_back(buffer);
        Shader::ImageResource image{};
        image.sharp_fetch.summary = Shader::SharpSummary::SingleLoad;
        image.sharp_fetch.offsets[0] = 20;
        info.images.push_back(image);
        Shader::SamplerResource sampler{};
        sampler.sharp_fetch.summary = Shader::SharpSummary::SingleLoad;
        sampler.sharp_fetch.offsets[0] = 28;
        info.samplers.push_back(sampler);
        info.fmasks.push_back(Shader::FMaskResource{32});

        std::copy(user_data.begin(), user_data.end(), flat.begin());
        Put(16, KelTest::Gcn::PlainVsharp(0x12345600, 16, 8, AmdGpu::DataFormat::Format32,
                                          AmdGpu::NumberFormat::Float));
        u8* const texels = reinterpret_cast<u8*>(0x4000'0000);
        Put(20, KelTest::Gcn::Rgba8Tsharp(texels, 64, 64, 0));
        flat[28] = 0x0010'8000u | 0x1234u;
        flat[29] = 0x55;
        Put(32, KelTest::Gcn::Rgba8Tsharp(texels + 0x10000, 32, 32, 0));
    }
    template <typename Sharp>
    void Put(u32 at, const Sharp& sharp) {
        std::memcpy(flat.data() + at, &sharp, sizeof(sharp));
    }
    // Points the Info at the view's user data and flattened user data, as the command processor
    // points it at a draw's.
    void InfoFromView() {
        info.user_data = view_user_data;
        info.flattened_ud_buf.assign(flat.begin(), flat.end());
    }

    std::array<u32, 16> view_user_data = user_data;
    std::array<u32, FlatWords> flat{};
    const ScoutInfo view{info, view_user_data, flat, info.ProgramBase()};
};

// The pre-walker keeps a stage's key words and, for later user data that give the same words,
// takes the stage's key without hashing again: the words over its view must be the Info's, the
// key made from them SpecializationKey's, and they must tell apart exactly the descriptor bits
// and fetch-shader words that the key does.
TEST_F(KeyWordsStage, PreWalkViewWordsGiveTheKeyAndChangeWithIt) {
    const u64 runtime_info_hash = RuntimeInfoHash(runtime_info);
    const Shader::Backend::Bindings start{3, 1};
    SpecializationWords before;
    SpecializationKeyWords(view, start, before);
    const u64 key_before = SpecializationKey(view, runtime_info_hash, start);
    ASSERT_EQ(SpecializationKey(before, runtime_info_hash), key_before);
    const VAddr page_end = (code.Address() + 4096) & ~VAddr{4095};

    struct Case {
        const char* change;
        std::function<void(KeyWordsStage&)> apply;
        bool same_key;
        Shader::Backend::Bindings start{3, 1};
    };
    const std::vector<Case> cases{
        {"nothing", [](KeyWordsStage&) {}, true},
        {"a user-data word no resource reads", [](KeyWordsStage& s) { s.view_user_data[15] = 7; },
         true},
        {"a flat word no resource reads", [](KeyWordsStage& s) { s.flat[12] ^= 0xFF; }, true},
        {"the buffer's address", [](KeyWordsStage& s) { s.flat[16] += 0x100; }, true},
        {"the buffer's address, high bits", [](KeyWordsStage& s) { s.flat[17] ^= 0x3; }, true},
        {"the buffer's record count", [](KeyWordsStage& s) { s.flat[18] = 100; }, true},
        {"the buffer emptied", [](KeyWordsStage& s) { s.flat[18] = 0; }, false},
        {"the buffer's stride", [](KeyWordsStage& s) { s.flat[17] ^= 1u << 17; }, false},
        {"the buffer's format word", [](KeyWordsStage& s) { s.flat[19] ^= 0x7; }, false},
        {"the image's address", [](KeyWordsStage& s) { s.flat[20] += 0x40; }, true},
        {"the image's extent", [](KeyWordsStage& s) { s.flat[22] ^= 0x3; }, true},
        {"the image's swizzle", [](KeyWordsStage& s) { s.flat[23] ^= 0x7; }, false},
        {"the image's pitch word", [](KeyWordsStage& s) { s.flat[24] ^= 0x10; }, false},
        {"the image's last two words",
         [](KeyWordsStage& s) {
             s.flat[26] ^= 1;
             s.flat[27] ^= 1;
         },
         true},
        {"sampler bits outside the key", [](KeyWordsStage& s) { s.flat[28] ^= 0x1234; }, true},
        {"the sampler's unnormalised bit", [](KeyWordsStage& s) { s.flat[28] ^= 0x8000; },
         false},
        {"the sampler's second word", [](KeyWordsStage& s) { s.flat[29] = 0; }, true},
        {"the fmask's address", [](KeyWordsStage& s) { s.flat[32] += 0x40; }, true},
        {"the fmask's extent word", [](KeyWordsStage& s) { s.flat[34] ^= 0x5; }, false},
        {"the fetch shader's code", [](KeyWordsStage& s) { s.code.As()[2] ^= 0x10; }, false},
        {"the fetch shader's address",
         [](KeyWordsStage& s) { s.view_user_data[FetchSgpr] += 0x100; }, false},
        // Fewer fetch-shader words fit before the page end: the count differs.
        {"a fetch shader near its page end",
         [page_end](KeyWordsStage& s) {
             s.view_user_data[FetchSgpr] = static_cast<u32>(page_end - 100);
             s.view_user_data[FetchSgpr + 1] = static_cast<u32>((page_end - 100) >> 32);
         },
         false},
        {"the start bindings", [](KeyWordsStage&) {}, false, {4, 1}},
        {"the start buffer binding", [](KeyWordsStage&) {}, false, {3, 2}},
    };
    const std::array<u32, 16> user_data_before = view_user_data;
    const std::array<u32, FlatWords> flat_before = flat;
    const std::vector<u32> code_before(code.As(), code.As() + 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        view_user_data = user_data_before;
        flat = flat_before;
        std::copy(code_before.begin(), code_before.end(), code.As());
        c.apply(*this);

        const u64 key = SpecializationKey(view, runtime_info_hash, c.start);
        SpecializationWords words;
        SpecializationKeyWords(view, c.start, words);
        EXPECT_EQ(SpecializationKey(words, runtime_info_hash), key);
        EXPECT_EQ(SameSpecializationKeyWords(view, c.start, before), c.same_key);
        EXPECT_EQ(key == key_before, c.same_key);
        EXPECT_TRUE(SameSpecializationKeyWords(view, c.start, words));

        InfoFromView();
        SpecializationWords info_words;
        SpecializationKeyWords(info, c.start, info_words);
        EXPECT_EQ(std::vector<u32>(info_words.begin(), info_words.end()),
                  std::vector<u32>(words.begin(), words.end()));
        EXPECT_EQ(SpecializationKey(info, runtime_info_hash, c.start), key);
        EXPECT_EQ(SameSpecializationKeyWords(info, c.start, before), c.same_key);
    }

    // Another runtime info keys apart the same words.
    Shader::RuntimeInfo other = runtime_info;
    other.sw.vs.step_rate_0 = 4;
    EXPECT_NE(SpecializationKey(before, RuntimeInfoHash(other)), key_before);
}

// Programs whose descriptors the key reads from the user data themselves, as most stages without a
// resource-table walker read them: the pre-walker takes an earlier stage's key words for user data
// that differ from its in no bit of the program's mask, so no user data that agree with a stage's
// under the mask may give other words. Every bit of every word is flipped, and every word zeroed
// and replaced, against each layout.
TEST_F(VertexStage, UserDataThatAgreeUnderTheKeyMaskGiveTheSameKeyWords) {
    const AmdGpu::Buffer vsharp = KelTest::Gcn::PlainVsharp(
        0x1234'5600, 16, 8, AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Float);
    const AmdGpu::Image tsharp =
        KelTest::Gcn::Rgba8Tsharp(reinterpret_cast<const void*>(0x4000'0000), 64, 64, 0);
    std::array<u32, 4> vwords;
    std::memcpy(vwords.data(), &vsharp, sizeof(vwords));
    std::array<u32, 8> twords;
    std::memcpy(twords.data(), &tsharp, sizeof(twords));
    // A buffer or an image read whole from user-data word `at` on, its words put there.
    const auto put_buffer = [&](Shader::Info& i, std::array<u32, 16>& u, u16 at) {
        Shader::BufferResource buffer{};
        buffer.sharp_fetch.summary = Shader::SharpSummary::SingleLoad;
        buffer.sharp_fetch.offsets[0] = at;
        i.buffers.push_back(buffer);
        std::copy_n(vwords.begin(), std::min<size_t>(vwords.size(), u.size() - at), u.begin() + at);
    };
    const auto put_image = [&](Shader::Info& i, std::array<u32, 16>& u, u16 at, bool r128) {
        Shader::ImageResource image{};
        image.sharp_fetch.summary = Shader::SharpSummary::SingleLoad;
        image.sharp_fetch.offsets[0] = at;
        image.is_r128 = r128;
        i.images.push_back(image);
        std::copy_n(twords.begin(), std::min<size_t>(r128 ? 4 : 8, u.size() - at), u.begin() + at);
    };

    struct Layout {
        const char* name;
        u32 flat_size;
        std::function<void(Shader::Info&, std::array<u32, 16>&)> set_up;
        // Changes the mask must let through: the pre-walker's gain.
        std::vector<std::pair<u32, u32>> masked_same;
    };
    const std::vector<Layout> layouts{
        {"a buffer, a buffer offset by the program base, a 4-word image and a sampler whose "
         "anisotropy follows the image's levels",
         24,
         [&](Shader::Info& i, std::array<u32, 16>& u) {
             put_buffer(i, u, 8);
             // Its address from words 6 and 7, its stride and format words constant.
             Shader::BufferResource offset{};
             offset.sharp_fetch.summary = Shader::SharpSummary::MultiLoad;
             offset.sharp_fetch.load_mask = 0b0101;
             offset.sharp_fetch.offsets = {6, 0, 7, 0};
             offset.sharp_fetch.immediates = {0, vwords[1], 0, vwords[3]};
             offset.post_op = Shader::SharpFetchPostOp::OffsetByProgramBase;
             i.buffers.push_back(offset);
             u[6] = 0xFFFF'FF00u;
             u[7] = 16;
             put_image(i, u, 12, true);
             Shader::SamplerResource sampler{};
             sampler.sharp_fetch.summary = Shader::SharpSummary::MultiLoad;
             sampler.sharp_fetch.load_mask = 0b0001;
             sampler.sharp_fetch.offsets = {0, 0, 0, 0};
             sampler.post_op = Shader::SharpFetchPostOp::DisableAnisoIfSingleLod;
             sampler.post_op_tsharp_dw3_off = 15;
             i.samplers.push_back(sampler);
             u[0] = 0x0010'8000u | 0x0E00u;
             // Past the user data: zeros whatever they hold.
             i.fmasks.push_back(Shader::FMaskResource{16});
         },
         {{8, vwords[0] + 0x100}, {10, 100}, {6, 0x100}, {12, twords[0] + 0x40}, {1, 5}}},
        // Whether its address is zero then lies in its second word alone.
        {"an 8-word image whose address has no bits in its first word", 16,
         [&](Shader::Info& i, std::array<u32, 16>& u) {
             put_image(i, u, 6, false);
             u[6] = 0;
             u[7] |= 1;
         },
         {{0, 9}, {14, 3}}},
        {"descriptors cut off by the flattened user data's end, and an fmask over the fetch "
         "shader's address",
         10,
         [&](Shader::Info& i, std::array<u32, 16>& u) {
             put_image(i, u, 6, false);
             put_buffer(i, u, 8);
             i.fmasks.push_back(Shader::FMaskResource{2});
         },
         {{10, 0}, {11, 0}, {12, 7}}},
    };

    const Shader::Backend::Bindings start{2, 1};
    const std::array<u32, 16> vertex_user_data = user_data;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        Shader::Info stage{Shader::HwStage::Vertex, Shader::SwStage::Vertex,
                           Shader::ShaderParams{.user_data = user_data, .code = {}, .hash = 1}};
        stage.has_fetch_shader = true;
        stage.fetch_shader_sgpr_base = FetchSgpr;
        stage.srt_info.flattened_bufsize_dw = layout.flat_size;
        std::array<u32, 16> before = vertex_user_data;
        layout.set_up(stage, before);
        SpecializationUserDataMask mask;
        ASSERT_TRUE(SpecializationKeyMask(stage, mask));

        // The flattened user data as the pre-walker makes them for a program without a walker.
        std::vector<u32> flat(layout.flat_size);
        const auto words_of = [&](const std::array<u32, 16>& u, SpecializationWords& words) {
            std::fill(flat.begin(), flat.end(), 0u);
            std::copy_n(u.begin(), std::min<size_t>(u.size(), flat.size()), flat.begin());
            const ScoutInfo view{stage, u, flat, stage.ProgramBase()};
            SpecializationKeyWords(view, start, words);
        };
        SpecializationWords words_before;
        words_of(before, words_before);

        u32 agreed = 0;
        const auto check = [&](u32 word, u32 value) {
            std::array<u32, 16> after = before;
            after[word] = value;
            if (!SameUnderKeyMask(mask, before, after)) {
                return false;
            }
            ++agreed;
            SpecializationWords words;
            words_of(after, words);
            EXPECT_EQ(std::vector<u32>(words.begin(), words.end()),
                      std::vector<u32>(words_before.begin(), words_before.end()))
                << "word " << word << " = " << std::hex << value << " from " << before[word];
            return true;
        };
        for (u32 word = 0; word < 16; ++word) {
            for (u32 bit = 0; bit < 32; ++bit) {
                check(word, before[word] ^ (1u << bit));
            }
            check(word, 0);
            check(word, before[word] == 0 ? 0x8000'0001u : ~before[word]);
        }
        for (const auto& [word, value] : layout.masked_same) {
            EXPECT_TRUE(check(word, value)) << "word " << word;
        }
        EXPECT_GT(agreed, 0u);
    }

    // A walker reads its tables through any user-data word.
    Shader::Info walked = info;
    walked.srt_info.walker_func = [](const u32*, u32*) {};
    SpecializationUserDataMask mask;
    EXPECT_FALSE(SpecializationKeyMask(walked, mask));
}

// Remembered keys are the keys of what is asked now: descriptors that differ in any one word,
// the same words under resources that read or key them otherwise, recipes that read one run of
// flat words, several or none, and more descriptors than are remembered, asked in turn and again,
// so that entries are replaced and found.
TEST(TexMemoKeys, AreTheKeysOfTheDescriptorAndResourceAsked) {
    std::vector<std::array<u32, 16>> flats;
    const auto add = [&](const AmdGpu::Image& sharp) {
        std::array<u32, 16> flat{};
        std::memcpy(flat.data() + 2, &sharp, sizeof(sharp));
        flats.push_back(flat);
    };
    for (u32 i = 0; i < 80; ++i) {
        add(KelTest::Gcn::Rgba8Tsharp(
            reinterpret_cast<const void*>(u64{0x10'0000'0000} + u64{i} * 0x4000), 64, 64, 8));
    }
    const AmdGpu::Image base = KelTest::Gcn::Rgba8Tsharp(
        reinterpret_cast<const void*>(u64{0x10'0000'0000}), 64, 64, 8);
    for (u32 word = 0; word < 8; ++word) {
        AmdGpu::Image other = base;
        other.raw[word] ^= 0x10;
        add(other);
    }
    AmdGpu::Image depth = base;
    depth.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32);
    add(depth);
    AmdGpu::Image cube = base;
    cube.type = static_cast<u64>(AmdGpu::ImageType::Cube);
    add(cube);
    // The 4-word form reads no more words: the same words read as both forms.
    AmdGpu::Image first_four = base;
    std::fill(first_four.raw + 4, first_four.raw + 8, 0u);
    add(first_four);
    add(AmdGpu::Image::Null(false));
    add(AmdGpu::Image{});

    // The descriptor lies at flat word 2.
    Shader::ImageResource single{};
    single.sharp_fetch.summary = Shader::SharpSummary::SingleLoad;
    single.sharp_fetch.offsets[0] = 2;
    std::vector<Shader::ImageResource> resources(10, single);
    resources[1].is_depth = true;
    resources[2].is_array = true;
    resources[3].mip_fallback_mode = Shader::MipStorageFallbackMode::ConstantIndex;
    resources[4].constant_mip_index = 3;
    resources[5].is_r128 = true;
    resources[6].post_op = Shader::SharpFetchPostOp::ConvertCubeTo2DArray;
    // Past the flat words: the null descriptor.
    resources[7].sharp_fetch.offsets[0] = 10;
    // Word by word, the second and third words swapped, the last one a constant.
    resources[8].sharp_fetch.summary = Shader::SharpSummary::MultiLoad;
    resources[8].sharp_fetch.load_mask = 0x7F;
    resources[8].sharp_fetch.offsets = {2, 4, 3, 5, 6, 7, 8, 0};
    resources[8].sharp_fetch.immediates[7] = base.raw[7];
    resources[9].sharp_fetch.summary = Shader::SharpSummary::Invalid;

    TexMemoKeys keys;
    for (u32 pass = 0; pass < 3; ++pass) {
        for (size_t i = 0; i < flats.size(); ++i) {
            // The first pass asks each descriptor once; the others again, in another order.
            const std::array<u32, 16>& flat = flats[pass == 1 ? flats.size() - 1 - i : i];
            for (size_t r = 0; r < resources.size(); ++r) {
                SCOPED_TRACE(testing::Message() << "descriptor " << i << " resource " << r);
                const Shader::ImageResource& resource = resources[r];
                EXPECT_EQ(keys.Key(flat, resource),
                          TexMemoKey(resource.GetSharp(flat), 0, resource));
            }
            EXPECT_EQ(keys.Key(flat, resources[0]),
                      TexMemoKey(resources[0].GetSharp(flat), 0, resources[0]));
        }
    }
}

} // namespace
} // namespace Vulkan::Test
