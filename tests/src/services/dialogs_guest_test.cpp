// The save-data dialog against a stand-in overlay and without one, and the message dialog.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "guest_fixture.h"

namespace {

// The common dialog library is listed beside the two dialogs because both refuse to initialize
// until sceCommonDialogInitialize has succeeded; the guests check that refusal as 0x80B80001.
Identities dialog_identities() {
    Identities ids;
    add_identities(ids, "libSceCommonDialog", "sceCommonDialogInitialize");
    add_identities(ids, "libSceMsgDialog", "sceMsgDialogInitialize sceMsgDialogOpen sceMsgDialogUpdateStatus");
    add_identities(ids, "libSceSaveDataDialog",
                   "sceSaveDataDialogInitialize sceSaveDataDialogOpen sceSaveDataDialogUpdateStatus "
                   "sceSaveDataDialogGetResult sceSaveDataDialogTerminate");
    return ids;
}

// C source placed in front of each guest program. The sizes the guests pass follow from these
// layouts: the base part is 8 + 36 + 4 = 48 bytes, SdParams comes to 152 and MsgParams to 136.
// reset() clears the whole parameter block, so list() and the other pointers must be set after it.
// take_result() fills its buffers with 0xee first, so an empty directory name afterwards was
// written by the call. Status 2 means running and 3 finished; finish() polls up to 5000 times, 1
// ms apart.
const char dialog_imports[] = R"(
struct SdDir { char name[32]; };
struct SdNew { const char* title; const void* icon; u64 size; char reserved[32]; };
struct SdItems { int user; u32 pad; const void* title; const struct SdDir* dirs; u32 count; u32 pad2;
                 const struct SdNew* new_item; u32 focus; u32 pad3; const struct SdDir* focus_dir; u32 style; char reserved[32]; };
struct SdUser { u32 buttons; u32 type; const char* text; char reserved[32]; };
struct SdSystem { u32 type; u32 pad; u64 value; char reserved[32]; };
struct SdParams { u64 base_size; char base_reserved[36]; u32 magic; int size; u32 mode; u32 type; u32 pad;
                  const void* animation; const struct SdItems* items; const struct SdUser* user;
                  const struct SdSystem* system; const u32* error; const void* progress; void* data;
                  const void* option; char reserved[24]; };
struct Param { char title[128]; char subtitle[128]; char detail[1024]; u32 user_param; u32 pad; i64 mtime; char reserved[32]; };
struct SdResult { u32 mode; u32 result; u32 button; u32 pad; struct SdDir* dir; struct Param* meta; void* data; char reserved[32]; };
struct MsgUser { u32 type; u32 pad; const char* message; const void* buttons; char reserved[24]; };
struct MsgParams { u64 base_size; char base_reserved[36]; u32 magic; u64 size; u32 mode; u32 pad;
                   const struct MsgUser* user; const void* progress; const void* system; int user_id;
                   char reserved[40]; u32 final_pad; };
extern int sceCommonDialogInitialize(void);
extern int sceMsgDialogInitialize(void);
extern int sceMsgDialogOpen(const struct MsgParams* params);
extern int sceMsgDialogUpdateStatus(void);
extern int sceSaveDataDialogInitialize(void);
extern int sceSaveDataDialogOpen(const struct SdParams* params);
extern int sceSaveDataDialogUpdateStatus(void);
extern int sceSaveDataDialogGetResult(struct SdResult* result);
extern int sceSaveDataDialogTerminate(void);
extern int sceKernelUsleep(u32 microseconds);
static struct SdParams params;
static struct SdItems items;
static struct SdDir dirs[4];
static struct SdResult result;
static struct SdDir chosen;
static struct Param meta;
static void reset(u32 mode, u32 type) {
    fill(&params, 0, sizeof(params));
    params.base_size = 48;
    params.size = 152;
    params.mode = mode;
    params.type = type;
    params.data = &params;
}
static void set_dir(int i, const char* name) { fill(&dirs[i], 0, 32); copy(dirs[i].name, name, length(name)); }
static void list(u32 count, u32 focus) {
    fill(&items, 0, sizeof(items));
    items.user = 1;
    items.dirs = dirs;
    items.count = count;
    items.focus = focus;
    params.items = &items;
}
/* The status once the dialog has finished, waiting a bounded time for the overlay. */
static int finish(void) {
    int status = sceSaveDataDialogUpdateStatus();
    for (int i = 0; i < 5000 && status == 2; ++i) { sceKernelUsleep(1000); status = sceSaveDataDialogUpdateStatus(); }
    return status;
}
static int take_result(void) {
    fill(&result, 0xee, sizeof(result));
    fill(&chosen, 0xee, sizeof(chosen));
    fill(&meta, 0xee, sizeof(meta));
    result.dir = &chosen;
    result.meta = &meta;
    return sceSaveDataDialogGetResult(&result);
}
)";

std::string title_folder(const ScratchDir& dir) {
    // The 1 is the user id that list() puts into items.user, so the dialog looks for its saves
    // here.
    return dir.file("savedata/1/GAME00001");
}

void make_save(const ScratchDir& dir, const std::string& name, const std::string& title) {
    const std::string data = title_folder(dir) + "/" + name;
    // The metadata sits in a sibling folder, SAVE01.sce_sys next to SAVE01. A listed name for
    // which neither was made, such as MISSING, gets no row.
    std::filesystem::create_directories(data + ".sce_sys");
    std::filesystem::create_directories(data);
    // The size of struct Param in the guest source: 128 + 128 + 1024 + 4 + 4 + 8 + 32 = 1328. The
    // zero fill terminates the strings copied in below.
    std::string record(1328, '\0');
    // The title has the first 128 bytes. It must be shorter than that, or it loses its terminator
    // and runs into the subtitle.
    std::memcpy(record.data(), title.data(), title.size());
    std::memcpy(record.data() + 128, "sub", 3);
    std::ofstream(data + ".sce_sys/param.bin", std::ios::binary) << record;
}

// Environment of the test process for the length of one run; the child inherits it.
struct ScopedEnv {
    std::string name;
    std::string saved;
    // Tells a variable that was unset from one that was set to an empty string, which the
    // destructor must restore differently.
    bool had;
    ScopedEnv(const char* key, const char* value) : name(key) {
        const char* old = std::getenv(key);
        had = old != nullptr;
        // Copied before the change below, because setenv or unsetenv may invalidate the pointer
        // from getenv.
        saved = had ? old : "";
        // A null value removes the variable for the lifetime of the object.
        if (value != nullptr) {
            setenv(key, value, 1);
        } else {
            unsetenv(key);
        }
    }
    ~ScopedEnv() {
        if (had) {
            setenv(name.c_str(), saved.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

} // namespace

// Lists, a new-save row and confirmations, answered by a stand-in overlay in kel-probe's own copy
// with that library beside it.
TEST(SaveDialog, OverlayAnswersReachTheGame) {
    ScratchDir dir;
    make_save(dir, "SAVE01", "First");
    // Has an empty title on purpose: its row is expected to show the folder name SAVE03 instead.
    make_save(dir, "SAVE03", "");
    // The guest makes five successful opens: a load list, a save list with a new row, two system
    // messages and a user message. MISSING has no folder and is dropped, so SAVE03 becomes row 1
    // of two. While a dialog runs, a second open gives 0x80B80006 and asking for the result gives
    // 0x80B80005. result.data must return the pointer that reset() stored in params.data. After
    // terminating, a second terminate and a new open are both refused.
    save_guest_image(dir, std::string(dialog_imports) + R"(
static const char icon[] = "PNGDATA";
int guest_main(void* p, void* e) {
    CHECK(0, sceSaveDataDialogInitialize() == (int)0x80B80001);
    CHECK(1, sceCommonDialogInitialize() == 0 && sceCommonDialogInitialize() == (int)0x80B80002);
    CHECK(2, sceSaveDataDialogInitialize() == 0 && sceSaveDataDialogInitialize() == (int)0x80B80004);
    /* A load list of three names, one missing: two rows, the last one focused; the person picks it. */
    reset(1, 2);
    set_dir(0, "SAVE01"); set_dir(1, "MISSING"); set_dir(2, "SAVE03");
    list(3, 1);
    CHECK(3, sceSaveDataDialogOpen(&params) == 0 && sceSaveDataDialogUpdateStatus() == 2);
    CHECK(4, sceSaveDataDialogOpen(&params) == (int)0x80B80006 && take_result() == (int)0x80B80005);
    CHECK(5, finish() == 3 && take_result() == 0 && result.mode == 1 && result.result == 0 && result.button == 0 &&
             same(chosen.name, "SAVE03", 7) && same(meta.subtitle, "sub", 4) && result.data == &params);
    /* A save list with a new-save row without a title; the person picks the new row. */
    reset(1, 1);
    set_dir(0, "SAVE01");
    list(1, 0);
    struct SdNew fresh = {0, icon, 7, {0}};
    items.new_item = &fresh;
    CHECK(6, sceSaveDataDialogOpen(&params) == 0 && finish() == 3 && take_result() == 0 && result.result == 0 &&
             chosen.name[0] == 0);
    /* "Completed." answered without cancelling; an overwrite question answered with the second button. */
    struct SdSystem system = {7, 0, 0, {0}};
    reset(3, 1);
    params.system = &system;
    CHECK(7, sceSaveDataDialogOpen(&params) == 0 && finish() == 3 && take_result() == 0 && result.result == 1 && result.button == 1);
    system.type = 3;
    CHECK(8, sceSaveDataDialogOpen(&params) == 0 && finish() == 3 && take_result() == 0 && result.result == 0 && result.button == 2);
    /* The person cancels a user message. */
    struct SdUser user = {1, 0, "Keep going?", {0}};
    reset(2, 1);
    params.user = &user;
    CHECK(9, sceSaveDataDialogOpen(&params) == 0 && finish() == 3 && take_result() == 0 && result.result == 1 && result.button == 0);
    CHECK(10, sceSaveDataDialogTerminate() == 0 && sceSaveDataDialogTerminate() == (int)0x80B80003);
    CHECK(11, sceSaveDataDialogOpen(&params) == (int)0x80B80006);
    kel_test_report(failures, 0);
    return 0;
}
)", dialog_identities());
    std::filesystem::copy_file(probe_path(), dir.file("kel-probe"));
    std::filesystem::copy_file(KEL_FAKE_DIALOG_GPU, dir.file("libkel-gpu.so"));
    // One triple for each successful open, in the order result, row, button. "0 1 0" picks row 1,
    // which the game sees as SAVE03, and "0 0 0" picks the new row, seen as an empty name. They
    // are not passed on unchanged: "0 -1 1" on "Completed.", which has no cancel choice, arrives
    // as result 1 with button 1, and the cancelling "1 -1 1" arrives as result 1 with button 0.
    const ScopedEnv answers("KEL_FAKE_DIALOG_ANSWERS", "0 1 0;0 0 0;0 -1 1;0 -1 2;1 -1 1");
    // dir.path as the working folder also becomes the child's user folder, which is how it finds
    // the saves made above. The answers variable reaches it through the inherited environment.
    const ProbeResult run = run_probe({dir.file("boot.bin"), "--entry"}, dir.path, dir.file("kel-probe"));
    EXPECT_EQ(run.exit_code, 20) << run.out << run.err;
    // rdi carries the first integer argument in the x86-64 calling convention, here the guest's
    // `failures`, so 0x0 means no CHECK failed.
    EXPECT_NE(run.out.find("\"rdi\":\"0x0\""), std::string::npos) << run.out << run.err;
    const char* expected[] = {
        "FAKE_DIALOG open mode=1 type=2 buttons=0 count=2 focus=1 text=Load\n",
        "FAKE_DIALOG item 0 dir=SAVE01 title=First subtitle=sub icon=icon0.png png=\n",
        "FAKE_DIALOG item 1 dir=SAVE03 title=SAVE03 subtitle=sub icon=icon0.png png=\n",
        "FAKE_DIALOG open mode=1 type=1 buttons=0 count=2 focus=0 text=Save\n",
        "FAKE_DIALOG item 0 dir= title=New Saved Data subtitle= icon= png=PNGDATA\n",
        "FAKE_DIALOG open mode=3 type=1 buttons=0 count=0 focus=0 text=Completed.\n",
        "FAKE_DIALOG open mode=3 type=1 buttons=1 count=0 focus=0 text=Do you want to overwrite this saved data?\n",
        "FAKE_DIALOG open mode=2 type=1 buttons=1 count=0 focus=0 text=Keep going?\n",
    };
    size_t at = 0;
    for (const char* line : expected) {
        // Searching from the previous match makes the order count. A line that is not found leaves
        // `at` where it was, so the later ones are still checked.
        const size_t found = run.out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << run.out;
        at = found == std::string::npos ? at : found;
    }
    EXPECT_NE(run.err.find("SAVE_DIALOG finished mode=1 result=0 button=0 directory=SAVE03\n"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("FAKE_DIALOG close\n"), std::string::npos);
}

// Without the overlay every save-data dialog answers at once as cancelled; the misuse table.
TEST(SaveDialog, WithoutOverlayAnswersCancelAndRefusesMisuse) {
    ScratchDir dir;
    // The save really exists, so the empty directory name in check 3 comes from the cancelled
    // answer and not from an empty list.
    make_save(dir, "SAVE01", "First");
    // With no overlay, an accepted open is finished by the first status query, with result 1 for
    // cancelled. The misuse checks change one thing at a time from a valid request, calling
    // reset() or list() to undo the one before. Null and unmapped addresses such as 16 give
    // 0x80B8000D, as do a list mode without items and a user message without its text block; bad
    // sizes, modes, types, counts or users give 0x80B8000A. Refused opens leave the dialog usable:
    // check 15 opens an error message straight after them.
    const GuestRun run = run_service_guest(dir, std::string(dialog_imports) + R"(
int guest_main(void* p, void* e) {
    CHECK(0, sceCommonDialogInitialize() == 0 && sceSaveDataDialogInitialize() == 0);
    CHECK(1, take_result() == (int)0x80B80005);
    reset(1, 2);
    set_dir(0, "SAVE01");
    list(1, 0);
    CHECK(2, sceSaveDataDialogOpen(&params) == 0 && sceSaveDataDialogUpdateStatus() == 3);
    CHECK(3, take_result() == 0 && result.result == 1 && chosen.name[0] == 0 && result.data == &params);
    CHECK(4, sceSaveDataDialogGetResult(0) == (int)0x80B8000D && sceSaveDataDialogOpen(0) == (int)0x80B8000D &&
             sceSaveDataDialogOpen((void*)16) == (int)0x80B8000D);
    result.dir = (struct SdDir*)16;
    CHECK(5, sceSaveDataDialogGetResult(&result) == (int)0x80B8000D);
    params.base_size = 40;
    CHECK(6, sceSaveDataDialogOpen(&params) == (int)0x80B8000A);
    reset(6, 2);
    CHECK(7, sceSaveDataDialogOpen(&params) == (int)0x80B8000A);
    reset(1, 4);
    CHECK(8, sceSaveDataDialogOpen(&params) == (int)0x80B8000A);
    reset(1, 2);
    CHECK(9, sceSaveDataDialogOpen(&params) == (int)0x80B8000D);
    list(128, 0);
    CHECK(10, sceSaveDataDialogOpen(&params) == (int)0x80B8000A);
    list(1, 0);
    items.dirs = 0;
    CHECK(11, sceSaveDataDialogOpen(&params) == (int)0x80B8000A);
    list(1, 0);
    items.user = -1;
    CHECK(12, sceSaveDataDialogOpen(&params) == (int)0x80B8000A);
    list(4000, 0);
    CHECK(13, sceSaveDataDialogOpen(&params) == (int)0x80B8000A);
    reset(2, 1);
    CHECK(14, sceSaveDataDialogOpen(&params) == (int)0x80B8000D);
    reset(4, 1);
    u32 code = 0x809F0008;
    params.error = &code;
    CHECK(15, sceSaveDataDialogOpen(&params) == 0 && sceSaveDataDialogUpdateStatus() == 3 && take_result() == 0 &&
              result.result == 1);
    CHECK(16, sceSaveDataDialogTerminate() == 0 && sceSaveDataDialogOpen(&params) == (int)0x80B80006);
    kel_test_report(failures, 0);
    return 0;
}
)", dialog_identities());
    EXPECT_GUEST_PASSED(run);
    // Shows that the cancelled answers came from the missing overlay.
    EXPECT_NE(run.result.err.find("SAVE_DIALOG overlay unavailable, answering cancel\n"), std::string::npos);
    // Mode 4 has no rows; its text is built from the code the guest passed through params.error,
    // printed as eight hex digits.
    EXPECT_NE(run.result.err.find("SAVE_DIALOG open mode=4 type=1 rows=0 text=An error occurred with the saved data. "
                                  "(0x809F0008)\n"),
              std::string::npos)
        << run.result.err;
}

// Two game threads open the message dialog at the same moment: one gets it and the other finds it
// running. The box stays up on the test's display, so the dialog cannot finish in between.
TEST(MessageDialog, OfTwoThreadsOpeningAtOnceOnlyOneGetsTheDialog) {
    // Without a display the box would close at once, and the second thread could then find the
    // dialog finished and open it too.
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs a display that keeps the message box up";
    }
    ScratchDir dir;
    // Both threads count themselves in `ready` and spin until `go` is set, so that their opens
    // fall as close together as possible. Each writes its own slot of `answers`, which the main
    // thread reads after joining them. One must hold 0 and the other 0x80B80006, in either order,
    // and the status must still be 2. The detail value packs both answers, thread 0 in the high
    // half; the casts to unsigned keep a negative code from spreading into the other half.
    const GuestRun run = run_service_guest(dir, std::string(dialog_imports) + R"(
extern int scePthreadCreate(void** thread, void** attr, void* (*entry)(void*), void* arg, const char* name);
extern int scePthreadJoin(void* thread, void** result);
static struct MsgParams message;
static struct MsgUser user;
static volatile int go;
static volatile int ready;
static int answers[2];
static void* opener(void* arg) {
    long index = (long)arg;
    __atomic_add_fetch(&ready, 1, __ATOMIC_SEQ_CST);
    while (!go) {}
    answers[index] = sceMsgDialogOpen(&message);
    return 0;
}
int guest_main(void* p, void* e) {
    fill(&message, 0, sizeof(message));
    fill(&user, 0, sizeof(user));
    message.base_size = 48;
    message.size = 136;
    message.mode = 1;
    message.user = &user;
    user.message = "Only one of us";
    CHECK(0, sceCommonDialogInitialize() == 0 && sceMsgDialogInitialize() == 0);
    void* threads[2] = {0, 0};
    CHECK(1, scePthreadCreate(&threads[0], 0, opener, (void*)0, "opener0") == 0);
    CHECK(1, scePthreadCreate(&threads[1], 0, opener, (void*)1, "opener1") == 0);
    while (ready < 2) {}
    go = 1;
    void* result = 0;
    CHECK(2, scePthreadJoin(threads[0], &result) == 0 && scePthreadJoin(threads[1], &result) == 0);
    int opened = (answers[0] == 0) + (answers[1] == 0);
    int refused = (answers[0] == (int)0x80B80006) + (answers[1] == (int)0x80B80006);
    CHECK(3, opened == 1 && refused == 1);
    CHECK(4, sceMsgDialogUpdateStatus() == 2);
    detail = (u64)(unsigned)answers[0] << 32 | (unsigned)answers[1];
    kel_test_report(failures, detail);
    return 0;
}
)", dialog_identities());
    EXPECT_GUEST_PASSED(run);
}

// The message dialog shows a host message box on its own thread; without a display the box closes
// at once and the status moves on to finished.
TEST(MessageDialog, OpensOnItsOwnThreadAndFinishes) {
    ScratchDir dir;
    // Both variables are cleared because the host box could use either display system. This has to
    // happen before the run, since the child takes its environment when it starts.
    const ScopedEnv no_display("DISPLAY", nullptr);
    const ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
    // Checks 0 to 5 cover refusals: opening before initializing, a size of 128 where 136 is
    // expected, and a missing or unmapped message text, which gives 0x80B8000F while null
    // parameters give 0x80B8000D. Check 7 accepts running or finished, because the box's thread
    // may be done before the first query. The loop then polls up to 10000 times, 1 ms apart. Check
    // 8 opens again without terminating, which a finished dialog allows.
    const GuestRun run = run_service_guest(dir, std::string(dialog_imports) + R"(
static struct MsgParams message;
static struct MsgUser user;
int guest_main(void* p, void* e) {
    fill(&message, 0, sizeof(message));
    fill(&user, 0, sizeof(user));
    message.base_size = 48;
    message.size = 136;
    message.mode = 1;
    message.user = &user;
    user.message = "Hello from the game";
    CHECK(0, sceMsgDialogInitialize() == (int)0x80B80001 && sceMsgDialogOpen(&message) == (int)0x80B80006);
    CHECK(1, sceCommonDialogInitialize() == 0 && sceMsgDialogInitialize() == 0 && sceMsgDialogInitialize() == (int)0x80B80004);
    message.mode = 2;
    CHECK(2, sceMsgDialogOpen(&message) == (int)0x80B8000F);
    message.mode = 1;
    message.size = 128;
    CHECK(3, sceMsgDialogOpen(&message) == (int)0x80B8000A && sceMsgDialogOpen(0) == (int)0x80B8000D);
    message.size = 136;
    user.message = 0;
    CHECK(4, sceMsgDialogOpen(&message) == (int)0x80B8000F);
    user.message = (const char*)16;
    CHECK(5, sceMsgDialogOpen(&message) == (int)0x80B8000F);
    user.message = "Hello from the game";
    CHECK(6, sceMsgDialogOpen(&message) == 0);
    int status = sceMsgDialogUpdateStatus();
    CHECK(7, status == 2 || status == 3);
    for (int i = 0; i < 10000 && status == 2; ++i) { sceKernelUsleep(1000); status = sceMsgDialogUpdateStatus(); }
    CHECK(8, status == 3 && sceMsgDialogOpen(&message) == 0);
    kel_test_report(failures, 0);
    return 0;
}
)", dialog_identities());
    EXPECT_GUEST_PASSED(run);
    // Printed by the host with the guest's text, so the message was read from guest memory
    // correctly.
    EXPECT_NE(run.result.out.find("Opening game message dialog: Hello from the game\n"), std::string::npos);
    EXPECT_NE(run.result.err.find("DIALOG tick_ms="), std::string::npos);
}
