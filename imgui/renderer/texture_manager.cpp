#include "imgui/renderer/texture_manager.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#include <stb_image.h>

#include "common/assert.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/thread.h"

namespace ImGui {

namespace {

using Core::TextureManager::Inner;

struct Job {
    Inner* core;
    std::vector<u8> data;
    std::filesystem::path path;
};

struct UploadJob {
    // Null marks the destruction of `data`.
    Inner* core = nullptr;
    Vulkan::UploadTextureData data{};
    // How many more times the entry is passed over before it is acted on.
    int tick = 0;
};

// A released picture's GPU objects wait this many graphics submissions, so that the frames
// recorded with it have been submitted first.
constexpr int kDestroyDelay = 2;

bool g_is_worker_running = false;
std::condition_variable g_worker_cv;
std::mutex g_job_list_mtx;
std::deque<Job> g_job_list;
std::mutex g_upload_mtx;
std::deque<UploadJob> g_upload_list;

// Joined at process exit when nobody stopped it before.
struct WorkerThread {
    std::thread thread;
    ~WorkerThread() {
        {
            std::scoped_lock lock{g_job_list_mtx};
            g_is_worker_running = false;
        }
        g_worker_cv.notify_all();
        if (thread.joinable()) {
            thread.join();
        }
    }
};
WorkerThread g_worker_thread;

void Release(Inner* core) {
    if (core->count.fetch_sub(1) != 1) {
        return;
    }
    if (core->upload_data.im_texture != nullptr) {
        std::scoped_lock lock{g_upload_mtx};
        g_upload_list.push_back(UploadJob{nullptr, core->upload_data, kDestroyDelay});
    }
    delete core;
}

void Queue(Job job) {
    job.core->count.fetch_add(1);
    {
        std::scoped_lock lock{g_job_list_mtx};
        g_job_list.push_back(std::move(job));
    }
    g_worker_cv.notify_one();
}

void Decode(Job& job) {
    if (!job.path.empty()) {
        Common::FS::IOFile file{job.path, Common::FS::FileAccessMode::Read};
        if (!file.IsOpen()) {
            LOG_ERROR(ImGui, "Failed to open PNG file: {}", job.path.string());
            Release(job.core);
            return;
        }
        job.data.resize(file.GetSize());
        file.Read(job.data);
        file.Close();
    }
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels = job.data.empty() ? nullptr
                                       : stbi_load_from_memory(job.data.data(), static_cast<int>(job.data.size()),
                                                               &width, &height, &channels, 4);
    if (pixels == nullptr) {
        // Not a picture: nothing is uploaded and the handle stays without a texture.
        Release(job.core);
        return;
    }
    const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    Vulkan::UploadTextureData upload = Vulkan::UploadTexture(pixels, vk::Format::eR8G8B8A8Unorm,
                                                             static_cast<u32>(width), static_cast<u32>(height), size);
    stbi_image_free(pixels);
    job.core->upload_data = upload;
    job.core->width = static_cast<u32>(width);
    job.core->height = static_cast<u32>(height);
    std::scoped_lock lock{g_upload_mtx};
    g_upload_list.push_back(UploadJob{job.core, {}, 0});
}

void WorkerLoop() {
    Common::SetCurrentThreadName("brinHost:ImGuiTextureManager");
    while (true) {
        Job job;
        {
            std::unique_lock lock{g_job_list_mtx};
            g_worker_cv.wait(lock, [] { return !g_is_worker_running || !g_job_list.empty(); });
            if (!g_is_worker_running) {
                return;
            }
            job = std::move(g_job_list.front());
            g_job_list.pop_front();
        }
        Decode(job);
    }
}

} // namespace

namespace Core::TextureManager {

void DecodePngTexture(std::vector<u8> data, Inner* core) {
    Queue(Job{core, std::move(data), {}});
}

void DecodePngFile(std::filesystem::path path, Inner* core) {
    Queue(Job{core, {}, std::move(path)});
}

void StartWorker() {
    ASSERT(!g_is_worker_running);
    // A worker stopped before has ended; its thread is joined before the next one starts.
    if (g_worker_thread.thread.joinable()) {
        g_worker_thread.thread.join();
    }
    g_is_worker_running = true;
    g_worker_thread.thread = std::thread{WorkerLoop};
}

void StopWorker() {
    {
        std::scoped_lock lock{g_job_list_mtx};
        ASSERT(g_is_worker_running);
        g_is_worker_running = false;
    }
    g_worker_cv.notify_all();
    // The overlay's back end goes right after this; the worker must not be recording into it.
    if (g_worker_thread.thread.joinable()) {
        g_worker_thread.thread.join();
    }
}

void Submit() {
    UploadJob job;
    {
        std::scoped_lock lock{g_upload_mtx};
        if (g_upload_list.empty()) {
            return;
        }
        job = g_upload_list.front();
        g_upload_list.pop_front();
        if (job.tick > 0) {
            --job.tick;
            g_upload_list.push_back(job);
            return;
        }
    }
    if (job.core == nullptr) {
        job.data.Destroy();
        return;
    }
    job.core->upload_data.Upload();
    job.core->texture_id.store(job.core->upload_data.im_texture, std::memory_order_release);
    Release(job.core);
}

} // namespace Core::TextureManager

RefCountedTexture RefCountedTexture::DecodePngTexture(std::vector<u8> data) {
    auto* core = new Inner{};
    Core::TextureManager::DecodePngTexture(std::move(data), core);
    return RefCountedTexture{core};
}

RefCountedTexture RefCountedTexture::DecodePngFile(std::filesystem::path path) {
    auto* core = new Inner{};
    Core::TextureManager::DecodePngFile(std::move(path), core);
    return RefCountedTexture{core};
}

RefCountedTexture::RefCountedTexture(Inner* inner_) : inner{inner_} {
    if (inner != nullptr) {
        inner->count.fetch_add(1);
    }
}

RefCountedTexture::RefCountedTexture(const RefCountedTexture& other) : RefCountedTexture{other.inner} {}

RefCountedTexture::RefCountedTexture(RefCountedTexture&& other) noexcept : inner{other.inner} {
    other.inner = nullptr;
}

RefCountedTexture& RefCountedTexture::operator=(const RefCountedTexture& other) {
    if (this == &other || inner == other.inner) {
        return *this;
    }
    if (other.inner != nullptr) {
        other.inner->count.fetch_add(1);
    }
    if (inner != nullptr) {
        Release(inner);
    }
    inner = other.inner;
    return *this;
}

RefCountedTexture& RefCountedTexture::operator=(RefCountedTexture&& other) noexcept {
    std::swap(inner, other.inner);
    return *this;
}

RefCountedTexture::~RefCountedTexture() {
    if (inner != nullptr) {
        Release(inner);
    }
}

RefCountedTexture::Image RefCountedTexture::GetTexture() const {
    if (inner == nullptr) {
        return {};
    }
    return {inner->texture_id.load(std::memory_order_acquire), inner->width, inner->height};
}

RefCountedTexture::operator bool() const {
    return inner != nullptr && inner->texture_id.load(std::memory_order_acquire) != nullptr;
}

} // namespace ImGui
