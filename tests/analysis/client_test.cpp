/*
 * Checks how a track's analysis is fetched, from id and header parsing up to whole resolutions
 * against a fake Jellyfin server. A full resolution asks for the service's capabilities, requests
 * the item with the cached record's tag, asks for an analysis when there is none to use, polls
 * until it is ready and stores the result. Most resolver tests script the server's answers, run
 * one resolution to its end, then compare the outcome with the requests the server saw, the sleeps
 * the manual clock recorded and the record left in the file cache. Scripts and stored records must
 * therefore be in place before the call.
 */
#include "analysis/server/client.h"

#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <filesystem>

namespace client = analysis::server::client;
namespace model = analysis::server::model;
namespace fault = test_support::fault;
using client::TrackAnalysisResolution;
using test_support::AnalysisStep;
using namespace std::chrono_literals;
using Durations = std::vector<std::chrono::steady_clock::duration>;

namespace {

// ---- ids, keys and addresses --------------------------------------------------------------------

TEST(AnalysisIds, CanonicalForms)
{
    // Plain, hyphenated, braced and urn:uuid forms in either case all end as the same lowercase,
    // hyphenated id, so an item has one cache key however its id was spelled.
    const std::pair<std::string, std::string> accepted[] = {
        { "0123456789ABCDEF0123456789abcdef", "01234567-89ab-cdef-0123-456789abcdef" },
        { "01234567-89ab-cdef-0123-456789ABCDEF", "01234567-89ab-cdef-0123-456789abcdef" },
        { "{01234567-89ab-cdef-0123-456789abcdef}", "01234567-89ab-cdef-0123-456789abcdef" },
        { "urn:uuid:01234567-89AB-cdef-0123-456789abcdef", "01234567-89ab-cdef-0123-456789abcdef" },
        { "URN:UUID:01234567-89ab-cdef-0123-456789abcdef", "01234567-89ab-cdef-0123-456789abcdef" },
    };
    for (const auto& [text, want] : accepted)
        EXPECT_EQ(client::canonical_item_id(text), want) << text;
    // Near misses: 31 digits, a digit that is not hex, braces or the urn prefix around digits
    // without hyphens, an underscore for a hyphen, a trailing space, a hyphen one place early.
    for (std::string text : { "", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeg",
             "{0123456789abcdef0123456789abcdef}", "urn:uuid:0123456789abcdef0123456789abcdef",
             "01234567-89ab-cdef-0123_456789abcdef", "01234567-89ab-cdef-0123-456789abcdef ", "not an id",
             "0123456-789ab-cdef-0123-456789abcdef" })
        EXPECT_FALSE(client::canonical_item_id(text)) << text;
}

TEST(AnalysisIds, KeysAndEndpoints)
{
    // Compared with a literal, so a change in how the key is derived from the session shows up
    // here.
    EXPECT_EQ(client::session_key({ "http://h", "x", "u", "t" }),
        "df10aa68c27e95d68aaf420316343b4c106616380111f31d0eab45a8fa0a89f3");
    // Server and item id are lowercased and the trailing slashes dropped, while the user id keeps
    // its case. Name and token are not part of the key, so a new token still finds the old
    // records. The shortened id shows that the key does not validate it.
    EXPECT_EQ(client::cache_key({ "HTTP://Host.Example/JF//", "name", "User-ID", "tok" }, "01234567-89AB-cdef"),
        "http://host.example/jf|User-ID|01234567-89ab-cdef");

    struct Case {
        std::string server;
        std::vector<std::string> segments;
        std::optional<std::string> want;
    };
    // A base with or without a trailing slash gives the same address, and its spelling is kept,
    // unlike in the cache key. Segments are percent-encoded, so the slash in "a b/c%" becomes %2F
    // and adds no path level. A base without an http or https scheme and a host gives nothing.
    const Case cases[] = {
        { "http://host", { "Capabilities" }, "http://host/TrackAnalysis/v1/Capabilities" },
        { "http://host/", { "Capabilities" }, "http://host/TrackAnalysis/v1/Capabilities" },
        { "https://host:8920/jf/", { "Items", "x" }, "https://host:8920/jf/TrackAnalysis/v1/Items/x" },
        { "HTTP://Host/jf", { "Items", "a b/c%" }, "HTTP://Host/jf/TrackAnalysis/v1/Items/a%20b%2Fc%25" },
        { "ftp://host", { "Capabilities" }, std::nullopt },
        { "http://", { "Capabilities" }, std::nullopt },
        { "host:8096", { "Capabilities" }, std::nullopt },
        { "not a url", { "Capabilities" }, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(client::endpoint(c.server, c.segments), c.want) << c.server;
}

TEST(AnalysisIds, HeaderValues)
{
    EXPECT_EQ(client::entity_tag("\"v1\""), "\"v1\"");
    // The tag goes back to the server as it came, so the weak prefix and even the trailing tab
    // stay.
    EXPECT_EQ(client::entity_tag("W/\"a b\"\t"), "W/\"a b\"\t");
    // An empty tag is still a tag, distinct from the missing header below;
    // EmptyEntityTagIsSentEmpty depends on that difference.
    EXPECT_EQ(client::entity_tag(""), "");
    EXPECT_EQ(client::entity_tag("caf\xc3\xa9"), std::nullopt);
    EXPECT_EQ(client::entity_tag(std::nullopt), std::nullopt);

    // Whole seconds with at most one plus sign, up to 2^64 - 1; one more overflows and gives
    // nothing. The date form of the header is not read, so it counts as no wait named.
    const std::pair<std::string, std::optional<std::uint64_t>> retry[] = {
        { "0", 0 }, { "7", 7 }, { "+3", 3 }, { "18446744073709551615", 18446744073709551615ull },
        { "18446744073709551616", std::nullopt }, { "+", std::nullopt }, { "", std::nullopt }, { "-1", std::nullopt },
        { "1.5", std::nullopt }, { " 1", std::nullopt }, { "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt },
        { "++1", std::nullopt },
    };
    for (const auto& [text, want] : retry)
        EXPECT_EQ(client::retry_after_seconds(text), want) << text;
}

// ---- the resolver against the test server -------------------------------------------------------

class Resolver : public ::testing::Test {
protected:
    Resolver()
    {
        env.set("SORVANE_TALV_DATA_DIR", data.path().c_str());
        user = server.add_user("alice", "secret");
        test_support::FakeTrack track;
        track.name = "Song";
        track.run_time_ticks = 1'800'000'000; // 180 s
        item = server.add_track(track);
        session = { server.url(), "alice", user, server.token_for(user) };
        // Dereferenced unchecked: the ids the test server hands out must be valid UUIDs. key()
        // builds on this form, so it has to be set before a test stores or reads a record.
        canonical = *client::canonical_item_id(item);
    }

    // Blocks until the resolution ends. Missing arguments fall back to the fixture's item and
    // cache, so passing nullopt does not mean "no cache"; a test that wants none calls the
    // resolver directly.
    TrackAnalysisResolution resolve(
        std::optional<local::file_cache::FileCache> with = std::nullopt, std::string id = {})
    {
        return runtime.block_on(resolver.resolve(session, id.empty() ? item : id, with ? with : cache));
    }

    std::string key() const { return client::cache_key(session, canonical); }

    // A get that yields nothing and bytes that do not parse both come back as nullopt, so
    // EXPECT_FALSE(stored()) does not tell a missing record from an unreadable one.
    std::optional<model::CachedEnvelope> stored() const
    {
        auto bytes = cache->get(local::file_cache::CacheKind::TrackAnalysis, key());
        if (!bytes || !*bytes)
            return std::nullopt;
        auto record = model::parse_cached_envelope(std::string_view(
            reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
        return record ? std::optional(*record) : std::nullopt;
    }

    // A record as a resolution would store it, for the envelope the server would send.
    void store(model::CachedEnvelope record)
    {
        // A failed ASSERT leaves only this helper, and the calling test runs on.
        ASSERT_TRUE(
            cache->put(local::file_cache::CacheKind::TrackAnalysis, key(), model::write_cached_envelope(record)));
    }

    // The default tag equals the one the test server gives its own analysis, so a request carrying
    // it can be answered 304. Tests that pass another tag want the stored record to count as
    // outdated.
    model::CachedEnvelope ready_record(std::string etag = "\"rev1\"") const
    {
        model::AnalysisEnvelope envelope;
        envelope.schema_version = 1;
        envelope.item_id = item;
        envelope.media_source_id = item;
        envelope.status = "ready";
        envelope.algorithm_version = "qm-v1";
        envelope.file_revision = "rev1";
        // Duration, beat times and tempo entries that the resolver accepts. The beats must keep
        // rising: RejectedCachedRecordIsRemovedAndFetchedAgain repeats one to make the record
        // unusable.
        envelope.result = model::TrackAnalysis { 180.0, { 0.0, 0.5, 1.0 }, { { 60.0, 0.9 } } };
        return { envelope, etag };
    }

    // These counts start at the last clear_requests(), so a test with several rounds clears them
    // before each round it measures.
    std::size_t item_requests() const { return server.count("GET /TrackAnalysis/v1/Items/*"); }
    std::size_t analyze_requests() const { return server.count("POST /TrackAnalysis/v1/Items/*/Analyze"); }
    std::size_t capability_requests() const { return server.count("GET /TrackAnalysis/v1/Capabilities"); }

    test_support::ScopedEnv env; // put back after each test
    test_support::TempDir data;
    test_support::FakeJellyfin server;
    rt::Runtime runtime;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    // Built from `clock`, so it must stay declared after it, just as `cache` must follow `data`:
    // members are initialised in declaration order.
    client::ServerTrackAnalysisResolver resolver { clock };
    std::optional<local::file_cache::FileCache> cache = local::file_cache::FileCache(data / "Caches");
    std::string user, item, canonical;
    client::Session session;
};

TEST_F(Resolver, StaleItemIsAnalysedPolledAndStored)
{
    test_support::AnalysisDocument doc;
    doc.beats = { 0.0, 0.5, 1.0, 1.5 };
    doc.boundaries = { { 30.0, 0.75 } };
    server.set_analysis(item, doc); // stale, queued, running, ready
    // The outdated tag makes the first request conditional without letting it end in a 304.
    store(ready_record("\"old\""));
    auto outcome = resolve();
    ASSERT_EQ(outcome.name(), "ready");
    EXPECT_EQ(outcome.analysis()->beat_timestamps_seconds, (std::vector<double> { 0.0, 0.5, 1.0, 1.5 }));
    // 120 agrees with beats half a second apart: 60 / 0.5.
    EXPECT_EQ(outcome.analysis()->beats_per_minute(), 120);
    EXPECT_EQ(capability_requests(), 1u);
    EXPECT_EQ(analyze_requests(), 1u);
    // Three requests for four states: the first sees stale, the answer to Analyze is queued, and
    // the two polls see running and ready.
    EXPECT_EQ(item_requests(), 3u);
    // One sleep before each poll, the second twice as long as the first.
    EXPECT_EQ(clock->sleeps(), (Durations { 2s, 4s }));

    auto analyze = *server.last("POST /TrackAnalysis/v1/Items/*/Analyze");
    // The path carries the hyphenated id, whatever form resolve() was given.
    EXPECT_EQ(analyze.path, "/TrackAnalysis/v1/Items/" + canonical + "/Analyze");
    EXPECT_EQ(analyze.body, R"({"force":false})");
    EXPECT_EQ(analyze.header("Content-Type"), "application/json");
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.header("X-Emby-Token"), session.access_token);
        EXPECT_NE(request.header("Authorization").value_or("").find("Token=\"" + session.access_token + "\""),
            std::string::npos);
        EXPECT_EQ(request.header("Accept"), "application/json");
    }
    // The first request sent the stored tag; the polls send none.
    auto items = server.requests("GET /TrackAnalysis/v1/Items/*");
    EXPECT_EQ(items[0].header("If-None-Match"), "\"old\"");
    EXPECT_FALSE(items[1].header("If-None-Match"));
    EXPECT_FALSE(items[2].header("If-None-Match"));

    // The new record has replaced the one stored under the old tag, and it was written only with
    // the final, ready envelope's contents.
    auto record = stored();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->etag, "\"rev1\"");
    EXPECT_EQ(record->envelope.status, "ready");
    EXPECT_EQ(record->envelope.result->boundaries.size(), 1u);
}

TEST_F(Resolver, CachedAnalysisCostsOneConditionalRequest)
{
    // Fills the cache and lets the resolver learn that the service is usable; both are needed for
    // the single request counted below.
    ASSERT_EQ(resolve().name(), "ready");
    // A store renames a new file into place; reading refreshes the times, so the inode tells.
    auto inode = [&] {
        struct stat st {};
        ::stat(cache->item_path(local::file_cache::CacheKind::TrackAnalysis, key()).c_str(), &st);
        return st.st_ino;
    };
    auto written = inode();
    // Kept to show further down that the contents, and not just the file, stay the same.
    auto bytes = *cache->get(local::file_cache::CacheKind::TrackAnalysis, key());
    server.clear_requests();

    // The stored tag still matches, so the server answers 304 without a body and the analysis has
    // to come from the file.
    auto again = resolve();
    ASSERT_EQ(again.name(), "ready");
    EXPECT_EQ(capability_requests(), 0u) << "a usable service is remembered for the session";
    ASSERT_EQ(item_requests(), 1u);
    EXPECT_EQ(server.last("GET /TrackAnalysis/v1/Items/*")->header("If-None-Match"), "\"rev1\"");
    EXPECT_EQ(server.last("GET /TrackAnalysis/v1/Items/*")->status, 304);
    EXPECT_EQ(analyze_requests(), 0u);
    EXPECT_EQ(inode(), written) << "not stored again";
    EXPECT_EQ(*cache->get(local::file_cache::CacheKind::TrackAnalysis, key()), bytes);
}

TEST_F(Resolver, RejectedCachedRecordIsRemovedAndFetchedAgain)
{
    server.set_analysis_script(item, { AnalysisStep { 200, "ready" } });
    // The tag is current but the contents are not acceptable, so the server's 304 confirms a
    // record that cannot be used. The second request must go out without the tag, or it would only
    // earn another 304.
    auto record = ready_record();
    record.envelope.result->beat_timestamps_seconds = { 0.0, 0.5, 0.5 }; // no longer accepted
    store(record);
    auto outcome = resolve();
    ASSERT_EQ(outcome.name(), "ready");
    auto items = server.requests("GET /TrackAnalysis/v1/Items/*");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].status, 304);
    EXPECT_FALSE(items[1].header("If-None-Match"));
    ASSERT_TRUE(stored());
    // What is stored now is the fetched analysis, not the rejected beats.
    EXPECT_EQ(stored()->envelope.result->beat_timestamps_seconds, outcome.analysis()->beat_timestamps_seconds);
}

TEST_F(Resolver, NotModifiedWithoutARecordFetchesOnce)
{
    // A 304 although nothing was asked for conditionally, then a second 304: unavailable.
    server.set_analysis_script(item, { AnalysisStep { 304, "" } });
    EXPECT_EQ(resolve().name(), "unavailable");
    // Two requests from a script of one step: the last step is repeated for later requests, which
    // other tests here rely on too.
    EXPECT_EQ(item_requests(), 2u);
    // The re-fetch takes no denial: a 401 there is just unavailable.
    server.clear_requests();
    server.set_analysis_script(item, { AnalysisStep { 304, "" }, AnalysisStep { 401, "" } });
    EXPECT_EQ(resolve().name(), "unavailable");
    EXPECT_EQ(item_requests(), 2u);
}

TEST_F(Resolver, DenialsRemoveTheRecord)
{
    struct Case {
        std::string name;
        std::function<void()> script;
    };
    // A 401 or 403 can arrive at four points: capabilities, first item request, Analyze and poll.
    // Each must end as denied and take the cached record with it, so that a user without access is
    // not served from the file.
    const Case cases[] = {
        { "capabilities 401",
            [&] {
                test_support::AnalysisCapabilities caps;
                caps.http_status = 401;
                server.set_analysis_capabilities(caps);
            } },
        { "item 403", [&] { server.set_analysis_script(item, { AnalysisStep { 403, "" } }); } },
        { "analyse 401", [&] { server.set_analysis_script(item, { AnalysisStep { 200, "missing" }, { 401, "" } }); } },
        { "poll 403",
            [&] { server.set_analysis_script(item, { AnalysisStep { 200, "queued" }, AnalysisStep { 403, "" } }); } },
    };
    for (const auto& c : cases) {
        // A new resolver for each case, because one that already knows the service is usable would
        // skip the capability request that the first case needs.
        client::ServerTrackAnalysisResolver fresh { clock };
        // Undoes the 401 of the first case, which would otherwise stop the later ones before their
        // item request.
        server.set_analysis_capabilities({});
        c.script();
        // Stored anew in each round, since the previous case has removed it.
        store(ready_record("\"other\""));
        auto outcome = runtime.block_on(fresh.resolve(session, item, cache));
        EXPECT_EQ(outcome.name(), "denied") << c.name;
        EXPECT_FALSE(stored()) << c.name;
    }
}

TEST_F(Resolver, UnusableServiceIsRememberedForAMinute)
{
    struct Case {
        std::string name;
        test_support::AnalysisCapabilities caps;
    };
    // Each case changes one thing in capabilities that are otherwise usable, so the outcome can be
    // put down to that field alone. Status 201 is among them: success codes other than 200 are not
    // enough.
    std::vector<Case> cases(5);
    cases[0].name = "api version 2";
    cases[0].caps.api_version = 2;
    cases[1].name = "unknown algorithm";
    cases[1].caps.algorithm_version = "qm-v3";
    cases[2].name = "not available";
    cases[2].caps.analysis_available = false;
    cases[3].name = "status 201";
    cases[3].caps.http_status = 201;
    cases[4].name = "not JSON";
    cases[4].caps.body = "<html>";
    for (const auto& c : cases) {
        client::ServerTrackAnalysisResolver fresh { clock };
        server.clear_requests();
        server.set_analysis_capabilities(c.caps);
        // Unlike a denial, an unusable service says nothing about the user's right to the
        // analysis, so this record has to survive.
        store(ready_record());
        EXPECT_EQ(runtime.block_on(fresh.resolve(session, item, cache)).name(), "unavailable") << c.name;
        EXPECT_TRUE(stored()) << c.name << ": the record stays";
        // At 59 s the negative answer still holds and the count stays at 1. The further second
        // makes 60, and the service is asked again, bringing it to 2.
        clock->advance(59s);
        EXPECT_EQ(runtime.block_on(fresh.resolve(session, item, cache)).name(), "unavailable") << c.name;
        EXPECT_EQ(capability_requests(), 1u) << c.name;
        // The item is not requested while the service counts as unusable.
        EXPECT_EQ(item_requests(), 0u) << c.name;
        // After a minute the service is asked again.
        clock->advance(1s);
        server.set_analysis_capabilities({});
        EXPECT_EQ(runtime.block_on(fresh.resolve(session, item, cache)).name(), "ready") << c.name;
        EXPECT_EQ(capability_requests(), 2u) << c.name;
    }
}

TEST_F(Resolver, RequestsThatCannotBeMadeGiveUnavailable)
{
    // Not a UUID: nothing at all happens.
    EXPECT_EQ(resolve(cache, "not-an-id").name(), "unavailable");
    EXPECT_EQ(server.requests().size(), 0u);

    // Another scheme, or a token that cannot travel in a header: no request, a negative entry.
    for (auto broken : { client::Session { "ftp://127.0.0.1", "alice", user, session.access_token },
             client::Session { server.url(), "alice", user, "abc\ndef" } }) {
        // endpoint() gives no address for ftp, and a newline in the token would end the header
        // line early, so both must fail before anything is sent.
        client::ServerTrackAnalysisResolver fresh { clock };
        EXPECT_EQ(runtime.block_on(fresh.resolve(broken, item, cache)).name(), "unavailable");
        // The entry is filed under the session key, so the broken session does not affect a
        // session with another key.
        auto entry = fresh.capability(client::session_key(broken));
        ASSERT_TRUE(entry);
        EXPECT_FALSE(entry->available);
        EXPECT_EQ(runtime.block_on(fresh.resolve(broken, item, cache)).name(), "unavailable");
    }
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(Resolver, IdsAndAddressesAsSent)
{
    auto upper = item;
    for (auto& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    // With the slash added, plain joining would give "//TrackAnalysis"; the loop below looks for
    // that in each path.
    session.server_url += "/";
    ASSERT_EQ(resolve(cache, upper).name(), "ready");
    for (const auto& request : server.requests())
        EXPECT_EQ(request.path.find("//"), std::string::npos) << request.path;
    EXPECT_EQ(server.last("GET /TrackAnalysis/v1/Items/*")->path, "/TrackAnalysis/v1/Items/" + canonical);
    EXPECT_TRUE(stored()) << "cached under the canonical id";
    // Makes sure the path compared above really was the hyphenated form and not the id as the
    // server spells it.
    EXPECT_NE(canonical.find('-'), std::string::npos);
}

TEST_F(Resolver, ItemAnswersThatEndTheResolution)
{
    struct Case {
        std::string name;
        std::vector<AnalysisStep> script;
        bool record_kept;
        std::size_t item_requests;
    };
    test_support::AnalysisStep bad_schema { 200, "ready" };
    // Complete enough to be read as an envelope, but with another schema version. The "not an
    // envelope" case lacks the version and the item id, and the two differ in whether the record
    // stays.
    bad_schema.body = R"({"schemaVersion":2,"itemId":"x","status":"ready"})";
    // Server trouble (500, 502, 204, an unreadable body) on an item request leaves the record
    // alone. A 404, or a readable answer that leads nowhere, removes it. A 500 to Analyze after a
    // stale answer also loses it, while a 502 to a poll after running does not.
    const Case cases[] = {
        { "500", { { 500, "" } }, true, 1 },
        { "404", { { 404, "" } }, false, 1 },
        { "204", { { 204, "" } }, true, 1 },
        { "not an envelope", { { 200, "", std::nullopt, std::nullopt, std::string("{\"status\":\"ready\"}") } }, true,
            1 },
        { "ready but schema 2", { bad_schema }, false, 1 },
        { "unknown status", { { 200, "exploded" } }, false, 1 },
        { "stale after a poll", { { 200, "queued" }, { 200, "stale" } }, false, 2 },
        { "analyse answered 500", { { 200, "stale" }, { 500, "" } }, false, 1 },
        { "poll answered 404", { { 200, "running" }, { 404, "" } }, false, 2 },
        { "poll answered 502", { { 200, "running" }, { 502, "" } }, true, 2 },
    };
    for (const auto& c : cases) {
        // One resolver serves the whole table. These failures do not mark the service as unusable,
        // or the later cases would count no item requests.
        server.clear_requests();
        server.set_analysis_script(item, c.script);
        store(ready_record("\"elsewhere\""));
        EXPECT_EQ(resolve().name(), "unavailable") << c.name;
        EXPECT_EQ(bool(stored()), c.record_kept) << c.name;
        EXPECT_EQ(item_requests(), c.item_requests) << c.name;
    }
}

TEST_F(Resolver, WithoutAFileCacheNothingIsReadOrWritten)
{
    // Calls the resolver directly, because resolve() would put the fixture's cache in place of
    // nullopt.
    auto outcome = runtime.block_on(resolver.resolve(session, item, std::nullopt));
    EXPECT_EQ(outcome.name(), "ready");
    EXPECT_EQ(analyze_requests(), 1u);
    EXPECT_EQ(item_requests(), 3u);
    // Holds although the fixture has made a FileCache for this path: making one does not create
    // the directory.
    EXPECT_FALSE(std::filesystem::exists(data / "Caches"));
}

TEST_F(Resolver, PollsFollowTheScheduleUntilTheDeadline)
{
    server.set_analysis_script(item, { AnalysisStep { 200, "queued" } });
    EXPECT_EQ(resolve().name(), "unavailable");
    // The waits double from 2 s and are capped at 10 s. After 2 + 4 + 8 + 4 × 10 = 54 s only 6 s
    // of the 60 s budget remain, so the last wait is cut short and no poll follows it.
    EXPECT_EQ(clock->sleeps(), (Durations { 2s, 4s, 8s, 10s, 10s, 10s, 10s, 6s }));
    EXPECT_EQ(item_requests(), 8u) << "the first answer and seven polls; the eighth runs into the deadline";
}

TEST_F(Resolver, RetryAfterLengthensAPoll)
{
    // The longer wait wins: a named 7 s replaces the scheduled 2 s, but a named 1 s does not
    // shorten it.
    for (auto [named, slept] : { std::pair { "7", 7s }, std::pair { "1", 2s } }) {
        // A clock of its own, since sleeps() would otherwise still hold the waits of the previous
        // round.
        auto manual = std::make_shared<rt::ManualClock>();
        client::ServerTrackAnalysisResolver fresh { manual };
        AnalysisStep queued { 200, "queued" };
        queued.retry_after = named;
        server.set_analysis_script(item, { queued, AnalysisStep { 200, "ready" } });
        EXPECT_EQ(runtime.block_on(fresh.resolve(session, item, cache)).name(), "ready");
        EXPECT_EQ(manual->sleeps(), (Durations { slept }));
    }
}

TEST_F(Resolver, TooManyRequestsIsResent)
{
    AnalysisStep busy { 429, "" };
    server.set_analysis_script(item, { busy, busy, busy, busy, busy, AnalysisStep { 200, "ready" } });
    EXPECT_EQ(resolve().name(), "ready");
    // Resends wait 250 ms, doubling up to 2 s. Five busy answers mean five waits, and with the
    // final answer six requests.
    EXPECT_EQ(clock->sleeps(), (Durations { 250ms, 500ms, 1000ms, 2000ms, 2000ms }));
    EXPECT_EQ(item_requests(), 6u);

    auto manual = std::make_shared<rt::ManualClock>();
    client::ServerTrackAnalysisResolver fresh { manual };
    busy.retry_after = "3";
    server.set_analysis_script(item, { busy, AnalysisStep { 200, "ready" } });
    EXPECT_EQ(runtime.block_on(fresh.resolve(session, item, cache)).name(), "ready");
    // The named 3 s takes the place of the first 250 ms wait.
    EXPECT_EQ(manual->sleeps(), (Durations { 3s }));

    // A named wait longer than the budget ends at the deadline.
    auto late = std::make_shared<rt::ManualClock>();
    client::ServerTrackAnalysisResolver patient { late };
    // The largest value retry_after_seconds() accepts. No time has passed on this clock, so the
    // sleep is the full 60 s budget.
    busy.retry_after = "18446744073709551615";
    server.set_analysis_script(item, { busy });
    EXPECT_EQ(runtime.block_on(patient.resolve(session, item, cache)).name(), "unavailable");
    EXPECT_EQ(late->sleeps(), (Durations { 60s }));
}

TEST_F(Resolver, ExchangeLimits)
{
    // Runs the single item request without capabilities, polling or cache. Failures come back as
    // status numbers: 408 for the deadline, 413 for size and 502 for transport.
    auto exchange = [&](std::chrono::steady_clock::time_point deadline) {
        return runtime.block_on(resolver.item(session, canonical, deadline, std::nullopt));
    };
    auto later = clock->now() + 60s;

    // The deadline already passed: no request.
    auto none = exchange(clock->now());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), 408);
    EXPECT_EQ(item_requests(), 0u);

    // A body of exactly 8 MiB is read; one announced or delivered above it is refused.
    AnalysisStep large { 200, "ready" };
    // Blanks will do, since this step hands the body on without parsing it; only the length
    // matters.
    large.body = std::string(client::MAX_BODY_BYTES, ' ');
    server.set_analysis_script(item, { large });
    auto exact = exchange(later);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body.size(), client::MAX_BODY_BYTES);
    EXPECT_EQ(exact->etag, "\"rev1\"");

    large.body = std::string(client::MAX_BODY_BYTES + 1, ' ');
    server.set_analysis_script(item, { large });
    EXPECT_EQ(exchange(later).error(), 413);
    // Sent in chunks, the body has no announced length, so the excess can only be noticed while
    // reading.
    server.script("GET /TrackAnalysis/v1/Items/*", { test_support::Fault {}.with_chunked() });
    EXPECT_EQ(exchange(later).error(), 413);
    // Here only the announced length is too large and the body stalls. The refusal has to come
    // from the header: waiting for the bytes would end in 408 instead of 413.
    test_support::Fault announced;
    announced.content_length = client::MAX_BODY_BYTES + 1;
    announced.cut = test_support::Fault::Cut::Stall;
    server.script("GET /TrackAnalysis/v1/Items/*", { announced });
    EXPECT_EQ(exchange(later).error(), 413);

    // Transport failures are 502.
    server.set_analysis_script(item, { AnalysisStep { 200, "ready" } });
    server.clear_requests();
    // Set for every request rather than one, so a resend would meet the same reset; it has to be
    // cleared before the next checks.
    server.always("GET /TrackAnalysis/v1/Items/*", fault::reset());
    EXPECT_EQ(exchange(later).error(), 502);
    server.clear_faults();

    // Waiting for the head stops at the deadline.
    server.script("GET /TrackAnalysis/v1/Items/*", { fault::stall() });
    auto stalled = exchange(clock->now() + 300ms);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), 408);
    // And so does waiting for the body.
    server.script("GET /TrackAnalysis/v1/Items/*", { fault::stall_after(10) });
    auto cut = exchange(clock->now() + 300ms);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), 408);
}

TEST_F(Resolver, EmptyEntityTagIsSentEmpty)
{
    server.set_analysis_script(item, { AnalysisStep { 200, "ready" } });
    store(ready_record(""));
    EXPECT_EQ(resolve().name(), "ready");
    auto first = server.requests("GET /TrackAnalysis/v1/Items/*").front();
    // A header that was left out would compare as nullopt and fail here, so this tells an empty
    // value from none.
    EXPECT_EQ(first.header("If-None-Match"), "");
}

TEST_F(Resolver, ConcurrentResolutionsShareTheCapabilityMap)
{
    std::vector<std::string> items;
    for (int i = 0; i < 4; ++i) {
        test_support::FakeTrack track;
        track.name = "T" + std::to_string(i);
        track.run_time_ticks = 600'000'000;
        items.push_back(server.add_track(track));
        server.set_analysis_script(items.back(), { AnalysisStep { 200, "ready" } });
    }
    std::vector<rt::TaskHandle> handles;
    // Sized before the tasks start and not resized afterwards: each task holds a reference to its
    // own element, which must stay where it is until the task ends.
    std::vector<std::string> names(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The lambda captures nothing and takes its inputs by value. Parameters are kept in the
        // coroutine's frame, while captures would live in the lambda object, which is gone at the
        // end of each loop round with the task perhaps still running.
        auto task = [](client::ServerTrackAnalysisResolver r, client::Session s, std::string id,
                        std::optional<local::file_cache::FileCache> c, std::string& name) -> rt::Task<void> {
            auto outcome = co_await r.resolve(s, id, c);
            name = std::string(outcome.name());
        };
        handles.push_back(runtime.spawn(task(resolver, session, items[i], cache, names[i])));
    }
    // All tasks must have ended before names is read; the time limit turns a hang into a failure.
    for (auto& h : handles)
        ASSERT_TRUE(h.wait_for(30s));
    for (const auto& name : names)
        EXPECT_EQ(name, "ready");
    // Only a lower bound: several tasks may ask before the first answer has been recorded.
    EXPECT_GE(capability_requests(), 1u);
    server.clear_requests();
    EXPECT_EQ(resolve(cache, items[0]).name(), "ready");
    // The tasks worked on copies of the resolver, yet the original knows what they learned, so
    // copies share one capability map.
    EXPECT_EQ(capability_requests(), 0u);
}

} // namespace
