#include "imgui/renderer/texture_manager.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "common/assert.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/thread.h"

// Private copy of the decoder: other parts of the program link their own.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

namespace ImGui {

// Holds the job's reference on `core` until the job hands it on; a job dropped unprocessed (a
// failed decode, or still queued when the list itself goes at exit) releases it.
struct Job {
    Core::TextureManager::Inner* core{};
    std::vector<u8> data;
    // When set, the bytes are read from this file.
    std::filesystem::path path;

    Job() = default;
    Job(Core::TextureManager::Inner* core_, std::vector<u8> data_, std::filesystem::path path_)
        : core{core_}, data{std::move(data_)}, path{std::move(path_)} {}
    Job(Job&& other) noexcept
        : core{std::exchange(other.core, nullptr)}, data{std::move(other.data)},
          path{std::move(other.path)} {}
    Job& operator=(Job&& other) noexcept {
        std::swap(core, other.core);
        std::swap(data, other.data);
        std::swap(path, other.path);
        return *this;
    }
    ~Job() {
        if (core != nullptr) {
            Core::TextureManager::Release(core);
        }
    }
};

struct UploadJob {
    // Null marks a destruction of `data`.
    Core::TextureManager::Inner* core{};
    Vulkan::UploadTextureData data{};
    // How many more times the entry is passed over before it is acted on.
    int tick{};
    // A destruction also waits until this many frames have been presented.
    u64 frame{};
};

namespace {

constexpr u32 MaxPictureSide = 4096;

bool g_is_worker_running = false;
std::condition_variable g_worker_cv;
std::mutex g_job_list_mtx;
std::deque<Job> g_job_list;
std::mutex g_upload_mtx;
std::deque<UploadJob> g_upload_list;
std::atomic<u64> g_frames_presented{};

// The worker thread, stopped and joined when the program's state is torn down.
struct Worker {
    std::thread thread;
    ~Worker() {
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
Worker g_worker_thread;

// Reads the job's file into its bytes. False when the file cannot be read.
bool ReadFile(Job& job) {
    const Common::FS::IOFile file{job.path, Common::FS::FileAccessMode::Read};
    if (!file.IsOpen()) {
        LOG_ERROR(ImGui, "Failed to open PNG file: {}", job.path.string());
        return false;
    }
    job.data.resize(file.GetSize());
    if (file.ReadRaw<u8>(job.data.data(), job.data.size()) != job.data.size()) {
        LOG_ERROR(ImGui, "Failed to read PNG file: {}", job.path.string());
        return false;
    }
    return true;
}

// Decodes and records the upload. The bytes come from the guest's files, so their size claims
// are checked before anything is allocated for them.
bool Decode(Job& job) {
    const u8* bytes = job.data.data();
    if (job.data.empty() || job.data.size() > static_cast<std::size_t>(INT_MAX)) {
        LOG_ERROR(ImGui, "Failed to decode PNG: {} bytes", job.data.size());
        return false;
    }
    const int length = static_cast<int>(job.data.size());
    int width = 0;
    int height = 0;
    int channels = 0;
    if (!stbi_info_from_memory(bytes, length, &width, &height, &channels)) {
        LOG_ERROR(ImGui, "Failed to decode PNG: {}", stbi_failure_reason());
        return false;
    }
    // Overlay pictures are icons; a bound on their size also bounds what decoding allocates.
    const Vulkan::VkData* bd = Vulkan::GetBackendData();
    const u32 max_side = std::min<u32>(
        MaxPictureSide, bd->init_info.physical_device.getProperties().limits.maxImageDimension2D);
    if (width <= 0 || height <= 0 || static_cast<u32>(width) > max_side ||
        static_cast<u32>(height) > max_side) {
        LOG_ERROR(ImGui, "Failed to decode PNG: {}x{} is larger than {}x{}", width, height,
                  max_side, max_side);
        return false;
    }
    stbi_uc* pixels = stbi_load_from_memory(bytes, length, &width, &height, &channels, 4);
    if (!pixels) {
        LOG_ERROR(ImGui, "Failed to decode PNG: {}", stbi_failure_reason());
        return false;
    }
    const u32 w = static_cast<u32>(width);
    const u32 h = static_cast<u32>(height);
    const Vulkan::UploadTextureData upload = Vulkan::UploadTexture(
        pixels, vk::Format::eR8G8B8A8Unorm, w, h, static_cast<std::size_t>(w) * h * 4);
    stbi_image_free(pixels);
    if (!upload.command_buffer) {
        // The back end has reported why; nothing was made.
        return false;
    }
    job.core->upload_data = upload;
    job.core->width.store(w, std::memory_order_relaxed);
    job.core->height.store(h, std::memory_order_relaxed);
    return true;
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
        if ((!job.path.empty() && !ReadFile(job)) || !Decode(job)) {
            continue; // the job's reference goes with it
        }
        std::scoped_lock lock{g_upload_mtx};
        g_upload_list.push_back(UploadJob{std::exchange(job.core, nullptr), {}, 0, 0});
    }
}

void Enqueue(Job job) {
    {
        std::scoped_lock lock{g_job_list_mtx};
        g_job_list.push_back(std::move(job));
    }
    g_worker_cv.notify_one();
}

} // namespace

namespace Core::TextureManager {

void DecodePngTexture(std::vector<u8> data, Inner* core) {
    core->count.fetch_add(1);
    Enqueue(Job{core, std::move(data), {}});
}

void DecodePngFile(std::filesystem::path path, Inner* core) {
    core->count.fetch_add(1);
    Enqueue(Job{core, {}, std::move(path)});
}

void Release(Inner* core) {
    if (core->count.fetch_sub(1) != 1) {
        return;
    }
    if (core->upload_data.im_texture) {
        // Frames recorded so far may still draw the picture: wait until the one being recorded
        // now has been presented, and for two more graphics submissions.
        const u64 frame = g_frames_presented.load() + 1;
        std::scoped_lock lock{g_upload_mtx};
        g_upload_list.push_back(UploadJob{nullptr, core->upload_data, 2, frame});
    }
    delete core;
}

namespace {

// Carries out a job the upload list let go: a destruction, or an upload whose picture then becomes
// drawable, after which the job's reference is released.
void RunUploadJob(UploadJob& job) {
    if (!job.core) {
        job.data.Destroy();
        return;
    }
    job.core->upload_data.Upload();
    job.core->texture_id.store(job.core->upload_data.im_texture, std::memory_order_release);
    Release(job.core);
}

} // namespace

void StartWorker() {
    std::scoped_lock lock{g_job_list_mtx};
    ASSERT(!g_is_worker_running);
    // A worker stopped earlier has ended; its thread object is taken back first.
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
    // The back end may go away right after this; the job in hand must not outlive it.
    if (g_worker_thread.thread.joinable()) {
        g_worker_thread.thread.join();
    }
    // The overlay is shutting down and submits nothing more, so the upload list would never be
    // drained: what it holds is handled now, while the device still exists, or the GPU objects of
    // its pictures would outlive the device. An upload still runs (its handle may be drawn by
    // nobody now, but its staging buffer is freed that way) and a destruction no longer waits.
    while (true) {
        UploadJob job;
        {
            std::scoped_lock lock{g_upload_mtx};
            if (g_upload_list.empty()) {
                break;
            }
            job = g_upload_list.front();
            g_upload_list.pop_front();
        }
        // A last reference released by an upload queues its destruction, handled by this loop.
        RunUploadJob(job);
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
        const bool frame_pending = !job.core && g_frames_presented.load() < job.frame;
        if (job.tick > 0 || frame_pending) {
            job.tick = std::max(job.tick - 1, 0);
            g_upload_list.push_back(job);
            return;
        }
    }
    RunUploadJob(job);
}

void OnFramePresented() {
    g_frames_presented.fetch_add(1);
}

std::size_t QueuedEntries() {
    std::scoped_lock lock{g_upload_mtx};
    return g_upload_list.size();
}

} // namespace Core::TextureManager

RefCountedTexture RefCountedTexture::DecodePngTexture(std::vector<u8> data) {
    // The handle takes its reference before the job is queued, so that a job finished at once
    // cannot free the picture under it.
    RefCountedTexture handle{new Core::TextureManager::Inner{}};
    Core::TextureManager::DecodePngTexture(std::move(data), handle.inner);
    return handle;
}

RefCountedTexture RefCountedTexture::DecodePngFile(std::filesystem::path path) {
    RefCountedTexture handle{new Core::TextureManager::Inner{}};
    Core::TextureManager::DecodePngFile(std::move(path), handle.inner);
    return handle;
}

RefCountedTexture::RefCountedTexture(Core::TextureManager::Inner* inner_) : inner{inner_} {
    if (inner) {
        inner->count.fetch_add(1);
    }
}

RefCountedTexture::RefCountedTexture(const RefCountedTexture& other)
    : RefCountedTexture{other.inner} {}

RefCountedTexture::RefCountedTexture(RefCountedTexture&& other) noexcept
    : inner{std::exchange(other.inner, nullptr)} {}

RefCountedTexture& RefCountedTexture::operator=(const RefCountedTexture& other) {
    if (this == &other) {
        return *this;
    }
    if (other.inner) {
        other.inner->count.fetch_add(1);
    }
    Core::TextureManager::Inner* old = std::exchange(inner, other.inner);
    if (old) {
        Core::TextureManager::Release(old);
    }
    return *this;
}

RefCountedTexture& RefCountedTexture::operator=(RefCountedTexture&& other) noexcept {
    std::swap(inner, other.inner);
    return *this;
}

RefCountedTexture::~RefCountedTexture() {
    if (inner) {
        Core::TextureManager::Release(inner);
    }
}

RefCountedTexture::Image RefCountedTexture::GetTexture() const {
    if (!inner) {
        return {};
    }
    const ImTextureID id = inner->texture_id.load(std::memory_order_acquire);
    return {id, inner->width.load(std::memory_order_relaxed),
            inner->height.load(std::memory_order_relaxed)};
}

RefCountedTexture::operator bool() const {
    return inner && inner->texture_id.load(std::memory_order_acquire) != nullptr;
}

} // namespace ImGui
