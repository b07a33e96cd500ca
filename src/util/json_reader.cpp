/*
 * Turns one JSON text into typed values without building a document tree. The Boost parser emits
 * events to Handler, which passes each value's first token to a ValueReader, asks container
 * readers for a child reader per key or element, and calls their finish at the closing bracket.
 * Readers that decline a child make Handler pass over the whole value. The functions in detail
 * check scalar tokens, and RecordState does the field bookkeeping behind record readers. A failing
 * reader stops the parser, and read_document then adds the line and column to the failure text.
 */
#include "util/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace util::json {

namespace {

    // Deep enough for any document we read; the parser keeps its stack on the heap, and skipped values
    // may nest deeper than the records around them.
    constexpr size_t MAX_DEPTH = 512;

    std::string float_text(double value)
    {
        // The shortest text that reads back to the same double: 1.5 gives "1.5", and 1e300 keeps
        // its exponent. Texts with a point, an exponent or letters fail the test below and stay as
        // they are.
        auto text = fmt::format("{}", value);
        // Name an integral float as a float: 1000.0 rather than 1000.
        if (std::all_of(text.begin(), text.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); }))
            text += ".0";
        return text;
    }

    struct Position {
        size_t line = 1;
        size_t column = 1;
    };

    // The place where reading stopped: the byte after the `consumed` bytes.
    Position position_after(std::string_view text, size_t consumed)
    {
        auto prefix = text.substr(0, consumed);
        Position position;
        position.line = 1 + static_cast<size_t>(std::count(prefix.begin(), prefix.end(), '\n'));
        auto last_newline = prefix.rfind('\n');
        position.column
            = (last_newline == std::string_view::npos ? prefix.size() : prefix.size() - last_newline - 1) + 1;
        return position;
    }

    // The basic_parser handler: routes the parser's events to a stack of value readers and keeps the
    // first failure text (the parser's error code only says that the handler stopped it).
    class Handler {
    public:
        // basic_parser requires its handler to declare these four limits. The largest size_t
        // leaves sizes effectively unbounded, so nesting depth is the one limit set here.
        static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
        static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
        static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
        static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

        // Keeps a reference, so the root reader must outlive the parser that holds this handler.
        explicit Handler(ValueReader& root)
            : m_root(root)
        {
        }

        const std::optional<std::string>& failure() const { return m_failure; }
        // The bytes of the failed token that the parser had not consumed when the handler stopped it: a
        // string's or key's closing quote, a whole literal (null, true, false), a bracket; 0 for numbers,
        // which the parser reports after their last digit.
        std::string_view failed_token_rest() const { return m_failed_rest; }

        bool on_document_begin(boost::system::error_code&) { return true; }
        bool on_document_end(boost::system::error_code&) { return true; }

        bool on_array_begin(boost::system::error_code& ec) { return begin(Token::Kind::ArrayBegin, "[", ec); }
        bool on_array_end(size_t, boost::system::error_code& ec) { return end("]", ec); }
        bool on_object_begin(boost::system::error_code& ec) { return begin(Token::Kind::ObjectBegin, "{", ec); }
        bool on_object_end(size_t, boost::system::error_code& ec) { return end("}", ec); }

        bool on_string_part(boost::json::string_view part, size_t, boost::system::error_code&)
        {
            // Text inside a skipped container is dropped. The buffer must stay empty there,
            // because on_key returns early while skipping and would not clear it.
            if (m_skip_depth == 0)
                m_buffer.append(part.data(), part.size());
            return true;
        }
        bool on_string(boost::json::string_view part, size_t, boost::system::error_code& ec)
        {
            Token token;
            token.kind = Token::Kind::String;
            // An empty buffer means that the whole string is in this last part, so the token can
            // view the parser's memory without a copy.
            if (m_buffer.empty()) {
                token.text = std::string_view(part.data(), part.size());
                return scalar(token, "\"", ec);
            }
            m_buffer.append(part.data(), part.size());
            token.text = m_buffer;
            bool ok = scalar(token, "\"", ec);
            // Cleared only after scalar returns, because token.text views this buffer during the
            // call. Leftover text would be put in front of the next string or key.
            m_buffer.clear();
            return ok;
        }

        bool on_key_part(boost::json::string_view part, size_t, boost::system::error_code&)
        {
            if (m_skip_depth == 0)
                m_buffer.append(part.data(), part.size());
            return true;
        }
        // Asks the enclosing object's reader for the reader of the coming value and parks it in
        // m_pending until start_value fetches it. Unknown and duplicate keys are therefore judged
        // here, before their value is seen.
        bool on_key(boost::json::string_view part, size_t, boost::system::error_code& ec)
        {
            // Keys inside a skipped container have no frame of their own: the top of m_stack is
            // still the object or array around the skipped value, so asking it would match the key
            // against the wrong record.
            if (m_skip_depth > 0)
                return true;
            std::string_view key(part.data(), part.size());
            if (!m_buffer.empty()) {
                m_buffer.append(part.data(), part.size());
                key = m_buffer;
            }
            // Not skipping: the innermost open container is the object this key belongs to.
            auto child = m_stack.back().reader->member(key);
            // The key may view this buffer, so it is cleared only once member has returned.
            m_buffer.clear();
            if (!child)
                return stop(child.error().message, "\"", ec);
            m_pending = std::move(*child);
            return true;
        }

        bool on_number_part(boost::json::string_view part, boost::system::error_code&)
        {
            // Collected even while skipping, since the callback that ends the number clears the
            // text in either case.
            m_number.append(part.data(), part.size());
            return true;
        }
        bool on_int64(int64_t value, boost::json::string_view, boost::system::error_code& ec)
        {
            // The value is already converted, but its collected text must go, or on_double would
            // put these digits in front of the next float's text.
            m_number.clear();
            Token token;
            // Splits by sign, not by the parser's integer type: 5 arriving here and a value above
            // the int64 range arriving in on_uint64 both become Unsigned. Unsigned readers thus
            // have one kind to accept, and Negative always means below zero.
            if (value >= 0) {
                token.kind = Token::Kind::Unsigned;
                token.unsigned_value = static_cast<uint64_t>(value);
            } else {
                token.kind = Token::Kind::Negative;
                token.negative_value = value;
            }
            return scalar(token, "", ec);
        }
        bool on_uint64(uint64_t value, boost::json::string_view, boost::system::error_code& ec)
        {
            m_number.clear();
            Token token;
            token.kind = Token::Kind::Unsigned;
            token.unsigned_value = value;
            return scalar(token, "", ec);
        }
        bool on_double(double value, boost::json::string_view last, boost::system::error_code& ec)
        {
            // Boost.JSON 1.81 rounds some decimals one bit off; re-read the text exactly so that
            // written floats read back bit for bit. Out-of-range texts keep Boost's value.
            m_number.append(last.data(), last.size());
            double exact = 0;
            auto [end, err] = std::from_chars(m_number.data(), m_number.data() + m_number.size(), exact);
            // Takes the result only when the whole text was read without error; otherwise the
            // value handed in by the parser stands.
            if (err == std::errc() && end == m_number.data() + m_number.size())
                value = exact;
            m_number.clear();
            Token token;
            token.kind = Token::Kind::Float;
            token.float_value = value;
            return scalar(token, "", ec);
        }
        bool on_bool(bool value, boost::system::error_code& ec)
        {
            Token token;
            token.kind = Token::Kind::Boolean;
            token.boolean = value;
            return scalar(token, value ? "true" : "false", ec);
        }
        bool on_null(boost::system::error_code& ec) { return scalar(Token {}, "null", ec); }

        // Comments are not enabled in the parse options; these only satisfy the handler interface.
        bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
        bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

    private:
        // One open, unskipped array or object. The reader pointer is what callers use; it points
        // to the owned reader or to the root, and stays valid when the vector moves its frames,
        // since the reader itself does not move.
        struct Frame {
            std::unique_ptr<ValueReader> owned; // empty for the root, which the caller owns
            ValueReader* reader = nullptr;
            bool object = false;
        };

        // Ends the read: setting ec and returning false makes the parser return from write_some.
        // The token_rest view is kept, not copied, so callers must pass text that outlives the
        // handler; all of them pass string literals.
        bool stop(std::string text, std::string_view token_rest, boost::system::error_code& ec)
        {
            m_failure = std::move(text);
            m_failed_rest = token_rest;
            ec = boost::json::error::syntax; // the parser only needs some error; the text is ours
            return false;
        }

        // The reader of the value that starts now, or nullptr when it is skipped.
        Result<std::unique_ptr<ValueReader>> next_reader()
        {
            if (m_stack.empty()) {
                return nullptr;
            }
            // Moving out leaves m_pending null, so the reader made for a key serves exactly one
            // value.
            if (in_object())
                return std::move(m_pending);
            return m_stack.back().reader->element();
        }

        bool in_object() const { return !m_stack.empty() && m_stack.back().object; }

        // The start of a value: a scalar, or an opening bracket (`container`).
        bool start_value(const Token& token, bool container, std::string_view token_text, boost::system::error_code& ec)
        {
            // Counts nesting so that the matching bracket ends the skip. With an unknown key x in
            // {"x":[{"a":1}]}, "[" sets the depth to 1, "{" makes it 2, "}" brings it back to 1
            // and "]" to 0. The outer "}" then reaches the record's finish.
            if (m_skip_depth > 0) {
                if (container)
                    ++m_skip_depth;
                return true;
            }
            ValueReader* reader = nullptr;
            std::unique_ptr<ValueReader> owned;
            if (m_stack.empty() && !m_root_started) {
                m_root_started = true;
                reader = &m_root;
            } else {
                auto child = next_reader();
                if (!child)
                    return stop(child.error().message, token_text, ec);
                owned = std::move(*child);
                reader = owned.get();
            }
            // A skipped scalar is finished with this one event, so only a container needs the
            // depth counter.
            if (reader == nullptr) {
                if (container)
                    m_skip_depth = 1;
                return true;
            }
            // The reader sees the token before a frame is pushed, so a reader that refuses an
            // opening bracket never gets children or a finish call.
            if (auto status = reader->start(token); !status)
                return stop(status.error().message, token_text, ec);
            // Containers keep their reader alive on the stack until the closing bracket. A scalar
            // is complete after start, and its reader is destroyed on return.
            if (container)
                m_stack.push_back({ std::move(owned), reader, token.kind == Token::Kind::ObjectBegin });
            return true;
        }

        bool scalar(const Token& token, std::string_view token_text, boost::system::error_code& ec)
        {
            return start_value(token, false, token_text, ec);
        }

        bool begin(Token::Kind kind, std::string_view bracket, boost::system::error_code& ec)
        {
            Token token;
            token.kind = kind;
            return start_value(token, true, bracket, ec);
        }

        bool end(std::string_view bracket, boost::system::error_code& ec)
        {
            // Closing brackets of skipped containers have no frame to pop; they only undo the
            // count made in start_value.
            if (m_skip_depth > 0) {
                --m_skip_depth;
                return true;
            }
            // finish must run before pop_back, which destroys the reader when the frame owns it.
            // The frame is removed even if finish fails.
            auto status = m_stack.back().reader->finish();
            m_stack.pop_back();
            if (!status)
                return stop(status.error().message, bracket, ec);
            return true;
        }

        ValueReader& m_root;
        bool m_root_started = false;
        // The innermost open container is at the back. Skipped containers are not pushed.
        std::vector<Frame> m_stack;
        std::unique_ptr<ValueReader> m_pending; // the reader for the value of the last key; nullptr skips
        size_t m_skip_depth = 0; // > 0 while inside a skipped array or object
        std::string m_buffer; // a string or key that arrives in parts
        std::string m_number; // the text of a number that arrives in parts
        std::optional<std::string> m_failure;
        std::string_view m_failed_rest;
    };

} // namespace

// Strings go through quote, so quotes and control characters inside them appear escaped in the
// failure text. Arrays and objects are named by kind alone, since only their opening bracket has
// been read.
std::string describe(const Token& found)
{
    switch (found.kind) {
    case Token::Kind::Null:
        return "null";
    case Token::Kind::Boolean:
        return fmt::format("boolean `{}`", found.boolean);
    case Token::Kind::Unsigned:
        return fmt::format("integer `{}`", found.unsigned_value);
    case Token::Kind::Negative:
        return fmt::format("integer `{}`", found.negative_value);
    case Token::Kind::Float:
        return fmt::format("floating point `{}`", float_text(found.float_value));
    case Token::Kind::String:
        return "string " + quote(found.text);
    case Token::Kind::ArrayBegin:
        return "sequence";
    case Token::Kind::ObjectBegin:
        return "map";
    }
    return "value";
}

std::string invalid_type(const Token& found, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Token& found, std::string_view expected)
{
    return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string invalid_length(size_t length, std::string_view expected)
{
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

// Readers of scalars never get children: their start fails on an opening bracket.
Result<std::unique_ptr<ValueReader>> ValueReader::element() { return nullptr; }
Result<std::unique_ptr<ValueReader>> ValueReader::member(std::string_view) { return nullptr; }
// Succeeds, which suits readers with no check to make at the closing bracket, such as those for
// vectors and maps.
Status ValueReader::finish() { return {}; }

// Targets may already hold values read before the point of failure, so a caller must discard them
// when this returns an error.
Status read_document(std::string_view text, ValueReader& root)
{
    boost::json::parse_options options;
    options.max_depth = MAX_DEPTH;
    // The arguments after the options go to Handler's constructor, which makes root the first
    // reader.
    boost::json::basic_parser<Handler> parser(options, root);
    boost::system::error_code ec;
    // Passing false says that no more text follows, so a document cut off in the middle is an
    // error and not a pause. The result is the number of bytes taken, which may be less than the
    // size even without an error.
    size_t consumed = parser.write_some(false, text.data(), text.size(), ec);

    std::string reason;
    // Checked before ec, because stop also sets ec, to a generic syntax error that would hide the
    // reader's own text.
    if (const auto& failure = parser.handler().failure()) {
        reason = *failure;
        // Report the place just after the token that failed, whichever callback caught it.
        if (auto rest = parser.handler().failed_token_rest(); text.substr(consumed).starts_with(rest))
            consumed += rest.size();
    } else if (ec)
        reason = ec.message();
    else if (consumed != text.size())
        reason = "trailing characters";
    else
        return {};
    auto where = position_after(text, consumed);
    return fail(fmt::format("{} at line {} column {}", reason, where.line, where.column));
}

std::string quote(std::string_view text)
{
    return boost::json::serialize(boost::json::string_view(text.data(), text.size()));
}

namespace detail {

    Status read_string(const Token& token, std::string& target)
    {
        if (token.kind != Token::Kind::String)
            return fail(invalid_type(token, "a string"));
        // Copies the text, because the token's view is valid only during this call.
        target.assign(token.text);
        return {};
    }

    Status read_bool(const Token& token, bool& target)
    {
        if (token.kind != Token::Kind::Boolean)
            return fail(invalid_type(token, "a boolean"));
        target = token.boolean;
        return {};
    }

    // Checks against max in 64 bits, so the caller can narrow the result without loss. With max
    // 255 and expected "u8", 256 gives "invalid value: integer `256`, expected u8". The target is
    // written only on success.
    Status read_unsigned(const Token& token, uint64_t max, std::string_view expected, uint64_t& target)
    {
        // A negative integer has the right type but is out of range, so it is reported as an
        // invalid value. A float such as 1.0 is an invalid type, even though it is a whole number.
        if (token.kind == Token::Kind::Negative)
            return fail(invalid_value(token, expected));
        if (token.kind != Token::Kind::Unsigned)
            return fail(invalid_type(token, expected));
        if (token.unsigned_value > max)
            return fail(invalid_value(token, expected));
        target = token.unsigned_value;
        return {};
    }

    Status read_float(const Token& token, std::string_view expected, double& target)
    {
        switch (token.kind) {
        case Token::Kind::Unsigned:
            // Integers are accepted as floats but may be rounded: beyond 2^53 not every integer
            // has a double, so 9007199254740993 becomes 9007199254740992.
            target = static_cast<double>(token.unsigned_value);
            return {};
        case Token::Kind::Negative:
            target = static_cast<double>(token.negative_value);
            return {};
        case Token::Kind::Float:
            target = token.float_value;
            return {};
        default:
            return fail(invalid_type(token, expected));
        }
    }

    // The description and the field names are kept as views, so the record they come from must
    // outlive this object. m_seen takes its size from the m_fields member, not from the moved-from
    // parameter, and relies on m_fields being declared first.
    RecordState::RecordState(
        std::string_view description, std::vector<FieldInfo> fields, UnknownKeys unknown_keys, Forms forms)
        : m_description(description)
        , m_fields(std::move(fields))
        , m_unknown_keys(unknown_keys)
        , m_forms(forms)
        , m_seen(m_fields.size(), false)
    {
    }

    Status RecordState::start(const Token& token)
    {
        // With Forms::ObjectOnly an array falls through to the second test and fails there as a
        // sequence. m_array then selects the checks made in finish.
        if (token.kind == Token::Kind::ArrayBegin && m_forms == Forms::ObjectOrArray)
            m_array = true;
        else if (token.kind != Token::Kind::ObjectBegin)
            return fail(invalid_type(token, m_description));
        return {};
    }

    Result<std::optional<size_t>> RecordState::member(std::string_view key)
    {
        for (size_t i = 0; i < m_fields.size(); ++i) {
            const auto& field = m_fields[i];
            // The empty test matters: without it the key "" would match every field that has no
            // alias.
            if (key != field.name && (field.alias.empty() || key != field.alias))
                continue;
            // Both spellings lead to the same index, so a name followed by its alias is caught as
            // a duplicate. The failure text gives the main name, whichever spelling was repeated.
            if (m_seen[i])
                return fail(duplicate_field(field.name));
            m_seen[i] = true;
            return i;
        }
        if (m_unknown_keys == UnknownKeys::Reject)
            return fail(unknown_field(key));
        return std::nullopt;
    }

    std::optional<size_t> RecordState::element()
    {
        // Keeps counting past the last field, so that finish can report the real length. With 3
        // fields and 5 values, the last two are skipped and finish reports "invalid length 5".
        size_t index = m_count++;
        if (index >= m_fields.size())
            return std::nullopt;
        return index;
    }

    std::string RecordState::unknown_field(std::string_view key) const
    {
        // Lists the main names in field order; aliases are left out.
        std::string names;
        for (const auto& field : m_fields) {
            names += names.empty() ? "`" : ", `";
            names += field.name;
            names += '`';
        }
        return fmt::format("unknown field `{}`, expected one of {}", key, names);
    }

    std::string RecordState::expected_length() const
    {
        return fmt::format("{} with {} element{}", m_description, m_fields.size(), m_fields.size() == 1 ? "" : "s");
    }

    Status RecordState::finish() const
    {
        // The object form goes by m_seen and names the first missing required field in field
        // order. Optional and defaulted fields may be absent.
        if (!m_array) {
            for (size_t i = 0; i < m_fields.size(); ++i) {
                if (!m_seen[i] && m_fields[i].presence == Presence::Required)
                    return fail(missing_field(m_fields[i].name));
            }
            return {};
        }
        if (m_count > m_fields.size())
            return fail(invalid_length(m_count, expected_length()));
        // Values in an array are known by position, so only trailing ones can be missing. With 3
        // fields, the last one defaulted, two values pass. One value fails at index 1 with
        // "invalid length 1". An optional field fails here too, so its place must hold at least
        // null.
        for (size_t i = m_count; i < m_fields.size(); ++i) {
            if (m_fields[i].presence != Presence::Defaulted)
                return fail(invalid_length(m_count, expected_length()));
        }
        return {};
    }

} // namespace detail

} // namespace util::json
