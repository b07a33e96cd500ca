/*
 * Feeds hand-made ImGui draw data through tk::FrameDamage and checks the box of pixels it reports
 * as changed. The tests go through the fixture's frame(), which paints two reused draw lists,
 * wraps them in an ImDrawData and compares them with what the previous call showed, so the order
 * of calls is part of each test. No result means the two frames cannot be compared; a result that
 * is not positive means they show the same. Shapes are given in points, while the answers are in
 * pixels, twice as large.
 */
#include "tk/damage.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <imgui.h>
#include <memory>
#include <vector>

namespace {

constexpr std::array<float, 4> CLEAR { 0.07f, 0.07f, 0.08f, 1 };

// Frames of two draw lists (a window and a popup over it) at 400 × 300 points, scale 2.
class FrameDamage : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Keeps ImGui from reading or writing a settings file.
        io.IniFilename = nullptr;
        io.Fonts->AddFontDefault();
        // No renderer backend runs here, so the atlas is built by hand: NewFrame needs it ready.
        io.Fonts->Build();
        // A frame begun: the draw lists' shared tables (rounded corners, the white texel) are set.
        io.DisplaySize = ImVec2(400, 300);
        io.DeltaTime = 1.0f / 60;
        ImGui::NewFrame();
        for (auto& list : m_lists)
            list = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
    }
    void TearDown() override
    {
        // The lists point into the context's shared draw data, so they must go before the context
        // does.
        for (auto& list : m_lists)
            list.reset();
        ImGui::EndFrame();
        ImGui::DestroyContext(m_context);
    }

    using Paint = std::function<void(ImDrawList& window, ImDrawList& popup)>;

    // Paints one frame and returns what changed since the call before. m_damage carries the last
    // frame over, so a call made just to set a baseline may drop its result. Both lists are
    // painted whatever `lists` says; with 1 the popup is merely not handed over.
    std::optional<tk::Rect> frame(
        const Paint& paint, ImVec2 size = ImVec2(400, 300), int lists = 2, std::array<float, 4> clear = CLEAR)
    {
        for (auto& list : m_lists) {
            list->_ResetForNewFrame();
            // The reset empties the clip and texture stacks as well, so both are pushed again
            // before anything is painted.
            list->PushClipRect(ImVec2(0, 0), size);
            list->PushTextureID(ImGui::GetIO().Fonts->TexID);
        }
        paint(*m_lists[0], *m_lists[1]);
        ImDrawList* pointers[] = { m_lists[0].get(), m_lists[1].get() };
        ImDrawData data;
        data.Valid = true;
        data.CmdLists = pointers;
        data.CmdListsCount = lists;
        data.DisplayPos = ImVec2(0, 0);
        data.DisplaySize = size;
        data.FramebufferScale = ImVec2(2, 2);
        return m_damage.compare(data, clear, m_versions);
    }

    // A window's content: a panel, a row of text and a cover at `cover_x` (points), with a popup.
    static Paint content(float cover_x, ImU32 label = IM_COL32(245, 245, 247, 255), bool extra = false)
    {
        // Captured by copy, because the function runs after content() has returned.
        return [=](ImDrawList& window, ImDrawList& popup) {
            window.AddRectFilled(ImVec2(0, 0), ImVec2(400, 300), IM_COL32(18, 18, 20, 255));
            ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
            window.AddText(font, 13, ImVec2(10, 10), label, "All Songs");
            window.AddRectFilled(ImVec2(cover_x, 200), ImVec2(cover_x + 42, 242), IM_COL32(200, 90, 40, 255), 6);
            // Sits in the middle of the list, so the text after it moves to later vertices and
            // indices without looking any different.
            if (extra)
                window.AddCircleFilled(ImVec2(300, 220), 8, IM_COL32(255, 255, 255, 200));
            window.AddText(font, 13, ImVec2(10, 270), IM_COL32(200, 200, 200, 255), "0:03");
            popup.AddRectFilled(ImVec2(250, 20), ImVec2(390, 80), IM_COL32(42, 41, 42, 255), 8);
        };
    }

    // Shared edges count as covered, so an exact fit passes. It sets no upper limit: a box that is
    // too large has to be caught by separate checks.
    static bool covers(const tk::Rect& outer, const tk::Rect& inner)
    {
        return outer.min.x <= inner.min.x && outer.min.y <= inner.min.y && outer.max.x >= inner.max.x
            && outer.max.y >= inner.max.y;
    }

    ImGuiContext* m_context = nullptr;
    std::unique_ptr<ImDrawList> m_lists[2];
    tk::FrameDamage m_damage;
    // Null until a test points it at a map of its own, which must outlive the frame() calls that
    // follow.
    const tk::TextureVersions* m_versions = nullptr;
};

TEST_F(FrameDamage, BoundsWhatChangedOldAndNew)
{
    EXPECT_FALSE(frame(content(20))) << "the first frame has nothing to compare with";
    const auto same = frame(content(20));
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->is_positive()) << "nothing changed";

    // The cover moved from 20 to 60 points (pixels ×2): both places, not the text or the popup.
    const auto moved = frame(content(60));
    ASSERT_TRUE(moved);
    EXPECT_TRUE(covers(*moved, tk::Rect { ImVec2(40, 400), ImVec2(84, 484) })) << "where it was";
    EXPECT_TRUE(covers(*moved, tk::Rect { ImVec2(120, 400), ImVec2(204, 484) })) << "where it is";
    EXPECT_LE(moved->min.x, 40);
    // The cover now ends at (60 + 42) × 2 = 204 and its rows run from 400 to 484, so the limits
    // leave at most ten pixels of slack. A box that took in the popup, whose rows end at 160,
    // would fail them.
    EXPECT_LE(moved->max.x, 210);
    EXPECT_GE(moved->min.y, 390);
    EXPECT_LE(moved->max.y, 490);

    // A shape added between the cover and the label below: the run between them, not the rest.
    const auto added = frame(content(60, IM_COL32(245, 245, 247, 255), true));
    ASSERT_TRUE(added);
    // The circle at (300, 220) with radius 8 spans 292–308 by 212–228 points, doubled here.
    EXPECT_TRUE(covers(*added, tk::Rect { ImVec2(584, 424), ImVec2(616, 456) }));
    EXPECT_GE(added->min.y, 390);

    // A label's colour: its glyphs only.
    const auto recoloured = frame(content(60, IM_COL32(255, 0, 0, 255), true));
    ASSERT_TRUE(recoloured);
    EXPECT_GT(recoloured->width(), 0);
    // The label starts at 10 points and is 13 high, so it ends near (10 + 13) × 2 = 46; the popup
    // reaches down to 160 and would fail this.
    EXPECT_LE(recoloured->max.y, 60);
}

TEST_F(FrameDamage, ComparesOnlyLikeFrames)
{
    frame(content(20));
    struct Case {
        const char* name;
        std::function<std::optional<tk::Rect>()> next;
    };
    const std::vector<Case> cases {
        { "another size", [&] { return frame(content(20), ImVec2(401, 300)); } },
        { "another number of lists", [&] { return frame(content(20), ImVec2(400, 300), 1); } },
        { "another clear colour",
            [&] {
                return frame(content(20), ImVec2(400, 300), 2, { 0, 0, 0, 1 });
            } },
        { "a draw callback",
            [&] {
                // A callback may draw anything, and the draw data does not tell what.
                return frame([](ImDrawList& window, ImDrawList& popup) {
                    content(20)(window, popup);
                    window.AddCallback([](const ImDrawList*, const ImDrawCmd*) {}, nullptr);
                });
            } },
        { "after forget",
            [&] {
                m_damage.forget();
                return frame(content(20));
            } },
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.next()) << c.name;
        // Restores the usual baseline. Its result is dropped, since the frame before it is the
        // unusual one; the next call is the first to compare two like frames.
        frame(content(20));
        const auto again = frame(content(20));
        ASSERT_TRUE(again) << c.name << ": the frame after it compares";
        EXPECT_FALSE(again->is_positive()) << c.name;
    }
}

TEST_F(FrameDamage, AClipOrTextureChangeCounts)
{
    frame(content(20));
    // The same triangles under a narrower clip: they may show other pixels.
    const auto clipped = frame([](ImDrawList& window, ImDrawList& popup) {
        // The vertices stay the same and only the clip rectangle of the window's commands differs,
        // cutting off the panel's last point on the right.
        window.PushClipRect(ImVec2(0, 0), ImVec2(399, 300));
        content(20)(window, popup);
        window.PopClipRect();
    });
    ASSERT_TRUE(clipped);
    EXPECT_TRUE(clipped->is_positive());
    // The same quad with another texture.
    const auto image = [](std::intptr_t texture) {
        return [texture](ImDrawList& window, ImDrawList&) {
            window.AddImage(reinterpret_cast<ImTextureID>(texture), ImVec2(20, 200), ImVec2(62, 242));
        };
    };
    // Sets the baseline for the next call. The ids are plain numbers that no GL call ever sees, so
    // the textures need not exist.
    frame(image(7));
    const auto textured = frame(image(8));
    ASSERT_TRUE(textured);
    EXPECT_TRUE(covers(*textured, tk::Rect { ImVec2(40, 400), ImVec2(124, 484) }));
}

TEST_F(FrameDamage, ATextureMadeUnderAnOldNameCountsWhereItIsDrawn)
{
    // A cover (texture 7) over the content; texture 9 is made but not drawn.
    const Paint cover = [](ImDrawList& window, ImDrawList& popup) {
        content(20)(window, popup);
        window.AddImage(reinterpret_cast<ImTextureID>(7), ImVec2(300, 200), ImVec2(342, 242));
    };
    tk::TextureVersions versions { { reinterpret_cast<ImTextureID>(7), 1 } };
    m_versions = &versions;
    frame(cover);
    const auto same = frame(cover);
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->is_positive());

    // Texture 7 deleted and its name taken by a new one: the same triangles show other pixels.
    versions[reinterpret_cast<ImTextureID>(7)] = 2;
    versions[reinterpret_cast<ImTextureID>(9)] = 3;
    const auto renamed = frame(cover);
    ASSERT_TRUE(renamed);
    EXPECT_TRUE(covers(*renamed, tk::Rect { ImVec2(600, 400), ImVec2(684, 484) }));
    EXPECT_GE(renamed->min.x, 590) << "only where the texture is drawn";
    EXPECT_GE(renamed->min.y, 390);

    // Passes only if the comparison before took over version 2; measured against version 1, the
    // image would count as changed again.
    const auto after = frame(cover);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->is_positive()) << "the frame after compares as before";
}

} // namespace
