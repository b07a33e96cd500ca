/*
 * Exercises the on-disk cache against real files in a temporary folder, checking both the returned
 * results and what is left on disk. Items enter through put, put_validated, or begin_write
 * followed by publish; they are read with get, pinned with lease, and dropped by remove or
 * eviction. A held lease blocks replacing, removing or evicting its item, so the tests release
 * leases before the next step that must succeed on the same key. Modification times decide which
 * items are evicted first, so tests set them by hand. The last test covers the download registry,
 * which needs no folder.
 */
#include "local/file_cache.h"

#include "support/audio_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using local::file_cache::CacheKind;
using local::file_cache::DownloadRegistry;
using local::file_cache::FileCache;

constexpr std::uint64_t MiB = 1024 * 1024;

// Returns the whole content. A file that cannot be opened reads as an empty string, so a
// comparison with non-empty text also fails when the file is missing.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Builds the string from a range, so zero bytes inside the data survive and comparisons cover the
// full length.
std::string as_text(const local::file_cache::Bytes& bytes) { return { bytes.begin(), bytes.end() }; }

// Gives a file its own modification time, `age` before now: files written back to back share
// timestamps, so eviction tests never rely on write order.
void age(const fs::path& path, std::chrono::seconds by)
{
    // A negative `by` gives a time in the future, which the temporary-file test uses for its
    // `.tmp-future` entry.
    const auto when = std::chrono::system_clock::now() - by;
    // File times have a clock of their own, whose epoch may differ from the system clock's, hence
    // the conversion.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

// Directory order is unspecified, so a set makes the comparison independent of it. Dot files are
// included: a leftover `.tmp-` file makes an exact comparison fail. Subfolders are listed by name
// but not entered.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Each test gets a new instance, and so starts with its own cache and no pins from earlier tests.
class FileCacheTest : public ::testing::Test {
protected:
    test_support::TempDir dir;
    // Must stay declared after `dir`, which its initializer uses. Constructing the cache does not
    // create the Caches folder; the disk failure test relies on that to put a regular file there
    // first.
    FileCache cache { dir / "Caches" };

    // Stores a one-byte item and grows it to `size` bytes without writing them (a sparse file): the
    // cache counts sizes from metadata, so large categories are cheap to fill.
    fs::path put_sized(CacheKind kind, const std::string& key, std::uint64_t size, std::chrono::seconds aged)
    {
        // The lease ends when this function returns, so the item comes back unpinned. The check
        // below is EXPECT because ASSERT macros can only be used in functions that return void.
        auto lease = cache.put(kind, key, std::string_view("x"));
        EXPECT_TRUE(lease) << lease.error().message;
        const auto path = cache.item_path(kind, key);
        // Growing the file after the store gets around the item limit: a 30 MiB TrackAnalysis item
        // could not be stored directly, as that kind stops at 8 MiB.
        fs::resize_file(path, size);
        // Has to follow the resize, which itself sets the modification time to now.
        age(path, aged);
        return path;
    }
};

TEST(FileCacheNames, BlobNamesAreSha256OfTheKey)
{
    // Fixed digests rather than computed ones: if the hash or the suffix changed, items already on
    // disk would no longer be found under their keys.
    EXPECT_EQ(
        local::file_cache::blob_name("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.blob");
    EXPECT_EQ(
        local::file_cache::blob_name(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.blob");
    EXPECT_NE(local::file_cache::blob_name("a"), local::file_cache::blob_name("b"));

    const FileCache cache("/data/Caches");
    EXPECT_EQ(cache.item_path(CacheKind::Artwork, "abc"),
        fs::path("/data/Caches/artwork") / local::file_cache::blob_name("abc"));
    EXPECT_EQ(cache.item_path(CacheKind::TrackAnalysis, "k").parent_path(), fs::path("/data/Caches/track-analysis"));
    EXPECT_EQ(cache.item_path(CacheKind::Audio, "k").parent_path(), fs::path("/data/Caches/audio"));
    // The file name depends on the key alone. Only the folder of the kind keeps an artwork and an
    // audio item with equal keys apart.
    EXPECT_EQ(cache.item_path(CacheKind::Audio, "k").filename(), cache.item_path(CacheKind::Artwork, "k").filename());

    const auto temporary = local::file_cache::temporary_name();
    EXPECT_TRUE(temporary.starts_with(".tmp-"));
    // The prefix `.tmp-` has 5 characters and a UUID in text form has 36: 32 hex digits and 4
    // hyphens. Its version digit is at index 14, after 8 digits, a hyphen, 4 digits and another
    // hyphen.
    EXPECT_EQ(temporary.size(), 5u + 36u);
    EXPECT_EQ(temporary[5 + 14], '4'); // version 4
    // Each call draws a new name, so two writers in one folder do not share a temporary file.
    EXPECT_NE(temporary, local::file_cache::temporary_name());
}

TEST(FileCacheNames, ForUserIsRootedInTheDataFolder)
{
    test_support::ScopedEnv env;
    env.set("SORVANE_TALV_DATA_DIR", "/some/data");
    auto cache = FileCache::for_user();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->root(), fs::path("/some/data/Caches"));
    // Building the cache for the user only works out the path; no folder is created until
    // something is stored.
    EXPECT_FALSE(fs::exists("/some/data"));

    // A variable that is set but empty is an error, not a reason to fall back to another folder.
    env.set("SORVANE_TALV_DATA_DIR", "");
    auto failed = FileCache::for_user();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "SORVANE_TALV_DATA_DIR cannot be empty");
}

TEST_F(FileCacheTest, StoresReadsAndRemovesExactBytes)
{
    // The length is passed because the text starts with a zero byte; without it the string would
    // end there and be empty. The count is 1 zero, 6 letters, 0xff and a newline.
    const std::string bytes("\0binary\xff\n", 9);
    auto lease = cache.put(CacheKind::TrackAnalysis, "item-1", bytes);
    ASSERT_TRUE(lease) << lease.error().message;
    EXPECT_EQ(lease->path(), cache.item_path(CacheKind::TrackAnalysis, "item-1"));
    EXPECT_EQ(read_file(lease->path()), bytes);
    // Items are 0600 and both folder levels 0700, so other users can neither list the cache nor
    // read it.
    EXPECT_EQ(fs::status(lease->path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& folder : { dir / "Caches", dir / "Caches" / "track-analysis" })
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
    // Comparing the full listing also shows that the store left no temporary file beside the item.
    EXPECT_EQ(
        names_in(dir / "Caches" / "track-analysis"), std::set<std::string> { local::file_cache::blob_name("item-1") });
    // Assigning an error destroys the lease held in the result. Without this the item would still
    // be pinned and the second store below would be refused.
    lease = tl::unexpected(util::Error("released"));

    auto got = cache.get(CacheKind::TrackAnalysis, "item-1");
    // Results have two layers: the outer one says whether the operation failed, the inner one
    // whether there was an item. Both need checking before `**got`.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(as_text(**got), bytes);

    // A new store replaces the old item of the key.
    ASSERT_TRUE(cache.put(CacheKind::TrackAnalysis, "item-1", std::string_view("second")));
    EXPECT_EQ(as_text(**cache.get(CacheKind::TrackAnalysis, "item-1")), "second");

    // The lease returned by the second store died with its statement, so nothing pins the item
    // here.
    ASSERT_TRUE(cache.remove(CacheKind::TrackAnalysis, "item-1"));
    EXPECT_FALSE(fs::exists(cache.item_path(CacheKind::TrackAnalysis, "item-1")));

    // Absent items are nothing, not errors.
    auto absent = cache.get(CacheKind::TrackAnalysis, "item-1");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    EXPECT_TRUE(cache.remove(CacheKind::TrackAnalysis, "never-stored"));
    auto no_lease = cache.lease(CacheKind::TrackAnalysis, "never-stored");
    ASSERT_TRUE(no_lease);
    EXPECT_FALSE(*no_lease);
}

TEST_F(FileCacheTest, ItemLimits)
{
    // The limit is inclusive: an item of exactly 16 MiB is stored, and one byte more is refused.
    const std::string exact(local::file_cache::item_limit(CacheKind::Artwork), 'a');
    auto lease = cache.put(CacheKind::Artwork, "exact", exact);
    ASSERT_TRUE(lease) << lease.error().message;
    EXPECT_EQ(fs::file_size(lease->path()), 16 * MiB);

    // One byte more is refused before anything is created.
    const std::string over(local::file_cache::item_limit(CacheKind::TrackAnalysis) + 1, 'a');
    auto refused = cache.put(CacheKind::TrackAnalysis, "over", over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Cache item exceeds the TrackAnalysis item limit");
    // The size check comes before the folder is created, and this is the first TrackAnalysis store
    // of the test, so its folder must still be missing.
    EXPECT_FALSE(fs::exists(dir / "Caches" / "track-analysis"));

    const std::string artwork_over(16 * MiB + 1, 'a');
    EXPECT_EQ(cache.put(CacheKind::Artwork, "over", artwork_over).error().message,
        "Cache item exceeds the Artwork item limit");

    // A file too large for one item, placed there by other means, is refused by a read even though
    // the category is far below its total.
    const auto planted = cache.item_path(CacheKind::Artwork, "planted");
    {
        // The unnamed stream is closed at the end of the statement, so the byte is on file before
        // the resize. The artwork folder exists already, thanks to the first store.
        std::ofstream(planted) << "x";
    }
    fs::resize_file(planted, 16 * MiB + 1);
    EXPECT_EQ(cache.get(CacheKind::Artwork, "planted").error().message, "Cache file exceeds its category limit");
}

TEST_F(FileCacheTest, LeasesPinTheirItem)
{
    ASSERT_TRUE(cache.put(CacheKind::Artwork, "cover", std::string_view("old")));
    const FileCache copy = cache; // copies share the pins
    // Taken through the copy, yet the refusals below come from the original: pins belong to the
    // shared state, not to one FileCache object.
    auto first = copy.lease(CacheKind::Artwork, "cover");
    ASSERT_TRUE(first && *first);
    auto second = cache.lease(CacheKind::Artwork, "cover");
    ASSERT_TRUE(second && *second);

    // Replacing is refused as firmly as removing, because a holder of the lease reads the file by
    // its path and would otherwise find other content there.
    EXPECT_EQ(cache.put(CacheKind::Artwork, "cover", std::string_view("new")).error().message,
        "Cache item is currently in use");
    EXPECT_EQ(cache.remove(CacheKind::Artwork, "cover").error().message, "Cache item is currently in use");
    EXPECT_EQ(read_file(cache.item_path(CacheKind::Artwork, "cover")), "old");

    // Eviction skips it too, so the limit cannot be met.
    EXPECT_EQ(cache.evict_to_limit(CacheKind::Artwork, 0).error().message,
        "Cache quota is occupied by files currently in use");

    // Pins are counted per item. Dropping the first lease leaves the second one in force, so the
    // removal is still refused.
    first->reset();
    EXPECT_EQ(cache.remove(CacheKind::Artwork, "cover").error().message, "Cache item is currently in use");
    local::file_cache::CacheLease moved = std::move(**second);
    second->reset(); // a moved-from lease releases nothing
    // The pin went along with the move and is now held by `moved`, which has not been released
    // yet.
    EXPECT_FALSE(cache.remove(CacheKind::Artwork, "cover"));
    {
        // Moves the last pin into an object that ends with this block. From the closing brace on,
        // the item can be replaced and removed.
        auto released = std::move(moved);
    }

    ASSERT_TRUE(cache.put(CacheKind::Artwork, "cover", std::string_view("new")));
    EXPECT_EQ(read_file(cache.item_path(CacheKind::Artwork, "cover")), "new");
    EXPECT_TRUE(cache.remove(CacheKind::Artwork, "cover"));
}

TEST_F(FileCacheTest, EvictsLeastRecentlyUsedUnpinnedFilesFirst)
{
    std::vector<fs::path> paths;
    for (int i = 0; i < 5; ++i) {
        // The lease is local to the loop body, so no item is still pinned when the next one is
        // stored. Five items of 100 bytes make 500 in total.
        auto lease = cache.put(CacheKind::Artwork, fmt::format("k{}", i), std::string(100, 'x'));
        ASSERT_TRUE(lease);
        paths.push_back(lease->path());
    }
    // k0 oldest … k4 newest.
    for (int i = 0; i < 5; ++i)
        age(paths[static_cast<size_t>(i)], std::chrono::seconds(5000 - 1000 * i));

    // Reading brings k0 from 5000 s old to now, ahead of k4 at 1000 s. Without that it would be
    // the first candidate.
    ASSERT_TRUE(cache.get(CacheKind::Artwork, "k0")); // a read is a use: k0 becomes the newest
    // Going by the times set above, k1 is the oldest once k0 has been read. `pinned` must live
    // past the eviction to protect it.
    auto pinned = cache.lease(CacheKind::Artwork, "k1");
    ASSERT_TRUE(pinned && *pinned);

    // 500 bytes down to 300: k1 is pinned, so k2 and k3 go, in that order, and the eviction stops.
    ASSERT_TRUE(cache.evict_to_limit(CacheKind::Artwork, 300));
    EXPECT_TRUE(fs::exists(paths[0]));
    EXPECT_TRUE(fs::exists(paths[1]));
    EXPECT_FALSE(fs::exists(paths[2]));
    EXPECT_FALSE(fs::exists(paths[3]));
    // k4 stays because 500 - 100 - 100 is exactly 300: a total equal to the limit is within it.
    EXPECT_TRUE(fs::exists(paths[4]));
}

TEST_F(FileCacheTest, StoreEvictsToTheCategoryLimit)
{
    // Before the third store the folder holds 60 MiB, under the limit of 64, so none of these
    // three stores evicts. Growing the third then brings the total to 90 MiB.
    const auto oldest = put_sized(CacheKind::TrackAnalysis, "oldest", 30 * MiB, std::chrono::seconds(3000));
    const auto older = put_sized(CacheKind::TrackAnalysis, "older", 30 * MiB, std::chrono::seconds(2000));
    const auto old = put_sized(CacheKind::TrackAnalysis, "old", 30 * MiB, std::chrono::seconds(1000));
    // The third grown file only exceeded the 64 MiB limit after its store; the next store evicts.
    auto lease = cache.put(CacheKind::TrackAnalysis, "new", std::string_view("n"));
    ASSERT_TRUE(lease) << lease.error().message;
    // One eviction is enough: 90 MiB plus 1 byte drops to 60 MiB plus 1 byte, so the two younger
    // files stay.
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_TRUE(fs::exists(older));
    EXPECT_TRUE(fs::exists(old));
    EXPECT_TRUE(fs::exists(lease->path()));
}

TEST_F(FileCacheTest, StoreFailsWhenPinnedFilesAloneExceedTheLimit)
{
    // Ten unpinned bytes give the eviction something to remove, though far too little to make
    // room.
    const auto unpinned = put_sized(CacheKind::TrackAnalysis, "unpinned", 10, std::chrono::seconds(3000));
    put_sized(CacheKind::TrackAnalysis, "pinned-1", 40 * MiB, std::chrono::seconds(2000));
    // At 40 MiB the item is well over the 8 MiB item limit, and a lease is granted all the same.
    // It must be held before the next store so that the item is pinned from then on.
    auto lease1 = cache.lease(CacheKind::TrackAnalysis, "pinned-1");
    put_sized(CacheKind::TrackAnalysis, "pinned-2", 40 * MiB, std::chrono::seconds(1000));
    auto lease2 = cache.lease(CacheKind::TrackAnalysis, "pinned-2");
    ASSERT_TRUE(lease1 && *lease1 && lease2 && *lease2);

    // The two pinned files come to 80 MiB against a limit of 64, so no eviction can succeed. The
    // store finds this out only after trying, which is why the unpinned file is lost too.
    auto failed = cache.put(CacheKind::TrackAnalysis, "new", std::string_view("n"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Cache quota is occupied by files currently in use");
    // Every unpinned file went, the new item included; the pinned ones stay.
    EXPECT_FALSE(fs::exists(unpinned));
    EXPECT_FALSE(fs::exists(cache.item_path(CacheKind::TrackAnalysis, "new")));
    EXPECT_TRUE(fs::exists((*lease1)->path()));
    EXPECT_TRUE(fs::exists((*lease2)->path()));
}

// Temporary files never count toward the quota, however large: they are other writers' unfinished
// items. One goes only when it is at least 300 s old and no writer holds it locked. Folders and
// links are never counted.
TEST_F(FileCacheTest, OnlyOldAbandonedTemporariesGoAndNoneCounts)
{
    // This store also creates the artwork folder that the files below are put into.
    const auto keep = put_sized(CacheKind::Artwork, "keep", 100, std::chrono::seconds(60));
    const auto folder = dir / "Caches" / "artwork";
    // `age` is how long ago the file was last written, `locked` whether a writer still holds it,
    // and `survives` what is expected after the next store, not at the end of the test.
    struct Temporary {
        const char* name;
        std::chrono::seconds age;
        bool locked;
        bool survives;
    };
    // The pair at 299 s and 300 s marks the boundary, which is inclusive. The first one reaches
    // 300 s one second after it is aged, so keep slow work out of the steps that follow. A time in
    // the future counts as not old.
    const Temporary temporaries[] = {
        { ".tmp-299s", std::chrono::seconds(299), false, true },
        { ".tmp-300s", std::chrono::seconds(300), false, false },
        { ".tmp-old", std::chrono::seconds(3000), false, false },
        { ".tmp-future", std::chrono::seconds(-3600), false, true },
        { ".tmp-old-but-written", std::chrono::seconds(3000), true, true },
    };
    std::vector<int> writers;
    for (const auto& t : temporaries) {
        const auto path = folder / t.name;
        // O_EXCL makes the open fail if the name is already there, so each entry starts as a new
        // file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        if (t.locked) {
            // A flock lock belongs to the open file, not to the process, so the cache meets it as
            // a conflict even though both run in this process. It lasts until the descriptor is
            // closed, hence the list of writers.
            ASSERT_EQ(::flock(fd, LOCK_EX), 0);
            writers.push_back(fd);
        } else {
            ::close(fd);
        }
        fs::resize_file(path, 300 * MiB); // over the whole category limit, and sparse
        age(path, t.age);
    }
    // Reached only through the link below. If links were followed, its 300 MiB would count against
    // the category and push out `keep`.
    const auto outside = dir / "outside.bin";
    {
        std::ofstream(outside) << "t";
    }
    fs::resize_file(outside, 300 * MiB);
    fs::create_directory(folder / "sub");
    fs::create_symlink(outside, folder / "link.blob");

    ASSERT_TRUE(cache.put(CacheKind::Artwork, "new", std::string_view("n")));
    for (const auto& t : temporaries)
        EXPECT_EQ(fs::exists(folder / t.name), t.survives) << t.name;
    EXPECT_TRUE(fs::exists(keep)) << "no item is evicted for another writer's unfinished file";
    EXPECT_TRUE(fs::exists(cache.item_path(CacheKind::Artwork, "new")));
    EXPECT_TRUE(fs::is_directory(folder / "sub"));
    EXPECT_TRUE(fs::is_symlink(folder / "link.blob"));
    EXPECT_TRUE(fs::exists(outside));

    // Closing the only descriptor drops the lock. The file is 3000 s old, so it now counts as
    // abandoned.
    for (int fd : writers)
        ::close(fd);
    // The few bytes stored are far below this limit, so no item has to go; the call still clears
    // out abandoned temporary files.
    ASSERT_TRUE(cache.evict_to_limit(CacheKind::Artwork, 256 * MiB));
    EXPECT_FALSE(fs::exists(folder / ".tmp-old-but-written")) << "abandoned once its writer is gone";
    EXPECT_TRUE(fs::exists(folder / ".tmp-299s"));
}

// A download writes its item piece by piece: never past the kind's item limit, unseen until it is
// published, and gone when it is dropped unpublished.
TEST_F(FileCacheTest, AWriterFillsAnItemUpToItsLimit)
{
    auto writer = cache.begin_write(CacheKind::TrackAnalysis);
    ASSERT_TRUE(writer) << writer.error().message;
    // Copied because the writer is moved into publish later, while the path is still needed to
    // check that the file is gone.
    const auto temporary = writer->path();
    EXPECT_TRUE(temporary.filename().string().starts_with(".tmp-"));
    EXPECT_FALSE(util::atomic_file::is_abandoned(temporary)) << "locked by its writer";
    // Eight pieces of 1 MiB fill the 8 MiB limit exactly, so the single byte that follows is the
    // first one over.
    const std::string piece(MiB, 'p');
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(writer->write(piece));
    EXPECT_EQ(writer->size(), local::file_cache::item_limit(CacheKind::TrackAnalysis));
    auto over = writer->write(std::string_view("x"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "Cache item exceeds the TrackAnalysis item limit");
    EXPECT_EQ(fs::file_size(temporary), 8 * MiB) << "nothing of the refused write";
    // The writer was given no key, so nothing can be found under `k` yet; the key comes with
    // publish.
    EXPECT_FALSE(cache.get(CacheKind::TrackAnalysis, "k").value());

    // The refused write did not spoil the writer: what it had accepted before can still be
    // published.
    auto lease = cache.publish(std::move(*writer), "k");
    ASSERT_TRUE(lease) << lease.error().message;
    EXPECT_EQ(fs::file_size(cache.item_path(CacheKind::TrackAnalysis, "k")), 8 * MiB);
    EXPECT_FALSE(fs::exists(temporary));

    {
        // Destroyed at the end of the block without being published, which must delete its
        // temporary file. The listing below would show it otherwise.
        auto dropped = cache.begin_write(CacheKind::TrackAnalysis);
        ASSERT_TRUE(dropped && dropped->write(std::string_view("part")));
    }
    EXPECT_EQ(names_in(dir / "Caches" / "track-analysis"), std::set<std::string> { local::file_cache::blob_name("k") });
}

// An audio file cut short after it was stored is not returned as the whole track.
TEST_F(FileCacheTest, ATruncatedAudioItemIsNotTakenForTheWholeFile)
{
    const std::string bytes(64 * 1024, 'a');
    ASSERT_TRUE(cache.put(CacheKind::Audio, "track", bytes));
    auto whole = cache.get(CacheKind::Audio, "track");
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->size(), bytes.size());

    const auto path = cache.item_path(CacheKind::Audio, "track");
    // Cuts the file behind the cache's back. The length recorded at the store stays at 65536, so
    // it no longer agrees with the 1000 bytes on disk.
    fs::resize_file(path, 1000);
    auto leased = cache.lease(CacheKind::Audio, "track");
    ASSERT_TRUE(leased);
    EXPECT_FALSE(*leased);
    EXPECT_FALSE(fs::exists(path)) << "removed, so that it is fetched again";

    // Stored again because the lease attempt deleted the damaged file. This time get has to notice
    // the cut, and it reports a missing item rather than an error.
    ASSERT_TRUE(cache.put(CacheKind::Audio, "track", bytes));
    fs::resize_file(path, 1000);
    auto cut = cache.get(CacheKind::Audio, "track");
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_FALSE(*cut);

    // A pinned one stays on disk but is still not returned.
    ASSERT_TRUE(cache.put(CacheKind::Audio, "pinned", bytes));
    auto lease = cache.lease(CacheKind::Audio, "pinned");
    ASSERT_TRUE(lease && *lease);
    fs::resize_file((*lease)->path(), 10);
    auto pinned = cache.get(CacheKind::Audio, "pinned");
    ASSERT_TRUE(pinned);
    EXPECT_FALSE(*pinned);
    // The file cannot be deleted under the lease that pins it, so only the answer changes.
    EXPECT_TRUE(fs::exists((*lease)->path()));
}

// Without the stored length (a file system without user attributes, an older version), an audio
// item is held against the length its container declares: a RIFF chunk size, the MP4 boxes, the
// byte count of an MP3 Xing or Info frame. Containers that declare none are taken as they are.
TEST_F(FileCacheTest, AnAudioItemWithoutItsLengthRecordIsHeldToItsContainer)
{
    // `extra` holds encoder options, and `declares` says whether the container states its own
    // length, which decides if a cut can be noticed.
    struct Case {
        const char* container;
        const char* codec;
        std::vector<std::string> extra;
        bool declares;
    };
    // With `+faststart` the MP4 index comes first and outlives the cut, leaving a data box that
    // runs past the end of the file; without it the index comes last and is cut away. Both layouts
    // must be caught. `-write_xing 0` leaves out the frame that holds the byte count.
    const Case cases[] = {
        { "wav", "pcm_s16le", {}, true },
        { "m4a", "aac", { "-movflags", "+faststart" }, true },
        { "m4a", "aac", {}, true },
        { "mp3", "mp3", { "-q:a", "4" }, true },
        { "mp3", "mp3", { "-write_xing", "0" }, false },
        { "flac", "flac", {}, false },
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string key = fmt::format("track-{}", n);
        // The number keeps fixtures with the same container but other options apart. It is raised
        // only after `key` was formed, so both carry the same one.
        const auto source = test_support::audio_fixture({ fmt::format("cache-length-{}-{}", c.container, n++),
            c.container, c.codec, 2.0, 44'100, 2, "pink", c.extra });
        SCOPED_TRACE(source.filename().string());
        const std::string bytes = read_file(source);
        ASSERT_TRUE(cache.put(CacheKind::Audio, key, bytes));
        const auto path = cache.item_path(CacheKind::Audio, key);
        // Removing the attribute must succeed, which also proves that the store wrote it. The
        // temporary folder therefore has to be on a file system with user attributes.
        ASSERT_EQ(::removexattr(path.c_str(), "user.sorvane.length"), 0);
        auto whole = cache.lease(CacheKind::Audio, key);
        ASSERT_TRUE(whole && *whole) << "an intact file passes";
        whole = tl::unexpected(util::Error("released"));

        // Keeps the first two thirds, so headers at the start stay intact and only the declared
        // length gives the cut away.
        fs::resize_file(path, bytes.size() * 2 / 3);
        auto cut = cache.get(CacheKind::Audio, key);
        ASSERT_TRUE(cut) << cut.error().message;
        // A cut that is noticed gives no item and deletes the file; one that cannot be noticed
        // returns the shortened item and leaves the file. Both checks follow the same flag.
        EXPECT_EQ(!*cut, c.declares);
        EXPECT_EQ(!fs::exists(path), c.declares);
    }
}

TEST_F(FileCacheTest, ValidationHookSeesTheCompleteTemporaryFile)
{
    const std::string bytes = "RIFF....WAVE";
    const auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    fs::path seen;
    std::string content;
    {
        // The hook runs once the data is complete but before the item gets its final name, so it
        // sees a `.tmp-` file in the audio folder. The block ends the lease; otherwise the second
        // store could be refused for the pin instead of by its hook.
        auto lease
            = cache.put_validated(CacheKind::Audio, "song", data, [&](const fs::path& path) -> util::Result<void> {
                  seen = path;
                  content = read_file(path);
                  return {};
              });
        ASSERT_TRUE(lease) << lease.error().message;
    }
    EXPECT_EQ(seen.parent_path(), dir / "Caches" / "audio");
    EXPECT_TRUE(seen.filename().string().starts_with(".tmp-"));
    EXPECT_EQ(content, bytes);

    // A refusal is passed on unchanged; the previous item stays and no temporary file is left.
    auto refused = cache.put_validated(CacheKind::Audio, "song", std::span<const std::uint8_t>(),
        [](const fs::path&) -> util::Result<void> { return util::fail("Decoded duration is too short"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Decoded duration is too short");
    EXPECT_EQ(names_in(dir / "Caches" / "audio"), std::set<std::string> { local::file_cache::blob_name("song") });
    EXPECT_EQ(read_file(cache.item_path(CacheKind::Audio, "song")), bytes);
}

TEST_F(FileCacheTest, AThrowingHookBreaksTheOperationLock)
{
    ASSERT_TRUE(cache.put(CacheKind::Artwork, "before", std::string_view("b")));
    // The exception reaches the caller unchanged, and the temporary file is cleaned up on the way
    // out.
    EXPECT_THROW((void)cache.put_validated(CacheKind::Artwork, "k", std::span<const std::uint8_t>(),
                     [](const fs::path&) -> util::Result<void> { throw std::runtime_error("hook failed"); }),
        std::runtime_error);
    EXPECT_EQ(names_in(dir / "Caches" / "artwork"), std::set<std::string> { local::file_cache::blob_name("before") });

    // Copying does not repair the lock: the copy shares its broken state, and store, lease and
    // remove are refused through either object.
    const FileCache copy = cache;
    EXPECT_EQ(copy.put(CacheKind::Artwork, "k", std::string_view("x")).error().message,
        "Cache operation lock is unavailable");
    EXPECT_EQ(cache.lease(CacheKind::Artwork, "before").error().message, "Cache operation lock is unavailable");
    EXPECT_EQ(cache.remove(CacheKind::Artwork, "before").error().message, "Cache operation lock is unavailable");
    auto got = cache.get(CacheKind::Artwork, "before"); // reads take no lock
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(as_text(**got), "b");
}

TEST_F(FileCacheTest, DiskFailuresAreErrorTexts)
{
    // A regular file where a folder should be.
    {
        // Every path below Caches now passes through a regular file, which the system reports as
        // "Not a directory". Unlike a missing file, this is an error for get too, not an absent
        // item.
        std::ofstream(dir / "Caches") << "not a folder";
    }
    EXPECT_EQ(cache.put(CacheKind::Audio, "k", std::string_view("x")).error().message,
        "Could not create cache directory: Not a directory");
    EXPECT_EQ(cache.get(CacheKind::Audio, "k").error().message, "Could not read cache file: Not a directory");
    EXPECT_EQ(cache.evict_to_limit(CacheKind::Audio, 0).error().message,
        "Could not inspect cache directory: Not a directory");
    // Clears the way for the real folders created next.
    fs::remove(dir / "Caches");

    // A folder where an item should be.
    fs::create_directories(cache.item_path(CacheKind::Artwork, "k"));
    EXPECT_EQ(cache.get(CacheKind::Artwork, "k").error().message, "Could not read cache file: Is a directory");
    // Where get reports an error for a folder in the item's place, lease treats it as no item.
    auto none = cache.lease(CacheKind::Artwork, "k");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(cache.put(CacheKind::Artwork, "k", std::string_view("x")).error().message,
        "Could not atomically publish cache file: Is a directory");
    // The one name left is the folder itself; the temporary file of the failed store has been
    // removed.
    EXPECT_EQ(names_in(dir / "Caches" / "artwork"), std::set<std::string> { local::file_cache::blob_name("k") });
}

TEST(DownloadRegistry, AdmitsFourDistinctKeys)
{
    const DownloadRegistry registry;
    const DownloadRegistry shared = registry; // copies share the set
    std::vector<local::file_cache::DownloadPermit> permits;
    // The permits are moved into the vector because a permit that goes out of scope frees its slot
    // at once.
    for (const char* key : { "a", "b", "c" }) {
        auto permit = registry.try_start(key);
        ASSERT_TRUE(permit);
        permits.push_back(std::move(*permit));
    }
    // Only three slots are taken here, so the refusal can only come from the duplicate key, and it
    // shows that the copy sees keys admitted through the original.
    EXPECT_FALSE(shared.try_start("a")) << "a key already admitted, with fewer than four active";
    auto fourth = shared.try_start("d");
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->key(), "d");
    EXPECT_FALSE(registry.try_start("e")) << "a fifth download";
    EXPECT_TRUE(registry.is_active("d"));
    EXPECT_FALSE(registry.is_active("e"));

    fourth.reset(); // the slot is free at once
    EXPECT_FALSE(registry.is_active("d"));
    // The earlier refusal left no trace: `e` is admitted as soon as a slot is free.
    auto fifth = registry.try_start("e");
    ASSERT_TRUE(fifth);

    local::file_cache::DownloadPermit moved = std::move(permits[0]);
    EXPECT_TRUE(registry.is_active("a"));
    // Also destroys the permits of `b` and `c`, which still own their slots and so free them. `a`
    // stays active through `moved`.
    permits.clear(); // the moved-from permit releases nothing
    EXPECT_TRUE(registry.is_active("a"));
    EXPECT_FALSE(registry.is_active("b"));
}

} // namespace
