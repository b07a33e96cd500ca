// The preference files of the data folder: the listening settings ("audio-preferences.json") and the
// tables' sort orders ("track-sort-preferences.json"). Whatever the bytes: no crash, accepted settings
// lie in their ranges, and whatever is accepted writes back to a text that reads as the same values.

#include "fuzz_check.h"
#include "local/table_sort.h"
#include "playback/audio_preferences.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace audio_preferences = playback::audio_preferences;
namespace table_sort = local::table_sort;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto read = audio_preferences::parse(text)) {
        FUZZ_CHECK(read->rate >= 0.92f && read->rate <= 1.08f);
        FUZZ_CHECK(read->mix >= 0.0f && read->mix <= 1.0f);
        FUZZ_CHECK(read->volume >= 0.0f && read->volume <= 1.0f);
        FUZZ_CHECK(read->preset <= 5);
        auto again = audio_preferences::parse(audio_preferences::serialize(*read));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *read);
    } else {
        FUZZ_CHECK(!read.error().message.empty());
    }

    if (auto preferences = table_sort::parse_preferences(text)) {
        auto again = table_sort::parse_preferences(table_sort::write_preferences(*preferences));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *preferences);
    }
    return 0;
}
