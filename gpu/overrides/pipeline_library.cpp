// Verification and loading of the prebuilt pipeline library. Everything read here comes from a
// folder the user was given, so it is checked before it is trusted: sizes, digests, versions,
// and that the records pair up (every module with its metadata, every key with its stages).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "video_core/pipeline_library.h"

namespace kel::pipeline_library {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// 32 MiB for a single file and 1 GiB for the library as a whole. The pack is held to the second
// limit.
constexpr size_t MaxFile = 0x2000000;
constexpr size_t MaxTotal = 0x40000000;
constexpr size_t MaxAssets = 50'000;
// Large enough to cover the six stage hashes that ValidateRecipes reads from a key, which end at
// byte 56.
constexpr size_t GraphicsKeyMinBytes = 1592;
constexpr u32 SpirvMagic = 0x07230203;

// The state of the open library. Load fills these three together at its very end and Clear empties
// them together, so enabled is true only with a complete, checked set of files.
std::map<std::string, std::vector<u8>> files;
// Names of the keys in files that the primary cache folder lacks.
std::vector<std::string> extra_keys;
bool enabled = false;

// Open catches the exception, so one bad record refuses the library as a whole.
[[noreturn]] void Refuse(const char* reason) {
    throw std::runtime_error(reason);
}

// The name must be longer than the suffix, so a bare ".key" does not match.
bool EndsWith(const std::string& name, std::string_view suffix) {
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Little-endian values at a byte offset; bytes past the end read as zero.
u32 Word32(std::span<const u8> bytes, size_t offset) {
    u32 value = 0;
    if (offset < bytes.size()) {
        std::memcpy(&value, bytes.data() + offset, std::min<size_t>(4, bytes.size() - offset));
    }
    return value;
}

u64 Word64(std::span<const u8> bytes, size_t offset) {
    u64 value = 0;
    if (offset < bytes.size()) {
        std::memcpy(&value, bytes.data() + offset, std::min<size_t>(8, bytes.size() - offset));
    }
    return value;
}

// Gives the stage hash under which keys and metadata refer to a module, so it has to agree with
// the hash the cache uses. Sums wrap at 64 bits. Shader 0x10 with permutation 0 gives 0x10 ^
// (0x9e3779b9 + 0x10000 + 1) = 0x9e3879aa.
u64 HashCombine(u64 shader, u64 permutation) {
    return shader ^ (permutation + 0x9e3779b9ULL + (shader << 12) + (shader >> 4));
}

std::vector<u8> ReadFile(const fs::path& path, size_t limit) {
    std::error_code error;
    // symlink_status looks at the link itself, where status would follow it. A missing file is not
    // a regular one and is refused here too.
    if (fs::symlink_status(path, error).type() == fs::file_type::symlink ||
        fs::status(path, error).type() != fs::file_type::regular) {
        Refuse("missing/non-regular recipe file");
    }
    const auto size = fs::file_size(path, error);
    // The size is checked before the buffer is allocated. Empty files are refused, so a pack that
    // was read is never empty, which CheckedFile relies on to tell packed from loose records.
    if (error || size == 0 || size > limit) {
        Refuse("recipe size out of bounds");
    }
    std::vector<u8> bytes(size);
    std::ifstream in{path, std::ios::binary};
    if (!in || !in.read(reinterpret_cast<char*>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()))) {
        Refuse("short recipe read");
    }
    return bytes;
}

// Writes lower-case hex. The manifest's digest is compared as text, so it has to be lower case as
// well.
std::string Sha256(std::span<const u8> bytes) {
    u8 digest[32];
    kel_sha256(bytes.data(), bytes.size(), digest);
    static constexpr char Hex[] = "0123456789abcdef";
    std::string text(64, '0');
    for (int i = 0; i < 32; ++i) {
        text[i * 2] = Hex[digest[i] >> 4];
        text[i * 2 + 1] = Hex[digest[i] & 15];
    }
    return text;
}

// The whole name has to match, so it can hold no path separator and root / name stays a direct
// child of the folder. The fixed 16 digits also let ValidateRecipes cut the hash out by position.
bool IsRecordName(const std::string& name) {
    static const std::regex asset{
        R"((?:[cg]_0x[0-9a-f]{16}\.key|0x[0-9a-f]{16}\.meta|0x[0-9a-f]{16}_[0-9]+\.spv))",
        std::regex::ECMAScript};
    return std::regex_match(name, asset);
}

// Takes a record from the pack if there is one, else from its own file, and compares it with the
// size and digest in the manifest before looking at its header. A missing or mistyped manifest
// field throws from the JSON library and ends in Open like a refusal.
std::vector<u8> CheckedFile(const fs::path& root, const Json& item, bool profile,
                            std::span<const u8> packed) {
    const std::string name = item.at("filename").get<std::string>();
    if (profile ? name != "profile.bin" : !IsRecordName(name)) {
        Refuse("invalid recipe filename");
    }
    std::vector<u8> bytes;
    if (!profile && !packed.empty()) {
        const u64 offset = item.at("offset").get<u64>();
        const u64 size = item.at("size").get<u64>();
        // Subtracting after the offset test avoids a sum that could wrap. With a pack of 100
        // bytes, offset 90 and size 20, 20 > 10 is refused.
        if (size < 1 || size > MaxFile || offset > packed.size() ||
            size > packed.size() - offset) {
            Refuse("packed recipe outside bounds");
        }
        bytes.assign(packed.begin() + static_cast<ptrdiff_t>(offset),
                     packed.begin() + static_cast<ptrdiff_t>(offset + size));
    } else {
        bytes = ReadFile(root / name, MaxFile);
    }
    const Json& digest = item.at("sha256");
    if (item.at("size").get<u64>() != bytes.size() || !digest.is_string() ||
        digest.get<std::string>() != Sha256(bytes)) {
        Refuse("recipe integrity mismatch");
    }
    // The profile has no header to check; Load compares its full contents instead.
    if (profile) {
        return bytes;
    }
    const u32 version = Word32(bytes, 0);
    if (EndsWith(name, ".key")) {
        if (bytes.size() < 16 || version != 3) {
            Refuse("unsupported recipe key version");
        }
    } else if (EndsWith(name, ".meta")) {
        if (bytes.size() < 24 || (version != 6 && version != 7)) {
            Refuse("unsupported recipe metadata version");
        }
    } else if (bytes.size() < 20 || bytes.size() % 4 != 0 || version != SpirvMagic) {
        Refuse("invalid recipe SPIR-V");
    }
    return bytes;
}

// Compute records are left to the ahead-of-time compute path and never loaded from here.
bool IsComputeAsset(const std::string& name, std::span<const u8> bytes) {
    if (name.starts_with("c_")) {
        return true;
    }
    if (EndsWith(name, ".meta")) {
        return bytes.size() >= 36 && Word32(bytes, 32) == 5;
    }
    if (EndsWith(name, ".spv") && bytes.size() >= 28) {
        // Walks the instructions behind the five header words. The high half of an instruction's
        // first word is its length in words, the low half its opcode: 0x0005000f is five words of
        // opcode 15, OpEntryPoint. The word after it is the execution model, where 5 is GLCompute.
        // The first entry point decides.
        const size_t words = bytes.size() / 4;
        size_t index = 5;
        while (index + 1 < words) {
            const u32 word = Word32(bytes, index * 4);
            const u32 count = word >> 16;
            if ((word & 0xffff) == 15) {
                return Word32(bytes, (index + 1) * 4) == 5;
            }
            // A zero length would keep the loop on the same word forever.
            if (count == 0) {
                return false;
            }
            index += count;
        }
    }
    return false;
}

// Zero-padded lower-case digits, to match the form IsRecordName accepts. The name takes 23
// characters and fits the buffer.
std::string MetaName(u64 stage_hash) {
    char name[32];
    std::snprintf(name, sizeof(name), "0x%016llx.meta", static_cast<unsigned long long>(stage_hash));
    return name;
}

// Works in three passes over the records left after the compute ones are gone. Modules come first
// and fill variants, from stage hash to permutation; metadata and keys are then checked against
// that map.
void ValidateRecipes(const std::map<std::string, std::vector<u8>>& snapshot) {
    std::map<u64, u64> variants;
    for (const auto& [name, bytes] : snapshot) {
        if (!EndsWith(name, ".spv")) {
            continue;
        }
        // "0x00000000000000ab_3.spv" gives shader 0xab and permutation 3. An index too large for
        // 64 bits makes stoull throw, which also refuses the library.
        const u64 shader = std::stoull(name.substr(2, 16), nullptr, 16);
        const size_t first = name.find('_');
        const std::string digits = name.substr(first + 1, name.rfind('.') - first - 1);
        const u64 permutation = std::stoull(digits, nullptr, 10);
        // A leading zero is refused, as "03" reads as 3 and prints as "3", so a permutation has
        // one spelling.
        if (std::to_string(permutation) != digits) {
            Refuse("noncanonical SPIR-V permutation index");
        }
        const u64 stage = HashCombine(shader, permutation);
        // Two modules with the same stage hash would share one metadata name, and a key could not
        // tell them apart.
        if (!variants.emplace(stage, permutation).second) {
            Refuse("colliding shader permutation hash");
        }
        if (!snapshot.contains(MetaName(stage))) {
            Refuse("SPIR-V missing metadata");
        }
    }
    for (const auto& [name, bytes] : snapshot) {
        if (!EndsWith(name, ".meta")) {
            continue;
        }
        const u64 stage = std::stoull(name.substr(2, 16), nullptr, 16);
        const auto it = variants.find(stage);
        const u32 version = Word32(bytes, 0);
        // The hash and permutation inside the metadata, at bytes 8 and 16, must agree with its
        // file name and with the module found in the first pass.
        if (it == variants.end() || bytes.size() < 24 || (version != 6 && version != 7) ||
            Word32(bytes, 4) % 100 != 8 || Word64(bytes, 8) != stage ||
            Word64(bytes, 16) != it->second) {
            Refuse("invalid or unpaired shader metadata");
        }
    }
    for (const auto& [name, bytes] : snapshot) {
        if (!EndsWith(name, ".key") || name.starts_with("c_")) {
            continue;
        }
        // The second word is the kind, and 0 is graphics, as the warm-up reads it.
        if (Word32(bytes, 4) != 0 || bytes.size() < GraphicsKeyMinBytes) {
            Refuse("invalid graphics recipe");
        }
        // The six stage hashes follow the version and kind, at bytes 8 to 55. Zero means an unused
        // stage. Looking for the module is enough, since the first pass made sure that it has
        // metadata.
        for (size_t i = 0; i < 6; ++i) {
            const u64 stage = Word64(bytes, 8 + i * 8);
            if (stage != 0 && !variants.contains(stage)) {
                Refuse("incomplete graphics recipe");
            }
        }
    }
}

void Clear() {
    files.clear();
    extra_keys.clear();
    enabled = false;
}

// Collects everything in locals and publishes it at the end, so a refusal midway leaves no partly
// loaded library. The profile is compared first, before the larger files are read.
bool Load(std::span<const u8> profile, const fs::path& primary, const char* folder) {
    const auto start = std::chrono::steady_clock::now();
    const fs::path root = fs::canonical(folder);
    const std::vector<u8> manifest_bytes = ReadFile(root / "manifest.json", MaxFile);
    // Parsing throws on malformed input, and comments in the manifest count as malformed.
    const Json manifest = Json::parse(manifest_bytes.begin(), manifest_bytes.end(), nullptr, true,
                                      false);
    if (manifest.at("schema").get<s32>() != 1) {
        Refuse("unsupported manifest schema");
    }
    std::vector<u8> stored_profile = CheckedFile(root, manifest.at("profile"), true, {});
    if (stored_profile.size() != profile.size() ||
        !std::equal(profile.begin(), profile.end(), stored_profile.begin())) {
        Refuse("incompatible shader profile");
    }
    size_t total = stored_profile.size();

    std::vector<u8> pack;
    const bool packed = manifest.contains("pack");
    if (packed) {
        const Json& entry = manifest.at("pack");
        const Json& filename = entry.at("filename");
        if (!filename.is_string() || filename.get<std::string>() != "recipes.bin") {
            Refuse("invalid pack filename");
        }
        pack = ReadFile(root / "recipes.bin", MaxTotal);
        const Json& digest = entry.at("sha256");
        if (entry.at("size").get<u64>() != pack.size() || !digest.is_string() ||
            digest.get<std::string>() != Sha256(pack)) {
            Refuse("packed library integrity mismatch");
        }
    }

    std::set<std::string> existing;
    // On a first start the folder may not exist yet, and then no name counts as existing.
    if (fs::is_directory(primary)) {
        for (const fs::directory_entry& entry : fs::directory_iterator{primary}) {
            existing.insert(entry.path().filename().string());
        }
    }

    const Json& assets = manifest.at("assets");
    if (!assets.is_array() || assets.size() > MaxAssets) {
        Refuse("asset count out of bounds");
    }
    std::map<std::string, std::vector<u8>> accepted;
    u64 pack_offset = 0;
    for (const Json& item : assets) {
        // Records have to lie in manifest order without gaps: after one of 100 bytes at offset 0,
        // the next starts at 100. Together with the test after the loop, this accounts for the
        // whole pack.
        if (packed && item.at("offset").get<u64>() != pack_offset) {
            Refuse("noncontiguous packed recipes");
        }
        std::vector<u8> bytes = CheckedFile(root, item, false, pack);
        pack_offset += bytes.size();
        // Compute records count towards the limit as well, though they are skipped just below.
        total += bytes.size();
        if (total > MaxTotal) {
            Refuse("library exceeds memory budget");
        }
        std::string name = item.at("filename").get<std::string>();
        if (IsComputeAsset(name, bytes)) {
            continue;
        }
        // A record that is also in the primary folder must have the same bytes there. A difference
        // refuses the library, rather than leaving two versions under one name.
        if (existing.contains(name)) {
            if (ReadFile(primary / name, MaxFile) != bytes) {
                Refuse("conflict with current cache lineage");
            }
        }
        if (!accepted.emplace(std::move(name), std::move(bytes)).second) {
            Refuse("duplicate recipe filename");
        }
    }
    if (packed && pack_offset != pack.size()) {
        Refuse("trailing bytes in recipe pack");
    }
    ValidateRecipes(accepted);
    std::vector<std::string> keys;
    for (const auto& [name, bytes] : accepted) {
        // Keys that the primary folder has are left out, so that ForEachKey does not offer them a
        // second time. They stay readable by name.
        if (EndsWith(name, ".key") && !existing.contains(name)) {
            keys.push_back(name);
        }
    }
    // IsRecordName does not admit this name, so no asset can already hold it.
    accepted.try_emplace("profile.bin", std::move(stored_profile));
    files = std::move(accepted);
    extra_keys = std::move(keys);
    enabled = true;
    const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count()) /
                      1e6;
    // The asset count is that of the manifest, skipped compute records included, so it can exceed
    // the number of files kept.
    std::fprintf(stderr,
                 "PIPELINE_LIBRARY ready=1 assets=%zu additional_keys=%zu bytes=%zu "
                 "prepare_ms=%.3f\n",
                 assets.size(), extra_keys.size(), total, ms);
    return true;
}

} // namespace

// Drops whatever an earlier call loaded, then tries again. An unset or empty variable turns the
// library off silently, while a failed load is reported and also returns false, so the caller goes
// on with its normal cache.
bool Open(std::span<const u8> profile, const fs::path& primary) {
    Clear();
    const char* folder = std::getenv("KEL_PIPELINE_LIBRARY");
    if (folder == nullptr || folder[0] == '\0') {
        return false;
    }
    try {
        return Load(profile, primary, folder);
    } catch (const std::exception& error) {
        Clear();
        std::fprintf(stderr, "PIPELINE_LIBRARY ready=0 fallback=normal reason=%s\n",
                     error.what());
        return false;
    }
}

// Hands out a copy and leaves out untouched on failure, so the caller can go on to fill it from
// the store.
bool Read(const std::string& filename, std::vector<u8>& out) {
    if (!enabled) {
        return false;
    }
    const auto it = files.find(filename);
    if (it == files.end()) {
        return false;
    }
    out = it->second;
    return true;
}

// The callback may consume its argument, so it gets a copy and the stored file stays as it was.
// The callback must not close the library, as that would clear the list being walked.
void ForEachKey(const std::function<void(std::vector<u8>&&)>& callback) {
    for (const std::string& name : extra_keys) {
        callback(std::vector<u8>(files.at(name)));
    }
}

size_t NumKeys() {
    return extra_keys.size();
}

// Visits in name order, with profile.bin among the files.
void ForEachFile(const std::function<void(const std::string&, const std::vector<u8>&)>& callback) {
    if (!enabled) {
        return;
    }
    for (const auto& [name, bytes] : files) {
        callback(name, bytes);
    }
}

// Reports the warm-up result if a library was open, then frees its memory. Read fails from here
// on.
void Finish(u32 accepted, u32 rejected) {
    if (enabled) {
        std::fprintf(stderr,
                     "PIPELINE_LIBRARY warmup_complete=1 accepted=%u rejected=%u pending=0\n",
                     accepted, rejected);
    }
    Clear();
}

// For a warm-up that is given up: the same release as Finish, without the report.
void Discard() {
    Clear();
}

} // namespace kel::pipeline_library
