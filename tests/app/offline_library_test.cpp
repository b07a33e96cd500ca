/*
 * Covers the generated offline library, from the rows themselves through section and text filters
 * to the sort order of the result. A filter test sets section and search text on an App, calls
 * refresh_filter and reads fixture_order, which holds indices into fixture_tracks rather than
 * tracks. The expected counts follow from the fixed pattern by which titles, artists and albums
 * repeat over the 50,000 rows, so changing the generator changes many of them.
 */
#include "app/app.h"
#include "app/offline_library.h"
#include "support/scoped_env.h"
#include "util/text.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <numeric>

namespace {

// The library is generated once per test process; the App under test gets a copy.
const std::vector<local::FixtureTrack>& library()
{
    static const auto tracks = app::offline_library::fixture_tracks();
    return tracks;
}

std::unique_ptr<app::App> offline_app()
{
    auto app = std::make_unique<app::App>();
    app->fixture_tracks = library();
    app->fixture_order.resize(app->fixture_tracks.size());
    // Starts as 0, 1, 2 and so on, which is the unfiltered order.
    std::iota(app->fixture_order.begin(), app->fixture_order.end(), std::size_t { 0 });
    return app;
}

// Uses a new App per call, so no earlier filter text or section can make refresh_filter skip its
// work.
std::vector<std::size_t> filtered(app::offline_library::Section section, const std::string& query)
{
    auto app = offline_app();
    app->local_section = section;
    app->search_text = query;
    app->refresh_filter();
    return app->fixture_order;
}

// Titles, artists and albums repeat with different periods. Index 523 is back at "Album 1", and
// for index 49,999 the artist number is 49,999 % 137 + 1 = 132.
TEST(OfflineLibrary, GeneratesFiftyThousandTracksWithTheirTexts)
{
    const auto& tracks = library();
    ASSERT_EQ(tracks.size(), 50'000u);
    EXPECT_EQ(tracks[0].title, "Ночная музыка — Café 1");
    EXPECT_EQ(tracks[0].artist, "Тевра 1");
    EXPECT_EQ(tracks[0].album, "Album 1");
    EXPECT_EQ(tracks[1].title, "Track 2");
    EXPECT_EQ(tracks[1].artist, "Artist 2");
    EXPECT_EQ(tracks[1].album, "Album 2");
    EXPECT_EQ(tracks[49'999].title, "Track 50000");
    EXPECT_EQ(tracks[49'999].artist, "Artist " + std::to_string(49'999 % 137 + 1));
    EXPECT_EQ(tracks[523].album, "Album 1");
    EXPECT_EQ(tracks[12'345].index, 12'345u);
}

// The rows are made by the first access to one of them; asking for the size is not such an access.
// A release drops the list's own share only, so a holder of shared() can go on reading.
TEST(OfflineLibrary, TheGeneratedListIsMadeOnFirstUseAndComesBackTheSameAfterARelease)
{
    auto list = app::offline_library::TrackList::generated();
    EXPECT_FALSE(list.made());
    EXPECT_EQ(list.size(), 50'000u) << "the size is known before the rows";
    EXPECT_FALSE(list.made());
    EXPECT_EQ(list[11].title, library()[11].title);
    ASSERT_TRUE(list.made());

    // A background sort's share outlives a release; the next use makes equal rows again.
    const auto shared = list.shared();
    list.release();
    EXPECT_FALSE(list.made());
    EXPECT_EQ(list.size(), 50'000u);
    EXPECT_EQ(shared->size(), 50'000u);
    EXPECT_EQ(list[49'999].artist, library()[49'999].artist);
    EXPECT_EQ(list[26].artist, library()[26].artist);
    // The old rows are still held here, so newly made ones cannot have the same address and the
    // comparison is reliable.
    EXPECT_NE(list.shared(), shared);

    // Given rows are not generated, so they are never dropped.
    app::offline_library::TrackList given { { "a", "b", "c", 0 } };
    given.release();
    ASSERT_TRUE(given.made());
    EXPECT_EQ(given[0].title, "a");
}

// The counts are rounded up because index 0 belongs to a section that takes every n-th track:
// 50,000 / 5 = 10,000 for Favorites, and 50,000 / 7 gives 7,143 for RecentlyPlayed. Albums and
// Artists also hold tracks, not distinct names; 521 fits every 96th track and 137 every 365th.
TEST(OfflineLibrary, SectionsHoldTheirShareOfTheLibrary)
{
    const std::pair<app::offline_library::Section, std::size_t> cases[] = {
        { app::offline_library::Section::AllSongs, 50'000 },
        { app::offline_library::Section::Favorites, 10'000 },
        { app::offline_library::Section::RecentlyAdded, 5'000 },
        { app::offline_library::Section::RecentlyPlayed, 7'143 },
        { app::offline_library::Section::Playlists, 25'000 },
        { app::offline_library::Section::Albums, 521 },
        { app::offline_library::Section::Artists, 137 },
    };
    for (const auto& [section, count] : cases)
        EXPECT_EQ(filtered(section, "").size(), count) << app::offline_library::section_name(section);
    const auto recent = filtered(app::offline_library::Section::RecentlyAdded, "");
    // The newest tracks are the last 5,000 by index, in ascending order.
    EXPECT_EQ(recent.front(), 45'000u);
    EXPECT_EQ(recent.back(), 49'999u);
}

// Query and texts are both lower-cased, beyond ASCII too. Every 11th title is the Cyrillic one,
// which gives 4,546 matches, and every 13th artist, which gives 3,847. "artist 137" occurs at 364
// positions, of which 28 have the Cyrillic artist instead, leaving 336.
TEST(OfflineLibrary, QueriesMatchLowerCasedTitleArtistOrAlbum)
{
    struct Case {
        app::offline_library::Section section;
        const char* query;
        std::size_t count;
    };
    const Case cases[] = {
        { app::offline_library::Section::AllSongs, "ночная", 4'546 },
        { app::offline_library::Section::AllSongs, "НОЧНАЯ", 4'546 },
        { app::offline_library::Section::AllSongs, "CAFÉ", 4'546 },
        { app::offline_library::Section::AllSongs, "тевра", 3'847 },
        { app::offline_library::Section::AllSongs, "artist 137", 336 },
        { app::offline_library::Section::AllSongs, "album 523", 95 },
        { app::offline_library::Section::AllSongs, "track 5000", 2 },
        { app::offline_library::Section::AllSongs, " track", 0 }, // not trimmed: no title has a space before the word
        { app::offline_library::Section::Albums, "café", 48 },
        { app::offline_library::Section::Favorites, "—", 910 },
        { app::offline_library::Section::Artists, "ТЕВРА", 11 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(filtered(c.section, c.query).size(), c.count)
            << app::offline_library::section_name(c.section) << " " << c.query;
    EXPECT_EQ(
        filtered(app::offline_library::Section::AllSongs, "track 5000"), (std::vector<std::size_t> { 4'999, 49'999 }));
    // The hits are tracks that are both in the section and have the Cyrillic title. With steps of
    // 96 and 11 they lie 96 * 11 = 1,056 apart.
    const auto albums = filtered(app::offline_library::Section::Albums, "café");
    EXPECT_EQ(
        std::vector<std::size_t>(albums.begin(), albums.begin() + 3), (std::vector<std::size_t> { 0, 1'056, 2'112 }));
    for (std::size_t i : filtered(app::offline_library::Section::AllSongs, "Ночная"))
        ASSERT_EQ(i % 11, 0u);
}

TEST(OfflineLibrary, LowerCasingIgnoresTheUsersLocale)
{
    test_support::ScopedEnv env;
    env.set("LANG", "tr_TR.UTF-8");
    env.set("LC_ALL", "tr_TR.UTF-8");
    EXPECT_EQ(util::text::lower("TITLE İ Ö"), "title i̇ ö");
    EXPECT_EQ(util::text::lower("TRACK 7"), "track 7");
    // 48 of the section's 521 tracks have the Cyrillic title, which does not contain "track".
    EXPECT_EQ(filtered(app::offline_library::Section::Albums, "TRACK").size(), 521u - 48u);
}

// refresh_filter remembers the text and section it last ran with and returns early if both are the
// same. Otherwise each call would throw away an order set by a re-sort.
TEST(OfflineLibrary, UnchangedTextAndSectionDoNotRecompute)
{
    auto owned = offline_app();
    app::App& app = *owned;
    app.search_text = "track 5000";
    app.refresh_filter();
    ASSERT_EQ(app.fixture_order.size(), 2u);
    app.fixture_order = { 7 }; // what a header click's re-sort would leave
    app.refresh_filter();
    EXPECT_EQ(app.fixture_order, std::vector<std::size_t> { 7 });
    app.local_section = app::offline_library::Section::Favorites;
    app.refresh_filter();
    EXPECT_TRUE(app.fixture_order.empty()) << "4999 and 49999 are not multiples of 5";
    EXPECT_EQ(app.local_filter_section, app::offline_library::Section::Favorites);
    EXPECT_EQ(app.local_filter_text, "track 5000");
}

// The preference is looked up under "local:" plus the section name. The entry for AllSongs is
// there to show that another section's order is not picked up.
TEST(OfflineLibrary, FilteredRowsFollowTheOfflineTablesSortPreference)
{
    auto owned = offline_app();
    app::App& app = *owned;
    app.local_section = app::offline_library::Section::Artists;
    app.sort_preferences["local:Artists"]
        = { local::table_sort::SortKey::Title, local::table_sort::SortOrder::Descending };
    app.sort_preferences["local:AllSongs"]
        = { local::table_sort::SortKey::Album, local::table_sort::SortOrder::Ascending };
    EXPECT_EQ(app.active_table_sort_preference().key, local::table_sort::SortKey::Title);
    app.search_text = "track";
    app.refresh_filter();
    ASSERT_GE(app.fixture_order.size(), 2u);
    for (std::size_t i = 1; i < app.fixture_order.size(); ++i) {
        const auto& a = app.fixture_tracks[app.fixture_order[i - 1]].title;
        const auto& b = app.fixture_tracks[app.fixture_order[i]].title;
        ASSERT_NE(local::table_sort::compare_text(a, b, true), std::weak_ordering::greater) << a << " before " << b;
    }
    // Digits compare as numbers. Compared character by character, "Track 9856" would come first,
    // as 9 is greater than 4.
    EXPECT_EQ(app.fixture_tracks[app.fixture_order.front()].title, "Track 49641") << "digit-aware, descending";
}

// Several tables can have a stored order at once. The radio page wins over a selected view, and a
// selected view over the offline section; each step below adds the stronger one without clearing
// the weaker.
TEST(App, ActiveSortPreferenceFollowsTheShownTable)
{
    app::App app;
    app.sort_preferences["radio"] = { local::table_sort::SortKey::Title, local::table_sort::SortOrder::Ascending };
    app.sort_preferences["view-1"] = { local::table_sort::SortKey::Duration, local::table_sort::SortOrder::Descending };
    app.sort_preferences["local:Favorites"]
        = { local::table_sort::SortKey::Artist, local::table_sort::SortOrder::Ascending };
    EXPECT_EQ(app.active_table_sort_preference(), local::table_sort::SortPreference {})
        << "nothing stored for local:AllSongs";
    app.local_section = app::offline_library::Section::Favorites;
    EXPECT_EQ(app.active_table_sort_preference().key, local::table_sort::SortKey::Artist);
    app.selected_view = "view-1";
    EXPECT_EQ(app.active_table_sort_preference().key, local::table_sort::SortKey::Duration);
    app.radio_page_shown = true;
    EXPECT_EQ(app.active_table_sort_preference().key, local::table_sort::SortKey::Title);
}

} // namespace
