// The driver pipeline cache file: "SVKC" header (magic, version 1, payload size, FNV-1a-64 of the
// payload) followed by the driver's own data, checked at start and rewritten atomically.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <unistd.h>
#include <xxhash.h>

#include "common/atomic_file.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace Vulkan {

namespace {

constexpr u32 DriverCacheMagic = 0x434B5653; // "SVKC"
constexpr u32 DriverCacheVersion = 1;
// Two 4-byte fields and two 8-byte fields: magic, version, payload size and hash.
constexpr size_t DriverCacheHeaderSize = 24;
// Four 4-byte fields and the 16-byte cache UUID at the front of the driver's data.
constexpr size_t VulkanCacheHeaderSize = 32;
constexpr u64 MaxDriverCacheFile = 0x10000000;
// Leaves room for the header, so a file built from the largest payload still passes the reader's
// size limit.
constexpr u64 MaxDriverCachePayload = MaxDriverCacheFile - DriverCacheHeaderSize;

// The exclusive-or comes before the multiplication, which wraps at 64 bits. Changing either would
// make existing files fail their hash check.
u64 Fnv1a64(std::span<const u8> bytes) {
    u64 hash = 0xcbf29ce484222325ULL;
    for (const u8 byte : bytes) {
        hash = (hash ^ byte) * 0x100000001b3ULL;
    }
    return hash;
}

// Copies bytes because the offset may be unaligned for T. There is no bounds check, so callers
// must have checked the size.
template <typename T>
T LoadLe(std::span<const u8> bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

template <typename T>
void StoreLe(std::vector<u8>& bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

std::vector<u8> FileBytes(std::span<const u8> payload) {
    std::vector<u8> file(DriverCacheHeaderSize + payload.size());
    StoreLe<u32>(file, 0, DriverCacheMagic);
    StoreLe<u32>(file, 4, DriverCacheVersion);
    StoreLe<u64>(file, 8, payload.size());
    StoreLe<u64>(file, 16, Fnv1a64(payload));
    std::memcpy(file.data() + DriverCacheHeaderSize, payload.data(), payload.size());
    return file;
}

// `usable` is separate from `result`: a successful call whose data is too short or too large is
// still unusable.
struct Snapshot {
    std::vector<u8> payload;
    vk::Result result{};
    bool usable{};
};

Snapshot TakeSnapshot(vk::Device device, vk::PipelineCache cache) {
    Snapshot snapshot;
    size_t size = 0;
    // The cache can grow between the size query and the copy. The driver then answers eIncomplete,
    // and both steps run again with a new size.
    do {
        snapshot.result = device.getPipelineCacheData(cache, &size, nullptr);
        if (snapshot.result != vk::Result::eSuccess) {
            return snapshot;
        }
        snapshot.payload.resize(size);
        snapshot.result = device.getPipelineCacheData(cache, &size, snapshot.payload.data());
    } while (snapshot.result == vk::Result::eIncomplete);
    if (snapshot.result != vk::Result::eSuccess) {
        return snapshot;
    }
    // The second call may write less than the first announced; the unused tail must not reach the
    // file or its hash.
    snapshot.payload.resize(std::min(size, snapshot.payload.size()));
    snapshot.usable = snapshot.payload.size() >= VulkanCacheHeaderSize &&
                      snapshot.payload.size() <= MaxDriverCachePayload;
    return snapshot;
}

} // namespace

std::vector<u8> ReadDriverCacheFile(const std::filesystem::path& path) {
    std::vector<u8> bytes;
    if (!path.empty()) {
        Common::FS::ReadWholeFile(path, bytes, MaxDriverCacheFile);
    }
    return bytes;
}

// The result is a view into `file`, not a copy, so the file's bytes must outlive it. An empty span
// means rejected.
std::span<const u8> AcceptDriverCache(std::span<const u8> file, u32 vendor_id, u32 device_id,
                                      const std::array<u8, 16>& cache_uuid) {
    // The size test has to stay first: it short-circuits the loads after it, which would read past
    // the end of a short file.
    if (file.size() < DriverCacheHeaderSize + VulkanCacheHeaderSize ||
        file.size() > MaxDriverCacheFile || LoadLe<u32>(file, 0) != DriverCacheMagic ||
        LoadLe<u32>(file, 4) != DriverCacheVersion ||
        LoadLe<u64>(file, 8) != file.size() - DriverCacheHeaderSize) {
        return {};
    }
    const std::span<const u8> payload = file.subspan(DriverCacheHeaderSize);
    if (LoadLe<u64>(file, 16) != Fnv1a64(payload)) {
        return {};
    }
    // The driver's own header: length, version, vendor, device, cache UUID.
    const u32 header_length = LoadLe<u32>(payload, 0);
    // A different GPU, or a driver with another cache UUID, fails here even though the file itself
    // is intact.
    if (header_length < VulkanCacheHeaderSize || header_length > payload.size() ||
        LoadLe<u32>(payload, 4) != 1 || LoadLe<u32>(payload, 8) != vendor_id ||
        LoadLe<u32>(payload, 12) != device_id ||
        std::memcmp(payload.data() + 16, cache_uuid.data(), cache_uuid.size()) != 0) {
        return {};
    }
    return payload;
}

// Returns true when the file is written or the data is unchanged since the last successful
// checkpoint. The mutex and hash are static, so all PipelineCache objects in the process share
// them.
bool PipelineCache::CheckpointDriverCache() {
    static std::mutex mutex;
    static u64 previous_hash = 0;
    std::scoped_lock lock{mutex};
    if (!pipeline_cache || driver_cache_path.empty()) {
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    const Snapshot snapshot = TakeSnapshot(instance.GetDevice(), pipeline_cache);
    if (!snapshot.usable) {
        std::fprintf(stderr, "PIPELINE_CHECKPOINT unavailable result=%d\n",
                     static_cast<int>(snapshot.result));
        return false;
    }
    // This hash only detects changes within the run; the file carries the FNV one.
    const u64 hash = XXH3_64bits(snapshot.payload.data(), snapshot.payload.size());
    if (hash == previous_hash) {
        return true;
    }
    // The process id keeps two processes sharing a cache path from writing the same temporary
    // file.
    const std::filesystem::path pending{driver_cache_path.native() + ".pending-" +
                                        std::to_string(getpid())};
    const Common::FS::ReplaceResult result =
        Common::FS::ReplaceFile(driver_cache_path, FileBytes(snapshot.payload), pending);
    if (!result.opened) {
        std::fprintf(stderr, "PIPELINE_CHECKPOINT open error=%d\n", result.error);
        return false;
    }
    // Recorded only after success, so a failed replacement is tried again at the next checkpoint
    // even if the data has not changed.
    if (result.Ok()) {
        previous_hash = hash;
    }
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    std::fprintf(stderr, "PIPELINE_CHECKPOINT ok=%d bytes=%zu elapsed_ms=%.3f error=%lu\n",
                 result.Ok() ? 1 : 0, snapshot.payload.size(), ms,
                 static_cast<unsigned long>(result.error));
    return result.Ok();
}

void PipelineCache::SaveDriverCache() {
    // Stopped before the early return, so this happens even when there is nothing to save.
    if (aot) {
        aot->Stop();
    }
    if (driver_cache_saved || !pipeline_cache || driver_cache_path.empty()) {
        return;
    }
    if (compiler) {
        // Waits before the snapshot so that pipelines still being compiled can be part of it.
        compiler->WaitIdle();
    }
    const Snapshot snapshot = TakeSnapshot(instance.GetDevice(), pipeline_cache);
    if (!snapshot.usable) {
        LOG_WARNING(Render_Vulkan, "Vulkan driver cache snapshot unavailable");
        return;
    }
    // Replaced atomically like a checkpoint, so a crash while saving keeps the previous file.
    const Common::FS::ReplaceResult result =
        Common::FS::ReplaceFile(driver_cache_path, FileBytes(snapshot.payload),
                                Common::FS::TemporaryNameFor(driver_cache_path));
    if (!result.Ok()) {
        LOG_WARNING(Render_Vulkan, "Vulkan driver cache could not be saved");
        return;
    }
    // Set only once the file is in place, so a later call can retry after a failure and does
    // nothing after a success.
    driver_cache_saved = true;
    LOG_INFO(Render_Vulkan, "Vulkan driver cache saved: {} bytes", snapshot.payload.size());
}

} // namespace Vulkan
