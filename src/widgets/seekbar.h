#pragma once

#include "tk/context.h"
#include "tk/painter.h"
#include "tk/rect.h"
#include "widgets/seekbar_beat.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The toolbar's seek bar: 46 bars that light amber as the track plays, section marks of a loaded
// analysis, and click or drag seeks. UI thread, inside a frame (the hashes are pure).
namespace widgets::seekbar {

inline constexpr int BAR_COUNT = 46;

struct Input {
    std::optional<std::string> item_id;
    float duration = 0;
    float position = 0;
    float rate = 1;
    float tooltip_top_y = 0;
    bool playing = false;
    bool analysis_ready = false;
    bool analysis_pending = false;
    bool enabled = false;
    bool native_overlay_allowed = false;
    double analysis_duration = 0;
    std::span<const double> boundaries; // seconds, ascending
};

struct Output {
    std::optional<float> preview;
    std::optional<float> commit;
};

// The press a gesture must have begun with.
struct PrimaryPress {
    std::optional<std::string> track;
    ImVec2 origin { 0, 0 };
    bool enabled_before = false;
};

struct AnalysisFade {
    std::optional<std::string> track;
    double started_at = 0;
    bool ready = false;
};

// Draws the bar in `rect` (clipped to `painter`'s clip) and reports the seek preview and commit.
Output show(tk::Context& ctx, const tk::Painter& painter, const tk::Rect& rect, const Input& input);

// The interaction id of the bar.
ImGuiID interaction_id();

// Bar geometry in points for a seek rectangle at `pixels_per_point`.
struct Geometry {
    tk::Rect plot;
    float bar_width = 3;
    float step = 0;
    float first = 0; // centre of bar 0
    float last = 0; // centre of bar 45
    float left(int i) const;
    float round_px(float v) const;
    float scale = 1;
};
Geometry geometry(const tk::Rect& rect, float pixels_per_point);

// Bars marked by section boundaries (1 = marked).
std::array<std::uint8_t, BAR_COUNT> boundary_marks(
    std::span<const double> boundaries, double analysis_duration, float duration);

// How lit bar i is at progress p (0..1).
float fill_amount(int i, float progress);

// "m:ss / m:ss" of the pointer time and the duration.
std::string time_text(float pointer_seconds, float duration);

// SipHash-1-3 with a zero key over the values' little-endian bit patterns, no length prefix.
std::uint64_t boundary_hash(std::span<const double> boundaries);
// FNV-1a 64 of the item id's bytes (the offset basis without an item).
std::uint64_t track_key(std::optional<std::string_view> item_id);

// Fills rounded rectangles of one size, each in its colour (straight alpha, no style alpha): the
// first that has a colour is drawn by ImGui, the others are its vertices moved and recoloured,
// the anti-aliased fringe keeping its zero alpha. The same triangles as drawing each one.
void paint_same_size_rects(
    ImDrawList& list, std::span<const ImVec2> mins, ImVec2 size, std::span<const ImU32> colours, float rounding);

} // namespace widgets::seekbar
