/*
 * Checks the built-in list of 14 radio stations, the text search over it and the sorting of
 * station lists. Most sort expectations are written as catalogue positions, so adding or moving a
 * station means revising them as well as the table of rows. Search results come in catalogue
 * order, and the sort works in place, using that same order to settle ties. The sort looks
 * stations up by address, which is why addresses have to be distinct.
 */
#include "local/radio.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace {

using local::radio::Station;
using local::radio::STATIONS;
using local::table_sort::SortKey;
using local::table_sort::SortOrder;

// Reduces stations to their names, so a failed comparison prints readable text.
std::vector<std::string> names(const std::vector<Station>& stations)
{
    std::vector<std::string> out;
    for (const auto& station : stations)
        out.emplace_back(station.name);
    return out;
}

// Catalogue positions → names.
std::vector<std::string> at(std::initializer_list<size_t> positions)
{
    std::vector<std::string> out;
    for (const auto i : positions)
        out.emplace_back(STATIONS[i].name);
    return out;
}

// Sorts a new copy of the full catalogue on each call, so one case never starts from the order
// left by another.
std::vector<std::string> sorted(
    local::table_sort::SortPreference preference, const std::set<std::string>& favorites = {})
{
    std::vector<Station> stations(STATIONS.begin(), STATIONS.end());
    local::table_sort::sort_radio_stations(stations, preference, favorites);
    return names(stations);
}

TEST(RadioCatalogue, StationsStylesAndBitrates)
{
    struct Row {
        std::string_view name;
        std::string_view style;
        std::uint32_t kbps;
    };
    const Row rows[] = {
        { "Jazz24", "Jazz", 128 },
        { "Radio Dismuke", "Vintage Jazz", 24 },
        { "The 1920s Radio Network", "Vintage Jazz", 128 },
        { "Swing Street Radio", "Swing", 128 },
        { "Swingsalon", "Swing", 128 },
        { "Swing Is Here", "Swing", 128 },
        { "Swing", "Swing", 128 },
        { "Bugle Call Radio", "Swing", 128 },
        { "1 Tubaskinny", "Traditional Jazz", 128 },
        { "Saloniker Jazz Radio", "Swing", 128 },
        { "Drum'n'Bass", "Drum & Bass", 128 },
        { "Bassdrive", "Drum & Bass", 192 },
        { "Drumandbass FM", "Drum & Bass", 128 },
        { "Dnbzone", "Drum & Bass", 128 },
    };
    // Must stop the test on a mismatch: the loop below uses one index for both tables and would
    // run past the shorter one.
    ASSERT_EQ(STATIONS.size(), std::size(rows));
    for (size_t i = 0; i < STATIONS.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(STATIONS[i].name, rows[i].name);
        EXPECT_EQ(STATIONS[i].style(), rows[i].style);
        EXPECT_EQ(STATIONS[i].nominal_kbps(), rows[i].kbps);
    }
    EXPECT_EQ(STATIONS[1].description, "1925\u20131935 \u00b7 Original recordings");
    // The style follows from the name, and a name that is not listed falls back to "Drum & Bass".
    EXPECT_EQ((Station { "Someone Else", "", "" }).style(), "Drum & Bass");
}

TEST(RadioCatalogue, AddressesAreDistinctHttpUrls)
{
    std::set<std::string_view> seen;
    for (const auto& station : STATIONS) {
        SCOPED_TRACE(station.name);
        // parse_uri accepts only addresses with a scheme. ASSERT is needed on the result because
        // the checks after it dereference it.
        const auto url = boost::urls::parse_uri(station.url);
        ASSERT_TRUE(url) << station.url;
        EXPECT_TRUE(url->scheme_id() == boost::urls::scheme::http || url->scheme_id() == boost::urls::scheme::https);
        EXPECT_FALSE(url->host().empty());
        // insert reports false in `second` when the address was already there.
        EXPECT_TRUE(seen.insert(station.url).second) << "the sort finds stations by address";
    }
}

TEST(RadioSearch, MatchesNameDescriptionOrStyle)
{
    // Results are in catalogue order, and a match in one of the three fields is enough: "jazz"
    // finds Radio Dismuke by its style, and "swing" finds The 1920s Radio Network by its
    // description. Case is ignored and white space around the search is dropped.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases {
        { "  JAZZ ",
            { "Jazz24", "Radio Dismuke", "The 1920s Radio Network", "Swing Street Radio", "Swingsalon", "1 Tubaskinny",
                "Saloniker Jazz Radio" } },
        { "swing",
            { "The 1920s Radio Network", "Swing Street Radio", "Swingsalon", "Swing Is Here", "Swing",
                "Bugle Call Radio", "Saloniker Jazz Radio" } },
        { "dnb", { "Dnbzone" } },
        { "DRUM & BASS", { "Drum'n'Bass", "Bassdrive", "Drumandbass FM", "Dnbzone" } },
        { "1925\u20131935", { "Radio Dismuke" } },
        { "\u00b7 blues", { "Bugle Call Radio" } },
        { "\u00a0 seattle\u3000", { "Jazz24" } }, // Unicode white space is trimmed
        { "polka", {} },
    };
    for (const auto& [search, expected] : cases) {
        SCOPED_TRACE(search);
        EXPECT_EQ(names(local::radio::matching_stations(search)), expected);
    }
    // A search that is empty after trimming matches the whole catalogue, not nothing.
    EXPECT_EQ(local::radio::matching_stations("   ").size(), 14u);
    EXPECT_EQ(local::radio::matching_stations("").size(), 14u);
}

TEST(RadioSearch, IgnoresTheDefaultLocale)
{
    // A Turkish default would lower-case "I" to a dotless ı and miss "dismuke".
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    // Without this check the test could pass with the default unchanged and prove nothing.
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_EQ(names(local::radio::matching_stations("DISMUKE")), std::vector<std::string> { "Radio Dismuke" });
}

TEST(RadioSort, Columns)
{
    struct Case {
        SortKey key;
        SortOrder order;
        std::vector<std::string> expected;
    };
    // Ties keep catalogue order in both directions: the 128 kbps stations run 0, 2, 3 and so on
    // whether 24 or 192 kbps comes first. Columns made for tracks are reused here, so Album sorts
    // by style and Artist by description. Natural descending does reverse the catalogue, while
    // Duration descending leaves it as it is.
    const std::vector<Case> cases {
        { SortKey::Bitrate, SortOrder::Ascending, at({ 1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 11 }) },
        { SortKey::Bitrate, SortOrder::Descending, at({ 11, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 1 }) },
        { SortKey::Album, SortOrder::Ascending, at({ 10, 11, 12, 13, 0, 3, 4, 5, 6, 7, 9, 8, 1, 2 }) },
        { SortKey::Album, SortOrder::Descending, at({ 1, 2, 8, 3, 4, 5, 6, 7, 9, 0, 10, 11, 12, 13 }) },
        { SortKey::Title, SortOrder::Ascending,
            { "1 Tubaskinny", "Bassdrive", "Bugle Call Radio", "Dnbzone", "Drum'n'Bass", "Drumandbass FM", "Jazz24",
                "Radio Dismuke", "Saloniker Jazz Radio", "Swing", "Swing Is Here", "Swing Street Radio", "Swingsalon",
                "The 1920s Radio Network" } },
        // The year runs compare as numbers: 1920, 1925, 1930.
        { SortKey::Artist, SortOrder::Ascending, at({ 2, 1, 7, 6, 3, 10, 4, 0, 12, 13, 9, 8, 5, 11 }) },
        { SortKey::Natural, SortOrder::Descending, at({ 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0 }) },
        // Keys that say nothing about stations keep catalogue order.
        { SortKey::Duration, SortOrder::Descending, at({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(local::table_sort::file_name(c.key)) + " "
            + std::string(local::table_sort::file_name(c.order)));
        EXPECT_EQ(sorted({ c.key, c.order }), c.expected);
    }
}

TEST(RadioSort, Favorites)
{
    // Favorites are given by name; these two are positions 11 and 0. Ascending puts them last and
    // descending first. Within each group catalogue order holds, so 0 precedes 11 although
    // "Bassdrive" comes first in the set.
    const std::set<std::string> favorites { "Bassdrive", "Jazz24" };
    const auto ascending = sorted({ SortKey::Favorite, SortOrder::Ascending }, favorites);
    EXPECT_EQ(ascending, at({ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 0, 11 }));
    const auto descending = sorted({ SortKey::Favorite, SortOrder::Descending }, favorites);
    EXPECT_EQ(descending, at({ 0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13 }));
}

TEST(RadioSort, NaturalAscendingLeavesTheListAlone)
{
    // Deliberately out of catalogue order: a real sort would give 0, 5, 9, so an unchanged list
    // shows that natural ascending does not touch its input.
    std::vector<Station> stations { STATIONS[5], STATIONS[0], STATIONS[9] };
    const auto before = stations;
    local::table_sort::sort_radio_stations(stations, { SortKey::Natural, SortOrder::Ascending }, {});
    EXPECT_EQ(stations, before);

    // A filtered list is sorted among itself; natural descending is reversed catalogue order.
    local::table_sort::sort_radio_stations(stations, { SortKey::Natural, SortOrder::Descending }, {});
    EXPECT_EQ(names(stations), at({ 9, 5, 0 }));
}

TEST(RadioSort, UnknownStationsComeFirst)
{
    // The two unlisted stations are mixed in between listed ones, and their addresses run from b
    // to a, so neither the input order as a whole nor sorting by address would give the expected
    // result. Being unlisted decides only among equal bitrates.
    std::vector<Station> stations { STATIONS[3], { "Elsewhere", "", "http://example.invalid/b" }, STATIONS[1],
        { "Nowhere", "", "http://example.invalid/a" } };
    local::table_sort::sort_radio_stations(stations, { SortKey::Bitrate, SortOrder::Descending }, {});
    // Equal at 128 kbps: the two unknown ones (in list order), then Swing Street Radio; 24 kbps last.
    EXPECT_EQ(
        names(stations), (std::vector<std::string> { "Elsewhere", "Nowhere", "Swing Street Radio", "Radio Dismuke" }));
}

} // namespace
