/*
 * Draws small scenes in headless frames and checks what assistive technology would see and be able
 * to do. A test peer stands at the other end: it stores each tree it is given in trees, and
 * requests placed in its pending list are answered by the next frame. The tests cover when a tree
 * is made, its shape and ids, how requests reach widgets, and which events come from comparing two
 * trees. That comparison is tested on hand-made trees, without any frame.
 */
#include "support/accessibility_peer.h"
#include "tk/accessibility.h"
#include "tk/headless.h"
#include "tk/interact.h"
#include "tk/memory.h"

#include <gtest/gtest.h>
#include <imgui.h>

namespace {

namespace a11y = tk::accessibility;

using TestPeer = test_support::AccessibilityPeer;

// Runs the body inside one undecorated window at a fixed place, so ITEM and its shifted copies
// have known screen positions within it.
void page(const std::function<void()>& body)
{
    // Position and size apply to the next Begin, so they must be set before it.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 400));
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
}

// Every widget in scene uses this same rectangle; only their ids tell them apart.
const tk::Rect ITEM { ImVec2(100, 100), ImVec2(200, 120) };

// A sidebar of two rows and a toolbar with a slider, as the window draws them.
void scene(tk::Context& ctx, bool second_selected, double volume)
{
    page([&] {
        {
            // The group lasts as long as this object. The inner braces end it before the toolbar's
            // group begins; without them the toolbar would open inside the sidebar instead of
            // beside it.
            const a11y::Group sidebar(ctx, "sidebar", "Sidebar", tk::Rect { ImVec2(0, 0), ImVec2(100, 400) });
            a11y::describe_button(ctx, tk::id("row-a"), "All Songs", ITEM, true, !second_selected);
            a11y::describe_button(ctx, tk::id("row-b"), "Favorites", ITEM, true, second_selected);
        }
        const a11y::Group toolbar(ctx, "toolbar", "Now Playing", tk::Rect { ImVec2(100, 350), ImVec2(600, 400) });
        a11y::describe_slider(ctx, tk::id("volume"), "Volume", ITEM, true, { volume, 0, 100, 5 }, false);
    });
}

TEST(Accessibility, NothingIsDescribedWithoutAPeerOrWhileNobodyListens)
{
    tk::Headless h;
    h.frame([&](tk::Context& ctx) {
        // With no peer set, the describe calls in scene must be harmless and leave no nodes
        // behind.
        EXPECT_FALSE(ctx.accessibility().describing());
        scene(ctx, false, 50);
    });
    EXPECT_TRUE(h.window().accessibility.last_tree().nodes.empty());

    auto peer = std::make_shared<TestPeer>();
    // A peer that is present but not listening must cost nothing either: the frame below publishes
    // no tree.
    peer->on = false;
    h.window().accessibility.set_peer(peer);
    h.frame([&](tk::Context& ctx) { scene(ctx, false, 50); });
    EXPECT_TRUE(peer->trees.empty());

    peer->on = true;
    h.frame([&](tk::Context& ctx) { scene(ctx, false, 50); });
    // Exactly one tree: listening takes effect in the very next frame, and the silent frame before
    // it added nothing later.
    ASSERT_EQ(peer->trees.size(), 1u);
}

TEST(Accessibility, TheTreeHasTheWindowItsGroupsAndTheirNodesWithStableIds)
{
    tk::Headless h;
    auto peer = std::make_shared<TestPeer>();
    h.window().accessibility.set_peer(peer);
    // Two identical frames, so the first tree can be compared with the last at the end of the
    // test.
    for (int i = 0; i < 2; ++i)
        h.frame([&](tk::Context& ctx) { scene(ctx, false, 50); });
    ASSERT_EQ(peer->trees.size(), 2u);
    const a11y::Tree& tree = peer->trees.back();
    // The window, two groups, two rows and one slider make six. This is an ASSERT because the
    // lines below index into nodes.
    ASSERT_EQ(tree.nodes.size(), 6u);
    EXPECT_EQ(tree.nodes[0].id, a11y::window_id());
    EXPECT_EQ(tree.nodes[0].role, a11y::Role::Window);
    EXPECT_EQ(tree.children(a11y::window_id()), (std::vector<ImGuiID> { tk::id("sidebar"), tk::id("toolbar") }));
    EXPECT_EQ(tree.children(tk::id("sidebar")), (std::vector<ImGuiID> { tk::id("row-a"), tk::id("row-b") }));
    // Positions count from 0 within the parent, in the order the widgets were described.
    EXPECT_EQ(tree.index_in_parent(tk::id("row-b")), 1);
    const a11y::Node* volume = tree.find(tk::id("volume"));
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->parent, tk::id("toolbar"));
    ASSERT_TRUE(volume->value);
    EXPECT_EQ(volume->value->current, 50);
    const a11y::Node* row = tree.find(tk::id("row-a"));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->selectable && row->selected);
    EXPECT_EQ(row->label, "All Songs");
    // The same widgets, the same nodes, frame after frame.
    EXPECT_EQ(peer->trees[0].nodes, tree.nodes);
}

// Three requests are made at once: for an item that takes clicks, for one that only senses
// hovering, and for an id that no frame draws. Only the first may have an effect, and only for one
// frame.
TEST(Accessibility, AnActivationIsAClickOfThatItemInTheNextFrameOnly)
{
    tk::Headless h;
    auto peer = std::make_shared<TestPeer>();
    h.window().accessibility.set_peer(peer);
    tk::Response r, other, hover_only;
    const auto run = [&] {
        h.frame([&](tk::Context& ctx) {
            page([&] {
                r = tk::interact(ctx, ITEM, tk::id("item"), tk::Sense::click_only());
                // The copies sit 50 and 100 pixels lower. ITEM is 20 high, so none of the three
                // overlap.
                other = tk::interact(ctx, ITEM.translate(ImVec2(0, 50)), tk::id("other"), tk::Sense::click_only());
                hover_only = tk::interact(ctx, ITEM.translate(ImVec2(0, 100)), tk::id("inert"), tk::Sense::hover());
            });
        });
    };
    // This frame shows the items once before any request is made, as a reader could only activate
    // something it has already been told about.
    run();
    peer->pending
        = { a11y::Activate { tk::id("item") }, a11y::Activate { tk::id("inert") }, a11y::Activate { tk::id("gone") } };
    run();
    EXPECT_TRUE(r.clicked);
    EXPECT_FALSE(r.pointer_clicked) << "no pointer was involved";
    EXPECT_FALSE(other.clicked);
    EXPECT_FALSE(hover_only.clicked) << "an item that takes no clicks (a disabled one) ignores it";
    // The same widgets are drawn again with no new request, so a click seen here would be the old
    // one repeated.
    run();
    EXPECT_FALSE(r.clicked) << "taken once";
}

TEST(Accessibility, TheLatestValueAskedForAWidgetIsTakenOnce)
{
    tk::Headless h;
    auto peer = std::make_shared<TestPeer>();
    h.window().accessibility.set_peer(peer);
    // Both requests name the same widget in one batch. The later one wins, so 30 is returned and
    // 20 is never seen.
    peer->pending = { a11y::SetValue { tk::id("knob"), 20 }, a11y::SetValue { tk::id("knob"), 30 } };
    std::optional<double> first, second;
    h.frame([&](tk::Context& ctx) {
        first = ctx.accessibility().take_value(tk::id("knob"));
        second = ctx.accessibility().take_value(tk::id("knob"));
    });
    EXPECT_EQ(first, 30);
    EXPECT_EQ(second, std::nullopt);
}

TEST(Accessibility, ChangesBetweenTreesAreTheEventsReadersAreTold)
{
    using Kind = a11y::Event::Kind;
    // Builds a tree under a window with id 1. Nodes without a parent are hung from that window,
    // which is why the expected events below carry 1 after the node's own id.
    const auto tree_of = [](std::vector<a11y::Node> nodes) {
        a11y::Tree t;
        a11y::Node window;
        window.id = 1;
        window.role = a11y::Role::Window;
        t.nodes.push_back(window);
        for (auto& n : nodes) {
            if (n.parent == 0)
                n.parent = 1;
            t.nodes.push_back(n);
        }
        return t;
    };
    const auto node = [](ImGuiID id, std::string label) {
        a11y::Node n;
        n.id = id;
        n.role = a11y::Role::Button;
        n.label = std::move(label);
        return n;
    };
    a11y::Node a = node(10, "All Songs"), b = node(11, "Favorites");
    a11y::Node slider = node(12, "Volume");
    slider.role = a11y::Role::Slider;
    slider.value = a11y::Range { 40, 0, 100, 5 };
    const a11y::Tree before = tree_of({ a, b, slider });

    struct Case {
        const char* what;
        std::function<void(a11y::Node&, a11y::Node&, a11y::Node&)> edit;
        std::vector<a11y::Event> expected;
    };
    // Expected events are compared as an ordered list, so a case with two changes also fixes their
    // order: the name comes before the enabled state.
    const std::vector<Case> cases {
        { "nothing", [](auto&, auto&, auto&) {}, {} },
        { "focus moves to the slider", [](auto&, auto&, a11y::Node& s) { s.focused = true; },
            { { Kind::Focused, 12, 1, true, 0 } } },
        { "selection moves",
            [](a11y::Node& x, a11y::Node& y, auto&) {
                x.selected = true;
                y.selected = false;
            },
            { { Kind::Selected, 10, 1, true, 0 } } },
        { "the value moves", [](auto&, auto&, a11y::Node& s) { s.value->current = 45; },
            { { Kind::ValueChanged, 12, 1, true, 0 } } },
        { "a label changes, a button is disabled",
            [](auto&, a11y::Node& y, auto&) {
                y.label = "Liked";
                y.enabled = false;
            },
            { { Kind::NameChanged, 11, 1, true, 0 }, { Kind::Enabled, 11, 1, false, 0 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case edits fresh copies, so no change leaks into the next one and before stays the
        // common starting point.
        a11y::Node x = a, y = b, s = slider;
        c.edit(x, y, s);
        EXPECT_EQ(a11y::changes(before, tree_of({ x, y, s })), c.expected);
    }

    // A row goes and another comes: the removal at its old index, the addition at its new one.
    a11y::Node c = node(13, "Recently Added");
    // The children go from 10, 11, 12 to 11, 13, 12. Node 11 slides from index 1 to 0 because its
    // neighbour left, and that shift alone causes no event.
    EXPECT_EQ(a11y::changes(before, tree_of({ b, c, slider })),
        (std::vector<a11y::Event> { { Kind::ChildRemoved, 10, 1, false, 0 }, { Kind::ChildAdded, 13, 1, true, 1 } }));
}

TEST(Accessibility, RequestsForWidgetsTheFrameDidNotShowAreDropped)
{
    tk::Headless h;
    auto peer = std::make_shared<TestPeer>();
    h.window().accessibility.set_peer(peer);
    peer->pending = { a11y::Activate { tk::id("item") } };
    // The request is pending while this frame draws no widget at all, so it must be discarded here
    // rather than kept until the item appears in the next frame.
    h.frame([&](tk::Context&) {});
    tk::Response r;
    h.frame(
        [&](tk::Context& ctx) { page([&] { r = tk::interact(ctx, ITEM, tk::id("item"), tk::Sense::click_only()); }); });
    EXPECT_FALSE(r.clicked) << "an activation answers the tree it was asked on";
}

} // namespace
