#include "tk/text.h"

#include "tk/rounding.h"
#include "tk/shaped_text.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <imgui_internal.h>

namespace tk {

namespace {

    // Whether `v` is a whole number (as v == floor(v), without a call to floor).
    bool is_whole(float v)
    {
        const float a = std::fabs(v);
        if (!(a < 8388608.0f)) // 2^23 and up, infinities: whole; NaN: not
            return a >= 8388608.0f;
        return static_cast<float>(static_cast<std::int32_t>(v)) == v;
    }

} // namespace

bool clip_is_redundant(const ImDrawList& list, const Rect& clip, const Rect& bounds)
{
    if (list._ClipRectStack.empty())
        return false;
    const ImVec4& current = list._ClipRectStack.back();
    // Outside either clip on the right or at the top or bottom even without the margins below: not
    // redundant, whatever the scale.
    if (!(bounds.min.y >= clip.min.y && bounds.max.x <= clip.max.x && bounds.max.y <= clip.max.y
            && bounds.min.y >= current.y && bounds.max.x <= current.z && bounds.max.y <= current.w))
        return false;
    const ImVec2 scale = GImGui->IO.DisplayFramebufferScale;
    // A renderer's scissor is its clip edge in pixels cut to a whole pixel: exact on a whole pixel,
    // up to 3 pixels inside otherwise. Its left edge is cut down (both renderers take the whole
    // pixels below it), so nothing drawn from that pixel on is lost there.
    const auto margin = [](float edge, float pixels_per_point) {
        return is_whole(edge * pixels_per_point) ? 0.0f : 3 / pixels_per_point;
    };
    const auto holds = [&](float x0, float y0, float x1, float y1) {
        return x0 >= 0 && y0 >= 0 && scale.x > 0 && scale.y > 0 && bounds.min.x * scale.x >= floor_down(x0 * scale.x)
            && bounds.min.y >= y0 + margin(y0, scale.y) && bounds.max.x <= x1 - margin(x1, scale.x)
            && bounds.max.y <= y1 - margin(y1, scale.y);
    };
    return holds(clip.min.x, clip.min.y, clip.max.x, clip.max.y) && holds(current.x, current.y, current.z, current.w);
}

namespace {

    struct Resolved {
        ImFont* font;
        float size; // draw size in points
        float scale; // size / baked size
    };

    Resolved resolve(Context& ctx, const TextStyle& style)
    {
        FontHandle handle = ctx.fonts().font(style.family, style.points);
        if (!handle.font) {
            ImFont* font = ImGui::GetFont();
            return Resolved { font, ImGui::GetFontSize(), ImGui::GetFontSize() / font->FontSize };
        }
        return Resolved { handle.font, handle.size, handle.size / handle.font->FontSize };
    }

    // Decodes one code point; invalid bytes decode as U+FFFD one byte at a time.
    unsigned int next_code_point(const char*& p, const char* end)
    {
        const auto first = static_cast<unsigned char>(*p);
        if (first < 0x80) {
            ++p;
            return first;
        }
        unsigned int c = 0;
        const int n = ImTextCharFromUtf8(&c, p, end);
        p += n > 0 ? n : 1;
        // ImGui's 16-bit characters decode every code point above U+FFFF as U+FFFD: keep them apart
        // from a real U+FFFD (U+10000 stands for all of them).
        if (n == 4 && c == IM_UNICODE_CODEPOINT_INVALID)
            return 0x10000;
        return c;
    }

    float advance(Context& ctx, const Resolved& r, unsigned int c)
    {
        if (c == '\n' || c == '\r')
            return 0;
        const ImFont& font = *r.font;
        if (c >= 0x10000)
            return font.GetCharAdvance(static_cast<ImWchar>(IM_UNICODE_CODEPOINT_INVALID)) * r.scale;
        // FindGlyphNoFallback's test, inline: no glyph for the code point.
        if (c >= static_cast<unsigned int>(font.IndexLookup.Size)
            || font.IndexLookup.Data[c] == static_cast<ImWchar>(-1))
            ctx.fonts().note_missing(c);
        return font.GetCharAdvance(static_cast<ImWchar>(c)) * r.scale;
    }

    // The width through the atlas. With a shaper installed, a code point that needs shaping ends
    // the walk and sets `shaped` (the width is then not the text's): the decision costs nothing
    // for ASCII and one range test per other code point, in the pass that measures anyway.
    float width_of(Context& ctx, const Resolved& r, const TextStyle& style, std::string_view text, bool* shaped)
    {
        float width = 0;
        const char* p = text.data();
        const char* end = p + text.size();
        if (!shaped || !ctx.fonts().shaper()) {
            while (p < end)
                width += advance(ctx, r, next_code_point(p, end)) + style.letter_spacing;
            return width;
        }
        while (p < end) {
            const unsigned int c = next_code_point(p, end);
            if (c >= 0x300 && shaping::needs_shaping(static_cast<char32_t>(c))) [[unlikely]] {
                *shaped = true;
                return width;
            }
            width += advance(ctx, r, c) + style.letter_spacing;
        }
        return width;
    }

    float width_of(Context& ctx, const Resolved& r, const TextStyle& style, std::string_view text)
    {
        return width_of(ctx, r, style, text, nullptr);
    }

    // Whether a text goes through the shaper: the same decision as width_of's, for a caller that
    // has the width already.
    bool is_shaped(Context& ctx, std::string_view text)
    {
        if (!ctx.fonts().shaper())
            return false;
        for (char c : text)
            if (static_cast<unsigned char>(c) >= 0x80)
                return shaping::needs_shaping(text);
        return false;
    }

    // A shaped text's sizes: pixels, from the atlas font's own line.
    struct ShapedFrame {
        float ppp; // pixels per point
        float em; // the em in pixels
        float ascent; // pixels from the line's top to the baseline
        float line; // the line's height in pixels
    };

    ShapedFrame shaped_frame(Context& ctx, const Resolved& r, const TextStyle& style)
    {
        const float ppp = ctx.pixels_per_point() > 0 ? ctx.pixels_per_point() : 1;
        float points = ctx.fonts().baked_points(r.font);
        if (!(points > 0))
            points = style.points;
        return ShapedFrame { ppp, points * ppp, std::round(r.font->Ascent * r.scale * ppp), r.size * ppp };
    }

    // What a shaped cache entry holds.
    constexpr int SHAPED_WIDTH = 0;
    constexpr int SHAPED_FIT = 1;
    constexpr int SHAPED_DRAW = 2;

    float shaped_width(Context& ctx, const Resolved& r, const TextStyle& style, std::string_view text)
    {
        const ShapedFrame f = shaped_frame(ctx, r, style);
        const shaping::Cache::Key key { text, style.family, f.em, -1, 0, SHAPED_WIDTH };
        shaping::Cache& cache = ctx.fonts().shaped_cache();
        if (const shaping::Cache::Value* v = cache.find(key))
            return v->width / f.ppp;
        const float width = ctx.fonts().shaper()->layout(style.family, text, f.em).width;
        shaping::Cache::Value value;
        value.width = width;
        value.bytes = text.size();
        cache.insert(key, std::move(value));
        return width / f.ppp;
    }

    TextFit shaped_fit(Context& ctx, const Resolved& r, const TextStyle& style, std::string_view text, float max_width)
    {
        const ShapedFrame f = shaped_frame(ctx, r, style);
        const shaping::Cache::Key key { text, style.family, f.em, max_width * f.ppp, 0, SHAPED_FIT };
        shaping::Cache& cache = ctx.fonts().shaped_cache();
        if (const shaping::Cache::Value* v = cache.find(key))
            return TextFit { v->bytes, v->cut, v->width / f.ppp };
        const shaping::Fit fit = ctx.fonts().shaper()->fit(style.family, text, f.em, max_width * f.ppp);
        shaping::Cache::Value value;
        value.width = fit.width;
        value.bytes = fit.bytes;
        value.cut = fit.cut;
        cache.insert(key, std::move(value));
        return TextFit { fit.bytes, fit.cut, fit.width / f.ppp };
    }

    // Draws a shaped text from its cached texture with the pen at `pos`, cut to `max_width` (< 0:
    // whole) with "…" in the text's direction. Returns the width drawn.
    float shaped_draw(Context& ctx, const Painter& painter, const Resolved& r, const TextStyle& style, ImVec2 pos,
        std::string_view text, float max_width, bool* cut = nullptr)
    {
        const ShapedFrame f = shaped_frame(ctx, r, style);
        const shaping::Cache::Key key { text, style.family, f.em, max_width < 0 ? -1 : max_width * f.ppp, style.colour,
            SHAPED_DRAW };
        shaping::Cache& cache = ctx.fonts().shaped_cache();
        shaping::Cache::Value* v = cache.find(key);
        if (!v) {
            shaping::Shaper& shaper = *ctx.fonts().shaper();
            shaping::Fit fit;
            const shaping::Line line = max_width >= 0
                ? shaper.layout_fitted(style.family, text, f.em, max_width * f.ppp, &fit)
                : shaper.layout(style.family, text, f.em);
            shaping::Cache::Value value;
            value.width = line.width;
            value.bytes = max_width >= 0 ? fit.bytes : text.size();
            value.cut = max_width >= 0 && fit.cut;
            // Room around the pen box for ink that reaches past it (marks, overhangs).
            const int pad = static_cast<int>(std::ceil(f.em * 0.25f)) + 1;
            const int width = static_cast<int>(std::ceil(line.width)) + 2 * pad;
            const int height = static_cast<int>(std::ceil(f.line)) + 2 * pad;
            if (width <= 8192) {
                const shaping::Bitmap bitmap = shaper.render(line, f.em, style.colour, width, height,
                    static_cast<float>(pad), static_cast<float>(pad) + f.ascent);
                if (bitmap.ink)
                    value.texture = ctx.textures().load("shaped-text", width, height, bitmap.rgba);
            }
            value.rendered = true;
            value.left = -pad;
            value.top = -pad;
            v = &cache.insert(key, std::move(value));
        }
        if (v->texture) {
            const float x = (std::floor(pos.x * f.ppp) + static_cast<float>(v->left)) / f.ppp;
            const float y = (std::floor(pos.y * f.ppp) + static_cast<float>(v->top)) / f.ppp;
            painter.image(v->texture->id,
                Rect { ImVec2(x, y),
                    ImVec2(x + static_cast<float>(v->texture->width) / f.ppp,
                        y + static_cast<float>(v->texture->height) / f.ppp) });
        }
        if (cut)
            *cut = v->cut;
        return v->width / f.ppp;
    }

    // How far any glyph of a font reaches past its pen box (the advance, and the font's line from
    // 0 to FontSize), in the font's own units.
    struct Reach {
        float left = 0, right = 0, top = 0, bottom = 0;
    };

    // Remembered per font while its glyphs stay as they are (the atlas rebuilds them when it grows).
    const Reach& glyph_reach(const ImFont& font)
    {
        struct Entry {
            const ImGuiContext* context = nullptr;
            const ImFont* font = nullptr;
            const ImFontGlyph* glyphs = nullptr;
            int count = -1;
            float size = 0;
            Reach reach;
        };
        static std::array<Entry, 32> entries {};
        static std::size_t next = 0;
        static std::size_t last = 0; // a row's texts mostly ask for the font asked for before
        const ImGuiContext* context = ImGui::GetCurrentContext();
        const auto holds = [&](const Entry& e) {
            return e.font == &font && e.context == context && e.glyphs == font.Glyphs.Data
                && e.count == font.Glyphs.Size && e.size == font.FontSize;
        };
        if (holds(entries[last]))
            return entries[last].reach;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (holds(entries[i])) {
                last = i;
                return entries[i].reach;
            }
        last = next;
        Entry& e = entries[next];
        next = (next + 1) % entries.size();
        e = Entry { context, &font, font.Glyphs.Data, font.Glyphs.Size, font.FontSize, Reach {} };
        for (const ImFontGlyph& glyph : font.Glyphs) {
            e.reach.left = std::max(e.reach.left, -glyph.X0);
            e.reach.right = std::max(e.reach.right, glyph.X1 - glyph.AdvanceX);
            e.reach.top = std::max(e.reach.top, -glyph.Y0);
            e.reach.bottom = std::max(e.reach.bottom, glyph.Y1 - font.FontSize);
        }
        return e.reach;
    }

    // Whether every glyph quad of a one-line run drawn at `pos` lies where drawing it with or without
    // a clip of its own shows the same pixels. The quads lie within the font's reach around the pen
    // box; on the left the first glyph is placed exactly (a run usually starts at its clip's edge)
    // and the others start at least one advance later.
    bool run_needs_no_clip(const Painter& painter, const Resolved& r, const TextStyle& style, ImVec2 pos, float width,
        std::string_view text)
    {
        const ImVec2 pen(IM_FLOOR(pos.x), IM_FLOOR(pos.y));
        const Reach& reach = glyph_reach(*r.font);
        Rect box { ImVec2(pen.x - reach.left * r.scale, pen.y - reach.top * r.scale),
            ImVec2(pos.x + width + reach.right * r.scale, pen.y + r.size + reach.bottom * r.scale) };
        const char* p = text.data();
        const unsigned int c = next_code_point(p, text.data() + text.size());
        if (const ImFontGlyph* first
            = r.font->FindGlyph(static_cast<ImWchar>(c < 0x10000 ? c : IM_UNICODE_CODEPOINT_INVALID))) {
            // With a letter spacing each glyph's pen is rounded down on its own: up to a point less.
            const float later
                = pen.x + first->AdvanceX * r.scale - (style.letter_spacing != 0 ? 1 : 0) - reach.left * r.scale;
            const float own = first->Visible ? pen.x + first->X0 * r.scale : later;
            box.min.x = p >= text.data() + text.size() ? own : std::min(own, later);
        }
        return clip_is_redundant(*painter.list, painter.clip, box);
    }

    // `known_width` (≥ 0) is the run's width when the caller measured it already.
    float draw_run(Context& ctx, const Painter& painter, const Resolved& r, const TextStyle& style, ImVec2 pos,
        std::string_view text, float known_width = -1)
    {
        if (text.empty() || !painter.clip.is_positive())
            return 0;
        const ImU32 colour = ImGui::GetColorU32(style.colour);
        float width = known_width >= 0 ? known_width : width_of(ctx, r, style, text);
        const auto render = [&](ImDrawList& dl) {
            if (style.letter_spacing == 0) {
                const ImVec4 clip(painter.clip.min.x, painter.clip.min.y, painter.clip.max.x, painter.clip.max.y);
                r.font->RenderText(&dl, r.size, pos, colour, clip, text.data(), text.data() + text.size(), 0, false);
                return;
            }
            const char* p = text.data();
            const char* end = p + text.size();
            float x = pos.x;
            while (p < end) {
                const unsigned int c = next_code_point(p, end);
                const ImWchar w = static_cast<ImWchar>(c < 0x10000 ? c : IM_UNICODE_CODEPOINT_INVALID);
                r.font->RenderChar(&dl, r.size, ImVec2(x, pos.y), colour, w);
                x += advance(ctx, r, c) + style.letter_spacing;
            }
            width = x - pos.x; // the pen's own sum, as drawn
        };
        // A run well inside both clips needs no clip of its own: the same vertices, the same pixels.
        // Line breaks and a negative spacing move the pen out of the measured box.
        const bool one_line = std::memchr(text.data(), '\n', text.size()) == nullptr
            && std::memchr(text.data(), '\r', text.size()) == nullptr;
        if (one_line && style.letter_spacing >= 0 && run_needs_no_clip(painter, r, style, pos, width, text))
            render(*painter.list);
        else
            painter.clipped(render);
        return width;
    }

    struct FitResult {
        TextFit fit;
        float prefix_width = 0; // the width of the bytes kept, without the ellipsis
        float ellipsis_width = 0;
    };

    // `shaped` (when given) is set for a text the shaper draws, and the result is then empty.
    FitResult fit_resolved(Context& ctx, const Resolved& r, const TextStyle& style, std::string_view text,
        float max_width, bool* shaped = nullptr)
    {
        const float full = width_of(ctx, r, style, text, shaped);
        if (shaped && *shaped)
            return FitResult {};
        if (full <= max_width)
            return FitResult { TextFit { text.size(), false, full }, full, 0 };
        const float ellipsis = width_of(ctx, r, style, ELLIPSIS);
        // One pass: each glyph's advance is measured once.
        float width = 0;
        std::size_t bytes = 0;
        const char* p = text.data();
        const char* end = p + text.size();
        while (p < end) {
            const unsigned int c = next_code_point(p, end);
            const float w = advance(ctx, r, c) + style.letter_spacing;
            if (width + w + ellipsis > max_width)
                break;
            width += w;
            bytes = static_cast<std::size_t>(p - text.data());
        }
        // Trailing spaces before the ellipsis read as a gap: drop them.
        while (bytes > 0 && text[bytes - 1] == ' ') {
            --bytes;
            width -= advance(ctx, r, ' ') + style.letter_spacing;
        }
        // The kept bytes measured as a run of their own, as drawing them would.
        return FitResult { TextFit { bytes, true, width + ellipsis }, width_of(ctx, r, style, text.substr(0, bytes)),
            ellipsis };
    }

} // namespace

void Text::note_missing(Context& ctx, const ImFont& font, std::string_view text)
{
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const unsigned int c = next_code_point(p, end);
        if (c >= 0x80 && c < 0x10000
            && (c >= static_cast<unsigned int>(font.IndexLookup.Size)
                || font.IndexLookup.Data[c] == static_cast<ImWchar>(-1)))
            ctx.fonts().note_missing(c);
    }
}

ImVec2 Text::measure(Context& ctx, const TextStyle& style, std::string_view text)
{
    const Resolved r = resolve(ctx, style);
    bool shaped = false;
    const float width = width_of(ctx, r, style, text, &shaped);
    return ImVec2(shaped ? shaped_width(ctx, r, style, text) : width, r.size);
}

float Text::line_height(Context& ctx, const TextStyle& style) { return resolve(ctx, style).size; }

float Text::draw(Context& ctx, const Painter& painter, const TextStyle& style, ImVec2 pos, std::string_view text)
{
    const Resolved r = resolve(ctx, style);
    bool shaped = false;
    const float width = width_of(ctx, r, style, text, &shaped);
    if (shaped)
        return shaped_draw(ctx, painter, r, style, pos, text, -1);
    return draw_run(ctx, painter, r, style, pos, text, width);
}

float Text::draw_measured(
    Context& ctx, const Painter& painter, const TextStyle& style, ImVec2 pos, std::string_view text, float width)
{
    const Resolved r = resolve(ctx, style);
    if (is_shaped(ctx, text))
        return shaped_draw(ctx, painter, r, style, pos, text, -1);
    return draw_run(ctx, painter, r, style, pos, text, width);
}

TextFit Text::fit(Context& ctx, const TextStyle& style, std::string_view text, float max_width)
{
    const Resolved r = resolve(ctx, style);
    bool shaped = false;
    const FitResult f = fit_resolved(ctx, r, style, text, max_width, &shaped);
    return shaped ? shaped_fit(ctx, r, style, text, max_width) : f.fit;
}

ImVec2 Text::measure_wrapped(Context& ctx, const TextStyle& style, std::string_view text, float wrap_width)
{
    const Resolved r = resolve(ctx, style);
    bool shaped = false;
    width_of(ctx, r, style, text, &shaped); // notes missing glyphs
    // A shaped text that fits on one line is drawn as one (longer ones wrap through the atlas).
    if (shaped && std::memchr(text.data(), '\n', text.size()) == nullptr) {
        const float width = shaped_width(ctx, r, style, text);
        if (width <= wrap_width)
            return ImVec2(width, r.size);
    }
    return r.font->CalcTextSizeA(r.size, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
}

void Text::draw_wrapped(
    Context& ctx, const Painter& painter, const TextStyle& style, ImVec2 pos, std::string_view text, float wrap_width)
{
    const Resolved r = resolve(ctx, style);
    if (is_shaped(ctx, text) && std::memchr(text.data(), '\n', text.size()) == nullptr
        && shaped_width(ctx, r, style, text) <= wrap_width) {
        shaped_draw(ctx, painter, r, style, pos, text, -1);
        return;
    }
    const ImU32 colour = ImGui::GetColorU32(style.colour);
    painter.clipped([&](ImDrawList& dl) {
        const ImVec4 clip(painter.clip.min.x, painter.clip.min.y, painter.clip.max.x, painter.clip.max.y);
        r.font->RenderText(&dl, r.size, pos, colour, clip, text.data(), text.data() + text.size(), wrap_width, false);
    });
}

namespace {

    // Where a fitted text starts: the rectangle's left, centred vertically on a whole pixel.
    ImVec2 fitted_origin(const Rect& rect, const Resolved& r)
    {
        return ImVec2(rect.min.x, floor_down(rect.min.y + (rect.height() - r.size) * 0.5f + 0.5f));
    }

} // namespace

bool Text::draw_fitted(
    Context& ctx, const Painter& painter, const TextStyle& style, const Rect& rect, std::string_view text)
{
    const Painter clipped = painter.with_clip(rect);
    if (!clipped.clip.is_positive())
        return false;
    const Resolved r = resolve(ctx, style);
    bool shaped = false;
    const FitResult f = fit_resolved(ctx, r, style, text, rect.width(), &shaped);
    const ImVec2 pos = fitted_origin(rect, r);
    if (shaped) {
        bool cut = false;
        shaped_draw(ctx, clipped, r, style, pos, text, rect.width(), &cut);
        return cut;
    }
    // The widths are known from the fit: the runs are not measured again.
    const float drawn = draw_run(ctx, clipped, r, style, pos, text.substr(0, f.fit.bytes), f.prefix_width);
    if (f.fit.cut)
        draw_run(ctx, clipped, r, style, ImVec2(pos.x + drawn, pos.y), ELLIPSIS, f.ellipsis_width);
    return f.fit.cut;
}

bool Text::draw_fitted_measured(Context& ctx, const Painter& painter, const TextStyle& style, const Rect& rect,
    std::string_view text, float width)
{
    if (!(width <= rect.width()) || is_shaped(ctx, text))
        return draw_fitted(ctx, painter, style, rect, text);
    const Painter clipped = painter.with_clip(rect);
    if (!clipped.clip.is_positive())
        return false;
    // What draw_fitted does for a text that fits, with its width known.
    const Resolved r = resolve(ctx, style);
    const ImVec2 pos = fitted_origin(rect, r);
    draw_run(ctx, clipped, r, style, pos, text, width);
    return false;
}

} // namespace tk
