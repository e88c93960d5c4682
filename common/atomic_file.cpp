/*
 * Replaces and reads whole files through raw POSIX calls. The replacing side carries one error
 * value through write, sync, close and rename: the first failure is kept, only the close still
 * runs after it, and the temporary file is then removed. The reading side fills a local buffer and
 * hands it over only when complete, so a failed read leaves the caller's vector as it was.
 */
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"

namespace Common::FS {

std::filesystem::path TemporaryNameFor(const std::filesystem::path& path) {
    // The suffix keeps the file in the target's directory, since rename cannot cross filesystems:
    // a.bin in process 42 gives a.bin.tmp-42.
    return std::filesystem::path{path.native() + ".tmp-" + std::to_string(getpid())};
}

ReplaceResult ReplaceFile(const std::filesystem::path& path, std::span<const u8> bytes,
                          const std::filesystem::path& temporary) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return {false, errno};
    }
    int error = 0;
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked: 3 of 10 leaves done at 3, and the next call
        // sends the other 7.
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write that makes no progress (a full disk) reports ENOSPC like a failed one.
            error = written < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(written);
    }
    // Must precede the rename, or a crash could leave the final name on incomplete data.
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
    }
    return {true, error};
}

bool ReadWholeFile(const std::filesystem::path& path, std::vector<u8>& bytes, u64 max_size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<u64>(st.st_size) <= max_size;
    if (ok) {
        // The size is fixed here: a file that shrinks meanwhile ends the loop early and fails,
        // while bytes appended later are left out.
        std::vector<u8> data(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t got = ::read(fd, data.data() + done, data.size() - done);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            done += static_cast<size_t>(got);
        }
        ok = done == data.size();
        if (ok) {
            bytes = std::move(data);
        }
    }
    ::close(fd);
    return ok;
}

} // namespace Common::FS
