// The save-data dialog through its exports and SDL events read back through the window layer:
// focus rules, the inputs each mode takes, the answer and its one poll, and the request copy.

#include <cstring>
#include <memory>

#include "gpu/save_dialog_ui.h"
#include "tests/gpu/overlay_state.h"
#include "tests/gpu/sdl_events.h"

namespace {

using namespace kel::save_ui;
using overlay_test::Key;
using overlay_test::Mouse;

// Each test opens a request, offers events that are only queued, lets a step apply them, then
// polls for the answer. The dialog is one process-wide state, not a member of the fixture.
class DialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    }
    void SetUp() override {
        // Drops a dialog or an untaken answer left by the previous test.
        kel_gpu_dialog_close();
    }
    static std::unique_ptr<KelDialog> List(uint32_t count, int32_t focus) {
        auto d = std::make_unique<KelDialog>();
        // Zeroing the whole record leaves unset strings empty and icon pointers null.
        std::memset(d.get(), 0, sizeof(KelDialog));
        d->mode = KelDialogList;
        d->type = KelDialogLoad;
        d->count = count;
        // The field is unsigned, so a focus of -3 travels as 0xFFFFFFFD; the dialog must still
        // treat it as negative and clamp it to 0.
        d->focus = static_cast<uint32_t>(focus);
        return d;
    }
    static std::unique_ptr<KelDialog> Message(uint32_t buttons, int32_t focus, bool default_no) {
        // A message has no rows, so count is 0 and focus selects a button instead.
        auto d = List(0, focus);
        d->mode = KelDialogUserMessage;
        d->buttons = buttons;
        d->default_no = default_no ? 1 : 0;
        std::strcpy(d->text, "Overwrite?");
        return d;
    }
    static bool Offer(SDL_Event e) {
        // True means the dialog consumed the event, not that it has acted on it yet.
        return overlay_test::Offer(e, OnEvent);
    }
    // Applies the queued inputs well after the opening, as a later frame would.
    static bool Later() {
        // The added 1.0 passes the period after opening in which Accept is ignored. Step returns
        // true while the dialog stays up and false once it has been answered.
        return Step(Now() + 1.0);
    }
    // Poll returns 1 when it hands over an answer, 0 while the dialog is still open and -1 when
    // there is nothing to report.
    static KelDialogResult Answer() {
        KelDialogResult r{};
        EXPECT_EQ(kel_gpu_dialog_poll(&r), 1);
        EXPECT_EQ(kel_gpu_dialog_poll(&r), -1) << "an answer is taken once";
        return r;
    }
};

TEST_F(DialogTest, OpeningClampsCountAndFocus) {
    EXPECT_EQ(kel_gpu_dialog_open(nullptr), -1);
    EXPECT_EQ(kel_gpu_dialog_poll(nullptr), -1);
    struct Case {
        uint32_t count;
        int32_t focus;
        int expected;
    };
    // A count of 100 is cut to 64 rows, so focus 70 lands on 63. With 5 rows, 9 becomes 4 and -3
    // becomes 0; with no rows, focus rests at 0.
    for (const Case& c : {Case{100, 70, 63}, Case{5, 9, 4}, Case{5, -3, 0}, Case{0, 2, 0}}) {
        // The request is freed at the end of this statement, so the focus read next must come from
        // the dialog's own copy. Opening again without closing replaces the dialog already up.
        ASSERT_EQ(kel_gpu_dialog_open(List(c.count, c.focus).get()), 0);
        EXPECT_EQ(overlay_test::DialogFocus(), c.expected) << c.count << " " << c.focus;
    }
    EXPECT_EQ(kel_gpu_dialog_open(Message(KelDialogYesNo, 0, true).get()), 0);
    EXPECT_EQ(overlay_test::DialogFocus(), 1) << "default_no wins over focus";
    // A lone OK button has just index 0, so the requested focus 1 falls back to it.
    EXPECT_EQ(kel_gpu_dialog_open(Message(KelDialogOk, 1, false).get()), 0);
    EXPECT_EQ(overlay_test::DialogFocus(), 0);
    EXPECT_EQ(kel_gpu_dialog_active(), 1);
    // A null result pointer is accepted while the dialog is open, because there is no answer to
    // write.
    EXPECT_EQ(kel_gpu_dialog_poll(nullptr), 0);
    kel_gpu_dialog_close();
    EXPECT_EQ(kel_gpu_dialog_active(), 0);
    EXPECT_EQ(kel_gpu_dialog_poll(nullptr), -1);
}

TEST_F(DialogTest, ListMovesByRowsAndPagesAndAnswersTheFocusedRow) {
    ASSERT_EQ(kel_gpu_dialog_open(List(10, 2).get()), 0);
    // Each move is clamped as it is applied: 2, 3, 7, 9, 8. Adding them all up first would give
    // 10, clamped to 9.
    for (SDL_Keycode k : {SDLK_DOWN, SDLK_PAGEDOWN, SDLK_PAGEDOWN, SDLK_UP}) {
        EXPECT_TRUE(Offer(Key(k)));
    }
    EXPECT_TRUE(Later());
    EXPECT_EQ(overlay_test::DialogFocus(), 8) << "2 +1 +4 +4 (kept at 9) -1";
    EXPECT_TRUE(Offer(Key(SDLK_x))) << "every key is the dialog's while it is up";
    // Wheel up moves one row up, so two of these and the Down below take the focus from 8 to 7.
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEWHEEL, 0, 1)));
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEWHEEL, 0, 1)));
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEWHEEL, 0, 0))) << "a wheel without vertical movement is Down";
    EXPECT_TRUE(Later());
    EXPECT_EQ(overlay_test::DialogFocus(), 7);
    EXPECT_TRUE(Offer(Key(SDLK_RETURN)));
    EXPECT_FALSE(Later());
    const KelDialogResult r = Answer();
    EXPECT_EQ(r.canceled, 0);
    EXPECT_EQ(r.index, 7);
    EXPECT_EQ(r.button, 0);
    EXPECT_FALSE(Offer(Key(SDLK_RETURN))) << "answered, keys reach the game again";
}

TEST_F(DialogTest, EarlyAcceptIsDroppedAndEmptyListsOnlyCancel) {
    ASSERT_EQ(kel_gpu_dialog_open(List(3, 1).get()), 0);
    EXPECT_TRUE(Offer(Key(SDLK_SPACE)));
    // This step falls right after the opening, so it discards the Accept instead of keeping it for
    // the later step.
    EXPECT_TRUE(Step(Now()));
    EXPECT_TRUE(Later()) << "the early Accept does not act later either";
    EXPECT_EQ(kel_gpu_dialog_poll(nullptr), 0);

    ASSERT_EQ(kel_gpu_dialog_open(List(0, 0).get()), 0);
    EXPECT_TRUE(Offer(Key(SDLK_RETURN)));
    // Return has no row to answer here, so the dialog stays up even though the opening period is
    // over.
    EXPECT_TRUE(Later());
    // The right button is Back, the one input that ends an empty list.
    EXPECT_TRUE(Offer(Mouse(SDL_MOUSEBUTTONDOWN, 10, 10, SDL_BUTTON_RIGHT)));
    EXPECT_FALSE(Later());
    const KelDialogResult r = Answer();
    EXPECT_EQ(r.canceled, 1);
    EXPECT_EQ(r.index, 0);
}

TEST_F(DialogTest, MessageButtonsAndProgress) {
    ASSERT_EQ(kel_gpu_dialog_open(Message(KelDialogYesNo, 0, false).get()), 0);
    EXPECT_TRUE(Offer(Key(SDLK_RIGHT)));
    EXPECT_TRUE(Offer(Key(SDLK_KP_ENTER)));
    EXPECT_FALSE(Later());
    KelDialogResult r = Answer();
    EXPECT_EQ(r.index, 1);
    // The button number is the focus index plus one: Yes is 1 and No is 2, while 0 means that no
    // button was pressed.
    EXPECT_EQ(r.button, 2);

    // An unknown buttons value is a single OK button.
    ASSERT_EQ(kel_gpu_dialog_open(Message(7, 1, false).get()), 0);
    // There is no second button to move to, so the focus stays at 0 and the answer is button 1.
    EXPECT_TRUE(Offer(Key(SDLK_RIGHT)));
    EXPECT_TRUE(Offer(Key(SDLK_RETURN)));
    EXPECT_FALSE(Later());
    r = Answer();
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.button, 1);

    // No buttons: only Back ends it, cancelled.
    ASSERT_EQ(kel_gpu_dialog_open(Message(KelDialogNone, 0, false).get()), 0);
    EXPECT_TRUE(Offer(Key(SDLK_RETURN)));
    EXPECT_TRUE(Later());
    EXPECT_TRUE(Offer(Key(SDLK_ESCAPE)));
    EXPECT_FALSE(Later());
    r = Answer();
    EXPECT_EQ(r.canceled, 1);
    EXPECT_EQ(r.button, 0);

    // Progress takes nothing; only close ends it, and an answer not taken is dropped.
    auto progress = Message(KelDialogOk, 0, false);
    // The OK button set above is left in place to show that the mode, not the buttons, decides
    // which inputs act.
    progress->mode = KelDialogProgress;
    ASSERT_EQ(kel_gpu_dialog_open(progress.get()), 0);
    for (SDL_Keycode k : {SDLK_ESCAPE, SDLK_RETURN, SDLK_BACKSPACE}) {
        // Progress still consumes the keys, so they do not reach the game, but none of them ends
        // it.
        EXPECT_TRUE(Offer(Key(k)));
    }
    EXPECT_TRUE(Later());
    EXPECT_EQ(kel_gpu_dialog_poll(nullptr), 0);
    kel_gpu_dialog_close();
    EXPECT_EQ(kel_gpu_dialog_poll(nullptr), -1);

    ASSERT_EQ(kel_gpu_dialog_open(Message(KelDialogOk, 0, false).get()), 0);
    EXPECT_TRUE(Offer(Key(SDLK_RETURN)));
    EXPECT_FALSE(Later());
    kel_gpu_dialog_close();
    EXPECT_EQ(kel_gpu_dialog_poll(nullptr), -1) << "closed before the poll, the answer is gone";
}

TEST_F(DialogTest, RequestStringsAreCutToTheirFieldsInTheCopy) {
    // A request whose every string fills its field completely, with no terminator.
    auto d = List(2, 0);
    std::memset(d->text, 'T', sizeof(d->text));
    // All 64 items are filled although count is 2, so the copy has to terminate the unused ones as
    // well.
    for (KelDialogItem& item : d->items) {
        std::memset(item.title, 'A', sizeof(item.title));
        std::memset(item.dir, 'D', sizeof(item.dir));
        std::memset(item.icon_path, 'P', sizeof(item.icon_path));
    }
    ASSERT_EQ(kel_gpu_dialog_open(d.get()), 0);
    // The caller's record is not touched; the overlay's copy ends within every field.
    EXPECT_EQ(d->text[sizeof(d->text) - 1], 'T');
    const KelDialog& copy = overlay_test::DialogRequest();
    EXPECT_EQ(std::strlen(copy.text), sizeof(copy.text) - 1);
    EXPECT_EQ(std::strlen(copy.items[1].title), sizeof(copy.items[1].title) - 1);
    // Item 63 lies far beyond count, so termination cannot stop at the rows shown.
    EXPECT_EQ(std::strlen(copy.items[63].dir), sizeof(copy.items[63].dir) - 1);
    EXPECT_EQ(std::strlen(copy.items[0].icon_path), sizeof(copy.items[0].icon_path) - 1);
    EXPECT_EQ(copy.items[0].icon_png, nullptr);
}

} // namespace
