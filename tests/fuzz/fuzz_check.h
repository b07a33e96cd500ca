#pragma once

// What every fuzz target checks besides "no sanitizer report": a broken promise stops the run with the
// failing condition, so libFuzzer keeps the input as a crash reproducer.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                                  \
    do {                                                                                                       \
        if (!(condition)) {                                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                \
            std::abort();                                                                                      \
        }                                                                                                      \
    } while (false)

namespace fuzz {

// A reader failure text ends with " at line L column C", both counted from 1.
inline bool is_positioned(std::string_view text)
{
    auto digits = [](std::string_view s) {
        if (s.empty() || s.front() == '0')
            return false;
        for (char c : s)
            if (c < '0' || c > '9')
                return false;
        return true;
    };
    auto at = text.rfind(" at line ");
    if (at == std::string_view::npos || at == 0)
        return false;
    auto rest = text.substr(at + 9);
    auto column = rest.find(" column ");
    if (column == std::string_view::npos)
        return false;
    return digits(rest.substr(0, column)) && digits(rest.substr(column + 8));
}

} // namespace fuzz
