#pragma once

#include "tk/context.h"
#include "tk/window.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The application's own icon, from the PNG the program embeds: the pixels for the window icon, a
// bitmap at any size, and the widget that shows it. Main thread only.
namespace platform::native_icon {

inline constexpr int SIZE = 256; // the embedded picture's size in pixels

// The icon's PNG bytes. The program sets them once at start, before any use; they must stay valid for
// the run (the embedded array does).
void set_png(std::span<const std::uint8_t> png);

// The icon decoded once (straight RGBA); none while no PNG was set or when it does not decode.
const tk::Image* pixels();

// The icon at width × height pixels (RGBA, 4 bytes per pixel, rows from the top, straight alpha):
// copied at 256 × 256, resampled at any other size. False for a null buffer, a zero size or no icon;
// the buffer is then left untouched.
bool application_icon_rgba(std::uint8_t* rgba, std::size_t width, std::size_t height);

// Shows the icon as a size × size image. The texture is made once and kept in temporary memory under
// "sorvane-application-icon"; without an icon the same space stays empty.
void paint(tk::Context& ui, float size);

} // namespace platform::native_icon

// The bridge's name for the bitmap renderer.
extern "C" bool sv_application_icon_rgba(std::uint8_t* rgba, std::size_t width, std::size_t height);
