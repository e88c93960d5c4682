// kel-probe running a guest that shows a picture: it registers a display buffer, fills it from the
// CPU and flips it; a host asking for a screenshot through the library's export (a preloaded
// library here) gets the buffer's picture as the game-only PNG.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image.h>
#pragma GCC diagnostic pop

#include "bootimage.h"
#include "guest.h"
#include "guest_prelude.h"
#include "src/probe_runner.h"

namespace {

// 128 × 72, linear, A8R8G8B8 sRGB (bytes B, G, R, A): four quadrants of one colour each.
constexpr const char present_guest[] = R"(
#define W 128
#define H 72
static unsigned char frame[W * H * 4] __attribute__((aligned(4096)));
static const unsigned char quadrants[4][3] = {{200, 40, 10}, {10, 180, 60}, {30, 60, 220},
                                              {250, 250, 120}};
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    long eq = 0;
    CHECK(sceKernelCreateEqueue(&eq, "flip") == 0);
    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    CHECK(handle == 1);
    unsigned char attr[40];
    sceVideoOutSetBufferAttribute(attr, 0x80000000u, 1, 0, W, H, W);
    void* addresses[1] = {frame};
    CHECK(sceVideoOutRegisterBuffers(handle, 0, addresses, 1, attr) == 0);
    CHECK(sceVideoOutAddFlipEvent(eq, handle, 0) == 0);
    for (unsigned int y = 0; y < H; ++y) {
        for (unsigned int x = 0; x < W; ++x) {
            const unsigned char* c = quadrants[(y >= H / 2 ? 2 : 0) + (x >= W / 2 ? 1 : 0)];
            unsigned char* p = frame + (y * W + x) * 4;
            p[0] = c[2];
            p[1] = c[1];
            p[2] = c[0];
            p[3] = 255;
        }
    }
    /* Flips for about two seconds, so that the screenshot is saved before the process ends. */
    for (long k = 0; k < 120; ++k) {
        CHECK(sceVideoOutSubmitFlip(handle, 0, 1, k) == 0);
        Event ev;
        int out = 0;
        unsigned int timeout = 60000000;
        CHECK(sceKernelWaitEqueue(eq, &ev, 1, &out, &timeout) == 0);
        CHECK(out == 1);
    }
    return 0;
}
)";

// The guest flips one unchanging buffer 120 times and waits for an event after each flip, so a
// screenshot taken at any of them shows the same picture. The host then finds the saved PNG,
// decodes it and compares every pixel.
TEST(PresentProbe, FlippedBufferIsTheGameScreenshot) {
    ScratchDir dir;
    write_good_profile(dir);
    bootimage::GuestOptions options;
    options.version = 2;
    // These five are the VideoOut functions guest_main calls; a further one would have to be added
    // here to get its library.
    for (const char* name : {"sceVideoOutOpen", "sceVideoOutSetBufferAttribute",
                             "sceVideoOutRegisterBuffers", "sceVideoOutAddFlipEvent",
                             "sceVideoOutSubmitFlip"}) {
        options.libraries[name] = "libSceVideoOut";
    }
    bootimage::save(
        bootimage::build_guest(std::string{gnm_test::guest_prelude} +
                                   gnm_test::video_out_prelude + present_guest,
                               options)
            .image,
        dir.file("boot.bin"));
    // The probe inherits the variable when it starts. It is removed before the first assertion, so
    // a failed run cannot leave it set for processes started by later tests.
    setenv("LD_PRELOAD", KEL_SCREENSHOT_PRELOAD, 1);
    const ProbeResult run = run_probe({dir.file("boot.bin"), "--entry"}, dir.path);
    unsetenv("LD_PRELOAD");
    ASSERT_EQ(run.exit_code, 22) << run.out << run.err;

    std::filesystem::path shot;
    const std::filesystem::path folder = std::filesystem::path{dir.path} / "gpu-2";
    ASSERT_TRUE(std::filesystem::exists(folder)) << run.err;
    // Every entry must be a game-only picture. An empty folder leaves `shot` empty, which the
    // assertion after the loop catches.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_NE(entry.path().filename().string().find("_game_"), std::string::npos)
            << entry.path();
        shot = entry.path();
    }
    ASSERT_FALSE(shot.empty()) << run.err;
    EXPECT_NE(run.err.find("GPU: Saved screenshot:\n" + shot.string()), std::string::npos)
        << run.err;

    int width = 0, height = 0, channels = 0;
    // Asking for 4 channels makes the decoder return R, G, B, A whatever the file holds, which the
    // comparison's step of 4 bytes relies on.
    unsigned char* pixels = stbi_load(shot.c_str(), &width, &height, &channels, 4);
    ASSERT_NE(pixels, nullptr) << shot;
    ASSERT_EQ(width, 128);
    ASSERT_EQ(height, 72);
    // The same table as in the guest, in R, G, B order. The guest stores the first colour as bytes
    // 10, 40, 200, 255, and it must come back as 200, 40, 10, 255, so swapped channels are caught.
    const unsigned char quadrants[4][3] = {
        {200, 40, 10}, {10, 180, 60}, {30, 60, 220}, {250, 250, 120}};
    int wrong = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Rows choose the pair and columns the entry in it: pixel (100, 50) gives 2 + 1 = 3,
            // the colour 250, 250, 120.
            const unsigned char* want = quadrants[(y >= 36 ? 2 : 0) + (x >= 64 ? 1 : 0)];
            const unsigned char* got = pixels + (y * width + x) * 4;
            // The whole condition adds 0 or 1, so a pixel counts once however many of its channels
            // differ, and one failure reports the total.
            wrong += got[0] != want[0] || got[1] != want[1] || got[2] != want[2] || got[3] != 255;
        }
    }
    EXPECT_EQ(wrong, 0);
    stbi_image_free(pixels);
}

} // namespace
