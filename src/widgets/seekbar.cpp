/*
 * Draws the seek bar and turns pointer gestures on it into preview and commit times. Each call to
 * show records a press, reads the interaction, works out the analysis fade and the bar geometry,
 * and then judges the gesture. The bars are offered to the native overlay first; what the frame
 * itself still paints depends on whether the overlay drew. The press, the previous enabled flag,
 * the fade, the last traced state and the bar colours live in the context's memory between frames,
 * so the steps inside show depend on their order.
 */
#include "widgets/seekbar.h"

#include "audio/seek_trace.h"
#include "platform/playback_overlay.h"
#include "tk/colors.h"
#include "tk/interact.h"
#include "tk/memory.h"
#include "widgets/tooltip.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <vector>

namespace widgets::seekbar {
namespace {

    using namespace std::chrono_literals;

    // What the last trace line described. show compares it with the present state and writes a new
    // line only when a field differs.
    struct VisualState {
        std::optional<std::string> track;
        bool pending = false;
        bool ready = false;
        std::size_t boundaries = 0;
        std::uint64_t hash = 0;
        // Kept as bits so that a NaN duration equals itself; compared as a double it would differ
        // on each frame and flood the trace.
        std::uint64_t analysis_duration_bits = 0;
        int marked = 0;
        bool operator==(const VisualState&) const = default;
    };

    // The bars' colours without the fill and fully filled, for one set of what they depend on.
    // While a track plays only the fill moves: the rest is the same from frame to frame.
    struct BarColours {
        std::uint32_t base = 0;
        bool ready = false;
        std::array<std::uint8_t, BAR_COUNT> marks {};
        float fade = -1;
        // Real opacities are 1 or 0.45, so the initial -1 never matches and a fresh entry is
        // computed on first use.
        float opacity = -1;
        std::array<ImU32, BAR_COUNT> unfilled {};
        std::array<ImU32, BAR_COUNT> filled {};
        std::array<tk::Premultiplied, BAR_COUNT> shades {}; // what the analysis fades in
    };

    constexpr tk::Premultiplied WHITE = tk::opaque(255, 255, 255);
    constexpr tk::Premultiplied ACCENT = tk::opaque(240, 194, 46);
    const ImU32 BLACK = tk::rgb(0, 0, 0);

    float nearest(float x) { return std::round(x); } // halves away from zero

    // Expects x from 0 to 1. It yields exactly 0 and 1 at the ends, which the test for a full bar
    // in show relies on.
    float smoothstep(float x) { return x * x * (3 - 2 * x); }

    tk::Premultiplied gray(int v)
    {
        const auto b = static_cast<std::uint8_t>(v);
        return tk::opaque(b, b, b);
    }

    std::string debug_text(const std::optional<std::string>& s)
    {
        return s ? fmt::format("Some({:?})", *s) : std::string("None");
    }

    std::string debug_point(const std::optional<ImVec2>& p)
    {
        return p ? fmt::format("Some([{:.1f} {:.1f}])", p->x, p->y) : std::string("None");
    }

    std::string debug_float(const std::optional<float>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

    // Edges count as inside, so a press exactly on the right or bottom border is still on the bar.
    bool inside_closed(const tk::Rect& r, ImVec2 p)
    {
        return p.x >= r.min.x && p.x <= r.max.x && p.y >= r.min.y && p.y <= r.max.y;
    }

    std::optional<ImVec2> current_pointer()
    {
        const ImVec2 p = ImGui::GetIO().MousePos;
        // Both tests are needed: ImGui marks a missing mouse with a huge negative but finite
        // position, while infinities pass its own check.
        if (!ImGui::IsMousePosValid(&p) || !std::isfinite(p.x) || !std::isfinite(p.y))
            return std::nullopt;
        return p;
    }

    // b must be 1 to 63, as a shift by 64 is undefined.
    std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

    // SipHash state with one mixing round per 64-bit word. boundary_hash adds the three closing
    // rounds, which makes it SipHash-1-3.
    struct SipState {
        std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                      v3 = 0x7465646279746573ULL;
        void round()
        {
            v0 += v1;
            v1 = rotl(v1, 13);
            v1 ^= v0;
            v0 = rotl(v0, 32);
            v2 += v3;
            v3 = rotl(v3, 16);
            v3 ^= v2;
            v0 += v3;
            v3 = rotl(v3, 21);
            v3 ^= v0;
            v2 += v1;
            v1 = rotl(v1, 17);
            v1 ^= v2;
            v2 = rotl(v2, 32);
        }
        // The word goes into v3 before the round and into v0 after it; the two must not be swapped
        // or merged.
        void block(std::uint64_t m)
        {
            v3 ^= m;
            round();
            v0 ^= m;
        }
    };

} // namespace

ImGuiID interaction_id() { return tk::id("floating-seekbar"); }

// Snaps points to whole physical pixels: at scale 1.5, 10.2 becomes 15.3 pixels, then 15, then 10
// points. geometry keeps scale at 1 or more, so the division is sound.
float Geometry::round_px(float v) const { return nearest(v * scale) / scale; }
// first and step describe bar centres, so half the width comes off before snapping. The width is
// itself whole pixels, which puts both edges of a bar on the pixel grid.
float Geometry::left(int i) const { return round_px(first + step * static_cast<float>(i) - bar_width / 2); }

// Lays out 45 equal steps, with bar 0 centred on first and bar 45 on last. The same two ends map
// pointer positions to times, so drawing and seeking agree.
Geometry geometry(const tk::Rect& rect, float pixels_per_point)
{
    Geometry g;
    g.scale = std::max(pixels_per_point, 1.0f);
    g.plot = rect.shrink(12);
    g.bar_width = nearest(3 * g.scale) / g.scale;
    // A whole-pixel step keeps the gaps equal. It is never less than a bar's width, so bars in a
    // narrow rectangle touch rather than overlap, even if they then run past the plot.
    g.step = std::max(g.round_px((g.plot.max.x - g.plot.min.x) / 45), g.bar_width);
    // Centres the row, because rounding the step leaves a remainder. A plot from 12 to 468 at
    // scale 1 has a step of 10 and a span of 450, so first is 15 and last is 465.
    g.first = g.round_px((g.plot.min.x + g.plot.max.x) / 2 - 45 * g.step / 2);
    g.last = g.first + 45 * g.step;
    return g;
}

// Flags the bars nearest to the boundaries. Neighbouring boundaries can share a bar, so the number
// of flags may be lower than the number of boundaries.
std::array<std::uint8_t, BAR_COUNT> boundary_marks(
    std::span<const double> boundaries, double analysis_duration, float duration)
{
    std::array<std::uint8_t, BAR_COUNT> marks {};
    const double adur = std::isfinite(analysis_duration) && analysis_duration > 0
        ? analysis_duration
        : static_cast<double>(std::max(duration, 0.0f));
    // Written as a negation so that NaN, which fails each comparison, also returns no marks.
    if (!(adur > 0))
        return marks;
    for (double b : boundaries) {
        const auto f = static_cast<float>(std::clamp(b / adur, 0.0, 1.0));
        if (f > 0.0f && f < 0.99999994f) { // the smallest single above 0 up to the largest below 1
            // A boundary at 60 s of 240 s gives 0.25 × 45 = 11.25 and marks bar 11. The index can
            // reach 45, so BAR_COUNT must be at least 46.
            const float bar = std::round(f * 45.0f);
            marks[static_cast<std::size_t>(std::min(bar, 45.0f))] = 1;
        }
    }
    return marks;
}

// Bar i starts to fill when progress passes the bar before it and is full at its own position. At
// progress 0.5 the playhead is at 22.5: bar 22 is full, bar 23 half full and bar 24 empty. Bar 0
// is full from the start.
float fill_amount(int i, float progress)
{
    return smoothstep(std::clamp(45 * progress - static_cast<float>(i) + 1, 0.0f, 1.0f));
}

// Seconds are cut, not rounded, and minutes are not carried into hours: 75.9 of 3700 seconds reads
// "1:15 / 61:40". Negative times show as 0:00.
std::string time_text(float pointer_seconds, float duration)
{
    const auto format = [](float t) {
        const double s = std::max(static_cast<double>(t), 0.0);
        return fmt::format("{}:{:02}", static_cast<long long>(std::floor(s / 60)),
            static_cast<long long>(std::floor(std::fmod(s, 60))));
    };
    return fmt::format("{} / {}", format(std::max(pointer_seconds, 0.0f)), format(duration));
}

// Hashes the exact bits of the values in order, so a reordered list or -0.0 in place of 0.0 gives
// another result. It serves to notice changes for the trace.
std::uint64_t boundary_hash(std::span<const double> boundaries)
{
    SipState s;
    std::uint64_t length = 0;
    for (double b : boundaries) {
        s.block(std::bit_cast<std::uint64_t>(b));
        length += 8;
    }
    // The closing word holds the byte count in its top byte. Its other bytes stay zero because the
    // input consists of whole 8-byte values.
    s.block((length & 0xff) << 56);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// 64-bit FNV-1a over the bytes of the id; without an id the start value is returned. The loop
// variable must stay unsigned, since a sign-extended byte above 0x7F would change the hash.
std::uint64_t track_key(std::optional<std::string_view> item_id)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    if (item_id)
        for (unsigned char c : *item_id) {
            h ^= c;
            h *= 0x100000001b3ULL;
        }
    return h;
}

// Lets ImGui build the first visible rectangle and then copies its vertices and indices, shifted
// and recoloured, for the rest. That saves building the rounded outline again for each bar. It
// works only because size and rounding are shared.
void paint_same_size_rects(
    ImDrawList& list, std::span<const ImVec2> mins, ImVec2 size, std::span<const ImU32> colours, float rounding)
{
    // The first shape's vertices relative to its corner; reused from frame to frame for the space.
    static std::vector<ImDrawVert> vertices;
    static std::vector<ImDrawIdx> indices;
    bool kept = false;
    ImVec2 origin;
    const std::size_t n = std::min(mins.size(), colours.size());
    for (std::size_t i = 0; i < n; ++i) {
        const ImU32 colour = colours[i];
        if ((colour & IM_COL32_A_MASK) == 0)
            continue; // ImGui draws nothing either
        const ImVec2 min = mins[i];
        if (!kept) {
            const int first_vertex = list.VtxBuffer.Size;
            const int first_index = list.IdxBuffer.Size;
            const unsigned int base = list._VtxCurrentIdx;
            list.AddRectFilled(min, ImVec2(min.x + size.x, min.y + size.y), colour, rounding);
            // A shape that opened a new vertex range (large lists) is not kept: the next is drawn too.
            if (list._VtxCurrentIdx < base
                || list.VtxBuffer.Size - first_vertex != static_cast<int>(list._VtxCurrentIdx - base))
                continue;
            vertices.assign(list.VtxBuffer.Data + first_vertex, list.VtxBuffer.Data + list.VtxBuffer.Size);
            indices.resize(static_cast<std::size_t>(list.IdxBuffer.Size - first_index));
            // Stored relative to the shape's first vertex, so that each copy can add its own base.
            for (std::size_t k = 0; k < indices.size(); ++k)
                indices[k] = static_cast<ImDrawIdx>(list.IdxBuffer[first_index + static_cast<int>(k)] - base);
            origin = min;
            kept = true;
            continue;
        }
        const int vertex_count = static_cast<int>(vertices.size());
        // Must come before the base index and the write pointers are read: reserving may
        // reallocate the buffers or open a new vertex range, which restarts the index count.
        list.PrimReserve(static_cast<int>(indices.size()), vertex_count);
        const auto base = static_cast<ImDrawIdx>(list._VtxCurrentIdx);
        const ImVec2 d(min.x - origin.x, min.y - origin.y);
        const ImU32 clear = colour & ~IM_COL32_A_MASK;
        ImDrawVert* out = list._VtxWritePtr;
        for (const ImDrawVert& v : vertices) {
            out->pos = ImVec2(v.pos.x + d.x, v.pos.y + d.y);
            out->uv = v.uv;
            // Anti-aliased edges end in vertices of zero alpha. These stay transparent in the new
            // colour, so the soft border survives the recolouring.
            out->col = (v.col & IM_COL32_A_MASK) ? colour : clear;
            ++out;
        }
        list._VtxWritePtr = out;
        ImDrawIdx* idx = list._IdxWritePtr;
        for (const ImDrawIdx k : indices)
            *idx++ = static_cast<ImDrawIdx>(base + k);
        list._IdxWritePtr = idx;
        // PrimReserve only makes room. Without advancing both write pointers and this index, the
        // next primitive would write over this one.
        list._VtxCurrentIdx += static_cast<unsigned int>(vertex_count);
    }
}

// Runs the bar for one frame. The result carries a preview while a drag is under way and a commit
// when an accepted gesture ends; either may be empty.
Output show(tk::Context& ctx, const tk::Painter& base_painter, const tk::Rect& rect, const Input& in)
{
    tk::Memory& memory = ctx.memory();
    static const ImGuiID press_key = tk::id("floating-seekbar-primary-press");
    static const ImGuiID enabled_key = tk::id("floating-seekbar-was-enabled");
    static const ImGuiID fade_key = tk::id("floating-seekbar-analysis-fade");
    static const ImGuiID visual_key = tk::id("floating-seekbar-analysis-visual-trace");
    static const ImGuiID colours_key = tk::id("floating-seekbar-bar-colours");
    const double now = ImGui::GetTime();

    // 1–2. Presses anywhere in the window are recorded, with whether the bar was enabled before.
    const bool primary_pressed = ImGui::IsMouseClicked(0);
    const bool primary_released = ImGui::IsMouseReleased(0);
    if (primary_pressed) {
        const std::optional<ImVec2> origin = current_pointer();
        // Reads the flag stored by the previous frame, so a press that lands in the very frame the
        // bar becomes enabled does not count. With nothing stored yet the answer is false.
        const bool enabled_before = memory.get_or(enabled_key, false) && in.enabled;
        const bool inside = origin && inside_closed(rect, *origin);
        // Without a usable position the old press is dropped, so that a later release cannot be
        // matched to it.
        if (origin)
            memory.insert(press_key, PrimaryPress { in.item_id, *origin, enabled_before });
        else
            memory.remove(press_key);
        audio::seek_trace::record("seekbar primary press origin={} track={} enabled_before={} inside={}",
            debug_point(origin), debug_text(in.item_id), enabled_before, inside);
    }
    // Stored on each frame, and only after the press above has read the earlier value.
    memory.insert(enabled_key, in.enabled);

    // 3–4.
    const tk::Response response
        = tk::interact(ctx, rect, interaction_id(), in.enabled ? tk::Sense::click_and_drag() : tk::Sense::hover());
    base_painter.rect_filled(rect, BLACK, 10);
    const tk::Painter painter = base_painter.with_clip(rect);

    // 5. The analysis fades in from the frame it became ready.
    AnalysisFade* stored_fade = memory.get<AnalysisFade>(fade_key);
    if (!stored_fade) {
        memory.insert(fade_key, AnalysisFade {});
        stored_fade = memory.get<AnalysisFade>(fade_key);
    }
    AnalysisFade& fade_state = *stored_fade;
    // A new track starts as not ready. An analysis that is already there therefore still fades in,
    // from the first frame the track is shown.
    if (fade_state.track != in.item_id)
        fade_state = AnalysisFade { in.item_id, now, false };
    if (in.analysis_ready && !fade_state.ready)
        fade_state.started_at = now;
    // Updated after the comparison, which has to see the previous frame's value to find the moment
    // of change.
    fade_state.ready = in.analysis_ready;
    const float fade
        = in.analysis_ready ? platform::playback_overlay::analysis_fade(now - fade_state.started_at) : 0.0f;

    // 6–7.
    const Geometry g = geometry(rect, ctx.pixels_per_point());
    const float duration = std::max(in.duration, 0.0f);
    std::optional<ImVec2> pointer = response.pointer;
    if (pointer && (!std::isfinite(pointer->x) || !std::isfinite(pointer->y)))
        pointer.reset();
    if (!pointer)
        pointer = current_pointer();
    std::optional<float> pointer_time;
    // During a drag, and in the frame it ends, the pointer may lie outside the bar; its time is
    // then held to the track's two ends.
    if (pointer && (inside_closed(rect, *pointer) || response.dragged || response.drag_stopped)) {
        // With first 15, last 465 and a duration of 240 s, a pointer at 240 gives 0.5 and so 120
        // s. The tiny lower bound prevents a division by zero.
        pointer_time = duration > 0
            ? duration * std::clamp((pointer->x - g.first) / std::max(g.last - g.first, 0x1p-23f), 0.0f, 1.0f)
            : 0.0f;
    }

    // 8. Only a gesture begun on the bar, on this track, while it was enabled counts.
    Output out;
    const bool mouse_clicked = response.pointer_clicked;
    const bool clicked = response.clicked;
    const bool drag_stopped = response.drag_stopped;
    const PrimaryPress* press = memory.get<PrimaryPress>(press_key);
    const bool track_matches = press && press->track == in.item_id;
    const bool origin_inside = press && inside_closed(rect, press->origin);
    const bool release_valid = pointer.has_value();
    // The press must match in place, track and enabled state, and the bar must still be enabled
    // now. If the track changes between press and release, the gesture is dropped instead of
    // seeking in the new track.
    const bool accepted = press && press->enabled_before && origin_inside && track_matches && release_valid
        && (mouse_clicked || drag_stopped) && in.enabled;
    if (accepted) {
        audio::seek_trace::record(
            "seekbar response clicked={} mouse_clicked={} origin_inside={} track_matches={} release_valid={} "
            "drag_stopped={} dragged={} changed={} pointer={} rect=({:.1f},{:.1f})-({:.1f},{:.1f}) "
            "plot=({:.1f},{:.1f})-({:.1f},{:.1f}) duration={:.3f} position={:.3f} pointer_time={}",
            clicked, mouse_clicked, origin_inside, track_matches, release_valid, drag_stopped, response.dragged, false,
            debug_point(pointer), rect.min.x, rect.min.y, rect.max.x, rect.max.y, g.plot.min.x, g.plot.min.y,
            g.plot.max.x, g.plot.max.y, duration, in.position, debug_float(pointer_time));
        out.commit = pointer_time;
    } else if (clicked || drag_stopped) {
        audio::seek_trace::record("seekbar ignored gesture clicked={} mouse_clicked={} origin_inside={} "
                                  "track_matches={} release_valid={} drag_stopped={} enabled={}",
            clicked, mouse_clicked, origin_inside, track_matches, release_valid, drag_stopped, in.enabled);
    }
    // Done after the gesture is judged, since a click or the end of a drag is reported in the
    // release frame and still needs the stored press.
    if (primary_released)
        memory.remove(press_key);
    if (response.dragged && pointer_time)
        out.preview = pointer_time;

    // 9–10.
    float progress = 0;
    if (duration > 0) {
        // While dragging, the fill follows the pointer instead of the playback position.
        const float at = response.dragged && pointer_time ? *pointer_time : in.position;
        // A position that is not finite counts as 0, and the outer test keeps a zero duration from
        // being divided by.
        progress = std::clamp(std::isfinite(at) ? at : 0.0f, 0.0f, duration) / duration;
    }
    const bool waving = in.analysis_pending && !in.analysis_ready;
    float wave = waving ? platform::playback_overlay::pending_wave(now) : 0.0f;

    // 11.
    std::array<std::uint8_t, BAR_COUNT> marks {};
    if (in.analysis_ready && !in.boundaries.empty())
        marks = boundary_marks(in.boundaries, in.analysis_duration, duration);
    const int marked = static_cast<int>(std::count(marks.begin(), marks.end(), 1));
    const VisualState visual { in.item_id, in.analysis_pending, in.analysis_ready, in.boundaries.size(),
        boundary_hash(in.boundaries), std::bit_cast<std::uint64_t>(in.analysis_duration), marked };
    const VisualState* stored_visual = memory.get<VisualState>(visual_key);
    if (!stored_visual || !(*stored_visual == visual)) {
        audio::seek_trace::record("seekbar visual state track={} spinner={} pending={} ready={} boundaries={} "
                                  "boundary_hash={:016x} analysis_duration_seconds={:.6f} peak_bars={}",
            debug_text(in.item_id), in.analysis_pending && !in.analysis_ready, in.analysis_pending, in.analysis_ready,
            in.boundaries.size(), visual.hash, in.analysis_duration, marked);
        memory.insert(visual_key, visual);
    }

    // 12. The overlay's bars lie on the frame's, pixel for pixel.
    const float opacity = in.playing ? 1.0f : 0.45f;
    bool overlay_drew = false;
    if (in.native_overlay_allowed) {
        std::array<double, BAR_COUNT> centres {};
        // Centres are measured from the rectangle's left edge, whose own position is passed
        // separately. They come from the snapped left edges.
        for (int i = 0; i < BAR_COUNT; ++i)
            centres[static_cast<std::size_t>(i)] = g.left(i) + g.bar_width / 2 - rect.min.x;
        const float z = 1.0f;
        // -1 stands for no hover, as a pointer on the bar gives 0 or more.
        const double hover_x = pointer && (response.hovered || response.dragged) ? (pointer->x - rect.min.x) * z : -1.0;
        const std::optional<std::string_view> key
            = in.item_id ? std::optional<std::string_view>(*in.item_id) : std::nullopt;
        overlay_drew = sv_playback_overlay_seekbar_pending(centres.data(), marks.data(), BAR_COUNT, track_key(key),
            in.enabled, in.playing, rect.min.x * z, rect.min.y * z, rect.width() * z, rect.height() * z,
            (g.plot.min.y - rect.min.y) * z, g.plot.height() * z, g.bar_width * z, progress, duration,
            std::max(in.rate, 0.01f), std::min(opacity, 1.0f), hover_x, z, waving, now);
    }
    // The overlay draws the wave: the frame's bars hold still under it.
    if (overlay_drew)
        wave = 0;

    // 13. Each bar is one opaque colour: base, shade and fill composed over black.
    const bool any_marked = marked > 0;
    // Has to follow the overlay call, which may have set the wave to 0.
    const float pending_factor = platform::playback_overlay::pending_factor(wave);
    const tk::Premultiplied base
        = tk::linear_multiply(WHITE, in.analysis_ready ? 0.18f * opacity : opacity * 0.18f * pending_factor);
    const float dot_y = g.round_px(g.plot.min.y - 2 - g.bar_width);
    BarColours* colours = memory.get<BarColours>(colours_key);
    if (!colours) {
        memory.insert(colours_key, BarColours {});
        colours = memory.get<BarColours>(colours_key);
    }
    const std::uint32_t base_bits = std::bit_cast<std::uint32_t>(base);
    // During playback these values hold still and the cached colours are reused. While the
    // analysis is pending without the overlay, the wave alters the base and they are rebuilt.
    if (colours->base != base_bits || colours->ready != in.analysis_ready || colours->marks != marks
        || colours->fade != fade || colours->opacity != opacity) {
        *colours = BarColours { base_bits, in.analysis_ready, marks, fade, opacity, {}, {}, {} };
        for (int i = 0; i < BAR_COUNT; ++i) {
            ImU32 colour = tk::over(base, BLACK);
            const auto ui = static_cast<std::size_t>(i);
            if (in.analysis_ready) {
                // n becomes the next marked bar at or after i, and m below the marked bar before
                // n, or 0 if there is none. The shade rises from m towards n and drops again after
                // the mark.
                int n = -1;
                for (int k = i; k < BAR_COUNT; ++k)
                    if (marks[static_cast<std::size_t>(k)]) {
                        n = k;
                        break;
                    }
                tk::Premultiplied shade;
                if (n >= 0) {
                    int m = 0;
                    for (int k = n - 1; k >= 0; --k)
                        if (marks[static_cast<std::size_t>(k)]) {
                            m = k;
                            break;
                        }
                    float u = 1;
                    if (!marks[ui]) {
                        const int len = n - m;
                        u = n > m ? static_cast<float>(i - m) / static_cast<float>(len) : 1.0f;
                        const float k = len < 5 ? 5.0f : 4.0f;
                        // An exponential ramp, dark for most of the gap and steep just before the
                        // mark. With marks at 10 and 20, bar 15 has u = 0.5, which becomes about
                        // 0.119 and ends as gray 46.
                        u = std::clamp(std::expm1(k * u) / std::expm1(k), 0.0f, 1.0f);
                    }
                    // Two straight pieces that meet at 94: u = 0 gives 31, u = 0.5 gives 94 and u
                    // = 1 gives 173.
                    const float v = u < 0.5f ? 31 + 126 * u : 94 + 158 * (u - 0.5f);
                    shade = gray(static_cast<int>(std::min(nearest(v), 255.0f)));
                } else {
                    // Bars after the last mark get the darkest gray of the ramp; with no marks at
                    // all the bars share one flat tone.
                    shade = any_marked ? gray(31) : tk::linear_multiply(WHITE, 0.18f);
                }
                colours->shades[ui] = shade;
                colour = platform::playback_overlay::fading_bar(shade, fade, opacity, colour);
            }
            colours->unfilled[ui] = colour;
            // The same steps as for a partial fill with f = 1, so a bar does not change tone when
            // it switches to the cached colour.
            colours->filled[ui] = tk::over(tk::linear_multiply(tk::linear_multiply(ACCENT, 1.0f), opacity), colour);
        }
    }
    // The overlay fades the analysis in over them (the frame's bars and dots hold still under it).
    const bool overlay_fades = overlay_drew && in.analysis_ready && fade < 1
        && platform::playback_overlay::seek_overlay().fade_in(
            colours->shades, tk::over(base, BLACK), opacity, dot_y - rect.min.y, fade_state.started_at, now);

    // The bars and dots in one clip: the painter's calls, without a clip change per primitive.
    painter.clipped([&](ImDrawList& list) {
        std::array<ImVec2, BAR_COUNT> bar_mins;
        std::array<ImU32, BAR_COUNT> bar_colours;
        for (int i = 0; i < BAR_COUNT; ++i) {
            const auto ui = static_cast<std::size_t>(i);
            ImU32 colour = colours->unfilled[ui];
            if (in.enabled && !overlay_drew) {
                const float f = fill_amount(i, progress);
                // A marked bar takes the full accent as soon as its fill begins; the others blend
                // in gradually.
                if (marks[ui] || f == 1.0f)
                    colour = f > 0 ? colours->filled[ui] : colour;
                else if (f > 0)
                    colour = tk::over(tk::linear_multiply(tk::linear_multiply(ACCENT, f), opacity), colour);
            }
            const float left = g.left(i);
            const tk::Rect bar { ImVec2(left, g.plot.min.y), ImVec2(left + g.bar_width, g.plot.max.y) };
            bar_mins[ui] = bar.min;
            // Colour 0 has no alpha, so paint_same_size_rects skips bars that are out of view
            // while the arrays keep their indices.
            bar_colours[ui] = painter.is_visible(bar) ? ImGui::GetColorU32(colour) : 0;
        }
        paint_same_size_rects(list, bar_mins, ImVec2(g.bar_width, g.plot.max.y - g.plot.min.y), bar_colours, 2);
        for (int i = 0; i < BAR_COUNT; ++i) {
            const auto ui = static_cast<std::size_t>(i);
            const float left = g.left(i);
            if (marks[ui]) {
                const ImVec2 centre(left + g.bar_width / 2, dot_y + g.bar_width / 2);
                const float radius = g.bar_width / 2;
                if (radius > 0
                    && painter.is_visible(tk::Rect {
                        ImVec2(centre.x - radius, centre.y - radius), ImVec2(centre.x + radius, centre.y + radius) }))
                    list.AddCircleFilled(
                        centre, radius, ImGui::GetColorU32(platform::playback_overlay::fading_dot(fade)));
            }
        }
    });

    // 14–15.
    if (!overlay_drew && pointer && (response.hovered || response.dragged)) {
        // Held between the first and last bar centres, the same range that pointer times use, so
        // the line stands where a seek would land.
        const float x = g.round_px(std::clamp(pointer->x, g.first, g.last));
        const float cy = rect.center().y;
        painter.rect_filled(
            tk::Rect { ImVec2(x - 1.5f, cy - 16), ImVec2(x + 1.5f, cy + 16) }, tk::rgb(255, 191, 72), 1);
    }
    if (pointer_time)
        tooltip::show_at_fixed_top_y(ctx, response, time_text(*pointer_time, duration),
            response.hovered || response.dragged, pointer ? pointer->x : rect.center().x, in.tooltip_top_y);

    // 16.
    if (waving && !overlay_drew)
        ctx.request_repaint_after(33ms);
    else if (overlay_fades)
        // The frame the fade ends in (from then on it draws the faded bars itself).
        ctx.request_repaint_after(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(
                                      fade_state.started_at + platform::playback_overlay::ANALYSIS_FADE_SECONDS - now))
            + 1ms);
    else if (in.analysis_ready && fade < 1)
        ctx.request_repaint_after(16ms);
    return out;
}

} // namespace widgets::seekbar
