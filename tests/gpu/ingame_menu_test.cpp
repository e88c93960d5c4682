// The in-game menu driven by SDL events pushed onto SDL's queue and read back through the window
// layer, as the window thread sees them, with its queued setting changes taken through the
// library's export.

#include <string>
#include <utility>
#include <vector>

#include "gpu/fsr_upscale.h"
#include "gpu/ingame_menu.h"
#include "tests/gpu/overlay_state.h"
#include "tests/gpu/sdl_events.h"

namespace {

using namespace kel::menu_ui;

// Fixture for tests that share the menu's process-wide state: the fsr globals, the queue of
// changes, the shown flag and the panel placement. SetUp brings these to a known start, because
// one test can leave the menu closed, scaled or switched on for the next.
class MenuTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    }

    void SetUp() override {
        // Pairs left queued by an earlier test would otherwise turn up in this test's comparisons
        // with Drain().
        Drain();
        kel::fsr::g_enabled = false;
        kel::fsr::g_fg_enabled = false;
        kel::fsr::g_sharpness = 0;
        kel::fsr::g_restart = false;
        kel::fsr::g_fg_restart = false;
        // F1 toggles, so it is pressed only when the menu is hidden, as after a test that ends
        // with B_CLOSE; an unconditional press would hide a menu still open.
        if (!Shown()) {
            EXPECT_TRUE(Offer(Key(SDLK_F1)));
        }
        Place(1920, 1200); // k = 1
    }

    // True means the menu took the event, false that it is left to the game.
    static bool Offer(SDL_Event e) {
        return overlay_test::Offer(e, OnEvent);
    }
    static SDL_Event Key(SDL_Keycode key, bool repeat = false) {
        return overlay_test::Key(key, repeat);
    }
    static SDL_Event Mouse(Uint32 type, int x, int y, Uint8 button = SDL_BUTTON_LEFT) {
        return overlay_test::Mouse(type, x, y, button);
    }
    // Centre of a button in window pixels at the current placement.
    static std::pair<int, int> Centre(int button) {
        // The placement is read on each call, so the point follows drags and rescaling. base_rect
        // is in unscaled panel units: edges 10 and 30 with k = 1.6 and ox = 100 give x = 100 + 20
        // * 1.6 = 132.
        const overlay_test::Placement p = overlay_test::MenuPlacement();
        const Rect r = base_rect(button);
        return {int(p.ox + (r.l + r.r) / 2 * p.k), int(p.oy + (r.t + r.b) / 2 * p.k)};
    }
    static void Click(int button) {
        const auto [x, y] = Centre(button);
        EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, x, y)));
        EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONUP, x, y)));
    }
    static std::vector<std::pair<std::string, std::string>> Drain() {
        std::vector<std::pair<std::string, std::string>> out;
        char key[64], value[64];
        // Each successful take removes one pair, so the loop leaves the queue empty and returns
        // the changes in the order they were made. Text longer than these buffers would arrive
        // cut.
        while (kel_gpu_menu_take(key, sizeof(key), value, sizeof(value)) == 1) {
            out.emplace_back(key, value);
        }
        return out;
    }
    using Changes = std::vector<std::pair<std::string, std::string>>;
};

TEST_F(MenuTest, F1TogglesOnceAndOtherKeysStayWithTheGame) {
    EXPECT_EQ(kel_gpu_menu_shown(), 1);
    EXPECT_FALSE(Offer(Key(SDLK_F1, true))) << "a held F1 repeats without toggling";
    EXPECT_EQ(kel_gpu_menu_shown(), 1);
    EXPECT_FALSE(Offer(Key(SDLK_a)));
    EXPECT_FALSE(Offer(Key(SDLK_ESCAPE)));
    EXPECT_TRUE(Offer(Key(SDLK_F1)));
    EXPECT_EQ(kel_gpu_menu_shown(), 0);
    // Hidden, the menu takes no pointer events at all.
    const auto [x, y] = Centre(B_FSR);
    // The point lies on a button of the panel as last placed, so only being hidden explains the
    // refusal.
    EXPECT_FALSE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, x, y)));
    EXPECT_FALSE(Offer(Mouse(SDL_MOUSEMOTION, x, y)));
    EXPECT_TRUE(Offer(Key(SDLK_F1)));
    EXPECT_EQ(kel_gpu_menu_shown(), 1);
}

TEST_F(MenuTest, ButtonsActOnlyWhenReleasedOverThemselves) {
    auto [x, y] = Centre(B_FSR);
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, x, y)));
    const auto [ox, oy] = Centre(B_SHARP_UP);
    // The release is taken because its press began in the panel, yet neither the pressed button
    // nor the one under the pointer acts.
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONUP, ox, oy)));
    EXPECT_FALSE(kel::fsr::Enabled());
    EXPECT_TRUE(Drain().empty());

    Click(B_FSR);
    EXPECT_TRUE(kel::fsr::Enabled());
    EXPECT_TRUE(kel::fsr::g_restart) << "switching on restarts the upscaler's history";
    EXPECT_TRUE(kel::fsr::g_fg_restart);
    Click(B_FG);
    EXPECT_TRUE(kel::fsr::FgEnabled());
    Click(B_FSR);
    EXPECT_FALSE(kel::fsr::Enabled());
    // Switching FSR off queues only its own pair; frame generation gets no "off" entry and its
    // flag stays set.
    EXPECT_EQ(Drain(), (Changes{{"fsr_aa", "on"}, {"frame_generation", "on"}, {"fsr_aa", "off"}}));

    // Without FSR 3 the frame-generation button does nothing; sharpening still works.
    Click(B_FG);
    // A click that had acted would have toggled this flag back to false.
    EXPECT_TRUE(kel::fsr::g_fg_enabled);
    Click(B_SHARP_UP);
    EXPECT_EQ(Drain(), (Changes{{"fsr_sharpness", "10"}}));

    // A press outside the panel is the game's; right and middle presses inside are swallowed.
    const overlay_test::Placement p = overlay_test::MenuPlacement();
    // W is added without scaling, which is right only because SetUp placed the panel at k = 1.
    EXPECT_FALSE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, int(p.ox + W + 5), int(p.oy + 5))));
    std::tie(x, y) = Centre(B_FSR);
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, x, y, SDL_BUTTON_RIGHT)));
    // Unlike a left press, a right press inside does not hold the pointer, so its release outside
    // goes to the game.
    EXPECT_FALSE(Offer(Mouse(SDL_MOUSEBUTTONUP, int(p.ox + W + 5), int(p.oy + 5), SDL_BUTTON_RIGHT)));
    EXPECT_FALSE(kel::fsr::Enabled());
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEMOTION, int(p.ox + 200), int(p.oy + 300))));
    EXPECT_FALSE(Offer(Mouse(SDL_MOUSEMOTION, int(p.ox + W + 5), int(p.oy + 300))));

    Click(B_CLOSE);
    EXPECT_EQ(kel_gpu_menu_shown(), 0);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(MenuTest, SharpeningSnapsToTensAndStopsAtTheEnds) {
    struct Case {
        int from;
        int button;
        int to;
    };
    // Values between tens go to the next ten in the button's direction, so 37 becomes 40 or 30,
    // not 47 or 27, while 30 moves a whole step to 20.
    const Case cases[] = {
        {37, B_SHARP_UP, 40}, {37, B_SHARP_DOWN, 30}, {30, B_SHARP_DOWN, 20},
        {100, B_SHARP_UP, 100}, {0, B_SHARP_DOWN, 0}, {95, B_SHARP_UP, 100}, {5, B_SHARP_DOWN, 0},
    };
    for (const Case& c : cases) {
        kel::fsr::g_sharpness = c.from;
        Click(c.button);
        EXPECT_EQ(kel::fsr::Sharpness(), c.to) << c.from;
        // A click at either end changes nothing and must queue nothing.
        const Changes expected = c.to == c.from ? Changes{} : Changes{{"fsr_sharpness", std::to_string(c.to)}};
        EXPECT_EQ(Drain(), expected) << c.from;
    }
    kel::fsr::SetSharpness(150);
    EXPECT_EQ(kel::fsr::Sharpness(), 100);
    kel::fsr::SetSharpness(-5);
    EXPECT_EQ(kel::fsr::Sharpness(), 0);
}

TEST_F(MenuTest, TakeCutsToTheBufferAndDropsThePair) {
    // Filled with letters rather than zeros so that a write, even of a lone terminator, shows up.
    char key[4] = {'k', 'k', 'k', 'k'};
    char value[8] = {'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v'};
    EXPECT_EQ(kel_gpu_menu_take(key, sizeof(key), value, sizeof(value)), 0);
    EXPECT_EQ(key[0], 'k');
    EXPECT_EQ(value[0], 'v');
    Click(B_FSR);
    Click(B_SHARP_UP);
    // The pair is removed although its value had nowhere to go: the next take returns the
    // sharpness change, and "on" is lost.
    EXPECT_EQ(kel_gpu_menu_take(key, sizeof(key), value, 0), 1);
    // Four bytes hold three characters of "fsr_aa" and the terminator.
    EXPECT_STREQ(key, "fsr");
    EXPECT_EQ(value[0], 'v') << "a zero-sized buffer gets nothing";
    EXPECT_EQ(kel_gpu_menu_take(key, sizeof(key), value, sizeof(value)), 1);
    EXPECT_STREQ(value, "10");
    EXPECT_EQ(kel_gpu_menu_take(key, sizeof(key), value, sizeof(value)), 0);
}

TEST_F(MenuTest, ScaleFollowsTheDisplayAndTheTitleBarDrags) {
    Place(1920, 600);
    // The scale is not simply proportional to height: half of 1200 gives 0.7 rather than 0.5.
    EXPECT_FLOAT_EQ(overlay_test::MenuPlacement().k, 0.7f);
    Place(3840, 2160);
    EXPECT_FLOAT_EQ(overlay_test::MenuPlacement().k, 1.6f);
    // Back to k = 1, so that the pixel offsets and the unscaled W and H below agree.
    Place(1920, 1200);
    overlay_test::Placement p = overlay_test::MenuPlacement();
    EXPECT_FLOAT_EQ(p.k, 1.0f);
    // Grab the title bar left of the close button and move by (100, 50).
    const int gx = int(p.ox + 100), gy = int(p.oy + 10);
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, gx, gy)));
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEMOTION, gx + 100, gy + 50)));
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONUP, gx + 100, gy + 50)));
    // The panel moves by the pointer's travel from the grab point; its corner does not jump to the
    // pointer.
    EXPECT_FLOAT_EQ(overlay_test::MenuPlacement().ox, p.ox + 100);
    EXPECT_FLOAT_EQ(overlay_test::MenuPlacement().oy, p.oy + 50);
    // Dragged past the corner, the next frame pulls it back; a narrow display pins it at 0.
    p = overlay_test::MenuPlacement();
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, int(p.ox + 100), int(p.oy + 10))));
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEMOTION, 5000, 5000)));
    // Far outside the panel, the release is still taken because the drag holds the pointer until
    // the button comes up.
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONUP, 5000, 5000)));
    // Placing again stands for the next frame, which limits the origin so that the whole panel
    // fits on the display.
    Place(1920, 1200);
    EXPECT_FLOAT_EQ(overlay_test::MenuPlacement().ox, 1920 - W);
    EXPECT_FLOAT_EQ(overlay_test::MenuPlacement().oy, 1200 - H);
    Place(400, 1200);
    EXPECT_FLOAT_EQ(overlay_test::MenuPlacement().ox, 0.0f);
}

} // namespace
