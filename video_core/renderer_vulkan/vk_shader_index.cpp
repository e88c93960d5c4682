// The compute-shader index: shaders found in the game's packs with the dispatch parameters the
// packs store for them, written once to "shaders.idx" and read by every later start.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/path_util.h"
#include "common/preload_progress.h"
#include "video_core/renderer_vulkan/vk_shader_index.h"

namespace Vulkan {

namespace {

namespace fs = std::filesystem;

constexpr char IndexMagic[8] = {'K', 'E', 'L', 'A', 'O', 'T', '0', '1'};
// 8 bytes of magic and a 32-bit record count.
constexpr size_t IndexHeaderSize = 12;
// 8 bytes of hash, seven 32-bit fields and a 16-bit path length: 8 + 28 + 2 = 38. The path and an
// 8-byte offset follow, so a 10-character path makes a 56-byte record.
constexpr size_t RecordFixedSize = 38;
constexpr u32 PackMagic = 0x5041434B;
// Lets ScanPack read the magic and the word at offset 40 without checking the size again.
constexpr size_t MinPackSize = 256;
constexpr u32 CodeStartOpcode = 0xBEEB03FF;
constexpr size_t DispatchSize = 28;
constexpr u32 IndexProgressTotal = 1658;

// Copies the bytes because fields may lie at unaligned addresses. The caller must have checked
// that sizeof(T) bytes are there.
template <typename T>
T Le(const u8* data) {
    T value;
    std::memcpy(&value, data, sizeof(T));
    return value;
}

template <typename T>
void Append(std::vector<u8>& out, T value) {
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// A pack mapped read-only for the scan.
class MappedPack {
public:
    // Any failure, or a file below MinPackSize, leaves `data` null, which ScanPack takes as a pack
    // without shaders. The descriptor can be closed at once, as the mapping outlives it.
    explicit MappedPack(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= MinPackSize) {
            void* at = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE,
                              fd, 0);
            if (at != MAP_FAILED) {
                data = static_cast<const u8*>(at);
                size = static_cast<size_t>(st.st_size);
            }
        }
        ::close(fd);
    }
    ~MappedPack() {
        if (data) {
            ::munmap(const_cast<u8*>(data), size);
        }
    }
    // A copy would unmap the same range a second time.
    MappedPack(const MappedPack&) = delete;
    MappedPack& operator=(const MappedPack&) = delete;

    const u8* data{};
    size_t size{};
};

// A compute shader seen in the first pass of ScanPack, waiting for a dispatch record that refers
// to its code offset.
struct ComputeEntry {
    u64 hash;
    u32 dwords;
};

// Works in two passes over the mapped bytes. The first finds "OrbShdr" headers and searches
// backwards for the start of each one's code; types 0 and 1 become rows at once, while type 4 is
// kept by code offset. The second looks for dispatch records naming those offsets, so a compute
// shader without an acceptable record yields no row.
std::vector<ShaderIndexRecord> ScanPack(const fs::path& pack_path, const fs::path& game_dir) {
    std::vector<ShaderIndexRecord> rows;
    const MappedPack pack{pack_path};
    if (!pack.data || Le<u32>(pack.data) != PackMagic) {
        return rows;
    }
    const u8* const d = pack.data;
    const size_t size = pack.size;
    const u32 code_base = Le<u32>(d + 40);
    std::error_code error;
    std::string rel = fs::weakly_canonical(pack_path, error)
                          .lexically_relative(fs::weakly_canonical(game_dir, error))
                          .generic_string();
    if (error) {
        // Rows with an empty path still reach the index, but ShaderLocations drops them because
        // IndexPathInsideGame refuses an empty path.
        rel.clear();
    }

    std::unordered_map<u32, ComputeEntry> compute;
    for (size_t p = 0; p + 7 <= size;) {
        const void* hit = std::memchr(d + p, 'O', size - p);
        if (!hit) {
            break;
        }
        p = static_cast<const u8*>(hit) - d;
        if (p + 7 > size || std::memcmp(d + p, "OrbShdr", 7) != 0) {
            ++p;
            continue;
        }
        const size_t header = p;
        p += 7;
        // Covers the reads below, which go up to byte 24 of the header.
        if (size - header < 32) {
            break;
        }
        // Bits 2 to 5 hold the type and bits 8 and up the code length in bytes: 0x00010010 gives
        // type 4 and 256 bytes, which is 64 dwords.
        const u32 word = Le<u32>(d + header + 8);
        const u32 type = (word >> 2) & 0xF;
        const u32 length = word >> 8;
        if ((type != 0 && type != 1 && type != 4) || header < 8) {
            continue;
        }
        std::optional<size_t> code;
        // Steps back 8 bytes at a time, at most 16384 bytes beyond the stated length, and stops
        // before leaving the file.
        for (u64 k = 0;; ++k) {
            const u64 back = 8 * (k + 1);
            if (back > header || (k != 0 && back > u64{length} + 16384)) {
                break;
            }
            const size_t c = header - back;
            // The dword after the opcode must equal the number of steps taken, so a chance opcode
            // value alone is not enough. With the header at 0x1000 and k = 3, the candidate is
            // 0xFE0 and the dword at 0xFE4 must be 3.
            if (Le<u32>(d + c) == CodeStartOpcode && Le<u32>(d + c + 4) == k) {
                code = c;
                break;
            }
        }
        if (!code) {
            continue;
        }
        const u64 hash = Le<u64>(d + header + 16);
        const u32 dwords = length / 4;
        if (type == 4) {
            // Dispatch records hold offsets relative to `code_base`; code lying before it has no
            // such offset, and the subtraction would wrap.
            if (*code >= code_base) {
                compute.try_emplace(static_cast<u32>(*code - code_base),
                                    ComputeEntry{hash, dwords});
            }
        } else {
            rows.push_back({hash, 0, 0, 0, 0, 0, dwords, type, rel, *code});
        }
    }
    if (!compute.empty()) {
        // Dispatch records are found by content: each 4-byte aligned position is tried as a known
        // code offset followed by a zero dword.
        for (size_t o = 0; o + DispatchSize <= size; o += 4) {
            const auto it = compute.find(Le<u32>(d + o));
            if (it == compute.end() || Le<u32>(d + o + 4) != 0) {
                continue;
            }
            const u32 r1 = Le<u32>(d + o + 8);
            const u32 r2 = Le<u32>(d + o + 12);
            const u32 x = Le<u32>(d + o + 16);
            const u32 y = Le<u32>(d + o + 20);
            const u32 z = Le<u32>(d + o + 24);
            // Weeds out chance matches by the group size: 8x8x1 passes with 64 threads, while
            // 64x32x1 is refused because 2048 exceeds 1024.
            if (x < 1 || x > 1024 || y < 1 || y > 1024 || z < 1 || z > 64 ||
                u64{x} * y * z > 1024 || ((r2 >> 1) & 0x1F) > 16) {
                continue;
            }
            // Adding `code_base` back turns the key into an offset from the start of the file, the
            // same form the other types store.
            rows.push_back({it->second.hash, r1, r2, x, y, z, it->second.dwords, 4, rel,
                            u64{it->first} + code_base});
        }
    }
    return rows;
}

} // namespace

// Judges the text of the path only, without touching the disk. Any ".." part is refused, so
// "a/../b" fails although it would stay inside.
bool IndexPathInsideGame(const std::string& rel) {
    const fs::path path{rel};
    if (rel.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory()) {
        return false;
    }
    return std::none_of(path.begin(), path.end(),
                        [](const fs::path& part) { return part == ".."; });
}

std::vector<u8> SerializeShaderIndex(std::span<const ShaderIndexRecord> records) {
    std::vector<u8> out(sizeof(IndexMagic));
    std::memcpy(out.data(), IndexMagic, sizeof(IndexMagic));
    Append(out, static_cast<u32>(records.size()));
    for (const ShaderIndexRecord& r : records) {
        Append(out, r.hash);
        // The order must match `fields` in ParseShaderIndex, which reads these values by position.
        for (const u32 value : {r.r1, r.r2, r.x, r.y, r.z, r.dwords, r.type}) {
            Append(out, value);
        }
        Append(out, static_cast<u16>(r.rel.size()));
        const size_t at = out.size();
        out.resize(at + r.rel.size());
        std::memcpy(out.data() + at, r.rel.data(), r.rel.size());
        Append(out, r.offset);
    }
    return out;
}

// `valid` reports only that the header is present and its magic matches. A record cut short ends
// the parse, and the records before it are kept.
std::vector<ShaderIndexRecord> ParseShaderIndex(std::span<const u8> bytes, bool* valid) {
    std::vector<ShaderIndexRecord> records;
    const bool has_magic = bytes.size() >= IndexHeaderSize &&
                           std::memcmp(bytes.data(), IndexMagic, sizeof(IndexMagic)) == 0;
    if (valid) {
        *valid = has_magic;
    }
    if (!has_magic) {
        return records;
    }
    const u32 count = Le<u32>(bytes.data() + 8);
    size_t at = IndexHeaderSize;
    for (u32 i = 0; i < count; ++i) {
        // `at` never passes the end of the data, so these subtractions cannot wrap; comparing what
        // is left also avoids trusting `count`.
        if (bytes.size() - at < RecordFixedSize) {
            break;
        }
        const u8* r = bytes.data() + at;
        const u16 n = Le<u16>(r + 36);
        if (bytes.size() - at - RecordFixedSize < size_t{n} + 8) {
            break;
        }
        ShaderIndexRecord& record = records.emplace_back();
        record.hash = Le<u64>(r);
        u32* fields[] = {&record.r1, &record.r2, &record.x, &record.y,
                         &record.z,  &record.dwords, &record.type};
        for (size_t f = 0; f < std::size(fields); ++f) {
            *fields[f] = Le<u32>(r + 8 + 4 * f);
        }
        record.rel.assign(reinterpret_cast<const char*>(r + RecordFixedSize), n);
        record.offset = Le<u64>(r + RecordFixedSize + n);
        at += RecordFixedSize + n + 8;
    }
    return records;
}

// Returns true only if the file was written and holds at least one record; an index without
// records is written all the same.
bool BuildShaderIndex(const fs::path& game_dir, const fs::path& index_path) {
    const auto start = std::chrono::steady_clock::now();
    kel::g_preload_total = IndexProgressTotal;
    kel::g_preload_entries = 0;
    kel::g_preload_phase = 5;

    std::vector<fs::path> packs;
    std::error_code error;
    for (fs::recursive_directory_iterator it{game_dir, error}, end; !error && it != end;
         it.increment(error)) {
        std::error_code type_error;
        if (it->is_regular_file(type_error) && !type_error &&
            it->path().extension() == ".xpps") {
            packs.push_back(it->path());
        }
    }
    std::sort(packs.begin(), packs.end());

    const unsigned hardware = std::thread::hardware_concurrency();
    // An unknown core count is reported as 0 and gives 2 workers, as do up to 5 threads; 16
    // threads give 8.
    const unsigned num_workers = hardware <= 5 ? 2 : hardware / 2;
    // Ordered by hash, so the index is written in hash order whichever worker finishes first.
    std::map<u64, ShaderIndexRecord> rows;
    std::mutex rows_mutex;
    std::atomic<u64> cursor{0};
    {
        // Leaving this block joins the workers, which is why `rows` can be read below without the
        // lock.
        std::vector<std::jthread> workers;
        for (unsigned w = 0; w < num_workers; ++w) {
            workers.emplace_back([&] {
                // Each fetch_add claims one pack for one worker. Scanning happens outside the
                // lock, which is held only to merge the rows.
                for (u64 i = cursor.fetch_add(1); i < packs.size(); i = cursor.fetch_add(1)) {
                    std::vector<ShaderIndexRecord> found = ScanPack(packs[i], game_dir);
                    {
                        std::scoped_lock lock{rows_mutex};
                        for (ShaderIndexRecord& row : found) {
                            // One row per hash: further dispatch records of the same shader, or
                            // copies of it in other packs, are dropped here.
                            rows.try_emplace(row.hash, std::move(row));
                        }
                    }
                    // Counts packs claimed rather than finished, and can pass the number of packs,
                    // as each worker's last claim finds none left.
                    kel::g_preload_entries = static_cast<u32>(cursor.load());
                }
            });
        }
    }
    std::vector<ShaderIndexRecord> ordered;
    ordered.reserve(rows.size());
    for (auto& [hash, row] : rows) {
        ordered.push_back(std::move(row));
    }
    fs::create_directories(index_path.parent_path(), error);
    const Common::FS::ReplaceResult written = Common::FS::ReplaceFile(
        index_path, SerializeShaderIndex(ordered), Common::FS::TemporaryNameFor(index_path));
    const bool built = written.Ok() && !ordered.empty();
    kel::g_preload_phase = 3;
    std::fprintf(stderr, "AOT_INDEX built=%d %s in %.1f s\n", built ? 1 : 0,
                 index_path.c_str(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return built;
}

// Null gives an empty path and any value but "auto" is returned unchanged. For "auto" the path
// comes back even if no index could be built, so the reader has to cope with an absent file.
std::string ResolveShaderIndex(const char* value, const char* game_dir) {
    if (value == nullptr) {
        return {};
    }
    if (std::strcmp(value, "auto") != 0) {
        return value;
    }
    // Only the first "auto" call can start a build, with its own `game_dir`; callers arriving
    // meanwhile wait for it to end.
    static std::once_flag once;
    static std::string path;
    std::call_once(once, [&] {
        const fs::path index = Common::FS::GetUserPath(Common::FS::PathType::CacheDir) /
                               "shaders.idx";
        path = index.string();
        // An index on disk is used as it is, whatever it holds: the game's files do not change
        // between starts, and a scan of them costs far more than one read. Only a file known to
        // be absent is built; one whose existence cannot be told is left alone.
        std::error_code error;
        const fs::file_status status = fs::status(index, error);
        if (status.type() != fs::file_type::not_found || game_dir == nullptr) {
            return;
        }
        BuildShaderIndex(game_dir, index);
    });
    return path;
}

// The map is filled once, from the first caller's `game_dir`, and not changed afterwards, so the
// returned reference can be read from several threads without a lock. It stays empty if the folder
// is null or the index cannot be read.
const std::unordered_map<u64, ShaderLoc>& ShaderLocations(const char* game_dir) {
    static std::once_flag once;
    static std::unordered_map<u64, ShaderLoc> locations;
    std::call_once(once, [&] {
        const std::string index = ResolveShaderIndex("auto", game_dir);
        if (index.empty() || game_dir == nullptr) {
            return;
        }
        std::vector<u8> bytes;
        if (!Common::FS::ReadWholeFile(index, bytes)) {
            return;
        }
        // The index is a user file: a record is kept only when its pack lies inside the game
        // folder and its code lies wholly inside that pack, so that a damaged record can neither
        // open another file nor size a read past the pack's end.
        std::unordered_map<std::string, std::optional<u64>> pack_sizes;
        for (ShaderIndexRecord& record : ParseShaderIndex(bytes)) {
            if (record.dwords == 0 || !IndexPathInsideGame(record.rel)) {
                continue;
            }
            std::string path = (fs::path{game_dir} / record.rel).string();
            // Each pack is asked for its size once. A failed query stays cached as an empty
            // optional, which rejects that pack's other records too.
            auto [it, inserted] = pack_sizes.try_emplace(path);
            if (inserted) {
                std::error_code error;
                const u64 size = fs::file_size(path, error);
                if (!error) {
                    it->second = size;
                }
            }
            const std::optional<u64> pack_size = it->second;
            // Testing the offset first keeps the subtraction from wrapping. In a 1000-byte pack,
            // offset 900 with 25 dwords just fits, while 26 dwords need 104 bytes and are refused.
            if (!pack_size || record.offset > *pack_size ||
                u64{record.dwords} * 4 > *pack_size - record.offset) {
                continue;
            }
            locations.try_emplace(record.hash,
                                  ShaderLoc{std::move(path), record.offset, record.dwords});
        }
    });
    return locations;
}

} // namespace Vulkan
