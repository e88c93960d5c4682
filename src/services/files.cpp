/*
 * Serves guest file calls by translating guest paths to host paths and mapping guest descriptors
 * to host ones through a fixed table. An open claims a table slot; later calls on that descriptor
 * hold the registry shared plus the slot's own lock around the host call, while open and close
 * take the registry exclusively. Failures travel as negative codes that carry a guest errno
 * number, and the posix_ wrappers turn them into errno and -1. Calls that take only paths, such as
 * rename, bypass the table.
 */
#include "services/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu.h"
#include "guest_tls.h"
#include "host_lock.h"
#include "memory.h"
#include "services/guest_pointer.h"
#include "resolve.h"
#include "services/identity.h"

namespace files {
namespace {

constexpr std::uint64_t BOUNCE_BYTES = 1 << 20;
constexpr std::uint64_t CONSOLE_CHUNK = 0x40000000;

// FreeBSD open flags.
enum : std::int32_t {
    F_ACCESS = 3,
    F_APPEND = 0x8,
    F_CREATE = 0x200,
    F_TRUNCATE = 0x400,
    F_EXCLUSIVE = 0x800,
    F_DIRECTORY = 0x20000,
};

// The number sits in the low 16 bits and bit 31 makes the result negative, so callers test for <
// 0: errno 2 becomes 0x80020002.
constexpr std::int32_t error_code(int number) {
    return static_cast<std::int32_t>(0x80020000u | static_cast<std::uint32_t>(number));
}

// The index of a slot is the guest descriptor. `active` changes only with the registry held
// exclusively, and `lock` keeps calls on one descriptor from overlapping, since they share a
// single host file position.
struct File {
    int host;
    HostLock lock;
    int active;
    char path[GUEST_PATH_BYTES];
};

File table[FILE_TABLE_SIZE];
pthread_once_t limit_once = PTHREAD_ONCE_INIT;

// The table holds more descriptors than the usual soft limit of 1024 allows.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // 4096 + 256 = 4352 leaves spare descriptors beyond the table. If the hard limit is lower,
        // say 4096, the soft limit is raised only that far.
        const rlim_t wanted = FILE_TABLE_SIZE + 256;
        if (limit.rlim_cur < wanted) {
            limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
}

// Copies a guest path argument; 0 or the errno number its shape gives.
int copy_path(const char* guest, char (&path)[GUEST_PATH_BYTES]) {
    if (guest == nullptr) {
        return G_ENOENT;
    }
    const std::int64_t length = memory_guest_string(guest, path, sizeof(path));
    if (length < 0) {
        return G_EFAULT;
    }
    if (std::uint64_t(length) >= sizeof(path)) {
        return G_ENAMETOOLONG;
    }
    return 0;
}

// Host path of a guest path argument; 0 or an errno number.
int host_path(const char* guest, char* host, bool write) {
    char path[GUEST_PATH_BYTES];
    if (const int error = copy_path(guest, path)) {
        return error;
    }
    return translate(path, host, write);
}

// Reads errno, so it has to run before any other call that could change it, such as an unlock or a
// print.
std::int32_t host_error() {
    return error_code(host_errno(errno));
}

// Registry held shared and the entry's lock held: the descriptor's entry, or null (nothing held).
File* acquire_file(std::int32_t fd) {
    host_lock_shared(&registry);
    // `active` can be read without the slot's lock because holding the registry shared keeps open
    // and close out. Descriptors 0 to 2 fail here, as slots start at 3.
    if (fd < FILE_FIRST || fd >= FILE_TABLE_SIZE || !table[fd].active) {
        host_unlock_shared(&registry);
        return nullptr;
    }
    // Lock order is registry, then slot. The registry stays held until release_file, so the host
    // descriptor cannot be closed meanwhile; a long transfer therefore delays opens and closes.
    host_lock(&table[fd].lock);
    return &table[fd];
}

void release_file(File* file) {
    host_unlock(&file->lock);
    host_unlock_shared(&registry);
}

std::int64_t console_write(std::int32_t fd, const void* buffer, std::uint64_t size) {
    if (size == 0) {
        return 0;
    }
    if (!memory_guest_access(buffer, size, false)) {
        return error_code(G_EFAULT);
    }
    FILE* stream = fd == 1 ? stdout : stderr;
    std::uint64_t done = 0;
    while (done < size) {
        const std::uint64_t chunk = size - done < CONSOLE_CHUNK ? size - done : CONSOLE_CHUNK;
        const std::size_t written = std::fwrite(static_cast<const char*>(buffer) + done, 1, chunk, stream);
        done += written;
        if (written < chunk) {
            // fflush may overwrite errno, so the value left by fwrite is kept for host_error. The
            // error is returned only when no byte was taken.
            const int saved = errno;
            std::fflush(stream);
            errno = saved;
            return done > 0 ? std::int64_t(done) : host_error();
        }
    }
    std::fflush(stream);
    return std::int64_t(size);
}

// Common body of the four read and write calls, moving data through a host buffer of at most 1 MiB
// while the slot's lock is held: a full 2.5 MiB read takes steps of 1, 1 and 0.5 MiB. The
// descriptor is checked before the size, so an empty read on a closed descriptor still answers
// G_EBADF.
std::int64_t transfer(std::int32_t fd, void* buffer, std::uint64_t size, bool writing, std::int64_t offset,
                      bool positioned) {
    // Tested before the offset, so a positioned write to 1 or 2 also goes to the console and its
    // offset is ignored.
    if (writing && (fd == 1 || fd == 2)) {
        return console_write(fd, buffer, size);
    }
    if (positioned && offset < 0) {
        return error_code(G_EINVAL);
    }
    File* file = acquire_file(fd);
    if (file == nullptr) {
        return error_code(G_EBADF);
    }
    if (size == 0) {
        release_file(file);
        return 0;
    }
    if (!memory_guest_access(buffer, size, !writing)) {
        release_file(file);
        return error_code(G_EFAULT);
    }
    const std::uint64_t bounce_size = size < BOUNCE_BYTES ? size : BOUNCE_BYTES;
    auto* bounce = static_cast<char*>(std::malloc(bounce_size));
    if (bounce == nullptr) {
        release_file(file);
        return error_code(G_ENOMEM);
    }
    auto* guest = static_cast<char*>(buffer);
    std::uint64_t done = 0;
    int failure = 0;
    while (done < size) {
        const std::uint64_t chunk = size - done < bounce_size ? size - done : bounce_size;
        if (writing) {
            std::memcpy(bounce, guest + done, chunk);
        }
        const off_t at = off_t(offset + std::int64_t(done));
        const ssize_t moved = writing ? (positioned ? ::pwrite(file->host, bounce, chunk, at)
                                                    : ::write(file->host, bounce, chunk))
                                      : (positioned ? ::pread(file->host, bounce, chunk, at)
                                                    : ::read(file->host, bounce, chunk));
        if (moved < 0) {
            // An interrupted call moved nothing, so `done` is unchanged and the same piece is
            // tried again.
            if (errno == EINTR) {
                continue;
            }
            failure = errno;
            std::fprintf(stderr,
                         "File transfer failed: fd=%d write=%d bytes=%zu offset=%lld destination=%p errno=%u\n", fd,
                         writing ? 1 : 0, std::size_t(chunk), static_cast<long long>(at),
                         static_cast<void*>(guest + done), unsigned(failure));
            break;
        }
        if (!writing && moved > 0) {
            // The invalidation comes before the guest bytes change and covers only the bytes that
            // arrived, not the whole piece.
            gpu_invalidate(reinterpret_cast<std::uint64_t>(guest + done), std::uint64_t(moved));
            std::memcpy(guest + done, bounce, std::size_t(moved));
        }
        done += std::uint64_t(moved);
        // A short count ends the call, as at end of file: with 1.25 MiB left, a 3 MiB read gets 1
        // MiB, then 0.25 MiB, and returns 1310720.
        if (std::uint64_t(moved) < chunk) {
            break;
        }
    }
    std::free(bounce);
    release_file(file);
    // Progress wins over failure: an error after the first piece is only logged, and the caller
    // gets the bytes moved so far.
    if (done > 0) {
        return std::int64_t(done);
    }
    return failure != 0 ? error_code(host_errno(failure)) : 0;
}

} // namespace

HostLock registry;

int host_errno(int host) {
    switch (host) {
    case EPERM:
    case EACCES:
    case EROFS:
        return G_EACCES;
    case ENOENT:
    case ENOTDIR:
        return G_ENOENT;
    // These five have the same number on Linux and FreeBSD, so they pass unchanged. A code whose
    // numbers differ needs its own G_ constant instead.
    case EBADF:
    case EEXIST:
    case EISDIR:
    case EINVAL:
    case ENOSPC:
        return host;
    // Out of descriptors is the game's to handle, not an input/output error.
    case EMFILE:
    case ENFILE:
        return G_EMFILE;
    default:
        return G_EIO;
    }
}

// Returns a descriptor from 3 to 4095 or a negative code. The host file is opened before a slot is
// sought, which keeps disk work outside the exclusive lock but means a full table must close it
// again.
std::int32_t open_file(const char* path, std::int32_t flags, std::uint16_t mode) {
    pthread_once(&limit_once, raise_descriptor_limit);
    // Create and truncate count as writing even when the access bits say read-only, because both
    // can change the host folder.
    const bool write = (flags & (F_ACCESS | F_CREATE | F_TRUNCATE)) != 0;
    char guest[GUEST_PATH_BYTES];
    char host[HOST_PATH_BYTES];
    int error = copy_path(path, guest);
    if (error == 0) {
        error = translate(guest, host, write);
    }
    if (error != 0) {
        return error_code(error);
    }
    const int access = flags & F_ACCESS;
    // Access 0, 1 and 2 mean read, write and both; 3 is also taken as both.
    int host_flags = access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
    host_flags |= O_CLOEXEC;
    if (flags & F_CREATE) {
        host_flags |= O_CREAT;
    }
    if (flags & F_TRUNCATE) {
        host_flags |= O_TRUNC;
    }
    if (flags & F_EXCLUSIVE) {
        host_flags |= O_EXCL;
    }
    if (flags & F_DIRECTORY) {
        host_flags |= O_DIRECTORY;
    }
    // Only permission bits: a game never asks for set-id or sticky files on the host.
    const mode_t host_mode = mode != 0 ? mode_t(mode & 0777) : 0644;
    // The mode matters only when the file is created: 0 gives 0644 and 04755 is cut to 0755,
    // before the umask applies.
    const int descriptor = ::open(host, host_flags, host_mode);
    if (descriptor < 0) {
        const std::int32_t code = host_error();
        std::printf("File open failed: %s errno=%d\n", guest, code & 0xFFFF);
        return code;
    }
    if (flags & F_APPEND) {
        ::lseek(descriptor, 0, SEEK_END);
    }
    int fd = -1;
    host_lock(&registry);
    for (int i = FILE_FIRST; i < FILE_TABLE_SIZE; ++i) {
        if (!table[i].active) {
            fd = i;
            table[i].host = descriptor;
            // No thread can hold or await this lock now: acquire_file takes it only with the
            // registry shared, and the registry is held exclusively here.
            table[i].lock.state.store(0);
            table[i].active = 1;
            std::snprintf(table[i].path, sizeof(table[i].path), "%s", guest);
            break;
        }
    }
    host_unlock(&registry);
    if (fd < 0) {
        ::close(descriptor);
        return error_code(G_EMFILE);
    }
    std::printf("Opened %s fd=%d\n", guest, fd);
    const std::size_t length = std::strlen(guest);
    // A length of at least 6 keeps the pointer inside the string and asks for a character before
    // the suffix: "a.xpps" matches, ".xpps" does not.
    if (length >= 6 && std::strcmp(guest + length - 5, ".xpps") == 0) {
        gpu_file_opened(guest);
    }
    return fd;
}

// Taking the registry exclusively waits for running operations to finish, so the host descriptor
// is idle when closed. Clearing `active` in the same hold lets a later open reuse the number.
std::int32_t close_file(std::int32_t fd) {
    host_lock(&registry);
    if (fd < FILE_FIRST || fd >= FILE_TABLE_SIZE || !table[fd].active) {
        host_unlock(&registry);
        return error_code(G_EBADF);
    }
    ::close(table[fd].host);
    table[fd].active = 0;
    host_unlock(&registry);
    return 0;
}

std::int64_t read_file(std::int32_t fd, void* buffer, std::uint64_t size) {
    return transfer(fd, buffer, size, false, 0, false);
}

std::int64_t write_file(std::int32_t fd, const void* buffer, std::uint64_t size) {
    return transfer(fd, const_cast<void*>(buffer), size, true, 0, false);
}

std::int64_t pread_file(std::int32_t fd, void* buffer, std::uint64_t size, std::int64_t offset) {
    return transfer(fd, buffer, size, false, offset, true);
}

std::int64_t pwrite_file(std::int32_t fd, const void* buffer, std::uint64_t size, std::int64_t offset) {
    return transfer(fd, const_cast<void*>(buffer), size, true, offset, true);
}

std::int64_t lseek_file(std::int32_t fd, std::int64_t offset, std::int32_t origin) {
    if (origin < 0 || origin > 2) {
        return error_code(G_EINVAL);
    }
    File* file = acquire_file(fd);
    if (file == nullptr) {
        return error_code(G_EBADF);
    }
    const off_t position = ::lseek(file->host, off_t(offset), origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
    const std::int64_t answer = position < 0 ? host_error() : std::int64_t(position);
    release_file(file);
    return answer;
}

std::int32_t fstat_file(std::int32_t fd, GuestStat* out) {
    File* file = acquire_file(fd);
    if (file == nullptr) {
        return error_code(G_EBADF);
    }
    struct stat info {};
    const int result = ::fstat(file->host, &info);
    // Converted before release_file, whose unlocks might change errno.
    const std::int32_t error = result != 0 ? host_error() : 0;
    release_file(file);
    if (error != 0) {
        return error;
    }
    if (!guest_writable(out)) {
        return error_code(G_EFAULT);
    }
    GuestStat stat{};
    stat.dev = std::uint32_t(info.st_dev);
    stat.ino = std::uint32_t(info.st_ino);
    // Just two kinds are reported, directory or regular file, both with permission bits 0444
    // whatever the host mode is.
    stat.mode = S_ISDIR(info.st_mode) ? 0x4124 : 0x8124;
    stat.nlink = std::uint16_t(info.st_nlink);
    stat.size = info.st_size;
    // Rounds the file length up to 512-byte units, whatever the disk usage: 513 bytes give 1024 /
    // 512 = 2, and an empty file gives 0.
    stat.blocks = (info.st_size + 511) / 512;
    stat.blksize = 4096;
    stat.atime = {info.st_atim.tv_sec, info.st_atim.tv_nsec};
    stat.mtime = {info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    stat.ctime = {info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
    stat.birthtime = stat.ctime;
    std::memcpy(out, &stat, sizeof(stat));
    return 0;
}

std::int32_t stat_file(const char* path, GuestStat* out) {
    if (out == nullptr) {
        return error_code(G_EFAULT);
    }
    // The file is opened read-only just to be examined, so this needs a free slot, and a file that
    // cannot be opened answers with the open's error.
    const std::int32_t fd = open_file(path, 0, 0);
    if (fd < 0) {
        return fd;
    }
    const std::int32_t answer = fstat_file(fd, out);
    close_file(fd);
    return answer;
}

std::int32_t fsync_file(std::int32_t fd) {
    File* file = acquire_file(fd);
    if (file == nullptr) {
        return error_code(G_EBADF);
    }
    const std::int32_t answer = ::fsync(file->host) == 0 ? 0 : host_error();
    release_file(file);
    return answer;
}

std::int32_t ftruncate_file(std::int32_t fd, std::int64_t size) {
    if (size < 0) {
        return error_code(G_EINVAL);
    }
    File* file = acquire_file(fd);
    if (file == nullptr) {
        return error_code(G_EBADF);
    }
    const std::int32_t answer = ::ftruncate(file->host, off_t(size)) == 0 ? 0 : host_error();
    release_file(file);
    return answer;
}

std::int32_t truncate_file(const char* path, std::int64_t size) {
    // Flag 1 is write-only without create, so a missing file is an error and is not made.
    const std::int32_t fd = open_file(path, 1, 0);
    if (fd < 0) {
        return fd;
    }
    const std::int32_t answer = ftruncate_file(fd, size);
    close_file(fd);
    return answer;
}

// The guest's mode is ignored; the new folder gets 0777 less the process umask.
std::int32_t mkdir_file(const char* path, std::uint16_t) {
    char host[HOST_PATH_BYTES];
    if (const int error = host_path(path, host, true)) {
        return error_code(error);
    }
    return ::mkdir(host, 0777) == 0 ? 0 : host_error();
}

std::int32_t unlink_file(const char* path) {
    char host[HOST_PATH_BYTES];
    if (const int error = host_path(path, host, true)) {
        return error_code(error);
    }
    return ::unlink(host) == 0 ? 0 : host_error();
}

std::int32_t rename_file(const char* from, const char* to) {
    char host_from[HOST_PATH_BYTES];
    char host_to[HOST_PATH_BYTES];
    int error = host_path(from, host_from, true);
    if (error == 0) {
        error = host_path(to, host_to, true);
    }
    if (error != 0) {
        return error_code(error);
    }
    return ::rename(host_from, host_to) == 0 ? 0 : host_error();
}

namespace {
// Undoes error_code: 0x80020009 stores 9 and returns -1. Byte counts, zero included, pass through.
std::int64_t posix_result(std::int64_t result) {
    if (result < 0) {
        *runtime_errno() = std::int32_t(result & 0xFFFF);
        return -1;
    }
    return result;
}
} // namespace

std::int64_t posix_write(std::int32_t fd, const void* buffer, std::uint64_t size) {
    return posix_result(write_file(fd, buffer, size));
}

std::int64_t posix_read(std::int32_t fd, void* buffer, std::uint64_t size) {
    return posix_result(read_file(fd, buffer, size));
}

} // namespace files

int runtime_replace_file(const char* path, const char* pending, const void* data, std::uint64_t size) {
    FILE* file = std::fopen(pending, "wb");
    if (file == nullptr) {
        return -1;
    }
    // The order matters: fflush hands the stdio buffer to the kernel, fsync forces it to disk, and
    // only then may rename replace `path`. fclose stands apart from this chain so that the stream
    // is closed even after a failed write.
    const bool written = std::fwrite(data, 1, size, file) == size && std::fflush(file) == 0 &&
                         ::fsync(fileno(file)) == 0;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        return -1;
    }
    return std::rename(pending, path) == 0 ? 0 : -1;
}

// The sceKernel names return negative codes directly, while the read and write names, with or
// without an underscore, go to the wrappers that set errno.
std::uint64_t file_resolve(const char* identity) {
    using namespace files;
    static const Served served[] = {
        SERVED_FUNCTION("sceKernelOpen", open_file),
        SERVED_FUNCTION("sceKernelClose", close_file),
        SERVED_FUNCTION("sceKernelRead", read_file),
        SERVED_FUNCTION("sceKernelWrite", write_file),
        SERVED_FUNCTION("sceKernelPread", pread_file),
        SERVED_FUNCTION("sceKernelPwrite", pwrite_file),
        SERVED_FUNCTION("sceKernelLseek", lseek_file),
        SERVED_FUNCTION("sceKernelFstat", fstat_file),
        SERVED_FUNCTION("sceKernelStat", stat_file),
        SERVED_FUNCTION("sceKernelFsync", fsync_file),
        SERVED_FUNCTION("sceKernelFtruncate", ftruncate_file),
        SERVED_FUNCTION("sceKernelTruncate", truncate_file),
        SERVED_FUNCTION("sceKernelMkdir", mkdir_file),
        SERVED_FUNCTION("sceKernelUnlink", unlink_file),
        SERVED_FUNCTION("sceKernelRename", rename_file),
        SERVED_FUNCTION("_write", posix_write),
        SERVED_FUNCTION("write", posix_write),
        SERVED_FUNCTION("_read", posix_read),
        SERVED_FUNCTION("read", posix_read),
    };
    return served_in_library(identity, kLibKernel, served);
}
