/*
 * Serves the window's accessibility tree to screen readers over the AT-SPI D-Bus interfaces, from
 * a thread of its own. The window hands in trees through publish(), and a Bus on that thread
 * answers calls from the latest one, keeps one exported object per node and signals the
 * differences between trees. Actions asked for by readers travel the other way: they are queued in
 * Core, the wake callback runs, and the window collects them with take_requests(). Bridge and Bus
 * share Core under one mutex, with an eventfd to interrupt the bus thread's poll.
 */
#include "platform/atspi.h"

#include "util/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace platform::atspi {

namespace a11y = tk::accessibility;

// The state shared by Bridge and the bus thread, each holding a reference, so it outlives
// whichever ends first. settings, wake, deadline and wake_fd are written before the thread starts
// and only read afterwards; status, bus_name, incoming, requests, stop and ended are guarded by
// lock.
struct Bridge::Core {
    mutable std::mutex lock;
    // One condition for three waits: a reader's first call waiting for a tree, wait_settled()
    // waiting for a status, and stop() waiting for the thread's end. Each waits with its own
    // predicate, so notifiers use notify_all.
    mutable std::condition_variable changed;
    Settings settings;
    std::function<void()> wake;
    Status status = Status::Connecting;
    // The connection must be up by then, or the bridge gives up (a bus that never answers may hold
    // the thread in a connect that has no time-out of its own).
    std::chrono::steady_clock::time_point deadline {};
    // Stays empty until registration has finished within the deadline.
    std::string bus_name;
    // Set by the first reader and cleared when the thread ends. Atomic because listening() reads
    // it without the lock.
    std::atomic<bool> listening { false };
    // Holds one tree, not a queue: a newer one replaces a tree that was not taken. No change is
    // lost by that, since events are computed against the tree last synced, not the one last
    // published.
    std::optional<a11y::Tree> incoming; // published by the window, not yet taken by the bus thread
    std::vector<a11y::Request> requests;
    int wake_fd = -1;
    bool stop = false;
    // True once the bus thread has released its connection, or when it never started. From then on
    // publish() drops trees and stop() has nothing to wait for.
    bool ended = false;
    std::thread thread;

    ~Core()
    {
        // Closed here and not in stop(), because a detached bus thread may still poll this
        // descriptor; the last reference to Core decides.
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    // Makes the bus thread's poll return. An eventfd adds up its writes, so several pokes before
    // the next read cost one wake-up. The descriptor is non-blocking: a write could fail only with
    // the counter nearly full, and then the descriptor is readable anyway.
    void poke() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
    }
};

namespace {

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::platform::atspi"); }

    constexpr const char* ACCESSIBLE = "org.a11y.atspi.Accessible";
    constexpr const char* APPLICATION = "org.a11y.atspi.Application";
    constexpr const char* COMPONENT = "org.a11y.atspi.Component";
    constexpr const char* ACTION = "org.a11y.atspi.Action";
    constexpr const char* VALUE = "org.a11y.atspi.Value";
    constexpr const char* EVENT_OBJECT = "org.a11y.atspi.Event.Object";
    constexpr const char* EVENT_FOCUS = "org.a11y.atspi.Event.Focus";
    constexpr const char* REGISTRY_NAME = "org.a11y.atspi.Registry";
    constexpr const char* REGISTRY_PATH = "/org/a11y/atspi/registry";
    constexpr const char* REGISTRY_INTERFACE = "org.a11y.atspi.Registry";
    // Stands for "no object" in replies: a child index out of range, a point that hits nothing,
    // and the root's parent until the registry has answered Embed.
    constexpr const char* NULL_PATH = "/org/a11y/atspi/null";
    constexpr const char* CACHE_PATH = "/org/a11y/atspi/cache";
    constexpr const char* CACHE = "org.a11y.atspi.Cache";

    using Ref = sdbus::Struct<std::string, sdbus::ObjectPath>;
    using Properties = std::map<std::string, sdbus::Variant>;

    // AT-SPI's numbers (atspi-constants.h).
    enum AtspiRole : std::uint32_t {
        ROLE_CHECK_BOX = 7,
        ROLE_FRAME = 23,
        ROLE_LABEL = 29,
        ROLE_LIST_ITEM = 32,
        ROLE_PANEL = 39,
        ROLE_PASSWORD_TEXT = 40,
        ROLE_PUSH_BUTTON = 43,
        ROLE_SLIDER = 51,
        ROLE_TOGGLE_BUTTON = 62,
        ROLE_APPLICATION = 75,
        ROLE_ENTRY = 79,
    };
    // These are bit positions, not masks; state_set() turns them into bits of its two words.
    enum AtspiState : std::uint32_t {
        STATE_ACTIVE = 1,
        STATE_CHECKED = 4,
        STATE_DEFUNCT = 6,
        STATE_EDITABLE = 7,
        STATE_ENABLED = 8,
        STATE_FOCUSABLE = 11,
        STATE_FOCUSED = 12,
        STATE_HORIZONTAL = 14,
        STATE_SELECTABLE = 22,
        STATE_SELECTED = 23,
        STATE_SENSITIVE = 24,
        STATE_SHOWING = 25,
        STATE_SINGLE_LINE = 26,
        STATE_VISIBLE = 30,
        STATE_CHECKABLE = 41,
    };
    constexpr std::uint32_t LAYER_WIDGET = 3, LAYER_WINDOW = 7;

    // A button maps to one of two roles: 62 when checkable, 43 otherwise. sync() compares this
    // number with the one an object was built for, so a button that becomes checkable gets a new
    // object.
    std::uint32_t atspi_role(const a11y::Node& node)
    {
        switch (node.role) {
        case a11y::Role::Window:
            return ROLE_FRAME;
        case a11y::Role::Group:
            return ROLE_PANEL;
        case a11y::Role::Button:
            return node.checkable ? ROLE_TOGGLE_BUTTON : ROLE_PUSH_BUTTON;
        case a11y::Role::Slider:
            return ROLE_SLIDER;
        case a11y::Role::ListItem:
            return ROLE_LIST_ITEM;
        case a11y::Role::Label:
            return ROLE_LABEL;
        case a11y::Role::TextField:
            return ROLE_ENTRY;
        case a11y::Role::PasswordField:
            return ROLE_PASSWORD_TEXT;
        case a11y::Role::CheckBox:
            return ROLE_CHECK_BOX;
        }
        // Reached only by a role value outside the enumerators above. Label is also what GetRole
        // answers for a node that has gone.
        return ROLE_LABEL;
    }

    // Makes the same exception for checkable buttons as atspi_role(); the two must agree, or a
    // reader gets a role number and a role name that contradict each other.
    std::string_view role_name(const a11y::Node& node)
    {
        if (node.role == a11y::Role::Button && node.checkable)
            return "toggle button";
        return a11y::role_name(node.role);
    }

    // Decides both whether sync() registers the Action interface and whether GetInterfaces lists
    // it, so the announced interfaces match the registered ones.
    bool has_action(const a11y::Node& node)
    {
        return node.role == a11y::Role::Button || node.role == a11y::Role::ListItem
            || node.role == a11y::Role::CheckBox;
    }

    // The state set: two 32-bit words of bits.
    std::vector<std::uint32_t> state_set(const a11y::Node* node, bool root)
    {
        std::vector<std::uint32_t> words(2, 0);
        // Bit 8 (enabled) becomes 0x100 in the first word; bit 41 (checkable) is 41 / 32 = 1 and
        // 41 % 32 = 9, so 0x200 in the second.
        const auto set = [&](std::uint32_t bit) { words[bit / 32] |= 1u << (bit % 32); };
        // Without a node there are two cases: the application root, which has no node of its own
        // and reports no states, and a node that has left the tree, which reports only defunct,
        // giving the words 0x40 and 0.
        if (!node) {
            if (!root)
                set(STATE_DEFUNCT);
            return words;
        }
        set(STATE_VISIBLE);
        set(STATE_SHOWING);
        // AT-SPI has two states for a usable control, so both follow the one flag here, just as
        // emit() sends two signals when it changes.
        if (node->enabled) {
            set(STATE_ENABLED);
            set(STATE_SENSITIVE);
        }
        if (node->role == a11y::Role::Window)
            set(STATE_ACTIVE);
        if (node->focusable)
            set(STATE_FOCUSABLE);
        if (node->focused)
            set(STATE_FOCUSED);
        if (node->selectable)
            set(STATE_SELECTABLE);
        if (node->selected)
            set(STATE_SELECTED);
        if (node->checkable)
            set(STATE_CHECKABLE);
        if (node->checked)
            set(STATE_CHECKED);
        if (node->role == a11y::Role::Slider)
            set(STATE_HORIZONTAL);
        if (node->role == a11y::Role::TextField || node->role == a11y::Role::PasswordField) {
            set(STATE_EDITABLE);
            set(STATE_SINGLE_LINE);
        }
        return words;
    }

    // The path depends on the id alone, so a reference can be built for a node that is no longer
    // in the tree, as a removal event needs.
    std::string path_of(ImGuiID id) { return std::string(NODE_PATH_PREFIX) + std::to_string(id); }

    // One run of the bus thread: its connection, the trees and an object per node.
    class Bus {
    public:
        explicit Bus(std::shared_ptr<Bridge::Core> core)
            : m_core(std::move(core))
        {
        }

        // The whole life of the bus thread. Whether connecting fails, a D-Bus error is thrown or a
        // stop is asked for, control arrives at the same clean-up, and ended is set last so that a
        // waiting stop() can join without delay.
        void run()
        {
            // Linux allows 15 characters for a thread name; a longer one is refused.
            pthread_setname_np(pthread_self(), "sv-atspi");
            try {
                if (connect())
                    serve();
            } catch (const sdbus::Error& e) {
                logger()->info("accessibility bus: {}", e.what());
                settle(Status::Unavailable);
            }
            // Objects and proxies are released before the connection they were made on.
            m_objects.clear();
            m_cache.reset();
            m_root.reset();
            m_registry.reset();
            m_connection.reset();
            settle(Status::Unavailable);
            std::lock_guard lock(m_core->lock);
            m_core->listening = false;
            m_core->ended = true;
            m_core->changed.notify_all();
        }

    private:
        bool stopping() const
        {
            std::lock_guard lock(m_core->lock);
            return m_core->stop;
        }

        // Registered is accepted only while still connecting, whereas Unavailable overrides
        // everything. The final settle in run() therefore turns a registered bridge into an
        // unavailable one, and a failed bridge never recovers.
        void settle(Status status)
        {
            std::lock_guard lock(m_core->lock);
            if (m_core->status == Status::Connecting || status == Status::Unavailable)
                m_core->status = status;
            m_core->changed.notify_all();
        }

        // Runs the window's callback on the bus thread. Callers do not hold the lock here, so the
        // callback may call back into Bridge without a deadlock.
        void wake() const
        {
            if (m_core->wake)
                m_core->wake();
        }

        // What is left of the connection's time, or none once it is spent (or the bridge stops).
        std::optional<std::chrono::microseconds> time_left() const
        {
            std::lock_guard lock(m_core->lock);
            const auto left = m_core->deadline - std::chrono::steady_clock::now();
            if (m_core->stop || left <= std::chrono::steady_clock::duration::zero())
                return std::nullopt;
            return std::chrono::duration_cast<std::chrono::microseconds>(left);
        }

        // The next step's time-out; throws (ending the connection) once the time is spent.
        std::chrono::microseconds timeout() const
        {
            const auto left = time_left();
            // All steps of connect() draw on one deadline: if the budget were 3 s and the first
            // call took 2 s, the next would get 1 s. The exception is caught in run(), which ends
            // the thread as unavailable.
            if (!left)
                throw sdbus::Error("org.freedesktop.DBus.Error.Timeout", "no accessibility bus answered in time");
            return *left;
        }

        // Finds the accessibility bus, exports the root and the cache, then announces the
        // application to the registry. Returns false when the time is spent, a stop was asked for
        // or no address was given; D-Bus errors leave as exceptions, except from the optional
        // listener query at the end.
        bool connect()
        {
            std::string address = m_core->settings.bus_address;
            // The address is asked of the session bus unless the settings give one. The session
            // connection is local to this block and closes with it; everything later goes over the
            // accessibility bus.
            if (address.empty()) {
                auto session = sdbus::createSessionBusConnection();
                auto bus = sdbus::createProxy(*session, "org.a11y.Bus", "/org/a11y/bus");
                bus->callMethod("GetAddress")
                    .onInterface("org.a11y.Bus")
                    .withTimeout(timeout())
                    .storeResultsTo(address);
            }
            if (address.empty() || !time_left())
                return false;
            m_connection = sdbus::createSessionBusConnectionWithAddress(address);
            // A call with a time-out first: the unique name waits, without one, for the bus's hello.
            auto daemon = sdbus::createProxy(*m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
            std::string bus_id;
            daemon->callMethod("GetId")
                .onInterface("org.freedesktop.DBus")
                .withTimeout(timeout())
                .storeResultsTo(bus_id);
            m_name = m_connection->getUniqueName();
            m_app = Ref(m_name, sdbus::ObjectPath(ROOT_PATH));

            // Root and cache are exported before Embed makes the application known, so that they
            // exist by the time a reader can follow the reference.
            m_root = sdbus::createObject(*m_connection, ROOT_PATH);
            register_accessible(*m_root, 0, true);
            register_application(*m_root);
            m_root->finishRegistration();

            // Readers ask the cache for every object up front; it holds none, so they ask the
            // objects themselves, which always answer from the latest tree.
            m_cache = sdbus::createObject(*m_connection, CACHE_PATH);
            m_cache->registerMethod("GetItems").onInterface(CACHE).implementedAs([] {
                return std::vector<sdbus::Struct<Ref, Ref, Ref, std::int32_t, std::int32_t, std::vector<std::string>,
                    std::string, std::uint32_t, std::string, std::vector<std::uint32_t>>> {};
            });
            m_cache->finishRegistration();

            // Embed hands the registry our root and returns the desktop object it now hangs under,
            // which the root then reports as its parent.
            auto socket = sdbus::createProxy(*m_connection, REGISTRY_NAME, ROOT_PATH);
            socket->callMethod("Embed")
                .onInterface("org.a11y.atspi.Socket")
                .withTimeout(timeout())
                .withArguments(m_app)
                .storeResultsTo(m_desktop);

            m_registry = sdbus::createProxy(*m_connection, REGISTRY_NAME, REGISTRY_PATH);
            // No waiting for a tree here: nobody expects an answer to a signal. It also spends the
            // one chance to wait, so calls that follow are answered from whatever tree has arrived
            // by then.
            m_registry->uponSignal("EventListenerRegistered")
                .onInterface(REGISTRY_INTERFACE)
                .call([this](const std::string&, const std::string&) { reader_appeared(false); });
            m_registry->finishRegistration();
            // Tools that registered for events before the application started.
            try {
                // The signal above only tells of later registrations, so the existing ones are
                // asked for as well. A time-out thrown in this block is swallowed too; the
                // deadline check that follows still ends the attempt.
                std::vector<sdbus::Struct<std::string, std::string>> events;
                m_registry->callMethod("GetRegisteredEvents")
                    .onInterface(REGISTRY_INTERFACE)
                    .withTimeout(timeout())
                    .storeResultsTo(events);
                if (!events.empty())
                    reader_appeared(false);
            } catch (const sdbus::Error&) {
                // An older registry: the first call of a reader turns the tree on.
            }
            {
                // The name is published under the same lock as the last check, so an attempt that
                // finishes after the deadline, when status() already says unavailable, never shows
                // a bus name.
                std::lock_guard lock(m_core->lock);
                if (m_core->stop || std::chrono::steady_clock::now() > m_core->deadline)
                    return false;
                m_core->bus_name = m_name;
            }
            settle(Status::Registered);
            logger()->debug("registered on the accessibility bus as {}", m_name);
            return true;
        }

        // The thread's main loop: handle the messages waiting, sleep until the bus or poke() has
        // something, then take in a new tree and send its events.
        void serve()
        {
            for (;;) {
                // The queue is emptied before polling because messages already read from the
                // socket no longer make it readable; polling first could leave them unanswered.
                // sync() follows each message since a handler may have taken in a tree.
                while (m_connection->processPendingRequest())
                    sync();
                const auto data = m_connection->getEventLoopPollData();
                // Built anew in each round with revents at zero, so after an interrupted poll the
                // wake-up check below sees nothing.
                pollfd fds[2] = { { data.fd, static_cast<short>(data.events), 0 }, { m_core->wake_fd, POLLIN, 0 } };
                if (::poll(fds, 2, data.getPollTimeout()) < 0 && errno != EINTR)
                    break;
                if (fds[1].revents & POLLIN) {
                    // Reading resets the eventfd's counter; left unread, it would make each
                    // following poll return at once.
                    std::uint64_t count = 0;
                    [[maybe_unused]] auto got = ::read(m_core->wake_fd, &count, sizeof count);
                }
                if (stopping())
                    break;
                take_incoming();
                sync();
            }
            // Leave the desktop: the registry drops the application when its connection closes, and
            // a reader that holds it learns so from the root's removal.
            try {
                auto socket = sdbus::createProxy(*m_connection, REGISTRY_NAME, ROOT_PATH);
                // The wait is limited to 200'000 microseconds, 0.2 s, so that a registry that does
                // not answer delays the thread's end only briefly.
                socket->callMethod("Unembed")
                    .onInterface("org.a11y.atspi.Socket")
                    .withTimeout(std::chrono::microseconds(200'000))
                    .withArguments(m_app);
            } catch (const sdbus::Error&) {
            }
        }

        // A reader called in, or registered for events: the window builds trees from now on. A first
        // call waits (boundedly) for the first tree, so that its answer is not empty.
        void reader_appeared(bool wait_for_tree)
        {
            // The exchange lets only the first caller through; from then on this is a cheap check
            // at the top of handlers.
            if (m_core->listening.exchange(true))
                return;
            logger()->debug("an assistive tool reads the window");
            wake();
            if (!wait_for_tree)
                return;
            std::unique_lock lock(m_core->lock);
            // Blocks the bus thread, and with it other readers' calls, until publish() or stop()
            // notifies or the time-out passes. After a time-out the call is answered from the
            // empty tree.
            m_core->changed.wait_for(lock, m_core->settings.first_tree_timeout,
                [&] { return m_core->incoming.has_value() || m_core->stop; });
            // take_incoming() locks the same mutex, which is not recursive, so it has to be
            // released first.
            lock.unlock();
            take_incoming();
        }

        void touch() { reader_appeared(true); }

        // Only swaps the tree and marks it dirty. Objects are left alone because this may run
        // inside a handler of one of them; serve() calls sync() once the handler has returned.
        void take_incoming()
        {
            std::lock_guard lock(m_core->lock);
            if (m_core->incoming) {
                m_served = std::move(*m_core->incoming);
                m_core->incoming.reset();
                m_dirty = true;
            }
        }

        // Id 0 stands for the application root throughout this class; it has no node. The pointer
        // is into m_served and is invalid after the next take_incoming(), so handlers call touch()
        // before looking a node up.
        const a11y::Node* node(ImGuiID id) const { return id == 0 ? nullptr : m_served.find(id); }

        Ref ref(ImGuiID id) const
        {
            if (id == 0)
                return m_app;
            return Ref(m_name, sdbus::ObjectPath(path_of(id)));
        }

        // The chain upwards is node, window, application, desktop. A node that has gone reports
        // the application as its parent.
        Ref parent_ref(ImGuiID id) const
        {
            if (id == 0)
                return m_desktop;
            const a11y::Node* n = node(id);
            if (!n || n->role == a11y::Role::Window)
                return m_app;
            return ref(n->parent);
        }

        // The application has at most one child, the first node of the tree, which is the window.
        std::vector<ImGuiID> children(ImGuiID id) const
        {
            if (id == 0)
                return m_served.nodes.empty() ? std::vector<ImGuiID> {} : std::vector<ImGuiID> { m_served.nodes[0].id };
            return m_served.children(id);
        }

        // Keeps one object per node of the served tree and tells readers what changed.
        void sync()
        {
            if (!m_dirty)
                return;
            // The order matters from here on: new objects are created before the events that
            // mention them, and removed ones are destroyed only after the events are sent.
            m_dirty = false;
            for (const a11y::Node& n : m_served.nodes) {
                const std::uint32_t role = atspi_role(n);
                auto it = m_objects.find(n.id);
                if (it != m_objects.end() && it->second.role == role)
                    continue;
                // The interfaces of an object are fixed when it is registered, so a changed role
                // needs a new one. The old one goes first because both use the same path.
                if (it != m_objects.end())
                    m_objects.erase(it);
                Entry entry;
                entry.role = role;
                entry.object = sdbus::createObject(*m_connection, path_of(n.id));
                register_accessible(*entry.object, n.id, false);
                register_component(*entry.object, n.id);
                if (has_action(n))
                    register_action(*entry.object, n.id);
                if (n.role == a11y::Role::Slider)
                    register_value(*entry.object, n.id);
                entry.object->finishRegistration();
                m_objects.emplace(n.id, std::move(entry));
            }
            if (m_synced.nodes.empty()) {
                // The first tree: the window appears under the application, all of it at once.
                if (!m_served.nodes.empty())
                    emit_children_changed(*m_root, "add", 0, m_served.nodes[0].id);
            } else {
                emit(a11y::changes(m_synced, m_served));
            }
            for (auto it = m_objects.begin(); it != m_objects.end();) {
                if (!m_served.find(it->first))
                    it = m_objects.erase(it);
                else
                    ++it;
            }
            // A copy, since m_served goes on answering calls. The next comparison starts from
            // here, even if some of the events could not be sent.
            m_synced = m_served;
        }

        void emit_object(sdbus::IObject& object, const char* member, const std::string& detail, std::int32_t d1,
            std::int32_t d2, const sdbus::Variant& data)
        {
            object.emitSignal(member).onInterface(EVENT_OBJECT).withArguments(detail, d1, d2, data, Properties {});
        }

        void emit_children_changed(sdbus::IObject& parent, const char* kind, int index, ImGuiID child)
        {
            emit_object(parent, "ChildrenChanged", kind, index, 0, sdbus::Variant(ref(child)));
        }

        // Null when the node has no exported object; emit() skips such events.
        sdbus::IObject* object_of(ImGuiID id)
        {
            if (id == 0)
                return m_root.get();
            const auto it = m_objects.find(id);
            return it == m_objects.end() ? nullptr : it->second.object.get();
        }

        // Turns tree differences into AT-SPI signals. Each event has its own try block, so one
        // that cannot be sent does not hold back the rest.
        void emit(const std::vector<a11y::Event>& events)
        {
            using Kind = a11y::Event::Kind;
            for (const a11y::Event& e : events) {
                try {
                    if (e.kind == Kind::ChildAdded || e.kind == Kind::ChildRemoved) {
                        // Child events are sent from the parent's object, as the child may already
                        // be missing from the served tree.
                        if (sdbus::IObject* parent = object_of(e.parent))
                            emit_children_changed(
                                *parent, e.kind == Kind::ChildAdded ? "add" : "remove", e.index, e.node);
                        continue;
                    }
                    sdbus::IObject* object = object_of(e.node);
                    if (!object)
                        continue;
                    const a11y::Node* n = node(e.node);
                    switch (e.kind) {
                    case Kind::Focused:
                        // Focus goes out in two forms, as a state change and as the separate Focus
                        // event, which serves readers listening for either.
                        emit_object(*object, "StateChanged", "focused", 1, 0, sdbus::Variant(std::int32_t(0)));
                        object->emitSignal("Focus")
                            .onInterface(EVENT_FOCUS)
                            .withArguments(std::string(), std::int32_t(0), std::int32_t(0),
                                sdbus::Variant(std::int32_t(0)), Properties {});
                        break;
                    case Kind::Selected:
                        emit_object(
                            *object, "StateChanged", "selected", e.on ? 1 : 0, 0, sdbus::Variant(std::int32_t(0)));
                        break;
                    case Kind::Enabled:
                        emit_object(
                            *object, "StateChanged", "enabled", e.on ? 1 : 0, 0, sdbus::Variant(std::int32_t(0)));
                        emit_object(
                            *object, "StateChanged", "sensitive", e.on ? 1 : 0, 0, sdbus::Variant(std::int32_t(0)));
                        break;
                    case Kind::Checked:
                        emit_object(
                            *object, "StateChanged", "checked", e.on ? 1 : 0, 0, sdbus::Variant(std::int32_t(0)));
                        break;
                    case Kind::ValueChanged:
                        // The new value travels in the signal; a node without a range sends 0.0.
                        emit_object(*object, "PropertyChange", "accessible-value", 0, 0,
                            sdbus::Variant(n && n->value ? n->value->current : 0.0));
                        break;
                    case Kind::NameChanged:
                        emit_object(*object, "PropertyChange", "accessible-name", 0, 0,
                            sdbus::Variant(n ? n->label : std::string()));
                        break;
                    default:
                        break;
                    }
                } catch (const sdbus::Error& error) {
                    logger()->debug("accessibility event not sent: {}", error.what());
                }
            }
        }

        // Queues the request for the window's thread, since the bus thread must not act on widgets
        // itself. The lock is released before wake() so that the callback can collect the request
        // at once.
        void request(a11y::Request r)
        {
            {
                std::lock_guard lock(m_core->lock);
                m_core->requests.push_back(r);
            }
            wake();
        }

        // Registers the interface shared by the root and the nodes. Handlers keep the id, not a
        // node pointer, and look it up on each call, because trees are replaced underneath them;
        // each has an answer for a node that is gone. The id is 0 exactly when root is true.
        void register_accessible(sdbus::IObject& object, ImGuiID id, bool root)
        {
            const std::string name = m_core->settings.application_name;
            object.registerProperty("Name").onInterface(ACCESSIBLE).withGetter([this, id, root, name] {
                touch();
                if (root)
                    return name;
                const a11y::Node* n = node(id);
                return n ? n->label : std::string();
            });
            object.registerProperty("Description").onInterface(ACCESSIBLE).withGetter([] { return std::string(); });
            object.registerProperty("HelpText").onInterface(ACCESSIBLE).withGetter([] { return std::string(); });
            object.registerProperty("Locale").onInterface(ACCESSIBLE).withGetter([] { return std::string("en"); });
            object.registerProperty("AccessibleId").onInterface(ACCESSIBLE).withGetter([id] {
                return id == 0 ? std::string() : std::to_string(id);
            });
            object.registerProperty("Parent").onInterface(ACCESSIBLE).withGetter([this, id] {
                touch();
                return parent_ref(id);
            });
            object.registerProperty("ChildCount").onInterface(ACCESSIBLE).withGetter([this, id] {
                touch();
                return static_cast<std::int32_t>(children(id).size());
            });
            object.registerMethod("GetChildAtIndex").onInterface(ACCESSIBLE).implementedAs([this, id](std::int32_t i) {
                touch();
                const auto list = children(id);
                // The sign is tested first: cast to size_t, -1 would become a huge number.
                if (i < 0 || static_cast<std::size_t>(i) >= list.size())
                    return Ref(m_name, sdbus::ObjectPath(NULL_PATH));
                return ref(list[static_cast<std::size_t>(i)]);
            });
            object.registerMethod("GetChildren").onInterface(ACCESSIBLE).implementedAs([this, id] {
                touch();
                std::vector<Ref> out;
                for (ImGuiID child : children(id))
                    out.push_back(ref(child));
                return out;
            });
            object.registerMethod("GetIndexInParent").onInterface(ACCESSIBLE).implementedAs([this, id] {
                touch();
                // The root's place among the desktop's children is unknown here, hence -1. The
                // window is the application's only child, hence 0.
                if (id == 0)
                    return std::int32_t(-1);
                const a11y::Node* n = node(id);
                if (n && n->role == a11y::Role::Window)
                    return std::int32_t(0);
                return static_cast<std::int32_t>(m_served.index_in_parent(id));
            });
            object.registerMethod("GetRelationSet").onInterface(ACCESSIBLE).implementedAs([] {
                return std::vector<sdbus::Struct<std::uint32_t, std::vector<Ref>>> {};
            });
            object.registerMethod("GetRole").onInterface(ACCESSIBLE).implementedAs([this, id, root] {
                touch();
                if (root)
                    return std::uint32_t(ROLE_APPLICATION);
                const a11y::Node* n = node(id);
                return n ? atspi_role(*n) : std::uint32_t(ROLE_LABEL);
            });
            const auto role_text = [this, id, root] {
                if (root)
                    return std::string("application");
                const a11y::Node* n = node(id);
                return n ? std::string(role_name(*n)) : std::string("label");
            };
            object.registerMethod("GetRoleName").onInterface(ACCESSIBLE).implementedAs(role_text);
            object.registerMethod("GetLocalizedRoleName").onInterface(ACCESSIBLE).implementedAs(role_text);
            object.registerMethod("GetState").onInterface(ACCESSIBLE).implementedAs([this, id, root] {
                touch();
                // The root passes null with its flag set, which keeps it from being reported as
                // defunct.
                return state_set(root ? nullptr : node(id), root);
            });
            object.registerMethod("GetAttributes").onInterface(ACCESSIBLE).implementedAs([] {
                return std::map<std::string, std::string> { { "toolkit", "sorvane" } };
            });
            object.registerMethod("GetApplication").onInterface(ACCESSIBLE).implementedAs([this] { return m_app; });
            object.registerMethod("GetInterfaces").onInterface(ACCESSIBLE).implementedAs([this, id, root] {
                std::vector<std::string> out { ACCESSIBLE };
                if (root) {
                    out.emplace_back(APPLICATION);
                    return out;
                }
                // Must list what sync() registered for the node; both use has_action() and the
                // slider role to decide. A node that is gone still names the two interfaces every
                // node object has.
                out.emplace_back(COMPONENT);
                if (const a11y::Node* n = node(id)) {
                    if (has_action(*n))
                        out.emplace_back(ACTION);
                    if (n->role == a11y::Role::Slider)
                        out.emplace_back(VALUE);
                }
                return out;
            });
        }

        void register_application(sdbus::IObject& object)
        {
            object.registerProperty("ToolkitName").onInterface(APPLICATION).withGetter([] {
                return std::string("sorvane-tk");
            });
            object.registerProperty("Version").onInterface(APPLICATION).withGetter([] { return std::string("0.1.0"); });
            object.registerProperty("AtspiVersion").onInterface(APPLICATION).withGetter([] {
                return std::string("2.1");
            });
            // The one writable property of the application: the number is stored for whoever sets
            // it and handed back, and nothing else here depends on it.
            object.registerProperty("Id")
                .onInterface(APPLICATION)
                .withGetter([this] { return m_app_id; })
                .withSetter([this](const std::int32_t& value) { m_app_id = value; });
            object.registerMethod("GetLocale").onInterface(APPLICATION).implementedAs([](std::uint32_t) {
                return std::string("en");
            });
        }

        // The node's rectangle in the coordinates asked for: 0 the screen, 1 the window, 2 the parent.
        sdbus::Struct<std::int32_t, std::int32_t, std::int32_t, std::int32_t> extents(ImGuiID id, std::uint32_t kind)
        {
            const a11y::Node* n = node(id);
            // The size of -1 also makes hit tests fail: x would have to be at least -1 and less
            // than -2.
            if (!n)
                return { -1, -1, -1, -1 };
            ImVec2 offset(0, 0);
            // Node rectangles are in window coordinates, so kind 1 needs no offset. With the
            // window at x 300, a parent at 100 and the node at 120, the answers are 420 for the
            // screen, 120 for the window and 20 for the parent. The window itself has no parent
            // node, so kind 2 leaves it unshifted.
            if (kind == 0)
                offset = m_served.window_origin;
            else if (kind == 2)
                if (const a11y::Node* p = node(n->parent)) {
                    offset.x = -p->rect.min.x;
                    offset.y = -p->rect.min.y;
                }
            const auto r = [](float v) { return static_cast<std::int32_t>(std::lround(v)); };
            return { r(n->rect.min.x + offset.x), r(n->rect.min.y + offset.y), r(n->rect.width()),
                r(n->rect.height()) };
        }

        void register_component(sdbus::IObject& object, ImGuiID id)
        {
            object.registerMethod("GetExtents").onInterface(COMPONENT).implementedAs([this, id](std::uint32_t kind) {
                touch();
                return extents(id, kind);
            });
            object.registerMethod("GetPosition").onInterface(COMPONENT).implementedAs([this, id](std::uint32_t kind) {
                const auto e = extents(id, kind);
                return sdbus::Struct<std::int32_t, std::int32_t>(std::get<0>(e), std::get<1>(e));
            });
            object.registerMethod("GetSize").onInterface(COMPONENT).implementedAs([this, id] {
                const auto e = extents(id, 1);
                return sdbus::Struct<std::int32_t, std::int32_t>(std::get<2>(e), std::get<3>(e));
            });
            object.registerMethod("Contains")
                .onInterface(COMPONENT)
                .implementedAs([this, id](std::int32_t x, std::int32_t y, std::uint32_t kind) {
                    const auto e = extents(id, kind);
                    // The right and bottom edges are outside: a node at x 10 with width 5 covers
                    // 10 to 14, so neighbours that touch do not both claim a point.
                    return x >= std::get<0>(e) && y >= std::get<1>(e) && x < std::get<0>(e) + std::get<2>(e)
                        && y < std::get<1>(e) + std::get<3>(e);
                });
            object.registerMethod("GetAccessibleAtPoint")
                .onInterface(COMPONENT)
                .implementedAs([this, id](std::int32_t x, std::int32_t y, std::uint32_t kind) {
                    // The deepest child under the point, last drawn first.
                    ImGuiID at = 0;
                    // Only direct children are tested, and the loop runs on after a hit so that
                    // the last match wins. Asking the returned child the same question goes one
                    // level deeper.
                    for (ImGuiID child : children(id)) {
                        const auto e = extents(child, kind);
                        if (x >= std::get<0>(e) && y >= std::get<1>(e) && x < std::get<0>(e) + std::get<2>(e)
                            && y < std::get<1>(e) + std::get<3>(e))
                            at = child;
                    }
                    return at ? ref(at) : Ref(m_name, sdbus::ObjectPath(NULL_PATH));
                });
            object.registerMethod("GetLayer").onInterface(COMPONENT).implementedAs([this, id] {
                const a11y::Node* n = node(id);
                return n && n->role == a11y::Role::Window ? LAYER_WINDOW : LAYER_WIDGET;
            });
            object.registerMethod("GetMDIZOrder").onInterface(COMPONENT).implementedAs([] { return std::int16_t(0); });
            object.registerMethod("GrabFocus").onInterface(COMPONENT).implementedAs([] { return false; });
            object.registerMethod("GetAlpha").onInterface(COMPONENT).implementedAs([] { return 1.0; });
        }

        // Offers a single action, "click", at index 0; other indices get an empty name and are
        // refused by DoAction.
        void register_action(sdbus::IObject& object, ImGuiID id)
        {
            object.registerProperty("NActions").onInterface(ACTION).withGetter([] { return std::int32_t(1); });
            const auto name = [](std::int32_t i) { return i == 0 ? std::string("click") : std::string(); };
            object.registerMethod("GetName").onInterface(ACTION).implementedAs(name);
            object.registerMethod("GetLocalizedName").onInterface(ACTION).implementedAs(name);
            object.registerMethod("GetDescription").onInterface(ACTION).implementedAs([](std::int32_t) {
                return std::string();
            });
            object.registerMethod("GetKeyBinding").onInterface(ACTION).implementedAs([](std::int32_t) {
                return std::string();
            });
            object.registerMethod("GetActions").onInterface(ACTION).implementedAs([] {
                return std::vector<sdbus::Struct<std::string, std::string, std::string>> { { "click", "", "" } };
            });
            object.registerMethod("DoAction").onInterface(ACTION).implementedAs([this, id](std::int32_t i) {
                touch();
                const a11y::Node* n = node(id);
                if (i != 0 || !n || !n->enabled)
                    return false;
                // True means that the click was queued, not that it has happened: the window
                // performs it after take_requests().
                request(a11y::Activate { id });
                return true;
            });
        }

        void register_value(sdbus::IObject& object, ImGuiID id)
        {
            // A slider that has gone, or has no value, answers with a default-constructed range.
            const auto range = [this, id] {
                touch();
                const a11y::Node* n = node(id);
                return n && n->value ? *n->value : a11y::Range {};
            };
            object.registerProperty("MinimumValue").onInterface(VALUE).withGetter([range] { return range().minimum; });
            object.registerProperty("MaximumValue").onInterface(VALUE).withGetter([range] { return range().maximum; });
            object.registerProperty("MinimumIncrement").onInterface(VALUE).withGetter([range] { return range().step; });
            object.registerProperty("Text").onInterface(VALUE).withGetter([] { return std::string(); });
            object.registerProperty("CurrentValue")
                .onInterface(VALUE)
                .withGetter([range] { return range().current; })
                .withSetter([this, id](const double& value) {
                    touch();
                    const a11y::Node* n = node(id);
                    // The finite test is needed because std::clamp passes NaN through, all its
                    // comparisons being false. Finite values are limited instead of refused: with
                    // a range of 0 to 100, 250 is queued as 100.
                    if (!n || !n->enabled || !n->value || !std::isfinite(value))
                        return;
                    request(a11y::SetValue { id, std::clamp(value, n->value->minimum, n->value->maximum) });
                });
        }

        // An exported node object with the role it was registered for, which tells sync() when it
        // must be rebuilt.
        struct Entry {
            std::uint32_t role = 0;
            std::unique_ptr<sdbus::IObject> object;
        };

        std::shared_ptr<Bridge::Core> m_core;
        // Declared before the objects and the proxy that use it, so that member destruction, which
        // runs in reverse, also releases it after them.
        std::unique_ptr<sdbus::IConnection> m_connection;
        std::unique_ptr<sdbus::IObject> m_root;
        std::unique_ptr<sdbus::IObject> m_cache;
        std::unique_ptr<sdbus::IProxy> m_registry;
        std::string m_name;
        Ref m_app;
        Ref m_desktop { std::string(), sdbus::ObjectPath(NULL_PATH) };
        std::int32_t m_app_id = 0;
        // Both trees, the object map and the dirty flag belong to the bus thread alone and need no
        // lock.
        a11y::Tree m_served; // the latest tree: what calls answer from
        a11y::Tree m_synced; // the tree the objects and the sent events stand for
        bool m_dirty = false;
        std::unordered_map<ImGuiID, Entry> m_objects;
    };

} // namespace

Bridge::Bridge(std::shared_ptr<Core> core)
    : m_core(std::move(core))
{
}

// Returns a bridge in every case shown here, even when no thread could be started; it then reports
// unavailable and ignores trees. The deadline starts to run here, before the thread does.
std::shared_ptr<Bridge> Bridge::start(Settings settings, std::function<void()> wake)
{
    auto core = std::make_shared<Core>();
    core->settings = std::move(settings);
    core->deadline = std::chrono::steady_clock::now() + core->settings.answer_timeout;
    core->wake = std::move(wake);
    core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto bridge = std::make_shared<Bridge>(core);
    // Without the eventfd the thread could not be woken to stop, so none is started. Marking it
    // ended also keeps publish() and stop() from writing to the invalid descriptor.
    if (core->wake_fd < 0) {
        core->status = Status::Unavailable;
        core->ended = true;
        return bridge;
    }
    try {
        // The lambda's own reference keeps Core alive for a thread that outlasts the bridge.
        core->thread = std::thread([core] { Bus(core).run(); });
    } catch (const std::system_error&) {
        core->status = Status::Unavailable;
        core->ended = true;
    }
    return bridge;
}

Bridge::~Bridge() { stop(); }

// Wakes the thread wherever it may be waiting: the notification ends the wait for a first tree,
// the poke ends the poll. A connect that blocks inside the bus library reacts to neither, so the
// wait here has a limit.
void Bridge::stop()
{
    std::unique_lock lock(m_core->lock);
    m_core->stop = true;
    m_core->changed.notify_all();
    if (!m_core->ended)
        m_core->poke();
    const bool ended = m_core->changed.wait_for(lock, m_core->settings.shutdown_timeout, [&] { return m_core->ended; });
    // With the handle moved out, a second call, such as the destructor's after an explicit stop(),
    // finds nothing to join.
    std::thread thread = std::move(m_core->thread);
    lock.unlock();
    if (thread.joinable()) {
        if (ended)
            thread.join();
        else
            thread.detach(); // still waiting on a bus: it ends alone, holding its own reference
    }
}

namespace {

    // Reports a connection attempt as failed once its deadline has passed, even if the thread is
    // still stuck in it and cannot say so itself. The stored status is left unchanged. The caller
    // holds the lock.
    Status status_now(const Bridge::Core& core)
    {
        if (core.status == Status::Connecting && std::chrono::steady_clock::now() > core.deadline)
            return Status::Unavailable;
        return core.status;
    }

} // namespace

Status Bridge::status() const
{
    std::lock_guard lock(m_core->lock);
    return status_now(*m_core);
}

Status Bridge::wait_settled(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_core->lock);
    // Waiting beyond the deadline would be pointless, as the answer is settled by then: with a
    // time-out of 500 ms and 200 ms left, this waits 200 ms.
    const auto until = std::min(std::chrono::steady_clock::now() + timeout, m_core->deadline);
    m_core->changed.wait_until(lock, until, [&] { return m_core->status != Status::Connecting; });
    return status_now(*m_core);
}

std::string Bridge::bus_name() const
{
    std::lock_guard lock(m_core->lock);
    return m_core->bus_name;
}

// Relaxed order is enough: the flag only says whether building trees is worthwhile, while the
// trees and requests themselves pass under the lock.
bool Bridge::listening() const { return m_core->listening.load(std::memory_order_relaxed); }

void Bridge::publish(tk::accessibility::Tree tree)
{
    {
        std::lock_guard lock(m_core->lock);
        if (m_core->ended)
            return;
        m_core->incoming = std::move(tree);
        // Both signals are needed: the bus thread may be waiting on the condition for its first
        // tree, or sleeping in poll, which only the poke interrupts.
        m_core->changed.notify_all();
    }
    m_core->poke();
}

std::vector<tk::accessibility::Request> Bridge::take_requests()
{
    std::lock_guard lock(m_core->lock);
    // Leaves an empty queue behind, so each request is handed out once, in the order of arrival.
    return std::exchange(m_core->requests, {});
}

} // namespace platform::atspi
