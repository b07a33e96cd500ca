#include "app.h"
#include "offline_library.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <numeric>

namespace {

// The library is generated once per test process; the App under test gets a copy.
const std::vector<model::Track>& library()
{
    static const auto tracks = offline_library::fixture_tracks();
    return tracks;
}

std::unique_ptr<App> offline_app()
{
    auto app = std::make_unique<App>();
    app->fixture_tracks = library();
    app->fixture_order.resize(app->fixture_tracks.size());
    std::iota(app->fixture_order.begin(), app->fixture_order.end(), std::size_t { 0 });
    return app;
}

std::vector<std::size_t> filtered(model::Section section, const std::string& query)
{
    auto app = offline_app();
    app->local_section = section;
    app->search_text = query;
    app->refresh_filter();
    return app->fixture_order;
}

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

TEST(OfflineLibrary, SectionsHoldTheirShareOfTheLibrary)
{
    const std::pair<model::Section, std::size_t> cases[] = {
        { model::Section::AllSongs, 50'000 },
        { model::Section::Favorites, 10'000 },
        { model::Section::RecentlyAdded, 5'000 },
        { model::Section::RecentlyPlayed, 7'143 },
        { model::Section::Playlists, 25'000 },
        { model::Section::Albums, 521 },
        { model::Section::Artists, 137 },
    };
    for (const auto& [section, count] : cases)
        EXPECT_EQ(filtered(section, "").size(), count) << model::section_name(section);
    const auto recent = filtered(model::Section::RecentlyAdded, "");
    EXPECT_EQ(recent.front(), 45'000u);
    EXPECT_EQ(recent.back(), 49'999u);
}

TEST(OfflineLibrary, QueriesMatchLowerCasedTitleArtistOrAlbum)
{
    struct Case {
        model::Section section;
        const char* query;
        std::size_t count;
    };
    const Case cases[] = {
        { model::Section::AllSongs, "ночная", 4'546 },
        { model::Section::AllSongs, "НОЧНАЯ", 4'546 },
        { model::Section::AllSongs, "CAFÉ", 4'546 },
        { model::Section::AllSongs, "тевра", 3'847 },
        { model::Section::AllSongs, "artist 137", 336 },
        { model::Section::AllSongs, "album 523", 95 },
        { model::Section::AllSongs, "track 5000", 2 },
        { model::Section::AllSongs, " track", 0 }, // not trimmed: no title has a space before the word
        { model::Section::Albums, "café", 48 },
        { model::Section::Favorites, "—", 910 },
        { model::Section::Artists, "ТЕВРА", 11 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(filtered(c.section, c.query).size(), c.count) << model::section_name(c.section) << " " << c.query;
    EXPECT_EQ(filtered(model::Section::AllSongs, "track 5000"), (std::vector<std::size_t> { 4'999, 49'999 }));
    const auto albums = filtered(model::Section::Albums, "café");
    EXPECT_EQ(
        std::vector<std::size_t>(albums.begin(), albums.begin() + 3), (std::vector<std::size_t> { 0, 1'056, 2'112 }));
    for (std::size_t i : filtered(model::Section::AllSongs, "Ночная"))
        ASSERT_EQ(i % 11, 0u);
}

TEST(OfflineLibrary, LowerCasingIgnoresTheUsersLocale)
{
    setenv("LANG", "tr_TR.UTF-8", 1);
    setenv("LC_ALL", "tr_TR.UTF-8", 1);
    EXPECT_EQ(offline_library::lower("TITLE İ Ö"), "title i̇ ö");
    EXPECT_EQ(offline_library::lower("TRACK 7"), "track 7");
    EXPECT_EQ(filtered(model::Section::Albums, "TRACK").size(), 521u - 48u);
}

TEST(OfflineLibrary, UnchangedTextAndSectionDoNotRecompute)
{
    auto owned = offline_app();
    App& app = *owned;
    app.search_text = "track 5000";
    app.refresh_filter();
    ASSERT_EQ(app.fixture_order.size(), 2u);
    app.fixture_order = { 7 }; // what a header click's re-sort would leave
    app.refresh_filter();
    EXPECT_EQ(app.fixture_order, std::vector<std::size_t> { 7 });
    app.local_section = model::Section::Favorites;
    app.refresh_filter();
    EXPECT_TRUE(app.fixture_order.empty()) << "4999 and 49999 are not multiples of 5";
    EXPECT_EQ(app.local_filter_section, model::Section::Favorites);
    EXPECT_EQ(app.local_filter_text, "track 5000");
}

TEST(OfflineLibrary, FilteredRowsFollowTheOfflineTablesSortPreference)
{
    auto owned = offline_app();
    App& app = *owned;
    app.local_section = model::Section::Artists;
    app.sort_preferences["local:Artists"] = { table_sort::SortKey::Title, table_sort::SortOrder::Descending };
    app.sort_preferences["local:AllSongs"] = { table_sort::SortKey::Album, table_sort::SortOrder::Ascending };
    EXPECT_EQ(app.active_table_sort_preference().key, table_sort::SortKey::Title);
    app.search_text = "track";
    app.refresh_filter();
    ASSERT_GE(app.fixture_order.size(), 2u);
    for (std::size_t i = 1; i < app.fixture_order.size(); ++i) {
        const auto& a = app.fixture_tracks[app.fixture_order[i - 1]].title;
        const auto& b = app.fixture_tracks[app.fixture_order[i]].title;
        ASSERT_NE(table_sort::compare_text(a, b, true), std::weak_ordering::greater) << a << " before " << b;
    }
    EXPECT_EQ(app.fixture_tracks[app.fixture_order.front()].title, "Track 49641") << "digit-aware, descending";
}

TEST(App, ActiveSortPreferenceFollowsTheShownTable)
{
    App app;
    app.sort_preferences["radio"] = { table_sort::SortKey::Title, table_sort::SortOrder::Ascending };
    app.sort_preferences["view-1"] = { table_sort::SortKey::Duration, table_sort::SortOrder::Descending };
    app.sort_preferences["local:Favorites"] = { table_sort::SortKey::Artist, table_sort::SortOrder::Ascending };
    EXPECT_EQ(app.active_table_sort_preference(), table_sort::SortPreference {}) << "nothing stored for local:AllSongs";
    app.local_section = model::Section::Favorites;
    EXPECT_EQ(app.active_table_sort_preference().key, table_sort::SortKey::Artist);
    app.selected_view = "view-1";
    EXPECT_EQ(app.active_table_sort_preference().key, table_sort::SortKey::Duration);
    app.radio_page_shown = true;
    EXPECT_EQ(app.active_table_sort_preference().key, table_sort::SortKey::Title);
}

} // namespace
