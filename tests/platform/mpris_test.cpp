/*
 * Drives the player's MPRIS service through the sv_media functions on a private session bus, and
 * checks what a D-Bus client and the playerctl program see of it. State flows from an update
 * through the service's bus thread to the client, so tests wait for the name to be owned before
 * they read. Commands flow back from the bus into a queue that sv_media_take empties on the test
 * thread. Positions follow a fake clock that moves only when a test advances it, while timeouts
 * use real time. Each test ends with a shutdown, so the next one starts the service afresh.
 */
#include "platform/mpris.h"
#include "platform/mpris_client.h"
#include "support/scoped_env.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"

#include <atomic>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using mpris_test::Client;
using mpris_test::name_owned;
using mpris_test::wait_owned;
using platform::mpris::BUS_NAME;

// The fake clock, in nanoseconds, starting at 1000 s. It is atomic because the service may read it
// from its own thread, and it keeps its value from one test to the next.
std::atomic<std::int64_t> g_now_ns { 1'000'000'000'000 };

void advance(std::chrono::milliseconds by) { g_now_ns += std::chrono::nanoseconds(by).count(); }

// Counts this process's threads by the name the kernel reports for each task. A thread that ends
// between the directory read and the open yields an empty line, which does not match.
int threads_named(const std::string& name)
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (auto* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        count += line == name;
    }
    if (dir)
        ::closedir(dir);
    return count;
}

// Polls against the real steady clock, not g_now_ns, so it works while the fake clock stands
// still. The condition is tried at least once.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Each test process runs its own bus: the shared one may hold another player's name.
class Mpris : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(bus.running());
        // The address must be in the environment before the first update, which is when the
        // service connects.
        bus.export_address();
        // The first value bounds how long a shutdown may wait; the second replaces the clock used
        // for positions.
        platform::mpris::configure(
            { 100ms, [] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_now_ns.load())); } });
    }
    void TearDown() override { sv_media_shutdown(); }

    // As a member it outlives TearDown, so the service shuts down while its bus is still running.
    test_support::PrivateSessionBus bus;
};

std::string title_of(Client& client)
{
    auto metadata = client.metadata();
    auto it = metadata.find("xesam:title");
    return it == metadata.end() ? "<none>" : it->second.get<std::string>();
}

std::optional<std::int64_t> length_of(Client& client)
{
    auto metadata = client.metadata();
    auto it = metadata.find("mpris:length");
    if (it == metadata.end())
        return std::nullopt;
    return it->second.get<std::int64_t>();
}

TEST_F(Mpris, UpdatesAreWhatAClientReads)
{
    // The arguments are the title, playing, whether there is a track at all, next enabled,
    // previous enabled, then duration and elapsed time in seconds.
    sv_media_update("Song", false, false, true, true, 100, 1);
    EXPECT_FALSE(name_owned(BUS_NAME)); // an inactive update claims nothing
    Client client;

    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr std::int64_t saturated = std::numeric_limits<std::int64_t>::max();
    struct Step {
        const char* what;
        const char* title;
        bool playing;
        double duration;
        double elapsed;
        const char* status;
        std::int64_t position;
        std::optional<std::int64_t> length;
        const char* shown_title;
    };
    // The rows run in order against one service, so a row can depend on the one before. Seconds
    // become microseconds: 3.5 gives 3'500'000. After 10.0, an elapsed 10.3 is too small a move to
    // publish and still reads 10'000'000, while 10.5 is published. An elapsed 130 is capped by a
    // duration of 120, but not by a duration of 0, which means unknown and leaves the length out.
    // 1e30 s does not fit the integer and saturates.
    const Step steps[] = {
        { "playing", "Song “A”", true, 185, 3.5, "Playing", 3'500'000, 185'000'000, "Song “A”" },
        { "paused", "Song “A”", false, 185, 10.0, "Paused", 10'000'000, 185'000'000, "Song “A”" },
        { "0.3 s on is the same state", "Song “A”", false, 185, 10.3, "Paused", 10'000'000, 185'000'000, "Song “A”" },
        { "0.5 s on is published", "Song “A”", false, 185, 10.5, "Paused", 10'500'000, 185'000'000, "Song “A”" },
        { "past the duration", "Song “A”", false, 120, 130, "Paused", 120'000'000, 120'000'000, "Song “A”" },
        { "no duration", "Song “A”", false, 0, 130, "Paused", 130'000'000, std::nullopt, "Song “A”" },
        { "negative", "Song “A”", false, -1, -1, "Paused", 0, std::nullopt, "Song “A”" },
        { "not a number", "Song “A”", false, nan, nan, "Paused", 0, std::nullopt, "Song “A”" },
        { "infinite", "Song “A”", false, inf, inf, "Paused", 0, std::nullopt, "Song “A”" },
        { "huge", "Song “A”", false, 0, 1e30, "Paused", saturated, std::nullopt, "Song “A”" },
        { "invalid UTF-8", "Bad\xFF", false, 185, 5, "Paused", 5'000'000, 185'000'000, "" },
        { "no title", nullptr, true, 185, 6, "Playing", 6'000'000, 185'000'000, "" },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        sv_media_update(step.title, step.playing, true, true, false, step.duration, step.elapsed);
        // Only the first row really waits here; later rows find the name already owned.
        ASSERT_TRUE(wait_owned(BUS_NAME));
        EXPECT_EQ(client.value<std::string>("PlaybackStatus"), step.status);
        EXPECT_EQ(client.value<std::int64_t>("Position"), step.position);
        EXPECT_EQ(length_of(client), step.length);
        EXPECT_EQ(title_of(client), step.shown_title);
        EXPECT_TRUE(client.value<bool>("CanGoNext"));
        EXPECT_FALSE(client.value<bool>("CanGoPrevious"));
        EXPECT_TRUE(client.value<bool>("CanPlay"));
        EXPECT_TRUE(client.value<bool>("CanPause"));
        EXPECT_EQ(client.get_all().size(), 12u); // every property serialises
    }

    // Position moves on while playing, at read time, and stops at the duration.
    sv_media_update("B", true, true, true, false, 185, 100);
    // No update follows the advance, so the extra second can only come from the clock at read
    // time: 100 s + 1 s = 101'000'000.
    advance(1000ms);
    EXPECT_EQ(client.value<std::int64_t>("Position"), 101'000'000);
    sv_media_update("B", true, true, true, false, 185, 184.5);
    // 184.5 s + 2 s would be 186.5 s, so the duration of 185 s is what shows.
    advance(2000ms);
    EXPECT_EQ(client.value<std::int64_t>("Position"), 185'000'000);

    EXPECT_FALSE(client.value<bool>("CanSeek"));
    EXPECT_TRUE(client.value<bool>("CanControl"));
    EXPECT_EQ(client.value<double>("Rate"), 1.0);
    EXPECT_EQ(client.get("Identity", platform::mpris::ROOT_INTERFACE).get<std::string>(), "Sorvane");
    EXPECT_EQ(client.get("DesktopEntry", platform::mpris::ROOT_INTERFACE).get<std::string>(), "org.sorvane.Sorvane");
    EXPECT_THROW(client.get("Volume"), sdbus::Error); // no volume that would ignore its setter

    // Nothing playing: stopped, the no-track id, nothing enabled, the name kept.
    sv_media_update("B", false, false, true, true, 185, 0);
    EXPECT_EQ(client.value<std::string>("PlaybackStatus"), "Stopped");
    auto metadata = client.metadata();
    // Only the track id is left: title and length are dropped rather than sent empty.
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(std::string(metadata["mpris:trackid"].get<sdbus::ObjectPath>()), platform::mpris::NO_TRACK);
    for (const char* flag : { "CanGoNext", "CanGoPrevious", "CanPlay", "CanPause" })
        EXPECT_FALSE(client.value<bool>(flag)) << flag;
    EXPECT_TRUE(name_owned(BUS_NAME));
}

TEST_F(Mpris, EachUpdateSignalsOnlyWhatChanged)
{
    // Connected before the first update, so a signal sent by the first publication would turn up
    // in the first comparison below.
    Client client;
    sv_media_update("A", false, true, true, false, 185, 10);
    ASSERT_TRUE(wait_owned(BUS_NAME));
    const auto track_id = [&] { return std::string(client.metadata()["mpris:trackid"].get<sdbus::ObjectPath>()); };
    const std::string first_track = track_id();

    sv_media_update("A", false, true, true, false, 185.06, 10);
    // The empty list is half of the check: it shows that no other signal came before the expected
    // one.
    EXPECT_EQ(client.signals_until("changed Metadata"), std::vector<std::string> {});
    EXPECT_NE(track_id(), first_track); // a new length is a new track id

    // A jump while paused is a seek; nothing else changed.
    sv_media_update("A", false, true, true, false, 185.06, 60);
    // The position went from 10 s to 60 s with the clock standing still, and Seeked carries the
    // new position in microseconds.
    EXPECT_EQ(client.signals_until("seeked 60000000"), std::vector<std::string> {});

    // Playing on course republishes every 0.5 s without any signal; the pause after it is the next one.
    sv_media_update("A", true, true, true, false, 185.06, 60);
    EXPECT_EQ(client.signals_until("changed PlaybackStatus"), std::vector<std::string> {});
    // The clock and the elapsed time both advance by 0.5 s, so 60.5 is just what a client already
    // works out from 60. A signal sent by one of these updates would show up in the list returned
    // after the pause.
    for (double at : { 60.5, 61.0, 61.5 }) {
        advance(500ms);
        sv_media_update("A", true, true, true, false, 185.06, at);
    }
    sv_media_update("A", false, true, true, false, 185.06, 61.5);
    EXPECT_EQ(client.signals_until("changed PlaybackStatus"), std::vector<std::string> {});

    sv_media_update("A", false, true, true, true, 185.06, 61.5);
    EXPECT_EQ(client.signals_until("changed CanGoPrevious"), std::vector<std::string> {});
    sv_media_update("A", false, false, true, true, 185.06, 61.5);
    // CanGoPrevious can be in this list only because the update before it switched the flag on.
    // The position is not announced, and the names are in the sorted order the client gives them.
    EXPECT_EQ(client.signals_until("changed CanGoNext,CanGoPrevious,CanPause,CanPlay,Metadata,PlaybackStatus"),
        std::vector<std::string> {});
}

std::mutex g_wake_lock;
// Nothing clears this, so the count carries over between tests in one process; a later test has to
// compare against a count taken beforehand.
std::vector<pid_t> g_wake_threads;
// A plain function, since the wake callback has no context argument; hence the globals. It runs
// off the test thread, so the list needs the lock.
void record_wake()
{
    std::lock_guard lock(g_wake_lock);
    g_wake_threads.push_back(gettid());
}

TEST_F(Mpris, EnabledCommandsAreQueuedInOrderAndWakeTheWindow)
{
    sv_media_set_wake(record_wake);
    Client client;
    sv_media_update("Song A", false, true, true, false, 185, 10);
    ASSERT_TRUE(wait_owned(BUS_NAME));

    // A real media controller goes first, to show that the service is found under the short player
    // name and accepts its play-pause.
    auto toggled = test_support::run_program({ "playerctl", "-p", "sorvane", "play-pause" });
    EXPECT_EQ(toggled.status, 0) << toggled.out;
    for (const char* method : { "Play", "Pause", "Next", "Previous" })
        client.call(method); // Previous is disabled: a client that calls it anyway changes nothing
    std::vector<long> taken;
    // Zero means the queue is empty and ends the loop. The codes follow the order of the calls: 1
    // for play-pause, 2 for Play, 3 for Pause and 4 for Next. Previous adds none, and its call
    // returns without an error reply.
    while (long code = sv_media_take())
        taken.push_back(code);
    EXPECT_EQ(taken, (std::vector<long> { 1, 2, 3, 4 }));
    {
        std::lock_guard lock(g_wake_lock);
        // Four wakes for four queued commands: the ignored Previous does not wake the window
        // either.
        ASSERT_EQ(g_wake_threads.size(), 4u);
        for (pid_t tid : g_wake_threads)
            EXPECT_NE(tid, gettid());
    }

    EXPECT_EQ(test_support::run_program({ "playerctl", "-p", "sorvane", "status" }).out, "Paused");
    EXPECT_EQ(test_support::run_program({ "playerctl", "-p", "sorvane", "metadata", "xesam:title" }).out, "Song A");
    EXPECT_EQ(test_support::run_program({ "playerctl", "-p", "sorvane", "metadata", "mpris:length" }).out, "185000000");

    // Next is still passed as enabled, but without a track the commands are ignored all the same.
    sv_media_update("Song A", false, false, true, false, 185, 10);
    client.call("Play");
    client.call("PlayPause");
    EXPECT_EQ(sv_media_take(), 0);
}

TEST_F(Mpris, ShutdownReleasesTheNameAndALaterUpdateClaimsItAgain)
{
    // The proxy addresses the well-known name, so this one client works with the service both
    // before the shutdown and after it is claimed again.
    Client client;
    sv_media_set_wake(record_wake);
    sv_media_update("A", true, true, false, false, 185, 1);
    ASSERT_TRUE(wait_owned(BUS_NAME));
    // Leaves a command in the queue, so that the shutdown has something to discard.
    client.call("Pause");

    sv_media_shutdown();
    // Checked without polling: the name must be free by the time the shutdown returns.
    EXPECT_FALSE(name_owned(BUS_NAME));
    EXPECT_EQ(threads_named("sv-mpris"), 0);
    EXPECT_EQ(sv_media_take(), 0); // the queue went with it
    sv_media_shutdown();
    EXPECT_EQ(sv_media_take(), 0);

    // The same arguments as before the shutdown. If the last published state had survived, this
    // update would count as unchanged and the new service would have nothing to show.
    sv_media_update("A", true, true, false, false, 185, 1);
    ASSERT_TRUE(wait_owned(BUS_NAME));
    EXPECT_EQ(client.value<std::string>("PlaybackStatus"), "Playing"); // nothing of the old state skips it
    // The lambda releases the lock before the call below. Holding it there could block a wake
    // callback on the bus thread while this thread waits for the reply.
    const std::size_t wakes = [] {
        std::lock_guard lock(g_wake_lock);
        return g_wake_threads.size();
    }();
    client.call("Pause");
    EXPECT_EQ(sv_media_take(), 3);
    std::lock_guard lock(g_wake_lock);
    EXPECT_EQ(g_wake_threads.size(), wakes); // shutdown cleared the callback
}

TEST_F(Mpris, ASecondInstanceTakesItsOwnName)
{
    auto other = sdbus::createSessionBusConnection();
    // Held on a separate connection until the test ends, so the service finds its usual name
    // taken.
    other->requestName(BUS_NAME);
    sv_media_update("A", true, true, false, false, 185, 1);
    // The fallback name ends in the process id: for process 4321 it is the bus name followed by
    // ".instance4321".
    const std::string instance = std::string(BUS_NAME) + ".instance" + std::to_string(getpid());
    ASSERT_TRUE(wait_owned(instance));
    Client client(instance);
    EXPECT_EQ(client.value<std::string>("PlaybackStatus"), "Playing");
    auto listed = test_support::run_program({ "playerctl", "-l" });
    EXPECT_NE(listed.out.find("sorvane.instance" + std::to_string(getpid())), std::string::npos) << listed.out;
}

TEST_F(Mpris, WithoutABusEverythingStillAnswers)
{
    test_support::ScopedEnv env;
    test_support::TempDir dir;
    // Nothing listens at this path, so connecting fails at once instead of hanging.
    env.set("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "missing").string()).c_str());
    sv_media_set_wake(record_wake);
    // The bus thread exists once the update returns, but names itself only later: count tasks.
    const auto tasks = [] {
        // Each entry of the directory is one thread of this process, whatever its name.
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator {});
    };
    // Taken before the update, so that a return to this number means the bus thread is gone.
    const auto before = tasks();
    sv_media_update("A", true, true, true, true, 185, 1);
    EXPECT_TRUE(eventually([&] { return tasks() == before; })); // it ended quietly
    // The playing flag differs from the first update, so there is new state to publish; even that
    // must not start another thread.
    sv_media_update("A", false, true, true, true, 185, 1);
    EXPECT_EQ(threads_named("sv-mpris"), 0); // and is not retried before shutdown
    EXPECT_EQ(sv_media_take(), 0);
    sv_media_shutdown();
}

TEST_F(Mpris, ABusThatNeverAnswersDoesNotHoldUpShutdown)
{
    test_support::ScopedEnv env;
    test_support::TempDir dir;
    const auto path = (dir / "silent").string();
    // A Unix socket connect succeeds once the listener has room in its backlog. The client then
    // waits for an authentication reply that never comes, unlike the missing socket, which fails
    // immediately.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0); // connections wait in the backlog, never accepted
    env.set("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str());

    sv_media_update("A", true, true, true, true, 185, 1);
    // Waits until the thread has named itself, so the shutdown is measured with the bus thread
    // really running.
    ASSERT_TRUE(eventually([] { return threads_named("sv-mpris") == 1; }));
    const auto started = std::chrono::steady_clock::now();
    sv_media_shutdown(); // bounded at 100 ms here
    // Much looser than the 100 ms bound, so a slow machine does not fail the test, yet short
    // enough to catch a shutdown that waits for the bus.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(sv_media_take(), 0);

    ::close(listener); // the stuck connect fails now, and the thread left behind ends alone
    // Threads are counted across the whole process, so one left over from here would disturb the
    // counts of later tests.
    EXPECT_TRUE(eventually([] { return threads_named("sv-mpris") == 0; }, 10s));
}

} // namespace
