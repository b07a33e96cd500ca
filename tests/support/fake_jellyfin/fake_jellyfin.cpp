/*
 * Ties together the two halves of an HTTP server that stands in for Jellyfin in tests: a state
 * object that holds users, items, scripted faults and the request log, and a network object
 * started on that same state. Nearly every public method passes its arguments straight to the
 * state, while the port and the link rate belong to the network. The rest are small builders for
 * fault values and helpers that read a recorded request's headers and query.
 */
#include "support/fake_jellyfin/fake_jellyfin.h"

#include "support/fake_jellyfin/network.h"
#include "support/fake_jellyfin/state.h"

#include <fmt/format.h>
#include <random>

namespace test_support {

struct FakeJellyfin::Impl {
    // Members are initialised in declaration order, so `state` is complete when start_network
    // receives it. `options` is used twice and therefore must not be moved into `state`.
    explicit Impl(FakeJellyfinOptions options)
        : state(options)
        , net(fj::start_network(state, options))
    {
    }
    fj::State state;
    std::unique_ptr<fj::Network> net; // declared last: stopped before the state goes
};

// Returns the first match in the recorded order; later headers with the same name are ignored.
std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    for (const auto& [k, v] : headers)
        if (fj::iequals(k, name))
            return v;
    return std::nullopt;
}

// Splits the raw query before decoding, so an encoded & or = stays inside its key or value. The
// query Ids=a=b&&Flag gives (Ids, "a=b") and (Flag, ""): the first = divides a part, empty parts
// are dropped, and a key without = gets an empty value. Order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> RecordedRequest::query_pairs() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& part : fj::split(query, '&')) {
        if (part.empty())
            continue;
        auto eq = part.find('=');
        if (eq == std::string::npos)
            out.emplace_back(fj::percent_decode(part, true), "");
        else
            out.emplace_back(
                fj::percent_decode(part.substr(0, eq), true), fj::percent_decode(part.substr(eq + 1), true));
    }
    return out;
}

// Parses the whole query on each call and returns the first match. A key present without a value
// gives an empty string, while an absent key gives nullopt.
std::optional<std::string> RecordedRequest::query_value(std::string_view key) const
{
    for (auto& [k, v] : query_pairs())
        if (fj::iequals(k, key))
            return v;
    return std::nullopt;
}

namespace fault {

    Fault none() { return {}; }

    // An empty `body` argument leaves f.body at its default instead of assigning an empty text.
    // The body() builder below differs: it assigns its text even when that is empty.
    Fault status(int code, std::string body)
    {
        Fault f;
        f.status = code;
        if (!body.empty())
            f.body = std::move(body);
        return f;
    }

    // Built on status() with its default body, so only the code and one header are set here.
    // redirect() works the same way.
    Fault retry_after(int code, std::string value) { return status(code).with_header("Retry-After", std::move(value)); }

    Fault redirect(int code, std::string location) { return status(code).with_header("Location", std::move(location)); }

    Fault delay(std::chrono::milliseconds d) { return Fault {}.with_delay(d); }

    // The text stops where the value of Id should begin, with two objects and an array still open,
    // so a JSON parser must fail at the end of input. The status is left at its default.
    Fault malformed_json()
    {
        Fault f;
        f.body = "{\"Items\": [{\"Id\": ";
        return f;
    }

    Fault body(std::string text, std::string content_type)
    {
        Fault f;
        f.status = 200;
        f.body = std::move(text);
        f.headers.emplace_back("Content-Type", std::move(content_type));
        return f;
    }

    // Sets the kind alone, for the four builders below that need no further data.
    static Fault of_kind(Fault::Kind kind)
    {
        Fault f;
        f.kind = kind;
        return f;
    }

    Fault close() { return of_kind(Fault::Kind::Close); }
    Fault reset() { return of_kind(Fault::Kind::Reset); }
    Fault garbage() { return of_kind(Fault::Kind::Garbage); }
    Fault stall() { return of_kind(Fault::Kind::Stall); }

    // Shared by the three builders below, which differ only in what happens once the cut point `n`
    // is reached.
    static Fault cut(Fault::Cut how, std::uint64_t n)
    {
        Fault f;
        f.cut = how;
        f.cut_after = n;
        return f;
    }

    Fault truncate_after(std::uint64_t n) { return cut(Fault::Cut::Close, n); }
    Fault reset_after(std::uint64_t n) { return cut(Fault::Cut::Reset, n); }
    Fault stall_after(std::uint64_t n) { return cut(Fault::Cut::Stall, n); }

    // Sets only the size and leaves f.body alone, so a test can ask for a large body without
    // building it in memory.
    Fault sized_body(std::uint64_t n)
    {
        Fault f;
        f.body_size = n;
        return f;
    }

    Fault ignore_range()
    {
        Fault f;
        f.ignore_range = true;
        return f;
    }

    Fault content_range(std::string value) { return Fault {}.with_header("Content-Range", std::move(value)); }

} // namespace fault

// Two 64-bit draws, each padded to 16 hex digits, make an id of exactly 32 characters. Draws of 1
// and 255 would give 000000000000000100000000000000ff. The padding matters: without it small draws
// would shorten the id.
std::string new_jellyfin_id()
{
    static std::mutex mutex;
    // Seeded from random_device, so ids differ between runs and a test must keep the returned id
    // instead of expecting a fixed one.
    static std::mt19937_64 rng { std::random_device {}() };
    // The generator is shared by all callers and is not thread-safe, so both draws happen under
    // the lock.
    std::lock_guard lock(mutex);
    return fmt::format("{:016x}{:016x}", rng(), rng());
}

FakeJellyfin::FakeJellyfin(FakeJellyfinOptions options)
    : m_impl(std::make_unique<Impl>(std::move(options)))
{
}

// Defined here because unique_ptr can delete Impl only where its full definition is visible.
FakeJellyfin::~FakeJellyfin() = default;

std::string FakeJellyfin::url() const { return fmt::format("http://127.0.0.1:{}", port()); }
// Read from the network object and used by url(), so both report the same port.
std::uint16_t FakeJellyfin::port() const { return m_impl->net->port(); }
const std::string& FakeJellyfin::server_id() const { return m_impl->state.server_id(); }
void FakeJellyfin::set_auth_mode(AuthMode mode) { m_impl->state.set_auth_mode(mode); }
void FakeJellyfin::set_random_entry_ids(bool on) { m_impl->state.set_random_entry_ids(on); }
void FakeJellyfin::set_link_rate(std::uint64_t bits_per_second) { m_impl->net->set_link_rate(bits_per_second); }

std::string FakeJellyfin::add_user(std::string name, std::string password, bool admin)
{
    // The first member of FakeUser is left empty, and the overload below does the actual work.
    // Callers that need to fill in other members use that overload directly.
    return add_user(FakeUser { {}, std::move(name), std::move(password), admin });
}
std::string FakeJellyfin::add_user(FakeUser user) { return m_impl->state.add_user(std::move(user)); }
std::string FakeJellyfin::token_for(const std::string& user_id) { return m_impl->state.token_for(user_id); }
void FakeJellyfin::revoke_tokens() { m_impl->state.revoke_tokens(); }
void FakeJellyfin::set_user_image(
    const std::string& user_id, std::string bytes, std::string content_type, bool as_image_tags)
{
    m_impl->state.set_user_image(user_id, std::move(bytes), std::move(content_type), as_image_tags);
}

std::string FakeJellyfin::add_track(FakeTrack track) { return m_impl->state.add_track(std::move(track)); }
std::vector<std::string> FakeJellyfin::generate_library(const LibrarySpec& spec)
{
    return m_impl->state.generate_library(spec);
}
std::vector<std::string> FakeJellyfin::track_ids() const { return m_impl->state.track_ids(); }
std::optional<FakeTrack> FakeJellyfin::track(const std::string& id) const { return m_impl->state.track(id); }
std::string FakeJellyfin::album_id(const std::string& name) const { return m_impl->state.album_id(name); }
std::string FakeJellyfin::artist_id(const std::string& name) const { return m_impl->state.artist_id(name); }
void FakeJellyfin::set_item_image(const std::string& item_id, std::string bytes, std::string content_type)
{
    m_impl->state.set_item_image(item_id, std::move(bytes), std::move(content_type));
}
void FakeJellyfin::remove_item(const std::string& item_id) { m_impl->state.remove_item(item_id); }

void FakeJellyfin::set_favorite(const std::string& user_id, const std::string& item_id, bool favorite)
{
    m_impl->state.set_favorite(user_id, item_id, favorite);
}
bool FakeJellyfin::is_favorite(const std::string& user_id, const std::string& item_id) const
{
    return m_impl->state.is_favorite(user_id, item_id);
}
void FakeJellyfin::set_play_count(
    const std::string& user_id, const std::string& item_id, std::uint64_t count, std::string last_played)
{
    m_impl->state.set_play_count(user_id, item_id, count, std::move(last_played));
}
std::uint64_t FakeJellyfin::play_count(const std::string& user_id, const std::string& item_id) const
{
    return m_impl->state.play_count(user_id, item_id);
}

std::string FakeJellyfin::add_playlist(const std::string& owner, std::string name, std::vector<std::string> items)
{
    return m_impl->state.add_playlist(owner, std::move(name), std::move(items));
}
std::vector<PlaylistEntry> FakeJellyfin::playlist_entries(const std::string& id) const
{
    return m_impl->state.playlist_entries(id);
}
std::optional<std::string> FakeJellyfin::playlist_name(const std::string& id) const
{
    return m_impl->state.playlist_name(id);
}
std::vector<std::string> FakeJellyfin::playlist_ids() const { return m_impl->state.playlist_ids(); }
void FakeJellyfin::add_playlist_editor(const std::string& playlist_id, const std::string& user_id)
{
    m_impl->state.add_playlist_editor(playlist_id, user_id);
}

void FakeJellyfin::set_analysis_capabilities(AnalysisCapabilities caps)
{
    m_impl->state.set_analysis_capabilities(std::move(caps));
}
void FakeJellyfin::set_analysis_enabled(bool on) { m_impl->state.set_analysis_enabled(on); }
void FakeJellyfin::set_analysis(const std::string& item_id, AnalysisDocument doc, std::vector<AnalysisStep> script)
{
    m_impl->state.set_analysis(item_id, std::move(doc), std::move(script));
}
void FakeJellyfin::set_analysis_script(const std::string& item_id, std::vector<AnalysisStep> script)
{
    m_impl->state.set_analysis_script(item_id, std::move(script));
}

void FakeJellyfin::script(std::string route, std::vector<Fault> faults)
{
    // script() and always() feed the same State::script. They differ in the last argument, false
    // here and true for always(), which also passes a list of exactly one fault.
    m_impl->state.script(std::move(route), std::move(faults), false);
}
void FakeJellyfin::always(std::string route, Fault f)
{
    m_impl->state.script(std::move(route), { std::move(f) }, true);
}
void FakeJellyfin::clear_faults() { m_impl->state.clear_faults(); }
void FakeJellyfin::on(std::string route, std::function<Reply(const RecordedRequest&)> handler, bool authenticated)
{
    m_impl->state.on(std::move(route), std::move(handler), authenticated);
}

// The form without a route asks for the pattern "**" in place of a separate path through the
// state.
std::vector<RecordedRequest> FakeJellyfin::requests() const { return m_impl->state.requests("**"); }
std::vector<RecordedRequest> FakeJellyfin::requests(std::string_view route) const
{
    return m_impl->state.requests(route);
}
std::size_t FakeJellyfin::count(std::string_view route) const { return m_impl->state.count(route); }
// Fetches all matching requests and copies out the final one. The empty check has to come first,
// since back() on an empty vector is undefined.
std::optional<RecordedRequest> FakeJellyfin::last(std::string_view route) const
{
    auto all = m_impl->state.requests(route);
    if (all.empty())
        return std::nullopt;
    return all.back();
}
void FakeJellyfin::clear_requests() { m_impl->state.clear_requests(); }
bool FakeJellyfin::wait_for_requests(std::string_view route, std::size_t n, std::chrono::milliseconds timeout) const
{
    // Parsed once here, so the predicate does not parse the route again each time it is evaluated.
    auto pattern = fj::RoutePattern::parse(route);
    return m_impl->state.wait_until(
        [&](const std::vector<RecordedRequest>& log) {
            // Counts afresh over the log it is handed, so matching requests already recorded there
            // count too. With n = 2 and a log of three requests of which two match, the wait
            // succeeds.
            std::size_t c = 0;
            for (const auto& r : log)
                c += pattern.matches(r) ? 1 : 0;
            // More matches than asked for also satisfy the wait, and n = 0 holds even for an empty
            // log. A test that needs an exact number must check count() afterwards.
            return c >= n;
        },
        timeout);
}
// The general form, for conditions that a count on one route cannot express, such as the order of
// two requests. The predicate receives the log itself and needs no call back into this object.
bool FakeJellyfin::wait_until(
    const std::function<bool(const std::vector<RecordedRequest>&)>& pred, std::chrono::milliseconds timeout) const
{
    return m_impl->state.wait_until(pred, timeout);
}
std::size_t FakeJellyfin::max_in_flight(std::string_view route) const { return m_impl->state.max_in_flight(route); }
// The connection figures come from the state, like the request log, and not from the network
// object.
std::size_t FakeJellyfin::open_connections() const { return m_impl->state.open_connections(); }
std::uint64_t FakeJellyfin::connections_accepted() const { return m_impl->state.connections_accepted(); }

} // namespace test_support
