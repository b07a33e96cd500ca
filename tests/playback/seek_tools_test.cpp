// The seek diagnostics in process: number parsing, addresses, the probe's report of one response
// against the test server, and the validation that comes before the keyring.

#include "audio/seek_cli.h"
#include "audio/seek_probe.h"
#include "audio/seek_regression.h"
#include "jellyfin/http.h"
#include "support/audio_fixtures.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/temp_dir.h"

#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

using audio::seek_cli::parse_seconds;
namespace probe = audio::seek_probe;

TEST(ParseSeconds, AcceptsTheUsualDecimalFormsAndNothingElse)
{
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // The whole text has to be a number: spaces at either end, a second sign, hexadecimal or a
    // decimal comma give no value. Infinity is accepted, and "1e999" overflows to it, so callers
    // that need a finite number must check for that themselves.
    const std::vector<Case> cases {
        { "12.5", 12.5 },
        { "-3", -3.0 },
        { ".5", 0.5 },
        { "5.", 5.0 },
        { "1e3", 1000.0 },
        { "2.5E-1", 0.25 },
        { "+1.5", 1.5 },
        { "inf", INFINITY },
        { "-Infinity", -INFINITY },
        { "1e999", INFINITY },
        { "12,5", std::nullopt },
        { "", std::nullopt },
        { " 5", std::nullopt },
        { "5 ", std::nullopt },
        { "0x10", std::nullopt },
        { "++1", std::nullopt },
        { "+", std::nullopt },
        { "abc", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_seconds(c.text), c.value) << '"' << c.text << '"';
    // Kept out of the table because NaN is not equal to itself, so the comparison there would
    // fail.
    auto nan = parse_seconds("NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(SeekProbeAddresses, QueryPairsAreFormEncodedAfterThoseAlreadyThere)
{
    // The first pair is joined with "?", or with "&" when the address already has a query. In
    // values a space becomes "+" and reserved characters become percent codes. Text that is no
    // address gives an empty optional.
    EXPECT_EQ(probe::with_query("http://h:1/Audio/x/stream", { { "static", "true" } }),
        "http://h:1/Audio/x/stream?static=true");
    EXPECT_EQ(probe::with_query("http://h/a?static=true", { { "startTimeTicks", "5" } }),
        "http://h/a?static=true&startTimeTicks=5");
    EXPECT_EQ(probe::with_query("http://h/a", { { "k", "a b,/&" } }), "http://h/a?k=a+b%2C%2F%26");
    EXPECT_FALSE(probe::with_query("not an address", { { "a", "b" } }));

    // A start of zero leaves the address as it was instead of adding startTimeTicks=0.
    EXPECT_EQ(probe::with_start_ticks("http://h/a?static=true", 0), "http://h/a?static=true");
    EXPECT_EQ(probe::with_start_ticks("http://h/a?static=true", 125'000'000),
        "http://h/a?static=true&startTimeTicks=125000000");

    // One second is 10,000,000 ticks, so 0.00000005 s is half a tick and becomes 1, while 0.4 of a
    // tick becomes 0. A value too large for 64 bits stops at the maximum and does not wrap.
    EXPECT_EQ(probe::seconds_to_ticks(12.5), 125'000'000u);
    EXPECT_EQ(probe::seconds_to_ticks(0.00000005), 1u); // half a tick rounds away from zero
    EXPECT_EQ(probe::seconds_to_ticks(0.00000004), 0u);
    EXPECT_EQ(probe::seconds_to_ticks(1e300), std::numeric_limits<std::uint64_t>::max());
}

TEST(SeekProbeAddresses, HeaderValuesOutsideVisibleAsciiShowAsADash)
{
    // A missing header shows as the same dash. Tab and space are allowed, but a single byte
    // outside the accepted range replaces the whole value, not just that byte.
    EXPECT_EQ(probe::shown_header(std::nullopt), "-");
    EXPECT_EQ(probe::shown_header("audio/mpeg"), "audio/mpeg");
    EXPECT_EQ(probe::shown_header("a\tb c"), "a\tb c");
    EXPECT_EQ(probe::shown_header("caf\xc3\xa9"), "-");
    EXPECT_EQ(probe::shown_header("a\x01"), "-");
}

TEST(SeekRegressionLine, PrintsMillisecondsWithFixedDecimals)
{
    // Ticks are divided by 10,000 to give milliseconds: 209,876,543 becomes 20987.7, and the
    // difference of 123,457 ticks becomes 12.3. The error is rounded from the ticks, not taken
    // from the two rounded positions.
    EXPECT_EQ(audio::seek_regression::result_line(2, 0.7, 210'000'000, 209'876'543, 1234.5678),
        "seek-regression index=2 fraction=0.70 target_ms=21000.0 observed_ms=20987.7 error_ms=12.3 "
        "latency_ms=1234.6");
}

// The error message shows which check stopped the call. Zero, negative, infinite and NaN targets
// are refused, and for the regression 2.0 itself is still too short. The blank id is paired with a
// valid duration so that only the id can be the cause.
TEST(SeekTools, ValuesAreCheckedBeforeTheSessionIsRead)
{
    for (double bad : std::vector<double> { 0.0, -1.0, HUGE_VAL, -HUGE_VAL, std::nan("") }) {
        auto result = probe::run_cli("item", bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().message, "target seconds must be a positive finite number");
    }
    for (double bad : std::vector<double> { 2.0, 1.0, HUGE_VAL, std::nan("") }) {
        auto result = audio::seek_regression::run_cli("item", bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().message, "duration seconds must be greater than two");
    }
    auto blank = audio::seek_regression::run_cli(" \t ", 30.0);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "item id must not be empty");
}

// Works out the expected digest directly with OpenSSL, independently of the probe's report. Two
// digits per byte keep leading zeros, so 0x0a is written "0a" and a digest has 64 characters.
std::string sha256(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < length; ++i)
        out += fmt::format("{:02x}", digest[i]);
    return out;
}

// Runs the probe's report of a single response inside the test process, with a signed-in user's
// token and a runtime owned by the fixture.
class InspectResponse : public ::testing::Test {
protected:
    InspectResponse()
    {
        ::setenv("SORVANE_TALV_DATA_DIR", data.path().c_str(), 1);
        token = server.token_for(server.add_user("alice", "secret"));
    }
    std::string inspect(std::string address, std::string label, std::optional<std::string> range = {})
    {
        // The client is lent to the task by reference, so it has to outlive it; block_on returns
        // only once the report is finished. Leaving out the range sends a plain request.
        auto client = jellyfin::http::Engine::of(runtime);
        return runtime.block_on(
            probe::inspect_response(*client, std::move(address), std::move(label), token, std::move(range)));
    }
    test_support::TempDir data;
    test_support::FakeJellyfin server;
    rt::Runtime runtime;
    std::string token;
};

TEST_F(InspectResponse, ReportsARangedResponseWithItsHeadersDigestAndPrefix)
{
    test_support::FakeTrack track;
    track.name = "probe";
    track.file = test_support::audio_fixture({ "probe-mp3-3s", "mp3", "mp3", 3.0, 44'100, 2, "sine:440" });
    const auto id = server.add_track(track);
    const auto bytes = test_support::read_file_bytes(track.file);
    // The byte range 0-4095 includes both ends, which makes 4096 bytes. The digest and prefix
    // below are worked out from the file itself, so the file must be at least that long.
    const std::string head(bytes.begin(), bytes.begin() + 4096);

    auto line = inspect(
        fmt::format("{}/Audio/{}/stream?static=true", server.url(), id), "static-range", std::string("bytes=0-4095"));
    EXPECT_TRUE(line.starts_with("seek-probe label=static-range status=206 Partial Content headers_ms=")) << line;
    EXPECT_NE(line.find(fmt::format(" content_length=4096 content_range=bytes 0-4095/{} accept_ranges=bytes "
                                    "content_type=audio/mpeg first_bytes=4096 sha256_4k={} prefix=",
                  bytes.size(), sha256(head))),
        std::string::npos)
        << line;
    // The prefix is the first 12 bytes of the body, written as 24 hex digits.
    const std::string prefix = fmt::format("{:02x}", fmt::join(bytes.begin(), bytes.begin() + 12, ""));
    EXPECT_TRUE(line.ends_with(" prefix=" + prefix)) << line;

    // Both headers on the request: the modern server reads only Authorization.
    auto request = server.last("GET /Audio/**");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("X-Emby-Token"), token);
    EXPECT_TRUE(request->header("Authorization"));
    EXPECT_EQ(request->header("Range"), "bytes=0-4095");
    EXPECT_EQ(request->status, 206);
}

TEST_F(InspectResponse, ReportsShortAndEmptyBodiesAndFailedRequests)
{
    server.on(
        "GET /probe/ten",
        [](const test_support::RecordedRequest&) {
            return test_support::Reply { 200, {}, "0123456789" };
        },
        false);
    server.on(
        "GET /probe/empty", [](const test_support::RecordedRequest&) { return test_support::Reply { 204 }; }, false);

    // A body shorter than both limits is reported at its real length: 10 bytes are hashed, and the
    // prefix has 10 bytes with no padding. "0" is 0x30 in ASCII, so the digits read 30 to 39.
    auto ten = inspect(server.url() + "/probe/ten", "ten");
    EXPECT_NE(ten.find("status=200 OK"), std::string::npos) << ten;
    EXPECT_TRUE(
        ten.ends_with(fmt::format("first_bytes=10 sha256_4k={} prefix=30313233343536373839", sha256("0123456789"))))
        << ten;

    // With no body at all, body=eof takes the place of the byte count, digest and prefix, and
    // absent headers show as dashes.
    auto empty = inspect(server.url() + "/probe/empty", "empty");
    EXPECT_TRUE(empty.ends_with(" content_range=- accept_ranges=- content_type=- body=eof")) << empty;

    // A request without a response still gives a line, with error= where the status would be. The
    // test depends on nothing listening on that local port.
    auto refused = inspect("http://127.0.0.1:9/Audio/x/stream", "refused");
    EXPECT_TRUE(refused.starts_with("seek-probe label=refused error=")) << refused;
}

} // namespace
