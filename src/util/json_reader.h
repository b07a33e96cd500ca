#pragma once

// The strict JSON reader shared by every typed record of the program (server replies, the saved session,
// the library database's JSON texts, the analysis documents, the preference files).
//
// Rules it enforces, whatever the record:
// - one JSON document per text: anything but white space after it fails ("trailing characters");
// - keys match byte for byte; a key a record does not list is skipped with its whole value (or rejected,
//   for a record made with UnknownKeys::Reject);
// - a listed key given twice fails with "duplicate field `{}`" (also a key twice in a map);
// - a missing required key fails with "missing field `{}`";
// - a value of the wrong JSON type fails with "invalid type: {found}, expected {expected}";
//   an integer out of range for its type fails with "invalid value: {found}, expected {expected}";
//   fractions, exponent forms and integers beyond 64 bits are floating point and never integers;
// - a record given as a JSON array of its values in key order (unless made with Forms::ObjectOnly): missing trailing
// values take their
//   default where the field has one, otherwise (and for extra values) "invalid length {}, expected {}";
// - every failure text ends with the place where reading stopped: "{} at line {} column {}", the byte just
//   after the value, key or bracket that failed (for a syntax error: the byte where it was found); lines
//   and columns count from 1, columns in bytes;
// - nothing is read partially: a failure anywhere fails the whole document.
//
// Describing a record once, for both the object and the array form:
//
//     struct Playlist { std::string id; std::string name; std::optional<uint64_t> child_count; };
//
//     // In the namespace of the record, in the .cpp that reads it (found by argument-dependent lookup):
//     const util::json::Record<Playlist>& json_record(util::json::Tag<Playlist>)
//     {
//         static const util::json::Record<Playlist> record { "struct Playlist", {
//             util::json::required("Id", &Playlist::id),
//             util::json::required("Name", &Playlist::name),
//             util::json::optional("ChildCount", &Playlist::child_count),
//         } };
//         return record;
//     }
//
//     util::Result<Playlist> p = util::json::read<Playlist>(text);
//
// Declare `json_record` before the first read of its type (in the record's header when other modules nest
// the record in their own): whether a type is a record is decided once, where it is first read.
//
// Field kinds: `required` (missing: "missing field"; null: a type error), `optional` (a std::optional
// member; missing or null: absent), `defaulted` (missing: the member keeps the value the record's default
// constructor gave it, e.g. an empty list or 0; null: a type error). A field may take a second spelling of
// its key (`required("status", &E::status, "Status")`); both spellings name one field, so giving both is a
// duplicate.
//
// Value types read out of the box: std::string, bool, every unsigned integer type (range-checked), double
// and float (any JSON number), std::optional<T> (null is absent), std::vector<T> ("a sequence"),
// std::map<std::string, T> ("a map") and every record with a `json_record`. Further types: specialise
// `util::json::Traits<T>` with `static std::unique_ptr<ValueReader> reader(T& target)`.
//
// Threads: everything here is reentrant; a Record is immutable once built.

#include "util/result.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace util::json {

// The first event of one JSON value: a whole scalar, or the opening bracket of an array or object.
struct Token {
    enum class Kind { Null, Boolean, Unsigned, Negative, Float, String, ArrayBegin, ObjectBegin };

    Kind kind = Kind::Null;
    bool boolean = false;
    uint64_t unsigned_value = 0; // Kind::Unsigned: 0 .. 2^64-1 (also "-0")
    int64_t negative_value = 0; // Kind::Negative: below 0
    double float_value = 0; // Kind::Float: fractions, exponent forms, integers beyond 64 bits
    std::string_view text; // Kind::String: the decoded UTF-8 text, valid during the call only
};

// What was found, as failure texts name it: "null", "boolean `true`", "integer `5`", "integer `-1`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
[[nodiscard]] std::string describe(const Token& found);

// Failure texts, without the position (the reader appends it).
[[nodiscard]] std::string invalid_type(const Token& found, std::string_view expected);
[[nodiscard]] std::string invalid_value(const Token& found, std::string_view expected);
[[nodiscard]] std::string invalid_length(size_t length, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view name);
[[nodiscard]] std::string duplicate_field(std::string_view name);

using Status = Result<void>;

// Reads one JSON value into a target it was made for. The reader calls `start` with the value's first
// token; a scalar token completes the value. After ArrayBegin, `element` is called before each element
// and `finish` at the closing bracket; after ObjectBegin, `member` before each member's value and
// `finish` at the closing brace. A child reader returned as nullptr makes the reader skip that value
// (what the defaults do); the default `finish` succeeds. A failure (an Error holding one of the texts
// above) stops the whole read.
class ValueReader {
public:
    virtual ~ValueReader() = default;
    [[nodiscard]] virtual Status start(const Token& token) = 0;
    [[nodiscard]] virtual Result<std::unique_ptr<ValueReader>> element();
    [[nodiscard]] virtual Result<std::unique_ptr<ValueReader>> member(std::string_view key);
    [[nodiscard]] virtual Status finish();
};

// Reads the whole `text` as one JSON document with `root`. Failures carry " at line L column C".
[[nodiscard]] Status read_document(std::string_view text, ValueReader& root);

// ---- typed readers -------------------------------------------------------------------------------

template <class T> struct Tag {
};

template <class T> struct Record;

// A record type: one with a `json_record(Tag<T>)` found by argument-dependent lookup.
template <class T>
concept Described = requires
{
    {
        json_record(Tag<T> {})
        } -> std::same_as<const Record<T>&>;
};

template <class T, class Enable = void> struct Traits;

template <class T> [[nodiscard]] std::unique_ptr<ValueReader> make_reader(T& target)
{
    return Traits<T>::reader(target);
}

// Reads `text` into a value-initialised T.
template <class T> [[nodiscard]] Result<T> read(std::string_view text)
{
    T value {};
    auto reader = make_reader(value);
    if (auto status = read_document(text, *reader); !status)
        return tl::unexpected(std::move(status.error()));
    return value;
}

namespace detail {

    // Completes at its one scalar token through `convert(token, target) -> Status`.
    template <class T, class Convert> class ScalarReader final : public ValueReader {
    public:
        ScalarReader(T& target, Convert convert)
            : m_target(target)
            , m_convert(convert)
        {
        }
        Status start(const Token& token) override { return m_convert(token, m_target); }

    private:
        T& m_target;
        Convert m_convert;
    };

    template <class T, class Convert> std::unique_ptr<ValueReader> scalar(T& target, Convert convert)
    {
        return std::make_unique<ScalarReader<T, Convert>>(target, convert);
    }

    Status read_string(const Token& token, std::string& target);
    Status read_bool(const Token& token, bool& target);
    Status read_unsigned(const Token& token, uint64_t max, std::string_view expected, uint64_t& target);
    Status read_float(const Token& token, std::string_view expected, double& target);

    template <class U> constexpr std::string_view unsigned_name()
    {
        if constexpr (sizeof(U) == 1)
            return "u8";
        else if constexpr (sizeof(U) == 2)
            return "u16";
        else if constexpr (sizeof(U) == 4)
            return "u32";
        else
            return "u64";
    }

    template <class T> class OptionalReader final : public ValueReader {
    public:
        explicit OptionalReader(std::optional<T>& target)
            : m_target(target)
        {
        }
        Status start(const Token& token) override
        {
            if (token.kind == Token::Kind::Null) {
                m_target.reset();
                return {};
            }
            m_target.emplace();
            m_inner = make_reader(*m_target);
            return m_inner->start(token);
        }
        Result<std::unique_ptr<ValueReader>> element() override { return m_inner->element(); }
        Result<std::unique_ptr<ValueReader>> member(std::string_view key) override { return m_inner->member(key); }
        Status finish() override { return m_inner->finish(); }

    private:
        std::optional<T>& m_target;
        std::unique_ptr<ValueReader> m_inner;
    };

    template <class T> class VectorReader final : public ValueReader {
    public:
        explicit VectorReader(std::vector<T>& target)
            : m_target(target)
        {
        }
        Status start(const Token& token) override
        {
            if (token.kind != Token::Kind::ArrayBegin)
                return fail(invalid_type(token, "a sequence"));
            m_target.clear();
            return {};
        }
        // The previous element is complete when the next one starts, so growing the vector is safe.
        Result<std::unique_ptr<ValueReader>> element() override { return make_reader(m_target.emplace_back()); }

    private:
        std::vector<T>& m_target;
    };

    template <class T> class MapReader final : public ValueReader {
    public:
        explicit MapReader(std::map<std::string, T>& target)
            : m_target(target)
        {
        }
        Status start(const Token& token) override
        {
            if (token.kind != Token::Kind::ObjectBegin)
                return fail(invalid_type(token, "a map"));
            m_target.clear();
            return {};
        }
        Result<std::unique_ptr<ValueReader>> member(std::string_view key) override
        {
            auto [it, inserted] = m_target.try_emplace(std::string(key));
            if (!inserted)
                return fail(duplicate_field(key));
            return make_reader(it->second);
        }

    private:
        std::map<std::string, T>& m_target;
    };

} // namespace detail

template <> struct Traits<std::string> {
    static std::unique_ptr<ValueReader> reader(std::string& target)
    {
        return detail::scalar(target, &detail::read_string);
    }
};

template <> struct Traits<bool> {
    static std::unique_ptr<ValueReader> reader(bool& target) { return detail::scalar(target, &detail::read_bool); }
};

template <class U>
struct Traits<U, std::enable_if_t<std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>>> {
    static std::unique_ptr<ValueReader> reader(U& target)
    {
        return detail::scalar(target, [](const Token& token, U& out) -> Status {
            uint64_t value = 0;
            auto status
                = detail::read_unsigned(token, std::numeric_limits<U>::max(), detail::unsigned_name<U>(), value);
            if (status)
                out = static_cast<U>(value);
            return status;
        });
    }
};

template <class F> struct Traits<F, std::enable_if_t<std::is_floating_point_v<F>>> {
    static std::unique_ptr<ValueReader> reader(F& target)
    {
        return detail::scalar(target, [](const Token& token, F& out) -> Status {
            double value = 0;
            auto status = detail::read_float(token, sizeof(F) == 4 ? "f32" : "f64", value);
            if (status)
                out = static_cast<F>(value);
            return status;
        });
    }
};

template <class T> struct Traits<std::optional<T>> {
    static std::unique_ptr<ValueReader> reader(std::optional<T>& target)
    {
        return std::make_unique<detail::OptionalReader<T>>(target);
    }
};

template <class T> struct Traits<std::vector<T>> {
    static std::unique_ptr<ValueReader> reader(std::vector<T>& target)
    {
        return std::make_unique<detail::VectorReader<T>>(target);
    }
};

template <class T> struct Traits<std::map<std::string, T>> {
    static std::unique_ptr<ValueReader> reader(std::map<std::string, T>& target)
    {
        return std::make_unique<detail::MapReader<T>>(target);
    }
};

// ---- records ------------------------------------------------------------------------------------

enum class Presence {
    Required, // missing: "missing field"; null: a type error
    Optional, // missing or null: absent (std::optional member); in the array form it must be given
    Defaulted, // missing (also at the end of the array form): the default-constructed member's value
};

template <class T> struct Field {
    std::string_view name;
    std::string_view alias; // a second spelling of the key, or empty
    Presence presence = Presence::Required;
    std::function<std::unique_ptr<ValueReader>(T&)> reader;
};

template <class T, class M>
[[nodiscard]] Field<T> required(std::string_view name, M T::*member, std::string_view alias = {})
{
    return { name, alias, Presence::Required, [member](T& t) { return make_reader(t.*member); } };
}

template <class T, class M>
[[nodiscard]] Field<T> optional(std::string_view name, std::optional<M> T::*member, std::string_view alias = {})
{
    return { name, alias, Presence::Optional, [member](T& t) { return make_reader(t.*member); } };
}

template <class T, class M>
[[nodiscard]] Field<T> defaulted(std::string_view name, M T::*member, std::string_view alias = {})
{
    return { name, alias, Presence::Defaulted, [member](T& t) { return make_reader(t.*member); } };
}

// A record: its description for failure texts ("struct Playlist") and its fields in key order (the
// order of the array form).
enum class UnknownKeys {
    Skip, // skipped with their whole value
    Reject, // "unknown field `{}`, expected one of `a`, `b`" (for files that must hold exactly their keys)
};

enum class Forms {
    ObjectOrArray, // a JSON object, or an array of the values in field order
    ObjectOnly, // an array fails as "invalid type: sequence, expected {description}"
};

template <class T> struct Record {
    std::string description;
    std::vector<Field<T>> fields;
    UnknownKeys unknown_keys = UnknownKeys::Skip;
    Forms forms = Forms::ObjectOrArray;
};

namespace detail {

    // The shape-independent part of a record reader: which fields were seen, which comes next in the
    // array form, and the checks at the end.
    class RecordState {
    public:
        struct FieldInfo {
            std::string_view name;
            std::string_view alias;
            Presence presence;
        };
        RecordState(std::string_view description, std::vector<FieldInfo> fields, UnknownKeys unknown_keys, Forms forms);

        Status start(const Token& token);
        // The index of the field for `key`, nullopt for an unknown key (skipped); fails on a duplicate (and
        // on an unknown key when they are rejected).
        Result<std::optional<size_t>> member(std::string_view key);
        // The index of the field the next array value belongs to, nullopt for an extra value (skipped).
        std::optional<size_t> element();
        Status finish() const;

    private:
        std::string expected_length() const;
        std::string unknown_field(std::string_view key) const;

        std::string_view m_description;
        std::vector<FieldInfo> m_fields;
        UnknownKeys m_unknown_keys;
        Forms m_forms;
        std::vector<bool> m_seen;
        bool m_array = false;
        size_t m_count = 0;
    };

    template <class T> std::vector<RecordState::FieldInfo> field_infos(const Record<T>& record)
    {
        std::vector<RecordState::FieldInfo> infos;
        infos.reserve(record.fields.size());
        for (const auto& field : record.fields)
            infos.push_back({ field.name, field.alias, field.presence });
        return infos;
    }

    template <class T> class RecordReader final : public ValueReader {
    public:
        RecordReader(const Record<T>& record, T& target)
            : m_record(record)
            , m_target(target)
            , m_state(record.description, field_infos(record), record.unknown_keys, record.forms)
        {
        }
        Status start(const Token& token) override { return m_state.start(token); }
        Result<std::unique_ptr<ValueReader>> member(std::string_view key) override
        {
            auto index = m_state.member(key);
            if (!index)
                return tl::unexpected(std::move(index.error()));
            if (!*index)
                return nullptr;
            return m_record.fields[**index].reader(m_target);
        }
        Result<std::unique_ptr<ValueReader>> element() override
        {
            auto index = m_state.element();
            if (!index)
                return nullptr;
            return m_record.fields[*index].reader(m_target);
        }
        Status finish() override { return m_state.finish(); }

    private:
        const Record<T>& m_record;
        T& m_target;
        RecordState m_state;
    };

} // namespace detail

template <Described T> struct Traits<T> {
    static std::unique_ptr<ValueReader> reader(T& target)
    {
        return std::make_unique<detail::RecordReader<T>>(json_record(Tag<T> {}), target);
    }
};

// ---- writing ------------------------------------------------------------------------------------

// `text` as a JSON string literal: quotes around it; '"', '\\' and control characters escaped; other
// bytes (UTF-8) kept as they are.
[[nodiscard]] std::string quote(std::string_view text);

} // namespace util::json
