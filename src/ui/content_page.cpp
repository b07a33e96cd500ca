/*
 * Draws the main page, either the radio stations or the track table, with a header band, a
 * scrolling body, a sticky title and the search toolbar. show() takes the pending scroll requests,
 * prepares texts, filter and reveal row, and then draws the table in a callback of show_page.
 * Paging follows the drawing, since table actions may change the view or its loaded rows. The
 * smaller functions derive titles, ids, failures and arrow moves from the App, while PageTexts
 * carries built strings from frame to frame in the context's memory.
 */
#include "ui/content_page.h"

#include "app/performance_probe.h"
#include "jellyfin/library_ids.h"
#include "tk/colors.h"
#include "tk/memory.h"
#include "tk/text.h"
#include "ui/radio_page.h"
#include "ui/request_dispatch.h"
#include "ui/track_table.h"
#include "util/text.h"
#include "widgets/playlist_table_layout.h"
#include "widgets/playlist_view.h"

#include <algorithm>
#include <fmt/format.h>
#include <imgui.h>
#include <utility>

namespace ui::content_page {
namespace {

    namespace layout_ns = widgets::playlist_table_layout;
    namespace view = widgets::playlist_view;

    constexpr ImU32 TEXT = tk::rgb(245, 245, 247);
    constexpr ImU32 WEAK_TEXT = tk::rgb(174, 174, 178);
    constexpr ImU32 FAINT_BG = tk::rgb(21, 21, 24);
    constexpr std::uint64_t TICKS_PER_SECOND = 10'000'000;
    // This is 36,000,000,000, too large for 32 bits, so tick arithmetic stays in 64 bits.
    constexpr std::uint64_t TICKS_PER_HOUR = 3600 * TICKS_PER_SECOND;

    // The page's look as ImGui colours on the central panel.
    struct PageStyle {
        PageStyle()
        {
            ImGui::PushStyleColor(ImGuiCol_Text, TEXT);
            ImGui::PushStyleColor(ImGuiCol_TextDisabled, WEAK_TEXT);
            ImGui::PushStyleColor(ImGuiCol_FrameBg, tk::rgb(44, 44, 46));
            ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, tk::rgb(58, 58, 60));
            ImGui::PushStyleColor(ImGuiCol_FrameBgActive, tk::rgb(70, 70, 73));
            ImGui::PushStyleColor(ImGuiCol_PopupBg, tk::rgb(44, 44, 46));
            ImGui::PushStyleColor(ImGuiCol_Border, tk::rgb(56, 56, 58));
            ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, IM_COL32(10, 132, 255, 97));
            ImGui::PushStyleColor(ImGuiCol_Button, tk::rgb(44, 44, 46));
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, tk::rgb(58, 58, 60));
            ImGui::PushStyleColor(ImGuiCol_ButtonActive, tk::rgb(70, 70, 73));
        }
        // The count must equal the pushes in the constructor; change both together, or ImGui's
        // colour stack is left unbalanced.
        ~PageStyle() { ImGui::PopStyleColor(11); }
        // A copy would pop the same eleven colours a second time, so copying is ruled out.
        PageStyle(const PageStyle&) = delete;
        PageStyle& operator=(const PageStyle&) = delete;
    };

    // Null when no view is selected, and also when the selected view is not in the playlist list.
    // The result points into app.playlists, so it must not be kept across a change to that list.
    const jellyfin::model::Playlist* find_playlist(const app::App& app)
    {
        if (!app.selected_view)
            return nullptr;
        for (const auto& playlist : app.playlists)
            if (playlist.id == *app.selected_view)
                return &playlist;
        return nullptr;
    }

    // The page's texts between frames: the heading and the subtitle are made again only when what
    // they show changed, and the view's id is copied over last frame's copy.
    struct PageTexts {
        std::string heading;
        std::string subtitle;
        std::size_t loaded = 0;
        std::uint64_t runtime_ticks = 0;
        // False until the first subtitle is built. Without it an empty library would match the
        // zero defaults on the first frame and the subtitle would stay blank.
        bool has_subtitle = false;
        bool for_view = false;
        // The selected view as it was before the table ran, compared afterwards to notice a change
        // made while drawing.
        std::optional<std::string> view_before;
        // The scroll area's id and what it was made from.
        ImGuiID scroll_id = 0;
        bool has_scroll_id = false;
        bool scroll_signed_in = false;
        bool scroll_for_view = false;
        std::string scroll_server, scroll_user, scroll_view;
    };

    // `scroll_id`, hashed again only when the account or the view changed.
    ImGuiID kept_scroll_id(PageTexts& texts, const app::App& app)
    {
        const bool signed_in = app.session.has_value();
        const std::string_view server = signed_in ? std::string_view(app.session->server_url) : std::string_view();
        const std::string_view user = signed_in ? std::string_view(app.session->user_id) : std::string_view();
        const bool for_view = app.selected_view.has_value();
        // View ids and section names share one field; scroll_for_view tells them apart when the
        // two strings happen to be equal.
        const std::string_view view
            = for_view ? std::string_view(*app.selected_view) : app::offline_library::section_name(app.local_section);
        // This comparison must cover everything scroll_id() hashes. An input added there and not
        // here would leave the page on an outdated id.
        if (!texts.has_scroll_id || texts.scroll_signed_in != signed_in || texts.scroll_for_view != for_view
            || texts.scroll_server != server || texts.scroll_user != user || texts.scroll_view != view) {
            texts.scroll_id = scroll_id(app);
            texts.has_scroll_id = true;
            texts.scroll_signed_in = signed_in;
            texts.scroll_for_view = for_view;
            // assign copies into the existing string, which can reuse its buffer.
            texts.scroll_server.assign(server);
            texts.scroll_user.assign(user);
            texts.scroll_view.assign(view);
        }
        return texts.scroll_id;
    }

    PageTexts& page_texts(tk::Context& ctx)
    {
        // Hashed on the first call and reused after that.
        static const ImGuiID key = tk::id("content-page-texts");
        return ctx.memory().get_or_insert<PageTexts>(key);
    }

    // The search field and the account button; a changed query is saved with the settings.
    // "No results found" in the middle of the page's view.
    void no_results_message(tk::Context& ctx, const tk::Rect& viewport)
    {
        const tk::TextStyle text { tk::PROPORTIONAL, 15, WEAK_TEXT, 0 };
        const std::string_view message = "No results found";
        const ImVec2 size = tk::Text::measure(ctx, text, message);
        const ImVec2 centre = viewport.center();
        tk::Text::draw(
            ctx, tk::Painter::current(), text, ImVec2(centre.x - size.x / 2, centre.y - size.y / 2), message);
    }

    // Both pages call this after drawing their rows, so an edited query shows in the heading and
    // the rows from the next frame on.
    void search_toolbar(app::App& app, tk::Context& ctx, const tk::Rect& toolbar)
    {
        const std::string_view user = app.session ? std::string_view(app.session->username) : std::string_view();
        const auto result = view::show_search_toolbar(ctx, toolbar, app.search_text, user, app.account_avatar);
        if (result.query_changed) {
            app.search_edited = true;
            app.mark_settings_dirty();
            // The station list returns to the top; a track page keeps its place.
            if (app.radio_page_shown)
                app.scroll_to_top_pending = true;
        }
        if (result.log_out)
            app.logout();
    }

    // The radio page in the page frame: the station table under its heading; a clicked station
    // starts at once.
    void radio_page(app::App& app, tk::Context& ctx, const tk::Rect& toolbar, float page_left)
    {
        // Reads the request and clears it in one step, so the page jumps to the top once and can
        // be scrolled again afterwards.
        const bool to_top = std::exchange(app.scroll_to_top_pending, false);
        const float delta = app.scroll_route.take_pending(tk::ScrollRegion::Content);
        const RadioPage page = prepare_radio_page(app);
        ImGuiID id = tk::id("main-content-scroll");
        if (app.session)
            id = tk::id_with(tk::id_with(id, app.session->server_url), app.session->user_id);
        view::PageArgs args;
        // The same base as scroll_id(), but with its own suffix, so the station list does not
        // share a scroll position with the track views.
        args.scroll_id = tk::id_with(id, "radio");
        args.title = page.title;
        args.subtitle = page.subtitle;
        if (app.status_message)
            args.note = *app.status_message;
        args.show_note = true;
        args.scroll_delta = delta;
        args.scroll_to_top = to_top;
        std::optional<local::radio::Station> chosen;
        const view::PageScroll scroll = view::show_page(ctx, args, [&] {
            if (!page.no_results)
                chosen = render_radio_table(app, ctx, page.stations);
        });
        // Registered under the same region whose pending delta was taken above, with the viewport
        // this frame really used.
        app.scroll_route.register_region(tk::ScrollRegion::Content, scroll.viewport);
        if (page.no_results)
            no_results_message(ctx, scroll.viewport);
        view::show_sticky_title(ctx, toolbar, page_left, page.title, scroll.offset > 30);
        search_toolbar(app, ctx, toolbar);
        // Playback starts after the page, title and toolbar are drawn, so the app does not change
        // while `page` is still in use.
        if (chosen) {
            app.play_radio_audio(*chosen);
            ctx.request_repaint();
        }
    }

} // namespace

// The field is 220 by 28 points, with 46 points left free to its right. For a band that starts at
// y 0 and ends at x 1100 it spans x 834 to 1054 and y 7 to 35.
tk::Rect toolbar_rect(const tk::Rect& band)
{
    return tk::Rect { ImVec2(band.max.x - 266, band.min.y + 7), ImVec2(band.max.x - 46, band.min.y + 7 + 28) };
}

// Seconds are dropped, not rounded. Three songs of 135,000,000,000 ticks in total are 13,500
// seconds, which gives "3 songs · 3 hr 45 min"; a total of 59 seconds reads "0 min".
std::string subtitle(std::size_t loaded, std::uint64_t total_runtime_ticks)
{
    const std::string count = loaded == 1 ? std::string("1 song") : fmt::format("{} songs", loaded);
    const std::uint64_t seconds = total_runtime_ticks / TICKS_PER_SECOND;
    const std::uint64_t minutes = (seconds % 3600) / 60;
    const std::string duration = total_runtime_ticks >= TICKS_PER_HOUR
        ? fmt::format("{} hr {} min", total_runtime_ticks / TICKS_PER_HOUR, minutes)
        : fmt::format("{} min", minutes);
    return fmt::format("{} · {}", count, duration);
}

std::string title(const app::App& app)
{
    std::string text;
    write_title(app, text);
    return text;
}

// An explicit view title wins over the playlist's name, and the local section's label is the last
// resort. `out` is refilled in place so that its buffer can be reused from frame to frame. It must
// not be one of the app's own strings that `found` may point to, since it is cleared before
// `found` is copied.
void write_title(const app::App& app, std::string& out)
{
    std::string_view found;
    if (app.view_title)
        found = *app.view_title;
    else if (const auto* playlist = find_playlist(app))
        found = playlist->name;
    else
        found = app::offline_library::section_label(app.local_section);
    out.clear();
    // Trimmed, so a query of blanks does not count as a search; no_results() applies the same
    // test.
    if (!util::text::trim(app.search_text).empty())
        out.append("Search results in ");
    out.append(found);
}

bool is_browse_view(std::string_view view_id)
{
    // The albums views of single artists share a prefix and differ after it, so they are matched
    // by prefix and not by equality.
    return view_id == jellyfin::library::ARTISTS_ID || view_id == jellyfin::library::ALBUMS_ID
        || view_id.starts_with(jellyfin::library::ARTIST_ALBUMS_PREFIX);
}

bool no_results(const app::App& app)
{
    if (util::text::trim(app.search_text).empty())
        return false;
    // Without a selected view the rows come from the local fixture order, so there is no page to
    // wait for.
    if (!app.selected_view)
        return app.fixture_order.empty();
    // An empty list counts as an answer once nothing can still fill it: the newest filter has been
    // applied, no page is pending or failed, all rows are loaded, and the data shown belongs to
    // the selected view. With fewer checks the message could flash up while results are still on
    // their way.
    return app.row_order.empty() && app.scheduled_filter && app.applied_filter
        && *app.scheduled_filter == *app.applied_filter && !app.selected_playlist_page_pending()
        && app.snapshot.loaded() >= app.snapshot.total && !app.page_failure && app.displayed_view == app.selected_view;
}

std::optional<std::string_view> applying_failure(const app::App& app)
{
    if (!app.selected_view || !app.page_failure)
        return std::nullopt;
    const app::PageFailure& failure = *app.page_failure;
    // A failure concerns the page that starts right after the loaded rows. With 200 rows loaded,
    // one with start 200 applies; after more rows arrive it no longer matches and is ignored.
    if (failure.view_id != *app.selected_view || failure.start != app.snapshot.loaded())
        return std::nullopt;
    // Returned as a view into app.page_failure, so it must be used before that failure is replaced
    // or reset.
    return failure.message;
}

// Gives at most one step per frame, however many presses arrived. Down wins over Up when both were
// pressed.
int arrow_step(const tk::FrameInput& input)
{
    bool up = false;
    for (const tk::KeyPress& press : input.presses()) {
        if (press.key == SDLK_DOWN)
            return 1;
        up = up || press.key == SDLK_UP;
    }
    return up ? -1 : 0;
}

// `order` holds positions in fixture_tracks, whereas the selection holds the tracks' own `index`
// values, so the code translates in both directions.
void move_fixture_selection(app::App& app, int step)
{
    const std::vector<std::size_t>& order = app.fixture_order;
    if (step == 0 || order.empty())
        return;
    // Row 0 is also the starting point when nothing is selected or the selected track is filtered
    // out. Down then goes to row 1 and Up stays on row 0.
    std::size_t start = 0;
    if (!app.selected_fixture_tracks.empty()) {
        const std::uint64_t first = *app.selected_fixture_tracks.begin();
        for (std::size_t p = 0; p < order.size(); ++p) {
            if (order[p] < app.fixture_tracks.size() && app.fixture_tracks[order[p]].index == first) {
                start = p;
                break;
            }
        }
    }
    const std::size_t last = order.size() - 1;
    // Stops at both ends without wrapping: with three rows, Down on row 2 stays there. The early
    // return on an empty order keeps `last` from underflowing.
    const std::size_t next = step > 0 ? std::min(start + 1, last) : (start == 0 ? 0 : start - 1);
    // Checked before the selection is cleared, so a position beyond the tracks leaves the
    // selection as it was.
    if (order[next] >= app.fixture_tracks.size())
        return;
    app.selected_fixture_tracks.clear();
    app.selected_fixture_tracks.insert(app.fixture_tracks[order[next]].index);
}

// Mixes account and view into the id, which gives each its own scroll position. The "view" and
// "section" parts keep a view id from colliding with a section of the same name. kept_scroll_id()
// caches the result, so a new input here belongs in its comparison too.
ImGuiID scroll_id(const app::App& app)
{
    ImGuiID id = tk::id("main-content-scroll");
    if (app.session) {
        id = tk::id_with(id, app.session->server_url);
        id = tk::id_with(id, app.session->user_id);
    }
    if (app.selected_view)
        return tk::id_with(tk::id_with(id, "view"), *app.selected_view);
    return tk::id_with(tk::id_with(id, "section"), app::offline_library::section_name(app.local_section));
}

void show(app::App& app, tk::Context& ctx)
{
    // 1. The page's look. No spacing between items: the page's geometry is arithmetic.
    PageStyle style;
    // The vertical spacing alone becomes 0; the horizontal one keeps its value.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    // Pops in its destructor, so the early return for the radio page is covered as well.
    struct SpacingScope {
        ~SpacingScope() { ImGui::PopStyleVar(); }
    } spacing;

    // 2. The header band and the search field's place in it.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const tk::Rect band = tk::Rect::from_size(origin, ImVec2(width, HEADER_BAND));
    const tk::Rect toolbar = toolbar_rect(band);
    const float page_left = origin.x;
    // Reserves the band so that the page starts below it. The sticky title and the toolbar are
    // drawn into it later, from the rectangles saved above.
    ImGui::Dummy(ImVec2(std::max(width, 1.0f), HEADER_BAND));

    // Branches off before the scroll requests are taken, because radio_page() takes them itself
    // and they would be gone by then.
    if (app.radio_page_shown) {
        radio_page(app, ctx, toolbar, page_left);
        return;
    }

    // 3.–4. The sidebar's jump to the top, the wheel delta routed to the page, and the probe's
    // automatic scroll.
    const bool to_top = std::exchange(app.scroll_to_top_pending, false);
    float delta = app.scroll_route.take_pending(tk::ScrollRegion::Content);
    if (app::performance_probe::active())
        delta += app::performance_probe::scroll_delta(ctx);

    // 5. The track page: the selected view's rows, or the generated library while none is selected.
    const bool view_selected = app.selected_view.has_value();
    PageTexts& texts = page_texts(ctx);
    write_title(app, texts.heading);
    const std::string_view heading = texts.heading;
    // The subtitle below counts fixture_order, so the filter has to be up to date first.
    if (!view_selected)
        app.refresh_filter();
    app.snapshot.refresh_date_labels_if_needed();
    {
        const std::size_t count = view_selected ? app.snapshot.loaded() : app.fixture_order.size();
        const std::uint64_t ticks = view_selected ? app.snapshot.total_runtime_ticks : 0;
        if (!texts.has_subtitle || texts.for_view != view_selected || texts.loaded != count
            || texts.runtime_ticks != ticks) {
            texts.subtitle = view_selected ? subtitle(count, ticks) : fmt::format("{} songs", count);
            texts.for_view = view_selected;
            texts.loaded = count;
            texts.runtime_ticks = ticks;
            texts.has_subtitle = true;
        }
    }
    const std::string_view summary = texts.subtitle;
    app.schedule_remote_filter();
    if (!view_selected)
        app.refresh_filter();
    move_fixture_selection(app, arrow_step(ctx.input()));
    // Decided once, so the table and the message agree for the whole frame even if drawing changes
    // the app.
    const bool nothing_found = no_results(app);

    // The reveal lookup: the row of the track to scroll to, or the next page to look in.
    std::optional<std::size_t> reveal_row;
    const std::size_t loaded = app.snapshot.loaded();
    if (view_selected && app.reveal_item && app.reveal_view == app.selected_view
        && app.displayed_view == app.selected_view) {
        const auto& tracks = *app.snapshot.tracks;
        // The scroll target is a row on screen, not a track's index. If row_order is {5, 2, 8} and
        // the wanted track is at index 2, the row is 1.
        for (std::size_t p = 0; p < app.row_order.size(); ++p) {
            const std::size_t index = app.row_order[p];
            // Skips positions beyond the loaded tracks before they are used as an index.
            if (index < loaded && tracks[index].id == *app.reveal_item) {
                reveal_row = p;
                break;
            }
        }
        if (!reveal_row && !app.paging_stalled && loaded < app.snapshot.total
            && !app.selected_playlist_page_pending()) {
            // The track is not among the loaded rows, so one more page is requested. The lookup
            // runs again in later frames until the track turns up, all pages are loaded or paging
            // stalls.
            app.load_more_playlist_page();
            ctx.request_repaint();
        }
    }

    // Read after the lookup, which may just have requested a page; the paging step below then does
    // not ask for another.
    const bool page_pending = view_selected && app.selected_playlist_page_pending();
    const std::optional<std::string_view> failure = applying_failure(app);
    // A failed first page has no rows and no total: its retry line still shows.
    const bool can_load_more
        = view_selected && (loaded < app.snapshot.total || (failure && app.page_failure->start == 0));
    bool retry = false;
    texts.view_before = app.selected_view;
    const std::optional<std::string>& view_before = texts.view_before;

    // 6. The page.
    view::PageArgs args;
    args.scroll_id = kept_scroll_id(texts, app);
    args.title = heading;
    args.subtitle = summary;
    // A failed page shows its reason in the table, once.
    if (app.status_message && (!failure || *failure != *app.status_message))
        args.note = *app.status_message;
    args.show_note = true;
    args.scroll_delta = delta;
    args.scroll_to_top = to_top;
    args.scroll_to_row = reveal_row;
    const view::PageScroll scroll = view::show_page(ctx, args, [&] {
        if (nothing_found)
            return;
        track_table::TableInputs in;
        // Stays empty for views that are not playlists.
        const std::string_view playlist_name = [&]() -> std::string_view {
            const auto* playlist = find_playlist(app);
            return playlist ? std::string_view(playlist->name) : std::string_view();
        }();
        TrackTableRequests requests;
        in.rows.remote = view_selected;
        in.rows.odd_row_fill = FAINT_BG;
        in.rows.playlist_name = playlist_name;
        // While a newly selected view is loading, the rows may still be those of the previous one;
        // they are shown but do not react.
        in.rows.interactive = app.displayed_view == app.selected_view;
        in.rows.browse_view = view_selected && is_browse_view(*app.selected_view);
        in.rows.requests = &requests;

        static const ImGuiID widths_id = tk::id(layout_ns::COLUMN_WIDTHS_KEY);
        in.widths_id = widths_id;
        layout_ns::StoredWidths widths = ctx.memory().get_or(in.widths_id, layout_ns::DEFAULT_WIDTHS);
        // Points to a local of this callback, so it must not be kept beyond the call.
        in.widths = &widths;
        in.read = widths;
        in.row_count = view_selected ? app.row_order.size() : app.fixture_order.size();
        in.view_selected = view_selected;
        in.can_load_more = can_load_more;
        in.page_pending = page_pending;
        in.failure = failure;
        in.retry = &retry;

        track_table::show(ctx, app, in);
        // Row actions are collected while the table draws and carried out here, so they cannot
        // change the rows in the middle of drawing.
        request_dispatch::dispatch(ctx, app, requests);
    });
    app.scroll_route.register_region(tk::ScrollRegion::Content, scroll.viewport);

    // 7. Nothing matched the search.
    if (nothing_found)
        no_results_message(ctx, scroll.viewport);

    // 8. Paging: the next page once the previous one arrived and the end is near, or on a retry.
    if (app.session && app.selected_view == view_before && app.snapshot.loaded() == loaded) {
        if (retry && app.page_failure && app.page_failure->start == 0) {
            // The first page failed: the view loads afresh, without the status the failure left.
            if (app.status_message == app.page_failure->message)
                app.status_message.reset();
            app.open_playlist(*app.selected_view);
            ctx.request_repaint();
        } else if (retry || (can_load_more && !page_pending && !failure && scroll.near_end)) {
            // After a failure this needs a click on retry. Being near the end is not enough then,
            // or the failing request would be repeated frame after frame.
            app.load_more_playlist_page();
            // The frame after shows the request (the spinner instead of the retry line).
            ctx.request_repaint();
        }
    }

    // 9.–11.
    view::show_sticky_title(ctx, toolbar, page_left, heading, scroll.offset > 30);
    // The row was handed to show_page above, so the request is finished. Left in place, it would
    // pull the page back to the track in each frame.
    if (reveal_row) {
        app.reveal_item.reset();
        app.reveal_view.reset();
        app.paging_stalled = false;
    }
    search_toolbar(app, ctx, toolbar);
}

} // namespace ui::content_page
