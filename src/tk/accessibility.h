#pragma once

// What the frame's widgets say about themselves to assistive tools (screen readers): each widget
// adds a node (role, label, state, value, rectangle) to the frame's tree under the group it is drawn
// in, keyed by its own id so a node keeps its identity across frames. A peer (the platform's
// accessibility bus) takes each tree and hands back activations and value changes, which the next
// frame's widgets take as their own clicks and edits. Without a peer, or while it reports that
// nobody listens, nothing is described and the widgets' calls return at once.
//
// Main thread, inside the frame; only `Peer` is reached from another thread.

#include "tk/rect.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <imgui.h>

namespace tk {
class Context;
}

namespace tk::accessibility {

enum class Role : std::uint8_t {
    Window,
    Group, // a region of the window (the sidebar, the content page, the toolbar)
    Button,
    Slider,
    ListItem,
    Label,
    TextField,
    PasswordField,
    CheckBox,
};

struct Range {
    double current = 0;
    double minimum = 0;
    double maximum = 100;
    double step = 0;
    bool operator==(const Range&) const = default;
};

struct Node {
    ImGuiID id = 0;
    ImGuiID parent = 0; // set by the tree: the group the node was added in
    Role role = Role::Label;
    std::string label;
    bool enabled = true;
    bool focusable = false;
    bool focused = false;
    bool selectable = false;
    bool selected = false;
    bool checkable = false;
    bool checked = false;
    std::optional<Range> value;
    Rect rect;
    bool operator==(const Node&) const = default;
};

// One frame's nodes in drawing order; the first is the window, every other node's parent comes
// before it.
struct Tree {
    std::vector<Node> nodes;
    ImVec2 window_origin { 0, 0 }; // the window's top left on the screen
    std::uint64_t frame = 0;

    const Node* find(ImGuiID id) const;
    std::vector<ImGuiID> children(ImGuiID id) const;
    int index_in_parent(ImGuiID id) const;
};

// What changed between two trees, as assistive tools are told.
struct Event {
    enum class Kind : std::uint8_t {
        Focused, // the node gained the focus
        Selected, // `on`: the node's selected state now
        Enabled,
        Checked,
        ValueChanged,
        NameChanged,
        ChildAdded, // `node` was added under `parent` at `index`
        ChildRemoved,
    };
    Kind kind = Kind::Focused;
    ImGuiID node = 0;
    ImGuiID parent = 0;
    bool on = false;
    int index = 0;
    bool operator==(const Event&) const = default;
};

std::vector<Event> changes(const Tree& before, const Tree& after);

// Asked by an assistive tool, applied by the next frame's widget of that id.
struct Activate {
    ImGuiID id = 0;
};
struct SetValue {
    ImGuiID id = 0;
    double value = 0; // in the node's own range
};
using Request = std::variant<Activate, SetValue>;

// The other end of the tree. Every call comes from the main thread and returns at once.
class Peer {
public:
    virtual ~Peer() = default;
    // Whether anybody reads the tree: when false the frame builds none.
    virtual bool listening() const = 0;
    virtual void publish(Tree tree) = 0;
    virtual std::vector<Request> take_requests() = 0;
};

// The window's side: the tree being built, the requests of this frame. Owned by the window state.
class State {
public:
    void set_peer(std::shared_ptr<Peer> peer) { m_peer = std::move(peer); }
    const std::shared_ptr<Peer>& peer() const { return m_peer; }

    // Frame bounds, called by the frame loop (and the headless harness) around the application.
    void begin_frame(std::string_view window_title, const Rect& window_rect, ImVec2 window_origin);
    void end_frame();

    // Nodes are wanted this frame.
    bool describing() const { return m_describing; }
    void add(Node node);
    void push_group(Node node);
    void pop_group();

    // An activation of `id` asked for since the last frame (taken once).
    bool take_activation(ImGuiID id) { return !m_requests.empty() && take_activation_slow(id); }
    std::optional<double> take_value(ImGuiID id)
    {
        if (m_requests.empty())
            return std::nullopt;
        return take_value_slow(id);
    }
    // The tree of the latest frame that built one (tests).
    const Tree& last_tree() const { return m_last; }

private:
    bool take_activation_slow(ImGuiID id);
    std::optional<double> take_value_slow(ImGuiID id);

    std::shared_ptr<Peer> m_peer;
    bool m_describing = false;
    Tree m_tree;
    Tree m_last;
    std::vector<ImGuiID> m_groups;
    std::vector<Request> m_requests;
    std::uint64_t m_frames = 0;
};

// The window's node id (the root of every tree).
ImGuiID window_id();

// Widgets' calls. Each is a no-op while nothing is described.
void describe(Context& ctx, Node node);
// A push button; `selected` makes it a selectable one in that state.
void describe_button(Context& ctx, ImGuiID id, std::string_view label, const Rect& rect, bool enabled = true,
    std::optional<bool> selected = std::nullopt, bool focused = false);
void describe_slider(
    Context& ctx, ImGuiID id, std::string_view label, const Rect& rect, bool enabled, Range value, bool focused);

// Nodes added while the scope lives are children of the group `key` names.
class Group {
public:
    Group(Context& ctx, std::string_view key, std::string_view label, const Rect& rect);
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

private:
    State* m_state = nullptr;
};

// The role's name as assistive tools show it ("push button", "slider", …).
std::string_view role_name(Role role);

} // namespace tk::accessibility
