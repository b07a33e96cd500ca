/*
 * Pins down how the JSON reader turns text into C++ values and how it words and places its
 * failures. The small records in probe describe their fields through json_record, and reading one
 * record reads the records nested in it. Most cases are tables passed to expect_outcomes, which
 * reduces each result to "ok" or its complete message, so a changed word or column fails a test.
 * Where the value itself matters, it is compared separately.
 */
#include "util/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace probe {

// Equality is defaulted so that a whole result, nested lists included, can be compared in one
// expectation.
struct Inner {
    std::string name;
    std::optional<uint64_t> count;
    bool operator==(const Inner&) const = default;
};

// One field of every kind: required, optional, defaulted with a non-zero default, an aliased key, a list of
// records, a map and a float.
struct Outer {
    std::string id;
    std::optional<std::string> label;
    // Not zero, so a missing key that keeps this default can be told from a field that was merely
    // zeroed.
    uint32_t level = 7;
    std::vector<Inner> inners;
    std::optional<std::map<std::string, std::string>> tags;
    std::optional<double> gain;
    bool operator==(const Outer&) const = default;
};

const util::json::Record<Inner>& json_record(util::json::Tag<Inner>)
{
    static const util::json::Record<Inner> record { "struct Inner",
        {
            util::json::required("name", &Inner::name),
            util::json::optional("count", &Inner::count),
        } };
    return record;
}

// The order here is also the order of values in the array form: id, label, level, inners, tags,
// gain. Moving an entry changes which array position fills which field.
const util::json::Record<Outer>& json_record(util::json::Tag<Outer>)
{
    static const util::json::Record<Outer> record { "struct Outer",
        {
            util::json::required("id", &Outer::id),
            util::json::optional("label", &Outer::label, "Label"),
            util::json::defaulted("level", &Outer::level),
            util::json::defaulted("inners", &Outer::inners),
            util::json::optional("tags", &Outer::tags),
            util::json::optional("gain", &Outer::gain),
        } };
    return record;
}

// Has one field so that the singular "1 element" in the length message is covered.
struct Single {
    std::string only;
};

const util::json::Record<Single>& json_record(util::json::Tag<Single>)
{
    static const util::json::Record<Single> record { "struct Single", { util::json::required("only", &Single::only) } };
    return record;
}

// A preferences-file record that must hold exactly its keys, as an object.
struct Strict {
    std::string key;
    bool ascending = true;
};

const util::json::Record<Strict>& json_record(util::json::Tag<Strict>)
{
    // Both options differ from what the other records use: an unknown key becomes an error instead
    // of being skipped, and an array is refused.
    static const util::json::Record<Strict> record { "struct Strict",
        { util::json::required("key", &Strict::key), util::json::defaulted("ascending", &Strict::ascending) },
        util::json::UnknownKeys::Reject, util::json::Forms::ObjectOnly };
    return record;
}

} // namespace probe

namespace {

using util::json::read;

// The other members keep their defaults, level 7 among them, so the result stands for a document
// that sets only the id.
probe::Outer with_id(std::string id)
{
    probe::Outer outer;
    outer.id = std::move(id);
    return outer;
}

// "ok" for a success, else the failure text.
template <class T> std::string outcome(std::string_view text)
{
    auto result = read<T>(text);
    return result ? "ok" : result.error().message;
}

// The views point at string literals, which outlive the table.
struct Case {
    std::string_view text;
    std::string_view expected; // "ok" or the whole failure text
};

template <class T> void expect_outcomes(std::initializer_list<Case> cases)
{
    // Uses EXPECT, so one wrong row does not hide the rows after it, and the input is printed to
    // identify the row.
    for (const auto& c : cases)
        EXPECT_EQ(outcome<T>(c.text), c.expected) << c.text;
}

TEST(JsonReader, UnsignedIntegersAreRangeCheckedAndNeverFloats)
{
    EXPECT_EQ(read<uint64_t>("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
    // The largest signed 64-bit value, where an implementation that switches between signed and
    // unsigned storage would show a mistake.
    EXPECT_EQ(read<uint64_t>("9223372036854775807").value(), 9223372036854775807u);
    // A minus sign alone does not make the value negative, so this is accepted as zero.
    EXPECT_EQ(read<uint64_t>("-0").value(), 0u);
    EXPECT_EQ(read<uint32_t>("4294967295").value(), 4294967295u);
    // For a scalar the column is the one just after the value: "-1" is two bytes long, so column
    // 3. For an array or object it is just after the opening bracket, so column 2. A number
    // written with a point or exponent is a float even when it is whole, as 1e3 is. One past the
    // 64-bit maximum also becomes a float, so it fails on its type and not on its range.
    expect_outcomes<uint64_t>({
        { "-1", "invalid value: integer `-1`, expected u64 at line 1 column 3" },
        { "1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 4" },
        { "1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 4" },
        { "1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 4" },
        { "18446744073709551616",
            "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 21" },
        { "01", "trailing characters at line 1 column 2" }, // a leading zero ends the number
        { "\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 4" },
        { "null", "invalid type: null, expected u64 at line 1 column 5" },
        { "true", "invalid type: boolean `true`, expected u64 at line 1 column 5" },
        { "[1]", "invalid type: sequence, expected u64 at line 1 column 2" },
        { "{}", "invalid type: map, expected u64 at line 1 column 2" },
    });
    // This value still fits 64 bits, so it stays an integer and fails on range. It has ten digits,
    // which puts the column at 11.
    expect_outcomes<uint32_t>(
        { { "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 11" } });
    expect_outcomes<uint16_t>({ { "65536", "invalid value: integer `65536`, expected u16 at line 1 column 6" } });
    expect_outcomes<uint8_t>({ { "256", "invalid value: integer `256`, expected u8 at line 1 column 4" } });
}

TEST(JsonReader, OtherScalars)
{
    // Floating-point targets take integers too, including those beyond the 64-bit range.
    EXPECT_EQ(read<double>("1").value(), 1.0);
    EXPECT_EQ(read<double>("-2").value(), -2.0);
    EXPECT_EQ(read<double>("1.25e2").value(), 125.0);
    EXPECT_EQ(read<double>("18446744073709551616").value(), 18446744073709551616.0);
    EXPECT_EQ(read<float>("0.5").value(), 0.5f);
    EXPECT_EQ(read<bool>("false").value(), false);
    // The last two escapes are a surrogate pair and must be joined into the single code point
    // U+1F3B5.
    EXPECT_EQ(read<std::string>(R"("a\"b\\c\u00e9\ud83c\udfb5")").value(), "a\"b\\c\u00e9\U0001F3B5");
    // Null is accepted because the target is optional; the plain types below refuse it.
    EXPECT_EQ(read<std::optional<std::string>>("null").value(), std::nullopt);
    expect_outcomes<double>({ { "\"1\"", "invalid type: string \"1\", expected f64 at line 1 column 4" } });
    expect_outcomes<float>({ { "null", "invalid type: null, expected f32 at line 1 column 5" } });
    expect_outcomes<bool>({ { "0", "invalid type: integer `0`, expected a boolean at line 1 column 2" } });
    expect_outcomes<std::string>({
        { "5", "invalid type: integer `5`, expected a string at line 1 column 2" },
        { "null", "invalid type: null, expected a string at line 1 column 5" },
        { "[\"a\"]", "invalid type: sequence, expected a string at line 1 column 2" },
    });
    // The found string is shown escaped, control characters included.
    expect_outcomes<uint64_t>(
        { { R"("q\"\\\n\u0001")", R"(invalid type: string "q\"\\\n\u0001", expected u64 at line 1 column 16)" } });
}

TEST(JsonReader, DocumentLevelSyntax)
{
    // Syntax errors point at the offending byte itself: in "[1,]" the closing bracket is the
    // fourth byte. Incomplete input is reported just past its end, so three spaces give column 4.
    // Comments, trailing commas and a byte order mark are all refused.
    expect_outcomes<std::vector<uint64_t>>({
        { " [1, 2]\n\t ", "ok" },
        { "", "incomplete JSON at line 1 column 1" },
        { "   ", "incomplete JSON at line 1 column 4" },
        { "[1] [2]", "trailing characters at line 1 column 5" },
        { "[1]\n x", "trailing characters at line 2 column 2" },
        { "[1,]", "syntax error at line 1 column 4" },
        { "[1 // c\n]", "syntax error at line 1 column 4" },
        { "[1", "incomplete JSON at line 1 column 3" },
        { "\xef\xbb\xbf[1]", "syntax error at line 1 column 1" },
    });
    // The first two inputs are invalid UTF-8 and are reported at the bad byte; for the cut-off
    // sequence that is its lead byte, not the quote after it. A raw newline is reported on the
    // line it would have ended. For a bad escape the column is that of the letter after the
    // backslash.
    expect_outcomes<std::string>({
        { "\"\xff\"", "syntax error at line 1 column 2" },
        { "\"\xc3\"", "syntax error at line 1 column 2" },
        { "\"a\nb\"", "syntax error at line 1 column 3" },
        { "\"\\x\"", "syntax error at line 1 column 3" },
    });
}

// Keys are matched by name, so the first document can list them in another order than the record
// and use the alias "Label".
TEST(JsonReader, RecordObjectForm)
{
    auto full
        = read<probe::Outer>(R"({"gain":-1.5,"tags":{"a":"1","b":"2"},"inners":[{"name":"x","count":3},{"name":"y"}],)"
                             R"("level":4,"Label":"L","id":"i"})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(*full,
        (probe::Outer { "i", "L", 4, { { "x", 3 }, { "y", std::nullopt } },
            std::map<std::string, std::string> { { "a", "1" }, { "b", "2" } }, -1.5 }));

    // Missing defaulted keys keep the record's own defaults; missing and null optional keys are absent.
    auto minimal = read<probe::Outer>(R"({"id":"i","label":null,"gain":null})");
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_EQ(*minimal, with_id("i"));
    // with_id takes its level from the struct, so the comparison above would still pass if that
    // default changed. The literal pins it.
    EXPECT_EQ(minimal->level, 7u);

    // A missing field is noticed only when the object closes, so its column follows the closing
    // brace. A duplicate is noticed as soon as its key has been read, before the value. Names are
    // case-sensitive: "ID" is an unknown key, so id is missing. Null stands for absence only in
    // optional fields, and level and inners refuse it although they may be left out.
    expect_outcomes<probe::Outer>({
        { R"({})", "missing field `id` at line 1 column 3" },
        { R"({"ID":"i"})", "missing field `id` at line 1 column 11" },
        { R"({"id":null})", "invalid type: null, expected a string at line 1 column 11" },
        { R"({"id":"i","id":"j"})", "duplicate field `id` at line 1 column 15" },
        // Both spellings name one field.
        { R"({"id":"i","label":"a","Label":"b"})", "duplicate field `label` at line 1 column 30" },
        { R"({"id":"i","level":null})", "invalid type: null, expected u32 at line 1 column 23" },
        { R"({"id":"i","inners":null})", "invalid type: null, expected a sequence at line 1 column 24" },
        { R"({"id":"i","inners":{}})", "invalid type: map, expected a sequence at line 1 column 21" },
        { R"({"id":"i","inners":[{"name":"x"},"y"]})",
            "invalid type: string \"y\", expected struct Inner at line 1 column 37" },
        { R"({"id":"i","tags":{"a":"1","a":"2"}})", "duplicate field `a` at line 1 column 30" },
        { R"({"id":"i","tags":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 24" },
        { R"({"id":"i","gain":"loud"})", "invalid type: string \"loud\", expected f64 at line 1 column 24" },
        { R"("i")", "invalid type: string \"i\", expected struct Outer at line 1 column 4" },
        { R"(null)", "invalid type: null, expected struct Outer at line 1 column 5" },
    });
}

TEST(JsonReader, UnknownKeysAreSkippedWithTheirWholeValue)
{
    // Builds 400 nested containers, an object and an array for each of the 200 rounds. The skip
    // has to find the matching end of all of them before it can read id.
    std::string deep = R"({"skip":)";
    for (int i = 0; i < 200; ++i)
        deep += R"({"a":[)";
    for (int i = 0; i < 200; ++i)
        deep += "]}";
    deep += R"(,"id":"i"})";
    EXPECT_EQ(outcome<probe::Outer>(deep), "ok");

    auto skipped = read<probe::Outer>(
        R"({"x":{"id":"no","inners":null},"y":[1,-2,3.5,null,true,"s",{"id":1}],"z":null,"x":1,"id":"yes"})");
    // The id inside the skipped object must not be taken for the record's own. The unknown key x
    // appears twice, which is no duplicate error.
    ASSERT_TRUE(skipped) << skipped.error().message;
    EXPECT_EQ(*skipped, with_id("yes"));
}

TEST(JsonReader, RecordsMayRejectUnknownKeysAndTheArrayForm)
{
    // The records are values of a map here, so the options are shown to hold for nested records.
    // The wrong capital in "Ascending" is enough for rejection, and a repeated map key fails as a
    // repeated field does.
    expect_outcomes<std::map<std::string, probe::Strict>>({
        { R"({"albums":{"key":"title","ascending":false},"tracks":{"key":"artist"}})", "ok" },
        { R"({"albums":{"key":"title","Ascending":false}})",
            "unknown field `Ascending`, expected one of `key`, `ascending` at line 1 column 37" },
        { R"({"albums":{"key":"title"},"albums":{"key":"year"}})", "duplicate field `albums` at line 1 column 35" },
        { R"({"albums":["title",true]})", "invalid type: sequence, expected struct Strict at line 1 column 12" },
    });
}

TEST(JsonReader, NestedFailureFailsTheWholeDocumentAtItsPlace)
{
    const std::string text
        = "{\n  \"id\": \"i\",\n  \"inners\": [\n    {\"name\": \"a\"},\n    {\"name\": \"b\", \"count\": -3}\n  ]\n}";
    EXPECT_EQ(outcome<probe::Outer>(text), "invalid value: integer `-3`, expected u64 at line 5 column 30");
    EXPECT_EQ(outcome<probe::Outer>("{\"id\":\"i\",\n\"inners\":[{\"count\":1}]}"),
        "missing field `name` at line 2 column 22");
}

TEST(JsonReader, RecordArrayForm)
{
    // Each record may choose its own form: in inners, an array and an object stand side by side.
    auto full = read<probe::Outer>(R"(["i","L",3,[["x",1],{"name":"y"}],{"k":"v"},2.5])");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(*full,
        (probe::Outer { "i", "L", 3, { { "x", 1 }, { "y", std::nullopt } },
            std::map<std::string, std::string> { { "k", "v" } }, 2.5 }));

    // Trailing values with a default may be left out; an optional value without one may not.
    expect_outcomes<probe::Outer>({
        { R"(["i",null,3,[],null,null])", "ok" },
        { R"([])", "invalid length 0, expected struct Outer with 6 elements at line 1 column 3" },
        { R"(["i"])", "invalid length 1, expected struct Outer with 6 elements at line 1 column 6" },
        { R"(["i",null,3,[],null,null,"extra",[1]])",
            "invalid length 8, expected struct Outer with 6 elements at line 1 column 38" },
        { R"(["i",null,null])", "invalid type: null, expected u32 at line 1 column 15" },
        { R"([5])", "invalid type: integer `5`, expected a string at line 1 column 3" },
    });
    // Count may be missing from an object, but in an array its place must be filled, if only with
    // null.
    expect_outcomes<probe::Inner>({
        { R"(["x"])", "invalid length 1, expected struct Inner with 2 elements at line 1 column 6" },
        { R"(["x",null])", "ok" },
    });
    expect_outcomes<probe::Single>({
        { R"(["a"])", "ok" },
        { R"([])", "invalid length 0, expected struct Single with 1 element at line 1 column 3" },
    });
}

TEST(JsonReader, StringsAndKeysArrivingInPartsAreWhole)
{
    // Long strings with escapes reach the handler in pieces.
    std::string long_text;
    // Each round adds six bytes, 30,000 in all, and the quote and backslash need escapes, so many
    // escapes fall inside the one string.
    for (int i = 0; i < 5000; ++i)
        long_text += "ab\u00e9\"\\";
    std::string long_key(20000, 'k');
    // The long key is used twice, first as an unknown key to skip and then as a map key to keep,
    // so both paths meet a key that arrives in pieces.
    const std::string doc = "{\"" + long_key + "\":" + util::json::quote(long_text)
        + ",\"id\":" + util::json::quote(long_text) + ",\"tags\":{\"" + long_key + "\":\"v\"}}";
    auto result = read<probe::Outer>(doc);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->id, long_text);
    ASSERT_TRUE(result->tags);
    EXPECT_EQ(result->tags->at(long_key), "v");
}

TEST(JsonReader, QuoteEscapesByTheJsonRules)
{
    EXPECT_EQ(util::json::quote(""), R"("")");
    // Only the quote and the backslash are escaped; the slash and the non-ASCII letter pass
    // through unchanged.
    EXPECT_EQ(util::json::quote("a\"b\\c/\u00e9"), "\"a\\\"b\\\\c/\u00e9\"");
    // The length is given because the last byte is a NUL, where a plain C string would end after
    // three bytes.
    EXPECT_EQ(util::json::quote(std::string_view("\n\t\x01\x00", 4)), R"("\n\t\u0001\u0000")");
    // The NUL is appended separately for the same reason. Quoting and reading back must return
    // exactly these bytes, whether or not a character was escaped.
    const std::string odd = std::string("\x7f \u2028 \U0001F3B5 ") + '\0';
    EXPECT_EQ(read<std::string>(util::json::quote(odd)).value(), odd);
}

} // namespace
