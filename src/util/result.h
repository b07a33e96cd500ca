#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace util {

// The failure of an expected operation: an English text ready to show to the user.
struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text)
        : message(std::move(text))
    {
    }

    const std::string& text() const { return message; }
    bool operator==(const Error&) const = default;
};

template <typename T>
using Result = tl::expected<T, Error>;

// Shorthand for returning a failure: `return util::fail("Could not {}: {}", …)` builds the text with fmt.
inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected(Error(std::move(text))); }

} // namespace util
