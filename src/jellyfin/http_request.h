#pragma once

// Request building and the texts of the HTTP layer: addresses, form encoding, header checks, status
// phrases and failure texts. The public types are in jellyfin/http.h; these helpers serve the engine.

#include "jellyfin/http.h"

#include <optional>
#include <string>
#include <string_view>

namespace jellyfin::http {

// A character allowed in a header name (an RFC 7230 token).
bool is_token_char(unsigned char c);

// The absolute address a Location header names, relative to the address that answered.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location);

// Same scheme, host (ignoring case) and port, the default port counted for http and https.
bool same_origin(std::string_view a, std::string_view b);

} // namespace jellyfin::http
