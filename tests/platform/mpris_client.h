/*
 * Two polling helpers ask the bus daemon who owns a name, and a client talks to one object through
 * a proxy whose signal handlers turn each signal into a line of text. Those lines are appended
 * under a mutex on the proxy's event-loop thread and consumed in order on the test thread. Only
 * signals that arrive after construction are recorded, so a test builds the client before the
 * update it wants to observe.
 */
#pragma once

// A D-Bus client of the player's MPRIS object, as a media panel would be one: it reads properties,
// calls methods and records the signals it receives, in arrival order. Uses its own connection to
// the session bus named by DBUS_SESSION_BUS_ADDRESS.

#include "platform/mpris.h"

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <thread>
#include <vector>

namespace mpris_test {

using namespace std::chrono_literals;

// Puts the question to the bus daemon itself over a fresh connection, so an absent name gives
// false rather than an error from a missing peer.
inline bool name_owned(const std::string& name)
{
    auto connection = sdbus::createSessionBusConnection();
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owned);
    return owned;
}

// Asks at least once, even with a zero timeout; passing false for `owned` waits for the name to be
// released.
inline bool wait_owned(const std::string& name, bool owned = true, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (name_owned(name) != owned) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class Client {
public:
    // The name need not have an owner yet. The proxy takes over the connection and runs its event
    // loop on a thread of its own, where the handlers below are called.
    explicit Client(std::string name = platform::mpris::BUS_NAME)
        : m_proxy(sdbus::createProxy(sdbus::createSessionBusConnection(), name, platform::mpris::OBJECT_PATH))
    {
        m_proxy->uponSignal("PropertiesChanged")
            .onInterface("org.freedesktop.DBus.Properties")
            .call([this](const std::string& interface, const std::map<std::string, sdbus::Variant>& changed,
                      const std::vector<std::string>&) {
                std::string names;
                // The map iterates in key order, so the joined names are sorted: CanPlay and
                // CanGoNext give "CanGoNext,CanPlay". Expected lines must list them that way.
                for (const auto& [key, value] : changed)
                    names += (names.empty() ? "" : ",") + key;
                record(interface == platform::mpris::PLAYER_INTERFACE ? "changed " + names
                                                                      : "changed " + interface + " " + names);
            });
        m_proxy->uponSignal("Seeked").onInterface(platform::mpris::PLAYER_INTERFACE).call([this](std::int64_t us) {
            record(fmt::format("seeked {}", us));
        });
        m_proxy->finishRegistration();
    }

    sdbus::Variant get(const std::string& property, const std::string& interface = platform::mpris::PLAYER_INTERFACE)
    {
        return m_proxy->getProperty(property).onInterface(interface);
    }
    // T must match the property's D-Bus type exactly, such as std::int64_t for Position, because a
    // Variant does not convert between number types.
    template <typename T> T value(const std::string& property) { return get(property).get<T>(); }

    std::map<std::string, sdbus::Variant> get_all(const std::string& interface = platform::mpris::PLAYER_INTERFACE)
    {
        std::map<std::string, sdbus::Variant> all;
        m_proxy->callMethod("GetAll")
            .onInterface("org.freedesktop.DBus.Properties")
            .withArguments(interface)
            .storeResultsTo(all);
        return all;
    }

    std::map<std::string, sdbus::Variant> metadata()
    {
        return value<std::map<std::string, sdbus::Variant>>("Metadata");
    }

    // Blocks until the reply arrives, so the player has handled the call when this returns; an
    // error reply or 5 s without one throws sdbus::Error.
    void call(const std::string& method)
    {
        m_proxy->callMethod(method).onInterface(platform::mpris::PLAYER_INTERFACE).withTimeout(5s);
    }

    // Waits until a signal equal to `line` arrived; returns every signal received before it.
    std::vector<std::string> signals_until(const std::string& line, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(m_lock);
        std::vector<std::string> before;
        // The scan starts at m_taken, so a line that came before this call is found at once.
        // Waiting releases the lock, which lets record() append.
        const bool seen = m_changed.wait_for(lock, timeout, [&] {
            for (std::size_t i = m_taken; i < m_signals.size(); ++i)
                if (m_signals[i] == line)
                    return true;
            return false;
        });
        // Consumes up to and including the match. With a, b, c pending, waiting for b returns {a}
        // and leaves c for the next call. After a timeout the pending lines are drained and the
        // marker is added, so a comparison with an empty list fails.
        while (m_taken < m_signals.size()) {
            const std::string s = m_signals[m_taken++];
            if (s == line)
                return before;
            before.push_back(s);
        }
        if (!seen)
            before.push_back("<timed out>");
        return before;
    }

private:
    void record(std::string line)
    {
        std::lock_guard lock(m_lock);
        m_signals.push_back(std::move(line));
        m_changed.notify_all();
    }

    std::unique_ptr<sdbus::IProxy> m_proxy;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_signals;
    // Index of the first signal not yet handed out, guarded by m_lock; entries before it stay in
    // m_signals.
    std::size_t m_taken = 0;
};

} // namespace mpris_test
