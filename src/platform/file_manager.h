#pragma once

#include "util/result.h"

#include <filesystem>
#include <memory>
#include <string>

// "Show in File Manager": the desktop's file manager shows a file selected in its folder, through
// org.freedesktop.FileManager1.ShowItems on the session bus when a file manager owns or can be
// started for that name, else `xdg-open` on the folder. Nothing goes through a shell.
namespace platform::file_manager {

// "file://" and the path with every byte percent-encoded except A–Z a–z 0–9 - . _ ~ /.
std::string file_uri(const std::filesystem::path& path);

// Starts `xdg-open folder` (found on PATH) with its standard streams on /dev/null, without waiting;
// a detached thread reaps it and logs a non-zero exit. The error is the system's text.
util::Result<void> open_folder(const std::filesystem::path& folder);

// Owns one session-bus connection (made on the first call) with its event-loop thread. Main
// thread; the bus's replies arrive on the bus thread.
class FileManager {
public:
    FileManager();
    ~FileManager();
    FileManager(const FileManager&) = delete;
    FileManager& operator=(const FileManager&) = delete;

    // Asks the file manager to show `path`. With a FileManager1 service the call is sent and
    // succeeds at once (an error reply falls back to opening the folder); without one, the folder
    // is opened. Fails only when the folder opener cannot be started.
    util::Result<void> show_item(const std::filesystem::path& path);

private:
    struct Bus;
    std::unique_ptr<Bus> m_bus;
    bool m_bus_tried = false;
};

} // namespace platform::file_manager
