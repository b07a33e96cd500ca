/*
 * Checks that tk::AstralStandIns removes four-byte UTF-8 sequences from a text and later restores
 * that text byte for byte. Each text is encoded and decoded by the same object, and private-use
 * characters already in the text are the hard case.
 */
#include "tk/text_field.h"

#include <gtest/gtest.h>

namespace {

TEST(AstralStandIns, RoundTripKeepsEveryCodePointAndLeavesOthersAlone)
{
    const std::string cases[] = {
        "Road Trip \xF0\x9F\x9A\x97", // 🚗
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 family", // 👨‍👩
        "\xF0\xA0\x80\x8B kanji", // U+2000B
        "apple \xEF\xA3\xBF and \xF0\x9F\x8D\x8E", // U+F8FF (private use) beside 🍎
        "plain",
    };
    for (const std::string& text : cases) {
        tk::AstralStandIns stand_ins;
        const std::string shown = stand_ins.encode(text);
        for (std::size_t i = 0; i < shown.size(); ++i)
            EXPECT_FALSE((static_cast<unsigned char>(shown[i]) & 0xF8) == 0xF0 && i + 3 < shown.size()
                && (static_cast<unsigned char>(shown[i + 1]) & 0xC0) == 0x80)
                << "no four-byte sequence left in " << text;
        EXPECT_EQ(stand_ins.decode(shown), text);
    }
    {
        tk::AstralStandIns stand_ins;
        // The first F0 9F is cut short by a space. Its bytes must survive unchanged next to a
        // complete sequence.
        const std::string malformed = "bad \xF0\x9F byte \xF0\x9F\x9A\x97";
        EXPECT_EQ(stand_ins.decode(stand_ins.encode(malformed)), malformed);
    }
    tk::AstralStandIns stand_ins;
    const std::string shown = stand_ins.encode("apple \xEF\xA3\xBF and \xF0\x9F\x8D\x8E");
    // The last character is appended after encoding, as if typed into the field; decode must keep
    // it and still restore the emoji.
    EXPECT_EQ(stand_ins.decode(shown + " \xEF\xA3\xBF"), "apple \xEF\xA3\xBF and \xF0\x9F\x8D\x8E \xEF\xA3\xBF")
        << "a private-use character of the text itself is never a stand-in";
}

} // namespace
