#include "platform/playback_overlay.h"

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

double pulse_green(double u)
{
    u = u - std::floor(u);
    if (u < 0.5)
        return DIM_GREEN + (BASE_GREEN - DIM_GREEN) * smoothstep(2 * u);
    return BASE_GREEN - (BASE_GREEN - DIM_GREEN) * smoothstep(2 * u - 1);
}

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

double PlayRing::layer_time() const { return (m_clock() - m_begin) * m_speed + m_offset; }

double PlayRing::phase() const
{
    if (!m_pulsing)
        return 0;
    const double elapsed = layer_time() - m_pulse_start;
    return elapsed - std::floor(elapsed);
}

double PlayRing::green() const { return m_pulsing ? pulse_green(phase()) : m_model_green; }

bool PlayRing::update(bool visible, bool pulse_requested, double cx, double cy, double radius, double line_width)
{
    if (!m_window)
        return false;
    if (!m_exists) {
        if (!visible)
            return false;
        m_exists = true;
    }
    const double now = m_clock();
    if (m_suspended) {
        const double phase = m_offset;
        trace("ring-native resume phase=%.6f green=%.6f time=%.6f\n", phase, m_suspended_green, now);
        m_speed = 1;
        m_offset = 0;
        m_begin = now - phase;
        m_suspended = false;
    }
    const bool v
        = visible && std::isfinite(cx) && std::isfinite(cy) && finite_positive(radius) && finite_positive(line_width);
    if (v == m_hidden)
        trace("ring-native visible=%d pulse_requested=%d time=%.6f\n", v ? 1 : 0, pulse_requested ? 1 : 0, now);
    m_hidden = !v;
    const bool pulse = pulse_requested && v;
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
        if (std::abs(m_line_width - line_width) > 0.01)
            m_line_width = line_width;
    }
    return true;
}

double PlayRing::suspend()
{
    if (!m_window || !m_exists)
        return -1.0;
    if (!m_suspended) {
        m_suspended_green = green();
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
    if (std::equal(rects.begin(), rects.end(), m_occlusions.begin(), m_occlusions.end())
        && m_occlusion_bounds.x == m_window->x && m_occlusion_bounds.y == m_window->y)
        return;
    trace("ring-mask rectangles=%zu time=%.6f\n", rects.size() / 4, m_clock());
    m_occlusions.assign(rects.begin(), rects.end());
    m_occlusion_bounds = *m_window;
    ++m_occlusion_rebuilds;
}

std::vector<tk::Rect> PlayRing::visible_pieces() const
{
    std::vector<tk::Rect> pieces;
    if (!m_ellipse)
        return pieces;
    const float reach = static_cast<float>(m_line_width / 2 + 1);
    pieces.push_back(tk::Rect { ImVec2(m_ellipse->min.x - reach, m_ellipse->min.y - reach),
        ImVec2(m_ellipse->max.x + reach, m_ellipse->max.y + reach) });
    for (std::size_t i = 0; i + 3 < m_occlusions.size(); i += 4) {
        const tk::Rect cut
            = tk::Rect::from_size(ImVec2(static_cast<float>(m_occlusions[i]), static_cast<float>(m_occlusions[i + 1])),
                ImVec2(static_cast<float>(m_occlusions[i + 2]), static_cast<float>(m_occlusions[i + 3])));
        std::vector<tk::Rect> next;
        for (const tk::Rect& piece : pieces)
            subtract(piece, cut, next);
        pieces = std::move(next);
    }
    return pieces;
}

void PlayRing::paint(tk::Context& ctx, ImDrawList& list, float zoom) const
{
    if (!shown() || !m_ellipse)
        return;
    const float z = std::max(zoom, 0.01f);
    const ImVec2 centre(m_ellipse->center().x / z, m_ellipse->center().y / z);
    const float radius = m_ellipse->width() / 2 / z;
    const auto g = static_cast<int>(std::lround(std::clamp(green(), 0.0, 1.0) * 255));
    const ImU32 colour = IM_COL32(0, g, 0, 255);
    for (const tk::Rect& piece : visible_pieces()) {
        list.PushClipRect(ImVec2(piece.min.x / z, piece.min.y / z), ImVec2(piece.max.x / z, piece.max.y / z), false);
        list.AddCircle(centre, radius, colour, 64, static_cast<float>(m_line_width) / z);
        list.PopClipRect();
    }
    if (m_pulsing && !ctx.minimized())
        ctx.request_repaint_after(std::chrono::milliseconds(33));
}

PlayRing& ring()
{
    static PlayRing instance;
    return instance;
}

std::vector<double> flatten(std::span<const tk::Rect> rects, float scale)
{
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
    if (count > 0 && !rects)
        return;
    ring().set_occlusions(std::span<const double>(rects, rects ? count * 4 : 0));
}

bool sv_playback_overlay_seekbar(const double*, const std::uint8_t*, std::size_t, std::uint64_t, bool, bool, double,
    double, double, double, double, double, double, double, double, double, double, double, double)
{
    return false;
}

bool sv_playback_overlay_hide() { return true; }

void sv_playback_overlay_set_occlusions(const double*, std::size_t) { }
