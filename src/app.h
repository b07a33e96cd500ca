#pragma once

#include "jellyfin/model.h"
#include "model.h"
#include "offline_library.h"
#include "table_sort.h"
#include "tk/context.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rt {
class Runtime;
class Semaphore;
} // namespace rt

// The application state: built once by `App::make_default` inside the window's creation callback,
// then owned and used by the main thread alone. Tasks get copies of what they need when they are
// spawned and report back through the result channel.
//
// Fields are declared in the reverse of the order in which they must be released (C++ destroys
// members bottom-up): the playback controller goes first, the storage handle and the file cache
// last. Components that have not landed yet are absent; their places are marked.
class App {
public:
    // The toolkit's slots that the window forwards (the per-frame driver lives in ui/).
    static constexpr std::chrono::seconds AUTO_SAVE_INTERVAL { 30 };
    static constexpr std::array<float, 4> CLEAR_COLOR { 8.0f / 255.0f, 8.0f / 255.0f, 8.0f / 255.0f, 180.0f / 255.0f };

    // Builds the record in its fixed order. Never fails as a whole: a component that cannot start
    // is logged and left absent, except the runtime, without which the process cannot go on (it
    // throws, which the panic hook reports).
    static std::unique_ptr<App> make_default();

    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Called once when the window loop ends.
    void on_exit();

    // Keeps `fixture_order` in step with the search text, the section and the sort preference; does
    // nothing while neither text nor section changed. Called every frame while signed out.
    void refresh_filter();

    // The stored preference of the shown table ("radio", the selected view, or "local:{section}").
    table_sort::SortPreference active_table_sort_preference() const;

    // Fills the sign-in form from what was restored: the session's address and user name win over a
    // separately stored server address. The password is always empty.
    void fill_sign_in_form(const std::optional<jellyfin::model::Session>& restored_session,
        const std::optional<std::string>& restored_server_url);

    // --- File cache (released last) and storage: land with the local-data issues.
    // file_cache, database

    // --- Library semaphore: 3 permits for server library jobs.
    std::shared_ptr<rt::Semaphore> library_semaphore;

    // --- Page-request bookkeeping and search-filter state.
    std::string search_text;

    // --- Channel ends (ApiEvent, with the sign-in issue) and the GUI context handle.
    std::optional<tk::Context> ui_context;

    // --- Runtime (pending tasks are cancelled when it goes), HTTP and analysis clients (later).
    std::shared_ptr<rt::Runtime> runtime;

    // --- Status message.
    std::optional<std::string> status_message;

    // --- Shown view, sort preferences and texture caches.
    std::optional<std::string> selected_view;
    table_sort::Preferences sort_preferences;
    bool radio_page_shown = false;

    // --- Session.
    std::optional<jellyfin::model::Session> session;

    // --- Offline library.
    std::vector<model::Track> fixture_tracks;
    std::vector<std::size_t> fixture_order;
    model::Section local_section = model::Section::AllSongs;
    std::string local_filter_text;
    model::Section local_filter_section = model::Section::AllSongs;

    // --- Form and window state (the main window's; one frame long unless noted).
    std::string login_server_url;
    std::string login_username;
    std::string login_password;
    bool modal_open = false;

    // --- Playback state and the playback controller (released first): land with the playback issues.
};
