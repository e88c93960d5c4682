/*
 * Checks the byte layout and the damage handling of stored pipeline keys, shader metadata and
 * SPIR-V modules. ComputeStage builds one filled-in stage and writes it to a record. The offset
 * constants locate each part of that record, At reads values out of it, and Put or a byte edit
 * damages a copy that Load hands back to the reader. The compute shader variant and the two
 * formatless-image flags are shared state that the writer or the checks consult. The fixture
 * therefore sets the variant before each test, and the test that changes the flags saves and
 * restores them.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/overrides/pipeline_serialization.h"

namespace {

using Serialization::Archive;

// Copies through memcpy because fields may sit at unaligned offsets: the info image starts at byte
// 553, for example. There is no bounds check, so the layout tests assert the record's size before
// reading from it. The value comes out in the host's byte order.
template <typename T>
T At(const std::vector<u8>& bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Overwrites sizeof(T) bytes in place and never grows the vector, so the target must already
// exist. The width follows T, so callers name it: Put<u64> for counts, Put<u32> for versions and
// magic words.
template <typename T>
void Put(std::vector<u8>& bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// A compute stage with one of every resource kind, as translation and a lookup leave it.
struct ComputeStage {
    ComputeStage() : info{Shader::HwStage::Compute, Shader::SwStage::Compute, {}} {
        info.pgm_hash = 0xabcd;
        info.buffers.count = 2;
        info.buffers.slots[1].is_written = true;
        info.images.count = 1;
        info.samplers.count = 1;
        info.fmasks.count = 1;
        info.flattened_ud_buf = {7, 8, 9};
        runtime = Shader::RuntimeInfo{Shader::HwStage::Compute, Shader::SwStage::Compute};
        runtime.hw.cs.shared_memory_size = 4096;
        runtime.hw.cs.workgroup_size = {64, 2, 1};
        runtime.hw.cs.tgid_enable = {true, false, true};
        runtime.props.num_user_data = 12;
        // The specialisation points into this same object. A copied ComputeStage would still point
        // at the original's info, so the tests build it in place and do not copy it.
        spec.info = &info;
        // Copied by value, so the runtime fields have to be filled in before this line. Later
        // edits to runtime would not reach the record.
        spec.runtime_info = runtime;
        spec.start = {3, 1};
        // Sets bits 0 and 2 in the low word and bit 63 of the high word, which is bit 127 overall.
        // Both ends of the set are used, so a reversed or shifted text form shows up.
        spec.bitset = {0b101, u64{1} << 63};
        Shader::BufferSpecialization& buffer = spec.buffers.emplace_back();
        // Zeroes the whole object, including padding and the fields not assigned below, so the
        // stage holds the same bytes in every test.
        std::memset(static_cast<void*>(&buffer), 0, sizeof(buffer));
        buffer.stride = 16;
        buffer.is_formatted = 1;
        buffer.data_format = AmdGpu::DataFormat::Format32_32_32_32;
        buffer.num_format = AmdGpu::NumberFormat::Float;
        buffer.dst_select = {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                             AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::One};
        buffer.index_stride = 2;
        buffer.element_size = 1;
        Shader::BufferSpecialization& second = spec.buffers.emplace_back();
        std::memset(static_cast<void*>(&second), 0, sizeof(second));
        Shader::ImageSpecialization& image = spec.images.emplace_back();
        std::memset(static_cast<void*>(&image), 0, sizeof(image));
        image.type = AmdGpu::ImageType::Color2D;
        image.is_storage = true;
        image.num_bindings = 1;
        spec.fmasks.push_back({640, 480});
        // The two flags differ so that swapping them would change the packed byte.
        spec.samplers.push_back({false, true});
    }

    // Stores permutation 1 and derives the hash from the program hash and that same 1. Tests that
    // check or rewrite the record repeat both values.
    std::vector<u8> Record() const {
        return Vulkan::ShaderMetaRecord(info, spec, Vulkan::HashCombine(info.pgm_hash, 1), 1);
    }

    Shader::Info info;
    Shader::RuntimeInfo runtime;
    Shader::StageSpecialization spec;
};

// Offsets of the record above.
constexpr size_t RuntimeAt = 32;
// Each offset builds on the one before, so resizing one part moves everything after it. The
// runtime image takes 280 bytes, which puts the bitset at 32 + 280 = 312. Its 8-byte length and
// 128 characters then put the fetch marker at 448.
constexpr size_t BitsetAt = RuntimeAt + 280;
constexpr size_t FetchMarkerAt = BitsetAt + 8 + 128;
constexpr size_t VsAttribsAt = FetchMarkerAt + 8;
constexpr size_t BuffersAt = VsAttribsAt + 8;
// An 8-byte count and two packed buffers of 12 bytes each: 464 + 8 + 24 = 496. The image, fmask
// and sampler lists follow the same pattern, with 24, 8 and 1 bytes per entry.
constexpr size_t ImagesAt = BuffersAt + 8 + 2 * 12;
constexpr size_t FmasksAt = ImagesAt + 8 + 24;
constexpr size_t SamplersAt = FmasksAt + 8 + 8;
constexpr size_t InfoAt = SamplersAt + 8 + 1;
constexpr size_t FlatAt = InfoAt + 6840;
constexpr size_t SrtAt = FlatAt + 8 + 3 * 4;
// The empty resource-table block is 32 bytes: a walker size, a dword count, a capture walker size,
// another 4-byte field and a relocation count. The record totals 7413 + 32 = 7445 bytes.
constexpr size_t RecordSize = SrtAt + 8 + 4 + 8 + 4 + 8;

// Starts with values the record does not hold, a vertex stage and permutation 99, so a field the
// loader failed to fill would differ from the expected one.
struct Loaded {
    Shader::Info info{Shader::HwStage::Vertex, Shader::SwStage::Vertex, {}};
    Shader::StageSpecialization spec;
    u64 perm = 99;
    bool ok = false;
};

// Returns the info and the specialisation together by value. The specialisation's info pointer
// stays null here, and a test that compares specialisations sets it once the result has its final
// address.
Loaded Load(std::vector<u8> bytes) {
    // The archive owns exactly these bytes, so a read past them is caught.
    bytes.shrink_to_fit();
    Archive ar{std::move(bytes)};
    Loaded loaded;
    loaded.ok = Vulkan::LoadShaderMeta(ar, loaded.info, loaded.spec, loaded.perm);
    return loaded;
}

class SerializationTest : public testing::Test {
protected:
    void SetUp() override {
        // The variant is global state, so it is set again before each test. A test that leaves
        // another value behind cannot affect the next one in this fixture.
        Vulkan::SetComputeShaderVariant(5);
    }
};

TEST_F(SerializationTest, RecordNamesAndComputeKeyBytes) {
    EXPECT_EQ(Vulkan::ShaderBinaryName(0xabcd, 3), "0x000000000000abcd_3");
    EXPECT_EQ(Vulkan::ShaderMetaName(0x1234567890abcdefULL), "0x1234567890abcdef");
    const Vulkan::ComputePipelineKey key{0x0102030405060708ULL};
    EXPECT_EQ(Vulkan::ComputeKeyName(key), "c_0x0102030405060708");
    // Two 4-byte words, 3 and 1, come before the key in little-endian order. A graphics record has
    // 0 as its second word.
    EXPECT_EQ(Vulkan::ComputeKeyRecord(key),
              (std::vector<u8>{3, 0, 0, 0, 1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST_F(SerializationTest, GraphicsKeyRecordLayoutAndDamage) {
    Vulkan::GraphicsPipelineKey key;
    key.stage_hashes[0] = 0x1111;
    key.stage_hashes[3] = 0x3333;
    key.num_color_attachments = 1;
    key.mrt_mask = 0xF;
    Vulkan::GraphicsRecordTail tail;
    tail.vertex_attributes.items[0] = {0, 0, 109, 0};
    tail.vertex_attributes.count = 1;
    tail.vertex_bindings.items[0] = {0, 16, 0};
    tail.vertex_bindings.count = 1;
    tail.multisampling.rasterization_samples = 4;
    tail.multisampling.next = 0xdead; // pointers are never stored
    const std::vector<u8> r = Vulkan::GraphicsKeyRecord(key, tail);
    // The size adds up as 8 header bytes, a 344-byte key, three fixed arrays with counts (520, 392
    // and 264 bytes), 48 bytes of multisampling state and two 8-byte counts: 1592.
    ASSERT_EQ(r.size(), 1592u) << "no tessellation shaders: two empty vectors end the record";
    EXPECT_EQ(At<u32>(r, 0), 3u);
    EXPECT_EQ(At<u32>(r, 4), 0u);
    EXPECT_EQ(At<u64>(r, 8), 0x1111u);
    EXPECT_EQ(At<u64>(r, 8 + 24), 0x3333u);
    EXPECT_EQ(At<u32>(r, 8 + 180), 1u);
    EXPECT_EQ(At<u32>(r, 8 + 332), 0xFu);
    EXPECT_EQ(At<u32>(r, 352 + 8), 109u) << "first attribute's format";
    // The count comes after the whole fixed array, not after the used entries: 32 attributes of 16
    // bytes fill 512 bytes even though one is set. Bindings work the same way, with 32 entries of
    // 12 bytes filling 384.
    EXPECT_EQ(At<u64>(r, 352 + 512), 1u);
    EXPECT_EQ(At<u32>(r, 872 + 4), 16u) << "first binding's stride";
    EXPECT_EQ(At<u64>(r, 872 + 384), 1u);
    EXPECT_EQ(At<u64>(r, 1264 + 256), 0u);
    EXPECT_EQ(At<u32>(r, 1528), 24u);
    EXPECT_EQ(At<u64>(r, 1528 + 8), 0u);
    EXPECT_EQ(At<u32>(r, 1528 + 20), 4u);
    EXPECT_EQ(At<u64>(r, 1576), 0u);
    EXPECT_EQ(At<u64>(r, 1584), 0u);
    EXPECT_EQ(Vulkan::GraphicsKeyName(0xab), "g_0x00000000000000ab");

    const auto read = [](std::vector<u8> bytes) {
        bytes.shrink_to_fit();
        Archive ar{std::move(bytes)};
        // Skips the two header words, which this reader is not given to check. The truncation loop
        // below starts at size 8 for the same reason.
        ar.offset = 8;
        Vulkan::GraphicsPipelineKey key_back;
        Vulkan::GraphicsRecordTail tail_back;
        const bool ok = Vulkan::ReadGraphicsKeyRecord(ar, key_back, tail_back);
        return std::make_pair(ok, key_back);
    };
    const auto [ok, key_back] = read(r);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(key_back == key);
    for (size_t size = 8; size < r.size(); ++size) {
        EXPECT_FALSE(read(std::vector<u8>(r.begin(), r.begin() + size)).first) << size;
    }
    for (const size_t count_at : {352 + 512, 872 + 384, 1264 + 256}) {
        std::vector<u8> bad = r;
        // The arrays hold 32 entries, so 33 is the smallest count that would index past the end.
        Put<u64>(bad, count_at, 33);
        EXPECT_FALSE(read(bad).first) << count_at;
    }
    std::vector<u8> bad = r;
    Put<u64>(bad, 1576, u64{1} << 61);
    EXPECT_FALSE(read(bad).first) << "tessellation word count";
}

TEST_F(SerializationTest, ComputeMetadataGoldenLayout) {
    const ComputeStage stage;
    const std::vector<u8> r = stage.Record();
    ASSERT_EQ(r.size(), RecordSize);
    EXPECT_EQ(At<u32>(r, 0), 7u);
    // The 508 combines the variant 5 from SetUp with a closing 8. Changing either part makes the
    // stage unusable, as the refusal tests show.
    EXPECT_EQ(At<u32>(r, 4), 508u);
    EXPECT_EQ(At<u64>(r, 8), Vulkan::HashCombine(0xabcd, 1));
    EXPECT_EQ(At<u64>(r, 16), 1u);
    // The two words at 24 and 28 are the start bindings {3, 1} from the stage.
    EXPECT_EQ(At<u32>(r, 24), 3u);
    EXPECT_EQ(At<u32>(r, 28), 1u);
    // Runtime info: software stage first, then the hardware stage, the properties, and the
    // compute fields at 64 of the image.
    EXPECT_EQ(At<u32>(r, RuntimeAt), 5u);
    EXPECT_EQ(At<u32>(r, RuntimeAt + 4), 6u);
    EXPECT_EQ(At<u32>(r, RuntimeAt + 24), 12u);
    EXPECT_EQ(At<u32>(r, RuntimeAt + 64), 4096u);
    EXPECT_EQ(At<u32>(r, RuntimeAt + 68), 64u);
    EXPECT_EQ(At<u32>(r, RuntimeAt + 72), 2u);
    EXPECT_EQ(r[RuntimeAt + 80], 1);
    EXPECT_EQ(r[RuntimeAt + 81], 0);
    EXPECT_EQ(r[RuntimeAt + 82], 1);
    // Bitset text, bit 127 first.
    EXPECT_EQ(At<u64>(r, BitsetAt), 128u);
    const std::string text(reinterpret_cast<const char*>(r.data() + BitsetAt + 8), 128);
    EXPECT_EQ(text, "1" + std::string(124, '0') + "101");
    EXPECT_EQ(At<u64>(r, FetchMarkerAt), 0u);
    EXPECT_EQ(At<u64>(r, VsAttribsAt), 0u);
    EXPECT_EQ(At<u64>(r, BuffersAt), 2u);
    // stride 16 | formatted | data format 14 << 16 | number format 7 << 22 | index stride 2 << 26
    // | element size 1 << 28
    EXPECT_EQ(At<u32>(r, BuffersAt + 8), 16u | (1u << 14) | (14u << 16) | (7u << 22) |
                                             (2u << 26) | (1u << 28));
    // One byte per channel, with the first channel lowest: Red 4, Green 5, Blue 6 and One 1 read
    // as 0x01060504.
    EXPECT_EQ(At<u32>(r, BuffersAt + 12), 0x01060504u);
    EXPECT_EQ(At<u64>(r, ImagesAt), 1u);
    EXPECT_EQ(At<u64>(r, ImagesAt + 8), 9u);
    EXPECT_EQ(r[ImagesAt + 8 + 9], 1) << "is_storage";
    EXPECT_EQ(At<u32>(r, ImagesAt + 8 + 20), 1u);
    EXPECT_EQ(At<u64>(r, FmasksAt), 1u);
    EXPECT_EQ(At<u32>(r, FmasksAt + 8), 640u);
    EXPECT_EQ(At<u32>(r, FmasksAt + 12), 480u);
    EXPECT_EQ(At<u64>(r, SamplersAt), 1u);
    EXPECT_EQ(r[SamplersAt + 8], 2) << "force_degamma is bit 1";
    EXPECT_EQ(At<u64>(r, InfoAt + 1760), 2u) << "buffer count";
    // Buffer slots are 44 bytes apart and the flag is at byte 37 of a slot, so the second slot's
    // flag is at 44 + 37.
    EXPECT_EQ(r[InfoAt + 37 + 44], 1) << "second buffer is_written";
    EXPECT_EQ(At<u64>(r, InfoAt + 6808), 0xabcdu);
    EXPECT_EQ(At<u32>(r, InfoAt + 6824), 6u);
    EXPECT_EQ(At<u64>(r, FlatAt), 3u);
    EXPECT_EQ(At<u32>(r, FlatAt + 16), 9u);
    EXPECT_EQ(At<u64>(r, SrtAt), 0u);
    EXPECT_EQ(At<u32>(r, SrtAt + 8), 16u) << "flattened_bufsize_dw";
}

TEST_F(SerializationTest, MetadataRoundTripsToAnEqualSpecialisation) {
    const ComputeStage stage;
    std::vector<u8> bytes = stage.Record();
    bytes.insert(bytes.end(), {1, 2, 3}); // bytes after the last field are ignored
    Loaded loaded = Load(bytes);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.perm, 1u);
    EXPECT_EQ(loaded.spec.info, nullptr) << "the caller points it at the info that lives on";
    loaded.spec.info = &loaded.info;
    EXPECT_TRUE(loaded.spec == stage.spec);
    // Compares raw bytes, so padding and the fields of unused stages have to survive the round
    // trip as well.
    EXPECT_EQ(std::memcmp(&loaded.spec.runtime_info, &stage.runtime, sizeof(stage.runtime)), 0);
    EXPECT_EQ(loaded.spec.bitset, stage.spec.bitset);
    EXPECT_EQ(loaded.spec.buffers[0].index_stride, 2u);
    EXPECT_EQ(loaded.info.pgm_hash, 0xabcdu);
    EXPECT_EQ(loaded.info.flattened_ud_buf, (std::vector<u32>{7, 8, 9}));
    // The record written again from what was read is the same record.
    EXPECT_EQ(Vulkan::ShaderMetaRecord(loaded.info, loaded.spec, At<u64>(bytes, 8), 1),
              stage.Record());
}

TEST_F(SerializationTest, CompatibleVariantsAndOlderForms) {
    const ComputeStage stage;
    // A compute stage written on a device of another variant is refused.
    const std::vector<u8> written_on_5 = stage.Record();
    // The variant is changed after the record is written, so the writer and the reader disagree.
    // It goes back to 5 because the rest of the test loads records written under 5.
    Vulkan::SetComputeShaderVariant(4);
    EXPECT_FALSE(Load(written_on_5).ok);
    Vulkan::SetComputeShaderVariant(5);

    // Version 6: the old 24-byte resource-table block without walker.
    std::vector<u8> v6 = stage.Record();
    // Cuts the record where the resource table begins, so the older 24-byte block can take the
    // place of the 32-byte one. In that block the dword count is at byte 16, not at byte 8.
    v6.resize(SrtAt);
    std::vector<u8> block(24, 0);
    Put<u32>(block, 16, 20);
    v6.insert(v6.end(), block.begin(), block.end());
    Put<u32>(v6, 0, 6);
    Loaded loaded = Load(v6);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.info.srt_info.flattened_bufsize_dw, 20u);

    // A bitset text of "101" sets bits 2 and 0 only; a fetch marker of 1 means present.
    std::vector<u8> r = stage.Record();
    std::vector<u8> shorter(r.begin(), r.begin() + BitsetAt);
    const std::vector<u8> text{3, 0, 0, 0, 0, 0, 0, 0, '1', '0', '1'};
    shorter.insert(shorter.end(), text.begin(), text.end());
    // After the 8-byte marker come 22 bytes: a 4-byte 8, two 0xFF bytes, an 8-byte 1 and eight
    // data bytes. The reader has to consume exactly these, or the vertex attribute list appended
    // next would be read from the wrong place.
    const std::vector<u8> fetch{1, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0xFF, 0xFF, 1, 0, 0, 0, 0,
                                0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    shorter.insert(shorter.end(), fetch.begin(), fetch.end());
    shorter.insert(shorter.end(), r.begin() + VsAttribsAt, r.end());
    loaded = Load(shorter);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.spec.bitset[0], 0b101u);
    EXPECT_EQ(loaded.spec.bitset[1], 0u);
}

// Every damaged form of a valid record loads nothing; run under AddressSanitizer, a read past a
// record's end fails the test.
TEST_F(SerializationTest, DamagedRecordsAreRefused) {
    const ComputeStage stage;
    const std::vector<u8> good = stage.Record();
    // Shows that the undamaged record loads, so the refusals below come from the damage alone.
    ASSERT_TRUE(Load(good).ok);
    for (size_t size = 0; size < good.size(); ++size) {
        EXPECT_FALSE(Load(std::vector<u8>(good.begin(), good.begin() + size)).ok) << size;
    }

    struct Case {
        const char* what;
        size_t offset;
        u64 value;
        size_t width;
    };
    // Counts are damaged in two places: those before each list in the stream, and those inside the
    // info image, such as 41 buffers where 40 slots of 44 bytes fill the 1760 bytes before the
    // count. Huge values also probe overflow: 1 << 62 words of 4 bytes wraps to a size of 0 in 64
    // bits, so a limit checked after multiplying would pass it.
    const Case cases[] = {
        {"version 5", 0, 5, 4},
        {"version 8", 0, 8, 4},
        {"variant not ending in 8", 4, 509, 4},
        {"non-compute variant for a compute stage", 4, 8, 4},
        {"software stage out of range", RuntimeAt, 9, 4},
        {"bitset text longer than the record", BitsetAt, ~u64{0}, 8},
        {"bitset character", BitsetAt + 8 + 5, '2', 1},
        {"fetch block beyond the record", FetchMarkerAt, 104, 8},
        {"vertex attribute count", VsAttribsAt, u64{1} << 60, 8},
        {"buffer count", BuffersAt, 0xFFFFFFFF, 8},
        {"image count", ImagesAt, 1000, 8},
        {"fmask count", FmasksAt, ~u64{0}, 8},
        {"sampler count", SamplersAt, 1u << 20, 8},
        {"buffer list above its capacity", InfoAt + 1760, 41, 8},
        {"image list above its capacity", InfoAt + 6120, 65, 8},
        {"sampler list above its capacity", InfoAt + 6768, 17, 8},
        {"fmask list above its capacity", InfoAt + 6792, 9, 8},
        {"hardware stage out of range", InfoAt + 6824, 7, 4},
        {"user data count", FlatAt, u64{1} << 62, 8},
        {"walker code missing", SrtAt, 64, 8},
        {"capture walker code missing", SrtAt + 12, 64, 8},
        {"relocation count", SrtAt + 24, 0xFFFFFFFFFFFull, 8},
    };
    for (const Case& c : cases) {
        std::vector<u8> bad = good;
        // Copies the low bytes of the value, as many as the field is wide, so neighbouring fields
        // stay intact. This relies on a little-endian host.
        std::memcpy(bad.data() + c.offset, &c.value, c.width);
        EXPECT_FALSE(Load(bad).ok) << c.what;
    }

    // Walker code the walker pool does not accept (bytes after its ret) makes the record
    // unusable rather than leaving a stage without its walker.
    std::vector<u8> walker = good;
    Put<u64>(walker, SrtAt, 4);
    walker.insert(walker.end(), {0xC3, 0x90, 0x90, 0x90});
    EXPECT_FALSE(Load(walker).ok);
}

TEST_F(SerializationTest, StoredSpirvMustBeWholeWordsWithTheHeader) {
    std::vector<u8> module(20, 0);
    Put<u32>(module, 0, 0x07230203);
    // Twenty bytes is exactly the five-word header, the shortest input accepted here.
    EXPECT_EQ(Vulkan::CheckedSpirv(module).size(), 5u);
    module.push_back(0);
    EXPECT_TRUE(Vulkan::CheckedSpirv(module).empty()) << "a trailing partial word";
    module.resize(16);
    EXPECT_TRUE(Vulkan::CheckedSpirv(module).empty()) << "shorter than the header";
    // Growing from 16 bytes back to 20 restores a valid length, so only the wrong first word can
    // cause the refusal.
    module.resize(20);
    Put<u32>(module, 0, 0x12345678);
    EXPECT_TRUE(Vulkan::CheckedSpirv(module).empty()) << "not SPIR-V";
}

TEST_F(SerializationTest, StoredModulesNeedingFormatlessImagesFitOnlyDevicesThatHaveThem) {
    const bool saved_read = Shader::image_read_without_format;
    const bool saved_write = Shader::image_write_without_format;
    // Header, two capabilities, an extension, then the memory model, which ends the section.
    const auto module = [](u32 capability) {
        return std::vector<u32>{0x07230203, 0x10600, 0, 100, 0,
                                (2u << 16) | 17u, 1, // Shader
                                (2u << 16) | 17u, capability,
                                (3u << 16) | 10u, 0x5f565053, 0,
                                (3u << 16) | 14u, 0, 1,
                                (2u << 16) | 17u, capability};
    };
    struct Case {
        const char* name;
        u32 capability;
        bool read;
        bool write;
        bool taken;
    };
    const Case cases[] = {
        {"read without format, device without", 55, false, true, false},
        {"read without format, device with", 55, true, false, true},
        {"write without format, device without", 56, true, false, false},
        {"write without format, device with", 56, false, true, true},
        {"neither, device without both", 1, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shader::image_read_without_format = c.read;
        Shader::image_write_without_format = c.write;
        EXPECT_EQ(Vulkan::DeviceTakesSpirv(module(c.capability)), c.taken);
    }
    // With both features off, the last table row still accepts module(1), so the two refusals
    // below are due to the damage.
    Shader::image_read_without_format = false;
    Shader::image_write_without_format = false;
    std::vector<u32> damaged = module(1);
    // A zero count would never move a walk forward, so it has to be refused rather than looped on.
    damaged[5] = 17; // a word count of 0
    EXPECT_FALSE(Vulkan::DeviceTakesSpirv(damaged));
    damaged = module(1);
    // The instruction claims 40 words from index 9, which would end at 49 in a 17-word module.
    damaged[9] = (40u << 16) | 10u; // runs past the module
    EXPECT_FALSE(Vulkan::DeviceTakesSpirv(damaged));
    // The flags outlive this test, so they must be put back. The checks above are all EXPECT,
    // which carries on after a failure; an ASSERT would return early and skip the restore.
    Shader::image_read_without_format = saved_read;
    Shader::image_write_without_format = saved_write;
}

} // namespace
