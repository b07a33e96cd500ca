#pragma once

#include "jellyfin/model.h"
#include "util/result.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// The keyring reads of start-up: the saved session and the last server address. A keyring that does
// not answer (no Secret Service on the bus, a daemon waiting for an unlock prompt) holds each D-Bus
// call for its 25 s time-out, so the reads run on a thread of their own and the start waits for them
// a short while only.
namespace app::saved_sign_in {

// How long the start waits for the keyring.
inline constexpr std::chrono::seconds READ_TIME_OUT { 1 };

struct Restored {
    util::Result<std::optional<jellyfin::model::Session>> session;
    util::Result<std::optional<std::string>> server_url;
};

using Reader = std::function<Restored()>;

// Both reads from the keyring, in that order (blocking).
Restored read_keyring();

// Runs `read` on a thread of its own and waits for its result until `deadline`. A read still running
// then gives both failures in the keyring's own terms ("Could not read saved session: Couldn't access
// platform secure storage: no answer within 1 s", and the same for the server address), and is left
// to finish alone: its thread owns what it uses.
Restored read_until(std::chrono::steady_clock::time_point deadline, Reader read = read_keyring);

} // namespace app::saved_sign_in
