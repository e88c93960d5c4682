// A presenter without a device, for tests that bring a recording rasterizer of their own: frames
// carry no image, and presenting one only counts it.
#include <deque>
#include <mutex>

#include "video_core/renderer_vulkan/vk_presentation.h"
#include "video_core/renderer_vulkan/vk_presenter.h"

namespace Vulkan {

struct Presenter::Renderer {
    // Far more frames are kept than can be queued or pending, so pointers handed out stay valid
    // until they are presented.
    static constexpr std::size_t FramesKept = 1024;

    Frame* NewFrame() {
        std::scoped_lock lock{mutex};
        frames.emplace_back();
        if (frames.size() > FramesKept) {
            if (&frames.front() == last) {
                last = nullptr;
            }
            frames.pop_front();
        }
        return &frames.back();
    }

    std::mutex mutex;
    std::deque<Frame> frames;
    Frame* last{};
};

// No device: the recording rasterizers draw nothing.
std::shared_ptr<const Instance> Presenter::CreateDevice(Frontend::WindowSDL*) {
    return nullptr;
}
Presenter::Presenter(Frontend::WindowSDL*, AmdGpu::Liverpool*, std::shared_ptr<const Instance>)
    : renderer{std::make_unique<Renderer>()} {}
Presenter::~Presenter() = default;
// No texture cache here: the recording rasterizers see no images.
void Presenter::RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup&, u64) {}
void Presenter::FinishPresentation() {}
Rasterizer* Presenter::GetRasterizer() {
    return nullptr;
}
bool Presenter::IsHDRSupported() const {
    return false;
}
void Presenter::SetHDR(bool enable) {
    pp_settings.hdr = enable ? 1 : 0;
}
Frame* Presenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup&, u64) {
    return renderer->NewFrame();
}
Frame* Presenter::PrepareBlankFrame(bool) {
    return renderer->NewFrame();
}
Frame* Presenter::PrepareLastFrame() {
    std::scoped_lock lock{renderer->mutex};
    return renderer->last;
}
void Presenter::Present(Frame* frame, bool is_reusing_frame, bool is_game_frame) {
    {
        std::scoped_lock lock{renderer->mutex};
        renderer->last = frame;
    }
    CountPresent(is_reusing_frame, is_game_frame);
}

} // namespace Vulkan
