#include "tk/text.h"

#include <imgui_internal.h>

namespace tk {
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

    // `known_width` (≥ 0) is the run's width when the caller measured it already.
    float draw_run(Context& ctx, const Painter& painter, const Resolved& r, const TextStyle& style, ImVec2 pos,
        std::string_view text, float known_width = -1)
    {
        if (text.empty())
            return 0;
        const ImU32 colour = ImGui::GetColorU32(style.colour);
        float width = 0;
        painter.clipped([&](ImDrawList& dl) {
            const ImVec4 clip(painter.clip.min.x, painter.clip.min.y, painter.clip.max.x, painter.clip.max.y);
            if (style.letter_spacing == 0) {
                width = known_width >= 0 ? known_width : width_of(ctx, r, style, text);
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
            width = x - pos.x;
        });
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
