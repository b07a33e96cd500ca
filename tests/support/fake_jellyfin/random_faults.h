#pragma once

// The test server's random faults (fake-jellyfin --random-faults SEED): now and then the next request
// of a route the player calls meets a fault. No Asio or Beast in this header.

#include "support/fake_jellyfin/fake_jellyfin.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace test_support {

// The routes the player calls, which the faults pick from: audio streams (three times as often as the
// others), track pages and searches, playlist entries, a track's metadata, images, favorites and the
// track analysis.
inline constexpr std::array<std::string_view, 10> RANDOM_FAULT_ROUTES = { "GET /Audio/**", "GET /Audio/**",
    "GET /Audio/**", "GET /Items", "GET /Playlists/*/Items", "GET /Items/*", "GET /Items/*/Images/**",
    "POST /UserFavoriteItems/*", "DELETE /UserFavoriteItems/*", "GET /TrackAnalysis/**" };

struct RandomFault {
    std::string route;
    std::string kind; // "503", "503 Retry-After", "stall", "delay", "reset", "drop after N bytes", …
    Fault fault;
};

// A seeded sequence of waits and faults: the same seed gives the same run.
class RandomFaultPicker {
public:
    explicit RandomFaultPicker(std::uint32_t seed)
        : m_random(seed)
    {
    }

    // The wait before the next fault: 1 to 6 s.
    std::chrono::milliseconds next_wait();

    // A route of RANDOM_FAULT_ROUTES and a fault for it: a 503 (some with Retry-After), a stall, a
    // slow reply, a reset; a stream may also be dropped or stall after some bytes of its body.
    RandomFault next_fault();

private:
    std::minstd_rand m_random;
};

} // namespace test_support
