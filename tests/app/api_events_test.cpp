// The result channel and the staleness rules, on a real runtime without a display.
#include "app/app.h"
#include "app/background_tasks.h"
#include "rt/channel.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Polls until the condition holds or the time is up, and returns at the first true without calling
// the condition again. Conditions with a side effect, such as taking an event from a channel, rely
// on that.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
{
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last look after the deadline, for a condition that became true during the final sleep.
    // It also means that the condition runs at least once, even with a timeout of zero.
    return condition();
}

// The channel tests only count these events or read their item and never apply them, so the
// generation can stay 0.
app::ApiEvent warmed(std::string item, std::uint64_t generation = 0)
{
    return app::api_event::AudioCacheWarmed { std::move(item), std::uint64_t { 1 }, generation };
}

// The parameters are taken by value because the coroutine goes on after the spawning expression
// has ended. References to its temporaries, such as the item text, would dangle after the first
// suspension.
rt::Task<void> send_after(std::shared_ptr<app::App::ApiChannel> channel, app::background_tasks::RepaintHandle repaint,
    std::chrono::milliseconds delay, std::string item)
{
    // With no delay the task goes straight to the send, without a timer.
    if (delay.count() > 0)
        co_await rt::sleep_for(delay);
    app::ApiEvent event = warmed(std::move(item));
    co_await app::background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
}

TEST(ResultChannel, The65thSenderWaitsForTheDrainAndNothingIsLost)
{
    app::App app;
    app.start_runtime();
    // Atomic because the signal can be raised by the runtime's threads while the test thread reads
    // the count.
    std::atomic<int> wakes = 0;
    auto repaint = std::make_shared<tk::RepaintSignal>([&] { ++wakes; });
    // Keeping the handles lets the test tell finished senders from the one that is still waiting.
    std::vector<app::task_handles::Handle> handles;
    for (int i = 0; i < 65; ++i)
        handles.push_back(
            app::background_tasks::spawn(*app.runtime, send_after(app.api_channel, repaint, 0ms, std::to_string(i))));
    // The channel holds 64 events, so 65 senders fill it and leave one over. Which one that is
    // depends on scheduling, so the test does not look at item names.
    ASSERT_TRUE(eventually([&] { return app.api_channel->size() == 64; }));
    // Gives a 65th event time to slip in. Without the pause the next check could pass merely
    // because the last sender had not run yet.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(app.api_channel->size(), 64u);
    EXPECT_EQ(std::count_if(handles.begin(), handles.end(), [](auto& h) { return h.is_finished(); }), 64)
        << "one sender waits for space";
    EXPECT_GE(wakes.load(), 1) << "the finished tasks woke the window";
    EXPECT_TRUE(repaint->deadline().has_value());

    // Taking one event frees one place. The waiting sender fills it, which brings the size back to
    // 64, now with all tasks finished.
    ASSERT_TRUE(app.api_channel->try_receive().has_value());
    EXPECT_TRUE(eventually([&] {
        return app.api_channel->size() == 64
            && std::all_of(handles.begin(), handles.end(), [](auto& h) { return h.is_finished(); });
    })) << "the waiting sender got the freed place";
    // Starts at 1 for the event taken above. The 64 left in the channel bring the sum to 65, so
    // nothing was lost while a sender waited.
    int received = 1;
    while (app.api_channel->try_receive())
        ++received;
    EXPECT_EQ(received, 65);
}

TEST(ResultChannel, AnAbortedTaskSendsNothingAndADroppedHandleStillDelivers)
{
    app::App app;
    app.start_runtime();
    // The long delay keeps the task asleep before its send when the abort comes.
    auto aborted = app::background_tasks::spawn(*app.runtime, send_after(app.api_channel, nullptr, 10s, "aborted"));
    aborted.abort();
    // Waiting for the end of the aborted task before spawning the next one fixes the order: had it
    // sent anything, that event would come out of the channel first and fail the item check below.
    ASSERT_TRUE(eventually([&] { return aborted.is_finished(); }));
    // The returned handle is destroyed at the end of this statement, while the task still sleeps.
    // Dropping a handle must detach the task and not cancel it.
    app::background_tasks::spawn(*app.runtime, send_after(app.api_channel, nullptr, 20ms, "dropped"));
    std::optional<app::ApiEvent> event;
    // The condition stores what it receives. Since eventually stops at the first success, the
    // event is not overwritten by a later empty receive.
    ASSERT_TRUE(eventually([&] { return (event = app.api_channel->try_receive()).has_value(); }));
    EXPECT_EQ(std::get<app::api_event::AudioCacheWarmed>(*event).item_id, "dropped");
    EXPECT_FALSE(app.api_channel->try_receive()) << "the aborted task sent nothing";
}

TEST(ResultChannel, AClosedChannelDropsTheEventSilently)
{
    app::App app;
    app.start_runtime();
    // Closed before the task is spawned, so the send is sure to meet a closed channel. The task
    // must then finish instead of waiting for a place, and nothing may be left to receive.
    app.api_channel->close();
    auto handle = app::background_tasks::spawn(*app.runtime, send_after(app.api_channel, nullptr, 0ms, "late"));
    EXPECT_TRUE(eventually([&] { return handle.is_finished(); }));
    EXPECT_FALSE(app.api_channel->try_receive());
}

TEST(ResultChannel, ResultsOfOneFamilyApplyInSendOrderAndTheStaleOneIsDropped)
{
    app::App app;
    app.start_runtime();
    app.session_generation = 3;
    // The stamp pairs the session generation with a request sequence. Generation 3 agrees with the
    // session, so the results below are current until the slot is cleared.
    app.login_request = app::RequestStamp { 3, 7 };
    app.login_pending = true;
    // Both results carry the same stamp and differ only in their message, so the one that was
    // applied can be read off status_message.
    app::ApiEvent first = app::api_event::LoginFinished { app::RequestStamp { 3, 7 }, util::fail("first") };
    app::ApiEvent second = app::api_event::LoginFinished { app::RequestStamp { 3, 7 }, util::fail("second") };
    ASSERT_TRUE(app.api_channel->try_send(std::move(first)));
    ASSERT_TRUE(app.api_channel->try_send(std::move(second)));
    // Applies the events in the order sent. The first matches login_request and clears it; the
    // second then has nothing to match and is dropped, so its message does not replace the first.
    app.poll_api();
    EXPECT_EQ(app.status_message, "first") << "the second found its slot emptied by the first";
    EXPECT_FALSE(app.login_pending);
    EXPECT_FALSE(app.api_channel->try_receive()) << "the whole channel was drained in one call";
}

// --- staleness, one row per variant -----------------------------------------------------------------

// Everything a stale event must leave alone.
std::string fingerprint(const app::App& a)
{
    // Writes a stamp as generation and sequence, for example 5.40, and an empty slot as a dash, so
    // a cleared slot changes the text.
    const auto stamp = [](const std::optional<app::RequestStamp>& s) {
        return s ? fmt::format("{}.{}", s->generation, s->sequence) : std::string("-");
    };
    // The membership batch is tracked by its sequence alone. An absent one reads as 0, which
    // differs from the 40 that arm sets.
    std::string text = fmt::format("{} {} {} {} {} {} {} {} |", stamp(a.login_request), stamp(a.artist_view_stamp),
        stamp(a.playlists_stamp), stamp(a.cached_page_stamp), stamp(a.cached_playlists_stamp),
        stamp(a.settings_request), stamp(a.analysis_stamp), a.membership_batch_sequence.value_or(0));
    // Stamps in the maps are written with their keys, so a replaced stamp shows as well as a
    // removed one.
    for (const auto& [k, s] : a.favorite_request_stamps)
        text += fmt::format(" f{}={}.{}", k, s.generation, s.sequence);
    for (const auto& [k, s] : a.membership_request_stamps)
        text += fmt::format(" m{}/{}={}.{}", k.first, k.second, s.generation, s.sequence);
    // These go in as sizes or as presence, which is enough to notice an entry taken out or added.
    // State missing from this text is not guarded by the staleness test, so new request
    // bookkeeping should be added here.
    text += fmt::format(" pages={} pending={} cache={} probes={} actions={} queue_task={} status={} session={}",
        a.page_requests.size(), a.pending_pages.size(), a.cache_playback_request.has_value(),
        a.bitrate_probes_in_flight.size(), a.playlist_actions_in_flight.size(), a.queue_completion_task.holds(),
        a.status_message.value_or("-"), a.session.has_value());
    return text;
}

// The stamps below differ from STAMP, which is 5.40, in one part each: OLD_GENERATION is 4.40 and
// OTHER_SEQUENCE is 5.41. A refusal therefore shows which part was compared.
constexpr std::uint64_t GEN = 5;
const app::RequestStamp STAMP { GEN, 40 };
const app::RequestStamp OLD_GENERATION { GEN - 1, 40 };
const app::RequestStamp OTHER_SEQUENCE { GEN, 41 };
// A size and a modification time, which together stand for one state of the cached file.
const std::pair<std::uintmax_t, std::filesystem::file_time_type> CACHED_FILE { 100, std::filesystem::file_time_type {} };

// An application whose every family has a request in flight with STAMP (or its parts).
void arm(app::App& a)
{
    // The order matters only at the end, where the filter key is computed from the fields set
    // before it. The function sets and inserts but does not reset everything, so a test that arms
    // the same application again keeps fields not named here, such as playlists_failed.
    a.session_generation = GEN;
    a.request_sequence = 40;
    a.session = jellyfin::model::Session { "http://s", "ana", "u1", "t" };
    a.login_request = a.artist_view_stamp = a.playlists_stamp = a.cached_page_stamp = a.cached_playlists_stamp
        = a.settings_request = a.analysis_stamp = STAMP;
    a.membership_batch_sequence = STAMP.sequence;
    a.favorite_request_stamps["item"] = STAMP;
    a.membership_request_stamps[{ "item", "pl" }] = STAMP;
    // A page request is kept in two places, by sequence here and by view and offset in
    // pending_pages. The PageLoaded rows use the same view, sequence 40 and offset 50.
    a.page_requests[STAMP.sequence] = app::PageRequest { STAMP, "view", 50 };
    a.pending_pages.insert({ "view", 50 });
    a.selected_view = a.displayed_view = "view";
    a.cache_playback_request = app::CachePlaybackRequest {};
    // The request number 9 and the queue revision 4 are repeated in the rows, where 8 and 3 stand
    // for outdated results.
    a.cache_playback_request->request_id = 9;
    a.queue_revision = 4;
    a.playback_queue.source = "view";
    a.bitrate_probes_in_flight.insert("probe");
    a.playlist_actions_in_flight.insert("action");
    a.artwork_viewer_item = a.now_playing_item = a.analysis_item = a.observed_membership_item = "item";
    // Matches the server address and user id of the session above, joined by a bar.
    a.account_avatar_key = "http://s|u1";
    a.duration_check_item = "item";
    a.duration_check_file = CACHED_FILE;
    a.filter_generation = 2;
    // A filter result must also still describe the shown state.
    a.search_text = " q ";
    // Must come last: the key is taken from the search text, the view and the generation as they
    // are now. The spaces around q are dropped in it, since the key in rows holds a plain q and
    // has to be equal.
    a.scheduled_filter = a.current_filter_key();
}

// Events are made by functions because one row needs several of them: the test builds the fresh
// event anew for its index, for its name and for applying it. Each stale entry pairs the reason
// for its refusal with a maker.
struct Row {
    const char* name;
    std::function<app::ApiEvent()> fresh;
    std::vector<std::pair<const char*, std::function<app::ApiEvent()>>> stale;
};

// Builds the table in the order of the variant's alternatives, which the test checks by index. The
// makers outlive this function, so they capture the locals by copy; GEN, the stamps and
// CACHED_FILE live at namespace level and need no capture.
std::vector<Row> rows()
{
    using namespace app::api_event;
    const util::Result<std::uint64_t> ticks = std::uint64_t { 1 };
    const util::Result<jellyfin::model::TrackPage> page = jellyfin::model::TrackPage {};
    const util::Result<std::vector<jellyfin::model::Playlist>> lists = std::vector<jellyfin::model::Playlist> {};
    // Has to equal the key that arm computes, including the fields left at their defaults.
    // Otherwise the fresh RemoteFilterApplied would be refused.
    const app::SearchFilterKey key { "q", "view", GEN };
    return {
        { "AudioCacheValidated",
            [=] {
                return AudioCacheValidated { ticks, GEN, 9 };
            },
            { { "generation",
                  [=] {
                      return AudioCacheValidated { ticks, GEN - 1, 9 };
                  } },
                { "request",
                    [=] {
                        // The generation is right but request 8 is not the pending 9, as when
                        // another playback request has taken the place of this one.
                        return AudioCacheValidated { ticks, GEN, 8 };
                    } } } },
        { "PlaybackQueueLoaded",
            [] {
                return PlaybackQueueLoaded { std::vector<playback::queue::QueueTrack> {}, "view", GEN, 4 };
            },
            { { "generation",
                  [] {
                      // The stale variants carry a failure where the fresh one carries a queue. If
                      // one were applied and set a status message, the fingerprint would show it.
                      return PlaybackQueueLoaded { util::fail("x"), "view", GEN - 1, 4 };
                  } },
                { "revision",
                    [] {
                        // Revision 3 against the armed 4 is a queue that has changed since the
                        // load began.
                        return PlaybackQueueLoaded { util::fail("x"), "view", GEN, 3 };
                    } },
                { "view",
                    [] {
                        return PlaybackQueueLoaded { util::fail("x"), "other", GEN, 4 };
                    } } } },
        { "AudioCacheWarmed",
            [=] {
                return AudioCacheWarmed { "item", ticks, GEN };
            },
            { { "generation",
                [=] {
                    return AudioCacheWarmed { "item", ticks, GEN - 1 };
                } } } },
        { "CachedBitrateMeasured",
            [=] {
                return CachedBitrateMeasured { "item", "probe", ticks, GEN };
            },
            { { "generation",
                [=] {
                    // Names a probe that is not in flight on purpose. The key of a finished probe
                    // is removed even for an old generation, so using the armed probe here would
                    // change the fingerprint and fail the row.
                    return CachedBitrateMeasured { "item", "other-probe", ticks, GEN - 1 };
                } } } },
        { "ArtistViewRequested",
            [] {
                return ArtistViewRequested { std::optional<std::string>(), "q", STAMP };
            },
            { { "generation",
                  [] {
                      return ArtistViewRequested { util::fail("x"), "q", OLD_GENERATION };
                  } },
                { "stamp",
                    [] {
                        return ArtistViewRequested { util::fail("x"), "q", OTHER_SEQUENCE };
                    } } } },
        { "CachedPageLoaded",
            [=] {
                return CachedPageLoaded { "view", page, STAMP };
            },
            { { "stamp",
                  [=] {
                      return CachedPageLoaded { "view", page, OTHER_SEQUENCE };
                  } },
                { "view",
                    [=] {
                        // The stamp is current here, so the refusal must come from the view alone.
                        return CachedPageLoaded { "other", page, STAMP };
                    } } } },
        { "CachedPlaylistsLoaded",
            [=] {
                return CachedPlaylistsLoaded { lists, STAMP };
            },
            { { "generation",
                  [=] {
                      return CachedPlaylistsLoaded { lists, OLD_GENERATION };
                  } },
                { "stamp",
                    [=] {
                        return CachedPlaylistsLoaded { lists, OTHER_SEQUENCE };
                    } } } },
        { "SettingsLoaded",
            [] {
                return SettingsLoaded { STAMP, std::optional<storage::UiSettings>() };
            },
            { { "stamp",
                [] {
                    return SettingsLoaded { OTHER_SEQUENCE, util::fail("x") };
                } } } },
        { "SettingsSaved",
            [] {
                return SettingsSaved { STAMP, {}, {} };
            },
            { { "generation",
                [] {
                    return SettingsSaved { OLD_GENERATION, {}, {} };
                } } } },
        { "PageLoaded",
            [=] {
                return PageLoaded { "view", page, STAMP, 50 };
            },
            { { "sequence",
                [=] {
                    // Sequence 41 has no entry in page_requests, so nothing is taken out. An old
                    // generation with sequence 40 would remove the armed entry although it is
                    // refused, which is why that case is in the bookkeeping test below and not
                    // here.
                    return PageLoaded { "view", page, OTHER_SEQUENCE, 50 };
                } } } },
        { "LoginFinished",
            [] {
                return LoginFinished { STAMP, util::fail("x") };
            },
            { { "generation",
                  [] {
                      return LoginFinished { OLD_GENERATION, util::fail("x") };
                  } },
                { "stamp",
                    [] {
                        return LoginFinished { OTHER_SEQUENCE, util::fail("x") };
                    } } } },
        { "PlaylistsLoaded",
            [=] {
                return PlaylistsLoaded { lists, STAMP };
            },
            { { "stamp",
                [=] {
                    return PlaylistsLoaded { lists, OTHER_SEQUENCE };
                } } } },
        { "ArtworkLoaded",
            [] {
                return ArtworkLoaded { "item", STAMP, util::fail("x") };
            },
            { { "generation",
                [] {
                    return ArtworkLoaded { "item", OLD_GENERATION, util::fail("x") };
                } } } },
        { "ArtworkViewerLoaded",
            [] {
                return ArtworkViewerLoaded { "item", STAMP, util::fail("x") };
            },
            { { "item",
                  [] {
                      return ArtworkViewerLoaded { "other", STAMP, util::fail("x") };
                  } },
                { "generation",
                    [] {
                        return ArtworkViewerLoaded { "item", OLD_GENERATION, util::fail("x") };
                    } } } },
        { "AvatarLoaded",
            [] {
                return AvatarLoaded { "http://s|u1", std::optional<app::RgbaImage>() };
            },
            { { "key",
                [] {
                    // Avatars carry no stamp. The key made of server and user decides, so the
                    // picture of user u2 is refused while u1 is signed in.
                    return AvatarLoaded { "http://s|u2", util::fail("x") };
                } } } },
        { "AnalysisLoaded",
            [] {
                return AnalysisLoaded { "item", {}, STAMP };
            },
            { { "item",
                  [] {
                      return AnalysisLoaded { "other", {}, STAMP };
                  } },
                { "stamp",
                    [] {
                        return AnalysisLoaded { "item", {}, OTHER_SEQUENCE };
                    } } } },
        { "TrackMetadataRefreshed",
            [] {
                return TrackMetadataRefreshed { util::fail("x"), "item", GEN };
            },
            { { "generation",
                [] {
                    return TrackMetadataRefreshed { util::fail("x"), "item", GEN - 1 };
                } } } },
        { "FavoriteUpdated",
            [] {
                return FavoriteUpdated { "item", true, STAMP, 1, true };
            },
            { { "item",
                  [] {
                      // The stamp is looked up by item. There is no entry for this one, so even a
                      // current stamp does not help.
                      return FavoriteUpdated { "other", true, STAMP, 1, true };
                  } },
                { "stamp",
                    [] {
                        return FavoriteUpdated { "item", true, OTHER_SEQUENCE, 1, true };
                    } } } },
        { "PlaylistMembershipUpdated",
            [] {
                return PlaylistMembershipUpdated { std::vector<std::string> {}, "item", "pl", {}, STAMP, 1, true,
                    true };
            },
            { { "playlist",
                  [] {
                      // Membership requests are keyed by item and playlist together. The item is
                      // armed, but not in combination with pl2.
                      return PlaylistMembershipUpdated { util::fail("x"), "item", "pl2", {}, STAMP, 1, true, true };
                  } },
                { "generation",
                    [] {
                        return PlaylistMembershipUpdated { util::fail("x"), "item", "pl", {}, OLD_GENERATION, 1, true,
                            true };
                    } } } },
        { "TrackMembershipsObserved",
            [] {
                return TrackMembershipsObserved { util::fail("x"), "item", STAMP };
            },
            { { "item",
                [] {
                    return TrackMembershipsObserved { util::fail("x"), "other", STAMP };
                } } } },
        { "MembershipBatchLoaded",
            [] {
                return MembershipBatchLoaded { "view", STAMP, util::fail("x") };
            },
            { { "sequence",
                  [] {
                      // Only the sequence was armed for the batch, so 41 against 40 makes this one
                      // outdated.
                      return MembershipBatchLoaded { "view", OTHER_SEQUENCE, util::fail("x") };
                  } },
                { "view",
                    [] {
                        return MembershipBatchLoaded { "other", STAMP, util::fail("x") };
                    } } } },
        { "PlaylistManaged",
            [] {
                return PlaylistManaged { util::fail("x"), "action", {}, STAMP };
            },
            { { "generation",
                  [] {
                      return PlaylistManaged { util::fail("x"), "action", {}, OLD_GENERATION };
                  } },
                { "key",
                    [] {
                        // The action key is missing from playlist_actions_in_flight, so the result
                        // belongs to no running action.
                        return PlaylistManaged { util::fail("x"), "other", {}, STAMP };
                    } } } },
        { "RemoteFilterApplied",
            [=] {
                return RemoteFilterApplied { key, {}, 2 };
            },
            { { "filter generation",
                  [=] {
                      // Filters have a counter of their own: 1 is behind the armed 2, even though
                      // the key still fits.
                      return RemoteFilterApplied { key, {}, 1 };
                  } },
                { "key",
                    [] {
                        // Only the first field is given, so the view and the generation differ
                        // from the armed key as well as the text.
                        return RemoteFilterApplied { app::SearchFilterKey { "other" }, {}, 2 };
                    } },
                { "rows changed since",
                    [=] {
                        app::SearchFilterKey older = key;
                        // Any difference in the revision makes the keys unequal, so it does not
                        // matter that this one is higher and not lower. The text, view and filter
                        // generation still agree, which leaves the revision as the only reason for
                        // the refusal.
                        older.snapshot_revision += 1;
                        return RemoteFilterApplied { older, {}, 2 };
                    } } } },
        { "CachedDurationProbed",
            [] {
                return CachedDurationProbed { "item", CACHED_FILE, util::fail("x"), GEN };
            },
            { { "generation",
                  [] {
                      return CachedDurationProbed { "item", CACHED_FILE, util::fail("x"), GEN - 1 };
                  } },
                { "item",
                    [] {
                        return CachedDurationProbed { "other", CACHED_FILE, util::fail("x"), GEN };
                    } },
                { "file replaced since",
                    [] {
                        // The item and the time are unchanged and only the size differs, 101
                        // against 100. That is enough to count as another file.
                        return CachedDurationProbed { "item", { 101, CACHED_FILE.second }, util::fail("x"), GEN };
                    } } } },
    };
}

TEST(Staleness, EveryVariantAppliesOnlyItsCurrentResult)
{
    const auto table = rows();
    // Fails as soon as the variant gains an alternative without a row here. It also keeps the
    // index comparison below meaningful.
    ASSERT_EQ(table.size(), std::variant_size_v<app::ApiEvent>);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.fresh().index(), i) << "rows follow the variant order";
        // Compares the characters and not the pointers, since both sides are C strings.
        EXPECT_STREQ(app::api_event::name(row.fresh()), row.name);
        for (const auto& [why, make] : row.stale) {
            SCOPED_TRACE(why);
            // A new application for each stale event, so that one wrongly applied event cannot
            // hide or cause the failure of the next. The runtime is not started in this test.
            app::App app;
            arm(app);
            const std::string before = fingerprint(app);
            // The return value says whether the event was applied. The fingerprint is compared
            // separately, because a refused event could still have changed something on its way.
            EXPECT_FALSE(app.apply_api_event(make()));
            EXPECT_EQ(fingerprint(app), before) << "a stale result changes nothing";
        }
        app::App app;
        arm(app);
        // Guards against a check that refuses everything, which would pass all the stale cases
        // above. What the event changes is not looked at here.
        EXPECT_TRUE(app.apply_api_event(row.fresh()));
    }
}

TEST(Staleness, BookkeepingThatGoesInEveryCase)
{
    app::App app;
    arm(app);
    // The event is refused, yet its probe key must go. If it stayed, the probe would count as in
    // flight although it has ended.
    EXPECT_FALSE(
        app.apply_api_event(app::api_event::CachedBitrateMeasured { "item", "probe", util::fail("x"), GEN - 1 }));
    EXPECT_TRUE(app.bitrate_probes_in_flight.empty()) << "the probe key goes even for an old generation";

    arm(app);
    // The old stamp still has sequence 40, so the entry is found and removed from both containers
    // before the generation causes the refusal.
    EXPECT_FALSE(app.apply_api_event(app::api_event::PageLoaded { "view", util::fail("x"), OLD_GENERATION, 50 }));
    EXPECT_TRUE(app.page_requests.empty() && app.pending_pages.empty()) << "the page's entry is taken out first";

    arm(app);
    EXPECT_TRUE(app.apply_api_event(app::api_event::AudioCacheValidated { std::uint64_t { 1 }, GEN, 9 }));
    EXPECT_FALSE(app.cache_playback_request) << "the pending request is taken out before its outcome";

    arm(app);
    // Clearing this stamp means that no server list is awaited any more. The cached list is then
    // refused although its own stamp is current.
    app.playlists_stamp.reset();
    EXPECT_FALSE(
        app.apply_api_event(app::api_event::CachedPlaylistsLoaded { std::vector<jellyfin::model::Playlist> {}, STAMP }))
        << "the server list neither pending nor failed";
    // Once the server list has failed, the cached list is wanted again. The same stamp is accepted
    // this time, so the refusal above must have left cached_playlists_stamp in place.
    app.playlists_failed = true;
    EXPECT_TRUE(app.apply_api_event(
        app::api_event::CachedPlaylistsLoaded { std::vector<jellyfin::model::Playlist> {}, STAMP }));

    arm(app);
    // The generation and the stamp still agree, so the missing session is the only thing left to
    // refuse the event.
    app.session.reset();
    EXPECT_FALSE(app.apply_api_event(app::api_event::ArtworkLoaded { "item", STAMP, util::fail("x") })) << "signed out";
}

} // namespace
