#pragma once

// Pictures the overlay shows that arrive as PNG data at run time. Decoding and the upload's
// recording run on one worker thread; uploads are submitted, and released pictures destroyed, by
// the graphics scheduler one at a time just before its queue submissions. A released picture's
// GPU objects are destroyed only after the frame that may have drawn it has been submitted for
// presentation.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <vector>

#include <imgui.h>

#include "common/types.h"
#include "imgui/renderer/imgui_impl_vulkan.h"

namespace ImGui::Core::TextureManager {

// The shared state of one picture.
struct Inner {
    // Handles plus one per queued job.
    std::atomic<int> count{};
    // Null until the upload has completed. Stored with release order, so a reader that sees it
    // also sees the size and the uploaded image.
    std::atomic<ImTextureID> texture_id{};
    std::atomic<u32> width{};
    std::atomic<u32> height{};
    Vulkan::UploadTextureData upload_data{};
};

// Queue a decode job for `core`, taking a reference for the job.
void DecodePngTexture(std::vector<u8> data, Inner* core);
void DecodePngFile(std::filesystem::path path, Inner* core);

// Drops one reference; the last one frees `core` and queues its GPU objects for destruction.
void Release(Inner* core);

// Called by the overlay's start-up and shutdown. Stopping waits for the job in hand; jobs still
// queued stay queued. As nothing submits for the overlay after it, stopping also runs what the
// upload list holds at once: pending uploads, and destructions without their wait.
void StartWorker();
void StopWorker();

// Called on the submitting thread, under the scheduler's submit lock, just before each
// submission to the graphics queue: handles at most one entry of the upload list.
void Submit();

// Called by the present thread after each frame that draws the overlay has been submitted.
void OnFramePresented();

// Entries waiting in the upload list, for inspection.
std::size_t QueuedEntries();

} // namespace ImGui::Core::TextureManager

namespace ImGui {

// A reference-counted handle on a picture; draw it once it is ready (`operator bool`).
class RefCountedTexture {
public:
    struct Image {
        ImTextureID im_id{};
        u32 width{};
        u32 height{};
    };

    // Both return at once, with a handle whose texture is not ready yet.
    static RefCountedTexture DecodePngTexture(std::vector<u8> data);
    static RefCountedTexture DecodePngFile(std::filesystem::path path);

    RefCountedTexture() = default;
    explicit RefCountedTexture(Core::TextureManager::Inner* inner);
    RefCountedTexture(const RefCountedTexture& other);
    RefCountedTexture(RefCountedTexture&& other) noexcept;
    RefCountedTexture& operator=(const RefCountedTexture& other);
    RefCountedTexture& operator=(RefCountedTexture&& other) noexcept;
    virtual ~RefCountedTexture();

    Image GetTexture() const;
    explicit operator bool() const;

private:
    Core::TextureManager::Inner* inner{};
};

} // namespace ImGui
