/*
 * Paints turning spinners whose look depends only on a time value, so the same draw serves the
 * ImGui frame and an overlay that turns between frames. paint draws into the frame and, while the
 * overlay is open, also registers the spinner there. end_frame then decides which spinners nothing
 * covers, blanks those in the frame and keeps them for SpinnerOverlay::paint; covered ones stay in
 * the frame and ask for repaints. Each frame needs set_window first, then the spinners, then
 * end_frame after all other drawing.
 */
#include "widgets/loading_spinner.h"

#include "tk/colors.h"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <numbers>

namespace widgets::loading_spinner {
namespace {

    // A turning spinner's next look: a whole frame asks in 8 ms (the display's vertical sync paces
    // it); an overlay's tick is not paced, so it turns once per frame of a 60-Hz display: ticks
    // in between would never be seen.
    constexpr std::chrono::milliseconds REPAINT { 8 };
    constexpr std::chrono::milliseconds TICK { 16 };
    // How far the strokes' anti-aliased edge may reach past the square, in points.
    constexpr float FRINGE = 2;

} // namespace

double arc_start(double time, double period)
{
    // fmod keeps the sign of the time, so a negative remainder is shifted up by one period: time
    // −0.2 with period 0.8 becomes 0.6, an angle of 1.5π. The period must not be zero.
    double r = std::fmod(time, period);
    if (r < 0)
        r += period;
    return 2 * std::numbers::pi * r / period;
}

// Solves the cubic Bézier easing curve with control points (0.42, 0) and (0.58, 1): finds the
// parameter s whose x equals q, then returns y at s. Expects q in 0..1.
double ease_in_out(double q)
{
    const auto x = [](double s) { return 3 * (1 - s) * (1 - s) * s * 0.42 + 3 * (1 - s) * s * s * 0.58 + s * s * s; };
    // x rises steadily and x(0.5) = 0.5, so the half holding the root is known at once. Sixteen
    // halvings of that half leave s within about 0.000004.
    double lo = q < 0.5 ? 0.0 : 0.5;
    double hi = q < 0.5 ? 0.5 : 1.0;
    for (int i = 0; i < 16; ++i) {
        const double mid = (lo + hi) / 2;
        if (x(mid) < q)
            lo = mid;
        else
            hi = mid;
    }
    const double s = (lo + hi) / 2;
    return s * s * (3 - 2 * s);
}

double pulse(double time)
{
    double p = std::fmod(time / 1.2, 1.0);
    if (p < 0)
        p += 1;
    // Folds the 1.2 s cycle into a rise and an equal fall: times 0.3 and 0.9 give p = 0.25 and
    // 0.75, and both give q = 0.5.
    const double q = p <= 0.5 ? 2 * p : 2 * (1 - p);
    return ease_in_out(q);
}

double dot_radius(double time, float size)
{
    const double u = size / 24.0;
    // At size 24 the radius swings between 1.98 and 4.5; a half pulse gives 4.5 × 0.72 = 3.24.
    return 4.5 * u * (0.44 + 0.56 * pulse(time));
}

void paint_arc(
    const tk::Painter& painter, ImU32 colour, ImVec2 centre, float radius, float width, double time, double period)
{
    const double a0 = arc_start(time, period);
    std::array<ImVec2, ARC_POINTS> points;
    for (int i = 0; i < ARC_POINTS; ++i) {
        // Dividing by ARC_POINTS - 1 puts the first and last points exactly on the ends of the
        // span, where the caps go.
        const double a = a0 + ARC_SPAN * i / (ARC_POINTS - 1);
        points[static_cast<std::size_t>(i)] = ImVec2(
            centre.x + radius * static_cast<float>(std::cos(a)), centre.y + radius * static_cast<float>(std::sin(a)));
    }
    if (width <= 0)
        return;
    painter.polyline(points, false, width, colour);
    // Discs half a stroke wide round off the open line's ends.
    painter.circle_filled(points.front(), width / 2, colour);
    painter.circle_filled(points.back(), width / 2, colour);
}

void draw(const tk::Painter& painter, ImVec2 centre, bool large, double t)
{
    const float size = large ? LARGE : SMALL;
    const float u = size / 24;
    const float radius = 9 * u;
    const float width = 3 * u;
    std::array<ImVec2, 128> ring;
    for (int i = 0; i < 128; ++i) {
        const double a = 2 * std::numbers::pi * i / 128;
        ring[static_cast<std::size_t>(i)] = ImVec2(
            centre.x + radius * static_cast<float>(std::cos(a)), centre.y + radius * static_cast<float>(std::sin(a)));
    }
    // The order is the layering: the still track, the grey arc, then the white one. The grey arc's
    // shorter period makes it pass under the white about every 1.03 s. At size 24 the ring reaches
    // 10.5 points from the centre, inside the 12 of the square.
    painter.polyline(ring, true, width, tk::rgb(37, 37, 37));
    paint_arc(painter, tk::rgb(90, 90, 90), centre, radius, width, t, 0.45);
    paint_arc(painter, IM_COL32_WHITE, centre, radius, width, t, 0.8);
    if (large)
        painter.circle_filled(centre, static_cast<float>(dot_radius(t, size)), tk::rgb(64, 64, 64));
}

void paint(tk::Context& ui, const tk::Painter& painter, ImVec2 centre, bool large)
{
    const float size = large ? LARGE : SMALL;
    const tk::Rect square { ImVec2(centre.x - size / 2, centre.y - size / 2),
        ImVec2(centre.x + size / 2, centre.y + size / 2) };
    // Leaving before any repaint request means that a spinner scrolled out of view does not keep
    // the frames coming.
    if (!painter.is_visible(square))
        return;
    const double t = ImGui::GetTime();
    SpinnerOverlay& layer = overlay();
    const bool handed = layer.open() && painter.list;
    // Taken before draw, so that first_vertex up to the buffer's size afterwards spans exactly
    // this spinner's vertices. A position is kept, not a pointer, because the buffer may move as
    // it grows.
    const int first_vertex = handed ? painter.list->VtxBuffer.Size : 0;
    draw(painter, centre, large, t);
    // No repaint is requested here: end_frame does that if the spinner turns out to be covered.
    if (handed)
        layer.add(painter, centre, large, t, first_vertex, painter.list->IdxBuffer.Size);
    else
        ui.request_repaint_after(REPAINT);
}

namespace {

    // Whether a triangle of `list` from index `from` on, inside its command's clip, reaches `region`.
    bool drawn_over(const ImDrawList& list, int from, const tk::Rect& region)
    {
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            // A command that began before `from` is examined only from there on: offset 60 with 60
            // elements and from = 90 leaves indices 90 to 119, ten triangles.
            const int begin = std::max(static_cast<int>(cmd.IdxOffset), from);
            const int end = static_cast<int>(cmd.IdxOffset + cmd.ElemCount);
            if (begin >= end || cmd.UserCallback)
                continue;
            const tk::Rect clip
                = tk::Rect { ImVec2(cmd.ClipRect.x, cmd.ClipRect.y), ImVec2(cmd.ClipRect.z, cmd.ClipRect.w) }.intersect(
                    region);
            if (!clip.is_positive())
                continue;
            for (int k = begin; k + 2 < end; k += 3) {
                ImVec2 lo(FLT_MAX, FLT_MAX), hi(-FLT_MAX, -FLT_MAX);
                for (int j = 0; j < 3; ++j) {
                    const ImVec2 p = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + list.IdxBuffer[k + j])].pos;
                    lo = ImVec2(std::min(lo.x, p.x), std::min(lo.y, p.y));
                    hi = ImVec2(std::max(hi.x, p.x), std::max(hi.y, p.y));
                }
                // Tests bounding boxes and ignores colour, so it may report cover where there is
                // none visible, which merely keeps the spinner in the frame. Boxes without area
                // are skipped, among them the triangles end_frame has collapsed.
                if (hi.x > lo.x && hi.y > lo.y && tk::Rect { lo, hi }.intersects(clip))
                    return true;
            }
        }
        return false;
    }

    // Adds a window before its children, depth first, so a later entry is drawn over an earlier
    // one.
    void add_window(std::vector<ImGuiWindow*>& order, ImGuiWindow* window)
    {
        order.push_back(window);
        for (ImGuiWindow* child : window->DC.ChildWindows)
            if (child->Active && !child->Hidden)
                add_window(order, child);
    }

    // The windows in the order ImGui renders them: roots in display order with their children,
    // tooltips last; not the implicit window nothing drew in (the frame's end hides it).
    std::vector<ImGuiWindow*> render_order()
    {
        std::vector<ImGuiWindow*> order, tooltips;
        // Child windows are passed over here because add_window reaches them through their
        // parents.
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
            if (window->Active && !window->Hidden && !(window->Flags & ImGuiWindowFlags_ChildWindow)
                && !(window->IsFallbackWindow && !window->WriteAccessed))
                add_window((window->Flags & ImGuiWindowFlags_Tooltip) ? tooltips : order, window);
        order.insert(order.end(), tooltips.begin(), tooltips.end());
        return order;
    }

} // namespace

SpinnerOverlay::SpinnerOverlay(Clock clock)
    : m_clock(std::move(clock))
{
}

// The context is part of the key because frame counts of different contexts can coincide.
SpinnerOverlay::Frame SpinnerOverlay::frame()
{
    ImGuiContext* context = ImGui::GetCurrentContext();
    return Frame { context, context ? ImGui::GetFrameCount() : -1 };
}

double SpinnerOverlay::now() const
{
    if (m_clock)
        return m_clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Opens the overlay for the current frame only; without a size it closes it. Spinners painted
// before this call in a frame are not handed over.
void SpinnerOverlay::set_window(std::optional<ImVec2> size)
{
    m_window = size;
    m_drawn.clear();
    m_open_frame = size ? frame() : Frame {};
}

bool SpinnerOverlay::open() const { return m_window && m_open_frame == frame(); }

void SpinnerOverlay::add(
    const tk::Painter& painter, ImVec2 centre, bool large, double time, int first_vertex, int end_index)
{
    // The region is widened for the soft edge and cut to the painter's clip, so a half-scrolled
    // spinner is checked and redrawn only where it shows.
    const float half = (large ? LARGE : SMALL) / 2 + FRINGE;
    const tk::Rect square { ImVec2(centre.x - half, centre.y - half), ImVec2(centre.x + half, centre.y + half) };
    m_drawn.push_back(Spinner { centre, large, square.intersect(painter.clip), painter.list, first_vertex,
        painter.list->VtxBuffer.Size, end_index });
    // The overlay turns on its own clock, in step with the input time the frame drew at.
    const double offset = time - now();
    // Small differences are ignored so the spinner does not jitter: a stored offset of 5.0
    // survives a new 5.1 but gives way to 5.4.
    if (!m_time_offset || std::abs(*m_time_offset - offset) > 0.25)
        m_time_offset = offset;
}

void SpinnerOverlay::end_frame(tk::Context& ctx, bool allowed)
{
    // Done before the early return, so a frame in which the overlay was not opened shows nothing
    // from an earlier one.
    m_kept.clear();
    m_shown_frame = frame();
    if (!open())
        return;
    std::vector<ImGuiWindow*> order;
    if (allowed && !m_drawn.empty())
        order = render_order();
    ImDrawList* foreground = ImGui::GetForegroundDrawList();
    bool repaint = false;
    for (const Spinner& s : m_drawn) {
        bool covered = !allowed || !s.region.is_positive();
        if (!covered) {
            const auto own
                = std::find_if(order.begin(), order.end(), [&](const ImGuiWindow* w) { return w->DrawList == s.list; });
            // A list that belongs to no window in the order counts as covered, since what lies
            // above it is unknown. This also guards own + 1 below, which is reached only when own
            // was found.
            covered = own == order.end() || drawn_over(*s.list, s.end_index, s.region)
                || drawn_over(*foreground, 0, s.region);
            if (!covered)
                covered = std::any_of(own + 1, order.end(), [&](const ImGuiWindow* w) {
                    // Later windows count with their whole outer rectangle, whatever they draw
                    // inside it.
                    return tk::Rect { w->OuterRectClipped.Min, w->OuterRectClipped.Max }.intersects(s.region);
                });
        }
        if (covered) {
            repaint = true;
            continue;
        }
        // Out of the frame: its shapes keep their place in the list but cover nothing.
        ImDrawVert* v = s.list->VtxBuffer.Data;
        // Only vertices change; removing them would shift the indices and command offsets of
        // everything drawn later.
        for (int i = s.first_vertex; i < s.end_vertex; ++i) {
            v[i].pos = v[s.first_vertex].pos;
            v[i].col = 0;
        }
        m_kept.push_back(s);
    }
    m_drawn.clear();
    if (repaint)
        ctx.request_repaint_after(REPAINT);
}

// Valid until the next ImGui frame starts and changes the frame count; closing the window also
// empties it at once.
std::size_t SpinnerOverlay::shown() const { return m_window && m_shown_frame == frame() ? m_kept.size() : 0; }

std::vector<tk::Rect> SpinnerOverlay::regions() const
{
    std::vector<tk::Rect> out;
    if (shown())
        for (const Spinner& s : m_kept)
            out.push_back(s.region);
    return out;
}

void SpinnerOverlay::paint(ImDrawList& list) const
{
    if (!shown())
        return;
    // Carries the frame's time on: a frame drawn at 12.0 when the clock read 100.0 stores −88, so
    // at clock 100.5 the spinner is drawn for 12.5.
    const double t = now() + m_time_offset.value_or(0);
    for (const Spinner& s : m_kept)
        draw(tk::Painter { &list, s.region }, s.centre, s.large, t);
}

std::optional<tk::FrameClock::duration> SpinnerOverlay::next_change() const
{
    // With nothing kept there is no next change, so the overlay need not wake.
    if (shown())
        return TICK;
    return std::nullopt;
}

SpinnerOverlay& overlay()
{
    static SpinnerOverlay instance;
    return instance;
}

} // namespace widgets::loading_spinner
