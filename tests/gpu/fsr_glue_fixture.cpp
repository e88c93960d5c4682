/*
 * Supplies the tests' control over the glue's surroundings, and the Vulkan plumbing to feed it
 * images and read back pixels. The output size, the clock and the creation budget are globals that
 * the functions the glue calls read, so a test changes them between frames to steer it. SetUp puts
 * those globals and the glue's own state back to a known start, and TearDown frees what the test
 * made. GPU work is recorded between Begin and End, and End waits for the queue, so results are
 * ready as soon as a helper returns.
 */
#include "tests/gpu/fsr_glue_fixture.h"

#include <cstring>

#include "video_core/renderer_vulkan/vk_instance.h"

// C linkage and default visibility keep the symbol findable under its plain name. Width and height
// are written even when the result is 0, which lets a test pair a refusal with a plausible size,
// such as {0, 64, 32}.
extern "C" __attribute__((visibility("default"))) int kel_output_size(unsigned* width,
                                                                       unsigned* height) {
    *width = kel::fsr::test::g_output_size.width;
    *height = kel::fsr::test::g_output_size.height;
    return kel::fsr::test::g_output_size.result;
}

namespace kel::fsr::test {

OutputSizeAnswer g_output_size;
double FsrGlueTest::now_ms = 0;

namespace {
int g_owned_budget = -1;

// Images and views draw on the same count. With a budget of 4 and no upscaling, the output image
// and the three frame-generation images use it up, so the frame-generation view is the first
// creation refused. At 0 it keeps refusing until SetOwnedBudget is called again.
bool TakeOwnedBudget() {
    if (g_owned_budget < 0) {
        return true;
    }
    if (g_owned_budget == 0) {
        return false;
    }
    --g_owned_budget;
    return true;
}

// The counters outlive a single test, while the tests compare them with absolute values, so each
// test has to start from zero.
void ResetStats() {
    Stats& s = GetStats();
    for (auto* c : {&s.fsr_resolves, &s.game_resolves, &s.fg_generated, &s.fg_skipped, &s.presents,
                    &s.double_renders, &s.hitches, &s.flips}) {
        *c = 0;
    }
    s.last_hitch_ms = 0;
}
} // namespace

void SetOwnedBudget(int images) {
    g_owned_budget = images;
}

void FsrGlueTest::SetUp() {
    VulkanTest::SetUp();
    // The glue's state is global to the process, so anything an earlier test left is dropped
    // before the settings below are written.
    Release();
    ResetStats();
    g_output_size = {};
    // Far from the clock's epoch, so that the first interval is measured as a long gap.
    now_ms = 1.0e6;
    SetOwnedBudget(-1);
    g_enabled = true;
    g_fg_enabled = true;
    g_sharpness = 0;
    // A pending restart would discard history or skip a flip in the first frames, so both flags
    // are cleared after the switches are set.
    g_restart = false;
    g_fg_restart = false;
    pool = device()
               .createCommandPool({vk::CommandPoolCreateFlagBits::eTransient,
                                   instance().GetGraphicsQueueFamilyIndex()})
               .value;
}

// The order matters: the device goes idle before anything is destroyed, and the base class, which
// provides the device, is torn down last.
void FsrGlueTest::TearDown() {
    (void)device().waitIdle();
    Release();
    SetOwnedBudget(-1);
    for (TestImage& image : images) {
        Vulkan::DestroyImage(instance().GetAllocator(), static_cast<VkImage>(image.image),
                             image.allocation);
    }
    images.clear();
    device().destroyCommandPool(pool);
    VulkanTest::TearDown();
}

// The fixture keeps the handle and destroys it in TearDown; the returned copy is only borrowed and
// must not be used after that. The image has no defined contents or layout until Fill or another
// barrier gives it one.
TestImage FsrGlueTest::MakeImage(vk::Format format, u32 width, u32 height,
                                 vk::ImageUsageFlags usage) {
    using U = vk::ImageUsageFlagBits;
    // Fill needs the transfer-destination usage and Read the transfer-source usage, whatever the
    // caller asks for.
    TestImage image{{}, nullptr, format, usage | U::eTransferSrc | U::eTransferDst | U::eSampled,
                    width, height};
    const vk::ImageCreateInfo info{{},
                                   vk::ImageType::e2D,
                                   format,
                                   {width, height, 1},
                                   1,
                                   1,
                                   vk::SampleCountFlagBits::e1,
                                   vk::ImageTiling::eOptimal,
                                   image.usage};
    VkImage raw = VK_NULL_HANDLE;
    EXPECT_EQ(Vulkan::CreateImage(instance().GetAllocator(), static_cast<const VkImageCreateInfo&>(info), {}, &raw, &image.allocation,
                                  nullptr),
              VK_SUCCESS);
    image.image = raw;
    images.push_back(image);
    return image;
}

vk::CommandBuffer FsrGlueTest::Begin() {
    const vk::CommandBuffer cmd =
        device().allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];
    (void)cmd.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
    return cmd;
}

void FsrGlueTest::End(vk::CommandBuffer cmd) {
    (void)cmd.end();
    const vk::SubmitInfo submit{{}, {}, cmd};
    EXPECT_EQ(instance().GetGraphicsQueue().submit(submit), vk::Result::eSuccess);
    // A command buffer may not be freed while it is pending, and Read maps its result right after
    // this returns.
    EXPECT_EQ(instance().GetGraphicsQueue().waitIdle(), vk::Result::eSuccess);
    device().freeCommandBuffers(pool, cmd);
}

void FsrGlueTest::Fill(const TestImage& image, u32 rgba, vk::ImageLayout layout) {
    Submit([&](vk::CommandBuffer cmd) {
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        const auto barrier = [&](vk::ImageLayout from, vk::ImageLayout to) {
            const vk::ImageMemoryBarrier b{vk::AccessFlagBits::eMemoryWrite,
                                           vk::AccessFlagBits::eMemoryRead |
                                               vk::AccessFlagBits::eMemoryWrite,
                                           from, to, VK_QUEUE_FAMILY_IGNORED,
                                           VK_QUEUE_FAMILY_IGNORED, image.image, range};
            cmd.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                                vk::PipelineStageFlagBits::eAllCommands, {}, {}, {}, b);
        };
        // Coming from the undefined layout discards the old contents, so Fill works whatever
        // layout the image was in.
        barrier(vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        vk::ClearColorValue value;
        for (int i = 0; i < 4; ++i) {
            // The lowest byte is red: 0xff2040c0 gives red 0xc0 / 255, about 0.753. For an sRGB
            // format the clear value counts as linear and is encoded on write, so the bytes read
            // back differ from `rgba`.
            value.float32[i] = float((rgba >> (8 * i)) & 0xff) / 255.0f;
        }
        cmd.clearColorImage(image.image, vk::ImageLayout::eTransferDstOptimal, value, range);
        barrier(vk::ImageLayout::eTransferDstOptimal, layout);
    });
}

std::vector<u32> FsrGlueTest::Read(vk::Image image, u32 width, u32 height,
                                   vk::ImageLayout layout) {
    const vk::BufferCreateInfo info{{}, vk::DeviceSize(width) * height * 4,
                                    vk::BufferUsageFlagBits::eTransferDst};
    VkBuffer buffer = VK_NULL_HANDLE;
    Vulkan::Allocation* allocation = nullptr;
    Vulkan::AllocationInfo allocation_info{};
    EXPECT_EQ(Vulkan::CreateBuffer(instance().GetAllocator(), static_cast<const VkBufferCreateInfo&>(info),
                                   {Vulkan::MemoryUsage::Download, true}, &buffer, &allocation,
                                   &allocation_info),
              VK_SUCCESS);
    Submit([&](vk::CommandBuffer cmd) {
        const auto barrier = [&](vk::ImageLayout from, vk::ImageLayout to) {
            const vk::ImageMemoryBarrier b{vk::AccessFlagBits::eMemoryWrite,
                                           vk::AccessFlagBits::eMemoryRead,
                                           from,
                                           to,
                                           VK_QUEUE_FAMILY_IGNORED,
                                           VK_QUEUE_FAMILY_IGNORED,
                                           image,
                                           {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
            cmd.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                                vk::PipelineStageFlagBits::eAllCommands, {}, {}, {}, b);
        };
        // `layout` must be the image's real current layout, or the contents may be lost in this
        // transition.
        barrier(layout, vk::ImageLayout::eTransferSrcOptimal);
        // Zero row length and image height mean tightly packed rows, so pixel (x, y) lands at
        // index y * width + x.
        const vk::BufferImageCopy region{
            0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0}, {width, height, 1}};
        cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
        barrier(vk::ImageLayout::eTransferSrcOptimal, layout);
    });
    // Memory that is not host-coherent could otherwise show the CPU stale bytes.
    Vulkan::InvalidateAllocation(instance().GetAllocator(), allocation, 0, VK_WHOLE_SIZE);
    std::vector<u32> pixels(size_t(width) * height);
    std::memcpy(pixels.data(), allocation_info.mapped_data, pixels.size() * 4);
    Vulkan::DestroyBuffer(instance().GetAllocator(), buffer, allocation);
    return pixels;
}

FsrGlueTest::Scene FsrGlueTest::MakeScene(u32 rgba, u32 width, u32 height) {
    Scene scene;
    scene.color = MakeImage(vk::Format::eR8G8B8A8Unorm, width, height);
    scene.depth = MakeImage(vk::Format::eR32Sfloat, width, height);
    scene.motion = MakeImage(vk::Format::eR16G16Sfloat, width, height);
    Fill(scene.color, rgba);
    Fill(scene.depth, 0);
    Fill(scene.motion, 0);
    return scene;
}

// The frame is cleared first, so nothing from an earlier dispatch survives a refusal. Prepare has
// to succeed before the inputs are attached, and Check sees them before anything is recorded.
bool FsrGlueTest::Dispatch(const Scene& scene, Frame& frame, s32 phase) {
    frame = Frame{};
    frame.phase = phase;
    if (!Prepare(instance(), scene.color.width, scene.color.height, frame)) {
        return false;
    }
    frame.color = scene.color.AsFsr();
    frame.depth = scene.depth.AsFsr();
    frame.motion = scene.motion.AsFsr();
    if (!Check(frame)) {
        return false;
    }
    Submit([&](vk::CommandBuffer cmd) { Record(cmd, frame); });
    return true;
}

void FsrGlueTest::CopyOut(const Frame& frame, const TestImage& target, bool swap_rb) {
    // The filler marks pixels the copy doesn't reach: a 16x8 output copied to a 32x16 target
    // leaves 0x11111111 from column 16 on.
    Fill(target, 0x11111111u, vk::ImageLayout::eTransferDstOptimal);
    Submit([&](vk::CommandBuffer cmd) {
        RecordCopyOut(cmd, frame, target.image, target.width, target.height, swap_rb);
    });
}

int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    // Advancing by one character also counts overlapping matches.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace kel::fsr::test

// The glue's clock and device object creation as this program defines them in place of the
// library's: the clock reads the fixture's milliseconds, and creation fails once the owned budget
// is spent.
namespace kel::fsr {

Clock::time_point Now() {
    return Clock::time_point{} +
           std::chrono::duration_cast<Clock::duration>(
               std::chrono::duration<double, std::milli>(test::FsrGlueTest::now_ms));
}

// The budget is asked first, so a refused call never reaches the allocator. On failure both
// outputs are null, which the tests rely on when they check that nothing is left owned.
bool AllocateImage(const Vulkan::Instance& instance, const vk::ImageCreateInfo& info,
                   vk::Image& image, Vulkan::Allocation*& allocation) {
    image = vk::Image{};
    allocation = nullptr;
    VkImage raw = VK_NULL_HANDLE;
    if (!test::TakeOwnedBudget() ||
        Vulkan::CreateImage(instance.GetAllocator(), static_cast<const VkImageCreateInfo&>(info),
                            {Vulkan::MemoryUsage::DeviceLocal}, &raw, &allocation,
                            nullptr) != VK_SUCCESS) {
        allocation = nullptr;
        return false;
    }
    image = vk::Image{raw};
    return true;
}

bool CreateView(const Vulkan::Instance& instance, const vk::ImageViewCreateInfo& info,
                vk::ImageView& view) {
    view = vk::ImageView{};
    return test::TakeOwnedBudget() &&
           instance.GetDevice().createImageView(&info, nullptr, &view) == vk::Result::eSuccess;
}

} // namespace kel::fsr
