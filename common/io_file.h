#pragma once

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/assert.h"
#include "common/error.h"
#include "common/types.h"

namespace Common::FS {

enum class FileAccessMode : u32 {
    Read = 1,
    Write = 2,
    ReadWrite = 3,
    Append = 4,
    ReadAppend = 5,
    Create = 8,
};

enum class FileType : u32 {
    BinaryFile = 0,
    TextFile = 1,
};

// Accepted for interface compatibility; files are never opened exclusively.
enum class FileShareFlag : u32 {
    ShareNone = 0,
    ShareReadOnly = 1,
    ShareWriteOnly = 2,
    ShareReadWrite = 3,
};

enum class SeekOrigin : u32 {
    SetOrigin = 0,
    CurrentPosition = 1,
    End = 2,
};

// Sum of the sizes of the regular files below a folder; 0 when it does not exist.
u64 GetDirectorySize(const std::filesystem::path& path);

// Owner of a stdio stream. End of file shortens a read; a stream error on read or write is an
// internal failure.
class IOFile final {
public:
    IOFile() = default;
    explicit IOFile(const std::filesystem::path& path, FileAccessMode mode,
                    FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadWrite);
    explicit IOFile(const std::string& path, FileAccessMode mode,
                    FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadWrite);
    explicit IOFile(std::string_view path, FileAccessMode mode,
                    FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadWrite);
    // Without it a C string would match the three forms above equally well.
    explicit IOFile(const char* path, FileAccessMode mode, FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadWrite)
        : IOFile(std::filesystem::path{path}, mode, type, flag) {}
    ~IOFile();

    IOFile(const IOFile&) = delete;
    IOFile& operator=(const IOFile&) = delete;
    IOFile(IOFile&& other) noexcept;
    IOFile& operator=(IOFile&& other) noexcept;

    // Returns errno as read right after the attempt: 0 on success.
    int Open(const std::filesystem::path& path, FileAccessMode mode,
             FileType type = FileType::BinaryFile,
             FileShareFlag flag = FileShareFlag::ShareReadWrite);
    void Close();

    [[nodiscard]] bool IsOpen() const noexcept {
        return file != nullptr;
    }
    [[nodiscard]] bool IsWriteOnly() const noexcept {
        return file_access_mode == FileAccessMode::Write;
    }
    [[nodiscard]] const std::filesystem::path& GetPath() const noexcept {
        return file_path;
    }
    [[nodiscard]] FileAccessMode GetAccessMode() const noexcept {
        return file_access_mode;
    }
    [[nodiscard]] FileType GetType() const noexcept {
        return file_type;
    }

    uintptr_t GetFileMapping();

    [[nodiscard]] u64 GetSize() const;
    bool SetSize(u64 size) const;
    bool Seek(s64 offset, SeekOrigin origin = SeekOrigin::SetOrigin) const;
    [[nodiscard]] s64 Tell() const;
    bool Flush() const;
    bool Commit() const;
    void Unlink();

    template <typename T>
    size_t ReadRaw(void* data, size_t count) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!IsOpen()) {
            return 0;
        }
        errno = 0;
        const size_t read = std::fread(data, sizeof(T), count, file);
        CheckReadError();
        return read;
    }

    template <typename Container>
    size_t Read(Container& container) const {
        using T = typename Container::value_type;
        return ReadRaw<T>(container.data(), container.size());
    }

    template <typename T>
    size_t ReadSpan(std::span<T> data) const {
        return ReadRaw<T>(data.data(), data.size());
    }

    // Exactly the bytes read: shorter than length at end of file, empty when closed.
    std::string ReadString(size_t length) const;

    template <typename T>
    size_t WriteRaw(const void* data, size_t count) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!IsOpen()) {
            return 0;
        }
        errno = 0;
        const size_t written = std::fwrite(data, sizeof(T), count, file);
        ReportWriteError();
        return written;
    }

    template <typename Container>
    size_t Write(const Container& container) const {
        using T = typename Container::value_type;
        return WriteRaw<T>(container.data(), container.size());
    }

    template <typename T>
    size_t WriteSpan(std::span<const T> data) const {
        return WriteRaw<T>(data.data(), data.size());
    }

    // A string literal passed as is brings its terminating NUL along; pass a string or view.
    size_t WriteString(std::span<const char> string) const {
        return WriteRaw<char>(string.data(), string.size());
    }

private:
    void CheckReadError() const {
        ASSERT_MSG(std::ferror(file) == 0, "Failed to read file, error = {}", GetLastErrorMsg());
    }
    // A failed write is the caller's to handle: the count written says how far it got. The
    // stream's error indicator is cleared so that the next write reports its own outcome.
    void ReportWriteError() const;

    std::FILE* file = nullptr;
    std::filesystem::path file_path;
    FileAccessMode file_access_mode{};
    FileType file_type{};
    uintptr_t file_mapping = 0;
};

} // namespace Common::FS
