#pragma once

#include "app/app.h"
#include "local/radio.h"
#include "tk/context.h"

#include <array>
#include <imgui.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The radio page: the station catalogue, filtered by the search text and sorted by the radio
// table's preference, one row per station; a click plays the station, the heart marks a favourite
// for the run. UI thread, inside the frame (the preparation and the column rule are pure).
namespace ui {

struct RadioPage {
    std::vector<local::radio::Station> stations;
    std::string title; // "Radio", or "Search results in Radio" while searching
    std::string subtitle; // "{} stations"
    bool no_results = false; // searching found nothing
};

RadioPage prepare_radio_page(const app::App& app);

// Which optional columns fit a table area `area_width` wide: {bitrate, style, details}.
std::array<bool, 3> radio_columns(float area_width);

// The id of a station's cut label ("station", "details" or "style"): its tooltip is kept under it.
ImGuiID radio_label_id(std::string_view station, std::string_view word);

// Draws the table for `stations` over the width available; returns the station whose row was
// clicked this frame.
std::optional<local::radio::Station> render_radio_table(
    app::App& app, tk::Context& ctx, std::span<const local::radio::Station> stations);

} // namespace ui
