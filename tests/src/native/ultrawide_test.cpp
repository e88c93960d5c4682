// The patch framework and the ultrawide patch on stand-in images.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "settings/settings.h"
#include "synthetic_image.h"

namespace {

using namespace kel::native;
using native_test::digests;
using native_test::SyntheticImage;

// The empty input must return the starting value untouched; the other two also depend on FNV-1a's
// order, xor before multiply.
TEST(CodeHash, IsFnv1a64) {
    EXPECT_EQ(CodeHash("", 0), 0xCBF29CE484222325ull);
    EXPECT_EQ(CodeHash("a", 1), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(CodeHash("foobar", 6), 0x85944171F73967E8ull);
}

// The permissions /proc/self/maps gives for the mapping that holds an address.
std::string permissions_of(const void* address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto target = reinterpret_cast<unsigned long long>(address);
    while (std::getline(maps, line)) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        char permissions[5] = {};
        // Four permission letters and the terminator fill the buffer exactly. The end address of a
        // mapping is exclusive, hence the strict comparison.
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, permissions) == 3 && target >= start &&
            target < end) {
            return permissions;
        }
    }
    // An address in no mapping gives an empty string; substr(0, 3) accepts that, so a caller's
    // comparison fails instead of throwing.
    return "";
}

TEST(WriteCode, WritesAcrossProtectedPagesAndRestoresThem) {
    const long page = sysconf(_SC_PAGESIZE);
    auto* memory = static_cast<std::uint8_t*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(memory, MAP_FAILED);
    ASSERT_EQ(mprotect(memory, page, PROT_READ | PROT_EXEC), 0);
    ASSERT_EQ(mprotect(memory + page, page, PROT_READ), 0);
    const std::uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    const auto base = reinterpret_cast<std::uint64_t>(memory);
    // With 4096-byte pages this covers offsets 4093 to 4098: three bytes in the executable page
    // and three in the read-only one, so both must be opened and then given back their own,
    // different permissions.
    ASSERT_TRUE(WriteCode(base, page - 3, bytes, sizeof(bytes)));
    EXPECT_EQ(std::memcmp(memory + page - 3, bytes, sizeof(bytes)), 0);
    EXPECT_EQ(permissions_of(memory).substr(0, 3), "r-x");
    EXPECT_EQ(permissions_of(memory + page).substr(0, 3), "r--");
    // The third page stays writable; a range running into unmapped memory fails.
    ASSERT_EQ(munmap(memory + 2 * page, page), 0);
    // Two bytes would land in the second page and four in the hole after it.
    EXPECT_FALSE(WriteCode(base, 2 * page - 2, bytes, sizeof(bytes)));
    munmap(memory, 2 * page);
}

struct Writes {
    std::uint32_t render_width, render_height, ui_width;
};

// A stand-in image with the resolution regions' digests taken, and the patch's sites read back.
class UltrawideImage {
public:
    // Preparing the image also rewrites the shared digests to match it, so the newest image is the
    // one they describe. The whole-image digest is taken before any install and serves as the
    // reference for "nothing was written".
    UltrawideImage() {
        native_test::prepare_ultrawide(image);
        untouched = image.digest();
        image.seal();
    }
    // The image unmaps its memory when destroyed, so a copy would unmap the same range twice.
    UltrawideImage(const UltrawideImage&) = delete;
    Writes writes() const {
        return {image.get<std::uint32_t>(0x1EFF4A), image.get<std::uint32_t>(0x1EFF51),
                image.get<std::uint32_t>(0x1F0403)};
    }
    // Sets both settings, which outlive the call, then installs with stderr captured. The tests
    // expect 0 when nothing is installed, 1 for the resolution part alone, 2 when the field of
    // view is patched too, and -1 for a refusal.
    int install(const char* resolution, const char* fov, std::string* messages = nullptr) {
        EXPECT_EQ(settings_set("resolution", resolution), 0);
        EXPECT_EQ(settings_set("fov", fov), 0);
        testing::internal::CaptureStderr();
        const int result = InstallUltrawide(image.base, SyntheticImage::kSize, digests);
        const std::string err = testing::internal::GetCapturedStderr();
        if (messages != nullptr) {
            *messages = err;
        }
        return result;
    }

    SyntheticImage image;
    std::uint64_t untouched = 0;
};

class Ultrawide : public testing::Test {
protected:
    // Must stay the first member: the two below are initialised from it, in order of declaration.
    UltrawideImage stand_in;
    SyntheticImage& image = stand_in.image;
    const std::uint64_t untouched = stand_in.untouched;
    int install(const char* resolution, const char* fov, std::string* messages = nullptr) {
        return stand_in.install(resolution, fov, messages);
    }
};

TEST(UltrawideSizes, RenderSizesWithinTheTileBudget) {
    struct Case {
        const char* resolution;
        std::uint32_t out_width, out_height, ui;
    };
    // The UI width follows the requested ratio at a height of 1080, not the reduced render size:
    // 5120x2160 gives 1080 * 5120 / 2160 = 2560, while 3696x1552 would give about 2572.
    const Case cases[] = {
        {"2560x1080", 2560, 1080, 2560},
        {"7680x4320", 3200, 1800, 1920},
        {"3840x2160", 3200, 1800, 1920},
        {"5120x2160", 3696, 1552, 2560},
        {"3440x1440", 3440, 1440, 2580},
    };
    for (const Case& c : cases) {
        // Each case needs a new image, because an install changes the very code whose digests the
        // next one would check.
        UltrawideImage fresh;
        const SyntheticImage& image = fresh.image;
        std::string messages;
        ASSERT_EQ(fresh.install(c.resolution, "100", &messages), 1) << c.resolution << messages;
        const Writes w = fresh.writes();
        EXPECT_EQ(w.render_width, c.out_width) << c.resolution;
        EXPECT_EQ(w.render_height, c.out_height) << c.resolution;
        EXPECT_EQ(w.ui_width, c.ui) << c.resolution;
        // All six render-size immediates and the UI height.
        for (std::uint64_t at : {0x1EFF57ull, 0x1F0D3Eull}) {
            EXPECT_EQ(image.get<std::uint32_t>(at), c.out_width);
        }
        for (std::uint64_t at : {0x1EFF5Eull, 0x1F0D4Dull}) {
            EXPECT_EQ(image.get<std::uint32_t>(at), c.out_height);
        }
        EXPECT_EQ(image.get<std::uint32_t>(0x1F03FB), 1080u);
        // The log names the reduced size, so 7680x4320 must print output=3200x1800.
        EXPECT_NE(messages.find("output=" + std::to_string(c.out_width) + "x" + std::to_string(c.out_height)),
                  std::string::npos)
            << messages;
    }
}

TEST_F(Ultrawide, SafeAreaSitesCallTheHook) {
    ASSERT_EQ(install("2560x1080", "100"), 1);
    const std::uint64_t hook = reinterpret_cast<std::uint64_t>(&SafeArea);
    const std::uint64_t sites[3][2] = {{0x1F045E, 0x1F04B6}, {0x1F2ADD, 0x1F2B40}, {0x1F2BDD, 0x1F2C40}};
    for (const auto& site : sites) {
        const std::uint64_t n = site[1] - site[0];
        const std::vector<std::uint8_t> code = image.read(site[0], n);
        // Expected code: load the hook's 64-bit address into rax (10 bytes), call rax (2), then a
        // short jump (2) over the rest. The jump counts from byte 14, so the 88-byte site holds 74
        // and lands exactly on the site's end; int3 fills the gap.
        std::vector<std::uint8_t> expected = {0x48, 0xB8};
        for (int i = 0; i < 8; ++i) {
            expected.push_back(static_cast<std::uint8_t>(hook >> (8 * i)));
        }
        expected.insert(expected.end(), {0xFF, 0xD0, 0xEB, static_cast<std::uint8_t>(n - 14)});
        expected.resize(n, 0xCC);
        EXPECT_EQ(code, expected) << std::hex << site[0];
        EXPECT_NE(image.get<std::uint8_t>(site[1]), 0xCC); // nothing past the site
    }
}

TEST_F(Ultrawide, DefaultsAndRoundedDefaultsInstallNothing) {
    // The digests are not even looked at: wrong ones still answer 0.
    digests.resolution[0].hash ^= 1;
    // Neither flip is undone here; the next image that is prepared takes all these digests anew.
    digests.fov[0].hash ^= 1;
    EXPECT_EQ(install("1920x1080", "100"), 0);
    EXPECT_EQ(install("1927x1083", "100"), 0);
    // The settings module refuses '*' and a fov below 50 and keeps what it had.
    EXPECT_EQ(settings_set("resolution", "2560*1080"), -1);
    EXPECT_EQ(settings_set("fov", "49"), -1);
    // Called directly because install() expects its settings to be accepted. The values kept are
    // still 1927x1083 and 100.
    EXPECT_EQ(InstallUltrawide(image.base, SyntheticImage::kSize, digests), 0);
    EXPECT_EQ(image.digest(), untouched);
}

TEST_F(Ultrawide, DifferingCodeRefusesTheStart) {
    digests.resolution[2].hash ^= 1;
    std::string messages;
    EXPECT_EQ(install("2560x1080", "100", &messages), -1);
    EXPECT_EQ(messages, "ULTRAWIDE rejected: eboot function identity mismatch\n");
    // A second flip restores the hash, so the next refusal can come only from the camera regions.
    digests.resolution[2].hash ^= 1;
    digests.fov[5].hash ^= 1;
    EXPECT_EQ(install("1920x1080", "120", &messages), -1);
    EXPECT_EQ(messages, "ULTRAWIDE rejected: camera function identity mismatch\n");
    // Both refusals must come before the first write, leaving no half-patched image.
    EXPECT_EQ(image.digest(), untouched);
}

TEST_F(Ultrawide, FieldOfViewScalesTheTangents) {
    std::string messages;
    ASSERT_EQ(install("2560x1080", "50", &messages), 2) << messages;
    EXPECT_NE(messages.find("ULTRAWIDE fov=50%\n"), std::string::npos);
    EXPECT_FLOAT_EQ(FovScale(), 0.5f);
    const std::uint64_t tan = reinterpret_cast<std::uint64_t>(&ScaledTan);
    std::vector<std::uint8_t> thunk = {0x48, 0xB8};
    for (int i = 0; i < 8; ++i) {
        thunk.push_back(static_cast<std::uint8_t>(tan >> (8 * i)));
    }
    // The thunk jumps rather than calls, so ScaledTan returns straight to the code that called the
    // thunk.
    thunk.insert(thunk.end(), {0xFF, 0xE0});
    EXPECT_EQ(image.read(0x580641, 12), thunk);
    for (std::uint64_t site : {0x5805B9ull, 0x580F81ull, 0x5810E7ull}) {
        EXPECT_EQ(image.get<std::uint8_t>(site), 0xE8);
        // A near call's displacement is signed, 32 bits wide and counted from the end of its five
        // bytes: 0x580641 - 0x5805BE = 0x83 for the first site, and negative for the two that lie
        // after the thunk. The thunk holds a full 64-bit address, so the hook itself may be out of
        // a near call's reach.
        EXPECT_EQ(image.get<std::int32_t>(site + 1), static_cast<std::int32_t>(0x580641 - (site + 5)));
    }
    // Both places must hold the prepared constant times the scale, 1.2 * 0.5.
    EXPECT_FLOAT_EQ(image.get<float>(0x5804ED), 0.6f);
    EXPECT_FLOAT_EQ(image.get<float>(0xAE4464), 0.6f);
    // The tangent is scaled, not the angle: about 0.273 here, where tan(0.25) would be 0.255.
    EXPECT_FLOAT_EQ(ScaledTan(0.5f), std::tan(0.5f) * 0.5f);
}

TEST_F(Ultrawide, HudKeepsTwentyOneByNineOnWiderScreens) {
    // install() sets only resolution and fov, so the HUD width has to be chosen before it.
    ASSERT_EQ(settings_set("hud_width", "21:9"), 0);
    ASSERT_EQ(install("3440x1440", "100"), 1);
    // The "21:9" setting means 2560/1080, not the literal 21/9 = 2.333.
    EXPECT_FLOAT_EQ(HudAspect(), 2.3704f);
    image.put_value<std::int32_t>(0x1D0CCC0, 2580); // checks run on the game's variables, writable data
    image.put_value<std::int32_t>(0x1D0CCC4, 1080);
    SafeArea(0.9f);
    // 2560 UI pixels of HUD starting at 10, a tenth of them as margin.
    EXPECT_EQ(image.get<std::int32_t>(0x1D0CCC8), 10 + (2560 - 2304) / 2);
    EXPECT_EQ(image.get<std::int32_t>(0x1D0CCCC), (1080 - 972) / 2);
    // At full scale the computed margin would be zero, yet 16 pixels remain on each axis, besides
    // the 10 that centre the HUD.
    SafeArea(1.0f);
    EXPECT_EQ(image.get<std::int32_t>(0x1D0CCC8), 10 + 16);
    EXPECT_EQ(image.get<std::int32_t>(0x1D0CCCC), 16);
    // "full": the HUD spans the whole width.
    ASSERT_EQ(settings_set("hud_width", "full"), 0);
    UltrawideImage full;
    ASSERT_EQ(full.install("3440x1440", "100"), 1);
    full.image.put_value<std::int32_t>(0x1D0CCC0, 2580);
    full.image.put_value<std::int32_t>(0x1D0CCC4, 1080);
    // SafeArea takes no image, so it must work on the one installed last. With no centring offset
    // the left margin is 129.
    SafeArea(0.9f);
    EXPECT_EQ(full.image.get<std::int32_t>(0x1D0CCC8), (2580 - 2322) / 2);
}

} // namespace
