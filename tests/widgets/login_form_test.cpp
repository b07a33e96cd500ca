/*
 * Runs the login form in a headless ImGui context and checks what a user would notice: focus,
 * typing, submits, colours, autofill requests, the icon and scrolling. The harness owns the values
 * the form edits, hands them to the form anew in each frame and counts the submits it reports.
 * Tests queue input, run frames and then read those values, ImGui's active id or the vertices of
 * the last frame. Positions are in points of the default 1100 × 720 display unless a test chooses
 * another size. The autofill provider and the icon are process-wide, so tests that change them put
 * them back.
 */
#include "widgets/login_form.h"

#include "platform/native_icon.h"
#include "platform/password_autofill.h"
#include "tk/colors.h"
#include "tk/headless.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

namespace {

using widgets::login::field_id;

// Counts requests and answers only when told to.
class ManualProvider final : public platform::password_autofill::Provider {
public:
    // The counter belongs to the test and must outlive the provider's use.
    explicit ManualProvider(int* requests)
        : m_requests(requests)
    {
    }
    // The callback is dropped, so a request made here never completes and stays in flight.
    void request(Done) override { ++*m_requests; }

private:
    int* m_requests;
};

// The form as the login panel shows it: over the whole 1100 × 720 display.
struct FormHarness {
    // Holds the form's state between frames, since the form itself is rebuilt in each one; tests
    // change these members directly to play the part of the surrounding application.
    FormHarness() = default;
    explicit FormHarness(tk::Headless::Options options)
        : h(std::move(options))
    {
    }

    tk::Headless h;
    std::string server, user, password;
    // The form sets focus_done once it has asked for the first focus; clearing it makes the form
    // start over. pending stands for a sign-in under way and is changed only by the tests.
    bool remember = false, focus_done = false, autofill_pending = false, pending = false;
    std::optional<std::string> message;
    widgets::login::Actions last;
    // Summed over the frames, so a submit reported twice for one click or key press would show as
    // 2.
    int submits = 0;

    void frame()
    {
        h.frame([&](tk::Context& ui) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            // ImGui reads the padding in Begin, so it is pushed only around that call; with none,
            // the form's area starts at the display's corner.
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::Begin("login", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            ImGui::PopStyleVar();
            widgets::login::Form form { server, user, password, remember, focus_done, autofill_pending, pending,
                message };
            last = widgets::login::show(ui, form);
            submits += last.submit ? 1 : 0;
            ImGui::End();
        });
    }
    void frames(int n)
    {
        for (int i = 0; i < n; ++i)
            frame();
    }
    // Press and release fall into separate frames, and the extra frame after the release lets a
    // change of focus take hold before the test looks.
    void click(float x, float y)
    {
        h.move_pointer(x, y);
        frame();
        h.press_button();
        frame();
        h.release_button();
        frames(2);
    }
    // A tap needs two frames: one sees the key down, the next its release.
    void key(SDL_Keycode key, std::uint16_t mods = KMOD_NONE)
    {
        h.tap_key(key, mods);
        frames(2);
    }
    // Zero when no text field is being edited. The remember row and the button do not appear here
    // even when they have the focus, so tests recognise those by what Enter or Space does.
    ImGuiID active() const { return ImGui::GetActiveID(); }

    // The form's own scrolling area inside the panel.
    ImGuiWindow* area() const
    {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
            if (window->ParentWindow && std::string_view(window->ParentWindow->Name) == "login")
                return window;
        return nullptr;
    }

    // Whether any vertex of the last frame inside the band has this colour.
    bool colour_in(ImU32 colour, ImVec2 min, ImVec2 max)
    {
        ImDrawData* data = h.draw_data();
        for (int i = 0; data && i < data->CmdListsCount; ++i)
            for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer)
                if (v.col == colour && v.pos.x >= min.x && v.pos.x <= max.x && v.pos.y >= min.y && v.pos.y <= max.y)
                    return true;
        return false;
    }
};

// At 1100 × 720: top 75.6, L 390, R 710, fields centred at 341.6, 405.6, 469.6, the row at 515.6.
constexpr float SERVER_Y = 341.6f, USER_Y = 405.6f, PASSWORD_Y = 469.6f, ROW_Y = 515.6f;

TEST(LoginLayout, ColumnWidthAndTopFollowTheArea)
{
    struct Case {
        float width, height, column, top;
    };
    // The columns fit the width less 48, held between 220 and 320: 300 gives 252, 600 stops at
    // 320, and 200 would give 152 but gets 220. The tops are 0.105 of the height, as in 720 ×
    // 0.105 = 75.6.
    for (const Case c : { Case { 600, 720, 320, 75.6f }, Case { 300, 720, 252, 75.6f }, Case { 200, 720, 220, 75.6f },
             Case { 1100, 800, 320, 84 } }) {
        const auto l = widgets::login::layout(ImVec2(0, 0), ImVec2(c.width, c.height));
        EXPECT_FLOAT_EQ(l.column, c.column) << c.width;
        EXPECT_FLOAT_EQ(l.top, c.top) << c.height;
        // At width 200 this is 100 − 110 = −10, so the column sticks out equally on both sides.
        EXPECT_FLOAT_EQ(l.left, c.width / 2 - c.column / 2) << "centred, even when wider than the area";
    }
    EXPECT_FLOAT_EQ(widgets::login::layout(ImVec2(0, 0), ImVec2(1100, 800)).top + 170, 254);
}

TEST(LoginLayout, HttpWarningNeedsTheLowerCasePrefix)
{
    struct Case {
        const char* url;
        bool warns;
    };
    // Leading blanks are skipped, the no-break space among them, but the prefix must then come
    // first and be complete: one slash or a word in front of it gives no warning.
    for (const Case c : { Case { "  http://music.local", true }, Case { "\u00a0http://x", true },
             Case { "http://", true }, Case { "HTTP://music.local", false }, Case { "https://music.local", false },
             Case { "http:/music.local", false }, Case { "", false }, Case { "music http://x", false } })
        EXPECT_EQ(widgets::login::shows_http_warning(c.url), c.warns) << c.url;
}

TEST(LoginForm, FirstFrameFocusesTheServerFieldOnceAndTypingFillsIt)
{
    FormHarness f;
    // The first frame only requests the focus; the field holds it from the second on.
    f.frames(2);
    EXPECT_TRUE(f.focus_done);
    EXPECT_EQ(f.active(), field_id("login-server-url"));
    f.h.text("http://x");
    f.frames(2);
    EXPECT_EQ(f.server, "http://x");

    f.click(550, PASSWORD_Y);
    EXPECT_EQ(f.active(), field_id("login-password"));
    f.frames(3);
    EXPECT_EQ(f.active(), field_id("login-password")) << "later frames leave the user's focus alone";
    f.h.text("pw");
    f.frames(2);
    EXPECT_EQ(f.password, "pw");
    EXPECT_TRUE(f.server == "http://x" && f.user.empty());
}

TEST(LoginForm, TabRunsThroughFieldsRowAndButtonAndEnterOrSpaceActivatesOnlyTheseTwo)
{
    FormHarness f;
    f.frames(2);
    f.key(SDLK_RETURN);
    EXPECT_EQ(f.submits, 0) << "Enter inside a text field does not submit";
    // Puts the focus at a known start, so that the Tabs below can be counted from the server
    // field.
    f.click(550, SERVER_Y);
    f.key(SDLK_TAB);
    EXPECT_EQ(f.active(), field_id("login-username"));
    f.key(SDLK_TAB);
    EXPECT_EQ(f.active(), field_id("login-password"));
    f.key(SDLK_TAB);
    EXPECT_EQ(f.active(), 0u) << "the remember row has the focus";
    f.key(SDLK_RETURN);
    EXPECT_TRUE(f.remember);
    f.key(SDLK_SPACE);
    EXPECT_FALSE(f.remember) << "Space presses the row too";
    f.key(SDLK_SPACE, KMOD_LCTRL);
    EXPECT_FALSE(f.remember) << "not with Ctrl held";
    f.key(SDLK_TAB);
    f.key(SDLK_SPACE);
    EXPECT_EQ(f.submits, 1) << "Space presses the focused button";
    f.key(SDLK_RETURN);
    EXPECT_EQ(f.submits, 2);
    f.key(SDLK_TAB, KMOD_LSHIFT);
    f.key(SDLK_RETURN);
    EXPECT_TRUE(f.remember) << "Shift+Tab went back to the row";
    f.key(SDLK_TAB);
    // Two Tabs, because the focus is on the row: the first reaches the button, the second wraps.
    f.key(SDLK_TAB);
    EXPECT_EQ(f.active(), field_id("login-server-url")) << "Tab wraps round";
}

// Enter in the password field submits nothing and leaves the focus there, so that Tab goes on to the
// row and the button, whose Enter signs in (ImGui alone would drop the focus, and Tab would restart
// at the server field).
TEST(LoginForm, EnterInAFieldKeepsItsFocusAndTabGoesOnToTheButton)
{
    FormHarness f;
    f.frames(2);
    f.click(550, PASSWORD_Y);
    f.h.text("pw");
    f.frames(2);
    f.key(SDLK_RETURN);
    EXPECT_EQ(f.submits, 0);
    EXPECT_EQ(f.active(), field_id("login-password"));
    EXPECT_EQ(f.password, "pw") << "the field keeps its text";
    // The keypad's Enter is a key of its own and must behave like Return.
    f.key(SDLK_KP_ENTER);
    EXPECT_EQ(f.active(), field_id("login-password"));
    f.key(SDLK_TAB);
    f.key(SDLK_TAB);
    f.key(SDLK_RETURN);
    EXPECT_EQ(f.submits, 1);
    // Had the focus been one stop short, Enter would have ticked the row instead.
    EXPECT_FALSE(f.remember);
}

// The window draws only when asked: the first frame's focus request must ask for the frame that
// shows the server field's focused border, and a form left alone asks for nothing more.
TEST(LoginForm, TheFirstFocusAsksForTheFrameThatShowsItsBorder)
{
    FormHarness f;
    const ImU32 focused_border = tk::rgb(95, 95, 95);
    // Fields are 64 apart, so 30 either way covers the server field and leaves out the username's.
    const ImVec2 band_min(380, SERVER_Y - 30), band_max(720, SERVER_Y + 30);
    // Exactly one frame, to catch the state before the requested focus arrives.
    f.frame();
    EXPECT_FALSE(f.colour_in(focused_border, band_min, band_max)) << "the border is drawn before the request lands";
    EXPECT_TRUE(f.h.repaint().deadline().has_value());
    // Draws only while a frame is asked for, as the window would. The limit of 4 makes a form that
    // keeps asking fail below instead of looping for good.
    for (int i = 0; i < 4 && f.h.repaint().deadline(); ++i)
        f.frame();
    EXPECT_TRUE(f.colour_in(focused_border, band_min, band_max));
    EXPECT_FALSE(f.h.repaint().deadline().has_value()) << "an idle form asks for no frames";
}

TEST(LoginForm, SignInFillFollowsTheButtonsFocusOneFrameLater)
{
    FormHarness f;
    f.frames(2);
    // Just inside the button, which spans 569.6 to 618.6 (top 75.6 plus 494 and 543), so the band
    // keeps clear of its edges.
    const ImVec2 band_min(391, 571), band_max(709, 617);
    const ImU32 plain = tk::rgb(53, 49, 36), lit = tk::rgb(87, 77, 46);
    f.click(550, PASSWORD_Y);
    // Uses tap_key and single frames, because key() runs two frames and would step over the
    // one-frame delay being checked.
    f.h.tap_key(SDLK_TAB);
    f.frame();
    f.frame(); // its release
    f.h.tap_key(SDLK_TAB);
    f.frame();
    EXPECT_TRUE(f.colour_in(plain, band_min, band_max)) << "the frame that gave the focus";
    f.frame();
    EXPECT_TRUE(f.colour_in(lit, band_min, band_max));
    f.h.tap_key(SDLK_TAB);
    f.frame();
    EXPECT_TRUE(f.colour_in(lit, band_min, band_max)) << "the frame that took it";
    f.frame();
    EXPECT_TRUE(f.colour_in(plain, band_min, band_max));
}

// After a sign-out the form starts over: the button that signed in shows no focus beside the
// server field's, and Enter acts on neither the button nor the row.
TEST(LoginForm, AFormStartingOverKeepsNoFocusOfTheButtonOrTheRow)
{
    const ImVec2 band_min(391, 571), band_max(709, 617);
    const ImU32 plain = tk::rgb(53, 49, 36), lit = tk::rgb(87, 77, 46);
    // Counted from the server field: username, password and row make three, the button is the
    // fourth.
    for (const int tabs : { 3, 4 }) { // the row, the button
        FormHarness f;
        f.frames(2);
        f.click(550, SERVER_Y);
        for (int i = 0; i < tabs; ++i)
            f.key(SDLK_TAB);
        // Confirms that the Tabs have left the text fields, otherwise the rest would prove
        // nothing.
        ASSERT_EQ(f.active(), 0u);
        f.focus_done = false; // signed out
        f.frame();
        EXPECT_TRUE(f.colour_in(plain, band_min, band_max)) << tabs << " tabs: the first frame";
        EXPECT_FALSE(f.colour_in(lit, band_min, band_max)) << tabs;
        // Enter now belongs to the server field, so neither the old button nor the old row may
        // react.
        f.h.tap_key(SDLK_RETURN);
        f.frames(2);
        EXPECT_EQ(f.submits, 0) << tabs;
        EXPECT_FALSE(f.remember) << tabs;
        EXPECT_EQ(f.active(), field_id("login-server-url")) << tabs;
    }
}

TEST(LoginForm, ClickingTheWordsTogglesTheBoxInTheSameFrame)
{
    FormHarness f;
    f.frames(2);
    const ImU32 mark = tk::rgb(245, 192, 66);
    // The box is centred at x 480, while the click lands at 600 on the words; the band therefore
    // shows the mark and not the text.
    const ImVec2 box_min(469, ROW_Y - 11), box_max(491, ROW_Y + 11);
    f.h.move_pointer(600, ROW_Y);
    f.frame();
    f.h.press_button();
    f.frame();
    f.h.release_button();
    // A single frame after the release: both the value and the drawn mark must be up to date in
    // it.
    f.frame();
    EXPECT_TRUE(f.remember);
    EXPECT_TRUE(f.colour_in(mark, box_min, box_max)) << "the mark follows the click in the same frame";
    f.click(600, ROW_Y);
    EXPECT_FALSE(f.remember);
    EXPECT_FALSE(f.colour_in(mark, box_min, box_max));
}

// The button stays down for several frames in a person's click; the row still toggles on release,
// also right after the password field had the keyboard.
TEST(LoginForm, AClickHeldOverSeveralFramesTogglesTheRow)
{
    FormHarness f;
    f.frames(2);
    // From the server field, two Tabs reach the password.
    f.key(SDLK_TAB);
    f.key(SDLK_TAB);
    f.h.text("pw");
    f.frames(2);
    ASSERT_EQ(f.active(), field_id("login-password"));
    // Unlike click(), keeps the button down over many frames, which would expose a toggle that
    // relies on press and release being adjacent.
    const auto held_click = [&](float x, float y) {
        f.h.move_pointer(x, y);
        f.frame();
        f.h.press_button();
        f.frames(7); // about a tenth of a second
        f.h.release_button();
        f.frames(2);
    };
    held_click(480, ROW_Y); // the box
    EXPECT_TRUE(f.remember);
    EXPECT_EQ(f.active(), 0u);
    held_click(600, ROW_Y); // the words
    EXPECT_FALSE(f.remember);
    held_click(480, ROW_Y);
    EXPECT_TRUE(f.remember);
}

TEST(LoginForm, WhilePendingTheButtonIsBusyAndIgnoresClicksAndEnter)
{
    FormHarness f;
    f.frames(2);
    f.pending = true;
    // y 594 is the middle of the button.
    f.click(550, 594);
    f.click(550, PASSWORD_Y);
    // Two Tabs from the password reach the button, so Enter is tried on it as well as the click.
    f.key(SDLK_TAB);
    f.key(SDLK_TAB);
    f.key(SDLK_RETURN);
    EXPECT_EQ(f.submits, 0);
    // Dimmed: the border's gold drawn at the disabled alpha.
    const ImU32 dimmed = IM_COL32(245, 192, 66, static_cast<int>(255 * ImGui::GetStyle().DisabledAlpha));
    EXPECT_TRUE(f.colour_in(dimmed, ImVec2(380, 560), ImVec2(720, 630)));
    // The same click now submits, which shows that the earlier one did hit the button.
    f.pending = false;
    f.click(550, 594);
    EXPECT_EQ(f.submits, 1);
}

TEST(LoginForm, MessageIsRedOnlyForWrongCredentialsAndTheWarningIsYellow)
{
    // The two bands are stacked: the warning's ends at 651.6, where the message's begins.
    const ImVec2 message_min(390, 651.6f), message_max(710, 675.6f);
    const ImVec2 warning_min(390, 627.6f), warning_max(710, 651.6f);
    struct Case {
        std::optional<std::string> message;
        ImU32 colour;
    };
    // The red depends on the exact text: a full stop at the end is enough to make the message
    // white.
    for (const Case& c : { Case { "Wrong username or password", tk::rgb(255, 69, 58) },
             Case { "Wrong username or password.", tk::rgb(255, 255, 255) },
             Case { "Could not reach Jellyfin: timed out", tk::rgb(255, 255, 255) } }) {
        FormHarness f;
        f.message = c.message;
        f.server = " http://music.local";
        f.frames(2);
        EXPECT_TRUE(f.colour_in(c.colour, message_min, message_max)) << *c.message;
        // The other of the two colours must be absent, so a message drawn in both would fail.
        EXPECT_FALSE(f.colour_in(c.colour == tk::rgb(255, 69, 58) ? tk::rgb(255, 255, 255) : tk::rgb(255, 69, 58),
            message_min, message_max));
        EXPECT_TRUE(f.colour_in(tk::rgb(255, 255, 0), warning_min, warning_max));
    }
    FormHarness f;
    f.server = "https://music.local";
    f.frames(2);
    // Searches the whole display, so the warning cannot have merely moved elsewhere.
    EXPECT_FALSE(f.colour_in(tk::rgb(255, 255, 0), ImVec2(0, 0), ImVec2(1100, 720)));
}

TEST(LoginForm, AMessageOfSeveralLinesStaysBelowTheWarning)
{
    // The transport's reason can wrap to four lines: it grows down from its band, never up over the warning.
    FormHarness f;
    f.server = "http://127.0.0.1:1";
    f.message = "Could not reach Jellyfin (http://127.0.0.1:1/Users/AuthenticateByName) (Failed to connect to "
                "127.0.0.1 port 1 after 0 ms: Couldn't connect to server)";
    f.frames(2);
    const ImVec2 warning_min(390, 627.6f), warning_max(710, 651.6f);
    EXPECT_TRUE(f.colour_in(tk::rgb(255, 255, 0), warning_min, warning_max));
    EXPECT_FALSE(f.colour_in(tk::rgb(255, 255, 255), warning_min, warning_max)) << "message text over the warning";
    // Starts where the first line's band ends, so white here can only come from wrapped lines.
    EXPECT_TRUE(f.colour_in(tk::rgb(255, 255, 255), ImVec2(390, 675.6f), ImVec2(710, 720))) << "its later lines";
}

TEST(LoginForm, EscapeLeavesAFieldAndKeepsItsText)
{
    FormHarness f;
    f.frames(2);
    f.h.text("bob");
    f.frames(2);
    // ImGui's own text input restores the earlier text on Escape, which here would be an empty
    // field.
    f.key(SDLK_ESCAPE);
    EXPECT_EQ(f.active(), 0u);
    EXPECT_EQ(f.server, "bob");
}

TEST(LoginForm, EnteringThePasswordFieldAsksForAutofillOncePerEntry)
{
    int requests = 0;
    platform::password_autofill::install_provider(std::make_unique<ManualProvider>(&requests));
    FormHarness f;
    f.frames(2);
    f.click(550, PASSWORD_Y);
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(f.autofill_pending);
    f.frames(3);
    f.click(550, PASSWORD_Y);
    EXPECT_EQ(requests, 1) << "keeping the focus asks nothing";
    // Cleared by hand, so that the flag would reveal a new request being accepted.
    f.autofill_pending = false;
    // Leaves the password field first, since only a fresh entry asks.
    f.click(550, USER_Y);
    f.click(550, PASSWORD_Y);
    EXPECT_EQ(requests, 1) << "a request still in flight: begin refuses and the flag keeps its value";
    EXPECT_FALSE(f.autofill_pending);
    // Replaces the counting provider, whose request is never answered; with a new one in place the
    // next entry can ask again.
    platform::password_autofill::install_provider(platform::password_autofill::make_linux_provider());
    f.click(550, USER_Y);
    f.click(550, PASSWORD_Y);
    EXPECT_TRUE(f.autofill_pending) << "re-entering asks again";
    // Installs a fresh provider once more, so that the request just made does not carry over into
    // later tests.
    platform::password_autofill::install_provider(platform::password_autofill::make_linux_provider());
}

TEST(LoginForm, TheIconIsUploadedOnceAndDrawnAt150Points)
{
    {
        // The icon is shared by the whole process, so it is emptied first in case another test
        // left one.
        platform::native_icon::set_png({});
        FormHarness f;
        f.frames(2);
        EXPECT_TRUE(f.h.texture_backend().uploads.empty()) << "no icon: empty space, no texture";
    }
    std::ifstream in(std::string(SORVANE_SOURCE_DIR) + "/resources/icon-256.png", std::ios::binary);
    // Static, so the bytes remain valid after this test returns.
    static const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(png.empty());
    platform::native_icon::set_png(png);
    FormHarness f;
    // Several frames, because a form that uploaded in each of them would pass after only one.
    f.frames(3);
    ASSERT_EQ(f.h.texture_backend().uploads.size(), 1u);
    const auto upload = f.h.texture_backend().uploads.front();
    EXPECT_EQ(upload.width, 256);
    const auto drawn = f.h.drawn_textures();
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), upload.id), drawn.end());
    // Looks for the image's top left corner: texture coordinate (0, 0) at x 550 − 75 = 475 and y
    // 75.6.
    bool square = false;
    ImDrawData* data = f.h.draw_data();
    for (int i = 0; i < data->CmdListsCount; ++i)
        for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer)
            square = square || (v.pos.x == 475 && v.pos.y == 75.6f && v.uv.x == 0 && v.uv.y == 0);
    EXPECT_TRUE(square) << "the 150-point square at (cx − 75, top)";
    platform::native_icon::set_png({});
}

// At the window's minimum size the remember row and the button lie below the area: it scrolls, by
// the wheel and by Tab, so that every control can be reached. A tall area does not scroll.
TEST(LoginForm, AShortAreaScrollsSoEveryControlIsReachable)
{
    {
        FormHarness tall;
        tall.frames(2);
        ASSERT_NE(tall.area(), nullptr);
        EXPECT_EQ(tall.area()->ScrollMax.y, 0) << "1100 × 720 shows the whole form";
    }

    tk::Headless::Options options;
    options.width = 1040;
    options.height = 480;
    FormHarness f(options);
    f.frames(3);
    const auto l = widgets::login::layout(ImVec2(0, 0), ImVec2(1040, 480));
    // The same offsets from the top as at 720, where they give 569.6 and 618.6.
    const float button_top = l.top + 494, button_bottom = l.top + 543;
    // Makes sure the scenario holds: if the button fitted the window, the scrolling checks would
    // mean little.
    ASSERT_GT(button_bottom, 480) << "the button starts below the window";
    // ImGui keeps a window's object between frames, so the pointer can be read again after later
    // scrolling.
    ImGuiWindow* area = f.area();
    ASSERT_NE(area, nullptr);
    EXPECT_GE(area->ScrollMax.y, button_bottom - 480) << "the area scrolls at least to the button";
    EXPECT_EQ(area->Scroll.y, 0) << "the server field's first focus leaves the icon in view";
    EXPECT_EQ(f.active(), field_id("login-server-url"));

    // The wheel brings the button into view, and a click on it signs in.
    f.h.move_pointer(520, 300);
    f.frame();
    // More notches than needed; the scroll stops at its maximum, which the check after the loop
    // relies on.
    for (int notch = 0; notch < 10; ++notch) {
        f.h.wheel(0, -1);
        f.frames(2);
    }
    const float scroll = area->Scroll.y;
    EXPECT_EQ(scroll, area->ScrollMax.y);
    EXPECT_LE(button_bottom - scroll, 480);
    // Layout positions ignore scrolling, so the offset is subtracted to get the place on the
    // display.
    f.click(520, (button_top + button_bottom) / 2 - scroll);
    EXPECT_EQ(f.submits, 1);
    for (int notch = 0; notch < 10; ++notch) {
        f.h.wheel(0, 1);
        f.frames(2);
    }
    EXPECT_EQ(area->Scroll.y, 0);

    // Tab runs to the remember row and the button, each scrolled into view; Enter on the button
    // signs in; Shift+Tab back to the server field scrolls up again.
    f.h.move_pointer(5, 5);
    // There are five stops, so five Tabs from the button just clicked go once round and end on it
    // again.
    for (int i = 0; i < 5; ++i)
        f.key(SDLK_TAB);
    EXPECT_LE(button_bottom - area->Scroll.y, 480) << "the focused button is in view";
    EXPECT_GE(button_top - area->Scroll.y, 0);
    f.key(SDLK_RETURN);
    EXPECT_EQ(f.submits, 2);
    // Four steps back from the button: row, password, username, server.
    for (int i = 0; i < 4; ++i)
        f.key(SDLK_TAB, KMOD_LSHIFT);
    EXPECT_EQ(f.active(), field_id("login-server-url"));
    // The field's centre is 266 below the top (341.6 − 75.6), so 244 lies 22 above it; scrolled no
    // further than that, the field is not cut off.
    EXPECT_LE(area->Scroll.y, l.top + 244) << "the server field is in view";
}

} // namespace

TEST(LoginForm, TextTypedRightAfterTabGoesWholeToTheFieldItReaches)
{
    // The field takes the focus a frame after the Tab and reads no text in that frame: typing that
    // arrives with the Tab, or in the next frame, must wait for it.
    for (int frames_between : { 0, 1, 2 }) {
        FormHarness f;
        f.frames(2);
        f.h.text("s");
        f.frames(2);
        f.h.tap_key(SDLK_TAB);
        f.frames(frames_between);
        for (char c : std::string("ana")) {
            // For lower-case letters SDL's key codes equal the characters, so each letter arrives
            // as a real keystroke: key down, text, key up.
            f.h.key_down(SDL_Keycode(c));
            f.h.text(std::string(1, c));
            f.h.key_up(SDL_Keycode(c));
        }
        // Leaves ample time for letters that were held back to reach the field.
        f.frames(8);
        EXPECT_EQ(f.active(), field_id("login-username")) << frames_between;
        // No letter may land in the field being left, and the username must have them complete and
        // in order.
        EXPECT_EQ(f.server, "s") << frames_between;
        EXPECT_EQ(f.user, "ana") << frames_between;
    }
}
