#include "video_core/renderer_vulkan/vk_presenter.h"

#include "gpu/game_window.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

struct Presenter::Renderer {
    std::unique_ptr<Instance> instance;
    std::unique_ptr<Scheduler> draw_scheduler;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<Rasterizer> rasterizer;
};

Presenter::Presenter(Frontend::WindowSDL* window, AmdGpu::Liverpool* liverpool)
    : renderer{std::make_unique<Renderer>()} {
    const Frontend::WindowSystemInfo info =
        window != nullptr ? window->GetWindowInfo() : Frontend::WindowSystemInfo{};
    renderer->instance = std::make_unique<Instance>(info);
    renderer->draw_scheduler = std::make_unique<Scheduler>(*renderer->instance, vk::Queue{},
                                                           "graphics");
    renderer->runtime = std::make_unique<Runtime>(*renderer->instance, *renderer->draw_scheduler);
    renderer->rasterizer = std::make_unique<Rasterizer>(
        *renderer->instance, *renderer->draw_scheduler, *renderer->runtime, liverpool);
}

void Presenter::RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup& group,
                                      u64 address) {
    renderer->rasterizer->RegisterVideoOutSurface(group, address);
}

Presenter::~Presenter() {
    renderer->draw_scheduler->Finish();
    renderer->rasterizer.reset();
}

} // namespace Vulkan
