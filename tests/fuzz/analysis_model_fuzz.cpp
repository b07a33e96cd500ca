// The analysis service's documents and the cached record. Whatever the bytes: no crash, a failure is a
// positioned text, the acceptance rules and the tempo run on anything that reads, and an accepted cached
// record writes back to a text that reads as the same record.

#include "analysis/server/model.h"
#include "fuzz_check.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace model = analysis::server::model;

namespace {

template <class T> void check_failure(const util::Result<T>& result)
{
    if (!result)
        FUZZ_CHECK(fuzz::is_positioned(result.error().message));
}

void check_envelope(const model::AnalysisEnvelope& envelope)
{
    if (envelope.result) {
        auto bpm = envelope.result->beats_per_minute();
        FUZZ_CHECK(!bpm || (*bpm >= 30 && *bpm <= 300));
    }
    for (std::string_view id : { std::string_view(envelope.item_id), std::string_view("") }) {
        auto accepted = model::validate(envelope, id);
        if (accepted) {
            FUZZ_CHECK(envelope.result && *accepted == *envelope.result);
            FUZZ_CHECK(std::isfinite(accepted->duration_seconds) && accepted->duration_seconds > 0);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    check_failure(model::parse_capabilities(text));

    auto envelope = model::parse_envelope(text);
    check_failure(envelope);
    if (envelope)
        check_envelope(*envelope);

    auto cached = model::parse_cached_envelope(text);
    check_failure(cached);
    if (cached) {
        check_envelope(cached->envelope);
        auto written = model::write_cached_envelope(*cached);
        auto again = model::parse_cached_envelope(written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *cached);
    }
    return 0;
}
