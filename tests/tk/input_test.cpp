/*
 * Feeds synthetic SDL events to tk's input layer and checks what a frame then sees, both through
 * tk's context and through ImGui. Most tests queue events on a tk::Headless, run frame with a
 * callback and assert inside or after it. Events queued before one frame may be spread over
 * several: has_deferred tells that some still wait, and tests of bursts draw until it is false.
 * The last tests call focus_loss_queued and FirstClickFilter directly with hand-made SDL events,
 * without a Headless.
 */
#include "tk/headless.h"
#include "tk/input.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <vector>

namespace {

void begin_window()
{
    // The fixed place and size let a test aim the pointer at known coordinates. The caller ends
    // the window with ImGui::End.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
}

TEST(FrameInput, SpaceIsConsumedOnlyWithoutCommandOrControl)
{
    struct Case {
        std::uint16_t mods;
        bool consumed;
    };
    // The second argument of consume_key names modifiers that must be held, the third those that
    // must not be. Shift and Alt are in neither here, so they do not stop Space from being
    // consumed; either Ctrl key does.
    const Case cases[] = {
        { KMOD_NONE, true },
        { KMOD_LSHIFT, true },
        { KMOD_LALT, true },
        { KMOD_LCTRL, false },
        { KMOD_RCTRL | KMOD_LSHIFT, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mods);
        // A new Headless for each case keeps a press that was not consumed from reaching the next
        // one.
        tk::Headless h;
        h.key_down(SDLK_SPACE, c.mods);
        bool consumed = false;
        h.frame([&](tk::Context& ctx) { consumed = ctx.input().consume_key(SDLK_SPACE, tk::MOD_NONE, tk::MOD_CTRL); });
        EXPECT_EQ(consumed, c.consumed);
    }
}

TEST(FrameInput, APressIsConsumedOnceAndRepeatsAreNotPresses)
{
    tk::Headless h;
    h.key_down(SDLK_w, KMOD_LCTRL);
    h.frame([&](tk::Context& ctx) {
        // Shift is not held, so this call must fail and also leave the press in place for the next
        // call to take.
        EXPECT_FALSE(ctx.input().consume_key(SDLK_w, tk::MOD_CTRL | tk::MOD_SHIFT, tk::MOD_NONE));
        EXPECT_TRUE(ctx.input().consume_key(SDLK_w, tk::MOD_CTRL, tk::MOD_ALT | tk::MOD_SHIFT));
        // The same question as before, now false because the press has been taken.
        EXPECT_FALSE(ctx.input().consume_key(SDLK_w, tk::MOD_CTRL, tk::MOD_ALT | tk::MOD_SHIFT));
    });
    // The last argument marks an autorepeat; W has not been released since the first press.
    h.key_down(SDLK_w, KMOD_LCTRL, true);
    h.frame([&](tk::Context& ctx) {
        // A repeat is still listed among the presses, but consume_key passes over it.
        ASSERT_EQ(ctx.input().presses().size(), 1u);
        EXPECT_TRUE(ctx.input().presses()[0].repeat);
        EXPECT_FALSE(ctx.input().consume_key(SDLK_w, tk::MOD_CTRL, tk::MOD_NONE));
    });
    h.frame([&](tk::Context& ctx) { EXPECT_TRUE(ctx.input().presses().empty()) << "presses last one frame"; });
}

TEST(FrameInput, AKeyTappedWithinOneBatchIsSeenByImGuiForOneFrame)
{
    tk::Headless h;
    // Press and release both arrive before the frame. ImGui samples key state once a frame, so
    // applying both at once would hide the tap; the release is held back instead.
    h.tap_key(SDLK_RETURN);
    // Both start at the opposite of what is expected, so a callback that never ran would fail the
    // test.
    bool first = false, second = true;
    h.frame([&](tk::Context& ctx) {
        first = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
        EXPECT_TRUE(ctx.input().has_deferred());
    });
    EXPECT_TRUE(h.window().input.has_deferred());
    h.frame([&](tk::Context& ctx) {
        second = ImGui::IsKeyDown(ImGui::GetKeyIndex(ImGuiKey_Enter));
        EXPECT_TRUE(ctx.input().had_input()) << "the held-back release makes a frame of its own";
    });
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
}

// Draws a focused text field until the key and text events held back for later frames are all in.
class FieldHarness {
public:
    // Focuses an empty field and types `text` into it, so nothing is selected.
    explicit FieldHarness(const std::string& text)
    {
        // The focus asked for in the first frame holds from the end of the second, so the text is
        // sent after both. Sent earlier, it would find no active field.
        m_h.frame([&](tk::Context& ctx) { draw(ctx, true); });
        m_h.frame([&](tk::Context& ctx) { draw(ctx, false); });
        m_h.text(text);
        m_h.frame([&](tk::Context& ctx) { draw(ctx, false); });
        m_h.frame([&](tk::Context& ctx) { draw(ctx, false); });
        EXPECT_EQ(m_text, text);
    }

    // For events that type does not cover, such as Backspace or Ctrl.
    tk::Headless& headless() { return m_h; }

    // Draws frames until nothing waits; returns how many it took.
    int settle()
    {
        int frames = 0;
        // Draws at least once, so events queued just before the call get their frame. The limit of
        // 1000 turns a queue that never empties into a failed expectation instead of a hang.
        do {
            m_h.frame([&](tk::Context& ctx) { draw(ctx, false); });
            ++frames;
        } while (m_h.window().input.has_deferred() && frames < 1000);
        // One more frame once the queue is empty, not included in the returned count.
        m_h.frame([&](tk::Context& ctx) { draw(ctx, false); });
        return frames;
    }

    const std::string& text() const { return m_text; }

    // A letter typed as SDL delivers it: the press, its text, the release (Shift around a capital).
    void type(char c)
    {
        const bool upper = c >= 'A' && c <= 'Z';
        // SDL key codes for letters are the lower-case ones: 'B' is sent as key 'b' with Shift,
        // and the capital comes from the text event alone.
        const auto key = static_cast<SDL_Keycode>(upper ? c - 'A' + 'a' : c);
        const std::uint16_t mods = upper ? KMOD_LSHIFT : KMOD_NONE;
        if (upper)
            m_h.key_down(SDLK_LSHIFT, KMOD_LSHIFT);
        m_h.key_down(key, mods);
        m_h.text(std::string(1, c));
        m_h.key_up(key, mods);
        // The modifiers are those left after the event, so the release of Shift carries none.
        if (upper)
            m_h.key_up(SDLK_LSHIFT, KMOD_NONE);
    }

private:
    void draw(tk::Context& ctx, bool focus)
    {
        // The field has to be drawn in each frame: ImGui drops the active state of an item that is
        // not submitted.
        begin_window();
        if (focus)
            ctx.focus_next_item();
        ImGui::InputText("##field", &m_text);
        ImGui::End();
    }

    tk::Headless m_h;
    std::string m_text;
};

TEST(FrameInput, ABurstOfKeysInOneFrameReachesTheFieldInOrder)
{
    FieldHarness field("start");
    std::string expected = "start";
    // 50 presses with their releases, all before one frame: letters, capitals under Shift, and
    // Backspaces, twice in a row at times, as a fast typist or autorepeat delivers them.
    for (int i = 0; i < 50; ++i) {
        // Each six steps add four letters and remove two, so `expected` never runs empty. The
        // first six turn "start" into "startaB": a, B, c, d, then two Backspaces. After 50 steps
        // it has 5 + 34 - 16 = 23 characters.
        if (i % 6 == 4 || i % 6 == 5) {
            field.headless().tap_key(SDLK_BACKSPACE);
            expected.pop_back();
        } else {
            const char c = static_cast<char>(i % 4 == 1 ? 'A' + i % 26 : 'a' + i % 26);
            field.type(c);
            expected.push_back(c);
        }
    }
    // Text and key events have to stay in order across the frames they are spread over; a
    // Backspace applied too early or too late would remove the wrong letter.
    field.settle();
    EXPECT_EQ(field.text(), expected);
}

TEST(FrameInput, CtrlAThenTypingInOneFrameReplacesTheText)
{
    struct Case {
        const char* name;
        bool ctrl_released_first; // Ctrl goes up before the A
        bool backspace; // Backspace instead of typing
        const char* expected;
    };
    // The select-all has to take effect before what follows it. If the A were read without Ctrl,
    // nothing would be selected, and the results would be "old textnew" and "old tex".
    const Case cases[] = {
        { "A released first, then typing", false, false, "new" },
        { "Ctrl released first, then typing", true, false, "new" },
        { "A released first, then Backspace", false, true, "" },
        { "Ctrl released first, then Backspace", true, true, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FieldHarness field("old text");
        tk::Headless& h = field.headless();
        h.key_down(SDLK_LCTRL, KMOD_LCTRL);
        h.key_down(SDLK_a, KMOD_LCTRL);
        // With Ctrl up first, the whole chord is over before any frame is drawn, yet the press of
        // A must still be seen with Ctrl down.
        if (c.ctrl_released_first) {
            h.key_up(SDLK_LCTRL, KMOD_NONE);
            h.key_up(SDLK_a, KMOD_NONE);
        } else {
            h.key_up(SDLK_a, KMOD_LCTRL);
            h.key_up(SDLK_LCTRL, KMOD_NONE);
        }
        if (c.backspace) {
            h.tap_key(SDLK_BACKSPACE);
        } else {
            for (const char ch : std::string("new"))
                field.type(ch);
        }
        field.settle();
        EXPECT_EQ(field.text(), c.expected);
    }
}

TEST(FrameInput, HeldBackPressesKeepTheirModifiersForShortcuts)
{
    tk::Headless h;
    // Ctrl+W then a plain W, in one batch: the second press waits and must not read Ctrl.
    h.key_down(SDLK_LCTRL, KMOD_LCTRL);
    h.tap_key(SDLK_w, KMOD_LCTRL);
    h.key_up(SDLK_LCTRL, KMOD_NONE);
    h.tap_key(SDLK_w);
    std::vector<std::uint8_t> seen;
    // Ten frames leave room for the presses and releases to come through one after another; the
    // last check confirms that nothing still waits.
    for (int i = 0; i < 10; ++i) {
        h.frame([&](tk::Context& ctx) {
            for (const tk::KeyPress& press : ctx.input().presses()) {
                // The Ctrl key's own press is listed too and is not what this test counts.
                if (press.key != SDLK_w)
                    continue;
                seen.push_back(press.mods);
                EXPECT_EQ(ImGui::GetIO().KeyCtrl, press.mods == tk::MOD_CTRL) << "ImGui reads the same modifiers";
                // Without repeat, this is true only in the frame where the key goes down, so W
                // must have been seen up between its two presses.
                EXPECT_TRUE(ImGui::IsKeyPressed(SDL_SCANCODE_W, false));
            }
        });
    }
    // Exact equality also rules out a press that is lost, doubled or out of order.
    EXPECT_EQ(seen, (std::vector<std::uint8_t> { tk::MOD_CTRL, tk::MOD_NONE }));
    EXPECT_FALSE(h.window().input.has_deferred());
}

TEST(FrameInput, WheelKeepsPreciseDeltasAndModifiers)
{
    tk::Headless h;
    h.wheel(0, 0.25f);
    h.wheel(0.5f, -1.5f, KMOD_LSHIFT);
    h.frame([&](tk::Context& ctx) {
        const tk::Wheel& wheel = ctx.input().wheel();
        EXPECT_TRUE(wheel.any);
        // Both events add up within the frame: 0.25 - 1.5 = -1.25, with no rounding to whole
        // steps. The modifiers are those of the second event, as the first had none.
        EXPECT_FLOAT_EQ(wheel.y, -1.25f);
        EXPECT_FLOAT_EQ(wheel.x, 0.5f);
        EXPECT_EQ(wheel.mods, tk::MOD_SHIFT);
        EXPECT_EQ(ImGui::GetIO().MouseWheel, 0.0f) << "ImGui never sees the wheel";
        // Taking the wheel empties it at once, so later code in the same frame finds nothing to
        // scroll by.
        const tk::Wheel taken = ctx.input().take_wheel();
        EXPECT_FLOAT_EQ(taken.y, -1.25f);
        EXPECT_FALSE(ctx.input().wheel().any);
    });
    h.frame([&](tk::Context& ctx) { EXPECT_FALSE(ctx.input().wheel().any); });
}

TEST(FrameInput, TextFieldGetsFocusTypingAndWantsTheKeyboard)
{
    tk::Headless h;
    std::string field;
    std::vector<bool> wants;
    const auto draw = [&](tk::Context& ctx, bool focus) {
        // Recorded before the field is drawn, so each entry shows what the earlier frames led to.
        wants.push_back(ctx.wants_keyboard_input());
        begin_window();
        if (focus)
            ctx.focus_next_item();
        ImGui::InputText("##field", &field);
        ImGui::End();
    };
    h.frame([&](tk::Context& ctx) { draw(ctx, true); });
    // No event was sent, so this can come only from the focus request.
    EXPECT_TRUE(h.window().input.had_input()) << "a focus request asks for the frames that show it";
    h.frame([&](tk::Context& ctx) { draw(ctx, false); });
    h.text("a b");
    h.frame([&](tk::Context& ctx) { draw(ctx, false); });
    h.frame([&](tk::Context& ctx) { draw(ctx, false); });
    EXPECT_EQ(field, "a b");
    // Focus is requested in frame one and taken in frame two, so the keyboard is first wanted at
    // the start of frame three.
    EXPECT_EQ(wants, (std::vector<bool> { false, false, true, true }));
}

TEST(FrameInput, PointerClickReachesAButtonOnRelease)
{
    tk::Headless h;
    int clicks = 0;
    const auto draw = [&](tk::Context&) {
        begin_window();
        ImGui::SetCursorPos(ImVec2(10, 10));
        if (ImGui::Button("Press", ImVec2(100, 30)))
            ++clicks;
        ImGui::End();
    };
    // The button covers x 10 to 110 and y 10 to 40, so (50, 20) is inside it.
    h.move_pointer(50, 20);
    // ImGui finds the hovered window among those of the previous frame, so the window has to be
    // drawn once before the press.
    h.frame(draw);
    h.press_button();
    h.frame(draw);
    EXPECT_EQ(clicks, 0);
    h.release_button();
    h.frame(draw);
    EXPECT_EQ(clicks, 1);
}

TEST(Viewport, CloseRequestLastsOneFrameAndCommandsAreRecorded)
{
    tk::Headless h;
    h.request_close();
    h.frame([&](tk::Context& ctx) {
        EXPECT_TRUE(ctx.viewport().close_requested);
        ctx.viewport().send(tk::ViewportCommand::CancelClose);
        ctx.viewport().send(tk::ViewportCommand::Minimize);
    });
    // Commands are kept in the order sent, and the list holds those of the latest frame: the next
    // frame sends none and leaves it empty.
    EXPECT_EQ(h.commands(), (std::vector { tk::ViewportCommand::CancelClose, tk::ViewportCommand::Minimize }));
    h.frame([&](tk::Context& ctx) { EXPECT_FALSE(ctx.viewport().close_requested); });
    EXPECT_TRUE(h.commands().empty());
}

} // namespace

namespace {

SDL_Event window_event(std::uint32_t window, SDL_WindowEventID what)
{
    // Zeroed first, so the fields not set here have defined values.
    SDL_Event event {};
    event.type = SDL_WINDOWEVENT;
    event.window.windowID = window;
    event.window.event = what;
    return event;
}

} // namespace

// SDL queues a delayed focus loss behind a press of the same pump: the press must be able to see it.
TEST(FocusLossQueued, TheLastQueuedFocusChangeOfTheWindowCounts)
{
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
    struct Case {
        const char* name;
        std::vector<SDL_WindowEventID> queued;
        bool lost;
    };
    for (const Case& c :
        { Case { "nothing queued", {}, false }, Case { "a loss", { SDL_WINDOWEVENT_FOCUS_LOST }, true },
            Case { "a loss, then focus back", { SDL_WINDOWEVENT_FOCUS_LOST, SDL_WINDOWEVENT_FOCUS_GAINED }, false },
            Case { "focus, then a loss", { SDL_WINDOWEVENT_FOCUS_GAINED, SDL_WINDOWEVENT_FOCUS_LOST }, true },
            Case { "other window events", { SDL_WINDOWEVENT_EXPOSED, SDL_WINDOWEVENT_ENTER }, false } }) {
        // Starts each case from an empty queue; leftovers would change both the answer and the
        // count below.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        for (const auto what : c.queued) {
            SDL_Event event = window_event(7, what);
            SDL_PushEvent(&event);
        }
        // A loss for another window, queued last in each case: a search that ignored the window ID
        // would report a loss even where none is expected.
        SDL_Event other = window_event(8, SDL_WINDOWEVENT_FOCUS_LOST);
        SDL_PushEvent(&other);
        EXPECT_EQ(tk::focus_loss_queued(7), c.lost) << c.name;
        // Peeking with no buffer just counts. For "a loss, then focus back" that is 2 + 1 = 3, the
        // extra one being the other window's event.
        EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT),
            static_cast<int>(c.queued.size()) + 1)
            << c.name << ": looking takes nothing";
    }
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

// A dropped press is held until its release: frames drawn meanwhile must not see the button down.
TEST(FirstClickFilter, ADroppedPressIsHeldUntilItsRelease)
{
    tk::FirstClickFilter filter;
    SDL_Event press {}, release {};
    press.type = SDL_MOUSEBUTTONDOWN;
    release.type = SDL_MOUSEBUTTONUP;
    press.button.button = release.button.button = SDL_BUTTON_LEFT;
    // With false as second argument the press is dropped and the caller is told to activate; line
    // for line the same press with true is delivered further down.
    EXPECT_EQ(filter.filter(press, false), tk::FirstClickFilter::Verdict::DropAndActivate);
    EXPECT_TRUE(filter.holds(SDL_BUTTON_LEFT));
    EXPECT_FALSE(filter.holds(SDL_BUTTON_RIGHT));
    // The release is dropped even though the second argument is now true: its press was never
    // delivered, so a release on its own would be unmatched. It also ends the hold.
    EXPECT_EQ(filter.filter(release, true), tk::FirstClickFilter::Verdict::Drop);
    EXPECT_FALSE(filter.holds(SDL_BUTTON_LEFT));
    EXPECT_EQ(filter.filter(press, true), tk::FirstClickFilter::Verdict::Deliver);
    EXPECT_FALSE(filter.holds(SDL_BUTTON_LEFT)) << "a delivered press is the backend's";
}
