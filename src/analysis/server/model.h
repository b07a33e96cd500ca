#pragma once

// The documents of the server's track-analysis service, the file-cache record of an accepted answer,
// the acceptance rules and the tempo. Pure data and computation: no I/O, no state, any thread.

#include "util/json_reader.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace analysis::server::model {

// One section boundary. Keys: "timeSeconds", "confidence".
struct AnalysisBoundary {
    double time_seconds = 0.0;
    double confidence = 0.0;

    bool operator==(const AnalysisBoundary&) const = default;
};

// The analysis of one item. Keys: "durationSeconds", "beatTimestampsSeconds", "boundaries".
struct TrackAnalysis {
    double duration_seconds = 0.0;
    std::vector<double> beat_timestamps_seconds; // in the order received
    std::vector<AnalysisBoundary> boundaries; // in the order received

    // 60 ÷ the median positive finite beat spacing, rounded; none outside 30 ..= 300 or without any
    // positive spacing. Reads only the beat list.
    std::optional<std::uint16_t> beats_per_minute() const;

    bool operator==(const TrackAnalysis&) const = default;
};

// The outcome of asking for one item's analysis: a validated analysis, none to be had, or refused.
struct TrackAnalysisResolution {
    struct Ready {
        TrackAnalysis analysis; // passed model::validate for the requested item
        bool operator==(const Ready&) const = default;
    };
    // No analysis can be had now.
    struct Unavailable {
        bool operator==(const Unavailable&) const = default;
    };
    // The server refused the session's token (401 or 403).
    struct Denied {
        bool operator==(const Denied&) const = default;
    };

    std::variant<Ready, Unavailable, Denied> outcome = Unavailable {};

    const TrackAnalysis* analysis() const;
    // "ready", "unavailable", "denied": the words of the seek trace.
    std::string_view name() const;
    bool operator==(const TrackAnalysisResolution&) const = default;
};

// The server's answer about one item. Keys in writing order: "schemaVersion", "itemId",
// "mediaSourceId", "status", "algorithmVersion", "fileRevision", "jobId", "errorCode", "result".
struct AnalysisEnvelope {
    std::uint32_t schema_version = 0;
    std::string item_id;
    std::optional<std::string> media_source_id;
    std::string status; // "ready", "queued", "running", "stale", "missing", or any other text
    std::optional<std::string> algorithm_version;
    std::optional<std::string> file_revision;
    std::optional<std::string> job_id;
    std::optional<std::string> error_code;
    std::optional<TrackAnalysis> result;

    bool operator==(const AnalysisEnvelope&) const = default;
};

// The server's description of its analysis service. Keys: "apiVersion", "schemaVersion",
// "algorithmVersion", "analysisAvailable".
struct Capabilities {
    std::uint32_t api_version = 0;
    std::uint32_t schema_version = 0;
    std::string algorithm_version;
    bool analysis_available = false;

    bool operator==(const Capabilities&) const = default;
};

// The file-cache record of an accepted answer. Keys: "envelope", "etag" (only so spelled).
struct CachedEnvelope {
    AnalysisEnvelope envelope;
    std::optional<std::string> etag; // the entity tag of the HTTP answer that carried the envelope

    bool operator==(const CachedEnvelope&) const = default;
};

// The record descriptions, for reading these documents inside others with util::json.
const util::json::Record<AnalysisBoundary>& json_record(util::json::Tag<AnalysisBoundary>);
const util::json::Record<TrackAnalysis>& json_record(util::json::Tag<TrackAnalysis>);
const util::json::Record<AnalysisEnvelope>& json_record(util::json::Tag<AnalysisEnvelope>);
const util::json::Record<Capabilities>& json_record(util::json::Tag<Capabilities>);
const util::json::Record<CachedEnvelope>& json_record(util::json::Tag<CachedEnvelope>);

// Reading one JSON document. Every key of the server's documents may also start with a capital
// letter ("Status"); a field given twice, in either spelling, a missing required key, a value of the
// wrong type and trailing text reject the document. The rejection text is for diagnosis only.
util::Result<Capabilities> parse_capabilities(std::string_view json);
util::Result<AnalysisEnvelope> parse_envelope(std::string_view json);
util::Result<CachedEnvelope> parse_cached_envelope(std::string_view json);

// Compact JSON with every field in table order (absent values as null); floats read back as the same
// 64-bit values.
std::string write_cached_envelope(const CachedEnvelope& cached);
// The body that asks the server to analyse an item: {"force":false}.
std::string write_analyze_request();

// The envelope's analysis when the envelope passes every acceptance rule for the requested item id
// (schema 1, status "ready", the same item id up to hyphens and ASCII case, a media source, a file
// revision, a known algorithm, and a result with a positive finite duration, finite strictly
// increasing beats within the track and boundaries strictly inside it, strictly increasing, with a
// confidence in 0 ..= 1); otherwise none. The analysis is copied unchanged.
std::optional<TrackAnalysis> validate(const AnalysisEnvelope& envelope, std::string_view requested_item_id);

} // namespace analysis::server::model
