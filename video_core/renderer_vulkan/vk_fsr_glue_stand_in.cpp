// Stand-in for the FSR 3 glue: the upscale context is created through the portable layer as the
// glue does, but the glue's own output images, dispatch and frame-generation recording do not
// exist yet, so a context that could be made is given up again and the game's resolve stays.
#include <cstdio>

#include <dlfcn.h>

#include "fsr-vulkan/include/ffx_vk_portable.h"
#include "video_core/renderer_vulkan/vk_fsr_glue.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace kel::fsr {

namespace {

struct State {
    FfxVkPortableUpscaleContext* context;
    bool failed;
};
State g{};

using OutputSizeFn = int (*)(u32*, u32*);

// The runtime program may ask for a larger output than the game renders; anything else (no such
// function, no answer, a smaller size) means the render size.
FfxVkPortableExtent2D OutputSize(u32 width, u32 height) {
    const auto query = reinterpret_cast<OutputSizeFn>(dlsym(RTLD_DEFAULT, "kel_output_size"));
    u32 out_width = 0, out_height = 0;
    if (query != nullptr && query(&out_width, &out_height) != 0 && out_width >= width &&
        out_height >= height) {
        return {out_width, out_height};
    }
    return {width, height};
}

} // namespace

bool Prepare(const Vulkan::Instance& instance, u32 width, u32 height, Frame&) {
    if (g.failed) {
        return false;
    }
    FfxVkPortableDeviceInfo device{};
    device.structSize = sizeof(device);
    device.instance = instance.GetInstance();
    device.physicalDevice = instance.GetPhysicalDevice();
    device.device = instance.GetDevice();
    device.getDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
    device.queue = instance.GetGraphicsQueue();
    device.queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex();
    device.shaderFloat16Enabled = 1;
    device.synchronization2Enabled = 1;
    device.shaderStorageImageWriteWithoutFormatEnabled = 1;
    FfxVkPortableUpscaleCreateInfo create{};
    create.structSize = sizeof(create);
    create.flags = FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED | FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE;
    create.maxRenderSize = {width, height};
    create.maxOutputSize = OutputSize(width, height);
    const FfxVkPortableResult result =
        ffxVkPortableUpscaleContextCreate(&device, &create, &g.context);
    g.failed = true;
    if (result != FFX_VK_PORTABLE_OK) {
        std::fprintf(stderr, "FSR: context create failed (%d), the game's own resolve stays\n",
                     static_cast<int>(result));
        return false;
    }
    ffxVkPortableUpscaleContextDestroy(g.context);
    g.context = nullptr;
    std::fprintf(stderr, "FSR: output allocation failed, the game's own resolve stays\n");
    return false;
}

bool Check(const Frame&) {
    return false;
}
void Record(vk::CommandBuffer, const Frame&) {}
bool Upscaling() {
    return false;
}
void RecordCopyOut(vk::CommandBuffer, const Frame&, vk::Image, u32, u32, bool) {}
bool FgPrepare(const Vulkan::Instance&, const Frame&, FgPrepared&) {
    return false;
}
void FgRecordPrepare(vk::CommandBuffer, const Frame&, const FgPrepared&) {}

} // namespace kel::fsr
