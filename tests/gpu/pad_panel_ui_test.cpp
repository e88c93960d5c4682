// The pad panel driven by SDL events through the window layer and by the runtime program's side
// through the library's exports: held outputs, one-shot requests, modes and the hint counter file.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gpu/pad_panel_ui.h"
#include "tests/gpu/sdl_events.h"

namespace {

using namespace kel::pad_ui;
using overlay_test::Mouse;

// Sends made-up SDL mouse events to the panel's event handler and checks what comes back through
// the exported read, covers and mode calls. The handler's result says whether the panel consumed
// the event or leaves it to the game. Placement, visibility and mode live in the process, not in a
// test object, so this placement test has to run before anything else places the panel, and the
// fixture below resets the state for each of its tests. Reading is not passive: it also uses up
// pending one-shot requests.
TEST(PadPanelPlacement, FirstShowPlacesThePanelAtTheRightAndScalesWithTheDisplay) {
    // The first test of the process: nothing has placed the panel yet.
    kel_gpu_pad_panel_toggle();
    Place(1920, 1080);
    const Placement p = CurrentPlacement();
    // The scale is height / 1200: 1080 gives 0.9, and the offsets below are 448 and 56 panel units
    // times 0.9.
    EXPECT_FLOAT_EQ(p.k, 0.9f);
    EXPECT_NEAR(p.ox, 1920 - 403.2f, 1e-3);
    EXPECT_NEAR(p.oy, 50.4f, 1e-3);
    Place(1920, 600);
    // 600 / 1200 would be 0.5, so the lower limit of 0.7 applies; 2160 / 1200 = 1.8 is likewise
    // cut to 1.6.
    EXPECT_FLOAT_EQ(CurrentPlacement().k, 0.7f);
    Place(1920, 2160);
    EXPECT_FLOAT_EQ(CurrentPlacement().k, 1.6f);
    Place(300, 1200);
    // At scale 1 the panel would start at 300 - 448, left of the window, so the offset stops at 0.
    EXPECT_FLOAT_EQ(CurrentPlacement().ox, 0.0f);
}

class PadPanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
        // The process id keeps test processes running at the same time out of each other's counter
        // file.
        dir = std::filesystem::temp_directory_path() / ("kel_pad_panel_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        setenv("KEL_USER_DIR", dir.c_str(), 1);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(dir);
    }
    void SetUp() override {
        kel_gpu_pad_panel_mode(0);
        if (!Shown()) {
            kel_gpu_pad_panel_toggle();
        }
        Place(1920, 1200);
        // Drains one-shot requests left by an earlier test, so that the first read in a test sees
        // only its own clicks.
        Read();
    }

    static bool Offer(SDL_Event e) {
        return overlay_test::Offer(e, OnEvent);
    }
    // A point of the panel in window pixels.
    static std::pair<int, int> At(float u, float v) {
        // Truncating to whole pixels can lose almost one pixel, hence the loose tolerances on
        // positions in the tests.
        const Placement p = CurrentPlacement();
        return {int(p.ox + u * p.k), int(p.oy + v * p.k)};
    }
    static std::pair<int, int> Centre(int button) {
        const Rect r = base_rect(button);
        return At((r.l + r.r) / 2, (r.t + r.b) / 2);
    }
    // Expects both halves to be consumed, so it does not suit the close button, whose release
    // finds the panel hidden.
    static void Click(int button) {
        const auto [x, y] = Centre(button);
        EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, x, y)));
        EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONUP, x, y)));
    }
    static PadPanel Read() {
        PadPanel out{};
        kel_gpu_pad_panel_read(&out);
        return out;
    }
    static inline std::filesystem::path dir;
};

TEST_F(PadPanelTest, TouchAreaHoldsTheFingerAndTheRightButtonClicks) {
    auto [x, y] = At(PAD_X + PAD_W / 4, PAD_Y + PAD_H / 2);
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, x, y)));
    PadPanel out = Read();
    EXPECT_EQ(out.touch, 1);
    EXPECT_EQ(out.click, 0);
    EXPECT_NEAR(out.x, 0.25f, 0.01f);
    EXPECT_NEAR(out.y, 0.5f, 0.01f);
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, x, y, SDL_BUTTON_RIGHT)));
    EXPECT_EQ(Read().click, 1);
    // Releasing the right button ends the click; the left one still holds the finger.
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONUP, x, y, SDL_BUTTON_RIGHT)));
    out = Read();
    EXPECT_EQ(out.click, 0);
    EXPECT_EQ(out.touch, 1);
    // The finger follows the pointer, clamped to the area, also outside the panel.
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEMOTION, 0, y)));
    EXPECT_FLOAT_EQ(Read().x, 0.0f);
    // The release is consumed although it lies outside the panel, because the press belonged to
    // the panel.
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONUP, 0, y)));
    EXPECT_EQ(Read().touch, 0);
    // An unmatched release is the game's.
    EXPECT_FALSE(Offer(Mouse(SDL_MOUSEBUTTONUP, x, y)));
}

TEST_F(PadPanelTest, HeldButtonsOneShotRequestsAndCovering) {
    const auto [lx, ly] = Centre(B_LEFT);
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, lx, ly)));
    EXPECT_EQ(Read().left, 1);
    EXPECT_EQ(Read().left, 1) << "held until released";
    // Letting go 500 pixels away from the button still ends the hold.
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONUP, lx + 500, ly)));
    EXPECT_EQ(Read().left, 0);

    Click(B_SWLEFT);
    EXPECT_EQ(Read().swipe, 2);
    EXPECT_EQ(Read().swipe, -1) << "a swipe is read once";
    Click(B_MOUSE);
    EXPECT_EQ(Read().mode, 1);
    // -1 means no request, since 0 is itself a mode.
    EXPECT_EQ(Read().mode, -1);

    // Hiding releases whatever is held.
    const auto [ox, oy] = Centre(B_OPTIONS);
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, ox, oy)));
    EXPECT_EQ(Read().options, 1);
    kel_gpu_pad_panel_toggle();
    EXPECT_EQ(Read().options, 0);
    EXPECT_FALSE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, ox, oy))) << "hidden, nothing is consumed";
    kel_gpu_pad_panel_toggle();

    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEMOTION, ox, oy)));
    EXPECT_EQ(kel_gpu_pad_panel_covers(), 1);
    // A wheel event is judged by the last pointer motion, so the motion over the panel must come
    // first.
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEWHEEL, 0, 1)));
    EXPECT_FALSE(Offer(Mouse(SDL_MOUSEMOTION, 5, 1190)));
    EXPECT_EQ(kel_gpu_pad_panel_covers(), 0);
    EXPECT_FALSE(Offer(Mouse(SDL_MOUSEWHEEL, 0, 1)));

    // The close button acts on the press; its release then meets a hidden panel.
    const auto [cx, cy] = Centre(B_CLOSE);
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, cx, cy)));
    EXPECT_FALSE(Shown());
    EXPECT_FALSE(Offer(Mouse(SDL_MOUSEBUTTONUP, cx, cy)));
}

TEST_F(PadPanelTest, SprayTabSpeedAndSprayMode) {
    Click(B_TAB_SPRAY);
    for (int i = 0; i < 8; ++i) {
        Click(B_LESS);
    }
    // Unlike the requests, the sensitivity stays readable: reading it again gives the same value.
    EXPECT_NEAR(Read().sensitivity, 0.2f, 1e-4);
    Click(B_LESS);
    EXPECT_NEAR(Read().sensitivity, 0.2f, 1e-4) << "the ninth press changes nothing";
    for (int i = 0; i < 30; ++i) {
        Click(B_MORE);
    }
    EXPECT_NEAR(Read().sensitivity, 2.0f, 1e-4);
    Click(B_RECENTRE);
    EXPECT_EQ(Read().recentre, 1);
    EXPECT_EQ(Read().recentre, 0);
    Click(B_SPRAY);
    // The click only asks for mode 2. The panel keeps taking clicks until the mode call below puts
    // it into effect.
    EXPECT_EQ(Read().mode, 2);

    // In spray mode the panel lets the mouse through and holds nothing.
    Click(B_TAB_TOUCH);
    const auto [x, y] = At(PAD_X + 10, PAD_Y + 10);
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, x, y)));
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEMOTION, x, y)));
    kel_gpu_pad_panel_mode(2);
    EXPECT_EQ(Read().touch, 0);
    EXPECT_EQ(kel_gpu_pad_panel_covers(), 0);
    // The mode change already dropped the held finger, so this release no longer has a press of
    // the panel's to match.
    EXPECT_FALSE(Offer(Mouse(SDL_MOUSEBUTTONUP, x, y)));
    EXPECT_FALSE(Offer(Mouse(SDL_MOUSEMOTION, x, y)));
    // Back to normal, the spray tab is selected: the touch area spot is no touch area.
    kel_gpu_pad_panel_mode(0);
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, x, y)));
    EXPECT_EQ(Read().touch, 0);
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONUP, x, y)));
}

TEST_F(PadPanelTest, HintsButtonCyclesAndAutoHintsCountEntries) {
    Click(B_HINTS);
    EXPECT_EQ(Read().hints, 1);
    Click(B_HINTS);
    EXPECT_EQ(Read().hints, 2);
    Click(B_HINTS);
    // The third click wraps round to 0, which is a real value here; the next read's -1 means
    // nothing was clicked.
    EXPECT_EQ(Read().hints, 0);
    EXPECT_EQ(Read().hints, -1);

    const std::string file = HintsFile();
    EXPECT_EQ(file, (dir / "hints-seen").string());
    {
        std::ofstream f(file);
        // Two earlier touchpad entries make the next one the third, the last to show the full
        // hint. The inner scope closes the stream, so the text is on disk before the mode call.
        f << "touchpad 2 spray 0\n";
    }
    kel_gpu_pad_panel_mode(1);
    EXPECT_TRUE(CurrentHints().full);
    EXPECT_EQ(CurrentHints().kind, 1);
    kel_gpu_pad_panel_mode(4);
    EXPECT_EQ(CurrentHints().kind, 1) << "the hold key keeps the touchpad hint";
    kel_gpu_pad_panel_mode(0);
    EXPECT_EQ(CurrentHints().kind, 0);
    kel_gpu_pad_panel_mode(1);
    EXPECT_FALSE(CurrentHints().full) << "the fourth entry shows the chip only";
    kel_gpu_pad_panel_mode(2);
    EXPECT_TRUE(CurrentHints().full);
    std::ifstream f(file);
    std::string line;
    std::getline(f, line);
    // Touchpad went from 2 to 3 on the third entry and the fourth left it there; spray has its own
    // count, raised from 0 to 1.
    EXPECT_EQ(line, "touchpad 3 spray 1");

    // Unparsable counts start from zero.
    kel_gpu_pad_panel_mode(0);
    {
        std::ofstream g(file);
        g << "garbage";
    }
    kel_gpu_pad_panel_mode(1);
    EXPECT_TRUE(CurrentHints().full);
    std::ifstream h(file);
    std::getline(h, line);
    // The entry rewrites the whole line: touchpad counts from 0 to 1, and spray is written as 0.
    EXPECT_EQ(line, "touchpad 1 spray 0");
}

TEST_F(PadPanelTest, TitleBarDragsThePanel) {
    const Placement p = CurrentPlacement();
    const auto [x, y] = At(100, 10);
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, x, y)));
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEMOTION, x - 300, y + 40)));
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONUP, x - 300, y + 40)));
    // The panel moves by the pointer's travel, -300 and +40, rather than jumping to the pointer.
    EXPECT_NEAR(CurrentPlacement().ox, p.ox - 300, 1.0f);
    EXPECT_NEAR(CurrentPlacement().oy, p.oy + 40, 1.0f);
    // Released, further motion no longer moves it.
    EXPECT_FALSE(Offer(Mouse(SDL_MOUSEMOTION, 5, 1190)));
    EXPECT_NEAR(CurrentPlacement().ox, p.ox - 300, 1.0f);
}

} // namespace
