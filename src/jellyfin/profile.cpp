/*
 * Fetches the user's picture in two steps: the profile gives an image tag, and the tag goes into
 * the picture request. That request is prepared for both the documented and the legacy route, and
 * the routes module picks which one to send. A user without a tag is a success with no bytes,
 * while a failure in either step is an error text.
 */
#include "jellyfin/profile.h"

#include "jellyfin/library.h"
#include "jellyfin/routes.h"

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
    // Each call returns a fresh copy, so a repeated attempt starts from the same prepared request.
    std::function<http::Request()> build_profile = [prepared = std::move(*profile_request)] { return prepared; };
    auto sent = co_await http::send_safe_get(build_profile, clock);
    auto user = co_await library::read_json<model::UserProfile>(std::move(sent), PROFILE_TEXTS);
    if (!user)
        co_return tl::unexpected(user.error());

    std::optional<std::string> tag = user->primary_image_tag;
    // The map is only a fallback and may itself be absent; a PrimaryImageTag wins when both are
    // given.
    if (!tag && user->image_tags) {
        if (auto primary = user->image_tags->find("Primary"); primary != user->image_tags->end())
            tag = primary->second;
    }
    // Returns before a picture request is built, so a user without a picture costs one read.
    if (!tag)
        co_return std::optional<std::vector<std::uint8_t>> {};

    // The documented /UserImage takes no size: the picture comes as stored, so it may be larger than the
    // 96 × 96 the legacy route scales it to.
    auto documented = library::authorized_get(session, session.server_url + "/UserImage",
        { { "userId", session.user_id }, { "tag", *tag } }, PROFILE_TIMEOUT);
    auto legacy = library::authorized_get(session, user_url + "/Images/Primary",
        { { "maxWidth", "96" }, { "maxHeight", "96" }, { "quality", "90" }, { "tag", *tag } }, PROFILE_TIMEOUT);
    // Both requests must be valid even though one may go unused, because the route isn't chosen
    // yet.
    if (!documented)
        co_return tl::unexpected(documented.error());
    if (!legacy)
        co_return tl::unexpected(legacy.error());
    documented->max_body_bytes = USER_IMAGE_LIMIT;
    legacy->max_body_bytes = AVATAR_LIMIT;
    // The captured requests are copied and not consumed, so the sender can be called for one route
    // and then the other.
    std::function<rt::Task<http::Outcome<http::Response>>(bool)> send
        = [documented = std::move(*documented), legacy = std::move(*legacy), clock](bool use_legacy) {
              std::function<http::Request()> build = [request = use_legacy ? legacy : documented] { return request; };
              return http::send_safe_get(std::move(build), clock);
          };
    auto picture = co_await routes::send_preferring_documented(session, "GET /UserImage", send);
    // Asked after the send, so that the limit fits the route in use by then: a picture of 5 MiB
    // passes from /UserImage but exceeds the legacy limit of 4 MiB.
    const std::uint64_t limit = routes::uses_legacy_routes(session) ? AVATAR_LIMIT : USER_IMAGE_LIMIT;
    auto bytes = co_await library::read_capped(std::move(picture), AVATAR_TEXTS, limit);
    if (!bytes)
        co_return tl::unexpected(bytes.error());
    co_return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

} // namespace jellyfin::profile
