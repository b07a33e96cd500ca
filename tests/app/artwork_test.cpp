// Cover textures and the account picture of the application state, on the real runtime, against the
// test Jellyfin server and a headless GUI context that records its texture uploads.
#include "app/app.h"
#include "app/artwork_key.h"
#include "app/artwork_pixels.h"
#include "local/file_cache.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tk/headless.h"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using local::file_cache::CacheKind;
using test_support::FakeJellyfin;
namespace fault = test_support::fault;

// The star stands for the item id, so one pattern counts, lists or stalls the cover requests of
// all tracks at once.
constexpr const char* IMAGES = "GET /Items/*/Images/Primary";

// The expected bytes are fixed numbers, not a second copy of the formula. They show that the
// channels mix: opaque green (0, 255, 0) gives 31 in red and blue as well, while grey stays grey
// (128 becomes 79 in all three). The alpha values 77 and 200 come out unchanged.
TEST(PausedCoverPixels, DimsEachPixelAndKeepsAlpha)
{
    struct Case {
        std::vector<std::uint8_t> in;
        std::vector<std::uint8_t> out;
    };
    const std::vector<Case> cases {
        { { 255, 255, 255, 255 }, { 214, 214, 214, 255 } },
        { { 255, 0, 0, 255 }, { 118, 0, 0, 255 } },
        { { 0, 0, 0, 77 }, { 0, 0, 0, 77 } },
        { { 0, 255, 0, 255 }, { 31, 179, 31, 255 } },
        { { 0, 0, 255, 255 }, { 0, 0, 101, 255 } },
        { { 128, 128, 128, 200 }, { 79, 79, 79, 200 } },
        { { 220, 40, 40, 255 }, { 109, 4, 4, 255 } },
        { { 230, 200, 40, 255 }, { 171, 153, 60, 255 } },
        // A partial pixel at the end is dropped: 10 bytes give 8.
        { { 255, 255, 255, 255, 255, 0, 0, 255, 9, 9 }, { 214, 214, 214, 255, 118, 0, 0, 255 } },
        { {}, {} },
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::artwork::paused_cover_pixels(c.in), c.out) << "input of " << c.in.size() << " bytes";
}

TEST(ViewerSquare, CropsToTheCentreSquareAndCapsAt1600)
{
    // Each pixel holds its column (mod 256) in red and its row in green, so the crop's origin shows.
    const auto image = [](std::uint32_t w, std::uint32_t h) {
        // Four bytes per pixel, all 255 at first, so alpha stays opaque when red and green are
        // overwritten. The size_t in front makes the whole product size_t instead of 32-bit.
        jellyfin::library::DecodedImage out { w, h, std::vector<std::uint8_t>(std::size_t { w } * h * 4, 255) };
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                // Pixel (x, y) starts at byte (y * w + x) * 4; red is that byte and green the next
                // one.
                out.rgba[(std::size_t { y } * w + x) * 4] = static_cast<std::uint8_t>(x % 256);
                out.rgba[(std::size_t { y } * w + x) * 4 + 1] = static_cast<std::uint8_t>(y % 256);
            }
        return out;
    };
    struct Case {
        std::uint32_t w, h, side;
        std::uint8_t first_red, first_green; // the source pixel the square starts at
    };
    // The square starts at half the surplus of the longer side. For 3000 x 1000 that is (3000 -
    // 1000) / 2 = column 1000, stored as 1000 % 256 = 232; for 300 x 900 it is row 300, stored as
    // 44.
    const Case cases[] = {
        { 3000, 1000, 1000, 1000 % 256, 0 }, // wide: 1000 columns cut on each side
        { 300, 900, 300, 0, 300 % 256 }, // tall
        { 300, 300, 300, 0, 0 }, // kept as it is
    };
    for (const Case& c : cases) {
        const auto square = app::artwork::viewer_square(image(c.w, c.h));
        EXPECT_EQ(square.width, c.side) << c.w << "x" << c.h;
        EXPECT_EQ(square.height, c.side) << c.w << "x" << c.h;
        // Fatal, because the next two checks index into the pixels.
        ASSERT_EQ(square.rgba.size(), std::size_t { c.side } * c.side * 4);
        EXPECT_EQ(square.rgba[0], c.first_red) << c.w << "x" << c.h;
        EXPECT_EQ(square.rgba[1], c.first_green) << c.w << "x" << c.h;
    }
    // The centre square of 2400 x 2000 has a side of 2000, above the limit, so it comes out at
    // 1600. Only the size is checked here, not the pixels.
    const auto capped = app::artwork::viewer_square(image(2400, 2000));
    EXPECT_EQ(capped.width, 1600u);
    EXPECT_EQ(capped.height, 1600u);
}

// A KeyMap stores keys as text but can be searched with KeyParts, without joining them first. That
// works only if parts and text hash alike and compare equal exactly when the joined text is the
// same, which is what the loops below check.
TEST(ArtworkKey, ItsPartsFindExactlyTheKeyTheirTextNames)
{
    using app::artwork::KeyParts;
    // The parts are views: every text they show lives here.
    const std::string id(32, 'c');
    const std::string user(32, 'a');
    const std::string other_user(32, 'b');
    // Same length as user and different only in its last character, the one nearest to the item id
    // in the key.
    const std::string near_user = std::string(31, 'a') + "b";
    // 42 characters whose last 32 are those of other_long_id, so the two keys differ only in the
    // ten digits before them.
    const std::string long_id = "0123456789" + id;
    const std::string other_long_id = "9876543210" + id;
    const std::string longer_id = id + "d";
    const std::string id_tail = id.substr(1);
    const std::string user_tail = user.substr(1);
    const std::string prefixed_id = "8" + id;
    const std::vector<KeyParts> cases {
        { "http://127.0.0.1:8096", user, id },
        { "http://127.0.0.1:8096", other_user, id }, // another user
        { "http://127.0.0.2:8096", user, id }, // another server
        { "http://[::1]:8096", user, id },
        { "http://127.0.0.1:8096", user, "item-1" }, // short ids hash bytes of the session too
        { "http://127.0.0.1:8096", near_user, "item-1" },
        { "http://127.0.0.1:8096", user, "7" },
        { "http://127.0.0.1:8096", user, "" },
        { "s", "u", "i" },
        { "http://127.0.0.1:8096", user, "a::b" },
        // Longer ids that end alike hash alike: only the whole key tells them apart.
        { "http://127.0.0.1:8096", user, long_id },
        { "http://127.0.0.1:8096", user, other_long_id },
        { "http://127.0.0.1:8096", user, longer_id },
    };
    // The value is the index of the case, so a lookup that lands on a neighbour's entry shows up
    // as a wrong number.
    app::artwork::KeyMap<std::size_t> map;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string text = cases[i].text();
        EXPECT_EQ(text, fmt::format("{}::{}::{}::Primary", cases[i].server_url, cases[i].user_id, cases[i].item_id));
        // If these two differed, a search by parts would look in another bucket than the one the
        // text was stored in.
        EXPECT_EQ(app::artwork::KeyHash {}(cases[i]), app::artwork::KeyHash {}(text)) << text;
        // emplace reports false for a key already there, so this also shows that no two cases join
        // to the same text.
        ASSERT_TRUE(map.emplace(text, i).second) << text;
    }
    // A second pass, so that each search runs with all the other keys already in the map.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto found = map.find(cases[i]);
        ASSERT_NE(found, map.end()) << cases[i].text();
        EXPECT_EQ(found->second, i) << cases[i].text();
    }
    // Near misses of stored keys: an id or user short of its first character, a port short of its
    // last digit, another final digit, and an id with one character in front. Each must miss, even
    // where its hash meets that of a stored key.
    const std::vector<KeyParts> absent {
        { "http://127.0.0.1:8096", user, id_tail },
        { "http://127.0.0.1:8096", user_tail, id },
        { "http://127.0.0.1:809", user, id },
        { "http://127.0.0.1:8096", user, "item-2" },
        { "http://127.0.0.1:8096", user, prefixed_id },
    };
    for (const KeyParts& parts : absent)
        EXPECT_EQ(map.find(parts), map.end()) << parts.text();
    // A text that is no artwork key is still a key of its own.
    map.emplace("key", 99);
    EXPECT_EQ(map.at("key"), 99u);
}

// Sets up one signed-in App per test, with a running runtime, a disk cache in a temporary folder,
// the test server and a headless GUI context. Tests drive it the way frames do: a lookup starts a
// load, the load's result arrives on api_channel, and poll_api applies it. Tests that need a
// result held back take it off the channel themselves and hand it to apply_api_event later.
class Artwork : public testing::Test {
protected:
    test_support::ScopedEnv env; // the variables SetUp sets, put back after the test

    // The order matters: the user must exist before sign_in can ask for a token, and the variable
    // is set before the runtime starts. The file cache and the GUI context are put in by hand.
    void SetUp() override
    {
        env.set("SORVANE_TALV_DATA_DIR", dir.path().string());
        user_id = server.add_user("ana", "right");
        app.start_runtime();
        sign_in(user_id);
        app.file_cache = std::make_shared<local::file_cache::FileCache>(dir.path() / "cache");
        app.ui_context = headless.context();
    }

    // A new session of the user, as sign-in leaves it: a new generation, the cover state emptied.
    void sign_in(const std::string& user)
    {
        // Results carry the stamp of the session that asked for them, so raising the generation
        // makes answers still on their way count as old. Clearing the failures below lets a cover
        // that failed be asked for again. The disk cache is left alone.
        app.session_generation += 1;
        app.session = jellyfin::model::Session { server.url(), "user", user, server.token_for(user) };
        app.artwork_textures.clear();
        app.abort_artwork_tasks();
        app.artwork_failures.clear();
    }

    // Adds a track and returns its id. Without an image the server answers the cover request with
    // 404. The bytes are announced as image/png whatever they are; the tests pass JPEG, GIF and
    // plain text through here too.
    std::string track(std::optional<std::string> image)
    {
        const std::string id = server.add_track({ .name = "song", .album = "album" });
        if (image)
            server.set_item_image(id, *image, "image/png");
        return id;
    }

    // The key is built from the current session: it needs one to be signed in, and the same item
    // gets another key after a change of user.
    std::string key(const std::string& item) { return *app.artwork_key(item); }

    // Frames of lookups and poll_api until the condition holds.
    bool pump(const std::function<bool()>& done, const std::vector<std::string>& items = {})
    {
        // Lookups come before poll_api, so a cover turned away for lack of a download slot is
        // asked for again on the next turn. The condition is tested after poll_api and so sees
        // what was just applied. After 15 seconds the answer is false, and the caller's assertion
        // reports it.
        for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
            for (const auto& item : items)
                (void)app.artwork_texture(*app.ui_context, item);
            app.poll_api();
            if (done())
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    bool loaded(const std::string& item) { return app.artwork_textures.contains(key(item)); }
    bool failed(const std::string& item) { return app.artwork_failures.contains(key(item)); }
    // Waiting for either outcome lets a test fail at once on the wrong one, instead of running
    // into the time limit of pump.
    bool settled(const std::string& item) { return loaded(item) || failed(item); }

    // Takes the next event of whatever kind without applying it, so a test can change the state
    // first. On a timeout it records a failure and returns a default event, which lets the caller
    // run on.
    app::ApiEvent take_event()
    {
        for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
            if (auto event = app.api_channel->try_receive())
                return std::move(*event);
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "no event";
        return app::ApiEvent {};
    }

    // Asks for the account picture and takes its answer off the channel before any frame can apply
    // it. (Through poll_api, a quick answer would be applied by that very call.) Other results met
    // on the way are applied.
    app::ApiEvent request_avatar()
    {
        // With no key remembered, the picture is asked for again even for the same account.
        app.account_avatar_key.reset();
        app.ensure_account_avatar();
        for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
            while (auto event = app.api_channel->try_receive()) {
                if (std::holds_alternative<app::api_event::AvatarLoaded>(*event))
                    return std::move(*event);
                app.apply_api_event(std::move(*event));
            }
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "no avatar answer";
        return app::ApiEvent {};
    }

    // A finished load as the channel would deliver it, without a request. Its stamp is fresh, so
    // apply_api_event takes it as current. The image is 2 x 2 pixels of 4 bytes, hence 16 bytes,
    // and the source of the paused look is the raw pixels.
    app::api_event::ArtworkLoaded synthetic(const std::string& item, std::uint8_t shade = 100)
    {
        app::ArtworkPixels pixels;
        pixels.image = { 2, 2, std::vector<std::uint8_t>(16, shade) };
        pixels.paused_source = pixels.image.rgba;
        return { item, app.next_stamp(), std::move(pixels) };
    }

    // The paused look of a loaded cover: the first ask starts making it on the blocking pool, and
    // the ask after the job has ended takes it.
    std::optional<tk::Texture> paused_look(const std::string& item)
    {
        if (auto made = app.paused_artwork_texture(item))
            return made;
        // The app holds a single job, so its key is compared to be sure that the wait below is for
        // this item and not for one asked earlier.
        if (!app.paused_artwork_job || app.paused_artwork_job->key != key(item)) {
            ADD_FAILURE() << "no paused look is being made";
            return std::nullopt;
        }
        // The job stays in place until the next ask collects it, so the condition can read its
        // flag on each turn.
        if (!pump([&] { return app.paused_artwork_job->done.load(); })) {
            ADD_FAILURE() << "the paused look was never made";
            return std::nullopt;
        }
        return app.paused_artwork_texture(item);
    }

    test_support::TempDir dir;
    FakeJellyfin server;
    std::string user_id;
    tk::Headless headless;
    app::App app;
};

TEST_F(Artwork, ACoverLoadsOnceThenComesFromTheDiskCacheInTheNextSession)
{
    const std::string item = track(test_support::image_fixture("png", 64, 64));
    EXPECT_FALSE(app.artwork_texture(*app.ui_context, item)) << "nothing until the load is applied";
    ASSERT_TRUE(pump([&] { return settled(item); }, { item }));
    ASSERT_TRUE(loaded(item));

    auto texture = app.artwork_texture(*app.ui_context, item);
    auto paused = paused_look(item);
    // A lookup gives an optional holding a handle, and the handle itself can be empty, so both
    // levels are checked before use.
    ASSERT_TRUE(texture && *texture && paused && *paused);
    EXPECT_EQ((*texture)->name, key(item));
    EXPECT_EQ((*paused)->name, key(item) + "-paused");
    EXPECT_EQ((*texture)->width, 64);
    const auto gets = server.requests(IMAGES);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].query, "maxWidth=96&quality=80");
    EXPECT_TRUE(std::filesystem::exists(app.file_cache->item_path(CacheKind::Artwork, key(item))));

    // The textures are gone but the file stays. The key is the same as before because server, user
    // and item are, so the next lookup finds the file under it.
    sign_in(user_id);
    EXPECT_FALSE(app.paused_artwork_texture(item)) << "the paused lookup never loads";
    ASSERT_TRUE(pump([&] { return settled(item); }, { item }));
    EXPECT_TRUE(loaded(item));
    EXPECT_EQ(server.count(IMAGES), 1u) << "the second session reads the disk cache";
}

// Only the current track's cover is shown paused: its paused look is made on the blocking pool when
// first asked for (from the kept bytes of a small file, or the pixels when the file is larger), and
// the cover that had it before lets it go.
TEST_F(Artwork, ThePausedLookIsMadeOffTheFrameThreadAndKeptForOneCover)
{
    const std::string small = track(test_support::image_fixture("png", 64, 64));
    // A JPEG with a long comment after its start marker: more bytes than its pixels.
    std::string padded = test_support::image_fixture("jpeg", 64, 48);
    // 64 x 48 pixels take 12,288 bytes, so with 30,000 bytes of comment the file is the larger of
    // the two and the pixels are kept instead.
    const std::size_t comment = 30000;
    // The comment goes in after the two bytes of the start marker. Its length field is big-endian
    // and counts its own two bytes: 30000 + 2 = 30002, written as 0x75 0x32.
    padded.insert(2,
        std::string { '\xFF', '\xFE', static_cast<char>((comment + 2) >> 8), static_cast<char>((comment + 2) & 0xFF) }
            + std::string(comment, 'x'));
    const std::string large = track(padded);
    ASSERT_TRUE(pump([&] { return loaded(small) && loaded(large); }, { small, large }));
    const auto& backend = headless.texture_backend();
    ASSERT_EQ(backend.uploads.size(), 2u) << "no paused look before it is asked for";
    EXPECT_TRUE(app.artwork_textures.at(key(small)).paused_source_encoded);
    EXPECT_FALSE(app.artwork_textures.at(key(large)).paused_source_encoded);
    // Finds the recorded pixels of a texture by its id, so that the paused look can be compared
    // with the cover it was made from.
    const auto upload_of = [&](const tk::Texture& texture) {
        for (const auto& upload : backend.uploads)
            if (upload.id == texture->id)
                return upload;
        ADD_FAILURE() << "no upload of " << texture->name;
        return tk::RecordingTextureBackend::Upload {};
    };

    // The small cover comes round twice: by the third turn the large one has taken its paused look
    // away, so it has to be made anew.
    for (const std::string& item : { small, large, small }) {
        const std::size_t before = backend.uploads.size();
        auto plain = app.artwork_texture(*app.ui_context, item);
        // This first ask also starts the job that paused_look then waits for. The upload happens
        // only when the finished pixels are collected, hence the unchanged count on the next line.
        EXPECT_FALSE(app.paused_artwork_texture(item)) << "not made on the frame thread";
        EXPECT_EQ(backend.uploads.size(), before);
        auto paused = paused_look(item);
        ASSERT_TRUE(plain && *plain && paused && *paused);
        ASSERT_EQ(backend.uploads.size(), before + 1) << "one upload, of the paused look";
        EXPECT_EQ((*paused)->name, key(item) + "-paused");
        EXPECT_EQ((*paused)->width, (*plain)->width);
        EXPECT_EQ((*paused)->height, (*plain)->height);
        EXPECT_EQ(upload_of(*paused).rgba, app::artwork::paused_cover_pixels(upload_of(*plain).rgba))
            << "the paused look of the cover shown";
        // The same handle comes back and the count stays, so asking on every frame costs no
        // further upload.
        EXPECT_EQ(app.paused_artwork_texture(item), paused) << "made once";
        EXPECT_EQ(backend.uploads.size(), before + 1);
        const std::string other = item == small ? large : small;
        EXPECT_FALSE(app.artwork_textures.at(key(other)).paused_texture) << "the other cover let its paused look go";
    }
    EXPECT_EQ(server.count(IMAGES), 2u) << "made again from what the cache kept, not downloaded";

    // Kept bytes that no longer decode give no paused look, and it is not tried again.
    auto& entry = app.artwork_textures.at(key(large));
    // After the loop the small cover holds the paused look and the large one does not, so an ask
    // for the large one has to start a job from these replaced bytes: the start of a JPEG that
    // ends after three.
    entry.paused_source_encoded = true;
    entry.paused_source
        = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t> { 0xFF, 0xD8, 0x00 });
    EXPECT_FALSE(app.paused_artwork_texture(large));
    ASSERT_TRUE(pump([&] { return app.paused_artwork_job->done.load(); }));
    // This ask collects the failed job. It drops both the job and the source bytes, and with no
    // source left the next ask has nothing to start from.
    EXPECT_FALSE(app.paused_artwork_texture(large));
    EXPECT_FALSE(entry.paused_source);
    EXPECT_FALSE(app.paused_artwork_job);
    EXPECT_FALSE(app.paused_artwork_texture(large));
    EXPECT_FALSE(app.paused_artwork_job) << "not made again";
    EXPECT_TRUE(app.paused_artwork_texture(small)) << "the cover that has it keeps it";
}

TEST_F(Artwork, AFailedCoverIsNotAskedAgainUntilTheNextSession)
{
    const std::string missing = track(std::nullopt);
    ASSERT_TRUE(pump([&] { return settled(missing); }, { missing }));
    EXPECT_TRUE(failed(missing));
    // The lookup itself checks the recorded failure, so these calls start no load. Without that, a
    // track with no cover would be asked for on each frame.
    for (int frame = 0; frame < 20; ++frame)
        (void)app.artwork_texture(*app.ui_context, missing);
    EXPECT_EQ(server.count(IMAGES), 1u);
    EXPECT_TRUE(headless.texture_backend().uploads.empty());

    sign_in(user_id);
    ASSERT_TRUE(pump([&] { return settled(missing); }, { missing }));
    EXPECT_EQ(server.count(IMAGES), 2u);
}

TEST_F(Artwork, ACorruptDiskCopyIsRemovedAndFetchedAfreshNextSession)
{
    const std::string item = track(test_support::image_fixture("png", 64, 64));
    // The path is derived from the key and so stays the same in the second session.
    const auto path = app.file_cache->item_path(CacheKind::Artwork, key(item));
    // Put in before the first lookup, so the load finds this file and makes no request. The bad
    // bytes count as a failure of the cover and are not replaced by a download within the same
    // session.
    ASSERT_TRUE(app.file_cache->put(CacheKind::Artwork, key(item), std::string_view("not an image")));
    ASSERT_TRUE(pump([&] { return settled(item); }, { item }));
    EXPECT_TRUE(failed(item));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(server.count(IMAGES), 0u);

    // With the failure forgotten and the bad file removed, the lookup goes to the server and
    // stores the new copy under the same path.
    sign_in(user_id);
    ASSERT_TRUE(pump([&] { return settled(item); }, { item }));
    EXPECT_TRUE(loaded(item));
    EXPECT_EQ(server.count(IMAGES), 1u);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(Artwork, HostileImageBytesFailWithoutAnUpload)
{
    // The length is given because the literal contains zero bytes: 8 of signature, 4 of chunk
    // length and 4 for the chunk name make 16.
    std::string huge_png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // 0x4e20 is 20000 for width and height, then come bit depth 8 and colour type 6. Decoded, this
    // would need 20000 * 20000 * 4 = 1.6 billion bytes, so the image has to be refused by its
    // header.
    huge_png += std::string("\0\0\x4e\x20\0\0\x4e\x20\x08\x06\0\0\0", 13); // 20000 × 20000 RGBA
    huge_png += std::string(4, '\0');
    // The avatar is asked for below, one case at a time.
    app.account_avatar_key = server.url() + "|" + user_id;
    const std::vector<std::pair<const char*, std::string>> cases {
        { "a 20000 px square", huge_png },
        { "WebP", std::string("RIFF\x1a\0\0\0WEBPVP8L", 16) + std::string(14, '\0') },
        { "GIF", "GIF89a\x01\0\x01\0\0\0\0;" },
        { "10 bytes", "0123456789" },
    };
    for (const auto& [name, bytes] : cases) {
        const std::string item = track(bytes);
        ASSERT_TRUE(pump([&] { return settled(item); }, { item })) << name;
        EXPECT_TRUE(failed(item)) << name;
    }
    EXPECT_TRUE(headless.texture_backend().uploads.empty());

    for (const auto& [name, bytes] : cases) {
        server.set_user_image(user_id, bytes);
        auto event = request_avatar();
        ASSERT_TRUE(std::holds_alternative<app::api_event::AvatarLoaded>(event)) << name;
        // The reference points into the event, so the result is read before the event is moved
        // away below.
        const auto& result = std::get<app::api_event::AvatarLoaded>(event).result;
        ASSERT_FALSE(result) << name;
        EXPECT_TRUE(result.error().message.starts_with("Could not decode user avatar: ")) << result.error().message;
        // True means that the answer belonged to the current account and was taken, not that there
        // is a picture.
        EXPECT_TRUE(app.apply_api_event(std::move(event)));
    }
    EXPECT_TRUE(headless.texture_backend().uploads.empty());
    EXPECT_FALSE(app.account_avatar);
}

TEST_F(Artwork, TheViewerLoadsTheLargeCoverOnceAndKeepsTheSmallOneOnAFailure)
{
    // Unlike request_avatar, this throws away other results it meets; only the viewer's answer
    // matters here. The caller applies it, so the state in between can be checked.
    const auto take_viewer_event = [&] {
        for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
            while (auto event = app.api_channel->try_receive())
                if (std::holds_alternative<app::api_event::ArtworkViewerLoaded>(*event))
                    return std::move(*event);
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "no viewer answer";
        return app::ApiEvent {};
    };
    const std::string wide = track(test_support::image_fixture("png", 3000, 1000));
    app.open_artwork_viewer(*app.ui_context, wide, std::nullopt);
    // Opening the same item again while its load is under way must not send a second request; the
    // count below expects one.
    app.open_artwork_viewer(*app.ui_context, wide, std::nullopt);
    EXPECT_FALSE(app.artwork_viewer_texture) << "nothing to show before the image arrives";
    ASSERT_TRUE(app.apply_api_event(take_viewer_event()));
    const auto gets = server.requests(IMAGES);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].query, "maxWidth=1600&quality=90");
    ASSERT_TRUE(app.artwork_viewer_texture);
    EXPECT_EQ(app.artwork_viewer_texture->second->width, 1000) << "the centre square only";
    EXPECT_EQ(app.artwork_viewer_texture->second->height, 1000);

    const std::string missing = track(std::nullopt);
    // Stands in for the cover already on screen. It is a real texture of the same backend, so the
    // checks can compare handles.
    const auto small = headless.context().textures().load("small", 2, 2, std::vector<std::uint8_t>(16, 7));
    app.open_artwork_viewer(*app.ui_context, missing, small);
    ASSERT_TRUE(app.apply_api_event(take_viewer_event()));
    EXPECT_EQ(app.status_message, "Could not load artwork: HTTP 404 Not Found");
    ASSERT_TRUE(app.artwork_viewer_texture);
    EXPECT_EQ(app.artwork_viewer_texture->second, small);

    // Bytes that are no usable image: the small cover stays, nothing is uploaded.
    const auto uploads = headless.texture_backend().uploads.size();
    for (const std::string& bytes : { std::string("GIF89a\x01\0\x01\0\0\0\0;", 13), std::string("0123456789") }) {
        const std::string item = track(bytes);
        app.open_artwork_viewer(*app.ui_context, item, small);
        ASSERT_TRUE(app.apply_api_event(take_viewer_event()));
        EXPECT_TRUE(app.status_message && app.status_message->starts_with("Invalid artwork: ")) << *app.status_message;
        EXPECT_EQ(app.artwork_viewer_texture->second, small);
    }
    EXPECT_EQ(headless.texture_backend().uploads.size(), uploads);
}

TEST_F(Artwork, ACoverTheDeviceCannotHoldIsAFailure)
{
    // The image decodes well and is refused only at the upload, since 96 is above 64. It must then
    // be recorded as a failure like any other, or the lookup would try again on every frame.
    headless.texture_backend().max_side = 64;
    const std::string item = track(test_support::image_fixture("png", 96, 96));
    ASSERT_TRUE(pump([&] { return settled(item); }, { item }));
    EXPECT_TRUE(failed(item));
    EXPECT_TRUE(headless.texture_backend().uploads.empty());
}

TEST_F(Artwork, AResultOfAnEarlierSessionIsDropped)
{
    const std::string item = track(test_support::image_fixture("png", 64, 64));
    (void)app.artwork_texture(*app.ui_context, item);
    auto event = take_event();
    // Server, user and item are unchanged, so the key cannot tell the two sessions apart; only the
    // stamp taken before the sign-in can.
    sign_in(user_id); // the same key in a new session
    EXPECT_FALSE(app.apply_api_event(std::move(event)));
    // Neither list may hold the item: a late answer must not mark the cover as failed for the new
    // session either.
    EXPECT_FALSE(loaded(item));
    EXPECT_FALSE(failed(item));
    EXPECT_TRUE(headless.texture_backend().uploads.empty());
}

TEST_F(Artwork, TheCacheKeeps128CoversAndEvictionOnlyDropsHandles)
{
    // One more than the cache holds. The ids are unknown to the server, which is enough because
    // synthetic results need no download.
    std::vector<std::string> items;
    for (int i = 0; i < 129; ++i)
        items.push_back("item-" + std::to_string(i));
    const std::string hot = items[0];
    ASSERT_TRUE(app.apply_api_event(synthetic(hot)));
    // Looking up the first cover before each insert keeps it the most recently used. When the last
    // insert brings the count to 129, the second cover is the one unused longest.
    for (int i = 1; i < 129; ++i) {
        (void)app.artwork_texture(*app.ui_context, hot); // looked up every frame
        ASSERT_TRUE(app.apply_api_event(synthetic(items[i])));
    }
    EXPECT_EQ(app.artwork_textures.size(), 128u);
    EXPECT_TRUE(loaded(hot));
    EXPECT_FALSE(loaded(items[1])) << "the one unused longest goes";
    EXPECT_TRUE(loaded(items[2]));

    // The evicted textures are deleted only after the next rendered frame, so a handle drawn in this
    // frame never dangles.
    const auto& backend = headless.texture_backend();
    EXPECT_TRUE(backend.deletions.empty());
    headless.frame([](tk::Context&) {});
    ASSERT_EQ(backend.uploads.size(), 129u) << "no paused looks: no track plays";
    // Uploads are recorded in the order of the inserts, so index 1 belongs to the evicted
    // items[1].
    EXPECT_EQ(backend.deletions, (std::vector<ImTextureID> { backend.uploads[1].id }));
}

// The rows' lookups remember where they found a cover: once it left the cache, by any way out, the
// next lookup finds nothing there and loads it again.
TEST_F(Artwork, ACoverThatLeftTheCacheIsNotFoundAgain)
{
    // Each way of removing entries is tried by itself, since a remembered place has to become
    // invalid through all of them.
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> removals {
        { "erase", [&](const std::string& item) { app.artwork_textures.erase(key(item)); } },
        { "clear", [&](const std::string&) { app.artwork_textures.clear(); } },
        { "assign", [&](const std::string&) { app.artwork_textures = {}; } },
    };
    for (const auto& [name, remove] : removals) {
        const std::string item = "item-" + std::string(name);
        ASSERT_TRUE(app.apply_api_event(synthetic(item)));
        const auto first = app.artwork_texture(*app.ui_context, item);
        ASSERT_TRUE(first && *first) << name;
        // The first lookup may have searched the map; this one can use the remembered place, which
        // the removal below then makes stale.
        const auto again = app.artwork_texture(*app.ui_context, item);
        ASSERT_TRUE(again) << name;
        EXPECT_EQ(*again, *first) << name;
        remove(item);
        EXPECT_FALSE(app.artwork_texture(*app.ui_context, item)) << name;
        // A load in flight shows that the lookup took the cover as missing, not merely that it
        // returned nothing.
        EXPECT_TRUE(app.artwork_in_flight.contains(key(item))) << name << ": loads again";
        app.abort_artwork_tasks();
    }
}

// More covers than the lookups have slots, so that keys share them: every lookup finds its own
// cover, frame after frame, and one that left the map is not found while the others still are.
TEST_F(Artwork, ManyShownCoversEachFindTheirOwn)
{
    std::vector<std::string> items;
    // 120 stays below the cache's limit of 128, so no cover is evicted and a miss can only come
    // from the lookup.
    for (int i = 0; i < 120; ++i) {
        items.push_back("shown-" + std::to_string(i));
        ASSERT_TRUE(app.apply_api_event(synthetic(items.back())));
    }
    const auto found_as_own = [&](const std::string& item) {
        const auto texture = app.artwork_texture(*app.ui_context, item);
        // The texture carries its key as name, so a cover found through a shared slot but
        // belonging to another item is noticed.
        return texture && *texture && (*texture)->name == key(item);
    };
    // The first round fills the slots, and the later ones run against slots that other keys have
    // taken over in the meantime.
    for (int frame = 0; frame < 3; ++frame)
        for (const auto& item : items)
            ASSERT_TRUE(found_as_own(item)) << item << " frame " << frame;
    app.artwork_textures.erase(key(items[17]));
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 17) {
            EXPECT_TRUE(found_as_own(items[i])) << items[i];
        }
    }
    // Asked last because the miss starts a load, which is then aborted.
    EXPECT_FALSE(app.artwork_texture(*app.ui_context, items[17]));
    app.abort_artwork_tasks();
}

TEST_F(Artwork, ALookupFindsOnlyTheEntriesOfTheSignedInAccount)
{
    const std::string item = track(test_support::image_fixture("png", 8, 8));
    const std::string failing = track(std::nullopt);
    ASSERT_TRUE(app.apply_api_event(synthetic(item)));
    ASSERT_TRUE(pump([&] { return failed(failing); }, { failing }));
    const std::string first_key = key(item);
    const auto first = app.artwork_texture(*app.ui_context, item);
    ASSERT_TRUE(first && *first);

    // Another account on the same server, the old entries still kept: the same item ids are
    // neither cached nor failed for it, so both start loads of their own.
    const std::string other = server.add_user("bo", "pw");
    // The session is replaced directly and not through sign_in, which would empty the maps; the
    // point is that the old entries are still there and must not match.
    app.session = jellyfin::model::Session { server.url(), "user", other, server.token_for(other) };
    EXPECT_FALSE(app.artwork_texture(*app.ui_context, item));
    EXPECT_FALSE(app.artwork_texture(*app.ui_context, failing));
    EXPECT_TRUE(app.artwork_in_flight.contains(key(item)));
    EXPECT_TRUE(app.artwork_in_flight.contains(key(failing)));
    EXPECT_NE(key(item), first_key);
    // Empties the set of loads in flight, so that the check at the end shows that the first
    // account started none.
    app.abort_artwork_tasks();

    // Back to the first account: its cover and its failure are found again, and nothing loads.
    app.session = jellyfin::model::Session { server.url(), "user", user_id, server.token_for(user_id) };
    const auto again = app.artwork_texture(*app.ui_context, item);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ((*again)->name, first_key);
    // Nothing comes back here for another reason than above: the failure is on record again, and
    // so no load starts.
    EXPECT_FALSE(app.artwork_texture(*app.ui_context, failing));
    EXPECT_TRUE(app.artwork_in_flight.empty());
}

TEST_F(Artwork, FourDownloadSlotsAreSharedWithTheAudioCache)
{
    // A stalled request does not finish by itself, so its download slot stays taken until the load
    // is aborted.
    server.always(IMAGES, fault::stall());
    std::vector<std::string> items;
    for (int i = 0; i < 5; ++i)
        items.push_back(track(test_support::image_fixture("png", 8, 8)));
    for (const auto& item : items)
        (void)app.artwork_texture(*app.ui_context, item);
    // The fifth lookup finds no free slot and is simply turned away: it is not queued and not
    // marked as failed, so a later lookup can still start it.
    EXPECT_EQ(app.artwork_in_flight.size(), 4u);
    EXPECT_FALSE(app.artwork_in_flight.contains(key(items[4])));
    ASSERT_TRUE(server.wait_for_requests(IMAGES, 4));

    // A sign-out aborts the stalled loads: their slots come free as soon as the runtime drops them.
    const std::vector<std::string> old_keys { key(items[0]), key(items[1]), key(items[2]), key(items[3]) };
    sign_in(user_id);
    EXPECT_TRUE(app.artwork_in_flight.empty());
    // The set of loads in flight is emptied at once, but a slot in the registry comes free only
    // when the aborted task is dropped on the runtime, so this has to be waited for.
    const auto freed = [&] {
        for (const auto& old : old_keys)
            if (app.download_registry.is_active(old))
                return false;
        return true;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         !freed() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(freed());

    // With four audio downloads active, no cover starts.
    std::vector<local::file_cache::DownloadPermit> audio;
    // The permits are held in the vector. try_start gives an optional, which can be taken without
    // a check because all four slots were just seen to be free.
    for (int i = 0; i < 4; ++i)
        audio.push_back(*app.download_registry.try_start("audio-" + std::to_string(i)));
    (void)app.artwork_texture(*app.ui_context, items[4]);
    EXPECT_TRUE(app.artwork_in_flight.empty());
    // Destroying one permit gives its slot back, and the same lookup that was turned away now
    // starts its load.
    audio.pop_back();
    (void)app.artwork_texture(*app.ui_context, items[4]);
    EXPECT_TRUE(app.artwork_in_flight.contains(key(items[4])));
    app.abort_artwork_tasks();
}

TEST_F(Artwork, TheAvatarIsAskedOncePerAccountKey)
{
    // The avatar is remembered under server address and user id, so a change of either counts as
    // another account.
    const std::string account = server.url() + "|" + user_id;
    // No picture: one profile request, no image request, no texture.
    app.poll_api();
    EXPECT_EQ(app.account_avatar_key, account);
    ASSERT_TRUE(pump([&] { return server.count("GET /Users/*") >= 1; }));
    // Leaves time for an unwanted second request to reach the server before the counts are read.
    std::this_thread::sleep_for(50ms);
    for (int frame = 0; frame < 5; ++frame)
        app.poll_api();
    EXPECT_EQ(server.count("GET /Users/*"), 1u);
    EXPECT_EQ(server.count("GET /UserImage"), 0u);
    EXPECT_FALSE(app.account_avatar);

    // Signing out and in again asks again, and a picture becomes the texture.
    server.set_user_image(user_id, test_support::image_fixture("png", 40, 40));
    // A poll without a session forgets the account key. Signing straight in again as the same user
    // would leave the key as it was, and nothing would be asked.
    app.session.reset();
    app.poll_api();
    EXPECT_FALSE(app.account_avatar_key);
    sign_in(user_id);
    ASSERT_TRUE(pump([&] { return app.account_avatar != nullptr; }));
    EXPECT_EQ(app.account_avatar->name, "account-avatar-" + account);
    EXPECT_EQ(app.account_avatar->width, 40);
    // The counts run on from the first part: this is the second profile request, and the first for
    // an image because only now is there one.
    EXPECT_EQ(server.count("GET /Users/*"), 2u);
    EXPECT_EQ(server.count("GET /UserImage"), 1u);

    // After switching user, a late answer for the old account is dropped.
    auto late = request_avatar();
    ASSERT_TRUE(std::holds_alternative<app::api_event::AvatarLoaded>(late));
    const std::string other = server.add_user("bo", "pw");
    sign_in(other);
    // Set by hand as if the new user's avatar had been asked for, so the late answer meets a key
    // that is not its own.
    app.account_avatar_key = server.url() + "|" + other;
    EXPECT_FALSE(app.apply_api_event(std::move(late)));
}

} // namespace

namespace {

TEST(SeekbarAnalysis, ClearingResetsTheWholeGroupAndAStaleResultChangesNothing)
{
    app::App app;
    app.session_generation = 3;
    app.now_playing_item = "a";
    app.analysis_item = "a";
    app.analysis_stamp = app::RequestStamp { 3, 7 };
    app.analysis_pending = true;

    // An answer for another request leaves the pending analysis as it is.
    app::api_event::AnalysisLoaded stale { "a", {}, { 3, 6 } };
    EXPECT_FALSE(app.apply_api_event(stale));
    EXPECT_TRUE(app.analysis_pending);
    EXPECT_EQ(app.analysis_stamp, (app::RequestStamp { 3, 7 }));

    // Fills in the rest of the group as a finished analysis would, so that each field has
    // something to lose when it is cleared.
    app.analysis_ready = true;
    app.analysis_boundaries = { 1.0, 2.0 };
    app.analysis_duration_seconds = 30.0;
    app.analysis_bpm = 120;
    app.cached_bpms["key"] = 120;
    app.clear_seekbar_analysis("track_changed");
    // Any one field left over makes the whole condition true and the test fail, so a field added
    // to the group belongs in this list as well.
    EXPECT_FALSE(app.analysis_item || app.analysis_stamp || app.analysis_pending || app.analysis_ready
        || app.analysis_duration_seconds || app.analysis_bpm || app.analysis_task.holds());
    EXPECT_TRUE(app.analysis_boundaries.empty());
    EXPECT_EQ(app.cached_bpms.size(), 1u) << "found tempos stay";
}

} // namespace
