#include "jellyfin/session.h"

#include "jellyfin/http.h"
#include "platform/keychain.h"
#include "util/app_paths.h"
#include "util/log.h"
#include "util/text.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jellyfin::session {
namespace {

    namespace fs = std::filesystem;

    constexpr std::string_view INVALID_URL = "Enter a valid Jellyfin server URL";
    constexpr std::string_view WRONG_SCHEME = "Server URL must start with http:// or https://";
    constexpr std::string_view USER_INFO = "Enter the server address without a user name or password";

    std::string errno_text(int error) { return std::strerror(error); }

    bool is_ascii_digits(std::string_view s)
    {
        for (char c : s)
            if (c < '0' || c > '9')
                return false;
        return true;
    }

    // CR, LF and the other control characters must never reach a header line.
    bool has_control_character(std::string_view value) { return !http::is_valid_header_value(value); }

    // ---- device id file ----

    class Fd {
    public:
        explicit Fd(int fd)
            : m_fd(fd)
        {
        }
        ~Fd()
        {
            if (m_fd >= 0)
                ::close(m_fd);
        }
        Fd(const Fd&) = delete;
        Fd& operator=(const Fd&) = delete;
        int get() const { return m_fd; }
        bool valid() const { return m_fd >= 0; }

    private:
        int m_fd;
    };

    // The whole file from an open descriptor; the error is errno.
    tl::expected<std::string, int> read_all(int fd)
    {
        std::string text;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return tl::unexpected(errno);
            }
            if (n == 0)
                return text;
            text.append(buffer, static_cast<size_t>(n));
        }
    }

    // The file's content, or errno (so that a missing file can be told apart).
    tl::expected<std::string, int> read_file(const fs::path& path)
    {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid())
            return tl::unexpected(errno);
        return read_all(fd.get());
    }

    bool write_all(int fd, std::string_view data)
    {
        while (!data.empty()) {
            ssize_t n = ::write(fd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // The new id in a file of its own beside the final one, removed again when this goes out of scope
    // (after it was linked or renamed into place, or when the attempt failed).
    class TempIdFile {
    public:
        ~TempIdFile()
        {
            if (!m_path.empty())
                ::unlink(m_path.c_str());
        }
        util::Result<void> create(const fs::path& folder, const std::string& id)
        {
            // A random name opened exclusively, as mkstemp does; private like every file of the data
            // folder.
            fs::path path = folder / fmt::format(".device-id.{}.tmp", id);
            Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!fd.valid())
                return util::fail(fmt::format("Could not save device ID: {}", errno_text(errno)));
            m_path = path;
            if (!write_all(fd.get(), id) || ::fsync(fd.get()) != 0)
                return util::fail(fmt::format("Could not save device ID: {}", errno_text(errno)));
            return {};
        }
        const fs::path& path() const { return m_path; }

    private:
        fs::path m_path;
    };

    enum class BlankOutcome { Replaced, Changed };

    // Replaces a blank device id file by the temporary one, unless another writer got there first:
    // the blank file is locked while it is checked and renamed over, so a second process that waited
    // for the lock sees that the file at the path is no longer the one it locked.
    util::Result<BlankOutcome> replace_blank(const fs::path& path, const TempIdFile& temp, std::string& found)
    {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ENOENT)
                return BlankOutcome::Changed;
            return util::fail(fmt::format("Could not read device ID: {}", errno_text(errno)));
        }
        while (::flock(fd.get(), LOCK_EX) != 0)
            if (errno != EINTR)
                return util::fail(fmt::format("Could not read device ID: {}", errno_text(errno)));
        struct stat locked { };
        struct stat current { };
        if (::fstat(fd.get(), &locked) != 0)
            return util::fail(fmt::format("Could not read device ID: {}", errno_text(errno)));
        if (::stat(path.c_str(), &current) != 0 || current.st_ino != locked.st_ino || current.st_dev != locked.st_dev)
            return BlankOutcome::Changed;
        auto text = read_all(fd.get());
        if (!text)
            return util::fail(fmt::format("Could not read device ID: {}", errno_text(text.error())));
        if (auto trimmed = util::text::trim(*text); !trimmed.empty()) {
            found = trimmed; // written in place meanwhile by another program
            return BlankOutcome::Changed;
        }
        if (::rename(temp.path().c_str(), path.c_str()) != 0)
            return util::fail(fmt::format("Could not save device ID: {}", errno_text(errno)));
        return BlankOutcome::Replaced;
    }

    // A quoted value of the standard header. The server percent-decodes it as a form value, so '+'
    // (read as a space), '%', the quote and backslash, and every byte outside visible ASCII are
    // encoded; the rest passes as it is.
    std::string percent_encode_quoted(std::string_view value)
    {
        static constexpr char HEX[] = "0123456789ABCDEF";
        std::string out;
        out.reserve(value.size());
        for (char c : value) {
            auto byte = static_cast<unsigned char>(c);
            if (byte > 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '%' && c != '+') {
                out += c;
                continue;
            }
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        }
        return out;
    }

    // The value of "X-Emby-Authorization": the device id inserted as it stands.
    util::Result<std::string> legacy_authorization(std::string_view device_id)
    {
        if (has_control_character(device_id))
            return util::fail("Device ID contains a control character");
        return fmt::format("MediaBrowser Client=\"{}\", Device=\"{}\", DeviceId=\"{}\", Version=\"{}\"", CLIENT, DEVICE,
            device_id, VERSION);
    }

    // ---- keyring ----

    util::Result<platform::keychain::Entry> entry(std::string_view account)
    {
        return platform::keychain::Entry::create(service_name(), std::string(account));
    }

} // namespace

util::Result<std::string> normalized_server(std::string_view typed)
{
    std::string_view text = util::text::trim(typed);
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);

    // parse_uri, not parse_absolute_uri: a fragment is allowed and kept as typed.
    auto url = boost::urls::parse_uri(text);
    if (!url)
        return util::fail(std::string(INVALID_URL));
    // Boost accepts any digits as a port and wraps large ones; the URL rules stop at 65535.
    if (url->has_port()) {
        std::string_view port = url->port();
        if (!is_ascii_digits(port) || (!port.empty() && (port.size() > 5 || std::stoul(std::string(port)) > 65535)))
            return util::fail(std::string(INVALID_URL));
    }
    auto scheme = url->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
        return util::fail(std::string(WRONG_SCHEME));
    // A password in the address would be kept with every saved address, session and stored page.
    if (url->has_userinfo())
        return util::fail(std::string(USER_INFO));
    // http and https need a host: "http:x", "http://" and "http://:8096" are not addresses.
    if (!url->has_authority() || url->encoded_host().empty())
        return util::fail(std::string(WRONG_SCHEME));
    // After an authority the path is empty or starts with '/'. Boost 1.81 lets any path follow, so
    // "http://h:8096x" or an address pasted twice would pass as host "h" with a path.
    if (std::string_view path = url->encoded_path(); !path.empty() && path.front() != '/')
        return util::fail(std::string(INVALID_URL));
    return std::string(text);
}

util::Result<std::string> read_or_create_device_id()
{
    auto root = util::app_paths::data_root();
    if (!root)
        return tl::unexpected(root.error());
    const fs::path path = *root / "device-id";

    if (auto text = read_file(path)) {
        if (auto trimmed = util::text::trim(*text); !trimmed.empty())
            return std::string(trimmed);
    }

    const fs::path folder = path.parent_path();
    if (folder.empty())
        return util::fail("Device ID path has no parent directory");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return util::fail(fmt::format("Could not create app data directory: {}", ec.message()));

    const std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
    TempIdFile temp;
    if (auto created = temp.create(folder, id); !created)
        return tl::unexpected(created.error());

    // Each round either publishes our id or finds a complete one; a blank file that another
    // process replaces under us sends us round again.
    for (int round = 0; round < 8; ++round) {
        if (::link(temp.path().c_str(), path.c_str()) == 0)
            return id;
        if (errno != EEXIST)
            return util::fail(fmt::format("Could not save device ID: {}", errno_text(errno)));

        auto existing = read_file(path);
        if (!existing) {
            if (existing.error() == ENOENT)
                continue; // removed meanwhile: link again
            return util::fail(fmt::format("Could not read device ID: {}", errno_text(existing.error())));
        }
        if (auto trimmed = util::text::trim(*existing); !trimmed.empty())
            return std::string(trimmed);

        std::string found;
        auto replaced = replace_blank(path, temp, found);
        if (!replaced)
            return tl::unexpected(replaced.error());
        if (*replaced == BlankOutcome::Replaced) {
            util::log::get("sorvane_talv::jellyfin::session")->info("Replaced a blank device id file");
            return id;
        }
        if (!found.empty())
            return found;
    }
    return util::fail("Could not save device ID: the file kept changing while it was being created");
}

util::Result<std::string> auth_header()
{
    auto id = read_or_create_device_id();
    if (!id)
        return tl::unexpected(id.error());
    return legacy_authorization(*id);
}

namespace {

    // Far more than any login reply; a server that sends more is not answering a login.
    constexpr std::uint64_t MAX_LOGIN_REPLY_BYTES = 16 << 20;

    bool has_visible_character(std::string_view text) { return !util::text::trim(text).empty(); }

    // {"Pw":…,"Username":…}: the keys in this order, the values exactly as typed.
    std::string login_body(std::string_view username, std::string_view password)
    {
        boost::json::object body;
        body["Pw"] = password;
        body["Username"] = username;
        return boost::json::serialize(body);
    }

} // namespace

rt::Task<util::Result<LoginResult>> login(std::string typed_server, std::string username, std::string password,
    bool remember, std::chrono::milliseconds timeout)
{
    auto server = normalized_server(typed_server);
    if (!server)
        co_return tl::unexpected(server.error());

    auto device_id = read_or_create_device_id();
    if (!device_id)
        co_return tl::unexpected(device_id.error());
    // The legacy header keeps its exact form; servers with legacy authorization off (12.0 and
    // later) read only the standard one.
    auto emby_authorization = legacy_authorization(*device_id);
    if (!emby_authorization)
        co_return tl::unexpected(emby_authorization.error());
    auto authorization = authorization_value(*device_id, std::nullopt);
    if (!authorization)
        co_return tl::unexpected(authorization.error());

    http::Request request;
    request.method = http::Method::Post;
    request.url = fmt::format("{}/Users/AuthenticateByName", *server);
    request.sensitive_header("X-Emby-Authorization", std::move(*emby_authorization));
    request.sensitive_header("Authorization", std::move(*authorization));
    request.json_body(login_body(username, password));
    request.timeout = timeout;
    request.max_body_bytes = MAX_LOGIN_REPLY_BYTES;

    auto response = co_await http::send(std::move(request));
    if (!response)
        co_return util::fail(fmt::format("Could not reach Jellyfin: {}", response.error().summary()));
    if (response->status() == 401)
        co_return util::fail("Wrong username or password");
    if (!response->is_success())
        co_return util::fail(fmt::format("Jellyfin returned HTTP {}", response->status_text()));

    auto reply = co_await response->json([](std::string_view body) { return model::parse<model::AuthResponse>(body); });
    if (!reply)
        co_return util::fail(fmt::format("Unexpected login response: {}", reply.error().summary()));
    // The token goes into a header of every later request: refuse it now rather than sign in with
    // a session that cannot be used (or saved for the next start).
    if (has_control_character(reply->access_token))
        co_return util::fail("Unexpected login response: Access token contains a control character");

    LoginResult result;
    result.session.server_url = std::move(*server);
    result.session.username = reply->user.name && has_visible_character(*reply->user.name)
        ? std::move(*reply->user.name)
        : std::move(username);
    result.session.user_id = std::move(reply->user.id);
    result.session.access_token = std::move(reply->access_token);

    // No earlier saved session may survive a login without remember.
    auto kept = remember ? save_session(result.session) : clear_session();
    if (!kept)
        result.warning = kept.error().message;
    co_return result;
}

util::Result<std::string> authorization_value(std::string_view device_id, std::optional<std::string_view> access_token)
{
    if (has_control_character(device_id))
        return util::fail("Device ID contains a control character");
    std::string value = fmt::format("MediaBrowser Client=\"{}\", Device=\"{}\", DeviceId=\"{}\", Version=\"{}\"",
        CLIENT, DEVICE, percent_encode_quoted(device_id), VERSION);
    if (access_token) {
        if (has_control_character(*access_token))
            return util::fail("Access token contains a control character");
        value += fmt::format(", Token=\"{}\"", percent_encode_quoted(*access_token));
    }
    return value;
}

util::Result<std::string> request_authorization(std::string_view access_token)
{
    auto id = read_or_create_device_id();
    if (!id)
        return tl::unexpected(id.error());
    return authorization_value(*id, access_token);
}

util::Result<void> add_token_headers(http::Request& request, const Session& session)
{
    auto authorization = request_authorization(session.access_token);
    if (!authorization)
        return tl::unexpected(authorization.error());
    request.sensitive_header("X-Emby-Token", session.access_token);
    request.sensitive_header("Authorization", std::move(*authorization));
    return {};
}

rt::Task<util::Result<void>> logout(Session session, std::chrono::milliseconds timeout)
{
    http::Request request;
    request.method = http::Method::Post;
    request.url = session.server_url + "/Sessions/Logout";
    request.timeout = timeout;
    request.max_body_bytes = 64 * 1024;
    if (auto added = add_token_headers(request, session); !added)
        co_return tl::unexpected(added.error());
    auto response = co_await http::send(std::move(request));
    if (!response)
        co_return util::fail(fmt::format("Could not end the session on the server: {}", response.error().summary()));
    if (!response->is_success())
        co_return util::fail(fmt::format("Could not end the session on the server: HTTP {}", response->status_text()));
    co_return util::Result<void> {};
}

std::string service_name()
{
    if (const char* value = std::getenv("SORVANE_TALV_KEYCHAIN_SERVICE"); value && util::text::is_valid_utf8(value))
        return value;
    return std::string(DEFAULT_SERVICE_NAME);
}

util::Result<void> save_session(const Session& session)
{
    auto item = entry(SESSION_ACCOUNT);
    if (!item)
        return util::fail(fmt::format("Keychain unavailable: {}", item.error().message));
    if (auto saved = item->set_password(model::write_session(session)); !saved)
        return util::fail(fmt::format("Could not save session in Keychain: {}", saved.error().message));
    return {};
}

util::Result<std::optional<Session>> restore_session()
{
    auto item = entry(SESSION_ACCOUNT);
    if (!item)
        return util::fail(fmt::format("Keychain unavailable: {}", item.error().message));
    auto text = item->get_password();
    if (!text)
        return util::fail(fmt::format("Could not read saved session: {}", text.error().message));
    if (!*text)
        return std::nullopt;
    auto session = model::parse<Session>(**text);
    if (!session)
        return util::fail(fmt::format("Saved session is invalid: {}", session.error().message));
    return std::optional<Session>(std::move(*session));
}

util::Result<void> clear_session()
{
    auto item = entry(SESSION_ACCOUNT);
    if (!item)
        return tl::unexpected(item.error());
    if (auto deleted = item->delete_password(); !deleted)
        return util::fail(fmt::format("Could not clear saved session: {}", deleted.error().message));
    return {};
}

std::string without_user_info(std::string_view address)
{
    auto url = boost::urls::parse_uri_reference(address);
    if (!url || !url->has_userinfo())
        return std::string(address);
    // Cut from the text as typed, so the rest keeps its form.
    const std::string_view info = url->encoded_userinfo();
    const auto at = address.find(info);
    if (at == std::string_view::npos || address.size() <= at + info.size() || address[at + info.size()] != '@')
        return std::string(address);
    return fmt::format("{}{}", address.substr(0, at), address.substr(at + info.size() + 1));
}

util::Result<void> save_server_url(std::string_view typed)
{
    const std::string address = without_user_info(typed);
    auto item = entry(SERVER_URL_ACCOUNT);
    if (!item)
        return util::fail(fmt::format("Keychain unavailable: {}", item.error().message));
    if (auto saved = item->set_password(address); !saved)
        return util::fail(fmt::format("Could not save Jellyfin server URL: {}", saved.error().message));
    return {};
}

util::Result<std::optional<std::string>> restore_server_url()
{
    auto item = entry(SERVER_URL_ACCOUNT);
    if (!item)
        return util::fail(fmt::format("Keychain unavailable: {}", item.error().message));
    auto text = item->get_password();
    if (!text)
        return util::fail(fmt::format("Could not read last Jellyfin server URL: {}", text.error().message));
    return *text;
}

} // namespace jellyfin::session
