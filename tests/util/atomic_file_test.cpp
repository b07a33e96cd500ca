#include "util/atomic_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::set<std::string> names(const fs::path& folder)
{
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.insert(entry.path().filename().string());
    return out;
}

std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

void plant(const fs::path& path) { std::ofstream(path) << "partial"; }

// A temporary file whose writer is alive: the test holds its lock.
struct LiveTemporary {
    explicit LiveTemporary(const fs::path& path)
        : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666))
    {
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    }
    ~LiveTemporary() { ::close(fd); }
    int fd;
};

TEST(AtomicFile, WriteReplacesTheWholeFileAndLeavesNoTemporary)
{
    test_support::TempDir dir;
    const auto target = dir / "settings.json";
    ASSERT_FALSE(util::atomic_file::write(target, std::string_view("first, and longer")));
    ASSERT_FALSE(util::atomic_file::write(target, std::string_view("second")));
    EXPECT_EQ(read(target), "second");
    EXPECT_EQ(names(dir.path()), std::set<std::string> { "settings.json" });

    auto missing = util::atomic_file::write(dir / "no-folder" / "x.json", std::string_view("x"));
    EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir / "no-folder"));
}

TEST(AtomicFile, FirstWriteSweepsAbandonedTemporariesOfItsTargetOnly)
{
    test_support::TempDir dir;
    const auto target = dir / "prefs.json";
    EXPECT_EQ(util::atomic_file::temporary_prefix(target), ".prefs.json.tmp-");
    plant(dir / ".prefs.json.tmp-1234-0-killed");
    plant(dir / ".prefs.json.tmp-legacy");
    plant(dir / ".other.json.tmp-1234-0-killed");
    LiveTemporary live(dir / ".prefs.json.tmp-5678-0-writing");

    ASSERT_FALSE(util::atomic_file::write(target, std::string_view("{}")));
    EXPECT_EQ(names(dir.path()),
        (std::set<std::string> { "prefs.json", ".other.json.tmp-1234-0-killed", ".prefs.json.tmp-5678-0-writing" }));

    // Later writes in this run leave the folder alone.
    plant(dir / ".prefs.json.tmp-later");
    ASSERT_FALSE(util::atomic_file::write(target, std::string_view("{}")));
    EXPECT_TRUE(fs::exists(dir / ".prefs.json.tmp-later"));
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
        EXPECT_EQ(temporary.parent_path(), dir.path());
        ASSERT_FALSE(staged.create());
        EXPECT_FALSE(util::atomic_file::is_abandoned(temporary)) << "its writer holds it";
        EXPECT_EQ(util::atomic_file::sweep(dir.path(), util::atomic_file::temporary_prefix(target)), 0u);
    }
    EXPECT_FALSE(fs::exists(temporary)) << "dropped unpublished";
}

} // namespace
