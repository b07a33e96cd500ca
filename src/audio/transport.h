#pragma once

#include "audio/dsp.h"
#include "audio/output.h"
#include "audio/ring.h"
#include "util/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rt {
class Runtime;
class Clock;
}

namespace audio {

// The window's side of the audio threads: how they ask for a repaint.
class UiContext {
public:
    virtual ~UiContext() = default;
    virtual void request_repaint() = 0;
};

// Stores the first context it is given, for the life of the process; later calls keep the first.
// Called by the window every frame, so the common path is one atomic load.
void set_ui_context(std::shared_ptr<UiContext> context);
// The stored context (audio::UI_CONTEXT), or nullptr before the window has set one.
UiContext* ui_context();
// Asks the window for a repaint; skipped while no context is stored.
void request_repaint();

// Logs "audio output underruns total={}" (and writes it to the seek trace) when the process's
// underrun count changed since the last call. Main thread, once a frame.
void report_output_underruns();

} // namespace audio

namespace audio::transport {

inline constexpr std::uint64_t TICKS_PER_SECOND = 10'000'000;

// Underruns of every output stream in the process; the window reads it and logs changes.
extern std::atomic<std::uint64_t> OUTPUT_UNDERRUNS;
// Commits the render callback refused because they lacked their ring (or its cells): a worker's
// fault, counted instead of followed.
extern std::atomic<std::uint64_t> REFUSED_COMMITS;

enum class SeekMode : std::uint8_t { Exact = 0, BeatPhaseMatched = 1, FollowPlayback = 2 };
std::string_view to_string(SeekMode mode);

enum class SeekPreparationState : std::uint8_t { Preparing = 0, Ready = 1, Failed = 2 };
std::string_view to_string(SeekPreparationState state);

struct SeekRequest {
    std::uint64_t seek_id = 0;
    std::uint64_t source_ticks = 0;
    std::uint64_t raw_target_ticks = 0;
    std::uint64_t target_ticks = 0;
    SeekMode mode = SeekMode::Exact;
    SeekPreparationState state = SeekPreparationState::Preparing;
};

// Beat times in seconds, ascending; shared between the request, the worker and the callback.
using BeatGrid = std::shared_ptr<const std::vector<double>>;

// Where a seek lands: the current position for FollowPlayback, else the raw target, moved by up to
// half a beat for BeatPhaseMatched with a grid; never beyond the duration.
std::uint64_t resolve_seek_target_ticks(std::uint64_t raw_target_ticks, std::uint64_t current_ticks,
                                        std::uint64_t duration_ticks, SeekMode mode,
                                        const std::vector<double>* beat_grid);

// a × b ÷ c in 128-bit arithmetic, saturating at the largest 64-bit value (c > 0).
std::uint64_t mul_div_saturating(std::uint64_t a, std::uint64_t b, std::uint64_t c);
// a + b, saturating.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b);

// base + frames × 10,000,000 ÷ rate in 128-bit arithmetic, saturating; the base alone for rate 0.
std::uint64_t position_ticks(std::uint64_t base_ticks, std::uint64_t frames, std::uint32_t sample_rate);

struct Position {
    std::uint64_t base_ticks = 0;
    std::uint64_t frames = 0;
};

// The position of one source: its base and the frames played since, written together by the
// render callback only (a sequence lock), read from any thread without ever mixing the base of one
// write with the frame count of another.
class PositionCell {
public:
    explicit PositionCell(std::uint64_t base_ticks = 0) { m_base.store(base_ticks, std::memory_order_relaxed); }
    void write(Position position);
    Position read() const;

private:
    std::atomic<std::uint32_t> m_sequence { 0 };
    std::atomic<std::uint64_t> m_base { 0 };
    std::atomic<std::uint64_t> m_frames { 0 };
};

using Flag = std::shared_ptr<std::atomic<bool>>;

// Fresh for every source, so that a late thread of an earlier source writes only into cells
// nobody reads any more.
struct SourceCells {
    explicit SourceCells(std::uint64_t start_ticks)
        : position(start_ticks)
    {
    }
    // Decoded completely or failed. Each source (and each prepared seek) has its own; the callback
    // reads the one of the ring it plays.
    Flag source_done = std::make_shared<std::atomic<bool>>(false);
    // The callback played the last frame of a done source; reset by take_completion.
    std::atomic<bool> finished { false };
    // The decode thread has decoded a frame (ends the comfort noise of a radio stream).
    std::atomic<bool> decoded_any { false };
    PositionCell position;
    std::atomic<std::int64_t> first_output_position { -1 };
};

// The cells that outlive sources: shared by the engine, its threads and every render callback.
struct EngineShared {
    std::atomic<bool> local_source { false };
    std::atomic<std::uint64_t> seek_counter { 0 };
    std::atomic<std::uint64_t> switched_seek_id { 0 };
    std::atomic<std::uint64_t> playback_generation { 0 };

    // std::mutex cannot be poisoned: a thread that fails while holding one releases it, so the
    // poisoned-lock branches of the design have no counterpart here.
    mutable std::mutex seek_lock;
    std::optional<SeekRequest> seek_request;
    mutable std::mutex status_lock;
    std::optional<std::string> status;
    mutable std::mutex completion_lock;
    std::optional<std::string> completion_error;

    void set_status(std::optional<std::string> text);
    std::optional<std::string> status_text() const;
    // Sets the request's state when it still has `seek_id`.
    void mark_seek(std::uint64_t seek_id, SeekPreparationState state);
    void set_completion_error(std::string text);
    // A seek is being prepared or waits for its switch. Safe from any thread.
    bool seek_busy() const;
};

// A prepared seek on its way to the render callback (the payload of CommitSeek).
struct PreparedSeek {
    std::uint64_t seek_id = 0;
    std::uint64_t target_ticks = 0;
    std::uint64_t raw_target_ticks = 0;
    std::uint64_t prepared_start_ticks = 0; // where the ring's first frame lies
    std::uint64_t duration_ticks = 0;
    SeekMode mode = SeekMode::Exact;
    BeatGrid beat_grid;
    bool local_file = false;
    std::shared_ptr<ring::RingReader> ring;
    std::shared_ptr<dsp::DspChain> chain;
    Flag source_done;                                     // the new source's own
    std::shared_ptr<std::atomic<std::uint8_t>> switch_state; // 0 waiting, 1 switched, 2 abandoned
    std::shared_ptr<std::atomic<std::uint64_t>> switch_time_ns;
    std::chrono::steady_clock::time_point requested_at;
};

inline constexpr std::uint8_t SWITCH_WAITING = 0;
inline constexpr std::uint8_t SWITCH_DONE = 1;
inline constexpr std::uint8_t SWITCH_ABANDONED = 2;

struct Pause {
    bool paused = false;
};
struct SetRate {
    float rate = 1.0f;
};
struct SetDsp {
    dsp::DspSettings settings;
};
struct SetVolume {
    float volume = 1.0f;
};
struct CommitSeek {
    std::shared_ptr<PreparedSeek> seek;
};

// The messages to the render callback.
using Command = std::variant<Pause, SetRate, SetDsp, SetVolume, CommitSeek>;

struct CommandQueue;

// The sending end; copies share the queue. Senders (the owner and the seek workers) are serialised
// by a lock; the callback receives without one.
class CommandSender {
public:
    CommandSender() = default;
    explicit CommandSender(std::shared_ptr<CommandQueue> queue)
        : m_queue(std::move(queue))
    {
    }
    // False when the receiving end has gone or the queue is full (the command is dropped).
    bool send(Command command) const;
    explicit operator bool() const { return m_queue != nullptr; }

private:
    std::shared_ptr<CommandQueue> m_queue;
};

class CommandReceiver {
public:
    explicit CommandReceiver(std::shared_ptr<CommandQueue> queue);
    ~CommandReceiver();
    CommandReceiver(const CommandReceiver&) = delete;
    CommandReceiver& operator=(const CommandReceiver&) = delete;
    // Never waits.
    bool try_receive(Command& out);

private:
    std::shared_ptr<CommandQueue> m_queue;
};

// Generous: a full queue drops the command.
inline constexpr std::size_t COMMAND_QUEUE_CAPACITY = 1024;
std::pair<CommandSender, std::unique_ptr<CommandReceiver>> make_command_queue(
    std::size_t capacity = COMMAND_QUEUE_CAPACITY);

struct RetireQueue;

// Everything the render callback lets go of (old rings, chains, superseded commits) goes to a
// releasing thread, so the real-time thread never frees memory.
class Retirer {
public:
    Retirer();
    ~Retirer();
    Retirer(const Retirer&) = delete;
    Retirer& operator=(const Retirer&) = delete;
    // Real-time safe. Moves `item` out; it is released on the releasing thread.
    template <typename T>
    void retire(std::shared_ptr<T>& item)
    {
        if (item)
            retire_erased(std::shared_ptr<void>(std::move(item)));
    }

private:
    void retire_erased(std::shared_ptr<void>&& item);
    std::shared_ptr<RetireQueue> m_queue;
};

class RenderCallback;

// What an output stream renders: the render callback of the current source. A new source installs
// its own callback in the running stream when the stream's configuration still fits, rather than
// closing and reopening it: SDL's close waits out two buffers after the last callback, and a driver
// with a single default device cannot open a second stream until the first has closed. The audio
// thread only reads pointers; the owner frees a callback once the audio thread no longer renders
// with it, without waiting for it.
class StreamTarget final : public output::RenderTarget {
public:
    explicit StreamTarget(std::uint16_t channels);
    // After the stream has closed: nothing renders any more.
    ~StreamTarget() override;
    StreamTarget(const StreamTarget&) = delete;
    StreamTarget& operator=(const StreamTarget&) = delete;

    // Owner's thread. The callback takes over at the audio thread's next buffer; none renders silence.
    void install(std::unique_ptr<RenderCallback> callback);
    // Audio thread.
    void render(float* out, std::size_t frames) override;
    // Set when the stream reported an error (the device went away, say): such a stream is not reused.
    const Flag& failed() const { return m_failed; }
    // Callbacks still held: the installed one and any the audio thread may still be using.
    std::size_t held() const { return m_owned.size(); }

private:
    void release_unused();

    std::uint16_t m_channels;
    std::atomic<RenderCallback*> m_installed { nullptr };
    std::atomic<RenderCallback*> m_rendering { nullptr };
    std::vector<std::unique_ptr<RenderCallback>> m_owned;
    Flag m_failed = std::make_shared<std::atomic<bool>>(false);
};

// A decode or seek thread whose ring is full waits here until the output has drained `room` frames
// (`sample_rate` frames a second at most MAX_RATE times faster), rechecking `stop` on every wake.
// It sleeps for as long as the ring's lead allows rather than polling, so a paused or steadily
// playing source costs no wake-ups between its refills. False once `stop` holds.
bool wait_for_room(
    const ring::RingWriter& writer, std::size_t room, std::uint32_t sample_rate, const std::function<bool()>& stop);
// Wakes every thread waiting for room: call after setting a cancel flag they check.
void wake_writers();
// Sets a decode or seek thread's cancel flag and wakes it.
void cancel(const Flag& flag);

// One decode or seek thread: its cancel flag and its download task. Dropping it cancels both and
// lets the thread run on detached (no thread is ever joined).
struct DecodeWorker {
    Flag cancel = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> abort_download; // idempotent
    // A seek worker's switch state (0 waiting, 1 switched, 2 abandoned); none for a decode thread.
    std::shared_ptr<std::atomic<std::uint8_t>> switch_state;

    DecodeWorker() = default;
    DecodeWorker(const DecodeWorker&) = delete;
    DecodeWorker& operator=(const DecodeWorker&) = delete;
    ~DecodeWorker() { cancel_now(); }
    void cancel_now() const
    {
        transport::cancel(cancel);
        if (abort_download)
            abort_download();
    }
};

// Starts a detached thread with the given trace name and OS name (at most 15 bytes); fails with the
// system's text. Replaceable so tests can make a start fail.
using ThreadStarter
    = std::function<util::Result<void>(const char* trace_name, const char* os_name, std::function<void()> body)>;
ThreadStarter default_thread_starter();

} // namespace audio::transport

namespace audio {

// Turns one source at a time into sound on the default output device and seeks in it without a
// gap. Owned by one thread (the playback controller's); every method runs there and never waits for
// another thread, except for opening the output stream and starting threads.
class AudioEngine {
public:
    using SeekMode = transport::SeekMode;

    // Opens nothing and cannot fail. `runtime` runs the network downloads; it must outlive the
    // engine's download tasks (null: network sources fail to start).
    explicit AudioEngine(rt::Runtime* runtime,
                         std::shared_ptr<output::OutputBackend> backend = output::sdl_backend());
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    util::Result<void> play_url_from(std::string url, std::optional<std::string> token, std::uint64_t start_ticks);
    // A local file is passed with an empty address and an empty but present token; a source
    // without a token is an internet radio stream (comfort noise until it decodes).
    util::Result<void> play_source(std::string url, std::optional<std::string> token,
                                   std::optional<std::filesystem::path> local_file, std::uint64_t start_ticks);
    // Starts a seek preparation for the current track; answers once its thread has started.
    util::Result<void> request_seek_url(std::string url, std::optional<std::string> token,
                                        std::optional<std::filesystem::path> local_file, std::uint64_t source_ticks,
                                        std::uint64_t raw_target_ticks, std::uint64_t target_ticks,
                                        std::uint64_t duration_ticks, transport::BeatGrid beat_grid, SeekMode mode);

    void pause();
    void resume();
    void set_volume(float volume);
    void set_rate(float rate);
    void set_dsp(const dsp::DspSettings& settings);
    // Queues a command when a transport queue exists; false when it was dropped.
    bool send(transport::Command command);

    void status_set(std::optional<std::string> text);
    std::optional<std::string> status() const;
    // When the source has drained: resets the flag, takes the error, stops the engine and answers.
    std::optional<util::Result<void>> take_completion();
    bool seek_busy() const;
    void stop();

    // Called once per source on the audio thread when a done source has drained; must not block.
    void set_completion_notifier(std::function<void()> notifier);

    bool has_output_stream() const { return m_stream != nullptr; }
    // Names the source play_source started: a new value for every source, 0 while none plays. A
    // seek's switch keeps it (the same track goes on).
    std::uint64_t source_id() const { return m_source_id; }
    bool is_local_source() const { return m_shared->local_source.load(); }
    std::uint32_t output_sample_rate() const { return m_output_rate; }
    float stored_volume() const { return m_volume; }
    float stored_rate() const { return m_rate; }
    dsp::DspSettings stored_dsp() const { return m_dsp; }
    transport::Position position() const { return m_cells->position.read(); }
    // For readers on other threads: the pointers change only on the owner's thread, what they point
    // to may be read from any thread.
    std::shared_ptr<const transport::SourceCells> source_cells() const { return m_cells; }
    std::shared_ptr<const transport::EngineShared> shared_cells() const { return m_shared; }
    std::uint64_t position_ticks() const;
    std::optional<std::int64_t> first_output_position_ticks() const;
    // The first output position of the current source, once per source.
    std::optional<std::uint64_t> take_first_output_position_ticks();
    std::optional<transport::SeekRequest> seek_request() const;
    std::uint64_t switched_seek_id() const { return m_shared->switched_seek_id.load(); }

    // Tests: how threads are started.
    void set_thread_starter(transport::ThreadStarter starter) { m_start_thread = std::move(starter); }
    // Tests: the clock of a network seek's fallback deadline (null: the steady clock).
    void set_fallback_clock(std::shared_ptr<rt::Clock> clock) { m_fallback_clock = std::move(clock); }

private:
    // stop(), keeping the output stream open (silent) for the next source when `keep_output`.
    void stop_source(bool keep_output);
    void close_output();
    rt::Runtime* m_runtime;
    std::shared_ptr<output::OutputBackend> m_backend;
    transport::ThreadStarter m_start_thread;
    std::shared_ptr<rt::Clock> m_fallback_clock;
    transport::CommandSender m_sender;
    dsp::DspSettings m_dsp;
    float m_rate = 1.0f;
    float m_volume = 1.0f;
    std::shared_ptr<transport::EngineShared> m_shared = std::make_shared<transport::EngineShared>();
    std::shared_ptr<transport::SourceCells> m_cells = std::make_shared<transport::SourceCells>(0);
    bool m_first_position_taken = false;
    std::unique_ptr<transport::StreamTarget> m_target; // outlives m_stream
    std::unique_ptr<output::OutputStream> m_stream;
    std::unique_ptr<transport::DecodeWorker> m_active_worker;
    std::unique_ptr<transport::DecodeWorker> m_seek_worker;
    std::shared_ptr<const std::function<void()>> m_notifier;
    std::uint32_t m_output_rate = 0;
    std::uint64_t m_source_id = 0;
};

} // namespace audio
