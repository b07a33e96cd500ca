#pragma once

#include "tk/context.h"
#include "tk/interact.h"
#include "tk/rect.h"
#include "tk/textures.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The toolbar's cover painters: the cover breathes with play and pause, tilts on a track change and
// grows under the pointer. Part of the track table's pieces. UI thread, inside a frame (the helpers
// are pure).
namespace widgets::track_table {

struct CoverMotion {
    bool active = false;
    float t = 0;
    float direction = 0;
};

struct LevelSpring {
    bool active = false;
    float elapsed = 0;
    float start = 1;
    float velocity = 0;
};

// The spring's end: from this elapsed time on the level is its target exactly, so the last frame
// the spring draws equals any later redraw.
inline constexpr float PLAY_LEVEL_SETTLED_SECONDS = 0.5f;

// 1 while playing, 0.7 while paused, with the spring from the last change.
float play_level(bool playing, const LevelSpring& spring);

// The corner radius of a drawn square `drawn_width` wide in a slot `slot_width` wide: 12 at full
// width, between 1 and 12.
std::uint8_t corner_radius(float drawn_width, float slot_width);

// The radius a rounded square of `rect` can take: at most half its shorter side.
float clamped_radius(float radius, const tk::Rect& rect);

// The texture range of the centred square of a texture tw × th.
std::pair<ImVec2, ImVec2> centred_square_uvs(float tw, float th);

// The paused cover's alpha at play level `level`.
std::uint8_t paused_fade_alpha(float level);

void paint_rounded_rotated_texture(tk::Context& ctx, const tk::Texture& texture, const tk::Rect& rect,
    std::uint8_t corner_radius, std::uint8_t alpha, float angle_degrees);

void paint_toolbar_artwork(tk::Context& ctx, const tk::Rect& rect, const tk::Texture& artwork,
    const tk::Texture& paused_artwork, bool playing, const std::optional<std::string>& hover_key,
    const CoverMotion& motion, const LevelSpring& level_spring);

// A station's generated artwork in the cover slot: it breathes with play and pause and shrinks on a
// change like a cover, without hover, shadow, edge or tilt.
void paint_radio_toolbar_artwork(tk::Context& ctx, const tk::Rect& rect, std::string_view name, std::string_view style,
    bool playing, const std::optional<std::string>& motion_key, const CoverMotion& motion,
    const LevelSpring& level_spring);
// The 24-pt info button centred on the cover: a light disc with a bold "i".
tk::Response toolbar_artwork_info_button(tk::Context& ctx, ImGuiID base_id, const tk::Rect& rect);

} // namespace widgets::track_table
