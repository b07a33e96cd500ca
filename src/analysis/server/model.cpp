/*
 * Turns the JSON of the track-analysis service and of the file cache into structs, writes cache
 * records back out, and decides whether a received analysis may be used. Reading is table driven:
 * each json_record overload maps one struct's keys to its members, and the parse functions leave
 * the work to the shared reader. Writing is done by hand, so the key names in the writers and in
 * the tables have to agree. Parsing settles only the shape of a document; validate then checks its
 * identity, versions and numbers before handing out a result.
 */
#include "analysis/server/model.h"

#include "util/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace analysis::server::model {
namespace {

    using util::json::Record;

    // These documents are JSON objects only: the array form the shared reader also knows is not
    // part of them.
    constexpr auto OBJECT_ONLY = util::json::Forms::ObjectOnly;
    // Keys that a table does not name are passed over, so a server can add fields without making
    // its documents unreadable here.
    constexpr auto SKIP_UNKNOWN = util::json::UnknownKeys::Skip;

} // namespace

const Record<AnalysisBoundary>& json_record(util::json::Tag<AnalysisBoundary>)
{
    // Built on the first call and kept; C++ guards the initialisation of a local static, so tasks
    // running at once can share the returned reference.
    static const Record<AnalysisBoundary> record { "struct AnalysisBoundary",
        {
            util::json::required("timeSeconds", &AnalysisBoundary::time_seconds, "TimeSeconds"),
            util::json::required("confidence", &AnalysisBoundary::confidence, "Confidence"),
        },
        SKIP_UNKNOWN, OBJECT_ONLY };
    return record;
}

const Record<TrackAnalysis>& json_record(util::json::Tag<TrackAnalysis>)
{
    static const Record<TrackAnalysis> record { "struct TrackAnalysis",
        {
            util::json::required("durationSeconds", &TrackAnalysis::duration_seconds, "DurationSeconds"),
            util::json::required(
                "beatTimestampsSeconds", &TrackAnalysis::beat_timestamps_seconds, "BeatTimestampsSeconds"),
            util::json::required("boundaries", &TrackAnalysis::boundaries, "Boundaries"),
        },
        SKIP_UNKNOWN, OBJECT_ONLY };
    return record;
}

const Record<AnalysisEnvelope>& json_record(util::json::Tag<AnalysisEnvelope>)
{
    using E = AnalysisEnvelope;
    // The optional keys let an envelope without a result still parse, so its status can be read.
    // What a usable analysis needs beyond that is demanded later, in validate.
    static const Record<E> record { "struct AnalysisEnvelope",
        {
            util::json::required("schemaVersion", &E::schema_version, "SchemaVersion"),
            util::json::required("itemId", &E::item_id, "ItemId"),
            util::json::optional("mediaSourceId", &E::media_source_id, "MediaSourceId"),
            util::json::required("status", &E::status, "Status"),
            util::json::optional("algorithmVersion", &E::algorithm_version, "AlgorithmVersion"),
            util::json::optional("fileRevision", &E::file_revision, "FileRevision"),
            util::json::optional("jobId", &E::job_id, "JobId"),
            util::json::optional("errorCode", &E::error_code, "ErrorCode"),
            util::json::optional("result", &E::result, "Result"),
        },
        SKIP_UNKNOWN, OBJECT_ONLY };
    return record;
}

const Record<Capabilities>& json_record(util::json::Tag<Capabilities>)
{
    using C = Capabilities;
    static const Record<C> record { "struct Capabilities",
        {
            util::json::required("apiVersion", &C::api_version, "ApiVersion"),
            util::json::required("schemaVersion", &C::schema_version, "SchemaVersion"),
            util::json::required("algorithmVersion", &C::algorithm_version, "AlgorithmVersion"),
            util::json::required("analysisAvailable", &C::analysis_available, "AnalysisAvailable"),
        },
        SKIP_UNKNOWN, OBJECT_ONLY };
    return record;
}

// Unlike the tables above, this one gives a single spelling for each key: the record is the one
// write_cached_envelope produces, not a server document.
const Record<CachedEnvelope>& json_record(util::json::Tag<CachedEnvelope>)
{
    static const Record<CachedEnvelope> record { "struct CachedEnvelope",
        {
            util::json::required("envelope", &CachedEnvelope::envelope),
            util::json::optional("etag", &CachedEnvelope::etag),
        },
        SKIP_UNKNOWN, OBJECT_ONLY };
    return record;
}

} // namespace analysis::server::model

namespace analysis::server::model {
namespace {

    // Shortest text that reads back as the same 64-bit value. −0.0 is written with its fraction,
    // because "-0" reads back as the integer 0, i.e. +0.0. JSON has no infinities or NaN: an
    // overflowing literal reads back as the infinity; NaN has no form and is written as null.
    void write_float(std::string& out, double value)
    {
        if (std::isnan(value)) {
            out += "null";
            return;
        }
        // 1e999 lies far beyond the largest double, about 1.8e308, which is what makes it overflow
        // on reading.
        if (std::isinf(value)) {
            out += value > 0 ? "1e999" : "-1e999";
            return;
        }
        if (value == 0.0 && std::signbit(value)) {
            out += "-0.0";
            return;
        }
        // The longest shortest-form double takes 24 characters, such as -2.2250738585072014e-308,
        // so 32 are enough. to_chars also ignores the locale, so the decimal separator stays a
        // point.
        std::array<char, 32> buffer {};
        const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
        out.append(buffer.data(), error == std::errc() ? end : buffer.data());
    }

    void write_text(std::string& out, const std::string& text) { out += util::json::quote(text); }

    void write_text(std::string& out, const std::optional<std::string>& text)
    {
        // An absent text becomes null and an empty one becomes "", so the two remain distinct in
        // the record.
        if (text)
            write_text(out, *text);
        else
            out += "null";
    }

    // A duration of 10 with beats 0.5 and 1 and no boundaries gives
    // {"durationSeconds":10,"beatTimestampsSeconds":[0.5,1],"boundaries":[]}.
    void write_analysis(std::string& out, const TrackAnalysis& analysis)
    {
        out += "{\"durationSeconds\":";
        write_float(out, analysis.duration_seconds);
        out += ",\"beatTimestampsSeconds\":[";
        for (size_t i = 0; i < analysis.beat_timestamps_seconds.size(); ++i) {
            if (i > 0)
                out += ',';
            write_float(out, analysis.beat_timestamps_seconds[i]);
        }
        out += "],\"boundaries\":[";
        for (size_t i = 0; i < analysis.boundaries.size(); ++i) {
            if (i > 0)
                out += ',';
            out += "{\"timeSeconds\":";
            write_float(out, analysis.boundaries[i].time_seconds);
            out += ",\"confidence\":";
            write_float(out, analysis.boundaries[i].confidence);
            out += '}';
        }
        out += "]}";
    }

    // The keys must match the first spellings in the AnalysisEnvelope table. Because unknown keys
    // are skipped on reading, a misspelt optional key would lose its value without an error. A new
    // field therefore needs a change in both places.
    void write_envelope(std::string& out, const AnalysisEnvelope& envelope)
    {
        out += "{\"schemaVersion\":";
        out += std::to_string(envelope.schema_version);
        out += ",\"itemId\":";
        write_text(out, envelope.item_id);
        out += ",\"mediaSourceId\":";
        write_text(out, envelope.media_source_id);
        out += ",\"status\":";
        write_text(out, envelope.status);
        out += ",\"algorithmVersion\":";
        write_text(out, envelope.algorithm_version);
        out += ",\"fileRevision\":";
        write_text(out, envelope.file_revision);
        out += ",\"jobId\":";
        write_text(out, envelope.job_id);
        out += ",\"errorCode\":";
        write_text(out, envelope.error_code);
        out += ",\"result\":";
        if (envelope.result)
            write_analysis(out, *envelope.result);
        else
            out += "null";
        out += '}';
    }

    // Hyphens deleted, ASCII letters lower-cased: the 32-digit capital form of a server matches the
    // hyphenated lower-case id that was asked for.
    std::string normal_item_id(std::string_view id)
    {
        std::string out;
        out.reserve(id.size());
        for (const char c : id) {
            if (c == '-')
                continue;
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return out;
    }

    bool present_and_not_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

    bool known_algorithm(const std::optional<std::string>& version)
    {
        // The comparison is exact and case-sensitive. Results of a new algorithm version are
        // rejected by validate until its name is added here.
        constexpr std::string_view KNOWN[] = { "qm-v1", "qm-v2", "autocorr-v1", "mir-v1", "mir-v2" };
        return version && std::find(std::begin(KNOWN), std::end(KNOWN), *version) != std::end(KNOWN);
    }

    // Empty lists of beats or boundaries pass. The range tests are written as the negation of what
    // must hold, because comparisons with NaN are false and NaN is thereby rejected. With a
    // duration of 10, beats at 0 and 10 are allowed, but a boundary must lie strictly between
    // them.
    bool acceptable(const TrackAnalysis& analysis)
    {
        const double duration = analysis.duration_seconds;
        if (!(std::isfinite(duration) && duration > 0.0))
            return false;
        const auto& beats = analysis.beat_timestamps_seconds;
        for (size_t i = 0; i < beats.size(); ++i) {
            // −0.0 == 0.0, so a beat at negative zero counts as 0.
            if (!(std::isfinite(beats[i]) && beats[i] >= 0.0 && beats[i] <= duration))
                return false;
            // Strictly rising, so a repeated timestamp rejects the whole analysis.
            if (i > 0 && !(beats[i] > beats[i - 1]))
                return false;
        }
        const auto& boundaries = analysis.boundaries;
        for (size_t i = 0; i < boundaries.size(); ++i) {
            const auto& boundary = boundaries[i];
            // No separate finiteness test is needed: the duration is already known to be finite,
            // so lying between 0 and it excludes infinities and NaN.
            if (!(boundary.time_seconds > 0.0 && boundary.time_seconds < duration))
                return false;
            if (!(std::isfinite(boundary.confidence) && boundary.confidence >= 0.0 && boundary.confidence <= 1.0))
                return false;
            if (i > 0 && !(boundary.time_seconds > boundaries[i - 1].time_seconds))
                return false;
        }
        return true;
    }

} // namespace

// Takes the tempo from the median gap between beats, so a few missed or extra beats hardly move
// it. Beats at 0, 0.5, 1 and 1.6 have gaps of about 0.5, 0.5 and 0.6; the median 0.5 gives 120.
// Fewer than two beats give none.
std::optional<std::uint16_t> TrackAnalysis::beats_per_minute() const
{
    std::vector<double> spacings;
    for (size_t i = 1; i < beat_timestamps_seconds.size(); ++i) {
        const double spacing = beat_timestamps_seconds[i] - beat_timestamps_seconds[i - 1];
        // The method can be called on an analysis that validate has not seen, so gaps that are
        // zero, negative or not finite are dropped here.
        if (std::isfinite(spacing) && spacing > 0.0)
            spacings.push_back(spacing);
    }
    if (spacings.empty())
        return std::nullopt;
    std::sort(spacings.begin(), spacings.end());
    const size_t n = spacings.size();
    // The mean of the two middle spacings for an even count (unlike the seek bar's upper median).
    const double median = n % 2 == 1 ? spacings[n / 2] : (spacings[n / 2 - 1] + spacings[n / 2]) / 2.0;
    const double tempo = std::round(60.0 / median);
    // The limits apply after rounding, so 29.6 counts as 30 and passes, while gaps of 0.1 s give
    // 600 and none. The check must precede the cast, since converting a double outside the 16-bit
    // range is undefined.
    if (!std::isfinite(tempo) || tempo < 30.0 || tempo > 300.0)
        return std::nullopt;
    return static_cast<std::uint16_t>(tempo);
}

// Only the shape is checked; judging the versions and the availability flag is left to the caller.
util::Result<Capabilities> parse_capabilities(std::string_view json) { return util::json::read<Capabilities>(json); }

util::Result<AnalysisEnvelope> parse_envelope(std::string_view json)
{
    return util::json::read<AnalysisEnvelope>(json);
}

util::Result<CachedEnvelope> parse_cached_envelope(std::string_view json)
{
    return util::json::read<CachedEnvelope>(json);
}

std::string write_cached_envelope(const CachedEnvelope& cached)
{
    std::string out = "{\"envelope\":";
    write_envelope(out, cached.envelope);
    out += ",\"etag\":";
    write_text(out, cached.etag);
    out += '}';
    return out;
}

std::string write_analyze_request() { return R"({"force":false})"; }

// Returns a copy of the result when every check passes. None does not say why: an envelope whose
// status is not "ready" looks the same as a malformed one, so a caller that needs the difference
// must read the status itself.
std::optional<TrackAnalysis> validate(const AnalysisEnvelope& envelope, std::string_view requested_item_id)
{
    if (envelope.schema_version != 1 || envelope.status != "ready")
        return std::nullopt;
    // Both sides are normalised, so "AB-12" and "ab12" count as the same item.
    if (normal_item_id(envelope.item_id) != normal_item_id(requested_item_id))
        return std::nullopt;
    if (!present_and_not_empty(envelope.media_source_id) || !present_and_not_empty(envelope.file_revision))
        return std::nullopt;
    // The order matters: the result is tested for presence before it is dereferenced.
    if (!known_algorithm(envelope.algorithm_version) || !envelope.result || !acceptable(*envelope.result))
        return std::nullopt;
    return envelope.result;
}

// The pointer refers into this object, so it must not outlive the resolution or a change of its
// outcome. It is null for every outcome other than Ready.
const TrackAnalysis* TrackAnalysisResolution::analysis() const
{
    const auto* ready = std::get_if<Ready>(&outcome);
    return ready ? &ready->analysis : nullptr;
}

std::string_view TrackAnalysisResolution::name() const
{
    // The cases are positions in the variant, so reordering its alternatives would change the
    // names without a compile error, whereas analysis() selects by type.
    switch (outcome.index()) {
    case 0:
        return "ready";
    case 2:
        return "denied";
    default:
        return "unavailable";
    }
}

} // namespace analysis::server::model
