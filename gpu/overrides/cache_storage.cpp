/*
 * Keeps pipeline cache records as files in one folder per game serial, read ahead at start and
 * written by one background thread. Opening reads the folder's files into memory in parallel and
 * then starts the writer. Loads take a record from that memory if it is there and from its file
 * otherwise. Saves only queue a task that owns its buffer, and the writer replaces the file later.
 * Closing seals the queue and waits until the writer has drained it. The queue and the prefetched
 * map each have their own mutex.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/assert.h"
#include "common/atomic_file.h"
#include "common/elf_info.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "video_core/cache_storage.h"
#include "video_core/cache_write_queue.h"

namespace Storage {

namespace fs = std::filesystem;

bool CacheWriteQueue::Begin() {
    std::scoped_lock lock{mutex};
    // Tasks left from an earlier session refuse the new one, and the queue stays as it was.
    if (!tasks.empty()) {
        return false;
    }
    accepting = true;
    return true;
}

bool CacheWriteQueue::Submit(Task&& task) {
    {
        std::scoped_lock lock{mutex};
        // A refused task is not moved from; it still belongs to the caller.
        if (!accepting) {
            return false;
        }
        tasks.push_back(std::move(task));
    }
    // Notified after the lock is released, so the woken writer does not block on it at once.
    ready.notify_one();
    return true;
}

void CacheWriteQueue::Seal() {
    std::scoped_lock lock{mutex};
    accepting = false;
}

// Blocks until a task is queued or a stop is requested. Queued tasks win over the stop: with three
// left, three more calls return them and the fourth returns nothing, which ends the writer.
std::optional<CacheWriteQueue::Task> CacheWriteQueue::Next(std::stop_token token) {
    std::unique_lock lock{mutex};
    ready.wait(lock, token, [this] { return !tasks.empty(); });
    if (tasks.empty()) {
        return std::nullopt;
    }
    Task task = std::move(tasks.front());
    tasks.pop_front();
    return task;
}

namespace {

CacheWriteQueue write_queue;
std::mutex prefetch_mutex;
// Keyed by the full path string; an entry leaves the map when its record is taken.
std::unordered_map<std::string, std::vector<u8>> prefetched;

// Temporary files of writes that a killed process never renamed into place.
bool IsLeftoverTemporary(const fs::path& path) {
    return path.filename().native().find(".tmp-") != std::string::npos;
}

void ProcessIO(std::stop_token token) {
    Common::SetCurrentThreadName("brinHost:PipelineCacheIO");
    while (std::optional<CacheWriteQueue::Task> task = write_queue.Next(token)) {
        (*task)();
    }
}

// A task of the writer that stores `data` (bytes or words) under `path`. The buffer moves into
// the task: the caller neither copies it nor frees it, the writer does once the file is written.
template <typename Element>
CacheWriteQueue::Task WriteTask(fs::path path, std::vector<Element>&& data) {
    return CacheWriteQueue::Task{[path = std::move(path), data = std::move(data)] {
        // The size is in bytes whatever the element: three words give a span of 12.
        const std::span<const u8> bytes{reinterpret_cast<const u8*>(data.data()),
                                        data.size() * sizeof(Element)};
        const Common::FS::ReplaceResult result =
            Common::FS::ReplaceFile(path, bytes, Common::FS::TemporaryNameFor(path));
        if (!result.Ok()) {
            // The record is simply not stored; the pipeline is built again next run.
            LOG_WARNING(Render, "Pipeline cache record {} not written: {}", path.string(),
                        std::strerror(result.error));
        }
    }};
}

std::vector<u32> ToWords(const std::vector<u8>& bytes) {
    // Trailing bytes that do not fill a word are dropped: 10 bytes give two words.
    std::vector<u32> words(bytes.size() / sizeof(u32));
    if (!words.empty()) {
        std::memcpy(words.data(), bytes.data(), words.size() * sizeof(u32));
    }
    return words;
}

// A record read from its file; a missing or unreadable one is reported and reads as empty.
std::vector<u8> ReadRecordFile(const fs::path& path) {
    std::vector<u8> bytes;
    if (!Common::FS::ReadWholeFile(path, bytes)) {
        LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, error_message={}",
                  path.string(), std::strerror(errno));
        bytes.clear();
    }
    return bytes;
}

} // namespace

// Returned without a dot; `replace_extension` adds it.
std::string_view GetBlobFileExtension(BlobType type) {
    switch (type) {
    case BlobType::ShaderMeta:
        return "meta";
    case BlobType::ShaderBinary:
        return "spv";
    case BlobType::PipelineKey:
        return "key";
    case BlobType::ShaderProfile:
        return "bin";
    }
    UNREACHABLE_MSG("blob type {}", static_cast<u32>(type));
}

DataBase& DataBase::Instance() {
    return *Common::Singleton<DataBase>::Instance();
}

DataBase::~DataBase() {
    Close();
}

fs::path DataBase::RecordPath(BlobType type, const std::string& name) const {
    fs::path path = cache_path / name;
    // Whatever follows the last dot of `name` is replaced, so names that differ only there would
    // share a file.
    path.replace_extension(GetBlobFileExtension(type));
    return path;
}

void DataBase::Prefetch() {
    const auto start = std::chrono::steady_clock::now();
    std::vector<fs::path> files;
    // Leftovers are files of the folder too: removing them still reports the prefetch.
    bool any_file = false;
    std::error_code error;
    for (fs::directory_iterator it{cache_path, error}, end; !error && it != end;
         it.increment(error)) {
        // Separate from the loop's error, so that one entry that cannot be queried or removed does
        // not end the scan.
        std::error_code type_error;
        if (!it->is_regular_file(type_error)) {
            continue;
        }
        any_file = true;
        if (IsLeftoverTemporary(it->path())) {
            fs::remove(it->path(), type_error);
            continue;
        }
        files.push_back(it->path());
    }
    if (!any_file) {
        return;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    // An unknown core count gives 4 threads, 2 cores also give 4, and 64 give 24.
    const unsigned num_threads = hardware == 0 ? 4 : std::clamp(hardware, 4u, 24u);
    // One slot per file: each thread writes only the slots whose index it claimed, so no lock is
    // needed. A file that could not be read leaves its slot's path empty.
    std::vector<std::pair<std::string, std::vector<u8>>> slots(files.size());
    std::atomic<size_t> next{0};
    std::atomic<u64> total_bytes{0};
    {
        // Leaving this block joins the threads, so the slots are complete before they are read
        // below.
        std::vector<std::jthread> threads;
        for (unsigned t = 0; t < num_threads; ++t) {
            threads.emplace_back([&] {
                // Each `fetch_add` hands out an index once; a thread ends when its index is past
                // the last file.
                for (size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
                    std::vector<u8> bytes;
                    if (Common::FS::ReadWholeFile(files[i], bytes)) {
                        total_bytes.fetch_add(bytes.size());
                        slots[i] = {files[i].string(), std::move(bytes)};
                    }
                }
            });
        }
    }
    std::scoped_lock lock{prefetch_mutex};
    for (auto& [path, bytes] : slots) {
        if (!path.empty()) {
            prefetched.try_emplace(std::move(path), std::move(bytes));
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    std::fprintf(stderr, "CACHE_PREFETCH files=%zu mb=%.1f threads=%u ms=%.0f\n",
                 prefetched.size(), static_cast<double>(total_bytes.load()) / 1048576.0,
                 num_threads, ms);
}

void DataBase::Open() {
    if (opened) {
        return;
    }
    cache_path = Common::FS::GetUserPath(Common::FS::PathType::CacheDir) /
                 Common::Singleton<Common::ElfInfo>::Instance()->GameSerial();
    std::error_code error;
    fs::create_directories(cache_path, error);
    // The folder itself is checked because `create_directories` also returns false when it already
    // exists.
    if (!fs::is_directory(cache_path, error)) {
        // Nothing is stored for this run; the pipelines are simply built again next time.
        LOG_WARNING(Render, "Pipeline cache folder {} cannot be created", cache_path.string());
        return;
    }
    // Runs before the writer starts, so the temporaries it removes are not writes in progress.
    Prefetch();
    ASSERT_MSG(write_queue.Begin(), "Previous pipeline cache writes were not drained");
    if (io_worker.joinable()) {
        io_worker.request_stop();
        io_worker.join();
    }
    io_worker = std::jthread{ProcessIO};
    opened = true;
}

void DataBase::Close() {
    if (!opened) {
        return;
    }
    opened = false;
    // The callback is taken out before it runs, so one registration runs at most once; a later
    // session needs a new one.
    if (std::function<void()> callback = std::exchange(before_close, nullptr)) {
        callback();
    }
    // Sealed before the stop: the queue can no longer grow, so the join returns once the last
    // accepted record has been handled. A task accepted after the writer had left would stay
    // queued and make the next `Begin` fail.
    write_queue.Seal();
    io_worker.request_stop();
    io_worker.join();
    opened = false;
    LOG_INFO(Render, "Cache dumped");
}

void DataBase::Reset() {
    if (!opened) {
        return;
    }
    Close();
    const fs::path aside{cache_path.native() + ".incompatible"};
    std::error_code error;
    // An earlier set-aside folder goes first, since a rename onto a folder that is not empty
    // fails.
    fs::remove_all(aside, error);
    fs::rename(cache_path, aside, error);
    if (error) {
        LOG_WARNING(Render, "Could not move the old cache aside ({}), deleting it",
                    error.message());
        std::error_code ignored;
        fs::remove_all(cache_path, ignored);
    }
    LOG_INFO(Render, "Pipeline cache reset, the previous one was moved to {}", aside.string());
    Open();
}

void DataBase::SetBeforeClose(std::function<void()> callback) {
    before_close = std::move(callback);
}

bool DataBase::Enqueue(BlobType type, const std::string& name, std::vector<u8>&& bytes) {
    // The buffer moves into the task before the queue decides, so a refused record is lost to the
    // caller as well.
    return write_queue.Submit(WriteTask(RecordPath(type, name), std::move(bytes)));
}

bool DataBase::Enqueue(BlobType type, const std::string& name, std::vector<u32>&& words) {
    return write_queue.Submit(WriteTask(RecordPath(type, name), std::move(words)));
}

bool DataBase::Save(BlobType type, const std::string& name, std::vector<u8>&& data) {
    if (!opened) {
        return false;
    }
    return Enqueue(type, name, std::move(data));
}

bool DataBase::Save(BlobType type, const std::string& name, std::vector<u32>&& data) {
    if (!opened) {
        return false;
    }
    return Enqueue(type, name, std::move(data));
}

// Hands a record out once and frees its place in the map; a second load of the same path goes to
// the file. The key matches because both sides join the file name to `cache_path`.
bool DataBase::TakePrefetched(const fs::path& path, std::vector<u8>& data) {
    std::scoped_lock lock{prefetch_mutex};
    const auto it = prefetched.find(path.string());
    if (it == prefetched.end()) {
        return false;
    }
    data = std::move(it->second);
    prefetched.erase(it);
    return true;
}

void DataBase::Load(BlobType type, const std::string& name, std::vector<u8>& data) {
    // `data` keeps its old contents here, whereas a failed read below empties it.
    if (!opened) {
        return;
    }
    const fs::path path = RecordPath(type, name);
    if (!TakePrefetched(path, data)) {
        data = ReadRecordFile(path);
    }
}

void DataBase::Load(BlobType type, const std::string& name, std::vector<u32>& data) {
    if (!opened) {
        return;
    }
    std::vector<u8> bytes;
    Load(type, name, bytes);
    data = ToWords(bytes);
}

void DataBase::ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& callback) {
    const std::string_view extension = GetBlobFileExtension(type);
    std::error_code error;
    for (fs::directory_iterator it{cache_path, error}, end; !error && it != end;
         it.increment(error)) {
        const std::string entry_extension = it->path().extension().string();
        // The entry's extension carries its dot, so ".key" is matched by its ending "key".
        if (!entry_extension.ends_with(extension)) {
            continue;
        }
        std::vector<u8> bytes;
        // The map's lock is already released when the callback runs, so the callback may load
        // other records. Unreadable files are skipped without a report.
        if (TakePrefetched(it->path(), bytes) || Common::FS::ReadWholeFile(it->path(), bytes)) {
            callback(std::move(bytes));
        }
    }
}

// Frees the records nobody took; later loads read their files.
void DataBase::FinishPreload() {
    std::scoped_lock lock{prefetch_mutex};
    prefetched.clear();
    // `clear` may keep the bucket array; this asks the map to shrink it.
    prefetched.rehash(0);
}

} // namespace Storage
