// The strict reader on the server's track records and the saved session. Whatever the bytes: no crash,
// a failure is a positioned text, an accepted text is JSON, and an accepted session writes back to a
// text that reads as the same session.

#include "fuzz_check.h"
#include "jellyfin/model.h"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace model = jellyfin::model;

namespace {

bool is_json(std::string_view text)
{
    boost::json::parse_options options;
    options.max_depth = 4096;
    boost::system::error_code ec;
    boost::json::parse(text, ec, {}, options);
    return !ec;
}

template <class T> bool check_read(std::string_view text)
{
    auto result = model::parse<T>(text);
    if (!result) {
        FUZZ_CHECK(fuzz::is_positioned(result.error().message));
        return false;
    }
    FUZZ_CHECK(is_json(text));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    check_read<model::RemoteTrack>(text);
    if (check_read<model::TrackPage>(text)) {
        auto page = model::parse<model::TrackPage>(text);
        for (const auto& track : page->items)
            (void)track.audio_bitrate_bps();
    }
    check_read<model::playlist_membership::Page>(text);

    if (check_read<model::Session>(text)) {
        auto session = *model::parse<model::Session>(text);
        auto written = model::write_session(session);
        auto again = model::parse<model::Session>(written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == session);
    }
    return 0;
}
