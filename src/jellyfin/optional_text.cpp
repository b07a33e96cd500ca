#include "jellyfin/optional_text.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace jellyfin::optional_text {

struct OptionalText::Block {
    std::atomic<std::uint32_t> references;
    std::uint32_t size;
    // The characters follow.

    const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
};

OptionalText::OptionalText(std::string_view text)
{
    if (text.size() > UINT32_MAX)
        throw std::length_error("a text is too long");
    void* memory = ::operator new(sizeof(Block) + text.size());
    m_block = new (memory) Block { { 1 }, static_cast<std::uint32_t>(text.size()) };
    std::copy(text.begin(), text.end(), reinterpret_cast<char*>(m_block + 1));
}

OptionalText::OptionalText(const std::optional<std::string>& text)
{
    if (text)
        *this = OptionalText(std::string_view(*text));
}

OptionalText::OptionalText(const std::optional<std::string_view>& text)
{
    if (text)
        *this = OptionalText(*text);
}

OptionalText::OptionalText(const OptionalText& other) noexcept
    : m_block(other.m_block)
{
    // A count past 32 bits would need four billion copies of one text.
    if (m_block)
        m_block->references.fetch_add(1, std::memory_order_relaxed);
}

OptionalText::OptionalText(OptionalText&& other) noexcept
    : m_block(std::exchange(other.m_block, nullptr))
{
}

OptionalText& OptionalText::operator=(const OptionalText& other) noexcept
{
    if (m_block != other.m_block) {
        OptionalText copy(other);
        *this = std::move(copy);
    }
    return *this;
}

OptionalText& OptionalText::operator=(OptionalText&& other) noexcept
{
    if (this != &other) {
        reset();
        m_block = std::exchange(other.m_block, nullptr);
    }
    return *this;
}

void OptionalText::reset() noexcept
{
    if (m_block && m_block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        m_block->~Block();
        ::operator delete(m_block);
    }
    m_block = nullptr;
}

std::string_view OptionalText::operator*() const noexcept
{
    return m_block ? std::string_view(m_block->chars(), m_block->size) : std::string_view();
}

OptionalText::operator std::optional<std::string>() const
{
    if (!m_block)
        return std::nullopt;
    return std::string(**this);
}

bool operator==(const OptionalText& a, const OptionalText& b) noexcept
{
    if (a.has_value() != b.has_value())
        return false;
    return a.m_block == b.m_block || *a == *b;
}

std::ostream& operator<<(std::ostream& out, const OptionalText& text)
{
    if (!text)
        return out << "(absent)";
    return out << '"' << *text << '"';
}

} // namespace jellyfin::optional_text

namespace util::json {

std::unique_ptr<ValueReader> Traits<jellyfin::optional_text::OptionalText>::reader(
    jellyfin::optional_text::OptionalText& target)
{
    return detail::scalar(target, [](const Token& token, jellyfin::optional_text::OptionalText& out) -> Status {
        if (token.kind == Token::Kind::Null) {
            out.reset();
            return {};
        }
        if (token.kind == Token::Kind::String) {
            out = jellyfin::optional_text::OptionalText(token.text);
            return {};
        }
        std::string unused;
        return detail::read_string(token, unused); // its failure text
    });
}

} // namespace util::json
