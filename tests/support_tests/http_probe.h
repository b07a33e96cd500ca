#pragma once

// Plain-socket HTTP and the curl command line, so the test server's tests need no client of the project.

#include "support/fake_jellyfin/fake_jellyfin.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace probe {

struct HttpReply {
    int status = 0; // 0: no status line arrived
    test_support::Headers headers {};
    std::string body {}; // de-chunked
    std::string raw {}; // every byte received
    bool reset = false; // the connection was reset
    std::optional<std::string> header(std::string_view name) const;
};

// One request on a new connection ("Connection: close"), read to the end (at most `timeout_ms`).
HttpReply http(std::uint16_t port, const std::string& method, const std::string& target,
    const test_support::Headers& headers = {}, const std::string& body = {}, int timeout_ms = 5000);

struct CurlResult {
    int exit_code = -1;
    std::string out {};
};

// Runs the curl command line with these arguments (no shell).
CurlResult curl(const std::vector<std::string>& args);

// `MediaBrowser Client="probe", Device="cli", DeviceId="dev-1", Version="1"[, Token="t"]`.
std::string media_browser(const std::string& token = {});

} // namespace probe
