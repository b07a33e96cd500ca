#pragma once

#include "tk/context.h"
#include "tk/function_ref.h"
#include "tk/interact.h"
#include "tk/painter.h"
#include "tk/region.h"
#include "tk/textures.h"
#include "widgets/system_symbol.h"
#include "widgets/track_table_text.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The pieces the track and radio table rows are built from (the text formatters are in
// track_table_text.h). The motion is callable from any thread; the cell widgets are for the UI thread inside the frame.
namespace widgets::track_table {

// Scale and tilt (degrees) of the toolbar artwork `t` seconds after a track change; the tilt starts
// at 15 × `direction` degrees. (1, 0) while no change runs.
std::pair<float, float> track_change_motion(bool active, float t, float direction);

// --- Cell widgets. UI thread, inside the frame.

// system_symbol::texture, remembered for the rest of the frame (every row asks for its heart).
const tk::Texture& frame_symbol(tk::Context& ctx, std::string_view name, system_symbol::SymbolWeight weight,
    system_symbol::Rgba colour, bool allow_upscale, float point_size, float size);

// Run `contents` in a region of the space still free in the cell: centred both ways (one widget
// fills it), or left to right with each item centred vertically.
void centered_cell(tk::Region& ui, tk::FunctionRef<void(tk::Region&)> contents);
void left_centered_cell(tk::Region& ui, tk::FunctionRef<void(tk::Region&)> contents);
void header_left_centered_cell(tk::Region& ui, tk::FunctionRef<void(tk::Region&)> contents);

// The row-number cell's decoration: the current track's speaker mark (the spinner while loading).
void number_or_playing(tk::Context& ctx, tk::Region& ui, bool is_current, bool is_loading, const tk::Rect& visible);

// The rows' heart symbols as images of the font atlas (none until the atlas has them), found once for
// all the rows of a frame. Copies: a request for another image may move the atlas's own.
struct HeartImages {
    std::optional<tk::AtlasImages::Image> outline;
    std::optional<tk::AtlasImages::Image> filled;
};
HeartImages heart_images(tk::Context& ctx);

// The 28-pt heart; takes clicks only when enabled. `hearts` are the atlas's symbols when the caller
// has found them already.
tk::Response favorite_button(tk::Context& ctx, tk::Region& ui, ImGuiID id, bool is_favorite, bool enabled,
    bool highlighted, bool current, const HeartImages* hearts = nullptr);

// The 48-pt artwork (the centred square of the texture) or its placeholder, with a 0.5-pt outline
// inside the edge.
tk::Response artwork_with_sense(
    tk::Context& ctx, tk::Region& ui, ImGuiID id, const tk::Texture& texture, tk::Sense sense);

// The memory id under which the placeholder's drawn shape is kept (a tk::ShapeCache) while the font
// atlas lacks its images.
ImGuiID placeholder_cache_id();

// Asks the font atlas for the rows' placeholder artwork, hearts and actions symbol at the display's
// scale, so that its first build holds them (else the first frame that draws them asks, and the atlas
// is built again).
void request_atlas_images(tk::Context& ctx);

// The rows' "…" actions symbol in white as an image of the font atlas; none until the atlas has it.
std::optional<tk::AtlasImages::Image> actions_symbol(tk::Context& ctx);

// The station's generated artwork (cached per name, label and style) with its initials.
tk::Response radio_artwork(
    tk::Context& ctx, tk::Region& ui, std::string_view name, std::string_view label, std::string_view style);

// Fills the row from x_min to x_max, clipped to that rectangle.
void paint_row_background(const tk::Painter& painter, const tk::Rect& row, ImU32 colour, float x_min, float x_max);

} // namespace widgets::track_table
