#pragma once

#include "app/app.h"
#include "tk/context.h"
#include "tk/rect.h"

#include <array>
#include <cstdint>
#include <string_view>

// The echo knob's label as a menu button: a line under "echo" while the pointer is over it or the
// knob, and a menu of the six echo presets with the current one checked. Main thread, inside the
// toolbar's frame.
namespace ui::audio_effect_menu {

struct Preset {
    std::uint8_t value;
    std::string_view label;
};
inline constexpr std::array<Preset, 6> PRESETS { {
    { 0, "Off" },
    { 1, "Echo" },
    { 2, "Golden Echo" },
    { 3, "Golden Reverb" },
    { 4, "Golden Chamber" },
    { 5, "Golden Hall" },
} };

// What the menu did this frame: a new preset asks for the settings to be applied and saved.
struct MenuResult {
    bool settings_changed = false;
    bool settings_to_save = false;
    bool open = false;
};

// One side of the menu's placement: the menu's near edge for an anchor at `anchor` in the range
// [low, high] (the window shrunk by 4 points), 2 points away, after the anchor when `size` fits
// there, else before it when it fits there, else on the side with more room (after on a tie).
float place(float anchor, float size, float low, float high);

// Runs after the echo knob at (kx, ky) with that knob's hover and secondary click of this frame.
MenuResult show(app::App& app, tk::Context& ctx, float kx, float ky, bool knob_hovered, bool knob_secondary_clicked);

} // namespace ui::audio_effect_menu
