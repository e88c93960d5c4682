// Ahead-of-time compute compilation as a player meets it: kel-probe with the real GPU library, a
// settings file that switches `shader_precompile` on and names a game folder, and a guest that
// dispatches an llc-built compute shader which a pack of the game folder holds as games store
// it. The index is built on the first start, the shader compiled in the background, and the
// guest's dispatch takes the finished pipeline. The same guest also shows that every setting the
// GPU library reads reaches it from the runtime's settings file.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bootimage.h"
#include "gpu/gnm/guest_prelude.h"
#include "guest.h"
#include "src/probe_runner.h"
#include "tools/gcn/gcn_code.h"
#include "tools/gcn/guest_arrays.h"
#include "tools/gcn/sharps.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_pipeline_compiler.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace {

using KelTest::Gcn::SharpTail;
using KelTest::Gcn::WordList;

namespace fs = std::filesystem;

constexpr u64 ShaderHash = 0x5a07c0de;
// The same code under another name, never indexed: its dispatches give the pipeline cache a
// lookup, where finished background work is taken in, while the guest waits.
constexpr u64 HelperHash = 0x5a07c0df;
constexpr u32 Rsrc1 = 0x2f0040u;
constexpr u32 Rsrc2 = (9u << 1) | (1u << 7);
// Where the pack holds the shader's code.
constexpr u64 CodeAt = 0x100;

// The shader as games store it, with its code-start move and trailer.
std::vector<u32> ShaderImage(u64 hash) {
    constexpr u32 Compute = 4;
    return KelTest::Gcn::WithCodeStart(
        KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/cs_groups.bin"), hash, Compute);
}

// Code dwords of the image, as the index names them: the header's length in words.
u32 CodeDwords() {
    return static_cast<u32>(ShaderImage(ShaderHash).size() - sizeof(AmdGpu::BinaryInfo) / 4);
}

// A pack: its magic, code base 0, the shader at CodeAt and, after it, the dispatch description
// that names the shader's code offset with its resource words and a 64 x 1 x 1 group.
std::vector<u8> Pack(u64 hash) {
    const std::vector<u32> image = ShaderImage(hash);
    const size_t description = (CodeAt + image.size() * 4 + 15) & ~size_t{15};
    std::vector<u8> pack(std::max<size_t>(description + 64, 0x400), 0);
    const u32 magic = 0x5041434B;
    std::memcpy(pack.data(), &magic, 4);
    std::memcpy(pack.data() + CodeAt, image.data(), image.size() * 4);
    const u32 fields[5] = {Rsrc1, Rsrc2, 64, 1, 1};
    std::memcpy(pack.data() + description, &CodeAt, 8);
    std::memcpy(pack.data() + description + 8, fields, sizeof(fields));
    return pack;
}

// One record of "shaders.idx" as its layout states it.
struct IndexRecord {
    u64 hash;
    u32 r1, r2, x, y, z, dwords, type;
    std::string rel;
    u64 offset;
};

template <typename T>
void Put(std::vector<u8>& out, T value) {
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// The index file, written from its layout alone: magic, count, then each record's fixed fields,
// its path length and path, and its code offset.
std::vector<u8> IndexFile(const std::vector<IndexRecord>& records) {
    std::vector<u8> out{'K', 'E', 'L', 'A', 'O', 'T', '0', '1'};
    Put(out, static_cast<u32>(records.size()));
    for (const IndexRecord& r : records) {
        Put(out, r.hash);
        for (const u32 field : {r.r1, r.r2, r.x, r.y, r.z, r.dwords, r.type}) {
            Put(out, field);
        }
        Put(out, static_cast<u16>(r.rel.size()));
        out.insert(out.end(), r.rel.begin(), r.rel.end());
        Put(out, r.offset);
    }
    return out;
}

// The guest first opens (and closes) the files of its list, as a game opens its packs. Then,
// until "/app0/go" exists (at most WAIT_ROUNDS rounds), it dispatches the helper into a scratch
// buffer; then it dispatches the indexed shader and checks every word it wrote.
constexpr const char aot_guest[] = R"(
#define GROUPS 4
#define ELEMENTS (GROUPS * 64)
#define BASE 1000u
extern int sceKernelStat(const char* path, void* stat);
extern int sceKernelUsleep(unsigned int microseconds);
extern int sceKernelOpen(const char* path, int flags, unsigned short mode);
extern int sceKernelClose(int fd);
static unsigned int input[ELEMENTS] __attribute__((aligned(4096)));
static unsigned int output[ELEMENTS + 64] __attribute__((aligned(4096)));
static unsigned int scratch[ELEMENTS] __attribute__((aligned(4096)));
static volatile unsigned int fence __attribute__((aligned(4096)));
static unsigned int dcb[128] __attribute__((aligned(4096)));
static unsigned char stat_buffer[256];
static unsigned int n;
static void set_sh(unsigned int reg, const unsigned int* values, unsigned int count) {
    dcb[n++] = 0xC0007600u | (count << 16);
    dcb[n++] = reg;
    for (unsigned int i = 0; i < count; ++i) dcb[n++] = values[i];
}
static void run(long eq, const unsigned int* code, unsigned int* out_buffer) {
    n = 0;
    fence = 0;
    const unsigned long pgm = (unsigned long)code >> 8;
    const unsigned long in = (unsigned long)input, out = (unsigned long)out_buffer;
    const unsigned int threads[3] = {64, 1, 1};
    const unsigned int program[2] = {(unsigned int)pgm, (unsigned int)(pgm >> 32)};
    const unsigned int rsrc[2] = {RSRC1, RSRC2};
    const unsigned int user[9] = {(unsigned int)in, SHARP1 | (unsigned int)(in >> 32), SHARP2,
                                  SHARP3, (unsigned int)out, SHARP1 | (unsigned int)(out >> 32),
                                  SHARP2, SHARP3, BASE};
    set_sh(0x207, threads, 3);
    set_sh(0x20C, program, 2);
    set_sh(0x212, rsrc, 2);
    set_sh(0x240, user, 9);
    n = dispatch_then_fence(dcb, n, GROUPS, &fence);
    submit_and_wait(eq, dcb, n);
    CHECK(fence == 0xC0FFEE);
}
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    for (unsigned int i = 0; opened_first[i] != 0; ++i) {
        const int fd = sceKernelOpen(opened_first[i], 0, 0);
        CHECK(fd >= 0);
        CHECK(sceKernelClose(fd) == 0);
    }
    for (unsigned int i = 0; i < ELEMENTS; ++i) input[i] = 3 * i + 1;
    for (unsigned int i = 0; i < ELEMENTS + 64; ++i) output[i] = 0xEEEEEEEEu;
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "compute") == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, 0) == 0);
    unsigned int round = 0;
    for (; round < WAIT_ROUNDS && sceKernelStat("/app0/go", stat_buffer) != 0; ++round) {
        run(eq, helper, scratch);
        sceKernelUsleep(20000);
    }
    CHECK(round < WAIT_ROUNDS || WAIT_ROUNDS == 0);
    run(eq, shader, output);
    for (unsigned int i = 0; i < ELEMENTS; ++i) CHECK(output[i] == 2 * (3 * i + 1) + BASE);
    for (unsigned int i = ELEMENTS; i < ELEMENTS + 64; ++i) CHECK(output[i] == 0xEEEEEEEEu);
    CHECK(sceGnmSubmitDone() == 0);
    return 0;
}
)";

// A returning guest for starts that only look at what the library printed.
constexpr const char returning_guest[] = R"(
__attribute__((used)) unsigned char guest_procparam[64] = {64};
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    return 0;
}
)";

// The dispatching guest's boot image and content profile in `dir`: it opens the guest paths of
// `opened_first`, then dispatches the shader named `dispatched`.
void WriteDispatchingGuest(const ScratchDir& dir, u32 wait_rounds,
                           const std::vector<std::string>& opened_first = {},
                           u64 dispatched = ShaderHash) {
    write_good_profile(dir);
    const std::vector<u32> tail = SharpTail(256 * 4);
    std::string source = "static unsigned int shader[] __attribute__((aligned(256))) = {" +
                         WordList(ShaderImage(dispatched)) + "};\n" +
                         "static unsigned int helper[] __attribute__((aligned(256))) = {" +
                         WordList(ShaderImage(HelperHash)) + "};\n" +
                         "static const char* const opened_first[] = {";
    for (const std::string& path : opened_first) {
        source += "\"" + path + "\", ";
    }
    source += "0};\n";
    source += fmt::format("#define SHARP1 {}u\n#define SHARP2 {}u\n#define SHARP3 {}u\n"
                          "#define RSRC1 {}u\n#define RSRC2 {}u\n#define WAIT_ROUNDS {}u\n",
                          tail[0], tail[1], tail[2], Rsrc1, Rsrc2, wait_rounds);
    bootimage::GuestOptions options;
    options.version = 2;
    for (const char* name :
         {"sceGnmAddEqEvent", "sceGnmSubmitCommandBuffers", "sceGnmSubmitDone"}) {
        options.libraries[name] = "libSceGnmDriver";
    }
    bootimage::save(
        bootimage::build_guest(gnm_test::guest_prelude + source + aot_guest, options).image,
        dir.file("boot.bin"));
}

void WriteBytes(const fs::path& path, const std::vector<u8>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<u8> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class AotComputeProbe : public testing::Test {
protected:
    // The settings file of this test's own runs: precompilation and the game folder.
    void Settings(const char* precompile) const {
        dir.write("settings.toml", fmt::format("shader_precompile = \"{}\"\ngame_dir = \"{}\"\n",
                                               precompile, game.string()));
    }

    void WriteReturningGuest() const {
        write_good_profile(dir);
        bootimage::GuestOptions options;
        options.version = 2;
        bootimage::save(bootimage::build_guest(returning_guest, options).image,
                        dir.file("boot.bin"));
    }

    ProbeResult Start() const {
        return run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
    }

    // Runs the dispatching guest and lets it dispatch the indexed shader only once the pipeline
    // cache has taken in all the background work (its summary line is out).
    ProbeResult StartAndDispatchWhenDone() const {
        RunningProbe probe({dir.file("boot.bin"), "--entry"}, dir.path, probe_path());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (std::chrono::steady_clock::now() < deadline && !probe.ended() &&
               probe.err_so_far().find("AOT_COMPUTE done") == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        WriteBytes(game / "go", {});
        return probe.wait();
    }

    fs::path Index() const {
        return fs::path{dir.path} / "gpu-14" / "shaders.idx";
    }

    // The start line; the workers are a quarter of the reported CPUs, from 2 to 6.
    static std::string StartLine(size_t to_compile, size_t cached) {
        const u32 workers = std::clamp(std::thread::hardware_concurrency() / 4, 2u, 6u);
        return fmt::format(
            "AOT_COMPUTE start: {} shaders to compile, {} already cached, {} threads\n",
            to_compile, cached, workers);
    }

    ScratchDir dir;
    const fs::path game = fs::path{dir.path} / "game";
};

// An empty game folder: the first start writes an index with no record and says so, then starts
// the (idle) background compilation; the second start uses that index as it is; with the setting
// off nothing of it runs.
TEST_F(AotComputeProbe, EmptyGameFolderIndexIsBuiltOnceAndTheSettingSwitchesItAll) {
    fs::create_directories(game);
    WriteReturningGuest();
    Settings("on");
    ProbeResult run = Start();
    ASSERT_EQ(run.exit_code, 22) << run.out << run.err;
    const std::string built = fmt::format("AOT_INDEX built=0 {} in ", Index().string());
    const size_t index_line = run.err.find(built);
    const size_t start_line = run.err.find(StartLine(0, 0));
    ASSERT_NE(index_line, std::string::npos) << run.err;
    ASSERT_NE(start_line, std::string::npos) << run.err;
    EXPECT_LT(index_line, start_line);
    const std::vector<u8> index = ReadBytes(Index());
    const std::vector<u8> empty{'K', 'E', 'L', 'A', 'O', 'T', '0', '1', 0, 0, 0, 0};
    EXPECT_EQ(index, empty);

    // A second start finds the index and does not scan again, even with a pack there now.
    WriteBytes(game / "late.xpps", Pack(ShaderHash));
    run = Start();
    ASSERT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_EQ(run.err.find("AOT_INDEX"), std::string::npos) << run.err;
    EXPECT_EQ(Count(run.err, StartLine(0, 0)), 1u) << run.err;
    EXPECT_EQ(ReadBytes(Index()), empty);

    // Off: no index, no workers, no line.
    fs::remove(Index());
    Settings("off");
    run = Start();
    ASSERT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_EQ(run.err.find("AOT_"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Index()));
}

// The pack's compute shader is indexed and compiled on the first start; the guest's dispatch of
// it takes the adopted pipeline: no compilation of it on the command-processor thread, no miss,
// and the words it wrote are right (the guest checks them).
TEST_F(AotComputeProbe, IndexedShaderIsCompiledAheadAndItsDispatchTakesIt) {
    WriteBytes(game / "Fx" / "Water.xpps", Pack(ShaderHash));
    WriteDispatchingGuest(dir, 6000);
    Settings("on");
    const ProbeResult run = StartAndDispatchWhenDone();
    ASSERT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.err.find(fmt::format("AOT_INDEX built=1 {} in ", Index().string())),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(StartLine(1, 0)), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" compiled=1 adopted=1 dropped=0 failed=0 stateful=0 "),
              std::string::npos)
        << run.err;
    // One record, at the offsets the layout gives.
    EXPECT_EQ(ReadBytes(Index()), IndexFile({{ShaderHash, Rsrc1, Rsrc2, 64, 1, 1, CodeDwords(), 4,
                                              "Fx/Water.xpps", CodeAt}}));
    const u64 key = Vulkan::HashCombine(ShaderHash, 0);
    EXPECT_EQ(run.err.find(fmt::format("Compiling compute pipeline {:#x}", key)),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find(fmt::format("shader {:#x}", ShaderHash)), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find(fmt::format("AOT_MISS {:x} ", ShaderHash)), std::string::npos)
        << run.err;
    // The helper, which no pack holds, went the game's way and was counted as not indexed.
    EXPECT_NE(run.err.find(fmt::format("AOT_MISS {:x} state=6 ", HelperHash)), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(fmt::format("Compiling compute pipeline {:#x}",
                                       Vulkan::HashCombine(HelperHash, 0))),
              std::string::npos)
        << run.err;
}

// A damaged index, used as it is found: records whose pack path is absolute or climbs out of
// the game folder, one whose code runs past the pack's end, one that starts past it, and a count
// larger than the records, the last of which is cut in its path. A valid pack outside the game
// folder holds the same code under both outside names: had it been opened, its shaders would
// have been compiled. The good record is still compiled and adopted, and the game runs.
TEST_F(AotComputeProbe, DamagedIndexOpensNothingOutsideTheGameFolder) {
    const std::vector<u8> pack = Pack(ShaderHash);
    WriteBytes(game / "Fx" / "Water.xpps", pack);
    const fs::path outside = fs::path{dir.path} / "outside.xpps";
    WriteBytes(outside, Pack(0x0b751de));
    const u32 dwords = CodeDwords();
    const std::vector<IndexRecord> records{
        {0x11, Rsrc1, Rsrc2, 64, 1, 1, dwords, 4, outside.string(), CodeAt},
        {0x12, Rsrc1, Rsrc2, 64, 1, 1, dwords, 4, "../outside.xpps", CodeAt},
        {0x13, Rsrc1, Rsrc2, 64, 1, 1, dwords, 4, "Fx/../../outside.xpps", CodeAt},
        {0x14, Rsrc1, Rsrc2, 64, 1, 1, static_cast<u32>(pack.size() / 4), 4, "Fx/Water.xpps",
         CodeAt},
        {0x15, Rsrc1, Rsrc2, 64, 1, 1, dwords, 4, "Fx/Water.xpps", pack.size() + 64},
        {ShaderHash, Rsrc1, Rsrc2, 64, 1, 1, dwords, 4, "Fx/Water.xpps", CodeAt},
        {0x16, Rsrc1, Rsrc2, 64, 1, 1, dwords, 4, "Fx/Water.xpps", CodeAt},
    };
    std::vector<u8> index = IndexFile(records);
    // Two more counted than written, and the last written one cut inside its path.
    const u32 count = static_cast<u32>(records.size() + 2);
    std::memcpy(index.data() + 8, &count, 4);
    index.resize(index.size() - 8 - 5);
    WriteBytes(Index(), index);
    WriteDispatchingGuest(dir, 6000);
    Settings("on");

    const ProbeResult run = StartAndDispatchWhenDone();
    ASSERT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_EQ(run.err.find("AOT_INDEX"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(StartLine(3, 0)), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" compiled=1 adopted=1 dropped=0 failed=2 stateful=0 "),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find(fmt::format("Compiling compute pipeline {:#x}",
                                       Vulkan::HashCombine(ShaderHash, 0))),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadBytes(Index()), index) << "a damaged index is used, not rewritten";
}

// Two records of one shader: the pipeline cache takes in one program and one pipeline for it.
// The workers claim both at their start, long before the guest's first lookup, so both are
// normally compiled and the second is dropped when the lookup adopts them together; should one
// worker start late, the other finds the shader already made instead. The guest's dispatch
// takes the one adopted pipeline.
TEST_F(AotComputeProbe, TwoRecordsOfOneShaderAreAdoptedOnce) {
    WriteBytes(game / "Fx" / "Water.xpps", Pack(ShaderHash));
    const IndexRecord record{ShaderHash, Rsrc1, Rsrc2, 64, 1, 1, CodeDwords(), 4,
                             "Fx/Water.xpps", CodeAt};
    WriteBytes(Index(), IndexFile({record, record}));
    WriteDispatchingGuest(dir, 6000);
    Settings("on");

    const ProbeResult run = StartAndDispatchWhenDone();
    ASSERT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.err.find(StartLine(2, 0)), std::string::npos) << run.err;
    const bool both_compiled =
        run.err.find(" compiled=2 adopted=1 dropped=1 failed=0 stateful=0 cached_or_reached=0 ") !=
        std::string::npos;
    const bool second_found_made =
        run.err.find(" compiled=1 adopted=1 dropped=0 failed=0 stateful=0 cached_or_reached=1 ") !=
        std::string::npos;
    EXPECT_TRUE(both_compiled || second_found_made) << run.err;
    EXPECT_EQ(run.err.find(fmt::format("Compiling compute pipeline {:#x}",
                                       Vulkan::HashCombine(ShaderHash, 0))),
              std::string::npos)
        << run.err;
}

// A game that opens a pack has the shaders stored in it compiled before those ahead of them in
// the index. The index lists a bulk pack that sorts first and a pack that sorts last. The bulk
// pack is a named pipe, so the workers' first claims, which go by the index's order, wait in its
// open until this test opens the pipe's other end: by then the guest, whose first act opens the
// last pack twice and a pack the index does not name, has reported them, whatever the speed of
// the machine. Every shader of the opened pack is then claimed through the report, each once
// ("from opened packs first" counts them), before the workers go back to the bulk pack, whose
// shaders fail (a pipe cannot be read at an offset); the opened pack's shaders are compiled and
// adopted, and the guest's dispatch of one of them takes its adopted pipeline.
TEST_F(AotComputeProbe, ShadersOfAPackTheGameOpensAreCompiledFirst) {
    // At least as many as the workers can ever be, so that every worker waits in the pipe.
    constexpr u32 Bulk = 8;
    constexpr u32 Early = 6;
    constexpr u64 BulkHash = 0xb0000000;
    constexpr u64 EarlyHash = 0xe0000000;
    const u32 dwords = CodeDwords();
    // The opened pack holds the code once and the index names it under a hash per record, so
    // every record is a shader of its own to the compiler. Its records come first in the file: it
    // is the sorted paths, not the file's order, that put them last.
    std::vector<IndexRecord> records;
    for (u32 i = 0; i < Early; ++i) {
        records.push_back(
            {EarlyHash + i, Rsrc1, Rsrc2, 64, 1, 1, dwords, 4, "Fx/Early.xpps", CodeAt});
    }
    for (u32 i = 0; i < Bulk; ++i) {
        records.push_back({BulkHash + i, Rsrc1, Rsrc2, 64, 1, 1, dwords, 4, "Bulk.xpps", CodeAt});
    }
    fs::create_directories(game);
    const fs::path bulk = game / "Bulk.xpps";
    ASSERT_EQ(mkfifo(bulk.c_str(), 0600), 0);
    WriteBytes(game / "Fx" / "Early.xpps", Pack(EarlyHash));
    WriteBytes(game / "Other.xpps", Pack(0x07e4));
    WriteBytes(Index(), IndexFile(records));
    const u64 dispatched = EarlyHash + Early - 1;
    WriteDispatchingGuest(dir, 6000,
                          {"/app0/Fx/Early.xpps", "/app0/Fx/Early.xpps", "/app0/Other.xpps"},
                          dispatched);
    Settings("on");

    RunningProbe probe({dir.file("boot.bin"), "--entry"}, dir.path, probe_path());
    // The file service prints each open before it reports the file, so the last open's line
    // means that both reports of the early pack have been made.
    const std::string out = probe.capture->file("out");
    const auto until = [&probe](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (std::chrono::steady_clock::now() < deadline && !probe.ended() && !done()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    until([&] {
        const std::vector<u8> text = ReadBytes(out);
        return std::string{text.begin(), text.end()}.find("Opened /app0/Other.xpps") !=
               std::string::npos;
    });
    // Read and write, so the open does not wait for a reader; held until the end, so that every
    // later open of the pipe returns at once.
    const int writer = open(bulk.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    until([&] { return probe.err_so_far().find("AOT_COMPUTE done") != std::string::npos; });
    WriteBytes(game / "go", {});
    const ProbeResult run = probe.wait();
    close(writer);

    ASSERT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.err.find(StartLine(Bulk + Early, 0)), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(fmt::format(" compiled={0} adopted={0} dropped=0 failed={1} "
                                       "stateful=0 ",
                                       Early, Bulk)),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(fmt::format("; from opened packs first={}\n", Early)),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find(fmt::format("Compiling compute pipeline {:#x}",
                                       Vulkan::HashCombine(dispatched, 0))),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find(fmt::format("AOT_MISS {:x} ", dispatched)), std::string::npos)
        << run.err;
}

// Every setting the GPU library reads, at one of two values in each of two starts of the
// dispatching guest, and the library's own line for what it did with it. The settings whose
// effect no start line shows (vsync, fsr_aa, fsr_sharpness, frame_generation, gpu_memory, hints)
// go through the same reader and are tested beside the code that uses them.
TEST(SettingsProbe, EachSettingOfTheFileReachesTheLibrary) {
    const u32 cpus = std::thread::hardware_concurrency();
    const u32 deferred_workers = Vulkan::CompileWorkerCount(cpus, true);
    const u32 eager_workers = Vulkan::CompileWorkerCount(cpus, false);
    // `game` is replaced by the run's game folder; a line is looked for as it stands.
    const struct Row {
        const char* key;
        const char* values[2];
        std::string line;
        bool shown[2];
    } rows[] = {
        {"fullscreen", {"on", "off"}, "WINDOW_MODE fullscreen=1 ", {true, false}},
        {"fps_limit", {"30", "0"}, "VIDEOOUT fps_limit=30\n", {true, false}},
        {"native_passes", {"on", "off"}, "NATIVE_PASSES ", {true, false}},
        {"shaders",
         {"parallel", "wait"},
         fmt::format("Pipelines can be compiled by {} worker threads", deferred_workers),
         {true, deferred_workers == eager_workers}},
        {"shader_precompile", {"on", "on"}, "AOT_COMPUTE ", {true, true}},
        {"game_dir", {"game", ""}, "AOT_INDEX built=0 ", {true, false}},
        {"game_dir", {"game", ""}, "AOT_COMPUTE index not found: ", {false, true}},
    };
    for (const int run : {0, 1}) {
        SCOPED_TRACE(run);
        ScratchDir dir;
        const std::string game = dir.file("game");
        std::filesystem::create_directories(game);
        std::string settings;
        for (const Row& row : rows) {
            if (settings.find(std::string{row.key} + " = ") != std::string::npos) {
                continue;
            }
            const std::string value = row.values[run] == std::string{"game"} ? game
                                                                             : row.values[run];
            settings += fmt::format("{} = \"{}\"\n", row.key, value);
        }
        dir.write("settings.toml", settings);
        WriteDispatchingGuest(dir, 0);
        const ProbeResult result = run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
        ASSERT_EQ(result.exit_code, 22) << result.out << result.err;
        EXPECT_EQ(result.err.find("settings: "), std::string::npos) << result.err;
        for (const Row& row : rows) {
            EXPECT_EQ(result.err.find(row.line) != std::string::npos, row.shown[run])
                << row.key << " = " << row.values[run] << ", looking for " << row.line << "\n"
                << result.err;
        }
    }
}

} // namespace
