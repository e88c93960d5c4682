// System, user, module, PlayGo, app-content, disc-map and network-control answers as a game sees
// them, with the misuse each library refuses.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "guest_fixture.h"

namespace {

// Maps the function names used in the guest sources to the identity strings they are imported by.
// A function that a guest calls needs an entry here as well as a declaration in system_imports,
// under the same name.
Identities system_identities() {
    Identities ids;
    add_identities(ids, "libSceSystemService",
                   "sceSystemServiceParamGetInt sceSystemServiceParamGetString sceSystemServiceGetStatus "
                   "sceSystemServiceReceiveEvent sceSystemServiceGetDisplaySafeAreaInfo "
                   "sceSystemServiceHideSplashScreen");
    add_identities(ids, "libSceUserService",
                   "sceUserServiceInitialize sceUserServiceTerminate sceUserServiceGetInitialUser "
                   "sceUserServiceGetLoginUserIdList sceUserServiceGetEvent");
    add_identities(ids, "libSceSysmodule", "sceSysmoduleLoadModule sceSysmoduleIsLoaded");
    add_identities(ids, "libScePlayGo",
                   "scePlayGoInitialize scePlayGoOpen scePlayGoClose scePlayGoTerminate scePlayGoGetLocus "
                   "scePlayGoGetProgress scePlayGoGetEta scePlayGoGetToDoList scePlayGoSetToDoList "
                   "scePlayGoGetInstallSpeed scePlayGoSetInstallSpeed scePlayGoSetLanguageMask");
    add_identities(ids, "libSceAppContent", "sceAppContentInitialize sceAppContentGetAddcontInfo",
                   "libSceAppContentUtil");
    add_identities(ids, "libSceNetCtl",
                   "sceNetCtlInit sceNetCtlTerm sceNetCtlGetState sceNetCtlGetInfo sceNetCtlRegisterCallback "
                   "sceNetCtlUnregisterCallback");
    // These two are entered as finished identities. Their names are labels local to this test, so
    // the hashed part could not be computed from them as it can from a real export name.
    ids["disc_local_hint"] = "fJgP+wqifno#libSceDiscMap#1#libSceDiscMap#257";
    ids["disc_on_hdd"] = "lbQKqsERhtE#libSceDiscMap#1#libSceDiscMap#257";
    return ids;
}

// Declarations placed in front of the guest programs below, which are C source held in strings.
// The struct layouts are part of what is tested, since the services read and write these records
// in guest memory. BAD is a non-null pointer to an address no guest object occupies, so a service
// has to do more than compare with null to refuse it.
const char system_imports[] = R"(
extern int sceSystemServiceParamGetInt(int id, int* out);
extern int sceSystemServiceParamGetString(int id, char* out, u64 size);
extern int sceSystemServiceGetStatus(void* record);
extern int sceSystemServiceReceiveEvent(void* record);
extern int sceSystemServiceGetDisplaySafeAreaInfo(float* ratio);
extern int sceSystemServiceHideSplashScreen(void);
extern int sceUserServiceInitialize(void* params);
extern int sceUserServiceTerminate(void);
extern int sceUserServiceGetInitialUser(int* id);
extern int sceUserServiceGetLoginUserIdList(int* ids);
extern int sceUserServiceGetEvent(int* record);
extern int sceSysmoduleLoadModule(u16 id);
extern int sceSysmoduleIsLoaded(u16 id);
struct PlayGoInit { void* buffer; u32 size; u32 reserved; };
struct ToDo { u16 chunk; signed char locus; signed char reserved; };
struct Progress { u64 completed, total; };
extern int scePlayGoInitialize(struct PlayGoInit* init);
extern int scePlayGoOpen(u32* handle, void* parameter);
extern int scePlayGoClose(u32 handle);
extern int scePlayGoTerminate(void);
extern int scePlayGoGetLocus(u32 handle, const u16* ids, u32 count, signed char* out);
extern int scePlayGoGetProgress(u32 handle, const u16* ids, u32 count, struct Progress* out);
extern int scePlayGoGetEta(u32 handle, const u16* ids, u32 count, i64* out);
extern int scePlayGoGetToDoList(u32 handle, struct ToDo* out, u32 count, u32* entries);
extern int scePlayGoSetToDoList(u32 handle, const struct ToDo* list, u32 count);
extern int scePlayGoGetInstallSpeed(u32 handle, int* speed);
extern int scePlayGoSetInstallSpeed(u32 handle, int speed);
extern int scePlayGoSetLanguageMask(u32 handle, u64 mask);
extern int sceAppContentInitialize(const void* init, void* boot);
extern int sceAppContentGetAddcontInfo(u32 service_label, const char* label, void* info);
extern int sceNetCtlInit(void);
extern int sceNetCtlTerm(void);
extern int sceNetCtlGetState(int* state);
extern int sceNetCtlGetInfo(int code, void* out);
extern int sceNetCtlRegisterCallback(void* fn, void* data, int* id);
extern int sceNetCtlUnregisterCallback(int id);
extern int disc_local_hint(const char* path, i64 offset, i64 bytes, int* flags, int* a, int* b);
extern int disc_on_hdd(const char* path, i64 offset, i64 bytes, int* out);
#define BAD ((void*)16)
)";

// Sets TZ for the lifetime of the object and puts the old state back in the destructor, even when
// a test returns early. The environment belongs to the whole process, so the object must be a
// named local that outlives the guest run, and nothing else should change TZ meanwhile.
struct TimeZone {
    std::string saved;
    // Tells a TZ that was set but empty from one that was not set, which the destructor has to
    // remove again.
    bool had = false;
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            // Copied into a string because the pointer from getenv may stop being valid once
            // setenv replaces the variable.
            saved = old;
            had = true;
        }
        setenv("TZ", zone, 1);
    }
    ~TimeZone() {
        if (had) {
            setenv("TZ", saved.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
    }
};

} // namespace

// System parameters from the settings and the host, the user service's single user and its one
// login event, and the system-module table.
TEST(SystemServices, SystemUserAndModules) {
    ScratchDir dir;
    // Written before the run so that the guest finds it at start. The language comes back as value
    // 5 from parameter 1.
    dir.write("settings.toml", std::string("language = \"italian\"\n"));
    // POSIX zone strings count westward, so "UTC-2" is two hours east of UTC. That is the 120
    // minutes the guest expects from parameter 4.
    const TimeZone zone("UTC-2");
    // Parameter 6 is a string: a buffer size of 4 gives three characters and a terminator, and
    // byte 4 keeps its 'x'. The status record is 12 bytes long, so byte 12 stays 0xff. In the user
    // service a null pointer is reported even before initialisation, and other early calls get
    // 0x80960002. The login list has four places, the unused ones filled with -1. The login event
    // is handed out once, then 0x80960007 says that none is left. Terminating brings back the
    // uninitialised answer. Module 0xA0 counts as loaded only after the load call.
    const GuestRun run = run_service_guest(dir, std::string(system_imports) + R"(
int guest_main(void* p, void* e) {
    int value = -5;
    CHECK(0, sceSystemServiceParamGetInt(1, &value) == 0 && value == 5);
    CHECK(1, sceSystemServiceParamGetInt(2, &value) == 0 && value == 1 &&
             sceSystemServiceParamGetInt(1000, &value) == 0 && value == 1);
    CHECK(2, sceSystemServiceParamGetInt(4, &value) == 0 && value == 120);
    CHECK(3, sceSystemServiceParamGetInt(5, &value) == 0 && value == 0 &&
             sceSystemServiceParamGetInt(7, &value) == 0 && value == 0);
    CHECK(4, sceSystemServiceParamGetInt(6, &value) == (int)0x80A10003 &&
             sceSystemServiceParamGetInt(1, 0) == (int)0x80A10003 && sceSystemServiceParamGetInt(1, BAD) == (int)0x80A10003);
    char name[8];
    fill(name, 'x', 8);
    CHECK(5, sceSystemServiceParamGetString(6, name, 4) == 0 && name[3] == 0 && name[4] == 'x');
    copy(&detail, name, 4);
    CHECK(6, sceSystemServiceParamGetString(5, name, 4) == (int)0x80A10003 &&
             sceSystemServiceParamGetString(6, name, 0) == (int)0x80A10003 &&
             sceSystemServiceParamGetString(6, BAD, 4) == (int)0x80A10003);
    unsigned char status[16];
    fill(status, 0xff, 16);
    CHECK(7, sceSystemServiceGetStatus(status) == 0 && status[0] == 0 && status[11] == 0 && status[12] == 0xff);
    CHECK(8, sceSystemServiceReceiveEvent(status) == (int)0x80A10004 && sceSystemServiceReceiveEvent(0) == (int)0x80A10003);
    float ratio = 0;
    CHECK(9, sceSystemServiceGetDisplaySafeAreaInfo(&ratio) == 0 && ratio == 1.0f &&
             sceSystemServiceGetDisplaySafeAreaInfo(0) == (int)0x80A10003);
    CHECK(10, sceSystemServiceHideSplashScreen() == 0);

    int user = 0;
    CHECK(11, sceUserServiceGetInitialUser(&user) == (int)0x80960002 && sceUserServiceGetInitialUser(0) == (int)0x80960005);
    CHECK(12, sceUserServiceInitialize(0) == 0 && sceUserServiceGetInitialUser(&user) == 0 && user == 1);
    int ids[4] = {0, 0, 0, 0};
    CHECK(13, sceUserServiceGetLoginUserIdList(ids) == 0 && ids[0] == 1 && ids[1] == -1 && ids[3] == -1 &&
              sceUserServiceGetLoginUserIdList(BAD) == (int)0x80960005);
    int event[2] = {-1, -1};
    CHECK(14, sceUserServiceGetEvent(0) == (int)0x80960005);
    CHECK(15, sceUserServiceGetEvent(event) == 0 && event[0] == 0 && event[1] == 1);
    CHECK(16, sceUserServiceGetEvent(event) == (int)0x80960007);
    CHECK(17, sceUserServiceTerminate() == 0 && sceUserServiceGetInitialUser(&user) == (int)0x80960002);

    CHECK(18, sceSysmoduleIsLoaded(0xA0) == (int)0x805A1001 && sceSysmoduleLoadModule(0xA0) == 0 &&
              sceSysmoduleIsLoaded(0xA0) == 0);
    CHECK(19, sceSysmoduleLoadModule(0) == (int)0x805A1000 && sceSysmoduleLoadModule(0x8E) == (int)0x805A1001 &&
              sceSysmoduleLoadModule(0x1234) == (int)0x805A1001 && sceSysmoduleIsLoaded(0x1234) == (int)0x805A1001);
    CHECK(20, sceSysmoduleLoadModule(0x83) == 0 && sceSysmoduleLoadModule(0xAD) == 0);
    kel_test_report(failures, detail);
    return 0;
}
)", system_identities());
    EXPECT_GUEST_PASSED(run);
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
    // it off.
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    // The guest copied its four-byte buffer into detail. It ends in a zero byte, so it reads as a
    // C string: a host called "builder" gives "bui" on both sides.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&run.detail)), std::string(host).substr(0, 3));
    EXPECT_NE(run.result.out.find("System splash dismissed\n"), std::string::npos);
    // The loads are also checked through the log, because the return value alone does not tell
    // which backend answered. The refused id 0x8e leaves a line too, although the guest gets the
    // same 0x805A1001 as for the unknown id 0x1234.
    EXPECT_NE(run.result.out.find("Loaded isolated SaveData backend\n"), std::string::npos);
    EXPECT_NE(run.result.out.find("Loaded PlayGo backend: local package manifest complete\n"), std::string::npos);
    EXPECT_NE(run.result.out.find("Module backend unavailable: id=0x8e\n"), std::string::npos);
    EXPECT_NE(run.result.out.find("Loaded local trophy-state backend\n"), std::string::npos);
}

// PlayGo over a complete package of three chunks: handle life, chunk lists, to-do lists and the
// install speed.
TEST(SystemServices, PlayGoFollowsTheContentProfile) {
    ScratchDir dir;
    // The three numbers are chunk sizes, and a chunk's id is its position, so ids 0 to 2 exist and
    // 3 is the first one out of range. Progress over all three gives 100 + 200 + 300 = 600 for
    // both completed and total.
    dir.write("content_profile.txt", std::string("complete 1\nchunks 100 200 300\ntrophies 1\n"));
    // The guest walks the states in order: not initialised, initialised, open as handle 1, closed,
    // terminated. The declared buffer size must reach 0x200000, so one byte less is refused. A
    // query for two chunks leaves the third output at 9, and an id out of range writes nothing.
    // To-do entries may carry locus 0 or 3, while 1 is refused. In check 14 the bad chunk of entry
    // 0 is reported although entry 1 still has its bad locus. After terminate the answer is
    // 0x80B20005, not the bad-handle code, so the library state is checked before the handle.
    const GuestRun run = run_service_guest(dir, std::string(system_imports) + R"(
static char arena[16];
int guest_main(void* p, void* e) {
    struct PlayGoInit init = {arena, 0x1FFFFF, 0};
    u32 handle = 0;
    CHECK(0, scePlayGoOpen(&handle, 0) == (int)0x80B20005);
    CHECK(1, scePlayGoInitialize(&init) == (int)0x80B2000B && scePlayGoInitialize(0) == (int)0x80B2000A);
    init.size = 0x200000;
    CHECK(2, scePlayGoInitialize(&init) == 0 && scePlayGoInitialize(&init) == (int)0x80B20006);
    CHECK(3, scePlayGoOpen(0, 0) == (int)0x80B2000A && scePlayGoOpen(&handle, arena) == (int)0x80B20004);
    const u16 ids[3] = {0, 2, 1};
    signed char locus[3] = {9, 9, 9};
    CHECK(4, scePlayGoGetLocus(1, ids, 2, locus) == (int)0x80B20009);
    CHECK(5, scePlayGoOpen(&handle, 0) == 0 && handle == 1);
    CHECK(6, scePlayGoGetLocus(1, ids, 2, locus) == 0 && locus[0] == 3 && locus[1] == 3 && locus[2] == 9);
    const u16 past[1] = {3};
    locus[0] = 9;
    CHECK(7, scePlayGoGetLocus(1, past, 1, locus) == (int)0x80B2000C && locus[0] == 9);
    CHECK(8, scePlayGoGetLocus(1, ids, 0, locus) == (int)0x80B2000B && scePlayGoGetLocus(1, 0, 1, locus) == (int)0x80B2000A &&
             scePlayGoGetLocus(2, ids, 1, locus) == (int)0x80B20009 && scePlayGoGetLocus(1, ids, 1, 0) == (int)0x80B2000A &&
             scePlayGoGetLocus(1, BAD, 1, locus) == (int)0x80B2000A);
    struct Progress progress = {0, 0};
    CHECK(9, scePlayGoGetProgress(1, ids, 3, &progress) == 0 && progress.completed == 600 && progress.total == 600);
    i64 eta = -1;
    CHECK(10, scePlayGoGetEta(1, ids, 3, &eta) == 0 && eta == 0 && scePlayGoGetEta(1, ids, 3, BAD) == (int)0x80B2000A);
    struct ToDo todo[2] = {{2, 0, 0}, {1, 3, 0}};
    u32 entries = 7;
    CHECK(11, scePlayGoGetToDoList(1, todo, 2, &entries) == 0 && entries == 0 &&
              scePlayGoGetToDoList(1, todo, 0, &entries) == (int)0x80B2000B &&
              scePlayGoGetToDoList(1, todo, 2, 0) == (int)0x80B2000A);
    CHECK(12, scePlayGoSetToDoList(1, todo, 2) == 0 && scePlayGoSetToDoList(1, 0, 0) == 0 &&
              scePlayGoSetToDoList(1, 0, 1) == (int)0x80B2000A);
    todo[1].locus = 1;
    CHECK(13, scePlayGoSetToDoList(1, todo, 2) == (int)0x80B20010);
    todo[0].chunk = 3;
    CHECK(14, scePlayGoSetToDoList(1, todo, 2) == (int)0x80B2000C);
    int speed = -1;
    CHECK(15, scePlayGoGetInstallSpeed(1, &speed) == 0 && speed == 1);
    CHECK(16, scePlayGoSetInstallSpeed(1, 0) == 0 && scePlayGoGetInstallSpeed(1, &speed) == 0 && speed == 0);
    CHECK(17, scePlayGoSetInstallSpeed(1, 3) == (int)0x80B2000D && scePlayGoGetInstallSpeed(1, 0) == (int)0x80B2000A);
    CHECK(18, scePlayGoSetLanguageMask(1, 7) == 0 && scePlayGoSetLanguageMask(2, 7) == (int)0x80B20009);
    CHECK(19, scePlayGoClose(2) == (int)0x80B20009 && scePlayGoClose(1) == 0);
    CHECK(20, scePlayGoClose(1) == (int)0x80B20009 && scePlayGoGetLocus(1, ids, 1, locus) == (int)0x80B20009);
    CHECK(21, scePlayGoTerminate() == 0 && scePlayGoGetLocus(1, ids, 1, locus) == (int)0x80B20005);
    kel_test_report(failures, 0);
    return 0;
}
)", system_identities());
    EXPECT_GUEST_PASSED(run);
}

// An incomplete package has no PlayGo; app content is the base game only; the disc map says every
// file is local; network control is never connected.
TEST(SystemServices, AppContentDiscMapAndNetworkControl) {
    ScratchDir dir;
    // The first number is what changes from the test above: with 0, PlayGo initialisation fails
    // and module 0x83 no longer loads.
    dir.write("content_profile.txt", std::string("complete 0\nchunks 100\ntrophies 1\n"));
    // App content must be initialised first, and a non-zero byte in its parameter block is
    // refused. The boot record is 40 bytes, so byte 40 stays 0xff. A well-formed label that is not
    // owned gets 0x80D90007, unlike the argument errors. disc_on_hdd leaves its output at 5 when
    // it fails. The callback table has eight places with ids 1 to 8. The ninth registration fails,
    // and a freed id 3 is given out again. With the table full, a null function is still reported
    // as a bad argument, so arguments are checked before space. Terminating empties the table, and
    // ids restart at 1.
    const GuestRun run = run_service_guest(dir, std::string(system_imports) + R"(
static char arena[16];
static int callback(void) { return 0; }
int guest_main(void* p, void* e) {
    struct PlayGoInit init = {arena, 0x200000, 0};
    CHECK(0, scePlayGoInitialize(&init) == (int)0x80B2000E && sceSysmoduleLoadModule(0x83) == (int)0x805A1001);
    unsigned char params[32];
    unsigned char boot[48];
    char info[64];
    fill(params, 0, 32);
    fill(boot, 0xff, 48);
    CHECK(1, sceAppContentGetAddcontInfo(0, "ADDON00000000000", info) == (int)0x80D90002);
    params[31] = 1;
    CHECK(2, sceAppContentInitialize(params, boot) == (int)0x80D90002 && sceAppContentInitialize(0, boot) == (int)0x80D90002 &&
             sceAppContentInitialize(params, BAD) == (int)0x80D90002);
    params[31] = 0;
    CHECK(3, sceAppContentInitialize(params, boot) == 0 && boot[0] == 0 && boot[39] == 0 && boot[40] == 0xff);
    CHECK(4, sceAppContentGetAddcontInfo(0, "ADDON00000000000", info) == (int)0x80D90007);
    CHECK(5, sceAppContentGetAddcontInfo(1, "ADDON00000000000", info) == (int)0x80D90002 &&
             sceAppContentGetAddcontInfo(0, 0, info) == (int)0x80D90002 &&
             sceAppContentGetAddcontInfo(0, "ADDON00000000000", 0) == (int)0x80D90002);
    int a = 5, b = 5, c = 5;
    CHECK(6, disc_local_hint("/app0/x", 0, 10, &a, &b, &c) == 0 && a == 0 && b == 0 && c == 0);
    CHECK(7, disc_local_hint("/app0/x", -1, 10, &a, &b, &c) == (int)0x80020016 &&
             disc_local_hint("/app0/x", 0, 10, &a, 0, &c) == (int)0x80020016);
    a = 5;
    CHECK(8, disc_on_hdd("/app0/x", 0, 10, &a) == (int)0x81100004 && a == 5 &&
             disc_on_hdd(0, 0, 10, &a) == (int)0x81100001 && disc_on_hdd("/app0/x", 0, -2, &a) == (int)0x81100001);
    int state = 7;
    CHECK(9, sceNetCtlInit() == 0 && sceNetCtlGetState(&state) == 0 && state == 0 && sceNetCtlGetState(0) == (int)0x80412107);
    CHECK(10, sceNetCtlGetInfo(1, info) == (int)0x80412108 && sceNetCtlGetInfo(0, info) == (int)0x80412107 &&
              sceNetCtlGetInfo(23, info) == (int)0x80412107 && sceNetCtlGetInfo(2, 0) == (int)0x80412107);
    int id = 0, good = 0;
    for (int i = 1; i <= 8; ++i) if (sceNetCtlRegisterCallback(callback, 0, &id) == 0 && id == i) ++good;
    CHECK(11, good == 8 && sceNetCtlRegisterCallback(callback, 0, &id) == (int)0x80412105);
    CHECK(12, sceNetCtlUnregisterCallback(3) == 0 && sceNetCtlRegisterCallback(callback, 0, &id) == 0 && id == 3);
    CHECK(13, sceNetCtlUnregisterCallback(9) == (int)0x80412107 && sceNetCtlRegisterCallback(0, 0, &id) == (int)0x80412107 &&
              sceNetCtlRegisterCallback(callback, 0, BAD) == (int)0x80412107);
    CHECK(14, sceNetCtlTerm() == 0 && sceNetCtlRegisterCallback(callback, 0, &id) == 0 && id == 1);
    kel_test_report(failures, 0);
    return 0;
}
)", system_identities());
    EXPECT_GUEST_PASSED(run);
    // The refused label is also logged on the error stream, not on standard output, where the
    // first test looks for its module messages.
    EXPECT_NE(run.result.err.find("ADDCONT ADDON00000000000 not owned\n"), std::string::npos) << run.result.err;
}
