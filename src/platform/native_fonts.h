#pragma once

#include "tk/context.h"
#include "tk/shaped_text.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The interface's fonts on this platform: the system UI face through fontconfig (Inter when
// installed, else the default sans-serif) at four weights, JetBrains Mono Medium for digits, and the
// Material Icons font, baked into ImGui's atlas at the sizes the widgets use.
namespace platform::native_fonts {

// Family names the widgets select fonts by (the regular weight is tk::PROPORTIONAL).
inline constexpr std::string_view MEDIUM = "macOS-System-Medium";
inline constexpr std::string_view SEMIBOLD = "macOS-System-Semibold";
inline constexpr std::string_view BOLD = "macOS-System-Bold";
inline constexpr std::string_view MONOSPACE = "JetBrainsMono-Medium";
inline constexpr std::string_view ICONS = "MaterialIcons";

// Point sizes baked for the UI families, the monospace family and the icons. Symbols are drawn as
// bitmaps (native_render); the icon family is baked at one size, for texts set in it (each size
// costs lookup tables as long as its highest code point, U+E8B6: a third of a megabyte).
inline constexpr std::array<float, 10> UI_SIZES { 8, 11, 12, 13, 14, 16, 17, 20, 22, 28 };
inline constexpr std::array<float, 2> MONOSPACE_SIZES { 12, 14 };
inline constexpr std::array<float, 1> ICON_SIZES { 14 };

// The Material Icons code points the program draws (the whole private-use area would need an atlas
// of 4096 × 8192).
inline constexpr std::array<char32_t, 16> ICON_CODE_POINTS { 0xe037 /*play_arrow*/, 0xe034 /*pause*/,
    0xe044 /*skip_next*/, 0xe045 /*skip_previous*/, 0xe8b6 /*search*/, 0xe5c9 /*cancel*/, 0xe87d /*favorite*/,
    0xe87e /*favorite_border*/, 0xe5ca /*check*/, 0xe5d3 /*more_horiz*/, 0xe5cd /*close*/, 0xe050 /*volume_up*/,
    0xe03d /*queue_music*/, 0xe030 /*library_music*/, 0xe7fd /*person*/, 0xe03e /*radio*/ };

inline constexpr const char* JETBRAINS_MONO_MEDIUM
    = "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Medium.ttf";
inline constexpr const char* MATERIAL_ICONS
    = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

// A face found through fontconfig.
struct Face {
    std::filesystem::path file;
    int index = 0;
    std::string family;
};

// The UI face at an OpenType weight (400, 500, 600, 700): Inter when installed, else fontconfig's
// sans-serif. None when fontconfig has no answer.
std::optional<Face> ui_face(int weight);

// The faces that draw what the UI face lacks, in the atlas's order (DejaVu Sans, then a CJK face):
// those installed.
std::vector<Face> fallback_faces();

// The shaper for texts the atlas cannot draw: the UI face at each weight (and the monospace face)
// by family, then Noto Sans Arabic and Hebrew, the atlas's fallbacks, and Noto Color Emoji for
// emoji, those installed.
std::shared_ptr<tk::shaping::Shaper> make_shaper();

// Builds the atlas, the families and the text styles into the context's fonts. Call once on the
// main thread before the first frame. A face that cannot be read is logged and its families fall
// back to the toolkit's default font; this never fails.
// `atlas_grows`: the renderer can upload a rebuilt atlas between frames. A renderer that cannot
// gets Greek and Cyrillic baked from the start (code points added later never reach its screen).
void configure(tk::Context& context, bool atlas_grows = true);

} // namespace platform::native_fonts
