#pragma once

#include "app/app.h"
#include "tk/context.h"
#include "tk/input.h"
#include "tk/rect.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The page of the central panel while signed in: the header band with the search field and the
// account button, and the selected view's heading and track table in the page's scroll area (the
// generated library's table while no view is selected). UI thread, inside the frame.
namespace ui::content_page {

inline constexpr float HEADER_BAND = 42;

// The search field's rectangle in a header band.
tk::Rect toolbar_rect(const tk::Rect& band);

// "1 song · 3 min", "150 songs · 1 hr 1 min": the loaded count and their run time.
std::string subtitle(std::size_t loaded, std::uint64_t total_runtime_ticks);

// The heading's title: the opened album's or artist's name, the playlist's name or the section's
// label; "Search results in {}" while a search is typed.
std::string title(const app::App& app);
// The same title written over `out`.
void write_title(const app::App& app, std::string& out);

// The view lists albums or artists.
bool is_browse_view(std::string_view view_id);

// "No results found" shows: a typed search matched nothing in a fully loaded, current view.
bool no_results(const app::App& app);

// The failure of the next page of the selected view at its current end, if any.
std::optional<std::string_view> applying_failure(const app::App& app);

// The scroll area's id: every view of every account keeps its own offset.
ImGuiID scroll_id(const app::App& app);

// The arrow keys' step of the frame: +1 when Down was pressed, else −1 for Up, else 0.
int arrow_step(const tk::FrameInput& input);

// Moves the generated library's selection `step` shown rows on from its first track (from the top
// row when that track is not shown), clamped to the rows; the track reached is then the only one
// selected. Nothing happens for a step of 0 or with no rows shown.
void move_fixture_selection(app::App& app, int step);

void show(app::App& app, tk::Context& ctx);

} // namespace ui::content_page
