// What the knobs, the transport buttons and the sidebar rows tell assistive tools, and how an
// assistive tool's activation or value reaches them.
#include "platform/native_fonts.h"
#include "support/accessibility_peer.h"
#include "tk/headless.h"
#include "tk/memory.h"
#include "widgets/circular_knob.h"
#include "widgets/floating_toolbar.h"
#include "widgets/sidebar_rows.h"

#include <gtest/gtest.h>
#include <imgui.h>

namespace {

namespace a11y = tk::accessibility;
namespace ck = widgets::circular_knob;
namespace ft = widgets::floating_toolbar;

struct Harness {
    tk::Headless h { options() };
    std::shared_ptr<test_support::AccessibilityPeer> peer = std::make_shared<test_support::AccessibilityPeer>();

    static tk::Headless::Options options()
    {
        tk::Headless::Options o;
        o.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
        return o;
    }
    Harness() { h.window().accessibility.set_peer(peer); }

    void frame(const std::function<void(tk::Context&)>& body)
    {
        h.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            body(ctx);
            ImGui::End();
        });
    }
};

TEST(AccessibilityDescriptions, KnobsAreSlidersNamedWithTheirValueInTheirOwnRange)
{
    struct Case {
        const char* id_text;
        bool centred;
        float value;
        bool enabled;
        const char* name;
        double current, minimum, maximum;
    };
    for (const Case c : {
             Case { "vl", false, 0.25f, true, "Volume", 25, 0, 100 },
             Case { "fx", false, 0.6f, true, "Echo Wet Dry Mix", 60, 0, 100 },
             Case { "sp", true, 0.75f, false, "Playback Speed and Pitch", 4, -8, 8 },
             Case { "sp", true, 0.51f, true, "Playback Speed and Pitch", 0, -8, 8 }, // snapped to the middle
         }) {
        SCOPED_TRACE(c.name);
        Harness t;
        t.frame([&](tk::Context& ctx) { ck::show(ctx, c.id_text, c.centred, 200, 200, c.value, 0, c.enabled, 150); });
        const a11y::Node* node = t.peer->find(ck::knob_id(c.id_text));
        ASSERT_TRUE(node);
        EXPECT_EQ(node->role, a11y::Role::Slider);
        EXPECT_EQ(node->label, c.name);
        EXPECT_EQ(node->enabled, c.enabled);
        ASSERT_TRUE(node->value);
        EXPECT_NEAR(node->value->current, c.current, 1e-4);
        EXPECT_EQ(node->value->minimum, c.minimum);
        EXPECT_EQ(node->value->maximum, c.maximum);
    }
}

TEST(AccessibilityDescriptions, AValueSetOnAKnobEndsAsADragWould)
{
    struct Case {
        const char* id_text;
        bool centred;
        float value;
        double asked;
        bool enabled;
        std::optional<float> new_value;
        bool finished;
    };
    for (const Case c : {
             Case { "vl", false, 0.3f, 80, true, 0.8f, true },
             Case { "vl", false, 0.8f, 80, true, 0.8f, false }, // no change
             Case { "sp", true, 0.5f, -4, true, 0.25f, true },
             Case { "sp", true, 0.5f, 0.1, true, 0.5f, false }, // snaps to the middle
             Case { "vl", false, 0.3f, 80, false, std::nullopt, false },
         }) {
        SCOPED_TRACE(testing::Message() << c.id_text << " " << c.asked << " enabled " << c.enabled);
        Harness t;
        ck::KnobOutput out;
        const auto frame = [&] {
            t.frame([&](tk::Context& ctx) {
                out = ck::show(ctx, c.id_text, c.centred, 200, 200, c.value, 0, c.enabled, 150);
            });
        };
        frame();
        t.peer->pending = { a11y::SetValue { ck::knob_id(c.id_text), c.asked } };
        frame();
        ASSERT_EQ(out.new_value.has_value(), c.new_value.has_value());
        if (c.new_value) {
            EXPECT_NEAR(*out.new_value, *c.new_value, 1e-6);
        }
        EXPECT_EQ(out.finished_change, c.finished);
    }
}

TEST(AccessibilityDescriptions, TransportButtonsAreNamedAndEnabledAsAllowedAndActivate)
{
    Harness t;
    const tk::Rect rect { ImVec2(20, 600), ImVec2(520, 656) };
    ft::TransportInput input;
    input.playing = true;
    input.has_track = true;
    input.can_next = false;
    input.artwork_slot_width = 42;
    std::uint8_t action = ft::ACTION_NONE;
    const auto frame = [&] { t.frame([&](tk::Context& ctx) { action = ft::show(ctx, rect, input); }); };
    frame();
    const ImGuiID play = tk::id_pair("floating-toolbar", "play-pause");
    const ImGuiID next = tk::id_pair("floating-toolbar", "next");
    ASSERT_TRUE(t.peer->find(play));
    EXPECT_EQ(t.peer->find(play)->label, "Pause");
    EXPECT_EQ(t.peer->find(play)->role, a11y::Role::Button);
    ASSERT_TRUE(t.peer->find(next));
    EXPECT_EQ(t.peer->find(next)->label, "Next Track");
    EXPECT_FALSE(t.peer->find(next)->enabled);

    t.peer->pending = { a11y::Activate { next } };
    frame();
    EXPECT_EQ(action, ft::ACTION_NONE) << "a disabled skip button does nothing";
    t.peer->pending = { a11y::Activate { play } };
    frame();
    EXPECT_EQ(action, ft::ACTION_PLAY_PAUSE);

    // Paused, with the previous entry reachable while Alt is held.
    input.playing = false;
    input.can_previous = true;
    input.window_focused = true;
    t.h.key_down(SDLK_LALT, KMOD_LALT);
    frame();
    EXPECT_EQ(t.peer->find(play)->label, "Play");
    const a11y::Node* previous = t.peer->find(tk::id_pair("floating-toolbar", "previous"));
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->label, "Previous Track");
    EXPECT_TRUE(previous->enabled);
    t.peer->pending = { a11y::Activate { previous->id } };
    frame();
    EXPECT_EQ(action, ft::ACTION_PREVIOUS);
}

TEST(AccessibilityDescriptions, SidebarRowsAreSelectableButtonsEvenWhenScrolledAway)
{
    Harness t;
    const ImGuiID shown = tk::id("row-shown"), away = tk::id("row-away");
    tk::Response first, second;
    const auto frame = [&] {
        t.frame([&](tk::Context& ctx) {
            first = widgets::sidebar::SidebarRow { "Favorites", 1, true, false, false }.show(ctx, shown);
            ImGui::SetCursorScreenPos(ImVec2(0, 5000)); // below the window's clip rectangle
            second = widgets::sidebar::SidebarRow { "Road Trip", 0, false, false, false }.show(ctx, away);
        });
    };
    frame();
    for (const auto& [id, label, selected] :
        { std::tuple { shown, "Favorites", true }, std::tuple { away, "Road Trip", false } }) {
        const a11y::Node* node = t.peer->find(id);
        ASSERT_TRUE(node) << label;
        EXPECT_EQ(node->role, a11y::Role::Button);
        EXPECT_EQ(node->label, label);
        EXPECT_TRUE(node->enabled && node->selectable);
        EXPECT_EQ(node->selected, selected);
    }
    t.peer->pending = { a11y::Activate { away } };
    frame();
    EXPECT_TRUE(second.clicked);
    EXPECT_FALSE(first.clicked);
}

} // namespace
