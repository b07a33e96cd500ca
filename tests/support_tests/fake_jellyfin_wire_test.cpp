// The test server on the wire: scripted faults as curl sees them, ranges, transcodes, the request log,
// and the fake-jellyfin program.

#include "http_probe.h"

#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace test_support;
using namespace std::chrono_literals;

namespace {

// A connection with one request sent and nothing read.
int send_raw(std::uint16_t port, const std::string& request)
{
    // Failures to connect or send are recorded as test failures, not thrown, so the descriptor
    // comes back either way. The caller owns it and must close it; until then the server sees a
    // client that is still there but reads nothing.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
        ADD_FAILURE() << "cannot send to the server";
    return fd;
}

// Members are initialised in the order they are declared: the server must come first, because the
// user, the token and the track are all created through it. Each test gets a new fixture, so logs,
// scripts and rates do not carry over between tests.
struct FakeJellyfinWire : ::testing::Test {
    FakeJellyfin server;
    std::string user = server.add_user("alice", "secret");
    std::string token = server.token_for(user);
    std::string track = server.add_track(FakeTrack { .name = "Tone" });

    std::string url(const std::string& target) const { return server.url() + target; }
    std::vector<std::string> auth() const { return { "-H", "Authorization: " + probe::media_browser(token) }; }
    probe::CurlResult curl(const std::string& target, std::vector<std::string> extra = {}) const
    {
        // The body is thrown away and only the status code is printed, so `out` is exactly three
        // characters, "000" when no status line arrived. The two second limit turns a stalled
        // reply into exit code 28 instead of a hang.
        std::vector<std::string> args = { "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2" };
        for (auto& a : auth())
            args.push_back(a);
        // Extra arguments go after the defaults because curl lets a later option override an
        // earlier one: passing a second `--max-time` replaces the limit of 2 seconds.
        for (auto& e : extra)
            args.push_back(e);
        args.push_back(url(target));
        return probe::curl(args);
    }
    std::string file_bytes() const
    {
        // Reads the track's own file from disk in binary mode, giving the exact bytes a static
        // stream is compared with.
        std::ifstream in(server.track(track)->file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

} // namespace

TEST_F(FakeJellyfinWire, EachFaultReachesTheClientAsTheIssueMeasured)
{
    const std::string route = "GET /Users/*";
    struct Case {
        const char* name;
        Fault fault;
        int curl_code;
        std::string status;
    };
    // The codes are curl's: 52 is an empty reply, 56 a failed receive, 1 an unsupported protocol,
    // 28 a timeout and 18 a partial transfer. The status shows how far the reply got: "200" next
    // to a non-zero exit code means the headers arrived before the fault struck.
    const Case cases[] = {
        { "closed before headers", fault::close(), 52, "000" },
        { "reset before headers", fault::reset(), 56, "000" },
        { "bytes that are not HTTP", fault::garbage(), 1, "000" },
        { "stall before headers", fault::stall(), 28, "000" },
        { "stall after headers", fault::stall_after(10), 28, "200" },
        { "body cut short", fault::truncate_after(10), 18, "200" },
        { "chunked body cut short", fault::truncate_after(10).with_chunked(), 18, "200" },
        { "status", fault::status(503), 0, "503" },
        { "delay", fault::delay(50ms), 0, "200" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One fault is scripted for one request, so each row starts with the previous script used
        // up. A second request within the loop would get the normal answer.
        server.script(route, { c.fault });
        auto r = curl("/Users/" + user);
        EXPECT_EQ(r.exit_code, c.curl_code);
        EXPECT_EQ(r.out, c.status);
    }
    // The script is used up: the route answers normally again.
    EXPECT_EQ(curl("/Users/" + user).out, "200");
}

TEST_F(FakeJellyfinWire, StatusSequencesCarryRetryAfterThenTheRouteAnswers)
{
    // Each matching request takes the next entry. `none()` takes a turn too but answers normally,
    // so four requests give 503, 429, 200 and then 200 from the route with nothing left in the
    // script.
    server.script(
        "GET /Items?IncludeItemTypes=Playlist", { fault::status(503), fault::retry_after(429, "1"), fault::none() });
    // The pattern names one query parameter only; the target carries others around it and must
    // still match.
    auto target = "/Items?userId=" + user + "&IncludeItemTypes=Playlist&Recursive=true";
    std::vector<int> statuses;
    std::optional<std::string> retry;
    for (int i = 0; i < 4; ++i) {
        auto r = probe::http(server.port(), "GET", target, { { "Authorization", probe::media_browser(token) } });
        statuses.push_back(r.status);
        // Index 1 is the second reply, the 429, which is the one scripted with a Retry-After.
        if (i == 1)
            retry = r.header("Retry-After");
    }
    EXPECT_EQ(statuses, (std::vector<int> { 503, 429, 200, 200 }));
    EXPECT_EQ(retry, "1");
    // The query in the pattern selects: a library page on the same path is untouched.
    server.script("GET /Items?IncludeItemTypes=Playlist", { fault::status(500) });
    EXPECT_EQ(curl("/Items?userId=" + user + "&IncludeItemTypes=Audio&Recursive=true").out, "200");
    // Four playlist requests from the loop plus the audio one make 5: a pattern without a query
    // counts both kinds.
    EXPECT_EQ(server.count("GET /Items"), 5u);
}

TEST_F(FakeJellyfinWire, MalformedBodyAndRedirect)
{
    // This pattern has no method, unlike the ones above.
    server.script("/Items", { fault::malformed_json() });
    auto r = probe::http(server.port(), "GET", "/Items?userId=" + user + "&Recursive=true",
        { { "Authorization", probe::media_browser(token) } });
    EXPECT_EQ(r.status, 200);
    // The HTTP reply itself is complete and has status 200; only the JSON breaks off, so a client
    // finds out when it parses the body and not from the transfer.
    EXPECT_EQ(r.body, R"({"Items": [{"Id": )");
    server.script("/Users/*", { fault::redirect(302, "http://localhost:1/elsewhere") });
    // Sent without a token, and the redirect is still expected: the scripted fault decides the
    // reply. The probe must hand back the 302 itself, as nothing listens for a followed request
    // here.
    auto moved = probe::http(server.port(), "GET", "/Users/" + user);
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("Location"), "http://localhost:1/elsewhere");
}

TEST_F(FakeJellyfinWire, StaticStreamServesRanges)
{
    auto bytes = file_bytes();
    auto size = bytes.size();
    // The fixed ranges below reach up to byte 1000 and the last 500 bytes, so the file has to be
    // comfortably longer than that for the expected values to hold.
    ASSERT_GT(size, 5000u);
    auto target = "/Audio/" + track + "/stream?static=true";
    // The headers are taken by value so that the token can be appended to each call's own copy.
    auto get = [&](Headers extra) {
        extra.emplace_back("Authorization", probe::media_browser(token));
        return probe::http(server.port(), "GET", target, extra);
    };
    auto whole = get({});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(whole.body, bytes);

    struct Case {
        std::string range;
        std::size_t first, last;
    };
    // The first case asks for more than the file holds and expects the end to be clamped to `size
    // - 1`, which needs a track of at most 262144 bytes. "bytes=-500" is a suffix range: the last
    // 500 bytes, not bytes 0 to 500.
    for (const auto& c : { Case { "bytes=0-262143", 0, size - 1 }, Case { "bytes=100-199", 100, 199 },
             Case { "bytes=1000-", 1000, size - 1 }, Case { "bytes=-500", size - 500, size - 1 } }) {
        SCOPED_TRACE(c.range);
        auto r = get({ { "Range", c.range } });
        ASSERT_EQ(r.status, 206);
        EXPECT_EQ(r.header("Content-Range"), fmt::format("bytes {}-{}/{}", c.first, c.last, size));
        // Both ends of a range are inclusive, hence the + 1: 100-199 is 199 - 100 + 1 = 100 bytes.
        EXPECT_EQ(r.body, bytes.substr(c.first, c.last - c.first + 1));
    }
    auto beyond = get({ { "Range", fmt::format("bytes={}-", size) } });
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range"), fmt::format("bytes */{}", size));

    // Faults of a range server.
    server.script("/Audio/**",
        { fault::ignore_range(), fault::content_range("bytes 5-10/100"), Fault {}.without_header("Content-Range"),
            fault::truncate_after(100) });
    // The four replies from here on use up the four scripted faults in order. An extra request
    // between them would shift every later expectation.
    auto ignored = get({ { "Range", "bytes=0-99" } });
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body.size(), size);
    auto bad = get({ { "Range", "bytes=0-99" } });
    EXPECT_EQ(bad.status, 206);
    EXPECT_EQ(bad.header("Content-Range"), "bytes 5-10/100");
    auto missing = get({ { "Range", "bytes=0-99" } });
    EXPECT_EQ(missing.status, 206);
    EXPECT_FALSE(missing.header("Content-Range"));
    // The range promises 1000 bytes and the fault sends 100. Content-Length keeps the promised
    // figure, which is how a client can tell the body is short; the probe returns what did arrive.
    auto cut = get({ { "Range", "bytes=0-999" } });
    EXPECT_EQ(cut.header("Content-Length"), "1000");
    EXPECT_EQ(cut.body.size(), 100u);
    // Streams want a token.
    EXPECT_EQ(probe::http(server.port(), "GET", target).status, 401);
}

// A throttled link: no reply outruns it, and concurrent replies share it rather than each getting
// the whole rate. Only lower bounds: a loaded machine is never faster than the link.
TEST_F(FakeJellyfinWire, AThrottledLinkIsSharedByEveryConnection)
{
    const auto bytes = file_bytes();
    // The link rate is in bits per second, so the size is multiplied by 8. At 8,000,000 bit/s a
    // body of 200,000 bytes needs at least 0.2 s alone, and two of them sharing the link at least
    // 0.4 s.
    const double bits = static_cast<double>(bytes.size()) * 8;
    const std::uint64_t rate = 8'000'000;
    const auto target = "/Audio/" + track + "/stream?static=true";
    const Headers auth_header = { { "Authorization", probe::media_browser(token) } };
    const auto seconds_since
        = [](auto start) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    server.set_link_rate(rate);

    auto start = std::chrono::steady_clock::now();
    auto one = probe::http(server.port(), "GET", target, auth_header);
    const double alone = seconds_since(start);
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(one.body, bytes);
    EXPECT_GE(alone, bits / static_cast<double>(rate));

    start = std::chrono::steady_clock::now();
    probe::HttpReply other;
    // The thread writes `other`, which must not be read until `join` returns. The clock is started
    // before the thread, so the measured time covers both transfers from the beginning.
    std::thread second([&] { other = probe::http(server.port(), "GET", target, auth_header); });
    auto first = probe::http(server.port(), "GET", target, auth_header);
    second.join();
    const double both = seconds_since(start);
    EXPECT_EQ(first.body, bytes);
    EXPECT_EQ(other.body, bytes);
    // If each connection got the full rate, both could finish in about the time of one, and the
    // factor of 2 would fail.
    EXPECT_GE(both, 2 * bits / static_cast<double>(rate));
}

TEST_F(FakeJellyfinWire, TranscodeIsChunkedMp3WithoutRangesAndStartsLater)
{
    auto target = "/Audio/" + track
        + "/stream.mp3?audioCodec=mp3&enableAutoStreamCopy=false&allowAudioStreamCopy=false&audioBitRate=320000";
    // The first request runs ffmpeg for the transcode: on a loaded machine that takes longer than the
    // probe's usual 5 s.
    auto r = probe::http(server.port(), "GET", target,
        { { "Authorization", probe::media_browser(token) }, { "Range", "bytes=0-99" } }, {}, 120000);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r.header("Content-Length"));
    EXPECT_FALSE(r.header("Accept-Ranges"));
    EXPECT_EQ(r.header("Content-Type"), "audio/mpeg");
    // Ten seconds at 320,000 bit/s is 400,000 bytes; the bound of 300,000 leaves room for a
    // somewhat shorter encode.
    ASSERT_GT(r.body.size(), 300000u); // about 10 s at 320 kbit/s
    EXPECT_EQ(static_cast<unsigned char>(r.body[0]), 0xff); // starts on a frame, no tag
    // Jellyfin counts 10,000,000 ticks to the second, so this starts 5 s into a track of about 10
    // s. That leaves half of the bytes, the 0.5 expected below.
    auto later = probe::http(server.port(), "GET", target + "&startTimeTicks=50000000",
        { { "Authorization", probe::media_browser(token) } });
    ASSERT_EQ(later.status, 200);
    EXPECT_EQ(static_cast<unsigned char>(later.body[0]), 0xff);
    EXPECT_NEAR(static_cast<double>(later.body.size()) / static_cast<double>(r.body.size()), 0.5, 0.05);
    // The later start must be byte for byte the tail of the full transcode, so that both replies
    // describe the same frames.
    EXPECT_EQ(r.body.substr(r.body.size() - later.body.size()), later.body);
}

TEST_F(FakeJellyfinWire, LogRecordsRequestsAndWhatHappenedToThem)
{
    probe::http(server.port(), "GET", "/Items?userId=" + user + "&Fields=Album%2CArtists&SortBy=SortName",
        { { "Authorization", probe::media_browser(token) }, { "X-Emby-Token", token } });
    auto r = server.last("GET /Items");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, "/Items");
    EXPECT_EQ(r->query, "userId=" + user + "&Fields=Album%2CArtists&SortBy=SortName"); // raw
    // The lookup ignores the case of the name ("fields" finds "Fields") and decodes the value (%2C
    // becomes a comma), whereas `query` above keeps the text as it was sent.
    EXPECT_EQ(r->query_value("fields"), "Album,Artists");
    EXPECT_EQ(r->header("x-emby-token"), token);
    EXPECT_EQ(r->route, "GET /Items");
    EXPECT_EQ(r->user_id, user);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->finished);
    EXPECT_GT(r->body_bytes_sent, 0u);
    EXPECT_LE(r->arrival, std::chrono::steady_clock::now());

    // A client that gives up on a stalled reply is seen going.
    server.script("/Users/*", { fault::stall() });
    // The second `--max-time` overrides the helper's 2 seconds, so curl gives up after 0.3 s.
    EXPECT_EQ(curl("/Users/" + user, { "--max-time", "0.3" }).exit_code, 28);
    // The server notices the closed connection some time after curl has exited, so this has to be
    // polled for and not checked once.
    EXPECT_TRUE(server.wait_until([](const auto& log) { return log.back().finished && log.back().client_closed; }));
    EXPECT_TRUE(server.wait_until([&](const auto&) { return server.open_connections() == 0; }));

    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(FakeJellyfinWire, CountsRequestsInFlight)
{
    // Stalled replies stay in flight until their clients go, so the overlap is certain.
    server.always("/Playlists/*/Items", fault::stall());
    auto id = server.add_playlist(user, "P", { track });
    std::vector<int> sockets;
    for (int i = 0; i < 3; ++i)
        sockets.push_back(send_raw(server.port(), "GET /Playlists/" + id + "/Items HTTP/1.1\r\nHost: x\r\n\r\n"));
    // All three requests must be in the log before any socket is closed. Otherwise one could
    // finish before the next arrives, and the peak would stay below 3.
    ASSERT_TRUE(server.wait_for_requests("/Playlists/*/Items", 3));
    for (int fd : sockets)
        ::close(fd);
    ASSERT_TRUE(server.wait_until([](const auto& log) {
        return std::all_of(log.begin(), log.end(), [](const RecordedRequest& r) { return r.finished; });
    }));
    // Without this the next request would stall as well, and curl would print "000" after its two
    // seconds.
    server.clear_faults();
    EXPECT_EQ(curl("/Playlists/" + id + "/Items").out, "200");
    // Three stalled requests and the normal one make 4. The peak stays at 3 because the fourth was
    // sent only after the others had finished.
    EXPECT_EQ(server.count("/Playlists/*/Items"), 4u);
    EXPECT_EQ(server.max_in_flight("/Playlists/*/Items"), 3u);
    EXPECT_EQ(server.max_in_flight("/Users/**"), 0u);
}

TEST_F(FakeJellyfinWire, CustomRoutesAndBackPressure)
{
    server.on("GET /custom/*", [](const RecordedRequest& r) {
        return Reply { 201, { { "X-Seen", r.path } }, "made" };
    });
    auto r = probe::http(server.port(), "GET", "/custom/one", { { "Authorization", probe::media_browser(token) } });
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.header("X-Seen"), "/custom/one");
    EXPECT_EQ(r.body, "made");
    // A custom route wants a token by default, so the same path without one gives 401. The `false`
    // passed for the next route turns that off, because `send_raw` sends no token.
    EXPECT_EQ(probe::http(server.port(), "GET", "/custom/one").status, 401);

    // A reader that does not read: the server's written count stops growing well short of the body.
    server.on(
        "GET /big",
        [](const RecordedRequest&) {
            // 64 << 20 is 67,108,864 bytes, meant to be far more than the socket buffers between
            // the two ends take up while nobody reads.
            return Reply { 200, {}, std::string(64 << 20, 'x') };
        },
        false);
    int fd = send_raw(server.port(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(server.wait_for_requests("/big", 1));
    // Kept outside the predicate so that each call can compare its sample with the one before.
    std::uint64_t before = 0;
    // Wait until the count is stable over a few samples.
    ASSERT_TRUE(server.wait_until(
        [&](const auto& log) {
            auto now = log.back().body_bytes_sent;
            // A count of zero does not qualify, or the first sample would match the initial 0
            // before anything was written. With samples of 0, 2 MB, 2.5 MB and 2.5 MB only the
            // fourth is stable. The sleep below spaces the samples, so that two equal ones mean
            // the writing has paused.
            bool stable = now > 0 && now == before;
            before = now;
            std::this_thread::sleep_for(50ms);
            return stable;
        },
        10s));
    // 60 << 20 is 4 MiB below the full body, so passing shows that the server stopped because of
    // the reader and not because it was done.
    EXPECT_LT(before, 60u << 20);
    ::close(fd);
    EXPECT_TRUE(server.wait_until([](const auto& log) { return log.back().finished && log.back().client_closed; }));
}

TEST(FakeJellyfinProgram, PrintsCredentialsThatLogInFromCurl)
{
    std::filesystem::path program = std::filesystem::path(SORVANE_BINARY_DIR) / "tools" / "fake-jellyfin";
    if (!std::filesystem::exists(program))
        GTEST_SKIP() << "fake-jellyfin is not built";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child makes the pipe its standard output and becomes the program; `_exit(127)` is
    // reached only if that fails, and leaves without running the test process's cleanup. Port 0
    // lets the system choose, so the address is read from the output. The parent closes its write
    // end, or `read` would not see the end when the program exits.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(program.c_str(), program.c_str(), "--port", "0", "--tracks", "6", "--seconds", "3", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    // Everything arrives through the pipe while the program runs: it flushes after the last line.
    const auto lines_of = [&](std::string_view key) {
        // Collects the rest of the line after each occurrence of the key. A line whose newline has
        // not arrived yet is left out, since a read can end in the middle of one.
        std::vector<std::string> found;
        for (auto p = text.find(key); p != std::string::npos; p = text.find(key, p + 1))
            if (auto end = text.find('\n', p); end != std::string::npos)
                found.push_back(text.substr(p + key.size(), end - p - key.size()));
        return found;
    };
    // Three complete track lines are the sign that the fields read below have arrived too. If the
    // program ends early, `read` returns 0 and the loop stops, so the checks fail with the
    // collected text instead of hanging.
    while (lines_of("track id: ").size() < 3) {
        auto n = ::read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    // Gives the text after the first occurrence of the key up to a space or newline, or an empty
    // string if the key is absent: "tracks: 6" yields "6".
    auto field = [&](const std::string& key) {
        auto p = text.find(key);
        if (p == std::string::npos)
            return std::string();
        p += key.size();
        return text.substr(p, text.find_first_of(" \n", p) - p);
    };
    auto address = field("listening on ");
    auto name = field("user: ");
    auto password = field("password: ");
    ASSERT_FALSE(address.empty()) << text;
    ASSERT_EQ(field("tracks: "), "6");
    // Name and password are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes. The `-w` format puts the status on a line of its own after the body, which
    // leaves the body searchable and the status as the last three characters.
    auto login = probe::curl({ "-s", "-X", "POST", address + "/Users/AuthenticateByName", "-H",
        R"(Authorization: MediaBrowser Client="curl", Device="cli", DeviceId="x", Version="1")", "-H",
        "Content-Type: application/json", "-d", R"({"Username":")" + name + R"(","Pw":")" + password + R"("})", "-w",
        "\n%{http_code}" });
    EXPECT_EQ(login.exit_code, 0);
    EXPECT_NE(login.out.find("\"AccessToken\":\""), std::string::npos) << login.out;
    EXPECT_EQ(login.out.substr(login.out.size() - 3), "200");
    auto wrong = probe::curl(
        { "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", address + "/Users/AuthenticateByName", "-H",
            R"(Authorization: MediaBrowser Client="curl", Device="cli", DeviceId="x", Version="1")", "-d",
            R"({"Username":")" + name + R"(","Pw":"wrong"})" });
    EXPECT_EQ(wrong.out, "401");

    // A few track ids for the diagnostics, each with its length and title, each streamable.
    const auto token_at = login.out.find("\"AccessToken\":\"");
    ASSERT_NE(token_at, std::string::npos);
    // 15 is the length of the searched text, "AccessToken" with its two quotes, the colon and the
    // opening quote of the value. The token then runs to the next quote.
    const auto token_start = token_at + 15;
    const std::string token = login.out.substr(token_start, login.out.find('"', token_start) - token_start);
    for (const std::string& line : lines_of("track id: ")) {
        SCOPED_TRACE(line);
        // 32 lowercase hex digits, then the length and a non-empty title in brackets. The 3 comes
        // from `--seconds 3` above.
        EXPECT_THAT(line, testing::MatchesRegex("[0-9a-f]{32} \\(3 s, .+\\)"));
        const std::string id = line.substr(0, line.find(' '));
        // `-r 0-99` makes curl send a Range, so success is 206 here and not 200, and only 100
        // bytes are fetched per track.
        auto stream = probe::curl({ "-s", "-o", "/dev/null", "-w", "%{http_code}", "-r", "0-99",
            address + "/Audio/" + id + "/stream?static=true", "-H",
            R"(Authorization: MediaBrowser Client="curl", Device="cli", DeviceId="x", Version="1", Token=")" + token
                + "\"" });
        EXPECT_EQ(stream.out, "206");
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    // SIGTERM must lead to an orderly exit with code 0. A program killed by the signal itself
    // would fail `WIFEXITED`.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Until its library is built the program answers every request with 503: a sign-in in the meantime
// must not see an empty library. The audio is made afresh, so the build takes a while.
TEST(FakeJellyfinProgram, AnswersBusyUntilItsLibraryIsBuilt)
{
    std::filesystem::path program = std::filesystem::path(SORVANE_BINARY_DIR) / "tools" / "fake-jellyfin";
    if (!std::filesystem::exists(program))
        GTEST_SKIP() << "fake-jellyfin is not built";
    std::error_code ignored;
    // Only audio matching this test's own settings is removed: the prefix goes with `--container
    // flac` and "-23s" with `--seconds 23`. Passing an error code makes a missing directory an
    // empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(fixtures_dir() / "audio", ignored))
        if (entry.path().filename().string().starts_with("fj-flac-") && entry.path().filename().string().find("-23s")
                != std::string::npos)
            std::filesystem::remove(entry.path(), ignored);

    // A free port, taken again by the program at once.
    int probe_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `addr` is still 0, so the system picks a free one; `getsockname` then reads back
    // which. The test has to know the port beforehand, because it starts asking before the program
    // is ready.
    ASSERT_EQ(::bind(probe_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::getsockname(probe_fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const std::uint16_t port = ntohs(addr.sin_port);
    ::close(probe_fd);
    const std::string port_text = std::to_string(port);

    pid_t pid = ::fork();
    if (pid == 0) {
        // Nobody reads this program's output, so it is discarded instead of mixing with the test's
        // own.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(program.c_str(), program.c_str(), "--port", port_text.c_str(), "--tracks", "6", "--seconds", "23",
            "--container", "flac", "--user", "ana", "--password", "secret", nullptr);
        ::_exit(127);
    }
    // A failed ASSERT returns from the test at once. The destructor stops the program and waits
    // for it on every such path, so it does not outlive the test.
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    };
    const Stop stop { pid };
    const Headers login_headers { { "Authorization", probe::media_browser() },
        { "Content-Type", "application/json" } };
    const std::string body = R"({"Username":"ana","Pw":"secret"})";
    probe::HttpReply login;
    int busy = 0;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            login = probe::http(port, "POST", "/Users/AuthenticateByName", login_headers, body, 2000);
        } catch (const std::exception&) {
            // Clearing the reply resets its status to 0, which the code below takes as "no
            // answer"; a status left from an earlier round would be counted as busy again.
            login = {}; // not listening yet
        }
        if (login.status == 200)
            break;
        int status = 0;
        // With WNOHANG `waitpid` returns 0 while the program runs and its pid once it has ended. A
        // program that fails to start therefore ends the test here instead of using up the 240 s.
        ASSERT_NE(::waitpid(pid, &status, WNOHANG), pid) << "the program ended with status " << status;
        if (login.status != 0) {
            // Before the first 200, any answer other than 503 is an error, a 401 for the not yet
            // created user included.
            ASSERT_EQ(login.status, 503) << login.raw;
            ++busy;
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(login.status, 200);
    const auto token_at = login.body.find("\"AccessToken\":\"");
    const auto user_at = login.body.find("\"User\":{");
    ASSERT_NE(token_at, std::string::npos) << login.body;
    ASSERT_NE(user_at, std::string::npos) << login.body;
    const auto token_start = token_at + 15;
    const std::string token = login.body.substr(token_start, login.body.find('"', token_start) - token_start);
    // The search starts at the "User" object so that an "Id" earlier in the reply is not picked
    // up. 6 is the length of the key with its quotes, colon and opening quote.
    const auto id_start = login.body.find("\"Id\":\"", user_at) + 6;
    const std::string user_id = login.body.substr(id_start, login.body.find('"', id_start) - id_start);
    // The first sign-in that succeeds sees the whole library and its playlists.
    auto items = probe::http(port, "GET", "/Items?userId=" + user_id + "&IncludeItemTypes=Audio&Recursive=true",
        { { "Authorization", probe::media_browser(token) } });
    EXPECT_EQ(items.status, 200);
    // The 6 is the `--tracks` value given to the program: a smaller total would mean that sign-in
    // opened before the build was complete.
    EXPECT_NE(items.body.find("\"TotalRecordCount\":6"), std::string::npos) << items.body.substr(0, 200);
    auto playlists = probe::http(port, "GET", "/Items?userId=" + user_id + "&IncludeItemTypes=Playlist&Recursive=true",
        { { "Authorization", probe::media_browser(token) } });
    EXPECT_NE(playlists.body.find("\"TotalRecordCount\":2"), std::string::npos) << playlists.body.substr(0, 200);
    // At least one 503 must have been seen; without it the checks above would pass even for a
    // program that does not hold requests back.
    EXPECT_GT(busy, 0) << "the library was built before the first request: nothing was checked";
}
