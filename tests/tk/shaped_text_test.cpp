#include "tk/shaped_text.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using tk::shaping::Direction;
using tk::shaping::Shaper;

constexpr const char* LATIN = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* ARABIC = "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf";
constexpr const char* HEBREW = "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf";
constexpr const char* EMOJI = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

constexpr const char* FAMILY = "proportional";
constexpr float EM = 16;

// "👨‍👩‍👧‍👦": four people joined by ZWJ, one cluster.
const std::string FAMILY_EMOJI = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";

bool fonts_installed()
{
    for (const char* file : { LATIN, ARABIC, HEBREW, EMOJI })
        if (!std::filesystem::exists(file))
            return false;
    return true;
}

class ShapedText : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fonts_installed())
            GTEST_SKIP() << "the Noto and DejaVu faces are not installed";
        shaper.set_family(FAMILY, { LATIN, 0 });
        shaper.add_fallback({ ARABIC, 0 });
        shaper.add_fallback({ HEBREW, 0 });
        shaper.set_emoji({ EMOJI, 0 });
    }

    // The byte offsets of the glyphs' texts, left to right.
    std::vector<std::uint32_t> clusters(const tk::shaping::Line& line)
    {
        std::vector<std::uint32_t> out;
        for (const auto& g : line.glyphs)
            if (out.empty() || out.back() != g.cluster)
                out.push_back(g.cluster);
        return out;
    }

    Shaper shaper;
};

TEST(NeedsShaping, OnlyScriptsTheAtlasCannotDrawTakeTheShapedPath)
{
    struct Case {
        const char* text;
        bool shaped;
    };
    const Case cases[] = {
        { "", false },
        { "Dancing Queen", false },
        { "Ça plaît à Noël — “Zoë”…", false },
        { "Катюша", false },
        { "Σαν σήμερα", false },
        { "夜に駆ける 月亮代表我的心", false },
        { "♥ ★ ✓ →", false }, // symbols drawn as text by default
        { "\xff\xfe broken bytes", false },
        { "e\u0301", true }, // a combining accent is placed by the shaper
        { "שיר לשלום", true },
        { "أغنية الحب", true },
        { "English then عربي", true },
        { "\u200Fmark", true },
        { "⌚", true }, // emoji presentation in the BMP
        { "\u2764\uFE0F", true }, // text symbol made emoji by its selector
        { "Gold \U0001F3B6", true },
        { "\U0001D11E clef", true }, // above U+FFFF, not emoji
        { "नमस्ते", true },
    };
    for (const Case& c : cases)
        EXPECT_EQ(tk::shaping::needs_shaping(std::string_view(c.text)), c.shaped) << c.text;
}

TEST(ClusterStarts, EmojiSequencesAndCombiningMarksAreOneCluster)
{
    EXPECT_EQ(tk::shaping::cluster_starts(FAMILY_EMOJI), (std::vector<std::size_t> { 0, FAMILY_EMOJI.size() }));
    const std::string text = "a" + FAMILY_EMOJI + "\U0001F44D\U0001F3FD" + "e\u0301";
    const std::size_t thumbs = 1 + FAMILY_EMOJI.size();
    EXPECT_EQ(tk::shaping::cluster_starts(text), (std::vector<std::size_t> { 0, 1, thumbs, thumbs + 8, text.size() }));
}

TEST_F(ShapedText, HebrewReadsRightToLeft)
{
    const std::string text = "שיר לשלום";
    const auto line = shaper.layout(FAMILY, text, EM);
    EXPECT_TRUE(line.right_to_left);
    // Display order left to right is the logical order reversed: ם first, ש last.
    const auto order = clusters(line);
    ASSERT_EQ(order.size(), 9u);
    EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend()));
    EXPECT_EQ(order.front(), text.size() - 2);
    EXPECT_EQ(order.back(), 0u);
    for (std::size_t i = 1; i < line.glyphs.size(); ++i)
        EXPECT_GE(line.glyphs[i].x, line.glyphs[i - 1].x);
}

TEST_F(ShapedText, MixedDirectionsKeepEachRunsOrder)
{
    // A left-to-right paragraph with an Arabic word: the English first, the Arabic word reversed.
    const std::string text = "Mixed وعربي";
    const auto line = shaper.layout(FAMILY, text, EM);
    EXPECT_FALSE(line.right_to_left);
    const auto order = clusters(line);
    ASSERT_GE(order.size(), 7u);
    EXPECT_EQ(order.front(), 0u);
    EXPECT_EQ(order[4], 4u); // "d"
    EXPECT_EQ(order.back(), 6u); // "و", the word's first letter, ends the line
    // An Arabic paragraph puts a trailing Latin word on the left.
    const auto arabic = shaper.layout(FAMILY, "عربي ABC", EM);
    EXPECT_TRUE(arabic.right_to_left);
    EXPECT_EQ(clusters(arabic).front(), 9u); // "A"
}

TEST_F(ShapedText, ArabicLettersTakeTheirJoinedForms)
{
    // س alone is its isolated form; at the start of "سلام" it takes its initial form: another glyph.
    const auto alone = shaper.layout(FAMILY, "س", EM);
    const auto word = shaper.layout(FAMILY, "سلام", EM);
    ASSERT_EQ(alone.glyphs.size(), 1u);
    ASSERT_FALSE(word.glyphs.empty());
    EXPECT_TRUE(word.right_to_left);
    const auto& first_letter = word.glyphs.back(); // rightmost
    EXPECT_EQ(first_letter.cluster, 0u);
    EXPECT_NE(first_letter.index, alone.glyphs[0].index);
    // The letters come from the Arabic face, not from the Latin face's missing glyph.
    for (const auto& g : word.glyphs)
        EXPECT_NE(g.index, 0u);
}

TEST_F(ShapedText, EmojiClustersComeFromTheColourFaceAsOneGlyph)
{
    const auto line = shaper.layout(FAMILY, "A" + FAMILY_EMOJI, EM);
    ASSERT_EQ(line.glyphs.size(), 2u);
    EXPECT_NE(line.glyphs[0].face, line.glyphs[1].face);
    EXPECT_EQ(line.glyphs[1].cluster, 1u);
    EXPECT_NE(line.glyphs[1].index, 0u);
    // About an em wide at the requested size, though the face's strike is larger.
    EXPECT_NEAR(line.width - line.glyphs[1].x, EM * 1.2f, EM * 0.5f);

    const auto bitmap = shaper.render(line, EM, 0xff000000u, static_cast<int>(line.width) + 4, 24, 2, 18);
    ASSERT_TRUE(bitmap.ink);
    // Black text, yet coloured pixels: the emoji keeps its colours.
    bool coloured = false;
    for (std::size_t i = 0; i < bitmap.rgba.size(); i += 4)
        coloured |= bitmap.rgba[i + 3] > 128 && (bitmap.rgba[i] > 60 || bitmap.rgba[i + 1] > 60);
    EXPECT_TRUE(coloured);
}

TEST_F(ShapedText, CodePointsNoFaceHasDrawAsTheMissingGlyphNotAReplacement)
{
    const auto line = shaper.layout(FAMILY, "\U0001D11E", EM); // none of the faces has the clef
    ASSERT_EQ(line.glyphs.size(), 1u);
    EXPECT_EQ(line.glyphs[0].index, 0u);
}

TEST_F(ShapedText, FitsCutOnlyAtClusterBoundaries)
{
    struct Case {
        std::string text;
        bool right_to_left;
    };
    const Case cases[] = {
        { "Family " + FAMILY_EMOJI + " Road " + FAMILY_EMOJI + " Trip", false },
        { "Zoe\u0301 A\u030Angstro\u0308m", false },
        { "שיר לשלום ושירים אחרים", true },
        { "أغنية الحب " + FAMILY_EMOJI + " الجميلة", true },
    };
    for (const Case& c : cases) {
        const auto starts = tk::shaping::cluster_starts(c.text);
        const float full = shaper.layout(FAMILY, c.text, EM).width;
        for (float width = 0; width < full; width += 3) {
            const auto fit = shaper.fit(FAMILY, c.text, EM, width);
            ASSERT_TRUE(fit.cut);
            EXPECT_TRUE(std::binary_search(starts.begin(), starts.end(), fit.bytes)) << c.text << " at " << width;
            if (fit.bytes > 0) {
                EXPECT_LE(fit.width, width) << c.text;
            }
            EXPECT_NE(c.text[fit.bytes > 0 ? fit.bytes - 1 : 0], ' ');
        }
        EXPECT_FALSE(shaper.fit(FAMILY, c.text, EM, full).cut);

        // The ellipsis follows the kept text in its direction: on the left of a right-to-left one.
        const auto fit = shaper.fit(FAMILY, c.text, EM, full * 0.6f);
        const std::string shown = c.text.substr(0, fit.bytes) + "\u2026";
        const auto line
            = shaper.layout(FAMILY, shown, EM, c.right_to_left ? Direction::RightToLeft : Direction::LeftToRight);
        const auto order = clusters(line);
        EXPECT_EQ(c.right_to_left ? order.front() : order.back(), fit.bytes) << c.text;
        EXPECT_NEAR(line.width, fit.width, 0.01f);
    }
}

TEST(ShapedTextCache, EntriesLiveUntilTheNextGenerationFillsUp)
{
    tk::shaping::Cache cache(2);
    const auto key = [](std::string_view text) { return tk::shaping::Cache::Key { text, FAMILY, EM, -1, 0, 0 }; };
    tk::shaping::Cache::Value value;
    value.width = 10;
    cache.insert(key("a"), value);
    cache.insert(key("b"), value);
    cache.insert(key("c"), value); // a and b move to the older generation
    ASSERT_NE(cache.find(key("a")), nullptr); // used: back in the newer one, with c
    cache.insert(key("d"), value); // c and a become older, b is dropped
    EXPECT_EQ(cache.find(key("b")), nullptr);
    EXPECT_NE(cache.find(key("a")), nullptr);
    EXPECT_NE(cache.find(key("c")), nullptr);
    // The parameters are part of the key.
    EXPECT_EQ(cache.find(tk::shaping::Cache::Key { "a", FAMILY, EM + 1, -1, 0, 0 }), nullptr);
    EXPECT_EQ(cache.find(tk::shaping::Cache::Key { "a", FAMILY, EM, -1, 0, 1 }), nullptr);
}

} // namespace
