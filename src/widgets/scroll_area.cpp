/*
 * Builds the shared look of vertical scroll areas: a bar style chosen by pixel density and a
 * recoloured copy of the current visuals, which vertical() puts together into one scroll area.
 */
#include "widgets/scroll_area.h"

#include "tk/colors.h"

namespace widgets::scroll_area {

tk::ScrollBarStyle vertical_style(float pixels_per_point)
{
    tk::ScrollBarStyle style;
    style.bar_width = pixels_per_point >= 1.5f ? 11 : 12;
    style.handle_min_length = 28;
    style.inner_margin = 3;
    style.outer_margin = 2;
    style.floating_width = 6;
    style.rounding = 6;
    style.track_colour = tk::rgb(44, 44, 46);
    style.handle_colour = tk::rgb(233, 237, 239);
    // At rest both track and handle are fully transparent; a merely active bar shows its handle
    // alone.
    style.track_opacity_dormant = 0;
    style.track_opacity_active = 0;
    style.track_opacity_interacting = 0.7f;
    style.handle_opacity_dormant = 0;
    style.handle_opacity_active = 0.55f;
    style.handle_opacity_interacting = 0.85f;
    return style;
}

tk::Visuals vertical_visuals(const tk::Visuals& base)
{
    tk::Visuals v = base;
    v.extreme_bg = tk::rgb(44, 44, 46);
    for (tk::WidgetVisuals* w : { &v.noninteractive, &v.inactive, &v.hovered, &v.active, &v.open })
        w->fg_stroke_colour = tk::rgb(233, 237, 239);
    // Only these three states get the new corners; noninteractive and open keep the rounding of
    // the base.
    for (tk::WidgetVisuals* w : { &v.inactive, &v.hovered, &v.active })
        w->rounding = 6;
    return v;
}

tk::ScrollArea vertical(tk::Context& ui, ImGuiID id)
{
    tk::ScrollArea area(id);
    area.style(vertical_style(ui.pixels_per_point())).min_height(64).visuals(vertical_visuals(tk::visuals(ui)));
    return area;
}

} // namespace widgets::scroll_area
