/*
 * Implements the stdio-backed file object and a folder size helper. Open records path, mode and
 * type and creates the stream; the other operations work on that stream and return a neutral value
 * when it is closed. Failures are logged with the path and reported through the return value where
 * there is one. Operations that bypass the stdio buffer, such as sizing and truncating, flush it
 * first. Calls that report errno clear it beforehand, so that the logged text belongs to the call
 * just made.
 */
#include <cerrno>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "common/io_file.h"
#include "common/logging/log.h"

namespace Common::FS {
namespace {

const char* AccessModeString(FileAccessMode mode, FileType type) {
    const bool binary = type == FileType::BinaryFile;
    if (type != FileType::BinaryFile && type != FileType::TextFile) {
        // An unknown type or mode gives an empty mode string, which fopen rejects, so it surfaces
        // as an ordinary failed open.
        return "";
    }
    switch (mode) {
    case FileAccessMode::Read:
        return binary ? "rb" : "r";
    case FileAccessMode::Write:
    case FileAccessMode::ReadWrite:
        // Update in place: only Create truncates or creates.
        return binary ? "r+b" : "r+";
    case FileAccessMode::Append:
        return binary ? "ab" : "a";
    case FileAccessMode::ReadAppend:
        return binary ? "a+b" : "a+";
    case FileAccessMode::Create:
        return binary ? "wb" : "w";
    }
    return "";
}

int ToSeekOrigin(SeekOrigin origin) {
    switch (origin) {
    case SeekOrigin::SetOrigin:
        return SEEK_SET;
    case SeekOrigin::CurrentPosition:
        return SEEK_CUR;
    case SeekOrigin::End:
        return SEEK_END;
    }
    UNREACHABLE();
}

// u8string yields char8_t units, which do not convert to std::string directly; the bytes are
// copied unchanged for the log.
std::string PathText(const std::filesystem::path& path) {
    const auto utf8 = path.u8string();
    return std::string{utf8.begin(), utf8.end()};
}

} // namespace

u64 GetDirectorySize(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec) {
        return 0;
    }
    u64 total = 0;
    // A walk error ends the loop, and the sum gathered so far is returned. Given a regular file
    // instead of a folder, the iterator fails at once and the result is 0.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Kept apart from ec so that one unreadable entry is skipped without ending the walk.
        std::error_code entry_ec;
        if (std::filesystem::is_regular_file(it->path(), entry_ec)) {
            const u64 size = std::filesystem::file_size(it->path(), entry_ec);
            if (!entry_ec) {
                total += size;
            }
        }
    }
    return total;
}

IOFile::IOFile(const std::filesystem::path& path, FileAccessMode mode, FileType type,
               FileShareFlag flag) {
    Open(path, mode, type, flag);
}

IOFile::IOFile(const std::string& path, FileAccessMode mode, FileType type, FileShareFlag flag)
    : IOFile(std::filesystem::path{path}, mode, type, flag) {}

IOFile::IOFile(std::string_view path, FileAccessMode mode, FileType type, FileShareFlag flag)
    : IOFile(std::filesystem::path{path}, mode, type, flag) {}

IOFile::~IOFile() {
    Close();
}

// The members start at their closed defaults and are then swapped, which leaves the source closed.
IOFile::IOFile(IOFile&& other) noexcept {
    *this = std::move(other);
}

// Swaps instead of closing: the stream this object held moves to the other one and stays open
// until that object is closed, reopened or destroyed.
IOFile& IOFile::operator=(IOFile&& other) noexcept {
    // The cached descriptor travels with its stream.
    std::swap(file, other.file);
    std::swap(file_path, other.file_path);
    std::swap(file_access_mode, other.file_access_mode);
    std::swap(file_type, other.file_type);
    std::swap(file_mapping, other.file_mapping);
    return *this;
}

int IOFile::Open(const std::filesystem::path& path, FileAccessMode mode, FileType type,
                 FileShareFlag) {
    // Reopening would otherwise leak the current stream and keep its cached descriptor.
    Close();
    file_path = path;
    file_access_mode = mode;
    file_type = type;
    errno = 0;
    file = std::fopen(path.c_str(), AccessModeString(mode, type));
    // Saved at once, because logging may itself change errno.
    const int result = errno;
    if (!IsOpen()) {
        LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, error_message={}",
                  PathText(file_path), NativeErrorToString(result));
    }
    return result;
}

// Harmless when repeated. Buffered data is written by fclose, so a late write error can first
// appear here. The stream is gone even if fclose fails, hence the pointer is dropped either way;
// path and mode remain readable.
void IOFile::Close() {
    if (!IsOpen()) {
        return;
    }
    errno = 0;
    if (std::fclose(file) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to close the file at path={}, ec_message={}",
                  PathText(file_path), GetLastErrorMsg());
    }
    file = nullptr;
    // The system may hand the same descriptor number to another file, so the cached one must not
    // survive the close.
    file_mapping = 0;
}

// Returns the stream's descriptor, fetched on first use, or 0 when closed. The stream still owns
// it, so callers must not close it.
uintptr_t IOFile::GetFileMapping() {
    if (file_mapping == 0 && IsOpen()) {
        file_mapping = static_cast<uintptr_t>(fileno(file));
    }
    return file_mapping;
}

u64 IOFile::GetSize() const {
    if (!IsOpen()) {
        return 0;
    }
    // Buffered writes must reach the file before its size is asked for.
    std::fflush(file);
    std::error_code ec;
    // Measured by path and not through the descriptor: once the name is gone, for example after
    // Unlink, this logs and returns 0.
    const u64 size = std::filesystem::file_size(file_path, ec);
    if (ec) {
        LOG_ERROR(Common_Filesystem, "Failed to retrieve the file size of path={}, ec_message={}",
                  PathText(file_path), ec.message());
        return 0;
    }
    return size;
}

bool IOFile::SetSize(u64 size) const {
    if (!IsOpen()) {
        return false;
    }
    // Without this, buffered bytes would be written after the resize and could grow the file
    // again: 100 pending bytes at offset 0 would undo a cut to 10.
    std::fflush(file);
    errno = 0;
    if (ftruncate(fileno(file), static_cast<off_t>(size)) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to resize the file at path={}, size={}, ec_message={}",
                  PathText(file_path), size, GetLastErrorMsg());
        return false;
    }
    return true;
}

// On a stream opened for both reading and writing, a seek is also what allows switching from one
// to the other.
bool IOFile::Seek(s64 offset, SeekOrigin origin) const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (fseeko(file, static_cast<off_t>(offset), ToSeekOrigin(origin)) != 0) {
        LOG_ERROR(Common_Filesystem,
                  "Failed to seek the file at path={}, offset={}, origin={}, ec_message={}",
                  PathText(file_path), offset, static_cast<u32>(origin), GetLastErrorMsg());
        return false;
    }
    return true;
}

s64 IOFile::Tell() const {
    if (!IsOpen()) {
        return 0;
    }
    // Gives -1 if ftello fails, while a closed file gives 0, the same as the start of an open one.
    return static_cast<s64>(ftello(file));
}

bool IOFile::Flush() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (std::fflush(file) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to flush the file at path={}, ec_message={}",
                  PathText(file_path), GetLastErrorMsg());
        return false;
    }
    return true;
}

bool IOFile::Commit() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    // Order matters: fflush hands the stdio buffer to the kernel, then fsync pushes the kernel's
    // copy to storage. If the flush fails, fsync is skipped and errno still describes the flush.
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to commit the file at path={}, ec_message={}",
                  PathText(file_path), GetLastErrorMsg());
        return false;
    }
    return true;
}

// Removes only the name. The stream stays open and usable, and the data lives until the last
// descriptor is closed. A closed object does nothing, although it still knows its path.
void IOFile::Unlink() {
    if (!IsOpen()) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove(file_path, ec);
    if (ec) {
        LOG_ERROR(Common_Filesystem, "Failed to unlink the file at path={}, ec_message={}",
                  PathText(file_path), ec.message());
    }
}

std::string IOFile::ReadString(size_t length) const {
    if (!IsOpen()) {
        return {};
    }
    // The full length is allocated up front and trimmed afterwards: asking for 10 bytes with 4
    // left returns 4.
    std::string string(length, '\0');
    const size_t read = ReadRaw<char>(string.data(), length);
    string.resize(read);
    return string;
}

// Runs right after fwrite in WriteRaw, which clears errno first. Since writes are buffered, a
// device error may only show up in a later write, flush or close.
void IOFile::ReportWriteError() const {
    if (std::ferror(file) == 0) {
        return;
    }
    LOG_ERROR(Common_Filesystem, "Failed to write to the file at path={}, ec_message={}",
              PathText(file_path), GetLastErrorMsg());
    std::clearerr(file);
}

} // namespace Common::FS
