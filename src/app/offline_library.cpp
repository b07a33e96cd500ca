/*
 * Provides a made-up track library and picks the positions a section and a search text let
 * through. TrackList holds its rows through a shared pointer, and a null pointer stands for
 * generated rows that are not in memory; shared() builds them on demand through fixture_tracks(),
 * and release() drops them again. Rows depend on nothing but their position, which is why dropping
 * and rebuilding gives the same list.
 */
#include "app/offline_library.h"

#include "util/text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace app::offline_library {
namespace {

    struct SectionNames {
        std::string_view name;
        std::string_view label;
    };
    // Indexed by the enum's numeric value, so the rows must stay in the order of Section.
    constexpr SectionNames SECTION_NAMES[] = {
        { "AllSongs", "All Songs" },
        { "Favorites", "Favorites" },
        { "RecentlyAdded", "Recently Added" },
        { "RecentlyPlayed", "Recently Played" },
        { "Playlists", "Playlists" },
        { "Albums", "Albums" },
        { "Artists", "Artists" },
    };

} // namespace

std::string_view section_name(Section section) { return SECTION_NAMES[static_cast<int>(section)].name; }

std::string_view section_label(Section section) { return SECTION_NAMES[static_cast<int>(section)].label; }

} // namespace app::offline_library

namespace app::offline_library {

// An empty list still gets a vector: a null pointer would make shared() generate the whole
// library.
TrackList::TrackList()
    : m_tracks(std::make_shared<const std::vector<local::FixtureTrack>>())
{
}

TrackList::TrackList(std::vector<local::FixtureTrack> tracks)
    : m_tracks(std::make_shared<const std::vector<local::FixtureTrack>>(std::move(tracks)))
{
}

TrackList::TrackList(std::initializer_list<local::FixtureTrack> tracks)
    : m_tracks(std::make_shared<const std::vector<local::FixtureTrack>>(tracks))
{
}

TrackList TrackList::generated()
{
    TrackList list;
    // Removes the empty vector from the default constructor, so that size() answers from m_pending
    // until the rows are built.
    list.m_tracks.reset();
    list.m_pending = TRACK_COUNT;
    list.m_generated = true;
    return list;
}

const std::vector<local::FixtureTrack>& TrackList::list() const { return *shared(); }

// Builds the rows on first access even through a const object. The result refers to the member
// itself; a caller that needs the rows beyond a release() must copy the pointer.
const std::shared_ptr<const std::vector<local::FixtureTrack>>& TrackList::shared() const
{
    if (!m_tracks)
        m_tracks = std::make_shared<const std::vector<local::FixtureTrack>>(fixture_tracks());
    return m_tracks;
}

void TrackList::release()
{
    if (!m_generated || !m_tracks)
        return;
    // The size is noted before the pointer goes, so size() stays the same. Copies of the pointer
    // keep the old rows alive, but plain references into them may dangle.
    m_pending = m_tracks->size();
    m_tracks.reset();
}

std::vector<local::FixtureTrack> fixture_tracks()
{
    std::vector<local::FixtureTrack> tracks;
    tracks.reserve(TRACK_COUNT);
    for (std::size_t i = 0; i < TRACK_COUNT; ++i) {
        local::FixtureTrack track;
        // Position 143 is a multiple of both 11 and 13: its title is "Ночная музыка — Café 144",
        // its artist "Тевра 7" and its album "Album 144". The index stays zero-based.
        track.title = fmt::format("{} {}", i % 11 == 0 ? "Ночная музыка — Café" : "Track", i + 1);
        track.artist = fmt::format("{} {}", i % 13 == 0 ? "Тевра" : "Artist", i % 137 + 1);
        track.album = fmt::format("Album {}", i % 523 + 1);
        track.index = i;
        tracks.push_back(std::move(track));
    }
    return tracks;
}

bool in_section(app::offline_library::Section section, std::size_t i)
{
    switch (section) {
    case app::offline_library::Section::AllSongs:
        return true;
    case app::offline_library::Section::Favorites:
        return i % 5 == 0;
    case app::offline_library::Section::RecentlyAdded:
        // Takes the last 5,000 of the 50,000 positions.
        return i >= 45'000;
    case app::offline_library::Section::RecentlyPlayed:
        return i % 7 == 0;
    case app::offline_library::Section::Playlists:
        return i % 2 == 0;
    case app::offline_library::Section::Albums:
        return i % 96 == 0;
    case app::offline_library::Section::Artists:
        return i % 365 == 0;
    }
    return false;
}

std::vector<std::size_t> matching_positions(const std::vector<local::FixtureTrack>& tracks,
    app::offline_library::Section section, std::string_view query_lower, const std::atomic<bool>* cancel)
{
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        // Relaxed order is enough because the flag guards no other data. The caller must look at
        // the flag itself to tell a partial result from a full one.
        if (cancel && cancel->load(std::memory_order_relaxed))
            break;
        if (!in_section(section, i))
            continue;
        if (!query_lower.empty()) {
            const local::FixtureTrack& t = tracks[i];
            // The query must arrive in lower case. A hit in the title spares lowering the artist
            // and album.
            if (util::text::lower(t.title).find(query_lower) == std::string::npos
                && util::text::lower(t.artist).find(query_lower) == std::string::npos
                && util::text::lower(t.album).find(query_lower) == std::string::npos)
                continue;
        }
        positions.push_back(i);
    }
    return positions;
}

} // namespace app::offline_library
