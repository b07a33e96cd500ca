/*
 * Keeps all work on the database connection on one detached thread. Database methods pack their
 * arguments into a command and put it on a bounded queue; database_worker opens the file, then
 * takes the commands in order and runs them through Serve, or through Refuse when opening failed.
 * Commands with a reply channel answer through a oneshot that await_reply turns into a task, while
 * the others only log a failure. Both queue ends share one CommandQueueState: the worker ends once
 * the senders are gone and the queue is drained, and sending fails once the receiver is gone.
 */
#include "storage/database.h"

#include "rt/oneshot_async.h"
#include "storage/library_data.h"
#include "storage/pages.h"
#include "storage/schema.h"
#include "util/app_paths.h"
#include "util/log.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace storage {

namespace detail {

    // The mutex guards the deque and both flags; the capacity is set once. Only the receiver waits
    // on `ready`, as a full queue makes a send fail instead of wait.
    struct CommandQueueState {
        explicit CommandQueueState(size_t queue_capacity)
            : capacity(queue_capacity)
        {
        }
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Command> commands;
        size_t capacity;
        bool senders_gone = false;
        bool receiver_gone = false;
    };

    // Shared by every copy of one sender; its end closes the queue for the receiver.
    struct SenderToken {
        explicit SenderToken(std::shared_ptr<CommandQueueState> queue_state)
            : state(std::move(queue_state))
        {
        }
        ~SenderToken()
        {
            {
                // Set under the lock so that the receiver cannot check the flag, miss the change
                // and then sleep through the notify.
                std::lock_guard lock(state->mutex);
                state->senders_gone = true;
            }
            state->ready.notify_all();
        }
        SenderToken(const SenderToken&) = delete;
        SenderToken& operator=(const SenderToken&) = delete;

        std::shared_ptr<CommandQueueState> state;
    };

} // namespace detail

namespace {

    constexpr const char* BUSY = "Database is busy; retry the operation";
    // Seen both when a command cannot be sent and when a queued one is dropped without an answer.
    constexpr const char* STOPPED = "Database worker stopped";

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::storage"); }

    template <typename T>
    void answer(Reply<T>& reply, util::Result<T> result)
    {
        // A requester that went away is not told.
        reply.send(std::move(result));
    }

    // `sentence` needs one {} for the error message. It is a runtime format string, so a wrong one
    // is not caught at compile time.
    template <typename T>
    void warn_on_failure(const util::Result<T>& result, const char* sentence)
    {
        if (!result)
            logger()->warn(fmt::runtime(sentence), result.error().message);
    }

    // Normal mode: runs each request on the open connection.
    struct Serve {
        // Borrowed from `opened` in database_worker, which outlives the command loop.
        Connection& db;

        // The overload is picked by command type, so a new kind of command without a handler here
        // does not compile.
        void handle(StorePlaylists& c) { answer(c.reply, store_playlists(db, c.scope, c.playlists)); }
        void handle(PersistPlaylist& c)
        {
            // No reply channel: the requester learns only whether the command was queued, and a
            // failed write ends up in the log.
            warn_on_failure(store_playlists(db, c.scope, { c.playlist }), "Could not persist renamed playlist: {}");
        }
        void handle(RemovePlaylist& c)
        {
            warn_on_failure(remove_playlist(db, c.scope, c.playlist_id), "Could not remove cached playlist: {}");
        }
        void handle(LoadPlaylists& c) { answer(c.reply, load_playlists(db, c.scope)); }
        void handle(StorePage& c)
        {
            warn_on_failure(store_page(db, c.scope, c.playlist_id, c.start_index, c.page),
                "Could not cache Jellyfin playlist page: {}");
        }
        void handle(RecordRecentlyPlayed& c)
        {
            warn_on_failure(
                record_recently_played(db, c.scope, c.track), "Could not record Recently Played track: {}");
        }
        void handle(StoreRepairedTrack& c)
        {
            warn_on_failure(
                store_repaired_track(db, c.scope, c.track), "Could not cache repaired Jellyfin metadata: {}");
        }
        void handle(LoadPage& c) { answer(c.reply, load_page(db, c.scope, c.playlist_id, c.start_index, c.limit)); }
        void handle(LoadCachedSnapshot& c) { answer(c.reply, load_cached_snapshot(db, c.scope, c.playlist_id)); }
        void handle(PersistFavorite& c)
        {
            warn_on_failure(
                persist_favorite(db, c.scope, c.item_id, c.is_favorite), "Could not persist favorite state: {}");
        }
        void handle(PersistPlaylistMembership& c)
        {
            warn_on_failure(persist_playlist_membership(db, c.scope, c.playlist_id, c.item_id, c.added, c.entry_ids),
                "Could not persist playlist membership: {}");
        }
        void handle(ObservePlaylistMemberships& c)
        {
            // Serves both queue_observe methods; a single playlist arrives as a batch of one.
            warn_on_failure(observe_playlist_memberships(db, c.scope, c.playlists),
                "Could not persist observed playlist memberships: {}");
        }
        void handle(PersistCachedAudioBitrate& c)
        {
            warn_on_failure(persist_cached_audio_bitrate(db, c.scope, c.item_id, c.bitrate_bps),
                "Could not persist cached audio bitrate: {}");
        }
        void handle(PersistCachedBpm& c)
        {
            warn_on_failure(persist_cached_bpm(db, c.scope, c.item_id, c.bpm), "Could not persist cached BPM: {}");
        }
        void handle(SaveSettings& c) { answer(c.reply, save_settings(db, c.scope, c.settings)); }
        void handle(LoadSettings& c) { answer(c.reply, load_settings(db, c.scope)); }
    };

    // Failed mode: answered requests get the opening error's own text, the rest are dropped.
    struct Refuse {
        const util::Error& error;

        template <typename C>
        void handle(C& c)
        {
            // Decided at compile time for each command type. The bare error converts to whatever
            // result type that reply carries.
            if constexpr (requires { c.reply; })
                c.reply.send(tl::unexpected(error));
        }
    };

    // An unexpected exception (out of memory) fails one request, never the thread.
    template <typename Handler>
    void dispatch(Handler& handler, Command& command)
    {
        try {
            // If the handler throws before answering, the reply channel dies with the command at
            // the end of the worker's loop pass, and the requester gets STOPPED although the
            // worker goes on.
            std::visit([&](auto& c) { handler.handle(c); }, command);
        } catch (const std::exception& e) {
            logger()->error("Database request failed: {}", e.what());
        }
    }

    template <typename T>
    rt::Task<util::Result<T>> await_reply(util::Result<void> sent, rt::OneshotReceiver<util::Result<T>> receiver)
    {
        // A command that was never queued gets no answer, so its send error is returned without
        // waiting.
        if (!sent)
            co_return tl::unexpected(sent.error());
        auto value = co_await rt::receive(std::move(receiver));
        // Two layers: an empty optional means the reply was dropped unsent, while a storage error
        // arrives inside the value.
        if (!value)
            co_return util::fail(STOPPED);
        co_return std::move(*value);
    }

} // namespace

// --- queue

std::pair<CommandSender, CommandReceiver> command_queue(size_t capacity)
{
    auto state = std::make_shared<detail::CommandQueueState>(capacity);
    // Only the sender side holds the token, so its destruction marks the end of the last sender
    // copy even while the receiver keeps the state alive.
    return { CommandSender(std::make_shared<detail::SenderToken>(state)), CommandReceiver(state) };
}

util::Result<void> CommandSender::try_send(Command command) const
{
    if (!m_token)
        return util::fail(STOPPED);
    auto& state = *m_token->state;
    {
        std::lock_guard lock(state.mutex);
        if (state.receiver_gone)
            return util::fail(STOPPED);
        // The command being run has already left the deque and does not count: with capacity 2,
        // one running and two queued, the next send fails with BUSY.
        if (state.commands.size() >= state.capacity)
            return util::fail(BUSY);
        state.commands.push_back(std::move(command));
    }
    state.ready.notify_one();
    return {};
}

CommandReceiver::~CommandReceiver()
{
    // A moved-from receiver has no state and must not close the queue.
    if (!m_state)
        return;
    std::deque<Command> dropped;
    {
        std::lock_guard lock(m_state->mutex);
        // Flag and swap share one lock, so no send can add a command after the queue was emptied.
        m_state->receiver_gone = true;
        dropped.swap(m_state->commands);
    }
    // Dropped outside the lock: their reply channels tell the requesters "Database worker stopped".
}

std::optional<Command> CommandReceiver::receive()
{
    std::unique_lock lock(m_state->mutex);
    m_state->ready.wait(lock, [&] { return !m_state->commands.empty() || m_state->senders_gone; });
    // Empty here means the senders are gone. Commands still queued at that point are handed out
    // first: with three left, three calls return them and the fourth returns nullopt.
    if (m_state->commands.empty())
        return std::nullopt;
    Command command = std::move(m_state->commands.front());
    m_state->commands.pop_front();
    return command;
}

// --- worker

void database_worker(CommandReceiver receiver, std::filesystem::path file)
{
    pthread_setname_np(pthread_self(), "sorvane-sqlite");
    // Run at once, so that an exception while opening becomes an ordinary error and takes the same
    // path as a returned one.
    auto opened = [&]() -> util::Result<Connection> {
        try {
            return open_database(file);
        } catch (const std::exception& e) {
            return util::fail(e.what());
        }
    }();
    if (!opened) {
        logger()->error("Could not initialize Sorvane database: {}", opened.error().message);
        Refuse refuse { opened.error() };
        // The worker stays to answer with the opening error; returning at once would leave
        // requesters with only STOPPED. Opening is not tried again.
        while (auto command = receiver.receive())
            dispatch(refuse, *command);
        return;
    }
    Serve serve { *opened };
    while (auto command = receiver.receive())
        dispatch(serve, *command);
}

// --- handle

util::Result<Database> Database::open_user_database()
{
    auto root = util::app_paths::data_root();
    if (!root)
        return tl::unexpected(root.error());
    return spawn(*root / DATABASE_FILE_NAME);
}

util::Result<Database> Database::spawn(std::filesystem::path file)
{
    auto [sender, receiver] = command_queue(COMMAND_QUEUE_CAPACITY);
    try {
        // Success means only that the thread started. The file is opened on the worker, so an
        // opening error reaches callers later, as the answer to their requests.
        std::thread(database_worker, std::move(receiver), std::move(file)).detach();
    } catch (const std::system_error& e) {
        return util::fail(fmt::format("Could not start database worker: {}", e.code().message()));
    }
    return Database(std::move(sender));
}

rt::Task<util::Result<void>> Database::save_settings(AccountScope scope, UiSettings settings) const
{
    auto [tx, rx] = rt::oneshot<util::Result<void>>();
    // Not a coroutine: the command is queued during this call, even if the returned task is never
    // awaited, so requests keep the order of the calls.
    auto sent = try_send(SaveSettings { std::move(scope), std::move(settings), std::move(tx) });
    return await_reply(std::move(sent), std::move(rx));
}

rt::Task<util::Result<std::optional<UiSettings>>> Database::load_settings(AccountScope scope) const
{
    // An empty optional inside a successful result is distinct from a failed load.
    auto [tx, rx] = rt::oneshot<util::Result<std::optional<UiSettings>>>();
    auto sent = try_send(LoadSettings { std::move(scope), std::move(tx) });
    return await_reply(std::move(sent), std::move(rx));
}

rt::Task<util::Result<std::vector<Playlist>>> Database::load_playlists(AccountScope scope) const
{
    auto [tx, rx] = rt::oneshot<util::Result<std::vector<Playlist>>>();
    auto sent = try_send(LoadPlaylists { std::move(scope), std::move(tx) });
    return await_reply(std::move(sent), std::move(rx));
}

rt::Task<util::Result<void>> Database::store_playlists(AccountScope scope, std::vector<Playlist> playlists) const
{
    auto [tx, rx] = rt::oneshot<util::Result<void>>();
    auto sent = try_send(StorePlaylists { std::move(scope), std::move(playlists), std::move(tx) });
    return await_reply(std::move(sent), std::move(rx));
}

rt::Task<util::Result<TrackPage>> Database::load_cached_snapshot(AccountScope scope, std::string playlist_id) const
{
    auto [tx, rx] = rt::oneshot<util::Result<TrackPage>>();
    auto sent = try_send(LoadCachedSnapshot { std::move(scope), std::move(playlist_id), std::move(tx) });
    return await_reply(std::move(sent), std::move(rx));
}

util::Result<void> Database::queue_observe_playlist_memberships(
    AccountScope scope, std::string playlist_id, std::vector<MembershipObservation> observations) const
{
    std::vector<PlaylistObservations> batch;
    batch.push_back(PlaylistObservations { std::move(playlist_id), std::move(observations) });
    // Success means queued, not written.
    return try_send(ObservePlaylistMemberships { std::move(scope), std::move(batch) });
}

util::Result<void> Database::queue_observe_playlist_memberships_batch(
    AccountScope scope, std::vector<PlaylistObservations> batch) const
{
    // An empty batch takes no queue slot and succeeds even when the worker has stopped.
    if (batch.empty())
        return {};
    return try_send(ObservePlaylistMemberships { std::move(scope), std::move(batch) });
}

} // namespace storage
