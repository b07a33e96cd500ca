/*
 * Shows a file in the desktop's file manager over the session bus, or opens its folder with
 * xdg-open when that is not possible. show_item connects once, asks whether the service exists and
 * sends an asynchronous request; an error reply falls back to open_folder on the bus thread.
 * open_folder leaves a detached thread to reap the child. Late failures from both paths meet in
 * the shared Failures record, where take_failure collects them after the wake.
 */
#include "platform/file_manager.h"

#include "util/log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::file_manager {
namespace {

    constexpr const char* SERVICE = "org.freedesktop.FileManager1";
    constexpr const char* OBJECT = "/org/freedesktop/FileManager1";
    // Limits each blocking query in service_available, which makes at most two, so a silent bus
    // holds up show_item for about half a second.
    constexpr std::chrono::milliseconds BUS_TIMEOUT { 250 };

    auto logger() { return util::log::get("sorvane_talv::platform"); }

    // The slash counts as unreserved so that the separators of a path survive in the URI.
    bool unreserved(unsigned char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~' || c == '/';
    }

} // namespace

std::string file_uri(const std::filesystem::path& path)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char ch : path.native()) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and
        // index outside HEX.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            uri += ch;
        } else {
            uri += '%';
            // High four bits first, then the low four: a space (0x20) becomes %20 and the byte
            // 0xC3 becomes %C3.
            uri += HEX[c >> 4];
            uri += HEX[c & 15];
        }
    }
    return uri;
}

std::string xdg_open_failure(int wait_status)
{
    // The signal and exit tests come first because WEXITSTATUS only has a meaning for a process
    // that exited normally.
    if (WIFSIGNALED(wait_status))
        return fmt::format("xdg-open was ended by signal {}", WTERMSIG(wait_status));
    if (!WIFEXITED(wait_status))
        return fmt::format("xdg-open ended with status {}", wait_status);
    // xdg-open's own exit codes (xdg-utils).
    switch (WEXITSTATUS(wait_status)) {
    case 1:
        return "xdg-open did not accept its arguments";
    case 2:
        return "the folder does not exist";
    case 3:
        return "no program to open folders is installed";
    case 4:
        return "the program that opens folders failed";
    // The shell's codes for a program it could not run.
    case 126:
        return "xdg-open could not run a program it needs";
    case 127:
        return "xdg-open could not find a program it needs";
    default:
        return fmt::format("xdg-open ended with exit status {}", WEXITSTATUS(wait_status));
    }
}

util::Result<void> open_folder(const std::filesystem::path& folder, std::function<void(std::string)> on_failure)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These opens happen in the child alone, so the caller's own standard streams stay as they
    // are.
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    std::string program = "xdg-open";
    std::string argument = folder.native();
    // posix_spawnp takes mutable, null-terminated argument pointers; they point into the two local
    // strings, which must live until the call returns.
    std::vector<char*> argv { program.data(), argument.data(), nullptr };
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return util::fail(std::strerror(error));
    // xdg-open may wait for the opener it starts; nobody waits for it here.
    std::thread([pid, folder, on_failure = std::move(on_failure)] {
        int status = 0;
        pid_t waited = 0;
        // A signal handler can interrupt the wait before the child has ended, so EINTR only means
        // waiting again.
        do
            waited = waitpid(pid, &status, 0);
        while (waited < 0 && errno == EINTR);
        if (waited < 0) {
            const int wait_error = errno;
            // Reaped by someone else (SIGCHLD ignored): how it ended is unknown, and it may have
            // opened the folder, so nothing is reported as a failure.
            logger()->warn("Could not learn how xdg-open for {} ended: {}", folder.string(), std::strerror(wait_error));
            return;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return;
        const std::string text = xdg_open_failure(status);
        logger()->warn("xdg-open for {}: {}", folder.string(), text);
        if (on_failure)
            on_failure(text);
    }).detach();
    return {};
}

// Shared with the reaper threads and the bus's reply handlers, which may outlive the manager.
struct FileManager::Failures {
    std::mutex lock;
    // A single slot: a second failure before take_failure replaces the first.
    std::optional<std::string> latest;
    // Set in the constructor before any other thread can hold this object, and therefore read
    // without the lock.
    std::function<void()> wake;

    void report(std::string text)
    {
        {
            // The inner scope ends the lock before wake runs, so a callback that calls
            // take_failure at once does not deadlock.
            std::lock_guard guard(lock);
            latest = std::move(text);
        }
        if (wake)
            wake();
    }
};

// The proxies are declared after the connection they use, so they are destroyed before it.
struct FileManager::Bus {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> daemon;
    std::unique_ptr<sdbus::IProxy> file_manager;

    ~Bus()
    {
        // Runs before the members are destroyed, so the event loop has stopped by the time the
        // proxies go away. The connection is null when creating it threw.
        if (connection)
            connection->leaveEventLoop();
    }

    // A file manager owns the name, or the bus can start one for it.
    bool service_available()
    {
        try {
            // A running owner settles the question with one call; the list of startable names is
            // fetched only when there is none.
            bool owned = false;
            daemon->callMethod("NameHasOwner")
                .onInterface("org.freedesktop.DBus")
                .withTimeout(BUS_TIMEOUT)
                .withArguments(std::string(SERVICE))
                .storeResultsTo(owned);
            if (owned)
                return true;
            std::vector<std::string> names;
            daemon->callMethod("ListActivatableNames")
                .onInterface("org.freedesktop.DBus")
                .withTimeout(BUS_TIMEOUT)
                .storeResultsTo(names);
            return std::find(names.begin(), names.end(), SERVICE) != names.end();
        } catch (const sdbus::Error& e) {
            logger()->warn("Could not ask the session bus for a file manager: {}", e.what());
            return false;
        }
    }
};

FileManager::FileManager(std::function<void()> wake)
    : m_failures(std::make_shared<Failures>())
{
    m_failures->wake = std::move(wake);
}

FileManager::~FileManager() = default;

std::optional<std::string> FileManager::take_failure()
{
    std::lock_guard guard(m_failures->lock);
    // Reading and clearing under one lock hands each stored text out at most once.
    return std::exchange(m_failures->latest, std::nullopt);
}

util::Result<void> FileManager::show_item(const std::filesystem::path& path)
{
    if (!m_bus_tried) {
        // Set before the attempt, so a failed connection is not tried again on later calls and
        // they go straight to the folder.
        m_bus_tried = true;
        try {
            // Built in a local first: if a step throws, the half-made bus is dropped and m_bus
            // stays null.
            auto bus = std::make_unique<Bus>();
            bus->connection = sdbus::createSessionBusConnection();
            bus->daemon = sdbus::createProxy(*bus->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
            bus->file_manager = sdbus::createProxy(*bus->connection, SERVICE, OBJECT);
            bus->connection->enterEventLoopAsync();
            m_bus = std::move(bus);
        } catch (const sdbus::Error& e) {
            logger()->info("No session bus for the file manager: {}", e.what());
        }
    }
    const std::filesystem::path folder = path.parent_path();
    // Holds the shared record rather than this, because a reply or a reaper thread may report
    // after the manager is gone.
    std::function<void(std::string)> report
        = [failures = m_failures](std::string text) { failures->report(std::move(text)); };
    if (m_bus && m_bus->service_available()) {
        try {
            // Returning here means only that the request was sent. A refusal arrives later on the
            // bus thread, where the handler opens the folder itself and reports if even that
            // cannot start.
            m_bus->file_manager->callMethodAsync("ShowItems")
                .onInterface(SERVICE)
                .withArguments(std::vector<std::string> { file_uri(path) }, std::string())
                .uponReplyInvoke([folder, report](const sdbus::Error* error) {
                    if (!error)
                        return;
                    logger()->warn("The file manager did not show the item: {}", error->what());
                    if (auto opened = open_folder(folder, report); !opened) {
                        logger()->warn("Could not open {}: {}", folder.string(), opened.error().text());
                        report(opened.error().text());
                    }
                });
            return {};
        } catch (const sdbus::Error& e) {
            // A request that could not be sent falls through to opening the folder below.
            logger()->warn("Could not ask the file manager: {}", e.what());
        }
    }
    return open_folder(folder, std::move(report));
}

} // namespace platform::file_manager
