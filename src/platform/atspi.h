#pragma once

// The window's accessibility tree on the AT-SPI 2 accessibility bus, where screen readers (Orca)
// and other assistive tools read it. A bus thread ("sv-atspi") asks the session bus for the
// accessibility bus's address (org.a11y.Bus), connects, embeds the application in the registry's
// desktop and serves one object per node of the latest tree the window published: Accessible,
// Component, Action for buttons and rows, Value for sliders, and the events between two trees.
// Activations and values that tools ask for are queued for the window's next frame, and the window
// is woken for it.
//
// The window's side (`tk::accessibility::Peer`) never waits: it hands over a tree and takes the
// queued requests. Until a tool reads the tree or registers for its events the window builds none.
// When no accessibility bus answers within the time-out, nothing is registered and the bridge stays
// silent.

#include "tk/accessibility.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform::atspi {

inline constexpr const char* ROOT_PATH = "/org/a11y/atspi/accessible/root";
inline constexpr const char* NODE_PATH_PREFIX = "/org/a11y/atspi/accessible/";

struct Settings {
    // How long the session bus, the accessibility bus and its registry may take to answer.
    std::chrono::milliseconds answer_timeout { 1000 };
    // How long stop waits for the bus thread before leaving it to end alone.
    std::chrono::milliseconds shutdown_timeout { 1000 };
    // How long a first reader's call waits for the window to build its first tree.
    std::chrono::milliseconds first_tree_timeout { 500 };
    // The application's name in the desktop's list.
    std::string application_name = "Sorvane";
    // The accessibility bus's address; empty asks org.a11y.Bus on the session bus.
    std::string bus_address;
};

enum class Status { Connecting, Registered, Unavailable };

class Bridge final : public tk::accessibility::Peer {
public:
    struct Core;

    // Starts the bus thread. `wake` is called from it whenever the window should draw a frame (a
    // reader appeared, a request is queued); it must not block.
    static std::shared_ptr<Bridge> start(Settings settings, std::function<void()> wake);
    ~Bridge() override;

    // Ends the bus thread (unregistering from the desktop), waiting at most the shutdown bound.
    void stop();

    Status status() const;
    // Waits until the bridge registered or gave up; returns the status then.
    Status wait_settled(std::chrono::milliseconds timeout) const;
    // The bus's unique name of the application's connection (empty until registered).
    std::string bus_name() const;

    bool listening() const override;
    void publish(tk::accessibility::Tree tree) override;
    std::vector<tk::accessibility::Request> take_requests() override;

    explicit Bridge(std::shared_ptr<Core> core);

private:
    std::shared_ptr<Core> m_core;
};

} // namespace platform::atspi
