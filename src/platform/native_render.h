#pragma once

#include <cstddef>
#include <cstdint>

// Rendering services with C signatures: Material Icons glyphs for the symbol names the widgets use,
// one line of UI-face text with a tail "…", and the locale's numeric short date (ICU). RGBA
// outputs are width × height × 4 bytes, top row first, straight alpha: R, G, B carry the colour and
// A the coverage. Null pointers and zero sizes fail (false, 0) and leave the buffer untouched, as
// does an unknown symbol name. Weight codes: 0 regular, 1 medium, 2 and above semibold. Calling
// thread; the FreeType faces and the date formatter are cached per thread.
extern "C" {

// The symbol fitted into width × height pixels at point_size × scale (scale below 1 counts as 1),
// centred; smaller than the box at its natural size unless allow_upscale. True when some pixel has
// ink.
bool sv_system_symbol_render(const char* name, int weight, bool allow_upscale, std::uint8_t r, std::uint8_t g,
    std::uint8_t b, std::uint8_t a, std::uint8_t* rgba, double point_size, double scale, std::size_t width,
    std::size_t height);

// One line of text, cut at the tail with "…" to the width and centred vertically. True when some
// pixel has ink; alpha scales the coverage.
bool sv_sidebar_text_render(const char* text, int weight, std::uint8_t r, std::uint8_t g, std::uint8_t b,
    std::uint8_t alpha, std::uint8_t* rgba, std::size_t width, std::size_t height, double font_size, double scale);

// The width in points the text needs, min(max_width, ⌈w + 1⌉); 0 for null text, invalid UTF-8 or
// max_width ≤ 0.
double sv_sidebar_text_width(const char* text, int weight, double font_size, double max_width);

// 7 March 2024 → "3/7/24" in en_US, "7.3.24" in de_DE: the locale's numeric short form with a
// two-digit year, Gregorian calendar and Latin digits. The locale comes from LC_ALL, then LC_TIME,
// then LANG. buf receives "" on failure; size 0 writes nothing.
void sorvane_short_date(int year, int month, int day, char* buf, std::size_t size);
}

namespace platform::native_render {

// The Material Icons code point of a symbol name; 0 when the name is not in the table.
char32_t symbol_code_point(const char* name);

// The locale sorvane_short_date uses ("en_US", "de_DE", "en_US_POSIX" for C and POSIX).
const char* date_locale_from_environment(char* buf, std::size_t size);

} // namespace platform::native_render
