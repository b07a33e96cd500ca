#pragma once

// A private D-Bus session bus for one test process, and a small runner for client programs
// (playerctl, dbus-send) that captures their output.

#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

// Starts `dbus-daemon --session` on its own socket and stops it (by its pid) when dropped.
// `export_address` points DBUS_SESSION_BUS_ADDRESS of this process (and its children) at it.
// Without activation the bus starts no service on demand: a client asking for the keyring
// (org.freedesktop.secrets) gets ServiceUnknown at once instead of a second keyring daemon.
class PrivateSessionBus {
public:
    enum class Activation { system_services, none };
    explicit PrivateSessionBus(Activation activation = Activation::system_services);
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return m_address; }
    bool running() const { return !m_address.empty(); }
    void export_address() const;

private:
    pid_t m_pid = 0;
    std::string m_address;
    std::string m_config; // the configuration file of a bus without activation
};

struct ProgramResult {
    int status = -1; // the exit status, -1 when it could not run or was killed
    std::string out; // standard output, trailing newline removed
};

// Runs `args` (looked up on PATH) with this process's environment and waits for it.
ProgramResult run_program(const std::vector<std::string>& args);

} // namespace test_support
