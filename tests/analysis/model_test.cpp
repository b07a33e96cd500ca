/*
 * Checks how analysis answers in JSON are read, written, validated and turned into a tempo. The
 * tables run strings or small edits of a ready envelope through the parser and the validator, and
 * compare acceptance first and contents after. Reading and validating are separate stages: parsing
 * settles key spelling, types and required members, while status, item id, algorithm and the order
 * of times are left to validate. The round trip tests join the writer to the parser, so a change
 * to one format has to be matched in the other. The tempo table skips both stages and builds its
 * TrackAnalysis directly from beats.
 */
#include "analysis/server/model.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace analysis::server::model;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// The expected TrackAnalysis values further down repeat these numbers, so a change here has to be
// made there too.
const std::string RESULT = R"({"durationSeconds":10,"beatTimestampsSeconds":[0,0.5,1.0],)"
                           R"("boundaries":[{"timeSeconds":5,"confidence":0.5}]})";

// The status member is passed as a whole key and value, so a case can misspell, double or leave
// out the key. Text in extra lands between fileRevision and result and must therefore bring its
// own leading comma, as in ,"jobId":null.
std::string envelope_with(const std::string& status_member, const std::string& extra = "")
{
    return R"({"schemaVersion":1,"itemId":"0123456789abcdef0123456789abcdef","mediaSourceId":"ms",)" + status_member
        + R"(,"algorithmVersion":"qm-v1","fileRevision":"rev")" + extra + R"(,"result":)" + RESULT + "}";
}

TEST(AnalysisReading, Envelopes)
{
    struct Case {
        std::string name;
        std::string json;
        bool accepted;
    };
    // A key is known in two spellings, such as status and Status, and giving both is an error.
    // STATUS is neither, so it is skipped like an unknown key and its number is not held against
    // the text type. The schema version must be written as a plain unsigned integer: 4294967295 is
    // the largest 32-bit value and is accepted, 4294967296 is one too many, and 1.0 and 1e0 fail
    // although they equal 1. Whether the version is a supported one is left to validate.
    const std::vector<Case> cases {
        { "plain", envelope_with(R"("status":"ready")"), true },
        { "capital first letters", R"({"SchemaVersion":1,"ItemId":"x","Status":"queued","Result":null})", true },
        { "both spellings of one key", envelope_with(R"("status":"ready","Status":"ready")"), false },
        { "no status", envelope_with(R"("other":"ready")"), false },
        { "unknown keys are skipped", envelope_with(R"("status":"ready")", R"(,"extra":{"a":[1,{"b":null}]})"), true },
        { "a second spelling is not a third", envelope_with(R"("status":"ready")", R"(,"STATUS":1)"), true },
        { "trailing white space", envelope_with(R"("status":"ready")") + " \n", true },
        { "trailing text", envelope_with(R"("status":"ready")") + " {}", false },
        { "schema version 1.0", R"({"schemaVersion":1.0,"itemId":"x","status":"ready"})", false },
        { "schema version 1e0", R"({"schemaVersion":1e0,"itemId":"x","status":"ready"})", false },
        { "schema version -1", R"({"schemaVersion":-1,"itemId":"x","status":"ready"})", false },
        { "schema version beyond 32 bits", R"({"schemaVersion":4294967296,"itemId":"x","status":"ready"})", false },
        { "largest schema version", R"({"schemaVersion":4294967295,"itemId":"x","status":"ready"})", true },
        { "a number for a text", R"({"schemaVersion":1,"itemId":5,"status":"ready"})", false },
        { "null for a required text", R"({"schemaVersion":1,"itemId":null,"status":"ready"})", false },
        { "a text for a float",
            R"({"schemaVersion":1,"itemId":"x","status":"ready","result":{"durationSeconds":"10",)"
            R"("beatTimestampsSeconds":[],"boundaries":[]}})",
            false },
        { "an object for a list",
            R"({"schemaVersion":1,"itemId":"x","status":"ready","result":{"durationSeconds":1,)"
            R"("beatTimestampsSeconds":{},"boundaries":[]}})",
            false },
        { "a boundary as an array",
            R"({"schemaVersion":1,"itemId":"x","status":"ready","result":{"durationSeconds":10,)"
            R"("beatTimestampsSeconds":[],"boundaries":[[5,0.5]]}})",
            false },
        { "the envelope as an array", R"([1,"x",null,"ready"])", false },
        { "a boundary without confidence",
            R"({"schemaVersion":1,"itemId":"x","status":"ready","result":{"durationSeconds":10,)"
            R"("beatTimestampsSeconds":[],"boundaries":[{"timeSeconds":5}]}})",
            false },
        { "not JSON", "ready", false },
        { "empty", "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser returns a value or an error, so a rejected text shows up as an empty result
        // rather than an exception. The JSON is printed on failure because the case name alone
        // does not show it.
        EXPECT_EQ(parse_envelope(c.json).has_value(), c.accepted) << c.json;
    }

    // The capital spelling reads the same envelope.
    EXPECT_EQ(parse_envelope(envelope_with(R"("Status":"ready")")).value(),
        parse_envelope(envelope_with(R"("status":"ready")")).value());

    // A null for an optional text reads as absent, while a given text is kept. Compare the table
    // above, where null for the required itemId is refused.
    const auto envelope = parse_envelope(envelope_with(R"("status":"ready")", R"(,"jobId":null,"errorCode":"E1")"));
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->status, "ready");
    EXPECT_EQ(envelope->media_source_id, "ms");
    EXPECT_FALSE(envelope->job_id);
    EXPECT_EQ(envelope->error_code, "E1");
    ASSERT_TRUE(envelope->result);
    // Comparing doubles for equality works here because 0.5 and the whole numbers have exact
    // binary forms.
    const TrackAnalysis expected { 10.0, { 0.0, 0.5, 1.0 }, { { 5.0, 0.5 } } };
    EXPECT_EQ(*envelope->result, expected);

    // This envelope has neither mediaSourceId nor fileRevision, and its result is null. It still
    // parses, because those members are required by validate and not by the parser.
    const auto no_result = parse_envelope(R"({"schemaVersion":1,"itemId":"x","status":"missing","result":null})");
    ASSERT_TRUE(no_result);
    EXPECT_FALSE(no_result->result);
}

TEST(AnalysisReading, CapabilitiesAndCacheRecords)
{
    // Two keys start with a small letter and two with a capital, which shows that the spelling is
    // chosen key by key and not once for the object.
    const auto capabilities = parse_capabilities(
        R"({"apiVersion":1,"SchemaVersion":1,"algorithmVersion":"qm-v2","AnalysisAvailable":true})");
    ASSERT_TRUE(capabilities);
    const Capabilities expected { 1, 1, "qm-v2", true };
    EXPECT_EQ(*capabilities, expected);
    // A number does not stand in for a boolean, so 1 is refused where true is needed. The next
    // check leaves the member out, and a missing flag is an error too, not false.
    EXPECT_FALSE(
        parse_capabilities(R"({"apiVersion":1,"schemaVersion":1,"algorithmVersion":"a","analysisAvailable":1})"));
    EXPECT_FALSE(parse_capabilities(R"({"apiVersion":1,"schemaVersion":1,"algorithmVersion":"a"})"));

    const std::string inner = envelope_with(R"("status":"ready")");
    // The escaped quotes are part of the etag: the JSON text "\"v1\"" reads as v1 with a quotation
    // mark on both sides, and those marks have to survive.
    const auto cached = parse_cached_envelope(R"({"envelope":)" + inner + R"(,"etag":"\"v1\""})");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->etag, "\"v1\"");
    EXPECT_EQ(cached->envelope, parse_envelope(inner).value());
    // The cache record knows only its own two spellings.
    EXPECT_FALSE(parse_cached_envelope(R"({"Envelope":)" + inner + "}"));
    // Etag with a capital is an unknown key here, so it is skipped and the record is accepted
    // without an etag. Envelope in the check above fails instead, because the envelope is
    // required.
    const auto other_etag = parse_cached_envelope(R"({"envelope":)" + inner + R"(,"Etag":"x"})");
    ASSERT_TRUE(other_etag);
    EXPECT_FALSE(other_etag->etag);
}

// The starting point for the writing and validation tests. It must pass validate unchanged, since
// a rejected case in the table is meant to fail for its one edit alone.
AnalysisEnvelope ready_envelope()
{
    AnalysisEnvelope envelope;
    envelope.schema_version = 1;
    envelope.item_id = "0123456789ABCDEF0123456789ABCDEF";
    envelope.media_source_id = "ms";
    envelope.status = "ready";
    envelope.algorithm_version = "qm-v1";
    envelope.file_revision = "rev-1";
    envelope.result = TrackAnalysis { 10.0, { 0.0, 0.5, 1.0 }, { { 5.0, 0.5 } } };
    return envelope;
}

TEST(AnalysisWriting, CachedEnvelopeRoundTrips)
{
    CachedEnvelope cached { ready_envelope(), std::nullopt };
    // Holds a real tab and real quotation marks, so the writer has to escape them. In the raw
    // string below, \t is a backslash and a letter.
    cached.envelope.error_code = "tab\there \"quoted\"";
    const auto text = write_cached_envelope(cached);
    // The exact text pins the member order, the explicit null for absent values, and the short
    // form of whole floats: 10.0 is written as 10 and 1.0 as 1.
    EXPECT_EQ(text,
        R"({"envelope":{"schemaVersion":1,"itemId":"0123456789ABCDEF0123456789ABCDEF","mediaSourceId":"ms",)"
        R"("status":"ready","algorithmVersion":"qm-v1","fileRevision":"rev-1","jobId":null,)"
        R"("errorCode":"tab\there \"quoted\"","result":{"durationSeconds":10,"beatTimestampsSeconds":[0,0.5,1],)"
        R"("boundaries":[{"timeSeconds":5,"confidence":0.5}]}},"etag":null})");
    EXPECT_EQ(parse_cached_envelope(text).value(), cached);

    // The second round swaps the empty and the filled optionals: no result, but an etag.
    cached.envelope.result.reset();
    cached.etag = "W/\"x\"";
    EXPECT_EQ(parse_cached_envelope(write_cached_envelope(cached)).value(), cached);

    EXPECT_EQ(write_analyze_request(), R"({"force":false})");
}

TEST(AnalysisWriting, FloatsReadBackAsTheSameBits)
{
    // The edges of the double range: 5e-324 is the smallest subnormal, 2.2250738585072014e-308 the
    // smallest normal and 1.7976931348623157e308 the largest finite value. JSON has no number for
    // infinity, so the writer and the parser must agree on a form for it.
    const std::vector<double> values { 0.1, 1.0 / 3.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -0.0,
        0.0, 123456789.123456789, 1e21, -2.5, 60.0, Inf, -Inf };
    CachedEnvelope cached { ready_envelope(), std::nullopt };
    // These beats are unordered and go past the duration. They can still be read back because
    // parsing does not validate.
    cached.envelope.result->beat_timestamps_seconds = values;
    const auto back = parse_cached_envelope(write_cached_envelope(cached));
    ASSERT_TRUE(back) << back.error().message;
    const auto& read = back->envelope.result->beat_timestamps_seconds;
    // Stops the test on a length mismatch, so the loop below cannot index past the end of the read
    // list. The loop compares bits because == would take -0.0 for 0.0.
    ASSERT_EQ(read.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(read[i]), std::bit_cast<std::uint64_t>(values[i])) << values[i];
}

TEST(AnalysisValidation, Table)
{
    // The same id as in ready_envelope, but in lower case with hyphens. The unchanged case passes
    // only if the comparison ignores both differences.
    const std::string requested = "01234567-89ab-cdef-0123-456789abcdef";
    struct Case {
        std::string name;
        std::function<void(AnalysisEnvelope&)> change;
        bool accepted;
    };
    // Builds an edit that replaces the whole result. The inner lambda copies value, since the
    // parameter is gone by the time the edit runs.
    const auto analysis = [](TrackAnalysis value) { return [value](AnalysisEnvelope& e) { e.result = value; }; };
    // Beats and boundaries have different limits. Beats may lie on 0 and on the duration, so 10.0
    // of 10.0 passes and 10.5 does not; boundaries must lie strictly between the two. Both lists
    // must strictly increase, and confidence runs from 0 to 1 with both ends included: nextafter
    // gives the first double above 1, which already fails. The id edit at index 31 changes the
    // last of 32 digits from F to E.
    const std::vector<Case> cases {
        { "ready", [](AnalysisEnvelope&) {}, true },
        { "schema 2", [](AnalysisEnvelope& e) { e.schema_version = 2; }, false },
        { "status Ready", [](AnalysisEnvelope& e) { e.status = "Ready"; }, false },
        { "status queued", [](AnalysisEnvelope& e) { e.status = "queued"; }, false },
        { "item id in lower case with hyphens", [&](AnalysisEnvelope& e) { e.item_id = requested; }, true },
        { "item id differing in a digit", [](AnalysisEnvelope& e) { e.item_id[31] = 'E'; }, false },
        { "item id with extra characters", [](AnalysisEnvelope& e) { e.item_id += "0"; }, false },
        { "empty media source", [](AnalysisEnvelope& e) { e.media_source_id = ""; }, false },
        { "no media source", [](AnalysisEnvelope& e) { e.media_source_id.reset(); }, false },
        { "empty file revision", [](AnalysisEnvelope& e) { e.file_revision = ""; }, false },
        { "no file revision", [](AnalysisEnvelope& e) { e.file_revision.reset(); }, false },
        { "algorithm qm-v2", [](AnalysisEnvelope& e) { e.algorithm_version = "qm-v2"; }, true },
        { "algorithm autocorr-v1", [](AnalysisEnvelope& e) { e.algorithm_version = "autocorr-v1"; }, true },
        { "algorithm mir-v1", [](AnalysisEnvelope& e) { e.algorithm_version = "mir-v1"; }, true },
        { "algorithm mir-v2", [](AnalysisEnvelope& e) { e.algorithm_version = "mir-v2"; }, true },
        { "algorithm qm-v3", [](AnalysisEnvelope& e) { e.algorithm_version = "qm-v3"; }, false },
        { "algorithm QM-V1", [](AnalysisEnvelope& e) { e.algorithm_version = "QM-V1"; }, false },
        { "no algorithm", [](AnalysisEnvelope& e) { e.algorithm_version.reset(); }, false },
        { "no result", [](AnalysisEnvelope& e) { e.result.reset(); }, false },
        { "nothing but a duration", analysis({ 1.0, {}, {} }), true },
        { "subnormal duration", analysis({ 5e-324, {}, {} }), true },
        { "zero duration", analysis({ 0.0, {}, {} }), false },
        { "negative duration", analysis({ -1.0, {}, {} }), false },
        { "infinite duration", analysis({ Inf, {}, {} }), false },
        { "NaN duration", analysis({ NaN, {}, {} }), false },
        { "equal beats", analysis({ 10.0, { 0.0, 0.5, 0.5 }, {} }), false },
        { "decreasing beats", analysis({ 10.0, { 0.0, 2.0, 1.0 }, {} }), false },
        { "a beat at the duration", analysis({ 10.0, { 0.0, 10.0 }, {} }), true },
        { "a beat after the duration", analysis({ 10.0, { 0.0, 10.5 }, {} }), false },
        { "a beat at -0.0", analysis({ 10.0, { -0.0, 1.0 }, {} }), true },
        { "a beat at -0.1", analysis({ 10.0, { -0.1, 1.0 }, {} }), false },
        { "a NaN beat", analysis({ 10.0, { 0.0, NaN }, {} }), false },
        { "a boundary at 0", analysis({ 10.0, {}, { { 0.0, 0.5 } } }), false },
        { "a boundary at the duration", analysis({ 10.0, {}, { { 10.0, 0.5 } } }), false },
        { "a NaN boundary", analysis({ 10.0, {}, { { NaN, 0.5 } } }), false },
        { "confidence 1 and 0", analysis({ 10.0, {}, { { 1.0, 1.0 }, { 2.0, 0.0 } } }), true },
        { "confidence NaN", analysis({ 10.0, {}, { { 1.0, NaN } } }), false },
        { "confidence just over 1", analysis({ 10.0, {}, { { 1.0, std::nextafter(1.0, 2.0) } } }), false },
        { "negative confidence", analysis({ 10.0, {}, { { 1.0, -0.1 } } }), false },
        { "equal boundaries", analysis({ 10.0, {}, { { 5.0, 0.5 }, { 5.0, 0.5 } } }), false },
        { "decreasing boundaries", analysis({ 10.0, {}, { { 6.0, 0.5 }, { 5.0, 0.5 } } }), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new envelope for each case, so that edits do not add up.
        auto envelope = ready_envelope();
        c.change(envelope);
        const auto accepted = validate(envelope, requested);
        // The assertion ends the test on a mismatch, before the result is read below. An envelope
        // wrongly accepted without a result is thus never dereferenced.
        ASSERT_EQ(accepted.has_value(), c.accepted);
        if (accepted) {
            EXPECT_EQ(*accepted, *envelope.result) << "copied unchanged";
        }
    }
}

TEST(AnalysisTempo, Table)
{
    // Multiplies instead of adding up, so rounding errors do not build up along the list. A call
    // with 0.5 and 9 gives 0, 0.5 and so on up to 4.
    const auto every = [](double spacing, int count) {
        std::vector<double> beats;
        for (int i = 0; i < count; ++i)
            beats.push_back(i * spacing);
        return beats;
    };
    // The tempo is 60 divided by the median of the positive, finite differences, rounded to a
    // whole number. For 0, 0.4, 0.9 the differences are 0.4 and 0.5, the median is 0.45, and 60 /
    // 0.45 = 133.3 gives 133. Results from 30 to 300 are kept, both ends included. A NaN beat
    // spoils the differences on both of its sides: 0, 0.5, NaN, 2, 2.5 leaves 0.5 twice, hence
    // 120. With no usable difference there is no tempo.
    const std::vector<std::pair<std::vector<double>, std::optional<std::uint16_t>>> cases {
        { every(0.5, 9), 120 },
        { { 0.0, 0.4, 0.9 }, 133 }, // median of 0.4 and 0.5
        { { 0.0, 0.4, 1.0 }, 120 },
        { { 0.0, 0.5, 0.5, 1.0 }, 120 }, // the zero difference is dropped
        { every(2.0, 5), 30 },
        { every(2.5, 5), std::nullopt }, // 24
        { every(0.2, 5), 300 },
        { every(0.199, 5), std::nullopt }, // 301.5 rounds to 302
        { { 0.0, 0.24 }, 250 },
        { { 0.0, 0.48 }, 125 },
        { { 0.0, 0.4 }, 150 },
        { { 1.0 }, std::nullopt },
        { {}, std::nullopt },
        { { 3.0, 2.0, 1.0 }, std::nullopt },
        { { 0.0, NaN, 0.5, Inf }, std::nullopt },
        { { 0.0, 0.5, NaN, 2.0, 2.5 }, 120 },
    };
    for (const auto& [beats, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(beats));
        // The parentheses around the object are needed because the preprocessor would otherwise
        // split the macro arguments at the commas inside the braces.
        EXPECT_EQ((TrackAnalysis { 10.0, beats, {} }).beats_per_minute(), expected);
    }
}

} // namespace
