#include "widgets/tooltip.h"

#include "platform/native_fonts.h"
#include "tk/colors.h"
#include "tk/memory.h"
#include "tk/text.h"

#include <algorithm>

namespace widgets::tooltip {
namespace {

    constexpr float TEXT_POINTS = 12;

    tk::TextStyle style_of(char c)
    {
        const bool digit = c >= '0' && c <= '9';
        return tk::TextStyle { digit ? platform::native_fonts::MONOSPACE : platform::native_fonts::MEDIUM, TEXT_POINTS,
            tk::rgb(243, 243, 245), 0 };
    }

    // Runs of digits and of other characters, each in its own face.
    template <typename F> void for_each_run(std::string_view text, F&& run)
    {
        std::size_t start = 0;
        while (start < text.size()) {
            const bool digit = text[start] >= '0' && text[start] <= '9';
            std::size_t end = start + 1;
            while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') == digit))
                ++end;
            run(text.substr(start, end - start), style_of(text[start]));
            start = end;
        }
    }

} // namespace

void show_at_fixed_top_y(
    tk::Context& ctx, const tk::Response& response, std::string_view text, bool visible, float x, float top_y)
{
    if (text.empty() || !visible)
        return;
    float width = 0;
    float height = 0;
    for_each_run(text, [&](std::string_view run, const tk::TextStyle& style) {
        const ImVec2 size = tk::Text::measure(ctx, style, run);
        width += size.x;
        height = std::max(height, size.y);
    });
    const float box_width = std::min(width + 14, 250.0f);
    const tk::Rect box { ImVec2(x - box_width / 2, top_y), ImVec2(x + box_width / 2, top_y + height + 8) };
    const tk::Painter painter { ImGui::GetForegroundDrawList(), tk::Rect { ImVec2(0, 0), ImGui::GetIO().DisplaySize } };
    painter.rect_filled(box, tk::rgb(48, 48, 51), 6);
    painter.rect_stroke(box, 6, 1, tk::straight({ 26, 26, 26, 26 }), tk::StrokeKind::Inside);
    ImVec2 pos(box.min.x + 7, box.min.y + 4);
    const tk::Painter text_painter = painter.with_clip(box.shrink(1));
    for_each_run(text, [&](std::string_view run, const tk::TextStyle& style) {
        pos.x += tk::Text::draw(ctx, text_painter, style, pos, run);
    });
    ctx.memory().insert(tk::id_with(response.id, "sorvane-fixed-y-tooltip"),
        FixedTooltip { std::string(text), x, top_y, ImGui::GetFrameCount() });
}

const FixedTooltip* shown(tk::Context& ctx, ImGuiID response_id)
{
    const auto* record = ctx.memory().get<FixedTooltip>(tk::id_with(response_id, "sorvane-fixed-y-tooltip"));
    return record && record->frame == ImGui::GetFrameCount() ? record : nullptr;
}

} // namespace widgets::tooltip
