// The pad service reached from a guest through its imports: codes and the idle controller's record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "guest_fixture.h"
#include "launcher/private_display.h"

namespace {

// These are the pad imports the guest programs link against. The two later guests declare only
// some of the seven functions, and the dialog test extends this same list, so a name dropped here
// affects all the tests in this file.
Identities pad_identities() {
    Identities ids;
    add_identities(ids, "libScePad",
                   "scePadInit scePadOpen scePadClose scePadGetControllerInformation scePadReadState "
                   "scePadSetVibration scePadSetLightBar");
    return ids;
}

TEST(PadGuest, ImportsServeTheIdleController) {
    ScratchDir dir;
    const Identities ids = pad_identities();
    // The checks depend on their order. Opening must fail before scePadInit, a second open must
    // fail while the first handle is held, and the second close must fail because the first
    // released the handle. The record is checked byte by byte: 1.0f is 0x3F800000, stored
    // little-endian, so bytes 26 and 27 of the float at offset 24 read 0x80 and 0x3F.
    const GuestRun run = run_service_guest(dir, R"(
extern int scePadInit(void);
extern int scePadOpen(int user, int type, int index, const void* parameter);
extern int scePadClose(int handle);
extern int scePadGetControllerInformation(int handle, void* info);
extern int scePadReadState(int handle, void* data);
extern int scePadSetVibration(int handle, const void* motors);
extern int scePadSetLightBar(int handle, const void* rgb);
int guest_main(void* p, void* e) {
    static unsigned char data[120];
    static unsigned char info[28];
    static unsigned char rgb[3] = {1, 2, 3};
    CHECK(0, scePadOpen(1, 0, 0, 0) == (int)0x80920005);
    CHECK(1, scePadInit() == 0);
    int handle = scePadOpen(1, 0, 0, 0);
    CHECK(2, handle == 1 && scePadOpen(1, 0, 0, 0) == (int)0x80920004);
    CHECK(3, scePadReadState(2, data) == (int)0x80920003 && scePadReadState(handle, 0) == (int)0x80920001 &&
             scePadReadState(handle, (void*)16) == (int)0x80920001);
    CHECK(4, scePadReadState(handle, data) == 0);
    // Centred sticks, w of the orientation 1.0f, connected, one controller.
    CHECK(5, data[4] == 128 && data[5] == 128 && data[6] == 128 && data[7] == 128 && data[27] == 0x3F &&
             data[26] == 0x80 && data[76] == 1 && data[104] == 1 && data[0] == 0 && data[52] == 0);
    CHECK(6, scePadGetControllerInformation(handle, info) == 0 && *(unsigned short*)(info + 4) == 1920 &&
             *(unsigned short*)(info + 6) == 942 && info[8] == 10 && info[11] == 1 && info[12] == 1);
    CHECK(7, scePadSetLightBar(handle, rgb) == 0 && scePadSetVibration(handle, rgb) == 0 &&
             scePadSetLightBar(3, rgb) == (int)0x80920003);
    CHECK(8, scePadClose(handle) == 0 && scePadClose(handle) == (int)0x80920003);
    kel_test_report(failures, 0);
    return 0;
}
)", ids);
    EXPECT_GUEST_PASSED(run);
}

// Starts from the pad set because one guest calls both the pad and the dialogs; that guest's image
// is saved with this combined set.
Identities dialog_and_pad_identities() {
    Identities ids = pad_identities();
    add_identities(ids, "libSceCommonDialog", "sceCommonDialogInitialize");
    add_identities(ids, "libSceSaveDataDialog",
                   "sceSaveDataDialogInitialize sceSaveDataDialogOpen sceSaveDataDialogUpdateStatus");
    return ids;
}

// With a GPU library bound at start-up: its menu's setting change is saved, its pad panel sees every
// read and gets its requests into the game's record, and while a save-data dialog runs the game sees
// an idle controller.
TEST(PadGuest, MenuAndPanelOfTheGpuLibrary) {
    ScratchDir dir;
    // Three reads tell the story in order: panel touch plus options, options alone, then an idle
    // record once the dialog is running. The sizes follow the struct layout: 8 + 36 + 4 gives
    // base_size 48, then 16 bytes of integers, eight pointers (64) and 24 reserved bytes bring the
    // whole to 152. Changing a field of SdParams means recomputing both.
    save_guest_image(dir, R"(
extern int scePadInit(void);
extern int scePadOpen(int user, int type, int index, const void* parameter);
extern int scePadReadState(int handle, void* data);
struct SdSystem { u32 type; u32 pad; u64 value; char reserved[32]; };
struct SdParams { u64 base_size; char base_reserved[36]; u32 magic; int size; u32 mode; u32 type; u32 pad;
                  const void* animation; const void* items; const void* user;
                  const struct SdSystem* system; const u32* error; const void* progress; void* data;
                  const void* option; char reserved[24]; };
extern int sceCommonDialogInitialize(void);
extern int sceSaveDataDialogInitialize(void);
extern int sceSaveDataDialogOpen(const struct SdParams* params);
extern int sceSaveDataDialogUpdateStatus(void);
int guest_main(void* p, void* e) {
    static unsigned char data[120];
    CHECK(0, scePadInit() == 0 && scePadOpen(1, 0, 0, 0) == 1);
    CHECK(1, scePadReadState(1, data) == 0);
    // The panel's touch at its centre, and options.
    CHECK(2, data[0] == 0x8 && data[52] == 1 && *(unsigned short*)(data + 60) == 959 &&
             *(unsigned short*)(data + 62) == 470);
    CHECK(3, scePadReadState(1, data) == 0 && data[0] == 0x8 && data[52] == 0);
    // A "Completed." message of the save-data dialog that nobody answers.
    static struct SdParams params;
    static struct SdSystem system = {7, 0, 0, {0}};
    fill(&params, 0, sizeof(params));
    params.base_size = 48;
    params.size = 152;
    params.mode = 3;
    params.type = 1;
    params.system = &system;
    CHECK(4, sceCommonDialogInitialize() == 0 && sceSaveDataDialogInitialize() == 0 &&
             sceSaveDataDialogOpen(&params) == 0 && sceSaveDataDialogUpdateStatus() == 2);
    CHECK(5, scePadReadState(1, data) == 0 && data[0] == 0 && data[76] == 1 && data[4] == 128);
    kel_test_report(failures, 0);
    return 0;
}
)", dialog_and_pad_identities());
    std::filesystem::copy_file(probe_path(), dir.file("kel-probe"));
    std::filesystem::copy_file(KEL_FAKE_PAD_GPU, dir.file("libkel-gpu.so"));
    const ProbeResult run = run_probe({dir.file("boot.bin"), "--entry"}, dir.path, dir.file("kel-probe"));
    EXPECT_EQ(run.exit_code, 20) << run.out << run.err;
    // The guest ends with kel_test_report(failures, 0), and rdi carries the first integer argument
    // in the x86-64 System V convention, so 0x0 here means that no CHECK failed.
    EXPECT_NE(run.out.find("\"rdi\":\"0x0\""), std::string::npos) << run.out << run.err;
    // The panel must see the same contact the guest checks in its record, 959,470, and with
    // click=0: the touch alone does not press the touchpad.
    const std::size_t first = run.out.find("FAKE_PANEL live connected=0 contacts=1,0 xy=959,470 click=0\n");
    EXPECT_NE(first, std::string::npos) << run.out;
    // Searching from the first match proves the order: the contact is reported down, then gone. If
    // the first line was missing, the search starts at npos and fails too.
    EXPECT_NE(run.out.find("FAKE_PANEL live connected=0 contacts=0,0 xy=0,0 click=0\n", first), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("SETTINGS hints=off saved=1\n"), std::string::npos) << run.err;
    // Read only after the probe has exited. A missing file gives an empty string, so the search
    // below fails and not the read. The extra parentheses around the first iterator keep the next
    // line from being parsed as a function declaration.
    std::ifstream settings(dir.file("settings.toml"));
    const std::string text((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("hints = \"off\""), std::string::npos) << text;
}

// The overlay menu, shown at the first read only, turns the mouse off while it is shown; the mode
// the first focused read chose (aim) comes back when it closes.
TEST(PadGuest, MenuTurnsTheMouseOffWhileShown) {
    // Declared first, so it is destroyed last and outlasts the run. Without an X server no window
    // could take focus and no read would choose a mouse mode, so the test stops here.
    Launcher::Test::PrivateDisplay display;
    ASSERT_TRUE(display.Start());
    ScratchDir dir;
    // The guest checks only that its reads succeed, in sequence, since && evaluates left to right.
    // The mode changes they cause are checked from the probe's output below.
    save_guest_image(dir, R"(
extern int scePadInit(void);
extern int scePadOpen(int user, int type, int index, const void* parameter);
extern int scePadReadState(int handle, void* data);
int guest_main(void* p, void* e) {
    static unsigned char data[120];
    CHECK(0, scePadInit() == 0 && scePadOpen(1, 0, 0, 0) == 1);
    CHECK(1, scePadReadState(1, data) == 0 && scePadReadState(1, data) == 0 && scePadReadState(1, data) == 0);
    kel_test_report(failures, 0);
    return 0;
}
)", pad_identities());
    std::filesystem::copy_file(probe_path(), dir.file("kel-probe"));
    std::filesystem::copy_file(KEL_FAKE_PAD_GPU, dir.file("libkel-gpu.so"));
    // Set just before the run so that the probe process inherits it, and removed right after, so
    // that later tests in this process start their probes without it.
    setenv("KEL_FAKE_PAD_WINDOW", "1", 1);
    const ProbeResult run = run_probe({dir.file("boot.bin"), "--entry"}, dir.path, dir.file("kel-probe"));
    unsetenv("KEL_FAKE_PAD_WINDOW");
    EXPECT_EQ(run.exit_code, 20) << run.out << run.err;
    const std::size_t aim = run.err.find("PAD_MOUSE mode=aim\n");
    // Each search starts where the previous line was found, so the three together require aim,
    // off, aim in that order. A missing step yields npos, which makes the searches after it fail
    // as well.
    const std::size_t off = run.err.find("PAD_MOUSE mode=off\n", aim);
    EXPECT_NE(aim, std::string::npos) << run.err;
    EXPECT_NE(off, std::string::npos) << run.err;
    EXPECT_NE(run.err.find("PAD_MOUSE mode=aim\n", off), std::string::npos) << run.err;
    // The panel was told each of the three modes, aim showing as no mouse mode, the first two before
    // the first read's report.
    EXPECT_NE(run.out.find("FAKE_PANEL mode=0\nFAKE_PANEL mode=0\nFAKE_PANEL live"), std::string::npos) << run.out;
    int modes = 0;
    for (std::size_t at = run.out.find("FAKE_PANEL mode="); at != std::string::npos;
         at = run.out.find("FAKE_PANEL mode=", at + 1)) {
        // 18 is the length of the expected text with its newline, so a longer value such as
        // mode=01 would not pass as mode=0.
        EXPECT_EQ(run.out.compare(at, 18, "FAKE_PANEL mode=0\n"), 0);
        ++modes;
    }
    // The search above places two mode lines before the first report; the exact count also
    // requires the third and rules out repeats.
    EXPECT_EQ(modes, 3) << run.out;
}

} // namespace
