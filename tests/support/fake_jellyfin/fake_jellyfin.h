#pragma once

// The project's own test Jellyfin server: real HTTP/1.1 on 127.0.0.1 with an ephemeral port, served
// by threads of its own, with a stateful music library, both authorization modes of the server, a
// log of every request and faults scripted per route. No Asio or Beast in this header.
//
//     test_support::FakeJellyfin server;                       // started, library empty
//     auto user = server.add_user("alice", "secret");
//     server.generate_library({ .tracks = 30 });
//     auto token = server.token_for(user);                     // or log in over HTTP
//     server.script("GET /Users/*/Items", { fault::status(503), fault::status(503).with_header("Retry-After", "1") });
//     ... client calls server.url() ...
//     EXPECT_EQ(server.requests("GET /Users/*/Items").size(), 3u);
//
// Route patterns (script, on, requests, count, wait_for_requests, max_in_flight): "[METHOD ]/path[?k=v&...]".
// The method is optional ("*" or absent matches any). Path segments compare without case; "*" matches one
// segment, a final "**" matches the rest (also nothing). Query pairs listed in the pattern must be present
// in the request (key without case, decoded value exactly).
//
// Every public function is thread-safe and may be called while requests are being served.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

// How the server reads authorization (Jellyfin's EnableLegacyAuthorization).
enum class AuthMode {
    // 12.0 default, legacy authorization off: only "Authorization: MediaBrowser ..." (Token="...") or the
    // query key ApiKey carry a token; a login needs Client, Device, DeviceId and Version in "Authorization".
    Modern,
    // 10.11: also "X-Emby-Authorization" (read when Authorization is absent), "X-Emby-Token",
    // "X-MediaBrowser-Token", the query key api_key and the "Emby" scheme.
    Legacy,
};

// Names the mode in test names and failure messages.
inline void PrintTo(AuthMode mode, std::ostream* out) { *out << (mode == AuthMode::Modern ? "Modern" : "Legacy"); }

// One request as it arrived, with what the server did with it. Snapshots: the live fields
// (status, body_bytes_sent, finished, client_closed) are as they were when the snapshot was taken.
struct RecordedRequest {
    std::uint64_t sequence = 0; // 1, 2, ... in arrival order
    std::string method {}; // "GET"
    std::string target {}; // the request target as sent: raw path and query
    std::string path {}; // raw path (not percent-decoded)
    std::string query {}; // raw query without "?" (empty when none)
    Headers headers {}; // in arrival order, names as sent
    std::string body {};
    std::chrono::steady_clock::time_point arrival {};
    std::string route {}; // the route that served it, e.g. "GET /Users/{userId}/Items"
    std::string user_id {}; // the authenticated user, empty when none
    int status = 0; // status line sent; 0 when no status line went out
    std::uint64_t body_bytes_sent = 0; // reply body bytes written so far
    bool finished = false; // the reply ended (complete, cut or connection closed)
    bool client_closed = false; // the client closed or reset the connection before the reply ended
    std::uint64_t connection = 0; // connection number (1, 2, ...): requests on one kept-alive connection share it

    // First header of that name (compared without case).
    std::optional<std::string> header(std::string_view name) const;
    // First query value of that key (key compared without case), form-decoded ("+" is a space).
    std::optional<std::string> query_value(std::string_view key) const;
    // All query pairs in order, decoded.
    std::vector<std::pair<std::string, std::string>> query_pairs() const;
};

// A scripted misbehaviour for one request. Fields combine: e.g. a delay, then a status with a Retry-After.
struct Fault {
    enum class Kind {
        Respond, // answer (the route's reply, or `status`/`body` when set), shaped by the fields below
        Close, // close the connection (FIN) without sending anything (curl: 52)
        Reset, // reset the connection (RST) without sending anything (curl: 56)
        Garbage, // send bytes that are not HTTP, then close (curl: 1)
        Stall, // send nothing and hold the connection open until the client goes or the server stops (curl: 28)
    };
    enum class Cut {
        None,
        Close, // close after `cut_after` body bytes; the declared length stays (curl: 18)
        Reset, // reset after `cut_after` body bytes
        Stall, // stop after `cut_after` body bytes and hold the connection open
    };

    Kind kind = Kind::Respond;
    std::chrono::milliseconds delay { 0 }; // wait before the status line (timer on the server's loop)
    std::optional<int> status {}; // answer this status instead of the route's reply (body below or empty)
    std::optional<std::string> body {}; // replace the body (with status: this body; alone: the route's status)
    Headers headers {}; // set or replace reply headers (Retry-After, Location, Content-Range, ETag)
    std::vector<std::string> removed_headers {}; // drop these reply headers (e.g. "Content-Range")
    Cut cut = Cut::None;
    std::uint64_t cut_after = 0;
    bool ignore_range = false; // answer a Range request with 200 and the whole body
    bool chunked = false; // send the body chunked, without Content-Length
    std::optional<std::uint64_t> content_length {}; // announce this Content-Length instead of the real one
    // Serve a body of this many bytes: the route's body, then zero bytes (made as they are sent, never
    // held whole), or only its first bytes when shorter. The declared length follows unless set above.
    std::optional<std::uint64_t> body_size {};
    std::size_t chunk_size = 16384; // body write size
    std::chrono::milliseconds chunk_delay { 0 }; // pause between body writes (a slow body)

    Fault& with_status(int code)
    {
        status = code;
        return *this;
    }
    Fault& with_body(std::string text)
    {
        body = std::move(text);
        return *this;
    }
    Fault& with_header(std::string name, std::string value)
    {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Fault& with_delay(std::chrono::milliseconds d)
    {
        delay = d;
        return *this;
    }
    Fault& without_header(std::string name)
    {
        removed_headers.push_back(std::move(name));
        return *this;
    }
    Fault& with_chunked()
    {
        chunked = true;
        return *this;
    }
};

namespace fault {
    Fault none(); // answer normally (a placeholder in a sequence)
    Fault status(int code, std::string body = {}); // e.g. status(503); status(401)
    Fault retry_after(int code, std::string value); // status with "Retry-After: value"
    Fault redirect(int code, std::string location); // 301/302/303/307/308 with Location
    Fault delay(std::chrono::milliseconds d); // the normal reply after a delay
    Fault malformed_json(); // 200 with a body that is not JSON
    Fault body(std::string text, std::string content_type = "application/json"); // 200 with this body
    Fault close();
    Fault reset();
    Fault garbage();
    Fault stall();
    Fault truncate_after(std::uint64_t body_bytes); // declared length, closed early
    Fault reset_after(std::uint64_t body_bytes);
    Fault stall_after(std::uint64_t body_bytes);
    Fault sized_body(std::uint64_t body_bytes); // the route's body padded (or cut) to this size
    Fault ignore_range(); // 200 with the whole file to a Range request
    Fault content_range(std::string value); // 206 with this Content-Range header instead of the right one
} // namespace fault

// A reply of a custom handler (`on`).
struct Reply {
    int status = 200;
    Headers headers {}; // Content-Length is added unless the fault says chunked
    std::string body {};
};

struct FakeUser {
    std::string id {}; // 32 lower-case hex digits; generated when empty
    std::string name {};
    std::string password {};
    bool admin = false;
};

struct FakeTrack {
    std::string id {}; // generated when empty
    std::string name {};
    std::string album {}; // album name; the album item is created on demand (same name + album artist)
    std::vector<std::string> artists {};
    std::string album_artist {}; // first artist when empty
    std::uint64_t run_time_ticks = 0; // 0: taken from the audio file (ffprobe)
    std::string date_created {}; // "2024-01-02T03:04:05.0000000Z"; generated when empty
    std::optional<int> index_number {};
    std::optional<int> production_year {};
    std::filesystem::path file {}; // real audio served by the static stream; empty: a generated 10 s sine MP3
    std::string container {}; // "mp3", "flac", ...; from the file's extension when empty
    std::optional<std::uint64_t> bitrate {}; // bits per second, in MediaSources[].Bitrate and MediaStreams[].BitRate
    std::optional<int> sample_rate {};
    std::optional<int> channels {};
    std::string codec {}; // "mp3", "flac", ...
    bool has_image = false; // serve a primary image (see set_item_image)
};

struct LibrarySpec {
    std::size_t tracks = 20;
    std::size_t albums = 0; // 0: about one album per 10 tracks
    std::size_t artists = 0; // 0: about one artist per 2 albums
    std::size_t audio_files = 4; // distinct generated files shared round-robin by the tracks
    double seconds = 10.0; // length of each generated file
    std::string container = "mp3"; // "mp3", "flac", "m4a", "ogg", "wav"
    std::uint32_t seed = 1; // names and dates are a function of the seed
    bool images = true; // albums and every other track get artwork
};

struct PlaylistEntry {
    std::string entry_id {}; // PlaylistItemId
    std::string item_id {};
};

// One step of an item's track-analysis script. GET Items/{id} and POST Items/{id}/Analyze each
// consume the next step; the last step repeats.
struct AnalysisStep {
    int http_status = 200;
    std::string status = "ready"; // envelope "status"; empty: no envelope (empty body)
    std::optional<std::string> retry_after {};
    std::optional<std::string> etag {}; // default for "ready": "\"<fileRevision>\""; none otherwise
    std::optional<std::string> body {}; // raw body instead of the envelope
};

// The analysis document the server holds for an item.
struct AnalysisDocument {
    int schema_version = 1;
    std::string item_id {}; // written as "itemId"; default: the item id in N form (32 digits)
    std::string media_source_id {}; // default: the item id
    std::string file_revision = "rev1";
    std::string algorithm_version = "qm-v1";
    std::optional<std::string> job_id {};
    double duration_seconds = 0; // 0: the track's duration
    std::vector<double> beats {}; // empty and bpm > 0: generated at bpm over the duration
    double bpm = 120;
    std::vector<std::pair<double, double>> boundaries {}; // (timeSeconds, confidence)
};

struct AnalysisCapabilities {
    int http_status = 200;
    int api_version = 1;
    int schema_version = 1;
    std::string algorithm_version = "qm-v1";
    bool analysis_available = true;
    std::optional<std::string> body {}; // raw body instead
};

struct FakeJellyfinOptions {
    AuthMode auth = AuthMode::Modern;
    bool require_auth = true; // false: every route answers without a token
    bool streams_require_auth = true; // the /Audio routes ask for a token (images are anonymous, as on the server)
    bool random_entry_ids = false; // pre-10.10.2: a random PlaylistItemId per entry (else the item's own id)
    std::uint16_t port = 0; // 0: ephemeral
    std::string bind_address = "127.0.0.1";
    int threads = 2; // I/O threads of the server
    std::string server_id {}; // generated when empty
    std::string server_name = "Fake Jellyfin";
    std::string version = "10.11.11";
    // The speed of the server's link in bits per second, shared by every connection as one link (a
    // reply's bytes wait for those queued before them); 0: as fast as loopback goes.
    std::uint64_t link_bits_per_second = 0;
    // Called on an I/O thread as each request arrives (status 0) and again once its status line is
    // sent; empty: nothing is called.
    std::function<void(const RecordedRequest&)> on_request {};
};

class FakeJellyfin {
public:
    explicit FakeJellyfin(FakeJellyfinOptions options = {});
    ~FakeJellyfin(); // stops: closes every connection and joins the threads
    FakeJellyfin(const FakeJellyfin&) = delete;
    FakeJellyfin& operator=(const FakeJellyfin&) = delete;

    // "http://127.0.0.1:PORT" (no trailing slash).
    std::string url() const;
    std::uint16_t port() const;
    const std::string& server_id() const;
    void set_auth_mode(AuthMode mode);
    void set_random_entry_ids(bool on);
    // Changes the link's speed for the bytes sent from now on (0: unthrottled).
    void set_link_rate(std::uint64_t bits_per_second);

    // --- accounts ---
    std::string add_user(std::string name, std::string password, bool admin = false); // returns the id
    std::string add_user(FakeUser user);
    // A valid access token for the user, as a login would give.
    std::string token_for(const std::string& user_id);
    void revoke_tokens(); // every token issued so far is refused afterwards (401)
    // The user's picture (PNG, JPEG, TIFF bytes ...); gives the profile a PrimaryImageTag (or, with
    // as_image_tags, an "ImageTags": {"Primary": tag} instead, which the real UserDto never has). Empty: remove it.
    void set_user_image(const std::string& user_id, std::string bytes, std::string content_type = "image/png",
        bool as_image_tags = false);

    // --- library ---
    std::string add_track(FakeTrack track); // returns the id
    std::vector<std::string> generate_library(const LibrarySpec& spec); // returns the track ids in creation order
    std::vector<std::string> track_ids() const; // creation order
    std::optional<FakeTrack> track(const std::string& id) const;
    std::string album_id(const std::string& album_name) const; // empty when none
    std::string artist_id(const std::string& artist_name) const;
    void set_item_image(const std::string& item_id, std::string bytes, std::string content_type = "image/jpeg");
    void remove_item(const std::string& item_id);

    // --- user data ---
    void set_favorite(const std::string& user_id, const std::string& item_id, bool favorite);
    bool is_favorite(const std::string& user_id, const std::string& item_id) const;
    void set_play_count(
        const std::string& user_id, const std::string& item_id, std::uint64_t count, std::string last_played = {});
    std::uint64_t play_count(const std::string& user_id, const std::string& item_id) const;

    // --- playlists ---
    std::string add_playlist(
        const std::string& owner_user_id, std::string name, std::vector<std::string> item_ids = {});
    std::vector<PlaylistEntry> playlist_entries(const std::string& playlist_id) const;
    std::optional<std::string> playlist_name(const std::string& playlist_id) const; // nullopt when removed
    std::vector<std::string> playlist_ids() const;
    void add_playlist_editor(const std::string& playlist_id, const std::string& user_id);

    // --- track analysis ---
    void set_analysis_capabilities(AnalysisCapabilities caps);
    void set_analysis_enabled(bool on); // off: the TrackAnalysis routes answer 404
    void set_analysis(const std::string& item_id, AnalysisDocument doc, std::vector<AnalysisStep> script = {});
    // Script only (document defaults). Default script for every item: stale, queued, running, ready.
    void set_analysis_script(const std::string& item_id, std::vector<AnalysisStep> script);

    // --- faults and custom routes ---
    // Each request matching the route takes the next fault of the sequence; after the last one the route
    // answers normally again. A later script for the same pattern replaces it.
    void script(std::string route, std::vector<Fault> faults);
    // Every request matching the route takes this fault until clear_faults().
    void always(std::string route, Fault fault);
    void clear_faults();
    // Serve a route with a handler of its own (runs on a server thread; after authentication when
    // `authenticated`). Faults still apply on top.
    void on(std::string route, std::function<Reply(const RecordedRequest&)> handler, bool authenticated = true);

    // --- request log ---
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view route) const;
    std::size_t count(std::string_view route) const;
    std::optional<RecordedRequest> last(std::string_view route = "**") const;
    void clear_requests();
    // Waits until at least n requests matching the route have arrived; false on time-out.
    bool wait_for_requests(
        std::string_view route, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the predicate over a snapshot of the log holds; false on time-out.
    bool wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The largest number of matching requests that were being served at the same time.
    std::size_t max_in_flight(std::string_view route) const;
    std::size_t open_connections() const;
    std::uint64_t connections_accepted() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl {};
};

// Small real images, made once with ImageMagick's `convert` into fixtures_dir() and cached.
// format: "jpeg", "png", "tiff" (also "gif", "bmp", "webp" where convert supports them).
std::string image_fixture(const std::string& format, int width = 64, int height = 64);

// An 8-bit RGB colour of the image fixtures below.
using Rgb = std::array<std::uint8_t, 3>;
// A square PNG of one flat colour, side × side.
std::string flat_png_fixture(Rgb colour, int side);
// A square PNG of four flat quadrants, side × side (side even): top left, top right, bottom left,
// bottom right.
std::string quadrant_png_fixture(const std::array<Rgb, 4>& quadrants, int side);

// Jellyfin's id form: 32 lower-case hex digits, random.
std::string new_jellyfin_id();

} // namespace test_support
