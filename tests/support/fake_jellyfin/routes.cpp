// The test server's routes: authentication, library queries, playlists, favorites, profile, images,
// audio streams and the track-analysis API, answered as the Jellyfin server answers them.

#include "support/fake_jellyfin/state.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>

namespace test_support::fj {

namespace json = boost::json;

// What a route handler works with during one call. State::handle() fills it by position, so the
// order of the fields matters, and the two references point at that call's own fault and lock.
struct State::Ctx {
    // A copy of the logged request, so a handler can read it without the log's mutex.
    RecordedRequest request;
    std::vector<std::string> segments; // decoded path segments
    std::vector<std::string> params; // the {placeholders} of the route, in order
    std::string user_id; // the authenticated user ("" on anonymous routes)
    bool api_key = false;
    // Most of the fault is applied outside the handlers; audio_stream() reads ignore_range from
    // it.
    const Fault& fault;
    // Holds m_mutex when the handler starts. A handler may release it for slow work, and handle()
    // takes it again afterwards.
    std::unique_lock<std::mutex>& lock;

    // An absent key is nullopt, unlike a key with an empty value; qs() turns both into "".
    std::optional<std::string> q(std::string_view key) const { return request.query_value(key); }
    // Every value of a list key, as the server binds arrays: repeated keys (fields=A&fields=B) and
    // comma- or pipe-separated lists alike; keys compare without case.
    std::vector<std::string> list(std::string_view key) const;
    std::string qs(std::string_view key) const { return q(key).value_or(""); }
    // The fallback counts only when the key is absent. A value other than "true" is false, so
    // EnableImages=1 switches images off even though the fallback there is true.
    bool q_true(std::string_view key, bool fallback = false) const
    {
        auto v = q(key);
        return v ? iequals(*v, "true") : fallback;
    }
};

namespace {

    std::string write(const json::value& v) { return json::serialize(v); }

    // Adds the quotes and the escaping, for documents put together with fmt rather than with
    // json::object.
    std::string quote(std::string_view s) { return json::serialize(json::value(json::string(s))); }

    // The shortest text that reads back as the same double, with ".0" added to whole numbers: 120
    // becomes "120.0". The letters in the search leave exponents, "inf" and "nan" as they are.
    std::string number(double d)
    {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
        std::string s(buf, end);
        if (s.find_first_of(".eEn") == std::string::npos)
            s += ".0";
        return s;
    }

    // Splits at commas, then at pipes, and drops empty parts: "a,b|c," gives a, b and c. An absent
    // value gives an empty list.
    std::vector<std::string> list_param(const std::optional<std::string>& v)
    {
        std::vector<std::string> out;
        if (!v)
            return out;
        for (auto& a : split(*v, ','))
            for (auto& b : split(a, '|'))
                if (!b.empty())
                    out.push_back(b);
        return out;
    }

    // Jellyfin's sort name: lower case without a leading article.
    std::string sort_name(const std::string& name)
    {
        auto s = lower(name);
        // At most one article is removed: "The A Team" becomes "a team". The size test keeps a
        // name that consists of nothing but the article.
        for (std::string_view article : { "the ", "a ", "an " })
            if (s.size() > article.size() && s.compare(0, article.size(), article) == 0)
                return s.substr(article.size());
        return s;
    }

    // A parsed authorization header. Both forms of it, Authorization and X-Emby-Authorization, are
    // read into this.
    struct Authorization {
        std::string scheme;
        std::map<std::string, std::string> values; // lower-case keys
    };

    // `MediaBrowser Client="x", Device="y", Token="z"`; values are URL-decoded; commas inside quotes are kept.
    std::optional<Authorization> parse_authorization(std::string_view text)
    {
        while (!text.empty() && text.front() == ' ')
            text.remove_prefix(1);
        // The scheme ends at the first space. Text without one has no parameters and is refused as
        // a whole.
        auto space = text.find(' ');
        if (space == std::string_view::npos || space == 0)
            return std::nullopt;
        Authorization a;
        a.scheme = std::string(text.substr(0, space));
        std::string_view rest = text.substr(space + 1);
        std::vector<std::string> parts;
        std::string current;
        // Flipped at each quote character. The quotes stay in the text here and are taken off once
        // the parts are split.
        bool quoted = false;
        for (char c : rest) {
            if (c == '"')
                quoted = !quoted;
            if (c == ',' && !quoted) {
                parts.push_back(current);
                current.clear();
            } else {
                current.push_back(c);
            }
        }
        // The last parameter has no comma after it, so it is added here.
        parts.push_back(current);
        for (auto& part : parts) {
            // Splits at the first '=' only, so a value that itself ends in '=' stays whole. Parts
            // without one are skipped.
            auto eq = part.find('=');
            if (eq == std::string::npos)
                continue;
            auto trim = [](std::string s) {
                while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
                    s.erase(0, 1);
                while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
                    s.pop_back();
                return s;
            };
            auto key = trim(part.substr(0, eq));
            auto value = trim(part.substr(eq + 1));
            // The length test stops a single quote character from counting as both the opening and
            // the closing one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            // Keys are stored in lower case, which is how token_of() and login() look them up. A
            // repeated key keeps its last value.
            a.values[lower(key)] = percent_decode(value, true);
        }
        return a;
    }

    // Absent and empty values are nullopt without being an error. The flag is set on bad input but
    // not cleared, so a caller can pass the same one to several calls and test it once.
    std::optional<std::uint64_t> parse_count(const std::optional<std::string>& v, bool& bad)
    {
        if (!v || v->empty())
            return std::nullopt;
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
        // Refuses signs, trailing text such as "10x", and numbers above 2147483647.
        if (ec != std::errc {} || p != v->data() + v->size() || n > INT32_MAX) {
            bad = true;
            return std::nullopt;
        }
        return n;
    }

    // BaseItemDtoQueryResult: the page [start, start + limit) of `count` items written by `item`.
    template <class F>
    std::string page_json(std::uint64_t count, std::uint64_t start, std::optional<std::uint64_t> limit, F item)
    {
        json::array items;
        // With 25 items, start 20 and limit 10 the end is 25, so items 20 to 24 are written. A
        // start past the end or a limit of 0 gives an empty page. Both numbers come from
        // parse_count(), so their sum cannot overflow.
        std::uint64_t end = limit ? std::min<std::uint64_t>(count, start + *limit) : count;
        for (std::uint64_t i = start; i < end; ++i)
            items.push_back(item(i));
        json::object reply;
        reply["Items"] = std::move(items);
        // The size of the whole result, not of the page, so a client can tell how many pages there
        // are.
        reply["TotalRecordCount"] = count;
        reply["StartIndex"] = start;
        return json::serialize(reply);
    }

    json::object name_id(const std::string& name, const std::string& id)
    {
        json::object o;
        o["Name"] = name;
        o["Id"] = id;
        return o;
    }

    // The optional keys a client asked for. With `all` set every name counts as asked for, which
    // is how one_item() gets the full document.
    struct Fields {
        std::set<std::string> names; // lower case
        bool all = false;
        // Lowers the name it is asked about, so callers can write it as it appears in the JSON.
        bool has(std::string_view n) const { return all || names.count(lower(n)) > 0; }
    };

    Fields fields_of(const std::vector<std::string>& names)
    {
        Fields f;
        for (auto& n : names)
            f.names.insert(lower(n));
        return f;
    }

} // namespace

std::vector<std::string> State::Ctx::list(std::string_view key) const
{
    std::vector<std::string> out;
    // Goes through all the pairs, because q() returns a single value: fields=A&fields=B,C gives A,
    // B and C.
    for (auto& [k, v] : request.query_pairs())
        if (iequals(k, key))
            for (auto& item : list_param(v))
                out.push_back(std::move(item));
    return out;
}

// --- routing -----------------------------------------------------------------------------------

void State::add_routes()
{
    using A = Route::Auth;
    // The name joins method and path; handle() writes it to the log as the route of the request.
    // handle() takes the first route that fits both, so the order of the calls below matters.
    auto add = [&](std::string method, std::string path, RouteFn fn, A auth) {
        m_routes.push_back(Route { method, RoutePattern::parse(path), method + " " + path, fn, auth });
    };
    // The trailing true marks a legacy route, which handle() answers with 404 when the server runs
    // in Modern mode.
    auto add_legacy = [&](std::string method, std::string path, RouteFn fn, A auth) {
        m_routes.push_back(Route { method, RoutePattern::parse(path), method + " " + path, fn, auth, true });
    };
    add("POST", "/Users/AuthenticateByName", &State::login, A::None);
    add("GET", "/System/Info/Public", &State::public_info, A::None);
    // Has to come before "/Users/{userId}", whose placeholder would otherwise take "Me" for a user
    // id.
    add("GET", "/Users/Me", &State::user_me, A::Token);
    add("GET", "/UserViews", &State::user_views, A::Token);
    add("POST", "/Sessions/Logout", &State::logout, A::Token);
    add("GET", "/Users/{userId}", &State::user_profile, A::Token);
    add_legacy("GET", "/Users/{userId}/Images/Primary", &State::user_image_legacy, A::None);
    add_legacy("GET", "/Users/{userId}/Images/Primary/{index}", &State::user_image_legacy, A::None);
    add("GET", "/UserImage", &State::user_image, A::None);
    add_legacy("GET", "/Users/{userId}/Items", &State::items_for_user, A::Token);
    add("GET", "/Items", &State::items, A::Token);
    add_legacy("GET", "/Users/{userId}/Items/{itemId}", &State::item_for_user, A::Token);
    add("GET", "/Items/{itemId}", &State::item, A::Token);
    add("DELETE", "/Items/{itemId}", &State::delete_item, A::Token);
    // Images need no token, so a client can load them by plain URL.
    add("GET", "/Items/{itemId}/Images/{imageType}", &State::item_image, A::None);
    add("GET", "/Items/{itemId}/Images/{imageType}/{index}", &State::item_image, A::None);
    add("GET", "/Playlists/{playlistId}/Items", &State::playlist_items, A::Token);
    add("POST", "/Playlists/{playlistId}/Items", &State::playlist_add, A::Token);
    add("DELETE", "/Playlists/{playlistId}/Items", &State::playlist_remove, A::Token);
    add("POST", "/Playlists", &State::playlist_create, A::Token);
    add("POST", "/Playlists/{playlistId}", &State::playlist_update, A::Token);
    add("GET", "/Playlists/{playlistId}", &State::playlist_get, A::Token);
    // Both methods share one handler; set_favorite_reply() tells them apart by the request's
    // method.
    add("POST", "/UserFavoriteItems/{itemId}", &State::favorite, A::Token);
    add("DELETE", "/UserFavoriteItems/{itemId}", &State::favorite, A::Token);
    add_legacy("POST", "/Users/{userId}/FavoriteItems/{itemId}", &State::favorite_legacy, A::Token);
    add_legacy("DELETE", "/Users/{userId}/FavoriteItems/{itemId}", &State::favorite_legacy, A::Token);
    // Stream routes need a token only when require_auth and streams_require_auth are both on.
    add("GET", "/Audio/{itemId}/{stream}", &State::audio_stream, A::Stream);
    add("GET", "/TrackAnalysis/v1/Capabilities", &State::analysis_capabilities, A::Token);
    add("GET", "/TrackAnalysis/v1/Items/{itemId}", &State::analysis_item, A::Token);
    add("POST", "/TrackAnalysis/v1/Items/{itemId}/Analyze", &State::analysis_analyze, A::Token);
}

// An absent token and an unknown one both give nullopt, so the caller answers them alike.
std::optional<std::string> State::authenticate(const RecordedRequest& request, bool& header_present) const
{
    auto token = token_of(request, header_present);
    if (!token)
        return std::nullopt;
    // A token is valid for as long as it is in this map: login() adds it and logout() removes it.
    auto it = m_tokens.find(*token);
    if (it == m_tokens.end())
        return std::nullopt;
    return it->second.user_id;
}

// Looks in the places a token may stand, in a fixed order, and returns the first one found without
// checking it. A wrong token in a header is therefore not replaced by a good one in the query.
std::optional<std::string> State::token_of(const RecordedRequest& request, bool& header_present) const
{
    bool legacy = m_options.auth == AuthMode::Legacy;
    std::optional<std::string> token;
    auto from_header = [&](const std::optional<std::string>& value) {
        if (!value)
            return;
        // Set as soon as the header exists, even if it cannot be parsed or has another scheme.
        header_present = true;
        auto a = parse_authorization(*value);
        if (!a)
            return;
        // "Emby" is accepted as a scheme in Legacy mode only.
        bool scheme_ok = iequals(a->scheme, "MediaBrowser") || (legacy && iequals(a->scheme, "Emby"));
        if (!scheme_ok)
            return;
        // An empty Token="" counts as none, so the later places are still tried.
        if (auto it = a->values.find("token"); it != a->values.end() && !it->second.empty())
            token = it->second;
    };
    auto authorization = request.header("Authorization");
    from_header(authorization);
    // Tried only when Authorization is absent, not when it is there without a usable token.
    if (legacy && !authorization)
        from_header(request.header("X-Emby-Authorization"));
    if (!token && legacy) {
        // The first of the two that is not empty wins.
        for (auto name : { "X-Emby-Token", "X-MediaBrowser-Token" })
            if (auto v = request.header(name); v && !v->empty()) {
                token = *v;
                break;
            }
    }
    // ApiKey is accepted in both modes, the older spelling api_key in Legacy mode only.
    if (!token)
        if (auto v = request.query_value("ApiKey"); v && !v->empty())
            token = *v;
    if (!token && legacy)
        if (auto v = request.query_value("api_key"); v && !v->empty())
            token = *v;
    return token;
}

// Turns one logged request into a reply. It tries a scripted status, then the custom routes, then
// the built-in ones; each return passes through finish_reply(), so a fault's headers and body also
// apply to a 401 or a 404.
Response State::handle(std::size_t index, const Fault& fault)
{
    RecordedRequest request;
    {
        // Copied so that the rest can read the request without holding the log's mutex.
        std::lock_guard lock(m_log_mutex);
        request = m_log[index].request;
    }
    auto segments = path_segments(request.path);
    // A HEAD request uses the GET route; its body is dropped later through head_only.
    auto method = iequals(request.method, "HEAD") ? std::string("GET") : request.method;
    // Held while a built-in route runs, unless the route releases it. note() takes m_log_mutex
    // inside it, so code that takes both must keep this order or risk a deadlock.
    std::unique_lock lock(m_mutex);
    // Counted before the route runs, so a request that ends in an error also makes query_items()
    // drop its cached lists.
    if (method != "GET")
        ++m_generation; // a route that may change what queries return

    // Writes the route and the user back to the log entry, since the local request is a copy.
    auto note = [&](const std::string& route, const std::string& user) {
        std::lock_guard log_lock(m_log_mutex);
        m_log[index].request.route = route;
        m_log[index].request.user_id = user;
    };
    auto finish_reply = [&](Response r) {
        // A scripted status replaces the whole reply. A scripted body alone keeps the route's
        // status and headers and swaps the content.
        if (fault.status) {
            r = fault.body ? text_response(*fault.status, *fault.body) : text_response(*fault.status, "");
            // A body that starts like a JSON object or array is labelled as JSON.
            if (fault.body && !fault.body->empty() && (fault.body->front() == '{' || fault.body->front() == '['))
                r.set_header("Content-Type", "application/json; charset=utf-8");
        } else if (fault.body) {
            r.body = *fault.body;
            // The network side sends the file in preference to the body, so the file has to go.
            r.file.reset();
        }
        // Additions come before removals, so a header named in both ends up removed.
        for (const auto& [k, v] : fault.headers)
            r.set_header(k, v);
        for (const auto& k : fault.removed_headers)
            r.remove_header(k);
        return r;
    };

    // A scripted status replaces the route entirely: nothing is changed on the server.
    if (fault.status) {
        for (const auto& route : m_routes)
            if (iequals(route.method, method) && route.pattern.matches(request))
                note(route.name, "");
        return finish_reply({});
    }

    bool header_present = false;
    auto auth_user = authenticate(request, header_present);

    // Custom routes come before the built-in ones, so a test can take over a path the server
    // already has.
    for (const auto& custom : m_custom) {
        RecordedRequest probe = request;
        if (!custom.pattern.matches(probe))
            continue;
        // A custom route answers 401 only if it asks for authentication and the server as a whole
        // requires it.
        if (custom.authenticated && m_options.require_auth && !auth_user) {
            note("custom", "");
            return finish_reply(text_response(401, ""));
        }
        // Copied because the lock is released before the call, and the list may change from then
        // on.
        auto handler = custom.handler;
        note("custom", auth_user.value_or(""));
        request.user_id = auth_user.value_or("");
        // The handler is foreign code. If it called back into the server with m_mutex held, it
        // would wait for itself.
        lock.unlock();
        Reply reply = handler(request);
        Response r;
        r.status = reply.status;
        r.headers = std::move(reply.headers);
        r.body = std::move(reply.body);
        return finish_reply(std::move(r));
    }

    const Route* found = nullptr;
    bool path_known = false;
    // Each route is tried with its own method put into the request, so a path that exists under
    // another method is noticed.
    for (const auto& route : m_routes) {
        RecordedRequest any = request;
        any.method = route.method;
        if (!route.pattern.matches(any))
            continue;
        path_known = true;
        // The search goes on past a path match with the wrong method, because GET and DELETE on
        // "/Items/{itemId}" are separate entries.
        if (iequals(route.method, method)) {
            found = &route;
            break;
        }
    }
    if (!found) {
        note("", "");
        // A known path with the wrong method is 405, an unknown path 404.
        return finish_reply(text_response(path_known ? 405 : 404, ""));
    }
    // In Modern mode a legacy route looks as if it did not exist, and the log names no route for
    // it.
    if (found->legacy && m_options.auth == AuthMode::Modern) {
        note("", "");
        return finish_reply(text_response(404, ""));
    }

    // With require_auth off no built-in route asks for a token. One that is sent is still resolved
    // to its user.
    bool needs = m_options.require_auth
        && (found->auth == Route::Auth::Token
            || (found->auth == Route::Auth::Stream && m_options.streams_require_auth));
    if (needs && !auth_user) {
        note(found->name, "");
        return finish_reply(text_response(401, ""));
    }

    // On anonymous routes, too, the user is filled in when the request carries a valid token.
    Ctx ctx { request, segments, {}, auth_user.value_or(""), false, fault, lock };
    // A parsed pattern keeps "*" where the path had a placeholder. For
    // "/Users/{userId}/Items/{itemId}" segments 1 and 3 become params 0 and 1.
    for (std::size_t i = 0; i < found->pattern.segments.size(); ++i)
        if (found->pattern.segments[i] == "*")
            ctx.params.push_back(segments[i]);
    // Noted before the handler runs, so a slow request already shows its route in the log.
    note(found->name, ctx.user_id);
    Response r = (this->*(found->fn))(ctx);
    // audio_stream() gives up the lock while it transcodes; it is taken back here.
    if (!lock.owns_lock())
        lock.lock();
    // Tests the request's own method, since `method` already says GET.
    if (iequals(request.method, "HEAD"))
        r.head_only = true;
    return finish_reply(std::move(r));
}

// --- JSON documents ----------------------------------------------------------------------------

static json::object user_json(const UserRecord& u, const std::string& server_id, const std::string& server_name)
{
    json::object o;
    o["Name"] = u.info.name;
    o["ServerId"] = server_id;
    o["ServerName"] = server_name;
    o["Id"] = u.info.id;
    // image_as_tags chooses between two places for the same tag: a PrimaryImageTag key or an
    // ImageTags object. A user without an image has neither.
    if (u.image && !u.image_as_tags)
        o["PrimaryImageTag"] = u.image->tag;
    if (u.image && u.image_as_tags)
        o["ImageTags"] = json::object { { "Primary", u.image->tag } };
    // An empty password counts as having none, in line with login(), which accepts an absent
    // password for such a user.
    o["HasPassword"] = !u.info.password.empty();
    o["HasConfiguredPassword"] = !u.info.password.empty();
    o["HasConfiguredEasyPassword"] = false;
    o["EnableAutoLogin"] = false;
    o["LastLoginDate"] = "2024-06-01T12:00:00.0000000Z";
    o["LastActivityDate"] = "2024-06-01T12:00:00.0000000Z";
    o["Configuration"] = json::object { { "PlayDefaultAudioTrack", true }, { "DisplayMissingEpisodes", false },
        { "HidePlayedInLatest", true }, { "EnableNextEpisodeAutoPlay", true } };
    // Administrators differ from other users in two keys here: IsAdministrator and
    // EnableContentDeletion.
    o["Policy"] = json::object { { "IsAdministrator", u.info.admin }, { "IsHidden", false }, { "IsDisabled", false },
        { "EnableAllFolders", true }, { "EnableContentDeletion", u.info.admin },
        { "AuthenticationProviderId", "Jellyfin.Server.Implementations.Users.DefaultAuthenticationProvider" },
        { "PasswordResetProviderId", "Jellyfin.Server.Implementations.Users.DefaultPasswordResetProvider" } };
    return o;
}

// UserItemDataDto.
static json::object user_data_json(const std::map<std::pair<std::string, std::string>, UserData>& all,
    const std::string& user_id, const std::string& item_id)
{
    // An item the user has not touched has no record and is written with the default values.
    UserData d;
    if (auto it = all.find({ user_id, item_id }); it != all.end())
        d = it->second;
    json::object o;
    o["PlaybackPositionTicks"] = 0;
    o["PlayCount"] = d.play_count;
    o["IsFavorite"] = d.favorite;
    if (!d.last_played.empty())
        o["LastPlayedDate"] = d.last_played;
    // Derived from the play count, so the two cannot disagree.
    o["Played"] = d.play_count > 0;
    o["Key"] = item_id;
    o["ItemId"] = item_id;
    return o;
}

// The same object that is nested in items as UserData, as a document of its own;
// set_favorite_reply() returns it.
std::string State::user_item_data_json(const std::string& user_id, const std::string& item_id) const
{
    return write(user_data_json(m_user_data, user_id, item_id));
}

namespace {

    using ItemView = QueryItem;

    // The cache key of a query: the user, the path and the query without StartIndex and Limit.
    std::string query_cache_key(const RecordedRequest& request, const std::string& user_id)
    {
        // The user is part of the key because playlists, favorites and play counts differ between
        // users. "Fields=Path&StartIndex=50&Limit=50" and the page after it both reduce to
        // "Fields=Path&", so paging through a result filters and sorts it once.
        std::string key = user_id + "|" + request.path + "?";
        for (const auto& part : split(request.query, '&')) {
            // The name is decoded and lowered for the comparison alone; the other parts enter the
            // key as they were sent. The same parameters in another order therefore make a
            // separate entry.
            const auto name = lower(percent_decode(part.substr(0, part.find('=')), true));
            if (name != "startindex" && name != "limit")
                key += part + "&";
        }
        return key;
    }

} // namespace

// One item in the form of BaseItemDto; nulls omitted.
struct ItemWriter {
    const State& state;
    // This and the maps below are borrowed from State, so a writer must be used while m_mutex is
    // held. The fields are filled by position.
    const std::string& server_id;
    const std::map<std::string, Track>& tracks;
    const std::map<std::string, Album>& albums;
    const std::map<std::string, Artist>& artists;
    const std::map<std::string, Playlist>& playlists;
    const std::map<std::string, Image>& images;
    const std::map<std::pair<std::string, std::string>, UserData>& user_data;
    // The user whose favorites and play counts are written, who need not be the one making the
    // request.
    std::string user_id;
    Fields fields;
    // EnableUserData=false in the query turns this off, which leaves out the UserData key.
    bool user_data_on = true;
    bool images_on = true;

    json::object user_data_of(const std::string& id) const { return user_data_json(user_data, user_id, id); }

    // The keys every item starts with.
    json::object head(const std::string& name, const std::string& id, const std::string& date) const
    {
        json::object o;
        o["Name"] = name;
        o["ServerId"] = server_id;
        o["Id"] = id;
        // Written only on request, as are Path, ParentId, MediaSources, MediaStreams and
        // ChildCount further down.
        if (fields.has("DateCreated"))
            o["DateCreated"] = date;
        if (fields.has("SortName"))
            o["SortName"] = sort_name(name);
        return o;
    }

    void add_images(json::object& o, const std::string& id) const
    {
        // With images off both keys are left out. With images on, an item that has none gets an
        // empty ImageTags object.
        if (!images_on)
            return;
        json::object tags;
        if (auto it = images.find(id); it != images.end())
            tags["Primary"] = it->second.tag;
        o["ImageTags"] = std::move(tags);
        o["BackdropImageTags"] = json::array {};
    }

    // Describes the track's one audio stream, for MediaStreams and again inside MediaSources.
    json::object stream_of(const Track& t) const
    {
        json::object s;
        s["Codec"] = t.info.codec;
        // The derived texts assume 44100 Hz and two channels when the track does not say. The
        // plain Channels and SampleRate keys are left out in that case.
        s["TimeBase"] = fmt::format("1/{}", t.info.sample_rate.value_or(44100));
        // One channel is Mono; any other count is called Stereo.
        s["DisplayTitle"] = fmt::format("{} - {}", t.info.codec, t.info.channels.value_or(2) == 1 ? "Mono" : "Stereo");
        s["IsInterlaced"] = false;
        s["ChannelLayout"] = t.info.channels.value_or(2) == 1 ? "mono" : "stereo";
        // Capped at 2147483647, the largest signed 32-bit value.
        if (t.info.bitrate)
            s["BitRate"] = std::min<std::uint64_t>(*t.info.bitrate, INT32_MAX);
        if (t.info.channels)
            s["Channels"] = *t.info.channels;
        if (t.info.sample_rate)
            s["SampleRate"] = *t.info.sample_rate;
        s["IsDefault"] = false;
        s["IsForced"] = false;
        s["IsHearingImpaired"] = false;
        s["Type"] = "Audio";
        s["Index"] = 0;
        s["IsExternal"] = false;
        s["IsTextSubtitleStream"] = false;
        s["SupportsExternalStream"] = false;
        s["Level"] = 0;
        return s;
    }

    // entry_id is given for playlist pages alone; it names the place in the playlist, not the
    // track.
    json::value track(const Track& t, const std::optional<std::string>& entry_id) const
    {
        const auto& id = t.info.id;
        json::object o = head(t.info.name, id, t.info.date_created);
        // The id a client sends back as entryIds to take this entry out.
        if (entry_id)
            o["PlaylistItemId"] = *entry_id;
        o["Container"] = t.info.container;
        if (fields.has("Path"))
            o["Path"] = t.info.file.string();
        o["RunTimeTicks"] = t.info.run_time_ticks;
        if (t.info.production_year)
            o["ProductionYear"] = *t.info.production_year;
        if (t.info.index_number)
            o["IndexNumber"] = *t.info.index_number;
        o["IsFolder"] = false;
        o["Type"] = "Audio";
        if (fields.has("ParentId") && !t.album_id.empty())
            o["ParentId"] = t.album_id;
        if (user_data_on)
            o["UserData"] = user_data_of(id);
        json::array artist_names, artist_items;
        for (std::size_t i = 0; i < t.info.artists.size(); ++i) {
            artist_names.push_back(json::value(t.info.artists[i]));
            // artist_ids may be shorter than the list of names; a name without an id gets an empty
            // one.
            artist_items.push_back(name_id(t.info.artists[i], i < t.artist_ids.size() ? t.artist_ids[i] : ""));
        }
        o["Artists"] = std::move(artist_names);
        o["ArtistItems"] = std::move(artist_items);
        // A track without an album has none of the album keys, rather than empty ones.
        if (!t.info.album.empty()) {
            o["Album"] = t.info.album;
            o["AlbumId"] = t.album_id;
            // The tag comes from the album's image, so a client can show the cover without asking
            // for the album first.
            if (auto it = images.find(t.album_id); it != images.end())
                o["AlbumPrimaryImageTag"] = it->second.tag;
        }
        if (!t.info.album_artist.empty()) {
            o["AlbumArtist"] = t.info.album_artist;
            o["AlbumArtists"] = json::array { name_id(t.info.album_artist, t.album_artist_id) };
        }
        add_images(o, id);
        // The largest part of a track, which is why it is built only on request.
        if (fields.has("MediaSources")) {
            json::object src;
            src["Protocol"] = "File";
            src["Id"] = id;
            src["Path"] = t.info.file.string();
            src["Type"] = "Default";
            src["Container"] = t.info.container;
            src["Size"] = t.file_size;
            src["Name"] = t.info.file.stem().string();
            src["IsRemote"] = false;
            src["ETag"] = id.substr(0, 16) + id.substr(16);
            src["RunTimeTicks"] = t.info.run_time_ticks;
            src["ReadAtNativeFramerate"] = false;
            src["IgnoreDts"] = false;
            src["IgnoreIndex"] = false;
            src["GenPtsInput"] = false;
            src["SupportsTranscoding"] = true;
            src["SupportsDirectStream"] = true;
            src["SupportsDirectPlay"] = true;
            src["IsInfiniteStream"] = false;
            src["UseMostCompatibleTranscodingProfile"] = false;
            src["RequiresOpening"] = false;
            src["RequiresClosing"] = false;
            src["RequiresLooping"] = false;
            src["SupportsProbing"] = true;
            src["MediaStreams"] = json::array { stream_of(t) };
            src["MediaAttachments"] = json::array {};
            src["Formats"] = json::array {};
            // Spelled Bitrate here and BitRate in the stream; JSON keys are case-sensitive.
            if (t.info.bitrate)
                src["Bitrate"] = std::min<std::uint64_t>(*t.info.bitrate, INT32_MAX);
            src["RequiredHttpHeaders"] = json::object {};
            src["TranscodingSubProtocol"] = "http";
            src["DefaultAudioStreamIndex"] = 0;
            src["HasSegments"] = false;
            o["MediaSources"] = json::array { std::move(src) };
        }
        if (fields.has("MediaStreams"))
            o["MediaStreams"] = json::array { stream_of(t) };
        o["LocationType"] = "FileSystem";
        o["MediaType"] = "Audio";
        return o;
    }

    // The totals come from the caller, because counting them takes a pass over the tracks.
    // query_items() does that once per page, while one_item() passes 0 for both.
    json::value album(const Album& a, std::size_t child_count, std::uint64_t run_time) const
    {
        json::object o = head(a.name, a.id, a.date_created);
        o["RunTimeTicks"] = run_time;
        if (a.production_year)
            o["ProductionYear"] = *a.production_year;
        o["IsFolder"] = true;
        o["Type"] = "MusicAlbum";
        if (fields.has("ChildCount"))
            o["ChildCount"] = child_count;
        if (user_data_on)
            o["UserData"] = user_data_of(a.id);
        json::array names, items;
        for (const auto& n : a.artists) {
            names.push_back(json::value(n));
            std::string aid;
            // An album stores its artists by name, so the id is searched for by name. The last
            // match wins, and a name without an artist record gets an empty id.
            for (const auto& [id, ar] : artists)
                if (ar.name == n)
                    aid = id;
            items.push_back(name_id(n, aid));
        }
        o["Artists"] = std::move(names);
        o["ArtistItems"] = std::move(items);
        o["AlbumArtist"] = a.album_artist;
        o["AlbumArtists"] = json::array { name_id(a.album_artist, a.album_artist_id) };
        add_images(o, a.id);
        o["LocationType"] = "FileSystem";
        return o;
    }

    json::value artist(const Artist& a) const
    {
        json::object o = head(a.name, a.id, a.date_created);
        o["IsFolder"] = true;
        o["Type"] = "MusicArtist";
        if (user_data_on)
            o["UserData"] = user_data_of(a.id);
        add_images(o, a.id);
        o["LocationType"] = "FileSystem";
        return o;
    }

    // child_count and run_time are again worked out by the caller, which walks the playlist's
    // entries for them.
    json::value playlist(const Playlist& p, std::size_t child_count, std::uint64_t run_time) const
    {
        json::object o = head(p.name, p.id, p.date_created);
        o["RunTimeTicks"] = run_time;
        o["IsFolder"] = true;
        o["Type"] = "Playlist";
        if (fields.has("ChildCount"))
            o["ChildCount"] = child_count;
        if (user_data_on)
            o["UserData"] = user_data_of(p.id);
        add_images(o, p.id);
        o["LocationType"] = "FileSystem";
        o["MediaType"] = "Audio";
        return o;
    }
};

// --- authentication ----------------------------------------------------------------------------

Response State::login(Ctx& ctx)
{
    bool legacy = m_options.auth == AuthMode::Legacy;
    std::optional<Authorization> auth;
    // As in token_of(), the older header is read only in Legacy mode and only when Authorization
    // is absent.
    if (auto h = ctx.request.header("Authorization"))
        auth = parse_authorization(*h);
    else if (legacy)
        if (auto x = ctx.request.header("X-Emby-Authorization"))
            auth = parse_authorization(*x);
    // A header with a foreign scheme is treated as missing, which ends in the 400 below rather
    // than a 401.
    if (auth && !(iequals(auth->scheme, "MediaBrowser") || (legacy && iequals(auth->scheme, "Emby"))))
        auth.reset();
    // A missing header and a missing key both read as "", so one test below covers both.
    auto value = [&](const char* key) {
        if (!auth)
            return std::string();
        auto it = auth->values.find(key);
        return it == auth->values.end() ? std::string() : it->second;
    };
    // The client has to identify itself in full before its credentials are looked at, so this 400
    // comes before any 401.
    for (auto key : { "client", "device", "deviceid", "version" })
        if (value(key).empty())
            return text_response(400, "Client, Device, DeviceId and Version are required");

    boost::system::error_code ec;
    // With the error code passed in, malformed JSON is reported through it instead of being
    // thrown.
    auto body = json::parse(ctx.request.body, ec);
    if (ec || !body.is_object())
        return text_response(400, "The request body is not valid JSON");
    std::optional<std::string> username, password;
    // Keys match without regard to case, and values that are not strings are ignored.
    for (const auto& [k, v] : body.as_object()) {
        if (iequals(k, "Username") && v.is_string())
            username = std::string(v.as_string());
        if (iequals(k, "Pw") && v.is_string())
            password = std::string(v.as_string());
    }
    if (!username)
        return text_response(400, "Username is required");
    const UserRecord* user = nullptr;
    // User names are compared without case, passwords exactly.
    for (const auto& [id, u] : m_users)
        if (iequals(u.info.name, *username))
            user = &u;
    // An unknown name and a wrong password get the same answer. A missing Pw counts as an empty
    // password, so a user without one can sign in.
    if (!user || user->info.password != password.value_or(""))
        return text_response(401, "Error processing request.");

    // Each login makes a new token, and earlier ones stay valid: a user can have several sessions,
    // and logout() ends just one.
    auto token = new_jellyfin_id();
    m_tokens[token]
        = TokenRecord { user->info.id, value("client"), value("device"), value("deviceid"), value("version") };
    json::object session;
    session["PlayState"] = json::object { { "CanSeek", false }, { "IsPaused", false }, { "IsMuted", false },
        { "RepeatMode", "RepeatNone" }, { "PlaybackOrder", "Default" } };
    session["AdditionalUsers"] = json::array {};
    // This object holds fixed values apart from the ids, the names and the client details taken
    // from the header.
    session["RemoteEndPoint"] = "127.0.0.1";
    session["PlayableMediaTypes"] = json::array {};
    session["Id"] = new_jellyfin_id();
    session["UserId"] = user->info.id;
    session["UserName"] = user->info.name;
    session["Client"] = value("client");
    session["LastActivityDate"] = "2024-06-01T12:00:00.0000000Z";
    session["DeviceName"] = value("device");
    session["DeviceId"] = value("deviceid");
    session["ApplicationVersion"] = value("version");
    session["IsActive"] = true;
    session["SupportsMediaControl"] = false;
    session["SupportsRemoteControl"] = false;
    session["HasCustomDeviceName"] = false;
    session["ServerId"] = m_server_id;
    session["SupportedCommands"] = json::array {};
    json::object reply;
    reply["User"] = user_json(*user, m_server_id, m_options.server_name);
    reply["SessionInfo"] = std::move(session);
    // The token the client sends from now on; authenticate() finds it in m_tokens.
    reply["AccessToken"] = token;
    reply["ServerId"] = m_server_id;
    return json_response(200, write(reply));
}

Response State::public_info(Ctx&)
{
    json::object o;
    o["LocalAddress"] = "http://127.0.0.1";
    o["ServerName"] = m_options.server_name;
    o["Version"] = m_options.version;
    o["ProductName"] = "Jellyfin Server";
    // The same id as ServerId in the other replies, so a client can recognize the server before it
    // signs in.
    o["Id"] = m_server_id;
    o["StartupWizardCompleted"] = true;
    return json_response(200, write(o));
}

// A user may act for himself, an administrator for anyone. Two equal ids pass without a look at
// the users, so a caller that needs the user to exist checks that separately.
static bool may_act_for(
    const std::map<std::string, UserRecord>& users, const std::string& actor, const std::string& target)
{
    if (actor == target)
        return true;
    auto it = users.find(actor);
    return it != users.end() && it->second.info.admin;
}

Response State::user_me(Ctx& ctx)
{
    auto it = m_users.find(ctx.user_id);
    // Happens when require_auth is off and the request has no valid token: the id is then empty.
    if (it == m_users.end())
        return text_response(400, "");
    return json_response(200, write(user_json(it->second, m_server_id, m_options.server_name)));
}

// The user's libraries (BaseItemDtoQueryResult): the one music library of the server.
Response State::user_views(Ctx& ctx)
{
    auto id = normalize_id(ctx.qs("userId"));
    // Without a userId the query is about the user of the token.
    if (id.empty())
        id = ctx.user_id;
    // Existence is tested before permission, so an unknown user is 404 even for someone who may
    // not act for others.
    if (!m_users.count(id))
        return text_response(404, "User not found");
    if (!may_act_for(m_users, ctx.user_id, id))
        return text_response(403, "");
    json::object music;
    music["Name"] = "Music";
    music["ServerId"] = m_server_id;
    music["Id"] = "7e64e319657a9516ec78490da03edccb";
    music["Etag"] = "7e64e319657a9516ec78490da03edccb";
    music["IsFolder"] = true;
    music["Type"] = "CollectionFolder";
    music["CollectionType"] = "music";
    // The library counts its albums as children, not its tracks.
    music["ChildCount"] = m_albums.size();
    music["ImageTags"] = json::object {};
    music["BackdropImageTags"] = json::array {};
    json::object reply;
    reply["Items"] = json::array { std::move(music) };
    reply["TotalRecordCount"] = 1;
    reply["StartIndex"] = 0;
    return json_response(200, write(reply));
}

// Ends the session of the token the request carries: that token is refused afterwards.
Response State::logout(Ctx& ctx)
{
    // token_of() needs a place for this result; it does not matter here.
    bool present = false;
    // Only this token goes; the user's other sessions remain signed in.
    if (auto token = token_of(ctx.request, present))
        m_tokens.erase(*token);
    return text_response(204, "");
}

Response State::user_profile(Ctx& ctx)
{
    auto id = normalize_id(ctx.params[0]);
    auto it = m_users.find(id);
    // The id is tested as well, since an id that cannot be normalized comes back empty.
    if (id.empty() || it == m_users.end())
        return text_response(404, "User not found");
    if (!may_act_for(m_users, ctx.user_id, id))
        return text_response(403, "");
    return json_response(200, write(user_json(it->second, m_server_id, m_options.server_name)));
}

static Response image_reply(const Image& image)
{
    Response r;
    r.body = image.bytes;
    r.headers.emplace_back("Content-Type", image.content_type);
    r.headers.emplace_back("Cache-Control", "public");
    // An ETag has to be in quotes on the wire, while the tag in the JSON documents is bare.
    r.headers.emplace_back("ETag", "\"" + image.tag + "\"");
    return r;
}

Response State::user_image_legacy(Ctx& ctx)
{
    // maxWidth, maxHeight and quality are ignored, as since 10.11: the upload comes back as it is.
    auto it = m_users.find(normalize_id(ctx.params[0]));
    if (it == m_users.end() || !it->second.image)
        return text_response(404, "");
    return image_reply(*it->second.image);
}

Response State::user_image(Ctx& ctx)
{
    auto id = normalize_id(ctx.qs("userId"));
    if (id.empty())
        id = ctx.user_id;
    auto it = m_users.find(id);
    // No user at all, neither in the query nor through a token, is 400; an id that is given but
    // unknown is 404.
    if (it == m_users.end())
        return text_response(id.empty() ? 400 : 404, "");
    if (!it->second.image)
        return text_response(404, "");
    return image_reply(*it->second.image);
}

// --- items -------------------------------------------------------------------------------------

Response State::items_for_user(Ctx& ctx)
{
    // The older path names the user in the path, items() in the query. Both end in query_items(),
    // and the path is part of the cache key, so their lists are cached separately.
    auto id = normalize_id(ctx.params[0]);
    if (id.empty() || !m_users.count(id))
        return text_response(404, "User not found");
    if (!may_act_for(m_users, ctx.user_id, id))
        return text_response(403, "");
    return query_items(ctx, id);
}

Response State::items(Ctx& ctx)
{
    auto id = normalize_id(ctx.qs("userId"));
    if (id.empty())
        id = ctx.user_id;
    // With require_auth off and neither a userId nor a token the id is empty, and the answer is
    // this 404.
    if (!m_users.count(id))
        return text_response(404, "User not found");
    if (!may_act_for(m_users, ctx.user_id, id))
        return text_response(403, "");
    return query_items(ctx, id);
}

// Builds the complete result, unpaged: gather by type and parent, filter, then sort. It returns
// kinds and ids instead of finished items because query_items() caches the list and writes only
// the page asked for.
std::vector<QueryItem> State::filtered_sorted_items(Ctx& ctx, const std::string& user_id)
{
    std::set<std::string> types;
    for (auto& t : ctx.list("IncludeItemTypes"))
        types.insert(lower(t));
    std::set<std::string> excluded;
    for (auto& t : ctx.list("ExcludeItemTypes"))
        excluded.insert(lower(t));
    // Without IncludeItemTypes every type is wanted, and an excluded type is out even if it is
    // also included. The names passed in must be lower case, like the two sets.
    auto wants = [&](const char* type) { return (types.empty() || types.count(type)) && !excluded.count(type); };
    auto parent = normalize_id(ctx.qs("ParentId"));
    auto id_list = ctx.list("Ids");
    bool recursive = ctx.q_true("Recursive");
    // Derived from the server's id, so it stays the same between queries. A ParentId equal to it
    // is treated as the root below.
    const std::string music_view = m_server_id.substr(0, 16) + "0000000000000001";

    std::vector<ItemView> found;
    if (!recursive && parent.empty() && id_list.empty()) {
        // The user's views, as the server answers a non-recursive query at the root.
        found.push_back({ ItemView::Kind::View, music_view, 0 });
    } else {
        std::set<std::string> ids;
        for (auto& i : id_list)
            ids.insert(normalize_id(i));
        std::set<std::string> album_artists, artist_ids, album_ids;
        for (auto& i : ctx.list("AlbumArtistIds"))
            album_artists.insert(normalize_id(i));
        for (auto& i : ctx.list("ArtistIds"))
            artist_ids.insert(normalize_id(i));
        for (auto& i : ctx.list("AlbumIds"))
            album_ids.insert(normalize_id(i));
        // Presence is remembered apart from the values. A filter that is there but has no usable
        // id then matches nothing, instead of being skipped and matching everything.
        bool has_album_artists = ctx.q("AlbumArtistIds").has_value();
        bool has_artists = ctx.q("ArtistIds").has_value();
        bool has_albums = ctx.q("AlbumIds").has_value();
        bool parent_is_root = parent.empty() || parent == music_view;
        const Playlist* parent_playlist = nullptr;
        // ParentId may name an album or a playlist. Any other id leaves the result empty.
        if (auto it = m_playlists.find(parent); it != m_playlists.end())
            parent_playlist = &it->second;

        if (wants("audio")) {
            // Goes by m_track_order, and at() expects each id in it to exist; delete_item() keeps
            // the two in step.
            for (const auto& id : m_track_order) {
                const auto& t = m_tracks.at(id);
                if (!parent_is_root && t.album_id != parent && !parent_playlist)
                    continue;
                // Each track is tested once, so one that is in the playlist twice appears once
                // here, and in library order. playlist_items() is the route that keeps the
                // playlist's own order and repeats.
                if (parent_playlist
                    && std::none_of(parent_playlist->entries.begin(), parent_playlist->entries.end(),
                        [&](const PlaylistEntry& e) { return e.item_id == id; }))
                    continue;
                if (has_album_artists && !album_artists.count(t.album_artist_id))
                    continue;
                // One shared artist is enough. The separate filters all have to hold.
                if (has_artists && std::none_of(t.artist_ids.begin(), t.artist_ids.end(), [&](const std::string& a) {
                        return artist_ids.count(a) > 0;
                    }))
                    continue;
                if (has_albums && !album_ids.count(t.album_id))
                    continue;
                found.push_back({ ItemView::Kind::Track, id, t.order });
            }
        }
        // Albums exist only at the root. ArtistIds leaves them out altogether, while
        // AlbumArtistIds narrows them down.
        if (wants("musicalbum") && parent_is_root && !has_artists) {
            for (const auto& [id, a] : m_albums) {
                if (has_album_artists && !album_artists.count(a.album_artist_id))
                    continue;
                if (has_albums && !album_ids.count(id))
                    continue;
                found.push_back({ ItemView::Kind::Album, id, a.order });
            }
        }
        // A filter by album or artist is about tracks and albums, so it leaves no artists in the
        // result, and likewise no playlists.
        if (wants("musicartist") && parent_is_root && !has_album_artists && !has_albums && !has_artists) {
            for (const auto& [id, a] : m_artists)
                found.push_back({ ItemView::Kind::Artist, id, a.order });
        }
        if (wants("playlist") && parent_is_root && !has_album_artists && !has_albums && !has_artists) {
            for (const auto& [id, p] : m_playlists)
                if (can_edit_playlist(p, user_id) || p.is_public)
                    found.push_back({ ItemView::Kind::Playlist, id, p.order });
        }
        // The kinds were gathered one after another; this merges them by their order numbers. It
        // is the final order when there is no SortBy, and it decides between equal items when
        // there is one.
        std::sort(found.begin(), found.end(), [](const ItemView& a, const ItemView& b) { return a.order < b.order; });
        // Ids selects but does not order: the items come back in the order set above, not in the
        // order of the list.
        if (!id_list.empty())
            std::erase_if(found, [&](const ItemView& v) { return !ids.count(v.id); });
    }

    // at() throws for an unknown id, which cannot happen here: the ids were taken from these maps
    // under the same lock.
    auto name_of = [&](const ItemView& v) -> std::string {
        switch (v.kind) {
        case ItemView::Kind::Track:
            return m_tracks.at(v.id).info.name;
        case ItemView::Kind::Album:
            return m_albums.at(v.id).name;
        case ItemView::Kind::Artist:
            return m_artists.at(v.id).name;
        case ItemView::Kind::Playlist:
            return m_playlists.at(v.id).name;
        case ItemView::Kind::View:
            return "Music";
        }
        return {};
    };
    // An item without a record counts as not favorite and not played.
    auto data_of = [&](const ItemView& v) {
        auto it = m_user_data.find({ user_id, v.id });
        return it == m_user_data.end() ? UserData {} : it->second;
    };

    // Filters.
    std::set<std::string> filters;
    for (auto& f : ctx.list("Filters"))
        filters.insert(lower(f));
    // Three states: unset means no filter, false keeps just the items that are not favorites. The
    // same goes for `played`.
    std::optional<bool> favorite;
    if (auto v = ctx.q("IsFavorite"))
        favorite = iequals(*v, "true");
    // The Filters list is read after the single parameter and overrides it.
    if (filters.count("isfavorite"))
        favorite = true;
    std::optional<bool> played;
    if (auto v = ctx.q("IsPlayed"))
        played = iequals(*v, "true");
    if (filters.count("isplayed"))
        played = true;
    // Read last, so it wins if both IsPlayed and IsUnplayed are listed.
    if (filters.count("isunplayed"))
        played = false;
    auto search = lower(ctx.qs("SearchTerm"));
    auto starts = lower(ctx.qs("NameStartsWith"));
    std::erase_if(found, [&](const ItemView& v) {
        if (favorite && data_of(v).favorite != *favorite)
            return true;
        if (played && (data_of(v).play_count > 0) != *played)
            return true;
        auto n = lower(name_of(v));
        // The search term may stand anywhere in the name, articles included.
        if (!search.empty() && n.find(search) == std::string::npos)
            return true;
        // The prefix is compared with the sort name, so "wa" finds "The Wall" and "the" does not.
        if (!starts.empty() && sort_name(name_of(v)).rfind(starts, 0) != 0)
            return true;
        return false;
    });

    // Sort: extra SortBy keys take the first SortOrder.
    auto keys = ctx.list("SortBy");
    // The orders are matched to the keys by position.
    auto orders = ctx.list("SortOrder");
    // Gives each key as a pair of text and number. A key uses one half and leaves the other the
    // same for all items, so a single comparison serves both sorts, and numbers are not compared
    // as text.
    auto field = [&](const ItemView& v, const std::string& key) -> std::pair<std::string, std::uint64_t> {
        auto k = lower(key);
        const Track* t = v.kind == ItemView::Kind::Track ? &m_tracks.at(v.id) : nullptr;
        const Album* a = v.kind == ItemView::Kind::Album ? &m_albums.at(v.id) : nullptr;
        if (k == "sortname")
            return { sort_name(name_of(v)), 0 };
        if (k == "name")
            return { lower(name_of(v)), 0 };
        if (k == "datecreated") {
            if (t)
                return { t->info.date_created, 0 };
            if (a)
                return { a->date_created, 0 };
            if (v.kind == ItemView::Kind::Artist)
                return { m_artists.at(v.id).date_created, 0 };
            if (v.kind == ItemView::Kind::Playlist)
                return { m_playlists.at(v.id).date_created, 0 };
            return {};
        }
        // Items without the property get an empty text or a 0, which puts them first in ascending
        // order.
        if (k == "album")
            return { t ? sort_name(t->info.album) : std::string(), 0 };
        if (k == "albumartist")
            return { t ? sort_name(t->info.album_artist) : a ? sort_name(a->album_artist) : std::string(), 0 };
        if (k == "artist")
            return { t && !t->info.artists.empty() ? sort_name(t->info.artists.front()) : std::string(), 0 };
        if (k == "playcount")
            return { {}, data_of(v).play_count };
        if (k == "dateplayed")
            return { data_of(v).last_played, 0 };
        if (k == "runtime")
            return { {}, t ? t->info.run_time_ticks : 0 };
        // The release date is known only as a year, so both keys sort alike.
        if (k == "productionyear" || k == "premieredate")
            return { {},
                static_cast<std::uint64_t>(t ? t->info.production_year.value_or(0)
                        : a                  ? a->production_year.value_or(0)
                                             : 0) };
        if (k == "indexnumber")
            return { {}, static_cast<std::uint64_t>(t ? t->info.index_number.value_or(0) : 0) };
        // A hash of the id looks shuffled but is the same for each request, so the pages of a
        // random order neither repeat nor miss items.
        if (k == "random")
            return { {}, std::hash<std::string> {}(v.id) };
        // An unknown key makes all items equal and so leaves their order to the other keys.
        return {};
    };
    if (!keys.empty()) {
        // Each item's sort fields are computed once, not inside every comparison.
        std::vector<bool> descending(keys.size());
        // SortBy=Album,IndexNumber,Name with SortOrder=Descending,Ascending sorts descending,
        // ascending and, for the third key, descending again as the first order says. Without any
        // SortOrder all keys ascend.
        for (std::size_t i = 0; i < keys.size(); ++i)
            descending[i] = iequals(i < orders.size() ? orders[i]
                    : orders.empty()                  ? std::string("Ascending")
                                                      : orders[0],
                "Descending");
        std::vector<std::vector<std::pair<std::string, std::uint64_t>>> values(found.size());
        for (std::size_t n = 0; n < found.size(); ++n)
            for (const auto& key : keys)
                values[n].push_back(field(found[n], key));
        // Positions are sorted instead of the items, so that values[n] keeps belonging to
        // found[n].
        std::vector<std::size_t> permutation(found.size());
        for (std::size_t n = 0; n < permutation.size(); ++n)
            permutation[n] = n;
        // The stable sort leaves items that are equal in every key in the order they had before.
        std::stable_sort(permutation.begin(), permutation.end(), [&](std::size_t x, std::size_t y) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                const auto& fx = values[x][i];
                const auto& fy = values[y][i];
                // The next key is consulted only when this one is equal.
                if (fx == fy)
                    continue;
                // Descending swaps the operands instead of negating the result; a negated
                // comparison would call equal items smaller than each other, which the sort does
                // not allow.
                return descending[i] ? fy < fx : fx < fy;
            }
            return false;
        });
        std::vector<ItemView> sorted;
        sorted.reserve(found.size());
        // Each position occurs once, so each item is moved from once.
        for (std::size_t n : permutation)
            sorted.push_back(std::move(found[n]));
        found = std::move(sorted);
    }

    return found;
}

Response State::query_items(Ctx& ctx, const std::string& user_id)
{
    // One flag serves both numbers.
    bool bad = false;
    auto start = parse_count(ctx.q("StartIndex"), bad).value_or(0);
    auto limit = parse_count(ctx.q("Limit"), bad);
    if (bad)
        return text_response(400, "Invalid StartIndex or Limit");

    // handle() raises m_generation for each request that is not a GET or HEAD. One mismatch drops
    // all cached lists, since any of them may hold an item that has changed or is gone.
    if (m_query_cache_generation != m_generation) {
        m_query_cache.clear();
        m_query_cache_generation = m_generation;
    }
    const std::string cache_key = query_cache_key(ctx.request, user_id);
    auto cached = m_query_cache.find(cache_key);
    if (cached == m_query_cache.end()) {
        // filtered_sorted_items() runs only on a miss. Its result holds the whole list, so the
        // next page with the same filters is a lookup.
        cached = m_query_cache.emplace(cache_key, filtered_sorted_items(ctx, user_id)).first;
    }
    // A reference into the cache, valid because nothing below changes the cache and the lock stays
    // held.
    const std::vector<ItemView>& found = cached->second;

    // Track counts and run times per album, counted once per page that shows albums.
    std::optional<std::map<std::string, std::pair<std::size_t, std::uint64_t>>> album_totals;
    auto album_total = [&](const std::string& album_id) {
        // The pass over the tracks is put off until the first album is written, so a page of
        // tracks does not pay for it.
        if (!album_totals) {
            album_totals.emplace();
            for (const auto& [tid, t] : m_tracks) {
                auto& total = (*album_totals)[t.album_id];
                total.first += 1;
                total.second += t.info.run_time_ticks;
            }
        }
        auto it = album_totals->find(album_id);
        // An album without tracks is not in the map and gets zeros.
        return it == album_totals->end() ? std::pair<std::size_t, std::uint64_t> {} : it->second;
    };

    auto fields = fields_of(ctx.list("Fields"));
    // Names the user being queried, so an administrator sees that user's favorites and play
    // counts.
    ItemWriter writer { *this, m_server_id, m_tracks, m_albums, m_artists, m_playlists, m_images, m_user_data, user_id,
        fields, ctx.q_true("EnableUserData", true), ctx.q_true("EnableImages", true) };
    // Called by page_json() for the positions on the page alone. `i` counts in the whole result,
    // not from the start of the page.
    auto write_item = [&](std::uint64_t i) -> json::value {
        const auto& v = found[i];
        switch (v.kind) {
        case ItemView::Kind::Track:
            return writer.track(m_tracks.at(v.id), std::nullopt);
        case ItemView::Kind::Album: {
            const auto [n, ticks] = album_total(v.id);
            return writer.album(m_albums.at(v.id), n, ticks);
        }
        case ItemView::Kind::Artist:
            return writer.artist(m_artists.at(v.id));
        case ItemView::Kind::Playlist: {
            const auto& p = m_playlists.at(v.id);
            std::size_t n = 0;
            std::uint64_t ticks = 0;
            // Entries whose track has been deleted are not counted, so the number agrees with what
            // playlist_items() lists.
            for (const auto& e : p.entries)
                if (auto it = m_tracks.find(e.item_id); it != m_tracks.end()) {
                    ++n;
                    ticks += it->second.info.run_time_ticks;
                }
            return writer.playlist(p, n, ticks);
        }
        // The one library; it has no record in the maps, so its object is written by hand.
        case ItemView::Kind::View: {
            json::object o;
            o["Name"] = "Music";
            o["ServerId"] = m_server_id;
            o["Id"] = v.id;
            o["IsFolder"] = true;
            o["Type"] = "CollectionFolder";
            o["CollectionType"] = "music";
            o["LocationType"] = "FileSystem";
            return o;
        }
        }
        return {};
    };
    // The total is the number of items left after filtering.
    return json_response(200, page_json(found.size(), start, limit, write_item));
}

Response State::one_item(Ctx& ctx, const std::string& user_id, const std::string& raw_id)
{
    auto id = normalize_id(raw_id);
    // A single item is written with every optional key, whatever the Fields parameter says.
    Fields all;
    all.all = true;
    ItemWriter writer { *this, m_server_id, m_tracks, m_albums, m_artists, m_playlists, m_images, m_user_data, user_id,
        all, true, true };
    (void)ctx;
    // The id does not tell what kind of item it is, so the maps are tried in turn.
    if (auto it = m_tracks.find(id); it != m_tracks.end())
        return json_response(200, write(writer.track(it->second, std::nullopt)));
    if (auto it = m_albums.find(id); it != m_albums.end())
        return json_response(200, write(writer.album(it->second, 0, 0)));
    if (auto it = m_artists.find(id); it != m_artists.end())
        return json_response(200, write(writer.artist(it->second)));
    if (auto it = m_playlists.find(id); it != m_playlists.end())
        return json_response(200, write(writer.playlist(it->second, it->second.entries.size(), 0)));
    return text_response(404, "Item not found");
}

Response State::item_for_user(Ctx& ctx)
{
    // The older path has the user first and the item second; both are checked before the item is
    // looked up.
    auto user = normalize_id(ctx.params[0]);
    if (user.empty() || !m_users.count(user))
        return text_response(404, "User not found");
    if (!may_act_for(m_users, ctx.user_id, user))
        return text_response(403, "");
    return one_item(ctx, user, ctx.params[1]);
}

Response State::item(Ctx& ctx)
{
    auto user = normalize_id(ctx.qs("userId"));
    if (user.empty())
        user = ctx.user_id;
    // With no userId the user asks for himself, and this passes.
    if (!may_act_for(m_users, ctx.user_id, user))
        return text_response(403, "");
    return one_item(ctx, user, ctx.params[0]);
}

Response State::delete_item(Ctx& ctx)
{
    auto id = normalize_id(ctx.params[0]);
    // The count test comes first because at() throws for an unknown user, such as the empty id
    // when no token is required.
    bool admin = m_users.count(ctx.user_id) && m_users.at(ctx.user_id).info.admin;
    if (auto it = m_playlists.find(id); it != m_playlists.end()) {
        // Being an editor is not enough: a playlist is deleted by its owner or an administrator.
        if (it->second.owner != ctx.user_id && !admin)
            return text_response(401, "");
        m_playlists.erase(it);
        return text_response(204, "");
    }
    if (m_tracks.count(id) || m_albums.count(id) || m_artists.count(id)) {
        if (!admin)
            return text_response(401, "");
        // The id is in one of these containers, and erasing it from the others does nothing.
        // m_track_order must lose it too, or the next query would look up a missing track and
        // throw. Playlist entries that name a deleted track stay and are skipped when the playlist
        // is listed.
        m_tracks.erase(id);
        std::erase(m_track_order, id);
        m_albums.erase(id);
        m_artists.erase(id);
        return text_response(204, "");
    }
    return text_response(404, "Item not found");
}

Response State::item_image(Ctx& ctx)
{
    // Other image types do not exist here. The optional index in the path is not looked at.
    if (!iequals(ctx.params[1], "Primary"))
        return text_response(404, "");
    auto it = m_images.find(normalize_id(ctx.params[0]));
    if (it == m_images.end())
        return text_response(404, "");
    return image_reply(it->second);
}

// --- playlists ---------------------------------------------------------------------------------

bool State::can_edit_playlist(const Playlist& p, const std::string& user) const
{
    // The owner, the listed editors and administrators may change a playlist. The read routes use
    // the same test, joined with is_public.
    if (p.owner == user)
        return true;
    if (std::find(p.editors.begin(), p.editors.end(), user) != p.editors.end())
        return true;
    auto it = m_users.find(user);
    return it != m_users.end() && it->second.info.admin;
}

Response State::playlist_items(Ctx& ctx)
{
    auto it = m_playlists.find(normalize_id(ctx.params[0]));
    if (it == m_playlists.end())
        return text_response(404, "Playlist not found");
    const auto& p = it->second;
    // Decides whose favorites and play counts are shown. Permission is judged below by the user
    // who is asking.
    auto user = normalize_id(ctx.qs("userId"));
    if (user.empty())
        user = ctx.user_id;
    // A public playlist can be read by others, but changing it still takes can_edit_playlist().
    if (!can_edit_playlist(p, ctx.user_id) && !p.is_public)
        return text_response(403, "");
    bool bad = false;
    auto start = parse_count(ctx.q("StartIndex"), bad).value_or(0);
    auto limit = parse_count(ctx.q("Limit"), bad);
    if (bad)
        return text_response(400, "Invalid StartIndex or Limit");
    // Every visible entry is loaded, then Skip(StartIndex) and Take(Limit).
    std::vector<const PlaylistEntry*> visible;
    // Filtered before paging, so StartIndex, Limit and TotalRecordCount all count entries that can
    // be shown.
    for (const auto& e : p.entries)
        if (m_tracks.count(e.item_id))
            visible.push_back(&e);
    auto fields = fields_of(ctx.list("Fields"));
    ItemWriter writer { *this, m_server_id, m_tracks, m_albums, m_artists, m_playlists, m_images, m_user_data, user,
        fields, ctx.q_true("EnableUserData", true), ctx.q_true("EnableImages", true) };
    return json_response(200, page_json(visible.size(), start, limit, [&](std::uint64_t i) {
        // The entry's own id goes along, since the same track may be in the list more than once.
        return writer.track(m_tracks.at(visible[i]->item_id), visible[i]->entry_id);
    }));
}

Response State::playlist_add(Ctx& ctx)
{
    auto it = m_playlists.find(normalize_id(ctx.params[0]));
    if (it == m_playlists.end())
        return text_response(404, "Playlist not found");
    if (!can_edit_playlist(it->second, ctx.user_id))
        return text_response(403, "");
    std::vector<std::string> ids;
    // All ids are checked before the playlist is touched, so one bad id means nothing is added.
    for (auto& raw : ctx.list("ids")) {
        auto id = normalize_id(raw);
        if (id.empty())
            return text_response(400, "The value '" + raw + "' is not valid.");
        ids.push_back(id);
    }
    // Ids that are well formed but name no track are passed over without an error. With
    // random_entry_ids each entry gets an id of its own; without it the entry id is the track's
    // id, so a track added twice has two entries with the same id.
    for (const auto& id : ids)
        if (m_tracks.count(id))
            it->second.entries.push_back(PlaylistEntry { m_options.random_entry_ids ? new_jellyfin_id() : id, id });
    return text_response(204, "");
}

Response State::playlist_remove(Ctx& ctx)
{
    auto it = m_playlists.find(normalize_id(ctx.params[0]));
    if (it == m_playlists.end())
        return text_response(404, "Playlist not found");
    if (!can_edit_playlist(it->second, ctx.user_id))
        return text_response(403, "");
    // Entry ids are compared as exact strings; one that matches nothing is still a success.
    auto wanted = ctx.list("entryIds");
    // Removes each entry that matches, which takes out all repeats of a track when entry ids equal
    // track ids.
    std::erase_if(it->second.entries,
        [&](const PlaylistEntry& e) { return std::find(wanted.begin(), wanted.end(), e.entry_id) != wanted.end(); });
    return text_response(204, "");
}

Response State::playlist_create(Ctx& ctx)
{
    // The values may come in the query, in the JSON body or in both. The body's name and user
    // replace those of the query, while its ids are added after them.
    std::optional<std::string> name = ctx.q("name");
    std::vector<std::string> raw_ids = ctx.list("ids");
    std::string owner = normalize_id(ctx.qs("userId"));
    bool is_public = false;
    // The body is optional, but if there is one it has to be a JSON object.
    if (!ctx.request.body.empty()) {
        boost::system::error_code ec;
        auto body = json::parse(ctx.request.body, ec);
        if (ec || !body.is_object())
            return text_response(400, "The request body is not valid JSON");
        for (const auto& [k, v] : body.as_object()) {
            if (iequals(k, "Name") && v.is_string())
                name = std::string(v.as_string());
            else if (iequals(k, "Ids") && v.is_array()) {
                for (const auto& e : v.as_array()) {
                    if (!e.is_string())
                        return text_response(400, "Ids must be strings");
                    raw_ids.emplace_back(e.as_string());
                }
            } else if (iequals(k, "UserId") && v.is_string())
                owner = normalize_id(v.as_string());
            else if (iequals(k, "IsPublic") && v.is_bool())
                is_public = v.as_bool();
        }
    }
    if (!name)
        return text_response(400, "The Name field is required.");
    // Without a user in either place the playlist belongs to the one who asks.
    if (owner.empty())
        owner = ctx.user_id;
    if (!may_act_for(m_users, ctx.user_id, owner))
        return text_response(403, "");
    // Built on the side and stored at the very end, so a bad id in the list leaves no half-made
    // playlist behind.
    Playlist p;
    p.id = new_jellyfin_id();
    p.name = *name;
    p.owner = owner;
    p.is_public = is_public;
    // Taken from the server-wide counter before the date, which is computed from it.
    p.order = ++m_order;
    p.date_created = new_date(p.order);
    for (const auto& raw : raw_ids) {
        auto id = normalize_id(raw);
        if (id.empty())
            return text_response(400, "The value '" + raw + "' is not valid.");
        // Unknown tracks are dropped, as in playlist_add().
        if (m_tracks.count(id))
            p.entries.push_back(PlaylistEntry { m_options.random_entry_ids ? new_jellyfin_id() : id, id });
    }
    // Copied first, because the next line moves the playlist and its id with it.
    auto id = p.id;
    m_playlists[id] = std::move(p);
    return json_response(200, write(json::object { { "Id", id } }));
}

Response State::playlist_update(Ctx& ctx)
{
    auto it = m_playlists.find(normalize_id(ctx.params[0]));
    if (it == m_playlists.end())
        return text_response(404, "Playlist not found");
    if (!can_edit_playlist(it->second, ctx.user_id))
        return text_response(403, "");
    boost::system::error_code ec;
    auto body = json::parse(ctx.request.body, ec);
    if (ec || !body.is_object())
        return text_response(400, "The request body is not valid JSON");
    // Keys that are absent leave their part of the playlist as it is. Each key takes effect when
    // it is reached, in the order of the body.
    for (const auto& [k, v] : body.as_object()) {
        if (iequals(k, "Name") && v.is_string())
            it->second.name = std::string(v.as_string());
        else if (iequals(k, "IsPublic") && v.is_bool())
            it->second.is_public = v.as_bool();
        else if (iequals(k, "Ids") && v.is_array()) {
            // Ids replaces the whole list. The new one is built on the side, so a bad id leaves
            // the old entries in place. Well-formed ids are kept without a look at the tracks;
            // playlist_items() skips those that name none.
            std::vector<PlaylistEntry> entries;
            for (const auto& e : v.as_array()) {
                // A value that is not a string is handled like a bad id.
                auto id = e.is_string() ? normalize_id(e.as_string()) : std::string();
                if (id.empty())
                    return text_response(400, "Ids must be ids");
                entries.push_back(PlaylistEntry { m_options.random_entry_ids ? new_jellyfin_id() : id, id });
            }
            it->second.entries = std::move(entries);
        }
    }
    return text_response(204, "");
}

Response State::playlist_get(Ctx& ctx)
{
    auto it = m_playlists.find(normalize_id(ctx.params[0]));
    if (it == m_playlists.end())
        return text_response(404, "Playlist not found");
    const auto& p = it->second;
    json::array shares, items;
    // An editor is by definition someone who may edit, so the flag is fixed.
    for (const auto& e : p.editors)
        shares.push_back(json::object { { "UserId", e }, { "CanEdit", true } });
    // The entries' track ids in playlist order, repeats included. Unlike playlist_items(), this
    // does not leave out deleted tracks.
    for (const auto& e : p.entries)
        items.push_back(json::value(e.item_id));
    return json_response(
        200, write(json::object { { "OpenAccess", p.is_public }, { "Shares", shares }, { "ItemIds", items } }));
}

// --- favorites ---------------------------------------------------------------------------------

Response State::set_favorite_reply(Ctx& ctx, const std::string& user_id, const std::string& raw_item)
{
    auto item = normalize_id(raw_item);
    if (!m_users.count(user_id))
        return text_response(404, "User not found");
    if (!may_act_for(m_users, ctx.user_id, user_id))
        return text_response(403, "");
    // Albums, artists and playlists can be favorites as well as tracks.
    if (!m_tracks.count(item) && !m_albums.count(item) && !m_artists.count(item) && !m_playlists.count(item))
        return text_response(404, "Item not found");
    // The subscript creates the record on first use. POST sets the mark and DELETE clears it;
    // repeating either changes nothing, and the play count is left alone.
    m_user_data[{ user_id, item }].favorite = iequals(ctx.request.method, "POST");
    return json_response(200, user_item_data_json(user_id, item));
}

Response State::favorite(Ctx& ctx)
{
    // The newer path takes the user from the query; the legacy one has it in the path.
    auto user = normalize_id(ctx.qs("userId"));
    if (user.empty())
        user = ctx.user_id;
    return set_favorite_reply(ctx, user, ctx.params[0]);
}

Response State::favorite_legacy(Ctx& ctx)
{
    return set_favorite_reply(ctx, normalize_id(ctx.params[0]), ctx.params[1]);
}

// --- audio -------------------------------------------------------------------------------------

Response State::audio_stream(Ctx& ctx)
{
    // The last path segment: "stream", or "stream" with a container such as "stream.mp3".
    const auto& segment = ctx.params[1];
    auto dot = segment.find('.');
    if (!iequals(segment.substr(0, dot), "stream"))
        return text_response(404, "");
    auto it = m_tracks.find(normalize_id(ctx.params[0]));
    if (it == m_tracks.end())
        return text_response(404, "");
    const Track& t = it->second;
    // static=true asks for the file as it is, even when the path names a container.
    bool is_static = ctx.q_true("static");
    std::string container = dot == std::string::npos ? std::string() : lower(segment.substr(dot + 1));

    if (is_static || container.empty()) {
        // The file itself, with ranges.
        Response r;
        r.headers.emplace_back("Content-Type", content_type_for_container(t.info.container));
        r.headers.emplace_back("Accept-Ranges", "bytes");
        r.headers.emplace_back("ETag", fmt::format("\"{}\"", t.info.id.substr(0, 16)));
        std::uint64_t size = t.file_size;
        auto range = ctx.request.header("Range");
        // The whole file with status 200, which is what the early returns below send. A Range
        // header that cannot be used is thus ignored rather than refused.
        r.file = BodyFile { t.info.file, 0, size };
        // ignore_range imitates a server without range support, although Accept-Ranges is still
        // sent.
        if (!range || ctx.fault.ignore_range)
            return r;
        std::string spec = *range;
        // One byte range is supported; a list of several gets the whole file.
        if (spec.rfind("bytes=", 0) != 0 || spec.find(',') != std::string::npos)
            return r;
        spec = spec.substr(6);
        auto dash = spec.find('-');
        if (dash == std::string::npos)
            return r;
        bool bad = false;
        // Nothing before the dash gives nullopt without an error, which marks the suffix form. A
        // bad number gives nullopt with the flag set, and the two are told apart below.
        auto first = parse_count(spec.substr(0, dash), bad);
        std::optional<std::uint64_t> last;
        // "500-" has nothing after the dash and leaves `last` unset, meaning up to the end of the
        // file.
        if (dash + 1 < spec.size()) {
            std::uint64_t n = 0;
            auto tail = spec.substr(dash + 1);
            auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), n);
            if (ec != std::errc {} || p != tail.data() + tail.size())
                return r;
            last = n;
        }
        // Both ends are inclusive, so the last byte of the file is size - 1. The test keeps an
        // empty file from wrapping around.
        std::uint64_t a = 0, b = size ? size - 1 : 0;
        if (!first) {
            if (!last || bad)
                return r;
            // For "-500" of a 2000-byte file this starts at 1500. A suffix longer than the file
            // starts at 0.
            a = *last >= size ? 0 : size - *last; // suffix form: the last n bytes
        } else {
            a = *first;
            // An end past the file is cut back: "1500-9999" of 2000 bytes ends at 1999.
            if (last)
                b = std::min(*last, b);
            // An end before the start is malformed and gets the whole file, not a 416.
            if (last && *last < a)
                return r;
        }
        // Also reached by "-0", where the start equals the size, and by any usable range on an
        // empty file.
        if (a >= size) {
            Response unsatisfiable = text_response(416, "");
            unsatisfiable.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
            return unsatisfiable;
        }
        r.status = 206;
        // The third value is a length, hence the + 1: "100-199" is 100 bytes from offset 100,
        // announced as "bytes 100-199/1000" for a file of 1000.
        r.file = BodyFile { t.info.file, a, b - a + 1 };
        r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", a, b, size));
        return r;
    }

    // A transcode: MP3 at 320 kbit/s from startTimeTicks, chunked, no ranges (a Range header is ignored).
    auto file = t.info.file;
    bool bad = false;
    // A start that is not a valid number counts as 0, so the stream begins at the start.
    auto ticks = parse_count(ctx.q("startTimeTicks"), bad).value_or(0);
    // Transcoding can take long, and the other connections need m_mutex meanwhile. From here on
    // nothing of State may be touched.
    ctx.lock.unlock();
    Response r;
    try {
        auto mp3 = transcode_mp3(file);
        auto offset = mp3_offset_for_ticks(mp3, ticks);
        std::error_code ec;
        auto size = std::filesystem::file_size(mp3, ec);
        // The offset is limited to the size, so a start beyond the end gives an empty body rather
        // than a length that wraps around.
        r.file = BodyFile { mp3, std::min(offset, size), size - std::min(offset, size) };
    } catch (const std::exception& e) {
        // A failed transcode is reported to the client with its message, instead of the exception
        // leaving the handler.
        return text_response(500, e.what());
    }
    // Without an announced length the client has to read to the final chunk to learn how long the
    // stream is.
    r.chunked = true;
    r.headers.emplace_back("Content-Type", "audio/mpeg");
    return r;
}

// --- track analysis ----------------------------------------------------------------------------

Response State::analysis_capabilities(Ctx&)
{
    // With the analysis switched off its routes answer as if they did not exist.
    if (!m_analysis_enabled)
        return text_response(404, "");
    const auto& c = m_capabilities;
    // A scripted body is sent as it stands with the scripted status, even for an error status.
    if (c.body)
        return json_response(c.http_status, *c.body);
    if (c.http_status < 200 || c.http_status > 299)
        return text_response(c.http_status, "");
    // Doubled braces stand for single ones in the format string.
    return json_response(c.http_status,
        fmt::format("{{\"apiVersion\":{},\"schemaVersion\":{},\"algorithmVersion\":{},"
                    "\"analysisAvailable\":{}}}",
            c.api_version, c.schema_version, quote(c.algorithm_version), c.analysis_available ? "true" : "false"));
}

Response State::analysis_step(Ctx& ctx, bool analyze)
{
    if (!m_analysis_enabled)
        return text_response(404, "");
    auto id = normalize_id(ctx.params[0]);
    if (id.empty())
        return text_response(400, "");
    auto track_it = m_tracks.find(id);
    auto it = m_analysis.find(id);
    // Either a track or a prepared analysis is enough, so a test can script an id that is not in
    // the library.
    if (track_it == m_tracks.end() && it == m_analysis.end())
        return text_response(404, "");
    if (it == m_analysis.end())
        it = m_analysis.emplace(id, AnalysisState {}).first;
    auto& a = it->second;
    // Without a script an item goes through a whole run, one step per request: stale, queued,
    // running, ready.
    if (a.script.empty())
        a.script = { AnalysisStep { 200, "stale" }, AnalysisStep { 202, "queued" }, AnalysisStep { 200, "running" },
            AnalysisStep { 200, "ready" } };
    // The last step is repeated once the script has run out, so a finished item stays ready. It is
    // not looked up again, so the counter can move on at once.
    const AnalysisStep step = a.script[std::min(a.next, a.script.size() - 1)];
    // Both GET and POST use up a step, including a GET that ends in a 304.
    ++a.next;

    const auto& d = a.doc;
    double duration = d.duration_seconds;
    // Run times are in ticks of 100 ns: 1,800,000,000 ticks are 180 s.
    if (duration <= 0 && track_it != m_tracks.end())
        duration = static_cast<double>(track_it->second.info.run_time_ticks) / 1e7;
    // A tag given by the step is used in any status. Otherwise there is one only for a ready
    // result, made from the file revision, so it changes with the file.
    std::optional<std::string> etag = step.etag;
    if (!etag && step.status == "ready")
        etag = "\"" + d.file_revision + "\"";

    Response r;
    r.status = step.http_status;
    if (step.retry_after)
        r.headers.emplace_back("Retry-After", *step.retry_after);
    if (etag)
        r.headers.emplace_back("ETag", *etag);
    auto inm = ctx.request.header("If-None-Match");
    // Only a GET for a ready result can be answered with "not modified"; a POST always gets its
    // step. The comparison is exact, apart from "*", which matches any tag.
    if (!analyze && inm && etag && step.http_status == 200 && step.status == "ready"
        && (*inm == *etag || *inm == "*")) {
        // The ETag and Retry-After headers set above go out with the 304.
        r.status = 304;
        return r;
    }
    // A scripted body replaces the document built below, whatever the status says.
    if (step.body) {
        r.body = *step.body;
        r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        return r;
    }
    // Errors, 204 and steps without a status have just their headers and no document.
    if (step.http_status < 200 || step.http_status > 299 || step.http_status == 204 || step.status.empty())
        return r;

    // The ids default to the one that was asked for; a test can set others to send a reply that
    // does not fit its request.
    std::string out = fmt::format(
        "{{\"schemaVersion\":{},\"itemId\":{}", d.schema_version, quote(d.item_id.empty() ? id : d.item_id));
    out += fmt::format(",\"mediaSourceId\":{}", quote(d.media_source_id.empty() ? id : d.media_source_id));
    out += fmt::format(",\"status\":{}", quote(step.status));
    // An empty value leaves its key out of the document.
    if (!d.algorithm_version.empty())
        out += fmt::format(",\"algorithmVersion\":{}", quote(d.algorithm_version));
    if (!d.file_revision.empty())
        out += fmt::format(",\"fileRevision\":{}", quote(d.file_revision));
    // A fixed job id appears in every status. Otherwise it is shown only while the work is
    // pending, and the counter is raised just once, so the queued and the running step both say
    // "job-1".
    if (d.job_id)
        out += fmt::format(",\"jobId\":{}", quote(*d.job_id));
    else if (step.status == "queued" || step.status == "running")
        out += fmt::format(",\"jobId\":{}", quote(fmt::format("job-{}", a.jobs ? a.jobs : ++a.jobs)));
    if (step.status == "ready") {
        std::vector<double> beats = d.beats;
        // Without prepared beats an even grid is made from the tempo: 120 bpm gives 0, 0.5, 1.0
        // and so on up to the duration. The bpm test keeps the step finite and above zero.
        if (beats.empty() && d.bpm > 0)
            for (double b = 0; b <= duration; b += 60.0 / d.bpm)
                beats.push_back(b);
        auto boundaries = d.boundaries;
        // Made up only when the beats were not prepared either. A track of 180 s gets boundaries
        // at 60 s and 120 s.
        if (boundaries.empty() && d.beats.empty() && duration > 0)
            boundaries = { { duration / 3, 0.8 }, { 2 * duration / 3, 0.6 } };
        // The times go through number(), so whole seconds still have a decimal point.
        out += fmt::format(",\"result\":{{\"durationSeconds\":{},\"beatTimestampsSeconds\":[", number(duration));
        for (std::size_t i = 0; i < beats.size(); ++i)
            out += fmt::format("{}{}", i ? "," : "", number(beats[i]));
        out += "],\"boundaries\":[";
        for (std::size_t i = 0; i < boundaries.size(); ++i)
            out += fmt::format("{}{{\"timeSeconds\":{},\"confidence\":{}}}", i ? "," : "", number(boundaries[i].first),
                number(boundaries[i].second));
        out += "]}";
    }
    // Closes the document; the result object, if there is one, has already been closed.
    out += "}";
    r.body = std::move(out);
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return r;
}

// Reading and requesting an analysis advance the same script; the flag only decides whether
// If-None-Match is honoured.
Response State::analysis_item(Ctx& ctx) { return analysis_step(ctx, false); }
Response State::analysis_analyze(Ctx& ctx) { return analysis_step(ctx, true); }

} // namespace test_support::fj
