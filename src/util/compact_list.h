/*
 * Keeps everything behind one pointer to a block that starts with a size and a capacity. A null
 * pointer is a valid empty list, and no block is made until an element or a reservation needs one.
 * Filling from a range goes through append, then reserve and emplace_back; assignments other than
 * the move build a temporary and swap. Growth moves the elements to a new block, which invalidates
 * pointers, references and iterators into the list. The JSON reader at the end appends one element
 * at a time.
 */
#pragma once

// A vector of one pointer: its size and capacity sit in the heap block before the elements, so an
// empty list costs 8 bytes instead of std::vector's 24. For records kept by the ten thousand whose
// lists are mostly empty. The elements are contiguous (iterators are pointers) and the usual vector
// operations are offered; it compares with itself and with a std::vector of the same elements, and
// reads from JSON as a sequence.

#include "util/json_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace util {

template <class T> class CompactList {
public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;

    CompactList() noexcept = default;
    CompactList(std::initializer_list<T> items) { append(items.begin(), items.end()); }
    CompactList(const std::vector<T>& items) { append(items.begin(), items.end()); }
    // Moves element by element: the vector's buffer has no header in front, so it cannot be taken
    // over. The vector keeps its length, with moved-from elements.
    CompactList(std::vector<T>&& items)
    {
        append(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    template <class It> CompactList(It first, It last) { append(first, last); }
    CompactList(const CompactList& other) { append(other.begin(), other.end()); }
    CompactList(CompactList&& other) noexcept
        : m_block(std::exchange(other.m_block, nullptr))
    {
    }
    ~CompactList() { release(); }

    // The copy is finished before the swap, so a throw while copying leaves this list as it was;
    // the temporary then frees the old block.
    CompactList& operator=(const CompactList& other)
    {
        if (this != &other)
            CompactList(other).swap(*this);
        return *this;
    }
    CompactList& operator=(CompactList&& other) noexcept
    {
        if (this != &other) {
            release();
            m_block = std::exchange(other.m_block, nullptr);
        }
        return *this;
    }
    CompactList& operator=(std::initializer_list<T> items)
    {
        CompactList(items).swap(*this);
        return *this;
    }
    CompactList& operator=(const std::vector<T>& items)
    {
        CompactList(items).swap(*this);
        return *this;
    }
    CompactList& operator=(std::vector<T>&& items)
    {
        CompactList(std::move(items)).swap(*this);
        return *this;
    }

    operator std::vector<T>() const { return std::vector<T>(begin(), end()); }

    void swap(CompactList& other) noexcept { std::swap(m_block, other.m_block); }
    friend void swap(CompactList& a, CompactList& b) noexcept { a.swap(b); }

    size_type size() const noexcept { return m_block ? m_block->size : 0; }
    size_type capacity() const noexcept { return m_block ? m_block->capacity : 0; }
    bool empty() const noexcept { return size() == 0; }

    // Null while there is no block; begin and end are then both null and loops run zero times.
    T* data() noexcept { return m_block ? items(m_block) : nullptr; }
    const T* data() const noexcept { return m_block ? items(m_block) : nullptr; }
    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size(); }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size(); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }

    // Unchecked, unlike at: the index must be below size(), and front, back and pop_back need a
    // non-empty list.
    T& operator[](size_type i) { return data()[i]; }
    const T& operator[](size_type i) const { return data()[i]; }
    T& at(size_type i)
    {
        if (i >= size())
            throw std::out_of_range("CompactList::at");
        return data()[i];
    }
    const T& at(size_type i) const { return const_cast<CompactList&>(*this).at(i); }
    T& front() { return data()[0]; }
    const T& front() const { return data()[0]; }
    T& back() { return data()[size() - 1]; }
    const T& back() const { return data()[size() - 1]; }

    // Takes exactly the wanted capacity and never shrinks. The new block is allocated before the
    // old one is touched, so a failed allocation changes nothing.
    void reserve(size_type wanted)
    {
        if (wanted <= capacity())
            return;
        Block* grown = allocate(wanted);
        const size_type n = size();
        if (m_block) {
            std::uninitialized_move_n(items(m_block), n, items(grown));
            std::destroy_n(items(m_block), n);
            deallocate(m_block);
        }
        grown->size = static_cast<std::uint32_t>(n);
        m_block = grown;
    }

    template <class... Args> T& emplace_back(Args&&... args)
    {
        if (size() == capacity()) {
            // The argument may be an element of this list: make it before the elements move.
            T value(std::forward<Args>(args)...);
            // Capacity goes 0, 1, 2, 4, 8: five appends to a list without a block allocate four
            // times.
            reserve(std::max<size_type>(1, capacity() * 2));
            T* slot = ::new (static_cast<void*>(end())) T(std::move(value));
            m_block->size += 1;
            return *slot;
        }
        T* slot = ::new (static_cast<void*>(end())) T(std::forward<Args>(args)...);
        // Counted only after construction, so a throwing constructor leaves the size right.
        m_block->size += 1;
        return *slot;
    }
    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }
    void pop_back()
    {
        std::destroy_at(end() - 1);
        m_block->size -= 1;
    }

    iterator erase(const_iterator first, const_iterator last)
    {
        T* from = begin() + (first - begin());
        T* to = begin() + (last - begin());
        // An empty range has to stop here: the list may have no block whose size could be set.
        if (from == to)
            return from;
        // Erasing positions 1 and 2 of a, b, c, d moves d into slot 1, destroys slots 2 and 3 and
        // leaves size 2; the returned iterator points at d.
        T* new_end = std::move(to, end(), from);
        std::destroy(new_end, end());
        m_block->size = static_cast<std::uint32_t>(new_end - begin());
        return from;
    }
    iterator erase(const_iterator position) { return erase(position, position + 1); }

    // Destroys the elements and keeps the block, as std::vector does.
    void clear() noexcept
    {
        if (!m_block)
            return;
        std::destroy_n(items(m_block), m_block->size);
        m_block->size = 0;
    }

    friend bool operator==(const CompactList& a, const CompactList& b)
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const CompactList& a, const std::vector<T>& b)
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    struct Block {
        std::uint32_t size = 0;
        std::uint32_t capacity = 0;
    };
    // The elements start 8 bytes into the block, so T's alignment must divide 8; a type aligned to
    // 16 is refused at compile time.
    static_assert(alignof(T) <= alignof(std::max_align_t) && sizeof(Block) % alignof(T) == 0);

    static T* items(Block* block) { return reinterpret_cast<T*>(block + 1); }
    static const T* items(const Block* block) { return reinterpret_cast<const T*>(block + 1); }

    // Refuses a capacity the 32-bit field would cut: 4294967296 would be stored as 0. The memory
    // behind the header stays raw until elements are constructed there.
    static Block* allocate(size_type capacity)
    {
        if (capacity > UINT32_MAX)
            throw std::length_error("CompactList");
        void* raw = ::operator new(sizeof(Block) + capacity * sizeof(T));
        return ::new (raw) Block { 0, static_cast<std::uint32_t>(capacity) };
    }
    // Frees the memory only; reserve and release destroy the elements first.
    static void deallocate(Block* block) { ::operator delete(block); }

    template <class It> void append(It first, It last)
    {
        // Forward iterators can be walked twice, so the length is counted first and one allocation
        // is enough; single-pass input grows step by step. An empty range allocates nothing.
        if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                          typename std::iterator_traits<It>::iterator_category>)
            reserve(size() + static_cast<size_type>(std::distance(first, last)));
        for (; first != last; ++first)
            emplace_back(*first);
    }

    // Gives the block back too, unlike clear; the null pointer makes the list a usable empty one.
    void release() noexcept
    {
        if (!m_block)
            return;
        std::destroy_n(items(m_block), m_block->size);
        deallocate(m_block);
        m_block = nullptr;
    }

    Block* m_block = nullptr;
};

namespace json::detail {

    // Refers to the target, which must outlive the reader. T needs a default constructor: each
    // element is appended in its default state and then filled in place by its own reader.
    template <class T> class CompactListReader final : public ValueReader {
    public:
        explicit CompactListReader(CompactList<T>& target)
            : m_target(target)
        {
        }
        Status start(const Token& token) override
        {
            if (token.kind != Token::Kind::ArrayBegin)
                return util::fail(invalid_type(token, "a sequence"));
            // An array replaces what the list held rather than adding to it.
            m_target.clear();
            return {};
        }
        // The previous element is complete when the next one starts, so growing the list is safe.
        Result<std::unique_ptr<ValueReader>> element() override { return make_reader(m_target.emplace_back()); }

    private:
        CompactList<T>& m_target;
    };

} // namespace json::detail

namespace json {
    template <class T> struct Traits<CompactList<T>> {
        static std::unique_ptr<ValueReader> reader(CompactList<T>& target)
        {
            return std::make_unique<detail::CompactListReader<T>>(target);
        }
    };
} // namespace json

} // namespace util
