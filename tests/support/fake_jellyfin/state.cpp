// The test server's state: helpers, the request log, fault scripts and the seeding API.
// The routes themselves are in routes.cpp.

#include "support/fake_jellyfin/state.h"

#include "support/audio_fixtures.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace test_support::fj {

// Keeps the fake server's shared state and the calls tests use to seed and inspect it. Text
// helpers come first; they normalize ids, headers and paths so that route patterns and lookups
// compare like with like. The State methods then work on two groups of data: the request log under
// m_log_mutex, and the library, users, tokens, scripts and handlers under m_mutex. A logged
// request is known by the index begin_request returns, which the later status, byte, finish and
// fault calls take. Seeding calls normalize ids before using them as map keys.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Folds only ASCII letters, so the bytes of UTF-8 characters outside ASCII pass through unchanged
// and the result does not depend on the locale.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Returns -1 for a character that is not a hex digit; percent_decode and normalize_id use that as
// their validity test.
static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Malformed input is kept rather than rejected: "%41" becomes "A", while "%4" at the end of the
// text and "%zz" come out as they went in.
std::string percent_decode(std::string_view s, bool plus_is_space)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                // Steps over the two digits; the loop's own increment then passes the percent
                // sign.
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

// Keeps empty parts, so "a//b" gives "a", "" and "b", and an empty input gives one empty string.
// Callers that don't want empty parts drop them themselves.
std::vector<std::string> split(std::string_view s, char sep)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto p = s.find(sep, start);
        out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos)
            break;
        start = p + 1;
    }
    return out;
}

// Splits before decoding, so an encoded slash (%2F) stays inside its segment instead of making a
// new one. Leading, trailing and doubled slashes vanish, and a plus sign stays a plus because this
// is a path and not a query.
std::vector<std::string> path_segments(std::string_view raw_path)
{
    std::vector<std::string> out;
    for (auto& part : split(raw_path, '/'))
        if (!part.empty())
            out.push_back(percent_decode(part, false));
    return out;
}

// Brings both GUID spellings, 32 hex digits with or without hyphens, to one lower-case form
// without hyphens, so that either finds the same map entry. An empty result means the id was
// malformed.
std::string normalize_id(std::string_view id)
{
    std::string out;
    for (char c : id) {
        if (c == '-')
            continue;
        if (hex_value(c) < 0)
            return {};
        out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (out.size() != 32)
        return {};
    // Hyphens only in the 8-4-4-4-12 places of the "D" form.
    if (id.size() == 36 && (id[8] != '-' || id[13] != '-' || id[18] != '-' || id[23] != '-'))
        return {};
    // Rejects lengths 33 to 35, which hold 32 digits and one to three stray hyphens and so slip
    // past the checks above.
    if (id.size() != 32 && id.size() != 36)
        return {};
    return out;
}

// Replaces the value of the first header whose name matches without regard to case, keeping its
// position and original spelling; otherwise appends a new one.
void Response::set_header(std::string_view name, std::string value)
{
    for (auto& [k, v] : headers)
        if (iequals(k, name)) {
            v = std::move(value);
            return;
        }
    headers.emplace_back(std::string(name), std::move(value));
}

void Response::remove_header(std::string_view name)
{
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

std::optional<std::string> Response::header(std::string_view name) const
{
    for (const auto& [k, v] : headers)
        if (iequals(k, name))
            return v;
    return std::nullopt;
}

Response json_response(int status, std::string body)
{
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return r;
}

// An empty body gets no Content-Type header, unlike json_response, which sets one regardless.
Response text_response(int status, std::string body)
{
    Response r;
    r.status = status;
    r.body = std::move(body);
    if (!r.body.empty())
        r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return r;
}

// Reads "METHOD /path?query", where the method and the query are optional. "GET
// /Items/{id}?limit=5" gives method GET, segments "Items" and "*", and one query pair, limit=5.
// Without a method, or with "*", the method is left empty, which matches() takes as any.
RoutePattern RoutePattern::parse(std::string_view text)
{
    RoutePattern p;
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    auto space = text.find(' ');
    if (space != std::string_view::npos) {
        p.method = std::string(text.substr(0, space));
        if (p.method == "*")
            p.method.clear();
        text.remove_prefix(space + 1);
    }
    auto q = text.find('?');
    // When there is no question mark q is npos, and substr then takes the whole text. A named
    // placeholder such as {id} becomes "*"; its name is not kept.
    for (auto& seg : path_segments(text.substr(0, q)))
        p.segments.push_back(seg.size() > 1 && seg.front() == '{' && seg.back() == '}' ? "*" : seg);
    if (q != std::string_view::npos)
        for (auto& part : split(text.substr(q + 1), '&')) {
            if (part.empty())
                continue;
            auto eq = part.find('=');
            // A key without an equals sign requires the value to be the empty string, not merely
            // that the key is there.
            p.query.emplace_back(percent_decode(part.substr(0, eq), true),
                eq == std::string::npos ? "" : percent_decode(part.substr(eq + 1), true));
        }
    return p;
}

// Method and path segments compare without regard to case, query values exactly. Only the
// pattern's own query pairs are checked, so further parameters in the request don't prevent a
// match.
bool RoutePattern::matches(const RecordedRequest& request) const
{
    if (!method.empty() && !iequals(method, request.method))
        return false;
    auto segs = path_segments(request.path);
    std::size_t i = 0;
    for (; i < segments.size(); ++i) {
        // "**" accepts whatever remains, including nothing, and ends the comparison; pattern
        // segments after it are not looked at.
        if (segments[i] == "**")
            break;
        if (i >= segs.size())
            return false;
        if (segments[i] != "*" && !iequals(segments[i], segs[i]))
            return false;
    }
    // Reaching the end of the pattern means there was no "**", so the request must not have extra
    // segments: "/Items" does not match "/Items/1".
    if (i == segments.size() && segs.size() != segments.size())
        return false;
    for (const auto& [k, v] : query) {
        auto value = request.query_value(k);
        if (!value || *value != v)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

State::State(FakeJellyfinOptions options)
    : m_options(std::move(options))
    , m_server_id(m_options.server_id.empty() ? new_jellyfin_id() : normalize_id(m_options.server_id))
{
    // normalize_id gives an empty string for a malformed configured id; a fresh one takes its
    // place, so the server id is not left empty.
    if (m_server_id.empty())
        m_server_id = new_jellyfin_id();
    add_routes();
}

FakeJellyfinOptions State::options() const
{
    std::lock_guard lock(m_mutex);
    return m_options;
}

void State::set_auth_mode(AuthMode mode)
{
    std::lock_guard lock(m_mutex);
    m_options.auth = mode;
}

void State::set_random_entry_ids(bool on)
{
    std::lock_guard lock(m_mutex);
    m_options.random_entry_ids = on;
}

// --- log -------------------------------------------------------------------------------------

std::size_t State::begin_request(RecordedRequest request)
{
    // The callback gets a copy and runs after the lock is released, so it can call log methods
    // such as count() without deadlocking on m_log_mutex.
    std::optional<RecordedRequest> logged;
    std::size_t index = 0;
    {
        std::lock_guard lock(m_log_mutex);
        request.sequence = ++m_sequence;
        LogEntry e;
        e.request = std::move(request);
        // Arrivals and finishes draw from the same counter, giving one total order that
        // max_in_flight can replay. The first event is number 1, which leaves 0 to mean "not
        // finished yet".
        e.arrival_event = ++m_events;
        m_log.push_back(std::move(e));
        m_log_changed.notify_all();
        index = m_log.size() - 1;
        if (m_options.on_request)
            logged = m_log[index].request;
    }
    if (logged)
        m_options.on_request(*logged);
    return index;
}

// Calls on_request again for the same request, now with its status filled in, so a callback sees a
// request once on arrival and again for each status set. An index outside the log changes nothing.
void State::set_status(std::size_t index, int status)
{
    std::optional<RecordedRequest> logged;
    {
        std::lock_guard lock(m_log_mutex);
        if (index < m_log.size()) {
            m_log[index].request.status = status;
            if (m_options.on_request)
                logged = m_log[index].request;
        }
        m_log_changed.notify_all();
    }
    if (logged)
        m_options.on_request(*logged);
}

void State::add_body_bytes(std::size_t index, std::uint64_t n)
{
    std::lock_guard lock(m_log_mutex);
    if (index < m_log.size())
        m_log[index].request.body_bytes_sent += n;
    m_log_changed.notify_all();
}

void State::finish(std::size_t index, bool client_closed)
{
    std::lock_guard lock(m_log_mutex);
    // The first call wins: a later one changes neither client_closed nor the finish event, so a
    // request is counted as ending just once.
    if (index < m_log.size() && !m_log[index].request.finished) {
        m_log[index].request.finished = true;
        m_log[index].request.client_closed = client_closed;
        m_log[index].finish_event = ++m_events;
    }
    m_log_changed.notify_all();
}

void State::connection_opened()
{
    std::lock_guard lock(m_log_mutex);
    // Two counters: the first goes down again in connection_closed, the second is a running total
    // that does not.
    ++m_open_connections;
    ++m_connections;
    m_log_changed.notify_all();
}

void State::connection_closed()
{
    std::lock_guard lock(m_log_mutex);
    // Stops at zero, so a surplus close cannot take the count below it.
    if (m_open_connections > 0)
        --m_open_connections;
    m_log_changed.notify_all();
}

// Returns copies of the visible entries in order of arrival. They are snapshots: the status or
// byte count of a request still being served does not change in them later.
std::vector<RecordedRequest> State::requests(std::string_view route) const
{
    auto pattern = RoutePattern::parse(route);
    std::lock_guard lock(m_log_mutex);
    std::vector<RecordedRequest> out;
    for (std::size_t i = m_first_visible; i < m_log.size(); ++i)
        if (pattern.matches(m_log[i].request))
            out.push_back(m_log[i].request);
    return out;
}

std::size_t State::count(std::string_view route) const { return requests(route).size(); }

void State::clear_requests()
{
    // Entries still being served keep their index: hide them rather than erase them.
    std::lock_guard lock(m_log_mutex);
    // requests(), wait_until() and max_in_flight() start from this index, so a request that
    // arrived before the clear stays out of their results even if it finishes afterwards.
    m_first_visible = m_log.size();
}

bool State::wait_until(
    const std::function<bool(const std::vector<RecordedRequest>&)>& pred, std::chrono::milliseconds timeout) const
{
    // Woken by every change of the log, and every 20 ms for predicates that look at more than the log.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_log_mutex);
    for (;;) {
        // Copies the visible log afresh in each round, so the predicate sees a consistent list
        // while other threads go on logging.
        std::vector<RecordedRequest> snapshot;
        for (std::size_t i = m_first_visible; i < m_log.size(); ++i)
            snapshot.push_back(m_log[i].request);
        // The predicate runs without the lock, so it may call State's own log methods. A change
        // that comes in meanwhile can miss the wait below, but the 20 ms limit there bounds the
        // delay.
        lock.unlock();
        if (pred(snapshot))
            return true;
        // The deadline is checked after the predicate, so the predicate runs at least once even
        // with a zero timeout, and once more after the last wait.
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        lock.lock();
        m_log_changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(20)));
    }
}

// Turns each matching request into +1 at its arrival and -1 at its finish, sorts these by event
// number and tracks the running sum. If A arrives at 1, B at 2, A finishes at 3, C arrives at 4
// and B finishes at 5, the sum runs 1, 2, 1, 2, 1 and the result is 2.
std::size_t State::max_in_flight(std::string_view route) const
{
    auto pattern = RoutePattern::parse(route);
    std::lock_guard lock(m_log_mutex);
    std::vector<std::pair<std::uint64_t, int>> events;
    for (std::size_t i = m_first_visible; i < m_log.size(); ++i) {
        const auto& e = m_log[i];
        if (!pattern.matches(e.request))
            continue;
        events.emplace_back(e.arrival_event, 1);
        // A request still in flight has finish event 0. Sorting its end last keeps it counted
        // alongside each later arrival.
        events.emplace_back(e.finish_event ? e.finish_event : UINT64_MAX, -1);
    }
    std::sort(events.begin(), events.end());
    std::size_t best = 0;
    long current = 0;
    for (const auto& [at, delta] : events) {
        current += delta;
        best = std::max(best, static_cast<std::size_t>(std::max(0L, current)));
    }
    return best;
}

std::size_t State::open_connections() const
{
    std::lock_guard lock(m_log_mutex);
    return m_open_connections;
}

std::uint64_t State::connections_accepted() const
{
    std::lock_guard lock(m_log_mutex);
    return m_connections;
}

// --- faults ------------------------------------------------------------------------------------

void State::script(std::string route, std::vector<Fault> faults, bool always)
{
    std::lock_guard lock(m_mutex);
    // Scripting the same route text again replaces the earlier script of the same kind. A sequence
    // and a standing fault for one route can exist side by side, since the always flag has to
    // match too.
    std::erase_if(m_scripts, [&](const Scripted& s) { return s.text == route && s.always == always; });
    Scripted s;
    // Must come before the next line, which moves route away.
    s.pattern = RoutePattern::parse(route);
    s.text = std::move(route);
    s.faults = std::move(faults);
    s.always = always;
    m_scripts.push_back(std::move(s));
}

// Drops sequences, with their progress, and standing faults. Handlers added with on() are kept.
void State::clear_faults()
{
    std::lock_guard lock(m_mutex);
    m_scripts.clear();
}

void State::on(std::string route, std::function<Reply(const RecordedRequest&)> handler, bool authenticated)
{
    std::lock_guard lock(m_mutex);
    // Inserted at the front, so m_custom runs from the newest handler to the oldest.
    m_custom.insert(m_custom.begin(), Custom { RoutePattern::parse(route), std::move(handler), authenticated });
}

// Using up a sequence step is a side effect, so a second call for the same request takes the next
// one. With a sequence {A, B}, the first matching request gets A, the second B, and the third
// falls through to an older sequence, a standing fault or a default Fault.
Fault State::take_fault(std::size_t index)
{
    // Copies the request under the log lock and lets go of it before taking m_mutex, so the two
    // locks are not held together here.
    RecordedRequest request;
    {
        std::lock_guard lock(m_log_mutex);
        request = m_log[index].request;
    }
    std::lock_guard lock(m_mutex);
    // Sequences first (newest script first), then the standing faults.
    for (auto it = m_scripts.rbegin(); it != m_scripts.rend(); ++it) {
        // An exhausted sequence stays in the list but is passed over, which lets an older script
        // for the same route take effect.
        if (it->always || it->next >= it->faults.size() || !it->pattern.matches(request))
            continue;
        return it->faults[it->next++];
    }
    for (auto it = m_scripts.rbegin(); it != m_scripts.rend(); ++it)
        if (it->always && !it->faults.empty() && it->pattern.matches(request))
            return it->faults.front();
    return {};
}

// --- seeding -----------------------------------------------------------------------------------

std::string State::new_date(std::uint64_t n) const
{
    // 2024-01-01T00:00:00 plus n minutes, in Jellyfin's form with 7 fractional digits.
    std::uint64_t minutes = n;
    // For n = 1500 this gives day 1, hour 1 and minute 0, so the text begins 2024-01-02T01:00.
    // Days count from zero here and get their +1 when formatted.
    std::uint64_t day = minutes / (24 * 60);
    std::uint64_t hour = (minutes / 60) % 24;
    std::uint64_t minute = minutes % 60;
    static const int month_days[] = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    int year = 2024, month = 0;
    // Takes off whole months until the remaining days fit in the current one, stepping to the next
    // year after December.
    while (day >= static_cast<std::uint64_t>(month_days[month])) {
        day -= static_cast<std::uint64_t>(month_days[month]);
        if (++month == 12) {
            month = 0;
            ++year;
        }
    }
    // The seconds repeat the minute's number. The fraction comes from n as well, so equal n give
    // equal dates; for 1500 it is .1878500.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}Z", year, month + 1, day + 1, hour, minute, n % 60,
        (n * 7919) % 10'000'000);
}

// An empty id asks for a new one, whereas a malformed id throws. Adding a user whose id exists
// replaces the info but keeps the place in m_user_order and the rest of the record, such as the
// image.
std::string State::add_user(FakeUser user)
{
    std::lock_guard lock(m_mutex);
    user.id = user.id.empty() ? new_jellyfin_id() : normalize_id(user.id);
    if (user.id.empty())
        throw std::invalid_argument("user id must be 32 hex digits");
    // Copied out because user is moved from before the id is returned.
    auto id = user.id;
    if (!m_users.count(id))
        m_user_order.push_back(id);
    m_users[id].info = std::move(user);
    return id;
}

// Gives a token without a login, recorded with fixed client details. Each call makes another one,
// and it stays on record until revoke_tokens clears the tokens of all users. The user has to be
// added first, or this throws.
std::string State::token_for(const std::string& user_id)
{
    std::lock_guard lock(m_mutex);
    auto id = normalize_id(user_id);
    if (!m_users.count(id))
        throw std::invalid_argument("no such user: " + user_id);
    auto token = new_jellyfin_id();
    m_tokens[token] = TokenRecord { id, "test", "test", "test-device", "0.0.0" };
    return token;
}

void State::revoke_tokens()
{
    std::lock_guard lock(m_mutex);
    m_tokens.clear();
}

// Derives the tag from the content, so setting the same bytes again in one run gives the same tag.
// Both halves come from one hash: the result has the 32 hex digits of an id but no more variety
// than the hash itself.
static std::string tag_of(const std::string& bytes)
{
    auto h = std::hash<std::string> {}(bytes);
    return fmt::format("{:016x}{:016x}", h, h ^ 0x9e3779b97f4a7c15ull);
}

void State::set_user_image(const std::string& user_id, std::string bytes, std::string content_type, bool as_tags)
{
    std::lock_guard lock(m_mutex);
    auto it = m_users.find(normalize_id(user_id));
    if (it == m_users.end())
        throw std::invalid_argument("no such user: " + user_id);
    // Empty bytes mean "remove the image".
    if (bytes.empty()) {
        it->second.image.reset();
        return;
    }
    // Has to be computed before the next line moves bytes into the Image.
    auto tag = tag_of(bytes);
    it->second.image = Image { std::move(bytes), std::move(content_type), std::move(tag) };
    it->second.image_as_tags = as_tags;
}

// Takes no lock although it reads and writes the maps, so the caller must hold m_mutex; the same
// goes for ensure_album.
std::string State::ensure_artist(const std::string& name)
{
    // remove_item leaves the name index alone, so the index can point to an artist that is gone.
    // Then a new artist is made under the same name and the index entry overwritten.
    if (auto it = m_artist_by_name.find(name); it != m_artist_by_name.end() && m_artists.count(it->second))
        return it->second;
    Artist a;
    a.id = new_jellyfin_id();
    a.name = name;
    a.order = ++m_order;
    a.date_created = new_date(a.order);
    auto id = a.id;
    m_artists[id] = std::move(a);
    m_artist_by_name[name] = id;
    return id;
}

std::string State::ensure_album(const std::string& name, const std::string& album_artist,
    const std::vector<std::string>& artists, std::optional<int> year)
{
    // An album is identified by its name together with its album artist. When it exists already,
    // the artists and year passed in are ignored, so the first track added decides them.
    if (auto it = m_album_by_name_and_artist.find({ name, album_artist });
        it != m_album_by_name_and_artist.end() && m_albums.count(it->second))
        return it->second;
    Album a;
    a.id = new_jellyfin_id();
    a.name = name;
    a.album_artist = album_artist;
    // Done before the album takes its own order number, so a newly created artist sorts ahead of
    // its album.
    a.album_artist_id = ensure_artist(album_artist);
    a.artists = artists;
    a.order = ++m_order;
    a.date_created = new_date(a.order);
    a.production_year = year;
    auto id = a.id;
    m_albums[id] = std::move(a);
    m_album_by_name_and_artist[{ name, album_artist }] = id;
    return id;
}

// Fills in whatever the caller left empty, from the file or from defaults, then creates the
// artists and album the track names. Fixtures, probing and the file size are dealt with before the
// lock is taken, so other threads are not held up by that work.
std::string State::add_track(FakeTrack info)
{
    info.id = info.id.empty() ? new_jellyfin_id() : normalize_id(info.id);
    if (info.id.empty())
        throw std::invalid_argument("track id must be 32 hex digits");
    if (info.file.empty())
        info.file = audio_fixture({ "fj-default-sine440-10s", "mp3", "mp3", 10.0, 44100, 2, "sine:440" });
    if (info.container.empty()) {
        info.container = info.file.extension().string();
        if (!info.container.empty() && info.container.front() == '.')
            info.container.erase(0, 1);
    }
    // Probes the file only if a value is missing, and fills just the missing ones: values the
    // caller gave win, even if they disagree with the file.
    if (info.run_time_ticks == 0 || !info.bitrate || !info.sample_rate || !info.channels || info.codec.empty()) {
        auto probe = probe_audio(info.file);
        if (info.run_time_ticks == 0)
            info.run_time_ticks = probe.run_time_ticks;
        if (!info.bitrate)
            info.bitrate = probe.bitrate;
        if (!info.sample_rate)
            info.sample_rate = probe.sample_rate;
        if (!info.channels)
            info.channels = probe.channels;
        if (info.codec.empty())
            info.codec = probe.codec;
    }
    std::error_code ec;
    // With the error code a missing file does not throw here; its size is recorded as 0.
    auto size = std::filesystem::file_size(info.file, ec);
    std::string image;
    if (info.has_image)
        image = image_fixture("png", 64, 64);

    std::lock_guard lock(m_mutex);
    ++m_generation;
    Track t;
    t.file_size = ec ? 0 : size;
    t.order = ++m_order;
    if (info.date_created.empty())
        info.date_created = new_date(t.order);
    // Must come before the album lookup below, because the album artist is part of the album's
    // key.
    if (info.album_artist.empty() && !info.artists.empty())
        info.album_artist = info.artists.front();
    for (const auto& a : info.artists)
        t.artist_ids.push_back(ensure_artist(a));
    if (!info.album.empty()) {
        t.album_id = ensure_album(info.album, info.album_artist, info.artists, info.production_year);
        t.album_artist_id = m_albums[t.album_id].album_artist_id;
    } else if (!info.album_artist.empty()) {
        t.album_artist_id = ensure_artist(info.album_artist);
    }
    auto id = info.id;
    // An image already set for this id is kept; the 64 by 64 default only fills a gap.
    if (info.has_image && !m_images.count(id))
        m_images[id] = Image { image, "image/png", tag_of(image) };
    t.info = std::move(info);
    // Adding an existing id again replaces the track but keeps its place in m_track_order, without
    // listing it twice.
    if (!m_tracks.count(id))
        m_track_order.push_back(id);
    m_tracks[id] = std::move(t);
    return id;
}

std::vector<std::string> State::generate_library(const LibrarySpec& spec)
{
    static const char* adjectives[] = { "Amber", "Blue", "Crimson", "Distant", "Electric", "Fading", "Golden", "Hollow",
        "Iron", "Jade", "Kind", "Lonely", "Midnight", "Northern", "Open", "Paper", "Quiet", "Restless", "Silver",
        "Tender", "Urban", "Velvet", "Wild", "Young", "Zero", "Émeraude", "Ünder" };
    static const char* nouns[] = { "Road", "River", "Heart", "Signal", "Garden", "Machine", "Summer", "Window",
        "Harbour", "Echo", "Letter", "Mountain", "Engine", "Forest", "Mirror", "Station", "Ocean", "Lantern", "Circuit",
        "Shadow", "Fire", "Orbit" };
    // The standard fixes the number sequence of mt19937 for a given seed, and the plain modulo
    // avoids library-specific distributions. Adding or removing a draw anywhere shifts all later
    // choices for the same seed.
    std::mt19937 rng(spec.seed);
    auto pick = [&](auto& list) { return std::string(list[rng() % std::size(list)]); };

    std::size_t tracks = spec.tracks;
    // Zero means "choose for me": about ten tracks per album and two albums per artist. 95 tracks
    // give (95 + 9) / 10 = 10 albums and (10 + 1) / 2 = 5 artists.
    std::size_t albums = spec.albums ? spec.albums : std::max<std::size_t>(1, (tracks + 9) / 10);
    std::size_t artists = spec.artists ? spec.artists : std::max<std::size_t>(1, (albums + 1) / 2);
    // No more albums than tracks, so that none is left empty, but at least one.
    albums = std::min(albums, std::max<std::size_t>(tracks, 1));

    std::vector<std::string> artist_names;
    for (std::size_t i = 0; i < artists; ++i)
        artist_names.push_back(fmt::format("{}{} {}s", i % 4 == 0 ? "The " : "", pick(adjectives), pick(nouns)));
    // ensure_artist looks artists up by name, so two equal names would merge into one artist. A
    // repeat gets its position appended: if the first and fifth are both "The Blue Rivers", the
    // fifth becomes "The Blue Rivers 5".
    for (std::size_t i = 0; i < artist_names.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (artist_names[i] == artist_names[j])
                artist_names[i] += fmt::format(" {}", i + 1);
    std::vector<std::string> album_names;
    for (std::size_t i = 0; i < albums; ++i)
        album_names.push_back(
            fmt::format("{} {}{}", pick(adjectives), pick(nouns), i % 5 == 3 ? fmt::format(" {}", i + 1) : ""));
    // Names must differ across artists too, because album_id searches by name alone and would find
    // only the oldest of several equal ones.
    for (std::size_t i = 0; i < album_names.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (album_names[i] == album_names[j])
                album_names[i] += fmt::format(" ({})", i + 1);

    // Containers not listed here, such as mp3 or flac, name their own codec.
    std::string codec = spec.container == "m4a" ? "aac"
        : spec.container == "ogg"               ? "vorbis"
        : spec.container == "wav"               ? "pcm_s16le"
                                                : spec.container;
    std::vector<std::string> extra;
    if (spec.container == "m4a")
        extra = { "-movflags", "+faststart" };
    // The tracks share a small set of files, at least one, each with its own tone: 220 Hz, 330 Hz,
    // 440 Hz and so on.
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < std::max<std::size_t>(spec.audio_files, 1); ++i)
        files.push_back(audio_fixture({ fmt::format("fj-{}-{}-{}s", spec.container, i, spec.seconds), spec.container,
            codec, spec.seconds, 44100, 2, fmt::format("sine:{}", 220 + 110 * i), extra }));
    std::string album_art = spec.images ? image_fixture("jpeg", 300, 300) : std::string();
    std::string png = spec.images ? image_fixture("png", 200, 200) : std::string();
    std::string tiff = spec.images ? image_fixture("tiff", 120, 80) : std::string();

    std::vector<std::string> ids;
    std::vector<std::size_t> per_album(albums, 0);
    for (std::size_t t = 0; t < tracks; ++t) {
        // Spreads the tracks evenly in consecutive runs. With 95 tracks and 10 albums, tracks 0 to
        // 9 fall in album 0, track 10 starts album 1 and track 94 ends in album 9.
        std::size_t album = t * albums / std::max<std::size_t>(tracks, 1);
        std::size_t artist = album % artists;
        FakeTrack track;
        switch (rng() % 6) {
        case 0:
            track.name = fmt::format("Song {}", t + 1);
            break;
        case 1:
            track.name = fmt::format("The {} {}", pick(adjectives), pick(nouns));
            break;
        default:
            track.name = fmt::format("{} {}", pick(adjectives), pick(nouns));
        }
        track.album = album_names[album];
        track.artists = { artist_names[artist] };
        // About one track in five gets the next artist as a second one. With a single artist that
        // would be the same name twice, so the first test excludes it, and no number is drawn.
        if (artists > 1 && rng() % 5 == 0)
            track.artists.push_back(artist_names[(artist + 1) % artists]);
        track.album_artist = artist_names[artist];
        track.index_number = static_cast<int>(++per_album[album]);
        track.production_year = 1990 + static_cast<int>(album % 30);
        // An album comes in at once: its tracks share the minute of import, one second apart.
        std::uint64_t minute = album * 90 + (rng() % 60);
        // The first 17 characters run up to the colon after the minutes. The track's number then
        // supplies the seconds, so track 3 ends in "03.0000000Z".
        track.date_created
            = fmt::format("{}", new_date(minute).substr(0, 17)) + fmt::format("{:02}.{:07}Z", per_album[album] % 60, 0);
        track.file = files[t % files.size()];
        // This function holds no lock of its own; add_track, set_item_image and album_id each take
        // m_mutex themselves.
        ids.push_back(add_track(track));
        // Every second track has its own image, alternating between PNG and TIFF: t = 0 gets PNG,
        // t = 2 TIFF, and odd ones none.
        if (spec.images && t % 2 == 0)
            set_item_image(ids.back(), t % 4 == 0 ? png : tiff, t % 4 == 0 ? "image/png" : "image/tiff");
    }
    // Runs after the track loop because albums come into being only when add_track first names
    // them.
    if (spec.images)
        for (const auto& name : album_names)
            if (auto id = album_id(name); !id.empty())
                set_item_image(id, album_art, "image/jpeg");
    return ids;
}

std::vector<std::string> State::track_ids() const
{
    std::lock_guard lock(m_mutex);
    return m_track_order;
}

std::optional<FakeTrack> State::track(const std::string& id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_tracks.find(normalize_id(id));
    if (it == m_tracks.end())
        return std::nullopt;
    return it->second.info;
}

// The index is ordered by name and then artist, so starting from an empty artist visits all albums
// of that name in one run. The one created first wins, and entries whose album has been removed
// are passed over.
std::string State::album_id(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    const Album* best = nullptr;
    for (auto it = m_album_by_name_and_artist.lower_bound({ name, std::string() });
         it != m_album_by_name_and_artist.end() && it->first.first == name; ++it) {
        auto album = m_albums.find(it->second);
        if (album != m_albums.end() && (!best || album->second.order < best->order))
            best = &album->second;
    }
    return best ? best->id : std::string();
}

std::string State::artist_id(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_artist_by_name.find(name);
    return it != m_artist_by_name.end() && m_artists.count(it->second) ? it->second : std::string();
}

// The id is not checked against existing items, so an image can be set before add_track creates
// its track. Empty bytes remove the image.
void State::set_item_image(const std::string& item_id, std::string bytes, std::string content_type)
{
    std::lock_guard lock(m_mutex);
    auto id = normalize_id(item_id);
    if (bytes.empty()) {
        m_images.erase(id);
        return;
    }
    auto tag = tag_of(bytes);
    m_images[id] = Image { std::move(bytes), std::move(content_type), std::move(tag) };
}

// The id may belong to any kind of item, so each map is tried; erasing an absent key does nothing.
// Nothing cascades: an album's tracks, playlist entries, user data and the name indexes keep the
// id, which is why lookups by name check that the target still exists.
void State::remove_item(const std::string& item_id)
{
    std::lock_guard lock(m_mutex);
    ++m_generation;
    auto id = normalize_id(item_id);
    m_tracks.erase(id);
    std::erase(m_track_order, id);
    m_albums.erase(id);
    m_artists.erase(id);
    m_playlists.erase(id);
    m_images.erase(id);
}

void State::set_favorite(const std::string& user_id, const std::string& item_id, bool favorite)
{
    std::lock_guard lock(m_mutex);
    ++m_generation;
    m_user_data[{ normalize_id(user_id), normalize_id(item_id) }].favorite = favorite;
}

bool State::is_favorite(const std::string& user_id, const std::string& item_id) const
{
    std::lock_guard lock(m_mutex);
    // Uses find rather than operator[], so asking does not create a user data entry; an absent one
    // reads as not favorite.
    auto it = m_user_data.find({ normalize_id(user_id), normalize_id(item_id) });
    return it != m_user_data.end() && it->second.favorite;
}

void State::set_play_count(
    const std::string& user_id, const std::string& item_id, std::uint64_t count, std::string last)
{
    std::lock_guard lock(m_mutex);
    ++m_generation;
    auto& d = m_user_data[{ normalize_id(user_id), normalize_id(item_id) }];
    d.play_count = count;
    // A played item without a given date gets a generated one. The offset of 100000 minutes puts
    // it at least 69 days after the start of 2024, and m_order advances so that a later call gives
    // a later date. With a count of 0 the date stays empty.
    d.last_played = last.empty() && count > 0 ? new_date(m_order++ + 100000) : std::move(last);
}

std::uint64_t State::play_count(const std::string& user_id, const std::string& item_id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_user_data.find({ normalize_id(user_id), normalize_id(item_id) });
    return it == m_user_data.end() ? 0 : it->second.play_count;
}

// Items keep the given order and may repeat; whether they exist is not checked.
std::string State::add_playlist(const std::string& owner, std::string name, std::vector<std::string> items)
{
    std::lock_guard lock(m_mutex);
    ++m_generation;
    Playlist p;
    p.id = new_jellyfin_id();
    p.name = std::move(name);
    p.owner = normalize_id(owner);
    p.order = ++m_order;
    p.date_created = new_date(p.order);
    for (const auto& item : items) {
        auto id = normalize_id(item);
        // Without random entry ids an entry takes the id of its item, so a track listed twice
        // yields two entries with the same entry id.
        p.entries.push_back(PlaylistEntry { m_options.random_entry_ids ? new_jellyfin_id() : id, id });
    }
    auto id = p.id;
    m_playlists[id] = std::move(p);
    return id;
}

std::vector<PlaylistEntry> State::playlist_entries(const std::string& id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_playlists.find(normalize_id(id));
    return it == m_playlists.end() ? std::vector<PlaylistEntry> {} : it->second.entries;
}

std::optional<std::string> State::playlist_name(const std::string& id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_playlists.find(normalize_id(id));
    if (it == m_playlists.end())
        return std::nullopt;
    return it->second.name;
}

std::vector<std::string> State::playlist_ids() const
{
    std::lock_guard lock(m_mutex);
    std::vector<const Playlist*> all;
    for (const auto& [id, p] : m_playlists)
        all.push_back(&p);
    // Sorts by creation order, since the map itself is ordered by id. The pointers stay valid
    // because the lock is held until the ids are copied out.
    std::sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->order < b->order; });
    std::vector<std::string> out;
    for (auto* p : all)
        out.push_back(p->id);
    return out;
}

void State::add_playlist_editor(const std::string& playlist_id, const std::string& user_id)
{
    std::lock_guard lock(m_mutex);
    ++m_generation;
    auto it = m_playlists.find(normalize_id(playlist_id));
    // An unknown playlist is ignored without an error.
    if (it != m_playlists.end())
        it->second.editors.push_back(normalize_id(user_id));
}

void State::set_analysis_capabilities(AnalysisCapabilities caps)
{
    std::lock_guard lock(m_mutex);
    m_capabilities = std::move(caps);
}

void State::set_analysis_enabled(bool on)
{
    std::lock_guard lock(m_mutex);
    m_analysis_enabled = on;
}

void State::set_analysis(const std::string& item_id, AnalysisDocument doc, std::vector<AnalysisStep> script)
{
    std::lock_guard lock(m_mutex);
    auto& a = m_analysis[normalize_id(item_id)];
    a.doc = std::move(doc);
    // An empty script leaves the existing one and its position in place, so the document can be
    // swapped midway. set_analysis_script, by contrast, replaces the script even with an empty one
    // and starts again from the first step.
    if (!script.empty()) {
        a.script = std::move(script);
        a.next = 0;
    }
}

void State::set_analysis_script(const std::string& item_id, std::vector<AnalysisStep> script)
{
    std::lock_guard lock(m_mutex);
    auto& a = m_analysis[normalize_id(item_id)];
    a.script = std::move(script);
    a.next = 0;
}

} // namespace test_support::fj
