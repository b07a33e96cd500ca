#include "platform/native_fonts.h"
#include "support/temp_dir.h"
#include "tk/headless.h"
#include "util/log.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <imgui.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace {

tk::Headless::Options with_native_fonts()
{
    tk::Headless::Options options;
    options.configure_fonts = [](tk::Context& context) { platform::native_fonts::configure(context); };
    return options;
}

std::string name_of(const ImFont* font) { return font && font->ConfigData ? font->ConfigData->Name : ""; }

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
        EXPECT_EQ(face->file.stem(), stem) << weight;
    }
}

TEST(NativeFonts, FamiliesAndTextStylesResolveToTheirFaces)
{
    if (!inter_installed())
        GTEST_SKIP() << "Inter is not installed";
    tk::Headless h(with_native_fonts());
    tk::FontRegistry& fonts = h.context().fonts();
    EXPECT_EQ(name_of(fonts.style(tk::TextRole::Body)), "Inter-Regular, 13pt");
    EXPECT_EQ(name_of(fonts.style(tk::TextRole::Small)), "Inter-Regular, 11pt");
    EXPECT_EQ(name_of(fonts.style(tk::TextRole::Monospace)), "Inter-Regular, 12pt")
        << "monospace style is proportional";
    EXPECT_EQ(name_of(fonts.style(tk::TextRole::Button)), "Inter-Medium, 13pt");
    EXPECT_EQ(name_of(fonts.style(tk::TextRole::Heading)), "Inter-SemiBold, 20pt");
    EXPECT_EQ(name_of(fonts.find(platform::native_fonts::BOLD, 11)), "Inter-Bold, 11pt");
    EXPECT_EQ(name_of(fonts.find(platform::native_fonts::MONOSPACE, 14)), "JetBrainsMono-Medium, 14pt");
    EXPECT_EQ(name_of(fonts.find(platform::native_fonts::SEMIBOLD, 15)), "Inter-SemiBold, 14pt")
        << "nearest baked size";
    EXPECT_EQ(ImGui::GetIO().FontDefault, fonts.style(tk::TextRole::Body));
}

TEST(NativeFonts, TextFacesCoverPunctuationArrowsShapesAndCyrillic)
{
    tk::Headless h(with_native_fonts());
    for (std::string_view family : { tk::PROPORTIONAL, platform::native_fonts::MEDIUM, platform::native_fonts::SEMIBOLD,
             platform::native_fonts::BOLD }) {
        ImFont* font = h.context().fonts().find(family, 13);
        ASSERT_NE(font, nullptr);
        for (char32_t c : { U'A', U'é', U'—', U'“', U'”', U'…', U'·', U'→', U'▸', U'✓', U'Н', U'ч' })
            EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                << family << " U+" << std::hex << int(c);
    }
    ImFont* icons = h.context().fonts().find(platform::native_fonts::ICONS, 14);
    ASSERT_NE(icons, nullptr);
    EXPECT_NE(icons->FindGlyphNoFallback(0xe037), nullptr);
}

TEST(NativeFonts, TextMeasuresWithTheProgramsBuilder)
{
    if (!inter_installed())
        GTEST_SKIP() << "Inter is not installed";
    tk::Headless h(with_native_fonts());
    h.frame([&](tk::Context& ctx) {
        ImGui::PushFont(ctx.fonts().style(tk::TextRole::Body));
        EXPECT_FLOAT_EQ(ImGui::CalcTextSize("A").x, 7.0f) << "FreeType's hinted advance";
        ImGui::PopFont();
    });
}

TEST(NativeFonts, WithoutAUiFaceTheWarningIsLoggedAndFamiliesStillRender)
{
    test_support::TempDir dir;
    std::ofstream(dir / "fonts.conf") << "<?xml version=\"1.0\"?>\n<fontconfig/>\n";
    setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    util::log::get("sorvane_talv::native_fonts")->sinks().push_back(sink);

    tk::Headless h(with_native_fonts());
    const auto lines = sink->last_formatted();
    int warnings = 0;
    for (const auto& line : lines)
        if (line.find("Could not load the macOS system UI font: ") != std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 1);
    h.frame([&](tk::Context& ctx) {
        ImFont* semibold = ctx.fonts().find(platform::native_fonts::SEMIBOLD, 13);
        ASSERT_NE(semibold, nullptr);
        ImGui::PushFont(semibold);
        EXPECT_GT(ImGui::CalcTextSize("Sorvane").x, 0.0f);
        ImGui::PopFont();
    });
}

} // namespace
