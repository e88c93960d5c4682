// Save data on disk in the user data folder: one guest run creates a save, another reads it back;
// mounting rules, parameter records, icons, searches, and a run killed while it writes.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "guest_fixture.h"

namespace {

// The save functions a guest program imports, given by library and name. A function newly declared
// in save_imports has to be added to this list as well before a guest can call it from this
// library.
Identities save_identities() {
    Identities ids;
    return add_identities(ids, "libSceSaveData",
                          "sceSaveDataInitialize3 sceSaveDataTerminate sceSaveDataMount2 sceSaveDataUmount "
                          "sceSaveDataSetParam sceSaveDataDirNameSearch sceSaveDataSaveIcon");
}

// C source put in front of each guest program below. The structs spell out their padding because
// the service reads and writes them by offset, so a changed field size would shift what follows.
// In Param, 128 + 128 + 1024 puts user_param at 1280 and mtime at 1288, and the whole record is
// 1328 bytes, the size of param.bin. The mount helper fills the result with 0xee first, so a field
// the service leaves unwritten cannot pass for 0 or 1. The payload's size counts its closing zero
// byte: 21 bytes.
const char save_imports[] = R"(
struct DirName { char name[32]; };
struct Point { char name[16]; };
struct Mount { int user; u32 pad; const struct DirName* dir; u64 blocks; u32 mode; char reserved[32]; u32 pad2; };
struct MountResult { struct Point point; u64 required; u32 unused; u32 status; char reserved[28]; u32 pad; };
struct Param { char title[128]; char subtitle[128]; char detail[1024]; u32 user_param; u32 pad; i64 mtime; char reserved[32]; };
struct Search { int user; u32 pad; const void* title; const struct DirName* dir; u32 key; u32 order; char reserved[32]; };
struct SearchInfo { u64 blocks; u64 free_blocks; char reserved[32]; };
struct Result { u32 hits; u32 pad; struct DirName* names; u32 capacity; u32 count; struct Param* params;
                struct SearchInfo* infos; char reserved[12]; u32 pad2; };
struct Icon { const void* buffer; u64 buffer_size; u64 data_size; char reserved[32]; };
extern int sceSaveDataInitialize3(const void* params);
extern int sceSaveDataTerminate(void);
extern int sceSaveDataMount2(const struct Mount* mount, struct MountResult* result);
extern int sceSaveDataUmount(const struct Point* point);
extern int sceSaveDataSetParam(const struct Point* point, u32 type, const void* buffer, u64 size);
extern int sceSaveDataDirNameSearch(const struct Search* query, struct Result* result);
extern int sceSaveDataSaveIcon(const struct Point* point, const struct Icon* icon);
extern int sceKernelOpen(const char* path, int flags, u16 mode);
extern int sceKernelClose(int fd);
extern i64 sceKernelRead(int fd, void* buffer, u64 size);
extern i64 sceKernelWrite(int fd, const void* buffer, u64 size);
extern int sceKernelRename(const char* from, const char* to);
static struct DirName dir_name(const char* name) {
    struct DirName d;
    fill(&d, 0, sizeof(d));
    copy(d.name, name, length(name));
    return d;
}
static int mount(const char* name, u32 mode, struct MountResult* result) {
    struct DirName d = dir_name(name);
    struct Mount m;
    fill(&m, 0, sizeof(m));
    m.user = 1;
    m.dir = &d;
    m.mode = mode;
    fill(result, 0xee, sizeof(*result));
    return sceSaveDataMount2(&m, result);
}
static const unsigned char payload[] = "save payload \x01\x02\x03 end";
)";

// A file that cannot be opened gives an empty string, not an error, so callers notice a missing
// file by its size or content.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder for user 1, the user the guest's mount helper asks for. A save is the folder with its
// name in here, and its metadata lies beside it in a second folder ending in .sce_sys.
std::string title_folder(const ScratchDir& dir) {
    return dir.file("savedata/1/GAME00001");
}

// A save folder with a parameter record made by the host, as an earlier run would have left it.
void make_save(const ScratchDir& dir, const std::string& name, uint32_t user_param, uint64_t dis_bytes) {
    const std::string data = title_folder(dir) + "/" + name;
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(data + ".sce_sys");
    // A zeroed record of the full 1328 bytes, with the save's name as its title at offset 0 and
    // the user parameter at 1280. The title field is 128 bytes, so a longer name would run into
    // the subtitle.
    std::string record(1328, '\0');
    std::memcpy(record.data(), name.data(), name.size());
    std::memcpy(record.data() + 1280, &user_param, 4);
    std::ofstream(data + ".sce_sys/param.bin", std::ios::binary) << record;
    // The size of this file decides how many blocks a search reports for the save; with 0 the file
    // is not made and the save counts 0 blocks.
    if (dis_bytes > 0) {
        std::ofstream(data + "/dis.dat", std::ios::binary) << std::string(dis_bytes, 'd');
    }
}

} // namespace

// The first run creates a save with data, parameters and icon and checks the mount rules; the
// second run mounts it read-only and reads exactly the same bytes.
TEST(SaveData, CreatedByOneRunReadByTheNext) {
    // Both runs use this one folder, which is all that carries the save from the first process to
    // the second.
    ScratchDir dir;
    // Mode 0x20 creates a missing save and answers status 1; mode 2 fails because the save does
    // not exist yet, and mode 4 because it already does. A save that is mounted cannot be mounted
    // again. The checks run in order and build on each other: the unmount in check 13 frees every
    // slot, so the loop fills exactly sixteen, SLOTa0 to SLOTb5, and SLOTb6 is refused. Check 22
    // then frees slot 3 to have room for the read-only mount, whose refused writes must leave the
    // record and icon as they were.
    const GuestRun first = run_service_guest(dir, std::string(save_imports) + R"(
static char long_title[200];
static struct MountResult many[17];
int guest_main(void* p, void* e) {
    struct MountResult r;
    CHECK(0, mount("SAVE01", 0x20, &r) == (int)0x809F0001);
    CHECK(1, sceSaveDataInitialize3(0) == 0);
    CHECK(2, mount("SAVE01", 2, &r) == (int)0x809F0008);
    CHECK(3, mount("SAVE01", 0x20, &r) == 0 && same(r.point.name, "/savedata0", 11) && r.status == 1 && r.required == 0);
    struct MountResult again;
    CHECK(4, mount("SAVE01", 0x20, &again) == (int)0x809F000D);
    int fd = sceKernelOpen("/savedata0/data.bin", 0x601, 0);
    CHECK(5, fd >= 3 && sceKernelWrite(fd, payload, sizeof(payload)) == sizeof(payload) && sceKernelClose(fd) == 0);
    for (int i = 0; i < 200; ++i) long_title[i] = 'a' + i % 26;
    CHECK(6, sceSaveDataSetParam(&r.point, 1, long_title, 200) == 0);
    CHECK(7, sceSaveDataSetParam(&r.point, 2, "Chapter 3", 100) == 0 && sceSaveDataSetParam(&r.point, 3, "Detail text", 4) == 0);
    u32 value = 0xC0FFEE;
    CHECK(8, sceSaveDataSetParam(&r.point, 4, &value, 4) == 0 && sceSaveDataSetParam(&r.point, 4, &value, 2) == (int)0x809F0000);
    CHECK(9, sceSaveDataSetParam(&r.point, 6, &value, 4) == (int)0x809F0000 && sceSaveDataSetParam(&r.point, 0, &value, 4) == (int)0x809F0000 &&
             sceSaveDataSetParam(&r.point, 1, 0, 4) == (int)0x809F0000 && sceSaveDataSetParam(&r.point, 4, (void*)16, 4) == (int)0x809F0000);
    struct Icon icon = {"\x89PNG fake icon", 14, 14, {0}};
    CHECK(10, sceSaveDataSaveIcon(&r.point, &icon) == 0);
    icon.buffer_size = 3;
    CHECK(11, sceSaveDataSaveIcon(&r.point, &icon) == (int)0x809F0000 && sceSaveDataSaveIcon(&r.point, 0) == (int)0x809F0000);
    struct Point nowhere = {"/savedata9"};
    CHECK(12, sceSaveDataSetParam(&nowhere, 2, "x", 1) == (int)0x809F0004 && sceSaveDataUmount(&nowhere) == (int)0x809F0004);
    CHECK(13, sceSaveDataUmount(&r.point) == 0 && sceSaveDataUmount(&r.point) == (int)0x809F0004);
    CHECK(14, mount("SAVE01", 4, &r) == (int)0x809F0007);
    /* Names that are no folder name of a save, a metadata folder's name included. */
    struct DirName unterminated;
    fill(&unterminated, 'n', sizeof(unterminated));
    struct Mount m;
    fill(&m, 0, sizeof(m));
    m.user = 1;
    m.mode = 0x20;
    m.dir = &unterminated;
    CHECK(15, sceSaveDataMount2(&m, &r) == (int)0x809F0000);
    CHECK(16, mount("..", 0x20, &r) == (int)0x809F0000 && mount("a/b", 0x20, &r) == (int)0x809F0000 &&
              mount("a:b", 0x20, &r) == (int)0x809F0000 && mount("", 0x20, &r) == (int)0x809F0000);
    CHECK(17, mount("SAVE01.sce_sys", 0x20, &r) == (int)0x809F0000);
    m.dir = 0;
    CHECK(18, sceSaveDataMount2(&m, &r) == (int)0x809F0000 && sceSaveDataMount2((void*)16, &r) == (int)0x809F0000);
    struct DirName d = dir_name("OTHER");
    m.dir = &d;
    m.user = -1;
    CHECK(19, sceSaveDataMount2(&m, &r) == (int)0x809F0011);
    /* Sixteen slots, then no more. */
    char name[8] = "SLOTxx";
    int mounted = 0;
    for (int i = 0; i < 17; ++i) {
        name[4] = 'a' + i / 10; name[5] = '0' + i % 10;
        const int answer = mount(name, 0x20, &many[i]);
        if (i < 16 && answer == 0) ++mounted;
        if (i == 16) CHECK(20, answer == (int)0x809F000C);
    }
    CHECK(21, mounted == 16 && same(many[15].point.name, "/savedata15", 12));
    /* A read-only mount refuses every write. */
    CHECK(22, sceSaveDataUmount(&many[3].point) == 0 && mount("SAVE01", 1, &r) == 0 && r.status == 0 &&
              same(r.point.name, "/savedata3", 11));
    icon.buffer_size = 14;
    CHECK(23, sceSaveDataSetParam(&r.point, 2, "x", 1) == (int)0x809F0000 &&
              sceSaveDataSaveIcon(&r.point, &icon) == (int)0x809F0000);
    CHECK(24, sceSaveDataTerminate() == 0 && sceSaveDataTerminate() == (int)0x809F0001);
    kel_test_report(failures, detail);
    return 0;
}
)", save_identities());
    EXPECT_GUEST_PASSED(first);
    EXPECT_NE(first.result.out.find("Mounted save 'SAVE01' at /savedata0 (created)\n"), std::string::npos);
    // Slot 3 was the only free one at that moment, so the mount takes its place and number.
    EXPECT_NE(first.result.out.find("Mounted save 'SAVE01' at /savedata3 (existing)\n"), std::string::npos);
    const std::string save = title_folder(dir) + "/SAVE01";
    const std::string param = slurp(save + ".sce_sys/param.bin");
    // Fatal, because the checks below read at fixed offsets inside the record.
    ASSERT_EQ(param.size(), 1328u);
    std::string expected_title;
    // The guest passed 200 letters for a 128-byte field. 127 of them are kept, so that the last
    // byte can still end the string.
    for (int i = 0; i < 127; ++i) {
        expected_title += char('a' + i % 26);
    }
    EXPECT_EQ(std::string(param.c_str()), expected_title);
    // The guest gave a size of 100 for this short text; the copy ends at the text's own zero byte.
    EXPECT_EQ(std::string(param.c_str() + 128), "Chapter 3");
    // Here the size is the limit: 4 bytes of "Detail text" leave "Deta".
    EXPECT_EQ(std::string(param.c_str() + 256), "Deta");
    uint32_t user_param = 0;
    std::memcpy(&user_param, param.data() + 1280, 4);
    EXPECT_EQ(user_param, 0xC0FFEEu);
    // These are the 14 bytes of the first, accepted call. The later calls, with a buffer of 3
    // bytes for 14 bytes of data and on the read-only mount, must not have touched the file.
    EXPECT_EQ(slurp(save + ".sce_sys/icon0.png"), "\x89PNG fake icon");
    // No pending file may remain once the icon and the record are in place.
    EXPECT_FALSE(std::filesystem::exists(save + ".sce_sys/icon0.pending"));
    EXPECT_FALSE(std::filesystem::exists(save + ".sce_sys/param.pending"));

    // A new process starts with free slots, so the save is at /savedata0 again. The read asks for
    // 64 bytes and must get just the 21 written. On this read-only mount an open with flags 2 is
    // refused although flags 0 works, and a path with ".." is refused even though it would lead
    // back to the same file.
    const GuestRun second = run_service_guest(dir, std::string(save_imports) + R"(
int guest_main(void* p, void* e) {
    struct MountResult r;
    unsigned char buffer[64];
    CHECK(0, sceSaveDataInitialize3(0) == 0 && mount("SAVE01", 1, &r) == 0 && r.status == 0);
    int fd = sceKernelOpen("/savedata0/data.bin", 0, 0);
    CHECK(1, sceKernelRead(fd, buffer, sizeof(buffer)) == sizeof(payload) && same(buffer, payload, sizeof(payload)));
    CHECK(2, sceKernelOpen("/savedata0/data.bin", 2, 0) == (int)0x8002001E);
    CHECK(3, sceKernelOpen("/savedata0/../SAVE01/data.bin", 0, 0) == (int)0x8002000D);
    kel_test_report(failures, 0);
    return 0;
}
)", save_identities());
    EXPECT_GUEST_PASSED(second);
}

// A metadata folder left behind without its data folder does not stop the save being made again.
TEST(SaveData, LeftoverMetadataFolderIsTakenOver) {
    ScratchDir dir;
    std::filesystem::create_directories(title_folder(dir) + "/SAVE01.sce_sys");
    // Status 1 is the point here: with only the metadata folder present, the save counts as newly
    // created, not as an existing one.
    const GuestRun run = run_service_guest(dir, std::string(save_imports) + R"(
int guest_main(void* p, void* e) {
    struct MountResult r;
    CHECK(0, sceSaveDataInitialize3(0) == 0 && mount("SAVE01", 0x20, &r) == 0 && r.status == 1);
    kel_test_report(failures, 0);
    return 0;
}
)", save_identities());
    EXPECT_GUEST_PASSED(run);
    EXPECT_TRUE(std::filesystem::is_directory(title_folder(dir) + "/SAVE01"));
}

// Searches: patterns, what is not a save, sort keys and order, capacity, and a fresh user.
TEST(SaveData, SearchFindsSortsAndCuts) {
    ScratchDir dir;
    // Names, parameters and sizes are chosen so that sorting by each gives a different order.
    // xsave is there to fall outside the patterns that begin with "save".
    make_save(dir, "save01", 30, 0x10000);
    make_save(dir, "SAVE02", 10, 1);
    make_save(dir, "xsave", 20, 0);
    make_save(dir, "saveA1", 40, 0x8000);
    make_save(dir, "save99", 50, 0);
    // Both folders exist but there is no param.bin, so this must not count as a save: the searches
    // for everything find five, not six.
    std::filesystem::create_directories(title_folder(dir) + "/saveNoParam.sce_sys");
    std::filesystem::create_directories(title_folder(dir) + "/saveNoParam");
    // Patterns ignore case, but names sort by byte, so SAVE02 comes before save01. "%" matches any
    // run of characters and "_" exactly one. Key 1 sorts by the user parameter and key 2 by
    // blocks, and order 1 reverses. Blocks are 32768 bytes rounded up: 1 byte is 1 block and
    // 0x10000 bytes are 2; SAVE02 and saveA1 tie at 1 and come in name order. With capacity 2,
    // hits still says 5 while count says 2 and the third name stays untouched. The long run of "%"
    // must end with no hit, as no name ends in x.
    const GuestRun run = run_service_guest(dir, std::string(save_imports) + R"(
static struct DirName names[8];
static struct Param params[8];
static struct SearchInfo infos[8];
static int search(const char* pattern, u32 key, u32 order, u32 capacity, struct Result* r) {
    struct DirName d = dir_name(pattern ? pattern : "");
    struct Search q;
    fill(&q, 0, sizeof(q));
    q.user = 1;
    q.dir = pattern ? &d : 0;
    q.key = key;
    q.order = order;
    fill(r, 0, sizeof(*r));
    fill(names, 0, sizeof(names));
    r->names = names;
    r->params = params;
    r->infos = infos;
    r->capacity = capacity;
    return sceSaveDataDirNameSearch(&q, r);
}
static int name_is(int i, const char* name) { return same(names[i].name, name, length(name) + 1); }
int guest_main(void* p, void* e) {
    struct Result r;
    CHECK(0, search("SAVE%", 0, 0, 8, &r) == (int)0x809F0001);
    CHECK(1, sceSaveDataInitialize3(0) == 0);
    CHECK(2, search("SAVE%", 0, 0, 8, &r) == 0 && r.hits == 4 && r.count == 4 && name_is(0, "SAVE02") &&
             name_is(1, "save01") && name_is(2, "save99") && name_is(3, "saveA1"));
    CHECK(3, search("save_1", 0, 0, 8, &r) == 0 && r.hits == 2 && name_is(0, "save01") && name_is(1, "saveA1"));
    CHECK(4, search("%", 1, 0, 8, &r) == 0 && r.hits == 5 && name_is(0, "SAVE02") && name_is(1, "xsave") &&
             params[1].user_param == 20 && name_is(4, "save99"));
    CHECK(5, search(0, 1, 1, 2, &r) == 0 && r.hits == 5 && r.count == 2 && name_is(0, "save99") && name_is(1, "saveA1") &&
             names[2].name[0] == 0);
    CHECK(6, search("save%", 2, 0, 8, &r) == 0 && infos[0].blocks == 0 && name_is(0, "save99") &&
             name_is(1, "SAVE02") && infos[1].blocks == 1 && name_is(2, "saveA1") && infos[2].blocks == 1 &&
             name_is(3, "save01") && infos[3].blocks == 2);
    CHECK(7, search("%%%%%%%%%%%%%%%%%%%%%%%%%%%%%x", 0, 0, 8, &r) == 0 && r.hits == 0);
    CHECK(8, search("%", 6, 0, 8, &r) == (int)0x809F0000 && search("%", 0, 2, 8, &r) == (int)0x809F0000 &&
             search("a/b", 0, 0, 8, &r) == (int)0x809F0000);
    r.names = 0;
    struct Search q;
    fill(&q, 0, sizeof(q));
    q.user = 1;
    r.capacity = 1;
    CHECK(9, sceSaveDataDirNameSearch(&q, &r) == (int)0x809F0000 && sceSaveDataDirNameSearch(0, &r) == (int)0x809F0000);
    r.names = (struct DirName*)16;
    CHECK(10, sceSaveDataDirNameSearch(&q, &r) == (int)0x809F0000);
    q.user = 7;
    r.names = names;
    r.params = 0;
    r.infos = 0;
    CHECK(11, sceSaveDataDirNameSearch(&q, &r) == 0 && r.hits == 0 && r.count == 0);
    q.user = -1;
    CHECK(12, sceSaveDataDirNameSearch(&q, &r) == (int)0x809F000B);
    kel_test_report(failures, 0);
    return 0;
}
)", save_identities());
    EXPECT_GUEST_PASSED(run);
    // A search for a user without saves succeeds with no hits and leaves that user's folder
    // behind.
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("savedata/7/GAME00001")));
    EXPECT_NE(run.result.err.find("SAVE_SEARCH user=1 pattern='SAVE%' key=0 order=0 capacity=8\n"), std::string::npos);
    // The text stops before the time, which differs from run to run.
    EXPECT_NE(run.result.err.find("SAVE_SEARCH found='SAVE02' index=0 mtime="), std::string::npos);
}

// A run killed while it rewrites its save leaves the parameter record whole and the data file the
// game replaces by rename either old or new, never torn.
TEST(SaveData, KilledWhileWritingLeavesTheSaveWhole) {
    ScratchDir dir;
    make_save(dir, "SAVE01", 1, 0);
    const std::string save = title_folder(dir) + "/SAVE01";
    // Lower case, while the guest writes capitals of the same length. An old file and a new one
    // are therefore both 300000 equal letters, and a mix of the two can be told from either.
    const std::string old_data(300000, 'o');
    std::ofstream(save + "/data.bin", std::ios::binary) << old_data;
    // The guest never returns; only the kill ends it. Each round uses one letter, A for round 0
    // and B for round 1, for both the whole record (type 0 replaces all 1328 bytes) and the data.
    // The data goes to data.tmp and is renamed over data.bin after it is closed, so data.bin
    // itself is never written in place. The progress file appears after round 3, which tells the
    // test that whole rounds have already been saved.
    const std::string body = std::string(save_imports) + R"(
static char record[1328];
static char block[300000];
int guest_main(void* p, void* e) {
    struct MountResult r;
    if (sceSaveDataInitialize3(0) != 0 || mount("SAVE01", 0, &r) != 0) kel_test_report(1, 0);
    for (u64 round = 0;; ++round) {
        const char letter = 'A' + round % 26;
        fill(record, letter, sizeof(record));
        sceSaveDataSetParam(&r.point, 0, record, sizeof(record));
        fill(block, letter, sizeof(block));
        int fd = sceKernelOpen("/savedata0/data.tmp", 0x601, 0);
        sceKernelWrite(fd, block, sizeof(block));
        sceKernelClose(fd);
        sceKernelRename("/savedata0/data.tmp", "/savedata0/data.bin");
        if (round == 3) sceKernelClose(sceKernelOpen("/data/progress", 0x201, 0));
    }
    return 0;
}
)";
    // The image is only stored here and started separately below, because this guest has to be
    // stopped from outside while it is still running.
    save_guest_image(dir, body, save_identities());
    {
        // The probe lives in its own block so that the process has ended when the block is left;
        // the files must not be read before that.
        RunningProbe probe({dir.file("boot.bin"), "--entry"}, dir.path);
        // The limit keeps a guest that never gets as far as its progress file from holding up the
        // test for ever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(dir.file("data/progress")) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(std::filesystem::exists(dir.file("data/progress"))) << probe.wait().out;
        // A little more writing, then the kill lands somewhere inside it.
        std::this_thread::sleep_for(std::chrono::milliseconds(37));
    }
    const std::string param = slurp(save + ".sce_sys/param.bin");
    ASSERT_EQ(param.size(), 1328u);
    // The record made by the host starts with the save's name and zeros, so equal letters
    // throughout also prove that a guest record has replaced it. Half C and half D, for example,
    // would be found at the first D.
    EXPECT_EQ(param.find_first_not_of(param[0]), std::string::npos) << "one round's record, whole";
    const std::string data = slurp(save + "/data.bin");
    // A file cut short fails here, and the next line can rely on there being a first byte.
    ASSERT_EQ(data.size(), old_data.size());
    EXPECT_EQ(data.find_first_not_of(data[0]), std::string::npos);
}
