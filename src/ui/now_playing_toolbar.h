#pragma once

#include "app/app.h"
#include "tk/context.h"
#include "tk/painter.h"
#include "tk/rect.h"
#include "tk/textures.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The floating now-playing toolbar over the bottom of the content area: cover, seek bar, play/pause
// and skip, the volume, echo and speed knobs with the echo preset menu, and the play ring around the
// play button. Main thread, inside a frame.
namespace ui::now_playing_toolbar {

inline constexpr float HEIGHT = 60;
inline constexpr const char* AREA_ID = "main-floating-toolbar";

// What the driver hands the body each frame.
struct FloatingToolbarInput {
    ImVec2 size { 0, HEIGHT };
    float artwork_slot_width = 0;
    std::optional<std::string> item_id;
    std::optional<local::radio::Station> station;
    bool playing = false;
    tk::Texture cover_texture;
    tk::Texture paused_cover_texture;
    std::optional<std::string> cover_motion_key;
    std::optional<float> cover_change_elapsed;
    float cover_change_direction = 1;
    std::optional<float> play_change_elapsed;
    float play_level = 1;
    float play_level_velocity = 0;
    float duration_seconds = 0;
    float position_seconds = 0;
    bool analysis_ready = false;
    bool analysis_pending = false;
    double analysis_duration_seconds = 0;
    std::vector<double> boundary_times;
};

// What the body asks of the driver: 255 is no transport action.
struct FloatingToolbarOutput {
    std::uint8_t transport_action = 255;
    std::optional<float> seek_preview_seconds;
    std::optional<float> seek_commit_seconds;
};

// The toolbar's width for a cover slot `slot_width` wide in a central panel `panel_width` wide.
float toolbar_width(float slot_width, float panel_width);

// The body in `rect` (the toolbar area's rectangle); the panel and its shadow go through `painter`.
void show_body(app::App& app, tk::Context& ctx, const tk::Painter& painter, const tk::Rect& rect,
    const FloatingToolbarInput& input, FloatingToolbarOutput& output);

// Places the toolbar area at the bottom centre of the central panel `panel` and runs the body.
FloatingToolbarOutput show(app::App& app, tk::Context& ctx, const tk::Rect& panel, FloatingToolbarInput input);

} // namespace ui::now_playing_toolbar
