#pragma once

#include "audio/transport.h"
#include "local/radio.h"
#include "playback/queue.h"
#include "rt/oneshot.h"
#include "util/result.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rt {
class Runtime;
}

// The playback controller: one thread ("sorvane-playback-controller", OS name "sv-playback") that owns
// the audio engine and the play queue state, reached only through a bounded command queue. Callers
// that need an answer block on a one-slot reply; what the controller does on its own initiative comes
// back through a mutex-guarded event queue that the window drains once per frame. The controller
// never calls into the window and never waits on the main thread.
namespace playback::controller {

using playback::queue::QueueTrack;
using SeekMode = audio::transport::SeekMode;

// Media-key commands. `PlaybackRemoteHandle::dispatch` takes the raw code; other codes do nothing.
enum class RemoteCommandCode : std::int32_t {
    TogglePlayPause = 1,
    Play = 2,
    Pause = 3,
    Next = 4,
    Previous = 5,
};

enum class QueryKind : std::uint8_t { HasActiveSource = 0, IsLocalSource = 1, SeekBusy = 2, PositionTicks = 3 };

struct Flag {
    bool value = false;
    bool operator==(const Flag&) const = default;
};
struct Ticks {
    std::uint64_t value = 0;
    bool operator==(const Ticks&) const = default;
};
using QueryResult = std::variant<Flag, Ticks>;

// The acknowledgement of SetQueue and SetRadioStations.
struct Ack { };

template <typename T> using Reply = rt::OneshotSender<T>;

// --- commands, in protocol order -------------------------------------------------------------

struct PlayUrl {
    std::string url;
    std::optional<std::string> token;
    std::uint64_t start_ticks = 0;
    Reply<util::Result<void>> reply;
    std::uint64_t start_number = 0; // numbers the handle's starts: 1, 2, ... (see EventQueue)
};
struct PlayFile {
    std::filesystem::path path; // a cached audio file
    std::uint64_t start_ticks = 0;
    Reply<util::Result<void>> reply;
    std::uint64_t start_number = 0;
};
struct RequestSeekUrl {
    std::string url;
    std::optional<std::string> token;
    std::optional<std::filesystem::path> local_path; // the cached file of the same track
    std::optional<std::vector<double>> beat_grid; // seconds
    std::uint64_t source_ticks = 0;
    std::uint64_t raw_target_ticks = 0;
    std::uint64_t target_ticks = 0;
    std::uint64_t duration_ticks = 0;
    SeekMode mode = SeekMode::Exact;
    // The source the seek is meant for (`SourceStatus::source_id`): refused with SOURCE_CHANGED when
    // another source plays, or none. Unset: whatever plays.
    std::optional<std::uint64_t> expected_source;
    Reply<util::Result<void>> reply;
};
// The refusal of a seek whose source has ended or been replaced since the caller looked.
inline constexpr std::string_view SOURCE_CHANGED = "The track is no longer playing";
struct Pause { };
struct Resume { };
struct SetRate {
    float rate = 1.0f;
};
struct SetDsp {
    float mix = 0.0f;
    std::uint8_t preset = 0;
    bool enabled = false;
};
struct SetVolume {
    float volume = 1.0f;
};
// The output's wake-up: does nothing itself; the completion check after every command does the work.
struct OutputDrained { };
struct Remote {
    std::int32_t code = 0;
};
struct MoveQueue {
    std::int32_t delta = 0;
};
struct Shutdown { };
struct SetQueue {
    playback::queue::QueueList tracks; // the window's own list, shared
    std::optional<std::string> current_key;
    std::optional<std::string> server_url;
    std::optional<std::string> token;
    std::uint64_t revision = 0;
    bool complete = true;
    Reply<Ack> reply;
};
struct ClearQueue { };
struct SetRadioStations {
    std::vector<local::radio::Station> stations;
    std::string current_url; // the stream address of the station now playing
    Reply<Ack> reply;
};
struct Query {
    QueryKind kind = QueryKind::HasActiveSource;
    Reply<QueryResult> reply;
};

using Command = std::variant<PlayUrl, PlayFile, RequestSeekUrl, Pause, Resume, SetRate, SetDsp, SetVolume,
    OutputDrained, Remote, MoveQueue, Shutdown, SetQueue, ClearQueue, SetRadioStations, Query>;

// --- events ----------------------------------------------------------------------------------

struct QueueEnded {
    bool operator==(const QueueEnded&) const = default;
};
struct PlaybackFailed {
    std::string message;
    bool operator==(const PlaybackFailed&) const = default;
};
// The controller itself started this entry (next or previous, automatic advance, media-key play).
struct TrackStarted {
    QueueTrack track;
    std::uint64_t source_id = 0; // the engine source that plays it (`SourceStatus::source_id`)
    bool operator==(const TrackStarted&) const = default;
};
struct StationStarted {
    local::radio::Station station;
    bool operator==(const StationStarted&) const = default;
};
struct PlayingChanged {
    bool playing = false;
    bool operator==(const PlayingChanged&) const = default;
};
using ControllerEvent = std::variant<QueueEnded, PlaybackFailed, TrackStarted, StationStarted, PlayingChanged>;

// The events the window has not taken yet. Shared by the handle and the controller thread; the lock
// is held only to append, take one or clear. A std::mutex cannot be poisoned, so the design's
// poisoned-lock rows (drop, yield nothing) have no counterpart here.
//
// A start clears the queue when the controller runs it, but the window sends starts without waiting:
// until then it could take an event that start is about to clear (an automatic advance just before
// it) and undo its own newer start. Each event is therefore stamped with the number of the last
// start the controller ran, and `take` skips the events older than the last start sent.
class EventQueue {
public:
    // Appends, then asks the window for a repaint (after unlocking; skipped before the window has
    // registered its context).
    void push(ControllerEvent event);
    // The oldest event pushed after the controller ran start `newest_sent_start` (or a later one).
    std::optional<ControllerEvent> take(std::uint64_t newest_sent_start = 0);
    void clear();
    // Clears, and stamps later events with `start_number` (the controller thread, running a start).
    void clear_for_start(std::uint64_t start_number);

private:
    struct Stamped {
        std::uint64_t start_number;
        ControllerEvent event;
    };
    std::mutex m_lock;
    std::deque<Stamped> m_events;
    std::uint64_t m_start_number = 0;
};

// --- the command queue -----------------------------------------------------------------------

inline constexpr std::size_t COMMAND_QUEUE_CAPACITY = 64;

enum class SendResult { Sent, Full, Closed };

// A bounded multi-producer queue with one receiver (the controller thread). The receiver waits on a
// counting semaphore that every push releases, so the output's wake-up can reach it from the
// real-time audio thread without a lock or an allocation (`notify_drained`).
class CommandQueue {
public:
    explicit CommandQueue(std::size_t capacity = COMMAND_QUEUE_CAPACITY);
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // Waits while the queue is full; false when the receiver has gone (the command is dropped).
    bool send(Command command);
    SendResult try_send(Command command);
    // Real-time safe: sets the drained flag and wakes the receiver. The flag is not a queue slot, so
    // unlike a queued OutputDrained the wake-up is never lost to a full queue.
    void notify_drained();
    // Waits for the next command; a set drained flag reads as OutputDrained. Receiver only.
    Command receive();
    // The receiver has gone: pending and later sends fail.
    void close();

    struct Stats {
        std::size_t queued = 0;
        std::size_t waiting_senders = 0;
    };
    Stats stats() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// How the controller thread builds its engine (tests give it another output backend, or a failure).
using EngineFactory = std::function<util::Result<std::unique_ptr<audio::AudioEngine>>(rt::Runtime* runtime)>;

// The answer to a start or a seek sent without waiting. The window polls it with `take`; the
// controller asks for a repaint once it has answered.
class Answer {
public:
    Answer() = default;
    explicit Answer(rt::OneshotReceiver<util::Result<void>> receiver)
        : m_receiver(std::move(receiver))
    {
    }
    // Nothing while the controller has not answered; then its result once ("Playback controller
    // stopped" when the command never reached it or was dropped unanswered). Never waits.
    std::optional<util::Result<void>> take();
    // Waits for the answer (for callers off the window's thread).
    util::Result<void> wait();

private:
    rt::OneshotReceiver<util::Result<void>> m_receiver;
    bool m_taken = false;
};

struct ControllerOptions {
    EngineFactory make_engine; // empty: an AudioEngine on the default SDL output
};

struct Inner;
class PlaybackRemoteHandle;

// What the window reads every frame. All false and 0 on a stopped controller.
struct SourceStatus {
    bool has_active_source = false;
    bool is_local_source = false;
    bool seek_busy = false;
    std::uint64_t position_ticks = 0;
    std::uint64_t source_id = 0; // new for every source the engine starts; 0 without one
    bool operator==(const SourceStatus&) const = default;
};

// The application core's handle. Copies share one controller; dropping the last copy sends Shutdown
// and the thread stops the engine and ends. Callable from any thread except the controller's own:
// the waiting operations block their caller until the controller has executed the command (do not
// call them from a runtime worker, the runtime has only two: go through its blocking pool).
class PlaybackController {
public:
    // Starts the thread and waits for its ready answer. Fails with "Could not start playback
    // controller: {}" when the thread cannot start, or with the engine's error text.
    static util::Result<PlaybackController> start(rt::Runtime* runtime, ControllerOptions options = {});

    util::Result<void> play_url_from(
        std::string url, std::optional<std::string> token, std::uint64_t start_ticks) const;
    // The same requests without waiting: they return once the command is queued, and the answer
    // comes on the returned handle. Commands sent after one run after it.
    Answer send_play_url(std::string url, std::optional<std::string> token, std::uint64_t start_ticks) const;
    Answer send_play_file(std::filesystem::path path, std::uint64_t start_ticks) const;
    Answer send_seek_url(std::string url, std::optional<std::string> token,
        std::optional<std::filesystem::path> local_path, std::uint64_t source_ticks, std::uint64_t raw_target_ticks,
        std::uint64_t target_ticks, std::uint64_t duration_ticks, std::optional<std::vector<double>> beat_grid,
        SeekMode mode, std::optional<std::uint64_t> expected_source = std::nullopt) const;
    // `set_queue` and `set_radio_stations` without waiting for the acknowledgement (the controller
    // releases the list it replaces off its own thread either way).
    void send_queue(playback::queue::QueueList tracks, std::optional<std::string> current_key, bool complete,
        std::optional<std::string> server_url, std::optional<std::string> token, std::uint64_t revision) const;
    void send_radio_stations(std::vector<local::radio::Station> stations, std::string current_url) const;
    util::Result<void> play_file_from(std::filesystem::path path, std::uint64_t start_ticks) const;
    util::Result<void> request_seek_url(std::string url, std::optional<std::string> token,
        std::optional<std::filesystem::path> local_path, std::uint64_t source_ticks, std::uint64_t raw_target_ticks,
        std::uint64_t target_ticks, std::uint64_t duration_ticks, std::optional<std::vector<double>> beat_grid,
        SeekMode mode, std::optional<std::uint64_t> expected_source = std::nullopt) const;
    // Wait for the acknowledgement; return silently on a stopped controller. The list is shared,
    // not copied.
    void set_queue(playback::queue::QueueList tracks, std::optional<std::string> current_key, bool complete,
        std::optional<std::string> server_url, std::optional<std::string> token, std::uint64_t revision) const;
    void set_radio_stations(std::vector<local::radio::Station> stations, std::string current_url) const;
    // Answered by the controller thread, after every command sent before. Flag false on a stopped
    // controller.
    QueryResult query(QueryKind kind) const;
    bool query_flag(QueryKind kind) const;

    // These never wait for the controller thread: they read the source the controller published
    // when it last finished a command (before answering it), and that source's live position.
    // The same answers as the queries, except that a command still queued has not happened yet.
    SourceStatus source_status() const;
    // The position in ticks (0 on a stopped controller).
    std::uint64_t position_ticks() const;
    // The first output position of the current source: once per source, nothing before the output
    // has produced a non-silent block.
    std::optional<std::uint64_t> take_first_output_position_ticks() const;

    // Fire and forget; nothing happens on a stopped controller.
    void move_queue(std::int32_t delta) const; // sends the sign of delta
    void resume() const;
    void pause() const;
    void set_rate(float rate) const;
    void set_dsp(float mix, std::uint8_t preset, bool enabled) const;
    void set_volume(float volume) const;
    void clear_queue() const;

    // The oldest event not taken yet.
    std::optional<ControllerEvent> take_event() const;
    PlaybackRemoteHandle remote_handle() const;

    // For tests and benchmarks: the commands waiting and the senders blocked on a full queue.
    CommandQueue::Stats command_queue_stats() const;

private:
    explicit PlaybackController(std::shared_ptr<Inner> inner)
        : m_inner(std::move(inner))
    {
    }
    void send(Command command) const;
    std::shared_ptr<Inner> m_inner;
};

// A weak handle for the media-key layer: it does not keep the controller alive.
class PlaybackRemoteHandle {
public:
    PlaybackRemoteHandle() = default;
    // Queues Remote without waiting, or with a blocking send when the queue is full; dropped when the
    // controller has ended or no longer exists. May run the controller's shutdown when it was the
    // last owner for the duration of the call.
    void dispatch(std::int32_t code) const;
    void dispatch(RemoteCommandCode code) const { dispatch(static_cast<std::int32_t>(code)); }
    // Queues Remote without ever waiting: Full leaves the command to the caller; Closed when the
    // controller has ended or no longer exists (the command is dropped).
    SendResult try_dispatch(std::int32_t code) const;

private:
    friend class PlaybackController;
    explicit PlaybackRemoteHandle(std::weak_ptr<Inner> inner)
        : m_inner(std::move(inner))
    {
    }
    std::weak_ptr<Inner> m_inner;
};

} // namespace playback::controller
