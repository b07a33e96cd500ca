// The dialogs' name field, headless: its box follows the keyboard focus in the frames an idle
// window draws, and the hint shows while the text is empty.
#include "platform/native_fonts.h"
#include "tk/headless.h"
#include "widgets/playlist_dialog.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <string>

namespace {

namespace dialog = widgets::playlist_dialog;

// Whether the last frame drew a vertex of `colour` (the box's amber stroke, or the hint's grey).
bool drew_colour(const tk::Headless& h, ImU32 colour)
{
    const ImDrawData* data = h.draw_data();
    for (int l = 0; data && l < data->CmdListsCount; ++l)
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
            if (v.col == colour)
                return true;
    return false;
}

TEST(NameField, TheBoxTurnsAmberInTheFramesAnIdleWindowDrawsAndTheHintShowsWhenEmpty)
{
    tk::Headless::Options options;
    options.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
    tk::Headless h(options);
    std::string text = "Alpha";
    bool take_focus = true;
    bool focused = false;
    const auto frame = [&] {
        h.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(100, 100));
            ImGui::SetNextWindowSize(ImVec2(420, 120));
            ImGui::Begin("dialog", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            focused = dialog::text_field(ctx, text, "Alpha", take_focus).focused;
            take_focus = false;
            ImGui::End();
        });
    };
    // As the window's loop: a frame for the event, then only the frames asked for.
    const auto settle = [&] {
        frame();
        for (int i = 0; i < 10 && h.repaint().deadline(); ++i)
            frame();
    };
    const ImU32 amber = IM_COL32(245, 192, 66, 255);
    settle();
    EXPECT_TRUE(focused) << "the field took the keyboard";
    EXPECT_TRUE(drew_colour(h, amber)) << "the last frame drawn shows the focused box";

    const ImU32 hint = IM_COL32(184, 184, 189, 255);
    EXPECT_FALSE(drew_colour(h, hint));
    h.tap_key(SDLK_a, KMOD_LCTRL);
    settle();
    h.tap_key(SDLK_BACKSPACE);
    settle();
    EXPECT_EQ(text, "");
    EXPECT_TRUE(drew_colour(h, hint)) << "the hint in the emptied field";
}

// A name typed in a script the atlas does not hold yet is drawn in its own glyphs from the next
// frame on, not as ImGui's "?".
TEST(NameField, TypedGlyphsTheAtlasLacksAreAddedToIt)
{
    tk::Headless::Options options;
    options.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
    tk::Headless h(options);
    std::string text;
    bool take_focus = true;
    ImFont* font = nullptr;
    const auto frame = [&] {
        h.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(100, 100));
            ImGui::SetNextWindowSize(ImVec2(420, 120));
            ImGui::Begin("dialog", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            dialog::text_field(ctx, text, "Name", take_focus);
            take_focus = false;
            font = ImGui::GetFont();
            ImGui::End();
        });
    };
    frame();
    frame();
    const int uploads = h.atlas_uploads();
    h.text("東京 שלום");
    frame();
    frame();
    EXPECT_EQ(text, "東京 שלום");
    EXPECT_GT(h.atlas_uploads(), uploads) << "the atlas was rebuilt with the typed glyphs";
    frame();
    ASSERT_NE(font, nullptr);
    for (ImWchar c : { ImWchar(0x6771), ImWchar(0x4EAC), ImWchar(0x05E9) })
        EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << int(c);
}

// ImGui holds a field's text in 16-bit characters: renaming "Road Trip 🚗" must not save U+FFFD.
TEST(NameField, AnEditKeepsTheEmojiOfThePrefilledName)
{
    tk::Headless h;
    std::string text = "Road Trip \xF0\x9F\x9A\x97";
    bool take_focus = true;
    const auto frame = [&] {
        h.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(100, 100));
            ImGui::SetNextWindowSize(ImVec2(420, 120));
            ImGui::Begin("dialog", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            dialog::text_field(ctx, text, "Name", take_focus);
            take_focus = false;
            ImGui::End();
        });
    };
    const auto settle = [&] {
        frame();
        for (int i = 0; i < 10 && h.repaint().deadline(); ++i)
            frame();
    };
    settle();
    h.tap_key(SDLK_RIGHT); // off the selection, to the end
    settle();
    h.text(" 2");
    settle();
    EXPECT_EQ(text, "Road Trip \xF0\x9F\x9A\x97 2");
    h.tap_key(SDLK_BACKSPACE);
    settle();
    EXPECT_EQ(text, "Road Trip \xF0\x9F\x9A\x97 ") << "the stand-in is the same one while the field lives";
}

} // namespace
