/*
 * Turns a rendered image into PNG files, from the request to the finished file. Requests are
 * counted in atomics, BuildScreenshotPaths() chooses the file names, and a ScreenshotReadback
 * carries them with the host buffer and the image's size and format. CopyImageToReadback() records
 * the copy into that buffer, and SavePendingScreenshot() may run only after the submission holding
 * the copy has completed. It converts the texels to 8-bit RGBA, encodes the first file and
 * duplicates that for the other paths.
 */
#include "video_core/renderer_vulkan/vk_screenshot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include "common/elf_info.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_present_layout.h"

namespace VideoCore {

// These are counters and not flags, so several requests made before they are read stay distinct.
std::atomic<u32> screenshot_requests{0};
std::atomic<u32> overlay_screenshot_requests{0};

void RequestScreenshot(ScreenshotRequest request) {
    switch (request) {
    case ScreenshotRequest::GameOnly:
        ++screenshot_requests;
        break;
    case ScreenshotRequest::WithOverlays:
        ++overlay_screenshot_requests;
        break;
    default:
        break;
    }
}

} // namespace VideoCore

namespace Vulkan {

namespace {

// Runs through the whole process, so two screenshots taken in the same millisecond still get
// different names.
std::atomic<u64> screenshot_sequence{0};

// Scales 0..1023 to 0..255, rounded to nearest by adding half the divisor, with both sides doubled
// to stay in integers. For 512 this is (261120 + 1023) / 2046 = 128, and 1023 gives 255.
constexpr std::array<u8, 1024> Unorm10ToU8 = [] {
    std::array<u8, 1024> lut{};
    for (u32 i = 0; i < lut.size(); ++i) {
        lut[i] = static_cast<u8>((i * 255 * 2 + 1023) / (1023 * 2));
    }
    return lut;
}();

// Takes linear light in nits and maps 100 nits to full white: x = 1 gives 2 / 2 = 1. At 50 nits
// the result is 1 / 1.5, about 0.67, and brighter input than 100 is clipped. Negative input, which
// the colour matrix can produce, becomes black.
float ToneMapToSdrLinear(float c) {
    const float x = std::max(c, 0.0f) / 100.0f;
    return std::clamp(2.0f * x / (x + 1.0f), 0.0f, 1.0f);
}

// Joins a straight segment near black to a power curve. The clamp keeps rounding in the curve from
// leaving 0..1, which the conversion to a byte depends on.
float LinearToSrgb(float y) {
    const float v = y <= 0.0031308f ? y * 12.92f : 1.055f * std::pow(y, 1.0f / 2.4f) - 0.055f;
    return std::clamp(v, 0.0f, 1.0f);
}

// Three 10-bit channel values (red, green, blue) to bytes.
void Convert10(u32 r, u32 g, u32 b, bool hdr_encoded, u8* out) {
    // Without HDR encoding the values need only a change of depth. Each channel must be at most
    // 1023, since it indexes the table directly.
    if (!hdr_encoded) {
        out[0] = Unorm10ToU8[r];
        out[1] = Unorm10ToU8[g];
        out[2] = Unorm10ToU8[b];
        return;
    }
    const auto& nits = GetPqDecodeNitsLut();
    const float lr = nits[r];
    const float lg = nits[g];
    const float lb = nits[b];
    // Converts BT.2020 primaries to BT.709 and needs linear light, hence the PQ decode first. Each
    // row sums to about 1, so greys stay grey; saturated colours outside BT.709 come out with
    // negative channels.
    const float rgb709[3] = {
        1.6605f * lr - 0.5876f * lg - 0.0728f * lb,
        -0.1246f * lr + 1.1329f * lg - 0.0083f * lb,
        -0.0182f * lr - 0.1006f * lg + 1.1187f * lb,
    };
    for (int i = 0; i < 3; ++i) {
        // Adding 0.5 rounds to nearest. A grey of 50 nits becomes about 0.67 after tone mapping,
        // 0.836 after the sRGB curve and 213 as a byte.
        out[i] = static_cast<u8>(LinearToSrgb(ToneMapToSdrLinear(rgb709[i])) * 255.0f + 0.5f);
    }
}

void ReportSaved(const std::filesystem::path& path) {
    LOG_INFO(Render_Vulkan, "Saved screenshot: {}", path.string());
    std::fprintf(stderr, "GPU: %s\n", ("Saved screenshot:\n" + path.string()).c_str());
}

} // namespace

// The buffer holds four bytes per pixel, the size of a texel in each format the conversion
// accepts. Widening to u64 first keeps the product from overflowing 32 bits. Host-cached memory
// suits the CPU's read of the whole image.
ScreenshotReadback::ScreenshotReadback(const Instance& instance, ScreenshotKind kind_,
                                       std::vector<std::filesystem::path> paths_, u32 width_,
                                       u32 height_, vk::Format format_, bool hdr_encoded_)
    : kind{kind_}, paths{std::move(paths_)},
      buffer{std::make_unique<VideoCore::Buffer>(instance, 0, u64{width_} * height_ * 4,
                                                 VideoCore::MemoryType::HostCached)},
      width{width_}, height{height_}, format{format_}, hdr_encoded{hdr_encoded_} {}

// The destructor and the moves are defined where VideoCore::Buffer is a complete type, which
// destroying the owned buffer requires.
ScreenshotReadback::~ScreenshotReadback() = default;
ScreenshotReadback::ScreenshotReadback(ScreenshotReadback&&) noexcept = default;
ScreenshotReadback& ScreenshotReadback::operator=(ScreenshotReadback&&) noexcept = default;

std::span<const u8> ScreenshotReadback::Texels() const {
    // A moved-from readback has no buffer. The empty span makes the size check in
    // ConvertReadbackToRgba8() fail instead of a null pointer being read.
    if (!buffer) {
        return {};
    }
    return buffer->MappedData();
}

// Works byte by byte, so "AB:1/x" becomes "AB_1_x" and a multi-byte UTF-8 character turns into
// several underscores. Path separators cannot get through, and the result is never empty.
std::string SanitizeFilenameComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        out.push_back(keep ? c : '_');
    }
    return out.empty() ? "UNKNOWN" : out;
}

std::vector<std::filesystem::path> BuildScreenshotPaths(ScreenshotKind kind, u32 count) {
    // Without a registered folder the files go to the working directory.
    const std::filesystem::path folder =
        Common::FS::HasUserPath(Common::FS::PathType::ScreenshotsDir)
            ? Common::FS::GetUserPath(Common::FS::PathType::ScreenshotsDir)
            : std::filesystem::path{};
    std::error_code ec;
    if (!folder.empty()) {
        // The error code overload does not throw, and the code is not examined: if the folder is
        // unusable, opening the file fails later and SavePendingScreenshot() logs it.
        std::filesystem::create_directories(folder, ec);
    }

    const Common::ElfInfo* info = Common::Singleton<Common::ElfInfo>::Instance();
    const std::string serial =
        SanitizeFilenameComponent(info->initialized ? info->game_serial : std::string{});

    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            now.time_since_epoch())
                            .count() %
                        1000;
    std::tm local{};
    // Fills a local structure, unlike localtime(), whose shared result another thread could
    // overwrite.
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
    const std::string full_stamp = fmt::format("{}_{:03}", stamp, millis);

    const char* word = kind == ScreenshotKind::GameOnly ? "game" : "hud";
    // Reserves `count` consecutive numbers in one atomic step. From 5 with a count of 2, the names
    // end in 000005 and 000006 and the next call starts at 7; the time stamp is common to the
    // batch.
    const u64 first = screenshot_sequence.fetch_add(count);
    std::vector<std::filesystem::path> paths;
    paths.reserve(count);
    for (u64 n = first; n < first + count; ++n) {
        paths.push_back(folder / fmt::format("{}_{}_{}_{:06}.png", serial, full_stamp, word, n));
    }
    return paths;
}

void CopyImageToReadback(const vk::CommandBuffer& cmdbuf, vk::Image image, vk::ImageLayout layout,
                         ScreenshotReadback& readback) {
    // `layout` must be the layout the image is in at this point, and colour attachment writes
    // finish before the copy reads. The image is left in eTransferSrcOptimal, so the caller has to
    // transition it from there. Record this outside a rendering scope, where copies are not
    // allowed.
    const vk::ImageMemoryBarrier barrier{vk::AccessFlagBits::eColorAttachmentWrite,
                                         vk::AccessFlagBits::eTransferRead,
                                         layout,
                                         vk::ImageLayout::eTransferSrcOptimal,
                                         VK_QUEUE_FAMILY_IGNORED,
                                         VK_QUEUE_FAMILY_IGNORED,
                                         image,
                                         {vk::ImageAspectFlagBits::eColor, 0, 1, 0,
                                          VK_REMAINING_ARRAY_LAYERS}};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eColorAttachmentOutput,
                           vk::PipelineStageFlagBits::eTransfer, vk::DependencyFlagBits::eByRegion,
                           {}, {}, barrier);
    // The zero row length and image height mean tightly packed rows, which is why the conversion
    // can walk the buffer without a pitch. Mip level 0 of the first layer is copied.
    cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, readback.buffer->Handle(),
                             vk::BufferImageCopy{0, 0, 0,
                                                 {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                 {0, 0, 0},
                                                 {readback.width, readback.height, 1}});
    // The host reads the buffer once the submission has completed.
    const vk::BufferMemoryBarrier to_host{vk::AccessFlagBits::eTransferWrite,
                                          vk::AccessFlagBits::eHostRead,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          readback.buffer->Handle(),
                                          0,
                                          VK_WHOLE_SIZE};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost,
                           {}, {}, to_host, {});
}

// Returns false with a log message when the buffer is too small or the format is not supported,
// and leaves `rgba` untouched in both cases.
bool ConvertReadbackToRgba8(const ScreenshotReadback& readback, std::vector<u8>& rgba) {
    const u64 needed = u64{readback.width} * readback.height * 4;
    const std::span<const u8> texels = readback.Texels();
    if (texels.size() < needed) {
        LOG_ERROR(Render_Vulkan, "Screenshot readback buffer size mismatch (have {}, need {})",
                  texels.size(), needed);
        return false;
    }
    using F = vk::Format;
    const F format = readback.format;
    // The sRGB and UNORM variants share a path because the stored bytes are taken as they are,
    // without decoding.
    const bool rgba8 = format == F::eR8G8B8A8Unorm || format == F::eR8G8B8A8Srgb;
    const bool bgra8 = format == F::eB8G8R8A8Unorm || format == F::eB8G8R8A8Srgb;
    const bool abgr10 = format == F::eA2B10G10R10UnormPack32;
    const bool argb10 = format == F::eA2R10G10B10UnormPack32;
    if (!rgba8 && !bgra8 && !abgr10 && !argb10) {
        LOG_WARNING(Render_Vulkan, "Unsupported screenshot format: {}", vk::to_string(format));
        return false;
    }
    rgba.resize(needed);
    for (u64 i = 0; i < needed; i += 4) {
        const u8* in = texels.data() + i;
        u8* out = rgba.data() + i;
        if (rgba8 || bgra8) {
            out[0] = in[rgba8 ? 0 : 2];
            out[1] = in[1];
            out[2] = in[rgba8 ? 2 : 0];
        } else {
            // Assembled from bytes in little-endian order, whatever the host's own order. The
            // bytes FF 03 00 00 give 0x3FF, so the low field is 1023 and the other two are 0.
            const u32 texel = u32{in[0]} | u32{in[1]} << 8 | u32{in[2]} << 16 | u32{in[3]} << 24;
            const u32 low = texel & 0x3FF;
            const u32 mid = (texel >> 10) & 0x3FF;
            const u32 high = (texel >> 20) & 0x3FF;
            // Green is in the middle field of both layouts. Red is in the low ten bits of
            // A2B10G10R10 and in bits 20 to 29 of A2R10G10B10, so the outer fields swap; the two
            // alpha bits are dropped.
            Convert10(abgr10 ? low : high, mid, abgr10 ? high : low, readback.hdr_encoded, out);
        }
        // The file is made opaque, whatever alpha the image held.
        out[3] = 255;
    }
    return true;
}

bool WritePng(const std::filesystem::path& path, std::span<const u8> rgba, u32 width, u32 height) {
    Common::FS::IOFile file{path, Common::FS::FileAccessMode::Create};
    if (!file.IsOpen()) {
        return false;
    }
    int length = 0;
    unsigned char* png =
        stbi_write_png_to_mem(rgba.data(), static_cast<int>(width * 4), static_cast<int>(width),
                              static_cast<int>(height), 4, &length);
    if (!png) {
        return false;
    }
    // A short write or a failed flush counts as failure, so a full disk is not reported as a saved
    // file.
    const bool written = file.WriteRaw<u8>(png, static_cast<size_t>(length)) ==
                             static_cast<size_t>(length) &&
                         file.Flush();
    // The encoder allocates its output, and it must be released with the matching macro on the
    // success and failure paths of the write alike.
    STBIW_FREE(png);
    file.Close();
    return written;
}

void SavePendingScreenshot(const ScreenshotReadback& readback) {
    if (readback.paths.empty()) {
        return;
    }
    std::vector<u8> rgba;
    // The conversion has already logged the reason, so nothing is added here.
    if (!ConvertReadbackToRgba8(readback, rgba)) {
        return;
    }
    const std::filesystem::path& first = readback.paths.front();
    if (!WritePng(first, rgba, readback.width, readback.height)) {
        LOG_ERROR(Render_Vulkan, "Failed saving screenshot to {}", first.string());
        return;
    }
    ReportSaved(first);
    for (size_t i = 1; i < readback.paths.size(); ++i) {
        const std::filesystem::path& path = readback.paths[i];
        std::error_code ec;
        // Copying the finished file avoids encoding the image again. The copy fails without
        // throwing, for instance when the target exists, and the PNG is then written from the
        // pixels instead. One failed path does not stop the rest.
        const bool copied = std::filesystem::copy_file(first, path, ec);
        if (copied || WritePng(path, rgba, readback.width, readback.height)) {
            ReportSaved(path);
        } else {
            LOG_ERROR(Render_Vulkan, "Failed saving screenshot to {}", path.string());
        }
    }
}

} // namespace Vulkan
