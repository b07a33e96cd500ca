#include "app.h"

#include "rt/runtime.h"
#include "rt/semaphore.h"
#include "util/log.h"

#include <numeric>

namespace {

std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

} // namespace

App::App() = default;

App::~App()
{
    // The runtime goes before the context handle and the semaphore its tasks may hold; member
    // order already gives that, this only makes the join visible in one place.
    runtime.reset();
}

std::unique_ptr<App> App::make_default()
{
    auto app = std::make_unique<App>();

    // 1. The offline library, shown in position order until the user filters or sorts.
    app->fixture_tracks = offline_library::fixture_tracks();
    app->fixture_order.resize(app->fixture_tracks.size());
    std::iota(app->fixture_order.begin(), app->fixture_order.end(), std::size_t { 0 });

    // 2. The runtime: its failure ends the process (the constructor throws).
    app->runtime = std::make_shared<rt::Runtime>();

    // 3. The ApiEvent channel — with the sign-in issue.
    // 4. Audio preferences — with the audio issues.
    // 5.–6. Restored session and server address — with the sign-in issue; until then signed out.
    // 7.–8. Storage and file cache — with the local-data issues.
    // 9. The updater has nothing to start on this platform.
    // 10. The playback controller — with the playback issues.

    // 11. The sign-in form.
    app->fill_sign_in_form(std::nullopt, std::nullopt);

    // 12. Sort preferences, the semaphore and the empty rest.
    app->sort_preferences = table_sort::load_preferences();
    app->library_semaphore = rt::Semaphore::create(app->runtime->executor(), 3);

    // 13. Initial audio settings to the controller — with the playback issues.
    logger()->debug("application state built");
    return app;
}

void App::fill_sign_in_form(const std::optional<jellyfin::model::Session>& restored_session,
    const std::optional<std::string>& restored_server_url)
{
    if (restored_session) {
        login_server_url = restored_session->server_url;
        login_username = restored_session->username;
    } else {
        login_server_url = restored_server_url.value_or("");
        login_username.clear();
    }
    login_password.clear();
}

void App::on_exit()
{
    // Media controls shut down and per-account settings are saved here once those components exist;
    // without storage and a loaded account there is nothing to save.
}

table_sort::SortPreference App::active_table_sort_preference() const
{
    std::string table;
    if (radio_page_shown)
        table = "radio";
    else if (selected_view)
        table = *selected_view;
    else
        table = fmt::format("local:{}", model::section_name(local_section));
    auto it = sort_preferences.find(table);
    return it == sort_preferences.end() ? table_sort::SortPreference {} : it->second;
}

void App::refresh_filter()
{
    if (search_text == local_filter_text && local_section == local_filter_section)
        return;
    local_filter_text = search_text;
    local_filter_section = local_section;
    const std::string query = offline_library::lower(search_text);
    fixture_order = offline_library::matching_positions(fixture_tracks, local_section, query);
    if (fixture_order.size() >= 2)
        table_sort::sort_local_indices(fixture_order, fixture_tracks, active_table_sort_preference());
}
