/*
 * Ties the JSON records of the wire model to their C++ structs and holds the little logic that
 * works on them. Each json_record overload returns a table that pairs JSON keys with members, and
 * parse<T> in the header hands the text to the reader in util::json, which works from such tables.
 * The bitrate lookup then runs on a track already read, using the streams and sources those tables
 * filled. Writing goes a separate way: write_session builds the session text by hand, so its keys
 * and those of the Session table must be changed together.
 */
#include "jellyfin/model.h"

#include <algorithm>

namespace jellyfin::model {

namespace json = util::json;

namespace {

    // A text that may be absent, read as a std::optional member is.
    template <class T> json::Field<T> text_or_absent(std::string_view name, OptionalText T::*member)
    {
        // The lambda copies the member pointer, so the field stays usable inside the static tables
        // long after this call has returned. Presence::Optional lets the key be missing, in which
        // case the text keeps its absent state.
        return { name, {}, json::Presence::Optional, [member](T& t) { return json::make_reader(t.*member); } };
    }

} // namespace

const json::Record<Session>& json_record(json::Tag<Session>)
{
    // Built once, on the first call, and kept until the program ends, so callers may hold the
    // reference; C++ makes this initialization thread-safe. The same pattern serves every table
    // below. The order of the fields matters too, since a record may also come as an array of
    // values in key order: a new key in the middle shifts the later positions.
    static const json::Record<Session> record { "struct Session",
        {
            json::required("server_url", &Session::server_url),
            json::required("username", &Session::username),
            json::required("user_id", &Session::user_id),
            json::required("access_token", &Session::access_token),
        } };
    return record;
}

const json::Record<RemoteMediaStream>& json_record(json::Tag<RemoteMediaStream>)
{
    static const json::Record<RemoteMediaStream> record { "struct RemoteMediaStream",
        {
            json::optional("Type", &RemoteMediaStream::type),
            json::optional("BitRate", &RemoteMediaStream::bit_rate),
        } };
    return record;
}

const json::Record<RemoteMediaSource>& json_record(json::Tag<RemoteMediaSource>)
{
    static const json::Record<RemoteMediaSource> record { "struct RemoteMediaSource",
        {
            json::optional("Bitrate", &RemoteMediaSource::bitrate),
            json::defaulted("MediaStreams", &RemoteMediaSource::media_streams),
        } };
    return record;
}

const json::Record<RemoteUserData>& json_record(json::Tag<RemoteUserData>)
{
    static const json::Record<RemoteUserData> record { "struct RemoteUserData",
        {
            json::optional("IsFavorite", &RemoteUserData::is_favorite),
            json::optional("PlayCount", &RemoteUserData::play_count),
        } };
    return record;
}

const json::Record<CachedPlaylistEntry>& json_record(json::Tag<CachedPlaylistEntry>)
{
    static const json::Record<CachedPlaylistEntry> record { "struct CachedPlaylistEntry",
        {
            json::required("playlist_id", &CachedPlaylistEntry::playlist_id),
            json::required("entry_id", &CachedPlaylistEntry::entry_id),
        } };
    return record;
}

const json::Record<RemoteTrack>& json_record(json::Tag<RemoteTrack>)
{
    // The four texts of type OptionalText go through text_or_absent, while the std::optional
    // members use json::optional. Only Id and Name must be present.
    static const json::Record<RemoteTrack> record { "struct RemoteTrack",
        {
            json::required("Id", &RemoteTrack::id),
            text_or_absent("PlaylistItemId", &RemoteTrack::playlist_item_id),
            json::required("Name", &RemoteTrack::name),
            text_or_absent("Album", &RemoteTrack::album),
            json::defaulted("Artists", &RemoteTrack::artists),
            json::defaulted("MediaSources", &RemoteTrack::media_sources),
            json::defaulted("MediaStreams", &RemoteTrack::media_streams),
            json::optional("RunTimeTicks", &RemoteTrack::run_time_ticks),
            text_or_absent("DateCreated", &RemoteTrack::date_created),
            json::optional("UserData", &RemoteTrack::user_data),
        } };
    return record;
}

const json::Record<TrackPage>& json_record(json::Tag<TrackPage>)
{
    // With both keys defaulted, the reply {} reads as an empty page with a total of 0 rather than
    // as a failure.
    static const json::Record<TrackPage> record { "struct TrackPage",
        {
            json::defaulted("Items", &TrackPage::items),
            json::defaulted("TotalRecordCount", &TrackPage::total_record_count),
        } };
    return record;
}

const json::Record<Playlist>& json_record(json::Tag<Playlist>)
{
    // A missing ChildCount stays empty, which callers can tell apart from a playlist with 0
    // entries.
    static const json::Record<Playlist> record { "struct Playlist",
        {
            json::required("Id", &Playlist::id),
            json::required("Name", &Playlist::name),
            json::optional("ChildCount", &Playlist::child_count),
        } };
    return record;
}

const json::Record<ItemsResponse>& json_record(json::Tag<ItemsResponse>)
{
    static const json::Record<ItemsResponse> record { "struct ItemsResponse",
        {
            json::defaulted("Items", &ItemsResponse::items),
        } };
    return record;
}

const json::Record<PlaylistCreationResponse>& json_record(json::Tag<PlaylistCreationResponse>)
{
    static const json::Record<PlaylistCreationResponse> record { "struct PlaylistCreationResponse",
        {
            json::required("Id", &PlaylistCreationResponse::id),
        } };
    return record;
}

const json::Record<FavoriteResponse>& json_record(json::Tag<FavoriteResponse>)
{
    // A reply without IsFavorite still reads, leaving the value empty, which is not the same as
    // false.
    static const json::Record<FavoriteResponse> record { "struct FavoriteResponse",
        {
            json::optional("IsFavorite", &FavoriteResponse::is_favorite),
        } };
    return record;
}

const json::Record<UserProfile>& json_record(json::Tag<UserProfile>)
{
    static const json::Record<UserProfile> record { "struct UserProfile",
        {
            json::optional("PrimaryImageTag", &UserProfile::primary_image_tag),
            json::optional("ImageTags", &UserProfile::image_tags),
        } };
    return record;
}

const json::Record<AuthUser>& json_record(json::Tag<AuthUser>)
{
    static const json::Record<AuthUser> record { "struct AuthUser",
        {
            json::required("Id", &AuthUser::id),
            json::optional("Name", &AuthUser::name),
        } };
    return record;
}

const json::Record<AuthResponse>& json_record(json::Tag<AuthResponse>)
{
    static const json::Record<AuthResponse> record { "struct AuthResponse",
        {
            json::required("AccessToken", &AuthResponse::access_token),
            json::required("User", &AuthResponse::user),
        } };
    return record;
}

namespace playlist_membership {

    const json::Record<Entry>& json_record(json::Tag<Entry>)
    {
        static const json::Record<Entry> record { "struct Entry",
            {
                json::required("Id", &Entry::id),
                json::optional("PlaylistItemId", &Entry::playlist_item_id),
            } };
        return record;
    }

    const json::Record<Page>& json_record(json::Tag<Page>)
    {
        // Stricter than TrackPage: a reply lacking Items or TotalRecordCount fails here, so it
        // cannot pass for an empty playlist in the membership scan.
        static const json::Record<Page> record { "struct Page",
            {
                json::required("Items", &Page::items),
                json::required("TotalRecordCount", &Page::total_record_count),
            } };
        return record;
    }

} // namespace playlist_membership

namespace {

    bool is_audio_stream(const RemoteMediaStream& stream)
    {
        constexpr std::string_view AUDIO = "audio";
        // The size test also protects the comparison below, which is given no end for the second
        // range and would read past a shorter text.
        if (!stream.type || stream.type->size() != AUDIO.size())
            return false;
        // Only the stream's letters A to Z are lowered, without regard to locale, so "Audio" and
        // "AUDIO" both match.
        return std::equal(AUDIO.begin(), AUDIO.end(), stream.type->begin(), [](char expected, char c) {
            return expected == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
        });
    }

    // The result points into the track's own lists, so it holds only while the track lives and
    // those lists are unchanged. It is null when no stream is audio.
    const RemoteMediaStream* first_audio_stream(const RemoteTrack& track)
    {
        for (const auto& source : track.media_sources) {
            for (const auto& stream : source.media_streams) {
                if (is_audio_stream(stream))
                    return &stream;
            }
        }
        // Reached only when no source has an audio stream.
        for (const auto& stream : track.media_streams) {
            if (is_audio_stream(stream))
                return &stream;
        }
        return nullptr;
    }

} // namespace

std::optional<uint64_t> RemoteTrack::audio_bitrate_bps() const
{
    // Tests presence, not value: a stored 0 is returned as it is.
    if (audio_bitrate)
        return audio_bitrate;
    // The fallback is the first source even when the audio stream belongs to another one.
    std::optional<uint64_t> first_source_bitrate = media_sources.empty() ? std::nullopt : media_sources.front().bitrate;
    // Only this one stream is asked for its rate. If the first audio stream has none and a second
    // has 320000, the second is not tried: with a first source at 900000, the result is 900000.
    const auto* stream = first_audio_stream(*this);
    if (stream && stream->bit_rate)
        return stream->bit_rate;
    return first_source_bitrate;
}

// All four keys are written even when their values are empty, because the Session table requires
// each of them on reading.
std::string write_session(const Session& session)
{
    std::string out = "{\"server_url\":";
    // quote supplies the surrounding quotation marks as well as the escapes, which is why the
    // literals around it have none for the value: the name a"b is written as "a\"b".
    out += json::quote(session.server_url);
    out += ",\"username\":";
    out += json::quote(session.username);
    out += ",\"user_id\":";
    out += json::quote(session.user_id);
    out += ",\"access_token\":";
    out += json::quote(session.access_token);
    out += '}';
    return out;
}

} // namespace jellyfin::model
