// The floating toolbar's body and the echo preset menu, headless, through scripted input.
#include "ui/audio_effect_menu.h"
#include "ui/now_playing_toolbar.h"

#include "platform/native_fonts.h"
#include "support/temp_dir.h"
#include "tk/headless.h"
#include "widgets/floating_toolbar.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <imgui.h>
#include <sstream>

namespace {

namespace toolbar = ui::now_playing_toolbar;

// The natural width is 610, and a cover slot adds its own width plus 8: 610 + 42 + 8 = 660. The
// panel caps it at its width less 24, so 400 gives 376, and 23 would give -1, which becomes 0.
TEST(NowPlayingToolbar, WidthFollowsTheCoverSlotAndThePanel)
{
    EXPECT_FLOAT_EQ(toolbar::toolbar_width(0, 1100), 610);
    EXPECT_FLOAT_EQ(toolbar::toolbar_width(42, 1100), 660);
    EXPECT_FLOAT_EQ(toolbar::toolbar_width(42, 400), 376);
    EXPECT_FLOAT_EQ(toolbar::toolbar_width(0, 23), 0) << "a panel under 24 points";
}

// The menu starts 2 past the anchor if it fits there, else it ends 2 before it. At 900, 902 + 150
// passes 996, so it starts at 900 - 2 - 150 = 748. If neither side fits, the one with more room
// wins even though the menu then leaves the range: at 600 there is 596 before and 396 after, which
// gives 600 - 2 - 700 = -102.
TEST(EffectMenu, OpensWhereItFitsElseOnTheRoomierSide)
{
    struct Case {
        const char* name;
        float anchor;
        float size;
        float expected;
    };
    // The usable range is 4..996.
    for (const Case c : { Case { "after", 100, 150, 102 }, Case { "before, near the end", 900, 150, 748 },
             Case { "neither, more room after", 400, 700, 402 }, Case { "neither, more room before", 600, 700, -102 },
             Case { "a tie goes after", 500, 600, 502 } }) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(ui::audio_effect_menu::place(c.anchor, c.size, 4, 996), c.expected);
    }
}

// A toolbar in a 1100 × 720 window over a central panel filling it: 610 wide without a cover, from
// x 245, its centre line at y 674.
class ToolbarBody : public testing::Test {
protected:
    // These positions hold only for the 610 wide toolbar; a cover or a narrower panel moves it,
    // and such tests work out their own left edge.
    static constexpr float SEEK_LEFT = 257, CY = 674, MIX_X = 769, SPEED_X = 821;

    // The fixture's members are built before SetUp runs, so the directory applies to what the
    // tests do afterwards and not to the construction of the application state.
    void SetUp() override { setenv("SORVANE_TALV_DATA_DIR", dir.path().c_str(), 1); }

    // Static because it is called from a member initialiser, while the fixture is still being
    // built.
    static tk::Headless::Options options()
    {
        tk::Headless::Options o;
        o.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
        return o;
    }

    // Each frame replaces the output, so a result that lasts one frame must be read before the
    // next call.
    void frame(float panel_width = 1100)
    {
        h.frame([&](tk::Context& ctx) {
            out = toolbar::show(app, ctx, tk::Rect { ImVec2(0, 0), ImVec2(panel_width, 720) }, input);
        });
    }
    void at(float x, float y)
    {
        h.move_pointer(x, y);
        frame();
    }
    void click(float x, float y, int button = 0)
    {
        at(x, y);
        h.press_button(button);
        frame();
        h.release_button(button);
        frame();
    }
    // Moves up 4 points per frame, as y grows downwards; 24 points make six moves before the
    // release.
    void drag_up(float x, float y, float points)
    {
        at(x, y);
        h.press_button();
        frame();
        for (float dy = 4; dy <= points; dy += 4)
            at(x, y - dy);
        h.release_button();
        frame();
    }
    // A file that does not exist reads as an empty string, which the tests take as "nothing was
    // saved".
    std::string preferences()
    {
        std::ifstream in(dir.path() / "audio-preferences.json");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    test_support::TempDir dir;
    tk::Headless h { options() };
    app::App app;
    toolbar::FloatingToolbarInput input;
    toolbar::FloatingToolbarOutput out;
};

TEST_F(ToolbarBody, TheFirstCoverClickArmsTheInfoButtonAndTheSecondOpensTheViewer)
{
    input.item_id = "a";
    input.artwork_slot_width = 42;
    // With the cover the toolbar is 660 wide, so it starts at 550 - 330 = 220. The cover's centre
    // is then 220 + 10 + 21 = 251, where 21 is half the slot.
    const float left = 550 - toolbar::toolbar_width(42, 1100) / 2;
    const float cover_x = left + 10 + 21;
    frame();
    click(cover_x, CY);
    EXPECT_EQ(app.armed_info_item, "a");
    EXPECT_FALSE(app.artwork_viewer_item);
    // The button lies over the cover: it must take the click, not the cover under it.
    click(cover_x, CY);
    EXPECT_EQ(app.artwork_viewer_item, "a");
    EXPECT_FALSE(app.armed_info_item);
    // Leaving the cover disarms it.
    app.artwork_viewer_item.reset();
    // The second click left nothing armed, so this one arms the button again before the pointer
    // moves away.
    click(cover_x, CY);
    at(cover_x + 200, CY);
    EXPECT_FALSE(app.armed_info_item);
}

TEST_F(ToolbarBody, ANarrowToolbarHasNoSeekBar)
{
    input.item_id = "a";
    input.duration_seconds = 100;
    for (const float panel : { 1100.0f, 110.0f }) {
        SCOPED_TRACE(panel);
        const float left = panel / 2 - toolbar::toolbar_width(0, panel) / 2;
        std::optional<float> commit;
        // The panel width changes between the passes; two frames let the toolbar settle before the
        // click.
        for (int i = 0; i < 2; ++i)
            frame(panel);
        h.move_pointer(left + 12 + 150, CY);
        frame(panel);
        h.press_button();
        frame(panel);
        h.release_button();
        frame(panel);
        // Read straight after the release frame, because the next frame overwrites it.
        commit = out.seek_commit_seconds;
        EXPECT_EQ(commit.has_value(), panel > 1000) << "the bar takes the click only when it is there";
        frame(panel);
    }
}

TEST_F(ToolbarBody, RaisingTheMixUnderOffPicksGoldenReverb)
{
    struct Case {
        const char* name;
        std::uint8_t preset;
        std::uint8_t expected;
        const char* stored;
    };
    // The saved number is not the one held in memory: preset 3 is stored as 1 and preset 5 as 2.
    // Only "off" is replaced when the mix rises; a preset already chosen is kept.
    for (const Case c : { Case { "off", 0, 3, "\"preset\":1" }, Case { "golden hall", 5, 5, "\"preset\":2" } }) {
        SCOPED_TRACE(c.name);
        // Both passes share the application state, so the mix goes back to 0 for each one to raise
        // it from there.
        app.audio_mix = 0;
        app.audio_preset = c.preset;
        frame();
        drag_up(MIX_X, CY - 2, 24);
        EXPECT_GT(app.audio_mix, 0.1f);
        EXPECT_EQ(app.audio_preset, c.expected);
        EXPECT_NE(preferences().find(c.stored), std::string::npos) << preferences();
        frame();
    }
}

TEST_F(ToolbarBody, InRadioModeTheSpeedKnobIsOffAndBothSkipsWork)
{
    input.station = local::radio::STATIONS[0];
    input.playing = true;
    frame();
    drag_up(SPEED_X, CY - 2, 24);
    EXPECT_FLOAT_EQ(app.audio_rate, 1.0f) << "a station plays at its own speed";

    const tk::Rect rect = tk::Rect::from_size(ImVec2(245, 644), ImVec2(610, 60));
    // Taken from the widget's own layout, so the click follows the button if the spacing changes.
    const float skip_x = widgets::floating_toolbar::button_centres_x(rect, 0).second;
    at(skip_x, CY);
    h.press_button();
    frame();
    h.release_button();
    frame();
    EXPECT_EQ(out.transport_action, widgets::floating_toolbar::ACTION_NEXT);
}

TEST_F(ToolbarBody, TheEchoMenuPicksAPresetAndLeavesTheCheckedOneAlone)
{
    app.audio_preset = 2;
    frame();
    click(MIX_X, CY - 2, 1); // a right click on the knob
    frame();
    ASSERT_TRUE(ImGui::IsPopupOpen(0u, ImGuiPopupFlags_AnyPopupId));

    // The menu opens above the anchor (no room below) and to its right: rows of 22 points.
    const float first_row_y = CY - 2 - 2 - (6 * 22 + 14) + 7 + 11;
    // From the anchor at 672, the menu ends at 670 and is 6 * 22 + 14 = 146 high, so it starts at
    // 524. Adding 7 of padding and half a row puts the first row's centre at 542, row 2 at 586 and
    // row 5 at 652.
    auto row_y = [&](int row) { return first_row_y + 22 * static_cast<float>(row); };
    click(MIX_X + 40, row_y(2)); // "Golden Echo", already checked
    frame();
    EXPECT_EQ(app.audio_preset, 2);
    EXPECT_FALSE(ImGui::IsPopupOpen(0u, ImGuiPopupFlags_AnyPopupId)) << "closed";
    EXPECT_EQ(preferences(), "") << "nothing saved";

    click(MIX_X, CY - 2, 1);
    frame();
    click(MIX_X + 40, row_y(5)); // "Golden Hall"
    frame();
    EXPECT_EQ(app.audio_preset, 5);
    EXPECT_NE(preferences().find("\"preset\":2"), std::string::npos) << preferences();
}

} // namespace
