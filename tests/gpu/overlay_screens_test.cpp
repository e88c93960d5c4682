// The overlay screens drawn by the overlay core into an offscreen image, driven the way the game
// runs them: SDL events through the game window's event loop, a virtual SDL gamepad polled by the
// dialog, and the runtime program's side through the exported entry points. Checked by pixel
// probes; the answered list dialog is kept as a PNG in the build tree's test output folder.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <SDL2/SDL.h>
#include <unistd.h>

#include "gpu/fsr_upscale.h"
#include "gpu/ingame_menu.h"
#include "gpu/overlay_screens.h"
#include "gpu/pad_panel_ui.h"
#include "gpu/save_dialog_ui.h"
#include "platform/events.h"
#include "tests/gpu/overlay_fixture.h"
#include "tests/gpu/overlay_state.h"
#include "imgui/renderer/texture_manager.h"
#include "video_core/renderer_vulkan/vk_screenshot.h"

namespace {

using overlay_test::Pixel;
constexpr u32 Width = 960;
constexpr u32 Height = 540;
using Clock = std::chrono::steady_clock;

// Long enough for every opening animation and eased motion to settle.
constexpr double kSettle = 0.45;

class ScreensTest : public overlay_test::OverlayFixture<Width, Height> {
protected:
    void SetUp() override {
        OverlayFixture::SetUp();
        kel_show_fps = false;
    }

    // Pushes one SDL event and lets the game window's loop hand it round the screens. What the
    // X server sent meanwhile (the pointer entering the new window) is handled first, so that the
    // built event is the last word.
    void Send(SDL_Event e) {
        window->PollEvents();
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
        window->PollEvents();
    }
    void Key(SDL_Keycode key) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = key;
        Send(e);
    }
    void Motion(float x, float y) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.x = static_cast<int>(x);
        e.motion.y = static_cast<int>(y);
        Send(e);
    }
    void Button(Uint32 type, float x, float y, Uint8 button = SDL_BUTTON_LEFT) {
        SDL_Event e{};
        e.type = type;
        e.button.x = static_cast<int>(x);
        e.button.y = static_cast<int>(y);
        e.button.button = button;
        Send(e);
    }
    void Click(float x, float y, Uint8 button = SDL_BUTTON_LEFT) {
        Button(SDL_MOUSEBUTTONDOWN, x, y, button);
        Button(SDL_MOUSEBUTTONUP, x, y, button);
    }

    // Draws frames for at least `seconds` of real time (the overlay's time step is the real one),
    // counted from the end of the first frame: that one picks up what changed and, on a loaded
    // machine, may take most of the time alone while the screens it opens have not yet moved.
    std::vector<Pixel> FramesFor(double seconds) {
        std::vector<Pixel> pixels = Frame();
        const Clock::time_point start = Clock::now();
        for (int frames = 1;
             frames < 3 || std::chrono::duration<double>(Clock::now() - start).count() < seconds;
             ++frames) {
            pixels = Frame();
        }
        return pixels;
    }

    static Pixel At(const std::vector<Pixel>& pixels, float x, float y) {
        return pixels[static_cast<u32>(y) * Width + static_cast<u32>(x)];
    }
    static int Brightness(Pixel p) {
        return p[0] + p[1] + p[2];
    }
    static bool Near(Pixel p, Pixel want, int tolerance = 2) {
        for (int i = 0; i < 4; ++i) {
            if (std::abs(int(p[i]) - int(want[i])) > tolerance) {
                return false;
            }
        }
        return true;
    }
};

std::string Show(Pixel p) {
    return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ", " +
           std::to_string(p[3]) + ")";
}

std::unique_ptr<KelDialog> Request(uint32_t mode) {
    auto d = std::make_unique<KelDialog>();
    std::memset(d.get(), 0, sizeof(KelDialog));
    d->mode = mode;
    d->type = KelDialogSave;
    return d;
}

// A list of three rows: a titled save, a save known only by its folder, and the new-save row.
std::unique_ptr<KelDialog> SaveList() {
    auto d = Request(KelDialogList);
    d->count = 3;
    std::strcpy(d->items[0].dir, "SAVE0001");
    std::strcpy(d->items[0].title, "Chapter 2");
    std::strcpy(d->items[0].subtitle, "Harbour");
    d->items[0].mtime = 1700000000;
    std::strcpy(d->items[1].dir, "SAVE0002");
    return d;
}

// At 960 × 540 the dialog's scale is 0.5: the list panel spans (170, 54)-(790, 486), its rows are
// 58 pixels high at a pitch of 63 from y 117, each with a placeholder icon box centred at x 232.
constexpr float kRowTop = 117.0f;
constexpr float kRowPitch = 63.0f;
float RowTop(int i) {
    return kRowTop + kRowPitch * static_cast<float>(i);
}

TEST_F(ScreensTest, ListDialogIsDrawnFocusFollowsTheMouseAndAClickAnswers) {
    ASSERT_EQ(kel_gpu_dialog_open(SaveList().get()), 0);
    EXPECT_EQ(kel_gpu_dialog_active(), 1);
    std::vector<Pixel> pixels = FramesFor(kSettle);
    // This machine has DejaVu Sans: the interface fonts are not Dear ImGui's own.
    ImFont* const builtin = ImGui::GetIO().Fonts->Fonts[0];
    EXPECT_NE(kel::save_ui::UiFont(false), builtin);
    EXPECT_NE(kel::save_ui::UiFont(true), builtin);
    EXPECT_NE(kel::save_ui::UiFont(true), kel::save_ui::UiFont(false));

    // The backdrop: black at 0.62 over the cleared image, also far from the panel.
    EXPECT_EQ(At(pixels, 20, 20), (Pixel{0, 0, 0, 158}));
    // The body's gradient runs dark blue.
    const Pixel body = At(pixels, 480, 470);
    EXPECT_GT(body[2], body[0]) << Show(body);
    EXPECT_GE(body[3], 250) << Show(body);
    // The new-save row's placeholder carries a plus sign; a save's placeholder has none.
    EXPECT_GT(Brightness(At(pixels, 232, RowTop(2) + 29)), 600) << Show(At(pixels, 232, RowTop(2) + 29));
    EXPECT_TRUE(Near(At(pixels, 232, RowTop(1) + 29), Pixel{40, 52, 70, 255}, 3))
        << Show(At(pixels, 232, RowTop(1) + 29));
    // The focused first row is lit above the others.
    const float probe_x = 760.0f;
    EXPECT_GT(Brightness(At(pixels, probe_x, RowTop(0) + 50)), Brightness(At(pixels, probe_x, RowTop(1) + 50)) + 20);

    // Hovering the third row moves the focus there (the mouse took over from the pad).
    Motion(400, RowTop(2) + 30);
    pixels = FramesFor(kSettle);
    EXPECT_EQ(overlay_test::DialogFocus(), 2);
    EXPECT_GT(Brightness(At(pixels, probe_x, RowTop(2) + 50)), Brightness(At(pixels, probe_x, RowTop(0) + 50)) + 20);

    std::filesystem::create_directories(KEL_TEST_OUTPUT_DIR);
    std::vector<u8> rgba(pixels.size() * 4);
    std::memcpy(rgba.data(), pixels.data(), rgba.size());
    EXPECT_TRUE(Vulkan::WritePng(std::filesystem::path{KEL_TEST_OUTPUT_DIR} / "overlay_save_dialog.png", rgba,
                                 Width, Height));

    // A click on the first row answers at once, with that row; the press itself carries no
    // position, the pointer is where the last motion left it.
    EXPECT_EQ(kel_gpu_dialog_poll(nullptr), 0);
    Motion(400, RowTop(0) + 30);
    Click(400, RowTop(0) + 30);
    Frame();
    KelDialogResult result{};
    ASSERT_EQ(kel_gpu_dialog_poll(&result), 1);
    EXPECT_EQ(result.canceled, 0);
    EXPECT_EQ(result.index, 0);
    EXPECT_EQ(result.button, 0);
    EXPECT_EQ(kel_gpu_dialog_poll(&result), -1);
    // Answered, the dialog draws nothing more.
    pixels = Frame();
    EXPECT_EQ(At(pixels, 20, 20), (Pixel{0, 0, 0, 0}));
}

TEST_F(ScreensTest, YesNoButtonsFollowTheKeysAndTheHover) {
    auto d = Request(KelDialogUserMessage);
    d->buttons = KelDialogYesNo;
    std::strcpy(d->text, "Overwrite this save?");
    ASSERT_EQ(kel_gpu_dialog_open(d.get()), 0);
    // The panel spans (265, 175)-(695, 365); "Yes" (374, 291)-(474, 316), "No" (486, 291)-(586, 316).
    const float yes = 380, no = 492, row = 303;
    std::vector<Pixel> pixels = FramesFor(kSettle);
    EXPECT_TRUE(Near(At(pixels, yes, row), Pixel{240, 246, 255, 255})) << Show(At(pixels, yes, row));
    EXPECT_LT(Brightness(At(pixels, no, row)), 300) << Show(At(pixels, no, row));

    Key(SDLK_RIGHT);
    pixels = Frame();
    EXPECT_EQ(overlay_test::DialogFocus(), 1);
    EXPECT_TRUE(Near(At(pixels, no, row), Pixel{240, 246, 255, 255})) << Show(At(pixels, no, row));
    EXPECT_LT(Brightness(At(pixels, yes, row)), 300) << Show(At(pixels, yes, row));

    // Hovering "Yes" focuses it without a click; the keyboard's Return answers there.
    Motion(yes + 20, row);
    Frame();
    EXPECT_EQ(overlay_test::DialogFocus(), 0);
    Key(SDLK_RIGHT);
    Key(SDLK_RETURN);
    Frame();
    KelDialogResult result{};
    ASSERT_EQ(kel_gpu_dialog_poll(&result), 1);
    EXPECT_EQ(result.canceled, 0);
    EXPECT_EQ(result.index, 1);
    EXPECT_EQ(result.button, 2);
}

TEST_F(ScreensTest, ProgressShowsAMovingBarAndIgnoresEveryInput) {
    auto d = Request(KelDialogProgress);
    std::strcpy(d->text, "Saving...");
    ASSERT_EQ(kel_gpu_dialog_open(d.get()), 0);
    FramesFor(kSettle);
    Key(SDLK_ESCAPE);
    Key(SDLK_RETURN);
    Click(480, 300, SDL_BUTTON_RIGHT);
    // The bar's segment moves through its track: over a second some pixel of the track lights up.
    // Panel (265, 195)-(695, 345); the track runs from x 290 to 670 a little below the middle.
    int lit = 0;
    const Clock::time_point start = Clock::now();
    while (lit == 0 && std::chrono::duration<double>(Clock::now() - start).count() < 3.0) {
        const std::vector<Pixel> pixels = Frame();
        for (float y = 260; y < 300; y += 1) {
            for (float x = 292; x < 668; x += 2) {
                const Pixel p = At(pixels, x, y);
                lit += p[2] > 200 && p[1] > 150 && p[0] > 90 && p[0] < 215;
            }
        }
    }
    EXPECT_GT(lit, 0);
    EXPECT_EQ(kel_gpu_dialog_poll(nullptr), 0) << "no input ends a progress notice";
    kel_gpu_dialog_close();
    EXPECT_EQ(kel_gpu_dialog_poll(nullptr), -1);
}

// Icons arrive as PNG bytes or as a PNG file; each row shows its icon from the first frame after
// its upload was submitted (here by the test, standing for the graphics scheduler), the others
// keep the placeholder. Releasing the icons destroys them after two more submissions.
TEST_F(ScreensTest, RowIconsAppearOnceUploadedAndGoWithTheNextOpen) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kel_overlay_icons_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path png = dir / "icon.png";
    const std::vector<u8> magenta = [] {
        std::vector<u8> v(4 * 4 * 4);
        for (size_t i = 0; i < v.size(); i += 4) {
            v[i] = 255, v[i + 1] = 0, v[i + 2] = 255, v[i + 3] = 255;
        }
        return v;
    }();
    ASSERT_TRUE(Vulkan::WritePng(png, magenta, 4, 4));
    std::vector<u8> bytes(std::filesystem::file_size(png));
    std::ifstream{png, std::ios::binary}.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));

    auto d = SaveList();
    d->count = 4;
    std::strcpy(d->items[2].dir, "SAVE0003");
    std::strcpy(d->items[3].dir, "SAVE0004");
    d->items[0].icon_png = bytes.data(); // from the caller's memory
    d->items[0].icon_png_size = static_cast<uint32_t>(bytes.size());
    std::strcpy(d->items[1].icon_path, png.c_str()); // from a file
    std::strcpy(d->items[2].icon_path, (dir / "missing.png").c_str());
    const std::vector<u8> junk(64, 0x5a);
    d->items[3].icon_png = junk.data(); // bytes that are no picture
    d->items[3].icon_png_size = static_cast<uint32_t>(junk.size());
    ASSERT_EQ(kel_gpu_dialog_open(d.get()), 0);
    EXPECT_EQ(d->items[0].icon_png, bytes.data()) << "the request itself stays as the caller made it";

    const auto icon = [&](const std::vector<Pixel>& pixels, int row) { return At(pixels, 232, RowTop(row) + 29); };
    std::vector<Pixel> pixels = FramesFor(kSettle);
    const Clock::time_point start = Clock::now();
    while ((!Near(icon(pixels, 0), Pixel{255, 0, 255, 255}) || !Near(icon(pixels, 1), Pixel{255, 0, 255, 255})) &&
           std::chrono::duration<double>(Clock::now() - start).count() < 10.0) {
        ImGui::Core::TextureManager::Submit();
        pixels = Frame();
    }
    EXPECT_TRUE(Near(icon(pixels, 0), Pixel{255, 0, 255, 255})) << Show(icon(pixels, 0));
    EXPECT_TRUE(Near(icon(pixels, 1), Pixel{255, 0, 255, 255})) << Show(icon(pixels, 1));
    EXPECT_TRUE(Near(icon(pixels, 2), Pixel{40, 52, 70, 255}, 3)) << Show(icon(pixels, 2));
    EXPECT_TRUE(Near(icon(pixels, 3), Pixel{40, 52, 70, 255}, 3)) << Show(icon(pixels, 3));

    // The next open drops the icons; their pictures are destroyed two submissions later each, so
    // that the device holds nothing of them when the test ends.
    ASSERT_EQ(kel_gpu_dialog_open(SaveList().get()), 0);
    for (int i = 0; i < 8; ++i) {
        ImGui::Core::TextureManager::Submit();
    }
    kel_gpu_dialog_close();
    std::filesystem::remove_all(dir);
}

// A released picture stays drawable for the two graphics submissions after its release (frames
// recorded before may still use it); the third destroys it.
TEST_F(ScreensTest, AReleasedPictureOutlivesTwoSubmissions) {
    const std::filesystem::path png =
        std::filesystem::temp_directory_path() / ("kel_overlay_picture_" + std::to_string(getpid()) + ".png");
    const std::vector<u8> green{0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255};
    ASSERT_TRUE(Vulkan::WritePng(png, green, 2, 2));
    auto picture = std::make_unique<ImGui::RefCountedTexture>(ImGui::RefCountedTexture::DecodePngFile(png));
    const Clock::time_point start = Clock::now();
    while (!*picture && std::chrono::duration<double>(Clock::now() - start).count() < 10.0) {
        ImGui::Core::TextureManager::Submit();
        std::this_thread::yield();
    }
    ASSERT_TRUE(*picture);
    EXPECT_EQ(picture->GetTexture().width, 2u);
    const ImTextureID id = picture->GetTexture().im_id;
    const auto draw = [&] { ImGui::GetForegroundDrawList()->AddImage(id, {10, 10}, {30, 30}); };

    picture.reset();
    for (int i = 0; i < 2; ++i) {
        ImGui::Core::TextureManager::Submit();
        // Drawing a destroyed picture would make the validation layer fail the test.
        EXPECT_EQ(At(Frame(draw), 20, 20), (Pixel{0, 255, 0, 255})) << "after submission " << i + 1;
    }
    // The third submission destroys it; the device holds nothing of it when the test ends.
    ImGui::Core::TextureManager::Submit();
    std::filesystem::remove(png);
}

TEST(OverlayTexture, EmptyHandlesAndUndecodableBytesNeverBecomeReady) {
    const ImGui::RefCountedTexture empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.GetTexture().im_id, nullptr);
    EXPECT_EQ(empty.GetTexture().width, 0u);
    // Without a worker nothing is decoded: the handle stays without a texture and copies of it
    // share that state.
    const ImGui::RefCountedTexture pending = ImGui::RefCountedTexture::DecodePngTexture({1, 2, 3});
    ImGui::RefCountedTexture copy = pending;
    copy = copy;
    ImGui::Core::TextureManager::Submit();
    EXPECT_FALSE(pending);
    EXPECT_FALSE(copy);
    EXPECT_EQ(copy.GetTexture().im_id, nullptr);
}

// Gamepad events, where the window system delivers them: the left stick moves on crossing half
// way only, the d-pad and the face buttons act on their press.
TEST_F(ScreensTest, GamepadEventsMoveTheListOnEdgesAndBackOut) {
    auto d = SaveList();
    d->count = 6;
    ASSERT_EQ(kel_gpu_dialog_open(d.get()), 0);
    FramesFor(kSettle);
    const auto axis = [&](SDL_GameControllerAxis which, Sint16 value) {
        SDL_Event e{};
        e.type = SDL_CONTROLLERAXISMOTION;
        e.caxis.axis = static_cast<Uint8>(which);
        e.caxis.value = value;
        Send(e);
        Frame();
        return overlay_test::DialogFocus();
    };
    const auto button = [&](SDL_GameControllerButton which, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
        e.cbutton.button = static_cast<Uint8>(which);
        Send(e);
        Frame();
        return overlay_test::DialogFocus();
    };
    EXPECT_EQ(axis(SDL_CONTROLLER_AXIS_LEFTY, 30000), 1);
    EXPECT_EQ(axis(SDL_CONTROLLER_AXIS_LEFTY, 32767), 1) << "still past half way";
    EXPECT_EQ(axis(SDL_CONTROLLER_AXIS_LEFTY, 10000), 1);
    EXPECT_EQ(axis(SDL_CONTROLLER_AXIS_LEFTY, 20000), 2);
    EXPECT_EQ(axis(SDL_CONTROLLER_AXIS_LEFTY, -20000), 1);
    EXPECT_EQ(axis(SDL_CONTROLLER_AXIS_LEFTX, 30000), 1) << "sideways does nothing in a list";
    EXPECT_EQ(axis(SDL_CONTROLLER_AXIS_RIGHTY, 30000), 1);
    EXPECT_EQ(button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true), 5);
    EXPECT_EQ(button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, false), 5);
    EXPECT_EQ(button(SDL_CONTROLLER_BUTTON_DPAD_UP, true), 4);
    EXPECT_EQ(kel_gpu_dialog_poll(nullptr), 0);
    button(SDL_CONTROLLER_BUTTON_B, true);
    KelDialogResult result{};
    ASSERT_EQ(kel_gpu_dialog_poll(&result), 1);
    EXPECT_EQ(result.canceled, 1);
    EXPECT_EQ(result.index, 4);
}

// A virtual gamepad the way the runtime program opens its pads: the subsystem started with its
// events off, the pad opened, its state brought in by the runtime's update.
class PadScreensTest : public ScreensTest {
protected:
    void SetUp() override {
        ScreensTest::SetUp();
        // As the runtime program does: the pads are read whether or not the window has focus.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        SDL_GameControllerEventState(SDL_IGNORE);
        SDL_JoystickEventState(SDL_IGNORE);
        const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                                    SDL_CONTROLLER_BUTTON_MAX, 0);
        ASSERT_GE(index, 0) << SDL_GetError();
        virtual_index = index;
        ASSERT_EQ(SDL_IsGameController(index), SDL_TRUE);
        pad = SDL_GameControllerOpen(index);
        ASSERT_NE(pad, nullptr) << SDL_GetError();
        joystick = SDL_GameControllerGetJoystick(pad);
    }
    void TearDown() override {
        if (pad != nullptr) {
            SDL_GameControllerClose(pad);
        }
        if (virtual_index >= 0) {
            SDL_JoystickDetachVirtual(virtual_index);
        }
        ScreensTest::TearDown();
    }
    void Hold(SDL_GameControllerButton button, bool down) {
        ASSERT_EQ(SDL_JoystickSetVirtualButton(joystick, button, down ? 1 : 0), 0) << SDL_GetError();
        SDL_GameControllerUpdate();
    }

    SDL_GameController* pad = nullptr;
    SDL_Joystick* joystick = nullptr;
    int virtual_index = -1;
};

TEST_F(PadScreensTest, HeldButtonsWaitForARepressAndDownRepeats) {
    // The east button backs out.
    ASSERT_EQ(kel_gpu_dialog_open(SaveList().get()), 0);
    FramesFor(kSettle);
    Hold(SDL_CONTROLLER_BUTTON_B, true);
    Frame();
    KelDialogResult result{};
    ASSERT_EQ(kel_gpu_dialog_poll(&result), 1);
    EXPECT_EQ(result.canceled, 1);
    Hold(SDL_CONTROLLER_BUTTON_B, false);

    // Accept and d-pad down are already held when the next dialog opens: neither acts, not even
    // by repeating, until pressed again.
    Hold(SDL_CONTROLLER_BUTTON_A, true);
    Hold(SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
    auto d = SaveList();
    d->count = 6;
    ASSERT_EQ(kel_gpu_dialog_open(d.get()), 0);
    FramesFor(0.7);
    EXPECT_EQ(kel_gpu_dialog_poll(nullptr), 0);
    EXPECT_EQ(overlay_test::DialogFocus(), 0);
    Hold(SDL_CONTROLLER_BUTTON_A, false);
    Hold(SDL_CONTROLLER_BUTTON_DPAD_DOWN, false);
    Frame();

    // Holding d-pad down: one step on the press, the next after 0.4 s, then every 0.11 s.
    Hold(SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
    const Clock::time_point pressed = Clock::now();
    Frame();
    EXPECT_EQ(overlay_test::DialogFocus(), 1);
    double second_step = -1.0;
    while (overlay_test::DialogFocus() < 3 && std::chrono::duration<double>(Clock::now() - pressed).count() < 10.0) {
        Frame();
        if (second_step < 0.0 && overlay_test::DialogFocus() >= 2) {
            second_step = std::chrono::duration<double>(Clock::now() - pressed).count();
        }
    }
    EXPECT_GE(overlay_test::DialogFocus(), 3);
    EXPECT_GE(second_step, 0.4);
    Hold(SDL_CONTROLLER_BUTTON_DPAD_DOWN, false);
    Frame();
    const int focus = overlay_test::DialogFocus();

    Hold(SDL_CONTROLLER_BUTTON_A, true);
    Frame();
    ASSERT_EQ(kel_gpu_dialog_poll(&result), 1);
    EXPECT_EQ(result.canceled, 0);
    EXPECT_EQ(result.index, focus);
}

// At 540 pixels of height the menu and the pad panel take their smallest scale, 0.7.
constexpr float K = 0.7f;

TEST_F(ScreensTest, MenuShowsOnF1AndItsSwitchActsAndQueues) {
    kel::fsr::SetEnabled(false);
    DebugStateInstance.flip_count = 0;
    std::vector<Pixel> pixels = Frame();
    const overlay_test::Rates before = overlay_test::MenuRates();
    EXPECT_EQ(before.real_fps, 0.0);
    EXPECT_EQ(before.shown_fps, 0.0);

    Key(SDLK_F1);
    pixels = Frame();
    EXPECT_EQ(kel_gpu_menu_shown(), 1);
    const float ox = 28 * K, oy = 56 * K;
    const auto at = [&](float u, float v) { return At(pixels, ox + u * K, oy + v * K); };
    EXPECT_TRUE(Near(at(300, 476), Pixel{21, 23, 27, 240})) << Show(at(300, 476));
    EXPECT_TRUE(Near(at(300, 15), Pixel{14, 15, 18, 255})) << Show(at(300, 15));
    EXPECT_TRUE(Near(at(356, 89), Pixel{42, 46, 54, 255})) << Show(at(356, 89));

    // Pressed and released over the FSR switch: it turns on, lit while the pointer stays, and
    // the change waits in the queue for the runtime program.
    const float fx = ox + 398 * K, fy = oy + 89 * K;
    Motion(fx, fy);
    Click(fx, fy);
    EXPECT_TRUE(kel::fsr::Enabled());
    pixels = Frame();
    EXPECT_TRUE(Near(at(356, 89), Pixel{30, 136, 229, 255})) << Show(at(356, 89));
    Motion(ox + 200 * K, oy + 470 * K);
    pixels = Frame();
    EXPECT_TRUE(Near(at(356, 89), Pixel{0, 112, 209, 255})) << Show(at(356, 89));
    char key[64] = {}, value[64] = {};
    ASSERT_EQ(kel_gpu_menu_take(key, sizeof(key), value, sizeof(value)), 1);
    EXPECT_STREQ(key, "fsr_aa");
    EXPECT_STREQ(value, "on");

    // The game's frames show up as a rate at the next sample, half a second after the last.
    DebugStateInstance.flip_count += 30;
    const Clock::time_point start = Clock::now();
    while (overlay_test::MenuRates().real_fps == 0.0 &&
           std::chrono::duration<double>(Clock::now() - start).count() < 5.0) {
        Frame();
    }
    EXPECT_GT(overlay_test::MenuRates().real_fps, 0.0);

    Key(SDLK_F1);
    pixels = Frame();
    EXPECT_EQ(kel_gpu_menu_shown(), 0);
    EXPECT_EQ(at(300, 476), (Pixel{0, 0, 0, 0}));
    kel::fsr::SetEnabled(false);
}

TEST_F(ScreensTest, PadPanelDrawsTheFingerTheClickAndTheLiveController) {
    kel_gpu_pad_panel_toggle();
    PadLive live{};
    live.connected = 1;
    live.sources = 1u << 0; // south face button
    live.lx = live.ly = live.rx = live.ry = 128;
    kel_gpu_pad_panel_report(&live);
    std::vector<Pixel> pixels = Frame();
    const float ox = Width - 448 * K, oy = 56 * K;
    const auto px = [&](float u, float v) { return std::pair{ox + u * K, oy + v * K}; };
    const auto at = [&](float u, float v) { return At(pixels, ox + u * K, oy + v * K); };
    EXPECT_TRUE(Near(at(100, 100), Pixel{35, 38, 45, 255})) << Show(at(100, 100));
    // Face button A (below the centre at (338, 612)) is lit, Y above it is not.
    EXPECT_TRUE(Near(at(331, 632), Pixel{0, 112, 209, 255})) << Show(at(331, 632));
    EXPECT_TRUE(Near(at(331, 592), Pixel{42, 46, 54, 255})) << Show(at(331, 592));

    // A left press on the touch area puts a finger there; a right press clicks the pad.
    const auto [fx, fy] = px(100, 150);
    Button(SDL_MOUSEBUTTONDOWN, fx, fy);
    pixels = Frame();
    EXPECT_TRUE(Near(at(100, 150), Pixel{0, 112, 209, 255})) << Show(at(100, 150));
    EXPECT_TRUE(Near(at(300, 100), Pixel{35, 38, 45, 255})) << Show(at(300, 100));
    Button(SDL_MOUSEBUTTONDOWN, fx, fy, SDL_BUTTON_RIGHT);
    pixels = Frame();
    EXPECT_TRUE(Near(at(300, 100), Pixel{30, 50, 78, 255})) << Show(at(300, 100));
    PadPanel out{};
    kel_gpu_pad_panel_read(&out);
    EXPECT_EQ(out.touch, 1);
    EXPECT_EQ(out.click, 1);
    EXPECT_NEAR(out.x, 88.0f / 396.0f, 0.01f);
    Button(SDL_MOUSEBUTTONUP, fx, fy, SDL_BUTTON_RIGHT);
    Button(SDL_MOUSEBUTTONUP, fx, fy);
    kel_gpu_pad_panel_read(&out);
    EXPECT_EQ(out.touch, 0);
    EXPECT_EQ(out.click, 0);

    // The close button hides the panel: nothing of it is drawn any more.
    const auto [cx, cy] = px(399, 15);
    Click(cx, cy);
    pixels = Frame();
    EXPECT_EQ(kel::pad_ui::Shown(), false);
    EXPECT_EQ(at(100, 100), (Pixel{0, 0, 0, 0}));
}

TEST_F(ScreensTest, HiddenPanelShowsTheSprayHintAsACaptionThenAChip) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kel_overlay_hints_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("KEL_USER_DIR", dir.c_str(), 1);
    std::ofstream{dir / "hints-seen"} << "touchpad 0 spray 2\n";

    kel_gpu_pad_panel_mode(2);
    std::vector<Pixel> pixels = Frame();
    // The caption at the top (s 0.7): its box starts 19.6 pixels down and is taller than the chip.
    const Pixel caption = At(pixels, Width / 2.0f, 22);
    EXPECT_TRUE(Near(caption, Pixel{12, 13, 15, 218})) << Show(caption);
    const Pixel low = At(pixels, Width / 2.0f - 150, 78);
    EXPECT_TRUE(Near(low, Pixel{12, 13, 15, 218})) << Show(low);
    std::string counts;
    std::getline(std::ifstream{dir / "hints-seen"}, counts);
    EXPECT_EQ(counts, "touchpad 0 spray 3");

    // A second entry after three full hints shows only the chip, which ends higher up.
    kel_gpu_pad_panel_mode(0);
    kel_gpu_pad_panel_mode(2);
    pixels = Frame();
    EXPECT_EQ(At(pixels, Width / 2.0f - 150, 78), (Pixel{0, 0, 0, 0}));
    const Pixel chip = At(pixels, Width / 2.0f, 21);
    EXPECT_TRUE(Near(chip, Pixel{9, 10, 12, 170})) << Show(chip);
    std::filesystem::remove_all(dir);
}

} // namespace
