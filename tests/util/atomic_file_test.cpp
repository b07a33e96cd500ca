/*
 * Runs the atomic-write helpers against a real temporary folder: whole-file replacement, removal
 * of leftover temporaries, and the lock that tells a live writer's temporary from an abandoned
 * one. Several checks compare the folder's listing as well as the content, so a stray temporary
 * fails them. The calls return an error code that is false on success, which is why success is
 * asserted with ASSERT_FALSE. One test starts this same binary again as a concurrent sweeper, and
 * the two processes coordinate through marker files in the shared folder.
 */
#include "util/atomic_file.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <span>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Directory iteration has no defined order, so the names go into a set that can be compared as a
// whole. Dot files are listed too, which is what makes leftover temporaries visible.
std::set<std::string> names(const fs::path& folder)
{
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.insert(entry.path().filename().string());
    return out;
}

std::string read(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// The stream is closed at the end of the statement and takes no lock, so the file looks like one
// whose writer has died.
void plant(const fs::path& path) { std::ofstream(path) << "partial"; }

// A temporary file whose writer is alive: the test holds its lock.
struct LiveTemporary {
    // O_EXCL makes the open fail if the name already exists, so the lock is on a file this object
    // created.
    explicit LiveTemporary(const fs::path& path)
        : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666))
    {
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    }
    // Closing the descriptor releases the lock but leaves the file on disk.
    ~LiveTemporary() { ::close(fd); }
    int fd;
};

TEST(AtomicFile, WriteReplacesTheWholeFileAndLeavesNoTemporary)
{
    test_support::TempDir dir;
    const auto target = dir / "settings.json";
    ASSERT_FALSE(util::atomic_file::write(target, std::string_view("first, and longer")));
    // The second text is shorter than the first, so overwriting in place without truncating would
    // leave a tail of the old content.
    ASSERT_FALSE(util::atomic_file::write(target, std::string_view("second")));
    EXPECT_EQ(read(target), "second");
    EXPECT_EQ(names(dir.path()), std::set<std::string> { "settings.json" });
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write) << "private";

    // A missing parent folder is reported and not created on the way.
    auto missing = util::atomic_file::write(dir / "no-folder" / "x.json", std::string_view("x"));
    EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir / "no-folder"));
}

TEST(AtomicFile, FirstWriteSweepsAbandonedTemporariesOfItsTargetOnly)
{
    test_support::TempDir dir;
    const auto target = dir / "prefs.json";
    EXPECT_EQ(util::atomic_file::temporary_prefix(target), ".prefs.json.tmp-");
    // These files must exist before the first write to the target, since that write is the one
    // that sweeps.
    plant(dir / ".prefs.json.tmp-1234-0-killed");
    plant(dir / ".prefs.json.tmp-legacy");
    plant(dir / ".other.json.tmp-1234-0-killed");
    LiveTemporary live(dir / ".prefs.json.tmp-5678-0-writing");

    // Of the four planted files, the two unlocked ones with this target's prefix go; the other
    // target's file and the locked one stay.
    ASSERT_FALSE(util::atomic_file::write(target, std::string_view("{}")));
    EXPECT_EQ(names(dir.path()),
        (std::set<std::string> { "prefs.json", ".other.json.tmp-1234-0-killed", ".prefs.json.tmp-5678-0-writing" }));

    // Later writes in this run leave the folder alone.
    plant(dir / ".prefs.json.tmp-later");
    ASSERT_FALSE(util::atomic_file::write(target, std::string_view("{}")));
    EXPECT_TRUE(fs::exists(dir / ".prefs.json.tmp-later"));
    // An explicit sweep still works after the first write. It counts one removal, the "later"
    // file, because the locked one is passed over.
    EXPECT_EQ(util::atomic_file::sweep(dir.path(), ".prefs.json.tmp-"), 1u);
    EXPECT_FALSE(util::atomic_file::is_abandoned(dir / ".prefs.json.tmp-5678-0-writing"));
}

TEST(AtomicFile, AStagedFileIsLockedUntilPublishedAndRemovedWhenDropped)
{
    test_support::TempDir dir;
    const auto target = dir / "blob";
    fs::path temporary;
    {
        util::atomic_file::StagedFile staged(util::atomic_file::temporary_for(target));
        temporary = staged.path();
        // The temporary shares the target's folder, so publishing can be a rename within one file
        // system.
        EXPECT_EQ(temporary.parent_path(), dir.path());
        ASSERT_FALSE(staged.create());
        EXPECT_FALSE(util::atomic_file::is_abandoned(temporary)) << "its writer holds it";
        // The sweep returns the number of files removed; zero shows that it respects the lock even
        // within the same process.
        EXPECT_EQ(util::atomic_file::sweep(dir.path(), util::atomic_file::temporary_prefix(target)), 0u);
    }
    EXPECT_FALSE(fs::exists(temporary)) << "dropped unpublished";
}

// The sweeper of another process (started by TwoProcessesNeverLoseAFileBeingCreated): sweeps the
// folder named by SORVANE_TEST_SWEEP_FOLDER until the file "stop" appears there.
TEST(AtomicFileChild, SweepsUntilStopped)
{
    // In an ordinary run of the whole suite the variable is unset and this test skips itself.
    const char* folder = std::getenv("SORVANE_TEST_SWEEP_FOLDER");
    if (!folder)
        GTEST_SKIP() << "only run as the sweeping process";
    const fs::path root(folder);
    // Tells the parent that sweeping is about to begin; the parent creates no files before it sees
    // this marker.
    std::ofstream(root / "sweeping") << "1";
    // The time limit ends the loop even if the parent dies before it writes "stop".
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(root / "stop") && std::chrono::steady_clock::now() < until)
        (void)util::atomic_file::sweep(root, util::atomic_file::temporary_prefix(root / "blob"));
}

// Another process sweeps the folder all the while files are created in it: a file is never taken
// for an abandoned one between its creation and its lock.
TEST(AtomicFile, TwoProcessesNeverLoseAFileBeingCreated)
{
    test_support::TempDir dir;
    const auto target = dir / "blob";
    // Set only around the spawn, so the child inherits it and later code in this process does not
    // see it.
    setenv("SORVANE_TEST_SWEEP_FOLDER", dir.path().c_str(), 1);
    const pid_t sweeper = test_support::spawn_child({ "/proc/self/exe", "--gtest_filter=AtomicFileChild.*" });
    unsetenv("SORVANE_TEST_SWEEP_FOLDER");
    ASSERT_GT(sweeper, 0);
    // Waits at most about 10 seconds (5000 times 2 ms) for the child to start.
    for (int i = 0; i < 5000 && !fs::exists(dir / "sweeping"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(fs::exists(dir / "sweeping"));

    int lost = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int made = 0;
    for (; std::chrono::steady_clock::now() < until; ++made) {
        util::atomic_file::StagedFile staged(util::atomic_file::temporary_for(target));
        ASSERT_FALSE(staged.create());
        struct stat info { };
        // The check runs while the staged file is still in scope, so a missing path means the
        // other process removed it. Leaving the loop body then drops the file unpublished.
        if (::stat(staged.path().c_str(), &info) != 0)
            ++lost;
    }
    // Must come before the wait, or the child would keep sweeping until its own 60-second limit.
    std::ofstream(dir / "stop") << "1";
    EXPECT_EQ(test_support::wait_child(sweeper), 0);
    EXPECT_EQ(lost, 0) << "of " << made << " files created";
}

// Once renamed the file is published, also when its folder cannot be flushed afterwards (here: no
// descriptor is left to open the folder with).
TEST(AtomicFile, AFailedFolderFlushAfterTheRenameStillPublishes)
{
    test_support::TempDir dir;
    const auto target = dir / "blob";
    util::atomic_file::StagedFile staged(util::atomic_file::temporary_for(target));
    ASSERT_FALSE(staged.create());
    const std::string text = "content";
    ASSERT_FALSE(staged.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    ASSERT_FALSE(staged.sync());

    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Lowering the soft limit to at most 256 keeps the number of descriptors to fill small.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    // Duplicates standard input until no descriptor is left. The staged file was created before
    // this, so only new opens fail.
    for (int fd; (fd = ::dup(0)) >= 0;)
        filler.push_back(fd);
    // Both results are stored and checked after the descriptors are given back, because read and
    // names have to open files themselves.
    const auto published = staged.publish(target);
    const auto unsynced = staged.folder_sync_error();
    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_FALSE(published) << published.message();
    EXPECT_EQ(unsynced, std::errc::too_many_files_open);
    EXPECT_EQ(read(target), "content");
    EXPECT_EQ(names(dir.path()), std::set<std::string> { "blob" });
}

} // namespace
