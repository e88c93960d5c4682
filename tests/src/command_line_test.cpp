/*
 * Runs the probe program with good and bad arguments and checks its exit code and messages.
 * Together the tests fix the order of the start-up steps: the arguments come first and fail with
 * 2, then the content profile and then the image, which both fail with 1. Each test starts with an
 * empty scratch folder and adds only what the next step needs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootimage.h"
#include "probe_runner.h"

TEST(RuntimeCommandLine, WrongFormsPrintUsageAndExit2) {
    ScratchDir dir;
    const std::vector<std::vector<std::string>> forms = {
        {},
        {"boot.bin"},
        {"boot.bin", "--map-only", "extra"},
        {"boot.bin", "--entry", "a", "b"},
        {"boot.bin", "--run"},
        {"boot.bin", "--MAP-ONLY"},
        {"--map-only", "boot.bin"},
        {"boot.bin", ""},
    };
    for (const auto& form : forms) {
        std::string shown;
        for (const auto& a : form) {
            shown += "[" + a + "]";
        }
        SCOPED_TRACE(shown);
        // The folder holds no profile, so the exact match on standard error below also shows that
        // the arguments are judged before any file is read.
        const ProbeResult result = run_probe(form, dir.path);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.err, "Usage: kel-probe boot.bin --map-only|--entry\n");
        EXPECT_EQ(result.out, "");
    }
}

TEST(RuntimeCommandLine, StartUpProblemsBeforeTheImage) {
    ScratchDir dir;
    // No content profile beside the image: the image is not even opened.
    const ProbeResult missing_profile = run_probe({dir.file("boot.bin"), "--map-only"});
    EXPECT_EQ(missing_profile.exit_code, 1);
    // Only parts of the output are compared, because the errno value at the end of the second line
    // is left open.
    EXPECT_NE(missing_profile.err.find("cannot read " + dir.path + "/content_profile.txt\n"), std::string::npos);
    EXPECT_NE(missing_profile.err.find("PROBE_ERROR: game data missing: prepare the game folder again "
                                       "(scripts/linux/setup.sh) (errno "),
              std::string::npos)
        << missing_profile.err;

    // With the profile in place the same start gets one step further and stops at the missing
    // image; errno 2 is ENOENT.
    write_good_profile(dir);
    const ProbeResult missing_image = run_probe({dir.file("boot.bin"), "--entry"});
    EXPECT_EQ(missing_image.exit_code, 1);
    EXPECT_EQ(missing_image.err, "PROBE_ERROR: cannot open prepared image (errno 2)\n");
}

// A path without '/' takes the profile from the current folder.
TEST(RuntimeCommandLine, BareImagePathUsesTheWorkingFolder) {
    ScratchDir dir;
    const ProbeResult without = run_probe({"boot.bin", "--map-only"}, dir.path);
    EXPECT_EQ(without.exit_code, 1);
    EXPECT_NE(without.err.find("cannot read ./content_profile.txt\n"), std::string::npos) << without.err;

    write_good_profile(dir);
    // The working folder is the only link to the profile here. Reaching the image error proves
    // that it was found there.
    const ProbeResult with = run_probe({"boot.bin", "--map-only"}, dir.path);
    EXPECT_EQ(with.exit_code, 1);
    EXPECT_EQ(with.err, "PROBE_ERROR: cannot open prepared image (errno 2)\n");
}
