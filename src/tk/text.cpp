#include "tk/text.h"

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
        return x0 >= 0 && y0 >= 0 && scale.x > 0 && scale.y > 0 && bounds.min.x * scale.x >= std::floor(x0 * scale.x)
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

    float width_of(Context& ctx, const Resolved& r, const TextStyle& style, std::string_view text)
    {
        float width = 0;
        const char* p = text.data();
        const char* end = p + text.size();
        while (p < end) {
            const unsigned int c = next_code_point(p, end);
            width += advance(ctx, r, c) + style.letter_spacing;
        }
        return width;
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
        const ImGuiContext* context = ImGui::GetCurrentContext();
        for (const Entry& e : entries)
            if (e.font == &font && e.context == context && e.glyphs == font.Glyphs.Data && e.count == font.Glyphs.Size
                && e.size == font.FontSize)
                return e.reach;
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

    FitResult fit_resolved(
        Context& ctx, const Resolved& r, const TextStyle& style, std::string_view text, float max_width)
    {
        const float full = width_of(ctx, r, style, text);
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
    return ImVec2(width_of(ctx, r, style, text), r.size);
}

float Text::draw(Context& ctx, const Painter& painter, const TextStyle& style, ImVec2 pos, std::string_view text)
{
    const Resolved r = resolve(ctx, style);
    return draw_run(ctx, painter, r, style, pos, text);
}

float Text::draw_measured(
    Context& ctx, const Painter& painter, const TextStyle& style, ImVec2 pos, std::string_view text, float width)
{
    const Resolved r = resolve(ctx, style);
    return draw_run(ctx, painter, r, style, pos, text, width);
}

TextFit Text::fit(Context& ctx, const TextStyle& style, std::string_view text, float max_width)
{
    return fit_resolved(ctx, resolve(ctx, style), style, text, max_width).fit;
}

ImVec2 Text::measure_wrapped(Context& ctx, const TextStyle& style, std::string_view text, float wrap_width)
{
    const Resolved r = resolve(ctx, style);
    width_of(ctx, r, style, text); // notes missing glyphs
    return r.font->CalcTextSizeA(r.size, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
}

void Text::draw_wrapped(
    Context& ctx, const Painter& painter, const TextStyle& style, ImVec2 pos, std::string_view text, float wrap_width)
{
    const Resolved r = resolve(ctx, style);
    const ImU32 colour = ImGui::GetColorU32(style.colour);
    painter.clipped([&](ImDrawList& dl) {
        const ImVec4 clip(painter.clip.min.x, painter.clip.min.y, painter.clip.max.x, painter.clip.max.y);
        r.font->RenderText(&dl, r.size, pos, colour, clip, text.data(), text.data() + text.size(), wrap_width, false);
    });
}

bool Text::draw_fitted(
    Context& ctx, const Painter& painter, const TextStyle& style, const Rect& rect, std::string_view text)
{
    const Painter clipped = painter.with_clip(rect);
    if (!clipped.clip.is_positive())
        return false;
    const Resolved r = resolve(ctx, style);
    const FitResult f = fit_resolved(ctx, r, style, text, rect.width());
    const ImVec2 pos(rect.min.x, std::floor(rect.min.y + (rect.height() - r.size) * 0.5f + 0.5f));
    // The widths are known from the fit: the runs are not measured again.
    const float drawn = draw_run(ctx, clipped, r, style, pos, text.substr(0, f.fit.bytes), f.prefix_width);
    if (f.fit.cut)
        draw_run(ctx, clipped, r, style, ImVec2(pos.x + drawn, pos.y), ELLIPSIS, f.ellipsis_width);
    return f.fit.cut;
}

} // namespace tk
