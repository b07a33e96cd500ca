// Seeded mutation loop over the strict reader: damaged documents must fail cleanly with a positioned text,
// never crash, and the reader must never accept a text that is not JSON.

#include "util/json_reader.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace fuzz {

struct Stream {
    std::optional<std::string> type;
    std::optional<uint64_t> bit_rate;
};

// Mixes required, optional and defaulted fields with nested lists and a map, so that damage can
// land in many kinds of value. The declared types also give range errors something to hit: one
// digit inserted into the seed's 200 gives 2005, too large for the uint8_t.
struct Item {
    std::string id;
    std::optional<std::string> name;
    std::vector<std::string> artists;
    std::vector<Stream> streams;
    std::optional<std::map<std::string, std::string>> tags;
    std::optional<double> gain;
    std::optional<bool> flag;
    std::optional<uint8_t> small;
};

struct Page {
    std::vector<Item> items;
    uint64_t total = 0;
};

// The overload lives in the record's own namespace, where argument-dependent lookup can find it
// through the Tag type. The static local is built once, so the returned reference stays valid.
const util::json::Record<Stream>& json_record(util::json::Tag<Stream>)
{
    static const util::json::Record<Stream> record { "struct Stream",
        { util::json::optional("Type", &Stream::type), util::json::optional("BitRate", &Stream::bit_rate) } };
    return record;
}

const util::json::Record<Item>& json_record(util::json::Tag<Item>)
{
    // The order of the fields matters: a record may also be written as an array, and its values
    // are then matched by position. The second seed depends on this.
    static const util::json::Record<Item> record { "struct Item",
        {
            util::json::required("Id", &Item::id),
            util::json::optional("Name", &Item::name, "name"),
            util::json::defaulted("Artists", &Item::artists),
            util::json::defaulted("Streams", &Item::streams),
            util::json::optional("Tags", &Item::tags),
            util::json::optional("Gain", &Item::gain),
            util::json::optional("Flag", &Item::flag),
            util::json::optional("Small", &Item::small),
        } };
    return record;
}

const util::json::Record<Page>& json_record(util::json::Tag<Page>)
{
    static const util::json::Record<Page> record { "struct Page",
        { util::json::defaulted("Items", &Page::items), util::json::defaulted("Total", &Page::total) } };
    return record;
}

} // namespace fuzz

namespace {

// The first seed is the object form, joined from adjacent literals into one document. The second
// is the same structure as arrays, with eight values for the eight fields of an Item. The third is
// spread over lines and uses the alias "name".
const char* const SEEDS[] = {
    R"({"Items":[{"Id":"0f3c9a1e5b7d4c2a8e6f1b3d5a7c9e0f","Name":"Intro \u00e9\"q\"","Artists":["A","B"],)"
    R"("Streams":[{"Type":"Audio","BitRate":320000},{"Type":"Video"}],"Tags":{"Primary":"ab12"},)"
    R"("Gain":-3.5e-1,"Flag":true,"Small":200,"Unknown":{"x":[1,2,{"y":null}]}}],"Total":18446744073709551615})",
    R"([[["id",null,[],[["audio",1]],null,1,false,0]],3])",
    "{\n  \"Items\": [\n    {\"Id\": \"a\", \"name\": \"b\\\\c\\n\"}\n  ],\n  \"Total\": 1\n}\n",
};

// Bytes to insert: mostly the punctuation and letters of JSON itself, some control and non-ASCII bytes.
const std::string ALPHABET = "{}[]\",:\\ -+.0123456789eEtrufalsn\n\t\x01\x7f\xc3\xa9\xff";

// Works on its own copy and applies one to three random edits in a row, so each edit may act on
// already damaged text.
std::string mutate(std::string text, std::mt19937& rng)
{
    // Returns an index from 0 to n - 1. n must not be zero, since n - 1 would wrap around, hence
    // the empty checks in the cases below.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int steps = 1 + static_cast<int>(pick(3));
    for (int i = 0; i < steps; ++i) {
        switch (pick(5)) {
        case 0: // flip one bit
            if (!text.empty())
                text[pick(text.size())] ^= static_cast<char>(1 << pick(8));
            break;
        case 1: // truncate
            // The extra one lets the text keep its full length or shrink to nothing.
            text.resize(pick(text.size() + 1));
            break;
        case 2: // insert a byte
            text.insert(
                text.begin() + static_cast<std::ptrdiff_t>(pick(text.size() + 1)), ALPHABET[pick(ALPHABET.size())]);
            break;
        case 3: // delete a byte
            if (!text.empty())
                text.erase(pick(text.size()), 1);
            break;
        default: { // repeat a slice somewhere else (duplicate keys, deeper nesting)
            if (text.empty())
                break;
            size_t from = pick(text.size());
            // Takes 1 to 24 bytes but stops at the end of the text: from index 8 of 10 bytes, at
            // most 2 are left.
            size_t length = std::min<size_t>(1 + pick(24), text.size() - from);
            std::string slice = text.substr(from, length);
            text.insert(pick(text.size() + 1), slice);
        }
        }
    }
    return text;
}

// A second, independent parser decides what counts as JSON.
bool is_json(const std::string& text)
{
    boost::json::parse_options options;
    // The parser's default depth limit is far lower and would call a deeply nested but valid
    // document invalid.
    options.max_depth = 4096;
    boost::system::error_code ec;
    boost::json::parse(text, ec, {}, options);
    return !ec;
}

TEST(JsonReaderFuzz, DamagedDocumentsFailCleanly)
{
    const std::regex positioned(".+ at line [1-9][0-9]* column [1-9][0-9]*");
    // The undamaged seeds must be readable, or the loop would be mutating documents that fail
    // anyway.
    for (const char* seed : SEEDS)
        ASSERT_TRUE(util::json::read<fuzz::Page>(seed)) << seed;

    // A fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 rng(20240611);
    size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string text = mutate(SEEDS[round % std::size(SEEDS)], rng);
        auto result = util::json::read<fuzz::Page>(text);
        if (result) {
            ++accepted;
            // Checked in one direction only: valid JSON may still be refused because it does not
            // fit the Page record.
            EXPECT_TRUE(is_json(text)) << "accepted a text that is not JSON: " << text;
        } else {
            EXPECT_TRUE(std::regex_match(result.error().message, positioned)) << result.error().message;
        }
    }
    // Some mutations keep the document readable (a changed digit or letter); the loop must exercise both.
    EXPECT_GT(accepted, 0u);
}

} // namespace
