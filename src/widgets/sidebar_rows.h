#pragma once

#include "tk/context.h"
#include "tk/interact.h"
#include "widgets/system_symbol.h"

#include <cstdint>
#include <optional>
#include <string_view>

// The sidebar's rows and section headings: a symbol and a natively rendered label on a 32-pt row,
// laid out from the current window's cursor. UI thread, inside the frame.
namespace widgets::sidebar {

enum class SystemWeight { Regular, Semibold };

inline constexpr float ROW_HEIGHT = 32;
// A heading takes 8 pt of space, a 14-pt band and 3 pt of space.
inline constexpr float HEADING_HEIGHT = 8 + 14 + 3;

// How a row looks in one state; pure, for the rows and their tests.
struct RowLook {
    std::optional<system_symbol::Rgba> fill; // the rounded selection fill
    system_symbol::Rgba symbol;
    system_symbol::Rgba label;
    SystemWeight weight = SystemWeight::Regular;
    std::string_view symbol_name;
};

// The symbol of a row kind: 0 list, 1 heart, 2 clock, 3 play circle, 4 and above the radio waves;
// kinds 1–3 take the filled form while playing.
std::string_view symbol_name(std::uint8_t icon, bool playing);
RowLook row_look(std::uint8_t icon, bool selected, bool playing, bool dimmed);
system_symbol::Rgba heading_colour(bool dimmed);

struct SidebarRow {
    std::string_view label;
    std::uint8_t icon = 0;
    bool selected = false;
    bool playing = false;
    bool dimmed = false;

    // Draws the row at the cursor (the available width minus 10, 32 pt high) and senses clicks.
    // A label cut at the row's end shows whole in an anchored tooltip while the row is hovered, kept
    // under `id` extended with "label". A row outside the window's clip rectangle only takes its space.
    tk::Response show(tk::Context& ui, ImGuiID id) const;
};

struct SidebarSectionHeading {
    std::string_view title;
    bool dimmed = false;

    void show(tk::Context& ui) const;
};

// Advances the cursor over `height` points of rows not drawn (an off-screen run, as one block).
void skip(float height);

} // namespace widgets::sidebar
