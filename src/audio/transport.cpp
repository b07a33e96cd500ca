/*
 * Runs playback of one source at a time: a decode thread fills a ring of frames, and a render
 * callback on the output stream plays it. Control reaches the callback through a command queue,
 * while position, status and completion come back through shared cells. A generation counter,
 * raised at each start and stop, tells a late decode thread that it has been replaced. Objects the
 * audio thread gives up go to a releasing thread, and replaced callbacks are freed by their owner
 * once unused. The remaining helpers cover seek targets, tick arithmetic, waiting for ring space
 * and an orderly exit.
 */
#include "audio/transport.h"

#include "audio/decoder.h"
#include "audio/network.h"
#include "audio/render_callback.h"
#include "audio/seek_trace.h"
#include "util/log.h"
#include "widgets/seekbar_beat.h"

#include <algorithm>
#include <boost/lockfree/spsc_queue.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>

namespace audio {

namespace {
    std::atomic<UiContext*> g_ui_context { nullptr };
}

void set_ui_context(std::shared_ptr<UiContext> context)
{
    // A cheap early exit without the lock. Two first callers can both pass it, so the stored
    // pointer is tested again under the lock.
    if (!context || g_ui_context.load(std::memory_order_acquire) != nullptr)
        return;
    // The first context is kept for the life of the process, never freed: a decode thread may ask
    // for a repaint while the process exits.
    static std::mutex lock;
    static auto* keep = new std::shared_ptr<UiContext>();
    std::lock_guard guard(lock);
    if (*keep)
        return;
    *keep = std::move(context);
    // Published last: the release store pairs with the acquire load in ui_context(), so a thread
    // that sees the pointer also sees the finished context.
    g_ui_context.store(keep->get(), std::memory_order_release);
}

UiContext* ui_context() { return g_ui_context.load(std::memory_order_acquire); }

void request_repaint()
{
    if (UiContext* context = ui_context())
        context->request_repaint();
}

void report_output_underruns()
{
    static std::atomic<std::uint64_t> reported { 0 };
    const std::uint64_t total = transport::OUTPUT_UNDERRUNS.load(std::memory_order_relaxed);
    // The exchange both compares and records, so a given total is logged once even when two
    // threads report together. If the total stays at 3, the second call gets 3 back and leaves.
    if (reported.exchange(total, std::memory_order_relaxed) == total)
        return;
    util::log::get("sorvane_talv::audio::transport")->warn("audio output underruns total={}", total);
    seek_trace::record("audio output underruns total={}", total);
}

} // namespace audio

namespace audio::transport {

std::atomic<std::uint64_t> OUTPUT_UNDERRUNS { 0 };
std::atomic<std::uint64_t> REFUSED_COMMITS { 0 };

namespace {
    constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

    // __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
    __extension__ typedef unsigned __int128 U128;

    std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) { return mul_div_saturating(a, b, c); }

} // namespace

std::string_view to_string(SeekMode mode)
{
    switch (mode) {
    case SeekMode::Exact:
        return "Exact";
    case SeekMode::BeatPhaseMatched:
        return "BeatPhaseMatched";
    case SeekMode::FollowPlayback:
        return "FollowPlayback";
    }
    return "Exact";
}

std::string_view to_string(SeekPreparationState state)
{
    switch (state) {
    case SeekPreparationState::Preparing:
        return "Preparing";
    case SeekPreparationState::Ready:
        return "Ready";
    case SeekPreparationState::Failed:
        return "Failed";
    }
    return "Preparing";
}

// FollowPlayback ignores the raw target and takes the current position. BeatPhaseMatched shifts
// the target so that it falls at the same point within its beat as playback has now; without a
// grid, or when either beat lookup finds nothing, the target stays where it is. The final cap at
// the duration holds for every mode, so an unknown duration of 0 gives 0.
std::uint64_t resolve_seek_target_ticks(std::uint64_t raw_target_ticks, std::uint64_t current_ticks,
                                        std::uint64_t duration_ticks, SeekMode mode,
                                        const std::vector<double>* beat_grid)
{
    std::uint64_t value = 0;
    if (mode == SeekMode::FollowPlayback) {
        value = current_ticks;
    } else {
        constexpr double tps = static_cast<double>(TICKS_PER_SECOND);
        double t = static_cast<double>(raw_target_ticks) / tps;
        if (mode == SeekMode::BeatPhaseMatched && beat_grid) {
            const std::span<const double> beats(*beat_grid);
            if (auto at_target = widgets::seekbar::beat_context(beats, t)) {
                const double now = static_cast<double>(current_ticks) / tps;
                if (auto at_current = widgets::seekbar::beat_context(beats, now)) {
                    // A phase late in a beat counts as slightly before the next one: 0.9 becomes
                    // -0.1.
                    const double p = at_current->phase > 0.875 ? at_current->phase - 1.0 : at_current->phase;
                    double d = p - at_target->phase;
                    // Takes the shorter way round the beat. With phase 0.8 now and 0.1 at the
                    // target, d is 0.7 and becomes -0.3; at an interval of 0.5 s the target moves
                    // 0.15 s earlier instead of 0.35 s later.
                    if (d > 0.5)
                        d -= 1.0;
                    else if (d < -0.5)
                        d += 1.0;
                    t += at_target->interval * d;
                }
            }
            // The shift can leave the track at either end. The inner maximum keeps the upper bound
            // from falling below the lower one, which std::clamp requires.
            t = std::clamp(t, 0.0, std::max(static_cast<double>(duration_ticks) / tps, 0.0));
        }
        if (std::isnan(t) || t < 0.0)
            t = 0.0;
        const double ticks = t * tps;
        // Converting a double of 2^64 or more to an integer is undefined, so the limit is tested
        // first.
        value = ticks >= 18446744073709551615.0 ? U64_MAX : static_cast<std::uint64_t>(ticks);
    }
    return std::min(value, duration_ticks);
}

std::uint64_t mul_div_saturating(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    // The product of two 64-bit values fits in 128 bits, so only the quotient can be too large. c
    // must not be zero; position_ticks() tests its sample rate before it gets here.
    const U128 value = static_cast<U128>(a) * b / c;
    return value > U64_MAX ? U64_MAX : static_cast<std::uint64_t>(value);
}

// Compares against the remaining headroom, because a sum that had already wrapped would look like
// a small valid value.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }

std::uint64_t position_ticks(std::uint64_t base_ticks, std::uint64_t frames, std::uint32_t sample_rate)
{
    // The engine's rate is 0 while nothing plays; the base is then the whole answer and the
    // division is avoided. Otherwise 96,000 frames at 48,000 Hz add two seconds, or 20,000,000
    // ticks.
    if (sample_rate == 0)
        return base_ticks;
    return add_saturating(base_ticks, mul_div(frames, TICKS_PER_SECOND, sample_rate));
}

// --- position cell

void PositionCell::write(Position position)
{
    // Base and frames are published as a pair under a sequence number that is odd during the
    // write. The number is loaded and stored in separate steps, so there may be only one writer at
    // a time. The fence keeps the new values from becoming visible ahead of the odd number.
    const std::uint32_t s = m_sequence.load(std::memory_order_relaxed);
    m_sequence.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    m_base.store(position.base_ticks, std::memory_order_relaxed);
    m_frames.store(position.frames, std::memory_order_relaxed);
    m_sequence.store(s + 2, std::memory_order_release);
}

Position PositionCell::read() const
{
    // Retries until the same even number is seen before and after both loads, so a base from one
    // write is never paired with the frames of another. The reader may spin briefly; the writer
    // never waits for it.
    for (;;) {
        const std::uint32_t before = m_sequence.load(std::memory_order_acquire);
        if (before & 1u)
            continue;
        Position p { m_base.load(std::memory_order_relaxed), m_frames.load(std::memory_order_relaxed) };
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m_sequence.load(std::memory_order_relaxed) == before)
            return p;
    }
}

// --- engine cells

void EngineShared::set_status(std::optional<std::string> text)
{
    std::lock_guard guard(status_lock);
    status = std::move(text);
}

std::optional<std::string> EngineShared::status_text() const
{
    std::lock_guard guard(status_lock);
    return status;
}

void EngineShared::mark_seek(std::uint64_t seek_id, SeekPreparationState state)
{
    std::lock_guard guard(seek_lock);
    // A worker that finishes after its request was replaced or cleared must not change the newer
    // one, hence the id test.
    if (seek_request && seek_request->seek_id == seek_id)
        seek_request->state = state;
}

void EngineShared::set_completion_error(std::string text)
{
    std::lock_guard guard(completion_lock);
    completion_error = std::move(text);
}

bool EngineShared::seek_busy() const
{
    // A request counts as busy from its creation until it fails or its switch happens, so Ready is
    // still busy. With request 7 pending and switched_seek_id at 6 the answer is true; once that
    // reaches 7 it is false.
    std::lock_guard guard(seek_lock);
    return seek_request && seek_request->state != SeekPreparationState::Failed
        && seek_request->seek_id != switched_seek_id.load();
}

// --- command queue

struct CommandQueue {
    explicit CommandQueue(std::size_t capacity)
        : queue(capacity)
    {
    }
    // The queue allows one producer only, so senders take turns here. The receiving side never
    // takes this lock and cannot be held up by a sender.
    std::mutex send_lock;
    boost::lockfree::spsc_queue<Command> queue;
    std::atomic<bool> receiver_alive { true };
};

bool CommandSender::send(Command command) const
{
    // False means the command was not queued: no queue, no receiver any more, or no room. A
    // receiver may still go away right after this test; the command then stays unread until the
    // queue is freed.
    if (!m_queue || !m_queue->receiver_alive.load(std::memory_order_acquire))
        return false;
    std::lock_guard guard(m_queue->send_lock);
    return m_queue->queue.push(std::move(command));
}

CommandReceiver::CommandReceiver(std::shared_ptr<CommandQueue> queue)
    : m_queue(std::move(queue))
{
}

CommandReceiver::~CommandReceiver() { m_queue->receiver_alive.store(false, std::memory_order_release); }

bool CommandReceiver::try_receive(Command& out)
{
    // Takes no lock and does not wait; returns false and leaves `out` untouched when the queue is
    // empty.
    return m_queue->queue.consume_one([&out](Command& c) { out = std::move(c); });
}

std::pair<CommandSender, std::unique_ptr<CommandReceiver>> make_command_queue(std::size_t capacity)
{
    auto queue = std::make_shared<CommandQueue>(capacity);
    return { CommandSender(queue), std::make_unique<CommandReceiver>(queue) };
}

// --- retire queues and the releasing thread

struct RetireQueue {
    boost::lockfree::spsc_queue<std::shared_ptr<void>> queue { 256 };
};

namespace {
    // Every live retire queue; the releasing thread empties them whenever something was retired and
    // forgets those whose callback has gone. Deliberately never destroyed: the detached thread may
    // outlive main.
    struct RetireRegistry {
        std::mutex lock;
        std::list<std::shared_ptr<RetireQueue>> queues;
        bool thread_started = false;
        // Released at most once per drain, so that a burst of retires wakes the thread once.
        std::counting_semaphore<> work { 0 };
        // True from the first signal until the releasing thread wakes, which keeps further signals
        // from raising the semaphore again.
        std::atomic<bool> signalled { false };

        // Real-time safe: a flag and, when the thread sleeps, one futex wake.
        void signal()
        {
            if (!signalled.exchange(true, std::memory_order_acq_rel))
                work.release();
        }

        void wait()
        {
            work.acquire();
            // Cleared before the drain that follows, not after it: an item retired during that
            // drain raises a new signal, where a later clear could leave it lying in the queue.
            signalled.store(false, std::memory_order_release);
        }

        void drain()
        {
            std::lock_guard guard(lock);
            for (auto it = queues.begin(); it != queues.end();) {
                // A count of one means that only this list still holds the queue, so nothing can
                // be added any more. It is read before emptying, so a queue is erased only after a
                // drain that began with its owner gone.
                const bool orphan = it->use_count() == 1;
                (*it)->queue.consume_all([](std::shared_ptr<void>& item) { item.reset(); });
                it = orphan ? queues.erase(it) : std::next(it);
            }
        }
    };

    RetireRegistry& registry()
    {
        static auto* r = new RetireRegistry();
        return *r;
    }

    // The audio threads still running. They are detached: a cancelled decode may still be finishing
    // (and logging) when the program returns from main, after which the libraries' own statics are
    // gone. The exit waits for them a while first. Never destroyed, for a thread that ends later.
    struct LiveThreads {
        std::mutex lock;
        std::condition_variable changed;
        int live = 0;
        bool exiting = false;
    };

    LiveThreads& live_threads()
    {
        static auto* threads = new LiveThreads();
        return *threads;
    }

    constexpr auto EXIT_WAIT = std::chrono::seconds(2);

    // Raises the flag, then wakes the sleepers: the releasing thread sees it after one more drain
    // and ends, and waiting decoders test their stop condition again. The lock is dropped
    // meanwhile, so threads can read the flag and count themselves out. A thread that needs longer
    // than EXIT_WAIT is left behind.
    void wait_for_threads_at_exit()
    {
        LiveThreads& t = live_threads();
        std::unique_lock guard(t.lock);
        t.exiting = true;
        t.changed.notify_all();
        guard.unlock();
        registry().signal();
        wake_writers();
        guard.lock();
        t.changed.wait_for(guard, EXIT_WAIT, [&] { return t.live == 0; });
    }

    // Registered after the loggers' registry exists, so that the wait runs before it is destroyed.
    void wait_at_exit_once()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            util::log::get("sorvane_talv::audio::transport");
            std::atexit(wait_for_threads_at_exit);
        });
    }

    // Counts the calling thread as live while it exists.
    struct LiveThread {
        // Created by the starting thread and handed to the new one, so the count covers the time
        // before the new thread first runs.
        LiveThread()
        {
            LiveThreads& t = live_threads();
            std::lock_guard guard(t.lock);
            ++t.live;
        }
        ~LiveThread()
        {
            LiveThreads& t = live_threads();
            std::lock_guard guard(t.lock);
            --t.live;
            t.changed.notify_all();
        }
        LiveThread(const LiveThread&) = delete;
        LiveThread& operator=(const LiveThread&) = delete;
    };

    bool exiting()
    {
        LiveThreads& t = live_threads();
        std::lock_guard guard(t.lock);
        return t.exiting;
    }
} // namespace

Retirer::Retirer()
    : m_queue(std::make_shared<RetireQueue>())
{
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.queues.push_back(m_queue);
    // The first Retirer starts the one releasing thread, which serves the queues of all later
    // ones. The registry lock is held here, so two first instances cannot both start it.
    if (!r.thread_started) {
        r.thread_started = true;
        wait_at_exit_once();
        auto live = std::make_shared<LiveThread>();
        std::thread([live = std::move(live)] {
            seek_trace::set_thread_name("sorvane-audio-release", "sv-release");
            while (!exiting()) {
                registry().wait();
                registry().drain();
            }
        }).detach();
    }
}

Retirer::~Retirer()
{
    // Whatever is still queued goes, and so does the queue itself.
    m_queue.reset();
    // Signalled after the reset; a drain that ran before it would still count two owners and keep
    // the queue until some later signal.
    registry().signal();
}

void Retirer::retire_erased(std::shared_ptr<void>&& item)
{
    // The queue is large enough for any burst of switches before the thread drains it; were it full,
    // the item would be released here as a last resort.
    m_queue->queue.push(item);
    item.reset();
    registry().signal();
}

// --- the stream's render target

StreamTarget::StreamTarget(std::uint16_t channels)
    : m_channels(std::max<std::uint16_t>(1, channels))
{
}

StreamTarget::~StreamTarget() = default;

// Takes ownership before publishing the raw pointer, and frees old callbacks only after that. A
// null callback means silence. Because m_owned has no lock, calls must come from one owner at a
// time.
void StreamTarget::install(std::unique_ptr<RenderCallback> callback)
{
    RenderCallback* raw = callback.get();
    if (callback)
        m_owned.push_back(std::move(callback));
    m_installed.store(raw);
    release_unused();
}

void StreamTarget::render(float* out, std::size_t frames)
{
    // Announced before use and checked again: a callback the owner replaced after this load is
    // either seen as in use by the owner or not used here.
    RenderCallback* callback = m_installed.load();
    // Relies on the default sequentially consistent order of both atomics. If the second load
    // still gives A, then A was announced before any replacement, and the owner will find it busy.
    // If the owner put B in between, the loop announces B and tests again, so A is not touched.
    for (;;) {
        m_rendering.store(callback);
        RenderCallback* again = m_installed.load();
        if (again == callback)
            break;
        callback = again;
    }
    if (callback)
        callback->render(out, frames);
    else if (out)
        std::fill(out, out + frames * m_channels, 0.0f);
    // Nothing is freed on this thread. A callback that was busy during an install stays in m_owned
    // until the next install or the target's end.
    m_rendering.store(nullptr);
}

void StreamTarget::release_unused()
{
    // m_installed is read after the new pointer was stored and m_rendering after that; this order
    // is the owner's half of the check in render().
    RenderCallback* installed = m_installed.load();
    RenderCallback* busy = m_rendering.load();
    std::erase_if(m_owned,
        [&](const std::unique_ptr<RenderCallback>& held) { return held.get() != installed && held.get() != busy; });
}

// --- waiting for room in a ring

namespace {
    struct WriterWakes {
        std::mutex lock;
        std::condition_variable changed;
    };

    WriterWakes& writer_wakes()
    {
        static auto* wakes = new WriterWakes(); // never destroyed: detached threads wait on it
        return *wakes;
    }

    // The longest single sleep: what a paused output (which drains nothing) costs in wake-ups.
    constexpr auto LONGEST_ROOM_WAIT = std::chrono::seconds(1);
    constexpr auto SHORTEST_ROOM_WAIT = std::chrono::milliseconds(5);
}

// Returns true once `room` frames are free and false once `stop` says so. Each sleep lasts as long
// as the missing space needs at the fastest playback rate: 24,000 missing frames at a drain of
// 96,000 per second give 0.25 s. `stop` runs with the wake lock held, so it must not call
// wake_writers() or cancel().
bool wait_for_room(
    const ring::RingWriter& writer, std::size_t room, std::uint32_t sample_rate, const std::function<bool()>& stop)
{
    // A request for more than the ring holds could never be met.
    room = std::min(room, writer.capacity());
    // At least 1, so that a sample rate of 0 does not divide by zero below.
    const double drain_per_second = std::max(1.0, static_cast<double>(sample_rate) * dsp::MAX_RATE);
    WriterWakes& wakes = writer_wakes();
    std::unique_lock guard(wakes.lock);
    for (;;) {
        // Checked under the lock that `wake_writers` takes: a cancel set after this check wakes the wait.
        if (stop())
            return false;
        const std::size_t free = writer.write_available();
        if (free >= room)
            return true;
        const auto lead = std::chrono::duration<double>(static_cast<double>(room - free) / drain_per_second);
        const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::steady_clock::duration>(lead),
            std::chrono::steady_clock::duration(SHORTEST_ROOM_WAIT), std::chrono::steady_clock::duration(LONGEST_ROOM_WAIT));
        wakes.changed.wait_for(guard, wait);
    }
}

void wake_writers()
{
    WriterWakes& wakes = writer_wakes();
    // Taking the lock means a writer is either before its stop check or already asleep; a wake
    // cannot slip in between the two.
    std::lock_guard guard(wakes.lock);
    wakes.changed.notify_all();
}

void cancel(const Flag& flag)
{
    if (!flag)
        return;
    // The flag goes first. A writer woken before it was set would find nothing changed and could
    // sleep for up to another LONGEST_ROOM_WAIT.
    flag->store(true);
    wake_writers();
}

// --- threads

ThreadStarter default_thread_starter()
{
    return [](const char* trace_name, const char* os_name, std::function<void()> body) -> util::Result<void> {
        wait_at_exit_once();
        try {
            // Counted from before the thread starts, so that an exit never misses it.
            auto live = std::make_shared<LiveThread>();
            std::thread([trace_name, os_name, body = std::move(body), live = std::move(live)]() mutable {
                seek_trace::set_thread_name(trace_name, os_name);
                body();
                body = nullptr; // what the work holds goes while the thread still counts
                live.reset();
            }).detach();
        } catch (const std::system_error& error) {
            // std::thread throws when the system cannot create a thread. The closure is destroyed
            // on the way out and takes the live count back down with it.
            return util::fail(error.code().message());
        }
        return {};
    };
}

} // namespace audio::transport

// --- the engine

namespace audio {

namespace {
    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::audio::transport"); }

    void report_output_error(std::string_view driver, std::string_view text)
    {
        seek_trace::record("{} output error: {}", driver, text);
        logger()->error("Audio output error: {}", text);
    }

    // The decode thread's work for one source.
    struct DecodeJob {
        // The job is captured in a std::function, which must be copyable, so the receiver and the
        // ring writer are held through shared pointers.
        std::uint64_t generation = 0;
        std::uint64_t switched_at_start = 0;
        std::shared_ptr<transport::EngineShared> shared;
        std::shared_ptr<transport::SourceCells> cells;
        std::shared_ptr<ring::RingWriter> writer;
        transport::Flag cancel;
        std::function<void()> abort_download;
        std::string url;
        std::shared_ptr<std::optional<network::StreamReceiver>> receiver;
        std::optional<std::filesystem::path> local_file;
        std::uint32_t sample_rate = 0;
        std::uint64_t start_ticks = 0;
    };

    // Decodes one source into its ring until it ends, fails or is replaced. The decoder calls
    // `sink` for each frame, and a false from it ends the decoding. Only a source that is still
    // current reports its result; a replaced one leaves silently.
    void run_decode(const DecodeJob& job)
    {
        auto& shared = *job.shared;
        // A seek switch hands the output to the seek worker: from then on this thread is not the
        // source any more, even before it notices its cancel flag.
        auto current = [&] {
            return shared.playback_generation.load() == job.generation
                && shared.switched_seek_id.load() == job.switched_at_start;
        };
        bool pushed_any = false;
        // A full ring is refilled once a quarter of it has played: long sleeps, a lead of seconds.
        const std::size_t resume_at = job.writer->capacity() / 4;
        const std::function<bool()> stop
            = [&] { return job.cancel->load() || shared.playback_generation.load() != job.generation; };
        auto sink = [&](float left, float right) {
            job.cells->decoded_any.store(true, std::memory_order_relaxed);
            if (job.cancel->load())
                return false;
            while (shared.playback_generation.load() == job.generation) {
                if (job.writer->push(ring::Frame { left, right })) {
                    if (!pushed_any) {
                        pushed_any = true;
                        // The generation is tested again under the status lock. stop_source()
                        // raises it before clearing the status, so "Playing" is either refused
                        // here or wiped by that clearing, and cannot outlive the source.
                        std::lock_guard guard(shared.status_lock);
                        if (shared.playback_generation.load() == job.generation)
                            shared.status = "Playing";
                    }
                    return true;
                }
                // Waits only after a refused push, then until a quarter of the ring is free, and
                // the outer loop tries the same frame again. No frame is skipped.
                if (!transport::wait_for_room(*job.writer, resume_at, job.sample_rate, stop))
                    return false;
            }
            return false;
        };

        util::Result<void> result;
        if (job.local_file) {
            auto decoded = decoder::decode_playback_file(*job.local_file, job.sample_rate,
                static_cast<double>(job.start_ticks) / static_cast<double>(transport::TICKS_PER_SECOND), *job.cancel,
                sink);
            if (!decoded)
                result = tl::unexpected(decoded.error());
        } else {
            result = decoder::decode_stream(
                job.url, std::move(**job.receiver), job.sample_rate, job.start_ticks, *job.cancel, sink);
            job.receiver->reset();
        }
        // Runs on success and failure alike, before the currency test, so a replaced source stops
        // its download too.
        job.abort_download();
        if (!current() || job.cancel->load())
            return;
        if (!result) {
            const std::string& text = result.error().message;
            logger()->error("Audio source failed: {}", text);
            {
                // The two locks are taken one after the other, and each write repeats the currency
                // test because a stop or a seek switch may come in between.
                std::lock_guard guard(shared.completion_lock);
                if (current())
                    shared.completion_error = text;
            }
            {
                std::lock_guard guard(shared.status_lock);
                if (current())
                    shared.status = fmt::format("Playback error: {}", text);
            }
            transport::cancel(job.cancel);
            job.abort_download();
        }
        // Set after a failure as well, and after the error texts, so whoever sees the source as
        // done can already read why. Only the first change asks for a repaint.
        if (!job.cells->source_done->exchange(true))
            request_repaint();
    }

    std::string source_label(const std::optional<std::filesystem::path>& local_file)
    {
        // Only the file name goes into the trace: "/a/b/track.mp3" is shown as
        // "cache_file:track.mp3".
        if (local_file && local_file->has_filename())
            return fmt::format("cache_file:{}", local_file->filename().string());
        return "jellyfin_stream";
    }
} // namespace

AudioEngine::AudioEngine(rt::Runtime* runtime, std::shared_ptr<output::OutputBackend> backend)
    : m_runtime(runtime)
    , m_backend(std::move(backend))
    , m_start_thread(transport::default_thread_starter())
{
}

AudioEngine::~AudioEngine() { stop(); }

util::Result<void> AudioEngine::play_url_from(std::string url, std::optional<std::string> token,
                                              std::uint64_t start_ticks)
{
    // The parse only rejects a malformed address or one without a scheme; the string itself is
    // passed on unchanged.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return util::fail(parsed.error().message());
    return play_source(std::move(url), std::move(token), std::nullopt, start_ticks);
}

// Stops the old source, builds the ring and callback, reuses or opens the stream, then starts the
// download and the decode thread. A failure after the stream is up closes the output again. The
// sender, cells, worker and source id are stored only after the thread has started, so a failed
// start leaves them as stop_source() set them.
util::Result<void> AudioEngine::play_source(std::string url, std::optional<std::string> token,
                                            std::optional<std::filesystem::path> local_file,
                                            std::uint64_t start_ticks)
{
    using namespace transport;
    stop_source(true);
    m_shared->local_source.store(local_file.has_value());

    // Asked again at each start, so a changed device format is noticed and leads to a new stream
    // below.
    auto config = m_backend->default_config();
    if (!config) {
        close_output();
        return tl::unexpected(config.error());
    }
    const std::uint32_t rate = config->sample_rate;

    auto [writer, reader] = ring::make_ring(ring::capacity_for_rate(rate));
    auto cells = std::make_shared<SourceCells>(start_ticks);
    auto [sender, receiver] = make_command_queue();

    RenderConfig render;
    render.ring = std::move(reader);
    render.commands = std::move(receiver);
    render.sample_rate = rate;
    render.channels = config->channels;
    // Rate, settings and volume come from the members, so values set while nothing was playing
    // apply from the first frame.
    render.chain = std::make_shared<dsp::DspChain>(rate, m_rate, m_dsp);
    render.volume = m_volume;
    render.cells = cells;
    render.shared = m_shared;
    render.completion_notifier = m_notifier;
    render.noise = !token.has_value();
    // The lead a seek's prepared ring has when it switches: about 170 ms, whatever the rate.
    render.start_frames = std::max<std::size_t>(8192, std::size_t(rate) * 8192 / 48'000);
    auto callback = std::make_unique<RenderCallback>(std::move(render));

    // The running stream plays this source too when it still has the device's configuration and
    // has reported no error; otherwise it is closed and a new one opened.
    const bool reuse = m_stream && !m_target->failed()->load() && m_stream->config().sample_rate == rate
        && m_stream->config().channels == config->channels;
    if (!reuse) {
        close_output();
        auto target = std::make_unique<StreamTarget>(config->channels);
        // Keeps the failure flag rather than the target. A reported error does not stop the source
        // here; it makes the next start open a new stream.
        auto on_error = [failed = target->failed()](std::string_view driver, std::string_view text) {
            failed->store(true);
            report_output_error(driver, text);
        };
        auto stream = m_backend->open(*config, *target, std::move(on_error));
        if (!stream)
            return tl::unexpected(stream.error());
        m_target = std::move(target);
        m_stream = std::move(*stream);
    }
    m_target->install(std::move(callback));

    m_shared->set_status("Buffering…");

    auto worker = std::make_unique<DecodeWorker>();
    auto receiver_slot = std::make_shared<std::optional<network::StreamReceiver>>();
    if (!local_file) {
        if (!m_runtime) {
            m_shared->set_status(std::nullopt);
            close_output();
            return util::fail("No runtime for network audio");
        }
        auto spawned = network::spawn_stream(*m_runtime, url, token);
        receiver_slot->emplace(std::move(spawned.receiver));
        worker->abort_download = [task = spawned.task] { task.abort(); };
    } else {
        worker->abort_download = [] {}; // the idle placeholder: nothing runs
    }

    // fetch_add returns the old value, hence the + 1. If stop_source() left the counter at 5, this
    // source is generation 6, and the threads of earlier sources see that they no longer match.
    const std::uint64_t generation = m_shared->playback_generation.fetch_add(1) + 1;
    seek_trace::record("transport playback_generation={} source={} start_ticks={} output_sample_rate={}", generation,
        source_label(local_file), start_ticks, rate);

    DecodeJob job;
    job.generation = generation;
    // Remembered so that run_decode() can tell when a later seek switch has taken over the output.
    job.switched_at_start = m_shared->switched_seek_id.load();
    job.shared = m_shared;
    job.cells = cells;
    job.writer = std::shared_ptr<ring::RingWriter>(std::move(writer));
    job.cancel = worker->cancel;
    job.abort_download = worker->abort_download;
    job.url = url;
    job.receiver = receiver_slot;
    job.local_file = local_file;
    job.sample_rate = rate;
    job.start_ticks = start_ticks;
    auto started = m_start_thread("sorvane-audio-decode", "sv-decode", [job = std::move(job)] { run_decode(job); });
    if (!started) {
        worker->abort_download();
        m_shared->set_status(std::nullopt);
        close_output();
        return tl::unexpected(started.error());
    }

    m_sender = std::move(sender);
    m_cells = std::move(cells);
    m_output_rate = rate;
    m_first_position_taken = false;
    m_active_worker = std::move(worker);
    m_source_id = generation;
    return {};
}

bool AudioEngine::send(transport::Command command)
{
    // Without a source there is no sender and the command is lost. Volume, rate and settings
    // survive in their members, but a pause or resume does not.
    if (!m_sender)
        return false;
    return m_sender.send(std::move(command));
}

void AudioEngine::pause()
{
    seek_trace::record("transport pause() called");
    send(transport::Pause { true });
}

void AudioEngine::resume()
{
    seek_trace::record("transport resume() called");
    send(transport::Pause { false });
}

void AudioEngine::set_volume(float volume)
{
    // Not-a-number and infinities become full volume; a finite 1.7 is cut to 1.0 and -0.2 to 0.
    m_volume = std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 1.0f;
    send(transport::SetVolume { m_volume });
}

void AudioEngine::set_rate(float rate)
{
    m_rate = rate;
    send(transport::SetRate { rate });
}

void AudioEngine::set_dsp(const dsp::DspSettings& settings)
{
    m_dsp = settings;
    send(transport::SetDsp { settings });
}

void AudioEngine::set_completion_notifier(std::function<void()> notifier)
{
    // play_source() hands over the notifier held at that moment, so it should be set before the
    // source is started.
    m_notifier = std::make_shared<const std::function<void()>>(std::move(notifier));
}

void AudioEngine::status_set(std::optional<std::string> text) { m_shared->set_status(std::move(text)); }

std::optional<std::string> AudioEngine::status() const { return m_shared->status_text(); }

std::optional<util::Result<void>> AudioEngine::take_completion()
{
    // The exchange takes the event, so one finished source is reported once.
    if (!m_cells->finished.exchange(false))
        return std::nullopt;
    std::optional<std::string> error;
    {
        std::lock_guard guard(m_shared->completion_lock);
        // Taken before stop(), which clears the stored error.
        error = std::move(m_shared->completion_error);
        m_shared->completion_error.reset();
    }
    stop();
    if (error)
        return util::Result<void>(util::fail(*error));
    return util::Result<void> {};
}

bool AudioEngine::seek_busy() const { return m_shared->seek_busy(); }

std::optional<transport::SeekRequest> AudioEngine::seek_request() const
{
    std::lock_guard guard(m_shared->seek_lock);
    return m_shared->seek_request;
}

std::uint64_t AudioEngine::position_ticks() const
{
    const auto p = position();
    return transport::position_ticks(p.base_ticks, p.frames, m_output_rate);
}

std::optional<std::int64_t> AudioEngine::first_output_position_ticks() const
{
    const std::int64_t at = m_cells->first_output_position.load();
    // A negative value stands for no output yet.
    if (at < 0)
        return std::nullopt;
    return at;
}

std::optional<std::uint64_t> AudioEngine::take_first_output_position_ticks()
{
    // Hands the position out once per source; play_source() clears the mark for the next one.
    if (m_first_position_taken)
        return std::nullopt;
    auto at = first_output_position_ticks();
    if (!at)
        return std::nullopt;
    m_first_position_taken = true;
    return static_cast<std::uint64_t>(*at);
}

void AudioEngine::stop() { stop_source(false); }

void AudioEngine::close_output()
{
    // The stream goes first because it renders through the target, which must outlive it.
    m_stream.reset(); // the render callback stops here
    m_target.reset();
}

void AudioEngine::stop_source(bool keep_output)
{
    m_shared->local_source.store(false);
    m_shared->switched_seek_id.store(0);
    {
        std::lock_guard guard(m_shared->seek_lock);
        m_shared->seek_request.reset();
    }
    // Raised before the workers are dropped, so a decode thread that is still running already
    // fails its generation test.
    m_shared->playback_generation.fetch_add(1);
    m_active_worker.reset();
    m_seek_worker.reset();
    m_shared->seek_counter.fetch_add(1);
    if (keep_output && m_target)
        m_target->install(nullptr); // silent until the next source's callback is installed
    else
        close_output();
    m_sender = transport::CommandSender();
    // New cells instead of cleared ones: a decode thread still finishing holds the old set and
    // cannot disturb the position or completion read from now on.
    m_cells = std::make_shared<transport::SourceCells>(0);
    m_output_rate = 0;
    m_source_id = 0;
    {
        std::lock_guard guard(m_shared->completion_lock);
        m_shared->completion_error.reset();
    }
    m_shared->set_status(std::nullopt);
}

} // namespace audio
