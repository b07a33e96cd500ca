/*
 * Connects the track table's requests to the app. dispatch wraps the context and the app in a
 * target that holds only references and lives for one call, and the dispatch_to template calls its
 * operations in order. Most of them forward straight to the app; starting a row adds checks and
 * records the state that playback needs.
 */
#include "ui/request_dispatch.h"

#include "ui/track_menu.h"

namespace ui::request_dispatch {
namespace {

    struct AppTarget {
        tk::Context& ctx;
        app::App& app;

        bool is_current_and_playing(const std::string& item_id) const
        {
            return app.now_playing_item && *app.now_playing_item == item_id && app.playing;
        }
        void toggle_playback() { app.toggle_playback(); }
        void play_row(std::size_t index)
        {
            const auto& tracks = *app.snapshot.tracks;
            if (index >= tracks.size())
                return; // the snapshot shrank
            // Copies: starting playback may change the snapshot.
            const jellyfin::model::RemoteTrack track = tracks[index];
            const auto now = app.now();
            // A dropped repeat leaves last_row_start unchanged, so the time runs from the start
            // that counted. With a limit of 0.3 s and clicks at 0, 0.2 and 0.4 s, the second is
            // dropped and the third starts the track again.
            if (repeats_row_start(app.last_row_start, track.id, now, ImGui::GetIO().MouseDoubleClickTime))
                return;
            app.last_row_start = std::make_pair(track.id, now);
            app.selected_track_id = track.id;
            // A track without a known run time gets a duration of 0.
            app.now_playing_duration_ticks = track.run_time_ticks.value_or(0);
            // The playlist entry's id tells apart two entries of one track; without one, the
            // track's own id stands in.
            app.begin_playback_queue(track.id, track.playlist_item_id.value_or(track.id));
            app.play_remote_audio(track.id, track.name, 0);
        }
        void toggle_remote_favorite(std::string item_id) { app.toggle_remote_favorite(std::move(item_id)); }
        void reveal_cached_track(std::string item_id) { app.reveal_cached_track_in_finder(item_id); }
        void toggle_membership(MembershipToggleRequest request)
        {
            app.toggle_remote_playlist_membership(std::move(request.item_id), std::move(request.playlist_id),
                request.listed, std::move(request.entry_ids), request.complete);
        }
        void confirmation_step(std::optional<TrackConfirmationAction> requested)
        {
            track_menu::confirmation_step(ctx, app, std::move(requested));
        }
        void open_item(std::string item_id, std::string title)
        {
            app.open_playlist(open_item_view(app.selected_view, item_id));
            app.view_title = std::move(title);
        }
    };

} // namespace

void dispatch(tk::Context& ctx, app::App& app, TrackTableRequests& requests)
{
    AppTarget target { ctx, app };
    dispatch_to(target, requests);
}

} // namespace ui::request_dispatch
