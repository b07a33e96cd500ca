#include "util/shared_chars.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace util {

struct SharedChars::Block {
    // A count past 32 bits would need four billion copies of one block.
    std::atomic<std::uint32_t> references;
    std::uint32_t size;
    // The characters follow.

    char* chars() { return reinterpret_cast<char*>(this + 1); }
};

SharedChars SharedChars::allocate(std::size_t size)
{
    if (size > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("a text is too long");
    void* memory = ::operator new(sizeof(Block) + size);
    SharedChars made;
    made.m_block = new (memory) Block { { 1 }, static_cast<std::uint32_t>(size) };
    return made;
}

SharedChars::SharedChars(std::string_view text)
    : SharedChars(allocate(text.size()))
{
    std::copy(text.begin(), text.end(), data());
}

SharedChars::SharedChars(const SharedChars& other) noexcept
    : m_block(other.m_block)
{
    if (m_block)
        m_block->references.fetch_add(1, std::memory_order_relaxed);
}

SharedChars::SharedChars(SharedChars&& other) noexcept
    : m_block(std::exchange(other.m_block, nullptr))
{
}

SharedChars& SharedChars::operator=(const SharedChars& other) noexcept
{
    if (m_block != other.m_block) {
        SharedChars copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SharedChars& SharedChars::operator=(SharedChars&& other) noexcept
{
    if (this != &other) {
        reset();
        m_block = std::exchange(other.m_block, nullptr);
    }
    return *this;
}

char* SharedChars::data() noexcept { return m_block ? m_block->chars() : nullptr; }

const char* SharedChars::data() const noexcept { return m_block ? m_block->chars() : nullptr; }

std::size_t SharedChars::size() const noexcept { return m_block ? m_block->size : 0; }

void SharedChars::reset() noexcept
{
    if (m_block && m_block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        m_block->~Block();
        ::operator delete(m_block);
    }
    m_block = nullptr;
}

} // namespace util
