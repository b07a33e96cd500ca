#include "widgets/playlist_view.h"

#include "platform/native_fonts.h"
#include "tk/headless.h"
#include "tk/interact.h"
#include "tk/memory.h"
#include "tk/text.h"
#include "widgets/tooltip.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

namespace {

namespace pv = widgets::playlist_view;

struct PageHarness {
    tk::Headless h { options() };
    static tk::Headless::Options options()
    {
        tk::Headless::Options o;
        o.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
        return o;
    }
    float content_height = 66 * 100; // the page's table
    pv::PageArgs args;
    pv::PageScroll scroll;
    float below_heading = 0; // screen y where the table starts

    void frame()
    {
        h.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            args.scroll_id = tk::id("test-page-scroll");
            scroll = pv::show_page(ctx, args, [&] {
                below_heading = ImGui::GetCursorScreenPos().y;
                ImGui::Dummy(ImVec2(100, content_height));
            });
            ImGui::End();
        });
        args.scroll_delta = 0;
        args.scroll_to_top = false;
    }
};

TEST(PlaylistPage, DeltaTopAndNearEnd)
{
    PageHarness page;
    page.args.title = "Mix";
    page.args.subtitle = "2 songs · 0 min";
    page.frame();
    EXPECT_EQ(page.scroll.offset, 0);
    EXPECT_FALSE(page.scroll.near_end) << "a long page at its top";

    // A negative delta moves the content up, in the same frame; delta 0 keeps the offset.
    page.args.scroll_delta = -500;
    page.frame();
    EXPECT_EQ(page.scroll.offset, 500);
    page.frame();
    page.frame();
    EXPECT_EQ(page.scroll.offset, 500);

    // Near the end: within two viewport heights of it.
    page.args.scroll_delta = -100000;
    page.frame();
    EXPECT_TRUE(page.scroll.near_end) << page.scroll.offset;
    const float view = page.scroll.viewport.max.y - page.scroll.viewport.min.y;
    page.args.scroll_delta = 2.5f * view;
    page.frame();
    EXPECT_FALSE(page.scroll.near_end) << page.scroll.offset;

    // Back to the top in the same frame.
    page.args.scroll_to_top = true;
    page.frame();
    EXPECT_EQ(page.scroll.offset, 0);

    PageHarness short_page;
    short_page.content_height = 100;
    short_page.frame();
    EXPECT_TRUE(short_page.scroll.near_end) << "a short page at offset 0";
}

TEST(PlaylistPage, ARowIsCentredFromTheNextFrame)
{
    PageHarness page;
    page.args.title = "Mix";
    page.frame();
    const float view = page.scroll.viewport.max.y - page.scroll.viewport.min.y;
    page.args.scroll_to_row = 20;
    page.frame();
    page.args.scroll_to_row.reset();
    page.frame();
    // Row 20's band starts 36 points under the heading; its centre is at the viewport's centre.
    const float centre = page.below_heading + 36 + 66 * 20 + 33;
    EXPECT_GT(page.scroll.offset, 0);
    EXPECT_NEAR(centre, page.scroll.viewport.min.y + view / 2, 1.0f);

    // Row 0 on a page at the top: nothing to scroll (the target is above 0).
    PageHarness top;
    top.args.scroll_to_row = 0;
    top.frame();
    top.frame();
    EXPECT_EQ(top.scroll.offset, 0);
}

struct ToolbarHarness {
    tk::Headless h { PageHarness::options() };
    std::string query;
    std::string user = "ana";
    pv::ToolbarResult result;
    const tk::Rect toolbar { ImVec2(834, 15), ImVec2(1054, 43) };

    void frame(const std::function<void()>& before = {})
    {
        h.frame([&](tk::Context& ctx) {
            if (before)
                before();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            result = pv::show_search_toolbar(ctx, toolbar, query, user, nullptr);
            ImGui::End();
        });
    }
    void click(ImVec2 at)
    {
        h.move_pointer(at.x, at.y);
        frame();
        h.press_button();
        frame();
        h.release_button();
        frame();
    }
};

TEST(SearchToolbar, ClearingEmptiesReportsAndKeepsTyping)
{
    ToolbarHarness t;
    t.frame();
    t.click(ImVec2(900, 29)); // into the field
    t.h.text("abc");
    t.frame();
    EXPECT_EQ(t.query, "abc");
    EXPECT_TRUE(t.result.query_changed);
    t.frame();
    EXPECT_FALSE(t.result.query_changed) << "nothing typed";

    // The clear button sits 13 points left of the field's right edge.
    t.h.move_pointer(1041, 29);
    t.frame();
    t.h.press_button();
    t.frame();
    t.h.release_button();
    t.frame();
    EXPECT_EQ(t.query, "");
    EXPECT_TRUE(t.result.query_changed);
    for (int i = 0; i < 3; ++i)
        t.frame();
    EXPECT_EQ(t.query, "");
    t.h.text("d");
    t.frame();
    EXPECT_EQ(t.query, "d") << "the field has the keyboard again, without the old text";
}

TEST(SearchToolbar, EscapeKeepsTheTextAndAnAppSideClearStaysCleared)
{
    ToolbarHarness t;
    t.frame();
    t.click(ImVec2(900, 29));
    t.h.text("abc");
    t.frame();
    t.h.tap_key(SDLK_ESCAPE);
    t.frame();
    EXPECT_EQ(t.query, "abc");
    EXPECT_FALSE(t.result.query_changed);
    t.frame();
    EXPECT_EQ(ImGui::GetActiveID(), 0u) << "the field let go";

    // Active again, the text is cleared from outside with the field released first (as the App does).
    t.click(ImVec2(900, 29));
    t.frame([&] {
        ImGui::ClearActiveID();
        GImGui->InputTextState.ClearFreeMemory();
        t.query.clear();
    });
    for (int i = 0; i < 3; ++i) {
        t.frame();
        EXPECT_FALSE(t.result.query_changed);
    }
    EXPECT_EQ(t.query, "");
}

TEST(SearchToolbar, TheAccountMenuLogsOut)
{
    ToolbarHarness t;
    t.frame();
    t.user = "ana.longer-account-name";
    t.click(ImVec2(1054 + 8 + 14, 29)); // the account button opens its menu
    t.frame();
    bool chosen = false;
    // "Log out" is the menu's item under the name and the separator.
    ASSERT_TRUE(ImGui::IsPopupOpen(0u, ImGuiPopupFlags_AnyPopupId));
    {
        // It drops below the button, its right edge at the button's (it would leave the window on
        // the left edge's side), as wide as the name.
        const ImGuiWindow* menu = GImGui->OpenPopupStack[0].Window;
        EXPECT_FLOAT_EQ(menu->Pos.y, 43);
        EXPECT_FLOAT_EQ(menu->Pos.x + menu->Size.x, 1054 + 8 + 28);
        EXPECT_GT(menu->Size.x, 150) << "the name fits";
    }
    for (float y = 44; y < 160 && !chosen; y += 6) {
        t.h.move_pointer(1060, y);
        t.frame();
        t.h.press_button();
        t.frame();
        t.h.release_button();
        t.frame();
        chosen = t.result.log_out;
        if (!chosen && !ImGui::IsPopupOpen(0u, ImGuiPopupFlags_AnyPopupId))
            break;
    }
    EXPECT_TRUE(chosen);

    ToolbarHarness nameless;
    nameless.user.clear();
    nameless.frame();
    nameless.click(ImVec2(1054 + 8 + 14, 29));
    EXPECT_FALSE(nameless.result.log_out) << "no account button without a name";
}

// The field and the account button are one area: the 8 points between them still belong to the
// page below, the two pieces do not.
TEST(SearchToolbar, TheGapBesideTheAccountButtonIsThePages)
{
    ToolbarHarness t;
    const tk::Rect under { ImVec2(1000, 20), ImVec2(1100, 38) }; // across the field, the gap and the button
    bool page_hovered = false;
    const auto frame = [&] {
        t.h.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            page_hovered = tk::interact(ctx, under, tk::id("page-under-toolbar"), tk::Sense::hover()).hovered;
            t.result = pv::show_search_toolbar(ctx, t.toolbar, t.query, t.user, nullptr);
            ImGui::End();
        });
    };
    const struct {
        float x;
        bool page;
    } cases[] = { { 1053, false }, { 1054, true }, { 1058, true }, { 1061, true }, { 1062, false }, { 1080, false },
        { 1089, false }, { 1090, true } };
    for (const auto& c : cases) {
        t.h.move_pointer(c.x, 29);
        frame();
        frame();
        EXPECT_EQ(page_hovered, c.page) << c.x;
    }
}

TEST(PlaylistView, AccountInitialAndStickyTitleWidth)
{
    EXPECT_EQ(pv::account_initial("ana"), "A");
    EXPECT_EQ(pv::account_initial("élodie"), "É");
    EXPECT_EQ(pv::account_initial("ёжик"), "Ё");
    EXPECT_EQ(pv::account_initial("7up"), "7");
    EXPECT_EQ(pv::account_initial(""), "");
    const tk::Rect toolbar { ImVec2(157, 15), ImVec2(377, 43) };
    EXPECT_LT(pv::sticky_title_width(toolbar, 100), 24) << "57 points right of the page: no title";
    EXPECT_EQ(pv::sticky_title_width(toolbar, 99), 24);
}

// A sticky title too long for its room is cut and shows whole (shortened in the middle) in the
// program's tooltip, centred on the label: above it where the window has room, else below.
TEST(PlaylistView, ACutStickyTitleShowsInTheProgramsTooltipCentredOnIt)
{
    tk::Headless h(PageHarness::options());
    const std::string long_title = "An extremely long playlist name that goes on and on, far past the room the sticky "
                                   "title has and far past any tooltip, until its very end";
    struct Case {
        const char* what;
        float toolbar_top;
        std::string title;
        bool tooltip;
        bool above;
    };
    const Case cases[] = {
        { "at the window's top: below the title", 15, long_title, true, false },
        { "with room above: above the title", 300, long_title, true, true },
        { "a title that fits", 300, "Mix", false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tk::Rect toolbar { ImVec2(834, c.toolbar_top), ImVec2(1054, c.toolbar_top + 28) };
        std::optional<widgets::tooltip::AnchoredTooltip> shown;
        tk::Rect label;
        for (int frame = 0; frame < 2; ++frame) {
            h.move_pointer(300, toolbar.center().y);
            h.frame([&](tk::Context& ctx) {
                pv::show_sticky_title(ctx, toolbar, 270, c.title, true);
                const tk::TextStyle style { platform::native_fonts::SEMIBOLD, 16, IM_COL32_WHITE, 0 };
                const float line = ctx.fonts().font(style.family, style.points).size;
                const float width = tk::Text::fit(ctx, style, c.title, pv::sticky_title_width(toolbar, 270)).width;
                label = tk::Rect { ImVec2(280, toolbar.center().y - line / 2),
                    ImVec2(280 + width, toolbar.center().y + line / 2) };
                const auto* record = widgets::tooltip::shown_anchored(ctx, pv::sticky_title_label_id());
                shown = record ? std::optional(*record) : std::nullopt;
            });
        }
        ASSERT_EQ(shown.has_value(), c.tooltip);
        if (!shown)
            continue;
        EXPECT_NE(shown->text, c.title) << "shortened in the middle";
        EXPECT_NE(shown->text.find("\u2026"), std::string::npos);
        EXPECT_LE(shown->rect.width(), 250);
        EXPECT_NEAR(shown->rect.center().x, label.center().x, 1);
        if (c.above)
            EXPECT_NEAR(shown->rect.max.y, label.min.y - 5, 1);
        else
            EXPECT_NEAR(shown->rect.min.y, label.max.y + 5, 1);
        EXPECT_GE(shown->rect.min.y, 0) << "inside the window";
    }
}

} // namespace
