// The artwork viewer on the headless harness: its geometry, how it closes, the frozen ring, and
// which texture it draws.
#include "ui/artwork_viewer.h"

#include "app/app.h"
#include "tk/headless.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

namespace {

namespace viewer = ui::artwork_viewer;

TEST(ArtworkViewerGeometry, TheSquareIs78PercentOfTheShorterSideAndTheCropKeepsTheCentre)
{
    const tk::Rect square = viewer::square(tk::Rect::from_size(ImVec2(0, 0), ImVec2(1200, 600)));
    EXPECT_FLOAT_EQ(square.width(), 468);
    EXPECT_FLOAT_EQ(square.height(), 468);
    EXPECT_FLOAT_EQ(square.center().x, 600);
    EXPECT_FLOAT_EQ(square.center().y, 300);

    struct Case {
        float width, height;
        ImVec2 uv0, uv1;
    };
    const Case cases[] = {
        { 200, 100, { 0.25f, 0 }, { 0.75f, 1 } }, // wide: cropped left and right
        { 100, 200, { 0, 0.25f }, { 1, 0.75f } }, // tall: cropped top and bottom
        { 96, 96, { 0, 0 }, { 1, 1 } },
    };
    for (const Case& c : cases) {
        const auto uv = viewer::centre_square_uv(c.width, c.height);
        EXPECT_FLOAT_EQ(uv.uv0.x, c.uv0.x) << c.width << "x" << c.height;
        EXPECT_FLOAT_EQ(uv.uv0.y, c.uv0.y) << c.width << "x" << c.height;
        EXPECT_FLOAT_EQ(uv.uv1.x, c.uv1.x) << c.width << "x" << c.height;
        EXPECT_FLOAT_EQ(uv.uv1.y, c.uv1.y) << c.width << "x" << c.height;
    }
}

class ArtworkViewer : public testing::Test {
protected:
    void SetUp() override { app.ui_context = headless.context(); }

    tk::Texture texture(const char* name, int width = 8, int height = 8)
    {
        return headless.context().textures().load(
            name, width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4), 90));
    }

    // ImGui hides a tooltip-layer window in the frame it appears (to measure it): the viewer shows
    // from the second frame on.
    void open(const std::string& item, std::optional<tk::Texture> initial)
    {
        app.open_artwork_viewer(headless.context(), item, std::move(initial));
        frame();
    }

    void frame()
    {
        headless.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(300, 300));
            ImGui::Begin("below");
            ImGui::End();
            ui::show_artwork_viewer(app, ctx);
        });
    }

    bool viewer_drawn() const
    {
        const ImDrawData* data = headless.draw_data();
        for (int i = 0; data && i < data->CmdListsCount; ++i)
            if (std::string_view(data->CmdLists[i]->_OwnerName).starts_with("artwork-viewer-modal"))
                return true;
        return false;
    }

    bool drawn(const tk::Texture& t) const
    {
        const auto ids = headless.drawn_textures();
        return t && std::find(ids.begin(), ids.end(), t->id) != ids.end();
    }

    tk::Headless headless;
    app::App app;
};

TEST_F(ArtworkViewer, EscapeAloneClosesItBeforeItIsDrawn)
{
    const auto small = texture("small");
    open("a", small);
    frame();
    EXPECT_TRUE(viewer_drawn());
    EXPECT_TRUE(drawn(small));
    EXPECT_TRUE(app.modal_open);

    headless.tap_key(SDLK_ESCAPE, KMOD_LSHIFT);
    frame();
    EXPECT_TRUE(app.artwork_viewer_item) << "Shift+Escape leaves it open";
    EXPECT_TRUE(viewer_drawn());
    frame(); // a tap's release lands a frame after its press: the next tap of the key a frame later

    headless.tap_key(SDLK_ESCAPE);
    frame();
    EXPECT_FALSE(app.artwork_viewer_item);
    EXPECT_FALSE(app.artwork_viewer_texture);
    EXPECT_FALSE(viewer_drawn()) << "nothing of the viewer in the closing frame";
}

TEST_F(ArtworkViewer, AClickOnTheArtworkClosesIt)
{
    app.open_artwork_viewer(headless.context(), "a", texture("small"));
    frame();
    headless.move_pointer(550, 360); // the middle of the cover, above the window below
    frame();
    headless.press_button();
    frame();
    EXPECT_TRUE(app.artwork_viewer_item);
    frame();
    EXPECT_FALSE(headless.repaint().deadline()) << "an open viewer asks for no frames";
    headless.release_button();
    frame();
    EXPECT_FALSE(app.artwork_viewer_item);
    // The frame of the click drew the viewer: the next one, asked for at once, draws it gone.
    const auto due = headless.repaint().deadline();
    ASSERT_TRUE(due);
    EXPECT_LE(*due, tk::FrameClock::now());
}

TEST_F(ArtworkViewer, ARingAlreadyFrozenIsNotFrozenAgain)
{
    app.ring_suspended = true;
    app.ring_suspended_green = 0.4f;
    app.open_artwork_viewer(headless.context(), "a", std::nullopt);
    frame();
    EXPECT_TRUE(app.ring_suspended);
    EXPECT_FLOAT_EQ(app.ring_suspended_green, 0.4f);
}

TEST_F(ArtworkViewer, TheLargeCoverReplacesTheSmallOneOnlyWhileItsItemIsShown)
{
    const auto small = texture("small");
    open("a", small);
    app.open_artwork_viewer(headless.context(), "a", texture("again")); // the same cover: dropped
    frame();
    EXPECT_TRUE(drawn(small));

    const auto large_for = [&](const std::string& item) {
        return app::api_event::ArtworkViewerLoaded { item, app.next_stamp(),
            app::RgbaImage { 16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 200) } };
    };
    ASSERT_TRUE(app.apply_api_event(large_for("a")));
    frame();
    ASSERT_TRUE(app.artwork_viewer_texture);
    const tk::Texture large = app.artwork_viewer_texture->second;
    EXPECT_EQ(large->name, "artwork-viewer-a");
    EXPECT_TRUE(drawn(large));
    EXPECT_FALSE(drawn(small));

    // Another cover without a texture of its own: the placeholder, and a's late result is dropped.
    open("b", std::nullopt);
    EXPECT_FALSE(app.apply_api_event(large_for("a")));
    frame();
    EXPECT_TRUE(viewer_drawn());
    EXPECT_FALSE(drawn(large));
    EXPECT_FALSE(app.artwork_viewer_texture);
}

} // namespace
