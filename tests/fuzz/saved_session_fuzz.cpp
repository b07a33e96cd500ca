// The saved session as the keyring gives it back at start: the strict reader, then what a restored
// session feeds (the server address check and the authorization values of every request). Whatever the
// bytes: no crash, a failure is a positioned text, an accepted session writes back to a text that
// reads as the same session, and no authorization value that would be sent holds a control character.

#include "fuzz_check.h"
#include "jellyfin/model.h"
#include "jellyfin/session.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace model = jellyfin::model;
namespace session = jellyfin::session;

namespace {

bool has_control(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto read = model::parse<model::Session>(text);
    if (!read) {
        FUZZ_CHECK(fuzz::is_positioned(read.error().message));
        return 0;
    }
    auto again = model::parse<model::Session>(model::write_session(*read));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *read);

    if (auto server = session::normalized_server(read->server_url)) {
        // The address is kept as typed: the scheme's case too.
        std::string scheme = server->substr(0, server->find(':'));
        for (auto& c : scheme)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        FUZZ_CHECK(scheme == "http" || scheme == "https");
        FUZZ_CHECK(!server->ends_with("/"));
    } else {
        FUZZ_CHECK(!server.error().message.empty());
    }
    if (auto value = session::authorization_value("0f3c9a1e-5b7d-4c2a-8e6f-1b3d5a7c9e0f", read->access_token))
        FUZZ_CHECK(!has_control(*value) && jellyfin::http::is_valid_header_value(*value));
    else
        FUZZ_CHECK(has_control(read->access_token));
    return 0;
}
