/*
 * Wraps a SQLite connection and its prepared statements so that scope releases them and failures
 * come back as results holding SQLite's message. A Connection makes a Statement; the caller binds
 * values, steps it and reads columns of the current row. On destruction an owned Statement is
 * finalized, while a cached one goes back ready for its next use. A Statement uses the
 * connection's handle, so it must be gone before the Connection closes.
 */
#include "storage/sqlite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <unistd.h>
#include <utility>

namespace storage {

util::Error db_error(std::string_view message) { return util::Error(fmt::format("SQLite: {}", message)); }

util::Error db_error(sqlite3* db) { return db_error(db ? sqlite3_errmsg(db) : "out of memory"); }

// A plain cast would turn 9223372036854775808 negative, so it would sort below zero; here it
// becomes 9223372036854775807.
int64_t clamp_to_i64(uint64_t value)
{
    constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(value > max ? max : value);
}

// --- Statement

Statement::Statement(Statement&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
    , m_stmt(std::exchange(other.m_stmt, nullptr))
    , m_owned(other.m_owned)
    , m_bind_error(std::move(other.m_bind_error))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        release();
        m_db = std::exchange(other.m_db, nullptr);
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_owned = other.m_owned;
        m_bind_error = std::move(other.m_bind_error);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release()
{
    if (!m_stmt)
        return;
    if (m_owned) {
        sqlite3_finalize(m_stmt);
    } else {
        // Reset ends a read that stopped before its last row, which would otherwise keep its
        // transaction open. It leaves bindings in place, so they are cleared separately to keep
        // one caller's values out of the next use.
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    m_stmt = nullptr;
}

// The first failure is kept, because the connection's message changes with later calls. step()
// does not clear it, so the statement keeps failing instead of running with a parameter left
// unset.
void Statement::note_bind(int rc)
{
    if (rc != SQLITE_OK && !m_bind_error)
        m_bind_error = db_error(m_db);
}

Statement& Statement::bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so a view of a temporary may be
    // bound.
    note_bind(sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text)
{
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, int64_t value)
{
    note_bind(sqlite3_bind_int64(m_stmt, index, value));
    return *this;
}

Statement& Statement::bind_u64(int index, std::optional<uint64_t> value)
{
    return value ? bind_u64(index, *value) : bind_null(index);
}

Statement& Statement::bind_null(int index)
{
    note_bind(sqlite3_bind_null(m_stmt, index));
    return *this;
}

util::Result<bool> Statement::step()
{
    if (m_bind_error)
        return tl::unexpected(*m_bind_error);
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return tl::unexpected(db_error(m_db));
}

util::Result<void> Statement::run()
{
    return each_row([](const Statement&) {});
}

bool Statement::is_null(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

int64_t Statement::int64(int column) const { return sqlite3_column_int64(m_stmt, column); }

std::optional<int64_t> Statement::optional_int64(int column) const
{
    if (is_null(column))
        return std::nullopt;
    return int64(column);
}

std::string Statement::text(int column) const
{
    // The text call must come before the byte count, since it may convert the value to UTF-8 and
    // change its length. Using the count keeps embedded zero bytes.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    if (!bytes)
        return {};
    return std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)));
}

std::optional<std::string> Statement::optional_text(int column) const
{
    if (is_null(column))
        return std::nullopt;
    return text(column);
}

std::optional<std::string_view> Statement::text_view(int column) const
{
    if (is_null(column))
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    if (!bytes)
        return std::string_view();
    return std::string_view(bytes, static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)));
}

// --- Connection

util::Result<Connection> Connection::open(const std::filesystem::path& file)
{
    // A new database file is made private here (SQLite would make it 0644; its journals take the
    // database file's mode). An existing file keeps its mode.
    if (const auto& text = file.native(); !text.empty() && text != ":memory:" && !text.starts_with("file:"))
        if (const int fd = ::open(text.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0)
            ::close(fd);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // Even a failed open hands back a handle that carries the message and must be closed.
        auto error = db ? db_error(db) : db_error(sqlite3_errstr(rc));
        sqlite3_close(db);
        return tl::unexpected(error);
    }
    return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
    , m_cache(std::move(other.m_cache))
{
    // A moved-from map is valid but not guaranteed empty, and leftover pointers would be finalized
    // by both connections.
    other.m_cache.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        close();
        m_db = std::exchange(other.m_db, nullptr);
        m_cache = std::move(other.m_cache);
        other.m_cache.clear();
    }
    return *this;
}

Connection::~Connection() { close(); }

// sqlite3_close() refuses while a statement is still open, so the cached ones are finalized first,
// and those from prepare() must be gone by then. Clearing both members makes a second call do
// nothing.
void Connection::close()
{
    for (auto& [sql, stmt] : m_cache)
        sqlite3_finalize(stmt);
    m_cache.clear();
    if (m_db)
        sqlite3_close(m_db);
    m_db = nullptr;
}

util::Result<void> Connection::exec(const char* sql)
{
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return tl::unexpected(db_error(m_db));
    return {};
}

util::Result<Statement> Connection::prepare(std::string_view sql)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        return tl::unexpected(db_error(m_db));
    return Statement(m_db, stmt, true);
}

// The map compares addresses, not text: the same SQL in two places may be prepared twice, and a
// buffer refilled with other SQL would get the old statement back. Two live handles for one `sql`
// share one statement, so stepping or releasing one disturbs the other.
util::Result<Statement> Connection::cached(const char* sql)
{
    auto found = m_cache.find(sql);
    if (found == m_cache.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
            return tl::unexpected(db_error(m_db));
        found = m_cache.emplace(sql, stmt).first;
    }
    return Statement(m_db, found->second, false);
}

// Takes the first column of the first row. No row at all is an error, so it cannot be mistaken for
// a stored 0, but a NULL does read as 0.
util::Result<int64_t> Connection::query_int(const char* sql)
{
    auto stmt = prepare(sql);
    if (!stmt)
        return tl::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row)
        return tl::unexpected(row.error());
    if (!*row)
        return tl::unexpected(db_error(fmt::format("no result from {}", sql)));
    return stmt->int64(0);
}

void Connection::roll_back()
{
    // A failed COMMIT (busy) leaves the transaction open; a failed statement inside may have ended it.
    if (sqlite3_get_autocommit(m_db) == 0)
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

} // namespace storage
