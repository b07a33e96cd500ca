#include "support/drawn_frame.h"
#include "tk/colors.h"
#include "tk/headless.h"
#include "tk/memory.h"
#include "tk/painter.h"
#include "tk/region.h"
#include "widgets/artwork_cell.h"
#include "widgets/track_table.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <vector>

namespace {

namespace tt = widgets::track_table;

// A column of 66-pt rows under a clip that cuts the first and last rows, each with its artwork
// cell: covers in textures of their own (one of them wider than tall), and placeholders between.
// Wherever the column is scrolled, the frame through the kept shapes draws exactly what drawing
// every cell afresh draws.
TEST(ArtworkCell, AKeptCoverDrawsWhatAFreshOneDraws)
{
    tk::Headless h;
    std::vector<tk::Texture> textures;
    h.frame([&](tk::Context& ctx) {
        for (int i = 0; i < 5; ++i) {
            const int width = i == 3 ? 96 : 64;
            std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * 64 * 4, static_cast<std::uint8_t>(40 * i));
            textures.push_back(ctx.textures().load("cover-" + std::to_string(i), width, 64, rgba));
        }
        textures.push_back(nullptr); // a placeholder
    });
    bool fresh = false;
    float scroll = 0;
    const auto frame = [&] {
        h.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("rows", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            const tk::Rect visible { ImVec2(0, 37), ImVec2(900, 640.5f) };
            for (int row = 0; row < 40; ++row) {
                const float y = 20 + 66 * static_cast<float>(row) - scroll;
                if (y + 66 < visible.min.y || y > visible.max.y)
                    continue;
                const tk::Rect rect { ImVec2(265, y), ImVec2(865, y + 66) };
                tk::Region ui = tk::Region::make(rect, visible);
                if (fresh) {
                    ctx.memory().remove(widgets::artwork_cell::cover_cache_id());
                    ctx.memory().remove(tt::placeholder_cache_id());
                }
                tt::left_centered_cell(ui, [&](tk::Region& cell) {
                    tt::artwork_with_sense(ctx, cell,
                        tk::id_with_index(tk::id("rows"), static_cast<std::uint64_t>(row)),
                        textures[static_cast<std::size_t>(row) % textures.size()], tk::Sense::hover());
                });
            }
            ImGui::End();
        });
    };
    for (const float offset : { 0.0f, 5.0f, 12.0f, 66.0f, 130.5f, 401.0f, 1234.25f }) {
        SCOPED_TRACE(offset);
        scroll = offset;
        fresh = false;
        frame();
        frame();
        const auto kept = test_support::drawn_frame(h);
        fresh = true;
        frame();
        EXPECT_EQ(kept, test_support::drawn_frame(h));
    }
}

} // namespace
