#pragma once

// The seek probe: asks the server for one track in several stream forms, with and without a start
// position and with a byte range, and logs how each response begins (target
// sorvane_talv::audio::seek_probe, info level). Asio inside: include only where tasks are written.

#include "jellyfin/model.h"
#include "rt/runtime.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jellyfin::http {
class Engine;
}

namespace audio::seek_probe {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Restores the saved session and runs `probe` on a private runtime. Fails with "target seconds must
// be a positive finite number", the keyring's text, "No saved Jellyfin session is available" or the
// runtime's text.
util::Result<void> run_cli(std::string_view item_id, double target_seconds);

// The nine requests, in order; fails only when an address does not parse.
rt::Task<util::Result<void>> probe(jellyfin::model::Session session, std::string item_id, double target_seconds);

// One GET and its report line, which is logged and returned. Never fails: a failed request, status
// or body is part of the line.
rt::Task<std::string> inspect_response(jellyfin::http::Engine& client, std::string address, std::string label,
    std::string access_token, std::optional<std::string> range);

// The address with the pairs form-encoded after any query already there, or the parser's text.
util::Result<std::string> with_query(std::string_view address, const QueryPairs& pairs);
// Unchanged for 0 ticks, else with the pair startTimeTicks.
util::Result<std::string> with_start_ticks(std::string_view address, std::uint64_t ticks);

// seconds × 10,000,000 rounded to the nearest tick (halves away from zero), saturating; 0 for
// negative or not-a-number values.
std::uint64_t seconds_to_ticks(double seconds);

// A header value as shown in the report: "-" when missing or not all visible ASCII or tab.
std::string shown_header(std::optional<std::string_view> value);

} // namespace audio::seek_probe
