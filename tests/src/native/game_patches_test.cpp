// Mouse look, graffiti, performance mode and the SMAA timer on stand-in images, and the order in which
// start-up installs them.
#include <xmmintrin.h>

#include <cmath>
#include <string>

#include "services/pad_state.h"
#include "settings/settings.h"
#include "synthetic_image.h"

namespace {

using namespace kel::native;
using native_test::digests;
using native_test::SyntheticImage;

// Runs an installer with stderr captured, so one call yields both its messages and its return
// value. Overload resolution picks this version for installers that take just base and size, such
// as InstallPerfMode and InstallSmaaTimer.
std::string captured(int* result, int (*install)(std::uint64_t, std::uint64_t), const SyntheticImage& image) {
    testing::internal::CaptureStderr();
    *result = install(image.base, SyntheticImage::kSize);
    return testing::internal::GetCapturedStderr();
}
// A patch that checks digests, over the stand-in image's.
std::string captured(int* result, int (*install)(std::uint64_t, std::uint64_t, const Digests&),
                     const SyntheticImage& image) {
    testing::internal::CaptureStderr();
    *result = install(image.base, SyntheticImage::kSize, digests);
    return testing::internal::GetCapturedStderr();
}

// ---- Mouse look -------------------------------------------------------------------------------

constexpr std::uint64_t kCameraFunction = 0x14D6F0;

// Order matters here: the regions are filled first, the ret is put over the start of the camera
// function next, and the digests come last so that they describe the final bytes. The table is
// shared by the tests, so a test that changes code afterwards must take the digests again.
void prepare_mouse_look(SyntheticImage& image) {
    for (const Region& region : digests.mouse_look) {
        image.scribble(region.at, region.size);
    }
    // Integrate calls this function before it applies the mouse, so a bare ret leaves the angles
    // to the mouse alone.
    image.put(kCameraFunction, {0xC3}); // the game's camera integration: ret
    image.take_digests(digests.mouse_look);
}

// The game's variables the camera hook reads and writes live in its data.
void seal_mouse_look(SyntheticImage& image) {
    image.seal();
    // The range runs from the look target at 0xE162A4 up to and including the mouse-active byte at
    // 0xE16C40, which is why its end is 0xE16C41.
    image.writable(0xE162A4, 0xE16C41 - 0xE162A4);
    // Two neighbouring bytes, 0xEFB3CD and 0xEFB3CE, which invert the axes.
    image.writable(0xEFB3CD, 2);
}

TEST(MouseLook, InstallsTheCallAndReadsTheSensitivity) {
    struct Case {
        const char* sensitivity;
        float scale;
    };
    for (const Case& c : {Case{nullptr, 0.0008f}, Case{"250", 0.002f}, Case{"10", 0.00008f}}) {
        SyntheticImage image;
        prepare_mouse_look(image);
        // A plain seal is enough because Integrate is not run here, so the game's variables are
        // not touched.
        image.seal();
        ASSERT_EQ(settings_set("mouse_sensitivity", c.sensitivity != nullptr ? c.sensitivity : ""), 0);
        int result = 0;
        const std::string messages = captured(&result, InstallMouseLook, image);
        ASSERT_EQ(result, 1) << messages;
        EXPECT_FLOAT_EQ(MouseLookScale(), c.scale);
        EXPECT_EQ(pad_look_direct, 1);
        // 0xE8 is a near call whose 32-bit displacement counts from the next instruction, 0x14E95A
        // + 5 = 0x14E95F. The target 0x140641 lies before it, so the stored value is -0xE31E.
        EXPECT_EQ(image.get<std::uint8_t>(0x14E95A), 0xE8);
        EXPECT_EQ(image.get<std::int32_t>(0x14E95B), 0x140641 - 0x14E95F);
        // The call lands on a small jump inside the image, because a 32-bit displacement may not
        // reach the host's code. 48 B8 loads a 64-bit address into rax, here that of Integrate,
        // and FF E0 ten bytes later jumps to it.
        EXPECT_EQ(image.read(0x140641, 2), (std::vector<std::uint8_t>{0x48, 0xB8}));
        EXPECT_EQ(image.get<std::uint64_t>(0x140643), reinterpret_cast<std::uint64_t>(&Integrate));
        EXPECT_EQ(image.read(0x14064B, 2), (std::vector<std::uint8_t>{0xFF, 0xE0}));
        const std::string percent = c.sensitivity != nullptr ? c.sensitivity : "100";
        EXPECT_EQ(messages, "MOUSE_LOOK installed at eboot+0x14e95a sensitivity=" + percent + "%\n");
    }
}

// Tells the two ways of not installing apart: switched off is silent, while differing code prints
// a reason. Both return 0.
TEST(MouseLook, OffOrDifferingCodeInstallsNothing) {
    SyntheticImage image;
    prepare_mouse_look(image);
    const std::uint64_t untouched = image.digest();
    image.seal();
    ASSERT_EQ(settings_set("mouse_aim", "off"), 0);
    int result = -2;
    EXPECT_EQ(captured(&result, InstallMouseLook, image), "");
    EXPECT_EQ(result, 0);
    ASSERT_EQ(settings_set("mouse_aim", "on"), 0);
    // Flipping a bit of the expected hash, not of the image, makes the check fail while the image
    // can still be compared with its first digest.
    digests.mouse_look[1].hash ^= 1;
    EXPECT_EQ(captured(&result, InstallMouseLook, image), "MOUSE_LOOK disabled: eboot function identity mismatch\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(image.digest(), untouched);
    EXPECT_EQ(pad_look_direct, 0);
}

// The part of the game's camera object that Integrate uses, reached by byte offset: the mode at
// 0x470 and the two look-target words at 0x474 and 0x478.
struct Camera {
    std::uint8_t bytes[0x480];
    std::uint32_t& mode() { return *reinterpret_cast<std::uint32_t*>(bytes + 0x470); }
    std::int32_t& word(std::uint64_t at) { return *reinterpret_cast<std::int32_t*>(bytes + at); }
};
// A block of pitch limits as Integrate reads it, lowest at 0x1C0 and highest at 0x1C4. The same
// layout serves both its settings and its mode argument.
struct Limits {
    std::uint8_t bytes[0x1C8];
    void set(float lowest, float highest) {
        std::memcpy(bytes + 0x1C0, &lowest, 4);
        std::memcpy(bytes + 0x1C4, &highest, 4);
    }
};

// Installs the patch at 250 percent for each test, so one unit of motion is 0.002 radians. Of the
// two limit sets, the tighter bounds are -0.8 and 1.0, and these are the ones the pitch tests
// expect.
class Integration : public testing::Test {
protected:
    void SetUp() override {
        prepare_mouse_look(image);
        seal_mouse_look(image);
        ASSERT_EQ(settings_set("mouse_sensitivity", "250"), 0);
        int result = 0;
        captured(&result, InstallMouseLook, image);
        ASSERT_EQ(result, 1);
        // The camera member has no initializer, so this assignment is what zeroes it, including
        // the mode the first test starts from.
        camera = Camera{};
        settings.set(-1.0f, 1.2f);
        mode.set(-0.8f, 1.0f);
    }
    // Mouse motion handed to the patch in the given mouse mode, then one camera step.
    void step(int mouse_mode, float dx, float dy) {
        // The mouse mode has to be set before the motion is handed over and the camera steps: mode
        // 3 turns the camera, while with mode 0 the same motion is discarded.
        pad_service::emulation.mouse_mode = mouse_mode;
        pad_service::PadData data{};
        pad_service::aim_motion(&data, dx, dy, 0.01f);
        Integrate(&camera, &settings, &mode, nullptr, angles, nullptr, 0.0f, 0.0f, 0, 0);
    }
    std::uint8_t active() const { return image.get<std::uint8_t>(0xE16C40); }

    SyntheticImage image;
    Camera camera;
    Limits settings{};
    Limits mode{};
    float angles[2] = {0.0f, 0.0f};
};

TEST_F(Integration, MouseTurnsTheCameraWithinItsLimits) {
    image.put_value<std::int32_t>(0xE162A4, 77); // writable for the test: the game's look target
    // 100 * 0.002 = 0.2, and positive horizontal motion lowers the yaw, hence -0.2.
    step(3, 100.0f, 0.0f);
    EXPECT_FLOAT_EQ(angles[0], -0.2f);
    // Starting from mode 0, both target words take the game's look target. The last case of this
    // test starts from mode 5 and keeps the first word.
    EXPECT_EQ(camera.mode(), 1u);
    EXPECT_EQ(camera.word(0x474), 77);
    EXPECT_EQ(camera.word(0x478), 77);
    EXPECT_EQ(active(), 1);
    // Yaw wraps around a full turn.
    angles[0] = 3.1f;
    // 3.1 + 0.2 = 3.3 is past pi, so a full turn is taken off and about -2.983 remains.
    step(3, -100.0f, 0.0f);
    EXPECT_NEAR(angles[0], 3.3f - 6.2831855f, 1e-5);
    // Pitch stops at the lower of the two highest limits (1.0) ...
    angles[1] = 0.9f;
    // 0.9 + 0.2 would be 1.1, which the limit cuts to 1.0.
    step(3, 0.0f, 100.0f);
    EXPECT_FLOAT_EQ(angles[1], 1.0f);
    // ... a pitch already beyond it stays when pushed further and drops when moved back.
    angles[1] = 1.1f;
    // A plain clamp would pull 1.1 down to 1.0 at once and make the view jump. A push outward
    // leaves the pitch where it is.
    step(3, 0.0f, 10.0f);
    EXPECT_FLOAT_EQ(angles[1], 1.1f);
    // 1.1 - 0.02 = 1.08 is accepted although it is still above the limit, because the motion leads
    // back towards the range.
    step(3, 0.0f, -10.0f);
    EXPECT_FLOAT_EQ(angles[1], 1.08f);
    angles[1] = -0.7f;
    // The low side works alike: -0.7 - 0.2 = -0.9 stops at the higher of the two lowest limits,
    // -0.8.
    step(3, 0.0f, -100.0f);
    EXPECT_FLOAT_EQ(angles[1], -0.8f);
    // Another camera mode becomes 1 with the new target in its second word only.
    camera.mode() = 5;
    // A value different from the new target, so that a write to this word would show.
    camera.word(0x474) = 3;
    image.put_value<std::int32_t>(0xE162A4, 9);
    step(3, 1.0f, 0.0f);
    EXPECT_EQ(camera.mode(), 1u);
    EXPECT_EQ(camera.word(0x474), 3);
    EXPECT_EQ(camera.word(0x478), 9);
}

TEST_F(Integration, InvertedAxesAndMotionOutsideAim) {
    image.put_value<std::uint8_t>(0xEFB3CD, 1);
    image.put_value<std::uint8_t>(0xEFB3CE, 1);
    // With both flags set each sign turns round: 10 * 0.002 raises the yaw by 0.02 and lowers the
    // pitch by 0.02.
    step(3, 10.0f, 10.0f);
    EXPECT_FLOAT_EQ(angles[0], 0.02f);
    EXPECT_FLOAT_EQ(angles[1], -0.02f);
    // Not aiming: the motion is taken and dropped, and the mouse stays active after a recent move.
    step(0, 50.0f, 50.0f);
    EXPECT_FLOAT_EQ(angles[0], 0.02f);
    EXPECT_FLOAT_EQ(angles[1], -0.02f);
    EXPECT_EQ(active(), 1);
    // Starting from 1 shows that pad_look_take stores a zero. Motion left waiting from the step
    // outside aim would turn the camera at the next aimed step.
    float dx = 1.0f;
    float dy = 1.0f;
    pad_look_take(&dx, &dy);
    EXPECT_EQ(dx, 0.0f);
}

// The stub overwrites the yaw, which makes the order visible: game first gives 1.0 - 0.08 = 0.92,
// while mouse first would lose the motion and give 1.0.
TEST(MouseLookOrder, TheGameFunctionRunsBeforeTheMouseTurns) {
    SyntheticImage image;
    prepare_mouse_look(image);
    // The game's camera integration sets the yaw to 1.0: mov dword [r8], 0x3F800000; ret
    image.put(kCameraFunction, {0x41, 0xC7, 0x00, 0x00, 0x00, 0x80, 0x3F, 0xC3});
    // The stub was changed after prepare_mouse_look took its digests, so without new ones the
    // install would be refused.
    image.take_digests(digests.mouse_look);
    seal_mouse_look(image);
    int result = 0;
    captured(&result, InstallMouseLook, image);
    ASSERT_EQ(result, 1);
    pad_service::emulation.mouse_mode = 3;
    pad_service::PadData data{};
    pad_service::aim_motion(&data, 100.0f, 0.0f, 0.01f);
    Camera camera{};
    Limits limits{};
    limits.set(-1.0f, 1.0f);
    float angles[2] = {0.0f, 0.0f};
    Integrate(&camera, &limits, &limits, nullptr, angles, nullptr, 0.0f, 0.0f, 0, 0);
    EXPECT_FLOAT_EQ(angles[0], 1.0f - 100.0f * 0.0008f);
    // The yaw is cleared and no new motion is given, so a second turn could come only from motion
    // the first call failed to use up.
    angles[0] = 0.0f;
    Integrate(&camera, &limits, &limits, nullptr, angles, nullptr, 0.0f, 0.0f, 0, 0);
    EXPECT_FLOAT_EQ(angles[0], 1.0f); // no motion: the game's own step only
    EXPECT_EQ(image.get<std::uint8_t>(0xE16C40), 1); // moved just now
}

TEST(MouseLookIdle, NoMoveYetLeavesTheMouseInactive) {
    SyntheticImage image;
    prepare_mouse_look(image);
    // The flag starts at 1 so that the 0 expected later must have been written by Integrate.
    image.put_value<std::uint8_t>(0xE16C40, 1);
    seal_mouse_look(image);
    int result = 0;
    captured(&result, InstallMouseLook, image);
    ASSERT_EQ(result, 1);
    Camera camera{};
    Limits limits{};
    float angles[2] = {0.5f, 0.25f};
    Integrate(&camera, &limits, &limits, nullptr, angles, nullptr, 0.0f, 0.0f, 0, 0);
    EXPECT_EQ(image.get<std::uint8_t>(0xE16C40), 0);
    EXPECT_EQ(angles[0], 0.5f);
}

// ---- Graffiti ---------------------------------------------------------------------------------

struct Slot {
    // Both numbers are offsets into the image. The slot holds the absolute address of the
    // function, and that pointer is what the patch swaps for its hook.
    std::uint64_t function;
    std::uint64_t slot;
    const char* name;
};
// Script entries also keep a pointer to their name 32 bytes after the slot, while the two button
// tests sit in neighbouring 8-byte slots with no name to check.
constexpr Slot kEntries[2] = {{0x24E020, 0xD3A5D0, "GYRO_RETICLE_POS"}, {0x24E060, 0xD3A690, "GYRO_Y_AXIS"}};
constexpr Slot kQueries[2] = {{0x248B40, 0xCDDF70, "pressed"}, {0x248AD0, 0xCDDF78, "down"}};

// Script functions return the vector their argument points at (movups xmm0, [rdi]; ret); button tests
// return their mask (mov rax, rsi; ret). Both padded to the 24 bytes that are digested.
void prepare_graffiti(SyntheticImage& image) {
    std::uint64_t name_at = 0xD40000;
    for (int i = 0; i < 2; ++i) {
        // The filler goes in before the stub, as the other way round would wipe the stub. The
        // digest further down covers both.
        image.scribble(kEntries[i].function, 24);
        image.put(kEntries[i].function, {0x0F, 0x10, 0x07, 0xC3});
        image.put_value<std::uint64_t>(kEntries[i].slot, image.base + kEntries[i].function);
        // The extra byte copies the terminating zero, which ends the name in the image.
        image.put(name_at, std::vector<std::uint8_t>(kEntries[i].name, kEntries[i].name + std::strlen(kEntries[i].name) + 1));
        image.put_value<std::uint64_t>(kEntries[i].slot + 32, image.base + name_at);
        name_at += 64;
        digests.graffiti_entries[i] = CodeHash(image.bytes() + kEntries[i].function, 24);
        image.scribble(kQueries[i].function, 24);
        image.put(kQueries[i].function, {0x48, 0x89, 0xF0, 0xC3});
        image.put_value<std::uint64_t>(kQueries[i].slot, image.base + kQueries[i].function);
        digests.graffiti_queries[i] = CodeHash(image.bytes() + kQueries[i].function, 24);
    }
}

// Calls the hooks through the patched slots, as the game would, and checks that arguments and
// results pass through unchanged while the drawing time is recorded.
TEST(Graffiti, HooksReportDrawingAndCallTheOriginals) {
    SyntheticImage image;
    prepare_graffiti(image);
    image.seal();
    int result = 0;
    EXPECT_EQ(captured(&result, InstallGraffiti, image), "GRAFFITI stencil detection installed\n");
    ASSERT_EQ(result, 1);
    for (int i = 0; i < 2; ++i) {
        const auto hook = reinterpret_cast<__m128 (*)(void*)>(image.get<std::uint64_t>(kEntries[i].slot));
        ASSERT_NE(reinterpret_cast<std::uint64_t>(hook), image.base + kEntries[i].function);
        // Cleared for each hook, so the non-zero time afterwards comes from this hook and not from
        // the one before.
        pad_service::emulation.graffiti_ns = 0;
        // _mm_store_ps needs its target aligned to 16 bytes. The last element differs per hook, so
        // each call has its own result to match.
        alignas(16) float vector[4] = {1.0f, 2.0f, 3.0f, 4.0f + static_cast<float>(i)};
        alignas(16) float back[4];
        _mm_store_ps(back, hook(vector));
        EXPECT_EQ(std::memcmp(back, vector, sizeof(back)), 0);
        EXPECT_NE(pad_service::emulation.graffiti_ns.load(), 0u);
    }
    using ButtonTest = std::uint64_t (*)(void*, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, float);
    const auto pressed = reinterpret_cast<ButtonTest>(image.get<std::uint64_t>(kQueries[0].slot));
    pad_service::emulation.graffiti_ns = 0;
    EXPECT_EQ(pressed(nullptr, 0x4000, 0, 0, 0, 0.0f), 0x4000u);
    EXPECT_EQ(pad_service::emulation.graffiti_ns.load(), 0u); // not the shake input
    testing::internal::CaptureStderr();
    // Bit 0x1000000 marks the shake input. It counts alone and together with 0x4000, the whole
    // mask still reaches the original test, and the message appears once for the two calls.
    EXPECT_EQ(pressed(nullptr, 0x1000000, 0, 0, 0, 0.0f), 0x1000000u);
    EXPECT_EQ(pressed(nullptr, 0x1004000, 0, 0, 0, 0.0f), 0x1004000u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "GRAFFITI shake asked (pressed)\n");
    EXPECT_NE(pad_service::emulation.graffiti_ns.load(), 0u);
}

// Each case damages one thing after the digests were taken. Besides the refusal and its message,
// the image must keep its damaged state exactly, so no slot may be written before all checks have
// passed.
TEST(Graffiti, MismatchesDisableItWithoutWriting) {
    struct Case {
        const char* what;
        void (*spoil)(SyntheticImage&);
        const char* message;
    };
    // The code cases alter bytes 20 and 23, beyond the four-byte stub but within the 24 digested.
    // The "name outside" case leaves 4 bytes before the image ends, too few for the 12 that
    // GYRO_Y_AXIS and its zero need.
    const Case cases[] = {
        {"function code", [](SyntheticImage& image) { image.put(kEntries[1].function + 20, {0x90}); },
         "GRAFFITI disabled: eboot function identity mismatch\n"},
        {"slot pointer", [](SyntheticImage& image) { image.put_value<std::uint64_t>(kEntries[0].slot, image.base); },
         "GRAFFITI disabled: script table mismatch\n"},
        {"name", [](SyntheticImage& image) { image.put(0xD40000, {'X'}); }, "GRAFFITI disabled: script table mismatch\n"},
        {"name outside",
         [](SyntheticImage& image) { image.put_value<std::uint64_t>(kEntries[1].slot + 32, image.base + SyntheticImage::kSize - 4); },
         "GRAFFITI disabled: script table mismatch\n"},
        {"button test", [](SyntheticImage& image) { image.put(kQueries[1].function + 23, {0x00}); },
         "GRAFFITI disabled: pad button test mismatch\n"},
        {"button slot", [](SyntheticImage& image) { image.put_value<std::uint64_t>(kQueries[0].slot, 0); },
         "GRAFFITI disabled: pad button test mismatch\n"},
    };
    for (const Case& c : cases) {
        SyntheticImage image;
        prepare_graffiti(image);
        c.spoil(image);
        const std::uint64_t before = image.digest();
        image.seal();
        int result = -2;
        EXPECT_EQ(captured(&result, InstallGraffiti, image), c.message) << c.what;
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_EQ(image.digest(), before) << c.what;
    }
}

// ---- Performance mode and SMAA timer ------------------------------------------------------------

std::vector<std::uint8_t> floats(std::initializer_list<float> values) {
    // Turns floats into their bytes in memory order, so they can be written into the image like
    // code.
    std::vector<std::uint8_t> out;
    for (float v : values) {
        std::uint8_t b[4];
        std::memcpy(b, &v, 4);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

// Plants the original bytes that the performance mode and the SMAA timer look for. The filler
// comes first, since it would overwrite the values put after it.
void prepare_quality(SyntheticImage& image) {
    image.scribble(0xDA0800, 0x200);
    image.scribble(0x3ED600, 0x200);
    image.scribble(0xFE900, 0x200);
    image.scribble(0x40C800, 0x300);
    image.put(0xDA08C0, floats({1.0f, 0.0f, 1000000.0f, 0.0f, 0.0f}));
    // 74 0F is a conditional jump over 15 bytes. The performance mode replaces it with two nops,
    // so the code after it runs in either case.
    image.put(0x3ED6B0, {0x74, 0x0F});
    image.put(0x3ED6B8, {0, 0, 0, 0});
    image.put(0xFE9A2, {0x04});
    image.put(0xFE9B2, {0x04});
    image.put(0x40CA01, floats({1.0f}));
    image.put(0x40C83F, floats({1.0f}));
    image.scribble(0x472880, 0x40);
    // vucomiss compares xmm0 with a constant, then sbb bl, bl gives 0xFF when xmm0 was lower and 0
    // otherwise. The displacement 0x63C788 counts from 0x47289C and leads to 0xAAF024, the 1000.0
    // planted below.
    image.put(0x472894, {0xC5, 0xF8, 0x2E, 0x05, 0x88, 0xC7, 0x63, 0x00, 0x18, 0xDB});
    image.put(0xAAF024, floats({1000.0f}));
}

TEST(PerfMode, WritesTheRowsOfItsLevel) {
    struct Case {
        const char* level;
        float lod;
        std::uint8_t particles, textures;
        float pedestrians;
        const char* message;
    };
    const Case cases[] = {
        {"low", 0.7f, 1, 2, 1.0f,
         "PERF_MODE=low: LOD scale 0.7, one sun-shadow cascade less, particles at half resolution, 2 high-res "
         "texture blocks\n"},
        {"office", 0.5f, 2, 0, 0.5f,
         "PERF_MODE=office: LOD scale 0.5, one sun-shadow cascade less, particles at quarter resolution, 0 high-res "
         "texture blocks, half the pedestrians\n"},
    };
    for (const Case& c : cases) {
        SyntheticImage image;
        prepare_quality(image);
        // A second image gets the same preparation and then the expected writes by hand. Equal
        // digests therefore prove both that each value is right and that no other byte changed.
        SyntheticImage expected;
        prepare_quality(expected);
        expected.put(0xDA08C0, floats({c.lod}));
        // Four 0xFF bytes are -1 as a 32-bit integer, in place of the row's second value.
        expected.put(0xDA08C4, {0xFF, 0xFF, 0xFF, 0xFF});
        expected.put(0x3ED6B0, {0x90, 0x90});
        expected.put(0x3ED6B8, {c.particles, 0, 0, 0});
        expected.put(0xFE9A2, {c.textures});
        expected.put(0xFE9B2, {c.textures});
        // For "low" this writes the 1.0 that is already there. Only "office" halves it, which is
        // why only its message mentions pedestrians.
        expected.put(0x40CA01, floats({c.pedestrians}));
        expected.put(0x40C83F, floats({c.pedestrians}));
        image.seal();
        ASSERT_EQ(settings_set("performance_mode", c.level), 0);
        int result = 0;
        EXPECT_EQ(captured(&result, InstallPerfMode, image), c.message);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(image.digest(), expected.digest()) << c.level;
    }
}

// A mismatch at a late row must also leave the earlier, matching rows alone, so every row is
// checked before the first one is written.
TEST(PerfMode, OneDifferingByteWritesNothing) {
    struct Case {
        const char* level;
        std::uint64_t at;
        const char* message;
    };
    // The altered byte need not be one that gets replaced: 0xDA08C8 is the row's third float,
    // which is compared but kept. 0x40C842 is the last byte of the ratio at 0x40C83F, and the
    // message names where the row starts.
    const Case cases[] = {
        {"low", 0xDA08C8, "PERF_MODE disabled: quality ladder row 0 at eboot+0xda08c0 differs (1.07 eboot only)\n"},
        {"low", 0xFE9B2, "PERF_MODE disabled: high-res texture slots (cmp) at eboot+0xfe9b2 differs (1.07 eboot only)\n"},
        {"office", 0x40C842, "PERF_MODE disabled: pedestrian ratio 1 at eboot+0x40c83f differs (1.07 eboot only)\n"},
    };
    for (const Case& c : cases) {
        SyntheticImage image;
        prepare_quality(image);
        image.put(c.at, {static_cast<std::uint8_t>(image.get<std::uint8_t>(c.at) ^ 0x01)});
        const std::uint64_t before = image.digest();
        image.seal();
        ASSERT_EQ(settings_set("performance_mode", c.level), 0);
        int result = -2;
        EXPECT_EQ(captured(&result, InstallPerfMode, image), c.message);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(image.digest(), before);
    }
    // Off (or unset): nothing at all, not even a message.
    SyntheticImage image;
    // This image was not prepared, so the silence shows that the setting is looked at before the
    // image.
    ASSERT_EQ(settings_set("performance_mode", "off"), 0);
    int result = -2;
    EXPECT_EQ(captured(&result, InstallPerfMode, image), "");
    EXPECT_EQ(result, 0);
}

TEST(SmaaTimer, SetsTheFlagOnlyOverTheExactBytes) {
    {
        SyntheticImage image;
        prepare_quality(image);
        image.seal();
        int result = 0;
        EXPECT_EQ(captured(&result, InstallSmaaTimer, image), "SMAA_TIMER: SMAA T2x no longer turned off by the GPU timer\n");
        EXPECT_EQ(result, 1);
        // The comparison stays and sbb bl, bl becomes B3 FF, mov bl, 0xFF. The flag is then set
        // whatever the timer measured.
        EXPECT_EQ(image.read(0x472894, 12),
                  (std::vector<std::uint8_t>{0xC5, 0xF8, 0x2E, 0x05, 0x88, 0xC7, 0x63, 0x00, 0xB3, 0xFF,
                                             image.get<std::uint8_t>(0x47289E), image.get<std::uint8_t>(0x47289F)}));
    }
    // The offsets touch the first byte of the comparison, the end of its displacement, the end of
    // the sbb and the last byte of the constant, so both the code and the number it reads must
    // match.
    for (std::uint64_t at : {0x472894ull, 0x47289Bull, 0x47289Dull, 0xAAF027ull}) {
        SyntheticImage image;
        prepare_quality(image);
        image.put(at, {static_cast<std::uint8_t>(image.get<std::uint8_t>(at) + 1)});
        const std::uint64_t before = image.digest();
        image.seal();
        int result = -2;
        EXPECT_EQ(captured(&result, InstallSmaaTimer, image),
                  "SMAA_TIMER disabled: eboot+0x472894 differs (1.07 eboot only)\n");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(image.digest(), before) << std::hex << at;
    }
    // An image that ends before the constant.
    SyntheticImage image;
    prepare_quality(image);
    int result = -2;
    testing::internal::CaptureStderr();
    // Called directly because captured passes the full size. The constant fills 0xAAF024 to
    // 0xAAF027, so a size of 0xAAF027 cuts off its last byte and the install must refuse instead
    // of reading past the end.
    result = InstallSmaaTimer(image.base, 0xAAF027);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SMAA_TIMER disabled: eboot+0x472894 differs (1.07 eboot only)\n");
    EXPECT_EQ(result, 0);
}

// ---- Start-up's order -------------------------------------------------------------------------

TEST(NativeHooks, AGameImageGetsEveryPatch) {
    SyntheticImage image;
    native_test::prepare_ultrawide(image);
    prepare_mouse_look(image);
    prepare_graffiti(image);
    prepare_quality(image);
    image.seal();
    ASSERT_EQ(settings_set("resolution", "2560x1080"), 0);
    ASSERT_EQ(settings_set("fov", "120"), 0);
    ASSERT_EQ(settings_set("performance_mode", "low"), 0);
    testing::internal::CaptureStderr();
    // InstallAll is given the digests taken from this image, which lets the patches that compare
    // digests accept it.
    const int result = InstallAll(image.base, SyntheticImage::kSize, digests);
    const std::string messages = testing::internal::GetCapturedStderr();
    // The six are the lines listed below, with the resolution and the field of view counted
    // separately.
    EXPECT_EQ(result, 6) << messages;
    const char* order[] = {"ULTRAWIDE resolution", "ULTRAWIDE fov", "MOUSE_LOOK installed", "GRAFFITI stencil",
                           "PERF_MODE=low", "SMAA_TIMER: SMAA"};
    // Each search starts where the previous line was found, so a line printed too early is not
    // found. After a miss the position stays, and the remaining lines are still checked.
    std::size_t from = 0;
    for (const char* line : order) {
        const std::size_t found = messages.find(line, from);
        EXPECT_NE(found, std::string::npos) << line << "\n" << messages;
        from = found == std::string::npos ? from : found;
    }
}

TEST(NativeHooks, OtherImagesAreLeftAlone) {
    SyntheticImage image;
    image.scribble(0x100000, 0x100000);
    const std::uint64_t before = image.digest();
    image.seal();
    ASSERT_EQ(settings_set("performance_mode", "office"), 0);
    testing::internal::CaptureStderr();
    // This entry point takes no digests from the test. Each patch turns itself off with its own
    // message and lets the next one try, so the total is 0 and not an error.
    EXPECT_EQ(native_install_hooks(image.base, SyntheticImage::kSize), 0);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(image.digest(), before);
    EXPECT_NE(messages.find("MOUSE_LOOK disabled"), std::string::npos);
    EXPECT_NE(messages.find("GRAFFITI disabled"), std::string::npos);
    EXPECT_NE(messages.find("PERF_MODE disabled"), std::string::npos);
    EXPECT_NE(messages.find("SMAA_TIMER disabled"), std::string::npos);
    EXPECT_EQ(pad_look_direct, 0);
    // A wider screen than the game was made for stops the start before the other patches run.
    ASSERT_EQ(settings_set("resolution", "2560x1080"), 0);
    testing::internal::CaptureStderr();
    // A negative result means that the start must stop, unlike the 0 above. The exact match of the
    // output shows that no later patch got as far as printing.
    EXPECT_LT(native_install_hooks(image.base, SyntheticImage::kSize), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ULTRAWIDE rejected: eboot function identity mismatch\n");
    EXPECT_EQ(image.digest(), before);
}

} // namespace
