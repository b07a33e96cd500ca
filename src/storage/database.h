#pragma once

#include "jellyfin/model.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "storage/scope.h"
#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// The library database, reached only through the "sorvane-sqlite" thread. Requests are queued
// without waiting (capacity 32); write-behind requests log their failure on that thread, answered
// ones carry a one-shot reply.
namespace storage {

using jellyfin::model::Playlist;
using jellyfin::model::RemoteTrack;
using jellyfin::model::TrackPage;

template <typename T>
using Reply = rt::OneshotSender<util::Result<T>>;

struct StorePlaylists {
    AccountScope scope;
    std::vector<Playlist> playlists;
    Reply<void> reply;
};
struct PersistPlaylist {
    AccountScope scope;
    Playlist playlist;
};
struct RemovePlaylist {
    AccountScope scope;
    std::string playlist_id;
};
struct LoadPlaylists {
    AccountScope scope;
    Reply<std::vector<Playlist>> reply;
};
struct StorePage {
    AccountScope scope;
    std::string playlist_id;
    uint64_t start_index = 0;
    TrackPage page;
};
struct RecordRecentlyPlayed {
    AccountScope scope;
    RemoteTrack track;
};
struct StoreRepairedTrack {
    AccountScope scope;
    RemoteTrack track;
};
struct LoadPage {
    AccountScope scope;
    std::string playlist_id;
    uint64_t start_index = 0;
    uint64_t limit = 0;
    Reply<TrackPage> reply;
};
struct LoadCachedSnapshot {
    AccountScope scope;
    std::string playlist_id;
    Reply<TrackPage> reply;
};
struct PersistFavorite {
    AccountScope scope;
    std::string item_id;
    bool is_favorite = false;
};
struct PersistPlaylistMembership {
    AccountScope scope;
    std::string playlist_id;
    std::string item_id;
    bool added = false;
    std::vector<std::string> entry_ids;
};
struct ObservePlaylistMemberships {
    AccountScope scope;
    std::vector<PlaylistObservations> playlists;
};
struct PersistCachedAudioBitrate {
    AccountScope scope;
    std::string item_id;
    std::optional<uint64_t> bitrate_bps;
};
struct PersistCachedBpm {
    AccountScope scope;
    std::string item_id;
    std::optional<uint16_t> bpm;
};
struct SaveSettings {
    AccountScope scope;
    UiSettings settings;
    Reply<void> reply;
};
struct LoadSettings {
    AccountScope scope;
    Reply<std::optional<UiSettings>> reply;
};

// The closed set of requests, in protocol order.
using Command = std::variant<StorePlaylists, PersistPlaylist, RemovePlaylist, LoadPlaylists, StorePage,
    RecordRecentlyPlayed, StoreRepairedTrack, LoadPage, LoadCachedSnapshot, PersistFavorite, PersistPlaylistMembership,
    ObservePlaylistMemberships, PersistCachedAudioBitrate, PersistCachedBpm, SaveSettings, LoadSettings>;

inline constexpr size_t COMMAND_QUEUE_CAPACITY = 32;

namespace detail {
    struct CommandQueueState;
    struct SenderToken;
}

// The sending end of the request queue. Copies share one end; the queue closes for the receiver
// when the last copy is gone. Any thread.
class CommandSender {
public:
    // Never blocks: "Database is busy; retry the operation" when full, "Database worker stopped"
    // when the receiving end is gone. A refused command is dropped with its reply channel.
    util::Result<void> try_send(Command command) const;

private:
    friend std::pair<CommandSender, class CommandReceiver> command_queue(size_t capacity);
    explicit CommandSender(std::shared_ptr<detail::SenderToken> token)
        : m_token(std::move(token))
    {
    }
    std::shared_ptr<detail::SenderToken> m_token;
};

// The receiving end, owned by the storage thread. Dropping it drops every queued command and makes
// later sends fail.
class CommandReceiver {
public:
    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
    ~CommandReceiver();

    // Blocks until a command arrives; nullopt once every sender is gone and the queue is empty.
    std::optional<Command> receive();

private:
    friend std::pair<CommandSender, CommandReceiver> command_queue(size_t capacity);
    explicit CommandReceiver(std::shared_ptr<detail::CommandQueueState> state)
        : m_state(std::move(state))
    {
    }
    std::shared_ptr<detail::CommandQueueState> m_state;
};

std::pair<CommandSender, CommandReceiver> command_queue(size_t capacity = COMMAND_QUEUE_CAPACITY);

// The storage thread's body: opens and migrates `file`, then serves requests until the queue
// closes (or, when opening failed, answers every request with the opening error).
void database_worker(CommandReceiver receiver, std::filesystem::path file);

// The handle of the storage thread: the sending end of its queue. Cheap to copy; the thread lives
// as long as a copy exists. Any thread.
class Database {
public:
    // "sorvane.sqlite3" in the data folder. Success says nothing about the file: it is opened on
    // the new thread, and a file that cannot be used shows as failing replies.
    static util::Result<Database> open_user_database();
    // Starts the detached "sorvane-sqlite" thread on `file`.
    static util::Result<Database> spawn(std::filesystem::path file);

    explicit Database(CommandSender sender)
        : m_sender(std::move(sender))
    {
    }

    util::Result<void> try_send(Command command) const { return m_sender.try_send(std::move(command)); }

    // Answered requests. Each is queued at the call (its refusal is the task's result) and the
    // returned task awaits the reply; "Database worker stopped" when none comes.
    rt::Task<util::Result<void>> save_settings(AccountScope scope, UiSettings settings) const;
    rt::Task<util::Result<std::optional<UiSettings>>> load_settings(AccountScope scope) const;
    rt::Task<util::Result<std::vector<Playlist>>> load_playlists(AccountScope scope) const;
    rt::Task<util::Result<void>> store_playlists(AccountScope scope, std::vector<Playlist> playlists) const;
    rt::Task<util::Result<TrackPage>> load_cached_snapshot(AccountScope scope, std::string playlist_id) const;

    util::Result<void> queue_observe_playlist_memberships(
        AccountScope scope, std::string playlist_id, std::vector<MembershipObservation> observations) const;
    // An empty batch sends nothing.
    util::Result<void> queue_observe_playlist_memberships_batch(
        AccountScope scope, std::vector<PlaylistObservations> batch) const;

private:
    CommandSender m_sender;
};

} // namespace storage
