#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Storage {

// What a record is; the type decides the record file's extension.
enum class BlobType : u32 {
    ShaderMeta = 0,
    ShaderBinary = 1,
    PipelineKey = 2,
    ShaderProfile = 3,
};

// The extension of a type's record files, without the dot.
std::string_view GetBlobFileExtension(BlobType type);

// The pipeline cache's persistent records, one file per record in a folder of the running title.
// Reads are synchronous and served from a prefetch of the whole folder made at Open; writes are
// queued to one background I/O thread and replace each file atomically, so a crash leaves either
// the old record or the new one. One instance per process (Instance()).
class DataBase {
public:
    static DataBase& Instance();

    DataBase() = default;
    ~DataBase();
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    // Opens the store of the running title; no effect while open. A folder that cannot be
    // created leaves the store closed (with a warning), so nothing is kept for this run.
    void Open();
    // Runs the before-close callback, then writes every queued record; no effect while closed.
    void Close();
    // Moves the folder aside to "<folder>.incompatible" and reopens it empty.
    void Reset();
    bool IsOpened() const {
        return opened.load();
    }
    // Replaces the before-close callback; the replaced one is destroyed without being run.
    void SetBeforeClose(std::function<void()> callback);

    // Queue a record write; false (the data stays with the caller) while closed or sealed.
    bool Save(BlobType type, const std::string& name, std::vector<u8>&& data);
    bool Save(BlobType type, const std::string& name, std::vector<u32>&& data);
    // Reads a record, replacing the vector's contents (empty when missing); untouched while
    // closed. The word form drops a trailing partial word.
    void Load(BlobType type, const std::string& name, std::vector<u8>& data);
    void Load(BlobType type, const std::string& name, std::vector<u32>& data);
    // Hands the bytes of every record file of the type to the callback.
    void ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& callback);
    // Releases every prefetched file nobody took.
    void FinishPreload();

    const std::filesystem::path& CachePath() const {
        return cache_path;
    }

private:
    std::filesystem::path RecordPath(BlobType type, const std::string& name) const;
    bool Enqueue(BlobType type, const std::string& name, std::vector<u8>&& bytes);
    bool Enqueue(BlobType type, const std::string& name, std::vector<u32>&& words);
    void Prefetch();
    bool TakePrefetched(const std::filesystem::path& path, std::vector<u8>& data);

    std::jthread io_worker;
    std::filesystem::path cache_path;
    std::atomic<bool> opened{};
    std::function<void()> before_close;
};

} // namespace Storage
