#include "platform/playback_overlay.h"
#include "tk/context.h"
#include "tk/gl_test_window.h"
#include "tk/overlay.h"
#include "tk/painter.h"
#include "tk/renderer.h"
#include "tk/repaint.h"
#include "widgets/loading_spinner.h"

#include <array>
#include <gtest/gtest.h>
#include <imgui.h>
#include <memory>
#include <optional>
#include <vector>
// Last: Xlib's macros would clash with the headers above.
#include "tk/gl_window_pixels.h"

namespace {

namespace ls = widgets::loading_spinner;
namespace po = platform::playback_overlay;

// A row with its spinners and a seek bar whose analysis is pending, each moving with the clock: the
// spinners and the pending wave as overlays, in both ways of repainting them between frames.
class LoadingOverlays : public gl_test::ShownGlWindowTest, public ::testing::WithParamInterface<tk::GlOverlays> {
protected:
    void SetUp() override
    {
        open_shown("loading overlays", WIDTH, HEIGHT, GetParam());
        if (IsSkipped() || HasFailure())
            return;
        ImGui::GetIO().DisplaySize = ImVec2(WIDTH, HEIGHT);
        m_list.emplace(ImGui::GetDrawListSharedData());
        m_seek.set_window(ImVec2(WIDTH, HEIGHT));
    }

    // A whole frame at `now` of what `draw` puts into the page's list, with the overlays over it.
    template <typename Draw> std::vector<std::uint8_t> frame(double now, Draw draw)
    {
        m_now = now;
        m_renderer->new_frame();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(WIDTH, HEIGHT);
        io.DisplayFramebufferScale = ImVec2(1, 1);
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(WIDTH, HEIGHT));
        ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        ImDrawList* list = ImGui::GetWindowDrawList();
        draw(list);
        ImGui::End();
        tk::Context ctx(m_repaint, nullptr);
        m_spinners.end_frame(ctx, true);
        ImGui::Render();
        m_renderer->render(ImGui::GetDrawData(), { 0.07f, 0.07f, 0.08f, 1 });
        m_renderer->render_overlays(paint());
        m_renderer->present();
        return m_pixels.read(WIDTH, HEIGHT);
    }

    // A whole frame at `now`: the row's band and title, a small and a large spinner, the seek bar's
    // black and unlit bars. `in_frame`: the spinners and the wave drawn by the frame itself, as
    // without the overlays.
    std::vector<std::uint8_t> full_frame(double now, bool in_frame = false)
    {
        return frame(now, [&](ImDrawList* list) {
            list->AddRectFilled(ImVec2(4, 4), ImVec2(196, 64), IM_COL32(37, 37, 40, 255), 8);
            list->AddText(ImGui::GetIO().Fonts->Fonts[0], 13, ImVec2(60.5f, 12.25f), IM_COL32(245, 245, 247, 255),
                "Loading title");
            m_spinners.set_window(in_frame ? std::nullopt : std::optional<ImVec2>(ImVec2(WIDTH, HEIGHT)));
            const tk::Painter row { list, tk::Rect { ImVec2(0, 0), ImVec2(WIDTH, HEIGHT) } };
            spinner(row, ImVec2(23.5f, 34), false, now);
            spinner(row.with_clip(tk::Rect { ImVec2(0, 0), ImVec2(WIDTH, 52) }), ImVec2(160, 40.5f), true, now);

            const tk::Rect bar { ImVec2(10, 70), ImVec2(190, 124) };
            list->AddRectFilled(bar.min, bar.max, IM_COL32(0, 0, 0, 255), 10);
            std::array<double, 46> centres {};
            std::array<std::uint8_t, 46> marks {};
            const float wave = in_frame ? po::pending_wave(now) : 0.0f;
            for (std::size_t i = 0; i < centres.size(); ++i) {
                const float left = 21 + 3.5f * static_cast<float>(i);
                centres[i] = left + 1.5 - bar.min.x;
                list->AddRectFilled(ImVec2(left, 82), ImVec2(left + 3, 112), po::unlit_bar(1, wave), 2);
            }
            m_seek.update(centres, marks, 7, true, false, bar, 12, 30, 3, 0.3, 100, 1, 1, -1, 1, !in_frame, now);
        });
    }

    // A whole frame at `now` of a paused seek bar whose analysis became ready at FADE_START: its
    // bars and the marked bars' dots fading in, by the overlay (the frame's hold their first look)
    // or, `in_frame`, by the frame itself, as without the overlay.
    std::vector<std::uint8_t> fading_frame(double now, bool in_frame = false)
    {
        return frame(now, [&](ImDrawList* list) {
            m_spinners.set_window(std::nullopt);
            const tk::Rect bar { ImVec2(10, 70), ImVec2(190, 124) };
            list->AddRectFilled(bar.min, bar.max, IM_COL32(0, 0, 0, 255), 10);
            std::array<double, 46> centres {};
            std::array<std::uint8_t, 46> marks {};
            std::array<tk::Premultiplied, 46> shades {};
            const ImU32 base = po::unlit_bar(1, 0);
            const float fade = in_frame ? po::analysis_fade(now - FADE_START) : 0.0f;
            for (std::size_t i = 0; i < centres.size(); ++i) {
                const float left = 21 + 3.5f * static_cast<float>(i);
                centres[i] = left + 1.5 - bar.min.x;
                marks[i] = i % 9 == 4;
                const auto grey = static_cast<std::uint8_t>(31 + 5 * i);
                shades[i] = tk::opaque(grey, grey, grey);
                list->AddRectFilled(
                    ImVec2(left, 82), ImVec2(left + 3, 112), po::fading_bar(shades[i], fade, 1, base), 2);
                if (marks[i])
                    list->AddCircleFilled(ImVec2(left + 1.5f, 78.5f), 1.5f, po::fading_dot(fade));
            }
            m_seek.update(centres, marks, 7, true, false, bar, 12, 30, 3, 0.3, 100, 1, 1, -1, 1, false, now);
            if (!in_frame) {
                EXPECT_TRUE(m_seek.fade_in(shades, base, 1, 77 - bar.min.y, FADE_START, now));
            }
        });
    }

    void spinner(const tk::Painter& painter, ImVec2 centre, bool large, double now)
    {
        const int first = painter.list->VtxBuffer.Size;
        ls::draw(painter, centre, large, now);
        if (m_spinners.open())
            m_spinners.add(painter, centre, large, now, first, painter.list->IdxBuffer.Size);
    }

    // Two whole frames of the same look agree (see gl_test::settle).
    bool settle()
    {
        return gl_test::settle([&] { return full_frame(10.0); },
            [&](const auto& a, const auto& b, bool inside) { return differing(a, b, inside); });
    }

    tk::OverlayPaint paint()
    {
        const tk::Overlay* overlays[] = { &m_spinners, &m_seek };
        return tk::paint_overlays(overlays, *m_list, ImVec2(WIDTH, HEIGHT), ImVec2(1, 1));
    }

    std::size_t differing(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, bool inside)
    {
        return gl_test::differing(a, b, paint().pixel_regions, inside, WIDTH, HEIGHT);
    }

    // What the frame drew itself against what the overlays drew: the same look (in memory the edges
    // may round differently by a step; with GL every pixel of the overlays' regions is the same).
    void expect_same_look(const std::vector<std::uint8_t>& frame, const std::vector<std::uint8_t>& overlays,
        const std::vector<tk::Rect>& regions, double now)
    {
        std::size_t far = 0;
        for (std::size_t i = 0; i < frame.size(); ++i)
            far += std::abs(int(frame[i]) - int(overlays[i])) > 2;
        EXPECT_EQ(far, 0u) << "at " << now;
        if (GetParam() == tk::GlOverlays::gl) {
            EXPECT_EQ(gl_test::differing(frame, overlays, regions, true, WIDTH, HEIGHT), 0u) << "at " << now;
        }
    }

    static constexpr double FADE_START = 10.0;
    static constexpr int WIDTH = 200;
    static constexpr int HEIGHT = 130;
    double m_now = 0;
    std::shared_ptr<tk::RepaintSignal> m_repaint = std::make_shared<tk::RepaintSignal>();
    ls::SpinnerOverlay m_spinners { [this] { return m_now; } };
    po::SeekOverlay m_seek { [this] { return m_now; }, [] { return ImGui::GetFrameCount(); } };
    std::optional<ImDrawList> m_list;
};

TEST_P(LoadingOverlays, ATickShowsThePixelsOfAWholeFrame)
{
    ASSERT_TRUE(settle());
    ASSERT_EQ(m_spinners.shown(), 2u) << "nothing covers the spinners: both turn in the overlay";
    EXPECT_TRUE(m_seek.waving());
    for (double now : { 10.1, 10.37, 11.9 }) {
        const auto kept = full_frame(10.0);
        m_now = now;
        ASSERT_TRUE(m_renderer->redraw_overlays(paint()));
        const auto ticked = m_pixels.read(WIDTH, HEIGHT);
        const auto whole = full_frame(now);
        EXPECT_EQ(differing(ticked, whole, true), 0u) << "at " << now << ": every pixel the tick shows";
        EXPECT_GT(differing(kept, whole, true), 40u) << "at " << now << ": the spinners and the wave moved";
        EXPECT_EQ(differing(kept, whole, false), 0u) << "at " << now << ": nothing moved outside the regions";
    }
}

TEST_P(LoadingOverlays, TheOverlaysLookAsTheFrameDrewThem)
{
    // The frame's own spinners and wave, as without the overlays, against the overlays' at the same
    // times: the same look (in memory the edges may round differently by a step).
    ASSERT_TRUE(settle());
    for (double now : { 10.0, 10.37, 11.9 }) {
        full_frame(now);
        const auto overlays = full_frame(now);
        const std::vector<tk::Rect> regions = paint().pixel_regions;
        full_frame(now, true);
        expect_same_look(full_frame(now, true), overlays, regions, now);
    }
}

TEST_P(LoadingOverlays, TheAnalysisFadesInByTicksAsTheFrameWouldDrawIt)
{
    ASSERT_TRUE(settle());
    for (double now : { 10.03, 10.07, 10.12, 10.3 }) {
        const auto kept = fading_frame(FADE_START);
        m_now = now;
        ASSERT_TRUE(m_renderer->redraw_overlays(paint()));
        const auto ticked = m_pixels.read(WIDTH, HEIGHT);
        const auto whole = fading_frame(now);
        EXPECT_EQ(differing(ticked, whole, true), 0u) << "at " << now << ": every pixel the tick shows";
        EXPECT_GT(differing(kept, whole, true), 40u) << "at " << now << ": the bars and dots faded on";
        EXPECT_EQ(differing(kept, whole, false), 0u) << "at " << now << ": nothing moved outside the regions";

        // The frame's own fade at the same time: the same look (in memory the edges may round
        // differently by a step).
        const std::vector<tk::Rect> regions = paint().pixel_regions;
        fading_frame(now, true);
        expect_same_look(fading_frame(now, true), whole, regions, now);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, LoadingOverlays, ::testing::Values(tk::GlOverlays::automatic, tk::GlOverlays::gl),
    [](const ::testing::TestParamInfo<tk::GlOverlays>& way) {
        return way.param == tk::GlOverlays::automatic ? "Automatic" : "Gl";
    });

} // namespace
