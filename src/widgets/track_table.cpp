/*
 * Computes the motion of a track change and draws the parts of the track and radio rows. The row
 * widgets take a square from the region, sense the pointer there and then paint, so the response
 * does not depend on which picture was available. Hearts and placeholders come from the font atlas
 * when it holds them; a lookup that misses also asks for the image, and a texture or a kept shape
 * stands in meanwhile. What lasts between calls lives in the context's memory and its font atlas,
 * so the cell widgets need the UI thread. The motion function keeps no state.
 */
#include "widgets/track_table.h"

#include "platform/native_fonts.h"
#include "tk/colors.h"
#include "tk/shape_cache.h"
#include "tk/text.h"
#include "widgets/artwork_cell.h"
#include "widgets/loading_spinner.h"
#include "widgets/radio_artwork.h"
#include "widgets/system_symbol.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace widgets::track_table {

std::pair<float, float> track_change_motion(bool active, float t, float direction)
{
    if (!active)
        return { 1.0f, 0.0f };
    const double e = 15.0 * direction;
    // A and A2 are decay rates and W and W2 angular frequencies, all per second. Numbers further
    // down are worked out from them and from the 0.18 s joint, so a change to one of these must be
    // carried through to those.
    constexpr double A = 15.422365, W = 24.037899;
    constexpr double A2 = 15.259164, W2 = 16.453241;
    // A negative time counts as the start, where the exponentials would otherwise grow instead of
    // decay.
    const double time = std::max(static_cast<double>(t), 0.0);
    if (time < 0.18) {
        const double k = std::exp(-A * time);
        const double c = std::cos(W * time), s = std::sin(W * time);
        // At time 0 this is 1.07 - 0.21 = 0.86. The sine factor is 0.21 × A / W, which makes the
        // starting speed zero; the sine term of the tilt has the same form for the same reason.
        const double scale = 1.07 + k * (-0.21 * c - 0.13473296 * s);
        const double angle = -0.34 * e + k * (1.34 * e * c + (1.34 * e * A / W) * s);
        return { static_cast<float>(scale), static_cast<float>(angle) };
    }
    // The second phase has its own clock, starting at 0 at the joint.
    const double tau = time - 0.18;
    const double k2 = std::exp(-A2 * tau);
    const double c2 = std::cos(W2 * tau), s2 = std::sin(W2 * tau);
    const double d = 1.34 * e;
    const double g = d * A / W;
    // -0.92658526 and -0.37608474 are the sine and cosine of W × 0.18, and 0.062285554 is exp(-A ×
    // 0.18): the first phase evaluated at its end.
    const double l = -0.92658526 * g - 0.37608474 * d;
    // p is the tilt and q its speed at the end of the first phase. The second phase starts from
    // both, so the tilt neither jumps nor changes speed abruptly at the joint.
    const double p = -0.34 * e + 0.062285554 * l;
    const double q = 0.062285554 * ((-0.37608474 * g + 0.92658526 * d) * W - A * l);
    // Starts at 1.08269501, the value the first formula reaches at 0.18 s, and settles at 1.
    const double scale = 1 + k2 * (0.08269501 * c2 + 0.051698186 * s2);
    // The sine factor (q + A2 × p) / W2 makes the slope at tau = 0 equal q, since the decay alone
    // contributes -A2 × p.
    const double angle = k2 * (p * c2 + ((q + A2 * p) / W2) * s2);
    return { static_cast<float>(scale), static_cast<float>(angle) };
}

} // namespace widgets::track_table

namespace widgets::track_table {
namespace {

    constexpr ImU32 ACCENT = tk::rgb(240, 194, 46);
    constexpr ImU32 HEART_GREY = tk::rgb(142, 142, 147);
    constexpr tk::Premultiplied HEART_OUTLINE { 152, 152, 153, 158 };
    constexpr ImU32 PLACEHOLDER = tk::rgb(37, 37, 39);
    constexpr tk::Premultiplied ARTWORK_OUTLINE { 37, 37, 37, 38 };
    constexpr float ARTWORK_OUTLINE_WIDTH = 0.5f;
    constexpr float PLACEHOLDER_RADIUS = 5;
    constexpr float ARTWORK_SIDE = 48;

    tk::Rect square_at(ImVec2 centre, float side)
    {
        return tk::Rect { ImVec2(centre.x - side / 2, centre.y - side / 2),
            ImVec2(centre.x + side / 2, centre.y + side / 2) };
    }

    // The symbol textures asked for in this frame, so that the rows after the first one (each
    // draws a heart) and both header copies skip the symbol cache's hashing. Kept in the context's
    // memory, so another context never sees them; a new frame or display scale starts afresh.
    struct FrameSymbols {
        struct Entry {
            // Holds up to 24 bytes without a terminator; `size` tells where the name ends.
            char name[24] {};
            std::size_t size = 0;
            system_symbol::SymbolWeight weight {};
            system_symbol::Rgba colour;
            bool allow_upscale = false;
            float point_size = 0;
            float side = 0;
            tk::Texture texture;
        };
        int frame = -1;
        float pixels_per_point = 0;
        std::size_t count = 0;
        // The first `count` entries are valid. A full table is not recycled within the frame:
        // further symbols go through `spare`.
        std::array<Entry, 12> entries;
        // Holds the latest symbol that got no entry, so that a reference can be returned for it
        // too.
        tk::Texture spare;
    };

} // namespace

// Looks the request up by all its arguments in a small linear table and asks
// system_symbol::texture only on a miss. A null texture is remembered like any other, so a symbol
// that is not there is not asked for again until the next frame. Use the returned reference at
// once: a later call may overwrite the slot behind it.
const tk::Texture& frame_symbol(tk::Context& ctx, std::string_view name, system_symbol::SymbolWeight weight,
    system_symbol::Rgba colour, bool allow_upscale, float point_size, float size)
{
    static const ImGuiID key = tk::id("track-table-frame-symbols");
    FrameSymbols* symbols = ctx.memory().get<FrameSymbols>(key);
    if (!symbols) {
        ctx.memory().insert(key, FrameSymbols {});
        // Fetched again because the pointer has to lead to the stored table, not to the temporary
        // passed to insert.
        symbols = ctx.memory().get<FrameSymbols>(key);
    }
    const int frame = ImGui::GetFrameCount();
    const float scale = ctx.pixels_per_point();
    // The scale is compared as well as the frame, since a texture made for one pixel density would
    // be drawn at the wrong resolution under another.
    if (symbols->frame != frame || symbols->pixels_per_point != scale) {
        // Only slots in use can hold a texture. They are emptied so that entries this frame does
        // not refill keep no old texture.
        for (std::size_t i = 0; i < symbols->count; ++i)
            symbols->entries[i].texture = nullptr;
        symbols->count = 0;
        symbols->frame = frame;
        symbols->pixels_per_point = scale;
    }
    const auto same_colour = [](system_symbol::Rgba a, system_symbol::Rgba b) {
        return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
    };
    for (std::size_t i = 0; i < symbols->count; ++i) {
        const FrameSymbols::Entry& e = symbols->entries[i];
        // The sizes are compared first, which keeps memcmp within the stored name and tells
        // "heart" from "heart.fill".
        if (e.size == name.size() && std::memcmp(e.name, name.data(), name.size()) == 0 && e.weight == weight
            && same_colour(e.colour, colour) && e.allow_upscale == allow_upscale && e.point_size == point_size
            && e.side == size)
            return e.texture;
    }
    // Names longer than the buffer are turned away here, so the memcpy below cannot run past
    // `name`.
    if (name.size() > sizeof(FrameSymbols::Entry::name) || symbols->count == symbols->entries.size()) {
        // Not kept: handed out through a slot that the next such call overwrites.
        symbols->spare = system_symbol::texture(ctx, name, weight, colour, allow_upscale, point_size, size);
        return symbols->spare;
    }
    FrameSymbols::Entry& e = symbols->entries[symbols->count++];
    std::memcpy(e.name, name.data(), name.size());
    e.size = name.size();
    e.weight = weight;
    e.colour = colour;
    e.allow_upscale = allow_upscale;
    e.point_size = point_size;
    e.side = size;
    e.texture = system_symbol::texture(ctx, name, weight, colour, allow_upscale, point_size, size);
    return e.texture;
}

namespace {

    // An image that lies well inside both the painter's clip and the draw list's current one shows
    // the same pixels under either: it is drawn without a clip of its own.
    struct PlaceholderImages {
        const tk::AtlasImages::Image* fill = nullptr;
        const tk::AtlasImages::Image* outline = nullptr;
    };

    // The artwork placeholder's fill and outline as two coverage images of the font atlas, for a box of
    // `width` × `height` pixels; asked for when the atlas lacks them.
    PlaceholderImages placeholder_images(tk::Context& ctx, int width, int height)
    {
        static const ImGuiID base = tk::id("track-table-atlas-placeholder");
        // The pixel size is part of both keys, so another display scale gets images of its own
        // instead of stretched ones.
        const ImGuiID size = tk::id_with_index(
            tk::id_with_index(base, static_cast<std::uint64_t>(width)), static_cast<std::uint64_t>(height));
        const ImGuiID fill_key = tk::id_with_index(size, 0), outline_key = tk::id_with_index(size, 1);
        tk::AtlasImages& images = ctx.fonts().images();
        PlaceholderImages found { images.find(fill_key), images.find(outline_key) };
        // One missing image makes both be requested. The result still shows what was found before
        // the request, so callers must check both pointers before using either.
        if (!found.fill || !found.outline) {
            const float scale = ctx.pixels_per_point();
            // The atlas works in pixels: at scale 2 the 5-pt radius becomes 10 and the 0.5-pt
            // outline 1.
            const float radius = PLACEHOLDER_RADIUS * scale, stroke = ARTWORK_OUTLINE_WIDTH * scale;
            // The radius is captured by value, so the callback does not depend on this function's
            // locals still being there when it runs. The last argument of the coverage call is 0
            // for the filled box and the stroke width for the outline.
            images.request(fill_key, width, height, [radius](std::span<std::uint8_t> c, int w, int h) {
                tk::rounded_box_coverage(c, w, h, radius, 0);
                return true;
            });
            images.request(outline_key, width, height, [radius, stroke](std::span<std::uint8_t> c, int w, int h) {
                tk::rounded_box_coverage(c, w, h, radius, stroke);
                return true;
            });
        }
        return found;
    }

    // Rounds to the nearest whole pixel: 48 pt is 60 pixels at scale 1.25 and 72 at 1.5. The size
    // is part of the atlas key, so drawing and early requests must both round this way.
    int artwork_pixels(float points, float scale) { return static_cast<int>(std::lround(points * scale)); }

    // The placeholder from the atlas, on whole pixels: eight vertices in the texts' draw command instead
    // of two tessellated rounded shapes. False until the atlas holds it.
    bool atlas_placeholder(tk::Context& ctx, const tk::Painter& painter, const tk::Rect& rect)
    {
        const float scale = ctx.pixels_per_point();
        const int width = artwork_pixels(rect.width(), scale), height = artwork_pixels(rect.height(), scale);
        // Rules out the division by a zero scale below and requests for empty images.
        if (scale <= 0 || width <= 0 || height <= 0)
            return false;
        const PlaceholderImages images = placeholder_images(ctx, width, height);
        if (!images.fill || !images.outline)
            return false;
        // The corner is rounded in pixels and converted back: at scale 2, x = 10.3 becomes 20.6,
        // then 21, then 10.5. With the size also a whole number of pixels, one image pixel covers
        // one screen pixel and the thin outline stays sharp.
        const ImVec2 min(std::round(rect.min.x * scale) / scale, std::round(rect.min.y * scale) / scale);
        const tk::Rect at { min,
            ImVec2(min.x + static_cast<float>(width) / scale, min.y + static_cast<float>(height) / scale) };
        // The fill goes first so that the outline lies on top of its edge.
        tk::AtlasImages::draw(painter, *images.fill, at, PLACEHOLDER);
        tk::AtlasImages::draw(painter, *images.outline, at, tk::straight(ARTWORK_OUTLINE));
        return true;
    }

    // Takes the direct path when the painter's clip makes no difference to `rect`, which avoids a
    // clip change for this image. That path applies the style's global alpha itself through
    // GetColorU32; the painter gets the tint as it is.
    void image_in_clip(const tk::Painter& painter, ImTextureID texture, const tk::Rect& rect, ImU32 tint)
    {
        if (texture && tk::clip_is_redundant(*painter.list, painter.clip, rect))
            painter.list->AddImage(texture, rect.min, rect.max, ImVec2(0, 0), ImVec2(1, 1), ImGui::GetColorU32(tint));
        else
            painter.image(texture, rect, ImVec2(0, 0), ImVec2(1, 1), tint);
    }

} // namespace

void centered_cell(tk::Region& ui, tk::FunctionRef<void(tk::Region&)> contents)
{
    tk::Region child = ui.child(tk::RegionLayout::Centered);
    contents(child);
}

void left_centered_cell(tk::Region& ui, tk::FunctionRef<void(tk::Region&)> contents)
{
    tk::Region child = ui.child(tk::RegionLayout::LeftToRight);
    contents(child);
}

void header_left_centered_cell(tk::Region& ui, tk::FunctionRef<void(tk::Region&)> contents)
{
    left_centered_cell(ui, contents);
}

// Loading wins over current: the spinner shows even when the row is not the current one, and the
// speaker is then left out. A row that is neither paints nothing.
void number_or_playing(tk::Context& ctx, tk::Region& ui, bool is_current, bool is_loading, const tk::Rect& visible)
{
    // Both marks sit 3 pt right of the cell's centre.
    const ImVec2 c(ui.rect.center().x + 3, ui.rect.center().y);
    const tk::Painter painter = tk::Painter::current().with_clip(visible);
    if (is_loading) {
        loading_spinner::paint(ctx, painter, c, false);
        return;
    }
    if (!is_current)
        return;
    // The accent colour is part of the texture here, so it is drawn without a tint, unlike the
    // hearts.
    const tk::Texture& speaker = frame_symbol(ctx, "speaker.wave.3.fill", system_symbol::SymbolWeight::Medium,
        system_symbol::Rgba { 240, 194, 46, 255 }, true, 21, 24);
    if (speaker)
        painter.image(speaker->id, square_at(c, 18));
}

namespace {

    std::optional<tk::AtlasImages::Image> copy_of(const tk::AtlasImages::Image* image)
    {
        return image ? std::optional<tk::AtlasImages::Image>(*image) : std::nullopt;
    }

} // namespace

HeartImages heart_images(tk::Context& ctx)
{
    using system_symbol::atlas_image;
    // Braced initialisers are evaluated in order, so the outline heart is copied before the lookup
    // of the filled one can make the atlas move its images.
    return HeartImages { copy_of(atlas_image(ctx, "heart", system_symbol::SymbolWeight::Medium, true, 21, 24)),
        copy_of(atlas_image(ctx, "heart.fill", system_symbol::SymbolWeight::Medium, true, 21, 24)) };
}

// Draws from the atlas when possible and otherwise from a white texture of the same symbol. If
// `hearts` is given but lacks the needed image, the texture is used without asking the atlas
// again; the lookup that filled `hearts` has done that.
tk::Response favorite_button(tk::Context& ctx, tk::Region& ui, ImGuiID id, bool is_favorite, bool enabled,
    bool highlighted, bool current, const HeartImages* hearts)
{
    const tk::Rect rect = ui.allocate(ImVec2(28, 28));
    // A disabled heart still senses hover, so its response can serve for things other than clicks.
    const tk::Response response = tk::interact(ctx, rect, id, enabled ? tk::Sense::click_only() : tk::Sense::hover());
    static const ImU32 outline = tk::straight(HEART_OUTLINE);
    ImU32 colour = 0;
    if (is_favorite)
        colour = current ? ACCENT : highlighted ? IM_COL32_WHITE : HEART_GREY;
    else
        colour = highlighted ? IM_COL32_WHITE : outline;
    // Comes last so that hover overrides the row's colours, but only where a click would do
    // something.
    if (enabled && response.hovered)
        colour = IM_COL32_WHITE;
    // One white texture per symbol, tinted: the same pixels as a texture rendered in the colour.
    const std::string_view symbol = is_favorite ? "heart.fill" : "heart";
    const tk::Painter painter = ui.painter(tk::Painter::current());
    const tk::AtlasImages::Image* heart = nullptr;
    if (hearts) {
        const std::optional<tk::AtlasImages::Image>& kept = is_favorite ? hearts->filled : hearts->outline;
        heart = kept ? &*kept : nullptr;
    } else {
        heart = system_symbol::atlas_image(ctx, symbol, system_symbol::SymbolWeight::Medium, true, 21, 24);
    }
    if (heart)
        tk::AtlasImages::draw(painter, *heart, square_at(rect.center(), 15), colour);
    else if (const tk::Texture& texture
        = frame_symbol(ctx, symbol, system_symbol::SymbolWeight::Medium, system_symbol::Rgba {}, true, 21, 24))
        image_in_clip(painter, texture->id, square_at(rect.center(), 15), colour);
    // The node is built only while a description is being collected, which spares the rows that
    // work in ordinary frames.
    if (ctx.accessibility().describing()) {
        tk::accessibility::Node node;
        node.id = id;
        node.role = tk::accessibility::Role::Button;
        node.label = "Favorite";
        node.enabled = node.focusable = enabled;
        node.checkable = true;
        node.checked = is_favorite;
        node.rect = rect;
        tk::accessibility::describe(ctx, std::move(node));
    }
    if (!enabled) {
        tk::Response inert = response;
        // Callers can act on these flags without testing `enabled` themselves; the rest of the
        // response, such as hover, is kept.
        inert.clicked = inert.pointer_clicked = inert.secondary_clicked = inert.double_clicked = false;
        return inert;
    }
    return response;
}

// Tries three sources in turn: the texture, the placeholder from the atlas, then the placeholder
// as a kept shape. The space is taken and the pointer sensed before that, so layout and response
// are the same whichever is drawn.
tk::Response artwork_with_sense(
    tk::Context& ctx, tk::Region& ui, ImGuiID id, const tk::Texture& texture, tk::Sense sense)
{
    const tk::Rect rect = ui.allocate(ImVec2(ARTWORK_SIDE, ARTWORK_SIDE));
    const tk::Response response = tk::interact(ctx, rect, id, sense);
    const tk::Painter painter = ui.painter(tk::Painter::current());
    // A texture with a zero side counts as missing, which also keeps the ratios below from
    // dividing by zero.
    if (texture && texture->width > 0 && texture->height > 0) {
        const float w = static_cast<float>(texture->width), h = static_cast<float>(texture->height);
        ImVec2 uv0(0, 0), uv1(1, 1);
        if (w > h) {
            // Cuts equal strips off the longer side. A 200 × 100 texture gives h / w = 0.5, so u
            // runs from 0.25 to 0.75 and the middle square fills the cell undistorted.
            uv0.x = (1 - h / w) / 2;
            uv1.x = (1 + h / w) / 2;
        } else if (w < h) {
            uv0.y = (1 - w / h) / 2;
            uv1.y = (1 + w / h) / 2;
        }
        static const ImU32 outline = tk::straight(ARTWORK_OUTLINE);
        artwork_cell::paint_cover(ctx, painter, rect, texture->id, uv0, uv1, outline);
        return response;
    }
    if (atlas_placeholder(ctx, painter, rect))
        return response;
    // The placeholder is the same in every row: its vertices are kept and moved.
    const ImU32 fill = ImGui::GetColorU32(PLACEHOLDER);
    const ImU32 outline = ImGui::GetColorU32(tk::straight(ARTWORK_OUTLINE));
    static const ImGuiID cache_id = placeholder_cache_id();
    tk::ShapeCache* cache = ctx.memory().get<tk::ShapeCache>(cache_id);
    if (!cache) {
        ctx.memory().insert(cache_id, tk::ShapeCache {});
        cache = ctx.memory().get<tk::ShapeCache>(cache_id);
    }
    // The key joins both final colours, fill in the upper 32 bits and outline in the lower. They
    // have passed through GetColorU32, so a change of the style's alpha gives another key instead
    // of a shape in old colours.
    cache->paint(painter, rect, (static_cast<std::uint64_t>(fill) << 32) | outline, [&](const tk::Painter& p) {
        p.rect_filled(rect, PLACEHOLDER, PLACEHOLDER_RADIUS);
        p.rect_stroke(
            rect, PLACEHOLDER_RADIUS, ARTWORK_OUTLINE_WIDTH, tk::straight(ARTWORK_OUTLINE), tk::StrokeKind::Inside);
    });
    return response;
}

ImGuiID placeholder_cache_id() { return tk::id("track-table-artwork-placeholder"); }

// Runs the same lookups as the drawing code and drops their results; the requests made on a miss
// are what counts. Sizes and symbol arguments must stay equal to those used when drawing, or the
// images asked for here would not be the ones looked up later.
void request_atlas_images(tk::Context& ctx)
{
    const float scale = ctx.pixels_per_point();
    if (scale > 0)
        placeholder_images(ctx, artwork_pixels(ARTWORK_SIDE, scale), artwork_pixels(ARTWORK_SIDE, scale));
    heart_images(ctx);
    actions_symbol(ctx);
}

std::optional<tk::AtlasImages::Image> actions_symbol(tk::Context& ctx)
{
    return copy_of(system_symbol::atlas_image(ctx, "ellipsis", system_symbol::SymbolWeight::Medium, true, 13, 16));
}

tk::Response radio_artwork(
    tk::Context& ctx, tk::Region& ui, std::string_view name, std::string_view label, std::string_view style)
{
    // Also serves as the widget's interaction id. The label is included, so stations that share a
    // name and style but not a label respond separately.
    const ImGuiID key = tk::id_with(tk::id_with(tk::id_pair("radio-station-artwork", name), label), style);
    tk::Texture texture = ctx.memory().get_or<tk::Texture>(key, nullptr);
    // The pixels are generated only when no texture is kept. The test is on the texture itself, so
    // a null one leads to another attempt at the next call.
    if (!texture) {
        const auto rgba = widgets::radio_artwork::pixels(name, style);
        texture = ctx.textures().load(
            "radio-artwork-" + std::string(name), widgets::radio_artwork::SIZE, widgets::radio_artwork::SIZE, rgba);
        ctx.memory().insert(key, texture);
    }
    const tk::Response response = artwork_with_sense(ctx, ui, key, texture, tk::Sense::click_only());
    if (response.hovered)
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // Drawn after the artwork so that the letters lie on top, and clipped to it so that wide
    // initials cannot spill into the next cell.
    const std::string initials = widgets::radio_artwork::initials(label);
    if (!initials.empty()) {
        const tk::TextStyle text { tk::PROPORTIONAL, 22, IM_COL32_WHITE, 0 };
        const ImVec2 size = tk::Text::measure(ctx, text, initials);
        const ImVec2 c = response.rect.center();
        // The corner is rounded to whole points after centring, so the text does not start at a
        // fraction that depends on its width.
        tk::Text::draw(ctx, ui.painter(tk::Painter::current()).with_clip(response.rect), text,
            ImVec2(std::round(c.x - size.x / 2), std::round(c.y - size.y / 2)), initials);
    }
    return response;
}

void paint_row_background(const tk::Painter& painter, const tk::Rect& row, ImU32 colour, float x_min, float x_max)
{
    // Written as negated comparisons so that a NaN edge or height is rejected as well as an empty
    // or reversed range.
    if (!(x_min < x_max) || !(row.height() > 0))
        return;
    const tk::Rect fill { ImVec2(x_min, row.min.y), ImVec2(x_max, row.max.y) };
    const tk::Painter clipped = painter.with_clip(fill);
    // A fill inside both clips shows the same pixels without a clip of its own.
    if (tk::clip_is_redundant(*clipped.list, clipped.clip, fill))
        clipped.list->AddRectFilled(fill.min, fill.max, ImGui::GetColorU32(colour));
    else
        clipped.rect_filled(fill, colour);
}

} // namespace widgets::track_table
