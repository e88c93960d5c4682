// The least presenter without a device, for tests that bring a recording rasterizer of their own.
#include "video_core/renderer_vulkan/vk_presenter.h"

namespace Vulkan {

struct Presenter::Renderer {};

Presenter::Presenter(Frontend::WindowSDL*, AmdGpu::Liverpool*) {}
Presenter::~Presenter() = default;
// No texture cache here: the recording rasterizers see no images.
void Presenter::RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup&, u64) {}

} // namespace Vulkan
