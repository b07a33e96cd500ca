#pragma once

// Internal to the test server: the library, accounts, request log and fault scripts, shared by the
// network layer (network.cpp, the only Beast translation unit) and the public API.

#include "support/fake_jellyfin/fake_jellyfin.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace test_support::fj {

// A slice of a file sent as the body.
struct BodyFile {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    std::optional<BodyFile> file;
    bool chunked = false; // the route streams without a length (transcodes)
    bool head_only = false; // HEAD: headers as for GET, no body

    std::uint64_t body_size() const { return file ? file->length : body.size(); }
    void set_header(std::string_view name, std::string value);
    void remove_header(std::string_view name);
    std::optional<std::string> header(std::string_view name) const;
};

Response json_response(int status, std::string body);
Response text_response(int status, std::string body);

// Route patterns of the public API: "[METHOD ]/path[?k=v&...]".
struct RoutePattern {
    std::string method; // empty: any
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, std::string>> query;
    static RoutePattern parse(std::string_view text);
    bool matches(const RecordedRequest& request) const;
};

bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view s);
std::string percent_decode(std::string_view s, bool plus_is_space);
std::vector<std::string> split(std::string_view s, char sep);
std::vector<std::string> path_segments(std::string_view raw_path); // decoded, without empty ones

// Canonical id: hyphens removed, lower case; empty when not 32 hex digits.
std::string normalize_id(std::string_view id);

// One item of a query's result, before paging.
struct QueryItem {
    enum class Kind { Track, Album, Artist, Playlist, View } kind;
    std::string id;
    std::uint64_t order = 0;
};

struct Track {
    FakeTrack info;
    std::string album_id;
    std::string album_artist_id;
    std::vector<std::string> artist_ids;
    std::uint64_t file_size = 0;
    std::uint64_t order = 0;
};

struct Album {
    std::string id, name, album_artist, album_artist_id;
    std::vector<std::string> artists;
    std::string date_created;
    std::optional<int> production_year;
    std::uint64_t order = 0;
};

struct Artist {
    std::string id, name;
    std::string date_created;
    std::uint64_t order = 0;
};

struct Playlist {
    std::string id, name, owner;
    std::vector<std::string> editors;
    std::vector<PlaylistEntry> entries;
    bool is_public = false;
    std::string date_created;
    std::uint64_t order = 0;
};

struct Image {
    std::string bytes, content_type, tag;
};

struct UserData {
    bool favorite = false;
    std::uint64_t play_count = 0;
    std::string last_played;
};

struct UserRecord {
    FakeUser info;
    std::optional<Image> image;
    bool image_as_tags = false;
};

struct TokenRecord {
    std::string user_id, client, device, device_id, version;
};

struct AnalysisState {
    AnalysisDocument doc;
    std::vector<AnalysisStep> script;
    std::size_t next = 0;
    std::uint64_t jobs = 0;
};

struct LogEntry {
    RecordedRequest request;
    std::uint64_t finish_event = 0; // 0 while in flight
    std::uint64_t arrival_event = 0;
};

struct Scripted {
    std::string text;
    RoutePattern pattern;
    std::vector<Fault> faults;
    std::size_t next = 0;
    bool always = false;
};

struct Custom {
    RoutePattern pattern;
    std::function<Reply(const RecordedRequest&)> handler;
    bool authenticated = true;
};

class State {
public:
    explicit State(FakeJellyfinOptions options);

    FakeJellyfinOptions options() const;
    void set_auth_mode(AuthMode mode);
    void set_random_entry_ids(bool on);
    const std::string& server_id() const { return m_server_id; }

    // --- network side ---
    // Records a new request; returns its log index.
    std::size_t begin_request(RecordedRequest request);
    // The fault the request takes (Kind::Respond with nothing set when none).
    Fault take_fault(std::size_t index);
    // Serves the request (auth, route), recording its route and user. May block briefly (ffmpeg).
    Response handle(std::size_t index, const Fault& fault);
    void set_status(std::size_t index, int status);
    void add_body_bytes(std::size_t index, std::uint64_t n);
    void finish(std::size_t index, bool client_closed);
    void connection_opened();
    void connection_closed();

    // --- public API ---
    std::string add_user(FakeUser user);
    std::string token_for(const std::string& user_id);
    void revoke_tokens();
    void set_user_image(const std::string& user_id, std::string bytes, std::string content_type, bool as_tags);

    std::string add_track(FakeTrack track);
    std::vector<std::string> generate_library(const LibrarySpec& spec);
    std::vector<std::string> track_ids() const;
    std::optional<FakeTrack> track(const std::string& id) const;
    std::string album_id(const std::string& name) const;
    std::string artist_id(const std::string& name) const;
    void set_item_image(const std::string& item_id, std::string bytes, std::string content_type);
    void remove_item(const std::string& item_id);

    void set_favorite(const std::string& user_id, const std::string& item_id, bool favorite);
    bool is_favorite(const std::string& user_id, const std::string& item_id) const;
    void set_play_count(const std::string& user_id, const std::string& item_id, std::uint64_t count, std::string last);
    std::uint64_t play_count(const std::string& user_id, const std::string& item_id) const;

    std::string add_playlist(const std::string& owner, std::string name, std::vector<std::string> items);
    std::vector<PlaylistEntry> playlist_entries(const std::string& id) const;
    std::optional<std::string> playlist_name(const std::string& id) const;
    std::vector<std::string> playlist_ids() const;
    void add_playlist_editor(const std::string& playlist_id, const std::string& user_id);

    void set_analysis_capabilities(AnalysisCapabilities caps);
    void set_analysis_enabled(bool on);
    void set_analysis(const std::string& item_id, AnalysisDocument doc, std::vector<AnalysisStep> script);
    void set_analysis_script(const std::string& item_id, std::vector<AnalysisStep> script);

    void script(std::string route, std::vector<Fault> faults, bool always);
    void clear_faults();
    void on(std::string route, std::function<Reply(const RecordedRequest&)> handler, bool authenticated);

    std::vector<RecordedRequest> requests(std::string_view route) const;
    std::size_t count(std::string_view route) const;
    void clear_requests();
    bool wait_until(
        const std::function<bool(const std::vector<RecordedRequest>&)>& pred, std::chrono::milliseconds timeout) const;
    std::size_t max_in_flight(std::string_view route) const;
    std::size_t open_connections() const;
    std::uint64_t connections_accepted() const;

private:
    struct Ctx;
    using RouteFn = Response (State::*)(Ctx&);
    struct Route {
        std::string method;
        RoutePattern pattern;
        std::string name;
        RouteFn fn;
        enum class Auth { None, Token, Stream } auth;
        // Obsolete since 10.9 and missing from the API description: the 12.0 mode answers 404.
        bool legacy = false;
    };

    void add_routes();
    std::string new_date(std::uint64_t n) const;
    std::string ensure_album(const std::string& name, const std::string& album_artist,
        const std::vector<std::string>& artists, std::optional<int> year);
    std::string ensure_artist(const std::string& name);
    std::optional<std::string> authenticate(const RecordedRequest& request, bool& header_present) const;
    // The token the request carries in a form the mode reads, valid or not.
    std::optional<std::string> token_of(const RecordedRequest& request, bool& header_present) const;
    const Track* find_track(const std::string& id) const;
    bool can_edit_playlist(const Playlist& p, const std::string& user) const;

    // routes (called with m_mutex held through Ctx)
    Response login(Ctx&);
    Response public_info(Ctx&);
    Response user_me(Ctx&);
    Response user_views(Ctx&);
    Response logout(Ctx&);
    Response user_profile(Ctx&);
    Response user_image_legacy(Ctx&);
    Response user_image(Ctx&);
    Response items_for_user(Ctx&);
    Response items(Ctx&);
    Response item_for_user(Ctx&);
    Response item(Ctx&);
    Response delete_item(Ctx&);
    Response item_image(Ctx&);
    Response playlist_items(Ctx&);
    Response playlist_add(Ctx&);
    Response playlist_remove(Ctx&);
    Response playlist_create(Ctx&);
    Response playlist_update(Ctx&);
    Response playlist_get(Ctx&);
    Response favorite(Ctx&);
    Response favorite_legacy(Ctx&);
    Response audio_stream(Ctx&);
    Response analysis_capabilities(Ctx&);
    Response analysis_item(Ctx&);
    Response analysis_analyze(Ctx&);

    Response query_items(Ctx&, const std::string& user_id);
    std::vector<QueryItem> filtered_sorted_items(Ctx&, const std::string& user_id);
    Response one_item(Ctx&, const std::string& user_id, const std::string& item_id);
    Response set_favorite_reply(Ctx&, const std::string& user_id, const std::string& item_id);
    Response analysis_step(Ctx&, bool analyze);
    std::string user_item_data_json(const std::string& user_id, const std::string& item_id) const;

    FakeJellyfinOptions m_options;
    std::string m_server_id;

    mutable std::mutex m_mutex; // library, accounts, tokens, analysis, faults, custom routes
    std::vector<Route> m_routes;
    std::map<std::string, UserRecord> m_users;
    std::vector<std::string> m_user_order;
    std::map<std::string, TokenRecord> m_tokens;
    std::map<std::string, Track> m_tracks;
    std::vector<std::string> m_track_order;
    std::map<std::string, Album> m_albums;
    std::map<std::string, Artist> m_artists;
    std::map<std::string, Playlist> m_playlists;
    std::map<std::string, Image> m_images;
    std::map<std::pair<std::string, std::string>, UserData> m_user_data;
    std::map<std::string, AnalysisState> m_analysis;
    AnalysisCapabilities m_capabilities;
    bool m_analysis_enabled = true;
    std::vector<Scripted> m_scripts;
    std::vector<Custom> m_custom;
    std::uint64_t m_order = 0;
    // Name indexes of generate_library's lookups (a scan per track is quadratic at 50,000 tracks).
    std::map<std::string, std::string> m_artist_by_name;
    std::map<std::pair<std::string, std::string>, std::string> m_album_by_name_and_artist;
    // Filtered, sorted results per query (without StartIndex and Limit), valid while no mutation
    // happened since: every change of the library, playlists or user data bumps the generation.
    std::uint64_t m_generation = 0;
    std::uint64_t m_query_cache_generation = 0;
    std::map<std::string, std::vector<QueryItem>> m_query_cache;

    mutable std::mutex m_log_mutex; // the request log and connection counters
    mutable std::condition_variable m_log_changed;
    std::vector<LogEntry> m_log;
    std::size_t m_first_visible = 0; // entries before it were cleared (kept: they may still be in flight)
    std::uint64_t m_events = 0;
    std::uint64_t m_sequence = 0;
    std::size_t m_open_connections = 0;
    std::uint64_t m_connections = 0;
};

// media.cpp: real files for the library.
struct AudioInfo {
    std::uint64_t run_time_ticks = 0;
    std::optional<std::uint64_t> bitrate;
    std::optional<int> sample_rate, channels;
    std::string codec;
};
AudioInfo probe_audio(const std::filesystem::path& file);
// The 320 kbit/s CBR MP3 "transcode" of a file (no Xing frame, no tags), cached in the fixtures folder.
std::filesystem::path transcode_mp3(const std::filesystem::path& file);
// Byte offset of the first MP3 frame at or after `ticks` in a tagless CBR/VBR MP3 (0 for 0 ticks).
std::uint64_t mp3_offset_for_ticks(const std::filesystem::path& mp3, std::uint64_t ticks);
std::string content_type_for_container(const std::string& container);

} // namespace test_support::fj
