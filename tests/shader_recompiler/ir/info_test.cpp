/*
 * Checks how an Info shader record is laid out, filled and read: the stored bytes, the lists of
 * fixed capacity, the decoding of buffer, image and sampler descriptors, and reads through guest
 * pointers. An Info views the fixture's user data; RefreshFlatBuf builds a flat dword buffer from
 * it, and GetSharp assembles a descriptor from that buffer and a recipe's immediates, then applies
 * a fix-up. Later tests follow pointers held in user data into memory registered with
 * HostMappings. Some tests flip process or thread switches (aot_translation, assert_throws) and
 * must put them back, since the tests after them run with whatever is left.
 */
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace Shader {
namespace {

// Copies through memcpy, so the offset need not suit T's alignment. Nothing checks the range:
// offset + sizeof(T) must stay within the record, and T must be trivially copyable.
template <typename T>
T ReadAt(const InfoPersistent& record, size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const u8*>(&record) + offset, sizeof(T));
    return value;
}

// Register i holds 0x100 + i, so a value read back tells which register it came from: 0x105 is
// register 5.
class InfoTest : public ::testing::Test {
protected:
    InfoTest() {
        for (u32 i = 0; i < user_data.size(); ++i) {
            user_data[i] = 0x100 + i;
        }
    }

    // The Info refers to the fixture's arrays instead of owning copies, so a test can change
    // user_data after this call and the Info sees it. The fixture must outlive the Info.
    Info MakeInfo() {
        return Info{HwStage::Fragment, SwStage::Fragment, ShaderParams{user_data, code, 0xABCD}};
    }

    std::array<u32, 16> user_data{};
    std::array<u32, 4> code{};
};

TEST_F(InfoTest, StoredPartIsZeroedAndPinned) {
    Info info{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, code, 0x1122334455}};
    EXPECT_EQ(info.hw_stage, HwStage::Compute);
    EXPECT_EQ(info.pgm_hash, 0x1122334455U);
    EXPECT_EQ(info.ProgramBase(), reinterpret_cast<VAddr>(code.data()));
    EXPECT_EQ(info.UserData().data(), user_data.data());
    // The flat buffer defaults to 16 dwords, room for the user data alone, and stays empty until
    // RefreshFlatBuf runs.
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 16U);
    EXPECT_TRUE(info.FlatUserData().empty());
    EXPECT_EQ(info.Snapshot(), nullptr);
    EXPECT_TRUE(info.buffers.empty());

    // The stored bytes, read at their fixed offsets.
    const InfoPersistent& stored = info;
    // The offsets are literals on purpose: adding, resizing or reordering a stored field moves the
    // bytes and fails here, even where access by member name would still work.
    EXPECT_EQ(ReadAt<s32>(stored, 6816), -1);
    EXPECT_EQ(ReadAt<u32>(stored, 6820), 104U);
    EXPECT_EQ(ReadAt<u32>(stored, 6824), static_cast<u32>(HwStage::Compute));
    EXPECT_EQ(ReadAt<u64>(stored, 6808), 0x1122334455U);
    EXPECT_EQ(ReadAt<u32>(stored, 6836), 0U); // padding

    info.buffers.push_back(BufferResource{});
    info.fmasks.push_back(FMaskResource{7});
    info.uses_dma = true;
    // A list keeps its element count after its slots. The fmasks slots start at 6776, and eight of
    // two bytes end at 6792, where the count is read.
    EXPECT_EQ(ReadAt<u64>(stored, 1760), 1U);
    EXPECT_EQ(ReadAt<u64>(stored, 6792), 1U);
    EXPECT_EQ(ReadAt<u16>(stored, 6776), 7U);
    EXPECT_EQ(ReadAt<u8>(stored, 6835), 1U);

    // Two records made alike are alike byte for byte, padding and unused slots included.
    const Info first = MakeInfo();
    const Info second = MakeInfo();
    // The casts narrow both objects to the stored base, so members that belong to Info alone stay
    // out of the comparison.
    EXPECT_EQ(std::memcmp(static_cast<const InfoPersistent*>(&first),
                          static_cast<const InfoPersistent*>(&second), sizeof(InfoPersistent)),
              0);
}

// A list holds a fixed number of elements. Filling fmasks to its capacity of 8 succeeds, and the
// ninth push asserts instead of growing or dropping the element.
TEST_F(InfoTest, ListsRefuseToOverflow) {
    Info info = MakeInfo();
    for (size_t i = 0; i < info.fmasks.capacity(); ++i) {
        info.fmasks.push_back(FMaskResource{static_cast<u16>(i)});
    }
    EXPECT_EQ(info.fmasks.size(), 8U);
    EXPECT_EQ(info.fmasks.back().sharp_idx, 7U);
    // The death check runs its statement in a child process, so the failed push leaves this
    // process untouched.
    EXPECT_DEATH(info.fmasks.push_back(FMaskResource{}), "Assertion Failed!");
}

// Under MultiLoad, bit i of mask takes dword i from flat[offsets[i]]; a clear bit takes
// immediates[i]. SingleLoad reads four consecutive dwords starting at offsets[0] and ignores the
// rest.
BufferResource BufferRecipe(SharpSummary summary, std::array<u16, 4> offsets, u8 mask,
                            std::array<u32, 4> immediates) {
    BufferResource resource{};
    resource.sharp_fetch.summary = summary;
    resource.sharp_fetch.offsets = offsets;
    resource.sharp_fetch.load_mask = mask;
    resource.sharp_fetch.immediates = immediates;
    return resource;
}

// Copies the raw dwords into an array, which can be compared with == and printed by the test
// framework on a mismatch.
std::array<u32, 4> Words(const AmdGpu::Buffer& buffer) {
    return {buffer.raw[0], buffer.raw[1], buffer.raw[2], buffer.raw[3]};
}

TEST(SharpFetchTest, BufferRecipes) {
    std::vector<u32> flat(24);
    for (u32 i = 0; i < flat.size(); ++i) {
        flat[i] = 0x1000 + i;
    }
    flat[20] = 0x0000'0010;
    flat[21] = 0x0000'0000;
    flat[22] = 64;
    flat[23] = 0x4000'0000; // type 1: not a buffer

    const std::array<u32, 4> imm{1, 2, 3, 4};
    // What GetSharp returns when the recipe is invalid, runs outside the flat buffer or yields
    // something that is not a buffer: base address 1 and zeros elsewhere.
    const std::array<u32, 4> null_buffer{1, 0, 0, 0};
    struct Case {
        const char* name;
        BufferResource resource;
        VAddr program_base;
        std::array<u32, 4> expected;
    };
    // Dwords 0 and 1 are loaded, then the mask is ORed into dword 1: 0x1001 | 0x8000'0000 =
    // 0x8000'1001. Dwords 2 and 3 stay immediates.
    BufferResource or_dw1 = BufferRecipe(SharpSummary::MultiLoad, {0, 1, 0, 0}, 0b0011, imm);
    or_dw1.post_op = SharpFetchPostOp::BitwiseOrDw1WithImm;
    or_dw1.post_op_dw1_mask = 0x8000'0000;
    // Loads the words at 20 to 23, whose type is wrong. The null buffer replaces them and keeps
    // base address 1, so the program base of 0x100 is not added to it.
    BufferResource typed = BufferRecipe(SharpSummary::SingleLoad, {20, 0, 0, 0}, 0, imm);
    typed.post_op = SharpFetchPostOp::OffsetByProgramBase;
    BufferResource wraps = BufferRecipe(SharpSummary::MultiLoad, {}, 0,
                                        {0xFFFF'FFF0, 0xABCD'00FF, 9, 0});
    wraps.post_op = SharpFetchPostOp::OffsetByProgramBase;
    for (const Case& c : {
             // Mixed has mask 0b0101: dwords 0 and 2 come from flat[9] and flat[3], dwords 1 and 3
             // from the immediates 2 and 4. OutsideTheFlatBuffer starts at 22 and would need
             // dwords 22 to 25 of a 24-dword buffer.
             Case{"ImmediatesOnly", BufferRecipe(SharpSummary::MultiLoad, {5, 6, 7, 8}, 0, imm), 0,
                  imm},
             Case{"SingleLoad", BufferRecipe(SharpSummary::SingleLoad, {2, 99, 99, 99}, 0, imm), 0,
                  {0x1002, 0x1003, 0x1004, 0x1005}},
             Case{"Mixed", BufferRecipe(SharpSummary::MultiLoad, {9, 0, 3, 0}, 0b0101, imm), 0,
                  {0x1009, 2, 0x1003, 4}},
             Case{"OrDword1", or_dw1, 0, {0x1000, 0x8000'1001, 3, 4}},
             Case{"NotABufferEvenWithPostOp", typed, 0x100, null_buffer},
             // 2^40 - 16 plus 32 wraps to 16; bits 40-63 of the first two words stay.
             Case{"ProgramBaseWraps", wraps, 32, {0x10, 0xABCD'0000, 9, 0}},
             Case{"Invalid", BufferRecipe(SharpSummary::Invalid, {}, 0, imm), 0, null_buffer},
             Case{"OutsideTheFlatBuffer",
                  BufferRecipe(SharpSummary::SingleLoad, {22, 0, 0, 0}, 0, imm), 0, null_buffer},
         }) {
        EXPECT_EQ(Words(c.resource.GetSharp(flat, c.program_base)), c.expected) << c.name;
    }
}

// No load bits are set, so all eight dwords come from the immediates and the flat buffer's
// contents do not matter.
ImageResource ImageRecipe(std::array<u32, 8> words) {
    ImageResource resource{};
    resource.sharp_fetch.summary = SharpSummary::MultiLoad;
    resource.sharp_fetch.immediates = words;
    return resource;
}

TEST(SharpFetchTest, Images) {
    const std::vector<u32> flat(16);
    AmdGpu::Image image{};
    image.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    image.data_format = static_cast<u64>(AmdGpu::DataFormat::Format32);
    image.width = 99;
    image.pitch = 3;
    std::array<u32, 8> words;
    std::memcpy(words.data(), &image, sizeof(words));

    // All-zero words do not make a usable image, so a null image takes their place.
    const AmdGpu::Image null_colour = ImageRecipe({}).GetSharp(flat);
    EXPECT_EQ(null_colour.raw[3], 0x90d00facU);
    EXPECT_EQ(null_colour.data_format, static_cast<u64>(AmdGpu::DataFormat::Format8_8_8_8));

    // A depth image in Format32 passes through bit for bit. Format8_8 is not accepted for depth,
    // so the result becomes a null image with a Format32 Float format.
    ImageResource depth = ImageRecipe(words);
    depth.is_depth = true;
    const AmdGpu::Image unchanged = depth.GetSharp(flat);
    EXPECT_EQ(std::memcmp(&unchanged, &image, sizeof(image)), 0);
    image.data_format = static_cast<u64>(AmdGpu::DataFormat::Format8_8);
    std::memcpy(words.data(), &image, sizeof(words));
    depth.sharp_fetch.immediates = words;
    const AmdGpu::Image null_depth = depth.GetSharp(flat);
    EXPECT_EQ(null_depth.data_format, static_cast<u64>(AmdGpu::DataFormat::Format32));
    EXPECT_EQ(null_depth.num_format, static_cast<u64>(AmdGpu::NumberFormat::Float));

    ImageResource r128 = ImageRecipe(words);
    r128.is_r128 = true;
    // Filled with ones to show that the short form ignores the recipe's upper words. Word 5 comes
    // back zero, and word 4 holds nothing outside the 14 pitch bits from bit 13, with the pitch
    // taken from width (99) instead of the recipe's 3.
    r128.sharp_fetch.immediates[5] = 0xFFFF'FFFF;
    const AmdGpu::Image short_form = r128.GetSharp(flat);
    EXPECT_EQ(short_form.pitch, 99U);
    EXPECT_EQ(short_form.raw[5], 0U);
    EXPECT_EQ(short_form.raw[4] & ~(0x3FFFU << 13), 0U);

    struct CubeCase {
        u32 depth;
        u32 expected;
    };
    // Depth holds the count minus one, and a cube has six faces, so the result is (depth + 1) * 6
    // - 1: 0 gives 5 and 1 gives 11. For 1365 that is 8195, which the 13-bit field cuts to 8195 -
    // 8192 = 3.
    for (const CubeCase c : {CubeCase{0, 5}, CubeCase{1, 11}, CubeCase{1365, 3}}) {
        AmdGpu::Image cube{};
        cube.type = static_cast<u64>(AmdGpu::ImageType::Cube);
        cube.depth = c.depth;
        std::array<u32, 8> cube_words;
        std::memcpy(cube_words.data(), &cube, sizeof(cube_words));
        ImageResource resource = ImageRecipe(cube_words);
        resource.post_op = SharpFetchPostOp::ConvertCubeTo2DArray;
        const AmdGpu::Image array = resource.GetSharp(flat);
        EXPECT_EQ(array.type, static_cast<u64>(AmdGpu::ImageType::Color2DArray));
        EXPECT_EQ(array.depth, c.expected) << c.depth;
    }
}

TEST(SharpFetchTest, Samplers) {
    std::vector<u32> flat(8);
    AmdGpu::Sampler base{};
    base.max_aniso = 4;
    base.aniso_threshold = 3;
    base.clamp_x = 1;
    base.clamp_y = 3;
    base.clamp_z = 4;
    SamplerResource resource{};
    resource.sharp_fetch.summary = SharpSummary::MultiLoad;
    std::memcpy(resource.sharp_fetch.immediates.data(), &base, sizeof(base));
    // Index in the flat buffer of the image descriptor word that DisableAnisoIfSingleLod looks at;
    // it is separate from the sampler's own words.
    resource.post_op_tsharp_dw3_off = 5;

    resource.post_op = SharpFetchPostOp::DisableAnisoIfSingleLod;
    flat[5] = 1U << 16; // last_level 1
    EXPECT_EQ(resource.GetSharp(flat).max_aniso, 4U);
    // With a zero word the first and last levels are both 0, a single level, so anisotropy is
    // switched off.
    flat[5] = 0;
    EXPECT_EQ(resource.GetSharp(flat).max_aniso, 0U);

    resource.post_op = SharpFetchPostOp::ForceLastTexelXyClamp;
    const AmdGpu::Sampler last_texel = resource.GetSharp(flat);
    EXPECT_EQ(last_texel.clamp_x, 2U);
    EXPECT_EQ(last_texel.clamp_y, 2U);
    EXPECT_EQ(last_texel.clamp_z, 0U);
    // clamp_y is 3 again after the previous fix-up returned 2: GetSharp changes the sampler it
    // returns, not the recipe.
    resource.post_op = SharpFetchPostOp::ClearAnisoRatioAndThreshold;
    const AmdGpu::Sampler cleared = resource.GetSharp(flat);
    EXPECT_EQ(cleared.max_aniso, 0U);
    EXPECT_EQ(cleared.aniso_threshold, 0U);
    EXPECT_EQ(cleared.clamp_y, 3U);

    // An unusable recipe is an all-zero sampler, still fixed up.
    resource.sharp_fetch.summary = SharpSummary::Invalid;
    // Unlike the null buffer above, which skips its fix-up, the zero sampler gets one: bit 15 of
    // raw0 is the single bit set.
    resource.post_op = SharpFetchPostOp::ForceUnnormalizedCoords;
    const AmdGpu::Sampler invalid = resource.GetSharp(flat);
    EXPECT_EQ(invalid.force_unnormalized, 1U);
    EXPECT_EQ(invalid.raw0 & ~(u64{1} << 15), 0U);
    EXPECT_EQ(invalid.raw1, 0U);
}

TEST_F(InfoTest, RefreshFlatBuf) {
    Info info = MakeInfo();
    info.srt_info.flattened_bufsize_dw = 20;
    // RefreshFlatBuf copies the 16 user data dwords first, then the walker fills the rest:
    // flat[17] = 0x101 * 2 = 0x202. The walker checks no bounds, so flattened_bufsize_dw must
    // already cover its highest index.
    info.srt_info.walker_func = [](const u32* ud, u32* flat) {
        for (u32 i = 16; i < 20; ++i) {
            flat[i] = ud[i - 16] * 2;
        }
    };
    info.RefreshFlatBuf();
    ASSERT_EQ(info.FlatUserData().size(), 20U);
    EXPECT_EQ(info.FlatUserData()[15], 0x10FU);
    EXPECT_EQ(info.FlatUserData()[17], 0x202U);

    // Ahead of time: zeros and the recorded words only; a write past the end is skipped.
    const std::vector<std::pair<u32, u32>> writes{{3, 7}, {20, 9}, {19, 5}};
    Info::aot_translation = true;
    Info::aot_flat_writes = &writes;
    info.RefreshFlatBuf();
    // Both statics outlive this test, and aot_flat_writes points at a local vector, so they are
    // reset before anything else can use them.
    Info::aot_translation = false;
    Info::aot_flat_writes = nullptr;
    std::vector<u32> expected(20);
    expected[3] = 7;
    expected[19] = 5;
    EXPECT_EQ(std::vector<u32>(info.FlatUserData().begin(), info.FlatUserData().end()), expected);

    // A buffer shorter than the user data takes only what fits.
    info.srt_info = {};
    info.srt_info.flattened_bufsize_dw = 4;
    info.RefreshFlatBuf();
    EXPECT_EQ(std::vector<u32>(info.FlatUserData().begin(), info.FlatUserData().end()),
              (std::vector<u32>{0x100, 0x101, 0x102, 0x103}));

    // One dword more than the 16 user data registers, which RefreshFlatBuf refuses with an
    // assertion.
    const std::array<u32, 17> too_many{};
    info.user_data = too_many;
    EXPECT_DEATH(info.RefreshFlatBuf(), "Assertion Failed!");
}

TEST_F(InfoTest, AheadOfTimeSwitchesBelongToOneThread) {
    Info info = MakeInfo();
    Info::aot_translation = true;
    std::thread other{[&info] { info.RefreshFlatBuf(); }};
    // Joined before the switch is cleared, so it is still set here while the other thread
    // refreshes. If threads shared it, dword 1 would read zero instead of 0x101.
    other.join();
    Info::aot_translation = false;
    // The other thread read the live user data.
    ASSERT_EQ(info.FlatUserData().size(), 16U);
    EXPECT_EQ(info.FlatUserData()[1], 0x101U);
}

TEST_F(InfoTest, MipBindings) {
    Info info = MakeInfo();
    AmdGpu::Image image{};
    image.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    image.base_level = 2;
    image.last_level = 6;
    ImageResource resource{};
    resource.sharp_fetch.summary = SharpSummary::MultiLoad;
    std::memcpy(resource.sharp_fetch.immediates.data(), &image, sizeof(image));
    EXPECT_EQ(resource.NumBindings(info), 1U);
    // With DynamicIndex each mip level takes its own binding: levels 2 to 6 make 6 - 2 + 1 = 5.
    // Without a fallback mode the image needs one.
    resource.mip_fallback_mode = MipStorageFallbackMode::DynamicIndex;
    EXPECT_EQ(resource.NumBindings(info), 5U);
}

TEST_F(InfoTest, ReadUdRegAndTessellationConstants) {
    Info info = MakeInfo();
    // Register 104 stands for no pointer: the descriptor lies in the user data itself, at the
    // given dword offset.
    const AmdGpu::Buffer inline_buffer = info.ReadUdReg(104, 4);
    EXPECT_EQ(Words(inline_buffer), (std::array<u32, 4>{0x104, 0x105, 0x106, 0x107}));
    // Dwords 13 to 16 would pass the last register, 15, so the null buffer with base address 1
    // comes back.
    EXPECT_EQ(info.ReadUdReg(104, 13).base_address, 1U);

    // Guest memory below 2^40, where descriptor base addresses can point, announced to the
    // memory manager as the runtime does. It stays mapped: the announcement is never withdrawn.
    void* const memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* const words = static_cast<u32*>(memory);
    const u64 address = reinterpret_cast<u64>(memory);
    KelTest::HostMappings::Get().Record(address, 4096, static_cast<u8*>(memory));
    // A descriptor table at the pointer; its second descriptor points at the constants.
    AmdGpu::Buffer descriptor{};
    descriptor.base_address = address + 512;
    // Descriptors are four dwords, so the second starts at words[4]; the constants go to
    // words[128], which is byte 512.
    std::memcpy(&words[4], &descriptor, sizeof(descriptor));
    const TessellationDataConstantBuffer constants{1, 2, 3, 4, 5, 6, 7, 0.5f, 9};
    std::memcpy(&words[128], &constants, sizeof(constants));
    user_data[2] = static_cast<u32>(address);
    user_data[3] = static_cast<u32>(address >> 32) | 0xFFFF'0000; // bits above 48 are ignored

    EXPECT_EQ(info.ReadUdReg(2, 4).base_address, address + 512);
    TessellationDataConstantBuffer read{};
    // Must run before the two fields below are set, as the assertion depends on their initial
    // values.
    EXPECT_DEATH(info.ReadTessConstantBuffer(read), "Assertion Failed!");
    info.tess_consts_ptr_base = IR::ScalarReg::S2;
    info.tess_consts_dword_offset = 4;
    // Two steps: the pointer pair in S2 and S3 plus four dwords leads to the descriptor, and its
    // base address leads to the constants.
    info.ReadTessConstantBuffer(read);
    EXPECT_EQ(read.num_patches, 3U);
    EXPECT_EQ(read.off_chip_tessellation_factor_threshold, 0.5f);
    EXPECT_EQ(read.first_edge_tess_factor_index, 9U);

    // Whatever the guest put in the descriptor or the pointer, a range the memory manager does
    // not back is refused before it is read.
    struct Refused {
        const char* name;
        u32 table_word;  // written into the descriptor table's second descriptor, word 0
        s32 dword_offset;
        IR::ScalarReg pointer;
    };
    // The first case leaves 16 bytes before the end, too few for the constants. Offset 1021 starts
    // at byte 4084, so a 16-byte descriptor would end at 4100 of 4096. S15 would need register 16
    // as its upper half.
    const Refused cases[]{
        {"constants past the announced range", static_cast<u32>(address) + 4096 - 16, 4,
         IR::ScalarReg::S2},
        {"constants at an unannounced address", 0x10, 4, IR::ScalarReg::S2},
        {"descriptor past the announced range", static_cast<u32>(address) + 512, 1021,
         IR::ScalarReg::S2},
        {"pointer pair past the user data", static_cast<u32>(address) + 512, 4,
         IR::ScalarReg::S15},
    };
    // Makes a failed assertion throw instead of ending the process, so the cases can run in one
    // loop. Left on, it would break later death checks, which expect the process to die.
    kel::assert_throws = true;
    for (const Refused& c : cases) {
        // Replacing the low word is enough, because MAP_32BIT keeps the address below 2^32 and the
        // upper base address bits are zero.
        words[4] = c.table_word;
        info.tess_consts_dword_offset = c.dword_offset;
        info.tess_consts_ptr_base = c.pointer;
        EXPECT_THROW(info.ReadTessConstantBuffer(read), std::runtime_error) << c.name;
    }
    kel::assert_throws = false;
}

// A descriptor pointer comes from the guest's user data and may point anywhere. Only bytes the
// memory manager backs are read: while translating (assertions throw) any other pointer fails the
// translation; elsewhere the descriptor reads as zero. Host memory the guest never mapped holds a
// pattern that must not come back.
TEST_F(InfoTest, ReadUdRegReadsOnlyGuestMemory) {
    void* const memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    const u64 address = reinterpret_cast<u64>(memory);
    KelTest::HostMappings::Get().Record(address, 4096, static_cast<u8*>(memory));
    std::memset(memory, 0x5A, 4096);
    const std::vector<u32> heap(64, 0xA5A5A5A5u);
    const std::array<u32, 64> stack = [] {
        std::array<u32, 64> words{};
        words.fill(0xA5A5A5A5u);
        return words;
    }();

    struct Pointer {
        const char* name;
        u64 value;
        u32 dword_offset;
    };
    // The crossing case has 8 of its 16 bytes inside the mapping, and dword offset 1023 starts at
    // byte 4092, leaving 4. A descriptor that is partly backed is refused whole.
    const Pointer refused[]{
        {"unmapped", 0x10000, 0},
        {"zero", 0, 0},
        {"non-canonical", 0x0000'8000'0000'1000ULL, 0},
        {"above 2^40", (u64{1} << 40) + 0x1000, 0},
        {"host heap", reinterpret_cast<u64>(heap.data()), 0},
        {"host stack", reinterpret_cast<u64>(stack.data()), 0},
        {"descriptor crossing the mapping's end", address + 4096 - 8, 0},
        {"offset past the mapping", address, 1023},
    };
    Info info = MakeInfo();
    for (const Pointer& p : refused) {
        SCOPED_TRACE(p.name);
        user_data[6] = static_cast<u32>(p.value);
        user_data[7] = static_cast<u32>(p.value >> 32);
        // Runs with throwing off, so the refusal shows as four zero dwords, not the null buffer's
        // base address of 1. The same read is then repeated with throwing on.
        const AmdGpu::Buffer buffer = info.ReadUdReg(6, p.dword_offset);
        EXPECT_EQ(Words(buffer), (std::array<u32, 4>{}));
        kel::assert_throws = true;
        EXPECT_THROW((void)info.ReadUdReg(6, p.dword_offset), std::runtime_error);
        kel::assert_throws = false;
    }

    // The same pointer inside the mapping reads the guest's bytes, with either setting.
    user_data[6] = static_cast<u32>(address + 4096 - 16);
    user_data[7] = static_cast<u32>(address >> 32);
    EXPECT_EQ(Words(info.ReadUdReg(6, 0)), (std::array<u32, 4>{0x5A5A5A5A, 0x5A5A5A5A,
                                                                 0x5A5A5A5A, 0x5A5A5A5A}));
    kel::assert_throws = true;
    EXPECT_EQ(info.ReadUdReg(6, 0).raw[2], 0x5A5A5A5Au);
    kel::assert_throws = false;
}

// The last valid index is 39 and the largest offset is 255. One step beyond either limit asserts,
// so an offset of 256 is not silently cut down.
TEST(PushDataTest, AddOffset) {
    PushData data{};
    data.AddOffset(39, 255);
    data.AddOffset(0, 12);
    EXPECT_EQ(data.buf_offsets[39], 255U);
    EXPECT_EQ(data.buf_offsets[0], 12U);
    EXPECT_DEATH(data.AddOffset(40, 1), "Assertion Failed!");
    EXPECT_DEATH(data.AddOffset(1, 256), "Assertion Failed!");
    EXPECT_EQ(fmt::format("{} {}", HwStage::Fragment, HwStage::Compute), "fs cs");
}

} // namespace
} // namespace Shader
