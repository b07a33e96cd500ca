#pragma once

#include "tk/headless.h"

#include <cstdint>
#include <fmt/format.h>
#include <imgui.h>
#include <string>
#include <vector>

namespace test_support {

// Every vertex, index and (unless left out) command (clip, texture, ranges) of the headless window's
// last frame, in draw order: two frames that draw the same compare equal.
inline std::vector<std::string> drawn_frame(const tk::Headless& h, bool with_commands = true)
{
    std::vector<std::string> out;
    const ImDrawData* data = h.draw_data();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        for (const ImDrawVert& v : list->VtxBuffer)
            out.push_back(fmt::format("{:a} {:a} {:a} {:a} {:08x}", v.pos.x, v.pos.y, v.uv.x, v.uv.y, v.col));
        for (ImDrawIdx i : list->IdxBuffer)
            out.push_back(fmt::format("i{}", i));
        if (!with_commands)
            continue;
        for (const ImDrawCmd& c : list->CmdBuffer)
            out.push_back(fmt::format("c {:a} {:a} {:a} {:a} {} {} {} {}", c.ClipRect.x, c.ClipRect.y, c.ClipRect.z,
                c.ClipRect.w, reinterpret_cast<std::uintptr_t>(c.TextureId), c.VtxOffset, c.IdxOffset, c.ElemCount));
    }
    return out;
}

} // namespace test_support
