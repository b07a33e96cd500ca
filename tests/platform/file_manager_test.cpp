/*
 * Tests how a file is shown to the user: by a ShowItems call to a file manager on the session bus,
 * or else by xdg-open on the containing folder. The fixture supplies a private bus and a file
 * whose path needs encoding, while FakeOpener takes over PATH so that the fallback leaves a record
 * on disk. An opener runs as its own process and its failure is known only after the call has
 * returned, so the tests poll with `eventually` where they wait for an effect.
 */
#include "platform/file_manager.h"
#include "support/scoped_env.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"
#include "util/log.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fm = platform::file_manager;

// A file that cannot be opened reads as an empty string, the same as one not yet written.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until `ready` holds, up to 5 s.
template <typename F> bool eventually(F ready)
{
    // 500 rounds of 10 ms make the 5 s; the check after the loop covers the last sleep.
    for (int i = 0; i < 500; ++i) {
        if (ready())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return ready();
}

// A fake `xdg-open` first on PATH that writes its argument into a file beside it.
class FakeOpener {
public:
    // With `present` false no script is written and PATH holds only the empty bin folder, so a
    // spawn finds nothing. The script records its argument before it exits with `exit_status`, so
    // a failing opener leaves a record too.
    explicit FakeOpener(const std::filesystem::path& dir, bool present = true, int exit_status = 0)
        : m_dir(dir / "bin")
        , m_old_path(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        std::filesystem::create_directories(m_dir);
        if (present) {
            const auto script = m_dir / "xdg-open";
            // The temporary stream closes at the end of this statement, so the script is complete
            // before it can be run. `printf '%s'` adds no newline, which lets the tests compare
            // the record with a path exactly.
            std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record().string() << "'\nexit "
                                  << exit_status << "\n";
            ::chmod(script.c_str(), 0755);
        }
        // Without the fake, nothing named xdg-open is reachable (Debian's would do the same job).
        ::setenv("PATH", present ? (m_dir.string() + ":" + m_old_path).c_str() : m_dir.c_str(), 1);
    }
    ~FakeOpener() { ::setenv("PATH", m_old_path.c_str(), 1); }
    // The shell creates this file before printf fills it, so a test that reads it waits for
    // content and not just for existence.
    std::filesystem::path record() const { return m_dir / "opened"; }

private:
    std::filesystem::path m_dir;
    std::string m_old_path;
};

TEST(FileManagerUri, EncodesEveryByteButTheUnreservedOnes)
{
    // Each byte is encoded by itself: `#` (0x23) becomes %23 and the two bytes of é become %C3%A9,
    // while the slashes stay as separators.
    EXPECT_EQ(fm::file_uri("/home/u/.local/share/SorvaneTalv/Application Support/a#b?c%d\xC3\xA9~_-.blob"),
        "file:///home/u/.local/share/SorvaneTalv/Application%20Support/a%23b%3Fc%25d%C3%A9~_-.blob");
    EXPECT_EQ(fm::file_uri("/plain/Path09"), "file:///plain/Path09");
}

class FileManagerOnBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.running());
        bus.export_address();
        std::filesystem::create_directories(folder);
        std::ofstream(file) << "x";
    }
    test_support::PrivateSessionBus bus;
    test_support::TempDir temp;
    // Built from `temp`, and `file` from this, so the three must stay declared in this order.
    std::filesystem::path folder = temp.path() / "Application Support";
    std::filesystem::path file = folder / "a#b\xC3\xA9.blob";
};

TEST_F(FileManagerOnBus, AFileManagerOnTheBusReceivesTheEncodedUri)
{
    // The handler runs on the thread of the connection's event loop, so `received` is touched only
    // under this lock.
    std::mutex mutex;
    std::vector<std::string> received;
    auto connection = sdbus::createSessionBusConnection("org.freedesktop.FileManager1");
    auto object = sdbus::createObject(*connection, "/org/freedesktop/FileManager1");
    object->registerMethod("ShowItems")
        .onInterface("org.freedesktop.FileManager1")
        .implementedAs([&](const std::vector<std::string>& uris, const std::string& startup) {
            std::lock_guard lock(mutex);
            received = uris;
            // Appended after the URIs, so that one comparison covers both arguments of the call.
            received.push_back("startup=" + startup);
        });
    object->finishRegistration();
    connection->enterEventLoopAsync();
    // Present only to catch an unwanted fallback: its record must not exist at the end.
    FakeOpener opener(temp.path());

    fm::FileManager manager;
    ASSERT_TRUE(manager.show_item(file).has_value());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !received.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, (std::vector<std::string> { fm::file_uri(file), "startup=" }));
    // The comparison above uses `file_uri` on the expected side as well; this literal would still
    // catch an encoding mistake.
    EXPECT_NE(received[0].find("/Application%20Support/a%23b%C3%A9.blob"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(opener.record())) << "the folder was not opened as well";
    connection->leaveEventLoop();
}

TEST_F(FileManagerOnBus, WithoutAFileManagerTheFolderIsOpened)
{
    FakeOpener opener(temp.path());
    fm::FileManager manager;
    ASSERT_TRUE(manager.show_item(file).has_value());
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(opener.record()) && !read_file(opener.record()).empty(); }));
    // The opener gets the folder as a plain path, with its space not encoded, and not the file.
    EXPECT_EQ(read_file(opener.record()), folder.string());
}

TEST_F(FileManagerOnBus, WithNeitherTheSpawnErrorIsTheResult)
{
    FakeOpener opener(temp.path(), false);
    fm::FileManager manager;
    const auto shown = manager.show_item(file);
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error().text(), "No such file or directory");
}

// The bus address names a socket that does not exist, which leaves only xdg-open. Its start makes
// `show_item` succeed; exit status 3 comes later, wakes the callback and is then handed out by one
// `take_failure` call, after which there is nothing left to take.
TEST(FileManagerWithoutBus, AnOpenerThatFailsLaterIsReportedOnce)
{
    test_support::TempDir temp;
    const auto file = temp.path() / "song.blob";
    std::ofstream(file) << "x";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp.path() / "no-bus").string()).c_str(), 1);
    FakeOpener opener(temp.path(), true, 3);
    std::atomic<int> woken { 0 };
    fm::FileManager manager([&] { ++woken; });
    ASSERT_TRUE(manager.show_item(file).has_value()) << "xdg-open started";
    ASSERT_TRUE(eventually([&] { return woken.load() > 0; }));
    EXPECT_EQ(manager.take_failure(), "no program to open folders is installed");
    EXPECT_FALSE(manager.take_failure()) << "once";
}

TEST(FileManagerWithoutBus, OpenerFailuresReadAsXdgOpenDocumentsThem)
{
    struct Case {
        int status;
        const char* text;
    };
    // The numbers are raw wait statuses: the exit status sits in the second byte, so 3 << 8 is
    // exit status 3, while a bare 9 means ended by signal 9.
    for (const Case c : { Case { 1 << 8, "xdg-open did not accept its arguments" },
             Case { 2 << 8, "the folder does not exist" }, Case { 3 << 8, "no program to open folders is installed" },
             Case { 4 << 8, "the program that opens folders failed" },
             Case { 126 << 8, "xdg-open could not run a program it needs" },
             Case { 127 << 8, "xdg-open could not find a program it needs" },
             Case { 9 << 8, "xdg-open ended with exit status 9" }, Case { 9, "xdg-open was ended by signal 9" } })
        EXPECT_EQ(fm::xdg_open_failure(c.status), c.text) << c.status;
}

// An xdg-open that is found but cannot be executed fails the call with the system's text.
TEST(FileManagerWithoutBus, AnOpenerThatCannotBeExecutedFailsAtOnce)
{
    struct Case {
        const char* script;
        mode_t mode;
        const char* text;
    };
    // The first script lacks the execute bit. The second has it, but its interpreter is missing,
    // which the system reports as a missing file although the script is there.
    for (const Case c : { Case { "#!/bin/sh\nexit 0\n", 0644, "Permission denied" },
             Case { "#!/nonexistent/interpreter\nexit 0\n", 0755, "No such file or directory" } }) {
        test_support::TempDir temp;
        const auto bin = temp.path() / "bin";
        std::filesystem::create_directories(bin);
        std::ofstream(bin / "xdg-open") << c.script;
        ::chmod((bin / "xdg-open").c_str(), c.mode);
        test_support::ScopedEnv env;
        // PATH holds this folder alone, since a search that meets a file it may not execute goes
        // on to the next folder and could find a real xdg-open.
        env.set("PATH", bin.string());
        std::atomic<bool> reported { false };
        const auto opened = fm::open_folder(temp.path(), [&](std::string) { reported = true; });
        ASSERT_FALSE(opened.has_value()) << c.script;
        EXPECT_EQ(opened.error().text(), c.text) << c.script;
        // A failure to start is told by the result alone, not a second time through the callback.
        EXPECT_FALSE(reported.load());
    }
}

// Linux lists one entry per thread of the process in this folder.
std::size_t thread_count()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// With SIGCHLD ignored the system reaps xdg-open itself and waitpid cannot say how it ended: a failed
// opener is then neither read as a success from an unset status nor shown as a failure, it is logged.
TEST(FileManagerWithoutBus, AnOpenerReapedElsewhereIsLoggedAsUnknown)
{
    test_support::TempDir temp;
    // Status 3 would count as a failure if it could be learned, so a silent callback shows that it
    // was not.
    FakeOpener opener(temp.path(), true, 3);
    auto logger = util::log::get("sorvane_talv::platform");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4);
    // Message only, without time or level, so that the line can be compared whole.
    sink->set_pattern("%v");
    logger->sinks().push_back(sink);
    // Taken before the opener starts; the count falling back to it is the sign that the reaper
    // thread has ended.
    const auto threads = thread_count();
    // Has to be set before the child ends, or waitpid would still get its status.
    const auto previous = std::signal(SIGCHLD, SIG_IGN);

    std::atomic<bool> reported { false };
    ASSERT_TRUE(fm::open_folder(temp.path(), [&](std::string) { reported = true; }).has_value());
    // The reaper thread ends right after it logs.
    const bool ended = eventually([&] { return thread_count() <= threads; });
    // The signal handler and the sink are put back before the first assertion that could leave the
    // test early.
    std::signal(SIGCHLD, previous);
    logger->sinks().pop_back();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(std::filesystem::exists(opener.record())) << "xdg-open ran";
    EXPECT_FALSE(reported.load());
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Could not learn how xdg-open for " + temp.path().string() + " ended: No child processes\n");
}

TEST(FileManagerWithoutBus, OpensTheFolder)
{
    test_support::ScopedEnv env;
    test_support::TempDir temp;
    const auto file = temp.path() / "song.blob";
    std::ofstream(file) << "x";
    env.set("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp.path() / "no-bus").string()).c_str());
    FakeOpener opener(temp.path());
    fm::FileManager manager;
    ASSERT_TRUE(manager.show_item(file).has_value());
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(opener.record()) && !read_file(opener.record()).empty(); }));
    EXPECT_EQ(read_file(opener.record()), temp.path().string());
}

} // namespace
