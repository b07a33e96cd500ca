#include "app/saved_sign_in.h"

#include "jellyfin/session.h"

#include <condition_variable>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace app::saved_sign_in {
namespace {

    // Shared by the waiting start and the reading thread, which may outlive the wait.
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Restored> result;
    };

    Restored timed_out()
    {
        const std::string detail
            = fmt::format("Couldn't access platform secure storage: no answer within {} s", READ_TIME_OUT.count());
        return Restored { util::fail(fmt::format("Could not read saved session: {}", detail)),
            util::fail(fmt::format("Could not read last Jellyfin server URL: {}", detail)) };
    }

} // namespace

Restored read_keyring()
{
    auto session = jellyfin::session::restore_session();
    auto server_url = jellyfin::session::restore_server_url();
    return Restored { std::move(session), std::move(server_url) };
}

Restored read_until(std::chrono::steady_clock::time_point deadline, Reader read)
{
    auto slot = std::make_shared<Slot>();
    std::thread([slot, read = std::move(read)] {
        pthread_setname_np(pthread_self(), "sv-keyring");
        Restored restored = read();
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(restored);
        slot->done.notify_all();
    }).detach();
    std::unique_lock lock(slot->mutex);
    if (!slot->done.wait_until(lock, deadline, [&] { return slot->result.has_value(); }))
        return timed_out();
    return std::move(*slot->result);
}

} // namespace app::saved_sign_in
