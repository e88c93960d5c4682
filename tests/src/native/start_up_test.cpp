// Start-up installs the game patches before the game runs: a refusal stops it with exit code 1.
#include <gtest/gtest.h>

#include <fstream>

#include "guest_fixture.h"

namespace {

// The guest only reports success and returns, so whether a report arrives shows if start-up let it
// run at all.
const char kGuest[] = R"(
int guest_main(void* p, void* e) {
    kel_test_report(0, 0);
    return 0;
}
)";

// Opening the stream truncates the file, so a second call replaces the earlier settings, and the
// temporary closes it before the guest starts.
void write_settings(const ScratchDir& dir, const std::string& text) {
    std::ofstream(dir.file("settings.toml")) << text;
}

TEST(PatchStartUp, AnImageThatIsNotTheGameRunsUnpatchedOrNotAtAll) {
    ScratchDir dir;
    // 1920x1080 asks for no ultrawide patch, and the performance patch merely turns itself off
    // when the code differs, so the guest still runs.
    write_settings(dir, "resolution = \"1920x1080\"\nperformance_mode = \"low\"\n");
    const GuestRun plain = run_service_guest(dir, kGuest, {}, {"KEL_SETTINGS=" + dir.file("settings.toml")});
    EXPECT_GUEST_PASSED(plain);
    EXPECT_NE(plain.result.err.find("PERF_MODE disabled: quality ladder row 0 at eboot+0xda08c0 differs"),
              std::string::npos)
        << plain.result.err;

    // This drops performance_mode as well, leaving the wide resolution as the one cause of the
    // refusal.
    write_settings(dir, "resolution = \"2560x1080\"\n");
    const GuestRun wide = run_service_guest(dir, kGuest, {}, {"KEL_SETTINGS=" + dir.file("settings.toml")});
    EXPECT_FALSE(wide.reported);
    EXPECT_EQ(wide.result.exit_code, 1);
    EXPECT_NE(wide.result.err.find("ULTRAWIDE rejected: eboot function identity mismatch"), std::string::npos)
        << wide.result.err;
    EXPECT_NE((wide.result.out + wide.result.err).find("native hook validation failed"), std::string::npos)
        << wide.result.out << wide.result.err;
}

} // namespace
