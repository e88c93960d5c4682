// The file service as a game reaches it: guest programs open, read, write, seek and stat files in the
// game folder and the user data folder, and get the platform's error codes for what must fail.
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "guest_fixture.h"

namespace {

// Put in front of each guest program below. The error codes are 0x80020000 plus the platform's
// error number, cast to int so that they compare equal to the negative return values: EBADF_ ends
// in 9 and EFAULT_ in 0xE, or 14. The sceKernel calls return these codes directly, while plain
// read and write return -1 and leave the bare 9 or 14 in __error. The service fills Stat by
// layout, so the order and width of its fields must not change.
const char file_imports[] = R"(
extern int sceKernelOpen(const char* path, int flags, u16 mode);
extern int sceKernelClose(int fd);
extern i64 sceKernelRead(int fd, void* buffer, u64 size);
extern i64 sceKernelWrite(int fd, const void* buffer, u64 size);
extern i64 sceKernelPread(int fd, void* buffer, u64 size, i64 offset);
extern i64 sceKernelPwrite(int fd, const void* buffer, u64 size, i64 offset);
extern i64 sceKernelLseek(int fd, i64 offset, int origin);
extern int sceKernelFstat(int fd, void* stat);
extern int sceKernelStat(const char* path, void* stat);
extern int sceKernelFtruncate(int fd, i64 size);
extern int sceKernelTruncate(const char* path, i64 size);
extern int sceKernelMkdir(const char* path, u16 mode);
extern int sceKernelUnlink(const char* path);
extern int sceKernelRename(const char* from, const char* to);
extern i64 write(int fd, const void* buffer, u64 size);
extern i64 read(int fd, void* buffer, u64 size);
extern int* __error(void);
struct Stat { u32 dev, ino; u16 mode, nlink; u32 uid, gid, rdev; i64 times[6]; i64 size, blocks;
              u32 blksize, flags, gen; int spare; i64 birth[2]; };
#define ENOENT_ (int)0x80020002
#define EBADF_ (int)0x80020009
#define EACCES_ (int)0x8002000D
#define EFAULT_ (int)0x8002000E
#define EEXIST_ (int)0x80020011
#define EISDIR_ (int)0x80020015
#define EINVAL_ (int)0x80020016
#define EROFS_ (int)0x8002001E
#define ENAMETOOLONG_ (int)0x8002003F
)";

// A game folder with data/file.bin holding "0123456789", named in game_dir.txt.
void make_game_folder(const ScratchDir& dir) {
    std::filesystem::create_directories(dir.file("game/data"));
    dir.write("game/data/file.bin", std::string("0123456789"));
    // This file is how a run learns of its game folder; a test that skips this helper runs without
    // one.
    dir.write("game_dir.txt", dir.file("game") + "\n");
}

} // namespace

// Reading the game folder: absolute, relative and case-folded paths, seeks, positioned reads, end of
// file; and every path shape the translation refuses, with its code.
TEST(FileService, GameFolderReadsAndPathRules) {
    ScratchDir dir;
    make_game_folder(dir);
    // The checks build on one file position: 4 bytes are read, a seek to 2 leaves 8 of the 10, and
    // the next read gives 0 for end of file. The seek by -4 from the end then gives 6. Mode 0x4124
    // is a directory with permissions 0444, and 0x8124 a regular file with the same. The long path
    // is "/data/" plus filler up to index 1022, 1023 characters in all; overwriting its terminator
    // with 'a' makes it 1024, the first length refused.
    const GuestRun run = run_service_guest(dir, std::string(file_imports) + R"(
static char long_path[1100];
static int open_ro(const char* path) { return sceKernelOpen(path, 0, 0); }
int guest_main(void* p, void* e) {
    char buffer[32];
    int fd = open_ro("/app0/data/file.bin");
    CHECK(0, fd >= 3);
    CHECK(1, sceKernelRead(fd, buffer, 4) == 4 && same(buffer, "0123", 4));
    CHECK(2, sceKernelLseek(fd, 2, 0) == 2);
    CHECK(3, sceKernelRead(fd, buffer, 32) == 8 && same(buffer, "23456789", 8));
    CHECK(4, sceKernelRead(fd, buffer, 32) == 0);
    CHECK(5, sceKernelPread(fd, buffer, 3, 5) == 3 && same(buffer, "567", 3));
    CHECK(6, sceKernelPread(fd, buffer, 3, -1) == EINVAL_);
    CHECK(7, sceKernelLseek(fd, 0, 3) == EINVAL_ && sceKernelLseek(fd, -4, 2) == 6);
    CHECK(8, sceKernelClose(fd) == 0 && sceKernelClose(fd) == EBADF_);
    fd = open_ro("data/file.bin");
    CHECK(9, fd >= 3 && sceKernelClose(fd) == 0);
    fd = open_ro("/app0/Data/FILE.BIN");
    CHECK(10, fd >= 3 && sceKernelRead(fd, buffer, 2) == 2 && same(buffer, "01", 2));
    sceKernelClose(fd);
    CHECK(11, open_ro("/APP0/data/file.bin") == ENOENT_ && open_ro("/app0x/y") == ENOENT_);
    CHECK(12, open_ro("/app0/data/../data/file.bin") == EACCES_ && open_ro("/temp0/..") == EACCES_);
    CHECK(13, open_ro("x:/y") == EACCES_ && open_ro("/data/a\\b") == EACCES_);
    CHECK(14, open_ro("/app0/.../x") == ENOENT_ && open_ro("/app0/missing.bin") == ENOENT_);
    CHECK(15, sceKernelOpen("/app0/data/file.bin", 1, 0) == EROFS_);
    CHECK(16, sceKernelOpen("/app0/data/file.bin", 2, 0) == EROFS_);
    CHECK(17, sceKernelOpen("/app0/data/new.bin", 0x200, 0) == EROFS_);
    CHECK(18, sceKernelOpen("/app0/data/file.bin", 0x400, 0) == EROFS_);
    CHECK(19, sceKernelMkdir("/app0/newdir", 0777) == EROFS_ && sceKernelUnlink("/app0/data/file.bin") == EROFS_);
    /* 1023 characters are translated (the file is missing); 1024 are too long. */
    copy(long_path, "/data/", 6);
    for (int i = 6; i < 1023; ++i) long_path[i] = (i % 2) ? 'a' : '/';
    long_path[1023] = 0;
    CHECK(20, open_ro(long_path) == ENOENT_);
    long_path[1023] = 'a';
    long_path[1024] = 0;
    CHECK(21, open_ro(long_path) == ENAMETOOLONG_);
    CHECK(22, open_ro("") == ENOENT_ && open_ro(0) == ENOENT_);
    struct Stat st;
    fill(&st, 0xff, sizeof(st));
    CHECK(23, sceKernelStat("/app0/data", &st) == 0 && st.mode == 0x4124 && st.uid == 0);
    CHECK(24, sceKernelStat("/app0/data/file.bin", &st) == 0 && st.mode == 0x8124 && st.size == 10 &&
              st.blocks == 1 && st.blksize == 4096);
    kel_test_report(failures, 0);
    return 0;
}
)");
    EXPECT_GUEST_PASSED(run);
    // Descriptors 0 to 2 belong to the console, so the first file a game opens gets 3. The log
    // must name the path as the game gave it, not the host path.
    EXPECT_NE(run.result.out.find("Opened /app0/data/file.bin fd=3\n"), std::string::npos) << run.result.out;
    EXPECT_NE(run.result.out.find("File open failed: /app0/missing.bin errno=2\n"), std::string::npos);
}

// Writing in the user data folder: create, append, seek-and-write, truncate, folders, rename and
// unlink; the console descriptors; directories; the descriptor table beyond the usual soft limit.
TEST(FileService, UserFolderWritesAndDescriptors) {
    ScratchDir dir;
    // The game folder is needed here too: the descriptor rounds open data/file.bin over and over.
    make_game_folder(dir);
    // The runtime must raise the soft limit itself to fill its table.
    rlimit saved{};
    // Kept so that the limit can be put back: it applies to the whole process and is inherited by
    // the programs it starts.
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    // Only the soft limit drops. The hard limit stays, because an unprivileged process can raise
    // its soft limit no further than that.
    lowered.rlim_cur = 1024;
    setrlimit(RLIMIT_NOFILE, &lowered);
    // Appending "XY" to "hello" gives "helloXY". The seek to 0 then makes "Z" replace the "h",
    // although the file was opened for appending, so a host O_APPEND descriptor would fail here:
    // it sends every write to the end. Writing "!" at 8 leaves a zero byte at 7, hence 9 bytes.
    // The table holds descriptors 3 to 4095, which is 4093 files, and one more open gives
    // 0x80020018. Every earlier step must close what it opened or that count falls short. The last
    // rounds expect 3 each time, the lowest free number.
    const GuestRun run = run_service_guest(dir, std::string(file_imports) + R"(
static int fds[4093];
int guest_main(void* p, void* e) {
    char buffer[32];
    int fd = sceKernelOpen("/data/out.bin", 0x601, 0666);
    CHECK(0, fd >= 3 && sceKernelWrite(fd, "hello", 5) == 5 && sceKernelClose(fd) == 0);
    fd = sceKernelOpen("/data/out.bin", 0x9, 0);
    CHECK(1, sceKernelWrite(fd, "XY", 2) == 2);
    CHECK(2, sceKernelLseek(fd, 0, 0) == 0 && sceKernelWrite(fd, "Z", 1) == 1);
    CHECK(3, sceKernelPwrite(fd, "!", 1, 8) == 1);
    sceKernelClose(fd);
    fd = sceKernelOpen("/data/out.bin", 0, 0);
    CHECK(4, sceKernelRead(fd, buffer, 32) == 9 && same(buffer, "ZelloXY\0!", 9));
    struct Stat st;
    CHECK(5, sceKernelFstat(fd, &st) == 0 && st.size == 9 && st.mode == 0x8124);
    CHECK(6, sceKernelFtruncate(fd, -1) == EINVAL_);
    sceKernelClose(fd);
    CHECK(7, sceKernelTruncate("/data/out.bin", 3) == 0 && sceKernelStat("/data/out.bin", &st) == 0 && st.size == 3);
    CHECK(8, sceKernelMkdir("/data/sub", 0) == 0 && sceKernelMkdir("/data/sub", 0) == EEXIST_);
    CHECK(9, sceKernelRename("/data/out.bin", "/data/sub/moved.bin") == 0);
    CHECK(10, sceKernelUnlink("/data/sub/moved.bin") == 0 && sceKernelUnlink("/data/sub/moved.bin") == ENOENT_);
    CHECK(11, sceKernelRename("/data/sub", "/data/../sub") == EACCES_);
    fd = sceKernelOpen("/temp0/t.bin", 0x202, 0);
    CHECK(12, fd >= 3 && sceKernelClose(fd) == 0);
    /* Set-id and sticky bits of the game's mode never reach the host file. */
    fd = sceKernelOpen("/data/mode.bin", 0x201, 07777);
    CHECK(21, fd >= 3 && sceKernelClose(fd) == 0);
    /* Directories open as directories and cannot be read as files. */
    fd = sceKernelOpen("/data", 0x20000, 0);
    CHECK(13, fd >= 3 && sceKernelRead(fd, buffer, 4) == EISDIR_ && sceKernelFstat(fd, &st) == 0 && st.mode == 0x4124);
    sceKernelClose(fd);
    CHECK(14, sceKernelOpen("/temp0/t.bin", 0x20000, 0) == ENOENT_);
    /* Console and bad descriptors. */
    CHECK(15, write(2, "guest says hi\n", 14) == 14);
    CHECK(16, sceKernelRead(0, buffer, 4) == EBADF_ && sceKernelRead(4000, buffer, 4) == EBADF_);
    CHECK(17, read(4000, buffer, 4) == -1 && *__error() == 9);
    CHECK(18, sceKernelWrite(-5, "x", 1) == EBADF_ && sceKernelClose(2) == EBADF_);
    /* The whole table, far more than the host's usual soft limit, then one more; then 1000 more
       open-close rounds. */
    int opened = 0;
    for (int i = 0; i < 4093; ++i) {
        fds[i] = sceKernelOpen("/app0/data/file.bin", 0, 0);
        if (fds[i] >= 3) ++opened;
    }
    detail = (u64)opened;
    CHECK(19, opened == 4093 && fds[4092] == 4095 && sceKernelOpen("/app0/data/file.bin", 0, 0) == (int)0x80020018);
    for (int i = 0; i < 4093; ++i) sceKernelClose(fds[i]);
    int rounds = 0;
    for (int i = 0; i < 1000; ++i) {
        fd = sceKernelOpen("/app0/data/file.bin", 0, 0);
        if (fd == 3 && sceKernelClose(fd) == 0) ++rounds;
    }
    CHECK(20, rounds == 1000);
    kel_test_report(failures, detail);
    return 0;
}
)");
    // Done before any expectation, since a failing ASSERT leaves the test at once and would keep
    // the lowered limit for the tests after it.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_GUEST_PASSED(run);
    // The guest's write to descriptor 2 has to arrive on the error stream of the run.
    EXPECT_NE(run.result.err.find("guest says hi\n"), std::string::npos);
    // Still in place because the rename to "/data/../sub" was refused.
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("data/sub")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("temp0/t.bin")));
    struct stat info {};
    // Must be an ASSERT: if stat failed, info would stay zeroed and the mode check below would
    // pass without a file.
    ASSERT_EQ(stat(dir.file("data/mode.bin").c_str(), &info), 0);
    // The game asked for 07777. The mask 07000 picks out set-user-id, set-group-id and sticky, and
    // leaves the ordinary permission bits uncompared.
    EXPECT_EQ(info.st_mode & 07000, 0u);
}

// Pointers and lengths the game gets wrong are refused with EFAULT, never followed.
TEST(FileService, BadPointersAnswerFault) {
    ScratchDir dir;
    make_game_folder(dir);
    // Each bad pointer fails in its own way. Address 16 is not mapped, read_only is mapped but
    // cannot be written, and -8 with a length of 16 wraps past the top of the address space to 8.
    // A length of 1 << 62 starts in a good buffer and runs far beyond it; it is refused although
    // the file has only 10 bytes, so the whole range counts, not just the part that would be
    // filled. Check 11 reads "0123" from the start, which shows that no refused read moved the
    // file position.
    const GuestRun run = run_service_guest(dir, std::string(file_imports) + R"(
static const char read_only[64] = "constant";
int guest_main(void* p, void* e) {
    char buffer[32];
    int fd = sceKernelOpen("/app0/data/file.bin", 0, 0);
    CHECK(0, fd >= 3);
    CHECK(1, sceKernelRead(fd, (void*)16, 4) == EFAULT_);
    CHECK(2, sceKernelRead(fd, (void*)read_only, 4) == EFAULT_ && same(read_only, "constant", 8));
    CHECK(3, sceKernelRead(fd, buffer, 1ull << 62) == EFAULT_);
    CHECK(4, sceKernelPread(fd, (void*)-8ll, 16, 0) == EFAULT_);
    CHECK(5, sceKernelFstat(fd, 0) == EFAULT_ && sceKernelFstat(fd, (void*)read_only) == EFAULT_);
    CHECK(6, sceKernelStat("/app0/data/file.bin", 0) == EFAULT_);
    CHECK(7, sceKernelOpen((const char*)16, 0, 0) == EFAULT_ && sceKernelMkdir((const char*)16, 0) == EFAULT_);
    CHECK(8, sceKernelRename("/data/x", (const char*)16) == EFAULT_);
    CHECK(9, read(fd, (void*)16, 4) == -1 && *__error() == 14);
    CHECK(10, write(1, (void*)16, 4) == -1 && *__error() == 14);
    /* A good read still works after all that, from where the file stood. */
    CHECK(11, sceKernelRead(fd, buffer, 4) == 4 && same(buffer, "0123", 4));
    int out = sceKernelOpen("/data/w.bin", 0x601, 0);
    CHECK(12, sceKernelWrite(out, (void*)16, 4) == EFAULT_ && sceKernelWrite(out, buffer, 1ull << 62) == EFAULT_);
    kel_test_report(failures, 0);
    return 0;
}
)");
    EXPECT_GUEST_PASSED(run);
}

// Without a game folder the game-folder prefixes name nothing, not the host's root folder.
TEST(FileService, NoGameFolderRefusesGamePaths) {
    // make_game_folder is left out on purpose, so no game_dir.txt exists. The guest asks for
    // etc/passwd because Linux hosts have that file: if a prefix were replaced by an empty folder
    // name, the path would become /etc/passwd and the open would succeed. The last path is
    // relative, which also resolves against the game folder.
    ScratchDir dir;
    const GuestRun run = run_service_guest(dir, std::string(file_imports) + R"(
int guest_main(void* p, void* e) {
    CHECK(0, sceKernelOpen("/app0/etc/passwd", 0, 0) == ENOENT_);
    CHECK(1, sceKernelOpen("/hostapp/etc/passwd", 0, 0) == ENOENT_);
    CHECK(2, sceKernelOpen("etc/passwd", 0, 0) == ENOENT_);
    kel_test_report(failures, 0);
    return 0;
}
)");
    EXPECT_GUEST_PASSED(run);
}

// An empty KEL_USER_DIR counts as unset: the user data folder is the default one the GPU library
// is given too, never a folder created beside the program.
TEST(FileService, EmptyUserFolderVariableMeansTheDefaultFolder) {
    ScratchDir dir;
    // Where a folder named "user" would appear if the empty variable were taken as a relative path
    // next to the program.
    const std::filesystem::path beside_program = std::filesystem::path(probe_path()).parent_path() / "user";
    // Noted before the run, since such a folder may already be there from other use; the test then
    // compares before and after instead of demanding that it is absent.
    const bool existed = std::filesystem::exists(beside_program);
    // XDG_DATA_HOME points into the scratch folder, so the default user folder lands there and the
    // test leaves the real home folder alone.
    const GuestRun run = run_service_guest(dir, std::string(file_imports) + R"(
int guest_main(void* p, void* e) {
    const int fd = sceKernelOpen("/data/marker.bin", 0x601, 0);
    CHECK(0, fd >= 3 && sceKernelWrite(fd, "m", 1) == 1 && sceKernelClose(fd) == 0);
    kel_test_report(failures, 0);
    return 0;
}
)", {}, {"KEL_USER_DIR=", "XDG_DATA_HOME=" + dir.file("xdg")});
    EXPECT_GUEST_PASSED(run);
    // The guest's /data is the data folder inside kel-pc, under XDG_DATA_HOME. Finding the marker
    // there proves which folder was chosen; the guest's own checks would pass with any writable
    // one.
    EXPECT_TRUE(std::filesystem::exists(dir.file("xdg/kel-pc/data/marker.bin")));
    EXPECT_EQ(std::filesystem::exists(beside_program), existed);
}
