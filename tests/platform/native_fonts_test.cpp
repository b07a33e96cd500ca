/*
 * Builds headless contexts with the native fonts and checks which face each family and style gets,
 * which glyphs the atlas holds and how often it is rebuilt. A frame that needs a glyph or image
 * the atlas lacks only asks for it, and the rebuild happens after that frame. The tests therefore
 * draw, check the upload count, and look their fonts and images up again, since pointers from
 * before a rebuild may no longer hold. Tests that rely on Inter's names or measurements are
 * skipped where it is not installed, and one test swaps in an empty fontconfig configuration.
 */
#include "platform/native_fonts.h"
#include "support/drawn_frame.h"
#include "support/temp_dir.h"
#include "tk/headless.h"
#include "tk/painter.h"
#include "tk/text.h"
#include "util/log.h"

#include <cstdlib>
#include <fontconfig/fontconfig.h>
#include <fstream>
#include <gtest/gtest.h>
#include <imgui.h>
#include <set>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace {

// The fonts are set up in a callback because configure() needs the context, which exists only once
// Headless has created it.
tk::Headless::Options with_native_fonts()
{
    tk::Headless::Options options;
    options.configure_fonts = [](tk::Context& context) { platform::native_fonts::configure(context); };
    return options;
}

// ConfigData points at the first source of a font, so this names the base face and not the ones
// merged into it. A null font or one without a source gives an empty string.
std::string name_of(const ImFont* font) { return font && font->ConfigData ? font->ConfigData->Name : ""; }

// Makes fontconfig answer from `file` until destroyed, then from the configuration it had before.
// fontconfig reads FONTCONFIG_FILE once per process, so setting the variable would change nothing
// after an earlier test loaded the default configuration.
class ScopedFontConfig {
public:
    explicit ScopedFontConfig(const std::filesystem::path& file)
    {
        // Loads the default configuration if nothing has yet, so there is one to keep and restore.
        FcInit();
        // Passing null takes a reference on the current configuration, which keeps it alive while
        // another one is current.
        m_previous = FcConfigReference(nullptr);
        FcConfig* config = FcConfigCreate();
        // The steps run in this order and stop at the first failure, in which case the previous
        // configuration stays current and the test is marked as failed.
        if (!FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(file.c_str()), FcTrue)
            || !FcConfigBuildFonts(config) || !FcConfigSetCurrent(config))
            ADD_FAILURE() << "fontconfig did not take " << file;
        FcConfigDestroy(config); // the current configuration holds its own reference
    }
    ~ScopedFontConfig()
    {
        // Makes the old configuration current again before giving up the reference taken in the
        // constructor; in the other order it could be freed first.
        FcConfigSetCurrent(m_previous);
        FcConfigDestroy(m_previous);
    }
    // A copy would release the same reference twice.
    ScopedFontConfig(const ScopedFontConfig&) = delete;
    ScopedFontConfig& operator=(const ScopedFontConfig&) = delete;

private:
    FcConfig* m_previous = nullptr;
};

// Adds a sink to a logger until destroyed.
class ScopedSink {
public:
    // The logger's list of sinks has no lock of its own, so no other thread may be logging through
    // it while this object is created or destroyed.
    ScopedSink(std::shared_ptr<spdlog::logger> logger, spdlog::sink_ptr sink)
        : m_logger(std::move(logger))
        , m_sink(std::move(sink))
    {
        m_logger->sinks().push_back(m_sink);
    }
    // Compares shared pointers, so only this sink is removed and the logger's own sinks stay.
    ~ScopedSink() { std::erase(m_logger->sinks(), m_sink); }
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    std::shared_ptr<spdlog::logger> m_logger;
    spdlog::sink_ptr m_sink;
};

// The lookup may return a face of another family or none at all, so success alone does not prove
// that Inter is there.
bool inter_installed()
{
    auto face = platform::native_fonts::ui_face(400);
    return face && face->family == "Inter";
}

TEST(NativeFonts, UiFaceComesAtTheFourWeights)
{
    if (!inter_installed())
        GTEST_SKIP() << "Inter is not installed";
    const std::pair<int, const char*> cases[]
        = { { 400, "Inter-Regular" }, { 500, "Inter-Medium" }, { 600, "Inter-SemiBold" }, { 700, "Inter-Bold" } };
    for (const auto& [weight, stem] : cases) {
        auto face = platform::native_fonts::ui_face(weight);
        ASSERT_TRUE(face);
        // The stem leaves out the extension, so the check does not depend on the font file's
        // format.
        EXPECT_EQ(face->file.stem(), stem) << weight;
    }
}

TEST(NativeFonts, FamiliesAndTextStylesResolveToTheirFaces)
{
    if (!inter_installed())
        GTEST_SKIP() << "Inter is not installed";
    tk::Headless h(with_native_fonts());
    tk::FontRegistry& fonts = h.context().fonts();
    // A baked font's name is its face's file stem and its point size, so a single string checks
    // both the choice of face and the size.
    EXPECT_EQ(name_of(fonts.style(tk::TextRole::Body)), "Inter-Regular, 13pt");
    EXPECT_EQ(name_of(fonts.style(tk::TextRole::Small)), "Inter-Regular, 11pt");
    EXPECT_EQ(name_of(fonts.style(tk::TextRole::Monospace)), "Inter-Regular, 12pt")
        << "monospace style is proportional";
    EXPECT_EQ(name_of(fonts.style(tk::TextRole::Button)), "Inter-Medium, 13pt");
    EXPECT_EQ(name_of(fonts.style(tk::TextRole::Heading)), "Inter-SemiBold, 20pt");
    EXPECT_EQ(name_of(fonts.find(platform::native_fonts::BOLD, 11)), "Inter-Bold, 11pt");
    EXPECT_EQ(name_of(fonts.find(platform::native_fonts::MONOSPACE, 14)), "JetBrainsMono-Medium, 14pt");
    // 15 pt is not among the baked sizes of this family, so the lookup settles for 14 pt instead
    // of failing.
    EXPECT_EQ(name_of(fonts.find(platform::native_fonts::SEMIBOLD, 15)), "Inter-SemiBold, 14pt")
        << "nearest baked size";
    // Text drawn by ImGui itself, without a pushed font, must look like the body style.
    EXPECT_EQ(ImGui::GetIO().FontDefault, fonts.style(tk::TextRole::Body));
}

TEST(NativeFonts, TextFacesStartWithLatinPunctuationArrowsAndShapes)
{
    tk::Headless h(with_native_fonts());
    for (std::string_view family : { tk::PROPORTIONAL, platform::native_fonts::MEDIUM, platform::native_fonts::SEMIBOLD,
             platform::native_fonts::BOLD }) {
        ImFont* font = h.context().fonts().find(family, 13);
        ASSERT_NE(font, nullptr);
        for (char32_t c : { U'A', U'é', U'—', U'“', U'”', U'…', U'·', U'→', U'▸', U'✓' })
            EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                << family << " U+" << std::hex << int(c);
    }
    ImFont* icons = h.context().fonts().find(platform::native_fonts::ICONS, 14);
    ASSERT_NE(icons, nullptr);
    EXPECT_NE(icons->FindGlyphNoFallback(0xe037), nullptr);
}

TEST(NativeFonts, FacesAreBakedWithTheirEmAtThePointSize)
{
    if (!inter_installed())
        GTEST_SKIP() << "Inter is not installed";
    tk::Headless h(with_native_fonts());
    // The fatal assertions inside return from the lambda only, not from the test.
    h.frame([&](tk::Context& ctx) {
        // Inter's ascender − descender is 1.2102 em; ImGui's FontSize is that height.
        const tk::FontHandle body = ctx.fonts().font(tk::PROPORTIONAL, 13);
        ASSERT_TRUE(body.font);
        // 13 × 1.2102 = 15.73. Passing 13 as ImGui's FontSize would instead shrink the em to 13 /
        // 1.2102 = 10.7.
        EXPECT_NEAR(body.size, 13 * 1.2102, 0.01);
        EXPECT_EQ(body.size, body.font->FontSize);
        const tk::FontHandle mono = ctx.fonts().font(platform::native_fonts::MONOSPACE, 12);
        ASSERT_TRUE(mono.font);
        // The monospace face has a taller line, 1.32 em, so 12 pt gives 15.84.
        EXPECT_NEAR(mono.size, 12 * 1.32, 0.01);
        // The builder's hinted advances at a 13-pt em (a 10.7-px em made this 48).
        EXPECT_EQ(tk::Text::measure(ctx, tk::TextStyle { tk::PROPORTIONAL, 13 }, "All Songs").x, 53);
    });
}

TEST(NativeFonts, NamesInOtherScriptsAddOnlyTheirGlyphsBetweenFrames)
{
    tk::Headless h(with_native_fonts());
    const std::string_view names[] = { "Ночная музыка", "Αθήνα", "שלום", "سلام", "東京の夜", "Café" };
    // Looks the font up on each call, because the rebuild between two counts replaces it.
    const auto glyph_count = [&] { return h.context().fonts().find(tk::PROPORTIONAL, 13)->Glyphs.Size; };
    const auto draw_names = [&](tk::Context& ctx) {
        ImGui::Begin("names");
        // The names are drawn on top of each other; what matters is only which glyphs they ask
        // for.
        for (std::string_view name : names)
            tk::Text::draw(ctx, tk::Painter::current(), tk::TextStyle {}, ImGui::GetCursorScreenPos(), name);
        ImGui::End();
    };
    const int before = glyph_count();
    h.frame(draw_names);
    // Several scripts are missing at once, yet they are gathered over the whole frame and cost a
    // single rebuild.
    EXPECT_EQ(h.atlas_uploads(), 1) << "one rebuild after the frame that missed them";
    // Hebrew and Arabic are drawn shaped, from their own faces: the atlas does not take them.
    std::set<char32_t> distinct;
    for (char32_t c : std::u32string_view(U"Ночная музыка Αθήνα 東京の夜 Café"))
        if (c > 0xFF)
            distinct.insert(c);
    // Equality also shows that nothing extra was added, such as a whole script for the sake of a
    // few letters.
    EXPECT_EQ(glyph_count() - before, static_cast<int>(distinct.size()));
    ImFont* font = h.context().fonts().find(tk::PROPORTIONAL, 13);
    for (char32_t c : distinct)
        EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << "U+" << std::hex << int(c);
    for (char32_t c : std::u32string_view(U"שלוםسلام"))
        EXPECT_EQ(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << "U+" << std::hex << int(c);
    h.frame(draw_names);
    h.frame(draw_names);
    EXPECT_EQ(h.atlas_uploads(), 1) << "nothing is missing any more";

    // A code point no installed face has is asked for once and never again.
    const auto draw_private = [&](tk::Context& ctx) {
        ImGui::Begin("names");
        // Measuring asks for missing glyphs just as drawing does, so no draw call is needed.
        tk::Text::measure(ctx, tk::TextStyle {}, "\u0F00");
        ImGui::End();
    };
    h.frame(draw_private);
    h.frame(draw_private);
    EXPECT_EQ(h.atlas_uploads(), 1);
    // The unanswerable request must also be dropped from the pending ones, not merely leave the
    // upload count unchanged.
    EXPECT_FALSE(h.context().fonts().has_missing());
}

TEST(NativeFonts, AnAtlasThatCannotGrowHasGreekAndCyrillicFromTheStart)
{
    // No frame is drawn in either round, so what is found here was baked when the fonts were
    // configured.
    for (bool grows : { true, false }) {
        tk::Headless::Options options;
        options.configure_fonts = [grows](tk::Context& context) { platform::native_fonts::configure(context, grows); };
        tk::Headless h(options);
        ImFont* font = h.context().fonts().find(tk::PROPORTIONAL, 13);
        ASSERT_NE(font, nullptr);
        for (char32_t c : std::u32string_view(U"Ночная Тевра Αθήνα")) {
            // The space belongs to the Latin set and is there in both cases, so it cannot tell
            // them apart.
            if (c == U' ')
                continue;
            // A glyph must be present exactly when the atlas cannot grow: an atlas that can grow
            // starts without it and adds it on demand.
            EXPECT_EQ(font->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr, !grows)
                << "U+" << std::hex << int(c);
        }
    }
}

TEST(NativeFonts, TheBuiltAtlasKeepsNoCopiesOfTheFacesBytes)
{
    tk::Headless h(with_native_fonts());
    // Adds up the font bytes the atlas's sources still point to; a source whose pointer has been
    // cleared counts as zero, whatever size it records.
    const auto copied = [] {
        std::size_t bytes = 0;
        for (const ImFontConfig& config : ImGui::GetIO().Fonts->ConfigData)
            bytes += config.FontData ? static_cast<std::size_t>(config.FontDataSize) : 0;
        return bytes;
    };
    EXPECT_EQ(copied(), 0u);
    // A rebuild for glyphs the atlas lacks adds the fonts again from the kept faces, and lets go again.
    h.frame([&](tk::Context& ctx) {
        ImGui::Begin("names");
        // Cyrillic is not in the atlas yet, so this draw forces the rebuild whose leftovers are
        // checked next.
        tk::Text::draw(ctx, tk::Painter::current(), tk::TextStyle {}, ImGui::GetCursorScreenPos(), "Ночь");
        ImGui::End();
    });
    EXPECT_EQ(h.atlas_uploads(), 1);
    EXPECT_EQ(copied(), 0u);
    ImFont* font = h.context().fonts().find(tk::PROPORTIONAL, 13);
    EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(U'Н')), nullptr);
    // The name is read from the source entry, so the entries must survive even though their data
    // pointers are cleared.
    EXPECT_FALSE(name_of(font).empty()) << "the fonts keep their names";
}

// A table cell draws its title fitted, cut or not, in every frame; the atlas is rebuilt between two
// of them (twice: once for Cyrillic, once more when a CJK name pulls in the on-demand face). Every
// draw after a rebuild must use the new fonts, and the cut titles end in a real ellipsis glyph.
TEST(NativeFonts, FittedMixedScriptTextDrawsAcrossAtlasRebuilds)
{
    tk::Headless h(with_native_fonts());
    // The views point at string literals, so they stay valid when the vector grows later in the
    // test.
    std::vector<std::string_view> names { "Ночная музыка — Café 12", "Track 2" };
    const auto draw_cells = [&](tk::Context& ctx) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 400));
        ImGui::Begin("cells");
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const tk::Painter painter = tk::Painter::current();
        float y = at.y;
        for (std::string_view name : names) {
            // Each name is drawn twice: 400 px is wide enough for it, while 60 px forces the
            // longer ones to be cut.
            for (float width : { 400.0f, 60.0f }) {
                tk::Text::draw_fitted(ctx, painter, tk::TextStyle { tk::PROPORTIONAL, 13 },
                    tk::Rect { ImVec2(at.x, y), ImVec2(at.x + width, y + 20) }, name);
                y += 20;
            }
            // Asks for the same characters in a second family and size, which the same rebuild has
            // to serve.
            tk::Text::measure(ctx, tk::TextStyle { platform::native_fonts::SEMIBOLD, 11 }, name);
        }
        ImGui::End();
    };
    const auto vertices = [&] { return h.draw_data() ? h.draw_data()->TotalVtxCount : 0; };

    h.frame(draw_cells);
    ASSERT_EQ(h.atlas_uploads(), 1) << "the Cyrillic glyphs were added after the first frame";
    // The first frame lacked the Cyrillic glyphs, so the baseline vertex count is taken from this
    // one.
    h.frame(draw_cells);
    const int with_cyrillic = vertices();
    names.push_back("東京の夜");
    // This frame still lacks the new name's glyphs; the rebuild comes after it, and the frames
    // that follow must not cause another.
    h.frame(draw_cells);
    EXPECT_EQ(h.atlas_uploads(), 2) << "the CJK face was merged after the next frame";
    for (int i = 0; i < 3; ++i)
        h.frame(draw_cells);
    EXPECT_EQ(h.atlas_uploads(), 2);
    // One more name drawn with real glyphs has to add vertices, which catches draws that come out
    // empty after the second rebuild.
    EXPECT_GT(vertices(), with_cyrillic);

    ImFont* font = h.context().fonts().find(tk::PROPORTIONAL, 13);
    ASSERT_NE(font, nullptr);
    // The list includes the ellipsis that ends the cut titles, next to letters from both rebuilds.
    for (char32_t c : std::u32string_view(U"Ночая музык東京の夜…"))
        EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << "U+" << std::hex << int(c);
    EXPECT_EQ(ImGui::GetIO().FontDefault, h.context().fonts().style(tk::TextRole::Body));
}

// A text drawn fitted with the width `measure` gave draws exactly what fitting it anew draws: one
// that fits, one just fitting, one cut, one in a clip that cuts it, with a letter spacing, in another
// script, and in a rectangle of no width.
TEST(NativeFonts, AFittedTextWithItsMeasuredWidthDrawsAsFittingItDoes)
{
    tk::Headless h(with_native_fonts());
    struct Case {
        std::string_view text;
        float extra; // the rectangle's width less the text's
        float letter_spacing;
        bool clipped;
    };
    // An extra of 0 just fits, while -0.25 is a quarter of a pixel too narrow and must already be
    // cut. The -1000 row is clamped to a rectangle of zero width.
    const Case cases[] = {
        { "3:45", 20, 0, false },
        { "3:45", 0, 0, false },
        { "Echo River 12", -0.25f, 0, false },
        { "Echo River 12", -30, 0, false },
        { "Echo River 12", 10, 0, true },
        { "128", 4, 1.5f, false },
        { "Ночной Город", 2, 0, false },
        { "Ночной Город", -25, 0, false },
        { "1,204", -1000, 0, false },
    };
    std::vector<std::string> fitted;
    // A fitted round comes before each measured one and supplies its reference. The second pair
    // repeats the comparison once the glyphs are in the atlas.
    for (bool measured : { false, true, false, true }) {
        const auto frame = [&] {
            h.frame([&](tk::Context& ctx) {
                ImGui::SetNextWindowPos(ImVec2(0, 0));
                ImGui::SetNextWindowSize(ImVec2(600, 400));
                ImGui::Begin("cells");
                float y = 10;
                for (const Case& c : cases) {
                    const tk::TextStyle style { tk::PROPORTIONAL, 13, IM_COL32(200, 200, 200, 255), c.letter_spacing };
                    const float width = tk::Text::measure(ctx, style, c.text).x;
                    const tk::Rect rect { ImVec2(20.5f, y), ImVec2(20.5f + std::max(width + c.extra, 0.0f), y + 18) };
                    tk::Painter painter = tk::Painter::current();
                    if (c.clipped)
                        painter = painter.with_clip(tk::Rect { ImVec2(0, 0), ImVec2(20.5f + width / 2, 400) });
                    const bool cut = measured ? tk::Text::draw_fitted_measured(ctx, painter, style, rect, c.text, width)
                                              : tk::Text::draw_fitted(ctx, painter, style, rect, c.text);
                    // Cut means that the text is wider than a rectangle which has some width; with
                    // zero width the result is false although the text does not fit.
                    EXPECT_EQ(cut, width > rect.width() && rect.width() > 0) << c.text << " " << c.extra;
                    y += 22;
                }
                ImGui::End();
            });
        };
        // In the first round the Cyrillic glyphs are still missing from this frame, so only the
        // second frame is captured for comparison.
        frame();
        frame(); // after the atlas gained the glyphs
        if (!measured)
            fitted = test_support::drawn_frame(h);
        else
            EXPECT_EQ(test_support::drawn_frame(h), fitted);
    }
}

TEST(NativeFonts, WithoutAUiFaceTheWarningIsLoggedAndFamiliesStillRender)
{
    test_support::TempDir dir;
    // A valid configuration that names no font directories, so fontconfig has no face to offer.
    std::ofstream(dir / "fonts.conf") << "<?xml version=\"1.0\"?>\n<fontconfig/>\n";
    // Both scoped objects come before Headless: the fonts are looked up and the warning is logged
    // while it is being constructed. They are also destroyed after it.
    const ScopedFontConfig no_fonts(dir / "fonts.conf");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    const ScopedSink scoped_sink(util::log::get("sorvane_talv::native_fonts"), sink);

    tk::Headless h(with_native_fonts());
    const auto lines = sink->last_formatted();
    int warnings = 0;
    for (const auto& line : lines)
        if (line.find("Could not load the macOS system UI font: ") != std::string::npos)
            ++warnings;
    // Exactly one warning, although several weights and families are configured without a face.
    EXPECT_EQ(warnings, 1);
    h.frame([&](tk::Context& ctx) {
        // The family must still resolve to a usable font when its own face is missing, and the
        // positive width below shows that this font has glyphs.
        ImFont* semibold = ctx.fonts().find(platform::native_fonts::SEMIBOLD, 13);
        ASSERT_NE(semibold, nullptr);
        ImGui::PushFont(semibold);
        EXPECT_GT(ImGui::CalcTextSize("Sorvane").x, 0.0f);
        ImGui::PopFont();
    });
}

} // namespace

// An image asked for in a frame is in the atlas after one rebuild between frames, and a later
// rebuild for glyphs keeps it with the same pixels.
TEST(NativeFonts, AnImageAskedForInAFrameIsBakedByOneRebuildAndKeptByTheNext)
{
    tk::Headless h(with_native_fonts());
    const auto pixels = [&](const tk::AtlasImages::Image& image) {
        const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
        // The image's corner is stored as a fraction of the atlas size. Multiplying gives the
        // pixel back, and rounding absorbs the float error: 0.25 of a 512-pixel width is column
        // 128.
        const int x0 = static_cast<int>(std::lround(image.uv0.x * static_cast<float>(atlas.TexWidth)));
        const int y0 = static_cast<int>(std::lround(image.uv0.y * static_cast<float>(atlas.TexHeight)));
        std::vector<int> out;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                out.push_back(static_cast<int>(atlas.TexPixelsRGBA32[(y0 + y) * atlas.TexWidth + x0 + x] >> 24));
        return out;
    };
    std::vector<int> expected;
    const auto ask = [&](tk::Context& ctx) {
        // The key 77 identifies the image in later lookups. The buffer has 6 × 4 = 24 bytes, so
        // the largest value written is 23 × 9 = 207, which fits in a byte, and each pixel gets a
        // different one.
        ctx.fonts().images().request(77, 6, 4, [&](std::span<std::uint8_t> c, int, int) {
            // Cleared first, so that a second call of the filler replaces the expected values
            // instead of appending to them.
            expected.clear();
            for (std::size_t i = 0; i < c.size(); ++i) {
                c[i] = static_cast<std::uint8_t>(i * 9);
                expected.push_back(static_cast<int>(i * 9));
            }
            return true;
        });
    };
    h.frame(ask);
    EXPECT_EQ(h.atlas_uploads(), 1);
    const tk::AtlasImages::Image* image = h.context().fonts().images().find(77);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(pixels(*image), expected);
    h.frame(ask);
    EXPECT_EQ(h.atlas_uploads(), 1) << "asked for again: nothing to build";

    // This frame does not ask for the image, so if it is still there after the rebuild, the atlas
    // kept it by itself.
    h.frame([&](tk::Context& ctx) {
        ImGui::Begin("names");
        tk::Text::draw(ctx, tk::Painter::current(), tk::TextStyle {}, ImGui::GetCursorScreenPos(), "Ночная музыка");
        ImGui::End();
    });
    EXPECT_EQ(h.atlas_uploads(), 2);
    // Looked up again because the rebuild may have moved the image, and its texture coordinates
    // depend on the atlas size.
    image = h.context().fonts().images().find(77);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(pixels(*image), expected);
}
