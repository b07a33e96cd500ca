/*
 * Lays out, shortens and shows tooltip text in two ways: in an ImGui tooltip window anchored to a
 * label, or painted straight onto the foreground at a fixed height. Both shorten the text in the
 * middle first, then measure and draw it through the same run layout, so widths and pixels agree.
 * Each also stores what it showed under the widget's id with the frame number, and the lookups
 * return that record during the same frame. A truncated label ties these together: it draws
 * itself, and when hovered and really cut it raises the anchored form.
 */
#include "widgets/tooltip.h"

#include "platform/native_fonts.h"
#include "tk/colors.h"
#include "tk/memory.h"
#include "tk/shaped_text.h"

#include <algorithm>
#include <utf8proc.h>

namespace widgets::tooltip {
namespace {

    constexpr float TEXT_POINTS = 12;
    constexpr ImU32 TEXT_COLOUR = tk::rgb(243, 243, 245);
    constexpr ImU32 FILL = tk::rgb(48, 48, 51);
    constexpr float MARGIN_X = 7;
    constexpr float MARGIN_Y = 4;
    // Width of the whole box, margins included, so 236 points remain for the text.
    constexpr float MAX_WIDTH = 250;

    // ASCII digits only. Bytes of multi-byte UTF-8 characters lie outside this range, so splitting
    // at digits can't cut a character in two.
    bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // The byte offsets where extended grapheme clusters start, and the text's size last.
    std::vector<std::size_t> cluster_starts(std::string_view text)
    {
        // For n clusters this ends up with n + 1 entries, so cluster i spans starts[i] to starts[i
        // + 1]. "a" with a two-byte combining accent followed by "b" gives 0, 3, 4; empty text
        // gives a single 0.
        std::vector<std::size_t> starts;
        utf8proc_int32_t previous = -1;
        utf8proc_int32_t state = 0;
        std::size_t at = 0;
        while (at < text.size()) {
            utf8proc_int32_t cp = 0;
            const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at);
            utf8proc_ssize_t length = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
            if (length <= 0) { // a broken byte is a cluster of its own
                length = 1;
                cp = -1;
            }
            // The first two tests come first so that the break function isn't handed -1. They also
            // start a new cluster at the beginning of the text, at a broken byte and right after
            // one.
            if (previous < 0 || cp < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state))
                starts.push_back(at);
            previous = cp;
            // The state carries context across code points, such as flag pairs and joined emoji; a
            // broken byte ends that context.
            if (cp < 0)
                state = 0;
            at += static_cast<std::size_t>(length);
        }
        starts.push_back(text.size());
        return starts;
    }

    void record_fixed(tk::Context& ctx, ImGuiID id, FixedTooltip record)
    {
        ctx.memory().insert(tk::id_with(id, "sorvane-fixed-y-tooltip"), std::move(record));
    }

} // namespace

// Splits the text into alternating runs of digits and other characters, with digits in the
// monospace font: "ab12c" becomes "ab", "12", "c". Empty text gives no runs.
std::vector<Run> tooltip_layout(std::string_view text, std::string_view family, float points)
{
    std::vector<Run> runs;
    // A shaped text is one run: split at its digits it would lose its order and joins.
    if (tk::shaping::needs_shaping(text)) {
        if (!text.empty())
            runs.push_back(Run { text, tk::TextStyle { family, points, TEXT_COLOUR, 0 } });
        return runs;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        const bool digit = is_digit(text[start]);
        std::size_t end = start + 1;
        // Extends the run while the digit test gives the same answer as for its first byte. The
        // run has at least one byte, so the outer loop moves forward.
        while (end < text.size() && is_digit(text[end]) == digit)
            ++end;
        runs.push_back(Run { text.substr(start, end - start),
            tk::TextStyle { digit ? platform::native_fonts::MONOSPACE : family, points, TEXT_COLOUR, 0 } });
        start = end;
    }
    return runs;
}

// Sums the runs that show_text draws; measuring the text as one string would miss the font change
// at digits.
float layout_width(tk::Context& ctx, std::string_view text, std::string_view family, float points)
{
    float width = 0;
    for (const Run& run : tooltip_layout(text, family, points))
        width += tk::Text::measure(ctx, run.style, run.text).x;
    return width;
}

// Keeps as many clusters as fit, split between start and end around an ellipsis, found by binary
// search on the number kept. The search relies on the width not shrinking as clusters are added.
// Text that fits comes back unchanged.
std::string middle_truncate(std::string_view text, tk::FunctionRef<float(std::string_view)> width_of, float limit)
{
    if (width_of(text) <= limit)
        return std::string(text);
    const std::vector<std::size_t> starts = cluster_starts(text);
    const std::size_t n = starts.size() - 1;
    // Reached by empty text when the limit is below its width, for example a negative limit; n - 1
    // would wrap around here.
    if (n == 0)
        return {};
    // The result if not even the bare ellipsis fits, so it can be wider than the limit.
    std::string best(tk::ELLIPSIS);
    std::size_t lo = 0;
    // At least one cluster is dropped, since the whole text has already failed to fit. This also
    // keeps head and tail from overlapping.
    std::size_t hi = n - 1;
    std::string candidate;
    while (lo <= hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        // The start gets the odd cluster: of "abcdefgh" with mid = 5 it keeps three and the end
        // two, giving "abc…gh".
        const std::size_t head = (mid + 1) / 2;
        const std::size_t tail = mid / 2;
        candidate.assign(text.substr(0, starts[head]));
        candidate += tk::ELLIPSIS;
        // With tail = 0 the index is n, the text's size, and the substring is empty.
        candidate += text.substr(starts[n - tail]);
        if (width_of(candidate) <= limit) {
            best = candidate;
            lo = mid + 1;
        } else {
            // hi is unsigned, so stepping below zero would wrap to a huge value and the loop would
            // go on.
            if (mid == 0)
                break;
            hi = mid - 1;
        }
    }
    return best;
}

std::string middle_truncate(tk::Context& ctx, std::string_view text, std::string_view family)
{
    return middle_truncate(text, [&](std::string_view t) { return layout_width(ctx, t, family); });
}

// Each run starts where the previous one ended, by the advance that drawing returns. The result is
// the total advance.
float show_text(
    tk::Context& ctx, const tk::Painter& painter, ImVec2 pos, std::string_view text, std::string_view family)
{
    float x = pos.x;
    for (const Run& run : tooltip_layout(text, family))
        x += tk::Text::draw(ctx, painter, run.style, ImVec2(x, pos.y), run.text);
    return x - pos.x;
}

void show_anchored(tk::Context& ctx, ImGuiID id, const tk::Rect& label_rect, std::string_view text)
{
    if (text.empty())
        return;
    const std::string shown = middle_truncate(ctx, text, platform::native_fonts::MEDIUM);
    const float text_width = layout_width(ctx, shown, platform::native_fonts::MEDIUM);
    const float line = ctx.fonts().font(platform::native_fonts::MEDIUM, TEXT_POINTS).size;
    const float width = std::min(text_width + 2 * MARGIN_X, MAX_WIDTH);
    const float height = line + 2 * MARGIN_Y;
    // ImGui keeps a window placed by position where it is put, also outside the window.
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float left_edge = viewport->Pos.x;
    const float right_edge = viewport->Pos.x + viewport->Size.x;
    float x = label_rect.center().x;
    // x is the tooltip's centre. The left bound is applied last, so in a window narrower than the
    // tooltip its left edge stays visible and the right side runs over.
    x = std::max(std::min(x, right_edge - width / 2), left_edge + width / 2);
    // Above the label; below it when the window has no room above (a label at the window's top).
    float bottom = label_rect.min.y - 5;
    // With a 15-pt line the height is 23: a label top at 20 would put the tooltip's top at -8 in a
    // window starting at 0, so it moves 5 points below the label.
    if (bottom - height < viewport->Pos.y)
        bottom = label_rect.max.y + 5 + height;
    // The pivot makes the position the bottom centre of the tooltip, matching x and bottom. It
    // must be set before the window begins.
    ImGui::SetNextWindowPos(ImVec2(x, bottom), ImGuiCond_Always, ImVec2(0.5f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, FILL);
    ImGui::PushStyleColor(ImGuiCol_Border, tk::straight({ 26, 26, 26, 26 }));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(MARGIN_X, MARGIN_Y));
    ImGui::BeginTooltip();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    show_text(ctx, tk::Painter::current(), pos, shown, platform::native_fonts::MEDIUM);
    // Painted text doesn't take part in ImGui's layout, so this item reserves its area and gives
    // the window its size.
    ImGui::Dummy(ImVec2(std::max(width - 2 * MARGIN_X, 1.0f), line));
    ImGui::EndTooltip();
    // The counts must match the three style variables and two colours pushed above, or the style
    // would leak into later windows.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    // Records the computed box along with the shortened text; the frame number lets a lookup tell
    // a current tooltip from a leftover.
    ctx.memory().insert(tk::id_with(id, "sorvane-anchored-tooltip"),
        AnchoredTooltip { shown, tk::Rect { ImVec2(x - width / 2, bottom - height), ImVec2(x + width / 2, bottom) },
            ImGui::GetFrameCount() });
}

const AnchoredTooltip* shown_anchored(tk::Context& ctx, ImGuiID id)
{
    const auto* record = ctx.memory().get<AnchoredTooltip>(tk::id_with(id, "sorvane-anchored-tooltip"));
    return record && record->frame == ImGui::GetFrameCount() ? record : nullptr;
}

// Half a point of tolerance absorbs rounding: 100.4 against 100 is not cut, 100.6 is.
bool is_cut(float intrinsic_width, float drawn_width) { return intrinsic_width > drawn_width + 0.5f; }

tk::Response truncated_label(tk::Context& ctx, const tk::Rect& rect, ImGuiID id, const tk::TextStyle& style,
    std::string_view label, std::string_view full_text)
{
    return truncated_label(ctx, tk::Painter::current(), rect, id, style, label, full_text);
}

tk::Response truncated_label(tk::Context& ctx, const tk::Painter& painter, const tk::Rect& rect, ImGuiID id,
    const tk::TextStyle& style, std::string_view label, std::string_view full_text)
{
    // Hovered inside the painter's clip, as ImGui clips the hover test to the current clip.
    tk::Response response = tk::interact(ctx, rect.intersect(painter.clip), id, tk::Sense::hover());
    // Callers get the label's full rectangle back, although hovering was tested on its clipped
    // part.
    response.rect = rect;
    tk::Text::draw_fitted(ctx, painter, style, rect, label);
    if (!response.hovered || full_text.empty())
        return response;
    // A label that fits is drawn whole, at its full width: only a cut one is measured again.
    const tk::TextFit fit = tk::Text::fit(ctx, style, label, rect.width());
    if (fit.cut && is_cut(tk::Text::measure(ctx, style, label).x, fit.width)) {
        const float line = ctx.fonts().font(style.family, style.points).size;
        // Anchors to the drawn line of text and not to the whole cell, so the tooltip is centred
        // over the visible words. A cell centred at y = 20 with a 16-pt line gives 12 to 28.
        const float top = rect.center().y - line / 2;
        show_anchored(
            ctx, id, tk::Rect { ImVec2(rect.min.x, top), ImVec2(rect.min.x + fit.width, top + line) }, full_text);
    }
    return response;
}

// Paints the tooltip with its centre at x and its top at top_y, without a window and without
// moving it to stay on screen. The caller decides visibility; the response only supplies the id
// for the record.
void show_at_fixed_top_y(
    tk::Context& ctx, const tk::Response& response, std::string_view text, bool visible, float x, float top_y)
{
    if (text.empty() || !visible)
        return;
    const std::string shown = middle_truncate(ctx, text, platform::native_fonts::MEDIUM);
    const float width = layout_width(ctx, shown, platform::native_fonts::MEDIUM);
    const float height = ctx.fonts().font(platform::native_fonts::MEDIUM, TEXT_POINTS).size;
    const float box_width = std::min(width + 2 * MARGIN_X, MAX_WIDTH);
    const tk::Rect box { ImVec2(x - box_width / 2, top_y), ImVec2(x + box_width / 2, top_y + height + 2 * MARGIN_Y) };
    // The foreground list is drawn over the windows, so their clipping doesn't apply and the
    // painter is given the whole display as its clip.
    const tk::Painter painter { ImGui::GetForegroundDrawList(), tk::Rect { ImVec2(0, 0), ImGui::GetIO().DisplaySize } };
    painter.rect_filled(box, FILL, 6);
    painter.rect_stroke(box, 6, 1, tk::straight({ 26, 26, 26, 26 }), tk::StrokeKind::Inside);
    // Shrinking the clip by a point keeps text off the one-point border.
    show_text(ctx, painter.with_clip(box.shrink(1)), ImVec2(box.min.x + MARGIN_X, box.min.y + MARGIN_Y), shown,
        platform::native_fonts::MEDIUM);
    record_fixed(ctx, response.id, FixedTooltip { shown, x, top_y, ImGui::GetFrameCount() });
}

const FixedTooltip* shown(tk::Context& ctx, ImGuiID response_id)
{
    const auto* record = ctx.memory().get<FixedTooltip>(tk::id_with(response_id, "sorvane-fixed-y-tooltip"));
    // A record from an earlier frame counts as not shown, so nothing has to delete it when the
    // tooltip disappears.
    return record && record->frame == ImGui::GetFrameCount() ? record : nullptr;
}

} // namespace widgets::tooltip
