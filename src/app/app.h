#pragma once

#include "app/api_event.h"
#include "app/artwork_key.h"
#include "app/download_registry.h"
#include "app/item_id_map.h"
#include "app/library_state.h"
#include "app/membership_discovery.h"
#include "app/offline_library.h"
#include "app/saved_sign_in.h"
#include "app/sort_keys.h"
#include "app/task_handles.h"
#include "jellyfin/model.h"
#include "local/fixture_track.h"
#include "local/radio.h"
#include "local/table_sort.h"
#include "platform/file_manager.h"
#include "playback/audio_preferences.h"
#include "playback/controller.h"
#include "playback/queue.h"
#include "tk/context.h"
#include "tk/scroll.h"
#include "tk/scroll_route.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace rt {
class Runtime;
class Semaphore;
class Clock;
template <typename T> class Channel;
} // namespace rt
namespace storage {
class Database;
}
namespace app::storage_thread {
class StorageThread;
}
namespace analysis::server::client {
class ServerTrackAnalysisResolver;
}
namespace local::file_cache {
class FileCache;
}

namespace app {

// A track start waiting for the check of its cached file.
struct CachePlaybackRequest {
    std::optional<jellyfin::model::RemoteTrack> metadata;
    std::string item_id;
    std::string title;
    std::optional<std::string> source;
    std::uint64_t request_id = 0;
    std::uint64_t start_ticks = 0;
    std::uint64_t duration_ticks = 0;
    bool resume = false;
};

// A start or seek the controller has not answered yet. The window shows its outcome at once and
// keeps what it needs to undo it should the controller refuse.
struct PendingControllerAnswer {
    enum class Kind { TrackStart, StationStart, Seek, CacheHandoff };
    Kind kind = Kind::TrackStart;
    playback::controller::Answer answer;
    std::string item_id; // the track (empty for a station)
    std::string title;
    std::optional<std::string> source;
    std::uint64_t ticks = 0; // a start's or seek's target, the hand-off's position
    bool resume = false; // a start: plays once answered; a seek: was playing before it
    std::uint64_t generation = 0; // `session_generation` when sent
    std::uint64_t play_pause_count = 0; // `play_pause_commands` when sent
    playback::queue::QueueList held_list; // released once answered
};

// One network page in flight: the stamp it was started with, its view and its first row.
struct PageRequest {
    RequestStamp stamp;
    std::string view_id;
    std::size_t start = 0;
};

// The last further page that failed twice: shown by the content page until the next try.
struct PageFailure {
    std::string view_id;
    std::size_t start = 0;
    std::string message;
    bool operator==(const PageFailure&) const = default;
};

// Whether the server's library query serves the view (else it is fetched as a playlist).
bool is_library_cache_id(std::string_view view_id);

// The title of a virtual library view ("All Songs", …); none for other ids.
std::optional<std::string> library_view_title(std::string_view view_id);

// Appends the page to the file named by SORVANE_TRACK_TRACE (read on every call), one write per
// page; silently nothing when unset or unopenable.
void trace_track_page(
    std::string_view source, std::string_view view_id, std::size_t start, const jellyfin::model::TrackPage& page);
// The trace's text of one page (header line, then a line per item), each line ending in "\n".
std::string track_page_trace(
    std::string_view source, std::string_view view_id, std::size_t start, const jellyfin::model::TrackPage& page);

// "audio-original-v1:{server without trailing /}:{user}:{item}".
std::string audio_cache_key(const jellyfin::model::Session& session, std::string_view item_id);
// The same key written over `out` (no allocation once `out` is large enough).
void write_audio_cache_key(std::string& out, const jellyfin::model::Session& session, std::string_view item_id);

// The transcoded stream a track plays from, and the untranscoded file the audio cache downloads
// (server address without trailing "/").
std::string playable_audio_url(std::string_view server_url, std::string_view item_id);
std::string original_audio_cache_url(std::string_view server_url, std::string_view item_id);

// Lets the audio threads (the controller's events) wake the window; the first signal stays.
void set_audio_ui_context(std::shared_ptr<tk::RepaintSignal> repaint);

// The volume the controller gets for a knob position: smooth-step of it limited to 0..1 (1 when it
// is not finite).
float volume_curve(float volume);
// Whether the echo is on: a mix above 0 with a preset other than off (0).
bool dsp_enabled(float mix, std::uint8_t preset);
// The effect menu's preset order against the preferences file's numbers (out of range → 4 / 3).
std::uint8_t preset_from_stored(std::uint8_t stored);
std::uint8_t preset_to_stored(std::uint8_t preset);
// The indices of the tracks whose lower-cased name, artists (joined by a space) or album contains
// the lower-cased search text, in list order; every index for an empty text.
std::vector<std::size_t> matching_remote_indices(
    const std::vector<jellyfin::model::RemoteTrack>& tracks, const std::string& search_lower);
// Takes what the fresh copy of a track has (name, album, artists, duration, bitrate, BPM, date
// added, user data, media lists); the target keeps its ids, measured bitrate and memberships.
void merge_remote_track_metadata(jellyfin::model::RemoteTrack& target, jellyfin::model::RemoteTrack fresh);
// A new list with the fresh copy merged into the entries of its item; none when no entry is of it.
std::optional<playback::queue::QueueList> queue_with_fresh_metadata(
    const playback::queue::QueueList& queued, const jellyfin::model::RemoteTrack& fresh);
// A start position in ticks from shown seconds: negative or not a number gives 0; saturating.
std::uint64_t seconds_to_ticks(float seconds);

// The application state: built once by `App::make_default` inside the window's creation callback,
// then owned and used by the main thread alone. Tasks get copies of what they need when they are
// spawned and report back through the result channel.
//
// The destructor releases the components in a fixed order: the playback controller first (its
// engine spawns its streams on the runtime, so it must stop while the runtime exists), then the
// texture caches, the runtime with the analysis client, the channel and the GUI context handle, the
// library semaphore, the storage handle, and the file cache last. The members it leaves to C++
// (destroyed bottom-up) need no order among themselves: none of them is used by another.
//
// Field names follow the application core; the window's names for the same fields:
//   playback / library / selected_playlist / loaded_view_id  →  controller / snapshot / selected_view / displayed_view
//   remote_view_indices / fixture_view_indices / library_section  →  row_order / fixture_order / local_section
//   status_text, login_message  →  status_message (one status line, which the login form shows)
//   login_remember_me / login_in_progress / login_focus_given  →  login_remember / login_pending / login_focus_done
//   current_item_id / current_station / duration_ticks / seek_target  →  now_playing_item / now_playing_station /
//       now_playing_duration_ticks / display_position_target
//   effect_preset / current_track_bpm / rejected_audio_cache_keys  →  audio_preset / analysis_bpm /
//   audio_cache_failures queue_pending_moves / queue_complete  →  playback_queue.pending_move / playback_queue.complete
struct NowPlayingValues {
    std::string title;
    bool playing = false;
    bool active = false;
    bool can_next = false;
    bool can_previous = false;
    double duration_seconds = 0;
    double elapsed_seconds = 0;
};

// One cover in the texture cache, with its paused look and the counter value of its last use. Only
// the current track's cover is ever shown paused: the paused look is made from `paused_source` (see
// ArtworkPixels) on the blocking pool when the track starts or its cover is first shown, and only
// one cover keeps it at a time.
struct CachedArtworkTexture {
    tk::Texture texture;
    tk::Texture paused_texture;
    std::uint64_t last_used = 0;
    // Shared with the job that makes the look, so a start copies nothing on the main thread.
    std::shared_ptr<const std::vector<std::uint8_t>> paused_source;
    bool paused_source_encoded = false;
};

// The paused look of one cover, made on the blocking pool. The job writes `rgba` (empty when the
// look could not be made), then sets `done`; the main thread reads `rgba` only after `done`.
struct PausedArtworkJob {
    std::string key;
    std::uint64_t generation = 0;
    std::vector<std::uint8_t> rgba;
    std::atomic<bool> done { false };
};

class App;
struct QueueCompletion; // app/play_queue.cpp

// What Now Playing shows of the application state: the title without NUL characters; active while a
// track or a station is current; next and previous from the play queue (both for a station).
NowPlayingValues now_playing_values(const App& app);

class App {
public:
    // The toolkit's slots that the window forwards (the per-frame driver lives in ui/).
    static constexpr std::chrono::seconds AUTO_SAVE_INTERVAL { 30 };
    static constexpr std::array<float, 4> CLEAR_COLOR { 8.0f / 255.0f, 8.0f / 255.0f, 8.0f / 255.0f, 180.0f / 255.0f };

    using ApiChannel = rt::Channel<ApiEvent>;

    // Builds the record in its fixed order. Never fails as a whole: a component that cannot start
    // is logged and left absent, except the runtime, without which the process cannot go on (it
    // throws, which the panic hook reports). `restored` is what the keyring held, read before the
    // window opened; without it the keyring is read here, waiting for it a short while only.
    static std::unique_ptr<App> make_default(std::optional<saved_sign_in::Restored> restored = std::nullopt);

    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Steps 2 and 3 of construction, and the semaphore: the runtime with its two workers, the result
    // channel (64) and the library semaphore (3). `make_default` calls it; tests that need tasks
    // without the rest of construction call it on a bare App.
    void start_runtime();

    // Step 10 of construction: the playback controller on this runtime, waiting for its ready
    // answer. A failure is logged ("Audio output: {}") and leaves `controller` absent. Tests give it
    // their own engine.
    void start_controller(playback::controller::ControllerOptions options = {});

    // Called once when the window loop ends.
    void on_exit();

    // Once per frame after `poll_api`: hands queued media-key commands to the controller and publishes
    // Now Playing.
    void poll_media_controls();

    // Keeps `fixture_order` in step with the search text, the section and the sort preference; does
    // nothing while neither text nor section changed. Called every frame while signed out.
    void refresh_filter();

    // The shown table's id: "radio", the selected view, or "local:{section}".
    std::string active_table_id() const;
    // The stored preference of the shown table.
    local::table_sort::SortPreference active_table_sort_preference() const;

    // The first step of `poll_api`: a header click queued this frame becomes the shown table's new
    // preference (saved, rows re-sorted); then the shown table's preference is published for the
    // headers, every frame.
    void apply_header_sort();

    // Fills the sign-in form from what was restored: the session's address and user name win over a
    // separately stored server address. The password is always empty.
    void fill_sign_in_form(const std::optional<jellyfin::model::Session>& restored_session,
        const std::optional<std::string>& restored_server_url);

    // --- Results of background tasks.

    // Once per frame on the main thread: the per-frame housekeeping, then every event in the channel,
    // in send order, without waiting. Handlers may start tasks.
    void poll_api();

    // Applies one event unless it is stale; true when it passed the staleness check. The check comes
    // first, and a stale event changes nothing (except where a family's bookkeeping says the entry
    // goes in every case: a page request's entry, a bitrate probe's key, a playlist action's key).
    bool apply_api_event(ApiEvent event);

    // A fresh stamp: the current generation and the next value of the shared request counter.
    RequestStamp next_stamp();

    // --- Sign-in and sign-out.

    // The login form's Sign In. Ignored (apart from dropping a pending play-from-cache request) while
    // a sign-in is pending.
    void submit_login();
    // Ends the session and returns to the login form.
    void logout();
    // The application's own change of the search text: the field lets go of the keyboard first, or
    // it would write its old text back in the next frame.
    void set_search_text(std::string text);
    // The keyring writes of sign-in and sign-out, off the frame thread (made on first use). Tests may
    // set their own before the first sign-in.
    saved_sign_in::KeyringWrites& keyring_writes();
    std::shared_ptr<saved_sign_in::KeyringWrites> keyring_writer;

    // --- Abort groups of the background families; each empties its slots and maps.
    void cancel_search_filter();
    void abort_artwork_tasks();
    void abort_library_tasks();
    void abort_favorite_tasks();
    void abort_playlist_membership_tasks();
    void clear_seekbar_analysis(const char* reason);
    // What opening another view aborts: the artist view and the cached page (stamps cleared), then
    // every page task and the membership batch.
    void abort_view_tasks();

    // --- Library views: opening, paging, the page handlers (views.cpp). Main thread.
    void open_playlist(std::string view_id);
    bool selected_playlist_page_pending() const;
    void open_toolbar_track_source();
    void load_more_playlist_page();
    void apply(app::api_event::CachedPageLoaded& event);
    void apply(app::api_event::PageLoaded& event);

    // --- Search and remote filter (search_filter.cpp).
    void schedule_remote_filter();
    // Sorts `row_order` by the active preference: stably, on this thread only up to
    // FRAME_SORT_LIMIT rows for a non-natural key.
    void sort_remote_matching();
    // Sorts `fixture_order` by the active preference on this thread, unless the filter task sorts it:
    // above FRAME_SORT_LIMIT rows for a non-natural key, while a runtime runs.
    void sort_fixture_order();
    bool fixture_sorts_in_background() const;
    // The stand-in page's search over more than FRAME_SEARCH_LIMIT tracks runs in the filter task
    // too (with the sort); the page keeps its rows until the result.
    bool fixture_searches_in_background() const;
    // While the stand-in page shows a list that sorts in the background: starts the filter task's sort
    // of it when the key changed (the page keeps its order until the result). False otherwise.
    bool schedule_fixture_sort();
    void apply(app::api_event::RemoteFilterApplied& event);
    SearchFilterKey current_filter_key() const;
    // The same key written over `key`, reusing its texts' storage.
    void write_filter_key(SearchFilterKey& key) const;
    // The key still describes the shown state (text, view, session, rows, sort, section).
    bool filter_key_is_current(const SearchFilterKey& key) const;
    // The injected clock's time, or the steady clock's without one.
    std::chrono::steady_clock::time_point now() const;
    static constexpr std::size_t FRAME_SORT_LIMIT = 5'000;
    static constexpr std::size_t FRAME_SEARCH_LIMIT = 2'000;
    static constexpr std::chrono::milliseconds FILTER_PAUSE { 220 };

    // --- Per-account window settings (settings.cpp).
    void mark_settings_dirty();
    void load_settings_if_needed();
    void persist_settings_if_needed();
    storage::UiSettings current_ui_settings() const;
    void apply(app::api_event::SettingsLoaded& event);
    void apply(app::api_event::SettingsSaved& event);
    // Sign-out's detached write of the current values (nothing is sent back).
    void flush_settings_for_logout();
    static constexpr std::chrono::milliseconds SETTINGS_SAVE_DELAY { 500 };

    // --- What the page results ask of other families (audio cache, favorites, memberships, the
    // play queue) and the play/pause control.
    void probe_cached_audio_bitrate(const std::string& item_id);
    void reconcile_server_favorites(std::vector<jellyfin::model::RemoteTrack>& items, std::uint64_t sequence);
    void carry_over_playlist_memberships(std::vector<jellyfin::model::RemoteTrack>& items, const std::string& view_id);
    void reconcile_playlist_memberships(std::vector<jellyfin::model::RemoteTrack>& items, std::uint64_t sequence);
    bool playlist_page_predates_membership(const std::string& view_id, std::uint64_t sequence) const;
    void start_displayed_membership_batch(const std::string& view_id);
    void refresh_playback_queue_for_current_source();
    void toggle_playback();
    // How often the shown rows asked the play queue to follow them (each costs a queue rebuild).
    std::uint64_t playback_queue_refreshes = 0;

    // --- Playback: starting tracks, the play queue, seeking, the audio cache, follow-ups, audio settings.
    // Main thread. Every controller step is skipped without a controller.
    void play_remote_audio(const std::string& item_id, const std::string& title, std::uint64_t start_ticks);
    void start_remote_audio(const std::string& item_id, const std::string& title, std::uint64_t start_ticks,
        bool resume, std::optional<std::string> source);
    // The cache-or-stream decision: an existing cached file is validated on the blocking pool first
    // (the controller paused meanwhile), otherwise the stream starts at once.
    void start_remote_audio_with_metadata(const std::string& item_id, const std::string& title,
        std::uint64_t start_ticks, bool resume, std::optional<std::string> source, std::uint64_t duration_ticks,
        std::optional<jellyfin::model::RemoteTrack> metadata);
    void finish_remote_audio_start(const std::string& item_id, const std::string& title, std::uint64_t start_ticks,
        bool resume, std::optional<std::string> source, std::uint64_t duration_ticks,
        std::optional<jellyfin::model::RemoteTrack> metadata, bool from_cache);
    // The row's loading indicator: its cached file is checked, or (the current track) it downloads
    // into the cache, or its seek-bar analysis is pending.
    bool is_loading_track(const std::string& item_id);
    void play_radio_audio(const local::radio::Station& station);
    // A start drops the seek-bar preview and marks the held gesture as interrupted.
    void drop_pending_seek();
    void apply(app::api_event::AudioCacheValidated& event);
    // The duration check's probe of the playing track's cached file: on the blocking pool (here
    // without a runtime), its result applied by the frame that receives it.
    void probe_cached_duration(
        const std::filesystem::path& path, std::pair<std::uintmax_t, std::filesystem::file_time_type> file);
    void apply(app::api_event::CachedDurationProbed& event);

    // The play queue: the shown rows in table order, completed in the background when the view is
    // only partly loaded.
    void begin_playback_queue(const std::string& item_id, const std::string& entry_key);
    // Above this many shown rows a start's queue is built on the blocking pool (a copy of each row's
    // record: about 8 ms at 50,000); the queue holds only the started entry until the list comes.
    static constexpr std::size_t QUEUE_FRAME_BUILD_LIMIT = 2'000;
    std::size_t queue_frame_build_limit = QUEUE_FRAME_BUILD_LIMIT; // tests lower it
    void sync_playback_controller_queue();
    // Drops the window's hold on a list it replaced: on the blocking pool, where the last holder
    // frees the entries (tens of milliseconds at 50,000), or at once without a runtime.
    void release_queue_list(playback::queue::QueueList list);
    // The lists released since the last poll, handed to the blocking pool by the next one: freeing
    // tens of thousands of entries there during a start's frame makes that frame wait for malloc.
    std::vector<playback::queue::QueueList> released_queue_lists;
    void hand_over_released_queue_lists();
    void play_queue_track(playback::queue::QueueTrack track);
    void apply(app::api_event::PlaybackQueueLoaded& event);
    // The shown rows' list built off the frame thread takes the started entry's place.
    void apply_shown_rows_queue(app::api_event::PlaybackQueueLoaded& event);
    // Carries out the steps asked for while the queue was loading, as far as its entries go: a
    // complete queue drops the steps past its ends, an incomplete one keeps them for its completion.
    void replay_pending_queue_moves();

    // Audio settings: sent without waiting; saved when a knob is released.
    void apply_audio_settings();
    void save_audio_settings();
    void set_native_playback_effects_allowed(bool allowed);
    // Stored settings from the preferences file (presets renumbered).
    void load_audio_settings(const playback::audio_preferences::AudioPreferences& stored);

    // Seeking in the current track (seeking.cpp): a prepared seek while a source is active, else a
    // restart at the target. Main thread; the controller's answer is applied by a later poll.
    void seek_remote_audio(const std::string& item_id, const std::string& title, std::uint64_t target_ticks);
    // A committed seek-bar position: clamped to the known duration (0 without one).
    void seek_remote_audio_from_seekbar(
        const std::string& item_id, const std::string& title, std::uint64_t raw_target_ticks);
    void seek_remote_audio_at(const std::string& item_id, const std::string& title, std::uint64_t source_ticks,
        std::uint64_t raw_target_ticks, std::uint64_t target_ticks);
    // Once per frame: moves a streamed track onto its cached file as soon as that file exists.
    void advance_cache_handoff();
    // Starts and seeks are sent without waiting (the window never waits for the controller): their
    // answers are applied here, from `poll_api`, in the order they were sent.
    void apply_controller_answers();
    void apply_controller_answer(PendingControllerAnswer& pending, util::Result<void> answer);
    // A source plays, or a start sent is still to be answered.
    bool controller_has_source() const;
    bool answer_pending(PendingControllerAnswer::Kind kind) const;
    // The newest start (track or station) still waiting for its answer; null without one.
    const PendingControllerAnswer* newest_pending_start() const;
    void apply_seek_answer(PendingControllerAnswer& pending, util::Result<void> answer);

    // Follow-ups of a started track: Recently Played, the seek bar's analysis, the audio cache.
    void record_playback_start(const std::string& item_id, std::optional<jellyfin::model::RemoteTrack> track);
    void ensure_seekbar_analysis(const std::string& item_id);
    void warm_audio_cache(const std::string& item_id);
    void apply(app::api_event::TrackMetadataRefreshed& event);
    // (server, user, item) of the tracks whose metadata refresh started in this run.
    std::set<std::tuple<std::string, std::string, std::string>> metadata_refreshed_tracks;

    float audio_rate = 1.0f;
    float audio_mix = 0.0f;
    std::uint8_t audio_preset = 0; // the effect menu's order; 0 is off
    float audio_volume = 1.0f;
    std::optional<bool> native_effects_allowed;
    // The search text and sort of the running completion task.
    std::optional<std::pair<std::string, local::table_sort::SortPreference>> queue_completion_filter;
    std::optional<std::string> recently_played_item;
    std::set<std::string> audio_cache_failures; // audio cache keys rejected this session
    // The current track's cache key and file, worked out once per track and account, not every frame.
    struct CacheHandoffTarget {
        std::string item_id;
        std::uint64_t generation = 0;
        const local::file_cache::FileCache* cache = nullptr;
        std::string key;
        std::filesystem::path path;
    };
    std::optional<CacheHandoffTarget> cache_handoff_target;
    std::optional<std::tuple<std::string, bool, bool>> loading_indicator_trace;
    // The main window's duration check of the cached file, reset by every start.
    std::optional<std::string> duration_check_item;
    std::uint64_t duration_check_ticks = 0;
    std::optional<std::chrono::steady_clock::time_point> duration_check_at;
    // The cached file's (size, modification time) at the item's last probe: probed again only on a change.
    std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>> duration_check_file;
    std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> display_position_target;

    // --- The audio cache's services for the row menu (audio_cache.cpp).
    // The cached file of the track in this session's cache, when it is an existing regular file.
    std::optional<std::filesystem::path> cached_audio_path_for_track(std::string_view item_id) const;
    // Shows the cached file in the file manager; a failure becomes the status message. Nothing
    // without a cached file.
    void reveal_cached_track_in_finder(const std::string& item_id);
    void apply(app::api_event::AudioCacheWarmed& event);
    void apply(app::api_event::CachedBitrateMeasured& event);
    // The tempos and bitrates measured in this session put on the tracks that have an entry (the
    // others keep theirs); whether any changed. Needs a session.
    bool fill_measured_values(std::span<jellyfin::model::RemoteTrack> tracks) const;
    // A measured bitrate: remembered, shown on the rows, queued to storage.
    void remember_cached_audio_bitrate(const std::string& item_id, std::uint64_t bitrate, const char* queue_warning);
    // Ends the running audio cache downloads (sign-in, sign-out, quit); each frees its slot.
    void abort_audio_cache_tasks();
    // Made on first use.
    std::unique_ptr<platform::file_manager::FileManager> file_manager;
    // Shows what the file manager reported after a reveal returned (called by poll_api).
    void show_file_manager_failure();

    // --- Favorites, playlist memberships and membership discovery.

    // Favorites (favorites.cpp). The toggle shows the new state on every loaded row at once; one
    // request per item is in flight and its answer decides whether a follow-up is needed.
    void toggle_remote_favorite(std::string item_id);
    // Sets the flag on every track of the item, in the shown and the recently shown views.
    void apply_remote_favorite(const std::string& item_id, bool is_favorite);
    void start_favorite_request(std::string item_id, bool desired, std::uint64_t revision);
    // Queues the confirmed state to storage; a refusal is only logged.
    void persist_remote_favorite(std::string item_id, bool is_favorite);
    void apply(app::api_event::FavoriteUpdated& event);
    // An entry per track of every page the server sent: compact maps.
    app::item_id_map::ItemIdMap<bool> favorite_server_states; // by item id: last state known on the server
    app::item_id_map::ItemIdMap<std::uint64_t> favorite_server_sequences; // request sequence of that knowledge
    std::map<std::string, std::uint64_t> favorite_revisions; // toggles since the wish was last settled

    // Playlist memberships (memberships.cpp), keyed by (item id, playlist id). The toggle shows the
    // change on every loaded row of the track at once; one request per pair is in flight.
    using MembershipKey = std::pair<std::string, std::string>;
    // `current`: what the row shows; `entry_ids`: the row's known entries in that playlist;
    // `entries_complete`: whether they are all of them.
    void toggle_remote_playlist_membership(std::string item_id, std::string playlist_id, bool current,
        std::vector<std::string> entry_ids, bool entries_complete);
    // The confirmed "Remove from Playlist": toggles only while the pair is a member (wish, else the
    // server's state, else the row), so a second confirmation never adds the track back.
    void remove_track_from_playlist_confirmed(
        std::string item_id, std::string playlist_id, std::vector<std::string> entry_ids, bool entries_complete);
    void start_playlist_membership_request(MembershipKey key, bool added, std::uint64_t revision,
        std::vector<std::string> entry_ids, bool entries_complete);
    // Shows a state on every loaded row of the track (the shown and the recently shown views);
    // rebuilds only the changed rows and moves the revision once, only on a change.
    void apply_remote_playlist_membership(const std::string& item_id, const std::string& playlist_id, bool added);
    void apply(app::api_event::PlaylistMembershipUpdated& event);
    std::map<MembershipKey, bool> membership_server_states; // last confirmed state (seeded by the first request)
    std::map<MembershipKey, std::uint64_t> membership_server_sequences; // request sequence at confirmation
    std::map<MembershipKey, bool> membership_desired_states; // the wish while a request is in flight
    std::map<MembershipKey, std::uint64_t> membership_revisions; // toggles since the wish was last settled

    // Membership discovery (membership_discovery.cpp): one scan over the shown library view's rows, and
    // one for the track that just started (the first step of recording a playback start).
    void observe_playback_playlist_memberships(const std::string& item_id);
    void apply(app::api_event::MembershipBatchLoaded& event);
    void apply(app::api_event::TrackMembershipsObserved& event);
    app::membership_discovery::Guards membership_guards() const;
    // By item id: no observation of the item starts before this instant.
    std::map<std::string, std::chrono::steady_clock::time_point> membership_observation_cooldowns;

    // --- Sidebar playlists and playlist management.

    // The prelude's playlist step (playlists.cpp): once per sign-in, the stored copy and the server's
    // list at the same time; the stored copy shows only while the server's is outstanding or failed.
    void start_playlist_loads();
    void apply(app::api_event::CachedPlaylistsLoaded& event);
    void apply(app::api_event::PlaylistsLoaded& event);
    // Stable, by the names' root-locale full lower case compared bytewise (a prefix first). Not
    // digit-aware.
    static void sort_sidebar_playlists(std::vector<jellyfin::model::Playlist>& list);

    // Create, rename or remove on the server (playlist_management.cpp). At most one operation per
    // key runs (a second is dropped); nothing changes before the server answered. Main thread.
    void manage_playlist(std::string key, PlaylistManagementAction action);
    void apply(app::api_event::PlaylistManaged& event);
    // The key of creating a playlist for a track.
    static std::string create_playlist_key(std::string_view track_id);

    // --- Artwork, the artwork viewer, the account picture and the seek bar's analysis.

    // The artwork key "{server}::{user}::{item}::Primary" of the session (none without one).
    std::optional<std::string> artwork_key(std::string_view item_id) const;
    // The cover of the item once it is loaded; otherwise starts its load when a download slot is free
    // and it neither loads nor failed in this session. Never waits. `context` is the caller's: its
    // repaint signal wakes the window when the load ends.
    std::optional<tk::Texture> artwork_texture(const tk::Context& context, std::string_view item_id);
    // The paused look of a cover already loaded, once it has been made; never starts a load. Until
    // then the first ask starts making it on the blocking pool.
    std::optional<tk::Texture> paused_artwork_texture(std::string_view item_id);
    // A track starts: the paused look of its loaded cover is made on the blocking pool, unless it
    // exists or is being made.
    void prepare_paused_artwork(std::string_view item_id);
    // The one paused look being made (for the current track's cover), or the last one made and not
    // taken yet.
    std::shared_ptr<PausedArtworkJob> paused_artwork_job;
    void apply(app::api_event::ArtworkLoaded& event);
    static constexpr std::size_t ARTWORK_CACHE_LIMIT = 128;
    static constexpr std::size_t ARTWORK_FAILURE_LIMIT = 256;
    static constexpr std::uint32_t ARTWORK_SIDE = 96;
    static constexpr std::uint8_t ARTWORK_QUALITY = 80;

    // The artwork viewer: shows the item's cover large, `initial_texture` (the caller's small cover)
    // at once, then the 1600-px image once it has loaded. The same item again only drops the given
    // texture. The toolbar's cover info button calls this; closing is the window's.
    void open_artwork_viewer(
        const tk::Context& context, const std::string& item_id, std::optional<tk::Texture> initial_texture);
    void apply(app::api_event::ArtworkViewerLoaded& event);
    static constexpr std::uint8_t ARTWORK_VIEWER_QUALITY = 90;

    // The account picture: asked once per account key and session (a prelude step of poll_api).
    void ensure_account_avatar();
    void apply(app::api_event::AvatarLoaded& event);

    // The one track-analysis resolver: its copies share the capability answers of the session.
    std::shared_ptr<analysis::server::client::ServerTrackAnalysisResolver> analysis_resolver;
    // The seek bar's analysis of `analysis_item`; reset together by `clear_seekbar_analysis`.
    bool analysis_pending = false; // a request for `analysis_item` is in flight
    bool analysis_ready = false; // a valid analysis of `analysis_item` is held
    std::optional<double> analysis_duration_seconds;
    std::vector<double> analysis_boundaries; // seconds, ascending
    std::optional<std::uint16_t> analysis_bpm;
    void apply(app::api_event::AnalysisLoaded& event);

    // Download slots shared by cover loads and audio-cache downloads (4 at once, no key twice).
    app::download_registry::DownloadRegistry download_registry;
    // Held back while a streamed start waits for its first output (see StreamGate).
    std::shared_ptr<app::download_registry::StreamGate> stream_gate
        = std::make_shared<app::download_registry::StreamGate>();
    std::uint64_t artwork_use_counter = 0;
    // The covers the rows' lookups found lately, by the key's hash: each shown row asks every
    // frame, and a hit compares its key without walking the map. A slot holds while no entry left
    // the map since it was filled. A key has two slots, so that two shown rows whose hashes meet
    // keep one each; a new key takes the one used longer ago.
    struct ArtworkLookupSlot {
        std::uint64_t removals = 0;
        std::size_t hash = 0;
        const std::string* key = nullptr;
        CachedArtworkTexture* entry = nullptr;
        std::uint64_t used = 0; // artwork_use_counter at its last hit or fill
    };
    std::array<ArtworkLookupSlot, 64> artwork_lookups {};

    // --- File cache and storage (released last). Absent when they could not start.
    std::shared_ptr<local::file_cache::FileCache> file_cache;
    std::shared_ptr<storage::Database> database;
    // The thread behind `database` when this App started it; joined by the destructor.
    std::unique_ptr<app::storage_thread::StorageThread> storage_thread;
    // How long the destructor waits for that thread's queue (the thread's own limit unless a test
    // on a starved machine sets more).
    std::chrono::milliseconds storage_stop_limit;

    // --- Time of the debounce and retry rules (the steady clock; tests inject a manual one).
    std::shared_ptr<rt::Clock> clock;

    // --- Library semaphore: 3 permits for server library jobs.
    std::shared_ptr<rt::Semaphore> library_semaphore;

    // --- Page-request bookkeeping and search-filter state.
    std::map<std::uint64_t, PageRequest> page_requests; // by the page's request number
    std::set<std::pair<std::string, std::size_t>> pending_pages; // (view id, start) of pages in flight
    std::optional<PageFailure> page_failure;
    bool paging_stalled = false;
    std::string search_text;
    std::optional<SearchFilterKey> scheduled_filter;
    std::optional<SearchFilterKey> applied_filter;
    SearchFilterKey filter_key_buffer; // the frame's current key, written by schedule_remote_filter
    std::uint64_t filter_generation = 0;
    std::shared_ptr<std::atomic<bool>> filter_cancel;
    // The text columns' sort groups of the shown list, shared with the filter task.
    std::shared_ptr<sort_keys::Cache> sort_key_cache = std::make_shared<sort_keys::Cache>();
    std::optional<std::chrono::steady_clock::time_point> filter_deadline;

    // --- Channel ends and the GUI context handle.
    std::shared_ptr<ApiChannel> api_channel; // both ends: tasks get a copy
    std::optional<tk::Context> ui_context;
    // Wheel tuning, applied once per frame before any scroll area.
    tk::Scrolling scrolling;
    // Latches each wheel gesture to the sidebar or the page it began in.
    tk::SidebarScrollRoute scroll_route;

    // --- Runtime (pending tasks are cancelled when it goes; its HTTP engine goes with it).
    std::shared_ptr<rt::Runtime> runtime;

    // --- Status message.
    std::optional<std::string> status_message;

    // --- Request stamps and the per-key maps of favorites and memberships.
    std::uint64_t session_generation = 0;
    std::uint64_t request_sequence = 0;
    std::optional<RequestStamp> login_request;
    std::optional<RequestStamp> artist_view_stamp;
    std::optional<RequestStamp> playlists_stamp;
    std::optional<RequestStamp> cached_page_stamp;
    std::optional<RequestStamp> cached_playlists_stamp;
    std::optional<RequestStamp> settings_request; // the settings load and save share it
    std::optional<RequestStamp> analysis_stamp;
    std::optional<std::uint64_t> membership_batch_sequence;
    std::map<std::string, RequestStamp> favorite_request_stamps; // by item id
    std::map<std::pair<std::string, std::string>, RequestStamp> membership_request_stamps; // (item, playlist)

    // --- Task handles (a dropped handle leaves its task running).
    app::task_handles::Slot artist_view_task;
    app::task_handles::Slot cached_page_task;
    app::task_handles::Slot cached_playlists_task;
    app::task_handles::Slot queue_completion_task;
    // The off-frame build of a start's queue, and what comes after it: the completion to start
    // once the list is applied (a view only partly loaded), the fresh records that came meanwhile.
    app::task_handles::Slot queue_build_task;
    std::shared_ptr<QueueCompletion> queue_build_completion;
    std::vector<jellyfin::model::RemoteTrack> queue_build_refreshes;
    // The running queue completion's inputs and progress (none once it has delivered).
    std::shared_ptr<QueueCompletion> queue_completion;
    // Starts an attempt of `queue_completion` after `delay` (the injected clock's).
    void spawn_queue_completion(std::chrono::milliseconds delay);
    app::task_handles::Slot analysis_task;
    app::task_handles::Slot membership_observation_task;
    app::task_handles::Slot membership_batch_task;
    app::task_handles::Slot filter_task;
    app::task_handles::HandleMap<std::string> artwork_tasks; // by artwork key
    app::task_handles::HandleMap<std::string> favorite_tasks; // by item id
    app::task_handles::HandleMap<std::pair<std::string, std::string>> membership_tasks; // (item, playlist)
    app::task_handles::HandleMap<std::uint64_t> library_tasks; // by page request number
    app::task_handles::HandleMap<std::string> audio_cache_tasks; // downloads, by audio cache key
    app::artwork::KeySet artwork_in_flight;
    std::set<std::string> playlist_actions_in_flight;
    std::set<std::string> bitrate_probes_in_flight;

    // --- Shown view, sidebar playlists, settings state, sort preferences and texture caches.
    std::optional<std::string> selected_view;
    std::optional<std::string> displayed_view;
    std::optional<std::string> view_title;
    std::optional<std::string> reveal_item; // a track the content page is to scroll to
    std::optional<std::string> reveal_view; // the view it is to be found in
    // The shown view's rows, their display order and the recently shown views.
    app::library_state::LibrarySnapshot snapshot;
    std::vector<std::size_t> row_order;
    app::library_state::RetainedPlaylistSnapshots retained_snapshots;
    // Measured values by audio cache key, carried onto the rows of every page.
    std::map<std::string, std::uint16_t> cached_bpms;
    std::map<std::string, std::uint64_t> cached_audio_bitrates;
    std::map<std::string, bool> favorite_desired_states; // by item id
    std::vector<jellyfin::model::Playlist> playlists;
    bool playlists_requested = false;
    bool playlists_failed = false;
    bool settings_load_started = false;
    bool settings_loaded = false;
    bool settings_save_in_flight = false;
    std::optional<std::chrono::steady_clock::time_point> settings_dirty_since;
    bool search_edited = false;
    bool selection_changed = false;
    local::table_sort::Preferences sort_preferences;
    bool radio_page_shown = false;
    bool scroll_to_top_pending = false; // the content page shows its next page from the top
    std::set<std::string> radio_favorites; // station names, for this run only
    std::set<std::uint64_t> selected_fixture_tracks; // `FixtureTrack::index` values
    // Textures live after the GUI context handle, so that they are released before it.
    // Hashed: every shown row looks its cover up each frame.
    app::artwork::KeyMap<CachedArtworkTexture> artwork_textures; // by artwork key, at most 128
    app::artwork::KeyMap<std::uint64_t> artwork_failures; // by artwork key: the counter at the failure
    tk::Texture account_avatar; // null while loading, without a picture or a session
    std::optional<std::string> account_avatar_key;
    // The viewer's large cover, with the item it shows.
    std::optional<std::pair<std::string, tk::Texture>> artwork_viewer_texture;

    // --- Session.
    std::optional<jellyfin::model::Session> session;

    // --- Offline library.
    app::offline_library::TrackList fixture_tracks;
    std::vector<std::size_t> fixture_order;
    // Bumped whenever `fixture_order` gets another set of rows (a sort result for an older set is stale).
    std::uint64_t fixture_revision = 0;
    app::offline_library::Section local_section = app::offline_library::Section::AllSongs;
    std::string local_filter_text;
    app::offline_library::Section local_filter_section = app::offline_library::Section::AllSongs;

    // --- Playback, artwork-viewer, form and window state (the main window's; one frame long unless
    // noted).
    std::optional<std::string> artwork_viewer_item;
    std::optional<std::string> now_playing_item;
    // Now-playing state that the media controls publish; the playback events fill it.
    bool playing = false;
    std::string now_playing_title;
    std::optional<local::radio::Station> now_playing_station;
    // The controller's source that plays `now_playing_item` (`SourceStatus::source_id`): seeks and
    // the cache hand-off are meant for it, not for a source the controller started since.
    std::optional<std::uint64_t> now_playing_source_id;
    std::uint64_t now_playing_duration_ticks = 0; // 0 for radio or unknown
    float position_seconds = 0;
    std::optional<std::string> analysis_item;
    std::optional<std::string> observed_membership_item;
    std::optional<CachePlaybackRequest> cache_playback_request;
    std::vector<PendingControllerAnswer> controller_answers; // oldest first
    // Play/pause given by the user (the button, Space): an older seek's refusal then leaves the
    // playing state as the user set it.
    std::uint64_t play_pause_commands = 0;
    std::uint64_t cache_validation_counter = 0;
    playback::queue::PlaybackQueue playback_queue;
    std::uint64_t queue_revision = 0;
    std::string login_server_url;
    std::string login_username;
    std::string login_password;
    bool login_remember = false;
    bool login_pending = false;
    bool login_focus_done = false; // the login form has focused the server field
    bool autofill_pending = false; // the password field asked the system for a saved password
    std::optional<std::string> selected_track_id; // the selected table row's item (an index moves on sort)
    std::optional<std::string> now_playing_source; // the view the playing track was started from
    // The track a row click last started, and when: both clicks of a double click ask to play.
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> last_row_start;
    bool modal_open = false;
    // The play ring frozen by a dialog, with the green it showed (0..1).
    bool ring_suspended = false;
    float ring_suspended_green = 1;

    // --- The floating toolbar's state: a seek-bar gesture not committed yet, the play ring and the
    // springs and motions of the cover, the ring and the play level (main window).
    struct PendingSeek {
        std::string item_id;
        std::string title;
        std::chrono::steady_clock::time_point started_at {};
        std::uint64_t target_ticks = 0;
        bool from_floating = false;
    };
    std::optional<PendingSeek> pending_seek;
    // Raised when a start drops `pending_seek`; the main window clears it once no pointer button is
    // down.
    bool seek_gesture_interrupted = false;
    std::optional<std::string> armed_info_item; // the item whose cover was clicked
    std::optional<std::string> toolbar_spring_item;
    float artwork_slot_width = 0;
    float artwork_slot_start = 0;
    float artwork_slot_target = 0;
    std::optional<std::chrono::steady_clock::time_point> artwork_slot_started_at;
    float ring_scale = 0;
    float ring_scale_start = 0;
    std::optional<std::chrono::steady_clock::time_point> ring_scale_started_at;
    bool ring_scale_playing = false;
    bool ring_shown = false;
    float play_level = 0.7f;
    float play_level_velocity = 0;
    bool play_level_playing = false;
    std::optional<std::chrono::steady_clock::time_point> play_level_changed_at;
    std::optional<std::string> toolbar_artwork_key;
    std::optional<std::chrono::steady_clock::time_point> toolbar_artwork_changed_at;
    float artwork_change_direction = 1;

    // --- The playback controller (released first).
    std::optional<playback::controller::PlaybackController> controller;

private:
    void apply(app::api_event::LoginFinished& event);
    void spawn_login();
    // The page bookkeeping, every page task, the membership batch, the cached page and playlists.
    void forget_page_requests();
    // The cover textures, their tasks and failures.
    void forget_artwork();
    // Takes the finished paused look of the entry (the cover that had one lets it go), or starts
    // making it when no job makes it.
    void advance_paused_artwork(const std::string& key, CachedArtworkTexture& entry);
    // Writes the item's artwork key into `artwork_key_buffer` (no allocation once it is large enough);
    // false without a session.
    bool write_artwork_key(std::string_view item_id);
    std::string artwork_key_buffer;
    // The playing row's audio cache key, written each frame by is_loading_track.
    std::string audio_cache_key_buffer;
    // Keyboard focus leaves every widget, and ImGui forgets the text it kept for the active field.
    void release_keyboard_focus();
};

} // namespace app
