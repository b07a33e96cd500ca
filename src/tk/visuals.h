#pragma once

#include <imgui.h>

namespace tk {

class Context;

// The look of one interaction state of a widget.
struct WidgetVisuals {
    ImU32 bg_fill = IM_COL32(60, 60, 60, 255);
    ImU32 bg_stroke_colour = IM_COL32(0, 0, 0, 0);
    float bg_stroke_width = 0;
    ImU32 fg_stroke_colour = IM_COL32(210, 210, 210, 255);
    float fg_stroke_width = 1;
    float rounding = 2;
};

// The style widgets read through `visuals(ctx)`: per interaction state, the selection fill and the
// extreme background (text fields, scroll tracks).
struct Visuals {
    WidgetVisuals noninteractive { IM_COL32(27, 27, 27, 255), IM_COL32(60, 60, 60, 255), 1,
        IM_COL32(140, 140, 140, 255), 1, 2 };
    WidgetVisuals inactive { IM_COL32(60, 60, 60, 255), IM_COL32(0, 0, 0, 0), 0, IM_COL32(180, 180, 180, 255), 1, 2 };
    WidgetVisuals hovered { IM_COL32(70, 70, 70, 255), IM_COL32(150, 150, 150, 255), 1, IM_COL32(240, 240, 240, 255),
        1.5f, 3 };
    WidgetVisuals active { IM_COL32(55, 55, 55, 255), IM_COL32(255, 255, 255, 255), 1, IM_COL32(255, 255, 255, 255), 2,
        2 };
    WidgetVisuals open { IM_COL32(27, 27, 27, 255), IM_COL32(60, 60, 60, 255), 1, IM_COL32(210, 210, 210, 255), 1, 2 };
    ImU32 selection_fill = IM_COL32(0, 92, 128, 255);
    ImU32 extreme_bg = IM_COL32(10, 10, 10, 255);
};

// The visuals in effect (the innermost scope's).
const Visuals& visuals(Context& ctx);

// Overrides the visuals until the scope ends (a table's hover fills, strokes, selected fill).
// Scopes nest and must end in reverse order; pushing allocates nothing once the stack has grown.
class VisualsScope {
public:
    VisualsScope(Context& ctx, const Visuals& visuals);
    ~VisualsScope();
    VisualsScope(const VisualsScope&) = delete;
    VisualsScope& operator=(const VisualsScope&) = delete;

private:
    Context& m_ctx;
};

} // namespace tk
