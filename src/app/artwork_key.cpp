/*
 * Writes out cover keys and hashes them for the maps. A key given as text and the same key given
 * by parts must hash alike, or lookups by parts would miss stored entries; both routes therefore
 * end in the same tail hash. Short input is padded with zeros at the end, and its true length is
 * mixed in.
 */
#include "app/artwork_key.h"

#include <algorithm>
#include <array>
#include <functional>

namespace app::artwork {

namespace {

    // `tail` must not exceed 32 bytes, the size of the buffer.
    std::size_t hash_padded(std::string_view tail)
    {
        std::array<char, KEY_HASHED_BYTES> padded {};
        std::copy(tail.begin(), tail.end(), padded.begin());
        return key_detail::hash_tail(padded.data(), tail.size());
    }

} // namespace

std::string KeyParts::text() const
{
    std::string key;
    key.reserve(server_url.size() + user_id.size() + item_id.size() + 2 * KEY_SEPARATOR.size() + KEY_SUFFIX.size());
    key.append(server_url).append(KEY_SEPARATOR).append(user_id).append(KEY_SEPARATOR);
    key.append(item_id).append(KEY_SUFFIX);
    return key;
}

std::size_t hash_key_text(std::string_view key)
{
    if (!key.ends_with(KEY_SUFFIX))
        return std::hash<std::string_view> {}(key);
    const std::string_view body = key.substr(0, key.size() - KEY_SUFFIX.size());
    if (body.size() >= KEY_HASHED_BYTES)
        return key_detail::hash_tail(body.data() + body.size() - KEY_HASHED_BYTES, KEY_HASHED_BYTES);
    return hash_padded(body);
}

namespace key_detail {

    // An item id shorter than the hashed bytes: they reach back into the session's part of the key.
    std::size_t hash_short_parts(const KeyParts& parts)
    {
        const std::array<std::string_view, 5> pieces { parts.server_url, KEY_SEPARATOR, parts.user_id, KEY_SEPARATOR,
            parts.item_id };
        std::array<char, KEY_HASHED_BYTES> tail {};
        std::size_t at = KEY_HASHED_BYTES;
        // Fills from the right: a 10-byte item id takes bytes 22 to 31, the separator 20 and 21,
        // then the user id follows.
        for (auto piece = pieces.rbegin(); piece != pieces.rend() && at > 0; ++piece) {
            const std::size_t take = std::min(at, piece->size());
            at -= take;
            std::copy(piece->end() - static_cast<std::ptrdiff_t>(take), piece->end(),
                tail.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return hash_padded(std::string_view(tail.data() + at, KEY_HASHED_BYTES - at));
    }

} // namespace key_detail

} // namespace app::artwork
