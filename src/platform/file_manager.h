#pragma once

#include "util/result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// "Show in File Manager": the desktop's file manager shows a file selected in its folder, through
// org.freedesktop.FileManager1.ShowItems on the session bus when a file manager owns or can be
// started for that name, else `xdg-open` on the folder. Nothing goes through a shell.
namespace platform::file_manager {

// "file://" and the path with every byte percent-encoded except A–Z a–z 0–9 - . _ ~ /.
std::string file_uri(const std::filesystem::path& path);

// Why xdg-open failed, from its wait status: its documented exit codes, or the signal that ended it.
std::string xdg_open_failure(int wait_status);

// Starts `xdg-open folder` (found on PATH) with its standard streams on /dev/null, without waiting;
// a detached thread reaps it, logs a failed end and hands its text to `on_failure` (on that
// thread). The error is the system's text, also for a program that was found but could not be
// executed. An end that cannot be learnt (reaped elsewhere) is logged, not reported.
util::Result<void> open_folder(
    const std::filesystem::path& folder, std::function<void(std::string)> on_failure = {});

// Owns one session-bus connection (made on the first call) with its event-loop thread. Main
// thread; the bus's replies arrive on the bus thread.
class FileManager {
public:
    // `wake` is called (from another thread) when a failure that came after show_item returned
    // waits in take_failure.
    explicit FileManager(std::function<void()> wake = {});
    ~FileManager();
    FileManager(const FileManager&) = delete;
    FileManager& operator=(const FileManager&) = delete;

    // Asks the file manager to show `path`. With a FileManager1 service the call is sent and
    // succeeds at once (an error reply falls back to opening the folder); without one, the folder
    // is opened. Fails when the folder opener cannot be started; what fails later (an error reply
    // whose fallback cannot start, xdg-open ending with a failure) waits in take_failure.
    util::Result<void> show_item(const std::filesystem::path& path);

    // The text of the latest failure that came after show_item returned, once.
    std::optional<std::string> take_failure();

private:
    struct Bus;
    struct Failures;
    std::unique_ptr<Bus> m_bus;
    std::shared_ptr<Failures> m_failures;
    bool m_bus_tried = false;
};

} // namespace platform::file_manager
