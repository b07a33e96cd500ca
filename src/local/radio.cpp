/*
 * Answers three questions about the built-in radio stations: what genre and bitrate a name
 * implies, which stations match a search, and in what order a list of them is shown. Searching and
 * sorting both go through the derived genre, so a change to the name rules shifts results in both.
 * Searching returns copies in catalogue order. Sorting reorders the caller's list in place and
 * falls back on catalogue position when the chosen column ties.
 */
#include "local/radio.h"

#include "util/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>

namespace local::radio {

namespace {

    // Full Unicode lower case of the whole text, independent of the process's locale.
    std::string lower(std::string_view text)
    {
        std::string out;
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
            .toLower(icu::Locale::getRoot())
            .toUTF8String(out);
        return out;
    }

} // namespace

std::string_view Station::style() const
{
    // Names match whole and case-sensitively; a name listed nowhere below falls through to the
    // last return.
    for (std::string_view swing :
        { "Swing", "Swingsalon", "Swing Is Here", "Bugle Call Radio", "Swing Street Radio", "Saloniker Jazz Radio" })
        if (name == swing)
            return "Swing";
    if (name == "Jazz24")
        return "Jazz";
    if (name == "1 Tubaskinny")
        return "Traditional Jazz";
    if (name == "Radio Dismuke" || name == "The 1920s Radio Network")
        return "Vintage Jazz";
    return "Drum & Bass";
}

std::uint32_t Station::nominal_kbps() const
{
    if (name == "Bassdrive")
        return 192;
    if (name == "Radio Dismuke")
        return 24;
    return 128;
}

std::vector<Station> matching_stations(std::string_view search)
{
    const auto needle = lower(util::text::trim(search));
    std::vector<Station> found;
    for (const auto& station : STATIONS) {
        // A blank search trims to an empty needle and matches every station. "Vintage" finds Radio
        // Dismuke through its style and The 1920s Radio Network through its description.
        if (needle.empty() || lower(station.name).find(needle) != std::string::npos
            || lower(station.description).find(needle) != std::string::npos
            || lower(station.style()).find(needle) != std::string::npos)
            found.push_back(station);
    }
    return found;
}

} // namespace local::radio

namespace local::table_sort {

namespace {

    std::optional<size_t> catalogue_position(const local::radio::Station& station)
    {
        for (size_t i = 0; i < local::radio::STATIONS.size(); ++i)
            if (local::radio::STATIONS[i].url == station.url)
                return i;
        return std::nullopt;
    }

    std::weak_ordering compare_station(const local::radio::Station& a, const local::radio::Station& b,
        SortPreference preference, const std::set<std::string>& favorites)
    {
        const bool descending = preference.descending();
        // Flips less and greater but leaves a tie a tie. The text cases pass the flag to
        // compare_text instead; wrapping them here too would undo the reversal.
        const auto directed = [descending](std::weak_ordering order) { return descending ? 0 <=> order : order; };
        switch (preference.key) {
        case SortKey::Title:
            return compare_text(a.name, b.name, descending);
        case SortKey::Artist:
            return compare_text(a.description, b.description, descending);
        case SortKey::Album:
            return compare_text(a.style(), b.style(), descending);
        case SortKey::Bitrate:
            return directed(std::uint64_t { a.nominal_kbps() } * 1000 <=> std::uint64_t { b.nominal_kbps() } * 1000);
        case SortKey::Favorite: {
            // Favorites are looked up by station name, and false orders before true, so ascending
            // puts favorites last.
            const bool fa = favorites.contains(std::string(a.name));
            const bool fb = favorites.contains(std::string(b.name));
            return directed(fa <=> fb);
        }
        default:
            return std::weak_ordering::equivalent;
        }
    }

} // namespace

void sort_radio_stations(
    std::span<local::radio::Station> stations, SortPreference preference, const std::set<std::string>& favorites)
{
    if (preference.key == SortKey::Natural && !preference.descending())
        return;
    std::stable_sort(
        stations.begin(), stations.end(), [&](const local::radio::Station& a, const local::radio::Station& b) {
            const auto order = compare_station(a, b, preference, favorites);
            // The tie-break ignores direction: bitrate descending gives Bassdrive (192), then the
            // 128s from Jazz24 on in catalogue order, then Radio Dismuke (24).
            if (order != 0)
                return order < 0;
            // An unknown station has no position and goes before every catalogue station.
            const auto pa = catalogue_position(a);
            const auto pb = catalogue_position(b);
            // Two unknown stations compare equal both ways, so the stable sort keeps their given
            // order.
            if (!pa || !pb)
                return !pa && pb;
            return *pa < *pb;
        });
    // For this key the comparison saw only ties, so the list is in catalogue order; reversing it
    // moves unknown stations to the end.
    if (preference.key == SortKey::Natural)
        std::reverse(stations.begin(), stations.end());
}

} // namespace local::table_sort
