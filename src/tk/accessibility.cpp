/*
 * Collects the widgets drawn in a frame into a tree for an accessibility peer and brings that
 * peer's requests back to the widgets. begin_frame() fetches the requests and starts the tree with
 * the window as root; widgets then add nodes and take their requests, with Group objects setting
 * the parent; end_frame() drops what is left and publishes. Nodes lie in one flat list, root
 * first, linked by parent id. While no peer listens, no nodes are gathered. changes() lists the
 * events between two trees.
 */
#include "tk/accessibility.h"

#include "tk/context.h"
#include "tk/memory.h"

#include <algorithm>
#include <unordered_map>

namespace tk::accessibility {

const Node* Tree::find(ImGuiID id) const
{
    for (const Node& node : nodes)
        if (node.id == id)
            return &node;
    return nullptr;
}

std::vector<ImGuiID> Tree::children(ImGuiID id) const
{
    std::vector<ImGuiID> out;
    for (std::size_t i = 1; i < nodes.size(); ++i)
        if (nodes[i].parent == id)
            out.push_back(nodes[i].id);
    return out;
}

// Counts earlier nodes with the same parent, so a sibling's own children in between do not matter:
// for window, A, A1 inside A, then B, B gives 1. The root and unknown ids give -1.
int Tree::index_in_parent(ImGuiID id) const
{
    const Node* node = find(id);
    if (!node || node == nodes.data())
        return -1;
    int index = 0;
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        if (nodes[i].id == id)
            return index;
        if (nodes[i].parent == node->parent)
            ++index;
    }
    return -1;
}

// Nodes are matched by id. The root is left out of both loops, so a changed window title gives no
// event, and a node that only changes place among its siblings gives none either.
std::vector<Event> changes(const Tree& before, const Tree& after)
{
    std::vector<Event> events;
    std::unordered_map<ImGuiID, const Node*> old;
    old.reserve(before.nodes.size());
    for (const Node& node : before.nodes)
        old.emplace(node.id, &node);
    std::unordered_map<ImGuiID, const Node*> now;
    now.reserve(after.nodes.size());
    for (const Node& node : after.nodes)
        now.emplace(node.id, &node);

    // Removals first, each at its old index, last first, so a reader's indices stay right.
    for (std::size_t i = before.nodes.size(); i-- > 1;) {
        // With A, B and C under one parent and B and C gone, C is reported at 2 and then B at 1. A
        // node with a new parent is removed here and added again below.
        const Node& node = before.nodes[i];
        const auto it = now.find(node.id);
        if (it == now.end() || it->second->parent != node.parent)
            events.push_back(
                { Event::Kind::ChildRemoved, node.id, node.parent, false, before.index_in_parent(node.id) });
    }
    for (std::size_t i = 1; i < after.nodes.size(); ++i) {
        const Node& node = after.nodes[i];
        const auto it = old.find(node.id);
        if (it == old.end() || it->second->parent != node.parent) {
            events.push_back({ Event::Kind::ChildAdded, node.id, node.parent, true, after.index_in_parent(node.id) });
            if (node.focused)
                events.push_back({ Event::Kind::Focused, node.id, node.parent, true, 0 });
            continue;
        }
        const Node& was = *it->second;
        if (node.label != was.label)
            events.push_back({ Event::Kind::NameChanged, node.id, node.parent, true, 0 });
        if (node.enabled != was.enabled)
            events.push_back({ Event::Kind::Enabled, node.id, node.parent, node.enabled, 0 });
        if (node.selected != was.selected)
            events.push_back({ Event::Kind::Selected, node.id, node.parent, node.selected, 0 });
        if (node.checked != was.checked)
            events.push_back({ Event::Kind::Checked, node.id, node.parent, node.checked, 0 });
        // Only the current value counts: other changes in the range, or a value that appears or
        // vanishes, give no event.
        if (node.value && was.value && node.value->current != was.value->current)
            events.push_back({ Event::Kind::ValueChanged, node.id, node.parent, true, 0 });
        if (node.focused && !was.focused)
            events.push_back({ Event::Kind::Focused, node.id, node.parent, true, 0 });
    }
    return events;
}

// The id stays the same across frames, so the window's direct children show the same parent in
// both trees and changes() does not take them as moved.
ImGuiID window_id()
{
    static const ImGuiID id = tk::id("sorvane-accessibility-window");
    return id;
}

void State::begin_frame(std::string_view window_title, const Rect& window_rect, ImVec2 window_origin)
{
    m_groups.clear();
    m_requests.clear();
    if (!m_peer) {
        m_describing = false;
        return;
    }
    // Requests are fetched before the listening check, so widgets can still answer them in a frame
    // that builds no tree.
    m_requests = m_peer->take_requests();
    m_describing = m_peer->listening();
    if (!m_describing)
        return;
    m_tree.nodes.clear();
    m_tree.window_origin = window_origin;
    m_tree.frame = ++m_frames;
    Node window;
    window.id = window_id();
    window.role = Role::Window;
    window.label = std::string(window_title);
    window.rect = window_rect;
    m_tree.nodes.push_back(std::move(window));
    m_groups.push_back(window_id());
}

void State::end_frame()
{
    // Requests for widgets this frame did not show are dropped: they answer a tree that is gone.
    m_requests.clear();
    if (!m_describing)
        return;
    m_describing = false;
    // The copy must come before the move below, which gives the tree's contents away.
    m_last = m_tree;
    if (m_peer)
        m_peer->publish(std::move(m_tree));
    m_tree = Tree {};
}

void State::add(Node node)
{
    if (!m_describing || node.id == 0)
        return;
    // A widget drawn twice in a frame (a pinned copy) is one node.
    for (const Node& existing : m_tree.nodes)
        if (existing.id == node.id)
            return;
    node.parent = m_groups.empty() ? window_id() : m_groups.back();
    m_tree.nodes.push_back(std::move(node));
}

// The id goes on the stack even if add() skipped the node as a repeat: its children then join the
// first copy, and the later pop_group() still has its match.
void State::push_group(Node node)
{
    if (!m_describing)
        return;
    const ImGuiID id = node.id;
    add(std::move(node));
    m_groups.push_back(id);
}

void State::pop_group()
{
    if (m_describing && m_groups.size() > 1)
        m_groups.pop_back();
}

// Takes one request per call, so two presses of one id need two calls in the same frame;
// end_frame() discards the rest.
bool State::take_activation_slow(ImGuiID id)
{
    for (auto it = m_requests.begin(); it != m_requests.end(); ++it)
        if (const auto* a = std::get_if<Activate>(&*it); a && a->id == id) {
            m_requests.erase(it);
            return true;
        }
    return false;
}

std::optional<double> State::take_value_slow(ImGuiID id)
{
    // The latest value asked for wins; every request for the id is taken.
    std::optional<double> value;
    // Requests of 0.2 and then 0.7 for one id return 0.7 and leave neither behind.
    std::erase_if(m_requests, [&](const Request& r) {
        const auto* s = std::get_if<SetValue>(&r);
        if (!s || s->id != id)
            return false;
        value = s->value;
        return true;
    });
    return value;
}

void describe(Context& ctx, Node node)
{
    State& state = ctx.accessibility();
    if (state.describing())
        state.add(std::move(node));
}

// An absent `selected` makes a plain button; false makes one that can be selected but is not.
void describe_button(Context& ctx, ImGuiID id, std::string_view label, const Rect& rect, bool enabled,
    std::optional<bool> selected, bool focused)
{
    State& state = ctx.accessibility();
    if (!state.describing())
        return;
    Node node;
    node.id = id;
    node.role = Role::Button;
    node.label = std::string(label);
    node.enabled = enabled;
    node.focusable = enabled;
    node.focused = focused;
    node.selectable = selected.has_value();
    node.selected = selected.value_or(false);
    node.rect = rect;
    state.add(std::move(node));
}

void describe_slider(
    Context& ctx, ImGuiID id, std::string_view label, const Rect& rect, bool enabled, Range value, bool focused)
{
    State& state = ctx.accessibility();
    if (!state.describing())
        return;
    Node node;
    node.id = id;
    node.role = Role::Slider;
    node.label = std::string(label);
    node.enabled = enabled;
    node.focusable = enabled;
    node.focused = focused;
    node.value = value;
    node.rect = rect;
    state.add(std::move(node));
}

Group::Group(Context& ctx, std::string_view key, std::string_view label, const Rect& rect)
{
    State& state = ctx.accessibility();
    if (!state.describing())
        return;
    Node node;
    node.id = tk::id(key);
    node.role = Role::Group;
    node.label = std::string(label);
    node.rect = rect;
    state.push_group(std::move(node));
    // Set only after a push, so a Group made while nothing is described pops nothing when it ends.
    m_state = &state;
}

Group::~Group()
{
    if (m_state)
        m_state->pop_group();
}

std::string_view role_name(Role role)
{
    // Without a default case the compiler can warn when a new Role has no name; values outside the
    // list give "unknown".
    switch (role) {
    case Role::Window:
        return "frame";
    case Role::Group:
        return "panel";
    case Role::Button:
        return "push button";
    case Role::Slider:
        return "slider";
    case Role::ListItem:
        return "list item";
    case Role::Label:
        return "label";
    case Role::TextField:
        return "entry";
    case Role::PasswordField:
        return "password text";
    case Role::CheckBox:
        return "check box";
    }
    return "unknown";
}

} // namespace tk::accessibility
