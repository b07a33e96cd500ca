/*
 * Draws the toolbar for one frame and turns clicks and drags on it into changes of app state and
 * requests to the caller. show works out the rectangle from the panel, opens the floating area and
 * runs show_body inside it. show_body places the cover, seek bar and knobs from the left edge;
 * knob changes go straight into app, while seeking and transport actions come back in the output.
 * One optional timer is refilled at each section, which destroys the previous timer first, so the
 * timed sections do not overlap.
 */
#include "ui/now_playing_toolbar.h"

#include "app/performance_probe.h"
#include "platform/native_playback_effects.h"
#include "platform/playback_overlay.h"
#include "tk/area.h"
#include "tk/colors.h"
#include "tk/interact.h"
#include "tk/memory.h"
#include "tk/painter.h"
#include "ui/audio_effect_menu.h"
#include "widgets/circular_knob.h"
#include "widgets/floating_toolbar.h"
#include "widgets/seekbar.h"
#include "widgets/toolbar_artwork.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <tuple>

namespace ui::now_playing_toolbar {
namespace {

    namespace tt = widgets::track_table;

    constexpr float RADIUS = 18;
    constexpr ImU32 BODY = tk::rgb(42, 41, 42);

    // A soft shadow: translucent rounded layers growing out to the blur width, black at 51/255 in all.
    void paint_shadow(const tk::Painter& painter, const tk::Rect& rect)
    {
        constexpr int LAYERS = 5;
        constexpr float BLUR = 20;
        // Goes from the widest layer to the narrowest, with grow at 10, 8, 6, 4 and 2, so the
        // overlapping layers get darker towards the toolbar. The 2 added to both y values moves
        // the shadow down: it reaches 8 above the rectangle and 12 below it.
        for (int i = LAYERS; i >= 1; --i) {
            const float grow = BLUR / 2 * static_cast<float>(i) / LAYERS;
            const tk::Rect layer { ImVec2(rect.min.x - grow, rect.min.y - grow + 2),
                ImVec2(rect.max.x + grow, rect.max.y + grow + 2) };
            // The division is between integers and gives an alpha of 10 per layer. Adding grow to
            // the radius keeps the layers' corners concentric.
            painter.rect_filled(layer, IM_COL32(0, 0, 0, 51 / LAYERS), RADIUS + grow);
        }
    }

    // One line per change of (native ring shown, playing, has track) while SORVANE_RING_TRACE is set.
    void ring_trace(tk::Context& ctx, bool native_ring, bool playing, bool has_track, float progress)
    {
        if (!std::getenv("SORVANE_RING_TRACE"))
            return;
        using RingTraceState = std::tuple<bool, bool, bool>;
        const ImGuiID key = tk::id("ring-trace-renderer");
        const RingTraceState state { native_ring, playing, has_track };
        // The last printed state lives in the context's memory, so the first call prints and later
        // ones print only when one of the three flags differs. progress is not compared: a change
        // of ring scale alone prints nothing.
        if (const auto* stored = ctx.memory().get<RingTraceState>(key); stored && *stored == state)
            return;
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::string line = fmt::format(
            "ring-renderer native={} playing={} has_track={} progress={:.3f} menu={} time=SystemTime {{ tv_sec: {}, "
            "tv_nsec: {} }}\n",
            native_ring, playing, has_track, progress, platform::native_playback_effects::menu_was_open(ctx),
            static_cast<long long>(now.tv_sec), static_cast<long>(now.tv_nsec));
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        ctx.memory().insert(key, state);
    }

} // namespace

// Adds the slot, the gap after it and fixed widths for the rest, then caps the sum so that 12
// stays free on each side of the panel. A slot of 42 gives 42 + 10 + 608 = 660 and a slot of 0
// gives 610; in a panel 600 wide both become 576. A panel narrower than 24 gives 0, not a negative
// width.
float toolbar_width(float slot_width, float panel_width)
{
    const float s = std::clamp(slot_width / 42.0f, 0.0f, 1.0f);
    const float wanted = slot_width + 20 + (8 * s + 2) + 300 + 12 + 48 + 12 + 40 + 176;
    return std::min(wanted, std::max(panel_width - 24, 0.0f));
}

void show_body(app::App& app, tk::Context& ctx, const tk::Painter& painter, const tk::Rect& rect,
    const FloatingToolbarInput& input, FloatingToolbarOutput& output)
{
    // A radio station counts as a track here. Where an item and a station are both set, the cover
    // section below takes the item.
    const bool has_track = input.item_id || input.station;
    // 1. Native effects are allowed unless a dialog or the viewer is open.
    const bool modal = app.modal_open || app.artwork_viewer_item;
    app.set_native_playback_effects_allowed(!modal);

    // 2. The panel.
    paint_shadow(painter, rect);
    painter.rect_filled(rect, BODY, RADIUS);

    // 3. Layout.
    const float left = rect.min.x, top = rect.min.y, cy = rect.center().y;
    const tk::Rect cover = tk::Rect::from_size(ImVec2(left + 10, cy - 21), ImVec2(42, 42));
    // The gap shrinks with the slot by the same formula as in toolbar_width, and the two must stay
    // equal or the contents no longer match the computed width. Slots of 42, 21 and 0 give gaps of
    // 10, 6 and 2, which puts the seek bar 62, 37 and 12 from the left edge.
    const float gap = 2 + 8 * std::clamp(input.artwork_slot_width / 42, 0.0f, 1.0f);
    const float seek_left = left + 10 + input.artwork_slot_width + gap;
    const tk::Rect seek { ImVec2(seek_left, cy - 18), ImVec2(seek_left + 300, cy + 18) };
    const float play_x = widgets::floating_toolbar::button_centres_x(rect, input.artwork_slot_width).first;
    const float tooltip_top = top - 24;

    // 4. The play ring around the play button.
    std::optional<app::performance_probe::Timer> section(std::in_place, "toolbar_ring", 0);
    const float scale = std::max(app.ring_scale, 0.0f);
    bool native_ring = false;
    if (!modal) {
        const float ppp = std::max(ctx.pixels_per_point(), 1.0f);
        const float zoom = 1;
        // The update below also runs when this is false, so the native side is told that the ring
        // should not show.
        const bool visible = has_track && scale > 0;
        // 1 / ppp is one physical pixel in points. At scale 1 and two pixels per point the last
        // two arguments are 22.5 and 3.5.
        const bool exists = sv_play_ring_update(visible, has_track && input.playing, play_x * zoom, cy * zoom,
            scale * (22 + 1 / ppp) * zoom, scale * (3 + 1 / ppp) * zoom);
        platform::native_playback_effects::sync_ring_mask(ctx);
        app.ring_suspended = false;
        native_ring = exists && visible;
    } else {
        // While a dialog or the viewer is open the ring is not updated and native_ring stays
        // false. app.ring_suspended keeps the value it had, and the transport buttons receive it
        // below.
        platform::native_playback_effects::sync_ring_mask(ctx);
    }
    // 5.
    ring_trace(ctx, native_ring, input.playing, has_track, scale);

    // 6. The cover.
    section.emplace("toolbar_cover", 0);
    // The cover motion counts as running for the first 0.48 seconds after a change; with no change
    // recorded it is off and its elapsed time is 0. The level spring has no such cut-off here and
    // runs as long as play_change_elapsed is set.
    const tt::CoverMotion motion { input.cover_change_elapsed.has_value() && *input.cover_change_elapsed < 0.48f,
        input.cover_change_elapsed.value_or(0), input.cover_change_direction };
    const tt::LevelSpring level { input.play_change_elapsed.has_value(), input.play_change_elapsed.value_or(0),
        input.play_level, input.play_level_velocity };
    if (input.item_id) {
        tt::paint_toolbar_artwork(ctx, cover, input.cover_texture, input.paused_cover_texture, input.playing,
            input.cover_motion_key, motion, level);
        // A first click opens the track's source view and arms the info button, shown while the
        // pointer stays over the cover; the button opens the artwork viewer. The button senses
        // before the cover, which would otherwise take its hover and its click.
        bool info_clicked = false;
        // Leaving the cover disarms the button. The comparison also hides it when the track
        // changes under the pointer, because the armed id then no longer matches.
        if (!tk::pointer_over(cover))
            app.armed_info_item.reset();
        else if (app.armed_info_item == input.item_id)
            info_clicked = tt::toolbar_artwork_info_button(ctx, ImGui::GetID(""), cover).clicked;
        const tk::Response click
            = tk::interact(ctx, cover, tk::id_with(ImGui::GetID(""), "toolbar-artwork-click"), tk::Sense::click_only());
        if (click.hovered)
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        // The info button wins over the cover: if both report a click in one frame, only the
        // viewer opens.
        if (info_clicked) {
            app.armed_info_item.reset();
            app.open_artwork_viewer(ctx, *input.item_id,
                input.cover_texture ? std::optional<tk::Texture>(input.cover_texture) : std::nullopt);
        } else if (click.clicked) {
            app.armed_info_item = input.item_id;
            app.open_toolbar_track_source();
            ctx.request_repaint(); // the armed button shows in the next frame
        }
    } else if (input.station) {
        tt::paint_radio_toolbar_artwork(ctx, cover, input.station->name, input.station->style(), input.playing,
            input.cover_motion_key, motion, level);
    }

    // 7. The seek bar.
    section.emplace("toolbar_seekbar", 0);
    // On a toolbar narrower than 100 there is no seek bar and both seek outputs stay empty. The
    // seek rectangle is still needed, since the knobs are placed from its right edge.
    if (input.size.x >= 100) {
        widgets::seekbar::Input seek_input;
        seek_input.item_id = input.item_id;
        seek_input.duration = input.duration_seconds;
        seek_input.position = input.position_seconds;
        // The speed knob runs later in this function, so a new rate reaches the seek bar in the
        // next frame.
        seek_input.rate = app.audio_rate;
        seek_input.tooltip_top_y = tooltip_top;
        seek_input.playing = input.playing;
        seek_input.analysis_ready = input.analysis_ready;
        seek_input.analysis_pending = input.analysis_pending;
        // A station without an item, or a track whose duration is still 0, shows the bar but
        // cannot be sought.
        seek_input.enabled = input.item_id.has_value() && input.duration_seconds > 0;
        seek_input.native_overlay_allowed = !modal;
        seek_input.analysis_duration = input.analysis_duration_seconds;
        seek_input.boundaries = input.boundary_times;
        const widgets::seekbar::Output seeked = widgets::seekbar::show(ctx, painter, seek, seek_input);
        output.seek_preview_seconds = seeked.preview;
        output.seek_commit_seconds = seeked.commit;
    }

    // 8. The knobs and the echo preset menu.
    section.emplace("toolbar_knobs", 0);
    // The two flags gather the results of all three knobs and the menu. New values are applied
    // while a drag is still going on, saving waits for the end of a change, and each happens at
    // most once per frame.
    bool settings_changed = false;
    bool settings_to_save = false;
    // With a slot of 42 and the toolbar's left edge at 0, the seek bar ends at 362 and the knobs
    // sit at 522, 574 and 626, the last one 34 from the right edge of the full width of 660.
    const auto knob_x = [&](int i) { return seek.max.x + 160 + 52 * static_cast<float>(i); };
    const float knob_y = cy - 2;
    const auto volume
        = widgets::circular_knob::show(ctx, "vl", false, knob_x(0), knob_y, app.audio_volume, 0.0f, true, tooltip_top);
    if (volume.new_value) {
        app.audio_volume = *volume.new_value;
        settings_changed = true;
    }
    settings_to_save |= volume.finished_change;
    const auto mix
        = widgets::circular_knob::show(ctx, "fx", false, knob_x(1), knob_y, app.audio_mix, 0.0f, true, tooltip_top);
    if (mix.new_value) {
        app.audio_mix = *mix.new_value;
        // Raising the mix above 0 while preset 0 is selected switches to preset 3. Another preset
        // is kept, and turning the mix back to 0 does not reset the preset.
        if (*mix.new_value > 0 && app.audio_preset == 0)
            app.audio_preset = 3;
        settings_changed = true;
    }
    settings_to_save |= mix.finished_change;
    // Has to follow the mix knob, whose hover and secondary click it takes as input.
    const auto menu = audio_effect_menu::show(app, ctx, knob_x(1), knob_y, mix.hovered, mix.secondary_clicked);
    settings_changed |= menu.settings_changed;
    settings_to_save |= menu.settings_to_save;
    // Maps rates from 0.92 to 1.08 onto knob positions 0 to 1, and the assignment below is the
    // exact inverse, so both must change together. A rate of 1.0 is position 0.5, and 1.04 is
    // 0.75. The knob is disabled for stations.
    const auto speed = widgets::circular_knob::show(ctx, "sp", true, knob_x(2), knob_y,
        (app.audio_rate - 0.92f) / 0.16f, 0.5f, !input.station.has_value(), tooltip_top);
    if (speed.new_value) {
        app.audio_rate = 0.92f + 0.16f * *speed.new_value;
        settings_changed = true;
    }
    settings_to_save |= speed.finished_change;
    if (settings_changed)
        app.apply_audio_settings();
    if (settings_to_save)
        app.save_audio_settings();

    // 9. Play/pause and skip.
    section.emplace("toolbar_transport", 0);
    const auto& queue = app.playback_queue;
    // Stays empty when the queue has no current key; skipping is then possible only for a station.
    std::optional<std::size_t> index;
    if (queue.current_key)
        index = playback::queue::find_entry(queue.tracks, *queue.current_key);
    widgets::floating_toolbar::TransportInput transport;
    transport.ring_suspended = app.ring_suspended;
    transport.ring_suspended_green = app.ring_suspended_green;
    transport.ring_scale = app.ring_scale;
    transport.artwork_slot_width = input.artwork_slot_width;
    transport.playing = input.playing;
    transport.has_track = has_track;
    transport.native_ring = native_ring;
    // An incomplete queue allows skipping past its known ends. At index 2 of 3 tracks, next is
    // possible only while the queue is incomplete; at index 0 the same holds for previous.
    transport.can_next = input.station || (index && (*index + 1 < queue.tracks.size() || !queue.complete));
    transport.can_previous = input.station || (index && (*index >= 1 || !queue.complete));
    transport.window_focused = ctx.window_focused();
    output.transport_action = widgets::floating_toolbar::show(ctx, rect, transport);
}

// Takes input by value because it fills in size, which show_body reads to decide on the seek bar.
// In a panel from 0 to 1000 across with its bottom at 800, a toolbar 660 wide spans 170 to 830 and
// y 724 to 784.
FloatingToolbarOutput show(app::App& app, tk::Context& ctx, const tk::Rect& panel, FloatingToolbarInput input)
{
    FloatingToolbarOutput output;
    const float width = toolbar_width(input.artwork_slot_width, panel.width());
    input.size = ImVec2(width, HEIGHT);
    const tk::Rect rect
        = tk::Rect::from_size(ImVec2(panel.center().x - width / 2, panel.max.y - HEIGHT - 16), ImVec2(width, HEIGHT));
    // The margin of 24 leaves room for the shadow, which reaches at most 12 outside the rectangle.
    // Its top edge is also the tooltip_top that show_body hands to the knobs and the seek bar.
    const tk::Rect clip { ImVec2(rect.min.x - 24, rect.min.y - 24), ImVec2(rect.max.x + 24, rect.max.y + 24) };
    // The body captures locals by reference and fills output, so it has to run before show_area
    // returns.
    tk::show_area(ctx, tk::id(AREA_ID), rect, clip,
        [&](const tk::Painter& painter) { show_body(app, ctx, painter, rect, input, output); });
    return output;
}

} // namespace ui::now_playing_toolbar
