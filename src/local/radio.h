#pragma once

#include "local/table_sort.h"

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The built-in internet radio catalogue. Immutable; readable from any thread.
namespace local::radio {

struct Station {
    std::string_view name;
    std::string_view description;
    std::string_view url; // the stream address; distinct for every station

    // The genre label, derived from the exact name: "Swing", "Jazz", "Traditional Jazz",
    // "Vintage Jazz" or "Drum & Bass".
    std::string_view style() const;
    // The nominal bitrate in kilobits per second, derived from the exact name.
    std::uint32_t nominal_kbps() const;

    bool operator==(const Station&) const = default;
};

// The catalogue; a station's place here is its natural position.
inline constexpr std::array<Station, 14> STATIONS { {
    { "Jazz24", "Jazz \u00b7 Seattle / Tacoma", "https://live.wostreaming.net/direct/ppm-jazz24aac-ibc1" },
    { "Radio Dismuke", "1925\u20131935 \u00b7 Original recordings", "http://early1900s.org:8000/dismuke" },
    { "The 1920s Radio Network", "1920s \u00b7 Vintage dance and swing", "http://kathy.torontocast.com:3330/stream" },
    { "Swing Street Radio", "Early jazz \u00b7 Big bands", "https://stream.laut.fm/swingstreetradio" },
    { "Swingsalon", "Hot jazz \u00b7 Charleston \u00b7 Lindy Hop", "https://stream.laut.fm/swingsalon" },
    { "Swing Is Here", "Swing \u00b7 Foxtrot \u00b7 Balboa", "https://stream.laut.fm/swing-is-here" },
    { "Swing", "Classic big band \u00b7 Dance music", "https://stream.laut.fm/swing" },
    { "Bugle Call Radio", "1930s\u20131950s \u00b7 Swing \u00b7 Blues", "https://stream.laut.fm/buglecallradio" },
    { "1 Tubaskinny", "New Orleans traditional jazz", "https://stream.laut.fm/1tubaskinny" },
    { "Saloniker Jazz Radio", "Modern recordings \u00b7 Classic style", "https://stream.laut.fm/saloniker-jazz-radio" },
    { "Drum'n'Bass", "Gummersbach \u00b7 Germany", "https://stream.laut.fm/drumnbass" },
    { "Bassdrive", "Worldwide \u00b7 Live DJ sets", "http://ice.bassdrive.net:80/stream" },
    { "Drumandbass FM", "Liquid \u00b7 Neurofunk \u00b7 24/7", "https://stream.laut.fm/drumandbassfm" },
    { "Dnbzone", "Liquid \u00b7 Neurofunk \u00b7 Classic DnB", "https://stream.laut.fm/dnbzone" },
} };

// The stations whose lower-cased name, description or style contains the trimmed, lower-cased search
// text, in catalogue order; the whole catalogue for a blank search.
std::vector<Station> matching_stations(std::string_view search);

} // namespace local::radio

namespace local::table_sort {

// Reorders the stations by the radio table's preference. Ties, and keys that say nothing about
// stations, keep catalogue order (stations found by their address; unknown ones first). Natural
// ascending leaves the list untouched; natural descending gives reversed catalogue order.
void sort_radio_stations(
    std::span<local::radio::Station> stations, SortPreference preference, const std::set<std::string>& favorites);

} // namespace local::table_sort
