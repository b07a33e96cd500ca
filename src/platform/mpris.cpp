/*
 * Publishes the player's state to desktop media controls over MPRIS and queues the commands they
 * send back. sv_media_update stores the state, works out which properties changed and pokes a bus
 * thread, which it starts on the first active update; that thread answers clients from the stored
 * state and emits the signals. Client commands go the other way: they are queued, the wake
 * callback runs and sv_media_take hands them out. Everything shared sits under the one lock in
 * Core, and sv_media_shutdown ends the thread and clears the state so that a later update can
 * start afresh.
 */
#include "platform/mpris.h"

#include "util/text.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::mpris {
namespace {

    using SteadyClock = std::chrono::steady_clock;

    // The last published state.
    struct Published {
        bool exists = false;
        std::optional<std::string> title;
        bool playing = false;
        bool active = false;
        bool can_next = false;
        bool can_previous = false;
        double duration = 0;
        double elapsed = 0; // as published: capped by a positive duration
        // The moment elapsed was true; position_at counts on from here, so the two must be
        // replaced together.
        SteadyClock::time_point published_at {};
        std::uint64_t track = 0; // N of the track id while active
    };

    struct Link;

    // The bridge's state; every field under `lock`. The bus thread holds a reference, so a thread left
    // to end alone never touches freed memory.
    struct Core {
        std::mutex lock;
        Published last;
        // Raised before use, so the first track gets 1. Shutdown leaves it alone, which keeps
        // track ids from repeating within the process.
        std::uint64_t next_track = 0;
        // Command codes 1 to 5, as passed by the handlers in register_interfaces, oldest first.
        std::deque<long> queue;
        void (*wake)() = nullptr;
        Settings settings;
        std::shared_ptr<Link> link; // the running (or failed) bus thread, until shutdown
        std::thread thread;
    };

    // One run of the bus thread. Fields below `core` are under core->lock.
    struct Link {
        // Core::link points back here, so the two keep each other alive until shutdown moves that
        // pointer out.
        std::shared_ptr<Core> core;
        ClockFn clock;
        // Closed with the last reference to the Link, so whoever holds one can still poke it.
        int wake_fd = -1;
        bool stop = false;
        // Set by run as its last act, or by sv_media_update when no thread could be started;
        // shutdown waits for it.
        bool ended = false;
        std::condition_variable ended_changed;
        std::vector<std::string> changed; // player properties to announce, in first-change order
        std::optional<std::int64_t> seeked;

        ~Link()
        {
            if (wake_fd >= 0)
                ::close(wake_fd);
        }

        SteadyClock::time_point now() const { return clock ? clock() : SteadyClock::now(); }
        void poke() const
        {
            // An eventfd takes exactly eight bytes and adds them to its counter, so several pokes
            // before the thread reads merge into one wake-up.
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
        }
    };

    std::shared_ptr<Core>& core()
    {
        static std::shared_ptr<Core> c = std::make_shared<Core>();
        return c;
    }

    // NaN, infinities and negative numbers all become 0, which the rest of the code reads as an
    // unknown duration or the start of the track.
    double sanitize(double value) { return std::isfinite(value) && value > 0 ? value : 0.0; }

    // Seconds to MPRIS microseconds, saturating (a corrupt position may be huge).
    std::int64_t to_us(double seconds)
    {
        const double us = seconds * 1e6;
        // Written as a negation so that NaN also saturates. The bound lies just under the 64-bit
        // maximum of about 9.223e18, which keeps the rounding below in range; 1.5 seconds gives
        // 1500000.
        if (!(us < 9.2e18))
            return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(std::llround(us));
    }

    // The position a client sees at `now`: the published elapsed time, moved on while playing, never
    // past a positive duration.
    double position_at(const Published& s, SteadyClock::time_point now)
    {
        double position = s.elapsed;
        // With 10 s published 5 s ago while playing, the position is 15 s, or 12 s if the duration
        // is 12. A `now` before the publication adds nothing.
        if (s.playing && now > s.published_at)
            position += std::chrono::duration<double>(now - s.published_at).count();
        if (s.duration > 0)
            position = std::min(position, s.duration);
        return position;
    }

    const char* status_of(const Published& s)
    {
        // Activity is tested first: an inactive state reads as Stopped even if its playing flag is
        // set.
        if (!s.active)
            return "Stopped";
        return s.playing ? "Playing" : "Paused";
    }

    std::map<std::string, sdbus::Variant> metadata_of(const Published& s)
    {
        std::map<std::string, sdbus::Variant> m;
        if (!s.active) {
            m.emplace("mpris:trackid", sdbus::Variant(sdbus::ObjectPath(NO_TRACK)));
            return m;
        }
        m.emplace("mpris:trackid", sdbus::Variant(sdbus::ObjectPath("/org/sorvane/track/" + std::to_string(s.track))));
        m.emplace("xesam:title", sdbus::Variant(s.title.value_or("")));
        // An unknown duration leaves the entry out instead of announcing a length of zero.
        if (s.duration > 0)
            m.emplace("mpris:length", sdbus::Variant(to_us(s.duration)));
        return m;
    }

    // Which commands the last published state enables.
    bool enabled(const Published& s, long code)
    {
        // The same numbers that register_interfaces passes to command and sv_media_take returns; a
        // new command needs its case here or it is dropped.
        switch (code) {
        case 1:
        case 2:
        case 3:
            return s.active;
        case 4:
            return s.active && s.can_next;
        case 5:
            return s.active && s.can_previous;
        default:
            return false;
        }
    }

    // A remote command: queued while enabled, then the wake callback, outside the lock.
    void command(Core& c, long code)
    {
        // Copied under the lock and called after it, since a callback that calls sv_media_take
        // would otherwise block on the mutex this thread holds.
        void (*wake)() = nullptr;
        {
            std::lock_guard lock(c.lock);
            if (!enabled(c.last, code))
                return;
            c.queue.push_back(code);
            wake = c.wake;
        }
        if (wake)
            wake();
    }

    void register_interfaces(sdbus::IObject& object, Link& link)
    {
        // The handlers below keep plain references to the core and the link. That holds because
        // run destroys the object before it gives up its own reference to the link.
        Core& c = *link.core;
        const std::string root = ROOT_INTERFACE;
        const std::string player = PLAYER_INTERFACE;
        // Wraps a function of the published state into a getter that runs it under the lock and
        // returns the result by value.
        const auto read = [&c](auto f) {
            return [&c, f] {
                std::lock_guard lock(c.lock);
                return f(c.last);
            };
        };

        object.registerMethod("Raise").onInterface(root).implementedAs([] {});
        object.registerMethod("Quit").onInterface(root).implementedAs([] {});
        object.registerProperty("Identity").onInterface(root).withGetter([] { return std::string(IDENTITY); });
        object.registerProperty("DesktopEntry").onInterface(root).withGetter([] { return std::string(DESKTOP_ENTRY); });
        object.registerProperty("CanQuit").onInterface(root).withGetter([] { return false; });
        object.registerProperty("CanRaise").onInterface(root).withGetter([] { return false; });
        object.registerProperty("HasTrackList").onInterface(root).withGetter([] { return false; });
        object.registerProperty("SupportedUriSchemes").onInterface(root).withGetter([] {
            return std::vector<std::string> {};
        });
        object.registerProperty("SupportedMimeTypes").onInterface(root).withGetter([] {
            return std::vector<std::string> {};
        });

        object.registerMethod("PlayPause").onInterface(player).implementedAs([&c] { command(c, 1); });
        object.registerMethod("Play").onInterface(player).implementedAs([&c] { command(c, 2); });
        object.registerMethod("Pause").onInterface(player).implementedAs([&c] { command(c, 3); });
        object.registerMethod("Next").onInterface(player).implementedAs([&c] { command(c, 4); });
        object.registerMethod("Previous").onInterface(player).implementedAs([&c] { command(c, 5); });
        object.registerMethod("Stop").onInterface(player).implementedAs([] {});
        // Seeking calls are accepted and do nothing, in line with CanSeek being false.
        object.registerMethod("Seek").onInterface(player).implementedAs([](std::int64_t) {});
        object.registerMethod("SetPosition").onInterface(player).implementedAs([](sdbus::ObjectPath, std::int64_t) {});
        object.registerMethod("OpenUri").onInterface(player).implementedAs([](std::string) {});
        object.registerSignal("Seeked").onInterface(player).withParameters<std::int64_t>("Position");

        object.registerProperty("PlaybackStatus").onInterface(player).withGetter(read([](const Published& s) {
            return std::string(status_of(s));
        }));
        object.registerProperty("Metadata").onInterface(player).withGetter(read(metadata_of));
        object.registerProperty("Position")
            .onInterface(player)
            .withGetter([&c, &link] {
                // Taken before the lock, so an update may slip in between and leave `now` older
                // than published_at; position_at copes with that.
                const auto now = link.now();
                std::lock_guard lock(c.lock);
                // Worked out at each read, so the position moves during playback without any new
                // update.
                return to_us(position_at(c.last, now));
            })
            .withUpdateBehavior(sdbus::Flags::EMITS_NO_SIGNAL);
        for (const char* rate : { "Rate", "MinimumRate", "MaximumRate" })
            object.registerProperty(rate).onInterface(player).withGetter([] { return 1.0; });
        object.registerProperty("CanGoNext").onInterface(player).withGetter(read([](const Published& s) {
            return s.active && s.can_next;
        }));
        object.registerProperty("CanGoPrevious").onInterface(player).withGetter(read([](const Published& s) {
            return s.active && s.can_previous;
        }));
        object.registerProperty("CanPlay").onInterface(player).withGetter(
            read([](const Published& s) { return s.active; }));
        object.registerProperty("CanPause").onInterface(player).withGetter(read([](const Published& s) {
            return s.active;
        }));
        object.registerProperty("CanSeek").onInterface(player).withGetter([] { return false; });
        object.registerProperty("CanControl").onInterface(player).withGetter([] { return true; });
        // Has to follow all the registrations above, as it is what exports them on the bus.
        object.finishRegistration();
    }

    bool stopping(Link& link)
    {
        std::lock_guard lock(link.core->lock);
        return link.stop;
    }

    // Emits what the updates since the last wake-up recorded.
    void emit_pending(Link& link, sdbus::IObject& object)
    {
        // Both records are moved out under the lock and emitted without it: announcing changed
        // properties calls their getters, and those take the same lock.
        std::vector<std::string> changed;
        std::optional<std::int64_t> seeked;
        {
            std::lock_guard lock(link.core->lock);
            changed = std::exchange(link.changed, {});
            seeked = std::exchange(link.seeked, std::nullopt);
        }
        if (!changed.empty())
            object.emitPropertiesChangedSignal(PLAYER_INTERFACE, changed);
        if (seeked)
            object.emitSignal("Seeked").onInterface(PLAYER_INTERFACE).withArguments(*seeked);
    }

    // The bus thread: connect, register, claim the name, then serve clients and emit changes until
    // shutdown. Every failure ends it quietly; the bridge keeps working without a bus.
    void run(std::shared_ptr<Link> link)
    {
        pthread_setname_np(pthread_self(), "sv-mpris");
        // Declared outside the try block so that the clean-up after it covers both the normal end
        // and a thrown error.
        std::unique_ptr<sdbus::IConnection> connection;
        std::unique_ptr<sdbus::IObject> object;
        std::string name;
        try {
            connection = sdbus::createSessionBusConnection();
            // Connecting can take a while; if shutdown came meanwhile, no object is registered and
            // no name claimed.
            if (!stopping(*link)) {
                object = sdbus::createObject(*connection, OBJECT_PATH);
                register_interfaces(*object, *link);
                try {
                    // Requested only after the interfaces are registered, so a client that sees
                    // the name finds the object behind it.
                    connection->requestName(BUS_NAME);
                    name = BUS_NAME;
                } catch (const sdbus::Error& e) {
                    // Only a name already taken leads to the second attempt; other errors go on to
                    // the outer handler and end the thread.
                    if (e.getName() != "org.freedesktop.DBus.Error.FileExists")
                        throw;
                    // Another instance owns the name: the MPRIS convention for a second one.
                    const std::string instance = std::string(BUS_NAME) + ".instance" + std::to_string(::getpid());
                    connection->requestName(instance);
                    name = instance;
                }
                {
                    // Clients that see the name read the current state; nothing earlier needs announcing.
                    std::lock_guard lock(link->core->lock);
                    link->changed.clear();
                    link->seeked.reset();
                }
                for (;;) {
                    // Drained before polling, because messages the connection has already read
                    // into its own queue would not make the descriptor readable again.
                    while (connection->processPendingRequest()) { }
                    const auto data = connection->getEventLoopPollData();
                    // Waits for the bus and for poke at once, so updates and shutdown are noticed
                    // while no client is calling.
                    pollfd fds[2] = { { data.fd, data.events, 0 }, { link->wake_fd, POLLIN, 0 } };
                    if (::poll(fds, 2, data.getPollTimeout()) < 0 && errno != EINTR)
                        break;
                    if (fds[1].revents & POLLIN) {
                        std::uint64_t count = 0;
                        // Reading resets the counter to zero; left unread, it would make every
                        // later poll return immediately.
                        [[maybe_unused]] auto got = ::read(link->wake_fd, &count, sizeof count);
                    }
                    // Checked before emitting, so changes still pending at shutdown are dropped.
                    if (stopping(*link))
                        break;
                    emit_pending(*link, *object);
                }
                object->unregister();
                object.reset();
                connection->releaseName(name);
            }
        } catch (const sdbus::Error&) {
            // No bus, a refused name or a broken connection: Now Playing stays unpublished.
        }
        // The object goes before its connection, and both before the lock is taken and `ended` is
        // set: whoever sees `ended` knows that no handler runs any more.
        object.reset();
        connection.reset();
        std::lock_guard lock(link->core->lock);
        link->ended = true;
        link->ended_changed.notify_all();
    }

    void add_changed(Link& link, const char* property)
    {
        // Runs with the core's lock held. The values are read when the signal is sent, so one
        // entry per property is enough however often it changed.
        for (const auto& name : link.changed)
            if (name == property)
                return;
        link.changed.emplace_back(property);
    }

} // namespace

void configure(Settings settings)
{
    auto& c = *core();
    std::lock_guard lock(c.lock);
    // A running thread keeps the clock it was started with; a new one counts from the next start,
    // while the shutdown time-out is read when shutdown runs.
    c.settings = std::move(settings);
}

} // namespace platform::mpris

using namespace platform::mpris;

extern "C" void sv_media_set_wake(void (*wake)(void))
{
    auto& c = *core();
    std::lock_guard lock(c.lock);
    // Shutdown clears this, so it has to be set again before commands can wake anyone afterwards.
    c.wake = wake;
}

extern "C" long sv_media_take()
{
    auto& c = *core();
    std::lock_guard lock(c.lock);
    // 0 means nothing is waiting and is never a command code, so callers can take until they get
    // 0.
    if (c.queue.empty())
        return 0;
    const long code = c.queue.front();
    c.queue.pop_front();
    return code;
}

extern "C" void sv_media_update(
    const char* title, bool playing, bool active, bool can_next, bool can_previous, double duration_s, double elapsed_s)
{
    // A null or badly encoded title is treated as an empty one, so only valid UTF-8 is stored.
    std::string text = title && util::text::is_valid_utf8(title) ? std::string(title) : std::string();
    const double duration = sanitize(duration_s);
    const double elapsed = sanitize(elapsed_s);

    const std::shared_ptr<Core>& shared = core();
    Core& c = *shared;
    std::unique_lock lock(c.lock);
    Published& last = c.last;
    // Small differences from the last publication are dropped without moving its time base: after
    // 10.0 s an update of 10.3 s is ignored and one of 10.6 s goes through, if nothing else
    // changed.
    if (last.exists && last.title && *last.title == text && last.playing == playing && last.active == active
        && last.can_next == can_next && last.can_previous == can_previous && std::abs(duration - last.duration) <= 0.05
        && std::abs(elapsed - last.elapsed) < 0.5)
        return;

    if (active && !c.link) {
        // The first active update claims the bus; after a failure nothing retries until shutdown.
        auto link = std::make_shared<Link>();
        link->core = shared;
        link->clock = c.settings.clock;
        link->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (link->wake_fd >= 0) {
            try {
                c.thread = std::thread(run, link);
            } catch (const std::system_error&) {
                // The failed link is still stored below, and its presence is what stops later
                // updates from trying again.
                link->ended = true;
            }
        } else {
            link->ended = true;
        }
        c.link = std::move(link);
    }

    // The link's clock also serves the Position getter, so published_at and the reader's `now` are
    // comparable.
    const auto now = c.link ? c.link->now() : SteadyClock::now();
    const Published before = last;
    Published next;
    next.exists = true;
    next.title = std::move(text);
    next.playing = playing;
    next.active = active;
    next.can_next = can_next;
    next.can_previous = can_previous;
    next.duration = duration;
    // Capped only by a known duration: 200 s of a 180 s track is stored as 180, while a duration
    // of 0 leaves the value alone.
    next.elapsed = std::max(std::min(elapsed, duration > 0 ? duration : elapsed), 0.0);
    next.published_at = now;
    next.track = before.track;
    // A track is told apart by title and duration in whole microseconds. Pausing keeps it, but
    // going inactive and back gives it a new id.
    const bool same_track = before.exists && before.active && active && before.title == next.title
        && to_us(before.duration) == to_us(duration);
    if (active && !same_track)
        next.track = ++c.next_track;

    // Without a live thread nobody would emit the changes, so only the state itself is kept.
    if (Link* link = c.link.get(); link && !link->ended) {
        // Compares what clients see rather than the flags, so a playing flag that flips while
        // inactive announces nothing.
        if (std::string_view(status_of(before)) != status_of(next))
            add_changed(*link, "PlaybackStatus");
        if (before.active != next.active || (active && next.track != before.track))
            add_changed(*link, "Metadata");
        if (before.active != next.active) {
            add_changed(*link, "CanPlay");
            add_changed(*link, "CanPause");
        }
        // Mirrors the getter, which needs both flags: with can_next true throughout, becoming
        // active alone announces a change.
        if ((before.active && before.can_next) != (active && can_next))
            add_changed(*link, "CanGoNext");
        if ((before.active && before.can_previous) != (active && can_previous))
            add_changed(*link, "CanGoPrevious");
        // Republishing the elapsed time is a seek for clients when it leaves the course they
        // extrapolate.
        if (same_track && std::abs(next.elapsed - position_at(before, now)) > 1.0)
            link->seeked = to_us(next.elapsed);
        if (!link->changed.empty() || link->seeked)
            link->poke();
    }
    // Stored before the lock is released, so the thread poked above reads the new state when it
    // emits.
    last = std::move(next);
}

extern "C" void sv_media_shutdown()
{
    auto& c = *core();
    std::unique_lock lock(c.lock);
    // Taking both out of the core leaves it without a link, which is what allows a later active
    // update to start a new thread.
    std::shared_ptr<Link> link = std::move(c.link);
    std::thread thread = std::move(c.thread);
    if (link) {
        link->stop = true;
        if (!link->ended)
            link->poke();
        // The wait releases the lock, which run needs in order to set `ended`; it returns at once
        // for a link whose thread never started.
        const bool ended = link->ended_changed.wait_for(lock, c.settings.shutdown_timeout, [&] { return link->ended; });
        lock.unlock();
        // Not joinable when the thread could not be created.
        if (thread.joinable()) {
            if (ended)
                thread.join();
            else
                thread.detach(); // still connecting: it ends alone, holding its own references
        }
        lock.lock();
    }
    c.last = Published {};
    c.queue.clear();
    c.wake = nullptr;
}
