/*
 * Builds small recipe libraries in a temporary folder and checks which ones the pipeline library
 * accepts, what it then serves and what it writes on standard error. A sound library holds a key,
 * a metadata record and a SPIR-V module tied together by one stage hash, which is combined from a
 * shader hash and a permutation index. The fixture prepares such a set and points
 * KEL_PIPELINE_LIBRARY at its folder; a test alters records, manifest or files, writes them and
 * then opens the library. An opened library outlasts the call, so it is discarded after each test.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "video_core/pipeline_library.h"

namespace {

namespace fs = std::filesystem;
namespace lib = kel::pipeline_library;
using Json = nlohmann::json;

constexpr u64 Shader = 0x1122334455667788ULL;

// Has to give the same result as the library's own combination, since metadata is named and paired
// by it. The arithmetic wraps at 64 bits, and for a known seed it can be solved for value, which
// the collision case below uses.
u64 HashCombine(u64 seed, u64 value) {
    return seed ^ (value + 0x9e3779b9ULL + (seed << 12) + (seed >> 4));
}

// Pads to 16 lower-case digits, so 0xabc becomes 0x0000000000000abc.
std::string Hex16(u64 value) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Gives 64 lower-case hex digits. The case matters, because the library refuses the same digest in
// capitals.
std::string Digest(const std::vector<u8>& bytes) {
    u8 digest[32];
    kel_sha256(bytes.data(), bytes.size(), digest);
    std::string text;
    for (u8 b : digest) {
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", b);
        text += pair;
    }
    return text;
}

// Writes sizeof(T) bytes in host byte order and grows the vector with zeros where needed. T
// decides the width: a plain 1 meant for a 64-bit field needs Put<u64>, or only four bytes change.
// Copying with memcpy allows any offset.
template <typename T>
void Put(std::vector<u8>& bytes, size_t offset, T value) {
    if (bytes.size() < offset + sizeof(T)) {
        bytes.resize(offset + sizeof(T));
    }
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

std::vector<u8> Spirv(u32 model) {
    // Header, then OpCapability Shader, then OpEntryPoint with the given execution model.
    std::vector<u8> bytes;
    // Eleven words, 44 bytes: five of header, two for the capability, four for the entry point. An
    // instruction's first word holds its length in the upper half and its opcode in the lower, so
    // (4u << 16) | 15 starts a four-word OpEntryPoint.
    const u32 words[] = {0x07230203, 0x00010000, 0, 1, 0, (2u << 16) | 17, 1,
                         (4u << 16) | 15, model, 1, 0x6e69616d};
    for (size_t i = 0; i < std::size(words); ++i) {
        Put(bytes, i * 4, words[i]);
    }
    return bytes;
}

// The version is at byte 0, the stage hash at 8, the permutation at 16 and the software stage at
// 32. The stage field ends at byte 36, so a record cut to 35 bytes no longer holds it whole.
std::vector<u8> Meta(u64 stage_hash, u64 perm, u32 sw_stage = 0) {
    std::vector<u8> bytes(48, 0);
    Put<u32>(bytes, 0, 7);
    Put<u32>(bytes, 4, 8);
    Put(bytes, 8, stage_hash);
    Put(bytes, 16, perm);
    Put(bytes, 32, sw_stage);
    return bytes;
}

// A graphics key is exactly 1592 bytes: the version, then 0 for graphics where a compute key has
// 1, then stage hashes eight bytes apart from byte 8 on. Only the first is set; slots left at zero
// ask for no shader.
std::vector<u8> GraphicsKey(u64 stage_hash) {
    std::vector<u8> bytes(1592, 0);
    Put<u32>(bytes, 0, 3);
    Put<u32>(bytes, 4, 0);
    Put(bytes, 8, stage_hash);
    return bytes;
}

struct Asset {
    std::string name;
    std::vector<u8> bytes;
};

// A library folder built from named records, loose or packed, with a manifest the test may alter
// before it is written.
struct Library {
    fs::path dir;
    // Equal to the fixture's current profile, so an unaltered library is compatible.
    std::vector<u8> profile = std::vector<u8>(64, 0x5a);
    std::vector<Asset> assets;
    bool packed = false;

    // Size and digest come from the bytes passed in, so an entry is right until a test changes it
    // or the record behind it.
    Json Entry(const std::string& name, const std::vector<u8>& bytes) const {
        return Json{{"filename", name}, {"size", bytes.size()}, {"sha256", Digest(bytes)}};
    }
    // Joins the records in list order without padding; the offsets in Manifest count on exactly
    // that.
    std::vector<u8> Pack() const {
        std::vector<u8> pack;
        for (const Asset& a : assets) {
            pack.insert(pack.end(), a.bytes.begin(), a.bytes.end());
        }
        return pack;
    }
    // Describes the records as they are now, so it has to be called again after a record changes.
    // Packed, the fixture's three records start at 0, 1592 and 1640, and the pack is 1684 bytes
    // long.
    Json Manifest() const {
        Json m{{"schema", 1}, {"profile", Entry("profile.bin", profile)}};
        Json list = Json::array();
        u64 offset = 0;
        for (const Asset& a : assets) {
            Json e = Entry(a.name, a.bytes);
            if (packed) {
                e["offset"] = offset;
            }
            offset += a.bytes.size();
            list.push_back(e);
        }
        m["assets"] = list;
        if (packed) {
            const std::vector<u8> pack = Pack();
            m["pack"] = Entry("recipes.bin", pack);
        }
        return m;
    }
    // Takes the manifest separately from the records, so a test can write one that disagrees with
    // them. Files already in the folder are not removed, so a test that switches layouts clears it
    // first.
    void Write(const Json& manifest) const {
        fs::create_directories(dir);
        WriteFile(dir / "manifest.json", manifest.dump());
        WriteFile(dir / "profile.bin", profile);
        if (packed) {
            WriteFile(dir / "recipes.bin", Pack());
        } else {
            for (const Asset& a : assets) {
                WriteFile(dir / a.name, a.bytes);
            }
        }
    }
    void Write() const {
        Write(Manifest());
    }
    static void WriteFile(const fs::path& path, const std::string& text) {
        WriteFile(path, std::vector<u8>(text.begin(), text.end()));
    }
    static void WriteFile(const fs::path& path, const std::vector<u8>& bytes) {
        // Truncates, so a shorter text put over a longer file leaves no old tail behind.
        std::ofstream{path, std::ios::binary | std::ios::trunc}.write(
            reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
};

class PipelineLibraryTest : public testing::Test {
public:
    // Also called by hand for each damaged case, so it starts from an empty folder. It sets only
    // the folder and the records of library; the profile and the packed flag keep whatever they
    // held.
    void SetUp() override {
        fs::remove_all(base);
        library.dir = base / "library";
        const u64 stage = HashCombine(Shader, 0);
        // The key holds the stage hash, the metadata is named after it and repeats it with
        // permutation 0, and the module's name gives the shader hash and the 0 that combine to it.
        // Changing one of the three alone breaks the set.
        library.assets = {
            {"g_" + Hex16(0xabc) + ".key", GraphicsKey(stage)},
            {Hex16(stage) + ".meta", Meta(stage, 0)},
            {Hex16(Shader) + "_0.spv", Spirv(0)},
        };
        setenv("KEL_PIPELINE_LIBRARY", library.dir.c_str(), 1);
    }
    void TearDown() override {
        // The library is dropped before its variable and folder go away.
        lib::Discard();
        unsetenv("KEL_PIPELINE_LIBRARY");
        fs::remove_all(base);
    }

    // Opens the library with the running profile; returns what it wrote on standard error.
    std::string Open(bool* ready = nullptr) {
        testing::internal::CaptureStderr();
        const bool result = lib::Open(current, primary);
        if (ready != nullptr) {
            *ready = result;
        }
        return testing::internal::GetCapturedStderr();
    }
    // Returns the first record whose name ends in suffix. The reference points into
    // library.assets, so adding records or assigning a new library ends its use.
    Asset& Named(std::string_view suffix) {
        for (Asset& a : library.assets) {
            if (a.name.ends_with(suffix)) {
                return a;
            }
        }
        throw std::runtime_error("no such asset");
    }

    // The process id and the test name keep runs side by side apart. It is declared before
    // primary, which is built from it.
    const fs::path base =
        fs::temp_directory_path() /
        ("kel_library_" + std::to_string(getpid()) + "_" +
         testing::UnitTest::GetInstance()->current_test_info()->name());
    // The folder of the normal store. SetUp does not create it, so unless a test does, the
    // library's graphics key counts as additional.
    const fs::path primary = base / "store";
    // Held apart from library.profile, so a case can alter the library's profile and make the two
    // differ.
    const std::vector<u8> current = std::vector<u8>(64, 0x5a);
    Library library;
};

} // namespace

TEST(Sha256, KnownDigests) {
    const std::vector<u8> empty;
    EXPECT_EQ(Digest(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(Digest(std::vector<u8>(abc.begin(), abc.end())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: the length no longer fits the first padding block.
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(Digest(std::vector<u8>(two.begin(), two.end())),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Exactly 15625 blocks of 64 bytes, so the padding takes up a block of its own after many full
    // ones.
    const std::vector<u8> million(1'000'000, 'a');
    EXPECT_EQ(Digest(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_F(PipelineLibraryTest, UnsetOrEmptyVariableOpensNothingSilently) {
    // The library on disk is sound, so only the variable can keep it from opening.
    library.Write();
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value == nullptr) {
            unsetenv("KEL_PIPELINE_LIBRARY");
        } else {
            setenv("KEL_PIPELINE_LIBRARY", value, 1);
        }
        // Starts as true so that the check below proves Open answered false.
        bool ready = true;
        EXPECT_EQ(Open(&ready), "");
        EXPECT_FALSE(ready);
    }
}

TEST_F(PipelineLibraryTest, LooseAndPackedLibrariesAreReadyAndServeTheirRecords) {
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "loose");
        // Removes the loose files, so that the packed round can only be served from the pack. That
        // round also shows that a library can be opened again after Finish.
        fs::remove_all(library.dir);
        library.packed = packed;
        library.Write();
        bool ready = false;
        const std::string err = Open(&ready);
        ASSERT_TRUE(ready) << err;
        // 64 + 1592 + 48 + 44 = 1748. The profile counts towards the bytes but not towards the
        // three assets.
        const size_t bytes = 64 + 1592 + 48 + Spirv(0).size();
        // rfind with position 0 tests the start of the line only, which leaves out the time, as
        // that differs from run to run.
        EXPECT_EQ(err.rfind("PIPELINE_LIBRARY ready=1 assets=3 additional_keys=1 bytes=" +
                                std::to_string(bytes) + " prepare_ms=",
                            0),
                  0u)
            << err;

        std::vector<u8> out;
        ASSERT_TRUE(lib::Read(Hex16(Shader) + "_0.spv", out));
        EXPECT_EQ(out, Spirv(0));
        ASSERT_TRUE(lib::Read("profile.bin", out));
        EXPECT_EQ(out, current);
        // A read that finds nothing must leave the caller's vector as it was.
        out = {7};
        EXPECT_FALSE(lib::Read("missing.meta", out));
        EXPECT_EQ(out, std::vector<u8>{7});

        EXPECT_EQ(lib::NumKeys(), 1u);
        std::vector<std::vector<u8>> keys;
        lib::ForEachKey([&](std::vector<u8>&& key) { keys.push_back(std::move(key)); });
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0], Named(".key").bytes);

        std::vector<std::string> names;
        // Comes after the keys were handed out and still expects the key among the names, so
        // visiting the keys must not remove them.
        lib::ForEachFile([&](const std::string& name, const std::vector<u8>&) {
            names.push_back(name);
        });
        std::vector<std::string> expected{Hex16(HashCombine(Shader, 0)) + ".meta",
                                          Hex16(Shader) + "_0.spv", "g_" + Hex16(0xabc) + ".key",
                                          "profile.bin"};
        // The order of the two hash names depends on their values, so it is worked out here rather
        // than written down.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected) << "in name order";

        testing::internal::CaptureStderr();
        lib::Finish(3, 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "PIPELINE_LIBRARY warmup_complete=1 accepted=3 rejected=1 pending=0\n");
        EXPECT_FALSE(lib::Read("profile.bin", out)) << "released by Finish";
        EXPECT_EQ(lib::NumKeys(), 0u);
        testing::internal::CaptureStderr();
        lib::Finish(3, 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "only a ready library reports";
    }
}

TEST_F(PipelineLibraryTest, ComputeRecordsAreVerifiedCountedAndDropped) {
    const u64 compute_stage = HashCombine(Shader + 1, 0);
    // A compute key in 16 bytes: version 3, then 1 for compute, then its single stage hash.
    std::vector<u8> compute_key(16, 0);
    Put<u32>(compute_key, 0, 3);
    Put<u32>(compute_key, 4, 1);
    Put(compute_key, 8, compute_stage);
    library.assets.push_back({"c_" + Hex16(compute_stage) + ".key", compute_key});
    // The stage 5 in the metadata goes with execution model 5, GLCompute, in the module below.
    library.assets.push_back({Hex16(compute_stage) + ".meta", Meta(compute_stage, 0, 5)});
    library.assets.push_back({Hex16(Shader + 1) + "_0.spv", Spirv(5)});
    // A 35-byte metadata record cannot name its stage and stays; its missing module then
    // refuses the library.
    library.Write();
    bool ready = false;
    std::string err = Open(&ready);
    ASSERT_TRUE(ready) << err;
    // All six records are counted, 1856 bytes with the profile, though the compute ones are
    // dropped afterwards. Only the graphics key is additional.
    EXPECT_NE(err.find("assets=6 additional_keys=1 bytes=" +
                       std::to_string(64 + 1592 + 48 + 44 + 16 + 48 + 44)),
              std::string::npos)
        << err;
    std::vector<u8> out;
    EXPECT_FALSE(lib::Read(Hex16(compute_stage) + ".meta", out));
    EXPECT_FALSE(lib::Read(Hex16(Shader + 1) + "_0.spv", out));

    fs::remove_all(library.dir);
    // Keeps the three sound records from SetUp, which come first, and drops the compute ones added
    // above.
    library.assets.resize(3);
    std::vector<u8> short_meta = Meta(HashCombine(Shader + 2, 0), 0, 5);
    short_meta.resize(35);
    library.assets.push_back({Hex16(HashCombine(Shader + 2, 0)) + ".meta", short_meta});
    library.Write();
    err = Open(&ready);
    EXPECT_FALSE(ready);
    EXPECT_EQ(err, "PIPELINE_LIBRARY ready=0 fallback=normal reason=invalid or unpaired shader "
                   "metadata\n");
}

TEST_F(PipelineLibraryTest, KeysTheStoreHoldsAreNotExtraAndMustAgreeWithIt) {
    library.Write();
    const std::string key_name = Named(".key").name;
    fs::create_directories(primary);
    // Same name and same bytes as in the library: the library stays ready, but the key is no
    // longer additional.
    Library::WriteFile(primary / key_name, Named(".key").bytes);
    bool ready = false;
    std::string err = Open(&ready);
    ASSERT_TRUE(ready) << err;
    EXPECT_EQ(lib::NumKeys(), 0u);

    std::vector<u8> other = Named(".key").bytes;
    // One bit differs in the store's copy while the library itself stays sound, so only the
    // comparison between the two can refuse it.
    other[100] ^= 1;
    Library::WriteFile(primary / key_name, other);
    err = Open(&ready);
    EXPECT_FALSE(ready);
    EXPECT_EQ(err, "PIPELINE_LIBRARY ready=0 fallback=normal reason=conflict with current cache "
                   "lineage\n");
}

// One refusal per reason: each case damages an otherwise sound library.
TEST_F(PipelineLibraryTest, EachFaultRefusesTheWholeLibraryWithItsReason) {
    using Alter = std::function<void(Library&, Json&, PipelineLibraryTest&)>;
    const auto rename = [](Asset& a, const std::string& name) { a.name = name; };
    using Damage = std::function<void(const Library&)>;
    // The alteration runs before the library is written, the damage on the files afterwards. A
    // case that changes a record rebuilds the manifest, as a stale digest would be refused before
    // the check it is meant for.
    struct Case {
        const char* reason;
        bool packed;
        Alter alter;
        Damage damage = {};
    };
    // For cases that only damage files already written.
    const Alter keep = [](Library&, Json&, PipelineLibraryTest&) {};
    const u64 stage = HashCombine(Shader, 0);
    // Indices into the manifest's assets follow SetUp: 0 is the key, 1 the metadata, 2 the module.
    // In the pack the module starts at 1640 of 1684 bytes, so a size of 48 runs four bytes past
    // the end.
    const std::vector<Case> cases{
        {"unsupported manifest schema", false, [](Library&, Json& m, auto&) { m["schema"] = 2; }},
        {"incompatible shader profile", false,
         [](Library& l, Json& m, auto&) {
             l.profile[63] ^= 1;
             m = l.Manifest();
         }},
        {"invalid pack filename", true,
         [](Library&, Json& m, auto&) { m["pack"]["filename"] = "other.bin"; }},
        {"packed library integrity mismatch", true,
         [](Library&, Json& m, auto&) { m["pack"]["size"] = m["pack"]["size"].get<u64>() + 1; }},
        {"packed library integrity mismatch", true,
         [](Library&, Json& m, auto&) {
             // The same digest in capitals: the value is right, but it is expected in lower case.
             std::string digest = m["pack"]["sha256"];
             for (char& c : digest) {
                 c = static_cast<char>(std::toupper(c));
             }
             m["pack"]["sha256"] = digest;
         }},
        {"asset count out of bounds", false,
         [](Library&, Json& m, auto&) { m["assets"] = Json::object(); }},
        {"asset count out of bounds", false,
         [](Library&, Json& m, auto&) { m["assets"] = Json(std::vector<Json>(50'001, Json{})); }},
        {"noncontiguous packed recipes", true,
         [](Library&, Json& m, auto&) { m["assets"][1]["offset"] = 4; }},
        {"duplicate recipe filename", false,
         [](Library&, Json& m, auto&) { m["assets"].push_back(m["assets"][2]); }},
        {"trailing bytes in recipe pack", true,
         [](Library& l, Json& m, auto&) {
             // Only the pack's own entry is renewed. The list of assets was made before, so four
             // bytes at the end of the pack belong to no record.
             l.assets.push_back({"", {0, 0, 0, 0}});
             m["pack"] = l.Entry("recipes.bin", l.Pack());
         }},
        {"invalid recipe filename", false,
         [](Library&, Json& m, auto&) { m["profile"]["filename"] = "profile.dat"; }},
        {"invalid recipe filename", false,
         [](Library&, Json& m, auto&) { m["assets"][2]["filename"] = "../" + Hex16(Shader) + "_0.spv"; }},
        {"packed recipe outside bounds", true,
         [](Library&, Json& m, auto&) { m["assets"][2]["size"] = 48; }},
        {"packed recipe outside bounds", true,
         [](Library&, Json& m, auto&) { m["assets"][2]["size"] = 0; }},
        {"recipe integrity mismatch", false,
         [](Library&, Json& m, auto&) { m["assets"][1]["size"] = 47; }},
        {"recipe integrity mismatch", false,
         [](Library&, Json& m, auto&) {
             std::string digest = m["assets"][1]["sha256"];
             for (char& c : digest) {
                 c = static_cast<char>(std::toupper(c));
             }
             m["assets"][1]["sha256"] = digest;
         }},
        {"unsupported recipe key version", false,
         [](Library& l, Json& m, auto& t) {
             Put<u32>(t.Named(".key").bytes, 0, 2);
             m = l.Manifest();
         }},
        {"unsupported recipe metadata version", false,
         [](Library& l, Json& m, auto& t) {
             Put<u32>(t.Named(".meta").bytes, 0, 5);
             m = l.Manifest();
         }},
        {"invalid recipe SPIR-V", false,
         [](Library& l, Json& m, auto& t) {
             // 45 bytes are not a whole number of words.
             t.Named(".spv").bytes.push_back(0);
             m = l.Manifest();
         }},
        {"invalid recipe SPIR-V", false,
         [](Library& l, Json& m, auto& t) {
             // The SPIR-V magic number with its bytes reversed, as a module of the other byte
             // order would begin.
             Put<u32>(t.Named(".spv").bytes, 0, 0x03022307);
             m = l.Manifest();
         }},
        {"noncanonical SPIR-V permutation index", false,
         [&](Library& l, Json& m, auto& t) {
             // The 7 is written with a leading zero. The metadata takes the name that belongs to
             // permutation 7, so the spelling is what gets refused.
             rename(t.Named(".spv"), Hex16(Shader) + "_07.spv");
             rename(t.Named(".meta"), Hex16(HashCombine(Shader, 7)) + ".meta");
             m = l.Manifest();
         }},
        {"colliding shader permutation hash", false,
         [&](Library& l, Json& m, auto&) {
             // A second shader whose permutation lands on the same stage hash.
             const u64 other = Shader + 0x100;
             // Solves HashCombine(other, perm) == stage for perm: undo the xor with other, then
             // subtract the three added terms. Unsigned wrapping makes this exact.
             const u64 perm = (stage ^ other) - 0x9e3779b9ULL - (other << 12) - (other >> 4);
             l.assets.push_back({Hex16(other) + "_" + std::to_string(perm) + ".spv", Spirv(0)});
             m = l.Manifest();
         }},
        {"SPIR-V missing metadata", false,
         [](Library& l, Json& m, auto&) {
             // Permutation 1 combines to another stage hash, for which there is no metadata.
             l.assets.push_back({Hex16(Shader) + "_1.spv", Spirv(0)});
             m = l.Manifest();
         }},
        {"invalid or unpaired shader metadata", false,
         [](Library& l, Json& m, auto& t) {
             // The record now claims permutation 1, while its name and its module still belong to
             // 0.
             Put<u64>(t.Named(".meta").bytes, 16, 1);
             m = l.Manifest();
         }},
        {"invalid or unpaired shader metadata", false,
         [](Library& l, Json& m, auto& t) {
             Put<u32>(t.Named(".meta").bytes, 4, 9);
             m = l.Manifest();
         }},
        {"invalid graphics recipe", false,
         [](Library& l, Json& m, auto& t) {
             // One byte short of the only accepted size.
             t.Named(".key").bytes.resize(1591);
             m = l.Manifest();
         }},
        {"invalid graphics recipe", false,
         [](Library& l, Json& m, auto& t) {
             // Marks the key as compute although its name and size are those of a graphics key.
             Put<u32>(t.Named(".key").bytes, 4, 1);
             m = l.Manifest();
         }},
        {"incomplete graphics recipe", false,
         [](Library& l, Json& m, auto& t) {
             // Byte 48 is the sixth stage slot. It now asks for a stage hash that no record in the
             // library has.
             Put<u64>(t.Named(".key").bytes, 8 + 5 * 8, 0x42);
             m = l.Manifest();
         }},
        {"recipe size out of bounds", false, keep,
         [](const Library& l) { Library::WriteFile(l.dir / "manifest.json", std::string{}); }},
        {"missing/non-regular recipe file", false, keep,
         [](const Library& l) { fs::remove(l.dir / l.assets[1].name); }},
        {"missing/non-regular recipe file", false, keep,
         [](const Library& l) {
             // The content can still be read through the link, but a record has to be a regular
             // file itself.
             const fs::path spv = l.dir / l.assets[2].name;
             fs::rename(spv, l.dir / "real.spv");
             fs::create_symlink(l.dir / "real.spv", spv);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        fs::remove_all(base);
        // SetUp does not restore the profile or the packed flag, so a fresh library is needed to
        // keep one case from leaking into the next.
        library = Library{};
        SetUp();
        library.packed = c.packed;
        // Made after packed is set, since that decides whether offsets and a pack entry are
        // written.
        Json manifest = library.Manifest();
        c.alter(library, manifest, *this);
        library.Write(manifest);
        if (c.damage) {
            c.damage(library);
        }
        bool ready = true;
        const std::string err = Open(&ready);
        EXPECT_FALSE(ready);
        EXPECT_EQ(err, std::string{"PIPELINE_LIBRARY ready=0 fallback=normal reason="} + c.reason +
                           "\n");
        std::vector<u8> out;
        EXPECT_FALSE(lib::Read("profile.bin", out)) << "nothing of a refused library is kept";
    }
}

TEST_F(PipelineLibraryTest, ManifestAndFolderErrorsCarryTheirOwnText) {
    const std::string prefix = "PIPELINE_LIBRARY ready=0 fallback=normal reason=";
    bool ready = true;
    // Nothing has been written yet. The reason's wording is not fixed here, so only the prefix is
    // compared, and that more than a line break follows it.
    std::string err = Open(&ready);
    EXPECT_FALSE(ready) << "the folder does not exist";
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_GT(err.size(), prefix.size() + 1);

    Json manifest = library.Manifest();
    // A string where a number belongs raises the JSON library's own type_error, whose text is
    // passed on as the reason.
    manifest["schema"] = "1";
    library.Write(manifest);
    err = Open(&ready);
    EXPECT_FALSE(ready);
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_NE(err.find("type_error"), std::string::npos) << err;

    // A floating 1.0 compares equal to 1 and is accepted.
    manifest["schema"] = 1.0;
    library.Write(manifest);
    err = Open(&ready);
    EXPECT_TRUE(ready) << err;

    library.Write(manifest);
    // Replaces only the manifest of a sound library with text that breaks off, so parsing is what
    // fails.
    Library::WriteFile(library.dir / "manifest.json", std::string{"{\"schema\": 1,"});
    err = Open(&ready);
    EXPECT_FALSE(ready);
    EXPECT_NE(err.find("parse_error"), std::string::npos) << err;
}

TEST_F(PipelineLibraryTest, RecordsBeyondTheMemoryBudgetAreRefused) {
    // Compute records are verified and counted before they are dropped, so one 32 MiB record
    // listed 33 times passes every other check and crosses the 1 GiB budget.
    const std::string name = "c_" + Hex16(0x77) + ".key";
    std::vector<u8> big(0x2000000, 0);
    // Version 3 and the compute mark are all that is set; the rest of the record stays zero.
    Put<u32>(big, 0, 3);
    Put<u32>(big, 4, 1);
    library.Write();
    // This file is not among library.assets, so the second Write below leaves it in place.
    Library::WriteFile(library.dir / name, big);
    Json manifest = library.Manifest();
    // 33 times 32 MiB is 1056 MiB, past the 1024 allowed. The expected reason also shows that
    // repeating this name is not what stops the library.
    for (int i = 0; i < 33; ++i) {
        manifest["assets"].push_back(library.Entry(name, big));
    }
    library.Write(manifest);
    bool ready = true;
    const std::string err = Open(&ready);
    EXPECT_FALSE(ready);
    EXPECT_EQ(err, "PIPELINE_LIBRARY ready=0 fallback=normal reason=library exceeds memory "
                   "budget\n");
}
