#include "jellyfin/routes.h"

#include "util/log.h"

#include <mutex>
#include <set>
#include <string>

namespace jellyfin::routes {

namespace {

    std::string key_of(const model::Session& session)
    {
        std::string key = session.server_url;
        key += '\n';
        key += session.user_id;
        key += '\n';
        key += session.access_token;
        return key;
    }

    struct LegacySessions {
        std::mutex mutex;
        std::set<std::string> keys;
    };

    LegacySessions& legacy_sessions()
    {
        static LegacySessions* const sessions = new LegacySessions; // used by runtime threads until the end
        return *sessions;
    }

} // namespace

bool uses_legacy_routes(const model::Session& session)
{
    auto& sessions = legacy_sessions();
    std::lock_guard lock(sessions.mutex);
    return sessions.keys.contains(key_of(session));
}

void use_legacy_routes(const model::Session& session, std::string_view documented_route)
{
    auto& sessions = legacy_sessions();
    bool inserted = false;
    {
        std::lock_guard lock(sessions.mutex);
        inserted = sessions.keys.insert(key_of(session)).second;
    }
    if (inserted)
        util::log::get("sorvane_talv::jellyfin")
            ->warn("The Jellyfin server answers 404 to {}: using its legacy /Users/{{id}} routes for this session",
                documented_route);
}

rt::Task<http::Outcome<http::Response>> send_preferring_documented(model::Session session,
    std::string_view documented_route, std::function<rt::Task<http::Outcome<http::Response>>(bool legacy)> send)
{
    if (uses_legacy_routes(session))
        co_return co_await send(true);
    auto documented = co_await send(false);
    if (!documented || documented->status() != 404)
        co_return documented;
    auto legacy = co_await send(true);
    if (!legacy || legacy->status() == 404)
        co_return documented;
    use_legacy_routes(session, documented_route);
    co_return legacy;
}

} // namespace jellyfin::routes
