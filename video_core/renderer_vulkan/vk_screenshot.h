#pragma once

// Screenshots of presented pictures: a GPU copy into a host-visible buffer recorded with the
// frame, and a deferred save that converts the texels to 8-bit RGBA and writes PNG files.

#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
class Buffer;

enum class ScreenshotRequest : u32 { None = 0, GameOnly = 1, WithOverlays = 2 };

// Pending requests, taken by the capture hooks with one exchange each.
extern std::atomic<u32> screenshot_requests;
extern std::atomic<u32> overlay_screenshot_requests;

void RequestScreenshot(ScreenshotRequest request);
} // namespace VideoCore

namespace Vulkan {

class Instance;

enum class ScreenshotKind : u8 { GameOnly = 0, WithOverlays = 1 };

// One pending screenshot: where it goes and the buffer the GPU copies the texels into.
struct ScreenshotReadback {
    ScreenshotReadback(const Instance& instance, ScreenshotKind kind,
                       std::vector<std::filesystem::path> paths, u32 width, u32 height,
                       vk::Format format, bool hdr_encoded);
    ~ScreenshotReadback();
    ScreenshotReadback(ScreenshotReadback&&) noexcept;
    ScreenshotReadback& operator=(ScreenshotReadback&&) noexcept;

    // The buffer's mapped bytes; empty when it is not mapped.
    std::span<const u8> Texels() const;

    ScreenshotKind kind;
    std::vector<std::filesystem::path> paths;
    std::unique_ptr<VideoCore::Buffer> buffer;
    u32 width;
    u32 height;
    vk::Format format;
    bool hdr_encoded;
};

std::string SanitizeFilenameComponent(std::string_view text);
std::vector<std::filesystem::path> BuildScreenshotPaths(ScreenshotKind kind, u32 count);

// Records the copy of `image` (in `layout`, colour-attachment) into the readback's buffer; the
// image is left in TRANSFER_SRC_OPTIMAL.
void CopyImageToReadback(const vk::CommandBuffer& cmdbuf, vk::Image image, vk::ImageLayout layout,
                         ScreenshotReadback& readback);

bool ConvertReadbackToRgba8(const ScreenshotReadback& readback, std::vector<u8>& rgba);
bool WritePng(const std::filesystem::path& path, std::span<const u8> rgba, u32 width, u32 height);
void SavePendingScreenshot(const ScreenshotReadback& readback);

} // namespace Vulkan
