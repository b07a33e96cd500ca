#pragma once

// The account on a Jellyfin server: the server address check, the client's device id, the login and
// the saved session and server address in the user's keyring.
//
// Every operation returns a value or an English text ready to show. `login` is a task of the runtime;
// the others block their caller on the file system or the keyring (D-Bus, tens of milliseconds).

#include "jellyfin/http.h"
#include "jellyfin/model.h"
#include "rt/runtime.h"
#include "util/result.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace jellyfin::session {

using model::Session;

inline constexpr std::string_view CLIENT = "Sorvane";
inline constexpr std::string_view DEVICE = "Mac";
inline constexpr std::string_view VERSION = "0.1.0";

// The keyring service name when SORVANE_TALV_KEYCHAIN_SERVICE does not name one.
inline constexpr std::string_view DEFAULT_SERVICE_NAME = "org.sorvane.SorvaneTalv";
inline constexpr std::string_view SESSION_ACCOUNT = "active-session";
inline constexpr std::string_view SERVER_URL_ACCOUNT = "last-server-url";

inline constexpr std::chrono::seconds LOGIN_TIMEOUT { 20 };

// ---- server address -------------------------------------------------------------------------------

// The typed address trimmed of white space and of every trailing '/', accepted when it is an http or
// https URL with a host and a port of at most 65535, and returned as typed (case, default port, path,
// query and fragment kept). Failures: "Enter a valid Jellyfin server URL" (not an absolute URL, a bad
// port), "Server URL must start with http:// or https://" (another scheme, or no host), "Enter the
// server address without a user name or password" (a "user:password@" part).
[[nodiscard]] util::Result<std::string> normalized_server(std::string_view typed);

// ---- device id and authorization ------------------------------------------------------------------

// The device id from the file "device-id" in the data folder, trimmed; when the file is missing or
// blank, a new lower-case version-4 UUID is written to a temporary file in that folder and linked (or,
// over a blank file, renamed) into place, so that no reader ever sees a partial id and two processes
// creating it at once end up with the same id. An existing non-blank file is never changed.
[[nodiscard]] util::Result<std::string> read_or_create_device_id();

// The "X-Emby-Authorization" value of the login:
// MediaBrowser Client="Sorvane", Device="Mac", DeviceId="{id}", Version="0.1.0"
// with the device id as the file holds it. Fails on the device id's errors, and with "Device ID
// contains a control character" rather than send such a value. Sensitive: never log it.
[[nodiscard]] util::Result<std::string> auth_header();

// The standard "Authorization" value that every server version accepts:
// MediaBrowser Client="Sorvane", Device="Mac", DeviceId="{id}", Version="0.1.0"[, Token="{token}"]
// The quoted values have '"', '\' and '%' percent-encoded (the server decodes them); a control
// character in the device id or the token fails ("Device ID contains a control character", "Access
// token contains a control character"). Without a token it is the value sent at login. Sensitive.
[[nodiscard]] util::Result<std::string> authorization_value(
    std::string_view device_id, std::optional<std::string_view> access_token);

// authorization_value with this client's device id (read_or_create_device_id) and the token: the
// "Authorization" header of every request after login.
[[nodiscard]] util::Result<std::string> request_authorization(std::string_view access_token);

// "X-Emby-Token" with the session's token and the standard "Authorization" value (request_authorization),
// both sensitive. Fails with the authorization's own text (the device id file, a control character in
// the id or the token); the caller then sends nothing.
[[nodiscard]] util::Result<void> add_token_headers(http::Request& request, const Session& session);

// ---- login ----------------------------------------------------------------------------------------

struct LoginResult {
    Session session;
    // A keyring failure while saving or clearing the saved session: the login still succeeded.
    std::optional<std::string> warning;
};

// Signs in with POST {server}/Users/AuthenticateByName, the body {"Pw":…,"Username":…} and the headers
// "X-Emby-Authorization" (auth_header) and "Authorization" (authorization_value without a token), in
// one request with a total time-out of `timeout`. Then saves the session when `remember` is set and
// clears any saved one otherwise. Failures: the address's, the device id's, "Could not reach
// Jellyfin: {}", "Wrong username or password" (401), "Jellyfin returned HTTP {}" (another status),
// "Unexpected login response: {}".
rt::Task<util::Result<LoginResult>> login(std::string typed_server, std::string username, std::string password,
    bool remember, std::chrono::milliseconds timeout = LOGIN_TIMEOUT);

// ---- logout ---------------------------------------------------------------------------------------

inline constexpr std::chrono::seconds LOGOUT_TIMEOUT { 2 };

// Ends the session on the server, so that its token stops working: POST {server}/Sessions/Logout with
// the token headers and no body, one attempt within `timeout`. Failures: "Could not end the session on
// the server: {}" with the reason, "…: HTTP {}".
rt::Task<util::Result<void>> logout(Session session, std::chrono::milliseconds timeout = LOGOUT_TIMEOUT);

// ---- saved session and server address -------------------------------------------------------------

// SORVANE_TALV_KEYCHAIN_SERVICE when set and valid UTF-8 (even empty), else DEFAULT_SERVICE_NAME.
// Read again at every keyring operation.
[[nodiscard]] std::string service_name();

// Keychain item "active-session": the session as compact JSON.
[[nodiscard]] util::Result<void> save_session(const Session& session);
// No saved session is no error.
[[nodiscard]] util::Result<std::optional<Session>> restore_session();
// Deleting a missing item is no error.
[[nodiscard]] util::Result<void> clear_session();

// Keychain item "last-server-url": the address as submitted, unchecked.
// A user name or password in the address ("http://ana:secret@host") is never stored: the address is
// saved without it.
[[nodiscard]] util::Result<void> save_server_url(std::string_view address);
// The address without its "user:password@" part, otherwise as typed.
std::string without_user_info(std::string_view address);
[[nodiscard]] util::Result<std::optional<std::string>> restore_server_url();

} // namespace jellyfin::session
