/*
 * Turns an id's text into 16 bytes, and those bytes into the slot where a table's probe starts.
 */
#include "app/item_id_map.h"

#include <cstring>

namespace app::item_id_map {

namespace {

    int hex_digit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    }

} // namespace

std::optional<PackedId> pack(std::string_view id)
{
    if (id.size() != 32)
        return std::nullopt;
    PackedId packed {};
    for (std::size_t i = 0; i < packed.size(); ++i) {
        const int high = hex_digit(id[2 * i]);
        const int low = hex_digit(id[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // Two digits make one byte: "a3" gives 10 * 16 + 3 = 163.
        packed[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return packed;
}

std::size_t slot_of(const PackedId& id, unsigned bits)
{
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, id.data(), sizeof a);
    std::memcpy(&b, id.data() + sizeof a, sizeof b);
    // Ids need not be random (a test server numbers its items): mix both halves.
    const std::uint64_t h = (a ^ (b * 0xff51afd7ed558ccdULL)) * 0x9e3779b97f4a7c15ULL;
    // Keeps the top `bits` bits, so 4 gives a slot from 0 to 15. `bits` must be 1 to 64, because a
    // shift by 64 is undefined.
    return static_cast<std::size_t>(h >> (64 - bits));
}

} // namespace app::item_id_map
