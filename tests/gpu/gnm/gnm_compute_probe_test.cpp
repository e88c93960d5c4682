// kel-probe running a guest that dispatches an llc-built compute shader through PM4 with
// sceGnmSubmitCommandBuffers, waits for the end-of-pipe fence and then reads every word the
// shader wrote: the read faults and brings the GPU's bytes into guest memory. The same run
// names the kind of guest arenas the buffer cache chose for the device. A kernel of more than
// 64 KiB of code, stored as games store their programs, runs the same way.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootimage.h"
#include "guest.h"
#include "guest_prelude.h"
#include "src/probe_runner.h"
#include "tools/gcn/gcn_code.h"
#include "tools/gcn/guest_arrays.h"
#include "tools/gcn/sharps.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

using KelTest::Gcn::SharpTail;
using KelTest::Gcn::WordList;

// The shader code followed by the trailer the pipeline cache identifies it by.
std::vector<u32> ShaderImage() {
    return KelTest::Gcn::WithTrailer(
        KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/cs_groups.bin"), 0x6c0ff5e7);
}

// The long kernel as games store their programs: its first instruction's literal names the
// place of the trailer, which lies past the first 64 KiB.
std::vector<u32> LongShaderImage() {
    constexpr u32 Compute = 4;
    return KelTest::Gcn::WithCodeStart(
        KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/cs_long.bin"), 0x6c0ff5e8, Compute);
}

constexpr const char compute_guest[] = R"(
#define GROUPS 4
#define ELEMENTS (GROUPS * 64)
#define BASE 1000u
/* Each buffer on pages of its own, as the game's allocations are. */
static unsigned int input[ELEMENTS] __attribute__((aligned(4096)));
static unsigned int output[ELEMENTS + 64] __attribute__((aligned(4096)));
static volatile unsigned int fence __attribute__((aligned(4096)));
static unsigned int dcb[128] __attribute__((aligned(4096)));
static unsigned int n;
static void set_sh(unsigned int reg, const unsigned int* values, unsigned int count) {
    dcb[n++] = 0xC0007600u | (count << 16);
    dcb[n++] = reg;
    for (unsigned int i = 0; i < count; ++i) dcb[n++] = values[i];
}
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    for (unsigned int i = 0; i < ELEMENTS; ++i) input[i] = 3 * i + 1;
    for (unsigned int i = 0; i < ELEMENTS + 64; ++i) output[i] = 0xEEEEEEEEu;
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "compute") == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, 0) == 0);
    const unsigned long pgm = (unsigned long)shader >> 8;
    const unsigned long in = (unsigned long)input, out = (unsigned long)output;
    const unsigned int threads[3] = {64, 1, 1};
    const unsigned int program[2] = {(unsigned int)pgm, (unsigned int)(pgm >> 32)};
    const unsigned int rsrc[2] = {0x2f0040u, (9u << 1) | (1u << 7)};
    const unsigned int user[9] = {(unsigned int)in, SHARP1 | (unsigned int)(in >> 32), SHARP2,
                                  SHARP3, (unsigned int)out, SHARP1 | (unsigned int)(out >> 32),
                                  SHARP2, SHARP3, BASE};
    set_sh(0x207, threads, 3);
    set_sh(0x20C, program, 2);
    set_sh(0x212, rsrc, 2);
    set_sh(0x240, user, 9);
    /* Then 0xC0FFEE to the fence at the end of the pipe, with the interrupt. */
    n = dispatch_then_fence(dcb, n, GROUPS, &fence);
    submit_and_wait(eq, dcb, n);
    CHECK(fence == 0xC0FFEE);
    for (unsigned int i = 0; i < ELEMENTS; ++i) CHECK(output[i] == EXPECTED(3 * i + 1) + BASE);
    for (unsigned int i = ELEMENTS; i < ELEMENTS + 64; ++i) CHECK(output[i] == 0xEEEEEEEEu);
    CHECK(sceGnmSubmitDone() == 0);
    return 0;
}
)";

// Runs the guest with `shader` and `expected`, the C definition of EXPECTED(v): what the shader
// makes of input element v before it adds the base.
ProbeResult RunComputeGuest(const std::vector<u32>& shader, const std::string& expected) {
    const std::vector<u32> tail = SharpTail(256 * 4);
    std::string source = "static unsigned int shader[] __attribute__((aligned(256))) = {" +
                         WordList(shader) + "};\n";
    source += "#define SHARP1 " + std::to_string(tail[0]) + "u\n#define SHARP2 " +
              std::to_string(tail[1]) + "u\n#define SHARP3 " + std::to_string(tail[2]) + "u\n";
    source = gnm_test::guest_prelude + source + expected + compute_guest;
    ScratchDir dir;
    write_good_profile(dir);
    bootimage::GuestOptions options;
    options.version = 2;
    for (const char* name : {"sceGnmAddEqEvent", "sceGnmSubmitCommandBuffers", "sceGnmSubmitDone"}) {
        options.libraries[name] = "libSceGnmDriver";
    }
    bootimage::save(bootimage::build_guest(source, options).image, dir.file("boot.bin"));
    return run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
}

ProbeResult RunComputeGuest() {
    return RunComputeGuest(ShaderImage(), "#define EXPECTED(v) (2 * (v))\n");
}

TEST(GnmComputeProbe, GuestReadsWhatItsComputeShaderWroteAfterTheFence) {
    const ProbeResult run = RunComputeGuest();
    EXPECT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}"), std::string::npos)
        << run.out << run.err;
}

// The kernel's code runs to about 81 KiB; its trailer, where the first instruction's literal
// says, lies past the 64 KiB that a search from the start would read.
TEST(GnmComputeProbe, KernelOfMoreThan64KiBRunsAndEveryWordItWroteIsRight) {
    const std::vector<u32> shader = LongShaderImage();
    ASSERT_EQ(shader[0], 0xBEEB03FFu);
    const u64 trailer_at = 2 + 2 * u64{shader[1]};
    ASSERT_GT(trailer_at, u64{AmdGpu::BinaryInfoSearchDwords});
    ASSERT_EQ(trailer_at + sizeof(AmdGpu::BinaryInfo) / 4, shader.size());
    std::ifstream file(std::string{KEL_GCN_DIR} + "/cs_long_steps.c");
    const std::string steps{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(steps.empty());
    const ProbeResult run =
        RunComputeGuest(shader, steps + "#define EXPECTED(v) long_kernel_steps(v)\n");
    EXPECT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}"), std::string::npos)
        << run.out << run.err;
}

// The arena kind the device's features call for: sparse buffers with residency first, then
// host memory imported into the device, then plain device memory.
std::string ExpectedArenaKind() {
    const Vulkan::Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    const vk::PhysicalDevice device = instance.GetPhysicalDevice();
    const vk::PhysicalDeviceFeatures features = device.getFeatures();
    if (features.sparseBinding && features.sparseResidencyBuffer) {
        return "sparse";
    }
    const std::vector<std::string>& extensions = instance.GetAvailableExtensions();
    const bool host_import = std::find(extensions.begin(), extensions.end(),
                                       VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME) !=
                             extensions.end();
    return host_import ? "host-import" : "device-memory";
}

TEST(GnmComputeProbe, GuestArenasAreOfTheKindTheDeviceOffers) {
    const std::string expected = ExpectedArenaKind();
    RecordProperty("arena_kind", expected);
    const ProbeResult run = RunComputeGuest();
    ASSERT_EQ(run.exit_code, 22) << run.out << run.err;
    const std::string::size_type line = run.err.find("Guest arenas: ");
    ASSERT_NE(line, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Guest arenas: ", line + 1), std::string::npos)
        << "one buffer cache, one choice: " << run.err;
    const std::string named = run.err.substr(line + 14, run.err.find(',', line) - line - 14);
    EXPECT_EQ(named, expected) << run.err.substr(line, run.err.find('\n', line) - line);
    // Only sparse arenas bind memory block by block and report where it comes from.
    EXPECT_EQ(run.err.find("ARENA_SPILL type=") != std::string::npos, expected == "sparse")
        << run.err;
}

} // namespace
