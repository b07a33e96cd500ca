/*
 * Runs the database worker on its own thread and ties that thread to an owner. start gives the
 * queue's receiver to the thread and returns the sending side as a Database next to the
 * StorageThread. The promise fulfilled at the thread's end lets stop wait with a time limit, which
 * a plain join cannot do.
 */
#include "app/storage_thread.h"

#include "rt/thread_class.h"
#include "storage/schema.h"
#include "util/app_paths.h"
#include "util/log.h"

#include <fmt/format.h>
#include <system_error>

namespace app::storage_thread {

namespace {

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

} // namespace

util::Result<Started> StorageThread::start(std::filesystem::path file)
{
    auto [sender, receiver] = storage::command_queue(storage::COMMAND_QUEUE_CAPACITY);
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    std::thread thread;
    try {
        thread = std::thread(
            [receiver = std::move(receiver), file = std::move(file), finished = std::move(finished)]() mutable {
                // A background thread: the frame thread that sends to it keeps its core.
                rt::enter_batch_class();
                storage::database_worker(std::move(receiver), std::move(file));
                // Set only after the worker has returned, so once the future is ready the join in
                // stop has next to nothing to wait for.
                finished.set_value();
            });
    } catch (const std::system_error& e) {
        return util::fail(fmt::format("Could not start database worker: {}", e.code().message()));
    }
    return Started { storage::Database(std::move(sender)),
        std::unique_ptr<StorageThread>(new StorageThread(std::move(thread), std::move(done))) };
}

util::Result<Started> StorageThread::start_for_user()
{
    auto root = util::app_paths::data_root();
    if (!root)
        return tl::unexpected(root.error());
    return start(*root / storage::DATABASE_FILE_NAME);
}

StorageThread::~StorageThread() { stop(); }

bool StorageThread::stop(std::chrono::milliseconds limit)
{
    if (!m_thread.joinable())
        return true;
    if (m_finished.wait_for(limit) != std::future_status::ready) {
        logger()->warn("Storage thread still busy after {} ms; leaving it to finish", limit.count());
        // Also makes the thread unjoinable, so the destructor's later stop returns at once.
        // Destroying a joinable std::thread would end the program.
        m_thread.detach();
        return false;
    }
    m_thread.join();
    return true;
}

} // namespace app::storage_thread
