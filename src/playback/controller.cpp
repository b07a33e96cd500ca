#include "playback/controller.h"

#include "audio/seek_trace.h"
#include "rt/runtime.h"
#include "rt/thread_class.h"
#include "util/log.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <future>
#include <limits>
#include <semaphore>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace playback::controller {

namespace {

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::playback_controller"); }

    constexpr std::string_view STOPPED = "Playback controller stopped";

} // namespace

// --- events ----------------------------------------------------------------------------------

void EventQueue::push(ControllerEvent event)
{
    {
        std::lock_guard guard(m_lock);
        m_events.push_back(Stamped { m_start_number, std::move(event) });
    }
    audio::request_repaint();
}

std::optional<ControllerEvent> EventQueue::take(std::uint64_t newest_sent_start)
{
    std::deque<Stamped> stale; // destroyed outside the lock
    std::lock_guard guard(m_lock);
    while (!m_events.empty() && m_events.front().start_number < newest_sent_start) {
        stale.push_back(std::move(m_events.front()));
        m_events.pop_front();
    }
    if (m_events.empty())
        return std::nullopt;
    ControllerEvent event = std::move(m_events.front().event);
    m_events.pop_front();
    return event;
}

void EventQueue::clear()
{
    std::deque<Stamped> dropped;
    std::lock_guard guard(m_lock);
    dropped.swap(m_events);
}

void EventQueue::clear_for_start(std::uint64_t start_number)
{
    std::deque<Stamped> dropped;
    std::lock_guard guard(m_lock);
    dropped.swap(m_events);
    m_start_number = std::max(m_start_number, start_number);
}

// --- command queue ---------------------------------------------------------------------------

struct CommandQueue::State {
    explicit State(std::size_t cap)
        : capacity(cap)
    {
    }
    const std::size_t capacity;
    mutable std::mutex lock;
    std::condition_variable space;
    std::deque<Command> commands;
    std::size_t waiting_senders = 0;
    bool closed = false;
    // Released once per queued command and once per drained notice; the receiver may wake to find
    // nothing (a notice whose flag an earlier wake already took) and then waits again.
    std::counting_semaphore<> items { 0 };
    std::atomic<bool> drained { false };
};

CommandQueue::CommandQueue(std::size_t capacity)
    : m_state(std::make_unique<State>(capacity))
{
}

CommandQueue::~CommandQueue() = default;

bool CommandQueue::send(Command command)
{
    auto& s = *m_state;
    {
        std::unique_lock lock(s.lock);
        ++s.waiting_senders;
        s.space.wait(lock, [&] { return s.closed || s.commands.size() < s.capacity; });
        --s.waiting_senders;
        if (s.closed)
            return false;
        s.commands.push_back(std::move(command));
    }
    s.items.release();
    return true;
}

SendResult CommandQueue::try_send(Command command)
{
    auto& s = *m_state;
    {
        std::lock_guard lock(s.lock);
        if (s.closed)
            return SendResult::Closed;
        if (s.commands.size() >= s.capacity)
            return SendResult::Full;
        s.commands.push_back(std::move(command));
    }
    s.items.release();
    return SendResult::Sent;
}

void CommandQueue::notify_drained()
{
    m_state->drained.store(true, std::memory_order_release);
    m_state->items.release();
}

Command CommandQueue::receive()
{
    auto& s = *m_state;
    for (;;) {
        s.items.acquire();
        {
            std::unique_lock lock(s.lock);
            if (!s.commands.empty()) {
                Command command = std::move(s.commands.front());
                s.commands.pop_front();
                lock.unlock();
                s.space.notify_one();
                return command;
            }
        }
        if (s.drained.exchange(false, std::memory_order_acq_rel))
            return OutputDrained {};
    }
}

void CommandQueue::close()
{
    std::deque<Command> dropped; // their reply senders close outside the lock
    {
        std::lock_guard lock(m_state->lock);
        m_state->closed = true;
        dropped.swap(m_state->commands);
    }
    m_state->space.notify_all();
}

CommandQueue::Stats CommandQueue::stats() const
{
    std::lock_guard lock(m_state->lock);
    return { m_state->commands.size(), m_state->waiting_senders };
}

// --- the controller thread -------------------------------------------------------------------

// --- the published source ------------------------------------------------------------------

// The source the engine plays, as the controller thread last published it. Readers never wait for
// that thread: they load the pointer and read the cells, which the audio threads keep current.
struct SourceView {
    std::shared_ptr<const audio::transport::SourceCells> cells; // null: a stopped controller
    std::shared_ptr<const audio::transport::EngineShared> shared;
    std::uint32_t output_rate = 0;
    bool has_output_stream = false;
    std::uint64_t source_id = 0;
    // One per source cells, kept across views of the same cells: the first output is taken once.
    std::shared_ptr<std::atomic<bool>> first_output_taken;
};

struct PublishedSource {
    std::atomic<std::shared_ptr<const SourceView>> view;

    std::optional<std::uint64_t> take_first_output_position_ticks() const
    {
        const auto v = view.load(std::memory_order_acquire);
        if (!v || !v->cells)
            return std::nullopt;
        const std::int64_t at = v->cells->first_output_position.load();
        if (at < 0 || v->first_output_taken->exchange(true))
            return std::nullopt;
        return static_cast<std::uint64_t>(at);
    }
};

namespace {

    std::uint64_t view_position_ticks(const SourceView& v)
    {
        const auto p = v.cells->position.read();
        return audio::transport::position_ticks(p.base_ticks, p.frames, v.output_rate);
    }

    // Owned by the controller thread. Radio mode while `current_station` is present, track mode
    // while `current_key` is present, idle otherwise.
    struct QueueState {
        playback::queue::QueueList tracks; // shared with the window, never changed in place
        std::vector<local::radio::Station> stations;
        std::optional<std::string> current_key;
        std::optional<std::string> server_url;
        std::optional<std::string> token;
        std::uint64_t revision = 0;
        std::optional<local::radio::Station> current_station;
        std::int32_t pending_move = 0; // steps beyond the end of a queue that is still loading
        bool complete = true;
        bool pending_advance = false; // the last loaded entry finished while the queue was loading
        bool playing = false;
    };

    std::int32_t sign(std::int32_t value) { return value > 0 ? 1 : (value < 0 ? -1 : 0); }

    std::int32_t saturating_add(std::int32_t a, std::int32_t b)
    {
        const auto sum = static_cast<std::int64_t>(a) + b;
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(
            sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    }

    class Controller {
    public:
        Controller(audio::AudioEngine& engine, EventQueue& events, PublishedSource& published, rt::Runtime* runtime)
            : m_engine(engine)
            , m_events(events)
            , m_published(published)
            , m_runtime(runtime)
        {
            publish();
        }

        // Publishes the engine's source when it changed. Called after every command, and before
        // every answer, so that a caller that waited for one reads the source it left.
        void publish()
        {
            auto cells = m_engine.source_cells();
            const bool stream = m_engine.has_output_stream();
            const std::uint32_t rate = m_engine.output_sample_rate();
            const std::uint64_t source = m_engine.source_id();
            if (m_view && m_view->cells == cells && m_view->has_output_stream == stream && m_view->output_rate == rate
                && m_view->source_id == source)
                return;
            auto view = std::make_shared<SourceView>();
            view->first_output_taken = m_view && m_view->cells == cells ? m_view->first_output_taken
                                                                        : std::make_shared<std::atomic<bool>>(false);
            view->cells = std::move(cells);
            view->shared = m_engine.shared_cells();
            view->output_rate = rate;
            view->has_output_stream = stream;
            view->source_id = source;
            m_view = view;
            m_published.view.store(std::move(view), std::memory_order_release);
        }

        void handle(PlayUrl& c)
        {
            // The caller's start replaces whatever a finished track was waiting to advance to.
            m_state.pending_advance = false;
            m_events.clear_for_start(c.start_number);
            auto result = m_engine.play_url_from(std::move(c.url), std::move(c.token), c.start_ticks);
            // A refused start leaves nothing playing, as the window shows it (an address that does
            // not parse is refused before the engine stops the old source).
            if (!result)
                m_engine.stop();
            m_state.playing = result.has_value();
            publish();
            answer(c.reply, std::move(result));
        }
        void handle(PlayFile& c)
        {
            m_state.pending_advance = false;
            m_events.clear_for_start(c.start_number);
            auto result = m_engine.play_source({}, std::string(), std::move(c.path), c.start_ticks);
            m_state.playing = result.has_value();
            publish();
            answer(c.reply, std::move(result));
        }
        void handle(RequestSeekUrl& c)
        {
            if (c.expected_source && (!m_engine.has_output_stream() || m_engine.source_id() != *c.expected_source)) {
                audio::seek_trace::record("transport request_seek skipped: source {} is not playing (current {})",
                    *c.expected_source, m_engine.source_id());
                answer(c.reply, util::fail(std::string(SOURCE_CHANGED)));
                return;
            }
            audio::transport::BeatGrid grid;
            if (c.beat_grid)
                grid = std::make_shared<const std::vector<double>>(std::move(*c.beat_grid));
            auto result = m_engine.request_seek_url(std::move(c.url), std::move(c.token), std::move(c.local_path),
                c.source_ticks, c.raw_target_ticks, c.target_ticks, c.duration_ticks, std::move(grid), c.mode);
            publish();
            answer(c.reply, std::move(result));
        }
        void handle(Pause&)
        {
            m_engine.pause();
            set_playing(false);
        }
        void handle(Resume&)
        {
            m_engine.resume();
            set_playing(true);
        }
        void handle(SetRate& c) { m_engine.set_rate(c.rate); }
        void handle(SetDsp& c) { m_engine.set_dsp(audio::dsp::DspSettings { c.mix, c.preset, c.enabled }); }
        void handle(SetVolume& c)
        {
            const float volume = std::isfinite(c.volume) ? std::clamp(c.volume, 0.0f, 1.0f) : 1.0f;
            m_engine.set_volume(volume);
        }
        void handle(OutputDrained&) { }
        void handle(Remote& c) { remote(c.code); }
        void handle(MoveQueue& c) { move_queue(c.delta); }
        void handle(Shutdown&) { }
        void handle(SetQueue& c)
        {
            release(set_queue(c));
            publish();
            c.reply.send(Ack {});
        }
        void handle(ClearQueue&)
        {
            m_events.clear();
            m_state.revision += 1;
            // Nobody waits for this command, so the runtime may be gone: dropped here. The window
            // keeps its own hold on the list until a later answer, so this is rarely the last one.
            leave_track_mode();
            m_state.stations.clear();
            m_state.current_station.reset();
        }
        void handle(SetRadioStations& c)
        {
            auto& s = m_state;
            release(leave_track_mode());
            s.stations = std::move(c.stations);
            s.current_station.reset();
            for (const auto& station : s.stations) {
                if (station.url == c.current_url) {
                    s.current_station = station;
                    break;
                }
            }
            publish();
            c.reply.send(Ack {});
        }
        void handle(Query& c)
        {
            QueryResult result;
            switch (c.kind) {
            case QueryKind::HasActiveSource:
                result = Flag { m_engine.has_output_stream() };
                break;
            case QueryKind::IsLocalSource:
                result = Flag { m_engine.is_local_source() };
                break;
            case QueryKind::SeekBusy:
                result = Flag { m_engine.seek_busy() };
                break;
            case QueryKind::PositionTicks:
                result = Ticks { m_engine.position_ticks() };
                break;
            }
            c.reply.send(result);
        }

        // Called after every command.
        void check_completion()
        {
            if (auto done = m_engine.take_completion())
                handle_completion(*done);
        }

    private:
        // The window polls the answers of what it sent without waiting: a frame comes to take it.
        static void answer(Reply<util::Result<void>>& reply, util::Result<void> result)
        {
            if (reply.send(std::move(result)))
                audio::request_repaint();
        }

        // A list this thread drops may be its last holder: freeing 50,000 entries takes milliseconds
        // that a start or a query queued behind would wait out, so the blocking pool does it. Only
        // before an answer someone waits for: the runtime is sure to exist then.
        void release(playback::queue::QueueList list)
        {
            if (!m_runtime || list.empty())
                return;
            boost::asio::post(m_runtime->blocking_executor(), [list = std::move(list)]() mutable { list = {}; });
        }

        // No track queue: nothing pending, nothing to load. Returns the list it dropped.
        playback::queue::QueueList leave_track_mode()
        {
            auto& s = m_state;
            playback::queue::QueueList previous = std::exchange(s.tracks, {});
            s.current_key.reset();
            s.server_url.reset();
            s.token.reset();
            s.complete = true;
            s.pending_advance = false;
            s.pending_move = 0;
            return previous;
        }

        void set_playing(bool playing)
        {
            if (m_state.playing == playing)
                return;
            m_state.playing = playing;
            m_events.push(PlayingChanged { playing });
        }

        // Returns the list it replaced (or the stale one it refused).
        playback::queue::QueueList set_queue(SetQueue& c)
        {
            auto& s = m_state;
            if (c.revision < s.revision)
                return std::move(c.tracks);
            const bool same_revision = c.revision == s.revision;
            std::optional<std::string> key = std::move(c.current_key);
            if (same_revision && s.current_key && playback::queue::find_entry(c.tracks, *s.current_key))
                key = s.current_key;
            const std::int32_t pending_move = same_revision ? s.pending_move : 0;
            // A finished track waits for its successor whatever the list: a newer one (the window
            // rebuilt the queue around the current entry) must not leave the engine stopped for good.
            const bool pending_advance = s.pending_advance;

            playback::queue::QueueList previous = std::exchange(s.tracks, std::move(c.tracks));
            s.server_url = std::move(c.server_url);
            s.token = std::move(c.token);
            s.current_key = std::move(key);
            s.revision = c.revision;
            s.complete = c.complete;
            s.stations.clear();
            s.current_station.reset();
            s.pending_move = 0;
            s.pending_advance = false;
            // A pending move of any size is one step in its direction.
            if (pending_move != 0)
                move_queue(sign(pending_move));
            else if (pending_advance)
                advance_after_finish();
            return previous;
        }

        void move_queue(std::int32_t delta)
        {
            auto& s = m_state;
            if (delta == 0)
                return;
            if (s.current_station) {
                if (s.stations.empty())
                    return;
                auto it = std::find_if(s.stations.begin(), s.stations.end(),
                    [&](const local::radio::Station& st) { return st.url == s.current_station->url; });
                if (it == s.stations.end())
                    return;
                const auto n = static_cast<std::int64_t>(s.stations.size());
                const auto i = static_cast<std::int64_t>(it - s.stations.begin());
                const auto next = ((i + delta) % n + n) % n;
                start_station(s.stations[static_cast<std::size_t>(next)]);
                return;
            }
            if (!s.current_key)
                return;
            auto index = playback::queue::find_entry(s.tracks, *s.current_key);
            if (!index)
                return;
            const auto target = static_cast<std::int64_t>(*index) + delta;
            if (target >= 0 && target < static_cast<std::int64_t>(s.tracks.size())) {
                start_track(s.tracks[static_cast<std::size_t>(target)]);
                return;
            }
            if (s.complete)
                return; // no wrap-around in track mode
            s.pending_move = saturating_add(s.pending_move, sign(delta));
        }

        void remote(std::int32_t code)
        {
            switch (code) {
            case static_cast<std::int32_t>(RemoteCommandCode::TogglePlayPause):
                if (m_state.playing) {
                    m_engine.pause();
                    set_playing(false);
                } else {
                    remote_play();
                }
                break;
            case static_cast<std::int32_t>(RemoteCommandCode::Play):
                remote_play();
                break;
            case static_cast<std::int32_t>(RemoteCommandCode::Pause):
                m_engine.pause();
                set_playing(false);
                break;
            case static_cast<std::int32_t>(RemoteCommandCode::Next):
                move_queue(1);
                break;
            case static_cast<std::int32_t>(RemoteCommandCode::Previous):
                move_queue(-1);
                break;
            default:
                break;
            }
        }

        void remote_play()
        {
            auto& s = m_state;
            if (m_engine.has_output_stream()) {
                m_engine.resume();
                set_playing(true);
                return;
            }
            if (s.current_station) {
                start_station(*s.current_station);
                return;
            }
            if (!s.current_key)
                return;
            if (auto index = playback::queue::find_entry(s.tracks, *s.current_key))
                start_track(s.tracks[*index]);
        }

        // Takes a copy: starting an entry may not alias the list it came from.
        void start_track(QueueTrack entry)
        {
            if (!m_state.server_url || !m_state.token)
                return;
            play_entry(std::move(entry));
        }

        void play_entry(QueueTrack entry)
        {
            auto url = playback::queue::static_stream_url(*m_state.server_url, entry.item_id);
            auto result = m_engine.play_url_from(std::move(url), m_state.token, 0);
            if (!result) {
                failed(result.error().message);
                return;
            }
            m_state.current_key = entry.entry_key;
            m_state.pending_advance = false;
            set_playing(true);
            m_events.push(TrackStarted { std::move(entry), m_engine.source_id() });
        }

        void start_station(local::radio::Station station)
        {
            auto result = m_engine.play_url_from(std::string(station.url), std::nullopt, 0);
            if (!result) {
                failed(result.error().message);
                return;
            }
            m_state.current_station = station;
            m_state.pending_advance = false;
            set_playing(true);
            m_events.push(StationStarted { station });
        }

        void failed(std::string text)
        {
            set_playing(false);
            m_events.push(PlaybackFailed { std::move(text) });
        }

        // The engine has already stopped the finished source.
        void handle_completion(const util::Result<void>& done)
        {
            auto& s = m_state;
            if (!done) {
                s.playing = false; // no PlayingChanged: the failure says it
                m_events.push(PlaybackFailed { done.error().message });
                return;
            }
            advance_after_finish();
        }

        // The current entry has finished: its successor starts, the queue ends, or (the last
        // loaded entry of a queue still loading) the advance waits for the next SetQueue.
        void advance_after_finish()
        {
            auto& s = m_state;
            s.pending_advance = false;
            std::optional<std::size_t> index;
            if (s.current_key)
                index = playback::queue::find_entry(s.tracks, *s.current_key);
            if (!index) {
                end_queue();
                return;
            }
            if (*index + 1 >= s.tracks.size()) {
                if (s.complete)
                    end_queue();
                else
                    s.pending_advance = true;
                return;
            }
            QueueTrack next = s.tracks[*index + 1];
            if (!s.server_url || !s.token) {
                end_queue();
                return;
            }
            play_entry(std::move(next));
        }

        void end_queue()
        {
            set_playing(false);
            m_events.push(QueueEnded {});
        }

        audio::AudioEngine& m_engine;
        EventQueue& m_events;
        PublishedSource& m_published;
        std::shared_ptr<const SourceView> m_view; // the one last published
        rt::Runtime* m_runtime;
        QueueState m_state;
    };

    struct ThreadArgs {
        rt::Runtime* runtime = nullptr;
        EngineFactory make_engine;
        rt::OneshotSender<util::Result<void>> ready;
        std::shared_ptr<CommandQueue> commands;
        std::shared_ptr<EventQueue> events;
        std::shared_ptr<PublishedSource> published;
        // Set once the engine and everything the thread holds of the caller's is gone.
        std::shared_ptr<std::promise<void>> ended;
    };

    void run_controller(ThreadArgs args)
    {
        struct Ended {
            ThreadArgs& args;
            ~Ended()
            {
                args.make_engine = nullptr;
                args.ended->set_value();
            }
        } ended { args };
        audio::seek_trace::set_thread_name("sorvane-playback-controller", "sv-playback");
        try {
            auto built = args.make_engine(args.runtime);
            if (!built) {
                args.commands->close();
                args.ready.send(tl::unexpected(built.error()));
                return;
            }
            std::unique_ptr<audio::AudioEngine> engine = std::move(*built);
            // The engine keeps the notifier (and with it the queue) for its whole life; it runs on the
            // real-time audio thread, so it only flips a flag and releases a semaphore.
            engine->set_completion_notifier([commands = args.commands] { commands->notify_drained(); });
            Controller controller(*engine, *args.events, *args.published, args.runtime);
            args.ready.send({});
            // It waits in the batch class, so that a send from the window's thread does not hand that
            // thread's core to it, and runs each command in its own class: the threads the engine
            // starts (decoding, seeking, SDL's audio thread) inherit that one.
            const bool waits_in_batch = !rt::in_batch_class();
            for (;;) {
                const bool waited_in_batch = waits_in_batch && rt::enter_batch_class();
                Command command = args.commands->receive();
                if (waited_in_batch)
                    rt::enter_normal_class();
                if (std::holds_alternative<Shutdown>(command))
                    break;
                std::visit([&](auto& c) { controller.handle(c); }, command);
                controller.check_completion();
                controller.publish();
            }
            engine->stop();
            engine.reset();
        } catch (const std::exception& e) {
            logger()->error("Playback controller failed: {}", e.what());
        }
        // Waiting callers and later sends now get the stopped answers.
        args.published->view.store(std::make_shared<const SourceView>());
        args.commands->close();
    }

    util::Result<std::unique_ptr<audio::AudioEngine>> default_engine(rt::Runtime* runtime)
    {
        return std::make_unique<audio::AudioEngine>(runtime);
    }

} // namespace

// --- handles ---------------------------------------------------------------------------------

struct Inner {
    std::shared_ptr<CommandQueue> commands;
    std::shared_ptr<EventQueue> events;
    std::shared_ptr<PublishedSource> published;
    std::future<void> ended;
    // Starts sent through this handle (see EventQueue): numbered before they are queued.
    std::atomic<std::uint64_t> starts_sent { 0 };

    Inner(std::shared_ptr<CommandQueue> c, std::shared_ptr<EventQueue> e, std::shared_ptr<PublishedSource> p,
        std::future<void> done)
        : commands(std::move(c))
        , events(std::move(e))
        , published(std::move(p))
        , ended(std::move(done))
    {
    }
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;
    // May run on whichever thread drops the last owner (the media-key thread included), never on the
    // controller's own; it holds no lock of the caller's. Returns once the engine has stopped: the
    // runtime the engine spawns its downloads on may go right after the last handle.
    ~Inner()
    {
        commands->send(Shutdown {});
        ended.wait();
    }
};

util::Result<PlaybackController> PlaybackController::start(rt::Runtime* runtime, ControllerOptions options)
{
    auto commands = std::make_shared<CommandQueue>(COMMAND_QUEUE_CAPACITY);
    auto events = std::make_shared<EventQueue>();
    auto published = std::make_shared<PublishedSource>();
    auto [ready_tx, ready_rx] = rt::oneshot<util::Result<void>>();

    ThreadArgs args;
    args.runtime = runtime;
    args.make_engine = options.make_engine ? std::move(options.make_engine) : EngineFactory(default_engine);
    args.ready = std::move(ready_tx);
    args.commands = commands;
    args.events = events;
    args.published = published;
    args.ended = std::make_shared<std::promise<void>>();
    auto ended = args.ended->get_future();
    try {
        std::thread(run_controller, std::move(args)).detach();
    } catch (const std::system_error& e) {
        return util::fail(fmt::format("Could not start playback controller: {}", e.what()));
    }

    auto ready = ready_rx.blocking_receive();
    if (!ready)
        return util::fail("Playback controller stopped before it was ready");
    if (!*ready)
        return tl::unexpected(ready->error());
    return PlaybackController(
        std::make_shared<Inner>(std::move(commands), std::move(events), std::move(published), std::move(ended)));
}

namespace {

    // Sends a command carrying a fresh reply slot and waits for the answer; nothing when the
    // controller has ended or closed the slot unanswered.
    template <typename T, typename Build> std::optional<T> ask(CommandQueue& commands, Build build)
    {
        auto [tx, rx] = rt::oneshot<T>();
        if (!commands.send(build(std::move(tx))))
            return std::nullopt;
        return rx.blocking_receive();
    }

    util::Result<void> stopped_if_empty(std::optional<util::Result<void>> answer)
    {
        if (!answer)
            return util::fail(std::string(STOPPED));
        return std::move(*answer);
    }

} // namespace

void PlaybackController::send(Command command) const { m_inner->commands->send(std::move(command)); }

std::optional<util::Result<void>> Answer::take()
{
    if (m_taken || !m_receiver.is_ready())
        return std::nullopt;
    m_taken = true;
    auto answer = m_receiver.try_receive();
    return stopped_if_empty(std::move(answer));
}

util::Result<void> Answer::wait()
{
    if (m_taken)
        return util::fail(std::string(STOPPED));
    m_taken = true;
    return stopped_if_empty(m_receiver.blocking_receive());
}

namespace {
    // Queues the command that `build` makes around a reply, without waiting for the answer.
    template <typename Build> Answer send_asking(CommandQueue& commands, Build build)
    {
        auto [tx, rx] = rt::oneshot<util::Result<void>>();
        // A command that cannot be queued is dropped with its reply: the answer reads as stopped.
        commands.send(build(std::move(tx)));
        return Answer(std::move(rx));
    }
}

Answer PlaybackController::send_play_url(std::string url, std::optional<std::string> token, std::uint64_t start_ticks) const
{
    const std::uint64_t number = m_inner->starts_sent.fetch_add(1) + 1;
    return send_asking(*m_inner->commands, [&](auto reply) {
        return PlayUrl { std::move(url), std::move(token), start_ticks, std::move(reply), number };
    });
}

Answer PlaybackController::send_play_file(std::filesystem::path path, std::uint64_t start_ticks) const
{
    const std::uint64_t number = m_inner->starts_sent.fetch_add(1) + 1;
    return send_asking(*m_inner->commands,
        [&](auto reply) { return PlayFile { std::move(path), start_ticks, std::move(reply), number }; });
}

Answer PlaybackController::send_seek_url(std::string url, std::optional<std::string> token,
    std::optional<std::filesystem::path> local_path, std::uint64_t source_ticks, std::uint64_t raw_target_ticks,
    std::uint64_t target_ticks, std::uint64_t duration_ticks, std::optional<std::vector<double>> beat_grid,
    SeekMode mode, std::optional<std::uint64_t> expected_source) const
{
    return send_asking(*m_inner->commands, [&](auto reply) {
        return RequestSeekUrl { std::move(url), std::move(token), std::move(local_path), std::move(beat_grid),
            source_ticks, raw_target_ticks, target_ticks, duration_ticks, mode, expected_source, std::move(reply) };
    });
}

util::Result<void> PlaybackController::play_url_from(
    std::string url, std::optional<std::string> token, std::uint64_t start_ticks) const
{
    return send_play_url(std::move(url), std::move(token), start_ticks).wait();
}

util::Result<void> PlaybackController::play_file_from(std::filesystem::path path, std::uint64_t start_ticks) const
{
    return send_play_file(std::move(path), start_ticks).wait();
}

util::Result<void> PlaybackController::request_seek_url(std::string url, std::optional<std::string> token,
    std::optional<std::filesystem::path> local_path, std::uint64_t source_ticks, std::uint64_t raw_target_ticks,
    std::uint64_t target_ticks, std::uint64_t duration_ticks, std::optional<std::vector<double>> beat_grid,
    SeekMode mode, std::optional<std::uint64_t> expected_source) const
{
    return send_seek_url(std::move(url), std::move(token), std::move(local_path), source_ticks, raw_target_ticks,
        target_ticks, duration_ticks, std::move(beat_grid), mode, expected_source)
        .wait();
}

void PlaybackController::send_queue(playback::queue::QueueList tracks, std::optional<std::string> current_key,
    bool complete, std::optional<std::string> server_url, std::optional<std::string> token,
    std::uint64_t revision) const
{
    auto [tx, rx] = rt::oneshot<Ack>();
    send(SetQueue { std::move(tracks), std::move(current_key), std::move(server_url), std::move(token), revision,
        complete, std::move(tx) });
}

void PlaybackController::send_radio_stations(std::vector<local::radio::Station> stations, std::string current_url) const
{
    auto [tx, rx] = rt::oneshot<Ack>();
    send(SetRadioStations { std::move(stations), std::move(current_url), std::move(tx) });
}

void PlaybackController::set_queue(playback::queue::QueueList tracks, std::optional<std::string> current_key,
    bool complete, std::optional<std::string> server_url, std::optional<std::string> token,
    std::uint64_t revision) const
{
    ask<Ack>(*m_inner->commands, [&](auto reply) {
        return SetQueue { std::move(tracks), std::move(current_key), std::move(server_url), std::move(token), revision,
            complete, std::move(reply) };
    });
}

void PlaybackController::set_radio_stations(std::vector<local::radio::Station> stations, std::string current_url) const
{
    ask<Ack>(*m_inner->commands, [&](auto reply) {
        return SetRadioStations { std::move(stations), std::move(current_url), std::move(reply) };
    });
}

QueryResult PlaybackController::query(QueryKind kind) const
{
    auto answer = ask<QueryResult>(*m_inner->commands, [&](auto reply) { return Query { kind, std::move(reply) }; });
    return answer.value_or(Flag { false });
}

bool PlaybackController::query_flag(QueryKind kind) const
{
    auto answer = query(kind);
    const auto* flag = std::get_if<Flag>(&answer);
    return flag && flag->value;
}

SourceStatus PlaybackController::source_status() const
{
    const auto view = m_inner->published->view.load(std::memory_order_acquire);
    if (!view || !view->cells)
        return {};
    return SourceStatus { view->has_output_stream, view->shared->local_source.load(), view->shared->seek_busy(),
        view_position_ticks(*view), view->source_id };
}

std::uint64_t PlaybackController::position_ticks() const
{
    const auto view = m_inner->published->view.load(std::memory_order_acquire);
    return view && view->cells ? view_position_ticks(*view) : 0;
}

std::optional<std::uint64_t> PlaybackController::take_first_output_position_ticks() const
{
    return m_inner->published->take_first_output_position_ticks();
}

void PlaybackController::move_queue(std::int32_t delta) const { send(MoveQueue { sign(delta) }); }
void PlaybackController::resume() const { send(Resume {}); }
void PlaybackController::pause() const { send(Pause {}); }
void PlaybackController::set_rate(float rate) const { send(SetRate { rate }); }
void PlaybackController::set_dsp(float mix, std::uint8_t preset, bool enabled) const
{
    send(SetDsp { mix, preset, enabled });
}
void PlaybackController::set_volume(float volume) const { send(SetVolume { volume }); }
void PlaybackController::clear_queue() const { send(ClearQueue {}); }

std::optional<ControllerEvent> PlaybackController::take_event() const
{
    return m_inner->events->take(m_inner->starts_sent.load());
}

PlaybackRemoteHandle PlaybackController::remote_handle() const { return PlaybackRemoteHandle(m_inner); }

CommandQueue::Stats PlaybackController::command_queue_stats() const { return m_inner->commands->stats(); }

void PlaybackRemoteHandle::dispatch(std::int32_t code) const
{
    auto inner = m_inner.lock();
    if (!inner)
        return;
    if (inner->commands->try_send(Remote { code }) == SendResult::Full)
        inner->commands->send(Remote { code });
    // Dropping `inner` here may make this the last owner: ~Inner then sends Shutdown.
}

SendResult PlaybackRemoteHandle::try_dispatch(std::int32_t code) const
{
    auto inner = m_inner.lock();
    if (!inner)
        return SendResult::Closed;
    return inner->commands->try_send(Remote { code });
}

} // namespace playback::controller
