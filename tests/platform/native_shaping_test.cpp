/*
 * Checks shaped text against a reference drawn with HarfBuzz and FreeType alone. draw_cell paints
 * one string in a headless frame and drawn_text takes back the texture uploaded for it, while
 * direct_render builds the same string from the font file. Both go through crop, which removes the
 * differing margins, and difference then gives the worst pixel. The tests rest on font families
 * that SetUp looks up through Fontconfig; when one is not installed, they are skipped.
 */
#include "platform/native_fonts.h"
#include "platform/native_render.h"
#include "tk/headless.h"
#include "tk/painter.h"
#include "tk/text.h"

#include <algorithm>
#include <cmath>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include <gtest/gtest.h>
#include <hb-ft.h>
#include <hb.h>
#include <imgui.h>
#include <optional>
#include <string>
#include <vector>
#include FT_FREETYPE_H

namespace {

tk::Headless::Options with_native_fonts()
{
    tk::Headless::Options options;
    options.configure_fonts = [](tk::Context& context) { platform::native_fonts::configure(context); };
    return options;
}

// Gives the file of a family only if that very family is installed: FcFontMatch answers with the
// nearest font otherwise, so the name it found is compared too.
std::optional<std::string> font_file(const char* family)
{
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* found = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    std::optional<std::string> file;
    FcChar8* name = nullptr;
    FcChar8* path = nullptr;
    if (found && FcPatternGetString(found, FC_FAMILY, 0, &name) == FcResultMatch
        && std::string(reinterpret_cast<const char*>(name)) == family
        && FcPatternGetString(found, FC_FILE, 0, &path) == FcResultMatch)
        file = reinterpret_cast<const char*>(path);
    // The strings read above belong to this pattern, so path was copied into file before it goes.
    if (found)
        FcPatternDestroy(found);
    return file;
}

// A coverage image.
struct Coverage {
    int width = 0;
    int height = 0;
    std::vector<float> a;
    float at(int x, int y) const { return a[static_cast<std::size_t>(y * width + x)]; }
};

// The part of an image that has ink.
Coverage crop(const Coverage& in)
{
    // Inverted start bounds: x1 stays -1 if no pixel passes 0.02, and the result is then an empty
    // 0 × 0 image.
    int x0 = in.width, y0 = in.height, x1 = -1, y1 = -1;
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            if (in.at(x, y) > 0.02f) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
            }
    Coverage out;
    if (x1 < 0)
        return out;
    out.width = x1 - x0 + 1;
    out.height = y1 - y0 + 1;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            out.a.push_back(in.at(x, y));
    return out;
}

// The largest difference of two ink images; 1 when their sizes differ.
float difference(const Coverage& a, const Coverage& b)
{
    if (a.width != b.width || a.height != b.height)
        return 1;
    float worst = 0;
    for (std::size_t i = 0; i < a.a.size(); ++i)
        worst = std::max(worst, std::fabs(a.a[i] - b.a[i]));
    return worst;
}

// Shapes `text` with HarfBuzz over one FreeType face and renders it, unhinted at whole-pixel pen
// positions, each glyph laid over the others. `per_letter` shapes every code point on its own and
// lays them out right to left: the unjoined drawing of a right-to-left text.
Coverage direct_render(const std::string& file, const std::string& text, float em, bool per_letter = false)
{
    FT_Library library = nullptr;
    FT_Init_FreeType(&library);
    FT_Face face = nullptr;
    FT_New_Face(library, file.c_str(), 0, &face);
    // FreeType takes the size in 1/64 point, and at 72 dpi a point is a pixel: 13 becomes 832.
    FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(em * 64)), 72, 72);
    hb_font_t* font = hb_ft_font_create_referenced(face);
    // Must match the flags FT_Load_Glyph gets below, or advances would be hinted while the bitmaps
    // are not.
    hb_ft_font_set_load_flags(font, FT_LOAD_NO_HINTING);

    struct Placed {
        unsigned glyph;
        float x, y;
    };
    std::vector<Placed> placed;
    // Carried over from one shape call to the next, so letters shaped apart still line up side by
    // side.
    float pen = 0;
    const auto shape = [&](const std::string& part) {
        hb_buffer_t* buffer = hb_buffer_create();
        hb_buffer_add_utf8(buffer, part.data(), static_cast<int>(part.size()), 0, -1);
        // Sets script and direction from the text. For right-to-left text HarfBuzz returns the
        // glyphs already in order from left to right, so the pen can run rightwards in both cases.
        hb_buffer_guess_segment_properties(buffer);
        hb_shape(font, buffer, nullptr, 0);
        unsigned n = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &n);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &n);
        for (unsigned i = 0; i < n; ++i) {
            // After shaping, codepoint holds a glyph index of the face, and positions are in 1/64
            // pixel.
            placed.push_back({ info[i].codepoint, pen + pos[i].x_offset / 64.0f, pos[i].y_offset / 64.0f });
            pen += pos[i].x_advance / 64.0f;
        }
        hb_buffer_destroy(buffer);
    };
    if (per_letter) {
        std::vector<std::string> letters;
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = 1;
            // UTF-8 continuation bytes look like 10xxxxxx, so a two-byte Arabic letter gives n =
            // 2.
            while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
                ++n;
            letters.push_back(text.substr(i, n));
            i += n;
        }
        // The pen runs left to right, so the last letter has to be placed first.
        std::reverse(letters.begin(), letters.end());
        for (const auto& letter : letters)
            shape(letter);
    } else {
        shape(text);
    }

    Coverage out;
    // 10 pixels of margin on each side, for ink that reaches past its advance; glyphs start at x
    // 10.
    out.width = static_cast<int>(std::ceil(pen)) + 20;
    out.height = static_cast<int>(em * 3);
    out.a.assign(static_cast<std::size_t>(out.width * out.height), 0);
    // For em 13 the image has 39 rows with the baseline at 26, which leaves 26 above it and 13
    // below.
    const float baseline = em * 2;
    for (const Placed& p : placed) {
        if (FT_Load_Glyph(face, p.glyph, FT_LOAD_NO_HINTING) != 0
            || FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL))
            continue;
        const FT_Bitmap& bm = face->glyph->bitmap;
        const int left = static_cast<int>(std::round(10 + p.x)) + face->glyph->bitmap_left;
        // bitmap_top counts upwards from the baseline while rows count down, hence the minus.
        const int top = static_cast<int>(std::round(baseline - p.y)) - face->glyph->bitmap_top;
        for (unsigned row = 0; row < bm.rows; ++row)
            for (unsigned col = 0; col < bm.width; ++col) {
                const int x = left + static_cast<int>(col);
                const int y = top + static_cast<int>(row);
                if (x < 0 || y < 0 || x >= out.width || y >= out.height)
                    continue;
                float& d = out.a[static_cast<std::size_t>(y * out.width + x)];
                const float s = bm.buffer[static_cast<int>(row) * bm.pitch + static_cast<int>(col)] / 255.0f;
                // Source over: two overlapping halves give 0.5 + 0.5 * 0.5 = 0.75 and never pass
                // 1.
                d = s + d * (1 - s);
            }
    }
    // The HarfBuzz font holds a reference to the face, and the face lives in the library, so they
    // go in this order.
    hb_font_destroy(font);
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return crop(out);
}

// The coverage of the texture the frame drew other than the font atlas.
std::optional<Coverage> drawn_text(tk::Headless& h)
{
    // The atlas may be drawn in the same frame, so it is told apart by its id; the first other
    // texture is taken as the text.
    const ImTextureID atlas = ImGui::GetIO().Fonts->TexID;
    for (ImTextureID id : h.drawn_textures()) {
        if (id == atlas)
            continue;
        for (const auto& upload : h.texture_backend().uploads) {
            if (upload.id != id)
                continue;
            Coverage c;
            c.width = upload.width;
            c.height = upload.height;
            for (std::size_t i = 3; i < upload.rgba.size(); i += 4)
                c.a.push_back(upload.rgba[i] / 255.0f);
            return crop(c);
        }
    }
    return std::nullopt;
}

class NativeShaping : public ::testing::Test {
protected:
    void SetUp() override
    {
        arabic = font_file("Noto Sans Arabic");
        if (!arabic || !font_file("Noto Color Emoji"))
            GTEST_SKIP() << "fonts-noto-core and fonts-noto-color-emoji are not installed";
    }

    // Draws `text` as a table cell does (fitted into a rect) and returns the drawn texture's ink.
    std::optional<Coverage> draw_cell(tk::Headless& h, const std::string& text, float width, bool* cut = nullptr)
    {
        h.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(600, 200));
            ImGui::Begin("cells");
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const bool was_cut = tk::Text::draw_fitted(ctx, tk::Painter::current(),
                tk::TextStyle { tk::PROPORTIONAL, 13, IM_COL32_WHITE, 0 },
                tk::Rect { at, ImVec2(at.x + width, at.y + 20) }, text);
            if (cut)
                *cut = was_cut;
            ImGui::End();
        });
        return drawn_text(h);
    }

    std::optional<std::string> arabic;
};

TEST_F(NativeShaping, AnArabicNameDrawsAsHarfBuzzAndFreeTypeDrawItDirectly)
{
    tk::Headless h(with_native_fonts());
    const std::string name = "أغنية الحب";
    const auto drawn = draw_cell(h, name, 400);
    ASSERT_TRUE(drawn);
    const Coverage direct = direct_render(*arabic, name, 13);
    // Guards against a blank reference, which would match a blank drawing.
    ASSERT_GT(direct.width, 20);
    EXPECT_EQ(drawn->width, direct.width);
    EXPECT_EQ(drawn->height, direct.height);
    EXPECT_LE(difference(*drawn, direct), 2.0f / 255) << "joined, right to left, in the Arabic face";
    // The comparison tells a joined drawing from letters drawn one by one.
    EXPECT_GT(difference(*drawn, direct_render(*arabic, name, 13, true)), 0.5f);
}

TEST_F(NativeShaping, ACutRightToLeftNameEndsWithTheEllipsisOnItsLeft)
{
    tk::Headless h(with_native_fonts());
    const std::string name = "أغنية الحب الجميلة جدا";
    bool cut = false;
    const auto drawn = draw_cell(h, name, 70, &cut);
    ASSERT_TRUE(drawn);
    EXPECT_TRUE(cut);
    EXPECT_LE(drawn->width, 70);
    tk::TextFit fit;
    h.frame([&](tk::Context& ctx) { fit = tk::Text::fit(ctx, tk::TextStyle { tk::PROPORTIONAL, 13 }, name, 70); });
    ASSERT_TRUE(fit.cut);
    // bytes is the length of the kept prefix in bytes, ready for substr; 0 would leave only the
    // ellipsis and no text to compare.
    ASSERT_GT(fit.bytes, 0u);
    // The kept start of the name is drawn joined at the right; left of it are the ellipsis' three dots.
    const Coverage kept = direct_render(*arabic, name.substr(0, fit.bytes), 13);
    ASSERT_LT(kept.width, drawn->width);
    int dots = 0;
    bool inked = false;
    // Walks the columns left of the kept text and counts a dot on each step from empty to inked,
    // so a dot several columns wide counts once.
    for (int x = 0; x < drawn->width - kept.width; ++x) {
        float column = 0;
        for (int y = 0; y < drawn->height; ++y)
            column = std::max(column, drawn->at(x, y));
        if (column > 0.3f && !inked)
            ++dots;
        inked = column > 0.3f;
    }
    EXPECT_EQ(dots, 3);
}

TEST_F(NativeShaping, EmojiAndAstralCodePointsDrawInColourWithoutAReplacementGlyph)
{
    tk::Headless h(with_native_fonts());
    tk::FontRegistry& fonts = h.context().fonts();
    ASSERT_NE(fonts.shaper(), nullptr);
    // The emoji are a base with a skin tone, a flag made of two regional indicators, and a single
    // code point.
    const auto drawn = draw_cell(h, "Dancing \U0001F483\U0001F3FD \U0001F1F8\U0001F1EA \U0001F3B6", 400);
    ASSERT_TRUE(drawn);
    // Grey and white pixels have equal red and blue, so the gap between the two measures colour.
    // Nearly transparent pixels are left out.
    int colour = 0;
    for (const auto& upload : h.texture_backend().uploads)
        for (std::size_t i = 0; i + 3 < upload.rgba.size(); i += 4)
            if (upload.rgba[i + 3] > 200)
                colour = std::max(colour, std::abs(int(upload.rgba[i]) - int(upload.rgba[i + 2])));
    EXPECT_GT(colour, 60) << "white text has none";
    // Nothing asked the atlas for a replacement character.
    ImFont* font = fonts.find(tk::PROPORTIONAL, 13);
    ASSERT_NE(font, nullptr);
    EXPECT_FALSE(fonts.has_missing());
}

TEST_F(NativeShaping, SidebarLabelsInJoinedScriptsAreShaped)
{
    const std::string name = "قائمة التشغيل";
    const double width = sv_sidebar_text_width(name.c_str(), 0, 13, 400);
    ASSERT_GT(width, 10);
    const auto w = static_cast<std::size_t>(width);
    // The buffer is exactly as wide as measured: were the measure too small, the label would be
    // cut and no longer match the reference.
    std::vector<std::uint8_t> rgba(w * 24 * 4, 0);
    ASSERT_TRUE(sv_sidebar_text_render(name.c_str(), 0, 255, 255, 255, 255, rgba.data(), w, 24, 13, 1));
    Coverage label { static_cast<int>(w), 24, {} };
    for (std::size_t i = 3; i < rgba.size(); i += 4)
        label.a.push_back(rgba[i] / 255.0f);
    EXPECT_LE(difference(crop(label), direct_render(*arabic, name, 13)), 2.0f / 255);
}

} // namespace
