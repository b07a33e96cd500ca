#pragma once

#include "storage/database.h"
#include "util/result.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

// The storage thread as the application runs it: owned and joined rather than detached, so its
// queued requests (and its last log line) are done before its owner is gone.
namespace app::storage_thread {

// How long stopping waits for queued requests before it leaves the thread running.
inline constexpr std::chrono::seconds STOP_LIMIT { 10 };

class StorageThread;

struct Started {
    storage::Database database; // the first handle; the thread ends once every copy is gone
    std::unique_ptr<StorageThread> thread;
};

class StorageThread {
public:
    // Starts "sorvane-sqlite" on `file` ("Could not start database worker: {}").
    static util::Result<Started> start(std::filesystem::path file);
    // On "sorvane.sqlite3" in the data folder.
    static util::Result<Started> start_for_user();

    StorageThread(const StorageThread&) = delete;
    StorageThread& operator=(const StorageThread&) = delete;
    // Stops with STOP_LIMIT.
    ~StorageThread();

    // Waits until the thread has served what was queued and ended, then joins it. The thread ends
    // only when no handle is left: drop them (and the tasks holding them) first. Past `limit` the
    // thread is logged and left to finish alone; false then. Later calls return at once.
    bool stop(std::chrono::milliseconds limit = STOP_LIMIT);

private:
    StorageThread(std::thread thread, std::future<void> finished)
        : m_thread(std::move(thread))
        , m_finished(std::move(finished))
    {
    }
    std::thread m_thread;
    std::future<void> m_finished;
};

} // namespace app::storage_thread
