// kel-probe running a guest that draws: it sets up a colour target and the viewport with context
// register packets, binds llc-built vertex and pixel shaders with the GNM shader builders, draws
// with sceGnmDrawIndexAuto, then has a compute shader read the target back into a buffer. After
// the end-of-pipe fence it checks every pixel against the gradient the shaders draw. A variant
// draws first with shaders whose user data point at memory the guest never mapped.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootimage.h"
#include "draw_helpers.h"
#include "guest.h"
#include "guest_prelude.h"
#include "src/probe_runner.h"
#include "tools/gcn/gcn_code.h"
#include "tools/gcn/guest_arrays.h"
#include "tools/gcn/sharps.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"

namespace {

using KelTest::Gcn::DescriptorArray;
using KelTest::Gcn::ShaderArray;

constexpr const char draw_guest[] = R"(
static unsigned int target[SIZE * SIZE] __attribute__((aligned(4096)));
static unsigned int output[SIZE * SIZE] __attribute__((aligned(4096)));
static volatile unsigned int fence __attribute__((aligned(4096)));
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    for (unsigned int i = 0; i < SIZE * SIZE; ++i) output[i] = 0xEEEEEEEEu;
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "draw") == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, 0) == 0);
    target_state(target);
    UCONFIG(0xC242, 4u);
    const unsigned int vs_regs[7] = {(unsigned int)((unsigned long)vs >> 8), 0, 0, 0, 0, 0, 0};
    const unsigned int ps_regs[12] = {(unsigned int)((unsigned long)ps >> 8), 0, 0, 0,
                                      0, 9, 2, 2, 1, 0, 0, 0xF};
    CHECK(sceGnmSetVsShader(dcb + n, 29, vs_regs, 0) == 0);
    n += 29;
    CHECK(sceGnmSetPsShader(dcb + n, 40, ps_regs) == 0);
    n += 40;
#ifdef BAD_DRAWS
    /* Draws whose vertex shaders read through user-data pointers at memory the guest never
       mapped: the fetch shader at an unmapped and at a non-canonical address, and a real fetch
       shader whose vertex-buffer table lies above 2^40. Each shader is its own program. */
    const unsigned long bad[3][3] = {
        {(unsigned long)bad_vs0, 0x10000ul, (unsigned long)table},
        {(unsigned long)bad_vs1, 0x800000000000ul, (unsigned long)table},
        {(unsigned long)bad_vs2, (unsigned long)fetch, 1ul << 41},
    };
    for (unsigned int i = 0; i < 3; ++i) {
        const unsigned int regs[7] = {(unsigned int)(bad[i][0] >> 8), 0, 0, 6u << 1, 0, 0, 0};
        CHECK(sceGnmSetVsShader(dcb + n, 29, regs, 0) == 0);
        n += 29;
        SH(0x2C4C, 0, 0, (unsigned int)bad[i][2], (unsigned int)(bad[i][2] >> 32),
           (unsigned int)bad[i][1], (unsigned int)(bad[i][1] >> 32));
        CHECK(sceGnmDrawIndexAuto(dcb + n, 7, 3, 0) == 0);
        n += 7;
    }
    CHECK(sceGnmSetVsShader(dcb + n, 29, vs_regs, 0) == 0);
    n += 29;
#endif
#ifdef FETCH_DRAW
    /* A draw whose vertex shader calls a fetch shader for its positions, read through a vertex
       buffer table; the full-screen draw below then covers what it drew. */
    {
        const unsigned long pos = (unsigned long)positions;
        for (unsigned int i = 0; i < 4; ++i) vtable[i] = posv[i];
        vtable[0] = (unsigned int)pos;
        vtable[1] |= (unsigned int)(pos >> 32) & 0xFF;
        const unsigned int regs[7] = {(unsigned int)((unsigned long)vs_fetch >> 8), 0, 0, 6u << 1,
                                      0, 0, 0};
        CHECK(sceGnmSetVsShader(dcb + n, 29, regs, 0) == 0);
        n += 29;
        SH(0x2C4C, 0, 0, (unsigned int)(unsigned long)vtable,
           (unsigned int)((unsigned long)vtable >> 32), (unsigned int)(unsigned long)fetch,
           (unsigned int)((unsigned long)fetch >> 32));
        CHECK(sceGnmDrawIndexAuto(dcb + n, 7, 3, 0) == 0);
        n += 7;
        CHECK(sceGnmSetVsShader(dcb + n, 29, vs_regs, 0) == 0);
        n += 29;
    }
#endif
    CHECK(sceGnmDrawIndexAuto(dcb + n, 7, 3, 0) == 0);
    n += 7;
    /* The read-back, then 0xC0FFEE to the fence at the end of the pipe, with the interrupt. */
    read_back(target, output, &fence);
    submit_and_wait(eq, dcb, n);
    CHECK(fence == 0xC0FFEE);
    check_uv_gradient(output);
    CHECK(sceGnmSubmitDone() == 0);
    return 0;
}
)";

// Builds the drawing guest into the folder's boot image; with `bad_draws` the good draw follows
// three draws whose shaders point at memory the guest never mapped, with `fetch_draw` a draw whose
// vertex shader calls a fetch shader.
void BuildDrawGuest(const ScratchDir& dir, bool bad_draws = false, bool fetch_draw = false) {
    // Addresses are left 0: the guest adds its own.
    const AmdGpu::Image tsharp = KelTest::Gcn::Rgba8Tsharp(
        nullptr, 64, 64, static_cast<u64>(AmdGpu::TileMode::DisplayLinearAligned));
    const AmdGpu::Buffer vsharp = KelTest::Gcn::PlainVsharp(
        0, 0, 64 * 64 * 4, AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Uint);
    const std::string code{KEL_GCN_DIR};
    std::string source = ShaderArray(code, "vs", "vs_fullscreen", 0x7501) +
                         ShaderArray(code, "ps", "ps_uv", 0x9501) +
                         ShaderArray(code, "reader", "cs_read_target", 0x6c0ff5e8) +
                         DescriptorArray("tsharp", tsharp) + DescriptorArray("vsharp", vsharp);
    if (bad_draws) {
        source += "#define BAD_DRAWS\n" + ShaderArray(code, "bad_vs0", "vs_fetch_pos", 0x7601) +
                  ShaderArray(code, "bad_vs1", "vs_fetch_pos", 0x7602) +
                  ShaderArray(code, "bad_vs2", "vs_fetch_pos", 0x7603) +
                  ShaderArray(code, "fetch", "fetch_pos", 0xFE01) +
                  "static unsigned int table[4] __attribute__((aligned(256)));\n";
    }
    if (fetch_draw) {
        const AmdGpu::Buffer posv = KelTest::Gcn::Float4Vsharp(nullptr, 16, 3);
        source += "#define FETCH_DRAW\n" + ShaderArray(code, "vs_fetch", "vs_fetch_pos", 0x7604) +
                  ShaderArray(code, "fetch", "fetch_pos", 0xFE02) + DescriptorArray("posv", posv) +
                  "static unsigned int vtable[4] __attribute__((aligned(256)));\n"
                  "static const float positions[12] __attribute__((aligned(256))) = {\n"
                  "    -1.0f, -1.0f, 0.0f, 1.0f, 1.0f, -1.0f, 0.0f, 1.0f, -1.0f, 1.0f, 0.0f, 1.0f};\n";
    }
    source = std::string{gnm_test::guest_prelude} + gnm_test::draw_head + source +
             gnm_test::draw_helpers + draw_guest;
    write_good_profile(dir);
    bootimage::GuestOptions options;
    options.version = 2;
    for (const char* name : {"sceGnmAddEqEvent", "sceGnmSubmitCommandBuffers", "sceGnmSubmitDone",
                             "sceGnmSetVsShader", "sceGnmSetPsShader", "sceGnmDrawIndexAuto"}) {
        options.libraries[name] = "libSceGnmDriver";
    }
    bootimage::save(bootimage::build_guest(source, options).image, dir.file("boot.bin"));
}

TEST(GnmDrawProbe, GuestDrawsAndReadsItsTargetBackAfterTheFence) {
    ScratchDir dir;
    BuildDrawGuest(dir);
    const ProbeResult run = run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
    EXPECT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}"), std::string::npos)
        << run.out << run.err;
}

// A guest's draws whose shaders read fetch shaders and vertex-buffer tables through user-data
// pointers at unmapped, non-canonical and too high addresses are refused at translation; the
// process lives on, the good draw after them is drawn and read back right, the guest returns and
// the process ends cleanly: the refusals' many messages must not break the logging that the
// shader cache storage still does while it closes at exit.
TEST(GnmDrawProbe, DrawsThroughUnmappedUserDataPointersAreSkipped) {
    ScratchDir dir;
    BuildDrawGuest(dir, true);
    const ProbeResult run = run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
    EXPECT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}"), std::string::npos)
        << run.out << run.err;
    // The unmapped and the non-canonical fetch shader are one kind of fault, logged once.
    EXPECT_NE(run.err.find("Refusing a fetch shader that cannot be read (shader 0x7601: Fetch "
                           "shader of shader 0x7601 is not in guest memory)"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Descriptor at 0x20000000000 is not in guest memory"),
              std::string::npos)
        << run.err;
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> FolderFiles(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator{folder}) {
        std::ifstream in{entry.path(), std::ios::binary};
        files[entry.path().filename().string()].assign(std::istreambuf_iterator<char>{in}, {});
    }
    return files;
}

// The same guest twice with one user folder: the second run takes the pipelines of both draws (one
// of them through a fetch shader) and of the read-back dispatch from the cache, compiles nothing
// and leaves the cache folder as it was.
TEST(GnmDrawProbe, ASecondRunLoadsItsPipelinesFromTheCache) {
    ScratchDir dir;
    BuildDrawGuest(dir, false, true);
    const ProbeResult first = run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
    ASSERT_EQ(first.exit_code, 22) << first.out << first.err;
    EXPECT_NE(first.err.find("Compiling graphics pipeline"), std::string::npos) << first.err;
    const std::filesystem::path folder = std::filesystem::path{dir.path} / "gpu-14" / "GAME00001";
    const auto stored = FolderFiles(folder);
    ASSERT_FALSE(stored.empty());

    const ProbeResult second = run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
    ASSERT_EQ(second.exit_code, 22) << second.out << second.err;
    EXPECT_NE(second.err.find("Preloaded 3 pipelines"), std::string::npos) << second.err;
    EXPECT_EQ(second.err.find("Compiling"), std::string::npos) << second.err;
    EXPECT_EQ(second.err.find("stale"), std::string::npos) << second.err;
    EXPECT_EQ(FolderFiles(folder), stored) << "the second run rewrote the cache folder";
}

} // namespace
