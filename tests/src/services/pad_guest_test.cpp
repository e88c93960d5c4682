// The pad service reached from a guest through its imports: codes and the idle controller's record.
#include <gtest/gtest.h>

#include "guest_fixture.h"

namespace {

TEST(PadGuest, ImportsServeTheIdleController) {
    ScratchDir dir;
    Identities ids;
    add_identities(ids, "libScePad",
                   "scePadInit scePadOpen scePadClose scePadGetControllerInformation scePadReadState "
                   "scePadSetVibration scePadSetLightBar");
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

} // namespace
