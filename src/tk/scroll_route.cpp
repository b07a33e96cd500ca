/*
 * Decides per frame whether the wheel delta stays with the toolkit or is kept for the region where
 * the gesture began. begin_frame must run before the frame's register_region and take_pending
 * calls, because it swaps in last frame's rectangles and drops a delta nobody took. The latch, the
 * last wheel time and the ended flag carry a gesture from frame to frame.
 */
#include "tk/scroll_route.h"

#include <algorithm>

namespace tk {
namespace {

    bool contains_inclusive(const Rect& rect, ImVec2 p)
    {
        return p.x >= rect.min.x && p.x <= rect.max.x && p.y >= rect.min.y && p.y <= rect.max.y;
    }

} // namespace

bool SidebarScrollRoute::begin_frame(const ScrollRouteInput& input, bool momentum_active)
{
    // Swapped, not moved: both lists keep their storage, so registering allocates nothing.
    m_regions.swap(m_new_regions);
    m_new_regions.clear();
    m_pending.reset();

    std::optional<ScrollRegion> under;
    if (input.pointer) {
        if (input.layer != PointerLayer::Background) {
            m_latched.reset();
            m_last_wheel_time = input.wheel_moved ? std::optional<double>(input.time) : std::nullopt;
            m_ended = input.wheel_ended;
            return false;
        }
        for (const auto& [region, rect] : m_regions)
            if (contains_inclusive(rect, *input.pointer)) {
                under = region;
                break;
            }
    }

    // After a wheel event at 10.00 s, a frame at 10.10 is still recent, one at 10.20 is not.
    const bool recent = m_last_wheel_time && input.time - *m_last_wheel_time < GESTURE_GAP_SECONDS;
    if (!input.wheel_moved) {
        m_ended = m_ended || input.wheel_ended;
        if (!(momentum_active || input.smooth_y != 0 || recent))
            m_latched.reset();
    } else {
        // A pause or an ended phase starts a new gesture, which may latch to no region at all.
        if (!(recent && !m_ended))
            m_latched = under;
        m_last_wheel_time = input.time;
        m_ended = input.wheel_ended;
    }

    if (!m_latched || under == m_latched)
        return false;
    const ScrollRegion latched = *m_latched;
    // A latched region that was not drawn last frame gets no delta; the toolkit keeps it.
    if (std::none_of(m_regions.begin(), m_regions.end(), [&](const auto& entry) { return entry.first == latched; }))
        return false;
    if (input.smooth_y != 0)
        m_pending = std::make_pair(latched, input.smooth_y);
    return true;
}

float SidebarScrollRoute::take_pending(ScrollRegion region)
{
    if (!m_pending || m_pending->first != region)
        return 0;
    const float delta = m_pending->second;
    m_pending.reset();
    return delta;
}

} // namespace tk
