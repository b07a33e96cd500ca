#pragma once

// A map from item id to a small value, for tables that hold an entry per track of every page (tens of
// thousands): the server's ids (32 lower-case hex digits) are kept as 16 bytes in one open-addressing
// array, without a node or a string per entry; any other id goes to an ordinary map beside it. Keys
// compare byte for byte, as the strings would.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::item_id_map {

using PackedId = std::array<std::uint8_t, 16>;

// The 16 bytes of a 32-digit lower-case hex id; none for any other text (upper-case digits included,
// since they name another id).
std::optional<PackedId> pack(std::string_view id);
// A slot of 2^bits for the id.
std::size_t slot_of(const PackedId& id, unsigned bits);

template <class V> class ItemIdMap {
public:
    ItemIdMap() = default;
    ItemIdMap(std::initializer_list<std::pair<std::string, V>> entries) { assign(entries); }
    ItemIdMap& operator=(std::initializer_list<std::pair<std::string, V>> entries)
    {
        assign(entries);
        return *this;
    }

    std::size_t size() const { return m_packed_size + m_other.size(); }
    bool empty() const { return size() == 0; }
    bool contains(std::string_view id) const { return find(id) != nullptr; }

    // The value of the id, or null. Valid until the next insertion.
    V* find(std::string_view id) { return const_cast<V*>(std::as_const(*this).find(id)); }
    const V* find(std::string_view id) const
    {
        if (auto key = pack(id)) {
            const std::size_t slot = lookup(*key);
            return slot < m_slots.size() && m_used[slot] ? &m_slots[slot].value : nullptr;
        }
        auto it = m_other.find(id);
        return it == m_other.end() ? nullptr : &it->second;
    }

    V& at(std::string_view id) { return const_cast<V&>(std::as_const(*this).at(id)); }
    const V& at(std::string_view id) const
    {
        if (const V* value = find(id))
            return *value;
        throw std::out_of_range("ItemIdMap::at");
    }

    // Inserts `value` when the id is absent; the id's value and whether it was inserted.
    std::pair<V*, bool> try_emplace(std::string_view id, V value)
    {
        if (auto key = pack(id))
            return insert_packed(*key, std::move(value));
        auto [it, inserted] = m_other.try_emplace(std::string(id), std::move(value));
        return { &it->second, inserted };
    }

    V& operator[](std::string_view id) { return *try_emplace(id, V {}).first; }

    // Room for `count` server ids without growing on the way.
    void reserve(std::size_t count)
    {
        while ((count + 1) * 8 > m_slots.size() * 7)
            grow();
    }

    void clear()
    {
        std::vector<Slot>().swap(m_slots);
        std::vector<bool>().swap(m_used);
        m_packed_size = 0;
        m_bits = 0;
        m_other.clear();
    }

private:
    struct Slot {
        PackedId key {};
        V value {};
    };

    void assign(std::initializer_list<std::pair<std::string, V>> entries)
    {
        clear();
        for (const auto& [id, value] : entries)
            (*this)[id] = value;
    }

    // The id's slot, or the empty slot where it would go; past the end when there are no slots.
    std::size_t lookup(const PackedId& key) const
    {
        if (m_slots.empty())
            return m_slots.size();
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t slot = slot_of(key, m_bits);; slot = (slot + 1) & mask)
            if (!m_used[slot] || m_slots[slot].key == key)
                return slot;
    }

    std::pair<V*, bool> insert_packed(const PackedId& key, V value)
    {
        std::size_t slot = lookup(key);
        if (slot < m_slots.size() && m_used[slot])
            return { &m_slots[slot].value, false };
        // At most 7/8 full: linear probes stay short for random ids.
        if ((m_packed_size + 1) * 8 > m_slots.size() * 7) {
            grow();
            slot = lookup(key);
        }
        m_slots[slot] = Slot { key, std::move(value) };
        m_used[slot] = true;
        m_packed_size += 1;
        return { &m_slots[slot].value, true };
    }

    void grow()
    {
        const unsigned bits = m_bits == 0 ? 4 : m_bits + 1;
        std::vector<Slot> old_slots(std::size_t { 1 } << bits);
        std::vector<bool> old_used(old_slots.size(), false);
        old_slots.swap(m_slots);
        old_used.swap(m_used);
        m_bits = bits;
        for (std::size_t i = 0; i < old_slots.size(); ++i) {
            if (!old_used[i])
                continue;
            const std::size_t slot = lookup(old_slots[i].key);
            m_slots[slot] = std::move(old_slots[i]);
            m_used[slot] = true;
        }
    }

    std::vector<Slot> m_slots; // 2^m_bits of them, or none
    std::vector<bool> m_used;
    std::size_t m_packed_size = 0;
    unsigned m_bits = 0;
    std::map<std::string, V, std::less<>> m_other;
};

} // namespace app::item_id_map
