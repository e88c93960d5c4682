#pragma once

// Pictures the overlay receives as PNG data while it runs (the save-data dialog's icons). A worker
// thread decodes them and records their uploads; the graphics scheduler submits one upload or one
// late destruction per queue submission, so neither the present thread waits on decoding nor a
// picture's GPU objects go while a frame drawing it may still be in flight.

#include <atomic>
#include <filesystem>
#include <vector>

#include <imgui.h>

#include "common/types.h"
#include "imgui/renderer/imgui_impl_vulkan.h"

namespace ImGui {

namespace Core::TextureManager {

// The shared state of one picture.
struct Inner {
    // Handles plus one per queued job or upload.
    std::atomic<int> count{0};
    // Null until the upload has completed; written once by the submitting thread.
    std::atomic<ImTextureID> texture_id{nullptr};
    u32 width = 0;
    u32 height = 0;
    Vulkan::UploadTextureData upload_data{};
};

void DecodePngTexture(std::vector<u8> data, Inner* core);
void DecodePngFile(std::filesystem::path path, Inner* core);

void StartWorker();
void StopWorker();
// Called right before every submission to the graphics queue: submits one recorded upload or
// destroys one released picture whose frames have had time to finish.
void Submit();

} // namespace Core::TextureManager

// A reference to a picture; drawable once `operator bool` says so.
class RefCountedTexture {
public:
    struct Image {
        ImTextureID im_id{};
        u32 width{};
        u32 height{};
    };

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
    Core::TextureManager::Inner* inner = nullptr;
};

} // namespace ImGui
