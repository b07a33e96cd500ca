/*
 * Keeps and draws two overlays that move between application frames: a play ring whose green
 * pulses, and a seek bar with a progress fill, a pending wave and a fade-in. The update calls
 * store geometry and timing, paint() works out the current look from the clock, and next_change()
 * says how soon it will differ. Both overlays refuse updates until they have a window. Occlusion
 * rectangles are cut out of the painted area, so whatever lies there stays uncovered. The C
 * functions at the end check their pointers and forward to one shared instance of each overlay.
 */
#include "platform/playback_overlay.h"

#include "tk/colors.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace platform::playback_overlay {
namespace {

    constexpr double DIM_GREEN = 0.65;
    constexpr double BASE_GREEN = 1.0;

    // Maps 0 to 0, 0.5 to 0.5 and 1 to 1 with zero slope at both ends. It does not clamp, so
    // callers must pass a value from 0 to 1.
    double smoothstep(double x) { return x * x * (3 - 2 * x); }

    bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

    // `a` minus `cut`: up to four rectangles around the cut.
    void subtract(const tk::Rect& a, const tk::Rect& cut, std::vector<tk::Rect>& out)
    {
        const tk::Rect i = a.intersect(cut);
        if (!i.is_positive()) {
            out.push_back(a);
            return;
        }
        const auto add = [&](tk::Rect r) {
            if (r.is_positive())
                out.push_back(r);
        };
        // The first two pieces span the full width above and below the cut, the other two only its
        // height, so no two overlap. Cutting (4,4)–(6,6) from (0,0)–(10,10) leaves (0,0)–(10,4),
        // (0,6)–(10,10), (0,4)–(4,6) and (6,4)–(10,6). Pieces without area are dropped, so a cut
        // covering all of `a` leaves nothing.
        add({ a.min, ImVec2(a.max.x, i.min.y) });
        add({ ImVec2(a.min.x, i.max.y), a.max });
        add({ ImVec2(a.min.x, i.min.y), ImVec2(i.min.x, i.max.y) });
        add({ ImVec2(i.max.x, i.min.y), ImVec2(a.max.x, i.max.y) });
    }

} // namespace

double monotonic_seconds()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One pulse per unit of u, of which only the fraction counts: 0.65 at u = 0, 0.825 at 0.25, 1.0 at
// 0.5 and back to 0.65 towards 1.
double pulse_green(double u)
{
    u = u - std::floor(u);
    if (u < 0.5)
        return DIM_GREEN + (BASE_GREEN - DIM_GREEN) * smoothstep(2 * u);
    return BASE_GREEN - (BASE_GREEN - DIM_GREEN) * smoothstep(2 * u - 1);
}

float pending_wave(double time)
{
    // fmod keeps the sign of its first argument, so a negative time needs the shift into the
    // 5-second cycle.
    double t = std::fmod(time, 5.0);
    if (t < 0)
        t += 5;
    const auto ease = [](double x) {
        const auto v = static_cast<float>(std::clamp(x, 0.0, 1.0));
        return v * v * (3 - 2 * v);
    };
    // q eases from 1 to 0 during the first 1.55 s and back to 1 over the remaining 3.45 s. The
    // bell curve over q therefore peaks at 1.0 at t = 1.55 and is about 0.035 at the ends of the
    // cycle, so it stays above 0.
    const double q = t <= 1.55 ? 1 - ease(t / 1.55) : ease((t - 1.55) / 3.45);
    return static_cast<float>(std::exp(-0.5 * std::pow(2.5893657 * q, 2)));
}

// A wave of 0 means no wave is running and leaves the opacity alone; a running one scales it
// between 0.92 and 1.0.
float pending_factor(float wave) { return wave > 0 ? 0.92f + 0.08f * wave : 1.0f; }

ImU32 unlit_bar(float opacity, float wave)
{
    return tk::over(
        tk::linear_multiply(tk::opaque(255, 255, 255), opacity * 0.18f * pending_factor(wave)), tk::rgb(0, 0, 0));
}

float analysis_fade(double since) { return static_cast<float>(std::clamp(since / ANALYSIS_FADE_SECONDS, 0.0, 1.0)); }

tk::Premultiplied faded(tk::Premultiplied c, float a)
{
    // Alpha is rounded to a whole step first and the channels are scaled by that same value, so no
    // channel exceeds alpha, as premultiplied colour requires. With a = 0.5, alpha is 128 and a
    // channel of 173 becomes 87. The incoming c.a is not used: the shade counts as opaque.
    const float alpha = std::min(std::round(std::clamp(a, 0.0f, 1.0f) * 255), 255.0f);
    const auto ch = [&](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v * alpha / 255.0f)); };
    return { ch(c.r), ch(c.g), ch(c.b), static_cast<std::uint8_t>(alpha) };
}

ImU32 fading_bar(tk::Premultiplied shade, float fade, float opacity, ImU32 base)
{
    return tk::over(faded(shade, fade * opacity), base);
}

ImU32 fading_dot(float fade) { return tk::over(faded(tk::opaque(173, 173, 173), fade), tk::rgb(0, 0, 0)); }

PlayRing::PlayRing(Clock clock)
    : m_clock(std::move(clock))
{
}

void PlayRing::set_window(std::optional<ImVec2> size) { m_window = size; }

void PlayRing::trace(const char* format, ...) const
{
    if (!std::getenv("SORVANE_RING_TRACE"))
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// The ring's own time. Speed 1 lets it run with the clock from m_begin; speed 0 freezes it at
// m_offset, which is how suspend() stops the pulse.
double PlayRing::layer_time() const { return (m_clock() - m_begin) * m_speed + m_offset; }

double PlayRing::phase() const
{
    if (!m_pulsing)
        return 0;
    // One pulse lasts one second of layer time, so the phase stands still while the ring is
    // suspended.
    const double elapsed = layer_time() - m_pulse_start;
    return elapsed - std::floor(elapsed);
}

double PlayRing::green() const { return m_pulsing ? pulse_green(phase()) : m_model_green; }

bool PlayRing::update(bool visible, bool pulse_requested, double cx, double cy, double radius, double line_width)
{
    if (!m_window)
        return false;
    // The ring comes into being with the first visible update; until then hidden updates report
    // false and change nothing.
    if (!m_exists) {
        if (!visible)
            return false;
        m_exists = true;
    }
    const double now = m_clock();
    if (m_suspended) {
        // m_offset holds the time at which the ring was frozen. Moving m_begin back by that much
        // continues the pulse without a jump: frozen at 3.2 and resumed at clock 100, m_begin
        // becomes 96.8 and layer_time() gives 3.2 again.
        const double phase = m_offset;
        trace("ring-native resume phase=%.6f green=%.6f time=%.6f\n", phase, m_suspended_green, now);
        m_speed = 1;
        m_offset = 0;
        m_begin = now - phase;
        m_suspended = false;
    }
    // Unusable geometry hides the ring, but the call still returns true.
    const bool v
        = visible && std::isfinite(cx) && std::isfinite(cy) && finite_positive(radius) && finite_positive(line_width);
    // m_hidden still holds the inverse of the previous visibility, so equality here means that
    // visibility changed.
    if (v == m_hidden)
        trace("ring-native visible=%d pulse_requested=%d time=%.6f\n", v ? 1 : 0, pulse_requested ? 1 : 0, now);
    m_hidden = !v;
    const bool pulse = pulse_requested && v;
    // Only a change of the pulse state stamps a new start, so repeated updates do not restart the
    // pulse. This must follow the resume step, because layer_time() is frozen until then.
    if (pulse != m_pulsing) {
        trace("ring-native pulse=%d time=%.6f\n", pulse ? 1 : 0, now);
        m_pulsing = pulse;
        if (pulse) {
            m_model_green = DIM_GREEN;
            m_pulse_start = layer_time();
        } else {
            m_model_green = BASE_GREEN;
        }
    }
    if (v) {
        const tk::Rect rect { ImVec2(static_cast<float>(cx - radius), static_cast<float>(cy - radius)),
            ImVec2(static_cast<float>(cx + radius), static_cast<float>(cy + radius)) };
        if (!m_ellipse || !(*m_ellipse == rect))
            m_ellipse = rect;
        // Width changes of up to 0.01 are ignored and the stored width stays.
        if (std::abs(m_line_width - line_width) > 0.01)
            m_line_width = line_width;
    }
    return true;
}

// Freezes the pulse and returns the green level at that moment, or −1 when there is no ring.
// Further calls return the same level until update() resumes the ring.
double PlayRing::suspend()
{
    if (!m_window || !m_exists)
        return -1.0;
    if (!m_suspended) {
        m_suspended_green = green();
        // Has to be read before the speed becomes 0, since layer_time() would otherwise return the
        // old offset.
        const double phase = layer_time();
        trace("ring-native suspend phase=%.6f green=%.6f time=%.6f\n", phase, m_suspended_green, m_clock());
        m_speed = 0;
        m_offset = phase;
        m_suspended = true;
    }
    return m_suspended_green;
}

void PlayRing::set_occlusions(std::span<const double> rects)
{
    if (!m_window || !m_exists)
        return;
    // The same rectangles in a window of the same size change nothing, so the rebuild counter
    // rises only for real changes.
    if (std::equal(rects.begin(), rects.end(), m_occlusions.begin(), m_occlusions.end())
        && m_occlusion_bounds.x == m_window->x && m_occlusion_bounds.y == m_window->y)
        return;
    trace("ring-mask rectangles=%zu time=%.6f\n", rects.size() / 4, m_clock());
    m_occlusions.assign(rects.begin(), rects.end());
    m_occlusion_bounds = *m_window;
    ++m_occlusion_rebuilds;
}

std::vector<tk::Rect> cut_out(const tk::Rect& bounds, std::span<const double> occlusions)
{
    std::vector<tk::Rect> pieces { bounds };
    // Four numbers make one rectangle: x, y, width, height; an incomplete group at the end is
    // ignored. Each cut is applied to what the earlier ones left, so the pieces stay disjoint even
    // when the cuts overlap. Without cuts the result is the bounds alone, and with everything
    // covered it is empty.
    for (std::size_t i = 0; i + 3 < occlusions.size(); i += 4) {
        const tk::Rect cut
            = tk::Rect::from_size(ImVec2(static_cast<float>(occlusions[i]), static_cast<float>(occlusions[i + 1])),
                ImVec2(static_cast<float>(occlusions[i + 2]), static_cast<float>(occlusions[i + 3])));
        std::vector<tk::Rect> next;
        for (const tk::Rect& piece : pieces)
            subtract(piece, cut, next);
        pieces = std::move(next);
    }
    return pieces;
}

std::vector<tk::Rect> PlayRing::regions() const
{
    if (!shown() || !m_ellipse)
        return {};
    // Half of the stroke lies outside the radius, and 1 more is added as a margin: a line width of
    // 3 gives a reach of 2.5.
    const float reach = static_cast<float>(m_line_width / 2 + 1);
    return { tk::Rect { ImVec2(m_ellipse->min.x - reach, m_ellipse->min.y - reach),
        ImVec2(m_ellipse->max.x + reach, m_ellipse->max.y + reach) } };
}

std::vector<tk::Rect> PlayRing::visible_pieces() const
{
    if (!m_ellipse)
        return {};
    const float reach = static_cast<float>(m_line_width / 2 + 1);
    return cut_out(tk::Rect { ImVec2(m_ellipse->min.x - reach, m_ellipse->min.y - reach),
                       ImVec2(m_ellipse->max.x + reach, m_ellipse->max.y + reach) },
        m_occlusions);
}

void PlayRing::paint(ImDrawList& list) const
{
    if (!shown() || !m_ellipse)
        return;
    const ImVec2 centre = m_ellipse->center();
    const float radius = m_ellipse->width() / 2;
    const auto g = static_cast<int>(std::lround(std::clamp(green(), 0.0, 1.0) * 255));
    const ImU32 colour = IM_COL32(0, g, 0, 255);
    // The whole circle is drawn once for each piece and clipped to it. Because the pieces do not
    // overlap, no part of the ring is blended twice.
    for (const tk::Rect& piece : visible_pieces()) {
        list.PushClipRect(piece.min, piece.max, true);
        list.AddCircle(centre, radius, colour, 64, static_cast<float>(m_line_width));
        list.PopClipRect();
    }
}

// Only a pulsing ring needs repainting by itself, about 30 times a second; a steady one waits for
// the next update.
std::optional<tk::FrameClock::duration> PlayRing::next_change() const
{
    if (shown() && m_ellipse && m_pulsing)
        return std::chrono::milliseconds(33);
    return std::nullopt;
}

PlayRing& ring()
{
    static PlayRing instance;
    return instance;
}

SeekOverlay::SeekOverlay(Clock clock, std::function<int()> frame)
    : m_clock(std::move(clock))
    , m_frame(std::move(frame))
{
}

int SeekOverlay::frame() const
{
    if (m_frame)
        return m_frame();
    return ImGui::GetCurrentContext() ? ImGui::GetFrameCount() : 0;
}

bool SeekOverlay::update(std::span<const double> bar_x, std::span<const std::uint8_t> bar_marked,
    std::uint64_t track_key, bool enabled, bool playing, tk::Rect rect, double bar_y, double bar_height,
    double bar_width, double progress, double duration_s, double rate, double opacity, double hover_x, double scale,
    bool pending, double time)
{
    // Rejected input leaves the previous state as it was, including the frame stamp. The marks may
    // outnumber the bars, but not the other way round.
    if (!m_window || !std::isfinite(rect.min.x) || !std::isfinite(rect.min.y) || !std::isfinite(rect.width())
        || !(rect.width() > 0) || !finite_positive(rect.height()) || bar_x.empty() || bar_x.size() > 256
        || bar_marked.size() < bar_x.size())
        return false;
    // The visibility checks compare this stamp with the current frame, so the overlay disappears
    // in any frame that did not update it.
    m_updated_frame = frame();
    m_pending = pending && std::isfinite(time);
    // The geometry is stored here as well because the next check may return early. A pending bar
    // with duration 0 has no fill, yet its wave still needs the bars and the rectangle.
    if (m_pending) {
        follow(time);
        m_unlit_opacity = std::isfinite(opacity) ? static_cast<float>(std::clamp(opacity, 0.0, 1.0)) : 0.0f;
        m_bar_x.assign(bar_x.begin(), bar_x.end());
        m_rect = rect;
        m_bar_y = bar_y;
        m_bar_height = bar_height;
        m_bar_width = bar_width;
        m_scale = scale;
    }
    // Written as a negation so that a NaN duration also ends here. An infinite one passes and is
    // turned into 0 below, which makes progress() return the stored fraction.
    if (!(duration_s > 0) || !enabled) {
        m_visible = false;
        m_has_timing = false;
        return true;
    }
    const double r = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
    const double s = std::isfinite(duration_s) ? duration_s : 0.0;
    const double rate_used = std::isfinite(rate) ? std::max(rate, 0.01) : 1.0;
    const double p = std::isfinite(opacity) ? std::clamp(opacity, 0.0, 1.0) : 0.0;
    const double now = m_clock();
    // The running prediction stays while the frame's position agrees with it (a frame's position
    // lags the output by up to a frame), so that the fill does not stutter from frame to frame.
    const double predicted = m_has_timing && playing && m_playing ? std::max(now - m_wall, 0.0) * m_rate : 0.0;
    // Example at rate 1: position 10.0 was stored at clock 100. At 100.5 the prediction is 10.5,
    // so a frame reporting 10.48 keeps the running timing, while a seek to 30 differs by more than
    // 0.06 s and starts it anew. A change of track, duration, rate, opacity or play state does so
    // too.
    const bool keep = m_has_timing && m_track == track_key && std::abs(r * s - (m_position + predicted)) <= 0.06
        && std::abs(m_duration - s) <= 0.01 && std::abs(m_rate - rate_used) <= 0.001 && std::abs(m_opacity - p) <= 0.001
        && m_playing == playing;
    if (!keep) {
        m_has_timing = true;
        m_track = track_key;
        m_position = r * s;
        m_progress = r;
        m_duration = s;
        m_rate = rate_used;
        m_opacity = p;
        m_playing = playing;
        m_wall = now;
    }
    m_visible = true;
    m_bar_x.assign(bar_x.begin(), bar_x.end());
    m_marked.assign(bar_marked.begin(), bar_marked.begin() + static_cast<std::ptrdiff_t>(bar_x.size()));
    m_rect = rect;
    m_bar_y = bar_y;
    m_bar_height = bar_height;
    m_bar_width = bar_width;
    m_scale = scale;
    m_hover_x = hover_x;
    return true;
}

void SeekOverlay::follow(double time)
{
    // The wave and the fade run on the clock, in step with the frame's time.
    const double offset = time - m_clock();
    // The offset is kept while it drifts by no more than 0.25 s, so small differences in frame
    // timing do not make the wave or the fade jump.
    if (!m_time_offset || std::abs(*m_time_offset - offset) > 0.25)
        m_time_offset = offset;
}

// Must follow a successful update() in the same frame, since shown() depends on that frame's
// stamp. It needs exactly one shade per bar and is refused while the wave is pending.
bool SeekOverlay::fade_in(
    std::span<const tk::Premultiplied> shades, ImU32 base, float opacity, double dot_y, double started, double time)
{
    if (!shown() || m_pending || shades.size() != m_bar_x.size() || !std::isfinite(started) || !std::isfinite(time)
        || !std::isfinite(dot_y) || !std::isfinite(opacity))
        return false;
    follow(time);
    // Ties the fade to this update: once a later frame updates the overlay, the fade ends unless
    // fade_in() is called again.
    m_fade_frame = m_updated_frame;
    m_shades.assign(shades.begin(), shades.end());
    m_base = base;
    m_dot_y = dot_y;
    m_fade_start = started;
    m_fade_opacity = std::clamp(opacity, 0.0f, 1.0f);
    return true;
}

bool SeekOverlay::hide()
{
    if (!m_window)
        return false;
    m_visible = false;
    m_pending = false;
    // Makes the next update start its timing afresh instead of continuing the old prediction.
    m_has_timing = false;
    return true;
}

void SeekOverlay::set_occlusions(std::span<const double> rects) { m_occlusions.assign(rects.begin(), rects.end()); }

bool SeekOverlay::shown() const { return m_window && m_visible && !m_bar_x.empty() && m_updated_frame == frame(); }

bool SeekOverlay::waving() const { return m_window && m_pending && !m_bar_x.empty() && m_updated_frame == frame(); }

bool SeekOverlay::fading() const { return shown() && !m_pending && m_fade_frame == m_updated_frame; }

float SeekOverlay::fade() const
{
    // The offset converts this object's clock to the frame's time, in which m_fade_start is given.
    return fading() ? analysis_fade(m_clock() + m_time_offset.value_or(0) - m_fade_start) : 0.0f;
}

float SeekOverlay::wave() const { return waving() ? pending_wave(m_clock() + m_time_offset.value_or(0)) : 0.0f; }

// Extrapolates from the last stored position, so the fill advances between updates. Position 30 of
// 120 s at rate 1 gives 0.3 after 6 s; the clamp holds it at 1 once the end is reached.
double SeekOverlay::progress() const
{
    if (m_duration <= 0)
        return m_progress;
    const double elapsed = m_playing ? std::max(m_clock() - m_wall, 0.0) * m_rate : 0.0;
    return std::clamp((m_position + elapsed) / m_duration, 0.0, 1.0);
}

double SeekOverlay::bar_opacity(std::size_t i) const
{
    if (!shown() || i >= m_bar_x.size())
        return 0;
    // e is the distance between neighbouring bars as a fraction of the whole, and c is this bar's
    // place. A bar lights up while progress goes from c − e to c. With five bars, bar 2 has c =
    // 0.5 and is half lit at progress 0.375. The first bar, and a single one, are fully lit from
    // the start.
    const double e = m_bar_x.size() < 2 ? 1.0 : 1.0 / static_cast<double>(m_bar_x.size() - 1);
    const double c = e * static_cast<double>(i);
    double x = smoothstep(std::clamp((e + progress() - c) / e, 0.0, 1.0));
    // A marked bar skips the gradual lighting and takes the full opacity as soon as progress
    // begins to reach it.
    if (m_marked[i] && x > 0)
        x = 1;
    return m_opacity * x;
}

std::vector<tk::Rect> SeekOverlay::regions() const
{
    if (!shown() && !waving() && !fading())
        return {};
    return { m_rect };
}

void SeekOverlay::paint(ImDrawList& list) const
{
    const bool fill = shown();
    const bool unlit = waving();
    const bool fading_in = fading();
    if (!fill && !unlit && !fading_in)
        return;
    const auto s = static_cast<float>(m_scale);
    const auto width = static_cast<float>(m_bar_width);
    const float top = m_rect.min.y + static_cast<float>(m_bar_y);
    const float bottom = top + static_cast<float>(m_bar_height);
    // bar_x gives bar centres before scaling, whereas the bar's width, top and height are used as
    // they are. A centre of 20 at scale 2 with a width of 4 starts 38 from the rectangle's left
    // edge.
    const auto left = [&](std::size_t i) { return m_rect.min.x + s * static_cast<float>(m_bar_x[i]) - width / 2; };
    const ImU32 unlit_colour = unlit ? unlit_bar(m_unlit_opacity, wave()) : 0;
    const float f = fading_in ? fade() : 0.0f;
    // Layers go down in a fixed order within each piece: the unlit or fading bars, then the fill,
    // then the hover line. A different order would hide the fill under the black backing.
    for (const tk::Rect& piece : cut_out(m_rect, m_occlusions)) {
        list.PushClipRect(piece.min, piece.max, true);
        if (unlit) {
            // The bars stand on the seek bar's black: black under them, edges and all, then the bars.
            const float grow = 1.5f * s;
            list.AddRectFilled(ImVec2(left(0) - grow, top - grow),
                ImVec2(left(m_bar_x.size() - 1) + width + grow, bottom + grow), IM_COL32(0, 0, 0, 255));
            for (std::size_t i = 0; i < m_bar_x.size(); ++i)
                list.AddRectFilled(ImVec2(left(i), top), ImVec2(left(i) + width, bottom), unlit_colour, 2 * s);
        } else if (fading_in) {
            // The same over black, with the dots above the marked bars.
            const float grow = 1.5f * s;
            const float dot_top = m_rect.min.y + static_cast<float>(m_dot_y);
            list.AddRectFilled(ImVec2(left(0) - grow, std::min(top, dot_top) - grow),
                ImVec2(left(m_bar_x.size() - 1) + width + grow, bottom + grow), IM_COL32(0, 0, 0, 255));
            for (std::size_t i = 0; i < m_bar_x.size(); ++i)
                list.AddRectFilled(ImVec2(left(i), top), ImVec2(left(i) + width, bottom),
                    fading_bar(m_shades[i], f, m_fade_opacity, m_base), 2 * s);
            const ImU32 dot = fading_dot(f);
            for (std::size_t i = 0; i < m_bar_x.size(); ++i)
                if (m_marked[i] && width > 0)
                    list.AddCircleFilled(ImVec2(left(i) + width / 2, dot_top + width / 2), width / 2, dot);
        }
        // A pending bar without a usable duration has neither fill nor hover line. The clip
        // rectangle must still be popped before moving on to the next piece.
        if (!fill) {
            list.PopClipRect();
            continue;
        }
        for (std::size_t i = 0; i < m_bar_x.size(); ++i) {
            const double a = bar_opacity(i);
            if (!(a > 0))
                continue;
            const auto alpha = static_cast<int>(std::lround(a * 255));
            list.AddRectFilled(
                ImVec2(left(i), top), ImVec2(left(i) + width, bottom), IM_COL32(240, 194, 46, alpha), 2 * s);
        }
        // A negative or non-finite hover position means no line. Otherwise the line is 3 × scale
        // wide and centred on the position.
        if (std::isfinite(m_hover_x) && m_hover_x >= 0) {
            const float x = m_rect.min.x + static_cast<float>(m_hover_x) - 1.5f * s;
            list.AddRectFilled(ImVec2(x, m_rect.min.y + 2 * s), ImVec2(x + 3 * s, m_rect.max.y - 2 * s),
                IM_COL32(255, 191, 72, 255), 1);
        }
        list.PopClipRect();
    }
}

// The wave is asked about first and the unfinished fade second, as the fade needs the shorter
// interval than the moving fill. A paused, invisible or finished fill asks for no repaint.
std::optional<tk::FrameClock::duration> SeekOverlay::next_change() const
{
    if (waving())
        return std::chrono::milliseconds(33);
    // A 0.14-s motion the frame drew at 16 ms: one look per frame of a 60-Hz display.
    if (fading() && fade() < 1)
        return std::chrono::milliseconds(16);
    if (shown() && m_playing && m_opacity > 0 && m_duration > 0 && progress() < 1)
        return std::chrono::milliseconds(33);
    return std::nullopt;
}

SeekOverlay& seek_overlay()
{
    static SeekOverlay instance;
    return instance;
}

std::vector<double> flatten(std::span<const tk::Rect> rects, float scale)
{
    // The floor keeps a zero or negative scale from collapsing or mirroring the rectangles. At
    // scale 2, (10,20)–(30,50) becomes 20, 40, 40, 60.
    const float s = std::max(scale, 0.01f);
    std::vector<double> out;
    out.reserve(rects.size() * 4);
    for (const tk::Rect& r : rects) {
        out.push_back(static_cast<double>(r.min.x * s));
        out.push_back(static_cast<double>(r.min.y * s));
        out.push_back(static_cast<double>((r.max.x - r.min.x) * s));
        out.push_back(static_cast<double>((r.max.y - r.min.y) * s));
    }
    return out;
}

void set_occlusion(std::span<const tk::Rect> rects, float scale)
{
    const std::vector<double> flat = flatten(rects, scale);
    // The count is in rectangles, not numbers; the receiver multiplies it by four. An empty list
    // passes a count of 0, which clears the earlier occlusions.
    sv_play_ring_set_occlusions(flat.data(), rects.size());
    sv_playback_overlay_set_occlusions(flat.data(), rects.size());
}

} // namespace platform::playback_overlay

using platform::playback_overlay::ring;

bool sv_play_ring_update(bool visible, bool pulse_requested, double cx, double cy, double radius, double line_width)
{
    return ring().update(visible, pulse_requested, cx, cy, radius, line_width);
}

double sv_play_ring_suspend() { return ring().suspend(); }

void sv_play_ring_set_occlusions(const double* rects, std::size_t count)
{
    // A null pointer is accepted only with a count of 0, where it means an empty list; with any
    // other count the old occlusions stay.
    if (count > 0 && !rects)
        return;
    ring().set_occlusions(std::span<const double>(rects, rects ? count * 4 : 0));
}

bool sv_playback_overlay_seekbar(const double* bar_x, const std::uint8_t* bar_marked, std::size_t count,
    std::uint64_t track_key, bool enabled, bool playing, double origin_x, double origin_y, double width, double height,
    double bar_y, double bar_height, double bar_width, double progress, double duration_s, double rate, double opacity,
    double hover_x, double scale)
{
    // With pending false the time of 0 is not used.
    return sv_playback_overlay_seekbar_pending(bar_x, bar_marked, count, track_key, enabled, playing, origin_x,
        origin_y, width, height, bar_y, bar_height, bar_width, progress, duration_s, rate, opacity, hover_x, scale,
        false, 0);
}

bool sv_playback_overlay_seekbar_pending(const double* bar_x, const std::uint8_t* bar_marked, std::size_t count,
    std::uint64_t track_key, bool enabled, bool playing, double origin_x, double origin_y, double width, double height,
    double bar_y, double bar_height, double bar_width, double progress, double duration_s, double rate, double opacity,
    double hover_x, double scale, bool pending, double time)
{
    // Checked before the spans are built, because update() sees only spans and cannot detect a
    // null pointer.
    if (!bar_x || !bar_marked || count == 0 || count > 256)
        return false;
    const tk::Rect rect = tk::Rect::from_size(ImVec2(static_cast<float>(origin_x), static_cast<float>(origin_y)),
        ImVec2(static_cast<float>(width), static_cast<float>(height)));
    return platform::playback_overlay::seek_overlay().update(std::span<const double>(bar_x, count),
        std::span<const std::uint8_t>(bar_marked, count), track_key, enabled, playing, rect, bar_y, bar_height,
        bar_width, progress, duration_s, rate, opacity, hover_x, scale, pending, time);
}

bool sv_playback_overlay_hide() { return platform::playback_overlay::seek_overlay().hide(); }

void sv_playback_overlay_set_occlusions(const double* rects, std::size_t count)
{
    if (count > 0 && !rects)
        return;
    platform::playback_overlay::seek_overlay().set_occlusions(std::span<const double>(rects, rects ? count * 4 : 0));
}
