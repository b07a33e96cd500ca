#pragma once

// The cover maps' keys. An artwork key is "{server}::{user}::{item}::Primary"; the maps can also be
// asked with its three parts, so that a row's lookup each frame builds no text. Both forms hash only
// the last 32 bytes before "::Primary" (the item id itself for a 32-character id), and both compare
// the whole key.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace app::artwork {

inline constexpr std::string_view KEY_SUFFIX = "::Primary";
inline constexpr std::string_view KEY_SEPARATOR = "::";
// The bytes of a key that its hash reads: the end of the text before the suffix.
inline constexpr std::size_t KEY_HASHED_BYTES = 32;

// The artwork key of a session's item, given by its parts; the views must outlive the lookup.
struct KeyParts {
    std::string_view server_url;
    std::string_view user_id;
    std::string_view item_id;

    std::string text() const;
};

namespace key_detail {

    inline std::uint64_t word(const char* at)
    {
        std::uint64_t value;
        std::memcpy(&value, at, sizeof value);
        return value;
    }

    __extension__ using Wide = unsigned __int128;

    // Both halves of the full product, folded.
    inline std::uint64_t mix(std::uint64_t a, std::uint64_t b)
    {
        const Wide product = static_cast<Wide>(a) * b;
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    }

    // The hash of exactly `KEY_HASHED_BYTES` bytes (a shorter tail is padded with zeros first).
    inline std::size_t hash_tail(const char* tail, std::size_t length)
    {
        const std::uint64_t a = mix(word(tail) ^ 0xa0761d6478bd642full, word(tail + 8) ^ 0xe7037ed1a0b428dbull);
        const std::uint64_t b = mix(word(tail + 16) ^ 0x8ebc6af09c88c6e3ull, word(tail + 24) ^ 0x589965cc75374cc3ull);
        return mix(a ^ length, b ^ 0x1d8e4e27c47d124full);
    }

    std::size_t hash_short_parts(const KeyParts& parts);

} // namespace key_detail

// A text that does not end with the suffix hashes whole; it can never equal a key given by parts.
std::size_t hash_key_text(std::string_view key);

inline std::size_t hash_key_parts(const KeyParts& parts)
{
    if (parts.item_id.size() < KEY_HASHED_BYTES)
        return key_detail::hash_short_parts(parts);
    return key_detail::hash_tail(parts.item_id.data() + parts.item_id.size() - KEY_HASHED_BYTES, KEY_HASHED_BYTES);
}

inline bool key_equals(std::string_view key, const KeyParts& parts)
{
    const std::string_view server = parts.server_url;
    const std::string_view user = parts.user_id;
    const std::string_view item = parts.item_id;
    const std::size_t size = server.size() + user.size() + item.size() + 2 * KEY_SEPARATOR.size() + KEY_SUFFIX.size();
    if (key.size() != size)
        return false;
    // The item first: it is what tells the keys of one session apart.
    const char* text = key.data();
    const std::size_t item_at = size - KEY_SUFFIX.size() - item.size();
    const std::size_t user_at = server.size() + KEY_SEPARATOR.size();
    return std::memcmp(text + item_at, item.data(), item.size()) == 0
        && std::memcmp(text + size - KEY_SUFFIX.size(), KEY_SUFFIX.data(), KEY_SUFFIX.size()) == 0
        && std::memcmp(text, server.data(), server.size()) == 0
        && std::memcmp(text + user_at, user.data(), user.size()) == 0 && text[server.size()] == ':'
        && text[server.size() + 1] == ':' && text[item_at - 2] == ':' && text[item_at - 1] == ':';
}

struct KeyHash {
    using is_transparent = void;
    // Not noexcept: the maps then keep each entry's hash, and a probe compares it before the text.
    std::size_t operator()(std::string_view key) const { return hash_key_text(key); }
    std::size_t operator()(const std::string& key) const { return hash_key_text(key); }
    std::size_t operator()(const KeyParts& parts) const { return hash_key_parts(parts); }
};

struct KeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(std::string_view key, const KeyParts& parts) const { return key_equals(key, parts); }
    bool operator()(const KeyParts& parts, std::string_view key) const { return key_equals(key, parts); }
};

// A map by artwork key that counts the calls that can remove entries, so that a pointer kept into
// it can tell whether it may still be used (elements of the map never move otherwise).
template <class Value> class KeyMap : public std::unordered_map<std::string, Value, KeyHash, KeyEqual> {
    using Base = std::unordered_map<std::string, Value, KeyHash, KeyEqual>;

public:
    KeyMap() = default;
    KeyMap(const KeyMap&) = default;
    KeyMap(KeyMap&&) = default;
    KeyMap& operator=(const KeyMap& other)
    {
        Base::operator=(other);
        ++m_removals;
        return *this;
    }
    KeyMap& operator=(KeyMap&& other)
    {
        Base::operator=(std::move(other));
        ++m_removals;
        return *this;
    }
    ~KeyMap() = default;

    void clear() noexcept
    {
        ++m_removals;
        Base::clear();
    }
    template <class... Args> auto erase(Args&&... args)
    {
        ++m_removals;
        return Base::erase(std::forward<Args>(args)...);
    }
    template <class... Args> auto extract(Args&&... args)
    {
        ++m_removals;
        return Base::extract(std::forward<Args>(args)...);
    }
    void swap(KeyMap& other)
    {
        ++m_removals;
        ++other.m_removals;
        Base::swap(other);
    }

    // Changes whenever an entry may have left the map.
    std::uint64_t removals() const { return m_removals; }

private:
    std::uint64_t m_removals = 0;
};
using KeySet = std::unordered_set<std::string, KeyHash, KeyEqual>;

} // namespace app::artwork
