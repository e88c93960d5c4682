// The game's file calls: guest paths under the game folder, the user data folder and mounted save
// folders, translated to host paths, and a table of guest descriptors over host descriptors.
#pragma once

#include <cstdint>

#include "host_lock.h"

// Maps an import identity to the host function that serves it, or 0.
std::uint64_t file_resolve(const char* identity);

// The user data folder and the save root, fixed by the first call that needs them.
const char* runtime_user_root();
const char* runtime_save_root();

// Mount slot 0..15: guest paths under `guest` (such as "/savedata0") reach the folder `host`.
// -1 for a bad slot or a text that does not fit.
int runtime_file_mount(int slot, const char* guest, const char* host, int readonly);
void runtime_file_unmount(int slot);

// Writes `size` bytes to `pending`, flushes them to disk and renames the file to `path`, so that a
// crash leaves either the old file or the new one whole. 0, or -1 when any step failed (a short
// write leaves the pending file behind).
int runtime_replace_file(const char* path, const char* pending, const void* data, std::uint64_t size);

namespace files {

constexpr int FILE_TABLE_SIZE = 4096;
constexpr int FILE_FIRST = 3;
constexpr int MOUNT_SLOTS = 16;
constexpr std::uint64_t HOST_PATH_BYTES = 2048;
constexpr std::uint64_t GUEST_PATH_BYTES = 1024;

// FreeBSD errno numbers answered to the game.
enum GuestErrno : int {
    G_ENOENT = 2,
    G_EIO = 5,
    G_EBADF = 9,
    G_ENOMEM = 12,
    G_EACCES = 13,
    G_EFAULT = 14,
    G_EINVAL = 22,
    G_EMFILE = 24,
    G_EROFS = 30,
    G_ENAMETOOLONG = 63,
};

// Guards the descriptor table and the mount table together: held shared by every descriptor
// operation and by translation, exclusively by open, close, mount and unmount, so that a
// descriptor is never closed or reused while an operation on it runs.
extern HostLock registry;

struct Timestamp {
    std::int64_t sec;
    std::int64_t nsec;
};

// The guest's stat record.
struct GuestStat {
    std::uint32_t dev;
    std::uint32_t ino;
    std::uint16_t mode;
    std::uint16_t nlink;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t rdev;
    Timestamp atime;
    Timestamp mtime;
    Timestamp ctime;
    std::int64_t size;
    std::int64_t blocks;
    std::uint32_t blksize;
    std::uint32_t flags;
    std::uint32_t gen;
    std::int32_t spare;
    Timestamp birthtime;
};
static_assert(sizeof(GuestStat) == 120);

// Host path of a guest path; 0 or a FreeBSD errno number (2, 13, 30, 63).
int translate(const char* guest, char* host, bool write);

// Guest errno number for a host errno value.
int host_errno(int host);

std::int32_t open_file(const char* path, std::int32_t flags, std::uint16_t mode);
std::int32_t close_file(std::int32_t fd);
std::int64_t read_file(std::int32_t fd, void* buffer, std::uint64_t size);
std::int64_t write_file(std::int32_t fd, const void* buffer, std::uint64_t size);
std::int64_t pread_file(std::int32_t fd, void* buffer, std::uint64_t size, std::int64_t offset);
std::int64_t pwrite_file(std::int32_t fd, const void* buffer, std::uint64_t size, std::int64_t offset);
std::int64_t lseek_file(std::int32_t fd, std::int64_t offset, std::int32_t origin);
std::int32_t fstat_file(std::int32_t fd, GuestStat* stat);
std::int32_t stat_file(const char* path, GuestStat* stat);
std::int32_t fsync_file(std::int32_t fd);
std::int32_t ftruncate_file(std::int32_t fd, std::int64_t size);
std::int32_t truncate_file(const char* path, std::int64_t size);
std::int32_t mkdir_file(const char* path, std::uint16_t mode);
std::int32_t unlink_file(const char* path);
std::int32_t rename_file(const char* from, const char* to);
std::int64_t posix_write(std::int32_t fd, const void* buffer, std::uint64_t size);
std::int64_t posix_read(std::int32_t fd, void* buffer, std::uint64_t size);

} // namespace files
