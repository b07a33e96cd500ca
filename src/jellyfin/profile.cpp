#include "jellyfin/profile.h"

#include "jellyfin/library.h"

namespace jellyfin::profile {

namespace {

    constexpr library::ReadTexts PROFILE_TEXTS { "Could not load user profile", "Unexpected user profile response" };
    constexpr library::ReadTexts AVATAR_TEXTS { "Could not load user avatar", "Could not read user avatar",
        "User avatar exceeds the image size limit" };

} // namespace

rt::Task<util::Result<std::optional<std::vector<std::uint8_t>>>> fetch_primary_user_avatar(
    model::Session session, std::shared_ptr<rt::Clock> clock)
{
    auto user_url = session.server_url + "/Users/" + session.user_id;
    auto profile_request = library::authorized_get(session, user_url, {}, PROFILE_TIMEOUT);
    if (!profile_request)
        co_return tl::unexpected(profile_request.error());
    std::function<http::Request()> build_profile = [prepared = std::move(*profile_request)] { return prepared; };
    auto sent = co_await http::send_safe_get(build_profile, clock);
    auto user = co_await library::read_json<model::UserProfile>(std::move(sent), PROFILE_TEXTS);
    if (!user)
        co_return tl::unexpected(user.error());

    std::optional<std::string> tag = user->primary_image_tag;
    if (!tag && user->image_tags) {
        if (auto primary = user->image_tags->find("Primary"); primary != user->image_tags->end())
            tag = primary->second;
    }
    if (!tag)
        co_return std::optional<std::vector<std::uint8_t>> {};

    http::QueryPairs query { { "maxWidth", "96" }, { "maxHeight", "96" }, { "quality", "90" }, { "tag", *tag } };
    auto avatar_request = library::authorized_get(session, user_url + "/Images/Primary", std::move(query), PROFILE_TIMEOUT);
    if (!avatar_request)
        co_return tl::unexpected(avatar_request.error());
    avatar_request->max_body_bytes = AVATAR_LIMIT;
    std::function<http::Request()> build_avatar = [prepared = std::move(*avatar_request)] { return prepared; };
    auto picture = co_await http::send_safe_get(build_avatar, clock);
    auto bytes = co_await library::read_capped(std::move(picture), AVATAR_TEXTS, AVATAR_LIMIT);
    if (!bytes)
        co_return tl::unexpected(bytes.error());
    co_return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

} // namespace jellyfin::profile
