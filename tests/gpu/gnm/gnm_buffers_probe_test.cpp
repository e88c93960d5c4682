// kel-probe running a guest whose draws read many buffers: for 31, 32, 33, 36 and 40 buffers of a
// table it draws the whole target with a pixel shader that counts the buffers holding their own
// value, and a compute shader reads the target back. Where the device allows that many buffers in
// the fragment stage every pixel shows all of them read right; where it does not, the pipeline is
// refused with one line naming the limit, nothing is drawn and the process goes on.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "bootimage.h"
#include "guest.h"
#include "draw_helpers.h"
#include "guest_prelude.h"
#include "src/probe_runner.h"
#include "tools/gcn/sharps.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

constexpr unsigned Counts[] = {31, 32, 33, 36, 40};

constexpr const char buffers_guest[] = R"(
#define CASES 5
static const unsigned int counts[CASES] = {31, 32, 33, 36, 40};
static unsigned int* const shaders[CASES] = {ps31, ps32, ps33, ps36, ps40};
static unsigned int target[CASES][SIZE * SIZE] __attribute__((aligned(4096)));
static unsigned int output[SIZE * SIZE] __attribute__((aligned(4096)));
static volatile unsigned int fence __attribute__((aligned(4096)));
static unsigned int data[40][64] __attribute__((aligned(256)));
static unsigned int tables[CASES][40 * 4] __attribute__((aligned(256)));
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "buffers") == 0);
    CHECK(sceGnmAddEqEvent(eq, 64, 0) == 0);
    for (unsigned int k = 0; k < 40; ++k) data[k][0] = 1000 + k;
    for (unsigned int c = 0; c < CASES; ++c) {
        const unsigned int count = counts[c];
        for (unsigned int k = 0; k < count; ++k) sharp_at(tables[c] + 4 * k, vsharp, data[k], 16);
        n = 0;
        fence = 0;
        target_state(target[c]);
        UCONFIG(0xC242, 4u);
        const unsigned int vs_regs[7] = {(unsigned int)((unsigned long)vs >> 8), 0, 0, 0, 0, 0, 0};
        const unsigned int ps_regs[12] = {(unsigned int)((unsigned long)shaders[c] >> 8), 0, 0,
                                          2u << 1, 0, 9, 2, 2, 1, 0, 0, 0xF};
        CHECK(sceGnmSetVsShader(dcb + n, 29, vs_regs, 0) == 0);
        n += 29;
        CHECK(sceGnmSetPsShader(dcb + n, 40, ps_regs) == 0);
        n += 40;
        const unsigned long t = (unsigned long)tables[c];
        SH(0x2C0C, (unsigned int)t, (unsigned int)(t >> 32));
        PACKET(0x2D, 3u, 2u);
        read_back(target[c], output, &fence);
        submit_and_wait(eq, dcb, n);
        CHECK(fence == 0xC0FFEE);
        /* Every buffer read right, or, where the device refuses that many, nothing drawn. */
        const unsigned int want = count <= BUFFER_LIMIT ? count | count << 8 | 0xFF000000u : 0;
        for (unsigned int i = 0; i < SIZE * SIZE; ++i) CHECK(output[i] == want);
    }
    CHECK(sceGnmSubmitDone() == 0);
    return 0;
}
)";

TEST(GnmBuffersProbe, DrawsOverManyBuffersAreRightOrRefusedByTheDeviceLimit) {
    // The most storage buffers the device allows the fragment stage, whose colour target counts
    // among its resources.
    const Vulkan::Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
    const unsigned per_stage = limits.maxPerStageDescriptorStorageBuffers;
    const unsigned limit = std::min({per_stage, limits.maxDescriptorSetStorageBuffers,
                                     limits.maxPerStageResources - 1});

    ScratchDir dir;
    const std::string code{KEL_GCN_DIR};
    const AmdGpu::Image tsharp = KelTest::Gcn::Rgba8Tsharp(
        nullptr, 64, 64, static_cast<u64>(AmdGpu::TileMode::DisplayLinearAligned));
    const AmdGpu::Buffer vsharp = KelTest::Gcn::PlainVsharp(
        0, 0, 0, AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Uint);
    std::string source =
        std::string{gnm_test::guest_prelude} + "#define BUFFER_LIMIT " + std::to_string(limit) +
        "u\n" + gnm_test::draw_head +
        gnm_test::ShaderArray(code, "vs", "vs_fullscreen", 0x7801) +
        gnm_test::ShaderArray(code, "reader", "cs_read_target", 0x6c0ff5e8) +
        gnm_test::DescriptorArray("tsharp", tsharp) + gnm_test::DescriptorArray("vsharp", vsharp);
    for (const unsigned count : Counts) {
        const std::string name = "ps" + std::to_string(count);
        source += gnm_test::ShaderArray(code, name.c_str(),
                                        ("ps_buffers" + std::to_string(count)).c_str(),
                                        0x9800 + count);
    }
    source += std::string{gnm_test::draw_helpers} + buffers_guest;
    const ProbeResult run = gnm_test::RunDrawGuest(
        dir, source,
        {"sceGnmAddEqEvent", "sceGnmSubmitCommandBuffers", "sceGnmSubmitDone", "sceGnmSetVsShader",
         "sceGnmSetPsShader"});
    for (const unsigned count : Counts) {
        SCOPED_TRACE(count);
        const std::string line = std::to_string(count) +
                                 " storage buffers in the fragment stage pass the device's "
                                 "maxPerStageDescriptorStorageBuffers of " +
                                 std::to_string(per_stage);
        EXPECT_EQ(run.err.find(line) != std::string::npos, count > per_stage) << run.err;
    }
}

} // namespace
