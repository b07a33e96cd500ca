// The accessibility bridge against the real accessibility bus and registry (at-spi2-core, started on
// demand by the test session bus of scripts/with-services), read by pyatspi as screen readers do.
#include "platform/atspi.h"
#include "support/temp_dir.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace a11y = tk::accessibility;
using platform::atspi::Bridge;
using platform::atspi::Settings;
using platform::atspi::Status;

// Runs the probe script to its end and gives back all it printed. Standard error is merged in, so
// a test that expects an empty text also expects no error message. The exit status is not looked
// at, and a failed popen gives an empty text.
std::string probe(const std::string& args)
{
    const std::string command = "/usr/bin/python3 " + std::string(SORVANE_SOURCE_DIR)
        + "/tests/ui/accessibility_probe.py " + args + " " + " 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer {};
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            out.append(buffer.data(), n);
        ::pclose(pipe);
    }
    return out;
}

const ImGuiID SIDEBAR = 100, ALL_SONGS = 101, FAVORITES = 102, VOLUME = 103;

// Builds five nodes, each parent before its children: the window, the sidebar with its two
// buttons, and the slider beside the sidebar. Exactly one of the two buttons is selected.
a11y::Tree tree(bool favorites_selected, double volume, bool volume_focused)
{
    a11y::Tree t;
    // The reference points into t.nodes, so it holds only until the next add, whose push_back may
    // move the nodes. Callers finish with one node before adding another.
    const auto add = [&](ImGuiID id, ImGuiID parent, a11y::Role role, std::string label) -> a11y::Node& {
        a11y::Node n;
        n.id = id;
        n.parent = parent;
        n.role = role;
        n.label = std::move(label);
        // Each node starts 32 lower than the one before: the first at y 20, the third, with two
        // nodes already there, at 84.
        n.rect = tk::Rect { ImVec2(10, 20 + 32.0f * static_cast<float>(t.nodes.size())), ImVec2(200, 50) };
        t.nodes.push_back(n);
        return t.nodes.back();
    };
    add(a11y::window_id(), 0, a11y::Role::Window, "Sorvane");
    add(SIDEBAR, a11y::window_id(), a11y::Role::Group, "Sidebar");
    for (auto [id, label, selected] : { std::tuple { ALL_SONGS, "All Songs", !favorites_selected },
             std::tuple { FAVORITES, "Favorites", favorites_selected } }) {
        a11y::Node& row = add(id, SIDEBAR, a11y::Role::Button, label);
        row.selectable = true;
        row.selected = selected;
    }
    a11y::Node& knob = add(VOLUME, a11y::window_id(), a11y::Role::Slider, "Volume");
    knob.value = a11y::Range { volume, 0, 100, 5 };
    knob.focusable = true;
    knob.focused = volume_focused;
    return t;
}

// Stands in for the window: publishes the current tree whenever the bridge wakes it and it listens.
class Window {
public:
    explicit Window(Settings settings)
    {
        settings.application_name = "Sorvane Bridge Test";
        // The callback only sets a flag and notifies; the bridge calls happen in loop(). The flag
        // also keeps a wake that comes before the thread is waiting.
        bridge = Bridge::start(settings, [this] {
            std::lock_guard lock(m_lock);
            m_woken = true;
            m_changed.notify_all();
        });
        // Started last, because loop() uses bridge, which must be set by then.
        m_thread = std::thread([this] { loop(); });
    }
    // The lock is released before the join, since loop() needs it to leave its wait. The bridge is
    // stopped after the join, so loop() cannot call a stopped bridge, and while the lock and
    // condition its callback uses still exist.
    ~Window()
    {
        {
            std::lock_guard lock(m_lock);
            m_stop = true;
            m_changed.notify_all();
        }
        m_thread.join();
        bridge->stop();
    }
    // Takes the same path as a wake from the bridge, so the tree is published by loop(), not by
    // the caller. Of two quick calls, only the later tree may get published.
    void show(a11y::Tree t)
    {
        std::lock_guard lock(m_lock);
        m_tree = std::move(t);
        m_woken = true;
        m_changed.notify_all();
    }
    // A copy of every request since the start; nothing is removed, so indices stay the same
    // between calls.
    std::vector<a11y::Request> requests()
    {
        std::lock_guard lock(m_lock);
        return m_requests;
    }
    bool woken_once() const { return m_wakes > 0; }

    std::shared_ptr<Bridge> bridge;

private:
    // Holds m_lock except while waiting, also during the bridge calls. The wake callback takes the
    // same non-recursive lock, so it must not run on this thread inside them.
    void loop()
    {
        std::unique_lock lock(m_lock);
        while (!m_stop) {
            m_changed.wait(lock, [&] { return m_woken || m_stop; });
            // Cleared before the requests are taken: a wake during this pass blocks on the lock,
            // then sets the flag again and causes another pass.
            m_woken = false;
            ++m_wakes;
            for (auto& r : bridge->take_requests())
                m_requests.push_back(r);
            if (bridge->listening())
                bridge->publish(m_tree);
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    a11y::Tree m_tree = tree(false, 40, false);
    std::vector<a11y::Request> m_requests;
    bool m_woken = false;
    bool m_stop = false;
    std::atomic<int> m_wakes { 0 };
    std::thread m_thread;
};

// Checks at once, then about every 20 ms. The deadline is tested only between checks, so a slow
// condition can run past the ten seconds.
bool eventually(const std::function<bool()>& condition)
{
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(AtspiBridge, GivesUpWhenTheAccessibilityBusNeverAnswers)
{
    test_support::TempDir dir;
    const auto path = (dir.path() / "silent").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0); // connections wait in the backlog, never answered

    Settings settings;
    settings.bus_address = "unix:path=" + path;
    // Both timeouts are far below the limits checked later, 10 s to settle and 2 s to stop, which
    // leaves room for a loaded machine.
    settings.answer_timeout = 150ms;
    settings.shutdown_timeout = 100ms;
    std::atomic<int> wakes { 0 };
    auto bridge = Bridge::start(settings, [&] { ++wakes; });
    EXPECT_EQ(bridge->wait_settled(10s), Status::Unavailable);
    EXPECT_FALSE(bridge->listening()) << "the window builds no tree";
    // Publishing to a bridge that gave up must do no harm and produce no requests.
    bridge->publish(tree(false, 40, false));
    EXPECT_TRUE(bridge->take_requests().empty());
    const auto started = std::chrono::steady_clock::now();
    bridge->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(wakes, 0);
    ::close(listener); // a thread left in its connect ends now, alone
}

class AtspiBridgeOnTheBus : public testing::Test {
protected:
    void SetUp() override
    {
        // A missing bus skips the test, while a missing pyatspi fails it. Either way the test body
        // does not run, so it never meets a null window.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs the test session bus (scripts/with-services)";
        ASSERT_EQ(std::system("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null"), 0)
            << "python3-pyatspi (scripts/packages.txt) is needed";
        Settings settings;
        settings.answer_timeout = 10s; // the first start of the accessibility bus on a loaded machine
        window = std::make_unique<Window>(settings);
        // Waits longer than answer_timeout, so the bridge can reach its own verdict first.
        ASSERT_EQ(window->bridge->wait_settled(20s), Status::Registered);
    }

    std::unique_ptr<Window> window;
    const std::string pid = std::to_string(::getpid());
};

TEST_F(AtspiBridgeOnTheBus, AReaderSeesTheTreeAndItsRequestsReachTheWindow)
{
    const std::string seen = probe("tree " + pid);
    // Tab-separated: depth, role, label, states, value. The slider is at depth 2 because its
    // parent is the window, not the sidebar.
    EXPECT_EQ(seen,
        "0\tapplication\tSorvane Bridge Test\t\t\n"
        "1\tframe\tSorvane\tenabled\t\n"
        "2\tpanel\tSidebar\tenabled\t\n"
        "3\tpush button\tAll Songs\tenabled,selected\t\n"
        "3\tpush button\tFavorites\tenabled\t\n"
        "2\tslider\tVolume\tenabled\t40\n");
    EXPECT_TRUE(window->bridge->listening());

    EXPECT_EQ(probe("activate " + pid + " Favorites"), "");
    EXPECT_EQ(probe("set-value " + pid + " Volume 140"), "");
    // Requests arrive through the window's thread, after the probe may have ended, so they are
    // polled for. The indexing below needs both.
    ASSERT_TRUE(eventually([&] { return window->requests().size() == 2; }));
    const auto requests = window->requests();
    ASSERT_TRUE(std::holds_alternative<a11y::Activate>(requests[0]));
    EXPECT_EQ(std::get<a11y::Activate>(requests[0]).id, FAVORITES);
    ASSERT_TRUE(std::holds_alternative<a11y::SetValue>(requests[1]));
    EXPECT_EQ(std::get<a11y::SetValue>(requests[1]).id, VOLUME);
    EXPECT_EQ(std::get<a11y::SetValue>(requests[1]).value, 100) << "kept in the slider's range";

    // The window applies them: the reader sees the new states.
    window->show(tree(true, 100, false));
    // Every attempt runs a new probe, as show() returns before the tree is published.
    ASSERT_TRUE(eventually([&] {
        return probe("tree " + pid).find("3\tpush button\tFavorites\tenabled,selected\t\n") != std::string::npos;
    }));
}

TEST_F(AtspiBridgeOnTheBus, AFocusChangeIsAnEvent)
{
    EXPECT_NE(probe("tree " + pid), "");
    // Not probe(), which reads to the end: here the tree must change while the script is still
    // running.
    const std::string command = "/usr/bin/python3 " + std::string(SORVANE_SOURCE_DIR)
        + "/tests/ui/accessibility_probe.py focus " + pid + " 10 2>&1";
    FILE* focus = ::popen(command.c_str(), "r");
    ASSERT_TRUE(focus);
    std::array<char, 512> line {};
    // Blocks until the script reports that it is ready; a focus change shown earlier could be
    // missed. End of output reads as an empty text.
    const std::string ready = std::fgets(line.data(), line.size(), focus) ? line.data() : "";
    EXPECT_EQ(ready, "ready\n");
    // Differs from the starting tree only in the slider's focus.
    window->show(tree(false, 40, true));
    const std::string seen = std::fgets(line.data(), line.size(), focus) ? line.data() : "";
    ::pclose(focus);
    EXPECT_EQ(seen, "focused\tVolume\n");
}

} // namespace
