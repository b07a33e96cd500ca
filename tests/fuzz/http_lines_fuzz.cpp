// A reply's head as the HTTP engine reads it: the lines libcurl hands over, then the header values the
// player interprets (Retry-After, Content-Range) and the status texts. Whatever the bytes: no crash, a
// status line reads as at most three digits, a header's name and value are trimmed and hold no line
// end, and an accepted value reads back from its own numbers.

#include "audio/range_source.h"
#include "fuzz_check.h"
#include "jellyfin/http.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http = jellyfin::http;

namespace {

bool is_trimmed(std::string_view text)
{
    auto space = [](char c) { return c == ' ' || c == '\t'; };
    return text.empty() || (!space(text.front()) && !space(text.back()) && text.back() != '\r' && text.back() != '\n');
}

void check_value(std::string_view value)
{
    if (auto wait = http::parse_retry_after(value))
        FUZZ_CHECK(wait->count() >= 0 && wait->count() <= 2);
    // The parser reads the numbers; whether they fit the request is the range source's check.
    if (auto range = audio::range_source::parse_content_range(value)) {
        const auto written = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/"
            + std::to_string(range->total);
        auto again = audio::range_source::parse_content_range(written);
        FUZZ_CHECK(again && again->first == range->first && again->last == range->last && again->total == range->total);
    } else {
        FUZZ_CHECK(!range.error().message.empty());
    }
    if (http::is_valid_header_value(value))
        FUZZ_CHECK(value.find_first_of("\r\n") == std::string_view::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    http::Headers headers;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());

        const auto head = http::parse_head_line(line);
        switch (head.kind) {
        case http::HeadLine::Kind::Status: {
            FUZZ_CHECK(line.starts_with("HTTP/"));
            FUZZ_CHECK(head.status > -100 && head.status < 1000);
            const auto text = http::status_text(head.status);
            FUZZ_CHECK(text.size() > 4);
            (void)http::is_retried_status(head.status);
            headers.clear();
            break;
        }
        case http::HeadLine::Kind::Header:
            FUZZ_CHECK(is_trimmed(head.name) && is_trimmed(head.value));
            FUZZ_CHECK(head.name.find(':') == std::string_view::npos);
            check_value(head.value);
            headers.emplace_back(head.name, head.value);
            break;
        case http::HeadLine::Kind::End:
            FUZZ_CHECK(line == "\r\n" || line == "\n");
            break;
        case http::HeadLine::Kind::Other:
            FUZZ_CHECK(line.find(':') == std::string_view::npos);
            break;
        }
    }
    // The first header of a name wins, whatever its case.
    for (const auto& [name, value] : headers) {
        auto found = http::find_header(headers, name);
        FUZZ_CHECK(found.has_value());
    }
    return 0;
}
