#include "util/text.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly)
{
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        { "", "" },
        { "  abc\t\n", "abc" },
        { "\u00a0abc\u3000", "abc" },
        { "\u2007\u202f\u0085a b\u1680\u2028", "a b" },
        { "\u200babc\ufeff", "\u200babc\ufeff" }, // zero-width space and BOM are not white space
        { "   ", "" },
        { "\xff abc \xfe", "\xff abc \xfe" }, // invalid bytes stop the trim
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::text::trim(c.input), c.expected) << c.input;
}

TEST(Text, QuotesJoinsAndMissingValues)
{
    EXPECT_EQ(util::text::quoted("Mix"), "\u201cMix\u201d");
    const std::vector<std::string> parts { "12 songs", "", "1 h 4 min" };
    EXPECT_EQ(util::text::join_summary(parts), "12 songs \u00b7 1 h 4 min");
    EXPECT_EQ(util::text::or_missing(std::optional<std::string>()), "\u2014");
    EXPECT_EQ(util::text::or_missing(std::string_view("")), "\u2014");
    EXPECT_EQ(util::text::or_missing(std::optional<std::string>("x")), "x");
}

TEST(Text, PasswordsInAddressesAreRedacted)
{
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        { "http://bob:pw@host:8096/x?y=1", "http://bob:***@host:8096/x?y=1" },
        { "error sending request for url (https://bob:s3cr%40t@h/Items) (Could not resolve host: h)",
            "error sending request for url (https://bob:***@h/Items) (Could not resolve host: h)" },
        { "HTTP://a:b@h and http://c:d@e:1", "HTTP://a:***@h and http://c:***@e:1" },
        { "http://bob:p@ss(1)@host", "http://bob:***@host" }, // an unencoded '@' in the password
        { "http://bob@host/x", "http://bob@host/x" }, // a user name alone is no secret
        { "http://host/x?to=a:b@c", "http://host/x?to=a:b@c" }, // '@' after the authority
        { "http://bob:pw@", "http://bob:***@" },
        { "no address: a:b@c", "no address: a:b@c" },
        { "://:x@", "://:***@" },
        { "", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::text::redact_user_info(c.input), c.expected) << c.input;
}

TEST(Text, Utf8Validation)
{
    EXPECT_TRUE(util::text::is_valid_utf8("h\u00e9llo \u2014"));
    EXPECT_FALSE(util::text::is_valid_utf8("\xc3"));
    EXPECT_FALSE(util::text::is_valid_utf8("\xed\xa0\x80")); // surrogate
}

TEST(Text, DebugFloatsKeepAFractionAndReadBack)
{
    const std::vector<std::pair<double, std::string>> cases {
        { 30.0, "30.0" },
        { 0.0, "0.0" },
        { -0.0, "-0.0" },
        { 29.955, "29.955" },
        { 0.1, "0.1" },
        { 0.0001, "0.0001" },
        { 0.00001, "1e-5" },
        { 1.5e-7, "1.5e-7" },
        { 1e15, "1000000000000000.0" },
        { 1e16, "1e16" },
        { 1.25e300, "1.25e300" },
        { -2.5, "-2.5" },
        { std::numeric_limits<double>::quiet_NaN(), "NaN" },
        { std::numeric_limits<double>::infinity(), "inf" },
        { -std::numeric_limits<double>::infinity(), "-inf" },
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(util::text::debug_float(value), expected) << expected;
}

} // namespace
