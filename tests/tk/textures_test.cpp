/*
 * Follows texture handles from upload to deletion against a headless backend that records both. A
 * load that succeeds uploads once and returns a shared handle; dropping the last copy only queues
 * the deletion. The queue is worked off by running a frame or by calling flush_deletions, so the
 * tests look at the backend before and after those points.
 */
#include "tk/headless.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <imgui.h>
#include <thread>

namespace {

std::vector<std::uint8_t> pixels(int w, int h)
{
    return std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 4), 200);
}

TEST(Textures, UploadsRgbaAndRejectsMismatchedSizes)
{
    tk::Headless h;
    auto px = pixels(4, 2);
    tk::Texture texture = h.context().textures().load("cover", 4, 2, px);
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->width, 4);
    EXPECT_EQ(texture->name, "cover");
    ASSERT_EQ(h.texture_backend().uploads.size(), 1u);
    EXPECT_EQ(h.texture_backend().uploads[0].height, 2);
    // The pixels hold 4 × 2 × 4 = 32 bytes, while 4 × 3 would need 48.
    EXPECT_FALSE(h.context().textures().load("short", 4, 3, px));
    EXPECT_FALSE(h.context().textures().load("empty", 0, 0, {}));
    // Still one upload: neither rejected load reached the backend's record.
    EXPECT_EQ(h.texture_backend().uploads.size(), 1u);
}

TEST(Textures, ATextureTheBackendCannotMakeIsNull)
{
    tk::Headless h;
    h.texture_backend().max_side = 64;
    EXPECT_FALSE(h.context().textures().load("cover", 96, 96, pixels(96, 96)));
    EXPECT_TRUE(h.context().textures().load("small", 64, 8, pixels(64, 8)));
    // The refused 96 × 96 texture leaves no record, so entry 0 is the small one.
    ASSERT_EQ(h.texture_backend().uploads.size(), 1u);
    EXPECT_EQ(h.texture_backend().uploads[0].width, 64);
}

TEST(Textures, ADroppedTextureIsDeletedOnlyAfterTheFrameWasRendered)
{
    tk::Headless h;
    auto px = pixels(2, 2);
    tk::Texture texture = h.context().textures().load("a", 2, 2, px);
    // Both handles are null by the end of the frame, so the id is copied out for the checks after
    // it.
    const ImTextureID id = texture->id;
    tk::Texture copy = texture;
    h.frame([&](tk::Context&) {
        ImGui::SetNextWindowSize(ImVec2(100, 100));
        ImGui::Begin("w");
        ImGui::Image(texture->id, ImVec2(2, 2));
        ImGui::End();
        texture.reset();
        EXPECT_TRUE(h.texture_backend().deletions.empty()) << "a copy still holds it";
        // This drops the last reference, but ImGui::Image has already put the id into the window's
        // draw list.
        copy.reset();
        EXPECT_TRUE(h.texture_backend().deletions.empty()) << "the frame still draws it";
    });
    const auto drawn = h.drawn_textures();
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), id), drawn.end());
    // Comparing the whole list also shows that two dropped handles led to a single deletion.
    EXPECT_EQ(h.texture_backend().deletions, std::vector<ImTextureID> { id });
}

TEST(Textures, AHandleDroppedOnAnotherThreadIsDeletedByTheNextFrame)
{
    tk::Headless h;
    auto px = pixels(1, 1);
    tk::Texture texture = h.context().textures().load("a", 1, 1, px);
    // The move leaves the thread as sole owner, and join makes sure the drop has happened before
    // the queue is counted.
    std::thread([t = std::move(texture)]() mutable { t.reset(); }).join();
    EXPECT_EQ(h.context().textures().pending_deletions(), 1u);
    h.frame([](tk::Context&) {});
    EXPECT_EQ(h.texture_backend().deletions.size(), 1u);
}

TEST(Textures, ResidentBytesCountTexturesUntilTheirDeletion)
{
    tk::Headless h;
    tk::Textures& textures = h.context().textures();
    tk::Texture a = textures.load("a", 4, 2, pixels(4, 2));
    tk::Texture b = textures.load("b", 3, 3, pixels(3, 3));
    EXPECT_FALSE(textures.load("short", 4, 3, pixels(4, 2)));
    // Four bytes a pixel: 4 × 2 × 4 = 32 and 3 × 3 × 4 = 36. The rejected load adds nothing.
    EXPECT_EQ(textures.resident_bytes(), 32u + 36u);
    a.reset();
    EXPECT_EQ(textures.resident_bytes(), 68u) << "queued, not deleted yet";
    textures.flush_deletions();
    EXPECT_EQ(textures.resident_bytes(), 36u);
    b.reset();
    textures.flush_deletions();
    EXPECT_EQ(textures.resident_bytes(), 0u);
}

TEST(Textures, HandlesMayOutliveTheWindow)
{
    // Declared outside the block so that the Headless is destroyed while this handle is still
    // held.
    tk::Texture survivor;
    {
        tk::Headless h;
        auto px = pixels(1, 1);
        survivor = h.context().textures().load("a", 1, 1, px);
    }
    survivor.reset(); // nothing left to delete it with: dropped quietly
}

} // namespace
