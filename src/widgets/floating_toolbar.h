#pragma once

#include "tk/colors.h"
#include "tk/context.h"
#include "tk/interact.h"
#include "tk/rect.h"

#include <cstdint>
#include <optional>
#include <string_view>

// The toolbar's two round transport buttons (play/pause; next, or previous while Alt is held), their
// press animation, and the ring drawn in place of the overlay's when that one is not shown.
// UI thread, inside a frame.
namespace widgets::floating_toolbar {

struct TransportInput {
    bool ring_suspended = false;
    float ring_suspended_green = 1;
    float ring_scale = 0;
    float artwork_slot_width = 0;
    bool playing = false;
    bool has_track = false;
    bool native_ring = false;
    bool can_next = false;
    bool can_previous = false;
    bool window_focused = true;
};

inline constexpr std::uint8_t ACTION_PLAY_PAUSE = 0;
inline constexpr std::uint8_t ACTION_NEXT = 1;
inline constexpr std::uint8_t ACTION_PREVIOUS = 2;
inline constexpr std::uint8_t ACTION_NONE = 255;

// The skip button's role this frame.
struct SkipKind {
    std::string_view key;
    bool allowed = false;
    std::uint8_t action = ACTION_NEXT;
    std::string_view symbol;
    std::string_view label;
};
// The skip button goes back while Alt or Shift is held in the focused window.
SkipKind skip_kind(const TransportInput& input, bool previous_modifier_down);

// The skip button's tooltip while it skips forward.
inline constexpr std::string_view SKIP_TOOLTIP = "Next (Shift+click: Previous)";

// The substitute ring: centre radius, stroke width and straight-alpha colour, or none.
struct SubstituteRing {
    float radius = 0;
    float width = 0;
    ImU32 colour = 0;
};
std::optional<SubstituteRing> substitute_ring(const TransportInput& input, float pixels_per_point);

// Play centre x and skip centre x for the toolbar rectangle.
std::pair<float, float> button_centres_x(const tk::Rect& rect, float artwork_slot_width);

std::uint8_t show(tk::Context& ctx, const tk::Rect& rect, const TransportInput& input);

tk::Response button(
    tk::Context& ctx, std::string_view key, ImVec2 centre, float glow, bool allow_press, bool keyboard_pressed);

void paint_button_symbol(tk::Context& ctx, const tk::Response& response, std::string_view symbol,
    tk::Premultiplied tint, bool allow_press, bool keyboard_pressed, float centre_x, float centre_y, float point_size);

// Space: the play button shows pressed for 0.08 s.
void trigger_keyboard_play_press(tk::Context& ctx);

} // namespace widgets::floating_toolbar
