/*
 * Draws the toolbar's cover or generated station artwork into a given slot, and an info button
 * over it. Both painters turn play state and spring into a level, multiply it by the track-change
 * scale and build a square of that size around the slot's centre; corner radius, pause fade and
 * text size follow from the square or the level. Covers are drawn as a textured mesh so that they
 * can turn with soft edges, while station artwork is a plain image with initials on top. Spring
 * and motion state come from the caller; hover animation and station textures are keyed by ids in
 * the context.
 */
#include "widgets/toolbar_artwork.h"

#include "platform/native_fonts.h"
#include "tk/animation.h"
#include "tk/colors.h"
#include "tk/memory.h"
#include "tk/mesh.h"
#include "tk/painter.h"
#include "tk/text.h"
#include "widgets/radio_artwork.h"
#include "widgets/track_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace widgets::track_table {
namespace {

    constexpr float DEG = std::numbers::pi_v<float> / 180;

    // Takes the cosine and sine ready-made because one angle serves a whole outline. With y
    // pointing down a positive angle turns clockwise on screen: (10, 0) about the origin by 90
    // degrees lands on (0, 10), below it.
    ImVec2 rotate(ImVec2 p, ImVec2 c, float cos_a, float sin_a)
    {
        const float dx = p.x - c.x, dy = p.y - c.y;
        return ImVec2(c.x + dx * cos_a - dy * sin_a, c.y + dx * sin_a + dy * cos_a);
    }

    // The 28 outline points of a rounded square, top-left corner first, with each point's radial
    // direction.
    std::array<std::pair<ImVec2, ImVec2>, 28> rounded_outline(const tk::Rect& rect, float r)
    {
        const std::array<ImVec2, 4> centres { ImVec2(rect.min.x + r, rect.min.y + r),
            ImVec2(rect.max.x - r, rect.min.y + r), ImVec2(rect.max.x - r, rect.max.y - r),
            ImVec2(rect.min.x + r, rect.max.y - r) };
        // Start angles match the order of the centres: with y down, 180 to 270 degrees runs from
        // the left edge to the top edge, which is the top-left corner. Seven steps of 15 degrees
        // cover 0 to 90 inclusive, so the points run clockwise around the square without a gap.
        const std::array<float, 4> starts { 180, -90, 0, 90 };
        std::array<std::pair<ImVec2, ImVec2>, 28> points;
        for (std::size_t corner = 0; corner < 4; ++corner)
            for (std::size_t k = 0; k < 7; ++k) {
                const float a = (starts[corner] + 15.0f * static_cast<float>(k)) * DEG;
                const ImVec2 dir(std::cos(a), std::sin(a));
                // With r = 0 the seven points of a corner coincide, but their directions still fan
                // out, so an edge built along them keeps its width.
                points[corner * 7 + k] = { ImVec2(centres[corner].x + r * dir.x, centres[corner].y + r * dir.y), dir };
            }
        return points;
    }

    // A soft shadow as a few translucent rounded layers growing outwards.
    void paint_shadow(const tk::Painter& painter, const tk::Rect& rect, float radius)
    {
        constexpr int LAYERS = 5;
        constexpr float BLUR = 7;
        for (int i = LAYERS; i >= 1; --i) {
            // Grows by 3.5, 2.1, 0.7, -0.7 and -2.1 points from the outermost layer inwards. The
            // layers overlap, so the shadow is darkest in the middle and thins out towards the
            // rim.
            const float grow = BLUR * static_cast<float>(i) / LAYERS - BLUR / 2;
            const tk::Rect layer { ImVec2(rect.min.x - grow, rect.min.y - grow),
                ImVec2(rect.max.x + grow, rect.max.y + grow) };
            // The inner layers are smaller than the square, so a tiny cover can leave them with no
            // area.
            if (!layer.is_positive())
                continue;
            // The division is integral: 97 / 5 gives an alpha of 19 per layer.
            painter.rect_filled(layer, IM_COL32(0, 0, 0, 97 / LAYERS), std::max(radius + grow, 0.0f));
        }
    }

} // namespace

// Evaluates a damped spring in closed form from its starting state, so the result depends on the
// elapsed time and not on the frame rate.
float play_level(bool playing, const LevelSpring& spring)
{
    const float target = playing ? 1.0f : 0.7f;
    if (!spring.active || spring.elapsed >= PLAY_LEVEL_SETTLED_SECONDS)
        return target;
    // d is the initial offset from the target. At u = 0 the formula gives start with slope
    // velocity, so a spring restarted in mid-flight continues smoothly if it is handed the current
    // level and speed. Negative times count as zero.
    const float d = spring.start - target, v = spring.velocity, u = std::max(spring.elapsed, 0.0f);
    // Decay rate and angular frequency, both per second. The motion overshoots: from rest at 0.7
    // towards 1 it peaks near 1.07, so users of the level must accept values above 1. After half a
    // second exp(-6), about 0.0025 of the offset, is left, too little for the cut to the target to
    // show.
    const float a = 11.9951725f, w = 25.918829f;
    return target + std::exp(-a * u) * (d * std::cos(w * u) + ((v + d * a) / w) * std::sin(w * u));
}

std::uint8_t corner_radius(float drawn_width, float slot_width)
{
    // A cover at 0.7 of its slot gets 8.4, rounded to 8. The slot width is held at 1 or more to
    // avoid dividing by zero.
    const float r = std::round(drawn_width * 12 / std::max(slot_width, 1.0f));
    // Non-finite values are replaced before the clamp, since a NaN would pass through it and its
    // conversion to an integer is undefined.
    return static_cast<std::uint8_t>(std::clamp(std::isfinite(r) ? r : 1.0f, 1.0f, 12.0f));
}

float clamped_radius(float radius, const tk::Rect& rect)
{
    // The inner max keeps the upper bound at zero or more for an inverted rectangle, as std::clamp
    // needs its bounds in order.
    return std::clamp(radius, 0.0f, std::max(std::min(rect.width(), rect.height()) / 2, 0.0f));
}

std::pair<ImVec2, ImVec2> centred_square_uvs(float tw, float th)
{
    if (tw > th) {
        // The longer side is cropped equally at both ends: a 200 × 100 texture gives l = 0.5 and
        // the horizontal range 0.25 to 0.75.
        const float l = th / tw;
        return { ImVec2((1 - l) / 2, 0), ImVec2((1 + l) / 2, 1) };
    }
    if (th > tw) {
        const float l = tw / th;
        return { ImVec2(0, (1 - l) / 2), ImVec2(1, (1 + l) / 2) };
    }
    return { ImVec2(0, 0), ImVec2(1, 1) };
}

std::uint8_t paused_fade_alpha(float level)
{
    // Maps level 1 to 0 and level 0.7 to 255; 0.94 gives 0.2, an alpha of 51. The clamp absorbs
    // the spring's overshoot at both ends.
    const float fade = std::clamp((1 - level) / 0.3f, 0.0f, 1.0f);
    return static_cast<std::uint8_t>(std::min(std::round(fade * 255), 255.0f));
}

void paint_rounded_rotated_texture(tk::Context& ctx, const tk::Texture& texture, const tk::Rect& rect,
    std::uint8_t corner_radius_value, std::uint8_t alpha, float angle_degrees)
{
    // The texture coordinates below divide by the rectangle's width and height, so both must be
    // positive.
    if (!texture || !rect.is_positive())
        return;
    // A radius above half the side folds the corners over each other: clamp it, as the
    // placeholder does.
    const float r = clamped_radius(corner_radius_value, rect);
    const auto [uv_min, uv_max]
        = centred_square_uvs(static_cast<float>(texture->width), static_cast<float>(texture->height));
    const ImU32 colour = IM_COL32(255, 255, 255, alpha);
    const ImU32 clear = IM_COL32(255, 255, 255, 0);
    const ImVec2 c = rect.center();
    const float cos_a = std::cos(angle_degrees * DEG), sin_a = std::sin(angle_degrees * DEG);
    // One physical pixel in points, the width of the soft edge.
    const float px = 1 / std::max(ctx.pixels_per_point(), 1.0f);
    // Maps a point of the unrotated square to the texture. It must be given points before
    // rotation; otherwise the picture would stay upright inside a turning frame.
    const auto uv_of = [&](ImVec2 p) {
        return ImVec2(uv_min.x + (uv_max.x - uv_min.x) * (p.x - rect.min.x) / rect.width(),
            uv_min.y + (uv_max.y - uv_min.y) * (p.y - rect.min.y) / rect.height());
    };
    tk::Mesh mesh;
    const unsigned centre = mesh.vertex(c, colour, ImVec2((uv_min.x + uv_max.x) / 2, (uv_min.y + uv_max.y) / 2));
    const auto outline = rounded_outline(rect, r);
    std::array<unsigned, 28> inner {}, ring {};
    for (std::size_t i = 0; i < outline.size(); ++i) {
        const auto& [p, dir] = outline[i];
        const ImVec2 uv = uv_of(p);
        inner[i] = mesh.vertex(rotate(p, c, cos_a, sin_a), colour, uv);
        // The outer ring lies one pixel further out at zero alpha, which smooths the edge at any
        // angle. It reuses the inner point's texture coordinates, so the edge doesn't sample
        // beyond the crop.
        ring[i] = mesh.vertex(rotate(ImVec2(p.x + dir.x * px, p.y + dir.y * px), c, cos_a, sin_a), clear, uv);
    }
    // A fan from the centre fills the body and two triangles per step fill the soft edge; the
    // modulo joins the last outline point to the first.
    for (std::size_t i = 0; i < outline.size(); ++i) {
        const std::size_t next = (i + 1) % outline.size();
        mesh.triangle(centre, inner[i], inner[next]);
        mesh.triangle(inner[i], ring[i], ring[next]);
        mesh.triangle(inner[i], ring[next], inner[next]);
    }
    mesh.paint_textured(tk::Painter::current(), texture->id);
}

void paint_toolbar_artwork(tk::Context& ctx, const tk::Rect& rect, const tk::Texture& artwork,
    const tk::Texture& paused_artwork, bool playing, const std::optional<std::string>& hover_key,
    const CoverMotion& motion, const LevelSpring& level_spring)
{
    const float w = rect.width(), h = rect.height();
    // Written as negated comparisons so that a NaN size returns as well.
    if (!(w > 0) || !(h > 0))
        return;
    // Tested against the slot and not the drawn square, so the cover's growth and shrinking don't
    // move the hover boundary.
    const bool hovered = tk::pointer_over(rect);
    const ImGuiID hover_id = tk::id_pair("player-cover-hover", hover_key ? *hover_key : std::string());
    const float hover = tk::animate_bool(ctx, hover_id, hovered, 0.14f, 0.14f);
    const float level = play_level(playing, level_spring);
    const auto [scale, angle] = track_change_motion(motion.active, motion.t, motion.direction);
    // The factors multiply: a playing, fully hovered cover at scale 1 is 1.055 times the slot, so
    // it reaches slightly beyond it.
    const float f = level * scale * (1 + 0.055f * hover);
    const ImVec2 c = rect.center();
    const tk::Rect square { ImVec2(c.x - w * f / 2, c.y - h * f / 2), ImVec2(c.x + w * f / 2, c.y + h * f / 2) };
    const std::uint8_t r = corner_radius(square.width(), w);
    const tk::Painter painter = tk::Painter::current();

    paint_shadow(painter, square.translate(ImVec2(0, 4)), r);
    if (artwork) {
        paint_rounded_rotated_texture(ctx, artwork, square, r, 255, angle);
    } else {
        // The missing-cover tile uses the same outline, clamped radius and angle as the texture
        // path, so it moves like a cover.
        const float rp = clamped_radius(r, square);
        const float cos_a = std::cos(angle * DEG), sin_a = std::sin(angle * DEG);
        std::array<ImVec2, 28> points;
        const auto outline = rounded_outline(square, rp);
        for (std::size_t i = 0; i < points.size(); ++i)
            points[i] = rotate(outline[i].first, square.center(), cos_a, sin_a);
        painter.convex_filled(points, tk::rgb(37, 37, 39));
    }
    // Uses the level alone, without hover or track-change scale, so those don't bring the paused
    // picture in. It is laid over the opaque cover, which makes the change a cross-fade.
    const std::uint8_t fade_alpha = paused_fade_alpha(level);
    if (paused_artwork && fade_alpha > 0)
        paint_rounded_rotated_texture(ctx, paused_artwork, square, r, fade_alpha, angle);
    painter.rect_stroke(square, r, 0.5f, tk::straight({ 30, 30, 30, 30 }), tk::StrokeKind::Inside);
}

void paint_radio_toolbar_artwork(tk::Context& ctx, const tk::Rect& rect, std::string_view name, std::string_view style,
    bool playing, const std::optional<std::string>&, const CoverMotion& motion, const LevelSpring& level_spring)
{
    const float w = rect.width(), h = rect.height();
    if (!(w > 0) || !(h > 0))
        return;
    const float level = play_level(playing, level_spring);
    const float scale = track_change_motion(motion.active, motion.t, motion.direction).first;
    const float f = level * scale;
    const ImVec2 c = rect.center();
    const tk::Rect square { ImVec2(c.x - w * f / 2, c.y - h * f / 2), ImVec2(c.x + w * f / 2, c.y + h * f / 2) };
    // The same generated texture as the radio table's artwork cell (one cache entry per station).
    const ImGuiID key = tk::id_with(tk::id_with(tk::id_pair("radio-station-artwork", name), name), style);
    tk::Texture texture = ctx.memory().get_or<tk::Texture>(key, nullptr);
    // Pixels are generated when the cache holds no texture for this name and style; an empty entry
    // counts as missing.
    if (!texture) {
        const auto rgba = widgets::radio_artwork::pixels(name, style);
        texture = ctx.textures().load(
            "radio-artwork-" + std::string(name), widgets::radio_artwork::SIZE, widgets::radio_artwork::SIZE, rgba);
        ctx.memory().insert(key, texture);
    }
    const tk::Painter painter = tk::Painter::current();
    // Radius and text size scale with the square from a 48-pt design: at 33.6 points wide they are
    // 3.5 and 15.4.
    const float radius = 5 * square.width() / 48;
    if (texture)
        painter.image(texture->id, square, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, radius);
    const std::string initials = widgets::radio_artwork::initials(name);
    // Under 8 points the initials are left out; otherwise they are clipped to the square.
    if (!initials.empty() && square.width() >= 8) {
        const tk::TextStyle text { tk::PROPORTIONAL, 22 * square.width() / 48, IM_COL32_WHITE, 0 };
        const ImVec2 size = tk::Text::measure(ctx, text, initials);
        const ImVec2 centre = square.center();
        tk::Text::draw(ctx, painter.with_clip(square), text,
            ImVec2(std::round(centre.x - size.x / 2), std::round(centre.y - size.y / 2)), initials);
    }
}

tk::Response toolbar_artwork_info_button(tk::Context& ctx, ImGuiID base_id, const tk::Rect& rect)
{
    const ImVec2 c = rect.center();
    // The clickable square is 24 points wide and the disc 19, so clicks just outside the disc
    // count too.
    const tk::Rect square { ImVec2(c.x - 12, c.y - 12), ImVec2(c.x + 12, c.y + 12) };
    const tk::Response response
        = tk::interact(ctx, square, tk::id_with(base_id, "toolbar-artwork-info"), tk::Sense::click_only());
    if (response.hovered)
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const tk::Painter painter = tk::Painter::current();
    painter.circle_filled(c, 9.5f, tk::rgb(190, 190, 190), 32);
    // Material's "info" is a filled circle of its own: a bold "i" reads as the symbol here.
    const tk::TextStyle style { platform::native_fonts::BOLD, 14, tk::rgb(0, 0, 0), 0 };
    const ImVec2 size = tk::Text::measure(ctx, style, "i");
    tk::Text::draw(ctx, painter, style, ImVec2(std::round(c.x - size.x / 2), std::round(c.y - size.y / 2)), "i");
    return response;
}

} // namespace widgets::track_table
