#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/path_util.h"
#include "video_core/renderer_vulkan/vk_shader_index.h"

namespace Vulkan::Test {
namespace {

namespace fs = std::filesystem;

// A synthetic game pack: the pack magic, the code base at 40, shaders (code start, then their
// header) and dispatch descriptions placed where the test says.
class Pack {
public:
    explicit Pack(size_t size, u32 code_base) : bytes(size, 0) {
        Put<u32>(0, 0x5041434B);
        Put<u32>(40, code_base);
    }
    template <typename T>
    void Put(size_t at, T value) {
        std::memcpy(bytes.data() + at, &value, sizeof(T));
    }
    // A shader whose code starts at `code` with the header k + 1 pairs of words after it.
    void Shader(size_t code, u32 k, u32 type, u32 length, u64 hash) {
        Put<u32>(code, 0xBEEB03FF);
        Put<u32>(code + 4, k);
        Header(code + 8 * (k + 1), type, length, hash);
    }
    void Header(size_t at, u32 type, u32 length, u64 hash) {
        std::memcpy(bytes.data() + at, "OrbShdr", 7);
        Put<u32>(at + 8, (type << 2) | (length << 8));
        Put<u64>(at + 16, hash);
    }
    void Dispatch(size_t at, u64 code_offset, u32 r1, u32 r2, u32 x, u32 y, u32 z) {
        Put<u64>(at, code_offset);
        Put<u32>(at + 8, r1);
        Put<u32>(at + 12, r2);
        Put<u32>(at + 16, x);
        Put<u32>(at + 20, y);
        Put<u32>(at + 24, z);
    }
    void Write(const fs::path& path) const {
        fs::create_directories(path.parent_path());
        std::ofstream{path, std::ios::binary}.write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }

    std::vector<u8> bytes;
};

class ShaderIndexTest : public testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("kel_index_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        game = root / "game";
        fs::create_directories(game);
    }
    void TearDown() override {
        fs::remove_all(root);
    }
    std::vector<ShaderIndexRecord> Read(const fs::path& index) {
        std::vector<u8> bytes;
        EXPECT_TRUE(Common::FS::ReadWholeFile(index, bytes));
        return ParseShaderIndex(bytes);
    }

    fs::path root;
    fs::path game;
};

TEST_F(ShaderIndexTest, PacksAreScannedForShadersAndTheirDispatches) {
    constexpr u32 Base = 0x100;
    Pack pack{0x1000, Base};
    // Compute shaders: one named twice (the first description wins), one never named, one
    // below the code base, and one per refused description.
    pack.Shader(0x200, 0, 4, 64, 0xC0);
    pack.Dispatch(0x800, 0x200 - Base, 0x11, 2 << 1, 64, 1, 1);
    pack.Dispatch(0x820, 0x200 - Base, 0x22, 0, 8, 8, 1);
    pack.Shader(0x260, 2, 4, 64, 0xC1);
    pack.Shader(0x80, 0, 4, 64, 0xC2);
    pack.Dispatch(0x840, 0, 0, 0, 64, 1, 1);
    pack.Shader(0x300, 0, 4, 64, 0xB0);
    pack.Dispatch(0x860, 0x300 - Base, 0, 0, 1, 1, 65);
    pack.Shader(0x340, 0, 4, 64, 0xB1);
    pack.Dispatch(0x880, 0x340 - Base, 0, 0, 1025 / 5, 5, 1);
    pack.Shader(0x380, 0, 4, 64, 0xB2);
    pack.Dispatch(0x8a0, 0x380 - Base, 0, 17 << 1, 64, 1, 1);
    pack.Shader(0x3c0, 0, 4, 64, 0xB3);
    pack.Dispatch(0x8c0, (u64{1} << 32) | (0x3c0 - Base), 0, 0, 64, 1, 1);
    // Other kinds: type 0 is indexed, type 2 is not; a header without a code start is not.
    pack.Shader(0x400, 1, 0, 32, 0xA0);
    pack.Shader(0x440, 0, 2, 32, 0xA1);
    pack.Header(0x480, 0, 32, 0xA2);
    pack.Header(4, 0, 32, 0xA3);
    pack.Write(game / "data" / "a.xpps");

    // The same hash in a second pack, a pack of 255 bytes, and a pack in capitals: none add.
    Pack second{0x400, 0};
    second.Shader(0x100, 0, 0, 32, 0xA0);
    second.Shader(0x200, 0, 0, 32, 0xA9);
    second.Write(game / "data" / "b.xpps");
    Pack tiny{255, 0};
    tiny.Shader(0x40, 0, 0, 32, 0xAA);
    tiny.Write(game / "c.xpps");
    second.Write(game / "D.XPPS");

    testing::internal::CaptureStderr();
    EXPECT_TRUE(BuildShaderIndex(game, root / "cache" / "shaders.idx"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("AOT_INDEX built=1 "), std::string::npos) << log;

    // In ascending hash order, one record per hash (whichever pack was merged first holds 0xA0).
    std::vector<ShaderIndexRecord> records = Read(root / "cache" / "shaders.idx");
    ASSERT_EQ(records.size(), 3u);
    const ShaderIndexRecord from_a{0xA0, 0, 0, 0, 0, 0, 8, 0, "data/a.xpps", 0x400};
    const ShaderIndexRecord from_b{0xA0, 0, 0, 0, 0, 0, 8, 0, "data/b.xpps", 0x100};
    EXPECT_TRUE(records[0] == from_a || records[0] == from_b);
    EXPECT_EQ(records[1], (ShaderIndexRecord{0xA9, 0, 0, 0, 0, 0, 8, 0, "data/b.xpps", 0x200}));
    EXPECT_EQ(records[2],
              (ShaderIndexRecord{0xC0, 0x11, 4, 64, 1, 1, 16, 4, "data/a.xpps", 0x200}));
}

TEST_F(ShaderIndexTest, RecordLayoutAndTruncatedFiles) {
    const std::vector<ShaderIndexRecord> records{
        {0x1122334455667788ULL, 1, 2, 3, 4, 5, 6, 4, "p/q.xpps", 0x99},
        {0x2, 0, 0, 0, 0, 0, 7, 1, "r.xpps", 0x10},
    };
    const std::vector<u8> bytes = SerializeShaderIndex(records);
    ASSERT_EQ(bytes.size(), 12u + 46 + 8 + 46 + 6);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "KELAOT01");
    EXPECT_EQ(bytes[8], 2);
    EXPECT_EQ(bytes[12], 0x88);
    EXPECT_EQ(bytes[12 + 8], 1) << "r1";
    EXPECT_EQ(bytes[12 + 32], 4) << "type";
    EXPECT_EQ(bytes[12 + 36], 8) << "path length";
    EXPECT_EQ(std::string(bytes.begin() + 12 + 38, bytes.begin() + 12 + 46), "p/q.xpps");
    EXPECT_EQ(bytes[12 + 46], 0x99) << "offset";
    EXPECT_EQ(ParseShaderIndex(bytes), records);

    for (size_t size = 0; size < bytes.size(); ++size) {
        const std::vector<u8> cut(bytes.begin(), bytes.begin() + size);
        const size_t expected = size >= 12 + 54 ? 1 : 0;
        EXPECT_EQ(ParseShaderIndex(cut).size(), expected) << size;
    }
    std::vector<u8> foreign = bytes;
    foreign[7] = '2';
    EXPECT_TRUE(ParseShaderIndex(foreign).empty());
}

// The default index is resolved once per process: a missing index is built, and a later call
// neither scans nor writes again; the shader locations come from it.
TEST_F(ShaderIndexTest, DefaultIndexIsBuiltOnceWhenMissingAndFeedsTheLocations) {
    EXPECT_EQ(ResolveShaderIndex(nullptr, nullptr), "");
    EXPECT_EQ(ResolveShaderIndex("/some/index", nullptr), "/some/index");
    EXPECT_EQ(ResolveShaderIndex("", nullptr), "");

    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root / "gpu-14");
    const fs::path index = root / "gpu-14" / "shaders.idx";
    Pack pack{0x400, 0};
    pack.Shader(0x100, 0, 1, 40, 0xE1);
    pack.Write(game / "x" / "y.xpps");

    testing::internal::CaptureStderr();
    EXPECT_EQ(ResolveShaderIndex("auto", game.c_str()), index.string());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("AOT_INDEX built=1"),
              std::string::npos);
    EXPECT_EQ(Read(index).size(), 1u);

    const auto& locations = ShaderLocations(game.c_str());
    ASSERT_TRUE(locations.contains(0xE1));
    EXPECT_EQ(locations.at(0xE1).path, (game / "x/y.xpps").string());
    EXPECT_EQ(locations.at(0xE1).offset, 0x100u);
    EXPECT_EQ(locations.at(0xE1).dwords, 10u);

    fs::remove(index);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ResolveShaderIndex("auto", game.c_str()), index.string());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(index));
}

// The index is a user file: a damaged record can name any path and any length. A location is
// kept only when its pack lies inside the game folder and holds the whole code; the packs outside
// the game folder exist and are large enough, so only the path keeps them out.
TEST_F(ShaderIndexTest, LocationsStayInsideTheGameFolderAndTheirPack) {
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root / "cache");
    const fs::path index = root / "cache" / "shaders.idx";
    Pack{0x400, 0}.Write(game / "packs" / "a.xpps");
    Pack{0x400, 0}.Write(root / "outside.xpps");

    struct Case {
        const char* name;
        std::string rel;
        u64 offset;
        u32 dwords;
        bool kept;
    };
    const Case cases[]{
        {"code inside the pack", "packs/a.xpps", 0x100, 10, true},
        {"code up to the pack's last byte", "packs/a.xpps", 0x300, 0x40, true},
        {"code one dword past the pack", "packs/a.xpps", 0x300, 0x41, false},
        {"offset past the pack", "packs/a.xpps", 0x401, 1, false},
        {"offset that wraps", "packs/a.xpps", ~u64{0} - 3, 2, false},
        {"largest length", "packs/a.xpps", 0, 0xFFFFFFFFu, false},
        {"no code", "packs/a.xpps", 0x100, 0, false},
        {"absolute path", (root / "outside.xpps").string(), 0x100, 10, false},
        {"parent step", "../outside.xpps", 0x100, 10, false},
        {"parent step inside", "packs/../../outside.xpps", 0x100, 10, false},
        {"empty path", "", 0x100, 10, false},
        {"missing pack", "packs/b.xpps", 0x100, 10, false},
    };
    std::vector<ShaderIndexRecord> records;
    for (u64 i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        records.push_back({0xF000 + i, 0, 0, 0, 0, 0, c.dwords, 1, c.rel, c.offset});
    }
    ASSERT_TRUE(Common::FS::ReplaceFile(index, SerializeShaderIndex(records), root / "tmp").Ok());

    const auto& locations = ShaderLocations(game.c_str());
    for (u64 i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(locations.contains(0xF000 + i), c.kept) << c.name;
    }
    ASSERT_TRUE(locations.contains(0xF000));
    EXPECT_EQ(locations.at(0xF000).path, (game / "packs/a.xpps").string());
    EXPECT_EQ(locations.at(0xF000).dwords, 10u);
}

} // namespace
} // namespace Vulkan::Test
